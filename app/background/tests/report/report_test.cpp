// The fault reporter over a real account store: noting, flushing, keeping, hiding and the
// report text.
#include "app/common/report.h"

#include "app/background/change_loop.h"
#include "app/commands/account/fault_report.h"
#include "app/common/ui_error.h"
#include "app/state/state.h"
#include "core/net/own_store.h"
#include "core/testing/message_rows.h"
#include "core/testing/rooms_fixture.h"
#include "core/testing/test_support.h"
#include "desktop/app.h"
#include "desktop/bridge.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using test_support::TempDir;

// The test's own thread is the program's main thread, as in the running program.
class MainThread : public ::testing::Environment {
public:
    void SetUp() override {
        std::string error;
        // The thread that runs this becomes the main thread. The cases depend on it, since a note
        // made there is handled differently from one made on a worker.
        ASSERT_TRUE(desktop::init(&error)) << error;
        ASSERT_TRUE(desktop::on_main_thread());
    }
};
// The call runs while globals are set up, before the tests are started, so SetUp comes ahead of
// all cases. GoogleTest owns the object from here on; the variable just gives the call a place.
const auto *main_thread = ::testing::AddGlobalTestEnvironment(new MainThread);

const std::string ann(32, 'a');
const std::string bob(32, 'b');
const std::string cat(32, 'c');
// The age limit comes from the reporter itself, so the cases around it test its boundary and not a
// number copied here.
constexpr std::int64_t week = report::max_age_ms;
// A fixed "now" for cases that pass their own times. As text it is 2025-06-15 15:06 UTC, which the
// report text below relies on.
constexpr std::int64_t t0 = 1'750'000'000'000;

// An account store with two named rooms (one named like the person whose record it holds), a
// private chat, this account's names and nickname, Bob as a member with a record and a
// nickname, Cat's record and nickname, and a message file.
void fill(store::Store &own, const TempDir &dir) {
    // The store needs its identity before this; Account creates it and then calls fill.
    ASSERT_TRUE(own.create_account_key());
    ASSERT_TRUE(own.set_own_nickname("annie"));
    store::Store peer = rooms_fixture::device(dir, "peer.db", bob + "/lap");
    rooms_fixture::make_group(own, "room-1");
    rooms_fixture::make_group(own, "room-2");
    // room-2 carries the same name as Cat's profile. The hiding cases use this to see which of two
    // meanings wins.
    ASSERT_TRUE(own.conn().run("INSERT INTO room_names (room, name) VALUES ('room-1', 'Garden'),"
                               " ('room-2', 'Cat Stevens')"));
    rooms_fixture::add_members(own, "room-1", {&peer});
    ASSERT_TRUE(own.pin_person_key(bob, std::vector<std::uint8_t>(32, 7), "bobby"));
    ASSERT_TRUE(own.pin_person_key(cat, std::vector<std::uint8_t>(32, 8), "kitty"));
    // The rows go in by SQL with an empty signature: these cases need the names to be findable,
    // not the records to be valid.
    for (const auto &[room, person, name] :
         {std::tuple{"room-1", bob, "Bob Builder"}, std::tuple{"room-2", cat, "Cat Stevens"}})
        ASSERT_TRUE(own.conn().run("INSERT INTO profiles (room, person, name, at, record, sig)"
                                   " VALUES (?1, ?2, ?3, 1, '{}', '')",
                                   std::string(room), person, std::string(name)));
    // A group room's roles and a private chat's (no owner).
    ASSERT_TRUE(own.conn().run("INSERT INTO rooms (id, name) VALUES ('room-3', 'room-3')"));
    store::Roles group, chat;
    group.owner = ann;
    group.admins = {ann};
    // No owner is set here, and that is what makes room-3 a private chat while room-1, owned by
    // ann, is an ordinary room.
    chat.admins = {ann, bob};
    ASSERT_TRUE(store::set_roles_at_gen_in(own.conn(), "room-1", group, 0, 1));
    ASSERT_TRUE(store::set_roles_at_gen_in(own.conn(), "room-3", chat, 0, 1));
    ASSERT_TRUE(own.seal_setting("profile.name", "Ann Example"));
    // This account's own name in one room, kept by room id. It has to be hidden just like the
    // general name and the nickname.
    ASSERT_TRUE(own.seal_setting("profile.rooms", ::json::Sorted{{"room-1", "Annie G"}}));
    message_rows::add_message(own.conn(), "m1", "room-1", bob + "/lap", 1000, "plan");
    message_rows::add_file(own.conn(), "m1", "holiday-plan.pdf", "application/pdf", 10, "ref-1",
                           std::string(64, '1'), std::string(64, '2'));
}

