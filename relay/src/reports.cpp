/*
 * Stores a fault report sent by a signed-in device and answers a reference to it. The table is
 * created when the object is opened, so handle can count on it. A request other than "report"
 * gives none, and a report passes the text and size checks before one row is written.
 */
#include "relay/src/reports.h"
#include "relay/src/reply.h"

#include "crypto/crypto.h"
#include "crypto/encoding.h"

namespace relay {

namespace {
const char *reports_schema = R"sql(
CREATE TABLE IF NOT EXISTS reports (
    ref TEXT PRIMARY KEY, identity TEXT NOT NULL, text TEXT NOT NULL, at INTEGER NOT NULL);
)sql";

// Devices cut their reports to 20,000 bytes; a little room is left for the encoding.
constexpr std::size_t max_report_bytes = 32 * 1024;
} // namespace

db::Result<Reports> Reports::open(std::shared_ptr<db::Connection> conn) {
    if (auto r = conn->exec(reports_schema); !r)
        return std::unexpected(r.error());
    return Reports(std::move(conn));
}

std::optional<RoomAnswer> Reports::handle(std::string_view identity, std::string_view op,
                                          const json::Sorted &frame, std::int64_t now) {
    if (op != "report")
        return std::nullopt;
    RoomAnswer answer;
    auto text = frame.find("text");
    if (text == frame.end() || !text->is_string() || text->get<std::string>().empty()) {
        answer.reply = refusal("report needs a text");
        return answer;
    }
    // size() counts bytes, not characters: a text of 32,768 bytes is kept and one of 32,769 is
    // refused whole, not cut.
    if (text->get<std::string>().size() > max_report_bytes) {
        answer.reply =
            refusal("the report is longer than " + std::to_string(max_report_bytes) + " bytes");
        return answer;
    }
    // Eight random bytes give 16 hex digits. ref is the primary key, so a repeated value fails the
    // insert and leaves the earlier report untouched.
    const std::string ref = encoding::hex(crypto::random_bytes(8));
    if (auto r = conn_->run("INSERT INTO reports VALUES (?1, ?2, ?3, ?4)", ref,
                            std::string(identity), text->get<std::string>(), now);
        !r) {
        answer.reply = db_refusal(r.error());
        return answer;
    }
    json::Sorted v = json::Sorted::object();
    v["id"] = ref;
    answer.reply = ok(std::move(v));
    return answer;
}

} // namespace relay
