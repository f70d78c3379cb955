/*
 * Holds the account key pair of this store, the account keys and nicknames pinned for people, and
 * the signing done with the own key. The stored form is JSON text, which parse_pair reads for
 * imports and for signing alike, and stored_key_pair writes for new keys. The functions ending in
 * _in work on a bare connection and open no transaction; the Store methods add the clock, the
 * transaction and the checks on the store's state. Pins are first come, first kept: a later key or
 * nickname that differs is refused, not written over the old one.
 */
#include "core/store/keys.h"
#include "core/store/memo.h"

#include "core/records/agent.h"
#include "core/records/json.h"
#include "core/records/quoted.h"
#include "core/records/removal_order.h"
#include "core/records/vouch.h"
#include "core/store/store.h"
#include "core/store/wallclock.h"

#include <algorithm>
#include <array>
#include <cstdio>

namespace rooms {

namespace {

// A list of exactly 32 numbers 0 to 255 under `name`, or the reason it is not.
std::expected<crypto::Secret, std::string> key_half(const json::Ordered &pair, const char *name) {
    auto it = pair.find(name);
    if (it == pair.end())
        return std::unexpected(std::string("missing member \"") + name + "\"");
    // Built once because two checks give it: the one on the list's shape and the one on each
    // value.
    std::string bad = std::string("\"") + name + "\" is not a list of 32 byte values";
    if (!it->is_array() || it->size() != 32)
        return std::unexpected(bad);
    crypto::Secret out;
    // Room for the full 32 bytes up front keeps the key from being moved between buffers as the
    // list grows.
    out.reserve(32);
    for (const auto &v : *it) {
        // The unsigned test refuses -1 and 1.5 before the value is read, and the range test
        // refuses 256, so the narrowing below loses nothing.
        if (!v.is_number_unsigned() || v.get<std::uint64_t>() > 255)
            return std::unexpected(bad);
        out.push_back(static_cast<std::uint8_t>(v.get<std::uint64_t>()));
    }
    return out;
}

} // namespace

// Empty when the table has no row with id 1, which callers take as a store without an identity; a
// failed read is an error instead.
store::Result<std::optional<OwnIdentity>> identity_in(db::Connection &conn) {
    auto st = conn.prepare("SELECT identity, signature_key FROM own_identity WHERE id = 1");
    if (!st)
        return store::db_failure(st.error());
    auto row = st->step();
    if (!row)
        return store::db_failure(row.error());
    if (!*row)
        return std::optional<OwnIdentity>{};
    return std::optional<OwnIdentity>(OwnIdentity{st->text(0), st->blob(1)});
}

namespace {

// A pair with ed25519 false is well formed but of another scheme; parse_pair still returns it, so
// each caller has to test the flag before using the key.
struct ParsedPair {
    crypto::Secret seed;
    Bytes public_key;
    bool ed25519 = false;
};

// The stored form read; `ed25519` false for another scheme the MLS library knows.
std::expected<ParsedPair, std::string> parse_pair(std::span<const std::uint8_t> key_pair) {
    // A view over the caller's bytes, so the private half is not copied just to be parsed.
    std::string_view text(reinterpret_cast<const char *>(key_pair.data()), key_pair.size());
    auto parsed = json::parse(text);
    if (!parsed)
        return std::unexpected(parsed.error().text);
    const json::Ordered &pair = *parsed;
    if (!pair.is_object())
        return std::unexpected(std::string("a key pair is a JSON object"));

    auto priv = key_half(pair, "private");
    if (!priv)
        return std::unexpected(priv.error());
    // The public half has the same form, 32 numbers, and so goes through the same check; it is
    // copied into plain Bytes further down because it needs no secrecy.
    auto pub = key_half(pair, "public");
    if (!pub)
        return std::unexpected(pub.error());

    auto scheme = pair.find("signature_scheme");
    if (scheme == pair.end())
        return std::unexpected(std::string("missing member \"signature_scheme\""));
    if (!scheme->is_string())
        return std::unexpected(std::string("\"signature_scheme\" is not a text"));
    const auto &name = scheme->get_ref<const std::string &>();
    // Separates two outcomes: a scheme in this list gives a pair with ed25519 false, which callers
    // answer with their own message, while a name outside it, such as "RSA", fails here and is
    // quoted in the error.
    static constexpr std::array other_schemes = {"ECDSA_SECP256R1_SHA256", "ECDSA_SECP384R1_SHA384",
                                                 "ECDSA_SECP521R1_SHA512", "ED448"};
    ParsedPair out{std::move(*priv), Bytes(pub->begin(), pub->end()), name == "ED25519"};
    if (!out.ed25519) {
        bool known = false;
        for (const char *k : other_schemes)
            known = known || name == k;
        if (!known)
            return std::unexpected("unknown signature scheme " + quoted::quote(name));
    }
    return out;
}

// Writes bytes as a JSON list in decimal, so 1, 0, 255 becomes [1,0,255], the form key_half reads
// back.
void append_numbers(crypto::Secret &out, std::span<const std::uint8_t> bytes) {
    out.push_back('[');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i)
            out.push_back(',');
        // Three digits and the closing zero byte, enough for 255.
        char digits[4];
        int n = std::snprintf(digits, sizeof digits, "%u", static_cast<unsigned>(bytes[i]));
        out.insert(out.end(), digits, digits + n);
        // The digits may spell a byte of the private seed, so they are wiped from the stack after
        // each number.
        crypto::wipe(digits, sizeof digits);
    }
    out.push_back(']');
}

