// Keeping received files through the stand-in relay: alice posts files into a room she shares
// with bob, each a SQLCipher store of its own with its folder of kept files; bob's sync passes
// plan keep jobs, which download on another thread with only a transfer handle while bob's
// client goes on syncing, and finish into bob's kept places. The relay's test requests lose
// files, script refusals, count requests and cut, slow down or shorten the next GET.
#include "core/files/file_tools.h"
#include "core/files/files.h"
#include "core/files/keep.h"
#include "core/files/keeping.h"
#include "core/files/transfers.h"
#include "core/net/fields.h"
#include "core/net/net.h"
#include "core/records/message.h"
#include "core/rooms/key_changes.h"
#include "core/store/search.h"
#include "core/testing/message_rows.h"
#include "core/testing/relay_devices.h"
#include "core/testing/relay_process.h"
#include "core/testing/test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using test_support::RelayProcess;
using test_support::TempDir;
using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

const std::string kAlice = std::string(32, 'a') + "/laptop";
const std::string kBob = std::string(32, 'b') + "/pc";

// The same n and seed give the same bytes, so tests rebuild the expected content instead of
// storing it. Since i * 131 repeats every 256 bytes, the i >> 9 term shifts the pattern after each
// 512: with seed 3, byte 0 is 51 and byte 512 is 52. A resumed download joined at a wrong offset
// would therefore show.
Bytes filled(std::size_t n, unsigned seed) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i)
        b[i] = static_cast<std::uint8_t>((i * 131 + seed * 17 + (i >> 9)) & 0xff);
    return b;
}

// Fixture with a running relay and two connected clients in one room. Its helpers follow the path
// of a file: post, plan, take, download, finish, then checks on bob's store row and on the files
// on disk. The scripting helpers go through alice's connection, so bob's client only does what the
// test itself asks of it.
class Keeping : public ::testing::Test {
protected:
    // Declared first and so destroyed last, after the clients and the relay that work inside it.
    TempDir dir;
    // Each store in a folder of its own, so each has its own folder of kept files.
    std::map<std::string, std::string> identity_of{{"a/a.db", kAlice}, {"b/b.db", kBob}};
    relay_devices::Keys keys;
    std::unique_ptr<RelayProcess> relay;
    std::optional<net::Client> alice, bob;
    std::string room;
    // Moves only when a test adds to it, so pauses of a day or a year pass at once and due times
    // can be compared exactly.
    std::int64_t now = 0; // bob's keeping clock

    // The order matters: the stores and keys exist before the relay starts with them, and bob can
    // join only once alice has made the room and the change that adds him. A failed ASSERT here
    // makes googletest skip the test body.
    void SetUp() override {
        for (const char *folder : {"a", "b"})
            std::filesystem::create_directories(dir / folder);
        keys = relay_devices::make(dir.path(), identity_of);
        relay = relay_devices::start_relay(keys);
        ASSERT_NE(relay->port(), 0) << "the relay did not start";
        alice = relay_devices::connect(dir / "a/a.db", relay->base(), keys);
        bob = relay_devices::connect(dir / "b/b.db", relay->base(), keys);
        ASSERT_TRUE(alice && bob);
        auto made = alice->create_room("Files");
        ASSERT_TRUE(made) << made.error().message();
        room = *made;
        // Bob's key package is taken straight from his store and handed to alice's, so adding him
        // needs no lookup through the relay.
        auto kp = bob->store().key_package();
        ASSERT_TRUE(kp) << kp.error().message();
        const std::vector<Bytes> kps{*kp};
        auto change = alice->store().send_change(room, message::new_id(), kps, {}, *net::now_ms());
        ASSERT_TRUE(change) << change.error().message();
        ASSERT_TRUE(alice->sync_room(room));
        relay_devices::join_pushed_welcome(*bob, room);
        now = *net::now_ms();
        // The callback captures the fixture and reads the member at each call, so a later change
        // to now is seen by the client. The fixture must outlive bob, which TearDown makes sure
        // of.
        bob->set_keep_clock([this] { return now; });
        bob->note_key_package_top_up(true);
        // Both kinds get a time because a kind without one is reported as a problem and not
        // fetched. Tests about keep times remove or override these.
        for (auto kind : {keep::FileKind::Photo, keep::FileKind::Other})
            ASSERT_TRUE(keep::set_device_keep(bob->store(), kind, keep::KeepTime::forever()));
    }
    // Closes both clients while the relay and the temporary folder still exist.
    void TearDown() override {
        alice.reset();
        bob.reset();
    }

