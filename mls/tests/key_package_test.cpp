/*
 * Builds key packages around a fixed point in time and validates them, first intact and then
 * damaged in one place. A shared helper makes the signer, the credential and the package, and the
 * tests pass the same fixed time to validation, so results do not depend on the clock. Damaged
 * packages are matched by error kind as well as by failure.
 */
#include "mls/key_package.h"

#include <gtest/gtest.h>

#include <functional>

namespace mls {
namespace {

constexpr std::uint64_t created_at = 1'700'000'000;

// Members are initialised in declaration order, and signer is generated from suite, so suite has
// to stay first.
struct Made {
    Suite suite = Suite::make(1).value();
    SignatureKeyPair signer = suite.generate_signature_key_pair();
    KeyPackageBundle bundle;
};

Made make(bool last_resort = false) {
    Made m;
    Credential c;
    c.identity = {'a'};
    KeyPackageOptions o;
    // The lifetime runs from 3600 seconds before created_at to 7,257,600 seconds (84 days) after
    // it.
    o.lifetime = lifetime_around(created_at, 3600, 7'257'600);
    o.last_resort = last_resort;
    m.bundle = make_key_package(m.suite, c, m.signer, o).value();
    return m;
}

TEST(KeyPackage, MadePackagesCheckOut) {
    for (bool last_resort : {false, true}) {
        Made m = make(last_resort);
        const KeyPackage &kp = m.bundle.key_package;
        EXPECT_TRUE(validate_key_package(m.suite, kp, created_at));
        EXPECT_EQ(is_last_resort(kp), last_resort);
        EXPECT_EQ(kp.leaf_node.lifetime.not_before, created_at - 3600);
        EXPECT_EQ(kp.leaf_node.lifetime.not_after, created_at + 7'257'600);
        // Recomputing the public key from the private half shows that the bundle keeps the key
        // that belongs to the published init_key.
        EXPECT_EQ(crypto::x25519_public(m.bundle.init_private).value(), kp.init_key);
        // The reference is stable through encoding.
        auto again = decode<KeyPackage>(encode(kp).value()).value();
        EXPECT_EQ(key_package_ref(m.suite, again).value(), key_package_ref(m.suite, kp).value());
    }
}

TEST(KeyPackage, DamagedPackagesAreRefused) {
    Made m = make();
    struct Case {
        const char *what;
        std::function<void(KeyPackage &)> damage;
        Error::Kind kind;
    };
    // The first three changes also spoil the signature, yet InvalidKeyPackage is expected, so
    // those field checks must be reported ahead of it. In the other three, only a signature gives
    // the change away.
    std::vector<Case> cases = {
        {"version", [](KeyPackage &k) { k.version = 2; }, Error::Kind::InvalidKeyPackage},
        {"suite", [](KeyPackage &k) { k.cipher_suite = 2; }, Error::Kind::InvalidKeyPackage},
        {"init key is leaf key", [](KeyPackage &k) { k.init_key = k.leaf_node.encryption_key; },
         Error::Kind::InvalidKeyPackage},
        {"signature", [](KeyPackage &k) { k.signature[1] ^= 1; }, Error::Kind::BadSignature},
        {"init key changed", [](KeyPackage &k) { k.init_key[1] ^= 1; }, Error::Kind::BadSignature},
        {"leaf changed", [](KeyPackage &k) { k.leaf_node.credential.identity = {'b'}; },
         Error::Kind::BadSignature},
    };
    for (const auto &c : cases) {
        // A fresh copy for each case keeps one damage from carrying over into the next.
        KeyPackage kp = m.bundle.key_package;
        c.damage(kp);
        auto r = validate_key_package(m.suite, kp, created_at);
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().kind, c.kind) << c.what << ": " << r.error().message();
    }
    // Lifetime: checked when a time is given.
    EXPECT_EQ(
        validate_key_package(m.suite, m.bundle.key_package, created_at + 8'000'000).error().kind,
        Error::Kind::InvalidLeafNode);
    // Each time misses the window on one side: 8,000,000 is past the 7,257,600 limit, and 7200
    // before is earlier than the 3600 allowed.
    EXPECT_EQ(validate_key_package(m.suite, m.bundle.key_package, created_at - 7200).error().kind,
              Error::Kind::InvalidLeafNode);
    EXPECT_TRUE(validate_key_package(m.suite, m.bundle.key_package, std::nullopt));
}

} // namespace
} // namespace mls
