// The storage report, the keep-time preview and apply, and the thinning, over the program's
// state on a real store in a profile folder: kept copies sealed into the store's folder of kept
// files, and an agent store opened as the program opens agents/<id>.db.
#include "app/commands/rooms/room_list.h"
#include "app/commands/storage/keep_times.h"
#include "app/commands/storage/storage_report.h"

#include "core/files/files.h"
#include "core/files/keep.h"
#include "core/net/own_store.h"
#include "core/store/messages.h"
#include "core/testing/test_support.h"
#include "crypto/crypto.h"
#include "crypto/encoding.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>

namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

// Two people, as 32-character ids. Identities and message authors add a device after a slash, as
// in storage_ann + "/desk".
const std::string storage_ann(32, 'a');
const std::string storage_bob(32, 'b');
// One day in milliseconds: 24 * 60 * 60 * 1000.
constexpr std::int64_t storage_day = 86'400'000;
// A fixed time, so that file ages come out exact to the millisecond whenever the tests run.
constexpr std::int64_t storage_now = 1'800'000'000'000;

// Creates missing parent folders and replaces an existing file. The stream closes on return, so
// the n bytes are on record before the caller measures them.
void storage_write(const fs::path &path, std::size_t n) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out << std::string(n, 'x');
}

// The test's own walk: regular files below `path`, links never followed.
std::uint64_t storage_walk(const fs::path &path) {
    // symlink_status looks at the link itself. A missing path ends in 0 whether it is reported as
    // an error or as a type that is neither file nor folder.
    std::error_code ec;
    auto status = fs::symlink_status(path, ec);
    if (ec)
        return 0;
    if (fs::is_regular_file(status))
        return fs::file_size(path);
    if (!fs::is_directory(status))
        return 0;
    std::uint64_t total = 0;
    // The iterator does not enter linked folders unless asked to. Unlike the code under test, this
    // loop stops at the first error, so it suits only trees the test can read in full.
    for (fs::recursive_directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec))
        if (fs::is_regular_file(it->symlink_status()))
            total += it->file_size();
    return total;
}

// Builds one tree with everything dir_bytes must count or ignore, then measures it whole, in part,
// and by paths that name a single entry.
TEST(DirBytes, FilesFoldersAndWhatCountsNothing) {
    TempDir dir;
    storage_write(dir / "a/one", 10);
    storage_write(dir / "a/b/c/two", 200);
    storage_write(dir / "three", 3);
    { std::ofstream sparse(dir / "sparse"); }
    fs::resize_file(dir / "sparse", 5'000'000); // apparent size, not the blocks it takes
    fs::create_symlink(dir / "three", dir / "a/link-to-file");
    // If this link were followed, the walk would leave the temporary folder and count the whole
    // file system.
    fs::create_symlink("/", dir / "a/root");
    fs::create_symlink("/nowhere/at/all", dir / "a/dangling");
    // A pipe has no size to add and is only examined, never opened; opening one for reading could
    // block until a writer appears.
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
    const std::uint64_t all = 10 + 200 + 3 + 5'000'000;
    EXPECT_EQ(commands::dir_bytes(dir.path()), all);
    // 10 + 200: the three links lying in "a" add nothing.
    EXPECT_EQ(commands::dir_bytes(dir / "a"), 210u);
    EXPECT_EQ(commands::dir_bytes(dir / "three"), 3u);
    // The target holds 3 bytes, but a link given as the starting path counts 0 just as one met
    // during the walk does.
    EXPECT_EQ(commands::dir_bytes(dir / "a/link-to-file"), 0u);
    EXPECT_EQ(commands::dir_bytes(dir / "a/root"), 0u);
    EXPECT_EQ(commands::dir_bytes(dir / "pipe"), 0u);
    EXPECT_EQ(commands::dir_bytes(dir / "missing"), 0u);
    EXPECT_EQ(commands::dir_bytes(dir.path()), storage_walk(dir.path()));
}

