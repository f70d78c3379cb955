/*
 * Turns byte spans into digests, keys, sealed data, signatures and curve points. OpenSSL does the
 * hashing, AES-GCM and randomness, libsodium the curve work. HKDF is built on the HMAC here, and
 * the HMAC on `digest_into`, which reuses one digest context per thread; `Sha256` and `AesGcm` own
 * their contexts. Functions that hand a key, nonce, point or scalar to a library check its size
 * first, since the libraries get bare pointers. Bad input comes back as an `Error` or false, while
 * a library that cannot be set up or a failed random source in the generators stops the program.
 */
#include "crypto/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>
#include <sodium.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>

namespace crypto {

namespace {

Error fail(Error::Kind kind, std::string detail) {
    return Error{kind, std::move(detail)};
}

// The static local runs the start-up once, even when several threads arrive together. Each
// libsodium path must come through here first; `sign` relies on `from_seed` having done so.
void ensure_sodium() {
    static const bool ready = [] {
        // `sodium_init` gives 1 when the library was already started, so only a negative value is
        // a failure.
        if (sodium_init() < 0) {
            std::fputs("libsodium could not be initialised\n", stderr);
            std::abort();
        }
        return true;
    }();
    (void)ready;
}

// Algorithm objects fetched once: the legacy EVP_sha256() and EVP_aes_*_gcm() handles make
// OpenSSL 3 look the algorithm up again on every use. Fetched objects are immutable and safe to
// share between threads; they live until the process ends.
const EVP_MD *sha256_md() {
    static EVP_MD *const md = [] {
        EVP_MD *m = EVP_MD_fetch(nullptr, "SHA256", nullptr);
        if (m == nullptr) {
            std::fputs("OpenSSL has no SHA-256\n", stderr);
            std::abort();
        }
        return m;
    }();
    return md;
}

// Never returns null, so `gcm_cipher` can keep its null for one meaning, a wrong key size.
EVP_CIPHER *fetch_cipher(const char *name) {
    EVP_CIPHER *c = EVP_CIPHER_fetch(nullptr, name, nullptr);
    if (c == nullptr) {
        std::fprintf(stderr, "OpenSSL has no %s\n", name);
        std::abort();
    }
    return c;
}

// Each size has its own static, so a cipher is fetched on its first use only. Other sizes, such as
// the 24 bytes of AES-192, give null, which `AesGcm::make` reports as `BadLength`.
const EVP_CIPHER *gcm_cipher(std::size_t key_size) {
    if (key_size == 16) {
        static EVP_CIPHER *const c = fetch_cipher("AES-128-GCM");
        return c;
    }
    if (key_size == 32) {
        static EVP_CIPHER *const c = fetch_cipher("AES-256-GCM");
        return c;
    }
    return nullptr;
}

struct MdFree {
    void operator()(EVP_MD_CTX *c) const { EVP_MD_CTX_free(c); }
};

// A digest context per thread, reused by the one-shot hash and HMAC calls.
EVP_MD_CTX *thread_md_ctx() {
    // The context belongs to the thread and is freed when the thread ends. Callers on one thread
    // share it, so one digest must be finished before the next begins.
    thread_local std::unique_ptr<EVP_MD_CTX, MdFree> ctx{EVP_MD_CTX_new()};
    if (!ctx) {
        std::fputs("OpenSSL could not make a digest context\n", stderr);
        std::abort();
    }
    return ctx.get();
}

// Hashes the parts as if they were joined, without copying them together. The init call discards
// whatever the context held before, which is what makes reuse possible. `out` must have room for
// 32 bytes.
void digest_into(EVP_MD_CTX *ctx, std::initializer_list<ByteView> parts, std::uint8_t *out) {
    unsigned int len = 0;
    EVP_DigestInit_ex2(ctx, sha256_md(), nullptr);
    for (ByteView p : parts)
        EVP_DigestUpdate(ctx, p.data(), p.size());
    EVP_DigestFinal_ex(ctx, out, &len);
}

struct CtxFree {
    void operator()(EVP_CIPHER_CTX *c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

} // namespace

// The detail follows the general sentence after a colon, as in "the data did not authenticate: the
// AES-GCM tag does not match".
std::string Error::message() const {
    std::string base;
    switch (kind) {
    case Kind::BadLength:
        base = "a key or input has the wrong length";
        break;
    case Kind::Auth:
        base = "the data did not authenticate";
        break;
    case Kind::Backend:
        base = "the cryptographic library failed";
        break;
    }
    if (!detail.empty())
        base += ": " + detail;
    return base;
}

void wipe(void *data, std::size_t size) {
    if (data != nullptr && size > 0)
        OPENSSL_cleanse(data, size);
}

Result<void> fill_random(std::span<std::uint8_t> out) {
    if (out.empty())
        return {};
    if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1)
        return std::unexpected(fail(Error::Kind::Backend, "the random source failed"));
    return {};
}

Bytes random_bytes(std::size_t n, std::string_view why) {
    Bytes out(n);
    if (!fill_random(out)) {
        // A `string_view` need not end in a zero byte, so the length is passed along with the
        // pointer.
        std::fprintf(stderr, "%.*s\n", static_cast<int>(why.size()), why.data());
        std::abort();
    }
    return out;
}

Secret random_secret(std::size_t n, std::string_view why) {
    // Filled in place, so the random bytes never sit in a buffer that is not wiped.
    Secret out(n);
    if (!fill_random(out)) {
        std::fprintf(stderr, "%.*s\n", static_cast<int>(why.size()), why.data());
        std::abort();
    }
    return out;
}

// ---- hashing ----

Bytes sha256(ByteView data) {
    Bytes out(sha256_size);
    digest_into(thread_md_ctx(), {data}, out.data());
    return out;
}

// A context of its own, not the thread's, because one-shot hashes may run between two `update`
// calls and would reset a shared one.
struct Sha256::State {
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    ~State() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
    EVP_DigestInit_ex2(state_->ctx, sha256_md(), nullptr);
}
Sha256::~Sha256() = default;

void Sha256::update(ByteView data) {
    EVP_DigestUpdate(state_->ctx, data.data(), data.size());
}

// Finalising ends the context's digest and nothing here starts it again, so one object gives one
// digest.
Bytes Sha256::finish() {
    Bytes out(sha256_size);
    unsigned int len = 0;
    EVP_DigestFinal_ex(state_->ctx, out.data(), &len);
    return out;
}

// HMAC (RFC 2104) over the fetched SHA-256: H((K ^ opad) || H((K ^ ipad) || data)).
Bytes hmac_sha256(ByteView key, ByteView data) {
    // SHA-256 works on 64-byte blocks, and HMAC needs a key of exactly one block. A longer key is
    // replaced by its 32-byte digest and a shorter one is copied; the rest of `k` stays zero in
    // both cases.
    constexpr std::size_t block = 64;
    EVP_MD_CTX *ctx = thread_md_ctx();
    std::uint8_t k[block] = {};
    if (key.size() > block)
        digest_into(ctx, {key}, k);
    else if (!key.empty())
        std::memcpy(k, key.data(), key.size());
    std::uint8_t pad[block];
    for (std::size_t i = 0; i < block; ++i)
        pad[i] = k[i] ^ 0x36;
    std::uint8_t inner[sha256_size];
    // The inner digest is complete and copied out before the outer one starts, so both can use the
    // same context.
    digest_into(ctx, {ByteView(pad, block), data}, inner);
    for (std::size_t i = 0; i < block; ++i)
        pad[i] = k[i] ^ 0x5c;
    Bytes out(sha256_size);
    digest_into(ctx, {ByteView(pad, block), ByteView(inner, sizeof inner)}, out.data());
    // The padded key can be recovered from `pad` by the same XOR, so it is cleared along with `k`.
    wipe(k, sizeof k);
    wipe(pad, sizeof pad);
    wipe(inner, sizeof inner);
    return out;
}

Secret hkdf_extract(ByteView salt, ByteView ikm) {
    // HMAC pads a short key with zeros anyway, so 32 zero bytes give the same result as an empty
    // key.
    std::uint8_t zeros[sha256_size] = {};
    ByteView s = salt.empty() ? ByteView(zeros, sizeof zeros) : salt;
    Bytes prk = hmac_sha256(s, ikm);
    Secret out(prk.begin(), prk.end());
    // `prk` is an ordinary vector and would be freed with the key still in it, so it is cleared
    // once the copy is made.
    wipe(prk.data(), prk.size());
    return out;
}

Result<Secret> hkdf_expand(ByteView prk, ByteView info, std::size_t length) {
    // The block counter is a single byte starting at 1, so at most 255 blocks of 32 bytes can be
    // made.
    if (length > 255 * sha256_size)
        return std::unexpected(fail(Error::Kind::BadLength, "HKDF output longer than 8160 bytes"));
    Secret out;
    // The last block may overshoot `length` by up to 31 bytes. Reserving room for it keeps the key
    // from being moved to new memory while it grows.
    out.reserve(length + sha256_size);
    Secret block;
    Secret input;
    // Each round hashes the previous block, `info` and the counter. For 42 bytes, two rounds give
    // 64, and the resize below cuts off 22. A length of 0 runs no round. At 8160 bytes the counter
    // wraps to 0 only after block 255, when the loop is already done.
    for (std::uint8_t counter = 1; out.size() < length; ++counter) {
        // `block` is empty in the first round, so that input is just `info` and the byte 1.
        input.assign(block.begin(), block.end());
        input.insert(input.end(), info.begin(), info.end());
        input.push_back(counter);
        Bytes t = hmac_sha256(prk, input);
        block.assign(t.begin(), t.end());
        wipe(t.data(), t.size());
        out.insert(out.end(), block.begin(), block.end());
    }
    out.resize(length);
    return out;
}

Result<Secret> hkdf(ByteView salt, ByteView ikm, ByteView info, std::size_t length) {
    return hkdf_expand(hkdf_extract(salt, ikm), info, length);
}

// ---- AES-GCM ----

struct AesGcm::State {
    // A context is set up for one direction, so sealing and opening each keep their own, with the
    // key already loaded.
    CipherCtx enc{EVP_CIPHER_CTX_new()};
    CipherCtx dec{EVP_CIPHER_CTX_new()};
};

// The constructor, moves and destructor are defined here because `State` is incomplete in the
// header and `unique_ptr` needs the full type to delete it. A moved-from object has no state and
// must not seal or open.
AesGcm::AesGcm(std::unique_ptr<State> s) : state_(std::move(s)) {}
AesGcm::AesGcm(AesGcm &&) noexcept = default;
AesGcm &AesGcm::operator=(AesGcm &&) noexcept = default;
AesGcm::~AesGcm() = default;

Result<AesGcm> AesGcm::make(ByteView key) {
    const EVP_CIPHER *cipher = gcm_cipher(key.size());
    if (cipher == nullptr)
        return std::unexpected(fail(Error::Kind::BadLength, "an AES-GCM key is 16 or 32 bytes"));
    auto s = std::make_unique<State>();
    // Loads the cipher and key but no nonce, which each later call supplies. OpenSSL's default GCM
    // nonce length is 12 bytes, so it need not be set.
    if (!s->enc || !s->dec ||
        EVP_EncryptInit_ex(s->enc.get(), cipher, nullptr, key.data(), nullptr) != 1 ||
        EVP_DecryptInit_ex(s->dec.get(), cipher, nullptr, key.data(), nullptr) != 1)
        return std::unexpected(fail(Error::Kind::Backend, "AES-GCM setup failed"));
    return AesGcm(std::move(s));
}

// The caller must never use a nonce twice with one key, as that breaks both the secrecy and the
// authentication of GCM. Each call changes the shared `enc` context, so two threads must not seal
// with one object at the same time.
Result<void> AesGcm::seal_into(ByteView nonce, ByteView aad, ByteView plaintext,
                               std::span<std::uint8_t> out) {
    if (nonce.size() != gcm_nonce_size)
        return std::unexpected(fail(Error::Kind::BadLength, "an AES-GCM nonce is 12 bytes"));
    if (out.size() != plaintext.size() + gcm_tag_size)
        return std::unexpected(fail(Error::Kind::BadLength, "the output has the wrong size"));
    EVP_CIPHER_CTX *c = state_->enc.get();
    int len = 0;
    // Null for the cipher and key keeps those loaded by `make`; only the nonce changes, and the
    // message state starts afresh.
    if (EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, nonce.data()) != 1)
        return std::unexpected(fail(Error::Kind::Backend, "AES-GCM nonce setup failed"));
    // A null output pointer tells OpenSSL that these bytes are authenticated but not encrypted.
    // They must go in before the plaintext.
    if (!aad.empty() && EVP_EncryptUpdate(c, nullptr, &len, aad.data(), int(aad.size())) != 1)
        return std::unexpected(fail(Error::Kind::Backend, "AES-GCM failed"));
    if (!plaintext.empty() &&
        EVP_EncryptUpdate(c, out.data(), &len, plaintext.data(), int(plaintext.size())) != 1)
        return std::unexpected(fail(Error::Kind::Backend, "AES-GCM failed"));
    // GCM has no padding, so the final call writes no bytes, but the tag can be read only after
    // it. For 5 bytes of plaintext, `out` has 21 and the tag fills positions 5 to 20.
    if (EVP_EncryptFinal_ex(c, out.data() + plaintext.size(), &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, gcm_tag_size, out.data() + plaintext.size()) !=
            1)
        return std::unexpected(fail(Error::Kind::Backend, "AES-GCM failed"));
    return {};
}

// Splits the sealed data into ciphertext and the 16-byte tag at its end, so 21 sealed bytes give 5
// of plaintext. The size test must come before the subtraction, which would otherwise wrap to a
// huge number.
Result<void> AesGcm::open_into(ByteView nonce, ByteView aad, ByteView sealed,
                               std::span<std::uint8_t> out) {
    if (nonce.size() != gcm_nonce_size)
        return std::unexpected(fail(Error::Kind::BadLength, "an AES-GCM nonce is 12 bytes"));
    if (sealed.size() < gcm_tag_size)
        return std::unexpected(fail(Error::Kind::Auth, "the sealed data is shorter than a tag"));
    std::size_t n = sealed.size() - gcm_tag_size;
    if (out.size() != n)
        return std::unexpected(fail(Error::Kind::BadLength, "the output has the wrong size"));
    EVP_CIPHER_CTX *c = state_->dec.get();
    int len = 0;
    std::uint8_t tag[gcm_tag_size];
    std::copy(sealed.begin() + n, sealed.end(), tag);
    if (EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, nonce.data()) != 1)
        return std::unexpected(fail(Error::Kind::Backend, "AES-GCM nonce setup failed"));
    if (!aad.empty() && EVP_DecryptUpdate(c, nullptr, &len, aad.data(), int(aad.size())) != 1)
        return std::unexpected(fail(Error::Kind::Backend, "AES-GCM failed"));
    // Plaintext reaches `out` before the tag has been checked, so the caller must not use it until
    // the call succeeds.
    if (n > 0 && EVP_DecryptUpdate(c, out.data(), &len, sealed.data(), int(n)) != 1)
        return std::unexpected(fail(Error::Kind::Backend, "AES-GCM failed"));
    // The expected tag has to be set before the final call, which is where the comparison happens.
    if (EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, gcm_tag_size, tag) != 1)
        return std::unexpected(fail(Error::Kind::Backend, "AES-GCM failed"));
    if (EVP_DecryptFinal_ex(c, out.data() + n, &len) != 1) {
        // Clears the decrypted but unauthenticated bytes, so a caller that ignores the error finds
        // nothing to use.
        wipe(out.data(), out.size());
        return std::unexpected(fail(Error::Kind::Auth, "the AES-GCM tag does not match"));
    }
    return {};
}

