/*
 * Takes a request from asked to answered through two tables: agent_requests holds the request and
 * its claim, request_answers the sealed answer. handle picks the operation: ask inserts a row and
 * wakes the person's devices, claim lends the oldest free row to one device for a limited time,
 * the "answer" branch stores the outcome and marks the row, and status reports where it stands. No
 * state is stored as such; status derives it from the claim, the answer and the clock. Times are
 * milliseconds, and `now` comes from the caller, so the calls must share one clock.
 */
#include "relay/src/answers.h"
#include "relay/src/reply.h"

#include "core/records/agent.h"
#include "core/store/drafts.h"
#include "crypto/encoding.h"

namespace relay {

namespace {
// seq gives claim its oldest-first order. A request id is unique across all persons, not per
// person. claim_until starts at 0, so a new row counts as free without a special case.
const char *answers_schema = R"sql(
CREATE TABLE IF NOT EXISTS request_answers (
    request TEXT PRIMARY KEY, person TEXT NOT NULL, answer BLOB NOT NULL);
CREATE TABLE IF NOT EXISTS agent_requests (
    seq INTEGER PRIMARY KEY AUTOINCREMENT, request TEXT NOT NULL UNIQUE, person TEXT NOT NULL,
    agent TEXT NOT NULL, body BLOB NOT NULL, received INTEGER NOT NULL, claim_id TEXT,
    claimer TEXT, claim_until INTEGER NOT NULL DEFAULT 0, answered_by TEXT);
)sql";

// Matches "/agent." anywhere in the identity: ann/agent.x is an agent, ann/laptop is not.
bool answers_is_agent(std::string_view identity) {
    return identity.find("/agent.") != std::string_view::npos;
}

// The device part of an identity: the text after the first '/'.
std::string answers_device_half(std::string_view identity) {
    // ann/laptop gives laptop; an identity without a '/' comes back whole.
    const auto slash = identity.find('/');
    return std::string(slash == std::string_view::npos ? identity : identity.substr(slash + 1));
}

// A missing id and one that drafts::check_name refuses both give none, so callers need a single
// refusal for either.
std::optional<std::string> answers_request_of(const json::Sorted &frame) {
    auto id = string_field(frame, "request");
    if (!id || !drafts::check_name("the request id", *id))
        return std::nullopt;
    return id;
}

} // namespace

db::Result<RequestAnswers> RequestAnswers::open(std::shared_ptr<db::Connection> conn,
                                                std::int64_t window_ms) {
    if (auto r = conn->exec(answers_schema); !r)
        return std::unexpected(r.error());
    return RequestAnswers(std::move(conn), window_ms);
}

std::optional<RoomAnswer> RequestAnswers::handle(std::string_view identity, std::string_view op,
                                                 const json::Sorted &frame, bool test_ops,
                                                 std::int64_t now) {
    const std::string person = identity_person(identity);
    // Replies built here carry no pushes; ask is the one operation that adds any.
    auto reply = [](json::Sorted r) { return RoomAnswer{std::move(r), {}}; };
    auto failed = [&](const db::Error &e) { return reply(db_refusal(e)); };
    if (op == "request")
        return ask(identity, frame, now);
    if (op == "claim")
        return claim(identity, frame, now);
    if (op == "status")
        return status(identity, frame, now);
    // Without "request" the frame falls through to the final nullopt, which leaves it to another
    // handler.
    if (op == "answer" && frame.contains("request")) {
        auto request = answers_request_of(frame);
        auto body = frame.find("answer");
        std::optional<std::vector<std::uint8_t>> bytes;
        if (body != frame.end() && body->is_string())
            bytes = encoding::b64_decode(body->get<std::string>());
        if (!request || !bytes || bytes->empty())
            return reply(refusal("answer needs a request id and a base64 answer"));
        // An immediate transaction takes the write lock before the first read, so no other
        // connection can change the holder between the check and the replace. The answer and its
        // mark on the request are also committed together.
        auto tx = db::Transaction::immediate(*conn_);
        if (!tx)
            return failed(tx.error());
        auto holder =
            conn_->query_text("SELECT person FROM request_answers WHERE request = ?1", *request);
        if (!holder)
            return failed(holder.error());
        // The first person to answer an id keeps it. The same person may answer again, and the
        // later answer replaces the earlier one.
        if (*holder && **holder != person)
            return reply(refusal("request " + *request + " was answered by someone else"));
        if (auto r = conn_->run("INSERT OR REPLACE INTO request_answers VALUES (?1, ?2, ?3)",
                                *request, person, *bytes);
            !r)
            return failed(r.error());
        // The person's own request of that id is answered by this computer.
        if (auto r = conn_->run(
                "UPDATE agent_requests SET answered_by = ?3 WHERE request = ?1 AND person = ?2",
                *request, person, answers_device_half(identity));
            !r)
            return failed(r.error());
        if (auto r = tx->commit(); !r)
            return failed(r.error());
        // The update above may match no row, so an answer is kept and acknowledged even for an id
        // that was never asked through "request".
        return reply(ok(true));
    }
    if (test_ops && op == "testAnswer") {
        auto request = answers_request_of(frame);
        if (!request)
            return reply(refusal("testAnswer needs a request id"));
        auto row = conn_->row(
            "SELECT person, answer FROM request_answers WHERE request = ?1",
            [](db::Statement &s) {
                json::Sorted v = json::Sorted::object();
                v["person"] = s.text(0);
                v["answer"] = encoding::b64(s.blob(1));
                return v;
            },
            *request);
        if (!row)
            return failed(row.error());
        if (!*row)
            return reply(refusal("no answer is kept for request " + *request));
        return reply(ok(std::move(**row)));
    }
    if (test_ops && op == "testUnclaim") {
        auto request = answers_request_of(frame);
        auto age = frame.find("ageMs");
        if (!request || (age != frame.end() && !age->is_number_unsigned()))
            return reply(refusal("testUnclaim needs a request id"));
        const std::int64_t back = age == frame.end() ? 0 : age->get<std::int64_t>();
        // Ends the claim and moves the request back in time, but leaves claimer in place. With the
        // default window, an ageMs of 600000 makes an unanswered request read as failed if a
        // device had claimed it, and as expired if none had.
        if (auto r = conn_->run("UPDATE agent_requests SET claim_until = 0, received = received "
                                "- ?2 WHERE request = ?1",
                                *request, back);
            !r)
            return failed(r.error());
        if (conn_->changes() == 0)
            return reply(refusal("no request " + *request + " is kept"));
        return reply(ok(true));
    }
    return std::nullopt;
}