// Each file has a different size, so a figure that picks up the wrong file shows in its sum.
TEST(DataFolderBytes, TheFourFiguresAndLinksUnderAgentRuns) {
    TempDir dir;
    storage_write(dir / "store.db", 4096);
    storage_write(dir / "store.db-wal", 100);
    storage_write(dir / "files/room/kept", 77);
    storage_write(dir / "agents/0123456789ab.db", 50);
    storage_write(dir / "agent-runs/run1/out.txt", 9);
    storage_write(dir / "app.json", 2);
    // What an agent wrote: a link to the root, one to the home folder, and a cycle.
    fs::create_symlink("/", dir / "agent-runs/run1/root");
    // This link and the relative one below both lead back to the profile folder, so following
    // either would count everything again without end.
    fs::create_symlink(dir.path(), dir / "agent-runs/run1/up");
    fs::create_symlink("../..", dir / "agent-runs/run1/loop");
    fs::create_directories(dir / "agent-runs/run2");
    fs::create_symlink(dir / "agent-runs/run2", dir / "agent-runs/run2/self");
    auto figures = commands::data_folder_bytes(dir.path());
    // 4096 + 100, the database and its -wal file.
    EXPECT_EQ(figures.store, 4196u) << "a missing -shm counts 0";
    EXPECT_EQ(figures.files, 77u);
    // 50 bytes under "agents" plus 9 under "agent-runs".
    EXPECT_EQ(figures.agents, 59u);
    EXPECT_EQ(figures.app, storage_walk(dir.path()));
    // 4334 in all. The 2 bytes of app.json belong to none of the other three figures and show up
    // only here.
    EXPECT_EQ(figures.app, 4096u + 100 + 77 + 50 + 9 + 2);

    // Missing "agents" and "agent-runs" count 0.
    TempDir bare;
    storage_write(bare / "store.db", 1);
    // The initializers follow the field order: app, store, files, agents. The single byte of
    // store.db counts in both of the first two.
    EXPECT_EQ(commands::data_folder_bytes(bare.path()), (commands::DataFolderBytes{1, 1, 0, 0}));

    // The profile folder reached through a link is measured where it lies.
    TempDir holder;
    fs::create_symlink(dir.path(), holder / "profile");
    // Equal figures show that the profile link is resolved first; dir_bytes on the link itself
    // would give 0.
    EXPECT_EQ(commands::data_folder_bytes(holder / "profile"), figures);
}

TEST(FreeSpace, MatchesStatvfsAndIsNoneWhenUnknown) {
    TempDir dir;
    struct statvfs sv {};
    ASSERT_EQ(::statvfs(dir.path().c_str(), &sv), 0);
    auto free = commands::free_space(dir.path());
    ASSERT_TRUE(free);
    const std::uint64_t unit = sv.f_frsize ? sv.f_frsize : sv.f_bsize;
    // Other programs write meanwhile: within a few megabytes of the test's own query.
    const std::uint64_t want = static_cast<std::uint64_t>(sv.f_bavail) * unit;
    // Subtracts the smaller from the larger because unsigned values would wrap below zero. The
    // bound, 64 << 20, is 67,108,864 bytes.
    EXPECT_LT(*free > want ? *free - want : want - *free, 64u << 20);
    EXPECT_EQ(commands::free_space(dir / "missing"), std::nullopt);
    // The explicit length of 3 keeps the NUL inside the string; without it the path would be just
    // "a".
    EXPECT_EQ(commands::free_space(fs::path(std::string("a\0b", 3))), std::nullopt);
}

// The program's state over a store in a profile folder.
class StorageCommands : public ::testing::Test {
protected:
    // Declared before account, so it is destroyed after it: the store is closed while its folder
    // object still exists.
    TempDir profile;
    state::Account account;
    // Numbers the messages of every store a test writes to, so ids, and the file refs built from
    // them, do not repeat within a test.
    int next = 0;
    const std::int64_t now = storage_now;

    void SetUp() override {
        auto st = store::Store::open(profile / "store.db", test_support::key(), false);
        ASSERT_TRUE(st) << st.error().message();
        ASSERT_TRUE(st->create_identity(storage_ann + "/desk"));
        // The report and the preview refuse to work without both device times. "Forever" lets
        // nothing expire until a test sets something shorter.
        ASSERT_TRUE(keep::set_device_keep(*st, keep::FileKind::Photo, keep::KeepTime::forever()));
        ASSERT_TRUE(keep::set_device_keep(*st, keep::FileKind::Other, keep::KeepTime::forever()));
        // The client takes the store over by move, so from here on it is reached only through
        // st().
        auto c = net::Client::make(std::move(*st), "http://127.0.0.1:9", net::own_store_services());
        ASSERT_TRUE(c) << c.error().message();
        account.inner.client.emplace(std::move(*c));
    }

    store::Store &st() { return account.inner.client->store(); }

    // Writes the name twice because the shown name depends on the room_names row: the report test
    // deletes that row and gets "Unnamed room" instead.
    void room(const std::string &id, const std::string &name) {
        ASSERT_TRUE(st().create_room(id, name));
        ASSERT_TRUE(st().conn().run(
            "INSERT OR REPLACE INTO room_names (room, name) VALUES (?1, ?2)", id, name));
    }

