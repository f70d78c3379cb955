/*
 * Decides which of the owner's own agents answer new messages without being asked, and files those
 * requests. note_synced calls pump, which plans under the account lock and moves the arrival mark,
 * then run, which shows the notices and sends each start under a fresh lock. A plan draws first on
 * held-back starts that are due, then on messages past the mark. A start too soon after the last
 * one of its agent and room is held back in the store's local settings; one that finds no client
 * is kept in memory until the next plan moves it there.
 */
#include "app/background/auto_starts.h"

#include "app/background/notification_step.h"
#include "app/commands/rooms/attachments.h"
#include "app/common/agents.h"
#include "app/common/commands.h"
#include "app/common/host.h"
#include "app/common/notify.h"
#include "app/common/ui_error.h"
#include "core/checks/incoming.h"
#include "core/records/agent.h"
#include "core/records/hidden.h"
#include "core/records/json.h"
#include "core/records/react.h"
#include "desktop/bridge.h"

#include <algorithm>
#include <limits>
#include <thread>

namespace auto_start {

namespace {

constexpr std::int64_t auto_hour_ms = 3'600'000;
constexpr std::uint32_t auto_pause_posts = 10;
// These two keys name values that outlive a restart: the arrival mark and the map of held-back
// starts. Under a changed key the old values would no longer be found.
const char *const auto_after_setting = "auto.after";
const char *const auto_deferred_setting = "auto.deferred";
const char *const auto_ask_failed = "the agent could not be asked on its own: ";
// Matched in run against the text of a failed request, so it has to stay the same as the wording
// that error carries.
const char *const auto_used_already = "already used for another request";

// A JSON number that fits a signed 64-bit integer.
std::optional<std::int64_t> auto_int(const nlohmann::json &v) {
    // The JSON library counts unsigned numbers as integers too, so they are excluded here and
    // range-checked below. 9223372036854775808 is one above the signed maximum and gives nothing,
    // as do fractions and strings.
    if (v.is_number_integer() && !v.is_number_unsigned())
        return v.get<std::int64_t>();
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        if (u <= std::uint64_t(std::numeric_limits<std::int64_t>::max()))
            return std::int64_t(u);
    }
    return std::nullopt;
}

// Subtracts without signed overflow, which would be undefined behaviour: the result sticks at the
// nearest limit. Taking away a negative number can only overflow upwards, hence the maximum for b
// below zero.
std::int64_t auto_minus(std::int64_t a, std::int64_t b) {
    std::int64_t out;
    if (__builtin_sub_overflow(a, b, &out))
        return b < 0 ? std::numeric_limits<std::int64_t>::max()
                     : std::numeric_limits<std::int64_t>::min();
    return out;
}

// The counterpart of auto_minus for sums; here a negative b can only overflow downwards, so it
// gives the minimum.
std::int64_t auto_plus(std::int64_t a, std::int64_t b) {
    std::int64_t out;
    if (__builtin_add_overflow(a, b, &out))
        return b < 0 ? std::numeric_limits<std::int64_t>::min()
                     : std::numeric_limits<std::int64_t>::max();
    return out;
}

std::string auto_floor_setting(std::string_view agent, std::string_view room) {
    return "auto.start." + std::string(agent) + "." + std::string(room);
}

// Agent "a1" in room "r1" gives "a1|r1". There is one key per pair, so a pair has at most one
// held-back start, and take_due_deferred splits at the first bar, so an agent id must not contain
// one.
std::string auto_deferred_key(std::string_view agent, std::string_view room) {
    return std::string(agent) + "|" + std::string(room);
}

// Locks the account as commands wait for its client: while it is lent or a backup runs, lets go
// and looks again after the poll.
state::AccountLock auto_wait_for_client(state::Account &account, const Timing &timing) {
    state::AccountLock lock(account.mutex);
    bool told = false;
    while (account.inner.backup_running || account.inner.busy) {
        // The lock has to be free during the sleep, or whoever has the client could not take it to
        // give the client back. Both conditions are then tested again under the new lock.
        lock.unlock();
        // The callback runs at most once per call, however many polls follow, and without the
        // account lock.
        if (!told && timing.waiting)
            timing.waiting();
        told = true;
        std::this_thread::sleep_for(timing.client_poll);
        lock.lock();
    }
    return lock;
}

// The result points into the given vector, so it holds only while that vector is unchanged.
// Deleted and unknown agents both give null.
const agents::AgentRecord *auto_live_record(const std::vector<agents::AgentRecord> &records,
                                            std::string_view id) {
    for (const auto &r : records)
        if (!r.deleted && r.id == id)
            return &r;
    return nullptr;
}

// The sorted own agents present in the room.
std::expected<std::vector<std::string>, std::string>
auto_room_agents(store::Store &store, std::string_view room, std::string_view own_person,
                 const std::vector<agents::AgentRecord> &records) {
    auto members = store.members(room);
    if (!members)
        return std::unexpected("the members of " + std::string(room) +
                               " could not be read: " + members.error().message());
    std::vector<std::string> ids;
    for (const auto &m : *members) {
        auto kind = agent::parse_identity(m);
        if (!kind)
            continue;
        auto *a = std::get_if<agent::AgentIdentity>(&*kind);
        if (a && a->person == own_person && auto_live_record(records, a->agent_id))
            ids.push_back(a->agent_id);
    }
    // unique drops only neighbouring duplicates, so the sort has to come first: b, a, b becomes a,
    // b. The order also fixes which agent is looked at first for a message.
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
}

// Puts the starts kept while the client was gone into the held-back starts, due now; a newer
// held-back start of the same agent and room stays.
std::expected<void, std::string> auto_requeue_unsent(store::Store &store, state::Inner &inner,
                                                     std::string_view identity, std::int64_t now) {
    if (inner.auto_unsent.empty())
        return {};
    for (const auto &u : inner.auto_unsent) {
        // Starts kept under another identity are not moved into this store; the clear after the
        // loop drops them.
        if (u.identity != identity)
            continue;
        auto map = deferred_map(store);
        if (!map)
            return std::unexpected(map.error());
        if (map->contains(auto_deferred_key(u.agent, u.room)))
            continue;
        // On a failure the list stays whole and the next pass goes through it again; entries
        // already moved are then found by their key and skipped.
        if (auto held = defer_start(store, u.agent, u.room, u.message, now); !held)
            return held;
    }
    inner.auto_unsent.clear();
    return {};
}

// Keeps the starts from `from` on for a later pass.
void auto_keep_unsent(state::Inner &inner, const AutoPlan &plan, std::size_t from) {
    // The start at from is kept as well: with three starts and from at 1, the second and third are
    // kept.
    for (std::size_t i = from; i < plan.starts.size(); ++i) {
        const AutoStart &s = plan.starts[i];
        inner.auto_unsent.push_back({plan.identity, s.agent, s.room, s.message});
    }
}

} // namespace

