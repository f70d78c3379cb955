// Desktop notifications of the real program (device A: its window, store, change loop and tray)
// for what another person (B, a core client) posts through the stand-in relay. The loop runs the
// real notification step on the test's clock; dunst on the test's bus shows the notifications
// and its history says what it was given. Some cases put rows straight into A's store and run a
// pass with the page's sync command, which takes the same step.
#include "app/background/notification_step.h"
#include "app/commands/rooms/notify_levels.h"
#include "app/shell/lib.h"
#include "app/state/state.h"
#include "app/testing/app_fixture.h"
#include "app/testing/dunst.h"
#include "app/testing/gated_clock.h"
#include "core/rooms/key_changes.h"
#include "core/store/messages.h"
#include "core/testing/relay_devices.h"
#include "core/testing/relay_process.h"
#include "core/testing/test_support.h"
#include "desktop/tests/services/support/services_env.h"
#include "desktop/tests/services/support/sni_watcher.h"
#include "desktop/tray.h"

#include <gtest/gtest.h>

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// A person is a 32-character string and a device is that string, a slash and a device name.
// Whatever starts with kAPerson + "/" therefore belongs to A, as the phone and the helper do in a
// later case.
const std::string kAPerson(32, 'a');
const std::string kBPerson(32, 'b');
const std::string kA = kAPerson + "/laptop";
const std::string kB = kBPerson + "/desk";
// This is the displayed name. The relay and the store know the room by the id kept in
// Notifications::room, so commands and rows take that id and the expected titles take this name.
const std::string room_name = "Notify room";

// Milliseconds since 1970 by the machine's clock, used for the times of messages and changes. The
// change loop does not follow it: it runs on the gate's clock.
std::int64_t real_now() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// How a row put straight into A's store differs from a plain message.
struct Row {
    // Becomes AuthorKind::Agent in store_row; without it the author is stored as a person.
    bool agent = false;
    // Becomes the message's hidden_suspicious flag, for which the notification is expected to say
    // so in place of the text.
    bool suspicious = false;
    std::vector<message::Mention> mentions;
};

// The members are static because one app, one loop and one relay serve the whole suite. Rows,
// levels, the mark and the unread count carry over from case to case, so most cases compare with a
// value read beforehand or with what shown_since has not handed out yet.
class Notifications : public ::testing::Test {
protected:
    // The loop gets its clock from here, so cycles happen when a case calls run and not as real
    // time passes.
    static app_test::GatedClock *gate;
    static app_fixture::App *app;
    static test_support::TempDir *dir;
    static relay_devices::Keys *keys;
    static app_test::Dunst *dunst;
    static desktop_test::SniWatcher *watcher;
    static std::unique_ptr<test_support::RelayProcess> relay;
    // Stays empty until set_up_accounts has connected B; SetUp takes an empty value as a failed
    // set-up.
    static std::optional<net::Client> b;
    static std::string room;
    // Counts over the whole suite, so the ids "row-1", "row-2" and so on stay distinct in the one
    // store the cases share.
    static int inserted;
    static std::size_t seen; // of dunst's history; its start empties it

    static void SetUpTestSuite() {
        gate = new app_test::GatedClock(1'800'000'000'000, 0);
        dir = new test_support::TempDir();
        keys = new relay_devices::Keys();
        // The hook has to be registered before App::get() brings the app up, or the app would
        // start its own loop on the real clock and without the test's watcher.
        app_fixture::App::before_setup([](lib::Shell &shell) {
            watcher = new desktop_test::SniWatcher(true);
            // The state, the folder and the pool are the app's own; what differs is the clock, and
            // the notification step is set explicitly for the shell that is being started.
            shell.later.spawn_change_loop = [](lib::Shell &s) {
                change_loop::Options o;
                o.clock = gate->clock();
                o.steps.notifications = commands::notification_step(s);
                change_loop::spawn_change_loop(s.state, s.data_dir, s.pool, std::move(o));
            };
        });
        app = &app_fixture::App::get();
        // Leaves dunst null and b empty. SetUp asserts started() first, so each case ends there
        // before it touches either of them.
        if (!app->started())
            return;
        dunst = new app_test::Dunst("full");
        set_up_accounts();
    }

