// Carrying one checked tool call to the running desktop program: finding its data folder,
// making sure the folder, its socket and its token file are the user's alone, and one exchange
// of a request line and a reply line over the session socket.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>

namespace app::unix {

// How long one wait of a single read or write on the socket may take.
struct TimeLimits {
    std::chrono::milliseconds read{15000};
    std::chrono::milliseconds wait_read{70000}; // the read limit of quendal_wait
    std::chrono::milliseconds write{15000};
};

// The desktop program's data folder: QUENDAL_APP_DIR when set and not empty, else the base
// ($XDG_DATA_HOME when set and not empty, else $HOME/.local/share) joined with the application
// identifier. None without either variable.
std::optional<std::filesystem::path> data_folder();

// Carries the call with `tool` and its checked `arguments` for the session's `folder`: the
// reply's text, or the failure text the agent is shown.
std::expected<std::string, std::string> call(const std::filesystem::path &folder,
                                             std::string_view tool, const nlohmann::json &arguments,
                                             const TimeLimits &limits = {});

// One attempt: connects to `socket`, writes the request line, reads one reply line within
// `read_limit` (and each write within `write_limit`). The reply object, or the failure text.
std::expected<nlohmann::json, std::string>
send_one(const std::filesystem::path &socket, std::string_view token,
         const std::filesystem::path &folder, std::string_view tool,
         const nlohmann::json &arguments, std::chrono::milliseconds read_limit,
         std::chrono::milliseconds write_limit = std::chrono::seconds(15));

// The request line with its newline: v, token, folder (invalid UTF-8 replaced by U+FFFD), tool,
// then args with its members in ascending byte order.
std::string request_line(std::string_view token, const std::filesystem::path &folder,
                         std::string_view tool, const nlohmann::json &arguments);

// Refuses `path` (not followed when it is a link) when its attributes cannot be read, when it
// has a group or other permission bit, or when another user owns it; the text names
// `description` and the path.
std::optional<std::string> check_private_file(const std::filesystem::path &path,
                                              std::string_view description);

// The token file's text without the white space at both ends, or the failure text.
std::expected<std::string, std::string> read_token(const std::filesystem::path &path);

// True when the error is a would-block or timed-out one (the end of a socket time limit).
bool is_timeout(std::error_code error);

// "quendal session socket: " and the system's description of the error.
std::string socket_error(std::error_code error);

// A JSON string's content; any other value as its compact JSON text.
std::string value_to_text(const nlohmann::json &value);

// "quendal did not answer within {} seconds; try again" for this limit (whole seconds, or a
// decimal fraction of one).
std::string timeout_text(std::chrono::milliseconds limit);

} // namespace app::unix
