// The agents' relay clients under the real change loop: an account (ann's laptop) with two agents
// whose stores lie in the profile's agents folder, both in a room with a peer (bob's desk, a core
// client), against the stand-in relay. The loop runs on the test's gated clock, so each cycle
// runs only when the test lets it and no back-off is waited out.
#include "app/background/change_loop.h"
#include "app/commands/rooms/room_list.h"
#include "app/common/client_lending.h"
#include "app/common/runtime.h"
#include "app/state/state.h"
#include "app/testing/agent_fixture.h"
#include "app/testing/claude_world.h"
#include "app/testing/gated_clock.h"
#include "core/testing/signed_up_fixture.h"
#include "crypto/encoding.h"
#include "desktop/bridge.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <thread>

#ifdef QUENDAL_TEST_HOOKS
namespace {

using namespace std::chrono_literals;
using app_test::GatedClock;

const std::string kFirst = "0123456789ab";
const std::string kSecond = "ba9876543210";

class AgentClients : public signed_up::People {
protected:
    void SetUp() override {
        People::SetUp();
        sign_up("ann", {"laptop"});
        sign_up("bob", {"desk"});
        room = make_room("ann-laptop.db", "With agents");
        ASSERT_FALSE(room.empty());
        add_and_join("ann-laptop.db", room, {"bob-desk.db"});
        profile = dir / "profile";
        for (const auto &id : {kFirst, kSecond}) {
            auto made = agent_fixture::make_agent(dev("ann-laptop.db"), profile, id,
                                                  test_support::key(), {room});
            ASSERT_TRUE(made);
            agents.push_back(*made);
        }
        // Bob follows the key changes, so that what he posts next is for the agents too.
        await_push("bob-desk.db");
        pass("bob-desk.db");
        desktop::clear_recorded_events();

        app = std::make_shared<state::AppState>();
        app->profile = profile;
        app->account = std::make_shared<state::Account>();
        {
            state::Inner &in = app->account->inner;
            in.server = relay->base();
            in.client.emplace(std::move(dev("ann-laptop.db")));
            clients.erase("ann-laptop.db");
            in.connected = true;
            auto opened = state::open_agent_clients(profile, in.server, test_support::key());
            ASSERT_TRUE(opened.failures.empty()) << opened.failures.begin()->second;
            ASSERT_EQ(opened.clients.size(), 2u);
            in.agent_clients = std::move(opened.clients);
        }
        // The loop lives until the process ends, and its state, clock and pool with it: they
        // are kept where nothing destroys them.
        struct Kept {
            std::shared_ptr<state::AppState> app;
            std::unique_ptr<GatedClock> gate;
            std::unique_ptr<runtime::Pool> pool;
        };
        static auto *kept = new std::vector<Kept>();
        kept->push_back(
            {app, std::make_unique<GatedClock>(claude_world::real_now_ms(), 0x80), // jitter 125 ms
             std::make_unique<runtime::Pool>()});
        gate = kept->back().gate.get();
        runtime::Pool *pool = kept->back().pool.get();
        change_loop::Options options;
        options.clock = gate->clock();
        change_loop::spawn_change_loop(app, profile, *pool, std::move(options));
    }
    void TearDown() override {
        // The loop sleeps on its gate from here on: the clients and their stores close now.
        if (app) {
            std::lock_guard lock(app->account->mutex);
            app->account->inner.agent_clients.clear();
            app->account->inner.client.reset();
        }
        People::TearDown();
    }