    // Takes the store as a parameter so that an agent's store can be filled too. The checks are
    // EXPECT because ASSERT cannot be used in a function that returns a value.
    std::string message(store::Store &in, const std::string &room, const std::string &text,
                        std::int64_t at) {
        store::Message m;
        m.id = "m" + std::to_string(next++);
        m.room = room;
        m.author = storage_bob + "/phone";
        m.sent_at = at;
        m.text = text;
        auto r = store::insert_message(in.conn(), m, {});
        EXPECT_TRUE(r) << r.error().message();
        return m.id;
    }

    // What a test needs to follow one kept copy: room and ref find its mark in the store, path
    // finds the copy on disk, and sealed is the size that reports and thinning should count.
    struct Kept {
        std::string room, ref;
        fs::path path;
        std::uint64_t sealed = 0;
    };

    // A message with one file, its copy sealed into its kept place and marked kept.
    Kept kept(const std::string &room, const std::string &mime, std::size_t size, std::int64_t at,
              bool bad_key = false) {
        const std::string id = message(st(), room, "a file", at);
        // The sealed size is predicted from the plain size here and compared with the real file
        // further down, so tests can rely on it in their sums.
        Kept k{room, "ref-" + id, {}, keep::sealed_bytes(size)};
        auto path = keep::kept_path(st(), room, k.ref);
        EXPECT_TRUE(path);
        k.path = *path;
        fs::create_directories(path->parent_path());
        auto f = files::File::create(*path);
        EXPECT_TRUE(f);
        std::vector<std::uint8_t> plain(size, 'p');
        auto sealed = files::encrypt(plain, *f);
        EXPECT_TRUE(sealed);
        // Only images get an ending of their own; anything else, a pdf included, is named .txt.
        const std::string ext = mime.starts_with("image/") ? ".png" : ".txt";
        // "abc" has an odd number of hex digits and cannot stand for whole bytes. The copy is
        // still in place and marked kept, but its text cannot be read, which puts the file among
        // the room's not-searchable ones.
        message::FileRef file{"file-" + id + ext,
                              mime,
                              size,
                              k.ref,
                              bad_key ? "abc" : encoding::hex(sealed->key),
                              encoding::hex(sealed->sha256)};
        EXPECT_TRUE(store::insert_files(st().conn(), room, id, {file}));
        // The same time goes on the message and on the kept mark, so a file's age in these tests
        // is simply now minus at.
        EXPECT_TRUE(st().mark_file_kept(room, k.ref, at));
        EXPECT_EQ(fs::file_size(*path), k.sealed);
        return k;
    }

    // Separates a store failure, which fails the test, from a file with no state or another state,
    // which just answers false.
    bool is_kept(const Kept &k) {
        auto state = st().file_kept(k.room, k.ref);
        EXPECT_TRUE(state);
        return state && *state && (*state)->kind == store::KeepState::Kind::Kept;
    }

    // A snapshot of the stored settings under the files.keep. prefix, compared before and after a
    // refusal to show that nothing was written. Values stay optional so that a null differs from
    // an empty text.
    std::map<std::string, std::optional<std::string>> keep_settings() {
        std::map<std::string, std::optional<std::string>> out;
        auto st_ = st().conn().prepare(
            "SELECT name, value FROM local_settings WHERE name LIKE 'files.keep.%' ORDER BY name");
        EXPECT_TRUE(st_);
        while (st_ && *st_->step())
            out[st_->text(0)] = st_->opt_text(1);
        return out;
    }

    // A clock that stands still at t and never fails, so a preview and the apply after it judge
    // ages by the same moment.
    commands::WallClock at(std::int64_t t) {
        return [t] { return std::expected<std::int64_t, std::string>(t); };
    }
};

