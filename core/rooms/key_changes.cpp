/*
 * Turns a request to add and remove members into one MLS commit, and later merges that commit or
 * drops it. send_change puts propose_in and the outbox row into one immediate transaction, so the
 * staged commit and its queued bytes are saved together or not at all. The functions share no
 * object in memory: each loads the group by room and works on what the earlier call left in
 * storage. propose_in has to come first, because confirm_in fails when no commit is pending.
 */
#include "core/rooms/key_changes.h"

#include "core/records/json.h"
#include "core/rooms/group.h"
#include "core/rooms/room_check.h"
#include "core/store/migrate.h"
#include "core/store/store.h"
#include "mls/codec.h"
#include "mls/framing.h"
#include "mls/key_package.h"

#include <ctime>

namespace rooms {

std::vector<std::string> leaf_identities(const mls::Group &group) {
    std::vector<std::string> out;
    for (const auto &m : group.members())
        out.push_back(identity_of(m.credential));
    return out;
}

store::Result<KeyChange> propose_in(Provider &provider, db::Connection &conn, std::string_view room,
                                    std::span<const Bytes> key_packages,
                                    std::span<const std::string> remove) {
    // The identity is not used here; the call only ends the work early, with its own error, before
    // the group is loaded.
    if (auto me = rooms::me(conn); !me)
        return std::unexpected(me.error());
    auto group = group_in(provider, conn, room);
    if (!group)
        return std::unexpected(group.error());

    std::vector<mls::Proposal> adds;
    // Read once, in seconds, so that every package's lifetime is checked against the same moment.
    auto now = static_cast<std::uint64_t>(std::time(nullptr));
    for (const auto &bytes : key_packages) {
        mls::Reader r(bytes);
        mls::MLSMessage message;
        if (auto ok = mls::read(r, message); !ok)
            return std::unexpected(mls_failure("key package", ok.error()));
        // Null when the bytes are a well-formed MLS message of another kind, such as a Welcome.
        auto *kp = std::get_if<mls::KeyPackage>(&message.message);
        if (!kp)
            return std::unexpected(store::StoreError::db("not a key package"));
        if (auto ok = mls::validate_key_package(provider.suite(), *kp, now); !ok)
            return std::unexpected(mls_failure("key package", ok.error()));
        adds.push_back(mls::Proposal{mls::Add{std::move(*kp)}});
    }

    mls::CommitOptions options;
    // MLS removes a leaf index, not a name, so each identity is looked up among the members as
    // they stand before the commit, and the first matching leaf is taken.
    auto members = group->members();
    for (const auto &identity : remove) {
        auto leaf = std::ranges::find_if(
            members, [&](const mls::Member &m) { return identity_of(m.credential) == identity; });
        if (leaf == members.end())
            return std::unexpected(
                store::StoreError::db(identity + " is not in room " + std::string(room)));
        options.proposals.push_back(mls::Proposal{mls::Remove{leaf->index.value}});
    }
    // Removals first, then additions, each in the order given.
    for (auto &add : adds)
        options.proposals.push_back(std::move(add));
    auto out = group->commit(provider, options);
    if (!out)
        return std::unexpected(mls_failure("key change", out.error()));
    // The commit is already staged at this point, so an encoding failure from here on is undone
    // only if the caller rolls its transaction back, as send_change does by returning early.
    auto commit = mls::encode(out->commit);
    if (!commit)
        return std::unexpected(mls_failure("key change", commit.error()));
    KeyChange change{std::move(*commit), std::nullopt};
    if (out->welcome) {
        // The Welcome is wrapped in an MLSMessage with its version here, while the commit above is
        // encoded just as commit() returned it.
        auto welcome = mls::encode(mls::MLSMessage{mls::mls10, std::move(*out->welcome)});
        if (!welcome)
            return std::unexpected(mls_failure("welcome", welcome.error()));
        change.welcome = std::move(*welcome);
    }
    return change;
}

store::Result<void> confirm_in(Provider &provider, db::Connection &conn, std::string_view room) {
    auto group = group_in(provider, conn, room);
    if (!group)
        return std::unexpected(group.error());
    if (!group->has_pending_commit())
        return std::unexpected(store::StoreError::db("no key change of this device is pending in " +
                                                     std::string(room)));
    // Must be read before the merge, which changes the same group object. With a, b, c before and
    // a, d, c after, b has left and d has joined.
    auto before = leaf_identities(*group);
    if (auto r = group->merge_pending_commit(provider); !r)
        return std::unexpected(mls_failure("apply key change", r.error()));
    auto after = leaf_identities(*group);
    return store::note_membership_in(conn, room, before, after);
}

store::Result<void> discard_in(Provider &provider, db::Connection &conn, std::string_view room) {
    auto group = group_in(provider, conn, room);
    if (!group)
        return std::unexpected(group.error());
    if (auto r = group->clear_pending_commit(provider); !r)
        return std::unexpected(mls_failure("discard key change", r.error()));
    return {};
}

} // namespace rooms

namespace store {

Result<rooms::KeyChange> Store::send_change(std::string_view room, std::string_view change_id,
                                            std::span<const Bytes> key_packages,
                                            std::span<const std::string> remove,
                                            std::int64_t created_at) {
    auto tx = db::Transaction::immediate(conn_);
    if (!tx)
        return std::unexpected(StoreError(tx.error()));
    // The group holds one pending commit, so a room may have one queued change. The immediate
    // transaction keeps another writer from queueing one between this check and the insert. The
    // outer result tells whether the query failed, the inner one whether a row was found.
    auto waiting =
        conn_.query_int("SELECT 1 FROM outbox WHERE room = ?1 AND kind = 'change'", room);
    if (!waiting)
        return std::unexpected(StoreError(waiting.error()));
    if (*waiting)
        return std::unexpected(StoreError::db("a key change for " + std::string(room) +
                                              " is already waiting for the room's answer"));
    rooms::Provider provider = this->provider();
    auto change = rooms::propose_in(provider, conn_, room, key_packages, remove);
    if (!change)
        return std::unexpected(change.error());

    // Kept as JSON text in the order of key_packages, so newcomers a and b are stored as ["a","b"]
    // and a change that only removes stores []. Store::apply hands this text on when the change
    // comes back from the relay.
    json::Ordered added = json::Ordered::array();
    for (const auto &kp : key_packages) {
        auto info = room_check::key_package_info(kp);
        if (!info)
            return std::unexpected(StoreError::db("the key change's newcomer: " + info.error()));
        added.push_back(info->identity);
    }
    std::string added_text = json::write(added);
    // Stays empty when nobody is added; own_rows then finds NULL in the column and reports no
    // Welcome. The span points into change, which must outlive the insert.
    std::optional<std::span<const std::uint8_t>> welcome;
    if (change->welcome)
        welcome = std::span<const std::uint8_t>(*change->welcome);
    // bytes_hash lets own_rows find this row through an index when the relay's entry has to be
    // recognised by its bytes.
    if (auto r =
            conn_.run("INSERT INTO outbox (local_id, room, kind, bytes, bytes_hash, welcome, "
                      "created_at, added) VALUES (?1, ?2, 'change', ?3, ?4, ?5, ?6, ?7)",
                      change_id, room, change->commit, store::outbox_bytes_hash(change->commit),
                      welcome, created_at, added_text);
        !r)
        return std::unexpected(StoreError(r.error()));
    if (auto r = tx->commit(); !r)
        return std::unexpected(StoreError(r.error()));
    return std::move(*change);
}

} // namespace store
