#include "app/session_server/sessions.h"

namespace session_server {

void remember_draft(Sessions &sessions, const std::filesystem::path &folder, std::string_view id,
                    Made made) {
    std::lock_guard lock(sessions.mutex);
    sessions.made[folder].insert_or_assign(std::string(id), std::move(made));
}

} // namespace session_server
