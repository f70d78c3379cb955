// The session socket server: the private Unix socket "session.sock" in the app data folder,
// guarded by the token in "session.token", through which quendal-session carries a Claude Code
// session's tool calls. One connection per call: one request line in, one reply line out.
#pragma once

#include "app/session_server/session_host.h"
#include "app/session_server/sessions.h"

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

namespace state {
struct Account;
}

namespace session_server {

// The longest request line, without its line feed.
inline constexpr std::size_t max_request = 1048576;

// The most connections served at once; each has a thread of its own.
inline constexpr std::size_t max_served = 64;
// The reply to a connection that finds every place taken by calls being answered.
inline constexpr std::string_view busy_text =
    "quendal is answering too many calls at once; try again in a moment";

// A host for one call whose answer is due by the deadline.
using HostMaker =
    std::function<std::unique_ptr<SessionHost>(std::chrono::steady_clock::time_point deadline)>;

// A socket bound and listening at "session.sock", and the token written to "session.token".
struct Prepared {
    int fd = -1;
    std::string token;
};

// Starts the thread "quendal-session" on runtime::threads(): prepare, then accept until the
// program's exit stops it, each call answered over the account by a thread "quendal-call" of
// runtime::threads(). Returns at once; a failure to start the thread, or of
// prepare, is printed to standard error and the program runs on without the server.
void spawn(std::shared_ptr<state::Account> account, std::filesystem::path data_dir);

// Makes the data folder private (0700), writes a fresh token to "session.token" (0600, through
// "session.token.tmp"), replaces a stale socket of this user and binds "session.sock" (0600).
// Refuses anything at "session.sock" that is not a socket, a link included. Texts name only the
// last component of a path.
std::expected<Prepared, std::string> prepare(const std::filesystem::path &data_dir);

// 32 bytes of the system's random source as 64 lower-case hexadecimal digits; "the system's
// random source failed: {}".
std::expected<std::string, std::string> fresh_token();

// Accepts on the prepared socket until `stop` is asked for (a failed accept is tried again after
// 50 ms), then closes it; each connection is answered by a thread "quendal-call" of
// runtime::threads(), which a stop of its own ends while it waits for its request line or in
// quendal_wait. At most
// max_served connections are served at once: a new one past that takes the place of the oldest
// connection still waiting for its request line, which is closed without a reply; when every
// place holds a call being answered, it gets {"err": busy_text} and is closed.
void serve(Prepared prepared, HostMaker make_host, std::shared_ptr<Sessions> sessions,
           std::stop_token stop = {});

// Answers one connection and closes it: reads the first line (10 s to arrive, at most 1 MB, the
// rest unread), answers it, and writes the reply line (15 s for each write). A connection that
// sends nothing, breaks or times out is closed without a reply.
void handle_connection(int fd, const HostMaker &make_host, const std::string &token,
                       Sessions &sessions);

// The reply text (without its line end) for one request line read at `read_at`: the version,
// the token (compared in constant time), the folder (made canonical), the tool and its
// arguments are checked in that order, then the tool runs with a host due `call_limit(tool)`
// after `read_at`.
std::string answer_request(const HostMaker &make_host, Sessions &sessions, std::string_view token,
                           std::string_view request, std::chrono::steady_clock::time_point read_at);

// Compact {"ok": text} and {"err": text}.
std::string ok_line(std::string_view text);
std::string err_line(std::string_view text);

// True exactly for the six tool names.
bool is_known_tool(std::string_view name);

// Whether the two texts are equal, in time that depends only on their lengths.
bool same_token(std::string_view sent, std::string_view token);

} // namespace session_server
