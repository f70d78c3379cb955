/*
 * Exercises a device's folder backup end to end: turning it on makes a recovery key and a sealed
 * head, and each run then writes a numbered piece of the store's history plus copies of kept
 * files. The fixture gives each test a filled store and a folder to back up into; the tests pass
 * their own times, in milliseconds, so that a day can go by in one call. State read back from the
 * store is compared with what lies on disk, the head being opened from the recovery text. Pieces
 * are then replayed into new stores, since a backup counts here by what a restore gets from it.
 */
#include "core/backup/writing.h"

#include "core/backup/recovery_key.h"
#include "core/backup/restore.h"
#include "core/files/files.h"
#include "core/files/keep.h"
#include "core/rooms/upload_waits.h"
#include "core/snapshot/snapshot.h"
#include "core/store/kept_copies.h"
#include "core/store/messages.h"
#include "core/store/store.h"
#include "core/testing/snapshot_fixture.h"
#include "core/testing/test_support.h"
#include "crypto/encoding.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>

namespace {

namespace fs = std::filesystem;
using backup_folder::BackupFolderError;
using backup_folder::BackupRun;
using backup_folder::BackupState;
using backup_folder::FolderHead;
using namespace snapshot_fixture;
using test_support::TempDir;

// Evaluates the expression once and, on failure, ends the enclosing function through ASSERT_TRUE,
// so it fits only functions and lambdas that return void. Inside a helper it ends that helper and
// not the test, which goes on with the failure recorded.
#define OK(expr)                                                                                   \
    do {                                                                                           \
        auto r_ = (expr);                                                                          \
        ASSERT_TRUE(r_) << r_.error().message();                                                   \
    } while (0)

// Answers false for whatever strings it is given. Importing a piece and sealing a waiting post
// both ask for such a check, and with this one it flags nothing.
const store::IncomingCheck no_screen = [](const std::vector<std::string> &) { return false; };

// The head of a backup folder opened with the recovery key's text.
std::optional<FolderHead> open_head(const fs::path &dir, const std::string &recovery_text) {
    // The head is a 12-byte nonce followed by the AES-GCM ciphertext with its 16-byte tag, so
    // fewer than 28 bytes cannot be one. A head that does not open under this key gives nullopt
    // without failing the test, which lets a test show that a new recovery key does not open the
    // old head yet.
    auto key = backup::RecoveryKey::parse(recovery_text);
    EXPECT_TRUE(key);
    const auto bytes = test_support::read_file(dir / "head");
    if (bytes.size() < 28)
        return std::nullopt;
    crypto::ByteView all(bytes);
    auto opened = crypto::aes_gcm_open(key->backup_key(), all.first(12), {}, all.subspan(12));
    if (!opened)
        return std::nullopt;
    // From here the bytes were sealed under the right key, so a head that does not parse is a test
    // failure and not a nullopt.
    auto head = FolderHead::from_json(std::string(opened->begin(), opened->end()));
    EXPECT_TRUE(head) << head.error();
    return *head;
}

// Imports piece n of the backup folder into the store, as a restore reads it.
store::Result<std::pair<std::uint64_t, std::uint64_t>>
import_piece(store::Store &into, const fs::path &dir, std::uint64_t n, const FolderHead &head) {
    const auto path = backup_folder::piece_path(dir, n);
    // The whole piece is read first because the opener needs two values taken from its sealed
    // bytes: their SHA-256 and the plain size that follows from their count. As the hash is taken
    // from the file as it lies there, a changed byte still matches it and has to be caught by the
    // seal itself.
    const auto bytes = test_support::read_file(path);
    auto key = backup_folder::fixed32(head.content_key, "content key");
    EXPECT_TRUE(key);
    auto in = files::File::open_read(path);
    EXPECT_TRUE(in);
    auto plain = backup_folder::piece_plain_size(bytes.size());
    EXPECT_TRUE(plain) << bytes.size();
    auto opener = files::Opener::with_kept_key(std::move(*in), *key, crypto::sha256(bytes),
                                               plain.value_or(0));
    // A piece that cannot be opened comes back as a store error, so callers look at one kind of
    // result whether the opening or the import failed.
    if (!opener)
        return std::unexpected(store::StoreError::db(opener.error().message()));
    snapshot::OpenerReader reader(*opener);
    return into.import_snapshot(reader, no_screen);
}

// One "id:text" entry for each message, in the order the store lists them. Two stores with equal
// lists agree on ids, texts and order, but deleted flags, files and reactions have to be compared
// separately.
std::vector<std::string> texts(store::Store &st, const std::string &room) {
    std::vector<std::string> out;
    const auto all = st.messages(room).value();
    for (const auto &m : all)
        out.push_back(m.id + ":" + m.text);
    return out;
}

// Directory iteration has no fixed order, hence the sort. Piece names are padded to eight digits,
// so sorting them as text puts them in number order: "00000002" comes before "00000010".
std::vector<std::string> piece_files(const fs::path &dir) {
    std::vector<std::string> out;
    for (const auto &e : fs::directory_iterator(dir / "pieces"))
        out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// Members are built in the order declared, and both the chosen folder and the store take their
// paths from dir, so dir has to stay first. They are destroyed in reverse, which closes the store
// before dir goes away.
class FolderBackupTest : public ::testing::Test {
protected:
    TempDir dir;
    fs::path chosen = dir / "chosen";
    store::Store st = open_store(dir / "s.db");
    int fresh_count = 0;

    void SetUp() override {
        fill(st);
        fs::create_directories(chosen);
    }

    // Inserts straight into the store, past any posting or receiving step, with a text made from
    // the id. For the next run it is one new record.
    void add_message(const std::string &id, std::int64_t at) {
        OK(store::insert_message(
            st.conn(), a_message(id, named_room, quinn + "/tablet", at, "words of " + id), {}));
    }

    // Opens a new, unfilled store under a database name of its own, so one test can restore
    // several times without one result showing up in the next. The messages it ends up with come
    // from the pieces replayed into it.
    store::Store fresh() {
        return open_store(dir / ("fresh-" + std::to_string(++fresh_count) + ".db"), "phone");
    }

    // Reads the stored state anew at each call, so a copy taken earlier keeps the old values. The
    // backup must have been turned on before: with no state stored, value() throws.
    BackupState state() { return backup_folder::read_state(st).value().value(); }

    // For runs that must do something. write_backup has three outcomes: an error, an empty
    // optional when there was nothing to write, and a BackupRun. Tests that expect one of the
    // first two call it directly. A run that rewrites just the head or copies just files still
    // counts here, with no piece number.
    BackupRun run(std::int64_t now) {
        auto r = backup_folder::write_backup(st, now);
        EXPECT_TRUE(r) << r.error().message();
        EXPECT_TRUE(r && *r);
        return r && *r ? **r : BackupRun{};
    }
};

TEST_F(FolderBackupTest, OneFolderLifeFromFullPiecesToIncrementalOnesAndBack) {
    auto on = backup_folder::turn_folder_backup_on(st, chosen, 500);
    ASSERT_TRUE(on) << on.error().message();
    ASSERT_TRUE(on->recovery_key && on->sealed_key);
    const std::string recovery = *on->recovery_key;
    // The sealed key waits for the relay in the store, kept with the key itself.
    EXPECT_EQ(st.local_setting(backup_folder::pending_key_setting).value(),
              json::Sorted(encoding::b64(*on->sealed_key)));
    EXPECT_TRUE(std::regex_match(on->folder_name, std::regex("desk-[0-9a-f]{12}")));
    EXPECT_EQ(on->folder, chosen / "quendal-backup" / on->folder_name);
    const fs::path folder = on->folder;
    EXPECT_TRUE(fs::is_directory(folder / "files"));
    // Turning on writes a head at once, before there is a piece for it to name, so last_piece is 0
    // and the time is the 500 passed in. It opens with the recovery text alone and carries the
    // account key and the content key, which is what a restore has to start from.
    auto first_head = open_head(folder, recovery);
    ASSERT_TRUE(first_head);
    EXPECT_EQ(first_head->device_name, "desk");
    EXPECT_EQ(first_head->last_piece, 0u);
    EXPECT_EQ(first_head->at, 500);
    EXPECT_EQ(first_head->account_key, backup_folder::hex(st.export_account_key().value()));
    EXPECT_EQ(first_head->content_key, state().content_key);

    // The key's text comes back once: turning on again finds it synced.
    auto again = backup_folder::turn_folder_backup_on(st, chosen, 600);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_FALSE(again->recovery_key);
    EXPECT_FALSE(again->sealed_key);
    EXPECT_EQ(again->folder_name, on->folder_name);
    EXPECT_EQ(state().content_key, first_head->content_key);

    // The full piece is made at t0, and its age is counted from there. The runs at t0 + 1000 and
    // t0 + 2000 are far inside the day, so they stay incremental.
    const std::int64_t t0 = 10'000;
    auto one = run(t0);
    EXPECT_EQ(one.piece, 1u);
    EXPECT_TRUE(one.full);
    EXPECT_GT(one.records, 10u);
    EXPECT_EQ(piece_files(folder), std::vector<std::string>{"00000001"});
    auto head = open_head(folder, recovery);
    EXPECT_EQ(head->last_piece, 1u);
    EXPECT_EQ(head->full_piece, 1u);
    // The size noted for the full piece is that of the sealed file on disk, not of its plain
    // contents. Later runs measure the incremental pieces against it.
    EXPECT_EQ(state().full_bytes, fs::file_size(folder / "pieces" / "00000001"));
    EXPECT_EQ(state().full_at, t0);

    add_message("m-two", 6000);
    auto two = run(t0 + 1000);
    // The fields are the piece number, the records in it, the files copied and whether it is full.
    // One new message gives piece 2 with one record; the two messages below give piece 3 with two.
    EXPECT_EQ(two, (BackupRun{2, 1, 0, false}));
    add_message("m-three-a", 7000);
    add_message("m-three-b", 7001);
    auto three = run(t0 + 2000);
    EXPECT_EQ(three, (BackupRun{3, 2, 0, false}));
    head = open_head(folder, recovery);
    EXPECT_EQ(head->last_piece, 3u);
    // last_piece moves with each piece while full_piece stays at 1. Together they give the range a
    // restore replays, here pieces 1 to 3.
    EXPECT_EQ(head->full_piece, 1u);

    // Nothing new: no piece, no leftover, nothing to tell.
    auto idle = backup_folder::write_backup(st, t0 + 3000);
    ASSERT_TRUE(idle);
    EXPECT_FALSE(*idle);
    EXPECT_EQ(piece_files(folder), (std::vector<std::string>{"00000001", "00000002", "00000003"}));

    // Pieces 1 to 3 replayed in order give the history of the store.
    auto restored = fresh();
    for (std::uint64_t n = 1; n <= 3; ++n) {
        auto in = import_piece(restored, folder, n, *head);
        ASSERT_TRUE(in) << n << ": " << in.error().message();
    }
    EXPECT_EQ(texts(restored, named_room), texts(st, named_room));
    EXPECT_EQ(texts(restored, unnamed_room), texts(st, unnamed_room));
    // Piece 2 alone holds only its one new message.
    auto only_two = fresh();
    OK(import_piece(only_two, folder, 1, *head));
    auto before_two = texts(only_two, named_room).size();
    OK(import_piece(only_two, folder, 2, *head));
    EXPECT_EQ(texts(only_two, named_room).size(), before_two + 1);

    // A day after the full piece the next one is full again; the older pieces go, but only once
    // a head names the new full piece: a deletion that fails leaves that head in place.
    add_message("m-four", 8000);
    // A directory named head.tmp makes the write of the head fail after piece 4 is already on
    // disk. The old head still names piece 3, and pieces 1 to 3 have to be there for it, so
    // nothing may be deleted yet.
    fs::create_directory(folder / "head.tmp");
    auto no_head = backup_folder::write_backup(st, t0 + 86'400'000);
    ASSERT_FALSE(no_head);
    EXPECT_EQ(piece_files(folder),
              (std::vector<std::string>{"00000001", "00000002", "00000003", "00000004"}));
    EXPECT_EQ(open_head(folder, recovery)->last_piece, 3u);
    fs::remove(folder / "head.tmp");
    fs::remove(folder / "pieces" / "00000002");
    // A directory that is not empty takes the place of piece 2, so deleting that piece fails. By
    // then the new head is written and names piece 4, but the store's state still says 3, because
    // it moves on only when the whole run succeeds.
    fs::create_directories(folder / "pieces" / "00000002" / "in-the-way");
    auto stuck = backup_folder::write_backup(st, t0 + 86'400'000);
    ASSERT_FALSE(stuck);
    EXPECT_EQ(stuck.error().kind(), BackupFolderError::Kind::Write);
    head = open_head(folder, recovery);
    EXPECT_EQ(head->last_piece, 4u);
    EXPECT_EQ(head->full_piece, 4u);
    EXPECT_EQ(state().last_piece, 3u);
    fs::remove_all(folder / "pieces" / "00000002");

    // The state still says 3, so this run makes piece 4 once more over the one left behind, and
    // this time finishes the deletions. Repeating a failed run therefore leaves no gap in the
    // numbers.
    auto four = run(t0 + 86'400'000);
    EXPECT_EQ(four.piece, 4u);
    EXPECT_TRUE(four.full);
    EXPECT_EQ(piece_files(folder), std::vector<std::string>{"00000004"});
    head = open_head(folder, recovery);
    EXPECT_EQ(head->last_piece, 4u);
    EXPECT_EQ(head->full_piece, 4u);
    EXPECT_EQ(state().full_at, t0 + 86'400'000);
    EXPECT_EQ(state().full_bytes, fs::file_size(folder / "pieces" / "00000004"));
    // Piece 4 is replayed with nothing before it: a full piece has to carry the whole history, as
    // the pieces it replaces are gone.
    auto from_four = fresh();
    OK(import_piece(from_four, folder, 4, *head));
    EXPECT_EQ(texts(from_four, named_room), texts(st, named_room));
    EXPECT_EQ(texts(from_four, unnamed_room), texts(st, unnamed_room));
}

// Turning on leaves the history to the first run, which the loop starts at once: until it has
// run the backup holds nothing; its run writes piece 1 (even for an account with no history
// yet), tells how far it got, and notes what the backup holds as of then.
TEST_F(FolderBackupTest, TheFirstRunWritesTheHistoryAndNotesWhatTheBackupHolds) {
    auto on = backup_folder::turn_folder_backup_on(st, chosen, 100);
    ASSERT_TRUE(on) << on.error().message();
    EXPECT_TRUE(backup_folder::first_piece_due(st).value());
    EXPECT_EQ(state().held_at, 0);
    EXPECT_EQ(open_head(on->folder, *on->recovery_key)->last_piece, 0u);

    // One file of m-hello is kept on this device.
    auto kept = keep::kept_path(st, named_room, "ref-photo");
    ASSERT_TRUE(kept);
    fs::create_directories(kept->parent_path());
    // The run counts these 40 plain bytes as a copied file although they were never sealed, so
    // copying kept files does not depend on opening them.
    test_support::write_file(*kept, std::string(40, 'k'));
    OK(st.mark_file_kept(named_room, "ref-photo", 50));

    std::vector<std::uint64_t> told;
    auto first =
        backup_folder::write_backup(st, 2000, [&](std::uint64_t bytes) { told.push_back(bytes); });
    ASSERT_TRUE(first && *first) << (first ? "nothing written" : first.error().message());
    EXPECT_EQ((*first)->piece, 1u);
    EXPECT_EQ((*first)->files_copied, 1u);
    ASSERT_FALSE(told.empty());
    // Progress is told in plain bytes and ends at the plain size of the piece, which is worked out
    // from the size of the sealed file. Comparing it with the sealed size itself would be wrong.
    EXPECT_EQ(told.back(),
              backup_folder::piece_plain_size(fs::file_size(on->folder / "pieces" / "00000001")));
    EXPECT_FALSE(backup_folder::first_piece_due(st).value());
    std::uint64_t messages = 0;
    for (const auto &room : {named_room, unnamed_room})
        for (const auto &m : st.messages(room).value())
            messages += m.deleted ? 0 : 1;
    const BackupState after = state();
    EXPECT_EQ(after.held_messages, messages);
    EXPECT_EQ(after.held_rooms, 2u);
    EXPECT_EQ(after.held_files, 1u);
    EXPECT_EQ(after.held_at, 2000);

    // A later piece moves "as of" on.
    add_message("m-later", 9000);
    EXPECT_EQ(run(3000).piece, 2u);
    EXPECT_EQ(state().held_messages, messages + 1);
    EXPECT_EQ(state().held_at, 3000);

    // An account with no rooms or messages yet gets its piece 1 as well (its own key's pin),
    // so that its head names a piece.
    auto empty = fresh();
    auto empty_on = backup_folder::turn_folder_backup_on(empty, dir / "other", 100);
    ASSERT_TRUE(empty_on) << empty_on.error().message();
    auto empty_run = backup_folder::write_backup(empty, 200);
    ASSERT_TRUE(empty_run && *empty_run);
    EXPECT_EQ((*empty_run)->piece, 1u);
    EXPECT_EQ(open_head(empty_on->folder, *empty_on->recovery_key)->last_piece, 1u);
    EXPECT_FALSE(backup_folder::first_piece_due(empty).value());
    // Nothing new after it: no second piece.
    auto idle = backup_folder::write_backup(empty, 300);
    ASSERT_TRUE(idle);
    EXPECT_FALSE(*idle);
}

TEST_F(FolderBackupTest, EveryPieceIsSealedUnderAKeyOfItsOwn) {
    auto on = backup_folder::turn_folder_backup_on(st, chosen, 100);
    ASSERT_TRUE(on) << on.error().message();
    // Taken before piece 1 exists, so storing it back below makes the next run believe that piece
    // 1 is still to be written. That run uses the same time and history, which leaves the sealing
    // as the thing that can differ.
    const auto before = state();
    EXPECT_EQ(run(1000).piece, 1u);
    const auto piece = on->folder / "pieces" / "00000001";
    const auto first = test_support::read_file(piece);
    // Piece 1 written again over the same history, as a run repeats after a failure.
    OK(backup_folder::store_state(st, before));
    EXPECT_EQ(run(1000).piece, 1u);
    const auto second = test_support::read_file(piece);
    ASSERT_EQ(first.size(), second.size());
    EXPECT_EQ(first.size(), state().full_bytes);

    // Both open, to the same lines after the header (which holds the time it was made).
    auto head = open_head(on->folder, *on->recovery_key);
    ASSERT_TRUE(head);
    // Opens sealed bytes held in memory by writing them to a scratch file, since the opener reads
    // from a file. The first version of the piece is no longer on disk at this point: the second
    // run wrote over it.
    auto plain_of = [&](const std::vector<std::uint8_t> &sealed) {
        test_support::write_file(dir / "copy", std::string(sealed.begin(), sealed.end()));
        auto in = files::File::open_read(dir / "copy");
        EXPECT_TRUE(in);
        auto opener = files::Opener::with_kept_key(
            std::move(*in), backup_folder::fixed32(head->content_key, "key").value(),
            crypto::sha256(sealed), backup_folder::piece_plain_size(sealed.size()).value());
        EXPECT_TRUE(opener);
        auto plain = opener->read_to_end();
        EXPECT_TRUE(plain) << plain.error().message();
        return plain.value_or(files::Bytes{});
    };
    const auto plain_one = plain_of(first), plain_two = plain_of(second);
    ASSERT_EQ(plain_one.size(), plain_two.size());
    // Index of the first byte after the header line: with the line break at index 90, the body
    // starts at 91. The header is left out because its time of making may differ between the two
    // runs.
    const auto body = std::find(plain_one.begin(), plain_one.end(), '\n') - plain_one.begin() + 1;
    ASSERT_TRUE(std::equal(plain_one.begin() + body, plain_one.end(), plain_two.begin() + body));
    ASSERT_GT(plain_one.size() - body, 200u);

    // Under one key and nonce, equal plain bytes would seal to equal bytes; here the salts
    // differ and so does nearly every sealed byte of the equal part.
    const std::size_t salt = files::salt_size;
    EXPECT_FALSE(std::equal(first.begin(), first.begin() + salt, second.begin()));
    std::size_t same = 0, count = 0;
    // The sealed file starts with the salt, so plain byte i is looked up at salt + i, for the
    // first 65,536 plain bytes at most. Unrelated bytes agree about once in 256, far below the
    // limit of one in 16: of 3,200 bytes some 12 would match by chance, while 200 would fail the
    // test.
    for (auto i = static_cast<std::size_t>(body); i < plain_one.size() && i < 65'536; ++i, ++count)
        same += first[salt + i] == second[salt + i];
    EXPECT_LT(same, count / 16) << same << " of " << count;

    // A changed salt byte, or a changed sealed byte, does not open.
    for (std::size_t at : {std::size_t{0}, salt - 1, salt + 5}) {
        SCOPED_TRACE(at);
        auto changed = second;
        changed[at] ^= 0x01;
        test_support::write_file(piece, std::string(changed.begin(), changed.end()));
        auto into = fresh();
        auto refused = import_piece(into, on->folder, 1, *head);
        ASSERT_FALSE(refused);
        EXPECT_NE(refused.error().message().find("did not open"), std::string::npos)
            << refused.error().message();
    }
    // The untouched bytes go back and import well, which shows that the flipped bit alone caused
    // the refusals above.
    test_support::write_file(piece, std::string(second.begin(), second.end()));
    auto into = fresh();
    OK(import_piece(into, on->folder, 1, *head));
}

TEST_F(FolderBackupTest, PieceRuleBoundsAgeAndSizeOfWhatARestoreReplays) {
    const std::int64_t t0 = 1'000'000;
    // Each case plants a state after a real first piece and looks at whether the next one is full.
    // A full piece is due once 86,400,000 ms have passed since the last, or once the pieces after
    // it exceed twice its size: against 1000 bytes, 2000 still pass and 2001 do not. A full_at of
    // 0 means that no time is known, not a very old piece, and a clock set back gives no age
    // either.
    struct Case {
        const char *name;
        std::int64_t full_at;     // set after the first piece
        std::uint64_t full_bytes; // set after the first piece, with a piece 2 of `since` bytes
        std::uint64_t since;
        std::int64_t now;
        bool full;
    } cases[] = {
        {"a day less a millisecond", t0, 0, 0, t0 + 86'399'999, false},
        {"a day", t0, 0, 0, t0 + 86'400'000, true},
        {"no time known", 0, 0, 0, t0 + 10 * 86'400'000ll, false},
        {"the clock went back", t0, 0, 0, t0 - 5'000, false},
        {"twice the full piece", t0, 1000, 2000, t0 + 1, false},
        {"twice and a byte", t0, 1000, 2001, t0 + 1, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir own;
        auto s = open_store(own / "s.db");
        fill(s);
        auto on = backup_folder::turn_folder_backup_on(s, own.path(), t0);
        ASSERT_TRUE(on) << on.error().message();
        auto first = backup_folder::write_backup(s, t0);
        ASSERT_TRUE(first && *first && (*first)->full);
        auto state = backup_folder::read_state(s).value().value();
        // Zero in the table leaves the real size and the single piece alone, for the cases about
        // age. Otherwise the state claims a full piece of c.full_bytes and a last piece 2, so the
        // run ahead is number 3.
        if (c.full_bytes > 0) {
            // Piece 2 stands for incremental pieces of that size; only its size counts here.
            test_support::write_file(on->folder / "pieces" / "00000002", std::string(c.since, 'x'));
            state.full_bytes = c.full_bytes;
            state.last_piece = 2;
        }
        state.full_at = c.full_at;
        OK(backup_folder::store_state(s, state));
        // Gives the run something to write. Without it the cases that expect an incremental piece
        // would find nothing new and return no run at all.
        OK(store::insert_message(
            s.conn(), a_message("m-new", named_room, quinn + "/tablet", 9000, "new"), {}));
        auto next = backup_folder::write_backup(s, c.now);
        ASSERT_TRUE(next && *next) << (next ? "nothing" : next.error().message());
        EXPECT_EQ((*next)->full, c.full);
        EXPECT_EQ((*next)->piece, state.last_piece + 1);
        // A full piece makes all the earlier ones unnecessary, the planted piece 2 included, so
        // its own file is the one left.
        if (c.full) {
            EXPECT_EQ(piece_files(on->folder),
                      std::vector<std::string>{backup_folder::piece_name(state.last_piece + 1)});
        }
    }
}

TEST_F(FolderBackupTest, OffAndOnContinuesTheFolderAndANewKeyRewritesOnlyTheHead) {
    auto on = backup_folder::turn_folder_backup_on(st, chosen, 100);
    ASSERT_TRUE(on) << on.error().message();
    EXPECT_EQ(run(1000).piece, 1u);
    const auto content_key = state().content_key;
    // Plants an error from an earlier run, to show that turning off clears it. A run tried while
    // the backup is off fails with kind Off but is not recorded either, so being off does not show
    // as a failure.
    OK(st.set_local_setting("backup.last_error", json::Sorted{{"at", 1}, {"reason", "x"}}));

    OK(backup_folder::turn_folder_backup_off(st));
    EXPECT_FALSE(backup_folder::folder_backup_on(st).value());
    EXPECT_FALSE(backup_folder::last_error(st).value());
    auto off = backup_folder::write_backup(st, 2000);
    ASSERT_FALSE(off);
    EXPECT_EQ(off.error().kind(), BackupFolderError::Kind::Off);
    EXPECT_FALSE(backup_folder::last_error(st).value());
    EXPECT_FALSE(backup_folder::head_needs_rewrite(st).value());

    // The store still has the key and the state, so turning on in the same chosen folder continues
    // there: no recovery text comes back, and the next piece is number 2 and incremental.
    auto back = backup_folder::turn_folder_backup_on(st, chosen, 3000);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->folder_name, on->folder_name);
    EXPECT_FALSE(back->recovery_key);
    EXPECT_EQ(state().content_key, content_key);
    add_message("m-after", 6000);
    EXPECT_EQ(run(4000), (BackupRun{2, 1, 0, false}));

    // A new recovery key: the next run has nothing new but writes the head under the new key.
    auto fresh_key = backup_folder::new_recovery_key(st);
    ASSERT_TRUE(fresh_key) << fresh_key.error().message();
    EXPECT_EQ(fresh_key->recovery_key.size(), 39u);
    EXPECT_FALSE(fresh_key->sealed_key.empty());
    EXPECT_EQ(st.local_setting(backup_folder::pending_key_setting).value(),
              json::Sorted(encoding::b64(fresh_key->sealed_key)));
    // The head on disk is still sealed under the old key until a run rewrites it, so the new text
    // does not open it yet. The store remembers that the rewrite is due.
    EXPECT_TRUE(backup_folder::head_needs_rewrite(st).value());
    EXPECT_FALSE(open_head(on->folder, fresh_key->recovery_key));
    const auto pieces_before = piece_files(on->folder);
    // A run with no piece number that is still a run: it wrote the head and nothing else. The
    // pieces are opened with the content key inside the head and not with the recovery key, so
    // they can stay as they are.
    EXPECT_EQ(run(5000), (BackupRun{std::nullopt, 0, 0, false}));
    EXPECT_EQ(piece_files(on->folder), pieces_before);
    auto head = open_head(on->folder, fresh_key->recovery_key);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->last_piece, 2u);
    EXPECT_EQ(head->at, 5000);
    EXPECT_FALSE(backup_folder::head_needs_rewrite(st).value());
    auto idle = backup_folder::write_backup(st, 6000);
    ASSERT_TRUE(idle);
    EXPECT_FALSE(*idle);

    // Another chosen folder starts another backup folder.
    const fs::path elsewhere = dir / "elsewhere";
    // The folder does not exist yet and is made by turning on. The name, the content key and the
    // piece count start anew, but the recovery key belongs to the account: the text made above
    // opens the new folder's head too.
    auto moved = backup_folder::turn_folder_backup_on(st, elsewhere, 7000);
    ASSERT_TRUE(moved) << moved.error().message();
    EXPECT_NE(moved->folder_name, on->folder_name);
    EXPECT_NE(state().content_key, content_key);
    EXPECT_EQ(state().last_piece, 0u);
    EXPECT_EQ(run(8000).piece, 1u);
    EXPECT_EQ(open_head(moved->folder, fresh_key->recovery_key)->full_piece, 1u);

    // A backup folder that lost its pieces starts over with a new content key.
    fs::remove_all(moved->folder / "pieces");
    auto anew = backup_folder::turn_folder_backup_on(st, elsewhere, 9000);
    ASSERT_TRUE(anew);
    EXPECT_EQ(anew->folder_name, moved->folder_name);
    EXPECT_EQ(state().last_piece, 0u);
}

TEST_F(FolderBackupTest, ATurnOnThatFailsKeepsNoKeyNobodySaw) {
    // A file where "quendal-backup" goes stops the turn-on after the key was made.
    test_support::write_file(chosen / "quendal-backup", "not a folder");
    auto blocked = backup_folder::turn_folder_backup_on(st, chosen, 100);
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().kind(), BackupFolderError::Kind::Write);
    // The key must not stay behind. A later turn-on would take it for one already shown and return
    // no recovery text, leaving a backup that nobody has the words to open.
    EXPECT_FALSE(st.setting("backup.key").value());
    EXPECT_FALSE(backup_folder::folder_backup_on(st).value());
    fs::remove(chosen / "quendal-backup");

    // Storing the key itself fails: the backup is off again.
    OK(st.conn().run("CREATE TEMP TRIGGER no_key BEFORE INSERT ON settings "
                     "BEGIN SELECT RAISE(ABORT, 'the disk is full'); END"));
    auto unsealed = backup_folder::turn_folder_backup_on(st, chosen, 200);
    ASSERT_FALSE(unsealed);
    EXPECT_EQ(unsealed.error().kind(), BackupFolderError::Kind::Store);
    EXPECT_NE(unsealed.error().message().find("the disk is full"), std::string::npos);
    EXPECT_FALSE(st.setting("backup.key").value());
    EXPECT_FALSE(backup_folder::folder_backup_on(st).value());
    OK(st.conn().run("DROP TRIGGER temp.no_key"));

    // With both obstacles gone the turn-on shows a key, and that text opens the head written now
    // as well as the one the first run writes. The text shown therefore belongs to the key the
    // store kept.
    auto shown = backup_folder::turn_folder_backup_on(st, chosen, 300);
    ASSERT_TRUE(shown) << shown.error().message();
    ASSERT_TRUE(shown->recovery_key);
    auto head = open_head(shown->folder, *shown->recovery_key);
    ASSERT_TRUE(head);
    EXPECT_EQ(run(400).piece, 1u);
    EXPECT_EQ(open_head(shown->folder, *shown->recovery_key)->last_piece, 1u);
}

TEST_F(FolderBackupTest, KeptFilesAreCopiedWholeOnceAndCutCopiesAgain) {
    // Kept, sealed copies of files of the named room; "m-hello" carries the first two.
    std::map<std::string, std::vector<std::uint8_t>> kept;
    // Makes a real sealed file at the place the store expects it, then marks it kept at the given
    // time. The file is finished before it is marked or read back. Its random key is thrown away,
    // as the tests compare sealed bytes and do not open the copies.
    auto keep_file = [&](const std::string &ref, int size, std::int64_t at) {
        auto path = keep::kept_path(st, named_room, ref).value();
        fs::create_directories(path.parent_path());
        auto f = files::File::create(path);
        ASSERT_TRUE(f);
        auto sealer = files::Sealer::with_key(std::move(*f), crypto::random_secret(32));
        ASSERT_TRUE(sealer);
        OK(sealer->write_all(crypto::random_bytes(size)));
        OK(std::move(*sealer).finish());
        OK(st.mark_file_kept(named_room, ref, at));
        kept[ref] = test_support::read_file(path);
    };
    keep_file("ref-photo", 70'000, 1000);
    keep_file("ref-doc", 10, 1000);
    auto on = backup_folder::turn_folder_backup_on(st, chosen, 100);
    ASSERT_TRUE(on) << on.error().message();
    auto copy_of = [&](const std::string &ref) {
        return on->folder / "files" / named_room / keep::kept_name(ref);
    };
    // Leaves the copy at exactly 1000 bytes. resize_file also lengthens a shorter file with zero
    // bytes, so what matters for the small files is that the size no longer matches the kept one,
    // not that bytes were lost.
    auto cut = [&](const std::string &ref) { fs::resize_file(copy_of(ref), 1000); };
    const std::int64_t t0 = 1000;
    EXPECT_EQ(run(t0).files_copied, 2u);
    for (const auto &[ref, bytes] : kept)
        EXPECT_EQ(test_support::read_file(copy_of(ref)), bytes) << ref;

    // Between full pieces a run looks only at files kept since the last one: a copy cut short
    // waits, a file kept since is copied, with a piece and without one.
    cut("ref-photo");
    // Same size, wrong contents. Copies are judged by their size, so even the full piece further
    // down leaves this one as it is.
    test_support::write_file(copy_of("ref-doc"), std::string(kept["ref-doc"].size(), 'z'));
    add_message("m-later", 6000);
    OK(store::insert_files(st.conn(), named_room, "m-later",
                           {snapshot_fixture::file("later.bin", "ref-later", 3)}));
    keep_file("ref-later", 500, 2000);
    // A message with a file makes two records where a plain message makes one. The one file copied
    // is ref-later; the photo that was cut was kept before the last run and is not looked at.
    EXPECT_EQ(run(t0 + 1000), (BackupRun{2, 2, 1, false}));
    EXPECT_EQ(test_support::read_file(copy_of("ref-later")), kept["ref-later"]);
    EXPECT_EQ(fs::file_size(copy_of("ref-photo")), 1000u);
    keep_file("ref-later", 500, 3000); // kept again, as after thinning and a new download
    fs::remove(copy_of("ref-later"));
    EXPECT_EQ(run(t0 + 2000), (BackupRun{std::nullopt, 0, 1, false}));
    EXPECT_EQ(state().kept_mark, store::kept_copies_mark_in(st.conn()).value());
    auto idle = backup_folder::write_backup(st, t0 + 3000);
    ASSERT_TRUE(idle);
    EXPECT_FALSE(*idle);

    // A full piece looks at every copy: the one cut short is copied again, the one of the right
    // size is left alone whatever it holds, and nothing is left under a temporary name.
    auto full = run(t0 + 86'400'000);
    EXPECT_TRUE(full.full);
    EXPECT_EQ(full.files_copied, 1u);
    EXPECT_EQ(test_support::read_file(copy_of("ref-photo")), kept["ref-photo"]);
    EXPECT_EQ(test_support::read_file(copy_of("ref-doc")),
              std::vector<std::uint8_t>(kept["ref-doc"].size(), 'z'));
    for (const auto &e : fs::directory_iterator(on->folder / "files" / named_room))
        EXPECT_EQ(e.path().extension(), "") << e.path();

    // So does the first run after turning on again in the same folder.
    OK(backup_folder::turn_folder_backup_off(st));
    cut("ref-later");
    auto back = backup_folder::turn_folder_backup_on(st, chosen, t0 + 86'401'000);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->folder, on->folder);
    // Turning on again makes the next run look at every copy, as a folder may have changed while
    // the backup was off. There are no new records, so the run has no piece and tells of one file.
    EXPECT_EQ(run(t0 + 86'402'000), (BackupRun{std::nullopt, 0, 1, false}));
    EXPECT_EQ(test_support::read_file(copy_of("ref-later")), kept["ref-later"]);

    // A run that fails after copying keeps the old mark: the next one looks at the file again.
    add_message("m-last", 7000);
    OK(store::insert_files(st.conn(), named_room, "m-last",
                           {snapshot_fixture::file("late.bin", "ref-late", 4)}));
    keep_file("ref-late", 300, 4000);
    // Makes the head fail once more, after the file was copied. Had the mark moved on all the
    // same, the copy damaged below would go unnoticed until the next full piece.
    fs::create_directory(on->folder / "head.tmp");
    ASSERT_FALSE(backup_folder::write_backup(st, t0 + 86'403'000));
    EXPECT_EQ(test_support::read_file(copy_of("ref-late")), kept["ref-late"]);
    fs::remove(on->folder / "head.tmp");
    cut("ref-late");
    EXPECT_EQ(run(t0 + 86'404'000).files_copied, 1u);
    EXPECT_EQ(test_support::read_file(copy_of("ref-late")), kept["ref-late"]);
    EXPECT_EQ(state().kept_mark, store::kept_copies_mark_in(st.conn()).value());

    // A file no longer kept is not copied.
    OK(st.clear_file_kept(named_room, "ref-photo"));
    fs::remove(copy_of("ref-photo"));
    auto after = backup_folder::write_backup(st, t0 + 86'405'000);
    ASSERT_TRUE(after);
    EXPECT_FALSE(*after);
    // Called directly, past the runs, to show that the copying step itself finds nothing to do
    // once the file is no longer marked as kept.
    auto all = backup_folder::copy_new_kept_files(st, on->folder);
    ASSERT_TRUE(all) << all.error().message();
    EXPECT_EQ(*all, 0u);
}

// What changes in messages the pieces hold goes into the next incremental piece: a deletion,
// an edit, a hidden flag, a file or a reaction added. A restore of the full piece and the
// pieces after it gives the store as it is. Only a message gone from the store makes the next
// piece full. The store's log of the changes keeps only those not written yet.
TEST_F(FolderBackupTest, ChangesInPlaceGoIntoTheNextIncrementalPiece) {
    auto on = backup_folder::turn_folder_backup_on(st, chosen, 100);
    ASSERT_TRUE(on) << on.error().message();
    const auto key = backup::RecoveryKey::parse(*on->recovery_key).value();
    EXPECT_EQ(run(1000).piece, 1u);
    EXPECT_FALSE(backup_folder::changed_in_place_since_piece(st).value());
    // Counts the changes waiting for the next piece, anew at each call. A successful run has to
    // bring it back to 0, whether its piece is full or incremental.
    auto logged = [&] { return st.conn().query_int("SELECT count(*) FROM message_changes"); };
    EXPECT_EQ(logged().value(), 0) << "the full piece carries every change before it";

    // Restores the backup into a fresh store, as a new computer does.
    auto restored = [&] {
        // Goes through the head, as a real restore does, and not through pieces picked by the
        // test. Empty notes mean that the restore had nothing to remark on.
        auto into = fresh();
        auto report = backup_folder::restore_from_folder(into, on->folder, key.bytes());
        EXPECT_TRUE(report) << report.error().message();
        EXPECT_TRUE(report && report->notes.empty());
        return into;
    };
    // An id that is not in the room gives a default message with an empty id, which is how the
    // check on the removed post further down tells that it is gone.
    auto message = [](store::Store &in, const std::string &room, const std::string &id) {
        for (auto &m : in.messages(room).value())
            if (m.id == id)
                return m;
        return store::Message{};
    };

    // A deletion as it arrives: the message's parts go and its row is rewritten.
    for (const char *sql : {"DELETE FROM message_files WHERE message_id = 'm-hello'",
                            "DELETE FROM attachments WHERE message_id = 'm-hello'",
                            "DELETE FROM reactions WHERE message_id = 'm-hello'"})
        OK(st.conn().run(sql));
    OK(store::delete_mentions(st.conn(), named_room, "m-hello"));
    OK(store::delete_search_rows(st.conn(), "m-hello"));
    // The row stays, emptied and flagged, so this is a change to a message and not a message gone.
    // That is why the next piece can be incremental and pieces 1 and 2 both remain.
    OK(st.conn().run("UPDATE messages SET text = '', first_text = '', deleted = 1 WHERE id = ?1",
                     std::string("m-hello")));
    EXPECT_TRUE(backup_folder::changed_in_place_since_piece(st).value());
    auto two = run(2000);
    EXPECT_EQ(two.piece, 2u);
    EXPECT_FALSE(two.full);
    EXPECT_EQ(piece_files(on->folder), (std::vector<std::string>{"00000001", "00000002"}));
    EXPECT_FALSE(backup_folder::changed_in_place_since_piece(st).value());
    EXPECT_EQ(logged().value(), 0);
    {
        auto back = restored();
        // Piece 1 still holds the old text and files, and piece 2 is replayed over it. The later
        // version has to replace the text and also take away the files and the search entries that
        // came with the first.
        const auto hello = message(back, named_room, "m-hello");
        EXPECT_TRUE(hello.deleted);
        EXPECT_EQ(hello.text, "");
        EXPECT_TRUE(back.search("hello", {}).value().empty());
        EXPECT_TRUE(back.files(named_room, "m-hello").value().empty());
    }

    // Each change alters the store, and its check looks at a store restored afterwards. They run
    // in table order and build on one another: the last takes back the reaction added just before
    // it, and the hidden flag set by the second is relied on at the end of the test.
    struct Change {
        const char *name;
        std::function<void()> make;
        std::function<void(store::Store &)> check;
    } changes[] = {
        {"an edit",
         [&] {
             OK(st.conn().run(
                 "UPDATE messages SET first_text = text, text = 'changed' WHERE id = 'm-edited'"));
         },
         [&](store::Store &back) {
             EXPECT_EQ(message(back, named_room, "m-edited").text, "changed");
             EXPECT_FALSE(back.search("changed", {}).value().empty());
         }},
        {"a hidden flag",
         [&] {
             OK(st.conn().run("UPDATE messages SET hidden_suspicious = 1 WHERE id = 'm-agent'"));
         },
         [&](store::Store &back) {
             EXPECT_TRUE(message(back, named_room, "m-agent").hidden_suspicious);
         }},
        {"a file of an older message",
         [&] {
             OK(store::insert_files(st.conn(), named_room, "m-edited",
                                    {file("later.pdf", "ref-later", 3)}));
         },
         [&](store::Store &back) {
             const auto files = back.files(named_room, "m-edited").value();
             ASSERT_EQ(files.size(), 1u);
             EXPECT_EQ(files[0].name, "later.pdf");
         }},
        {"a reaction on an older message",
         [&] { add_reaction(st.conn(), "m-agent", rana, "\xF0\x9F\x91\x8D"); },
         [&](store::Store &back) {
             EXPECT_EQ(back.conn()
                           .query_int("SELECT count(*) FROM reactions WHERE message_id = 'm-agent'")
                           .value(),
                       1);
         }},
        {"a reaction taken back",
         [&] { OK(st.conn().run("DELETE FROM reactions WHERE message_id = 'm-agent'")); },
         [&](store::Store &back) {
             EXPECT_EQ(back.conn()
                           .query_int("SELECT count(*) FROM reactions WHERE message_id = 'm-agent'")
                           .value(),
                       0);
         }},
    };
    std::int64_t now = 3000;
    // Number of the latest piece, starting at 2, the piece with the deletion. The five changes
    // give pieces 3 to 7 at times 4000 to 8000. No piece is deleted on the way, so n is also the
    // number of files in the folder.
    std::uint64_t n = 2;
    for (const auto &c : changes) {
        SCOPED_TRACE(c.name);
        c.make();
        EXPECT_TRUE(backup_folder::changed_in_place_since_piece(st).value());
        auto r = run(now += 1000);
        EXPECT_EQ(r.piece, ++n);
        EXPECT_FALSE(r.full);
        EXPECT_EQ(piece_files(on->folder).size(), n) << "no piece was deleted";
        EXPECT_EQ(logged().value(), 0);
        auto back = restored();
        c.check(back);
    }

    // A message gone from the store: the next piece is full, and the older pieces go.
    OK(st.forget_failed_post(named_room, "m-failed"));
    auto removed = run(now += 1000);
    EXPECT_TRUE(removed.full);
    EXPECT_EQ(piece_files(on->folder), std::vector<std::string>{backup_folder::piece_name(n + 1)});
    auto after_removal = restored();
    EXPECT_TRUE(message(after_removal, named_room, "m-failed").id.empty());

    // Setting a flag to what it was changes nothing.
    OK(st.conn().run("UPDATE messages SET hidden_suspicious = 1 WHERE id = 'm-agent'"));
    EXPECT_FALSE(backup_folder::changed_in_place_since_piece(st).value());
}

// A post with a file as the program posts it: shown waiting, then sealed under the same id
// once its file is up, which replaces the shown row. The run after it writes an incremental
// piece, and a restore has the post with its file.
TEST_F(FolderBackupTest, APostWithAFileGoesIntoAnIncrementalPiece) {
    ASSERT_TRUE(st.create_room("room-posts", "Posts"));
    auto on = backup_folder::turn_folder_backup_on(st, chosen, 100);
    ASSERT_TRUE(on) << on.error().message();
    EXPECT_TRUE(run(1000).full);

    auto waiting = store::waiting_upload_path(st, "p-1", 0);
    fs::create_directories(waiting.parent_path());
    auto out = files::File::create(waiting);
    ASSERT_TRUE(out);
    // The file is sealed where the store looks for a waiting upload of post p-1, number 0. The
    // key, the hash and both sizes that come back go into the queued post, and the restored file
    // is checked against the same hash.
    auto sealed = files::encrypt(std::vector<std::uint8_t>(300, 'f'), *out);
    ASSERT_TRUE(sealed);
    store::WaitingFile f{"plan.txt",
                         "text/plain",
                         sealed->plain_size,
                         sealed->sealed_size,
                         encoding::hex(sealed->key),
                         encoding::hex(sealed->sha256),
                         std::nullopt};
    OK(store::queue_upload_wait(st, "room-posts", "p-1", "the plan", {}, {f}, 1500));
    // The shown post goes into a piece while its file is still on its way.
    auto shown = run(2000);
    EXPECT_EQ(shown.piece, 2u);
    EXPECT_FALSE(shown.full);
    // The reference comes first and the sealing second, since the sealed post carries it: it is
    // the reference that the restored file shows below.
    OK(store::record_waiting_upload(st, "p-1", 0, "ref-p-1"));
    OK(store::seal_upload_wait(st, "room-posts", "p-1", no_screen));
    auto posted = run(3000);
    EXPECT_EQ(posted.piece, 3u);
    EXPECT_FALSE(posted.full) << "the sealed post replaced its shown row in place";
    EXPECT_EQ(piece_files(on->folder),
              (std::vector<std::string>{"00000001", "00000002", "00000003"}));

    auto into = fresh();
    auto key = backup::RecoveryKey::parse(*on->recovery_key).value();
    auto report = backup_folder::restore_from_folder(into, on->folder, key.bytes());
    ASSERT_TRUE(report) << report.error().message();
    EXPECT_TRUE(report->notes.empty());
    const auto files = into.files("room-posts", "p-1").value();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].ref, "ref-p-1");
    EXPECT_EQ(files[0].sha256, encoding::hex(sealed->sha256));
    // Equal lists also show that the restore has the post once, not the shown row and the sealed
    // one side by side.
    EXPECT_EQ(texts(into, "room-posts"), texts(st, "room-posts"));
}

