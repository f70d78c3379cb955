#include "relay/src/answers.h"
#include "relay/src/reply.h"

#include "core/store/drafts.h"
#include "crypto/encoding.h"

namespace relay {

namespace {
const char *answers_schema = R"sql(
CREATE TABLE IF NOT EXISTS request_answers (
    request TEXT PRIMARY KEY, person TEXT NOT NULL, answer BLOB NOT NULL);
)sql";

} // namespace

db::Result<RequestAnswers> RequestAnswers::open(std::shared_ptr<db::Connection> conn) {
    if (auto r = conn->exec(answers_schema); !r)
        return std::unexpected(r.error());
    return RequestAnswers(std::move(conn));
}

std::optional<RoomAnswer> RequestAnswers::handle(std::string_view identity, std::string_view op,
                                                 const json::Sorted &frame, bool test_ops) {
    const std::string person(identity.substr(0, identity.find('/')));
    auto reply = [](json::Sorted r) { return RoomAnswer{std::move(r), {}}; };
    auto failed = [&](const db::Error &e) { return reply(db_refusal(e)); };
    auto request_of = [&]() -> std::optional<std::string> {
        auto it = frame.find("request");
        if (it == frame.end() || !it->is_string() ||
            !drafts::check_name("the request id", it->get<std::string>()))
            return std::nullopt;
        return it->get<std::string>();
    };
    if (op == "answer" && frame.contains("request")) {
        auto request = request_of();
        auto body = frame.find("answer");
        std::optional<std::vector<std::uint8_t>> bytes;
        if (body != frame.end() && body->is_string())
            bytes = encoding::b64_decode(body->get<std::string>());
        if (!request || !bytes || bytes->empty())
            return reply(refusal("answer needs a request id and a base64 answer"));
        auto tx = db::Transaction::immediate(*conn_);
        if (!tx)
            return failed(tx.error());
        auto holder =
            conn_->query_text("SELECT person FROM request_answers WHERE request = ?1", *request);
        if (!holder)
            return failed(holder.error());
        if (*holder && **holder != person)
            return reply(refusal("request " + *request + " was answered by someone else"));
        if (auto r = conn_->run("INSERT OR REPLACE INTO request_answers VALUES (?1, ?2, ?3)",
                                *request, person, *bytes);
            !r)
            return failed(r.error());
        if (auto r = tx->commit(); !r)
            return failed(r.error());
        return reply(ok(true));
    }
    if (test_ops && op == "testAnswer") {
        auto request = request_of();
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
    return std::nullopt;
}

} // namespace relay
