/*
 * Opens the Welcome of each vector case the way a joiner does: find and decrypt the group secrets,
 * derive the welcome secret, decrypt the GroupInfo, then check its signature and confirmation tag.
 * Each step takes its input from the one before. It ends by checking that a wrong init key or an
 * unknown key package reference is refused.
 */
#include "mls/welcome.h"

#include <gtest/gtest.h>

#include "mls/framing.h"
#include "mls/tests/vectors.h"

namespace mls {
namespace {

using test::jhex;

TEST(Welcome, WelcomeVectors) {
    MLS_LOAD_VECTORS(cases, "welcome.json");
    int n = 0;
    for (const auto &c : cases) {
        if (test::num(c["cipher_suite"]) != 1)
            continue;
        SCOPED_TRACE("case " + std::to_string(n++));
        auto suite = Suite::make(1).value();
        auto kp_msg = decode<MLSMessage>(jhex(c["key_package"]));
        auto w_msg = decode<MLSMessage>(jhex(c["welcome"]));
        // Must hold before the std::get calls below, which read the decoded messages.
        ASSERT_TRUE(kp_msg && w_msg);
        const auto &kp = std::get<KeyPackage>(kp_msg->message);
        const auto &welcome = std::get<Welcome>(w_msg->message);
        Bytes ref = key_package_ref(suite, kp).value();

        auto secrets = open_group_secrets(suite, welcome, ref, jhex(c["init_priv"]));
        ASSERT_TRUE(secrets) << secrets.error().message();
        // The empty argument is the PSK secret; the same value goes into derive_epoch_secrets
        // below.
        auto ws = derive_welcome_secret(suite, secrets->joiner_secret, {}).value();
        auto info = open_group_info(suite, welcome, ws);
        ASSERT_TRUE(info) << info.error().message();
        EXPECT_TRUE(verify_group_info(suite, *info, jhex(c["signer_pub"])));
        auto epoch = derive_epoch_secrets(suite, secrets->joiner_secret, {}, info->group_context);
        ASSERT_TRUE(epoch);
        EXPECT_TRUE(verify_confirmation_tag(suite, epoch->confirmation_key,
                                            info->group_context.confirmed_transcript_hash,
                                            info->confirmation_tag));

        // The wrong init key or an unknown reference does not open it.
        Bytes other_priv = jhex(c["init_priv"]);
        other_priv[5] ^= 1; // a bit that X25519 clamping keeps
        EXPECT_FALSE(open_group_secrets(suite, welcome, ref, other_priv));
        Bytes other_ref = ref;
        other_ref[0] ^= 1;
        // The init key is correct here, so the error comes from the failed lookup, before any
        // decryption.
        EXPECT_EQ(open_group_secrets(suite, welcome, other_ref, jhex(c["init_priv"])).error().kind,
                  Error::Kind::MissingSecret);
    }
    EXPECT_GT(n, 0);
}

} // namespace
} // namespace mls
