// Agents joining and leaving rooms, the room's agent panel and the provider statements, from the
// program's page: device A is the app (its agents set up here and on a second computer of the
// account), B and C core clients, D another person's agent, all on the stand-in relay.
#include "app/commands/agents/agent_keys.h"
#include "app/commands/agents/provider_statements.h"
#include "app/commands/agents/room_agents.h"
#include "app/commands/rooms/tests/window/room_world.h"
#include "app/common/agent_setup.h"
#include "app/common/agents.h"
#include "app/shell/lib.h"
#include "app/testing/computer_fixture.h"
#include "core/records/agent.h"
#include "crypto/encoding.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

using room_world::kAPerson;
using room_world::kBPerson;
using room_world::kDAgent;
using room_world::World;
using Seconds = std::chrono::seconds;

const std::string kA2 = kAPerson + "/desk2";
const std::string kDId = "dddddddddddd"; // D's agent's id, also given to one of A's agents

std::string agent_of(const std::string &id, const std::string &device) {
    return kAPerson + "/agent." + id + "." + device;
}

class RoomAgents : public ::testing::Test {
protected:
    static void TearDownTestSuite() {
        delete second_;
        second_ = nullptr;
    }
    static void SetUpTestSuite() {
        World &w = World::get();
        if (!w.failure().empty())
            return;
        // The relay learns A's and B's accounts and their devices' vouches.
        for (const auto &[person, nickname] : std::vector<std::pair<std::string, std::string>>{
                 {kAPerson, "alice.123"}, {kBPerson, "bob.123"}}) {
            json::Sorted entry = json::Sorted::object();
            entry["person"] = person;
            entry["nickname"] = nickname;
            entry["accountKey"] = encoding::hex(w.account_key(person));
            w.test_op("testDirectory", entry);
        }
        auto vouch_entry = [&](net::Client &c) {
            auto own = c.store().identity();
            ASSERT_TRUE(own && *own);
            auto vouch = c.store().vouch((*own)->second);
            ASSERT_TRUE(vouch);
            json::Sorted entry = json::Sorted::object();
            entry["identity"] = (*own)->first;
            entry["vouch"] = encoding::hex(*vouch);
            w.test_op("testDirectory", entry);
        };
        vouch_entry(w.dev("b.db"));
        w.with_a([&](net::Client &a) { vouch_entry(a); });
        ASSERT_TRUE(w.dev("b.db").store().conn().run(
            "UPDATE person_keys SET nickname = 'alice.123' WHERE person = ?1", kAPerson));
        w.with_a([&](net::Client &a) {
            ASSERT_TRUE(a.store().conn().run(
                "UPDATE person_keys SET nickname = 'bob.123' WHERE person = ?1", kBPerson));
            // This computer's model providers.
            json::Sorted providers = json::Sorted::array();
            for (const auto &p :
                 {agents::ProviderInfo{"000000000001", "ollama", std::nullopt},
                  agents::ProviderInfo{"000000000002", "ollama", "http://[::1]:11434/"},
                  agents::ProviderInfo{"000000000003", "claude_api", std::nullopt}})
                providers.push_back(p.to_value());
            ASSERT_TRUE(a.store().set_local_setting("providers", providers));
        });
        // The second computer of A's account.
        second_ = computer_fixture::computer(w.relay().base()).release();
        store::Store &st = second_->store();
        auto sig = st.create_identity(kA2);
        ASSERT_TRUE(sig) << sig.error().message();
        w.with_a([&](net::Client &a) {
            auto secret = a.store().export_account_key();
            ASSERT_TRUE(secret);
            ASSERT_TRUE(st.import_account_key(std::span<const std::uint8_t>(*secret)));
            auto vouch = a.store().vouch(*sig);
            ASSERT_TRUE(vouch);
            auto published = a.publish_device_for(kA2, *sig, *vouch);
            ASSERT_TRUE(published) << published.error().message();
        });
        auto connected = commands::connect_if_needed(second_->inner());
        ASSERT_TRUE(connected) << connected.error();
    }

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
        auto saved =
            w.call("set_agent_setup",
                   {{"id", id}, {"setup", nlohmann::json::parse(setup.to_ordered().dump())}});
        EXPECT_TRUE(saved.ok) << saved.value;
        return id;
    }
    void put_record(const agents::AgentRecord &record) {
        w.with_a([&](net::Client &a) {
            auto put = a.put_setting("agent." + record.id, record.to_value());
            ASSERT_TRUE(put) << put.error().message();
        });
    }
    void put_setup(const std::string &id, const agents::AgentSetup &setup) {
        w.with_a([&](net::Client &a) {
            ASSERT_TRUE(a.store().set_local_setting("agent_setup." + id, setup.to_value()));
        });
    }

    template <class F> void with_inner(F body) {
        auto &account = *w.app().shell().state->account;
        std::lock_guard lock(account.mutex);
        body(account.inner);
    }
    bool owed(const std::string &id) {
        bool out = false;
        with_inner([&](state::Inner &inner) { out = inner.agents_owing_statement.contains(id); });
        return out;
    }

    // One pass of the change loop's step at the given time.
    void state_providers(std::chrono::steady_clock::time_point at) {
        commands::state_own_providers(*w.app().shell().state, at);
    }
    void state_providers() { state_providers(std::chrono::steady_clock::now() + Seconds(3600)); }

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
    std::vector<std::string> members_in_b(const std::string &room) {
        net::Client &b = w.dev("b.db");
        auto synced = b.sync_room(room);
        EXPECT_TRUE(synced) << synced.error().message();
        auto members = b.store().members(room);
        EXPECT_TRUE(members);
        return members.value_or(std::vector<std::string>{});
    }

    std::uint64_t count(const std::string &op) {
        json::Sorted body = json::Sorted::object();
        body["op"] = op;
        auto n = w.test_op("testCount", body);
        return n.is_number_unsigned() ? n.get<std::uint64_t>() : 0;
    }
    json::Sorted relay_room(const std::string &room) {
        json::Sorted body = json::Sorted::object();
        body["room"] = room;
        return w.test_op("testRoom", body);
    }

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

