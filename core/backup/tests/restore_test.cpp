/*
 * Writes a small history into a backup folder, restores it into other stores and compares the two
 * sides. The recovery key opens the folder's head, the head names the range of pieces to read, and
 * kept files come back in a separate step that works from the messages already restored. A head
 * that is refused must leave the store untouched, while a bad piece or file costs a note and its
 * own content. The fixture's setup makes the three pieces that the restore tests copy, renumber or
 * spoil. Listing backup folders and the arithmetic of sealed sizes are tested without the fixture.
 */
#include "core/backup/restore.h"

#include "core/backup/recovery_key.h"
#include "core/backup/writing.h"
#include "core/files/files.h"
#include "core/files/keep.h"
#include "core/store/messages.h"
#include "core/store/store.h"
#include "core/testing/snapshot_fixture.h"
#include "core/testing/test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using backup_folder::BackupFolderError;
using backup_folder::FolderHead;
using backup_folder::FoundBackup;
using namespace snapshot_fixture;
using test_support::TempDir;

// Evaluates the expression once and stops the enclosing function when it failed. ASSERT_TRUE does
// a bare return, so the macro fits only functions and lambdas that return void, and inside a
// helper it ends the helper but not the test that called it.
#define RESTORE_OK(expr)                                                                           \
    do {                                                                                           \
        auto r_ = (expr);                                                                          \
        ASSERT_TRUE(r_) << r_.error().message();                                                   \
    } while (0)

backup::RecoveryKey recovery(const std::string &text) {
    auto key = backup::RecoveryKey::parse(text);
    // EXPECT_TRUE is used because ASSERT_TRUE cannot stand in a function that returns a value.
    EXPECT_TRUE(key) << text;
    return *key;
}

// A store of the same person on another device, before it has the account key.
store::Store keyless_store(const fs::path &path) {
    auto st = store::Store::open(path, test_support::key(), false);
    EXPECT_TRUE(st) << st.error().message();
    // Creating the identity gives the store a device name but no account key, so
    // account_key_public() stays empty until a restore or import_account_key() brings one.
    auto made = st->create_identity(me + "/phone");
    EXPECT_TRUE(made) << made.error().message();
    return std::move(*st);
}

// Reads the first column alone, which is why queries over several columns join them into one
// string with ||.
std::vector<std::string> column(store::Store &s, const std::string &sql) {
    return s.conn().rows(sql, [](db::Statement &r) { return r.text(0); }).value();
}

// Sorted by id, so two stores compare equal whatever order their rows were inserted in.
std::vector<std::string> message_ids(store::Store &s) {
    return column(s, "SELECT id FROM messages ORDER BY id");
}

// Every query the fixture's history answers, compared between the two stores.
void expect_same_history(store::Store &a, store::Store &b) {
    const auto rooms = a.rooms().value();
    EXPECT_EQ(b.rooms().value(), rooms);
    for (const auto &room : rooms) {
        SCOPED_TRACE(room);
        EXPECT_EQ(b.room_name(room).value(), a.room_name(room).value());
        auto messages = a.messages(room).value();
        EXPECT_EQ(b.messages(room).value(), messages);
        // Walks the messages of `a` and asks both stores by the same ids. SCOPED_TRACE adds the
        // room and the message id to a failure.
        for (const auto &m : messages) {
            SCOPED_TRACE(m.id);
            EXPECT_EQ(b.files(room, m.id).value(), a.files(room, m.id).value());
            EXPECT_EQ(b.mentions(room, m.id).value(), a.mentions(room, m.id).value());
            EXPECT_EQ(b.reactions(room, m.id).value(), a.reactions(room, m.id).value());
            EXPECT_EQ(b.text_attachments(room, m.id).value(),
                      a.text_attachments(room, m.id).value());
        }
        EXPECT_EQ(b.forwardable_profile_records(room).value(),
                  a.forwardable_profile_records(room).value());
    }
    // These tables are read with plain SQL. In SQL, joining with NULL gives NULL, so a missing
    // nickname becomes '-' to keep the rest of its row in the comparison, and hex() turns the
    // binary keys into text.
    for (const auto *sql :
         {"SELECT room || person || message_id FROM seen ORDER BY room, person",
          "SELECT room || text FROM drafts ORDER BY room",
          "SELECT name FROM room_names ORDER BY room",
          "SELECT person || hex(account_key) || ifnull(nickname, '-') FROM person_keys "
          "ORDER BY person",
          "SELECT identity || person || hex(account_key) FROM unaccepted_devices",
          "SELECT body FROM search ORDER BY body"})
        EXPECT_EQ(column(b, sql), column(a, sql)) << sql;
    EXPECT_EQ(b.waiting_key_changes().value(), a.waiting_key_changes().value());
    // Compares the number of hits; the indexed bodies themselves were compared just above.
    EXPECT_EQ(b.search("hello", {}).value().size(), a.search("hello", {}).value().size());
}

