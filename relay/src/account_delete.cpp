// Deleting an account: "/account/delete" with the person's bearer session, and the test switch
// that refuses the next deletion with a chosen reason.
#include "core/records/json.h"
#include "relay/src/auth.h"

#include <boost/beast/http.hpp>

#include <mutex>
#include <optional>
#include <utility>

namespace relay {

namespace http = boost::beast::http;

namespace {

// Everything kept of the person, in one transaction: sessions, sign-in subjects (a later
// sign-in finds no account), the account, devices and their key packages, Welcomes waiting
// for them, synced settings, drafts and request answers. The rooms' logs stay with their members.
db::Result<void> forget_person(db::Connection &conn, const std::string &person) {
    auto tx = db::Transaction::immediate(conn);
    if (!tx)
        return std::unexpected(tx.error());
    const std::string prefix = person + "/";
    // Rows of the person's identities ("{person}/..."), then rows of the person.
    for (const char *sql : {
             "DELETE FROM key_packages WHERE substr(identity, 1, length(?1)) = ?1",
             "DELETE FROM welcomes WHERE substr(to_identity, 1, length(?1)) = ?1",
             "DELETE FROM devices WHERE substr(identity, 1, length(?1)) = ?1",
         })
        if (auto r = conn.run(sql, prefix); !r)
            return std::unexpected(r.error());
    for (const char *sql : {
             "DELETE FROM devices WHERE person = ?1",
             "DELETE FROM sessions WHERE person = ?1",
             "DELETE FROM sign_in_subjects WHERE person = ?1",
             "DELETE FROM settings WHERE person = ?1",
             "DELETE FROM settings_versions WHERE person = ?1",
             "DELETE FROM request_answers WHERE person = ?1",
             "DELETE FROM agent_requests WHERE person = ?1",
             "DELETE FROM drafts WHERE person = ?1",
             "DELETE FROM drafts_versions WHERE person = ?1",
             "DELETE FROM draft_tombstones WHERE person = ?1",
             "DELETE FROM people WHERE person = ?1",
         })
        if (auto r = conn.run(sql, person); !r)
            return std::unexpected(r.error());
    return tx->commit();
}

} // namespace

db::Result<HttpResponse> Auth::delete_account(const HttpRequest &req) {
    auto person = bearer_person(req);
    if (!person)
        return std::unexpected(person.error());
    if (!*person)
        return refusal(req, http::status::unauthorized, "no session");
    auto body = json::parse_sorted(req.body());
    if (!body || !body->is_object())
        return refusal(req, http::status::bad_request, "the body is not a JSON object");

    std::optional<TestState::DeleteRefusal> scripted;
    {
        std::lock_guard lock(test_->mutex);
        scripted = std::exchange(test_->delete_refusal, std::nullopt);
    }
    if (scripted && !scripted->deleted)
        return refusal(req, http::status::forbidden, scripted->reason);
    if (auto r = forget_person(*conn_, **person); !r)
        return std::unexpected(r.error());
    if (scripted)
        return refusal(req, http::status::gone, scripted->reason);
    json::Sorted ok = json::Sorted::object();
    ok["ok"] = true;
    return json_answer(req, http::status::ok, ok);
}

db::Result<HttpResponse> Auth::refuse_next_deletion(const HttpRequest &req) {
    auto body = json::parse_sorted(req.body());
    if (!body || !body->is_object() || !body->contains("reason") || !body->at("reason").is_string())
        return refusal(req, http::status::bad_request,
                       "/test/account-delete-refusal needs a reason text");
    auto reason = body->find("reason");
    auto deleted = body->find("deleted");
    if (deleted != body->end() && !deleted->is_boolean())
        return refusal(req, http::status::bad_request, "\"deleted\" must be true or false");
    {
        std::lock_guard lock(test_->mutex);
        test_->delete_refusal = TestState::DeleteRefusal{
            reason->get<std::string>(), deleted != body->end() && deleted->get<bool>()};
    }
    json::Sorted ok = json::Sorted::object();
    ok["ok"] = true;
    return json_answer(req, http::status::ok, ok);
}

} // namespace relay
