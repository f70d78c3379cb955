/*
 * Writes a store's history as lines of JSON: a header, the counted records, then an end record
 * with their count. Store::export_snapshot_since drives it: it starts from the row ids of an
 * earlier run (the marks), sends rows above them through Export and returns raised marks for the
 * next run. Export's methods share one database connection, one record count and one reused line
 * string, so a line must be written before the next is begun. Output gathers in Buffered, which
 * has to be flushed before success is known. The rest turns marks into JSON and back, and adapts
 * files and sealed streams to the Writer and Reader interfaces.
 */
#include "core/snapshot/snapshot.h"

#include "core/files/files.h"
#include "core/records/quoted.h"
#include "core/store/keys.h"
#include "core/store/store.h"
#include "core/store/wallclock.h"
#include "crypto/encoding.h"

#include <algorithm>
#include <charconv>
#include <expected>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace snapshot {

using store::Result;
using store::StoreError;

namespace {

// Steps the statement to its end and hands it to `f` once per row. A step that fails or an error
// from `f` ends the walk at once; `f` has no way to stop early with success, so a row to be
// skipped just returns an empty result.
template <class F> Result<void> each_row(db::Statement &st, F &&f) {
    for (;;) {
        auto more = st.step();
        if (!more)
            return store::db_failure(more.error());
        if (!*more)
            return {};
        if (auto r = f(st); !r)
            return r;
    }
}

// Gathers lines into larger writes; what it holds goes out on flush, also after a failure.
class Buffered final : public Writer {
public:
    explicit Buffered(Writer &out) : out_(out) {}
    std::expected<void, std::string> write_all(std::span<const std::uint8_t> bytes) override {
        // What is held goes out first, so bytes keep their order. With 65,000 bytes held, 600 more
        // would make 65,600, above 65,536: the 65,000 are written and the 600 are then held. A sum
        // of exactly 65,536 still fits.
        if (buffer_.size() + bytes.size() > limit)
            if (auto r = flush(); !r)
                return r;
        // A piece this large gains nothing from being copied. The buffer is empty here, because
        // any held byte plus 65,536 passes the limit and was flushed above.
        if (bytes.size() >= limit)
            return out_.write_all(bytes);
        buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
        return {};
    }
    std::expected<void, std::string> flush() {
        if (buffer_.empty())
            return {};
        auto r = out_.write_all(buffer_);
        // Cleared even when the write failed, so a later flush does not send the same bytes a
        // second time; it finds an empty buffer and reports success. The failure is therefore
        // reported once, by this call.
        buffer_.clear();
        return r;
    }

private:
    static constexpr std::size_t limit = 65536;
    Writer &out_;
    std::vector<std::uint8_t> buffer_;
};

// A room without a mark counts as 0. Row ids that SQLite assigns start at 1, so `rowid > 0` then
// takes in the room's rows from the first one.
std::int64_t mark_of(const std::map<std::string, std::int64_t> &marks, const std::string &room) {
    auto it = marks.find(room);
    return it == marks.end() ? 0 : it->second;
}

// No list means every room is wanted; an empty list means none is.
bool listed(const std::optional<std::vector<std::string>> &rooms, const std::string &room) {
    return !rooms || std::find(rooms->begin(), rooms->end(), room) != rooms->end();
}

// A missing text becomes an explicit null, so the record keeps the member instead of dropping it.
json::Sorted opt_text(const std::optional<std::string> &v) {
    return v ? json::Sorted(*v) : json::Sorted(nullptr);
}

// One record's line built in a reused string, members given in key order: the same text as
// write_record gives for the json::Sorted of those members, without building that object. A
// text holding anything but printable ASCII is written by json::write_exact itself, which also
// gives the reason for a text that is not UTF-8.
class Line {
public:
    // Starting a line wipes the string but keeps its memory. Two lines over the same string cannot
    // be open together: the second would erase the first.
    explicit Line(std::string &out) : out_(out) { out_.assign(1, '{'); }

    Line &text(std::string_view key, std::string_view value) {
        name(key);
        quote(value);
        return *this;
    }
    Line &opt_text(std::string_view key, const std::optional<std::string> &value) {
        return value ? text(key, *value) : null(key);
    }
    Line &null(std::string_view key) {
        name(key);
        out_ += "null";
        return *this;
    }
    Line &boolean(std::string_view key, bool value) {
        name(key);
        out_ += value ? "true" : "false";
        return *this;
    }
    template <class N> Line &number(std::string_view key, N value) {
        name(key);
        // The longest 64-bit values, such as -9223372036854775808, take 20 characters, so 24
        // always hold the digits and the conversion's error code needs no look.
        char digits[24];
        auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
        out_.append(digits, end);
        return *this;
    }
    // Closes the line; the writer's reason when a text was not UTF-8.
    std::expected<void, std::string> end() {
        // A bad text does not break the chain of calls; its reason is kept until here. Such a line
        // is left without its closing brace and must not be written.
        if (failed_)
            return std::unexpected(*failed_);
        out_ += "}\n";
        return {};
    }

private:
    // Keys are ASCII names that need no escapes.
    void name(std::string_view key) {
        // The string holds just the opening brace before the first member, so a length above 1
        // means that a comma is due.
        if (out_.size() > 1)
            out_ += ',';
        out_ += '"';
        out_ += key;
        out_ += "\":";
    }
    void quote(std::string_view value) {
        // Control characters and bytes from 0x80 up need escapes or a UTF-8 check, which the short
        // path below does not do.
        const bool plain = std::all_of(value.begin(), value.end(), [](char c) {
            const auto u = static_cast<unsigned char>(c);
            return u >= 0x20 && u < 0x80;
        });
        if (!plain) {
            auto written = json::write_exact(json::Sorted(std::string(value)));
            if (written)
                out_ += *written;
            else if (!failed_)
                failed_ = std::move(written.error());
            return;
        }
        out_ += '"';
        for (char c : value) {
            // In the range checked above, the quote and the backslash are the characters JSON
            // requires to be escaped: the three bytes a"b come out as "a\"b" with its outer
            // quotes.
            if (c == '"' || c == '\\')
                out_ += '\\';
            out_ += c;
        }
        out_ += '"';
    }

