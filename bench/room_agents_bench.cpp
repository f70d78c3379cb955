// The room's agent panel (commands::room_agent_list) against the member list
// (commands::app_members) on one room of 200 members, 10 of them agents (five of this person's,
// with records and setups here, and five of other people's), in a real encrypted store, in one
// run. Prints both and the ratio at the end (at most 2).
#include "app/commands/agents/room_agents.h"
#include "app/commands/rooms/members.h"
#include "app/common/agent_setup.h"
#include "app/common/agents.h"
#include "bench/collect.h"
#include "bench/packages.h"
#include "core/rooms/key_changes.h"
#include "core/store/profiles.h"
#include "core/store/roles.h"
#include "core/store/store.h"
#include "core/testing/test_support.h"
#include "mls/codec.h"
#include "mls/key_package.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

// Times room_agent_list and app_members on the same store, each with its rows turned into JSON,
// and prints the ratio of the two. The first benchmark to call world builds the room before its
// loop starts; later calls get the same one back. The agents' identities in the room and their
// records and setups in the store are tied together by agent_id, so both sides must use the same
// numbers. main drops the store before the process ends.
constexpr int member_count = 200;
constexpr int own_agents = 5;
constexpr int other_agents = 5;
const std::string room = "room-agents";
const std::string me(32, 'a');

using Bytes = std::vector<std::uint8_t>;

void room_agents_must(bool ok, const char *what) {
    if (!ok) {
        std::fprintf(stderr, "%s failed\n", what);
        std::exit(1);
    }
}

// Ids start at hex 1000, so person(0) ends in 1000; being digits with leading zeros, none can
// equal me, which is all letters.
std::string person(int i) {
    char id[33];
    std::snprintf(id, sizeof id, "%032x", 0x1000 + i);
    return id;
}

// Twelve hex digits. This person's agents use 0 to 4, giving 000000abc000 to 000000abc004; the
// others start at 100, giving 000000abc064, so the two groups never share an id.
std::string agent_id(int i) {
    char id[13];
    std::snprintf(id, sizeof id, "%012x", 0xabc000 + i);
    return id;
}

// Every other member's identity: devices of people, then the agents.
std::vector<std::string> other_identities() {
    std::vector<std::string> out;
    // This device is itself a member and is taken off first: 200 - 1 - 5 - 5 leaves 189 devices of
    // other people.
    const int devices = member_count - 1 - own_agents - other_agents;
    for (int i = 0; i < devices; ++i)
        out.push_back(person(i) + "/desk");
    for (int i = 0; i < own_agents; ++i)
        out.push_back(me + "/agent." + agent_id(i) + ".laptop");
    for (int i = 0; i < other_agents; ++i)
        out.push_back(person(i) + "/agent." + agent_id(100 + i) + ".desk");
    return out;
}

struct World {
    // Declared before the store, so that the store is destroyed before the folder it lies in.
    test_support::TempDir dir;
    std::optional<store::Store> store;
};

// Kept apart from world so that main can empty the slot without building the room when no
// benchmark ran.
std::unique_ptr<World> &world_slot() {
    static std::unique_ptr<World> made;
    return made;
}

