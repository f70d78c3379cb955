// Answer readers, encodings, addresses, errors and the HTTP refusal reader.
#include "core/net/fields.h"
#include "core/net/login.h"
#include "core/net/net.h"

#include <gtest/gtest.h>

#include <variant>

namespace {

// Wraps one JSON value as the member "k" of an object, so "null" becomes {"k":null} and the
// readers meet it as they would in a whole answer. The unchecked value() means that a case whose
// text is not JSON throws rather than passing as a refusal.
json::Sorted answer(const char *value_json) {
    return json::parse_sorted(std::string("{\"k\":") + value_json + "}").value();
}

template <class T> using Want = std::variant<T, std::string>; // a value, or the error text

// Reads "k" and compares the result with whichever side of `want` is filled: the value itself, or
// the detail text that must follow the Protocol prefix. The parsed answer stays in a named
// variable because a reader may return a string_view. A failed ASSERT leaves only this helper, so
// the caller's loop goes on to its next case.
template <class T, class F> void check_reader(F read, const char *in, const Want<T> &want) {
    auto a = answer(in);
    auto got = read(a, "k");
    if (auto *v = std::get_if<T>(&want)) {
        ASSERT_TRUE(got) << in << ": " << got.error().message();
        EXPECT_EQ(*got, *v) << in;
    } else {
        ASSERT_FALSE(got) << in;
        EXPECT_EQ(got.error().kind(), net::Error::Kind::Protocol);
        EXPECT_EQ(got.error().message(),
                  "the server sent something unexpected: " + std::get<std::string>(want))
            << in;
    }
}

TEST(AnswerReaders, AcceptOnlyTheirKindOfValue) {
    const std::string no_whole = "an answer has no whole number k";
    // The form of the number decides, not its value: 2.0 and 1e3 are refused although both are
    // whole. 18446744073709551615 is 2^64 - 1, the largest value that fits.
    struct U64 {
        const char *in;
        Want<std::uint64_t> want;
    } u64[] = {{"0", 0u},          {"18446744073709551615", 18446744073709551615u},
               {"-1", no_whole},   {"1.5", no_whole},
               {"2.0", no_whole},  {"1e3", no_whole},
               {"\"5\"", no_whole}};
    for (const auto &c : u64)
        check_reader<std::uint64_t>(net::field_u64, c.in, c.want);

    // 4294967295 is 2^32 - 1. One more is still a whole number, so it gets the "too large" text
    // with the value in it, while -3 already fails as not being a whole number.
    struct Count {
        const char *in;
        Want<std::uint32_t> want;
    } counts[] = {{"4294967295", 4294967295u},
                  {"4294967296", std::string("an answer's k is too large: 4294967296")},
                  {"-3", no_whole}};
    for (const auto &c : counts)
        check_reader<std::uint32_t>(net::count_field, c.in, c.want);

    using Ms = std::optional<std::int64_t>;
    // Null is an empty optional here, not an error, and negative numbers are allowed.
    // 9223372036854775807 is 2^63 - 1; one more no longer fits and gets the same text as 1.5,
    // while a quoted number gets the "not a number" text.
    struct OptMs {
        const char *in;
        Want<Ms> want;
    } ms[] = {{"null", Ms{}},
              {"-5", Ms{-5}},
              {"9223372036854775807", Ms{9223372036854775807}},
              {"1.5", std::string("an answer's k is not a whole number")},
              {"9223372036854775808", std::string("an answer's k is not a whole number")},
              {"\"7\"", std::string("an answer's k is not a number")}};
    for (const auto &c : ms)
        check_reader<Ms>(net::opt_field_ms, c.in, c.want);

    using B = std::optional<bool>;
    // Null, false and true stay three distinct results, and the number 1 is not converted to true.
    struct OptBool {
        const char *in;
        Want<B> want;
    } bools[] = {{"null", B{}},
                 {"false", B{false}},
                 {"true", B{true}},
                 {"1", std::string("an answer's k is not true or false")}};
    for (const auto &c : bools)
        check_reader<B>(net::opt_field_bool, c.in, c.want);

    // Both sides are spelled out as string_view and std::string because a bare literal converts to
    // either, which would leave the variant ambiguous.
    struct Text {
        const char *in;
        Want<std::string_view> want;
    } texts[] = {{"\"x\"", std::string_view("x")}, {"3", std::string("an answer has no text k")}};
    for (const auto &c : texts)
        check_reader<std::string_view>(net::field_str, c.in, c.want);

    // A value that is not text fails with the same words as field_str; text that does not decode
    // gets its own. "YW-j" uses the dash of the URL-safe alphabet, which is refused.
    struct Bytes64 {
        const char *in;
        Want<net::Bytes> want;
    } bytes[] = {{"\"YWI=\"", net::Bytes{'a', 'b'}},
                 {"\"YW-j\"", std::string("the k in an answer is not base64")},
                 {"[]", std::string("an answer has no text k")}};
    for (const auto &c : bytes)
        check_reader<net::Bytes>(net::frame_bytes, c.in, c.want);

    // Missing keys and answers that are not objects read as null.
    auto empty = json::parse_sorted("{}").value();
    EXPECT_EQ(net::opt_field_ms(empty, "k").value(), std::nullopt);
    // A required reader turns that null into an error, so a list in place of the object is refused
    // like a missing key.
    EXPECT_FALSE(net::field_u64(json::parse_sorted("[1]").value(), "k"));
}

// One leading plus is accepted, but a sign without digits, a second sign, spaces, fractions and
// hex prefixes are not. 18446744073709551616 is 2^64 and must give no value rather than wrap round
// to 0.
TEST(AnswerReaders, DecimalTexts) {
    const std::pair<const char *, std::optional<std::uint64_t>> cases[] = {
        {"0", 0},
        {"+7", 7},
        {"18446744073709551615", 18446744073709551615ull},
        {"18446744073709551616", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"++1", std::nullopt},
        {"-1", std::nullopt},
        {" 1", std::nullopt},
        {"1.0", std::nullopt},
        {"0x1", std::nullopt},
    };
    for (const auto &[in, want] : cases)
        EXPECT_EQ(net::decimal_u64(in), want) << in;
}

TEST(Encodings, Base64AndHexFollowTheirAcceptanceRules) {
    auto bytes = [](std::string_view s) { return net::Bytes(s.begin(), s.end()); };
    struct Enc {
        net::Bytes in;
        std::string b64;
    } enc[] = {{{}, ""}, {{0}, "AA=="}, {bytes("abc"), "YWJj"}, {bytes("ab"), "YWI="}};
    for (const auto &c : enc)
        EXPECT_EQ(net::b64(c.in), c.b64);

    // Only the standard alphabet in whole groups of four is accepted, and padding may only end the
    // text. "YW=j" does pass: one '=' in third place makes the group two bytes long. Y is 24 and W
    // is 22, so the bits 011000 010110 followed by zeros give 0x61 0x60, and the j adds nothing to
    // the result.
    struct Dec {
        std::string in;
        std::optional<net::Bytes> want;
    } dec[] = {{"", net::Bytes{}},     {"YWJj", bytes("abc")},    {"YWI=", bytes("ab")},
               {"YQ==", bytes("a")},   {"YWJ", std::nullopt},     {"YW=j", net::Bytes{0x61, 0x60}},
               {"Y=Jj", std::nullopt}, {"YWJj\n", std::nullopt},  {"YW-j", std::nullopt},
               {"YW_j", std::nullopt}, {"YQ==YWJj", std::nullopt}};
    for (const auto &c : dec)
        EXPECT_EQ(net::b64_decode(c.in), c.want) << c.in;

    // Each byte gives two lower-case digits, with a leading zero kept: 0 is 00, 171 is ab and 255
    // is ff.
    EXPECT_EQ(net::hex(net::Bytes{0, 171, 255}), "00abff");
    EXPECT_EQ(net::hex(net::Bytes{}), "");
    // Decoding takes both letter cases, unlike encoding, which writes lower case. An odd number of
    // digits or a character outside the hex digits gives no value, while an empty text gives empty
    // bytes.
    struct Hex {
        std::string in;
        std::optional<net::Bytes> want;
    } hex[] = {{"00ABff", net::Bytes{0, 171, 255}},
               {"", net::Bytes{}},
               {"abc", std::nullopt},
               {"0g", std::nullopt}};
    for (const auto &c : hex)
        EXPECT_EQ(net::hex_decode(c.in), c.want) << c.in;
}

TEST(Addresses, ServerBaseAndWebsocketBase) {
    struct Case {
        std::string in;
        std::optional<std::string> base;
    } cases[] = {{"https://relay.example///", "https://relay.example"},
                 {"http://", std::nullopt}, // trailing slashes go first: "http:" is left
                 {"http://127.0.0.1:8080/x/", "http://127.0.0.1:8080/x"},
                 {"relay.example", std::nullopt},
                 {"HTTPS://relay.example", std::nullopt},
                 {"", std::nullopt},
                 {"///", std::nullopt}};
    for (const auto &c : cases) {
        auto got = net::server_base(c.in);
        if (c.base) {
            EXPECT_EQ(got.value(), *c.base);
        } else {
            ASSERT_FALSE(got);
            auto shown = c.in;
            while (!shown.empty() && shown.back() == '/')
                shown.pop_back();
            EXPECT_EQ(got.error().message(), "the connection failed: the server address must "
                                             "start with http:// or https://, not \"" +
                                                 shown + "\"");
        }
    }
    // Only the scheme changes, https to wss and http to ws; host, port and path are carried over.
    EXPECT_EQ(net::ws_base("https://relay.example/q").value(), "wss://relay.example/q");
    EXPECT_EQ(net::ws_base("http://127.0.0.1:9").value(), "ws://127.0.0.1:9");
    EXPECT_FALSE(net::ws_base("ftp://x"));
}

TEST(Errors, DisplayTexts) {
    // Close code 4401 has a text of its own in place of the general one, which shows the code in
    // brackets.
    EXPECT_EQ(net::close_error(4401, "unknown device").message(),
              "this device is not known to quendal: unknown device");
    EXPECT_EQ(net::close_error(1000, "bye").message(),
              "the server closed the connection (1000): bye");
    // Without a close code the brackets go too. An empty reason still leaves the colon and the
    // space at the end.
    EXPECT_EQ(net::close_error(std::nullopt, "").message(), "the server closed the connection: ");
    EXPECT_EQ(net::http_error("timed out").message(),
              "the connection failed: the HTTP call failed: timed out");
    EXPECT_EQ(net::Error::store(store::StoreError::db("x")).message(), "store: x");
    EXPECT_EQ(net::Error::link(linking::LinkError::wrong_code_or_tampered()).message(),
              "linking failed: the code was wrong or the message was changed");
    // The debug form puts a kind's text in brackets and shows a kind without text as its bare
    // name.
    EXPECT_EQ(linking::LinkError::qr("x").debug(), "Qr(x)");
    EXPECT_EQ(linking::LinkError::needs_newer().debug(), "NeedsNewer");
    EXPECT_EQ(net::Error::file("x").message(), "the file is not valid: x");
    // The person is whatever stands before the slash. "/x" therefore gives an empty person and no
    // error, and only a text without a slash is refused.
    EXPECT_EQ(net::person_of("alice/agent.0123456789ab.laptop").value(), "alice");
    EXPECT_EQ(net::person_of("/x").value(), "");
    EXPECT_EQ(net::person_of("alice").error().message(),
              "the server sent something unexpected: not an identity: \"alice\"");
    // The suffix is added to the whole file name and the directory is kept.
    EXPECT_EQ(net::sidecar("/d/kept/file1", ".part"), std::filesystem::path("/d/kept/file1.part"));
}

TEST(Replies, ReadLeniently) {
    // The err here is a number, not text, so it reads as absent and the reply counts as ok, even
    // though refused is set. With no ok member in the answer, its value is JSON null.
    auto r = net::Reply::from_value(
        json::parse_sorted(
            R"({"t":"re","id":4,"err":5,"refused":"r","roomEpoch":"e","retryAfter":1500})")
            .value());
    EXPECT_EQ(r.id, 4u);
    EXPECT_EQ(r.err, std::nullopt);
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r.ok().value()->is_null());
    EXPECT_EQ(r.refused, "r");
    EXPECT_EQ(r.room_epoch, "e");
    EXPECT_EQ(r.room_group, std::nullopt);
    EXPECT_EQ(r.retry_after, 1500);
    // A fractional retryAfter is dropped instead of failing the reply, while a negative whole
    // number is passed on as it is, so callers can meet -3.
    EXPECT_EQ(
        net::Reply::from_value(json::parse_sorted(R"({"retryAfter":1.5})").value()).retry_after,
        std::nullopt);
    EXPECT_EQ(net::Reply::from_value(json::parse_sorted(R"({"retryAfter":-3,"id":-1})").value())
                  .retry_after,
              -3);
    // An id that does not fit an unsigned number falls back to 0.
    EXPECT_EQ(net::Reply::from_value(json::parse_sorted(R"({"id":-1})").value()).id, 0u);
}

