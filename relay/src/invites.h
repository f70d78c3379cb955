// The relay's invitations: each person may make a number of them per calendar month (UTC), as a
// join link or sent to an e-mail address, list them and take unused ones back. Kept in memory
// for the relay's life.
#pragma once

#include "relay/src/rooms.h"

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace relay {

class Invites {
public:
    // How many invitations a person may make per month unless a test sets another number.
    static constexpr std::uint32_t default_per_month = 5;
    // How long an invitation is good for after it is made.
    static constexpr std::int64_t lifetime_ms = 30LL * 24 * 3600 * 1000;

    // Answers "invites", "invite", "inviteMail" and "takeBackInvite" of a signed-in identity,
    // and with `test_ops` "testInviteAllowance" and "testInviteTimes"; none for other requests.
    // Join links are "{origin}/join/{code}".
    std::optional<RoomAnswer> handle(std::string_view identity, std::string_view op,
                                     const ::json::Sorted &frame, bool test_ops,
                                     std::string_view origin, std::int64_t now);

private:
    struct Invite {
        std::string id, code;
        std::int64_t created = 0;
        std::optional<std::int64_t> expires, used_at;
        bool taken_back = false;
        std::optional<std::string> email;
    };
    struct Person {
        std::uint32_t per_month = default_per_month;
        // Set by a test: the "nextAt" answered while none are left (null: none).
        std::optional<::json::Sorted> next_at;
        std::vector<Invite> made; // oldest first
    };
    // A new invitation of `person`, or the refusal when none are left this month.
    std::expected<Invite *, std::string> make(Person &person, std::int64_t now);
    static std::uint32_t left(const Person &person, std::int64_t now);

    std::map<std::string, Person, std::less<>> people_;
};

} // namespace relay
