// Applying a validated history snapshot's records to the store, inside the import's transaction,
// and recomputing the hidden flag of the messages whose record left it out.
#pragma once

#include "core/store/db.h"
#include "core/store/error.h"
#include "core/store/messages.h"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

namespace snapshot {

// What one import added.
struct Counts {
    std::uint64_t rooms = 0;
    std::uint64_t messages = 0;
};

// Ids of inserted messages whose record carried no boolean "hiddenSuspicious", in byte order.
using MissingHidden = std::set<std::string>;

// ---- checked records: the fields of one record line as validation read them ----

struct PinRecord {
    std::string person;
    std::vector<std::uint8_t> key;
    std::optional<std::string> nickname;
    std::int64_t first_seen = 0;
};
struct KeyChangeRecord {
    std::string person;
    std::vector<std::uint8_t> old_key;
    std::vector<std::uint8_t> new_key;
    std::int64_t first_seen = 0;
    bool accepted = false;
    bool taken_back = false;
};
struct UnacceptedRecord {
    std::string identity;
    std::string person;
    std::vector<std::uint8_t> key;
};
struct RoomRecord {
    std::string id;
    std::optional<std::string> name;
};
struct MessageRecord {
    store::Message message;
    bool flag_given = false; // "hiddenSuspicious" was true or false
};
struct FileRecord {
    std::string message;
    std::string name;
    std::int64_t size = 0;
    std::string type;
    std::string ref;
    std::string key;
    std::string sha256;
};
struct AttachmentRecord {
    std::string message;
    std::string name;
    std::optional<std::string> text;
};
struct ReactionRecord {
    std::string message;
    std::string person;
    std::string emoji;
};
struct MentionRecord {
    std::string message;
    std::int64_t idx = 0;
    std::string person;
    // "agent" is not validated; reading it fails only when the mention is written.
    store::Result<std::optional<std::string>> agent;
};
struct ProfileRecord {
    std::string room;
    std::string person;
    std::string record;
    std::string sig;
};
struct SeenRecord {
    std::string room;
    std::string person;
    std::string message;
};
struct DraftRecord {
    std::string room;
    std::string text;
};
struct AccountKeyRecord {
    std::vector<std::uint8_t> key;
};

using Record = std::variant<PinRecord, KeyChangeRecord, UnacceptedRecord, RoomRecord, MessageRecord,
                            FileRecord, AttachmentRecord, ReactionRecord, MentionRecord,
                            ProfileRecord, SeenRecord, DraftRecord, AccountKeyRecord>;

// Whether a record is written after the account key pair: pins, key changes, devices not
// accepted and display names. The others touch only rooms, messages and what hangs on them.
bool after_account_key(const Record &record);

// The message records of one import: which ids the snapshot named on earlier lines, and which of
// them this import inserted. An inserted message has a row id above the store's highest one at
// the start, so only the others are written down (staging table snapshot_message_ids).
class MessageIds {
public:
    enum class Seen { not_yet, listed, added };
    // Creates the staging table; call inside the import's transaction.
    static store::Result<MessageIds> start(db::Connection &conn);
    // What the snapshot's earlier lines said of `id`.
    store::Result<Seen> seen(std::string_view id);
    // A message record of a message the store already had, or one not written.
    store::Result<void> list(std::string_view id);
    // A message record this import inserted, with its row id.
    store::Result<void> added(std::string_view id, std::int64_t rowid);

private:
    MessageIds(db::Connection &conn, std::int64_t mark) : conn_(&conn), mark_(mark) {}
    void remember(std::string_view id, Seen seen);
    db::Connection *conn_;
    std::int64_t mark_; // row ids above it were inserted by this import
    // The last answer: the records of a message mostly follow it directly.
    std::string last_id_;
    Seen last_seen_ = Seen::not_yet;
};

// Writes one record (any type but "accountKey") where the store lacks it; with
// `replace_present`, a message record of a message of the same room that the store holds
// replaces that message and everything hanging on it (its files, attachments, reactions,
// mentions and search rows), so that the records after it are written as for a new one.
// `ids` answers for the message a file, attachment or mention hangs on, and learns of inserted
// messages. Db for database errors and the refusals of the pinning, key-change and profile
// writers.
store::Result<void> apply_record(db::Connection &conn, const Record &record, Counts &counts,
                                 MissingHidden &missing, MessageIds &ids,
                                 bool replace_present = false);
// Screens each message of the set with `screen` when its room has stored roles with an owner
// that turn suspicious messages off, and hides it when anything is found. Db "room {} screens
// posts, but no check was given" when such a message meets an empty check.
store::Result<void> recompute_missing_hidden(db::Connection &conn, const MissingHidden &missing,
                                             const store::IncomingCheck &screen);
// The message's room, author and sending time; Db "a snapshot record names message {}, which
// the snapshot does not hold".
store::Result<std::tuple<std::string, std::string, std::int64_t>> message_meta(db::Connection &conn,
                                                                               std::string_view id);

} // namespace snapshot