    // Sends a test request to the relay. A failed or refused request is recorded as a test failure
    // without stopping the test. The streamed text is evaluated only when its check fails, so the
    // error is not read from a good reply.
    json::Sorted op(const std::string &name, json::Sorted body) {
        auto reply = alice->request(name, std::move(body));
        EXPECT_TRUE(reply) << reply.error().message();
        EXPECT_FALSE(reply && reply->err) << *reply->err;
        return reply ? reply->ok_value : json::Sorted{};
    }
    // The count is a running total and includes refused requests, so tests compare it before and
    // after a step. It counts fileGet, the request that yields a token and a size, and not the GET
    // that then moves the bytes.
    std::uint64_t file_gets() {
        json::Sorted body = json::Sorted::object();
        body["op"] = "fileGet";
        return op("testCount", body).get<std::uint64_t>();
    }
    // Scripts the transfer itself, not the fileGet before it. It must be called before the
    // download it is meant for, and the GETs after that one run normally.
    void next_get(json::Sorted behaviour) {
        behaviour["method"] = "GET";
        op("testTransfer", behaviour);
    }
    // Only the relay's copy goes; the message naming the file stays in bob's store, so he still
    // plans it.
    void lose(const message::FileRef &f) {
        json::Sorted body = json::Sorted::object();
        body["room"] = room;
        body["ref"] = f.ref;
        op("testLoseFile", body);
    }
    // The next fileGet requests, as many as times says, are answered with this error. They fail
    // while planning, so no job is queued for them.
    void refuse_file_gets(const std::string &err, std::uint64_t times) {
        json::Sorted body = json::Sorted::object();
        body["op"] = "fileGet";
        body["reply"] = json::Sorted::object();
        body["reply"]["err"] = err;
        body["times"] = times;
        op("testNext", body);
    }

    // Alice uploads the files and posts them in one message; bob reads it.
    std::vector<message::FileRef> post(const std::vector<std::pair<std::string, Bytes>> &named,
                                       const std::string &type = "application/octet-stream") {
        std::vector<message::FileRef> refs;
        for (const auto &[name, bytes] : named) {
            // A name ending in .txt is posted as plain text whatever type was passed, which lets
            // one call mix a searchable text file with binary ones.
            const std::string t = name.ends_with(".txt") ? "text/plain" : type;
            auto f = alice->upload_bytes(room, name, t, bytes);
            // A failed upload is left out of the result, so refs can be shorter than named; tests
            // that index into it check the size first.
            EXPECT_TRUE(f) << f.error().message();
            if (f)
                refs.push_back(*f);
        }
        auto posted = alice->post_full(message::new_id(), room, std::string("files"), std::nullopt,
                                       refs, {}, std::nullopt);
        EXPECT_TRUE(posted) << posted.error().message();
        // Bob needs the message in his store before anything can be planned. Reading the room
        // sends no fileGet by itself, so a test can still lose files or change settings between
        // posting and planning.
        auto read = bob->sync_room(room);
        EXPECT_TRUE(read) << read.error().message();
        return refs;
    }
    // The content is always filled(n, 3), which is what later comparisons must use. A failed post
    // gives an empty reference.
    message::FileRef post_one(std::size_t n, const std::string &name = "data.bin") {
        auto refs = post({{name, filled(n, 3)}});
        return refs.empty() ? message::FileRef{} : refs.front();
    }
    // A full sync pass, which also plans keep jobs; planning problems arrive in keep_failures,
    // while the jobs wait in the client until take_keep_jobs.
    net::SyncReport pass() {
        auto r = bob->sync_all();
        EXPECT_TRUE(r) << r.error().message();
        return r.value_or(net::SyncReport{});
    }
    // Uses up the jobs and gives one outcome for each. Nothing is recorded in bob's store until
    // the outcomes are passed to finish_keep_jobs, which also ends the busy state.
    std::vector<net::KeepOutcome> download(std::vector<net::KeepJob> jobs) {
        return net::Client::download_keep_jobs(std::move(jobs), bob->transfers());
    }
    // Plans, takes, downloads and finishes once; gives the planning and finishing problems.
    std::vector<net::KeepProblem> keep_round() {
        auto problems = bob->plan_keep_arrivals();
        auto finished = bob->finish_keep_jobs(download(bob->take_keep_jobs()));
        problems.insert(problems.end(), finished.begin(), finished.end());
        return problems;
    }
    // Derived from the store, the room and the reference alone, so it gives the place whether or
    // not a file is there yet.
    fs::path kept(const message::FileRef &f) { return *keep::kept_path(bob->store(), room, f.ref); }
    fs::path part(const message::FileRef &f) { return net::sidecar(kept(f), ".part"); }
    // An empty result means the file is neither kept nor marked gone, as after a failed try. A
    // store error also gives empty, but is recorded as a test failure.
    std::optional<store::KeepState> state(const message::FileRef &f) {
        auto s = bob->store().file_kept(room, f.ref);
        EXPECT_TRUE(s) << s.error().message();
        return s.value_or(std::nullopt);
    }
    bool is_kept(const message::FileRef &f) {
        auto s = state(f);
        return s && s->kind == store::KeepState::Kind::Kept;
    }
    // Reads the store afresh on each call, so call it again after a step instead of holding on to
    // an old copy. It matches on the reference alone, which is enough while the fixture has one
    // room.
    store::FileKeeping row(const message::FileRef &f) {
        auto rows = bob->store().file_keeping();
        EXPECT_TRUE(rows);
        for (auto &r : rows.value_or(std::vector<store::FileKeeping>{}))
            if (r.file.ref == f.ref)
                return r;
        ADD_FAILURE() << "no row for " << f.name;
        return {};
    }
    // Decrypts a kept copy with the key, hash and plain size from the message, so a match with the
    // posted bytes shows that the right sealed file reached the kept place.
    Bytes opened(const fs::path &sealed, const message::FileRef &f) {
        auto in = files::File::open_read(sealed);
        EXPECT_TRUE(in);
        auto o = files::Opener::make(std::move(*in), *net::fixed32(f.key, "key"),
                                     *net::fixed32(f.sha256, "sha256"), f.size);
        EXPECT_TRUE(o);
        auto plain = o->read_to_end();
        EXPECT_TRUE(plain) << plain.error().message();
        return plain.value_or(Bytes{});
    }
};

