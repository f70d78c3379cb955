/*
 * Reads the store's own identity, its account key and the key and nickname kept for a person, over
 * a connection the caller supplies. Database failures come back as store errors and a missing row
 * as an empty optional, except where the account key is exported, which treats it as an error. The
 * blob reads share one helper, and the check of account key bytes uses no database.
 */
#include "core/src/account_reads.h"

#include "core/src/json.h"

namespace account_reads {

namespace {

// Returns column 0 of the first row. `with_arg` tells whether `arg` is bound, so that an empty
// string can still be a real argument.
store::Result<std::optional<Bytes>> blob_of(db::Connection &conn, std::string_view sql,
                                            std::string_view arg, bool with_arg) {
    auto st = conn.prepare(sql);
    if (!st)
        return std::unexpected(store::StoreError(st.error()));
    if (with_arg)
        if (auto r = st->bind_all(arg); !r)
            return std::unexpected(store::StoreError(r.error()));
    auto row = st->step();
    if (!row)
        return std::unexpected(store::StoreError(row.error()));
    // Columns may be read only after a step that found a row.
    if (!*row)
        return std::optional<Bytes>{};
    return st->opt_blob(0);
}

} // namespace

// The table's one identity is looked up under the fixed id 1; without that row the result is
// empty, not an error.
store::Result<std::optional<std::pair<std::string, Bytes>>> identity_in(db::Connection &conn) {
    auto st = conn.prepare("SELECT identity, signature_key FROM own_identity WHERE id = 1");
    if (!st)
        return std::unexpected(store::StoreError(st.error()));
    auto row = st->step();
    if (!row)
        return std::unexpected(store::StoreError(row.error()));
    if (!*row)
        return std::optional<std::pair<std::string, Bytes>>{};
    return std::optional<std::pair<std::string, Bytes>>({st->text(0), st->blob(1)});
}

store::Result<std::optional<Bytes>> account_key_public_in(db::Connection &conn) {
    return blob_of(conn, "SELECT public FROM account_key WHERE id = 1", {}, false);
}

store::Result<Bytes> export_account_key_in(db::Connection &conn) {
    auto v = blob_of(conn, "SELECT key_pair FROM account_key WHERE id = 1", {}, false);
    if (!v)
        return std::unexpected(v.error());
    if (!*v)
        return std::unexpected(store::StoreError::db("this store has no account key"));
    // The first dereference opens the result and the second the optional, both checked above.
    return std::move(**v);
}

// Returns the input bytes unchanged, together with the public key taken from them.
store::Result<std::pair<Bytes, Bytes>> check_account_key(std::span<const std::uint8_t> bytes) {
    auto v = json::parse_sorted(
        std::string_view(reinterpret_cast<const char *>(bytes.data()), bytes.size()));
    if (!v)
        return std::unexpected(store::StoreError::db("not an account key: " + v.error().text));
    // Each `contains` stands before its index, so a missing key is never looked up.
    if (!v->is_object() || !v->contains("public") || !(*v)["public"].is_array() ||
        !v->contains("private") || !(*v)["private"].is_array())
        return std::unexpected(store::StoreError::db("not an account key: not a key pair"));
    if (!v->contains("signature_scheme") || (*v)["signature_scheme"] != "ED25519")
        return std::unexpected(store::StoreError::db("not an Ed25519 account key"));
    Bytes pub;
    for (const auto &e : (*v)["public"]) {
        // The type is tested before the value is read, and the range before it is narrowed: 256
        // would otherwise turn into 0.
        if (!e.is_number_unsigned() || e.get<std::uint64_t>() > 255)
            return std::unexpected(store::StoreError::db("not an account key: not a key pair"));
        pub.push_back(static_cast<std::uint8_t>(e.get<std::uint64_t>()));
    }
    return std::pair<Bytes, Bytes>{Bytes(bytes.begin(), bytes.end()), std::move(pub)};
}

store::Result<std::optional<Bytes>> person_account_key_in(db::Connection &conn,
                                                          std::string_view person) {
    return blob_of(conn, "SELECT account_key FROM person_keys WHERE person = ?1", person, true);
}

store::Result<std::optional<std::string>> person_nickname_in(db::Connection &conn,
                                                             std::string_view person) {
    return store::lift(
        conn.query_text("SELECT nickname FROM person_keys WHERE person = ?1", person));
}

} // namespace account_reads
