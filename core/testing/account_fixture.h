// Account keys for tests, in the stored form the account_key table holds.
#pragma once

#include "core/records/json.h"
#include "crypto/crypto.h"

#include <cstdint>
#include <string>
#include <vector>

namespace account_fixture {

// {"private":[seed bytes],"public":[public bytes],"signature_scheme":"ED25519"} of a key pair
// made from 32 bytes of `fill`.
inline std::vector<std::uint8_t> key_text(std::uint8_t fill) {
    auto pair = crypto::ed25519_from_seed(std::vector<std::uint8_t>(32, fill)).value();
    ::json::Ordered v = ::json::Ordered::object();
    v["private"] = std::vector<std::uint8_t>(pair.seed.begin(), pair.seed.end());
    v["public"] = pair.public_key;
    v["signature_scheme"] = "ED25519";
    auto text = ::json::write(v);
    return {text.begin(), text.end()};
}

inline std::vector<std::uint8_t> public_key(std::uint8_t fill) {
    return crypto::ed25519_from_seed(std::vector<std::uint8_t>(32, fill)).value().public_key;
}

inline std::vector<std::uint8_t> bytes(const std::string &s) {
    return {s.begin(), s.end()};
}

} // namespace account_fixture
