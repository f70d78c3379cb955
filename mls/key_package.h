// Key packages of RFC 9420 section 10: making one with its private keys, the last_resort
// extension (RFC 9420 section 17.3, type 0x000A), KeyPackageRef, and the checks of a received
// key package (section 10.1).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "mls/messages.h"
#include "mls/suite.h"

namespace mls {

namespace extension_type {
constexpr ExtensionType last_resort = 0x000A;
} // namespace extension_type

// MLS 1.0, ciphersuite 0x0001 and basic credentials; no extra extensions or proposals.
Capabilities default_capabilities();

// The lifetime from `now - before` to `now + after`, all in seconds since 1970 (clamped at 0).
Lifetime lifetime_around(std::uint64_t now, std::uint64_t before, std::uint64_t after);

struct KeyPackageOptions {
    Lifetime lifetime;
    Capabilities capabilities = default_capabilities();
    std::vector<Extension> leaf_extensions;
    std::vector<Extension> extensions;
    // Adds the last_resort extension and lists its type in the capabilities.
    bool last_resort = false;
};

// A key package with the private halves of its init key and leaf encryption key.
struct KeyPackageBundle {
    KeyPackage key_package;
    Secret init_private;
    Secret encryption_private;
};

// A signed key package for `credential` with fresh HPKE keys. BadSize for a bad signature key.
Result<KeyPackageBundle> make_key_package(const Suite &suite, const Credential &credential,
                                          const SignatureKeyPair &signer,
                                          const KeyPackageOptions &options);

// MakeKeyPackageRef of the encoded key package; TooLong only for absurd sizes.
Result<Bytes> key_package_ref(const Suite &suite, const KeyPackage &key_package);

// Whether the key package carries the last_resort extension.
bool is_last_resort(const KeyPackage &key_package);

// The checks of section 10.1 and of its leaf node (section 7.3, outside any group): version
// MLS 1.0, the suite's ciphersuite, its signature and the leaf's, leaf source key_package,
// capabilities listing the version, suite, credential type and the leaf's extensions,
// an init key other than the leaf key, and, when `now` (seconds since 1970) is given, a
// lifetime around it. InvalidKeyPackage, InvalidLeafNode or BadSignature.
Result<void> validate_key_package(const Suite &suite, const KeyPackage &key_package,
                                  std::optional<std::uint64_t> now);

} // namespace mls
