// Making, listing, renaming and deleting agents from the program's page: device A is the app,
// B a core client, a second computer of A's account runs agents too, all on the stand-in relay.
#include "app/background/agent_sync.h"
#include "app/background/tests/lent_client.h"
#include "app/commands/agents/agent_keys.h"
#include "app/commands/agents/agent_list.h"
#include "app/commands/rooms/tests/window/agents_world.h"
#include "app/commands/rooms/tests/window/room_world.h"
#include "app/common/agent_setup.h"
#include "app/common/agents.h"
#include "app/shell/lib.h"
#include "app/testing/computer_fixture.h"
#include "core/net/own_store.h"
#include "core/records/agent.h"
#include "crypto/encoding.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <thread>

namespace {

using room_world::kAPerson;
using room_world::World;
namespace fs = std::filesystem;

using agents_world::kA2;

using agents_world::agent_of;
using agents_world::LentClient;

// A record with a chosen id, so that a test can foresee its place in the list; created is fixed at
// 1, as it plays no part in the expected order.
agents::AgentRecord named(const std::string &id, const std::string &name) {
    agents::AgentRecord record;
    record.id = id;
    record.name = name;
    record.created = 1;
    return record;
}

// Drives the agent commands through the app's page and checks the outcome in A's store, at B and
// on the relay. The world and the second computer are shared by the tests of the suite, so each
// test works on agents and rooms of its own and restarts the event counter before relying on it.
class Agents : public ::testing::Test {
protected:
    static void TearDownTestSuite() {
        delete second_;
        second_ = nullptr;
    }
    static void SetUpTestSuite() {
        World &w = World::get();
        // Nothing is built on a world that failed to start; second_ stays null and SetUp reports
        // the reason for each test.
        if (!w.failure().empty())
            return;
        agents_world::account_in_directory();
        agents_world::second_computer(kA2, second_);
    }

    void SetUp() override {
        ASSERT_EQ(w.failure(), "");
        ASSERT_EQ(computer_fixture::secret_service(), "");
        ASSERT_NE(second_, nullptr);
    }

    // An agent record written straight into the synced settings.
    std::string put_record(agents::AgentRecord record) {
        if (record.id.empty())
            record.id = agent::new_agent_id();
        // A fatal assertion inside a lambda leaves the lambda, not the test: after a failed write
        // the id is still returned and the test runs on, marked as failed.
        w.with_a([&](net::Client &a) {
            auto put = a.put_setting("agent." + record.id, record.to_value());
            ASSERT_TRUE(put) << put.error().message();
        });
        return record.id;
    }
    std::string new_agent(const std::string &name) {
        agents::AgentRecord record;
        record.name = name;
        record.created = 1;
        return put_record(record);
    }

    // With local set, the value comes from this device's own settings rather than the synced ones.
    // An absent setting is nullopt, while a failed read fails the test.
    std::optional<json::Sorted> setting(const std::string &name, bool local = false) {
        std::optional<json::Sorted> out;
        w.with_a([&](net::Client &a) {
            auto v = local ? a.store().local_setting(name) : a.store().setting(name);
            ASSERT_TRUE(v) << v.error().message();
            out = *v;
        });
        return out;
    }

