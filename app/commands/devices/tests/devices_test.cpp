// The devices commands on people signed up through the stand-in relay, each device a real store
// with its published directory entry: the rows and their shown names, the own-device count, and
// taking a device off the account with the sync and the events that follow.
#include "app/commands/devices/devices.h"

#include "app/common/runtime.h"
#include "app/common/ui_error.h"
#include "core/net/link_session.h"
#include "core/net/linking.h"
#include "core/net/new_device_link.h"
#include "core/testing/signed_up_fixture.h"
#include "desktop/bridge.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#ifdef QUENDAL_TEST_HOOKS
namespace {

using nlohmann::json;

TEST(CountsAsPersonDevice, OnlyAPersonsDeviceCounts) {
    const std::string p(32, 'a');
    struct Case {
        std::string identity;
        bool counts;
    } cases[] = {
        {p + "/laptop", true},
        {p + "/agent.0123456789ab.laptop", false},
        {"quendal-connector/" + p, false},
        {"quendal-connector/", false},
        {"quendal-connector", false}, // neither form
        {"laptop", false},
        {p + "/", false},
        {"", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(commands::counts_as_person_device(c.identity), c.counts) << c.identity;
}

class Devices : public signed_up::People {
protected:
    void SetUp() override {
        People::SetUp();
        desktop::clear_recorded_events();
    }
    // The account state of the program on the device's store: its client signed in.
    std::unique_ptr<state::Account> account_on(const std::string &file) {
        auto &client = dev(file);
        auto account = std::make_unique<state::Account>();
        account->inner.server = relay->base();
        account->inner.client.emplace(std::move(client));
        account->inner.connected = true;
        clients.erase(file);
        return account;
    }
    // A test request through a device of another person, "zed".
    ::json::Sorted relay_op(const std::string &op, ::json::Sorted body) {
        if (!person.contains("zed"))
            sign_up("zed", {"pc"}, false);
        auto reply = dev("zed-pc.db").request(op, std::move(body));
        EXPECT_TRUE(reply) << reply.error().message();
        EXPECT_FALSE(reply && reply->err) << *reply->err;
        return reply ? reply->ok_value : ::json::Sorted{};
    }
    void next_reply(const std::string &op, ::json::Sorted reply) {
        relay_op("testNext", {{"op", op}, {"reply", std::move(reply)}});
    }
    std::uint64_t count(const std::string &op) {
        return relay_op("testCount", {{"op", op}}).get<std::uint64_t>();
    }
    // Links a new device `half` of `name` to the device in `file` with a typed code, both
    // sides on the relay; gives the new device's client.
    std::optional<net::Client> link(const std::string &name, const std::string &file,
                                    const std::string &half) {
        using namespace std::chrono_literals;
        auto st = store::Store::open(dir / (name + "-" + half + ".db"), test_support::key(), false);
        EXPECT_TRUE(st) << st.error().message();
        if (!st)
            return std::nullopt;
        EXPECT_TRUE(st->create_identity(person[name] + "/" + half));
        auto begun = login::start_test(relay->base(), name);
        EXPECT_TRUE(begun) << begun.error().message();
        auto signed_in = login::wait(std::move(begun->started), begun->verifier);
        EXPECT_TRUE(signed_in) << signed_in.error().message();
        if (!begun || !signed_in)
            return std::nullopt;
        auto job = net::NewDeviceLink::with_code(
            std::move(*st), relay->base(), std::get<login::Session>(signed_in->value), "123456");
        EXPECT_TRUE(job) << job.error().message();
        if (!job)
            return std::nullopt;
        net::NewDeviceTiming timing;
        timing.frame = 20s;
        timing.open = 5s;
        job->set_timing(timing);
        net::Timing fast;
        fast.request = 10s;
        job->set_client_timing(fast);
        job->set_prepare_client([](net::Client &c) {
            c.set_incoming_check([](const std::vector<std::string> &) { return false; });
            c.note_key_package_top_up(true);
        });
        auto session = dev(file).open_pairing("code", linking::Password::code("123456"));
        EXPECT_TRUE(session) << session.error().message();
        if (!session)
            return std::nullopt;
        session->ready_wait = 20s;
        auto linked = std::async(std::launch::async, [job = std::move(*job)]() mutable {
            return std::move(job).run("new desk");
        });
        const auto until = std::chrono::steady_clock::now() + 20s;
        net::Result<std::optional<net::LinkCandidate>> candidate = std::nullopt;
        do
            candidate = dev(file).link_poll(*session, 500ms);
        while (candidate && !*candidate && std::chrono::steady_clock::now() < until);
        EXPECT_TRUE(candidate && *candidate)
            << (candidate ? "no candidate" : candidate.error().message());
        if (candidate && *candidate) {
            auto approved = dev(file).link_approve(std::move(*session));
            EXPECT_TRUE(approved) << approved.error().message();
        }
        auto client = linked.get();
        EXPECT_TRUE(client) << client.error().message();
        if (!client)
            return std::nullopt;
        return std::move(*client);
    }
    static json answer(const dispatcher::Result &r) {
        return r ? json::parse(r->dump()) : json("error: " + r.error().text());
    }
    // The events emitted since the last look, as "event payload".
    static std::vector<std::string> events() {
        std::vector<std::string> out;
        for (const auto &e : desktop::recorded_events())
            out.push_back(e.event + " " + e.payload);
        desktop::clear_recorded_events();
        return out;
    }
};

TEST_F(Devices, RowsAndShownNamesOnRealHalves) {
    struct Case {
        std::vector<std::string> halves; // signed up in this order; the first is in use
        std::vector<std::pair<std::string, std::string>> rows; // id and name, directory order
        std::string device_name;
    } cases[] = {
        {{"laptop-1a2b3c", "desk"}, {{"desk", "desk"}, {"laptop-1a2b3c", "laptop"}}, "laptop"},
        {{"laptop-1a2b3c", "laptop-4d5e6f"},
         {{"laptop-1a2b3c", "laptop-1a2b3c"}, {"laptop-4d5e6f", "laptop-4d5e6f"}},
         "laptop"},
        {{"laptop-1a2b3c", "laptop"},
         {{"laptop", "laptop"}, {"laptop-1a2b3c", "laptop-1a2b3c"}},
         "laptop"},
        {{"laptop-1A2B3C"}, {{"laptop-1A2B3C", "laptop-1A2B3C"}}, "laptop-1A2B3C"},
    };
    int n = 0;
    for (const auto &c : cases) {
        const std::string name = "p" + std::to_string(++n);
        SCOPED_TRACE(name);
        sign_up(name, c.halves, false);
        auto account = account_on(name + "-" + c.halves.front() + ".db");
        json want = json::array();
        for (const auto &[id, shown] : c.rows)
            want.push_back({{"id", id},
                            {"name", shown},
                            {"current", id == c.halves.front()},
                            {"agentKey", false}});
        // Without a pinned nickname the rows have none.
        EXPECT_EQ(answer(commands::devices(*account)), want);
        EXPECT_EQ(account->inner.own_device_count, c.halves.size());
        EXPECT_EQ(answer(commands::device_name(*account)), c.device_name);
    }
    EXPECT_TRUE(events().empty());
}

TEST_F(Devices, AgentsAreRowsButNotOwnDevices) {
    sign_up("ann", {"laptop", "desk"}, false);
    const std::string &ann = person["ann"];
    auto account = account_on("ann-laptop.db");
    auto &store = account->inner.client->store();
    ASSERT_TRUE(store.set_own_nickname("ann.123"));
    const std::string agent = ann + "/agent.0123456789ab.laptop";
    relay_op("testDirectory", {{"person", ann}, {"listAlso", ::json::Sorted::array({agent})}});

    auto rows = answer(commands::devices(*account));
    const json want = {
        {{"id", "agent.0123456789ab.laptop"},
         {"name", "agent.0123456789ab.laptop"},
         {"nickname", "ann.123"},
         {"current", false},
         {"agentKey", true}},
        {{"id", "desk"},
         {"name", "desk"},
         {"nickname", "ann.123"},
         {"current", false},
         {"agentKey", false}},
        {{"id", "laptop"},
         {"name", "laptop"},
         {"nickname", "ann.123"},
         {"current", true},
         {"agentKey", false}},
    };
    EXPECT_EQ(rows, want);
    // The keys in their order.
    EXPECT_EQ(
        commands::to_json(commands::Device{"desk", "desk", "ann.123", false, false}).dump(),
        R"({"id":"desk","name":"desk","nickname":"ann.123","current":false,"agentKey":false})");
    EXPECT_EQ(account->inner.own_device_count, 2u);

    // A connector's identity is no device of the person: the directory's answer is not taken,
    // and the count stays as the last success left it.
    relay_op("testDirectory",
             {{"person", ann},
              {"listAlso", ::json::Sorted::array({agent, "quendal-connector/" + ann})}});
    auto failed = answer(commands::devices(*account));
    EXPECT_TRUE(failed.get<std::string>().starts_with(
        "error: the devices could not be read: the server sent something unexpected: "))
        << failed;
    EXPECT_EQ(account->inner.own_device_count, 2u);
}

TEST_F(Devices, TheListAsLastReadIsReadAgainOnceTheAccountIsFree) {
    sign_up("ann", {"laptop"}, false);
    const std::string &ann = person["ann"];
    std::shared_ptr<state::Account> account = account_on("ann-laptop.db");
    const json first = answer(commands::devices_read_again(account));
    ASSERT_EQ(first.size(), 1u) << first;
    EXPECT_TRUE(events().empty());
    const auto asked = count("personDevices");
    const std::string agent = ann + "/agent.0123456789ab.laptop";
    relay_op("testDirectory", {{"person", ann}, {"listAlso", ::json::Sorted::array({agent})}});
    // Whether a read again is still to come or has ended.
    const auto read_again_ended = [&] {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (account->devices_reading_again && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return !account->devices_reading_again;
    };

    // While another holds the account, the list as last read answers at once, without the
    // relay; one read again waits for the account.
    {
        state::AccountLock held(account->mutex);
        EXPECT_EQ(answer(commands::devices_read_again(account)), first);
        EXPECT_EQ(answer(commands::devices_read_again(account)), first);
        EXPECT_EQ(count("personDevices"), asked);
        EXPECT_TRUE(account->devices_reading_again);
        EXPECT_TRUE(events().empty());
    }
    // Once the account is free the relay is asked once; its list differs: "changed".
    ASSERT_TRUE(read_again_ended());
    EXPECT_EQ(count("personDevices"), asked + 1);
    EXPECT_EQ(events(), std::vector<std::string>{"changed null"});
    {
        state::AccountLock held(account->mutex);
        EXPECT_EQ(account->inner.own_device_count, 1u);
        ASSERT_TRUE(account->inner.devices_listed);
        EXPECT_EQ(account->inner.devices_listed->size(), 2u);
    }

    // The list as last read is now the relay's; read again, it is the same: no event.
    {
        state::AccountLock held(account->mutex);
        auto rows = answer(commands::devices_read_again(account));
        ASSERT_EQ(rows.size(), 2u) << rows;
        EXPECT_EQ(rows[0]["agentKey"], true);
    }
    ASSERT_TRUE(read_again_ended());
    EXPECT_EQ(count("personDevices"), asked + 2);
    EXPECT_TRUE(events().empty());

    // A read again that fails leaves the list and says nothing.
    {
        state::AccountLock held(account->mutex);
        next_reply("personDevices", {{"err", "not now"}});
        EXPECT_EQ(answer(commands::devices_read_again(account)).size(), 2u);
    }
    ASSERT_TRUE(read_again_ended());
    EXPECT_EQ(count("personDevices"), asked + 3);
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(answer(commands::devices(*account)).size(), 2u);
}

TEST_F(Devices, AReadAgainStillWaitingWhenTheProgramClosesIsStoppedAndJoined) {
    sign_up("ann", {"laptop"}, false);
    std::shared_ptr<state::Account> account = account_on("ann-laptop.db");
    const json first = answer(commands::devices_read_again(account));
    ASSERT_EQ(first.size(), 1u) << first;
    const auto asked = count("personDevices");

    std::future<void> closed;
    {
        // The read again waits for the account while the program closes.
        state::AccountLock held(account->mutex);
        EXPECT_EQ(answer(commands::devices_read_again(account)), first);
        ASSERT_TRUE(account->devices_reading_again);
        // A thread started after it learns of the stop once the read's thread has.
        std::promise<void> stopping;
        runtime::threads().start([&stopping](std::stop_token stop) {
            std::stop_callback told(stop, [&stopping] { stopping.set_value(); });
            while (!runtime::stop_requested())
                runtime::sleep_for(std::chrono::hours(24));
        });
        closed = std::async(std::launch::async, [] { runtime::threads().stop_and_join(); });
        stopping.get_future().wait();
    }
    // Once it has the account it ends without asking the relay, and the exit's join returns.
    closed.get();
    EXPECT_EQ(runtime::threads().running(), 0u);
    EXPECT_FALSE(account->devices_reading_again);
    EXPECT_EQ(count("personDevices"), asked);
    EXPECT_TRUE(events().empty());
}

TEST_F(Devices, RemovingADevice) {
    // The desk is linked to the laptop; the old device was signed up beside it.
    sign_up("ann", {"laptop", "old"}, false);
    const std::string &ann = person["ann"];
    const auto room = dev("ann-laptop.db").create_room("Ours");
    ASSERT_TRUE(room) << room.error().message();
    {
        auto desk = link("ann", "ann-laptop.db", "desk");
        ASSERT_TRUE(desk);
        auto rooms = desk->store().rooms();
        ASSERT_TRUE(rooms) << rooms.error().message();
        EXPECT_EQ(*rooms, std::vector<std::string>{*room});
    }
    auto account = account_on("ann-laptop.db");

    // Blank ids and this device's own half go nowhere: no lock, no relay.
    {
        std::lock_guard held(account->mutex);
        EXPECT_EQ(answer(commands::remove_device(*account, " \t\u2003")),
                  "error: a device is needed");
    }
    EXPECT_EQ(answer(commands::remove_device(*account, "  laptop ")),
              "error: this is the device you are using");
    EXPECT_EQ(count("removeDevice"), 0u);
    EXPECT_TRUE(events().empty());

    // The relay takes the device off: it is no longer listed and can no longer sign in.
    EXPECT_EQ(answer(commands::remove_device(*account, " desk ")), 1);
    EXPECT_EQ(events(), std::vector<std::string>{"changed null"});
    auto listed = answer(commands::devices(*account));
    ASSERT_EQ(listed.size(), 2u) << listed;
    EXPECT_EQ(listed[0]["id"], "laptop");
    EXPECT_EQ(listed[1]["id"], "old");
    {
        auto st = store::Store::open(store_path("ann-desk.db"), test_support::key(), true);
        ASSERT_TRUE(st) << st.error().message();
        auto desk = net::Client::make(std::move(*st), relay->base(), net::own_store_services());
        ASSERT_TRUE(desk) << desk.error().message();
        auto connected = desk->connect();
        ASSERT_FALSE(connected);
        EXPECT_EQ(connected.error().code(), net::close_unknown_device);
    }

    // An answer with an empty list is a removal of nothing: still synced and "changed".
    const auto reads = count("read");
    EXPECT_EQ(answer(commands::remove_device(*account, "never-was")), 0);
    EXPECT_GT(count("read"), reads);
    EXPECT_EQ(events(), std::vector<std::string>{"changed null"});

    // Refusals and malformed answers fail without "changed".
    struct Case {
        ::json::Sorted reply;
        std::string text;
    } failures[] = {
        {{{"err", "not now"}}, "the server refused: not now"},
        {{{"refused", "no"}}, "the server refused: no"},
        {{{"ok", {{"gone", ::json::Sorted::array()}}}},
         "the server sent something unexpected: the removeDevice answer has no removed list"},
        {{{"ok", {{"removed", "old"}}}},
         "the server sent something unexpected: the removeDevice answer has no removed list"},
        {{{"ok", {{"removed", {ann + "/old", 7}}}}},
         "the server sent something unexpected: the removeDevice answer holds an identity that "
         "is not a string"},
    };
    for (const auto &f : failures) {
        next_reply("removeDevice", f.reply);
        EXPECT_EQ(answer(commands::remove_device(*account, "old")),
                  "error: the device could not be removed: " + f.text)
            << f.reply.dump();
        EXPECT_TRUE(events().empty());
    }

    // A failing sync after the removal is one "error" before "changed"; the count still comes.
    next_reply("read", {{"ok", "not a page"}});
    EXPECT_EQ(answer(commands::remove_device(*account, "old")), 1);
    auto seen = events();
    ASSERT_EQ(seen.size(), 2u) << json(seen);
    EXPECT_TRUE(seen[0].starts_with(
        "error \"the device was removed, but syncing after it failed: the server sent something "
        "unexpected: "))
        << seen[0];
    EXPECT_EQ(seen[1], "changed null");
    EXPECT_EQ(answer(commands::devices(*account)).size(), 1u);
    EXPECT_EQ(account->inner.own_device_count, 1u);
}

TEST_F(Devices, TheRelayRemovesTheAgentsOnTheDevice) {
    sign_up("ann", {"laptop", "desk"}, false);
    const std::string &ann = person["ann"];
    auto &laptop = dev("ann-laptop.db");
    // Agents published on both devices, each with a key of its own.
    for (const std::string device : {"desk", "laptop"}) {
        const std::string agent = ann + "/agent.0123456789ab." + device;
        const std::vector<std::uint8_t> key(32, static_cast<std::uint8_t>(device.size()));
        auto vouch = laptop.store().vouch_agent(agent, key);
        ASSERT_TRUE(vouch) << vouch.error().message();
        auto published = laptop.publish_agent_device(agent, key, *vouch);
        ASSERT_TRUE(published) << published.error().message();
    }
    auto other = laptop.remove_device("bob/pc");
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().message(),
              "the server refused: \"bob/pc\" is not an identity of " + ann);

    auto removed = laptop.remove_device(ann + "/desk");
    ASSERT_TRUE(removed) << removed.error().message();
    EXPECT_EQ(*removed,
              (std::vector<std::string>{ann + "/agent.0123456789ab.desk", ann + "/desk"}));
    auto left = laptop.person_devices(ann);
    ASSERT_TRUE(left) << left.error().message();
    EXPECT_EQ(*left,
              (std::vector<std::string>{ann + "/agent.0123456789ab.laptop", ann + "/laptop"}));
}

} // namespace
#endif
