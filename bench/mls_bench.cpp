// What MLS operations cost as a group grows, and the ratios the library is held to:
// - BM_Commit: member a builds an empty commit (with a path) and merges it; BM_Process: member b
//   processes and merges it. Both keep their loaded group between operations, as a member
//   holding its group does; 1,000 members against 16.
// - BM_CommitAndApplyLoading: the same pair, each loading its group from storage first.
// - BM_ProtectUnprotect: an application message through the library.
// - BM_StoreProtectUnprotect: one message sealed by one store and read by another, each in its
//   own transaction that loads the room's group, as the rooms layer does; 1,000 members
//   against 2.
// - BM_Join: staging and joining from the Welcome of a 10,000-member group, on one core and on
//   every core.
// The ratios are printed on stderr at the end and kept as the counter "ratio".
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "bench/joined_room.h"
#include "core/rooms/group.h"
#include "core/rooms/join.h"
#include "core/rooms/key_changes.h"
#include "core/store/store.h"
#include "core/testing/test_support.h"
#include "mls/codec.h"
#include "mls/group.h"

namespace {

using namespace mls;

constexpr std::uint64_t now = 1'700'000'000;

[[noreturn]] void fail(const std::string &what) {
    std::fprintf(stderr, "mls_bench: %s\n", what.c_str());
    test_support::abort_run();
}

template <class R> auto ok(R r, const char *what) {
    if (!r)
        fail(what);
    if constexpr (!std::is_void_v<typename R::value_type>)
        return std::move(*r);
}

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

KeyPackageBundle bundle_of(Device &d) {
    KeyPackageOptions ko;
    ko.lifetime = lifetime_around(now, 3600, 7'257'600);
    return ok(make_key_package(d.suite, d.credential, d.signer, ko), "key package");
}

// A group of n members. Devices that keep state sit at leaves 1, 2, 4, 8, ...; each of
// them commits once, so that every node on the copath of leaf 0 is set, as in a group where
// members have committed before. The other members are added by key package only, which
// keeps the set-up of large groups quick.
struct Fixture {
    Bytes id{'b', 'e', 'n', 'c', 'h'};
    Device a{"a"};
    std::vector<std::unique_ptr<Device>> others; // others[0] sits at leaf 1
    Device &b() { return *others[0]; }
    // The groups of a and b, kept loaded between operations.
    Group ga, gb;
};

std::unique_ptr<Fixture> make_fixture(int n) {
    auto f = std::make_unique<Fixture>();
    LeafOptions leaf;
    leaf.lifetime = lifetime_around(now, 3600, 7'257'600);
    (void)Group::create(f->a.storage, f->a.suite, f->id, f->a.credential, f->a.signer.public_key,
                        leaf, GroupConfig{})
        .value();
    CommitOptions o;
    for (int i = 1; i < n; ++i) {
        auto d = std::make_unique<Device>("m" + std::to_string(i));
        auto bundle = bundle_of(*d);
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
    f->ga = f->a.group(f->id);
    f->gb = f->b().group(f->id);
    return f;
}

Fixture &fixture(int n) {
    static std::map<int, std::unique_ptr<Fixture>> cache;
    auto &f = cache[n];
    if (!f)
        f = make_fixture(n);
    return *f;
}

CommitOutput commit_a(Fixture &f) {
    auto out = ok(f.ga.commit(f.a.storage, {}, now), "commit");
    ok(f.ga.merge_pending_commit(f.a.storage), "merge");
    return out;
}

void process_b(Fixture &f, const MLSMessage &commit) {
    auto p = ok(f.gb.process(f.b().storage, commit, now), "process");
    ok(f.gb.merge_staged_commit(f.b().storage, std::move(std::get<StagedCommit>(p.content))),
       "merge staged");
}

void BM_Commit(benchmark::State &state) {
    Fixture &f = fixture(static_cast<int>(state.range(0)));
    std::size_t ciphertexts = 0;
    for (auto _ : state) {
        auto out = commit_a(f);
        state.PauseTiming();
        const auto &commit =
            std::get<Commit>(std::get<PublicMessage>(out.commit.message).content.content);
        ciphertexts = 0;
        for (const auto &node : commit.path->nodes)
            ciphertexts += node.encrypted_path_secret.size();
        process_b(f, out.commit);
        state.ResumeTiming();
    }
    state.counters["hpke_ciphertexts"] = static_cast<double>(ciphertexts);
}

void BM_Process(benchmark::State &state) {
    Fixture &f = fixture(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        state.PauseTiming();
        auto out = commit_a(f);
        state.ResumeTiming();
        process_b(f, out.commit);
    }
    state.counters["stored_bytes"] = static_cast<double>(f.b().storage.size_of(f.id));
}

// Both members load their group from storage for each step, as an application that keeps
// no group between operations does.
void BM_CommitAndApplyLoading(benchmark::State &state) {
    Fixture &f = fixture(static_cast<int>(state.range(0)));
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
    }
    f.ga = f.a.group(f.id);
    f.gb = f.b().group(f.id);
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
    f.ga = f.a.group(f.id);
    f.gb = f.b().group(f.id);
}

// ---- through the store ----

using Room = bench_support::JoinedRoom;

Room &room(int n) {
    static std::map<int, std::unique_ptr<Room>> rooms;
    auto &r = rooms[n];
    if (!r)
        r = std::make_unique<Room>(n);
    return *r;
}

void BM_StoreProtectUnprotect(benchmark::State &state) {
    Room &r = room(static_cast<int>(state.range(0)));
    const Bytes text(200, 'x');
    for (auto _ : state) {
        mls::MLSMessage m;
        {
            auto tx = ok(db::Transaction::immediate(r.sender.conn()), "begin");
            auto p = r.sender.provider();
            auto g = ok(rooms::group_in(p, r.sender.conn(), "r"), "sender group");
            m = ok(g.protect(p, text), "protect");
            ok(tx.commit(), "commit");
        }
        {
            auto tx = ok(db::Transaction::immediate(r.receiver.conn()), "begin");
            auto p = r.receiver.provider();
            auto g = ok(rooms::group_in(p, r.receiver.conn(), "r"), "receiver group");
            auto processed = ok(g.process(p, m), "process");
            benchmark::DoNotOptimize(processed);
            ok(tx.commit(), "commit");
        }
    }
}

// ---- joining ----

struct JoinFixture {
    Bytes id{'j', 'o', 'i', 'n'};
    Device a{"a"};
    Device j{"j"};
    Welcome welcome;
};

JoinFixture &join_fixture(int n) {
    static std::map<int, std::unique_ptr<JoinFixture>> cache;
    auto &f = cache[n];
    if (f)
        return *f;
    f = std::make_unique<JoinFixture>();
    LeafOptions leaf;
    leaf.lifetime = lifetime_around(now, 3600, 7'257'600);
    (void)Group::create(f->a.storage, f->a.suite, f->id, f->a.credential, f->a.signer.public_key,
                        leaf, GroupConfig{})
        .value();
    CommitOptions o;
    auto mine = bundle_of(f->j);
    ok(store_key_package(f->j.storage, f->j.suite, mine), "store key package");
    o.proposals.push_back(Proposal{Add{mine.key_package}});
    for (int i = 2; i < n; ++i) {
        Device d("m" + std::to_string(i));
        o.proposals.push_back(Proposal{Add{bundle_of(d).key_package}});
    }
    Group g = f->a.group(f->id);
    auto out = ok(g.commit(f->a.storage, o, now), "commit");
    f->welcome = *out.welcome;
    return *f;
}

void BM_Join(benchmark::State &state) {
    JoinFixture &f = join_fixture(static_cast<int>(state.range(0)));
    set_worker_threads(static_cast<unsigned>(state.range(1)));
    for (auto _ : state) {
        state.PauseTiming();
        MemoryStorage fresh = f.j.storage;
        state.ResumeTiming();
        auto staged = ok(Group::stage_welcome(fresh, f.welcome, GroupConfig{}), "stage");
        benchmark::DoNotOptimize(ok(Group::join(fresh, std::move(staged)), "join"));
    }
    set_worker_threads(0);
    state.counters["threads"] = static_cast<double>(
        state.range(1) == 0 ? std::thread::hardware_concurrency() : state.range(1));
}

BENCHMARK(BM_Commit)->Arg(16)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond)->MinTime(0.2);
BENCHMARK(BM_Process)->Arg(16)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond)->MinTime(0.2);
BENCHMARK(BM_CommitAndApplyLoading)
    ->Arg(16)
    ->Arg(1000)
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(0.1);
BENCHMARK(BM_ProtectUnprotect)->Arg(16)->Arg(1000)->Unit(benchmark::kMicrosecond)->MinTime(0.1);
BENCHMARK(BM_StoreProtectUnprotect)->Arg(2)->Arg(1000)->Unit(benchmark::kMicrosecond)->MinTime(0.2);
BENCHMARK(BM_Join)
    ->Args({10000, 1})
    ->Args({10000, 0})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// The ratios: name, the run measured, the run it is measured against, the bound.
