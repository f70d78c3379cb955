// Sealing and queuing posts on a real encrypted store: 1,000 posts per iteration in a room of 2
// and of 100 members; "per_post" is the cost of one post (encrypt, check, store, queue, commit).
#include "core/rooms/key_changes.h"
#include "core/store/store.h"
#include "core/testing/test_support.h"
#include "mls/codec.h"
#include "mls/key_package.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>

namespace {

constexpr int posts_per_iteration = 1000;

void fail(const store::StoreError &e) {
    std::fprintf(stderr, "%s\n", e.message().c_str());
    std::abort();
}

struct Room {
    test_support::TempDir dir;
    std::optional<store::Store> store;
    std::int64_t next = 0;
};

// Key packages of members that exist only for the room's tree.
std::vector<std::vector<std::uint8_t>> others(int n) {
    const auto &suite = rooms::room_suite();
    mls::KeyPackageOptions options;
    options.lifetime =
        mls::lifetime_around(static_cast<std::uint64_t>(std::time(nullptr)), 3600, 7'257'600);
    std::vector<std::vector<std::uint8_t>> out;
    for (int i = 0; i < n; ++i) {
        std::string identity = "member" + std::to_string(i) + "/desk";
        mls::Credential credential;
        credential.identity.assign(identity.begin(), identity.end());
        auto signer = suite.generate_signature_key_pair();
        auto bundle = mls::make_key_package(suite, credential, signer, options);
        auto wire = mls::encode(mls::MLSMessage{mls::mls10, std::move(bundle.value().key_package)});
        out.push_back(std::move(wire.value()));
    }
    return out;
}

// A store whose room "r" holds this device and members - 1 others, made once per size.
Room &room_of(int members) {
    static std::map<int, std::unique_ptr<Room>> made;
    auto &slot = made[members];
    if (slot)
        return *slot;
    slot = std::make_unique<Room>();
    auto s = store::Store::open(slot->dir / "a.db", test_support::key(), false);
    if (!s)
        fail(s.error());
    slot->store.emplace(std::move(*s));
    store::Store &a = *slot->store;
    if (auto r = a.create_identity("alice/laptop"); !r)
        fail(r.error());
    if (auto r = a.create_room("r", "r"); !r)
        fail(r.error());
    auto kps = others(members - 1);
    if (auto r = a.send_change("r", "grow", kps, {}, 1); !r)
        fail(r.error());
    auto tx = db::Transaction::immediate(a.conn());
    auto p = a.provider();
    if (auto r = rooms::confirm_in(p, a.conn(), "r"); !r)
        fail(r.error());
    if (!a.conn().exec("DELETE FROM outbox") || !tx->commit())
        std::abort();
    return *slot;
}

void BM_SealPosts(benchmark::State &state) {
    Room &room = room_of(static_cast<int>(state.range(0)));
    const store::IncomingCheck screen = [](const std::vector<std::string> &) { return false; };
    for (auto _ : state) {
        for (int i = 0; i < posts_per_iteration; ++i) {
            std::string id = "p" + std::to_string(room.next++);
            auto sealed = room.store->send_message_with_mentions(
                "r", id, "a post of ordinary length, some words of chat " + id, {},
                1'700'000'000'000 + room.next, screen);
            if (!sealed)
                fail(sealed.error());
            benchmark::DoNotOptimize(sealed->data());
        }
    }
    state.counters["per_post"] =
        benchmark::Counter(posts_per_iteration, benchmark::Counter::kIsIterationInvariantRate |
                                                    benchmark::Counter::kInvert);
}

BENCHMARK(BM_SealPosts)
    ->ArgName("members")
    ->Arg(2)
    ->Arg(100)
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
