// One request on a connection opened for it alone, so that its wait holds no client.
#include "core/net/fields.h"
#include "core/net/net.h"

namespace net {

// Needs no Client object, just the details for opening a connection. A null body becomes an empty
// object, and any `t` or `id` the caller put in the body is overwritten.
Result<Reply> Client::request_alone(const OpenRequest &open, std::string_view op,
                                    json::Sorted body) {
    if (body.is_null())
        body = json::Sorted::object();
    if (!body.is_object())
        return std::unexpected(Error::message_error("a request body must be a JSON object"));
    auto live = open_connection(open);
    if (!live)
        return std::unexpected(live.error());
    body["t"] = std::string(op);
    // The connection carries a single request, so a fixed id is enough to match its answer below.
    body["id"] = 1;
    if (!live->outgoing->send(json::write(body)))
        return std::unexpected(Error::message_error("the connection ended"));

    using Clock = std::chrono::steady_clock;
    // Counted from after the send and never moved, so a stream of unrelated frames cannot prolong
    // the wait.
    const auto deadline = Clock::now() + open.timing.request;
    // Dropping `live` at any return ends the connection and its tasks.
    for (;;) {
        const auto now = Clock::now();
        if (now >= deadline)
            return std::unexpected(
                Error::timeout("the server did not answer " + std::string(op) + " within 30 s"));
        Incoming item;
        // Rounded up: with 0.4 ms left it waits 1 ms, where rounding down would give 0 and spin
        // until the deadline.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
        const auto status = live->incoming->receive_for(item, left);
        // Goes back to the deadline test, which is what reports the timeout.
        if (status == IncomingChannel::Status::Empty)
            continue;
        if (status == IncomingChannel::Status::Closed)
            return std::unexpected(Error::message_error("the connection ended"));
        if (auto *f = std::get_if<Incoming::Frame>(&item.v)) {
            const auto &t = field(f->value, "t");
            auto id = field_u64(f->value, "id");
            // Frames of another type or with another id are skipped, not treated as errors.
            if (t.is_string() && t.get_ref<const std::string &>() == "re" && id && *id == 1)
                return Reply::from_value(std::move(f->value));
            continue;
        }
        if (auto *c = std::get_if<Incoming::Closed>(&item.v))
            return std::unexpected(close_error(c->code, c->reason));
        if (auto *s = std::get_if<Incoming::SocketFailed>(&item.v))
            return std::unexpected(Error::connection(s->message));
        return std::unexpected(Error::message_error("the connection ended"));
    }
}

} // namespace net