// Only the clock is filled in; the other fields keep their defaults. note_synced and run call
// wall_ms without testing it, while waiting may stay empty.
Timing Timing::system() {
    Timing t;
    t.wall_ms = [] { return commands::now_ms(); };
    return t;
}

void note_synced(host::Host &app, const std::shared_ptr<state::AppState> &state,
                 const Timing &timing) {
    // This one reading serves the whole planning step; without it the pass ends before anything is
    // read or changed. run reads the clock again for the time put on each request.
    auto now = timing.wall_ms();
    if (!now)
        return;
    auto planned = pump(*state, *now, timing);
    if (planned)
        run(app, *state, *planned, timing);
}

// Returns a plan only when there is something to show or send. The account lock is held from the
// first look at the client until the mark is stored, so run must be called after this returns, as
// it takes the same lock.
std::optional<AutoPlan> pump(state::AppState &state, std::int64_t now, const Timing &timing) {
    state::Account &account = *state.account;
    auto lock = auto_wait_for_client(account, timing);
    state::Inner &inner = account.inner;
    seed(inner, now);
    if (!inner.client)
        return std::nullopt;
    store::Store &store = inner.client->store();
    const Notices notices = notice_context(state, store);
    auto planned = plan(store, inner, now, notices);
    // A failed plan leaves the arrival mark alone, so the next pass reads the same new messages
    // again. The text is made readable while the lock still covers the store, and shown after the
    // lock is released.
    if (!planned) {
        std::string text = commands::readable(store, planned.error());
        lock.unlock();
        ui_error::emit_error(text);
        return std::nullopt;
    }
    // The mark only moves forward. It advances in memory even when the write fails, so this run
    // does not go over the messages twice.
    if (planned->after && (!inner.auto_after || *inner.auto_after < *planned->after)) {
        inner.auto_after = planned->after;
        (void)store.set_local_setting(auto_after_setting, nlohmann::json(*planned->after));
    }
    lock.unlock();
    // The mark is already stored here, so messages that led to nothing are not read again.
    if (planned->starts.empty() && planned->notices.empty())
        return std::nullopt;
    return std::move(*planned);
}

