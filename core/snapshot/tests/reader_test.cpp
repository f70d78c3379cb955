/*
 * Imports snapshots into real stores on disk and checks what arrives, what is refused and what
 * stays untouched. Small builders make a valid header, end line and records; the tests change a
 * field or the order of lines, write the text into a temporary directory and import it through a
 * FileReader. Results are judged by the returned pair (rooms added, then messages added), by the
 * store's queries, and by a dump of the database, which must stay the same when an import is
 * refused or brings nothing new. LineReader is also tested alone, on a source that never ends, and
 * a second fixture covers which rooms have their imported messages screened.
 */
#include "core/snapshot/reader.h"

#include "core/files/files.h"
#include "core/snapshot/snapshot.h"
#include "core/store/roles.h"
#include "core/store/store.h"
#include "core/testing/snapshot_fixture.h"
#include "core/testing/test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace snapshot_fixture;
using test_support::TempDir;

// The test's own screening: anything that says SUSPICIOUS is suspicious.
const store::IncomingCheck screen = [](const std::vector<std::string> &parts) {
    // One matching part is enough, so a suspicious attachment name marks a message whose own text
    // is harmless.
    for (const auto &p : parts)
        if (p.find("SUSPICIOUS") != std::string::npos)
            return true;
    return false;
};

// Gives the pair of counts from the import: rooms the store did not have, then messages it did not
// have. A history of one new message in a known room gives {0, 1}.
store::Result<std::pair<std::uint64_t, std::uint64_t>>
import_file(store::Store &st, const std::filesystem::path &p,
            const store::IncomingCheck &check = screen) {
    auto f = files::File::open_read(p);
    EXPECT_TRUE(f);
    // The reader keeps only a reference to the open file, so the file has to stay in scope until
    // the import returns.
    snapshot::FileReader in(*f);
    return st.import_snapshot(in, check);
}

// Uses the same file name in the directory on every call, so only the text of the latest call is
// there to read. The screening check is the default one.
store::Result<std::pair<std::uint64_t, std::uint64_t>>
import_text(store::Store &st, const TempDir &dir, const std::string &text) {
    test_support::write_file(dir / "in.jsonl", text);
    return import_file(st, dir / "in.jsonl");
}

// A header line without its line feed, so callers can choose the line ending. The person must be
// the owner of the importing store; passing another name is how the refusal of a foreign history
// is provoked.
std::string header(const std::string &person = me) {
    return R"({"made":1,"person":")" + person + R"(","quendal-snapshot":1})";
}

// The count covers the record lines only, not the header or this line. It is passed in separately
// so that a test can state a wrong one.
std::string end(std::size_t n) {
    return R"({"records":)" + std::to_string(n) + R"(,"t":"end"})";
}

// A snapshot of the record lines with a good header and end line.
std::string snapshot_of(const std::vector<std::string> &records) {
    // The count in the end line comes from the list itself, so any refusal of such a snapshot is
    // due to its records. A single record gives three lines, ending in a count of 1.
    std::string out = header() + "\n";
    for (const auto &r : records)
        out += r + "\n";
    return out + end(records.size()) + "\n";
}

// A person's message that passes the record checks as it stands. The refusal cases change one
// field of it, so the expected error can only come from that field. It carries "hiddenSuspicious",
// so it is not screened unless a test removes that key.
json::Sorted message_json(const std::string &id, const std::string &room = named_room) {
    return {{"author", quinn + "/tablet"},
            {"authorKind", "person"},
            {"deleted", false},
            {"delivery", nullptr},
            {"firstText", nullptr},
            {"hiddenSuspicious", false},
            {"id", id},
            {"needsNewer", false},
            {"replyTo", nullptr},
            {"review", nullptr},
            {"room", room},
            {"sentAt", 10},
            {"t", "message"},
            {"text", "hi"}};
}

// Takes the object by value, so the caller's base record is not changed. A key that is missing is
// added, one that exists is replaced.
std::string with(json::Sorted v, const std::string &key, json::Sorted value) {
    v[key] = std::move(value);
    return json::write(v);
}

// The person is fixed, so two mentions of one message differ only in their place. Giving the same
// place twice therefore hits the uniqueness of message and place.
std::string mention(const std::string &message, int idx) {
    return json::write(
        json::Sorted{{"idx", idx}, {"message", message}, {"person", quinn}, {"t", "mention"}});
}

