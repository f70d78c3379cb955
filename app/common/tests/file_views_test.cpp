// Where each file of a message stands, over a real store with kept copies in its folder.
#include "app/common/file_views.h"

#include "core/files/keep.h"
#include "core/testing/test_support.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

using test_support::TempDir;

const std::string ann_person(32, 'a');
// A fixed time in milliseconds, passed to message_files_at in place of the clock, so that the asks
// below can be placed exactly at the edge of the seven days.
constexpr std::int64_t now = 1'800'000'000'000;

// The last two strings are the same for every file, so r is what marks, asks and copies are told
// apart by.
message::FileRef ref(const std::string &name, const std::string &type, std::uint64_t size,
                     const std::string &r) {
    return {name, type, size, r, std::string(64, '1'), std::string(64, '2')};
}

class FileViews : public ::testing::Test {
protected:
    TempDir dir;
    std::optional<store::Store> st;
    // The order counts: the tests compare states by position, so a new file belongs at the end or
    // the expected lists must change. Each reference is named for the condition it ends up in,
    // partly through SetUp and partly through the copies a test removes.
    std::vector<message::FileRef> files{
        ref("a.bin", "application/octet-stream", 10, "ref-kept"),
        ref("b.png", "image/png", 20, "ref-vanished"),
        ref("c.txt", "text/plain", 30, "ref-none"),
        ref("d.pdf", "application/pdf", 40, "ref-gone"),
        ref("e.pdf", "application/pdf", 50, "ref-asked-just-now"),
        ref("f.pdf", "application/pdf", 60, "ref-asked-almost-7-days"),
        ref("g.pdf", "application/pdf", 70, "ref-asked-7-days"),
        ref("h.pdf", "application/pdf", 80, "ref-asked-later"),
        ref("i.pdf", "application/pdf", 90, "ref-kept-and-gone"),
    };