void append_text(crypto::Secret &out, std::string_view text) {
    out.insert(out.end(), text.begin(), text.end());
}

} // namespace

// Keeps the caller's text byte for byte as the pair to store, and takes the public key from the
// parsed form. Both a text that does not parse and a pair of another scheme are errors here.
store::Result<AccountKey> check_account_key(std::span<const std::uint8_t> key_pair) {
    auto parsed = parse_pair(key_pair);
    if (!parsed)
        return std::unexpected(store::StoreError::db("not an account key: " + parsed.error()));
    if (!parsed->ed25519)
        return std::unexpected(store::StoreError::db("not an Ed25519 account key"));
    return AccountKey{crypto::to_secret(key_pair), std::move(parsed->public_key)};
}

// The member names and the scheme text have to match what parse_pair looks for, or a newly made
// key could not be read back for signing.
crypto::Secret stored_key_pair(const crypto::Ed25519KeyPair &pair) {
    crypto::Secret out;
    // Large enough that the secret text does not grow into a new buffer. A list of 32 bytes takes
    // at most 96 digits, 31 commas and 2 brackets, 129 characters; two lists make 258, and the
    // fixed text adds 51, which gives 309 against the 312 reserved.
    out.reserve(16 + 4 * 64 + 40);
    append_text(out, "{\"private\":");
    append_numbers(out, pair.seed);
    append_text(out, ",\"public\":");
    append_numbers(out, pair.public_key);
    append_text(out, ",\"signature_scheme\":\"ED25519\"}");
    return out;
}

// The counterpart of stored_key_pair. The error is a plain text, not a StoreError, so that
// account_pair can put its own words before it.
std::expected<crypto::Ed25519KeyPair, std::string>
read_key_pair(std::span<const std::uint8_t> text) {
    auto parsed = parse_pair(text);
    if (!parsed)
        return std::unexpected(parsed.error());
    if (!parsed->ed25519)
        return std::unexpected(std::string("not an Ed25519 key pair"));
    return crypto::Ed25519KeyPair{std::move(parsed->seed), std::move(parsed->public_key)};
}

// Reads the public column alone, so asking which key the store has does not load the private half.
store::Result<std::optional<Bytes>> account_key_public_in(db::Connection &conn) {
    auto st = conn.prepare("SELECT public FROM account_key WHERE id = 1");
    if (!st)
        return store::db_failure(st.error());
    auto row = st->step();
    if (!row)
        return store::db_failure(row.error());
    if (!*row)
        return std::optional<Bytes>{};
    return std::optional<Bytes>(st->blob(0));
}

store::Result<std::optional<Bytes>> person_account_key_in(db::Connection &conn,
                                                          std::string_view person) {
    auto st = conn.prepare("SELECT account_key FROM person_keys WHERE person = ?1");
    if (!st)
        return store::db_failure(st.error());
    if (auto r = st->bind(1, person); !r)
        return store::db_failure(r.error());
    auto row = st->step();
    if (!row)
        return store::db_failure(row.error());
    if (!*row)
        return std::optional<Bytes>{};
    return std::optional<Bytes>(st->blob(0));
}

