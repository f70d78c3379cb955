/*
 * Writes and reads removal orders as compact JSON, signs and verifies that text, and decides
 * whether an order covers a given identity in a room. The text is what gets signed: sign and
 * verify put the same label before it, and read accepts only text that the writer would reproduce
 * byte for byte. The checks are separate: verify does not parse the order and names does not look
 * at the signature, so a caller that needs all of it has to combine verify, read and names.
 */
#include "core/records/removal_order.h"

#include "core/records/agent.h"
#include "core/records/json.h"

#include <variant>

namespace removal_order {

namespace {

constexpr std::string_view label = "quendal removal order v1:";

// The label goes in front of the text so that a signature over the same text under another label
// does not match. Changing it would make existing signatures fail.
Bytes message(std::string_view text) {
    Bytes msg(label.begin(), label.end());
    msg.insert(msg.end(), text.begin(), text.end());
    return msg;
}

std::string_view kind_text(Kind kind) {
    switch (kind) {
    case Kind::remove:
        return "remove";
    case Kind::leave:
        return "leave";
    case Kind::device:
        return "device";
    }
    return "remove";
}

std::optional<std::string> person_of(std::string_view identity) {
    auto parsed = agent::parse_identity(identity);
    if (!parsed)
        return std::nullopt;
    return std::visit([](const auto &id) { return id.person; }, *parsed);
}

} // namespace

std::string text(const Order &order) {
    json::Sorted v = json::Sorted::object();
    v["at"] = order.at;
    v["by"] = order.by;
    v["kind"] = std::string(kind_text(order.kind));
    // Absent fields are left out, not written as null, because read counts the keys it finds and
    // would refuse a null one.
    if (order.room)
        v["room"] = *order.room;
    if (order.identity)
        v["identity"] = *order.identity;
    return json::write(v);
}

std::expected<Order, std::string> read(std::string_view text) {
    auto v = json::parse_sorted(text);
    if (!v || !v->is_object())
        return std::unexpected("the removal order is not a JSON object");
    Order order;
    auto str = [&](const char *key) -> std::optional<std::string> {
        auto it = v->find(key);
        if (it == v->end() || !it->is_string())
            return std::nullopt;
        return it->get<std::string>();
    };
    auto kind = str("kind");
    auto by = str("by");
    auto at = v->find("at");
    if (!kind || !by || at == v->end() || !at->is_number_integer())
        return std::unexpected("the removal order has no kind, signer or time");
    order.by = *by;
    order.at = at->get<std::int64_t>();
    order.room = str("room");
    order.identity = str("identity");
    // The three fixed fields plus each optional one that is present as text. A leave must come to
    // 4, so an extra key makes the size 5 and the order is refused, as is a room or identity that
    // is not text.
    std::size_t fields = 3 + (order.room ? 1 : 0) + (order.identity ? 1 : 0);
    if (*kind == "remove" && order.room && order.identity)
        order.kind = Kind::remove;
    else if (*kind == "leave" && order.room && !order.identity)
        order.kind = Kind::leave;
    else if (*kind == "device" && !order.room && order.identity)
        order.kind = Kind::device;
    else
        return std::unexpected("the removal order's kind does not fit its fields");
    if (v->size() != fields)
        return std::unexpected("the removal order holds fields of no order");
    // Only the text the signer wrote counts: one that reads differently was not written so.
    if (removal_order::text(order) != text)
        return std::unexpected("the removal order is not in its compact form");
    return order;
}

std::expected<Signed, std::string> sign(const crypto::Ed25519KeyPair &account, const Order &order) {
    Signed out{text(order), {}};
    auto sig = crypto::ed25519_sign(account.seed, message(out.text));
    if (!sig)
        return std::unexpected(sig.error().message());
    out.sig = std::move(*sig);
    return out;
}

bool verify(std::span<const std::uint8_t> account_public, const Signed &order) {
    return crypto::ed25519_verify(account_public, message(order.text), order.sig);
}

std::optional<std::string> names(const Order &order, std::string_view room,
                                 std::string_view identity) {
    // A device order holds in every room, so it has no room to compare. For the other kinds an
    // absent room differs from any room and is refused too.
    if (order.kind != Kind::device && order.room != room)
        return "the removal order is for another room";
    auto whose = person_of(identity);
    if (!whose)
        return "the removed identity does not read";
    switch (order.kind) {
    case Kind::remove:
        if (order.identity != identity)
            return "the removal order names another identity";
        return std::nullopt;
    case Kind::leave:
        if (*whose != order.by)
            return "the leave is another person's";
        return std::nullopt;
    case Kind::device: {
        if (*whose != order.by || !order.identity)
            return "the device removal is another person's";
        if (*order.identity == identity)
            return std::nullopt;
        // The agents that run on the removed device go with it.
        auto removed = agent::parse_identity(*order.identity);
        auto listed = agent::parse_identity(identity);
        const auto *device = removed ? std::get_if<agent::DeviceIdentity>(&*removed) : nullptr;
        const auto *agent = listed ? std::get_if<agent::AgentIdentity>(&*listed) : nullptr;
        // Both parts must match: an order for a person's device d1 covers that person's agents on
        // d1, but not their agents on d2.
        if (device && agent && agent->person == device->person && agent->device == device->device)
            return std::nullopt;
        return "the device removal names another device";
    }
    }
    return "the removal order does not read";
}

} // namespace removal_order
