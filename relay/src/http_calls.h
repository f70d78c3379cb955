// A request read whole on a fresh connection: the answer the relay writes back, or the
// websocket it upgrades to once the request's checks have passed.
#pragma once

#include "relay/src/auth.h"
#include "relay/src/server_state.h"

#include <string>
#include <variant>

namespace relay {

// The pairing socket of a new device: the person's bearer session, an open pairing not yet
// joined.
struct PairingUpgrade {
    std::string person, pairing;
};
// The connection socket of a device, before its sign-in.
struct ConnectUpgrade {
    std::string identity;
};
using Call = std::variant<HttpResponse, PairingUpgrade, ConnectUpgrade>;

// The sign-in page, the calls of Auth, "/devices", "/account/reset", "/pair" and "/connect",
// with the protocol version checked for all but the page.
Call route_call(Server &server, const HttpRequest &req);

} // namespace relay
