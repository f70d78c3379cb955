// A signed-in connection's numbered requests, whatever stream carries it: the test requests,
// the stores' answers in turn, the replies and the pushes to the other connections.
#pragma once

#include "core/records/json.h"
#include "relay/src/server_state.h"

#include <cstdint>
#include <memory>
#include <string>

namespace relay {

class SignedIn : public Pushable {
public:
    SignedIn(std::shared_ptr<Server> server, std::string identity)
        : server_(std::move(server)), identity_(std::move(identity)) {}

    // Answers one request frame (a JSON object), or sends an "error" push for one that is not
    // a request.
    void request(const ::json::Sorted &frame);
    // After "testMute": pings get no pong.
    bool muted() const { return muted_; }

    void push(std::string frame) override { send_text(std::move(frame)); }
    // Closes the connection; requests read after it are not served (a removed or signed-out
    // device's frames already on the way change nothing).
    void end(std::uint16_t code, std::string reason) override {
        ended_ = true;
        send_close(code, std::move(reason));
    }
    void reply(std::uint64_t id, ::json::Sorted fields);

protected:
    // Queues a text frame.
    virtual void send_text(std::string text) = 0;
    // Queues a close frame.
    virtual void send_close(std::uint16_t code, std::string reason) = 0;
    // Ends the connection at once, as a broken network would: no close frame, no reply.
    virtual void drop() = 0;
    // Replies {"ok":true} to `id` after `ms` ("testDelay").
    virtual void reply_after(std::uint64_t id, std::uint64_t ms) = 0;
    // This connection, for a request held until "testRelease".
    virtual std::weak_ptr<SignedIn> weak_self() = 0;
    // Queues a text frame after `ms` ("testSilent").
    virtual void send_text_after(std::string text, std::uint64_t ms) = 0;

    std::shared_ptr<Server> server_;
    std::string identity_;

private:
    void refuse(std::uint64_t id, std::string err);
    // "removeDevice": the directory's part, then the rooms' removal lists and the removed
    // identities' connections closed.
    void remove_device(std::uint64_t id, const ::json::Sorted &frame);
    // The test requests, only with --test-ops.
    bool test_op(const std::string &op, std::uint64_t id, const ::json::Sorted &frame);
    // A read answer's agentsReady, unless a test set it already.
    void add_agents_ready(const ::json::Sorted &frame, ::json::Sorted &reply);

    bool muted_ = false;
    bool ended_ = false;              // closed by the relay: later requests are dropped
    bool drop_reply_ = false;         // the next reply drops the connection instead ("testDrop")
    std::uint64_t late_reply_ms_ = 0; // the next reply goes out this late ("testSilent")
};

} // namespace relay
