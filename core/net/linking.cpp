/*
 * Lets two devices that share a password agree on keys without sending the password, then exchange
 * sealed JSON messages. A Password made from a code or from a Qr secret goes into
 * Handshake::start, which blinds a random scalar's point with it; each side sends the resulting
 * message to the other. Handshake::finish takes the peer's message, removes the blinding, hashes
 * both elements and the shared point into a transcript, and stretches that into two keys for a
 * Channel. The two sides must use opposite roles and the same salt. After that the channel's
 * counters tie the messages of each direction to their order.
 */
#include "core/net/linking.h"

#include "crypto/encoding.h"

#include <cstdio>
#include <cstdlib>

namespace linking {

namespace {

// Both devices must use these labels byte for byte. The two ids go into the hashed transcript and
// the other three are HKDF info strings, so changing one on a single side gives different keys,
// and that shows only when the first sealed message fails to open.
constexpr std::string_view id_a = "quendal link v1 E";
constexpr std::string_view id_b = "quendal link v1 N";
constexpr std::string_view e_to_n = "quendal link v1 E to N";
constexpr std::string_view n_to_e = "quendal link v1 N to E";
constexpr std::string_view password_label = "quendal link v1 password";
// One letter for the side, then the encoded point: 1 + 32 = 33 bytes, the size named in finish's
// error text.
constexpr std::size_t message_size = 1 + crypto::ed25519_point_size;

// RFC 9382's M and N for edwards25519.
constexpr std::array<std::uint8_t, 32> point_m = {
    0xd0, 0x48, 0x03, 0x2c, 0x6e, 0xa0, 0xb6, 0xd6, 0x97, 0xdd, 0xc2, 0xe8, 0x6b, 0xda, 0x85, 0xa3,
    0x3a, 0xda, 0xc9, 0x20, 0xf1, 0xbf, 0x18, 0xe1, 0xb0, 0xc6, 0xd1, 0x66, 0xa5, 0xce, 0xcd, 0xaf};
// M blinds side A's element and N side B's. start therefore adds this side's own constant, and
// finish subtracts the one of the other side.
constexpr std::array<std::uint8_t, 32> point_n = {
    0xd3, 0xbf, 0xb5, 0x18, 0xf4, 0x4f, 0x34, 0x30, 0xf2, 0x9d, 0x0c, 0x92, 0xaf, 0x50, 0x38, 0x65,
    0xa1, 0xed, 0x32, 0x81, 0xdc, 0x69, 0xb3, 0x5d, 0xd8, 0x68, 0xba, 0x85, 0xf8, 0x86, 0xc4, 0xab};

const char *const code_text_error = "a code is exactly six digits";

// The precision argument is needed because a string_view need not end in a null byte. abort runs
// no destructors, so nothing owned by the callers is wiped on this path.
[[noreturn]] void stop(std::string_view why) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(why.size()), why.data());
    std::abort();
}

// A byte string that is wiped when dropped, for intermediate values that come back as Bytes.
struct Scrubbed {
    crypto::Bytes bytes;
    ~Scrubbed() { crypto::wipe(bytes.data(), bytes.size()); }
};

// Appends len(data) as 8 little-endian bytes, then the data.
void append_field(crypto::Secret &out, crypto::ByteView data) {
    // The length in front keeps the joined fields unambiguous: "ab" then "c" hashes differently
    // from "a" then "bc". A 32-byte field starts with the byte 0x20 and seven zero bytes.
    std::uint64_t n = data.size();
    for (int i = 0; i < 8; ++i)
        out.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
    out.insert(out.end(), data.begin(), data.end());
}

// The count fills bytes 4 to 11 with the high byte first and bytes 0 to 3 stay zero. Count 258
// (0x0102) puts 1 in nonce[10] and 2 in nonce[11].
std::array<std::uint8_t, crypto::gcm_nonce_size> nonce_for(std::uint64_t count) {
    std::array<std::uint8_t, crypto::gcm_nonce_size> nonce{};
    for (int i = 0; i < 8; ++i)
        nonce[4 + i] = static_cast<std::uint8_t>(count >> (8 * (7 - i)));
    return nonce;
}