// Sets the mark once per account state: from the stored value if it is a usable integer, otherwise
// from the newest arrival more than an hour back, or 0 if there is none. With now at 10,000,000
// the cutoff is 6,400,000, so a first pass looks at about the last hour and not at the whole
// history.
void seed(state::Inner &inner, std::int64_t now) {
    if (inner.auto_after || !inner.client)
        return;
    store::Store &store = inner.client->store();
    if (auto kept = store.local_setting(auto_after_setting); kept && *kept)
        if (auto mark = auto_int(**kept)) {
            inner.auto_after = *mark;
            return;
        }
    std::int64_t seeded = 0;
    if (auto older = store.newest_arrived_older_than(auto_minus(now, auto_hour_ms));
        older && *older)
        seeded = **older;
    inner.auto_after = seeded;
    (void)store.set_local_setting(auto_after_setting, nlohmann::json(seeded));
}

// Whatever can't be read keeps its default and the pass goes on. pump calls this with the account
// lock held, so the attachments lock is taken inside it; code that needs both must keep that
// order.
Notices notice_context(state::AppState &app, store::Store &store) {
    Notices out;
    if (auto setting = store.setting("notify.rooms"); setting && *setting)
        out.levels = std::move(**setting);
    if (auto locked = commands::lock_attachments(app)) {
        out.room_in_view = (*locked)->room_in_view;
        out.window_focused = (*locked)->focused;
    }
    return out;
}

