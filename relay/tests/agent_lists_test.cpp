// "setAgents" and the ready agents of read answers, on the relay run as a child process.
#include "core/rooms/key_changes.h"
#include "core/testing/relay_devices.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

// The identities below are built from this one, so it has to stay first: globals in one file are
// initialised from top to bottom.
const std::string kPerson(32, 'a');
const std::string kLaptop = kPerson + "/laptop";
const std::string kDesk = kPerson + "/desk";
const std::string kAgentId = "0123456789ab";
// The agent's full identity also names its device, while agentsReady lists it as person/id without
// that part.
const std::string kAgent = kPerson + "/agent." + kAgentId + ".laptop";

// Ids go in unchecked, so tests can send duplicates or too many.
json::Sorted agent_list(const std::vector<std::string> &ids) {
    json::Sorted body = json::Sorted::object();
    body["agents"] = ids;
    return body;
}

// Each test gets its own folder, relay process and connections, so lists set in one test do not
// reach another.
class AgentLists : public ::testing::Test {
protected:
    // Keys are made first because the relay starts from them, and the port is checked before
    // anything connects. The desk gets a key but no connection here; the test that needs it
    // connects it.
    void SetUp() override {
        keys = relay_devices::make(
            dir.path(), {{"laptop.db", kLaptop}, {"desk.db", kDesk}, {"agent.db", kAgent}},
            {"agent.db"});
        relay = relay_devices::start_relay(keys);
        ASSERT_NE(relay->port(), 0);
        laptop = relay_devices::connect(dir / "laptop.db", relay->base(), keys);
        agent = relay_devices::connect(dir / "agent.db", relay->base(), keys);
        ASSERT_TRUE(laptop && agent);
    }

    // A room of the laptop, with the agent as a member when `with_agent`.
    std::string room(bool with_agent) {
        auto made = laptop->create_room("Room");
        EXPECT_TRUE(made) << made.error().message();
        if (!made || !with_agent)
            return made.value_or("");
        // The agent's own key package goes into a change the laptop sends, and the room is synced
        // before its id is returned, so callers read it only after that.
        auto kp = agent->store().key_package();
        EXPECT_TRUE(kp);
        const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
        const std::vector<std::vector<std::uint8_t>> kps{*kp};
        EXPECT_TRUE(laptop->store().send_change(*made, message::new_id(), kps, {}, now));
        auto synced = laptop->sync_room(*made);
        EXPECT_TRUE(synced) << synced.error().message();
        return *made;
    }

    // The read answer's agentsReady, null when it has none.
    json::Sorted ready(net::Client &reader, const std::string &r) {
        // A failed request also gives null, but the expectation above has by then failed the test.
        json::Sorted body = json::Sorted::object();
        body["room"] = r;
        body["from"] = 0;
        auto reply = reader.request("read", body);
        EXPECT_TRUE(reply) << reply.error().message();
        if (!reply || !reply->ok_value.is_object())
            return json::Sorted();
        return reply->ok_value.value("agentsReady", json::Sorted());
    }

    // Gives the relay's refusal text, or nullopt when the list was taken.
    std::optional<std::string> set(net::Client &c, json::Sorted body) {
        auto reply = c.request("setAgents", std::move(body));
        EXPECT_TRUE(reply) << reply.error().message();
        return reply ? reply->err : std::nullopt;
    }

    // Members are destroyed in reverse order: the clients go before the relay process, and the
    // folder with their databases goes last.
    test_support::TempDir dir;
    relay_devices::Keys keys;
    std::unique_ptr<test_support::RelayProcess> relay;
    std::optional<net::Client> laptop, agent;
};

