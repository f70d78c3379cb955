/*
 * Turns the stored account key into the keys that protect settings, and moves a setting's text
 * into and out of its sealed body. key_pair and settings_key both read the private half through
 * private_bytes, so its errors reach their callers unchanged. seal_body signs the text first and
 * then encrypts text and signature together; open_body undoes this in reverse and hands out the
 * text only after decryption and signature check have both passed. The two database helpers at the
 * end open no transaction, so the caller decides what they are atomic with.
 */
#include "core/store/settings.h"

#include "crypto/encoding.h"

#include <limits>

namespace settings {

namespace {

// Goes in front of the text both on signing and on checking; with another label, open_body would
// refuse bodies signed under this one.
constexpr std::string_view sign_label = "quendal setting v1:";
// Part of the key derivation: another text here gives another key, and bodies sealed before would
// no longer open.
constexpr std::string_view key_info = "quendal settings v1";

store::StoreError damaged(std::string why) {
    return store::StoreError::db("the stored account key is damaged: " + why);
}

store::Result<json::Sorted> read_stored(std::span<const std::uint8_t> stored) {
    auto v = json::parse_sorted(
        std::string_view(reinterpret_cast<const char *>(stored.data()), stored.size()));
    if (!v)
        return std::unexpected(damaged(v.error().text));
    return std::move(*v);
}

// One bad entry spoils the whole list: [0, 255] gives two bytes, while [256], [-1] and [1.5] give
// none. An empty list gives empty bytes, so a caller that needs a certain length must check it.
std::optional<crypto::Secret> byte_list(const json::Sorted &list) {
    crypto::Secret out;
    out.reserve(list.size());
    for (const auto &e : list) {
        if (!e.is_number_unsigned() || e.get<std::uint64_t>() > 255)
            return std::nullopt;
        out.push_back(static_cast<std::uint8_t>(e.get<std::uint64_t>()));
    }
    return out;
}

Bytes signed_bytes(std::string_view text) {
    Bytes b(sign_label.begin(), sign_label.end());
    b.insert(b.end(), text.begin(), text.end());
    return b;
}

} // namespace

// Leaves the length unchecked: key_pair tests it afterwards, while settings_key feeds HKDF
// whatever number of bytes is there.
store::Result<crypto::Secret> private_bytes(std::span<const std::uint8_t> stored) {
    auto v = read_stored(stored);
    if (!v)
        return std::unexpected(v.error());
    // The tests run in this order because operator[] needs an object and would add a null member
    // if "private" were missing.
    if (!v->is_object() || !v->contains("private") || !(*v)["private"].is_array())
        return std::unexpected(store::StoreError::db("the stored account key has no private half"));
    auto bytes = byte_list((*v)["private"]);
    if (!bytes)
        return std::unexpected(
            store::StoreError::db("the stored account key's private half is not bytes"));
    return std::move(*bytes);
}

store::Result<KeyPair> key_pair(std::span<const std::uint8_t> stored) {
    auto v = read_stored(stored);
    if (!v)
        return std::unexpected(v.error());
    auto seed = private_bytes(stored);
    if (!seed)
        return std::unexpected(seed.error());
    if (seed->size() != crypto::ed25519_seed_size)
        return std::unexpected(damaged("its private half is not 32 bytes"));
    std::optional<crypto::Secret> pub;
    if (v->contains("public") && (*v)["public"].is_array())
        pub = byte_list((*v)["public"]);
    if (!pub || pub->size() != crypto::ed25519_public_size)
        return std::unexpected(damaged("its public half is not 32 bytes"));
    // The public half is computed again from the seed, so a mixed-up pair fails here and not
    // later, as signatures that do not verify.
    auto made = crypto::ed25519_from_seed(*seed);
    if (!made)
        return std::unexpected(damaged(made.error().message()));
    if (!crypto::equal(made->public_key, *pub))
        return std::unexpected(damaged("its public half does not belong to its private half"));
    return KeyPair{std::move(*seed), std::move(made->public_key)};
}

store::Result<crypto::Secret> settings_key(std::span<const std::uint8_t> stored) {
    auto ikm = private_bytes(stored);
    if (!ikm)
        return std::unexpected(ikm.error());
    // No random input takes part, so devices holding the same private half arrive at the same key
    // without exchanging it.
    auto key = crypto::hkdf({}, *ikm, crypto::view(key_info), 32);
    if (!key)
        return std::unexpected(store::StoreError::db(key.error().message()));
    return std::move(*key);
}

bool verify(crypto::ByteView public_key, std::string_view setting_text, crypto::ByteView sig) {
    return crypto::ed25519_verify(public_key, signed_bytes(setting_text), sig);
}

std::optional<Bytes> hex_decode(std::string_view text) {
    return encoding::hex_decode(text);
}

// The result is 28 bytes longer than the JSON it seals: 100 bytes of JSON become 12 + 100 + 16 =
// 128.
store::Result<Bytes> seal_body(const KeyPair &key, crypto::ByteView settings_key,
                               std::string_view setting_text) {
    if (settings_key.size() != 32)
        return std::unexpected(store::StoreError::db("the settings key is not 32 bytes"));
    auto sig = crypto::ed25519_sign(key.seed, signed_bytes(setting_text));
    if (!sig)
        return std::unexpected(
            store::StoreError::db("the setting could not be signed: " + sig.error().message()));
    // The setting travels as a string, not as a nested object, so the exact bytes that were signed
    // come back on opening, whatever their spacing or member order.
    json::Ordered body = json::Ordered::object();
    body["setting"] = std::string(setting_text);
    body["sig"] = encoding::hex(*sig);
    std::string text = json::write(body);
    // The buffer starts as zeros, so a failed random source has to end the call: going on would
    // repeat a nonce under the same key, which breaks AES-GCM.
    Bytes nonce(crypto::gcm_nonce_size);
    if (auto r = crypto::fill_random(nonce); !r)
        return std::unexpected(
            store::StoreError::db("the system's random source failed: " + r.error().message()));
    auto sealed = crypto::aes_gcm_seal(settings_key, nonce, {}, crypto::view(text));
    if (!sealed)
        return std::unexpected(store::StoreError::db("sealing the setting failed"));
    nonce.insert(nonce.end(), sealed->begin(), sealed->end());
    return nonce;
}

// `name` only words the refusals here. The caller must compare it with the name inside the
// returned text, as take_setting does.
store::Result<std::string> open_body(const KeyPair &key, crypto::ByteView settings_key,
                                     std::string_view name, crypto::ByteView sealed) {
    const std::string head = "setting " + std::string(name) + ": ";
    auto refuse = [&](std::string why) {
        return std::unexpected(store::StoreError::refused(head + why));
    };
    // first() and subspan() below need at least the nonce to be there. 27 bytes are refused here;
    // 28 pass on as a nonce and a tag around an empty text.
    if (sealed.size() < crypto::gcm_nonce_size + crypto::gcm_tag_size)
        return refuse("the body is " + std::to_string(sealed.size()) +
                      " bytes, too short to hold a nonce and a tag");
    auto plain = crypto::aes_gcm_open(settings_key, sealed.first(crypto::gcm_nonce_size), {},
                                      sealed.subspan(crypto::gcm_nonce_size));
    if (!plain)
        return refuse(
            "the body does not open (it is another account's setting, or its bytes changed)");
    auto body =
        json::parse(std::string_view(reinterpret_cast<const char *>(plain->data()), plain->size()));
    if (!body)
        return refuse("the opened body is not JSON: " + body.error().text);
    if (!body->is_object() || !body->contains("setting") || !(*body)["setting"].is_string())
        return refuse("the body carries no setting");
    // A missing signature, one that is not a string and one that is not hex all leave this empty
    // and share one refusal.
    std::optional<Bytes> sig;
    if (body->contains("sig") && (*body)["sig"].is_string())
        sig = hex_decode((*body)["sig"].get<std::string>());
    if (!sig)
        return refuse("the body's signature is missing or not hex");
    std::string text = (*body)["setting"].get<std::string>();
    if (!verify(key.public_key, text, *sig))
        return refuse("the signature is not this account key's");
    return text;
}

// Overwrites without comparing counters; the caller settles beforehand, in its transaction,
// whether the new row should win.
store::Result<void> store_setting(db::Connection &conn, std::string_view name, std::int64_t counter,
                                  const json::Sorted &value, std::int64_t at) {
    return store::lift(conn.run("INSERT INTO settings (name, counter, value, at) VALUES (?1, ?2, "
                                "?3, ?4) ON CONFLICT(name) DO UPDATE SET counter = "
                                "excluded.counter, value = excluded.value, at = excluded.at",
                                name, counter, json::write(value), at));
}

store::Result<void> note_settings_version_in(db::Connection &conn, std::uint64_t version) {
    // SQLite integers are signed 64-bit: a version above 2^63 - 1 is held at that maximum, since a
    // plain cast would turn it negative and the UPDATE would then pass it over.
    const auto v = static_cast<std::int64_t>(
        std::min<std::uint64_t>(version, std::numeric_limits<std::int64_t>::max()));
    // The UPDATE below needs row 1 to exist; an existing row keeps its value.
    if (auto r = conn.run("INSERT OR IGNORE INTO settings_sync (id, after) VALUES (1, 0)"); !r)
        return std::unexpected(store::StoreError(r.error()));
    // With 7 held, version 5 changes no row and still succeeds, while version 9 replaces it.
    return store::lift(
        conn.run("UPDATE settings_sync SET after = ?1 WHERE id = 1 AND after < ?1", v));
}

} // namespace settings