TEST_F(FolderBackupTest, AFailedRunIsRecordedUntilAGoodOne) {
    auto on = backup_folder::turn_folder_backup_on(st, chosen, 100);
    ASSERT_TRUE(on) << on.error().message();
    // A run does not make a missing pieces folder again but fails and says which folder is gone.
    // The reason is stored with the time of the run, 1234, and stays until a run succeeds.
    fs::remove_all(on->folder / "pieces");
    auto failed = backup_folder::write_backup(st, 1234);
    ASSERT_FALSE(failed);
    const std::string reason = "the backup folder could not be written: the pieces folder of the "
                               "backup folder " +
                               on->folder_name + " is gone";
    EXPECT_EQ(failed.error().message(), reason);
    EXPECT_EQ(backup_folder::last_error(st).value(),
              (std::optional<std::pair<std::string, std::int64_t>>({reason, 1234})));

    fs::create_directories(on->folder / "pieces");
    EXPECT_EQ(run(2000).piece, 1u);
    EXPECT_FALSE(backup_folder::last_error(st).value());

    fs::remove_all(on->folder);
    auto gone = backup_folder::write_backup(st, 3000);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().message(), "the backup folder could not be written: the backup folder " +
                                          on->folder_name + " is gone");
    // The backup stays on while its state is gone, so the run fails differently from one that is
    // off. This failure is recorded, and it replaces the one noted at 3000.
    OK(st.remove_local_setting("backup.state"));
    auto no_state = backup_folder::write_backup(st, 4000);
    ASSERT_FALSE(no_state);
    EXPECT_EQ(no_state.error().text(),
              "this device's backup state is missing; turn the backup on again");
    EXPECT_EQ(backup_folder::last_error(st).value()->first, no_state.error().message());
}

