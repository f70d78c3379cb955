// Welcomes through the relay: the adder hands each kept Welcome to the relay
// (net::Client::deliver_welcomes); the newcomer takes a pushed one in its sync pass and joins
// the room (net::Client::join_with_welcome).
#include "core/net/fields.h"
#include "core/net/net.h"
#include "core/rooms/join.h"
#include "core/rooms/repair.h"
#include "core/rooms/room_check.h"
#include "core/rooms/room_sync.h"

namespace net {

namespace {

// Folds two failures into one result: the request got no reply, or the reply is a refusal. The
// reply's value is dropped.
Result<void> taken_ok(Result<Reply> reply) {
    if (!reply)
        return std::unexpected(reply.error());
    if (auto ok = reply->ok(); !ok)
        return std::unexpected(ok.error());
    return {};
}

Result<void> send_taken(Client &c, std::uint64_t number) {
    json::Sorted body = json::Sorted::object();
    body["welcome"] = number;
    return taken_ok(c.request("welcomeTaken", std::move(body)));
}

} // namespace

// Asks the relay to take each waiting Welcome in turn. An agent's device sends none. A refusal is
// reported and the loop goes on, while a request without a reply ends the pass and leaves the rest
// waiting in the store.
Result<void> Client::deliver_welcomes(SyncReport &report) {
    auto agent = own_is_agent();
    if (!agent)
        return std::unexpected(agent.error());
    if (*agent)
        return {};
    auto waiting = store_.welcomes_to_deliver();
    if (!waiting)
        return std::unexpected(Error::store(waiting.error()));
    for (const auto &w : *waiting) {
        // A Welcome refused earlier is still waiting in the store, so without this check each pass
        // would send it and report it again.
        if (welcomes_refused_.contains(w.id))
            continue;
        json::Sorted body = json::Sorted::object();
        body["to"] = w.to_identity;
        body["room"] = w.room;
        body["seq"] = w.place;
        body["bytes"] = b64(w.bytes);
        auto reply = request("welcome", std::move(body));
        if (!reply)
            return std::unexpected(reply.error());
        if (auto ok = reply->ok(); !ok) {
            // A refusal concerns this Welcome's room only, which need not be the room synced.
            const std::string reason = ok.error().text();
            report.welcome_failures.emplace_back(w.room, ok.error().message());
            if (room_gone_reason(reason)) {
                if (auto r = note_room_gone(w.room, reason); !r)
                    return r;
                // The room is gone for this device: the Welcome can never be handed over.
                if (auto r = store_.welcome_delivered(w.id); !r)
                    return std::unexpected(Error::store(r.error()));
            } else {
                // Remembered by this client only and not marked delivered in the store, unlike the
                // case of a gone room.
                welcomes_refused_.insert(w.id);
            }
            continue;
        }
        if (auto r = store_.welcome_delivered(w.id); !r)
            return std::unexpected(Error::store(r.error()));
        ++report.welcomes_delivered;
    }
    return {};
}

// Tells the relay that a Welcome can't be used, at most once per number after an answer has come.
void Client::report_bad_welcome(const Notice::Welcome &welcome, SyncReport &report) {
    if (bad_welcome_numbers_.contains(welcome.welcome))
        return;
    json::Sorted bad = json::Sorted::object();
    bad["room"] = welcome.room;
    bad["seq"] = welcome.seq;
    auto answered = request("welcomeBad", std::move(bad));
    if (!answered) {
        report.bad_welcome_failures.emplace_back(welcome.room, answered.error().message());
        return;
    }
    // Noted for a refusal as well as for an ok. A request that got no answer returns above without
    // this, so it can be made again.
    bad_welcome_numbers_.insert(welcome.welcome);
    if (auto r = answered->ok(); r)
        report.bad_welcomes.emplace_back(welcome.room, welcome.welcome);
    else
        report.bad_welcome_failures.emplace_back(welcome.room, r.error().message());
}

// Settles what follows an attempt to join: done, another try later, or reported as bad. The count
// of tries outlives take_welcomes_again, so a Welcome can't come back without end.
void Client::welcome_tried(const Notice::Welcome &welcome, bool taken, SyncReport &report) {
    const auto number = welcome.welcome;
    welcomes_again_.erase(number);
    // join_with_welcome may have reported it as bad already; then more tries are pointless.
    if (taken || bad_welcome_numbers_.contains(number)) {
        welcome_tries_.erase(number);
        return;
    }
    // The count starts at 0 and is raised before the comparison. Were the limit 3, the first and
    // second failures would queue the Welcome again and the third would give up.
    if (++welcome_tries_[number] < welcome_tries_max) {
        welcomes_again_.emplace(number, welcome);
        return;
    }
    welcome_tries_.erase(number);
    // A repair's Welcome is never reported bad.
    auto repair = store_.waiting_repair(welcome.room);
    // A repair waiting at seq 7 is answered by the Welcome with seq 8; join_with_welcome uses the
    // same test.
    if (repair && *repair && (*repair)->seq + 1 == welcome.seq)
        return;
    report_bad_welcome(welcome, report);
}

// Hands over the queued Welcomes and empties the queue. One that fails again is put back by
// welcome_tried.
std::vector<Notice> Client::take_welcomes_again() {
    std::vector<Notice> out;
    for (auto &[number, welcome] : welcomes_again_)
        out.push_back(Notice{std::move(welcome)});
    welcomes_again_.clear();
    return out;
}

// Gives true after a join and false when the Welcome was redundant. A repair joins from the
// Welcome alone; an ordinary join also needs the key change fetched from the relay.
Result<bool> Client::join_with_welcome(const Notice::Welcome &welcome, SyncReport &report) {
    const std::string &room = welcome.room;
    auto repair = store_.waiting_repair(room);
    if (!repair)
        return std::unexpected(Error::store(repair.error()));
    const bool repair_join = *repair && (*repair)->seq + 1 == welcome.seq;

    // Filled inside the callback of an ordinary join; it stays empty for a repair.
    std::vector<std::string> dropped;
    Result<std::vector<room_sync::Applied>> joined = std::vector<room_sync::Applied>{};
    if (repair_join) {
        joined = with_vouches([&](const room_check::VouchCheck &check)
                                  -> store::Result<std::vector<room_sync::Applied>> {
            if (auto r = store_.join_repair(room, welcome.bytes, check); !r)
                return std::unexpected(r.error());
            return std::vector<room_sync::Applied>{};
        });
        if (!joined)
            return std::unexpected(joined.error());
    } else {
        auto redundant = store_.welcome_is_redundant(room);
        if (!redundant)
            return std::unexpected(Error::store(redundant.error()));
        // Nothing is joined, but the relay is still told that the Welcome was taken.
        if (*redundant) {
            if (auto r = send_taken(*this, welcome.welcome); !r)
                return std::unexpected(r.error());
            return false;
        }
        json::Sorted body = json::Sorted::object();
        body["room"] = room;
        // The change asked for is the one at the Welcome's own seq, and the join below is given
        // the place after it: for seq 7, change 7 is fetched and 8 is passed.
        body["seq"] = welcome.seq;
        auto reply = request("keyChange", std::move(body));
        if (!reply)
            return std::unexpected(reply.error());
        auto ok = reply->ok();
        if (!ok)
            return std::unexpected(ok.error());
        auto change = frame_bytes(**ok, "bytes");
        if (!change)
            return std::unexpected(change.error());
        joined = with_vouches([&](const room_check::VouchCheck &check)
                                  -> store::Result<std::vector<room_sync::Applied>> {
            auto r = store_.join_room(room, room, welcome.bytes, welcome.seq + 1, *change, check);
            if (!r)
                return std::unexpected(r.error());
            dropped = std::move(r->dropped_changes);
            return std::vector<room_sync::Applied>{};
        });
        if (!joined) {
            // Only a failed join is reported as bad. Failing to fetch the key change returns
            // earlier, since it says nothing about the Welcome itself.
            report_bad_welcome(welcome, report);
            return std::unexpected(joined.error());
        }
    }

    report.dropped_changes.insert(report.dropped_changes.end(), dropped.begin(), dropped.end());
    if (auto r = store_.unmark_left(room); !r)
        return std::unexpected(Error::store(r.error()));
    // Sent only after the join is in the store, so a failed join leaves the Welcome untaken at the
    // relay.
    if (auto r = send_taken(*this, welcome.welcome); !r)
        return std::unexpected(r.error());
    // The sync comes after the join because it needs the room in place; its report is merged into
    // the caller's.
    auto synced = sync_room(room);
    if (!synced)
        return std::unexpected(synced.error());
    report.merge(std::move(*synced));
    send_own_profile(room);
    return true;
}

} // namespace net
