// Link passwords, codes and link code texts, the SPAKE2 exchange and the sealed channel.
#include "core/net/linking.h"

#include "crypto/encoding.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>

namespace {

using crypto::Bytes;
using linking::Channel;
using linking::Handshake;
using linking::LinkError;
using linking::Password;

// Takes valid hex only, because the result is dereferenced without a check.
Bytes h(std::string_view hex) {
    return *encoding::hex_decode(hex);
}
std::string hx(crypto::ByteView b) {
    return encoding::hex(b);
}
// Counts upwards from `from`, so range(0xa0, 16) gives the bytes a0 to af. Recognisable runs like
// this show in the results which draw a byte came from.
Bytes range(int from, int count) {
    Bytes out;
    for (int i = 0; i < count; ++i)
        out.push_back(static_cast<std::uint8_t>(from + i));
    return out;
}
Bytes concat(Bytes a, const Bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Hands out the queued bytes in order; fails once they run out. `taken` counts the bytes given.
struct Queue {
    std::deque<std::uint8_t> bytes;
    std::size_t taken = 0;
};
// The source shares ownership of the queue, so a test can pass it on and still read `taken`
// through its own pointer afterwards.
linking::RandomSource queued(std::shared_ptr<Queue> q) {
    return [q](std::span<std::uint8_t> out) -> std::expected<void, std::string> {
        // A request larger than what is left fails before any byte is handed out, so the queue and
        // `taken` stay as they were.
        if (q->bytes.size() < out.size())
            return std::unexpected("the test source ran dry");
        for (auto &b : out) {
            b = q->bytes.front();
            q->bytes.pop_front();
        }
        q->taken += out.size();
        return {};
    };
}
std::shared_ptr<Queue> queue_of(const Bytes &b) {
    auto q = std::make_shared<Queue>();
    q->bytes.assign(b.begin(), b.end());
    return q;
}
// Lays out each number as four bytes, highest first, which is the order six_digit_code reads them
// in: 42 becomes 00 00 00 2a.
std::shared_ptr<Queue> queue_of_numbers(const std::vector<std::uint32_t> &numbers) {
    Bytes b;
    for (std::uint32_t n : numbers)
        for (int shift = 24; shift >= 0; shift -= 8)
            b.push_back(static_cast<std::uint8_t>(n >> shift));
    return queue_of(b);
}
linking::RandomSource failing() {
    return [](std::span<std::uint8_t>) -> std::expected<void, std::string> {
        return std::unexpected("the source is closed");
    };
}

struct Pair {
    Channel e;
    Channel n;
};

// Runs both sides' exchange: E with (code_e, salt_e), N with (code_n, salt_n).
Pair link(const Password &pe, std::string_view salt_e, const Password &pn,
          std::string_view salt_n) {
    // The flag says whether this side is the new device: E passes false and sends the letter A, N
    // passes true and sends B.
    auto e = Handshake::start(false, pe, crypto::view(salt_e));
    auto n = Handshake::start(true, pn, crypto::view(salt_n));
    // Both messages are copied out first, because finish is called on the moved handshake and uses
    // it up.
    const Bytes to_n = e.value().message(), to_e = n.value().message();
    EXPECT_EQ(to_n.size(), 33u);
    EXPECT_EQ(to_e.size(), 33u);
    EXPECT_EQ(to_n[0], 'A');
    EXPECT_EQ(to_e[0], 'B');
    auto ce = std::move(e.value()).finish(to_e);
    auto cn = std::move(n.value()).finish(to_n);
    return {std::move(ce.value()), std::move(cn.value())};
}
Pair link(std::string_view code, std::string_view salt) {
    return link(Password::code(code), salt, Password::code(code), salt);
}

json::Sorted js(std::string_view text) {
    return json::parse_sorted(text).value();
}

const std::array<std::uint8_t, 16> secret16 = {1, 2,  3,  4,  5,  6,  7,  8,
                                               9, 10, 11, 12, 13, 14, 15, 16};

TEST(LinkPassword, CodeIsExactlySixAsciiDigits) {
    for (const char *good : {"000000", "123456", "999999", "012345"})
        EXPECT_TRUE(Password::code(good).check()) << good;
    // The last two are six digits each in Unicode but take 12 and 18 bytes in UTF-8, so neither a
    // count of characters nor a wider idea of a digit may let them through.
    const char *bad[] = {"12345",
                         "1234567",
                         " 12345",
                         "12345a",
                         "+12345",
                         "12 345",
                         "",
                         "\xd9\xa0\xd9\xa1\xd9\xa2\xd9\xa3\xd9\xa4\xd9\xa5", // Arabic-Indic
                         "１２３４５６"};                                    // full-width
    for (const char *text : bad) {
        auto r = Password::code(text).check();
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(r.error(), LinkError::bad_password("a code is exactly six digits"));
        EXPECT_EQ(r.error().message(), "the linking password is not valid: a code is exactly "
                                       "six digits");
        // start refuses it the same way, before drawing anything.
        auto q = queue_of(range(0, 64));
        auto s = Handshake::start(true, Password::code(text), crypto::view("code"), queued(q));
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error(), r.error());
        EXPECT_EQ(q->taken, 0u);
    }
    auto secret = Password::qr_secret(secret16);
    EXPECT_TRUE(secret.check());
    EXPECT_EQ(secret.kind(), Password::Kind::QrSecret);
    EXPECT_EQ(hx(secret.bytes()), hx(secret16));
    // A code enters the exchange as its ASCII digits, not as a number, so leading zeros count:
    // "123456" is the bytes 31 to 36.
    EXPECT_EQ(hx(Password::code("123456").bytes()), "313233343536");
}

TEST(LinkCodes, SixDigitsFromTheSource) {
    // A code is the draw modulo 1,000,000, padded to six digits: 3,000,123,456 gives 123456.
    // 4,294,000,000 is the largest multiple of a million that fits in 32 bits. Keeping the 967,296
    // draws from there up would make the codes 000000 to 967295 slightly more likely than the
    // rest. `taken` grows by four for each draw, so 12 means that two were thrown away.
    struct Case {
        std::vector<std::uint32_t> draws;
        const char *code;
        std::size_t taken;
    } cases[] = {
        {{4'293'999'999u}, "999999", 4},
        {{0u}, "000000", 4},
        {{42u}, "000042", 4},
        {{99'999u}, "099999", 4},
        {{3'000'123'456u}, "123456", 4},
        // 4,294,000,000 and above are drawn again.
        {{4'294'000'000u, 7u}, "000007", 8},
        {{0xffff'ffffu, 4'294'000'001u, 1'000'123u}, "000123", 12},
    };
    for (const auto &c : cases) {
        auto q = queue_of_numbers(c.draws);
        EXPECT_EQ(linking::six_digit_code(queued(q)), c.code);
        EXPECT_EQ(q->taken, c.taken) << c.code;
    }
    // With no argument the default source is used, so only the shape of the code can be checked.
    const std::string drawn = linking::six_digit_code();
    ASSERT_EQ(drawn.size(), 6u);
    EXPECT_TRUE(Password::code(drawn).check());
}

TEST(LinkCodes, Random16) {
    auto q = queue_of(range(0x30, 16));
    auto r = linking::random16(queued(q));
    ASSERT_TRUE(r);
    EXPECT_EQ(hx(*r), "303132333435363738393a3b3c3d3e3f");
    auto failed = linking::random16(failing());
    ASSERT_FALSE(failed);
    // The source's own text is carried into the error, so the cause stays visible.
    EXPECT_EQ(failed.error(), LinkError::random("the source is closed"));
    EXPECT_EQ(failed.error().message(), "the system's random source failed: the source is closed");
    // Two default draws of 128 bits being equal by chance is too unlikely to matter.
    EXPECT_NE(*linking::random16(), *linking::random16());
}

TEST(LinkCodesDeathTest, FailingSourceStops) {
    // The threadsafe style runs the test program anew for each death check instead of going on in
    // a forked copy, which matters if other threads are running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(linking::six_digit_code(failing()),
                 "the system's random source failed; no safe code can be made");
    EXPECT_DEATH(linking::Qr::make("p", failing()),
                 "the system's random source failed; no safe link code can be made");
    // The secret is drawn after the pairing: a source that fails then stops the program too.
    EXPECT_DEATH(linking::Qr::make("p", queued(queue_of(range(0, 16)))),
                 "no safe link code can be made");
}

TEST(LinkCodes, TheTryingDrawsGiveNoneWhenTheSourceFails) {
    EXPECT_FALSE(linking::try_six_digit_code(failing()));
    EXPECT_FALSE(linking::Qr::try_make("p", failing()));
    // The secret is drawn after the pairing: a source that fails then gives none too.
    EXPECT_FALSE(linking::Qr::try_make("p", queued(queue_of(range(0, 16)))));
    // The first number is in the range that is drawn again, so the code comes from the second one,
    // 42. The trying form must skip draws just as six_digit_code does.
    auto q = queue_of_numbers({4'294'000'000u, 42u});
    EXPECT_EQ(linking::try_six_digit_code(queued(q)), "000042");
    // Sixteen bytes go to the pairing and the next sixteen to the secret, so the secret has to be
    // a0 to af.
    auto both = queue_of(concat(range(0x00, 16), range(0xa0, 16)));
    auto qr = linking::Qr::try_make("p", queued(both));
    ASSERT_TRUE(qr);
    EXPECT_EQ(hx(qr->secret), "a0d2eebaa5bcf54bff675019b79e54f3");
}

TEST(LinkQr, Text) {
    const std::string person = "0123456789abcdef0123456789abcdef";
    auto q = queue_of(concat(range(0x00, 16), range(0xa0, 16)));
    const auto qr = linking::Qr::make(person, queued(q));
    EXPECT_EQ(qr.person, person);
    EXPECT_EQ(hx(qr.pairing), "009e604a6e419cd6a010ed980eea3d8a");
    EXPECT_EQ(hx(qr.secret), "a0d2eebaa5bcf54bff675019b79e54f3");
    const std::string text = qr.to_text();
    // The length is fixed: 12 characters of prefix, a one-digit version, three fields of 32
    // characters and four colons make 113. This relies on the person being 32 characters long.
    EXPECT_EQ(text.size(), 113u);
    EXPECT_EQ(text, "quendal-link:1:0123456789abcdef0123456789abcdef:"
                    "009e604a6e419cd6a010ed980eea3d8a:a0d2eebaa5bcf54bff675019b79e54f3");
    const auto drawn = linking::Qr::make(person);
    EXPECT_NE(drawn.pairing, drawn.secret);
    EXPECT_EQ(drawn.to_text().size(), 113u);
}

TEST(LinkHandshake, SameCodeAndSaltAgree) {
    // The salt is "code" or a pairing in hex, and the password a typed code or a QR secret; the
    // exchange must work alike for these combinations.
    struct Case {
        Password password;
        const char *salt;
    } cases[] = {
        {Password::code("123456"), "code"},
        {Password::code("000001"), "009e604a6e419cd6a010ed980eea3d8a"},
        {Password::qr_secret(secret16), "009e604a6e419cd6a010ed980eea3d8a"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.salt);
        auto [e, n] = link(c.password, c.salt, c.password, c.salt);
        // What one side seals with, the other opens with, and the two directions have different
        // keys. Both sides number their messages from 0, so one shared key would use the same
        // AES-GCM nonce twice, which breaks its protection.
        EXPECT_EQ(hx(e.seal_key()), hx(n.open_key()));
        EXPECT_EQ(hx(e.open_key()), hx(n.seal_key()));
        EXPECT_NE(hx(e.seal_key()), hx(e.open_key()));
        EXPECT_EQ(e.seal_key().size(), 32u);
        // Messages both ways, interleaved.
        for (int i = 0; i < 3; ++i) {
            const auto hello = js(R"({"t":"hello","i":)" + std::to_string(i) + "}");
            auto at_n = n.open(e.seal(hello));
            ASSERT_TRUE(at_n) << at_n.error().debug();
            EXPECT_EQ(*at_n, hello);
            const auto ready = js(R"({"t":"ready","n":[)" + std::to_string(i) + "]}");
            auto at_e = e.open(n.seal(ready));
            ASSERT_TRUE(at_e) << at_e.error().debug();
            EXPECT_EQ(*at_e, ready);
        }
        // Each channel counts sent and received messages separately, so the interleaving above
        // does not disturb either count.
        EXPECT_EQ(e.sealed(), 3u);
        EXPECT_EQ(n.opened(), 3u);
        EXPECT_EQ(n.sealed(), 3u);
        EXPECT_EQ(e.opened(), 3u);
    }
    // Fresh scalars each time: the same code never gives the same keys twice.
    auto first = link("123456", "code");
    auto second = link("123456", "code");
    EXPECT_NE(hx(first.e.seal_key()), hx(second.e.seal_key()));
}

TEST(LinkHandshake, DifferentCodeOrSaltFailsAtTheFirstOpen) {
    // The last case has salts that differ only in their final hex digit. A mismatch cannot be seen
    // during the exchange itself: both finish calls inside link succeed, and only the keys differ.
    struct Case {
        const char *code_e, *salt_e, *code_n, *salt_n;
    } cases[] = {
        {"123456", "code", "123457", "code"},
        {"123456", "code", "123456", "009e604a6e419cd6a010ed980eea3d8a"},
        {"123456", "009e604a6e419cd6a010ed980eea3d8a", "123456",
         "000102030405060708090a0b0c0d0e0e"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.code_n) + " " + c.salt_n);
        auto [e, n] = link(Password::code(c.code_e), c.salt_e, Password::code(c.code_n), c.salt_n);
        const auto hello = js(R"({"t":"hello"})");
        auto at_n = n.open(e.seal(hello));
        ASSERT_FALSE(at_n);
        EXPECT_EQ(at_n.error(), LinkError::wrong_code_or_tampered());
        EXPECT_EQ(at_n.error().message(),
                  "linking failed: the code was wrong or the message was changed");
        // The other direction must fail as well, since neither side may end up with a key the
        // other one holds.
        auto at_e = e.open(n.seal(hello));
        ASSERT_FALSE(at_e);
        EXPECT_EQ(at_e.error(), LinkError::wrong_code_or_tampered());
        // A failed open leaves the count where it was.
        EXPECT_EQ(n.opened(), 0u);
        EXPECT_EQ(e.opened(), 0u);
    }
}

TEST(LinkHandshake, GoldenVector) {
    // E draws the bytes 00..3f, N the bytes 40..7f; code "123456", salt "code".
    auto e = Handshake::start(false, Password::code("123456"), crypto::view("code"),
                              queued(queue_of(range(0x00, 64))));
    auto n = Handshake::start(true, Password::code("123456"), crypto::view("code"),
                              queued(queue_of(range(0x40, 64))));
    ASSERT_TRUE(e && n);
    // The first byte is the side's letter, 41 for A and 42 for B, and the 32 bytes after it are
    // the element.
    EXPECT_EQ(hx(e->message()),
              "41f04cc5d5bcddb576a28db7eef5f00e14d268945289a897e809712e9bf95cb121");
    EXPECT_EQ(hx(n->message()),
              "423e7de6c9d91c612f57228abc706a6ba32cf6999919a6180d6746f6e453363ed7");
    EXPECT_EQ(hx(e->salt()), hx(crypto::view("code")));
    EXPECT_FALSE(e->new_device());
    EXPECT_TRUE(n->new_device());
    const Bytes to_n = e->message(), to_e = n->message();
    auto ce = std::move(*e).finish(to_e);
    auto cn = std::move(*n).finish(to_n);
    ASSERT_TRUE(ce && cn);
    const std::string e_to_n = "330c67e1ded00201f7be74b30dc3060d162ae3a47b3346f409d2070ac3190932";
    const std::string n_to_e = "0d9540033c593688fab8d8e3c5d57494de6b3c30010be35a9ff26945ed538624";
    EXPECT_EQ(hx(ce->seal_key()), e_to_n);
    EXPECT_EQ(hx(ce->open_key()), n_to_e);
    EXPECT_EQ(hx(cn->seal_key()), n_to_e);
    EXPECT_EQ(hx(cn->open_key()), e_to_n);
    // The order of these two seals matters, because the nonce comes from the message count: the
    // first is message 0 and the second message 1. Each is 16 bytes longer than its JSON text, 2 +
    // 16 = 18 and 13 + 16 = 29.
    EXPECT_EQ(hx(ce->seal(json::Sorted::object())), "f0a939023eb7d2d29046d4d18feff5a06ac9");
    EXPECT_EQ(hx(ce->seal(js(R"({"t":"hello"})"))),
              "6d341ca807e6da3314f68a11b45a17036f51317358bc1fd6ed7b863f60");
}

TEST(LinkHandshake, FinishRefusesBadMessages) {
    // order8 is a point of small order, and identity is the neutral element, with y = 1 in
    // little-endian form. Both are valid encodings, so they have to be refused by checks of their
    // own after decoding.
    const Bytes order8 = h("c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a");
    const Bytes identity = h("0100000000000000000000000000000000000000000000000000000000000000");
    const Bytes n_point = h("d3bfb518f44f3430f29d0c92af503865a1ed3281dc69b35dd868ba85f886c4ab");
    // w*N for the code "123456": an element that cancels against the password's blinding.
    const auto wide =
        *crypto::hkdf({}, crypto::view("123456"), crypto::view("quendal link v1 password"), 64);
    // The password is stretched to 64 bytes and reduced to the scalar w, as the handshake does it.
    // E takes w*N away from what it receives, so receiving w*N itself leaves the identity whatever
    // E's own scalar is, and the shared element would be known beforehand.
    const Bytes w_n = *crypto::ed25519_mul(*crypto::ed25519_scalar_reduce(wide), n_point);
    const Bytes b = {'B'};

    auto honest_n = Handshake::start(true, Password::code("123456"), crypto::view("code"));
    ASSERT_TRUE(honest_n);
    const Bytes from_n = honest_n->message();
    // Dropping the letter leaves the bare element, which the cases below put behind other letters
    // or change.
    const Bytes n_element(from_n.begin() + 1, from_n.end());

    // Two cases share this text. One encodes y = 2, which is not on the curve; the other is the
    // field prime itself, ed ff ... ff 7f, which stands for y = 0 in a form that is not reduced.
    const std::string not_a_point = "the other side's element is not a point of the group";
    const std::string cancels = "the shared element is the identity";
    // A small-order part does not count: added to an honest element it is accepted, and added to
    // w*N it still ends in the identity and is refused. Only an element that is nothing but small
    // order gets its own refusal. The length cases report the size received, and the empty message
    // shows that the length is checked before the first byte is read.
    struct Case {
        const char *what;
        Bytes message;
        std::string refusal; // empty when the message is accepted
    } cases[] = {
        {"the other side's honest message", from_n, ""},
        {"an element with a small-order part", concat(b, *crypto::ed25519_add(n_element, order8)),
         ""},
        {"this side's letter", concat({'A'}, n_element),
         "the other side's message starts with this side's letter A"},
        {"another letter", concat({'C'}, n_element),
         "the other side's message does not start with B"},
        {"32 bytes", Bytes(from_n.begin(), from_n.end() - 1),
         "the other side's message is 32 bytes, not 33"},
        {"34 bytes", concat(from_n, {0}), "the other side's message is 34 bytes, not 33"},
        {"no bytes", {}, "the other side's message is 0 bytes, not 33"},
        {"not on the curve", concat(b, h("02" + std::string(62, '0'))), not_a_point},
        {"not canonical", concat(b, h("ed" + std::string(60, 'f') + "7f")), not_a_point},
        {"small order", concat(b, order8), "the other side's element has small order"},
        {"the identity", concat(b, identity), "the other side's element is the identity"},
        {"w*N", concat(b, w_n), cancels},
        {"w*N plus a small-order point", concat(b, *crypto::ed25519_add(w_n, order8)), cancels},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // finish uses up the handshake, so each case starts a new one. N's one message serves them
        // all, since it does not depend on E's.
        auto e = Handshake::start(false, Password::code("123456"), crypto::view("code"));
        ASSERT_TRUE(e);
        auto r = std::move(*e).finish(c.message);
        if (c.refusal.empty()) {
            // The streamed part runs only if the expectation fails, so error() is not called on a
            // result that holds a value.
            EXPECT_TRUE(r) << r.error().debug();
            continue;
        }
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), LinkError::handshake(c.refusal));
        EXPECT_EQ(r.error().message(), "linking failed: " + c.refusal);
    }

    // Side N refuses "B" and wants "A".
    auto n = Handshake::start(true, Password::code("123456"), crypto::view("code"));
    ASSERT_TRUE(n);
    // The element is an honest one, so the letter alone causes the refusal. It stops a side from
    // accepting its own kind of message sent back to it.
    auto own = std::move(*n).finish(concat(b, n_element));
    ASSERT_FALSE(own);
    EXPECT_EQ(own.error(),
              LinkError::handshake("the other side's message starts with this side's letter B"));

    // A random source that fails while the scalar is drawn.
    auto failed =
        Handshake::start(false, Password::code("123456"), crypto::view("code"), failing());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), LinkError::random("the source is closed"));
}

TEST(LinkChannel, MessagesOpenOnlyOnceAndInOrder) {
    auto [e, n] = link("654321", "code");
    const Bytes m0 = e.seal(js(R"({"i":0})"));
    const Bytes m1 = e.seal(js(R"({"i":1})"));
    const Bytes m2 = e.seal(js(R"({"i":2})"));
    Bytes changed = m0;
    // One flipped bit in the sealed bytes is enough for the tag check to fail.
    changed[0] ^= 1;

    // The receiver tries each message with the nonce of the next number it expects, and moves on
    // only when one opens. That is why m1 and m2 fail when they come too early and still open
    // later, while m0 never opens a second time.
    struct Step {
        const Bytes *message;
        bool opens;
        std::uint64_t opened_after;
    } steps[] = {
        {&m1, false, 0},      // reordered
        {&changed, false, 0}, // changed
        {&m0, true, 1},       //
        {&m0, false, 1},      // repeated
        {&m2, false, 1},      // m1 dropped
        {&m1, true, 2},       //
        {&m2, true, 3},
    };
    for (const auto &s : steps) {
        auto r = n.open(*s.message);
        EXPECT_EQ(r.has_value(), s.opens) << s.opened_after;
        if (r)
            EXPECT_EQ((*r)["i"], s.opened_after - 1);
        else
            EXPECT_EQ(r.error(), LinkError::wrong_code_or_tampered());
        EXPECT_EQ(n.opened(), s.opened_after);
    }
    // Fifteen bytes are shorter than the 16-byte tag, so this must be refused without reading past
    // the end.
    EXPECT_FALSE(n.open(Bytes(15, 0)));
    EXPECT_EQ(n.opened(), 3u);
}

TEST(LinkChannel, SealedForm) {
    auto [e, n] = link("654321", "code");
    const Bytes empty = e.seal(json::Sorted::object());
    // Two bytes of JSON, {}, plus the 16-byte tag; the nonce is not sent, as both sides work it
    // out from their counts.
    EXPECT_EQ(empty.size(), 18u);
    // Message 1 uses the nonce 00 00 00 00 then 1 as 8 big-endian bytes; keys come out sorted.
    const Bytes second = e.seal(js(R"({"b":1,"a":[true,null]})"));
    // Opened here with the cipher directly and no associated data, so the test pins the nonce and
    // the JSON text instead of trusting the channel to agree with itself.
    auto plain = crypto::aes_gcm_open(e.seal_key(), h("000000000000000000000001"), {}, second);
    ASSERT_TRUE(plain);
    EXPECT_EQ(std::string(plain->begin(), plain->end()), R"({"a":[true,null],"b":1})");
    EXPECT_EQ(e.sealed(), 2u);
    EXPECT_TRUE(n.open(empty));
    EXPECT_TRUE(n.open(second));

    // Any JSON value opens; the callers check its shape.
    for (const char *text : {"42", R"("text")", "[]"}) {
        auto r = n.open(e.seal(js(text)));
        ASSERT_TRUE(r) << text;
        EXPECT_EQ(*r, js(text));
    }
}

TEST(LinkChannel, PlaintextThatIsNotJson) {
    auto [e, n] = link("654321", "code");
    // Sealed with the cipher directly, because the channel's own seal takes only JSON values. The
    // key and the all-zero nonce are those of E's message 0, so N accepts the seal and fails only
    // at the parsing.
    const auto sealed = *crypto::aes_gcm_seal(e.seal_key(), h("000000000000000000000000"), {},
                                              crypto::view("not json"));
    auto r = n.open(sealed);
    ASSERT_FALSE(r);
    // This is a different kind from a wrong code: the keys did agree, and only the content is bad.
    EXPECT_EQ(r.error().kind(), LinkError::Kind::Message);
    EXPECT_TRUE(r.error().text().starts_with("the sealed message is not JSON: "))
        << r.error().text();
    EXPECT_TRUE(r.error().message().starts_with(
        "the linking message is not valid: the sealed message is not JSON: "));
    // The message did open, so the count moved on: N now opens E's message 1.
    EXPECT_EQ(n.opened(), 1u);
    e.seal(json::Sorted::object()); // E's message 0, never delivered
    EXPECT_TRUE(n.open(e.seal(js(R"({"t":"ready"})"))));
}

} // namespace