std::optional<RoomAnswer> RequestAnswers::ask(std::string_view identity, const json::Sorted &frame,
                                              std::int64_t now) {
    const std::string person = identity_person(identity);
    RoomAnswer answer;
    auto reply = [&](json::Sorted r) {
        answer.reply = std::move(r);
        return answer;
    };
    // The request is sealed with the account key, which an agent's host does not hold.
    if (answers_is_agent(identity))
        return reply(refusal("an agent cannot ask for answers"));
    auto request = answers_request_of(frame);
    auto agent_id = string_field(frame, "agent");
    std::optional<std::vector<std::uint8_t>> bytes;
    if (auto body = string_field(frame, "body"))
        bytes = encoding::b64_decode(*body);
    if (!request || !agent_id || !agent::is_agent_id(*agent_id) || !bytes || bytes->empty())
        return reply(refusal("request needs a request id, an agent id and a base64 body"));
    // Measured on the decoded bytes, not on the longer base64 text.
    if (bytes->size() > max_request_bytes)
        return reply(refusal("the request is " + std::to_string(bytes->size()) +
                             " bytes; at most " + std::to_string(max_request_bytes) + " are kept"));
    auto tx = db::Transaction::immediate(*conn_);
    if (!tx)
        return reply(db_refusal(tx.error()));
    // Looks at the requests of all persons, matching the UNIQUE column, so a reused id gets a
    // clear refusal instead of a database error from the insert.
    auto held = conn_->query_int("SELECT 1 FROM agent_requests WHERE request = ?1", *request);
    if (!held)
        return reply(db_refusal(held.error()));
    if (*held)
        return reply(refusal("request " + *request + " is already used for another request"));
    if (auto r = conn_->run("INSERT INTO agent_requests (request, person, agent, body, received) "
                            "VALUES (?1, ?2, ?3, ?4, ?5)",
                            *request, person, *agent_id, *bytes, now);
        !r)
        return reply(db_refusal(r.error()));
    if (auto r = tx->commit(); !r)
        return reply(db_refusal(r.error()));
    // Built only after the commit: a device woken by the push can claim at once and must find the
    // row. The push names no request, since claim decides which one a device gets.
    json::Sorted push = json::Sorted::object();
    push["t"] = "work";
    Push work{{}, json::write(push), person, true};
    work.to_requester = true;
    answer.pushes.push_back(std::move(work));
    return reply(ok(true));
}

