/*
 * Tests the snapshot export of a store against files written in a temporary directory. A typical
 * test opens a store, fills it from the shared fixture, exports it through `write` and compares
 * the JSON lines and the returned marks. The marks of one export can go in as the `since` of the
 * next, which then writes only newer rows. Two tests replace the plain file writer, one with a
 * sealed file and one with a writer that watches the connection, and the last test checks the JSON
 * forms of the marks without any store.
 */
#include "core/snapshot/snapshot.h"

#include "core/files/files.h"
#include "core/store/store.h"
#include "core/testing/snapshot_fixture.h"
#include "core/testing/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using namespace snapshot_fixture;
using test_support::TempDir;

// Splits a file at its line feeds, which are not part of the lines returned. An empty file gives
// no lines, while "a\n\nb\n" gives three, the middle one empty. Text after the last line feed
// fails the test but is still returned as a line.
std::vector<std::string> lines_of(const std::filesystem::path &p) {
    auto bytes = test_support::read_file(p);
    std::string text(bytes.begin(), bytes.end());
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < text.size()) {
        auto nl = text.find('\n', at);
        // EXPECT and not ASSERT, because a fatal GoogleTest check can only stand in a function
        // that returns void. The loop therefore has to go on by itself: setting `nl` to the size
        // ends it, whereas npos + 1 would wrap to 0 and start over.
        EXPECT_NE(nl, std::string::npos) << "a line without its line feed";
        if (nl == std::string::npos)
            nl = text.size();
        out.push_back(text.substr(at, nl - at));
        at = nl + 1;
    }
    return out;
}

// A line that does not parse fails the test with its text and yields a default value, so the
// caller's later comparisons can still run.
json::Ordered parsed(const std::string &line) {
    auto v = json::parse(line);
    EXPECT_TRUE(v) << line;
    return v ? *v : json::Ordered();
}

// Runs the writer into a plain file and gives its result and lines.
struct Written {
    // On success, `first` is the number of records without the header and end lines, and `second`
    // holds the marks to start the next export from.
    store::Result<std::pair<std::uint64_t, snapshot::SnapshotSince>> result;
    std::vector<std::string> lines;
};

// The defaults export everything but the account key: no room list and marks that cover nothing.
// The file is read back after a failed export too, so a test can see how far the writer got.
Written write(store::Store &st, const std::filesystem::path &p, bool account_key = false,
              const std::optional<std::vector<std::string>> &rooms = std::nullopt,
              const snapshot::SnapshotSince &since = {}) {
    auto f = files::File::create(p);
    EXPECT_TRUE(f);
    snapshot::FileWriter out(*f);
    auto r = st.export_snapshot_since(out, account_key, rooms, since);
    // Must come before `lines_of` opens the same path, so that the lines read back are those of a
    // finished file.
    EXPECT_TRUE(f->close());
    return {std::move(r), lines_of(p)};
}

// Gives the "t" value of each line after the first. Index 0 is the header, which has no "t"; a
// later line without one shows up as "?" and so breaks the comparison.
std::vector<std::string> types(const std::vector<std::string> &lines) {
    std::vector<std::string> out;
    for (std::size_t i = 1; i < lines.size(); ++i)
        out.push_back(parsed(lines[i]).value("t", std::string("?")));
    return out;
}

class SnapshotWriter : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture object for each test, so the name s.db can be used again and
    // again without one test seeing another's rows.
    TempDir dir;
};

// The identity check has to come before the header is written: the export fails and the file stays
// empty, not left with a lone first line.
TEST_F(SnapshotWriter, StoreWithoutIdentityWritesNothing) {
    auto st = store::Store::open(dir / "s.db", test_support::key(), false);
    ASSERT_TRUE(st);
    auto w = write(*st, dir / "out.jsonl");
    ASSERT_FALSE(w.result);
    EXPECT_EQ(w.result.error().message(),
              "store: this store has no identity yet; there is nothing to write");
    EXPECT_TRUE(w.lines.empty());
    EXPECT_EQ(st->my_person().error().message(),
              "store: this store has no identity yet; it cannot take a snapshot in");
}