// The one account the process-wide reporter is given: a client over profile/store.db.
struct Account {
    // Declared before app and so destroyed after it: the folder outlasts the state whose client
    // has a store open in it.
    TempDir profile;
    std::shared_ptr<state::AppState> app = std::make_shared<state::AppState>();

    Account() {
        app->profile = profile.path();
        app->account = std::make_shared<state::Account>();
        auto st = store::Store::open(profile / "store.db", test_support::key(), false);
        EXPECT_TRUE(st) << st.error().message();
        EXPECT_TRUE(st->create_identity(ann + "/desk"));
        fill(*st, profile);
        // Nothing is expected to answer at this address. The cases work on the store, and the last
        // one counts on signing in to fail.
        auto client =
            net::Client::make(std::move(*st), "http://127.0.0.1:9", net::own_store_services());
        EXPECT_TRUE(client) << client.error().message();
        app->account->inner.client = std::move(*client);
        // Done last, when the client is in place. The reporter also gets the folder's path, which
        // it needs to recognise and replace it in texts.
        report::set_state(app->account, profile.path());
    }
    state::Inner &inner() { return app->account->inner; }
    // Needs a client in place, so it must not be called between take_client and the moment the
    // client is put back.
    store::Store &store() { return inner().client->store(); }
    // The client taken out, as when the store did not open.
    std::optional<net::Client> take_client() {
        std::lock_guard lock(app->account->mutex);
        std::optional<net::Client> c = std::move(inner().client);
        // Moving out of an optional leaves it holding a moved-from client. The reset is what makes
        // the account look as if it had no store.
        inner().client.reset();
        return c;
    }
    // Empties memory and the stored list.
    void clear() {
        std::lock_guard lock(app->account->mutex);
        // The order matters: this call moves what is waiting in memory into the stored list, and
        // the next line removes that list. The other way round, the errors in memory would be
        // written back after the removal.
        report::kept_errors(&store(), report::now_ms());
        ASSERT_TRUE(store().remove_local_setting("report.errors"));
    }
};

Account &account() {
    // Built at the first use and shared by all cases, so errors, flags and the client carry over.
    // Cases that look at kept errors begin with clear(), and those that take the client out put it
    // back.
    static Account a;
    return a;
}

// A note made off the main thread (it flushes).
void note_on_worker(const std::string &text, std::int64_t at) {
    // Joined at once, so the note is finished when the function returns and the references it
    // captures are still valid.
    std::thread([&] { report::note(text, at); }).join();
}

std::vector<std::string> texts(const std::vector<report::KeptError> &list) {
    std::vector<std::string> out;
    for (const auto &e : list)
        out.push_back(e.text);
    return out;
}

#ifdef QUENDAL_TEST_HOOKS // reads the recorded "error" events
TEST(ReportNote, WaitsInMemoryWhileTheAccountIsHeldAndSurvivesARestart) {
    Account &a = account();
    a.clear();
    // Makes sure that an "error" event found below was sent by this case.
    desktop::clear_recorded_events();
    const std::string folder = a.profile.path().string();
    // As a command task and the change loop do: the account held, off the main thread, while
    // the errors are made (each note tries the lock and leaves the errors in memory).
    std::thread([&] {
        std::lock_guard lock(a.app->account->mutex);
        // Creating the object is enough to have its text noted; nothing else is done with it.
        ui_error::UiError made("could not post to Garden: " + folder + "/files/x.part is gone");
        net::SyncReport sync;
        // The pair is a file's name and the reason it was not kept. handle_sync makes one sentence
        // of the two, which appears in the expected list below.
        sync.keep_failures.emplace_back("holiday-plan.pdf", "writing /var/tmp/q/x failed");
        change_loop::LoopState loop;
        change_loop::handle_sync(*a.app, a.inner(), sync, loop, change_loop::Options{});
        // The list is read directly while the lock is still held: both errors exist by now, but
        // not in the store.
        EXPECT_EQ(report::read_setting(a.store()), std::vector<report::KeptError>{});
    }).join();
    auto emitted = [] {
        for (const auto &e : desktop::recorded_events())
            if (e.event == "error")
                return true;
        return false;
    };
    // The events come through while the main loop turns, so it is turned here until one is
    // recorded or 5 seconds are over.
    EXPECT_TRUE(desktop::iterate_until(emitted, std::chrono::seconds(5)));

    // The next note that finds the lock free moves everything.
    note_on_worker("the third error", report::now_ms());
    auto kept = texts(report::read_setting(a.store()));
    // Newest first, with names and paths hidden. The folder is replaced and the rest of its path
    // stays, while the path outside it becomes "a path" as a whole. "the file a file" is the
    // file's name replaced inside a sentence that already says "the file".
    EXPECT_EQ(kept, (std::vector<std::string>{
                        "the third error",
                        "the file a file could not be kept: writing a path failed",
                        "could not post to a room: the app's folder/files/x.part is gone",
                    }));

    // Another process reads the same list from the file.
    auto reopened = store::Store::open(a.profile / "store.db", test_support::key(), true);
    ASSERT_TRUE(reopened) << reopened.error().message();
    EXPECT_EQ(texts(report::read_setting(*reopened)), kept);
}

