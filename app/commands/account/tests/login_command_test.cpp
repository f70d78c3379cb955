// The login command: what a browser sign-in on the stand-in relay means for
// this computer, with real stores, the Secret Service and the desktop's opener.
#include "app/commands/account/login_command.h"

#include "app/common/ui_error.h"
#include "app/testing/computer_fixture.h"

#include <gtest/gtest.h>

#include <mutex>

// The "changed" events these tests count are recorded only in test builds.
#ifdef QUENDAL_TEST_HOOKS
namespace {

using namespace std::chrono_literals;
using computer_fixture::changed_events;
using computer_fixture::Computer;
using computer_fixture::log_in;
using computer_fixture::make_account;
using computer_fixture::status;

// Checks what a finished browser sign-in does to a computer, first as a bare decision table and
// then through the whole command. The table calls commands::session_outcome directly. The fixture
// tests start a relay of their own, open computers against it and drive the login through log_in
// or commands::login. They then compare the answer with the state left in inner(), the stored
// identity and what the relay recorded. The browser and the event record outlive a test, so SetUp
// empties both before anything is counted.
TEST(SessionOutcome, Rules) {
    // The two keys have the same length and differ only in their bytes, so a row with `other`
    // tests the comparison and not the size.
    const std::vector<std::uint8_t> key(32, 1), other(32, 2);
    const std::string p = "p", q = "q";
    using O = commands::SessionOutcome;
    // The session is fixed to person p and `key`; a row varies what this computer holds. With an
    // own person the names decide, and a differing stored key still signs in. Without one the
    // stored key must equal the session's: {nullopt, key} gives finish_setup, {nullopt, other}
    // gives hold. Setting either flag turns a row that would go through into hold.
    struct Case {
        std::optional<std::string> own;
        std::optional<std::vector<std::uint8_t>> stored;
        bool restore, start_over;
        O outcome;
    } cases[] = {
        {p, key, false, false, O::sign_in},
        {p, other, false, false, O::sign_in}, // the stored key is not compared
        {p, std::nullopt, false, false, O::hold},
        {q, key, false, false, O::hold},
        {p, key, true, false, O::hold},
        {p, key, false, true, O::hold},
        {std::nullopt, key, false, false, O::finish_setup},
        {std::nullopt, other, false, false, O::hold},
        {std::nullopt, std::nullopt, false, false, O::hold},
        {std::nullopt, key, true, false, O::hold},
        {std::nullopt, key, false, true, O::hold},
    };
    for (const auto &c : cases)
        EXPECT_EQ(commands::session_outcome(c.own, c.stored, p, key, c.restore, c.start_over),
                  c.outcome)
            << c.own.value_or("-") << " " << c.restore << c.start_over;
}

// The relay is a member, so computers made in a test body are destroyed before the relay they talk
// to.
class LoginCommand : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(computer_fixture::secret_service(), "") << "the Secret Service did not start";
        browser = &app_test::TestBrowser::get();
        // A wait of 0ms takes a URL that is already there and returns at once when there is none.
        // Without this loop a URL left by an earlier test would break the checks that the browser
        // stayed closed.
        while (browser->next_url(0ms)) {
        }
        relay = sign_in_fixture::start_relay();
        ASSERT_NE(relay->port(), 0);
        base = relay->base();
        desktop::clear_recorded_events();
    }

    std::unique_ptr<Computer> computer() { return computer_fixture::computer(base); }

    // The number of one-time key packages the relay holds for an identity.
    std::uint64_t key_packages(Computer &c, const std::string &identity) {
        // Asks through the computer's own client, so `c` must have a working one. The identity
        // asked about may belong to another device.
        auto reply = c.inner().client->request("keyPackages", {{"identity", identity}});
        EXPECT_TRUE(reply) << reply.error().message();
        // A failed request has already been recorded as a test failure, and the 0 only lets the
        // caller go on. An answer without the field counts as 0 too.
        return reply ? reply->ok_value.value("singleUse", std::uint64_t{0}) : 0;
    }

    // Not owned: it points at the object that TestBrowser::get() hands out by reference.
    app_test::TestBrowser *browser = nullptr;
    std::unique_ptr<test_support::RelayProcess> relay;
    std::string base;
};

