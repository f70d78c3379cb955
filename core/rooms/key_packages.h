// This device's key packages: one-time and last-resort packages made into the MLS storage, and
// the bookkeeping of which last-resort package is published (the Store methods are declared in
// store.h).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace rooms {

// SHA-256 of the bytes, 32 raw bytes.
std::vector<std::uint8_t> sha256_of(std::span<const std::uint8_t> bytes);

// A replaced last-resort package stays usable this long after a newer one is published.
constexpr std::int64_t last_resort_grace_ms = 691'200'000; // 8 days

} // namespace rooms