Result<Bytes> aes_gcm_seal(ByteView key, ByteView nonce, ByteView aad, ByteView plaintext) {
    auto gcm = AesGcm::make(key);
    if (!gcm)
        return std::unexpected(gcm.error());
    Bytes out(plaintext.size() + gcm_tag_size);
    if (auto r = gcm->seal_into(nonce, aad, plaintext, out); !r)
        return std::unexpected(r.error());
    return out;
}

Result<Bytes> aes_gcm_open(ByteView key, ByteView nonce, ByteView aad, ByteView sealed) {
    auto gcm = AesGcm::make(key);
    if (!gcm)
        return std::unexpected(gcm.error());
    // `open_into` makes this test too, but the buffer size below is computed first and would wrap
    // for short input.
    if (sealed.size() < gcm_tag_size)
        return std::unexpected(fail(Error::Kind::Auth, "the sealed data is shorter than a tag"));
    Bytes out(sealed.size() - gcm_tag_size);
    if (auto r = gcm->open_into(nonce, aad, sealed, out); !r)
        return std::unexpected(r.error());
    return out;
}

// ---- Ed25519 ----

Result<Ed25519KeyPair> ed25519_from_seed(ByteView seed) {
    ensure_sodium();
    if (seed.size() != ed25519_seed_size)
        return std::unexpected(fail(Error::Kind::BadLength, "an Ed25519 seed is 32 bytes"));
    Ed25519KeyPair kp{Secret(seed.begin(), seed.end()), Bytes(ed25519_public_size)};
    // libsodium also returns its expanded key. Only the seed is kept in the pair, and the expanded
    // copy is wiped when `sk` goes out of scope.
    Secret sk(crypto_sign_SECRETKEYBYTES);
    crypto_sign_seed_keypair(kp.public_key.data(), sk.data(), seed.data());
    return kp;
}

