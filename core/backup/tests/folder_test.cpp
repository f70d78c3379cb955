/*
 * Tests how the sealed head is written and read, how the backup's state and settings come back
 * from the store, and how pieces and folders are named. The head tests need only a temporary
 * folder and a random key. The BackupSettings tests plant raw values in a store of their own and
 * read them back through backup_folder's functions. Error sentences are compared whole, so a
 * changed wording fails here.
 */
#include "core/backup/folder.h"

#include "core/store/local_text.h"
#include "core/store/store.h"
#include "core/testing/snapshot_fixture.h"
#include "core/testing/test_support.h"
#include "crypto/encoding.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;
using backup_folder::BackupFolderError;
using backup_folder::BackupState;
using backup_folder::FolderHead;
using test_support::TempDir;

// Evaluates the expression once, so a write runs a single time and its error can still be printed.
// ASSERT_TRUE returns from the enclosing function on failure, so this fits only functions that
// return void. The do-while makes it one statement, which lets it be the body of an if without
// braces.
#define OK(expr)                                                                                   \
    do {                                                                                           \
        auto r_ = (expr);                                                                          \
        ASSERT_TRUE(r_) << r_.error().message();                                                   \
    } while (0)

// The values follow the order of the head's JSON fields. The time needs more than 32 bits, so a
// narrowed field would show.
FolderHead a_head() {
    return {"7b22707269766174", "desk", std::string(64, 'c'), 3, 2, 1700000000123};
}

std::string text_of(const json::Ordered &v) {
    return json::write(v);
}

TEST(FolderHead, IsSealedUnderTheHeadKeyWithANewNonceEachTime) {
    TempDir dir;
    const auto key = crypto::random_secret(32);
    const auto head = a_head();
    const std::string json = text_of(head.to_json());
    // The comparison is on the text itself, so the order of the keys and the lack of spaces are
    // fixed too.
    EXPECT_EQ(json, R"({"account_key":"7b22707269766174","device_name":"desk","content_key":")" +
                        std::string(64, 'c') +
                        R"(","last_piece":3,"full_piece":2,"at":1700000000123})");

    OK(backup_folder::write_head(dir.path(), key, head));
    const auto first = test_support::read_file(dir / "head");
    // A 12-byte nonce comes first, then the ciphertext, as long as the JSON, then the 16-byte GCM
    // tag: 12 + 16 = 28 bytes more than the plain text.
    EXPECT_EQ(first.size(), json.size() + 28);
    EXPECT_FALSE(fs::exists(dir / "head.tmp"));

    crypto::ByteView bytes(first);
    // Opened by hand with an empty third argument, so the layout on disk is tested apart from any
    // reader of the backup's own.
    auto opened = crypto::aes_gcm_open(key, bytes.first(12), {}, bytes.subspan(12));
    ASSERT_TRUE(opened);
    EXPECT_EQ(std::string(opened->begin(), opened->end()), json);
    auto read = FolderHead::from_json(std::string(opened->begin(), opened->end()));
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, head);

    // The tag does not verify under another key, so opening fails instead of giving wrong text.
    auto other = crypto::random_secret(32);
    EXPECT_FALSE(crypto::aes_gcm_open(other, bytes.first(12), {}, bytes.subspan(12)));

    OK(backup_folder::write_head(dir.path(), key, head));
    const auto second = test_support::read_file(dir / "head");
    EXPECT_EQ(second.size(), first.size());
    // The same key and head were written twice, yet the leading 12 bytes must differ: a GCM nonce
    // used again under one key would give away the secrecy of both texts.
    EXPECT_FALSE(std::equal(first.begin(), first.begin() + 12, second.begin()));

    // A 16-byte key is refused, not taken as a key for AES-128. The refusal leaves the file alone:
    // it still equals the second write.
    auto short_key = backup_folder::write_head(dir.path(), crypto::random_secret(16), head);
    ASSERT_FALSE(short_key);
    EXPECT_EQ(short_key.error().message(),
              "the backup head is damaged: the backup key did not make an AES-256-GCM cipher");
    EXPECT_EQ(test_support::read_file(dir / "head"), second);
}

