/*
 * Makes this device's key packages and tracks which last-resort package is the published one. Both
 * kinds are built by make_package, which keeps the bundle in the MLS storage and hands out only
 * the wire bytes and the reference. A last-resort package also gets a row with its reference and
 * the SHA-256 of its wire bytes, so last_resort_published can find it again from the published
 * bytes alone. That call then marks the other packages as replaced and deletes those whose grace
 * period is over.
 */
#include "core/rooms/key_packages.h"

#include "core/rooms/group.h"
#include "core/rooms/storage.h"
#include "core/store/store.h"
#include "core/store/wallclock.h"
#include "crypto/crypto.h"
#include "mls/codec.h"
#include "mls/framing.h"
#include "mls/key_package.h"

namespace rooms {

std::vector<std::uint8_t> sha256_of(std::span<const std::uint8_t> bytes) {
    return crypto::sha256(bytes);
}

} // namespace rooms

namespace store {

namespace {

// wire is the whole encoded MLS message, ref the bare reference that the MLS storage files the
// bundle under.
struct Made {
    Bytes wire;
    Bytes ref;
};

// Builds a key package of this device (lifetime from an hour ago to 84 days ahead), keeps its
// bundle in the MLS storage and gives its wire bytes and reference. Runs in the caller's
// transaction.
Result<Made> make_package(db::Connection &conn, std::int64_t now_ms, bool last_resort) {
    auto me = rooms::me(conn);
    if (!me)
        return std::unexpected(me.error());
    rooms::Provider provider(conn);
    mls::KeyPackageOptions options;
    // MLS lifetimes count seconds, hence the division. At now_ms 1,700,000,000,500 the package is
    // valid from 1,699,996,400 to 1,707,257,600. The hour in the past lets a device whose clock
    // runs a little behind accept it.
    options.lifetime =
        mls::lifetime_around(static_cast<std::uint64_t>(now_ms / 1000), 3600, 7'257'600);
    options.last_resort = last_resort;
    auto bundle = mls::make_key_package(provider.suite(), me->credential, me->key, options);
    if (!bundle)
        return std::unexpected(rooms::mls_failure("key package", bundle.error()));
    auto ref = mls::store_key_package(provider, provider.suite(), *bundle);
    if (!ref)
        return std::unexpected(rooms::mls_failure("key package", ref.error()));
    auto wire = mls::encode(mls::MLSMessage{mls::mls10, bundle->key_package});
    if (!wire)
        return std::unexpected(rooms::mls_failure("key package", wire.error()));
    return Made{std::move(*wire), std::move(*ref)};
}

// A new key package in one transaction; a last-resort one is recorded as current.
Result<Bytes> new_key_package(db::Connection &conn, bool last_resort) {
    // The same reading dates the lifetime and made_at, and a clock failure ends the call before a
    // transaction is open.
    auto now = wallclock::now_ms();
    if (!now)
        return std::unexpected(now.error());
    auto tx = db::Transaction::immediate(conn);
    if (!tx)
        return db_failure(tx.error());
    auto made = make_package(conn, *now, last_resort);
    if (!made)
        return std::unexpected(made.error());
    if (last_resort) {
        // The reference is stored with its MLS length prefix, so 32 bytes become 33, the first
        // being 0x20. last_resort_published undoes this with Reader::opaque; the two must stay in
        // step.
        mls::Writer w;
        w.opaque(made->ref);
        auto ref = std::move(w).take();
        if (!ref)
            return std::unexpected(rooms::mls_failure("key package reference", ref.error()));
        // replaced_at is left NULL, so the new package cannot be pruned while it waits to be
        // published. Several rows can be in that state until last_resort_published settles on one.
        if (auto r = conn.run("INSERT OR IGNORE INTO last_resort_packages "
                              "(hash_ref, made_at, bytes_sha256) VALUES (?1, ?2, ?3)",
                              *ref, *now, rooms::sha256_of(made->wire));
            !r)
            return db_failure(r.error());
    }
    if (auto r = tx->commit(); !r)
        return db_failure(r.error());
    return std::move(made->wire);
}

} // namespace

Result<Bytes> Store::key_package() {
    return new_key_package(conn_, false);
}

Result<Bytes> Store::last_resort_key_package() {
    return new_key_package(conn_, true);
}

Result<void> Store::last_resort_published(std::span<const std::uint8_t> wire, std::int64_t now) {
    auto tx = db::Transaction::immediate(conn_);
    if (!tx)
        return db_failure(tx.error());
    auto st = conn_.prepare("SELECT hash_ref FROM last_resort_packages WHERE bytes_sha256 = ?1");
    if (!st)
        return db_failure(st.error());
    if (auto r = st->bind(1, rooms::sha256_of(wire)); !r)
        return db_failure(r.error());
    auto row = st->step();
    if (!row)
        return db_failure(row.error());
    // Stops before any row is marked, so unknown bytes cannot retire the packages this device does
    // have.
    if (!*row)
        return std::unexpected(StoreError::db(
            "the published last-resort key package is not one this device recorded"));
    Bytes current = st->blob(0);
    // Rows that already carry a time are left alone; stamping them again would restart their grace
    // period at each publication.
    if (auto r = conn_.run("UPDATE last_resort_packages SET replaced_at = ?1 "
                           "WHERE replaced_at IS NULL AND hash_ref != ?2",
                           now, current);
        !r)
        return db_failure(r.error());
    // The confirmed package is current, even when an earlier confirmation marked it replaced
    // (it was made before that one); it must never be pruned while the relay hands it out.
    if (auto r = conn_.run("UPDATE last_resort_packages SET replaced_at = NULL WHERE hash_ref = ?1",
                           current);
        !r)
        return db_failure(r.error());

    // Collected first, so that rows are not deleted while the query is still walking the table.
    // With now at 1,000,000,000 the cutoff is 308,800,000: a package replaced exactly then stays,
    // and one replaced a millisecond earlier goes.
    std::vector<Bytes> old;
    auto q = conn_.query("SELECT hash_ref FROM last_resort_packages "
                         "WHERE replaced_at IS NOT NULL AND replaced_at < ?1",
                         now - rooms::last_resort_grace_ms);
    if (!q)
        return db_failure(q.error());
    if (auto r = q->each([&](db::Statement &s) { old.push_back(s.blob(0)); }); !r)
        return db_failure(r.error());

    rooms::Provider provider = this->provider();
    for (const auto &stored : old) {
        // Takes the length prefix off again; done() then makes sure no bytes follow the reference.
        mls::Reader r(stored);
        auto ref = r.opaque();
        auto whole = ref ? r.done() : mls::Result<void>(std::unexpected(ref.error()));
        if (!whole)
            return std::unexpected(rooms::mls_failure(
                "read an old last-resort key package's reference", whole.error()));
        // The bundle is found by the bare reference and the row below by the prefixed form. Both
        // go in this transaction, so a failure keeps the row and the bundle can still be found on
        // a later call.
        if (auto d = mls::delete_key_package(provider, *ref); !d)
            return std::unexpected(
                rooms::mls_failure("delete an old last-resort key package", d.error()));
        if (auto d = conn_.run("DELETE FROM last_resort_packages WHERE hash_ref = ?1", stored); !d)
            return db_failure(d.error());
    }
    return lift(tx->commit());
}

} // namespace store
