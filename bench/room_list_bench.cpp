// The room list over 100 rooms of 10,000 messages each against the same list with 10 messages
// per room: the newest time of a room is one look-up at the end of its range in the room and time
// index, so the long rooms cost about what the short ones do. Prints the ratio at the end.
#include "app/commands/rooms/room_list.h"
#include "bench/collect.h"
#include "core/testing/test_support.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int room_count = 100;

void must(bool ok, const char *what) {
    if (!ok) {
        std::fprintf(stderr, "%s failed\n", what);
        std::exit(1);
    }
}

using Stores = std::map<int, std::pair<std::unique_ptr<test_support::TempDir>, store::Store>>;

// The stores made so far; main closes them before the process ends.
Stores &stores() {
    static Stores made;
    return made;
}

// A store with an identity and 100 rooms made on this device, each with `per_room` messages.
store::Store &bench_store(int per_room) {
    Stores &made = stores();
    if (auto it = made.find(per_room); it != made.end())
        return it->second.second;
    auto dir = std::make_unique<test_support::TempDir>();
    auto opened = store::Store::open(*dir / "store.db", test_support::key(), false);
    must(opened.has_value(), "opening the store");
    must(opened->create_identity(std::string(32, 'a') + "/desk").has_value(), "the identity");
    auto &c = opened->conn();
    for (int r = 0; r < room_count; ++r)
        must(opened->create_room("room-" + std::to_string(r), "Room " + std::to_string(r))
                 .has_value(),
             "a room");
    must(c.exec("BEGIN").has_value(), "BEGIN");
    auto msg = c.prepare("INSERT INTO messages (id, room, author, author_kind, sent_at, text)"
                         " VALUES (?1, ?2, 'aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa/desk', 'person', ?3,"
                         " 'hello')");
    must(msg.has_value(), "prepare");
    for (int r = 0; r < room_count; ++r) {
        std::string room = "room-" + std::to_string(r);
        for (int i = 0; i < per_room; ++i) {
            std::string id = room + "-m" + std::to_string(i);
            must(msg->bind_all(id, room, std::int64_t{1000} + i * 7 + r).has_value(), "bind");
            must(msg->run().has_value(), "insert");
            must(msg->reset().has_value(), "reset");
        }
    }
    must(c.exec("COMMIT").has_value(), "COMMIT");
    auto &entry =
        made.emplace(per_room, std::pair{std::move(dir), std::move(*opened)}).first->second;
    return entry.second;
}

void BM_RoomList(benchmark::State &state) {
    auto &s = bench_store(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        auto list = commands::room_list(s);
        if (!list || list->size() != room_count)
            state.SkipWithError("unexpected list");
        benchmark::DoNotOptimize(list);
    }
}

BENCHMARK(BM_RoomList)->Arg(10)->Arg(10000)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    bench_support::Collect report;
    benchmark::RunSpecifiedBenchmarks(&report);
    double short_rooms = report.time["BM_RoomList/10"];
    double long_rooms = report.time["BM_RoomList/10000"];
    if (short_rooms > 0 && long_rooms > 0)
        std::printf("\nroom list of 100 rooms of 10,000 messages: %.2f ms; of 10 messages: %.2f ms;"
                    " ratio %.2f (at most 2)\n",
                    long_rooms * 1e3, short_rooms * 1e3, long_rooms / short_rooms);
    stores().clear();
    benchmark::Shutdown();
    return 0;
}