TEST(FolderHead, AWriteThatFailsBeforeTheRenameLeavesTheOldHeadWhole) {
    TempDir dir;
    const auto key = crypto::random_secret(32);
    OK(backup_folder::write_head(dir.path(), key, a_head()));
    const auto before = test_support::read_file(dir / "head");
    // A folder in the way of the temporary file stops even a write made as root.
    fs::create_directory(dir / "head.tmp");
    auto head = a_head();
    head.last_piece = 9;
    auto failed = backup_folder::write_head(dir.path(), key, head);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), BackupFolderError::Kind::Write);
    EXPECT_EQ(failed.error().message(),
              "the backup folder could not be written: " +
                  std::make_error_code(std::errc::is_a_directory).message());
    EXPECT_EQ(test_support::read_file(dir / "head"), before);
    // The writer gives up and leaves the folder in its way standing.
    EXPECT_TRUE(fs::is_directory(dir / "head.tmp"));

    // write_head does not make the folder it writes into; a missing one is a Write error as well.
    auto gone = backup_folder::write_head(dir / "missing", key, a_head());
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().kind(), BackupFolderError::Kind::Write);
}

TEST(FolderHead, ReaderNeedsEveryFieldOnceAndNothingAfterIt) {
    const std::string ck = std::string(64, 'c');
    // The closing brace is left off so that a row can add fields before it, or close the object
    // and put text after it.
    const std::string good = R"({"account_key":"ab","device_name":"desk","content_key":")" + ck +
                             R"(","last_piece":3,"full_piece":2,"at":-5)";
    FolderHead expect{"ab", "desk", ck, 3, 2, -5};
    // Unknown fields are passed over, even with a repeated key inside them, and an array gives the
    // values by position. A missing value has its own sentence in each form: the object names the
    // field, the array gives its length, 5 instead of 6. `at` is signed and reads as -5, while -3
    // for `last_piece` is refused.
    struct Case {
        std::string text;
        std::string error; // empty: reads as `expect`
    } cases[] = {
        {good + "}", ""},
        {good + "}  \n", ""},
        {good + R"(,"extra":{"x":1,"x":2}})", ""},
        {R"(["ab","desk",")" + ck + R"(",3,2,-5])", ""},
        {R"({"account_key":"ab","device_name":"desk","content_key":")" + ck +
             R"(","last_piece":3,"full_piece":2})",
         "missing field `at`"},
        {good + R"(,"last_piece":4})", "duplicate field `last_piece`"},
        {R"(["ab","desk",")" + ck + R"(",3,2])", "invalid length 5, expected 6 values"},
        {good + "} x", "?"},
        {good + "}{}", "?"},
        {R"({"account_key":"ab","device_name":"desk","content_key":")" + ck +
             R"(","last_piece":-3,"full_piece":2,"at":1})",
         "invalid type for field `last_piece`: expected an unsigned 64-bit integer"},
        {R"({"account_key":1,"device_name":"desk","content_key":")" + ck +
             R"(","last_piece":3,"full_piece":2,"at":1})",
         "invalid type for field `account_key`: expected a string"},
        {"3", "expected a head as an object or an array"},
    };
    for (const auto &c : cases) {
        auto read = FolderHead::from_json(c.text);
        if (c.error.empty()) {
            ASSERT_TRUE(read) << c.text << ": " << read.error();
            EXPECT_EQ(*read, expect) << c.text;
        } else if (c.error == "?") {
            // The JSON reader's own refusal of trailing text.
            ASSERT_FALSE(read) << c.text;
            // The expected sentence comes from json::parse on the same text, so the test fixes
            // only that it is passed on unchanged, not how the parser words it.
            EXPECT_EQ(read.error(), json::parse(c.text).error().text) << c.text;
        } else {
            ASSERT_FALSE(read) << c.text;
            EXPECT_EQ(read.error(), c.error) << c.text;
        }
    }
}