// The old note is planted so that its absence afterwards shows that the login cleared it.
TEST_F(LoginCommand, ANewEmailEndsAtTheSignUp) {
    auto a = computer();
    a->inner().status_message = "old note";
    auto answer = log_in(*a, "fresh-subject", "fresh@example.com");
    ASSERT_TRUE(answer) << answer.error().text();
    // The answer carries no data. Where the login ended is read from pending_signup and from the
    // status.
    EXPECT_EQ(*answer, nullptr);
    ASSERT_TRUE(a->inner().pending_signup);
    EXPECT_EQ(a->inner().pending_signup->email, "fresh@example.com");
    EXPECT_FALSE(a->inner().pending_signup->token.empty());
    EXPECT_FALSE(a->inner().status_message);
    EXPECT_FALSE(a->inner().pending_link);
    EXPECT_EQ(changed_events(), 1u);
    EXPECT_EQ(
        status(*a),
        nlohmann::json({{"stage", "signup"}, {"server", base}, {"email", "fresh@example.com"}}));

    // While it waits, another login is refused before the browser opens.
    auto again = commands::login(*a->app, "google");
    // The sign-up from the first login is still pending, and that alone causes the refusal. The
    // 500ms wait below gives a wrongly opened browser time to show itself.
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text(), "a sign-up is already waiting; finish it or restart the app");
    EXPECT_FALSE(browser->next_url(500ms));
}

// Computer a only makes the account known to the relay. Computer b has neither an identity nor an
// account key, which is the hold row of the table, so the session is parked in pending_link.
TEST_F(LoginCommand, AnExistingAccountOnAnEmptyStoreIsHeldForLinking) {
    auto a = computer();
    make_account(*a, "ada", "ada.001");
    const std::string identity = a->identity().value_or("");
    const std::string person(commands::person_of(identity));
    auto b = computer();
    // Events recorded while a was set up are dropped here, so the count of 1 below belongs to b's
    // login alone.
    desktop::clear_recorded_events();
    auto answer = log_in(*b, "ada");
    ASSERT_TRUE(answer) << answer.error().text();
    ASSERT_TRUE(b->inner().pending_link);
    EXPECT_EQ(b->inner().pending_link->person, person);
    EXPECT_FALSE(b->inner().pending_link->session.empty());
    EXPECT_EQ(b->inner().status_message, commands::account_exists_note);
    EXPECT_FALSE(b->inner().signed_in);
    EXPECT_FALSE(b->inner().connected);
    EXPECT_FALSE(b->identity());
    EXPECT_EQ(changed_events(), 1u);
    EXPECT_EQ(status(*b), nlohmann::json({{"stage", "link"},
                                          {"server", base},
                                          {"message", commands::account_exists_note}}));
}

