#include "core/store/store.h"

#include <sqlite3.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <set>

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

// Where the alphanumeric runs of the text stand: (start, length) in bytes.
std::vector<std::pair<std::size_t, std::size_t>> term_ranges(std::string_view text) {
    std::vector<std::pair<std::size_t, std::size_t>> out;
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
            out.emplace_back(start, at - start);
            start = -1;
        }
    }
    if (start >= 0)
        out.emplace_back(start, n - start);
    return out;
}

// One token of the index's tokenizer: its folded form and where it stands in the text.
struct Token {
    std::string folded;
    int start;
    int end;
};

// Cuts the text with the tokenizer the search table was made with, as the index cuts what it
// holds and as FTS5 cuts each quoted term of a query.
Result<std::vector<Token>> index_tokens(db::Connection &conn, std::string_view text) {
    auto failed = [](std::string why) {
        return std::unexpected(
            StoreError::db("the search text could not be cut into words: " + std::move(why)));
    };
    fts5_api *api = nullptr;
    sqlite3_stmt *st = nullptr;
    if (sqlite3_prepare_v2(conn.raw(), "SELECT fts5(?1)", -1, &st, nullptr) != SQLITE_OK)
        return failed(sqlite3_errmsg(conn.raw()));
    sqlite3_bind_pointer(st, 1, static_cast<void *>(&api), "fts5_api_ptr", nullptr);
    sqlite3_step(st);
    sqlite3_finalize(st);
    if (!api)
        return failed("full-text search is not available");
    void *user = nullptr;
    fts5_tokenizer module{};
    if (api->xFindTokenizer(api, "unicode61", &user, &module) != SQLITE_OK)
        return failed("the unicode61 tokenizer is not available");
    // The options of the search table (see migrate.cpp).
    const char *args[] = {"remove_diacritics", "2"};
    Fts5Tokenizer *tok = nullptr;
    if (module.xCreate(user, args, 2, &tok) != SQLITE_OK)
        return failed("the unicode61 tokenizer could not be made");
    std::vector<Token> out;
    auto take = [](void *ctx, int, const char *token, int n, int start, int end) -> int {
        static_cast<std::vector<Token> *>(ctx)->push_back({std::string(token, n), start, end});
        return SQLITE_OK;
    };
    // Texts past 2 GiB are not search input; look at the first 2 GiB only.
    int n = static_cast<int>(std::min<std::size_t>(text.size(), INT32_MAX));
    int rc = module.xTokenize(tok, &out, FTS5_TOKENIZE_QUERY, text.data(), n, take);
    module.xDelete(tok);
    if (rc != SQLITE_OK)
        return failed(sqlite3_errstr(rc));
    return out;
}

} // namespace

Result<SearchQuery> search_query(db::Connection &conn, std::string_view text) {
    auto tokens = index_tokens(conn, text);
    if (!tokens)
        return std::unexpected(tokens.error());
    SearchQuery q;
    std::set<std::string> folded, literal;
    for (const auto &t : *tokens)
        if (folded.insert(t.folded).second)
            q.terms.emplace_back(text.substr(t.start, t.end - t.start));

    // Alphanumeric runs the tokenizer passed over: what no token covers inside a term.
    const auto &toks = *tokens;
    std::size_t next = 0;
    for (auto [start, len] : term_ranges(text)) {
        std::size_t pos = start, end = start + len;
        while (pos < end) {
            while (next < toks.size() && static_cast<std::size_t>(toks[next].end) <= pos)
                ++next;
            std::size_t covered_from =
                next < toks.size() ? static_cast<std::size_t>(toks[next].start) : end;
            std::size_t gap_end = std::min(std::max(covered_from, pos), end);
            if (gap_end > pos) {
                std::string piece(text.substr(pos, gap_end - pos));
                if (literal.insert(piece).second)
                    q.literals.push_back(std::move(piece));
            }
            if (gap_end >= end || next >= toks.size())
                break;
            pos = static_cast<std::size_t>(toks[next].end);
        }
    }
    const std::size_t distinct = q.terms.size() + q.literals.size();
    if (distinct > search_term_limit)
        return std::unexpected(
            StoreError::refused("a search may hold at most " + std::to_string(search_term_limit) +
                                " different words, not " + std::to_string(distinct)));
    return q;
}

