/*
 * Carries one tool call to the running desktop program over a Unix socket and returns the answer
 * as text, or an error text meant for the user. The entry point is call: it finds the data folder,
 * checks that folder, socket and token file belong to this user alone, reads the token and hands
 * over to send_one. That function opens a new connection for each attempt, writes one line of JSON
 * and reads one line back. Failures travel as the error side of std::expected.
 */
#include "session/src/app.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "session/src/lines.h"

#ifndef QUENDAL_APP_ID
#error "QUENDAL_APP_ID must name the application identifier"
#endif

namespace app::unix {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// Upper bound for the answer line, 1024 * 1024 bytes, so a runaway answer cannot fill the memory.
constexpr std::size_t reply_limit = 1048576;
// One text serves for a missing folder, socket or token file, an unreadable token and a refused
// connection, because the user's remedy is the same.
const char *const not_running = "quendal is not running; start it and try again";
const char *const not_understood = "quendal sent an answer the session tool does not understand";

// Call it directly after the failing system call, before anything else can change errno.
std::error_code last_error() {
    return std::error_code(errno, std::generic_category());
}

// Closes the descriptor when the exchange ends, however it ends.
struct Descriptor {
    // A descriptor of -1 is left alone. Do not copy the struct: each copy would close the same
    // number.
    int fd = -1;
    ~Descriptor() {
        if (fd >= 0)
            ::close(fd);
    }
};

// Returns the reason to refuse, or nothing when the file may be used. The mask 077 covers every
// permission bit of group and others: 0600 and 0700 pass, while 0640 leaves 040 and is refused.
// The mode is tested first, so another user's file with open permissions gets the first text.
std::optional<std::string> private_attributes(const struct stat &st, std::string_view description,
                                              const fs::path &path) {
    const std::string named = std::string(description) + " (" + path.string() + ")";
    if ((st.st_mode & 077) != 0)
        return named + " is readable by other users; refusing to use it";
    if (st.st_uid != ::geteuid())
        return named + " belongs to another user; refusing to use it";
    return std::nullopt;
}

// Splits milliseconds into whole seconds and microseconds: 1500 becomes 1 and 500000.
timeval as_timeval(std::chrono::milliseconds limit) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
    // A zero time value would mean no limit at all.
    if (tv.tv_sec == 0 && tv.tv_usec == 0)
        tv.tv_usec = 1;
    return tv;
}

// A send may take only part of the data, so the loop drops what was sent and goes on. MSG_NOSIGNAL
// turns a closed peer into an error instead of a signal. On false, errno still holds the cause for
// the caller.
bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// The bytes of `raw` with each byte that does not start a valid UTF-8 sequence replaced by
// U+FFFD.
std::string lossy_utf8(const std::string &raw) {
    std::string out;
    std::size_t i = 0;
    while (i < raw.size()) {
        const auto b = static_cast<unsigned char>(raw[i]);
        // The length is only a guess from the first byte; valid_utf8 decides. In "a", 0xFF, "b"
        // the middle byte suggests 4 bytes, more than are left, so it alone is replaced and "b" is
        // still copied.
        const std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        if (i + len <= raw.size() && lines::valid_utf8(std::string_view(raw).substr(i, len))) {
            out.append(raw, i, len);
            i += len;
        } else {
            out.append("\xEF\xBF\xBD");
            ++i;
        }
    }
    return out;
}

// Keeps an unset variable apart from an empty one; callers decide what empty means.
std::optional<std::string> environment(const char *name) {
    const char *value = std::getenv(name);
    if (!value)
        return std::nullopt;
    return std::string(value);
}

// True for an integer written without fraction or exponent that is above 1.
bool newer_version(const json &v) {
    // The unsigned test has to come first, because is_number_integer is also true for unsigned
    // values and a very large one would turn negative as int64. So 2 is newer, while 1, -5 and 2.0
    // are not.
    if (v.is_number_unsigned())
        return v.get<std::uint64_t>() > 1;
    if (v.is_number_integer())
        return v.get<std::int64_t>() > 1;
    return false;
}

} // namespace

// QUENDAL_APP_DIR is taken as it is, without the application identifier added. Otherwise HOME has
// to be set even when XDG_DATA_HOME names the base, or there is no folder. Empty values of the
// first and last variable count as unset.
std::optional<fs::path> data_folder() {
    if (auto dir = environment("QUENDAL_APP_DIR"); dir && !dir->empty())
        return fs::path(*dir);
    const auto home = environment("HOME");
    if (!home)
        return std::nullopt;
    const auto xdg = environment("XDG_DATA_HOME");
    const fs::path base =
        xdg && !xdg->empty() ? fs::path(*xdg) : fs::path(*home) / ".local" / "share";
    return base / QUENDAL_APP_ID;
}