Ed25519KeyPair ed25519_generate() {
    Secret seed = random_secret(ed25519_seed_size);
    // The seed always has the right size, so the result holds a pair and can be unwrapped
    // directly.
    return *ed25519_from_seed(seed);
}

Result<Ed25519Signer> Ed25519Signer::from_seed(ByteView seed) {
    ensure_sodium();
    if (seed.size() != ed25519_seed_size)
        return std::unexpected(fail(Error::Kind::BadLength, "an Ed25519 seed is 32 bytes"));
    Secret sk(crypto_sign_SECRETKEYBYTES);
    Bytes pk(ed25519_public_size);
    crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
    return Ed25519Signer(std::move(sk), std::move(pk));
}

Bytes Ed25519Signer::sign(ByteView message) const {
    Bytes sig(ed25519_signature_size);
    crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), secret_key_.data());
    return sig;
}

Result<Bytes> ed25519_sign(ByteView seed, ByteView message) {
    auto signer = Ed25519Signer::from_seed(seed);
    if (!signer)
        return std::unexpected(std::move(signer.error()));
    return signer->sign(message);
}

bool ed25519_verify(ByteView public_key, ByteView message, ByteView signature) {
    ensure_sodium();
    // libsodium reads a fixed number of bytes from both pointers, so short input must be turned
    // away here.
    if (public_key.size() != ed25519_public_size || signature.size() != ed25519_signature_size)
        return false;
    return crypto_sign_verify_detached(signature.data(), message.data(), message.size(),
                                       public_key.data()) == 0;
}

