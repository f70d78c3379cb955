// The data export as a whole on a real store: the dated folder and its names, the restore file
// read back into a fresh store, people.json, settings.json and README.txt byte for byte, the
// folder's permissions, and failures that leave nothing behind.
#include "core/export/export.h"

#include "core/snapshot/snapshot.h"
#include "core/store/store.h"
#include "core/testing/export_fixture.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace export_fixture;
using snapshot_fixture::named_room;

// These two people come in only with add_gamma, so a test that skips it sees just the fixture's
// own people.
const std::string vic(32, '6');
const std::string wes(32, '7');
const std::string gamma_room = "room-gamma";

// 2025-06-18 09:05:03 UTC.
constexpr std::int64_t june = 1'750'237'503'000;

// Names only the direct children, without their paths. A set makes the comparison independent of
// the order in which the system lists a folder.
std::set<std::string> entries(const fs::path &dir) {
    std::set<std::string> out;
    for (const auto &e : fs::directory_iterator(dir))
        out.insert(e.path().filename().string());
    return out;
}

// Collects a snapshot in memory. Its write never reports an error, so a failed export_snapshot in
// these tests comes from the store and not from the sink.
class MemoryWriter final : public snapshot::Writer {
public:
    std::string text;
    std::expected<void, std::string> write_all(std::span<const std::uint8_t> bytes) override {
        text.append(reinterpret_cast<const char *>(bytes.data()), bytes.size());
        return {};
    }
};

// The snapshot's lines without the header, which holds the time it was made, and without the
// own person's pin, which each store makes for itself when it is set up.
std::vector<std::string> records_of(const std::string &snapshot) {
    std::vector<std::string> lines;
    std::istringstream in(snapshot);
    // The last two fields of the own pin's record. Matching them at the end of the line leaves out
    // whatever stands before them, which differs from store to store.
    const std::string own_pin = R"("person":")" + me + R"(","t":"pin"})";
    for (std::string line; std::getline(in, line);)
        if (!line.ends_with(own_pin))
            lines.push_back(line);
    // The header is the first line left, since the filter above drops only pin lines. The check is
    // needed because erasing from an empty vector is undefined, and an empty snapshot gives no
    // lines.
    if (!lines.empty())
        lines.erase(lines.begin());
    return lines;
}

// Makes a snapshot now, for comparison with the exported restore file. A failed snapshot fails the
// test but still returns what was written so far, so the comparison that follows fails too.
std::string snapshot_text(store::Store &st) {
    MemoryWriter out;
    auto n = st.export_snapshot(out, false, std::nullopt);
    EXPECT_TRUE(n) << n.error().message();
    return out.text;
}

// A second room with a group: Rana (named here, not in the first room), Vic (no names at all)
// and Wes (named "Zed").
void add_gamma(World &w) {
    auto &st = w.st();
    auto &c = st.conn();
    SNAPSHOT_FIXTURE_OK(st.pin_person_key(vic, snapshot_fixture::key(6), std::nullopt));
    SNAPSHOT_FIXTURE_OK(st.pin_person_key(wes, snapshot_fixture::key(7), std::nullopt));
    snapshot_fixture::add_room(c, gamma_room, std::string("Gamma"));
    make_group(st, gamma_room);
    // Each newcomer is a device with a store of its own. The stores belong to the world's peers
    // and this list only borrows them for add_members.
    std::vector<store::Store *> newcomers;
    for (const auto &identity : {rana + "/phone", vic + "/desk", wes + "/desk"}) {
        // The database name takes the number of peers held so far. The list grows by one each
        // round, so the three names differ.
        w.peers().push_back(std::make_unique<store::Store>(rooms_fixture::device(
            w.dir, "gamma" + std::to_string(w.peers().size()) + ".db", identity)));
        // The pointer stays good when the peers list grows, because the list holds unique_ptrs and
        // the stores themselves do not move.
        newcomers.push_back(w.peers().back().get());
    }
    rooms_fixture::add_members(st, gamma_room, newcomers);
    // Rana gets a display name in this room alone. people.json must still show it on the one entry
    // that lists both Alpha and Gamma.
    snapshot_fixture::add_profile(c, gamma_room, rana, snapshot_fixture::rana_key, "Rana R", 130);
    snapshot_fixture::add_profile(c, gamma_room, wes, 7, "Zed", 140);
}