    void SetUp() override {
        auto opened = store::Store::open(dir / "store.db", test_support::key(), false);
        ASSERT_TRUE(opened) << opened.error().message();
        st.emplace(std::move(*opened));
        ASSERT_TRUE(st->create_identity(ann_person + "/desk"));
        ASSERT_TRUE(st->create_room("r1", "Room"));
        store::Message m;
        m.id = "m1";
        m.room = "r1";
        m.author = ann_person + "/desk";
        m.sent_at = now - 1000;
        m.text = "files";
        ASSERT_TRUE(store::insert_message(st->conn(), m, {}));
        ASSERT_TRUE(store::insert_files(st->conn(), "r1", "m1", files));
        // All three get both a kept mark and a copy on disk. A test makes a copy vanish by
        // removing the file afterwards, which leaves the mark behind without its copy.
        for (const char *r : {"ref-kept", "ref-vanished", "ref-kept-and-gone"}) {
            ASSERT_TRUE(st->mark_file_kept("r1", r, now - 500));
            write_copy(r);
        }
        for (const char *r : {"ref-gone", "ref-asked-just-now", "ref-asked-almost-7-days",
                              "ref-asked-7-days", "ref-asked-later", "ref-kept-and-gone"})
            ASSERT_TRUE(st->mark_file_gone("r1", r));
        ASSERT_TRUE(st->record_file_ask("r1", "ref-asked-just-now", now));
        // Seven days are 604,800,000 ms. An ask one millisecond younger still counts as asked, and
        // the next one, exactly that old, no longer does. The last ask lies a minute in the
        // future, giving an age of -60,000 ms, and counts as asked too.
        ASSERT_TRUE(st->record_file_ask("r1", "ref-asked-almost-7-days", now - 604'799'999));
        ASSERT_TRUE(st->record_file_ask("r1", "ref-asked-7-days", now - 604'800'000));
        ASSERT_TRUE(st->record_file_ask("r1", "ref-asked-later", now + 60'000));
    }

    void write_copy(const std::string &r) {
        auto path = keep::kept_path(*st, "r1", r);
        ASSERT_TRUE(path);
        std::filesystem::create_directories(path->parent_path());
        std::ofstream(*path) << "copy";
    }

    void remove_copy(const std::string &r) {
        // remove returns false when there was no file, so the check also proves that the copy had
        // been written.
        ASSERT_TRUE(std::filesystem::remove(keep::kept_path(*st, "r1", r).value()));
    }

    std::vector<std::string> states() {
        // Listing is not a pure read: it also drops the kept mark of a file whose copy is missing.
        // A second call can therefore give another state for the same file.
        auto views = commands::message_files_at(*st, "r1", files, now);
        EXPECT_TRUE(views) << views.error();
        std::vector<std::string> out;
        for (const auto &v : views.value_or(std::vector<commands::MessageFile>{}))
            out.push_back(v.state);
        return out;
    }
};

TEST_F(FileViews, StatesOfEveryKind) {
    remove_copy("ref-vanished");
    remove_copy("ref-kept-and-gone");
    auto views = commands::message_files_at(*st, "r1", files, now);
    ASSERT_TRUE(views) << views.error();
    ASSERT_EQ(views->size(), files.size());
    EXPECT_EQ((*views)[1], (commands::MessageFile{1, "b.png", 20, "photo", "missing"}));
    EXPECT_EQ(to_json((*views)[0]).dump(),
              R"({"index":0,"name":"a.bin","size":10,"kind":"file","state":"kept"})");
    // This is the second listing in the test. The last file said "missing" in the first one, which
    // cleared its kept mark, so now its gone mark shows through. The vanished b.png has no other
    // mark and stays "missing", like c.txt, which was never kept.
    EXPECT_EQ(states(), (std::vector<std::string>{"kept", "missing", "missing", "gone", "asked",
                                                  "asked", "none", "asked", "gone"}));
    // The vanished copies' kept marks are gone from the store; the gone mark stays.
    EXPECT_EQ(st->file_kept("r1", "ref-vanished").value(), std::nullopt);
    EXPECT_EQ(st->file_kept("r1", "ref-kept-and-gone").value(), store::KeepState::gone());
    EXPECT_EQ(st->file_kept("r1", "ref-kept").value()->kind, store::KeepState::Kind::Kept);
}

TEST_F(FileViews, TheFirstListingOfAVanishedCopyThatIsAlsoGoneSaysMissing) {
    remove_copy("ref-kept-and-gone");
    EXPECT_EQ(states()[8], "missing");
    EXPECT_EQ(states()[8], "gone");
}

TEST_F(FileViews, NoFilesAndTheWallClock) {
    auto none = commands::message_files_in(*st, "r1", {});
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    auto at_now = commands::message_files_in(*st, "r1", files);
    ASSERT_TRUE(at_now) << at_now.error();
    // message_files_in takes no time and uses the real clock, while the asks were placed around
    // the fixed one. Only a state that does not depend on the time can be checked here, and a kept
    // copy is such a state.
    EXPECT_EQ((*at_now)[0].state, "kept");
}

// The type is looked at first: four exact, lower-case image types make a photo, even for "a.md".
// After that a name ending in ".md" in any case, or the type text/markdown, makes it md. So
// "notes.MD" sent as a PDF is md, while "image/PNG", "notes.markdown" and "a.md " with its
// trailing space are plain files.
TEST(FileKind, Rules) {
    struct Case {
        std::string name, type, kind;
    } cases[] = {
        {"a.png", "image/png", "photo"},
        {"a", "image/gif", "photo"},
        {"a", "image/jpeg", "photo"},
        {"a.md", "image/webp", "photo"},
        {"photo.PNG", "application/octet-stream", "file"},
        {"notes.MD", "application/pdf", "md"},
        {"notes.Md", "", "md"},
        {"a.png", "image/PNG", "file"},
        {"a.svg", "image/svg+xml", "file"},
        {"", "text/markdown", "md"},
        {"notes.markdown", "text/plain", "file"},
        {"md", "text/plain", "file"},
        {".md", "", "md"},
        {"a.md ", "", "file"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(commands::file_kind(c.name, c.type), c.kind) << c.name << " " << c.type;
}

} // namespace
