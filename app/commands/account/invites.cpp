/*
 * Carries out the four invitation commands by sending a request to the relay and turning the reply
 * into JSON for the dispatcher. A command hands relay_call a sentence and a callable; relay_call
 * takes the account lock, gets a connected client, runs the callable and puts the sentence in
 * front of a failure. The callables check the fields they read before answering, so a malformed
 * reply becomes an error and not a half-filled answer. Nothing is kept here between calls.
 */
#include "app/commands/account/invites.h"

#include "app/common/commands.h"
#include "core/net/fields.h"
#include "core/records/utf8.h"
#include "core/sync/invites.h"

#include <functional>
#include <mutex>

namespace commands {

namespace {

using Json = nlohmann::ordered_json;

// One relay call under the account lock, the client signed in first when needed.
dispatcher::Result relay_call(state::Account &account, std::string_view sentence,
                              const std::function<net::Result<Json>(net::Client &)> &call) {
    // Held from before the client is fetched until the answer is in, so no other holder of the
    // lock can change inner during the request.
    auto lock = commands::lock_account(account);
    auto &inner = account.inner;
    auto client = connected_client(lock);
    if (!client)
        return refuse(client.error());
    auto answer = call(**client);
    // note_if_dead works on inner, so the failure text has to be built before the lock is let go.
    if (!answer)
        return refuse(note_if_dead(inner, std::string(sentence) + ": " + answer.error().message()));
    lock.unlock();
    return *answer;
}

// The ok value of the reply to one request.
net::Result<json::Sorted> ok_value(net::Client &client, std::string_view op, json::Sorted body) {
    auto reply = client.request(op, std::move(body));
    // There are two ways to fail: the exchange itself, or a reply that arrived but carries no ok
    // value. Both reach the caller as the same kind of error.
    if (!reply)
        return std::unexpected(reply.error());
    auto ok = reply->ok();
    if (!ok)
        return std::unexpected(ok.error());
    // Returned as a value of its own, because reply ends with this function.
    return **ok;
}

} // namespace

// ordered_json keeps insertion order, so the order of these assignments is the order of the keys
// in the answer.
Json to_json(const InviteRowView &row) {
    Json out = Json::object();
    out["id"] = row.id;
    out["created"] = row.created;
    if (row.expires)
        out["expires"] = *row.expires;
    if (row.used_at)
        out["usedAt"] = *row.used_at;
    out["takenBack"] = row.taken_back;
    return out;
}

Json to_json(const InvitesView &view) {
    Json out = Json::object();
    out["left"] = view.left;
    out["perMonth"] = view.per_month;
    if (view.next_at)
        out["nextAt"] = *view.next_at;
    // Set to an array up front, so that a view without invitations gives [] and not a missing key.
    out["invites"] = Json::array();
    for (const auto &row : view.invites)
        out["invites"].push_back(to_json(row));
    return out;
}

Json to_json(const NewInviteView &view) {
    Json out = Json::object();
    out["id"] = view.id;
    out["link"] = view.link;
    if (view.expires)
        out["expires"] = *view.expires;
    return out;
}

bool valid_invite_email(std::string_view text) {
    const std::string_view address = utf8::trim(text);
    const std::size_t chars = utf8::count(address);
    if (chars < 1 || chars > 254)
        return false;
    // Steps by the size of the decoded character, since one character can take several bytes; this
    // way white space outside ASCII is found too.
    for (std::size_t at = 0; at < address.size();) {
        const auto c = utf8::at(address, at);
        if (utf8::is_white_space(c.code))
            return false;
        at += c.size;
    }
    const auto sign = address.find('@');
    if (sign == std::string_view::npos || sign == 0)
        return false;
    const std::string_view domain = address.substr(sign + 1);
    if (domain.empty() || domain.find('@') != std::string_view::npos)
        return false;
    const auto dot = domain.rfind('.');
    return dot != std::string_view::npos && dot != 0 && dot != domain.size() - 1;
}

dispatcher::Result invites(state::Account &account) {
    return relay_call(account, "your invitations could not be read",
                      [](net::Client &client) -> net::Result<Json> {
                          auto read = client.invites();
                          if (!read)
                              return std::unexpected(read.error());
                          InvitesView view{read->left, read->per_month, read->next_at, {}};
                          // The relay may leave out whether a row was taken back; that counts as
                          // not taken back.
                          for (const auto &row : read->rows)
                              view.invites.push_back({row.id, row.created, row.expires, row.used_at,
                                                      row.taken_back.value_or(false)});
                          return to_json(view);
                      });
}

dispatcher::Result make_invite(state::Account &account) {
    return relay_call(
        account, "an invitation could not be made", [](net::Client &client) -> net::Result<Json> {
            auto ok = ok_value(client, "invite", json::Sorted::object());
            if (!ok)
                return std::unexpected(ok.error());
            auto id = net::field_str(*ok, "id");
            if (!id)
                return std::unexpected(id.error());
            // The reply must carry a code, although the answer leaves it out.
            if (auto code = net::field_str(*ok, "code"); !code)
                return std::unexpected(code.error());
            auto link = net::field_str(*ok, "link");
            if (!link)
                return std::unexpected(link.error());
            auto expires = net::opt_field_ms(*ok, "expires");
            if (!expires)
                return std::unexpected(expires.error());
            return to_json(NewInviteView{std::string(*id), std::string(*link), *expires});
        });
}

dispatcher::Result send_invite_mail(state::Account &account, std::string_view email) {
    // One trimmed copy is both checked and sent. The callable may capture it by reference because
    // relay_call runs it before returning.
    const std::string address(utf8::trim(email));
    if (!valid_invite_email(address))
        return refuse("that email address does not look right");
    return relay_call(
        account, "the invitation could not be sent", [&](net::Client &client) -> net::Result<Json> {
            auto ok = ok_value(client, "inviteMail", json::Sorted{{"email", address}});
            if (!ok)
                return std::unexpected(ok.error());
            // The id and expiry are checked for form only; the command answers null.
            if (auto id = net::field_str(*ok, "id"); !id)
                return std::unexpected(id.error());
            if (auto expires = net::opt_field_ms(*ok, "expires"); !expires)
                return std::unexpected(expires.error());
            return Json(nullptr);
        });
}

dispatcher::Result take_back_invite(state::Account &account, std::string_view id) {
    return relay_call(
        account, "the invitation could not be taken back",
        [&](net::Client &client) -> net::Result<Json> {
            // The id goes out as given, and only the success of the reply counts, not what its ok
            // value holds.
            auto ok = ok_value(client, "takeBackInvite", json::Sorted{{"invite", std::string(id)}});
            if (!ok)
                return std::unexpected(ok.error());
            return Json(nullptr);
        });
}

void bind_invites(dispatcher::Dispatcher &dispatcher, const std::shared_ptr<state::AppState> &app) {
    dispatcher.bind("invites", with_app(app, [](state::AppState &a, const dispatcher::Args &) {
                        return invites(*a.account);
                    }));
    dispatcher.bind("make_invite", with_app(app, [](state::AppState &a, const dispatcher::Args &) {
                        return make_invite(*a.account);
                    }));
    dispatcher.bind("send_invite_mail",
                    with_app(app, [](state::AppState &a, const dispatcher::Args &args) {
                        return send_invite_mail(*a.account, args.text("email"));
                    }));
    dispatcher.bind("take_back_invite",
                    with_app(app, [](state::AppState &a, const dispatcher::Args &args) {
                        return take_back_invite(*a.account, args.text("id"));
                    }));
}

} // namespace commands
