/*
 * Carries a group's secrets from one epoch to the next and computes the hashes and tags that tie
 * them to its commits. Init and commit secret give the joiner secret; joiner and PSK secret give
 * the epoch's secrets, whose init_secret feeds the next round. The confirmed transcript hash is a
 * field of the group context, so it must be computed before the derivations that take that
 * context. The confirmation tag then goes into the interim hash, from which the next confirmed
 * hash starts. No state is kept between calls.
 */
#include "mls/key_schedule.h"

namespace mls {

namespace {

Result<Bytes> encoded_context(const GroupContext &context) {
    return encode(context);
}

// The all-zero secret stands in for an empty one.
Secret or_zero(const Suite &suite, ByteView secret) {
    if (secret.empty())
        return Secret(suite.hash_size(), 0);
    return crypto::to_secret(secret);
}

// `what` names the offending secret in the error, so a caller can tell which input had the wrong
// length.
Result<void> check_size(const Suite &suite, ByteView secret, const char *what) {
    if (secret.size() != suite.hash_size())
        return fail(Error::Kind::BadSize, what);
    return {};
}

} // namespace

Result<Secret> derive_joiner_secret(const Suite &suite, ByteView init_secret,
                                    ByteView commit_secret, const GroupContext &context) {
    MLS_TRY(check_size(suite, init_secret, "init secret"));
    Secret commit = or_zero(suite, commit_secret);
    // The size is checked after the substitution: an empty commit secret has become hash_size()
    // bytes and passes, while a short non-empty one is refused. The init secret gets no such
    // substitution, so an empty one fails.
    MLS_TRY(check_size(suite, commit, "commit secret"));
    MLS_TRY_ASSIGN(Bytes ctx, encoded_context(context));
    Secret prk = suite.extract(init_secret, commit);
    return suite.expand_with_label(prk, "joiner", ctx, suite.hash_size());
}

Result<EpochSecrets> derive_epoch_secrets(const Suite &suite, ByteView joiner_secret,
                                          ByteView psk_secret, const GroupContext &context) {
    MLS_TRY(check_size(suite, joiner_secret, "joiner secret"));
    Secret psk = or_zero(suite, psk_secret);
    MLS_TRY(check_size(suite, psk, "PSK secret"));
    MLS_TRY_ASSIGN(Bytes ctx, encoded_context(context));

    EpochSecrets s;
    s.joiner_secret = crypto::to_secret(joiner_secret);
    // One extracted value feeds both branches. The welcome secret is taken from it without the
    // group context, which lets derive_welcome_secret reach the same value before the context is
    // known; the epoch secret below mixes the context in.
    Secret member_prk = suite.extract(joiner_secret, psk);
    MLS_TRY_ASSIGN(s.welcome_secret, suite.derive_secret(member_prk, "welcome"));
    MLS_TRY_ASSIGN(Secret epoch,
                   suite.expand_with_label(member_prk, "epoch", ctx, suite.hash_size()));
    // The label is all that separates these secrets from one another, so each must stay distinct
    // and spelled exactly so, or members of one group would derive different keys.
    MLS_TRY_ASSIGN(s.sender_data_secret, suite.derive_secret(epoch, "sender data"));
    MLS_TRY_ASSIGN(s.encryption_secret, suite.derive_secret(epoch, "encryption"));
    MLS_TRY_ASSIGN(s.exporter_secret, suite.derive_secret(epoch, "exporter"));
    MLS_TRY_ASSIGN(s.external_secret, suite.derive_secret(epoch, "external"));
    MLS_TRY_ASSIGN(s.confirmation_key, suite.derive_secret(epoch, "confirm"));
    MLS_TRY_ASSIGN(s.membership_key, suite.derive_secret(epoch, "membership"));
    MLS_TRY_ASSIGN(s.resumption_psk, suite.derive_secret(epoch, "resumption"));
    MLS_TRY_ASSIGN(s.epoch_authenticator, suite.derive_secret(epoch, "authentication"));
    MLS_TRY_ASSIGN(s.init_secret, suite.derive_secret(epoch, "init"));
    return s;
}

Result<EpochSecrets> derive_epoch_secrets(const Suite &suite, ByteView init_secret,
                                          ByteView commit_secret, ByteView psk_secret,
                                          const GroupContext &context) {
    MLS_TRY_ASSIGN(Secret joiner, derive_joiner_secret(suite, init_secret, commit_secret, context));
    return derive_epoch_secrets(suite, joiner, psk_secret, context);
}

Result<Secret> derive_welcome_secret(const Suite &suite, ByteView joiner_secret,
                                     ByteView psk_secret) {
    MLS_TRY(check_size(suite, joiner_secret, "joiner secret"));
    Secret psk = or_zero(suite, psk_secret);
    MLS_TRY(check_size(suite, psk, "PSK secret"));
    // These are the same extract and label as in derive_epoch_secrets, so equal inputs give the
    // welcome_secret found there.
    return suite.derive_secret(suite.extract(joiner_secret, psk), "welcome");
}

Result<WelcomeKeys> welcome_keys(const Suite &suite, ByteView welcome_secret) {
    WelcomeKeys out;
    MLS_TRY_ASSIGN(out.key, suite.expand_with_label(welcome_secret, "key", {}, suite.key_size()));
    MLS_TRY_ASSIGN(out.nonce,
                   suite.expand_with_label(welcome_secret, "nonce", {}, suite.nonce_size()));
    return out;
}

Result<Secret> mls_exporter(const Suite &suite, ByteView exporter_secret, std::string_view label,
                            ByteView context, std::size_t length) {
    // The label is bound in the first step and the context in the second. Hashing the context
    // gives it a fixed size, so its length does not affect the expansion.
    MLS_TRY_ASSIGN(Secret derived, suite.derive_secret(exporter_secret, label));
    return suite.expand_with_label(derived, "exported", suite.hash(context), length);
}

Result<HpkeKeyPair> external_key_pair(const Suite &suite, ByteView external_secret) {
    return suite.derive_key_pair(external_secret);
}

namespace {
// Both sides export under this label; a difference between them would yield two unrelated init
// secrets.
constexpr std::string_view external_init_label = "MLS 1.0 external init secret";
}

Result<ExternalInitSecret> external_init(const Suite &suite, ByteView external_pub) {
    // The info is empty here and in external_init_secret, and must match, because it enters the
    // HPKE key schedule. The context serves for its export alone and encrypts nothing.
    MLS_TRY_ASSIGN(HpkeSender sender, hpke_setup_base_s(external_pub, {}));
    MLS_TRY_ASSIGN(Secret init, sender.context.export_secret(crypto::view(external_init_label),
                                                             suite.hash_size()));
    return ExternalInitSecret{std::move(sender.enc), std::move(init)};
}

Result<Secret> external_init_secret(const Suite &suite, ByteView external_private,
                                    ByteView kem_output) {
    MLS_TRY_ASSIGN(HpkeContext context, hpke_setup_base_r(kem_output, external_private, {}));
    return context.export_secret(crypto::view(external_init_label), suite.hash_size());
}

Result<Secret> derive_psk_secret(const Suite &suite, const std::vector<PskInput> &psks) {
    // This check makes the narrowing below lossless. With 65535 PSKs the last index is 65534, and
    // `i` stops at 65535 without wrapping.
    if (psks.size() > 0xffff)
        return fail(Error::Kind::BadSize, "more than 65535 PSKs");
    Secret secret(suite.hash_size(), 0);
    const auto count = static_cast<std::uint16_t>(psks.size());
    // Each round folds one PSK into the running secret, so order matters. With two PSKs, round 0
    // combines the first with the zero secret under index 0 and count 2, and round 1 combines the
    // second with that result under index 1 and count 2.
    for (std::uint16_t i = 0; i < count; ++i) {
        Writer label;
        write(label, psks[i].id);
        label.u16(i);
        label.u16(count);
        MLS_TRY_ASSIGN(Bytes psk_label, std::move(label).take());
        Secret extracted = suite.extract({}, psks[i].psk);
        MLS_TRY_ASSIGN(Secret input, suite.expand_with_label(extracted, "derived psk", psk_label,
                                                             suite.hash_size()));
        secret = suite.extract(input, secret);
    }
    return secret;
}

Bytes confirmation_tag(const Suite &suite, ByteView confirmation_key,
                       ByteView confirmed_transcript_hash) {
    return suite.mac(confirmation_key, confirmed_transcript_hash);
}

Result<void> verify_confirmation_tag(const Suite &suite, ByteView confirmation_key,
                                     ByteView confirmed_transcript_hash, ByteView tag) {
    if (!crypto::equal(confirmation_tag(suite, confirmation_key, confirmed_transcript_hash), tag))
        return fail(Error::Kind::BadMac, "confirmation tag");
    return {};
}

Result<Bytes> confirmed_transcript_hash(const Suite &suite, ByteView interim_before,
                                        const AuthenticatedContent &commit) {
    // The confirmation tag is left out of this hash because it is itself computed from the hash;
    // interim_transcript_hash adds it afterwards.
    if (commit.content.content_type() != ContentType::commit)
        return fail(Error::Kind::InvalidContent, "transcript hashes cover commits only");
    Writer w;
    w.raw(interim_before);
    write(w, commit.wire_format);
    write(w, commit.content);
    write(w, commit.auth.signature);
    MLS_TRY_ASSIGN(Bytes input, std::move(w).take());
    return suite.hash(input);
}

Result<Bytes> interim_transcript_hash(const Suite &suite, ByteView confirmed,
                                      ByteView confirmation_tag) {
    Writer w;
    // The hash goes in raw, with no length prefix, while the tag is written as a length-prefixed
    // vector. The result is the `interim_before` of the next commit.
    w.raw(confirmed);
    w.opaque(confirmation_tag);
    MLS_TRY_ASSIGN(Bytes input, std::move(w).take());
    return suite.hash(input);
}

} // namespace mls