TEST_F(LoginCommand, TheSamePersonsComputerSignsInAndPublishesItselfOncePerRun) {
    auto a = computer();
    make_account(*a, "bea", "bea.002");
    const auto identity = a->identity();
    ASSERT_TRUE(identity);

    // A new run of the program signs in afresh and publishes the device again.
    a->restart();
    ASSERT_FALSE(a->inner().signed_in);
    // The last publication before the login serves as the baseline. A different recorded request
    // afterwards shows that the device was published again in the new run.
    const auto before = sign_in_fixture::last_request(base, "/devices");
    auto answer = log_in(*a, "bea");
    ASSERT_TRUE(answer) << answer.error().text();
    EXPECT_TRUE(a->inner().signed_in);
    EXPECT_TRUE(a->inner().connected);
    EXPECT_FALSE(a->inner().pending_link);
    EXPECT_FALSE(a->inner().status_message);
    EXPECT_EQ(a->identity(), identity);
    const auto published = sign_in_fixture::last_request(base, "/devices");
    EXPECT_NE(published, before);
    // The relay keeps the body as text, so it is parsed again here. The new run must publish the
    // identity the store already had.
    EXPECT_EQ(::json::parse_sorted(published["body"].get<std::string>())->at("identity"),
              *identity);
    EXPECT_EQ(
        status(*a),
        nlohmann::json(
            {{"stage", "ready"}, {"name", "Someone"}, {"nickname", "bea.002"}, {"server", base}}));

    // A second login while signed in publishes nothing, but signs in again.
    a->inner().connected = false;
    // `connected` was cleared by hand just before, so finding it true again shows that the second
    // login really signed in. The unchanged last request shows that no second publication was made
    // in this run.
    answer = log_in(*a, "bea");
    ASSERT_TRUE(answer) << answer.error().text();
    EXPECT_EQ(sign_in_fixture::last_request(base, "/devices"), published);
    EXPECT_TRUE(a->inner().connected);
    EXPECT_FALSE(a->inner().client->is_dead());
}

// Importing the key by hand builds the finish_setup row: no own person, but a stored key that
// equals the account's.
TEST_F(LoginCommand, AStoreWithTheAccountKeyAndNoIdentityIsSetUp) {
    auto a = computer();
    make_account(*a, "cid", "cid.003");
    const std::string identity = a->identity().value_or("");
    const std::string person(commands::person_of(identity));
    auto secret = a->store().export_account_key();
    ASSERT_TRUE(secret) << secret.error().message();

    auto d = computer();
    ASSERT_TRUE(d->store().import_account_key(*secret));
    // The device half is read before the login, so the expected identity, person + "/" + half, is
    // known in advance and does not come from the result under test.
    auto half = d->inner().device_half();
    ASSERT_TRUE(half) << half.error();
    auto answer = log_in(*d, "cid");
    ASSERT_TRUE(answer) << answer.error().text();
    EXPECT_EQ(d->identity(), person + "/" + *half);
    EXPECT_TRUE(d->inner().signed_in);
    EXPECT_TRUE(d->inner().connected);
    auto nickname = d->store().person_nickname(person);
    ASSERT_TRUE(nickname);
    EXPECT_EQ(*nickname, "cid.003");
    EXPECT_EQ(key_packages(*d, person + "/" + *half), 5u);
    auto ready = status(*d);
    EXPECT_EQ(ready["stage"], "ready");
    EXPECT_EQ(ready["nickname"], "cid.003");
}

// Computer c exists only so that the relay knows eve's account. The status is asserted to be
// "ready" first, so that comparing it before and after means something.
TEST_F(LoginCommand, AnotherPersonIsRefusedAndNothingChanges) {
    auto a = computer();
    make_account(*a, "dan", "dan.004");
    auto c = computer();
    make_account(*c, "eve", "eve.005");
    const auto identity = a->identity();
    a->inner().status_message = "kept";
    const bool signed_in = a->inner().signed_in;
    const auto before = status(*a);
    EXPECT_EQ(before["stage"], "ready");
    auto answer = log_in(*a, "eve");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().text(), "this computer is already set up for a different person");
    EXPECT_EQ(a->identity(), identity);
    EXPECT_FALSE(a->inner().pending_link);
    EXPECT_FALSE(a->inner().pending_signup);
    EXPECT_EQ(a->inner().status_message, "kept");
    EXPECT_EQ(a->inner().signed_in, signed_in);
    EXPECT_EQ(status(*a), before);
}

