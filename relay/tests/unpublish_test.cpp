// "unpublish": a person's agent identity leaves the directory, on the relay run as a child
// process.
#include "core/net/own_store.h"
#include "core/testing/relay_devices.h"

#include <gtest/gtest.h>

namespace {

// An identity is a person of 32 characters, a slash and a device name. A name of the form
// "agent.", twelve hexadecimal digits and a device marks an agent. The last identity below has
// that form too but belongs to another person.
const std::string kUnpublishPerson(32, 'a');
const std::string kUnpublishLaptop = kUnpublishPerson + "/laptop";
const std::string kUnpublishAgent = kUnpublishPerson + "/agent.0123456789ab.laptop";
const std::string kUnpublishOther = std::string(32, 'b') + "/agent.0123456789ab.pc";

// Starts a relay that knows a laptop and an agent of the same person, and connects both. The agent
// has two key packages published, so a test can tell by the count whether it is still in the
// directory.
class Unpublish : public ::testing::Test {
protected:
    void SetUp() override {
        keys = relay_devices::make(dir.path(),
                                   {{"laptop.db", kUnpublishLaptop}, {"agent.db", kUnpublishAgent}},
                                   {"agent.db"});
        relay = relay_devices::start_relay(keys);
        ASSERT_NE(relay->port(), 0);
        laptop = relay_devices::connect(dir / "laptop.db", relay->base(), keys);
        ASSERT_TRUE(laptop);
        auto agent = relay_devices::connect(dir / "agent.db", relay->base(), keys);
        ASSERT_TRUE(agent);
        ASSERT_TRUE(agent->publish_key_packages(2));
        // The client is handed over last, so agent_client is set only once connecting and
        // publishing have both worked.
        agent_client = std::move(agent);
    }

    // The refusal, none for success.
    std::optional<std::string> unpublish(net::Client &c, std::optional<std::string> identity) {
        // Starting from an empty object makes a request without an identity send {} rather than
        // null.
        json::Sorted body = json::Sorted::object();
        if (identity)
            body["identity"] = *identity;
        auto reply = c.request("unpublish", std::move(body));
        EXPECT_TRUE(reply) << reply.error().message();
        // A request that got no reply also returns none, but the expectation above has already
        // failed the test by then.
        return reply ? reply->err : std::nullopt;
    }

    // Asks through the laptop, because the agent's own client may already be gone.
    json::Sorted packages() {
        json::Sorted body = json::Sorted::object();
        body["identity"] = kUnpublishAgent;
        auto reply = laptop->request("keyPackages", body);
        EXPECT_TRUE(reply) << reply.error().message();
        return reply ? reply->ok_value : json::Sorted();
    }

    // Members are destroyed in reverse order: the clients go first, then the relay, and the folder
    // with their files last.
    test_support::TempDir dir;
    relay_devices::Keys keys;
    std::unique_ptr<test_support::RelayProcess> relay;
    std::optional<net::Client> laptop, agent_client;
};

TEST_F(Unpublish, OnlyTheOwnersDevicesTakeTheirAgentsOut) {
    struct Case {
        bool from_agent;
        std::optional<std::string> identity;
        std::string text;
    };
    // The last case sends the agent's own identity from the agent itself: it is refused for who
    // asks, not for what is named.
    for (const Case &c : std::vector<Case>{
             {false, std::nullopt, "unpublish needs an identity"},
             {false, kUnpublishLaptop,
              "only an agent's identity can be unpublished; \"" + kUnpublishLaptop +
                  "\" is a device"},
             {false, kUnpublishOther,
              "\"" + kUnpublishOther + "\" is not an identity of " + kUnpublishPerson},
             {false, "no-slash", "\"no-slash\" is not an identity of " + kUnpublishPerson},
             {true, kUnpublishAgent, "an agent key cannot unpublish identities"},
         })
        EXPECT_EQ(unpublish(c.from_agent ? *agent_client : *laptop, c.identity), c.text)
            << c.identity.value_or("(none)");
    EXPECT_EQ(packages()["singleUse"], 2) << "nothing was taken out";
}

TEST_F(Unpublish, TheAgentLeavesWithItsKeyPackagesAndCannotSignInAgain) {
    // The agent's client goes first, since its database is opened again below for the new attempt
    // to sign in.
    agent_client.reset();
    EXPECT_EQ(unpublish(*laptop, kUnpublishAgent), std::nullopt);
    // The directory still answers for an identity that has left, with nothing to hand out, instead
    // of refusing the question.
    EXPECT_EQ(packages()["singleUse"], 0);
    EXPECT_EQ(packages()["lastResort"], false);
    auto st = store::Store::open(dir / "agent.db", test_support::key(), true);
    ASSERT_TRUE(st) << st.error().message();
    // Building the client has to work; only connecting may fail, so the refusal is known to come
    // from signing in.
    auto again = net::Client::make(std::move(*st), relay->base(), net::own_store_services());
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_FALSE(again->connect()) << "an unpublished key cannot sign in";
    EXPECT_EQ(unpublish(*laptop, kUnpublishAgent), std::nullopt) << "a second time is no failure";
}

} // namespace
