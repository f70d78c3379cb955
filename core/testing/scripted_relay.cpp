/*
 * Plays the server side of a single WebSocket connection on a loopback port, so that a test can
 * script exactly what a client receives. The constructor listens and starts a thread; that thread
 * accepts one client, answers the upgrade, goes through challenge, hello and ready, and then hands
 * the connection to the script. The destructor and the thread share the stop flag and the
 * connection's descriptor, and their order of use lets a blocked script be woken and joined before
 * anything is closed.
 */
#include "core/testing/scripted_relay.h"

#include "crypto/encoding.h"

#include <openssl/sha.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>

namespace test_support {

namespace {

// The Sec-WebSocket-Accept value for a key (RFC 6455, section 4.2.2).
std::string accept_value(std::string_view key) {
    std::string in(key);
    in += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    std::uint8_t digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char *>(in.data()), in.size(), digest);
    return encoding::b64(digest);
}

// `name` must be in lower case, as it is searched for in a lowered copy of the request. Lowering
// keeps every position, so the value is cut from the original with its case intact, which a base64
// key needs. The line break in front keeps a match from starting inside another line.
std::string header_value(const std::string &request, std::string_view name) {
    std::string lower(request);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::string want = "\r\n" + std::string(name) + ":";
    auto at = lower.find(want);
    if (at == std::string::npos)
        return {};
    at += want.size();
    auto end = request.find("\r\n", at);
    std::string v = request.substr(at, end - at);
    v.erase(0, v.find_first_not_of(' '));
    v.erase(v.find_last_not_of(' ') + 1);
    return v;
}

} // namespace

