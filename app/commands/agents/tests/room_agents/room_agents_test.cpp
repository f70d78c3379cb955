// Agents joining and leaving rooms, the room's agent panel and the provider statements, from the
// program's page: device A is the app (its agents set up here and on a second computer of the
// account), B and C core clients, D another person's agent, all on the stand-in relay.
#include "app/commands/agents/agent_keys.h"
#include "app/commands/agents/provider_statements.h"
#include "app/commands/agents/room_agents.h"
#include "app/commands/rooms/members.h"
#include "app/commands/rooms/tests/window/agents_world.h"
#include "app/commands/rooms/tests/window/room_world.h"
#include "app/common/agent_setup.h"
#include "app/common/agents.h"
#include "app/shell/lib.h"
#include "app/testing/computer_fixture.h"
#include "core/records/agent.h"
#include "core/records/role_record.h"
#include "crypto/encoding.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

using room_world::kAPerson;
using room_world::kBPerson;
using room_world::kDAgent;
using room_world::World;
using Seconds = std::chrono::seconds;

using agents_world::kA2;
// Sharing the id makes the tests prove that an agent is matched by its person as well as its id: a
// leave for A's agent must not touch the identity kDAgent, which carries the same twelve
// characters under another person.
const std::string kDId = "dddddddddddd"; // D's agent's id, also given to one of A's agents

using agents_world::agent_of;

// The whole suite shares one World, one relay and one second computer, so settings, relay counters
// and the set of owed statements carry over from test to test. The tests stay apart by making
// their own rooms and agents, and compare counters with a reading taken just before the step. A
// new test must leave the account connected and the relay running.
class RoomAgents : public ::testing::Test {
protected:
    // Deleting a null pointer does nothing, so this also holds when the suite setup returned
    // early. Clearing the pointer afterwards lets the null check in SetUp work if the suite is run
    // again in the same process.
    static void TearDownTestSuite() {
        delete second_;
        second_ = nullptr;
    }
    // When the world failed to start, this returns with second_ still null, and SetUp then fails
    // each test with the world's own message. A failed ASSERT inside the lambda leaves just the
    // lambda, so the second computer is still made after it.
    static void SetUpTestSuite() {
        World &w = World::get();
        if (!w.failure().empty())
            return;
        agents_world::account_in_directory();
        w.with_a([&](net::Client &a) {
            // This computer's model providers.
            json::Sorted providers = json::Sorted::array();
            // Tests name these providers by id: the first has no address, the second an IPv6
            // loopback address, the third is no Ollama at all. The id 00000000000f is left out on
            // purpose, to stand for a provider that was removed. The setting is written as one
            // whole array, so a further provider belongs in this list.
            for (const auto &p :
                 {agents::ProviderInfo{"000000000001", "ollama", std::nullopt},
                  agents::ProviderInfo{"000000000002", "ollama", "http://[::1]:11434/"},
                  agents::ProviderInfo{"000000000003", "claude_api", std::nullopt}})
                providers.push_back(p.to_value());
            ASSERT_TRUE(a.store().set_local_setting("providers", providers));
        });
        agents_world::second_computer(kA2, second_);
    }

    // A fatal failure here keeps the test body from running. The world's failure comes first
    // because it explains a null second_, which would otherwise be the less helpful message.
    void SetUp() override {
        ASSERT_EQ(w.failure(), "");
        ASSERT_EQ(computer_fixture::secret_service(), "");
        ASSERT_NE(second_, nullptr);
    }

    // An agent of the account with its record in A's store and its setup here (its key, store
    // and client made by the first save).
    std::string new_agent(const std::string &name, const std::string &provider,
                          const std::string &model, std::string id = agent::new_agent_id()) {
        agents::AgentRecord record;
        record.id = id;
        record.name = name;
        record.created = 1;
        put_record(record);
        agents::AgentSetup setup;
        setup.provider = provider;
        setup.model = model;
        // The setup is dumped to text and parsed again because call takes plain nlohmann::json,
        // while to_ordered gives another JSON type.
        auto saved =
            w.call("set_agent_setup",
                   {{"id", id}, {"setup", nlohmann::json::parse(setup.to_ordered().dump())}});
        // A function that returns a value cannot use ASSERT, which returns nothing, so a failed
        // save is recorded here and the id is still returned. The test goes on, but it is already
        // marked as failed.
        EXPECT_TRUE(saved.ok) << saved.value;
        return id;
    }
    // This replaces the whole record under the agent's key. A test that adds room settings to an
    // agent from new_agent must therefore repeat its name and created time, or they are lost. A
    // failed put ends the lambda and not the calling test.
    void put_record(const agents::AgentRecord &record) {
        w.with_a([&](net::Client &a) {
            auto put = a.put_setting("agent." + record.id, record.to_value());
            ASSERT_TRUE(put) << put.error().message();
        });
    }
    // The setup goes straight into A's local settings without the set_agent_setup command, so the
    // steps that command takes on a save, such as making the key, do not happen. Use it on an
    // agent that new_agent has already set up.
    void put_setup(const std::string &id, const agents::AgentSetup &setup) {
        w.with_a([&](net::Client &a) {
            ASSERT_TRUE(a.store().set_local_setting("agent_setup." + id, setup.to_value()));
        });
    }

    // The body runs with the account mutex held. It must not run an app command or a statement
    // pass that takes the same mutex, since that would wait for this very thread.
    template <class F> void with_inner(F body) {
        auto &account = *w.app().shell().state->account;
        std::lock_guard lock(account.mutex);
        body(account.inner);
    }
    // A join puts the agent's id in this set, and a pass that settles its statements takes it out.
    // The answer is copied out through a local because with_inner returns nothing.
    bool owed(const std::string &id) {
        bool out = false;
        with_inner([&](state::Inner &inner) { out = inner.agents_owing_statement.contains(id); });
        return out;
    }

    // One pass of the change loop's step at the given time.
    void state_providers(std::chrono::steady_clock::time_point at) {
        // The time is passed in, so a test can walk through the retry waits without sleeping.
        commands::state_own_providers(*w.app().shell().state, at);
    }
    // An hour ahead of the clock puts the pass beyond a short retry wait that an earlier test may
    // have left in the shared account.
    void state_providers() { state_providers(std::chrono::steady_clock::now() + Seconds(3600)); }