std::expected<AutoPlan, std::string> plan(store::Store &store, state::Inner &inner,
                                          std::int64_t now, const Notices &notices) {
    AutoPlan out;
    auto identity = store.identity();
    if (!identity)
        return std::unexpected("this device's identity could not be read: " +
                               identity.error().message());
    // An empty plan has no after value, so pump leaves the mark where it is. The same goes for the
    // return below when no live agent exists.
    if (!*identity)
        return out;
    out.identity = (*identity)->first;
    const std::string own_person(commands::person_of(out.identity));
    // Must come before take_due_deferred: the starts are put back as due now, and a due time equal
    // to now counts as due, so they are taken in this same pass.
    if (auto requeued = auto_requeue_unsent(store, inner, out.identity, now); !requeued)
        return std::unexpected(requeued.error());

    auto records = agents::agents_from_store(store);
    if (!records)
        return std::unexpected(records.error());
    if (std::none_of(records->begin(), records->end(),
                     [](const agents::AgentRecord &r) { return !r.deleted; }))
        return out;

    // At most messages_per_pass messages are asked for. The mark moves only as far as the highest
    // arrival read.
    auto fresh = store.messages_arrived_after(inner.auto_after.value_or(0), messages_per_pass);
    if (!fresh)
        return std::unexpected("the new messages could not be read: " + fresh.error().message());
    auto unaccepted_rows = store.unaccepted_devices();
    if (!unaccepted_rows)
        return std::unexpected("the unaccepted devices could not be read: " +
                               unaccepted_rows.error().message());
    std::set<std::string> unaccepted;
    for (const auto &[device, person] : *unaccepted_rows)
        unaccepted.insert(device);

    // The due starts leave the store here, before they are judged; plan_message puts one back if
    // its agent and room are still too close to the last start. They are planned before the new
    // messages, so a held-back start goes first and a new message for the same pair is held back
    // in its turn.
    auto due = take_due_deferred(store, now);
    if (!due)
        return std::unexpected(due.error());

    // Both live for one pass: each room's agents and pause state are reused between messages, and
    // noticed keeps a message from giving two mention notices.
    Caches caches;
    std::set<std::string> noticed;
    for (const auto &d : *due) {
        auto held = store.arrived_message(d.room, d.message);
        if (!held)
            return std::unexpected("a held-back message could not be read: " +
                                   held.error().message());
        // A held-back start ends here if its message is gone or its author's device is now
        // unaccepted, as it has already been taken off the map.
        if (!*held || unaccepted.contains((*held)->author))
            continue;
        if (auto planned = plan_message(store, inner, own_person, *records, **held, now, notices,
                                        caches, noticed, out, d.agent);
            !planned)
            return std::unexpected(planned.error());
    }
    for (const auto &[arrival, message] : *fresh) {
        // Counted before the author is checked, so skipped messages are passed over for good:
        // arrivals 41, 42 and 43 give 43 even if 42 is from an unaccepted device.
        out.after = std::max(out.after.value_or(arrival), arrival);
        if (unaccepted.contains(message.author))
            continue;
        if (auto planned = plan_message(store, inner, own_person, *records, message, now, notices,
                                        caches, noticed, out, std::nullopt);
            !planned)
            return std::unexpected(planned.error());
    }
    cap_notices(out.notices);
    return out;
}