    static void TearDownTestSuite() {
        // B's client goes before the relay it is connected to. If the app did not start, dunst is
        // still null, and deleting null does nothing.
        b.reset();
        relay.reset();
        delete dunst;
        dunst = nullptr;
    }

    // A and B as two people with each other's keys pinned, the relay knowing both devices, A's
    // client connected by the loop and a room of the two.
    static void set_up_accounts() {
        *keys = relay_devices::make(dir->path(), {{"b.db", kB}});
        with_a([](state::Inner &inner) {
            // The app's client is taken apart for its store, and a new client is made over that
            // store further down, once the relay's address is known. In between the account has no
            // client, which nobody else sees as the account's lock is held for the whole body.
            store::Store st = std::move(*inner.client).into_store();
            inner.client.reset();
            auto sig = st.create_identity(kA);
            auto pub = st.create_account_key();
            ASSERT_TRUE(sig && pub);
            // Signature keys are filed by device and account keys by person, hence kA here and
            // kAPerson on the next line.
            keys->signature[kA] = *sig;
            keys->account[kAPerson] = *pub;
            // The name pinned here is the one the expected titles use for B's devices, as in "bob
            // in Notify room".
            ASSERT_TRUE(st.pin_person_key(kBPerson, keys->account.at(kBPerson), "bob"));
            // A mention of A is shown with this name and not with the word typed in the brackets:
            // "[alice](mention:0) look" is expected as "@Alice look".
            ASSERT_TRUE(st.seal_setting("profile.name", "Alice"));
            {
                // The inner block closes B's store again before relay_devices::connect uses the
                // same file.
                auto other = store::Store::open(dir->path() / "b.db", test_support::key(), true);
                ASSERT_TRUE(other);
                ASSERT_TRUE(other->pin_person_key(kAPerson, *pub, "alice"));
            }
            std::vector<std::string> args{"--test-ops", "--db",
                                          (dir->path() / "relay.db").string()};
            // Gives one "--device identity=hex key" pair for each of the two devices. The loop
            // must come after A's key was added to keys, or the relay would be started with B's
            // device alone.
            for (const auto &[identity, key] : keys->signature)
                args.insert(args.end(), {"--device", identity + "=" + encoding::hex(key)});
            relay = std::make_unique<test_support::RelayProcess>(QUENDAL_RELAY_PATH, args);
            auto client =
                net::Client::make(std::move(st), relay->base(), net::own_store_services());
            ASSERT_TRUE(client) << client.error().message();
            net::Timing fast;
            fast.request = 10s;
            client->set_timing(fast);
            // A's client is told both devices' keys up front, the same ones the relay was started
            // with.
            for (const auto &[identity, key] : keys->signature)
                client->vouched_keys()[identity] = key;
            client->set_incoming_check([](const std::vector<std::string> &) { return false; });
            inner.client.emplace(std::move(*client));
            inner.server = relay->base();
        });
        // Run outside with_a: the cycle works on the account, whose lock a body would still be
        // holding.
        ASSERT_TRUE(gate->run(1)); // connects and syncs
        with_a([](state::Inner &inner) { ASSERT_TRUE(inner.connected); });
        b = relay_devices::connect(dir->path() / "b.db", relay->base(), *keys);
        ASSERT_TRUE(b);
        with_a([&](state::Inner &inner) {
            net::Client &a = *inner.client;
            auto made = a.create_room(room_name);
            ASSERT_TRUE(made) << made.error().message();
            room = *made;
            // The key package is taken straight from B's store, which this process has open, and
            // not fetched through the relay.
            auto kp = b->store().key_package();
            ASSERT_TRUE(kp);
            std::vector<std::vector<std::uint8_t>> kps{*kp};
            auto change = a.store().send_change(room, message::new_id(), kps, {}, real_now());
            ASSERT_TRUE(change) << change.error().message();
            // send_change works on A's store; syncing the room is what brings the change to the
            // relay, and B's join below depends on it.
            ASSERT_TRUE(a.sync_room(room));
        });
        // Has to follow A's sync, since B joins by the welcome that the sync brought to the relay.
        relay_devices::join_pushed_welcome(*b, room);
        with_a([&](state::Inner &inner) {
            net::Client &a = *inner.client;
            // The room's name and roles travel as an envelope of their own, sent once B has
            // joined.
            auto named = relay_devices::named_with_roles(a.store(), room, room_name);
            ASSERT_TRUE(named);
            ASSERT_TRUE(a.store().send_envelope(room, {message::new_id(), *named}, real_now(),
                                                [](const auto &) { return false; }));
            ASSERT_TRUE(a.sync_room(room));
        });
        // Lets the loop take in what the set-up itself produced before the first case looks at
        // anything.
        ASSERT_TRUE(gate->run(2));
    }

