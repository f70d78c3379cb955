// The key-change notices over 500 rooms of 50 members each, with 1 and with 10 waiting changes
// of people who are in every room: each room's members are read once per call, so ten changes
// cost about what one does. Prints both and the ratio at the end.
#include "app/commands/account/key_changes.h"
#include "bench/collect.h"
#include "bench/packages.h"
#include "core/rooms/key_changes.h"
#include "core/store/profiles.h"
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
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr int room_count = 500;
constexpr int member_count = 50;

using Bytes = std::vector<std::uint8_t>;

void must(bool ok, const char *what) {
    if (!ok) {
        std::fprintf(stderr, "%s failed\n", what);
        std::exit(1);
    }
}

// The person id of the i-th other member: 32 hexadecimal digits.
std::string person(int i) {
    char id[33];
    std::snprintf(id, sizeof id, "%032x", 0x1000 + i);
    return id;
}

// Key packages of the other members; they exist only for the rooms' trees.
std::vector<Bytes> member_packages() {
    std::vector<std::string> identities;
    for (int i = 0; i < member_count - 1; ++i)
        identities.push_back(person(i) + "/desk");
    return bench_support::throwaway_key_packages(identities);
}

struct World {
    test_support::TempDir dir;
    std::optional<store::Store> store;
};

// Made on first use; main closes it before the process ends.
std::unique_ptr<World> &world_slot() {
    static std::unique_ptr<World> made;
    return made;
}

// This device's store with the rooms, made once; the other members have names in every room.
World &world() {
    auto &made = world_slot();
    if (made)
        return *made;
    made = std::make_unique<World>();
    auto opened = store::Store::open(made->dir / "store.db", test_support::key(), false);
    must(opened.has_value(), "opening the store");
    made->store.emplace(std::move(*opened));
    store::Store &st = *made->store;
    must(st.create_identity(std::string(32, 'a') + "/laptop").has_value(), "the identity");
    const auto packages = member_packages();
    for (int r = 0; r < room_count; ++r) {
        const std::string room = "room-" + std::to_string(r);
        must(st.create_room(room, "Room " + std::to_string(r)).has_value(), "a room");
        must(st.send_change(room, "grow-" + room, packages, {}, 1).has_value(), "the members");
        auto p = st.provider();
        must(rooms::confirm_in(p, st.conn(), room).has_value(), "confirming the members");
    }
    must(st.conn().exec("BEGIN").has_value() && st.conn().exec("DELETE FROM outbox").has_value(),
         "emptying the outbox");
    for (int r = 0; r < room_count; ++r)
        for (int i = 0; i < 10; ++i)
            must(store::apply_profile_record(st.conn(), "room-" + std::to_string(r), person(i),
                                             "Person " + std::to_string(i), 1, "record", "sig")
                     .has_value(),
                 "a name");
    must(st.conn().exec("COMMIT").has_value(), "COMMIT");
    for (int i = 0; i < 10; ++i)
        must(st.pin_person_key(person(i), Bytes(32, 1), "person" + std::to_string(i) + ".100")
                 .has_value(),
             "pinning a key");
    return *made;
}

// Exactly `changes` waiting changes, of the first members.
void wait_for(store::Store &st, int changes) {
    must(st.conn().exec("DELETE FROM key_changes").has_value(), "clearing the key changes");
    for (int i = 0; i < changes; ++i)
        must(st.record_key_change(person(i), Bytes(32, 1),
                                  Bytes(32, static_cast<std::uint8_t>(2 + i)), 1000)
                 .has_value(),
             "a key change");
}

void BM_KeyChanges(benchmark::State &state) {
    store::Store &st = *world().store;
    const int changes = static_cast<int>(state.range(0));
    wait_for(st, changes);
    for (auto _ : state) {
        auto notices = commands::key_change_notices(st);
        if (!notices || notices->size() != static_cast<std::size_t>(changes) ||
            notices->front().rooms.size() != room_count) {
            state.SkipWithError("unexpected notices");
            break;
        }
        auto answer = nlohmann::ordered_json::array();
        for (const auto &notice : *notices)
            answer.push_back(commands::to_json(notice));
        benchmark::DoNotOptimize(answer);
    }
}

BENCHMARK(BM_KeyChanges)->ArgName("changes")->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    bench_support::Collect report;
    benchmark::RunSpecifiedBenchmarks(&report);
    const double one = report.time["BM_KeyChanges/changes:1"];
    const double ten = report.time["BM_KeyChanges/changes:10"];
    if (one > 0 && ten > 0)
        std::printf("\nkey_changes over 500 rooms of 50 members: 1 change %.2f ms; 10 changes %.2f "
                    "ms; ratio %.2f (at most 2)\n",
                    one * 1e3, ten * 1e3, ten / one);
    world_slot().reset();
    benchmark::Shutdown();
    return 0;
}
