/*
 * Carries out the operations of the ciphersuite by putting MLS framing around calls into the
 * crypto library. Hash, MAC, HKDF and AES-GCM form the lower layer; the labelled operations
 * serialize label and content with Writer and pass the bytes down as HKDF info, HPKE info, signed
 * message or hash input. The two sides of an operation must build identical bytes, so signing and
 * verifying, and encrypting and decrypting, share the same helpers. A Suite holds only its
 * identifier, so calls need no particular order.
 */
#include "mls/suite.h"

#include <string>

#include "mls/codec.h"

namespace mls {

namespace {

// The space after the version belongs to the prefix: "tree" becomes "MLS 1.0 tree". Callers pass
// the short label, or the prefix would appear twice.
Bytes label_bytes(std::string_view label) {
    std::string full = "MLS 1.0 ";
    full += label;
    return Bytes(full.begin(), full.end());
}

// struct { opaque label<V>; opaque second<V>; } — SignContent, EncryptContext, RefHashInput.
Result<Bytes> labeled_pair(ByteView label, ByteView second) {
    // Each part carries its own length, so the boundary between them is part of the result: "ab"
    // with "c" gives 02 61 62 01 63, while "a" with "bc" gives 01 61 02 62 63.
    Writer w;
    w.opaque(label);
    w.opaque(second);
    return std::move(w).take();
}

} // namespace

Result<Suite> Suite::make(CipherSuite id) {
    // The constructor is private, so a new Suite starts here, and the fixed sizes in the class fit
    // any Suite that exists.
    if (id != mls_128_dhkemx25519_aes128gcm_sha256_ed25519)
        return fail(Error::Kind::UnsupportedSuite, "ciphersuite " + std::to_string(id));
    return Suite(id);
}

Bytes Suite::hash(ByteView data) const {
    return crypto::sha256(data);
}

Bytes Suite::mac(ByteView key, ByteView data) const {
    return crypto::hmac_sha256(key, data);
}

Secret Suite::extract(ByteView salt, ByteView ikm) const {
    if (salt.empty()) {
        // HKDF's empty salt is Nh zero bytes, which is also what MLS means by "0".
        Bytes zeros(hash_size(), 0);
        // HMAC pads a short key with zeros, so the 32 zero bytes and an empty salt lead to the
        // same output.
        return crypto::hkdf_extract(zeros, ikm);
    }
    return crypto::hkdf_extract(salt, ikm);
}

Result<Secret> Suite::expand(ByteView prk, ByteView info, std::size_t length) const {
    // HKDF yields at most 255 blocks of 32 bytes: 8160 bytes are possible, 8161 are not. Any
    // failure of the call is reported as BadSize.
    auto out = crypto::hkdf_expand(prk, info, length);
    if (!out)
        return fail(Error::Kind::BadSize, out.error().message());
    return std::move(*out);
}

Result<Bytes> Suite::seal(ByteView key, ByteView nonce, ByteView aad, ByteView plaintext) const {
    // The check comes before the library call because AES also has longer keys: 32 bytes would be
    // a valid AES key, but not one of this suite.
    if (key.size() != key_size() || nonce.size() != nonce_size())
        return fail(Error::Kind::BadSize, "AEAD key or nonce");
    auto out = crypto::aes_gcm_seal(key, nonce, aad, plaintext);
    if (!out)
        return std::unexpected(from_crypto(out.error()));
    return std::move(*out);
}

Result<Bytes> Suite::open(ByteView key, ByteView nonce, ByteView aad, ByteView ciphertext) const {
    if (key.size() != key_size() || nonce.size() != nonce_size())
        return fail(Error::Kind::BadSize, "AEAD key or nonce");
    // Any failure becomes a plain DecryptFailed without detail, unlike seal, which passes the
    // library's error on through from_crypto.
    auto out = crypto::aes_gcm_open(key, nonce, aad, ciphertext);
    if (!out)
        return fail(Error::Kind::DecryptFailed);
    return std::move(*out);
}

Result<Secret> Suite::expand_with_label(ByteView secret, std::string_view label, ByteView context,
                                        std::size_t length) const {
    // The length is written as 16 bits, and the cast would turn 65536 into 0. This is only the
    // first limit: 10000 passes here and is then refused by expand.
    if (length > 0xffff)
        return fail(Error::Kind::BadSize, "ExpandWithLabel length");
    Writer w;
    // The length is itself part of the info, so 16 bytes derived under a label are not the first
    // 16 of a 32-byte derivation under it. Changing the order of these fields would change every
    // derived secret.
    w.u16(static_cast<std::uint16_t>(length));
    w.opaque(label_bytes(label));
    w.opaque(context);
    MLS_TRY_ASSIGN(Bytes info, std::move(w).take());
    return expand(secret, info, length);
}

Result<Secret> Suite::derive_secret(ByteView secret, std::string_view label) const {
    return expand_with_label(secret, label, {}, hash_size());
}

Result<Secret> Suite::derive_tree_secret(ByteView secret, std::string_view label,
                                         std::uint32_t generation, std::size_t length) const {
    // The generation is encoded as four bytes, most significant first, whatever the machine's byte
    // order: 258 becomes 0, 0, 1, 2.
    std::uint8_t context[4] = {
        static_cast<std::uint8_t>(generation >> 24), static_cast<std::uint8_t>(generation >> 16),
        static_cast<std::uint8_t>(generation >> 8), static_cast<std::uint8_t>(generation)};
    return expand_with_label(secret, label, context, length);
}

Result<Bytes> Suite::ref_hash(std::string_view label, ByteView value) const {
    // The label goes in as given, without label_bytes, so the callers below spell out the whole
    // text.
    MLS_TRY_ASSIGN(Bytes input, labeled_pair(crypto::view(label), value));
    return hash(input);
}

Result<Bytes> Suite::make_key_package_ref(ByteView encoded_key_package) const {
    return ref_hash("MLS 1.0 KeyPackage Reference", encoded_key_package);
}

Result<Bytes> Suite::make_proposal_ref(ByteView encoded_authenticated_content) const {
    return ref_hash("MLS 1.0 Proposal Reference", encoded_authenticated_content);
}

Result<Bytes> Suite::sign_with_label(ByteView private_key, std::string_view label,
                                     ByteView content) const {
    // This overload expands the seed on each call and leaves the framing to the other one.
    auto signer = crypto::Ed25519Signer::from_seed(private_key);
    if (!signer)
        return fail(Error::Kind::BadSize, "signature private key");
    return sign_with_label(*signer, label, content);
}

Result<Bytes> Suite::sign_with_label(const crypto::Ed25519Signer &signer, std::string_view label,
                                     ByteView content) const {
    MLS_TRY_ASSIGN(Bytes sign_content, labeled_pair(label_bytes(label), content));
    return signer.sign(sign_content);
}

Result<void> Suite::verify_with_label(ByteView public_key, std::string_view label, ByteView content,
                                      ByteView signature) const {
    // The signed bytes are rebuilt from label and content, so a signature made under another label
    // fails just like a forged one. The error carries the label to show which check failed.
    MLS_TRY_ASSIGN(Bytes sign_content, labeled_pair(label_bytes(label), content));
    if (!crypto::ed25519_verify(public_key, sign_content, signature))
        return fail(Error::Kind::BadSignature, std::string(label));
    return {};
}

Result<SignatureKeyPair> Suite::signature_key_pair(ByteView private_key) const {
    if (private_key.size() != crypto::ed25519_seed_size)
        return fail(Error::Kind::BadSize, "signature private key");
    auto kp = crypto::ed25519_from_seed(private_key);
    if (!kp)
        return std::unexpected(from_crypto(kp.error()));
    // The private half is the seed itself, the form sign_with_label takes.
    return SignatureKeyPair{std::move(kp->seed), std::move(kp->public_key)};
}

SignatureKeyPair Suite::generate_signature_key_pair() const {
    auto kp = crypto::ed25519_generate();
    return SignatureKeyPair{std::move(kp.seed), std::move(kp.public_key)};
}

Result<HpkeCiphertext> Suite::encrypt_with_label(ByteView public_key, std::string_view label,
                                                 ByteView context, ByteView plaintext) const {
    // Label and context travel as HPKE info and the associated data stays empty. Decryption must
    // therefore be given the same label and context, or opening fails.
    MLS_TRY_ASSIGN(Bytes info, labeled_pair(label_bytes(label), context));
    MLS_TRY_ASSIGN(HpkeSealed sealed, hpke_seal_base(public_key, info, {}, plaintext));
    return HpkeCiphertext{std::move(sealed.enc), std::move(sealed.ciphertext)};
}

Result<Bytes> Suite::decrypt_with_label(ByteView private_key, std::string_view label,
                                        ByteView context, ByteView kem_output,
                                        ByteView ciphertext) const {
    MLS_TRY_ASSIGN(Bytes info, labeled_pair(label_bytes(label), context));
    return hpke_open_base(kem_output, private_key, info, {}, ciphertext);
}

Result<HpkeKeyPair> Suite::derive_key_pair(ByteView ikm) const {
    return hpke_derive_key_pair(ikm);
}

HpkeKeyPair Suite::generate_key_pair() const {
    return hpke_generate_key_pair();
}

} // namespace mls
