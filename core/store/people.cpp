// People, account keys and key changes.
#include "core/store/people.h"

#include "core/records/agent.h"
#include "core/store/keys.h"
#include "core/store/store.h"
#include "core/store/wallclock.h"
#include "crypto/crypto.h"

#include <sqlite3.h>

namespace store {

namespace {

// The column order is a contract with key_change_of_row, which reads by position. The LEFT JOIN
// keeps a change whose person has no person_keys row and gives it a null nickname. Both tables
// have a person column, so an appended clause has to qualify its names with k or p.
constexpr std::string_view key_change_columns =
    "SELECT k.person, p.nickname, k.old_key, k.new_key, k.first_seen FROM key_changes k "
    "LEFT JOIN person_keys p ON p.person = k.person ";

// Runs the shared SELECT with `where` appended as raw SQL, so callers pass only constant text and
// hand values over as parameters. The one value supported is `key`, bound to ?1. `with_key`
// decides the binding, not the length of `key`, so an empty key is still bound and compared. One
// row that does not read fails the whole call, with no partial list.
Result<std::vector<KeyChange>> read_changes(db::Connection &conn, std::string_view where,
                                            std::span<const std::uint8_t> key = {},
                                            bool with_key = false) {
    auto st = conn.prepare(std::string(key_change_columns) + std::string(where));
    if (!st)
        return std::unexpected(StoreError(st.error()));
    if (with_key)
        if (auto r = st->bind(1, key); !r)
            return std::unexpected(StoreError(r.error()));
    std::vector<KeyChange> out;
    for (;;) {
        auto row = st->step();
        if (!row)
            return std::unexpected(StoreError(row.error()));
        if (!*row)
            break;
        auto change = key_change_of_row(*st);
        if (!change)
            return std::unexpected(change.error());
        out.push_back(std::move(*change));
    }
    return out;
}

// The person's nickname, or the person id itself.
Result<std::string> label_of(db::Connection &conn, std::string_view person) {
    auto nick = rooms::person_nickname_in(conn, person);
    if (!nick)
        return std::unexpected(nick.error());
    return nick->value_or(std::string(person));
}

} // namespace

// Hashes a fixed prefix, the person id, a colon and the key, so the same key gives different codes
// for two people. Changing the prefix, the order or the separator changes the codes, and devices
// that compute them differently could no longer be compared.
std::string key_code(std::string_view person, std::span<const std::uint8_t> account_key) {
    crypto::Sha256 h;
    h.update(crypto::view("quendal key code v1:"));
    h.update(crypto::view(person));
    h.update(crypto::view(":"));
    h.update(account_key);
    return key_code_of_digest(h.finish());
}

// Turns the start of a digest into five groups of four decimal digits. 66 bits stay below 7.4e19,
// so the number fits 20 digits without truncation. For example, seven zero bytes followed by 01 40
// give 320, which shifts to 5 and prints as 0000 0000 0000 0000 0005.
std::string key_code_of_digest(std::span<const std::uint8_t> d) {
    // The first 72 bits, shifted right by 6: 66 bits, held in 128 bits.
    unsigned __int128 v = 0;
    // Bytes missing from a digest shorter than nine count as zero, so the read never runs past its
    // end.
    for (int i = 0; i < 9; ++i)
        v = (v << 8) | (static_cast<std::size_t>(i) < d.size() ? d[i] : 0);
    v >>= 6;
    std::string digits(20, '0');
    // Fills digits from the right and stops once the value is used up; the positions not reached
    // keep their '0', which preserves leading zeros.
    for (int i = 19; i >= 0 && v != 0; --i) {
        digits[i] = static_cast<char>('0' + static_cast<int>(v % 10));
        v /= 10;
    }
    std::string code;
    for (int g = 0; g < 5; ++g) {
        if (g)
            code += ' ';
        code += digits.substr(g * 4, 4);
    }
    return code;
}

// Reads the five columns in the order person, nickname, old key, new key, first seen. The types
// are checked first because SQLite would otherwise convert a mismatched value silently. Only the
// nickname may be null.
Result<KeyChange> key_change_of_row(const db::Statement &row) {
    auto typed = [&](int col, int type) { return row.column_type(col) == type; };
    if (!typed(0, SQLITE_TEXT) || !(typed(1, SQLITE_TEXT) || typed(1, SQLITE_NULL)) ||
        !typed(2, SQLITE_BLOB) || !typed(3, SQLITE_BLOB) || !typed(4, SQLITE_INTEGER))
        return std::unexpected(StoreError::db("a stored key change does not read"));
    KeyChange c;
    c.person = row.text(0);
    c.nickname = row.opt_text(1);
    c.old_key = row.blob(2);
    c.new_key = row.blob(3);
    c.first_seen = row.int64(4);
    // The code is derived from the new key on each read, not stored with the row, so it follows
    // any replacement of the waiting key.
    c.code = key_code(c.person, c.new_key);
    return c;
}

// Keeps at most one waiting row per person by updating the existing one instead of adding another;
// accept_key_change_pin reads just one and relies on this. The look-up and the write belong
// together, so the caller should hold a transaction, as Store::record_key_change does.
Result<void> record_key_change_in(db::Connection &conn, std::string_view person,
                                  std::span<const std::uint8_t> old_key,
                                  std::span<const std::uint8_t> new_key, std::int64_t first_seen) {
    auto st = conn.prepare(
        "SELECT id, new_key FROM key_changes WHERE person = ?1 AND accepted_at IS NULL");
    if (!st)
        return std::unexpected(StoreError(st.error()));
    if (auto r = st->bind_all(person); !r)
        return std::unexpected(StoreError(r.error()));
    auto row = st->step();
    if (!row)
        return std::unexpected(StoreError(row.error()));
    // Only waiting rows were searched, so a person with accepted changes alone gets a new row
    // here.
    if (!*row)
        return lift(conn.run("INSERT INTO key_changes (person, old_key, new_key, first_seen) "
                             "VALUES (?1, ?2, ?3, ?4)",
                             person, old_key, new_key, first_seen));
    const auto id = st->int64(0);
    // Seeing the same key again leaves the row alone, with its first time. If B is recorded at 100
    // and again at 200, the row still says 100; if C then arrives at 300, the row becomes C with
    // 300.
    if (crypto::equal(st->blob(1), new_key))
        return {};
    return lift(
        conn.run("UPDATE key_changes SET old_key = ?1, new_key = ?2, first_seen = ?3 WHERE id = ?4",
                 old_key, new_key, first_seen, id));
}

// Records a change that is already accepted, without a waiting phase. An accepted row for the same
// person and key makes the call a no-op, whatever `taken_back` says; finish_key_change_take_back
// is what marks an existing row.
Result<void> record_accepted_key_change_in(db::Connection &conn, std::string_view person,
                                           std::span<const std::uint8_t> old_key,
                                           std::span<const std::uint8_t> new_key, std::int64_t at,
                                           bool taken_back) {
    auto there = conn.query_int("SELECT 1 FROM key_changes WHERE person = ?1 AND new_key = ?2 AND "
                                "accepted_at IS NOT NULL",
                                person, new_key);
    if (!there)
        return std::unexpected(StoreError(there.error()));
    if (there->has_value())
        return {};
    // ?4 is used twice, so first_seen and accepted_at are both `at`. taken_back_at is `at` too
    // when `taken_back` is set, and null otherwise.
    return lift(conn.run("INSERT INTO key_changes (person, old_key, new_key, first_seen, "
                         "accepted_at, taken_back_at) VALUES (?1, ?2, ?3, ?4, ?4, ?5)",
                         person, old_key, new_key, at,
                         taken_back ? std::optional<std::int64_t>(at) : std::nullopt));
}

// One row per device identity: marking it again replaces its person and key. accept_key_change_pin
// removes the rows by person.
Result<void> mark_unaccepted_device_in(db::Connection &conn, std::string_view identity,
                                       std::string_view person,
                                       std::span<const std::uint8_t> account_key) {
    return lift(conn.run("INSERT INTO unaccepted_devices (identity, person, account_key) VALUES "
                         "(?1, ?2, ?3) ON CONFLICT(identity) DO UPDATE SET person = "
                         "excluded.person, account_key = excluded.account_key",
                         identity, person, account_key));
}

// The immediate transaction takes the write lock before the look-up, so no other connection can
// add or replace the waiting row between the read and the write.
Result<void> Store::record_key_change(std::string_view person,
                                      std::span<const std::uint8_t> old_key,
                                      std::span<const std::uint8_t> new_key,
                                      std::int64_t first_seen) {
    auto tx = db::Transaction::immediate(conn_);
    if (!tx)
        return std::unexpected(StoreError(tx.error()));
    if (auto r = record_key_change_in(conn_, person, old_key, new_key, first_seen); !r)
        return r;
    return lift(tx->commit());
}

Result<std::vector<KeyChange>> Store::waiting_key_changes() {
    return read_changes(conn_, "WHERE k.accepted_at IS NULL ORDER BY k.person");
}

// Lists accepted changes not yet marked as taken back whose new key is still the pinned one. With
// accepted changes A to B and B to C and C pinned, only the second is listed. A person without a
// person_keys row drops out, because comparing with null is not true.
Result<std::vector<KeyChange>> Store::unfinished_take_backs() {
    return read_changes(conn_, "WHERE k.accepted_at IS NOT NULL AND k.taken_back_at IS NULL AND "
                               "p.account_key = k.new_key ORDER BY k.person");
}

// Finds a change that is waiting, or accepted and not taken back; one that is both accepted and
// taken back is passed over. If several rows carry the key, the lowest id wins.
Result<std::optional<KeyChange>>
Store::key_change_by_new_key(std::span<const std::uint8_t> new_key) {
    auto found = read_changes(conn_,
                              "WHERE k.new_key = ?1 AND (k.accepted_at IS NULL OR "
                              "k.taken_back_at IS NULL) ORDER BY k.id LIMIT 1",
                              new_key, true);
    if (!found)
        return std::unexpected(found.error());
    if (found->empty())
        return std::optional<KeyChange>{};
    return std::optional<KeyChange>(std::move(found->front()));
}

// Accepts the waiting change by pinning its key, marking the row and clearing what was noted about
// the person's devices, all in one transaction. `new_key` names the key the caller means to
// accept, so a row replaced in the meantime is refused and not accepted unseen. Repeating a
// finished acceptance succeeds.
Result<void> Store::accept_key_change_pin(std::string_view person,
                                          std::span<const std::uint8_t> new_key, std::int64_t now) {
    auto tx = db::Transaction::immediate(conn_);
    if (!tx)
        return std::unexpected(StoreError(tx.error()));
    auto label = label_of(conn_, person);
    if (!label)
        return std::unexpected(label.error());
    auto st = conn_.prepare(
        "SELECT id, new_key FROM key_changes WHERE person = ?1 AND accepted_at IS NULL");
    if (!st)
        return std::unexpected(StoreError(st.error()));
    if (auto r = st->bind_all(person); !r)
        return std::unexpected(StoreError(r.error()));
    auto row = st->step();
    if (!row)
        return std::unexpected(StoreError(row.error()));
    if (*row) {
        const auto id = st->int64(0);
        // If the caller looked at B and C has since replaced it in the waiting row, accepting B
        // stops here before anything is written.
        if (!crypto::equal(st->blob(1), new_key))
            return std::unexpected(
                StoreError::refused(*label + "'s key changed again; compare the new code"));
        if (auto r = conn_.run(
                "UPDATE person_keys SET account_key = ?1, first_seen = ?2 WHERE person = ?3",
                new_key, now, person);
            !r)
            return std::unexpected(StoreError(r.error()));
        // An UPDATE that matches no row is not an error in SQLite, so the count is what reveals a
        // missing pin. It has to be read before the next statement that changes rows, which would
        // overwrite it.
        if (conn_.changes() == 0)
            return std::unexpected(
                StoreError::db("no account key for " + std::string(person) +
                               " is pinned; the accepted key cannot replace it"));
        if (auto r = conn_.run("UPDATE key_changes SET accepted_at = ?1 WHERE id = ?2", now, id);
            !r)
            return std::unexpected(StoreError(r.error()));
        if (auto r = conn_.run("DELETE FROM unaccepted_devices WHERE person = ?1", person); !r)
            return std::unexpected(StoreError(r.error()));
        // The notes of what the new devices sent before the key was accepted are out of date.
        auto nickname = rooms::person_nickname_in(conn_, person);
        if (!nickname)
            return std::unexpected(nickname.error());
        // `label` cannot stand in here, since it falls back to the person id. The reason is
        // compared as a whole string, so this wording must stay identical to the stored notes;
        // without a nickname, no notes are deleted.
        if (*nickname)
            if (auto r =
                    conn_.run("DELETE FROM unreadable WHERE reason = ?1",
                              **nickname + "'s new account key is not accepted on this device yet");
                !r)
                return std::unexpected(StoreError(r.error()));
        return lift(tx->commit());
    }
    // With nothing waiting, the call succeeds only if this key was accepted before and is still
    // pinned. If B was accepted and the pin has since moved to C, asking for B again is refused.
    auto accepted = conn_.query_int("SELECT 1 FROM key_changes WHERE person = ?1 AND new_key = ?2 "
                                    "AND accepted_at IS NOT NULL",
                                    person, new_key);
    if (!accepted)
        return std::unexpected(StoreError(accepted.error()));
    if (accepted->has_value()) {
        auto pinned = rooms::person_account_key_in(conn_, person);
        if (!pinned)
            return std::unexpected(pinned.error());
        // Nothing was written on this path, so there is nothing to commit.
        if (*pinned && crypto::equal(**pinned, new_key))
            return {};
    }
    return std::unexpected(StoreError::refused("no key change is waiting for " + *label));
}

// Sets the time once: a repeated call matches no row and keeps the first time. A change still
// waiting is not touched. Matching no row counts as success.
Result<void> Store::finish_key_change_take_back(std::string_view person,
                                                std::span<const std::uint8_t> new_key,
                                                std::int64_t at) {
    return lift(conn_.run("UPDATE key_changes SET taken_back_at = ?1 WHERE person = ?2 AND "
                          "new_key = ?3 AND accepted_at IS NOT NULL AND taken_back_at IS NULL",
                          at, person, new_key));
}

Result<void> Store::mark_unaccepted_device(std::string_view identity, std::string_view person,
                                           std::span<const std::uint8_t> account_key) {
    return mark_unaccepted_device_in(conn_, identity, person, account_key);
}

Result<std::vector<std::pair<std::string, std::string>>> Store::unaccepted_devices() {
    auto st = conn_.prepare("SELECT identity, person FROM unaccepted_devices ORDER BY identity");
    if (!st)
        return std::unexpected(StoreError(st.error()));
    std::vector<std::pair<std::string, std::string>> out;
    for (;;) {
        auto row = st->step();
        if (!row)
            return std::unexpected(StoreError(row.error()));
        if (!*row)
            break;
        out.emplace_back(st->text(0), st->text(1));
    }
    return out;
}

// Returns 0 when no time has been stored yet. The table is used as a single row with id 1, which
// set_key_reset_check inserts or overwrites.
Result<std::int64_t> Store::key_reset_check() {
    auto at = conn_.query_int("SELECT at FROM key_reset_check WHERE id = 1");
    if (!at)
        return std::unexpected(StoreError(at.error()));
    return at->value_or(0);
}

Result<void> Store::set_key_reset_check(std::int64_t at) {
    return lift(conn_.run("INSERT INTO key_reset_check (id, at) VALUES (1, ?1) ON CONFLICT(id) DO "
                          "UPDATE SET at = excluded.at",
                          at));
}

// The presence of the row is the whole state: begin_start_over inserts it and start_over_finished
// deletes it. The time stored in it is not consulted here.
Result<bool> Store::start_over_pending() {
    auto there = conn_.query_int("SELECT 1 FROM start_over WHERE id = 1");
    if (!there)
        return std::unexpected(StoreError(there.error()));
    return there->has_value();
}

// Creates a new account key for a store that has none and marks the start-over as pending, then
// returns the public key. The key is generated, written as JSON and checked before the transaction
// opens, so a failure in those steps leaves the database unchanged.
Result<Bytes> Store::begin_start_over() {
    auto existing = rooms::account_key_public_in(conn_);
    if (!existing)
        return std::unexpected(existing.error());
    if (*existing)
        return std::unexpected(StoreError::db(
            "this store already has an account key; a start-over cannot replace it"));
    auto pair = crypto::ed25519_generate();
    json::Ordered form = json::Ordered::object();
    form["private"] = std::vector<std::uint8_t>(pair.seed.begin(), pair.seed.end());
    form["public"] = pair.public_key;
    form["signature_scheme"] = "ED25519";
    std::string text = json::write(form);
    // `stored` copies its bytes from `text`, so it has to be built before the wipe overwrites
    // them. From here on, `stored` is the form that is checked and inserted.
    crypto::Secret stored(text.begin(), text.end());
    crypto::wipe(text.data(), text.size());
    form.clear();
    // Reads the serialized key back before it is saved. The public key that is stored and returned
    // comes from this check, so it matches what the saved form says.
    auto checked = rooms::check_account_key(stored);
    if (!checked)
        return std::unexpected(checked.error());
    auto now = wallclock::now_ms();
    if (!now)
        return std::unexpected(now.error());

    // The key and the pending mark are committed together, so an interruption cannot leave the new
    // key in place without the mark that start_over_pending looks for.
    auto tx = db::Transaction::immediate(conn_);
    if (!tx)
        return std::unexpected(StoreError(tx.error()));
    if (auto r = conn_.run("INSERT INTO account_key (id, key_pair, public) VALUES (1, ?1, ?2)",
                           std::span<const std::uint8_t>(stored), checked->public_key);
        !r)
        return std::unexpected(StoreError(r.error()));
    if (auto r = conn_.run("INSERT INTO start_over (id, at) VALUES (1, ?1)", *now); !r)
        return std::unexpected(StoreError(r.error()));
    if (auto r = tx->commit(); !r)
        return std::unexpected(StoreError(r.error()));
    return checked->public_key;
}

// Clears only the mark; the account key stays. Calling it with no start-over pending changes
// nothing.
Result<void> Store::start_over_finished() {
    return lift(conn_.run("DELETE FROM start_over WHERE id = 1"));
}

// Uses the same key_code as KeyChange does, over the person part of this device's identity and not
// the whole identity. Another device holding the same person id and key therefore computes the
// same digits. A missing identity and a missing key are separate errors.
Result<std::string> Store::own_key_code() {
    auto identity = rooms::identity_in(conn_);
    if (!identity)
        return std::unexpected(identity.error());
    if (!*identity)
        return std::unexpected(
            StoreError::db("this store has no identity yet; there is no key code to show"));
    auto key = rooms::account_key_public_in(conn_);
    if (!key)
        return std::unexpected(key.error());
    if (!*key)
        return std::unexpected(
            StoreError::db("this store has no account key; there is no key code to show"));
    return key_code(rooms::person_of((*identity)->identity), **key);
}

} // namespace store
