// Thin wrappers over OpenSSL's libcrypto and libsodium: hashing, key derivation, AEAD,
// signatures, Diffie-Hellman and the random source. Every call that can fail returns
// std::expected with a crypto::Error; none throws.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace crypto {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// Overwrites memory in a way the compiler may not drop.
void wipe(void* data, std::size_t size);

// An allocator that wipes what it hands back, so secrets are cleared when dropped.
template <class T> struct WipingAllocator {
    using value_type = T;
    WipingAllocator() noexcept = default;
    template <class U> WipingAllocator(const WipingAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
    void deallocate(T* p, std::size_t n) noexcept {
        wipe(p, n * sizeof(T));
        std::allocator<T>{}.deallocate(p, n);
    }
    template <class U> bool operator==(const WipingAllocator<U>&) const noexcept { return true; }
};

// Secret bytes: like Bytes, but wiped when freed (also on reallocation).
using Secret = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;

inline Secret to_secret(ByteView b) { return Secret(b.begin(), b.end()); }
inline Bytes to_bytes(std::span<const std::uint8_t> b) { return Bytes(b.begin(), b.end()); }
inline ByteView view(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

struct Error {
    enum class Kind {
        BadLength,  // a key, nonce or input has the wrong size
        Auth,       // an authentication tag or a Diffie-Hellman result did not check out
        Backend,    // the library itself failed
    };
    Kind kind;
    std::string detail;
    // One English sentence, e.g. "the message did not authenticate".
    std::string message() const;
};

template <class T> using Result = std::expected<T, Error>;

// ---- random ----

// Fills the span from the operating system's random source, or fails with Backend.
Result<void> fill_random(std::span<std::uint8_t> out);
// n random bytes; stops the program with `why` when the random source fails.
Bytes random_bytes(std::size_t n, std::string_view why = "the system's random source failed");
Secret random_secret(std::size_t n, std::string_view why = "the system's random source failed");

// ---- hashing and key derivation (SHA-256) ----

constexpr std::size_t sha256_size = 32;

Bytes sha256(ByteView data);

// Incremental SHA-256.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(ByteView data);
    // The digest; the object must not be updated afterwards.
    Bytes finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

Bytes hmac_sha256(ByteView key, ByteView data);
// HKDF-Extract (RFC 5869) with SHA-256. An empty salt means 32 zero bytes.
Secret hkdf_extract(ByteView salt, ByteView ikm);
// HKDF-Expand (RFC 5869) with SHA-256; `length` at most 255 * 32, else BadLength.
Result<Secret> hkdf_expand(ByteView prk, ByteView info, std::size_t length);
// Extract then expand.
Result<Secret> hkdf(ByteView salt, ByteView ikm, ByteView info, std::size_t length);

// ---- AES-GCM (16-byte key: AES-128, 32-byte key: AES-256; 12-byte nonce; 16-byte tag) ----

constexpr std::size_t gcm_nonce_size = 12;
constexpr std::size_t gcm_tag_size = 16;

// Ciphertext followed by the tag. BadLength for a key that is not 16 or 32 bytes or a nonce
// that is not 12.
Result<Bytes> aes_gcm_seal(ByteView key, ByteView nonce, ByteView aad, ByteView plaintext);
// Opens ciphertext||tag; Auth when the tag does not check out.
Result<Bytes> aes_gcm_open(ByteView key, ByteView nonce, ByteView aad, ByteView sealed);

// An AES-GCM key prepared once for many seals or opens (one-shot per call, reused schedule).
class AesGcm {
public:
    // BadLength for a key that is not 16 or 32 bytes.
    static Result<AesGcm> make(ByteView key);
    AesGcm(AesGcm&&) noexcept;
    AesGcm& operator=(AesGcm&&) noexcept;
    ~AesGcm();
    // Writes ciphertext of plaintext.size() bytes then the 16-byte tag to `out`
    // (out.size() must be plaintext.size() + 16).
    Result<void> seal_into(ByteView nonce, ByteView aad, ByteView plaintext,
                           std::span<std::uint8_t> out);
    // Writes sealed.size() - 16 plaintext bytes to `out`; Auth on a bad tag.
    Result<void> open_into(ByteView nonce, ByteView aad, ByteView sealed,
                           std::span<std::uint8_t> out);

private:
    struct State;
    explicit AesGcm(std::unique_ptr<State> s);
    std::unique_ptr<State> state_;
};

// ---- Ed25519 (RFC 8032) ----

constexpr std::size_t ed25519_seed_size = 32;
constexpr std::size_t ed25519_public_size = 32;
constexpr std::size_t ed25519_signature_size = 64;

struct Ed25519KeyPair {
    Secret seed;        // the 32-byte private key of RFC 8032
    Bytes public_key;   // 32 bytes
};

// The key pair of a 32-byte seed; BadLength for another size.
Result<Ed25519KeyPair> ed25519_from_seed(ByteView seed);
Ed25519KeyPair ed25519_generate();
// A 64-byte signature; BadLength for a seed that is not 32 bytes. Expands the seed on every
// call; to sign more than once with one key, keep an Ed25519Signer.
Result<Bytes> ed25519_sign(ByteView seed, ByteView message);
// Strict verification (canonical encodings, no small-order keys); false for any bad size.
bool ed25519_verify(ByteView public_key, ByteView message, ByteView signature);

// A signing key expanded once from its seed (libsodium's 64-byte secret key, wiped when
// dropped), so that each signature costs only the signing. Signatures equal ed25519_sign's.
class Ed25519Signer {
public:
    // BadLength for a seed that is not 32 bytes.
    static Result<Ed25519Signer> from_seed(ByteView seed);
    Ed25519Signer(const Ed25519Signer&) = delete;
    Ed25519Signer& operator=(const Ed25519Signer&) = delete;
    Ed25519Signer(Ed25519Signer&&) noexcept = default;
    Ed25519Signer& operator=(Ed25519Signer&&) noexcept = default;
    ~Ed25519Signer() = default;

    // The 64-byte signature of the message. Not on a signer that was moved from.
    Bytes sign(ByteView message) const;
    // 32 bytes.
    const Bytes& public_key() const { return public_key_; }

private:
    Ed25519Signer(Secret secret_key, Bytes public_key)
        : secret_key_(std::move(secret_key)), public_key_(std::move(public_key)) {}
    Secret secret_key_;  // the seed followed by the public key
    Bytes public_key_;
};

// ---- X25519 (RFC 7748) ----

constexpr std::size_t x25519_size = 32;

struct X25519KeyPair {
    Secret private_key;  // 32 bytes
    Bytes public_key;    // 32 bytes
};

// The public key of a 32-byte private key; BadLength for another size.
Result<Bytes> x25519_public(ByteView private_key);
X25519KeyPair x25519_generate();
// The shared secret; Auth when the result is all zeros (a small-order peer key).
Result<Secret> x25519(ByteView private_key, ByteView peer_public);

// ---- the edwards25519 group (RFC 8032 encodings), for protocols built on it ----

constexpr std::size_t ed25519_point_size = 32;
constexpr std::size_t ed25519_scalar_size = 32;

// A 64-byte value read little-endian and reduced modulo the group order l; BadLength for
// another size.
Result<Secret> ed25519_scalar_reduce(ByteView wide);
// scalar * B for the base point B (the scalar is not clamped); Auth when the scalar is 0 mod l.
Result<Bytes> ed25519_mul_base(ByteView scalar);
// scalar * P (not clamped). P must be the canonical encoding of a point of the prime-order
// subgroup other than the identity; Auth otherwise, or when the result is the identity.
Result<Bytes> ed25519_mul(ByteView scalar, ByteView point);
// P + Q and P - Q of any two points on the curve, small order included; Auth when either does
// not decode. The result is canonically encoded.
Result<Bytes> ed25519_add(ByteView p, ByteView q);
Result<Bytes> ed25519_sub(ByteView p, ByteView q);
// 8 * P, which lies in the prime-order subgroup; Auth when P does not decode.
Result<Bytes> ed25519_mul_cofactor(ByteView point);
// True when the bytes are the canonical encoding of a point on the curve.
bool ed25519_is_point(ByteView point);
// True for the encoding of the identity (0, 1).
bool ed25519_is_identity(ByteView point);

// ---- comparisons ----

// Constant-time equality of two byte strings (false for different lengths).
bool equal(ByteView a, ByteView b);

}  // namespace crypto
