/*
 * These tests work on the sealing functions alone, without a store. Bodies go through seal_body
 * and open_body, then hand-made bodies encrypted under the right key reach the checks on JSON, hex
 * and signature that lie behind decryption. The last test feeds damaged key texts to key_pair.
 * Errors about a body are of kind Refused, errors about the stored key of kind Db.
 */
#include "core/store/settings.h"
#include "core/testing/account_fixture.h"

#include "crypto/encoding.h"

#include <gtest/gtest.h>

namespace {

using account_fixture::bytes;
using account_fixture::key_text;

// The key text with the two things derived from it: the pair that signs and the key that encrypts.
// Members are initialised in the order they are declared, so text must stay first because the
// other two read it.
struct Account {
    std::vector<std::uint8_t> text;
    settings::KeyPair pair;
    crypto::Secret key;
    explicit Account(std::uint8_t fill)
        : text(key_text(fill)), pair(settings::key_pair(text).value()),
          key(settings::settings_key(text).value()) {}
};

TEST(SettingsSealing, OpensForTheSameAccountOnly) {
    Account a(1), b(2);
    const std::string text = R"({"at":5,"counter":1,"name":"profile.name","value":"Ann"})";
    auto sealed = settings::seal_body(a.pair, a.key, text).value();
    EXPECT_EQ(*settings::open_body(a.pair, a.key, "profile.name", sealed), text);
    // Fresh nonce each time.
    EXPECT_NE(settings::seal_body(a.pair, a.key, text).value(), sealed);

    auto other = settings::open_body(b.pair, b.key, "profile.name", sealed);
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().message(),
              "refused: setting profile.name: the body does not open (it is another account's "
              "setting, or its bytes changed)");
    // One changed bit in the nonce (byte 0), in the first encrypted byte (12) or in the tag at the
    // end is enough to stop the body from opening.
    for (std::size_t i : {std::size_t{0}, std::size_t{12}, sealed.size() - 1}) {
        auto flipped = sealed;
        flipped[i] ^= 1;
        EXPECT_FALSE(settings::open_body(a.pair, a.key, "x", flipped)) << i;
    }
    // 27 is one byte less than the 12-byte nonce and 16-byte tag together, so even an empty
    // message would not fit.
    std::vector<std::uint8_t> short_seal(27, 0);
    EXPECT_EQ(settings::open_body(a.pair, a.key, "x", short_seal).error(),
              store::StoreError::refused(
                  "setting x: the body is 27 bytes, too short to hold a nonce and a tag"));
}

// Bodies sealed by hand under the right key, to reach the checks behind decryption.
TEST(SettingsSealing, BodyChecks) {
    Account a(1), b(2);
    // Builds the layout open_body expects: the 12-byte nonce, then the ciphertext with its tag. No
    // associated data is bound in.
    auto seal = [&](const std::string &body) {
        std::vector<std::uint8_t> nonce(12, 7);
        auto ct = crypto::aes_gcm_seal(a.key, nonce, {}, crypto::view(body)).value();
        nonce.insert(nonce.end(), ct.begin(), ct.end());
        return nonce;
    };
    const std::string text = "{\"x\":1}";
    // The signature covers the label followed by the setting text. A signature made with an empty
    // label is refused below, although the key and the text are right.
    auto sign = [&](const settings::KeyPair &k, const std::string &label) {
        return encoding::hex(crypto::ed25519_sign(k.seed, bytes(label + text)).value());
    };
    const std::string good = sign(a.pair, "quendal setting v1:");
    auto upper = good;
    // Upper-case hex must be accepted as well as the lower case.
    for (char &c : upper)
        c = static_cast<char>(std::toupper(c));
    struct Case {
        std::string body;
        std::string error; // empty: opens
    };
    // The setting text as a JSON string with its quotes escaped. The signature is over the
    // unescaped text, which is also what open_body gives back.
    const std::string q = "\"" + std::string("{\\\"x\\\":1}") + "\"";
    // "abc" has an odd number of digits and "zz" has none that are hex, so both fail as hex. An
    // empty signature is valid hex for zero bytes, so it passes that check and fails as a
    // signature. Unknown fields such as "extra" are ignored.
    const Case cases[] = {
        {"{\"setting\":" + q + ",\"sig\":\"" + good + "\"}", ""},
        {"{\"setting\":" + q + ",\"sig\":\"" + upper + "\",\"extra\":1}", ""},
        {"not json", "the opened body is not JSON: "},
        {"[1]", "the body carries no setting"},
        {"{\"setting\":1,\"sig\":\"" + good + "\"}", "the body carries no setting"},
        {"{\"setting\":" + q + "}", "the body's signature is missing or not hex"},
        {"{\"setting\":" + q + ",\"sig\":\"abc\"}", "the body's signature is missing or not hex"},
        {"{\"setting\":" + q + ",\"sig\":\"zz\"}", "the body's signature is missing or not hex"},
        {"{\"setting\":" + q + ",\"sig\":\"" + sign(b.pair, "quendal setting v1:") + "\"}",
         "the signature is not this account key's"},
        {"{\"setting\":" + q + ",\"sig\":\"" + sign(a.pair, "") + "\"}",
         "the signature is not this account key's"},
        {"{\"setting\":" + q + ",\"sig\":\"\"}", "the signature is not this account key's"},
    };
    for (const auto &c : cases) {
        // The name "n" serves only to label errors here: the text {"x":1} opens although it
        // carries no name at all.
        auto r = settings::open_body(a.pair, a.key, "n", seal(c.body));
        if (c.error.empty()) {
            ASSERT_TRUE(r) << c.body << ": " << r.error().message();
            EXPECT_EQ(*r, text);
        } else {
            ASSERT_FALSE(r) << c.body;
            EXPECT_EQ(r.error().kind(), store::StoreError::Kind::Refused);
            EXPECT_TRUE(r.error().text().starts_with("setting n: " + c.error)) << r.error().text();
        }
    }
}

TEST(SettingsSealing, StoredKeyPairErrors) {
    struct Case {
        std::string text, error;
    };
    // Each entry of the private half must be a whole number from 0 to 255, so -1, 1.5 and 256 are
    // refused. In the last case the private half is made of bytes, but two of them make no key, so
    // it fails later with the general message.
    const Case cases[] = {
        {"", "the stored account key is damaged: "},
        {"[]", "the stored account key has no private half"},
        {R"({"private":"x"})", "the stored account key has no private half"},
        {R"({"private":[1,-1]})", "the stored account key's private half is not bytes"},
        {R"({"private":[1.5]})", "the stored account key's private half is not bytes"},
        {R"({"private":[256]})", "the stored account key's private half is not bytes"},
        {R"({"private":[1,2],"public":[]})", "the stored account key is damaged: "},
    };
    for (const auto &c : cases) {
        auto r = settings::key_pair(bytes(c.text));
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().kind(), store::StoreError::Kind::Db);
        EXPECT_TRUE(r.error().text().starts_with(c.error)) << c.text << " -> " << r.error().text();
    }
    // Halves of two different keys.
    auto ka = key_text(1), kb = key_text(2);
    auto a = json::parse(std::string(ka.begin(), ka.end())).value();
    auto b = json::parse(std::string(kb.begin(), kb.end())).value();
    // Both halves are well formed but belong to different keys. key_pair must compare them and not
    // just parse them.
    a["public"] = b["public"];
    auto mixed = settings::key_pair(bytes(json::write(a)));
    ASSERT_FALSE(mixed);
    EXPECT_TRUE(mixed.error().text().starts_with("the stored account key is damaged: "));
}

} // namespace
