// The Welcome of RFC 9420 section 12.4.3.1 and the GroupInfo of section 12.4.3: sealing a
// Welcome for new members, opening one with a key package's init key, the ratchet_tree
// extension (section 12.4.3.3), and a verified public view of a group built from a GroupInfo.
#pragma once

#include <optional>
#include <vector>

#include "mls/key_package.h"
#include "mls/key_schedule.h"
#include "mls/ratchet_tree.h"

namespace mls {

// One newcomer of a commit: its key package and, for a commit with a path, the path secret
// of the lowest common ancestor of its leaf and the committer's.
struct WelcomeRecipient {
    KeyPackage key_package;
    std::optional<Secret> path_secret;
};

// A Welcome for the recipients: the GroupInfo sealed under the welcome key, and for each
// recipient GroupSecrets {joiner_secret, path secret, psks} encrypted to its init key.
Result<Welcome> seal_welcome(const Suite &suite, const GroupInfo &group_info,
                             ByteView joiner_secret, ByteView psk_secret,
                             const std::vector<PreSharedKeyId> &psks,
                             const std::vector<WelcomeRecipient> &recipients);

// The entry of the Welcome for this KeyPackageRef, opened with the package's init private
// key. MissingSecret when no entry names the reference, DecryptFailed when it does not open,
// a decoding error for malformed secrets.
Result<GroupSecrets> open_group_secrets(const Suite &suite, const Welcome &welcome,
                                        ByteView key_package_ref, ByteView init_private);

// The GroupInfo of a Welcome. DecryptFailed when it does not open, a decoding error
// otherwise.
Result<GroupInfo> open_group_info(const Suite &suite, const Welcome &welcome,
                                  ByteView welcome_secret);

// The ratchet_tree extension of a GroupInfo's extensions, when there is one; decoding
// errors for a malformed one.
Result<std::optional<RatchetTree>> ratchet_tree_extension(const GroupInfo &group_info);
// The extension carrying a tree.
Result<Extension> make_ratchet_tree_extension(const Tree &tree);

// A group as an outsider sees it from a GroupInfo: the context, the verified tree, the
// confirmation tag and the signer.
struct PublicGroup {
    GroupContext context;
    Tree tree;
    Bytes confirmation_tag;
    LeafIndex signer;
};

// Checks a GroupInfo and its tree (from the ratchet_tree extension unless `tree` is given):
// ciphersuite, the tree (validate_tree), the signer's leaf and its signature. InvalidWelcome
// for a missing tree or signer, UnsupportedSuite, and the errors of validate_tree and of
// signature checking.
Result<PublicGroup> public_group(const GroupInfo &group_info,
                                 const std::optional<RatchetTree> &tree = {});

} // namespace mls
