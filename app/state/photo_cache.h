// Photo bytes kept in memory for the run, so that a photo shown again is not fetched and opened
// again: at most 64 MiB in all, the least recently used going first.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace state {

class PhotoCache {
public:
    static constexpr std::uint64_t budget = 67'108'864;

    // A copy of the bytes under the key, none when missing; every lookup counts as a use.
    std::optional<std::vector<std::uint8_t>> get(const std::string &key);
    // Replaces what the key held. Bytes longer than the budget are not kept (the old entry is
    // gone all the same); otherwise the least recently used entries go until the total fits.
    void insert(const std::string &key, std::vector<std::uint8_t> bytes);

    std::uint64_t total() const { return total_; }

private:
    struct Entry {
        std::vector<std::uint8_t> bytes;
        std::uint64_t last_use = 0;
    };
    std::unordered_map<std::string, Entry> entries_;
    std::uint64_t total_ = 0;
    std::uint64_t counter_ = 0;
};

} // namespace state