std::string request_line(std::string_view token, const fs::path &folder, std::string_view tool,
                         const json &arguments) {
    // The one object written in its own member order; `args` (a map) keeps its keys sorted.
    std::string line = "{\"v\":1,\"token\":";
    line += json(token).dump(-1, ' ', false, json::error_handler_t::replace);
    line += ",\"folder\":";
    // A path may hold any bytes, and this dump would throw on invalid UTF-8, so the folder is
    // repaired first. The other members use the replacing error handler instead.
    line += json(lossy_utf8(folder.string())).dump();
    line += ",\"tool\":";
    line += json(tool).dump(-1, ' ', false, json::error_handler_t::replace);
    line += ",\"args\":";
    line += arguments.dump(-1, ' ', false, json::error_handler_t::replace);
    // The newline ends the request. It is the only one in the line, since dump without indentation
    // adds none and escapes those inside strings.
    line += "}\n";
    return line;
}

std::optional<std::string> check_private_file(const fs::path &path, std::string_view description) {
    struct stat st {};
    // lstat looks at a symbolic link itself, not at its target. On Linux a link has mode 0777, so
    // it is refused.
    if (::lstat(path.c_str(), &st) != 0)
        return not_running;
    return private_attributes(st, description, path);
}

std::expected<std::string, std::string> read_token(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::unexpected(not_running);
    std::ostringstream text;
    // An empty file sets the fail bit on text, not on in, and so gets past the check below to the
    // error about an empty token.
    text << in.rdbuf();
    if (in.bad())
        return std::unexpected(not_running);
    const std::string raw = text.str();
    if (!lines::valid_utf8(raw))
        return std::unexpected(not_running);
    const std::string_view token = lines::trim(raw);
    if (token.empty())
        return std::unexpected(
            "quendal's session token file is empty; restart quendal and try again");
    return std::string(token);
}

bool is_timeout(std::error_code error) {
    // A socket's time limit running out shows up as "would block" or "try again", not as a timeout
    // of its own.
    return error == std::errc::operation_would_block ||
           error == std::errc::resource_unavailable_try_again || error == std::errc::timed_out;
}

std::string socket_error(std::error_code error) {
    return "quendal session socket: " + error.message();
}