    state::Account &account() { return *app->account; }
    template <class F> auto with_inner(F body) {
        std::lock_guard lock(account().mutex);
        return body(account().inner);
    }
    // A request on the agent's own connection while its client is in the map.
    json::Sorted on_agent(const std::string &id, const std::string &op, json::Sorted body) {
        return with_inner([&](state::Inner &in) {
            auto reply = in.agent_clients.at(id).request(op, std::move(body));
            EXPECT_TRUE(reply) << reply.error().message();
            return reply ? reply->ok_value : json::Sorted{};
        });
    }
    // Test requests through bob's desk.
    json::Sorted relay_op(const std::string &op, json::Sorted body) {
        auto reply = dev("bob-desk.db").request(op, std::move(body));
        EXPECT_TRUE(reply) << reply.error().message();
        EXPECT_FALSE(reply && reply->err) << *reply->err;
        return reply ? reply->ok_value : json::Sorted{};
    }
    std::uint64_t reads() {
        json::Sorted body = json::Sorted::object();
        body["op"] = "read";
        return relay_op("testCount", body).get<std::uint64_t>();
    }
    void push(const std::string &id, std::vector<json::Sorted> frames) {
        json::Sorted list = json::Sorted::array();
        for (auto &f : frames)
            list.push_back(std::move(f));
        json::Sorted body = json::Sorted::object();
        body["frames"] = std::move(list);
        auto queued = [&] {
            return with_inner([&](state::Inner &in) {
                net::Client &c = in.agent_clients.at(id);
                c.peek_notices(); // moves what arrived into the queue
                return c.notices().size();
            });
        };
        const std::size_t before = queued();
        on_agent(id, "testPush", body);
        ASSERT_TRUE(claude_world::eventually([&] { return queued() >= before + frames.size(); }));
    }
    // The agent's signature key at the relay: another one, or its own again.
    void directory_key(const agent_fixture::Agent &agent, bool own) {
        json::Sorted body = json::Sorted::object();
        body["identity"] = agent.identity;
        body["signatureKey"] = encoding::hex(own ? agent.key : std::vector<std::uint8_t>(32, 7));
        relay_op("testDirectory", body);
    }
    std::vector<std::string> texts_of(const std::string &id) {
        return with_inner([&](state::Inner &in) {
            std::vector<std::string> out;
            auto list = in.agent_clients.at(id).store().messages(room);
            EXPECT_TRUE(list) << list.error().message();
            for (const auto &m : list.value_or(std::vector<store::Message>{}))
                out.push_back(m.text);
            return out;
        });
    }
    static std::vector<std::string> events() {
        std::vector<std::string> out;
        for (const auto &e : desktop::recorded_events())
            out.push_back(e.event + " " + e.payload);
        desktop::clear_recorded_events();
        return out;
    }
    // Lets the loop run its first cycle: both agents sign in and sync.
    void first_pass() {
        post("bob-desk.db", room, "hello agents");
        ASSERT_TRUE(gate->run(1));
        with_inner([&](state::Inner &in) {
            EXPECT_EQ(in.agents_signed_in, (std::unordered_set<std::string>{kFirst, kSecond}));
            EXPECT_TRUE(in.agents_syncing.empty());
            EXPECT_TRUE(in.agent_retry.empty());
            EXPECT_TRUE(in.agent_failures.empty())
                << in.agent_failures.begin()->first << ": " << in.agent_failures.begin()->second;
            EXPECT_EQ(in.agent_clients.size(), 2u);
        });
    }

