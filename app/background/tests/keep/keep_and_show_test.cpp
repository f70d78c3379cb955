// Keeping files, asks and answers between one person's two devices, against the stand-in relay:
// device A is the real program (its window records the page's events, its store and kept files
// are the program's own, its change loop runs on the test's clock); A2 is the same person's
// second device, a core client in an account state of its own with no window.
#include "app/background/answer_asks.h"
#include "app/background/keep_and_show.h"
#include "app/common/commands.h"
#include "app/shell/lib.h"
#include "app/state/state.h"
#include "app/testing/app_fixture.h"
#include "app/testing/gated_clock.h"
#include "core/files/file_tools.h"
#include "core/files/keep.h"
#include "core/net/own_store.h"
#include "core/rooms/gaps.h"
#include "core/rooms/key_changes.h"
#include "core/testing/relay_devices.h"
#include "core/testing/relay_process.h"
#include "core/testing/test_support.h"
#include "desktop/app.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// An identity is the person's 32 letters, a slash and the device. A and A2 share the part before
// the slash, which makes them two devices of one person.
const std::string kPerson(32, 'a');
const std::string kA = kPerson + "/laptop";
const std::string kA2 = kPerson + "/phone";

// Milliseconds since 1970. The gated clock starts from this value, and file asks are stamped with
// it.
std::int64_t real_now() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Bytes that can be made again from length and seed: seed 1 begins 17, 148, 23, the last from 2 *
// 131 + 17 = 279, of which the low eight bits are kept. Different small seeds give different
// contents.
Bytes pattern(std::size_t n, unsigned seed) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i)
        b[i] = static_cast<std::uint8_t>((i * 131 + seed * 17) & 0xff);
    return b;
}

