// A relay of the test's own on 127.0.0.1 that speaks just enough websocket to sign one client
// in (challenge, hello, ready) and then follows a script: raw frames, reads, silence. For tests
// of a relay that misbehaves in ways quendal-relay never does.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace test_support {

class ScriptedRelay {
public:
    // What the script can do with the signed-in connection.
    class Peer {
    public:
        explicit Peer(int fd, const std::atomic<bool> &stopping) : fd_(fd), stopping_(stopping) {}
        // Writes bytes as they are (for frames built by hand); false when the write failed.
        bool send_raw(std::string_view bytes);
        // An unmasked frame with the opcode and payload.
        bool send_frame(std::uint8_t opcode, std::string_view payload);
        // A close frame with the code and reason.
        bool send_close(std::uint16_t code, std::string_view reason);
        // Reads one frame of the client; its opcode and unmasked payload, or none when the
        // stream ended or failed.
        struct Frame {
            std::uint8_t opcode;
            std::string payload;
        };
        std::optional<Frame> read_frame();
        // Keeps the socket open without reading until the relay is dropped.
        void hold();

    private:
        bool read_exact(char *out, std::size_t n);
        int fd_;
        const std::atomic<bool> &stopping_;
    };

    // Listens on a free loopback port and serves one connection with `script` once it is
    // signed in.
    explicit ScriptedRelay(std::function<void(Peer &)> script);
    // Ends the script's hold, closes every socket and joins the relay's thread.
    ~ScriptedRelay();
    ScriptedRelay(const ScriptedRelay &) = delete;

    // "http://127.0.0.1:{port}".
    std::string base() const;

private:
    void serve(std::function<void(Peer &)> script);
    int listen_fd_ = -1;
    std::atomic<int> conn_fd_{-1};
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

} // namespace test_support
