/*
 * Checks the cipher suite's labelled operations: hashing, key derivation, signing and public key
 * encryption. Deterministic results are compared with the vectors byte for byte, while signing and
 * encryption are checked by verifying or decrypting both the vector's output and the suite's own.
 * Further tests cover suite selection, the labels behind references, and the size checks on keys
 * and nonces.
 */
#include "mls/suite.h"

#include <gtest/gtest.h>

#include "mls/tests/vectors.h"

namespace mls {
namespace {

using test::hex;
using test::hexs;
using test::jhex;

TEST(Suite, OnlySuiteOneIsSupported) {
    EXPECT_TRUE(Suite::make(1));
    // The numbers 2, 3 and 7 are suites that the MLS standard defines, so a known suite without
    // support is refused just like an unassigned number.
    for (CipherSuite id : {0, 2, 3, 7, 0xffff}) {
        auto s = Suite::make(id);
        ASSERT_FALSE(s) << id;
        EXPECT_EQ(s.error().kind, Error::Kind::UnsupportedSuite);
    }
}

TEST(Suite, CryptoBasicsVectors) {
    MLS_LOAD_VECTORS(cases, "crypto-basics.json");
    int checked = 0;
    for (const auto &c : cases) {
        auto suite = Suite::make(static_cast<CipherSuite>(test::num(c["cipher_suite"])));
        if (!suite)
            continue;
        ++checked;

        const auto &rh = c["ref_hash"];
        EXPECT_EQ(hexs(suite->ref_hash(rh["label"].get<std::string>(), jhex(rh["value"])).value()),
                  rh["out"].get<std::string>());

        const auto &ewl = c["expand_with_label"];
        // The output length comes from the vector and is part of what gets hashed, so a wrong
        // length changes the bytes and not just their count.
        auto expanded =
            suite->expand_with_label(jhex(ewl["secret"]), ewl["label"].get<std::string>(),
                                     jhex(ewl["context"]), test::num(ewl["length"]));
        ASSERT_TRUE(expanded);
        EXPECT_EQ(hexs(*expanded), ewl["out"].get<std::string>());

        const auto &ds = c["derive_secret"];
        auto derived = suite->derive_secret(jhex(ds["secret"]), ds["label"].get<std::string>());
        ASSERT_TRUE(derived);
        EXPECT_EQ(hexs(*derived), ds["out"].get<std::string>());

        const auto &dts = c["derive_tree_secret"];
        auto tree = suite->derive_tree_secret(
            jhex(dts["secret"]), dts["label"].get<std::string>(),
            static_cast<std::uint32_t>(test::num(dts["generation"])), test::num(dts["length"]));
        ASSERT_TRUE(tree);
        EXPECT_EQ(hexs(*tree), dts["out"].get<std::string>());

        const auto &swl = c["sign_with_label"];
        std::string slabel = swl["label"].get<std::string>();
        Bytes pub = jhex(swl["pub"]), content = jhex(swl["content"]);
        // The vector's signature is verified before the suite's own, so signing and verifying
        // cannot pass merely by sharing the same mistake.
        EXPECT_TRUE(suite->verify_with_label(pub, slabel, content, jhex(swl["signature"])));
        auto sig = suite->sign_with_label(jhex(swl["priv"]), slabel, content);
        ASSERT_TRUE(sig);
        EXPECT_TRUE(suite->verify_with_label(pub, slabel, content, *sig));
        // The label is part of what is signed, so one extra character must make a good signature
        // fail. This keeps a signature made for one purpose from counting for another.
        auto wrong_label = suite->verify_with_label(pub, slabel + "x", content, *sig);
        ASSERT_FALSE(wrong_label);
        EXPECT_EQ(wrong_label.error().kind, Error::Kind::BadSignature);

        const auto &e = c["encrypt_with_label"];
        std::string elabel = e["label"].get<std::string>();
        Bytes priv = jhex(e["priv"]), context = jhex(e["context"]);
        // Opening the vector's ciphertext ties decryption to the standard before it is used below
        // to judge the suite's own encryption.
        auto plain = suite->decrypt_with_label(priv, elabel, context, jhex(e["kem_output"]),
                                               jhex(e["ciphertext"]));
        ASSERT_TRUE(plain) << plain.error().message();
        EXPECT_EQ(hexs(*plain), e["plaintext"].get<std::string>());
        // HPKE uses a fresh ephemeral key for each encryption, so the ciphertext differs from run
        // to run and can be checked only by decrypting it again.
        auto sealed = suite->encrypt_with_label(jhex(e["pub"]), elabel, context, *plain);
        ASSERT_TRUE(sealed);
        auto again = suite->decrypt_with_label(priv, elabel, context, sealed->kem_output,
                                               sealed->ciphertext);
        ASSERT_TRUE(again);
        EXPECT_EQ(*again, *plain);
        // Key, label and ciphertext are all correct here and just the context differs, which shows
        // that the context is bound to the ciphertext.
        auto other_context = suite->decrypt_with_label(priv, elabel, hex("00"), sealed->kem_output,
                                                       sealed->ciphertext);
        ASSERT_FALSE(other_context);
        EXPECT_EQ(other_context.error().kind, Error::Kind::DecryptFailed);
    }
    // One case is expected because suite 1 is the one suite accepted here.
    EXPECT_EQ(checked, 1);
}

// Both references hash the same bytes and differ in their label alone, so a key package reference
// cannot be mistaken for a proposal reference.
TEST(Suite, ReferencesUseTheirLabels) {
    auto suite = Suite::make(1).value();
    Bytes value = hex("0102");
    EXPECT_EQ(suite.make_key_package_ref(value).value(),
              suite.ref_hash("MLS 1.0 KeyPackage Reference", value).value());
    EXPECT_EQ(suite.make_proposal_ref(value).value(),
              suite.ref_hash("MLS 1.0 Proposal Reference", value).value());
    EXPECT_NE(suite.make_key_package_ref(value).value(), suite.make_proposal_ref(value).value());
}

// Each call gets one argument of the wrong size and the others of the right size, so the error can
// be traced to that argument.
TEST(Suite, RejectsBadKeySizes) {
    auto suite = Suite::make(1).value();
    EXPECT_EQ(suite.sign_with_label(Bytes(31), "L", {}).error().kind, Error::Kind::BadSize);
    // Suite 1 uses AES-128-GCM with a 16 byte key, so 32 bytes are too many, while the 12 byte
    // nonce is right. The next call turns this round, with a good key and a nonce of 11 bytes.
    EXPECT_EQ(suite.seal(Bytes(32), Bytes(12), {}, {}).error().kind, Error::Kind::BadSize);
    EXPECT_EQ(suite.open(Bytes(16), Bytes(11), {}, Bytes(16)).error().kind, Error::Kind::BadSize);
    // A real private key is generated so that the 31 byte KEM output is what gets refused.
    auto kp = suite.generate_key_pair();
    EXPECT_EQ(suite.decrypt_with_label(kp.private_key, "L", {}, Bytes(31), Bytes(16)).error().kind,
              Error::Kind::BadSize);
    EXPECT_FALSE(suite.verify_with_label(Bytes(31), "L", {}, Bytes(64)));
}

} // namespace
} // namespace mls