// A person's store with the fixture's history, backed up into pieces 1 (full), 2 and 3.
class RestoreTest : public ::testing::Test {
protected:
    // Must be declared before `st`, whose initialiser uses it. Members are destroyed in reverse
    // order, so the store is closed before the directory object goes.
    TempDir dir;
    store::Store st = open_store(dir / "s.db");
    fs::path folder;
    std::string recovery_text;
    // Counts the calls of fresh(), so that each store gets its own folder: fresh-1, fresh-2 and so
    // on.
    int stores = 0;

    // The order decides what each piece holds. The fixture's history is there before the first run
    // and goes into piece 1; m-two is added between the first two runs and lands in piece 2, and
    // m-three in piece 3. Tests that drop one piece count on losing exactly these messages.
    void SetUp() override {
        fill(st);
        auto on = backup_folder::turn_folder_backup_on(st, dir / "chosen", 100);
        // The key is optional in the result. Its text is kept because every later step that opens
        // the backup parses it again.
        ASSERT_TRUE(on && on->recovery_key) << (on ? "no key" : on.error().message());
        folder = on->folder;
        recovery_text = *on->recovery_key;
        run(1000);
        add_message("m-two", 6000);
        run(2000);
        add_message("m-three", 7000);
        run(3000);
        ASSERT_TRUE(fs::is_regular_file(backup_folder::piece_path(folder, 3)));
        // Piece 1 must still be there after the later runs, since restoring starts from the full
        // piece.
        ASSERT_TRUE(fs::is_regular_file(backup_folder::piece_path(folder, 1)));
    }

    // Checks three layers: the write succeeded, it gave a result, and that result names a piece. A
    // run that wrote no piece would shift the piece numbers the tests rely on.
    void run(std::int64_t now) {
        auto r = backup_folder::write_backup(st, now);
        ASSERT_TRUE(r && *r && (*r)->piece) << (r ? "no piece" : r.error().message());
    }

    void add_message(const std::string &id, std::int64_t at) {
        // Inserted straight through the connection, as a message from another person's device.
        RESTORE_OK(store::insert_message(
            st.conn(), a_message(id, named_room, quinn + "/tablet", at, "words of " + id), {}));
    }

    // Each in a folder of its own, with its own folder of kept files.
    store::Store fresh() {
        const fs::path own = dir / ("fresh-" + std::to_string(++stores));
        fs::create_directories(own);
        return keyless_store(own / "store.db");
    }

    backup_folder::Result<backup_folder::RestoreReport> restore(store::Store &into,
                                                                const fs::path &from) {
        // The temporary key lives until the whole call returns, so the bytes passed from it stay
        // valid during the restore.
        return backup_folder::restore_from_folder(into, from, recovery(recovery_text).bytes());
    }

    // Opens the head by hand: the first 12 bytes are the nonce, the rest is the AES-GCM ciphertext
    // with its tag, and no additional data is bound. Tests change single fields of the result and
    // seal it again.
    FolderHead head() {
        const auto bytes = test_support::read_file(folder / "head");
        crypto::ByteView all(bytes);
        auto opened = crypto::aes_gcm_open(recovery(recovery_text).backup_key(), all.first(12), {},
                                           all.subspan(12));
        EXPECT_TRUE(opened);
        return FolderHead::from_json(std::string(opened->begin(), opened->end())).value();
    }

