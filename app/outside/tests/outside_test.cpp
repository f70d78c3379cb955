// Connector request lines, their checks and preview, fingerprints and identity lines.
#include "app/outside/outside.h"

#include "crypto/encoding.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

namespace {

// 64 hex digits that decode to 32 bytes of 0xab. The preview cases rely on this one key, because
// preview() below writes its fingerprint into every expected text.
const std::string key_ab = [] {
    std::string k;
    for (int i = 0; i < 32; ++i)
        k += "ab";
    return k;
}();
const std::string ab_print = "9a2d b2e2 3f15 04cd 0566"; // SHA-256 of 32 bytes 0xab
// Stops before the version, so that a case can append its own version text, such as "+1:", "01:"
// or "one:".
const std::string line = "quendal-connector-request:";
const std::string providers =
    "the provider must be one of anthropic, ollama-local, ollama-cloud, other";
// Ends in a space because each case appends the "(found ...)" part with the offending character.
const std::string name_chars = "the name may hold only letters, digits, spaces, '-' and '_' ";
const std::string model_chars =
    "the model may hold only letters, digits, '.', '-', '_', '/' and ':' ";

// Builds the expected JSON by hand, so the member order is tested too. An empty model leaves the
// member out altogether. Nothing is escaped here, so arguments must hold no quotes or backslashes.
std::string preview(const std::string &name, const std::string &provider, const std::string &words,
                    const std::string &model = "") {
    return R"({"name":")" + name + R"(","provider":")" + provider + R"(","providerWords":")" +
           words + "\"" + (model.empty() ? "" : R"(,"model":")" + model + "\"") +
           R"(,"fingerprint":")" + ab_print + "\"}";
}