bool contains(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

// The program, the relay, both devices and the room are made once and shared by all tests, so
// queued notices, recorded events and database rows carry over from one test to the next. A test
// usually lets A2 post or ask, waits with await() for the pushed notice, then runs A through
// sync(), one turn of the gated clock or a single piece called directly, and looks at events() and
// the store. Rows that a test writes by hand must be removed by it when they would disturb later
// ones.
class KeepAndShow : public ::testing::Test {
protected:
    static app_test::GatedClock *gate;
    static app_fixture::App *app;
    static test_support::TempDir *dir;
    static relay_devices::Keys *keys;
    static std::unique_ptr<test_support::RelayProcess> relay;
    static state::Account *a2;
    static std::string room;
    // Says why the devices could not be made, empty when they were. SetUp checks it, so each test
    // then fails with the reason instead of running on half a setup.
    static std::string failure;

    static void SetUpTestSuite() {
        gate = new app_test::GatedClock(real_now(), 0x80);
        dir = new test_support::TempDir();
        keys = new relay_devices::Keys();
        a2 = new state::Account();
        // Has to be registered before App::get(), which starts the program. It gives the change
        // loop the gated clock, so the loop turns when a test calls gate->run() and not in
        // between.
        app_fixture::App::before_setup([](lib::Shell &shell) {
            shell.later.spawn_change_loop = [](lib::Shell &s) {
                change_loop::Options o;
                o.clock = gate->clock();
                o.steps.keep_and_show = commands::keep_and_show;
                change_loop::spawn_change_loop(s.state, s.data_dir, s.pool, std::move(o));
            };
        });
        app = &app_fixture::App::get();
        // SetUp reports the reason through app->failure(); without a started app there is no
        // account to build on.
        if (!app->started())
            return;
        failure = make_devices();
    }

    static void TearDownTestSuite() {
        // The client is closed before the relay it is connected to.
        a2->inner.client.reset();
        relay.reset();
    }

    // A is the program's store, given the identity and the account key; A2's store takes the
    // same account key. Both are connected; A makes the room and adds A2.
    static std::string make_devices() {
        // Held for the whole setup, so the program's own threads cannot meet the account while its
        // client is missing or half made.
        std::lock_guard lock(account().mutex);
        state::Inner &inner = account().inner;
        if (!inner.client)
            return "the app's store is not open";
        // A client owns its store, so the store is taken out, given its identity and keys, and
        // later put into a new client. The old client has nothing left to work with and is
        // dropped.
        store::Store st = std::move(*inner.client).into_store();
        inner.client.reset();
        auto sig = st.create_identity(kA);
        auto pub = st.create_account_key();
        auto secret = st.export_account_key();
        if (!sig || !pub || !secret)
            return "device A could not be made";
        // The relay is started from these keys, so both devices must be entered before
        // start_relay() below.
        keys->signature[kA] = *sig;
        keys->account[kPerson] = *pub;
        {
            // The block closes A2's store at its end, because relay_devices::connect() opens the
            // same a2.db again further down.
            auto other = store::Store::open(dir->path() / "a2.db", test_support::key(), false);
            if (!other)
                return other.error().message();
            auto sig2 = other->create_identity(kA2);
            // A2 imports A's account key instead of creating one; with a key of its own it would
            // not share the account with A.
            if (!sig2 || !other->import_account_key(std::span<const std::uint8_t>(*secret)))
                return "device A2 could not be made";
            keys->signature[kA2] = *sig2;
        }
        // The .bin files of these tests are of this kind, so A fetches and keeps each one it
        // learns of. A2 gets no such setting until a later test.
        if (!keep::set_device_keep(st, keep::FileKind::Other, keep::KeepTime::forever()))
            return "A's keep time could not be set";
        relay = relay_devices::start_relay(*keys);
        if (relay->port() == 0)
            return "the relay did not start";
        auto client = net::Client::make(std::move(st), relay->base(), net::own_store_services());
        if (!client)
            return client.error().message();
        net::Timing fast;
        fast.request = 10s;
        client->set_timing(fast);
        // Both devices' signature keys are entered as vouched for in A's client. The test that
        // rebuilds A2's client has to do the same.
        for (const auto &[identity, key] : keys->signature)
            client->vouched_keys()[identity] = key;
        client->set_incoming_check([](const std::vector<std::string> &) { return false; });
        client->note_key_package_top_up(true);
        inner.client.emplace(std::move(*client));
        inner.server = relay->base();
        if (auto c = inner.client->connect(); !c)
            return c.error().message();
        // The flag is kept apart from the client and set after connect() succeeded; the test with
        // the dead connection relies on the two being able to disagree.
        inner.connected = true;
        auto second = relay_devices::connect(dir->path() / "a2.db", relay->base(), *keys);
        if (!second)
            return "A2 could not connect";
        second->note_key_package_top_up(true);
        a2->inner.client.emplace(std::move(*second));

        net::Client &a = *inner.client;
        auto made = a.create_room("Own");
        if (!made)
            return made.error().message();
        room = *made;
        // A2 is added by its key package, read straight from its store. The change is written to
        // A's store first and goes out with sync_room(); after that A2 can join from the welcome
        // pushed to it.
        auto kp = a2->inner.client->store().key_package();
        if (!kp)
            return kp.error().message();
        const std::vector<Bytes> kps{*kp};
        if (!a.store().send_change(room, message::new_id(), kps, {}, real_now()) ||
            !a.sync_room(room))
            return "A2 could not be added to the room";
        relay_devices::join_pushed_welcome(*a2->inner.client, room);
        return "";
    }

    void SetUp() override {
        ASSERT_TRUE(app->started()) << app->failure();
        ASSERT_EQ(failure, "");
        // The page lives as long as the suite, so the listeners are added once; adding them for
        // each test would record every event several times. Events left by an earlier test stay in
        // the list until events() is called.
        auto r = app->script(R"(
            if (!window.__keepEvents) {
              window.__keepEvents = [];
              for (const name of ['changed', 'error'])
                await window.__QUENDAL__.listen(name, (e) => window.__keepEvents.push([name, e.payload]));
            }
            return true;)");
        ASSERT_TRUE(r) << r.error();
    }

    static state::Account &account() { return *app->shell().state->account; }

    // The events since the last call, as texts "name payload".
    std::vector<std::string> events() {
        // The pause of 150 ms in the page lets events already on their way arrive; then the list
        // is copied and emptied. Each entry becomes the name and the JSON payload, such as changed
        // null.
        auto r = app->script(R"(
            await new Promise((res) => setTimeout(res, 150));
            const out = window.__keepEvents.map(([n, p]) => n + ' ' + JSON.stringify(p));
            window.__keepEvents = [];
            return out;)");
        EXPECT_TRUE(r) << r.error();
        return r ? nlohmann::json::parse(*r).get<std::vector<std::string>>()
                 : std::vector<std::string>{};
    }

    // Runs the body with the account locked and its client present; without a client the body is
    // skipped and the test marked failed. Steps that need another thread to use the same account
    // must stand outside the body.
    template <class F> static void with(state::Account &acct, F body) {
        std::lock_guard lock(acct.mutex);
        ASSERT_TRUE(acct.inner.client);
        body(*acct.inner.client);
    }
    template <class F> static void with_a(F body) { with(account(), body); }
    template <class F> static void with_a2(F body) { with(*a2, body); }

    // A test request through A2's connection; its "ok" value.
    static ::json::Sorted test_op(const std::string &op, ::json::Sorted body) {
        ::json::Sorted out;
        // Going through A2 leaves A's account alone, so relay scripts can be set and counts read
        // while A is busy. On failure the result is a null value.
        with_a2([&](net::Client &c) {
            auto reply = c.request(op, std::move(body));
            ASSERT_TRUE(reply) << reply.error().message();
            ASSERT_FALSE(reply->err) << *reply->err;
            out = reply->ok_value;
        });
        return out;
    }

    // Waits until the account's client has `n` queued notices of the kind (at most 10 s).
    template <class T> static std::size_t await(state::Account &acct, std::size_t n = 1) {
        // Looks every 20 ms and holds the lock just for the look, so other threads get at the
        // account in between. Notices are counted, not taken: older ones of the same kind count
        // too. After 10 s the number found is returned, which may be below n, so callers compare
        // it.
        const auto until = std::chrono::steady_clock::now() + 10s;
        std::size_t found = 0;
        while (std::chrono::steady_clock::now() < until) {
            {
                std::lock_guard lock(acct.mutex);
                acct.inner.client->drain_incoming();
                found = 0;
                for (const auto &notice : acct.inner.client->notices())
                    if (notice.template get<T>())
                        ++found;
            }
            if (found >= n)
                break;
            std::this_thread::sleep_for(20ms);
        }
        return found;
    }

    // A2 posts a message with one file of `size` bytes; its reference.
    static message::FileRef a2_posts_file(const std::string &name, std::size_t size,
                                          unsigned seed) {
        message::FileRef ref;
        with_a2([&](net::Client &c) {
            // The upload comes first because the message has to carry the reference it yields. If
            // a step fails, the test is marked failed and the reference may be empty.
            auto f = c.upload_bytes(room, name, "application/octet-stream", pattern(size, seed));
            ASSERT_TRUE(f) << f.error().message();
            ref = *f;
            auto posted = c.post_full(message::new_id(), room, std::string("a file"), std::nullopt,
                                      {*f}, {}, std::nullopt);
            ASSERT_TRUE(posted) << posted.error().message();
        });
        return ref;
    }

    // An empty result means the store has no record about keeping this file, which is different
    // from a record that says it is gone.
    static std::optional<store::KeepState::Kind> a_keeping(const std::string &ref) {
        std::optional<store::KeepState::Kind> kind;
        with_a([&](net::Client &c) {
            auto state = c.store().file_kept(room, ref);
            ASSERT_TRUE(state) << state.error().message();
            if (*state)
                kind = (*state)->kind;
        });
        return kind;
    }

    // The place is worked out from room and reference whether or not the file is there yet. While
    // it downloads, the bytes are at this path with ".part" added, which several tests watch.
    static fs::path a_kept_path(const std::string &ref) {
        fs::path p;
        with_a([&](net::Client &c) { p = *keep::kept_path(c.store(), room, ref); });
        return p;
    }

    // The kept file's SHA-256 is the one its message names.
    static void expect_kept_whole(const message::FileRef &f) {
        EXPECT_EQ(a_keeping(f.ref), store::KeepState::Kind::Kept) << f.name;
        auto hash = net::hash_file(a_kept_path(f.ref));
        ASSERT_TRUE(hash) << hash.error();
        EXPECT_EQ(commands::hex(*hash), f.sha256) << f.name;
    }

    // Lists unfinished downloads. The reference "x" is made up; it serves to learn the folder from
    // the path. A folder that does not exist gives an empty list, as the iterator reports that
    // through ec instead of throwing.
    static std::vector<std::string> part_files() {
        std::vector<std::string> out;
        fs::path folder;
        with_a(
            [&](net::Client &c) { folder = keep::kept_path(c.store(), room, "x")->parent_path(); });
        std::error_code ec;
        for (const auto &e : fs::recursive_directory_iterator(folder, ec))
            if (e.path().extension() == ".part")
                out.push_back(e.path().filename().string());
        return out;
    }

    // A runs the page's sync; its answer.
    app_fixture::Answer sync() {
        auto answer = app->call("sync");
        EXPECT_TRUE(answer) << answer.error();
        return answer.value_or(app_fixture::Answer{});
    }
};

app_test::GatedClock *KeepAndShow::gate = nullptr;
app_fixture::App *KeepAndShow::app = nullptr;
test_support::TempDir *KeepAndShow::dir = nullptr;
relay_devices::Keys *KeepAndShow::keys = nullptr;
std::unique_ptr<test_support::RelayProcess> KeepAndShow::relay;
state::Account *KeepAndShow::a2 = nullptr;
std::string KeepAndShow::room;
std::string KeepAndShow::failure;

TEST_F(KeepAndShow, NothingToDoTakesNoJobAndShowsNothing) {
    state::Account empty;
    // An account that has no client must return quietly, since the step can run before anyone has
    // signed in.
    EXPECT_TRUE(commands::run_keep_pieces(empty).empty()) << "no relay client: nothing at all";
    EXPECT_TRUE(commands::run_keep_pieces(*a2).empty());
    // The first cycle syncs what making the room left queued; the next has nothing to do.
    ASSERT_TRUE(gate->run(1));
    // Throws away the events of the first cycle; the check below is about the second one.
    events();
    ASSERT_TRUE(gate->run(1));
    EXPECT_EQ(events(), std::vector<std::string>{});
}

TEST_F(KeepAndShow, AFileTheRelayLostIsAnsweredByA2AndKeptByA) {
    const auto f = a2_posts_file("lost.bin", 20'000, 1);
    // A has not fetched the file yet: its loop waits for the gated clock and no sync has run since
    // the post. The loss thus comes before A's first try.
    test_op("testLoseFile", {{"room", room}, {"ref", f.ref}});
    // A's pass finds the file gone: nothing to keep, nothing to say.
    auto first = sync();
    EXPECT_TRUE(first.ok) << first.value;
    EXPECT_EQ(events(), std::vector<std::string>{"changed null"});
    EXPECT_EQ(a_keeping(f.ref), store::KeepState::Kind::Gone);

    // A asks its other devices (as the page's ask does) and notes the ask.
    with_a([&](net::Client &c) {
        // The ask goes out through the relay, and the note in the store is what the end of the
        // test expects to be cleared once the file has arrived.
        auto asked = c.ask_files(room, {f.ref});
        ASSERT_TRUE(asked) << asked.error().message();
        ASSERT_TRUE(c.store().record_file_ask(room, f.ref, real_now()));
    });
    // The notice has to be in A2's queue before its pieces run, or they would find nothing to
    // answer. The same wait is made for A before its sync.
    ASSERT_EQ(await<net::Notice::Asked>(*a2), 1u);
    // A2's keep-and-show step answers; it has no window, so its problems are looked at here.
    EXPECT_TRUE(commands::run_keep_pieces(*a2).empty());
    ASSERT_EQ(await<net::Notice::Answered>(account()), 1u);

    // A's next sync takes the answer in and its pieces fetch and keep the file.
    auto second = sync();
    EXPECT_TRUE(second.ok) << second.value;
    EXPECT_EQ(events(), std::vector<std::string>{"changed null"});
    expect_kept_whole(f);
    with_a([&](net::Client &c) {
        auto at = c.store().file_ask_at(room, f.ref);
        ASSERT_TRUE(at);
        EXPECT_FALSE(*at) << "the ask is cleared";
    });
    // A finished fetch moves its part file away, so no .part may remain.
    EXPECT_EQ(part_files(), std::vector<std::string>{});
}

TEST_F(KeepAndShow, AHistoryGapIsAnsweredByA2AndImportedByA) {
    with_a2([&](net::Client &c) {
        for (int i = 0; i < 4; ++i)
            ASSERT_TRUE(c.post_with_mentions(room, "old " + std::to_string(i), {}));
    });
    // A must hold the four messages before they are removed below, or the import could not be told
    // from an ordinary first sync.
    ASSERT_TRUE(sync().ok);
    events();
    // Starts at -1, so a query that failed is not taken for a count of zero. The condition is
    // joined into the SQL and must be fixed text from this test; the room is bound as a value.
    auto count = [&](const std::string &where) {
        std::int64_t n = -1;
        with_a([&](net::Client &c) {
            auto q = c.store().conn().query_int(
                "SELECT COUNT(*) FROM messages WHERE room = ?1 AND " + where, room);
            ASSERT_TRUE(q && *q);
            n = **q;
        });
        return n;
    };
    ASSERT_EQ(count("text LIKE 'old %'"), 4);
    // A lost the stretch of history that holds them and notes the gap.
    std::uint64_t next = 0;
    with_a([&](net::Client &c) {
        // The next sequence number is used as the gap's end, so a gap starting at 0 covers all
        // that A has taken in so far, the four messages among it.
        next = *c.store().next_seq(room);
        ASSERT_TRUE(c.store().conn().run(
            "DELETE FROM messages WHERE room = ?1 AND text LIKE 'old %'", room));
        ASSERT_TRUE(c.store().conn().run(
            "INSERT INTO gaps (room, from_seq, to_seq, noticed_at) VALUES (?1, 0, ?2, 0)", room,
            static_cast<std::int64_t>(next)));
    });
    ASSERT_EQ(count("text LIKE 'old %'"), 0);

    // A's pass asks; A2 answers with a sealed snapshot; A's next pass imports it.
    ASSERT_TRUE(sync().ok);
    ASSERT_EQ(await<net::Notice::Asked>(*a2), 1u);
    EXPECT_TRUE(commands::run_keep_pieces(*a2).empty());
    ASSERT_EQ(await<net::Notice::Answered>(account()), 1u);
    auto answer = sync();
    EXPECT_TRUE(answer.ok) << answer.value;
    // One "changed" from each of the two syncs since the events were last read.
    EXPECT_EQ(events(), (std::vector<std::string>{"changed null", "changed null"}));
    EXPECT_EQ(count("text LIKE 'old %'"), 4);
    with_a([&](net::Client &c) {
        auto gaps = c.store().gaps(room);
        ASSERT_TRUE(gaps);
        EXPECT_TRUE(gaps->empty());
    });
}

TEST_F(KeepAndShow, AKeptDownloadThatComesBackShortIsOneErrorAndTheLoopGoesOn) {
    // Set before the post, but the upload inside a2_posts_file() is a PUT and does not use it up.
    // It waits for A's download, which is cut after 1000 of 30,000 bytes.
    test_op("testTransfer", {{"method", "GET"}, {"cut", 1000}});
    const auto f = a2_posts_file("short.bin", 30'000, 2);
    // The relay pushed the post to A: the loop's cycle syncs, keeps and shows.
    ASSERT_EQ(await<net::Notice::New>(account()), 1u);
    ASSERT_TRUE(gate->run(1));
    auto shown = events();
    // In the loop "changed" comes first and the problem after it; the page's sync command shows
    // "changed" last.
    ASSERT_EQ(shown.size(), 2u) << nlohmann::json(shown).dump();
    EXPECT_EQ(shown[0], "changed null");
    EXPECT_TRUE(contains(shown[1], "error \"the file short.bin could not be kept: ")) << shown[1];
    EXPECT_NE(a_keeping(f.ref), store::KeepState::Kind::Kept);
    // A direct call right afterwards reports no failure, because a file that just failed is not
    // tried again until its pause is over.
    EXPECT_FALSE(commands::keep_new_files(account()).size()) << "the failure waits for its pause";

    // The loop goes on: the next cycle runs, and a later post is synced.
    ASSERT_TRUE(gate->run(1));
    EXPECT_EQ(events(), std::vector<std::string>{});
    with_a2([&](net::Client &c) { ASSERT_TRUE(c.post_with_mentions(room, "after", {})); });
    ASSERT_EQ(await<net::Notice::New>(account()), 1u);
    ASSERT_TRUE(gate->run(1));
    EXPECT_EQ(events(), std::vector<std::string>{"changed null"});
    // Kept on request, the cut-off part is resumed and the file is whole.
    with_a([&](net::Client &c) {
        // Asking for this one file does not wait for the pause, and it goes on from the bytes
        // already in the part file.
        auto kept = c.keep_file(room, f);
        ASSERT_TRUE(kept) << kept.error().message();
    });
    expect_kept_whole(f);
}

// Each stage of one sync is given a failure of its own, so the order of the six events shows the
// order of the stages. Which of the two files is planned first is not fixed, and the checks work
// it out from the first event.
TEST_F(KeepAndShow, SyncShowsThePassFirstThenThePiecesInItsOrderThenChanged) {
    // Two files: the relay answers the first fileGet with a wrong size (a failure of the pass's
    // planning) and cuts the download of the other (a failure of the keeping piece).
    message::FileRef one, two;
    with_a2([&](net::Client &c) {
        std::vector<message::FileRef> refs;
        for (const char *name : {"one.bin", "two.bin"}) {
            auto f = c.upload_bytes(room, name, "application/octet-stream", pattern(9000, 3));
            ASSERT_TRUE(f) << f.error().message();
            refs.push_back(*f);
        }
        one = refs[0];
        two = refs[1];
        ASSERT_TRUE(c.post_full(message::new_id(), room, std::string("two files"), std::nullopt,
                                refs, {}, std::nullopt));
    });
    // The message says 9000 bytes while the relay now says 5, so the planning fails for whichever
    // file is asked about first.
    test_op("testNext", {{"op", "fileGet"}, {"reply", {{"ok", {{"token", "t"}, {"size", 5}}}}}});
    // The other file passes the planning and its download is cut after 100 bytes, which makes the
    // failure of the keeping piece.
    test_op("testTransfer", {{"method", "GET"}, {"cut", 100}});
    // A2 asks A for history; A's answer is refused by the relay (an answering text).
    test_op("ask", {{"kind", "history"}, {"room", room}, {"from", 0}, {"to", 1}});
    test_op("testNext", {{"op", "answer"}, {"reply", {{"err", "answers are closed"}}}});
    // A holds a linked history with a gone file; its asks are refused (the pass's and the
    // linked-history piece's).
    with_a([&](net::Client &c) {
        const std::string id = message::new_id();
        // The rows are written directly, as no ordinary post would give A a message whose file is
        // already marked gone.
        ASSERT_TRUE(c.store().conn().run(
            "INSERT INTO messages (id, room, author, author_kind, sent_at, text) "
            "VALUES (?1, ?2, ?3, 'person', 1, 'linked')",
            id, room, kA2));
        ASSERT_TRUE(c.store().conn().run(
            "INSERT INTO message_files (message_id, name, size, mime, file_ref, key, sha256, gone) "
            "VALUES (?1, 'gone.bin', 10, 'application/octet-stream', 'goneref', ?2, ?2, 1)",
            id, std::string(64, 'c')));
        ASSERT_TRUE(c.store().note_linked_history_rooms({room}));
    });
    // Two refusals are needed, as the pass and the linked-history piece each send an ask. With
    // one, the second ask would go through and an event would be missing.
    test_op("testNext", {{"op", "ask"}, {"times", 2}, {"reply", {{"err", "asks are closed"}}}});
    ASSERT_EQ(await<net::Notice::Asked>(account()), 1u);

    auto answer = sync();
    EXPECT_TRUE(answer.ok) << answer.value;
    EXPECT_EQ(answer.value, nullptr);
    auto shown = events();
    // Expected in order: planning failure, refused ask of the pass, cut download, refused answer,
    // refused ask for the linked history, "changed".
    ASSERT_EQ(shown.size(), 6u) << nlohmann::json(shown).dump();
    // The pass: its keep failure, then its problems.
    EXPECT_TRUE(contains(shown[0], "could not be kept: ") &&
                contains(shown[0], " bytes on the server, but its message names a file"))
        << shown[0];
    const std::string linked = "could not be asked from this device's other devices: the server "
                               "refused: asks are closed";
    EXPECT_TRUE(contains(shown[1], linked)) << shown[1];
    // The pieces: keeping, answering, then the linked history; then "changed".
    const std::string planned_first = contains(shown[0], "one.bin") ? "one.bin" : "two.bin";
    const std::string fetched = planned_first == "one.bin" ? "two.bin" : "one.bin";
    EXPECT_TRUE(contains(shown[2], "error \"the file " + fetched + " could not be kept: "))
        << shown[2];
    EXPECT_TRUE(contains(shown[3], "could not be sent: the server refused: answers are closed"))
        << shown[3];
    EXPECT_TRUE(contains(shown[4], linked)) << shown[4];
    EXPECT_EQ(shown[5], "changed null");
    // The store is shared with later tests, and the linked room with its gone file would make each
    // later sync ask again.
    with_a([](net::Client &c) {
        ASSERT_TRUE(c.store().clear_linked_history_rooms());
        ASSERT_TRUE(c.store().conn().run("DELETE FROM message_files WHERE file_ref = 'goneref'"));
    });
}

TEST_F(KeepAndShow, ASyncOnAConnectionThatDiedUnnoticedSignsInAgainAtOnce) {
    {
        // Marks the connection dead and leaves inner.connected true, the state after a line broke
        // without anyone noticing. The sync has to look at the client itself and not rely on the
        // flag.
        std::lock_guard lock(account().mutex);
        account().inner.client->mark_dead();
    }
    auto answer = sync();
    EXPECT_TRUE(answer.ok) << answer.value;
    std::lock_guard lock(account().mutex);
    state::Inner &inner = account().inner;
    EXPECT_TRUE(inner.connected);
    ASSERT_TRUE(inner.client);
    EXPECT_FALSE(inner.client->is_dead());
}

// Both marks mean that the client is away for a while and will come back, so a download that ends
// meanwhile has to wait and not give up. The member pointer lets the same steps run for each mark.
TEST_F(KeepAndShow, ADownloadThatOutlastsABackupOrALongTaskIsFinishedWhenTheClientIsBack) {
    struct Case {
        const char *what;
        bool state::Inner::*mark;
    } cases[] = {{"backup", &state::Inner::backup_running}, {"long task", &state::Inner::busy}};
    unsigned seed = 4;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // At 4096 bytes each 100 ms the 40,000 bytes take ten portions, about a second, which
        // leaves time to take the client out in the middle.
        test_op("testTransfer", {{"method", "GET"}, {"slow", {{"bytes", 4096}, {"ms", 100}}}});
        const auto f = a2_posts_file(std::string(c.what) + ".bin", 40'000, seed++);
        ASSERT_EQ(await<net::Notice::New>(account()), 1u);
        // Syncs through the client and not through the page's command, so A learns of the file but
        // does not fetch it; the thread below does that.
        with_a([](net::Client &a) { ASSERT_TRUE(a.sync_all()); });
        const fs::path part = a_kept_path(f.ref).string() + ".part";

        std::atomic<bool> done = false;
        commands::KeepFailures failures;
        std::thread keeping([&] {
            failures = commands::keep_new_files(account());
            done = true;
        });
        // Once the download runs, the client is taken out of the account with the mark set.
        for (int i = 0; i < 200 && !fs::exists(part); ++i)
            std::this_thread::sleep_for(10ms);
        ASSERT_TRUE(fs::exists(part));
        std::optional<net::Client> out;
        {
            std::lock_guard lock(account().mutex);
            // Moving the client out leaves the optional still holding an emptied one, so it is
            // reset as well. The mark is set under the same lock; in between, the piece would see
            // an account without client or mark and remove its files.
            out.emplace(std::move(*account().inner.client));
            account().inner.client.reset();
            account().inner.*c.mark = true;
        }
        // The download ends meanwhile; the piece waits for the client.
        std::error_code ec;
        // Waits up to 5 s for all bytes to be on disk. If the part file vanished, file_size()
        // would return its largest value and the loop would end too.
        for (int i = 0; i < 500 && fs::file_size(part, ec) < 40'000; ++i)
            std::this_thread::sleep_for(10ms);
        // Gives the piece time to go past the end of the download. If it is still not done after
        // that, it is waiting for the client.
        std::this_thread::sleep_for(300ms);
        EXPECT_FALSE(done);
        {
            std::lock_guard lock(account().mutex);
            // Client and mark go back under one lock, for the same reason as when they were taken.
            account().inner.client = std::move(*out);
            account().inner.*c.mark = false;
        }
        // The join must come before failures is read: the other thread writes it, and it is not
        // atomic as done is.
        keeping.join();
        EXPECT_TRUE(failures.empty()) << failures.front().second;
        expect_kept_whole(f);
        EXPECT_FALSE(fs::exists(part)) << "nothing is left in the part file's place";
        with_a([&](net::Client &a) {
            // Keeping a file that is already kept must succeed and not count as an error.
            auto kept = a.keep_file(room, f);
            EXPECT_TRUE(kept) << kept.error().message();
        });
    }
}

TEST_F(KeepAndShow, AnAnswerFetchedDuringABackupIsTakenInWhenTheClientIsBack) {
    const auto f = a2_posts_file("answered.bin", 40'000, 7);
    // The relay loses the file, so A can get it through A2's answer alone; the download that
    // follows is the fetch of that answer.
    test_op("testLoseFile", {{"room", room}, {"ref", f.ref}});
    with_a([&](net::Client &a) {
        ASSERT_TRUE(a.sync_all());
        ASSERT_TRUE(a.ask_files(room, {f.ref}));
        ASSERT_TRUE(a.store().record_file_ask(room, f.ref, real_now()));
    });
    ASSERT_EQ(await<net::Notice::Asked>(*a2), 1u);
    EXPECT_TRUE(commands::run_keep_pieces(*a2).empty());
    ASSERT_EQ(await<net::Notice::Answered>(account()), 1u);
    with_a([](net::Client &a) { ASSERT_TRUE(a.sync_all()); }); // plans the answer's fetch
    const fs::path part = a_kept_path(f.ref).string() + ".part";
    // Set after the sync and A2's answering, so the slow transfer is left for the fetch started
    // below.
    test_op("testTransfer", {{"method", "GET"}, {"slow", {{"bytes", 4096}, {"ms", 100}}}});

    std::atomic<bool> done = false;
    std::vector<std::string> problems;
    std::thread fetching([&] {
        // This fetches the answer's blobs without the account and needs the client again to record
        // the file and clear the ask. The middle of the test takes the client away for exactly
        // that moment.
        problems = commands::fetch_answers(account());
        done = true;
    });
    for (int i = 0; i < 200 && !fs::exists(part); ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(fs::exists(part));
    std::optional<net::Client> out;
    {
        std::lock_guard lock(account().mutex);
        out.emplace(std::move(*account().inner.client));
        account().inner.client.reset();
        account().inner.backup_running = true;
    }
    std::error_code ec;
    for (int i = 0; i < 500 && fs::file_size(part, ec) < 40'000; ++i)
        std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(300ms);
    // Had the fetch given up or reported a problem, it would have returned by now.
    EXPECT_FALSE(done);
    {
        std::lock_guard lock(account().mutex);
        account().inner.client = std::move(*out);
        account().inner.backup_running = false;
    }
    fetching.join();
    EXPECT_TRUE(problems.empty()) << problems.front();
    expect_kept_whole(f);
    EXPECT_FALSE(fs::exists(part));
    with_a([&](net::Client &a) {
        auto at = a.store().file_ask_at(room, f.ref);
        ASSERT_TRUE(at);
        EXPECT_FALSE(*at) << "the ask is cleared";
    });
}

TEST_F(KeepAndShow, WithoutAClientOrAMarkTheFetchedFilesAreRemoved) {
    // A2 keeps what A posts; its client goes for good while it downloads.
    with_a2([](net::Client &c) {
        // The setting is stored in A2's store and stays for the tests after this one, so A2 also
        // keeps files there.
        ASSERT_TRUE(
            keep::set_device_keep(c.store(), keep::FileKind::Other, keep::KeepTime::forever()));
    });
    test_op("testTransfer", {{"method", "GET"}, {"slow", {{"bytes", 4096}, {"ms", 100}}}});
    message::FileRef f;
    with_a([&](net::Client &c) {
        auto up = c.upload_bytes(room, "gone.bin", "application/octet-stream", pattern(40'000, 5));
        ASSERT_TRUE(up) << up.error().message();
        f = *up;
        ASSERT_TRUE(c.post_full(message::new_id(), room, std::string("from A"), std::nullopt, {f},
                                {}, std::nullopt));
    });
    with_a2([](net::Client &c) { ASSERT_TRUE(c.sync_all()); });
    fs::path part;
    with_a2([&](net::Client &c) {
        // The path is worked out now, because the store leaves the account together with the
        // client further down.
        part = keep::kept_path(c.store(), room, f.ref)->string() + ".part";
    });
    std::thread keeping([&] { EXPECT_TRUE(commands::keep_new_files(*a2).empty()); });
    for (int i = 0; i < 200 && !fs::exists(part); ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(fs::exists(part));
    std::optional<net::Client> gone;
    {
        std::lock_guard lock(a2->mutex);
        gone.emplace(std::move(*a2->inner.client));
        // No mark is set this time, so nobody has promised to bring the client back. The piece
        // must return without failures and delete what it fetched, as no store is left to record
        // it in.
        a2->inner.client.reset();
    }
    keeping.join();
    EXPECT_FALSE(fs::exists(part)) << "nothing fetched stays behind";
    // A2's account gets a fresh client of the same store.
    store::Store st = std::move(*gone).into_store();
    gone.reset();
    auto client = net::Client::make(std::move(st), relay->base(), net::own_store_services());
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->connect());
    for (const auto &[identity, key] : keys->signature)
        client->vouched_keys()[identity] = key;
    client->set_incoming_check([](const std::vector<std::string> &) { return false; });
    // Taken last, when the client is ready, so the account goes from empty to a connected client
    // in one step.
    std::lock_guard lock(a2->mutex);
    a2->inner.client.emplace(std::move(*client));
}

TEST_F(KeepAndShow, RoomsAnswersWhileABlobUploadIsDelayedByTheRelay) {
    test_op("ask", {{"kind", "history"}, {"room", room}, {"from", 0}, {"to", 1}});
    ASSERT_EQ(await<net::Notice::Asked>(account()), 1u);
    test_op("testTransfer", {{"method", "PUT"}, {"slow", {{"bytes", 512}, {"ms", 100}}}});
    // The relay's count runs on from earlier tests and A2's uploads, so the test looks for a rise
    // above this number and not for a fixed one.
    const auto before = test_op("testCount", {{"op", "blobStart"}}).get<std::uint64_t>();

    std::atomic<bool> done = false;
    std::vector<std::string> problems;
    std::thread answering([&] {
        problems = commands::answer_asks(account());
        done = true;
    });
    // The blob is reserved under the lock; the upload that follows runs without it.
    for (int i = 0; i < 500; ++i) {
        // The count rises when A's blob has been reserved, the last thing done under the lock
        // before the slow upload starts.
        if (test_op("testCount", {{"op", "blobStart"}}).get<std::uint64_t>() > before)
            break;
        std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_for(200ms);
    // If the upload held the account, this call would wait for it. The answer must come within 5
    // s, and before the answering is done.
    auto rooms = app->call("rooms", "{}", 5s);
    // Read before the join; afterwards done would be true in any case and prove nothing.
    const bool answered_during = !done;
    answering.join();
    ASSERT_TRUE(rooms) << rooms.error();
    EXPECT_TRUE(rooms->ok) << rooms->value;
    EXPECT_TRUE(answered_during) << "rooms waited for the upload";
    EXPECT_TRUE(problems.empty()) << problems.front();
    EXPECT_EQ(await<net::Notice::Answered>(*a2), 1u);
}

TEST_F(KeepAndShow, AFilesAskWithOneFailedUploadIsAnsweredWithTheOthers) {
    std::vector<message::FileRef> refs;
    with_a([&](net::Client &a) {
        for (int i = 0; i < 3; ++i) {
            // The seeds 10, 11 and 12 give three different contents, so each file has a blob and
            // an answer of its own.
            auto f = a.upload_bytes(room, "kept" + std::to_string(i) + ".bin",
                                    "application/octet-stream", pattern(3000, 10 + i));
            ASSERT_TRUE(f) << f.error().message();
            refs.push_back(*f);
        }
        ASSERT_TRUE(a.post_full(message::new_id(), room, std::string("three"), std::nullopt, refs,
                                {}, std::nullopt));
    });
    std::string ask;
    with_a2([&](net::Client &c) {
        c.take_notices_settling(); // earlier answers are not looked at
        auto id = c.ask_files(room, {refs[0].ref, refs[1].ref, refs[2].ref});
        ASSERT_TRUE(id) << id.error().message();
        ask = *id;
    });
    ASSERT_EQ(await<net::Notice::Asked>(account()), 1u);
    // Set after the three uploads of the files themselves, so it meets the first upload of the
    // answer, which is the one for refs[0].
    test_op("testTransfer", {{"method", "PUT"}, {"status", 507}, {"body", "no room left"}});

    auto problems = commands::answer_asks(account());
    // One failed file gives one problem and does not stop the answer: the other two are uploaded
    // and sent.
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_TRUE(problems[0].starts_with("the answer the file " + refs[0].ref + " in room " + room +
                                        " could not be uploaded: "))
        << problems[0];
    ASSERT_EQ(await<net::Notice::Answered>(*a2), 1u);
    std::lock_guard lock(a2->mutex);
    std::vector<std::string> answered;
    for (const auto &n : a2->inner.client->notices())
        if (const auto *a = n.get<net::Notice::Answered>(); a && a->id == ask)
            for (const auto &[ref, blob] : a->files)
                answered.push_back(ref);
    EXPECT_EQ(answered, (std::vector<std::string>{refs[1].ref, refs[2].ref}));
}

TEST_F(KeepAndShow, AnAnswerPlannedByASyncDuringAnUploadKeepsItsSnapshot) {
    auto ask_history = [&] {
        test_op("ask", {{"kind", "history"}, {"room", room}, {"from", 0}, {"to", 1}});
    };
    ask_history();
    ASSERT_EQ(await<net::Notice::Asked>(account()), 1u);
    // The slow upload keeps the first answer under way long enough for a second ask to arrive and
    // be planned.
    test_op("testTransfer", {{"method", "PUT"}, {"slow", {{"bytes", 512}, {"ms", 100}}}});
    const auto before = test_op("testCount", {{"op", "blobStart"}}).get<std::uint64_t>();
    // Removes answers left from earlier tests, so the count of two at the end is made up of this
    // test's answers.
    with_a2([](net::Client &c) { c.take_notices_settling(); });

    std::atomic<bool> done = false;
    std::vector<std::string> problems;
    std::thread answering([&] {
        problems = commands::answer_asks(account());
        done = true;
    });
    for (int i = 0; i < 500; ++i) {
        if (test_op("testCount", {{"op", "blobStart"}}).get<std::uint64_t>() > before)
            break;
        std::this_thread::sleep_for(10ms);
    }
    // A second ask comes while the first answer uploads; a sync pass plans its answer.
    ask_history();
    ASSERT_EQ(await<net::Notice::Asked>(account()), 1u);
    with_a([](net::Client &a) { ASSERT_TRUE(a.sync_all()); });
    // Checks the test's own timing: if the first upload were over by now, the two answers would
    // not have overlapped and the rest would show nothing.
    EXPECT_FALSE(done) << "the upload ended before the second answer was planned";
    answering.join();
    EXPECT_TRUE(problems.empty()) << problems.front();
    // answer_asks() was called once, yet both answers arrive: the one planned by the sync
    // meanwhile was neither lost nor robbed of its snapshot when the first was finished.
    EXPECT_EQ(await<net::Notice::Answered>(*a2, 2), 2u);
}

} // namespace
