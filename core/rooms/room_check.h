// Checks of what other members hand this device: key packages fetched for the devices a key
// change adds, and the rules a received key change must keep before anything else is asked.
#pragma once

#include "mls/framing.h"
#include "mls/group.h"

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace room_check {

// What a key package says of itself.
struct KeyPackageInfo {
    std::string identity; // the credential's identity, lossy UTF-8
    std::vector<std::uint8_t> signature_key;
    bool last_resort = false;
};

// Reads a key package from the front of the bytes and validates it as a received one (its
// signatures, leaf node, lifetime, ciphersuite). "not an MLS message: {}", "not a key package",
// "the key package does not check out: {}".
std::expected<KeyPackageInfo, std::string> key_package_info(std::span<const std::uint8_t> bytes);

// key_package_info, then the package must be for exactly `identity` with `signature_key`: "the
// key package is for {}, not {}", "the key package for {} names another signature key".
std::expected<void, std::string> check_key_package(std::span<const std::uint8_t> bytes,
                                                   std::string_view identity,
                                                   std::span<const std::uint8_t> signature_key);

// A member that a key change adds (or that a joined group holds), as the vouch check sees it.
struct Added {
    std::string identity; // the leaf's credential identity, lossy UTF-8
    std::vector<std::uint8_t> signature_key;
    bool last_resort = false; // added with a last-resort key package
};

// True when the member's signature key is vouched for by its person's account key.
using VouchCheck = std::function<bool(const Added &)>;

// The member at a commit's sender leaf in the group before the commit.
struct Committer {
    std::string identity;
    std::vector<std::uint8_t> signature_key;
};

// The rules a key change keeps by itself, first failure wins: it comes from a member ("a key
// change from outside the room is not allowed; a device already in the room adds new ones")
// that holds the leaf ("the sender of the key change is not in the room"), carries only Add and
// Remove proposals ("a key change may only add and remove members, not carry {type}"), and
// keeps the committer's identity and signature key in its path ("{identity} may not change its
// identity or signature key in a key change"). Touches no store.
std::expected<void, std::string> allowed_change(const mls::Sender &sender,
                                                const std::optional<Committer> &committer,
                                                const mls::StagedCommit &staged);

// A proposal type as refusals name it: "Update", "PreSharedKey", "Reinit", "ExternalInit",
// "GroupContextExtensions", or "Custom({number})" for any other.
std::string proposal_type_name(mls::ProposalType type);

} // namespace room_check