    void SetUp() override {
        ASSERT_TRUE(app->started()) << app->failure();
        ASSERT_TRUE(b) << "the accounts were not set up";
        // Starts dunst unless it still runs from the case before, so a case that ends with it
        // stopped does not spoil the next one.
        ASSERT_TRUE(dunst->running() || dunst->start()) << "dunst did not start";
        // The page lives on from case to case. The check on window.__events keeps the listeners to
        // one set; a second set would record each event twice.
        auto r = app->script(R"(
            if (!window.__events) {
              window.__events = [];
              for (const name of ['changed', 'error'])
                await window.__QUENDAL__.listen(name, (e) => window.__events.push([name, e.payload]));
            }
            return true;)");
        ASSERT_TRUE(r) << r.error();
        // An unfocused window with no room in view silences nothing, whatever the case before had
        // set.
        focus(false, std::nullopt);
        // Called for its side effect: it empties the page's list, so errors() in a case reports
        // that case alone.
        events();
    }

    static lib::Shell &shell() { return app->shell(); }
    static state::AppState &app_state() { return *shell().state; }
    static state::Account &account() { return *app_state().account; }

    // The lock is held while the body runs. store_row and mark take the same lock and so are
    // called outside a body. A failed ASSERT inside a body ends that body and not the function
    // around it, which goes on with the failure recorded.
    template <class F> static void with_a(F body) {
        std::lock_guard lock(account().mutex);
        ASSERT_TRUE(account().inner.client);
        body(account().inner);
    }

    // The arrival number up to which the notification step has dealt with messages. It is empty
    // until a first pass has seeded it, so a case that dereferences the result needs a pass to
    // have run before.
    static std::optional<std::int64_t> mark() {
        std::lock_guard lock(account().mutex);
        return account().inner.notification_mark;
    }

    // The window's focus and the room in view, as the window and the page would set them.
    static void focus(bool focused, std::optional<std::string> in_view) {
        // The focus is set by a direct call, as the window does it, and the room goes through the
        // command, as the page does it. An empty in_view is sent as null, meaning no room.
        commands::set_window_focused(shell(), focused);
        auto set = app->call("set_room_in_view",
                             json{{"room", in_view ? json(*in_view) : json(nullptr)}}.dump());
        ASSERT_TRUE(set && set->ok);
    }

    // The page's events since the last call, as "name payload".
    std::vector<std::string> events() {
        // The pause of 150 ms lets events already on their way reach the listeners before the list
        // is read and emptied. The payload is written as JSON, so a text keeps its quotes and a
        // missing one reads null: error "some text", changed null.
        auto r = app->script(R"(
            await new Promise((res) => setTimeout(res, 150));
            const out = window.__events.map(([n, p]) => n + ' ' + JSON.stringify(p));
            window.__events = [];
            return out;)");
        EXPECT_TRUE(r) << r.error();
        return r ? json::parse(*r).get<std::vector<std::string>>() : std::vector<std::string>{};
    }
    // Built on events(), so it empties the list too: the "changed" events since the last call are
    // dropped, not kept for a later events().
    std::vector<std::string> errors() {
        std::vector<std::string> out;
        for (auto &e : events())
            if (e.starts_with("error "))
                out.push_back(e);
        return out;
    }