TEST_F(SnapshotWriter, EmptyStoreGivesHeaderAndEnd) {
    auto st = store::Store::open(dir / "s.db", test_support::key(), false);
    ASSERT_TRUE(st);
    // The identity is a person, a slash and a device. The header and `my_person` are expected to
    // hold the person alone, without "/desk".
    ASSERT_TRUE(st->create_identity(me + "/desk"));
    auto w = write(*st, dir / "out.jsonl");
    ASSERT_TRUE(w.result) << w.result.error().message();
    EXPECT_EQ(w.result->first, 0u);
    ASSERT_EQ(w.lines.size(), 2u);
    auto header = parsed(w.lines[0]);
    // A search backwards from position 0 can match only at the very start, so this pins "made" as
    // the first key of the first line.
    EXPECT_EQ(w.lines[0].rfind("{\"made\":", 0), 0u) << w.lines[0];
    EXPECT_TRUE(header["made"].is_number_integer());
    EXPECT_EQ(header["person"], me);
    EXPECT_EQ(header["quendal-snapshot"], 1);
    EXPECT_EQ(header.size(), 3u);
    EXPECT_EQ(w.lines[1], R"({"records":0,"t":"end"})");
    EXPECT_EQ(st->my_person().value(), me);
    EXPECT_FALSE(st->has_messages().value());
}

// Compares the full order of a filled store: pins, key changes and unaccepted records first, then
// one group per room. In a group each message is followed at once by its own files, attachments,
// reactions and mentions, and the profiles, seen marks and draft of the room close it.
TEST_F(SnapshotWriter, WholeHistoryInGroupsWithItsMarks) {
    auto st = open_store(dir / "s.db");
    fill(st);
    auto w = write(st, dir / "out.jsonl");
    ASSERT_TRUE(w.result) << w.result.error().message();
    // The count leaves out the header and the end line. The list below has 30 types, the last
    // being "end", so there are 29 records in a file of 31 lines.
    EXPECT_EQ(w.result->first, w.lines.size() - 2);
    EXPECT_EQ(parsed(w.lines.back())["records"], w.lines.size() - 2);
    const std::vector<std::string> expected = {
        "pin",       "pin",       "pin", // me, quinn, rana
        "keyChange", "keyChange", "unaccepted",
        "room", // alpha by time: hello, edited, agent, deleted, failed
        "message",   "file",      "file",       "attachment", "reaction", "reaction",
        "mention",   "mention",   "message",    "message",    "message",  "message",
        "profile",   "profile",   "seen",       "draft",
        "room", // beta: newer, hidden, sol (no mention: its device is not accepted)
        "message",   "message",   "attachment", "message",    "seen",     "end"};
    EXPECT_EQ(types(w.lines), expected);

    // Returns the first line that holds the needle, or an empty string if there is none, so
    // absence is tested by comparing with "". Since the first match wins, a needle that fits
    // several lines depends on the order of the groups.
    auto find = [&](const std::string &needle) {
        for (const auto &l : w.lines)
            if (l.find(needle) != std::string::npos)
                return l;
        return std::string();
    };
    // Keys in byte order, optional values as null.
    EXPECT_EQ(
        find("\"id\":\"m-deleted\""),
        R"({"author":")" + quinn +
            R"(/tablet","authorKind":"person","deleted":true,"delivery":null,)"
            R"("firstText":null,"hiddenSuspicious":false,"id":"m-deleted","needsNewer":false,)"
            R"("replyTo":null,"review":null,"room":"room-alpha","sentAt":4000,"t":"message",)"
            R"("text":""})");
    EXPECT_NE(find("\"id\":\"m-failed\"").find(R"("delivery":"failed")"), std::string::npos);
    EXPECT_NE(find("\"id\":\"m-agent\"").find(R"("authorKind":"agent")"), std::string::npos);
    EXPECT_NE(find("\"id\":\"m-agent\"").find(R"("review":"reviewed")"), std::string::npos);
    EXPECT_NE(find("\"id\":\"m-edited\"").find(R"("firstText":"before the edit")"),
              std::string::npos);
    EXPECT_NE(find("\"id\":\"m-sol\"").find(R"("text":"from a new phone")"), std::string::npos);
    // Both room lines match this needle; alpha is found because its group is written first.
    EXPECT_EQ(find(R"("t":"room")"), R"({"id":"room-alpha","name":"Alpha","t":"room"})");
    EXPECT_EQ(find(R"("id":"room-beta")"), R"({"id":"room-beta","name":null,"t":"room"})");
    EXPECT_EQ(find(R"("idx":1)"), R"({"agent":")" + agent_id + R"(","idx":1,"message":"m-hello",)" +
                                      R"("person":")" + quinn + R"(","t":"mention"})");
    // A mention of a person alone leaves the "agent" key out, unlike the optional values of a
    // message, which are written as null.
    EXPECT_EQ(find(R"("idx":0)").find("agent"), std::string::npos);
    EXPECT_EQ(find(R"("accepted":true)"), R"({"accepted":true,"firstSeen":900,"newKey":")" +
                                              snapshot::hex(key(quinn_key)) + R"(","oldKey":")" +
                                              snapshot::hex(key(9)) + R"(","person":")" + quinn +
                                              R"(","t":"keyChange","takenBack":false})");
    // A key change that was not accepted carries no "accepted" key at all, in place of a false
    // value.
    EXPECT_EQ(find(R"("firstSeen":1000,"newKey")").find("accepted"), std::string::npos);
    EXPECT_EQ(find(snapshot::hex(key(11))), "") << "the taken-back change is not written";
    EXPECT_EQ(find("Not Rana"), "") << "a record that no longer verifies is not written";
    EXPECT_EQ(find(R"("t":"draft")"),
              R"({"room":"room-alpha","t":"draft","text":"half a thought"})");

    // Marks are the highest row ids looked at, not counts of lines written. That is why
    // key_changes is 3 although only two keyChange lines appear above.
    const auto &marks = w.result->second;
    EXPECT_EQ(marks.pins, 3);
    EXPECT_EQ(marks.key_changes, 3) << "the taken-back change moves the mark too";
    EXPECT_EQ(marks.unaccepted, 1);
    EXPECT_EQ(marks.rooms, 2);
    EXPECT_EQ(marks.messages, st.max_rowids_by_room("messages").value());
    EXPECT_EQ(marks.profiles, st.max_rowids_by_room("profiles").value())
        << "the record passed over counts in the mark";
    // These marks are kept per room. Both rooms have a seen record, but only alpha has a draft, so
    // beta has no entry among the drafts.
    EXPECT_EQ(marks.seen.size(), 2u);
    EXPECT_EQ(marks.drafts.size(), 1u);
    EXPECT_TRUE(st.has_messages().value());
    // A table name cannot be bound as an SQL parameter, so a name that is not a known table has to
    // be refused and not put into the statement.
    EXPECT_FALSE(st.max_rowids_by_room("rooms; DROP TABLE rooms"));
}

