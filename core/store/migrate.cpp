#include "core/store/migrate.h"

#include "core/store/store.h"
#include "core/store/wallclock.h"
#include "crypto/crypto.h"

#include <algorithm>
#include <optional>
#include <string>

namespace store {

namespace {

// Accepts ASCII letters, digits and underscores, which is enough for names like "message_files".
// has_column puts the table name straight into SQL text, so a name with a space, quote or bracket
// has to be turned away here.
bool plain_identifier(std::string_view name) {
    // std::all_of is true for an empty range, so an empty name needs its own refusal.
    if (name.empty())
        return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_';
    });
}

// Applies single schema steps to one connection. It opens no transaction itself:
// migrate_store_steps holds one around the whole series, and the steps rely on it to undo a
// half-done change. Both constructor arguments are kept as references and must outlive the object.
class Steps {
public:
    Steps(db::Connection &conn, const MigrationDeps &deps) : conn_(conn), deps_(deps) {}

    Result<void> run(int n);

private:
    // Takes a whole script of statements as well as a single one, and turns the database error
    // into the store's own error type. Statements before the failing one have already run; undoing
    // them is left to the surrounding transaction.
    Result<void> exec(std::string_view sql) {
        if (auto r = conn_.exec(sql); !r)
            return store::db_failure(r.error());
        return {};
    }

    // ALTER TABLE ... ADD COLUMN, only when the column is missing. Names and definitions are
    // constants of this file.
    Result<void> add_missing(std::string_view table, std::string_view column,
                             std::string_view definition) {
        // SQLite has no IF NOT EXISTS for ADD COLUMN, so the column is looked up first. A missing
        // table also reads as "no such column", and the ALTER below then fails and stops the step.
        auto has = has_column(conn_, table, column);
        if (!has)
            return std::unexpected(has.error());
        // An existing column is accepted by name alone; its type and default are not compared with
        // the definition.
        if (*has)
            return {};
        // SQLite refuses to add a NOT NULL column without a non-null default, because existing
        // rows need a value. A definition passed here must therefore either allow NULL or carry a
        // default, as "INTEGER NOT NULL DEFAULT 0" does.
        return exec("ALTER TABLE " + std::string(table) + " ADD COLUMN " + std::string(column) +
                    " " + std::string(definition));
    }

    Result<void> step_1_to_28(int n);
    Result<void> own_key_pin();
    Result<void> providers_per_room();
    Result<void> date_draft_links();
    Result<void> hash_outbox_bytes();

    db::Connection &conn_;
    const MigrationDeps &deps_;
};