store::Result<std::optional<std::string>> person_nickname_in(db::Connection &conn,
                                                             std::string_view person) {
    auto nickname = conn.query_text("SELECT nickname FROM person_keys WHERE person = ?1", person);
    if (!nickname)
        return store::db_failure(nickname.error());
    return *nickname;
}

// Makes up to two writes, the key and the own pin, without a transaction of its own; the caller
// has to supply one, or a failed pin would leave the key stored by itself.
store::Result<void> import_account_key_in(db::Connection &conn,
                                          std::span<const std::uint8_t> key_pair) {
    auto checked = check_account_key(key_pair);
    if (!checked)
        return std::unexpected(checked.error());
    auto stored = account_key_public_in(conn);
    if (!stored)
        return std::unexpected(stored.error());
    if (*stored) {
        // Keys are compared by their public half, so the same key written with other spacing
        // passes, and the text already stored stays.
        if (**stored != checked->public_key)
            return std::unexpected(
                store::StoreError::db("this history belongs to another account key"));
    } else if (auto r =
                   conn.run("INSERT INTO account_key (id, key_pair, public) VALUES (1, ?1, ?2)",
                            std::span<const std::uint8_t>(key_pair), checked->public_key);
               !r) {
        return store::db_failure(r.error());
    }

    auto identity = conn.query_text("SELECT identity FROM own_identity WHERE id = 1");
    if (!identity)
        return store::db_failure(identity.error());
    // Without an identity, or with one that has no slash, there is no person to pin the key to;
    // the import then succeeds with the key alone.
    if (!*identity || (*identity)->find('/') == std::string::npos)
        return {};
    auto now = wallclock::now_ms();
    if (!now)
        return std::unexpected(now.error());
    return pin_person_key_in(conn, person_of(**identity), checked->public_key, std::nullopt, *now);
}

// The first key seen for a person is the one that stays. The same key again changes nothing, not
// even first_seen, so the time given counts only for a new row; a different key is an error.
store::Result<void> pin_person_key_in(db::Connection &conn, std::string_view person,
                                      std::span<const std::uint8_t> account_key,
                                      std::optional<std::string_view> nickname, std::int64_t at) {
    auto pinned = person_account_key_in(conn, person);
    if (!pinned)
        return std::unexpected(pinned.error());
    if (*pinned) {
        if (!std::ranges::equal(**pinned, account_key))
            return std::unexpected(
                store::StoreError::db(std::string(person) + "'s account key changed; not trusted"));
    } else if (auto r = conn.run(
                   "INSERT INTO person_keys (person, account_key, first_seen) VALUES (?1, ?2, ?3)",
                   person, account_key, at);
               !r) {
        return store::db_failure(r.error());
    }
    // The nickname comes after the key because it is written by an update of the person's row,
    // which must exist by then.
    if (!nickname)
        return {};
    return pin_person_nickname_in(conn, person, *nickname);
}

store::Result<void> pin_person_nickname_in(db::Connection &conn, std::string_view person,
                                           std::string_view nickname) {
    // The person's own row is left out of the search, so being given the same nickname again is
    // not taken for a clash.
    auto holder = conn.query_text(
        "SELECT person FROM person_keys WHERE nickname = ?1 AND person != ?2", nickname, person);
    if (!holder)
        return store::db_failure(holder.error());
    if (*holder)
        return std::unexpected(store::StoreError::db("the server gave the nickname " +
                                                     std::string(nickname) +
                                                     " to two people; not trusted"));
    auto recorded = person_nickname_in(conn, person);
    if (!recorded)
        return std::unexpected(recorded.error());
    // A recorded nickname is not replaced: the same one returns without a write, and a different
    // one is an error.
    if (*recorded) {
        if (**recorded == nickname)
            return {};
        return std::unexpected(store::StoreError::db("the server named " + **recorded +
                                                     " differently than before (" +
                                                     std::string(nickname) + "); not trusted"));
    }
    if (auto r =
            conn.run("UPDATE person_keys SET nickname = ?1 WHERE person = ?2", nickname, person);
        !r)
        return store::db_failure(r.error());
    // An update that matches no row still succeeds in SQL, so the count of changed rows is what
    // shows that the person has no pinned key.
    if (conn.changes() == 0)
        return std::unexpected(store::StoreError::db("no pinned key for " + std::string(person) +
                                                     "; the nickname " + std::string(nickname) +
                                                     " cannot be recorded"));
    return {};
}

} // namespace rooms