    std::string &out_;
    std::optional<std::string> failed_;
};

// The "message" record of one stored message as a line.
void message_line(Line &l, const store::Message &m) {
    // The calls must stay in byte order of their keys ("deleted" before "delivery", "t" before
    // "text"), as Line does not sort. message_record builds the same members as an object, so a
    // member added or changed in one has to follow in the other.
    l.text("author", m.author)
        .text("authorKind", m.author_kind == store::AuthorKind::Agent ? "agent" : "person")
        .boolean("deleted", m.deleted);
    // Failure is the one delivery state a snapshot carries; any other is written as null, as
    // message_record does too.
    if (m.delivery == store::Delivery::Failed)
        l.text("delivery", "failed");
    else
        l.null("delivery");
    l.opt_text("firstText", m.first_text)
        .boolean("hiddenSuspicious", m.hidden_suspicious)
        .text("id", m.id)
        .boolean("needsNewer", m.needs_newer)
        .opt_text("replyTo", m.reply_to);
    if (!m.review)
        l.null("review");
    else
        switch (*m.review) {
        case store::Review::Reviewed:
            l.text("review", "reviewed");
            break;
        case store::Review::Edited:
            l.text("review", "edited");
            break;
        case store::Review::Automatic:
            l.text("review", "automatic");
            break;
        }
    l.text("room", m.room).number("sentAt", m.sent_at).text("t", "message").text("text", m.text);
}

// The message columns message_from_row reads, texts as stored; no failure reason is needed.
constexpr std::string_view message_columns =
    "m.id, m.room, m.author, m.author_kind, m.sent_at, m.text, m.review, m.reply_to, "
    "m.first_text, m.deleted, m.needs_newer, m.hidden_suspicious, m.delivery, NULL";

// One cursor over rows that hang on the room's messages, in message order (sent_at, id): its
// first two columns are the message's sent_at and id.
class Beside {
public:
    explicit Beside(db::Statement st) : st_(std::move(st)) {}
    // Must be called once before `at` or `row` is used: it loads the first row, so the cursor
    // always stands on the next row not yet written.
    Result<void> start() { return advance(); }
    // True while the current row belongs to the message (sent_at, id).
    bool at(std::int64_t sent_at, const std::string &id) const {
        // The `live_` test matters at the end: advance leaves the last row's sent_at and id in
        // place, and without the test that finished row would match its message again and again.
        return live_ && sent_at_ == sent_at && id_ == id;
    }
    db::Statement &row() { return st_; }
    Result<void> advance() {
        auto more = st_.step();
        if (!more)
            return store::db_failure(more.error());
        live_ = *more;
        if (live_) {
            sent_at_ = st_.int64(0);
            // Copied, because the view into the row does not outlive the next step, while `at`
            // compares the id later. Assigning into the same string reuses its memory.
            id_.assign(st_.view(1));
        }
        return {};
    }

private:
    db::Statement st_;
    bool live_ = false;
    std::int64_t sent_at_ = 0;
    std::string id_;
};

// Writes the records of one export and counts them. The header and the end record go past it
// through write_record, so the count covers what lies between the two. Its line string and message
// are reused from row to row, which keeps a long export from allocating for each record.
class Export {
public:
    Export(store::Store &st, Writer &out) : st_(st), conn_(st.conn()), out_(out) {}

    // For the records built as a JSON object. Like `put`, it raises the count after the write
    // succeeded, so the end record does not count a line that failed.
    Result<void> line(const json::Sorted &record) {
        if (auto r = write_record(out_, record); !r)
            return r;
        ++count_;
        return {};
    }
    // Writes the line built in text_.
    Result<void> put(Line &l) {
        // `l` must have been built in `text_`, since that string is what gets written. Closing it
        // comes first: this adds the brace and line feed, and a text that is not UTF-8 stops the
        // line before a byte of it goes out.
        auto built = l.end();
        if (!built)
            return std::unexpected(
                StoreError::db("writing a snapshot record failed: " + built.error()));
        auto r = out_.write_all(
            std::span(reinterpret_cast<const std::uint8_t *>(text_.data()), text_.size()));
        if (!r)
            return std::unexpected(StoreError::db("writing the snapshot failed: " + r.error()));
        ++count_;
        return {};
    }
    std::uint64_t count() const { return count_; }