TEST(BackupState, ReadsEmptyPartialAndArrayFormsAndRefusesRepeats) {
    // Each of the 15 written fields is given a value, so one that is lost in writing or reading
    // breaks the comparison.
    BackupState full;
    full.content_key = std::string(64, 'a');
    full.last_piece = 4;
    full.full_piece = 3;
    full.full_bytes = 1234;
    full.full_at = 99;
    full.folder = "/media/backup";
    full.since.pins = 2;
    full.since.messages = {{"room-a", 17}};
    full.head_key = std::string(64, 'b');
    full.in_place = 6;
    full.kept_mark = 41;
    full.held_messages = 12;
    full.held_rooms = 3;
    full.held_files = 2;
    full.held_at = 98;
    full.changes_mark = 17;
    auto back = BackupState::from_json(text_of(full.to_json()));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, full);
    std::vector<std::string> order;
    const auto written = full.to_json();
    for (const auto &[k, v] : written.items())
        order.push_back(k);
    // The order carries meaning, because the array form below reads its values by position. A
    // field put anywhere but at the end would shift what the values after it mean.
    EXPECT_EQ(order, (std::vector<std::string>{
                         "content_key", "last_piece", "full_piece", "full_bytes", "full_at",
                         "folder", "since", "head_key", "in_place", "kept_mark", "held_messages",
                         "held_rooms", "held_files", "held_at", "changes_mark"}));

    auto empty = BackupState::from_json("{}");
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, BackupState{});

    // Unlike a head, a state may lack fields, which then keep their defaults. An unknown field may
    // even come twice; a repeat is refused for a known one, as the first refused row shows.
    auto partial = BackupState::from_json(R"({"last_piece":2,"other":[1],"other":2})");
    ASSERT_TRUE(partial);
    BackupState two;
    two.last_piece = 2;
    EXPECT_EQ(*partial, two);

    const std::string since = text_of(json::Ordered(snapshot::since_to_json(full.since)));
    // Eight values fill the fields from `content_key` to `head_key`; the seven after them stay at
    // their defaults, which `eight` spells out.
    auto array =
        BackupState::from_json(R"([")" + full.content_key + R"(",4,3,1234,99,"/media/backup",)" +
                               since + R"(,")" + full.head_key + R"("])");
    ASSERT_TRUE(array) << array.error();
    auto eight = full;
    eight.in_place = 0;
    eight.kept_mark = 0;
    eight.held_messages = eight.held_rooms = eight.held_files = 0;
    eight.held_at = 0;
    eight.changes_mark = 0;
    EXPECT_EQ(*array, eight);
    EXPECT_EQ(BackupState::from_json("[]").value(), BackupState{});

    // Sixteen values are one more than the 15 fields. The length is reported although the first
    // value, 1, is no text for `content_key` either, so it is checked before the types. A fault
    // inside `since` comes up in the words of the snapshot marks' reader.
    struct Case {
        std::string text;
        std::string error;
    } refused[] = {
        {R"({"content_key":"a","content_key":"b"})", "duplicate field `content_key`"},
        {R"({"full_at":1.5})",
         "invalid type for field `full_at`: expected a signed 64-bit integer"},
        {R"({"since":{"pins":1}})",
         "the snapshot marks are damaged: the key key_changes is missing"},
        {R"([1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16])",
         "invalid length 16, expected 0 to 15 values"},
        {R"({"folder":"x"} trailing)", json::parse(R"({"folder":"x"} trailing)").error().text},
    };
    for (const auto &c : refused) {
        auto read = BackupState::from_json(c.text);
        ASSERT_FALSE(read) << c.text;
        EXPECT_EQ(read.error(), c.error) << c.text;
    }
}

// `dir` must stay declared before `st`: the store's file lies in it, members are built in this
// order, and they are destroyed in reverse, the store before its folder.
class BackupSettings : public ::testing::Test {
protected:
    TempDir dir;
    store::Store st = snapshot_fixture::open_store(dir / "s.db");

