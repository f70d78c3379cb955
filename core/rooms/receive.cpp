/*
 * Turns one log entry of another member into its effect on the store, or into a refusal.
 * receive_in loads the room's group, checks the framing and lets the group process the message,
 * then branches: application data goes to the record rules, a staged commit to the key-change
 * rules and the merge, and a lone proposal is refused. The sender named by the relay is compared
 * with the identity in the MLS credential. Writes happen along the way, so the caller's savepoint
 * has to span the whole call.
 */
#include "core/rooms/receive.h"

#include "core/records/agent.h"
#include "core/records/message.h"
#include "core/rooms/group.h"
#include "core/rooms/key_changes.h"
#include "core/rooms/room_sync.h"
#include "core/rooms/rules.h"
#include "core/store/roles.h"
#include "core/store/rooms.h"
#include "mls/codec.h"
#include "mls/framing.h"
#include "mls/key_package.h"

#include <algorithm>

namespace rooms {

namespace {

// Used when the entry itself is at fault. Store and MLS storage failures are returned as Db errors
// instead, which lets the caller tell a bad entry from a failing store.
std::unexpected<store::StoreError> refuse(std::string text) {
    return std::unexpected(store::StoreError::refused(std::move(text)));
}

const char *kind_name(bool agent) {
    return agent ? "an agent" : "a person";
}

// A record of a newer format: an empty placeholder shows that something arrived.
store::Result<Incoming> store_placeholder(db::Connection &conn, const ReceivedEntry &entry,
                                          std::string_view author) {
    // An id already in use is refused before the insert, so the existing message stays as it is.
    auto here = conn.query_int("SELECT 1 FROM messages WHERE id = ?1", entry.fallback_id);
    if (!here)
        return std::unexpected(store::StoreError(here.error()));
    if (*here)
        return refuse("a message with id " + std::string(entry.fallback_id) + " is already here");
    // The text stays empty and needs_newer tells the row apart from a real empty post. The author
    // is the MLS signer, and the agent flag was compared with that signer's identity before this
    // call.
    store::Message m;
    m.id = std::string(entry.fallback_id);
    m.room = std::string(entry.room);
    m.author = std::string(author);
    m.author_kind = entry.sender_is_agent ? store::AuthorKind::Agent : store::AuthorKind::Person;
    m.sent_at = entry.time;
    m.needs_newer = true;
    m.delivery = store::Delivery::Sent;
    if (auto r = store::insert_message(conn, m, {}); !r)
        return std::unexpected(r.error());
    if (auto r = store::mark_arrived(conn, m.room, m.id); !r)
        return std::unexpected(r.error());
    return Incoming{incoming::NeedsNewer{m.id}};
}

store::Result<Incoming> application(Provider &provider, db::Connection &conn,
                                    const ReceivedEntry &entry, const mls::Group &group,
                                    const std::string &signer, const mls::Bytes &plaintext,
                                    const store::IncomingCheck &screen) {
    // The relay's sender is only a claim, while the signer comes from the credential the message
    // was processed under. Whole identities are compared, so another device of the same person is
    // refused too.
    if (signer != entry.sender)
        return refuse("sent by " + signer + ", but the server says " + std::string(entry.sender));
    auto kind = agent::parse_identity(signer);
    if (!kind)
        return refuse(signer + " is not a device or agent identity");
    // An identity that parses as something other than an agent counts as a person's device. The
    // relay's flag has to agree, because store_placeholder takes the author kind from it.
    bool key_is_agent = std::holds_alternative<agent::AgentIdentity>(*kind);
    if (key_is_agent != entry.sender_is_agent)
        return refuse(std::string("the entry names ") + kind_name(entry.sender_is_agent) +
                      " but its key is " + kind_name(key_is_agent));

    auto decoded = message::decode(plaintext);
    if (!decoded)
        return refuse(decoded.error().message());
    // This comes after the identity checks, so even a record that cannot be read yet gets a
    // checked author.
    if (std::holds_alternative<message::NeedsNewer>(*decoded))
        return store_placeholder(conn, entry, signer);
    const auto &record = std::get<message::Envelope>(*decoded);

    auto views = views_of(group);
    (void)provider;
    // The rules get the relay's time for the entry, not a time stated in the record.
    return apply_envelope_marked(conn, entry.room, record, signer, key_is_agent, views.person,
                                 views.agent, views.member, entry.time, entry.room_change, screen);
}

// The checks and the list of removed members all work on the group as it was before the commit.
// Merging consumes the staged commit and moves the group on, so a new rule belongs before the
// merge.
store::Result<Incoming> key_change(Provider &provider, db::Connection &conn,
                                   const ReceivedEntry &entry, mls::Group &group,
                                   const mls::Sender &sender, mls::StagedCommit staged,
                                   const room_check::VouchCheck &vouched) {
    const auto members = group.members();
    std::optional<room_check::Committer> committer;
    // Only a member sender has a leaf index to look up. For another sender type, or an index
    // without a member, committer stays empty and allowed_change receives it that way.
    if (sender.sender_type == mls::SenderType::member) {
        auto at = std::ranges::find_if(
            members, [&](const mls::Member &m) { return m.index.value == sender.index; });
        if (at != members.end())
            committer = room_check::Committer{identity_of(at->credential), at->signature_key};
    }
    if (committer) {
        if (committer->identity != entry.sender)
            return refuse("sent by " + committer->identity + ", but the server says " +
                          std::string(entry.sender));
        if (is_agent_identity(committer->identity))
            return refuse("an agent key does not change who is in a room");
    }
    if (auto ok = room_check::allowed_change(sender, committer, staged); !ok)
        return refuse(ok.error());
    std::string committer_person(person_of(committer->identity));

    std::vector<std::string> added, unvouched;
    for (const auto &p : staged.proposals()) {
        const auto *add = std::get_if<mls::Add>(&p.proposal.value);
        if (!add)
            continue;
        // The signature key goes along with the identity, so the vouch can be tested against the
        // key that would actually join and not just against a name.
        room_check::Added a{identity_of(add->key_package.leaf_node.credential),
                            add->key_package.leaf_node.signature_key,
                            mls::is_last_resort(add->key_package)};
        // The vouch check has to read the identity before it is moved into added below. Failures
        // are collected rather than refused at once, so one refusal can name every device
        // concerned.
        if (!vouched(a))
            unvouched.push_back(a.identity);
        added.push_back(std::move(a.identity));
    }
    if (!unvouched.empty()) {
        std::string names;
        for (const auto &id : unvouched)
            names += (names.empty() ? "" : ", ") + id;
        return refuse("the key change adds " + names + ", not vouched for by their account key");
    }

    // The leaves are read before the merge, so the people this commit adds are not yet among those
    // present.
    auto present = store::present_people_in(conn, entry.room, leaf_identities(group));
    if (!present)
        return std::unexpected(present.error());
    auto privileged =
        check_change_against_roles(conn, entry.room, committer_person, added, *present);
    if (!privileged)
        return std::unexpected(privileged.error());
    // When the role check gives false, a person adding their own second device leaves this false,
    // and adding a device of someone else makes it true. A true role check keeps it false in both
    // cases.
    bool others_added = !*privileged && std::ranges::any_of(added, [&](const std::string &id) {
        return person_of(id) != committer_person;
    });

    std::vector<std::string> removed;
    for (const auto &p : staged.proposals()) {
        const auto *rm = std::get_if<mls::Remove>(&p.proposal.value);
        if (!rm)
            continue;
        // Removed members are named by leaf index, so their identities must be read before the
        // merge takes the leaves away. The bound is tested first: with 4 leaves, indexes 0 to 3
        // are looked up and 4 gives null. A null leaf is refused either way.
        const mls::LeafNode *leaf = rm->removed < group.tree().n_leaves()
                                        ? group.tree().leaf(mls::LeafIndex{rm->removed})
                                        : nullptr;
        if (!leaf)
            return refuse("the key change removes someone who is not in the room");
        removed.push_back(identity_of(leaf->credential));
    }

    // The merge changes the group in place, so the earlier member list has to be copied out now
    // for note_membership_in to have both sides.
    auto before = leaf_identities(group);
    if (auto r = group.merge_staged_commit(provider, std::move(staged)); !r)
        return std::unexpected(mls_failure("apply key change", r.error()));
    auto after = leaf_identities(group);
    if (auto r = store::note_membership_in(conn, entry.room, before, after); !r)
        return std::unexpected(r.error());
    return Incoming{incoming::KeyChange{std::move(added), std::move(removed), others_added}};
}

} // namespace

store::Result<Incoming> receive_in(Provider &provider, db::Connection &conn,
                                   const ReceivedEntry &entry,
                                   const room_check::VouchCheck &vouched,
                                   const store::IncomingCheck &screen) {
    auto group = group_in(provider, conn, entry.room);
    if (!group)
        return std::unexpected(group.error());

    mls::Reader r(entry.bytes);
    mls::MLSMessage message;
    if (auto ok = mls::read(r, message); !ok)
        return refuse("not an MLS message: " + ok.error().message());
    // Key changes travel only as PublicMessage, so that every key change in the log is seen as
    // one; records only as PrivateMessage.
    if (auto ok = room_sync::check_room_message(message); !ok)
        return refuse("not a room message: " + ok.error());

    // Processing a commit only stages it; the group enters the new epoch when key_change merges
    // it, after the room's own rules have passed.
    auto processed = group->process(provider, message);
    if (!processed) {
        // A storage failure says nothing about the entry, so it must not become a refusal. Other
        // processing errors are blamed on the message.
        if (processed.error().kind == mls::Error::Kind::Storage)
            return std::unexpected(store::StoreError::db("storage while reading a message: " +
                                                         processed.error().detail));
        return refuse("does not check out: " + processed.error().message());
    }
    std::string signer = identity_of(processed->credential);

    if (auto *app = std::get_if<mls::ApplicationMessage>(&processed->content))
        return application(provider, conn, entry, *group, signer, app->data, screen);
    if (auto *staged = std::get_if<mls::StagedCommit>(&processed->content))
        return key_change(provider, conn, entry, *group, processed->sender, std::move(*staged),
                          vouched);
    // A proposal is the one alternative left here. std::get throws on any other, so a further
    // content type would need its own branch above.
    const auto &proposal = std::get<mls::ProposalMessage>(processed->content);
    return refuse("unexpected message in the room: a " +
                  room_check::proposal_type_name(proposal.proposal.proposal_type()) +
                  " proposal outside a commit");
}

} // namespace rooms
