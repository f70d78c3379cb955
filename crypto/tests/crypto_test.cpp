/*
 * Checks the crypto functions against published test vectors, against each other and against
 * inputs they must refuse. Vectors are kept as hex text: h turns them into bytes for the call, and
 * hx turns the result back into text for the comparison. Where a function has both a one-shot and
 * a reusable form, the two are run on the same input and must agree. Refusals are checked by error
 * kind where the kind matters, otherwise only by the result being false. The tests share no
 * mutable state, so they can run in any order.
 */
#include "crypto/crypto.h"
#include "crypto/encoding.h"

#include <gtest/gtest.h>

namespace {

using crypto::Bytes;

// The optional is dereferenced unchecked, so the text must be valid hex of even length. Empty text
// is fine and gives no bytes, which the vectors with an empty message or plaintext use.
Bytes h(std::string_view hex) {
    return *encoding::hex_decode(hex);
}
// Both ends are included: range(0x00, 0x0c) gives 13 bytes. The counter is an int, so the loop
// still ends when to is 0xff, where an 8-bit counter would wrap round to 0.
Bytes range(int from, int to) {
    Bytes out;
    for (int i = from; i <= to; ++i)
        out.push_back(static_cast<std::uint8_t>(i));
    return out;
}
// Comparing as text makes a failed check print two hex strings that can be held against the
// published vector.
std::string hx(crypto::ByteView b) {
    return encoding::hex(b);
}

TEST(Hkdf, Rfc5869Vectors) {
    struct Case {
        Bytes ikm, salt, info;
        std::size_t length;
        std::string prk, okm;
    };
    // The lengths are chosen by the RFC so that the output is not a whole number of 32-byte hash
    // blocks: 42 is 32 + 10 and 82 is 32 + 32 + 18, so the last block has to be cut. The third
    // case has an empty salt and empty info.
    const Case cases[] = {
        {Bytes(22, 0x0b), range(0x00, 0x0c), range(0xf0, 0xf9), 42,
         "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
         "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
        {range(0x00, 0x4f), range(0x60, 0xaf), range(0xb0, 0xff), 82,
         "06a6b88c5853361a06104c9ceb35b45cef760014904671014a193f40c15fc244",
         "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65"
         "e"
         "590e09da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
        {Bytes(22, 0x0b),
         {},
         {},
         42,
         "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
         "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
    };
    for (const auto &c : cases) {
        // The salt comes first and the key material second, the reverse of their order in Case.
        // The key found here feeds the expand step, so checking it separately tells which of the
        // two steps went wrong.
        auto prk = crypto::hkdf_extract(c.salt, c.ikm);
        EXPECT_EQ(hx(prk), c.prk);
        auto okm = crypto::hkdf_expand(prk, c.info, c.length);
        ASSERT_TRUE(okm);
        EXPECT_EQ(hx(*okm), c.okm);
    }
    // HKDF numbers its blocks with one byte starting at 1, so it can give at most 255 blocks of 32
    // bytes. 8160 bytes must work and 8161 must be refused.
    EXPECT_FALSE(crypto::hkdf_expand(Bytes(32), {}, 255 * 32 + 1));
    EXPECT_TRUE(crypto::hkdf_expand(Bytes(32), {}, 255 * 32));
}

TEST(Sha256, OneShotAndIncrementalAgree) {
    auto abc = crypto::view("abc");
    EXPECT_EQ(hx(crypto::sha256(abc)),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // The input is split unevenly over two updates; the digest must depend on the joined bytes
    // alone and not on where the calls divide them.
    crypto::Sha256 s;
    s.update(crypto::view("a"));
    s.update(crypto::view("bc"));
    EXPECT_EQ(s.finish(), crypto::sha256(abc));
    // RFC 4231 test case 2.
    EXPECT_EQ(
        hx(crypto::hmac_sha256(crypto::view("Jefe"), crypto::view("what do ya want for nothing?"))),
        "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    // RFC 4231 test case 6: a key longer than the block is hashed first.
    crypto::Bytes long_key(131, 0xaa);
    // SHA-256 has a 64-byte block, so the 131-byte key takes the path that replaces the key by its
    // digest.
    EXPECT_EQ(
        hx(crypto::hmac_sha256(
            long_key, crypto::view("Test Using Larger Than Block-Size Key - Hash Key First"))),
        "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
    // An empty key is a block of zeros.
    EXPECT_EQ(hx(crypto::hmac_sha256({}, {})),
              "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

TEST(Ed25519, Rfc8032Vectors) {
    struct Case {
        std::string seed, pub, msg, sig;
    };
    const Case cases[] = {
        {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
         "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
         "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e3970"
         "1cf9b46bd25bf5f0595bbe24655141438e7a100b"},
        {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
         "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
         "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613"
         "d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
        {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
         "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
         "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760"
         "984dc6594a7c15e9716ed28dc027beceea1ec40a"},
        {"833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42",
         "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
         "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23"
         "a3feebbd454d4423643ce80e2a9ac94fa54ca49f",
         "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b58909351fc9ac90b3ecfdfbc7c6"
         "6431e0303dca179c138ac17ad9bef1177331a704"},
    };
    // Each vector goes through the one-shot functions and through the signer object, and both must
    // give the published key and signature. Ed25519 signatures are deterministic, which is why
    // they can be compared byte for byte.
    for (const auto &c : cases) {
        auto kp = crypto::ed25519_from_seed(h(c.seed));
        ASSERT_TRUE(kp);
        EXPECT_EQ(hx(kp->public_key), c.pub);
        auto sig = crypto::ed25519_sign(h(c.seed), h(c.msg));
        ASSERT_TRUE(sig);
        EXPECT_EQ(hx(*sig), c.sig);
        auto signer = crypto::Ed25519Signer::from_seed(h(c.seed));
        ASSERT_TRUE(signer);
        EXPECT_EQ(hx(signer->public_key()), c.pub);
        EXPECT_EQ(hx(signer->sign(h(c.msg))), c.sig);
        EXPECT_TRUE(crypto::ed25519_verify(h(c.pub), h(c.msg), *sig));
        Bytes bad = *sig;
        // Byte 5 lies in the first half of the signature, the encoded point R; the second half
        // holds the scalar S.
        bad[5] ^= 1;
        EXPECT_FALSE(crypto::ed25519_verify(h(c.pub), h(c.msg), bad));
        Bytes msg = h(c.msg);
        // A trailing zero byte must count as part of the message, also when the message was empty
        // before.
        msg.push_back(0);
        EXPECT_FALSE(crypto::ed25519_verify(h(c.pub), msg, *sig));
    }
    // Wrong lengths must come back as a refusal: a seed and a public key are 32 bytes each, so 31
    // is one too few.
    EXPECT_FALSE(crypto::ed25519_from_seed(Bytes(31)));
    EXPECT_FALSE(crypto::ed25519_verify(Bytes(31), {}, Bytes(64)));
}

TEST(Ed25519, SignerKeepsTheExpandedKey) {
    const Bytes seed = range(1, 32);
    auto made = crypto::Ed25519Signer::from_seed(seed);
    ASSERT_TRUE(made);
    // Moved once: the key goes with it.
    crypto::Ed25519Signer signer = std::move(*made);
    const auto pair = *crypto::ed25519_from_seed(seed);
    EXPECT_EQ(signer.public_key(), pair.public_key);
    // Long enough to span many hash blocks. The cast keeps the low eight bits, so the pattern
    // starts 7, 38, 69 and repeats every 256 bytes.
    Bytes long_message(100'000);
    for (std::size_t i = 0; i < long_message.size(); ++i)
        long_message[i] = static_cast<std::uint8_t>(i * 31 + 7);
    // The sizes are 0, 2, 200 and 100,000 bytes. The empty message must stay at index 0, since its
    // signature is the one repeated after the loop.
    const Bytes messages[] = {{}, Bytes{'h', 'i'}, range(0, 199), long_message};
    Bytes first;
    for (const auto &m : messages) {
        const Bytes sig = signer.sign(m);
        EXPECT_EQ(sig, *crypto::ed25519_sign(seed, m)) << m.size() << " bytes";
        EXPECT_TRUE(crypto::ed25519_verify(pair.public_key, m, sig)) << m.size() << " bytes";
        Bytes other = m;
        other.push_back(0);
        EXPECT_FALSE(crypto::ed25519_verify(pair.public_key, other, sig)) << m.size() << " bytes";
        // A signature is never empty, so this holds only on the first pass and first keeps the
        // signature of messages[0].
        if (first.empty())
            first = sig;
    }
    // Signing does not change the key: the first message signs as before.
    EXPECT_EQ(signer.sign(messages[0]), first);

    // No bytes at all, and one byte either side of the right length of 32.
    for (std::size_t size : {std::size_t{0}, std::size_t{31}, std::size_t{33}}) {
        auto bad = crypto::Ed25519Signer::from_seed(Bytes(size, 1));
        ASSERT_FALSE(bad) << size;
        EXPECT_EQ(bad.error().kind, crypto::Error::Kind::BadLength);
        EXPECT_EQ(bad.error().message(),
                  "a key or input has the wrong length: an Ed25519 seed is 32 bytes");
        // The one-shot call must refuse the seed with the same words as the signer, so callers see
        // one message whichever form they use.
        EXPECT_EQ(crypto::ed25519_sign(Bytes(size, 1), {}).error().message(),
                  bad.error().message());
    }
}

TEST(Ed25519, StrictVerifierRefusesNonCanonicalS) {
    auto seed = h("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
    auto kp = *crypto::ed25519_from_seed(seed);
    auto sig = *crypto::ed25519_sign(seed, {});
    // Adding the group order L to S gives the same point equation but a non-canonical S.
    const Bytes order = h("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
    // The signature is R in bytes 0 to 31 followed by S in bytes 32 to 63, and only S is changed.
    Bytes big = sig;
    unsigned carry = 0;
    // Adds two little-endian numbers byte by byte. The largest sum is 255 + 255 + 1 = 511, so the
    // carry is 0 or 1; a sum of 0x1f0 stores 0xf0 and carries 1. S is below L, and 2L is below
    // 2^254, so nothing is carried out of the last byte.
    for (int i = 0; i < 32; ++i) {
        unsigned sum = big[32 + i] + order[i] + carry;
        big[32 + i] = static_cast<std::uint8_t>(sum);
        carry = sum >> 8;
    }
    EXPECT_FALSE(crypto::ed25519_verify(kp.public_key, {}, big));
}

TEST(AesGcm, NistVectors) {
    struct Case {
        std::string key, iv, pt, aad, ct, tag;
    };
    // 60 bytes, three AES blocks and 12 bytes more, so the last block is a partial one.
    const std::string pt4 = "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c"
                            "95956809532fcf0e2449a6"
                            "b525b16aedf5aa0de657ba637b39";
    const std::string aad4 = "feedfacedeadbeeffeedfacedeadbeefabaddad2";
    // The string lengths count hex digits, two to a byte: 32 digits make a 16-byte key, 64 a
    // 32-byte key and 24 a 12-byte nonce. Both key sizes are covered.
    const Case cases[] = {
        {std::string(32, '0'), std::string(24, '0'), "", "", "",
         "58e2fccefa7e3061367f1d57a4e7455a"},
        {std::string(32, '0'), std::string(24, '0'), std::string(32, '0'), "",
         "0388dace60b6a392f328c2b971b2fe78", "ab6e47d42cec13bdf53a67b21257bddf"},
        {"feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888", pt4, aad4,
         "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5a"
         "ac84aa051ba30b396a0aac973d58e091",
         "5bc94fbc3221a5db94fae95ae7121a47"},
        {std::string(64, '0'), std::string(24, '0'), "", "", "",
         "530f8afbc74536b9a963b4f1c4cb738b"},
        {std::string(64, '0'), std::string(24, '0'), std::string(32, '0'), "",
         "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
        {"feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308",
         "cafebabefacedbaddecaf888", pt4, aad4,
         "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b10"
         "56828838c5f61e6393ba7a0abcc9f662",
         "76fc6ece0f4e1768cddf8853bb2d551b"},
    };
    for (const auto &c : cases) {
        auto sealed = crypto::aes_gcm_seal(h(c.key), h(c.iv), h(c.aad), h(c.pt));
        ASSERT_TRUE(sealed);
        // The sealed form is the ciphertext with the 16-byte tag appended, so it is 16 bytes
        // longer than the plaintext even when that is empty.
        EXPECT_EQ(hx(*sealed), c.ct + c.tag);
        auto opened = crypto::aes_gcm_open(h(c.key), h(c.iv), h(c.aad), *sealed);
        ASSERT_TRUE(opened);
        EXPECT_EQ(hx(*opened), c.pt);
        // The last byte belongs to the tag. The first is ciphertext, except with an empty
        // plaintext, where the tag is all there is and both positions fall in it.
        for (std::size_t at : {std::size_t{0}, sealed->size() - 1}) {
            Bytes bad = *sealed;
            bad[at] ^= 0x80;
            auto r = crypto::aes_gcm_open(h(c.key), h(c.iv), h(c.aad), bad);
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().kind, crypto::Error::Kind::Auth);
        }
        // The additional data is not part of the sealed bytes but is covered by the tag, so
        // opening with one extra byte of it must fail.
        Bytes aad = h(c.aad);
        aad.push_back(1);
        EXPECT_FALSE(crypto::aes_gcm_open(h(c.key), h(c.iv), aad, *sealed));
    }
    // A 24-byte key is refused although AES itself has that size: these functions take 16 or 32
    // bytes here. The next check does the same for an 8-byte nonce.
    EXPECT_EQ(crypto::aes_gcm_seal(Bytes(24), Bytes(12), {}, {}).error().kind,
              crypto::Error::Kind::BadLength);
    EXPECT_EQ(crypto::aes_gcm_seal(Bytes(16), Bytes(8), {}, {}).error().kind,
              crypto::Error::Kind::BadLength);
    // 15 bytes cannot even hold a tag. This is reported as Auth and not BadLength, so too short an
    // input looks the same to the caller as a forged one.
    EXPECT_EQ(crypto::aes_gcm_open(Bytes(16), Bytes(12), {}, Bytes(15)).error().kind,
              crypto::Error::Kind::Auth);
}

TEST(AesGcm, ReusedKeyScheduleMatchesOneShot) {
    auto gcm = crypto::AesGcm::make(Bytes(32, 7));
    ASSERT_TRUE(gcm);
    for (std::uint8_t n = 0; n < 3; ++n) {
        // The order of the declarations matters, as out and back take their sizes from pt. The
        // plaintexts are 100, 101 and 102 bytes long, and out has 16 bytes more for the tag.
        Bytes nonce(12, n), pt(100 + n, n), out(pt.size() + 16), back(pt.size());
        ASSERT_TRUE(gcm->seal_into(nonce, {}, pt, out));
        // One object serves all three rounds with a different nonce each time, so state left over
        // from an earlier round would show up as a difference from the one-shot result.
        EXPECT_EQ(out, *crypto::aes_gcm_seal(Bytes(32, 7), nonce, {}, pt));
        ASSERT_TRUE(gcm->open_into(nonce, {}, out, back));
        EXPECT_EQ(back, pt);
    }
}

TEST(X25519, Rfc7748Vectors) {
    struct Case {
        std::string scalar, u, out;
    };
    // The inputs are raw, not prepared: the first scalar has bits set that X25519 clears before
    // use, and the second u has its top bit set, which must be ignored.
    const Case cases[] = {
        {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
         "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
         "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
        {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
         "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
         "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
    };
    for (const auto &c : cases) {
        auto out = crypto::x25519(h(c.scalar), h(c.u));
        ASSERT_TRUE(out);
        EXPECT_EQ(hx(*out), c.out);
    }
    const auto alice = h("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
    const auto bob = h("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
    auto alice_pub = *crypto::x25519_public(alice);
    auto bob_pub = *crypto::x25519_public(bob);
    EXPECT_EQ(hx(alice_pub), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
    EXPECT_EQ(hx(bob_pub), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
    const std::string shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
    // Each side combines its own private key with the other's public key, and both must reach the
    // same secret.
    EXPECT_EQ(hx(*crypto::x25519(alice, bob_pub)), shared);
    EXPECT_EQ(hx(*crypto::x25519(bob, alice_pub)), shared);
    // A small-order peer key gives the all-zero secret, which is refused.
    auto zero = crypto::x25519(alice, Bytes(32, 0));
    ASSERT_FALSE(zero);
    EXPECT_EQ(zero.error().kind, crypto::Error::Kind::Auth);
}

TEST(Edwards25519, GroupOperations) {
    const Bytes base = h("5866666666666666666666666666666666666666666666666666666666666666");
    const Bytes two_base = h("c9a3f86aae465f0e56513864510f3997561fa2c9e85ea21dc2292309f3cd6022");
    const Bytes m = h("d048032c6ea0b6d697ddc2e86bda85a33adac920f1bf18e1b0c6d166a5cecdaf");
    const Bytes n = h("d3bfb518f44f3430f29d0c92af503865a1ed3281dc69b35dd868ba85f886c4ab");
    // Scalars are 32 bytes with the lowest byte first, so setting byte 0 makes the values 1 and 2.
    Bytes one(32, 0), two(32, 0);
    one[0] = 1;
    two[0] = 2;
    EXPECT_EQ(*crypto::ed25519_mul_base(one), base);
    EXPECT_EQ(*crypto::ed25519_mul_base(two), two_base);
    // Doubling the base point by a general product and by a sum must match the fixed-base product
    // above.
    EXPECT_EQ(*crypto::ed25519_mul(two, base), two_base);
    EXPECT_EQ(*crypto::ed25519_add(base, base), two_base);
    EXPECT_EQ(*crypto::ed25519_sub(two_base, base), base);
    EXPECT_EQ(hx(*crypto::ed25519_add(m, n)),
              "f806cf0aad3319d54a66adc9279412ce28ed2b96d16ee628de9f12cfac9654d8");
    EXPECT_EQ(hx(*crypto::ed25519_sub(m, n)),
              "576ffd0ca8e11fcca4efa8bdfa764233d3a1a7f56466d05edb15c4a9bb5cb634");

    // The group order l, as a 64-byte little-endian value, reduces to zero; l + 1 to one.
    Bytes order = h("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
    // The reduction takes 64 bytes. The zeros go in at the high end, so the value is unchanged.
    order.resize(64, 0);
    const auto zero = crypto::ed25519_scalar_reduce(order);
    ASSERT_TRUE(zero);
    EXPECT_EQ(hx(*zero), std::string(64, '0'));
    // The lowest byte goes from 0xed to 0xee, so no carry into the next byte is needed.
    order[0] += 1;
    EXPECT_EQ(hx(*crypto::ed25519_scalar_reduce(order)), hx(one));
    // A zero scalar would give the identity, and the product is refused as Auth instead of
    // returned.
    EXPECT_EQ(crypto::ed25519_mul_base(*zero).error().kind, crypto::Error::Kind::Auth);
    EXPECT_EQ(crypto::ed25519_scalar_reduce(Bytes(32)).error().kind,
              crypto::Error::Kind::BadLength);

    // The encoding holds y with the lowest byte first and the sign of x in the top bit; the
    // identity is x = 0, y = 1.
    const Bytes identity = h("0100000000000000000000000000000000000000000000000000000000000000");
    // y = 3: a point with a small-order part; 8 of it lie in the prime-order subgroup.
    const Bytes torsioned = h("0300000000000000000000000000000000000000000000000000000000000000");
    const Bytes order8 = h("c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a");
    EXPECT_EQ(hx(*crypto::ed25519_mul_cofactor(torsioned)),
              "804b91162dc636168b05aa12f2b5ff897a28fcceefba1a0cb45a150705696515");
    // Multiplying by 8 removes the small-order part of a point; this one has order 8, so only the
    // identity is left.
    EXPECT_EQ(*crypto::ed25519_mul_cofactor(order8), identity);
    EXPECT_TRUE(crypto::ed25519_is_identity(identity));
    EXPECT_FALSE(crypto::ed25519_is_identity(base));
    // Sums accept small-order points; products refuse points outside the subgroup.
    EXPECT_EQ(*crypto::ed25519_add(base, identity), base);
    EXPECT_TRUE(crypto::ed25519_add(base, order8));
    EXPECT_EQ(crypto::ed25519_mul(two, torsioned).error().kind, crypto::Error::Kind::Auth);
    EXPECT_EQ(crypto::ed25519_mul(two, identity).error().kind, crypto::Error::Kind::Auth);
    EXPECT_EQ(crypto::ed25519_mul(two, order8).error().kind, crypto::Error::Kind::Auth);

    // This test asks for a valid encoding of a curve point and not for membership of the subgroup,
    // so torsioned passes here though the product above refuses it.
    EXPECT_TRUE(crypto::ed25519_is_point(base));
    EXPECT_TRUE(crypto::ed25519_is_point(torsioned));
    // y = 2 is not on the curve; y = p and y = p + 1 are non-canonical forms of 0 and 1.
    EXPECT_FALSE(crypto::ed25519_is_point(
        h("0200000000000000000000000000000000000000000000000000000000000000")));
    EXPECT_FALSE(crypto::ed25519_is_point(
        h("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f")));
    EXPECT_FALSE(crypto::ed25519_is_point(
        h("eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f")));
    // x = 0 with the sign bit set.
    EXPECT_FALSE(crypto::ed25519_is_point(
        h("0100000000000000000000000000000000000000000000000000000000000080")));
    // A wrong length is plainly false here, while the sum reports it as an error.
    EXPECT_FALSE(crypto::ed25519_is_point(Bytes(31, 0)));
    EXPECT_EQ(crypto::ed25519_add(Bytes(31), base).error().kind, crypto::Error::Kind::BadLength);
}

TEST(Random, FreshBytesDiffer) {
    EXPECT_EQ(crypto::random_bytes(32).size(), 32u);
    // Two honest draws of 32 bytes coincide with a chance of 1 in 2^256, so a failure means the
    // source repeats itself.
    EXPECT_NE(crypto::random_bytes(32), crypto::random_bytes(32));
    EXPECT_TRUE(crypto::equal(crypto::view("abc"), crypto::view("abc")));
    EXPECT_FALSE(crypto::equal(crypto::view("abc"), crypto::view("abd")));
    // A prefix is not equal to the longer text: the lengths count as well as the bytes.
    EXPECT_FALSE(crypto::equal(crypto::view("abc"), crypto::view("ab")));
}

} // namespace