    // A copy of the backup folder with its pieces renumbered by `numbers` (old to new) and a
    // head naming `full` and `last`.
    fs::path copy_with(const std::string &name,
                       const std::map<std::uint64_t, std::uint64_t> &numbers, std::uint64_t full,
                       std::uint64_t last) {
        // Pieces left out of `numbers` are absent from the copy, which lets a test make gaps or
        // put the content of one piece under another number.
        const fs::path to = dir / name;
        fs::create_directories(to / "pieces");
        for (const auto &[from, into] : numbers)
            fs::copy_file(backup_folder::piece_path(folder, from),
                          backup_folder::piece_path(to, into));
        // Everything but the two piece numbers stays as in the real head, and it is sealed under
        // the same key, so the usual recovery text opens the copy as well.
        auto h = head();
        h.full_piece = full;
        h.last_piece = last;
        EXPECT_TRUE(backup_folder::write_head(to, recovery(recovery_text).backup_key(), h));
        return to;
    }
};

TEST_F(RestoreTest, PiecesOneToThreeRebuildTheHistoryOnceAndForAll) {
    auto into = fresh();
    EXPECT_FALSE(into.account_key_public().value());
    auto report = restore(into, folder);
    ASSERT_TRUE(report) << report.error().message();
    // The streamed part runs only when the check fails, so front() is not called on an empty list.
    EXPECT_TRUE(report->notes.empty()) << report->notes.front();

    expect_same_history(st, into);
    EXPECT_EQ(message_ids(into), message_ids(st));
    // The history is back, but each restored room is marked as one this device has to join again.
    const auto rooms = into.rooms().value();
    for (const auto &room : rooms)
        EXPECT_TRUE(into.must_rejoin(room).value()) << room;
    EXPECT_EQ(into.export_account_key().value(), st.export_account_key().value());

    // A second restore of the same folder must leave the whole database dump unchanged, so no row
    // is doubled or rewritten with a new value.
    const auto dumped = dump(into.conn());
    auto again = restore(into, folder);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_TRUE(again->notes.empty());
    EXPECT_EQ(dump(into.conn()), dumped);

    // A store that holds this same account key already keeps it and takes the history.
    auto keyed = open_store(dir / "keyed.db", "laptop");
    RESTORE_OK(restore(keyed, folder));
    EXPECT_EQ(message_ids(keyed), message_ids(st));
}