World &world() {
    auto &made = world_slot();
    if (made)
        return *made;
    made = std::make_unique<World>();
    auto opened = store::Store::open(made->dir / "store.db", test_support::key(), false);
    room_agents_must(opened.has_value(), "opening the store");
    made->store.emplace(std::move(*opened));
    store::Store &st = *made->store;
    room_agents_must(st.create_identity(me + "/laptop").has_value(), "the identity");
    room_agents_must(st.create_account_key().has_value(), "the account key");
    room_agents_must(st.create_room(room, "Agents").has_value(), "the room");
    // One change brings in all 199 others. It is then confirmed on the spot, with no relay
    // involved, and the outbox is emptied of what it left waiting.
    room_agents_must(st.send_change(room, "grow",
                                    bench_support::throwaway_key_packages(other_identities()), {},
                                    1)
                         .has_value(),
                     "the members");
    auto p = st.provider();
    room_agents_must(rooms::confirm_in(p, st.conn(), room).has_value(), "confirming the members");
    room_agents_must(st.conn().exec("DELETE FROM outbox").has_value(), "emptying the outbox");
    store::Roles roles;
    roles.owner = me;
    roles.admins = {person(0)};
    room_agents_must(
        store::set_roles_at_gen_in(st.conn(), room, roles, 0, std::nullopt).has_value(),
        "the roles");
    // Only the first 20 people get a profile name and a pinned key, so the other 169 devices are
    // listed without either. Persons 0 to 4, the owners of the other agents, are among the 20.
    for (int i = 0; i < 20; ++i) {
        room_agents_must(store::apply_profile_record(st.conn(), room, person(i),
                                                     "Person " + std::to_string(i), 1, "record",
                                                     "sig")
                             .has_value(),
                         "a name");
        room_agents_must(
            st.pin_person_key(person(i), Bytes(32, 1), "person" + std::to_string(i) + ".100")
                .has_value(),
            "pinning a key");
    }
    for (int i = 0; i < own_agents; ++i) {
        agents::AgentRecord record;
        record.id = agent_id(i);
        record.name = "Agent " + std::to_string(i);
        record.rooms[room] = agents::AgentRoom{};
        // The record goes in as a sealed setting and the setup as a local one, both under the same
        // agent id. The record's rooms entry names this room.
        room_agents_must(st.seal_setting("agent." + record.id, record.to_value()).has_value(),
                         "an agent record");
        agents::AgentSetup setup;
        setup.model = "sonnet";
        setup.tools = {agents::ToolSpec{"notes", "/bin/sh", {}, {"read", "write"}}};
        room_agents_must(
            st.set_local_setting("agent_setup." + record.id, setup.to_value()).has_value(),
            "a setup");
    }
    return *made;
}

void BM_RoomAgents(benchmark::State &state) {
    store::Store &st = *world().store;
    for (auto _ : state) {
        auto rows = commands::room_agent_list(st, room, {});
        // A list without exactly 10 rows would make the ratio meaningless, so the run is marked as
        // failed. The loop has to be left by hand, as SkipWithError does not end it.
        if (!rows || rows->size() != own_agents + other_agents) {
            state.SkipWithError(rows ? "unexpected rows" : rows.error().c_str());
            break;
        }
        auto answer = nlohmann::ordered_json::array();
        for (const auto &row : *rows)
            answer.push_back(commands::to_json(row));
        benchmark::DoNotOptimize(answer);
    }
}

void BM_Members(benchmark::State &state) {
    store::Store &st = *world().store;
    for (auto _ : state) {
        auto rows = commands::app_members(st, room);
        if (!rows || rows->empty()) {
            state.SkipWithError(rows ? "no members" : rows.error().c_str());
            break;
        }
        // Turning the rows into JSON is part of the measured time here, as in BM_RoomAgents, so
        // the two times cover the same kind of work.
        auto answer = nlohmann::ordered_json::array();
        for (const auto &row : *rows)
            answer.push_back(commands::to_json(row));
        benchmark::DoNotOptimize(answer);
    }
}

BENCHMARK(BM_Members)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RoomAgents)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    bench_support::Collect report;
    benchmark::RunSpecifiedBenchmarks(&report);
    // Looking up a benchmark that did not run gives 0, and the ratio is then not printed. The
    // times are in seconds, hence the factor 1e3 for milliseconds.
    const double members = report.time["BM_Members"];
    const double agents = report.time["BM_RoomAgents"];
    if (members > 0 && agents > 0)
        std::printf("\nroom of 200 members with 10 agents: members %.3f ms; room_agents %.3f ms; "
                    "ratio %.2f (at most 2)\n",
                    members * 1e3, agents * 1e3, agents / members);
    // Closes the store while main still runs, and not among the static destructors, where the
    // state of the database library may already be gone.
    world_slot().reset();
    benchmark::Shutdown();
    return 0;
}
