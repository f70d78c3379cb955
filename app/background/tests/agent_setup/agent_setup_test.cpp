// The agent setup commands from the program's page: device A is the app, B a core client, a
// second computer of A's account runs the agents first, all on the stand-in relay.
#include "app/background/agent_sync.h"
#include "app/background/tests/lent_client.h"
#include "app/commands/agents/agent_keys.h"
#include "app/commands/rooms/tests/window/agents_world.h"
#include "app/commands/rooms/tests/window/room_world.h"
#include "app/common/agent_setup.h"
#include "app/common/agents.h"
#include "app/shell/lib.h"
#include "app/testing/computer_fixture.h"
#include "core/records/agent.h"
#include "core/records/vouch.h"
#include "crypto/encoding.h"
#include "desktop/dialogs.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

namespace {

using room_world::kAPerson;
using room_world::World;
namespace fs = std::filesystem;

using agents_world::kA2;

using agents_world::agent_of;
using agents_world::LentClient;

// Runs the agent setup commands through the page of a running app and checks what they leave in
// the stores, in the app's shared state and at the relay. Most tests make an agent, save a setup
// for it and then look from several sides: the command's answer, the account's inner state under
// its mutex, the agent's store on disk and the relay's test operations. The world and the second
// computer outlive the single test, so tests make their own agents and rooms and compare relay
// counters before and after. An agent must already be in a room through the second computer's key
// before a save here can join it.
class AgentSetup : public ::testing::Test {
protected:
    // The second computer closes its agents' clients and stores before the program ends.
    static void TearDownTestSuite() {
        delete second_;
        second_ = nullptr;
    }
    // When the world could not start, this returns with second_ still null. SetUp then fails each
    // test on the world's own message, before anything uses the missing computer.
    static void SetUpTestSuite() {
        World &w = World::get();
        if (!w.failure().empty())
            return;
        agents_world::account_in_directory();
        agents_world::second_computer(kA2, second_);
    }

    // The order gives the most useful message: a broken world is reported first, then an unusable
    // secret service, and last a second computer that was not made.
    void SetUp() override {
        ASSERT_EQ(w.failure(), "");
        ASSERT_EQ(computer_fixture::secret_service(), "");
        ASSERT_NE(second_, nullptr);
    }

    // A new agent of the account, with its record in A's store.
    std::string new_agent(const std::string &name) {
        const std::string id = agent::new_agent_id();
        agents::AgentRecord record;
        record.id = id;
        record.name = name;
        record.created = 1;
        // ASSERT macros return from the function they stand in and need it to return void, so the
        // check sits in a lambda. A failed put is reported, but the id is still returned and the
        // test goes on.
        w.with_a([&](net::Client &a) {
            auto put = a.put_setting("agent." + id, record.to_value());
            ASSERT_TRUE(put) << put.error().message();
        });
        return id;
    }

    // The second computer sets the agent up and A adds that key to the room.
    void run_on_second(const std::string &id, const std::string &room) {
        // The key comes first because A adds the agent by the identity this call creates, the one
        // for desk2. The laptop's identity of the same agent stays out of the room until a save on
        // A brings it in.
        auto made = commands::create_agent_key(second_->inner(), *second_->app, id, *second_->keys);
        ASSERT_TRUE(made) << made.error();
        w.with_a([&](net::Client &a) {
            auto added = a.add(room, {agent_of(id, "desk2")});
            ASSERT_TRUE(added) << added.error().message();
        });
    }

    static nlohmann::json setup_json(const std::string &model) {
        agents::AgentSetup s;
        s.model = model;
        // Dumping and parsing again turns the ordered JSON into the plain kind the page call
        // takes, so a test can change single fields, such as folders or testPassed, before it
        // saves.
        return nlohmann::json::parse(s.to_ordered().dump());
    }

    app_fixture::Answer save(const std::string &id, const nlohmann::json &setup) {
        return w.call("set_agent_setup", {{"id", id}, {"setup", setup}});
    }

    // The account's mutex is held for the whole of body and freed on return, so no reference into
    // inner may be kept past the call.
    template <class F> void with_inner(F body) {
        auto &account = *w.app().shell().state->account;
        std::lock_guard lock(account.mutex);
        body(account.inner);
    }

