// Each room's pending files as they are added, shown, removed and confirmed, and how a file's
// bytes and name decide the way it would go out.
#include "app/commands/rooms/attachments.h"
#include "app/state/pending_files.h"
#include "app/state/photo_cache.h"
#include "app/state/state.h"
#include "core/testing/test_support.h"
#include "desktop/bridge.h"

#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

const std::string png = std::string("\x89PNG\r\n\x1A\n", 8) + "rest of a picture";
// The explicit length keeps the zero byte; without it the string would end after three characters.
const std::string tiff = std::string("II*\0", 4) + "rest of a picture";
const std::string gif = "GIF89a rest of a picture";
const std::string webp = std::string("RIFF\0\0\0\0WEBP", 12) + "rest";
const std::string bmp = std::string("BM\x1A\0\0\0\0\0\0\0\x0E\0\0\0\x0C\0\0\0", 18);
// The literal is split because "f" is a hexadecimal digit: joined, the escape before it would
// swallow the first letter of "ftypheic". The length of 12 counts 4 bytes and then 8.
const std::string heic = std::string("\0\0\0\x18"
                                     "ftypheic",
                                     12) +
                         "rest";

std::vector<std::uint8_t> bytes(const std::string &s) {
    return {s.begin(), s.end()};
}

// Gives each test a directory of its own, so the same file names can be used in several tests
// without meeting.
class PendingFiles : public ::testing::Test {
protected:
    test_support::TempDir dir;
    fs::path write(const std::string &name, const std::string &content) {
        fs::path p = dir / name;
        // The stream is a temporary, closed at the end of this statement, so the content is on
        // disk before the path is handed out. Writing a name again replaces the file and gives an
        // equal path.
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
    // The content decides and the name does not: words named "x.png" are a plain file without a
    // warning. A path ending in ".." has no file name to quote, so its refusal says "a dropped
    // file" instead. An empty file is accepted.
    const std::vector<Case> cases = {
        {write("shore.png", png), "photo", ""},
        {write("loop.gif", gif), "photo", ""},
        {write("leaf.webp", webp), "photo", ""},
        {write("scan.tiff", tiff), "file", "TIFF"},
        {write("dune.heic", heic), "file", "HEIC"},
        {write("old.bmp", bmp), "file", "BMP"},
        {write("x.png", "just words"), "file", ""},
        {write("empty.txt", ""), "file", ""},
        {dir / "folder", "", "\"folder\" is not a file"},
        {dir / "folder" / "..", "", "a dropped file is not a file"},
        {dir / "missing.txt", "", "\"missing.txt\" could not be read: No such file or directory"},
    };
    for (const auto &c : cases) {
        auto entry = state::pending_from_path(c.path);
        if (c.kind.empty()) {
            ASSERT_FALSE(entry) << c.path;
            EXPECT_EQ(entry.error(), c.outcome);
            continue;
        }
        ASSERT_TRUE(entry) << c.path << ": " << entry.error();
        ordered_json v = state::view(*entry).json();
        EXPECT_EQ(v["kind"], c.kind) << c.path;
        EXPECT_EQ(v["name"], c.path.filename().string());
        EXPECT_EQ(v["size"], fs::file_size(c.path));
        EXPECT_EQ(v["id"].get<std::string>().size(), 32u);
        // No outcome means that the key must be absent, not merely empty.
        if (c.outcome.empty())
            EXPECT_FALSE(v.contains("warning")) << c.path;
        else
            EXPECT_EQ(v["warning"], "This picture is in a format (" + c.outcome +
                                        ") quendal cannot clean of its location and camera data "
                                        "yet. It can only be sent as a file, with that data.");
    }
}

TEST_F(PendingFiles, ListsAddRemoveAndConfirmPerRoom) {
    state::PendingLists lists;
    // The missing path stands second, which shows that a failure does not stop the paths after it:
    // four go in, three are shown and one fails.
    auto [shown, failures] = lists.add_paths("r1", {write("a.tiff", tiff), dir / "nothing-here",
                                                    write("b.txt", "b"), write("a.tiff", tiff)});
    ASSERT_EQ(shown.size(), 3u);
    ASSERT_EQ(failures.size(), 1u);
    // The first 31 characters end inside "read", so the reason given by the system is left out of
    // the comparison.
    EXPECT_EQ(failures[0].substr(0, 31), "\"nothing-here\" could not be rea");
    EXPECT_NE(shown[0]["id"], shown[2]["id"]) << "the same file twice is two entries";
    EXPECT_EQ(lists.pending("r2"), ordered_json::array());

    const std::string first = shown[0]["id"];
    auto confirmed = lists.confirm_as_file("r1", first);
    EXPECT_FALSE(confirmed[0].contains("warning"));
    // Entry 2 is the same TIFF by the same path, yet it keeps its warning: confirming goes by id
    // and not by file.
    EXPECT_TRUE(confirmed[2].contains("warning"));
    EXPECT_EQ(confirmed[0]["kind"], "file");
    EXPECT_TRUE(lists.files("r1")[0].confirmed_as_file);

    auto removed = lists.remove("r1", first);
    EXPECT_EQ(removed.size(), 2u);
    EXPECT_EQ(lists.remove("r1", first), removed) << "an id removed twice changes nothing";
    // The id belongs to "r1", so looking for it under "r2" finds nothing and shows that room's
    // empty list.
    EXPECT_EQ(lists.remove("r2", first), ordered_json::array());

    // After a send, the entries it took leave; one added meanwhile stays.
    auto taken = lists.files("r1");
    // `taken` was copied before this, so its two ids do not include the late file; removing them
    // from the three entries leaves one.
    lists.add_paths("r1", {write("late.txt", "late")});
    std::vector<std::string> ids;
    for (const auto &f : taken)
        ids.push_back(f.id);
    auto left = lists.remove_sent("r1", ids);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0]["name"], "late.txt");
}

