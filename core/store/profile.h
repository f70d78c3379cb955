// Display-name records: a person's name for one room, signed with the account key, checked and
// kept per room and person (newest wins), with a note for every record that is refused.
#pragma once

#include "core/records/message.h"
#include "core/store/db.h"
#include "core/store/error.h"
#include "core/store/settings.h"

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace profile {

using Bytes = std::vector<std::uint8_t>;

// Answers whether a person (account id) is among the room's members.
using MemberTest = std::function<bool(std::string_view person)>;

// What became of one received record.
struct Outcome {
    enum class Kind { Applied, NotNewer, Refused };
    Kind kind;
    std::string reason; // for Refused
    bool operator==(const Outcome &) const = default;
};

// How many records were stored and how many refusal notes were written.
struct Counts {
    std::size_t applied = 0;
    std::size_t notes = 0;
    bool operator==(const Counts &) const = default;
};

// The name without surrounding White_Space, or why it is not a display name (control characters,
// empty, more than 64 characters).
std::expected<std::string, std::string> check_name(std::string_view text);

// The signed record {"at","name","person","room"} (compact, keys sorted) with its signature over
// "quendal profile v1:" + text in lower-case hex. Refused for a bad name, person or room.
store::Result<message::ProfileRecord> make_record(const settings::KeyPair &key,
                                                  std::string_view person, std::string_view room,
                                                  std::string_view name, std::int64_t at);
// Whether `sig` is the key's Ed25519 signature over "quendal profile v1:" + record.
bool verify(std::span<const std::uint8_t> public_key, std::string_view record,
            std::span<const std::uint8_t> sig);
// Hex digits of either case to bytes; none for an odd length or another character.
std::optional<Bytes> hex_decode(std::string_view text);
// The text value of the record's "person", or none.
std::optional<std::string> record_person(std::string_view record);

// The device-local setting that keeps, after a start-over, the account key the account had
// before it (as the relay named it at the sign-in): records this account signed with it are
// still its own.
inline constexpr std::string_view former_key_setting = "account.formerKey";
// That key, none when not kept (or not 32 bytes of hex).
store::Result<std::optional<Bytes>> former_key_in(db::Connection &conn);

// This device's person (its identity up to the first '/'), none before an identity exists.
store::Result<std::optional<std::string>> own_person_in(db::Connection &conn);
// Whether any stored message of the room has an author "person/...".
store::Result<bool> authored_in(db::Connection &conn, std::string_view room,
                                std::string_view person);

// Checks one received record and stores it when it is newer; refusals are outcomes, not errors.
store::Result<Outcome> apply_one(db::Connection &conn, std::string_view room,
                                 const message::ProfileRecord &record, const MemberTest &in_room,
                                 const std::optional<std::string> &own_person, std::int64_t now);
// Applies the records of one profile message in order, noting each refusal; a store error ends
// it at once (the caller's savepoint decides what stays).
store::Result<Counts> apply_records_in(db::Connection &conn, std::string_view room,
                                       std::span<const message::ProfileRecord> records,
                                       const MemberTest &in_room, std::int64_t now);
// Applies a record restored from a snapshot line naming `line_person`; a record naming someone
// else is noted under the line's person and not stored.
store::Result<Counts> apply_snapshot_record(db::Connection &conn, std::string_view room,
                                            std::string_view line_person, std::string_view record,
                                            std::string_view sig, std::int64_t now);

} // namespace profile
