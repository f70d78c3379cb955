// Roles in the store: a room's roles in force, member generations, the stored role chain and its
// check from a trusted head, stated heads and the relay's role holders.
//
// The free functions ending in `_in` take the store's open connection and run inside the
// caller's transaction or savepoint; they open none of their own. Every failure is a
// store::StoreError: Db for damage in this device's own data and for failed statements.
#pragma once

#include "core/records/role_record.h"
#include "core/store/db.h"
#include "core/store/error.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace store {

// The member identities of a room's MLS group ("person/device" or agent identities), sorted;
// empty when the room is unknown or has no group. Passed in by the room code that owns the group.
using MembersOf = std::function<Result<std::vector<std::string>>(std::string_view room)>;

// ---- roles in force ----

// A room's stored roles. An empty owner marks a private chat, whose two people are `admins`.
struct Roles {
    std::string owner;
    std::vector<std::string> admins;
    std::vector<std::string> no_agents;
    std::optional<std::uint32_t> agent_ceiling; // 1 to 600
    bool suspicious_off = false;
    role_record::AgentFiles agent_files = role_record::AgentFiles::Review;

    // The roles of a private chat between two people (sorted); Db "a private chat needs two
    // different people" for one person twice.
    static Result<Roles> private_chat(std::string_view a, std::string_view b);
    // For a private chat that includes `person`, the other of the two; none otherwise.
    std::optional<std::string> other_person(std::string_view person) const;
    // Private chats, the owner and admins always; others unless on the no-agents list.
    bool may_bring_agents(std::string_view person) const;

    bool operator==(const Roles &) const = default;
};

struct StoredRoles {
    Roles roles;
    std::int64_t at_seq = 0; // the log place from which they hold
};

// The room's stored roles with their place; none without a row. Damaged rows fail as Db.
Result<std::optional<StoredRoles>> roles_in(db::Connection &conn, std::string_view room);
// Writes (replaces) the room's roles, stamped with `gen` or, when none, the room's counter now.
Result<void> set_roles_at_gen_in(db::Connection &conn, std::string_view room, const Roles &roles,
                                 std::int64_t at_seq, std::optional<std::int64_t> gen);
// The same, but only when the room has no roles yet or its roles hold from an earlier place.
Result<void> apply_roles_before_gen_in(db::Connection &conn, std::string_view room,
                                       const Roles &roles, std::int64_t at_seq,
                                       std::optional<std::int64_t> gen);
// The roles a role record states (defaultAgents is not kept).
Roles roles_of_record(const role_record::Record &record);

// The owner and admins that count now: members whose generation is not newer than the roles'
// stamp (members without a generation count too). None when the room has no stored roles.
Result<std::optional<role_record::Effective>>
effective_roles_now_in(db::Connection &conn, std::string_view room,
                       const std::function<bool(std::string_view person)> &is_member);

// ---- member generations ----

Result<std::optional<std::int64_t>> member_gen_in(db::Connection &conn, std::string_view room,
                                                  std::string_view person);
// The room's counter; 0 when it has none.
Result<std::int64_t> member_gen_counter_in(db::Connection &conn, std::string_view room);
// Generation 0 (seed_member_gen_in) or 1 (seed_member_gen_at_in) unless the person has one.
Result<void> seed_member_gen_in(db::Connection &conn, std::string_view room,
                                std::string_view person);
Result<void> seed_member_gen_at_in(db::Connection &conn, std::string_view room,
                                   std::string_view person);
// Raises the room's counter to at least 1.
Result<void> raise_member_gen_counter_in(db::Connection &conn, std::string_view room);
// Records a merged membership change: people new to the room share one new generation (the
// counter rises once), people whose last identity left lose theirs.
// The people of the member identities whose removal from the room is not waiting, each once,
// in member order.
Result<std::vector<std::string>> present_people_in(db::Connection &conn, std::string_view room,
                                                   std::span<const std::string> members);
Result<void> note_membership_in(db::Connection &conn, std::string_view room,
                                std::span<const std::string> before,
                                std::span<const std::string> after);
// The generation kept with the room's last good link when that link is exactly (n, hash).
Result<std::optional<std::int64_t>> accepted_gen_in(db::Connection &conn, std::string_view room,
                                                    std::uint64_t n, std::string_view hash);