namespace store {

Result<crypto::Secret> Store::export_account_key() {
    auto st = conn_.prepare("SELECT key_pair FROM account_key WHERE id = 1");
    if (!st)
        return std::unexpected(StoreError(st.error()));
    auto row = st->step();
    if (!row)
        return std::unexpected(StoreError(row.error()));
    if (!*row || st->is_null(0))
        return std::unexpected(StoreError::db("this store has no account key"));
    auto bytes = st->blob(0);
    crypto::Secret out = crypto::to_secret(bytes);
    // The blob is a second copy of the private key in an ordinary buffer, so it is wiped once the
    // secret has been made from it.
    crypto::wipe(bytes.data(), bytes.size());
    return out;
}

} // namespace store

namespace store {

namespace {

// Rolls back after a failure when the connection is still inside the transaction.
} // namespace

// The remembered identity is used, and a new one remembered, only when the memo reports itself
// current for this connection; otherwise the row is read and the memo left alone.
Result<std::optional<std::pair<std::string, Bytes>>> Store::identity() {
    auto &memo = this->memo();
    auto fresh = memo.current(conn_);
    if (!fresh)
        return std::unexpected(fresh.error());
    if (*fresh && memo.identity)
        return *memo.identity;
    auto own = rooms::identity_in(conn_);
    if (!own)
        return std::unexpected(own.error());
    std::optional<std::pair<std::string, Bytes>> out;
    if (*own)
        out.emplace(std::move((*own)->identity), std::move((*own)->signature_key));
    if (*fresh)
        memo.identity = out;
    return out;
}

// Stores the new pair through import_account_key, so a store that already has a key refuses it and
// the own pin is made in the same step. The public key is returned only after the import has
// succeeded.
Result<Bytes> Store::create_account_key() {
    auto pair = crypto::ed25519_from_seed(crypto::random_secret(crypto::ed25519_seed_size));
    if (!pair)
        return std::unexpected(StoreError::db(pair.error().message()));
    crypto::Secret stored = rooms::stored_key_pair(*pair);
    if (auto r = import_account_key(stored); !r)
        return std::unexpected(r.error());
    return pair->public_key;
}

Result<void> Store::import_account_key(std::span<const std::uint8_t> key_pair) {
    auto stored = rooms::account_key_public_in(conn_);
    if (!stored)
        return std::unexpected(stored.error());
    if (*stored) {
        // The same key again (a link that broke off after the key came over) passes as it is.
        auto checked = rooms::check_account_key(key_pair);
        // A text that does not parse gets the same answer as a different key. When the key is the
        // same, nothing is written, the own pin included.
        if (!checked || checked->public_key != **stored)
            return std::unexpected(StoreError::db("this store already has an account key"));
        return {};
    }
    // Two writes (the key and the own pin) that stand or fall together; inside a caller's
    // transaction they take a savepoint of it.
    if (conn_.in_transaction()) {
        // SQLite does not allow a BEGIN inside an open transaction. With the savepoint, a failed
        // import undoes just its own writes, and the caller's earlier work stays.
        auto sp = db::Savepoint::begin(conn_, "import_account_key");
        if (!sp)
            return db_failure(sp.error());
        if (auto r = rooms::import_account_key_in(conn_, key_pair); !r)
            return r; // the savepoint rolls back when dropped
        return lift(sp->release());
    }
    // IMMEDIATE takes the write lock at once, so a database busy with another writer fails here,
    // before anything has been read or written for the import.
    if (auto r = conn_.exec("BEGIN IMMEDIATE"); !r)
        return db_failure(r.error());
    // The import and the COMMIT give one result, so a failed COMMIT reaches the rollback in the
    // same way as a failed write.
    auto body = [&]() -> Result<void> {
        if (auto r = rooms::import_account_key_in(conn_, key_pair); !r)
            return r;
        return lift(conn_.exec("COMMIT"));
    };
    return rolled_back_on_failure(conn_, body());
}

Result<std::optional<Bytes>> Store::account_key_public() {
    return rooms::account_key_public_in(conn_);
}

// A start over that is already pending passes at once, whatever the store holds by then, so it can
// be taken up again. Otherwise the store must have no identity, no account key and no room; each
// of these is answered with a refusal of its own, apart from read errors, which are passed on.
Result<void> Store::start_over_ready() {
    auto pending = start_over_pending();
    if (!pending)
        return std::unexpected(pending.error());
    if (*pending)
        return {};
    auto own = rooms::identity_in(conn_);
    if (!own)
        return std::unexpected(own.error());
    if (*own)
        return std::unexpected(StoreError::refused(
            "this store is not empty; finish the restore or start with an empty store"));
    auto account = rooms::account_key_public_in(conn_);
    if (!account)
        return std::unexpected(account.error());
    if (*account)
        return std::unexpected(
            StoreError::refused("this store already has an account key; it cannot start over"));
    auto held = rooms();
    if (!held)
        return std::unexpected(held.error());
    if (!held->empty())
        return std::unexpected(StoreError::refused(
            "this store holds a room; finish the restore or start with an empty store"));
    return {};
}

Result<void> Store::pin_person_key(std::string_view person,
                                   std::span<const std::uint8_t> account_key,
                                   std::optional<std::string_view> nickname) {
    auto now = wallclock::now_ms();
    if (!now)
        return std::unexpected(now.error());
    return rooms::pin_person_key_in(conn_, person, account_key, nickname, *now);
}

// Needs both an identity and an account key. It goes through the pin of the own key, so the own
// row is made if it was not there yet, and the rules for other people's nicknames hold here too:
// no second holder and no later change.
Result<void> Store::set_own_nickname(std::string_view nickname) {
    auto own = rooms::identity_in(conn_);
    if (!own)
        return std::unexpected(own.error());
    if (!*own)
        return std::unexpected(StoreError::db("this store has no identity yet"));
    auto account = rooms::account_key_public_in(conn_);
    if (!account)
        return std::unexpected(account.error());
    if (!*account)
        return std::unexpected(StoreError::db("this store has no account key"));
    auto now = wallclock::now_ms();
    if (!now)
        return std::unexpected(now.error());
    return rooms::pin_person_key_in(conn_, rooms::person_of((*own)->identity), **account, nickname,
                                    *now);
}

Result<std::optional<std::string>> Store::person_nickname(std::string_view person) {
    return rooms::person_nickname_in(conn_, person);
}

Result<std::optional<Bytes>> Store::person_account_key(std::string_view person) {
    return rooms::person_account_key_in(conn_, person);
}

namespace {

// Reads and parses the key again for each signature, so the Store does not hold the private half
// between calls. A store without a key and a stored text that does not parse give different
// errors.
Result<crypto::Ed25519KeyPair> account_pair(Store &store) {
    auto stored = store.export_account_key();
    if (!stored)
        return std::unexpected(stored.error());
    auto pair = rooms::read_key_pair(*stored);
    if (!pair)
        return std::unexpected(
            StoreError::db("the stored account key is damaged: " + pair.error()));
    return std::move(*pair);
}

} // namespace

// Fails before signing when the store has no account key. The signature is made over the data as
// given, with no identity beside it, unlike vouch_agent.
Result<Bytes> Store::vouch(std::span<const std::uint8_t> data) {
    auto pair = account_pair(*this);
    if (!pair)
        return std::unexpected(pair.error());
    auto sig = vouch::sign(*pair, data);
    if (!sig)
        return std::unexpected(StoreError::db(sig.error()));
    return std::move(*sig);
}

// Signs with the same account key as vouch, but hands back the signed order as a whole instead of
// bare signature bytes.
Result<removal_order::Signed> Store::sign_removal(const removal_order::Order &order) {
    auto pair = account_pair(*this);
    if (!pair)
        return std::unexpected(pair.error());
    auto signed_order = removal_order::sign(*pair, order);
    if (!signed_order)
        return std::unexpected(StoreError::db(signed_order.error()));
    return std::move(*signed_order);
}

// The agent's identity goes into the signing call together with the data, so the caller has to
// pass the identity the signature is meant for.
Result<Bytes> Store::vouch_agent(std::string_view identity, std::span<const std::uint8_t> data) {
    auto pair = account_pair(*this);
    if (!pair)
        return std::unexpected(pair.error());
    auto sig = vouch::sign_agent(*pair, identity, data);
    if (!sig)
        return std::unexpected(StoreError::db(sig.error()));
    return std::move(*sig);
}

} // namespace store
