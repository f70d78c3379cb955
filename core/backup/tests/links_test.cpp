// A backup folder that others may write into (a synced or shared folder): links planted in it
// are never written through. Each planted link points at a file or a folder of the owner's
// outside the backup, which must be byte for byte as it was after the run.
#include "core/backup/writing.h"

#include "core/files/files.h"
#include "core/files/keep.h"
#include "core/store/store.h"
#include "core/testing/snapshot_fixture.h"
#include "core/testing/test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace {

namespace fs = std::filesystem;
using namespace snapshot_fixture;
using test_support::TempDir;

#define OK(expr)                                                                                   \
    do {                                                                                           \
        auto r_ = (expr);                                                                          \
        ASSERT_TRUE(r_) << r_.error().message();                                                   \
    } while (0)

// Every file below a folder (links as their targets' names), with its bytes.
std::map<std::string, std::string> tree(const fs::path &root) {
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        const auto rel = fs::relative(it->path(), root).string();
        if (it->is_symlink())
            out[rel] = "-> " + fs::read_symlink(it->path()).string();
        else if (it->is_regular_file()) {
            auto bytes = test_support::read_file(it->path());
            out[rel] = std::string(bytes.begin(), bytes.end());
        } else
            out[rel] = "(folder)";
    }
    return out;
}

unsigned mode_of(const fs::path &p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

const std::string through = " is a symbolic link; a backup is never written through a link";

TEST(BackupLinks, APlantedLinkIsNeverWrittenThrough) {
    struct Where {
        fs::path device;  // this device's backup folder
        fs::path copies;  // its folder of the room's kept copies
        std::string kept; // the kept copy's file name
    };
    struct Case {
        const char *what;
        // Plants a link pointing at `file` (a file of the owner's) or `folder` (a folder of
        // the owner's with a file in it); gives the planted path.
        std::function<fs::path(const Where &, const fs::path &file, const fs::path &folder)> plant;
        std::optional<std::string> refusal; // the run's error, or it writes around the link
    };
    // Moves a folder of the backup away and leaves a link to the owner's folder in its place.
    auto swap_for_link = [](const fs::path &at, const fs::path &folder) {
        fs::remove_all(at);
        fs::create_directory_symlink(folder, at);
        return at;
    };
    const std::vector<Case> cases = {
        {"head.tmp",
         [](const Where &w, const fs::path &file, const fs::path &) {
             fs::create_symlink(file, w.device / "head.tmp");
             return w.device / "head.tmp";
         },
         std::nullopt},
        {"a piece's temporary",
         [](const Where &w, const fs::path &file, const fs::path &) {
             fs::create_symlink(file, w.device / "pieces" / "00000001.tmp");
             return w.device / "pieces" / "00000001.tmp";
         },
         std::nullopt},
        {"a kept copy's temporary",
         [](const Where &w, const fs::path &file, const fs::path &) {
             fs::create_directory(w.copies);
             fs::permissions(w.copies, fs::perms::owner_all);
             fs::create_symlink(file, w.copies / (w.kept + ".tmp"));
             return w.copies / (w.kept + ".tmp");
         },
         std::nullopt},
        {"a kept copy itself",
         [](const Where &w, const fs::path &file, const fs::path &) {
             fs::create_directory(w.copies);
             fs::permissions(w.copies, fs::perms::owner_all);
             fs::create_symlink(file, w.copies / w.kept);
             return w.copies / w.kept;
         },
         std::nullopt},
        {"the backup folder",
         [&](const Where &w, const fs::path &, const fs::path &folder) {
             return swap_for_link(w.device.parent_path(), folder);
         },
         "quendal-backup" + through},
        {"this device's folder",
         [&](const Where &w, const fs::path &, const fs::path &folder) {
             return swap_for_link(w.device, folder);
         },
         ""}, // named by the device folder's name, filled in below
        {"pieces",
         [&](const Where &w, const fs::path &, const fs::path &folder) {
             return swap_for_link(w.device / "pieces", folder);
         },
         "pieces" + through},
        {"files",
         [&](const Where &w, const fs::path &, const fs::path &folder) {
             return swap_for_link(w.device / "files", folder);
         },
         "files" + through},
        {"a room's folder of copies",
         [&](const Where &w, const fs::path &, const fs::path &folder) {
             return swap_for_link(w.copies, folder);
         },
         named_room + through},
    };

    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case &c = cases[i];
        SCOPED_TRACE(c.what);
        TempDir dir;
        store::Store st = open_store(dir / "s.db");
        fill(st);
        // A kept copy of a file of the named room, for the run to copy.
        auto kept_path = keep::kept_path(st, named_room, "ref-photo").value();
        fs::create_directories(kept_path.parent_path());
        {
            auto f = files::File::create(kept_path);
            ASSERT_TRUE(f);
            auto sealer = files::Sealer::with_key(std::move(*f), crypto::random_secret(32));
            ASSERT_TRUE(sealer);
            OK(sealer->write_all(crypto::random_bytes(5000)));
            OK(std::move(*sealer).finish());
        }
        OK(st.mark_file_kept(named_room, "ref-photo", 1000));

        const fs::path chosen = dir / "chosen";
        auto on = backup_folder::turn_folder_backup_on(st, chosen, 100);
        ASSERT_TRUE(on) << on.error().message();
        const Where where{on->folder, on->folder / "files" / named_room,
                          keep::kept_name("ref-photo")};
        // The backup's folders are private.
        for (const fs::path &folder :
             {chosen / "quendal-backup", on->folder, on->folder / "pieces", on->folder / "files"})
            EXPECT_EQ(mode_of(folder), 0700u) << folder;

        const fs::path outside = dir / "outside";
        const fs::path file = outside / "diary.txt", folder = outside / "papers";
        fs::create_directories(folder);
        test_support::write_file(file, "the owner's own words\n");
        test_support::write_file(folder / "letter.txt", "a letter of the owner's\n");
        const auto before = tree(outside);
        const fs::path planted = c.plant(where, file, folder);

        auto run = backup_folder::write_backup(st, 2000);
        EXPECT_EQ(tree(outside), before) << "the owner's files are as they were";
        if (c.refusal) {
            const std::string refusal = c.refusal->empty() ? on->folder_name + through : *c.refusal;
            ASSERT_FALSE(run);
            EXPECT_EQ(run.error().message(), "the backup folder could not be written: " + refusal);
            EXPECT_TRUE(fs::is_symlink(planted)) << "the link is left as it was";
            continue;
        }
        ASSERT_TRUE(run) << run.error().message();
        ASSERT_TRUE(*run);
        EXPECT_EQ((*run)->piece, 1u);
        EXPECT_EQ((*run)->files_copied, 1u);
        // Written around the link: the files the backup needs are its own, the link is gone.
        EXPECT_FALSE(fs::is_symlink(planted));
        for (const fs::path &written :
             {on->folder / "head", on->folder / "pieces" / "00000001", where.copies / where.kept})
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(written))) << written;
        EXPECT_EQ(test_support::read_file(where.copies / where.kept),
                  test_support::read_file(kept_path));
        EXPECT_EQ(mode_of(where.copies), 0700u);
        for (const auto &e : fs::recursive_directory_iterator(on->folder))
            EXPECT_NE(e.path().extension(), ".tmp") << e.path();
    }
}

} // namespace
