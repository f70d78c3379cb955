// The keeper of model providers' secret keys, by provider id, and its implementation over the
// desktop's Secret Service (libsecret). Keys never enter the store.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace agents {

class ProviderKeys {
public:
    virtual ~ProviderKeys() = default;
    // The provider's key; none when it has no entry; else the failure sentence.
    virtual std::expected<std::optional<std::string>, std::string> get(std::string_view id) = 0;
    // Stores the key, replacing an earlier one of the same provider.
    virtual std::expected<void, std::string> set(std::string_view id, std::string_view key) = 0;
    // Deletes the provider's entry; an entry that does not exist counts as removed.
    virtual std::expected<void, std::string> remove(std::string_view id) = 0;
};

// One Secret Service item per provider, found by the attributes "service" "quendal" and
// "username" "provider-{id}" (the store key's schema), in the default collection; the secret
// is the key's text. Each call blocks on D-Bus until the service answered; any thread.
// Every call fails with "the OS key store could not be opened for this provider's key: {}" when
// the service cannot be reached.
class OsProviderKeys final : public ProviderKeys {
public:
    // "this provider's key could not be read from the OS key store: {}" otherwise.
    std::expected<std::optional<std::string>, std::string> get(std::string_view id) override;
    // "this provider's key could not be saved in the OS key store: {}" otherwise.
    std::expected<void, std::string> set(std::string_view id, std::string_view key) override;
    // "this provider's key could not be removed from the OS key store: {}" otherwise.
    std::expected<void, std::string> remove(std::string_view id) override;
};

} // namespace agents
