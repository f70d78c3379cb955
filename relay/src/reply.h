// The two shapes of the relay's answer to a request: {"ok": value} and {"err": text}.
#pragma once

#include "core/records/json.h"
#include "core/store/db.h"

#include <optional>
#include <string>
#include <string_view>

namespace relay {

inline ::json::Sorted refusal(std::string_view text) {
    ::json::Sorted r = ::json::Sorted::object();
    r["err"] = std::string(text);
    return r;
}

inline ::json::Sorted ok(::json::Sorted value = true) {
    ::json::Sorted r = ::json::Sorted::object();
    r["ok"] = std::move(value);
    return r;
}

inline ::json::Sorted db_refusal(const db::Error &e) {
    return refusal("the relay's database failed: " + e.text);
}

// The string at `key` of a frame (empty ones included); none when absent or not a string.
inline std::optional<std::string> string_field(const ::json::Sorted &frame, std::string_view key) {
    auto it = frame.find(std::string(key));
    if (it == frame.end() || !it->is_string())
        return std::nullopt;
    return it->get<std::string>();
}

// The person part of an identity: the text before the first '/', or the whole text.
inline std::string identity_person(std::string_view identity) {
    return std::string(identity.substr(0, identity.find('/')));
}

} // namespace relay
