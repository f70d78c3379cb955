// A room's MLS group as the store holds it: which group a room is, loading it, this device's
// signer and credential, the questions asked of a loaded group, and the error texts of MLS
// failures. Everything runs on the store's connection inside the caller's transaction.
#pragma once

#include "core/rooms/storage.h"
#include "core/store/db.h"
#include "core/store/error.h"
#include "mls/error.h"
#include "mls/group.h"
#include "mls/messages.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rooms {

// This device's MLS signature key pair and its credential: a basic credential holding the own
// identity, with the signature public key.
struct Me {
    mls::SignatureKeyPair key;
    mls::Credential credential;
    std::vector<std::uint8_t> signature_key;
};

// The own signer. Db "this store has no identity yet", or "the signature key is missing from the
// store" when the MLS storage lacks the key pair (or cannot give it).
store::Result<Me> me(db::Connection &conn);

// The identity text of a credential: its identity bytes as UTF-8, invalid sequences as U+FFFD.
std::string identity_of(const mls::Credential &credential);

// The room's group id: its room_groups row when there is one, else the room id's bytes.
store::Result<std::vector<std::uint8_t>> room_group_id_in(db::Connection &conn,
                                                          std::string_view room);

// The stored group. Db "load room: {}" when the storage fails, "the room's MLS group {hex} is
// not in this store" when it holds none.
store::Result<mls::Group> load_group(Provider &provider, std::span<const std::uint8_t> group_id);
// The room's group (room_group_id_in, then load_group).
store::Result<mls::Group> group_in(Provider &provider, db::Connection &conn, std::string_view room);
// The room's group, or none when the store holds no group for it.
store::Result<std::optional<mls::Group>> group_or_none(Provider &provider, db::Connection &conn,
                                                       std::string_view room);
// The group's current epoch; the loading failures.
store::Result<std::uint64_t> epoch_in(Provider &provider, db::Connection &conn,
                                      std::string_view room);
// The member identities of the room's group in ascending byte order (duplicates kept); empty
// when the store holds no group for the room.
store::Result<std::vector<std::string>> members_in(Provider &provider, db::Connection &conn,
                                                   std::string_view room);

// Membership questions over the occupied leaves of a loaded group.
bool is_member(const mls::Group &group, std::string_view identity);
bool is_member_person(const mls::Group &group, std::string_view person);
// The first member identity in leaf order that is an agent identity of that person and agent.
std::optional<std::string> member_agent_identity(const mls::Group &group, std::string_view person,
                                                 std::string_view agent_id);

using MemberTest = std::function<bool(std::string_view identity)>;
using PersonTest = std::function<bool(std::string_view person)>;
using AgentLookup =
    std::function<std::optional<std::string>(std::string_view person, std::string_view agent_id)>;

// The three questions over one loaded group; they borrow it, so it must outlive them.
struct MembershipViews {
    PersonTest person;
    AgentLookup agent;
    MemberTest member;
};
MembershipViews views_of(const mls::Group &group);

// The questions above bound to the room's group, loaded once (the loading failures).
store::Result<MemberTest> key_member_closure(Provider &provider, db::Connection &conn,
                                             std::string_view room);
store::Result<PersonTest> person_member_closure(Provider &provider, db::Connection &conn,
                                                std::string_view room);
store::Result<AgentLookup> agent_member_closure(Provider &provider, db::Connection &conn,
                                                std::string_view room);

// An agent present in a room, with every member identity of it in ascending byte order.
struct RoomAgent {
    std::string person;
    std::string agent_id;
    std::vector<std::string> identities;
    bool operator==(const RoomAgent &) const = default;
};

// The room's agents from its sorted member list, sorted by person, then agent id.
std::vector<RoomAgent> agents_of(const std::vector<std::string> &sorted_members);

// A library failure as Db "{label}: {the library's description}".
std::function<store::StoreError(const mls::Error &)> mls(std::string_view label);
store::StoreError mls_failure(std::string_view label, const mls::Error &e);

// The own leaf's options at group creation: lifetime from an hour before `now_s` to 84 days
// after, default capabilities.
mls::LeafOptions room_leaf_options(std::uint64_t now_s);
// The group policy of every room, created or joined.
mls::GroupConfig room_group_config();

} // namespace rooms
