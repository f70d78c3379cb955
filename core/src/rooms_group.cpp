/*
 * Works out who this device is in MLS terms and which group a room uses. The signer is put
 * together from two places: the own_identity row names a signature public key, and that key then
 * looks up the full pair in the MLS storage, so both must be there. The remaining functions turn
 * credentials and MLS errors into text for the rest of the store.
 */
#include "core/src/rooms_group.h"

#include "core/src/rooms_keys.h"
#include "core/src/rooms_storage.h"
#include "core/src/utf8.h"

namespace rooms {

store::Result<Me> me(db::Connection &conn) {
    auto own = identity_in(conn);
    if (!own)
        return std::unexpected(own.error());
    if (!*own)
        return std::unexpected(store::StoreError::db("this store has no identity yet"));
    auto pair = signature_key_in(conn, (*own)->signature_key);
    if (!pair || !*pair)
        return std::unexpected(
            store::StoreError::db("the signature key is missing from the store"));
    // The pair is moved out of the lookup result, so the private key is not left in a second live
    // object; the result must not be read after this.
    Me out{std::move(**pair), {}, (*own)->signature_key};
    out.credential.credential_type = mls::credential_type::basic;
    out.credential.identity.assign((*own)->identity.begin(), (*own)->identity.end());
    return out;
}

std::string identity_of(const mls::Credential &credential) {
    std::string_view raw(reinterpret_cast<const char *>(credential.identity.data()),
                         credential.identity.size());
    std::string out;
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size();) {
        auto c = utf8::at(raw, i);
        // A broken sequence and a real U+FFFD both take this branch and give the same three bytes,
        // so 61 FF 62 becomes 61 EF BF BD 62.
        if (c.code == 0xFFFD)
            out += "\xEF\xBF\xBD";
        else
            out.append(raw.substr(c.offset, c.size));
        // The loop ends only if utf8::at gives a size of at least 1 here.
        i += c.size;
    }
    return out;
}

store::Result<std::vector<std::uint8_t>> room_group_id_in(db::Connection &conn,
                                                          std::string_view room) {
    auto st = conn.prepare("SELECT group_id FROM room_groups WHERE room = ?1");
    if (!st)
        return std::unexpected(store::StoreError(st.error()));
    if (auto r = st->bind(1, room); !r)
        return std::unexpected(store::StoreError(r.error()));
    auto row = st->step();
    if (!row)
        return std::unexpected(store::StoreError(row.error()));
    if (*row)
        return st->blob(0);
    // No row is not an error: room "ab" gives the bytes 61 62.
    return std::vector<std::uint8_t>(room.begin(), room.end());
}

store::StoreError mls_failure(std::string_view label, const mls::Error &e) {
    return store::StoreError::db(std::string(label) + ": " + e.message());
}

std::function<store::StoreError(const mls::Error &)> mls(std::string_view label) {
    // The label is copied into the closure, since the returned function may outlive the text the
    // view points to.
    return [label = std::string(label)](const mls::Error &e) { return mls_failure(label, e); };
}

} // namespace rooms
