/*
 * Keeps each person's drafts in the database and answers the requests that file, remove and list
 * them. Each filing and each removal takes the next number from one counter per person, so kept
 * drafts and removals stand in a single order, and a device catches up by asking for what comes
 * after the last version it saw. A change is checked and written inside one immediate transaction,
 * and its push joins the answer only once the commit has succeeded. The test requests change the
 * page size or read back one kept draft.
 */
#include "relay/src/drafts.h"
#include "relay/src/reply.h"

#include "core/store/drafts.h"
#include "crypto/encoding.h"

#include <algorithm>
#include <cstdint>

namespace relay {

namespace {
// An id is in drafts while the draft is kept and in draft_tombstones once it is removed, not in
// both: putDraft refuses an id that has a tombstone, and deleteDraft moves it across in one
// transaction. posted stays NULL for a discarded draft.
const char *drafts_schema = R"sql(
CREATE TABLE IF NOT EXISTS drafts (
    person TEXT NOT NULL, draft TEXT NOT NULL, body BLOB NOT NULL, version INTEGER NOT NULL,
    PRIMARY KEY (person, draft));
CREATE TABLE IF NOT EXISTS drafts_versions (person TEXT PRIMARY KEY, version INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS draft_tombstones (
    person TEXT NOT NULL, draft TEXT NOT NULL, version INTEGER NOT NULL, posted TEXT,
    discarded INTEGER NOT NULL, PRIMARY KEY (person, draft));
)sql";

// The person's next draft version, kept as the last one; inside the caller's transaction.
db::Result<std::int64_t> drafts_next_version(db::Connection &conn, const std::string &person) {
    auto last = conn.query_int("SELECT version FROM drafts_versions WHERE person = ?1", person);
    if (!last)
        return std::unexpected(last.error());
    // A person without a row starts at 1; after a stored 7 the next is 8. The read and the write
    // need the caller's transaction around them, or two requests could be given the same number.
    const std::int64_t version = last->value_or(0) + 1;
    if (auto r =
            conn.run("INSERT OR REPLACE INTO drafts_versions VALUES (?1, ?2)", person, version);
        !r)
        return std::unexpected(r.error());
    return version;
}

} // namespace

db::Result<DraftStore> DraftStore::open(std::shared_ptr<db::Connection> conn) {
    if (auto r = conn->exec(drafts_schema); !r)
        return std::unexpected(r.error());
    return DraftStore(std::move(conn));
}

// The person comes from the signed-in identity and not from the frame, so each query here is bound
// to the caller's own rows.
std::optional<RoomAnswer> DraftStore::handle(std::string_view identity, std::string_view op,
                                             const json::Sorted &frame, bool test_ops) {
    const std::string person = identity_person(identity);
    RoomAnswer answer;
    // Returns a copy of answer as it stands, so pushes have to be added before reply is called.
    auto reply = [&](json::Sorted r) {
        answer.reply = std::move(r);
        return answer;
    };
    auto failed = [&](const db::Error &e) { return reply(db_refusal(e)); };
    // A missing id and one that fails the name check both come back as none, which leaves each
    // request to word its own refusal.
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
        // The limit counts decoded bytes, not base64 text: a draft of exactly 262144 bytes passes,
        // though it arrives as 349528 characters.
        if (bytes->size() > max_draft_bytes)
            return reply(refusal("the draft is " + std::to_string(bytes->size()) +
                                 " bytes; at most " + std::to_string(max_draft_bytes) +
                                 " are kept"));
        // Immediate takes the write lock at the start, so the tombstone check, the new version and
        // the insert all see the same state and no removal can slip in between them.
        auto tx = db::Transaction::immediate(*conn_);
        if (!tx)
            return failed(tx.error());
        // The first removal of a draft is final: it is not filed again under its id.
        auto gone = conn_->query_int(
            "SELECT 1 FROM draft_tombstones WHERE person = ?1 AND draft = ?2", person, *draft);
        if (!gone)
            return failed(gone.error());
        if (*gone)
            return reply(refusal("draft " + *draft + " is gone"));
        auto next = drafts_next_version(*conn_, person);
        if (!next)
            return failed(next.error());
        const std::int64_t version = *next;
        // Filing a kept id again replaces its body under a higher version, so devices that have
        // already listed the old one get it again on their next page.
        if (auto r = conn_->run("INSERT OR REPLACE INTO drafts VALUES (?1, ?2, ?3, ?4)", person,
                                *draft, *bytes, version);
            !r)
            return failed(r.error());
        if (auto r = tx->commit(); !r)
            return failed(r.error());
        // Built after the commit, so a device that reacts to the push finds the version it names.
        json::Sorted push = json::Sorted::object();
        push["t"] = "draft";
        push["draft"] = *draft;
        push["version"] = version;
        answer.pushes.push_back({{}, json::write(push), person, true});
        json::Sorted v = json::Sorted::object();
        v["version"] = version;
        return reply(ok(std::move(v)));
    }
    if (op == "deleteDraft") {
        if (identity.find("/agent.") != std::string_view::npos)
            return reply(refusal("an agent cannot end drafts"));
        auto draft = draft_of();
        auto posted = string_field(frame, "posted");
        const auto discarded = frame.find("discarded");
        // Only a JSON true counts; 1 or "true" is treated like a missing field.
        const bool discard =
            discarded != frame.end() && discarded->is_boolean() && discarded->get<bool>();
        const bool posted_ok =
            posted && drafts::check_message_id("the posted post", *posted).has_value();
        // Exactly one outcome must be given: equal flags mean neither or both. The last test
        // catches a malformed posted sent along with discarded true, which the flags alone would
        // let through as a plain discard.
        if (!draft || posted_ok == discard || (!posted_ok && frame.contains("posted")))
            return reply(
                refusal("deleteDraft needs a draft id and a posted post or discarded true"));
        auto tx = db::Transaction::immediate(*conn_);
        if (!tx)
            return failed(tx.error());
        auto held = conn_->query_int("SELECT 1 FROM drafts WHERE person = ?1 AND draft = ?2",
                                     person, *draft);
        if (!held)
            return failed(held.error());
        json::Sorted v = json::Sorted::object();
        if (!*held) {
            // A removal asked again by the device that chose the post (its reply was lost) is
            // answered as the first time: only that device knows the post id before the push.
            auto recorded = conn_->query_text(
                "SELECT posted FROM draft_tombstones WHERE person = ?1 AND draft = ?2", person,
                *draft);
            if (!recorded)
                return failed(recorded.error());
            // False for a draft that was not filed, for another post id, and for a repeated
            // discard, as posted_ok is false then. Nothing is written or pushed on this path.
            v["deleted"] = posted_ok && *recorded && **recorded == *posted;
            return reply(ok(std::move(v)));
        }
        auto next = drafts_next_version(*conn_, person);
        if (!next)
            return failed(next.error());
        const std::optional<std::string> post = discard ? std::nullopt : posted;
        if (auto r =
                conn_->run("DELETE FROM drafts WHERE person = ?1 AND draft = ?2", person, *draft);
            !r)
            return failed(r.error());
        // The tombstone's version is higher than the one the draft had, so a device that has
        // already read past the draft still meets its removal.
        if (auto r =
                conn_->run("INSERT OR REPLACE INTO draft_tombstones VALUES (?1, ?2, ?3, ?4, ?5)",
                           person, *draft, *next, post, discard);
            !r)
            return failed(r.error());
        if (auto r = tx->commit(); !r)
            return failed(r.error());
        json::Sorted push = json::Sorted::object();
        push["t"] = "draftGone";
        push["draft"] = *draft;
        push["version"] = *next;
        push["posted"] = post ? json::Sorted(*post) : json::Sorted();
        push["discarded"] = discard;
        answer.pushes.push_back({{}, json::write(push), person, true});
        v["deleted"] = true;
        return reply(ok(std::move(v)));
    }
    if (op == "drafts") {
        if (identity.find("/agent.") != std::string_view::npos)
            return reply(refusal("an agent cannot read drafts"));
        auto after = frame.find("after");
        if (after == frame.end() || !after->is_number_unsigned())
            return reply(refusal("drafts needs a whole number after"));
        // Kept drafts and tombstones are merged by version, the third column; the fourth tells
        // them apart for the row reader. Versions start at 1, so after 0 lists everything. A
        // larger after than the column can hold is capped, since the plain cast would turn it
        // negative and list everything again.
        auto rows = conn_->rows(
            "SELECT draft, body, version, 0, NULL, 0 FROM drafts WHERE person = ?1 AND version > "
            "?2 "
            "UNION ALL SELECT draft, NULL, version, 1, posted, discarded FROM draft_tombstones "
            "WHERE person = ?1 AND version > ?2 ORDER BY 3 LIMIT ?3",
            [](db::Statement &s) {
                json::Sorted e = json::Sorted::object();
                e["draft"] = s.text(0);
                e["version"] = s.int64(2);
                if (s.int64(3) != 0) {
                    e["gone"] = true;
                    auto posted = s.opt_text(4);
                    e["posted"] = posted ? json::Sorted(*posted) : json::Sorted();
                    e["discarded"] = s.int64(5) != 0;
                } else {
                    e["body"] = encoding::b64(s.blob(1));
                }
                return e;
            },
            person,
            static_cast<std::int64_t>(
                std::min<std::uint64_t>(after->get<std::uint64_t>(), INT64_MAX)),
            page_size_ + 1);
        if (!rows)
            return failed(rows.error());
        // One row more than a page is asked for: with a page size of 100, 101 rows mean that more
        // follow, and the extra one is dropped. It comes first on the next page, as versions do
        // not repeat within a person.
        const bool more = static_cast<std::int64_t>(rows->size()) > page_size_;
        if (more)
            rows->pop_back();
        json::Sorted page = json::Sorted::object();
        page["drafts"] = std::move(*rows);
        page["more"] = more;
        return reply(ok(std::move(page)));
    }
    if (test_ops && op == "testDrafts") {
        auto size = frame.find("pageSize");
        // Zero is ignored: such a page would be empty and still report more. The new size holds
        // for all later "drafts" requests on this store.
        if (size != frame.end() && size->is_number_unsigned() && size->get<std::uint64_t>() > 0)
            page_size_ = static_cast<std::int64_t>(size->get<std::uint64_t>());
        return reply(ok(true));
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
