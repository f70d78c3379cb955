#include "relay/src/drafts.h"
#include "relay/src/reply.h"

#include "core/store/drafts.h"
#include "crypto/encoding.h"

namespace relay {

namespace {
const char *drafts_schema = R"sql(
CREATE TABLE IF NOT EXISTS drafts (
    person TEXT NOT NULL, draft TEXT NOT NULL, body BLOB NOT NULL, version INTEGER NOT NULL,
    PRIMARY KEY (person, draft));
CREATE TABLE IF NOT EXISTS drafts_versions (person TEXT PRIMARY KEY, version INTEGER NOT NULL);
)sql";

} // namespace

db::Result<DraftStore> DraftStore::open(std::shared_ptr<db::Connection> conn) {
    if (auto r = conn->exec(drafts_schema); !r)
        return std::unexpected(r.error());
    return DraftStore(std::move(conn));
}

std::optional<RoomAnswer> DraftStore::handle(std::string_view identity, std::string_view op,
                                             const json::Sorted &frame, bool test_ops) {
    const std::string person = identity_person(identity);
    RoomAnswer answer;
    auto reply = [&](json::Sorted r) {
        answer.reply = std::move(r);
        return answer;
    };
    auto failed = [&](const db::Error &e) { return reply(db_refusal(e)); };
    auto draft_of = [&]() -> std::optional<std::string> {
        auto id = string_field(frame, "draft");
        if (!id || !drafts::check_name("the draft id", *id))
            return std::nullopt;
        return id;
    };
    if (op == "putDraft") {
        // Drafts wait for the person; an agent's identity files none.
        if (identity.find("/agent.") != std::string_view::npos)
            return reply(refusal("an agent cannot file drafts"));
        auto draft = draft_of();
        std::optional<std::vector<std::uint8_t>> bytes;
        if (auto body = string_field(frame, "body"))
            bytes = encoding::b64_decode(*body);
        if (!draft || !bytes || bytes->empty())
            return reply(refusal("putDraft needs a draft id and a base64 body"));
        if (bytes->size() > max_draft_bytes)
            return reply(refusal("the draft is " + std::to_string(bytes->size()) +
                                 " bytes; at most " + std::to_string(max_draft_bytes) +
                                 " are kept"));
        auto tx = db::Transaction::immediate(*conn_);
        if (!tx)
            return failed(tx.error());
        auto last =
            conn_->query_int("SELECT version FROM drafts_versions WHERE person = ?1", person);
        if (!last)
            return failed(last.error());
        const std::int64_t version = last->value_or(0) + 1;
        if (auto r = conn_->run("INSERT OR REPLACE INTO drafts_versions VALUES (?1, ?2)", person,
                                version);
            !r)
            return failed(r.error());
        if (auto r = conn_->run("INSERT OR REPLACE INTO drafts VALUES (?1, ?2, ?3, ?4)", person,
                                *draft, *bytes, version);
            !r)
            return failed(r.error());
        if (auto r = tx->commit(); !r)
            return failed(r.error());
        json::Sorted push = json::Sorted::object();
        push["t"] = "draft";
        push["draft"] = *draft;
        push["version"] = version;
        answer.pushes.push_back({{}, json::write(push), person, true});
        json::Sorted v = json::Sorted::object();
        v["version"] = version;
        return reply(ok(std::move(v)));
    }
    if (test_ops && op == "testDraft") {
        auto draft = draft_of();
        if (!draft)
            return reply(refusal("testDraft needs a draft id"));
        auto row = conn_->row(
            "SELECT body, version FROM drafts WHERE person = ?1 AND draft = ?2",
            [](db::Statement &s) {
                json::Sorted v = json::Sorted::object();
                v["body"] = encoding::b64(s.blob(0));
                v["version"] = s.int64(1);
                return v;
            },
            person, *draft);
        if (!row)
            return failed(row.error());
        if (!*row)
            return reply(refusal("no draft " + *draft + " is kept"));
        return reply(ok(std::move(**row)));
    }
    return std::nullopt;
}

} // namespace relay