// ---- stored role chain ----

// The outcome of checking a room's stored chain.
struct RoleChainCheck {
    std::vector<role_record::Checked> passed; // in chain order, up to the last good record
    std::optional<std::string> failure;       // why the chain stops; none when all passed
    std::uint64_t failed_n = 0;
    std::int64_t failed_at = 0;
};

struct RoleGood {
    std::int64_t n = 0;
    std::string hash;
    std::int64_t member_gen = 0;
};

// A head named by number and hash (the stated head carries the entry's time too).
struct RoleLink {
    std::int64_t n = 0;
    std::string hash;
    std::int64_t at = 0; // the stated head's time; 0 for the last good link
};

// What the room list shows about a room's roles: the text (empty for a broken chain), the link
// and the time of the first noted failure.
struct RoleFailure {
    std::string text;
    std::int64_t n = 0;
    std::int64_t at = 0;
    bool operator==(const RoleFailure &) const = default;
};

Result<std::vector<role_record::SignedRecord>> stored_role_records_in(db::Connection &conn,
                                                                      std::string_view room);
// Stores a received record as it came (a stored number keeps its first record). A record that
// does not read is Refused and noted as a role failure; one for another room is Db.
Result<void> store_role_record_in(db::Connection &conn, std::string_view room,
                                  const role_record::SignedRecord &record);
Result<std::optional<RoleGood>> role_good_in(db::Connection &conn, std::string_view room);
// The stated head (n, hash, at); none without one.
Result<std::optional<RoleLink>> role_confirm_in(db::Connection &conn, std::string_view room);
// Records the last good link; only a higher n replaces a stored one.
Result<void> note_role_good_in(db::Connection &conn, std::string_view room, std::int64_t n,
                               std::string_view hash, std::int64_t member_gen);
// The head the chain check trusts: the stated head for a newcomer, else the last good link.
Result<std::optional<RoleLink>> role_trust_head_in(db::Connection &conn, std::string_view room);
// Whether this device joined the room from a welcome and still waits for the stated head.
Result<bool> newcomer_awaits_head_in(db::Connection &conn, std::string_view room);
// The stated account-key fingerprints by account id; empty without a statement.
Result<std::map<std::string, std::string>> stated_fingerprints_in(db::Connection &conn,
                                                                  std::string_view room);
// Whether a stated fingerprint has no pinned key or differs from the pinned key's.
Result<bool> stated_key_differs_in(db::Connection &conn, std::string_view room);
// Checks the stored chain from its start against the trusted head; writes nothing.
Result<RoleChainCheck> check_stored_chain_in(db::Connection &conn, std::string_view room,
                                             std::int64_t now);
// Notes a failure at link n (the first noted one is kept until the chain is good again).
Result<void> note_role_failure_in(db::Connection &conn, std::string_view room, std::int64_t n,
                                  std::int64_t at);
Result<void> clear_role_failure_in(db::Connection &conn, std::string_view room);
// Checks the stored chain again and acts on the outcome: cuts it at a failure (deleting the
// records from there on), or keeps it (trusted, good link and roles applied at `at_seq`).
Result<void> refresh_roles_in(db::Connection &conn, std::string_view room, std::int64_t at_seq,
                              std::int64_t now);

// ---- role heads and role holders ----

// The head of a room's stored chain: the last record that passed the check.
struct RoleHead {
    std::string hash;
    role_record::Record record;
};

// What a member states about the head besides its number and hash.
struct HeadStatement {
    std::optional<role_record::Effective> effective; // none: the statement carries no roles
    std::map<std::string, std::string> keys;         // account id -> account-key fingerprint
};

// Records a head stated by `sender` when that person added this device (else ignored), and
// compares the stated fingerprints with pinned keys while the device awaits the head.
Result<void> note_role_head_in(db::Connection &conn, std::string_view room, std::string_view sender,
                               std::int64_t n, std::string_view hash, std::int64_t at,
                               const HeadStatement &statement);
// Notes that the relay's role holders do not match (the first time is kept).
Result<void> note_holders_failure_in(db::Connection &conn, std::string_view room, std::int64_t at);

} // namespace store
