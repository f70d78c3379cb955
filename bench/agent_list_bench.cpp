// The agent list (commands::agent_views) of 20 agents in an account of 200 rooms, against one
// read of every room's members, in one run on one real encrypted account store. The rooms and
// the agents' memberships go through the stand-in relay. The list reads the rooms' members
// once whatever the number of agents, so it may cost at most 1.5 times that one read; the ratio
// is printed at the end.
#include "app/commands/agents/agent_list.h"
#include "bench/collect.h"
#include "bench/steps.h"
#include "core/net/net.h"
#include "core/net/own_store.h"
#include "core/records/agent.h"
#include "core/store/store.h"
#include "core/testing/relay_process.h"
#include "core/testing/test_support.h"
#include "crypto/encoding.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace {

using bench_support::fail;
using bench_support::must;

// BM_AgentList fails unless it gets exactly this many rows, and room_count has to be at least as
// large for every agent to get a room. The line printed by main repeats both numbers as fixed
// text.
constexpr int agent_count = 20;
constexpr int room_count = 200;
const std::string ann = std::string(32, 'a');
const std::string device = ann + "/laptop";

struct World {
    test_support::TempDir dir;
    std::unique_ptr<test_support::RelayProcess> relay;
    std::optional<net::Client> account;
    std::vector<std::string> rooms;
};

// Twelve lowercase hex digits of i + 1, so 0 gives "000000000001" and 19 gives "000000000014". The
// buffer holds the 12 digits and the terminating NUL. The same id goes into an agent's identity
// and its settings record, so both must come from here.
std::string agent_list_bench_id(int i) {
    char id[13];
    std::snprintf(id, sizeof id, "%012x", i + 1);
    return id;
}

// Builds the world on the first call and returns the same one afterwards, so both benchmarks read
// one account store. The order matters: the stores are created first because the relay takes their
// public keys on its command line, and the agents publish key packages before the account adds
// them to rooms.
World &world() {
    static World *w = [] {
        auto *w = new World();
        auto st = must(store::Store::open(w->dir / "store.db", test_support::key(), false),
                       "the account's store");
        auto key = must(st.create_identity(device), "the device's identity");
        must(st.create_account_key(), "the account key");
        std::vector<std::string> args{"--device", device + "=" + encoding::hex(key)};
        std::vector<std::pair<std::string, store::Store>> agents;
        std::vector<std::vector<std::uint8_t>> agent_keys;
        for (int i = 0; i < agent_count; ++i) {
            const std::string identity = ann + "/agent." + agent_list_bench_id(i) + ".laptop";
            auto agent_store = must(store::Store::open(w->dir / (std::to_string(i) + ".db"),
                                                       test_support::key(), false),
                                    "an agent's store");
            // The key is used twice: as hex in the relay's arguments and as raw bytes in
            // agent_keys. It is therefore moved only after the argument has been built.
            auto agent_key = must(agent_store.create_identity(identity), "an agent's key");
            args.push_back("--device");
            args.push_back(identity + "=" + encoding::hex(agent_key));
            agents.emplace_back(identity, std::move(agent_store));
            agent_keys.push_back(std::move(agent_key));
        }
        w->relay = std::make_unique<test_support::RelayProcess>(QUENDAL_RELAY_PATH, args);
        if (w->relay->port() == 0)
            fail("the relay did not start");
        // Each agent's client lives for one pass of the loop, long enough to sign in and publish.
        // Its store is moved out of the pair, so afterwards only the identity in `first` may be
        // used. One key package is enough here because each agent is added to one room.
        for (auto &[identity, agent_store] : agents) {
            auto c = must(net::Client::make(std::move(agent_store), w->relay->base(),
                                            net::own_store_services()),
                          "an agent's client");
            must(c.connect(), "an agent's sign-in");
            must(c.publish_key_packages(1), "an agent's key packages");
        }
        w->account.emplace(
            must(net::Client::make(std::move(st), w->relay->base(), net::own_store_services()),
                 "the account's client"));
        net::Client &a = *w->account;
        // agents and agent_keys were filled in the same loop, so index i names the same agent in
        // both. The keys are set before the account connects and before it adds any agent.
        for (int i = 0; i < agent_count; ++i)
            a.vouched_keys()[agents[i].first] = agent_keys[i];
        a.set_incoming_check([](const std::vector<std::string> &) { return false; });
        must(a.connect(), "the account's sign-in");
        // The record's name carries the same id as the agent's identity: agent 0 has the record
        // "agent.000000000001" and the identity ".../agent.000000000001.laptop".
        for (int i = 0; i < agent_count; ++i) {
            json::Sorted record = json::Sorted::object();
            record["name"] = "Agent " + std::to_string(i);
            record["created"] = 1;
            record["rooms"] = json::Sorted::object();
            record["perMinute"] = 1;
            must(a.put_setting("agent." + agent_list_bench_id(i), record), "an agent's record");
        }
        // Agent r joins room r, so rooms 0 to 19 each get one agent and rooms 20 to 199 get none.
        for (int r = 0; r < room_count; ++r) {
            const std::string room = must(a.create_room("Room " + std::to_string(r)), "a room");
            // Each agent is a member of one of the first rooms.
            if (r < agent_count)
                must(a.add(room, {agents[r].first}), "adding an agent");
            w->rooms.push_back(room);
        }
        return w;
    }();
    return *w;
}

// Times agent_views alone: world() is called before the loop, so its setup is not counted. The row
// count of the last pass is compared after the loop, so a list that lost agents ends the run
// instead of giving a flattering time.
void BM_AgentList(benchmark::State &state) {
    World &w = world();
    state::Inner marks;
    std::size_t rows = 0;
    for (auto _ : state) {
        auto views = commands::agent_views(w.account->store(), ann, "laptop", w.dir.path(), marks);
        if (!views)
            fail("the list: " + views.error());
        rows = views->size();
        benchmark::DoNotOptimize(views);
    }
    if (rows != agent_count)
        fail("the list has " + std::to_string(rows) + " rows");
}

// The baseline: one query for the rooms and then one members query for each, 200 in this account.
// The sum goes to DoNotOptimize so that the reads have a result that is used.
void BM_RoomMembers(benchmark::State &state) {
    World &w = world();
    for (auto _ : state) {
        std::size_t members = 0;
        auto rooms = must(w.account->store().rooms(), "the rooms");
        for (const auto &room : rooms)
            members += must(w.account->store().members(room), "a room's members").size();
        benchmark::DoNotOptimize(members);
    }
}

} // namespace

BENCHMARK(BM_AgentList)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RoomMembers)->Unit(benchmark::kMicrosecond);

// The exit status carries the verdict. A list time of 300 over a read of 250 gives 1.20 and status
// 0, while 400 over 250 gives 1.60 and status 1.
int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    bench_support::Collect reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // The lookups go by function name, so renaming a benchmark without changing the string here
    // would end in the early return, with no ratio checked.
    const auto list = reporter.time.find("BM_AgentList");
    const auto members = reporter.time.find("BM_RoomMembers");
    if (list == reporter.time.end() || members == reporter.time.end())
        return 0; // a filter left one out
    const double ratio = list->second / members->second;
    std::printf("list of 20 agents / one read of 200 rooms' members: %.2f (at most 1.5)\n", ratio);
    return ratio <= 1.5 ? 0 : 1;
}