TEST_F(RoomAgents, AJoinAddsEveryComputersKeyAndALeaveTakesOnlyThisPersonsAgent) {
    const std::string room = w.room_with("Join and leave", {"b.db", "d.db"});
    const std::string id = new_agent("Twin", "000000000001", "llama3", kDId);
    auto made = commands::create_agent_key(second_->inner(), *second_->app, id, *second_->keys);
    ASSERT_TRUE(made) << made.error();

    auto unknown = join(room, "0123456789ab");
    EXPECT_FALSE(unknown.ok);
    EXPECT_EQ(unknown.value,
              "this agent has no keys in the directory yet; set it up on this computer first");

    const auto epoch = relay_room(room)["epoch"];
    with_inner([&](state::Inner &inner) { inner.agents_owing_statement.erase(id); });
    w.count_changed();
    auto joined = join(room, id);
    ASSERT_TRUE(joined.ok) << joined.value;
    EXPECT_TRUE(joined.value.is_null());
    EXPECT_EQ(w.changed(), 1);
    EXPECT_EQ(relay_room(room)["epoch"], epoch.get<std::uint64_t>() + 1) << "one change";
    auto members = members_in_b(room);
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
    struct Case {
        std::string provider;
        std::string model;
        std::optional<std::string> word;
        std::optional<std::string> stated_model;
    };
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
    state_providers();
    EXPECT_EQ(errors(), std::vector<std::string>{});
    for (std::size_t i = 0; i < cases.size(); ++i) {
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
        auto pending =
            commands::pending_provider_statements(a.store(), kAPerson, "laptop", {record.id});
        ASSERT_TRUE(pending) << pending.error();
        EXPECT_TRUE(pending->empty()) << "in no room yet";
    });
    auto made =
        commands::create_agent_key(second_->inner(), *second_->app, record.id, *second_->keys);
    ASSERT_TRUE(made) << made.error();
    w.with_a([&](net::Client &a) {
        auto added = a.add(room, {agent_of(record.id, "desk2")});
        ASSERT_TRUE(added) << added.error().message();
        auto pending =
            commands::pending_provider_statements(a.store(), kAPerson, "laptop", {record.id});
        ASSERT_TRUE(pending) << pending.error();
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
        auto added = a.add(room, {agent_of(id, "laptop")});
        ASSERT_TRUE(added) << added.error().message();
    });
    agents::AgentRecord record;
    record.id = id;
    record.name = "Helper";
    record.created = 1;
    agents::AgentRoom settings;
    settings.answers = react::Answers::Own;
    settings.reacts = react::Reacts::Every;
    record.rooms[room] = settings;
    put_record(record);
    agents::AgentSetup setup;
    setup.provider = "000000000003";
    setup.model = "sonnet";
    setup.tools = {agents::ToolSpec{"notes", "/bin/sh", {}, {"write"}}};
    put_setup(id, setup);
    w.with_a([&](net::Client &a) {
        ASSERT_TRUE(a.store().set_agents_ready(room, {kAPerson + "/" + id}, 1));
    });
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
    EXPECT_EQ(codes, (std::vector<std::string>{"private", "own", "every", "tools"}));
    EXPECT_EQ(mine["canAnswerNow"], true);
    EXPECT_EQ(mine["providers"], "Anthropic · sonnet");
    EXPECT_EQ(mine["missingKeys"], true);

    // Alone with its agents: no private warning, the others stay.
    const std::string alone = w.room_with("Alone", {});
    w.with_a([&](net::Client &a) {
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
        auto passed = a.pass_ownership(room, kBPerson);
        ASSERT_TRUE(passed) << passed.error().message();
    });
    panel = rows(room);
    ASSERT_EQ(panel.size(), 2u);
    EXPECT_EQ(panel[0]["canRemove"], true) << "an admin may remove it";
    net::Client &b = w.dev("b.db");
    ASSERT_TRUE(b.sync_room(room));
    auto demoted = b.set_role(room, kAPerson, false);
    ASSERT_TRUE(demoted) << demoted.error().message();
    w.with_a([&](net::Client &a) { ASSERT_TRUE(a.sync_room(room)); });
    panel = rows(room);
    ASSERT_EQ(panel.size(), 2u);
    EXPECT_EQ(panel[0]["canRemove"], false) << "a member may not";
    EXPECT_EQ(panel[1]["canRemove"], true) << "but may remove their own";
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
    EXPECT_EQ(names, (std::vector<std::string>{"Ab", "B", "a"}));
    ASSERT_EQ(panel.size(), 3u);
    EXPECT_EQ(panel[2]["missingKeys"], true);

    // With the relay stopped the rows still come, none missing keys, and no error.
    listen_errors();
    w.relay().pause();
    auto answer = w.call("room_agents", {{"room", room}});
    w.relay().resume();
    ASSERT_TRUE(answer.ok) << answer.value;
    ASSERT_EQ(answer.value.size(), 3u);
    for (const auto &row : answer.value)
        EXPECT_EQ(row["missingKeys"], false) << row;
    EXPECT_EQ(errors(), std::vector<std::string>{});
    // The next command signs in again when the wait left the connection dead.
    with_inner([&](state::Inner &inner) {
        inner.connected = false;
        auto again = commands::connect_if_needed(inner);
        ASSERT_TRUE(again) << again.error();
    });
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
    json::Sorted next = json::Sorted::object();
    next["op"] = "confirm";
    next["room"] = refused;
    next["times"] = 1000;
    next["reply"] = json::Sorted::parse(R"({"err": "confirms are closed"})");
    w.test_op("testNext", next);

    listen_errors();
    const auto start = std::chrono::steady_clock::now();
    for (int cycle = 0; cycle < 30; ++cycle)
        state_providers(start + Seconds(cycle));
    for (std::size_t i = 0; i < rooms.size(); ++i)
        EXPECT_EQ(relay_room(rooms[i])["size"].get<std::uint64_t>(), sizes[i] + 1)
            << "one statement in room " << i;
    const auto heard = errors();
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_TRUE(heard[0].starts_with("the provider for ")) << heard[0];
    EXPECT_NE(heard[0].find("confirms are closed"), std::string::npos) << heard[0];
    EXPECT_TRUE(owed(id));
    with_inner([&](state::Inner &inner) {
        EXPECT_GE(inner.provider_statement_retry.failures, 4u);
        EXPECT_LE(inner.provider_statement_retry.failures, 6u) << "the passes wait, doubling";
    });

    // Let through: the waiting statement's room syncs, nothing is sent again, the id leaves.
    next["room"] = "no-such-room";
    next["times"] = 1;
    w.test_op("testNext", next);
    listen_errors();
    state_providers(start + Seconds(200));
    EXPECT_FALSE(owed(id));
    for (std::size_t i = 0; i < rooms.size(); ++i)
        EXPECT_EQ(relay_room(rooms[i])["size"].get<std::uint64_t>(), sizes[i] + 1) << i;
    auto stated = stated_in_b(refused, agent_of(id, "laptop"));
    ASSERT_TRUE(stated);
    EXPECT_EQ(stated->provider, "ollama-local");
    EXPECT_EQ(errors(), std::vector<std::string>{});
    with_inner([&](state::Inner &inner) {
        EXPECT_EQ(inner.provider_statement_error, std::nullopt);
        EXPECT_EQ(inner.provider_statement_retry.failures, 0u);
    });
}

TEST_F(RoomAgents, NothingIsStatedWhileNotConnected) {
    const std::string room = w.room_with("Offline", {"b.db"});
    const std::string id = new_agent("Waiter", "000000000001", "llama3");
    ASSERT_TRUE(join(room, id).ok);
    const auto sends = count("send");
    with_inner([&](state::Inner &inner) { inner.connected = false; });
    state_providers();
    EXPECT_EQ(count("send"), sends);
    EXPECT_TRUE(owed(id));
    with_inner([&](state::Inner &inner) { inner.connected = true; });
    state_providers();
    EXPECT_FALSE(owed(id));
}

} // namespace
