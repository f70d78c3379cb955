/*
 * Keeps what a room needs beside its log while its membership changes: Welcomes for newcomers,
 * requests to rejoin, and removal orders, in tables that `open` creates. `Membership::handle`
 * carries out one request and returns its answer with the pushes to send, sending nothing itself.
 * Rows go when they are settled: a Welcome when its receiver confirms it, the others when
 * `add_membership_sides` compares them with the room's current members. `device_removed` stores
 * the same orders as a removal request, for the rooms that hold the devices, and
 * `note_added_members` clears stranded marks.
 */
#include "relay/src/membership.h"
#include "relay/src/reply.h"

#include "core/records/quoted.h"
#include "core/records/role_record.h"
#include "crypto/encoding.h"
#include "mls/framing.h"

#include <algorithm>
#include <chrono>
#include <variant>

namespace relay {

namespace {

// AUTOINCREMENT never hands out the number of a deleted Welcome again, so a late "welcomeTaken"
// cannot hit a newer one. UNIQUE on receiver, room and place is what the upsert in `handle` relies
// on. The inserts into `membership_orders` name no columns: a new or moved column there has to be
// followed in those statements.
const char *membership_schema = R"sql(
CREATE TABLE IF NOT EXISTS welcomes (
    number INTEGER PRIMARY KEY AUTOINCREMENT, to_identity TEXT NOT NULL, room TEXT NOT NULL,
    seq INTEGER NOT NULL, from_identity TEXT NOT NULL, bytes BLOB NOT NULL,
    bad INTEGER NOT NULL DEFAULT 0, UNIQUE (to_identity, room, seq));
CREATE TABLE IF NOT EXISTS rejoins (
    room TEXT NOT NULL, identity TEXT NOT NULL, at INTEGER NOT NULL,
    PRIMARY KEY (room, identity));
CREATE TABLE IF NOT EXISTS membership_orders (
    room TEXT NOT NULL, kind TEXT NOT NULL, position INTEGER NOT NULL, identity TEXT NOT NULL,
    order_text TEXT, order_sig TEXT,
    PRIMARY KEY (room, kind, identity));
)sql";

// Negative numbers, fractions and numbers in strings give none.
std::optional<std::uint64_t> whole_of(const json::Sorted &frame, std::string_view key) {
    auto it = frame.find(std::string(key));
    if (it == frame.end() || !it->is_number_unsigned())
        return std::nullopt;
    return it->get<std::uint64_t>();
}

// The live push and `waiting_welcomes` both build their text here, so a device gets the same
// message either way, with the same number to confirm.
std::string welcome_push(std::int64_t number, const std::string &room, std::int64_t seq,
                         const std::string &from, const std::vector<std::uint8_t> &bytes) {
    json::Sorted push = json::Sorted::object();
    push["t"] = "welcome";
    push["welcome"] = static_cast<std::uint64_t>(number);
    push["room"] = room;
    push["seq"] = static_cast<std::uint64_t>(seq);
    push["from"] = from;
    push["bytes"] = encoding::b64(bytes);
    return json::write(push);
}

// The bytes of the key change at `seq` of the room's log; none when that place holds no key
// change.
db::Result<std::optional<std::vector<std::uint8_t>>>
key_change_at(db::Connection &conn, std::string_view room, std::uint64_t seq) {
    // SQLite integers are signed 64-bit, so a larger place is cut to INT64_MAX instead of wrapping
    // to a negative one.
    auto bytes = conn.row(
        "SELECT bytes FROM room_log WHERE room = ?1 AND seq = ?2",
        [](db::Statement &s) { return s.blob(0); }, room,
        static_cast<std::int64_t>(std::min<std::uint64_t>(seq, INT64_MAX)));
    if (!bytes)
        return std::unexpected(bytes.error());
    if (!*bytes)
        return std::nullopt;
    // Anything but a public message holding a Commit counts as no key change, an entry that does
    // not decode included. A caller thus cannot fetch other log entries by naming their places.
    auto message = mls::decode<mls::MLSMessage>(**bytes);
    const auto *pub = message ? std::get_if<mls::PublicMessage>(&message->message) : nullptr;
    if (!pub || !std::holds_alternative<mls::Commit>(pub->content.content))
        return std::nullopt;
    return std::move(**bytes);
}

std::string no_change(std::string_view room, std::uint64_t seq) {
    return "no key change at place " + std::to_string(seq) + " of room " + quoted::quote(room);
}

RoomAnswer answer_of(json::Sorted reply) {
    return RoomAnswer{std::move(reply), {}};
}

// The newest record of the room's role chain; none without a readable one.
db::Result<std::optional<role_record::Record>> role_head(db::Connection &conn,
                                                         std::string_view room) {
    auto text =
        conn.query_text("SELECT record FROM room_roles WHERE room = ?1 ORDER BY n DESC", room);
    if (!text)
        return std::unexpected(text.error());
    if (!*text)
        return std::nullopt;
    // An unreadable record is treated like a missing one, which `removal_refusal` takes as a
    // private chat: there people may remove their own identities and nobody else's.
    auto record = role_record::Record::parse(**text);
    if (!record)
        return std::nullopt;
    return std::move(*record);
}

// Why `requester` may not have `target` removed: anyone may take out their own devices and
// agents; others need the owner, or an admin when the target is not the owner's.
std::optional<std::string> removal_refusal(const std::optional<role_record::Record> &head,
                                           std::string_view requester, std::string_view target) {
    // Compares people, not identities: "ann/phone" may remove "ann/laptop" in any room, whatever
    // the roles.
    const std::string by = identity_person(requester), whose = identity_person(target);
    if (by == whose)
        return std::nullopt;
    const auto *roles = head ? head->room_record() : nullptr;
    if (!roles)
        return std::string("nobody removes the other person in a private chat");
    if (roles->owner == by)
        return std::nullopt;
    if (std::ranges::find(roles->admins, by) == roles->admins.end())
        return std::string("only the room's owner or an admin may remove someone else");
    // From here the requester is an admin. Another admin may be removed, the owner may not.
    if (roles->owner == whose)
        return std::string("an admin cannot remove the room's owner");
    return std::nullopt;
}

// A signed removal order as a member hands it over; the relay keeps it with the removal and hands
// it out with it (the members check it, the relay cannot stand in for them).
struct SignedOrder {
    std::string text, sig;
};

// The request's "order": none when absent; {"text", "sig" (128 hex digits)} else.
std::expected<std::optional<SignedOrder>, std::string> signed_order_of(const json::Sorted &frame) {
    // Three outcomes: none when the key is absent, an error when it is there but malformed, the
    // order otherwise. The caller decides whether a malformed one is refused, as `handle` does, or
    // dropped, as `device_removed` does.
    auto it = frame.find("order");
    if (it == frame.end())
        return std::nullopt;
    auto text = it->is_object() ? string_field(*it, "text") : std::nullopt;
    auto sig = it->is_object() ? string_field(*it, "sig") : std::nullopt;
    // Form alone is checked: 128 digits make 64 bytes, and upper-case hex is refused.
    if (!text || !sig || sig->size() != 128 || !std::ranges::all_of(*sig, [](char c) {
            return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
        }))
        return std::unexpected("a removal order is {\"text\", \"sig\": 128 hex digits}");
    return SignedOrder{*text, *sig};
}

// Appends the identities to the room's removal orders (each once) and pushes "removals" to the
// members.
db::Result<RoomAnswer> order_removals(db::Connection &conn, std::string_view room,
                                      std::span<const std::string> identities,
                                      std::vector<std::string> members,
                                      const std::optional<SignedOrder> &order) {
    for (const auto &identity : identities) {
        // A new identity goes to the end: with positions 0 and 1 taken it gets 2, and in an empty
        // list COALESCE gives 0. One already listed is ignored and keeps its place; a request
        // without an order also leaves an earlier order standing.
        if (auto r = conn.run("INSERT OR IGNORE INTO membership_orders VALUES (?1, 'removals', "
                              "(SELECT COALESCE(MAX(position) + 1, 0) FROM membership_orders "
                              "WHERE room = ?1 AND kind = 'removals'), ?2, NULL, NULL)",
                              room, identity);
            !r)
            return std::unexpected(r.error());
        // The newest order given for the identity is the one handed out.
        if (order)
            if (auto r = conn.run("UPDATE membership_orders SET order_text = ?3, order_sig = ?4 "
                                  "WHERE room = ?1 AND kind = 'removals' AND identity = ?2",
                                  room, identity, order->text, order->sig);
                !r)
                return std::unexpected(r.error());
    }
    // Carries no names: members hear that the room's removals changed, and `add_membership_sides`
    // supplies the list. `members` still includes those to be removed, so they hear of it too.
    json::Sorted push = json::Sorted::object();
    push["t"] = "removals";
    push["room"] = std::string(room);
    RoomAnswer answer{ok(), {}};
    answer.pushes.push_back({std::move(members), json::write(push), {}});
    return answer;
}

} // namespace

