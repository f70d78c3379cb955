// The hourly key-reset check against the stand-in relay: who started over since the last check,
// asked 1000 people at a time, each looked up in the directory and recorded as a waiting key
// change; the due test over the client's monotonic instants; answers read strictly.
#include "core/net/fields.h"
#include "core/net/http.h"
#include "core/net/login.h"
#include "core/net/net.h"
#include "core/rooms/group.h"
#include "core/testing/rooms_fixture.h"
#include "core/testing/signed_up_fixture.h"
#include "mls/key_package.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

class KeyResets : public signed_up::People {
protected:
    json::Sorted resets_op(json::Sorted body) { return test_op("testKeyResets", std::move(body)); }
    // The "keyResets" bodies the relay received so far.
    json::Sorted asked() { return resets_op(json::Sorted::object())["asked"]; }
    std::vector<std::string> waiting(const std::string &file) {
        std::vector<std::string> out;
        const auto changes = dev(file).store().waiting_key_changes().value();
        for (const auto &k : changes)
            out.push_back(k.person);
        return out;
    }
    std::int64_t stored_check(const std::string &file) {
        return dev(file).store().key_reset_check().value();
    }
    // ann's room with bob's and cat's desks.
    std::string shared_room() {
        sign_up("ann", {"laptop"});
        sign_up("bob", {"desk"});
        sign_up("cat", {"desk"});
        const auto room = make_room("ann-laptop.db", "Plans");
        add_and_join("ann-laptop.db", room, {"bob-desk.db", "cat-desk.db"});
        return room;
    }
};

TEST_F(KeyResets, TheCheckIsDueHourlyAfterTheLaterOfSuccessAndFailure) {
    sign_up("ann", {"laptop"});
    auto &a = dev("ann-laptop.db");
    EXPECT_TRUE(a.key_reset_check_due()) << "never checked";

    const auto t0 = Clock::now();
    a.note_key_reset_check(true, t0);
    EXPECT_FALSE(a.key_reset_check_due(t0 + 3599s));
    EXPECT_TRUE(a.key_reset_check_due(t0 + 3600s));

    // A failure ten minutes later counts from the failure.
    a.note_key_reset_check(false, t0 + 600s);
    EXPECT_FALSE(a.key_reset_check_due(t0 + 3600s));
    EXPECT_FALSE(a.key_reset_check_due(t0 + 4199s));
    EXPECT_TRUE(a.key_reset_check_due(t0 + 4200s));

    // Without an instant the client's steady clock is read. A reconnect makes the check due at
    // once: a reset made while the device was away was not pushed to it.
    EXPECT_FALSE(a.key_reset_check_due());
    ASSERT_TRUE(a.connect());
    EXPECT_TRUE(a.key_reset_check_due());
    EXPECT_TRUE(a.key_reset_check_due(t0 + 600s));
}

TEST_F(KeyResets, APassRecordsWhoStartedOverAndStoresTheRelaysTime) {
    const auto room = shared_room();
    auto &a = dev("ann-laptop.db");
    const Bytes old_key = a.store().person_account_key(person["cat"]).value().value();
    EXPECT_EQ(stored_check("ann-laptop.db"), 0);

    // Only ann's own devices: nothing to ask.
    sign_up("dan", {"desk"});
    auto &d = dev("dan-desk.db");
    make_room("dan-desk.db", "Alone");
    const auto before_alone = count("keyResets");
    ASSERT_TRUE(d.check_key_resets().value().empty());
    EXPECT_EQ(count("keyResets"), before_alone);
    EXPECT_FALSE(d.key_reset_check_due());
    EXPECT_EQ(stored_check("dan-desk.db"), 0);

    start_over("cat", "attic");
    const Bytes new_key = dev("cat-attic.db").store().account_key_public().value().value();
    ASSERT_NE(new_key, old_key);

    const auto from = net::now_ms().value();
    auto r = pass("ann-laptop.db");
    const auto to = net::now_ms().value();
    EXPECT_EQ(r.key_reset_people, std::vector<std::string>{person["cat"]});
    EXPECT_FALSE(r.key_reset_error);
    EXPECT_EQ(waiting("ann-laptop.db"), std::vector<std::string>{person["cat"]});
    auto change = a.store().waiting_key_changes().value().front();
    EXPECT_EQ(change.old_key, old_key);
    EXPECT_EQ(change.new_key, new_key);
    EXPECT_EQ(a.store().person_account_key(person["cat"]).value(), old_key) << "still pinned";
    // The first check sent since 0 and stored the relay's time of the answer.
    const auto first = asked().back();
    EXPECT_EQ(first["since"], 0);
    std::vector<std::string> asked_people{person["bob"], person["cat"]};
    std::ranges::sort(asked_people);
    EXPECT_EQ(first["people"].get<std::vector<std::string>>(), asked_people);
    EXPECT_GE(stored_check("ann-laptop.db"), from);
    EXPECT_LE(stored_check("ann-laptop.db"), to);

    // Not due again within the hour; once due, it asks from the stored time and learns nothing
    // new, since cat started over before it.
    const auto checks = count("keyResets");
    pass("ann-laptop.db");
    EXPECT_EQ(count("keyResets"), checks);
    a.note_key_reset_check(true, Clock::now() - 3600s);
    const auto since = stored_check("ann-laptop.db");
    auto again = pass("ann-laptop.db");
    EXPECT_TRUE(again.key_reset_people.empty());
    EXPECT_EQ(asked().back()["since"], since);
    (void)room;
}