TEST_F(RestoreTest, HeadRefusalsLeaveTheStoreAsItWas) {
    const auto key = recovery(recovery_text).backup_key();
    // Copies the whole folder and lets `write` alter the copy. The pieces stay good, so a refusal
    // can come only from the head, and the original folder remains usable for the other cases.
    auto with_head = [&](const std::string &name, auto &&write) {
        const fs::path to = dir / name;
        fs::create_directories(to);
        fs::copy(folder, to, fs::copy_options::recursive);
        write(to);
        return to;
    };
    // Builds a writer that changes one field of the real head and seals it with the right key. The
    // head then opens, and the refusal has to come from the field. `change` is captured by value
    // because the returned lambda outlives this call.
    auto head_of = [&](auto change) {
        return [&, change](const fs::path &to) {
            auto h = head();
            change(h);
            ASSERT_TRUE(backup_folder::write_head(to, key, h));
        };
    };
    // Seals any text as a head, in the layout head() reads: nonce, then ciphertext and tag.
    // write_head() takes a FolderHead, so text that is not a whole JSON document has to be written
    // this way.
    auto sealed_text = [&](std::string text) {
        return [&, text](const fs::path &to) {
            const auto nonce = crypto::random_bytes(12);
            auto sealed = crypto::aes_gcm_seal(key, nonce, {}, crypto::view(text)).value();
            std::string bytes(nonce.begin(), nonce.end());
            bytes.append(sealed.begin(), sealed.end());
            test_support::write_file(to / "head", bytes);
        };
    };
    // The wording is asked from the system library, as it differs between platforms.
    const std::string enoent = std::make_error_code(std::errc::no_such_file_or_directory).message();
    struct Case {
        std::string name;
        fs::path folder;
        std::string other_key; // another recovery key's text, or empty
        bool other_account = false;
        BackupFolderError::Kind kind;
        // Left empty when the message ends in the JSON parser's own words; then only its start is
        // compared.
        std::string text;
    };
    const auto other = backup::RecoveryKey::make().value();
    // The damaged fields are hex text: a content key cut to 62 digits is 31 bytes, and "zz" adds
    // two characters that are not hex digits.
    std::vector<Case> cases = {
        {"no head", with_head("no-head", [](const fs::path &to) { fs::remove(to / "head"); }), "",
         false, BackupFolderError::Kind::Read,
         "the backup folder could not be read: the head of the backup folder no-head could not "
         "be read: " +
             enoent},
        {"27 bytes",
         with_head("short",
                   [](const fs::path &to) {
                       // A nonce of 12 bytes and a tag of 16 need at least 28, so 27 is the
                       // longest head that is too short.
                       test_support::write_file(to / "head", std::string(27, 'h'));
                   }),
         "", false, BackupFolderError::Kind::Damaged,
         "the backup head is damaged: the head is 27 bytes, too short to hold a nonce and a tag"},
        {"another recovery key", folder, other.to_text(), false,
         BackupFolderError::Kind::WrongRecoveryKey, "this recovery key does not open this backup"},
        {"not JSON", with_head("not-json", sealed_text("{\"account_key\":")), "", false,
         BackupFolderError::Kind::Damaged, ""},
        {"no account key",
         with_head("no-account", head_of([](FolderHead &h) { h.account_key.clear(); })), "", false,
         BackupFolderError::Kind::Damaged,
         "the backup head is damaged: the head has no account key"},
        {"short content key",
         with_head("content", head_of([](FolderHead &h) { h.content_key.resize(62); })), "", false,
         BackupFolderError::Kind::Damaged,
         "the backup head is damaged: the head's content key is 31 bytes, not 32"},
        {"account key not hex",
         with_head("not-hex", head_of([](FolderHead &h) { h.account_key += "zz"; })), "", false,
         BackupFolderError::Kind::Damaged,
         "the backup head is damaged: the head's account key is not hex"},
        {"another account key", folder, "", true, BackupFolderError::Kind::Store,
         "store: this history belongs to another account key"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Optional because the store is made in one of two ways below, and `into` needs one object
        // to refer to.
        std::optional<store::Store> holder;
        if (c.other_account) {
            holder.emplace(keyless_store(dir / (c.name + ".db")));
            // The head opens with the right recovery key here, but the store already has quinn's
            // account key, so it is the store that refuses the history.
            RESTORE_OK(holder->import_account_key(account_fixture::key_text(quinn_key)));
        } else {
            holder.emplace(fresh());
        }
        auto &into = *holder;
        // Taken after any import, so the imported key is part of the state that must survive the
        // refusal.
        const auto before = dump(into.conn());
        auto key_bytes = c.other_key.empty() ? recovery(recovery_text) : recovery(c.other_key);
        auto r = backup_folder::restore_from_folder(into, c.folder, key_bytes.bytes());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), c.kind);
        // Searching with rfind from position 0 can match only at the very start, so a result of 0
        // means the message begins with that text.
        if (!c.text.empty())
            EXPECT_EQ(r.error().message(), c.text);
        else
            EXPECT_EQ(r.error().message().rfind("the backup head is damaged: the opened head is "
                                                "not JSON: ",
                                                0),
                      0u)
                << r.error().message();
        EXPECT_EQ(dump(into.conn()), before);
    }
}

