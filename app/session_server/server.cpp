/*
 * Answers a session tool's calls over a Unix stream socket, one request line and one reply line to
 * a connection. Once prepare has put the token file and the listening socket in place, serve
 * accepts in one thread and hands a connection that Served admits to a thread of its own. There
 * the line is read, checked as UTF-8 and passed to answer_request, which makes a host for that one
 * call and runs the tool. The call threads share the token, the host maker, the Sessions and the
 * Served through shared pointers, because a call can outlast the accept loop.
 */
#include "app/session_server/server.h"

#include "app/common/runtime.h"
#include "app/session_server/live_host.h"
#include "app/session_server/tools.h"
#include "core/files/file_tools.h"
#include "core/records/json.h"
#include "core/records/utf8.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

namespace session_server {

namespace fs = std::filesystem;

namespace {

// A session tool writes its request as soon as it is connected: a connection that has not
// delivered its request line within this is closed without a reply.
constexpr auto server_read_limit = std::chrono::seconds(10);
// Applies to each send, not to the whole reply: a client that keeps taking some bytes starts it
// afresh.
constexpr auto server_write_limit = std::chrono::seconds(15);
// A request text can pass max_request by at most one chunk before it is refused, so it stays
// within 1048576 + 8192 bytes.
constexpr std::size_t server_chunk = 8192;

std::string server_error(int err) {
    return net::errno_text(err);
}

// The name shown for a path in the server's texts: its last component.
std::string server_name(const fs::path &p) {
    return p.filename().string();
}

// A failed naming is only a less readable thread list.
void server_name_thread(const char *name) {
    (void)pthread_setname_np(pthread_self(), name);
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool server_valid_utf8(std::string_view s) {
    // i always stands at the first byte of a character; n is the number of bytes that must follow
    // it and code the value gathered so far.
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t n = 0;
        char32_t code = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            // C0 and C1 could only begin overlong forms of ASCII, so two-byte characters start at
            // C2.
            n = 1;
            code = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            n = 2;
            code = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            // F5 and above would encode values past U+10FFFF, so they fall to the refusal below,
            // as does a continuation byte in first place.
            n = 3;
            code = c & 0x07;
        } else {
            return false;
        }
        // The last byte needed is at i + n, so a character cut off by the end of the text is
        // refused before it is read: E2 82 alone gives 0 + 2 >= 2.
        if (i + n >= s.size())
            return false;
        for (std::size_t k = 1; k <= n; ++k) {
            const auto next = static_cast<unsigned char>(s[i + k]);
            if ((next & 0xC0) != 0x80)
                return false;
            // Each following byte adds its low six bits. E2 82 AC starts as 0x02, becomes 0x82 and
            // then 0x20AC.
            code = (code << 6) | (next & 0x3F);
        }
        // The first byte alone does not rule these out: E0 80 80 decodes to 0 (overlong), ED A0 80
        // to U+D800 (a surrogate) and F4 90 80 80 to U+110000 (too high).
        if ((n == 2 && (code < 0x800 || (code >= 0xD800 && code <= 0xDFFF))) ||
            (n == 3 && (code < 0x10000 || code > 0x10FFFF)))
            return false;
        i += n + 1;
    }
    return true;
}

// Loops because send may take only part of the bytes. False means that the peer is gone or that
// the send timeout set by answer_connection ran out; part of the text may have been sent by then.
// MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that would end the program.
bool server_write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// How reading the request line ended.
enum class ServerRead { line, nothing, broken, too_long };

// The bytes before the first line feed, read within the limit; what follows it is dropped.
ServerRead server_read_line(int fd, std::string &out) {
    // One fixed end time for the whole line, so a client that sends a byte now and then cannot
    // stretch the wait.
    const auto until = std::chrono::steady_clock::now() + server_read_limit;
    char chunk[server_chunk];
    out.clear();
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        // The cast rounds down, so less than a millisecond left counts as none and poll is never
        // given a negative timeout, which would wait forever.
        if (left.count() <= 0)
            return ServerRead::broken;
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return ServerRead::broken;
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n < 0)
            return ServerRead::broken;
        // The peer closed its sending side, or Served shut the connection. Bytes without a line
        // feed still count as a line; Served::answering tells the two cases apart afterwards.
        if (n == 0)
            return out.empty()
                       ? ServerRead::nothing
                       : (out.size() > max_request ? ServerRead::too_long : ServerRead::line);
        const std::string_view got(chunk, static_cast<std::size_t>(n));
        const auto end = got.find('\n');
        // Without a line feed end is npos and the whole chunk is taken.
        out.append(got.substr(0, end));
        // Checked before the line feed is honoured, so a complete line that is too long is refused
        // as well: 1048576 bytes pass, 1048577 do not.
        if (out.size() > max_request)
            return ServerRead::too_long;
        if (end != std::string_view::npos)
            return ServerRead::line;
    }
}