#endif

TEST(ReportNote, ARoomWhoseRolesAreNotKnownYetIsNoFault) {
    Account &a = account();
    a.clear();
    // The harmless sentence stands behind another one here, so it has to be recognised inside a
    // longer text.
    note_on_worker("the agents of a room could not be read: this room's roles are not known yet; "
                   "sync the room first",
                   report::now_ms());
    // Shows that keeping works as such, and that the first note was dropped for good: had it
    // waited in memory, this note would have brought it into the store.
    note_on_worker("a real fault", report::now_ms());
    EXPECT_EQ(texts(report::read_setting(a.store())), std::vector<std::string>{"a real fault"});
}

TEST(ReportNote, OnTheMainThreadTheStoreIsNotRead) {
    Account &a = account();
    a.clear();
    // A dropped file's error, say: the account is free, but the main thread leaves the store be.
    ui_error::emit_error("the file /srv/in/a.txt could not be added");
    report::note("holiday-plan.pdf is too large", report::now_ms());
    EXPECT_EQ(report::read_setting(a.store()), std::vector<report::KeptError>{});
    note_on_worker("later", report::now_ms());
    // The worker's note takes the two waiting ones along, and their names are hidden on the way.
    // The three may share a millisecond; of equal times the later note still goes first.
    EXPECT_EQ(texts(report::read_setting(a.store())),
              (std::vector<std::string>{"later", "a file is too large",
                                        "the file a path could not be added"}));
}

TEST(ReportNote, WithoutAStoreMemoryKeepsTheTwentyNewestOfTheWeek) {
    Account &a = account();
    a.clear();
    std::optional<net::Client> client = a.take_client();
    // With no client there is no store to flush to, so these notes pile up in memory even though
    // they are made on a worker.
    note_on_worker("a week and a bit ago", t0 - week - 1);
    note_on_worker("a week ago", t0 - week);
    for (int i = 0; i < 21; ++i)
        note_on_worker("error " + std::to_string(i), t0 + i);
    // Of the 21 numbered errors the oldest, "error 0", falls to the limit of twenty. The two from
    // a week before are too old at t0 + 20 and would not fit either.
    auto kept = report::kept_errors(nullptr, t0 + 20);
    ASSERT_EQ(kept.size(), 20u);
    EXPECT_EQ(kept.front().text, "error 20");
    EXPECT_EQ(kept.back().text, "error 1");

    // Exactly a week older stays; one millisecond more drops.
    const std::int64_t later = t0 + 10 * week;
    note_on_worker("a week and a bit ago", later - week - 1);
    note_on_worker("a week ago", later - week);
    note_on_worker("now", later);
    // Asking without a store reads the memory and leaves it as it was: the same two texts turn up
    // again below.
    EXPECT_EQ(texts(report::kept_errors(nullptr, later)),
              (std::vector<std::string>{"now", "a week ago"}));

    // With the store back but the account held, a note waits; kept_errors with the store takes
    // the memory over, names hidden.
    std::lock_guard lock(a.app->account->mutex);
    a.inner().client = std::move(client);
    // The lock is held by this thread, so the worker cannot reach the store. The text waits with
    // "Garden" still in it, since the room names are in the store.
    note_on_worker("Garden is gone", later);
    EXPECT_EQ(report::read_setting(a.store()), std::vector<report::KeptError>{});
    EXPECT_EQ(texts(report::kept_errors(&a.store(), later)),
              (std::vector<std::string>{"a room is gone", "now", "a week ago"}));
    // The call before moved the entries and did not copy them, so the memory is empty now and the
    // stored list has the three.
    EXPECT_EQ(texts(report::kept_errors(nullptr, later)), std::vector<std::string>{});
    EXPECT_EQ(report::read_setting(a.store()).size(), 3u);
}

