// Linking a new device, on the new device: the job that joins the pairing the device in use
// opened, runs the exchange over the pairing socket, takes the account key and becomes a
// connected client of the account, then brings the rooms' history over.
#pragma once

#include "core/net/conn.h"
#include "core/net/error.h"
#include "core/net/linking.h"
#include "core/net/login.h"
#include "core/net/net.h"
#include "core/net/pair_socket.h"
#include "core/store/store.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace net {

// The waits of linking on the new device. Tests shorten them; the texts stay as they are.
struct NewDeviceTiming {
    std::chrono::milliseconds frame{300'000}; // each frame awaited on the pairing socket
    std::chrono::milliseconds open{30'000};   // opening the pairing socket
};

class NewDeviceLink {
public:
    // Keeps the arguments, the server address without trailing '/'.
    static NewDeviceLink with(store::Store store, std::string_view server, login::Session session,
                              std::string pairing, linking::Password password);
    // The pairing "code" with the typed code, which must be exactly six ASCII digits (else
    // BadPassword "a code is exactly six digits"; the store is dropped).
    static Result<NewDeviceLink> with_code(store::Store store, std::string_view server,
                                           login::Session session, std::string_view code);

    // Links this device under the name it shows and answers its new client, connected and
    // owning the store. Nothing is retried; the pairing socket is closed however it ends.
    Result<Client> run(std::string_view name) &&;

    // ---- for tests ----
    void set_timing(const NewDeviceTiming &timing) { timing_ = timing; }
    // The timing of the new client's connection.
    void set_client_timing(const Timing &timing) { client_timing_ = timing; }
    void set_test_roots(std::string pem) { test_roots_ = std::move(pem); }
    void set_resolver(ResolveFn resolve) { resolver_ = std::move(resolve); }
    // Called with the new client just before its sync pass (the pass steps, checks, ...).
    void set_prepare_client(std::function<void(Client &)> prepare) {
        prepare_ = std::move(prepare);
    }

private:
    NewDeviceLink(store::Store store, std::string server, login::Session session,
                  std::string pairing, linking::Password password)
        : store_(std::move(store)), server_(std::move(server)), session_(std::move(session)),
          pairing_(std::move(pairing)), password_(std::move(password)) {}

    store::Store store_;
    std::string server_;
    login::Session session_;
    std::string pairing_;
    linking::Password password_;
    NewDeviceTiming timing_;
    std::optional<Timing> client_timing_;
    std::optional<std::string> test_roots_;
    ResolveFn resolver_;
    std::function<void(Client &)> prepare_;
};

// {"t": "msg", "bytes": base64} on the pairing socket.
Result<void> send_pair_frame(PairSocket &socket, std::span<const std::uint8_t> bytes);
// The next frame within `limit`; the time running out is Timeout
// "the other device did not answer the pairing within 5 minutes".
Result<::json::Sorted> wait_for_pair_frame(PairSocket &socket, std::chrono::milliseconds limit);
// The bytes of the next "msg" frame; frames of other kinds are dropped, each restarting the wait.
Result<Bytes> receive_pair_message(PairSocket &socket, std::chrono::milliseconds limit);
// Why the pairing stopped: a close "the code was wrong" is the wrong-code linking error,
// anything else the refusal "the linking ended: {}".
Error pairing_ended(const Error &e);

} // namespace net
