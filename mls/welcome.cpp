/*
 * Builds and opens Welcome messages and turns a GroupInfo into a checked public group. The
 * GroupInfo is encrypted once under keys from the welcome secret, while the joiner secret is
 * encrypted separately to each recipient's init key. A joiner therefore opens its group secrets
 * first, derives the welcome secret from them, and only then opens the GroupInfo. public_group
 * then finds the ratchet tree and verifies the signer and the tree.
 */
#include "mls/welcome.h"

#include <algorithm>

namespace mls {

namespace {

std::unexpected<Error> bad_welcome(std::string detail) {
    return fail(Error::Kind::InvalidWelcome, std::move(detail));
}

} // namespace

Result<Welcome> seal_welcome(const Suite &suite, const GroupInfo &group_info,
                             ByteView joiner_secret, ByteView psk_secret,
                             const std::vector<PreSharedKeyId> &psks,
                             const std::vector<WelcomeRecipient> &recipients) {
    MLS_TRY_ASSIGN(Secret ws, derive_welcome_secret(suite, joiner_secret, psk_secret));
    MLS_TRY_ASSIGN(WelcomeKeys keys, welcome_keys(suite, ws));
    MLS_TRY_ASSIGN(Bytes info, encode(group_info));
    Welcome out;
    out.cipher_suite = suite.id();
    // Sealed before the loop because each recipient's ciphertext uses the encrypted GroupInfo as
    // its context, tying the two together.
    MLS_TRY_ASSIGN(out.encrypted_group_info, suite.seal(keys.key, keys.nonce, {}, info));
    for (const auto &r : recipients) {
        GroupSecrets secrets;
        secrets.joiner_secret = crypto::to_secret(joiner_secret);
        // The path secret is per recipient and may be absent; the joiner secret and PSK list are
        // the same for everyone.
        if (r.path_secret)
            secrets.path_secret = PathSecret{*r.path_secret};
        secrets.psks = psks;
        MLS_TRY_ASSIGN(Bytes plain, encode(secrets));
        EncryptedGroupSecrets e;
        MLS_TRY_ASSIGN(e.new_member, key_package_ref(suite, r.key_package));
        // The result is not unwrapped at once, so the encoded secrets are wiped whether or not
        // encryption succeeded.
        auto sealed = suite.encrypt_with_label(r.key_package.init_key, "Welcome",
                                               out.encrypted_group_info, plain);
        crypto::wipe(plain.data(), plain.size());
        if (!sealed)
            return std::unexpected(sealed.error());
        e.encrypted_group_secrets = std::move(*sealed);
        out.secrets.push_back(std::move(e));
    }
    return out;
}

// Within this function key_package_ref is the parameter, the reference to look for, and not the
// function seal_welcome calls.
Result<GroupSecrets> open_group_secrets(const Suite &suite, const Welcome &welcome,
                                        ByteView key_package_ref, ByteView init_private) {
    if (welcome.cipher_suite != suite.id())
        return fail(Error::Kind::UnsupportedSuite, "the Welcome's ciphersuite");
    auto entry = std::find_if(welcome.secrets.begin(), welcome.secrets.end(), [&](const auto &e) {
        // The four-iterator form also compares lengths, so a reference that is merely a prefix
        // does not match.
        return std::equal(e.new_member.begin(), e.new_member.end(), key_package_ref.begin(),
                          key_package_ref.end());
    });
    if (entry == welcome.secrets.end())
        return fail(Error::Kind::MissingSecret, "the Welcome names none of our key packages");
    const auto &ct = entry->encrypted_group_secrets;
    MLS_TRY_ASSIGN(Bytes plain,
                   suite.decrypt_with_label(init_private, "Welcome", welcome.encrypted_group_info,
                                            ct.kem_output, ct.ciphertext));
    auto secrets = decode<GroupSecrets>(plain);
    // Wiped before the decode result is checked, so the error return does not skip it.
    crypto::wipe(plain.data(), plain.size());
    if (!secrets)
        return std::unexpected(secrets.error());
    if (secrets->joiner_secret.size() != suite.hash_size())
        return bad_welcome("the joiner secret has the wrong size");
    if (secrets->path_secret && secrets->path_secret->path_secret.size() != suite.hash_size())
        return bad_welcome("the path secret has the wrong size");
    return secrets;
}

// Only decrypts and decodes. The signature cannot be checked yet, as the signer's key comes from
// the tree; public_group does that.
Result<GroupInfo> open_group_info(const Suite &suite, const Welcome &welcome,
                                  ByteView welcome_secret) {
    MLS_TRY_ASSIGN(WelcomeKeys keys, welcome_keys(suite, welcome_secret));
    MLS_TRY_ASSIGN(Bytes plain, suite.open(keys.key, keys.nonce, {}, welcome.encrypted_group_info));
    return decode<GroupInfo>(plain);
}

// A missing extension is a success holding an empty optional, while one that does not decode is an
// error. The first ratchet tree extension decides.
Result<std::optional<RatchetTree>> ratchet_tree_extension(const GroupInfo &group_info) {
    for (const auto &e : group_info.extensions) {
        if (e.extension_type == extension_type::ratchet_tree) {
            MLS_TRY_ASSIGN(auto nodes, decode<RatchetTree>(e.extension_data));
            return std::optional<RatchetTree>(std::move(nodes));
        }
    }
    return std::optional<RatchetTree>{};
}

Result<Extension> make_ratchet_tree_extension(const Tree &tree) {
    MLS_TRY_ASSIGN(Bytes data, encode(tree.to_nodes()));
    return Extension{extension_type::ratchet_tree, std::move(data)};
}

Result<PublicGroup> public_group(const GroupInfo &group_info,
                                 const std::optional<RatchetTree> &given) {
    const GroupContext &context = group_info.group_context;
    MLS_TRY_ASSIGN(Suite suite, Suite::make(context.cipher_suite));
    if (context.version != mls10)
        return bad_welcome("protocol version " + std::to_string(context.version));
    // A tree passed by the caller takes precedence, and the extension is then not read.
    std::optional<RatchetTree> nodes = given;
    if (!nodes) {
        MLS_TRY_ASSIGN(nodes, ratchet_tree_extension(group_info));
    }
    if (!nodes)
        return bad_welcome("the GroupInfo carries no ratchet tree");
    MLS_TRY_ASSIGN(Tree tree, Tree::from_nodes(*nodes));
    LeafIndex signer{group_info.signer};
    // The signer index comes from the message and may point at a blank leaf, so the leaf is
    // checked before its signature key is used.
    const LeafNode *leaf = tree.leaf(signer);
    if (!leaf)
        return bad_welcome("the GroupInfo's signer is not a member");
    MLS_TRY(verify_group_info(suite, group_info, leaf->signature_key));
    MLS_TRY(validate_tree(suite, tree, context));
    // Only the length is checked here; verifying the tag itself takes the epoch's confirmation
    // key.
    if (group_info.confirmation_tag.size() != suite.hash_size())
        return bad_welcome("the confirmation tag has the wrong size");
    return PublicGroup{context, std::move(tree), group_info.confirmation_tag, signer};
}

} // namespace mls
