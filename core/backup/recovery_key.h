// backup::RecoveryKey: the one secret that opens a person's folder backups. 20 random bytes,
// shown as 32 characters of Crockford's Base32 alphabet in eight groups of four, from which the
// 32-byte head key derives. Nothing here touches the store or the disk.
#pragma once

#include "crypto/crypto.h"

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace backup {

// Why a typed text is not a recovery key; shown as "not a recovery key: {}".
struct BackupError {
    std::string reason;
    std::string message() const { return "not a recovery key: " + reason; }
};

class RecoveryKey {
public:
    static constexpr std::size_t size = 20;

    // A new key from the operating system's random source; "the system's random source failed;
    // no recovery key can be made" when it fails.
    static std::expected<RecoveryKey, std::string> make();
    // The key of exactly these 20 bytes.
    static RecoveryKey from_bytes(std::span<const std::uint8_t, size> bytes);
    // Reads typed text: spaces and hyphens anywhere are skipped, a-z read as A-Z, I and L as 1,
    // O as 0. "{} is not a recovery key character" (the character after upper-casing, as a
    // character literal) for the first character outside the alphabet, else "a recovery key is
    // 32 characters, but this one has {}" when the count is not 32.
    static std::expected<RecoveryKey, BackupError> parse(std::string_view text);

    RecoveryKey(const RecoveryKey &) = default;
    RecoveryKey &operator=(const RecoveryKey &) = default;
    ~RecoveryKey();

    // The 39-character text: eight groups of four characters joined by "-".
    std::string to_text() const;
    // The 32-byte head key: HKDF-SHA256 without salt, info "quendal backup v1".
    crypto::Secret backup_key() const;
    std::span<const std::uint8_t, size> bytes() const { return bytes_; }

private:
    RecoveryKey() = default;
    std::array<std::uint8_t, size> bytes_{};
};

} // namespace backup
