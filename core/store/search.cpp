#include "core/files/files.h"
#include "core/files/keep.h"
#include "core/store/store.h"
#include "crypto/encoding.h"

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

bool valid_utf8(std::string_view s) {
    const auto *p = reinterpret_cast<const std::uint8_t *>(s.data());
    int32_t n = static_cast<int32_t>(s.size()), i = 0;
    if (s.size() > static_cast<std::size_t>(INT32_MAX))
        return false;
    while (i < n) {
        UChar32 c;
        U8_NEXT(p, i, n, c);
        if (c < 0)
            return false;
    }
    return true;
}

bool plain_text_file(std::string_view mime, std::string_view name) {
    if (mime.starts_with("text/"))
        return true;
    std::string lower(name);
    for (char &c : lower)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return lower.ends_with(".md") || lower.ends_with(".markdown") || lower.ends_with(".txt");
}

std::optional<std::vector<std::uint8_t>> fixed32(std::string_view hex) {
    if (hex.size() != 64)
        return std::nullopt;
    return encoding::hex_decode(hex);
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

Result<void> Store::index_kept_text(std::string_view room, std::string_view file_ref) {
    struct Row {
        std::string message_id, name, mime;
        std::uint64_t size;
        std::string key, sha256, author;
        std::int64_t sent_at;
    };
    std::vector<Row> rows;
    {
        auto st = conn_.prepare(
            "SELECT f.message_id, f.name, f.mime, f.size, f.key, f.sha256, m.author, m.sent_at"
            " FROM message_files f JOIN messages m ON m.id = f.message_id"
            " WHERE m.room = ?1 AND f.file_ref = ?2 AND NOT EXISTS (SELECT 1 FROM search_files s"
            " WHERE s.file_ref = f.file_ref AND s.message_id = f.message_id)"
            " ORDER BY f.rowid");
        if (!st)
            return std::unexpected(StoreError(st.error()));
        if (auto b = st->bind_all(room, file_ref); !b)
            return std::unexpected(StoreError(b.error()));
        for (;;) {
            auto r = st->step();
            if (!r)
                return std::unexpected(StoreError(r.error()));
            if (!*r)
                break;
            rows.push_back({st->text(0), st->text(1), st->text(2),
                            static_cast<std::uint64_t>(st->int64(3)), st->text(4), st->text(5),
                            st->text(6), st->int64(7)});
        }
    }

    for (const auto &row : rows) {
        if (!plain_text_file(row.mime, row.name))
            continue;
        if (row.size > kept_text_limit)
            continue;
        auto key = fixed32(row.key);
        auto sha = fixed32(row.sha256);
        if (!key || !sha)
            return std::unexpected(
                StoreError::db("the key or hash of " + row.name + " is damaged"));
        auto path = keep::kept_path(*this, room, file_ref);
        if (!path)
            return std::unexpected(path.error());

        auto file = files::File::open_read(*path);
        if (!file) {
            if (file.error() == std::errc::no_such_file_or_directory)
                continue;
            return std::unexpected(
                StoreError::db("the kept copy of " + row.name +
                               " could not be opened to search it: " + file.error().message()));
        }
        auto opener = files::Opener::make(std::move(*file), *key, *sha, row.size);
        if (!opener)
            return std::unexpected(
                StoreError::db("the kept copy of " + row.name +
                               " could not be opened to search it: " + opener.error().message()));
        auto plain = opener->read_to_end();
        if (!plain)
            return std::unexpected(
                StoreError::db("the kept copy of " + row.name +
                               " could not be read to search it: " + plain.error().message()));
        std::string text(plain->begin(), plain->end());
        if (!valid_utf8(text))
            continue;

        // The text row and its link go in together, so that a failure leaves no text row that
        // a later marking would index a second time.
        auto sp = db::Savepoint::begin(conn_, "index_kept_text");
        if (!sp)
            return std::unexpected(StoreError(sp.error()));
        if (auto r = conn_.run("INSERT INTO search (body, message_id, room, author, sent_at, file)"
                               " VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                               text, row.message_id, room, row.author, row.sent_at, row.name);
            !r)
            return std::unexpected(StoreError(r.error()));
        std::int64_t rowid = conn_.last_insert_rowid();
        if (auto r = conn_.run("INSERT INTO search_files (file_ref, message_id, search_rowid)"
                               " VALUES (?1, ?2, ?3)",
                               file_ref, row.message_id, rowid);
            !r)
            return std::unexpected(StoreError(r.error()));
        if (auto r = sp->release(); !r)
            return std::unexpected(StoreError(r.error()));
    }
    return {};
}

} // namespace store
