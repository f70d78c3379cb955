/*
 * Signs and checks an account's vouch for a key, in one form for devices and another for agents.
 * Signer and verifier build their message with the same function, so a change to a label or layout
 * invalidates signatures already made. verify_for parses the identity to choose which form to
 * check.
 */
#include "core/records/vouch.h"

#include "core/records/agent.h"
#include "core/records/quoted.h"

#include <variant>

namespace vouch {

namespace {
// The labels differ right after "quendal ", so a device message and an agent message cannot be
// equal, whatever data follows.
constexpr std::string_view device_label = "quendal device vouch v1:";
constexpr std::string_view agent_label = "quendal agent vouch v1:";

void append(Bytes &out, std::string_view text) {
    out.insert(out.end(), text.begin(), text.end());
}
} // namespace

// Only the label and the data are signed; the device's name is not part of the message.
Bytes device_message(ByteView data) {
    Bytes msg;
    msg.reserve(device_label.size() + data.size());
    append(msg, device_label);
    msg.insert(msg.end(), data.begin(), data.end());
    return msg;
}

Bytes agent_message(std::string_view identity, ByteView data) {
    Bytes msg;
    msg.reserve(agent_label.size() + identity.size() + 1 + data.size());
    append(msg, agent_label);
    append(msg, identity);
    // The zero byte marks where the identity ends. Without it, "ab" with data "c" and "a" with
    // data "bc" would give the same bytes.
    msg.push_back(0);
    msg.insert(msg.end(), data.begin(), data.end());
    return msg;
}

std::expected<Bytes, std::string> sign(const crypto::Ed25519KeyPair &account, ByteView data) {
    auto sig = crypto::ed25519_sign(account.seed, device_message(data));
    if (!sig)
        return std::unexpected(sig.error().message());
    return std::move(*sig);
}

bool verify(ByteView account_public, ByteView data, ByteView signature) {
    return crypto::ed25519_verify(account_public, device_message(data), signature);
}

std::expected<Bytes, std::string> sign_agent(const crypto::Ed25519KeyPair &account,
                                             std::string_view identity, ByteView data) {
    auto parsed = agent::parse_identity(identity);
    if (!parsed)
        return std::unexpected(parsed.error());
    // Refused before signing, since verify_for checks device identities against the device message
    // and would reject an agent vouch for one.
    if (std::holds_alternative<agent::DeviceIdentity>(*parsed))
        return std::unexpected(quoted::quote(identity) + " is a device, not an agent identity");
    auto sig = crypto::ed25519_sign(account.seed, agent_message(identity, data));
    if (!sig)
        return std::unexpected(sig.error().message());
    return std::move(*sig);
}

// The identity is used byte for byte without parsing; verify_for does the parsing for its callers.
bool verify_agent(ByteView account_public, std::string_view identity, ByteView data,
                  ByteView signature) {
    return crypto::ed25519_verify(account_public, agent_message(identity, data), signature);
}

bool verify_for(std::string_view identity, ByteView account_public, ByteView data,
                ByteView signature) {
    auto parsed = agent::parse_identity(identity);
    if (!parsed)
        return false;
    if (std::holds_alternative<agent::DeviceIdentity>(*parsed))
        return verify(account_public, data, signature);
    return verify_agent(account_public, identity, data, signature);
}

} // namespace vouch