// Fills rooms so that each row differs in one respect, adds an agent store, and checks the order,
// the rows, the folder figures and the JSON of one report.
TEST_F(StorageCommands, ReportRowsNamesKeepTimesAndAgentsText) {
    room("r-big", "Big");
    room("r-zed", "Zed");
    room("r-abe", "Abe");
    room("r-cal", "Cal");
    room("r-own", "Own times");
    room("r-none", "x");
    room("r-empty", "Empty");
    // Leaves the room without a stored name, so its row must fall back to a name made from the id.
    ASSERT_TRUE(st().conn().run("DELETE FROM room_names WHERE room = 'r-none'"));
    // Pins a key for the other person under the name "bobby", so that the private room has a
    // nickname to show.
    ASSERT_TRUE(st().pin_person_key(storage_bob, std::vector<std::uint8_t>(32, 7), "bobby"));
    ASSERT_TRUE(st().create_private_room("p-bob", storage_ann, storage_bob));

    const auto photo = kept("r-big", "image/png", 70'000, now);
    const auto doc = kept("r-big", "application/pdf", 1'000, now);
    message(st(), "r-big", "hello there", now);
    // Equal totals: Zed was added before Cal and comes after it.
    message(st(), "r-zed", "0123456789", now);
    message(st(), "r-cal", "abcdefghij", now);
    message(st(), "r-abe", "abcdefghij", now);
    // Two files with unusable keys, a millisecond apart, so that the row's not-searchable list has
    // two entries whose order can be checked.
    const auto unreadable = kept("r-own", "text/plain", 10, now, true);
    const auto unreadable2 = kept("r-own", "text/plain", 12, now + 1, true);
    // Only the photo time is set, so the row must carry photosKeep and leave filesKeep out.
    ASSERT_TRUE(
        keep::set_room_keep(st(), "r-own", keep::FileKind::Photo, *keep::KeepTime::days(7)));
    message(st(), "p-bob", "hi", now);

    // An agent store holding r-abe and a room only it holds, opened as the program opens it.
    fs::create_directories(profile / "agents");
    {
        // The inner block closes this store before open_agent_clients opens the same file again.
        auto agent =
            store::Store::open(profile / "agents/0123456789ab.db", test_support::key(), false);
        ASSERT_TRUE(agent) << agent.error().message();
        for (const char *r : {"r-abe", "r-agent-only"})
            ASSERT_TRUE(
                agent->conn().run("INSERT INTO rooms (id, name) VALUES (?1, ?1)", std::string(r)));
        // This text is 25 bytes long, which with the account's own 10 makes 35 for r-abe.
        message(*agent, "r-abe", "agent words, twenty-six..", now);
        message(*agent, "r-agent-only", "not shown anywhere", now);
    }
    auto agents =
        state::open_agent_clients(profile.path(), "http://127.0.0.1:9", test_support::key());
    ASSERT_EQ(agents.failures.size(), 0u);
    ASSERT_EQ(agents.clients.size(), 1u);
    account.inner.agent_clients = std::move(agents.clients);
    storage_write(profile / "agent-runs/run/out", 5);
    fs::create_symlink("/", profile / "agent-runs/run/root");
    fs::create_symlink("..", profile / "agent-runs/run/cycle");

    // The store's own count, taken before the report and without the agent's texts, serves as the
    // expected value for rooms the agent does not hold.
    auto own_text = st().text_bytes_by_room();
    ASSERT_TRUE(own_text);
    std::map<std::string, std::uint64_t> text(own_text->begin(), own_text->end());
    auto list = commands::room_list(st());
    ASSERT_TRUE(list) << list.error();
    std::map<std::string, commands::Room> listed;
    for (const auto &r : *list)
        listed[r.id] = r;

    auto report = commands::storage_report(account, profile.path());
    ASSERT_TRUE(report) << report.error();
    std::vector<std::string> order;
    std::map<std::string, commands::StorageRoom> rows;
    for (const auto &r : report->rooms) {
        order.push_back(r.room);
        rows[r.room] = r;
    }
    // The kept copies put r-big and r-own first. Then come r-abe with 35 bytes, r-cal and r-zed
    // with 10 each, and p-bob with the 2 of "hi". The last two both have 0, and "Empty" sorts
    // before "Unnamed room (r-none)".
    EXPECT_EQ(order, (std::vector<std::string>{"r-big", "r-own", "r-abe", "r-cal", "r-zed", "p-bob",
                                               "r-empty", "r-none"}))
        << "largest first, equal totals by name; no row for the agent's own room";

    const auto &big = rows["r-big"];
    EXPECT_EQ(big.photos, photo.sealed);
    EXPECT_EQ(big.files, doc.sealed);
    EXPECT_EQ(big.text, text["r-big"]);
    EXPECT_EQ(big.total, big.text + big.photos + big.files);
    EXPECT_EQ(rows["r-zed"].text, 10u);
    EXPECT_EQ(rows["r-abe"].text, 10u + 25) << "the agent's text and the account's in one row";
    EXPECT_EQ(rows["r-abe"].total, 35u);
    EXPECT_EQ(rows["r-none"].name, "Unnamed room (r-none)");
    EXPECT_EQ(rows["r-empty"].total, 0u);
    EXPECT_FALSE(rows["r-empty"].photos_keep || rows["r-empty"].files_keep);
    EXPECT_EQ(rows["r-own"].photos_keep, "7");
    EXPECT_EQ(rows["r-own"].files_keep, std::nullopt);
    ASSERT_EQ(rows["r-own"].not_searchable.size(), 2u);
    // Refs are "ref-" followed by the message id, so substr(4) gives back the id from which the
    // file name was built.
    EXPECT_TRUE(rows["r-own"].not_searchable[0].starts_with(
        "file-" + unreadable.ref.substr(4) +
        ".txt: kept, but its text could not be read for "
        "search"))
        << rows["r-own"].not_searchable[0];
    EXPECT_TRUE(rows["r-own"].not_searchable[1].starts_with("file-" + unreadable2.ref.substr(4)));
    EXPECT_TRUE(rows["r-big"].not_searchable.empty());
    EXPECT_TRUE(rows["p-bob"].is_private);
    EXPECT_EQ(rows["p-bob"].name, listed["p-bob"].name);
    ASSERT_TRUE(rows["p-bob"].nickname);
    EXPECT_EQ(rows["p-bob"].nickname, listed["p-bob"].nickname);
    EXPECT_FALSE(rows["r-big"].is_private);

    // The four figures are the test's own walk, the links under agent-runs adding nothing.
    EXPECT_EQ(report->app_bytes, storage_walk(profile.path()));
    // The -wal and -shm files may or may not exist at this point; storage_walk gives 0 for a
    // missing one, as the report does.
    std::uint64_t store_bytes = 0;
    for (const char *f : {"store.db", "store.db-wal", "store.db-shm"})
        store_bytes += storage_walk(profile / f);
    EXPECT_EQ(report->store_bytes, store_bytes);
    EXPECT_EQ(report->files_bytes, storage_walk(profile / "files"));
    EXPECT_EQ(report->agents_bytes,
              storage_walk(profile / "agents") + storage_walk(profile / "agent-runs"));
    EXPECT_TRUE(report->free_bytes);
    EXPECT_EQ(report->device, (commands::KeepTimes{"forever", "forever"}));

    // The answer's keys, in order, the optional ones only when set.
    auto j = commands::to_json(*report);
    // ordered_json keeps the order in which keys were added, so this checks the order as well as
    // the names.
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it)
        keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"storeBytes", "filesBytes", "agentsBytes", "appBytes",
                                              "freeBytes", "device", "rooms"}));
    // Parsing and dumping the expected text gives it the same formatting as the answer. It holds
    // photosKeep but neither nickname nor filesKeep.
    EXPECT_EQ(commands::to_json(rows["r-own"]).dump(),
              nlohmann::ordered_json::parse(
                  R"({"room":"r-own","name":"Own times","private":false,"text":)" +
                  std::to_string(rows["r-own"].text) + R"(,"photos":0,"files":)" +
                  std::to_string(rows["r-own"].files) + R"(,"total":)" +
                  std::to_string(rows["r-own"].total) + R"(,"photosKeep":"7","notSearchable":)" +
                  nlohmann::ordered_json(rows["r-own"].not_searchable).dump() + "}")
                  .dump());
    // A room with nothing set: the four optional keys are absent, not null.
    EXPECT_EQ(commands::to_json(rows["r-empty"]).dump(),
              R"({"room":"r-empty","name":"Empty","private":false,"text":0,"photos":0,"files":0,)"
              R"("total":0})");
    auto p = commands::to_json(rows["p-bob"]);
    EXPECT_TRUE(p.contains("nickname"));
}