// Finds staging tables by their common name prefix instead of a fixed list, so a newly added one
// is covered too as long as its name starts with "snapshot".
std::vector<std::string> staging_tables(db::Connection &c) {
    return c
        .rows("SELECT name FROM sqlite_master WHERE name LIKE 'snapshot%'",
              [](db::Statement &s) { return s.text(0); })
        .value();
}

class SnapshotReader : public ::testing::Test {
protected:
    // The test framework builds a new fixture object for each test, so stores and files of one
    // test are not seen by another.
    TempDir dir;
};

TEST_F(SnapshotReader, RoundTripPlainAndSealed) {
    auto a = open_store(dir / "a.db");
    fill(a);
    auto out = files::File::create(dir / "plain.jsonl");
    ASSERT_TRUE(out);
    snapshot::FileWriter plain(*out);
    ASSERT_TRUE(a.export_snapshot(plain, true, std::nullopt));
    // The writer leaves closing to its caller, and the file has to be complete before the import
    // below opens it by path.
    ASSERT_TRUE(out->close());

    // Another device of the same person: the import compares the person in the header, not the
    // device.
    auto b = open_store(dir / "b.db", "laptop");
    auto counts = import_file(b, dir / "plain.jsonl");
    ASSERT_TRUE(counts) << counts.error().message();
    // The new store knew neither of the two rooms and none of the eight messages, so everything in
    // the history counts as added.
    EXPECT_EQ(*counts, (std::pair<std::uint64_t, std::uint64_t>{2, 8}));

    const auto rooms = a.rooms().value();
    EXPECT_EQ(b.rooms().value(), rooms);
    for (const auto &room : rooms) {
        SCOPED_TRACE(room);
        EXPECT_EQ(b.room_name(room).value(), a.room_name(room).value());
        EXPECT_TRUE(b.must_rejoin(room).value()) << "a new room waits to be added again";
        // History does not bring a place in the room's sequence with it, so a room made by the
        // import starts at 0. A room the store already had keeps its own value, which
        // EdgesThatPass checks.
        EXPECT_EQ(b.next_seq(room).value(), 0u);
        auto messages = a.messages(room).value();
        EXPECT_EQ(b.messages(room).value(), messages);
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
    // Reads only the first column as text, which is why the queries below join their columns into
    // one string.
    auto rows = [](store::Store &s, const std::string &sql) {
        return s.conn().rows(sql, [](db::Statement &r) { return r.text(0); }).value();
    };
    // These tables are compared by direct query. The nickname goes through ifnull because joining
    // a NULL with || makes the whole string NULL, which would hide a difference in the person or
    // key. The search bodies are included to show that imported text is also indexed.
    for (const auto *sql :
         {"SELECT room || person || message_id FROM seen ORDER BY room, person",
          "SELECT room || text FROM drafts ORDER BY room",
          "SELECT name FROM room_names ORDER BY room",
          "SELECT person || hex(account_key) || ifnull(nickname, '-') FROM person_keys "
          "ORDER BY person",
          "SELECT identity || person || hex(account_key) FROM unaccepted_devices",
          "SELECT body FROM search ORDER BY body"})
        EXPECT_EQ(rows(b, sql), rows(a, sql)) << sql;
    EXPECT_EQ(b.waiting_key_changes().value(), a.waiting_key_changes().value());
    // Compared with a fixed value, not with the first store. SQLite's hex() gives upper-case
    // digits and snapshot::hex lower-case ones, hence the lower().
    EXPECT_EQ(rows(b,
                   "SELECT person || lower(hex(new_key)) FROM key_changes WHERE accepted_at IS NOT "
                   "NULL"),
              std::vector<std::string>{quinn + snapshot::hex(key(quinn_key))});
    EXPECT_EQ(b.search("hello", {}).value().size(), 1u);
    EXPECT_TRUE(staging_tables(b.conn()).empty());

    // Importing the same file twice must change nothing: the counts are zero and the dump is
    // identical, so no row is doubled, renumbered or updated.
    auto dumped = dump(b.conn());
    auto again = import_file(b, dir / "plain.jsonl");
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(*again, (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
    EXPECT_EQ(dump(b.conn()), dumped);

    // The same history sealed, into a third store of the same person.
    auto f = files::File::create(dir / "sealed");
    ASSERT_TRUE(f);
    auto sealer = files::Sealer::with_key(std::move(*f), crypto::random_secret(32));
    ASSERT_TRUE(sealer);
    snapshot::SealerWriter sealed_out(*sealer);
    ASSERT_TRUE(a.export_snapshot(sealed_out, false, std::nullopt));
    // Finishing uses up the sealer and gives the key, hash and plain size that the opener needs,
    // so it has to come after the export and before the file is opened for reading.
    auto sealed = std::move(*sealer).finish();
    ASSERT_TRUE(sealed);
    auto c = open_store(dir / "c.db", "phone");
    auto in = files::File::open_read(dir / "sealed");
    ASSERT_TRUE(in);
    auto opener =
        files::Opener::make(std::move(*in), sealed->key, sealed->sha256, sealed->plain_size);
    ASSERT_TRUE(opener);
    snapshot::OpenerReader sealed_in(*opener);
    auto from_sealed = c.import_snapshot(sealed_in, screen);
    ASSERT_TRUE(from_sealed) << from_sealed.error().message();
    // The third store is as empty as the second was, so the counts must match those of the plain
    // import. Sealing changes how the bytes are stored, not what the import sees.
    EXPECT_EQ(*from_sealed, (std::pair<std::uint64_t, std::uint64_t>{2, 8}));
    for (const auto &room : rooms)
        EXPECT_EQ(c.messages(room).value(), a.messages(room).value());
}

// One store serves all the cases and is compared with the same first dump after each, so a case
// that leaves something behind fails at once under its own name.
TEST_F(SnapshotReader, RefusalsLeaveTheStoreAsItWas) {
    auto st = open_store(dir / "s.db");
    fill(st);
    const auto before = dump(st.conn());
    // One byte more than max_text. EdgesThatPass holds the other side of the limit with exactly
    // 1,048,576 bytes.
    const std::string long_text(1048577, 'x');
    const std::string other_key =
        R"({"key":")" + snapshot::hex(account_fixture::key_text(5)) + R"(","t":"accountKey"})";
    const std::string good = with(message_json("m-new"), "id", "m-new");
    // The second line is one byte longer than max_line and has no line feed, so it has to be
    // refused for its length before any question of its content or of a missing end record.
    const std::string past_bound = header() + "\n" + std::string(16 * 1024 * 1024 + 1, 'y');
    // A message of a room that neither the store nor the snapshot holds fails to be written.
    const std::string nowhere = with(message_json("m-nowhere"), "room", "room-nowhere");
    // The filled store already has a different key pinned for this person. The record itself is
    // well formed, so only the comparison with the stored pin can refuse it.
    const std::string changed_pin = json::write(json::Sorted{{"accountKey", snapshot::hex(key(8))},
                                                             {"firstSeen", 1},
                                                             {"nickname", nullptr},
                                                             {"person", rana},
                                                             {"t", "pin"}});
    // The error is held without the "store: " prefix, which the loop puts in front before
    // comparing.
    struct Case {
        const char *name;
        std::string input;
        std::string error;
    };
    // Where two things are wrong, the expected error fixes which is reported. A changed pin ranks
    // with failed writes: of it and the unknown room, whichever line comes first is named. Another
    // account key ranks with refused records and wins even when the failed write comes earlier.
    // Only the last line can be the end: an end line among the records is an unknown type, while a
    // history whose last line is a message counts as cut off, even with an end line before it.
    const std::vector<Case> cases = {
        {"empty", "", "the snapshot is empty"},
        {"only a header", header() + "\n", "the snapshot has no end record; it was cut off"},
        {"cut off", header() + "\n" + good + "\n",
         "the snapshot has no end record; it was cut off"},
        {"a wrong count",
         header() + "\n" + good + "\n" + with(message_json("m-2"), "id", "m-2") + "\n" + end(3),
         "the snapshot's end says 3 records, but it holds 2"},
        {"another person", header(quinn) + "\n" + end(0),
         "this history is " + quinn + "'s, not " + me + "'s"},
        {"version 2",
         R"({"person":")" + me +
             R"(","quendal-snapshot":2})"
             "\n" +
             end(0),
         "this history was made by a newer quendal; update quendal"},
        {"version 0",
         R"({"person":")" + me +
             R"(","quendal-snapshot":0})"
             "\n" +
             end(0),
         "the snapshot version 0 is not one this quendal knows"},
        {"version 1.0",
         R"({"person":")" + me +
             R"(","quendal-snapshot":1.0})"
             "\n" +
             end(0),
         "the snapshot's first line is not a quendal snapshot header"},
        {"a blank line", header() + "\n" + good + "\n\n" + end(1) + "\n",
         "the snapshot has an empty line"},
        {"two line feeds at the end", header() + "\n" + end(0) + "\n\n",
         "the snapshot has an empty line"},
        {"a file before its message",
         snapshot_of({json::write(json::Sorted{{"key", std::string(64, 'a')},
                                               {"message", "m-new"},
                                               {"name", "a.txt"},
                                               {"ref", "r1"},
                                               {"sha256", std::string(64, 'b')},
                                               {"size", 1},
                                               {"t", "file"},
                                               {"type", "text/plain"}}),
                      good}),
         "a snapshot record names message m-new, which the snapshot does not hold earlier"},
        {"a duplicate mention place", snapshot_of({good, mention("m-new", 0), mention("m-new", 0)}),
         "UNIQUE constraint failed: snapshot_mention_slots.message, snapshot_mention_slots.idx"},
        {"mention place 32", snapshot_of({good, mention("m-new", 32)}),
         "a snapshot mention has place 32; a message holds at most 32"},
        {"a 1,048,577-byte text", snapshot_of({with(message_json("m-new"), "text", long_text)}),
         "a message text is 1048577 bytes; a message entry is at most 1048576"},
        {"a review on a person's message",
         snapshot_of({with(message_json("m-new"), "review", "reviewed")}),
         "a snapshot message from a person carries a review; only an agent's post does"},
        {"needs newer with a text", snapshot_of({with(message_json("m-new"), "needsNewer", true)}),
         "a snapshot message that needs a newer quendal must carry no text"},
        {"a type in other letters", snapshot_of({with(message_json("m-new"), "t", "Message")}),
         "the snapshot holds a record of an unknown type \"Message\""},
        {"an end inside", snapshot_of({end(0)}),
         "the snapshot holds a record of an unknown type \"end\""},
        {"a 31-byte pin key",
         snapshot_of({json::write(json::Sorted{{"accountKey", std::string(62, 'A')},
                                               {"firstSeen", 1},
                                               {"nickname", nullptr},
                                               {"person", rana},
                                               {"t", "pin"}})}),
         "the snapshot's accountKey is 31 bytes; an account key is 32"},
        {"a changed pin", snapshot_of({changed_pin}), rana + "'s account key changed; not trusted"},
        {"another account key", snapshot_of({good, other_key}),
         "this history belongs to another account key"},
        {"two account keys",
         snapshot_of({R"({"key":")" + snapshot::hex(st.export_account_key().value()) +
                          R"(","t":"accountKey"})",
                      other_key}),
         "the snapshot holds more than one accountKey"},
        // A failed write is reported only when no record is refused and no earlier line
        // fails to be written.
        {"a failed write before a refused record",
         snapshot_of({nowhere, with(message_json("m-2"), "review", "reviewed")}),
         "a snapshot message from a person carries a review; only an agent's post does"},
        {"a changed pin before a failed write", snapshot_of({changed_pin, nowhere}),
         rana + "'s account key changed; not trusted"},
        {"a failed write before a changed pin", snapshot_of({nowhere, changed_pin}),
         "FOREIGN KEY constraint failed"},
        {"a failed write before another account key", snapshot_of({nowhere, other_key}),
         "this history belongs to another account key"},
        {"a refused record before a cut-off end", header() + "\n" + end(0) + "\n" + good + "\n",
         "the snapshot has no end record; it was cut off"},
        {"a line past the bound", past_bound,
         "the snapshot's line 2 is longer than 16777216 bytes"},
        {"not UTF-8", header() + "\n\xff\xfe\n" + end(1),
         "reading the snapshot failed: line 2 is not UTF-8 text"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto r = import_text(st, dir, c.input);
        ASSERT_FALSE(r);
        // The whole text is compared, so changing the wording of an error, or which check runs
        // first, shows up here.
        EXPECT_EQ(r.error().message(), "store: " + c.error);
        EXPECT_EQ(dump(st.conn()), before);
        // The dump and this check together show that a refusal undoes both the history and the
        // working tables, whichever stage it came from.
        EXPECT_TRUE(staging_tables(st.conn()).empty());
    }
}