// These steps use plain CREATE and ALTER, so running one twice fails on the table or column that
// is already there. What keeps them from being repeated is the version number, written in the same
// transaction as their changes.
Result<void> Steps::step_1_to_28(int n) {
    switch (n) {
    case 1:
        // In the search table the body alone is tokenized; the UNINDEXED columns are stored beside
        // it so that a hit can be traced to its message and room. The tokenizer folds case and
        // strips diacritics, so "cafe" finds "Café". CHECK (id = 1) on the primary key limits
        // own_identity to a single row, a pattern that later steps repeat.
        return exec(R"(
CREATE TABLE rooms (id TEXT PRIMARY KEY, name TEXT NOT NULL);
CREATE TABLE messages (
    id TEXT PRIMARY KEY,
    room TEXT NOT NULL REFERENCES rooms(id),
    author TEXT NOT NULL,
    author_kind TEXT NOT NULL CHECK (author_kind IN ('person','agent')),
    sent_at INTEGER NOT NULL,
    text TEXT NOT NULL,
    review TEXT CHECK (review IN ('reviewed','edited','automatic'))
);
CREATE INDEX messages_room_time ON messages(room, sent_at);
CREATE TABLE attachments (
    message_id TEXT NOT NULL REFERENCES messages(id),
    name TEXT NOT NULL,
    text TEXT
);
CREATE TABLE drafts (room TEXT PRIMARY KEY REFERENCES rooms(id), text TEXT NOT NULL);
CREATE VIRTUAL TABLE search USING fts5(
    body,
    message_id UNINDEXED,
    room UNINDEXED,
    author UNINDEXED,
    sent_at UNINDEXED,
    file UNINDEXED,
    tokenize = 'unicode61 remove_diacritics 2'
);
CREATE TABLE own_identity (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    identity TEXT NOT NULL,
    signature_key BLOB NOT NULL
);
)");
    case 2:
        return exec(R"(
CREATE TABLE account_key (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    key_pair BLOB NOT NULL,
    public BLOB NOT NULL
);
)");
    case 3:
        // Messages stored before this step take the default and count as 'sent'. The three words
        // in the CHECK are the ones Delivery::parse accepts, so a new delivery state needs a
        // change in both places.
        return exec(R"(
CREATE TABLE room_sync (room TEXT PRIMARY KEY REFERENCES rooms(id), next_seq INTEGER NOT NULL);
CREATE TABLE outbox (
    local_id TEXT PRIMARY KEY,
    room TEXT NOT NULL REFERENCES rooms(id),
    kind TEXT NOT NULL CHECK (kind IN ('message','change')),
    bytes BLOB NOT NULL,
    welcome BLOB,
    created_at INTEGER NOT NULL
);
CREATE TABLE own_entries (room TEXT NOT NULL, seq INTEGER NOT NULL, PRIMARY KEY (room, seq));
CREATE TABLE gaps (
    room TEXT NOT NULL,
    from_seq INTEGER NOT NULL,
    to_seq INTEGER NOT NULL,
    noticed_at INTEGER NOT NULL
);
ALTER TABLE messages ADD COLUMN delivery TEXT NOT NULL DEFAULT 'sent'
    CHECK (delivery IN ('waiting','sent','failed'));
)");
    case 4:
        return exec("ALTER TABLE outbox ADD COLUMN accepted_seq INTEGER;");
    case 5:
        return exec("ALTER TABLE room_sync ADD COLUMN must_rejoin INTEGER NOT NULL DEFAULT 0;");
    case 6:
        // The primary keys carry rules here: a person has at most one reaction on a message and
        // one seen position in a room, so a newer one has to replace the older.
        return exec(R"(
ALTER TABLE messages ADD COLUMN reply_to TEXT;
ALTER TABLE messages ADD COLUMN first_text TEXT;
ALTER TABLE messages ADD COLUMN deleted INTEGER NOT NULL DEFAULT 0;
ALTER TABLE messages ADD COLUMN needs_newer INTEGER NOT NULL DEFAULT 0;
CREATE TABLE message_files (
    message_id TEXT NOT NULL REFERENCES messages(id),
    name TEXT NOT NULL,
    size INTEGER NOT NULL,
    mime TEXT NOT NULL,
    file_ref TEXT NOT NULL,
    key TEXT NOT NULL,
    sha256 TEXT NOT NULL
);
CREATE TABLE reactions (
    message_id TEXT NOT NULL REFERENCES messages(id),
    person TEXT NOT NULL,
    emoji TEXT NOT NULL,
    PRIMARY KEY (message_id, person)
);
CREATE TABLE seen (
    room TEXT NOT NULL REFERENCES rooms(id),
    person TEXT NOT NULL,
    message_id TEXT NOT NULL,
    PRIMARY KEY (room, person)
);
)");
    case 7:
        return exec("ALTER TABLE outbox ADD COLUMN content BLOB;");
    case 8:
        return exec(R"(
CREATE TABLE unreadable (
    room TEXT NOT NULL REFERENCES rooms(id),
    seq INTEGER NOT NULL,
    reason TEXT NOT NULL,
    at INTEGER NOT NULL,
    PRIMARY KEY (room, seq)
);
)");
    case 9:
        // AUTOINCREMENT keeps an id from being used again after its row is deleted, which a plain
        // INTEGER PRIMARY KEY does not promise.
        return exec(R"(
ALTER TABLE outbox ADD COLUMN failed_reason TEXT;
ALTER TABLE outbox ADD COLUMN failed_at INTEGER;
ALTER TABLE outbox ADD COLUMN added TEXT;
CREATE TABLE welcomes (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    room TEXT NOT NULL REFERENCES rooms(id),
    seq INTEGER NOT NULL,
    to_identity TEXT NOT NULL,
    bytes BLOB NOT NULL
);
)");
    case 10:
        // Step 38 drops this table again, so a new store creates and removes it within the same
        // run.
        return exec(R"(
CREATE TABLE backup (id INTEGER PRIMARY KEY CHECK (id = 1), key BLOB NOT NULL, last_at INTEGER);
)");
    case 11:
        // Repairs and their secrets are keyed by room and seq, so a room can have many of them.
        // The pending and waiting tables are keyed by room alone and hold at most one row for it.
        return exec(R"(
CREATE TABLE room_groups (room TEXT PRIMARY KEY REFERENCES rooms(id), group_id BLOB NOT NULL);
CREATE TABLE repair_secrets (
    room TEXT NOT NULL REFERENCES rooms(id),
    seq INTEGER NOT NULL,
    secret BLOB NOT NULL,
    members TEXT,
    sender TEXT,
    PRIMARY KEY (room, seq)
);
CREATE TABLE repairs (
    room TEXT NOT NULL REFERENCES rooms(id),
    seq INTEGER NOT NULL,
    at INTEGER NOT NULL,
    left_out TEXT NOT NULL,
    by_identity TEXT NOT NULL,
    at_ms INTEGER NOT NULL,
    PRIMARY KEY (room, seq)
);
CREATE TABLE room_trust (
    room TEXT PRIMARY KEY REFERENCES rooms(id),
    confirmed INTEGER NOT NULL,
    added_by TEXT
);
CREATE TABLE pending_repairs (
    room TEXT PRIMARY KEY REFERENCES rooms(id),
    group_id BLOB NOT NULL,
    at INTEGER NOT NULL
);
CREATE TABLE waiting_repairs (
    room TEXT PRIMARY KEY REFERENCES rooms(id),
    seq INTEGER NOT NULL,
    at INTEGER NOT NULL,
    group_id BLOB NOT NULL,
    epoch INTEGER NOT NULL,
    confirmation_tag BLOB NOT NULL,
    by_identity TEXT NOT NULL
);
)");
    case 12:
        return exec(R"(
ALTER TABLE pending_repairs ADD COLUMN welcome BLOB;
ALTER TABLE pending_repairs ADD COLUMN added TEXT;
)");
    case 13:
        return exec(R"(
CREATE TABLE settings (
    name TEXT PRIMARY KEY,
    counter INTEGER NOT NULL,
    value TEXT NOT NULL,
    at INTEGER NOT NULL
);
CREATE TABLE settings_sync (id INTEGER PRIMARY KEY CHECK (id = 1), after INTEGER NOT NULL);
)");
    case 14:
        // The table has to exist before own_key_pin inserts into it, so a failed creation returns
        // at once.
        if (auto r = exec(R"(
CREATE TABLE person_keys (
    person TEXT PRIMARY KEY,
    account_key BLOB NOT NULL,
    first_seen INTEGER NOT NULL
);
)");
            !r)
            return r;
        return own_key_pin();
    // A room "r1" named "Team" gets a row in room_names; a room "r1" whose name is also "r1" gets
    // none.
    case 15:
        // Rooms whose name is their id keep no separate display name.
        return exec(R"(
CREATE TABLE room_names (room TEXT PRIMARY KEY, name TEXT NOT NULL);
INSERT INTO room_names (room, name) SELECT id, name FROM rooms WHERE name <> id;
)");
    case 16:
        return exec("ALTER TABLE person_keys ADD COLUMN nickname TEXT;");
    case 17:
        return exec(R"(
CREATE TABLE profiles (
    room TEXT NOT NULL,
    person TEXT NOT NULL,
    name TEXT NOT NULL,
    at INTEGER NOT NULL,
    record TEXT NOT NULL,
    sig TEXT NOT NULL,
    PRIMARY KEY (room, person)
);
CREATE TABLE profile_notes (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    room TEXT NOT NULL,
    person TEXT NOT NULL,
    reason TEXT NOT NULL,
    at INTEGER NOT NULL
);
)");
    case 18:
        // The partial unique index allows one change with accepted_at NULL per person, while
        // accepted changes of the same person may pile up. A second waiting change for someone has
        // to update or settle the first, or the insert fails.
        return exec(R"(
CREATE TABLE key_changes (
    id INTEGER PRIMARY KEY,
    person TEXT NOT NULL,
    old_key BLOB NOT NULL,
    new_key BLOB NOT NULL,
    first_seen INTEGER NOT NULL,
    accepted_at INTEGER
);
CREATE UNIQUE INDEX key_changes_waiting ON key_changes(person) WHERE accepted_at IS NULL;
CREATE TABLE unaccepted_devices (
    identity TEXT PRIMARY KEY,
    person TEXT NOT NULL,
    account_key BLOB NOT NULL
);
)");
    case 19:
        return exec("CREATE TABLE start_over (id INTEGER PRIMARY KEY CHECK (id = 1), at INTEGER "
                    "NOT NULL);");
    case 20:
        return exec("CREATE TABLE key_reset_check ("
                    "id INTEGER PRIMARY KEY CHECK (id = 1), at INTEGER NOT NULL);");
    case 21:
        // Changes already accepted get their acceptance time as taken_back_at; those still waiting
        // keep NULL in both columns.
        return exec(R"(
ALTER TABLE key_changes ADD COLUMN taken_back_at INTEGER;
UPDATE key_changes SET taken_back_at = accepted_at WHERE accepted_at IS NOT NULL;
)");
    case 22:
        return exec(R"(
CREATE TABLE room_roles (
    room TEXT PRIMARY KEY,
    owner TEXT NOT NULL,
    admins TEXT NOT NULL,
    at_seq INTEGER NOT NULL
);
CREATE TABLE deleted_rooms (room TEXT PRIMARY KEY, at INTEGER NOT NULL);
CREATE TABLE left_rooms (room TEXT PRIMARY KEY, at INTEGER NOT NULL);
)");
    case 23:
        return exec(R"(
CREATE TABLE mentions (
    message_id TEXT NOT NULL REFERENCES messages(id),
    idx INTEGER NOT NULL,
    person TEXT NOT NULL,
    PRIMARY KEY (message_id, idx)
);
)");
    case 24:
        return exec("ALTER TABLE room_roles ADD COLUMN private TEXT;");
    case 25:
        return exec(R"(
CREATE TABLE private_starts (room TEXT PRIMARY KEY, person TEXT NOT NULL, at INTEGER NOT NULL);
)");
    case 26:
        // Messages stored before this step keep arrived NULL, so a reader of that column has to
        // expect messages without a number. The counter's single row is created here with 1 as its
        // next number.
        return exec(R"(
ALTER TABLE messages ADD COLUMN arrived INTEGER;
CREATE INDEX messages_arrived ON messages(arrived);
CREATE TABLE arrived_counter (id INTEGER PRIMARY KEY CHECK (id = 1), next INTEGER NOT NULL);
INSERT INTO arrived_counter (id, next) VALUES (1, 1);
)");
    case 27:
        return exec(R"(
CREATE TABLE local_settings (name TEXT PRIMARY KEY, value TEXT NOT NULL);
ALTER TABLE mentions ADD COLUMN agent_id TEXT;
)");
    case 28:
        // Keyed by identity alone at this point, so an agent has one provider row for the whole
        // store. Step 35 adds the outside column and step 37 rebuilds the table with a row per
        // room.
        return exec(R"(
CREATE TABLE agent_providers (
    identity TEXT PRIMARY KEY,
    provider TEXT NOT NULL,
    model TEXT,
    at INTEGER NOT NULL
);
ALTER TABLE room_roles ADD COLUMN no_agents TEXT;
)");
    }
    // Reached for a number below 1. The loop in migrate_store_steps starts at 1 or higher, so it
    // does not come here.
    return std::unexpected(StoreError::db("no schema step " + std::to_string(n)));
}