    // B posts through the relay; one loop cycle takes it in once A was told.
    static void b_posts(const std::string &text,
                        const std::vector<message::Mention> &mentions = {}) {
        // The mentions travel beside the text, which refers to them by position: (mention:0) is
        // the first entry of the list.
        auto posted = b->post_with_mentions(room, text, mentions);
        ASSERT_TRUE(posted) << posted.error().message();
        bool told = false;
        // Looks up to 100 times with 50 ms between, about 5 seconds in all. The inner block gives
        // the lock back before each sleep, so the rest of the program can use the account
        // meanwhile.
        for (int i = 0; i < 100 && !told; ++i) {
            {
                std::lock_guard lock(account().mutex);
                told = account().inner.client->peek_notices();
            }
            if (!told)
                std::this_thread::sleep_for(50ms);
        }
        ASSERT_TRUE(told) << "no notice reached A";
        // Run once the notice is there. A cycle run earlier could find nothing to take in, and the
        // caller would then compare its text with an unchanged dunst history.
        ASSERT_TRUE(gate->run(1));
    }

    // A message row stored on A as a sync would leave it, with the next arrival number.
    static void store_row(const std::string &in_room, const std::string &author,
                          const std::string &text, std::int64_t sent_at, const Row &row = {}) {
        // The row goes in through the store's own functions, past the relay and the client. This
        // lets a case choose authors, times and flags that B could not post.
        with_a([&](state::Inner &inner) {
            store::Message m;
            m.id = "row-" + std::to_string(++inserted);
            m.room = in_room;
            m.author = author;
            m.author_kind = row.agent ? store::AuthorKind::Agent : store::AuthorKind::Person;
            m.sent_at = sent_at;
            m.text = text;
            m.hidden_suspicious = row.suspicious;
            auto &conn = inner.client->store().conn();
            ASSERT_TRUE(store::insert_message(conn, m, {}));
            if (!row.mentions.empty()) {
                ASSERT_TRUE(store::insert_mentions(conn, in_room, m.id, row.mentions));
            }
            // Comes last, when the message and its mentions are complete. The pass picks rows by
            // arrival number, so the order of store_row calls decides which rows a pass takes,
            // while sent_at decides how they are sorted.
            ASSERT_TRUE(store::mark_arrived(conn, in_room, m.id));
        });
    }

    // A pass of the page's sync command.
    static void sync_pass() {
        // Needs no notice from the relay and no cycle of the gate. The step has run by the time
        // the answer is here, so callers read mark() and shown_since() straight after.
        auto done = app->call("sync");
        ASSERT_TRUE(done) << done.error();
        ASSERT_TRUE(done->ok) << done->value;
    }

    // What dunst was shown since the last call.
    static std::vector<app_test::Shown> shown_since() {
        // The history grows at its end, so what is new is the tail behind seen: with seen at 3 and
        // five entries, the last two are returned and seen becomes 5. This needs seen to be no
        // greater than the history's size, which is why a case that restarts dunst sets it to 0.
        // Calling it and ignoring the result skips what came before.
        auto all = dunst->history();
        std::vector<app_test::Shown> fresh(all.begin() + static_cast<std::ptrdiff_t>(seen),
                                           all.end());
        seen = all.size();
        return fresh;
    }
    // Title and body as dunst displays them (it reads bodies as markup).
    static std::vector<std::pair<std::string, std::string>>
    texts(const std::vector<app_test::Shown> &shown) {
        std::vector<std::pair<std::string, std::string>> out;
        for (const auto &s : shown)
            out.emplace_back(s.summary, app_test::displayed(s.body));
        return out;
    }

    static void put_levels(const json &value) {
        // Writes the setting directly, past the checks of set_notify_level, so that a case can
        // store a value the command would refuse.
        with_a([&](state::Inner &inner) {
            ASSERT_TRUE(inner.client->store().seal_setting(commands::notify_setting, value));
        });
    }

    static std::string tray_title() {
        // Failures come back as text starting with "error: ". Such a text equals no expected
        // title, so a waiting loop goes on, and it appears in the message if the wait runs out.
        auto item = watcher->wait_item();
        if (!item)
            return "error: " + item.error();
        auto value = desktop_test::SniWatcher::property(*item, "Title");
        if (!value)
            return "error: " + value.error();
        // The characters belong to the variant, so they are copied before it is released.
        std::string text = g_variant_get_string(*value, nullptr);
        g_variant_unref(*value);
        return text;
    }
};