    // Takes any JSON value, so a test can plant one of the wrong type. A failed ASSERT_TRUE
    // returns from this helper only; the test that called it is marked failed but runs on.
    void set_local(std::string_view name, const json::Sorted &v) {
        auto r = st.set_local_setting(name, v);
        ASSERT_TRUE(r) << r.error().message();
    }
    // The key is stored through seal_setting, not as a local setting like the others, and
    // setting_derived_key finds it there.
    void set_key(const json::Sorted &v) {
        auto r = st.seal_setting("backup.key", v);
        ASSERT_TRUE(r) << r.error().message();
    }
};

TEST_F(BackupSettings, KeySettingAndFixed32RefuseWhatIsNotAHeadKey) {
    // A missing setting is a success that holds nothing; only a malformed one is an error. Callers
    // have to check both levels, as the test does with `read && *read`.
    auto none = backup_folder::setting_derived_key(st);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);

    const auto key = crypto::random_secret(32);
    std::string upper = encoding::hex(key);
    for (auto &c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Upper-case hex digits must give the same 32 bytes as lower-case ones.
    set_key(upper);
    auto read = backup_folder::setting_derived_key(st);
    ASSERT_TRUE(read && *read);
    EXPECT_EQ(**read, key);

    // 62 digits make 31 bytes, one too few. "zz" has characters that are not hex and "abc" an odd
    // number of digits; both get the same sentence.
    struct Case {
        json::Sorted value;
        std::string text;
    } cases[] = {
        {std::string(62, 'a'),
         "the backup head is damaged: the backup.key setting is 31 bytes, not 32"},
        {"zz", "the backup head is damaged: the backup.key setting is not hex"},
        {"abc", "the backup head is damaged: the backup.key setting is not hex"},
        {42, "the backup head is damaged: the backup.key setting is not text"},
    };
    for (const auto &c : cases) {
        set_key(c.value);
        auto bad = backup_folder::setting_derived_key(st);
        ASSERT_FALSE(bad) << c.value.dump();
        EXPECT_EQ(bad.error().kind(), BackupFolderError::Kind::Damaged);
        EXPECT_EQ(bad.error().message(), c.text);
    }
    // 66 digits make 33 bytes. The second argument names the value in the sentence, and text()
    // gives the detail without the opening that message() puts before it.
    auto named = backup_folder::fixed32(std::string(66, '0'), "head's content key");
    ASSERT_FALSE(named);
    EXPECT_EQ(named.error().text(), "the head's content key is 33 bytes, not 32");
}

TEST_F(BackupSettings, FolderSettingsMustBeTextAndNameTheBackupFolder) {
    EXPECT_FALSE(backup_folder::folder_backup_on(st).value());
    EXPECT_FALSE(backup_folder::backup_dir(st).value());

    // The chosen folder alone turns the backup on, but backup_dir holds nothing until the folder
    // name is set too. The path is then the chosen folder, "quendal-backup" and that name.
    set_local("backup.folder", "/media/usb");
    EXPECT_TRUE(backup_folder::folder_backup_on(st).value());
    EXPECT_EQ(backup_folder::chosen_folder(st).value(), std::optional<std::string>("/media/usb"));
    EXPECT_FALSE(backup_folder::backup_dir(st).value());
    set_local("backup.folder_name", "desk-0123456789ab");
    EXPECT_EQ(backup_folder::backup_dir(st).value(),
              std::optional<fs::path>("/media/usb/quendal-backup/desk-0123456789ab"));

    // The folder name set above is still good, so the refusal is about `backup.folder` alone. All
    // three functions must pass it on instead of taking the backup as off.
    set_local("backup.folder", 7);
    for (auto r :
         {backup_folder::folder_backup_on(st).error(), backup_folder::backup_dir(st).error(),
          backup_folder::head_needs_rewrite(st).error()}) {
        EXPECT_EQ(r.kind(), BackupFolderError::Kind::Write);
        EXPECT_EQ(r.message(),
                  "the backup folder could not be written: the backup.folder setting is not text");
    }
}

