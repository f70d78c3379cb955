/*
 * Loads a room's MLS group from the store, answers who is in it, and builds several Store methods
 * on those answers. A room id is mapped to a group id, the group is loaded through a Provider on
 * the same connection, and each membership question walks the members, turning credentials into
 * identity text. An absent group has two outcomes: load_or_none passes on an empty optional, while
 * load_group makes it an error. An identity has to be stored before me, group_info or
 * connect_proof can succeed.
 */
#include "core/rooms/group.h"
#include "core/store/memo.h"

#include "core/records/agent.h"
#include "core/records/connect.h"
#include "core/records/utf8.h"
#include "core/store/keys.h"
#include "core/store/migrate.h"
#include "core/store/store.h"
#include "core/store/wallclock.h"
#include "crypto/encoding.h"
#include "mls/codec.h"
#include "mls/framing.h"

#include <algorithm>
#include <memory>
#include <tuple>

namespace rooms {

namespace {

// Calls f with the identity text of one member after another, in the order group.members() gives,
// until f returns true. The text is built afresh for each call, so a callback that takes it by
// value may move it into its result.
template <class F> void each_member_identity(const mls::Group &group, F &&f) {
    for (const auto &m : group.members())
        if (f(identity_of(m.credential)))
            return;
}

} // namespace

// Joins two stored halves: the own_identity row gives the identity and the public key, and that
// public key looks up the full pair in the MLS storage. Both have to be there, which is why
// create_identity writes them in one transaction.
store::Result<Me> me(db::Connection &conn) {
    auto own = identity_in(conn);
    if (!own)
        return std::unexpected(own.error());
    if (!*own)
        return std::unexpected(store::StoreError::db("this store has no identity yet"));
    Provider provider(conn);
    auto pair = mls::load_signature_key_pair(provider, (*own)->signature_key);
    if (!pair || !*pair)
        return std::unexpected(
            store::StoreError::db("the signature key is missing from the store"));
    Me out{std::move(**pair), {}, (*own)->signature_key};
    out.credential.credential_type = mls::credential_type::basic;
    out.credential.identity.assign((*own)->identity.begin(), (*own)->identity.end());
    return out;
}

// Walks the bytes one decoded character at a time. A valid character is copied as its original
// bytes, an invalid sequence becomes the three bytes of U+FFFD: the bytes 61 FF 62 give "a",
// U+FFFD, "b". The result can therefore be longer than the credential's bytes, and the reserve is
// only a first estimate.
std::string identity_of(const mls::Credential &credential) {
    std::string_view raw(reinterpret_cast<const char *>(credential.identity.data()),
                         credential.identity.size());
    std::string out;
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size();) {
        auto c = utf8::at(raw, i);
        if (c.code == 0xFFFD)
            out += "\xEF\xBF\xBD";
        else
            out.append(raw.substr(c.offset, c.size));
        i += c.size;
    }
    return out;
}

store::Result<std::vector<std::uint8_t>> room_group_id_in(db::Connection &conn,
                                                          std::string_view room) {
    auto st = conn.prepare("SELECT group_id FROM room_groups WHERE room = ?1");
    if (!st)
        return store::db_failure(st.error());
    if (auto r = st->bind(1, room); !r)
        return store::db_failure(r.error());
    auto row = st->step();
    if (!row)
        return store::db_failure(row.error());
    if (*row)
        return st->blob(0);
    // Without a room_groups row the room id itself, byte for byte, is the group id. join_room
    // writes a row, so a joined room is found by the id its Welcome carried.
    return std::vector<std::uint8_t>(room.begin(), room.end());
}

namespace {

// Keeps two outcomes apart: a storage failure is an error, while a group the store lacks is a
// success holding an empty optional. Callers have to test both layers before they dereference.
store::Result<std::optional<mls::Group>> load_or_none(Provider &provider,
                                                      std::span<const std::uint8_t> group_id) {
    auto g = mls::Group::load(provider, group_id);
    if (!g)
        return std::unexpected(mls_failure("load room", g.error()));
    return std::move(*g);
}

} // namespace

