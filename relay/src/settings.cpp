/*
 * Stores each person's settings in SQLite and hands out those changed since a given version.
 * putSetting takes the person's next version number, writes it with the body in one transaction
 * and, once that is committed, adds a push for the person's connections. settings returns the rows
 * above `after` in version order, a page at a time, so a client catches up by asking again from
 * the last version it got. handle() returns none for other ops, which lets the caller try the next
 * handler.
 */
#include "relay/src/settings.h"
#include "relay/src/reply.h"

#include "crypto/encoding.h"

namespace relay {

namespace {
const char *settings_schema = R"sql(
CREATE TABLE IF NOT EXISTS settings (
    person TEXT NOT NULL, name TEXT NOT NULL, body BLOB NOT NULL, version INTEGER NOT NULL,
    PRIMARY KEY (person, name));
CREATE TABLE IF NOT EXISTS settings_versions (person TEXT PRIMARY KEY, version INTEGER NOT NULL);
)sql";

} // namespace

db::Result<SettingsStore> SettingsStore::open(std::shared_ptr<db::Connection> conn) {
    if (auto r = conn->exec(settings_schema); !r)
        return std::unexpected(r.error());
    return SettingsStore(std::move(conn));
}

std::optional<RoomAnswer> SettingsStore::handle(std::string_view identity, std::string_view op,
                                                const json::Sorted &frame, bool test_ops) {
    // The person is the part before the first '/': "p1/phone" gives "p1", so a person's devices
    // share settings and versions. An identity without a slash is taken whole.
    const std::string person(identity.substr(0, identity.find('/')));
    RoomAnswer answer;
    auto reply = [&](json::Sorted r) {
        answer.reply = std::move(r);
        return answer;
    };
    auto failed = [&](const db::Error &e) { return reply(db_refusal(e)); };
    if (op == "putSetting") {
        auto name = frame.find("name");
        auto body = frame.find("body");
        std::optional<std::vector<std::uint8_t>> bytes;
        if (body != frame.end() && body->is_string())
            bytes = encoding::b64_decode(body->get<std::string>());
        if (name == frame.end() || !name->is_string() || name->get<std::string>().empty() ||
            !bytes || bytes->empty())
            return reply(refusal("putSetting needs a name and a base64 body"));
        // An immediate transaction takes SQLite's write lock before the read, so no other writer
        // can take the same version between the read and the insert.
        auto tx = db::Transaction::immediate(*conn_);
        if (!tx)
            return failed(tx.error());
        auto last =
            conn_->query_int("SELECT version FROM settings_versions WHERE person = ?1", person);
        if (!last)
            return failed(last.error());
        const std::int64_t version = last->value_or(0) + 1;
        if (auto r = conn_->run("INSERT OR REPLACE INTO settings_versions VALUES (?1, ?2)", person,
                                version);
            !r)
            return failed(r.error());
        // The row is replaced under its new version: a setting saved at 3 and again at 7 is listed
        // once, at 7.
        if (auto r = conn_->run("INSERT OR REPLACE INTO settings VALUES (?1, ?2, ?3, ?4)", person,
                                name->get<std::string>(), *bytes, version);
            !r)
            return failed(r.error());
        if (auto r = tx->commit(); !r)
            return failed(r.error());
        json::Sorted push = json::Sorted::object();
        push["t"] = "settings";
        push["version"] = version;
        answer.pushes.push_back({{}, json::write(push), person});
        json::Sorted v = json::Sorted::object();
        v["version"] = version;
        return reply(ok(std::move(v)));
    }
    if (op == "settings") {
        auto after = frame.find("after");
        if (after == frame.end() || !after->is_number_unsigned())
            return reply(refusal("settings needs a whole number after"));
        // `after` is capped because SQLite integers are signed 64-bit. One row over the page size
        // is asked for: with 100, a 101st row means there is more and is dropped.
        auto rows = conn_->rows(
            "SELECT name, body, version FROM settings WHERE person = ?1 AND version > ?2 "
            "ORDER BY version LIMIT ?3",
            [](db::Statement &s) {
                json::Sorted e = json::Sorted::object();
                e["name"] = s.text(0);
                e["body"] = encoding::b64(s.blob(1));
                e["version"] = s.int64(2);
                return e;
            },
            person,
            static_cast<std::int64_t>(
                std::min<std::uint64_t>(after->get<std::uint64_t>(), INT64_MAX)),
            page_size_ + 1);
        if (!rows)
            return failed(rows.error());
        const bool more = static_cast<std::int64_t>(rows->size()) > page_size_;
        if (more)
            rows->pop_back();
        json::Sorted page = json::Sorted::object();
        page["settings"] = std::move(*rows);
        page["more"] = more;
        return reply(ok(std::move(page)));
    }
    if (test_ops && op == "testSettings") {
        // A missing or zero size changes nothing, yet the answer is still ok.
        auto size = frame.find("pageSize");
        if (size != frame.end() && size->is_number_unsigned() && size->get<std::uint64_t>() > 0)
            page_size_ = static_cast<std::int64_t>(size->get<std::uint64_t>());
        return reply(ok(true));
    }
    return std::nullopt;
}

} // namespace relay
