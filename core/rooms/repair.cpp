/*
 * Replaces a room's MLS group with a fresh one after a key change that some devices could not
 * follow, using a secret that devices saved just before that change. The repairing device builds
 * the new group in start_repair and parks it in pending_repairs; finish_repair moves the room over
 * to it, and drop_repair throws it away. A device that is stuck goes through join_repair, which
 * matches a Welcome against its row in waiting_repairs before it switches. The saved secret ties
 * both sides together: it enters the new group as a pre-shared key, and the member list saved with
 * it limits who may come back. The functions ending in _in open no transaction of their own, so a
 * caller that writes through them has to commit only after they succeed.
 */
#include "core/rooms/repair.h"

#include "core/rooms/welcomes.h"

#include "core/records/agent.h"
#include "core/records/json.h"
#include "core/rooms/group.h"
#include "core/rooms/key_changes.h"
#include "core/rooms/room_check.h"
#include "core/store/keys.h"
#include "core/store/memo.h"
#include "core/store/store.h"
#include "core/store/wallclock.h"
#include "mls/codec.h"
#include "mls/framing.h"
#include "mls/key_package.h"
#include "mls/welcome.h"

#include <algorithm>
#include <ctime>

namespace {

using store::StoreError;

// Covers missing or unreadable data, failed encodings and steps taken in the wrong state, such as
// finishing a repair that was not started.
std::unexpected<StoreError> repair_damaged(std::string text) {
    return std::unexpected(StoreError::db(std::move(text)));
}

// A refusal is a different kind of error from repair_damaged, so a caller can tell a step that the
// rules forbid, such as bringing in an outsider, from data that is missing or broken.
std::unexpected<StoreError> refuse_rule(std::string text) {
    return std::unexpected(StoreError::refused(std::move(text)));
}

constexpr std::string_view agent_key_refusal = "an agent key does not change who is in a room";

// SQLite integers are signed 64-bit. Places keep their order in the database up to 2^63 - 1; a
// larger one would turn negative and sort first.
std::int64_t as_int(std::uint64_t v) {
    return static_cast<std::int64_t>(v);
}

// The span borrows the text's memory, so the text must outlive each use of it. A temporary string
// passed in lasts until the end of the full expression, which is enough for the call in
// repair_secret_of.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t *>(text.data()), text.size()};
}

// Room "r1" at place 7 gives "r1:7". The part after the last colon is only digits, so a colon
// inside a room name cannot make two pairs look alike. Both the exporter context and the PSK id
// are built on this text, so devices must agree on its form.
std::string place_text(std::string_view room, std::uint64_t place) {
    return std::string(room) + ":" + std::to_string(place);
}

// A compact JSON array of texts; the writer's description when it cannot be written.
std::expected<std::string, std::string> write_texts(std::span<const std::string> texts) {
    // The JSON library reports trouble by throwing, while callers here look only at the returned
    // value, so exceptions stop at this function.
    try {
        json::Ordered out = json::Ordered::array();
        for (const auto &t : texts)
            out.push_back(t);
        return json::write(out);
    } catch (const std::exception &e) {
        return std::unexpected(std::string(e.what()));
    }
}

// A JSON array of texts; the reader's description, or the rule broken, when it is not one.
std::expected<std::vector<std::string>, std::string> read_texts(std::string_view text) {
    auto parsed = json::parse(text);
    if (!parsed)
        return std::unexpected(parsed.error().text);
    // Valid JSON can still be the wrong shape: {"a":1} parses but is refused here.
    if (!parsed->is_array())
        return std::unexpected(std::string("not a list"));
    std::vector<std::string> out;
    for (const auto &e : *parsed) {
        // One bad entry fails the whole list instead of being skipped, because a shortened member
        // list would change who may take part in a repair.
        if (!e.is_string())
            return std::unexpected(std::string("an entry is not a text"));
        out.push_back(e.get<std::string>());
    }
    return out;
}

std::string joined(std::span<const std::string> texts) {
    std::string out;
    for (const auto &t : texts) {
        if (!out.empty())
            out += ", ";
        out += t;
    }
    return out;
}

// Identities match only as exact text. The search is linear, so checking one list against another
// costs the product of their lengths.
bool contains(std::span<const std::string> list, std::string_view id) {
    return std::ranges::find(list, id) != list.end();
}

// The identities of `of` that are not in `in`, in the order of `of`.
std::vector<std::string> missing_from(const std::vector<std::string> &of,
                                      const std::vector<std::string> &in) {
    // Identities are compared, not leaves: [a, b, c] against [a, c] gives [b], and an identity
    // that still holds at least one leaf in the other list is not reported.
    std::vector<std::string> out;
    for (const auto &id : of)
        if (!contains(in, id))
            out.push_back(id);
    return out;
}

std::string no_secret(std::string_view room, std::uint64_t at, std::string_view why) {
    return "no repair secret for " + std::string(room) + " at place " + std::to_string(at) + ": " +
           std::string(why);
}

constexpr std::string_view not_there_before =
    "this device was not in the room just before that key change";

// What this device saved just before the key change at a place.
struct Saved {
    // Exported from the epoch before the key change, so a device that joined later does not have
    // it.
    crypto::Secret secret;
    // A JSON array of identities, or NULL, which saved_members reads as an empty list.
    std::optional<std::string> members;
    std::optional<std::string> sender;
};