TEST_F(StorageCommands, ReportRefusals) {
    room("r1", "One");
    // Removes one of the two device times; the photo time is still stored, so a single missing one
    // is enough for the refusal.
    ASSERT_TRUE(st().conn().run("DELETE FROM local_settings WHERE name = 'files.keep.files'"));
    auto report = commands::storage_report(account, profile.path());
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error(), "the keep times of this device are not set; reopen the app or set "
                              "them on the storage screen");
    EXPECT_FALSE(keep::device_keep(st(), keep::FileKind::Other).value()) << "not set again";

    // The device time is still missing here, yet the answer is now the backup text: the client is
    // checked before the keep times.
    account.inner.backup_running = true;
    report = commands::storage_report(account, profile.path());
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error(), "a backup is running; try again in a moment");
}

TEST_F(StorageCommands, ParseKeep) {
    // Each case compares the whole result, value or error. An empty text that is not required is a
    // success holding no time, which differs from "0", a time of zero.
    struct Case {
        std::string text;
        bool required;
        std::expected<std::optional<keep::KeepTime>, std::string> want;
    } cases[] = {
        {"", false, std::optional<keep::KeepTime>{}},
        {"", true, std::unexpected(std::string("a keep time is needed for the device"))},
        {"forever", true, keep::KeepTime::forever()},
        {"+030", true, *keep::KeepTime::days(30)},
        {"0", false, keep::KeepTime::zero()},
        {"8", true,
         std::unexpected(std::string("store: \"8\" is not a keep time; it is one of forever, 365, "
                                     "90, 30, 7 or 0 days"))},
        {" 7", false,
         std::unexpected(std::string("store: \" 7\" is not a keep time; it is one of forever, 365, "
                                     "90, 30, 7 or 0 days"))},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(commands::parse_keep(c.text, c.required), c.want);
    }
}