db::Result<Membership> Membership::open(std::shared_ptr<db::Connection> conn) {
    if (auto r = conn->exec(membership_schema); !r)
        return std::unexpected(r.error());
    return Membership(std::move(conn));
}

// Rows stay until "welcomeTaken", so the same Welcome comes up again at the next call. The order
// is that of first arrival, as a replaced Welcome keeps its number. A database error gives an
// empty list.
std::vector<std::string> Membership::waiting_welcomes(std::string_view identity) {
    auto rows = conn_->rows(
        "SELECT number, room, seq, from_identity, bytes FROM welcomes WHERE to_identity = ?1 "
        "ORDER BY number",
        [](db::Statement &s) {
            return welcome_push(s.int64(0), s.text(1), s.int64(2), s.text(3), s.blob(4));
        },
        identity);
    return rows ? std::move(*rows) : std::vector<std::string>{};
}

// One branch per op, and none for an op not handled here, so the caller can try elsewhere.
// Refusals and database errors are both returned as answers.
std::optional<RoomAnswer> Membership::handle(std::string_view identity, std::string_view op,
                                             const json::Sorted &frame, bool test_ops) {
    const std::string me(identity);
    if (op == "welcome") {
        auto to = string_field(frame, "to");
        auto room = string_field(frame, "room");
        auto seq = whole_of(frame, "seq");
        auto bytes_text = string_field(frame, "bytes");
        auto bytes = bytes_text ? encoding::b64_decode(*bytes_text) : std::nullopt;
        if (!to || to->find('/') == std::string::npos || !room || !seq || !bytes || bytes->empty())
            return answer_of(refusal("welcome needs an identity \"to\", a \"room\", a whole "
                                     "number \"seq\" and base64 \"bytes\""));
        // It is the sender who must be a member; `to` is a newcomer and is not looked up in the
        // room.
        auto refused = member_refusal(*conn_, *room, identity);
        if (!refused)
            return answer_of(db_refusal(refused.error()));
        if (*refused)
            return answer_of(refusal(**refused));
        // Cut to what the signed column can hold, and used for the row, the lookup and the push
        // alike so that they agree.
        const auto place = static_cast<std::int64_t>(std::min<std::uint64_t>(*seq, INT64_MAX));
        // The same newcomer and place again replaces the bytes under the Welcome's number.
        if (auto r = conn_->run("INSERT INTO welcomes (to_identity, room, seq, from_identity, "
                                "bytes) VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT (to_identity, "
                                "room, seq) DO UPDATE SET bytes = excluded.bytes, from_identity "
                                "= excluded.from_identity, bad = 0",
                                *to, *room, place, me, *bytes);
            !r)
            return answer_of(db_refusal(r.error()));
        // Read back by its unique key because the statement above may have updated an old row: the
        // number then is that row's, not the last one inserted.
        auto number = conn_->query_int(
            "SELECT number FROM welcomes WHERE to_identity = ?1 AND room = ?2 AND seq = ?3", *to,
            *room, place);
        if (!number || !*number)
            return answer_of(refusal("the relay's database failed"));
        json::Sorted value = json::Sorted::object();
        value["welcome"] = static_cast<std::uint64_t>(**number);
        RoomAnswer answer{ok(std::move(value)), {}};
        // Pushed live as well as stored: a receiver that is not connected finds it through
        // `waiting_welcomes`.
        answer.pushes.push_back({{*to}, welcome_push(**number, *room, place, me, *bytes), {}});
        return answer;
    }
    if (op == "welcomeTaken") {
        auto number = whole_of(frame, "welcome");
        if (!number)
            return answer_of(refusal("welcomeTaken needs a whole number \"welcome\""));
        // The receiver in the condition keeps a device from deleting, by its number, a Welcome
        // addressed to another one.
        if (auto r = conn_->run(
                "DELETE FROM welcomes WHERE number = ?1 AND to_identity = ?2",
                static_cast<std::int64_t>(std::min<std::uint64_t>(*number, INT64_MAX)), identity);
            !r)
            return answer_of(db_refusal(r.error()));
        // A Welcome seen twice (pushed live and again at a connect) is taken once.
        return answer_of(ok());
    }
    if (op == "welcomeBad") {
        auto room = string_field(frame, "room");
        auto seq = whole_of(frame, "seq");
        if (!room || !seq)
            return answer_of(refusal("welcomeBad needs a \"room\" and a whole number \"seq\""));
        // Marks the row and leaves it waiting; a new Welcome for the same receiver and place
        // clears the mark.
        if (auto r =
                conn_->run("UPDATE welcomes SET bad = 1 WHERE to_identity = ?1 AND room = "
                           "?2 AND seq = ?3",
                           identity, *room,
                           static_cast<std::int64_t>(std::min<std::uint64_t>(*seq, INT64_MAX)));
            !r)
            return answer_of(db_refusal(r.error()));
        // No changed row means no such Welcome. `changes` speaks of the latest write, so no other
        // write may come between it and the update.
        if (conn_->changes() == 0)
            return answer_of(refusal("no Welcome waits for " + quoted::quote(identity) +
                                     " at place " + std::to_string(*seq) + " of room " +
                                     quoted::quote(*room)));
        return answer_of(ok());
    }
    if (op == "keyChange") {
        auto room = string_field(frame, "room");
        auto seq = whole_of(frame, "seq");
        if (!room || !seq)
            return answer_of(refusal("keyChange needs a \"room\" and a whole number \"seq\""));
        auto refused = member_refusal(*conn_, *room, identity);
        if (!refused)
            return answer_of(db_refusal(refused.error()));
        // A Welcome waiting in this room is enough, whatever its place. Without one the membership
        // refusal is the answer, so for someone removed again this way closes once "welcomeTaken"
        // has deleted the row.
        if (*refused) {
            // A newcomer removed again may still fetch the change its Welcome names.
            auto waiting = conn_->query_int(
                "SELECT 1 FROM welcomes WHERE to_identity = ?1 AND room = ?2", identity, *room);
            if (!waiting)
                return answer_of(db_refusal(waiting.error()));
            if (!*waiting)
                return answer_of(refusal(**refused));
        }
        auto change = key_change_at(*conn_, *room, *seq);
        if (!change)
            return answer_of(db_refusal(change.error()));
        if (!*change)
            return answer_of(refusal(no_change(*room, *seq)));
        json::Sorted value = json::Sorted::object();
        value["bytes"] = encoding::b64(**change);
        return answer_of(ok(std::move(value)));
    }
    if (op == "rejoin") {
        auto room = string_field(frame, "room");
        if (!room)
            return answer_of(refusal("rejoin needs a \"room\""));
        // The list serves three ends: whether the room is open, whether the person has another
        // device in it, and who gets the push.
        auto members = room_members(*conn_, *room);
        if (!members)
            return answer_of(db_refusal(members.error()));
        if (!*members)
            return answer_of(refusal("the room is not open"));
        auto refused = member_refusal(*conn_, *room, identity);
        if (!refused)
            return answer_of(db_refusal(refused.error()));
        // A member already in has nothing to ask: ok, with no row and no push.
        if (!*refused)
            return answer_of(ok());
        // Compared with the exact wording of `member_refusal`; if that text changes, this has to
        // change with it, or a deleted room goes on to the checks for an open one.
        if (**refused == "this room was deleted by its owner")
            return answer_of(refusal(**refused));
        // Only a device of a person who still has a device in the room is named to the members.
        const std::string prefix = me.substr(0, me.find('/')) + "/";
        // The slash belongs to the prefix, so "ann/" does not match "anna/phone".
        if (std::ranges::none_of(**members,
                                 [&](const std::string &m) { return m.starts_with(prefix); }))
            return answer_of(refusal("not a member of this room"));
        const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
        // A repeated request keeps the first time, which `add_membership_sides` sorts by, but the
        // members are told again each time.
        if (auto r = conn_->run("INSERT OR IGNORE INTO rejoins (room, identity, at) VALUES (?1, "
                                "?2, ?3)",
                                *room, identity, now);
            !r)
            return answer_of(db_refusal(r.error()));
        json::Sorted push = json::Sorted::object();
        push["t"] = "rejoin";
        push["room"] = *room;
        push["identity"] = me;
        RoomAnswer answer{ok(), {}};
        answer.pushes.push_back({std::move(**members), json::write(push), {}});
        return answer;
    }
    if (op == "removal" || op == "leave") {
        auto room = string_field(frame, "room");
        auto target = string_field(frame, "identity");
        if (!room || (op == "removal" && (!target || target->find('/') == std::string::npos)))
            return answer_of(refusal(op == "removal"
                                         ? "removal needs a \"room\" and an \"identity\""
                                         : "leave needs a \"room\""));
        auto order = signed_order_of(frame);
        if (!order)
            return answer_of(refusal(order.error()));
        auto refused = member_refusal(*conn_, *room, identity);
        if (!refused)
            return answer_of(db_refusal(refused.error()));
        if (*refused)
            return answer_of(refusal(**refused));
        auto members = room_members(*conn_, *room);
        if (!members)
            return answer_of(db_refusal(members.error()));
        std::vector<std::string> removed;
        if (op == "leave") {
            // The person leaves: every device and agent of theirs is to be taken out.
            const std::string prefix = identity_person(identity) + "/";
            for (const auto &m : **members)
                if (m.starts_with(prefix))
                    removed.push_back(m);
        } else {
            if (std::ranges::find(**members, *target) == (*members)->end())
                return answer_of(refusal(quoted::quote(*target) + " is not in this room"));
            auto head = role_head(*conn_, *room);
            if (!head)
                return answer_of(db_refusal(head.error()));
            if (auto why = removal_refusal(*head, identity, *target))
                return answer_of(refusal(*why));
            removed.push_back(*target);
        }
        // `removed` is filled from `members` first and the list handed over after: the move
        // empties it, so nothing below may read it.
        auto answer = order_removals(*conn_, *room, removed, std::move(**members), *order);
        if (!answer)
            return answer_of(db_refusal(answer.error()));
        return std::move(*answer);
    }
    if (test_ops && op == "testMembership") {
        // Sets the room's removal orders and stranded members; the members hear of removals.
        auto room = string_field(frame, "room");
        if (!room)
            return answer_of(refusal("testMembership needs a \"room\""));
        auto members = room_members(*conn_, *room);
        if (!members)
            return answer_of(db_refusal(members.error()));
        if (!*members)
            return answer_of(refusal("the room is not open"));
        bool removals = false;
        // A kind not named in the frame stays as it was; one named is replaced whole, and an empty
        // list clears it. The `kind` texts are both the frame's keys and the values of the column.
        for (const char *kind : {"removals", "stranded"}) {
            auto it = frame.find(kind);
            if (it == frame.end())
                continue;
            if (!it->is_array())
                return answer_of(
                    refusal(std::string("testMembership's ") + kind + " is not a list"));
            if (auto r = conn_->run("DELETE FROM membership_orders WHERE room = ?1 AND kind = ?2",
                                    *room, kind);
                !r)
                return answer_of(db_refusal(r.error()));
            std::int64_t position = 0;
            for (const auto &item : *it) {
                // An identity, or (removals) {"identity", "order"} with its evidence.
                std::optional<std::string> who = item.is_string()
                                                     ? std::optional(item.get<std::string>())
                                                 : item.is_object() ? string_field(item, "identity")
                                                                    : std::nullopt;
                // A plain string carries no order; the spelled-out type gives both arms of the
                // choice the same type.
                auto order =
                    item.is_object()
                        ? signed_order_of(item)
                        : std::expected<std::optional<SignedOrder>, std::string>(std::nullopt);
                if (!who || !order)
                    return answer_of(refusal(std::string("testMembership's ") + kind +
                                             " holds something that is not an identity"));
                const db::Null none;
                // Without an order the same null is bound to text and signature. One arm runs, so
                // `position` moves on once per item; a repeated identity is ignored and leaves a
                // gap, which does not disturb the sort.
                auto r = *order ? conn_->run("INSERT OR IGNORE INTO membership_orders VALUES "
                                             "(?1, ?2, ?3, ?4, ?5, ?6)",
                                             *room, kind, position++, *who, (*order)->text,
                                             (*order)->sig)
                                : conn_->run("INSERT OR IGNORE INTO membership_orders VALUES "
                                             "(?1, ?2, ?3, ?4, ?5, ?5)",
                                             *room, kind, position++, *who, none);
                if (!r)
                    return answer_of(db_refusal(r.error()));
            }
            // Set for an empty list too, so the members also hear when the removals are cleared.
            removals = removals || std::string_view(kind) == "removals";
        }
        RoomAnswer answer{ok(), {}};
        // Sent once, after both kinds are stored; a change to "stranded" alone is not pushed.
        if (removals) {
            json::Sorted push = json::Sorted::object();
            push["t"] = "removals";
            push["room"] = *room;
            answer.pushes.push_back({std::move(**members), json::write(push), {}});
        }
        return answer;
    }
    return std::nullopt;
}