TEST_F(KeyResets, PeopleAreAskedAThousandAtATimeAndAFailedChunkMovesNothing) {
    sign_up("ann", {"laptop"});
    sign_up("cat", {"desk"});
    const auto room = make_room("ann-laptop.db", "Plans");
    add_and_join("ann-laptop.db", room, {"cat-desk.db"});
    auto &a = dev("ann-laptop.db");

    // A room of this device alone with 2,499 more people, made here and never sent: their ids
    // sort after every hexadecimal one, so cat is in the first chunk.
    rooms_fixture::make_group(a.store(), "crowd");
    {
        auto p = a.store().provider();
        auto g = rooms::group_in(p, a.store().conn(), "crowd");
        ASSERT_TRUE(g) << g.error().message();
        mls::CommitOptions options;
        mls::KeyPackageOptions kp_options;
        kp_options.lifetime =
            mls::lifetime_around(static_cast<std::uint64_t>(std::time(nullptr)), 3600, 86400);
        for (int i = 0; i < 2499; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "p%04d/desk", i);
            mls::Credential credential;
            credential.identity.assign(name, name + std::strlen(name));
            auto kp = mls::make_key_package(p.suite(), credential,
                                            p.suite().generate_signature_key_pair(), kp_options);
            ASSERT_TRUE(kp);
            options.proposals.push_back(mls::Proposal{mls::Add{kp->key_package}});
        }
        ASSERT_TRUE(g->commit(p, options));
        ASSERT_TRUE(g->merge_pending_commit(p));
    }
    ASSERT_EQ(a.store().members("crowd").value().size(), 2500u);

    // Nobody reset yet; the smallest answer time is kept.
    json::Sorted setup = json::Sorted::object();
    setup["answerAt"] = std::vector<std::int64_t>{300, 200, 400};
    resets_op(setup);
    const auto before = asked().size();
    auto found = a.check_key_resets();
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_TRUE(found->empty());
    auto bodies = asked();
    ASSERT_EQ(bodies.size(), before + 3);
    std::vector<std::string> all;
    for (std::size_t i = 0; i < 3; ++i) {
        const auto &b = bodies[before + i];
        EXPECT_EQ(b["since"], 0);
        EXPECT_EQ(b["people"].size(), (std::vector<std::size_t>{1000, 1000, 500})[i]);
        for (const auto &p : b["people"])
            all.push_back(p.get<std::string>());
    }
    EXPECT_TRUE(std::ranges::is_sorted(all));
    EXPECT_EQ(std::set<std::string>(all.begin(), all.end()).size(), 2500u);
    EXPECT_EQ(all.front(), person["cat"]);
    EXPECT_EQ(stored_check("ann-laptop.db"), 200);

    // cat starts over; the second chunk fails: cat's change stays recorded, the time stays.
    start_over("cat", "attic");
    json::Sorted fail = json::Sorted::object();
    fail["failAfter"] = 1;
    fail["err"] = "the relay is busy";
    resets_op(fail);
    auto failed = a.check_key_resets();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(),
              "the server refused: the relay refused the key reset check: the relay is busy");
    EXPECT_EQ(asked().back()["since"], 200);
    EXPECT_EQ(waiting("ann-laptop.db"), std::vector<std::string>{person["cat"]});
    EXPECT_EQ(stored_check("ann-laptop.db"), 200);
}