    Result<void> pins(SnapshotSince &next, std::int64_t after);
    Result<void> key_changes(SnapshotSince &next, std::int64_t after);
    Result<void> unaccepted(SnapshotSince &next, std::int64_t after);
    Result<void> messages(const std::string &room, std::int64_t after,
                          std::string_view rows = "m.rowid > ?2");
    Result<void> changed(const std::optional<std::vector<std::string>> &rooms,
                         const SnapshotSince &since, std::int64_t after);
    Result<void> profiles(const std::string &room, std::int64_t after);
    Result<void> seen(const std::string &room, std::int64_t after);
    Result<void> draft(const std::string &room);

private:
    // Opens a cursor that already stands on its first row. The SQL must select sent_at and id as
    // its first two columns and take the room as ?1 and the row id bound as ?2.
    Result<Beside> beside(std::string_view sql, const std::string &room, std::int64_t after) {
        auto st = conn_.query(sql, room, after);
        if (!st)
            return store::db_failure(st.error());
        Beside b(std::move(*st));
        if (auto r = b.start(); !r)
            return std::unexpected(r.error());
        return b;
    }

    store::Store &st_;
    db::Connection &conn_;
    Writer &out_;
    std::uint64_t count_ = 0;
    // The line being built, its memory kept from record to record.
    std::string text_;
    // The message being written, its strings' memory kept from row to row.
    store::Message message_;
};

Result<void> Export::pins(SnapshotSince &next, std::int64_t after) {
    auto st =
        conn_.query("SELECT rowid, person, account_key, first_seen, nickname FROM person_keys "
                    "WHERE rowid > ?1 ORDER BY rowid",
                    after);
    if (!st)
        return store::db_failure(st.error());
    return each_row(*st, [&](db::Statement &row) -> Result<void> {
        json::Sorted r = {{"accountKey", hex(row.blob(2))},
                          {"firstSeen", row.int64(3)},
                          {"nickname", opt_text(row.opt_text(4))},
                          {"person", row.text(1)},
                          {"t", "pin"}};
        if (auto w = line(r); !w)
            return w;
        // Moved after the write, so the mark covers rows whose line was accepted. The same order
        // is kept in `unaccepted`.
        next.pins = std::max(next.pins, row.int64(0));
        return {};
    });
}

Result<void> Export::key_changes(SnapshotSince &next, std::int64_t after) {
    // The left join keeps a change whose person has no pinned key; its joined key is then null.
    auto st =
        conn_.query("SELECT k.id, k.person, k.old_key, k.new_key, k.first_seen, k.accepted_at, "
                    "k.taken_back_at, p.account_key FROM key_changes k "
                    "LEFT JOIN person_keys p ON p.person = k.person WHERE k.id > ?1 ORDER BY k.id",
                    after);
    if (!st)
        return store::db_failure(st.error());
    return each_row(*st, [&](db::Statement &row) -> Result<void> {
        // Moved before the row is judged: a change left out below counts as passed too and is not
        // looked at again from the new mark.
        next.key_changes = std::max(next.key_changes, row.int64(0));
        auto new_key = row.blob(3);
        json::Sorted r = {{"firstSeen", row.int64(4)},
                          {"newKey", hex(new_key)},
                          {"oldKey", hex(row.blob(2))},
                          {"person", row.text(1)},
                          {"t", "keyChange"}};
        // A change not yet accepted is written without flags. An accepted one is written only
        // while it still holds: not taken back, and its new key is the one pinned now. With
        // accepted changes A to B and B to C and C pinned, the first is skipped, as B is not C,
        // and the second is written.
        if (!row.is_null(5)) {
            auto pinned = row.opt_blob(7);
            if (!row.is_null(6) || !pinned || *pinned != new_key)
                return {};
            // Members may be added late here, as json::Sorted puts keys in order itself; with Line
            // they would have to come first.
            r["accepted"] = true;
            r["takenBack"] = false;
        }
        return line(r);
    });
}

Result<void> Export::unaccepted(SnapshotSince &next, std::int64_t after) {
    // Devices not accepted travel as records of their own, which is separate from `messages`,
    // where the same table decides whose mentions are left out.
    auto st = conn_.query("SELECT rowid, identity, person, account_key FROM unaccepted_devices "
                          "WHERE rowid > ?1 ORDER BY rowid",
                          after);
    if (!st)
        return store::db_failure(st.error());
    return each_row(*st, [&](db::Statement &row) -> Result<void> {
        json::Sorted r = {{"accountKey", hex(row.blob(3))},
                          {"identity", row.text(1)},
                          {"person", row.text(2)},
                          {"t", "unaccepted"}};
        if (auto w = line(r); !w)
            return w;
        next.unaccepted = std::max(next.unaccepted, row.int64(0));
        return {};
    });
}

// The room's messages above the mark, each followed by its files, attachments, reactions and
// mentions. Those come from four cursors in the same order as the messages, so each message
// costs no queries of its own. Each cursor walks the room's messages above the mark and finds
// their rows by message id, so a room costs what it holds above the mark, not the whole table.
// `rows` picks the room's messages by row id: those above the mark, or (for a message written
// again) the one of that row id.
Result<void> Export::messages(const std::string &room, std::int64_t after, std::string_view rows) {
    // The five queries share this condition, so the four cursors and the message walk cover the
    // same messages. `rows` becomes part of the SQL text and must be a fixed condition on ?2, not
    // text from data. What `after` means depends on it: a mark for `>`, one exact row id for `=`.
    const std::string where = "WHERE m.room = ?1 AND " + std::string(rows) + " ";
    // SQLite does not reorder the tables of a CROSS JOIN, so messages stays the outer loop. The
    // first two sort columns must equal those of the message query, or the cursors would fall out
    // of step; the third fixes the order within one message.
    auto files =
        beside("SELECT m.sent_at, m.id, f.name, f.size, f.mime, f.file_ref, f.key, "
               "f.sha256 FROM messages m CROSS JOIN message_files f ON f.message_id = m.id " +
                   where + "ORDER BY m.sent_at, m.id, f.rowid",
               room, after);
    if (!files)
        return std::unexpected(files.error());
    auto attachments = beside("SELECT m.sent_at, m.id, a.name, a.text FROM messages m "
                              "CROSS JOIN attachments a ON a.message_id = m.id " +
                                  where + "ORDER BY m.sent_at, m.id, a.rowid",
                              room, after);
    if (!attachments)
        return std::unexpected(attachments.error());
    auto reactions = beside("SELECT m.sent_at, m.id, x.person, x.emoji FROM messages m "
                            "CROSS JOIN reactions x ON x.message_id = m.id " +
                                where + "ORDER BY m.sent_at, m.id, x.person",
                            room, after);
    if (!reactions)
        return std::unexpected(reactions.error());
    // The authors are checked here, from the message rows, so this cursor reads no message row.
    auto mentions = beside("SELECT m.sent_at, m.id, x.idx, x.person, x.agent_id FROM messages m "
                           "CROSS JOIN mentions x ON x.message_id = m.id " +
                               where + "ORDER BY m.sent_at, m.id, x.idx",
                           room, after);
    if (!mentions)
        return std::unexpected(mentions.error());
    // Loaded once before the walk, so checking an author costs a set lookup instead of a query for
    // each message.
    std::set<std::string, std::less<>> unaccepted;
    {
        auto devices = conn_.query("SELECT identity FROM unaccepted_devices");
        if (!devices)
            return store::db_failure(devices.error());
        if (auto r = each_row(*devices,
                              [&](db::Statement &row) -> Result<void> {
                                  unaccepted.insert(row.text(0));
                                  return {};
                              });
            !r)
            return r;
    }

    auto st = conn_.query("SELECT " + std::string(message_columns) + " FROM messages m " + where +
                              "ORDER BY m.sent_at, m.id",
                          room, after);
    if (!st)
        return store::db_failure(st.error());
    return each_row(*st, [&](db::Statement &row) -> Result<void> {
        // A reference to the shared message: the lambdas below read `m.id` from it, which is good
        // until the next row is read into it.
        auto &m = message_;
        if (auto r = store::read_message(row, m); !r)
            return r;
        Line record(text_);
        message_line(record, m);
        // The message's line goes out before the lines that hang on it: the reader refuses a file,
        // attachment, reaction or mention whose message was not on an earlier line. It also frees
        // `text_`, which `emit` uses next.
        if (auto w = put(record); !w)
            return w;
        // A cursor whose rows belong to a message not written (none can, as both follow the
        // same order) would stall; rows before the current message are passed over.
        auto emit = [&](Beside &b, auto &&make, bool write = true) -> Result<void> {
            // The cursor moves on even when `write` is false. If an unaccepted author's message
            // has two mentions, both are stepped over without a line; left standing there, the
            // cursor would match no later message and their mentions would be lost.
            while (b.at(m.sent_at, m.id)) {
                if (write) {
                    Line l(text_);
                    make(l, b.row());
                    if (auto w = put(l); !w)
                        return w;
                }
                if (auto a = b.advance(); !a)
                    return a;
            }
            return {};
        };
        // A message without files finds the cursor on a later message's row, or at its end, and
        // writes nothing. The same holds for the three kinds below.
        if (auto r = emit(*files,
                          [&](Line &l, db::Statement &f) {
                              l.text("key", f.view(6))
                                  .text("message", m.id)
                                  .text("name", f.view(2))
                                  .text("ref", f.view(5))
                                  .text("sha256", f.view(7))
                                  .number("size", static_cast<std::uint64_t>(f.int64(3)))
                                  .text("t", "file")
                                  .text("type", f.view(4));
                          });
            !r)
            return r;
        if (auto r = emit(*attachments,
                          [&](Line &l, db::Statement &a) {
                              l.text("message", m.id)
                                  .text("name", a.view(2))
                                  .text("t", "attachment")
                                  .opt_text("text", a.opt_text(3));
                          });
            !r)
            return r;
        if (auto r = emit(*reactions,
                          [&](Line &l, db::Statement &x) {
                              l.text("emoji", x.view(3))
                                  .text("message", m.id)
                                  .text("person", x.view(2))
                                  .text("t", "reaction");
                          });
            !r)
            return r;
        // The mentions of a device not accepted are passed over.
        return emit(
            *mentions,
            [&](Line &l, db::Statement &x) {
                // A mention without an agent has no "agent" member at all, unlike the optional
                // texts of a message, which are written as null. It comes first because of the key
                // order.
                if (auto agent = x.opt_text(4))
                    l.text("agent", *agent);
                l.number("idx", x.int64(2))
                    .text("message", m.id)
                    .text("person", x.view(3))
                    .text("t", "mention");
            },
            !unaccepted.contains(m.author));
    });
}

// The messages logged as changed above `after` whose rows the marks passed: each is written
// again with what hangs on it. Those above the marks were written with the new rows already; a
// message no longer stored has nothing to write.
Result<void> Export::changed(const std::optional<std::vector<std::string>> &rooms,
                             const SnapshotSince &since, std::int64_t after) {
    // The change log may name a message several times; asking with IN returns its row once. The
    // join to stored messages also drops ids that no longer exist.
    auto st = conn_.query("SELECT m.room, m.rowid FROM messages m WHERE m.id IN "
                          "(SELECT c.message_id FROM message_changes c WHERE c.seq > ?1) "
                          "ORDER BY m.room, m.sent_at, m.id",
                          after);
    if (!st)
        return store::db_failure(st.error());
    // Collected first and written after this query has run to its end, so the queries in
    // `messages` do not run inside this walk. Just the room and row id are held, not the messages.
    std::vector<std::pair<std::string, std::int64_t>> again;
    if (auto r = each_row(*st,
                          [&](db::Statement &row) -> Result<void> {
                              auto room = row.text(0);
                              const std::int64_t rowid = row.int64(1);
                              // With a room's mark at 40, a changed row 37 is written again, while
                              // row 45 is left out because the walk above the mark already wrote
                              // it as it is now.
                              if (listed(rooms, room) && rowid <= mark_of(since.messages, room))
                                  again.emplace_back(std::move(room), rowid);
                              return {};
                          });
        !r)
        return r;
    for (const auto &[room, rowid] : again)
        if (auto r = messages(room, rowid, "m.rowid = ?2"); !r)
            return r;
    return {};
}

Result<void> Export::profiles(const std::string &room, std::int64_t after) {
    auto st = conn_.query("SELECT person, record, sig FROM profiles WHERE room = ?1 AND rowid > ?2 "
                          "ORDER BY rowid",
                          room, after);
    if (!st)
        return store::db_failure(st.error());
    return each_row(*st, [&](db::Statement &row) -> Result<void> {
        auto person = row.text(0);
        auto record = row.text(1);
        auto sig = row.text(2);
        // The store decides whether the record is still current for this person. One that is not
        // is left out without an error, and the caller moves the room's mark past it all the same.
        auto current = st_.profile_record_current(person, record, sig);
        if (!current)
            return std::unexpected(current.error());
        if (!*current)
            return {};
        return line({{"person", person},
                     {"record", record},
                     {"room", room},
                     {"sig", sig},
                     {"t", "profile"}});
    });
}

Result<void> Export::seen(const std::string &room, std::int64_t after) {
    // The message is given by id alone and is not checked against those written here: in a later
    // snapshot it may be one that an earlier snapshot carried.
    auto st = conn_.query(
        "SELECT person, message_id FROM seen WHERE room = ?1 AND rowid > ?2 ORDER BY rowid", room,
        after);
    if (!st)
        return store::db_failure(st.error());
    return each_row(*st, [&](db::Statement &row) -> Result<void> {
        return line(
            {{"message", row.text(1)}, {"person", row.text(0)}, {"room", room}, {"t", "seen"}});
    });
}

// Takes no mark, as the room's draft is written whole. The caller compares marks and calls this
// when the room's highest draft row id has risen.
Result<void> Export::draft(const std::string &room) {
    auto text = conn_.query_text("SELECT text FROM drafts WHERE room = ?1", room);
    if (!text)
        return store::db_failure(text.error());
    // The outer result tells of a failed query, the inner one of a room without a draft, which
    // writes nothing and is no error.
    if (!*text)
        return {};
    return line({{"room", room}, {"t", "draft"}, {"text", **text}});
}

} // namespace