// ASSERT_TRUE needs a function returning void. When it fails it leaves only this helper, so the
// calling test goes on with the setting absent.
void seal(store::Store &st, const std::string &name, const json::Sorted &value) {
    auto r = st.seal_setting(name, value);
    ASSERT_TRUE(r) << r.error().message();
}

// Sets the process's file-creation mask for one test.
struct Umask {
    // umask returns the mask it replaces, which the destructor puts back. The mask belongs to the
    // whole process, so without that, or after an ASSERT that returns early, later tests would run
    // under this one.
    explicit Umask(mode_t mask) : old(::umask(mask)) {}
    ~Umask() { ::umask(old); }
    mode_t old;
};

// lstat reads the entry itself, so a link would show its own mode and not its target's. The mask
// 07777 keeps the setuid, setgid and sticky bits too, so a folder with one of them would not equal
// 0700.
unsigned mode_of(const fs::path &p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

TEST(DataExport, OneExportChecked) {
    // The mask 022 only takes write permission from group and others: a folder asked for with 0777
    // would come out as 0755. The mode checks at the end therefore pass only if the export asks
    // for narrower modes itself.
    Umask mask(022);
    auto w = make();
    auto &st = w->st();
    add_gamma(*w);
    // The first seven names may be shared and must come back in settings.json. They are sealed out
    // of order on purpose for the check, as the file lists them sorted.
    seal(st, "providers", json::Sorted::array({"claude"}));
    seal(st, "neverMention", json::Sorted::array({"secret project"}));
    seal(st, "files.keep.files", "90");
    seal(st, "files.keep.photos", "forever");
    seal(st, "files.keep.room.room-alpha.photos", "7");
    seal(st, "notify", "all");
    seal(st, "agent.0123456789ab.rules", json::Sorted{{"auto", false}});
    // From here on the names must be left out of settings.json and stand in the README by name
    // only. The values are distinctive where the test later searches every exported file for them.
    seal(st, "backup.key", std::string(64, 'a'));
    seal(st, "backup.folder", "/somewhere");
    // Differs from the shared "profile.name" only in its capital letter, so it shows that names
    // are compared with case.
    seal(st, "Profile.name", "a case variant");
    seal(st, "profile.apiKey", "sk-not-for-export");
    seal(st, "unknown.thing", 1);
    // One kept copy changed on disk, so one copy fails. Its first byte is flipped: the copy is
    // ciphertext, so a fixed byte written in its place may be the one already there.
    auto kept = keep::kept_path(st, named_room, "ref-twin-a");
    ASSERT_TRUE(kept);
    {
        // Opening for both reading and writing keeps the file's content; opening for writing alone
        // would empty it. The block closes the stream before the export reads the copy.
        std::fstream f(*kept, std::ios::in | std::ios::out | std::ios::binary);
        // Kept as an int, because a byte of 0xff stored in a char could not be told from EOF.
        const int first = f.get();
        ASSERT_NE(first, EOF);
        // Returns to the first byte, which get has just passed. A file stream also needs a seek
        // between a read and a write.
        f.seekp(0);
        // XOR with 0xff turns every bit over, so the new byte differs from the old one whatever it
        // was.
        f.put(static_cast<char>(first ^ 0xff));
        ASSERT_TRUE(f.flush());
    }

    // A folder apart from the world's own, so that its listing holds nothing but what the export
    // put there.
    test_support::TempDir chosen;
    // The time is passed in and not read from a clock, which fixes the folder's date and the
    // README's first lines.
    auto report = data_export::export_my_data(st, chosen.path(), "Desk", june);
    ASSERT_TRUE(report) << report.error().text();
    const fs::path folder = chosen / "quendal-data-2025-06-18";
    EXPECT_EQ(report->folder, folder);
    // The final name stands alone, so no ".partial" folder was left beside it.
    EXPECT_EQ(entries(chosen.path()), std::set<std::string>{"quendal-data-2025-06-18"});
    EXPECT_EQ(entries(folder), (std::set<std::string>{"restore", "rooms", "files", "people.json",
                                                      "settings.json", "README.txt"}));
    EXPECT_EQ(report->rooms, 3u);
    // Eight messages in Alpha and four in room-beta. Gamma has members but no messages, and still
    // counts as a room and gets a transcript.
    EXPECT_EQ(report->messages, 12u);
    // Alpha has five kept files and one was damaged above, which leaves four. The two missing ones
    // were never kept, so they are counted apart from the failure.
    EXPECT_EQ(report->files_copied, 4u);
    EXPECT_EQ(report->files_missing, 2u);
    ASSERT_EQ(report->failed.size(), 1u);
    EXPECT_EQ(report->failed[0].name, "report.txt");
    // A transcript's name is the room's name, a dash and the room's id. The room without a name
    // uses its id for both parts, hence "room-beta-room-beta.md".
    EXPECT_EQ(entries(folder / "rooms"),
              (std::set<std::string>{"Alpha-room-alpha.md", "room-beta-room-beta.md",
                                     "Gamma-room-gamma.md"}));

    // The restore file reads into a fresh store of the same person and gives the same history.
    const std::string restore = file_text(folder / "restore/history.jsonl");
    auto fresh = snapshot_fixture::open_store(w->dir / "fresh.db", "laptop");
    {
        auto in = files::File::open_read(folder / "restore/history.jsonl");
        ASSERT_TRUE(in);
        snapshot::FileReader reader(*in);
        auto imported =
            fresh.import_snapshot(reader, [](const std::vector<std::string> &) { return false; });
        ASSERT_TRUE(imported) << imported.error().message();
    }
    // The round trip: what the fresh store holds after the import is written out again and must
    // match the exported records line by line, in the same order.
    EXPECT_EQ(records_of(snapshot_text(fresh)), records_of(restore));
    // The source store is compared as well, so the restore file is complete and the export changed
    // nothing in the store that a snapshot would show.
    EXPECT_EQ(records_of(snapshot_text(st)), records_of(restore));
    EXPECT_EQ(restore.find("sk-not-for-export"), std::string::npos);

    // The entries stand in byte order of the display name or, without one, the nickname: the
    // person with neither comes first, and "uma" comes after "Zed" because capitals sort before
    // small letters. The own person is not listed, and a missing name is null, not an empty
    // string.
    EXPECT_EQ(file_text(folder / "people.json"), R"([
  {
    "displayName": null,
    "nickname": null,
    "rooms": [
      "Gamma"
    ]
  },
  {
    "displayName": "Quinn Q",
    "nickname": "quinn",
    "rooms": [
      "Alpha"
    ]
  },
  {
    "displayName": "Rana R",
    "nickname": null,
    "rooms": [
      "Alpha",
      "Gamma"
    ]
  },
  {
    "displayName": "Zed",
    "nickname": null,
    "rooms": [
      "Gamma"
    ]
  },
  {
    "displayName": null,
    "nickname": "uma",
    "rooms": [
      "Alpha"
    ]
  }
]
)");

    // Values keep the JSON type they were sealed with: "90" stays a string, and the rules stay an
    // object. The two profile entries come from the fixture, not from the calls above.
    EXPECT_EQ(file_text(folder / "settings.json"), R"({
  "agent.0123456789ab.rules": {
    "auto": false
  },
  "files.keep.files": "90",
  "files.keep.photos": "forever",
  "files.keep.room.room-alpha.photos": "7",
  "neverMention": [
    "secret project"
  ],
  "notify": "all",
  "profile.name": "Pat Account",
  "profile.rooms": {
    "room-alpha": "Pat in Alpha"
  },
  "providers": [
    "claude"
  ]
}
)");

    // Everything is spelled out except the reason of the failed copy, which is taken from the
    // report, so the README and the report must agree on it. The settings left out are in byte
    // order, which puts "Profile.name" before "backup.folder".
    const std::string readme =
        "quendal data\n"
        "\n"
        "made on Desk at 2025-06-18 09:05:03 UTC on this computer.\n"
        "These files are not encrypted: keep them somewhere safe.\n"
        "\n"
        "What is here\n"
        "\n"
        "restore/history.jsonl \u2014 the history as this computer holds it, one record per line, "
        "without the account key, in the format a restore reads. It holds every message as "
        "stored, including the ones the transcripts hide as suspicious or withheld: do not hand "
        "it to an agent or open it where planted text could do harm.\n"
        "rooms/<room name>-<short id>.md \u2014 one readable transcript per room: its name, "
        "description, members, then each message with its author, time and text. A deleted "
        "message is \"(deleted)\"; a hidden suspicious message is \"(hidden: looks suspicious)\" "
        "without its text; a message from a device whose new key is not accepted is \"(withheld "
        "until the new key is accepted)\".\n"
        "files/<room name>-<short id>/<date>-<file name> \u2014 a plain copy of each file this "
        "computer kept.\n"
        "people.json \u2014 the people this computer knows from its rooms: nickname, display name "
        "and the rooms shared. It holds no account ids and no keys.\n"
        "settings.json \u2014 your synced settings that may be shared, by name and value. "
        "Settings that may hold key material are never written.\n"
        "README.txt \u2014 this file.\n"
        "\n"
        "files not on this device\n"
        "\n"
        "- photo.png (in Alpha)\n"
        "- doc.txt (in Alpha)\n"
        "\n"
        "files that could not be copied\n"
        "\n"
        "- report.txt: " +
        report->failed[0].reason +
        "\n"
        "\n"
        "Files of deleted, hidden or withheld messages are not copied either.\n"
        "\n"
        "settings not exported\n"
        "\n"
        "- Profile.name\n"
        "- backup.folder\n"
        "- backup.key\n"
        "- profile.apiKey\n"
        "- unknown.thing\n";
    EXPECT_EQ(file_text(folder / "README.txt"), readme);
    // The left-out values appear nowhere.
    for (const auto &e : fs::recursive_directory_iterator(folder))
        if (e.is_regular_file()) {
            // The search covers each exported file, transcripts and copies included, so a value
            // that got out by another way than settings.json is found too. The file's path is
            // printed with a failure.
            const auto text = file_text(e.path());
            EXPECT_EQ(text.find("sk-not-for-export"), std::string::npos) << e.path();
            EXPECT_EQ(text.find("a case variant"), std::string::npos) << e.path();
            EXPECT_EQ(text.find(std::string(64, 'a')), std::string::npos) << e.path();
        }

    // Private to the user under the usual mask: folders 0700, files 0600.
    EXPECT_EQ(mode_of(folder), 0700u);
    // The iterator visits what is inside the folder but not the folder itself, which is why that
    // one is checked on its own above.
    for (const auto &e : fs::recursive_directory_iterator(folder))
        EXPECT_EQ(mode_of(e.path()), e.is_directory() ? 0700u : 0600u) << e.path();
}