app_test::GatedClock *Notifications::gate = nullptr;
app_fixture::App *Notifications::app = nullptr;
test_support::TempDir *Notifications::dir = nullptr;
relay_devices::Keys *Notifications::keys = nullptr;
app_test::Dunst *Notifications::dunst = nullptr;
desktop_test::SniWatcher *Notifications::watcher = nullptr;
std::unique_ptr<test_support::RelayProcess> Notifications::relay;
std::optional<net::Client> Notifications::b;
std::string Notifications::room;
int Notifications::inserted = 0;
std::size_t Notifications::seen = 0;

TEST_F(Notifications, OnlyWhatArrivesAfterTheSeedNotifiesAndTheTrayCountsIt) {
    // As after a restart: the mark is unset; what the store holds already never notifies.
    with_a([](state::Inner &inner) { inner.notification_mark.reset(); });
    store_row(room, kB, "stored before the seed", real_now());
    std::int64_t newest = 0;
    with_a([&](state::Inner &inner) {
        // Two things are checked: that the read worked, and that some row has an arrival number at
        // all.
        auto n = inner.client->store().newest_arrived();
        ASSERT_TRUE(n && *n);
        newest = **n;
    });
    sync_pass();
    // With no mark, the pass sets it to the newest arrival number and shows nothing, although a
    // row from B is waiting.
    EXPECT_EQ(mark(), newest);
    EXPECT_TRUE(shown_since().empty());

    b_posts("hello from B");
    auto shown = shown_since();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].summary, "bob in " + room_name);
    EXPECT_EQ(shown[0].body, "hello from B");
    EXPECT_GT(*mark(), newest);
    // An absolute number, which holds because this case stands first and nothing has notified
    // before it. The last case compares with the count it started from instead.
    EXPECT_EQ(app_state().unread.load(), 1u);
    // The tray follows while the main loop turns, so the title is polled for up to 10 seconds and
    // not read once.
    EXPECT_TRUE(desktop::iterate_until([] { return tray_title() == "quendal — 1 unread"; }, 10s))
        << tray_title();
    b_posts("and again");
    EXPECT_EQ(texts(shown_since()), (std::vector<std::pair<std::string, std::string>>{
                                        {"bob in " + room_name, "and again"}}));
    EXPECT_TRUE(desktop::iterate_until([] { return tray_title() == "quendal — 2 unread"; }, 10s))
        << tray_title();
    // Gaining the focus clears the count.
    commands::set_window_focused(shell(), true);
    EXPECT_TRUE(desktop::iterate_until([] { return tray_title() == "quendal"; }, 10s))
        << tray_title();
}

TEST_F(Notifications, LevelsAndTheRoomInView) {
    // A mention names the person and not a device, so it counts for A whichever device is running.
    const message::Mention me = message::Mention::of_person(kAPerson);
    auto set = [&](const char *level) {
        auto answer = app->call("set_notify_level", json{{"room", room}, {"level", level}}.dump());
        ASSERT_TRUE(answer && answer->ok) << (answer ? answer->value.dump() : answer.error());
    };
    set("mentions");
    b_posts("not for you");
    EXPECT_TRUE(shown_since().empty());
    // Differs from the post before by the mention alone, which is what lets it through at the
    // level "mentions".
    b_posts("[alice](mention:0) look", {me});
    EXPECT_EQ(texts(shown_since()), (std::vector<std::pair<std::string, std::string>>{
                                        {"bob in " + room_name, "@Alice look"}}));
    set("none");
    // At "none" even a mention stays silent. This post and the next are checked together, after
    // both have had their own cycle.
    b_posts("[alice](mention:0) still there?", {me});
    b_posts("anyone");
    EXPECT_TRUE(shown_since().empty());

    // At all: the focused window showing the room keeps it silent; unfocused, or another room
    // in view, it notifies.
    set("all");
    focus(true, room);
    b_posts("you are looking");
    EXPECT_TRUE(shown_since().empty());
    // Any text other than the room's id will do here; no such room has to exist.
    focus(true, "another room");
    b_posts("you look elsewhere");
    focus(false, room);
    b_posts("you are away");
    // Each post had its own cycle, so there are two notifications with their texts. Within one
    // pass they would have become a single "2 new messages".
    EXPECT_EQ(texts(shown_since()), (std::vector<std::pair<std::string, std::string>>{
                                        {"bob in " + room_name, "you look elsewhere"},
                                        {"bob in " + room_name, "you are away"}}));
    EXPECT_EQ(errors(), std::vector<std::string>{});
}

