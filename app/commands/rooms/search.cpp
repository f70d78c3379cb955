/*
 * Turns a query into labelled results for the page: the command drops blank input, reads the
 * account, lets the store find the hits and shapes them into results with room name, author label
 * and snippet. A snippet is cut anew from the hit's body when a query term is found there;
 * otherwise the store's own marked snippet is stripped and shortened. Matching works on
 * characters, walked into lower-case forms beside their byte offsets, so that a position counted
 * in characters can be cut out of the UTF-8 bytes. Failures travel up as plain strings and become
 * a UiError only in the command.
 */
#include "app/commands/rooms/search.h"

#include "app/commands/rooms/messages.h"
#include "app/common/commands.h"
#include "core/records/utf8.h"
#include "core/store/files.h"
#include "core/store/search.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <set>
#include <unordered_map>
#include <utility>

namespace commands {

namespace {

constexpr std::string_view ellipsis = "…";

// The full lower-case mapping of one character on its own (no context), appended to `out`.
void lower_into(char32_t c, std::u32string &out) {
    if (c < 0x80) {
        out.push_back(c >= 'A' && c <= 'Z' ? c + 32 : c);
        return;
    }
    // One code point takes at most two UTF-16 units. The macro checks neither the value nor the
    // room, so `c` must be a real code point, at most U+10FFFF.
    UChar src[2];
    int32_t n = 0;
    U16_APPEND_UNSAFE(src, n, static_cast<UChar32>(c));
    UChar dst[8];
    UErrorCode err = U_ZERO_ERROR;
    int32_t len = u_strToLower(dst, 8, src, n, "", &err);
    // A failed mapping keeps the character as it is, so the caller still gets something to
    // compare.
    if (U_FAILURE(err)) {
        out.push_back(c);
        return;
    }
    for (int32_t i = 0; i < len;) {
        UChar32 cp;
        U16_NEXT(dst, i, len, cp);
        out.push_back(static_cast<char32_t>(cp));
    }
}

// The lower-case form of a character when it is exactly one character; none otherwise.
std::optional<char32_t> lower_one(char32_t c) {
    if (c < 0x80)
        return c >= 'A' && c <= 'Z' ? c + 32 : c;
    std::u32string one;
    lower_into(c, one);
    // U+0130 is such a case: its full mapping is "i" followed by a combining dot, two characters.
    if (one.size() != 1)
        return std::nullopt;
    return one[0];
}

// The characters of a text: where each starts, and its lower-case form when that is one
// character (U+FFFFFFFF, which no term holds, when it is several).
struct Walked {
    std::vector<std::size_t> offsets; // one past the last is the text's size
    std::u32string lower;
};

// For "Aé" the offsets are 0, 1 and 3 and `lower` holds two characters: character i covers the
// bytes from offsets[i] up to offsets[i + 1].
Walked walk(std::string_view text) {
    constexpr char32_t several = 0xFFFFFFFF;
    Walked w;
    for (std::size_t at = 0; at < text.size();) {
        auto ch = utf8::at(text, at);
        w.offsets.push_back(at);
        // The marker fills exactly one slot, so an index into `lower` stays an index into
        // `offsets`; a longer form here would shift every later position.
        w.lower.push_back(lower_one(ch.code).value_or(several));
        at += ch.size;
    }
    w.offsets.push_back(text.size());
    return w;
}

// Unlike `walk`, this keeps a form of several characters in full, so the length of a term counts
// its lower-cased characters and not those typed.
std::u32string lower_term(std::string_view term) {
    std::u32string out;
    for (std::size_t at = 0; at < term.size();) {
        auto ch = utf8::at(term, at);
        lower_into(ch.code, out);
        at += ch.size;
    }
    return out;
}

} // namespace

nlohmann::ordered_json to_json(const SearchHit &hit) {
    nlohmann::ordered_json o;
    o["room"] = hit.room;
    o["roomName"] = hit.room_name;
    o["message"] = hit.message;
    o["author"] = hit.author;
    if (hit.author_nickname)
        o["authorNickname"] = *hit.author_nickname;
    o["at"] = hit.at;
    o["snippet"] = hit.snippet;
    return o;
}

std::optional<std::string> snippet_text(std::string_view text, std::string_view query) {
    const Walked w = walk(text);
    const std::size_t n = w.lower.size();

    // The chosen match: smallest position, then shortest term, then the earlier term.
    std::optional<std::pair<std::size_t, std::size_t>> best; // (position, length)
    for (const auto &piece : store::search_terms(query)) {
        const std::u32string term = lower_term(piece);
        const std::size_t len = term.size();
        // An empty term would be found at position 0 and beat every real match.
        if (len == 0 || len > n)
            continue;
        auto found = w.lower.find(term);
        if (found == std::u32string::npos)
            continue;
        // With the terms "shore" and "sea" on "sea shore", the first gives (4, 5) and the second
        // replaces it with (0, 3). The comparisons are strict, so a full tie leaves the earlier
        // term in place.
        if (!best || found < best->first || (found == best->first && len < best->second))
            best = std::pair{found, len};
    }
    if (!best)
        return std::nullopt;
    // Tested only after a match is known: a short text without one still answers none, which sends
    // the caller to the store's snippet.
    if (n <= snippet_chars)
        return std::string(text);

    const auto [p, len] = *best;
    // Centres the match: one of 10 characters at 200 in a text of 500 gets 75 before it, so the
    // window runs from 125 to 285. A match longer than the window starts it and is itself cut.
    const std::size_t before = len > snippet_chars ? 0 : (snippet_chars - len) / 2;
    std::size_t start = p > before ? p - before : 0;
    // Near the end the window slides back to stay full: a match of 10 at 480 of 500 would start at
    // 405, and starts at 340 instead. The subtraction cannot wrap, because texts of up to 160
    // characters have already returned.
    if (start + snippet_chars > n)
        start = n - snippet_chars;
    std::string out;
    if (start > 0)
        out += ellipsis;
    // From here on the positions are bytes. When the window ends with the text, the second lookup
    // reads the extra last offset.
    const std::size_t from = w.offsets[start];
    out += text.substr(from, w.offsets[start + snippet_chars] - from);
    if (start + snippet_chars < n)
        out += ellipsis;
    return out;
}

std::string plain_snippet(std::string_view snippet) {
    std::string out;
    out.reserve(snippet.size());
    std::size_t chars = 0;
    bool cut = false;
    for (std::size_t at = 0; at < snippet.size();) {
        auto ch = utf8::at(snippet, at);
        at += ch.size;
        if (ch.code == 0x01 || ch.code == 0x02)
            continue;
        // Reached only by a further character that is no mark, so exactly 160 characters, even
        // with marks after them, get no "…".
        if (chars == snippet_chars) {
            cut = true;
            break;
        }
        out.append(snippet.substr(ch.offset, ch.size));
        ++chars;
    }
    if (cut)
        out += ellipsis;
    return out;
}

std::expected<std::vector<SearchHit>, std::string>
app_search_hits(store::Store &store, const std::vector<store::Hit> &hits, std::string_view query,
                const std::optional<std::string> &own) {
    std::vector<SearchHit> out;
    // These views, like those keying `authors`, point into `hits`, which must stay unchanged until
    // the function returns.
    std::set<std::pair<std::string_view, std::string_view>> taken;
    std::unordered_map<std::string, std::string> room_names;
    // Labels hold for a room, so an author is read once per room it wrote in.
    std::map<std::pair<std::string_view, std::string_view>, PersonLabel> authors;

    for (const auto &hit : hits) {
        // Checked before any label is read, so an unreadable name beyond the last result cannot
        // fail the search.
        if (out.size() == search_results)
            break;
        // The store's first hit on a message wins; later ones are dropped and do not count towards
        // the limit.
        if (!taken.emplace(hit.room, hit.message_id).second)
            continue;

        SearchHit r;
        r.room = hit.room;
        r.message = hit.message_id;
        r.at = hit.sent_at;

        auto name = room_names.find(hit.room);
        if (name == room_names.end()) {
            auto stored = store.room_name(hit.room);
            if (!stored)
                return std::unexpected("the name of " + hit.room +
                                       " could not be read: " + stored.error().message());
            name = room_names.emplace(hit.room, stored->value_or(unnamed_room(hit.room))).first;
        }
        r.room_name = name->second;

        auto label = authors.find({hit.room, hit.author});
        if (label == authors.end()) {
            auto read = author_label(store, hit.room, own, hit.author);
            if (!read)
                return std::unexpected(read.error());
            label =
                authors
                    .emplace(std::pair{std::string_view(hit.room), std::string_view(hit.author)},
                             std::move(*read))
                    .first;
        }
        r.author = label->second.name;
        r.author_nickname = label->second.nickname;

        std::optional<std::string> snippet;
        if (hit.body)
            snippet = snippet_text(*hit.body, query);
        r.snippet = snippet ? std::move(*snippet) : plain_snippet(hit.snippet);
        out.push_back(std::move(r));
    }
    return out;
}

std::expected<std::map<std::string, std::vector<std::string>>, std::string>
not_searchable_by_room(store::Store &store) {
    auto files = store.file_keeping();
    if (!files)
        return std::unexpected("the kept files could not be read: " + files.error().message());
    const std::string_view mark = store::kept_not_searchable;
    std::map<std::string, std::vector<std::string>> out;
    for (const auto &f : *files) {
        if (!f.keep_failed_reason || !f.keep_failed_reason->starts_with(mark))
            continue;
        // The reason is given whole, including the mark that selected it. Files that failed to be
        // kept for another reason were skipped above.
        out[f.room].push_back(f.file.name + ": " + *f.keep_failed_reason);
    }
    return out;
}

std::expected<std::vector<SearchHit>, std::string>
search_messages(store::Store &store, std::string_view query,
                const std::optional<std::string> &room) {
    store::Filter filter;
    filter.room = room;
    auto hits = store.search(query, filter);
    if (!hits)
        return std::unexpected("the search could not be done: " + hits.error().message());
    auto own = own_person_or_none(store);
    if (!own)
        return std::unexpected(own.error());
    return app_search_hits(store, *hits, query, *own);
}

dispatcher::Result search(state::Account &account, std::string_view query,
                          const std::optional<std::string> &room) {
    if (utf8::trim(query).empty())
        return nlohmann::ordered_json::array();
    std::optional<std::string> in_room;
    if (room) {
        auto trimmed = utf8::trim(*room);
        // A blank room counts as no room, so the search then covers all of them.
        if (!trimmed.empty())
            in_room = std::string(trimmed);
    }

    using Found = decltype(search_messages(std::declval<store::Store &>(), query, in_room));
    // The results own their strings, so the JSON below is built without going back to the store.
    auto found = read_account(account, [&](state::Inner &inner) -> Found {
        auto client = client_ref(inner);
        if (!client)
            return std::unexpected(client.error());
        return search_messages((*client)->store(), query, in_room);
    });
    if (!found)
        return std::unexpected(ui_error::UiError(found.error()));
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto &hit : *found)
        out.push_back(to_json(hit));
    return out;
}

void bind_search(dispatcher::Dispatcher &dispatcher, const std::shared_ptr<state::AppState> &app) {
    dispatcher.bind("search", with_app(app, [](state::AppState &a, const dispatcher::Args &args) {
                        return search(*a.account, args.text("query"), args.text_or_null("room"));
                    }));
}

} // namespace commands
