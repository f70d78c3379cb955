// Sealing and queuing posts on a real encrypted store: 1,000 posts per iteration in a room of 2
// and of 100 members; "per_post" is the cost of one post (encrypt, check, store, queue, commit).
#include "bench/packages.h"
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

// Both the length of the inner loop and the base of the per_post counter, so the reported cost
// stays per post if it changes.
constexpr int posts_per_iteration = 1000;

void fail(const store::StoreError &e) {
    std::fprintf(stderr, "%s\n", e.message().c_str());
    test_support::abort_run();
}

struct Room {
    test_support::TempDir dir;
    std::optional<store::Store> store;
    // Number of the next post. It lives with the room, so ids do not repeat when the benchmark
    // function is entered again for the same size.
    std::int64_t next = 0;
};

// A store whose room "r" holds this device and members - 1 others, made once per size.
Room &room_of(int members) {
    static std::map<int, std::unique_ptr<Room>> made;
    // The slot is null only on the first call for a size. Later calls get the same room, with the
    // posts already sealed in it.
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
    std::vector<std::string> identities;
    // This device is the remaining member: 2 gives just member0/desk, 100 gives member0 to
    // member98.
    for (int i = 0; i < members - 1; ++i)
        identities.push_back("member" + std::to_string(i) + "/desk");
    auto kps = bench_support::throwaway_key_packages(identities);
    if (auto r = a.send_change("r", "grow", kps, {}, 1); !r)
        fail(r.error());
    // The change that adds the members is confirmed locally instead of by a relay. Confirming it
    // and clearing its queued entry are committed together, so the measured posts start from a
    // grown room and an empty outbox.
    auto tx = db::Transaction::immediate(a.conn());
    auto p = a.provider();
    if (auto r = rooms::confirm_in(p, a.conn(), "r"); !r)
        fail(r.error());
    if (!a.conn().exec("DELETE FROM outbox") || !tx->commit())
        test_support::abort_run();
    return *slot;
}

void BM_SealPosts(benchmark::State &state) {
    Room &room = room_of(static_cast<int>(state.range(0)));
    const store::IncomingCheck screen = [](const std::vector<std::string> &) { return false; };
    for (auto _ : state) {
        for (int i = 0; i < posts_per_iteration; ++i) {
            // The increment happens before the time is computed below, so post p0 is stamped with
            // the base plus 1, and both id and time grow with each post.
            std::string id = "p" + std::to_string(room.next++);
            auto sealed = room.store->send_message_with_mentions(
                "r", id, "a post of ordinary length, some words of chat " + id, {},
                1'700'000'000'000 + room.next, screen);
            if (!sealed)
                fail(sealed.error());
            benchmark::DoNotOptimize(sealed->data());
        }
    }
    // Seconds per post: two iterations of 1,000 posts in 1 s give 1 / 2,000 = 0.0005 s.
    state.counters["per_post"] =
        benchmark::Counter(posts_per_iteration, benchmark::Counter::kIsIterationInvariantRate |
                                                    benchmark::Counter::kInvert);
}

// The iterations are fixed because the posts stay queued: each size ends one run with 2,000 more
// entries in its store.
BENCHMARK(BM_SealPosts)
    ->ArgName("members")
    ->Arg(2)
    ->Arg(100)
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