// Stretches the password to 64 bytes before reducing it modulo the group order. With an input that
// much wider than the order, the bias of the reduction is negligible.
std::expected<crypto::Secret, LinkError> password_scalar(crypto::ByteView password) {
    auto wide = crypto::hkdf({}, password, crypto::view(password_label), 64);
    if (!wide)
        return std::unexpected(LinkError::handshake("the password could not be hashed"));
    auto w = crypto::ed25519_scalar_reduce(*wide);
    if (!w)
        return std::unexpected(LinkError::handshake("the password could not be hashed"));
    return std::move(*w);
}

} // namespace

// The function object is static, so the reference returned here, which is also the default
// argument of the functions that draw, stays valid after the call.
const RandomSource &system_random() {
    static const RandomSource source =
        [](std::span<std::uint8_t> out) -> std::expected<void, std::string> {
        if (auto r = crypto::fill_random(out); !r)
            return std::unexpected(r.error().detail);
        return {};
    };
    return source;
}

// ---- passwords and codes ----

Password Password::code(std::string_view text) {
    return Password(Kind::Code, crypto::to_secret(crypto::view(text)));
}

Password Password::qr_secret(std::span<const std::uint8_t, 16> secret) {
    return Password(Kind::QrSecret, crypto::to_secret(secret));
}

// The length of a QR secret is already fixed by the 16-byte span in qr_secret, so only typed codes
// need a check. Password::code accepts whatever text it is given; a bad code is found here, when
// start calls this.
std::expected<void, LinkError> Password::check() const {
    if (kind_ == Kind::QrSecret)
        return {};
    if (bytes_.size() != 6)
        return std::unexpected(LinkError::bad_password(code_text_error));
    for (std::uint8_t b : bytes_)
        if (b < '0' || b > '9')
            return std::unexpected(LinkError::bad_password(code_text_error));
    return {};
}

std::optional<std::string> try_six_digit_code(const RandomSource &random) {
    // The largest multiple of 1,000,000 below 2^32; numbers from it up would favour low codes.
    constexpr std::uint32_t limit = 4'294'000'000u;
    for (;;) {
        std::array<std::uint8_t, 4> raw{};
        if (!random(raw))
            return std::nullopt;
        // Each byte is widened to 32 unsigned bits before its shift, as a plain int could overflow
        // when shifted by 24. The bytes 00 0F 42 47 give 1,000,007, which becomes the code
        // "000007".
        const std::uint32_t n = (std::uint32_t{raw[0]} << 24) | (std::uint32_t{raw[1]} << 16) |
                                (std::uint32_t{raw[2]} << 8) | std::uint32_t{raw[3]};
        if (n >= limit)
            continue;
        char text[8];
        std::snprintf(text, sizeof text, "%06u", static_cast<unsigned>(n % 1'000'000u));
        return text;
    }
}

std::string six_digit_code(const RandomSource &random) {
    auto code = try_six_digit_code(random);
    if (!code)
        stop("the system's random source failed; no safe code can be made");
    return std::move(*code);
}

std::expected<std::array<std::uint8_t, 16>, LinkError> random16(const RandomSource &random) {
    std::array<std::uint8_t, 16> out{};
    if (auto r = random(out); !r)
        return std::unexpected(LinkError::random(r.error()));
    return out;
}

// ---- link codes ----

std::optional<Qr> Qr::try_make(std::string person, const RandomSource &random) {
    // Built inside the optional and filled in place. Qr declares a destructor and so has no
    // implicit move; returning one by std::move, as make does, copies it, and the source wipes its
    // own secret when it goes.
    std::optional<Qr> qr(std::in_place);
    qr->person = std::move(person);
    auto pairing = random16(random);
    if (!pairing)
        return std::nullopt;
    qr->pairing = *pairing;
    auto secret = random16(random);
    if (!secret)
        return std::nullopt;
    qr->secret = *secret;
    // The drawn secret now sits in qr, whose destructor wipes it; this clears the other copy,
    // which nothing else would.
    crypto::wipe(secret->data(), secret->size());
    return qr;
}

Qr Qr::make(std::string person, const RandomSource &random) {
    auto qr = try_make(std::move(person), random);
    if (!qr)
        stop("the system's random source failed; no safe link code can be made");
    return std::move(*qr);
}