// With nothing to list, the export still succeeds and makes its full layout: an empty array, an
// empty object and "None." under each README heading.
TEST(DataExport, AnAccountWithoutRooms) {
    test_support::TempDir dir;
    auto st = snapshot_fixture::open_store(dir / "s.db");
    test_support::TempDir chosen;
    auto report = data_export::export_my_data(st, chosen.path(), "Desk", june);
    ASSERT_TRUE(report) << report.error().text();
    EXPECT_EQ(report->rooms, 0u);
    // Listing a folder that does not exist throws, so these two lines also prove that "rooms" and
    // "files" were created.
    EXPECT_TRUE(entries(report->folder / "rooms").empty());
    EXPECT_TRUE(entries(report->folder / "files").empty());
    EXPECT_EQ(file_text(report->folder / "people.json"), "[]\n");
    EXPECT_EQ(file_text(report->folder / "settings.json"), "{}\n");
    const std::string readme = file_text(report->folder / "README.txt");
    const std::string lists = "files not on this device\n\nNone.\n\n"
                              "files that could not be copied\n\nNone.\n\n"
                              "Files of deleted, hidden or withheld messages are not copied "
                              "either.\n\n"
                              "settings not exported\n\nNone.\n";
    // Only the end is compared here. The fixed text before it is checked byte for byte in the test
    // above.
    EXPECT_TRUE(readme.ends_with(lists)) << readme;
}