// Judges one message for each own agent in its room and adds notices and starts to the plan, or
// holds a start back. only_agent is set for a held-back start and limits the work to that agent.
// An error ends the whole plan; an unconfirmed room or an author that can't be parsed just yields
// nothing.
std::expected<void, std::string> plan_message(store::Store &store, state::Inner &inner,
                                              std::string_view own_person,
                                              const std::vector<agents::AgentRecord> &records,
                                              const store::Message &message, std::int64_t now,
                                              const Notices &notices, Caches &caches,
                                              std::set<std::string> &noticed, AutoPlan &plan,
                                              const std::optional<std::string> &only_agent) {
    const std::string &room = message.room;
    auto confirmed = store.room_confirmed(room);
    if (!confirmed)
        return std::unexpected("the room's confirmation could not be read: " +
                               confirmed.error().message());
    if (!*confirmed)
        return {};

    auto cached = caches.rooms.find(room);
    if (cached == caches.rooms.end()) {
        auto ids = auto_room_agents(store, room, own_person, records);
        if (!ids)
            return std::unexpected(ids.error());
        if (ids->empty())
            return {}; // looked up again on the next use
        cached = caches.rooms.emplace(room, std::move(*ids)).first;
    }
    const std::vector<std::string> &room_agents = cached->second;

    auto author = agent::parse_identity(message.author);
    if (!author)
        return {};
    react::NewMessage facts;
    facts.id = message.id;
    facts.at = message.sent_at;
    // For a device the person wrote the message; for an agent, person is the one it belongs to and
    // by_person keeps its default. The mention check below compares this person with the owner, so
    // posts of the owner's agents count as the owner's.
    if (auto *device = std::get_if<agent::DeviceIdentity>(&*author)) {
        facts.person = device->person;
        facts.by_person = true;
    } else {
        const auto &a = std::get<agent::AgentIdentity>(*author);
        facts.person = a.person;
        facts.agent = a.agent_id;
    }

    auto mentions = store.mentions(room, message.id);
    if (!mentions)
        return std::unexpected("a message's mentions could not be read: " +
                               mentions.error().message());

    // A mark already on the message settles it. Only without one are the parts scanned, and one
    // reported kind is enough.
    bool suspicious = message.hidden_suspicious;
    if (!suspicious) {
        auto found =
            store.message_is_suspicious(message, [](const std::vector<std::string> &parts) {
                return !checks::incoming_kinds(parts).empty();
            });
        if (!found)
            return std::unexpected("a message's suspicion could not be read: " +
                                   found.error().message());
        suspicious = *found;
    }

    auto level = notify::level_for(notices.levels ? &*notices.levels : nullptr, room);
    const notify::Level room_level = level ? *level : notify::Level(notify::Level::none);

    for (const std::string &g : room_agents) {
        if (only_agent && *only_agent != g)
            continue;
        const agents::AgentRecord *record = auto_live_record(records, g);
        if (!record)
            continue;
        agents::AgentRoom settings;
        if (auto it = record->rooms.find(room); it != record->rooms.end())
            settings = it->second;
        const bool mentioned =
            std::any_of(mentions->begin(), mentions->end(), [&](const auto &indexed) {
                const message::Mention &m = indexed.second;
                // Both person and agent have to match: a mention of the owner alone does not count
                // as a mention of the agent, nor does the same agent id under another person.
                return m.person == own_person && m.agent && *m.agent == g;
            });

        const bool waits_for_owner =
            settings.reacts == react::Reacts::Click || settings.reacts == react::Reacts::Mine;
        // With these two settings a mention by someone else is told to the owner. Held-back starts
        // are left out, since their message went through this check when it was new.
        if (!only_agent && mentioned && facts.person != own_person && waits_for_owner) {
            // Recorded before the notification level is asked, so a message that mentions two such
            // agents gives at most one notice, naming the one with the lower id.
            const bool first = noticed.insert(message.id).second;
            if (first && notify::should_notify_mention(room_level, room, notices.room_in_view,
                                                       notices.window_focused)) {
                auto label = commands::person_label(store, room, facts.person);
                plan.notices.push_back(
                    {room, message.id,
                     react::mention_notification(label ? label->name : "someone", record->name)});
            }
        }
        if (settings.reacts == react::Reacts::Click)
            continue;

        // Looked up once per room and pass. Nine agent posts in a row do not pause the room, ten
        // do, and a count that can't be read pauses it as well.
        auto paused_it = caches.paused.find(room);
        if (paused_it == caches.paused.end()) {
            auto in_a_row = store.agent_posts_in_a_row(room);
            paused_it =
                caches.paused.emplace(room, !in_a_row || *in_a_row >= auto_pause_posts).first;
        }
        facts.mentions_agent = mentioned;
        auto decided =
            react::automatic_start(g, room, own_person, settings.answers, settings.reacts, facts,
                                   now, paused_it->second, suspicious);
        if (!decided)
            continue;
        // A suspicious message yields a notice in place of a start. The first text is shown inside
        // the room, so it says "this room"; the second is for the system notification and names
        // the room, or says "a room" if the name can't be had.
        if (std::holds_alternative<react::Suspicious>(*decided)) {
            auto name = store.room_name(room);
            const std::string where = name && *name ? "# " + **name : std::string("a room");
            plan.notices.push_back(
                {room, message.id,
                 "a suspicious message in this room stopped " + record->name + "; open it to look",
                 "a suspicious message in " + where + " stopped " + record->name +
                     "; open it to look"});
            continue;
        }
        const auto &start = std::get<react::Start>(*decided);
        // An agent whose outbox still has something waiting gets no start for this message, and
        // none is held back. An agent with no client here, or an outbox that can't be read, does
        // not stop the start.
        if (auto agent_client = inner.agent_clients.find(g);
            agent_client != inner.agent_clients.end()) {
            auto waiting = agent_client->second.store().outbox_waiting(now);
            if (waiting && *waiting)
                continue;
        }
        // The time is recorded while planning, not when the request is sent, so a second message
        // for the same pair in this pass already fails the check and is held back.
        if (start_floor_ok(store, g, room, now)) {
            record_start(store, g, room, now);
            plan.starts.push_back({start.request, g, room, message.id, start.start, start.mode});
            continue;
        }
        // Due at the moment the spacing ends. A later message for the same pair overwrites this
        // entry, so the agent is asked once, about the latest.
        if (auto held =
                defer_start(store, g, room, message.id, floor_due(store, g, room).value_or(now));
            !held)
            return held;
    }
    return {};
}