store::Result<mls::Group> load_group(Provider &provider, std::span<const std::uint8_t> group_id) {
    auto g = load_or_none(provider, group_id);
    if (!g)
        return std::unexpected(g.error());
    // The id is shown in hex because a group id is arbitrary bytes and need not be printable text.
    if (!*g)
        return std::unexpected(store::StoreError::db(
            "the room's MLS group " + encoding::hex(group_id) + " is not in this store"));
    return std::move(**g);
}

store::Result<mls::Group> group_in(Provider &provider, db::Connection &conn,
                                   std::string_view room) {
    auto id = room_group_id_in(conn, room);
    if (!id)
        return std::unexpected(id.error());
    return load_group(provider, *id);
}

// Does the same lookup as group_in, for callers to whom a missing group is an ordinary answer:
// members_in then gives an empty list and room_has_member gives false.
store::Result<std::optional<mls::Group>> group_or_none(Provider &provider, db::Connection &conn,
                                                       std::string_view room) {
    auto id = room_group_id_in(conn, room);
    if (!id)
        return std::unexpected(id.error());
    return load_or_none(provider, *id);
}

store::Result<std::uint64_t> epoch_in(Provider &provider, db::Connection &conn,
                                      std::string_view room) {
    auto g = group_in(provider, conn, room);
    if (!g)
        return std::unexpected(g.error());
    return g->epoch();
}

store::Result<std::vector<std::string>> members_in(Provider &provider, db::Connection &conn,
                                                   std::string_view room) {
    auto g = group_or_none(provider, conn, room);
    if (!g)
        return std::unexpected(g.error());
    std::vector<std::string> out;
    if (!*g)
        return out;
    // The callback returns false each time, so the walk covers the whole group.
    each_member_identity(**g, [&](std::string id) {
        out.push_back(std::move(id));
        return false;
    });
    // Callers depend on this order: agents_of keeps the input order within each agent's
    // identities.
    std::ranges::sort(out);
    return out;
}

bool is_member(const mls::Group &group, std::string_view identity) {
    bool found = false;
    // The assignment is also the return value: found takes the outcome of the comparison, and a
    // true one ends the walk at the first match. With no match it stays false.
    each_member_identity(group, [&](const std::string &id) { return found = id == identity; });
    return found;
}

// Compares only the person part of each identity, so one leaf of that person is enough, whichever
// of their identities it holds.
bool is_member_person(const mls::Group &group, std::string_view person) {
    bool found = false;
    each_member_identity(group,
                         [&](const std::string &id) { return found = person_of(id) == person; });
    return found;
}

std::optional<std::string> member_agent_identity(const mls::Group &group, std::string_view person,
                                                 std::string_view agent_id) {
    std::optional<std::string> found;
    // Takes the identity by value so that the match can be moved out. Returning true right after
    // keeps the first match from being replaced by a later one.
    each_member_identity(group, [&](std::string id) {
        if (!agent::is_agent_of(id, person, agent_id))
            return false;
        found = std::move(id);
        return true;
    });
    return found;
}

MembershipViews views_of(const mls::Group &group) {
    // The lambdas capture the group by reference, so they cost no load or copy and see changes
    // made later to that same object, unlike the closures that bound returns.
    return {[&group](std::string_view p) { return is_member_person(group, p); },
            [&group](std::string_view p, std::string_view a) {
                return member_agent_identity(group, p, a);
            },
            [&group](std::string_view id) { return is_member(group, id); }};
}