TEST(UploadPlan, TheBytesDecideAndTheNameGivesTheType) {
    using K = commands::UploadPlan::Kind;
    struct Case {
        std::string content, name;
        bool confirmed;
        K kind;
        std::string detail; // media type, or the refused format
    };
    // Pictures are planned from their bytes, and the name matters only for what goes out as it is.
    // There the ending is read without regard to case, and a name without a dot, such as "md",
    // counts as an ending itself. Words named "x.jpg" get the general type, not a picture's.
    // Confirming turns a refusal into sending as is, but does not spare a PNG its cleaning.
    const std::vector<Case> cases = {
        {"words", "notes.txt", false, K::as_is, "text/plain"},
        {"words", "x.jpg", false, K::as_is, "application/octet-stream"},
        {"words", "report.PDF", false, K::as_is, "application/pdf"},
        {"words", "md", false, K::as_is, "text/markdown"},
        {"words", "archive.", false, K::as_is, "application/octet-stream"},
        {"words", "data.json", false, K::as_is, "application/json"},
        {tiff, "scan.tiff", false, K::refuse, "TIFF"},
        {tiff, "scan.tiff", true, K::as_is, "application/octet-stream"},
        {bmp, "old.bmp", false, K::refuse, "BMP"},
        {png, "notes.txt", false, K::clean, ""}, // the bytes decide
        {png, "shore.png", true, K::clean, ""},  // a picture that can be cleaned always is
        {gif, "loop.gif", false, K::clean, ""},
        {webp, "leaf.bin", false, K::clean, ""},
        {heic, "dune.heic", false, K::refuse, "HEIC"},
        {heic, "dune.heic", true, K::as_is, "application/octet-stream"},
    };
    for (const auto &c : cases) {
        auto plan = commands::upload_plan(bytes(c.content), c.name, c.confirmed);
        EXPECT_EQ(plan.kind, c.kind) << c.name;
        // For a picture to be cleaned the detail is empty, so this also checks that the plan names
        // no media type.
        EXPECT_EQ(c.kind == K::refuse ? plan.format_name : plan.media_type, c.detail) << c.name;
    }
}

