// The relay's device directory: each known identity with its MLS signature public key.
#pragma once

#include "core/store/db.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace relay {

class Directory {
public:
    // Opens (creating) the SQLite file at `path`, or an in-memory database for ":memory:".
    static db::Result<Directory> open(const std::filesystem::path &path);

    // Adds the device or replaces its key.
    db::Result<void> put_device(std::string_view identity, const std::vector<std::uint8_t> &key);
    // The device's signature key; none for a device the relay does not know.
    db::Result<std::optional<std::vector<std::uint8_t>>> device_key(std::string_view identity);

private:
    explicit Directory(db::Connection c) : conn_(std::move(c)) {}
    db::Connection conn_;
};

} // namespace relay
