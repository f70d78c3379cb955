// The keeper of the account store's 32-byte key: an interface, and its implementation over the
// desktop's Secret Service (libsecret).
#pragma once

#include "crypto/crypto.h"

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

namespace state {

class KeyStore {
public:
    virtual ~KeyStore() = default;
    // The stored key; none when there is no such item; else the failure sentence.
    virtual std::expected<std::optional<crypto::Secret>, std::string> get() = 0;
    // Saves the key, replacing any earlier one; the failure sentence on failure.
    virtual std::expected<void, std::string> set(std::span<const std::uint8_t> key) = 0;
    // Removes the item; none there is no error. Key stores that cannot remove refuse.
    virtual std::expected<void, std::string> remove() {
        return std::unexpected(std::string("this key store cannot remove the store key"));
    }
};

// One Secret Service item, found by its attributes "service" and "username" (by default
// "quendal" and "store-key"), stored in the default collection. The secret is the raw bytes.
// Calls block on D-Bus; any thread.
class OsKeyStore final : public KeyStore {
public:
    explicit OsKeyStore(std::string service = "quendal", std::string user = "store-key");
    // The item of one profile folder: it also carries the attribute "profile", a random name
    // kept in the folder's app.json ("storeKeyItem"), so that profiles under one login never
    // share or replace each other's key, and a moved folder keeps its own. A profile with a
    // store and no name yet takes over the item written before profiles had their own (which
    // stays, as other profiles may use it).
    static OsKeyStore for_profile(std::filesystem::path profile);
    // A key of exactly 32 bytes; none when no item exists. Fails when the service cannot be
    // reached, the item stays locked, or the secret is not 32 bytes long.
    std::expected<std::optional<crypto::Secret>, std::string> get() override;
    std::expected<void, std::string> set(std::span<const std::uint8_t> key) override;
    std::expected<void, std::string> remove() override;

private:
    std::string service_;
    std::string user_;
    std::filesystem::path profile_; // empty: the item without a profile
};

} // namespace state
