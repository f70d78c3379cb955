// The relay's answer requests: a person's device asks one of the person's agents to answer
// ("request", kept as work for the person's devices), a device that runs agents claims the oldest
// waiting one ("claim"), the sealed outcome is reported for the request id ("answer" with
// "request") and anyone of the person reads the request's state ("status").
#pragma once

#include "relay/src/rooms.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

namespace relay {

// The largest sealed request the relay keeps, in bytes.
inline constexpr std::size_t max_request_bytes = 1048576;
// By default a request nobody claimed (or whose claim ran out) for this long is not handed out
// again, and reads as expired (or failed, when a device had taken it).
inline constexpr std::int64_t request_window_ms = 600'000;

class RequestAnswers {
public:
    // `window_ms`: how long a request may wait for a claim (request_window_ms by default).
    static db::Result<RequestAnswers> open(std::shared_ptr<db::Connection> conn,
                                           std::int64_t window_ms = request_window_ms);

    // Answers "request", "claim", "status" and "answer" frames that carry "request" (and
    // "testAnswer" and "testUnclaim" with `test_ops`); none for other requests, so an "answer" to
    // an ask is left to whoever handles asks. A new request pushes {"t": "work"} to every
    // connection of the person's devices, the asking one included.
    std::optional<RoomAnswer> handle(std::string_view identity, std::string_view op,
                                     const ::json::Sorted &frame, bool test_ops, std::int64_t now);

private:
    RequestAnswers(std::shared_ptr<db::Connection> c, std::int64_t window_ms)
        : conn_(std::move(c)), window_ms_(window_ms) {}
    std::optional<RoomAnswer> ask(std::string_view identity, const ::json::Sorted &frame,
                                  std::int64_t now);
    std::optional<RoomAnswer> claim(std::string_view identity, const ::json::Sorted &frame,
                                    std::int64_t now);
    std::optional<RoomAnswer> status(std::string_view identity, const ::json::Sorted &frame,
                                     std::int64_t now);
    std::shared_ptr<db::Connection> conn_;
    std::int64_t window_ms_;
};

} // namespace relay
