// The relay's invitation list: "invites" answers each person the value a test set with
// "testInvites" (none left, none per month, no rows until then).
#pragma once

#include "relay/src/rooms.h"

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace relay {

class Invites {
public:
    // Answers "invites" (and "testInvites" with `test_ops`); none for other requests.
    std::optional<RoomAnswer> handle(std::string_view identity, std::string_view op,
                                     const json::Sorted &frame, bool test_ops);

private:
    std::map<std::string, json::Sorted, std::less<>> answers_; // by person
};

} // namespace relay