TEST(Outside, RequestLines) {
    // Ends after the key's colon, so a case continues straight with the name, the provider and
    // perhaps a model.
    const std::string ok = line + "1:" + key_ab + ":";
    const std::string name40(40, 'n');
    // The accepted cases show that "+1" and "01" count as version 1, that outer white space is
    // dropped and that a model keeps its own colons, as in "qwen2.5:7b". In the refused ones,
    // 18446744073709551615 is the largest unsigned 64-bit number and still reads as a newer
    // version, while one more is "not a number". Length is checked before characters: 41 times '!'
    // is reported as too long, not as a wrong character.
    struct Case {
        std::string line;
        std::string expect; // the preview's JSON text, or the error
    } cases[] = {
        {" \n" + ok + "Build bot:anthropic\r\n ", preview("Build bot", "anthropic", "Anthropic")},
        {ok + "bot:ollama-local:qwen2.5:7b",
         preview("bot", "ollama-local", "Ollama on the owner's computer", "qwen2.5:7b")},
        {line + "+1:" + key_ab + ":bot:ollama-cloud:org/model-1_x",
         preview("bot", "ollama-cloud", "Ollama cloud", "org/model-1_x")},
        {line + "01:" + key_ab + ":a_b-c:other", preview("a_b-c", "other", "other")},
        {ok + name40 + ":anthropic", preview(name40, "anthropic", "Anthropic")},
        {ok + "bot:anthropic:" + std::string(64, 'm'),
         preview("bot", "anthropic", "Anthropic", std::string(64, 'm'))},

        {line, "the line must start with quendal-connector-request:1:"},
        {line + "1", "the line must start with quendal-connector-request:1:"},
        {"Quendal-connector-request:1:" + key_ab + ":bot:anthropic",
         "the line must start with quendal-connector-request:1:"},
        {"quendal-connector-identity:1:" + key_ab + ":bot:anthropic",
         "the line must start with quendal-connector-request:1:"},
        {line + "0:" + key_ab + ":bot:anthropic", "version 0 is not one this quendal knows"},
        {line + "000:" + key_ab + ":bot:anthropic", "version 0 is not one this quendal knows"},
        {line + "2:" + key_ab + ":bot:anthropic",
         "this line was made by a newer quendal; update quendal"},
        {line + "18446744073709551615:x", "this line was made by a newer quendal; update quendal"},
        {line + "18446744073709551616:x", R"(the version "18446744073709551616" is not a number)"},
        {line + "one:" + key_ab + ":bot:anthropic", R"(the version "one" is not a number)"},
        {line + "+:x", R"(the version "+" is not a number)"},
        {line + "++1:x", R"(the version "++1" is not a number)"},
        {line + "-1:x", R"(the version "-1" is not a number)"},
        {line + " 1:x", R"(the version " 1" is not a number)"},
        {line + ":x", R"(the version "" is not a number)"},
        {line + "1\t:x", R"(the version "1\t" is not a number)"},
        {line + "1:" + key_ab, "the line must name the key, the name and the provider"},
        {line + "1:", "the line must name the key, the name and the provider"},
        {ok + "bot", "the line must name the provider"},
        {line + "1::bot:anthropic", "the line names no signature key"},
        {line + "1:" + std::string(63, 'a') + ":bot:anthropic",
         "the signature key must be lower-case hex of even length"},
        {line + "1:" + std::string(62, 'a') + "AB:bot:anthropic",
         "the signature key must be lower-case hex of even length"},
        {line + "1:" + std::string(258, 'a') + ":bot:anthropic", "the signature key is too long"},
        {line + "1:" + std::string(258, 'G') + ":bot:anthropic", "the signature key is too long"},
        // The key is checked before the name.
        {line + "1:" + std::string(63, 'a') + ":b!t:anthropic",
         "the signature key must be lower-case hex of even length"},
        {ok + ":anthropic", "the line names no name"},
        {ok + std::string(41, 'n') + ":anthropic", "the name must be at most 40 characters"},
        {ok + std::string(41, '!') + ":anthropic", "the name must be at most 40 characters"},
        {ok + "b!t:anthropic", name_chars + "(found '!')"},
        {ok + "bot\t1:anthropic", name_chars + "(found '\t')"},
        {ok + "Zoë:anthropic", name_chars + "(found 'ë')"},
        {ok + " bot:anthropic",
         R"(the name " bot" does not clean to a device name (letters, digits, '-' and '_', )"
         R"(starting with a letter or digit): "-bot")"},
        {ok + "_bot:anthropic",
         R"(the name "_bot" does not clean to a device name (letters, digits, '-' and '_', )"
         R"(starting with a letter or digit): "_bot")"},
        {ok + "bot:Anthropic", providers},
        {ok + "bot:", providers},
        {ok + "bot:subscription", providers},
        // The name is checked before the provider, the provider before the model.
        {ok + "b!t:nobody:x y", name_chars + "(found '!')"},
        {ok + "bot:nobody:x y", providers},
        {ok + "bot:anthropic:", "the model must not be empty when it is given"},
        {ok + "bot:anthropic:" + std::string(65, 'm'), "the model must be at most 64 characters"},
        {ok + "bot:anthropic:" + std::string(64, ' ') + "m",
         "the model must be at most 64 characters"},
        {ok + "bot:anthropic:claude sonnet", model_chars + "(found ' ')"},
        {ok + "bot:anthropic:mödel", model_chars + "(found 'ö')"},
    };
    for (const auto &c : cases) {
        auto parsed = outside::parse_request_line(c.line);
        const std::string got =
            parsed ? ::json::write(parsed->preview().to_value()) : "error: " + parsed.error();
        // An expected text that starts with "{" is a preview and any other is an error sentence.
        // Errors get the prefix "error: " on both sides, so a failed parse can't pass for a
        // preview, nor a preview for an error.
        const bool is_preview = c.expect.starts_with("{");
        EXPECT_EQ(got, is_preview ? c.expect : "error: " + c.expect) << c.line;
    }
}