std::optional<RoomAnswer> RequestAnswers::claim(std::string_view identity,
                                                const json::Sorted &frame, std::int64_t now) {
    const std::string person = identity_person(identity);
    auto reply = [](json::Sorted r) { return RoomAnswer{std::move(r), {}}; };
    if (answers_is_agent(identity))
        return reply(refusal("an agent cannot claim requests"));
    auto claim_id = string_field(frame, "claimId");
    auto limit = frame.find("timeLimitSecs");
    if (!claim_id || !drafts::check_name("the claim id", *claim_id) || limit == frame.end() ||
        !limit->is_number_unsigned() || limit->get<std::uint64_t>() < 300 ||
        limit->get<std::uint64_t>() > 3600)
        return reply(refusal("claim needs a claimId and a timeLimitSecs from 300 to 3600"));
    // Seconds become milliseconds: a limit of 300 at now = 100000 holds the request until 400000.
    const std::int64_t until = now + limit->get<std::int64_t>() * 1000;
    // Finding a free row and marking it happen under one write lock; otherwise two devices could
    // be handed the same request.
    auto tx = db::Transaction::immediate(*conn_);
    if (!tx)
        return reply(db_refusal(tx.error()));
    auto read = [](db::Statement &s) {
        json::Sorted r = json::Sorted::object();
        r["id"] = s.text(0);
        r["agent"] = s.text(1);
        r["body"] = encoding::b64(s.blob(2));
        return r;
    };
    // A repeated claim gets its request back while nobody answered it; otherwise the oldest
    // request that nobody holds and that is young enough to be run.
    auto again = conn_->row("SELECT request, agent, body FROM agent_requests WHERE person = ?1 "
                            "AND claim_id = ?2 AND claimer = ?3 AND answered_by IS NULL",
                            read, person, *claim_id, std::string(identity));
    if (!again)
        return reply(db_refusal(again.error()));
    auto found = std::move(*again);
    // The repeat lookup ignores both claim_until and the window, so a device that lost the reply
    // can retry with its claimId even late. It finds nothing once another claim has overwritten
    // claimer or claim_id, and then a free request is sought.
    if (!found) {
        auto oldest = conn_->row(
            "SELECT request, agent, body FROM agent_requests WHERE person = ?1 AND answered_by "
            "IS NULL AND claim_until <= ?2 AND received > ?2 - ?3 ORDER BY seq LIMIT 1",
            read, person, now, window_ms_);
        if (!oldest)
            return reply(db_refusal(oldest.error()));
        found = std::move(*oldest);
    }
    // With nothing to hand out, the reply is still ok, with a null "request".
    json::Sorted v = json::Sorted::object();
    v["request"] = nullptr;
    if (found) {
        // Runs for a repeated claim too, so each retry also renews the time limit. Taking over a
        // request whose claim ran out overwrites the former claimer.
        if (auto r = conn_->run("UPDATE agent_requests SET claim_id = ?2, claimer = ?3, "
                                "claim_until = ?4 WHERE request = ?1",
                                (*found)["id"].get<std::string>(), *claim_id, std::string(identity),
                                until);
            !r)
            return reply(db_refusal(r.error()));
        v["request"] = std::move(*found);
    }
    if (auto r = tx->commit(); !r)
        return reply(db_refusal(r.error()));
    return reply(ok(std::move(v)));
}

std::optional<RoomAnswer> RequestAnswers::status(std::string_view identity,
                                                 const json::Sorted &frame, std::int64_t now) {
    const std::string person = identity_person(identity);
    auto reply = [](json::Sorted r) { return RoomAnswer{std::move(r), {}}; };
    auto request = answers_request_of(frame);
    if (!request)
        return reply(refusal("status needs a request id"));
    struct Row {
        std::int64_t received = 0;
        std::optional<std::string> claimer;
        std::int64_t claim_until = 0;
        std::optional<std::string> answered_by;
        std::optional<std::vector<std::uint8_t>> answer;
    };
    // The join also compares the person, so an answer another person stored under this id is not
    // picked up.
    auto row = conn_->row(
        "SELECT r.received, r.claimer, r.claim_until, r.answered_by, a.answer FROM "
        "agent_requests r LEFT JOIN request_answers a ON a.request = r.request AND a.person = "
        "r.person WHERE r.request = ?1 AND r.person = ?2",
        [](db::Statement &s) {
            Row r;
            r.received = s.int64(0);
            r.claimer = s.opt_text(1);
            r.claim_until = s.int64(2);
            r.answered_by = s.opt_text(3);
            // The answer column is NULL when the join finds no row, so it is read only once the
            // request is marked as answered.
            if (r.answered_by)
                r.answer = s.blob(4);
            return r;
        },
        *request, person);
    if (!row)
        return reply(db_refusal(row.error()));
    // Another person's request of that id is not named either.
    if (!*row)
        return reply(refusal("no request " + *request + " is kept"));
    const Row &r = **row;
    json::Sorted v = json::Sorted::object();
    // The order of the branches matters. Take a request received at 0 with a window of 600000,
    // claimed until 400000: it reads claimed at 399999, pending from 400000, when claim may hand
    // it out again, and failed from 600000. Never claimed, it would be pending until 599999 and
    // then expired. An answer wins over all of these, however late it came.
    if (r.answered_by && r.answer) {
        v["state"] = "answered";
        v["computer"] = *r.answered_by;
        v["answer"] = encoding::b64(*r.answer);
    } else if (r.claimer && r.claim_until > now) {
        v["state"] = "claimed";
        v["computer"] = answers_device_half(*r.claimer);
    } else if (r.received > now - window_ms_) {
        v["state"] = "pending";
    } else if (r.claimer) {
        v["state"] = "failed"; // taken, not answered in time, and too old to hand out again
        v["computer"] = answers_device_half(*r.claimer);
    } else {
        v["state"] = "expired";
    }
    return reply(ok(std::move(v)));
}

} // namespace relay
