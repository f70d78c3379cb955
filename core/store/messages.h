// Room messages in the store: the writers that the room apply and the history import run inside
// their own transaction or savepoint, and the row reader shared with the history export.
//
// Message ids are chosen by their senders, so every operation that names a message by id takes
// the room as well and acts only on a message of that room.
#pragma once

#include "core/records/message.h"
#include "core/store/db.h"
#include "core/store/error.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace store {

enum class AuthorKind { Person, Agent };

// How an agent's post was released: by its owner as written, changed by its owner, or posted
// by the agent on its own.
enum class Review { Reviewed, Edited, Automatic };

// The state of a message's delivery to the relay, stored as "waiting", "sent" or "failed".
class Delivery {
public:
    enum Value : std::uint8_t { Waiting, Sent, Failed };
    constexpr Delivery(Value v = Sent) : value_(v) {}
    constexpr operator Value() const { return value_; }
    // One of the three stored words, compared exactly; anything else is Db.
    static Result<Delivery> parse(std::string_view text);
    std::string_view text() const;

private:
    Value value_;
};

// One message as the reads return it and the writer takes it.
struct Message {
    std::string id;
    std::string room;
    std::string author; // "person/device" or an agent identity
    AuthorKind author_kind = AuthorKind::Person;
    std::int64_t sent_at = 0;
    std::string text;
    std::optional<Review> review;
    std::optional<std::string> reply_to;
    std::optional<std::string> first_text; // the text before the first edit
    bool deleted = false;
    bool needs_newer = false;
    bool hidden_suspicious = false;
    Delivery delivery = Delivery::Sent;
    // Why the relay refused the post; set by the reads for a failed delivery, never written.
    std::optional<std::string> failed_reason;
    bool operator==(const Message &) const = default;
};

// A message with its file references in the order written and its mentions as (index, mention)
// by index, none for an unaccepted author: what Store::files and Store::mentions give for it.
struct MessageParts {
    Message message;
    std::vector<message::FileRef> files;
    std::vector<std::pair<std::int64_t, message::Mention>> mentions;
    bool operator==(const MessageParts &) const = default;
};

// A text attached to a message.
struct Attachment {
    std::string name;
    std::optional<std::string> text;
    bool operator==(const Attachment &) const = default;
};

// A resume mark of a room.
struct ResumeMark {
    std::string id;
    std::optional<std::string> author;
    std::int64_t at = 0;
    bool operator==(const ResumeMark &) const = default;
};

// The incoming-text check over a message's parts (texts joined by line breaks): true when it
// finds anything suspicious.
using IncomingCheck = std::function<bool(const std::vector<std::string> &parts)>;

// ---- writers: run inside the caller's transaction or savepoint, open none ----

// Writes the message row, its search row and its attachments (in order). A message id already
// stored, in this room or another, is Refused and nothing is written; the arrival number stays
// unset and failed_reason is ignored.
Result<void> insert_message(db::Connection &conn, const Message &message,
                            const std::vector<Attachment> &attachments);
// The message row and its search row, for a caller that has made sure no message has this id
// (one that has is refused by the table's key); gives the message's row id.
Result<std::int64_t> insert_new_message(db::Connection &conn, const Message &message);
// Adds an attachment (and, when it has text, its search row) to a message of that room; a
// message id that is not a message of the room is Refused.
Result<void> insert_attachment(db::Connection &conn, std::string_view message_id,
                               std::string_view room, std::string_view author, std::int64_t sent_at,
                               std::string_view name, const std::optional<std::string> &text);
// Adds file references to a message of that room, in order; otherwise Refused.
Result<void> insert_files(db::Connection &conn, std::string_view room, std::string_view message_id,
                          const std::vector<message::FileRef> &files);
// Adds mentions numbered from 0 to a message of that room; otherwise Refused.
Result<void> insert_mentions(db::Connection &conn, std::string_view room,
                             std::string_view message_id,
                             const std::vector<message::Mention> &mentions);
// Removes every mention of a message of that room (none elsewhere).
Result<void> delete_mentions(db::Connection &conn, std::string_view room,
                             std::string_view message_id);
// Writes a row of the search index for the message (its text, or with `file` an attachment's
// text) and links it to the message in search_rows; gives the row's id. (A kept file's text is
// linked through search_files instead.)
Result<std::int64_t> index_message_text(db::Connection &conn, std::string_view message_id,
                                        std::string_view room, std::string_view author,
                                        std::int64_t sent_at, std::string_view body,
                                        const std::optional<std::string> &file);
// Removes every search row of the message (its text, its attachments' and its kept files'
// texts) and their links, found through the links, so the cost does not grow with the index.
Result<void> delete_search_rows(db::Connection &conn, std::string_view message_id);
// Gives the message's text row (not an attachment's or a file's) the new text.
Result<void> set_search_text(db::Connection &conn, std::string_view message_id,
                             std::string_view text);
// Keeps a resume mark; one already stored under the same room and id stays as it was.
Result<void> add_resume_in(db::Connection &conn, std::string_view room, std::string_view id,
                           std::int64_t at, std::string_view author);
// Gives a message of that room the next arrival number and returns it; a message id that is
// not a message of the room is Refused and no number is used.
Result<std::int64_t> mark_arrived(db::Connection &conn, std::string_view room,
                                  std::string_view message_id);

// ---- readers ----

// Reads the fourteen values id, room, author, author_kind, sent_at, text, review, reply_to,
// first_text, deleted, needs_newer, hidden_suspicious, delivery, failed_reason from `first` on.
// A stored delivery other than the three words is Db.
Result<Message> message_from_row(const db::Statement &row, int first = 0);
// The same into `m`, every field set again: a message read row after row reuses its strings'
// memory. On failure `m` is partly overwritten.
Result<void> read_message(const db::Statement &row, Message &m, int first = 0);
// The stored message with that id in that room, texts as stored (nothing withheld); none when
// the room holds no such message. For the room apply, to find what an entry targets.
Result<std::optional<Message>> message_in(db::Connection &conn, std::string_view room,
                                          std::string_view message_id);
// The file references of a message of that room, in the order written.
Result<std::vector<message::FileRef>> files_of(db::Connection &conn, std::string_view room,
                                               std::string_view message_id);

} // namespace store