// Only the space at either end of the line is dropped. The one inside the name stays until
// cleaned_name turns it into '-', and everything after the provider's colon is the model, further
// colons included.
TEST(Outside, ParsedFieldsAreKeptAsWritten) {
    auto parsed = outside::parse_request_line(" " + line + "1:" + key_ab +
                                              ":two words:ollama-local:llama3:70b:q4 ");
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->key, key_ab);
    EXPECT_EQ(parsed->name, "two words");
    EXPECT_EQ(parsed->provider, "ollama-local");
    EXPECT_EQ(parsed->model, "llama3:70b:q4");
    EXPECT_EQ(outside::cleaned_name(parsed->name).value(), "two-words");

    parsed = outside::parse_request_line(line + "1:" + key_ab + ":bot:other");
    ASSERT_TRUE(parsed) << parsed.error();
    // A line without a model gives no value rather than an empty string, and the preview then has
    // no "model" member at all. An empty model after a colon is an error, as the table above
    // shows.
    EXPECT_EQ(parsed->model, std::nullopt);
    EXPECT_FALSE(parsed->preview().to_value().contains("model"));
}

TEST(Outside, LengthsAreCountedInCharacters) {
    EXPECT_TRUE(outside::check_public_key(std::string(256, 'a')));
    // 257 digits break two rules, the limit of 256 and the even length. The length limit must be
    // the one reported.
    EXPECT_EQ(outside::check_public_key(std::string(257, 'a')).error(),
              "the signature key is too long");
    EXPECT_TRUE(outside::check_model(std::string(64, 'm')));
    // "é" takes two bytes in UTF-8. The 21 of them are 42 bytes but 21 characters, so a name check
    // that counted bytes would wrongly call e21 too long instead of naming the character; e41 is
    // over 40 either way.
    std::string e21, e41;
    for (int i = 0; i < 21; ++i)
        e21 += "é";
    for (int i = 0; i < 41; ++i)
        e41 += "é";
    EXPECT_EQ(outside::check_name(e21).error(), name_chars + "(found 'é')");
    EXPECT_EQ(outside::check_name(e41).error(), "the name must be at most 40 characters");
    EXPECT_EQ(outside::check_model(e21).error(), model_chars + "(found 'é')");
    // 82 characters, over the model's limit of 64, so the length is reported although 'é' isn't
    // allowed either.
    EXPECT_EQ(outside::check_model(e41 + e41).error(), "the model must be at most 64 characters");
}

// Spaces are replaced one for one, so two in a row become "--". A trailing '-' is accepted, but a
// leading one passes the character check and then fails as a device name. A colon has a sentence
// of its own, unlike other forbidden characters such as '.'.
TEST(Outside, CleanedNames) {
    struct Case {
        std::string name;
        std::string expect; // the cleaned name, or the error
    } cases[] = {
        {"Build bot 2", "Build-bot-2"},
        {"a  b", "a--b"},
        {"bot-", "bot-"},
        {"-bot", "error: the name \"-bot\" does not clean to a device name (letters, digits, "
                 "'-' and '_', starting with a letter or digit): \"-bot\""},
        {"a:b", "error: the name must not contain ':'"},
        {"a.b", "error: " + name_chars + "(found '.')"},
        {"", "error: the line names no name"},
    };
    for (const auto &c : cases) {
        auto cleaned = outside::cleaned_name(c.name);
        EXPECT_EQ(cleaned ? *cleaned : "error: " + cleaned.error(), c.expect) << c.name;
    }
}

TEST(Outside, DecodeLowerHex) {
    using B = std::vector<std::uint8_t>;
    EXPECT_EQ(outside::decode_lower_hex("00ff7a"), (B{0x00, 0xff, 0x7a}));
    EXPECT_EQ(outside::decode_lower_hex("0123456789abcdef"),
              (B{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}));
    // Covers the empty text, odd lengths, upper-case digits, a letter past 'f', and the space,
    // "0x" and sign that a general number parser might let through.
    for (std::string_view bad : {"", "0", "abc", "0A", "Ff", "0g", " 0", "0x00", "+1"})
        EXPECT_EQ(outside::decode_lower_hex(bad), std::nullopt) << bad;
}