// The four adapters here reduce an error to its message text, since Writer and Reader report plain
// strings; write_record and Export::put wrap a write failure into a store error with its context.
std::expected<void, std::string> FileWriter::write_all(std::span<const std::uint8_t> bytes) {
    auto r = file_.write_all(bytes);
    if (!r)
        return std::unexpected(r.error().message());
    return {};
}

std::expected<void, std::string> SealerWriter::write_all(std::span<const std::uint8_t> bytes) {
    auto r = sealer_.write_all(bytes);
    if (!r)
        return std::unexpected(r.error().message());
    return {};
}

std::expected<std::size_t, std::string> FileReader::read(std::span<std::uint8_t> out) {
    auto r = file_.read_some(out);
    if (!r)
        return std::unexpected(r.error().message());
    return *r;
}

std::expected<std::size_t, std::string> OpenerReader::read(std::span<std::uint8_t> out) {
    auto r = opener_.read(out);
    if (!r)
        return std::unexpected(r.error().message());
    return *r;
}

json::Sorted since_to_json(const SnapshotSince &since) {
    auto map = [](const std::map<std::string, std::int64_t> &m) {
        // Made an object explicitly, so a kind without marks is written as {} and not as null,
        // which since_from_json would refuse.
        json::Sorted o = json::Sorted::object();
        for (const auto &[room, id] : m)
            o[room] = id;
        return o;
    };
    return {{"drafts", map(since.drafts)},     {"key_changes", since.key_changes},
            {"messages", map(since.messages)}, {"pins", since.pins},
            {"profiles", map(since.profiles)}, {"rooms", since.rooms},
            {"seen", map(since.seen)},         {"unaccepted", since.unaccepted}};
}