std::string Qr::to_text() const {
    return "quendal-link:1:" + person + ":" + encoding::hex(pairing) + ":" + encoding::hex(secret);
}

Qr::~Qr() {
    crypto::wipe(secret.data(), secret.size());
}

// ---- the sealed channel ----

crypto::Bytes Channel::seal(const json::Sorted &value) {
    std::string text = json::write(value);
    // The count moves on before the encryption, so a nonce is not used twice under the same key.
    // Reusing one in GCM would expose the relation between two plaintexts and break the
    // authentication.
    const auto nonce = nonce_for(sealed_);
    ++sealed_;
    auto sealed = crypto::aes_gcm_seal(seal_key_, nonce, {}, crypto::view(text));
    // The JSON text is a plain std::string, which does not clear its memory, so it is wiped here,
    // before the failure check.
    crypto::wipe(text.data(), text.size());
    // Only a failure of the library itself gets here: the key and nonce sizes are fixed.
    if (!sealed)
        stop("the pairing channel could not seal: " + sealed.error().message());
    return std::move(*sealed);
}

std::expected<json::Sorted, LinkError> Channel::open(crypto::ByteView sealed) {
    // The expected position comes from this side's own counter and not from the message. When
    // message 0 is lost and message 1 arrives, it is opened with nonce 0 and the tag fails.
    auto plain = crypto::aes_gcm_open(open_key_, nonce_for(opened_), {}, sealed);
    if (!plain)
        return std::unexpected(LinkError::wrong_code_or_tampered());
    ++opened_;
    Scrubbed text{std::move(*plain)};
    auto value = json::parse_sorted(
        std::string_view(reinterpret_cast<const char *>(text.bytes.data()), text.bytes.size()));
    if (!value)
        return std::unexpected(
            LinkError::message_error("the sealed message is not JSON: " + value.error().text));
    return std::move(*value);
}

// ---- the exchange ----

std::expected<Handshake, LinkError> Handshake::start(bool new_device, const Password &password,
                                                     crypto::ByteView salt,
                                                     const RandomSource &random) {
    if (auto ok = password.check(); !ok)
        return std::unexpected(ok.error());
    Handshake h;
    // The role picks the blinding constant and the letter here, and in finish the order of the
    // transcript and the direction of the keys. Two sides that start with the same role are
    // stopped by finish's letter check.
    h.new_device_ = new_device;
    h.salt_.assign(salt.begin(), salt.end());

    auto w = password_scalar(password.bytes());
    if (!w)
        return std::unexpected(w.error());
    h.w_ = std::move(*w);

    // Drawn 64 bytes wide for the same reason as the password scalar: reduced modulo the group
    // order, the result is close to uniform.
    crypto::Secret wide(64);
    if (auto r = random(wide); !r)
        return std::unexpected(LinkError::random(r.error()));
    auto x = crypto::ed25519_scalar_reduce(wide);
    if (!x)
        return std::unexpected(LinkError::handshake("the random scalar could not be made"));
    h.x_ = std::move(*x);

    // x*G + w*M on side A, x*G + w*N on side B.
    auto xg = crypto::ed25519_mul_base(h.x_);
    auto blind = crypto::ed25519_mul(h.w_, new_device ? point_n : point_m);
    if (!xg || !blind)
        return std::unexpected(LinkError::handshake("this side's element could not be made"));
    // w*M or w*N depends on the password alone, so it is kept in a wiping holder. The sum made
    // from it is public, as it goes into the message.
    Scrubbed w_blind{std::move(*blind)};
    auto element = crypto::ed25519_add(*xg, w_blind.bytes);
    if (!element)
        return std::unexpected(LinkError::handshake("this side's element could not be made"));
    h.message_.reserve(message_size);
    h.message_.push_back(new_device ? 'B' : 'A');
    h.message_.insert(h.message_.end(), element->begin(), element->end());
    return h;
}