TEST(Outside, Fingerprints) {
    // Empty input isn't an error: the result is the start of the SHA-256 of no bytes.
    EXPECT_EQ(outside::fingerprint({}), "e3b0 c442 98fc 1c14 9afb");
    EXPECT_EQ(outside::fingerprint(*outside::decode_lower_hex(key_ab)), ab_print);
    // The lengths lie below, at and above 32 bytes and go past SHA-256's 64-byte block. The fill
    // value is the length cut to one byte, so 1000 fills with 232. The shape of the result must
    // not depend on either.
    for (std::size_t n : {1u, 31u, 32u, 33u, 128u, 1000u}) {
        const std::vector<std::uint8_t> bytes(n, static_cast<std::uint8_t>(n));
        const std::string print = outside::fingerprint(bytes);
        ASSERT_EQ(print.size(), 24u) << n;
        for (std::size_t i = 0; i < print.size(); ++i) {
            // Ten bytes make 20 digits, and four spaces between five groups make 24 characters,
            // which puts the spaces at 4, 9, 14 and 19.
            const bool space = i == 4 || i == 9 || i == 14 || i == 19;
            EXPECT_EQ(print[i] == ' ', space) << n << " at " << i;
            if (!space) {
                // isxdigit also accepts 'A' to 'F', so upper case is ruled out separately. The
                // casts are needed because these functions are undefined for negative char values.
                EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(print[i])) &&
                            !std::isupper(static_cast<unsigned char>(print[i])))
                    << print;
            }
        }
    }
}

TEST(Outside, IdentityLines) {
    std::vector<std::uint8_t> account(32);
    for (std::size_t i = 0; i < account.size(); ++i)
        account[i] = static_cast<std::uint8_t>(i);
    // The same first 10 bytes that a fingerprint shows, but as 20 digits without spaces.
    const std::string account_print = "630dcd2966c433669112"; // SHA-256 of bytes 0..31
    // The second identity holds a character outside ASCII, which shows that the identity's bytes
    // are encoded, whatever they are.
    for (std::string identity :
         {std::string(32, 'a') + "/agent.0123456789ab.Build-bot", std::string("p/é")}) {
        const std::string got = outside::identity_line(identity, account);
        // The prefix is 29 characters, each identity byte takes two digits, then come a colon and
        // 20 digits. "p/é" is 4 bytes, so its line has 29 + 8 + 1 + 20 = 58 characters.
        EXPECT_EQ(got.size(), 29 + 2 * identity.size() + 1 + 20) << identity;
        ASSERT_TRUE(got.starts_with("quendal-connector-identity:1:")) << got;
        const std::string rest = got.substr(29);
        // Hex holds no colon, so the first one after the prefix ends the identity, whatever the
        // identity contains.
        const auto colon = rest.find(':');
        ASSERT_NE(colon, std::string::npos) << got;
        const auto bytes = encoding::hex_decode(rest.substr(0, colon));
        ASSERT_TRUE(bytes) << got;
        EXPECT_EQ(std::string(bytes->begin(), bytes->end()), identity);
        EXPECT_EQ(rest.substr(0, colon), encoding::hex(*bytes)) << "lower-case hex";
        EXPECT_EQ(rest.substr(colon + 1), account_print);
    }
    // 70, 2f and 64 are the bytes of "p/d". An empty account key is hashed like any other input
    // and gives the same digits as the empty fingerprint above, without the spaces.
    EXPECT_EQ(outside::identity_line("p/d", {}),
              "quendal-connector-identity:1:702f64:e3b0c44298fc1c149afb");
}

TEST(Outside, ProviderWords) {
    EXPECT_EQ(outside::provider_words("anthropic"), "Anthropic");
    EXPECT_EQ(outside::provider_words("ollama-local"), "Ollama on the owner's computer");
    EXPECT_EQ(outside::provider_words("ollama-cloud"), "Ollama cloud");
    EXPECT_EQ(outside::provider_words("other"), "other");
    // The match is exact and case-sensitive. Unknown or empty text gets "another provider", which
    // stays distinct from the known word "other".
    for (std::string_view word : {"Anthropic", "subscription", "", "claude_api"})
        EXPECT_EQ(outside::provider_words(word), "another provider") << word;
}

} // namespace
