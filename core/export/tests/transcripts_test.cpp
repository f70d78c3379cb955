// The readable halves of the data export on a real store: transcripts byte for byte, room labels
// and copy names, plain copies of sealed kept files, and the helpers they share.
#include "core/export/transcripts.h"

#include "core/store/store.h"
#include "core/testing/export_fixture.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace export_fixture;
using snapshot_fixture::named_room;
using snapshot_fixture::unnamed_room;

// Every entry under `root`, as paths relative to it.
std::set<std::string> tree(const fs::path &root) {
    // Folders are entries too, so an empty folder shows up as well as a file in the wrong place.
    // Paths are made relative so that the expected sets do not depend on the temporary folder's
    // name.
    std::set<std::string> out;
    for (const auto &e : fs::recursive_directory_iterator(root))
        out.insert(fs::relative(e.path(), root).string());
    return out;
}

// The room loop and the copies into `out`, as the export runs them.
struct Written {
    // The report is filled by both steps: the transcripts add rooms and messages, the copies add
    // the file counts and failures.
    data_export::ExportReport report;
    data_export::RoomMaps maps;
    std::vector<data_export::MissingFile> missing;
};

// Runs the two steps in the order they depend on each other: write_transcripts gives each room's
// label and name, and copy_files needs both to place the copies and to name a missing file's room.
Written write_all(store::Store &st, const fs::path &out) {
    Written w;
    fs::create_directories(out / "rooms");
    fs::create_directories(out / "files");
    auto rooms = st.rooms();
    EXPECT_TRUE(rooms);
    auto account = st.own_display_name();
    EXPECT_TRUE(account);
    // The account's own name is passed for rooms where the own person has no name of their own.
    // Alpha has one, room-beta does not.
    auto maps = data_export::write_transcripts(st, out / "rooms", *rooms, me, *account, w.report);
    EXPECT_TRUE(maps) << maps.error().text();
    // On failure the maps stay empty and the copies still run with them. The EXPECT above has
    // already failed the test by then.
    if (maps)
        w.maps = *maps;
    auto copied =
        data_export::copy_files(st, out, w.maps.labels, w.maps.names, w.report, w.missing);
    EXPECT_TRUE(copied) << copied.error().text();
    return w;
}