// Turns the removal of identities into removal orders in the undeleted rooms that hold them. The
// pushes of the rooms are collected for the caller; an error at one room ends the run and returns
// no pushes, though orders stored before it are not undone here.
db::Result<std::vector<Push>> Membership::device_removed(std::span<const std::string> removed,
                                                         const json::Sorted &frame) {
    auto order = signed_order_of(frame);
    // A malformed order is dropped here and the removal goes on without it.
    std::optional<SignedOrder> kept = order ? *order : std::nullopt;
    auto rooms = conn_->rows("SELECT id FROM rooms WHERE deleted = 0 ORDER BY id",
                             [](db::Statement &s) { return s.text(0); });
    if (!rooms)
        return std::unexpected(rooms.error());
    std::vector<Push> pushes;
    for (const auto &room : *rooms) {
        auto members = room_members(*conn_, room);
        if (!members)
            return std::unexpected(members.error());
        if (!*members)
            continue;
        // A room may hold just some of the removed identities: for {a, b} with b alone in the
        // room, b alone is ordered out.
        std::vector<std::string> in_room;
        for (const auto &identity : removed)
            if (std::ranges::find(**members, identity) != (*members)->end())
                in_room.push_back(identity);
        if (in_room.empty())
            continue;
        auto answer = order_removals(*conn_, room, in_room, std::move(**members), kept);
        if (!answer)
            return std::unexpected(answer.error());
        for (auto &push : answer->pushes)
            pushes.push_back(std::move(push));
    }
    return pushes;
}