// Covers every source a keep time can come from: the proposal, the device and a room's own
// setting. The preview must name exactly the files that apply_keep then removes.
TEST_F(StorageCommands, PlanEqualsWhatApplyRemovesRoomByRoom) {
    room("r-a", "Alpha");
    room("r-b", "Beta");
    room("r-c", "Gamma");
    ASSERT_TRUE(keep::set_device_keep(st(), keep::FileKind::Photo, *keep::KeepTime::days(30)));
    ASSERT_TRUE(keep::set_device_keep(st(), keep::FileKind::Other, *keep::KeepTime::days(90)));
    // r-c keeps its photos forever and its other files 7 days.
    ASSERT_TRUE(keep::set_room_keep(st(), "r-c", keep::FileKind::Photo, keep::KeepTime::forever()));
    ASSERT_TRUE(keep::set_room_keep(st(), "r-c", keep::FileKind::Other, *keep::KeepTime::days(7)));
    // r-a has a photo time of its own that the proposal's "" replaces with the device's.
    ASSERT_TRUE(keep::set_room_keep(st(), "r-a", keep::FileKind::Photo, keep::KeepTime::forever()));

    // 40 days old. The room's own "forever" would spare it, but the empty photo text in the
    // proposal drops that time, so the device's 30 days apply.
    const auto a_old_photo =
        kept("r-a", "image/jpeg", 100, now - 40 * storage_day); // goes: device 30
    const auto a_new_photo = kept("r-a", "image/jpeg", 200, now - 10 * storage_day); // stays
    // Kept at this very moment, and it still goes: a proposal of "0" removes a file with no age at
    // all.
    const auto a_doc = kept("r-a", "text/plain", 300, now);                          // goes: "0"
    const auto b_photo = kept("r-b", "image/gif", 400, now - 31 * storage_day);  // goes: device 30
    const auto b_doc = kept("r-b", "text/plain", 500, now - 60 * storage_day);   // stays: 90
    const auto c_photo = kept("r-c", "image/gif", 600, now - 400 * storage_day); // stays: forever
    const auto c_doc = kept("r-c", "text/plain", 700, now - 8 * storage_day);    // goes: 7

    // Proposes times for r-a only, yet the plan also lists r-b and r-c, because the thinning that
    // follows an apply covers all rooms.
    auto plan = commands::storage_plan(account, std::string("r-a"), "", "0", at(now));
    ASSERT_TRUE(plan) << plan.error();
    ASSERT_EQ(plan->rooms.size(), 3u);
    const commands::ThinCountView none{};
    EXPECT_EQ(plan->rooms[0], (commands::StoragePlanRoom{"Alpha",
                                                         false,
                                                         {1, a_old_photo.sealed},
                                                         {1, a_doc.sealed},
                                                         {2, a_old_photo.sealed + a_doc.sealed}}));
    EXPECT_EQ(plan->rooms[1], (commands::StoragePlanRoom{
                                  "Beta", false, {1, b_photo.sealed}, none, {1, b_photo.sealed}}));
    EXPECT_EQ(plan->rooms[2], (commands::StoragePlanRoom{
                                  "Gamma", false, none, {1, c_doc.sealed}, {1, c_doc.sealed}}));
    // One photo and one document from r-a, the photo from r-b and the document from r-c make four
    // files.
    const std::uint64_t bytes = a_old_photo.sealed + a_doc.sealed + b_photo.sealed + c_doc.sealed;
    EXPECT_EQ(plan->total, (commands::ThinCountView{4, bytes}));
    EXPECT_EQ(commands::to_json(plan->rooms[1]).dump(),
              R"({"name":"Beta","private":false,"photos":{"count":1,"bytes":)" +
                  std::to_string(b_photo.sealed) +
                  R"(},"files":{"count":0,"bytes":0},"total":{"count":1,"bytes":)" +
                  std::to_string(b_photo.sealed) + "}}");
    EXPECT_TRUE(fs::exists(a_doc.path)) << "a preview removes nothing";

    // The same proposal at the same fixed time as the preview, so the two totals must match to the
    // byte.
    auto applied = commands::apply_keep(account, std::string("r-a"), "", "0", at(now));
    ASSERT_TRUE(applied) << applied.error();
    EXPECT_EQ(*applied, plan->total);
    for (const auto *gone : {&a_old_photo, &a_doc, &b_photo, &c_doc}) {
        EXPECT_FALSE(fs::exists(gone->path)) << gone->ref;
        EXPECT_FALSE(is_kept(*gone)) << gone->ref;
    }
    for (const auto *stays : {&a_new_photo, &b_doc, &c_photo}) {
        EXPECT_TRUE(fs::exists(stays->path)) << stays->ref;
        EXPECT_TRUE(is_kept(*stays)) << stays->ref;
    }
    EXPECT_EQ(keep::room_keep(st(), "r-a", keep::FileKind::Photo).value(), std::nullopt)
        << "an empty text clears the room's own time";
    EXPECT_EQ(keep::room_keep(st(), "r-a", keep::FileKind::Other).value(), keep::KeepTime::zero());
    // The messages stay, with their file records.
    auto rows = st().file_keeping();
    ASSERT_TRUE(rows);
    // All seven file records are still there, although four of the copies are gone.
    EXPECT_EQ(rows->size(), 7u);

    // Nothing more to go: an empty preview, and an apply answering zero.
    plan = commands::storage_plan(account, std::string("r-a"), "", "0", at(now));
    ASSERT_TRUE(plan) << plan.error();
    EXPECT_EQ(plan->total, none);
    EXPECT_TRUE(plan->rooms.empty());
    EXPECT_EQ(commands::to_json(*plan).dump(), R"({"total":{"count":0,"bytes":0},"rooms":[]})");
}

