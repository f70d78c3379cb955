// Opening a sealed file into a plain file that replaces its target only once every byte opened
// and every check passed. The client's download of a message's file is declared in
// core/net/net.h.
#pragma once

#include "core/net/error.h"

#include <cstdint>
#include <filesystem>
#include <span>

namespace net {

// Opens `source` with the key, checking the plain size and the SHA-256 of the sealed bytes, into
// `plain`, then renames `plain` over `target`; removes `source` afterwards when asked. Fails with
// Error::File "the file is damaged: {}" (the source is removed too), or the plain errors
// "could not read {}: {}" (the source's name) and "could not write to {}: {}" (the target's
// folder), or Connection "the decrypting task failed: {}". The plain file is gone after every
// failure and the target is untouched.
Result<void> open_sealed(const std::filesystem::path &source, const std::filesystem::path &plain,
                         const std::filesystem::path &target, std::span<const std::uint8_t> key,
                         std::span<const std::uint8_t> sha256, std::uint64_t size,
                         bool remove_source);

} // namespace net