// ---- X25519 ----

Result<Bytes> x25519_public(ByteView private_key) {
    ensure_sodium();
    if (private_key.size() != x25519_size)
        return std::unexpected(fail(Error::Kind::BadLength, "an X25519 key is 32 bytes"));
    Bytes pub(x25519_size);
    // libsodium clamps a copy of the scalar, so any 32 bytes are accepted as a private key and the
    // caller's bytes stay unchanged.
    crypto_scalarmult_base(pub.data(), private_key.data());
    return pub;
}

X25519KeyPair x25519_generate() {
    Secret priv = random_secret(x25519_size);
    Bytes pub = *x25519_public(priv);
    return {std::move(priv), std::move(pub)};
}

Result<Secret> x25519(ByteView private_key, ByteView peer_public) {
    ensure_sodium();
    if (private_key.size() != x25519_size || peer_public.size() != x25519_size)
        return std::unexpected(fail(Error::Kind::BadLength, "an X25519 key is 32 bytes"));
    Secret out(x25519_size);
    // A peer key of small order gives zero whatever the private key is, so such a secret would be
    // known to anyone. libsodium reports this case with a nonzero return.
    if (crypto_scalarmult(out.data(), private_key.data(), peer_public.data()) != 0)
        return std::unexpected(fail(Error::Kind::Auth, "X25519 gave the all-zero secret"));
    return out;
}

