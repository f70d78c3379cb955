/*
 * Keeps the relay's record of people, their devices with keys and vouches, and the stock of key
 * packages that others draw from. handle() answers a connection's requests: it finds the branch
 * for the op, turns bad input and database errors into refusals, and returns none for an op it
 * does not know. Publishing and removing take the person from the connection's identity, the part
 * before the slash, and not from the frame. open() has to run first, as it creates the tables; the
 * extra identities set by tests live in memory only.
 */
#include "relay/src/directory.h"
#include "relay/src/reply.h"

#include "core/records/agent.h"
#include "core/records/quoted.h"
#include "core/records/vouch.h"
#include "core/rooms/room_check.h"
#include "crypto/encoding.h"

namespace relay {

namespace {

// vouch may be null, because put_device() stores a device without one. The unique nickname lets a
// search by nickname find one person at most. Package ids grow as rows are added, which
// takeKeyPackage uses as their age.
const char *directory_schema = R"sql(
CREATE TABLE IF NOT EXISTS people (
    person TEXT PRIMARY KEY, nickname TEXT NOT NULL UNIQUE, account_key BLOB NOT NULL,
    email TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS devices (
    identity TEXT PRIMARY KEY, person TEXT NOT NULL, signature_key BLOB NOT NULL, vouch BLOB);
CREATE TABLE IF NOT EXISTS key_packages (
    id INTEGER PRIMARY KEY, identity TEXT NOT NULL, bytes BLOB NOT NULL,
    last_resort INTEGER NOT NULL);
)sql";

// "ann/laptop" gives "ann", and a text without a slash comes back whole, so callers that need a
// real device identity test for the slash themselves. The view points into the argument and must
// not outlive it.
std::string_view person_view(std::string_view identity) {
    return identity.substr(0, identity.find('/'));
}

// A missing field and text that is not hex both give none.
std::optional<std::vector<std::uint8_t>> hex_of(const json::Sorted &v, std::string_view key) {
    auto t = string_field(v, key);
    return t ? encoding::hex_decode(*t) : std::nullopt;
}

// The fields stand in the column order that the queries passed to person_row select.
struct Person {
    std::string person, nickname;
    std::vector<std::uint8_t> account_key;
};

} // namespace

db::Result<Directory> Directory::open(std::shared_ptr<db::Connection> conn) {
    if (auto r = conn->exec(directory_schema); !r)
        return std::unexpected(r.error());
    return Directory(std::move(conn));
}

// For a device already listed only the key changes; its person and vouch stay as they were.
db::Result<void> Directory::put_device(std::string_view identity,
                                       const std::vector<std::uint8_t> &key) {
    return conn_->run("INSERT INTO devices (identity, person, signature_key) VALUES (?1, ?2, ?3) "
                      "ON CONFLICT(identity) DO UPDATE SET signature_key = excluded.signature_key",
                      identity, person_view(identity), key);
}

// An error means the database failed; an empty value means the device is not listed.
db::Result<std::optional<std::vector<std::uint8_t>>>
Directory::device_key(std::string_view identity) {
    return conn_->row(
        "SELECT signature_key FROM devices WHERE identity = ?1",
        [](db::Statement &s) { return s.blob(0); }, identity);
}

// There are three outcomes: an error when the database fails, a text saying why the entry is
// refused, and an empty optional when it is stored.
db::Result<std::optional<std::string>> Directory::publish(std::string_view person,
                                                          const json::Sorted &entry) {
    auto identity = string_field(entry, "identity");
    auto key = hex_of(entry, "signatureKey");
    auto vouch = hex_of(entry, "vouch");
    if (!identity || !key || !vouch)
        return std::optional<std::string>(
            "a device entry needs an identity, a hex signatureKey and a hex vouch");
    // The slash is tested on its own, since a bare "ann" would otherwise pass as an identity of
    // ann.
    if (identity->find('/') == std::string::npos || person_view(*identity) != person)
        return std::optional<std::string>(quoted::quote(*identity) + " is not an identity of " +
                                          std::string(person));
    auto account = conn_->row(
        "SELECT account_key FROM people WHERE person = ?1",
        [](db::Statement &s) { return s.blob(0); }, person);
    if (!account)
        return std::unexpected(account.error());
    if (!*account)
        return std::optional<std::string>(std::string(person) + " has no account");
    // Checked against the account key stored for the person, not one from the frame, so being
    // signed in is not enough to list a device. The row is written only after this holds.
    if (!vouch::verify_for(*identity, **account, *key, *vouch))
        return std::optional<std::string>("the vouch for " + *identity +
                                          " does not check out with the account key");
    // Key and vouch are replaced together, because a vouch holds for one key only.
    if (auto r = conn_->run("INSERT INTO devices (identity, person, signature_key, vouch) VALUES "
                            "(?1, ?2, ?3, ?4) ON CONFLICT(identity) DO UPDATE SET "
                            "signature_key = excluded.signature_key, vouch = excluded.vouch",
                            *identity, person, *key, *vouch);
        !r)
        return std::unexpected(r.error());
    return std::optional<std::string>();
}

std::optional<json::Sorted> Directory::handle(std::string_view identity, std::string_view op,
                                              const json::Sorted &frame, bool test_ops) {
    auto person_row = [&](std::string_view sql, std::string_view key) {
        return conn_->row(
            sql,
            [](db::Statement &s) {
                return Person{s.text(0), s.text(1), s.blob(2)};
            },
            key);
    };
    // A device without a vouch gets an empty text, so the entry has the same three fields either
    // way.
    auto device_json = [](std::string identity, const std::vector<std::uint8_t> &key,
                          const std::optional<std::vector<std::uint8_t>> &vouch) {
        json::Sorted d = json::Sorted::object();
        d["identity"] = std::move(identity);
        d["signatureKey"] = encoding::hex(key);
        d["vouch"] = vouch ? encoding::hex(*vouch) : std::string();
        return d;
    };

    if (op == "publishDevice") {
        // Only the person part is passed on, so one device may publish the entry of another device
        // of the same person.
        auto refused = publish(person_view(identity), frame);
        if (!refused)
            return db_refusal(refused.error());
        return *refused ? refusal(**refused) : ok();
    }
    if (op == "publishKeyPackage") {
        auto text = string_field(frame, "bytes");
        auto bytes = text ? encoding::b64_decode(*text) : std::nullopt;
        if (!bytes)
            return refusal("publishKeyPackage needs base64 bytes");
        // The package is checked against the key stored for the connection's own identity, so a
        // device can add packages only for itself and only once it is listed.
        auto key = device_key(identity);
        if (!key)
            return db_refusal(key.error());
        if (!*key)
            return refusal("unknown device");
        if (auto checked = room_check::check_key_package(*bytes, identity, **key); !checked)
            return refusal(checked.error());
        auto info = room_check::key_package_info(*bytes);
        if (!info)
            return refusal(info.error());
        // Whether it is a last-resort package is read from the package itself, not taken from the
        // frame.
        if (auto r = conn_->run("INSERT INTO key_packages (identity, bytes, last_resort) VALUES "
                                "(?1, ?2, ?3)",
                                identity, *bytes, info->last_resort);
            !r)
            return db_refusal(r.error());
        return ok();
    }
    if (op == "keyPackages") {
        auto of = string_field(frame, "identity");
        if (!of)
            return refusal("keyPackages needs an identity");
        auto single = conn_->query_int(
            "SELECT COUNT(*) FROM key_packages WHERE identity = ?1 AND last_resort = 0", *of);
        auto last = conn_->query_int(
            "SELECT COUNT(*) FROM key_packages WHERE identity = ?1 AND last_resort = 1", *of);
        // Both counts are tested before either is used. A COUNT query gives a row even when
        // nothing matches, so the double dereference below finds a number.
        if (!single || !last)
            return db_refusal(!single ? single.error() : last.error());
        json::Sorted answer = json::Sorted::object();
        answer["singleUse"] = **single;
        answer["lastResort"] = **last > 0;
        return ok(std::move(answer));
    }
    if (op == "takeKeyPackage") {
        auto of = string_field(frame, "identity");
        if (!of)
            return refusal("takeKeyPackage needs an identity");
        // One-time packages first, oldest first; the newest last-resort one is handed out and
        // kept.
        auto row = conn_->row(
            "SELECT id, bytes, last_resort FROM key_packages WHERE identity = "
            "?1 ORDER BY last_resort, CASE last_resort WHEN 0 THEN id ELSE -id "
            "END LIMIT 1",
            [](db::Statement &s) { return std::tuple(s.int64(0), s.blob(1), s.int64(2) != 0); },
            *of);
        if (!row)
            return db_refusal(row.error());
        if (!*row)
            return refusal("no key package for " + *of);
        // With one-time packages 3 and 5 and last-resort packages 4 and 7, successive calls give
        // 3, then 5, then 7 each time, since -7 sorts before -4.
        const auto &[id, bytes, last_resort] = **row;
        // A one-time package is deleted before it is answered, so if the delete fails the caller
        // gets a refusal and no bytes.
        if (!last_resort)
            if (auto r = conn_->run("DELETE FROM key_packages WHERE id = ?1", id); !r)
                return db_refusal(r.error());
        json::Sorted answer = json::Sorted::object();
        answer["bytes"] = encoding::b64(bytes);
        return ok(std::move(answer));
    }
    if (op == "lookup") {
        auto of = string_field(frame, "identity");
        if (!of)
            return refusal("lookup needs an identity");
        // The join needs the person's row too, so a device whose person has no account is answered
        // as no such device.
        auto device = conn_->row(
            "SELECT d.signature_key, d.vouch, p.account_key, p.nickname FROM devices d JOIN "
            "people p ON p.person = d.person WHERE d.identity = ?1",
            [](db::Statement &s) {
                json::Sorted e = json::Sorted::object();
                e["signatureKey"] = encoding::hex(s.blob(0));
                e["vouch"] = s.is_null(1) ? std::string() : encoding::hex(s.blob(1));
                // Sent beside the vouch, so the asker has both the vouch and the key it is checked
                // with.
                e["accountKey"] = encoding::hex(s.blob(2));
                e["nickname"] = s.text(3);
                return e;
            },
            *of);
        if (!device)
            return db_refusal(device.error());
        if (!*device)
            return refusal("no such device");
        return ok(std::move(**device));
    }
    if (op == "personDevices") {
        auto by_person = string_field(frame, "person");
        auto by_nickname = string_field(frame, "nickname");
        if (!by_person && !by_nickname)
            return refusal("personDevices needs a person or a nickname");
        // When both are given, the person decides and the nickname is ignored.
        auto p = by_person ? person_row("SELECT person, nickname, account_key FROM people WHERE "
                                        "person = ?1",
                                        *by_person)
                           : person_row("SELECT person, nickname, account_key FROM people WHERE "
                                        "nickname = ?1",
                                        *by_nickname);
        if (!p)
            return db_refusal(p.error());
        if (!*p)
            return refusal("no such person");
        // Row order is the order in which the devices were first listed; storing a new key for a
        // device updates its row and keeps its place.
        auto devices = conn_->rows(
            "SELECT identity, signature_key, vouch FROM devices WHERE person = ?1 ORDER BY rowid",
            [&](db::Statement &s) { return device_json(s.text(0), s.blob(1), s.opt_blob(2)); },
            (*p)->person);
        if (!devices)
            return db_refusal(devices.error());
        // Filled only by testDirectory. These entries carry an empty key and an empty vouch.
        if (auto also = listed_also_.find((*p)->person); also != listed_also_.end())
            for (const auto &extra : also->second)
                devices->push_back(device_json(extra, {}, std::nullopt));
        json::Sorted answer = json::Sorted::object();
        answer["person"] = (*p)->person;
        answer["nickname"] = (*p)->nickname;
        answer["accountKey"] = encoding::hex((*p)->account_key);
        answer["devices"] = std::move(*devices);
        return ok(std::move(answer));
    }
    if (op == "removeDevice") {
        // The device and the agents' identities on it leave the directory with their key
        // packages.
        auto target = string_field(frame, "identity");
        if (!target)
            return refusal("removeDevice needs an identity");
        const std::string_view person = person_view(identity);
        const auto slash = target->find('/');
        // As in publish(), a target without a slash is refused even when it equals the person's
        // name.
        if (slash == std::string::npos || person_view(*target) != person)
            return refusal(quoted::quote(*target) + " is not an identity of " +
                           std::string(person));
        const std::string device = target->substr(slash + 1);
        // The list is read and the rows are deleted in one transaction, so a device and its agents
        // leave together.
        auto tx = db::Transaction::immediate(*conn_);
        if (!tx)
            return db_refusal(tx.error());
        auto listed = conn_->rows(
            "SELECT identity FROM devices WHERE person = ?1 ORDER BY identity",
            [](db::Statement &s) { return s.text(0); }, person);
        if (!listed)
            return db_refusal(listed.error());
        // An agent's identity on that device is person/agent.<12 hex digits>.<device>.
        const std::string agent_prefix = std::string(person) + "/agent.";
        // For ann's "laptop", "ann/agent.0123456789ab.laptop" matches: 10 characters of prefix, 13
        // for the digits and their dot, and 6 for the name make 29. The length keeps out agents of
        // a device called "old.laptop", whose identities also end in ".laptop" but are 33 long.
        auto on_device = [&](const std::string &id) {
            return id == *target || (id.starts_with(agent_prefix) && id.ends_with("." + device) &&
                                     id.size() == agent_prefix.size() + 13 + device.size());
        };
        json::Sorted removed = json::Sorted::array();
        for (const auto &id : *listed) {
            if (!on_device(id))
                continue;
            // The schema ties no packages to devices, so the packages must be deleted by their own
            // statement.
            for (const char *sql : {"DELETE FROM key_packages WHERE identity = ?1",
                                    "DELETE FROM devices WHERE identity = ?1"})
                if (auto r = conn_->run(sql, id); !r)
                    return db_refusal(r.error());
            removed.push_back(id);
        }
        if (auto r = tx->commit(); !r)
            return db_refusal(r.error());
        // Holds what was really deleted. A target that is not listed, and has no agents listed,
        // gives an empty array and still an ok.
        json::Sorted answer = json::Sorted::object();
        answer["removed"] = std::move(removed);
        return ok(std::move(answer));
    }
    if (op == "unpublish") {
        // One of the person's agent identities leaves the directory with its key packages.
        auto target = string_field(frame, "identity");
        if (!target)
            return refusal("unpublish needs an identity");
        const std::string_view person = person_view(identity);
        // The caller must be a device and the target an agent of the same person; a device itself
        // leaves through removeDevice, which takes its agents along.
        if (rooms::is_agent_identity(identity))
            return refusal("an agent key cannot unpublish identities");
        if (target->find('/') == std::string::npos || person_view(*target) != person)
            return refusal(quoted::quote(*target) + " is not an identity of " +
                           std::string(person));
        if (!rooms::is_agent_identity(*target))
            return refusal("only an agent's identity can be unpublished; " +
                           quoted::quote(*target) + " is a device");
        auto tx = db::Transaction::immediate(*conn_);
        if (!tx)
            return db_refusal(tx.error());
        for (const char *sql : {"DELETE FROM key_packages WHERE identity = ?1",
                                "DELETE FROM devices WHERE identity = ?1"})
            if (auto r = conn_->run(sql, *target); !r)
                return db_refusal(r.error());
        // Deletes that match no row are no error, so unpublishing an identity that is already gone
        // also answers ok.
        if (auto r = tx->commit(); !r)
            return db_refusal(r.error());
        return ok();
    }
    // Without test_ops this op falls through to the end and is treated as unknown.
    if (test_ops && op == "testDirectory") {
        // A person the relay does not know yet is added with that nickname and account key.
        if (auto person = string_field(frame, "person")) {
            auto nickname = string_field(frame, "nickname");
            auto key = hex_of(frame, "accountKey");
            // The insert is skipped when the person exists or the nickname is taken. For an
            // existing person the updates further down apply the same fields.
            if (nickname && key)
                if (auto r = conn_->run("INSERT OR IGNORE INTO people (person, nickname, "
                                        "account_key, email) VALUES (?1, ?2, ?3, '')",
                                        *person, *nickname, *key);
                    !r)
                    return db_refusal(r.error());
            // Identities listed in a person's answers as they stand, beside the directory's.
            auto also = frame.find("listAlso");
            if (also != frame.end() && also->is_array()) {
                // Each call replaces the person's list, so an empty array takes the extra
                // identities away again.
                auto &list = listed_also_[*person];
                list.clear();
                for (const auto &extra : *also)
                    if (extra.is_string())
                        list.push_back(extra.get<std::string>());
            }
        }
        // Changes an entry as a misbehaving relay would: a device's key or vouch, a person's
        // nickname or account key.
        if (auto id = string_field(frame, "identity")) {
            // Key and vouch are set separately and without a check, so a test can store a pair
            // that does not match.
            if (auto key = hex_of(frame, "signatureKey"))
                if (auto r = conn_->run("UPDATE devices SET signature_key = ?1 WHERE identity = ?2",
                                        *key, *id);
                    !r)
                    return db_refusal(r.error());
            if (auto vouch = hex_of(frame, "vouch"))
                if (auto r = conn_->run("UPDATE devices SET vouch = ?1 WHERE identity = ?2", *vouch,
                                        *id);
                    !r)
                    return db_refusal(r.error());
        }
        if (auto person = string_field(frame, "person")) {
            // A nickname that another person holds breaks the unique column, and the call is
            // refused as a database error.
            if (auto nickname = string_field(frame, "nickname"))
                if (auto r = conn_->run("UPDATE people SET nickname = ?1 WHERE person = ?2",
                                        *nickname, *person);
                    !r)
                    return db_refusal(r.error());
            if (auto key = hex_of(frame, "accountKey"))
                if (auto r = conn_->run("UPDATE people SET account_key = ?1 WHERE person = ?2",
                                        *key, *person);
                    !r)
                    return db_refusal(r.error());
        }
        return ok();
    }
    // None tells the caller that the op is not one of the directory's, which differs from a
    // refusal.
    return std::nullopt;
}

} // namespace relay
