// Fault reports sent by people's devices: "report" keeps the text with the sender and the time
// and answers a reference the person can quote.
#pragma once

#include "relay/src/rooms.h"

#include <memory>
#include <optional>
#include <string_view>

namespace relay {

class Reports {
public:
    static db::Result<Reports> open(std::shared_ptr<db::Connection> conn);

    // Answers "report" of a signed-in identity; none for other requests.
    std::optional<RoomAnswer> handle(std::string_view identity, std::string_view op,
                                     const ::json::Sorted &frame, std::int64_t now);

private:
    explicit Reports(std::shared_ptr<db::Connection> c) : conn_(std::move(c)) {}
    std::shared_ptr<db::Connection> conn_;
};

} // namespace relay