TEST_F(Keeping, PassesQueueFourJobsThatDownloadWhileTheClientSyncs) {
    std::vector<std::pair<std::string, Bytes>> named;
    // Size and seed both change with i, so a copy stored under another file's name would not
    // compare equal.
    for (int i = 0; i < 5; ++i)
        named.emplace_back("part" + std::to_string(i) + ".bin", filled(20'000 + i, i));
    const std::string notes = "the pumice quarry opens at nine";
    named.emplace_back("notes.txt", Bytes(notes.begin(), notes.end()));
    const auto files = post(named);
    ASSERT_EQ(files.size(), 6u);

    auto first = pass();
    // The streamed front() is evaluated only if the check fails, that is, only when the list has
    // an element.
    EXPECT_TRUE(first.keep_failures.empty()) << first.keep_failures.front().second;
    auto jobs = bob->take_keep_jobs();
    // One pass queues at most four of the six files, and each queued job has already cost one
    // fileGet while planning.
    ASSERT_EQ(jobs.size(), 4u);
    EXPECT_EQ(file_gets(), 4u);
    // Taking empties the queue, so a job is handed out once.
    EXPECT_TRUE(bob->take_keep_jobs().empty());
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(jobs[i].file_ref, files[i].ref);
        EXPECT_EQ(jobs[i].name, files[i].name);
        EXPECT_EQ(jobs[i].kept_path, kept(files[i]));
        EXPECT_EQ(jobs[i].part_path, part(files[i]));
        // The job carries the size of the encrypted file, which is what travels and lies in the
        // part file, not the plain size named in the message.
        EXPECT_EQ(jobs[i].sealed_size, files::encrypted_size(files[i].size));
        EXPECT_TRUE(bob->keep_busy(room, files[i].ref));
    }
    // The taken jobs are busy: the next pass queues the other two.
    EXPECT_TRUE(pass().keep_failures.empty());
    // Four jobs are still in hand, yet two more are queued: taken jobs do not use up the places of
    // the next pass.
    auto rest = bob->take_keep_jobs();
    ASSERT_EQ(rest.size(), 2u);
    EXPECT_EQ(rest[0].file_ref, files[4].ref);
    EXPECT_EQ(rest[1].file_ref, files[5].ref);
    jobs.insert(jobs.end(), rest.begin(), rest.end());
    // All six are now taken but unfinished. A pass in this state must neither queue them again nor
    // ask the relay, so the count stays at six.
    EXPECT_TRUE(pass().keep_failures.empty());
    EXPECT_TRUE(bob->take_keep_jobs().empty());
    EXPECT_EQ(file_gets(), 6u);

    // The downloads run on their own thread, slowed down (the first takes 10 s, far more than a
    // post and a pass on a busy machine), while bob's client syncs twice.
    next_get(json::Sorted::parse(R"({"slow": {"bytes": 1000, "ms": 500}})"));
    // Atomic because this thread reads it while the other may write it. The outcomes need no such
    // care, as they are read only after the join.
    std::atomic<bool> downloaded = false;
    std::vector<net::KeepOutcome> outcomes;
    // Jobs and the transfer handle are captured by value, so the thread owns what it uses and
    // touches neither bob's client nor the test's own list. The flag is set last, after the
    // outcomes are stored.
    std::thread downloads([&, transfers = bob->transfers(), jobs]() mutable {
        outcomes = net::Client::download_keep_jobs(std::move(jobs), transfers);
        downloaded = true;
    });
    // Up to the join only EXPECT checks are used. An ASSERT would return with the thread still
    // joinable, and its destructor would end the whole process.
    auto posted = bob->post_with_mentions(room, "while the files come", {});
    EXPECT_TRUE(posted) << posted.error().message();
    pass();
    // Shows that the post and the pass did not wait for the downloads. The slowed file has a
    // little over 20,000 sealed bytes; at 1,000 per 500 ms that is about 20 steps of half a
    // second.
    EXPECT_FALSE(downloaded) << "the downloads should still be running";
    downloads.join();
    ASSERT_EQ(outcomes.size(), 6u);
    for (const auto &o : outcomes)
        EXPECT_FALSE(o.failure) << *o.failure;

    // Moves the clock between planning and finishing, so the check on kept(now) shows that the
    // time recorded is that of finishing.
    now += 5000;
    auto problems = bob->finish_keep_jobs(std::move(outcomes));
    EXPECT_TRUE(problems.empty()) << problems.front().second;
    for (std::size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(files[i].name);
        EXPECT_FALSE(bob->keep_busy(room, files[i].ref));
        EXPECT_EQ(state(files[i]), store::KeepState::kept(now));
        EXPECT_FALSE(fs::exists(part(files[i])));
        EXPECT_EQ(opened(kept(files[i]), files[i]), named[i].second);
    }
    // The copies are sealed, in a folder only this user may enter.
    EXPECT_EQ(fs::status(kept(files[0]).parent_path()).permissions() & fs::perms::all,
              fs::perms::owner_all);
    // The kept text file can be found.
    auto hits = bob->store().search("pumice", store::Filter{});
    ASSERT_TRUE(hits) << hits.error().message();
    ASSERT_EQ(hits->size(), 1u);
    EXPECT_EQ((*hits)[0].file, std::optional<std::string>("notes.txt"));
    // Kept files are not planned again.
    EXPECT_TRUE(bob->plan_keep_arrivals().empty());
    EXPECT_TRUE(bob->take_keep_jobs().empty());
    EXPECT_EQ(file_gets(), 6u);
}

TEST_F(Keeping, ALostFileIsMarkedGoneQuietlyAndNeverPlannedAgain) {
    const auto lost = post_one(100);
    // Lost after bob has read the message, so his store has a row for a file the relay cannot
    // give.
    lose(lost);
    auto report = pass();
    EXPECT_TRUE(report.keep_failures.empty()) << report.keep_failures.front().second;
    EXPECT_TRUE(bob->take_keep_jobs().empty());
    // Gone is a state of its own and not a failure: no reason is noted and no next try is set by
    // it.
    EXPECT_EQ(state(lost), store::KeepState::gone());
    EXPECT_EQ(row(lost).keep_failed_reason, std::nullopt);
    const auto asked = file_gets();
    // A year is far beyond the longest pause between tries, so a later request would show that
    // gone had been treated as a pause.
    now += 365LL * 86'400'000;
    EXPECT_TRUE(pass().keep_failures.empty());
    EXPECT_TRUE(bob->plan_keep_arrivals().empty());
    EXPECT_TRUE(bob->take_keep_jobs().empty());
    EXPECT_EQ(file_gets(), asked);

    // On request the relay is asked again, and says the same.
    auto again = bob->keep_file(room, lost);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "the server refused: the server no longer has it");
    EXPECT_EQ(file_gets(), asked + 1);
}

