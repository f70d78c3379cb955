// Checks of what other members hand this device: key packages fetched for the devices a key
// change adds.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace room_check {

// A member offered to the vouch check: its identity, its MLS signature public key, and whether
// it joined with a last-resort key package.
struct Added {
    std::string identity;
    std::vector<std::uint8_t> signature_key;
    bool last_resort = false;
};

// True when the member's signature key is vouched for by its person's account key.
using VouchCheck = std::function<bool(const Added &)>;

// What a key package says of itself.
struct KeyPackageInfo {
    std::string identity; // the credential's identity, lossy UTF-8
    std::vector<std::uint8_t> signature_key;
    bool last_resort = false;
};

// Reads a key package from the front of the bytes and validates it as a received one (its
// signatures, leaf node, lifetime, ciphersuite). "not an MLS message: {}", "not a key package",
// "the key package does not check out: {}".
std::expected<KeyPackageInfo, std::string> key_package_info(std::span<const std::uint8_t> bytes);

// key_package_info, then the package must be for exactly `identity` with `signature_key`: "the
// key package is for {}, not {}", "the key package for {} names another signature key".
std::expected<void, std::string> check_key_package(std::span<const std::uint8_t> bytes,
                                                   std::string_view identity,
                                                   std::span<const std::uint8_t> signature_key);

} // namespace room_check