TEST_F(KeyResets, AnswersAreReadStrictly) {
    const auto room = shared_room();
    auto &a = dev("ann-laptop.db");
    struct Case {
        const char *reply;
        const char *message;
    };
    const Case cases[] = {
        {R"({"ok": {"people": [], "at": -1}})",
         "the server sent something unexpected: a keyResets answer has a negative time"},
        {R"({"ok": {"people": [], "at": 1.5}})",
         "the server sent something unexpected: a keyResets answer has no time"},
        {R"({"ok": {"people": []}})",
         "the server sent something unexpected: a keyResets answer has no time"},
        {R"({"ok": {"people": [], "at": 9223372036854775808}})",
         "the server sent something unexpected: a keyResets answer has no time"},
        {R"({"ok": {"at": 5}})",
         "the server sent something unexpected: a keyResets answer has no people list"},
        {R"({"ok": {"people": [7], "at": 5}})",
         "the server sent something unexpected: a keyResets answer names something that is "
         "not an account id"},
        {R"({"err": "not now"})",
         "the server refused: the relay refused the key reset check: not now"},
    };
    for (const auto &c : cases) {
        script("keyResets", json::Sorted::parse(c.reply));
        auto r = a.check_key_resets();
        ASSERT_FALSE(r) << c.reply;
        EXPECT_EQ(r.error().message(), c.message) << c.reply;
        EXPECT_EQ(stored_check("ann-laptop.db"), 0) << c.reply;
    }
    EXPECT_EQ(net::key_resets_answer(json::Sorted::parse(R"({"people": ["x"], "at": 0})"))->at, 0);
    EXPECT_EQ(net::smallest_key_reset_at({}), std::nullopt);
    EXPECT_EQ(net::smallest_key_reset_at({7, -2, 3}), -2);

    // A directory answer about someone else, or without an account key, ends the check.
    script("keyResets",
           json::Sorted::parse(R"({"ok": {"people": [")" + person["bob"] + R"("], "at": 5}})"));
    json::Sorted other = json::Sorted::object();
    other["ok"] = json::Sorted::parse(R"({"person": ")" + person["cat"] +
                                      R"(", "nickname": "cat.123", "accountKey": ")" +
                                      std::string(64, 'a') + R"(", "devices": []})");
    script("personDevices", other);
    auto wrong = a.check_key_resets();
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().message(), "the server sent something unexpected: the server "
                                       "answered a different person than asked for");
    script("keyResets",
           json::Sorted::parse(R"({"ok": {"people": [")" + person["bob"] + R"("], "at": 5}})"));
    script("personDevices", json::Sorted::parse(R"({"ok": {"person": ")" + person["bob"] +
                                                R"(", "nickname": "bob.123", "devices": []}})"));
    auto keyless = a.check_key_resets();
    ASSERT_FALSE(keyless);
    EXPECT_EQ(keyless.error().message(), "the server sent something unexpected: the directory "
                                         "answer for " +
                                             person["bob"] + " is missing its account key");
    EXPECT_TRUE(waiting("ann-laptop.db").empty());

    // In a pass a failed check is recorded and the pass goes on; the next pass within the hour
    // does not check again.
    a.note_key_reset_check(false, Clock::now() - 3600s);
    script_err("keyResets", "not now");
    auto r = pass("ann-laptop.db");
    EXPECT_EQ(r.key_reset_error,
              std::optional<std::string>(
                  "the server refused: the relay refused the key reset check: not now"));
    const auto checks = count("keyResets");
    EXPECT_FALSE(pass("ann-laptop.db").key_reset_error);
    EXPECT_EQ(count("keyResets"), checks);
    (void)room;
}

