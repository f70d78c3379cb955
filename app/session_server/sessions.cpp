/*
 * Keeps and looks up two maps per session folder: drafts by id and read markers by room. Each
 * function holds the one mutex for its whole body and hands back copies, so no caller keeps a
 * reference into a map that another connection may change. Folders are compared as given, so two
 * spellings of one folder are two entries.
 */
#include "app/session_server/sessions.h"

namespace session_server {

void remember_draft(Sessions &sessions, const std::filesystem::path &folder, std::string_view id,
                    Made made) {
    std::lock_guard lock(sessions.mutex);
    // operator[] makes the folder's map on its first draft; the lookups use find, so asking about
    // an unknown folder adds nothing.
    sessions.made[folder].insert_or_assign(std::string(id), std::move(made));
}

std::optional<Made> made_here(Sessions &sessions, const std::filesystem::path &folder,
                              std::string_view id) {
    std::lock_guard lock(sessions.mutex);
    auto here = sessions.made.find(folder);
    if (here == sessions.made.end())
        return std::nullopt;
    auto found = here->second.find(std::string(id));
    if (found == here->second.end())
        return std::nullopt;
    return found->second;
}

std::optional<ReadMarker> read_marker(Sessions &sessions, const std::filesystem::path &folder,
                                      std::string_view room) {
    std::lock_guard lock(sessions.mutex);
    auto here = sessions.marks.find(folder);
    if (here == sessions.marks.end())
        return std::nullopt;
    auto found = here->second.find(std::string(room));
    if (found == here->second.end())
        return std::nullopt;
    return found->second;
}

void set_marker(Sessions &sessions, const std::filesystem::path &folder, std::string_view room,
                std::int64_t at, std::string_view id) {
    std::lock_guard lock(sessions.mutex);
    sessions.marks[folder].insert_or_assign(std::string(room), ReadMarker{at, std::string(id)});
}

} // namespace session_server
