#include "core/files/keep.h"

#include "core/files/files.h"
#include "core/records/quoted.h"
#include "core/store/store.h"
#include "crypto/crypto.h"
#include "crypto/encoding.h"

#include <unicode/utf8.h>

#include <algorithm>
#include <climits>

namespace keep {

bool is_room_id(std::string_view room) {
    return !room.empty() && std::all_of(room.begin(), room.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '_';
    });
}

std::string kept_name(std::string_view file_ref) {
    auto digest = crypto::sha256(crypto::view(file_ref));
    return encoding::hex(std::span<const std::uint8_t>(digest.data(), 16));
}

store::Result<std::filesystem::path> kept_path(const store::Store &store, std::string_view room,
                                               std::string_view file_ref) {
    if (!is_room_id(room))
        return std::unexpected(store::StoreError::db(quoted::quote(room) +
                                                     " is not a room id; refusing to keep files "
                                                     "for it"));
    return store.files_dir() / std::string(room) / kept_name(file_ref);
}

} // namespace keep

namespace store {

namespace {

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
