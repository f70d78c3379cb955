// Each room's pending files as they are added, shown, removed and confirmed, and how a file's
// bytes and name decide the way it would go out.
#include "app/attachments.h"
#include "app/pending_files.h"
#include "core/testing/test_support.h"
#include "desktop/bridge.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// Each sample is a format's opening bytes followed by plain words, so nothing but those first
// bytes can give the format away. The length counts the signature's eight bytes.
const std::string png = std::string("\x89PNG\r\n\x1A\n", 8) + "rest of a picture";
// The length 4 keeps the zero byte that ends the TIFF signature; built from the bare literal, the
// string would stop after three bytes.
const std::string tiff = std::string("II*\0", 4) + "rest of a picture";
// The sample begins with zero bytes, so without the length 12 the string would be empty. The
// literal is in two pieces because the "f" of "ftyp" is a hex digit and would otherwise be read as
// part of the \x18 escape.
const std::string heic = std::string("\0\0\0\x18"
                                     "ftypheic",
                                     12) +
                         "rest";

std::vector<std::uint8_t> bytes(const std::string &s) {
    return {s.begin(), s.end()};
}

// Googletest builds a new fixture for each test, so every test starts with its own temporary
// folder and files of the same name in two tests do not meet.
class PendingFiles : public ::testing::Test {
protected:
    test_support::TempDir dir;
    // Creates or overwrites the file and returns its path. The stream is a temporary that closes
    // at the end of its statement, so the content is on disk before a caller uses the path. Binary
    // mode keeps the signature bytes as they are.
    fs::path write(const std::string &name, const std::string &content) {
        fs::path p = dir / name;
        std::ofstream(p, std::ios::binary) << content;
        return p;
    }
};

TEST_F(PendingFiles, EntriesAndRefusalsByPath) {
    fs::create_directories(dir / "folder");
    struct Case {
        fs::path path;
        std::string kind;    // the view's kind, or empty for a refusal
        std::string outcome; // the warning's format, or the refusal
    };
    // The name does not count here: "x.png" holds plain words and gets no warning. An empty file
    // is accepted too. A path ending in ".." has no file name worth quoting, so its refusal says
    // "a dropped file" instead.
    const std::vector<Case> cases = {
        {write("shore.png", png), "file", "PNG"}, // no cleaner built in: the picture is warned
        {write("scan.tiff", tiff), "file", "TIFF"},
        {write("dune.heic", heic), "file", "HEIC"},
        {write("x.png", "just words"), "file", ""},
        {write("empty.txt", ""), "file", ""},
        {dir / "folder", "", "\"folder\" is not a file"},
        {dir / "folder" / "..", "", "a dropped file is not a file"},
        {dir / "missing.txt", "", "\"missing.txt\" could not be read: No such file or directory"},
    };
    for (const auto &c : cases) {
        auto entry = state::pending_from_path(c.path);
        // An empty kind marks a case that must be refused. The rest of the loop reads the entry,
        // which a refusal does not have, so the case ends here.
        if (c.kind.empty()) {
            ASSERT_FALSE(entry) << c.path;
            EXPECT_EQ(entry.error(), c.outcome);
            continue;
        }
        // The message after the assertion is evaluated when it fails, so error() is not called on
        // an entry that holds a value.
        ASSERT_TRUE(entry) << c.path << ": " << entry.error();
        ordered_json v = state::view(*entry);
        EXPECT_EQ(v["kind"], c.kind) << c.path;
        EXPECT_EQ(v["name"], c.path.filename().string());
        EXPECT_EQ(v["size"], fs::file_size(c.path));
        EXPECT_EQ(v["id"].get<std::string>().size(), 32u);
        // For an accepted file an empty outcome means the view carries a null warning, not an
        // empty text.
        if (c.outcome.empty())
            EXPECT_TRUE(v["warning"].is_null()) << c.path;
        else
            EXPECT_EQ(v["warning"], "This picture is in a format (" + c.outcome +
                                        ") quendal cannot clean of its location and camera data "
                                        "yet. It can only be sent as a file, with that data.");
    }
}

TEST_F(PendingFiles, ListsAddRemoveAndConfirmPerRoom) {
    state::PendingLists lists;
    // The folder's missing file does not stop the others: four paths give three entries, in the
    // order given (a.tiff, b.txt, a.tiff), and one failure. The second write of a.tiff puts the
    // same bytes at the same path.
    auto [shown, failures] = lists.add_paths("r1", {write("a.tiff", tiff), dir / "nothing-here",
                                                    write("b.txt", "b"), write("a.tiff", tiff)});
    ASSERT_EQ(shown.size(), 3u);
    ASSERT_EQ(failures.size(), 1u);
    // The 31 characters cover the quoted name and the start of the sentence, which leaves the
    // system's own reason out of the comparison.
    EXPECT_EQ(failures[0].substr(0, 31), "\"nothing-here\" could not be rea");
    EXPECT_NE(shown[0]["id"], shown[2]["id"]) << "the same file twice is two entries";
    // A room that was given no files answers with an empty array, not null or an error.
    EXPECT_EQ(lists.pending("r2"), ordered_json::array());

    const std::string first = shown[0]["id"];
    // Confirming goes by id, not by path: entry 0 loses its warning while entry 2, the same file
    // added again, keeps its own.
    auto confirmed = lists.confirm_as_file("r1", first);
    EXPECT_TRUE(confirmed[0]["warning"].is_null());
    EXPECT_FALSE(confirmed[2]["warning"].is_null());
    EXPECT_EQ(confirmed[0]["kind"], "file");
    EXPECT_TRUE(lists.files("r1")[0].confirmed_as_file);

    auto removed = lists.remove("r1", first);
    EXPECT_EQ(removed.size(), 2u);
    // The second removal finds no such id and returns the list as it is, still b.txt and the
    // second a.tiff. The next line asks another room for the same id, which has no effect there
    // either.
    EXPECT_EQ(lists.remove("r1", first), removed) << "an id removed twice changes nothing";
    EXPECT_EQ(lists.remove("r2", first), ordered_json::array());

    // After a send, the entries it took leave; one added meanwhile stays.
    auto taken = lists.files("r1");
    // The list taken above is a copy with two entries, so this third one is not among the ids
    // passed on. Removing those two leaves one, late.txt.
    lists.add_paths("r1", {write("late.txt", "late")});
    std::vector<std::string> ids;
    for (const auto &f : taken)
        ids.push_back(f.id);
    auto left = lists.remove_sent("r1", ids);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0]["name"], "late.txt");
}