// Takes the marks as the object since_to_json writes or as a list of eight values in the order of
// `keys`. Both forms are first reduced to eight pointers, so the checks after that are the same
// for either.
Result<SnapshotSince> since_from_json(const json::Ordered &value) {
    auto damaged = [](std::string why) {
        return std::unexpected(StoreError::db("the snapshot marks are damaged: " + why));
    };
    // The order is binding: it is that of the list form, and the indexes below rely on the four
    // numbers coming first and the four maps after them.
    static constexpr std::array<std::string_view, 8> keys = {
        "pins", "key_changes", "unaccepted", "rooms", "messages", "profiles", "seen", "drafts"};
    // Points into `value` without copying, which holds because the pointers are not used after
    // this function returns.
    std::array<const json::Ordered *, 8> values{};
    if (value.is_array()) {
        if (value.size() != keys.size())
            return damaged("a list of marks holds " + std::to_string(value.size()) +
                           " values, not 8");
        for (std::size_t i = 0; i < keys.size(); ++i)
            values[i] = &value[i];
    } else if (value.is_object()) {
        if (auto twice = json::repeated(value, {"pins", "key_changes", "unaccepted", "rooms",
                                                "messages", "profiles", "seen", "drafts"}))
            return damaged("the key " + quoted::quote(*twice) + " is given twice");
        for (std::size_t i = 0; i < keys.size(); ++i) {
            auto it = value.find(keys[i]);
            if (it == value.end())
                return damaged("the key " + std::string(keys[i]) + " is missing");
            values[i] = &*it;
        }
    } else {
        return damaged("not an object or a list");
    }
    auto number = [&](std::size_t i) -> Result<std::int64_t> {
        const auto &v = *values[i];
        // An unsigned value above the signed range would change its value when read as signed, so
        // 9223372036854775807 passes and 9223372036854775808 is refused. A number with a fraction
        // is not an integer here; negative whole numbers are accepted.
        if (!v.is_number_integer() ||
            (v.is_number_unsigned() &&
             v.get<std::uint64_t>() >
                 static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())))
            return damaged(std::string(keys[i]) + " is not a whole number");
        return v.get<std::int64_t>();
    };
    auto map = [&](std::size_t i) -> Result<std::map<std::string, std::int64_t>> {
        const auto &v = *values[i];
        if (!v.is_object())
            return damaged(std::string(keys[i]) + " is not an object");
        // Checked before filling `out`, where a second value for the same room would silently
        // replace the first.
        if (auto twice = json::first_repeat(v))
            return damaged(std::string(keys[i]) + " names " + quoted::quote(*twice) + " twice");
        std::map<std::string, std::int64_t> out;
        for (auto it = v.begin(); it != v.end(); ++it) {
            const auto &n = it.value();
            if (!n.is_number_integer() ||
                (n.is_number_unsigned() &&
                 n.get<std::uint64_t>() >
                     static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())))
                return damaged(std::string(keys[i]) + " of " + quoted::quote(it.key()) +
                               " is not a whole number");
            out[it.key()] = n.get<std::int64_t>();
        }
        return out;
    };
    SnapshotSince s;
    // Listed in the order of the first four `keys`; the maps further down follow the last four in
    // the same way.
    std::int64_t *numbers[] = {&s.pins, &s.key_changes, &s.unaccepted, &s.rooms};
    for (std::size_t i = 0; i < 4; ++i) {
        auto n = number(i);
        if (!n)
            return std::unexpected(n.error());
        *numbers[i] = *n;
    }
    std::map<std::string, std::int64_t> *maps[] = {&s.messages, &s.profiles, &s.seen, &s.drafts};
    for (std::size_t i = 0; i < 4; ++i) {
        // The maps begin at index 4: for i = 2 this reads keys[6], "seen", into s.seen.
        auto m = map(4 + i);
        if (!m)
            return std::unexpected(m.error());
        *maps[i] = std::move(*m);
    }
    return s;
}

