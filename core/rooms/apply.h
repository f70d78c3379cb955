// Applying one room message record to the store under the room's rules: who may post, edit,
// delete, react, mark as read, rename the room, state display names and agents' providers, and
// what each record writes.
//
// Everything here runs on the store's open connection inside the caller's transaction or
// savepoint and opens none of its own. A refused record may leave partial writes behind; the
// caller rolls back on every failure.
#pragma once

#include "core/records/message.h"
#include "core/rooms/group.h"
#include "core/store/db.h"
#include "core/store/error.h"
#include "core/store/messages.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace rooms {

// The cases of Incoming, one per outcome.
namespace incoming {

struct Posted {
    store::Message message; // as written
    bool operator==(const Posted &) const = default;
};
struct Edited {
    std::string id;
    bool operator==(const Edited &) const = default;
};
struct Deleted {
    std::string id;
    bool operator==(const Deleted &) const = default;
};
struct Reacted {
    std::string id;
    std::string person;
    std::string emoji;
    bool operator==(const Reacted &) const = default;
};
struct Seen {
    std::string person;
    std::string id;
    bool operator==(const Seen &) const = default;
};
struct Typing {
    std::string identity;
    bool operator==(const Typing &) const = default;
};
struct RoomNamed {
    std::string name;
    bool operator==(const RoomNamed &) const = default;
};
// A newcomer kept the role head that the person who added it stated; the name was not applied.
struct HeadNoted {
    bool operator==(const HeadNoted &) const = default;
};
struct Profiles {
    std::size_t applied = 0;
    std::size_t refused = 0;
    bool operator==(const Profiles &) const = default;
};
struct ProviderStated {
    std::string identity;
    std::string provider;
    std::optional<std::string> model;
    bool outside = false;
    bool operator==(const ProviderStated &) const = default;
};
struct Resumed {
    std::string id;
    bool operator==(const Resumed &) const = default;
};
// A record that only a newer program can read.
struct NeedsNewer {
    std::string id;
    bool operator==(const NeedsNewer &) const = default;
};
// A merged key change: the identities it added and removed, and whether another member added
// someone.
struct KeyChange {
    std::vector<std::string> added;
    std::vector<std::string> removed;
    bool others_added = false;
    bool operator==(const KeyChange &) const = default;
};

} // namespace incoming

// What applying one entry from another member (or one own record) did to a room.
struct Incoming
    : std::variant<incoming::Posted, incoming::Edited, incoming::Deleted, incoming::Reacted,
                   incoming::Seen, incoming::Typing, incoming::RoomNamed, incoming::HeadNoted,
                   incoming::Profiles, incoming::ProviderStated, incoming::Resumed,
                   incoming::NeedsNewer, incoming::KeyChange> {
    using variant::variant;
    using Posted = incoming::Posted;
    using Edited = incoming::Edited;
    using Deleted = incoming::Deleted;
    using Reacted = incoming::Reacted;
    using Seen = incoming::Seen;
    using Typing = incoming::Typing;
    using RoomNamed = incoming::RoomNamed;
    using HeadNoted = incoming::HeadNoted;
    using Profiles = incoming::Profiles;
    using ProviderStated = incoming::ProviderStated;
    using Resumed = incoming::Resumed;
    using NeedsNewer = incoming::NeedsNewer;
    using KeyChange = incoming::KeyChange;
};

// The three membership questions (PersonTest, AgentLookup, MemberTest) are those of
// rooms_group.h, bound to the room's group as the caller sees it.

// Applies the record that `sender` sent to the room at `entry_time` (ms; a post's stored time)
// and says what it did. `sender_is_agent` tells whether the sender is an agent identity;
// `marked` whether the log entry came marked as a room change (only a rename needs it).
// `suspicious` is the incoming-text check a post is hidden by where the room's switch asks for
// it. A rule that the record breaks is Refused with the rule's sentence; a failed statement is
// Db; writes made before a failure stay until the caller rolls back.
store::Result<Incoming> apply_envelope_marked(db::Connection &conn, std::string_view room,
                                              const message::Envelope &record,
                                              std::string_view sender, bool sender_is_agent,
                                              const PersonTest &is_member_person,
                                              const AgentLookup &member_agent,
                                              const MemberTest &is_member, std::int64_t entry_time,
                                              bool marked, const store::IncomingCheck &suspicious);

// The author identity of a post of the room that is neither deleted nor waiting for a newer
// program; Refused "no post {} in room {} on this device" otherwise.
store::Result<std::string> post_author(db::Connection &conn, std::string_view room,
                                       std::string_view message_id);

// Every agent mention must name an agent with an identity in the room; the first one the lookup
// does not find is Refused "the post mentions {}'s agent {}, which is not a member of room {}".
store::Result<void> check_agent_mentions(std::string_view room,
                                         const std::vector<message::Mention> &mentions,
                                         const AgentLookup &member_agent);

} // namespace rooms