TEST_F(PendingFiles, ReadingForSendingStopsAboveTwentyMegabytes) {
    state::PendingFile f;
    f.name = "big.bin";
    // Exactly the limit, which must still be read whole; the single byte appended below tips it
    // over.
    f.path = write("big.bin", std::string(commands::max_file_bytes, 'x'));
    auto exact = commands::read_pending(f);
    ASSERT_TRUE(exact) << exact.error();
    EXPECT_EQ(exact->size(), commands::max_file_bytes);
    std::ofstream(f.path, std::ios::binary | std::ios::app) << 'y';
    EXPECT_EQ(commands::read_pending(f).error(), "big.bin: file larger than 20 MB");
    // Only the path changes, so the refusal still says "big.bin": the messages use the entry's
    // name.
    f.path = dir / "gone.bin";
    EXPECT_EQ(commands::read_pending(f).error(),
              "big.bin could not be read: No such file or directory");
}

TEST(PhotoCache, KeepsAtMostSixtyFourMebibytesLeastRecentlyUsedFirst) {
    constexpr std::size_t MiB = 1024 * 1024;
    struct Step {
        char op; // 'i' insert, 'g' get
        std::string key;
        std::size_t mib = 0;
        std::size_t extra = 0; // bytes beyond the MiB
    };
    struct Case {
        std::string name;
        std::vector<Step> steps;
        std::vector<std::string> kept, gone;
    };
    // In the first case 40 + 30 = 70 MiB exceeds 64, so A goes. In the second, looking up A leaves
    // B the oldest, and C brings 60 to 70, so B goes. With 10 + 64, dropping A leaves exactly 64,
    // which may stay. One byte more and the new photo is not kept at all: A survives under its own
    // key, but an older photo under the same key is removed.
    const std::vector<Case> cases = {
        {"40 then 30 evict the first", {{'i', "A", 40}, {'i', "B", 30}}, {"B"}, {"A"}},
        {"a lookup makes the older one stay",
         {{'i', "A", 30}, {'i', "B", 30}, {'g', "A"}, {'i', "C", 10}},
         {"A", "C"},
         {"B"}},
        {"a lookup of a missing key still counts",
         {{'i', "A", 30}, {'g', "Z"}, {'i', "B", 30}, {'i', "C", 10}},
         {"B", "C"},
         {"A"}},
        {"exactly the budget is kept", {{'i', "A", 10}, {'i', "B", 64}}, {"B"}, {"A"}},
        {"over the budget replaces and keeps nothing",
         {{'i', "A", 10}, {'i', "B", 64, 1}},
         {"A"},
         {"B"}},
        {"over the budget under a cached key removes it",
         {{'i', "A", 10}, {'i', "A", 64, 1}},
         {},
         {"A"}},
    };
    for (const auto &c : cases) {
        state::PhotoCache cache;
        for (const auto &s : c.steps) {
            // Each photo is filled with the first letter of its key, so the check below can tell
            // whose bytes came back.
            if (s.op == 'i')
                cache.insert(s.key, std::vector<std::uint8_t>(s.mib * MiB + s.extra,
                                                              static_cast<std::uint8_t>(s.key[0])));
            else
                (void)cache.get(s.key);
        }
        EXPECT_LE(cache.total(), state::PhotoCache::budget) << c.name;
        std::uint64_t kept_bytes = 0;
        for (const auto &k : c.kept) {
            // This lookup also changes which photo is oldest, but nothing is inserted afterwards,
            // so it cannot alter the outcome.
            auto got = cache.get(k);
            ASSERT_TRUE(got) << c.name << ": " << k;
            EXPECT_EQ(got->front(), static_cast<std::uint8_t>(k[0]));
            kept_bytes += got->size();
        }
        for (const auto &k : c.gone)
            EXPECT_FALSE(cache.get(k)) << c.name << ": " << k;
        // Equal totals show that nothing unlisted lingers and that the bytes of evicted photos
        // were taken off the count.
        EXPECT_EQ(cache.total(), kept_bytes) << c.name;
    }
}