Result<void> write_record(Writer &out, const json::Sorted &record) {
    // The whole text is made before anything is written, so a record that cannot be written as
    // JSON leaves no partial line behind.
    auto text = json::write_exact(record);
    if (!text)
        return std::unexpected(StoreError::db("writing a snapshot record failed: " + text.error()));
    // The line feed goes out in the same write as the record; the reader splits records on it.
    text->push_back('\n');
    auto r = out.write_all(
        std::span(reinterpret_cast<const std::uint8_t *>(text->data()), text->size()));
    if (!r)
        return std::unexpected(StoreError::db("writing the snapshot failed: " + r.error()));
    return {};
}

json::Sorted message_record(const store::Message &m) {
    // Stays null for a message without a review, so the member is present either way.
    json::Sorted review = nullptr;
    if (m.review)
        switch (*m.review) {
        case store::Review::Reviewed:
            review = "reviewed";
            break;
        case store::Review::Edited:
            review = "edited";
            break;
        case store::Review::Automatic:
            review = "automatic";
            break;
        }
    return {{"author", m.author},
            {"authorKind", m.author_kind == store::AuthorKind::Agent ? "agent" : "person"},
            {"deleted", m.deleted},
            {"delivery", m.delivery == store::Delivery::Failed ? json::Sorted("failed")
                                                               : json::Sorted(nullptr)},
            {"firstText", opt_text(m.first_text)},
            {"hiddenSuspicious", m.hidden_suspicious},
            {"id", m.id},
            {"needsNewer", m.needs_newer},
            {"replyTo", opt_text(m.reply_to)},
            {"review", review},
            {"room", m.room},
            {"sentAt", m.sent_at},
            {"t", "message"},
            {"text", m.text}};
}

// Writes the message record alone: its files, attachments, reactions and mentions are not
// included, and nothing is counted.
Result<void> write_message(Writer &out, const store::Message &message) {
    return write_record(out, message_record(message));
}