    // An empty result means that no setup is stored for the agent. A failed read also ends up
    // empty, but the ASSERT has then already marked the test as failed.
    std::optional<json::Sorted> stored_setup(const std::string &id) {
        std::optional<json::Sorted> out;
        w.with_a([&](net::Client &a) {
            auto v = a.store().local_setting("agent_setup." + id);
            ASSERT_TRUE(v);
            out = *v;
        });
        return out;
    }

    // An answer that is not an unsigned number counts as 0. The relay is shared by the tests, so
    // callers take a count first and compare with it later rather than expect an absolute number.
    std::uint64_t count(const std::string &op) {
        json::Sorted body = json::Sorted::object();
        body["op"] = op;
        auto n = w.test_op("testCount", body);
        return n.is_number_unsigned() ? n.get<std::uint64_t>() : 0;
    }

    // The "error" events the page heard since the last call.
    void listen_errors() {
        // The listener is registered once and its stop function marks that; a second one would
        // record each event twice. The list is emptied on each call, so a test sees just what came
        // after it.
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
        // The wait of 100 ms lets events that are still on their way reach the page before the
        // list is read.
        auto r = w.app().script("await new Promise((res) => setTimeout(res, 100));"
                                " return window.__errors;");
        EXPECT_TRUE(r) << r.error();
        return r ? nlohmann::json::parse(*r).get<std::vector<std::string>>()
                 : std::vector<std::string>{};
    }

    fs::path profile() { return w.app().shell().state->profile; }