TEST_F(Keeping, RepeatedFailuresWaitLongerAndAreReportedOnce) {
    const auto f = post_one(100);
    // Six refusals cover the six tries: one in the first pass and five in the loop, which leaves
    // its last round before planning.
    refuse_file_gets("not now", 6);
    auto first = pass();
    ASSERT_EQ(first.keep_failures.size(), 1u);
    EXPECT_EQ(first.keep_failures[0],
              std::make_pair(std::string("data.bin"), std::string("the server refused: not now")));

    // The waits in milliseconds: one minute, ten minutes, one hour, then a day for each further
    // failure.
    const std::vector<std::int64_t> pauses{60'000,     600'000,    3'600'000,
                                           86'400'000, 86'400'000, 86'400'000};
    std::uint64_t asked = file_gets();
    ASSERT_EQ(asked, 1u);
    for (std::size_t i = 0; i < pauses.size(); ++i) {
        SCOPED_TRACE(i);
        const auto r = row(f);
        // The pause counts from the failed try. After the second failure, for example, the next
        // try is due 600,000 ms later and the count is 2.
        EXPECT_EQ(r.keep_next_at, now + pauses[i]);
        EXPECT_EQ(r.keep_fail_count, i + 1);
        EXPECT_EQ(r.keep_failed_reason, std::optional<std::string>("the server refused: not now"));
        if (i + 1 == pauses.size())
            break;
        // Not before the pause is over.
        now += pauses[i] - 1;
        EXPECT_TRUE(bob->plan_keep_arrivals().empty());
        EXPECT_EQ(file_gets(), asked);
        now += 1;
        EXPECT_TRUE(bob->plan_keep_arrivals().empty()); // the same text: not reported again
        EXPECT_EQ(file_gets(), ++asked);
    }
    EXPECT_TRUE(bob->take_keep_jobs().empty());

    // A new reason is reported; the count goes on.
    refuse_file_gets("still not", 1);
    // After the loop the clock stands at the sixth failure, whose pause is a day, so this makes
    // the seventh try due.
    now += 86'400'000;
    auto other = bob->plan_keep_arrivals();
    ASSERT_EQ(other.size(), 1u);
    EXPECT_EQ(other[0].second, "the server refused: still not");
    // A new text affects only the reporting. The count is not reset, so the pause stays at a day,
    // which is why the clock moves another day below.
    EXPECT_EQ(row(f).keep_fail_count, 7u);

    // Once it comes, the failure columns are cleared.
    now += 86'400'000;
    EXPECT_TRUE(keep_round().empty());
    EXPECT_TRUE(is_kept(f));
    EXPECT_EQ(row(f).keep_failed_reason, std::nullopt);
    EXPECT_EQ(row(f).keep_next_at, std::nullopt);
    EXPECT_EQ(row(f).keep_fail_count, 0u);
}

