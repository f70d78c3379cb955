// Reading a room's messages and writing received messages, on a real encrypted store.
#include "core/store/store.h"
#include "core/testing/test_support.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <map>
#include <memory>

namespace {

// Times two paths over messages built by one generator. The read benchmark takes a store from a
// per-size cache, filled in a single transaction, and loads the whole room on each iteration. The
// write benchmark opens a new store for each iteration and commits message by message. Any store
// error prints or aborts the run, so a failed step can't pass as a fast one.
const std::string author = "0123456789abcdef0123456789abcdef/laptop";

// The result depends only on i and room: i = 2 gives id "m2" and sent_at 1'700'000'002'000. Ids
// repeat between calls with the same i, so each store gets a given i once.
store::Message received(std::int64_t i, const std::string &room) {
    store::Message m;
    m.id = "m" + std::to_string(i);
    m.room = room;
    m.author = author;
    m.sent_at = 1'700'000'000'000 + i * 1000;
    m.text = "message number " + std::to_string(i) + " with a few words of ordinary chat in it";
    return m;
}

// Members are destroyed in reverse order, so store closes before dir goes; keep dir declared
// first.
struct Open {
    test_support::TempDir dir;
    std::optional<store::Store> store;

    Open() {
        auto s = store::Store::open(dir / "store.db", test_support::key(), false);
        if (!s) {
            fprintf(stderr, "%s\n", s.error().message().c_str());
            test_support::abort_run();
        }
        store.emplace(std::move(*s));
        if (!store->conn().run("INSERT INTO rooms (id, name) VALUES ('room', 'room')"))
            test_support::abort_run();
    }
};

void fail(const store::StoreError &e) {
    fprintf(stderr, "%s\n", e.message().c_str());
    test_support::abort_run();
}

// A store holding one room of n messages, made once per size.
store::Store &room_of(std::int64_t n) {
    static std::map<std::int64_t, std::unique_ptr<Open>> made;
    // A new size yields a null slot, which the block below fills; later calls for that n skip the
    // inserts.
    auto &slot = made[n];
    if (!slot) {
        slot = std::make_unique<Open>();
        auto &conn = slot->store->conn();
        // One transaction spans all n messages, so the fill pays for one commit instead of n.
        auto tx = db::Transaction::immediate(conn);
        for (std::int64_t i = 0; i < n; ++i) {
            auto m = received(i, "room");
            if (auto r = store::insert_message(conn, m, {}); !r)
                fail(r.error());
            if (auto r = store::mark_arrived(conn, "room", m.id); !r)
                fail(r.error());
        }
        if (!tx || !tx->commit())
            test_support::abort_run();
    }
    return *slot->store;
}

void BM_ReadRoom(benchmark::State &state) {
    auto &s = room_of(state.range(0));
    for (auto _ : state) {
        auto all = s.messages("room");
        if (!all)
            fail(all.error());
        // Keeps the compiler from dropping the read as unused.
        benchmark::DoNotOptimize(all->data());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ReadRoom)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

// 10,000 received messages, each written with its arrival number in a savepoint of its own, as
// the room apply does; each savepoint outside a transaction commits on its own.
void BM_InsertReceived(benchmark::State &state) {
    const std::int64_t n = state.range(0);
    for (auto _ : state) {
        // Opening the store and adding its room stay off the clock.
        state.PauseTiming();
        auto open = std::make_unique<Open>();
        auto &conn = open->store->conn();
        state.ResumeTiming();
        for (std::int64_t i = 0; i < n; ++i) {
            auto sp = db::Savepoint::begin(conn);
            if (!sp)
                test_support::abort_run();
            auto m = received(i, "room");
            if (auto r = store::insert_message(conn, m, {}); !r)
                fail(r.error());
            if (auto r = store::mark_arrived(conn, "room", m.id); !r)
                fail(r.error());
            if (!sp->release())
                test_support::abort_run();
        }
        // The store is closed while the clock is stopped, so teardown isn't counted.
        state.PauseTiming();
        open.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_InsertReceived)->Arg(10'000)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