TEST_F(SnapshotWriter, SecondSnapshotFromTheMarksHoldsOnlyWhatIsNew) {
    auto st = open_store(dir / "s.db");
    fill(st);
    auto first = write(st, dir / "1.jsonl");
    ASSERT_TRUE(first.result);
    const auto marks = first.result->second;

    // With nothing new in the store, only the header and end line come out and the marks come back
    // unchanged, so the export can be repeated from them.
    auto nothing = write(st, dir / "2.jsonl", false, std::nullopt, marks);
    ASSERT_TRUE(nothing.result);
    EXPECT_EQ(nothing.lines.size(), 2u);
    EXPECT_EQ(nothing.lines[1], R"({"records":0,"t":"end"})");
    EXPECT_EQ(nothing.result->second, marks);

    auto &c = st.conn();
    SNAPSHOT_FIXTURE_OK(store::insert_message(
        c, a_message("m-later", unnamed_room, quinn + "/tablet", 9000, "later"), {}));
    add_reaction(c, "m-hello", quinn, "👀"); // on a message the marks cover: not written again
    add_seen(c, named_room, rana, "m-failed");
    // An UPDATE keeps the row id, so a seen row of quinn stays below the mark and is not written
    // again. Only the row just added for rana is new.
    ASSERT_TRUE(c.run("UPDATE seen SET message_id = 'm-failed' WHERE person = ?1", quinn));
    add_room(c, "room-gamma", std::string("Gamma"));

    auto second = write(st, dir / "3.jsonl", false, std::nullopt, marks);
    ASSERT_TRUE(second.result) << second.result.error().message();
    // Alpha gives its new seen record and beta its new message, both without a "room" line,
    // because the rooms mark covers those two rooms. Gamma lies past the mark and gets its line.
    EXPECT_EQ(types(second.lines), (std::vector<std::string>{"seen", "message", "room", "end"}));
    EXPECT_NE(second.lines[1].find(rana), std::string::npos);
    EXPECT_NE(second.lines[2].find("m-later"), std::string::npos);
    EXPECT_EQ(second.result->second.rooms, 3);
    EXPECT_EQ(second.result->second.pins, marks.pins);
}