TEST_F(FolderBackupTest, TurningOnNeedsAnIdentityAndAnAccountKey) {
    // Opened directly and not through the fixture's helper, so the store has neither an identity
    // nor an account key. Turning on reports the missing identity, and asking for a new recovery
    // key reports the missing account key.
    auto bare = store::Store::open(dir / "bare.db", test_support::key(), false);
    ASSERT_TRUE(bare);
    auto none = backup_folder::turn_folder_backup_on(*bare, chosen, 1);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().kind(), BackupFolderError::Kind::NoIdentity);
    auto no_key = backup_folder::new_recovery_key(*bare);
    ASSERT_FALSE(no_key);
    EXPECT_EQ(no_key.error().kind(), BackupFolderError::Kind::NoAccountKey);
}

TEST(FolderBackupHelpers, NamesDisksAndPieceFolders) {
    // Accented letters and blanks are dropped, which leaves nothing here, so the fallback "device"
    // is used. The second name keeps its letters, digits, underscore and hyphen and loses the
    // apostrophe, the blank and the slash; a slash would split the folder name in two.
    EXPECT_EQ(backup_folder::clean_device_name("  \xc3\xa9\xc3\xa9  "), "device");
    EXPECT_EQ(backup_folder::clean_device_name("Pat's Laptop_2-b/x"), "PatsLaptop_2-bx");
    // The device is everything after the first slash, so a device name may hold slashes itself. An
    // identity without a slash is an error, not an empty device.
    EXPECT_EQ(backup_folder::device_of_identity("p/desk/x").value(), "desk/x");
    EXPECT_EQ(backup_folder::device_of_identity("p").error().kind(),
              BackupFolderError::Kind::NoIdentity);
    EXPECT_TRUE(std::regex_match(backup_folder::random_folder_suffix().value(),
                                 std::regex("[0-9a-f]{12}")));
    EXPECT_EQ(backup_folder::random_content_key().value().size(), 32u);

    TempDir dir;
    fs::create_directories(dir / "a");
    fs::create_directories(dir / "b");
    EXPECT_TRUE(backup_folder::same_disk(dir / "a", dir / "b").value());
    // A path that does not exist is an error and not the answer "another disk". The message names
    // just the last part of the path.
    auto missing = backup_folder::same_disk(dir / "a", dir / "nowhere");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(),
              "the backup folder could not be read: nowhere could not be read: " +
                  std::make_error_code(std::errc::no_such_file_or_directory).message());

    const fs::path pieces = dir / "pieces";
    // Each size is twice the one before, so a sum tells exactly which files were counted.
    fs::create_directories(pieces);
    for (const auto &[name, size] :
         {std::pair{"00000001", 10}, std::pair{"00000002", 20}, std::pair{"+3", 40},
          std::pair{"00000004.tmp", 80}, std::pair{"notes", 160}, std::pair{"100000000", 320}})
        test_support::write_file(pieces / name, std::string(size, 'p'));
    // The lower bound is left out and the upper one is counted: 20 + 40 = 60, so "+3" is read as
    // number 3. Over the wide range 10 + 20 + 40 + 320 = 390, which leaves out the temporary file
    // and the notes but takes the nine-digit name. backup_bytes counts every file whatever its
    // name, 630 in all.
    EXPECT_EQ(backup_folder::pieces_since_full_bytes(pieces, 1, 3), 60u);
    EXPECT_EQ(backup_folder::pieces_since_full_bytes(pieces, 0, 100000000), 390u);
    EXPECT_EQ(backup_folder::pieces_since_full_bytes(dir / "none", 0, 9), 0u);
    EXPECT_EQ(backup_folder::backup_bytes(dir.path()), 630u);
    EXPECT_EQ(backup_folder::backup_bytes(dir / "none"), 0u);

    // The bound itself is kept: pieces 1 and 2 go and "+3" stays, as do the names that are not
    // piece numbers. A folder that is missing is an error here, while the size functions above
    // give 0 for it.
    OK(backup_folder::delete_pieces_below(pieces, 3));
    std::vector<std::string> left;
    for (const auto &e : fs::directory_iterator(pieces))
        left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"+3", "00000004.tmp", "100000000", "notes"}));
    EXPECT_FALSE(backup_folder::delete_pieces_below(dir / "none", 3));
}

} // namespace
