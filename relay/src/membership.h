// The relay's part in changing who is in a room: Welcomes kept for their newcomers until taken
// ("welcome", "welcomeTaken", "welcomeBad", "keyChange"), devices asking to be taken back
// ("rejoin"), and the membership work that read answers list for members to do (removal orders,
// stranded members, rejoins).
#pragma once

#include "relay/src/rooms.h"

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace relay {

class Membership {
public:
    static db::Result<Membership> open(std::shared_ptr<db::Connection> conn);

    // Answers the requests above (and "testMembership" with `test_ops`); none for others.
    std::optional<RoomAnswer> handle(std::string_view identity, std::string_view op,
                                     const ::json::Sorted &frame, bool test_ops);
    // The "welcome" pushes of every Welcome still waiting for `identity`, oldest first.
    std::vector<std::string> waiting_welcomes(std::string_view identity);
    // After "removeDevice" took `removed` off the directory: in every live room that holds any
    // of them, lists their removal with the request's signed "order" (when it has one) and
    // gives the "removals" pushes to the rooms' members.
    db::Result<std::vector<Push>> device_removed(std::span<const std::string> removed,
                                                 const ::json::Sorted &frame);

private:
    explicit Membership(std::shared_ptr<db::Connection> c) : conn_(std::move(c)) {}
    std::shared_ptr<db::Connection> conn_;
};

// Adds the room's "rejoins", "removals" and "stranded" to a read answer: the identities asking
// to come back that are not members, the removal orders and the stranded members that are still
// members. Entries that no longer apply are dropped.
db::Result<void> add_membership_sides(db::Connection &conn, std::string_view room,
                                      std::span<const std::string> members, ::json::Sorted &page);
// After a key change the relay took: members it added are stranded no more.
db::Result<void> note_added_members(db::Connection &conn, std::string_view room,
                                    std::span<const std::string> added);

} // namespace relay
