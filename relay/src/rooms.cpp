/*
 * Answers what a signed-in identity asks about a room and keeps the room in SQLite: its current
 * MLS group and leaves, a numbered log, the chain of role records and the identities that were
 * ever members. RoomLog::handle loads the room's row, lets the opening, test and repair requests
 * do their own checks, and holds the others to current membership before it branches on the op.
 * The relay follows membership from the proposals inside commits, so its list of leaves must keep
 * the positions the members' own trees have. A change to the log and to the room's row is
 * committed together, and pushes are handed back with the answer.
 */
#include "relay/src/rooms.h"
#include "relay/src/membership.h"
#include "relay/src/reply.h"

#include "core/records/quoted.h"
#include "core/records/role_record.h"
#include "core/rooms/group.h"
#include "crypto/encoding.h"
#include "mls/framing.h"
#include "mls/welcome.h"

#include <algorithm>
#include <array>
#include <variant>

namespace relay {

namespace {

constexpr std::string_view deleted_text = "this room was deleted by its owner";
constexpr std::string_view removed_text = "removed from this room";
constexpr std::string_view not_member_text = "not a member of this room";
constexpr std::string_view moved_text = "the room moved on";
constexpr std::string_view already_logged_text = "already in the log";
constexpr std::string_view not_owner_text = "only the room's owner may delete it";
constexpr std::string_view private_delete_text = "a private chat has no owner to delete it";
constexpr std::string_view agent_delete_text = "an agent key cannot delete a room";
constexpr std::string_view roles_changed_text = "the room's roles changed; try again";
constexpr std::int64_t default_page = 100;

// In room_log, seq counts from 0 within each room. An entry with a record is a role entry and one
// with a repair_at is a repair; with both null the bytes are a message or a key change.
// room_log_tail indexes the expression substr(bytes, -32), and a query has to use that same
// expression to profit from it.
const char *rooms_schema = R"sql(
CREATE TABLE IF NOT EXISTS rooms (
    id TEXT PRIMARY KEY, group_id BLOB NOT NULL, epoch INTEGER NOT NULL, leaves TEXT NOT NULL,
    deleted INTEGER NOT NULL DEFAULT 0, page_size INTEGER NOT NULL DEFAULT 100,
    posting_limit INTEGER, sides TEXT, away TEXT);
CREATE TABLE IF NOT EXISTS room_roles (
    room TEXT NOT NULL, n INTEGER NOT NULL, record TEXT NOT NULL, sig TEXT NOT NULL,
    PRIMARY KEY (room, n));
CREATE TABLE IF NOT EXISTS room_log (
    room TEXT NOT NULL, seq INTEGER NOT NULL, at INTEGER NOT NULL, sender TEXT NOT NULL,
    bytes BLOB NOT NULL, change INTEGER NOT NULL, record TEXT, repair_at INTEGER,
    PRIMARY KEY (room, seq));
CREATE INDEX IF NOT EXISTS room_log_tail ON room_log (room, substr(bytes, -32));
CREATE TABLE IF NOT EXISTS room_members_ever (
    room TEXT NOT NULL, identity TEXT NOT NULL, PRIMARY KEY (room, identity));
CREATE TABLE IF NOT EXISTS room_confirms (
    room TEXT NOT NULL, identity TEXT NOT NULL, up_to INTEGER NOT NULL,
    PRIMARY KEY (room, identity));
CREATE TABLE IF NOT EXISTS next_answers (op TEXT PRIMARY KEY, reply TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS next_answer_times (op TEXT PRIMARY KEY, times INTEGER NOT NULL);
)sql";

// The leaves of a group in index order; blank leaves are null.
using Leaves = std::vector<std::optional<std::string>>;

// The position in the array is the MLS leaf index, so a blank leaf must keep its slot:
// ["ann/1",null,"bob/1"] gives three leaves with the second one blank. Text that is not a JSON
// array gives no leaves, and then nobody counts as a member.
Leaves leaves_from_text(const std::string &text) {
    Leaves out;
    auto v = json::parse_sorted(text);
    if (!v || !v->is_array())
        return out;
    for (const auto &item : *v)
        out.push_back(item.is_string() ? std::optional(item.get<std::string>()) : std::nullopt);
    return out;
}

// The inverse of leaves_from_text: a blank leaf is written as null, so the leaf indexes survive
// the way through the rooms table.
std::string leaves_text(const Leaves &leaves) {
    json::Sorted a = json::Sorted::array();
    for (const auto &l : leaves)
        a.push_back(l ? json::Sorted(*l) : json::Sorted());
    return json::write(a);
}

bool holds(const Leaves &leaves, std::string_view identity) {
    return std::ranges::any_of(leaves, [&](const auto &l) { return l && *l == identity; });
}

// Drops the blank leaves and names an identity once even when it sits on several leaves, in the
// order of first appearance. Leaf indexes are lost here, so the result serves for membership and
// pushes but not for applying a commit.
std::vector<std::string> present(const Leaves &leaves) {
    std::vector<std::string> out;
    for (const auto &l : leaves)
        if (l && std::ranges::find(out, *l) == out.end())
            out.push_back(*l);
    return out;
}

// One row of the rooms table, or the part of it that a GroupInfo can tell: group_of fills
// group_id, epoch and leaves and leaves the rest at their defaults.
struct Room {
    std::vector<std::uint8_t> group_id;
    std::uint64_t epoch = 0;
    Leaves leaves;
    bool deleted = false;
    std::int64_t page_size = default_page;
    // Set through testRoom and used up by the next send, which clears it and answers its number as
    // retryAfter.
    std::optional<std::int64_t> posting_limit;
    // JSON objects as text, set through testRoom. away replaces one read's page and is then
    // cleared, while sides is laid over the fields of each page for as long as the row holds it.
    std::optional<std::string> sides, away;
};

// The group id, epoch and leaves of a GroupInfo (as an MLS message), or why not.
std::expected<Room, std::string> group_of(std::span<const std::uint8_t> bytes) {
    auto message = mls::decode<mls::MLSMessage>(bytes);
    if (!message)
        return std::unexpected("the groupInfo is not an MLS message");
    const auto *info = std::get_if<mls::GroupInfo>(&message->message);
    if (!info)
        return std::unexpected("the groupInfo is not a GroupInfo");
    // The member tree has to travel inside the GroupInfo, since the relay has no other source for
    // who sits on which leaf.
    auto tree = mls::ratchet_tree_extension(*info);
    if (!tree || !*tree)
        return std::unexpected("the groupInfo carries no member tree");
    auto view = mls::public_group(*info, *tree);
    if (!view)
        return std::unexpected("the groupInfo does not check out");
    Room room;
    room.group_id = view->context.group_id;
    room.epoch = view->context.epoch;
    // Sized by the tree's width, blank leaves included, and then filled by leaf index. Packing the
    // members together instead would make the index in a later Remove point at the wrong identity.
    room.leaves.resize(view->tree.n_leaves());
    for (auto leaf : view->tree.members())
        room.leaves[leaf.value] = rooms::identity_of(view->tree.leaf(leaf)->credential);
    // Trailing blanks are cut here as in after_commit, so both ways of reaching a tree give the
    // same list: [a, null, b, null] becomes [a, null, b]. The inner blank stays, because it is the
    // slot the next add takes.
    while (!room.leaves.empty() && !room.leaves.back())
        room.leaves.pop_back();
    return room;
}

// A signed role record of a request ({"record": text, "sig": hex}); none when malformed.
std::optional<role_record::SignedRecord> signed_record_of(const json::Sorted &frame) {
    auto rec = frame.find("record");
    if (rec == frame.end() || !rec->is_object())
        return std::nullopt;
    // The shape is all that is looked at: both fields must be strings, and an empty string passes.
    // Whether the signature fits the text is not decided here.
    auto text = string_field(*rec, "record");
    auto sig = string_field(*rec, "sig");
    if (!text || !sig)
        return std::nullopt;
    return role_record::SignedRecord{std::move(*text), std::move(*sig)};
}

// The account key the relay holds for a person; none for an unknown person.
db::Result<std::optional<std::vector<std::uint8_t>>> account_key_of(db::Connection &conn,
                                                                    std::string_view person) {
    // Two layers: the outer error means the query failed, an empty value inside means the table
    // has no such person. chain_refusal turns the first into a database failure and the second
    // into a refusal.
    return conn.row(
        "SELECT account_key FROM people WHERE person = ?1",
        [](db::Statement &s) { return s.blob(0); }, person);
}

// Checks a record against the room's chain head (none for an opening record) with the signer's
// account key, as members do; gives the reason it fails.
db::Result<std::optional<std::string>> chain_refusal(db::Connection &conn,
                                                     const role_record::Checked *head,
                                                     const role_record::SignedRecord &record,
                                                     std::int64_t now) {
    auto parsed = role_record::Record::parse(record.text);
    if (!parsed)
        return "the role record cannot be read: " + parsed.error();
    // The signer is the person the record itself names, so the record must be parsed before the
    // key can be looked up. That name is a mere claim until check_step_inner has tested the record
    // with the key found. An unknown signer ends here, as there is no key to test with.
    auto key = account_key_of(conn, parsed->by());
    if (!key)
        return std::unexpected(key.error());
    if (!*key)
        return "the role record's signer " + quoted::quote(parsed->by()) + " is not known";
    auto checked = role_record::check_step_inner(head, record, crypto::ByteView(**key), now);
    if (!checked)
        return checked.error();
    // An empty value means the record passes. A text is the reason it does not, and the outer
    // error is kept for a failed database, so callers must look at both layers.
    return std::nullopt;
}

// The same shape that signed_record_of accepts. setRoles stores it as text in the log, and a read
// parses it back into the entry's "record".
json::Sorted role_entry_text(const role_record::SignedRecord &record) {
    json::Sorted v = json::Sorted::object();
    v["record"] = record.text;
    v["sig"] = record.sig;
    return v;
}

// The members after a commit's proposals: removes first, then adds at the leftmost blank leaf.
// The identities added go into `added`.
std::expected<Leaves, std::string> after_commit(Leaves leaves, const mls::Commit &commit,
                                                std::vector<std::string> &added) {
    // Adds are set aside until the whole list has been walked, because a remove may stand after an
    // add and still free the slot for it. With leaves [a, b, c] and the proposals "add d, remove
    // 1", b goes first and d takes index 1: [a, d, c].
    std::vector<const mls::Add *> adds;
    for (const auto &p : commit.proposals) {
        const auto *proposal = std::get_if<mls::Proposal>(&p.value);
        // A commit can also name a proposal by reference to one sent earlier. The relay keeps no
        // such proposals, as send refuses them, so it could not tell what a reference does to the
        // members.
        if (!proposal)
            return std::unexpected("a key change must carry its proposals");
        if (const auto *remove = std::get_if<mls::Remove>(&proposal->value)) {
            // Guards the index before it is used. It also catches a commit that removes the same
            // leaf twice, since the first remove has blanked the slot by then.
            if (remove->removed >= leaves.size() || !leaves[remove->removed])
                return std::unexpected("the key change removes a leaf that is empty");
            leaves[remove->removed].reset();
        } else if (const auto *add = std::get_if<mls::Add>(&proposal->value)) {
            adds.push_back(add);
        }
    }
    for (const auto *add : adds) {
        auto identity = rooms::identity_of(add->key_package.leaf_node.credential);
        added.push_back(identity);
        // MLS puts a new member on the leftmost blank leaf and widens the tree when there is none.
        // The relay must choose the same slot as the members do; otherwise a later Remove or the
        // sender check of send would meet another identity at that index.
        auto blank = std::ranges::find_if(leaves, [](const auto &l) { return !l; });
        if (blank == leaves.end())
            leaves.push_back(identity);
        else
            *blank = identity;
    }
    // MLS shrinks a tree whose right end is blank. Removing leaves 1 and 2 of [a, b, c] leaves
    // [a], and the next add then goes to index 1.
    while (!leaves.empty() && !leaves.back())
        leaves.pop_back();
    return leaves;
}

} // namespace

// None means there is no such room, which differs from a room with an empty list. The deleted flag
// is not looked at, so a caller that cares must ask for it, as member_refusal does beforehand.
db::Result<std::optional<std::vector<std::string>>> room_members(db::Connection &conn,
                                                                 std::string_view room) {
    auto leaves = conn.query_text("SELECT leaves FROM rooms WHERE id = ?1", room);
    if (!leaves)
        return std::unexpected(leaves.error());
    if (!*leaves)
        return std::nullopt;
    return present(leaves_from_text(**leaves));
}

// Gives none when the identity is a member now, otherwise the text to refuse with. A deleted room
// is reported before membership is looked at, and a room that does not exist gets the same text as
// one the identity did not belong to.
db::Result<std::optional<std::string>> member_refusal(db::Connection &conn, std::string_view room,
                                                      std::string_view identity) {
    auto deleted = conn.query_int("SELECT deleted FROM rooms WHERE id = ?1", room);
    if (!deleted)
        return std::unexpected(deleted.error());
    if (!*deleted)
        return std::string(not_member_text);
    if (**deleted)
        return std::string(deleted_text);
    auto members = room_members(conn, room);
    if (!members)
        return std::unexpected(members.error());
    if (*members && std::ranges::find(**members, identity) != (*members)->end())
        return std::nullopt;
    // Leaving a room does not take an identity out of room_members_ever, so a row here together
    // with a missing leaf means the identity was removed later.
    auto ever = conn.query_int("SELECT 1 FROM room_members_ever WHERE room = ?1 AND identity = ?2",
                               room, identity);
    if (!ever)
        return std::unexpected(ever.error());
    return std::string(*ever ? removed_text : not_member_text);
}

namespace {

// Why an "openPrivate" may not go ahead: its record must be the opening record of a private
// chat of the requester's person and "with", signed as members check it, and both people must
// have a device in the room "via". A room that exists already passes only when it is that chat
// and holds the requester (a start taken up again).
std::optional<std::string> private_refusal(db::Connection &conn, std::string_view identity,
                                           const std::string &rid, bool exists,
                                           const json::Sorted &frame, std::int64_t now) {
    // The same words as db_refusal, but as plain text: this function returns a reason, and the
    // caller wraps it into the refusal frame.
    auto failed = [](const db::Error &e) { return "the relay's database failed: " + e.text; };
    auto with = string_field(frame, "with");
    auto via = string_field(frame, "via");
    auto signed_record = signed_record_of(frame);
    if (!with || !via || !signed_record)
        return "openPrivate needs \"with\", \"via\" and a signed role record";
    const std::string me(identity.substr(0, identity.find('/')));
    if (*with == me)
        return "a private chat needs two different people";
    auto record = role_record::Record::parse(signed_record->text);
    if (!record)
        return "the role record cannot be read: " + record.error();
    // Sorting makes the pair independent of who asks: "bob/1" with "ann" and "ann/1" with "bob"
    // both give {ann, bob}. The record's people are compared in that order, so a record that lists
    // them the other way round does not match.
    std::array<std::string, 2> pair{me, *with};
    std::ranges::sort(pair);
    const auto *opening = record->private_record();
    if (!opening || opening->room != rid || opening->people != pair)
        return "the role record is not the private chat of " + quoted::quote(me) + " and " +
               quoted::quote(*with);
    // For a room that exists, the opening record already held decides, not the one just sent. A
    // start taken up again thus passes even with a freshly made record, and handle then answers ok
    // without writing anything.
    if (exists) {
        auto first =
            conn.query_text("SELECT record FROM room_roles WHERE room = ?1 AND n = 0", rid);
        if (!first)
            return failed(first.error());
        // Stays empty when the first record is absent or cannot be parsed. Such a room is not
        // taken for the wanted chat, and the answer is that it exists already.
        std::optional<role_record::Record> held;
        if (*first)
            if (auto parsed = role_record::Record::parse(**first))
                held = std::move(*parsed);
        auto members = room_members(conn, rid);
        if (!members)
            return failed(members.error());
        if (!held || !held->private_record() || held->private_record()->people != pair ||
            !*members || std::ranges::find(**members, identity) == (*members)->end())
            return "room " + quoted::quote(rid) + " exists already";
        return std::nullopt;
    }
    auto shared = room_members(conn, *via);
    if (!shared)
        return failed(shared.error());
    // The slash is part of the prefix, so person "ann" is found by "ann/1" but not by "anna/1".
    // When the room in via does not exist, shared is empty and nobody has a device in it.
    auto has_device = [&](const std::string &person) {
        return *shared && std::ranges::any_of(**shared, [&](const std::string &m) {
            return m.starts_with(person + "/");
        });
    };
    if (!has_device(me) || !has_device(*with))
        return quoted::quote(me) + " and " + quoted::quote(*with) + " do not share the room " +
               quoted::quote(*via);
    // The null head has the record checked as the first of a chain. The outer error becomes a
    // database failure text; the inner value is returned as it is, and none lets the opening go
    // on.
    auto refused = chain_refusal(conn, nullptr, *signed_record, now);
    if (!refused)
        return failed(refused.error());
    return *refused;
}

// "repair": a device that could not follow the key change at "at" hands over the GroupInfo of
// the group that replaces the room's. The first repair of a place wins; the room then follows
// the repaired group.
json::Sorted repair_entry(db::Connection &conn, std::string_view identity, const std::string &rid,
                          const Room &r, const json::Sorted &frame, std::int64_t now,
                          std::vector<Push> &pushes) {
    // handle calls this before its own membership check, so membership is settled in here. First
    // comes the wider question, whether the identity was ever in the room; whether it still holds
    // a leaf is asked further down.
    auto ever = conn.query_int("SELECT 1 FROM room_members_ever WHERE room = ?1 AND identity = ?2",
                               rid, identity);
    if (!ever)
        return db_refusal(ever.error());
    if (!*ever)
        return refusal(not_member_text);
    auto it = frame.find("at");
    // Places are stored as signed 64-bit numbers. A larger value is refused, because cutting it
    // down would name another place than the device meant.
    if (it == frame.end() || !it->is_number_unsigned() ||
        it->get<std::uint64_t>() > std::uint64_t(INT64_MAX))
        return refusal("repair needs a whole number at");
    const auto at = static_cast<std::int64_t>(it->get<std::uint64_t>());
    auto done =
        conn.query_int("SELECT 1 FROM room_log WHERE room = ?1 AND repair_at = ?2", rid, at);
    if (!done)
        return db_refusal(done.error());
    // Asked before current membership on purpose of the answer: a device that the winning repair
    // left out hears that the place is already repaired, not that it was removed. The {"refused":
    // ...} object is a third kind of answer beside ok and err.
    if (*done) {
        json::Sorted refused = json::Sorted::object();
        refused["refused"] = "already repaired";
        return refused;
    }
    // r.leaves is the room's list before this repair, so a former member cannot hand over a group
    // for a room it has left.
    if (!holds(r.leaves, identity))
        return refusal(removed_text);

    const std::string no_change =
        "no key change at place " + std::to_string(at) + " of room " + quoted::quote(rid);
    // Role entries and earlier repairs also have places in the log, but they are not key changes.
    // The two IS NULL conditions rule them out, and a place past the end of the log gives no row
    // either.
    auto changed = conn.row(
        "SELECT bytes FROM room_log WHERE room = ?1 AND seq = ?2 AND record IS NULL AND "
        "repair_at IS NULL",
        [](db::Statement &s) { return s.blob(0); }, rid, at);
    if (!changed)
        return db_refusal(changed.error());
    if (!*changed)
        return refusal(no_change);
    auto message = mls::decode<mls::MLSMessage>(**changed);
    // The bytes themselves must show that this is a key change. The log's change column cannot, as
    // it repeats a word from the sender's frame and says nothing about a commit.
    const auto *pub = message ? std::get_if<mls::PublicMessage>(&message->message) : nullptr;
    if (!pub || !std::holds_alternative<mls::Commit>(pub->content.content))
        return refusal(no_change);

    auto info_text = string_field(frame, "groupInfo");
    auto info = info_text ? encoding::b64_decode(*info_text) : std::nullopt;
    if (!info)
        return refusal("repair needs a base64 groupInfo");
    auto group = group_of(*info);
    if (!group)
        return refusal(group.error());
    // The repairing device must be in the group it hands over; otherwise its own repair would shut
    // it out of the room.
    if (!holds(group->leaves, identity))
        return refusal("the groupInfo does not hold " + quoted::quote(identity));
    // A repair may bring back former members but no newcomers; those come in through an add in a
    // key change. As each identity in the new group is already in room_members_ever, that table
    // needs no update below.
    for (const auto &m : present(group->leaves)) {
        auto known = conn.query_int(
            "SELECT 1 FROM room_members_ever WHERE room = ?1 AND identity = ?2", rid, m);
        if (!known)
            return db_refusal(known.error());
        if (!*known)
            return refusal("the repaired group holds " + quoted::quote(m) +
                           ", who was never in this room");
    }

    // An immediate transaction takes SQLite's write lock at the start, so no other writer can slip
    // in between reading the highest seq and inserting the next one. The log entry and the new
    // group become visible together at commit.
    auto tx = db::Transaction::immediate(conn);
    if (!tx)
        return db_refusal(tx.error());
    // MAX over no rows is null, so an empty log starts at 0; after an entry with seq 6 the next
    // one gets 7. The query yields a row either way.
    auto seq =
        conn.query_int("SELECT COALESCE(MAX(seq) + 1, 0) FROM room_log WHERE room = ?1", rid);
    if (!seq)
        return db_refusal(seq.error());
    // The entry's bytes are the GroupInfo itself, so readers of the log receive the new group.
    // repair_at holds the place it repairs, and the query for an earlier repair above finds it
    // through that column.
    if (auto res = conn.run("INSERT INTO room_log (room, seq, at, sender, bytes, change, "
                            "repair_at) VALUES (?1, ?2, ?3, ?4, ?5, 0, ?6)",
                            rid, **seq, now, identity, *info, at);
        !res)
        return db_refusal(res.error());
    // The replacement may have another group id and any epoch, so both are stored with the leaves.
    // From then on, a send framed for the old group is told that the room moved on.
    if (auto res = conn.run("UPDATE rooms SET group_id = ?1, epoch = ?2, leaves = ?3 WHERE id = ?4",
                            group->group_id, static_cast<std::int64_t>(group->epoch),
                            leaves_text(group->leaves), rid);
        !res)
        return db_refusal(res.error());
    if (auto res = tx->commit(); !res)
        return db_refusal(res.error());

    json::Sorted push = json::Sorted::object();
    push["t"] = "new";
    push["room"] = rid;
    // One past the new entry: for seq 7 it is 8, the place from which the next read would start.
    push["upTo"] = static_cast<std::uint64_t>(**seq + 1);
    // r still holds the leaves from before the repair. The old list and the new one are joined
    // without repeats, so devices the repair drops and devices it brings back both hear of it.
    auto to = present(r.leaves);
    for (auto &m : present(group->leaves))
        if (std::ranges::find(to, m) == to.end())
            to.push_back(std::move(m));
    pushes.push_back({std::move(to), json::write(push), {}});
    json::Sorted accepted = json::Sorted::object();
    accepted["seq"] = static_cast<std::uint64_t>(**seq);
    return ok(std::move(accepted));
}

} // namespace

// Must run before scripted_answer for the same request: the room filter there takes the last noted
// frame of the op as the current one. testLast and testCount read what is kept here, which lives
// in memory and starts empty with each RoomLog.
void RoomLog::note_last(std::string_view op, const json::Sorted &frame) {
    last_.insert_or_assign(std::string(op), frame);
    ++counts_[std::string(op)];
}

// Gives the reply set by testNext for this op, or none when the request should be handled
// normally. The result takes the place of the whole answer, without an "ok" around it, and a
// database failure also counts as an answer.
std::optional<json::Sorted> RoomLog::scripted_answer(std::string_view op) {
    // A reply scripted for one room leaves that op's requests for other rooms alone.
    if (auto only = next_rooms_.find(op); only != next_rooms_.end()) {
        // The room comes from the frame noted last for the op. A request for another room returns
        // here without using up one of the scripted replies.
        auto last = last_.find(op);
        if (last == last_.end() || string_field(last->second, "room") != only->second)
            return std::nullopt;
    }
    // Most requests have nothing scripted: they cost no query.
    auto op_scripted = scripted_ops_.find(op);
    if (op_scripted == scripted_ops_.end())
        return std::nullopt;
    auto scripted = conn_->query_text("SELECT reply FROM next_answers WHERE op = ?1", op);
    if (!scripted)
        return db_refusal(scripted.error());
    // The op was marked as scripted but its row is gone. Dropping the mark spares later requests
    // the query.
    if (!*scripted) {
        scripted_ops_.erase(op_scripted);
        return std::nullopt;
    }
    auto times = conn_->query_int("SELECT times FROM next_answer_times WHERE op = ?1", op);
    if (!times)
        return db_refusal(times.error());
    // Counts down to 1 and deletes the reply on its last use. With times at 3, the first request
    // leaves 2, the second leaves 1 and the third removes the reply, so three requests get it. A
    // missing count is taken as 1.
    if (times->value_or(1) > 1) {
        if (auto r = conn_->run("UPDATE next_answer_times SET times = times - 1 WHERE op = ?1", op);
            !r)
            return db_refusal(r.error());
    } else if (auto r = conn_->run("DELETE FROM next_answers WHERE op = ?1", op); !r) {
        return db_refusal(r.error());
    } else {
        // After the last use the op must leave the set as well, so that following requests take
        // the path without a query.
        scripted_ops_.erase(op_scripted);
    }
    auto v = json::parse_sorted(**scripted);
    return v ? std::move(*v) : refusal("the scripted answer is not JSON");
}

// Makes the tables and brings an older database up to date before a RoomLog exists, so the other
// methods can rely on each column. CREATE TABLE IF NOT EXISTS leaves an existing table as it is,
// which is why added columns need steps of their own.
db::Result<RoomLog> RoomLog::open(std::shared_ptr<db::Connection> conn) {
    if (auto r = conn->exec(rooms_schema); !r)
        return std::unexpected(r.error());
    // Databases made before role entries lack their column.
    auto has_record =
        conn->query_int("SELECT COUNT(*) FROM pragma_table_info('room_log') WHERE name = 'record'");
    if (!has_record)
        return std::unexpected(has_record.error());
    // SQLite has no IF NOT EXISTS for adding a column and fails on a second attempt, so the column
    // is looked for first. Old rows get null, which reads as "not a role entry".
    if (has_record->value_or(0) == 0)
        if (auto r = conn->exec("ALTER TABLE room_log ADD COLUMN record TEXT"); !r)
            return std::unexpected(r.error());
    // And before repair entries.
    auto has_repair = conn->query_int(
        "SELECT COUNT(*) FROM pragma_table_info('room_log') WHERE name = 'repair_at'");
    if (!has_repair)
        return std::unexpected(has_repair.error());
    // Rows from before this column get null as well and so count as ordinary entries, not as
    // repairs.
    if (has_repair->value_or(0) == 0)
        if (auto r = conn->exec("ALTER TABLE room_log ADD COLUMN repair_at INTEGER"); !r)
            return std::unexpected(r.error());
    // Scripted replies are stored, but the set that tells which ops have one is in memory. It is
    // filled again here; without that, scripted_answer would pass over replies left from an
    // earlier run.
    auto scripted =
        conn->rows("SELECT op FROM next_answers", [](db::Statement &s) { return s.text(0); });
    if (!scripted)
        return std::unexpected(scripted.error());
    RoomLog log(std::move(conn));
    log.scripted_ops_.insert(scripted->begin(), scripted->end());
    return log;
}

// Gives none for an op that is not about rooms. The order of the branches carries meaning: first
// test requests that need no room, then the opening ones, for which the room should be absent,
// then test requests on a room, then the checks on deletion and membership, and last the requests
// of members. A new branch gets its protection from where it stands.
std::optional<RoomAnswer> RoomLog::handle(std::string_view identity, std::string_view op,
                                          const json::Sorted &frame, bool test_ops,
                                          std::int64_t now) {
    static constexpr std::string_view ops[] = {"open",    "openPrivate", "send",       "read",
                                               "confirm", "setRoles",    "deleteRoom", "repair"};
    const bool room_op = std::ranges::find(ops, op) != std::end(ops);
    // With test_ops off, the test requests are treated like unknown ops and give none.
    const bool test_op = test_ops && (op == "testRoom" || op == "testNext" || op == "testLast" ||
                                      op == "testCount" || op == "testDelete");
    if (!room_op && !test_op)
        return std::nullopt;
    RoomAnswer answer;
    // Returns a copy of answer as it stands at the call. Pushes must therefore be added before
    // reply is called, or they are missing from the result.
    auto reply = [&](json::Sorted r) {
        answer.reply = std::move(r);
        return answer;
    };

    if (op == "testLast") {
        auto last_op = string_field(frame, "op");
        // A missing op, or one not seen so far, answers null inside "ok" and not a refusal.
        auto it = last_op ? last_.find(*last_op) : last_.end();
        return reply(ok(it == last_.end() ? json::Sorted() : it->second));
    }
    if (op == "testCount") {
        auto count_op = string_field(frame, "op");
        auto it = count_op ? counts_.find(*count_op) : counts_.end();
        return reply(ok(it == counts_.end() ? std::uint64_t{0} : it->second));
    }
    if (op == "testNext") {
        auto next_op = string_field(frame, "op");
        auto it = frame.find("reply");
        if (!next_op || it == frame.end() || !it->is_object())
            return reply(refusal("testNext needs an op and a reply object"));
        // An absent, zero or non-numeric times means one reply. Larger values are capped at
        // INT64_MAX, the most the column can hold.
        auto times = frame.find("times");
        const std::int64_t answers =
            times != frame.end() && times->is_number_unsigned() && times->get<std::uint64_t>() > 0
                ? static_cast<std::int64_t>(
                      std::min<std::uint64_t>(times->get<std::uint64_t>(), INT64_MAX))
                : 1;
        // The count goes in before the reply. scripted_answer looks for the reply first, so it
        // cannot meet a new reply with a count left over from an earlier script.
        if (auto r = conn_->run("INSERT OR REPLACE INTO next_answer_times (op, times) VALUES "
                                "(?1, ?2)",
                                *next_op, answers);
            !r)
            return reply(db_refusal(r.error()));
        if (auto r = conn_->run("INSERT OR REPLACE INTO next_answers (op, reply) VALUES (?1, ?2)",
                                *next_op, json::write(*it));
            !r)
            return reply(db_refusal(r.error()));
        scripted_ops_.insert(*next_op);
        // Without a room, the reply holds for the op in any room, so a limit left by an earlier
        // testNext has to be erased.
        if (auto only = string_field(frame, "room"))
            next_rooms_.insert_or_assign(*next_op, *only);
        else
            next_rooms_.erase(*next_op);
        return reply(ok());
    }

    // The test requests handled above name an op and no room; from here on, each request must
    // carry a room id that is not empty.
    auto room_id = string_field(frame, "room");
    if (!room_id || room_id->empty())
        return reply(refusal("a room request needs a text \"room\""));
    const std::string &rid = *room_id;

    // The outer error is a failed query, an empty value a room that does not exist. The column
    // numbers follow the order of the SELECT, so the two must be changed together.
    auto load = [&]() -> db::Result<std::optional<Room>> {
        return conn_->row(
            "SELECT group_id, epoch, leaves, deleted, page_size, posting_limit, sides, away "
            "FROM rooms WHERE id = ?1",
            [](db::Statement &s) {
                Room r;
                r.group_id = s.blob(0);
                r.epoch = static_cast<std::uint64_t>(s.int64(1));
                r.leaves = leaves_from_text(s.text(2));
                r.deleted = s.int64(3) != 0;
                r.page_size = s.int64(4);
                r.posting_limit = s.opt_int64(5);
                r.sides = s.opt_text(6);
                r.away = s.opt_text(7);
                return r;
            },
            rid);
    };
    // A read or a confirm reads the room, the member and the log in one read transaction.
    std::optional<db::ReadBatch> reads;
    if (op == "read" || op == "confirm")
        reads.emplace(conn_->batch_reads());
    auto room = load();
    if (!room)
        return reply(db_refusal(room.error()));

    // Checks what is special to a private chat; a new one then goes on into the branch it shares
    // with "open". private_refusal lets an existing room pass when it is that very chat, hence the
    // early ok below it.
    if (op == "openPrivate") {
        if (auto refused = private_refusal(*conn_, identity, rid, room->has_value(), frame, now))
            return reply(refusal(*refused));
        if (*room) // opened before by this device: the start goes on
            return reply(ok());
    }
    if (op == "open" || op == "openPrivate") {
        const std::string op_text(op);
        // Concerns "open" in practice, as an "openPrivate" for an existing room has been answered
        // above.
        if (*room)
            return reply(refusal("room " + quoted::quote(rid) + " exists already"));
        auto info_text = string_field(frame, "groupInfo");
        auto info = info_text ? encoding::b64_decode(*info_text) : std::nullopt;
        if (!info)
            return reply(refusal(op_text + " needs a base64 groupInfo"));
        auto group = group_of(*info);
        if (!group)
            return reply(refusal(group.error()));
        // An opener outside its own group would be refused by the membership check on its next
        // request, leaving a room it cannot use.
        if (!holds(group->leaves, identity))
            return reply(refusal("the groupInfo does not hold " + quoted::quote(identity)));
        auto signed_record = signed_record_of(frame);
        if (!signed_record)
            return reply(refusal(op_text + " needs a signed role record"));
        const std::string *record_text = &signed_record->text;
        const std::string *sig = &signed_record->sig;
        auto record = role_record::Record::parse(*record_text);
        if (!record)
            return reply(refusal("the role record cannot be read: " + record.error()));
        // The record names its room itself. Storing one made for another room would give this room
        // a chain that starts with a foreign record.
        if (record->room() != rid)
            return reply(refusal("the role record is for another room"));
        // The room, its first role record and its list of members belong together: setRoles
        // refuses a room without a chain, and repair goes by room_members_ever. One transaction
        // keeps a failure halfway from leaving a room with a part of them.
        auto tx = db::Transaction::immediate(*conn_);
        if (!tx)
            return reply(db_refusal(tx.error()));
        // The columns not named take the schema's defaults: not deleted, a page of 100 entries,
        // and no posting limit, sides or away.
        if (auto r = conn_->run("INSERT INTO rooms (id, group_id, epoch, leaves) VALUES (?1, ?2, "
                                "?3, ?4)",
                                rid, group->group_id, static_cast<std::int64_t>(group->epoch),
                                leaves_text(group->leaves));
            !r)
            return reply(db_refusal(r.error()));
        if (auto r = conn_->run("INSERT INTO room_roles (room, n, record, sig) VALUES (?1, ?2, "
                                "?3, ?4)",
                                rid, static_cast<std::int64_t>(record->n()), *record_text, *sig);
            !r)
            return reply(db_refusal(r.error()));
        // Noted from the start, so that a first member who is removed later is told so, and can be
        // part of a repaired group.
        for (const auto &m : present(group->leaves))
            if (auto r =
                    conn_->run("INSERT OR IGNORE INTO room_members_ever VALUES (?1, ?2)", rid, m);
                !r)
                return reply(db_refusal(r.error()));
        if (auto r = tx->commit(); !r)
            return reply(db_refusal(r.error()));
        return reply(ok());
    }

    if (!*room)
        return reply(refusal(not_member_text));
    // A snapshot from before any change made below. The branches do not refresh it, so after an
    // update it still gives the old leaves and epoch, and the pushes of send and repair count on
    // that.
    Room &r = **room;

    // Stands before the checks on deletion and membership, so it also works on a deleted room, and
    // "deleted": false brings one back. The identity need not be a member.
    if (op == "testRoom") {
        auto set = [&](std::string_view sql, const auto &v) -> std::optional<json::Sorted> {
            if (auto res = conn_->run(sql, v, rid); !res)
                return db_refusal(res.error());
            return std::nullopt;
        };
        // Each key is written on its own, outside a transaction: when one fails, those before it
        // stay changed. Unknown keys and values of the wrong type are passed over without a word.
        for (const auto &[key, value] : frame.items()) {
            std::optional<json::Sorted> failed;
            if (key == "pageSize" && value.is_number_unsigned() && value.get<std::uint64_t>() > 0)
                failed = set("UPDATE rooms SET page_size = ?1 WHERE id = ?2",
                             static_cast<std::int64_t>(value.get<std::uint64_t>()));
            else if (key == "postingLimit" && value.is_number_integer())
                failed = set("UPDATE rooms SET posting_limit = ?1 WHERE id = ?2",
                             value.get<std::int64_t>());
            else if (key == "sides" && value.is_object())
                failed = set("UPDATE rooms SET sides = ?1 WHERE id = ?2", json::write(value));
            else if (key == "away" && value.is_object())
                failed = set("UPDATE rooms SET away = ?1 WHERE id = ?2", json::write(value));
            else if (key == "deleted" && value.is_boolean())
                failed = set("UPDATE rooms SET deleted = ?1 WHERE id = ?2", value.get<bool>());
            if (failed)
                return reply(std::move(*failed));
        }
        // Answers the room's state whether or not a key was set. Epoch and members come from the
        // snapshot, which the keys above do not touch; confirmations and log size are read afresh.
        json::Sorted state = json::Sorted::object();
        state["epoch"] = r.epoch;
        state["members"] = present(r.leaves);
        auto confirmed = conn_->rows(
            "SELECT identity, up_to FROM room_confirms WHERE room = ?1",
            [](db::Statement &s) { return std::pair(s.text(0), s.int64(1)); }, rid);
        auto size = conn_->query_int("SELECT COUNT(*) FROM room_log WHERE room = ?1", rid);
        if (!confirmed || !size)
            return reply(refusal("the relay's database failed"));
        state["confirmed"] = json::Sorted::object();
        for (const auto &[who, upto] : *confirmed)
            state["confirmed"][who] = upto;
        state["size"] = **size;
        return reply(ok(std::move(state)));
    }

    // Marks the room deleted as deleteRoom does, with the same push, but asks for neither owner
    // nor membership.
    if (op == "testDelete") {
        if (auto res = conn_->run("UPDATE rooms SET deleted = 1 WHERE id = ?1", rid); !res)
            return reply(db_refusal(res.error()));
        json::Sorted push = json::Sorted::object();
        push["t"] = "deleted";
        push["room"] = rid;
        answer.pushes.push_back({present(r.leaves), json::write(push), {}});
        return reply(ok());
    }

    // Comes before the membership check, so a former member also hears that the room was deleted
    // and not that it was removed.
    if (r.deleted)
        return reply(refusal(deleted_text));
    // Ahead of the membership check, since repair_entry gives its own answers to former members.
    // It runs to its end before reply copies the answer, so the push it adds is included.
    if (op == "repair")
        return reply(repair_entry(*conn_, identity, rid, r, frame, now, answer.pushes));
    // The same decision as member_refusal, made from the row already loaded and with one query at
    // most.
    if (!holds(r.leaves, identity)) {
        auto ever = conn_->query_int(
            "SELECT 1 FROM room_members_ever WHERE room = ?1 AND identity = ?2", rid, identity);
        if (!ever)
            return reply(db_refusal(ever.error()));
        return reply(refusal(*ever ? removed_text : not_member_text));
    }

    if (op == "deleteRoom") {
        // Only the owner named by the role head the relay holds; a private chat has none.
        auto head = conn_->row(
            "SELECT record FROM room_roles WHERE room = ?1 ORDER BY n DESC LIMIT 1",
            [](db::Statement &s) { return s.text(0); }, rid);
        if (!head)
            return reply(db_refusal(head.error()));
        std::string owner;
        // A private chat's record has no room_record(), so owner stays empty for it and the
        // request is refused below.
        if (*head)
            if (auto record = role_record::Record::parse(**head); record && record->room_record())
                owner = record->room_record()->owner;
        const auto slash = identity.find('/');
        const std::string_view person = identity.substr(0, slash);
        // Tested before the owner: "ann/agent.x" is refused even when ann owns the room, because
        // the owner comparison looks at the person part alone and would let it through.
        if (slash != std::string_view::npos && identity.substr(slash + 1).starts_with("agent."))
            return reply(refusal(std::string(agent_delete_text)));
        if (owner.empty())
            return reply(refusal(std::string(private_delete_text)));
        if (owner != person)
            return reply(refusal(std::string(not_owner_text)));
        // Sets a flag and keeps the log, roles and members. Later requests stop at the deleted
        // check, and the id stays taken, so the room cannot be opened anew under it.
        if (auto res = conn_->run("UPDATE rooms SET deleted = 1 WHERE id = ?1", rid); !res)
            return reply(db_refusal(res.error()));
        json::Sorted push = json::Sorted::object();
        push["t"] = "deleted";
        push["room"] = rid;
        answer.pushes.push_back({present(r.leaves), json::write(push), {}});
        return reply(ok());
    }

    if (op == "setRoles") {
        auto signed_record = signed_record_of(frame);
        if (!signed_record)
            return reply(refusal("setRoles needs a signed role record"));
        // The whole chain is loaded, not just its head, because the older records are needed to
        // tell a stale record from a wrong one.
        auto chain = conn_->rows(
            "SELECT record, sig FROM room_roles WHERE room = ?1 ORDER BY n",
            [](db::Statement &s) {
                return role_record::SignedRecord{s.text(0), s.text(1)};
            },
            rid);
        if (!chain)
            return reply(db_refusal(chain.error()));
        if (chain->empty())
            return reply(refusal("the room holds no role record"));
        auto head = role_record::Checked::from_text(chain->back().text);
        if (!head)
            return reply(refusal("the room's role chain cannot be read: " + head.error()));
        // A record made on an older head of the chain is stale: its maker reads and tries again.
        if (auto parsed = role_record::Record::parse(signed_record->text);
            parsed && parsed->room() == rid && parsed->prev() != head->hash) {
            // The head is known not to match, so the older records are left to compare. With a
            // chain r0, r1, r2, a record whose prev is the hash of r1 is told to try again; one
            // whose prev fits no record goes on to chain_refusal, which gives the exact reason.
            chain->pop_back();
            if (std::ranges::any_of(*chain, [&](const role_record::SignedRecord &older) {
                    return role_record::sha256_hex(older.text) == parsed->prev();
                }))
                return reply(refusal(roles_changed_text));
        }
        auto refused = chain_refusal(*conn_, &*head, *signed_record, now);
        if (!refused)
            return reply(db_refusal(refused.error()));
        if (*refused)
            return reply(refusal(**refused));
        // chain_refusal has parsed this same text with success, so the result can be used without
        // a check here.
        auto n = role_record::Record::parse(signed_record->text)->n();
        auto tx = db::Transaction::immediate(*conn_);
        if (!tx)
            return reply(db_refusal(tx.error()));
        // The key (room, n) admits one record for each number. Should another writer have added
        // the same n since the chain was read, this insert fails and no second branch arises.
        if (auto res = conn_->run("INSERT INTO room_roles (room, n, record, sig) VALUES (?1, ?2, "
                                  "?3, ?4)",
                                  rid, static_cast<std::int64_t>(n), signed_record->text,
                                  signed_record->sig);
            !res)
            return reply(db_refusal(res.error()));
        auto seq =
            conn_->query_int("SELECT COALESCE(MAX(seq) + 1, 0) FROM room_log WHERE room = ?1", rid);
        if (!seq)
            return reply(db_refusal(seq.error()));
        // The record is stored twice: room_roles keeps the chain, and the log gives the change a
        // place among the messages, so readers learn at which point the roles changed. Its bytes
        // are empty, and read goes by the record column instead.
        if (auto res =
                conn_->run("INSERT INTO room_log (room, seq, at, sender, bytes, change, "
                           "record) VALUES (?1, ?2, ?3, ?4, X'', 0, ?5)",
                           rid, **seq, now, identity, json::write(role_entry_text(*signed_record)));
            !res)
            return reply(db_refusal(res.error()));
        if (auto res = tx->commit(); !res)
            return reply(db_refusal(res.error()));
        json::Sorted push = json::Sorted::object();
        push["t"] = "new";
        push["room"] = rid;
        push["upTo"] = static_cast<std::uint64_t>(**seq + 1);
        answer.pushes.push_back({present(r.leaves), json::write(push), {}});
        json::Sorted accepted = json::Sorted::object();
        accepted["seq"] = static_cast<std::uint64_t>(**seq);
        return reply(ok(std::move(accepted)));
    }

    if (op == "confirm") {
        auto it = frame.find("upTo");
        if (it == frame.end() || !it->is_number_unsigned())
            return reply(refusal("confirm needs a whole number upTo"));
        // An unchanged position writes nothing, and takes no write lock.
        const auto up_to = static_cast<std::int64_t>(it->get<std::uint64_t>());
        // An identity without a row gives an empty value, which equals no number, so a first
        // confirm of 0 is still written.
        auto held = conn_->query_int(
            "SELECT up_to FROM room_confirms WHERE room = ?1 AND identity = ?2", rid, identity);
        if (!held)
            return reply(db_refusal(held.error()));
        if (*held == up_to)
            return reply(ok());
        // The new position replaces the old one, whether it is higher or lower. The WHERE repeats
        // the test for an unchanged position inside the statement itself.
        if (auto res =
                conn_->run("INSERT INTO room_confirms VALUES (?1, ?2, ?3) "
                           "ON CONFLICT (room, identity) DO UPDATE SET up_to = excluded.up_to "
                           "WHERE up_to != excluded.up_to",
                           rid, identity, up_to);
            !res)
            return reply(db_refusal(res.error()));
        return reply(ok());
    }

    if (op == "read") {
        auto it = frame.find("from");
        if (it == frame.end() || !it->is_number_unsigned())
            return reply(refusal("read needs a whole number from"));
        // A start beyond the column's range is capped, not refused. No ordinary entry lies that
        // far, so the reader gets an empty page.
        const auto from =
            static_cast<std::int64_t>(std::min<std::uint64_t>(it->get<std::uint64_t>(), INT64_MAX));
        json::Sorted page = json::Sorted::object();
        // Takes the place of the whole page once: the column is cleared before the answer, and the
        // next read gets entries again. Stored text that does not parse is answered as an empty
        // object.
        if (r.away) {
            if (auto res = conn_->run("UPDATE rooms SET away = NULL WHERE id = ?1", rid); !res)
                return reply(db_refusal(res.error()));
            auto away = json::parse_sorted(*r.away);
            page["away"] = away ? std::move(*away) : json::Sorted::object();
            return reply(ok(std::move(page)));
        }
        // Rows are taken up to one past the page rather than with a bound LIMIT, which would
        // make the engine prepare the statement again on every read.
        auto entry_of = [](db::Statement &s) {
            json::Sorted e = json::Sorted::object();
            e["seq"] = static_cast<std::uint64_t>(s.int64(0));
            e["at"] = s.int64(1);
            e["from"] = s.text(2);
            // A role entry carries its signed record and no bytes.
            if (auto record = s.opt_text(5)) {
                auto value = json::parse_sorted(*record);
                e["record"] = value ? std::move(*value) : json::Sorted();
                return e;
            }
            // Ordinary entries and repairs both carry bytes; for a repair they are the GroupInfo,
            // and "repair" names the place it stands in for. The branch for role entries has
            // returned by here.
            e["bytes"] = encoding::b64(s.blob(3));
            if (s.int64(4))
                e["change"] = "room";
            if (auto at = s.opt_int64(6)) {
                e["repair"] = json::Sorted::object();
                e["repair"]["at"] = static_cast<std::uint64_t>(*at);
            }
            return e;
        };
        auto query = conn_->query(
            "SELECT seq, at, sender, bytes, change, record, repair_at FROM room_log WHERE room = "
            "?1 AND seq >= ?2 ORDER BY seq",
            rid, from);
        if (!query)
            return reply(db_refusal(query.error()));
        std::vector<json::Sorted> entries;
        // Reads up to page_size + 1 rows. With a page of 100, a 101st row proves that more follow
        // and is dropped again below; with exactly 100 rows the loop ends at the end of the data
        // and "more" is false.
        while (static_cast<std::int64_t>(entries.size()) <= r.page_size) {
            auto row = query->step();
            if (!row)
                return reply(db_refusal(row.error()));
            if (!*row)
                break;
            entries.push_back(entry_of(*query));
        }
        (void)query->reset(); // ends its read before the later statements
        const bool more = static_cast<std::int64_t>(entries.size()) > r.page_size;
        if (more)
            entries.pop_back();
        page["entries"] = std::move(entries);
        page["more"] = more;

        auto chain = conn_->rows(
            "SELECT record, sig FROM room_roles WHERE room = ?1 ORDER BY n",
            [](db::Statement &s) {
                json::Sorted v = json::Sorted::object();
                v["record"] = s.text(0);
                v["sig"] = s.text(1);
                return v;
            },
            rid);
        if (!chain)
            return reply(db_refusal(chain.error()));
        if (!chain->empty()) {
            const auto &head_text = chain->back()["record"].get_ref<const std::string &>();
            // The holders are kept for each room together with the head text they were read from.
            // The chain is loaded anyway, so comparing texts is enough to notice a new head, and
            // the record is parsed just when it changed.
            auto known = head_holders_.find(rid);
            if (known == head_holders_.end() || known->second.first != head_text) {
                json::Sorted holders = json::Sorted::object();
                // Defaults for a head without a room record, as in a private chat, and for one
                // that cannot be parsed: no owner and no admins.
                holders["owner"] = nullptr;
                holders["admins"] = json::Sorted::array();
                auto head = role_record::Record::parse(head_text);
                if (head && head->room_record()) {
                    holders["owner"] = head->room_record()->owner;
                    holders["admins"] = head->room_record()->admins;
                }
                known = head_holders_.insert_or_assign(rid, std::pair(head_text, holders)).first;
            }
            page["holders"] = known->second.second;
        }
        // Moved into the page as late as this because head_text refers into the chain's last
        // element.
        page["rolesChain"] = std::move(*chain);
        if (auto res = add_membership_sides(*conn_, rid, present(r.leaves), page); !res)
            return reply(db_refusal(res.error()));
        // Comes last, so a key in sides replaces the field of the same name that was built above,
        // even "entries" or "more".
        if (r.sides)
            if (auto sides = json::parse_sorted(*r.sides); sides && sides->is_object())
                for (const auto &[key, value] : sides->items())
                    page[key] = value;
        return reply(ok(std::move(page)));
    }

    // "send"
    if (r.posting_limit) {
        // Used up by one send: the limit is cleared before the refusal goes out, so the same
        // message sent again is no longer held back by it.
        if (auto res = conn_->run("UPDATE rooms SET posting_limit = NULL WHERE id = ?1", rid); !res)
            return reply(db_refusal(res.error()));
        json::Sorted refused = json::Sorted::object();
        refused["refused"] = "posting limit";
        refused["retryAfter"] = *r.posting_limit;
        return reply(std::move(refused));
    }
    auto bytes_text = string_field(frame, "bytes");
    auto bytes = bytes_text ? encoding::b64_decode(*bytes_text) : std::nullopt;
    if (!bytes || bytes->empty())
        return reply(refusal("send needs base64 bytes"));
    // The same bytes sent again (the sender lost the answer) are not appended twice; the
    // answer names the place that holds them. Found through the index of their last 32 bytes.
    {
        // A message may be shorter than 32 bytes. SQLite's substr(bytes, -32) gives such a blob
        // whole, so for 10 bytes the tail must be those 10 to match.
        const std::size_t tail = std::min<std::size_t>(bytes->size(), 32);
        std::vector<std::uint8_t> last(bytes->end() - static_cast<std::ptrdiff_t>(tail),
                                       bytes->end());
        // The tail finds candidates through the index, and the full comparison settles it, since
        // different messages may end alike. This has to precede the epoch check: a key change that
        // was accepted has moved the epoch on, and its repeat would otherwise be told that the
        // room moved on.
        auto logged = conn_->query_int("SELECT seq FROM room_log WHERE room = ?1 AND "
                                       "substr(bytes, -32) = ?2 AND bytes = ?3",
                                       rid, last, *bytes);
        if (!logged)
            return reply(db_refusal(logged.error()));
        if (*logged) {
            json::Sorted refused = json::Sorted::object();
            refused["refused"] = std::string(already_logged_text);
            refused["seq"] = static_cast<std::uint64_t>(**logged);
            return reply(std::move(refused));
        }
    }
    auto message = mls::decode<mls::MLSMessage>(*bytes);
    if (!message)
        return reply(refusal("not a room message: the bytes are not an MLS message"));

    std::vector<std::uint8_t> group_id;
    std::uint64_t epoch = 0;
    const mls::Commit *commit = nullptr;
    std::uint32_t sender_leaf = 0;
    if (const auto *pub = std::get_if<mls::PublicMessage>(&message->message)) {
        group_id = pub->content.group_id;
        epoch = pub->content.epoch;
        // Null when the content is not a commit. It points into message, which therefore has to
        // outlive the uses of commit below.
        commit = std::get_if<mls::Commit>(&pub->content.content);
        if (std::holds_alternative<mls::Proposal>(pub->content.content))
            return reply(refusal("not a room message: proposals go inside key changes"));
        if (commit && pub->content.sender.sender_type != mls::SenderType::member)
            return reply(refusal("a key change must come from a member"));
        sender_leaf = pub->content.sender.index;
    } else if (const auto *priv = std::get_if<mls::PrivateMessage>(&message->message)) {
        group_id = priv->group_id;
        epoch = priv->epoch;
        // The content of a PrivateMessage is encrypted, and the relay could not see whom a key
        // change adds or removes. Its leaves would then no longer match the group.
        if (priv->content_type != mls::ContentType::application)
            return reply(refusal("not a room message: a key change must be sent as a "
                                 "PublicMessage, not a PrivateMessage"));
    } else {
        return reply(refusal("not a room message"));
    }
    // One key change wins per epoch: of two made at epoch 5, the first moves the room to 6 and the
    // second is refused here. The answer names the room's present group and epoch, so the sender
    // can see how far it is behind.
    if (group_id != r.group_id || epoch != r.epoch) {
        json::Sorted refused = json::Sorted::object();
        refused["refused"] = std::string(moved_text);
        refused["roomGroup"] = encoding::hex(r.group_id);
        refused["roomEpoch"] = std::to_string(r.epoch);
        return reply(std::move(refused));
    }

    auto tx = db::Transaction::immediate(*conn_);
    if (!tx)
        return reply(db_refusal(tx.error()));
    // Stays equal to r.leaves unless a commit changes it, so an ordinary message is pushed to the
    // same devices as before.
    Leaves members = r.leaves;
    if (commit) {
        // Ties the leaf that the commit gives as its sender to the signed-in identity. A blank
        // leaf equals no identity, and the range is tested before the index is used.
        if (sender_leaf >= r.leaves.size() || r.leaves[sender_leaf] != std::string(identity))
            return reply(refusal("the key change's sender is not " + quoted::quote(identity)));
        std::vector<std::string> added;
        auto after = after_commit(r.leaves, *commit, added);
        if (!after)
            return reply(refusal(after.error()));
        if (auto res = note_added_members(*conn_, rid, added); !res)
            return reply(db_refusal(res.error()));
        members = std::move(*after);
        // An accepted commit raises an MLS group's epoch by exactly one, so the relay can count
        // along without the group's secrets. The group id stays, as a replaced group arrives
        // through repair.
        if (auto res =
                conn_->run("UPDATE rooms SET epoch = ?1, leaves = ?2 WHERE id = ?3",
                           static_cast<std::int64_t>(r.epoch + 1), leaves_text(members), rid);
            !res)
            return reply(db_refusal(res.error()));
        // The complete list is offered, and OR IGNORE skips those already noted. Members removed
        // by this commit keep their rows, which is how they are later told apart from strangers.
        for (const auto &m : present(members))
            if (auto res =
                    conn_->run("INSERT OR IGNORE INTO room_members_ever VALUES (?1, ?2)", rid, m);
                !res)
                return reply(db_refusal(res.error()));
    }
    auto seq =
        conn_->query_int("SELECT COALESCE(MAX(seq) + 1, 0) FROM room_log WHERE room = ?1", rid);
    if (!seq)
        return reply(db_refusal(seq.error()));
    // The mark comes from the sender's frame, not from the bytes. Any value but the text "room" is
    // stored as no mark, without a refusal.
    auto change = frame.find("change");
    const bool room_change =
        change != frame.end() && change->is_string() && change->get<std::string>() == "room";
    if (auto res = conn_->run("INSERT INTO room_log (room, seq, at, sender, bytes, change) VALUES "
                              "(?1, ?2, ?3, ?4, ?5, ?6)",
                              rid, **seq, now, identity, *bytes, room_change);
        !res)
        return reply(db_refusal(res.error()));
    if (auto res = tx->commit(); !res)
        return reply(db_refusal(res.error()));

    json::Sorted push = json::Sorted::object();
    push["t"] = "new";
    push["room"] = rid;
    push["upTo"] = static_cast<std::uint64_t>(**seq + 1);
    auto to = present(r.leaves); // members before a change hear of it too
    // Joins both lists without repeats: when a commit turns [a, b] into [a, c], the push goes to
    // a, b and c, so the removed b learns of the change as well.
    for (auto &m : present(members))
        if (std::ranges::find(to, m) == to.end())
            to.push_back(std::move(m));
    answer.pushes.push_back({std::move(to), json::write(push), {}});
    json::Sorted accepted = json::Sorted::object();
    accepted["seq"] = static_cast<std::uint64_t>(**seq);
    return reply(ok(std::move(accepted)));
}

} // namespace relay
