// The two shapes of the relay's answer to a request: {"ok": value} and {"err": text}.
#pragma once

#include "core/records/json.h"
#include "core/store/db.h"

#include <string>
#include <string_view>

namespace relay {

inline json::Sorted refusal(std::string_view text) {
    json::Sorted r = json::Sorted::object();
    r["err"] = std::string(text);
    return r;
}

inline json::Sorted ok(json::Sorted value = true) {
    json::Sorted r = json::Sorted::object();
    r["ok"] = std::move(value);
    return r;
}

inline json::Sorted db_refusal(const db::Error &e) {
    return refusal("the relay's database failed: " + e.text);
}

} // namespace relay
