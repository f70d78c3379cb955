/*
 * Checks HPKE base mode against published known answers, then through a single-call seal and open
 * whose inputs are altered one at a time. The known-answer test derives both key pairs from fixed
 * input, sets up a sender and a receiver from them, and compares the encapsulated key, two
 * ciphertexts and the exported secrets as hex. Both contexts count their messages, so the receiver
 * has to open in the order in which the sender sealed.
 */
#include "mls/hpke.h"

#include <gtest/gtest.h>

#include "mls/tests/vectors.h"

namespace mls {
namespace {

using test::hex;
using test::hexs;

// RFC 9180 appendix A.1.1: DHKEM(X25519, HKDF-SHA256), HKDF-SHA256, AES-128-GCM, base mode.
TEST(Hpke, Rfc9180BaseVector) {
    Bytes info = hex("4f6465206f6e2061204772656369616e2055726e");
    auto eph = hpke_derive_key_pair(
        hex("7268600d403fce431561aef583ee1613527cff655c1343f29812e66706df3234"));
    ASSERT_TRUE(eph);
    EXPECT_EQ(hexs(eph->private_key),
              "52c4a758a802cd8b936eceea314432798d5baf2d7e9235dc084ab1b9cfa2f736");
    auto recipient = hpke_derive_key_pair(
        hex("6db9df30aa07dd42ee5e8181afdb977e538f5e1fec8a06223f33f7013e525037"));
    ASSERT_TRUE(recipient);
    EXPECT_EQ(hexs(recipient->public_key),
              "3948cfe0ad1ddb695d780e59077195da6c56506b027329794ab02bca80815c4d");

    // The ephemeral pair is passed in rather than generated, which makes the encapsulated key and
    // all that follows from it repeatable. A random pair could match no fixed answer.
    auto sender = hpke_setup_base_s(recipient->public_key, info, *eph);
    ASSERT_TRUE(sender);
    EXPECT_EQ(hexs(sender->enc),
              "37fda3567bdbd628e88668c3c8d7e97d1d1253b6d4ea6d44c150f741f1bf4431");
    auto receiver = hpke_setup_base_r(sender->enc, recipient->private_key, info);
    ASSERT_TRUE(receiver);

    Bytes pt = hex("4265617574792069732074727574682c20747275746820626561757479");
    auto ct0 = sender->context.seal(hex("436f756e742d30"), pt);
    ASSERT_TRUE(ct0);
    // The 29 plaintext bytes grow by the 16-byte GCM tag, giving 45.
    EXPECT_EQ(hexs(*ct0), "f938558b5d72f1a23810b4be2ab4f84331acc02fc97babc53a52ae8218a355a9"
                          "6d8770ac83d07bea87e13c512a");
    // The plaintext is the same as before, but the nonce now comes from sequence number 1 instead
    // of 0. Swapping the two seals would break both comparisons.
    auto ct1 = sender->context.seal(hex("436f756e742d31"), pt);
    ASSERT_TRUE(ct1);
    EXPECT_EQ(hexs(*ct1), "af2d7e9ac9ae7e270f46ba1f975be53c09f8d875bdc8535458c2494e8a6eab25"
                          "1c03d0c22a56b8ca42c2063b84");
    EXPECT_EQ(receiver->open(hex("436f756e742d30"), *ct0).value(), pt);
    EXPECT_EQ(receiver->open(hex("436f756e742d31"), *ct1).value(), pt);

    struct Export {
        const char *context;
        const char *value;
    };
    // Exported secrets depend on the context and the length, not on the messages already sealed,
    // so they can be checked last.
    for (auto [context, value] :
         {Export{"", "3853fe2b4035195a573ffc53856e77058e15d9ea064de3e59f4961d0095250ee"},
          Export{"00", "2e8f0b54673c7029649d4eb9d5e33bf1872cf76d623ff164ac185da9e88c21a5"},
          Export{"54657374436f6e74657874",
                 "e9e43065102c3836401bed8c3c3c75ae46be1639869391d62c61f1ec7af54931"}}) {
        EXPECT_EQ(hexs(sender->context.export_secret(hex(context), 32).value()), value);
        EXPECT_EQ(hexs(receiver->export_secret(hex(context), 32).value()), value);
    }
}

TEST(Hpke, SingleShotRejectsTampering) {
    auto kp = hpke_generate_key_pair();
    Bytes info = hex("aa"), aad = hex("bb"), pt = hex("00112233");
    auto sealed = hpke_seal_base(kp.public_key, info, aad, pt);
    ASSERT_TRUE(sealed);
    EXPECT_EQ(hpke_open_base(sealed->enc, kp.private_key, info, aad, sealed->ciphertext).value(),
              pt);

    Bytes bad_ct = sealed->ciphertext;
    // XOR with 1 flips the lowest bit, so the byte is sure to differ from the original.
    bad_ct[0] ^= 1;
    Bytes bad_enc = sealed->enc;
    bad_enc[5] ^= 1;
    struct Case {
        Bytes enc, info, aad, ct;
    };
    // Each case spoils a single input and keeps the rest valid, so a failure points at that input.
    // The last ciphertext has 10 bytes, too few to hold even a 16-byte tag.
    for (const auto &c :
         {Case{sealed->enc, info, aad, bad_ct}, Case{bad_enc, info, aad, sealed->ciphertext},
          Case{sealed->enc, hex("ab"), aad, sealed->ciphertext},
          Case{sealed->enc, info, hex("bc"), sealed->ciphertext},
          Case{sealed->enc, info, aad, Bytes(10)}}) {
        auto r = hpke_open_base(c.enc, kp.private_key, c.info, c.aad, c.ct);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, Error::Kind::DecryptFailed) << r.error().message();
    }
    // A small-order point as the encapsulated key gives an all-zero shared secret.
    auto zero = hpke_open_base(Bytes(32, 0), kp.private_key, info, aad, sealed->ciphertext);
    // Only the refusal is required here; the error kind is left open.
    ASSERT_FALSE(zero);
}

} // namespace
} // namespace mls
