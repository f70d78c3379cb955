// The relay's answers to answer requests: the sealed outcome an agent's owner reports for a
// request id ("answer" with "request"), kept for that id and acknowledged.
#pragma once

#include "relay/src/rooms.h"

#include <memory>
#include <optional>
#include <string_view>

namespace relay {

class RequestAnswers {
public:
    static db::Result<RequestAnswers> open(std::shared_ptr<db::Connection> conn);

    // Answers "answer" frames that carry "request" (and "testAnswer" with `test_ops`); none for
    // other requests, so an "answer" to an ask is left to whoever handles asks.
    std::optional<RoomAnswer> handle(std::string_view identity, std::string_view op,
                                     const json::Sorted &frame, bool test_ops);

private:
    explicit RequestAnswers(std::shared_ptr<db::Connection> c) : conn_(std::move(c)) {}
    std::shared_ptr<db::Connection> conn_;
};

} // namespace relay
