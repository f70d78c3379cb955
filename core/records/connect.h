// The connect proof: the device's MLS signature over the relay's one-time challenge.
// (Not "connect": POSIX connect() owns that name.)
#pragma once

#include "crypto/crypto.h"

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace connect_proof {

using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t nonce_size = 32;

// "quendal connect v1:" + identity + ":" + the 32-byte nonce. Fails with "not an identity: {}"
// (quoted) for an empty identity or one holding ':', and with "a nonce is 32 bytes, not {}".
std::expected<Bytes, std::string> payload(std::string_view identity,
                                          std::span<const std::uint8_t> nonce);
// The payload signed with the key pair; fails with the payload's text or the signer's.
std::expected<Bytes, std::string> proof(const crypto::Ed25519KeyPair &key,
                                        std::string_view identity,
                                        std::span<const std::uint8_t> nonce);
// True when the signature over the payload checks out with the public key; false for any
// malformed input.
bool verify(std::span<const std::uint8_t> public_key, std::string_view identity,
            std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> signature);

} // namespace connect_proof