TEST_F(SnapshotReader, EdgesThatPass) {
    auto st = open_store(dir / "s.db");
    // The room exists before the import, so the message is added to it and the room count stays at
    // 0.
    add_room(st.conn(), named_room, std::string("Alpha"));
    // Lines ended by CR LF, the last without a line feed; a text of exactly 1,048,576 bytes;
    // places 0 and 31; a seen mark of a message the snapshot does not hold; upper-case hex.
    std::string text =
        header() + "\r\n" + with(message_json("m-big"), "text", std::string(1048576, 'z')) +
        "\r\n" + mention("m-big", 0) + "\r\n" + mention("m-big", 31) + "\r\n" +
        json::write(json::Sorted{
            {"message", "m-elsewhere"}, {"person", quinn}, {"room", named_room}, {"t", "seen"}}) +
        "\r\n" +
        json::write(json::Sorted{{"accountKey", std::string(64, 'C')},
                                 {"firstSeen", 5},
                                 {"nickname", nullptr},
                                 {"person", rana},
                                 {"t", "pin"}}) +
        "\r\n" + end(5);
    // The five counted records are one message, two mentions, one seen mark and one pin. Each must
    // be accepted in spite of its edge value, and only the message appears in the returned counts.
    auto r = import_text(st, dir, text);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, (std::pair<std::uint64_t, std::uint64_t>{0, 1}));
    EXPECT_EQ(st.mentions(named_room, "m-big").value().size(), 2u);
    EXPECT_FALSE(st.must_rejoin(named_room).value()) << "a known room gets no rejoin mark";
    EXPECT_EQ(st.next_seq(named_room).value(), 7u);
    // Sixty-four digits "C" decode to 32 bytes of 0xcc, so upper-case hex gives the same key as
    // lower-case would.
    EXPECT_EQ(st.person_account_key(rana).value(), std::vector<std::uint8_t>(32, 0xcc));

    // A header directly followed by an end line with count 0 is a valid history. It differs from a
    // header alone, which is refused as cut off.
    auto empty = import_text(st, dir, header() + "\n" + end(0) + "\n");
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
}

