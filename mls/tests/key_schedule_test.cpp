/*
 * Checks the MLS key schedule against JSON test vectors and a few hand-made inputs. The vector
 * tests follow the chain of secrets from epoch to epoch, the combining of PSKs, the two transcript
 * hashes, and a joiner's path from a Welcome to the epoch secrets. Cases for cipher suites that
 * Suite::make refuses are skipped, and a counter at the end of each vector test proves that some
 * cases did run. The remaining tests cover refused inputs and the external init exchange.
 */
#include "mls/key_schedule.h"

#include <gtest/gtest.h>

#include "mls/tests/vectors.h"

namespace mls {
namespace {

using test::hex;
using test::hexs;
using test::jhex;

using test::str;

TEST(KeySchedule, KeyScheduleVectors) {
    MLS_LOAD_VECTORS(cases, "key-schedule.json");
    int checked = 0;
    for (const auto &c : cases) {
        auto suite = Suite::make(static_cast<CipherSuite>(test::num(c["cipher_suite"])));
        if (!suite)
            continue;
        ++checked;
        // Only the first epoch takes its init secret from the file. Later ones use the value
        // derived here, so an error in one epoch also shows in those after it.
        Bytes init = jhex(c["initial_init_secret"]);
        std::uint64_t epoch = 0;
        for (const auto &e : c["epochs"]) {
            SCOPED_TRACE("epoch " + std::to_string(epoch));
            GroupContext context{mls10, suite->id(),          jhex(c["group_id"]),
                                 epoch, jhex(e["tree_hash"]), jhex(e["confirmed_transcript_hash"]),
                                 {}};
            // The encoded context is compared first because it is an input to the derivations
            // below. If it were wrong, the secrets would differ too and hide the cause.
            EXPECT_EQ(hexs(encode(context).value()), str(e["group_context"]));

            // This overload mixes the init secret with the commit secret to get the joiner secret,
            // then adds the PSK secret and the context to reach the epoch's secrets.
            auto s = derive_epoch_secrets(*suite, init, jhex(e["commit_secret"]),
                                          jhex(e["psk_secret"]), context);
            ASSERT_TRUE(s) << s.error().message();
            EXPECT_EQ(hexs(s->joiner_secret), str(e["joiner_secret"]));
            EXPECT_EQ(hexs(s->welcome_secret), str(e["welcome_secret"]));
            EXPECT_EQ(hexs(s->init_secret), str(e["init_secret"]));
            EXPECT_EQ(hexs(s->sender_data_secret), str(e["sender_data_secret"]));
            EXPECT_EQ(hexs(s->encryption_secret), str(e["encryption_secret"]));
            EXPECT_EQ(hexs(s->exporter_secret), str(e["exporter_secret"]));
            EXPECT_EQ(hexs(s->epoch_authenticator), str(e["epoch_authenticator"]));
            EXPECT_EQ(hexs(s->external_secret), str(e["external_secret"]));
            EXPECT_EQ(hexs(s->confirmation_key), str(e["confirmation_key"]));
            EXPECT_EQ(hexs(s->membership_key), str(e["membership_key"]));
            EXPECT_EQ(hexs(s->resumption_psk), str(e["resumption_psk"]));

            // The external key pair is derived from external_secret alone, so its public key can
            // be compared with a fixed value.
            auto external = external_key_pair(*suite, s->external_secret);
            ASSERT_TRUE(external);
            EXPECT_EQ(hexs(external->public_key), str(e["external_pub"]));

            const auto &x = e["exporter"];
            auto exported = mls_exporter(*suite, s->exporter_secret, str(x["label"]),
                                         jhex(x["context"]), test::num(x["length"]));
            ASSERT_TRUE(exported);
            EXPECT_EQ(hexs(*exported), str(x["secret"]));

            // A joiner starting from the joiner secret lands on the same epoch.
            auto joined =
                derive_epoch_secrets(*suite, s->joiner_secret, jhex(e["psk_secret"]), context);
            // This overload takes no init or commit secret, since the joiner secret already
            // contains both. The context and the PSK secret still have to be the same.
            ASSERT_TRUE(joined);
            EXPECT_EQ(joined->epoch_authenticator, s->epoch_authenticator);

            // Hands the init secret on to the next epoch. It has to move together with the epoch
            // number, which is part of the next context.
            init = Bytes(s->init_secret.begin(), s->init_secret.end());
            ++epoch;
        }
    }
    // Exactly one case must have run. A count of zero would mean that every case was skipped and
    // nothing was tested, and supporting a further suite in the file changes this number.
    EXPECT_EQ(checked, 1);
}

TEST(KeySchedule, PskSecretVectors) {
    MLS_LOAD_VECTORS(cases, "psk_secret.json");
    int checked = 0;
    for (const auto &c : cases) {
        auto suite = Suite::make(static_cast<CipherSuite>(test::num(c["cipher_suite"])));
        if (!suite)
            continue;
        ++checked;
        std::vector<PskInput> psks;
        // The PSKs are combined in list order, and each step also covers the PSK's index and the
        // total count, so the file's order has to be kept.
        for (const auto &p : c["psks"]) {
            PskInput in;
            in.id.psktype = PskType::external;
            in.id.psk_id = jhex(p["psk_id"]);
            in.id.psk_nonce = jhex(p["psk_nonce"]);
            in.psk = crypto::to_secret(jhex(p["psk"]));
            psks.push_back(std::move(in));
        }
        auto secret = derive_psk_secret(*suite, psks);
        ASSERT_TRUE(secret);
        EXPECT_EQ(hexs(*secret), str(c["psk_secret"])) << psks.size() << " PSKs";
    }
    // Unlike in the other vector tests, several cases must run here, so the check is a lower bound
    // instead of an exact number.
    EXPECT_GT(checked, 1);
}

TEST(KeySchedule, TranscriptHashVectors) {
    MLS_LOAD_VECTORS(cases, "transcript-hashes.json");
    int checked = 0;
    for (const auto &c : cases) {
        auto suite = Suite::make(static_cast<CipherSuite>(test::num(c["cipher_suite"])));
        if (!suite)
            continue;
        ++checked;
        Bytes encoded = jhex(c["authenticated_content"]);
        auto content = decode<AuthenticatedContent>(encoded);
        ASSERT_TRUE(content) << content.error().message();
        // The confirmed transcript hash is defined for commits only; other content gives
        // InvalidContent, as a later test shows. Stopping here gives a clearer failure.
        ASSERT_EQ(content->content.content_type(), ContentType::commit);
        EXPECT_EQ(encode(*content).value(), encoded);

        auto confirmed =
            confirmed_transcript_hash(*suite, jhex(c["interim_transcript_hash_before"]), *content);
        // The hashes form a chain: the old interim hash and the commit give the confirmed hash,
        // and that hash with the confirmation tag gives the new interim hash. The tag stays out of
        // the first step because it is a MAC over its result.
        ASSERT_TRUE(confirmed);
        EXPECT_EQ(hexs(*confirmed), str(c["confirmed_transcript_hash_after"]));
        EXPECT_TRUE(verify_confirmation_tag(*suite, jhex(c["confirmation_key"]), *confirmed,
                                            content->auth.confirmation_tag));
        auto wrong_key = verify_confirmation_tag(*suite, Bytes(32, 7), *confirmed,
                                                 content->auth.confirmation_tag);
        // The wrong key has an ordinary length of 32 bytes, so the refusal must come from
        // comparing the tag, hence BadMac.
        ASSERT_FALSE(wrong_key);
        EXPECT_EQ(wrong_key.error().kind, Error::Kind::BadMac);

        auto interim = interim_transcript_hash(*suite, *confirmed, content->auth.confirmation_tag);
        ASSERT_TRUE(interim);
        EXPECT_EQ(hexs(*interim), str(c["interim_transcript_hash_after"]));
    }
    EXPECT_EQ(checked, 1);
}

// welcome.json: open a Welcome with the joiner's init key, then check the GroupInfo's
// signature and confirmation tag against the key schedule.
TEST(KeySchedule, WelcomeVectors) {
    MLS_LOAD_VECTORS(cases, "welcome.json");
    int checked = 0;
    for (const auto &c : cases) {
        auto suite = Suite::make(static_cast<CipherSuite>(test::num(c["cipher_suite"])));
        if (!suite)
            continue;
        ++checked;
        auto kp_message = decode<MLSMessage>(jhex(c["key_package"]));
        auto welcome_message = decode<MLSMessage>(jhex(c["welcome"]));
        ASSERT_TRUE(kp_message && welcome_message);
        // The reference is a hash over the KeyPackage itself, so it is encoded again without the
        // MLSMessage wrapper it arrived in.
        Bytes kp_bytes = encode(std::get<KeyPackage>(kp_message->message)).value();
        Bytes ref = suite->make_key_package_ref(kp_bytes).value();
        const Welcome &welcome = std::get<Welcome>(welcome_message->message);

        // The pointer refers into welcome_message, which lives until the end of the loop body. It
        // stays null if no entry carries this package's reference.
        const EncryptedGroupSecrets *mine = nullptr;
        for (const auto &s : welcome.secrets)
            if (s.new_member == ref)
                mine = &s;
        ASSERT_NE(mine, nullptr) << "no entry for the key package";
        // The encrypted group info serves as context for the decryption, which ties these secrets
        // to this very Welcome.
        auto plain = suite->decrypt_with_label(
            jhex(c["init_priv"]), "Welcome", welcome.encrypted_group_info,
            mine->encrypted_group_secrets.kem_output, mine->encrypted_group_secrets.ciphertext);
        ASSERT_TRUE(plain) << plain.error().message();
        auto secrets = decode<GroupSecrets>(*plain);
        ASSERT_TRUE(secrets) << secrets.error().message();
        // Without PSKs, an empty PSK secret can be passed to both derivations below.
        ASSERT_TRUE(secrets->psks.empty());

        // The GroupInfo has to be opened before the epoch can be derived, because it holds the
        // group context. The welcome secret needs only the joiner and PSK secrets, which breaks
        // the circle.
        auto welcome_secret = derive_welcome_secret(*suite, secrets->joiner_secret, {});
        ASSERT_TRUE(welcome_secret);
        auto keys = welcome_keys(*suite, *welcome_secret);
        ASSERT_TRUE(keys);
        auto info_bytes = suite->open(keys->key, keys->nonce, {}, welcome.encrypted_group_info);
        ASSERT_TRUE(info_bytes) << info_bytes.error().message();
        auto info = decode<GroupInfo>(*info_bytes);
        ASSERT_TRUE(info) << info.error().message();
        EXPECT_TRUE(verify_group_info(*suite, *info, jhex(c["signer_pub"])));

        auto epoch = derive_epoch_secrets(*suite, secrets->joiner_secret, {}, info->group_context);
        ASSERT_TRUE(epoch);
        // Both routes start from the same joiner secret, and the welcome secret does not depend on
        // the group context, so they must agree.
        EXPECT_EQ(epoch->welcome_secret, *welcome_secret);
        EXPECT_TRUE(verify_confirmation_tag(*suite, epoch->confirmation_key,
                                            info->group_context.confirmed_transcript_hash,
                                            info->confirmation_tag));
    }
    EXPECT_EQ(checked, 1);
}

TEST(KeySchedule, RejectsWrongSizedInputs) {
    auto suite = Suite::make(1).value();
    GroupContext context;
    // Suite 1 uses SHA-256, so secrets are 32 bytes long; 31 is one too few.
    EXPECT_EQ(derive_joiner_secret(suite, Bytes(31), {}, context).error().kind,
              Error::Kind::BadSize);
    // The joiner secret has the right size here and the 16-byte PSK secret does not. An empty one
    // is accepted, as the Welcome test shows.
    EXPECT_EQ(derive_epoch_secrets(suite, Bytes(32), Bytes(16), context).error().kind,
              Error::Kind::BadSize);
    AuthenticatedContent not_commit;
    not_commit.content.content = Bytes{1};
    EXPECT_EQ(confirmed_transcript_hash(suite, {}, not_commit).error().kind,
              Error::Kind::InvalidContent);
}

TEST(KeySchedule, ExternalInitAgreesOnTheInitSecret) {
    auto suite = Suite::make(1).value();
    // The joiner sees only the public key and encapsulates to it. Members rebuild the private key
    // from the external secret and recover the same init secret from kem_output.
    auto group = external_key_pair(suite, Bytes(32, 9)).value();
    auto joiner = external_init(suite, group.public_key);
    ASSERT_TRUE(joiner);
    auto members = external_init_secret(suite, group.private_key, joiner->kem_output);
    ASSERT_TRUE(members);
    EXPECT_EQ(*members, joiner->init_secret);
    EXPECT_EQ(members->size(), suite.hash_size());
}

} // namespace
} // namespace mls