// No room is given, so the proposal replaces the device's times. Rooms without a time of their own
// follow it; r-b keeps its 7 days.
TEST_F(StorageCommands, DeviceZeroForPhotosSparesRoomsWithTheirOwnTime) {
    room("r-a", "Alpha");
    room("r-b", "Beta");
    ASSERT_TRUE(keep::set_room_keep(st(), "r-b", keep::FileKind::Photo, *keep::KeepTime::days(7)));
    const auto a_photo = kept("r-a", "image/png", 10, now);
    const auto b_photo = kept("r-b", "image/png", 20, now);
    // 1000 days old but not a photo, so the "forever" given for other files spares it.
    const auto a_doc = kept("r-a", "application/zip", 30, now - 1000 * storage_day);

    auto plan = commands::storage_plan(account, std::nullopt, "0", "forever", at(now));
    ASSERT_TRUE(plan) << plan.error();
    // r-b is missing because its photo has an age of 0 days against its own limit of 7.
    ASSERT_EQ(plan->rooms.size(), 1u);
    EXPECT_EQ(plan->rooms[0].name, "Alpha");
    EXPECT_EQ(plan->total, (commands::ThinCountView{1, a_photo.sealed}));

    auto applied = commands::apply_keep(account, std::nullopt, "0", "forever", at(now));
    ASSERT_TRUE(applied) << applied.error();
    EXPECT_EQ(*applied, plan->total);
    EXPECT_FALSE(fs::exists(a_photo.path));
    EXPECT_TRUE(fs::exists(b_photo.path));
    EXPECT_TRUE(fs::exists(a_doc.path));
    EXPECT_EQ(keep::device_keep(st(), keep::FileKind::Photo).value(), keep::KeepTime::zero());
}

TEST_F(StorageCommands, ExactlyNDaysStaysOneMillisecondMoreGoes) {
    room("r", "Room");
    // Its age is exactly 30 * 86,400,000 = 2,592,000,000 ms. The limit itself still counts as
    // within the keep time; the next file is one millisecond past it.
    const auto exact = kept("r", "image/png", 10, now - 30 * storage_day);
    const auto older = kept("r", "image/png", 11, now - 30 * storage_day - 1);
    auto plan = commands::storage_plan(account, std::nullopt, "30", "forever", at(now));
    ASSERT_TRUE(plan) << plan.error();
    // The two files differ in size by one byte, so the byte count shows which of them was chosen.
    EXPECT_EQ(plan->total, (commands::ThinCountView{1, older.sealed}));
    auto applied = commands::apply_keep(account, std::nullopt, "30", "forever", at(now));
    ASSERT_TRUE(applied) << applied.error();
    EXPECT_EQ(*applied, (commands::ThinCountView{1, older.sealed}));
    EXPECT_TRUE(fs::exists(exact.path));
    EXPECT_FALSE(fs::exists(older.path));
}

