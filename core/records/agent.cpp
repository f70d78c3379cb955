/*
 * Parses, checks and builds the texts that name a person's device or agent. parse_identity does
 * the splitting, and the yes/no tests is_agent_of and is_agent_identity go through it, so
 * malformed text simply gives false. agent_identity applies the same part checks in the other
 * direction, so what it builds parses back into the same parts. person_of stands apart and only
 * cuts the text.
 */
#include "core/records/agent.h"

#include "core/records/quoted.h"
#include "crypto/crypto.h"
#include "crypto/encoding.h"

namespace agent {

namespace {
bool is_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

std::string agent_id_error(std::string_view id) {
    return "an agent id is exactly " + std::to_string(agent_id_length) +
           " lower-case hex characters: " + quoted::quote(id);
}
}  // namespace

bool is_id_part(std::string_view text) {
    // The empty test must come before text[0] is read. Since '.' and '/' are refused, a part can
    // never hold the separators that identities are split on.
    if (text.empty() || text.size() > 64 || !is_alnum(text[0])) return false;
    for (char c : text)
        if (!is_alnum(c) && c != '-' && c != '_') return false;
    return true;
}

bool is_agent_id(std::string_view text) {
    if (text.size() != agent_id_length) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

std::expected<Kind, std::string> parse_identity(std::string_view identity) {
    auto slash = identity.find('/');
    if (slash == std::string_view::npos)
        return std::unexpected("an identity is \"person/device\": " + quoted::quote(identity));
    auto person = identity.substr(0, slash);
    if (!is_id_part(person)) return std::unexpected("not a person name: " + quoted::quote(person));
    // The split is at the first '/', so a later one stays in the rest and is refused: "ann/x/y"
    // gives the device "x/y", which is_id_part rejects.
    auto rest = identity.substr(slash + 1);
    constexpr std::string_view prefix = "agent.";
    // A device name cannot hold '.', so the prefix is never ambiguous: "ann/agent" is a device,
    // while "ann/agent.x" takes the agent path and fails for lack of a second dot.
    if (!rest.starts_with(prefix)) {
        if (!is_id_part(rest)) return std::unexpected("not a device name: " + quoted::quote(rest));
        return Kind{DeviceIdentity{std::string(person), std::string(rest)}};
    }
    auto after = rest.substr(prefix.size());
    auto dot = after.find('.');
    if (dot == std::string_view::npos)
        return std::unexpected(
            "an agent identity is \"person/agent.<agent id>.<device>\": " + quoted::quote(identity));
    auto id = after.substr(0, dot);
    if (!is_agent_id(id)) return std::unexpected(agent_id_error(id));
    auto device = after.substr(dot + 1);
    if (!is_id_part(device)) return std::unexpected("not a device name: " + quoted::quote(device));
    return Kind{AgentIdentity{std::string(person), std::string(id), std::string(device)}};
}

std::expected<std::string, std::string> agent_identity(std::string_view person,
                                                       std::string_view agent_id,
                                                       std::string_view device) {
    if (!is_id_part(person)) return std::unexpected("not a person name: " + quoted::quote(person));
    if (!is_agent_id(agent_id)) return std::unexpected(agent_id_error(agent_id));
    if (!is_id_part(device)) return std::unexpected("not a device name: " + quoted::quote(device));
    return std::string(person) + "/agent." + std::string(agent_id) + "." + std::string(device);
}

bool is_agent_of(std::string_view identity, std::string_view person, std::string_view agent_id) {
    auto kind = parse_identity(identity);
    if (!kind) return false;
    // get_if gives null for a device identity, so a plain device never matches.
    const auto* a = std::get_if<AgentIdentity>(&*kind);
    return a != nullptr && a->person == person && a->agent_id == agent_id;
}

std::string new_agent_id() {
    // Hex gives two digits per byte, so the 6 must stay half of agent_id_length or new ids would
    // fail is_agent_id.
    return encoding::hex(crypto::random_bytes(6, "the system's random source failed; agent ids need it"));
}

}  // namespace agent

namespace rooms {

std::string_view person_of(std::string_view identity) {
    // Without a '/', find returns npos and substr yields the whole text. The result points into
    // the caller's text and must not outlive it.
    return identity.substr(0, identity.find('/'));
}

bool is_agent_identity(std::string_view identity) {
    auto kind = agent::parse_identity(identity);
    return kind && std::holds_alternative<agent::AgentIdentity>(*kind);
}

}  // namespace rooms