TEST_F(RestoreTest, PiecesThatAreMissingOrDoNotOpenAreNotedAndPassedOver) {
    // Pieces 1, 2 and 3 as 5, 6 and 7; each case spoils piece 6.
    const std::string two_text = "words of m-two";
    struct Case {
        const char *name;
        void (*spoil)(const fs::path &piece);
        // The start of the expected note; a store error may add its own details after it.
        std::string note;
    } cases[] = {
        {"missing", [](const fs::path &p) { fs::remove(p); }, "piece 6 is missing"},
        {"10 bytes", [](const fs::path &p) { test_support::write_file(p, std::string(10, 'x')); },
         "piece 6 did not open: the backup head is damaged: the piece 00000006 is not a whole "
         "number of sealed pieces"},
        {"an empty file", [](const fs::path &p) { test_support::write_file(p, ""); },
         "piece 6 did not open: the backup head is damaged: the piece 00000006 is not a whole "
         "number of sealed pieces"},
        {"a byte changed",
         [](const fs::path &p) {
             auto bytes = test_support::read_file(p);
             // Flipping one bit in the middle keeps the file's length valid. The size check passes
             // and the failure shows up later, while the snapshot is read, hence the different
             // note.
             bytes[bytes.size() / 2] ^= 0x20;
             test_support::write_file(p, std::string(bytes.begin(), bytes.end()));
         },
         "piece 6 did not open: store: reading the snapshot failed: "},
        {"a folder in its place",
         [](const fs::path &p) {
             // The path exists but is not a regular file, and that counts as missing.
             fs::remove(p);
             fs::create_directory(p);
         },
         "piece 6 is missing"},
    };
    int i = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The counter gives each case its own copy, so one spoiled piece does not leak into the
        // next case. Starting at 5 also shows that the full piece need not be number 1.
        auto copy = copy_with("pieces-" + std::to_string(++i), {{1, 5}, {2, 6}, {3, 7}}, 5, 7);
        c.spoil(backup_folder::piece_path(copy, 6));
        auto into = fresh();
        auto report = restore(into, copy);
        ASSERT_TRUE(report) << report.error().message();
        ASSERT_EQ(report->notes.size(), 1u);
        EXPECT_EQ(report->notes[0].substr(0, c.note.size()), c.note) << report->notes[0];
        // Pieces 5 and 7 are in; piece 6's one message is not.
        auto ids = message_ids(into);
        auto has = [&](const std::string &id) {
            return std::find(ids.begin(), ids.end(), id) != ids.end();
        };
        EXPECT_TRUE(has("m-hello"));
        EXPECT_TRUE(has("m-three"));
        EXPECT_FALSE(has("m-two"));
        EXPECT_EQ(ids.size(), message_ids(st).size() - 1);
    }

    // Which pieces a head names: none, 1 to 3 from full 0, and 3 alone from full 3.
    auto none = copy_with("none", {{1, 1}}, 0, 0);
    auto into = fresh();
    // With last piece 0 the head names no piece, so the file of piece 1 lying in the folder is
    // neither restored nor noted.
    auto empty = restore(into, none);
    ASSERT_TRUE(empty) << empty.error().message();
    EXPECT_TRUE(empty->notes.empty());
    EXPECT_TRUE(message_ids(into).empty());
    EXPECT_TRUE(into.account_key_public().value()) << "the account key comes from the head";

    // With full piece 0 reading starts at piece 1, and no note about a missing piece 0 appears.
    auto from_zero = copy_with("from-zero", {{1, 1}, {2, 2}, {3, 3}}, 0, 3);
    auto all = fresh();
    auto three = restore(all, from_zero);
    ASSERT_TRUE(three && three->notes.empty());
    EXPECT_EQ(message_ids(all), message_ids(st));

    // Pieces below the full one are not read.
    auto from_full = copy_with("from-full", {{2, 2}, {1, 3}}, 3, 3);
    // The old piece 1 now lies under number 3, with the old piece 2 beside it. If reading began
    // below the full piece, m-two would turn up.
    auto only = fresh();
    auto full_only = restore(only, from_full);
    ASSERT_TRUE(full_only && full_only->notes.empty());
    auto without = message_ids(st);
    // m-two is in the copy but below the full piece, and the old piece 3 with m-three was not
    // copied.
    std::erase_if(without, [](const std::string &id) { return id == "m-two" || id == "m-three"; });
    EXPECT_EQ(message_ids(only), without);
}

