// The outbox: this device's own room records sealed as MLS application messages and queued
// until the relay takes them, and the relay's answers that settle each entry. The Store methods
// that open their own transaction (send_envelope, send_message_with_mentions, outbox, answered,
// failed, delivery) are declared in store.h; everything here runs inside the caller's
// transaction and commits nothing.
#pragma once

#include "core/records/message.h"
#include "core/rooms/storage.h"
#include "core/store/db.h"
#include "core/store/error.h"
#include "core/store/messages.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace rooms {

// Encrypts the plaintext as an application message of the room's group in its current epoch,
// signed by this device, and gives the MLS message bytes. The group's advanced sending state is
// written through the provider and kept or undone with the caller's transaction. rooms::me's
// and the loading failures; Db "encrypt: {}" when the library cannot encrypt or serialize.
store::Result<std::vector<std::uint8_t>> encrypt_in(Provider &provider, db::Connection &conn,
                                                    std::string_view room,
                                                    std::span<const std::uint8_t> plaintext);

// Encodes the record, encrypts it (encrypt_in) and checks it against the room's rules as if
// this device's identity had sent it at `now`: a post is stored in the room's messages as the
// rules store any post (delivery 'sent'; the caller marks it waiting); a typing notice is not
// checked; every other kind is applied inside a savepoint that is rolled back. Db "this store has
// no identity yet"; Refused "invalid message: {}" / "malformed message: {}"; the rules'
// refusals unchanged. `suspicious` screens a post where the room asks for it.
store::Result<std::vector<std::uint8_t>> seal_envelope_in(Provider &provider, db::Connection &conn,
                                                          std::string_view room,
                                                          const message::Envelope &record,
                                                          std::int64_t now,
                                                          const store::IncomingCheck &suspicious);

} // namespace rooms

namespace room_sync {

using Bytes = std::vector<std::uint8_t>;

// One outbox entry still to send (neither accepted nor refused), waiting ones included.
struct Outgoing {
    std::string local_id;
    Bytes bytes;
    std::optional<Bytes> welcome;
    std::int64_t created_at = 0;
    std::optional<std::int64_t> waiting_until;
    std::vector<std::string> files; // the relay references of a post's files
    bool change = false;            // a key change, not a room record
    bool room_change = false;       // a room statement that changes the room
    bool unanswered = false;        // sent before, and the relay's answer never came
    bool operator==(const Outgoing &) const = default;
};

namespace answer {
// The relay took the entry at this place of the room's log.
struct Accepted {
    std::uint64_t seq = 0;
    bool operator==(const Accepted &) const = default;
};
// The relay names another group or a later epoch than the entry's.
struct Stale {
    bool operator==(const Stale &) const = default;
};
// "posting limit": try again after this many ms.
struct RetryAfter {
    std::int64_t ms = 0;
    bool operator==(const RetryAfter &) const = default;
};
// Any other refusal, with the relay's reason.
struct Refused {
    std::string reason;
    bool operator==(const Refused &) const = default;
};
} // namespace answer

// The relay's answer to sending one entry.
struct Answer : std::variant<answer::Accepted, answer::Stale, answer::RetryAfter, answer::Refused> {
    using variant::variant;
    using Accepted = answer::Accepted;
    using Stale = answer::Stale;
    using RetryAfter = answer::RetryAfter;
    using Refused = answer::Refused;
};

namespace next {
struct Accepted {
    bool operator==(const Accepted &) const = default;
};
// The message must be encrypted again for the room's group as it is now, then sent again.
struct EncryptAgain {
    bool operator==(const EncryptAgain &) const = default;
};
// The change and this device's pending commit were dropped.
struct ChangeDropped {
    bool operator==(const ChangeDropped &) const = default;
};
// Send again no earlier than this time (ms since 1970).
struct WaitUntil {
    std::int64_t at = 0;
    bool operator==(const WaitUntil &) const = default;
};
struct Refused {
    std::string reason;
    bool operator==(const Refused &) const = default;
};
} // namespace next

// What the sync pass does next with an answered entry.
struct Next : std::variant<next::Accepted, next::EncryptAgain, next::ChangeDropped, next::WaitUntil,
                           next::Refused> {
    using variant::variant;
    using Accepted = next::Accepted;
    using EncryptAgain = next::EncryptAgain;
    using ChangeDropped = next::ChangeDropped;
    using WaitUntil = next::WaitUntil;
    using Refused = next::Refused;
};

// A record's kind word ("post", "edit", ... "provider") and the id of the message it is about.
struct Described {
    std::string kind;
    std::optional<std::string> target;
    bool operator==(const Described &) const = default;
};

// One refused record, for the user.
struct Failed {
    std::string local_id;
    std::string kind;
    std::optional<std::string> target;
    std::string reason;
    std::int64_t failed_at = 0;
    bool operator==(const Failed &) const = default;
};

// Kept content as a record. Db "the waiting message {} is damaged: {}", "the waiting message {}
// needs a newer quendal".
store::Result<message::Envelope> read_waiting(std::string_view local_id, const Bytes &content);

// Describes kept content: "post" without content. Db "the failed message {} in {} is damaged:
// {}", "the failed message {} in {} needs a newer quendal".
store::Result<Described> describe_message(const std::optional<Bytes> &content,
                                          std::string_view local_id, std::string_view room);

// The relay references of the entry's files: those of the kept post, or without content those
// stored for the room's message of that id; empty for other kinds. Db "the waiting message {} is
// damaged: {}", "the waiting message {} needs a newer quendal".
store::Result<std::vector<std::string>> files_in(db::Connection &conn, std::string_view room,
                                                 std::string_view local_id,
                                                 const std::optional<Bytes> &content);

// Whether kept content is a room statement that changes the room: a new name or description, no
// stored name, or the same ones stated by the owner or an admin in force. False without
// content. The decoding failures of files_in, the loading failures.
store::Result<bool> marks_room_change_in(rooms::Provider &provider, db::Connection &conn,
                                         std::string_view room, std::string_view local_id,
                                         const std::optional<Bytes> &content);

} // namespace room_sync
