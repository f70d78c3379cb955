// The agents each device runs ("setAgents"), and a room's agents that are ready to answer: those
// that a connected device of their person lists.
#pragma once

#include "core/records/json.h"
#include "core/store/db.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace relay {

class AgentLists {
public:
    // Works on the relay's database connection, creating its table.
    static db::Result<AgentLists> open(std::shared_ptr<db::Connection> conn);

    // Answers "setAgents" and "setAgentLimit" of a signed-in identity; none for other requests.
    std::optional<::json::Sorted> handle(std::string_view identity, std::string_view op,
                                       const ::json::Sorted &frame);

    // The room's agents as "{person}/{agent id}", sorted and each once, that a device in
    // `connected` of the same person lists; none when the room has no agent among its members.
    db::Result<std::optional<std::vector<std::string>>>
    ready(std::string_view room, const std::set<std::string, std::less<>> &connected);

private:
    std::optional<::json::Sorted> set_limit(std::string_view identity, const ::json::Sorted &frame);
    explicit AgentLists(std::shared_ptr<db::Connection> c) : conn_(std::move(c)) {}
    std::shared_ptr<db::Connection> conn_;
};

} // namespace relay