TEST(RestoreListing, BackupsOfAChosenFolder) {
    TempDir dir;
    // A missing path, a folder without backups and a file where the backup folder should be all
    // give an empty list, not an error.
    EXPECT_TRUE(backup_folder::list_backups(dir / "nowhere").empty());
    EXPECT_TRUE(backup_folder::list_backups(dir.path()).empty()) << "no quendal-backup";
    test_support::write_file(dir / "quendal-backup", "a file");
    EXPECT_TRUE(backup_folder::list_backups(dir.path()).empty()) << "a file in its place";
    // The file has to go before a directory of the same name can be made.
    fs::remove(dir / "quendal-backup");

    const fs::path root = dir / "quendal-backup";
    // Each folder gets a head of `head` bytes and one piece of `piece` bytes.
    struct Folder {
        std::string name;
        // The device is the folder name without a last hyphen and 12 hex digits, in either case.
        // With a shorter ending, as in laptop-3f2a, or a letter past f, as in 1e4g, the whole name
        // is the device.
        std::string device;
        // The sums of the two sizes differ from folder to folder, so a mixed up size is noticed. A
        // piece size of 0 writes no piece, and the folder is still listed by its head.
        std::size_t head, piece;
    } folders[] = {
        {"laptop-3f2a9c0d1e4b", "laptop", 40, 100},      {"laptop-3F2A9C0D1E4B", "laptop", 41, 0},
        {"laptop-3f2a", "laptop-3f2a", 42, 7},           {"a-b-3f2a9c0d1e4b", "a-b", 43, 1},
        {"Zed-3f2a9c0d1e4g", "Zed-3f2a9c0d1e4g", 44, 2}, {"laptop", "laptop", 45, 3},
    };
    std::int64_t seconds = 1'700'000'000;
    for (const auto &f : folders) {
        fs::create_directories(root / f.name / "pieces");
        test_support::write_file(root / f.name / "head", std::string(f.head, 'h'));
        if (f.piece > 0)
            test_support::write_file(root / f.name / "pieces" / "00000001",
                                     std::string(f.piece, 'p'));
        // The first entry is the access time, the second the modification time. Different
        // fractions tell them apart, and 987'654'321 nanoseconds must come out as 987
        // milliseconds, cut off and not rounded to 988.
        const timespec times[2] = {{seconds, 0}, {seconds, 987'654'321}};
        ASSERT_EQ(::utimensat(AT_FDCWD, (root / f.name / "head").c_str(), times, 0), 0);
        ++seconds;
    }
    // Not listed: pieces without a head, a file, a head from before 1970.
    fs::create_directories(root / "headless-3f2a9c0d1e4b" / "pieces");
    test_support::write_file(root / "headless-3f2a9c0d1e4b" / "pieces" / "00000001", "p");
    test_support::write_file(root / "stray-file", "x");
    fs::create_directories(root / "old-3f2a9c0d1e4b");
    test_support::write_file(root / "old-3f2a9c0d1e4b" / "head", "h");
    // Five seconds before the epoch, which gives the head a negative time.
    const timespec before_1970[2] = {{-5, 0}, {-5, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (root / "old-3f2a9c0d1e4b" / "head").c_str(), before_1970, 0),
              0);

    auto found = backup_folder::list_backups(dir.path());
    std::vector<std::string> names;
    for (const auto &b : found)
        names.push_back(b.folder_name);
    // Sorted by the bytes of the name: capital Z comes before small a, 3F before 3f, and a name
    // before longer ones that start with it. The times of the heads play no part.
    EXPECT_EQ(names, (std::vector<std::string>{"Zed-3f2a9c0d1e4g", "a-b-3f2a9c0d1e4b", "laptop",
                                               "laptop-3F2A9C0D1E4B", "laptop-3f2a",
                                               "laptop-3f2a9c0d1e4b"}));
    std::int64_t at = 1'700'000'000;
    for (const auto &f : folders) {
        SCOPED_TRACE(f.name);
        // `found` is sorted by name while `folders` is in the order of creation, so each entry is
        // looked up. `at` follows the creation order, one second per folder.
        auto it = std::find_if(found.begin(), found.end(),
                               [&](const FoundBackup &b) { return b.folder_name == f.name; });
        ASSERT_NE(it, found.end());
        // For the first folder this is 1'700'000'000'987 milliseconds and 40 + 100 = 140 bytes,
        // head and pieces together.
        EXPECT_EQ(*it, (FoundBackup{at * 1000 + 987, f.name, f.device, f.head + f.piece}));
        ++at;
    }

    // Chosen one level down, "quendal-backup" itself lists the same; a device's backup folder
    // lists itself alone; a folder holding pieces but no head, nothing.
    EXPECT_EQ(backup_folder::list_backups(root), found);
    const fs::path laptop = root / "laptop";
    auto alone = backup_folder::list_backups(laptop);
    ASSERT_EQ(alone.size(), 1u);
    EXPECT_EQ(alone[0].folder_name, "laptop");
    EXPECT_TRUE(backup_folder::list_backups(root / "headless-3f2a9c0d1e4b").empty());
    EXPECT_TRUE(backup_folder::list_backups(root / "stray-file").empty());
    // The folder a listed name stands for, at each level.
    EXPECT_EQ(backup_folder::backup_folder_in(dir.path(), "laptop"), laptop);
    // The name is appended below quendal-backup itself, but not when the chosen folder already is
    // the device's own backup folder.
    EXPECT_EQ(backup_folder::backup_folder_in(root, "laptop"), laptop);
    EXPECT_EQ(backup_folder::backup_folder_in(laptop, "laptop"), laptop);
}

