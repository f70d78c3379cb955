// Device-local settings as their stored text, for readers with rules of their own (repeated
// keys, key order) that Store::local_setting would not keep.
#pragma once

#include "core/store/db.h"
#include "core/store/error.h"

#include <optional>
#include <string>
#include <string_view>

namespace store {

// The setting's stored text as it is; none when not set.
Result<std::optional<std::string>> local_setting_text_in(db::Connection &conn,
                                                         std::string_view name);
// Stores `json_text`, compact JSON the caller wrote, as the setting's value.
Result<void> set_local_setting_text_in(db::Connection &conn, std::string_view name,
                                       std::string_view json_text);

} // namespace store
