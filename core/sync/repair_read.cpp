// Repairs while reading: a room stuck at a key change this device cannot follow reads on to the
// room's repair entry, or is repaired here from the secret saved before that key change
// (net::Client::read_to_repair, repair_room and the repair step of read_room).
#include "core/net/fields.h"
#include "core/net/net.h"
#include "core/rooms/repair.h"

#include <algorithm>
#include <array>
#include <chrono>

namespace net {

namespace {

// Counted per RepairState, over all its places: repair_while_reading checks before it adds one, so
// the eighth repair still runs and the ninth is refused.
constexpr std::size_t repair_limit = 8;
// repair_room compares the whole refusal with this text; any other wording takes the path that
// sets a pause.
constexpr std::string_view already_repaired = "already repaired";

// An entry without repair_from never matches, so an entry that repairs nothing is not taken for
// one that repairs place 0.
bool repairs_at(const std::vector<room_sync::Entry> &entries, std::uint64_t at) {
    return std::ranges::any_of(
        entries, [at](const room_sync::Entry &e) { return e.repair_from && *e.repair_from == at; });
}

// An error that carries no store error counts as not stuck.
bool is_stuck(const Error &e) {
    const auto *s = e.store_error();
    return s && s->kind() == store::StoreError::Kind::Stuck;
}

// The pause after the relay refused a room's repair for the n-th time in a row (from 0): 1 min,
// 10 min, 1 h, then 1 day.
std::chrono::steady_clock::duration repair_pause(int refusals) {
    using namespace std::chrono;
    static constexpr std::array<steady_clock::duration, 4> pauses{minutes(1), minutes(10), hours(1),
                                                                  hours(24)};
    // The cap keeps the index inside the table: 0 gives 1 minute, 3 and 7 both give 1 day.
    return pauses[static_cast<std::size_t>(std::min(refusals, 3))];
}

// Relies on pending being in ascending order of place. Stuck at 40 with nothing pending, reading
// goes on at 41; with pending entries up to 57 it goes on at 58.
std::uint64_t next_place(const std::vector<room_sync::Entry> &pending, std::uint64_t at) {
    return pending.empty() ? at + 1 : pending.back().place + 1;
}

} // namespace

// Marks the room as stuck before the error goes back. The repair code uses it where the room
// itself cannot go on; a lost connection or a request without an answer returns a plain error and
// leaves the room unmarked.
std::unexpected<Error> Client::stuck_failure(std::string_view room, Error e) {
    rooms_stuck_.insert(std::string(room));
    return std::unexpected(std::move(e));
}

// Gathers whole pages from the place `from` until one holds the repair entry for `at` or the log
// ends. The result may therefore hold entries after the repair entry, or none that repairs;
// callers check with repairs_at. A failed page drops what was gathered before it.
Result<std::vector<room_sync::Entry>> Client::read_to_repair(std::string_view room,
                                                             std::uint64_t at, std::uint64_t from) {
    std::vector<room_sync::Entry> out;
    for (;;) {
        auto page = read_page(room, from);
        if (!page)
            return std::unexpected(page.error());
        // Another kind of page or an empty one ends the reading without an error. It must be
        // caught here, because back() below needs at least one entry.
        auto *p = std::get_if<ReadPage::Entries>(&*page);
        if (!p || p->entries.empty())
            return out;
        // Looked up before the move below, which leaves the page's entries moved-from.
        const bool found = repairs_at(p->entries, at);
        from = p->entries.back().place + 1;
        std::ranges::move(p->entries, std::back_inserter(out));
        if (found || !p->more)
            return out;
    }
}

// Gives false when this device made the repair and finished it, true when another device was first
// and its entry has still to be read. The order matters: the pause is checked before any key
// package is taken, and the repair is started in the store before the relay hears of it, so each
// answer ends in drop_repair or finish_repair.
Result<bool> Client::repair_room(std::string_view room, std::uint64_t at) {
    if (auto r = refuse_agent_change("repair a room"); !r)
        return std::unexpected(r.error());
    if (auto r = require_connected(); !r)
        return std::unexpected(r.error());
    auto context = store_.repair_context(room, at);
    if (!context)
        return stuck_failure(room, Error::store(context.error()));
    auto me = identity();
    if (!me)
        return std::unexpected(me.error());
    // A repair the relay refused is made again only after its pause: until then no member's
    // key package is taken for it.
    const auto key = std::pair(std::string(room), at);
    const auto now = repair_clock_ ? repair_clock_() : monotonic_now();
    // The stored refusal is given again without asking the relay. The pause is kept by room and
    // place, so a refusal at place 40 does not hold back a repair at place 90.
    if (auto paused = repair_pauses_.find(key);
        paused != repair_pauses_.end() && now < paused->second.until)
        return stuck_failure(room, Error::refused(paused->second.refusal));

    std::vector<Bytes> packages;
    for (const auto &member : context->members) {
        // No key package is taken for this device or for the sender the context names, so
        // start_repair gets packages for the other members only.
        if (member == *me || (context->sender && member == *context->sender))
            continue;
        json::Sorted body = json::Sorted::object();
        body["identity"] = member;
        auto reply = request("takeKeyPackage", std::move(body));
        if (!reply)
            return std::unexpected(reply.error());
        // One member whose key package is refused ends the whole repair; the packages gathered so
        // far are not used.
        auto ok = reply->ok();
        if (!ok)
            return stuck_failure(room, ok.error());
        auto bytes = frame_bytes(**ok, "bytes");
        if (!bytes)
            return std::unexpected(bytes.error());
        packages.push_back(std::move(*bytes));
    }

    auto started = store_.start_repair(room, at, packages);
    if (!started)
        return stuck_failure(room, Error::store(started.error()));

    json::Sorted body = json::Sorted::object();
    body["room"] = std::string(room);
    body["at"] = at;
    body["groupInfo"] = b64(started->group_info);
    // A request that fails here leaves the repair started; the next read that finds no repair
    // entry for it drops it and starts afresh.
    auto reply = request("repair", std::move(body));
    if (!reply)
        return std::unexpected(reply.error());
    // The started repair is dropped whatever the reason for the refusal, before the reason is
    // looked at, so none is left behind in the store.
    if (reply->refused || reply->err) {
        if (auto r = store_.drop_repair(room); !r)
            return std::unexpected(Error::store(r.error()));
        if (reply->refused && *reply->refused == already_repaired) {
            repair_pauses_.erase(key);
            return true;
        }
        const std::string refusal = reply->refused ? *reply->refused : *reply->err;
        // The first refusal creates the record. The count is raised after its use: a first refusal
        // at count 0 pauses for 1 minute, the next for 10. The time runs from `now`, taken before
        // the requests.
        auto &pause = repair_pauses_[key];
        pause.until = now + repair_pause(pause.refusals++);
        pause.refusal = refusal;
        return stuck_failure(room, Error::refused(refusal));
    }
    // An accepted repair also forgets the earlier refusals, so a later one starts again at the
    // shortest pause.
    repair_pauses_.erase(key);
    auto seq = field_u64(reply->ok_value, "seq");
    if (!seq)
        return std::unexpected(seq.error());
    if (auto r = store_.finish_repair(room, *seq, at, *me); !r)
        return std::unexpected(Error::store(r.error()));
    // This report stays local: what the welcomes did is not passed to the caller, only a failure
    // of the call itself.
    SyncReport dropped;
    if (auto r = deliver_welcomes(dropped); !r)
        return std::unexpected(r.error());
    return false;
}

// A list means pending was applied. An empty optional means this device has just made the repair
// itself and pending was not applied here. The caller keeps `state` across calls, since both loop
// guards below rest on it.
Result<std::optional<std::vector<room_sync::Applied>>>
Client::repair_while_reading(std::string_view room, std::uint64_t at,
                             std::vector<room_sync::Entry> &pending, RepairState &state,
                             bool agent) {
    const std::string r(room);
    if (state.count >= repair_limit)
        return stuck_failure(room, Error::protocol("room " + r +
                                                   " keeps getting stuck; giving up after " +
                                                   std::to_string(state.count) + " repairs"));
    // The place is noted before the repair is tried, so a second call for it with the same state
    // fails even if the first attempt did.
    if (!state.places.insert(at).second)
        return stuck_failure(room, Error::protocol("room " + r + " is stuck again at place " +
                                                   std::to_string(at) +
                                                   " after this device repaired it; refusing to "
                                                   "repair in a loop"));
    ++state.count;

    auto read_on = [&]() -> Result<void> {
        auto more = read_to_repair(room, at, next_place(pending, at));
        if (!more)
            return std::unexpected(more.error());
        std::ranges::move(*more, std::back_inserter(pending));
        return {};
    };
    // Still being stuck after the repair entry marks the room; other store errors go back without
    // the mark.
    auto apply_again = [&]() -> Result<std::optional<std::vector<room_sync::Applied>>> {
        auto applied = with_vouches([&](const room_check::VouchCheck &check) {
            return store_.apply(room, pending, check, incoming_check_);
        });
        if (!applied) {
            if (is_stuck(applied.error()))
                return stuck_failure(room, applied.error());
            return std::unexpected(applied.error());
        }
        return std::optional(std::move(*applied));
    };

    if (auto read = read_on(); !read)
        return std::unexpected(read.error());
    // An agent applies what it has read even without a repair entry, and never reaches
    // repair_room, which begins with refuse_agent_change.
    if (repairs_at(pending, at) || agent)
        return apply_again();

    // The log holds no repair entry for this place, so a repair this device started earlier
    // never reached it (its "repair" was lost on the way): it goes, and the repair starts
    // afresh.
    auto started = store_.started_repair(room);
    if (!started)
        return std::unexpected(Error::store(started.error()));
    if (*started)
        if (auto dropped = store_.drop_repair(room); !dropped)
            return std::unexpected(Error::store(dropped.error()));

    auto other_first = repair_room(room, at);
    if (!other_first)
        return std::unexpected(other_first.error());
    if (!*other_first)
        return std::optional<std::vector<room_sync::Applied>>{};
    // The other device's entry may have been logged after the first read. This one continues
    // behind the last pending entry, so nothing is added twice.
    if (auto read = read_on(); !read)
        return std::unexpected(read.error());
    if (repairs_at(pending, at))
        return apply_again();
    return stuck_failure(room, Error::refused("another device repaired room " + r + " at place " +
                                              std::to_string(at) +
                                              " first, but the room hands out no repair entry "
                                              "for it"));
}

} // namespace net