// Marks for rooms outside the list must be absent. If they were moved, a later export from these
// marks would pass over records that were never written.
TEST_F(SnapshotWriter, RoomListMovesNoOtherRoomsMark) {
    auto st = open_store(dir / "s.db");
    fill(st);
    auto w = write(st, dir / "out.jsonl", false, std::vector<std::string>{unnamed_room});
    ASSERT_TRUE(w.result);
    for (const auto &l : w.lines)
        EXPECT_EQ(l.find(named_room), std::string::npos) << l;
    const auto &marks = w.result->second;
    EXPECT_EQ(marks.messages.count(named_room), 0u);
    EXPECT_EQ(marks.profiles.count(named_room), 0u);
    EXPECT_EQ(marks.seen.count(named_room), 0u);
    EXPECT_EQ(marks.drafts.count(named_room), 0u);
    EXPECT_EQ(marks.messages.count(unnamed_room), 1u);
    EXPECT_EQ(marks.rooms, 2) << "the room row id of the one room written";
}

TEST_F(SnapshotWriter, AccountKeyLastAndItsAbsenceFailsWithoutEnd) {
    auto st = open_store(dir / "s.db");
    auto with = write(st, dir / "k.jsonl", true);
    ASSERT_TRUE(with.result);
    // The last line is "end", so the account key is the second from last, after all other records.
    auto key_line = parsed(with.lines[with.lines.size() - 2]);
    EXPECT_EQ(key_line["t"], "accountKey");
    auto stored = st.export_account_key().value();
    EXPECT_EQ(key_line["key"], snapshot::hex(stored));

    // This store has an identity, so the header can be written, but no account key. The failure
    // comes only after that first line, and the lack of an end line tells the file from a complete
    // one.
    auto bare = store::Store::open(dir / "bare.db", test_support::key(), false);
    ASSERT_TRUE(bare);
    ASSERT_TRUE(bare->create_identity(me + "/desk"));
    auto without = write(*bare, dir / "nokey.jsonl", true);
    ASSERT_FALSE(without.result);
    EXPECT_EQ(without.result.error().message(), "store: this store has no account key");
    ASSERT_EQ(without.lines.size(), 1u) << "the header, and no end line";
}

// Sends the same export through a sealed file and opens it again, to show that the record count
// and line structure do not depend on the writer.
TEST_F(SnapshotWriter, SealedLikePlain) {
    auto st = open_store(dir / "s.db");
    fill(st);
    auto f = files::File::create(dir / "sealed");
    ASSERT_TRUE(f);
    auto file_key = crypto::random_secret(32);
    auto sealer = files::Sealer::with_key(std::move(*f), file_key);
    ASSERT_TRUE(sealer);
    snapshot::SealerWriter out(*sealer);
    auto n = st.export_snapshot(out, false, std::nullopt);
    ASSERT_TRUE(n);
    // Finishing consumes the sealer, so `out` must not be written to after this. The result
    // carries the key, hash and plain size that the opener needs.
    auto sealed = std::move(*sealer).finish();
    ASSERT_TRUE(sealed);
    auto in = files::File::open_read(dir / "sealed");
    ASSERT_TRUE(in);
    auto opener =
        files::Opener::make(std::move(*in), sealed->key, sealed->sha256, sealed->plain_size);
    ASSERT_TRUE(opener);
    auto plain = opener->read_to_end();
    ASSERT_TRUE(plain);
    auto lines = std::count(plain->begin(), plain->end(), '\n');
    // Each record is one line, and the header and end line add two.
    EXPECT_EQ(static_cast<std::uint64_t>(lines), *n + 2);
}