// Kept files of the person's own messages, backed up, brought back into a restored store.
TEST_F(RestoreTest, KeptFilesComeBackCheckedAndMarked) {
    struct Kept {
        std::string name, ref;
        // 70'000 bytes is more than one sealed piece of 65'536, so the first file spans two
        // pieces.
        std::size_t size;
    } kept[] = {{"whole.bin", "ref-whole", 70'000},
                {"changed.bin", "ref-changed", 10},
                {"absent.bin", "ref-absent", 500}};
    std::vector<message::FileRef> refs;
    std::map<std::string, std::vector<std::uint8_t>> copies;
    for (const auto &k : kept) {
        auto path = keep::kept_path(st, named_room, k.ref).value();
        fs::create_directories(path.parent_path());
        auto f = files::File::create(path);
        ASSERT_TRUE(f);
        // The file is moved into the sealer, and finish() below consumes the sealer in turn. The
        // key and hash it returns are what the message will carry.
        auto sealer = files::Sealer::with_key(std::move(*f), crypto::random_secret(32));
        ASSERT_TRUE(sealer);
        RESTORE_OK(sealer->write_all(crypto::random_bytes(k.size)));
        auto sealed = std::move(*sealer).finish();
        ASSERT_TRUE(sealed);
        refs.push_back({k.name, "application/octet-stream", k.size, k.ref,
                        backup_folder::hex(sealed->key), backup_folder::hex(sealed->sha256)});
        // Read after finish(), so this is the complete sealed file as it lies on disk, not the
        // plain bytes.
        copies[k.ref] = test_support::read_file(path);
    }
    RESTORE_OK(store::insert_message(
        st.conn(), a_message("m-files", named_room, me + "/desk", 8000, "three files"), {}));
    RESTORE_OK(store::insert_files(st.conn(), named_room, "m-files", refs));
    for (const auto &k : kept)
        RESTORE_OK(st.mark_file_kept(named_room, k.ref, 1000));
    // Must come after the message, its files and the kept marks are in place, since this run
    // carries them all into the backup.
    run(9000);

    const fs::path files = folder / "files" / named_room;
    auto changed = test_support::read_file(files / keep::kept_name("ref-changed"));
    // One flipped bit leaves the size right, so the change can be noticed only by checking the
    // content.
    changed[3] ^= 0x01;
    test_support::write_file(files / keep::kept_name("ref-changed"),
                             std::string(changed.begin(), changed.end()));
    fs::remove(files / keep::kept_name("ref-absent"));

    auto into = fresh();
    auto report = restore(into, folder);
    ASSERT_TRUE(report && report->notes.empty());
    // Needs the history restored first, because it goes through the files that the store's
    // messages name. It takes no recovery key, and the last argument is the time the files are
    // marked as kept.
    auto restored = backup_folder::restore_files_from_folder(into, folder, 12'345);
    ASSERT_TRUE(restored) << restored.error().message();
    // The fixture's own files were never kept, so the backup lacks them too.
    EXPECT_EQ(restored->notes,
              (std::vector<std::string>{
                  "the file photo.png in room-alpha is not in the backup",
                  "the file doc.txt in room-alpha is not in the backup",
                  "the file changed.bin in room-alpha does not match what its message names; it "
                  "was not kept",
                  "the file absent.bin in room-alpha is not in the backup"}));

    // A ref without a row gives the default state, which is also what a file that is not kept has.
    auto keeping = [&](const std::string &ref) {
        const auto rows = into.file_keeping().value();
        for (const auto &row : rows)
            if (row.file.ref == ref)
                return row.keeping;
        return store::KeepState{};
    };
    const auto whole = keep::kept_path(into, named_room, "ref-whole").value();
    EXPECT_EQ(test_support::read_file(whole), copies["ref-whole"]);
    EXPECT_EQ(keeping("ref-whole"), store::KeepState::kept(12'345));
    EXPECT_EQ(keeping("ref-changed"), store::KeepState{});
    EXPECT_EQ(keeping("ref-absent"), store::KeepState{});
    // The copy that failed its check must not stay on disk, where it could pass for a kept file.
    EXPECT_FALSE(fs::exists(keep::kept_path(into, named_room, "ref-changed").value()));
    for (const auto &e : fs::directory_iterator(whole.parent_path()))
        EXPECT_EQ(e.path(), whole) << "nothing else is left in the kept folder";

    // A second run changes nothing; a kept copy that went missing comes back.
    const auto dumped = dump(into.conn());
    // Run with a later time on purpose: the unchanged dump shows that a file still in place keeps
    // its mark of 12'345.
    auto again = backup_folder::restore_files_from_folder(into, folder, 20'000);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->notes, restored->notes);
    EXPECT_EQ(dump(into.conn()), dumped);
    // Only the file is removed and the mark stays in the store. The next run must look at the
    // disk, bring the copy back and move the mark to 30'000.
    fs::remove(whole);
    RESTORE_OK(backup_folder::restore_files_from_folder(into, folder, 30'000));
    EXPECT_EQ(test_support::read_file(whole), copies["ref-whole"]);
    EXPECT_EQ(keeping("ref-whole"), store::KeepState::kept(30'000));
}

TEST(RestorePieceSizes, PlainSizesOfSealedPieces) {
    // A sealed file is the salt, then pieces of up to 65'536 plain bytes, each with a 16 byte tag.
    // For 65'537 plain bytes that is the salt, 65'536 + 16, and 1 + 16.
    const std::uint64_t salt = files::salt_size;
    struct Case {
        std::uint64_t sealed;
        // Empty when no plain size could give this sealed size. An empty file still has one tag,
        // so salt + 16 means 0 plain bytes and anything shorter is refused.
        std::optional<std::uint64_t> plain;
    } cases[] = {
        {0, std::nullopt},
        {10, std::nullopt},
        {salt + 16, 0},
        {salt + 17, 1},
        {salt + 65'536 + 16, 65'536},
        {salt + 65'536 + 16 + 1, std::nullopt}, // a second piece holds at least a tag
        {salt + 65'536 + 32 + 1, 65'537},
    };
    for (const auto &c : cases)
        EXPECT_EQ(backup_folder::piece_plain_size(c.sealed), c.plain) << c.sealed;
}

} // namespace