// ---- edwards25519 group ----

namespace {

// A point is encoded as y in little-endian with the sign of x in the top bit. The identity has x =
// 0 and y = 1, hence a first byte of 1 and zeros after it.
const std::uint8_t identity_point[ed25519_point_size] = {1};

Error bad_point_length() {
    return fail(Error::Kind::BadLength, "an edwards25519 point is 32 bytes");
}
Error bad_scalar_length() {
    return fail(Error::Kind::BadLength, "an edwards25519 scalar is 32 bytes");
}

} // namespace

Result<Secret> ed25519_scalar_reduce(ByteView wide) {
    ensure_sodium();
    // Reducing 64 bytes, far more than the group order of about 2^252, leaves a uniformly random
    // input with negligible bias.
    if (wide.size() != crypto_core_ed25519_NONREDUCEDSCALARBYTES)
        return std::unexpected(fail(Error::Kind::BadLength, "a wide scalar is 64 bytes"));
    Secret out(ed25519_scalar_size);
    crypto_core_ed25519_scalar_reduce(out.data(), wide.data());
    return out;
}

Result<Bytes> ed25519_mul_base(ByteView scalar) {
    ensure_sodium();
    if (scalar.size() != ed25519_scalar_size)
        return std::unexpected(bad_scalar_length());
    Bytes out(ed25519_point_size);
    // The variant without clamping uses the scalar as given; clamping would change its value and
    // break sums and products of scalars.
    if (crypto_scalarmult_ed25519_base_noclamp(out.data(), scalar.data()) != 0)
        return std::unexpected(fail(Error::Kind::Auth, "the scalar is zero"));
    return out;
}