struct Ratio {
    const char *what;
    std::string run, base;
    double bound;
};
const Ratio ratios[] = {
    {"commit with a path, 1,000 members over 16", "BM_Commit/1000", "BM_Commit/16", 4},
    {"processing it, 1,000 members over 16", "BM_Process/1000", "BM_Process/16", 3},
    {"protect and unprotect through the store, 1,000 members over 2",
     "BM_StoreProtectUnprotect/1000", "BM_StoreProtectUnprotect/2", 3},
    {"joining 10,000 members, every core over one core", "BM_Join/10000/0", "BM_Join/10000/1", 0.5},
};

class Reporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override {
        std::vector<Run> out = runs;
        for (auto &run : out) {
            if (run.iterations == 0 || run.run_type != Run::RT_Iteration)
                continue;
            std::string name = run.run_name.function_name + "/" + run.run_name.args;
            times_[name] = run.GetAdjustedRealTime();
            for (const auto &r : ratios)
                if (r.run == name && times_.contains(r.base))
                    run.counters["ratio"] = times_[name] / times_[r.base];
        }
        ConsoleReporter::ReportRuns(out);
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        for (const auto &r : ratios) {
            if (!times_.contains(r.run) || !times_.contains(r.base))
                continue;
            double x = times_[r.run] / times_[r.base];
            std::fprintf(stderr, "%s: %.2fx (at most %.1fx: %s)\n", r.what, x, r.bound,
                         x <= r.bound ? "met" : "NOT met");
        }
    }

private:
    std::map<std::string, double> times_;
};

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    Reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