std::string server_refusal(const std::string &text) {
    return err_line(text);
}

} // namespace

std::string ok_line(std::string_view text) {
    ::json::Sorted line = ::json::Sorted::object();
    // JSON writes a line feed inside the text as an escape, so it cannot end the reply line early.
    line["ok"] = std::string(text);
    return ::json::write(line);
}

std::string err_line(std::string_view text) {
    ::json::Sorted line = ::json::Sorted::object();
    line["err"] = std::string(text);
    return ::json::write(line);
}

bool is_known_tool(std::string_view name) {
    for (std::string_view known : {"quendal_agents", "quendal_rooms", "quendal_ask", "quendal_post",
                                   "quendal_wait", "quendal_check"})
        if (name == known)
            return true;
    return false;
}

bool same_token(std::string_view sent, std::string_view token) {
    // A difference in length is already a mismatch: 3 against 5 gives 6, and no later step can
    // clear a bit again.
    std::size_t diff = sent.size() ^ token.size();
    const std::size_t longer = std::max(sent.size(), token.size());
    // Runs to the longer length without leaving at the first difference, so the time taken does
    // not tell how many leading characters were right. Past its end the shorter text counts as
    // zeros.
    for (std::size_t i = 0; i < longer; ++i) {
        const auto a = i < sent.size() ? static_cast<unsigned char>(sent[i]) : 0u;
        const auto b = i < token.size() ? static_cast<unsigned char>(token[i]) : 0u;
        diff |= a ^ b;
    }
    return diff == 0;
}

std::expected<std::string, std::string> fresh_token() {
    unsigned char bytes[32];
    std::size_t got = 0;
    // getrandom may be interrupted or return fewer bytes than asked for, so the rest is fetched
    // until all 32 are filled.
    while (got < sizeof bytes) {
        const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::unexpected("the system's random source failed: " + server_error(errno));
        got += static_cast<std::size_t>(n);
    }
    static constexpr char digits[] = "0123456789abcdef";
    std::string token;
    token.reserve(64);
    for (unsigned char b : bytes) {
        // High half first: the byte 0xA7 becomes "a7".
        token.push_back(digits[b >> 4]);
        token.push_back(digits[b & 0x0F]);
    }
    return token;
}

