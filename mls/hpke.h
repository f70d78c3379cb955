// HPKE (RFC 9180) in base mode for DHKEM(X25519, HKDF-SHA256), HKDF-SHA256 and AES-128-GCM,
// the HPKE configuration of MLS ciphersuite 0x0001.
#pragma once

#include <cstdint>

#include "mls/error.h"

namespace mls {

struct HpkeKeyPair {
    Secret private_key; // 32-byte X25519 scalar
    Bytes public_key;   // 32 bytes
};

// DeriveKeyPair of RFC 9180 section 7.1.3; Crypto when the primitives fail.
Result<HpkeKeyPair> hpke_derive_key_pair(ByteView ikm);
HpkeKeyPair hpke_generate_key_pair();

// The encryption context made by SetupBaseS or SetupBaseR (RFC 9180 section 5).
class HpkeContext {
public:
    // Encrypts under the next sequence number; Crypto once the sequence number is exhausted.
    Result<Bytes> seal(ByteView aad, ByteView plaintext);
    // Decrypts under the next sequence number; DecryptFailed when the tag does not check out.
    Result<Bytes> open(ByteView aad, ByteView ciphertext);
    // The secret export of RFC 9180 section 5.3; BadSize for a length over 255 * 32.
    Result<Secret> export_secret(ByteView exporter_context, std::size_t length) const;

private:
    friend Result<HpkeContext> hpke_key_schedule(ByteView shared_secret, ByteView info);
    Result<Bytes> nonce() const;
    Secret key_;
    Secret base_nonce_;
    Secret exporter_secret_;
    std::uint64_t seq_ = 0;
};

struct HpkeSender {
    Bytes enc; // the encapsulated key to send
    HpkeContext context;
};

// The base-mode KeySchedule of RFC 9180 section 5.1 over a KEM shared secret.
Result<HpkeContext> hpke_key_schedule(ByteView shared_secret, ByteView info);

// SetupBaseS with a fresh ephemeral key; BadSize for a public key that is not 32 bytes,
// DecryptFailed for a small-order public key.
Result<HpkeSender> hpke_setup_base_s(ByteView recipient_public, ByteView info);
// SetupBaseS with a given ephemeral key pair, for reproducing known answers.
Result<HpkeSender> hpke_setup_base_s(ByteView recipient_public, ByteView info,
                                     const HpkeKeyPair &ephemeral);
// SetupBaseR; BadSize for an enc or private key that is not 32 bytes, DecryptFailed for a
// small-order enc.
Result<HpkeContext> hpke_setup_base_r(ByteView enc, ByteView recipient_private, ByteView info);

struct HpkeSealed {
    Bytes enc;
    Bytes ciphertext;
};

// Single-shot SealBase and OpenBase (RFC 9180 section 6.1); errors as in the setup calls and
// DecryptFailed when the ciphertext does not authenticate.
Result<HpkeSealed> hpke_seal_base(ByteView recipient_public, ByteView info, ByteView aad,
                                  ByteView plaintext);
Result<Bytes> hpke_open_base(ByteView enc, ByteView recipient_private, ByteView info, ByteView aad,
                             ByteView ciphertext);

} // namespace mls