TEST(ReportNote, ScrubsAndHidesTheProfileFolderWhenNoted) {
    Account &a = account();
    a.clear();
    std::optional<net::Client> client = a.take_client();
    // A device id and the app's folder can be recognised without any names from the store, so they
    // are hidden even now that there is none.
    note_on_worker("lost " + bob + "/lap at " + a.profile.path().string() + "/store.db", t0);
    // 499 letters, one character of four bytes and two more letters make 502 characters. The cut
    // at 500 keeps the four-byte character whole, so it counts characters and not bytes.
    note_on_worker(std::string(499, 'x') + "\xF0\x9F\x98\x80" + "yz", t0 + 1);
    auto kept = report::kept_errors(nullptr, t0 + 1);
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0].text, std::string(499, 'x') + "\xF0\x9F\x98\x80");
    EXPECT_EQ(kept[1].text, "lost one of someone's devices at the app's folder/store.db");
    // The client goes back under the lock, as the next cases use the same account.
    std::lock_guard lock(a.app->account->mutex);
    a.inner().client = std::move(client);
}

TEST(ReportKeep, BoundsOfTheStoredList) {
    Account &a = account();
    a.clear();
    store::Store &st = a.store();
    // Both sides of the age limit as seen from t0: exactly a week stays and one millisecond more
    // goes when the next error is kept.
    ASSERT_TRUE(report::write_setting(
        st, {{t0 - week, "just a week"}, {t0 - week - 1, "a millisecond more"}}));
    ASSERT_TRUE(report::keep_error(st, t0, "new"));
    EXPECT_EQ(texts(report::read_setting(st)), (std::vector<std::string>{"new", "just a week"}));

    // The 21 new entries run from t0 + 1 to t0 + 21. Twenty fit, so "e0" drops out together with
    // the two entries from before.
    for (int i = 0; i < 21; ++i)
        ASSERT_TRUE(report::keep_error(st, t0 + 1 + i, "e" + std::to_string(i)));
    auto list = report::read_setting(st);
    ASSERT_EQ(list.size(), 20u);
    EXPECT_EQ(list.front().text, "e20");
    EXPECT_EQ(list.back().text, "e1");

    // Sorted newest first; of equal times the new entry goes first.
    ASSERT_TRUE(report::write_setting(st, {{t0 + 5, "later"}, {t0, "same time, older"}}));
    ASSERT_TRUE(report::keep_error(st, t0, "same time, new"));
    EXPECT_EQ(texts(report::read_setting(st)),
              (std::vector<std::string>{"later", "same time, new", "same time, older"}));
    // A kept text is cut after hiding.
    ASSERT_TRUE(report::keep_error(st, t0 + 6, std::string(600, 'q')));
    EXPECT_EQ(report::read_setting(st).front().text, std::string(500, 'q'));
}

