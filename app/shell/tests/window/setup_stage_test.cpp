// The set-up stage called from the page: `status` over real state (app.json, the program's
// store.db with its key in the test's Secret Service, other stores swapped in), `set_server`
// and `back_to_login`.
#include "app/commands/account/setup_stage.h"
#include "app/common/commands.h"
#include "app/shell/lib.h"
#include "app/testing/app_fixture.h"
#include "core/net/own_store.h"
#include "core/testing/test_support.h"
#include "desktop/app.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace {

using nlohmann::json;

// The person id is 32 characters long. Device names are built from it with a slash, "/desk" for
// the program's own account and "/laptop" for the stores that stand in for it.
const std::string ann_person(32, 'a');

// Reads the bytes unchanged, so two reads compare equal only when the file's content is the same.
// A file that cannot be opened reads as an empty string.
std::string read_text(const std::filesystem::path &p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Key for the stores that other_client makes; the program's own store is opened without it.
std::vector<std::uint8_t> store_key() {
    return std::vector<std::uint8_t>(32, 0x42);
}

// Each test puts marks straight into the running program's state, calls a command through the page
// with text_of, and then looks at the answer and the state. The state belongs to the app and not
// to the fixture, so a test takes back what it set. The tests hold account().mutex while they
// touch inner() and let go of it before they call the page, so that a command needing the same
// mutex can run.
class SetupStage : public ::testing::Test {
protected:
    // A failed ASSERT here skips the test body, but TearDown still runs. The temp path may then be
    // empty, and remove_all with an error code takes that without throwing.
    void SetUp() override {
        app = &app_fixture::App::get();
        ASSERT_TRUE(app->started()) << app->failure();
        auto account = app->set_up_account(ann_person + "/desk");
        ASSERT_TRUE(account) << account.error();
        temp = test_support::make_temp_dir("quendal-stage");
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(temp, ec);
    }
    // These accessors take no lock themselves. A caller that reads or changes inner() locks
    // account().mutex first and holds it as long as it uses the reference.
    state::Account &account() { return *app->shell().state->account; }
    state::Inner &inner() { return account().inner; }
    const std::filesystem::path &profile() { return app->shell().state->profile; }

    // The answer's exact text as the page gets it, or "error: " and the rejection.
    std::string text_of(const std::string &command, const std::string &args = "{}") {
        // The command name is pasted between single quotes and args goes in as JavaScript source,
        // so JSON text works for args. The catch turns a rejection into ordinary text, which lets
        // one comparison cover both outcomes.
        auto r = app->script("try { return JSON.stringify(await __QUENDAL__.invoke('" + command +
                             "', " + args + ")); } catch (e) { return 'error: ' + e; }");
        EXPECT_TRUE(r) << r.error();
        // The script's result is itself JSON, so the text made by JSON.stringify arrives encoded a
        // second time, and parsing takes off that outer layer. An answer of null therefore comes
        // back as the four letters null. A script that fails gives an empty string after the
        // failure is recorded.
        return r ? json::parse(*r).get<std::string>() : std::string();
    }

    // A client over a new store in the test's folder: with an identity, and then either an
    // account key or a start-over begun.
    net::Client other_client(const std::string &name, bool identity, bool start_over,
                             bool account_key) {
        // The file name has to be new for every call, because the steps below build on a store
        // that holds nothing yet.
        auto st = store::Store::open(temp / name, store_key(), false);
        EXPECT_TRUE(st) << st.error().message();
        // The identity comes first, since the start-over and the account key belong to a store
        // that has one. With every flag false the store stays without an identity.
        if (identity) {
            EXPECT_TRUE(st->create_identity(ann_person + "/laptop"));
        }
        if (start_over) {
            EXPECT_TRUE(st->begin_start_over());
        }
        if (account_key) {
            EXPECT_TRUE(st->create_account_key());
        }
        // This reads inner().server without locking, because the caller already holds
        // account().mutex. The store and the client sit inside result objects, so each has to be
        // moved out explicitly.
        auto c = net::Client::make(std::move(*st), inner().server, net::own_store_services());
        EXPECT_TRUE(c) << c.error().message();
        return std::move(*c);
    }

    app_fixture::App *app = nullptr;
    std::filesystem::path temp;
};

// The rows pin which state wins when several hold at once. The pending sign-up row also has a
// restore mark, a link and a start-over, and still answers signup. The linking mark wins over an
// unfinished restore, the restore message over a start-over, and the start-over message over a
// note. A note in turn replaces the standard text of a pending link.
TEST_F(SetupStage, StatusOverRealState) {
    // The lambda copies the address under the lock and releases it on return, so the lock is not
    // still held when the rows lock again.
    const std::string server = [&] {
        std::lock_guard lock(account().mutex);
        return inner().server;
    }();
    // dump() adds the quotes and escapes, so the address can be pasted into the expected JSON as
    // it is.
    const std::string s = json(server).dump();
    // The fields before the client are marks to set for one row, and `what` only labels a failure.
    struct Case {
        const char *what;
        bool signup = false, linking = false, restore = false, link = false;
        std::optional<std::string> note;
        // `own` leaves the program's client in place and `none` takes it away. The others put in a
        // new store: `fresh` has no identity, `no_account_key` has an identity only, and
        // `start_over` has an identity and a start-over begun.
        enum Client { own, start_over, none, fresh, no_account_key } client = own;
        std::optional<std::string> failure;
        // Compared as text, so the order of the keys counts as well as their values.
        std::string expected;
    } cases[] = {
        {"pending sign-up",
         true,
         false,
         true,
         true,
         {},
         Case::start_over,
         {},
         R"({"stage":"signup","server":)" + s + R"(,"email":"ann@example.org"})"},
        {"linking mark",
         false,
         true,
         true,
         false,
         {},
         Case::own,
         {},
         R"({"stage":"link","server":)" + s +
             R"(,"message":"linking this computer to your account…"})"},
        {"restore unfinished",
         false,
         false,
         true,
         false,
         {},
         Case::own,
         {},
         R"({"stage":"login","server":)" + s + "}"},
        {"restore unfinished, then signed in",
         false,
         false,
         true,
         true,
         {},
         Case::start_over,
         {},
         R"({"stage":"link","server":)" + s +
             R"(,"message":"The restore did not finish. Log in again to finish it."})"},
        {"start-over row and a link",
         false,
         false,
         false,
         true,
         "a note",
         Case::start_over,
         {},
         R"({"stage":"link","server":)" + s +
             R"(,"message":"You started over but did not finish. Finish starting over to use this computer.","startOverPending":true})"},
        {"start-over row",
         false,
         false,
         false,
         false,
         {},
         Case::start_over,
         {},
         R"({"stage":"login","server":)" + s + "}"},
        {"store failed to open",
         false,
         false,
         false,
         true,
         {},
         Case::none,
         "the local store x could not be opened: wrong key",
         "error: the local store x could not be opened: wrong key"},
        {"no store and no failure",
         false,
         false,
         false,
         false,
         {},
         Case::none,
         {},
         "error: the local store is not open"},
        {"pending link",
         false,
         false,
         false,
         true,
         {},
         Case::own,
         {},
         R"({"stage":"link","server":)" + s +
             R"(,"message":"This account already exists. Add this computer from one of your other devices (Devices → Link a device)."})"},
        {"pending link with a note",
         false,
         false,
         false,
         true,
         "Use your phone.",
         Case::own,
         {},
         R"({"stage":"link","server":)" + s + R"(,"message":"Use your phone."})"},
        {"no account",
         false,
         false,
         false,
         false,
         {},
         Case::fresh,
         {},
         R"({"stage":"login","server":)" + s + "}"},
        {"identity without account key",
         false,
         false,
         false,
         false,
         {},
         Case::no_account_key,
         {},
         R"({"stage":"login","server":)" + s + "}"},
        {"ready",
         false,
         false,
         false,
         false,
         {},
         Case::own,
         {},
         R"({"stage":"ready","name":"Ann","server":)" + s + "}"},
    };
    {
        // The name goes into the program's own store before any row swaps the client. The ready
        // answers below read "Ann" from it.
        std::lock_guard lock(account().mutex);
        ASSERT_TRUE(inner().client->store().seal_setting("profile.name", ::json::Sorted("Ann")));
    }
    int n = 0;
    for (const Case &c : cases) {
        // Holds the program's own client while another one, or none, stands in its place.
        std::optional<net::Client> kept;
        {
            // Everything a row needs is set under one lock, and the block ends before the page is
            // called.
            std::lock_guard lock(account().mutex);
            if (c.signup)
                inner().pending_signup = state::PendingSignup{"google", "token", "ann@example.org"};
            inner().linking = c.linking;
            if (c.link)
                inner().pending_link = state::PendingLink{"code", ann_person, {}, {}};
            inner().status_message = c.note;
            inner().store_failure = c.failure;
            if (c.client != Case::own) {
                // Moving from an optional leaves it engaged with a moved-from client. The reset
                // makes it really empty, which the rows without a client depend on.
                kept = std::move(inner().client);
                inner().client.reset();
            }
            // The number goes up on every row, including those that open no store, so the fourth
            // row uses s3.db. A reused name would open a store that already has an earlier row's
            // identity.
            std::string file = "s" + std::to_string(n++) + ".db";
            if (c.client == Case::start_over)
                inner().client.emplace(other_client(file, true, true, false));
            else if (c.client == Case::fresh)
                inner().client.emplace(other_client(file, false, false, false));
            else if (c.client == Case::no_account_key)
                inner().client.emplace(other_client(file, true, false, false));
        }
        // This mark is kept in the profile folder and not in inner(), so every row writes it,
        // false as well as true, to replace what the row before left.
        ASSERT_TRUE(state::write_restore_unfinished(profile(), c.restore));
        EXPECT_EQ(text_of("status"), c.expected) << c.what;
        // Puts the state back so that the next row starts with no marks and with the program's own
        // client.
        std::lock_guard lock(account().mutex);
        inner().pending_signup.reset();
        inner().pending_link.reset();
        inner().status_message.reset();
        inner().linking = false;
        inner().store_failure.reset();
        if (kept)
            inner().client = std::move(kept);
    }
    ASSERT_TRUE(state::write_restore_unfinished(profile(), false));

    // A nickname of the own person joins the ready answer.
    {
        // The nickname is written directly with SQL into the person's existing row. An update that
        // matched no row would show up as a missing nickname in the next answer.
        std::lock_guard lock(account().mutex);
        ASSERT_TRUE(inner().client->store().conn().run(
            "UPDATE person_keys SET nickname = 'ann.1' WHERE person = ?1", ann_person));
    }
    EXPECT_EQ(text_of("status"),
              R"({"stage":"ready","name":"Ann","nickname":"ann.1","server":)" + s + "}");
}

// The busy mark turns set_server away, but status has to answer all the same.
TEST_F(SetupStage, StatusAnswersWhileBusy) {
    {
        std::lock_guard lock(account().mutex);
        inner().busy = true;
    }
    // The result is checked only after busy is cleared, so a failed script does not leave the
    // program marked busy for later tests.
    auto answer = app->script("return (await __QUENDAL__.invoke('status', {})).stage;");
    {
        std::lock_guard lock(account().mutex);
        inner().busy = false;
    }
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, R"("ready")");
}