std::expected<Prepared, std::string> prepare(const fs::path &data_dir) {
    const std::string folder = server_name(data_dir);
    std::error_code ec;
    // A folder that is already there is no error; its mode is then set below just like a new
    // one's.
    fs::create_directories(data_dir, ec);
    if (ec)
        return std::unexpected("the app data folder " + folder +
                               " could not be made: " + ec.message());
    if (::chmod(data_dir.c_str(), 0700) != 0)
        return std::unexpected("the app data folder " + folder +
                               " could not be made private: " + server_error(errno));
    auto token = fresh_token();
    if (!token)
        return std::unexpected(token.error());

    // The token is written beside its final name and renamed into place, so a reader finds either
    // the old token or the whole new one. This comes before the socket listens, so a client that
    // can connect finds the token already in the file.
    const fs::path tmp = data_dir / "session.token.tmp";
    const std::string unwritten = "the session token file could not be written: ";
    // Not through a link someone left there.
    const int tf = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (tf < 0)
        return std::unexpected(unwritten + server_error(errno));
    std::string_view left = *token;
    while (!left.empty()) {
        const ssize_t n = ::write(tf, left.data(), left.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A write of zero bytes sets no errno, so EIO stands in for it. The number is kept
            // before close, which may overwrite errno.
            const int err = n < 0 ? errno : EIO;
            ::close(tf);
            return std::unexpected(unwritten + server_error(err));
        }
        left.remove_prefix(static_cast<std::size_t>(n));
    }
    // The mode given to open counts only when the file is created; a temporary file left from an
    // earlier run would keep its old mode.
    if (::fchmod(tf, 0600) != 0) {
        const int err = errno;
        ::close(tf);
        return std::unexpected("the session token file could not be made private: " +
                               server_error(err));
    }
    // Some file systems report a failed write only at close, and such a file must not be renamed
    // into place.
    if (::close(tf) != 0)
        return std::unexpected(unwritten + server_error(errno));
    if (::rename(tmp.c_str(), (data_dir / "session.token").c_str()) != 0)
        return std::unexpected("the session token file could not be put in place: " +
                               server_error(errno));

    const fs::path sock = data_dir / "session.sock";
    const std::string sock_name = server_name(sock);
    struct stat st {};
    // bind fails when the name is taken, so an old socket has to go first. lstat looks at the
    // entry itself, so a link is refused as not being a socket instead of being followed.
    if (::lstat(sock.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode))
            return std::unexpected(sock_name +
                                   " is there but is not a socket; refusing to remove it");
        if (st.st_uid != ::geteuid())
            return std::unexpected(sock_name + " belongs to another user; refusing to remove it");
        if (::unlink(sock.c_str()) != 0)
            return std::unexpected("the stale session socket " + sock_name +
                                   " could not be removed: " + server_error(errno));
    } else if (errno != ENOENT) {
        return std::unexpected("the session socket " + sock_name +
                               " could not be checked: " + server_error(errno));
    }

    const std::string unopened = "the session socket " + sock_name + " could not be opened: ";
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = sock.string();
    // The path needs room for its closing NUL too, so a path exactly as long as sun_path is
    // already too long.
    if (path.size() >= sizeof addr.sun_path)
        return std::unexpected(unopened + server_error(ENAMETOOLONG));
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return std::unexpected(unopened + server_error(errno));
    if (::bind(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0 ||
        ::listen(fd, SOMAXCONN) != 0) {
        const int err = errno;
        ::close(fd);
        return std::unexpected(unopened + server_error(err));
    }
    // bind makes the socket file with a mode that depends on the process's umask, so the mode is
    // set explicitly.
    if (::chmod(sock.c_str(), 0600) != 0) {
        const int err = errno;
        ::close(fd);
        return std::unexpected("the session socket " + sock_name +
                               " could not be made private: " + server_error(err));
    }
    // The descriptor passes to the caller; serve closes it when it ends.
    return Prepared{fd, std::move(*token)};
}

namespace {

// Finds how the top-level "v" of a request is written when the reader kept it as a float: the
// reader cannot tell a whole number too large for 64 bits from 1.0 or 2e3 by its value.
class VersionText : public nlohmann::json_sax<::json::Sorted> {
public:
    // Taken over exactly as it stood in the request, since the converted value has lost the
    // digits.
    std::string text; // the number as written, empty when "v" is no float at the top level

