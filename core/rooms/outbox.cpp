/*
 * Encrypts envelopes for a room and tracks each one in an outbox row until the room has answered.
 * Sending works in one transaction: the envelope is sealed with the room's group, applied or tried
 * against the local tables, then stored as ciphertext beside its plaintext. The plaintext is kept
 * because later calls decode it to learn the kind, the target, the files and whether the room
 * changes. From there a row is listed as unsent, stamped when handed over, and moved on by the
 * answer, which deletes it, marks it accepted or failed, gives it a waiting time, or leaves it to
 * be encrypted again. Helpers that take a connection work on the caller's and leave committing to
 * the caller.
 */
#include "core/rooms/outbox.h"

#include "core/records/agent.h"
#include "core/records/quoted.h"
#include "core/rooms/apply.h"
#include "core/rooms/group.h"
#include "core/rooms/key_changes.h"
#include "core/rooms/room_sync.h"
#include "core/store/keys.h"
#include "core/store/memo.h"
#include "core/store/migrate.h"
#include "core/store/store.h"
#include "core/store/wallclock.h"
#include "mls/codec.h"

#include <limits>

namespace rooms {

namespace {

using store::StoreError;

// An envelope that cannot be encoded counts as a refusal of the request, not as a database error.
StoreError format_refusal(const message::FormatError &e) {
    return StoreError::refused(e.message());
}

// Encrypts the plaintext with the loaded group, whose advanced sending state is written
// through the provider.
store::Result<std::vector<std::uint8_t>> protect_with(Provider &provider, mls::Group &group,
                                                      std::span<const std::uint8_t> plaintext) {
    auto message = group.protect(provider, plaintext);
    if (!message)
        return std::unexpected(mls_failure("encrypt", message.error()));
    auto bytes = mls::encode(*message);
    if (!bytes)
        return std::unexpected(mls_failure("encrypt", bytes.error()));
    return std::move(*bytes);
}

} // namespace

// Encrypts without touching messages or the outbox. The signer is looked up only for its error:
// when that lookup fails, the call ends before the group is loaded or its sending state moves.
store::Result<std::vector<std::uint8_t>> encrypt_in(Provider &provider, db::Connection &conn,
                                                    std::string_view room,
                                                    std::span<const std::uint8_t> plaintext) {
    if (auto signer = me(conn); !signer)
        return std::unexpected(signer.error());
    auto group = group_in(provider, conn, room);
    if (!group)
        return std::unexpected(group.error());
    return protect_with(provider, *group, plaintext);
}

// Each kind is encrypted, but the local effect differs: a typing notice has none, a post is
// applied for good, and other kinds are applied on trial and taken back. Only the trial is undone
// here. After an error the caller must abandon its own transaction, as send_envelope does by
// returning before the commit.
store::Result<std::vector<std::uint8_t>> seal_envelope_in(Provider &provider, db::Connection &conn,
                                                          std::string_view room,
                                                          const message::Envelope &record,
                                                          std::int64_t now,
                                                          const store::IncomingCheck &suspicious) {
    auto own = identity_in(conn);
    if (!own)
        return std::unexpected(own.error());
    // Two levels are checked: the outer result tells whether the lookup worked, the inner optional
    // whether an identity exists.
    if (!*own)
        return std::unexpected(StoreError::db("this store has no identity yet"));
    // Encoding comes before the group is loaded, so an envelope that is refused here uses up no
    // sending state.
    auto encoded = message::encode(record);
    if (!encoded)
        return std::unexpected(format_refusal(encoded.error()));
    if (auto signer = me(conn); !signer)
        return std::unexpected(signer.error());
    // One load serves the encryption and the membership questions: sealing adds no member.
    auto group = group_in(provider, conn, room);
    if (!group)
        return std::unexpected(group.error());
    // This must stay ahead of the savepoint below. Inside it, the rollback would also take back
    // any group state written on this connection, and the next message would start from a sending
    // state already used.
    auto sealed = protect_with(provider, *group, *encoded);
    if (!sealed)
        return std::unexpected(sealed.error());

    const std::string &identity = (*own)->identity;
    bool is_agent = is_agent_identity(identity);
    auto views = views_of(*group);
    // The two uses below differ only in the marked flag: false for a post, true for the trial of
    // the other kinds.
    auto apply = [&](bool marked) {
        return apply_envelope_marked(conn, room, record, identity, is_agent, views.person,
                                     views.agent, views.member, now, marked, suspicious);
    };

    if (std::holds_alternative<message::Typing>(record.content))
        return sealed;
    if (std::holds_alternative<message::Post>(record.content)) {
        // These writes stay, because send_envelope next sets the delivery state on the messages
        // row with this id.
        if (auto r = apply(false); !r)
            return std::unexpected(r.error());
        return sealed;
    }
    // For the remaining kinds only the question whether the record can be applied matters now, so
    // the trial runs in a savepoint and its writes are discarded.
    if (auto r = conn.exec("SAVEPOINT seal_check"); !r)
        return std::unexpected(StoreError(r.error()));
    // The result is held until after the rollback, so a failed trial also leaves no open savepoint
    // behind.
    auto checked = apply(true);
    // ROLLBACK TO undoes the writes but keeps the savepoint on the stack; RELEASE then removes it.
    if (auto r = conn.exec("ROLLBACK TO seal_check; RELEASE seal_check"); !r)
        return std::unexpected(StoreError(r.error()));
    if (!checked)
        return std::unexpected(checked.error());
    return sealed;
}

} // namespace rooms