TEST(ReportKeep, StoredFormsReadAndUnreadable) {
    Account &a = account();
    a.clear();
    store::Store &st = a.store();
    // An entry may be an object with "at" and "text" or a pair of the two. A further member in an
    // object is ignored, while a third element in a pair is not accepted. The time must be a whole
    // number that fits 64 bits with a sign, and it may be negative. A repeated key is refused, and
    // one bad entry makes the whole list read as empty.
    struct Case {
        const char *stored;
        std::vector<report::KeptError> read;
    } cases[] = {
        {R"([{"at":5,"text":"a"},[4,"b"]])", {{5, "a"}, {4, "b"}}},
        {R"([{"at":-5,"text":"a","more":1}])", {{-5, "a"}}},
        {R"([{"at":5}])", {}},
        {R"([{"at":5,"text":"a"},{"at":"x","text":"b"}])", {}},
        {R"([{"at":1.5,"text":"a"}])", {}},
        {R"([{"at":18446744073709551615,"text":"a"}])", {}},
        {R"([[4,"b",1]])", {}},
        {R"({"at":5,"text":"a"})", {}},
        {R"([{"at":5,"text":"a","at":6}])", {}},
        {"not json", {}},
    };
    for (const Case &c : cases) {
        // Written by SQL, past write_setting, because most of these forms could not be produced by
        // it.
        ASSERT_TRUE(st.conn().run("INSERT OR REPLACE INTO local_settings (name, value)"
                                  " VALUES ('report.errors', ?1)",
                                  std::string(c.stored)));
        EXPECT_EQ(report::read_setting(st), c.read) << c.stored;
    }
    // An unreadable list is replaced at the next keep.
    ASSERT_TRUE(report::keep_error(st, t0, "fresh"));
    EXPECT_EQ(report::read_setting(st), (std::vector<report::KeptError>{{t0, "fresh"}}));
    auto raw =
        st.conn().query_text("SELECT value FROM local_settings WHERE name = 'report.errors'");
    ASSERT_TRUE(raw && *raw);
    // Fixes the written form to the letter: objects, never pairs, with the time first and no
    // spaces.
    EXPECT_EQ(**raw, R"([{"at":1750000000000,"text":"fresh"}])");
}

TEST(ReportHide, OnTheRealStore) {
    Account &a = account();
    const std::string dir = a.profile.path().string();
    const std::string nel = "\xC2\x85", nbsp = "\xC2\xA0", ideo = "\xE3\x80\x80";
    // Names are replaced wherever they stand, even inside a word, so "Gardens" gives "a rooms". A
    // path must begin the text or follow white space, a quote, a bracket, an equals sign or a
    // comma, so "x/a/b" stays. A single letter after the slash is too little: "/x" stays while
    // "/ab" goes. A comma after a path is kept, but the colon in "/tmp/a: not found" goes with it.
    struct Case {
        std::string text, hidden;
    } cases[] = {
        {"could not post to Garden", "could not post to a room"},
        // Cat's name in the room named like her: the room's name is collected first.
        {"Cat Stevens was renamed", "a room was renamed"},
        {"Ann Example, Annie G and Bob Builder", "someone, someone and someone"},
        {"bobby, kitty and annie", "someone, someone and someone"},
        {"holiday-plan.pdf could not be kept", "a file could not be kept"},
        {"Gardens", "a rooms"},
        {"opening " + dir + "/files/ab.part failed",
         "opening the app's folder/files/ab.part failed"},
        {"read /tmp/other/x.txt, then", "read a path, then"},
        {"at /x here", "at /x here"},
        {"/ab", "a path"},
        {"/tmp/a: not found", "a path not found"},
        {"'/etc/a' \"/etc/b\" (/etc/c) k=/etc/d [/etc/e] ,/etc/f",
         "'a path' \"a path\" (a path) k=a path [a path] ,a path"},
        {"two /a/b /c/d", "two a path a path"},
        {"x/a/b and a/b", "x/a/b and a/b"},
        {"C:\\Users\\ann and \\\\server\\share and ~/notes", "a path and a path and a path"},
        {"C:\\ alone", "C:\\ alone"},
        // U+0085, U+000B, U+00A0 and U+3000 are white space as well.
        {nel + "/a/b\v/c/d" + nbsp + "/e/f" + ideo + "/g/h\t/i/j",
         nel + "a path\va path" + nbsp + "a path" + ideo + "a path\ta path"},
    };
    // redact returns the hidden text and leaves the stored errors alone, so this case needs no
    // clear() first.
    for (const Case &c : cases)
        EXPECT_EQ(report::redact(a.store(), c.text), c.hidden) << c.text;
}