Result<std::string> person_of_identity(std::string_view identity) {
    // The person is what stands before the first slash: "p1/d1" gives "p1", and so does "p1/d1/x".
    // A name without a slash is an error, not a person without a device.
    auto slash = identity.find('/');
    if (slash == std::string_view::npos)
        return std::unexpected(StoreError::db(
            "this store's identity is not a person/device name: " + quoted::quote(identity)));
    return std::string(identity.substr(0, slash));
}

std::string hex(std::span<const std::uint8_t> bytes) {
    return encoding::hex(bytes);
}

Result<std::int64_t> now_ms() {
    auto now = wallclock::now_ms();
    if (!now) {
        constexpr std::string_view prefix = "the clock is before 1970: ";
        std::string why = now.error().text();
        // The clock's own text may already start with the words used below; they are cut so the
        // message does not say them twice.
        if (why.starts_with(prefix))
            why.erase(0, prefix.size());
        return std::unexpected(StoreError::db("the system clock is before 1970: " + why));
    }
    return *now;
}

} // namespace snapshot

namespace store {

using snapshot::SnapshotSince;

Result<std::map<std::string, std::int64_t>> Store::max_rowids_by_room(std::string_view table) {
    static constexpr std::string_view tables[] = {"messages", "profiles", "seen", "drafts"};
    // A table name cannot be bound as a query parameter and is joined into the SQL text, so it
    // must be one of these four names before it gets there.
    if (std::find(std::begin(tables), std::end(tables), table) == std::end(tables))
        return std::unexpected(StoreError::db("not a per-room table: " + quoted::quote(table)));
    auto st = conn_.query("SELECT room, max(rowid) FROM " + std::string(table) + " GROUP BY room");
    if (!st)
        return std::unexpected(StoreError(st.error()));
    std::map<std::string, std::int64_t> out;
    for (;;) {
        auto more = st->step();
        if (!more)
            return std::unexpected(StoreError(more.error()));
        if (!*more)
            return out;
        // A room without rows in the table has no entry; mark_of later reads that as 0.
        out[st->text(0)] = st->int64(1);
    }
}

Result<bool> Store::has_messages() {
    // EXISTS lets the query stop at the first row instead of counting the table.
    auto n = conn_.query_int("SELECT EXISTS(SELECT 1 FROM messages)");
    if (!n)
        return std::unexpected(StoreError(n.error()));
    return n->value_or(0) != 0;
}

Result<std::string> Store::my_person() {
    auto me = rooms::identity_in(conn_);
    if (!me)
        return std::unexpected(me.error());
    // A store without an identity is an error of its own here, apart from a failed read: the
    // person's name is needed and there is nothing to derive it from.
    if (!*me)
        return std::unexpected(
            StoreError::db("this store has no identity yet; it cannot take a snapshot in"));
    return snapshot::person_of_identity((*me)->identity);
}

Result<std::uint64_t> Store::export_snapshot(snapshot::Writer &out, bool account_key,
                                             const std::optional<std::vector<std::string>> &rooms) {
    // Empty marks make this a full export through the same path as a partial one. The new marks
    // are dropped and the record count is returned.
    auto r = export_snapshot_since(out, account_key, rooms, SnapshotSince{});
    if (!r)
        return std::unexpected(r.error());
    return r->first;
}

Result<std::pair<std::uint64_t, SnapshotSince>> Store::export_snapshot_since(
    snapshot::Writer &out, bool account_key, const std::optional<std::vector<std::string>> &rooms,
    const SnapshotSince &since, std::optional<std::int64_t> changed_after) {
    // The identity is checked before the cache is changed or a byte is written, so a store without
    // one leaves no partial output.
    auto me = rooms::identity_in(conn_);
    if (!me)
        return std::unexpected(me.error());
    if (!*me)
        return std::unexpected(
            StoreError::db("this store has no identity yet; there is nothing to write"));
    auto person = snapshot::person_of_identity((*me)->identity);
    if (!person)
        return std::unexpected(person.error());

    // At least 32 MiB of page cache while the writer walks the store, restored afterwards. A
    // larger cache is left as it is: shrinking it would drop the pages it holds.
    auto cache = conn_.query_int("PRAGMA cache_size");
    if (!cache)
        return std::unexpected(StoreError(cache.error()));
    auto page_size = conn_.query_int("PRAGMA page_size");
    if (!page_size)
        return std::unexpected(StoreError(page_size.error()));
    constexpr std::int64_t export_cache_kib = 32768;
    const std::int64_t cache_setting = cache->value_or(-2000);
    // A negative setting counts KiB, a positive one pages.
    const std::int64_t cache_kib =
        cache_setting < 0 ? -cache_setting : cache_setting * page_size->value_or(4096) / 1024;
    // A setting of 2000 pages of 4,096 bytes is 2000 * 4096 / 1024 = 8,000 KiB, below 32,768, so
    // it is raised. A setting of -65536 is 65,536 KiB and stays.
    const bool raised = cache_kib < export_cache_kib;
    if (raised)
        if (auto r = conn_.exec("PRAGMA cache_size = -" + std::to_string(export_cache_kib)); !r)
            return std::unexpected(StoreError(r.error()));
    snapshot::Buffered buffered(out);
    // Run at once as a lambda so that an early return inside it still passes through the flush and
    // the cache restore below.
    auto written = [&]() -> Result<std::pair<std::uint64_t, SnapshotSince>> {
        // Starts from the old marks, so rooms that are skipped or have nothing new keep theirs in
        // the result.
        SnapshotSince next = since;
        auto now = snapshot::now_ms();
        if (!now)
            return std::unexpected(now.error());
        // The header goes straight through write_record and is therefore not part of the record
        // count.
        if (auto r =
                snapshot::write_record(buffered, {{"made", *now},
                                                  {"person", *person},
                                                  {"quendal-snapshot", snapshot::format_version}});
            !r)
            return std::unexpected(r.error());
        snapshot::Export ex(*this, buffered);
        if (auto r = ex.pins(next, since.pins); !r)
            return std::unexpected(r.error());
        if (auto r = ex.key_changes(next, since.key_changes); !r)
            return std::unexpected(r.error());
        if (auto r = ex.unaccepted(next, since.unaccepted); !r)
            return std::unexpected(r.error());

        std::map<std::string, std::int64_t> current[4];
        // Messages, profiles, seen and drafts keep this order in `current`, `old`, `marks` and the
        // switch below; a change to one must be made in all of them.
        static constexpr std::string_view tables[] = {"messages", "profiles", "seen", "drafts"};
        for (int i = 0; i < 4; ++i) {
            // The highest row ids are read before the room walk writes the rows, so a room's new
            // mark stands for rows that were already there when the walk reached them.
            auto m = max_rowids_by_room(tables[i]);
            if (!m)
                return std::unexpected(m.error());
            current[i] = std::move(*m);
        }
        const std::map<std::string, std::int64_t> *old[4] = {&since.messages, &since.profiles,
                                                             &since.seen, &since.drafts};
        std::map<std::string, std::int64_t> *marks[4] = {&next.messages, &next.profiles, &next.seen,
                                                         &next.drafts};

        auto st = conn_.query("SELECT r.rowid, r.id, n.name FROM rooms r "
                              "LEFT JOIN room_names n ON n.room = r.id ORDER BY r.rowid");
        if (!st)
            return std::unexpected(StoreError(st.error()));
        auto walked = snapshot::each_row(*st, [&](db::Statement &row) -> Result<void> {
            auto rowid = row.int64(0);
            auto room = row.text(1);
            if (!snapshot::listed(rooms, room))
                return {};
            std::int64_t was[4], now_at[4];
            bool any = false;
            for (int i = 0; i < 4; ++i) {
                was[i] = snapshot::mark_of(*old[i], room);
                now_at[i] = snapshot::mark_of(current[i], room);
                any = any || now_at[i] > was[i];
            }
            // With the rooms mark at 5, room row 3 gets no room record. If its messages mark is 40
            // and its highest message row is 45, rows 41 to 45 are still written and the mark
            // becomes 45; if the highest is 40 and the other three kinds have not risen either,
            // the room is skipped.
            if (rowid <= since.rooms && !any)
                return {};
            // The room record precedes what the room holds. A room without a row in room_names
            // gets a null name from the left join.
            if (rowid > since.rooms) {
                if (auto r = ex.line({{"id", room},
                                      {"name", snapshot::opt_text(row.opt_text(2))},
                                      {"t", "room"}});
                    !r)
                    return r;
                next.rooms = std::max(next.rooms, rowid);
            }
            for (int i = 0; i < 4; ++i) {
                if (now_at[i] <= was[i])
                    continue;
                Result<void> r;
                switch (i) {
                case 0:
                    r = ex.messages(room, was[i]);
                    break;
                case 1:
                    r = ex.profiles(room, was[i]);
                    break;
                case 2:
                    r = ex.seen(room, was[i]);
                    break;
                default:
                    r = ex.draft(room);
                    break;
                }
                // Checked before the mark moves, so a kind that failed part way does not count as
                // written.
                if (!r)
                    return r;
                (*marks[i])[room] = now_at[i];
            }
            return {};
        });
        if (!walked)
            return std::unexpected(walked.error());
        // Gets the old marks, not `next`: against the new ones, messages just written above the
        // old mark would count as passed and be written twice.
        if (changed_after)
            if (auto r = ex.changed(rooms, since, *changed_after); !r)
                return std::unexpected(r.error());

        // The account key goes into the output only when the caller asks for it, as hex and as the
        // last counted record.
        if (account_key) {
            auto key = export_account_key();
            if (!key)
                return std::unexpected(key.error());
            if (auto r = ex.line({{"key", snapshot::hex(*key)}, {"t", "accountKey"}}); !r)
                return std::unexpected(r.error());
        }
        // Records are counted without the header and this line: one pin, one room and two messages
        // give 4 in a snapshot of six lines.
        if (auto r = snapshot::write_record(buffered, {{"records", ex.count()}, {"t", "end"}}); !r)
            return std::unexpected(r.error());
        return std::pair{ex.count(), std::move(next)};
    }();
    // Up to 65,536 bytes, the end record often among them, may still be waiting here, so success
    // is not settled before this flush. It runs after a failure as well.
    auto flushed = buffered.flush();
    // The setting goes back with its sign, so a size given in pages stays in pages and one given
    // in KiB stays in KiB.
    auto restored = raised ? conn_.exec("PRAGMA cache_size = " + std::to_string(cache_setting))
                           : db::Result<void>{};
    // A failed restore is reported only when the export itself succeeded; otherwise the earlier
    // failure, first of the writing and then of the flush, is the one returned. No error carries
    // marks, so the caller gets new ones only for a snapshot written to its end.
    if (written && flushed && !restored)
        return std::unexpected(StoreError(restored.error()));
    if (!written)
        return written;
    if (!flushed)
        return std::unexpected(StoreError::db("writing the snapshot failed: " + flushed.error()));
    return written;
}

} // namespace store