namespace room_sync {

namespace {

using store::StoreError;

} // namespace

// Decoding can fail, succeed with NeedsNewer, or give an envelope. The first two become errors
// that name the message.
store::Result<message::Envelope> read_waiting(std::string_view local_id, const Bytes &content) {
    auto decoded = message::decode(std::span<const std::uint8_t>(content));
    if (!decoded)
        return std::unexpected(StoreError::db("the waiting message " + std::string(local_id) +
                                              " is damaged: " + decoded.error().text()));
    if (std::holds_alternative<message::NeedsNewer>(*decoded))
        return std::unexpected(StoreError::db("the waiting message " + std::string(local_id) +
                                              " needs a newer quendal"));
    // std::get would throw on NeedsNewer, so the check above has to come first.
    return std::get<message::Envelope>(std::move(*decoded));
}

// Gives the kind word and, for an edit, delete, reaction or seen mark, the id it points at.
// Missing content is taken to be a post without a target, which answered relies on when it decides
// how to settle a row. For example, an edit of "m1" yields the target "m1", while a post yields
// none.
store::Result<Described> describe_message(const std::optional<Bytes> &content,
                                          std::string_view local_id, std::string_view room) {
    if (!content)
        return Described{"post", std::nullopt};
    auto decoded = message::decode(std::span<const std::uint8_t>(*content));
    if (!decoded)
        return std::unexpected(StoreError::db("the failed message " + std::string(local_id) +
                                              " in " + std::string(room) +
                                              " is damaged: " + decoded.error().text()));
    if (std::holds_alternative<message::NeedsNewer>(*decoded))
        return std::unexpected(StoreError::db("the failed message " + std::string(local_id) +
                                              " in " + std::string(room) +
                                              " needs a newer quendal"));
    const auto &c = std::get<message::Envelope>(*decoded).content;
    std::optional<std::string> target;
    if (const auto *e = std::get_if<message::Edit>(&c))
        target = e->target;
    else if (const auto *d = std::get_if<message::Delete>(&c))
        target = d->target;
    else if (const auto *r = std::get_if<message::React>(&c))
        target = r->target;
    else if (const auto *s = std::get_if<message::Seen>(&c))
        target = s->target;
    return Described{std::string(message::kind_word(c)), std::move(target)};
}

// Collects file references from one of two places: the store's file records when the row has no
// content, otherwise the decoded post. Kinds other than a post give an empty list, and content
// that cannot be decoded is an error.
store::Result<std::vector<std::string>> files_in(db::Connection &conn, std::string_view room,
                                                 std::string_view local_id,
                                                 const std::optional<Bytes> &content) {
    std::vector<std::string> out;
    if (!content) {
        auto files = store::files_of(conn, room, local_id);
        if (!files)
            return std::unexpected(files.error());
        for (auto &f : *files)
            out.push_back(std::move(f.ref));
        return out;
    }
    auto record = read_waiting(local_id, *content);
    if (!record)
        return std::unexpected(record.error());
    if (auto *post = std::get_if<message::Post>(&record->content))
        for (auto &f : post->files)
            out.push_back(std::move(f.ref));
    return out;
}

// Decides whether a waiting message changes the room; only a room statement can. It does when no
// name is stored yet or when the name or description differs. A statement repeating the stored
// values counts only if this device's person is the owner or an admin. With "Den" stored and no
// description, "Den" plus a description gives true at once, while plain "Den" goes on to the role
// check.
store::Result<bool> marks_room_change_in(rooms::Provider &provider, db::Connection &conn,
                                         std::string_view room, std::string_view local_id,
                                         const std::optional<Bytes> &content) {
    if (!content)
        return false;
    auto record = read_waiting(local_id, *content);
    if (!record)
        return std::unexpected(record.error());
    const auto *statement = std::get_if<message::Room>(&record->content);
    if (!statement)
        return false;

    struct Stored {
        std::string name;
        std::optional<std::string> description;
    };
    auto st = conn.query("SELECT name, description FROM room_names WHERE room = ?1", room);
    if (!st)
        return std::unexpected(StoreError(st.error()));
    auto row = st->step();
    if (!row)
        return std::unexpected(StoreError(row.error()));
    if (!*row)
        return true;
    Stored stored{st->text(0), st->opt_text(1)};
    // Comparing optionals makes an absent description differ from an empty one.
    if (stored.name != statement->name || stored.description != statement->description)
        return true;

    // Only a statement that repeats the stored values gets this far, so the membership and role
    // lookups are skipped for real changes. Without an identity or roles the answer is false.
    auto own = rooms::identity_in(conn);
    if (!own)
        return std::unexpected(own.error());
    if (!*own)
        return false;
    std::string person = std::string(rooms::person_of((*own)->identity));
    auto present = rooms::person_member_closure(provider, conn, room);
    if (!present)
        return std::unexpected(present.error());
    auto roles = store::effective_roles_now_in(conn, room, *present);
    if (!roles)
        return std::unexpected(roles.error());
    if (!*roles)
        return false;
    return (*roles)->owner == person ||
           std::ranges::find((*roles)->admins, person) != (*roles)->admins.end();
}

} // namespace room_sync