TEST(DataExport, FolderNames) {
    test_support::TempDir dir;
    auto st = snapshot_fixture::open_store(dir / "s.db");
    test_support::TempDir chosen;
    auto first = data_export::export_my_data(st, chosen.path(), "Desk", june);
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_EQ(first->folder, chosen / "quendal-data-2025-06-18");
    // The same day again: the first export has the plain name, so numbering starts at 2.
    auto second = data_export::export_my_data(st, chosen.path(), "Desk", june);
    ASSERT_TRUE(second) << second.error().text();
    EXPECT_EQ(second->folder, chosen / "quendal-data-2025-06-18-2");

    // A left-over partial folder takes its name and is left alone.
    fs::create_directory(chosen / "quendal-data-2025-06-18-3.partial");
    // Number 3 is passed over although no finished folder has it, because its ".partial" folder
    // exists. The next free number is 4.
    auto third = data_export::export_my_data(st, chosen.path(), "Desk", june);
    ASSERT_TRUE(third) << third.error().text();
    EXPECT_EQ(third->folder, chosen / "quendal-data-2025-06-18-4");
    EXPECT_TRUE(fs::exists(chosen / "quendal-data-2025-06-18-3.partial"));

    // A file, or a link to nowhere counts as free, since reading it fails.
    test_support::write_file(chosen / "quendal-data-2025-06-18-5", "a file");
    fs::create_symlink(chosen / "nowhere", chosen / "quendal-data-2025-06-18-6");
    auto next = data_export::choose_folder_name(chosen.path(), june);
    ASSERT_TRUE(next) << next.error().text();
    EXPECT_EQ(*next, "quendal-data-2025-06-18-6");

    // The UTC day, whatever the local zone: just before midnight, and before 1970.
    test_support::TempDir empty;
    ::setenv("TZ", "Pacific/Kiritimati", 1);
    ::tzset();
    // One millisecond before midnight UTC. The zone set above is 14 hours ahead, so a name made
    // from local time would already say the 19th.
    EXPECT_EQ(*data_export::choose_folder_name(empty.path(), 1'750'291'199'999),
              "quendal-data-2025-06-18");
    // One millisecond later the UTC day changes, and so does the name.
    EXPECT_EQ(*data_export::choose_folder_name(empty.path(), 1'750'291'200'000),
              "quendal-data-2025-06-19");
    // Times before 1970 must round down to the day: one millisecond before the epoch belongs to
    // 1969-12-31, while division that cuts toward zero would give 1970-01-01.
    EXPECT_EQ(*data_export::choose_folder_name(empty.path(), -1), "quendal-data-1969-12-31");
    // One full day and one millisecond before the epoch, so the day is 1969-12-30. The result is
    // checked only after the zone is put back, since a failed ASSERT returns at once and would
    // leave the zone set for later tests.
    auto before = data_export::export_my_data(st, empty.path(), "Desk", -86'400'001);
    ::unsetenv("TZ");
    ::tzset();
    ASSERT_TRUE(before) << before.error().text();
    EXPECT_EQ(before->folder, empty / "quendal-data-1969-12-30");
}

