// The relay's directory: each person's account key and nickname, their devices with signature
// keys and vouches, and the key packages devices published; with the socket requests that
// publish to it and read it.
#pragma once

#include "core/records/json.h"
#include "core/store/db.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace relay {

class Directory {
public:
    // Works on the relay's database connection, creating its tables.
    static db::Result<Directory> open(std::shared_ptr<db::Connection> conn);

    // Adds the device or replaces its key (devices known from the command line have no vouch).
    db::Result<void> put_device(std::string_view identity, const std::vector<std::uint8_t> &key);
    // The device's signature key; none for a device the relay does not know.
    db::Result<std::optional<std::vector<std::uint8_t>>> device_key(std::string_view identity);

    // Stores a directory entry that `person` publishes ({"identity", "signatureKey", "vouch"}):
    // the identity must be one of the person's and the vouch must check out with the person's
    // account key. Gives the refusal text, or nothing.
    db::Result<std::optional<std::string>> publish(std::string_view person,
                                                   const ::json::Sorted &entry);

    // Answers a directory request of a signed-in `identity` ({"ok": ...} or {"err": ...});
    // none when `op` is no directory request. Test requests only with `test_ops`.
    std::optional<::json::Sorted> handle(std::string_view identity, std::string_view op,
                                       const ::json::Sorted &frame, bool test_ops);

private:
    explicit Directory(std::shared_ptr<db::Connection> c) : conn_(std::move(c)) {}
    std::shared_ptr<db::Connection> conn_;
    // Test requests: identities added to a person's "personDevices" answer as they stand.
    std::map<std::string, std::vector<std::string>> listed_also_;
};

} // namespace relay
