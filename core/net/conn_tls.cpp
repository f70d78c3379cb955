/*
 * Opens a session over TLS: it loads the root certificates into a client context, makes a Secure
 * session on it, links it and hands it to run_open.
 */
#include "core/net/conn_session.h"

namespace net::conn_open {

Result<void> open_tls(TaskHandle::Runtime &rt, const Links &links, WsTarget t,
                      const OpenRequest &req) {
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
    boost::system::error_code ec;
    // Roots given in the request replace the built-in ones; the two sets are not merged.
    std::string_view roots = req.roots_pem ? std::string_view(*req.roots_pem) : builtin_roots();
    ctx->add_certificate_authority(asio::buffer(roots.data(), roots.size()), ec);
    if (ec)
        return std::unexpected(Error::connection("the connection to " + req.base +
                                                 " failed: the root certificates could not "
                                                 "be loaded: " +
                                                 ec.message()));
    auto s = std::make_shared<Secure>(rt.io, ctx, rt.io, *ctx);
    link(*s, links, req);
    return run_open(rt, std::move(s), std::move(t), req);
}

} // namespace net::conn_open