// A failure is noted on every row of the file in its own room, and only there: the same
// reference in another room keeps its rows as they were.
TEST(KeepFailures, AreNotedOnTheFilesRowsOfTheirRoomOnly) {
    TempDir dir;
    auto st = store::Store::open(dir / "store.db", test_support::key(), false);
    ASSERT_TRUE(st) << st.error().message();
    // Refers to the connection of st, which is moved into the client further down; the query after
    // that goes through client->store() instead.
    auto &c = st->conn();
    message_rows::add_room(c, "r1");
    message_rows::add_room(c, "r2");
    message_rows::add_message(c, "m1", "r1", "ann/d1", 10, "first");
    message_rows::add_message(c, "m2", "r1", "ann/d1", 5, "second");
    message_rows::add_message(c, "m3", "r2", "ann/d1", 1, "other room");
    // The three rows share one reference and differ in message and room, so only the room can keep
    // m3 apart from m1 and m2.
    for (auto m : {"m1", "m2", "m3"})
        message_rows::add_file(c, m, "f.bin", "application/octet-stream", 100, "ref",
                               std::string(64, 'a'), std::string(64, 'b'));
    auto client = net::Client::make(std::move(*st), "http://127.0.0.1:1");
    ASSERT_TRUE(client) << client.error().message();
    // With the clock fixed at 1,000, a first pause of 60,000 gives 61,000, and a failure without a
    // pause gives 1,000.
    client->set_keep_clock([] { return 1'000; });

    // Puts each row on one line, with a dash for no reason and 0 for no next try, so one
    // comparison also covers the rows that must not change.
    const auto rows = [&] {
        std::string out;
        auto q = client->store().conn().prepare(
            "SELECT message_id, ifnull(keep_failed_reason, '-'), keep_fail_count,"
            " ifnull(keep_next_at, 0) FROM message_files ORDER BY message_id");
        while (*q->step())
            out += q->text(0) + " " + q->text(1) + " " + std::to_string(q->int64(2)) + " " +
                   std::to_string(q->int64(3)) + "\n";
        return out;
    };
    // The last argument says whether to pause. The problem is returned only when its text differs
    // from the one already noted, which is how callers avoid reporting it twice.
    EXPECT_EQ(client->note_keep_failure("r1", "ref", "f.bin", "refused", true),
              std::optional<net::KeepProblem>(net::KeepProblem{"f.bin", "refused"}));
    EXPECT_EQ(rows(), "m1 refused 1 61000\nm2 refused 1 61000\nm3 - 0 0\n");
    // Not paused: the count starts again and the try is due at once; the same text is not news.
    EXPECT_EQ(client->note_keep_failure("r1", "ref", "f.bin", "refused", false), std::nullopt);
    EXPECT_EQ(rows(), "m1 refused 0 1000\nm2 refused 0 1000\nm3 - 0 0\n");
    EXPECT_EQ(client->note_keep_failure("r2", "ref", "f.bin", "gone away", true),
              std::optional<net::KeepProblem>(net::KeepProblem{"f.bin", "gone away"}));
    EXPECT_EQ(rows(), "m1 refused 0 1000\nm2 refused 0 1000\nm3 gone away 1 61000\n");
}

TEST_F(Keeping, KeepTimesDecideWhatIsFetched) {
    // The type image/png makes this a photo, while the other file falls under the second kind, so
    // the two follow different keep times.
    const auto photo = post({{"a.png", filled(10, 1)}}, "image/png").front();
    const auto other = post_one(10);
    // Zero days: never fetched, nothing recorded.
    ASSERT_TRUE(
        keep::set_room_keep(bob->store(), room, keep::FileKind::Photo, keep::KeepTime::zero()));
    ASSERT_TRUE(bob->store().remove_local_setting("files.keep.files"));
    auto problems = bob->plan_keep_arrivals();
    // No time for other files: recorded without a pause, reported once.
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0], std::make_pair(std::string("data.bin"),
                                          std::string("the keep time for other files on this "
                                                      "device is not set, so nothing was "
                                                      "fetched")));
    // Due at once and not counted as a failure: the cause is a local setting, so the file can be
    // fetched as soon as a time is set, with no pause to wait out.
    EXPECT_EQ(row(other).keep_next_at, now);
    EXPECT_EQ(row(other).keep_fail_count, 0u);
    EXPECT_EQ(row(photo).keep_failed_reason, std::nullopt);
    EXPECT_EQ(row(photo).keep_next_at, std::nullopt);
    EXPECT_TRUE(bob->plan_keep_arrivals().empty());
    EXPECT_TRUE(bob->take_keep_jobs().empty());
    // The keep time is looked at before the relay is asked, so neither file cost a request.
    EXPECT_EQ(file_gets(), 0u);

    // A damaged setting is recorded the same way, with the store's text.
    ASSERT_TRUE(bob->store().set_local_setting("files.keep.files", json::Sorted(30)));
    // The text differs from the one noted before, so it is reported although the file already had
    // a failure.
    problems = bob->plan_keep_arrivals();
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0].second, "store: the keep time files.keep.files is not stored as text");

    // The room's own time comes first; a 30-day time still fetches a file of any age.
    ASSERT_TRUE(
        keep::set_room_keep(bob->store(), room, keep::FileKind::Other, *keep::KeepTime::days(30)));
    // The clock is now 40 days on, past the room's 30-day time, and the file must still be
    // fetched.
    now += 40LL * 86'400'000;
    EXPECT_TRUE(keep_round().empty());
    EXPECT_TRUE(is_kept(other));
    EXPECT_FALSE(is_kept(photo));
    auto plan = keep::thin_plan(bob->store(), now);
    ASSERT_TRUE(plan) << plan.error().message();
    // The file kept a moment ago is already the one target for thinning. Had its 30 days counted
    // from the keeping, its age would be zero and the plan empty.
    ASSERT_EQ(plan->targets.size(), 1u);
    EXPECT_EQ(plan->targets[0].file_ref, other.ref);

    // The questions of the keep rules.
    auto unreadable = bob->keep_allowed(room, "text/plain");
    // The damaged device setting makes this question fail although the room has its own time for
    // such files; keep_would_fetch below goes by the room's time and says yes.
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error().text(), "the keep time files.keep.files is not stored as text");
    EXPECT_TRUE(net::keep_would_fetch(bob->store(), row(other)));
    EXPECT_FALSE(net::keep_would_fetch(bob->store(), row(photo)));
    ASSERT_TRUE(bob->store().set_local_setting("files.keep.files", json::Sorted("7")));
    // The room's zero days for photos is an answer of no, not an error, and it wins over the
    // device's time, which is forever.
    EXPECT_EQ(bob->keep_allowed(room, "image/png").value(), false);
    EXPECT_EQ(bob->keep_allowed(room, "text/plain").value(), true);
    EXPECT_EQ(bob->keep_allowed(room, "application/pdf").value(), true);
    // A changed copy of the row; the store is untouched. A slash cannot be part of a room id, so
    // no room time can be read for it.
    auto odd = row(other);
    odd.room = "a/b";
    EXPECT_TRUE(net::keep_would_fetch(bob->store(), odd)); // falls back to the device's time
    auto refused = bob->keep_allowed("a/b", "text/plain");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "\"a/b\" is not a room id; refusing to keep files for it");
    ASSERT_TRUE(bob->store().remove_local_setting("files.keep.files"));
    // With the device's time removed as well there is nothing left to fall back to, and the answer
    // is no.
    EXPECT_FALSE(net::keep_would_fetch(bob->store(), odd));
}