    bool null() override { return done(); }
    bool boolean(bool) override { return done(); }
    bool number_integer(number_integer_t) override { return done(); }
    bool number_unsigned(number_unsigned_t) override { return done(); }
    // Depth 1 is inside the outermost object. In {"v": 1.5} the text is kept; in {"a": {"v": 1.5}}
    // the depth is 2 and it is not.
    bool number_float(number_float_t, const string_t &written) override {
        if (depth_ == 1 && in_v_)
            text = written;
        return done();
    }
    bool string(string_t &) override { return done(); }
    bool binary(binary_t &) override { return done(); }
    bool start_object(std::size_t) override {
        // The value of "v" is an object, so nothing inside it may be taken for the version; the
        // same holds for arrays.
        in_v_ = false;
        ++depth_;
        return true;
    }
    bool key(string_t &name) override {
        // Each key sets the flag anew, and the value that follows clears it through done or a
        // start of an object or array.
        in_v_ = depth_ == 1 && name == "v";
        return true;
    }
    bool end_object() override {
        --depth_;
        return done();
    }
    bool start_array(std::size_t) override {
        in_v_ = false;
        ++depth_;
        return true;
    }
    bool end_array() override {
        --depth_;
        return done();
    }
    bool parse_error(std::size_t, const std::string &,
                     const nlohmann::detail::exception &) override {
        return false;
    }

private:
    // Called after every complete value. Returning true tells the parser to go on.
    bool done() {
        in_v_ = false;
        return true;
    }
    int depth_ = 0;
    bool in_v_ = false;
};

// True when the request's "v" is a whole number written without sign, fraction or exponent that
// is too large for 64 bits: a version of 2 or more.
bool version_beyond_64_bits(std::string_view request) {
    // The last argument lets the parser stop after the first value. The caller has already parsed
    // the same text, so the result of this pass is not needed.
    VersionText found;
    nlohmann::json::sax_parse(utf8::trim(request), &found, nlohmann::json::input_format_t::json,
                              false);
    // Digits alone mean a whole number that did not fit: 18446744073709551616 gives true, while
    // 1.0 and 2e3 contain other characters and give false.
    return !found.text.empty() && found.text.find_first_not_of("0123456789") == std::string::npos;
}

} // namespace