    // The answer comes from B's store after B synced, so it shows what another member really
    // received and not what A believes it sent. Nullopt means that nothing was stated, or that the
    // read failed, in which case the EXPECT has already failed the test.
    std::optional<store::StatedProvider> stated_in_b(const std::string &room,
                                                     const std::string &identity) {
        net::Client &b = w.dev("b.db");
        // Several pages may wait after a run of joins.
        for (int page = 0; page < 4; ++page) {
            auto synced = b.sync_room(room);
            EXPECT_TRUE(synced) << synced.error().message();
        }
        auto stated = b.store().agent_provider(room, identity);
        EXPECT_TRUE(stated) << stated.error().message();
        return stated ? *stated : std::nullopt;
    }
    // A failed read gives an empty list, which a check for zero members would accept. The EXPECT
    // before it is what makes the test fail then.
    std::vector<std::string> members_in_b(const std::string &room) {
        net::Client &b = w.dev("b.db");
        auto synced = b.sync_room(room);
        EXPECT_TRUE(synced) << synced.error().message();
        auto members = b.store().members(room);
        EXPECT_TRUE(members);
        return members.value_or(std::vector<std::string>{});
    }

    // The counter belongs to the relay and runs on through the suite, so a single number means
    // little: take one reading before the step and compare it with one after. A request that the
    // command later reports as failed is counted too. A reply that is not an unsigned number reads
    // as 0.
    std::uint64_t count(const std::string &op) {
        json::Sorted body = json::Sorted::object();
        body["op"] = op;
        auto n = w.test_op("testCount", body);
        return n.is_number_unsigned() ? n.get<std::uint64_t>() : 0;
    }
    // This is the relay's own view of the room. The tests read epoch, which must grow by one for a
    // join however many identities it adds, and size, which must grow by one for a provider
    // statement.
    json::Sorted relay_room(const std::string &room) {
        json::Sorted body = json::Sorted::object();
        body["room"] = room;
        return w.test_op("testRoom", body);
    }

    // The page keeps its listener in __errorsStop, so a second call does not subscribe again,
    // which would record every error twice. It just empties the list. Call it before the step
    // under test, or errors from earlier steps are counted too.
    void listen_errors() {
        auto r = w.app().script(R"(
            if (!window.__errorsStop) {
              window.__errorsStop = await window.__QUENDAL__.listen('error',
                  (e) => { window.__errors.push(e.payload); });
            }
            window.__errors = [];
            return true;)");
        ASSERT_TRUE(r) << r.error();
    }
    // Events reach the page a little after the command that caused them, so the script waits 100
    // ms before it reads the list. An empty result means that none came within that time.
    std::vector<std::string> errors() {
        auto r = w.app().script("await new Promise((res) => setTimeout(res, 100));"
                                " return window.__errors;");
        EXPECT_TRUE(r) << r.error();
        return r ? nlohmann::json::parse(*r).get<std::vector<std::string>>()
                 : std::vector<std::string>{};
    }

    app_fixture::Answer join(const std::string &room, const std::string &id) {
        return w.call("add_agent_to_room", {{"room", room}, {"id", id}});
    }
    app_fixture::Answer leave(const std::string &room, const std::string &id) {
        return w.call("remove_agent_from_room", {{"room", room}, {"id", id}});
    }
    nlohmann::json rows(const std::string &room) {
        auto answer = w.call("room_agents", {{"room", room}});
        EXPECT_TRUE(answer.ok) << answer.value;
        return answer.value;
    }

    World &w = World::get();
    static computer_fixture::Computer *second_;
};

computer_fixture::Computer *RoomAgents::second_ = nullptr;

// The agent gets a key on both computers, laptop through new_agent and desk2 through
// create_agent_key. One join must bring in both identities and one leave must take both out, while
// D's agent with the same id stays.
TEST_F(RoomAgents, AJoinAddsEveryComputersKeyAndALeaveTakesOnlyThisPersonsAgent) {
    const std::string room = w.room_with("Join and leave", {"b.db", "d.db"});
    const std::string id = new_agent("Twin", "000000000001", "llama3", kDId);
    auto made = commands::create_agent_key(second_->inner(), *second_->app, id, *second_->keys);
    ASSERT_TRUE(made) << made.error();

    // An id that was never set up has no keys to add, so the join is refused with advice and not
    // taken as an empty success.
    auto unknown = join(room, "0123456789ab");
    EXPECT_FALSE(unknown.ok);
    EXPECT_EQ(unknown.value,
              "this agent has no keys in the directory yet; set it up on this computer first");

    const auto epoch = relay_room(room)["epoch"];
    // Setting up the agent may already have put it among the owed ones. Taking it out first makes
    // the later owed check prove that the join itself added it.
    with_inner([&](state::Inner &inner) { inner.agents_owing_statement.erase(id); });
    w.count_changed();
    auto joined = join(room, id);
    ASSERT_TRUE(joined.ok) << joined.value;
    EXPECT_TRUE(joined.value.is_null());
    EXPECT_EQ(w.changed(), 1);
    EXPECT_EQ(relay_room(room)["epoch"], epoch.get<std::uint64_t>() + 1) << "one change";
    auto members = members_in_b(room);
    // A count of exactly one catches a missing identity and also one that was added twice.
    for (const auto &identity : {agent_of(id, "laptop"), agent_of(id, "desk2"), kDAgent})
        EXPECT_EQ(std::count(members.begin(), members.end(), identity), 1) << identity;
    EXPECT_TRUE(owed(id));

    // The loop's step states the provider for this computer's identity only.
    state_providers();
    EXPECT_FALSE(owed(id));
    auto stated = stated_in_b(room, agent_of(id, "laptop"));
    ASSERT_TRUE(stated);
    EXPECT_EQ(stated->provider, "ollama-local");
    EXPECT_EQ(stated->model, "llama3");
    EXPECT_FALSE(stated->outside);
    // The second computer has the same agent in the room but has not run its own pass. A statement
    // made here in its name could be wrong, since the provider is set up for each computer by
    // itself.
    EXPECT_EQ(stated_in_b(room, agent_of(id, "desk2")), std::nullopt);

    w.count_changed();
    auto left = leave(room, id);
    ASSERT_TRUE(left.ok) << left.value;
    EXPECT_TRUE(left.value.is_null());
    EXPECT_EQ(w.changed(), 1);
    members = members_in_b(room);
    EXPECT_EQ(std::count(members.begin(), members.end(), agent_of(id, "laptop")), 0);
    EXPECT_EQ(std::count(members.begin(), members.end(), agent_of(id, "desk2")), 0);
    EXPECT_EQ(std::count(members.begin(), members.end(), kDAgent), 1)
        << "another person's agent with the same id stays";
    // The earlier pass had already cleared the id, so this checks that the leave does not put it
    // back.
    EXPECT_FALSE(owed(id)) << "leaving owes nothing";

    // Leaving again: nothing to remove, nothing sent, no event.
    const auto removals = count("removal");
    w.count_changed();
    auto again = leave(room, id);
    ASSERT_TRUE(again.ok) << again.value;
    EXPECT_TRUE(again.value.is_null());
    EXPECT_EQ(w.changed(), 0);
    EXPECT_EQ(count("removal"), removals);
}

