/*
 * Keeps byte vectors by key within a total size, using a counter raised by lookups and inserts as
 * the clock for choosing what goes.
 */
#include "app/state/photo_cache.h"

#include <algorithm>

namespace state {

std::optional<std::vector<std::uint8_t>> PhotoCache::get(const std::string &key) {
    ++counter_;
    auto it = entries_.find(key);
    if (it == entries_.end())
        return std::nullopt;
    it->second.last_use = counter_;
    return it->second.bytes;
}

void PhotoCache::insert(const std::string &key, std::vector<std::uint8_t> bytes) {
    if (auto it = entries_.find(key); it != entries_.end()) {
        total_ -= it->second.bytes.size();
        entries_.erase(it);
    }
    if (bytes.size() > budget)
        return;
    ++counter_;
    total_ += bytes.size();
    entries_.insert_or_assign(key, Entry{std::move(bytes), counter_});
    // The new entry fits alone and has the highest last_use, so older ones go first: 60 MiB held
    // plus 10 MiB new drops old entries until 64 MiB is enough.
    while (total_ > budget && !entries_.empty()) {
        auto oldest =
            std::min_element(entries_.begin(), entries_.end(), [](const auto &a, const auto &b) {
                return a.second.last_use < b.second.last_use;
            });
        total_ -= oldest->second.bytes.size();
        entries_.erase(oldest);
    }
}

} // namespace state
