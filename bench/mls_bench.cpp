// Commit creation plus application by another member, and protect plus unprotect of an
// application message, for groups of 2 to 1000 members. Counters: the stored size of the
// group on one member and the number of HPKE ciphertexts in a commit's path.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>

#include "mls/group.h"

namespace {

using namespace mls;

constexpr std::uint64_t now = 1'700'000'000;

struct Device {
    Suite suite = Suite::make(1).value();
    MemoryStorage storage;
    SignatureKeyPair signer = suite.generate_signature_key_pair();
    Credential credential;
    explicit Device(std::string name) {
        credential.identity = Bytes(name.begin(), name.end());
        (void)store_signature_key_pair(storage, signer);
    }
    Group group(const Bytes &id) { return std::move(*Group::load(storage, id).value()); }
};

// A group of n members. Devices that keep state sit at leaves 1, 2, 4, 8, ...; each of
// them commits once, so that every node on the copath of leaf 0 is set, as in a group where
// members have committed before. The other members are added by key package only, which
// keeps the set-up of large groups quick.
struct Fixture {
    Bytes id{'b', 'e', 'n', 'c', 'h'};
    Device a{"a"};
    std::vector<std::unique_ptr<Device>> others; // others[0] sits at leaf 1
    Device &b() { return *others[0]; }
};

std::unique_ptr<Fixture> make_fixture(int n) {
    auto f = std::make_unique<Fixture>();
    LeafOptions leaf;
    leaf.lifetime = lifetime_around(now, 3600, 7'257'600);
    (void)Group::create(f->a.storage, f->a.suite, f->id, f->a.credential, f->a.signer.public_key,
                        leaf, GroupConfig{})
        .value();
    CommitOptions o;
    KeyPackageOptions ko;
    ko.lifetime = leaf.lifetime;
    for (int i = 1; i < n; ++i) {
        auto d = std::make_unique<Device>("m" + std::to_string(i));
        auto bundle = make_key_package(d->suite, d->credential, d->signer, ko).value();
        o.proposals.push_back(Proposal{Add{bundle.key_package}});
        if ((i & (i - 1)) == 0) {
            (void)store_key_package(d->storage, d->suite, bundle).value();
            f->others.push_back(std::move(d));
        }
    }
    Group g = f->a.group(f->id);
    auto out = g.commit(f->a.storage, o, now).value();
    (void)g.merge_pending_commit(f->a.storage).value();
    for (auto &d : f->others) {
        auto staged = Group::stage_welcome(d->storage, *out.welcome, GroupConfig{}).value();
        (void)Group::join(d->storage, std::move(staged)).value();
    }
    for (std::size_t c = f->others.size(); c-- > 0;) {
        Device &committer = *f->others[c];
        Group gc = committer.group(f->id);
        auto commit = gc.commit(committer.storage, {}, now).value();
        (void)gc.merge_pending_commit(committer.storage).value();
        std::vector<Device *> receivers{&f->a};
        for (auto &d : f->others)
            if (d.get() != &committer)
                receivers.push_back(d.get());
        for (Device *r : receivers) {
            Group gr = r->group(f->id);
            auto p = gr.process(r->storage, commit.commit, now).value();
            (void)gr.merge_staged_commit(r->storage, std::move(std::get<StagedCommit>(p.content)))
                .value();
        }
    }
    return f;
}

Fixture &fixture(int n) {
    static std::map<int, std::unique_ptr<Fixture>> cache;
    auto &f = cache[n];
    if (!f)
        f = make_fixture(n);
    return *f;
}

// Member a commits with a path (an empty commit); member b applies it. Both load their group
// from storage and write it back, as an application without a group cache does.
void BM_CommitAndApply(benchmark::State &state) {
    Fixture &f = fixture(static_cast<int>(state.range(0)));
    std::size_t ciphertexts = 0;
    for (auto _ : state) {
        Group ga = f.a.group(f.id);
        auto out = ga.commit(f.a.storage, {}, now).value();
        (void)ga.merge_pending_commit(f.a.storage).value();
        Group gb = f.b().group(f.id);
        auto processed = gb.process(f.b().storage, out.commit, now).value();
        (void)gb
            .merge_staged_commit(f.b().storage,
                                 std::move(std::get<StagedCommit>(processed.content)))
            .value();
        const auto &commit =
            std::get<Commit>(std::get<PublicMessage>(out.commit.message).content.content);
        ciphertexts = 0;
        for (const auto &node : commit.path->nodes)
            ciphertexts += node.encrypted_path_secret.size();
    }
    state.counters["hpke_ciphertexts"] = static_cast<double>(ciphertexts);
    state.counters["stored_bytes"] = static_cast<double>(f.b().storage.size_of(f.id));
}

void BM_ProtectUnprotect(benchmark::State &state) {
    Fixture &f = fixture(static_cast<int>(state.range(0)));
    Bytes text(200, 'x');
    for (auto _ : state) {
        Group ga = f.a.group(f.id);
        auto m = ga.protect(f.a.storage, text).value();
        Group gb = f.b().group(f.id);
        auto p = gb.process(f.b().storage, m, now).value();
        benchmark::DoNotOptimize(p);
    }
    state.counters["stored_bytes"] = static_cast<double>(f.b().storage.size_of(f.id));
}

BENCHMARK(BM_CommitAndApply)
    ->Arg(2)
    ->Arg(10)
    ->Arg(100)
    ->Arg(1000)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(0.05);
BENCHMARK(BM_ProtectUnprotect)
    ->Arg(2)
    ->Arg(10)
    ->Arg(100)
    ->Arg(1000)
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(0.05);

} // namespace

BENCHMARK_MAIN();
