/*
 * Reads the own identity, the account key and the keys pinned for people, and checks the text form
 * of an account key pair. The reads in rooms share one shape: a database failure becomes a
 * StoreError, a missing row becomes an empty optional, and columns are read only after a row was
 * found. check_account_key works on bytes alone and needs no database, while the export treats a
 * missing key as an error.
 */
#include "core/src/rooms_keys.h"

#include "core/src/json.h"
#include "core/src/quoted.h"
#include "core/src/store.h"

#include <array>

namespace rooms {

namespace {

std::unexpected<store::StoreError> fail(const db::Error &e) {
    return std::unexpected(store::StoreError(e));
}

// A list of exactly 32 numbers 0 to 255 under `name`, or the reason it is not.
std::expected<crypto::Secret, std::string> key_half(const json::Ordered &pair, const char *name) {
    auto it = pair.find(name);
    if (it == pair.end())
        return std::unexpected(std::string("missing member \"") + name + "\"");
    std::string bad = std::string("\"") + name + "\" is not a list of 32 byte values";
    if (!it->is_array() || it->size() != 32)
        return std::unexpected(bad);
    crypto::Secret out;
    // Room for all 32 bytes is taken first, so the pushes below do not move a half-built private
    // key to a new buffer.
    out.reserve(32);
    for (const auto &v : *it) {
        // The unsigned test comes first and turns away texts, negative numbers and fractions, so
        // 255 passes while 256, -1 and 1.5 each refuse the whole list.
        if (!v.is_number_unsigned() || v.get<std::uint64_t>() > 255)
            return std::unexpected(bad);
        out.push_back(static_cast<std::uint8_t>(v.get<std::uint64_t>()));
    }
    return out;
}

} // namespace

store::Result<std::optional<OwnIdentity>> identity_in(db::Connection &conn) {
    auto st = conn.prepare("SELECT identity, signature_key FROM own_identity WHERE id = 1");
    if (!st)
        return fail(st.error());
    auto row = st->step();
    if (!row)
        return fail(row.error());
    // An empty optional inside a successful result means no identity was made yet, which callers
    // must tell apart from a failed read.
    if (!*row)
        return std::optional<OwnIdentity>{};
    return std::optional<OwnIdentity>(OwnIdentity{st->text(0), st->blob(1)});
}

// The checks run in a fixed order (JSON, object, private half, public half, scheme), and the first
// one that fails decides the error text.
store::Result<AccountKey> check_account_key(std::span<const std::uint8_t> key_pair) {
    auto not_key = [](const std::string &why) {
        return std::unexpected(store::StoreError::db("not an account key: " + why));
    };
    std::string_view text(reinterpret_cast<const char *>(key_pair.data()), key_pair.size());
    auto parsed = json::parse(text);
    if (!parsed)
        return not_key(parsed.error().text);
    const json::Ordered &pair = *parsed;
    if (!pair.is_object())
        return not_key("a key pair is a JSON object");

    // The private half is read only to prove its shape; its bytes are not used further, since the
    // result carries the whole input text.
    auto priv = key_half(pair, "private");
    if (!priv)
        return not_key(priv.error());
    auto pub = key_half(pair, "public");
    if (!pub)
        return not_key(pub.error());

    auto scheme = pair.find("signature_scheme");
    if (scheme == pair.end())
        return not_key("missing member \"signature_scheme\"");
    if (!scheme->is_string())
        return not_key("\"signature_scheme\" is not a text");
    const auto &name = scheme->get_ref<const std::string &>();
    // These names are known schemes of another kind and get a refusal of their own. A name outside
    // the list, such as "RSA", is reported as unknown, with the name quoted.
    static constexpr std::array other_schemes = {"ECDSA_SECP256R1_SHA256", "ECDSA_SECP384R1_SHA384",
                                                 "ECDSA_SECP521R1_SHA512", "ED448"};
    if (name != "ED25519") {
        for (const char *known : other_schemes)
            if (name == known)
                return std::unexpected(store::StoreError::db("not an Ed25519 account key"));
        return not_key("unknown signature scheme " + quoted::quote(name));
    }
    // The secret is made from the input bytes as they came, not from rewritten JSON, so spacing
    // and member order stay as they were. Only the public half comes from the parse.
    return AccountKey{crypto::to_secret(key_pair), Bytes(pub->begin(), pub->end())};
}

store::Result<std::optional<Bytes>> account_key_public_in(db::Connection &conn) {
    auto st = conn.prepare("SELECT public FROM account_key WHERE id = 1");
    if (!st)
        return fail(st.error());
    auto row = st->step();
    if (!row)
        return fail(row.error());
    if (!*row)
        return std::optional<Bytes>{};
    return std::optional<Bytes>(st->blob(0));
}

store::Result<std::optional<Bytes>> person_account_key_in(db::Connection &conn,
                                                          std::string_view person) {
    auto st = conn.prepare("SELECT account_key FROM person_keys WHERE person = ?1");
    if (!st)
        return fail(st.error());
    // The person is bound as a parameter before the first step, so quotes in it cannot change the
    // statement.
    if (auto r = st->bind(1, person); !r)
        return fail(r.error());
    auto row = st->step();
    if (!row)
        return fail(row.error());
    if (!*row)
        return std::optional<Bytes>{};
    return std::optional<Bytes>(st->blob(0));
}

store::Result<std::optional<std::string>> person_nickname_in(db::Connection &conn,
                                                             std::string_view person) {
    auto nickname = conn.query_text("SELECT nickname FROM person_keys WHERE person = ?1", person);
    if (!nickname)
        return fail(nickname.error());
    return *nickname;
}

} // namespace rooms

namespace store {

Result<crypto::Secret> Store::export_account_key() {
    auto st = conn_.prepare("SELECT key_pair FROM account_key WHERE id = 1");
    if (!st)
        return std::unexpected(StoreError(st.error()));
    auto row = st->step();
    if (!row)
        return std::unexpected(StoreError(row.error()));
    // A row whose key_pair is NULL counts as no account key, the same as no row at all.
    if (!*row || st->is_null(0))
        return std::unexpected(StoreError::db("this store has no account key"));
    auto bytes = st->blob(0);
    crypto::Secret out = crypto::to_secret(bytes);
    // This plain vector also holds the private key, so it is wiped once the secret is made from
    // it; wiping any earlier would export a cleared buffer.
    crypto::wipe(bytes.data(), bytes.size());
    return out;
}

} // namespace store
