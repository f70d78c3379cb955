// Vouches: the account key's Ed25519 signature over the MLS signature public key of one of the
// person's identities. An agent vouch also binds the agent's identity text.
#pragma once

#include "crypto/crypto.h"

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vouch {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// "quendal device vouch v1:" followed by the data.
Bytes device_message(ByteView data);
// "quendal agent vouch v1:", the identity text, one zero byte, then the data.
Bytes agent_message(std::string_view identity, ByteView data);

// Signs a device vouch with the account key pair; fails with the signer's description.
std::expected<Bytes, std::string> sign(const crypto::Ed25519KeyPair &account, ByteView data);
// True only when the signature checks out (strict Ed25519); false for any malformed input.
bool verify(ByteView account_public, ByteView data, ByteView signature);

// Signs an agent vouch. Fails with the identity parser's text, with
// "{} is a device, not an agent identity" (quoted), or with the signer's description.
std::expected<Bytes, std::string> sign_agent(const crypto::Ed25519KeyPair &account,
                                             std::string_view identity, ByteView data);
// Verifies an agent vouch over the identity text as given (does not parse it).
bool verify_agent(ByteView account_public, std::string_view identity, ByteView data,
                  ByteView signature);

// What every checker calls: parses the identity (false when it does not parse) and verifies a
// device vouch for a device identity or an agent vouch for an agent identity.
bool verify_for(std::string_view identity, ByteView account_public, ByteView data,
                ByteView signature);

} // namespace vouch