TEST_F(Keeping, AShortBodyIsReportedWithBothSizesAndRemoved) {
    const auto f = post_one(100);
    const auto sealed = files::encrypted_size(100);
    ASSERT_TRUE(bob->plan_keep_arrivals().empty());
    auto jobs = bob->take_keep_jobs();
    ASSERT_EQ(jobs.size(), 1u);
    // A relay that answers with a whole body one byte short.
    json::Sorted shorter = json::Sorted::object();
    shorter["status"] = 200;
    shorter["body"] = std::string(sealed - 1, 'x');
    next_get(shorter);
    // The answer is complete but has the wrong size, so there is nothing to resume: the part file
    // is removed, unlike after a cut connection.
    auto outcomes = download(std::move(jobs));
    ASSERT_EQ(outcomes.size(), 1u);
    const std::string expected = "data.bin is " + std::to_string(sealed - 1) + " bytes, not the " +
                                 std::to_string(sealed) +
                                 " the file store said; the fetched copy was removed";
    EXPECT_EQ(outcomes[0].failure, std::optional<std::string>(expected));
    EXPECT_FALSE(fs::exists(part(f)));
    auto problems = bob->finish_keep_jobs(std::move(outcomes));
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0], std::make_pair(std::string("data.bin"), expected));
    // A failed download gets the same first pause of one minute as a refused fileGet.
    EXPECT_EQ(row(f).keep_next_at, now + 60'000);
    EXPECT_FALSE(is_kept(f));
    EXPECT_FALSE(bob->keep_busy(room, f.ref));

    // A complete part file with changed bytes fails its hash and is removed too; the next job
    // fetches the file whole.
    now += 60'000;
    ASSERT_TRUE(bob->plan_keep_arrivals().empty());
    jobs = bob->take_keep_jobs();
    ASSERT_EQ(jobs.size(), 1u);
    // Written after the job was taken and before it is downloaded. Its size is already the full
    // sealed size, so only the hash can tell that it is wrong. The temporary stream closes at the
    // end of the statement, so the bytes are on disk before the download looks.
    std::ofstream(part(f), std::ios::binary) << std::string(sealed, 'y');
    outcomes = download(std::move(jobs));
    EXPECT_EQ(outcomes[0].failure,
              std::optional<std::string>("data.bin does not match its hash; the fetched copy was "
                                         "removed"));
    EXPECT_FALSE(fs::exists(part(f)));
    EXPECT_EQ(bob->finish_keep_jobs(std::move(outcomes)).size(), 1u);
    // This was the second failure in a row, so the next try is due after ten minutes.
    now += 600'000;
    EXPECT_TRUE(keep_round().empty());
    EXPECT_TRUE(is_kept(f));
    EXPECT_EQ(opened(kept(f), f), filled(100, 3));
}