    World &w = World::get();
    static computer_fixture::Computer *second_;
};

computer_fixture::Computer *AgentSetup::second_ = nullptr;

TEST_F(AgentSetup, AFirstSaveGivesTheAgentItsKeyHereAndJoinsItsRoom) {
    const std::string room = w.room_with("Agents", {"b.db"});
    const std::string id = new_agent("Helper");
    run_on_second(id, room);
    // One agent has a separate identity on each computer: desk2 is in the room already, and this
    // laptop identity is the one the save must create and bring in.
    const std::string mine = agent_of(id, "laptop");

    auto answer = save(id, setup_json("sonnet"));
    ASSERT_TRUE(answer.ok) << answer.value;
    EXPECT_EQ(answer.value["model"], "sonnet");

    // The agent's store holds this computer's identity of it.
    {
        auto st = store::Store::open(commands::agent_store_path(profile(), id),
                                     *state::OsKeyStore::for_profile(profile()).get().value(), true);
        // The client holds the file open; a second connection may still read it.
        ASSERT_TRUE(st) << st.error().message();
        // Two layers are checked before use: the read itself may fail, and a store may hold no
        // identity yet.
        auto identity = st->identity();
        ASSERT_TRUE(identity && *identity);
        EXPECT_EQ((*identity)->first, mine);
    }
    with_inner([&](state::Inner &inner) {
        ASSERT_TRUE(inner.agent_clients.contains(id));
        auto joined = inner.agent_clients.at(id).store().rooms();
        ASSERT_TRUE(joined);
        EXPECT_EQ(*joined, std::vector<std::string>{room}) << "the agent's key joined its room";
        EXPECT_TRUE(inner.agents_signed_in.contains(id));
        EXPECT_TRUE(inner.agents_owing_statement.contains(id));
        // The text after the check is evaluated just when the check fails, so at(id) is not
        // reached while the entry is missing, where it would throw.
        EXPECT_FALSE(inner.agent_failures.contains(id)) << inner.agent_failures.at(id);
    });

    // B finds it in the directory, vouched for by A's account key.
    net::Client &b = w.dev("b.db");
    json::Sorted ask = json::Sorted::object();
    ask["person"] = kAPerson;
    auto devices = b.request("personDevices", ask);
    ASSERT_TRUE(devices);
    auto listed = devices->ok();
    ASSERT_TRUE(listed);
    bool found = false;
    for (const auto &d : (**listed)["devices"])
        if (d["identity"] == mine) {
            found = true;
            auto key = encoding::hex_decode(d["signatureKey"].get<std::string>());
            auto vouch = encoding::hex_decode(d["vouch"].get<std::string>());
            // Both hex strings must decode before they are dereferenced. The vouch is then checked
            // over this identity and this signature key with A's account key, so a vouch made for
            // the desk2 identity would not pass.
            ASSERT_TRUE(key && vouch);
            EXPECT_TRUE(vouch::verify_for(mine, w.account_key(kAPerson), *key, *vouch));
        }
    EXPECT_TRUE(found);

    // Five one-time packages: one was taken by the membership change that added it, and the
    // first sync topped the stock up again.
    json::Sorted of = json::Sorted::object();
    of["identity"] = mine;
    auto stock = w.test_op("keyPackages", of);
    EXPECT_EQ(stock["singleUse"], 5);
    EXPECT_EQ(stock["lastResort"], true);

    // B follows the one change; the relay lists the agent and B records it ready.
    auto synced = b.sync_room(room);
    ASSERT_TRUE(synced) << synced.error().message();
    auto members = b.store().members(room);
    ASSERT_TRUE(members);
    // Counting, rather than searching, also catches an identity that was added twice.
    EXPECT_EQ(std::count(members->begin(), members->end(), mine), 1);
    json::Sorted last = json::Sorted::object();
    last["op"] = "setAgents";
    auto sent = w.test_op("testLast", last);
    // The relay is told the bare agent id, not the identity with the computer's name in it.
    EXPECT_NE(std::find(sent["agents"].begin(), sent["agents"].end(), id), sent["agents"].end())
        << sent;
    auto ready = b.store().agents_ready(room);
    ASSERT_TRUE(ready && *ready);
    // Readiness is kept per person and agent. The room holds both the desk2 and the laptop key of
    // this agent, yet one entry is expected.
    const std::vector<std::string> expected{kAPerson + "/" + id};
    EXPECT_EQ((*ready)->first, expected);
}

TEST_F(AgentSetup, TheTestPassStaysOnlyWithAnEqualSetupAndRefusalsWriteNothing) {
    const std::string id = new_agent("Checker");
    ASSERT_TRUE(save(id, setup_json("haiku")).ok);
    // A passed Test, as the Test run records it.
    agents::AgentSetup passed;
    passed.model = "haiku";
    // The hash is worked out while test_passed is still empty, and then stored in that field.
    // Writing the setup straight into the store stands for a finished Test without running one.
    passed.test_passed = agents::setup_hash(passed);
    w.with_a([&](net::Client &a) {
        ASSERT_TRUE(a.store().set_local_setting("agent_setup." + id, passed.to_value()));
    });
    // The page sends no pass here, so the one in the answer must come from the stored setup, kept
    // because the two setups are equal.
    auto equal = save(id, setup_json("haiku"));
    ASSERT_TRUE(equal.ok) << equal.value;
    EXPECT_EQ(equal.value["testPassed"], *passed.test_passed);

    auto changed = setup_json("opus");
    changed["testPassed"] = *passed.test_passed; // the page cannot keep it
    auto dropped = save(id, changed);
    ASSERT_TRUE(dropped.ok) << dropped.value;
    EXPECT_TRUE(dropped.value["testPassed"].is_null());
    // The setup matches the tested one again, but the opus save has already replaced the stored
    // pass with none, so there is nothing to carry over.
    auto back = save(id, setup_json("haiku"));
    EXPECT_TRUE(back.value["testPassed"].is_null()) << "a dropped pass does not come back";

    const std::string deleted = new_agent("Gone");
    w.with_a([&](net::Client &a) {
        // Deleting an agent replaces its record with this marker, so a deleted agent can be told
        // from one that never existed.
        ASSERT_TRUE(a.put_setting("agent." + deleted, json::Sorted::parse(R"({"deleted":true})")));
    });
    auto missing_folder = setup_json("haiku");
    missing_folder["folders"] = nlohmann::json::array(
        {{{"path", (w.app().temp() / "no-such-folder").string()}, {"subfolders", false}}});
    const std::string fresh = new_agent("Fresh");
    struct Case {
        std::string id;
        nlohmann::json setup;
        std::string text;
    };
    // Each case has one thing wrong: an id without a record, a deleted record, or a good agent
    // with a folder that does not exist. The stored setup must stay absent in all three.
    for (const Case &c : std::vector<Case>{
             {"0123456789ab", setup_json("haiku"), "no such agent"},
             {deleted, setup_json("haiku"), "this agent was deleted"},
             {fresh, missing_folder, "folder not found"},
         }) {
        auto refused = save(c.id, c.setup);
        EXPECT_FALSE(refused.ok) << c.id;
        EXPECT_NE(refused.value.dump().find(c.text), std::string::npos) << refused.value;
        EXPECT_EQ(stored_setup(c.id), std::nullopt) << c.text;
    }
    // Of the three, this agent has a live record, so it shows that the folder is refused before a
    // client is made for it.
    with_inner([&](state::Inner &inner) { EXPECT_FALSE(inner.agent_clients.contains(fresh)); });
}

TEST_F(AgentSetup, AModelChangeOwesTheStatementAndOnlyTellsTheRelay) {
    const std::string id = new_agent("Talker");
    ASSERT_TRUE(save(id, setup_json("haiku")).ok);
    // The first save leaves a statement owed. Clearing the mark by hand makes it visible whether a
    // later save sets it again.
    with_inner([&](state::Inner &inner) { inner.agents_owing_statement.erase(id); });
    // The counts are taken after the first save, which makes the key and publishes it; from here
    // on, nothing more should be published.
    const auto packages = count("publishKeyPackage");
    const auto published = count("publishDevice");
    const auto told = count("setAgents");
    ASSERT_TRUE(save(id, setup_json("haiku")).ok);
    with_inner(
        [&](state::Inner &inner) { EXPECT_FALSE(inner.agents_owing_statement.contains(id)); });
    ASSERT_TRUE(save(id, setup_json("sonnet")).ok);
    with_inner(
        [&](state::Inner &inner) { EXPECT_TRUE(inner.agents_owing_statement.contains(id)); });
    EXPECT_EQ(count("publishKeyPackage"), packages);
    EXPECT_EQ(count("publishDevice"), published);
    // Both saves since the count told the relay, the equal one as well as the one that changed the
    // model, which makes two.
    EXPECT_EQ(count("setAgents"), told + 2);

    // A refused list is one "error" event; the save still succeeds.
    json::Sorted next = json::Sorted::object();
    next["op"] = "setAgents";
    next["reply"] = json::Sorted::parse(R"({"err": "lists are closed"})");
    w.test_op("testNext", next);
    // Listening starts before the save, since an event sent earlier than that would be lost or
    // wiped from the list.
    listen_errors();
    auto answer = save(id, setup_json("opus"));
    EXPECT_TRUE(answer.ok) << answer.value;
    const std::vector<std::string> expected{
        "the relay could not be told which agents this computer runs: the server refused: lists "
        "are closed"};
    EXPECT_EQ(errors(), expected);
}

TEST_F(AgentSetup, AFailedJoinKeepsTheSetupAndTheNextSaveReusesTheKey) {
    const std::string room = w.room_with("Retry", {"b.db"});
    const std::string id = new_agent("Retrier");
    run_on_second(id, room);
    json::Sorted next = json::Sorted::object();
    next["op"] = "takeKeyPackage";
    next["reply"] = json::Sorted::parse(R"({"err": "no packages today"})");
    // The refusal hits the step where the room takes a package of the agent's new key, so the key
    // is already published when the join fails.
    w.test_op("testNext", next);
    auto failed = save(id, setup_json("haiku"));
    ASSERT_FALSE(failed.ok);
    EXPECT_NE(failed.value.dump().find("this computer's key for the agent could not join"),
              std::string::npos)
        << failed.value;
    EXPECT_NE(failed.value.dump().find("no packages today"), std::string::npos) << failed.value;
    EXPECT_NE(stored_setup(id), std::nullopt);
    with_inner([&](state::Inner &inner) { EXPECT_FALSE(inner.agent_clients.contains(id)); });
    json::Sorted look = json::Sorted::object();
    look["identity"] = agent_of(id, "laptop");
    // The key left by the failed save is remembered here and compared after the retry; a fresh key
    // would show up as a different value.
    const auto key = w.test_op("lookup", look)["signatureKey"];

    // The agent's first read drops its connection: the sync fails, the save does not.
    json::Sorted hold = json::Sorted::object();
    hold["op"] = "read";
    hold["identity"] = agent_of(id, "laptop");
    hold["drop"] = true;
    w.test_op("testHold", hold);
    auto retried = save(id, setup_json("haiku"));
    ASSERT_TRUE(retried.ok) << retried.value;
    EXPECT_EQ(w.test_op("lookup", look)["signatureKey"], key) << "the same key is published";
    with_inner([&](state::Inner &inner) {
        EXPECT_TRUE(inner.agent_clients.contains(id));
        // A failed first sync is recorded beside a working client, unlike a failed join, which
        // leaves no client at all.
        ASSERT_TRUE(inner.agent_failures.contains(id));
        EXPECT_TRUE(inner.agent_failures.at(id).starts_with("this agent's first sync failed: "))
            << inner.agent_failures.at(id);
    });
    json::Sorted release = json::Sorted::object();
    release["op"] = "read";
    // The relay serves the later tests too, so the hold on reads is lifted before this one ends.
    w.test_op("testRelease", release);
}

TEST_F(AgentSetup, AClientLentOutCountsAsHadAndAForgottenOneDoesNotComeBack) {
    const std::string room = w.room_with("Lent", {"b.db"});
    const std::string id = new_agent("Lender");
    run_on_second(id, room);
    ASSERT_TRUE(save(id, setup_json("haiku")).ok);
    json::Sorted of = json::Sorted::object();
    of["identity"] = agent_of(id, "laptop");

    {
        // While the client is lent, it is missing from the agent_clients map. A save that looked
        // at the map alone would take the agent for a new one and make a second key and client.
        LentClient lent(w, id);
        const auto packages = count("publishKeyPackage");
        auto answer = save(id, setup_json("sonnet"));
        EXPECT_TRUE(answer.ok) << answer.value;
        EXPECT_EQ(count("publishKeyPackage"), packages) << "no second key, no second client";
        json::Sorted last = json::Sorted::object();
        last["op"] = "setAgents";
        auto sent = w.test_op("testLast", last);
        EXPECT_NE(std::find(sent["agents"].begin(), sent["agents"].end(), id), sent["agents"].end())
            << "a lent-out agent still runs here";
        with_inner([&](state::Inner &inner) { EXPECT_FALSE(inner.agent_clients.contains(id)); });
        EXPECT_EQ(lent.release(), 1u);
    }
    with_inner([&](state::Inner &inner) { EXPECT_TRUE(inner.agent_clients.contains(id)); });

    // Deleted while it is out: forgotten now, closed and its files removed when it returns.
    {
        LentClient lent(w, id);
        w.with_a([&](net::Client &a) {
            ASSERT_TRUE(a.put_setting("agent." + id, json::Sorted::parse(R"({"deleted":true})")));
        });
        with_inner([&](state::Inner &inner) {
            // The pass is run directly, under the account's mutex, while the agent's client is
            // still out. It must succeed even though it cannot close that client yet.
            auto reconciled = commands::reconcile_agents(inner, profile());
            EXPECT_TRUE(reconciled) << reconciled.error();
        });
        EXPECT_TRUE(fs::exists(commands::agent_store_path(profile(), id)))
            << "an open store stays until its client is closed";
        EXPECT_EQ(lent.release(), 1u);
    }
    with_inner([&](state::Inner &inner) {
        EXPECT_FALSE(inner.agent_clients.contains(id));
        EXPECT_FALSE(inner.agents_signed_in.contains(id));
        // The agent is remembered as forgotten just until its client returns; an entry left here
        // would outlive its purpose.
        EXPECT_TRUE(inner.agents_forgotten.empty());
    });
    {
        // Its reading connection closed with it, not at some later read.
        auto &account = *w.app().shell().state->account;
        // Reads have their own lock and their own map of agent clients, apart from account.mutex,
        // so clearing the main map alone would leave this connection open.
        std::lock_guard reading(account.reads.reading);
        EXPECT_FALSE(account.reads.view.agent_clients.contains(id));
    }
    EXPECT_FALSE(fs::exists(commands::agent_store_path(profile(), id)));
    EXPECT_FALSE(fs::exists(commands::agent_store_path(profile(), id).string() + "-wal"));
    EXPECT_EQ(stored_setup(id), std::nullopt);
}

TEST_F(AgentSetup, AnAgentDeletedOnTheOtherComputerLeavesThisOneOnTheNextPass) {
    const std::string id = new_agent("Short-lived");
    // This second agent is the control: the pass must take away the deleted one and leave this
    // one's client, setup and store alone.
    const std::string kept = new_agent("Kept");
    ASSERT_TRUE(save(id, setup_json("haiku")).ok);
    ASSERT_TRUE(save(kept, setup_json("haiku")).ok);
    const fs::path agents = profile() / "agents";
    // Three files that the pass must not touch: a name in capitals, a name that is no agent id,
    // and a -wal file with a proper id but no store beside it.
    const std::string lone = agent::new_agent_id();
    for (const std::string &name :
         std::vector<std::string>{"ABCDEF012345.db", "notes.db", lone + ".db-wal"})
        std::ofstream(agents / name) << "x";

    // The second computer deletes the record; A's sync brings it.
    auto gone = second_->inner().client->put_setting("agent." + id,
                                                     json::Sorted::parse(R"({"deleted":true})"));
    ASSERT_TRUE(gone) << gone.error().message();
    // The deletion was made on the other computer, so A's store still holds the old record until
    // this sync.
    w.with_a([&](net::Client &a) { ASSERT_TRUE(a.sync_settings()); });

    // Nothing happens while the account's store is closed.
    with_inner([&](state::Inner &inner) {
        std::optional<net::Client> away = std::move(inner.client);
        // Moving out of an optional leaves it engaged with a moved-from client, so it has to be
        // reset to look closed.
        inner.client.reset();
        // Without the account's store the agents' records cannot be read, and that must not be
        // taken to mean the agents are gone. The pass succeeds and changes nothing.
        EXPECT_TRUE(commands::reconcile_agents(inner, profile()));
        EXPECT_TRUE(inner.agent_clients.contains(id));
        // The client goes back before the mutex is freed, so other users of the account do not
        // find it missing.
        inner.client = std::move(away);
    });
    EXPECT_TRUE(fs::exists(commands::agent_store_path(profile(), id)));

    with_inner([&](state::Inner &inner) {
        auto reconciled = commands::reconcile_agents(inner, profile());
        EXPECT_TRUE(reconciled) << reconciled.error();
        EXPECT_FALSE(inner.agent_clients.contains(id));
        EXPECT_TRUE(inner.agent_clients.contains(kept));
    });
    // SQLite may keep -wal and -shm files beside a database, so all three names must be gone, not
    // just the store itself.
    for (const char *suffix : {"", "-wal", "-shm"})
        EXPECT_FALSE(fs::exists(commands::agent_store_path(profile(), id).string() + suffix))
            << suffix;
    EXPECT_EQ(stored_setup(id), std::nullopt);
    EXPECT_NE(stored_setup(kept), std::nullopt);
    EXPECT_TRUE(fs::exists(commands::agent_store_path(profile(), kept)));
    for (const std::string &name :
         std::vector<std::string>{"ABCDEF012345.db", "notes.db", lone + ".db-wal"})
        EXPECT_TRUE(fs::exists(agents / name)) << name;
}

TEST_F(AgentSetup, PickingAFolder) {
    auto &dialogs = *w.app().shell().dialogs;
    const fs::path plain = w.app().temp() / "notes";
    fs::create_directories(plain);
    // The prepared answer stands in for the user's choice. It is a file URL, while the command
    // must return the plain path.
    dialogs.set_test_answer(desktop::DialogKind::folder,
                            desktop::DialogAnswer::chosen({desktop::file_url(plain)}));
    auto chosen = w.call("agent_pick_folder", nlohmann::json::object());
    ASSERT_TRUE(chosen.ok) << chosen.value;
    EXPECT_EQ(chosen.value, plain.string());

    dialogs.set_test_answer(desktop::DialogKind::folder, desktop::DialogAnswer::cancelled());
    auto cancelled = w.call("agent_pick_folder", nlohmann::json::object());
    ASSERT_TRUE(cancelled.ok) << cancelled.value;
    // Cancelling is not an error: the command succeeds with null, which the page can tell from a
    // path.
    EXPECT_TRUE(cancelled.value.is_null());

    // The byte E9 opens a three-byte sequence in UTF-8, but here the name ends after it, so the
    // name is not valid text. The file system can hold such a name, while a JSON string for the
    // page cannot.
    const fs::path odd = w.app().temp() / std::string("caf\xe9");
    fs::create_directories(odd);
    dialogs.set_test_answer(desktop::DialogKind::folder,
                            desktop::DialogAnswer::chosen({desktop::file_url(odd)}));
    auto refused = w.call("agent_pick_folder", nlohmann::json::object());
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.value,
              "the chosen folder's name is not plain text; rename it or choose another");
}

} // namespace