// A message named twice is stored once and keeps the files of both records; a file or mention of
// a message the store already had is passed over, its reaction is added.
TEST_F(SnapshotReader, RepeatedAndKnownMessages) {
    auto st = open_store(dir / "s.db");
    add_room(st.conn(), named_room, std::string("Alpha"));
    // The name is derived from the ref and the rest is constant, so files of a message are told
    // apart by their ref alone.
    auto file = [](const std::string &message, const std::string &ref) {
        return json::write(json::Sorted{{"key", std::string(64, 'a')},
                                        {"message", message},
                                        {"name", ref + ".txt"},
                                        {"ref", ref},
                                        {"sha256", std::string(64, 'b')},
                                        {"size", 1},
                                        {"t", "file"},
                                        {"type", "text/plain"}});
    };
    auto reaction = json::write(json::Sorted{
        {"emoji", "+1"}, {"message", "m-known"}, {"person", quinn}, {"t", "reaction"}});
    // A first import puts this message into the store, so in the second one it is known before any
    // line is read.
    auto first = import_text(st, dir, snapshot_of({json::write(message_json("m-known"))}));
    ASSERT_TRUE(first) << first.error().message();
    // The second copy of m-twice comes after records of another message, and its file f1 is given
    // again after f2. This shows that files are matched by message id and not by the line just
    // before, and that a repeated ref is stored once.
    auto r = import_text(
        st, dir,
        snapshot_of({json::write(message_json("m-twice")), file("m-twice", "f1"),
                     json::write(message_json("m-known")), file("m-known", "f3"),
                     mention("m-known", 0), reaction, json::write(message_json("m-twice")),
                     file("m-twice", "f2"), file("m-twice", "f1")}));
    ASSERT_TRUE(r) << r.error().message();
    // Only m-twice is new, and its two records count as one message; m-known adds nothing to the
    // count.
    EXPECT_EQ(*r, (std::pair<std::uint64_t, std::uint64_t>{0, 1}));
    auto refs = [&](const std::string &id) {
        std::vector<std::string> out;
        // Naming the list keeps it alive for the whole loop, whatever value() on the temporary
        // result returns.
        const auto files = st.files(named_room, id).value();
        for (const auto &f : files)
            out.push_back(f.ref);
        return out;
    };
    EXPECT_EQ(refs("m-twice"), (std::vector<std::string>{"f1", "f2"}));
    EXPECT_TRUE(refs("m-known").empty());
    EXPECT_TRUE(st.mentions(named_room, "m-known").value().empty());
    // Reactions are merged into a known message, unlike its files and mentions, which stay as the
    // store had them.
    EXPECT_EQ(st.reactions(named_room, "m-known").value().size(), 1u);
}

