// The relay's room logs: rooms opened with their first GroupInfo and role record, members per
// epoch followed through the key changes the relay takes, the numbered log, and the requests
// "open", "send", "read" and "confirm" (with their test requests).
#pragma once

#include "core/records/json.h"
#include "core/store/db.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace relay {

// A frame to push to every connection of each named identity, and of every device of `person`
// when one is named (the requesting connection left out).
struct Push {
    std::vector<std::string> to;
    std::string frame;
    std::string person;
    bool devices_only = false; // of the person's connections, not its agents'
    bool to_requester = false; // the requesting connection gets it too
};

// The reply fields (without "t" and "id") and what the request pushes.
struct RoomAnswer {
    ::json::Sorted reply;
    std::vector<Push> pushes;
};

// Why `identity` may not act in the room ("this room was deleted by its owner", "removed from
// this room", "not a member of this room"); none for a member.
db::Result<std::optional<std::string>> member_refusal(db::Connection &conn, std::string_view room,
                                                      std::string_view identity);
// The room's members now, in leaf order, each once; none for a room the relay does not hold.
db::Result<std::optional<std::vector<std::string>>> room_members(db::Connection &conn,
                                                                 std::string_view room);

class RoomLog {
public:
    // Works on the relay's database connection, creating its tables.
    static db::Result<RoomLog> open(std::shared_ptr<db::Connection> conn);

    // Answers a room request of `identity`; none when `op` is no room request. Test requests
    // are taken only with `test_ops`.
    std::optional<RoomAnswer> handle(std::string_view identity, std::string_view op,
                                     const ::json::Sorted &frame, bool test_ops, std::int64_t now);

    // Keeps the frame as the last one of its op, for "testLast", and counts it for "testCount".
    void note_last(std::string_view op, const ::json::Sorted &frame);
    // The answer a test set with "testNext" for the next request of `op`, taken once.
    std::optional<::json::Sorted> scripted_answer(std::string_view op);

private:
    explicit RoomLog(std::shared_ptr<db::Connection> c) : conn_(std::move(c)) {}
    std::shared_ptr<db::Connection> conn_;
    std::map<std::string, ::json::Sorted, std::less<>> last_;    // the last frame of each op (tests)
    std::map<std::string, std::uint64_t, std::less<>> counts_; // requests of each op (tests)
    std::map<std::string, std::string, std::less<>> next_rooms_; // testNext only for this room
    std::set<std::string, std::less<>> scripted_ops_;            // ops with a row in next_answers
    // Each room's head role record as last read, with the holders it names.
    std::map<std::string, std::pair<std::string, ::json::Sorted>, std::less<>> head_holders_;
};

} // namespace relay
