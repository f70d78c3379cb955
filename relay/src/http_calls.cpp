/*
 * Decides what becomes of an HTTP request: the resulting Call is either a finished response or an
 * upgrade that carries what the socket needs. route_call tries the sign-in page first, then
 * demands a recent enough protocol version, then offers the request to server.auth, and only after
 * that compares paths itself. Pairing sockets are checked in pairing_call. The order matters,
 * because everything below the version check may rely on it having passed.
 */
#include "relay/src/http_calls.h"

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/url/parse.hpp>

namespace relay {

namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;

namespace {

// The close reason of the old devices' connections when their account is started over.
constexpr std::string_view signed_out_text = "this computer was signed out of your account";

// Builds a JSON object with a single member, so a client finds the reason under the key, as in
// {"error":"not found"}.
HttpResponse answer(const HttpRequest &req, http::status status, std::string key,
                    std::string text) {
    json::Sorted body = json::Sorted::object();
    body[key] = std::move(text);
    return json_answer(req, status, body);
}

// The checks run from the request's form to the session and then to the pairing, so a caller
// without a matching session learns nothing about whether a pairing exists.
Call pairing_call(Server &server, const HttpRequest &req, const boost::urls::url_view &target) {
    if (!websocket::is_upgrade(req))
        return answer(req, http::status::bad_request, "refused",
                      "the pairing socket needs a websocket upgrade");
    // A missing parameter gives an empty string, so the check below treats it like one sent
    // without a value.
    auto param = [&](std::string_view name) -> std::string {
        auto it = target.params().find(name);
        return it == target.params().end() ? std::string() : std::string((*it).value);
    };
    std::string person = param("person"), pairing = param("pairing");
    if (person.empty() || pairing.empty())
        return answer(req, http::status::bad_request, "refused",
                      "the pairing socket needs a person and a pairing");
    // An error here is a failed lookup and gives 500, while an empty optional means there is no
    // session and gives 401.
    auto session = server.auth.bearer_person(req);
    if (!session)
        return answer(req, http::status::internal_server_error, "refused", session.error().text);
    if (!*session)
        return answer(req, http::status::unauthorized, "refused", "no session");
    if (**session != person)
        return answer(req, http::status::forbidden, "refused", "the session is not of this person");
    // The status hangs on the exact wording of the refusal: "no such pairing" gives 404 and every
    // other text 409, so rewording it in Pairings would change the status.
    if (auto refused = server.pairings.join_refusal(person, pairing, Pairings::Clock::now()))
        return answer(
            req, *refused == "no such pairing" ? http::status::not_found : http::status::conflict,
            "refused", *refused);
    return PairingUpgrade{std::move(person), std::move(pairing)};
}

} // namespace

Call route_call(Server &server, const HttpRequest &req) {
    // The sign-in page is opened by a browser, which sends no protocol header.
    if (auto page = server.auth.page(req))
        return std::move(*page);
    auto version_header = req.find("quendal-protocol");
    if (version_header == req.end())
        return answer(req, http::status::upgrade_required, "refused",
                      "the quendal-protocol header is missing");
    auto version = parse_unsigned(version_header->value(), 1'000'000);
    if (!version)
        return answer(req, http::status::bad_request, "refused",
                      "the quendal-protocol header is " + version.error());
    // With min_protocol 3, version 2 gets 426, as a missing header does, and version 3 passes. A
    // header that does not parse gets 400 instead.
    if (*version < server.options.min_protocol)
        return answer(req, http::status::upgrade_required, "refused",
                      "version " + std::to_string(*version) + " is too old");

    if (auto call = server.auth.call(req))
        return std::move(*call);
    // Parsing fails for a target that is not a path with an optional query. Each comparison below
    // therefore tests target first, and such a request ends in the 404 further down.
    auto target = boost::urls::parse_origin_form(req.target());
    if (target && target->path() == "/devices") {
        if (req.method() != http::verb::post)
            return answer(req, http::status::method_not_allowed, "refused", "/devices takes POST");
        auto person = server.auth.bearer_person(req);
        if (!person)
            return answer(req, http::status::internal_server_error, "refused", person.error().text);
        if (!*person)
            return answer(req, http::status::unauthorized, "refused", "no session");
        auto entry = json::parse_sorted(req.body());
        if (!entry || !entry->is_object())
            return answer(req, http::status::bad_request, "refused",
                          "the device entry is not a JSON object");
        // An error means the entry could not be handled and gives 500; a text inside the result is
        // a refusal and gives 403.
        auto refused = server.directory.publish(**person, *entry);
        if (!refused)
            return answer(req, http::status::internal_server_error, "refused",
                          refused.error().text);
        if (*refused)
            return answer(req, http::status::forbidden, "refused", **refused);
        HttpResponse res{http::status::ok, req.version()};
        res.set(http::field::content_type, "application/json");
        res.body() = R"({"ok":true})";
        res.keep_alive(false);
        // This sets Content-Length from the body, so it has to come after the body is filled in.
        res.prepare_payload();
        return res;
    }
    if (target && target->path() == "/account/reset") {
        // The outcome holds the response as well as the identities to sign out and to tell. The
        // response is moved out last, after the notices have been handed over.
        auto reset = server.key_resets.reset(server.auth, req, now_ms());
        // The old key's devices are signed out at once, and whoever shares a room with them
        // hears of the reset, so that their next sync checks the person's key.
        for (const auto &identity : reset.signed_out)
            server.end_all(identity, 4401, std::string(signed_out_text));
        if (!reset.told.empty()) {
            json::Sorted push = json::Sorted::object();
            push["t"] = "keyReset";
            push["person"] = reset.person;
            // The frame is written once and shared by all receivers, as it names only the person.
            const std::string frame = json::write(push);
            for (const auto &identity : reset.told)
                server.push_to(identity, frame, nullptr);
        }
        return std::move(reset.response);
    }
    // While test_ops is off this path falls through and gets the same 404 as an unknown one.
    if (server.options.test_ops && target && target->path() == "/test/account-reset-refusal")
        return server.key_resets.refuse_next(req);
    if (target && target->path() == "/pair")
        return pairing_call(server, req, *target);
    // The last path to be compared, so whatever matched nothing above ends here.
    if (!target || target->path() != "/connect")
        return answer(req, http::status::not_found, "error", "not found");
    if (!websocket::is_upgrade(req))
        return answer(req, http::status::bad_request, "refused",
                      "the connection socket needs a websocket upgrade");
    // A missing identity and an empty one are refused alike, so ConnectUpgrade never carries an
    // empty string.
    auto it = target->params().find("identity");
    if (it == target->params().end() || (*it).value.empty())
        return answer(req, http::status::bad_request, "refused",
                      "the connection socket needs an identity");
    return ConnectUpgrade{(*it).value};
}

} // namespace relay