namespace {

// Loads the room's group and returns an Answer that owns it. A std::function needs a copyable
// callable, so the group sits behind a shared_ptr and copies of the Answer share one group. That
// group is a snapshot: a change stored later does not alter the answers, and a caller who needs
// the new membership has to ask for a new closure.
template <class Answer>
store::Result<Answer> bound(Provider &provider, db::Connection &conn, std::string_view room,
                            auto ask) {
    auto g = group_in(provider, conn, room);
    if (!g)
        return std::unexpected(g.error());
    auto group = std::make_shared<mls::Group>(std::move(*g));
    return Answer([group, ask](auto... args) { return ask(*group, args...); });
}

} // namespace

store::Result<MemberTest> key_member_closure(Provider &provider, db::Connection &conn,
                                             std::string_view room) {
    return bound<MemberTest>(provider, conn, room, [](const mls::Group &g, std::string_view id) {
        return is_member(g, id);
    });
}

store::Result<PersonTest> person_member_closure(Provider &provider, db::Connection &conn,
                                                std::string_view room) {
    return bound<PersonTest>(provider, conn, room, [](const mls::Group &g, std::string_view p) {
        return is_member_person(g, p);
    });
}

store::Result<AgentLookup> agent_member_closure(Provider &provider, db::Connection &conn,
                                                std::string_view room) {
    return bound<AgentLookup>(provider, conn, room,
                              [](const mls::Group &g, std::string_view p, std::string_view a) {
                                  return member_agent_identity(g, p, a);
                              });
}

// Collects the agent identities under their person and agent id. Text that does not parse and
// identities that are not agents are skipped. Two identities of the same agent give one entry with
// both in it, in input order, which is why the input has to be sorted.
std::vector<RoomAgent> agents_of(const std::vector<std::string> &sorted_members) {
    std::vector<RoomAgent> out;
    for (const auto &id : sorted_members) {
        auto kind = agent::parse_identity(id);
        if (!kind)
            continue;
        const auto *a = std::get_if<agent::AgentIdentity>(&*kind);
        if (!a)
            continue;
        // Searches all entries so far and not just the last one, so an agent's identities are
        // merged even when others lie between them in the list.
        auto same = std::ranges::find_if(out, [&](const RoomAgent &r) {
            return r.person == a->person && r.agent_id == a->agent_id;
        });
        if (same != out.end())
            same->identities.push_back(id);
        else
            out.push_back(RoomAgent{a->person, a->agent_id, {id}});
    }
    // Needed because entries were added in order of their whole identity text, which need not be
    // the order of the pair person, agent id.
    std::ranges::sort(out, [](const RoomAgent &x, const RoomAgent &y) {
        return std::tie(x.person, x.agent_id) < std::tie(y.person, y.agent_id);
    });
    return out;
}

store::StoreError mls_failure(std::string_view label, const mls::Error &e) {
    return store::StoreError::db(std::string(label) + ": " + e.message());
}

std::function<store::StoreError(const mls::Error &)> mls(std::string_view label) {
    // The label is copied into the closure, since the text behind the string_view may be gone by
    // the time the closure is called.
    return [label = std::string(label)](const mls::Error &e) { return mls_failure(label, e); };
}

// Takes seconds, whereas wallclock::now_ms gives milliseconds, so a value from that clock has to
// be converted first. 7'257'600 is 84 times 86'400: for now_s = 10'000'000 the lifetime runs from
// 9'996'400 to 17'257'600.
mls::LeafOptions room_leaf_options(std::uint64_t now_s) {
    mls::LeafOptions leaf;
    leaf.lifetime = mls::lifetime_around(now_s, 3600, 7'257'600);
    return leaf;
}

mls::GroupConfig room_group_config() {
    mls::GroupConfig config;
    // Key changes travel as PublicMessage, whose sender and confirmation tag can be read without
    // the group's keys. join_room depends on both and refuses an adding change in another form.
    config.handshake_wire_format = mls::wire_format::public_message;
    config.padding = 0;
    config.ratchet.out_of_order_window = 5;
    config.ratchet.max_forward_distance = 1000;
    config.past_epochs = 0;
    // Puts the ratchet tree into the Welcome. join_room hands stage_welcome no separate tree, so a
    // newcomer has to find it there.
    config.ratchet_tree_extension = true;
    return config;
}

} // namespace rooms