TEST_F(KeyResets, TheResetRequestGivesTheAccountANewKeyAndDropsItsDevices) {
    sign_up("ann", {"laptop"});
    sign_up("cat", {"desk"});
    auto http = net::HttpClient::make(10s);
    ASSERT_TRUE(http);
    auto post = [&](const std::string &body, std::optional<std::string> bearer,
                    const std::string &method = "POST") {
        net::HttpRequest req;
        req.method = method;
        req.url = relay->base() + "/account/reset";
        req.body = body;
        req.header("content-type", "application/json");
        if (bearer)
            req.header("authorization", *bearer);
        login::protocol(req);
        auto res = http->send(req);
        EXPECT_TRUE(res) << res.error().message();
        return res.value_or(net::HttpResponse{});
    };
    const std::string bearer = sessions.at("cat").bearer();
    const std::string key_body = R"({"accountKey": ")" + std::string(64, 'b') + R"("})";
    EXPECT_EQ(post(key_body, std::nullopt).status, 401);
    EXPECT_EQ(post(key_body, "Bearer " + std::string(64, '0')).status, 401);
    EXPECT_EQ(post(R"({"accountKey": "B"})", bearer).status, 400);
    EXPECT_EQ(post(R"({"accountKey": ")" + std::string(64, 'B') + R"("})", bearer).status, 400);
    EXPECT_EQ(post("[]", bearer).status, 400);
    EXPECT_EQ(post(key_body, bearer, "GET").status, 405);
    auto &a = dev("ann-laptop.db");
    EXPECT_EQ(a.person_devices(person["cat"]).value(), std::vector<std::string>{id("cat-desk.db")});

    // A store that holds an identity cannot start over; the relay is not asked.
    auto &desk = dev("cat-desk.db");
    auto refused = desk.start_over(sessions.at("cat"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "refused: this store is not empty; finish the restore or start with an empty store");

    start_over("cat", "attic");
    const Bytes new_key = dev("cat-attic.db").store().account_key_public().value().value();
    EXPECT_FALSE(dev("cat-attic.db").store().start_over_pending().value());
    EXPECT_EQ(a.person_devices(person["cat"]).value(),
              std::vector<std::string>{id("cat-attic.db")});
    json::Sorted lookup = json::Sorted::object();
    lookup["identity"] = id("cat-desk.db");
    EXPECT_EQ(a.request("lookup", lookup)->err, std::optional<std::string>("no such device"));
    json::Sorted who = json::Sorted::object();
    who["person"] = person["cat"];
    auto answer = a.request("personDevices", who)->ok_value;
    EXPECT_EQ(answer["accountKey"], net::hex(new_key));
    auto reconnected = desk.connect();
    ASSERT_FALSE(reconnected);
    EXPECT_EQ(reconnected.error().message(),
              "this device is not known to quendal: this computer was signed out of your account");

    // The same key again changes nothing: the device published since stays.
    EXPECT_EQ(post(R"({"accountKey": ")" + net::hex(new_key) + R"("})", bearer).status, 200);
    EXPECT_EQ(a.person_devices(person["cat"]).value(),
              std::vector<std::string>{id("cat-attic.db")});
}

// Cat starts over: cat's old desk is signed out at once, the members of the rooms cat was in hear
// of the reset and their next check is due at once, and someone who shares no room hears nothing.
TEST_F(KeyResets, AResetSignsTheOldDevicesOutAndTellsWhoSharesARoom) {
    shared_room();
    sign_up("dan", {"desk"});
    auto &a = dev("ann-laptop.db"), &old_desk = dev("cat-desk.db"), &d = dev("dan-desk.db");
    a.note_key_reset_check(true);
    ASSERT_FALSE(a.key_reset_check_due());

    start_over("cat", "attic");
    // Pushes and the close went out before the relay answered the reset; a reply on the same
    // connection comes after them.
    auto round_trip = [](net::Client &c) {
        json::Sorted who = json::Sorted::object();
        who["person"] = std::string(32, 'f');
        (void)c.request("personDevices", who);
        c.drain_incoming();
    };
    const auto until = Clock::now() + 10s;
    while (!old_desk.is_dead() && Clock::now() < until) {
        old_desk.drain_incoming();
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(old_desk.is_dead()) << "the old desk's connection is still open";
    EXPECT_TRUE(std::ranges::any_of(old_desk.notices(), [](const net::Notice &n) {
        const auto *e = n.get<net::Notice::Error>();
        return e &&
               e->message.find("this computer was signed out of your account") != std::string::npos;
    }));

    auto told = [](net::Client &c, const std::string &who) {
        return std::ranges::any_of(c.notices(), [&](const net::Notice &n) {
            const auto *k = n.get<net::Notice::KeyReset>();
            return k && k->person == who;
        });
    };
    round_trip(a);
    round_trip(d);
    EXPECT_TRUE(told(a, person["cat"]));
    EXPECT_FALSE(told(d, person["cat"]));
    EXPECT_TRUE(a.peek_notices());
    a.take_key_reset_notices();
    EXPECT_FALSE(told(a, person["cat"]));
    EXPECT_TRUE(a.key_reset_check_due());
}

} // namespace