// Content, name and the user's confirmation go in; a kind comes out, with a media type or the name
// of the refused format.
TEST(UploadPlan, TheBytesDecideAndTheNameGivesTheType) {
    using K = commands::UploadPlan::Kind;
    struct Case {
        std::string content, name;
        bool confirmed;
        K kind;
        std::string detail; // media type, or the refused format
    };
    // Words named "x.jpg" do not become a JPEG type. A name without a dot, "md", is looked up as
    // if it were the extension, while "archive." has nothing after its dot and falls back to the
    // general type. Upper case does not matter. Confirming turns the refusal of scan.tiff into
    // sending it as it is, under the general type rather than a picture's.
    const std::vector<Case> cases = {
        {"words", "notes.txt", false, K::as_is, "text/plain"},
        {"words", "x.jpg", false, K::as_is, "application/octet-stream"},
        {"words", "report.PDF", false, K::as_is, "application/pdf"},
        {"words", "md", false, K::as_is, "text/markdown"},
        {"words", "archive.", false, K::as_is, "application/octet-stream"},
        {"words", "data.json", false, K::as_is, "application/json"},
        {tiff, "scan.tiff", false, K::refuse, "TIFF"},
        {tiff, "scan.tiff", true, K::as_is, "application/octet-stream"},
        {png, "shore.png", false, K::refuse, "PNG"}, // nothing cleans pictures yet
        {heic, "dune.heic", true, K::as_is, "application/octet-stream"},
    };
    for (const auto &c : cases) {
        auto plan = commands::upload_plan(bytes(c.content), c.name, c.confirmed);
        EXPECT_EQ(plan.kind, c.kind) << c.name;
        // The detail column has two meanings, so the case's kind picks which field of the plan it
        // is compared with.
        EXPECT_EQ(c.kind == K::refuse ? plan.format_name : plan.media_type, c.detail) << c.name;
    }
}

TEST_F(PendingFiles, ReadingForSendingStopsAboveTwentyMegabytes) {
    state::PendingFile f;
    f.name = "big.bin";
    // The limit is inclusive: a file of exactly max_file_bytes is read whole, and the one byte
    // appended below makes it too large.
    f.path = write("big.bin", std::string(commands::max_file_bytes, 'x'));
    auto exact = commands::read_pending(f);
    ASSERT_TRUE(exact) << exact.error();
    EXPECT_EQ(exact->size(), commands::max_file_bytes);
    std::ofstream(f.path, std::ios::binary | std::ios::app) << 'y';
    EXPECT_EQ(commands::read_pending(f).error(), "big.bin: file larger than 20 MB");
    // Only the path changes; the entry's name stays "big.bin", and the message quotes that name
    // rather than "gone.bin".
    f.path = dir / "gone.bin";
    EXPECT_EQ(commands::read_pending(f).error(),
              "big.bin could not be read: No such file or directory");
}

#ifdef QUENDAL_TEST_HOOKS
TEST_F(PendingFiles, DropsGoToTheRoomInViewOrAreRefused) {
    state::AppState app;
    const auto png_path = write("shore.png", png);
    // The recorder is reached through free functions, not through this AppState, so it is emptied
    // before each drop to let the counts below cover that drop alone.
    desktop::clear_recorded_events();
    commands::on_files_dropped(app, {png_path});
    auto events = desktop::recorded_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].event, "error");
    // The payload is JSON text, so a plain sentence arrives with its quotation marks.
    EXPECT_EQ(events[0].payload, "\"open a room first, then drop the files there\"");
    EXPECT_EQ(app.attachments.pending("r1"), ordered_json::array());

    app.attachments.room_in_view = "r1";
    fs::create_directories(dir / "photos");
    desktop::clear_recorded_events();
    // One drop with a good file, a folder and another good file: the two files are added and shown
    // in one "attachments" event, and the folder's refusal follows as a separate "error" event.
    commands::on_files_dropped(app, {png_path, dir / "photos", write("b.txt", "b")});
    events = desktop::recorded_events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].event, "attachments");
    auto payload = nlohmann::json::parse(events[0].payload);
    EXPECT_EQ(payload["room"], "r1");
    ASSERT_EQ(payload["pending"].size(), 2u);
    EXPECT_EQ(payload["pending"][1]["name"], "b.txt");
    EXPECT_EQ(events[1].event, "error");
    // Two layers of escaping: the message itself quotes "photos", JSON escapes those quotes, and
    // the C++ literal escapes the result once more.
    EXPECT_EQ(events[1].payload, "\"\\\"photos\\\" is not a file\"");
    EXPECT_EQ(commands::pending_attachments(app, "r1").value(), app.attachments.pending("r1"));
}
#endif

} // namespace