TEST(Http, ServerReasonAndExpectOk) {
    // A refused text wins over an error text, but only if it is text: with "refused":5 the error
    // is used. A body that yields neither is shown trimmed, even when it is JSON, and a blank body
    // gets the fixed sentence.
    struct Case {
        std::string body, reason;
    } cases[] = {{R"({"error":"gone"})", "gone"},         {R"({"refused":5,"error":"x"})", "x"},
                 {R"({"refused":"r","error":"x"})", "r"}, {"  \n ", "the server gave no reason"},
                 {"", "the server gave no reason"},       {"  forbidden \n", "forbidden"},
                 {R"({"other":1})", R"({"other":1})"}};
    for (const auto &c : cases)
        EXPECT_EQ(net::server_reason(c.body), c.reason) << c.body;

    EXPECT_EQ(net::expect_ok({404, R"({"refused":"x"})"}).error().message(),
              "the server refused: the server answered 404 Not Found: x");
    // 201 counts as a failure although it is a success status in HTTP; 200 hands the response back
    // with its body.
    EXPECT_FALSE(net::expect_ok({201, ""}));
    EXPECT_EQ(net::expect_ok({200, "b"}).value().body, "b");

    // Header names are stored in lower case, and setting one again replaces its value. The "9" set
    // first must not survive as a second header beside the "1" that protocol() sets.
    net::HttpRequest req;
    login::protocol(req.header("Quendal-Protocol", "9"));
    ASSERT_EQ(req.headers.size(), 1u);
    EXPECT_EQ(req.headers[0], (std::pair<std::string, std::string>{"quendal-protocol", "1"}));
    EXPECT_EQ((login::Session{"p", "n", "tok", {}}).bearer(), "Bearer tok");
}

} // namespace