TEST(ExportTranscripts, ByteForByte) {
    auto w = make();
    test_support::TempDir out;
    auto written = write_all(w->st(), out.path());

    // Beyond the layout, this text fixes several rules. The description keeps its line breaks and
    // indentation. An edited message shows its last text. A well-formed mention becomes "@Ann",
    // while a broken one stays as typed. A message without text still gets its empty line, and
    // file lines follow it. File names appear as the message gave them, "big: file?.bin" included,
    // since only names on disk are cleaned.
    const std::string alpha = "# Alpha\n"
                              "\n"
                              "Where we plan.\n"
                              "  Second line kept.\n"
                              "\n"
                              "Members: Pat in Alpha, Quinn Q, Quinn Q, unknown person, uma\n"
                              "\n"
                              "**Quinn Q** · 1970-01-01 00:00:01 UTC\n"
                              "hello there\n"
                              "[file: photo.png]\n"
                              "[file: doc.txt]\n"
                              "\n"
                              "**Pat in Alpha** · 1970-01-01 00:00:02 UTC\n"
                              "after the edit\n"
                              "\n"
                              "**Quinn Q** · 1970-01-01 00:00:03 UTC\n"
                              "the agent's answer\n"
                              "\n"
                              "**Quinn Q** · 1970-01-01 00:00:04 UTC\n"
                              "(deleted)\n"
                              "\n"
                              "**Pat in Alpha** · 1970-01-01 00:00:05 UTC\n"
                              "this did not go out\n"
                              "\n"
                              "**unknown person** · 1970-01-01 00:00:06 UTC\n"
                              "ask @Ann and @helper now\n"
                              "kept: [@x](mention:1a) [@a]b](mention:2) [@open](mention:3\n"
                              "\n"
                              "**uma** · 1970-01-01 00:00:07 UTC\n"
                              "\n"
                              "\n"
                              "**Quinn Q** · 2024-02-29 13:14:15 UTC\n"
                              "\n"
                              "[file: report.txt]\n"
                              "[file: report.txt]\n"
                              "[file: notes. ]\n"
                              "[file: ...]\n"
                              "[file: big: file?.bin]\n";
    EXPECT_EQ(file_text(out / "rooms/Alpha-room-alpha.md"), alpha);

    // The fallbacks. A room without a name is headed by its id, and without a description the
    // member line follows at once. Quinn has a display name in Alpha but not here, so the nickname
    // "quinn" is used, and the own person appears under the account's name. Hidden and withheld
    // messages keep author and time but lose their text.
    const std::string beta = "# room-beta\n"
                             "\n"
                             "Members: none held on this device\n"
                             "\n"
                             "**quinn** · 1970-01-01 00:00:01 UTC\n"
                             "\n"
                             "\n"
                             "**quinn** · 1970-01-01 00:00:02 UTC\n"
                             "(hidden: looks suspicious)\n"
                             "\n"
                             "**unknown person** · 1970-01-01 00:00:03 UTC\n"
                             "(withheld until the new key is accepted)\n"
                             "\n"
                             "**Pat Account** · 1970-01-01 00:00:04 UTC\n"
                             "mine in beta\n";
    EXPECT_EQ(file_text(out / "rooms/room-beta-room-beta.md"), beta);

    EXPECT_EQ(written.report.rooms, 2u);
    // Eight messages in the first transcript and four in the second.
    EXPECT_EQ(written.report.messages, 12u);
    // The names are the ones shown to people, without the id that the file labels carry.
    EXPECT_EQ(written.maps.names, (std::map<std::string, std::string>{
                                      {named_room, "Alpha"}, {unnamed_room, "room-beta"}}));
}

// The empty line between messages is written before each message and not after the member line, so
// a quiet room's file ends with that line and no empty one.
TEST(ExportTranscripts, TranscriptWithoutMessagesEndsAfterMembers) {
    test_support::TempDir dir;
    auto st = snapshot_fixture::open_store(dir / "s.db");
    snapshot_fixture::add_room(st.conn(), "quiet", std::string("Quiet"));
    fs::create_directories(dir / "rooms");
    auto n = data_export::write_transcript(st, dir / "rooms", "quiet", "Quiet", "Quiet-quiet", me,
                                           std::nullopt);
    ASSERT_TRUE(n) << n.error().text();
    // The returned number is the count of messages written, which is zero here although the file
    // exists.
    EXPECT_EQ(*n, 0u);
    EXPECT_EQ(file_text(dir / "rooms/Quiet-quiet.md"),
              "# Quiet\n\nMembers: none held on this device\n");
}

TEST(ExportLabels, RoomLabels) {
    // One object for all the calls: it remembers the labels it gave, so the order of the calls
    // decides which room gets a number.
    data_export::RoomLabels labels;
    // The id alone tells two rooms of the same name apart, so neither "Team" needs a number.
    EXPECT_EQ(labels.assign("r1", "Team"), "Team-r1");
    EXPECT_EQ(labels.assign("r2", "Team"), "Team-r2");
    EXPECT_EQ(labels.assign("Ab", "Same"), "Same-Ab");
    // "Same-aB" differs from "Same-Ab" only in case, and on a file system that ignores case both
    // would be one file. Labels are therefore compared without case and the later one gets "-2".
    EXPECT_EQ(labels.assign("aB", "Same"), "Same-aB-2");
    // The third in the same clash gets "-3", although both its name and its id are in a different
    // case from the earlier ones.
    EXPECT_EQ(labels.assign("AB", "same"), "same-AB-3");
    // The two halves are cleaned differently: the name keeps its inner dot and gives "r.x_y",
    // while in the id the dot is replaced as well and gives "r_x_y".
    EXPECT_EQ(labels.assign("r.x/y", "r.x/y"), "r.x_y-r_x_y");
    EXPECT_EQ(labels.assign("e", ""), "room-e");
    // The leading dot becomes an underscore and the second dot stays. Each slash becomes one
    // underscore, and so does the accented letter, although it is two bytes long.
    EXPECT_EQ(labels.assign("h", "../Secret plans/\u00e9"), "_._Secret plans__-h");
    // The name is cut to 60 characters before the id is added, so a long name can never push out
    // the part that tells rooms apart.
    EXPECT_EQ(labels.assign("long", std::string(80, 'n')), std::string(60, 'n') + "-long");
}