TEST_F(Keeping, ACutOffDownloadKeepsItsPartFileAndTheNextJobResumesIt) {
    const auto f = post_one(300'000);
    const auto sealed = files::encrypted_size(300'000);
    ASSERT_TRUE(bob->plan_keep_arrivals().empty());
    auto jobs = bob->take_keep_jobs();
    ASSERT_EQ(jobs.size(), 1u);
    json::Sorted cut = json::Sorted::object();
    cut["cut"] = 100'000;
    next_get(cut);
    auto outcomes = download(std::move(jobs));
    ASSERT_TRUE(outcomes[0].failure);
    EXPECT_TRUE(outcomes[0].failure->starts_with("the connection failed: "))
        << *outcomes[0].failure;
    ASSERT_TRUE(fs::exists(part(f)));
    // What arrived before the cut stays on disk, and its length is where the next attempt starts.
    EXPECT_EQ(fs::file_size(part(f)), 100'000u);
    auto problems = bob->finish_keep_jobs(std::move(outcomes));
    ASSERT_EQ(problems.size(), 1u);
    // Finishing a failed job notes the failure but leaves the part file, or the next job would
    // have to start from nothing.
    EXPECT_TRUE(fs::exists(part(f)));
    EXPECT_FALSE(is_kept(f));

    // Within the day the sweep leaves the part file alone.
    EXPECT_EQ(keep::sweep_files(bob->store()).value(), 0u);
    ASSERT_TRUE(fs::exists(part(f)));

    now += 60'000;
    ASSERT_TRUE(bob->plan_keep_arrivals().empty());
    outcomes = download(bob->take_keep_jobs());
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_FALSE(outcomes[0].failure) << *outcomes[0].failure;
    auto last = op("testFileLast", json::Sorted::object());
    EXPECT_EQ(last["method"], "GET");
    // Bytes 0 to 99,999 are on disk, so the request starts at 100,000 and leaves the end open.
    EXPECT_EQ(last["range"], "bytes=100000-");
    // A file already at the kept place is replaced.
    std::ofstream(kept(f)) << "an old copy";
    EXPECT_TRUE(bob->finish_keep_jobs(std::move(outcomes)).empty());
    EXPECT_TRUE(is_kept(f));
    // The full sealed size, and the content check after it, show that the two pieces were joined
    // without a gap or overlap.
    EXPECT_EQ(fs::file_size(kept(f)), sealed);
    EXPECT_EQ(opened(kept(f), f), filled(300'000, 3));
    EXPECT_FALSE(fs::exists(part(f)));
}

TEST_F(Keeping, AnOldPartFileIsSweptAway) {
    const auto f = post_one(300'000);
    ASSERT_TRUE(bob->plan_keep_arrivals().empty());
    json::Sorted cut = json::Sorted::object();
    cut["cut"] = 1000;
    next_get(cut);
    auto problems = bob->finish_keep_jobs(download(bob->take_keep_jobs()));
    ASSERT_EQ(problems.size(), 1u);
    ASSERT_TRUE(fs::exists(part(f)));
    const auto modified = fs::last_write_time(part(f));
    // The sweep is given no clock, so moving now would not age the file. Setting its modification
    // time back 25 hours takes it past the one-day limit.
    fs::last_write_time(part(f), modified - std::chrono::hours(25));
    EXPECT_EQ(keep::sweep_files(bob->store()).value(), 1u);
    EXPECT_FALSE(fs::exists(part(f)));
}

TEST_F(Keeping, KeepingOneFileOnRequest) {
    const auto files = post({{"one.bin", filled(5000, 1)},
                             {"two.bin", filled(6000, 2)},
                             {"three.bin", filled(200'000, 3)}});
    ASSERT_EQ(files.size(), 3u);
    // A kept file: success without a request.
    ASSERT_TRUE(bob->keep_file(room, files[0]));
    EXPECT_TRUE(is_kept(files[0]));
    const auto asked = file_gets();
    EXPECT_EQ(asked, 1u);
    ASSERT_TRUE(bob->keep_file(room, files[0]));
    EXPECT_EQ(file_gets(), asked);

    // A queued file, then the same file in progress: the being-fetched text.
    ASSERT_TRUE(bob->plan_keep_arrivals().empty());
    const std::string busy = "the file is not valid: two.bin is being fetched already; it is kept "
                             "as soon as it is here";
    // Queued but not yet taken counts as being fetched too; otherwise the request and the later
    // job would write to the same part file.
    auto queued = bob->keep_file(room, files[1]);
    ASSERT_FALSE(queued);
    EXPECT_EQ(queued.error().message(), busy);
    auto jobs = bob->take_keep_jobs();
    ASSERT_EQ(jobs.size(), 2u);
    auto running = bob->keep_file(room, files[1]);
    ASSERT_FALSE(running);
    EXPECT_EQ(running.error().message(), busy);
    EXPECT_TRUE(bob->finish_keep_jobs(download(std::move(jobs))).empty());
    EXPECT_TRUE(is_kept(files[1]));
    EXPECT_TRUE(is_kept(files[2]));

    // A gone file is asked for again and kept when the relay has it after all.
    ASSERT_TRUE(bob->store().clear_file_kept(room, files[2].ref));
    // Clearing the state, deleting the copy and then marking it gone leaves the file as if the
    // relay had once reported it lost, although the relay still has it.
    fs::remove(kept(files[2]));
    ASSERT_TRUE(bob->store().mark_file_gone(room, files[2].ref));
    // The transfer breaks off: the part file stays for the next attempt, which resumes it.
    json::Sorted cut = json::Sorted::object();
    cut["cut"] = 70'000;
    next_get(cut);
    auto broken = bob->keep_file(room, files[2]);
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().kind(), net::Error::Kind::Connection);
    // A broken connection says nothing about whether the relay has the file, so the earlier state
    // stays until a fetch succeeds.
    EXPECT_EQ(state(files[2]), store::KeepState::gone());
    ASSERT_TRUE(fs::exists(part(files[2])));
    EXPECT_EQ(fs::file_size(part(files[2])), 70'000u);
    // One millisecond on, so that the kept time below can only be that of this second attempt.
    now += 1;
    ASSERT_TRUE(bob->keep_file(room, files[2]));
    EXPECT_EQ(op("testFileLast", json::Sorted::object())["range"], "bytes=70000-");
    EXPECT_EQ(state(files[2]), store::KeepState::kept(now));
    EXPECT_EQ(opened(kept(files[2]), files[2]), filled(200'000, 3));
    EXPECT_FALSE(fs::exists(part(files[2])));

    // A part file with changed bytes fails the hash on request and is removed.
    ASSERT_TRUE(bob->store().clear_file_kept(room, files[0].ref));
    fs::remove(kept(files[0]));
    std::ofstream(part(files[0]), std::ios::binary)
        << std::string(files::encrypted_size(5000), 'z');
    auto damaged = bob->keep_file(room, files[0]);
    ASSERT_FALSE(damaged);
    EXPECT_EQ(damaged.error().message(),
              "the file is not valid: one.bin does not match its hash; the fetched copy was "
              "removed");
    EXPECT_FALSE(fs::exists(part(files[0])));
    // With the damaged part file out of the way, the next request fetches the file whole and
    // succeeds.
    ASSERT_TRUE(bob->keep_file(room, files[0]));
    EXPECT_TRUE(is_kept(files[0]));
}

TEST_F(Keeping, TheRelaysSizeMustBeTheSealedSize) {
    const auto f = post_one(65'536);
    json::Sorted reply = json::Sorted::object();
    reply["ok"] = json::Sorted::object();
    reply["ok"]["token"] = "t";
    // This is the plain size of the file. The sealed file is 16 bytes longer, 65,552, so a check
    // against the size in the message would wrongly accept it.
    reply["ok"]["size"] = 65'536;
    json::Sorted body = json::Sorted::object();
    body["op"] = "fileGet";
    body["reply"] = reply;
    // One wrong answer for the planning and one for the request made directly afterwards.
    body["times"] = 2;
    op("testNext", body);
    auto planned = bob->plan_keep_arrivals();
    const std::string text = "the file is not valid: data.bin is 65536 bytes on the server, but "
                             "its message names a file that seals to 65552";
    ASSERT_EQ(planned.size(), 1u);
    EXPECT_EQ(planned[0].second, text);
    EXPECT_EQ(row(f).keep_next_at, now + 60'000);
    // A request for one file does not wait for the pause just noted; it asks the relay at once and
    // meets the second scripted answer.
    auto asked = bob->keep_file(room, f);
    ASSERT_FALSE(asked);
    EXPECT_EQ(asked.error().message(), text);
    EXPECT_FALSE(fs::exists(part(f)));

    // An answer without a whole-number size.
    reply["ok"]["size"] = "65552";
    // The body holds its own copy of the reply, so the changed size has to be assigned again. The
    // digits are now the right ones, but as text, which is not accepted as a size.
    body["reply"] = reply;
    body["times"] = 1;
    op("testNext", body);
    auto no_size = bob->keep_file(room, f);
    ASSERT_FALSE(no_size);
    EXPECT_EQ(no_size.error().message(),
              "the server sent something unexpected: fileGet answered without a size");
}

} // namespace