namespace store {

namespace {

template <class T> Result<T> db_fail_as(const db::Error &e) {
    return std::unexpected(StoreError(e));
}

// a + b for b >= 0, held at the largest time instead of overflowing.
std::int64_t later_by(std::int64_t a, std::int64_t b) {
    // The limit is tested before adding, since signed overflow is undefined. With a five below the
    // maximum and b = 10, a is above maximum - 10, so the maximum is returned; with a = 1000 and b
    // = 500 the sum 1500 is.
    if (b > 0 && a > std::numeric_limits<std::int64_t>::max() - b)
        return std::numeric_limits<std::int64_t>::max();
    return a + b;
}

// The room's entries not yet accepted or failed, oldest first.
Result<std::vector<room_sync::Outgoing>>
unsent_entries(db::Connection &conn, rooms::Provider provider, std::string_view room) {
    // Carries the raw content and kind beside the entry, because files and the room mark are
    // worked out by further queries after the rows have been read.
    struct Row {
        room_sync::Outgoing entry;
        bool change;
        std::optional<Bytes> content;
    };
    // Neither sent_at nor waiting_until filters a row out: an entry already handed over is still
    // listed with unanswered set, and one told to wait is listed with its time. Ordering by
    // local_id as well keeps entries created in the same millisecond in a steady order.
    auto rows = conn.rows(
        "SELECT local_id, kind, bytes, welcome, content, created_at, waiting_until, "
        "sent_at IS NOT NULL FROM outbox WHERE room = ?1 AND accepted_seq IS NULL AND "
        "failed_reason IS NULL "
        "ORDER BY created_at, local_id",
        [](db::Statement &st) {
            Row r;
            r.entry.local_id = st.text(0);
            r.change = st.text(1) == "change";
            r.entry.bytes = st.blob(2);
            r.entry.welcome = st.opt_blob(3);
            r.content = st.opt_blob(4);
            r.entry.created_at = st.int64(5);
            r.entry.waiting_until = st.opt_int64(6);
            r.entry.unanswered = st.int64(7) != 0;
            return r;
        },
        room);
    if (!rows)
        return db_fail_as<std::vector<room_sync::Outgoing>>(rows.error());
    std::vector<room_sync::Outgoing> out;
    for (auto &r : *rows) {
        if (r.change) {
            r.entry.change = true;
        } else {
            // Only messages are decoded; a key change is just flagged. One message whose content
            // cannot be decoded fails the whole list, not just its own entry.
            auto files = room_sync::files_in(conn, room, r.entry.local_id, r.content);
            if (!files)
                return std::unexpected(files.error());
            r.entry.files = std::move(*files);
            // The mark is worked out at each listing against the names and roles stored at that
            // moment, so it can differ between two calls for the same entry.
            auto mark =
                room_sync::marks_room_change_in(provider, conn, room, r.entry.local_id, r.content);
            if (!mark)
                return std::unexpected(mark.error());
            r.entry.room_change = *mark;
        }
        out.push_back(std::move(r.entry));
    }
    return out;
}

} // namespace

// Seals the envelope and queues it in one transaction; a return before the commit queues nothing.
// The returned bytes equal those in the outbox row, except for a typing notice, which gets no row.
Result<Bytes> Store::send_envelope(std::string_view room, const message::Envelope &given,
                                   std::int64_t now, const IncomingCheck &suspicious) {
    // A post carries when it was written, for the other devices to show.
    message::Envelope record = given;
    // Set before sealing, so the ciphertext and the stored content carry the same time. A time
    // already given is kept.
    if (auto *post = std::get_if<message::Post>(&record.content); post && !post->written)
        post->written = now;
    // An immediate transaction takes the write lock at once, so no other writer can claim the same
    // id between the check and the insert.
    auto tx = db::Transaction::immediate(conn_);
    if (!tx)
        return db_fail_as<Bytes>(tx.error());
    // Both tables are needed. An edit or reaction waiting here has only its outbox row, since its
    // trial was rolled back, while an accepted post has lost its outbox row and remains only in
    // messages.
    auto taken = conn_.query_int(
        "SELECT 1 FROM messages WHERE id = ?1 UNION ALL SELECT 1 FROM outbox WHERE local_id = ?1",
        record.id);
    if (!taken)
        return db_fail_as<Bytes>(taken.error());
    if (*taken)
        return std::unexpected(StoreError::refused("the id " + record.id +
                                                   " is already used on this device; make ids "
                                                   "with message::new_id"));
    rooms::Provider provider = this->provider();
    auto sealed = rooms::seal_envelope_in(provider, conn_, room, record, now, suspicious);
    if (!sealed)
        return std::unexpected(sealed.error());
    // A typing notice is not queued, so it is never listed again and answered would find no row
    // for it.
    if (!std::holds_alternative<message::Typing>(record.content)) {
        auto encoded = message::encode(record);
        if (!encoded)
            return std::unexpected(StoreError::refused(encoded.error().message()));
        // Only a post has kept the messages row made while sealing; the trial of other kinds left
        // nothing to mark.
        if (std::holds_alternative<message::Post>(record.content))
            if (auto r =
                    conn_.run("UPDATE messages SET delivery = 'waiting' WHERE id = ?1", record.id);
                !r)
                return db_fail_as<Bytes>(r.error());
        if (auto r = conn_.run("INSERT INTO outbox (local_id, room, kind, bytes, bytes_hash, "
                               "content, created_at) VALUES (?1, ?2, 'message', ?3, ?4, ?5, ?6)",
                               record.id, room, *sealed, outbox_bytes_hash(*sealed), *encoded, now);
            !r)
            return db_fail_as<Bytes>(r.error());
    }
    if (auto r = tx->commit(); !r)
        return db_fail_as<Bytes>(r.error());
    return std::move(*sealed);
}

// Builds a post and hands it to send_envelope. The colon is kept for received messages, so "a1" is
// accepted and "lobby:7" is rejected, which keeps the two kinds of id apart.
Result<Bytes> Store::send_message_with_mentions(std::string_view room, std::string_view local_id,
                                                std::string_view text,
                                                const std::vector<message::Mention> &mentions,
                                                std::int64_t now, const IncomingCheck &suspicious) {
    if (local_id.empty() || local_id.find(':') != std::string_view::npos)
        return std::unexpected(StoreError::db(
            "a local id is not empty and has no ':' (received messages use room:place): " +
            quoted::quote(local_id)));
    message::Post post;
    post.text = std::string(text);
    post.mentions = mentions;
    return send_envelope(room, message::Envelope{std::string(local_id), std::move(post)}, now,
                         suspicious);
}

Result<std::vector<room_sync::Outgoing>> Store::outbox(std::string_view room) {
    // An empty outbox stays empty until the database changes.
    return remembered_none(conn_, memo(), RoomFact::outbox_waits, room,
                           [&] { return unsent_entries(conn_, provider(), room); });
}

// Settles one outbox row by the room's answer and tells the caller what to do next. The row must
// exist and be neither failed nor accepted. All writes share one transaction, so an error at any
// step leaves the row as it was, including its sent_at.
Result<room_sync::Next> Store::answered(std::string_view room, std::string_view local_id,
                                        const room_sync::Answer &answer) {
    using room_sync::Next;
    auto tx = db::Transaction::immediate(conn_);
    if (!tx)
        return db_fail_as<Next>(tx.error());
    struct Entry {
        bool change;
        std::optional<std::int64_t> accepted;
        std::optional<std::string> failed;
    };
    auto entry = conn_.row(
        "SELECT kind, accepted_seq, failed_reason FROM outbox WHERE room = ?1 AND local_id = ?2",
        [](db::Statement &st) {
            return Entry{st.text(0) == "change", st.opt_int64(1), st.opt_text(2)};
        },
        room, local_id);
    if (!entry)
        return db_fail_as<Next>(entry.error());
    std::string id(local_id);
    if (!*entry)
        return std::unexpected(StoreError::db("nothing called " + id + " waits in the outbox of " +
                                              std::string(room)));
    if ((*entry)->failed)
        return std::unexpected(StoreError::refused(id + " was marked failed in room " +
                                                   std::string(room) +
                                                   "; try it again or discard it before the "
                                                   "room answers"));
    // This catches a second answer for a key change or a message other than a post, whose rows
    // outlive acceptance. An accepted post is already deleted, so a second answer for it ends in
    // the "nothing called" error above.
    if ((*entry)->accepted)
        return std::unexpected(
            StoreError::db(id + " was already accepted at place " +
                           std::to_string(static_cast<std::uint64_t>(*(*entry)->accepted)) +
                           "; it waits only for reading to reach it"));
    bool change = (*entry)->change;
    rooms::Provider provider = this->provider();
    // Whatever the answer is, the entry is no longer unanswered, so the next listing must not show
    // it as such.
    if (auto r = conn_.run("UPDATE outbox SET sent_at = NULL WHERE local_id = ?1", local_id); !r)
        return db_fail_as<Next>(r.error());

    // Discards the room's pending state and the row together; removing just one would leave the
    // group and the outbox disagreeing.
    auto drop_change = [&]() -> Result<void> {
        if (auto r = rooms::discard_in(provider, conn_, room); !r)
            return r;
        return lift(conn_.run("DELETE FROM outbox WHERE local_id = ?1", local_id));
    };
    // Keeps the row but takes it off the unsent list by giving it a place. Recording the place in
    // own_entries ignores a duplicate, so a place already noted there is no error.
    auto accept_at = [&](std::uint64_t seq) -> Result<void> {
        // Database integers are signed, so the place is stored with the same bits and cast back
        // when shown: the largest unsigned value is stored as -1 and converts back unchanged.
        auto place = static_cast<std::int64_t>(seq);
        if (auto r = conn_.run("UPDATE outbox SET accepted_seq = ?1 WHERE local_id = ?2", place,
                               local_id);
            !r)
            return db_fail_as<void>(r.error());
        return lift(conn_.run("INSERT OR IGNORE INTO own_entries (room, seq) VALUES (?1, ?2)", room,
                              place));
    };

    // A lambda lets each kind of answer return early while the commit stays in one place after it.
    auto settle = [&]() -> Result<Next> {
        if (const auto *a = std::get_if<room_sync::Answer::Accepted>(&answer)) {
            if (!change) {
                auto content = conn_.row(
                    "SELECT content FROM outbox WHERE local_id = ?1",
                    [](db::Statement &st) { return st.opt_blob(0); }, local_id);
                if (!content)
                    return db_fail_as<Next>(content.error());
                // A missing row and a null content both become an empty optional here, which
                // describe_message reports as a post.
                auto described =
                    room_sync::describe_message(content->value_or(std::nullopt), local_id, room);
                if (!described)
                    return std::unexpected(described.error());
                // A post was fully applied when it was sent, so acceptance finishes it: it is
                // marked sent, its row goes, and its place is recorded as our own. Other kinds
                // were only tried then, so they fall through to accept_at and keep their row until
                // reading reaches that place.
                if (described->kind == "post") {
                    if (auto r = conn_.run("UPDATE messages SET delivery = 'sent' WHERE id = ?1",
                                           local_id);
                        !r)
                        return db_fail_as<Next>(r.error());
                    if (auto r = conn_.run("DELETE FROM outbox WHERE local_id = ?1", local_id); !r)
                        return db_fail_as<Next>(r.error());
                    if (auto r = conn_.run(
                            "INSERT OR IGNORE INTO own_entries (room, seq) VALUES (?1, ?2)", room,
                            static_cast<std::int64_t>(a->seq));
                        !r)
                        return db_fail_as<Next>(r.error());
                    return Next::Accepted{};
                }
            }
            if (auto r = accept_at(a->seq); !r)
                return std::unexpected(r.error());
            return Next::Accepted{};
        }
        // A stale message keeps its row and old ciphertext, and the caller is told to encrypt it
        // again. A stale key change is dropped instead.
        if (std::holds_alternative<room_sync::Answer::Stale>(answer)) {
            if (!change)
                return Next::EncryptAgain{};
            if (auto r = drop_change(); !r)
                return std::unexpected(r.error());
            return Next::ChangeDropped{};
        }
        if (const auto *w = std::get_if<room_sync::Answer::RetryAfter>(&answer)) {
            auto now = wallclock::now_ms();
            if (!now)
                return std::unexpected(now.error());
            // The wait is turned into a point in time by this device's clock: at 1000 with a wait
            // of 500 the entry waits until 1500. The row stays unsent.
            std::int64_t until = later_by(*now, w->ms);
            if (auto r = conn_.run("UPDATE outbox SET waiting_until = ?1 WHERE local_id = ?2",
                                   until, local_id);
                !r)
                return db_fail_as<Next>(r.error());
            return Next::WaitUntil{until};
        }
        // The remaining alternative is assumed to be Refused; std::get throws if Answer gains
        // another kind that has no branch above.
        const auto &refused = std::get<room_sync::Answer::Refused>(answer);
        if (change) {
            if (auto r = drop_change(); !r)
                return std::unexpected(r.error());
        } else {
            // A refused message is marked failed with its reason rather than deleted, so that it
            // can be tried again or discarded; a refused key change is dropped.
            auto now = wallclock::now_ms();
            if (!now)
                return std::unexpected(now.error());
            if (auto r = room_sync::mark_failed_in(conn_, local_id, refused.reason, *now); !r)
                return std::unexpected(r.error());
        }
        return Next::Refused{refused.reason};
    };

    // An error leaves before the commit, which also gives up the cleared sent_at and any partial
    // writes.
    auto next = settle();
    if (!next)
        return next;
    if (auto r = tx->commit(); !r)
        return db_fail_as<Next>(r.error());
    return next;
}

// Stamps the row as handed over, which makes the listing show it as unanswered until answered
// clears the stamp. It does not look at whether the row is accepted or failed.
Result<void> Store::sending(std::string_view room, std::string_view local_id, std::int64_t now) {
    auto r = conn_.run("UPDATE outbox SET sent_at = ?1 WHERE room = ?2 AND local_id = ?3", now,
                       room, local_id);
    if (!r)
        return db_fail_as<void>(r.error());
    // An update that matches no row is not a database error, so the count of changed rows is what
    // reveals an unknown id or the wrong room.
    if (conn_.changes() == 0)
        return std::unexpected(StoreError::db("nothing called " + std::string(local_id) +
                                              " waits in the outbox of " + std::string(room)));
    return {};
}

// Lists refused messages by time of failure, then by id. Key changes are filtered out, and a
// message that cannot be decoded makes the whole call fail.
Result<std::vector<room_sync::Failed>> Store::failed(std::string_view room) {
    struct Row {
        std::string local_id;
        std::optional<Bytes> content;
        std::string reason;
        std::int64_t at;
    };
    auto rows = conn_.rows(
        "SELECT local_id, content, failed_reason, failed_at FROM outbox WHERE room = ?1 AND "
        "kind = 'message' AND failed_reason IS NOT NULL ORDER BY failed_at, local_id",
        [](db::Statement &st) {
            return Row{st.text(0), st.opt_blob(1), st.text(2), st.int64(3)};
        },
        room);
    if (!rows)
        return db_fail_as<std::vector<room_sync::Failed>>(rows.error());
    std::vector<room_sync::Failed> out;
    for (auto &r : *rows) {
        auto described = room_sync::describe_message(r.content, r.local_id, room);
        if (!described)
            return std::unexpected(described.error());
        out.push_back(room_sync::Failed{std::move(r.local_id), std::move(described->kind),
                                        std::move(described->target), std::move(r.reason), r.at});
    }
    return out;
}

// For a post sent from here this reads 'waiting' after send_envelope and 'sent' once answered has
// taken its acceptance. Other kinds queued here get no delivery state of their own.
Result<std::optional<std::string>> Store::delivery(std::string_view message_id) {
    return lift(conn_.query_text("SELECT delivery FROM messages WHERE id = ?1", message_id));
}

} // namespace store
