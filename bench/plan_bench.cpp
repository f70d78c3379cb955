// The work plan of one agent run (answering::plan_for) for three selected messages, in a room
// of 1,000 messages and in one of 100,000, on one real encrypted account store in one run. The
// rooms and the agent's membership go through the stand-in relay; the messages are written as
// rows, as the room apply leaves them. The plan reads only the selected messages and the newest
// 50, so the larger room may cost at most twice the smaller; the ratio is printed at the end.
#include "app/common/provider_keys.h"
#include "app/common/work_plan.h"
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

#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

using bench_support::fail;
using bench_support::must;

// The keys of both maps in World, and the same values as the benchmark's arguments. An argument
// missing here would make the map lookup in BM_Plan insert an empty room id.
constexpr std::int64_t sizes[] = {1'000, 100'000};
const std::string ann = std::string(32, 'a');
// Built from ann, which must stay above it: these strings are initialised in the order they stand
// in the file.
const std::string device = ann + "/laptop";
const std::string agent_id = "0123456789ab";
// The same id goes into the provider list and into the agent's setup, so that the setup names a
// provider that is listed.
const std::string provider = "cccccccccccc";

// The bench's provider keys: none is kept.
class NoKeys final : public agents::ProviderKeys {
public:
    // Having no key is a successful answer with an empty optional, not an error; the error side is
    // never used here.
    std::expected<std::optional<std::string>, std::string> get(std::string_view) override {
        return std::nullopt;
    }
    std::expected<void, std::string> set(std::string_view, std::string_view) override { return {}; }
    std::expected<void, std::string> remove(std::string_view) override { return {}; }
};

// The maps are keyed by the number of messages in the room. The world is made once and never
// deleted, so both sizes are measured on the same store.
struct World {
    test_support::TempDir dir;
    std::unique_ptr<test_support::RelayProcess> relay;
    std::optional<net::Client> account;
    std::map<std::int64_t, std::string> room_of;
    std::map<std::int64_t, std::vector<std::string>> selected_of;
};

// A row write the bench cannot go on without.
void sql(const std::expected<void, db::Error> &r, const char *what) {
    if (!r)
        fail(std::string(what) + ": " + r.error().text);
}

