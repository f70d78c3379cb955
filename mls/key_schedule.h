// The key schedule of RFC 9420 section 8: joiner, welcome and epoch secrets and everything
// derived from them, the PSK secret (section 8.4), external initialisation (section 8.3),
// MLS-Exporter (section 8.5), the confirmation tag and the transcript hashes (section 8.2).
#pragma once

#include <string_view>
#include <vector>

#include "mls/framing.h"
#include "mls/messages.h"
#include "mls/suite.h"

namespace mls {

// The secrets of one epoch. The epoch secret itself is not kept: everything it is used for
// is derived here.
struct EpochSecrets {
    Secret joiner_secret;
    Secret welcome_secret;
    Secret sender_data_secret;
    Secret encryption_secret;
    Secret exporter_secret;
    Secret external_secret;
    Secret confirmation_key;
    Secret membership_key;
    Secret resumption_psk;
    Secret epoch_authenticator;
    Secret init_secret; // the init secret for the next epoch
};

// KDF.Extract(init_secret, commit_secret) expanded with "joiner" over the encoded context.
// An empty commit_secret means the all-zero one. BadSize for secrets that are not Nh bytes.
Result<Secret> derive_joiner_secret(const Suite &suite, ByteView init_secret,
                                    ByteView commit_secret, const GroupContext &context);
// The epoch's secrets from its joiner secret, as a member joining by Welcome does. An empty
// psk_secret means the all-zero one. BadSize for secrets that are not Nh bytes.
Result<EpochSecrets> derive_epoch_secrets(const Suite &suite, ByteView joiner_secret,
                                          ByteView psk_secret, const GroupContext &context);
// Both steps: the secrets of the epoch `context` describes, from the previous init secret.
Result<EpochSecrets> derive_epoch_secrets(const Suite &suite, ByteView init_secret,
                                          ByteView commit_secret, ByteView psk_secret,
                                          const GroupContext &context);

// DeriveSecret(KDF.Extract(joiner_secret, psk_secret), "welcome"), which a joiner needs before
// it can read the group context. Errors as for derive_epoch_secrets.
Result<Secret> derive_welcome_secret(const Suite &suite, ByteView joiner_secret,
                                     ByteView psk_secret);

// The AEAD key and nonce that protect a Welcome's GroupInfo.
struct WelcomeKeys {
    Secret key;
    Secret nonce;
};
Result<WelcomeKeys> welcome_keys(const Suite &suite, ByteView welcome_secret);

// MLS-Exporter(label, context, length); BadSize for a length the KDF cannot produce.
Result<Secret> mls_exporter(const Suite &suite, ByteView exporter_secret, std::string_view label,
                            ByteView context, std::size_t length);

// The group's external HPKE key pair, KEM.DeriveKeyPair(external_secret).
Result<HpkeKeyPair> external_key_pair(const Suite &suite, ByteView external_secret);

// External initialisation: the joiner's kem_output and init secret for an external_pub, and
// the members' side recovering the init secret. HPKE errors as in hpke.h.
struct ExternalInitSecret {
    Bytes kem_output;
    Secret init_secret;
};
Result<ExternalInitSecret> external_init(const Suite &suite, ByteView external_pub);
Result<Secret> external_init_secret(const Suite &suite, ByteView external_private,
                                    ByteView kem_output);

// A PSK being injected: its identifier and its value.
struct PskInput {
    PreSharedKeyId id;
    Secret psk;
};
// psk_secret of RFC 9420 section 8.4; the all-zero Nh bytes for no PSKs. BadSize for more
// than 65535 PSKs.
Result<Secret> derive_psk_secret(const Suite &suite, const std::vector<PskInput> &psks);

// MAC(confirmation_key, confirmed_transcript_hash).
Bytes confirmation_tag(const Suite &suite, ByteView confirmation_key,
                       ByteView confirmed_transcript_hash);
// BadMac when the tag is not the one confirmation_tag() gives.
Result<void> verify_confirmation_tag(const Suite &suite, ByteView confirmation_key,
                                     ByteView confirmed_transcript_hash, ByteView tag);

// Hash(interim_before || ConfirmedTranscriptHashInput) for a commit; InvalidContent for
// content that is not a commit.
Result<Bytes> confirmed_transcript_hash(const Suite &suite, ByteView interim_before,
                                        const AuthenticatedContent &commit);
// Hash(confirmed || InterimTranscriptHashInput).
Result<Bytes> interim_transcript_hash(const Suite &suite, ByteView confirmed,
                                      ByteView confirmation_tag);

} // namespace mls