TEST_F(RoomAgents, TheStatedWordFollowsThisComputersProvider) {
    const std::string room = w.room_with("Providers", {"b.db"});
    // An empty word means that no statement may appear at all. An empty stated_model with a word
    // present means a statement that goes out without a model.
    struct Case {
        std::string provider;
        std::string model;
        std::optional<std::string> word;
        std::optional<std::string> stated_model;
    };
    // The first provider appears with two outcomes, so its id alone does not settle the word: with
    // qwen3:cloud it is ollama-cloud, with a blank model ollama-local. The blank model of three
    // spaces must also arrive as no model and not as spaces.
    const std::vector<Case> cases{
        {"000000000001", "qwen3:cloud", "ollama-cloud", "qwen3:cloud"}, // default address
        {"000000000002", "llama3", "ollama-local", "llama3"},           // [::1]
        {"000000000001", "   ", "ollama-local", std::nullopt},          // a blank model
        {"000000000003", "sonnet", "anthropic", "sonnet"},
        {"00000000000f", "llama3", std::nullopt, std::nullopt}, // a removed provider
    };
    std::vector<std::string> ids;
    for (const auto &c : cases) {
        ids.push_back(new_agent("Worded", c.provider, c.model));
        auto joined = join(room, ids.back());
        ASSERT_TRUE(joined.ok) << joined.value;
        auto members = members_in_b(room);
        ASSERT_EQ(std::count(members.begin(), members.end(), room_world::kA), 1);
    }
    listen_errors();
    // One pass must settle all five agents. The one whose provider is gone must neither stop the
    // others nor raise an error on the page.
    state_providers();
    EXPECT_EQ(errors(), std::vector<std::string>{});
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // The agent with the removed provider leaves the set as well, although nothing was stated
        // for it. If it stayed, later passes would take it up again and again.
        EXPECT_FALSE(owed(ids[i])) << cases[i].provider;
        auto stated = stated_in_b(room, agent_of(ids[i], "laptop"));
        if (!cases[i].word) {
            EXPECT_EQ(stated, std::nullopt) << "a removed provider states nothing";
            continue;
        }
        ASSERT_TRUE(stated) << cases[i].provider << " " << cases[i].model;
        EXPECT_EQ(stated->provider, *cases[i].word) << cases[i].model;
        EXPECT_EQ(stated->model, cases[i].stated_model) << cases[i].model;
    }
}

// An outside agent carries its provider and model in the account's record and has no setup on a
// computer. That lets this computer state them for an identity made elsewhere, which it must not
// do for an ordinary agent.
TEST_F(RoomAgents, AnOutsideAgentStatesItsRecordForEachOfItsIdentities) {
    const std::string room = w.room_with("Outside", {"b.db"});
    agents::AgentRecord record;
    record.id = agent::new_agent_id();
    record.name = "Far";
    record.outside = true;
    record.provider = "ollama-local";
    record.model = "mistral";
    put_record(record);
    w.with_a([&](net::Client &a) {
        // The list is asked for directly, without sending anything. The agent is not a member of a
        // room yet, so there is no place to state its provider.
        auto pending =
            commands::pending_provider_statements(a.store(), kAPerson, "laptop", {record.id});
        ASSERT_TRUE(pending) << pending.error();
        EXPECT_TRUE(pending->empty()) << "in no room yet";
    });
    auto made =
        commands::create_agent_key(second_->inner(), *second_->app, record.id, *second_->keys);
    ASSERT_TRUE(made) << made.error();
    w.with_a([&](net::Client &a) {
        // The identity is added through the client and not through the join command, so the
        // pending list alone shows what is still to be stated.
        auto added = a.add(room, {agent_of(record.id, "desk2")});
        ASSERT_TRUE(added) << added.error().message();
        auto pending =
            commands::pending_provider_statements(a.store(), kAPerson, "laptop", {record.id});
        ASSERT_TRUE(pending) << pending.error();
        // The query is made as laptop, yet the expected entry names the desk2 identity. Provider
        // and model come from the record, and the final true marks the agent as outside.
        const std::vector<commands::PendingProvider> expected{
            {record.id, room, agent_of(record.id, "desk2"), "ollama-local", "mistral", true}};
        EXPECT_EQ(*pending, expected) << "another computer's identity of an outside agent";
    });
}