std::expected<Channel, LinkError> Handshake::finish(crypto::ByteView other) && {
    // Consumed either way: the scalars go when this handshake is dropped.
    const char own_letter = new_device_ ? 'B' : 'A';
    const char other_letter = new_device_ ? 'A' : 'B';
    if (other.size() != message_size)
        return std::unexpected(LinkError::handshake(
            "the other side's message is " + std::to_string(other.size()) + " bytes, not 33"));
    // This side's own letter gets its own error, since it means that a message came back to its
    // sender or that both devices took the same role.
    if (other[0] == own_letter)
        return std::unexpected(LinkError::handshake(
            std::string("the other side's message starts with this side's letter ") + own_letter));
    if (other[0] != other_letter)
        return std::unexpected(LinkError::handshake(
            std::string("the other side's message does not start with ") + other_letter));
    const crypto::ByteView element = other.subspan(1);
    if (!crypto::ed25519_is_point(element))
        return std::unexpected(
            LinkError::handshake("the other side's element is not a point of the group"));
    if (crypto::ed25519_is_identity(element))
        return std::unexpected(LinkError::handshake("the other side's element is the identity"));
    // Multiplying by the cofactor 8 sends a point of small order to the identity. Such an element
    // would leave the shared point with nothing of the peer's scalar in it.
    auto cleared = crypto::ed25519_mul_cofactor(element);
    if (!cleared || crypto::ed25519_is_identity(*cleared))
        return std::unexpected(LinkError::handshake("the other side's element has small order"));

    // K = h*x*(element - w*unblind); the cofactor clears any small-order part of the element.
    auto unblind_w = crypto::ed25519_mul(w_, new_device_ ? point_m : point_n);
    if (!unblind_w)
        return std::unexpected(LinkError::handshake("the password element could not be made"));
    Scrubbed w_unblind{std::move(*unblind_w)};
    auto diff = crypto::ed25519_sub(element, w_unblind.bytes);
    if (!diff)
        return std::unexpected(LinkError::handshake("the other side's element does not decode"));
    Scrubbed y{std::move(*diff)};
    auto cleared_y = crypto::ed25519_mul_cofactor(y.bytes);
    if (!cleared_y)
        return std::unexpected(LinkError::handshake("the other side's element does not decode"));
    Scrubbed z{std::move(*cleared_y)};
    // Checked before multiplying by x: from the identity the product would be the identity
    // whatever x is, and the key would no longer depend on this side's secret.
    if (crypto::ed25519_is_identity(z.bytes))
        return std::unexpected(LinkError::handshake("the shared element is the identity"));
    auto product = crypto::ed25519_mul(x_, z.bytes);
    if (!product)
        return std::unexpected(LinkError::handshake("the shared element is the identity"));
    Scrubbed k{std::move(*product)};

    const crypto::ByteView own = crypto::ByteView(message_).subspan(1);
    // The transcript puts side A's element first on both devices. The new device is side B, so
    // there the received element is p_a and its own is p_b; swapped on one side, the hashes would
    // differ.
    const crypto::ByteView p_a = new_device_ ? element : own;
    const crypto::ByteView p_b = new_device_ ? own : element;
    crypto::Secret transcript;
    // The exact size: six 8-byte lengths, two 17-byte ids and four 32-byte values make 210 bytes.
    // The buffer therefore does not grow while K and w are appended, which would copy them.
    transcript.reserve(6 * 8 + id_a.size() + id_b.size() + 4 * 32);
    append_field(transcript, crypto::view(id_a));
    append_field(transcript, crypto::view(id_b));
    append_field(transcript, p_a);
    append_field(transcript, p_b);
    append_field(transcript, k.bytes);
    append_field(transcript, w_);
    Scrubbed shared{crypto::sha256(transcript)};

    const crypto::Secret prk = crypto::hkdf_extract(salt_, shared.bytes);
    auto to_new = crypto::hkdf_expand(prk, crypto::view(e_to_n), 32);
    auto to_old = crypto::hkdf_expand(prk, crypto::view(n_to_e), 32);
    crypto::wipe(x_.data(), x_.size());
    crypto::wipe(w_.data(), w_.size());
    if (!to_new || !to_old)
        return std::unexpected(LinkError::handshake("the shared key could not be stretched"));
    // A Channel takes its sealing key first. The new device seals with the key towards the old one
    // and opens with the other, and the device in use does the reverse, so what one seals the
    // other can open.
    if (new_device_)
        return Channel(std::move(*to_old), std::move(*to_new));
    return Channel(std::move(*to_new), std::move(*to_old));
}

} // namespace linking