TEST_F(BackupSettings, RecordedErrorNeedsAReasonAndATime) {
    EXPECT_FALSE(backup_folder::last_error(st).value());
    set_local("backup.last_error", json::Sorted{{"at", 1234}, {"reason", "the disk is full"}});
    EXPECT_EQ(backup_folder::last_error(st).value(),
              (std::optional<std::pair<std::string, std::int64_t>>({"the disk is full", 1234})));
    // The reason is checked before the time: the bare text has neither and gets the sentence about
    // the reason. The time must be a whole number that fits a signed 64-bit integer;
    // 18446744073709551615 is 2^64 - 1, above the limit of 2^63 - 1, and is refused, not wrapped
    // to -1.
    struct Case {
        json::Sorted value;
        std::string text;
    } cases[] = {
        {json::Sorted{{"at", 1234}}, "the recorded backup error has no reason"},
        {json::Sorted{{"at", 1234}, {"reason", 5}}, "the recorded backup error has no reason"},
        {json::Sorted{{"reason", "x"}}, "the recorded backup error has no time"},
        {json::Sorted{{"reason", "x"}, {"at", 1.5}}, "the recorded backup error has no time"},
        {json::Sorted{{"reason", "x"}, {"at", 18446744073709551615ull}},
         "the recorded backup error has no time"},
        {"the disk is full", "the recorded backup error has no reason"},
    };
    for (const auto &c : cases) {
        set_local("backup.last_error", c.value);
        auto r = backup_folder::last_error(st);
        ASSERT_FALSE(r) << c.value.dump();
        EXPECT_EQ(r.error().kind(), BackupFolderError::Kind::Damaged);
        EXPECT_EQ(r.error().text(), c.text);
    }
}

TEST_F(BackupSettings, StateIsReadFromItsStoredText) {
    EXPECT_FALSE(backup_folder::read_state(st).value());
    BackupState state;
    state.content_key = std::string(64, 'f');
    state.folder = "/media/usb";
    state.last_piece = 1;
    OK(backup_folder::store_state(st, state));
    EXPECT_EQ(backup_folder::read_state(st).value(), std::optional<BackupState>(state));
    // The stored text is looked at directly: `content_key` leads, so the state's own field order
    // survives storing. Sorted by name, `changes_mark` would come before it.
    EXPECT_EQ(store::local_setting_text_in(st.conn(), "backup.state").value()->substr(0, 16),
              R"({"content_key":")");

    // Written as raw text because set_local takes a JSON value, whose object would hold
    // `last_piece` only once, and the repeat would be gone before the state was read.
    OK(store::set_local_setting_text_in(st.conn(), "backup.state",
                                        R"({"last_piece":1,"last_piece":2})"));
    auto twice = backup_folder::read_state(st);
    ASSERT_FALSE(twice);
    // Three layers add to this sentence: the Damaged kind's opening, then read_state's, then the
    // detail that BackupState::from_json gives for such a repeat.
    EXPECT_EQ(
        twice.error().message(),
        "the backup head is damaged: the backup state is damaged: duplicate field `last_piece`");
}