TEST_F(RoomAgents, ThePanelShowsOneRowPerAgentWithItsRightsWarningsAndProviders) {
    const std::string room = w.room_with("Panel", {"b.db", "d.db"});
    const std::string id = new_agent("Helper", "000000000003", "sonnet");
    auto made = commands::create_agent_key(second_->inner(), *second_->app, id, *second_->keys);
    ASSERT_TRUE(made) << made.error();
    // Only this computer's key joins: the second computer's is missing from the room.
    w.with_a([&](net::Client &a) {
        // The join command would bring in both computers' keys. Adding one identity by hand leaves
        // desk2 listed in the directory but absent from the room, which is what missingKeys must
        // report.
        auto added = a.add(room, {agent_of(id, "laptop")});
        ASSERT_TRUE(added) << added.error().message();
    });
    agents::AgentRecord record;
    record.id = id;
    record.name = "Helper";
    record.created = 1;
    agents::AgentRoom settings;
    // These two choices cause the warnings own and every. They belong to this one room, so the
    // same agent shows neither of them in the room Alone further down.
    settings.answers = react::Answers::Own;
    settings.reacts = react::Reacts::Every;
    record.rooms[room] = settings;
    put_record(record);
    agents::AgentSetup setup;
    setup.provider = "000000000003";
    setup.model = "sonnet";
    // A setup with a tool brings the tools warning, and with other people in the room also the
    // reason in privateReason. The setup belongs to the computer and not to a room, so the tools
    // warning follows the agent into the other room.
    setup.tools = {agents::ToolSpec{"notes", "/bin/sh", {}, {"write"}}};
    put_setup(id, setup);
    w.with_a([&](net::Client &a) {
        // The ready list names an agent by person and id together, without a computer. This is
        // what turns canAnswerNow true for Helper, while D's agent is not listed and stays false.
        ASSERT_TRUE(a.store().set_agents_ready(room, {kAPerson + "/" + id}, 1));
    });
    // The pass has to run before the panel is read. Helper's row then shows its stated provider,
    // while D's agent has made no statement and shows the text for that case.
    state_providers();

    auto panel = rows(room);
    ASSERT_EQ(panel.size(), 2u) << panel;
    // "Bot dave" sorts before "Helper".
    const nlohmann::json theirs = panel[0];
    EXPECT_EQ(theirs["id"], kDId);
    EXPECT_EQ(theirs["name"], "Bot dave");
    EXPECT_EQ(theirs["owner"], false);
    EXPECT_EQ(theirs["canRemove"], true) << "the owner may remove it";
    EXPECT_FALSE(theirs.contains("privateReason"));
    EXPECT_EQ(theirs["warnings"], nlohmann::json::array());
    EXPECT_EQ(theirs["canAnswerNow"], false);
    EXPECT_EQ(theirs["providers"], "provider not stated yet");
    EXPECT_EQ(theirs["missingKeys"], false);
    const nlohmann::json mine = panel[1];
    const std::vector<std::string> keys{"id",           "name",          "owner",
                                        "canRemove",    "privateReason", "warnings",
                                        "canAnswerNow", "providers",     "missingKeys"};
    // The keys in their order, as the page receives them.
    w.with_a([&](net::Client &a) {
        // Plain nlohmann::json sorts its keys by name, so the answer of the command as parsed here
        // cannot show their order. The list is built directly instead. The last row is used
        // because it is Helper's, the one that has a privateReason and so all nine keys.
        auto listed = commands::room_agent_list(a.store(), room, {});
        ASSERT_TRUE(listed) << listed.error();
        ASSERT_EQ(listed->size(), 2u);
        const auto row = commands::to_json(listed->back());
        std::vector<std::string> seen;
        for (auto it = row.begin(); it != row.end(); ++it)
            seen.push_back(it.key());
        EXPECT_EQ(seen, keys);
    });
    EXPECT_EQ(mine["id"], id);
    EXPECT_EQ(mine["name"], "Helper");
    EXPECT_EQ(mine["owner"], true);
    EXPECT_EQ(mine["canRemove"], true);
    EXPECT_EQ(mine["privateReason"], "others here can reach a tool through this agent");
    std::vector<std::string> codes;
    for (const auto &warning : mine["warnings"])
        codes.push_back(warning["code"]);
    // The order of the codes is checked too, not just which ones are there.
    EXPECT_EQ(codes, (std::vector<std::string>{"private", "own", "every", "tools"}));
    EXPECT_EQ(mine["canAnswerNow"], true);
    EXPECT_EQ(mine["providers"], "Anthropic · sonnet");
    EXPECT_EQ(mine["missingKeys"], true);

    // Alone with its agents: no private warning, the others stay.
    const std::string alone = w.room_with("Alone", {});
    w.with_a([&](net::Client &a) {
        // Both identities join this time, so missingKeys must be false here, in contrast to the
        // first room.
        auto added = a.add(alone, {agent_of(id, "laptop"), agent_of(id, "desk2")});
        ASSERT_TRUE(added) << added.error().message();
    });
    auto lone = rows(alone);
    ASSERT_EQ(lone.size(), 1u) << lone;
    EXPECT_FALSE(lone[0].contains("privateReason"));
    codes.clear();
    for (const auto &warning : lone[0]["warnings"])
        codes.push_back(warning["code"]);
    EXPECT_EQ(codes, (std::vector<std::string>{"tools"})) << "no settings for this room";
    EXPECT_EQ(lone[0]["missingKeys"], false);
    EXPECT_EQ(lone[0]["canAnswerNow"], true) << "the relay lists it as run on this computer";

    // As an admin, then as a plain member: other people's agents only while managing.
    w.with_a([&](net::Client &a) {
        // Passing the ownership on leaves A an admin. That gives the middle case between the owner
        // before and the plain member after.
        auto passed = a.pass_ownership(room, kBPerson);
        ASSERT_TRUE(passed) << passed.error().message();
    });
    panel = rows(room);
    ASSERT_EQ(panel.size(), 2u);
    EXPECT_EQ(panel[0]["canRemove"], true) << "an admin may remove it";
    net::Client &b = w.dev("b.db");
    ASSERT_TRUE(b.sync_room(room));
    // B can do this because it now owns the room, and it has to sync first to learn so. A then
    // syncs as well, since its panel would otherwise still show the rights it had as an admin.
    auto demoted = b.set_role(room, kAPerson, false);
    ASSERT_TRUE(demoted) << demoted.error().message();
    w.with_a([&](net::Client &a) { ASSERT_TRUE(a.sync_room(room)); });
    panel = rows(room);
    ASSERT_EQ(panel.size(), 2u);
    EXPECT_EQ(panel[0]["canRemove"], false) << "a member may not";
    EXPECT_EQ(panel[1]["canRemove"], true) << "but may remove their own";
}

// Runs the call while the test holds the account lock: only a call refused before it locks can
// answer.
app_fixture::Answer call_while_locked(World &w, std::string_view command,
                                      const nlohmann::json &args) {
    // A command that takes the account lock before it checks its arguments could not answer while
    // this guard lives. A wrong order of steps would thus show up as a call that does not come
    // back, and not as a wrong text.
    auto &account = *w.app().shell().state->account;
    std::lock_guard lock(account.mutex);
    return w.call(command, args);
}

