/*
 * Builds signed key packages, computes their references and checks received ones. make_key_package
 * fills the leaf and the package around it, signs the leaf first and the package second, then
 * hands over the two private keys beside the public part. validate_key_package goes over the same
 * facts from the receiving side: plain field comparisons, then the package signature, then the
 * leaf's signature and what the leaf claims to support. The functions share no state, and the
 * suite passed in supplies the cryptography.
 */
#include "mls/key_package.h"

#include <algorithm>

namespace mls {

namespace {

std::unexpected<Error> bad_package(std::string detail) {
    return fail(Error::Kind::InvalidKeyPackage, std::move(detail));
}

bool has_extension(const std::vector<Extension> &list, ExtensionType type) {
    return std::any_of(list.begin(), list.end(),
                       [&](const Extension &e) { return e.extension_type == type; });
}

} // namespace

Capabilities default_capabilities() {
    Capabilities c;
    c.versions = {mls10};
    c.cipher_suites = {mls_128_dhkemx25519_aes128gcm_sha256_ed25519};
    c.credentials = {credential_type::basic};
    return c;
}

// A `before` at or past `now` gives 0 rather than wrapping round: now 100 with before 300 starts
// at 0, while now 1000 with before 300 starts at 700.
Lifetime lifetime_around(std::uint64_t now, std::uint64_t before, std::uint64_t after) {
    return Lifetime{now > before ? now - before : 0, now + after};
}

Result<KeyPackageBundle> make_key_package(const Suite &suite, const Credential &credential,
                                          const SignatureKeyPair &signer,
                                          const KeyPackageOptions &options) {
    KeyPackageBundle out;
    // Two separate pairs are needed, since validate_key_package rejects a package whose init key
    // equals the leaf's encryption key.
    HpkeKeyPair init = suite.generate_key_pair();
    HpkeKeyPair leaf_keys = suite.generate_key_pair();
    KeyPackage &kp = out.key_package;
    kp.version = mls10;
    kp.cipher_suite = suite.id();
    kp.init_key = init.public_key;
    kp.extensions = options.extensions;
    LeafNode &leaf = kp.leaf_node;
    leaf.encryption_key = leaf_keys.public_key;
    leaf.signature_key = signer.public_key;
    leaf.credential = credential;
    leaf.capabilities = options.capabilities;
    leaf.leaf_node_source = LeafNodeSource::key_package;
    leaf.lifetime = options.lifetime;
    leaf.extensions = options.leaf_extensions;
    // This has to happen before signing, as both signatures cover the capabilities and the outer
    // one covers the package extensions. Each list is searched first, so a caller who already
    // supplied the type gets no duplicate.
    if (options.last_resort) {
        auto &listed = leaf.capabilities.extensions;
        if (std::find(listed.begin(), listed.end(), extension_type::last_resort) == listed.end())
            listed.push_back(extension_type::last_resort);
        if (!has_extension(kp.extensions, extension_type::last_resort))
            kp.extensions.push_back(Extension{extension_type::last_resort, {}});
    }
    // Two signatures with one key: expanded once.
    auto key = crypto::Ed25519Signer::from_seed(signer.private_key);
    if (!key)
        return fail(Error::Kind::BadSize, "signature private key");
    // The leaf goes first because the package signature covers the whole encoded leaf, its
    // signature included. The empty group id and default index do not enter the signed bytes of a
    // key_package leaf.
    MLS_TRY(sign_leaf_node(suite, leaf, *key, {}, LeafIndex{}));
    MLS_TRY(sign_key_package(suite, kp, *key));
    out.init_private = std::move(init.private_key);
    out.encryption_private = std::move(leaf_keys.private_key);
    return out;
}

// The reference covers the full encoding, signature included, so changing an encoded field changes
// the reference.
Result<Bytes> key_package_ref(const Suite &suite, const KeyPackage &key_package) {
    MLS_TRY_ASSIGN(Bytes encoded, encode(key_package));
    return suite.make_key_package_ref(encoded);
}

bool is_last_resort(const KeyPackage &key_package) {
    return has_extension(key_package.extensions, extension_type::last_resort);
}

Result<void> validate_key_package(const Suite &suite, const KeyPackage &kp,
                                  std::optional<std::uint64_t> now) {
    if (kp.version != mls10)
        return bad_package("protocol version " + std::to_string(kp.version));
    if (kp.cipher_suite != suite.id())
        return bad_package("ciphersuite " + std::to_string(kp.cipher_suite));
    if (kp.init_key.size() != 32 || kp.leaf_node.encryption_key.size() != 32)
        return bad_package("an HPKE key has the wrong size");
    if (kp.init_key == kp.leaf_node.encryption_key)
        return bad_package("the init key is the leaf's encryption key");
    MLS_TRY(verify_key_package(suite, kp));
    const LeafNode &leaf = kp.leaf_node;
    if (leaf.leaf_node_source != LeafNodeSource::key_package)
        return fail(Error::Kind::InvalidLeafNode, "the leaf is not from a key package");
    // The source was checked just above, so the empty group id and default index play no part in
    // the signed bytes.
    MLS_TRY(verify_leaf_node(suite, leaf, {}, LeafIndex{}));
    const auto &caps = leaf.capabilities;
    auto lists = [](const auto &v, auto x) { return std::find(v.begin(), v.end(), x) != v.end(); };
    if (!lists(caps.versions, mls10) || !lists(caps.cipher_suites, suite.id()))
        return fail(Error::Kind::InvalidLeafNode, "capabilities lack the version or ciphersuite");
    if (leaf.credential.credential_type != credential_type::basic &&
        leaf.credential.credential_type != credential_type::x509)
        return fail(Error::Kind::InvalidLeafNode, "unknown credential type");
    if (!lists(caps.credentials, leaf.credential.credential_type))
        return fail(Error::Kind::InvalidLeafNode, "its credential type is not listed");
    // Types 1 to 5 are the default extensions of RFC 9420 and need no listing. Type 10 falls
    // outside that range, so a leaf carrying it passes when its capabilities name it.
    for (const auto &e : leaf.extensions)
        if (!(e.extension_type >= 1 && e.extension_type <= 5) &&
            !lists(caps.extensions, e.extension_type))
            return fail(Error::Kind::InvalidLeafNode,
                        "extension " + std::to_string(e.extension_type) + " is not listed");
    // Both bounds are inclusive: for a lifetime of 700 to 1500, the times 700 and 1500 pass and
    // 1501 fails.
    if (now && (*now < leaf.lifetime.not_before || *now > leaf.lifetime.not_after))
        return fail(Error::Kind::InvalidLeafNode, "outside its lifetime");
    return {};
}

} // namespace mls
