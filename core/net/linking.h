// Device linking's cryptography: link passwords and six-digit codes, the link code text for QR
// pictures, a SPAKE2 exchange over edwards25519 between the device in use (side E, SPAKE2's A)
// and the new device (side N, SPAKE2's B), and the sealed channel that the exchange yields.
//
// SPAKE2 is RFC 9382's, on the edwards25519 group with its M and N and cofactor h = 8:
//   pA = x*G + w*M,  pB = y*G + w*N,  K = h*x*(pB - w*N) = h*y*(pA - w*M).
// What RFC 9382 leaves to the protocol is fixed here:
// - Password to scalar: w = HKDF-SHA256(salt empty, IKM the password bytes,
//   info "quendal link v1 password", 64 bytes), read little-endian, mod the group order. No
//   memory-hard function: w is never stored and lives for one pairing, and SPAKE2 leaves an
//   attacker no offline test of a guess.
// - Transcript: TT = len(A) || A || len(B) || B || len(pA) || pA || len(pB) || pB || len(K) || K
//   || len(w) || w, each len an 8-byte little-endian count; A = "quendal link v1 E",
//   B = "quendal link v1 N"; pA, pB and K as 32-byte point encodings (without the side's
//   letter), w as its 32 little-endian bytes.
// - The 32-byte shared key: SHA-256(TT) whole (RFC 9382's Ke || Ka). There is no separate
//   confirmation round: the first sealed message fails to open when the keys differ.
// A received element that does not decode canonically, has small order (the identity
// included), or leaves h*(element - w*N) at the identity is refused.
//
// Scalars, password bytes and keys are wiped when their owner is dropped.
#pragma once

#include "core/net/link_error.h"
#include "core/records/json.h"
#include "crypto/crypto.h"

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace linking {

// Fills the span with random bytes, or gives the source's description of its failure.
using RandomSource = std::function<std::expected<void, std::string>(std::span<std::uint8_t>)>;

// The operating system's random source.
const RandomSource &system_random();

// The secret both devices feed into the exchange: a typed six-digit code or the 16-byte secret
// of a link code.
class Password {
public:
    enum class Kind { Code, QrSecret };

    static Password code(std::string_view text);
    static Password qr_secret(std::span<const std::uint8_t, 16> secret);

    Kind kind() const { return kind_; }
    // Passes a secret and a code of exactly six ASCII digits; otherwise BadPassword
    // "a code is exactly six digits".
    std::expected<void, LinkError> check() const;
    // What SPAKE2 is given: the code's six bytes or the secret's sixteen.
    crypto::ByteView bytes() const { return bytes_; }

private:
    Password(Kind kind, crypto::Secret bytes) : kind_(kind), bytes_(std::move(bytes)) {}
    Kind kind_;
    crypto::Secret bytes_;
};

// Six decimal digits, every code equally likely (leading zeros kept). Stops the program with
// "the system's random source failed; no safe code can be made" when the source fails.
std::string six_digit_code(const RandomSource &random = system_random());
// The same draw; none when the source fails.
std::optional<std::string> try_six_digit_code(const RandomSource &random = system_random());

// 16 random bytes, or Random with the source's text.
std::expected<std::array<std::uint8_t, 16>, LinkError>
random16(const RandomSource &random = system_random());

// One link code for a QR picture.
struct Qr {
    std::string person;                     // the account's person id
    std::array<std::uint8_t, 16> pairing{}; // its hex is the pairing id
    std::array<std::uint8_t, 16> secret{};  // the pairing's QrSecret; wiped when dropped

    // Keeps the person id and draws the pairing, then the secret. Stops the program with "the
    // system's random source failed; no safe link code can be made" when the source fails.
    static Qr make(std::string person, const RandomSource &random = system_random());
    // The same draws; none when the source fails.
    static std::optional<Qr> try_make(std::string person,
                                      const RandomSource &random = system_random());
    // "quendal-link:1:{person}:{pairing hex}:{secret hex}" (113 characters for a 32-digit id).
    std::string to_text() const;

    ~Qr();
};

class Handshake;

// The sealed channel of one side: AES-256-GCM with one key per direction; message n of a
// direction uses the nonce of four zero bytes and n as 8 big-endian bytes. Move-only.
class Channel {
public:
    Channel(Channel &&) = default;
    Channel &operator=(Channel &&) = default;

    // The value as compact JSON (keys sorted), sealed under the next nonce: ciphertext and the
    // 16-byte tag. Advances the sealed count.
    crypto::Bytes seal(const ::json::Sorted &value);
    // Opens the next message. WrongCodeOrTampered (count unchanged) when the tag does not check:
    // a wrong code, or a changed, dropped, repeated or reordered message. Otherwise the count
    // advances, and text that is not JSON gives Message "the sealed message is not JSON: {}".
    std::expected<::json::Sorted, LinkError> open(crypto::ByteView sealed);

    crypto::ByteView seal_key() const { return seal_key_; }
    crypto::ByteView open_key() const { return open_key_; }
    std::uint64_t sealed() const { return sealed_; }
    std::uint64_t opened() const { return opened_; }

private:
    friend class Handshake;
    Channel(crypto::Secret seal_key, crypto::Secret open_key)
        : seal_key_(std::move(seal_key)), open_key_(std::move(open_key)) {}
    crypto::Secret seal_key_;
    crypto::Secret open_key_;
    std::uint64_t sealed_ = 0;
    std::uint64_t opened_ = 0;
};

// One side's half-finished exchange. Move-only; `finish` consumes it.
class Handshake {
public:
    // Side N when `new_device`, else side E. Checks a code as Password::check does (and fails
    // the same way), draws this side's scalar from 64 random bytes (Random when the source
    // fails) and makes the 33-byte message: "A" or "B", then the element.
    static std::expected<Handshake, LinkError> start(bool new_device, const Password &password,
                                                     crypto::ByteView salt,
                                                     const RandomSource &random = system_random());

    Handshake(Handshake &&) = default;
    Handshake &operator=(Handshake &&) = default;

    // Takes the other side's message and gives the channel: the keys are HKDF-SHA256 with the
    // salt over the shared key, info "quendal link v1 E to N" and "quendal link v1 N to E".
    // Handshake with a description for a message that is not 33 bytes, does not start with the
    // other side's letter, or whose element is refused (see above).
    std::expected<Channel, LinkError> finish(crypto::ByteView other) &&;

    const crypto::Bytes &message() const { return message_; }
    const crypto::Bytes &salt() const { return salt_; }
    bool new_device() const { return new_device_; }

private:
    Handshake() = default;
    crypto::Secret x_; // this side's random scalar
    crypto::Secret w_; // the password scalar
    crypto::Bytes salt_;
    bool new_device_ = false;
    crypto::Bytes message_;
};

} // namespace linking