// True when no usable time is stored. A gap of exactly floor_ms is enough: if floor_ms were 60,000
// and the last start 100,000, then 159,999 would be refused and 160,000 accepted.
bool start_floor_ok(store::Store &store, std::string_view agent, std::string_view room,
                    std::int64_t now) {
    auto stored = store.local_setting(auto_floor_setting(agent, room));
    if (!stored || !*stored)
        return true;
    auto at = auto_int(**stored);
    return !at || auto_minus(now, *at) >= floor_ms;
}

void record_start(store::Store &store, std::string_view agent, std::string_view room,
                  std::int64_t now) {
    (void)store.set_local_setting(auto_floor_setting(agent, room), nlohmann::json(now));
}

// Gives the first moment at which start_floor_ok holds again, or nothing when no usable time is
// stored; the two must go on using the same sum.
std::optional<std::int64_t> floor_due(store::Store &store, std::string_view agent,
                                      std::string_view room) {
    auto stored = store.local_setting(auto_floor_setting(agent, room));
    if (!stored || !*stored)
        return std::nullopt;
    auto at = auto_int(**stored);
    if (!at)
        return std::nullopt;
    return auto_plus(*at, floor_ms);
}

// Reads the whole map, sets one entry and writes it all back, so calls must not overlap; in a pass
// the account lock held by pump sees to that.
std::expected<void, std::string> defer_start(store::Store &store, std::string_view agent,
                                             std::string_view room, std::string_view message,
                                             std::int64_t due) {
    auto map = deferred_map(store);
    if (!map)
        return std::unexpected(map.error());
    (*map)[auto_deferred_key(agent, room)] =
        nlohmann::json{{"due", due}, {"message", std::string(message)}};
    if (auto written = store.set_local_setting(auto_deferred_setting, *map); !written)
        return std::unexpected("a held-back start could not be kept: " + written.error().message());
    return {};
}

// A missing setting is an empty map, but a stored value that is not an object is an error, so
// defer_start never overwrites damaged data with a fresh map.
std::expected<nlohmann::json, std::string> deferred_map(store::Store &store) {
    auto stored = store.local_setting(auto_deferred_setting);
    if (!stored)
        return std::unexpected("the held-back starts could not be read: " +
                               stored.error().message());
    if (!*stored)
        return nlohmann::json::object();
    if (!(*stored)->is_object())
        return std::unexpected(std::string("the stored held-back starts are damaged"));
    return std::move(**stored);
}

std::expected<std::vector<DueStart>, std::string> take_due_deferred(store::Store &store,
                                                                    std::int64_t now) {
    auto map = deferred_map(store);
    if (!map)
        return std::unexpected(map.error());
    std::vector<DueStart> taken;
    if (map->empty())
        return taken;
    nlohmann::json left = nlohmann::json::object();
    for (const auto &[key, value] : map->items()) {
        const auto bar = key.find('|');
        std::optional<std::int64_t> due;
        if (value.is_object() && value.contains("due"))
            due = auto_int(value["due"]);
        // One damaged entry fails the whole call before anything is written, so the stored map
        // stays as it was.
        if (!due || !value.contains("message") || !value["message"].is_string())
            return std::unexpected("a held-back start is damaged (" + key + ")");
        // With now at 500, entries due at 400 and 500 are taken and one due at 600 stays.
        if (*due > now) {
            left[key] = value;
            continue;
        }
        taken.push_back({key.substr(0, bar),
                         bar == std::string::npos ? std::string() : key.substr(bar + 1),
                         value["message"].get<std::string>()});
    }
    // Nothing is handed out unless the shorter map was stored; otherwise the same starts would
    // come up again in the next pass. With nothing taken there is nothing to write.
    if (!taken.empty())
        if (auto written = store.set_local_setting(auto_deferred_setting, left); !written)
            return std::unexpected("the held-back starts could not be kept: " +
                                   written.error().message());
    return taken;
}