std::string answer_request(const HostMaker &make_host, Sessions &sessions, std::string_view token,
                           std::string_view request,
                           std::chrono::steady_clock::time_point read_at) {
    auto parsed = ::json::parse_sorted(utf8::trim(request));
    if (!parsed || !parsed->is_object())
        return server_refusal("the session tool sent something that is not a JSON object");
    const ::json::Sorted &call = *parsed;

    // Zero stands for no usable version: "v" missing, negative, a text, or written like 1.0. Those
    // callers are told to update the plugin, while anything from 2 up asks for an update of the
    // program. Only 1 goes on.
    std::uint64_t version = 0;
    if (auto v = call.find("v"); v != call.end() && v->is_number_unsigned())
        version = v->get<std::uint64_t>();
    else if (v != call.end() && v->is_number_float() && version_beyond_64_bits(request))
        version = 2;
    if (version == 0)
        return server_refusal("update the quendal plugin");
    if (version >= 2)
        return server_refusal("update quendal");

    // A token that is missing or not a text is compared as an empty one, so it gets the same reply
    // as a wrong one.
    std::string_view sent;
    if (auto t = call.find("token"); t != call.end() && t->is_string())
        sent = t->get_ref<const std::string &>();
    if (!same_token(sent, token))
        return server_refusal("wrong token");

    auto f = call.find("folder");
    if (f == call.end() || !f->is_string())
        return server_refusal("the session's folder is missing");
    const std::string &sent_folder = f->get_ref<const std::string &>();
    const fs::path folder(sent_folder);
    struct stat st {};
    // A NUL byte would cut the path short for the system.
    if (sent_folder.find('\0') != std::string::npos || !folder.is_absolute() ||
        ::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return server_refusal("the session's folder is not a folder on this computer");
    std::error_code ec;
    // Links and ".." are resolved, so that two spellings of one folder reach the tool as the same
    // path.
    const fs::path canonical = fs::canonical(folder, ec);
    if (ec)
        return server_refusal("the session's folder could not be resolved");

    auto t = call.find("tool");
    if (t == call.end() || !t->is_string())
        return server_refusal("the session tool's call has no tool");
    const std::string &tool = t->get_ref<const std::string &>();
    if (!is_known_tool(tool))
        return server_refusal("unknown tool " + tool);

    auto a = call.find("args");
    // A call without arguments gets an empty object; anything else under "args" is handed on
    // unchanged, whatever its type.
    const ::json::Sorted args = a == call.end() ? ::json::Sorted::object() : *a;

    // The deadline counts from when the line was read, so the time spent on the checks above comes
    // off the tool's limit. No host is made for a call that was refused.
    auto host = make_host(read_at + call_limit(tool));
    auto answer = run_tool(*host, sessions, canonical, tool, args);
    return answer ? ok_line(*answer) : err_line(answer.error());
}

namespace {

// The connections served at once, at most max_served. When all are taken, the oldest one still
// waiting for its request line is shut to make room (its thread then closes it without a
// reply); when every one is being answered, a new connection is refused.
class Served {
public:
    // Takes a place for the connection, waiting for a shut one's thread to give its place back;
    // false when every place is taken by a call being answered.
    bool admit(int fd) {
        // Waiting here holds up the accepting thread, so no further connection is accepted until a
        // place is free or the admission is refused.
        std::unique_lock lock(mutex_);
        while (count_ >= max_served) {
            if (!reading_.empty()) {
                // The descriptor is still open at this point, because done removes it from the
                // list under the same lock before its thread closes it.
                const int oldest = reading_.front();
                reading_.pop_front();
                ::shutdown(oldest, SHUT_RDWR);
                // The place stays counted until the shut connection's thread calls done. With 64
                // taken, the new connection waits for that thread, so there are never 65.
                shut_.insert(oldest);
            } else if (shut_.empty()) {
                return false;
            }
            // Releases the lock so that done can run; the count is checked again on waking, and
            // another waiting connection may be shut if no place is free yet.
            changed_.wait(lock);
        }
        ++count_;
        reading_.push_back(fd);
        return true;
    }
    // The connection's request line arrived: from now on it is answered and never shut; false
    // when it was shut meanwhile.
    bool answering(int fd) {
        // Decided under the same lock as the shutting in admit, so a connection is either shut
        // while still reading or answered in full, never both.
        std::lock_guard lock(mutex_);
        if (shut_.contains(fd))
            return false;
        if (auto at = std::find(reading_.begin(), reading_.end(), fd); at != reading_.end())
            reading_.erase(at);
        return true;
    }
    // Gives the place back; called before the connection is closed.
    void done(int fd) {
        {
            // Must come before the descriptor is closed: the system may give the same number to
            // the next accepted connection, which would then be taken for the old one in these
            // lists. It serves connections in any state, including one whose thread never started.
            std::lock_guard lock(mutex_);
            --count_;
            shut_.erase(fd);
            if (auto at = std::find(reading_.begin(), reading_.end(), fd); at != reading_.end())
                reading_.erase(at);
        }
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t count_ = 0;
    std::deque<int> reading_; // oldest first
    // Shut by admit, with their places not yet given back. While any are here, a full house is
    // worth waiting for instead of refusing.
    std::set<int> shut_;
};

// Answers one connection (without closing it); `served`, when given, learns when its request
// line arrived and may have shut it before.
void answer_connection(int fd, const HostMaker &make_host, const std::string &token,
                       Sessions &sessions, Served *served) {
    const timeval write_limit{static_cast<time_t>(server_write_limit.count()), 0};
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &write_limit, sizeof write_limit);
    std::string request;
    const ServerRead read = server_read_line(fd, request);
    if (read == ServerRead::nothing || read == ServerRead::broken)
        return;
    // From here on the connection keeps its place until the reply is written, replies about a bad
    // request included.
    if (served && !served->answering(fd))
        return;
    std::string reply;
    if (read == ServerRead::too_long) {
        reply = err_line("the session tool's request is longer than 1 MB");
    } else if (!server_valid_utf8(request)) {
        reply = err_line("the session tool's request is not valid UTF-8");
    } else {
        try {
            reply = answer_request(make_host, sessions, token, request,
                                   std::chrono::steady_clock::now());
        } catch (const std::exception &e) {
            // A thrown failure would end the whole program from this thread.
            reply = err_line(std::string("quendal could not answer the call: ") + e.what());
        }
    }
    (void)(server_write_all(fd, reply) && server_write_all(fd, "\n"));
}

} // namespace

void handle_connection(int fd, const HostMaker &make_host, const std::string &token,
                       Sessions &sessions) {
    answer_connection(fd, make_host, token, sessions, nullptr);
    ::close(fd);
}

void serve(Prepared prepared, HostMaker make_host, std::shared_ptr<Sessions> sessions,
           std::stop_token stop) {
    // Shared with the call threads, which may still be running when serve returns.
    auto token = std::make_shared<const std::string>(std::move(prepared.token));
    auto maker = std::make_shared<const HostMaker>(std::move(make_host));
    auto served = std::make_shared<Served>();
    {
        // A stop wakes the accept: a listening socket shut for reading refuses it at once.
        std::stop_callback wake(stop, [fd = prepared.fd] { ::shutdown(fd, SHUT_RDWR); });
        while (!stop.stop_requested()) {
            const int conn = ::accept4(prepared.fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (conn < 0) {
                // The pause keeps a lasting failure, such as running out of descriptors, from
                // turning the loop into a busy spin. After a stop there is no pause and the loop
                // ends.
                if (!stop.stop_requested())
                    runtime::sleep_for(std::chrono::milliseconds(50));
                continue;
            }
            if (!served->admit(conn)) {
                // The reply fits the socket's buffer; a client that reads nothing does not hold
                // it.
                const std::string busy = err_line(busy_text) + "\n";
                (void)::send(conn, busy.data(), busy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                ::close(conn);
                continue;
            }
            try {
                runtime::threads().start([conn, token, maker, sessions,
                                          served](std::stop_token call_stop) {
                    server_name_thread("quendal-call");
                    {
                        // A stop ends a call still waiting for its line or in quendal_wait.
                        std::stop_callback end(call_stop, [conn] { ::shutdown(conn, SHUT_RDWR); });
                        // The stop callback lives only in this inner block. Its destructor waits
                        // for a callback that is running, so no shutdown can hit the number after
                        // the close below, when it may belong to another connection.
                        answer_connection(conn, *maker, *token, *sessions, served.get());
                    }
                    served->done(conn);
                    ::close(conn);
                });
            } catch (const std::system_error &) {
                // No thread took the connection over, so its place and descriptor are given back
                // here; otherwise the place would stay taken for good.
                served->done(conn);
                ::close(conn);
            }
        }
    }
    ::close(prepared.fd);
}

void spawn(std::shared_ptr<state::Account> account, fs::path data_dir) {
    try {
        runtime::threads().start([account = std::move(account),
                                  data_dir = std::move(data_dir)](std::stop_token stop) {
            server_name_thread("quendal-session");
            auto prepared = prepare(data_dir);
            if (!prepared) {
                std::fprintf(stderr, "the quendal session socket could not be opened: %s\n",
                             prepared.error().c_str());
                std::fflush(stderr);
                return;
            }
            // Runs once for each accepted call with that call's own deadline. The captured pointer
            // keeps the account alive as long as a call can still ask for a host.
            HostMaker make_host = [account](std::chrono::steady_clock::time_point deadline) {
                return std::unique_ptr<SessionHost>(std::make_unique<LiveHost>(account, deadline));
            };
            serve(std::move(*prepared), std::move(make_host), std::make_shared<Sessions>(),
                  std::move(stop));
        });
    } catch (const std::system_error &e) {
        std::fprintf(stderr, "the quendal session server could not be started: %s\n", e.what());
        std::fflush(stderr);
    }
}

} // namespace session_server