TEST_F(Notifications, OwnDevicesAndAgentsNeverNotify) {
    const auto t = real_now();
    store_row(room, kAPerson + "/phone", "from my phone", t);
    // The agent runs under A's own person, so both the author and the agent flag mark the row as
    // A's side.
    store_row(room, kAPerson + "/helper", "from my agent", t + 1,
              {.agent = true, .suspicious = false, .mentions = {}});
    store_row(room, kB, "from bob", t + 2);
    sync_pass();
    // The three rows were taken in one pass. Had A's phone or agent counted, the body would be a
    // count such as "3 new messages" and not bob's text.
    EXPECT_EQ(texts(shown_since()), (std::vector<std::pair<std::string, std::string>>{
                                        {"bob in " + room_name, "from bob"}}));
}

TEST_F(Notifications, NewKeysSuspicionAndPrivateChats) {
    // A second device of B's person. The row inserted below lists it as not accepted, while the
    // person stays pinned as bob, so the title still says bob.
    const std::string tablet = kBPerson + "/tablet";
    const message::Mention me = message::Mention::of_person(kAPerson);
    const std::string chat = "private-chat-with-bob";
    with_a([&](state::Inner &inner) {
        store::Store &st = inner.client->store();
        ASSERT_TRUE(st.conn().exec("INSERT INTO unaccepted_devices (identity, person, account_key)"
                                   " VALUES ('" +
                                   tablet + "', '" + kBPerson + "', x'07')"));
        ASSERT_TRUE(st.create_room(chat, ""));
        // These roles make the room a private chat: no owner, no admins, and the two people listed
        // under private.
        ASSERT_TRUE(st.conn().exec("UPDATE room_roles SET owner = '', admins = '[]', private = "
                                   "'[\"" +
                                   kAPerson + "\",\"" + kBPerson + "\"]' WHERE room = '" + chat +
                                   "'"));
    });
    auto level = [&](const char *word) {
        auto answer = app->call("set_notify_level", json{{"room", room}, {"level", word}}.dump());
        ASSERT_TRUE(answer && answer->ok) << (answer ? answer->value.dump() : answer.error());
    };
    // A device whose key is not accepted: its mention does not count, its text is not shown.
    level("mentions");
    store_row(room, tablet, "[Alice](mention:0) open this", real_now(), {.mentions = {me}});
    sync_pass();
    EXPECT_TRUE(shown_since().empty());
    level("all");
    // The same text and mention as before, so the level alone explains the different outcome. The
    // notification appears, but with a fixed sentence for its body.
    store_row(room, tablet, "[Alice](mention:0) open this", real_now(), {.mentions = {me}});
    sync_pass();
    EXPECT_EQ(texts(shown_since()),
              (std::vector<std::pair<std::string, std::string>>{
                  {"bob in " + room_name, "A message from bob's new key, not accepted yet"}}));
    // B's desk is an accepted device, so what replaces the text here is the flag and not the key.
    store_row(room, kB, "click here now", real_now(),
              {.agent = false, .suspicious = true, .mentions = {}});
    sync_pass();
    EXPECT_EQ(texts(shown_since()),
              (std::vector<std::pair<std::string, std::string>>{
                  {"bob in " + room_name, "a suspicious message in " + room_name}}));
    // A private chat is named by its other person; the title is the sender alone.
    store_row(chat, kB, "just us", real_now());
    // The chat has no entry in the level setting, so this also shows that a room without one
    // notifies.
    sync_pass();
    EXPECT_EQ(texts(shown_since()),
              (std::vector<std::pair<std::string, std::string>>{{"bob", "just us"}}));
    EXPECT_EQ(errors(), std::vector<std::string>{});
}