store::Result<std::optional<Saved>> saved_in(db::Connection &conn, std::string_view room,
                                             std::uint64_t at) {
    // The result has two layers: an error when the database fails, and an empty optional when
    // nothing was saved for this place. Callers decide what the second one means.
    auto row = conn.row(
        "SELECT secret, members, sender FROM repair_secrets WHERE room = ?1 AND seq = ?2",
        [](db::Statement &st) {
            auto blob = st.blob(0);
            return Saved{crypto::to_secret(blob), st.opt_text(1), st.opt_text(2)};
        },
        room, as_int(at));
    if (!row)
        return store::db_failure(row.error());
    return std::move(*row);
}

// The saved members as a list; NULL is an empty list.
store::Result<std::vector<std::string>> saved_members(const Saved &saved, std::string_view room,
                                                      std::uint64_t at) {
    // An empty list lets nobody in: check_repair_in then counts each member as an outsider, and
    // start_repair refuses any key package.
    if (!saved.members)
        return std::vector<std::string>{};
    auto list = read_texts(*saved.members);
    if (!list)
        return repair_damaged("the saved members of room " + std::string(room) + " at place " +
                              std::to_string(at) + " are damaged: " + list.error());
    return std::move(*list);
}

// The TLS encoding of a confirmation tag.
store::Result<std::vector<std::uint8_t>> tag_encoding(std::span<const std::uint8_t> tag,
                                                      std::string_view label) {
    // repair_group_info hands out the tag in this encoded form and join_repair encodes the joined
    // group's tag before comparing, so the encoding has to be the same in both places.
    mls::Writer w;
    w.opaque(tag);
    auto out = std::move(w).take();
    if (!out)
        return std::unexpected(rooms::mls_failure(label, out.error()));
    return std::move(*out);
}

// Decodes exactly one MLS message.
store::Result<mls::MLSMessage> decode_message(std::span<const std::uint8_t> bytes,
                                              std::string_view label) {
    mls::Reader r(bytes);
    mls::MLSMessage message;
    if (auto ok = mls::read(r, message); !ok)
        return std::unexpected(rooms::mls_failure(label, ok.error()));
    // Leftover bytes after the message are an error, so a valid message followed by something else
    // does not pass.
    if (auto ok = r.done(); !ok)
        return std::unexpected(rooms::mls_failure(label, ok.error()));
    return message;
}

// The repair secret of the key change at `at`, as the group's current epoch gives it.
store::Result<crypto::Secret> repair_secret_of(const mls::Group &group, std::string_view room,
                                               std::uint64_t at) {
    // An MLS exporter value changes with the epoch, so this must run before the key change at that
    // place is applied. The label, the context and the length of 32 bytes all feed the result;
    // changing one of them gives a value that no longer equals the secrets already saved.
    auto secret = group.export_secret("quendal repair v1", bytes_of(place_text(room, at)), 32);
    if (!secret)
        return std::unexpected(rooms::mls_failure("repair secret", secret.error()));
    return std::move(*secret);
}

store::Result<void> store_repair_psk(rooms::Provider &provider, std::string_view room,
                                     std::uint64_t at, const crypto::Secret &secret) {
    // The library finds a pre-shared key by its id, so this has to run before the commit in
    // start_repair and before stage_welcome in join_repair.
    if (auto r = mls::store_psk(provider, rooms::repair_psk_id(room, at), secret); !r)
        return std::unexpected(rooms::mls_failure("store the repair PSK", r.error()));
    return {};
}

store::Result<void> drop_old_group(rooms::Provider &provider, const mls::Group &group) {
    // Removes the stored state under the group's id. Whatever is still needed from the old group,
    // such as its member list, must be read first.
    if (auto r = mls::Group::erase(provider, group.group_id()); !r)
        return std::unexpected(rooms::mls_failure("drop the old state of the room", r.error()));
    return {};
}

// The room uses `group_id` from now on and reads on at `position`, no longer marked for
// rejoining.
store::Result<void> switch_room_in(db::Connection &conn, std::string_view room,
                                   std::span<const std::uint8_t> group_id, std::uint64_t position) {
    // The two upserts belong in one transaction. With the new group but the old position, the room
    // would go on to feed entries of the old group to a group that has no keys for them.
    if (auto r = conn.run("INSERT INTO room_groups (room, group_id) VALUES (?1, ?2) ON "
                          "CONFLICT(room) DO UPDATE SET group_id = excluded.group_id",
                          room, group_id);
        !r)
        return store::db_failure(r.error());
    return store::lift(conn.run(
        "INSERT INTO room_sync (room, next_seq, must_rejoin) VALUES (?1, ?2, 0) ON CONFLICT(room) "
        "DO UPDATE SET next_seq = excluded.next_seq, must_rejoin = 0",
        room, as_int(position)));
}

} // namespace

