/*
 * Keeps the rows, tokens and test settings behind transfers on /files/. A transfer begins in
 * handle, which checks room membership, writes or finds a file row and returns a fresh token from
 * new_token. The token comes back through authorise, which turns it into a StoredFile, and
 * mark_complete makes an uploaded file visible to "fileGet". Rows and the files in dir_ are tied
 * together by the row id. The test operations fill tests_, which take_test empties again, and read
 * back what note_request kept.
 */
#include "relay/src/file_store.h"
#include "relay/src/reply.h"

#include "crypto/crypto.h"
#include "crypto/encoding.h"

#include <system_error>

namespace relay {

namespace {

// The hash column holds the SHA-256 of a token, so reading the table yields no usable token. A
// file starts with complete = 0 and stays hidden from "fileGet" until mark_complete sets it. IF
// NOT EXISTS lets open run this on a database that already has the tables.
const char *file_store_schema = R"sql(
CREATE TABLE IF NOT EXISTS files (
    id INTEGER PRIMARY KEY, room TEXT NOT NULL, ref TEXT NOT NULL, size INTEGER NOT NULL,
    sha256 BLOB NOT NULL, uploader TEXT NOT NULL, complete INTEGER NOT NULL DEFAULT 0,
    created INTEGER NOT NULL, UNIQUE (room, ref));
CREATE TABLE IF NOT EXISTS file_tokens (
    hash BLOB PRIMARY KEY, file INTEGER NOT NULL, access TEXT NOT NULL, expires INTEGER NOT NULL);
)sql";

// Upload and download tokens last an hour; an upload token ends with its first good PUT.
constexpr std::int64_t token_ms = 3'600'000;

// These words are stored in file_tokens.access and compared in authorise, and mark_complete spells
// 'put' out in its SQL. Changing one here means changing it there, and tokens already stored would
// stop matching.
std::string access_word(FileStore::Access a) {
    return a == FileStore::Access::Put ? "put" : "get";
}

// new_token stores this digest and authorise looks it up, so both must hash the same text: the hex
// form of the token, not its raw bytes.
std::vector<std::uint8_t> token_digest(std::string_view token) {
    return crypto::sha256(crypto::view(token));
}

// Upper-case digits fail too. The 64 digits stand for the 32 bytes of a SHA-256, and this check is
// what lets "fileStart" dereference the result of hex_decode directly.
bool is_blob_hex(const std::string &s) {
    return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

} // namespace

db::Result<FileStore> FileStore::open(std::shared_ptr<db::Connection> conn,
                                      std::filesystem::path dir, std::uint64_t max_bytes) {
    if (auto r = conn->exec(file_store_schema); !r)
        return std::unexpected(r.error());
    std::error_code ec;
    // With an error_code the call reports failure instead of throwing; a folder that already
    // exists is no error.
    std::filesystem::create_directories(dir, ec);
    if (ec)
        return std::unexpected(
            db::Error{0, "the folder of files could not be made: " + ec.message()});
    return FileStore(std::move(conn), std::move(dir), max_bytes);
}

// The name is built from the row id alone, so room and ref, which clients send, never reach the
// path: id 7 gives 7.body.
std::filesystem::path FileStore::body_path(std::int64_t id) const {
    return dir_ / (std::to_string(id) + ".body");
}

std::filesystem::path FileStore::part_path(std::int64_t id) const {
    return dir_ / (std::to_string(id) + ".part");
}

// Tries the operations in turn and returns none when nothing matches, which is also what the test
// operations get while test_ops is off. Bad input and database errors both come back as replies,
// the latter through db_refusal.
std::optional<RoomAnswer> FileStore::handle(std::string_view identity, std::string_view op,
                                            const json::Sorted &frame, bool test_ops,
                                            std::int64_t now) {
    RoomAnswer answer;
    auto reply = [&](json::Sorted r) {
        answer.reply = std::move(r);
        return answer;
    };
    auto failed = [&](const db::Error &e) { return reply(db_refusal(e)); };
    // A missing key and a value that is not a string both give none, so callers refuse them alike.
    auto text = [&](const char *key) -> std::optional<std::string> {
        auto it = frame.find(key);
        if (it == frame.end() || !it->is_string())
            return std::nullopt;
        return it->get<std::string>();
    };
    auto new_token = [&](std::int64_t file, Access access) {
        return this->new_token(file, access, now);
    };
    if (op == "blobStart" || op == "blobGet")
        return handle_blob(identity, op, frame, now);
    if (op == "fileStart") {
        auto room = text("room");
        auto sha = text("sha256");
        auto size = frame.find("size");
        // is_number_unsigned turns away negative numbers and fractions; a size of 0 passes.
        if (!room || !sha || !is_blob_hex(*sha) || size == frame.end() ||
            !size->is_number_unsigned())
            return reply(refusal("fileStart needs a room, a whole number size and a sha256 of 64 "
                                 "lower-case hex digits"));
        // The result has two layers: an error means the lookup failed, a text inside means the
        // identity is refused, and an empty optional lets the request go on.
        auto refused = member_refusal(*conn_, *room, identity);
        if (!refused)
            return failed(refused.error());
        if (*refused)
            return reply(refusal(**refused));
        // A size equal to max_bytes_ is still accepted.
        if (size->get<std::uint64_t>() > max_bytes_)
            return reply(
                refusal("the file is too big: at most " + std::to_string(max_bytes_) + " bytes"));
        const std::string ref = encoding::hex(crypto::random_bytes(16));
        // The file row and its upload token are committed together, so no reserved file is left
        // without one. The reply is built after the commit, so the client never receives a token
        // that was not stored.
        auto tx = db::Transaction::immediate(*conn_);
        if (!tx)
            return failed(tx.error());
        if (auto r = conn_->run("INSERT INTO files (room, ref, size, sha256, uploader, created) "
                                "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                                *room, ref, static_cast<std::int64_t>(size->get<std::uint64_t>()),
                                *encoding::hex_decode(*sha), std::string(identity), now);
            !r)
            return failed(r.error());
        // The rowid is read as an argument, before new_token inserts into file_tokens and moves
        // last_insert_rowid on to its own row.
        auto token = new_token(conn_->last_insert_rowid(), Access::Put);
        if (!token)
            return failed(token.error());
        if (auto r = tx->commit(); !r)
            return failed(r.error());
        json::Sorted v = json::Sorted::object();
        v["ref"] = ref;
        v["token"] = *token;
        return reply(ok(std::move(v)));
    }
    if (op == "fileGet") {
        auto room = text("room");
        auto ref = text("ref");
        if (!room || !ref)
            return reply(refusal("fileGet needs a room and a ref"));
        auto refused = member_refusal(*conn_, *room, identity);
        if (!refused)
            return failed(refused.error());
        if (*refused)
            return reply(refusal(**refused));
        // A file that is reserved but not yet complete is not found here, so it gets the same
        // answer as an unknown ref.
        auto file = conn_->row(
            "SELECT id, size FROM files WHERE room = ?1 AND ref = ?2 AND complete = 1",
            [](db::Statement &s) {
                return std::pair{s.int64(0), s.int64(1)};
            },
            *room, *ref);
        if (!file)
            return failed(file.error());
        if (!*file)
            return reply(refusal("no such file"));
        auto token = new_token((*file)->first, Access::Get);
        if (!token)
            return failed(token.error());
        json::Sorted v = json::Sorted::object();
        v["token"] = *token;
        v["size"] = static_cast<std::uint64_t>((*file)->second);
        return reply(ok(std::move(v)));
    }
    if (test_ops && op == "testTransfer") {
        auto method = text("method");
        if (!method || (*method != "PUT" && *method != "GET"))
            return reply(refusal("testTransfer needs a method PUT or GET"));
        TransferTest t;
        auto number = [&](const char *key) -> std::optional<std::uint64_t> {
            auto it = frame.find(key);
            if (it == frame.end() || !it->is_number_unsigned())
                return std::nullopt;
            return it->get<std::uint64_t>();
        };
        t.cut = number("cut");
        t.stall = number("stall");
        t.ignore_range = frame.value("ignoreRange", false);
        // An empty object is enough to slow a transfer: it gives 65536 bytes and a wait of 100 ms.
        if (auto slow = frame.find("slow"); slow != frame.end() && slow->is_object()) {
            t.slow_bytes = slow->value("bytes", std::uint64_t{65536});
            t.slow_wait = std::chrono::milliseconds(slow->value("ms", std::uint64_t{100}));
        }
        // A status out of range is dropped without a refusal: 600 acts as if none was given.
        if (auto status = number("status"); status && *status >= 100 && *status <= 599)
            t.status = static_cast<unsigned>(*status);
        t.body = text("body").value_or("");
        t.after = number("after").value_or(0);
        // One setting is kept per method, so a second "testTransfer" for PUT replaces the first
        // along with its remaining count.
        tests_.insert_or_assign(*method, std::move(t));
        return reply(ok(true));
    }
    if (test_ops && op == "testLoseFile") {
        auto room = text("room");
        auto ref = text("ref");
        if (!room || !ref)
            return reply(refusal("testLoseFile needs a room and a ref"));
        auto id =
            conn_->query_int("SELECT id FROM files WHERE room = ?1 AND ref = ?2", *room, *ref);
        if (!id)
            return failed(id.error());
        if (!*id)
            return reply(refusal("no file " + *ref + " is kept for room " + *room));
        if (auto r = conn_->run("UPDATE files SET complete = 0 WHERE id = ?1", **id); !r)
            return failed(r.error());
        std::error_code ec;
        // The error is ignored, so a body already gone from disk still gives an ok.
        std::filesystem::remove(body_path(**id), ec);
        return reply(ok(true));
    }
    if (test_ops && op == "testFileLast") {
        if (!last_request_)
            return reply(refusal("no request on /files/ came yet"));
        return reply(ok(*last_request_));
    }
    return std::nullopt;
}

// The returned text, 64 hex digits from 32 random bytes, cannot be recovered from the row later,
// so the caller must pass it on.
db::Result<std::string> FileStore::new_token(std::int64_t file, Access access, std::int64_t now) {
    std::string token = encoding::hex(crypto::random_bytes(32));
    if (auto r = conn_->run("INSERT INTO file_tokens VALUES (?1, ?2, ?3, ?4)", token_digest(token),
                            file, access_word(access), now + token_ms);
        !r)
        return std::unexpected(r.error());
    return token;
}

// One query checks hash, access, expiry, room and ref, so a mismatch in any of them gives the same
// empty result. A token made at 1,000 expires at 3,601,000: it works at 3,600,999 and fails at
// 3,601,000. Incomplete files are returned too, with complete false, since an upload needs them.
db::Result<std::optional<StoredFile>> FileStore::authorise(std::string_view room,
                                                           std::string_view ref,
                                                           std::string_view token, Access access,
                                                           std::int64_t now) {
    return conn_->row(
        "SELECT f.id, f.room, f.ref, f.size, f.sha256, f.complete FROM file_tokens t "
        "JOIN files f ON f.id = t.file WHERE t.hash = ?1 AND t.access = ?2 AND t.expires > ?3 "
        "AND f.room = ?4 AND f.ref = ?5",
        [](db::Statement &s) {
            StoredFile f;
            f.id = s.int64(0);
            f.room = s.text(1);
            f.ref = s.text(2);
            f.size = static_cast<std::uint64_t>(s.int64(3));
            f.sha256 = s.blob(4);
            f.complete = s.int64(5) != 0;
            return f;
        },
        token_digest(token), access_word(access), now, room, ref);
}

// The row is marked before the tokens are deleted, so a failed update leaves the upload token in
// place. Download tokens are not touched.
db::Result<void> FileStore::mark_complete(std::int64_t id) {
    if (auto r = conn_->run("UPDATE files SET complete = 1 WHERE id = ?1", id); !r)
        return r;
    return conn_->run("DELETE FROM file_tokens WHERE file = ?1 AND access = 'put'", id);
}

std::optional<TransferTest> FileStore::take_test(std::string_view method) {
    auto it = tests_.find(method);
    if (it == tests_.end())
        return std::nullopt;
    // With after = 2, the first two requests of the method count it down to 0 and get none; the
    // third takes the setting.
    if (it->second.after > 0) {
        --it->second.after;
        return std::nullopt;
    }
    auto t = std::move(it->second);
    tests_.erase(it);
    return t;
}

// Each call replaces the request kept before, while count keeps growing, so a test can tell a
// repeated request from the previous one.
void FileStore::note_request(std::string method, std::string target, std::string room,
                             std::string ref, std::string range) {
    json::Sorted r = json::Sorted::object();
    r["count"] = ++requests_;
    r["range"] = std::move(range);
    r["method"] = std::move(method);
    r["target"] = std::move(target);
    r["room"] = std::move(room);
    r["ref"] = std::move(ref);
    last_request_ = std::move(r);
}

} // namespace relay