// The settings are written to the account's record and not to this computer. The test therefore
// follows one entry to the second computer, and checks that a save for one room leaves the agent's
// other entry and its further fields alone.
TEST_F(RoomAgents, AnAgentsSettingsInARoomAreSavedForTheAccountAndAnswerTheView) {
    const std::string room = w.room_with("Settings", {"b.db"});
    const std::string kept = w.room_with("Labelled", {"b.db"});
    const std::string id = new_agent("Setter", "000000000001", "llama3");
    agents::AgentRecord record;
    record.id = id;
    record.name = "Setter";
    record.created = 1;
    agents::AgentRoom labelled;
    // The command sets what the agent reacts to, how it answers and whether it may send files. The
    // label and the orders are not among its arguments, so saving this room later must keep them.
    labelled.label = "desk";
    labelled.orders = {"be brief"};
    record.rooms[kept] = labelled;
    put_record(record);
    agents::AgentSetup setup;
    setup.provider = "000000000001";
    // The setup has a skill but no tools. The warnings expected below have no code beyond private,
    // own and every, so a skill by itself adds none.
    setup.skills = {"/nowhere/skill"};
    put_setup(id, setup);

    // The words are matched by case, so "Mine" is refused although "mine" is valid.
    auto refused = call_while_locked(
        w, "set_agent_room",
        {{"id", id}, {"room", room}, {"reacts", "Mine"}, {"answers", "review"}, {"files", true}});
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.value,
              "what the agent reacts to must be click, mine, anyone or every, not \"Mine\"");

    // Nothing is stored for this room yet, so these are the defaults, and they also show that the
    // refused call saved nothing. Note the names: the command takes reacts, while the view answers
    // with react.
    auto defaults = w.call("agent_room_settings", {{"id", id}, {"room", room}});
    ASSERT_TRUE(defaults.ok) << defaults.value;
    EXPECT_EQ(defaults.value["react"], "mine");
    EXPECT_EQ(defaults.value["answers"], "review");
    EXPECT_EQ(defaults.value["files"], true);
    EXPECT_EQ(defaults.value["roomLimits"],
              nlohmann::json::array({"this room allows agents' files only after your review"}));

    // The agent is in neither room: the entry is saved all the same.
    w.count_changed();
    auto saved = w.call(
        "set_agent_room",
        {{"id", id}, {"room", room}, {"reacts", "every"}, {"answers", "own"}, {"files", false}});
    ASSERT_TRUE(saved.ok) << saved.value;
    EXPECT_EQ(w.changed(), 1);
    EXPECT_EQ(saved.value["react"], "every");
    EXPECT_EQ(saved.value["answers"], "own");
    EXPECT_EQ(saved.value["files"], false);
    std::vector<std::string> codes;
    for (const auto &warning : saved.value["warnings"])
        codes.push_back(warning["code"]);
    EXPECT_EQ(codes, (std::vector<std::string>{"private", "own", "every"}));

    auto second = w.call(
        "set_agent_room",
        {{"id", id}, {"room", kept}, {"reacts", "anyone"}, {"answers", "review"}, {"files", true}});
    ASSERT_TRUE(second.ok) << second.value;
    w.with_a([&](net::Client &a) {
        auto stored = agents::agent_from_store(a.store(), id);
        ASSERT_TRUE(stored && *stored);
        // Two entries mean that the second save added to the record and did not replace the first
        // room's settings.
        ASSERT_EQ((*stored)->rooms.size(), 2u);
        const auto &entry = (*stored)->rooms.at(kept);
        EXPECT_EQ(entry.label, "desk");
        EXPECT_EQ(entry.orders, std::vector<std::string>{"be brief"});
        EXPECT_EQ(entry.reacts, react::Reacts::Anyone);
        EXPECT_EQ((*stored)->rooms.at(room).reacts, react::Reacts::Every);
    });
    // The second computer takes the record with its next sync.
    ASSERT_TRUE(second_->inner().client->sync_settings());
    auto there = agents::agent_from_store(second_->store(), id);
    ASSERT_TRUE(there && *there) << (there ? "no record" : there.error());
    ASSERT_TRUE((*there)->rooms.contains(room));
    EXPECT_EQ((*there)->rooms.at(room).answers, react::Answers::Own);
    EXPECT_FALSE((*there)->rooms.at(room).files);

    // Alone in a room: no private warning.
    const std::string alone = w.room_with("By myself", {});
    auto lone = w.call("agent_room_settings", {{"id", id}, {"room", alone}});
    ASSERT_TRUE(lone.ok) << lone.value;
    EXPECT_EQ(lone.value["warnings"], nlohmann::json::array());

    const std::string deleted = agent::new_agent_id();
    w.with_a([&](net::Client &a) {
        // A deleted agent keeps a record that holds just this mark. That is how the commands can
        // tell an agent that was deleted from an id that never existed, and give each its own
        // text.
        ASSERT_TRUE(a.put_setting("agent." + deleted, json::Sorted::parse(R"({"deleted":true})")));
    });
    for (const auto &[agent, text] : std::vector<std::pair<std::string, std::string>>{
             {"0123456789ab", "no such agent"}, {deleted, "this agent was deleted"}}) {
        auto answer = w.call("set_agent_room", {{"id", agent},
                                                {"room", room},
                                                {"reacts", "mine"},
                                                {"answers", "review"},
                                                {"files", true}});
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.value, text);
    }
}

TEST_F(RoomAgents, APostingLimitGoesToTheRelayBeforeTheRecord) {
    const std::string id = new_agent("Limited", "000000000001", "llama3");
    // These are the nearest values outside the range of 1 to 600. Both must be refused before the
    // command takes the lock.
    for (const std::uint32_t n : {0u, 601u}) {
        auto refused = call_while_locked(w, "set_agent_limit", {{"id", id}, {"perMinute", n}});
        EXPECT_FALSE(refused.ok) << n;
        EXPECT_EQ(refused.value, "a posting limit is a whole number from 1 to 600");
    }
    json::Sorted last = json::Sorted::object();
    last["op"] = "setAgentLimit";
    // Both ends of the range are allowed. The number is checked twice, in the relay's last request
    // and in the stored record, because the command must change both.
    for (const std::uint32_t n : {1u, 600u}) {
        auto set = w.call("set_agent_limit", {{"id", id}, {"perMinute", n}});
        ASSERT_TRUE(set.ok) << set.value;
        EXPECT_TRUE(set.value.is_null());
        EXPECT_EQ(w.test_op("testLast", last)["perMinute"], n);
        w.with_a([&](net::Client &a) {
            auto stored = agents::agent_from_store(a.store(), id);
            ASSERT_TRUE(stored && *stored);
            EXPECT_EQ((*stored)->per_minute, n);
        });
    }
    // The call fails for want of a record, yet the relay's counter goes up by one. This pins the
    // order: the request goes out first, and the record is looked up after it.
    const auto sent = count("setAgentLimit");
    auto unknown = w.call("set_agent_limit", {{"id", "0123456789ab"}, {"perMinute", 5}});
    EXPECT_FALSE(unknown.ok);
    EXPECT_EQ(unknown.value, "no such agent");
    EXPECT_EQ(count("setAgentLimit"), sent + 1) << "the relay heard of it first";
    EXPECT_EQ(w.test_op("testLast", last)["agent"], "0123456789ab");
    const std::string deleted = agent::new_agent_id();
    w.with_a([&](net::Client &a) {
        ASSERT_TRUE(a.put_setting("agent." + deleted, json::Sorted::parse(R"({"deleted":true})")));
    });
    auto gone = w.call("set_agent_limit", {{"id", deleted}, {"perMinute", 5}});
    EXPECT_FALSE(gone.ok);
    EXPECT_EQ(gone.value, "this agent was deleted");
}