    // The agent's setup saved here, which gives it its key and client on A.
    void set_up_on_a(const std::string &id) {
        // Goes through the page's command, since a setting written straight into the store would
        // bring no key or client with it. The setup is dumped and parsed again to turn its ordered
        // JSON into the type the call takes.
        agents::AgentSetup s;
        s.model = "haiku";
        auto saved = w.call("set_agent_setup",
                            {{"id", id}, {"setup", nlohmann::json::parse(s.to_ordered().dump())}});
        ASSERT_TRUE(saved.ok) << saved.value;
    }
    // The second computer sets the agent up and A adds that key to the rooms.
    void set_up_on_second(const std::string &id, const std::vector<std::string> &rooms) {
        // The key must exist before the adds below can name the agent's identity on the device
        // desk2.
        auto made = commands::create_agent_key(second_->inner(), *second_->app, id, *second_->keys);
        ASSERT_TRUE(made) << made.error();
        w.with_a([&](net::Client &a) {
            for (const auto &room : rooms) {
                auto added = a.add(room, {agent_of(id, "desk2")});
                ASSERT_TRUE(added) << added.error().message();
            }
        });
    }
    // An identity of the agent on another device, published and added to the room by A; its
    // store lies outside the profile.
    void published_elsewhere(const std::string &id, const std::string &device,
                             const std::string &room) {
        const std::string identity = agent_of(id, device);
        // The order matters: the identity's key is made in its own store, A vouches for it and
        // publishes it, the identity then signs in and leaves two key packages, and A adds it to
        // the room last.
        auto st = store::Store::open(elsewhere_.path() / (device + id + ".db"), test_support::key(),
                                     false);
        ASSERT_TRUE(st) << st.error().message();
        auto key = st->create_identity(identity);
        ASSERT_TRUE(key) << key.error().message();
        w.with_a([&](net::Client &a) {
            auto vouch = a.store().vouch_agent(identity, *key);
            ASSERT_TRUE(vouch);
            ASSERT_TRUE(a.publish_agent_device(identity, *key, *vouch));
        });
        {
            // The store moves into the client, which is destroyed at the end of this block, before
            // the add: the identity need not be connected to be added.
            auto c = net::Client::make(std::move(*st), w.relay().base(), net::own_store_services());
            ASSERT_TRUE(c) << c.error().message();
            ASSERT_TRUE(c->connect());
            ASSERT_TRUE(c->publish_key_packages(2));
        }
        w.with_a([&](net::Client &a) {
            auto added = a.add(room, {identity});
            ASSERT_TRUE(added) << added.error().message();
        });
    }

    // Runs the body under the account's lock, so state read or planted there is not mixed with
    // work on another thread. The tests keep page commands outside of it.
    template <class F> void with_inner(F body) {
        auto &account = *w.app().shell().state->account;
        std::lock_guard lock(account.mutex);
        body(account.inner);
    }

    // Syncs B before reading, so that the answer is what another member sees through the relay and
    // not what A believes.
    std::vector<std::string> members_at_b(const std::string &room) {
        net::Client &b = w.dev("b.db");
        auto synced = b.sync_room(room);
        EXPECT_TRUE(synced) << synced.error().message();
        auto members = b.store().members(room);
        EXPECT_TRUE(members) << members.error().message();
        return members ? *members : std::vector<std::string>{};
    }

    json::Sorted lookup(const std::string &identity) {
        json::Sorted of = json::Sorted::object();
        of["identity"] = identity;
        auto reply = w.dev("b.db").request("lookup", of);
        EXPECT_TRUE(reply) << reply.error().message();
        // Folds the outcomes into one JSON value: the relay's refusal as a string, its answer as
        // sent, or null when the request itself failed. This lets a test compare directly with "no
        // such device".
        return reply ? reply->err ? json::Sorted(*reply->err) : reply->ok_value : json::Sorted();
    }

    json::Sorted last(const std::string &op) {
        json::Sorted body = json::Sorted::object();
        body["op"] = op;
        return w.test_op("testLast", body);
    }
    // Makes the relay refuse the next request of this op with the given words; with a room named,
    // the refusal waits for that room, so that earlier rooms pass.
    void script_next(const std::string &op, const std::string &err,
                     const std::optional<std::string> &room = std::nullopt) {
        json::Sorted next = json::Sorted::object();
        next["op"] = op;
        json::Sorted reply = json::Sorted::object();
        reply["err"] = err;
        next["reply"] = reply;
        if (room)
            next["room"] = *room;
        w.test_op("testNext", next);
    }

    void listen_errors() {
        // The listener is registered once per page and the list is emptied on every call, so an
        // event is not pushed twice when a second test listens.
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
        // Error events reach the page in their own time; the pause of 100 ms lets late ones
        // arrive, which matters most where no error is expected.
        auto r = w.app().script("await new Promise((res) => setTimeout(res, 100));"
                                " return window.__errors;");
        EXPECT_TRUE(r) << r.error();
        return r ? nlohmann::json::parse(*r).get<std::vector<std::string>>()
                 : std::vector<std::string>{};
    }

    // The listed row of the agent, null when it is not listed.
    nlohmann::json row_of(const std::string &id) {
        auto listed = w.call("agents", nlohmann::json::object());
        EXPECT_TRUE(listed.ok) << listed.value;
        for (const auto &row : listed.value)
            if (row["id"] == id)
                return row;
        return nullptr;
    }

