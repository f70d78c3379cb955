/*
 * Opens a session over unencrypted TCP, linking it to the client's channels before run_open starts
 * the loop.
 */
#include "core/net/conn_session.h"

namespace net::conn_open {

Result<void> open_plain(TaskHandle::Runtime &rt, const Links &links, WsTarget t,
                        const OpenRequest &req) {
    auto s = std::make_shared<Plain>(rt.io, nullptr, rt.io);
    link(*s, links, req);
    return run_open(rt, std::move(s), std::move(t), req);
}

} // namespace net::conn_open