Result<Bytes> ed25519_mul(ByteView scalar, ByteView point) {
    ensure_sodium();
    if (scalar.size() != ed25519_scalar_size)
        return std::unexpected(bad_scalar_length());
    if (point.size() != ed25519_point_size)
        return std::unexpected(bad_point_length());
    Bytes out(ed25519_point_size);
    if (crypto_scalarmult_ed25519_noclamp(out.data(), scalar.data(), point.data()) != 0)
        return std::unexpected(fail(Error::Kind::Auth,
                                    "the point is not in the prime-order subgroup, or the "
                                    "product is the identity"));
    return out;
}

Result<Bytes> ed25519_add(ByteView p, ByteView q) {
    ensure_sodium();
    if (p.size() != ed25519_point_size || q.size() != ed25519_point_size)
        return std::unexpected(bad_point_length());
    Bytes out(ed25519_point_size);
    if (crypto_core_ed25519_add(out.data(), p.data(), q.data()) != 0)
        return std::unexpected(fail(Error::Kind::Auth, "a point does not decode"));
    return out;
}

Result<Bytes> ed25519_sub(ByteView p, ByteView q) {
    ensure_sodium();
    if (p.size() != ed25519_point_size || q.size() != ed25519_point_size)
        return std::unexpected(bad_point_length());
    Bytes out(ed25519_point_size);
    if (crypto_core_ed25519_sub(out.data(), p.data(), q.data()) != 0)
        return std::unexpected(fail(Error::Kind::Auth, "a point does not decode"));
    return out;
}

// Doubles three times: 2P, then 4P and 8P in the loop. `ed25519_mul` cannot be used because it
// refuses points outside the prime-order subgroup, which are the ones this is for. A failed
// addition ends the loop and its error is returned.
Result<Bytes> ed25519_mul_cofactor(ByteView point) {
    auto twice = ed25519_add(point, point);
    for (int i = 0; i < 2 && twice; ++i)
        twice = ed25519_add(*twice, *twice);
    return twice;
}

bool ed25519_is_point(ByteView point) {
    // Adding the identity decodes the point and writes it back canonically.
    auto same = ed25519_add(point, identity_point);
    // A wrong length or a point that does not decode leaves `same` without a value. One that
    // decodes but was written in another form differs from its canonical bytes and also gives
    // false.
    return same && equal(*same, point);
}

bool ed25519_is_identity(ByteView point) {
    return equal(point, identity_point);
}

bool equal(ByteView a, ByteView b) {
    // The sizes are compared first, so the second test never reads past the shorter input. Its
    // time depends on the length but not on where the bytes differ.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

} // namespace crypto