namespace rooms {

// Room "r1" at place 7 gives the bytes of "quendal repair:r1:7". The repairer puts this id into
// its commit and the joining device looks for it in the Welcome, so both must build it the same
// way.
std::vector<std::uint8_t> repair_psk_id(std::string_view room, std::uint64_t place) {
    auto text = "quendal repair:" + place_text(room, place);
    return {text.begin(), text.end()};
}

// Must be called while the room's group is still in the epoch before the key change at `place`.
// Both the secret and the member list come from the group as it stands at the call, and the secret
// is also returned.
store::Result<crypto::Secret> save_repair_secret_in(Provider &provider, db::Connection &conn,
                                                    std::string_view room, std::uint64_t place,
                                                    std::string_view sender) {
    auto group = group_in(provider, conn, room);
    if (!group)
        return std::unexpected(group.error());
    auto secret = repair_secret_of(*group, room, place);
    if (!secret)
        return std::unexpected(secret.error());
    auto members = write_texts(leaf_identities(*group));
    if (!members)
        return repair_damaged("the room's members could not be written: " + members.error());
    if (auto r =
            conn.run("INSERT OR REPLACE INTO repair_secrets (room, seq, secret, members, "
                     "sender) VALUES (?1, ?2, ?3, ?4, ?5)",
                     room, as_int(place), std::span<const std::uint8_t>(*secret), *members, sender);
        !r)
        return store::db_failure(r.error());
    // Keeps the rows with the three highest places in the room: after saves at 4, 9, 12 and 20,
    // the one at 4 goes. A repair that reaches further back then fails for lack of a secret. The
    // delete follows the insert so that the new row counts among the three.
    if (auto r = conn.run("DELETE FROM repair_secrets WHERE room = ?1 AND seq NOT IN (SELECT seq "
                          "FROM repair_secrets WHERE room = ?1 ORDER BY seq DESC LIMIT 3)",
                          room);
        !r)
        return store::db_failure(r.error());
    return std::move(*secret);
}

// Tells whether this device still stands just before the key change at `at`, by exporting the
// secret again and comparing it with the saved one. A device that saved nothing for that place is
// reported as not stuck, not as an error.
store::Result<bool> stuck_before_in(Provider &provider, db::Connection &conn, std::string_view room,
                                    std::uint64_t at) {
    auto saved = saved_in(conn, room, at);
    if (!saved)
        return std::unexpected(saved.error());
    if (!*saved)
        return false;
    auto group = group_in(provider, conn, room);
    if (!group)
        return std::unexpected(group.error());
    // A device that was removed from the group has no part in a repair, so it also counts as not
    // stuck.
    if (!group->active())
        return false;
    auto secret = repair_secret_of(*group, room, at);
    if (!secret)
        return std::unexpected(secret.error());
    // If the secret was saved in epoch 5 and the group is still in epoch 5, the two are equal.
    // Once the group has moved to epoch 6, the export differs and the answer is false.
    return *secret == (*saved)->secret;
}

// Checks who made a repair and whom it brings back, without changing anything. The sender must not
// be an agent, the signer must be a person's device and the same identity as the sender, and the
// members must all come from the list saved before the key change.
store::Result<void> check_repair_in(db::Connection &conn, std::string_view room, std::uint64_t at,
                                    std::string_view sender, std::string_view signer,
                                    std::span<const std::string> members) {
    if (is_agent_identity(sender))
        return refuse_rule(std::string(agent_key_refusal));
    auto kind = agent::parse_identity(signer);
    // Agents are tested before the parse failure so that they get their own refusal text; an
    // identity that does not parse at all falls to the next check.
    if (kind && std::holds_alternative<agent::AgentIdentity>(*kind))
        return refuse_rule(std::string(agent_key_refusal));
    if (!kind)
        return refuse_rule("the repair of " + std::string(room) +
                           " is signed by a key that is not a person's device: " + kind.error());
    if (signer != sender)
        return refuse_rule("the repair of " + std::string(room) + " is signed by " +
                           std::string(signer) + ", not by " + std::string(sender) +
                           ", whom the server names as its sender");
    auto saved = saved_in(conn, room, at);
    if (!saved)
        return std::unexpected(saved.error());
    if (!*saved)
        return repair_damaged(no_secret(room, at, not_there_before));
    auto before = saved_members(**saved, room, at);
    if (!before)
        return std::unexpected(before.error());
    // The check goes one way only. With [a, b, c] saved, a repaired room of [a, c] passes and b is
    // just left out, while [a, d] fails and names d. Outsiders are collected first so that the
    // error lists all of them.
    std::vector<std::string> outsiders;
    for (const auto &id : members)
        if (!contains(*before, id))
            outsiders.push_back(id);
    if (!outsiders.empty())
        return refuse_rule("the repaired room has members who were not in room " +
                           std::string(room) + " just before the key change at place " +
                           std::to_string(at) + ": " + joined(outsiders));
    return {};
}

// Works from the message bytes alone, with no access to the store or to a group's private state,
// so a device can describe a repair that it has not joined.
store::Result<RepairGroup> repair_group_info(std::span<const std::uint8_t> bytes) {
    constexpr std::string_view label = "the repair's GroupInfo";
    auto message = decode_message(bytes, label);
    if (!message)
        return std::unexpected(message.error());
    const auto *info = std::get_if<mls::GroupInfo>(&message->message);
    if (!info)
        return repair_damaged("the repair entry is not a GroupInfo");
    auto tree = mls::ratchet_tree_extension(*info);
    if (!tree)
        return std::unexpected(mls_failure(label, tree.error()));
    // The member list and the signer's identity are read from the tree, so a GroupInfo without one
    // cannot be judged.
    if (!*tree)
        return repair_damaged("the repair's GroupInfo carries no member tree");
    auto view = mls::public_group(*info, *tree);
    if (!view)
        return std::unexpected(mls_failure(label, view.error()));
    auto tag = tag_encoding(view->confirmation_tag, "the repair's confirmation tag");
    if (!tag)
        return std::unexpected(tag.error());
    // The members and the signer start empty and are filled from the tree below.
    RepairGroup out{view->context.group_id, std::move(*tag), {}, view->context.epoch, {}};
    for (auto leaf : view->tree.members())
        out.members.push_back(identity_of(view->tree.leaf(leaf)->credential));
    // A signer index without a leaf leaves the signer empty instead of failing here.
    if (const auto *signer = view->tree.leaf(view->signer))
        out.signer = identity_of(signer->credential);
    return out;
}

// Finding no started repair is an empty optional, not an error; finish_repair_in turns it into
// one, while started_repair passes it on.
store::Result<std::optional<PendingRepair>> pending_repair_in(db::Connection &conn,
                                                              std::string_view room) {
    // Holds the columns as stored. The JSON list is decoded after the query, where a damaged one
    // can be reported with the room's name.
    struct Row {
        std::vector<std::uint8_t> group_id;
        std::int64_t at;
        std::optional<std::vector<std::uint8_t>> welcome;
        std::optional<std::string> added;
    };
    auto row = conn.row(
        "SELECT group_id, at, welcome, added FROM pending_repairs WHERE room = ?1",
        [](db::Statement &st) {
            return Row{st.blob(0), st.int64(1), st.opt_blob(2), st.opt_text(3)};
        },
        room);
    if (!row)
        return store::db_failure(row.error());
    if (!*row)
        return std::optional<PendingRepair>{};
    auto &r = **row;
    PendingRepair out{
        std::move(r.group_id), static_cast<std::uint64_t>(r.at), std::move(r.welcome), {}};
    // NULL leaves the list empty. finish_repair_in refuses that when there is also a Welcome,
    // because nobody would be known to receive it.
    if (r.added) {
        auto added = read_texts(*r.added);
        if (!added)
            return repair_damaged("the repair's newcomers in " + std::string(room) +
                                  " are damaged: " + added.error());
        out.added = std::move(*added);
    }
    return out;
}

// Writes the history row that Store::repairs reads back. `seq` is the place of the repair itself
// and `at` the place of the key change it replaces, so a change at 12 repaired at 20 is noted as
// seq 20, at 12.
store::Result<void> note_repair_in(db::Connection &conn, std::string_view room, std::uint64_t seq,
                                   std::uint64_t at, std::span<const std::string> left_out,
                                   std::string_view identity) {
    auto text = write_texts(left_out);
    if (!text)
        return repair_damaged("the repair's left-out list could not be written: " + text.error());
    auto now = wallclock::now_ms();
    if (!now)
        return std::unexpected(now.error());
    return store::lift(conn.run("INSERT OR REPLACE INTO repairs (room, seq, at, left_out, "
                                "by_identity, at_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                                room, as_int(seq), as_int(at), *text, identity, *now));
}

// Moves the room to the group that start_repair built, once the repair's own entry has the place
// `seq`. Some checks come after the first writes, so on any error the caller must not commit.
store::Result<void> finish_repair_in(Provider &provider, db::Connection &conn,
                                     std::string_view room, std::uint64_t seq, std::uint64_t at,
                                     std::string_view identity) {
    if (is_agent_identity(identity))
        return refuse_rule(std::string(agent_key_refusal));
    auto pending = pending_repair_in(conn, room);
    if (!pending)
        return std::unexpected(pending.error());
    if (!*pending)
        return repair_damaged("no repair of " + std::string(room) + " is started");
    const auto &repair = **pending;
    // The secret inside the started group belongs to one key change, so a repair begun for one
    // place cannot be finished for another.
    if (repair.at != at)
        return repair_damaged("the started repair of " + std::string(room) + " is at place " +
                              std::to_string(repair.at) + ", not " + std::to_string(at));
    auto repaired = load_group(provider, repair.group_id);
    if (!repaired)
        return std::unexpected(repaired.error());
    // This lookup goes through the room, which still points at the old group here. It has to come
    // before switch_room_in, or it would find the repaired group and the left-out list would be
    // empty.
    auto current = group_in(provider, conn, room);
    if (!current)
        return std::unexpected(current.error());
    auto left_out = missing_from(leaf_identities(*current), leaf_identities(*repaired));

    auto next = conn.query_int("SELECT next_seq FROM room_sync WHERE room = ?1", room);
    if (!next)
        return store::db_failure(next.error());
    // Marking begins at the first place not yet read, but never before the replaced key change.
    // With at 12, next_seq 14 and seq 17, places 14, 15 and 16 are marked; without a sync row it
    // begins at 12. When the start is not below seq, the loop does nothing.
    std::uint64_t from = std::max(next->has_value() ? static_cast<std::uint64_t>(**next) : at, at);
    std::string reason = "passed over: the room was repaired at " + std::to_string(seq);
    for (std::uint64_t place = from; place < seq; ++place) {
        auto now = wallclock::now_ms();
        if (!now)
            return std::unexpected(now.error());
        // The new group has no keys for what was sent to the old one, so each place passed over
        // gets a reason on record. REPLACE lets this reason take over from one already noted for
        // the place.
        if (auto r = conn.run("INSERT OR REPLACE INTO unreadable (room, seq, reason, at) VALUES "
                              "(?1, ?2, ?3, ?4)",
                              room, as_int(place), reason, *now);
            !r)
            return store::db_failure(r.error());
    }

    if (auto r = drop_old_group(provider, *current); !r)
        return r;
    // Reading goes on after the repair's own entry: with seq 17 the next place is 18. start_repair
    // already applied that change to the new group when it merged its commit.
    if (auto r = switch_room_in(conn, room, repair.group_id, seq + 1); !r)
        return r;
    // The entry at `seq` was made by this device. IGNORE leaves a row that is already there as it
    // is.
    if (auto r = conn.run("INSERT OR IGNORE INTO own_entries (room, seq) VALUES (?1, ?2)", room,
                          as_int(seq));
        !r)
        return store::db_failure(r.error());
    if (auto r = note_repair_in(conn, room, seq, at, left_out, identity); !r)
        return r;
    if (repair.welcome) {
        if (repair.added.empty())
            return repair_damaged("the repair of " + std::string(room) +
                                  " has a Welcome but no newcomer recorded; it cannot be kept for "
                                  "delivery");
        if (auto r = record_repair_welcomes_in(conn, room, seq + 1, repair.added, *repair.welcome);
            !r)
            return r;
    }
    // Removing the pending row is what allows another repair of the room, since start_repair
    // refuses while one exists. The room's trust row goes too, unlike in join_repair, which keeps
    // one and marks it unconfirmed.
    for (const char *sql :
         {"DELETE FROM pending_repairs WHERE room = ?1", "DELETE FROM room_trust WHERE room = ?1"})
        if (auto r = conn.run(sql, room); !r)
            return store::db_failure(r.error());
    return {};
}

} // namespace rooms

namespace store {

// Gives the members and the sender saved before the key change. Having no saved row is an error
// here, while stuck_before_in takes the same case as a plain no.
Result<RepairContext> Store::repair_context(std::string_view room, std::uint64_t at) {
    auto row = saved_in(conn_, room, at);
    if (!row)
        return std::unexpected(row.error());
    if (!*row)
        return repair_damaged(no_secret(room, at, not_there_before));
    auto members = saved_members(**row, room, at);
    if (!members)
        return std::unexpected(members.error());
    return RepairContext{std::move(*members), (*row)->sender};
}

// Builds the replacement group and returns its id, GroupInfo and Welcome, but leaves the room on
// its old group. It needs an active membership, a saved secret for `at`, no other repair under way
// and at least one key package.
Result<RepairStart> Store::start_repair(std::string_view room, std::uint64_t at,
                                        std::span<const Bytes> key_packages) {
    // An immediate transaction takes the write lock at the start, so no other connection can start
    // a repair between the check below and the insert at the end.
    auto tx = db::Transaction::immediate(conn_);
    if (!tx)
        return store::db_failure(tx.error());
    auto started = conn_.query_int("SELECT 1 FROM pending_repairs WHERE room = ?1", room);
    if (!started)
        return store::db_failure(started.error());
    if (*started)
        return repair_damaged("a repair of " + std::string(room) +
                              " is already started and not finished");
    rooms::Provider provider = this->provider();
    {
        // The old group is loaded only to see that this device is still a member; the block lets
        // go of it before the new one is made.
        auto current = rooms::group_in(provider, conn_, room);
        if (!current)
            return std::unexpected(current.error());
        if (!current->active())
            return refuse_rule("this device was removed from room " + std::string(room) +
                               "; it cannot repair it");
    }
    auto saved = saved_in(conn_, room, at);
    if (!saved)
        return std::unexpected(saved.error());
    if (!*saved)
        return repair_damaged(no_secret(room, at, not_there_before));
    auto members = saved_members(**saved, room, at);
    if (!members)
        return std::unexpected(members.error());
    auto me = rooms::me(conn_);
    if (!me)
        return std::unexpected(me.error());
    auto own = rooms::identity_of(me->credential);

    // A fresh random id keeps the new group's stored state apart from the old one's, so both can
    // exist until the repair is finished or dropped.
    Bytes group_id(16);
    if (auto r = crypto::fill_random(group_id); !r)
        return repair_damaged("the system's random source failed: " + r.error().message());
    // The new group starts at epoch 0 with this device as its only member; the others come in
    // through the commit below.
    auto group =
        mls::Group::create(provider, provider.suite(), group_id, me->credential, me->signature_key,
                           rooms::room_leaf_options(static_cast<std::uint64_t>(std::time(nullptr))),
                           rooms::room_group_config());
    if (!group)
        return std::unexpected(rooms::mls_failure("start a repair", group.error()));

    // join_repair looks for exactly this kind and id in the Welcome, so the two places must change
    // together.
    mls::PreSharedKeyId psk;
    psk.psktype = mls::PskType::external;
    psk.psk_id = rooms::repair_psk_id(room, at);
    // MLS expects a fresh nonce for each use of a pre-shared key, even when the key itself is used
    // again, as after a dropped repair.
    psk.psk_nonce.resize(32);
    if (auto r = crypto::fill_random(psk.psk_nonce); !r)
        return repair_damaged("not enough randomness for the repair PSK");
    if (auto r = store_repair_psk(provider, room, at, (*saved)->secret); !r)
        return std::unexpected(r.error());

    std::vector<std::string> newcomers;
    mls::CommitOptions options;
    auto now = static_cast<std::uint64_t>(std::time(nullptr));
    // The first key package that fails a check ends the whole repair, so a caller gets either a
    // group with all the requested devices or an error.
    for (const auto &bytes : key_packages) {
        auto info = room_check::key_package_info(bytes);
        if (!info)
            return repair_damaged(info.error());
        // A repair only gives back places that were there: nobody new, and not this device.
        if (info->identity == own || !contains(*members, info->identity))
            return refuse_rule("the repair of " + std::string(room) + " would add " +
                               info->identity +
                               ", who was not in the room just before the key change at place " +
                               std::to_string(at));
        // Recorded in the order of the key packages; finish_repair_in later passes this list on
        // together with the Welcome.
        newcomers.push_back(info->identity);
        auto message = decode_message(bytes, "key package");
        if (!message)
            return std::unexpected(message.error());
        auto *kp = std::get_if<mls::KeyPackage>(&message->message);
        if (!kp)
            return repair_damaged("not a key package");
        // Checks the package against the suite and the current time, before it is moved into the
        // proposal and `kp` is left empty.
        if (auto ok = mls::validate_key_package(provider.suite(), *kp, now); !ok)
            return std::unexpected(rooms::mls_failure("key package", ok.error()));
        options.proposals.push_back(mls::Proposal{mls::Add{std::move(*kp)}});
    }
    // Going into the same commit as the adds, the key becomes part of what the Welcome asks for. A
    // device needs the secret saved before the key change to open it, so being named in the
    // Welcome is not enough.
    options.proposals.push_back(mls::Proposal{mls::PreSharedKey{psk}});
    auto commit = group->commit(provider, options);
    if (!commit)
        return std::unexpected(rooms::mls_failure("the repair's key change", commit.error()));
    // A commit without adds yields no Welcome, which is what happens when `key_packages` is empty.
    if (!commit->welcome)
        return repair_damaged("the repair of " + std::string(room) +
                              " added nobody, so it has no Welcome");
    auto welcome_message = mls::MLSMessage{mls::mls10, std::move(*commit->welcome)};
    // The commit takes effect for this device only now, moving the group from epoch 0 to 1. The
    // GroupInfo is made afterwards so that it describes epoch 1, the one the newcomers join.
    if (auto r = group->merge_pending_commit(provider); !r)
        return std::unexpected(rooms::mls_failure("apply the repair's key change", r.error()));

    // repair_group_info refuses a GroupInfo without a member tree, so the one made here has to
    // carry it.
    auto info = group->group_info(provider, true);
    if (!info)
        return std::unexpected(rooms::mls_failure("the repair's GroupInfo", info.error()));
    auto info_bytes = mls::encode(mls::MLSMessage{mls::mls10, std::move(*info)});
    if (!info_bytes)
        return std::unexpected(rooms::mls_failure("the repair's GroupInfo", info_bytes.error()));
    auto welcome = mls::encode(welcome_message);
    if (!welcome)
        return std::unexpected(rooms::mls_failure("the repair's Welcome", welcome.error()));

    auto added = write_texts(newcomers);
    if (!added)
        return repair_damaged("the repair's newcomers could not be written: " + added.error());
    // The Welcome is stored with the list of newcomers because finish_repair_in may run much later
    // and has only this row to work from.
    if (auto r = conn_.run("INSERT INTO pending_repairs (room, group_id, at, welcome, added) "
                           "VALUES (?1, ?2, ?3, ?4, ?5)",
                           room, group_id, as_int(at), *welcome, *added);
        !r)
        return store::db_failure(r.error());
    // Committing before the return means a caller never holds the messages of a repair that the
    // store does not know.
    if (auto r = tx->commit(); !r)
        return store::db_failure(r.error());
    return RepairStart{std::move(group_id), std::move(*info_bytes), std::move(*welcome)};
}

// Gives up a started repair. The room needs no change, because it stays on its old group until
// finish_repair runs.
Result<void> Store::drop_repair(std::string_view room) {
    auto tx = db::Transaction::immediate(conn_);
    if (!tx)
        return store::db_failure(tx.error());
    auto id = conn_.row(
        "SELECT group_id FROM pending_repairs WHERE room = ?1",
        [](db::Statement &st) { return st.blob(0); }, room);
    if (!id)
        return store::db_failure(id.error());
    if (!*id)
        return repair_damaged("no repair of " + std::string(room) + " is started");
    rooms::Provider provider = this->provider();
    // A failed load is an error, but a group that is simply absent is not: the erase is skipped
    // and the row still goes, so the room does not stay blocked for later repairs.
    auto group = mls::Group::load(provider, **id);
    if (!group)
        return std::unexpected(rooms::mls_failure("load the repair's group", group.error()));
    if (*group)
        if (auto r = mls::Group::erase(provider, **id); !r)
            return std::unexpected(rooms::mls_failure("drop the repair's group", r.error()));
    if (auto r = conn_.run("DELETE FROM pending_repairs WHERE room = ?1", room); !r)
        return store::db_failure(r.error());
    return lift(tx->commit());
}

// Returns the place of the key change being repaired, not the place of the repair, which is not
// known before finish_repair.
Result<std::optional<std::uint64_t>> Store::started_repair(std::string_view room) {
    auto pending = rooms::pending_repair_in(conn_, room);
    if (!pending)
        return std::unexpected(pending.error());
    if (!*pending)
        return std::optional<std::uint64_t>{};
    return (*pending)->at;
}

Result<void> Store::finish_repair(std::string_view room, std::uint64_t seq, std::uint64_t at,
                                  std::string_view identity) {
    auto tx = db::Transaction::immediate(conn_);
    if (!tx)
        return store::db_failure(tx.error());
    rooms::Provider provider = this->provider();
    // An error leaves before the commit below, so a half-made switch is not committed.
    if (auto r = rooms::finish_repair_in(provider, conn_, room, seq, at, identity); !r)
        return r;
    return lift(tx->commit());
}

// Lists the repairs in the order of their places. One damaged left-out list fails the whole call,
// so a caller does not mistake a partial history for a full one.
Result<std::vector<Repair>> Store::repairs(std::string_view room) {
    struct Row {
        std::int64_t seq, at;
        std::string left_out, by;
        std::int64_t at_ms;
    };
    auto rows = conn_.rows(
        "SELECT seq, at, left_out, by_identity, at_ms FROM repairs WHERE room = ?1 ORDER BY seq",
        [](db::Statement &st) {
            return Row{st.int64(0), st.int64(1), st.text(2), st.text(3), st.int64(4)};
        },
        room);
    if (!rows)
        return store::db_failure(rows.error());
    std::vector<Repair> out;
    for (auto &r : *rows) {
        auto left_out = read_texts(r.left_out);
        if (!left_out)
            return repair_damaged("the left-out list of the repair at place " +
                                  std::to_string(r.seq) + " in " + std::string(room) +
                                  " is damaged: " + left_out.error());
        out.push_back(Repair{static_cast<std::uint64_t>(r.seq), static_cast<std::uint64_t>(r.at),
                             std::move(*left_out), std::move(r.by), r.at_ms});
    }
    return out;
}

Result<std::optional<RepairWait>> Store::waiting_repair(std::string_view room) {
    return remembered_none(conn_, memo(), RoomFact::repair_waits, room,
                           [&]() -> Result<std::optional<RepairWait>> {
                               // `seq` is the place of the repair and `at` that of the key change
                               // it replaces. No row means that the room waits for nothing and
                               // gives an empty optional.
                               auto row = conn_.row(
                                   "SELECT seq, at FROM waiting_repairs WHERE room = ?1",
                                   [](db::Statement &st) {
                                       return RepairWait{static_cast<std::uint64_t>(st.int64(0)),
                                                         static_cast<std::uint64_t>(st.int64(1))};
                                   },
                                   room);
                               if (!row)
                                   return store::db_failure(row.error());
                               return *row;
                           });
}

// Joins the group that a waiting repair names. What can be checked without the Welcome comes
// first; the group's identity, signer and members are checked after the join, when they can be
// read from the group. The old group is dropped only after all of these have passed, and nothing
// is committed before the last step.
Result<void> Store::join_repair(std::string_view room, std::span<const std::uint8_t> welcome,
                                const room_check::VouchCheck &check) {
    auto tx = db::Transaction::immediate(conn_);
    if (!tx)
        return store::db_failure(tx.error());

    // The group id, epoch and tag together name the one group the Welcome must lead to, and `by`
    // is the identity that must have signed it.
    struct Waiting {
        std::int64_t seq = 0, at = 0, epoch = 0;
        Bytes group_id, tag;
        std::string by;
    };
    auto waiting = conn_.row(
        "SELECT seq, at, group_id, epoch, confirmation_tag, by_identity FROM waiting_repairs "
        "WHERE room = ?1",
        [](db::Statement &st) {
            Waiting w;
            w.seq = st.int64(0);
            w.at = st.int64(1);
            w.group_id = st.blob(2);
            w.epoch = st.int64(3);
            w.tag = st.blob(4);
            w.by = st.text(5);
            return w;
        },
        room);
    if (!waiting)
        return store::db_failure(waiting.error());
    if (!*waiting)
        return repair_damaged("room " + std::string(room) +
                              " is not waiting for a repair's Welcome");
    const auto &wait = **waiting;
    auto seq = static_cast<std::uint64_t>(wait.seq);
    auto at = static_cast<std::uint64_t>(wait.at);
    // Turns an agent's repair away before any group work; check_repair_in applies the same rule
    // again after the join.
    if (rooms::is_agent_identity(wait.by))
        return refuse_rule(std::string(agent_key_refusal));

    auto saved = saved_in(conn_, room, at);
    if (!saved)
        return std::unexpected(saved.error());
    if (!*saved)
        return repair_damaged(no_secret(room, at, "this device cannot join the repaired room"));
    rooms::Provider provider = this->provider();
    // The saved secret alone does not show that a device is stuck, since one that followed the
    // change has it too. Only a group still in the epoch of the saved secret may be replaced.
    auto stuck = rooms::stuck_before_in(provider, conn_, room, at);
    if (!stuck)
        return std::unexpected(stuck.error());
    if (!*stuck)
        return refuse_rule("this device followed the key change at place " + std::to_string(at) +
                           " of room " + std::string(room) + "; it takes no part in its repair");
    // The keys that open a Welcome depend on the pre-shared keys it names, so staging would fail
    // if the secret were not stored yet.
    if (auto r = store_repair_psk(provider, room, at, (*saved)->secret); !r)
        return r;

    auto message = decode_message(welcome, "welcome");
    if (!message)
        return std::unexpected(message.error());
    const auto *w = std::get_if<mls::Welcome>(&message->message);
    if (!w)
        return repair_damaged("not a Welcome");
    // Staging opens the Welcome without joining yet, so its pre-shared keys can be looked at
    // first.
    auto staged = mls::Group::stage_welcome(provider, *w, rooms::room_group_config());
    if (!staged)
        return std::unexpected(rooms::mls_failure("the repair's welcome", staged.error()));
    // Only the secret of the replaced key change binds the repaired group to the room.
    const auto psk_id = rooms::repair_psk_id(room, at);
    // For room "r1" and key change 12, an external key named "quendal repair:r1:12" must be among
    // them. Further keys do no harm, but a Welcome without this one is refused even if it opens.
    if (std::ranges::none_of(staged->psks(), [&](const mls::PreSharedKeyId &psk) {
            return psk.psktype == mls::PskType::external && psk.psk_id == psk_id;
        }))
        return repair_damaged("the Welcome for the repair of " + std::string(room) +
                              " does not name its pre-shared key \"" +
                              std::string(psk_id.begin(), psk_id.end()) + "\"");
    // Read before the join, which moves the staged Welcome away. It is a leaf index and is turned
    // into an identity below.
    auto signer_leaf = staged->sender();
    auto group = mls::Group::join(provider, std::move(*staged));
    if (!group)
        return std::unexpected(rooms::mls_failure("join the repaired room", group.error()));
    auto tag = tag_encoding(group->confirmation_tag(), "the repaired room's confirmation tag");
    if (!tag)
        return std::unexpected(tag.error());
    // A matching id and epoch are not enough: two groups could share both. The confirmation tag
    // also depends on the group's history and keys, so a different commit gives a different tag.
    if (group->group_id() != wait.group_id ||
        group->epoch() != static_cast<std::uint64_t>(wait.epoch) || *tag != wait.tag)
        return repair_damaged("the Welcome is not the repaired group of room " + std::string(room) +
                              " that its entry names");

    // The repair must come from the device the server names, a person's device, and may only
    // give back places that were there before the key change it replaces.
    auto members = group->members();
    // Matched by leaf index, not by position in the list, because blank leaves make the two
    // differ. It stays empty when no member holds that leaf.
    std::string signer;
    for (const auto &m : members)
        if (m.index == signer_leaf)
            signer = rooms::identity_of(m.credential);
    auto after = rooms::leaf_identities(*group);
    if (auto r = rooms::check_repair_in(conn_, room, at, wait.by, signer, after); !r)
        return r;

    // Covers the whole group, including the signer and this device, and not only those who seem
    // new. The names are gathered so that one error lists them all.
    std::vector<std::string> unvouched;
    for (const auto &m : members) {
        auto id = rooms::identity_of(m.credential);
        if (!check(room_check::Added{id, m.signature_key, false}))
            unvouched.push_back(id);
    }
    if (!unvouched.empty())
        return repair_damaged(
            "the repaired room has members not vouched for by their account key: " +
            joined(unvouched));

    // The room still points at the old group here, although the new one is already joined. Its
    // members must be read before drop_old_group and switch_room_in for the left-out list to come
    // out right.
    auto current = rooms::group_in(provider, conn_, room);
    if (!current)
        return std::unexpected(current.error());
    auto left_out = missing_from(rooms::leaf_identities(*current), after);
    if (auto r = drop_old_group(provider, *current); !r)
        return r;
    if (auto r = switch_room_in(conn_, room, group->group_id(), seq + 1); !r)
        return r;
    if (auto r = rooms::note_repair_in(conn_, room, seq, at, left_out, wait.by); !r)
        return r;
    // Being moved to a new group makes the room unconfirmed again. A new row names the person
    // behind the repair as `added_by`; a row that exists keeps its `added_by` and only loses the
    // confirmation.
    if (auto r = conn_.run("INSERT INTO room_trust (room, confirmed, added_by) VALUES (?1, 0, ?2) "
                           "ON CONFLICT(room) DO UPDATE SET confirmed = 0",
                           room, rooms::person_of(wait.by));
        !r)
        return store::db_failure(r.error());
    // With the row gone, a second Welcome for the same repair finds nothing waiting and is
    // refused.
    if (auto r = conn_.run("DELETE FROM waiting_repairs WHERE room = ?1", room); !r)
        return store::db_failure(r.error());
    return lift(tx->commit());
}

} // namespace store
