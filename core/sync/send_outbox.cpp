// Sending one room's outbox and settling each entry by the relay's answer.
#include "core/net/fields.h"
#include "core/net/net.h"
#include "core/rooms/outbox.h"
#include "core/rooms/repair.h"
#include "core/rooms/room_sync.h"
#include "core/rooms/upload_waits.h"
#include "core/sync/room_gone.h"

#include <algorithm>

namespace net {

namespace {
// Together these bound the work: an entry is sent at most 5 times in a sweep, so at most 40 times
// in one call.
constexpr int sweeps = 8;
constexpr int sends_per_sweep = 5;
// 30 days: 30 × 24 × 60 × 60 × 1000 ms.
constexpr std::int64_t age_limit_ms = 2'592'000'000;
// The relay's refusal of bytes its log already holds, with their place as "seq".
constexpr std::string_view already_logged_text = "already in the log";
constexpr std::string_view too_old_text =
    "this message may or may not have arrived; it was waiting for an answer for more than 30 days";

// Later sweeps meet the same wait again, so an equal room and time is noted once; a different time
// for the room is added beside it.
void note_wait(SyncReport &report, std::string_view room, std::int64_t until) {
    std::pair<std::string, std::int64_t> item{std::string(room), until};
    if (std::ranges::find(report.posting_waits, item) == report.posting_waits.end())
        report.posting_waits.push_back(std::move(item));
}

// Keeps the two lists in step: an id in failed_posts also has its reason.
void note_failed(SyncReport &report, const std::string &id, std::string reason) {
    report.failed_posts.push_back(id);
    report.failed_post_reasons.emplace_back(id, std::move(reason));
}
} // namespace

// Turns the relay's reply into an Answer for store_.answered. Refusals are answers, not errors;
// errors are left for a missing or malformed reply. The order decides: already logged, accepted,
// another group, an older epoch, the posting limit, and only then a plain refusal.
Result<room_sync::Answer> Client::send_bytes(std::string_view room,
                                             std::span<const std::uint8_t> bytes,
                                             const std::vector<std::string> &files,
                                             bool room_change) {
    json::Sorted body = json::Sorted::object();
    body["room"] = std::string(room);
    body["bytes"] = b64(bytes);
    if (!files.empty())
        body["files"] = files;
    if (room_change)
        body["change"] = "room";
    auto reply = request("send", std::move(body));
    if (!reply)
        return std::unexpected(reply.error());
    // These bytes arrived earlier, so they count as accepted at their logged place. Without that
    // place the reply is handled like other refusals.
    if (reply->refused && *reply->refused == already_logged_text && reply->logged_at)
        return room_sync::Answer(room_sync::Answer::Accepted{*reply->logged_at});
    if (!reply->refused) {
        auto ok = reply->ok();
        if (!ok)
            return std::unexpected(ok.error());
        auto seq = field_u64(**ok, "seq");
        if (!seq)
            return std::unexpected(seq.error());
        return room_sync::Answer(room_sync::Answer::Accepted{*seq});
    }
    // Stale only if both group ids can be read and differ; an unreadable or empty one proves
    // nothing and the checks go on.
    if (reply->room_group) {
        auto theirs = hex_decode(*reply->room_group);
        auto ours = room_sync::group_id_of(bytes);
        if (theirs && !theirs->empty() && ours && *ours != *theirs)
            return room_sync::Answer(room_sync::Answer::Stale{});
    }
    // Only an older epoch is stale: bytes of epoch 6 in a room at 7 are, bytes of epoch 7 are not
    // and fall through to the refusal.
    if (reply->room_epoch) {
        auto theirs = decimal_u64(*reply->room_epoch);
        auto ours = room_sync::epoch_of(bytes);
        if (theirs && ours && *ours < *theirs)
            return room_sync::Answer(room_sync::Answer::Stale{});
    }
    if (*reply->refused == "posting limit") {
        if (!reply->retry_after)
            return std::unexpected(Error::protocol(
                "the room refused a post with \"posting limit\" but sent no retryAfter"));
        // A wait below 1 would be no wait at all, so it is treated as a malformed answer.
        if (*reply->retry_after < 1)
            return std::unexpected(
                Error::protocol("the room refused a post with \"posting limit\" and a "
                                "retryAfter of " +
                                std::to_string(*reply->retry_after)));
        return room_sync::Answer(room_sync::Answer::RetryAfter{*reply->retry_after});
    }
    return room_sync::Answer(room_sync::Answer::Refused{*reply->refused});
}

// Sends what is queued for the room, entry by entry, and lets store_.answered decide what each
// answer means. Success does not mean an empty outbox: entries may be held behind an upload, wait
// out a posting limit, or stay because the room must be rejoined or repaired first.
Result<void> Client::send_outbox(std::string_view room, SyncReport &report) {
    auto rejoin = store_.must_rejoin(room);
    if (!rejoin)
        return std::unexpected(Error::store(rejoin.error()));
    auto repair = store_.waiting_repair(room);
    if (!repair)
        return std::unexpected(Error::store(repair.error()));
    if (*rejoin || *repair) {
        report.must_rejoin = *rejoin;
        report.waiting_repair = repair->has_value();
        return {};
    }
    // Posts whose files wait go into the outbox once their files are up; what the room's
    // records made after a post still waiting would otherwise overtake it.
    if (auto r = seal_uploaded_posts(room, report); !r)
        return r;
    auto waits = store::upload_waits(store_, room);
    if (!waits)
        return std::unexpected(Error::store(waits.error()));
    // Takes the first wait as the oldest, so it relies on upload_waits giving them in order of
    // creation.
    const std::optional<std::int64_t> held_from =
        waits->empty() ? std::nullopt : std::optional(waits->front().created_at);
    // If the oldest waiting post was made at 1000, an ordinary entry from 1000 on is held and one
    // from 999 goes out. Changes are never held.
    const auto held = [&](const room_sync::Outgoing &entry) {
        return held_from && !entry.change && !entry.room_change && entry.created_at >= *held_from;
    };

    // An entry whose answer was lost may be in the log already: reading settles it as this
    // device's own before anything is sent again. Not again inside that read.
    if (!looking_in_log_) {
        auto entries = store_.outbox(room);
        if (!entries)
            return std::unexpected(Error::store(entries.error()));
        if (std::ranges::any_of(*entries, &room_sync::Outgoing::unanswered)) {
            looking_in_log_ = true;
            auto read = read_room(room, report);
            // Cleared before the result is looked at, so a failed read does not leave the flag
            // set.
            looking_in_log_ = false;
            if (!read)
                return read;
            if (report.must_rejoin || report.waiting_repair)
                return {};
        }
    }

    // The outbox is read anew for each sweep, because the answers and room reads of the last one
    // may have changed it.
    for (int sweep = 0; sweep < sweeps; ++sweep) {
        auto entries = store_.outbox(room);
        if (!entries)
            return std::unexpected(Error::store(entries.error()));
        if (entries->empty())
            return {};
        auto now = now_ms();
        if (!now)
            return std::unexpected(now.error());
        bool attempted = false;

        for (auto &entry : *entries) {
            if (held(entry))
                continue;
            if (entry.waiting_until && *entry.waiting_until > *now) {
                note_wait(report, room, *entry.waiting_until);
                continue;
            }
            // Stays false when everything is held or waiting; the function then returns instead of
            // sweeping again over entries it cannot send yet.
            attempted = true;
            // Settled here without another send, as a refusal with the too-old text. Changes have
            // no age limit.
            if (!entry.change && *now - entry.created_at > age_limit_ms) {
                auto r = store_.answered(room, entry.local_id,
                                         room_sync::Answer::Refused{std::string(too_old_text)});
                if (!r)
                    return std::unexpected(Error::store(r.error()));
                note_failed(report, entry.local_id, std::string(too_old_text));
                continue;
            }

            std::vector<std::uint8_t> bytes = std::move(entry.bytes);
            for (int sends = 1;; ++sends) {
                // Recorded before the bytes go out, so a send whose answer never comes is already
                // known to the store.
                if (auto r = store_.sending(room, entry.local_id, *now); !r)
                    return std::unexpected(Error::store(r.error()));
                auto answer = send_bytes(room, bytes, entry.files, entry.room_change);
                if (!answer)
                    return std::unexpected(answer.error());
                auto next = store_.answered(room, entry.local_id, *answer);
                if (!next)
                    return std::unexpected(Error::store(next.error()));
                if (auto *failed = std::get_if<room_sync::Next::Refused>(&*next)) {
                    note_failed(report, entry.local_id, failed->reason);
                    break;
                }
                if (auto *wait = std::get_if<room_sync::Next::WaitUntil>(&*next)) {
                    note_wait(report, room, wait->at);
                    break;
                }
                // The room is read before the drop is reported; if the read fails, its error is
                // returned and the change is not listed.
                if (std::holds_alternative<room_sync::Next::ChangeDropped>(*next)) {
                    if (auto r = read_room(room, report); !r)
                        return r;
                    report.dropped_changes.push_back(entry.local_id);
                    if (report.must_rejoin || report.waiting_repair)
                        return {};
                    break;
                }
                if (!std::holds_alternative<room_sync::Next::EncryptAgain>(*next))
                    break; // accepted
                if (sends == sends_per_sweep)
                    break; // stays queued for the next sweep

                // The bytes no longer fit the room's state. Reading brings in what moved it on,
                // and must come before encrypt_again, which would otherwise work from the old
                // state.
                if (auto r = read_room(room, report); !r)
                    return r;
                if (report.must_rejoin || report.waiting_repair)
                    return {};
                auto gone = stored_gone_text(store_, room);
                if (!gone)
                    return std::unexpected(gone.error());
                // That read may have shown that the room was deleted or left. This entry is then
                // settled as refused, and the whole call ends, leaving the other entries unsent.
                if (*gone) {
                    std::string text(**gone);
                    auto r =
                        store_.answered(room, entry.local_id, room_sync::Answer::Refused{text});
                    if (!r)
                        return std::unexpected(Error::store(r.error()));
                    note_failed(report, entry.local_id, text);
                    return std::unexpected(Error::refused(text));
                }
                auto again = store_.encrypt_again(room, entry.local_id);
                if (!again)
                    return std::unexpected(Error::store(again.error()));
                bytes = std::move(*again);
            }
        }
        if (!attempted)
            return {};
    }
    // Reached when all eight sweeps found entries and tried at least one.
    return std::unexpected(
        Error::protocol("the outbox of " + std::string(room) + " does not settle; giving up"));
}

} // namespace net
