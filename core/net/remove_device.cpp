/*
 * Asks the relay to remove a device and gives back the identities it lists as removed. A removal
 * order is signed from the local store first and travels inside the request. The answer is then
 * checked for shape before anything in it is used.
 */
#include "core/net/net.h"

namespace net {

Result<std::vector<std::string>> Client::remove_device(std::string_view identity) {
    // Comes first, so a refused caller gets no order signed and sends nothing.
    if (auto refused = refuse_agent_change("remove devices"); !refused)
        return std::unexpected(refused.error());
    auto me = this->identity();
    if (!me)
        return std::unexpected(me.error());
    // The removal, signed with the account key, is what the rooms' members check.
    auto order = signed_removal(store_, *me, removal_order::Kind::device, std::nullopt,
                                std::string(identity));
    if (!order)
        return std::unexpected(order.error());
    json::Sorted body = json::Sorted::object();
    body["identity"] = std::string(identity);
    body["order"] = std::move(*order);
    auto reply = request("removeDevice", std::move(body));
    if (!reply)
        return std::unexpected(reply.error());
    if (reply->err || reply->refused)
        return std::unexpected(Error::refused(reply->err ? *reply->err : *reply->refused));
    const json::Sorted &answer = reply->ok_value;
    // Looks the list up only in an object; another kind of value is turned away by the next test.
    auto listed = answer.is_object() ? answer.find("removed") : answer.end();
    if (!answer.is_object() || listed == answer.end() || !listed->is_array())
        return std::unexpected(Error::protocol("the removeDevice answer has no removed list"));
    std::vector<std::string> removed;
    for (const auto &entry : *listed) {
        // One entry of the wrong kind fails the whole answer instead of giving a shortened list.
        if (!entry.is_string())
            return std::unexpected(
                Error::protocol("the removeDevice answer holds an identity that is not a string"));
        removed.push_back(entry.get<std::string>());
    }
    return removed;
}

} // namespace net