// Pins this account's own key for its own person, when both the identity and the key exist.
Result<void> Steps::own_key_pin() {
    // For the identity "ana/phone", instr gives 4 and substr takes the first 3 characters, "ana".
    // An identity without a slash gives 0 and is left out. If either table is empty the join has
    // no rows and nothing is pinned. OR IGNORE leaves a key already stored for that person as it
    // is. strftime counts whole seconds, so the factor 1000 makes milliseconds.
    return exec(R"(
INSERT OR IGNORE INTO person_keys (person, account_key, first_seen)
SELECT substr(i.identity, 1, instr(i.identity, '/') - 1), a.public,
       CAST(strftime('%s', 'now') AS INTEGER) * 1000
FROM own_identity i, account_key a
WHERE i.id = 1 AND a.id = 1 AND instr(i.identity, '/') > 0;
)");
}

// Rebuilds agent_providers with one row per room in whose MLS group the identity is a member.
Result<void> Steps::providers_per_room() {
    // The room column marks a table that has already been rebuilt, and the step then changes
    // nothing.
    auto per_room = has_column(conn_, "agent_providers", "room");
    if (!per_room)
        return std::unexpected(per_room.error());
    if (*per_room)
        return {};

    // SQLite cannot change a table's primary key in place, so the rows are copied into a table
    // under another name, which takes over the old name at the end.
    if (auto r = exec(R"(
CREATE TABLE agent_providers_per_room (
    room TEXT NOT NULL,
    identity TEXT NOT NULL,
    provider TEXT NOT NULL,
    model TEXT,
    outside INTEGER NOT NULL DEFAULT 0,
    at INTEGER NOT NULL,
    PRIMARY KEY (room, identity)
);
)");
        !r)
        return r;

    // Both lists are read to the end in blocks of their own, which closes their statements before
    // the work below. SQLite refuses to drop a table that a statement is still reading, and
    // agent_providers is dropped at the end of this step.
    std::vector<std::string> rooms;
    {
        auto st = conn_.prepare("SELECT id FROM rooms ORDER BY rowid");
        if (!st)
            return store::db_failure(st.error());
        for (;;) {
            auto row = st->step();
            if (!row)
                return store::db_failure(row.error());
            if (!*row)
                break;
            rooms.push_back(st->text(0));
        }
    }

    struct Provider {
        std::string identity, provider;
        // Optional so that a NULL model stays NULL in the copy instead of becoming an empty text.
        std::optional<std::string> model;
        std::int64_t outside, at;
    };
    std::vector<Provider> providers;
    {
        // The outside column read here was added by step 35, so that step has to come first.
        auto st = conn_.prepare(
            "SELECT identity, provider, model, outside, at FROM agent_providers ORDER BY rowid");
        if (!st)
            return store::db_failure(st.error());
        for (;;) {
            auto row = st->step();
            if (!row)
                return store::db_failure(row.error());
            if (!*row)
                break;
            providers.push_back(
                {st->text(0), st->text(1), st->opt_text(2), st->int64(3), st->int64(4)});
        }
    }

    auto insert = conn_.prepare("INSERT OR REPLACE INTO agent_providers_per_room "
                                "(room, identity, provider, model, outside, at) "
                                "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    if (!insert)
        return store::db_failure(insert.error());
    for (const auto &p : providers) {
        for (const auto &room : rooms) {
            // Asked anew for each pair of provider and room: 3 providers and 4 rooms make 12
            // calls. A failure for one room ends the whole migration, since skipping the room
            // would lose its rows for good once the old table is dropped.
            auto members = deps_.members(conn_, room);
            if (!members)
                return std::unexpected(members.error());
            // An agent in the groups of r1 and r3 gets two rows with the same provider, model,
            // outside and at. An agent in no room's group gets none, and its old row goes away
            // with the old table.
            if (std::find(members->begin(), members->end(), p.identity) == members->end())
                continue;
            // SQLite does not take new bindings on a statement that has run until it is reset, so
            // the reset comes before the binding in each round.
            if (auto r = insert->reset(); !r)
                return store::db_failure(r.error());
            if (auto r = insert->bind_all(room, p.identity, p.provider, p.model, p.outside, p.at);
                !r)
                return store::db_failure(r.error());
            if (auto r = insert->run(); !r)
                return store::db_failure(r.error());
        }
    }

    // The old table has to go first, because the rename needs its name.
    return exec(R"(
DROP TABLE agent_providers;
ALTER TABLE agent_providers_per_room RENAME TO agent_providers;
)");
}

// Links recorded before they carried a time age out from now on, like new ones.
Result<void> Steps::date_draft_links() {
    // The clock is read once, so the links dated here share one time. If it cannot be read, the
    // step fails and the links stay undated.
    auto now = wallclock::now_ms();
    if (!now)
        return std::unexpected(now.error());
    // Step 43 added the column with default 0, so 0 stands for a link recorded before that. Links
    // with a real time are not touched, and a second run finds nothing left to date.
    if (auto r = conn_.run("UPDATE draft_links SET at = ?1 WHERE at = 0", *now); !r)
        return store::db_failure(r.error());
    return {};
}

// Rows queued before the outbox kept the hash of their bytes get it.
Result<void> Steps::hash_outbox_bytes() {
    // The rows are gathered first and updated afterwards, so the table is not changed while the
    // query walks over it. Hashing inside the callback means that the id and the hash are kept for
    // each row, not its bytes.
    auto rows = conn_.rows("SELECT local_id, bytes FROM outbox WHERE bytes_hash IS NULL",
                           [](db::Statement &st) {
                               auto bytes = st.blob(1);
                               return std::pair{st.text(0), outbox_bytes_hash(bytes)};
                           });
    if (!rows)
        return store::db_failure(rows.error());
    // local_id is the primary key, so each update reaches one row.
    for (const auto &[local_id, hash] : *rows)
        if (auto r =
                conn_.run("UPDATE outbox SET bytes_hash = ?1 WHERE local_id = ?2", hash, local_id);
            !r)
            return store::db_failure(r.error());
    return {};
}

// Runs one step and then records its number. The parts of a step are chained with "if (r)": the
// first failure skips the rest and is returned before the version is written.
Result<void> Steps::run(int n) {
    // Starts out as success, so a case that has nothing to do can leave it unset and the step
    // still counts as done.
    Result<void> r;
    if (n <= 28) {
        r = step_1_to_28(n);
    } else {
        // From here on every creation and addition is guarded, so a store that already has the
        // table or column passes the step unchanged.
        switch (n) {
        // Columns added without a default are NULL in the rows already there, while
        // hidden_suspicious starts at 0, so no stored message becomes hidden.
        case 29:
            r = add_missing("room_roles", "agent_ceiling", "INTEGER");
            if (r)
                r = add_missing("room_roles", "suspicious_off", "INTEGER");
            if (r)
                r = add_missing("messages", "hidden_suspicious", "INTEGER NOT NULL DEFAULT 0");
            if (r)
                r = add_missing("outbox", "waiting_until", "INTEGER");
            if (r)
                r = exec(R"(
CREATE TABLE IF NOT EXISTS resumes (
    room TEXT NOT NULL,
    id TEXT NOT NULL,
    at INTEGER NOT NULL,
    PRIMARY KEY (room, id)
);
)");
            break;
        case 30:
            r = exec("CREATE TABLE IF NOT EXISTS answered_requests ("
                     "request TEXT PRIMARY KEY, at INTEGER NOT NULL);");
            break;
        case 31:
            // Step 29 created resumes without an author, so marks kept before this step have NULL
            // there; ResumeMark::author is optional for that reason.
            r = add_missing("resumes", "author", "TEXT");
            if (r)
                r = exec("CREATE TABLE IF NOT EXISTS agents_ready ("
                         "room TEXT PRIMARY KEY, agents TEXT NOT NULL, at INTEGER NOT NULL);");
            break;
        case 32:
            r = add_missing("room_roles", "agent_files", "TEXT");
            break;
        case 33:
            // kept_at NULL together with gone 0 describes a file that is neither kept nor gone,
            // and files already stored start that way. The partial index of step 56 repeats this
            // condition.
            r = add_missing("message_files", "kept_at", "INTEGER");
            if (r)
                r = add_missing("message_files", "gone", "INTEGER NOT NULL DEFAULT 0");
            break;
        case 34:
            r = add_missing("message_files", "keep_failed_reason", "TEXT");
            if (r)
                r = add_missing("message_files", "keep_next_at", "INTEGER");
            if (r)
                r = add_missing("message_files", "keep_fail_count", "INTEGER NOT NULL DEFAULT 0");
            break;
        case 35: {
            // When agent_providers is missing or has no identity column, the lookup gives false
            // and the step passes without a change, whereas add_missing on a missing table would
            // fail.
            auto identity = has_column(conn_, "agent_providers", "identity");
            if (!identity)
                return std::unexpected(identity.error());
            if (*identity)
                r = add_missing("agent_providers", "outside", "INTEGER NOT NULL DEFAULT 0");
            break;
        }
        case 36:
            r = exec(R"(
CREATE TABLE IF NOT EXISTS file_asks (
    room TEXT NOT NULL,
    file_ref TEXT NOT NULL,
    asked_at INTEGER NOT NULL,
    PRIMARY KEY (room, file_ref)
);
)");
            break;
        case 37:
            r = providers_per_room();
            break;
        case 38:
            r = exec("DROP TABLE IF EXISTS backup;");
            break;
        case 39:
            r = exec(R"(
CREATE TABLE IF NOT EXISTS role_records (
    room TEXT NOT NULL,
    n INTEGER NOT NULL,
    record TEXT NOT NULL,
    sig TEXT NOT NULL,
    PRIMARY KEY (room, n)
);
)");
            break;
        case 40:
            r = exec(R"(
CREATE TABLE IF NOT EXISTS role_failed (
    room TEXT PRIMARY KEY,
    n INTEGER NOT NULL,
    at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS role_confirm (
    room TEXT PRIMARY KEY,
    n INTEGER NOT NULL,
    hash TEXT NOT NULL,
    at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS role_trusted (room TEXT PRIMARY KEY);
)");
            break;
        case 41:
            r = exec("CREATE TABLE IF NOT EXISTS draft_links (draft TEXT PRIMARY KEY, post TEXT);");
            break;
        case 42:
            // The name member_gen is used for a column of room_roles, a column of role_good and a
            // table of its own keyed by room and person. Existing room_roles rows start at
            // generation 0.
            r = add_missing("room_roles", "member_gen", "INTEGER NOT NULL DEFAULT 0");
            if (r)
                r = exec(R"(
CREATE TABLE IF NOT EXISTS role_good (
    room TEXT PRIMARY KEY,
    n INTEGER NOT NULL,
    hash TEXT NOT NULL,
    member_gen INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS room_member_gen (room TEXT PRIMARY KEY, gen INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS member_gen (
    room TEXT NOT NULL,
    person TEXT NOT NULL,
    gen INTEGER NOT NULL,
    PRIMARY KEY (room, person)
);
)");
            break;
        case 43:
            // The default 0 marks the links that were there before the column; step 45 looks for
            // exactly that value to date them.
            r = add_missing("draft_links", "at", "INTEGER NOT NULL DEFAULT 0");
            if (r)
                r = add_missing("draft_links", "own", "INTEGER NOT NULL DEFAULT 0");
            break;
        case 44:
            // Step 40 created role_confirm without these three columns, so rows written before
            // this step hold NULL in them.
            r = add_missing("role_confirm", "owner", "TEXT");
            if (r)
                r = add_missing("role_confirm", "admins", "TEXT");
            if (r)
                r = add_missing("role_confirm", "keys", "TEXT");
            if (r)
                r = exec(R"(
CREATE TABLE IF NOT EXISTS room_removals (
    room TEXT NOT NULL,
    identity TEXT NOT NULL,
    PRIMARY KEY (room, identity)
);
)");
            break;
        case 45:
            // Needs the at column from step 43. Dating the links comes first, and the new table is
            // made only if that succeeded.
            r = date_draft_links();
            if (r)
                r = exec(R"(
CREATE TABLE IF NOT EXISTS kept_drafts (
    draft TEXT PRIMARY KEY,
    post TEXT NOT NULL,
    body TEXT NOT NULL,
    edited INTEGER NOT NULL,
    at INTEGER NOT NULL
);
)");
            break;
        case 46:
            r = exec("CREATE TABLE IF NOT EXISTS role_holders_failed ("
                     "room TEXT PRIMARY KEY, at INTEGER NOT NULL);");
            break;
        case 47:
            r = add_missing("room_names", "description", "TEXT");
            break;
        case 48:
            // No step here creates this table, so IF EXISTS lets a store without it pass.
            r = exec("DROP TABLE IF EXISTS add_again;");
            break;
        case 49:
            r = exec(R"(
CREATE TABLE IF NOT EXISTS last_resort_packages (
    hash_ref BLOB PRIMARY KEY,
    made_at INTEGER NOT NULL,
    replaced_at INTEGER
);
)");
            break;
        case 50:
            r = add_missing("last_resort_packages", "bytes_sha256", "BLOB");
            break;
        case 51:
            // The key is the pair of file and message, so one file_ref posted in two messages has
            // two rows, each with its own search_rowid.
            r = exec(R"(
CREATE TABLE IF NOT EXISTS search_files (
    file_ref TEXT NOT NULL,
    message_id TEXT NOT NULL,
    search_rowid INTEGER NOT NULL,
    PRIMARY KEY (file_ref, message_id)
);
)");
            break;
        // SQLite makes no index for the referencing side of a foreign key, so without these two a
        // lookup by message_id would scan the whole table.
        case 52:
            // The files and attachments of a message are looked up by its id.
            r = exec(
                "CREATE INDEX IF NOT EXISTS message_files_message ON message_files(message_id);"
                "CREATE INDEX IF NOT EXISTS attachments_message ON attachments(message_id);");
            break;
        case 53:
            // Reading finds this device's own entries among the queued ones by the hash of
            // their bytes or by the place the relay gave them.
            r = add_missing("outbox", "bytes_hash", "BLOB");
            // The order matters: the hashes need the column added just before, and the index below
            // names it too. Creating the index last lets it be built from rows that are already
            // filled in.
            if (r)
                r = hash_outbox_bytes();
            if (r)
                r = exec("CREATE INDEX IF NOT EXISTS outbox_bytes_hash ON "
                         "outbox(room, kind, bytes_hash);"
                         "CREATE INDEX IF NOT EXISTS outbox_accepted ON "
                         "outbox(room, kind, accepted_seq);");
            break;
        // Rows that search_files already links are left out of the backfill, so a search row is
        // not linked through both tables. NOT IN gives NULL, and so picks nothing, as soon as its
        // list holds a NULL; search_rowid being NOT NULL in search_files keeps that from
        // happening. OR IGNORE lets the fill run over links that exist already.
        case 54:
            // The search index's rows of a message's text and attachments are found through
            // search_rows (its kept files' through search_files), not by scanning the index; a
            // file's rows are found by its reference.
            r = exec(R"(
CREATE INDEX IF NOT EXISTS message_files_ref ON message_files(file_ref);
CREATE TABLE IF NOT EXISTS search_rows (
    search_rowid INTEGER PRIMARY KEY,
    message_id TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS search_rows_message ON search_rows(message_id);
CREATE INDEX IF NOT EXISTS search_files_message ON search_files(message_id);
INSERT OR IGNORE INTO search_rows (search_rowid, message_id)
    SELECT rowid, message_id FROM search
    WHERE message_id IS NOT NULL AND rowid NOT IN (SELECT search_rowid FROM search_files);
)");
            break;
        case 55:
            // An entry sent without an answer yet is looked for in the log before it is sent
            // again.
            r = add_missing("outbox", "sent_at", "INTEGER");
            break;
        // SQLite uses a partial index just for queries whose WHERE implies its condition, so
        // planning has to ask for kept_at IS NULL AND gone = 0. In the second index, id settles
        // the order of messages with the same sent_at, so a window can start after an exact
        // (sent_at, id) pair.
        case 56:
            // Planning looks only at files neither kept nor gone; a room's messages are read a
            // window at a time in (sent_at, id) order.
            r = exec("CREATE INDEX IF NOT EXISTS message_files_unkept ON "
                     "message_files(message_id) WHERE kept_at IS NULL AND gone = 0;"
                     "CREATE INDEX IF NOT EXISTS messages_room_order ON "
                     "messages(room, sent_at, id);");
            break;
        // IS NOT treats NULL as a value, so first_text going from NULL to a text counts as a
        // change, where <> would give NULL and miss it. Writing the same text again is not
        // counted, and an update of two columns in one row counts once. The counter row is
        // inserted before the triggers exist, since their UPDATE would silently do nothing without
        // it.
        case 57:
            // Edits, deletions and hidden flags change message rows in place (a removed failed
            // post drops its row); a count of them lets the folder backup tell that a piece of
            // only new rows would miss something.
            r = exec(R"(
CREATE TABLE IF NOT EXISTS messages_in_place (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    changes INTEGER NOT NULL
);
INSERT OR IGNORE INTO messages_in_place (id, changes) VALUES (1, 0);
CREATE TRIGGER IF NOT EXISTS messages_changed_in_place
AFTER UPDATE OF text, first_text, deleted, hidden_suspicious ON messages
WHEN OLD.text IS NOT NEW.text OR OLD.first_text IS NOT NEW.first_text
    OR OLD.deleted IS NOT NEW.deleted OR OLD.hidden_suspicious IS NOT NEW.hidden_suspicious
BEGIN
    UPDATE messages_in_place SET changes = changes + 1 WHERE id = 1;
END;
CREATE TRIGGER IF NOT EXISTS messages_removed_in_place AFTER DELETE ON messages
BEGIN
    UPDATE messages_in_place SET changes = changes + 1 WHERE id = 1;
END;
)");
            break;
        case 58:
            // Posts with files that wait for their uploads: each file sealed beside the store,
            // its relay reference once it is up.
            r = exec(R"(
CREATE TABLE IF NOT EXISTS upload_waits (
    post_id TEXT PRIMARY KEY,
    room TEXT NOT NULL,
    created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS upload_wait_files (
    post_id TEXT NOT NULL,
    idx INTEGER NOT NULL,
    name TEXT NOT NULL,
    type TEXT NOT NULL,
    plain_size INTEGER NOT NULL,
    sealed_size INTEGER NOT NULL,
    key TEXT NOT NULL,
    sha256 TEXT NOT NULL,
    ref TEXT,
    PRIMARY KEY (post_id, idx)
);
)");
            break;
        case 59:
            // Each keeping of a file takes the next number of a counter that only grows, so
            // that the folder backup can look only at the files kept since its last pass.
            // Files kept before this step are numbered in their row order.
            r = add_missing("message_files", "kept_seq", "INTEGER");
            // Kept files with rowids 3 and 7 are numbered 3 and 7, the counter goes to max(0, 7) =
            // 7, and the next file kept gets 8. Raising the counter is what keeps new numbers
            // apart from these. coalesce covers a table without kept files, where max would
            // otherwise give NULL and break the NOT NULL column. The triggers write kept_seq but
            // listen to kept_at, so they do not set themselves off; setting kept_at again on a
            // kept file gives it a fresh number.
            if (r)
                r = exec(R"(
CREATE TABLE IF NOT EXISTS files_kept_counter (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    seq INTEGER NOT NULL
);
INSERT OR IGNORE INTO files_kept_counter (id, seq) VALUES (1, 0);
UPDATE message_files SET kept_seq = rowid WHERE kept_at IS NOT NULL AND kept_seq IS NULL;
UPDATE files_kept_counter
    SET seq = max(seq, (SELECT coalesce(max(kept_seq), 0) FROM message_files)) WHERE id = 1;
CREATE INDEX IF NOT EXISTS message_files_kept_seq ON message_files(kept_seq)
    WHERE kept_seq IS NOT NULL;
CREATE TRIGGER IF NOT EXISTS message_files_kept AFTER UPDATE OF kept_at ON message_files
WHEN NEW.kept_at IS NOT NULL
BEGIN
    UPDATE files_kept_counter SET seq = seq + 1 WHERE id = 1;
    UPDATE message_files SET kept_seq = (SELECT seq FROM files_kept_counter WHERE id = 1)
        WHERE rowid = NEW.rowid;
END;
CREATE TRIGGER IF NOT EXISTS message_files_kept_new AFTER INSERT ON message_files
WHEN NEW.kept_at IS NOT NULL
BEGIN
    UPDATE files_kept_counter SET seq = seq + 1 WHERE id = 1;
    UPDATE message_files SET kept_seq = (SELECT seq FROM files_kept_counter WHERE id = 1)
        WHERE rowid = NEW.rowid;
END;
)");
            break;
        // A message changed several times has several entries. AUTOINCREMENT keeps a seq from
        // returning after its entry is deleted, so a later change cannot be taken for one already
        // written. The triggers look up local_settings, made in step 27, each time they fire, so
        // logging starts as soon as the backup.state row exists and stops when it is gone.
        case 60:
            // Which messages changed after they were stored: an edit, a deletion or a hidden
            // flag, a file or a reaction added, a reaction taken back, a row removed. The folder
            // backup writes them again into its next piece (or, for a removed row, a full one)
            // and forgets the entries it has written; nothing is logged on a device whose
            // backup was never turned on (it has no backup state).
            r = exec(R"(
CREATE TABLE IF NOT EXISTS message_changes (
    seq INTEGER PRIMARY KEY AUTOINCREMENT,
    message_id TEXT NOT NULL
);
CREATE TRIGGER IF NOT EXISTS message_changes_in_place
AFTER UPDATE OF text, first_text, deleted, hidden_suspicious ON messages
WHEN (OLD.text IS NOT NEW.text OR OLD.first_text IS NOT NEW.first_text
    OR OLD.deleted IS NOT NEW.deleted OR OLD.hidden_suspicious IS NOT NEW.hidden_suspicious)
    AND EXISTS (SELECT 1 FROM local_settings WHERE name = 'backup.state')
BEGIN
    INSERT INTO message_changes (message_id) VALUES (NEW.id);
END;
CREATE TRIGGER IF NOT EXISTS message_changes_removed AFTER DELETE ON messages
WHEN EXISTS (SELECT 1 FROM local_settings WHERE name = 'backup.state')
BEGIN
    INSERT INTO message_changes (message_id) VALUES (OLD.id);
END;
CREATE TRIGGER IF NOT EXISTS message_changes_file AFTER INSERT ON message_files
WHEN EXISTS (SELECT 1 FROM local_settings WHERE name = 'backup.state')
BEGIN
    INSERT INTO message_changes (message_id) VALUES (NEW.message_id);
END;
CREATE TRIGGER IF NOT EXISTS message_changes_reaction AFTER INSERT ON reactions
WHEN EXISTS (SELECT 1 FROM local_settings WHERE name = 'backup.state')
BEGIN
    INSERT INTO message_changes (message_id) VALUES (NEW.message_id);
END;
CREATE TRIGGER IF NOT EXISTS message_changes_reaction_gone AFTER DELETE ON reactions
WHEN EXISTS (SELECT 1 FROM local_settings WHERE name = 'backup.state')
BEGIN
    INSERT INTO message_changes (message_id) VALUES (OLD.message_id);
END;
)");
            break;
        default:
            return std::unexpected(StoreError::db("no schema step " + std::to_string(n)));
        }
    }
    // Failures of both branches meet here, so the version below is not written for a step that
    // broke off.
    if (!r)
        return r;
    return exec("PRAGMA user_version = " + std::to_string(n) + ";");
}

// Runs the steps above the stored version up to last_step, all or none. The immediate transaction
// takes the write lock before the version is read; otherwise two processes opening the same store
// could both see the old number and both try the same steps.
Result<void> migrate_store_steps(db::Connection &conn, const MigrationDeps &deps,
                                 std::int64_t last_step) {
    auto tx = db::Transaction::immediate(conn);
    if (!tx)
        return store::db_failure(tx.error());
    // Any early return drops `tx`, which rolls back everything the steps did.
    auto version = conn.query_int("PRAGMA user_version");
    if (!version)
        return store::db_failure(version.error());
    // A new database file has user_version 0, so it runs from step 1.
    std::int64_t v = version->value_or(0);
    // Refused before a step runs, as this code cannot know what a higher schema means. The check
    // is against schema_version, not last_step.
    if (v > schema_version)
        return std::unexpected(StoreError::db(
            "this store was written by a newer quendal (schema " + std::to_string(v) +
            ", this app knows " + std::to_string(schema_version) + "); update the app"));
    Steps steps(conn, deps);
    // With version 52 and last_step 54, steps 53 and 54 run. When the version is already at or
    // above last_step the loop does not run, and an empty transaction is committed; there is no
    // way back to a lower step.
    for (std::int64_t n = std::max<std::int64_t>(v, 0) + 1; n <= last_step; ++n)
        if (auto r = steps.run(static_cast<int>(n)); !r)
            return r;
    if (auto r = tx->commit(); !r)
        return store::db_failure(r.error());
    return {};
}

// The store's steps are committed before the MLS migration begins, so if that fails they stay, and
// the next call goes straight on to it. It also means that step 37 calls deps.members before
// migrate_mls has run in this call, so members must cope with the MLS tables as they were.
Result<void> migrate(db::Connection &conn, const MigrationDeps &deps, std::int64_t last_step) {
    if (auto r = migrate_store_steps(conn, deps, last_step); !r)
        return r;
    auto first = deps.migrate_mls(conn);
    if (first)
        return {};
    // One repeat is made whatever the first error was, so the callback has to bear being called
    // again after a failure. If both fail, the message gives the second error first and the first
    // one in brackets.
    auto second = deps.migrate_mls(conn);
    if (second)
        return {};
    return std::unexpected(StoreError::db(second.error().message() +
                                          " (first attempt: " + first.error().message() + ")"));
}

} // namespace

// Step 53 fills bytes_hash in the outbox with this SHA-256, 32 bytes long. Code that writes or
// looks up that column has to use the same function; with another hash the stored rows would no
// longer match.
std::vector<std::uint8_t> outbox_bytes_hash(std::span<const std::uint8_t> bytes) {
    return crypto::sha256(bytes);
}

// Walks the rows of table_info, whose column 1 is the column's name. The answer is false for a
// missing column and for a missing table alike, since SQLite returns no rows for an unknown table.
// The comparison is exact, so the name must be given in the case the schema uses.
Result<bool> has_column(db::Connection &conn, std::string_view table, std::string_view column) {
    if (!plain_identifier(table))
        return std::unexpected(StoreError::db("not a table name: " + std::string(table)));
    auto st = conn.prepare("PRAGMA table_info(" + std::string(table) + ")");
    if (!st)
        return store::db_failure(st.error());
    for (;;) {
        auto row = st->step();
        if (!row)
            return store::db_failure(row.error());
        if (!*row)
            return false;
        if (st->text(1) == column)
            return true;
    }
}

// The full migration, up to the newest step this code knows.
Result<void> migrate_schema(db::Connection &conn, const MigrationDeps &deps) {
    return migrate(conn, deps, schema_version);
}

namespace testing {
// Stops at an earlier step so that a store of that age can be built. A last_step above
// schema_version is cut down to it, so the run does not end in the "no schema step" error. The MLS
// migration still runs in full afterwards.
Result<void> migrate_schema_until(db::Connection &conn, const MigrationDeps &deps,
                                  std::int64_t last_step) {
    return migrate(conn, deps, std::min(last_step, schema_version));
}
} // namespace testing

} // namespace store