TEST_F(RoomAgents, TheRoomsRulesForAgentsChangeItsRoleRecord) {
    const std::string room = w.room_with("Rules", {"b.db"});
    const std::string id = new_agent("Ruled", "000000000001", "llama3");
    // The roles are read in B's store after a sync, which proves that the change reached another
    // member. On a failed read the default roles are returned, and the EXPECT has already failed
    // the test.
    auto b_roles = [&]() {
        net::Client &peer = w.dev("b.db");
        EXPECT_TRUE(peer.sync_room(room));
        auto roles = commands::room_roles(peer.store(), room);
        EXPECT_TRUE(roles) << roles.error();
        return roles.value_or(store::Roles{});
    };
    for (const std::uint32_t n : {0u, 601u}) {
        auto refused =
            call_while_locked(w, "set_agent_ceiling", {{"room", room}, {"perMinute", n}});
        EXPECT_FALSE(refused.ok);
        EXPECT_EQ(refused.value, "a posting limit is a whole number from 1 to 600");
    }
    auto ceiling = w.call("set_agent_ceiling", {{"room", room}, {"perMinute", 600}});
    ASSERT_TRUE(ceiling.ok) << ceiling.value;
    EXPECT_EQ(b_roles().agent_ceiling, 600u);
    // The ceiling comes before the rule for files in this list. The later check of the last entry
    // relies on that order.
    auto view = w.call("agent_room_settings", {{"id", id}, {"room", room}});
    ASSERT_TRUE(view.ok) << view.value;
    EXPECT_EQ(view.value["roomLimits"],
              nlohmann::json::array({"this room allows all agents together at most 600 a minute",
                                     "this room allows agents' files only after your review"}));
    // A null clears the ceiling, while 0 is refused as out of range. No limit and a limit of
    // nothing are thus kept apart.
    auto cleared = w.call("set_agent_ceiling", {{"room", room}, {"perMinute", nullptr}});
    ASSERT_TRUE(cleared.ok) << cleared.value;
    EXPECT_EQ(b_roles().agent_ceiling, std::nullopt);

    const auto records = count("setRoles");
    ASSERT_TRUE(w.call("set_suspicious", {{"room", room}, {"off", false}}).ok);
    EXPECT_EQ(count("setRoles"), records + 1) << "the same value is a new record too";
    ASSERT_TRUE(w.call("set_suspicious", {{"room", room}, {"off", true}}).ok);
    EXPECT_TRUE(b_roles().suspicious_off);

    auto wrong = call_while_locked(w, "set_agent_files", {{"room", room}, {"rule", "Review"}});
    EXPECT_FALSE(wrong.ok);
    EXPECT_EQ(wrong.value, "the rule must be review, never or own");
    struct Rule {
        std::string word;
        role_record::AgentFiles rule;
        std::string sentence;
    };
    for (const auto &[word, rule, sentence] : std::vector<Rule>{
             {"never", role_record::AgentFiles::Never, "this room allows no files from agents"},
             {"own", role_record::AgentFiles::Own,
              "this room allows agents' files in posts on their own"}}) {
        auto set = w.call("set_agent_files", {{"room", room}, {"rule", word}});
        ASSERT_TRUE(set.ok) << set.value;
        EXPECT_TRUE(b_roles().agent_files == rule) << word;
        auto shown = w.call("agent_room_settings", {{"id", id}, {"room", room}});
        ASSERT_TRUE(shown.ok);
        EXPECT_EQ(shown.value["roomLimits"].back(), sentence);
    }

    // A private chat has none of these settings: each fails with its own text, nothing sent.
    ASSERT_TRUE(w.dev("b.db").publish_key_packages(1));
    // The chat is started from the shared room with a member of it. B published a key package just
    // before, so that there is one to start the chat with.
    auto chat = w.call("start_private_chat", {{"room", room}, {"member", "bob.123"}});
    ASSERT_TRUE(chat.ok) << chat.value;
    const std::string private_room = chat.value.get<std::string>();
    const auto before = count("setRoles");
    struct Case {
        std::string command;
        nlohmann::json args;
        std::string text;
    };
    for (const auto &c :
         std::vector<Case>{{"set_agent_ceiling",
                            {{"perMinute", 10}},
                            "the room's agent ceiling could not be set"},
                           {"set_suspicious",
                            {{"off", true}},
                            "the room's suspicious-message setting could not be changed"},
                           {"set_agent_files",
                            {{"rule", "never"}},
                            "the room's rule for agents' files could not be set"}}) {
        // The room's id is known only at run time, so it is added to a copy of the case's
        // arguments.
        nlohmann::json args = c.args;
        args["room"] = private_room;
        auto answer = w.call(c.command, args);
        EXPECT_FALSE(answer.ok) << c.command;
        EXPECT_EQ(answer.value,
                  c.text + ": the server refused: a private chat has no owner or admins");
    }
    EXPECT_EQ(count("setRoles"), before);
}