TEST(ReportHide, ReplaceWordsAndPaths) {
    // At each place the longest fitting word wins, whatever the order of the list: "abc" becomes 3
    // although "a" and "ab" fit there too.
    EXPECT_EQ(report::replace_words("ab abc a", {{"a", "1"}, {"abc", "3"}, {"ab", "2"}}), "2 3 1");
    // Of two equal words the first entry counts, and an empty word is ignored; it would otherwise
    // fit at every place.
    EXPECT_EQ(report::replace_words("xyxy", {{"xy", "first"}, {"xy", "second"}, {"", "e"}}),
              "firstfirst");
    // Replacements are not scanned again.
    EXPECT_EQ(report::replace_words("ab", {{"ab", "ba"}, {"b", "X"}, {"ba", "Y"}}), "ba");
    // The app's folder is replaced before other paths are looked for, so "store.db" stays readable
    // after it. A general path rule applied first would swallow the whole path.
    EXPECT_EQ(report::redact_paths("/home/u/.local/share/quendal",
                                   "at /home/u/.local/share/quendal/store.db and /srv/x"),
              "at the app's folder/store.db and a path");
    // A lone slash names nothing and stays, and an empty text is accepted.
    EXPECT_EQ(report::redact_any_path("/"), "/");
    EXPECT_EQ(report::redact_any_path(""), "");
}

TEST(ReportText, CutChars) {
    // Exactly 500 characters pass untouched; the next line goes one over.
    EXPECT_EQ(report::cut_chars(std::string(500, 'a')), std::string(500, 'a'));
    EXPECT_EQ(report::cut_chars(std::string(501, 'a')), std::string(500, 'a'));
    std::string smile = "\xF0\x9F\x98\x80";
    std::string long_text;
    // 501 characters of four bytes are 2004 bytes, and the cut has to leave 2000, so a limit in
    // bytes would show here at once.
    for (int i = 0; i < 501; ++i)
        long_text += smile;
    std::string cut;
    for (int i = 0; i < 500; ++i)
        cut += smile;
    EXPECT_EQ(report::cut_chars(long_text), cut);
}

