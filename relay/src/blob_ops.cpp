// "blobStart" and "blobGet": sealed files one device of a person leaves for the person's other
// devices. They are kept beside the room files, under the row key "blob:{person}", so the HTTP
// side checks their tokens, lengths and hashes the same way.
#include "relay/src/file_store.h"
#include "relay/src/reply.h"

#include "crypto/crypto.h"
#include "crypto/encoding.h"

namespace relay {

namespace {

// Upper-case digits fail too. blobStart relies on this check when it dereferences the decoded hash
// without testing it.
bool is_hex64(const std::string &s) {
    return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Looks only at what follows the first slash: "ann/agent.0a.laptop" is an agent's, "ann/laptop" is
// not, and an identity without a slash is not either.
bool is_agent_device(std::string_view identity) {
    auto slash = identity.find('/');
    return slash != std::string_view::npos && identity.substr(slash + 1).starts_with("agent.");
}

} // namespace

std::optional<RoomAnswer> FileStore::handle_blob(std::string_view identity, std::string_view op,
                                                 const json::Sorted &frame, std::int64_t now) {
    if (op != "blobStart" && op != "blobGet")
        return std::nullopt;
    RoomAnswer answer;
    auto reply = [&](json::Sorted r) {
        answer.reply = std::move(r);
        return answer;
    };
    auto failed = [&](const db::Error &e) { return reply(db_refusal(e)); };
    auto text = [&](const char *key) -> std::optional<std::string> {
        auto it = frame.find(key);
        if (it == frame.end() || !it->is_string())
            return std::nullopt;
        return it->get<std::string>();
    };
    if (is_agent_device(identity))
        return reply(refusal("blobs are for a person's own devices"));
    // The owner comes from the connection's identity and not from the frame, so the rows reached
    // below are those of the caller's own person.
    const std::string owner = blob_owner(identity.substr(0, identity.find('/')));

    if (op == "blobStart") {
        auto kind = text("kind");
        auto sha = text("sha256");
        auto size = frame.find("size");
        // Each test guards the next: the hash is looked at only once it is known to be there, and
        // a size such as -1 or 1.5 is not an unsigned number.
        if (!kind || kind->empty() || !sha || !is_hex64(*sha) || size == frame.end() ||
            !size->is_number_unsigned())
            return reply(refusal("blobStart needs a kind, a whole number size and a sha256 of 64 "
                                 "lower-case hex digits"));
        // Compared while still unsigned; the cast to a signed column value comes only after this
        // limit.
        if (size->get<std::uint64_t>() > max_bytes_)
            return reply(
                refusal("the blob is too big: at most " + std::to_string(max_bytes_) + " bytes"));
        const std::string id = encoding::hex(crypto::random_bytes(16));
        // The file row and its upload token are written under one commit, so the token is answered
        // only when both are stored.
        auto tx = db::Transaction::immediate(*conn_);
        if (!tx)
            return failed(tx.error());
        if (auto r = conn_->run("INSERT INTO files (room, ref, size, sha256, uploader, created) "
                                "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                                owner, id, static_cast<std::int64_t>(size->get<std::uint64_t>()),
                                *encoding::hex_decode(*sha), std::string(identity), now);
            !r)
            return failed(r.error());
        // The row id is read before new_token runs, because a further insert on this connection
        // would change it.
        auto token = new_token(conn_->last_insert_rowid(), Access::Put, now);
        if (!token)
            return failed(token.error());
        if (auto r = tx->commit(); !r)
            return failed(r.error());
        json::Sorted v = json::Sorted::object();
        v["id"] = id;
        v["token"] = *token;
        return reply(ok(std::move(v)));
    }

    auto blob = text("blob");
    if (!blob)
        return reply(refusal("blobGet needs a blob"));
    // An upload that is not complete, an unknown id and another person's blob all find no row here
    // and get the same refusal.
    auto file = conn_->row(
        "SELECT id, size FROM files WHERE room = ?1 AND ref = ?2 AND complete = 1",
        [](db::Statement &s) {
            return std::pair{s.int64(0), s.int64(1)};
        },
        owner, *blob);
    if (!file)
        return failed(file.error());
    if (!*file)
        return reply(refusal("no such blob"));
    auto token = new_token((*file)->first, Access::Get, now);
    if (!token)
        return failed(token.error());
    json::Sorted v = json::Sorted::object();
    v["token"] = *token;
    v["size"] = static_cast<std::uint64_t>((*file)->second);
    return reply(ok(std::move(v)));
}

} // namespace relay
