// The pairing service of device linking: the device in use opens a pairing ("pairOpen"), the new
// device joins it over the pairing socket, and the relay carries opaque bytes between the two
// ("pairSend" one way, "msg" frames the other) until either side ends it. Pairings live in
// memory only.
#pragma once

#include "core/records/json.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace relay {

// The new device's end of a pairing: its pairing socket.
class PairPeer {
public:
    virtual ~PairPeer() = default;
    // Queues one text frame.
    virtual void send_frame(std::string text) = 0;
    // Queues a normal close with the reason; nothing is sent after it.
    virtual void close_with(std::string reason) = 0;
};

// Sends a push frame to every connection of the identity.
using PushFn = std::function<void(const std::string &identity, const std::string &frame)>;

class Pairings {
public:
    using Clock = std::chrono::steady_clock;
    // How long a pairing lives after it was opened.
    static constexpr std::chrono::minutes lifetime{10};

    // Answers "pairOpen", "pairSend" and "pairEnd" of the signed-in identity; none for other
    // requests.
    std::optional<::json::Sorted> handle(std::string_view identity, std::string_view op,
                                       const ::json::Sorted &frame, const PushFn &push,
                                       Clock::time_point now);

    // Why the new device may not join the person's pairing ("no such pairing", "the pairing is
    // taken by another device"), none when it may.
    std::optional<std::string> join_refusal(std::string_view person, std::string_view pairing,
                                            Clock::time_point now);
    // The new device joins over its socket; the opener is pushed "joined". Gives the attempt, or
    // the refusal of join_refusal.
    std::expected<std::string, std::string> join(std::string_view person, std::string_view pairing,
                                                 std::shared_ptr<PairPeer> peer, const PushFn &push,
                                                 Clock::time_point now);
    // Bytes (base64 text) from the new device of that attempt, pushed to the opener.
    void from_new_device(std::string_view person, std::string_view pairing,
                         std::string_view attempt, const std::string &bytes, const PushFn &push);
    // The new device's socket of that attempt ended: the opener is pushed "ended" and the pairing
    // is gone.
    void left(std::string_view person, std::string_view pairing, std::string_view attempt,
              const PushFn &push);

private:
    struct Pairing {
        std::string id;     // the pairing id
        std::string opener; // the identity that opened it
        std::string attempt;
        Clock::time_point opened;
        std::weak_ptr<PairPeer> peer;
        bool joined = false;
    };
    // The live pairing of the person under the id; expired ones are dropped on the way.
    Pairing *find(std::string_view person, std::string_view pairing, Clock::time_point now);
    static void push_event(const PushFn &push, const Pairing &p, std::string_view field,
                           ::json::Sorted value);

    std::map<std::string, Pairing, std::less<>> pairings_; // by "{person}\n{pairing}"
};

} // namespace relay