void cap_notices(std::vector<AutoNotice> &notices) {
    if (notices.size() <= notices_most)
        return;
    // The summary takes one of the allowed places, hence the minus one: if the most were 3, five
    // notices would become the first two and "and 3 more".
    const std::size_t dropped = notices.size() - (notices_most - 1);
    notices.resize(notices_most - 1);
    // The empty message id marks the summary: run sends no event to the page for it and gives its
    // notification no click action.
    notices.push_back({"", "", "and " + std::to_string(dropped) + " more"});
}

void run(host::Host &app, state::AppState &state, const AutoPlan &plan, const Timing &timing) {
    for (const auto &n : plan.notices) {
        if (n.message.empty())
            continue;
        // The page links the notice to its message, so the id goes as it is.
        json::Ordered payload = json::Ordered::object();
        payload["room"] = n.room;
        payload["message"] = n.message;
        payload["text"] = notify::collapse(hidden::reveal(n.text));
        desktop::emit("focus-message", payload.dump());
    }
    if (!plan.notices.empty()) {
        std::vector<notify::Notification> notes;
        // A click on a notice about a message opens the window on it.
        std::vector<std::function<void()>> opens;
        for (const auto &n : plan.notices) {
            notes.push_back({"quendal", notify::collapse(hidden::reveal(
                                            n.notification.empty() ? n.text : n.notification))});
            if (n.message.empty()) {
                // An empty action keeps opens in step with notes, as the two lists are matched by
                // position.
                opens.emplace_back();
                continue;
            }
            json::Ordered payload = json::Ordered::object();
            payload["room"] = n.room;
            payload["message"] = n.message;
            // The text is built now and owned by the action, so a click that comes after the plan
            // is gone still works.
            opens.emplace_back([open = payload.dump()] { desktop::emit("open-message", open); });
        }
        commands::show_notifications(app, notes, opens);
    }

    state::Account &account = *state.account;
    for (std::size_t i = 0; i < plan.starts.size(); ++i) {
        const AutoStart &s = plan.starts[i];
        // Taken anew for each start and released at the end of each round, so other work can use
        // the client between two requests.
        auto lock = auto_wait_for_client(account, timing);
        state::Inner &inner = account.inner;
        auto half = inner.device_half();
        if (!half) {
            std::string text = auto_ask_failed + half.error();
            if (inner.client)
                text = commands::readable(inner.client->store(), text);
            lock.unlock();
            ui_error::emit_error(text);
            return;
        }
        auto at = timing.wall_ms();
        if (!at)
            continue;
        drafts::AnswerRequest ask;
        ask.kind = "answer";
        ask.request = s.request;
        ask.agent = s.agent;
        ask.room = s.room;
        ask.messages = {s.message};
        ask.mode = s.mode;
        ask.start = s.start;
        ask.from = *half;
        ask.at = *at;
        // The current start is kept along with those after it, and the next plan turns them into
        // held-back starts that are due at once.
        if (!inner.client) {
            // Gone for good (neither lent nor held by a backup): a later pass sends these.
            auto_keep_unsent(inner, plan, i);
            return;
        }
        auto asked = inner.client->request_answer(s.request, s.agent, ask);
        if (asked)
            continue;
        std::string cause = asked.error().message();
        // The request id is already taken, so this is not shown as an error; the work loop is
        // marked as due instead, and the next start follows.
        if (cause.find(auto_used_already) != std::string::npos) {
            inner.work_due = true;
            continue;
        }
        // This may change the account's state, so it runs before the lock is released; the error
        // is shown after. The remaining starts are still tried.
        std::string text = commands::note_if_dead(inner, auto_ask_failed + cause);
        lock.unlock();
        ui_error::emit_error(text);
    }
}

} // namespace auto_start