World &world() {
    static World *w = [] {
        auto *w = new World();
        auto st = must(store::Store::open(w->dir / "store.db", test_support::key(), false),
                       "the account's store");
        // The keys of the device and, further down, of the agent are created before the relay
        // starts, because it receives both on its command line.
        auto key = must(st.create_identity(device), "the device's identity");
        must(st.create_account_key(), "the account key");
        const std::string agent = must(
            [&]() -> std::expected<std::string, net::Error> {
                auto made = agent::agent_identity(ann, agent_id, "laptop");
                if (!made)
                    return std::unexpected(net::Error::message_error(made.error()));
                return *made;
            }(),
            "the agent's identity");
        auto agent_store = must(store::Store::open(w->dir / "agent.db", test_support::key(), false),
                                "the agent's store");
        auto agent_key = must(agent_store.create_identity(agent), "the agent's key");
        w->relay = std::make_unique<test_support::RelayProcess>(
            QUENDAL_RELAY_PATH,
            std::vector<std::string>{"--device", device + "=" + encoding::hex(key), "--device",
                                     agent + "=" + encoding::hex(agent_key)});
        if (w->relay->port() == 0)
            fail("the relay did not start");
        {
            // The agent's client is needed only to sign in and publish its key packages, and is
            // gone at the end of this block. Two packages are published because the agent is added
            // to two rooms; another size in the list would call for another.
            auto c = must(net::Client::make(std::move(agent_store), w->relay->base(),
                                            net::own_store_services()),
                          "the agent's client");
            must(c.connect(), "the agent's sign-in");
            must(c.publish_key_packages(2), "the agent's key packages");
        }
        w->account.emplace(
            must(net::Client::make(std::move(st), w->relay->base(), net::own_store_services()),
                 "the account's client"));
        net::Client &a = *w->account;
        // The agent's key is entered as vouched before the agent is added to a room.
        a.vouched_keys()[agent] = agent_key;
        a.set_incoming_check([](const std::vector<std::string> &) { return false; });
        must(a.connect(), "the account's sign-in");
        // The rooms go through the relay before the transaction below is opened, so no network
        // call runs while it is held.
        for (auto n : sizes) {
            const std::string room = must(a.create_room("Room of " + std::to_string(n)), "a room");
            must(a.add(room, {agent}), "adding the agent");
            w->room_of[n] = room;
        }
        store::Store &s = a.store();
        // One transaction for all 101,000 rows, which would otherwise be committed one by one.
        sql(s.conn().exec("BEGIN"), "a transaction");
        for (auto n : sizes) {
            const std::string &room = w->room_of[n];
            // The id carries the room size, as in m1000-0 and m100000-0, so the two rooms share no
            // ids. The send times lie 1 ms apart, so order by time is order by i.
            for (std::int64_t i = 0; i < n; ++i) {
                const std::string id = "m" + std::to_string(n) + "-" + std::to_string(i);
                sql(s.conn().run("INSERT INTO messages (id, room, author, author_kind, sent_at, "
                                 "text) VALUES (?1, ?2, ?3, 'person', ?4, ?5)",
                                 id, room, device, 1'700'000'000'000 + i,
                                 "message " + std::to_string(i) + " of the room"),
                    "a message");
            }
            // The first, middle and last message: for 1,000 these are m1000-0, m1000-500 and
            // m1000-999. Only the last is among the newest 50 rows (950 to 999), so the other two
            // have to be found elsewhere in the table.
            w->selected_of[n] = {"m" + std::to_string(n) + "-0",
                                 "m" + std::to_string(n) + "-" + std::to_string(n / 2),
                                 "m" + std::to_string(n) + "-" + std::to_string(n - 1)};
        }
        sql(s.conn().exec("COMMIT"), "the messages");
        json::Sorted providers = json::Sorted::array();
        providers.push_back(
            agents::ProviderInfo{provider, "subscription", std::nullopt}.to_value());
        must(s.set_local_setting("providers", providers), "the providers");
        agents::AgentSetup setup;
        setup.provider = provider;
        setup.model = "a model";
        // The hash is taken after provider and model are set. Changing either of them later would
        // leave the mark of a different setup.
        setup.test_passed = agents::setup_hash(setup);
        // The setting's name ends in the agent's id, here agent_setup.0123456789ab, which is the
        // id BM_Plan asks for.
        must(s.set_local_setting("agent_setup." + agent_id, setup.to_value()), "the setup");
        return w;
    }();
    return *w;
}

void BM_Plan(benchmark::State &state) {
    const std::int64_t n = state.range(0);
    // The first call builds both rooms, before the timed loop starts.
    World &w = world();
    drafts::AnswerRequest request;
    request.kind = "answer";
    request.request = "req-1";
    request.agent = agent_id;
    // Room and selected messages are looked up under the same n, so the request never mixes the
    // two rooms.
    request.room = w.room_of[n];
    request.messages = w.selected_of[n];
    request.mode = "review";
    NoKeys keys;
    std::size_t prompt = 0;
    for (auto _ : state) {
        auto plan = answering::plan_for(w.account->store(), "req-1", agent_id, request, keys);
        if (!plan)
            fail("the plan: " + plan.error());
        // Keeps the length of the last prompt. Reported as a counter, it shows whether the two
        // rooms led to prompts of similar size, without which their times would not compare.
        prompt = plan->prompt.size();
        benchmark::DoNotOptimize(plan);
    }
    state.counters["prompt_bytes"] = double(prompt);
}

} // namespace

// The arguments end up in the names BM_Plan/1000 and BM_Plan/100000, which main looks up
// literally.
BENCHMARK(BM_Plan)->Arg(1'000)->Arg(100'000)->Unit(benchmark::kMicrosecond);

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    bench_support::Collect reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto small = reporter.time.find("BM_Plan/1000");
    const auto large = reporter.time.find("BM_Plan/100000");
    if (small == reporter.time.end() || large == reporter.time.end())
        return 0; // a filter left one out
    // The time unit cancels out: 300 us against 200 us give 1.5 and exit code 0, while 500 us
    // against 200 us give 2.5 and exit code 1.
    const double ratio = large->second / small->second;
    std::printf("plan in 100,000 messages / plan in 1,000: %.2f (at most 2)\n", ratio);
    return ratio <= 2.0 ? 0 : 1;
}
