// A backup folder that others may write into (a synced or shared folder): links planted in it
// are never written through. Each planted link points at a file or a folder of the owner's
// outside the backup, which must be byte for byte as it was after the run.
#include "core/backup/restore.h"
#include "core/backup/writing.h"

#include "core/files/files.h"
#include "core/files/keep.h"
#include "core/store/store.h"
#include "core/testing/snapshot_fixture.h"
#include "core/testing/test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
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
            // Turning the backup on again refuses it too, but for a room's folder, which only a
            // run makes.
            auto again = backup_folder::turn_folder_backup_on(st, chosen, 3000);
            if (*c.refusal == named_room + through) {
                EXPECT_TRUE(again) << again.error().message();
            } else {
                ASSERT_FALSE(again);
                EXPECT_EQ(again.error().message(),
                          "the backup folder could not be written: " + refusal);
            }
            EXPECT_EQ(tree(outside), before);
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

// The process's peak memory (VmHWM) in KiB, after the peak was set back to what the process
// holds now; so that what a call adds to it is what the call itself took at most.
void reset_peak() {
    std::ofstream("/proc/self/clear_refs") << "5";
}
std::uint64_t peak_kib() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("VmHWM:"))
            return std::stoull(line.substr(6));
    return 0;
}
std::uint64_t rss_kib() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("VmRSS:"))
            return std::stoull(line.substr(6));
    return 0;
}

// A restore reads a head no further than a head can hold, and follows no link to a head or a
// piece: each is refused at once with a sentence, and the peak memory does not move.
TEST(BackupLinks, ARestoreReadsNoHeadOrPieceThroughALinkNorPastItsSize) {
    TempDir dir;
    store::Store st = open_store(dir / "s.db");
    fill(st);
    auto on = backup_folder::turn_folder_backup_on(st, dir / "chosen", 100);
    ASSERT_TRUE(on && on->recovery_key) << (on ? "no key" : on.error().message());
    auto ran = backup_folder::write_backup(st, 1000);
    ASSERT_TRUE(ran && *ran) << (ran ? "nothing written" : ran.error().message());
    auto key = backup::RecoveryKey::parse(*on->recovery_key);
    ASSERT_TRUE(key);
    const fs::path head = on->folder / "head", piece = backup_folder::piece_path(on->folder, 1);
    const fs::path real_head = dir / "real-head", real_piece = dir / "real-piece";
    fs::copy_file(head, real_head);
    fs::copy_file(piece, real_piece);
    int stores = 0;
    auto restore = [&] {
        auto into = store::Store::open(dir / ("into-" + std::to_string(++stores) + ".db"),
                                       test_support::key(), false);
        EXPECT_TRUE(into) << into.error().message();
        EXPECT_TRUE(into->create_identity(me + "/phone"));
        return backup_folder::restore_from_folder(*into, on->folder, key->bytes());
    };

    const std::string not_a_head =
        "the backup folder could not be read: head is not a backup's head";
    struct Case {
        const char *what;
        std::function<void()> plant;
        std::string error; // empty: the restore goes on, with `note`
        std::string note;
    };
    const std::vector<Case> cases = {
        {"a head of 256 MiB",
         [&] {
             fs::remove(head);
             const int fd = ::open(head.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
             ASSERT_GE(fd, 0);
             ASSERT_EQ(::ftruncate(fd, 256LL << 20), 0);
             ::close(fd);
         },
         not_a_head, ""},
        {"a head one byte past the most a head holds",
         [&] {
             fs::remove(head);
             const int fd = ::open(head.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
             ASSERT_GE(fd, 0);
             ASSERT_EQ(::ftruncate(fd, backup_folder::head_max_bytes + 1), 0);
             ::close(fd);
         },
         not_a_head, ""},
        {"a head linked to /dev/zero",
         [&] {
             fs::remove(head);
             fs::create_symlink("/dev/zero", head);
         },
         not_a_head, ""},
        {"a head linked to a real head",
         [&] {
             fs::remove(head);
             fs::create_symlink(real_head, head);
         },
         not_a_head, ""},
        {"a head that is a pipe",
         [&] {
             fs::remove(head);
             ASSERT_EQ(::mkfifo(head.c_str(), 0600), 0);
         },
         not_a_head, ""},
        {"a piece linked to /dev/zero",
         [&] {
             fs::remove(head);
             fs::copy_file(real_head, head);
             fs::remove(piece);
             fs::create_symlink("/dev/zero", piece);
         },
         "",
         "piece 1 did not open: the backup folder could not be read: 00000001 is not a "
         "backup's piece"},
        {"a piece linked to the real piece",
         [&] {
             fs::remove(piece);
             fs::create_symlink(real_piece, piece);
         },
         "",
         "piece 1 did not open: the backup folder could not be read: 00000001 is not a "
         "backup's piece"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        c.plant();
        reset_peak();
        const std::uint64_t before = std::max(peak_kib(), rss_kib());
        auto restored = restore();
        const std::uint64_t after = peak_kib();
        // A store opened and, for a piece, a head read: a few MiB, never the file.
        EXPECT_LT(after, before + 32 * 1024)
            << "peak memory grew by " << (after - before) << " KiB";
        if (!c.error.empty()) {
            ASSERT_FALSE(restored);
            EXPECT_EQ(restored.error().message(), c.error);
        } else {
            ASSERT_TRUE(restored) << restored.error().message();
            EXPECT_EQ(restored->notes, std::vector<std::string>{c.note});
        }
    }
    // The same folder with its own files restores.
    fs::remove(piece);
    fs::copy_file(real_piece, piece);
    auto whole = restore();
    ASSERT_TRUE(whole) << whole.error().message();
    EXPECT_TRUE(whole->notes.empty());
}

} // namespace