TEST_F(LoginCommand, AnUnfinishedRestoreHoldsTheSession) {
    auto a = computer();
    make_account(*a, "fay", "fay.006");
    // The person and the key both match here, so the unfinished-restore mark alone turns a sign-in
    // into a hold.
    ASSERT_TRUE(state::write_restore_unfinished(a->dir.path(), true));
    auto answer = log_in(*a, "fay");
    ASSERT_TRUE(answer) << answer.error().text();
    ASSERT_TRUE(a->inner().pending_link);
    EXPECT_EQ(a->inner().status_message, commands::account_exists_note);
    EXPECT_FALSE(a->inner().signed_in);
    EXPECT_FALSE(a->inner().connected);
    // The status text differs from inner().status_message: while the restore is unfinished, status
    // shows its own sentence in place of the stored note.
    EXPECT_EQ(
        status(*a),
        nlohmann::json({{"stage", "link"},
                        {"server", base},
                        {"message", "The restore did not finish. Log in again to finish it."}}));
}

// Provider names are case-sensitive: "google" is accepted elsewhere, "Google" is not. Each cause
// is removed before the next is set, so a refusal shows one rule at a time. The single browser
// check at the end covers all three calls, since nothing takes a URL in between.
TEST_F(LoginCommand, RefusalsBeforeTheBrowserOpens) {
    auto a = computer();
    auto unknown = commands::login(*a->app, "Google");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().text(), "unknown login provider: Google");
    a->inner().backup_running = true;
    auto backup = commands::login(*a->app, "github");
    ASSERT_FALSE(backup);
    EXPECT_EQ(backup.error().text(), "a backup is running; try again in a moment");
    a->inner().backup_running = false;
    a->inner().client.reset();
    a->inner().store_failure = "the local store could not be opened: broken";
    auto no_store = commands::login(*a->app, "github");
    ASSERT_FALSE(no_store);
    EXPECT_EQ(no_store.error().text(), "the local store could not be opened: broken");
    EXPECT_FALSE(browser->next_url(500ms));
    EXPECT_EQ(changed_events(), 0u);
}

TEST_F(LoginCommand, AMalformedResultKeepsTheTokenOutOfErrorsAndFaultNotes) {
    // Guards `noted`, so the sink may be called from another thread than the one that reads the
    // list below.
    std::mutex noted_mutex;
    std::vector<std::string> noted;
    ui_error::set_note_sink([&](std::string_view text, std::int64_t) {
        std::lock_guard lock(noted_mutex);
        noted.emplace_back(text);
    });
    auto a = computer();
    const std::string token = "70ce2e5ec2e7d00d5ec2e7d00d5ec2e7";
    // Queued before the login starts, so the first request for the result gets it. It holds a
    // session together with "waiting", which fits none of the accepted shapes.
    sign_in_fixture::answer_next(
        base, "/auth/result", 200,
        ::json::write(
            ::json::Sorted{{"session", token}, {"person", "nobody"}, {"waiting", false}}));
    auto answer = commands::login(*a->app, "google", commands::desktop_opener(), {60s, 100ms, 10s});
    // The sink refers to locals of this test, so it is removed before an ASSERT can leave the
    // function and destroy them.
    ui_error::set_note_sink({});
    ASSERT_FALSE(answer);
    // The message lists the keys of the answer in sorted order and none of their values, which is
    // what keeps the token out.
    EXPECT_EQ(answer.error().text(), "the login did not finish: the server sent "
                                     "something unexpected: the auth/result "
                                     "answer is not waiting, an error, a session "
                                     "or a sign-up: \"person\", \"session\", "
                                     "\"waiting\"");
    std::lock_guard lock(noted_mutex);
    ASSERT_EQ(noted.size(), 1u);
    EXPECT_EQ(noted[0], answer.error().text());
    EXPECT_EQ(noted[0].find(token), std::string::npos);
    // Unlike the early refusals, this failure comes after the browser was opened, so a URL must be
    // there.
    EXPECT_TRUE(browser->next_url());
    EXPECT_FALSE(a->inner().pending_link);
    EXPECT_EQ(changed_events(), 0u);
}

} // namespace
#endif
