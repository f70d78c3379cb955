// Identity texts: a person's device "person/device" and an agent "person/agent.<agent id>.<device>".
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <variant>

namespace agent {

struct DeviceIdentity {
    std::string person;
    std::string device;
    bool operator==(const DeviceIdentity&) const = default;
};

struct AgentIdentity {
    std::string person;
    std::string agent_id;
    std::string device;
    bool operator==(const AgentIdentity&) const = default;
};

// A parsed identity: a person's device or an agent.
using Kind = std::variant<DeviceIdentity, AgentIdentity>;

constexpr std::size_t agent_id_length = 12;

// 1 to 64 bytes of ASCII letters, digits, '-' and '_', the first a letter or digit.
bool is_id_part(std::string_view text);
// Exactly 12 characters of 0-9 and a-f.
bool is_agent_id(std::string_view text);
// The parts of an identity, or the error sentence (input shown in quoted form).
std::expected<Kind, std::string> parse_identity(std::string_view identity);
// "person/agent.<agent id>.<device>" after checking each part, or the error sentence.
std::expected<std::string, std::string> agent_identity(std::string_view person,
                                                       std::string_view agent_id,
                                                       std::string_view device);
// True for an agent identity of exactly that person and agent id, on any device.
bool is_agent_of(std::string_view identity, std::string_view person, std::string_view agent_id);
// Six random bytes as 12 lower-case hexadecimal digits; stops the program if the random source
// fails.
std::string new_agent_id();

}  // namespace agent

namespace rooms {

// The text before the first '/', or the whole text; checks nothing else.
std::string_view person_of(std::string_view identity);
// True when the text parses as an agent identity.
bool is_agent_identity(std::string_view identity);

}  // namespace rooms