TEST_F(AgentLists, AnAgentIsReadyWhileAConnectedDeviceOfItsPersonListsIt) {
    const std::string with = room(true);
    const std::string without = room(false);
    // An empty array and null mean different things: the room has an agent that nobody lists, or
    // it has no agent at all.
    EXPECT_EQ(ready(*laptop, with), json::Sorted::array()) << "nobody lists it yet";
    EXPECT_TRUE(ready(*laptop, without).is_null()) << "a room without agents has no list";

    // The id is sent twice on purpose; the answer below must hold it once.
    EXPECT_EQ(set(*laptop, agent_list({kAgentId, kAgentId})), std::nullopt);
    const json::Sorted listed = json::Sorted::array({kPerson + "/" + kAgentId});
    EXPECT_EQ(ready(*laptop, with), listed);
    EXPECT_EQ(ready(*agent, with), listed);

    // Another device lists it instead; once that device is gone, nobody does.
    EXPECT_EQ(set(*laptop, agent_list({})), std::nullopt);
    // A new list replaces the device's earlier one, so an empty list withdraws the agent.
    EXPECT_EQ(ready(*laptop, with), json::Sorted::array());
    {
        auto desk = relay_devices::connect(dir / "desk.db", relay->base(), keys);
        ASSERT_TRUE(desk);
        EXPECT_EQ(set(*desk, agent_list({kAgentId})), std::nullopt);
        EXPECT_EQ(ready(*laptop, with), listed);
        desk->disconnect();
        // The relay notices the closed socket on its own time: wait for what it answers.
        json::Sorted now;
        // Up to 200 tries, each followed by a 10 ms delay on the relay, give it about two seconds.
        // The last answer stays in `now` for the check after the loop.
        for (int i = 0; i < 200 && (now = ready(*laptop, with)) != json::Sorted::array(); ++i)
            ASSERT_TRUE(laptop->request("testDelay", json::Sorted::parse(R"({"ms": 10})")));
        EXPECT_EQ(now, json::Sorted::array());
    }
}

TEST_F(AgentLists, ListsAreRefusedFromAgentsAndInOtherShapes) {
    struct Case {
        json::Sorted body;
        std::string err;
    };
    // In turn: no list, a bare string, an id with capital letters, and a number in place of an id.
    for (const auto &c : std::vector<Case>{
             {json::Sorted::object(), "setAgents needs a list of agent ids"},
             {json::Sorted::parse(R"({"agents": "0123456789ab"})"),
              "setAgents needs a list of agent ids"},
             {json::Sorted::parse(R"({"agents": ["0123456789AB"]})"),
              "setAgents needs a list of agent ids"},
             {json::Sorted::parse(R"({"agents": [12]})"), "setAgents needs a list of agent ids"},
         })
        EXPECT_EQ(set(*laptop, c.body), c.err) << c.body;
    // The list itself is valid, so the refusal comes from who sends it.
    EXPECT_EQ(set(*agent, agent_list({kAgentId})), "an agent key cannot list agents");
    // One past the limit, all the same id: the limit counts entries before duplicates are merged.
    EXPECT_EQ(set(*laptop, agent_list(std::vector<std::string>(1001, kAgentId))),
              "setAgents takes at most 1000 agents");
}

} // namespace

namespace {

TEST_F(AgentLists, APostingLimitIsTakenFromAPersonsDeviceWithinItsBounds) {
    struct Case {
        // Points into the fixture's optionals, which outlive the loop.
        net::Client *from;
        std::string body;
        std::optional<std::string> err;
    };
    // Both ends of the range, 1 and 600, are taken, and their neighbours 0 and 601 are refused. A
    // number sent as text is refused like one out of range. The agent's case has a valid body, so
    // only its sender can be the reason.
    for (const auto &c : std::vector<Case>{
             {&*laptop, R"({"agent":"0123456789ab","perMinute":1})", std::nullopt},
             {&*laptop, R"({"agent":"0123456789ab","perMinute":600})", std::nullopt},
             {&*laptop, R"({"agent":"0123456789ab","perMinute":0})",
              "setAgentLimit needs a perMinute from 1 to 600"},
             {&*laptop, R"({"agent":"0123456789ab","perMinute":601})",
              "setAgentLimit needs a perMinute from 1 to 600"},
             {&*laptop, R"({"agent":"0123456789ab","perMinute":"5"})",
              "setAgentLimit needs a perMinute from 1 to 600"},
             {&*laptop, R"({"agent":"0123456789AB","perMinute":5})",
              "setAgentLimit needs an agent id"},
             {&*laptop, R"({"perMinute":5})", "setAgentLimit needs an agent id"},
             {&*agent, R"({"agent":"0123456789ab","perMinute":5})",
              "an agent key cannot set a posting limit"},
         }) {
        auto reply = c.from->request("setAgentLimit", json::Sorted::parse(c.body));
        // Stops the test here, since the next line reads the reply.
        ASSERT_TRUE(reply) << reply.error().message();
        EXPECT_EQ(reply->err, c.err) << c.body;
    }
}

} // namespace