TEST_F(Notifications, AtMostTwoHundredMessagesAPass) {
    // Works because the case before ended with a pass, so nothing is waiting and the 250 rows take
    // the arrival numbers before + 1 to before + 250.
    const auto before = *mark();
    const auto t = real_now();
    for (int i = 0; i < 250; ++i)
        store_row(room, kB, "number " + std::to_string(i), t + i);
    sync_pass();
    // The pass stops after 200 rows and moves the mark just that far, leaving the other 50 for the
    // next pass. Many messages in one room give one notification with their number.
    EXPECT_EQ(*mark(), before + 200);
    EXPECT_EQ(texts(shown_since()), (std::vector<std::pair<std::string, std::string>>{
                                        {"bob in " + room_name, "200 new messages"}}));
    sync_pass();
    EXPECT_EQ(*mark(), before + 250);
    EXPECT_EQ(texts(shown_since()), (std::vector<std::pair<std::string, std::string>>{
                                        {"bob in " + room_name, "50 new messages"}}));
    // With the mark at the newest row, a further pass finds nothing and repeats nothing.
    sync_pass();
    EXPECT_TRUE(shown_since().empty());
}

TEST_F(Notifications, SevenRoomsGiveFourAndTheRestNewestFirst) {
    std::vector<std::string> rooms;
    with_a([&](state::Inner &inner) {
        for (int i = 1; i <= 7; ++i) {
            auto made = inner.client->create_room("R" + std::to_string(i));
            ASSERT_TRUE(made) << made.error().message();
            rooms.push_back(*made);
        }
    });
    ASSERT_EQ(rooms.size(), 7u);
    // Takes whatever creating the rooms brought and then drops it, so the comparison below starts
    // from a clean history.
    sync_pass();
    shown_since();
    // Stored R1 first but written last: the order follows the times, not the arrival.
    const auto t = real_now();
    // R1 gets t + 7000 and R7 gets t + 1000, each room one second older than the one before it.
    for (int i = 0; i < 7; ++i)
        store_row(rooms[i], kB, "in R" + std::to_string(i + 1), t + (7 - i) * 1000);
    // R4 now holds t + 4000 and, arrived last, t - 5000. It is expected to stay in fourth place,
    // so a room ranks by its newest message and not by its oldest or its last arrival.
    store_row(rooms[3], kB, "more in R4", t - 5000);
    sync_pass();
    // The four newest rooms are shown one by one, and R5, R6 and R7 are gathered in a last entry:
    // seven rooms give five notifications.
    EXPECT_EQ(texts(shown_since()),
              (std::vector<std::pair<std::string, std::string>>{{"bob in R1", "in R1"},
                                                                {"bob in R2", "in R2"},
                                                                {"bob in R3", "in R3"},
                                                                {"bob in R4", "2 new messages"},
                                                                {"quendal", "and 3 more chats"}}));
}