std::vector<std::string> search_terms(std::string_view text) {
    std::vector<std::string> terms;
    for (auto [start, len] : term_ranges(text))
        terms.emplace_back(text.substr(start, len));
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
    auto query = search_query(conn_, text);
    if (!query)
        return std::unexpected(query.error());
    if (query->terms.empty())
        return std::vector<Hit>{};

    // Only fixed pieces and numbered parameters make up the statements.
    std::string where = "search MATCH ?1"
                        " AND author NOT IN (SELECT identity FROM unaccepted_devices)"
                        " AND NOT EXISTS (SELECT 1 FROM messages m"
                        " WHERE m.id = search.message_id AND m.hidden_suspicious <> 0)";
    int next = 2;
    auto param = [&] { return "?" + std::to_string(next++); };
    for (std::size_t k = 0; k < query->literals.size(); ++k)
        where += " AND instr(body, " + param() + ") > 0";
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
    auto bind_all = [&](db::Statement &st) -> db::Result<void> {
        int i = 1;
        auto bound = st.bind(i++, match_expression(query->terms));
        for (const auto &l : query->literals)
            if (bound)
                bound = st.bind(i++, l);
        if (bound && filter.room)
            bound = st.bind(i++, *filter.room);
        if (bound && filter.author)
            bound = st.bind(i++, *filter.author);
        if (bound && filter.from)
            bound = st.bind(i++, *filter.from);
        if (bound && filter.before)
            bound = st.bind(i++, *filter.before);
        return bound;
    };
    const std::string limit = " LIMIT " + std::to_string(search_limit);

    // The index gives its matches in row order and stops at the limit; the newest matches by
    // sent_at are those same rows unless a row written earlier was sent later than the oldest
    // of them, which the sent_at index of each room tells without looking at the matches.
    bool row_order = false;
    {
        auto probe = conn_.prepare("SELECT count(*), min(rowid), min(sent_at) FROM"
                                   " (SELECT rowid, sent_at FROM search WHERE " +
                                   where + " ORDER BY rowid DESC" + limit + ")");
        if (!probe)
            return std::unexpected(StoreError(probe.error()));
        if (auto bound = bind_all(*probe); !bound)
            return std::unexpected(StoreError(bound.error()));
        auto row = probe->step();
        if (!row)
            return std::unexpected(StoreError(row.error()));
        const std::int64_t found = *row ? probe->int64(0) : 0;
        if (found < static_cast<std::int64_t>(search_limit)) {
            row_order = true; // every match is among them
        } else {
            const std::int64_t oldest_row = probe->int64(1);
            const std::int64_t oldest_sent = probe->int64(2);
            (void)probe->reset();
            // Every search row is its message's: the message row's sent_at is the search row's.
            auto later = conn_.query_int(
                "WITH RECURSIVE each_room(room) AS ("
                " SELECT min(room) FROM messages"
                " UNION ALL SELECT (SELECT min(room) FROM messages WHERE room > each_room.room)"
                " FROM each_room WHERE each_room.room IS NOT NULL)"
                " SELECT EXISTS (SELECT 1 FROM each_room"
                " JOIN messages m ON m.room = each_room.room AND m.sent_at > ?2"
                " WHERE EXISTS (SELECT 1 FROM search_rows r WHERE r.message_id = m.id"
                " AND r.search_rowid < ?1)"
                " OR EXISTS (SELECT 1 FROM search_files f WHERE f.message_id = m.id"
                " AND f.search_rowid < ?1))",
                oldest_row, oldest_sent);
            if (!later)
                return std::unexpected(StoreError(later.error()));
            row_order = later->value_or(0) == 0;
        }
    }

    // Only fixed pieces and numbered parameters make up the statement. The inner query picks
    // the newest rows; the snippet is then made for those rows only.
    std::string sql = "SELECT message_id, room, author, sent_at, file,"
                      " snippet(search, 0, char(1), char(2), '…', 12), body"
                      " FROM search WHERE search MATCH ?1 AND rowid IN"
                      " (SELECT rowid FROM search WHERE " +
                      where +
                      (row_order ? " ORDER BY rowid DESC" : " ORDER BY sent_at DESC, rowid DESC") +
                      limit + ") ORDER BY sent_at DESC, rowid DESC";

    auto st = conn_.prepare(sql);
    if (!st)
        return std::unexpected(StoreError(st.error()));
    if (auto bound = bind_all(*st); !bound)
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
