/*
 * Encrypts to a public key with HPKE in base mode, for one fixed suite of X25519, HKDF and
 * AES-GCM. Sender and receiver each compute the same Diffie-Hellman value, bind it to the
 * encapsulated and the recipient's public key, and pass the shared secret through
 * hpke_key_schedule to get a context with key, base nonce and exporter secret. The context counts
 * its messages, so the receiver must open them in the order they were sealed. hpke_seal_base and
 * hpke_open_base run the setup and a single message in one call.
 */
#include "mls/hpke.h"

#include <limits>
#include <string_view>

namespace mls {

namespace {

// The ids are mixed into each derivation and the lengths below belong to the same algorithms, so
// they can only be changed together, and on both sides.
constexpr std::uint16_t kem_id = 0x0020;
constexpr std::uint16_t kdf_id = 0x0001;
constexpr std::uint16_t aead_id = 0x0001;
constexpr std::size_t n_secret = 32;
constexpr std::size_t n_k = 16;
constexpr std::size_t n_n = 12;
constexpr std::size_t n_h = 32;

// Used for steps inside the key encapsulation, while hpke_suite_id serves the key schedule and
// exports; the two must not be swapped. Ids are written high byte first, so 0x0020 becomes 00 20.
Bytes kem_suite_id() {
    return {'K', 'E', 'M', static_cast<std::uint8_t>(kem_id >> 8),
            static_cast<std::uint8_t>(kem_id)};
}

Bytes hpke_suite_id() {
    return {'H',
            'P',
            'K',
            'E',
            static_cast<std::uint8_t>(kem_id >> 8),
            static_cast<std::uint8_t>(kem_id),
            static_cast<std::uint8_t>(kdf_id >> 8),
            static_cast<std::uint8_t>(kdf_id),
            static_cast<std::uint8_t>(aead_id >> 8),
            static_cast<std::uint8_t>(aead_id)};
}

void append(Bytes &out, ByteView b) {
    out.insert(out.end(), b.begin(), b.end());
}
void append(Bytes &out, std::string_view s) {
    append(out, crypto::view(s));
}

Secret labeled_extract(ByteView suite_id, ByteView salt, std::string_view label, ByteView ikm) {
    Bytes input;
    append(input, "HPKE-v1");
    append(input, suite_id);
    append(input, label);
    append(input, ikm);
    Secret prk = crypto::hkdf_extract(salt, input);
    // The buffer ends with a copy of the input key material, so it is cleared before it is freed.
    crypto::wipe(input.data(), input.size());
    return prk;
}

Result<Secret> labeled_expand(ByteView suite_id, ByteView prk, std::string_view label,
                              ByteView info, std::size_t length) {
    // The length is written in two bytes below; 65536 would be cut to 0 there.
    if (length > std::numeric_limits<std::uint16_t>::max())
        return fail(Error::Kind::BadSize, "HPKE output length");
    // The requested length is part of the hashed input, 32 as 00 20, so asking for another length
    // gives unrelated bytes and not a longer or shorter version of the same ones.
    Bytes labeled{static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
    append(labeled, "HPKE-v1");
    append(labeled, suite_id);
    append(labeled, label);
    append(labeled, info);
    auto out = crypto::hkdf_expand(prk, labeled, length);
    if (!out)
        return fail(Error::Kind::BadSize, out.error().message());
    return std::move(*out);
}

// ExtractAndExpand of DHKEM (RFC 9180 section 4.1).
Result<Secret> extract_and_expand(ByteView dh, ByteView kem_context) {
    Bytes suite = kem_suite_id();
    Secret prk = labeled_extract(suite, {}, "eae_prk", dh);
    return labeled_expand(suite, prk, "shared_secret", kem_context, n_secret);
}

Result<Secret> dh(ByteView private_key, ByteView public_key) {
    if (private_key.size() != crypto::x25519_size || public_key.size() != crypto::x25519_size)
        return fail(Error::Kind::BadSize, "X25519 key");
    auto shared = crypto::x25519(private_key, public_key);
    if (!shared)
        return std::unexpected(from_crypto(shared.error()));
    return std::move(*shared);
}

Result<HpkeSender> setup_s(ByteView recipient_public, ByteView info, const HpkeKeyPair &ephemeral) {
    MLS_TRY_ASSIGN(Secret shared_dh, dh(ephemeral.private_key, recipient_public));
    // Encapsulated key first, then the recipient's key. hpke_setup_base_r joins them in the same
    // order; otherwise the two sides would derive different secrets.
    Bytes kem_context = ephemeral.public_key;
    append(kem_context, recipient_public);
    MLS_TRY_ASSIGN(Secret shared_secret, extract_and_expand(shared_dh, kem_context));
    MLS_TRY_ASSIGN(HpkeContext context, hpke_key_schedule(shared_secret, info));
    return HpkeSender{ephemeral.public_key, std::move(context)};
}

} // namespace

Result<HpkeContext> hpke_key_schedule(ByteView shared_secret, ByteView info) {
    Bytes suite = hpke_suite_id();
    // Base mode has no pre-shared key, but the hash of the empty id still goes into the context,
    // which has 1 + 32 + 32 = 65 bytes.
    Secret psk_id_hash = labeled_extract(suite, {}, "psk_id_hash", {});
    Secret info_hash = labeled_extract(suite, {}, "info_hash", info);
    Bytes context{0x00}; // mode_base
    append(context, psk_id_hash);
    append(context, info_hash);
    // The shared secret is the salt here, and the empty input stands where a pre-shared key would
    // go.
    Secret secret = labeled_extract(suite, shared_secret, "secret", {});
    HpkeContext out;
    MLS_TRY_ASSIGN(out.key_, labeled_expand(suite, secret, "key", context, n_k));
    MLS_TRY_ASSIGN(out.base_nonce_, labeled_expand(suite, secret, "base_nonce", context, n_n));
    MLS_TRY_ASSIGN(out.exporter_secret_, labeled_expand(suite, secret, "exp", context, n_h));
    return out;
}

// Deterministic: the same input key material gives the same pair.
Result<HpkeKeyPair> hpke_derive_key_pair(ByteView ikm) {
    Bytes suite = kem_suite_id();
    Secret prk = labeled_extract(suite, {}, "dkp_prk", ikm);
    MLS_TRY_ASSIGN(Secret sk, labeled_expand(suite, prk, "sk", {}, n_secret));
    auto pk = crypto::x25519_public(sk);
    if (!pk)
        return std::unexpected(from_crypto(pk.error()));
    return HpkeKeyPair{std::move(sk), std::move(*pk)};
}

HpkeKeyPair hpke_generate_key_pair() {
    auto kp = crypto::x25519_generate();
    return HpkeKeyPair{std::move(kp.private_key), std::move(kp.public_key)};
}

Result<Bytes> HpkeContext::nonce() const {
    // Refusing the last value keeps the counter from wrapping to 0, which would repeat nonces
    // under the same key.
    if (seq_ == std::numeric_limits<std::uint64_t>::max())
        return fail(Error::Kind::Crypto, "HPKE sequence number exhausted");
    Bytes nonce(base_nonce_.begin(), base_nonce_.end());
    // XORs the counter, high byte first, into the last 8 of the 12 bytes. For message 258
    // (0x0102), byte 11 is XORed with 02 and byte 10 with 01; message 0 uses the base nonce
    // unchanged.
    for (std::size_t i = 0; i < 8; ++i)
        nonce[n_n - 1 - i] ^= static_cast<std::uint8_t>(seq_ >> (8 * i));
    return nonce;
}

Result<Bytes> HpkeContext::seal(ByteView aad, ByteView plaintext) {
    MLS_TRY_ASSIGN(Bytes n, nonce());
    auto ct = crypto::aes_gcm_seal(key_, n, aad, plaintext);
    if (!ct)
        return std::unexpected(from_crypto(ct.error()));
    ++seq_;
    return std::move(*ct);
}

Result<Bytes> HpkeContext::open(ByteView aad, ByteView ciphertext) {
    MLS_TRY_ASSIGN(Bytes n, nonce());
    auto pt = crypto::aes_gcm_open(key_, n, aad, ciphertext);
    if (!pt)
        return fail(Error::Kind::DecryptFailed, "HPKE ciphertext");
    // Counted only on success, so after a ciphertext that fails the right one can still be opened
    // with the same number.
    ++seq_;
    return std::move(*pt);
}

Result<Secret> HpkeContext::export_secret(ByteView exporter_context, std::size_t length) const {
    // HKDF-Expand yields at most 255 hash blocks, here 255 * 32 = 8160 bytes.
    if (length > 255 * n_h)
        return fail(Error::Kind::BadSize, "HPKE export length");
    return labeled_expand(hpke_suite_id(), exporter_secret_, "sec", exporter_context, length);
}

Result<HpkeSender> hpke_setup_base_s(ByteView recipient_public, ByteView info) {
    return setup_s(recipient_public, info, hpke_generate_key_pair());
}

// With the caller's own ephemeral pair the result is reproducible. The same pair, recipient and
// info give the same key and nonces, so a pair must not serve two setups that encrypt different
// data.
Result<HpkeSender> hpke_setup_base_s(ByteView recipient_public, ByteView info,
                                     const HpkeKeyPair &ephemeral) {
    return setup_s(recipient_public, info, ephemeral);
}

Result<HpkeContext> hpke_setup_base_r(ByteView enc, ByteView recipient_private, ByteView info) {
    MLS_TRY_ASSIGN(Secret shared_dh, dh(recipient_private, enc));
    // The recipient's public key is computed from the private one; it has to equal the key the
    // sender encrypted to.
    auto pk = crypto::x25519_public(recipient_private);
    if (!pk)
        return std::unexpected(from_crypto(pk.error()));
    Bytes kem_context(enc.begin(), enc.end());
    append(kem_context, *pk);
    MLS_TRY_ASSIGN(Secret shared_secret, extract_and_expand(shared_dh, kem_context));
    return hpke_key_schedule(shared_secret, info);
}

// Each call sets up a new context with a fresh ephemeral key, so the message is always number 0
// under its own key; `enc` must travel with the ciphertext.
Result<HpkeSealed> hpke_seal_base(ByteView recipient_public, ByteView info, ByteView aad,
                                  ByteView plaintext) {
    MLS_TRY_ASSIGN(HpkeSender sender, hpke_setup_base_s(recipient_public, info));
    MLS_TRY_ASSIGN(Bytes ct, sender.context.seal(aad, plaintext));
    return HpkeSealed{std::move(sender.enc), std::move(ct)};
}

Result<Bytes> hpke_open_base(ByteView enc, ByteView recipient_private, ByteView info, ByteView aad,
                             ByteView ciphertext) {
    MLS_TRY_ASSIGN(HpkeContext context, hpke_setup_base_r(enc, recipient_private, info));
    return context.open(aad, ciphertext);
}

} // namespace mls