TEST_F(BackupSettings, HeadNeedsRewriteOnlyWhenOnAndStale) {
    const auto key = crypto::random_secret(32);
    const auto other = crypto::random_secret(32);
    const fs::path chosen = dir / "chosen";
    const fs::path backup = chosen / "quendal-backup" / "desk-0123456789ab";
    fs::create_directories(backup / "pieces");

    // With the backup on, the key synced and the folder named, any one of three things asks for a
    // rewrite: no state, a state naming another head key, or no head file. Lacking one of those
    // conditions gives false, not an error, even when the state is stale, as the second row shows.
    struct Case {
        const char *name;
        bool on, key_synced, named, has_state, state_names_other_key, head_present;
        bool expect;
    } cases[] = {
        {"off", false, true, true, true, false, true, false},
        {"off, another head key", false, true, true, true, true, true, false},
        {"no key synced", true, false, true, true, false, true, false},
        {"no folder name", true, true, false, true, false, true, false},
        {"no state", true, true, true, false, false, true, true},
        {"state names another head key", true, true, true, true, true, true, true},
        {"head deleted", true, true, true, true, false, false, true},
        {"head current", true, true, true, true, false, true, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each row gets a store of its own, so a setting left out of a row is truly absent and not
        // left over from the row before.
        TempDir own;
        auto s = snapshot_fixture::open_store(own / "s.db");
        if (c.on)
            OK(s.set_local_setting("backup.folder", chosen.string()));
        if (c.key_synced) {
            ASSERT_TRUE(s.seal_setting("backup.key", encoding::hex(key)));
        }
        if (c.named)
            OK(s.set_local_setting("backup.folder_name", "desk-0123456789ab"));
        if (c.has_state) {
            BackupState state;
            // `other` differs from the key in the `backup.key` setting, and that difference is
            // what makes the head stale.
            state.head_key = encoding::hex(c.state_names_other_key ? other : key);
            OK(backup_folder::store_state(s, state));
        }
        // The backup folder is shared by the rows, so the head of the row before has to go first.
        // The error code is not looked at, and the first row has nothing to remove.
        std::error_code ec;
        fs::remove(backup / "head", ec);
        // The head is sealed under `key` even where the state names `other`. It would open with
        // the synced key, so the true expected in that row can come only from the state.
        if (c.head_present)
            OK(backup_folder::write_head(backup, key, a_head()));
        auto r = backup_folder::head_needs_rewrite(s);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(*r, c.expect);
    }
}

TEST(BackupFolderNames, PiecesAndDisplayNames) {
    // Numbers are padded with zeros to eight digits and grow beyond that, so 100000000 keeps its
    // nine. Names therefore sort in piece order only up to 99999999; past that, compare the
    // numbers.
    EXPECT_EQ(backup_folder::piece_path("/b", 1), fs::path("/b/pieces/00000001"));
    EXPECT_EQ(backup_folder::piece_path("/b", 100000000), fs::path("/b/pieces/100000000"));
    EXPECT_EQ(backup_folder::head_path("/b"), fs::path("/b/head"));
    // A name counts as a piece when it is all decimal digits, with a plus allowed in front, and
    // fits 64 bits: 2^64 - 1 is read, one more gives none. A piece's temporary file, with ".tmp"
    // after its digits, gives none and so is not taken for a piece.
    struct Case {
        const char *name;
        std::optional<std::uint64_t> n;
    } pieces[] = {
        {"00000001", 1},
        {"+00000007", 7},
        {"100000000", 100000000},
        {"18446744073709551615", 18446744073709551615ull},
        {"18446744073709551616", std::nullopt},
        {"00000001.tmp", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-1", std::nullopt},
        {" 1", std::nullopt},
    };
    for (const auto &c : pieces)
        EXPECT_EQ(backup_folder::piece_number(c.name), c.n) << c.name;
    EXPECT_EQ(backup_folder::piece_number(backup_folder::piece_name(100000000)), 100000000u);

    // A slash or "." at the end is passed over to reach the last real name. Where there is none,
    // as for the root, an empty path or one ending in "..", the name shown is "folder". The byte
    // ff is not valid UTF-8 and is replaced by U+FFFD, the bytes ef bf bd.
    struct Name {
        fs::path path;
        std::string shown;
    } names[] = {
        {"/media/usb/quendal-backup", "quendal-backup"},
        {"/media/usb/", "usb"},
        {"relative/dir/.", "dir"},
        {"/", "folder"},
        {"/media/..", "folder"},
        {"", "folder"},
        {"/media/caf\xff", "caf\xef\xbf\xbd"},
    };
    for (const auto &c : names)
        EXPECT_EQ(backup_folder::folder_display_name(c.path), c.shown) << c.path;
}

} // namespace
