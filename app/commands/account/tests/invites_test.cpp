// Invitations on people signed up through the stand-in relay, which keeps them: the round trip
// of making, mailing, listing and taking back, the allowance, the relay's malformed answers as
// the commands word them, and the e-mail rule.
#include "app/commands/account/invites.h"

#include "app/commands/account/fault_report.h"
#include "app/commands/devices/devices.h"
#include "app/common/commands.h"
#include "core/testing/signed_up_fixture.h"

#include <gtest/gtest.h>

#include <mutex>

#ifdef QUENDAL_TEST_HOOKS
namespace {

using nlohmann::json;

// Pins the address rule as the table shows it: blanks around the text are ignored, the ideographic
// space U+3000 among them, while blanks inside it are refused. There must be exactly one "@" with
// something before it, and the last "." after it needs text on both sides.
TEST(ValidInviteEmail, TheRule) {
    const std::string name = "ada";
    const std::string domain = "@example.org";
    // The domain part is 12 bytes, so 242 letters "a" bring the address to exactly 254; the table
    // adds one more "a" to step over the limit.
    const std::string at_254 = std::string(254 - domain.size(), 'a') + domain;
    std::string wide; // 254 characters, two bytes each before the "@"
    // The loop stops at 484 bytes, which is 242 two-byte characters. With the domain that makes
    // 254 characters but 496 bytes, so the valid row below passes only if the limit counts
    // characters, not bytes.
    while (wide.size() < (254 - domain.size()) * 2)
        wide += "\xC3\xA9";
    struct Case {
        std::string text;
        bool valid;
    } cases[] = {
        {"ada@example.org", true},
        {" \t ada@example.org \n\u3000", true},
        {"a@b.c", true},
        {"a@b.c.d", true},
        {"a@.b.c", true}, // only the last "." counts
        {at_254, true},
        {"a" + at_254, false},
        {wide + domain, true},
        {"\xC3\xA9" + wide + domain, false},
        {"ada@example", false},
        {"ada@.org", false},
        {"ada@example.", false},
        {"ada@exa@mple.org", false},
        {"ada@@example.org", false},
        {"a da@example.org", false},
        {"ada@exam\u00a0ple.org", false},
        {"ada@example.org\tx", false},
        {"@example.org", false},
        {"ada@", false},
        {"ada", false},
        {"", false},
        {"   ", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(commands::valid_invite_email(c.text), c.valid) << c.text;
}

// Compares dumped text rather than parsed values, because the order of the keys is part of what is
// checked. In the second row the empty optionals vanish, while takenBack is written even when
// false and a created of -1 goes through unchanged.
TEST(InviteViews, KeysInOrderAndAbsentOnesLeftOut) {
    EXPECT_EQ(commands::to_json(commands::InvitesView{
                                    1, 5, 9, {{"i1", 2, 3, 4, true}, {"i2", -1, {}, {}, false}}})
                  .dump(),
              R"({"left":1,"perMonth":5,"nextAt":9,"invites":[)"
              R"({"id":"i1","created":2,"expires":3,"usedAt":4,"takenBack":true},)"
              R"({"id":"i2","created":-1,"takenBack":false}]})");
    // Zero is a value and stays in the output; only an empty optional such as nextAt is dropped.
    EXPECT_EQ(commands::to_json(commands::InvitesView{0, 0, {}, {}}).dump(),
              R"({"left":0,"perMonth":0,"invites":[]})");
    EXPECT_EQ(commands::to_json(commands::NewInviteView{"i", "https://x/join/c", 7}).dump(),
              R"({"id":"i","link":"https://x/join/c","expires":7})");
    EXPECT_EQ(commands::to_json(commands::NewInviteView{"i", "l", {}}).dump(),
              R"({"id":"i","link":"l"})");
}

// Gives each test a state::Account that already holds ann's live connection, so the commands run
// as they would after a sign-in. The tests steer the relay with relay_op and compare what the
// commands return through answer.
class Invites : public signed_up::People {
protected:
    void SetUp() override {
        People::SetUp();
        sign_up("ann", {"laptop"}, false);
        auto &client = dev("ann-laptop.db");
        account = std::make_unique<state::Account>();
        account->inner.server = relay->base();
        account->inner.client.emplace(std::move(client));
        account->inner.connected = true;
        // The client was moved into the account, so its emptied entry is removed from the fixture.
        // This has to come last: the reference taken above points into that entry and is dead
        // afterwards.
        clients.erase("ann-laptop.db");
    }
    // A request through ann's connection (the invitation switches act on the sender's person).
    ::json::Sorted relay_op(const std::string &op, ::json::Sorted body) {
        // The request shares the connection the commands use, so it runs under the account's lock.
        // A caller that already holds the lock must release it before calling.
        std::lock_guard held(account->mutex);
        auto reply = account->inner.client->request(op, std::move(body));
        EXPECT_TRUE(reply) << reply.error().message();
        EXPECT_FALSE(reply && reply->err) << *reply->err;
        // The checks above do not stop the test, so a failed request returns an empty value here
        // instead of reading a reply that does not exist.
        return reply ? reply->ok_value : ::json::Sorted{};
    }
    // Folds success and failure into one json value, so a single comparison covers both: a failure
    // becomes the string "error: ..." and a command with nothing to return gives null. Parsing the
    // dump also makes the comparison independent of key order.
    static json answer(const dispatcher::Result &r) {
        return r ? json::parse(r->dump()) : json("error: " + r.error().text());
    }
    json list() { return answer(commands::invites(*account)); }
    std::unique_ptr<state::Account> account;
};

TEST_F(Invites, RoundTripAgainstTheRelaysKeeping) {
    EXPECT_EQ(list(), (json{{"left", 5}, {"perMonth", 5}, {"invites", json::array()}}));

    const json made = answer(commands::make_invite(*account));
    ASSERT_TRUE(made.is_object()) << made;
    // Exactly id, link and expires; the size check catches any further key that would leak into
    // the answer.
    ASSERT_EQ(made.size(), 3u) << made;
    const std::string id = made["id"];
    const std::string link = made["link"];
    const std::string prefix = relay->base() + "/join/";
    EXPECT_TRUE(link.starts_with(prefix)) << link;
    EXPECT_EQ(link.size(), prefix.size() + 32) << link;

    // The mailed address goes out trimmed.
    EXPECT_EQ(answer(commands::send_invite_mail(*account, " \t bob@example.org \n")), nullptr);
    // Asks the relay for the last inviteMail request it received, so this checks what was sent and
    // not only what the command returned.
    EXPECT_EQ(relay_op("testLast", {{"op", "inviteMail"}})["email"], "bob@example.org");

    json rows = list();
    // Making a link and mailing an invitation draw on the same allowance: 5 - 1 - 1 = 3.
    EXPECT_EQ(rows["left"], 3);
    EXPECT_FALSE(rows.contains("nextAt")) << rows;
    ASSERT_EQ(rows["invites"].size(), 2u) << rows;
    // This is a reference into rows and must not be used once rows is assigned again below; the
    // mailed id is copied into a string for later use.
    const json &first = rows["invites"][1]; // newest first
    EXPECT_EQ(first["id"], id);
    EXPECT_EQ(first["expires"], made["expires"]);
    // Thirty days in milliseconds is 2,592,000,000, more than a 32-bit int can hold, hence the LL
    // on the first factor.
    EXPECT_EQ(first["expires"].get<std::int64_t>() - first["created"].get<std::int64_t>(),
              30LL * 24 * 3600 * 1000);
    EXPECT_FALSE(first.contains("usedAt"));
    EXPECT_EQ(first["takenBack"], false);
    const std::string mailed = rows["invites"][0]["id"];
    EXPECT_NE(mailed, id);

    EXPECT_EQ(answer(commands::take_back_invite(*account, id)), nullptr);
    rows = list();
    EXPECT_EQ(rows["invites"][1]["takenBack"], true);
    EXPECT_EQ(rows["invites"][0]["takenBack"], false);
    EXPECT_EQ(rows["left"], 3) << "a taken-back invitation still counts";

    // Another person's invitation is none of ann's; a used one stays.
    EXPECT_EQ(answer(commands::take_back_invite(*account, "nope")),
              "error: the invitation could not be taken back: the server refused: no such "
              "invitation");
    // Marks the mailed invitation as used, since the other one has already been taken back. The
    // refusal that follows must come from its use alone.
    relay_op("testInviteTimes", {{"invite", mailed}, {"usedAt", 1'700'000'000'000}});
    EXPECT_EQ(answer(commands::take_back_invite(*account, mailed)),
              "error: the invitation could not be taken back: the server refused: the "
              "invitation was used already");
    EXPECT_EQ(list()["invites"][0]["usedAt"], 1'700'000'000'000);
    // Another person's list is their own.
    sign_up("zed", {"pc"}, false);
    // Goes straight to the relay on zed's own connection, because the account here belongs to ann.
    // The empty list shows that her two invitations stay out of it.
    auto other = dev("zed-pc.db").request("invites", ::json::Sorted::object());
    ASSERT_TRUE(other) << other.error().message();
    EXPECT_EQ(other->ok_value["invites"].size(), 0u);
}

TEST_F(Invites, NoneLeft) {
    // With an allowance of one, the single invitation made next uses up the month.
    relay_op("testInviteAllowance", {{"perMonth", 1}});
    ASSERT_TRUE(answer(commands::make_invite(*account)).is_object());
    json rows = list();
    EXPECT_EQ(rows["left"], 0);
    EXPECT_EQ(rows["perMonth"], 1);
    // More on the first day of the next month, UTC.
    const auto next = rows["nextAt"].get<std::int64_t>();
    const auto created = rows["invites"][0]["created"].get<std::int64_t>();
    const std::int64_t day = 24LL * 3600 * 1000;
    // Times are milliseconds since the Unix epoch, so a UTC midnight divides evenly by the length
    // of a day.
    EXPECT_EQ(next % day, 0);
    EXPECT_GT(next, created);
    // The longest month has 31 days, and the bound is reached only by an invitation created at the
    // very start of such a month, hence "at most" and not "less than".
    EXPECT_LE(next - created, 31 * day);
    EXPECT_EQ(answer(commands::make_invite(*account)),
              "error: an invitation could not be made: the server refused: no invitations are "
              "left this month");
    // The address is well formed, so it passes the local check and the refusal really comes from
    // the relay.
    EXPECT_EQ(answer(commands::send_invite_mail(*account, "bob@example.org")),
              "error: the invitation could not be sent: the server refused: no invitations are "
              "left this month");
    // Even with nothing left the relay may give no date; a null nextAt must disappear from the
    // view instead of failing the list.
    relay_op("testInviteAllowance", {{"nextAt", nullptr}});
    rows = list();
    EXPECT_FALSE(rows.contains("nextAt")) << rows;
    // The two refused attempts above left no row behind.
    EXPECT_EQ(rows["invites"].size(), 1u);
}

// Error texts are built in layers: what the command was doing, then either "the server refused"
// with the relay's words or the "something unexpected" phrase with the exact field at fault. Each
// row feeds one canned reply to one command and expects the full text.
TEST_F(Invites, MalformedAnswersAndRefusalsAreNested) {
    const std::string odd = "the server sent something unexpected: ";
    struct Case {
        std::string op;
        json reply;
        std::string text;
    };
    const std::string list_error = "your invitations could not be read: ";
    const std::string make_error = "an invitation could not be made: ";
    const std::string mail_error = "the invitation could not be sent: ";
    const std::string back_error = "the invitation could not be taken back: ";
    // The smallest row that reads without error: only id and created are required. Placed before a
    // bad row, it shows that one bad row fails the whole list, even after a good one.
    const json good_row = {{"id", "i"}, {"created", 1}};
    // Several replies also lack invites yet expect a complaint about left or nextAt, so the order
    // in which fields are checked matters here. The value 4294967296 is 2^32, one more than an
    // unsigned 32-bit number can hold.
    const Case cases[] = {
        {"invites",
         {{"ok", {{"perMonth", 5}, {"invites", json::array()}}}},
         list_error + odd + "an answer has no whole number left"},
        {"invites",
         {{"ok", {{"left", 1}, {"perMonth", -1}, {"invites", json::array()}}}},
         list_error + odd + "an answer has no whole number perMonth"},
        {"invites",
         {{"ok", {{"left", 4294967296}, {"perMonth", 5}}}},
         list_error + odd + "an answer's left is too large: 4294967296"},
        {"invites",
         {{"ok", {{"left", 1}, {"perMonth", 5}, {"nextAt", "soon"}}}},
         list_error + odd + "an answer's nextAt is not a number"},
        {"invites",
         {{"ok", {{"left", 1}, {"perMonth", 5}, {"nextAt", 2.5}}}},
         list_error + odd + "an answer's nextAt is not a whole number"},
        {"invites",
         {{"ok", {{"left", 1}, {"perMonth", 5}}}},
         list_error + odd + "an invites answer has no invites"},
        {"invites",
         {{"ok", {{"left", 1}, {"perMonth", 5}, {"invites", {{{"created", 1}}}}}}},
         list_error + odd + "an answer has no text id"},
        {"invites",
         {{"ok", {{"left", 1}, {"perMonth", 5}, {"invites", {{{"id", "i"}, {"created", "1"}}}}}}},
         list_error + odd + "an answer has no whole number created"},
        {"invites",
         {{"ok",
           {{"left", 1},
            {"perMonth", 5},
            {"invites", {good_row, {{"id", "j"}, {"created", 1}, {"usedAt", 0.5}}}}}}},
         list_error + odd + "an answer's usedAt is not a whole number"},
        {"invites",
         {{"ok",
           {{"left", 1},
            {"perMonth", 5},
            {"invites", {{{"id", "i"}, {"created", 1}, {"takenBack", "no"}}}}}}},
         list_error + odd + "an answer's takenBack is not true or false"},
        {"invites", {{"err", "not now"}}, list_error + "the server refused: not now"},
        {"invite",
         {{"ok", {{"id", "i"}, {"link", "l"}}}},
         make_error + odd + "an answer has no text code"},
        {"invite",
         {{"ok", {{"code", "c"}, {"link", "l"}}}},
         make_error + odd + "an answer has no text id"},
        {"invite",
         {{"ok", {{"id", "i"}, {"code", "c"}, {"link", 7}}}},
         make_error + odd + "an answer has no text link"},
        {"invite",
         {{"ok", {{"id", "i"}, {"code", "c"}, {"link", "l"}, {"expires", "x"}}}},
         make_error + odd + "an answer's expires is not a number"},
        {"invite", {{"err", "not now"}}, make_error + "the server refused: not now"},
        {"inviteMail", {{"ok", {{"expires", 1}}}}, mail_error + odd + "an answer has no text id"},
        {"inviteMail",
         {{"ok", {{"id", "i"}, {"expires", 1.5}}}},
         mail_error + odd + "an answer's expires is not a whole number"},
        {"inviteMail",
         {{"err", "no mail today"}},
         mail_error + "the server refused: no mail today"},
        {"takeBackInvite", {{"err", "not now"}}, back_error + "the server refused: not now"},
    };
    for (const auto &c : cases) {
        // The canned reply has to be set before the command runs. It is dumped and parsed again
        // because the table holds plain json while relay_op takes the sorted kind.
        relay_op("testNext", {{"op", c.op}, {"reply", ::json::Sorted::parse(c.reply.dump())}});
        // Any op other than the first three falls through to take_back_invite, so a row for a new
        // command needs its own branch here.
        dispatcher::Result r = c.op == "invites"  ? commands::invites(*account)
                               : c.op == "invite" ? commands::make_invite(*account)
                               : c.op == "inviteMail"
                                   ? commands::send_invite_mail(*account, "bob@example.org")
                                   : commands::take_back_invite(*account, "i");
        EXPECT_EQ(answer(r), "error: " + c.text) << c.reply;
    }
    // Well-formed answers the relay could give, with nothing optional.
    relay_op("testNext",
             {{"op", "invites"},
              {"reply", ::json::Sorted::parse(R"({"ok": {"left": 1, "perMonth": 5, "nextAt": null,
                   "invites": [{"id": "i", "created": 1, "expires": null, "takenBack": null}]}})")}});
    // A null optional counts as absent: nextAt and expires are left out, while a null takenBack
    // reads as false and is still written.
    EXPECT_EQ(list(), (json{{"left", 1},
                            {"perMonth", 5},
                            {"invites", {{{"id", "i"}, {"created", 1}, {"takenBack", false}}}}}));
    relay_op("testNext",
             {{"op", "invite"},
              {"reply",
               ::json::Sorted::parse(R"({"ok": {"id": "i", "code": "c", "link": " L/join/c"}})")}});
    // The link is passed on exactly as received, leading space included, and the code is required
    // in the reply but not handed out.
    EXPECT_EQ(answer(commands::make_invite(*account)), (json{{"id", "i"}, {"link", " L/join/c"}}));
}

TEST_F(Invites, AnAddressOffTheRuleGoesNowhere) {
    {
        // The account's lock is held: a command that took it would never return.
        std::lock_guard held(account->mutex);
        // The second address has blanks at both ends and one inside; trimming removes only the
        // outer ones, so it still fails.
        for (const char *bad : {"ada@example", " a da@example.org ", "ada@b@c.org", ""})
            EXPECT_EQ(answer(commands::send_invite_mail(*account, bad)),
                      "error: that email address does not look right")
                << bad;
    }
    // Zero inviteMail requests reached the relay. This stands outside the block above because
    // relay_op takes the lock that the block holds.
    EXPECT_EQ(relay_op("testCount", {{"op", "inviteMail"}}), 0);
}

// A broken connection costs one failed command: that command reports the error and clears
// connected, and the next one connects again without any help from the test.
TEST_F(Invites, ADeadConnectionIsNoticedAndTheNextCommandSignsInAgain) {
    relay_op("testDrop", {{"op", "invites"}});
    const json failed = list();
    // The rest of the message depends on how the connection broke, so only the command's own
    // prefix is compared.
    EXPECT_TRUE(
        failed.get<std::string>().starts_with("error: your invitations could not be read: "))
        << failed;
    EXPECT_FALSE(account->inner.connected);
    EXPECT_EQ(list()["perMonth"], 5);
    EXPECT_TRUE(account->inner.connected);
}

TEST_F(Invites, TheFaultReportCountsOwnDevicesOnceListed) {
    const std::filesystem::path profile = dir.path();
    // Builds the report afresh on each call and holds the lock only meanwhile, so it must not be
    // called with the lock held.
    auto text = [&] {
        std::lock_guard held(account->mutex);
        return report::build_report(commands::report_inputs(account->inner, profile, {}));
    };
    // Before the devices have been listed the count is given as unknown, not as 0; after the
    // listing it is 1, ann's laptop.
    EXPECT_NE(text().find(", my devices: unknown,"), std::string::npos) << text();
    ASSERT_TRUE(commands::devices(*account));
    EXPECT_NE(text().find(", my devices: 1,"), std::string::npos) << text();
}

} // namespace
#endif
