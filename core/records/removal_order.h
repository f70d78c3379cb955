// Removal orders: the evidence a member's device needs before it commits another member's
// removal. An order is a compact JSON text with sorted keys, signed with the account key of the
// person in its "by":
//
//   {"at": ms, "by": person, "identity": identity, "kind": "remove", "room": room}
//   {"at": ms, "by": person, "kind": "leave", "room": room}     (every identity of "by")
//   {"at": ms, "by": person, "identity": device, "kind": "device"} (that device and its agents,
//                                                                    in every room)
//
// The signature is Ed25519 over "quendal removal order v1:" followed by the text.
#pragma once

#include "crypto/crypto.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace removal_order {

using Bytes = std::vector<std::uint8_t>;

enum class Kind {
    remove, // one identity out of one room, by its own person, the owner or an admin
    leave,  // the signer's every identity out of one room
    device, // a device of the signer and its agents out of every room
};

struct Order {
    Kind kind = Kind::remove;
    std::string by;                      // the signing person
    std::optional<std::string> room;     // remove and leave
    std::optional<std::string> identity; // remove and device
    std::int64_t at = 0;
    bool operator==(const Order &) const = default;
};

// An order's text with its signature, as the relay keeps and hands it out.
struct Signed {
    std::string text;
    Bytes sig;
    bool operator==(const Signed &) const = default;
};

// The order's compact text.
std::string text(const Order &order);
// Reads an order's text strictly (the form above, nothing else); the failure says what is wrong.
std::expected<Order, std::string> read(std::string_view text);

// Signs the order with the account key pair; fails with the signer's description.
std::expected<Signed, std::string> sign(const crypto::Ed25519KeyPair &account, const Order &order);
// True only when the signature over the text checks out with the account public key.
bool verify(std::span<const std::uint8_t> account_public, const Signed &order);

// Why the order does not name the removal of `identity` from `room` (its kind, room and
// identity; not the signer's rights); none when it does.
std::optional<std::string> names(const Order &order, std::string_view room,
                                 std::string_view identity);

} // namespace removal_order