// The order matters: B must own the room before it can demote or bar A, and B has to sync to learn
// that it does. A then syncs to see both changes. The bar is listed before the rule for files.
TEST_F(RoomAgents, ABarredMemberSeesThatTheRoomAllowsNoAgentsFromThem) {
    const std::string room = w.room_with("Barred", {"b.db"});
    const std::string id = new_agent("Barred", "000000000001", "llama3");
    w.with_a([&](net::Client &a) {
        auto passed = a.pass_ownership(room, kBPerson);
        ASSERT_TRUE(passed) << passed.error().message();
    });
    net::Client &b = w.dev("b.db");
    ASSERT_TRUE(b.sync_room(room));
    auto demoted = b.set_role(room, kAPerson, false);
    ASSERT_TRUE(demoted) << demoted.error().message();
    auto barred = b.allow_agents(room, kAPerson, false);
    ASSERT_TRUE(barred) << barred.error().message();
    w.with_a([&](net::Client &a) { ASSERT_TRUE(a.sync_room(room)); });
    auto view = w.call("agent_room_settings", {{"id", id}, {"room", room}});
    ASSERT_TRUE(view.ok) << view.value;
    EXPECT_EQ(view.value["roomLimits"],
              nlohmann::json::array({"this room does not allow agents from you",
                                     "this room allows agents' files only after your review"}));
}

TEST_F(RoomAgents, ThePauseCountRunsFromTheLastPersonReviewOrResume) {
    const std::string room = w.room_with("Pauses", {"b.db", "d.db"});
    // A syncs before each count, as the posts and marks come from other devices. An answer that is
    // not a number becomes -1, which none of the expected counts can match by chance.
    auto pause_count = [&] {
        w.with_a([&](net::Client &a) { ASSERT_TRUE(a.sync_room(room)); });
        auto answer = w.call("room_pause_count", {{"room", room}});
        EXPECT_TRUE(answer.ok) << answer.value;
        return answer.value.is_number() ? answer.value.get<std::int64_t>() : -1;
    };
    std::vector<std::string> d_ids;
    // The ids are kept in the order of posting, so the last one is D's newest post. The test needs
    // that later to move its time.
    auto d_posts = [&](int n) {
        net::Client &d = w.dev("d.db");
        auto synced = d.sync_room(room);
        ASSERT_TRUE(synced) << synced.error().message();
        for (int i = 0; i < n; ++i) {
            auto posted = d.post_with_mentions(room, "on my own " + std::to_string(i), {});
            ASSERT_TRUE(posted) << posted.error().message();
            d_ids.push_back(*posted);
        }
    };
    net::Client &b = w.dev("b.db");
    ASSERT_TRUE(b.sync_room(room));
    ASSERT_TRUE(b.post_with_mentions(room, "hello", {}));
    // A person's post starts the count at zero. The three agent posts after it give 3, and a
    // resume brings it back to 0 without a new post by a person.
    EXPECT_EQ(pause_count(), 0);
    d_posts(3);
    EXPECT_EQ(pause_count(), 3);

    w.count_changed();
    auto resumed = w.call("resume_room", {{"room", room}});
    ASSERT_TRUE(resumed.ok) << resumed.value;
    EXPECT_TRUE(resumed.value.is_null());
    EXPECT_EQ(w.changed(), 1);
    EXPECT_EQ(pause_count(), 0);
    net::Client &peer = w.dev("b.db");
    ASSERT_TRUE(peer.sync_room(room));
    EXPECT_EQ(peer.store().agent_posts_in_a_row(room), 0u) << "B follows the mark";

    // Two resumes: two ids, and the run counts from the later one.
    d_posts(1);
    EXPECT_EQ(pause_count(), 1);
    ASSERT_TRUE(w.call("resume_room", {{"room", room}}).ok);
    EXPECT_EQ(pause_count(), 0);
    std::int64_t bound = 0;
    w.with_a([&](net::Client &a) {
        auto marks = a.store().resumes(room);
        ASSERT_TRUE(marks);
        ASSERT_EQ(marks->size(), 2u);
        EXPECT_NE((*marks)[0].id, (*marks)[1].id);
        // The later of the two marks is the bound from which the count runs, so its time is kept
        // for the next step.
        bound = marks->back().at;
    });
    // A post at the very time of the bound does not count.
    d_posts(2);
    EXPECT_EQ(pause_count(), 2);
    w.with_a([&](net::Client &a) {
        // Two posts after the bound count as 2. Setting the newest one's time to exactly the bound
        // must give 1, so a post counts when it is later than the bound and not when it is equal.
        // The change is made in A's store alone.
        ASSERT_TRUE(a.store().conn().run("UPDATE messages SET sent_at = ?1 WHERE id = ?2", bound,
                                         d_ids.back()));
    });
    EXPECT_EQ(pause_count(), 1);

    // An agent post its owner reviewed ends the run.
    const std::string id = new_agent("Reviewed", "000000000001", "llama3");
    ASSERT_TRUE(join(room, id).ok);
    w.with_a([&](net::Client &a) {
        // The agent is in the room by now, and A posts the text as its answer. The run stood at 1
        // before this, so a count of 0 shows that the post ended the run and did not lengthen it.
        auto posted = a.post_full(message::new_id(), room, std::string("checked"), std::nullopt, {},
                                  {}, message::AgentAnswer{id, false});
        ASSERT_TRUE(posted) << posted.error().message();
    });
    EXPECT_EQ(pause_count(), 0);
}

TEST_F(RoomAgents, RowsSortByNameBytesAndComeWithoutTheRelay) {
    const std::string room = w.room_with("Names", {"b.db"});
    std::vector<std::string> ids;
    for (const std::string name : {"a", "B", "Ab"}) {
        ids.push_back(new_agent(name, "000000000001", "llama3"));
        auto joined = join(room, ids.back());
        ASSERT_TRUE(joined.ok) << joined.value;
    }
    // The second computer's key of "a" is listed in the directory but not in the room.
    auto made = commands::create_agent_key(second_->inner(), *second_->app, ids[0], *second_->keys);
    ASSERT_TRUE(made) << made.error();
    auto panel = rows(room);
    std::vector<std::string> names;
    for (const auto &row : panel)
        names.push_back(row["name"]);
    // Capitals come before small letters in byte order: A is 0x41, B is 0x42 and a is 0x61. The
    // agents were added as a, B, Ab, so neither the order of joining nor a sort that ignores case
    // would give this result.
    EXPECT_EQ(names, (std::vector<std::string>{"Ab", "B", "a"}));
    ASSERT_EQ(panel.size(), 3u);
    EXPECT_EQ(panel[2]["missingKeys"], true);

    // With the relay stopped the rows still come, none missing keys, and no error.
    listen_errors();
    w.relay().pause();
    auto answer = w.call("room_agents", {{"room", room}});
    // The relay resumes right after the call and before the checks. A failed ASSERT returns from
    // the test, and the relay would otherwise stay paused for the tests that follow.
    w.relay().resume();
    ASSERT_TRUE(answer.ok) << answer.value;
    ASSERT_EQ(answer.value.size(), 3u);
    // Missing keys are found by comparing the room with the directory, which cannot be asked now.
    // The agent that was short of a key above must therefore read false, as not known to be
    // missing.
    for (const auto &row : answer.value)
        EXPECT_EQ(row["missingKeys"], false) << row;
    EXPECT_EQ(errors(), std::vector<std::string>{});
    // The next command signs in again when the wait left the connection dead.
    {
        auto &account = *w.app().shell().state->account;
        state::AccountLock lock(account.mutex);
        // The wait may have left a dead connection that still counts as connected. Clearing the
        // flag makes connect_if_needed really sign in, so that later tests find a working
        // connection. The lock object is passed in, so the lock must be held at the call.
        account.inner.connected = false;
        auto again = commands::connect_if_needed(lock);
        ASSERT_TRUE(again) << again.error();
    }
}