// Past the largest row ids the engine numbers new rows at random; the import then writes every
// message it adds down and still gives their files, mentions and reactions to them.
TEST_F(SnapshotReader, MessagesAddedPastTheLargestRowIds) {
    auto st = open_store(dir / "s.db");
    add_room(st.conn(), named_room, std::string("Alpha"));
    // The row id is 2^63 - 1, the largest SQLite allows. With it taken, the next rows get unused
    // ids picked at random below it, so an import that looked for its new messages above the
    // previous highest row id would find none.
    ASSERT_TRUE(st.conn().exec(
        "INSERT INTO messages (rowid, id, room, author, author_kind, sent_at, text) VALUES "
        "(9223372036854775807, 'm-last', 'room-alpha', 'p/d', 'person', 1, 'last')"));
    // Each of the 20 messages is followed by one mention and one reaction, 60 records in all.
    // Several messages are needed because their random row ids follow no order.
    std::vector<std::string> records;
    for (int i = 0; i < 20; ++i) {
        auto id = "m-" + std::to_string(i);
        records.push_back(json::write(message_json(id)));
        records.push_back(mention(id, 0));
        records.push_back(json::write(
            json::Sorted{{"emoji", "+1"}, {"message", id}, {"person", quinn}, {"t", "reaction"}}));
    }
    auto r = import_text(st, dir, snapshot_of(records));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, (std::pair<std::uint64_t, std::uint64_t>{0, 20}));
    for (int i = 0; i < 20; ++i) {
        auto id = "m-" + std::to_string(i);
        SCOPED_TRACE(id);
        EXPECT_EQ(st.mentions(named_room, id).value().size(), 1u);
        EXPECT_EQ(st.reactions(named_room, id).value().size(), 1u);
    }
    // Known messages are recognised by their id, so the random row ids do not make the second
    // import add them again.
    auto again = import_text(st, dir, snapshot_of(records));
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(*again, (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
}

TEST_F(SnapshotReader, LeftoverStagingIsClearedAtTheNextImport) {
    auto st = open_store(dir / "s.db");
    // One table has a row that is no JSON record. The snapshot below has no records of its own, so
    // its success shows that the row was not taken for one and that the existing tables did not
    // get in the way.
    ASSERT_TRUE(st.conn().exec("CREATE TABLE snapshot_lines (n INTEGER PRIMARY KEY, line TEXT);"
                               "INSERT INTO snapshot_lines VALUES (1, 'junk');"
                               "CREATE TABLE snapshot_added (id TEXT PRIMARY KEY);"));
    auto r = import_text(st, dir, header() + "\n" + end(0) + "\n");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(staging_tables(st.conn()).empty());
}

TEST_F(SnapshotReader, LineReaderStopsAtTheBound) {
    // A source that never ends: the reader refuses once the bound is passed, not at the end.
    struct Endless : snapshot::Reader {
        // Counts the bytes handed out, which tells how far the reader went before it refused.
        std::size_t given = 0;
        std::expected<std::size_t, std::string> read(std::span<std::uint8_t> out) override {
            // Fills the buffer without a line feed and never returns 0, so neither the end of a
            // line nor the end of the source can stop the reader.
            std::fill(out.begin(), out.end(), 'a');
            given += out.size();
            return out.size();
        }
    } endless;
    snapshot::LineReader lines(endless, 100000);
    auto r = lines.next();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "store: the snapshot's line 1 is longer than 100000 bytes");
    // With full 8,192-byte reads, twelve give 98,304 bytes and the thirteenth 106,496, which
    // passes the limit of 100,000 and stays below the 108,192 allowed here. One more read would
    // give 114,688 and fail, so the length has to be checked after each read.
    EXPECT_LT(endless.given, 100000u + 8192u);
}