    std::string room;
    std::filesystem::path profile;
    std::vector<agent_fixture::Agent> agents;
    std::shared_ptr<state::AppState> app;
    GatedClock *gate = nullptr;
};

TEST_F(AgentClients, TheFirstPassSignsInAndSyncsEveryAgent) {
    first_pass();
    for (const auto &id : {kFirst, kSecond}) {
        auto texts = texts_of(id);
        EXPECT_NE(std::find(texts.begin(), texts.end(), "hello agents"), texts.end()) << id;
        with_inner([&](state::Inner &in) { EXPECT_FALSE(in.agent_clients.at(id).is_dead()); });
    }
    for (const auto &e : events())
        EXPECT_FALSE(e.starts_with("error ")) << e;

    // Later posts reach them on the passes after the relay's push.
    post("bob-desk.db", room, "and again");
    ASSERT_TRUE(claude_world::eventually([&] {
        return with_inner([&](state::Inner &in) {
            return in.agent_clients.at(kFirst).peek_notices() &&
                   in.agent_clients.at(kSecond).peek_notices();
        });
    }));
    ASSERT_TRUE(gate->run(1));
    for (const auto &id : {kFirst, kSecond})
        EXPECT_EQ(texts_of(id).back(), "and again") << id;
}

TEST_F(AgentClients, AFailingSignInBacksOffAndIsShownOnce) {
    first_pass();
    events();
    // The relay no longer knows the second agent's key, and its connection ends.
    directory_key(agents[1], false);
    with_inner([&](state::Inner &in) { in.agent_clients.at(kSecond).disconnect(); });

    // Each attempt fails; the next is due after the back-off plus 125 ms of jitter, so it runs
    // on the first whole second after that.
    const int waits[] = {1, 2, 4, 8, 16, 32, 60, 60};
    std::size_t draws = gate->draws().size();
    for (std::uint32_t n = 1; n <= std::size(waits); ++n) {
        int cycles = 0;
        while (gate->draws().size() == draws) {
            ASSERT_TRUE(gate->run(1));
            ++cycles;
            ASSERT_LE(cycles, 70) << "no attempt " << n;
        }
        draws = gate->draws().size();
        if (n > 1) {
            EXPECT_EQ(cycles, waits[n - 2] + 1) << "attempt " << n;
        }
        const auto now = gate->clock().now();
        with_inner([&](state::Inner &in) {
            ASSERT_TRUE(in.agent_retry.contains(kSecond));
            const auto &retry = in.agent_retry.at(kSecond);
            EXPECT_EQ(retry.failures, n);
            EXPECT_EQ(retry.at - now, std::chrono::milliseconds(waits[n - 1] * 1000 + 125)) << n;
            EXPECT_FALSE(in.agents_signed_in.contains(kSecond));
            EXPECT_TRUE(in.agents_signed_in.contains(kFirst));
            EXPECT_TRUE(in.agent_clients.contains(kSecond)) << "kept for the next attempt";
            EXPECT_TRUE(in.agents_syncing.empty());
            ASSERT_TRUE(in.agent_failures.contains(kSecond));
            EXPECT_TRUE(in.agent_failures.at(kSecond).starts_with("an agent could not sign in: "))
                << in.agent_failures.at(kSecond);
        });
    }
    auto seen = events();
    ASSERT_EQ(seen.size(), 1u) << ::testing::PrintToString(seen);
    EXPECT_TRUE(seen[0].starts_with("error \"an agent could not sign in: ")) << seen[0];
    EXPECT_EQ(seen[0].find(agents[1].identity), std::string::npos) << seen[0];
    EXPECT_EQ(seen[0].find(kSecond), std::string::npos) << seen[0];

    // With its key back, the next attempt (60 s on) signs it in and clears its trouble.
    directory_key(agents[1], true);
    for (int i = 0; i < 61; ++i)
        ASSERT_TRUE(gate->run(1));
    EXPECT_EQ(gate->draws().size(), draws) << "no failure after the key came back";
    with_inner([&](state::Inner &in) {
        EXPECT_TRUE(in.agents_signed_in.contains(kSecond));
        EXPECT_FALSE(in.agent_retry.contains(kSecond));
        EXPECT_FALSE(in.agent_failures.contains(kSecond));
        EXPECT_FALSE(in.agent_clients.at(kSecond).is_dead());
    });
    EXPECT_EQ(events(), std::vector<std::string>{});
}

TEST_F(AgentClients, OnlyNoticesThatCallForASyncSyncASignedInAgent) {
    first_pass();
    events();
    json::Sorted work = json::Sorted::object();
    work["t"] = "work";
    json::Sorted draft = json::Sorted::object();
    draft["t"] = "draft";
    draft["draft"] = "d1";
    draft["version"] = 1;
    push(kSecond, {work, draft});
    auto before = reads();
    ASSERT_TRUE(gate->run(2));
    EXPECT_EQ(reads(), before) << "work and draft notices are not the agents' to sync for";

    json::Sorted settings = json::Sorted::object();
    settings["t"] = "settings";
    settings["version"] = 3;
    push(kFirst, {settings});
    ASSERT_TRUE(gate->run(1));
    EXPECT_GT(reads(), before);
    with_inner([&](state::Inner &in) {
        EXPECT_FALSE(in.agent_clients.at(kFirst).peek_notices());
        EXPECT_EQ(in.agent_clients.at(kSecond).notices().size(), 2u) << "left queued";
    });
    EXPECT_EQ(events(), std::vector<std::string>{});

    // A failing sync: shown once while its text stays the same, again when it changes, and again
    // after a sync that succeeded in between.
    auto failing_sync = [&](json::Sorted reply) {
        json::Sorted body = json::Sorted::object();
        body["op"] = "read";
        body["room"] = room;
        body["reply"] = std::move(reply);
        relay_op("testNext", body);
        json::Sorted nudge = json::Sorted::object();
        nudge["t"] = "new";
        nudge["room"] = room;
        nudge["upTo"] = 1;
        push(kFirst, {nudge});
        EXPECT_TRUE(gate->run(1));
        return with_inner([&](state::Inner &in) {
            EXPECT_TRUE(in.agents_signed_in.contains(kFirst)) << "a failed sync still signs in";
            auto it = in.agent_failures.find(kFirst);
            return it == in.agent_failures.end() ? std::string() : it->second;
        });
    };
    json::Sorted not_a_page = json::Sorted::object();
    not_a_page["ok"] = "not a page";
    const std::string first = failing_sync(not_a_page);
    EXPECT_TRUE(first.starts_with("an agent's rooms could not be read: ")) << first;
    EXPECT_EQ(failing_sync(not_a_page), first);
    auto seen = events();
    ASSERT_EQ(seen.size(), 1u) << ::testing::PrintToString(seen);
    EXPECT_EQ(seen[0], "error " + nlohmann::json(first).dump());

    json::Sorted not_a_number = json::Sorted::object();
    not_a_number["ok"] = json::Sorted::object();
    not_a_number["ok"]["entries"] = json::Sorted::array();
    not_a_number["ok"]["rolesChain"] = "none";
    const std::string second = failing_sync(not_a_number);
    EXPECT_NE(second, first);
    EXPECT_TRUE(second.starts_with("an agent's rooms could not be read: ")) << second;
    EXPECT_EQ(events(), std::vector<std::string>{"error " + nlohmann::json(second).dump()});

    json::Sorted fine = json::Sorted::object();
    fine["t"] = "settings";
    fine["version"] = 4;
    push(kFirst, {fine});
    ASSERT_TRUE(gate->run(1));
    with_inner([&](state::Inner &in) { EXPECT_FALSE(in.agent_failures.contains(kFirst)); });
    EXPECT_EQ(failing_sync(not_a_number), second);
    EXPECT_EQ(events(), std::vector<std::string>{"error " + nlohmann::json(second).dump()});
}

TEST_F(AgentClients, AnAgentWhoseClientIsLentOutIsHandledOnTheNextPass) {
    first_pass();
    json::Sorted settings = json::Sorted::object();
    settings["t"] = "settings";
    settings["version"] = 2;
    push(kFirst, {settings});
    // Lent out, as an automatic post lends it.
    std::optional<net::Client> lent = with_inner([&](state::Inner &in) {
        std::optional<net::Client> out(std::move(in.agent_clients.at(kFirst)));
        in.agent_clients.erase(kFirst);
        in.agents_syncing.insert(kFirst);
        return out;
    });
    auto before = reads();
    ASSERT_TRUE(gate->run(1));
    EXPECT_EQ(reads(), before);
    with_inner([&](state::Inner &in) {
        EXPECT_FALSE(in.agent_clients.contains(kFirst)) << "the pass left it alone";
        EXPECT_EQ(in.agents_syncing, (std::unordered_set<std::string>{kFirst}));
    });
    with_inner([&](state::Inner &in) {
        in.agent_clients.emplace(kFirst, std::move(*lent));
        in.agents_syncing.erase(kFirst);
    });
    ASSERT_TRUE(gate->run(1));
    EXPECT_GT(reads(), before);
    with_inner([&](state::Inner &in) {
        EXPECT_FALSE(in.agent_clients.at(kFirst).peek_notices());
        EXPECT_TRUE(in.agents_syncing.empty());
    });
}

TEST_F(AgentClients, ABorrowerThatGivesBackADeadClientHasTheLoopReconnect) {
    first_pass();
    events();
    auto client = answering::take_client(account());
    ASSERT_TRUE(client);
    EXPECT_FALSE(answering::take_client(account())) << "already lent";
    // A read does not wait for the client: it answers from the store's reading connection.
    auto answer = commands::rooms(account());
    ASSERT_TRUE(answer) << answer.error().text();
    ASSERT_EQ(answer->size(), 1u) << answer->dump();
    EXPECT_EQ((*answer)[0]["id"], room);
    // The connection dies while the client is away; the borrower notices and says so.
    client->disconnect();
    const bool dead = client->is_dead();
    ASSERT_TRUE(dead);
    answering::put_client(account(), std::move(*client));
    with_inner([&](state::Inner &in) {
        EXPECT_FALSE(in.busy);
        in.connected = false;
    });
    ASSERT_TRUE(gate->run(1));
    with_inner([&](state::Inner &in) {
        EXPECT_TRUE(in.connected);
        ASSERT_TRUE(in.client);
        EXPECT_FALSE(in.client->is_dead());
    });
}

} // namespace
#endif