namespace store {

// The migration's needs of the MLS rooms (declared in migrate.h).
Result<std::vector<std::string>> stored_members(db::Connection &conn, const std::string &room) {
    // With no group stored at all, the answer is an empty list before a Provider is made.
    auto any = rooms::any_group_stored_in(conn);
    if (!any)
        return std::unexpected(any.error());
    if (!*any)
        return std::vector<std::string>{};
    rooms::Provider provider(conn);
    return rooms::members_in(provider, conn, room);
}

Result<void> Store::migrate() {
    // The two steps that need the rooms code are handed to the schema migration as callbacks.
    MigrationDeps deps{stored_members, rooms::migrate_mls};
    return migrate_schema(conn_, deps);
}

namespace {

// members and room_has_member ask this first, so a room without a row counts as having no members
// whatever MLS state is stored under its id.
Result<bool> has_room_row(db::Connection &conn, std::string_view room) {
    auto r = conn.query_int("SELECT 1 FROM rooms WHERE id = ?1", room);
    if (!r)
        return std::unexpected(StoreError(r.error()));
    return r->has_value();
}

} // namespace

// Shares the Store's tree cache, unlike the providers that me and stored_members make from the
// connection alone.
rooms::Provider Store::provider() {
    return rooms::Provider(conn_, tree_cache_.get());
}

// Tries the remembered list before loading the group. A hit needs the room's row, a token for the
// tree rows, a stored group state and a memo entry under the same room, group id and token.
// Anything less goes through members_in.
Result<std::vector<std::string>> Store::members(std::string_view room) {
    auto known = has_room_row(conn_, room);
    if (!known)
        return std::unexpected(known.error());
    if (!*known)
        return std::vector<std::string>{};
    // Members come from the tree alone: a tree whose rows still carry the token they had is
    // the same tree, so its members need no group load.
    rooms::Provider p = provider();
    auto group = rooms::room_group_id_in(conn_, room);
    if (!group)
        return std::unexpected(group.error());
    auto token = p.rows_token(mls::StateKind::tree_node, *group);
    if (!token)
        return std::unexpected(rooms::mls_failure("load room", token.error()));
    // Stays empty without a token, and is false when tree rows exist but the group_state row does
    // not. Only true lets the memo be read or filled. Otherwise the empty list that members_in
    // gives for an absent group could be remembered as that tree's members.
    std::optional<bool> held;
    if (*token) {
        auto state = conn_.query_int("SELECT 1 FROM mls_group_data WHERE group_id = ?1 AND "
                                     "data_type = 'group_state'",
                                     *group);
        if (!state)
            return std::unexpected(StoreError(state.error()));
        held = state->has_value();
        if (*held)
            if (const auto *list = memo().members(room, *group, **token))
                return *list;
    }
    auto list = rooms::members_in(p, conn_, room);
    // The group id and token are moved into the memo, so they must not be used after this; the
    // list is copied because it is still to be returned.
    if (list && held && *held)
        memo().keep_members(room, std::move(*group), std::move(**token), *list);
    return list;
}

Result<bool> Store::room_has_member(std::string_view room, std::string_view identity) {
    auto known = has_room_row(conn_, room);
    if (!known)
        return std::unexpected(known.error());
    if (!*known)
        return false;
    rooms::Provider p = provider();
    auto g = rooms::group_or_none(p, conn_, room);
    if (!g)
        return std::unexpected(g.error());
    // The left side guards the dereference: a known room without a stored group answers false, not
    // an error.
    return *g && rooms::is_member(**g, identity);
}

Result<std::vector<rooms::RoomAgent>> Store::agents(std::string_view room) {
    // The list is sorted whether it comes from the memo or from a load, as agents_of requires.
    auto list = members(room);
    if (!list)
        return std::unexpected(list.error());
    return rooms::agents_of(*list);
}

Result<Bytes> Store::group_info(std::string_view room) {
    // Only the error matters here: a store without a usable identity fails before the group is
    // loaded.
    auto me = rooms::me(conn_);
    if (!me)
        return std::unexpected(me.error());
    rooms::Provider p = provider();
    auto g = rooms::group_in(p, conn_, room);
    if (!g)
        return std::unexpected(g.error());
    auto info = g->group_info(p, true);
    if (!info)
        return std::unexpected(rooms::mls_failure("group info", info.error()));
    // The MLSMessage wrapper adds the protocol version and the message type, so a reader can tell
    // what the bytes hold before decoding them.
    auto bytes = mls::encode(mls::MLSMessage{mls::mls10, std::move(*info)});
    if (!bytes)
        return std::unexpected(rooms::mls_failure("group info", bytes.error()));
    return std::move(*bytes);
}

namespace {

// Rolls back after a failure when the connection is still inside the transaction.
} // namespace

// Makes an Ed25519 key pair from a random seed, stores it with the identity and returns the public
// key. The key pair, the identity row and the pin share one transaction; otherwise a failure
// midway could leave a key without an identity, or an identity without its pin.
Result<Bytes> Store::create_identity(std::string_view identity) {
    auto own = rooms::identity_in(conn_);
    if (!own)
        return std::unexpected(own.error());
    if (*own)
        return std::unexpected(StoreError::db("this store already has an identity"));
    auto pair =
        rooms::room_suite().signature_key_pair(crypto::random_secret(crypto::ed25519_seed_size));
    if (!pair)
        return std::unexpected(rooms::mls_failure("signature key", pair.error()));

    // IMMEDIATE takes the write lock at once, so a busy database fails here and not at a later
    // insert. The key is generated above, outside the lock.
    if (auto r = conn_.exec("BEGIN IMMEDIATE"); !r)
        return db_failure(r.error());
    // The steps sit in a lambda so that each early return, a failed COMMIT included, passes
    // through rolled_back_on_failure.
    auto body = [&]() -> Result<Bytes> {
        rooms::Provider provider = this->provider();
        if (auto r = mls::store_signature_key_pair(provider, *pair); !r)
            return std::unexpected(rooms::mls_failure("store signature key", r.error()));
        if (auto r = conn_.run(
                "INSERT INTO own_identity (id, identity, signature_key) VALUES (1, ?1, ?2)",
                identity, pair->public_key);
            !r)
            return db_failure(r.error());
        auto account = rooms::account_key_public_in(conn_);
        if (!account)
            return std::unexpected(account.error());
        // When an account key is already stored, it is pinned for the person of the new identity.
        // Without one, the pin is skipped and the clock is not read.
        if (*account) {
            auto now = wallclock::now_ms();
            if (!now)
                return std::unexpected(now.error());
            if (auto r = rooms::pin_person_key_in(conn_, rooms::person_of(identity), **account,
                                                  std::nullopt, *now);
                !r)
                return std::unexpected(r.error());
        }
        if (auto r = conn_.exec("COMMIT"); !r)
            return db_failure(r.error());
        return pair->public_key;
    };
    return rolled_back_on_failure(conn_, body());
}

Result<std::pair<std::string, Bytes>> Store::connect_proof(std::span<const std::uint8_t> nonce) {
    auto me = rooms::me(conn_);
    if (!me)
        return std::unexpected(me.error());
    // The returned identity is the very text handed to the proof, so the two cannot differ for the
    // receiver.
    std::string identity = rooms::identity_of(me->credential);
    crypto::Ed25519KeyPair key{me->key.private_key, me->key.public_key};
    auto sig = connect_proof::proof(key, identity, nonce);
    if (!sig)
        return std::unexpected(StoreError::db(sig.error()));
    return std::pair{std::move(identity), std::move(*sig)};
}

} // namespace store