// A string is passed on without quotes; other values are written as compact JSON, so null becomes
// the text "null".
std::string value_to_text(const json &value) {
    if (value.is_string())
        return value.get<std::string>();
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string timeout_text(std::chrono::milliseconds limit) {
    std::string seconds = std::to_string(limit.count() / 1000);
    if (const auto part = limit.count() % 1000; part != 0) {
        // Adding 1000 keeps the leading zeros: for 1050 ms the part is 50, 1050 without its first
        // digit is "050", and cutting the end gives "1.05". The part is not zero, so the loop
        // stops at a digit.
        std::string fraction = std::to_string(1000 + part).substr(1);
        while (fraction.back() == '0')
            fraction.pop_back();
        seconds += "." + fraction;
    }
    return "quendal did not answer within " + seconds + " seconds; try again";
}

std::expected<json, std::string> send_one(const fs::path &socket, std::string_view token,
                                          const fs::path &folder, std::string_view tool,
                                          const json &arguments,
                                          std::chrono::milliseconds read_limit,
                                          std::chrono::milliseconds write_limit) {
    Descriptor s{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    if (s.fd < 0)
        return std::unexpected(socket_error(last_error()));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = socket.string();
    // The path has to fit together with its closing zero byte, which the copy below includes.
    if (path.size() >= sizeof address.sun_path)
        return std::unexpected(socket_error(std::make_error_code(std::errc::filename_too_long)));
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    int connected;
    do
        connected = ::connect(s.fd, reinterpret_cast<const sockaddr *>(&address), sizeof address);
    while (connected != 0 && errno == EINTR);
    if (connected != 0) {
        // Saved at once, as later calls may change errno. ECONNREFUSED means the socket file
        // exists but nobody is listening on it.
        const int code = errno;
        if (code == ENOENT || code == ECONNREFUSED || code == ECONNRESET)
            return std::unexpected(not_running);
        if (code == EACCES || code == EPERM)
            return std::unexpected("quendal's session socket refused the connection; check that "
                                   "the app data folder is yours alone");
        return std::unexpected(socket_error(std::error_code(code, std::generic_category())));
    }
    // The limits apply to each single receive or send, not to the exchange as a whole, and
    // connecting has already happened by now.
    const timeval read_tv = as_timeval(read_limit);
    const timeval write_tv = as_timeval(write_limit);
    if (::setsockopt(s.fd, SOL_SOCKET, SO_RCVTIMEO, &read_tv, sizeof read_tv) != 0 ||
        ::setsockopt(s.fd, SOL_SOCKET, SO_SNDTIMEO, &write_tv, sizeof write_tv) != 0)
        return std::unexpected(socket_error(last_error()));
    if (!write_all(s.fd, request_line(token, folder, tool, arguments)))
        return std::unexpected(socket_error(last_error()));

    lines::Reader reader(s.fd);
    const auto read = lines::read_line_bounded(reader, reply_limit);
    if (!read) {
        if (is_timeout(read.error()))
            return std::unexpected(timeout_text(read_limit));
        return std::unexpected(socket_error(read.error()));
    }
    switch (read->kind) {
    case lines::LineRead::Kind::End:
        return std::unexpected(
            "quendal closed the connection before answering; is it still running?");
    case lines::LineRead::Kind::TooLong:
        return std::unexpected("quendal's answer is longer than 1 MB; refusing it");
    case lines::LineRead::Kind::NotUtf8:
        return std::unexpected("quendal's answer is not valid UTF-8");
    case lines::LineRead::Kind::Line:
        break;
    }
    // Depth is checked on the text before a value is built from it, because writing a value out
    // again with dump recurses once per level.
    if (!lines::nesting_within(read->text, 128))
        return std::unexpected(not_understood);
    // With exceptions switched off, bad JSON comes back as a discarded value.
    json reply = json::parse(read->text, nullptr, false);
    if (reply.is_discarded() || !reply.is_object())
        return std::unexpected(not_understood);
    return reply;
}

std::expected<std::string, std::string> call(const fs::path &folder, std::string_view tool,
                                             const json &arguments, const TimeLimits &limits) {
    const auto data = data_folder();
    if (!data)
        return std::unexpected(not_running);
    struct stat st {};
    // Unlike the files below, the folder may be reached through a symbolic link, because stat
    // follows it.
    if (::stat(data->c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return std::unexpected(not_running);
    if (auto refused = private_attributes(st, "the quendal app data folder", *data))
        return std::unexpected(*refused);
    const fs::path socket = *data / "session.sock";
    const fs::path token_file = *data / "session.token";
    if (auto refused = check_private_file(socket, "the quendal session socket"))
        return std::unexpected(*refused);
    if (auto refused = check_private_file(token_file, "the quendal session token file"))
        return std::unexpected(*refused);
    auto token = read_token(token_file);
    if (!token)
        return std::unexpected(token.error());

    // The quendal_wait tool has a read limit of its own; the write limit is the same for every
    // tool.
    const auto read_limit = tool == "quendal_wait" ? limits.wait_read : limits.read;
    // At most two attempts: only "wrong token" on the first leads to another, with the token file
    // read again in case it has changed since. Other errors return at once, so the tool call is
    // not sent twice for them.
    for (int attempt = 1;; ++attempt) {
        const auto reply =
            send_one(socket, *token, folder, tool, arguments, read_limit, limits.write);
        if (!reply)
            return std::unexpected(reply.error());
        // The version is looked at before the rest, so an answer in a newer format is not
        // interpreted. An answer without "v" is accepted.
        if (const auto v = reply->find("v"); v != reply->end() && newer_version(*v))
            return std::unexpected("update the quendal plugin");
        // An "err" text wins over "ok" if both are there; an "err" that is not a string is passed
        // over.
        if (const auto err = reply->find("err"); err != reply->end() && err->is_string()) {
            const auto &text = err->get_ref<const std::string &>();
            if (text != "wrong token")
                return std::unexpected(text);
            if (attempt > 1)
                return std::unexpected(
                    "quendal refused the session tool's token; restart quendal and try again");
            token = read_token(token_file);
            if (!token)
                return std::unexpected(token.error());
            continue;
        }
        if (const auto ok = reply->find("ok"); ok != reply->end())
            return value_to_text(*ok);
        return std::unexpected(not_understood);
    }
}

} // namespace app::unix
