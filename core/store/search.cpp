#include "core/store/store.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>

namespace store {

namespace {

bool alphanumeric(UChar32 c) {
    if (c < 0)
        return false;
    if (c < 0x80)
        return std::isalnum(static_cast<unsigned char>(c)) != 0;
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC))
        return true;
    auto t = u_charType(c);
    return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

} // namespace

std::vector<std::string> search_terms(std::string_view text) {
    std::vector<std::string> terms;
    const auto *p = reinterpret_cast<const std::uint8_t *>(text.data());
    // Texts past 2 GiB are not search input; look at the first 2 GiB only.
    int32_t n = static_cast<int32_t>(std::min<std::size_t>(text.size(), INT32_MAX));
    int32_t i = 0, start = -1;
    while (i < n) {
        int32_t at = i;
        UChar32 c;
        U8_NEXT(p, i, n, c);
        if (alphanumeric(c)) {
            if (start < 0)
                start = at;
        } else if (start >= 0) {
            terms.emplace_back(text.substr(start, at - start));
            start = -1;
        }
    }
    if (start >= 0)
        terms.emplace_back(text.substr(start, n - start));
    return terms;
}

std::string match_expression(const std::vector<std::string> &terms) {
    std::string out;
    for (const auto &t : terms) {
        if (!out.empty())
            out += ' ';
        out += '"';
        out += t;
        out += '"';
    }
    return out;
}

Result<std::vector<Hit>> Store::search(std::string_view text, const Filter &filter) {
    auto terms = search_terms(text);
    if (terms.empty())
        return std::vector<Hit>{};

    // Only fixed pieces and numbered parameters make up the statement. The inner query picks
    // the newest rows; the snippet is then made for those rows only.
    std::string where = "search MATCH ?1"
                        " AND author NOT IN (SELECT identity FROM unaccepted_devices)"
                        " AND NOT EXISTS (SELECT 1 FROM messages m"
                        " WHERE m.id = search.message_id AND m.hidden_suspicious <> 0)";
    int next = 2;
    auto param = [&] { return "?" + std::to_string(next++); };
    if (filter.room)
        where += " AND room = " + param();
    if (filter.author)
        where += " AND author = " + param();
    if (filter.files_only)
        where += " AND file IS NOT NULL";
    if (filter.from)
        where += " AND sent_at >= " + param();
    if (filter.before)
        where += " AND sent_at < " + param();
    std::string sql = "SELECT message_id, room, author, sent_at, file,"
                      " snippet(search, 0, char(1), char(2), '…', 12), body"
                      " FROM search WHERE search MATCH ?1 AND rowid IN"
                      " (SELECT rowid FROM search WHERE " +
                      where + " ORDER BY sent_at DESC, rowid DESC LIMIT " +
                      std::to_string(search_limit) + ") ORDER BY sent_at DESC, rowid DESC";

    auto st = conn_.prepare(sql);
    if (!st)
        return std::unexpected(StoreError(st.error()));
    int i = 1;
    auto bound = st->bind(i++, match_expression(terms));
    if (bound && filter.room)
        bound = st->bind(i++, *filter.room);
    if (bound && filter.author)
        bound = st->bind(i++, *filter.author);
    if (bound && filter.from)
        bound = st->bind(i++, *filter.from);
    if (bound && filter.before)
        bound = st->bind(i++, *filter.before);
    if (!bound)
        return std::unexpected(StoreError(bound.error()));

    std::vector<Hit> hits;
    for (;;) {
        auto row = st->step();
        if (!row)
            return std::unexpected(StoreError(row.error()));
        if (!*row)
            break;
        Hit h;
        h.message_id = st->text(0);
        h.room = st->text(1);
        h.author = st->text(2);
        h.sent_at = st->int64(3);
        h.file = st->opt_text(4);
        h.snippet = st->text(5);
        if (!h.file)
            h.body = st->opt_text(6);
        hits.push_back(std::move(h));
    }
    return hits;
}

} // namespace store