class SnapshotRecompute : public ::testing::Test {
protected:
    TempDir dir;
    // Declared after the directory, so it is opened once the directory exists and closed before
    // the directory goes away.
    store::Store st = open_store(dir / "s.db");

    // Without roles the room is made but has none stored, a different state from roles with the
    // option turned off.
    void room_with_roles(const std::string &room, const std::optional<store::Roles> &roles) {
        add_room(st.conn(), room, std::nullopt);
        if (roles) {
            // A fatal check ends only this method, not the test that called it, and it requires
            // the method to return void.
            ASSERT_TRUE(store::set_roles_at_gen_in(st.conn(), room, *roles, 0, std::nullopt));
        }
    }
};

TEST_F(SnapshotRecompute, OnlyOwnedRoomsThatHideSuspiciousMessagesScreen) {
    // This room has an owner and turns suspicious messages off, the one combination that screens.
    // The others each lack one part of it.
    store::Roles owned;
    owned.owner = me;
    owned.suspicious_off = true;
    store::Roles open = owned;
    open.suspicious_off = false;
    // The option is switched on for the private chat as well, so the missing owner is the only
    // reason left for not screening it.
    auto chat = store::Roles::private_chat(me, quinn).value();
    chat.suspicious_off = true;
    room_with_roles("owned", owned);
    room_with_roles("open", open);
    room_with_roles("chat", chat);
    room_with_roles("bare", std::nullopt);

    // Removes the key entirely, because an import screens only messages whose record does not say
    // whether they are hidden.
    auto without_flag = [](const std::string &id, const std::string &room,
                           const std::string &text) {
        auto m = message_json(id, room);
        m.erase("hiddenSuspicious");
        m["text"] = text;
        return json::write(m);
    };
    // The text would be caught by the check, so staying visible proves that the recorded false was
    // followed.
    const std::string flagged_false = with(
        [] {
            auto m = message_json("m-false", "owned");
            m["text"] = "SUSPICIOUS but flagged";
            return m;
        }(),
        "hiddenSuspicious", false);
    const std::string with_null =
        with(message_json("m-null", "owned"), "hiddenSuspicious", nullptr);
    // Only the attachment's name is suspicious; it has no text, and its message reads harmlessly.
    // As the attachment comes on a later line, the message cannot be judged until its attachments
    // have been read.
    auto attached = json::write(json::Sorted{
        {"message", "m-att"}, {"name", "SUSPICIOUS.txt"}, {"t", "attachment"}, {"text", nullptr}});
    auto r = import_text(st, dir,
                         snapshot_of({without_flag("m-owned", "owned", "a SUSPICIOUS text"),
                                      without_flag("m-plain", "owned", "nothing to see"),
                                      without_flag("m-att", "owned", "look at the file"), attached,
                                      without_flag("m-open", "open", "a SUSPICIOUS text"),
                                      without_flag("m-chat", "chat", "a SUSPICIOUS text"),
                                      without_flag("m-bare", "bare", "a SUSPICIOUS text"),
                                      flagged_false, with_null}));
    ASSERT_TRUE(r) << r.error().message();
    // Gives true only for a stored 1; a message without a row becomes -1 and reads as not hidden.
    auto hidden = [&](const std::string &id) {
        return st.conn()
                   .query_int("SELECT hidden_suspicious FROM messages WHERE id = ?1", id)
                   .value()
                   .value_or(-1) == 1;
    };
    EXPECT_TRUE(hidden("m-owned"));
    EXPECT_TRUE(hidden("m-att")) << "attachments of the same import count";
    EXPECT_FALSE(hidden("m-plain"));
    EXPECT_FALSE(hidden("m-open")) << "the room does not turn suspicious messages off";
    EXPECT_FALSE(hidden("m-chat")) << "a private chat has no owner";
    EXPECT_FALSE(hidden("m-bare")) << "no stored roles";
    EXPECT_FALSE(hidden("m-false")) << "a record with the flag is never screened";
    EXPECT_FALSE(hidden("m-null"));

    // A room that screens meets no check at all: refused, nothing stays.
    const auto before = dump(st.conn());
    // Written by hand instead of through import_text, which has no way to pass a different check.
    test_support::write_file(dir / "more.jsonl",
                             snapshot_of({without_flag("m-late", "owned", "a SUSPICIOUS text")}));
    // With an empty check the message could only be stored unscreened, so the import has to fail
    // instead. The dump after it shows that the message was not kept.
    auto refused = import_file(st, dir / "more.jsonl", store::IncomingCheck{});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "store: room owned screens posts, but no check was given");
    EXPECT_EQ(dump(st.conn()), before);
}

} // namespace
