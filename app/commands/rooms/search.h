// Searching stored messages and the text of kept files: the command `search`, its results with
// room and author labels and short plain snippets, and the kept files whose text could not be
// indexed, by room.
#pragma once

#include "app/common/dispatcher.h"
#include "app/state/state.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace commands {

// The most results one search answers.
inline constexpr std::size_t search_results = 50;
// The length of a snippet window, in characters.
inline constexpr std::size_t snippet_chars = 160;

// One result of a search.
struct SearchHit {
    std::string room;
    std::string room_name;
    std::string message;
    std::string author;
    std::optional<std::string> author_nickname;
    std::int64_t at = 0;
    std::string snippet;
    bool operator==(const SearchHit &) const = default;
};

// {"room","roomName","message","author","authorNickname","at","snippet"} in that order;
// "authorNickname" only when set.
nlohmann::ordered_json to_json(const SearchHit &hit);

// The results of the store's hits in their order: at most 50, one per (room, message), with the
// room's label, the author's label (each author read once per call) and a snippet. Fails with
// "the name of {} could not be read: {}" or the author label's failure text.
std::expected<std::vector<SearchHit>, std::string>
app_search_hits(store::Store &store, const std::vector<store::Hit> &hits, std::string_view query,
                const std::optional<std::string> &own);

// At most 160 characters of `text` around the earliest match of a query term (letters and
// digits, lower-cased character by character); the whole text when it is that short, with "…"
// where the window cuts. None when no term matches.
std::optional<std::string> snippet_text(std::string_view text, std::string_view query);

// The store's snippet without its match marks (U+0001, U+0002), cut to 160 characters and "…".
std::string plain_snippet(std::string_view snippet);

// Per room (ascending id), "{name}: {reason}" for each kept file whose text could not be read
// for search, in row order; rooms without such files are absent. Fails with "the kept files
// could not be read: {}".
std::expected<std::map<std::string, std::vector<std::string>>, std::string>
not_searchable_by_room(store::Store &store);

// Steps of `search` after the lock: the store's search with the query as given, in one room or
// (room none) all, and the results. The caller holds the account lock.
std::expected<std::vector<SearchHit>, std::string>
search_messages(store::Store &store, std::string_view query,
                const std::optional<std::string> &room);

// The command `search`: [] for a blank query without taking the lock; else the results, or the
// client's refusal or a failure text.
dispatcher::Result search(state::Account &account, std::string_view query,
                          const std::optional<std::string> &room);

void bind_search(dispatcher::Dispatcher &dispatcher, const std::shared_ptr<state::AppState> &app);

} // namespace commands