TEST(ReportText, OsVersion) {
    // The first PRETTY_NAME line with a value counts: the second text passes over a line with
    // empty quotes and one of spaces to reach "Plain". Quotes and a carriage return at the end are
    // removed, while spaces inside the quotes stay. Without a value the result is empty.
    struct Case {
        std::string text;
        std::optional<std::string> version;
    } cases[] = {
        {"NAME=Debian\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n",
         "Debian GNU/Linux 12 (bookworm)"},
        {"PRETTY_NAME=\"\"\r\nPRETTY_NAME=  \r\nPRETTY_NAME=Plain\r\n", "Plain"},
        {"PRETTY_NAME= \" Spaced \" ", " Spaced "},
        {"PRETTY_NAME=", std::nullopt},
        {"NAME=x\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case &c : cases)
        EXPECT_EQ(report::os_version_in(c.text), c.version) << c.text;
}

// os_version, own_devices, errors and note are not set here, so a case that needs them adds them
// and the others see how their absence is written.
report::Report base() {
    report::Report r;
    r.os = "linux";
    r.arch = "x86_64";
    r.server = "https://relay.example";
    r.protocol = 1;
    r.connection = "connected";
    r.rooms = 3;
    r.private_chats = 1;
    r.own_agents = 2;
    return r;
}

TEST(ReportText, Assemble) {
    report::Report r = base();
    r.os_version = "Debian GNU/Linux 12 (bookworm)";
    r.own_devices = 2;
    // Times before 1970 are rounded down to the minute: -1 ms is 23:59 on the last day of 1969,
    // not 00:00 on the next. The last entry lies 366 days and one millisecond before 1970, which
    // gives 1968-12-30 23:59.
    std::vector<report::KeptError> errors{{1'750'000'000'000, "newer"},
                                          {-1, "before 1970"},
                                          {-86'400'000 * 366LL - 1, "long before"}};
    EXPECT_EQ(report::assemble(r, errors, "I was posting"),
              "quendal 0.1.0\n"
              "System: linux x86_64 Debian GNU/Linux 12 (bookworm)\n"
              "Server: https://relay.example\n"
              "Protocol: 1\n"
              "Connection: connected\n"
              "Rooms: 3, private chats: 1, my devices: 2, my agents on this computer: 2\n"
              "Last errors:\n"
              "2025-06-15 15:06 UTC newer\n"
              "1969-12-31 23:59 UTC before 1970\n"
              "1968-12-30 23:59 UTC long before\n"
              "What I was doing:\n"
              "I was posting\n");
    r.os_version.reset();
    r.own_devices.reset();
    // An unknown system version leaves no gap at the end of its line, and an unknown number of
    // devices is written as "unknown". Without a note the last heading has nothing after it.
    std::string text = report::assemble(r, {}, std::nullopt);
    EXPECT_TRUE(text.starts_with("quendal 0.1.0\nSystem: linux x86_64\n")) << text;
    EXPECT_NE(text.find("my devices: unknown,"), std::string::npos);
    EXPECT_TRUE(text.ends_with("Last errors:\nWhat I was doing:\n")) << text;
}

TEST(ReportText, BuildKeepsWithinTheLimit) {
    report::Report r = base();
    // Newest first, as the reporter keeps them, and about 500 bytes each with the time in front.
    // Sixty of them come to some 30,000 bytes, more than a report may have.
    for (int i = 0; i < 60; ++i)
        r.errors.push_back({t0 - i, "error " + std::to_string(i) + " " + std::string(480, 'e')});
    std::string text = report::build_report(r);
    EXPECT_LE(text.size(), report::max_report_bytes);
    // The newest stay, the oldest go first.
    EXPECT_NE(text.find("error 0 "), std::string::npos);
    EXPECT_EQ(text.find("error 59 "), std::string::npos);
    std::size_t listed = 0;
    // The space after the number keeps "error 1 " from being found in "error 10 ".
    for (int i = 0; i < 60; ++i)
        listed += text.find("error " + std::to_string(i) + " ") != std::string::npos;
    // Since the newest stay, the listed errors are the first ones of the list. One more of them
    // would go over the limit, so build_report leaves out no more than it has to.
    r.errors.resize(listed + 1);
    EXPECT_GT(report::assemble(r, r.errors, std::nullopt).size(), report::max_report_bytes);

    // A long note costs every error first, then is cut at a character boundary.
    std::string note;
    // Each "é" is two bytes, so a cut at an odd number of bytes would split one.
    while (note.size() < 30'000)
        note += "é";
    r.note = note + "x";
    text = report::build_report(r);
    EXPECT_EQ(text.find("error 0"), std::string::npos);
    // Measured with an empty note and not with none, because an empty note still adds its own line
    // end.
    std::size_t bare = report::assemble(r, {}, std::string()).size();
    std::size_t kept = report::max_report_bytes - bare;
    // Halving and doubling rounds the room left down to an even number, which is a whole number of
    // "é": 101 bytes would give 100.
    EXPECT_EQ(text, report::assemble(r, {}, note.substr(0, kept / 2 * 2)));
    EXPECT_LE(text.size(), report::max_report_bytes);

    // A note that fits beside some errors is kept whole; the oldest errors make room.
    r.note = std::string(15'000, 'n');
    text = report::build_report(r);
    EXPECT_TRUE(text.ends_with("What I was doing:\n" + std::string(15'000, 'n') + "\n"));
    EXPECT_NE(text.find("error 0 "), std::string::npos);
    EXPECT_EQ(text.find("error 20 "), std::string::npos);
    EXPECT_LE(text.size(), report::max_report_bytes);

    // Too long even without errors: without a note the bare text, with one an empty note.
    report::Report huge = base();
    // The connection text alone is over the limit and is not cut. The report then comes out longer
    // than allowed, with the errors dropped and the note emptied.
    huge.connection = std::string(25'000, 'c');
    huge.errors = {{t0, "e"}};
    EXPECT_EQ(report::build_report(huge), report::assemble(huge, {}, std::nullopt));
    huge.note = "n";
    EXPECT_EQ(report::build_report(huge), report::assemble(huge, {}, std::string()));
    // An empty note leaves a blank line after the heading, which tells it from no note at all.
    EXPECT_TRUE(report::build_report(huge).ends_with("What I was doing:\n\n"));
}

// The errors a report lists and the connection text come from the same account the reporter
// was given.
TEST(FaultReportText, WithoutAStore) {
    Account &a = account();
    a.clear();
    std::optional<net::Client> client = a.take_client();
    const std::string folder = a.profile.path().string();
    // Holds the folder's path and a bare person id, both of which have to be gone from the
    // connection line below.
    a.inner().store_failure =
        "the local store " + folder + "/store.db could not be opened: " + "wrong key for " + bob;
    note_on_worker("posting failed at /srv/x/y", report::now_ms());
    // Called without the lock, which the command needs for itself.
    auto text = commands::fault_report_text(*a.app, std::nullopt);
    ASSERT_TRUE(text);
    const std::string report = text->get<std::string>();
    // A bare id becomes "(id hidden)" here, unlike an id with a device name after it, which reads
    // "one of someone's devices" in a noted error.
    EXPECT_NE(report.find("\nConnection: offline: the local store the app's folder/store.db could "
                          "not be opened: wrong key for (id hidden)\n"),
              std::string::npos)
        << report;
    // Without a store nothing can be counted: rooms and agents are given as 0 and the number of
    // devices as unknown.
    EXPECT_NE(report.find("\nRooms: 0, private chats: 0, my devices: unknown, my agents on this "
                          "computer: 0\nLast errors:\n"),
              std::string::npos)
        << report;
    // The error comes from memory, as there is no stored list to read, and its path is hidden even
    // so.
    EXPECT_NE(report.find(" UTC posting failed at a path\nWhat I was doing:\n"), std::string::npos)
        << report;
    EXPECT_TRUE(report.ends_with("What I was doing:\n"));
    std::lock_guard lock(a.app->account->mutex);
    // Both the failure text and the missing client are undone, since the next case expects a
    // working store.
    a.inner().store_failure.reset();
    a.inner().client = std::move(client);
}

TEST(FaultReportText, WithTheStore) {
    Account &a = account();
    a.clear();
    {
        std::lock_guard lock(a.app->account->mutex);
        a.inner().server = "https://relay.example";
        a.inner().own_device_count = 3;
        a.inner().agents_syncing = {"0123456789ab"};
        // "0123456789ab" is both syncing and failed, and it counts once: the report below is to
        // say 2 agents.
        a.inner().agent_failures = {{"0123456789ab", "x"}, {"ba9876543210", "y"}};
    }
    std::thread([&] {
        // Noted while the command below would wait: it reaches the report all the same.
        std::lock_guard lock(a.app->account->mutex);
        // The object is gone at the end of the line, but its text was noted when it was made. The
        // lock is held, so the note waits in memory.
        ui_error::UiError("the file holiday-plan.pdf of Garden could not be opened");
    }).join();
    auto text = commands::fault_report_text(*a.app, "I was posting");
    ASSERT_TRUE(text);
    const std::string report = text->get<std::string>();
    EXPECT_TRUE(report.starts_with("quendal 0.1.0\nSystem: linux x86_64"));
    // The three rooms are room-1, room-2 and room-3, so the private chat room-3 is counted in both
    // numbers. The client has not connected to anything, hence the reconnecting text.
    EXPECT_NE(report.find("\nServer: https://relay.example\nProtocol: 1\nConnection: connecting: "
                          "connection lost, reconnecting\nRooms: 3, private chats: 1, my devices: "
                          "3, my agents on this computer: 2\n"),
              std::string::npos)
        << report;
    EXPECT_NE(report.find(" UTC the file a file of a room could not be opened\n"),
              std::string::npos)
        << report;
    EXPECT_TRUE(report.ends_with("\nWhat I was doing:\nI was posting\n")) << report;
    // The errors moved into the store on the way.
    EXPECT_EQ(report::read_setting(a.store()).front().text,
              "the file a file of a room could not be opened");

    // A sent report signs in first; without a relay that fails, and the failure is noted too.
    auto sent = commands::send_fault_report(*a.app, std::nullopt);
    ASSERT_FALSE(sent);
    EXPECT_TRUE(sent.error().text().starts_with("this device could not sign in: "))
        << sent.error().text();
    {
        std::lock_guard lock(a.app->account->mutex);
        // Stands for another task that is using the account. The send is then refused with a fixed
        // text before it tries to sign in.
        a.inner().busy = true;
    }
    sent = commands::send_fault_report(*a.app, std::nullopt);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().text(), "busy; try again in a moment");
    std::lock_guard lock(a.app->account->mutex);
    // Set back under the same lock, as the account outlives this case.
    a.inner().busy = false;
    auto kept = texts(report::kept_errors(&a.store(), report::now_ms()));
    // The file error from above is in the list too, so there may be more than these two. The two
    // failed sends must be the newest, the later one first.
    ASSERT_GE(kept.size(), 2u);
    EXPECT_EQ(kept[0], "busy; try again in a moment");
    EXPECT_TRUE(kept[1].starts_with("this device could not sign in: ")) << kept[1];
}

} // namespace
