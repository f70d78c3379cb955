/*
 * Gathers the state of the account into a report, which is either answered as text or sent to the
 * relay. Both commands hold the account lock while report_inputs reads the state, and both build
 * the text the same way. Only sending signs in first, so the connection named in a preview can
 * differ from the one in the report that is sent.
 */
#include "app/commands/account/fault_report.h"

#include "app/common/commands.h"
#include "app/common/ui_error.h"
#include "app/state/state.h"
#include "core/net/fields.h"

#include <set>

namespace commands {
namespace {

// "connected", "offline" or "connecting", with the detail after a colon when there is one.
std::string connection_text(state::Inner &inner, const std::filesystem::path &profile) {
    if (inner.connected)
        return "connected";
    std::string word = inner.client ? "connecting" : "offline";
    std::optional<std::string> detail;
    // A store failure takes precedence over the lost connection. With neither a failure nor a
    // client the bare word "offline" is the answer.
    if (inner.store_failure)
        detail = ui_error::scrub(*inner.store_failure);
    else if (inner.client)
        detail = "connection lost, reconnecting";
    if (!detail)
        return word;
    // Paths are hidden first, which needs no store; the second pass needs one and is left out
    // without a client. If nothing remains, the word stands without a colon.
    std::string hidden = report::redact_paths(profile, *detail);
    if (inner.client)
        hidden = report::redact(inner.client->store(), hidden);
    return hidden.empty() ? word : word + ": " + hidden;
}

} // namespace

report::Report report_inputs(state::Inner &inner, const std::filesystem::path &profile,
                             std::optional<std::string> note) {
    report::Report r;
    const std::int64_t now = report::now_ms();
    if (inner.client) {
        store::Store &store = inner.client->store();
        if (auto rooms = store.rooms()) {
            r.rooms = rooms->size();
            // A room whose roles name no owner counts as a private chat. Rooms whose roles are
            // missing or cannot be read are not counted as such, though they are in r.rooms.
            for (const std::string &room : *rooms)
                if (auto roles = store.roles(room); roles && *roles && (*roles)->owner.empty())
                    ++r.private_chats;
        }
        r.errors = report::kept_errors(&store, now);
    } else {
        r.errors = report::kept_errors(nullptr, now);
    }
    r.os = "linux";
    r.arch = "x86_64";
    r.os_version = report::os_version();
    r.server = inner.server;
    r.connection = connection_text(inner, profile);
    r.own_devices = inner.own_device_count;
    // A set, because one agent can appear in several of these lists: with a client for a, a sync
    // of a and b, and a failure of c, own_agents is 3.
    std::set<std::string> agents;
    for (const auto &[id, client] : inner.agent_clients)
        agents.insert(id);
    agents.insert(inner.agents_syncing.begin(), inner.agents_syncing.end());
    for (const auto &[id, failure] : inner.agent_failures)
        agents.insert(id);
    r.own_agents = agents.size();
    r.protocol = relay_protocol;
    r.note = std::move(note);
    return r;
}

dispatcher::Result fault_report_text(state::AppState &app, std::optional<std::string> note) {
    // Held until the text is built, so the preview shows one consistent state; it does not try to
    // connect.
    auto lock = wait_for_client(*app.account);
    return report::build_report(report_inputs(app.account->inner, app.profile, std::move(note)));
}

dispatcher::Result send_fault_report(state::AppState &app, std::optional<std::string> note) {
    auto lock = commands::lock_account(*app.account);
    state::Inner &inner = app.account->inner;
    if (auto signed_in = connect_if_needed(lock); !signed_in)
        return refuse(signed_in.error());
    // Built after the sign-in, so the report carries the connection state that the sign-in left.
    std::string text = report::build_report(report_inputs(inner, app.profile, std::move(note)));
    auto client = client_mut(inner);
    if (!client)
        return refuse(client.error());
    // Gathers a failed request, a refusal by the relay and a reply without a usable id into one
    // error, handled once below.
    auto sent = [&]() -> net::Result<std::string> {
        auto reply = (*client)->request("report", json::Sorted{{"text", text}});
        if (!reply)
            return std::unexpected(reply.error());
        auto ok = reply->ok();
        if (!ok)
            return std::unexpected(ok.error());
        auto id = net::field_str(**ok, "id");
        if (!id)
            return std::unexpected(id.error());
        // Copied into a string of its own, since the reply ends with this lambda.
        return std::string(*id);
    }();
    if (!sent)
        return refuse(
            note_if_dead(inner, "the report could not be sent: " + sent.error().message()));
    return *sent;
}

void bind_fault_report(dispatcher::Dispatcher &dispatcher,
                       const std::shared_ptr<state::AppState> &app) {
    dispatcher.bind("fault_report_text",
                    with_app(app, [](state::AppState &a, const dispatcher::Args &args) {
                        return fault_report_text(a, args.text_or_null("note"));
                    }));
    dispatcher.bind("send_fault_report",
                    with_app(app, [](state::AppState &a, const dispatcher::Args &args) {
                        return send_fault_report(a, args.text_or_null("note"));
                    }));
}

} // namespace commands