TEST(DataExport, AllNamesTaken) {
    test_support::TempDir dir;
    auto st = snapshot_fixture::open_store(dir / "s.db");
    test_support::TempDir chosen;
    fs::create_directory(chosen / "quendal-data-2025-06-18");
    // The plain name is the first of the day, and 2 to 99 bring the total to 99. Even numbers
    // exist as finished folders and odd ones only as ".partial", so both kinds must count toward
    // the limit.
    for (int n = 2; n <= 99; ++n)
        fs::create_directory(
            chosen / ("quendal-data-2025-06-18-" + std::to_string(n) + (n % 2 ? ".partial" : "")));
    const auto before = entries(chosen.path());
    auto report = data_export::export_my_data(st, chosen.path(), "Desk", june);
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error().text(),
              "choosing the export folder: there are already 99 exports from this day in the "
              "chosen folder");
    // Being refused must not cost anything: no folder was added, and none of the old ones was
    // removed to make room.
    EXPECT_EQ(entries(chosen.path()), before);
    // Another day is free.
    EXPECT_TRUE(data_export::choose_folder_name(chosen.path(), june + 86'400'000));
}

TEST(DataExport, FailuresLeaveNothing) {
    auto w = make();
    auto &st = w->st();

    test_support::TempDir chosen;
    // The chosen folder has to exist. The export does not create it, and stops at its first step
    // on disk.
    auto gone = data_export::export_my_data(st, chosen / "not-there", "Desk", june);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().step, "creating the export folder");

    struct Case {
        rlim_t limit;
        std::string text;
    };
    // The system's own wording for a file over the size limit, taken from the library so that the
    // test does not depend on how a platform phrases it.
    const std::string too_large = std::error_code(EFBIG, std::generic_category()).message();
    // The whole snapshot does not fit; then it fits and the big kept file does not.
    const std::vector<Case> cases = {
        {2'000, "writing restore/history.jsonl: " + too_large},
        {120'000, "copying files: the copy could not be written: " + too_large},
    };
    // Both runs use the same chosen folder, so the second starts clean only if the first left
    // nothing behind.
    for (const auto &c : cases) {
        // The outcome is turned into a string inside the limited run. An export that wrongly
        // succeeds gives "exported", which matches neither expected text.
        auto text = with_file_size_limit(c.limit, [&] {
            auto r = data_export::export_my_data(st, chosen.path(), "Desk", june);
            return r ? std::string("exported") : r.error().text();
        });
        EXPECT_EQ(text, c.text);
        // In the second case restore/history.jsonl was already written when the copy failed, so
        // finished parts have to be removed along with the unfinished one.
        EXPECT_TRUE(entries(chosen.path()).empty());
    }

    // A store without an identity has nothing to export.
    auto empty = store::Store::open(w->dir / "empty.db", test_support::key(), false);
    ASSERT_TRUE(empty);
    // Opened without setting up an identity. The error names the step first and the cause after
    // it, and no folder is left.
    auto none = data_export::export_my_data(*empty, chosen.path(), "Desk", june);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().text(), "reading this computer's identity: this store has no identity "
                                   "yet; there is nothing to export");
    EXPECT_TRUE(entries(chosen.path()).empty());
}

TEST(DataExport, SharedSettingNames) {
    struct Case {
        std::string name;
        bool shared;
    };
    // Names such as "providers" are shared only as a whole, while "notify." and "agent." open a
    // group, so "notify.room-1" passes and "notifyx" does not. Within a group a telling word still
    // refuses the name whatever its case, as "agent.x.KEY" shows. An unknown name, the empty one
    // included, is refused.
    const std::vector<Case> cases = {
        {"profile.name", true},
        {"profile.rooms", true},
        {"providers", true},
        {"neverMention", true},
        {"notify", true},
        {"notify.room-1", true},
        {"agent.x.rules", true},
        {"files.keep.files", true},
        {"files.keep.photos", true},
        {"files.keep.room.r1.files", true},
        {"backup.key", false},
        {"backup.folder", false},
        {"Backup.state", false},
        {"profile.apiKey", false},
        {"agent.x.KEY", false},
        {"profile.recoveryHint", false},
        {"notify.secret", false},
        {"agent.session", false},
        {"Profile.name", false},
        {"Providers", false},
        {"neverMention.x", false},
        {"files.keep.other", false},
        {"notifyx", false},
        {"", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(data_export::setting_shared(c.name), c.shared) << c.name;
}

} // namespace