    fs::path profile() { return w.app().shell().state->profile; }

    World &w = World::get();
    // Made anew for each test and outside the profile, so a store in it does not count as a sign
    // that this computer runs the agent.
    test_support::TempDir elsewhere_;
    static computer_fixture::Computer *second_;
};

computer_fixture::Computer *Agents::second_ = nullptr;

TEST_F(Agents, ANewAgentIsItsTrimmedNameAndNothingElse) {
    w.count_changed();
    auto made = w.call("create_agent", {{"name", "  Helper \t"}});
    ASSERT_TRUE(made.ok) << made.value;
    EXPECT_EQ(w.changed(), 1);
    const std::string id = made.value["id"];
    EXPECT_TRUE(agent::is_agent_id(id)) << id;
    // Compared as a whole, so an extra or missing field fails too; the name has lost its spaces
    // and its tab.
    EXPECT_EQ(made.value, nlohmann::json::parse(R"({"id":")" + id + R"(","name":"Helper",
        "private":false,"computers":[],"runnable":false,"perMinute":1,"outside":false})"));
    auto stored = setting("agent." + id);
    ASSERT_TRUE(stored);
    std::vector<std::string> stored_keys;
    for (auto it = stored->begin(); it != stored->end(); ++it)
        stored_keys.push_back(it.key());
    // The stored record holds these four keys alone; fields such as the model or the provider are
    // not written while unset.
    EXPECT_EQ(stored_keys, (std::vector<std::string>{"created", "name", "perMinute", "rooms"}));
    EXPECT_EQ((*stored)["name"], "Helper");
    EXPECT_EQ((*stored)["perMinute"], 1);
    EXPECT_EQ((*stored)["rooms"], json::Sorted::object());
    EXPECT_GT((*stored)["created"].get<std::int64_t>(), 1'700'000'000'000);

    // Forty characters of any byte length pass; forty-one do not.
    std::string forty;
    // Each turn appends two bytes for one character: 40 characters in 80 bytes, which a limit
    // counted in bytes would refuse. Adding "e" below gives 41 characters.
    for (int i = 0; i < 40; ++i)
        forty += "\xc3\xa9"; // é
    auto long_ok = w.call("create_agent", {{"name", forty}});
    ASSERT_TRUE(long_ok.ok) << long_ok.value;
    EXPECT_EQ(long_ok.value["name"], forty);
    // Restarted after the successful creation, so the zero below covers the four refusals.
    w.count_changed();
    struct Refused {
        std::string name, text;
    };
    for (const Refused &r : std::vector<Refused>{
             {forty + "e", "an agent's name is at most 40 characters"},
             {"   ", "an agent needs a name"},
             {"", "an agent needs a name"},
             {"bad\x01name", "an agent's name cannot hold control characters"},
         }) {
        auto refused = w.call("create_agent", {{"name", r.name}});
        EXPECT_FALSE(refused.ok) << r.name;
        EXPECT_EQ(refused.value, r.text) << r.name;
    }
    EXPECT_EQ(w.changed(), 0);

    // The same name twice: two agents.
    auto again = w.call("create_agent", {{"name", "Helper"}});
    ASSERT_TRUE(again.ok) << again.value;
    EXPECT_NE(again.value["id"], id);
    EXPECT_TRUE(setting("agent." + again.value["id"].get<std::string>()));
}

TEST_F(Agents, RenamingChecksTheNameFirstThenTheAgent) {
    const std::string id = new_agent("Old name");
    // Everything else of the record stays.
    agents::AgentRecord full;
    // Reusing the id overwrites the record made above with one whose other fields are set, so a
    // rename that dropped one of them would show.
    full.id = id;
    full.name = "Old name";
    full.created = 5;
    full.per_minute = 7;
    full.orders = {"be brief"};
    put_record(full);
    w.count_changed();
    auto renamed = w.call("rename_agent", {{"id", id}, {"name", " New name "}});
    ASSERT_TRUE(renamed.ok) << renamed.value;
    EXPECT_TRUE(renamed.value.is_null());
    EXPECT_EQ(w.changed(), 1);
    agents::AgentRecord expected = full;
    expected.name = "New name";
    w.with_a([&](net::Client &a) {
        auto read = agents::agent_from_store(a.store(), id);
        ASSERT_TRUE(read && *read);
        EXPECT_EQ(**read, expected);
    });

    const std::string gone = new_agent("Gone");
    w.with_a([&](net::Client &a) {
        // A deleted agent is kept as this bare marker. It must still be the stored value at the
        // end, untouched by the refused rename.
        ASSERT_TRUE(a.put_setting("agent." + gone, json::Sorted::parse(R"({"deleted":true})")));
    });
    w.count_changed();
    struct Case {
        std::string id, name, text;
    };
    // The first two cases pair a bad name with an id that does not exist and expect the complaint
    // about the name, which proves the order. A malformed id gets the same words as a well-formed
    // unknown one.
    for (const Case &c : std::vector<Case>{
             {"0123456789ab", "", "an agent needs a name"},
             {"../../x", std::string(41, 'n'), "an agent's name is at most 40 characters"},
             {"0123456789ab", "Fine", "no such agent"},
             {"../../x", "Fine", "no such agent"},
             {gone, "Fine", "this agent was deleted"},
         }) {
        auto refused = w.call("rename_agent", {{"id", c.id}, {"name", c.name}});
        EXPECT_FALSE(refused.ok) << c.id << " " << c.name;
        EXPECT_EQ(refused.value, c.text) << c.id << " " << c.name;
    }
    EXPECT_EQ(w.changed(), 0);
    EXPECT_EQ(setting("agent." + gone), json::Sorted::parse(R"({"deleted":true})"));
}

TEST_F(Agents, TheListInByteOrderWithOutsideRowsAndEachClientsState) {
    // The records' order: bytes of the name, then the id.
    const std::string zed = put_record(named("000000000001", "Zed"));
    // Capitals sort before small letters by their bytes, so Zed comes before alpha. The twins are
    // stored in the reverse of their id order, so that the tie has to be settled by the id.
    const std::string alpha = put_record(named("000000000002", "alpha"));
    const std::string twin_b = put_record(named("00000000000b", "Twin"));
    const std::string twin_a = put_record(named("00000000000a", "Twin"));
    // By its name this one would come first, so its absence from the list below shows that deleted
    // agents are left out.
    const std::string gone = put_record(named("000000000003", "Aaa"));
    w.with_a([&](net::Client &a) {
        ASSERT_TRUE(a.put_setting("agent." + gone, json::Sorted::parse(R"({"deleted":true})")));
    });
    agents::AgentRecord outside_local = named("000000000004", "Far");
    outside_local.model = "llama3:8b";
    outside_local.provider = "ollama-local";
    outside_local.per_minute = 3;
    outside_local.outside = true;
    put_record(outside_local);
    agents::AgentRecord cloud = named("000000000005", "Farther");
    cloud.provider = "ollama-cloud";
    cloud.outside = true;
    put_record(cloud);

    auto listed = w.call("agents", nlohmann::json::object());
    ASSERT_TRUE(listed.ok) << listed.value;
    // Agents of other tests may be listed too. The fixed ids share eleven leading zeros, by which
    // they are picked out without changing their order.
    std::vector<std::string> ids;
    for (const auto &row : listed.value)
        if (std::string(row["id"]).starts_with("00000000000"))
            ids.push_back(row["id"]);
    EXPECT_EQ(ids, (std::vector<std::string>{"000000000004", "000000000005", twin_a, twin_b, zed,
                                             alpha}));
    EXPECT_EQ(row_of("000000000004"),
              nlohmann::json::parse(
                  R"({"id":"000000000004","name":"Far","private":false,"computers":[],)"
                  R"("runnable":false,"perMinute":3,"outside":true,)"
                  R"("providerWords":"Ollama on the owner's computer","model":"llama3:8b"})"));
    EXPECT_EQ(row_of("000000000005")["providerWords"], "Ollama cloud");
    // Without a model in the record the row has no such key at all, instead of an empty value.
    EXPECT_FALSE(row_of("000000000005").contains("model"));
    EXPECT_EQ(
        row_of(zed),
        nlohmann::json::parse(R"({"id":"000000000001","name":"Zed","private":false,"computers":[],)"
                              R"("runnable":false,"perMinute":1,"outside":false})"));

    // A setup here with a skill lets others reach private things; the default setup does not.
    const std::string skilled = new_agent("Skilled");
    agents::AgentSetup with_skill;
    with_skill.skills = {(w.app().temp() / "skill").string()};
    // Written to the local settings directly, so no key or client comes with it; the private flag
    // must follow from the setup alone.
    w.with_a([&](net::Client &a) {
        ASSERT_TRUE(a.store().set_local_setting("agent_setup." + skilled, with_skill.to_value()));
    });
    EXPECT_EQ(row_of(skilled)["private"], true);
    // A damaged setup ends the whole list.
    w.with_a([&](net::Client &a) {
        ASSERT_TRUE(
            a.store().set_local_setting("agent_setup." + skilled, json::Sorted::parse("[1]")));
    });
    auto damaged = w.call("agents", nlohmann::json::object());
    EXPECT_FALSE(damaged.ok);
    EXPECT_TRUE(std::string(damaged.value).starts_with("the setup on this computer is damaged"))
        << damaged.value;
    // Needed for the rest of the test and the suite, as one damaged setup makes any listing fail.
    w.with_a([&](net::Client &a) {
        ASSERT_TRUE(a.store().remove_local_setting("agent_setup." + skilled));
    });
    EXPECT_EQ(row_of(skilled)["private"], false);

    // Set up here: runnable, on this computer. A failed client is not, whatever is held.
    const std::string runs = new_agent("Runner");
    set_up_on_a(runs);
    auto running = row_of(runs);
    EXPECT_EQ(running["runnable"], true) << running;
    EXPECT_EQ(running["computers"], nlohmann::json::array({"laptop"}));
    EXPECT_FALSE(running.contains("reason"));
    // The failure is planted while the client is still held, so the row shows which of the two
    // wins.
    with_inner([&](state::Inner &inner) {
        ASSERT_TRUE(inner.agent_clients.contains(runs));
        inner.agent_failures[runs] = "an agent could not sign in: " + agent_of(runs, "laptop") +
                                     " was refused by " + room_world::kBPerson;
    });
    auto failed = row_of(runs);
    EXPECT_EQ(failed["runnable"], false);
    // The reason reaches the page without raw ids: the own agent's identity becomes "an agent" and
    // the other person's id becomes "(id hidden)".
    EXPECT_EQ(failed["reason"], "an agent could not sign in: an agent was refused by (id hidden)");
    with_inner([&](state::Inner &inner) { inner.agent_failures.erase(runs); });

    // Lent out to the sync step at the moment: still runnable. Its sync reads a room, where the
    // step is held.
    const std::string room = w.room_with("Lent", {"b.db"});
    w.with_a([&](net::Client &a) {
        auto added = a.add(room, {agent_of(runs, "laptop")});
        ASSERT_TRUE(added) << added.error().message();
    });
    {
        LentClient lent(w, runs);
        auto row = row_of(runs);
        // Confirms that the client really was out of the map while the row was made; otherwise the
        // check below would prove nothing.
        with_inner([&](state::Inner &inner) { EXPECT_FALSE(inner.agent_clients.contains(runs)); });
        EXPECT_EQ(row["runnable"], true) << row;
        lent.release();
    }
    with_inner([&](state::Inner &inner) { inner.agent_failures.erase(runs); });
}

TEST_F(Agents, TheComputersOfAnAgent) {
    const std::string room = w.room_with("Computers", {"b.db"});
    // A store file here and no room: this computer alone.
    const std::string lone = new_agent("Lone");
    fs::create_directories(profile() / "agents");
    // One byte that is no database: the file's presence is what counts here, and removing it
    // empties the list again.
    std::ofstream(commands::agent_store_path(profile(), lone)) << "x";
    EXPECT_EQ(row_of(lone)["computers"], nlohmann::json::array({"laptop"}));
    fs::remove(commands::agent_store_path(profile(), lone));
    EXPECT_EQ(row_of(lone)["computers"], nlohmann::json::array());

    // Two computers whose halves differ only in their endings keep them; one alone loses it.
    const std::string pair = new_agent("Pair");
    // Both devices come down to "laptop" without their endings, so the full names are kept to tell
    // them apart. The single agent below has nothing to clash with and shows as "laptop".
    published_elsewhere(pair, "laptop-1a2b3c", room);
    published_elsewhere(pair, "laptop-4d5e6f", room);
    EXPECT_EQ(row_of(pair)["computers"], nlohmann::json::array({"laptop-1a2b3c", "laptop-4d5e6f"}));
    const std::string single = new_agent("Single");
    published_elsewhere(single, "laptop-1a2b3c", room);
    EXPECT_EQ(row_of(single)["computers"], nlohmann::json::array({"laptop"}));
    // Another person's agent with the same id is not this one.
    w.with_a([&](net::Client &a) {
        auto computers =
            commands::agent_computers(a.store(), room_world::kBPerson, pair, "laptop", profile());
        ASSERT_TRUE(computers) << computers.error();
        EXPECT_EQ(*computers, std::vector<std::string>{});
    });
}

TEST_F(Agents, DeletingTakesTheAgentOutOfEveryRoomAndTheDirectoryOnEveryComputer) {
    const std::string first = w.room_with("Delete one", {"b.db"});
    const std::string second = w.room_with("Delete two", {"b.db"});
    const std::string id = new_agent("Doomed");
    // The test does not add A's key to the rooms itself. Saving the setup on A has to bring it
    // into the rooms the agent is already in, which the member counts below confirm.
    set_up_on_second(id, {first, second});
    set_up_on_a(id);
    const std::string on_a = agent_of(id, "laptop");
    const std::string on_second = agent_of(id, "desk2");
    // Both keys must be in both rooms beforehand, or the zeros after the deletion would prove
    // nothing.
    for (const auto &room : {first, second}) {
        auto members = members_at_b(room);
        ASSERT_EQ(std::count(members.begin(), members.end(), on_a), 1) << room;
        ASSERT_EQ(std::count(members.begin(), members.end(), on_second), 1) << room;
    }
    ASSERT_TRUE(fs::exists(commands::agent_store_path(profile(), id)));
    ASSERT_TRUE(setting("agent_setup." + id, true));

    w.count_changed();
    listen_errors();
    auto deleted = w.call("delete_agent", {{"id", id}});
    ASSERT_TRUE(deleted.ok) << deleted.value;
    EXPECT_TRUE(deleted.value.is_null());
    EXPECT_EQ(w.changed(), 1);
    EXPECT_EQ(errors(), std::vector<std::string>{});

    for (const auto &room : {first, second}) {
        auto members = members_at_b(room);
        EXPECT_EQ(std::count(members.begin(), members.end(), on_a), 0) << room;
        EXPECT_EQ(std::count(members.begin(), members.end(), on_second), 0) << room;
    }
    EXPECT_EQ(setting("agent." + id), json::Sorted::parse(R"({"deleted":true})"));
    EXPECT_EQ(setting("agent_setup." + id, true), std::nullopt);
    // SQLite keeps its write-ahead log and shared memory in files beside the database; these have
    // to go with it.
    for (const char *suffix : {"", "-wal", "-shm"})
        EXPECT_FALSE(fs::exists(commands::agent_store_path(profile(), id).string() + suffix))
            << suffix;
    with_inner([&](state::Inner &inner) { EXPECT_FALSE(inner.agent_clients.contains(id)); });
    // The list last sent to the relay must no longer name the agent; find returning the end of the
    // array means it is absent.
    auto told = last("setAgents");
    EXPECT_TRUE(told["agents"].is_array()) << told;
    EXPECT_EQ(std::find(told["agents"].begin(), told["agents"].end(), id), told["agents"].end());
    EXPECT_EQ(lookup(on_a), "no such device");
    EXPECT_EQ(lookup(on_second), "no such device");
    EXPECT_EQ(row_of(id), nullptr);

    // The second computer's next pass takes its own pieces away.
    ASSERT_TRUE(commands::agent_store_path(second_->app->profile, id) != fs::path());
    ASSERT_TRUE(second_->inner().agent_clients.contains(id));
    // The deletion reaches the second computer as a synced setting, so the settings are fetched
    // before reconcile_agents compares them with what is held. Until then its client is in place,
    // as checked above.
    ASSERT_TRUE(second_->inner().client->sync_settings());
    auto reconciled = commands::reconcile_agents(second_->inner(), second_->app->profile);
    ASSERT_TRUE(reconciled) << reconciled.error();
    EXPECT_FALSE(second_->inner().agent_clients.contains(id));
    EXPECT_FALSE(fs::exists(commands::agent_store_path(second_->app->profile, id)));

    // Deleting again goes through every step once more.
    const auto asked = w.test_op("testCount", json::Sorted::parse(R"({"op":"personDevices"})"));
    auto again = w.call("delete_agent", {{"id", id}});
    ASSERT_TRUE(again.ok) << again.value;
    // At least one more question about the person's devices shows that the repeat did not stop at
    // the deleted marker. Other work may ask the relay as well, hence no exact count.
    EXPECT_GE(w.test_op("testCount", json::Sorted::parse(R"({"op":"personDevices"})")),
              asked.get<std::uint64_t>() + 1);
    EXPECT_EQ(setting("agent." + id), json::Sorted::parse(R"({"deleted":true})"));

    // An unknown agent: refused, nothing emitted.
    w.count_changed();
    for (const std::string unknown : {"0123456789ab", "not-an-id"}) {
        auto refused = w.call("delete_agent", {{"id", unknown}});
        EXPECT_FALSE(refused.ok);
        EXPECT_EQ(refused.value, "no such agent");
    }
    EXPECT_EQ(w.changed(), 0);
}

TEST_F(Agents, ANeverSetUpAgentIsDeletedAndARefusedListIsAnErrorEventOnly) {
    const std::string id = new_agent("Plain");
    // The refusal of the list must not fail or undo the deletion: the call succeeds, the deleted
    // marker is stored, and the relay's words appear in an error event.
    script_next("setAgents", "lists are closed");
    const auto asked = w.test_op("testCount", json::Sorted::parse(R"({"op":"personDevices"})"));
    w.count_changed();
    listen_errors();
    auto deleted = w.call("delete_agent", {{"id", id}});
    ASSERT_TRUE(deleted.ok) << deleted.value;
    EXPECT_TRUE(deleted.value.is_null());
    EXPECT_EQ(w.changed(), 1);
    EXPECT_EQ(errors(), std::vector<std::string>{"the relay could not be told which agents this "
                                                 "computer runs: the server refused: lists are "
                                                 "closed"});
    EXPECT_EQ(setting("agent." + id), json::Sorted::parse(R"({"deleted":true})"));
    EXPECT_GE(w.test_op("testCount", json::Sorted::parse(R"({"op":"personDevices"})")),
              asked.get<std::uint64_t>() + 1);
}

TEST_F(Agents, ARemovalRefusedInTheSecondRoomStopsWithTheFirstCleared) {
    std::string one = w.room_with("Stops one", {"b.db"});
    std::string two = w.room_with("Stops two", {"b.db"});
    // The deletion is expected to visit the rooms in the order of their ids, so the smaller id
    // must be the room cleared first and the larger the one that refuses.
    if (two < one)
        std::swap(one, two);
    const std::string id = new_agent("Stubborn");
    set_up_on_a(id);
    w.with_a([&](net::Client &a) {
        for (const auto &room : {one, two})
            ASSERT_TRUE(a.add(room, {agent_of(id, "laptop")}));
    });
    script_next("removal", "not in this room today", two);
    w.count_changed();
    auto refused = w.call("delete_agent", {{"id", id}});
    ASSERT_FALSE(refused.ok);
    const std::string text = refused.value;
    EXPECT_TRUE(text.starts_with("the agent's keys could not be removed from ")) << text;
    EXPECT_NE(text.find("not in this room today"), std::string::npos) << text;
    EXPECT_EQ(w.changed(), 0);
    auto cleared = members_at_b(one);
    EXPECT_EQ(std::count(cleared.begin(), cleared.end(), agent_of(id, "laptop")), 0);
    auto kept = members_at_b(two);
    EXPECT_EQ(std::count(kept.begin(), kept.end(), agent_of(id, "laptop")), 1);
    // The record and the client outlast the failure, so the agent still exists here and its
    // deletion can be asked for again.
    w.with_a([&](net::Client &a) {
        auto record = agents::agent_from_store(a.store(), id);
        ASSERT_TRUE(record && *record);
        EXPECT_FALSE((*record)->deleted);
    });
    with_inner([&](state::Inner &inner) { EXPECT_TRUE(inner.agent_clients.contains(id)); });
}

} // namespace