TEST_F(RoomAgents, ARoomThatKeepsFailingNeverRepeatsTheOtherRoomsStatements) {
    std::vector<std::string> rooms;
    for (const std::string name : {"First", "Second", "Third"})
        rooms.push_back(w.room_with(name, {"b.db"}));
    const std::string id = new_agent("Stater", "000000000001", "llama3");
    for (const auto &room : rooms) {
        auto joined = join(room, id);
        ASSERT_TRUE(joined.ok) << joined.value;
    }
    ASSERT_TRUE(owed(id));
    // The retry state is shared by the account and not kept for each test. Without this reset, a
    // wait or an error left by an earlier test would change the number of attempts counted below.
    with_inner([&](state::Inner &inner) {
        // Only this agent is owed, and no earlier failure's wait is pending.
        inner.agents_owing_statement = {id};
        inner.provider_statement_retry = {};
        inner.provider_statement_error.reset();
    });
    std::vector<std::uint64_t> sizes;
    for (const auto &room : rooms)
        sizes.push_back(relay_room(room)["size"].get<std::uint64_t>());
    // The middle room's confirms are refused: its sync fails after the statement went out.
    const std::string refused = rooms[1];
    // The relay is told to answer confirms in this one room with an error. A thousand times is far
    // more than the passes below can use up, so the refusal lasts until it is replaced.
    json::Sorted next = json::Sorted::object();
    next["op"] = "confirm";
    next["room"] = refused;
    next["times"] = 1000;
    next["reply"] = json::Sorted::parse(R"({"err": "confirms are closed"})");
    w.test_op("testNext", next);

    listen_errors();
    // Thirty passes are made at seconds 0 to 29 of made-up time, all counted from one start.
    // Reading the clock anew for each pass would blur the steps between them.
    const auto start = std::chrono::steady_clock::now();
    for (int cycle = 0; cycle < 30; ++cycle)
        state_providers(start + Seconds(cycle));
    // The refused room has grown by one as well: its statement went out once, and the later
    // attempts did not send it again. The room after it got its statement too, so the failure did
    // not stop the pass.
    for (std::size_t i = 0; i < rooms.size(); ++i)
        EXPECT_EQ(relay_room(rooms[i])["size"].get<std::uint64_t>(), sizes[i] + 1)
            << "one statement in room " << i;
    const auto heard = errors();
    // Several attempts failed but the page hears of it once, since the same error is not reported
    // again while it lasts.
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_TRUE(heard[0].starts_with("the provider for ")) << heard[0];
    EXPECT_NE(heard[0].find("confirms are closed"), std::string::npos) << heard[0];
    EXPECT_TRUE(owed(id));
    with_inner([&](state::Inner &inner) {
        // The doubling wait skips most of the thirty passes. If the first wait were one second,
        // for example, attempts would fall at 0, 1, 3, 7 and 15, which makes five failures. The
        // range leaves some room around that.
        EXPECT_GE(inner.provider_statement_retry.failures, 4u);
        EXPECT_LE(inner.provider_statement_retry.failures, 6u) << "the passes wait, doubling";
    });

    // Let through: the waiting statement's room syncs, nothing is sent again, the id leaves.
    next["room"] = "no-such-room";
    next["times"] = 1;
    w.test_op("testNext", next);
    listen_errors();
    // Two hundred seconds after the start lies beyond the longest wait that the thirty passes
    // could build up, so this single pass does try.
    state_providers(start + Seconds(200));
    EXPECT_FALSE(owed(id));
    // The sizes are still one above the start. The retry finished the statement that was waiting
    // and did not post a second one.
    for (std::size_t i = 0; i < rooms.size(); ++i)
        EXPECT_EQ(relay_room(rooms[i])["size"].get<std::uint64_t>(), sizes[i] + 1) << i;
    auto stated = stated_in_b(refused, agent_of(id, "laptop"));
    ASSERT_TRUE(stated);
    EXPECT_EQ(stated->provider, "ollama-local");
    EXPECT_EQ(errors(), std::vector<std::string>{});
    // Success has to clear both the remembered error and the count of failures. Otherwise the same
    // error would go unreported next time, and the next wait would start out long.
    with_inner([&](state::Inner &inner) {
        EXPECT_EQ(inner.provider_statement_error, std::nullopt);
        EXPECT_EQ(inner.provider_statement_retry.failures, 0u);
    });
}

TEST_F(RoomAgents, NothingIsStatedWhileNotConnected) {
    const std::string room = w.room_with("Offline", {"b.db"});
    const std::string id = new_agent("Waiter", "000000000001", "llama3");
    ASSERT_TRUE(join(room, id).ok);
    // The reading is taken after the join, which may send messages of its own.
    const auto sends = count("send");
    with_inner([&](state::Inner &inner) { inner.connected = false; });
    state_providers();
    EXPECT_EQ(count("send"), sends);
    EXPECT_TRUE(owed(id));
    // Only the flag was changed, so setting it back is enough to go on. The id stayed owed in the
    // meantime, and the next pass settles it without another join.
    with_inner([&](state::Inner &inner) { inner.connected = true; });
    state_providers();
    EXPECT_FALSE(owed(id));
}

} // namespace