// Notes the connection's cache setting at every write the export makes.
class CacheWatchingWriter : public snapshot::Writer {
public:
    // Keeps a reference only, so the store must outlive the writer.
    explicit CacheWatchingWriter(store::Store &st) : st_(st) {}
    std::vector<std::int64_t> seen;
    std::expected<void, std::string> write_all(std::span<const std::uint8_t>) override {
        // The cache size belongs to a connection, so it has to be asked on the one the export
        // uses. A missing value becomes 0, which none of the cases expects.
        seen.push_back(st_.conn().query_int("PRAGMA cache_size")->value_or(0));
        return {};
    }

private:
    store::Store &st_;
};

TEST_F(SnapshotWriter, ExportRaisesASmallPageCacheAndNeverShrinksALargeOne) {
    auto st = open_store(dir / "s.db");
    fill(st);
    const auto page_size = st.conn().query_int("PRAGMA page_size")->value_or(0);
    // The page size is a divisor in the last case.
    ASSERT_GT(page_size, 0);
    // Before, during and after: a negative setting counts KiB, a positive one pages.
    const struct {
        // The export raises anything under 32 MiB to -32768 KiB and leaves the rest alone. -2000
        // is about 2 MiB and is raised, -131072 is 128 MiB and stays. 64 pages of 4096 bytes are
        // 256 KiB and are raised, while the last case is 64 MiB given in pages, 16384 at that
        // size, and stays.
        std::int64_t before, during;
    } cases[] = {
        {-2000, -32768},
        {-131072, -131072},
        {64, -32768},
        {(64 << 20) / page_size, (64 << 20) / page_size},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.before);
        ASSERT_TRUE(st.conn().exec("PRAGMA cache_size = " + std::to_string(c.before)));
        CacheWatchingWriter out(st);
        ASSERT_TRUE(st.export_snapshot(out, false, std::nullopt));
        // Without this check the loop below would pass even if the export wrote nothing.
        ASSERT_FALSE(out.seen.empty());
        for (auto during : out.seen)
            EXPECT_EQ(during, c.during);
        // The caller's own setting has to be back once the export returns, in the same unit and
        // sign as before.
        EXPECT_EQ(st.conn().query_int("PRAGMA cache_size")->value_or(0), c.before);
    }
}

// Texts of every kind in each text a message, file, attachment, reaction and mention record
// carries:
// every line is the JSON writer's own compact text of what it holds, byte for byte.
TEST_F(SnapshotWriter, LinesAreTheJsonWritersTextForAnyText) {
    auto st = open_store(dir / "s.db");
    fill(st);
    // The text with a NUL needs its length of 13 given, since the constructor would otherwise stop
    // at the NUL and keep only "nul ". The last texts cover two-, three- and four-byte UTF-8 and
    // the empty string.
    const std::string texts[] = {
        "plain words",
        R"(quotes " and \ back\slash / slash)",
        "line\nfeed\ttab\rreturn\bback\fform",
        std::string("nul \0 and \x01 \x1f", 13),
        "delete \x7f",
        "caf\xc3\xa9 \xe2\x80\xa8 \xf0\x9f\x98\x80",
        "",
    };
    auto &conn = st.conn();
    ASSERT_TRUE(conn.run("INSERT INTO rooms (id, name) VALUES ('room-texts', ?1)", texts[1]));
    int i = 0;
    for (const auto &t : texts) {
        store::Message m;
        m.id = "t" + std::to_string(i);
        m.room = "room-texts";
        m.author = quinn + "/tablet";
        m.sent_at = 10'000 + i;
        m.text = t;
        m.first_text = t;
        m.reply_to = t;
        SNAPSHOT_FIXTURE_OK(store::insert_message(conn, m, {}));
        SNAPSHOT_FIXTURE_OK(store::insert_files(conn, m.room, m.id,
                                                {{t, t, static_cast<std::uint64_t>(i), t, t, t}}));
        SNAPSHOT_FIXTURE_OK(
            store::insert_attachment(conn, m.id, m.room, m.author, m.sent_at, t, t));
        // The text is bound once and used twice, as the person and as the emoji.
        ASSERT_TRUE(conn.run(
            "INSERT INTO reactions (message_id, person, emoji) VALUES (?1, ?2, ?2)", m.id, t));
        SNAPSHOT_FIXTURE_OK(store::insert_mentions(
            conn, m.room, m.id,
            {message::Mention::of_person(t), message::Mention::of_agent(t, t)}));
        ++i;
    }
    auto w = write(st, dir / "out.jsonl");
    ASSERT_TRUE(w.result) << w.result.error().message();
    std::size_t texts_seen = 0;
    for (const auto &l : w.lines) {
        auto v = json::parse_sorted(l);
        ASSERT_TRUE(v) << l;
        // The line is parsed with sorted keys and written again. Any difference in escaping, key
        // order or spacing shows up here, and a failed write gives "", which no line equals.
        EXPECT_EQ(json::write_exact(*v).value_or(""), l);
        if (l.find(R"("message":"t)") != std::string::npos ||
            l.find(R"("id":"t)") != std::string::npos)
            ++texts_seen;
    }
    // Each text was stored as one message, file, attachment and reaction and two mentions, so six
    // lines each, 42 for the seven texts.
    EXPECT_EQ(texts_seen, 6 * std::size(texts));
}

