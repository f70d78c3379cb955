// MLS ciphersuite 0x0001, MLS_128_DHKEMX25519_AES128GCM_SHA256_Ed25519, and the labelled
// operations of RFC 9420 sections 5 and 8 built on it.
#pragma once

#include <cstdint>
#include <string_view>

#include "mls/error.h"
#include "mls/hpke.h"

namespace mls {

using CipherSuite = std::uint16_t;
constexpr CipherSuite mls_128_dhkemx25519_aes128gcm_sha256_ed25519 = 0x0001;

struct SignatureKeyPair {
    Secret private_key; // the 32-byte Ed25519 seed
    Bytes public_key;   // 32 bytes
};

// HPKECiphertext of RFC 9420 section 7.6: what EncryptWithLabel produces.
struct HpkeCiphertext {
    Bytes kem_output;
    Bytes ciphertext;
    bool operator==(const HpkeCiphertext &) const = default;
};

// The algorithms of one ciphersuite. Only 0x0001 exists; the object stands for the choice
// so that callers never branch on the number.
class Suite {
public:
    // The suite with this identifier; UnsupportedSuite for any but 0x0001.
    static Result<Suite> make(CipherSuite id);

    CipherSuite id() const { return id_; }
    std::size_t hash_size() const { return 32; }  // KDF.Nh and the hash output
    std::size_t key_size() const { return 16; }   // AEAD.Nk
    std::size_t nonce_size() const { return 12; } // AEAD.Nn

    Bytes hash(ByteView data) const;
    Bytes mac(ByteView key, ByteView data) const;
    Secret extract(ByteView salt, ByteView ikm) const;
    // KDF.Expand; BadSize for a length over 255 * Nh.
    Result<Secret> expand(ByteView prk, ByteView info, std::size_t length) const;
    // AEAD with the suite's key and nonce sizes; BadSize for other sizes, DecryptFailed when
    // open finds a bad tag.
    Result<Bytes> seal(ByteView key, ByteView nonce, ByteView aad, ByteView plaintext) const;
    Result<Bytes> open(ByteView key, ByteView nonce, ByteView aad, ByteView ciphertext) const;

    // ExpandWithLabel, DeriveSecret and DeriveTreeSecret (RFC 9420 sections 8 and 9.1);
    // BadSize for a length the KDF cannot produce.
    Result<Secret> expand_with_label(ByteView secret, std::string_view label, ByteView context,
                                     std::size_t length) const;
    Result<Secret> derive_secret(ByteView secret, std::string_view label) const;
    Result<Secret> derive_tree_secret(ByteView secret, std::string_view label,
                                      std::uint32_t generation, std::size_t length) const;

    // RefHash, MakeKeyPackageRef and MakeProposalRef (RFC 9420 section 5.2) over encoded
    // values; TooLong only for inputs beyond 2^30 bytes.
    Result<Bytes> ref_hash(std::string_view label, ByteView value) const;
    Result<Bytes> make_key_package_ref(ByteView encoded_key_package) const;
    Result<Bytes> make_proposal_ref(ByteView encoded_authenticated_content) const;

    // SignWithLabel and VerifyWithLabel (RFC 9420 section 5.1.2). Signing fails with BadSize
    // for a private key that is not 32 bytes; verifying fails with BadSignature.
    Result<Bytes> sign_with_label(ByteView private_key, std::string_view label,
                                  ByteView content) const;
    // SignWithLabel with a key expanded once, for several signatures with one key.
    Result<Bytes> sign_with_label(const crypto::Ed25519Signer &signer, std::string_view label,
                                  ByteView content) const;
    Result<void> verify_with_label(ByteView public_key, std::string_view label, ByteView content,
                                   ByteView signature) const;
    // The key pair of a 32-byte Ed25519 seed (BadSize otherwise), or a fresh one.
    Result<SignatureKeyPair> signature_key_pair(ByteView private_key) const;
    SignatureKeyPair generate_signature_key_pair() const;

    // EncryptWithLabel and DecryptWithLabel (RFC 9420 section 5.1.3); errors as for HPKE.
    Result<HpkeCiphertext> encrypt_with_label(ByteView public_key, std::string_view label,
                                              ByteView context, ByteView plaintext) const;
    Result<Bytes> decrypt_with_label(ByteView private_key, std::string_view label, ByteView context,
                                     ByteView kem_output, ByteView ciphertext) const;
    // KEM.DeriveKeyPair and a fresh HPKE key pair.
    Result<HpkeKeyPair> derive_key_pair(ByteView ikm) const;
    HpkeKeyPair generate_key_pair() const;

private:
    explicit Suite(CipherSuite id) : id_(id) {}
    CipherSuite id_;
};

} // namespace mls
