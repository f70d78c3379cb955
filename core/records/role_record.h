// A room's role records: the signed, hash-chained statements of who owns a room, who its admins
// are and which agent settings hold (or which two people form a private chat).
//
// Every function here is pure. Failures are English sentences returned as the error of a
// std::expected; callers pass them on unchanged as the reason a record was refused.
#pragma once

#include "core/records/json.h"
#include "crypto/crypto.h"

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace role_record {

// The generic JSON value the reader works on; objects keep their pairs in the order written.
using Strict = ::json::Ordered;

template <class T> using Parsed = std::expected<T, std::string>;

enum class AgentFiles { Review, Never, Own };

// The agent settings of an ordinary room.
struct Settings {
    bool no_agents_by_default = false; // "defaultAgents": "no agents"
    std::vector<std::string> no_agents;
    std::optional<std::uint16_t> agent_ceiling; // 1 to 600
    bool suspicious_off = false;
    AgentFiles agent_files = AgentFiles::Review;

    // The canonical settings object text (sorted no-agents list without repeats).
    std::string to_json() const;
    bool operator==(const Settings &) const = default;
};

struct RoomRecord {
    std::string room;
    std::uint64_t n = 0;
    std::string prev; // empty, or the SHA-256 hex of the previous record's text
    std::string owner;
    std::vector<std::string> admins;
    Settings settings;
    std::string by;
    std::int64_t at = 0;
    bool operator==(const RoomRecord &) const = default;
};

struct PrivateRecord {
    std::string room;
    std::uint64_t n = 0;
    std::string prev;
    std::array<std::string, 2> people; // the two account ids, ascending
    std::string by;
    std::int64_t at = 0;
    bool operator==(const PrivateRecord &) const = default;
};

// One role record: an ordinary room's or a private chat's.
struct Record {
    std::variant<RoomRecord, PrivateRecord> kind;

    // Reads a record text strictly, or gives the first fault as a fixed sentence, e.g.
    // "the role record's admins is not sorted".
    static Parsed<Record> parse(std::string_view text);
    // The canonical text: fixed key order, no spaces, lists sorted without repeats. Never fails
    // and checks nothing; a record the reader would refuse writes a text the reader refuses.
    std::string to_json() const;

    bool is_private() const { return std::holds_alternative<PrivateRecord>(kind); }
    const RoomRecord *room_record() const { return std::get_if<RoomRecord>(&kind); }
    const PrivateRecord *private_record() const { return std::get_if<PrivateRecord>(&kind); }
    const std::string &room() const;
    std::uint64_t n() const;
    const std::string &prev() const;
    const std::string &by() const;
    std::int64_t at() const;

    bool operator==(const Record &) const = default;
};

// ---- pieces of the reader and writer ----

// "[", each item between double quotes (unescaped) separated by ",", "]".
std::string quote_list(std::span<const std::string> items);
// The value of the first pair with that key in an object, or null when absent (or not an object).
const Strict *field(const Strict &object, std::string_view key);

struct Common {
    std::string room;
    std::uint64_t n = 0;
    std::string prev;
};
// Room, n and prev of the top object.
Parsed<Common> common_room(const Strict &object);
// The account ids of a list value; "{label} is not a list" or "{label} is not a list of account
// ids".
Parsed<std::vector<std::string>> account_list(const Strict &value, std::string_view label);
// Strictly ascending in byte order, else "{label} holds a duplicate" / "{label} is not sorted".
Parsed<void> check_sorted(std::span<const std::string> items, std::string_view label);
Parsed<Settings> parse_settings(const Strict &object);
// The two branches of the reader once the kind is known (keys already checked).
Parsed<Record> parse_room(const Strict &object);
Parsed<Record> parse_private(const Strict &object);

// ---- chain links, signing and effective roles ----

// "quendal roles v1:", the label the signed bytes start with.
inline constexpr std::string_view signing_label = "quendal roles v1:";

// A record as it travels and is stored: its exact text and the signer's signature in hex.
struct SignedRecord {
    std::string text;
    std::string sig;
    bool operator==(const SignedRecord &) const = default;
};

// A record that passed the reader (and the link rules, when it came through a link check).
struct Checked {
    std::string text;
    std::string sig;  // empty when made from a bare text
    std::string hash; // sha256_hex(text)
    Record record;

    // Reads the text and computes its hash; the reader's error text on failure.
    static Parsed<Checked> from_text(std::string text);
};

// The roles that count now.
struct Effective {
    std::vector<std::string> admins;
    std::optional<std::string> owner;
    bool operator==(const Effective &) const = default;
};

// SHA-256 of the text's bytes as 64 lower-case hex digits.
std::string sha256_hex(std::string_view text);

// Takes one record into a chain after `previous` (null for the opening record). With a signer
// key the signature is verified over the label and the exact text; without one it is not
// looked at. Gives the new Checked, or the first broken rule as a fixed sentence.
Parsed<Checked> check_step_inner(const Checked *previous, const SignedRecord &record,
                                 std::optional<crypto::ByteView> signer_key, std::int64_t now);

// Writes the canonical text, reads it back (refusing what the reader refuses) and signs it.
Parsed<SignedRecord> sign_with(const crypto::Ed25519KeyPair &key, const Record &record);

// The owner and admins of the record who are present and not excluded (none for a private
// chat); admins keep the record's order.
Effective effective_roles(const Checked &checked, std::span<const std::string> present,
                          std::span<const std::string> excluded);

// Whether the person may bring agents: `allowed`, the owner and admins always may; otherwise
// anyone not on the no-agents list.
bool may_bring_agents(const Effective &effective, const Settings &settings, bool allowed,
                      std::string_view person);

// The first 10 bytes of SHA-256 of the public key as 20 lower-case hex digits.
std::string account_fingerprint(crypto::ByteView public_key);
// Exactly 20 characters of 0-9 and a-f.
bool is_account_fingerprint(std::string_view text);

// Exactly 32 characters of 0-9 and a-f.
bool is_account_id(std::string_view text);

} // namespace role_record
