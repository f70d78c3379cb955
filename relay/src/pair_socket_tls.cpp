/*
 * Builds the pairing socket for TLS streams by handing everything to PairSocket. The function is
 * no coroutine itself: `req` and `pairings` pass through as references and must outlive the work
 * that uses them.
 */
#include "relay/src/pair_socket.h"
#include "relay/src/sockets.h"

namespace relay {

boost::asio::awaitable<void> serve_pair_socket(TlsStream stream, const HttpRequest &req,
                                               Pairings &pairings, PushFn push, std::string person,
                                               std::string pairing,
                                               std::shared_ptr<void> keep_alive) {
    return PairSocket<TlsStream>::upgrade(std::move(stream), req, pairings, std::move(push),
                                          std::move(person), std::move(pairing),
                                          std::move(keep_alive));
}

} // namespace relay
