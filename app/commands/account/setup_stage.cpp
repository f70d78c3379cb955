/*
 * Decides which set-up screen the page shows and handles the two commands that lead back to an
 * earlier one: changing the server and returning to the login. The status is worked out anew for
 * each call from the account state, the restore mark in the profile and the store, as a chain of
 * checks where the first match wins, so their order is part of the behaviour. Changing the server
 * closes the client, reopens the store against the new address and drops what belonged to the old
 * session. Both commands refuse while linking runs, since the client is then out of the account's
 * hands.
 */
#include "app/commands/account/setup_stage.h"

#include "app/common/browser_login.h"
#include "app/common/commands.h"
#include "app/state/key_store.h"
#include "desktop/bridge.h"

#include <boost/url/parse.hpp>

#include <algorithm>
#include <cctype>

namespace commands {
namespace {

constexpr const char *linking_text =
    "this computer is already linking or restoring; wait for it to finish";

state::Status at(state::Stage stage, std::string_view server) {
    state::Status s;
    s.stage = stage;
    s.server = std::string(server);
    return s;
}

std::string trim(std::string_view s) {
    const char *space = " \t\n\r\v\f";
    auto begin = s.find_first_not_of(space);
    if (begin == std::string_view::npos)
        return {};
    return std::string(s.substr(begin, s.find_last_not_of(space) - begin + 1));
}

// A host of this computer: 127.0.0.0/8, ::1 or localhost.
bool loopback_host(std::string_view address) {
    // Text that does not parse, or has no authority part, counts as another computer.
    auto url = boost::urls::parse_uri(address);
    if (!url || !url->has_authority())
        return false;
    // After an authority the path is empty or starts with "/"; the parser otherwise ends a host
    // early, reading "127.0.0.1.example.org" as 127.0.0.1 with the path ".example.org".
    if (!url->encoded_path().empty() && !url->encoded_path().starts_with('/'))
        return false;
    switch (url->host_type()) {
    case boost::urls::host_type::ipv4:
        return url->host_ipv4_address().to_bytes()[0] == 127;
    case boost::urls::host_type::ipv6:
        return url->host_ipv6_address().is_loopback();
    case boost::urls::host_type::name: {
        // The whole decoded name is compared without regard to case, so "LOCALHOST" matches and
        // "localhost.example.org" does not. The unsigned char parameter matters: tolower is
        // undefined for negative values, which decoded bytes above 127 could be as plain char.
        std::string host = url->host_name(); // percent-decoded
        std::transform(host.begin(), host.end(), host.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        return host == "localhost";
    }
    default:
        return false;
    }
}

dispatcher::Result answer(const state::Status &s) {
    // The status is written as text and parsed back into an ordered value, which keeps the key
    // order of status_json.
    return nlohmann::ordered_json::parse(state::status_json(s));
}

} // namespace

state::Status restore_unfinished_status(std::string_view server) {
    state::Status s = at(state::Stage::link, server);
    s.message = "The restore did not finish. Log in again to finish it.";
    return s;
}

state::Status start_over_pending_status(std::string_view server) {
    state::Status s = at(state::Stage::link, server);
    s.message = "You started over but did not finish. Finish starting over to use this computer.";
    // An unfinished restore uses the same stage, so this flag is what tells the two apart without
    // reading the message.
    s.start_over_pending = true;
    return s;
}

// Has three results: an error, a status that keeps the person at the login or link stage, or an
// empty optional, which tells the caller to go on to the account itself. An unfinished restore
// outranks a pending start-over, which outranks a store failure. With the restore mark set, a
// store failure and no pending link, the answer is therefore the login stage and not the error.
std::expected<std::optional<state::Status>, std::string>
held_status(std::string_view server, bool restore_unfinished, bool start_over_pending,
            const std::optional<std::string> &store_failure, bool pending_link,
            const std::optional<std::string> &link_note) {
    if (restore_unfinished)
        return pending_link ? restore_unfinished_status(server) : at(state::Stage::login, server);
    // As for the restore, the message to finish makes sense only once a sign-in is waiting;
    // without one the person has to log in first.
    if (start_over_pending)
        return pending_link ? start_over_pending_status(server) : at(state::Stage::login, server);
    if (store_failure)
        return std::unexpected(*store_failure);
    if (pending_link) {
        state::Status s = at(state::Stage::link, server);
        s.message = link_note ? *link_note
                              : std::string("This account already exists. Add this computer from "
                                            "one of your other devices (Devices → Link a "
                                            "device).");
        return s;
    }
    return std::optional<state::Status>();
}

// The status answer from the account state.
static dispatcher::Result setup_stage_status(state::AppState &app, state::Inner &inner) {
    // A waiting sign-up is answered first and needs neither the store nor a client.
    if (inner.pending_signup) {
        state::Status s = at(state::Stage::signup, inner.server);
        s.email = inner.pending_signup->email;
        return answer(s);
    }
    // Must come before the client checks: restore_from_backup moves the client out while it works,
    // and status would otherwise report a store error during a normal restore.
    if (inner.linking) {
        state::Status s = at(state::Stage::link, inner.server);
        s.message = "linking this computer to your account…";
        return answer(s);
    }
    auto restore = state::read_restore_unfinished(app.profile);
    if (!restore)
        return refuse(restore.error());
    bool start_over = false;
    // The start-over flag is kept in the store, so without an open client it counts as not
    // pending.
    if (inner.client) {
        auto pending = inner.client->store().start_over_pending();
        if (!pending)
            return refuse("the start-over state could not be read: " + pending.error().message());
        start_over = *pending;
    }
    auto held = held_status(inner.server, *restore, start_over, inner.store_failure,
                            inner.pending_link.has_value(), inner.status_message);
    if (!held)
        return refuse(held.error());
    if (*held) {
        return answer(**held);
    }
    // No store at all is a normal state that leads to the login. A store that should be there but
    // has no client is an error, which the next check reports.
    if (!inner.client && inner.store_absent)
        return answer(at(state::Stage::login, inner.server));
    if (!inner.client)
        return refuse(store_error(inner));
    store::Store &store = inner.client->store();
    auto account = state::status_from_store(store);
    if (!account)
        return refuse(account.error());
    // The store opened but holds no account yet, so this too is the login stage.
    if (!*account) {
        state::Status s = at(state::Stage::login, inner.server);
        return answer(s);
    }
    auto label = person_label(store, std::nullopt, **account);
    if (!label)
        return refuse(label.error());
    state::Status s = at(state::Stage::ready, inner.server);
    s.name = std::move(label->name);
    s.nickname = std::move(label->nickname);
    // Being signed out does not change the stage: the account stays ready and the page gets the
    // flag beside it.
    s.signed_out = inner.signed_out;
    return answer(s);
}

dispatcher::Result status(state::AppState &app) {
    return read_account(*app.account,
                        [&app](state::Inner &inner) { return setup_stage_status(app, inner); });
}

std::expected<std::string, std::string> checked_server(std::string_view address) {
    std::string trimmed = trim(address);
    if (trimmed.empty())
        return std::unexpected(std::string("the server address is empty"));
    if (trimmed.starts_with("https://"))
        return trimmed;
    if (!trimmed.starts_with("http://"))
        return std::unexpected("the server address must start with http:// or https://: " +
                               trimmed);
    // Sign-in tokens, sessions and the websocket travel in the clear over http://.
    if (!loopback_host(trimmed))
        return std::unexpected("a server on another computer needs https://: " + trimmed);
    return trimmed;
}

dispatcher::Result set_server(state::AppState &app, std::string_view address) {
    // Checked before locking; a bad address leaves the present server and client as they are.
    auto server = checked_server(address);
    if (!server)
        return refuse(server.error());
    // Held to the end: a link, start-over or restore must not find its store reopened under it.
    auto lock = commands::lock_account(*app.account);
    state::Inner &inner = app.account->inner;
    if (inner.linking)
        return refuse(linking_text);
    if (inner.backup_running)
        return refuse("a backup is running; try again in a moment");
    if (inner.busy)
        return refuse("busy; try again in a moment");
    // Saved before the old client is closed, so a failed write returns with the old server still
    // in use.
    if (auto saved = state::write_server_setting(app.profile, *server); !saved)
        return refuse(saved.error());
    // The old client closes its store before the new one opens it: one owner of store.db.
    inner.client.reset();
    inner.server = *server;
    // With no store on this computer none is opened here; the account stays without a client until
    // a later sign-in.
    if (!inner.store_absent) {
        auto keys = state::OsKeyStore::for_profile(app.profile);
        auto client = state::open_store_with(app.profile, *server, keys);
        if (client) {
            inner.client.emplace(std::move(*client));
            inner.store_failure.reset();
        } else {
            // A failed reopening does not fail the command, since the new address is already
            // saved. The reason is kept, and held_status reports it on a later status call.
            inner.store_failure = client.error();
        }
    }
    // The sign-in state, waiting sessions and notes came from the old server and mean nothing to
    // the new one.
    inner.signed_in = false;
    inner.connected = false;
    inner.status_message.reset();
    inner.pending_signup.reset();
    inner.pending_link.reset();
    inner.link_session.reset(); // a pairing opened at the old relay ends with it
    inner.link_wait = false;
    inner.linking = false;
    return nullptr;
}

dispatcher::Result back_to_login(state::AppState &app) {
    // A sign-in waiting for the browser ends too: the sign-in screen is where this leads.
    cancel_browser_logins();
    {
        std::lock_guard lock(app.account->mutex);
        state::Inner &inner = app.account->inner;
        if (inner.linking)
            return refuse(linking_text);
        inner.pending_link.reset();
        // The note goes with the pending link, or held_status could show it for a later, unrelated
        // sign-in.
        inner.status_message.reset();
    }
    desktop::emit("changed", "null");
    return nullptr;
}

void bind_setup_stage(dispatcher::Dispatcher &dispatcher,
                      const std::shared_ptr<state::AppState> &app) {
    // Each handler holds its own shared pointer, so the state lives at least as long as the
    // bindings.
    dispatcher.bind("status", [app](const dispatcher::Args &) { return status(*app); });
    dispatcher.bind("set_server", [app](const dispatcher::Args &args) {
        return set_server(*app, args.text("server"));
    });
    dispatcher.bind("back_to_login",
                    [app](const dispatcher::Args &) { return back_to_login(*app); });
}

} // namespace commands