// Each refused case would remove the kept photo if even its valid part were stored and thinned, so
// the photo's survival is checked along with the settings.
TEST_F(StorageCommands, RefusedKeepTimesWriteNothing) {
    room("r", "Room");
    const auto photo = kept("r", "image/png", 10, now);
    const auto before = keep_settings();
    // With no room the proposal is for the device, where both texts are required. Where only the
    // second text is bad, the good first one must not have been stored either.
    struct Case {
        std::optional<std::string> room;
        std::string photos, files, error;
    } cases[] = {
        {std::nullopt, "", "0", "a keep time is needed for the device"},
        {std::nullopt, "0", "", "a keep time is needed for the device"},
        {std::nullopt, "0", "8",
         "store: \"8\" is not a keep time; it is one of forever, 365, 90, 30, 7 or 0 days"},
        {std::string("r"), "0", "8",
         "store: \"8\" is not a keep time; it is one of forever, 365, 90, 30, 7 or 0 days"},
        {std::string("r/../x"), "0", "0",
         "store: \"r/../x\" is not a room id; refusing to keep files for it"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.photos + "," + c.files);
        auto applied = commands::apply_keep(account, c.room, c.photos, c.files, at(now));
        ASSERT_FALSE(applied);
        EXPECT_EQ(applied.error(), c.error);
        EXPECT_EQ(keep_settings(), before);
        EXPECT_TRUE(fs::exists(photo.path));
    }
    auto plan = commands::storage_plan(account, std::nullopt, "", "0", at(now));
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error(), "a keep time is needed for the device");

    // A well-formed id of a room the store does not hold is stored all the same.
    auto applied = commands::apply_keep(account, std::string("not-held"), "7", "", at(now));
    ASSERT_TRUE(applied) << applied.error();
    EXPECT_EQ(keep::room_keep(st(), "not-held", keep::FileKind::Photo).value(),
              keep::KeepTime::days(7).value());

    // The preview needs the device's stored times even for a room.
    ASSERT_TRUE(st().conn().run("DELETE FROM local_settings WHERE name = 'files.keep.photos'"));
    // Both texts are given for the room, so the missing device time would not decide its files;
    // the preview refuses all the same, since other rooms may follow the device.
    plan = commands::storage_plan(account, std::string("r"), "0", "0", at(now));
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error(), "the keep time for photos on this device is not set");
}

TEST_F(StorageCommands, ThinningMissingCopiesStuckCopiesAndStrays) {
    // The sweep compares the files' times with the thinning's: the real clock here.
    const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
    room("r", "Room");
    const auto missing = kept("r", "text/plain", 10, now - 2 * storage_day);
    const auto stuck = kept("r", "text/plain", 20, now - 2 * storage_day);
    const auto plain = kept("r", "text/plain", 30, now - 2 * storage_day);
    // The copy goes but the kept mark stays, as if the file had been deleted from outside.
    ASSERT_TRUE(fs::remove(missing.path));
    // A non-empty folder where the copy lies: its removal fails, even as root.
    ASSERT_TRUE(fs::remove(stuck.path));
    // storage_write creates the missing parent, which turns the copy's path into a folder with a
    // file in it.
    storage_write(stuck.path / "inside", 1);
    // Strays: an old file no record names, a young ".part", an old ".part".
    const fs::path folder = missing.path.parent_path();
    // Strays lie in the same folder as the room's kept copies, where the sweep has to tell the two
    // apart.
    storage_write(folder / "stray", 5);
    storage_write(folder / "young.part", 5);
    storage_write(folder / "old.part", 5);
    // Moves this file's time 25 hours back. The young one keeps the time it was just written, so
    // only age separates the two.
    fs::last_write_time(folder / "old.part",
                        fs::file_time_type::clock::now() - std::chrono::hours(25));

    // All three files are two days old and not photos, so "0" plans each of them; what happens
    // next depends on the state of its copy.
    auto thinned = commands::apply_keep(account, std::nullopt, "forever", "0", at(now));
    ASSERT_TRUE(thinned) << thinned.error();
    EXPECT_EQ(*thinned, (commands::ThinCountView{2, missing.sealed + plain.sealed}))
        << "a copy already missing counts; one that cannot be removed does not";
    EXPECT_FALSE(is_kept(missing));
    EXPECT_FALSE(is_kept(plain));
    EXPECT_TRUE(is_kept(stuck)) << "left kept, tried again next time";
    EXPECT_TRUE(fs::exists(stuck.path / "inside"));
    // The stray was written moments ago and is still removed, so being new protected only the
    // .part file.
    EXPECT_FALSE(fs::exists(folder / "stray"));
    EXPECT_FALSE(fs::exists(folder / "old.part"));
    EXPECT_TRUE(fs::exists(folder / "young.part"));

    // With "forever" everywhere: nothing thinned, the folder still swept.
    storage_write(folder / "stray2", 5);
    // Switching to "forever" also takes the stuck file out of the plan, so the answer is zero
    // files although its mark is still there.
    thinned = commands::apply_keep(account, std::nullopt, "forever", "forever", at(now));
    ASSERT_TRUE(thinned) << thinned.error();
    EXPECT_EQ(*thinned, (commands::ThinCountView{0, 0}));
    EXPECT_FALSE(fs::exists(folder / "stray2"));

    // A refused client fails the thinning with its text.
    account.inner.busy = true;
    auto refused = commands::thin_now(account, now);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "busy; try again in a moment");
}

} // namespace
