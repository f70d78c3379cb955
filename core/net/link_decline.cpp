/*
 * Turns the new device down: it sends a sealed "no" with a fixed reason while the pairing is still
 * open, then ends the pairing.
 */
#include "core/net/link_session.h"
#include "core/net/net.h"

namespace net {

Result<void> Client::link_decline(LinkSession s) {
    if (!s.channel)
        return std::unexpected(Error::message_error("call link_wait before link_decline"));
    json::Sorted no = json::Sorted::object();
    no["t"] = "no";
    no["reason"] = "the person declined";
    if (auto sent = send_sealed(s.pairing, s.attempt, *s.channel, no); !sent)
        return sent;
    return end_pairing(s.pairing, s.attempt);
}

} // namespace net
