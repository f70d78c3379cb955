/*
 * Replaces a person's account key on request and keeps what others need to know of it: the time of
 * the latest reset and the devices it signed out. `open` comes first, as it creates the tables.
 * `reset` leaves the HTTP work to `answer_reset`, which changes the database in one transaction
 * and then names the identities to disconnect and to tell; acting on them is left to the caller.
 * `handle` answers members from the stored times, while `refuse_next` and `test` set switches that
 * later answers obey.
 */
#include "relay/src/key_resets.h"
#include "relay/src/reply.h"

#include "crypto/encoding.h"

#include <algorithm>

#include <limits>
#include <set>
#include <utility>

namespace relay {

namespace http = boost::beast::http;

namespace {

// One row per person, so a new reset overwrites the time of the one before. `signed_out_devices`
// outlives the row in `devices`, which is how a removed device can still be told apart from an
// unknown one.
const char *key_resets_schema = R"sql(
CREATE TABLE IF NOT EXISTS key_resets (person TEXT PRIMARY KEY, at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS signed_out_devices (identity TEXT PRIMARY KEY);
)sql";

// The refusal in `handle` spells this number out in its text, so change both together.
constexpr std::size_t most_people = 1000;

// The body is an object with the single member `key`. `prepare_payload` sets the length from the
// body and so has to run after the body is in place.
HttpResponse reset_answer(const HttpRequest &req, http::status status, std::string_view key,
                          json::Sorted value) {
    HttpResponse res{status, req.version()};
    res.set(http::field::content_type, "application/json");
    json::Sorted body = json::Sorted::object();
    body[std::string(key)] = std::move(value);
    res.body() = json::write(body);
    res.keep_alive(false);
    res.prepare_payload();
    return res;
}

// Upper-case digits are refused as well. 64 digits make a key of 32 bytes, and passing here is
// what lets `answer_reset` dereference the decoded key without a check.
bool lower_hex_key(const std::string &text) {
    return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

} // namespace

db::Result<KeyResets> KeyResets::open(std::shared_ptr<db::Connection> conn) {
    if (auto r = conn->exec(key_resets_schema); !r)
        return std::unexpected(r.error());
    return KeyResets(std::move(conn));
}

db::Result<bool> KeyResets::signed_out(std::string_view identity) {
    auto found = conn_->query_int("SELECT 1 FROM signed_out_devices WHERE identity = ?1",
                                  std::string(identity));
    if (!found)
        return std::unexpected(found.error());
    return found->has_value();
}

// `person`, `signed_out` and `told` stay empty unless a reset was committed, so an empty `person`
// means that nobody is to be disconnected or told.
KeyResets::Reset KeyResets::reset(Auth &auth, const HttpRequest &req, std::int64_t now) {
    Reset out;
    out.response = answer_reset(auth, req, now, out);
    return out;
}

// The order of the checks decides the status: 405 for the method, 401 without a session, 400 for
// the body, 403 for a planted refusal or a missing account. Nothing is written to the database
// before they have passed.
HttpResponse KeyResets::answer_reset(Auth &auth, const HttpRequest &req, std::int64_t now,
                                     Reset &out) {
    if (req.method() != http::verb::post)
        return reset_answer(req, http::status::method_not_allowed, "refused",
                            "/account/reset takes POST");
    auto person = auth.bearer_person(req);
    if (!person)
        return reset_answer(req, http::status::internal_server_error, "refused",
                            person.error().text);
    if (!*person)
        return reset_answer(req, http::status::unauthorized, "refused", "no session");
    auto body = json::parse_sorted(req.body());
    auto hex = body && body->is_object() ? string_field(*body, "accountKey") : std::nullopt;
    if (!hex || !lower_hex_key(*hex))
        return reset_answer(req, http::status::bad_request, "refused",
                            "a reset needs an accountKey of 64 lower-case hex digits");
    // `exchange` empties the reason as it is read, so one planted refusal hits one reset. Requests
    // that failed the checks above leave it in place.
    if (auto reason = std::exchange(refuse_next_, std::nullopt))
        return reset_answer(req, http::status::forbidden, "refused", *reason);
    const auto key = *encoding::hex_decode(*hex);
    auto current = conn_->row(
        "SELECT account_key FROM people WHERE person = ?1",
        [](db::Statement &s) { return s.blob(0); }, **person);
    if (!current)
        return reset_answer(req, http::status::internal_server_error, "refused",
                            current.error().text);
    if (!*current)
        return reset_answer(req, http::status::forbidden, "refused", **person + " has no account");
    // The same key again is a start-over being finished: nothing more to drop.
    if (**current == key)
        return reset_answer(req, http::status::ok, "ok", true);
    auto failed = [&](const db::Error &e) {
        return reset_answer(req, http::status::internal_server_error, "refused", e.text);
    };
    // The lists and the changes share one transaction, taken for writing at once, so that no other
    // writer can alter devices or rooms between the reads and the commit.
    auto tx = db::Transaction::immediate(*conn_);
    if (!tx)
        return failed(tx.error());
    auto old = conn_->rows(
        "SELECT identity FROM devices WHERE person = ?1 ORDER BY identity",
        [](db::Statement &s) { return s.text(0); }, **person);
    if (!old)
        return failed(old.error());
    auto told = sharers(**person);
    if (!told)
        return failed(told.error());
    if (auto r = conn_->run("UPDATE people SET account_key = ?1 WHERE person = ?2", key, **person);
        !r)
        return failed(r.error());
    // This and the next statement pick identities out of `devices`, so both must run before the
    // person's rows there are deleted; afterwards they would match nothing. The same holds for the
    // list `old` above.
    if (auto r = conn_->run("DELETE FROM key_packages WHERE identity IN (SELECT identity FROM "
                            "devices WHERE person = ?1)",
                            **person);
        !r)
        return failed(r.error());
    if (auto r = conn_->run("INSERT OR IGNORE INTO signed_out_devices (identity) SELECT "
                            "identity FROM devices WHERE person = ?1",
                            **person);
        !r)
        return failed(r.error());
    if (auto r = conn_->run("DELETE FROM devices WHERE person = ?1", **person); !r)
        return failed(r.error());
    if (auto r = conn_->run("INSERT INTO key_resets (person, at) VALUES (?1, ?2) ON "
                            "CONFLICT(person) DO UPDATE SET at = excluded.at",
                            **person, now);
        !r)
        return failed(r.error());
    if (auto r = tx->commit(); !r)
        return failed(r.error());
    out.person = **person;
    out.signed_out = std::move(*old);
    out.told = std::move(*told);
    return reset_answer(req, http::status::ok, "ok", true);
}

// Goes through the rooms not deleted and gathers the other members of those where the person has
// an identity. The set drops repeats of members met in several rooms and gives them back sorted.
db::Result<std::vector<std::string>> KeyResets::sharers(const std::string &person) {
    auto rooms = conn_->rows("SELECT id FROM rooms WHERE deleted = 0 ORDER BY id",
                             [](db::Statement &s) { return s.text(0); });
    if (!rooms)
        return std::unexpected(rooms.error());
    // The slash keeps person "ann" from matching "anna/phone".
    const std::string prefix = person + "/";
    std::set<std::string> told;
    for (const auto &room : *rooms) {
        auto members = room_members(*conn_, room);
        if (!members)
            return std::unexpected(members.error());
        if (!*members || std::ranges::none_of(**members, [&](const std::string &m) {
                return m.starts_with(prefix);
            }))
            continue;
        for (const auto &m : **members)
            if (!m.starts_with(prefix))
                told.insert(m);
    }
    return std::vector<std::string>(told.begin(), told.end());
}

HttpResponse KeyResets::refuse_next(const HttpRequest &req) {
    if (req.method() != http::verb::post)
        return reset_answer(req, http::status::method_not_allowed, "refused",
                            "/test/account-reset-refusal takes POST");
    auto body = json::parse_sorted(req.body());
    auto reason = body && body->is_object() ? string_field(*body, "reason") : std::nullopt;
    if (!reason)
        return reset_answer(req, http::status::bad_request, "refused",
                            "/test/account-reset-refusal needs a reason text");
    refuse_next_ = std::move(*reason);
    return reset_answer(req, http::status::ok, "ok", true);
}

std::optional<RoomAnswer> KeyResets::handle(std::string_view, std::string_view op,
                                            const json::Sorted &frame, bool test_ops,
                                            std::int64_t now) {
    if (test_ops && op == "testKeyResets")
        return RoomAnswer{test(frame), {}};
    if (op != "keyResets")
        return std::nullopt;
    auto people = frame.find("people");
    auto since = frame.find("since");
    // `since` is tested as a signed number, so one above INT64_MAX turns negative and is refused
    // too. The tests short-circuit, which keeps an end iterator from being read.
    const bool shaped = people != frame.end() && people->is_array() && since != frame.end() &&
                        since->is_number_integer() && since->get<std::int64_t>() >= 0 &&
                        std::ranges::all_of(*people, [](const auto &p) { return p.is_string(); });
    if (!shaped)
        return RoomAnswer{refusal("keyResets needs a list of people and a whole since"), {}};
    if (people->size() > most_people)
        return RoomAnswer{refusal("keyResets takes at most 1000 people"), {}};
    // The question is noted before a planted failure can refuse it, so `asked_` holds refused ones
    // too. With `fail_after_` at 2, two questions are answered and the third is refused, after
    // which the switch is off.
    if (test_ops) {
        json::Sorted asked = json::Sorted::object();
        asked["people"] = *people;
        asked["since"] = *since;
        asked_.push_back(std::move(asked));
        if (fail_after_) {
            if (*fail_after_ == 0) {
                fail_after_.reset();
                return RoomAnswer{refusal(fail_err_), {}};
            }
            --*fail_after_;
        }
    }
    json::Sorted reset = json::Sorted::array();
    for (const auto &p : *people) {
        auto at = conn_->query_int("SELECT at FROM key_resets WHERE person = ?1",
                                   p.get_ref<const std::string &>());
        if (!at)
            return RoomAnswer{db_refusal(at.error()), {}};
        // Inclusive: a reset at 500 is reported for `since` 500, so asking again with the `at` of
        // an earlier answer also finds one stored for that same millisecond. People keep the order
        // of the question.
        if (*at && **at >= since->get<std::int64_t>())
            reset.push_back(p);
    }
    json::Sorted value = json::Sorted::object();
    value["people"] = std::move(reset);
    // A time queued by a test serves one answer, first in, first out; with the queue empty the
    // caller's clock is used.
    if (!answer_at_.empty()) {
        now = answer_at_.front();
        answer_at_.pop_front();
    }
    value["at"] = now;
    return RoomAnswer{ok(std::move(value)), {}};
}

// The keys of the frame are optional, so an empty frame merely reads `asked_`. Parts are applied
// in order as they are read, and a refusal leaves those before it in force.
json::Sorted KeyResets::test(const json::Sorted &frame) {
    if (auto resets = frame.find("resets"); resets != frame.end() && resets->is_array())
        for (const auto &r : *resets) {
            auto person = string_field(r, "person");
            auto at = r.find("at");
            if (!person || at == r.end() || !at->is_number_integer())
                return refusal("a reset needs a person and a whole at");
            if (auto done = conn_->run("INSERT INTO key_resets (person, at) VALUES (?1, ?2) ON "
                                       "CONFLICT(person) DO UPDATE SET at = excluded.at",
                                       *person, at->get<std::int64_t>());
                !done)
                return db_refusal(done.error());
        }
    if (auto times = frame.find("answerAt"); times != frame.end() && times->is_array())
        for (const auto &t : *times)
            if (t.is_number_integer())
                answer_at_.push_back(t.get<std::int64_t>());
    if (auto fail = frame.find("failAfter"); fail != frame.end() && fail->is_number_unsigned()) {
        fail_after_ = fail->get<std::uint64_t>();
        fail_err_ = string_field(frame, "err").value_or("the check failed");
    }
    if (auto restore = frame.find("restore"); restore != frame.end() && restore->is_array())
        for (const auto &d : *restore) {
            auto identity = string_field(d, "identity");
            auto key = string_field(d, "signatureKey");
            auto vouch = string_field(d, "vouch");
            auto key_bytes = key ? encoding::hex_decode(*key) : std::nullopt;
            auto vouch_bytes = vouch ? encoding::hex_decode(*vouch) : std::nullopt;
            if (!identity || !key_bytes || !vouch_bytes)
                return refusal("a device to restore needs an identity, a hex signatureKey and a "
                               "hex vouch");
            // The person is the part before the slash, "ann" for "ann/phone". If the identity is
            // still listed, its key and vouch are replaced and the row keeps its person.
            if (auto done = conn_->run(
                    "INSERT INTO devices (identity, person, signature_key, vouch) VALUES (?1, ?2, "
                    "?3, ?4) ON CONFLICT(identity) DO UPDATE SET signature_key = "
                    "excluded.signature_key, vouch = excluded.vouch",
                    *identity, identity->substr(0, identity->find('/')), *key_bytes, *vouch_bytes);
                !done)
                return db_refusal(done.error());
        }
    json::Sorted value = json::Sorted::object();
    value["asked"] = asked_;
    return ok(std::move(value));
}

} // namespace relay
