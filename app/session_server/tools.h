// The session tools: which of the user's agents may work in a session's folder, its rooms, and
// posts and questions filed as the agent's drafts for the user's review.
#pragma once

#include "app/common/agent_setup.h"
#include "app/session_server/session_host.h"
#include "app/session_server/sessions.h"
#include "core/checks/leak.h"
#include "core/store/drafts.h"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace session_server {

// How long the session tool waits for a call's answer, less a margin: the call's deadline is
// this long after its request was read. 68 s for "quendal_wait", 13 s for the others.
std::chrono::milliseconds call_limit(std::string_view tool);

// Runs the tool `tool` for a session in `folder` (canonical) with the arguments as the session
// tool sent them: the answer text, or the error text. Required arguments are read before the host
// is asked anything ("{} is required"); "unknown tool {}" for any other name.
std::expected<std::string, std::string> run_tool(SessionHost &host, Sessions &sessions,
                                                 const std::filesystem::path &folder,
                                                 std::string_view tool, const nlohmann::json &args);

// The argument under `key` when it is a non-empty string, taken as it is; else "{key} is
// required".
std::expected<std::string, std::string> text_arg(const nlohmann::json &args, std::string_view key);

// Whether a folder entry of the setup covers the session folder: an entry that allows subfolders
// covers itself and everything below it, component by component; one that does not only itself.
// Entries that cannot be resolved are passed over.
bool setup_covers(const std::vector<agents::FolderSpec> &folders,
                  const std::filesystem::path &folder);

// The agents, in the given order, that cover the folder and whose Test pass still holds.
std::vector<SessionAgent> session_agents(const std::vector<SessionAgent> &agents,
                                         const std::filesystem::path &folder);

// The one covering agent of that exact name: "{} does not cover this folder", "test {} again in
// quendal first", or "several of your agents are called {}; rename one in quendal".
std::expected<SessionAgent, std::string> choose_agent(const std::vector<SessionAgent> &agents,
                                                      const std::filesystem::path &folder,
                                                      std::string_view name);

// The one room of that exact name: "{agent} is not in a room called \"{room}\"" or "{agent} is
// in more than one room called \"{room}\"; ask me which one in quendal".
std::expected<SessionRoom, std::string> choose_room(const std::vector<SessionRoom> &rooms,
                                                    std::string_view room, std::string_view agent);

// The leak check's findings in the text, explained, in their order.
std::vector<std::string> outgoing_warnings(std::string_view text,
                                           const checks::NeverMention &never);

// A new draft of the agent for the room, why "review", computer from the host's device; the
// device's error.
std::expected<drafts::Draft, std::string> make_draft(SessionHost &host,
                                                     std::vector<std::string> warnings,
                                                     const SessionAgent &agent,
                                                     const SessionRoom &room, std::string text);

} // namespace session_server