// Adds to `page` what is still open for the room and prunes as it reads: a row is deleted when the
// member list shows that it is settled. `members` must therefore be the room's current list, as an
// outdated one deletes rows still needed. Keys are set when there is something to list, so a
// missing key means nothing is open.
db::Result<void> add_membership_sides(db::Connection &conn, std::string_view room,
                                      std::span<const std::string> members, json::Sorted &page) {
    auto is_member = [&](const std::string &identity) {
        return std::ranges::find(members, identity) != members.end();
    };
    auto rejoins = conn.rows(
        "SELECT identity FROM rejoins WHERE room = ?1 ORDER BY at, identity",
        [](db::Statement &s) { return s.text(0); }, room);
    if (!rejoins)
        return std::unexpected(rejoins.error());
    json::Sorted asking = json::Sorted::array();
    for (const auto &identity : *rejoins) {
        // A rejoin is settled once its identity is a member again.
        if (!is_member(identity)) {
            asking.push_back(identity);
        } else if (auto r = conn.run("DELETE FROM rejoins WHERE room = ?1 AND identity = ?2", room,
                                     identity);
                   !r) {
            return std::unexpected(r.error());
        }
    }
    if (!asking.empty())
        page["rejoins"] = std::move(asking);
    for (const char *kind : {"removals", "stranded"}) {
        struct Listed {
            std::string identity;
            std::optional<std::string> text, sig;
        };
        auto listed = conn.rows(
            "SELECT identity, order_text, order_sig FROM membership_orders WHERE room = ?1 AND "
            "kind = ?2 ORDER BY position",
            [](db::Statement &s) {
                return Listed{s.text(0), s.opt_text(1), s.opt_text(2)};
            },
            room, kind);
        if (!listed)
            return std::unexpected(listed.error());
        json::Sorted still = json::Sorted::array();
        json::Sorted orders = json::Sorted::array();
        for (const auto &[identity, text, sig] : *listed) {
            // The other way round from the rejoins: an order is open while its identity is still
            // in the room, and settled once it is gone.
            if (is_member(identity)) {
                still.push_back(identity);
                if (text && sig)
                    orders.push_back({{"identity", identity}, {"sig", *sig}, {"text", *text}});
            } else if (auto r = conn.run("DELETE FROM membership_orders WHERE room = ?1 AND kind "
                                         "= ?2 AND identity = ?3",
                                         room, kind, identity);
                       !r) {
                return std::unexpected(r.error());
            }
        }
        if (!still.empty())
            page[kind] = std::move(still);
        if (!orders.empty())
            page["removalOrders"] = std::move(orders);
    }
    return {};
}

// Clears the stranded mark of identities just added, as they have a place in the room again.
// `add_membership_sides` cannot do so, since it takes an order row whose identity is a member for
// one still open.
db::Result<void> note_added_members(db::Connection &conn, std::string_view room,
                                    std::span<const std::string> added) {
    for (const auto &identity : added)
        if (auto r = conn.run("DELETE FROM membership_orders WHERE room = ?1 AND kind = "
                              "'stranded' AND identity = ?2",
                              room, identity);
            !r)
            return std::unexpected(r.error());
    return {};
}

} // namespace relay