TEST_F(Notifications, DamagedLevelSettings) {
    std::string other;
    with_a([&](state::Inner &inner) {
        auto made = inner.client->create_room("Other room");
        ASSERT_TRUE(made) << made.error().message();
        other = *made;
    });
    sync_pass();
    shown_since();
    events();

    // An array: one error event in the whole run, and nothing notifies.
    put_levels(json::array({"all"}));
    // The second pass checks that the damage is not reported again while the setting stays as it
    // is.
    for (int pass = 0; pass < 2; ++pass) {
        store_row(room, kB, "while damaged", real_now());
        sync_pass();
        EXPECT_TRUE(shown_since().empty()) << pass;
        EXPECT_EQ(errors(), pass == 0 ? std::vector<std::string>{R"(error "the stored )"
                                                                 R"(notification setting is )"
                                                                 R"(not an object")"}
                                      : std::vector<std::string>{})
            << pass;
    }
    // set_notify_level mends it: one entry, one error event, then "changed".
    auto answer = app->call("set_notify_level", json{{"room", room}, {"level", "all"}}.dump());
    ASSERT_TRUE(answer && answer->ok) << (answer ? answer->value.dump() : answer.error());
    // The order matters: the reset is reported first and the page is told of the change after it.
    // "null" is the empty payload of "changed".
    EXPECT_EQ(events(), (std::vector<std::string>{
                            R"(error "the notification settings were damaged and have been reset")",
                            "changed null"}));
    with_a([&](state::Inner &inner) {
        auto stored = inner.client->store().setting(commands::notify_setting);
        ASSERT_TRUE(stored && *stored);
        // The whole object is compared, so nothing of the damaged array may survive beside the new
        // entry.
        EXPECT_EQ(**stored, (json{{room, "all"}}));
    });

    // A bad entry for the other room keeps it silent, once reported per pass; this room
    // notifies.
    put_levels(json{{room, "all"}, {other, "loud"}});
    for (int pass = 0; pass < 2; ++pass) {
        store_row(other, kB, "in the other room", real_now());
        // Ten milliseconds are taken off so that the room with the bad entry has the newer
        // message; it must not keep the next room from notifying.
        store_row(room, kB, "in this room", real_now() - 10);
        sync_pass();
        // The two rows stored while the setting was an array do not come back here: they would
        // have turned the first body into "3 new messages". A silenced row is used up by its pass,
        // not held for later.
        EXPECT_EQ(texts(shown_since()), (std::vector<std::pair<std::string, std::string>>{
                                            {"bob in " + room_name, "in this room"}}))
            << pass;
        EXPECT_EQ(errors(),
                  std::vector<std::string>{
                      R"(error "the notification level of Other room could not be )"
                      R"(used: a notification level must be all, mentions or none")"})
            << pass;
    }
    // Leaves no level behind, so the cases that follow start with the room notifying again.
    put_levels(json::object());

    // Level words are checked as given, before the account is locked.
    std::unique_lock held(account().mutex);
    // Neither capitals nor a trailing space are forgiven, and an empty word does not mean a
    // default.
    for (const char *word : {"All", "all ", ""}) {
        // The test holds the account's lock here, so a command that locked before checking the
        // word could not answer within the 5 seconds and the next line would fail.
        auto refused =
            app->call("set_notify_level", json{{"room", room}, {"level", word}}.dump(), 5s);
        ASSERT_TRUE(refused) << refused.error();
        EXPECT_FALSE(refused->ok) << word;
        EXPECT_EQ(refused->value, "a notification level must be all, mentions or none") << word;
    }
}

TEST_F(Notifications, MarkupInABodyShowsAsTyped) {
    const std::string typed = "<b>x</b> & <a href='y'>z</a>";
    b_posts(typed);
    auto shown = shown_since();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].summary, "bob in " + room_name);
    // The body is handed over escaped, because dunst reads it as markup: each <, >, & and ' goes
    // out as an entity, so that the typed tags appear as letters.
    EXPECT_EQ(shown[0].body, "&lt;b&gt;x&lt;/b&gt; &amp; &lt;a href=&apos;y&apos;&gt;z&lt;/a&gt;");
    // The message is what dunst finally puts together, title and body on separate lines. Undoing
    // the markup must give back just what was typed.
    EXPECT_EQ(app_test::displayed(shown[0].message), "bob in " + room_name + "\n" + typed);
}

TEST_F(Notifications, WithoutAServerNothingShowsUntilOneAppears) {
    auto available = [] {
        // "undefined" stands for a page call without arguments.
        auto answer = app->call("notifications_available", "undefined");
        EXPECT_TRUE(answer && answer->ok);
        return answer && answer->value == true;
    };
    EXPECT_TRUE(available());
    dunst->stop();
    // Read before the post, as the count carries over from earlier cases.
    const auto unread = app_state().unread.load();
    b_posts("nobody sees this");
    EXPECT_FALSE(available());
    // A message that could not be shown does not count as unread in the tray, and having no
    // notification server is not reported as an error.
    EXPECT_EQ(app_state().unread.load(), unread);
    EXPECT_EQ(errors(), std::vector<std::string>{});

    ASSERT_TRUE(dunst->start());
    // A started dunst has an empty history, so the old position would point past its end.
    seen = 0;
    b_posts("now it shows");
    // The message posted while dunst was stopped is not made up for; otherwise this would read "2
    // new messages".
    EXPECT_EQ(texts(shown_since()), (std::vector<std::pair<std::string, std::string>>{
                                        {"bob in " + room_name, "now it shows"}}));
    EXPECT_TRUE(available());
    EXPECT_EQ(app_state().unread.load(), unread + 1);
}

} // namespace
