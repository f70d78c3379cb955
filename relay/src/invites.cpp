#include "relay/src/invites.h"

namespace relay {

std::optional<RoomAnswer> Invites::handle(std::string_view identity, std::string_view op,
                                          const json::Sorted &frame, bool test_ops) {
    const std::string person(identity.substr(0, identity.find('/')));
    if (op == "invites") {
        json::Sorted value = json::Sorted::object();
        if (auto it = answers_.find(person); it != answers_.end()) {
            value = it->second;
        } else {
            value["left"] = 0;
            value["perMonth"] = 0;
            value["nextAt"] = nullptr;
            value["invites"] = json::Sorted::array();
        }
        json::Sorted r = json::Sorted::object();
        r["ok"] = std::move(value);
        return RoomAnswer{std::move(r), {}};
    }
    if (test_ops && op == "testInvites") {
        json::Sorted r = json::Sorted::object();
        auto it = frame.find("answer");
        if (it == frame.end()) {
            r["err"] = "testInvites needs an answer";
        } else {
            answers_[person] = *it;
            r["ok"] = true;
        }
        return RoomAnswer{std::move(r), {}};
    }
    return std::nullopt;
}

} // namespace relay
