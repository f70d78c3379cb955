// Linking a new device, on the device in use: the state of one pairing, the new device's checked
// hello, and taking pair notices from the client's queue. The steps themselves are methods of
// net::Client (open_pairing, link_poll, link_approve, ...; see net.h).
#pragma once

#include "core/net/linking.h"
#include "core/net/notice.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace net {

// The new device's hello once it passed every check.
struct NewDeviceHello {
    std::string identity;                    // "person/device"
    std::vector<std::uint8_t> signature_key; // 32 bytes
    std::string name;                        // as sent
};

// A candidate that link_poll answers: the new device's identity and name.
struct LinkCandidate {
    std::string identity;
    std::string name;
    bool operator==(const LinkCandidate &) const = default;
};

// One pairing on the device in use, from open_pairing until it is approved, declined or ended.
struct LinkSession {
    std::optional<linking::Channel> channel; // once the handshake finished
    std::string pairing;                     // "code", or 32 hex digits for a link code
    std::string attempt;                     // the relay's id of this opening
    linking::Password password;
    std::optional<NewDeviceHello> hello; // once it passed every check
    bool joined = false;
    // How long approving waits for the new device's "ready" (tests shorten it).
    std::chrono::milliseconds ready_wait{300'000};
};

// The event of the oldest pair notice of exactly this pairing and attempt, removed from the
// queue; other notices stay in place and in order. None when there is no such notice.
std::optional<PairEvent> take_pair_event(std::deque<Notice> &notices, std::string_view pairing,
                                         std::string_view attempt);

// Whether a device name may be shown: not empty after trimming white space, at most 64
// characters (counted untrimmed) and no control character.
bool device_name_fits(std::string_view name);

} // namespace net
