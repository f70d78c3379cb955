// Syncing one room: its outbox, its log, the read position confirmed; and rooms that are gone.
#include "core/net/fields.h"
#include "core/net/net.h"
#include "core/sync/room_gone.h"

namespace net {

// Syncing runs in a fixed order: queued sends, the log, the confirmed position, then welcomes,
// with one SyncReport passed through the steps. A refusal that means the room is gone is returned
// as an error, not marked here; sync_all recognises it with room_gone_reason and has
// note_room_gone mark the room deleted or left.
bool room_gone_reason(std::string_view reason) {
    // The deleted reason may stand inside a longer text; the other two must match whole.
    return reason.find(deleted_reason) != std::string_view::npos || reason == removed_reason ||
           reason == not_member_reason;
}

Result<void> Client::note_room_gone(std::string_view room, std::string_view reason) {
    const bool deleted = reason.find(deleted_reason) != std::string_view::npos;
    // Any other reason changes nothing and counts as success. This test must accept the same
    // reasons as room_gone_reason.
    if (!deleted && reason != removed_reason && reason != not_member_reason)
        return {};
    auto now = now_ms();
    if (!now)
        return std::unexpected(now.error());
    auto r = deleted ? store_.mark_deleted(room, *now) : store_.mark_left(room, *now);
    if (!r)
        return std::unexpected(Error::store(r.error()));
    return {};
}

Result<SyncReport> Client::sync_room(std::string_view room) {
    if (auto r = require_connected(); !r)
        return std::unexpected(r.error());
    SyncReport report;
    // Dropped before each try, since sync_all reads room_stuck after a failure and must not see an
    // earlier mark.
    rooms_stuck_.erase(std::string(room));
    removals_done_.clear();
    readds_done_.clear();
    if (auto r = send_outbox(room, report); !r)
        return std::unexpected(r.error());
    if (auto r = read_room(room, report); !r)
        return std::unexpected(r.error());

    auto gone = stored_gone_text(store_, room);
    if (!gone)
        return std::unexpected(gone.error());
    // A room marked deleted or left by now gets no confirm and delivers no welcomes, yet the sync
    // succeeds.
    if (*gone)
        return report;
    if (!report.must_rejoin && !report.waiting_repair) {
        auto upto = store_.next_seq(room);
        if (!upto)
            return std::unexpected(Error::store(upto.error()));
        auto last = confirmed_.find(room);
        // If 12 was confirmed last and next_seq is still 12, nothing is sent; at 13 the relay gets
        // upTo 13.
        if (last == confirmed_.end() || last->second != *upto) {
            json::Sorted body = json::Sorted::object();
            body["room"] = std::string(room);
            body["upTo"] = *upto;
            auto reply = request("confirm", std::move(body));
            if (!reply)
                return std::unexpected(reply.error());
            if (auto ok = reply->ok(); !ok)
                return std::unexpected(ok.error());
            // Recorded after the relay's ok, so a failed confirm is sent again by the next sync.
            confirmed_.insert_or_assign(std::string(room), *upto);
        }
    }
    if (auto r = deliver_welcomes(report); !r)
        return std::unexpected(r.error());
    return report;
}

Result<void> Client::refuse_agent_change(std::string_view action) {
    auto agent = own_is_agent();
    if (!agent)
        return std::unexpected(agent.error());
    if (*agent)
        return std::unexpected(Error::protocol("an agent key cannot " + std::string(action)));
    return {};
}

} // namespace net