TEST(ExportLabels, SafeComponent) {
    struct Case {
        std::string in;
        std::string out;
    };
    // Run with the fallback "fb" and a limit of 10. Only a leading dot is replaced, so ".." gives
    // "_.". A valid character outside ASCII gives one underscore however many bytes it has, and an
    // invalid byte gives one each. An empty name gives the fallback, and twelve letters are cut to
    // ten. The strings with explicit lengths keep bytes that a plain literal would end at or
    // misread.
    const std::vector<Case> cases = {
        {"name-1.txt", "name-1.txt"},
        {"a/b\\c:d", "a_b_c_d"},
        {"..", "_."},
        {".hidden", "_hidden"},
        {"", "fb"},
        {"caf\u00e9 \U0001F600", "caf_ _"},
        {std::string("\xff\xfe"
                     "x",
                     3),
         "__x"},
        {std::string("a\0b", 3), "a_b"},
        {"line\nbrk\t", "line_brk_"},
        {"abcdefghijkl", "abcdefghij"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(data_export::safe_component(c.in, "fb", 10), c.out) << c.in;
}

TEST(ExportLabels, HostileNamesStayInsideTheirFolders) {
    test_support::TempDir dir;
    auto st = snapshot_fixture::open_store(dir / "s.db");
    auto &c = st.conn();
    // The pairs cover rooms of the same name and rooms whose labels differ only in case, followed
    // by no name, an empty name and a name that looks like a path.
    snapshot_fixture::add_room(c, "r1", std::string("Team"));
    snapshot_fixture::add_room(c, "r2", std::string("Team"));
    snapshot_fixture::add_room(c, "Ab", std::string("Same"));
    snapshot_fixture::add_room(c, "aB", std::string("Same"));
    snapshot_fixture::add_room(c, "r-none", std::nullopt);
    snapshot_fixture::add_room(c, "r-empty", std::string(""));
    snapshot_fixture::add_room(c, "r-evil", std::string("../Secret plans/\u00e9"));
    auto m = snapshot_fixture::a_message("m-evil", "r-evil", quinn + "/tablet", 0, "x");
    ASSERT_TRUE(store::insert_message(c, m, {}));
    // File names that would climb out of the folder, point to an absolute path, name the parent
    // folder or be empty if they were used as they are.
    add_files(st, "r-evil", "m-evil", 0,
              {{"../../../escape", "ref-1", "one"},
               {"/etc/passwd", "ref-2", "two"},
               {"..", "ref-3", "three"},
               {"", "ref-4", "four"}});

    // A folder inside the temporary one, which the walk starts from, so the tree below has nothing
    // of the store in it.
    const auto out = dir.path() / "export";
    auto written = write_all(st, out);
    // The full tree, so a file written elsewhere shows as missing here. Every slash is replaced,
    // which leaves each name a single component: "../../../escape" becomes "_._.._.._escape". For
    // ".." the cleaned "_." also loses its final dot, and the empty name becomes "file". A room
    // without copies gets no folder under "files".
    EXPECT_EQ(tree(out), (std::set<std::string>{
                             "rooms",
                             "rooms/Team-r1.md",
                             "rooms/Team-r2.md",
                             "rooms/Same-Ab.md",
                             "rooms/Same-aB-2.md",
                             "rooms/r-none-r-none.md",
                             "rooms/r-empty-r-empty.md",
                             "rooms/_._Secret plans__-r-evil.md",
                             "files",
                             "files/_._Secret plans__-r-evil",
                             "files/_._Secret plans__-r-evil/1970-01-01-mevil-_._.._.._escape",
                             "files/_._Secret plans__-r-evil/1970-01-01-mevil-_etc_passwd",
                             "files/_._Secret plans__-r-evil/1970-01-01-mevil-_",
                             "files/_._Secret plans__-r-evil/1970-01-01-mevil-file",
                         }));
    // No name and an empty name are treated alike: the heading falls back to the room's id.
    EXPECT_EQ(file_text(out / "rooms/r-none-r-none.md").substr(0, 10), "# r-none\n\n");
    EXPECT_EQ(file_text(out / "rooms/r-empty-r-empty.md").substr(0, 11), "# r-empty\n\n");
    // Inside the transcript the name is kept as it is; only the path is cleaned. The 21 bytes are
    // the whole first line, with the accented letter taking two.
    EXPECT_EQ(file_text(out / "rooms/_._Secret plans__-r-evil.md").substr(0, 21),
              "# ../Secret plans/\u00e9\n");
    EXPECT_EQ(written.report.files_copied, 4u);
}

TEST(ExportCopies, PlainCopiesMissingAndPassedOver) {
    auto w = make();
    test_support::TempDir out;
    auto written = write_all(w->st(), out.path());

    const fs::path folder = out / "files/Alpha-room-alpha";
    // Both twins are called "report.txt" in one message, so the second gets "-2" after the
    // extension. Characters at the end matter too: "notes. " loses its space and dot, and "..."
    // shrinks to "_". The values are the plain bytes, so the test fails if a copy were written
    // still sealed.
    const std::map<std::string, std::string> expected = {
        {"2024-02-29-mfiles1-report.txt", w->plain()["ref-twin-a"]},
        {"2024-02-29-mfiles1-report.txt-2", w->plain()["ref-twin-b"]},
        {"2024-02-29-mfiles1-notes", w->plain()["ref-trail"]},
        {"2024-02-29-mfiles1-_", w->plain()["ref-empty"]},
        {"2024-02-29-mfiles1-big_ file_.bin", w->plain()["ref-big"]},
    };
    std::map<std::string, std::string> got;
    for (const auto &e : fs::directory_iterator(folder))
        got[e.path().filename().string()] = file_text(e.path());
    EXPECT_EQ(got, expected);
    // The files of deleted, hidden and withheld messages appear nowhere, not even as missing.
    EXPECT_EQ(
        tree(out / "files"),
        (std::set<std::string>{"Alpha-room-alpha", "Alpha-room-alpha/2024-02-29-mfiles1-report.txt",
                               "Alpha-room-alpha/2024-02-29-mfiles1-report.txt-2",
                               "Alpha-room-alpha/2024-02-29-mfiles1-notes",
                               "Alpha-room-alpha/2024-02-29-mfiles1-_",
                               "Alpha-room-alpha/2024-02-29-mfiles1-big_ file_.bin"}));
    // The message and its neighbours name seven files that may be shown: five are kept and copied,
    // two are not held.
    EXPECT_EQ(written.report.files_copied, 5u);
    EXPECT_EQ(written.report.files_missing, 2u);
    // In the order of the messages, with the room's shown name and not its label.
    EXPECT_EQ(written.missing, (std::vector<data_export::MissingFile>{{"Alpha", "photo.png"},
                                                                      {"Alpha", "doc.txt"}}));
    EXPECT_TRUE(written.report.failed.empty());
    for (const auto &e : fs::recursive_directory_iterator(out.path())) {
        if (e.is_regular_file()) {
            // The mask covers all nine permission bits, so any right for group or others fails the
            // comparison.
            EXPECT_EQ(fs::status(e.path()).permissions() & fs::perms::all,
                      fs::perms::owner_read | fs::perms::owner_write)
                << e.path();
        }
    }
}

// A kept copy that cannot be read is noted in the report and the copying goes on, which is why
// write_all's own check for success still holds here.
TEST(ExportCopies, ChangedCopyFailsAndTheNextIsCopied) {
    auto w = make();
    auto kept = keep::kept_path(w->st(), named_room, "ref-twin-a");
    ASSERT_TRUE(kept);
    {
        std::fstream f(*kept, std::ios::in | std::ios::out | std::ios::binary);
        f.seekg(3);
        char byte = 0;
        f.read(&byte, 1);
        // The read moved the position on to 4, so it has to go back to 3. The seek is also what
        // allows a file stream to change from reading to writing.
        f.seekp(3);
        // Turning over one bit always changes the byte, and a single changed bit must be enough
        // for the copy to be refused.
        byte = static_cast<char>(byte ^ 0x01);
        f.write(&byte, 1);
    }
    // A file whose recorded key is not 32 bytes, and one whose copy is gone from the disk.
    ASSERT_TRUE(w->st().conn().run("UPDATE message_files SET key = 'abc' WHERE file_ref = ?1",
                                   std::string("ref-trail")));
    // The record in the store remains, so the file counts as kept but unreadable, not as missing.
    fs::remove(*keep::kept_path(w->st(), named_room, "ref-empty"));

    test_support::TempDir out;
    auto written = write_all(w->st(), out.path());
    // Three failures out of five kept files, in the order the message lists them.
    ASSERT_EQ(written.report.failed.size(), 3u);
    EXPECT_EQ(written.report.failed[0].name, "report.txt");
    EXPECT_EQ(written.report.failed[0].reason,
              files::FileError::damaged("the last piece did not open: the file was cut off, "
                                        "changed or sealed with another key")
                  .message());
    // This text is fixed, so the whole entry can be compared. The next one ends in the system's
    // own words, so only its beginning is checked.
    EXPECT_EQ(written.report.failed[1],
              (data_export::CopyFailure{"notes. ", "the file's key is not 32 bytes of hex"}));
    // The report gives the name from the message, not the "_" that the copy would have had on
    // disk.
    EXPECT_EQ(written.report.failed[2].name, "...");
    EXPECT_TRUE(written.report.failed[2].reason.starts_with("its kept copy could not be read: "))
        << written.report.failed[2].reason;
    // Five kept files less three failures: the second twin and the big file, both of which come
    // after the first failure.
    EXPECT_EQ(written.report.files_copied, 2u);
    // The failed copy left no target, so the second twin takes the plain name.
    const fs::path folder = out / "files/Alpha-room-alpha";
    EXPECT_EQ(file_text(folder / "2024-02-29-mfiles1-report.txt"), w->plain()["ref-twin-b"]);
    EXPECT_EQ(file_text(folder / "2024-02-29-mfiles1-big_ file_.bin"), w->plain()["ref-big"]);
    // The whole listing, so that no half-written copy or temporary file of a failed one can
    // remain.
    EXPECT_EQ(tree(folder), (std::set<std::string>{"2024-02-29-mfiles1-report.txt",
                                                   "2024-02-29-mfiles1-big_ file_.bin"}));
}

TEST(ExportCopies, AFailedWriteEndsAtCopyingFiles) {
    auto w = make();
    test_support::TempDir out;
    fs::create_directories(out / "files");
    // Built by hand in place of write_transcripts, so the size limit meets nothing but the copies.
    const std::map<std::string, std::string> labels = {{named_room, "A"}, {unnamed_room, "B"}};
    const std::map<std::string, std::string> names = {{named_room, "Alpha"}};
    // The big file is larger than the limit; the small ones before it fit.
    auto text = with_file_size_limit(100'000, [&] {
        // The report is made inside the limited run, so its count travels out in the text after
        // the "|".
        data_export::ExportReport report;
        std::vector<data_export::MissingFile> missing;
        auto r = data_export::copy_files(w->st(), out.path(), labels, names, report, missing);
        return r ? std::string("copied")
                 : r.error().text() + "|" + std::to_string(report.files_copied);
    });
    // Unlike a copy that cannot be read, one that cannot be written ends copy_files with an error.
    // The count of 4 is the two twins and the two small files before the big one, so it also shows
    // that the report keeps what was done until then.
    EXPECT_EQ(text, "copying files: the copy could not be written: " +
                        std::error_code(EFBIG, std::generic_category()).message() + "|4");
}

TEST(ExportTimes, UtcDateTime) {
    struct Case {
        std::int64_t ms;
        std::string text;
    };
    // Computed with an independent calendar (Python's datetime in UTC).
    const std::vector<Case> cases = {
        {0, "1970-01-01 00:00:00 UTC"},
        {-1, "1969-12-31 23:59:59 UTC"},
        {-1000, "1969-12-31 23:59:59 UTC"},
        {-1001, "1969-12-31 23:59:58 UTC"},
        {1'709'212'455'000, "2024-02-29 13:14:15 UTC"},
        {1'709'212'455'999, "2024-02-29 13:14:15 UTC"},
        {4'107'542'400'000, "2100-03-01 00:00:00 UTC"},
        {13'574'649'599'000, "2400-02-29 23:59:59 UTC"},
        {-2'203'891'200'000, "1900-03-01 00:00:00 UTC"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(data_export::utc_date_time(c.ms), c.text) << c.ms;
    // The date alone rounds down in the same way.
    EXPECT_EQ(data_export::utc_date(-1), "1969-12-31");
    // One millisecond before 1 March 2100, which is 28 February because that year is not a leap
    // year.
    EXPECT_EQ(data_export::utc_date(4'107'542'399'999), "2100-02-28");
}

TEST(ExportTexts, PlainMentions) {
    struct Case {
        std::string in;
        std::string out;
    };
    // A mention is replaced only when it is complete: the first "]" must be followed directly by
    // "(mention:", at least one digit and ")". So "1a", no digits or a missing bracket leave the
    // text as it was. The scan takes the first "[@" it meets: in "[@ [@Bo](mention:7)" the name
    // runs from there to the "]", and the inner "[@" stays in it as plain text.
    const std::vector<Case> cases = {
        {"hi [@Ann](mention:12) there", "hi @Ann there"},
        {"[@](mention:0)", "@"},
        {"[@a](mention:1)[@b](mention:2)", "@a@b"},
        {"[@x](mention:1a)", "[@x](mention:1a)"},
        {"[@a]b](mention:2)", "[@a]b](mention:2)"},
        {"[@open](mention:3", "[@open](mention:3"},
        {"[@no](mention:)", "[@no](mention:)"},
        {"[@ [@Bo](mention:7)", "@ [@Bo"},
        {"no markup [@", "no markup [@"},
        {"", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(data_export::plain_mentions(c.in), c.out) << c.in;
}

TEST(ExportLabels, PersonLabels) {
    auto w = make();
    auto &st = w->st();
    struct Case {
        std::string room;
        std::string person;
        std::optional<std::string> own;
        std::string label;
    };
    // Another person is shown by the display name held for that room, else by nickname, else as
    // "unknown person", so Quinn reads differently in the two rooms. For the own person the name
    // is the one passed in and is not looked up: without it even Alpha gives no "Pat in Alpha",
    // and an empty one counts as none.
    const std::vector<Case> cases = {
        {named_room, me, "Pat in Alpha", "Pat in Alpha"},
        {named_room, quinn, std::nullopt, "Quinn Q"},
        {unnamed_room, quinn, std::nullopt, "quinn"},
        {named_room, uma, std::nullopt, "uma"},
        {named_room, rana, std::nullopt, "unknown person"},
        // Without an own name the own person's nickname, else "unknown person".
        {named_room, me, std::nullopt, "unknown person"},
        {named_room, me, std::string(""), "unknown person"},
    };
    for (const auto &c : cases) {
        auto got = data_export::person_label(st, c.room, c.person, me, c.own);
        ASSERT_TRUE(got) << got.error().text();
        EXPECT_EQ(*got, c.label) << c.person << " in " << c.room;
    }
    // Set only after the table has run, because the last two cases there rely on the own person
    // having no nickname.
    ASSERT_TRUE(st.set_own_nickname("pat"));
    auto own = data_export::person_label(st, named_room, me, me, std::nullopt);
    ASSERT_TRUE(own);
    EXPECT_EQ(*own, "pat");
}

} // namespace
