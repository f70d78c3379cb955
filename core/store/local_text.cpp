/*
 * Reads and replaces device-local settings as raw text, in the same table that
 * Store::local_setting parses. Nothing is checked on the way in, so text that is not JSON is
 * reported as damage only at that later read.
 */
#include "core/store/local_text.h"

namespace store {

Result<std::optional<std::string>> local_setting_text_in(db::Connection &conn,
                                                         std::string_view name) {
    return lift(conn.query_text("SELECT value FROM local_settings WHERE name = ?1", name));
}

Result<void> set_local_setting_text_in(db::Connection &conn, std::string_view name,
                                       std::string_view json_text) {
    return lift(conn.run("INSERT INTO local_settings (name, value) VALUES (?1, ?2) ON "
                         "CONFLICT(name) DO UPDATE SET value = excluded.value",
                         name, json_text));
}

} // namespace store
