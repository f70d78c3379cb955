// The new device's pairing socket: a websocket to the relay, separate from the client's
// connection, used by one task with blocking calls that each carry their own time bound.
#pragma once

#include "core/net/conn.h"
#include "core/net/error.h"
#include "core/records/json.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace net {

struct PairSocketRequest {
    std::string url;    // "{ws base}/pair?person={}&pairing={}"
    std::string base;   // the server base, for error texts
    std::string bearer; // the value of "authorization"
    // The whole open: resolution, TCP, TLS and the upgrade.
    std::chrono::milliseconds open{30'000};
    std::optional<std::string> roots_pem; // replaces the built-in roots (tests)
    ResolveFn resolve;                    // null: resolve_host
};

class PairSocket {
public:
    // Opens the socket with the headers "quendal-protocol: 1" and "authorization". Fails with
    // Connection "{url} is not a WebSocket address: {}", Message "the server refused the pairing
    // connection ({status}): {reason}", Timeout "the connection to {base} did not open within
    // 30 s", or Connection "the connection to {base} failed: {}".
    static Result<PairSocket> open(const PairSocketRequest &request);

    PairSocket(PairSocket &&) noexcept;
    PairSocket &operator=(PairSocket &&) noexcept;
    ~PairSocket();

    // Writes one text frame; Connection "sending to the pairing relay failed: {}".
    Result<void> send_text(std::string_view text);
    // The next text frame as JSON, waiting at most `limit`: the text "pong" and ping and pong
    // frames are skipped; a close is Error::Closed with its code and reason; a binary frame,
    // text that is not JSON, the end of the stream and a socket failure are errors; the time
    // running out is Timeout with no text (the socket is then unusable).
    Result<::json::Sorted> next_frame(std::chrono::milliseconds limit);
    // Sends a close frame and drops the socket; failures are ignored. Bounded by 2 s.
    void close();

    struct Impl;

private:
    explicit PairSocket(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

} // namespace net
