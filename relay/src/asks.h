// Asks between a person's devices: "ask" keeps the ask and pushes "asked" to the person's other
// devices; "answer" with "ask" pushes "answered" with the named blobs to the device that asked.
// Asks live in memory for the relay's life; the relay cannot read what the blobs hold.
#pragma once

#include "relay/src/rooms.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace relay {

class Asks {
public:
    // Answers "ask" and "answer" frames that carry "ask"; none for other requests.
    std::optional<RoomAnswer> handle(std::string_view identity, std::string_view op,
                                     const ::json::Sorted &frame);

private:
    struct Ask {
        std::string by; // the asking identity
        std::string room;
        bool history = true;
        std::uint64_t from = 0, to = 0;
        std::vector<std::string> refs;
    };
    std::map<std::string, Ask, std::less<>> asks_; // by id
};

} // namespace relay