TEST_F(SetupStage, SetServerChecksTheAddress) {
    const std::string before = read_text(profile() / "app.json");
    struct Case {
        const char *given;
        const char *error;
    } cases[] = {
        {"   ", "the server address is empty"},
        {"HTTPS://x", "the server address must start with http:// or https://: HTTPS://x"},
        {"ftp://relay.example",
         "the server address must start with http:// or https://: ftp://relay.example"},
        {"http://example.org", "a server on another computer needs https://: http://example.org"},
        {"http://127.0.0.1.example.org",
         "a server on another computer needs https://: http://127.0.0.1.example.org"},
        {"http://127.0.0.1.example.org:80/", "a server on another computer needs https://: "
                                             "http://127.0.0.1.example.org:80/"},
        {"http://127.0.0.1@example.org", "a server on another computer needs https://: "
                                         "http://127.0.0.1@example.org"},
        {"http://localhost.example.org", "a server on another computer needs https://: "
                                         "http://localhost.example.org"},
        {"http://10.0.0.1:80", "a server on another computer needs https://: http://10.0.0.1:80"},
        {"http://[::2]:9", "a server on another computer needs https://: http://[::2]:9"},
        {"http://", "a server on another computer needs https://: http://"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(text_of("set_server", json{{"server", c.given}}.dump()),
                  "error: " + std::string(c.error))
            << c.given;
    // A refused address must leave the settings file exactly as it was, byte for byte.
    EXPECT_EQ(read_text(profile() / "app.json"), before);
    // The accepted forms go straight to the check, so nothing is saved and no store is reopened.
    // Each comes back unchanged, with its trailing slash and capitals. An error turns into
    // "refused", which equals none of them.
    for (const char *address : {"http://127.0.0.1:8080", "http://localhost", "http://[::1]:9",
                                "http://127.9.8.7/", "http://LocalHost:1"}) {
        EXPECT_EQ(commands::checked_server(address).value_or("refused"), address);
    }
}

TEST_F(SetupStage, SetServerIsRefusedWhileTheAccountIsHeld) {
    struct Case {
        // A pointer to the member lets one loop body set and clear a different mark for each row.
        bool state::Inner::*mark;
        const char *text;
    } cases[] = {
        {&state::Inner::linking,
         "this computer is already linking or restoring; wait for it to finish"},
        {&state::Inner::backup_running, "a backup is running; try again in a moment"},
        {&state::Inner::busy, "busy; try again in a moment"},
    };
    for (const Case &c : cases) {
        const std::string before = read_text(profile() / "app.json");
        const net::Client *client = nullptr;
        std::string base;
        {
            std::lock_guard lock(account().mutex);
            inner().*c.mark = true;
            // A change that goes through forgets the pending link, so its survival below shows
            // that the refusal came before anything was dropped.
            inner().pending_link = state::PendingLink{"code", ann_person, {}, {}};
            // The address alone would not reveal a client replaced inside the same optional, so
            // its base is remembered too.
            client = &*inner().client;
            base = inner().client->base();
        }
        EXPECT_EQ(text_of("set_server", R"({"server":"https://other.example"})"),
                  "error: " + std::string(c.text));
        EXPECT_EQ(read_text(profile() / "app.json"), before);
        std::lock_guard lock(account().mutex);
        // Cleared before the checks, so the next row meets its own mark alone.
        inner().*c.mark = false;
        EXPECT_EQ(&*inner().client, client);
        EXPECT_EQ(inner().client->base(), base);
        EXPECT_TRUE(inner().pending_link);
        inner().pending_link.reset();
    }
}

TEST_F(SetupStage, SetServerSavesReopensAndForgetsTheSignIn) {
    {
        // An unrelated key shows that set_server changes its own entry and keeps the rest of the
        // file.
        auto settings = state::read_settings(profile());
        ASSERT_TRUE(settings) << settings.error();
        (*settings)["otherKey"] = "kept";
        ASSERT_TRUE(state::write_settings(profile(), *settings));
    }
    {
        std::lock_guard lock(account().mutex);
        // This row marks the store. Finding it after the change shows that the new client works on
        // the same data and not on an empty store.
        ASSERT_TRUE(inner().client->store().set_local_setting("test.kept", ::json::Sorted("row")));
        // From here on, everything tied to the old server is filled in, so that each check for an
        // empty value below has something to detect.
        inner().pending_signup = state::PendingSignup{"github", "token", "ann@example.org"};
        inner().pending_link = state::PendingLink{"code", ann_person, {}, {}};
        inner().status_message = "a note";
        inner().link_session = net::LinkSession{.channel = std::nullopt,
                                                .pairing = "code",
                                                .attempt = "attempt-1",
                                                .password = linking::Password::code("123456"),
                                                .hello = std::nullopt};
        inner().connected = true;
        inner().signed_in = true;
    }
    // The spaces around the address are trimmed before it is saved.
    EXPECT_EQ(text_of("set_server", R"({"server":" https://relay.example/ "})"), "null");
    auto settings = state::read_settings(profile());
    ASSERT_TRUE(settings) << settings.error();
    EXPECT_EQ((*settings)["server"], "https://relay.example/");
    EXPECT_EQ((*settings)["otherKey"], "kept");
    {
        std::lock_guard lock(account().mutex);
        EXPECT_EQ(inner().server, "https://relay.example/");
        ASSERT_TRUE(inner().client) << inner().store_failure.value_or("");
        EXPECT_FALSE(inner().store_failure);
        // The setting keeps the trailing slash as typed, while the client's base drops it.
        EXPECT_EQ(inner().client->base(), "https://relay.example");
        EXPECT_EQ(inner().client->store().local_setting("test.kept").value(),
                  ::json::Sorted("row"));
        EXPECT_FALSE(inner().pending_signup);
        EXPECT_FALSE(inner().pending_link);
        EXPECT_FALSE(inner().status_message);
        EXPECT_FALSE(inner().link_session) << "the old relay's pairing ends";
        EXPECT_FALSE(inner().connected);
        EXPECT_FALSE(inner().signed_in);
    }
    // A loopback relay over http:// is taken as well.
    EXPECT_EQ(text_of("set_server", R"({"server":"http://127.0.0.1:8080"})"), "null");
    EXPECT_EQ(state::read_server_setting(profile()).value(), "http://127.0.0.1:8080");
    // Only the start and the end are compared, because this test does not set the name that stands
    // between them.
    auto st = text_of("status");
    EXPECT_TRUE(st.starts_with(R"({"stage":"ready",)")) << st;
    EXPECT_TRUE(st.ends_with(R"("server":"http://127.0.0.1:8080"})")) << st;
}

// The first call is refused while linking and must keep the pending link. The second drops the
// link and the note but keeps the pending sign-up, so the stage afterwards is signup and not
// login.
TEST_F(SetupStage, BackToLogin) {
    {
        std::lock_guard lock(account().mutex);
        inner().linking = true;
        inner().pending_link = state::PendingLink{"code", ann_person, {}, {}};
    }
    EXPECT_EQ(text_of("back_to_login"),
              "error: this computer is already linking or restoring; wait for it to finish");
    {
        std::lock_guard lock(account().mutex);
        EXPECT_TRUE(inner().pending_link);
        inner().linking = false;
        inner().pending_signup = state::PendingSignup{"google", "token", "ann@example.org"};
        inner().status_message = "a note";
    }
    // The listener has to be in place before the command runs, or the event could be missed. The
    // counter and the stop function hang on window because each script runs as a function of its
    // own.
    auto changed = app->script(R"(
        window.seenChanged = 0;
        window.stopChanged = await __QUENDAL__.listen('changed', () => { window.seenChanged++; });
        return 1;)");
    ASSERT_TRUE(changed) << changed.error();
    EXPECT_EQ(text_of("back_to_login"), "null");
    // The event may arrive after the command's answer, so this polls up to 100 times with 20 ms
    // between, about two seconds in all, and stops at the first one seen.
    auto seen = app->script(R"(
        for (let i = 0; i < 100 && window.seenChanged === 0; ++i)
          await new Promise((res) => setTimeout(res, 20));
        window.stopChanged();
        return window.seenChanged;)");
    ASSERT_TRUE(seen) << seen.error();
    EXPECT_EQ(*seen, "1");
    auto st = text_of("status");
    EXPECT_TRUE(st.starts_with(R"({"stage":"signup",)")) << st;
    std::lock_guard lock(account().mutex);
    EXPECT_FALSE(inner().pending_link);
    EXPECT_FALSE(inner().status_message);
    EXPECT_TRUE(inner().pending_signup);
    // The sign-up outlives the command, so the test removes it itself before others use the same
    // app.
    inner().pending_signup.reset();
}

} // namespace