// A stored text that is not UTF-8 stops the export with the JSON writer's reason for it.
TEST_F(SnapshotWriter, TextNotUtf8FailsWithTheWritersReason) {
    auto st = open_store(dir / "s.db");
    fill(st);
    const std::string bad = "ok then \xff bad";
    ASSERT_TRUE(st.conn().run("UPDATE messages SET text = ?1 WHERE id = 'm-hello'", bad));
    auto m = store::message_in(st.conn(), named_room, "m-hello");
    ASSERT_TRUE(m && *m);
    // Takes the expected reason from the JSON writer itself, run on the same stored message, so
    // the test does not depend on its wording.
    auto expected = json::write_exact(snapshot::message_record(**m));
    ASSERT_FALSE(expected);
    auto w = write(st, dir / "out.jsonl");
    ASSERT_FALSE(w.result);
    EXPECT_EQ(w.result.error().message(),
              "store: writing a snapshot record failed: " + expected.error());
    // The record that failed must not be in the file even in part.
    for (const auto &l : w.lines)
        EXPECT_EQ(l.find("ok then"), std::string::npos);
}

TEST(SnapshotMarks, JsonFormsReadBack) {
    snapshot::SnapshotSince s{1, 2, 3, 4, {{"r", 5}}, {{"r", 6}}, {}, {{"q", 7}}};
    auto text = json::write(snapshot::since_to_json(s));
    EXPECT_EQ(text, R"({"drafts":{"q":7},"key_changes":2,"messages":{"r":5},"pins":1,)"
                    R"("profiles":{"r":6},"rooms":4,"seen":{},"unaccepted":3})");
    EXPECT_EQ(snapshot::since_from_json(*json::parse(text)).value(), s);
    // The list form has no names, so its values must stand in the order of the struct's fields,
    // not in the sorted key order of the object form.
    auto list = json::parse(R"([1,2,3,4,{"r":5},{"r":6},{},{"q":7}])");
    EXPECT_EQ(snapshot::since_from_json(*list).value(), s);
    // A key that is not known is passed over, but a missing one is an error and does not count as
    // zero.
    auto extra = json::parse(R"({"drafts":{},"key_changes":0,"messages":{},"pins":0,)"
                             R"("profiles":{},"rooms":0,"seen":{},"unaccepted":0,"new":1})");
    EXPECT_EQ(snapshot::since_from_json(*extra).value(), snapshot::SnapshotSince{});
    auto missing = json::parse(R"({"pins":0})");
    EXPECT_FALSE(snapshot::since_from_json(*missing));
    auto twice = json::parse(R"({"pins":0,"pins":1})", json::Repeats::keep);
    EXPECT_FALSE(snapshot::since_from_json(*twice));
}

} // namespace
