/*
 * Checks MLS data that comes from other members before the rest of the program acts on it. For key
 * packages, key_package_info decodes and validates the bytes, and check_key_package builds on it
 * to compare the result with the expected device. For a received commit, allowed_change tests the
 * sender, the proposals and the committer's new leaf in that order. Nothing is stored; a failure
 * comes back as text.
 */
#include "core/rooms/room_check.h"

#include "core/rooms/group.h"
#include "core/rooms/storage.h"
#include "mls/codec.h"
#include "mls/framing.h"
#include "mls/key_package.h"

#include <algorithm>
#include <ctime>

namespace room_check {

std::expected<KeyPackageInfo, std::string> key_package_info(std::span<const std::uint8_t> bytes) {
    mls::Reader r(bytes);
    mls::MLSMessage message;
    if (auto ok = mls::read(r, message); !ok)
        return std::unexpected("not an MLS message: " + ok.error().message());
    const auto *kp = std::get_if<mls::KeyPackage>(&message.message);
    if (!kp)
        return std::unexpected(std::string("not a key package"));
    // The key package's lifetime is judged by this device's clock in whole seconds, so a badly set
    // clock can turn away a good package.
    auto now = static_cast<std::uint64_t>(std::time(nullptr));
    if (auto ok = mls::validate_key_package(rooms::room_suite(), *kp, now); !ok)
        return std::unexpected("the key package does not check out: " + ok.error().message());
    return KeyPackageInfo{rooms::identity_of(kp->leaf_node.credential), kp->leaf_node.signature_key,
                          mls::is_last_resort(*kp)};
}

std::expected<void, std::string> check_key_package(std::span<const std::uint8_t> bytes,
                                                   std::string_view identity,
                                                   std::span<const std::uint8_t> signature_key) {
    auto info = key_package_info(bytes);
    if (!info)
        return std::unexpected(info.error());
    if (info->identity != identity)
        return std::unexpected("the key package is for " + info->identity + ", not " +
                               std::string(identity));
    // Compares length and content, so a key that is merely a prefix of the expected one fails.
    if (!std::ranges::equal(info->signature_key, signature_key))
        return std::unexpected("the key package for " + std::string(identity) +
                               " names another signature key");
    return {};
}

std::string proposal_type_name(mls::ProposalType type) {
    switch (type) {
    case mls::proposal_type::add:
        return "Add";
    case mls::proposal_type::update:
        return "Update";
    case mls::proposal_type::remove:
        return "Remove";
    case mls::proposal_type::psk:
        return "PreSharedKey";
    case mls::proposal_type::reinit:
        return "Reinit";
    case mls::proposal_type::external_init:
        return "ExternalInit";
    case mls::proposal_type::group_context_extensions:
        return "GroupContextExtensions";
    default:
        // Keeps unlisted types readable in a refusal: type 42 gives "Custom(42)".
        return "Custom(" + std::to_string(type) + ")";
    }
}

std::expected<void, std::string> allowed_change(const mls::Sender &sender,
                                                const std::optional<Committer> &committer,
                                                const mls::StagedCommit &staged) {
    if (sender.sender_type != mls::SenderType::member)
        return std::unexpected(std::string("a key change from outside the room is not allowed; a "
                                           "device already in the room adds new ones"));
    if (!committer)
        return std::unexpected(std::string("the sender of the key change is not in the room"));
    // One proposal of another type refuses the whole commit, even beside valid Adds and Removes.
    // An empty list passes, as a commit may only renew the committer's keys.
    for (const auto &p : staged.proposals()) {
        const auto type = p.proposal.proposal_type();
        if (type != mls::proposal_type::add && type != mls::proposal_type::remove)
            return std::unexpected("a key change may only add and remove members, not carry " +
                                   proposal_type_name(type));
    }
    // MLS lets a commit leave out the path, for instance when it only adds members; there is then
    // no new leaf to compare. Where there is one, both identity and key must match the committer's
    // leaf from before the commit, or a member could take another name while changing its keys.
    if (const mls::LeafNode *leaf = staged.path_leaf()) {
        if (rooms::identity_of(leaf->credential) != committer->identity ||
            !std::ranges::equal(leaf->signature_key, committer->signature_key))
            return std::unexpected(committer->identity +
                                   " may not change its identity or signature key in a key change");
    }
    return {};
}

} // namespace room_check
