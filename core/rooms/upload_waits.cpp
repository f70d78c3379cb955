/*
 * Keeps posts whose files are still being uploaded, from queueing until they are sealed into the
 * outbox or marked as failed. queue_upload_wait stores the post as a visible message together with
 * its wait and file rows, record_waiting_upload fills in a file's ref, and seal_upload_wait turns
 * the post into an outbox entry once no ref is missing. One post id links the rows in messages,
 * upload_waits, upload_wait_files and later outbox. Queueing, sealing and failing each run in one
 * transaction that is committed last, so an early return leaves the stored state as it was.
 */
#include "core/rooms/upload_waits.h"

#include "core/rooms/outbox.h"
#include "core/store/keys.h"
#include "core/store/messages.h"
#include "core/store/migrate.h"

namespace store {

namespace {

Result<void> upload_waits_run(db::Connection &conn, std::string_view sql, const auto &...args) {
    return lift(conn.run(sql, args...));
}

} // namespace

// For post p1 and index 2 this gives waiting-uploads/p1-2.sealed under the store's files
// directory. It only builds the path and creates nothing on disk.
std::filesystem::path waiting_upload_path(const Store &store, std::string_view post,
                                          std::size_t index) {
    return store.files_dir() / "waiting-uploads" /
           (std::string(post) + "-" + std::to_string(index) + ".sealed");
}

// The time passed as now becomes both the message's sent_at and the wait's created_at, and sealing
// later uses the latter. The caller chooses the post id, which must be unused on this device.
Result<void> queue_upload_wait(Store &store, std::string_view room, std::string_view post,
                               std::string_view text, const std::vector<message::Mention> &mentions,
                               const std::vector<WaitingFile> &files, std::int64_t now) {
    auto &conn = store.conn();
    // An immediate transaction takes the write lock at once, so no other writer can use the id or
    // remove the room between the checks and the inserts.
    auto tx = db::Transaction::immediate(conn);
    if (!tx)
        return db_failure(tx.error());
    auto known = lift(conn.query_int("SELECT 1 FROM rooms WHERE id = ?1", room));
    if (!known)
        return std::unexpected(known.error());
    if (!*known)
        return std::unexpected(
            StoreError::refused("room " + std::string(room) + " is not on this device"));
    // The id is looked up in three tables because the post passes through all of them under the
    // same id. A clash with an outbox entry would otherwise show only when the post is sealed.
    auto taken = lift(conn.query_int("SELECT 1 FROM messages WHERE id = ?1 UNION ALL SELECT 1 FROM "
                                     "outbox WHERE local_id = ?1 UNION ALL SELECT 1 FROM "
                                     "upload_waits WHERE post_id = ?1",
                                     post));
    if (!taken)
        return std::unexpected(taken.error());
    if (*taken)
        return std::unexpected(StoreError::refused("the id " + std::string(post) +
                                                   " is already used on this device; make ids "
                                                   "with message::new_id"));
    // Two things can go wrong here: the lookup itself fails, or it works and finds no identity.
    // Without one the message would have no author.
    auto own = rooms::identity_in(conn);
    if (!own)
        return std::unexpected(own.error());
    if (!*own)
        return std::unexpected(StoreError::db("this store has no identity yet"));

    Message shown;
    shown.id = std::string(post);
    shown.room = std::string(room);
    shown.author = (*own)->identity;
    shown.sent_at = now;
    shown.text = std::string(text);
    shown.delivery = Delivery::Waiting;
    if (auto r = insert_new_message(conn, shown); !r)
        return std::unexpected(r.error());
    // The mentions are stored with the visible message and not with the wait; seal_upload_wait
    // reads them back from there.
    if (auto r = insert_mentions(conn, room, post, mentions); !r)
        return r;
    if (auto r = upload_waits_run(
            conn, "INSERT INTO upload_waits (post_id, room, created_at) VALUES (?1, ?2, ?3)", post,
            room, now);
        !r)
        return r;
    // A file's position in the list becomes its idx, the number record_waiting_upload later uses
    // to find it. A file that already has a ref is stored with it and counts as uploaded.
    for (std::size_t i = 0; i < files.size(); ++i) {
        const auto &f = files[i];
        if (auto r = upload_waits_run(
                conn,
                "INSERT INTO upload_wait_files (post_id, idx, name, type, plain_size, "
                "sealed_size, key, sha256, ref) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
                post, static_cast<std::int64_t>(i), f.name, f.type,
                static_cast<std::int64_t>(f.plain_size), static_cast<std::int64_t>(f.sealed_size),
                f.key, f.sha256, f.ref);
            !r)
            return r;
    }
    return lift(tx->commit());
}

namespace {

// Sorted by idx, which restores the order the files were queued in. A ref that is not set comes
// back as an empty optional, and sealing relies on that to tell which uploads are missing.
Result<std::vector<WaitingFile>> upload_wait_files_of(db::Connection &conn, std::string_view post) {
    return lift(conn.rows(
        "SELECT name, type, plain_size, sealed_size, key, sha256, ref FROM upload_wait_files "
        "WHERE post_id = ?1 ORDER BY idx",
        [](db::Statement &st) {
            return WaitingFile{st.text(0),
                               st.text(1),
                               static_cast<std::uint64_t>(st.int64(2)),
                               static_cast<std::uint64_t>(st.int64(3)),
                               st.text(4),
                               st.text(5),
                               st.opt_text(6)};
        },
        post));
}

} // namespace

Result<std::vector<UploadWait>> upload_waits(Store &store, std::string_view room) {
    auto &conn = store.conn();
    // Waits with the same created_at are sorted by post id, so the order stays the same from call
    // to call.
    auto waits = lift(conn.rows(
        "SELECT post_id, room, created_at FROM upload_waits WHERE room = ?1 "
        "ORDER BY created_at, post_id",
        [](db::Statement &st) {
            // The file list starts empty and is filled by the loop below, one query per wait.
            return UploadWait{st.text(0), st.text(1), st.int64(2), {}};
        },
        room));
    if (!waits)
        return std::unexpected(waits.error());
    for (auto &w : *waits) {
        auto files = upload_wait_files_of(conn, w.post);
        if (!files)
            return std::unexpected(files.error());
        w.files = std::move(*files);
    }
    return std::move(*waits);
}

Result<std::vector<std::string>> rooms_with_upload_waits(Store &store) {
    return lift(store.conn().rows("SELECT DISTINCT room FROM upload_waits ORDER BY room",
                                  [](db::Statement &st) { return st.text(0); }));
}

// The result has an entry only for posts with at least one file, since the join drops waits
// without file rows.
Result<std::map<std::string, std::vector<message::FileRef>>> waiting_files(Store &store,
                                                                           std::string_view room) {
    std::map<std::string, std::vector<message::FileRef>> out;
    auto rows = lift(store.conn().rows(
        "SELECT f.post_id, f.name, f.type, f.plain_size, '', f.key, f.sha256 "
        "FROM upload_waits w JOIN upload_wait_files f ON f.post_id = w.post_id "
        "WHERE w.room = ?1 ORDER BY f.post_id, f.idx",
        [](db::Statement &st) {
            // Column 4 is the fixed empty text of the query and stands where a FileRef has its
            // ref. It is empty even for a file whose upload is already recorded, so these entries
            // serve to show a file and not to fetch it.
            return std::pair{st.text(0), message::FileRef{st.text(1), st.text(2),
                                                          static_cast<std::uint64_t>(st.int64(3)),
                                                          st.text(4), st.text(5), st.text(6)}};
        },
        room));
    if (!rows)
        return std::unexpected(rows.error());
    for (auto &[post, file] : *rows)
        out[post].push_back(std::move(file));
    return out;
}

// The index is the file's position in the list given to queue_upload_wait. If the wait has been
// sealed or failed meanwhile, no row matches and nothing changes.
Result<void> record_waiting_upload(Store &store, std::string_view post, std::size_t index,
                                   std::string_view ref) {
    return upload_waits_run(store.conn(),
                            "UPDATE upload_wait_files SET ref = ?3 WHERE post_id = ?1 AND idx = ?2",
                            post, static_cast<std::int64_t>(index), ref);
}

// Everything that can be checked beforehand is checked before the first delete: the wait exists,
// the message is still there, every file has a ref and the post can be encoded. A post queued
// without files passes the ref check at once.
Result<void> seal_upload_wait(Store &store, std::string_view room, std::string_view post,
                              const IncomingCheck &suspicious) {
    auto &conn = store.conn();
    auto tx = db::Transaction::immediate(conn);
    if (!tx)
        return db_failure(tx.error());
    const std::string id(post);
    auto created = lift(conn.query_int(
        "SELECT created_at FROM upload_waits WHERE post_id = ?1 AND room = ?2", post, room));
    if (!created)
        return std::unexpected(created.error());
    // This tests whether a row was found, not its value, so a created_at of 0 still counts as a
    // wait.
    if (!*created)
        return std::unexpected(StoreError::db(id + " waits for no uploads"));
    auto files = upload_wait_files_of(conn, post);
    if (!files)
        return std::unexpected(files.error());
    // The text is stored only in the visible message. If that row is gone there is nothing left to
    // seal, and the answer is the same as for a missing wait.
    auto shown =
        lift(conn.query_text("SELECT text FROM messages WHERE id = ?1 AND room = ?2", post, room));
    if (!shown)
        return std::unexpected(shown.error());
    if (!*shown)
        return std::unexpected(StoreError::db(id + " waits for no uploads"));
    auto mentions = lift(conn.rows(
        "SELECT person, agent_id FROM mentions WHERE message_id = ?1 ORDER BY idx",
        [](db::Statement &st) {
            return message::Mention{st.text(0), st.opt_text(1)};
        },
        post));
    if (!mentions)
        return std::unexpected(mentions.error());

    message::Post complete;
    complete.text = std::move(**shown);
    complete.mentions = std::move(*mentions);
    complete.written = **created; // written when it was queued, not when its files were up
    for (auto &f : *files) {
        // One missing ref stops the whole post: with two files and only the first uploaded,
        // nothing is sealed and the wait stays for a later call.
        if (!f.ref)
            return std::unexpected(StoreError::db(id + " still has files to upload"));
        complete.files.push_back({f.name, f.type, f.plain_size, *f.ref, f.key, f.sha256});
    }
    const message::Envelope record{id, std::move(complete)};
    // Encoded before the visible row is deleted, so a post that cannot be encoded is refused
    // without any write. The same text later fills the outbox's content column.
    auto encoded = message::encode(record);
    if (!encoded)
        return std::unexpected(StoreError::refused(encoded.error().message()));

    // The shown row makes way for the one the rules store from the sealed post.
    if (auto r = delete_mentions(conn, room, post); !r)
        return r;
    if (auto r = delete_search_rows(conn, post); !r)
        return r;
    if (auto r =
            upload_waits_run(conn, "DELETE FROM messages WHERE id = ?1 AND room = ?2", post, room);
        !r)
        return r;
    rooms::Provider provider = store.provider();
    auto sealed = rooms::seal_envelope_in(provider, conn, room, record, **created, suspicious);
    if (!sealed)
        return std::unexpected(sealed.error());
    // The row just stored by sealing belongs to a post that has yet to leave the outbox, so it is
    // set back to waiting.
    if (auto r =
            upload_waits_run(conn, "UPDATE messages SET delivery = 'waiting' WHERE id = ?1", post);
        !r)
        return r;
    // bytes holds the sealed message with its hash beside it, content the encoding from before
    // sealing. created_at is the time of queueing, so the wait for uploads does not make the post
    // look newer.
    if (auto r =
            upload_waits_run(conn,
                             "INSERT INTO outbox (local_id, room, kind, bytes, bytes_hash, "
                             "content, created_at) VALUES (?1, ?2, 'message', ?3, ?4, ?5, ?6)",
                             post, room, *sealed, outbox_bytes_hash(*sealed), *encoded, **created);
        !r)
        return r;
    // Done in the same transaction as the outbox insert. If the wait outlived it, the post would
    // be both queued for sending and still listed as waiting for uploads.
    if (auto r = forget_upload_wait_in(conn, post); !r)
        return r;
    return lift(tx->commit());
}

// The message stays visible with its text and mentions, marked as failed. Its wait rows go, so a
// later seal_upload_wait for this post is refused. Sealed files on disk are not touched here.
Result<void> fail_upload_wait(Store &store, std::string_view room, std::string_view post) {
    auto &conn = store.conn();
    auto tx = db::Transaction::immediate(conn);
    if (!tx)
        return db_failure(tx.error());
    if (auto r = upload_waits_run(
            conn, "UPDATE messages SET delivery = 'failed' WHERE id = ?1 AND room = ?2", post,
            room);
        !r)
        return r;
    if (auto r = forget_upload_wait_in(conn, post); !r)
        return r;
    return lift(tx->commit());
}

// Opens no transaction of its own, so the caller must hold one to have both deletes succeed or
// fail together. The file rows go first, so none is left pointing at a wait that no longer exists.
Result<void> forget_upload_wait_in(db::Connection &conn, std::string_view post) {
    if (auto r = upload_waits_run(conn, "DELETE FROM upload_wait_files WHERE post_id = ?1", post);
        !r)
        return r;
    return upload_waits_run(conn, "DELETE FROM upload_waits WHERE post_id = ?1", post);
}

} // namespace store