// send may take only part of the bytes, so the rest is sent again. MSG_NOSIGNAL turns a closed
// connection into a false result instead of a SIGPIPE that would end the test program.
bool ScriptedRelay::Peer::send_raw(std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool ScriptedRelay::Peer::send_frame(std::uint8_t opcode, std::string_view payload) {
    std::string f;
    // 0x80 marks the frame as final, so each message is one frame. The mask bit stays clear, as
    // the protocol requires of a server.
    f += static_cast<char>(0x80 | opcode);
    if (payload.size() < 126) {
        f += static_cast<char>(payload.size());
    } else if (payload.size() < 65536) {
        // Lengths from 126 to 65535 follow as two bytes, high byte first: 300 is sent as 126,
        // 0x01, 0x2c.
        f += static_cast<char>(126);
        f += static_cast<char>(payload.size() >> 8);
        f += static_cast<char>(payload.size() & 0xff);
    } else {
        f += static_cast<char>(127);
        for (int i = 7; i >= 0; --i)
            f += static_cast<char>((static_cast<std::uint64_t>(payload.size()) >> (8 * i)) & 0xff);
    }
    f += payload;
    return send_raw(f);
}

// The payload is the code, high byte first, then the reason: 1000 becomes 0x03 0xe8. The client's
// own close frame is not awaited.
bool ScriptedRelay::Peer::send_close(std::uint16_t code, std::string_view reason) {
    std::string body;
    body += static_cast<char>(code >> 8);
    body += static_cast<char>(code & 0xff);
    body += reason;
    return send_frame(0x8, body);
}

bool ScriptedRelay::Peer::read_exact(char *out, std::size_t n) {
    while (n > 0) {
        ssize_t got = ::recv(fd_, out, n, 0);
        if (got <= 0)
            return false;
        out += got;
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

std::optional<ScriptedRelay::Peer::Frame> ScriptedRelay::Peer::read_frame() {
    unsigned char h[2];
    if (!read_exact(reinterpret_cast<char *>(h), 2))
        return std::nullopt;
    std::uint64_t len = h[1] & 0x7f;
    // 126 announces a two-byte length and 127 an eight-byte one; the bytes 0x01 0x2c give 0x01 *
    // 256 + 0x2c = 300.
    if (len >= 126) {
        unsigned char ext[8];
        std::size_t k = len == 126 ? 2 : 8;
        if (!read_exact(reinterpret_cast<char *>(ext), k))
            return std::nullopt;
        len = 0;
        for (std::size_t i = 0; i < k; ++i)
            len = (len << 8) | ext[i];
    }
    // The mask stays zero for an unmasked frame, which makes the XOR below change nothing.
    unsigned char mask[4] = {};
    if ((h[1] & 0x80) && !read_exact(reinterpret_cast<char *>(mask), 4))
        return std::nullopt;
    // Checked before the payload is allocated; exactly 64 MiB still passes.
    if (len > (64u << 20))
        return std::nullopt;
    Frame f{static_cast<std::uint8_t>(h[0] & 0x0f), std::string(len, '\0')};
    if (!read_exact(f.payload.data(), len))
        return std::nullopt;
    for (std::size_t i = 0; i < len; ++i)
        f.payload[i] = static_cast<char>(f.payload[i] ^ mask[i % 4]);
    return f;
}

// Keeps the connection open without reading from it until the destructor sets the stop flag.
void ScriptedRelay::Peer::hold() {
    while (!stopping_)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

ScriptedRelay::ScriptedRelay(std::function<void(Peer &)> script) {
    // The address leaves the port at 0, so the system picks a free one, which getsockname then
    // reports. If a call fails, no thread is started and the destructor has only the socket to
    // close.
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) ||
        ::listen(listen_fd_, 4))
        return;
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ =
        std::thread([this, script = std::move(script)]() mutable { serve(std::move(script)); });
}

ScriptedRelay::~ScriptedRelay() {
    // The flag comes first, then the shutdown, which wakes a thread blocked in recv or send. The
    // descriptor is closed only after the join, so its number cannot be reused while the thread
    // still works with it.
    stopping_ = true;
    if (int fd = conn_fd_.load(); fd >= 0)
        ::shutdown(fd, SHUT_RDWR);
    if (thread_.joinable())
        thread_.join();
    if (int fd = conn_fd_.exchange(-1); fd >= 0)
        ::close(fd);
    if (listen_fd_ >= 0)
        ::close(listen_fd_);
}

std::string ScriptedRelay::base() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

void ScriptedRelay::serve(std::function<void(Peer &)> script) {
    int fd = -1;
    // The 20 ms poll lets the loop notice the stop flag when no client ever connects.
    while (!stopping_ && fd < 0) {
        pollfd p{listen_fd_, POLLIN, 0};
        if (::poll(&p, 1, 20) > 0)
            fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    }
    if (fd < 0)
        return;
    // A small receive buffer, so that a relay that stops reading stops the client soon.
    int small = 16 * 1024;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    // Stored before the flag is tested: either the destructor finds the descriptor here, or this
    // thread sees the flag.
    conn_fd_ = fd;
    if (stopping_) // the destructor may have missed the descriptor
        ::shutdown(fd, SHUT_RDWR);

    std::string request;
    char c;
    // Reading one byte at a time stops right after the blank line, so no byte of a following frame
    // is swallowed.
    while (request.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1)
        request += c;
    Peer peer(fd, stopping_);
    std::string key = header_value(request, "sec-websocket-key");
    if (key.empty() || !peer.send_raw("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                                      "Connection: Upgrade\r\nSec-WebSocket-Accept: " +
                                      accept_value(key) + "\r\n\r\n"))
        return;
    const std::string nonce(64, '7');
    if (!peer.send_frame(0x1, R"({"nonce":")" + nonce + R"(","t":"challenge"})"))
        return;
    // Any readable frame counts as the hello; its opcode and content are not looked at.
    auto hello = peer.read_frame();
    if (!hello || !peer.send_frame(0x1, R"({"t":"ready"})"))
        return;
    // When the script returns, the socket stays open until the destructor, so the client sees a
    // close only if the script sends one.
    script(peer);
}

} // namespace test_support