TEST(AttachmentsLock, ATaskThatFailsHoldingItLeavesTheListLocked) {
    state::AppState app;
    {
        auto held = commands::lock_attachments(app);
        ASSERT_TRUE(held);
        (*held)->append("r1", {state::PendingFile{}});
    }
    // Leaving the scope normally lets the list go, so it can still be read here.
    EXPECT_EQ(commands::pending_attachments(app, "r1").value().size(), 1u);
    try {
        auto held = commands::lock_attachments(app);
        ASSERT_TRUE(held);
        // The exception leaves the scope while `held` is alive, and this is what sets the case
        // apart from the normal exit above.
        throw std::runtime_error("the task failed");
    } catch (const std::runtime_error &) {
    }
    const std::string sentence = "the attachment list is locked by a failed task";
    // Tried twice, because being refused once must not clear the failed state.
    for (int i = 0; i < 2; ++i) {
        auto again = commands::lock_attachments(app);
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error(), sentence);
    }
    // The refusals do not come from a mutex that is still held, so a caller is turned away and
    // never left waiting. The unlock below undoes this successful try.
    EXPECT_TRUE(app.attachments_mutex.try_lock()) << "the lock is let go at once";
    app.attachments_mutex.unlock();
    EXPECT_EQ(commands::pending_attachments(app, "r1").error().text(), sentence);
    EXPECT_EQ(commands::remove_attachment(app, "r1", "x").error().text(), sentence);
#ifdef QUENDAL_TEST_HOOKS
    // Drops what was recorded before, so the count below covers this drop alone.
    desktop::clear_recorded_events();
    commands::on_files_dropped(app, {"/etc/hostname"});
    // A drop has no caller to answer, so its refusal arrives as an event whose payload is the
    // sentence as a JSON string.
    auto events = desktop::recorded_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].payload, nlohmann::json(sentence).dump());
#endif
}

#ifdef QUENDAL_TEST_HOOKS
TEST_F(PendingFiles, DropsGoToTheRoomInViewOrAreRefused) {
    state::AppState app;
    const auto png_path = write("shore.png", png);
    desktop::clear_recorded_events();
    commands::on_files_dropped(app, {png_path});
    auto events = desktop::recorded_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].event, "error");
    EXPECT_EQ(events[0].payload, "\"open a room first, then drop the files there\"");
    // The refused drop must leave nothing behind in a room's list.
    EXPECT_EQ(app.attachments.pending("r1"), ordered_json::array());

    app.attachments.room_in_view = "r1";
    fs::create_directories(dir / "photos");
    desktop::clear_recorded_events();
    // The folder stands between two good files: both are added and shown in one "attachments"
    // event, and the folder's refusal follows as an "error" of its own.
    commands::on_files_dropped(app, {png_path, dir / "photos", write("b.txt", "b")});
    events = desktop::recorded_events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].event, "attachments");
    auto payload = nlohmann::json::parse(events[0].payload);
    EXPECT_EQ(payload["room"], "r1");
    ASSERT_EQ(payload["pending"].size(), 2u);
    EXPECT_EQ(payload["pending"][1]["name"], "b.txt");
    EXPECT_EQ(events[1].event, "error");
    // Escaped twice: the payload is a JSON string, in which the quotes around the folder's name
    // are themselves escaped.
    EXPECT_EQ(events[1].payload, "\"\\\"photos\\\" is not a file\"");
    EXPECT_EQ(commands::pending_attachments(app, "r1").value(), app.attachments.pending("r1"));
}
#endif

} // namespace
