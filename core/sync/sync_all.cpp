// One sync pass (net::Client::sync_all): the upkeep before the rooms, every live room, the
// notices that came meanwhile and the rooms they name, synced settings, the upkeep after, and
// the rooms' rejoin and repair state as stored at the end.
#include "core/net/fields.h"
#include "core/net/net.h"
#include "core/rooms/repair.h"
#include "core/sync/room_gone.h"

#include <algorithm>
#include <chrono>
#include <variant>

namespace net {

namespace {

using Clock = std::chrono::steady_clock;

// The working sets of one pass.
struct Pass {
    std::set<std::string> rooms_seen; // synced or skipped
    std::set<std::string> rooms_done; // deleted, left, gone or refused: no further sync
    std::set<std::string> rooms_again;
    bool welcome_taken = false;
};

// A refusal while acting on a rejoin is routine: the relay's, or the store's (for example a key
// change that already waits for the room's answer).
bool routine_refusal(const Error &e) {
    if (e.kind() == Error::Kind::Refused)
        return true;
    const auto *s = e.store_error();
    return s && s->kind() == store::StoreError::Kind::Refused;
}

// Whether the room is deleted or left.
Result<bool> gone(store::Store &st, const std::string &room) {
    auto text = stored_gone_text(st, room);
    if (!text)
        return std::unexpected(text.error());
    return text->has_value();
}

Result<bool> held(store::Store &st, const std::string &room) {
    auto rooms = st.rooms();
    if (!rooms)
        return std::unexpected(Error::store(rooms.error()));
    return std::ranges::find(*rooms, room) != rooms->end();
}

// Held, and neither deleted nor left.
Result<bool> live(store::Store &st, const std::string &room) {
    auto h = held(st, room);
    if (!h || !*h)
        return h;
    auto g = gone(st, room);
    if (!g)
        return g;
    return !*g;
}

// The text a stuck room is listed with: the bare sentence of a refusal or a loop guard, the
// store's own text otherwise.
std::string stuck_text(const Error &e) {
    if (e.kind() == Error::Kind::Refused || e.kind() == Error::Kind::Protocol)
        return e.text();
    return e.message();
}

// Acts on one taken notice. Notices that stay for the later steps and for the desktop shell are
// appended to `back`; a failure ends the pass.
Result<void> act(Client &c, const PassSteps &steps, const Notice &n, Pass &pass, SyncReport &report,
                 std::vector<Notice> &back) {
    store::Store &st = c.store();
    if (const auto *fresh = n.get<Notice::New>()) {
        if (pass.rooms_done.contains(fresh->room))
            return {};
        auto l = live(st, fresh->room);
        if (!l)
            return std::unexpected(l.error());
        if (!*l)
            return {};
        if (pass.rooms_seen.contains(fresh->room)) {
            auto position = st.next_seq(fresh->room);
            if (!position)
                return std::unexpected(Error::store(position.error()));
            if (*position >= fresh->up_to)
                return {};
        }
        pass.rooms_again.insert(fresh->room);
        return {};
    }
    if (const auto *removals = n.get<Notice::Removals>()) {
        if (pass.rooms_done.contains(removals->room))
            return {};
        auto l = live(st, removals->room);
        if (!l)
            return std::unexpected(l.error());
        if (*l)
            pass.rooms_again.insert(removals->room);
        return {};
    }
    if (const auto *welcome = n.get<Notice::Welcome>()) {
        auto joined = steps.join_with_welcome ? steps.join_with_welcome(c, *welcome, report)
                                              : c.join_with_welcome(*welcome, report);
        c.welcome_tried(*welcome, joined.has_value(), report);
        if (!joined) {
            report.welcome_failures.emplace_back(welcome->room, joined.error().message());
            return {};
        }
        pass.rooms_seen.insert(welcome->room);
        if (*joined)
            pass.welcome_taken = true;
        return {};
    }
    if (const auto *rejoin = n.get<Notice::Rejoin>()) {
        auto agent = c.own_is_agent();
        if (!agent)
            return std::unexpected(agent.error());
        if (*agent)
            return {};
        auto h = held(st, rejoin->room);
        if (!h)
            return std::unexpected(h.error());
        if (!*h)
            return {};
        auto done = steps.join_rejoins
                        ? steps.join_rejoins(c, rejoin->room, rejoin->identity, report)
                        : c.join_rejoins(rejoin->room, {rejoin->identity}, report);
        if (!done) {
            if (!routine_refusal(done.error()))
                return std::unexpected(done.error());
            report.rejoins_refused.push_back(
                {rejoin->room, rejoin->identity, done.error().message()});
        }
        return {};
    }
    if (const auto *deleted = n.get<Notice::Deleted>()) {
        // A notice that an earlier pass acted on and put back finds the room marked already.
        auto marked = st.room_deleted(deleted->room);
        if (!marked)
            return std::unexpected(Error::store(marked.error()));
        if (!*marked) {
            auto now = now_ms();
            if (!now)
                return std::unexpected(now.error());
            if (auto r = st.mark_deleted(deleted->room, *now); !r)
                return std::unexpected(Error::store(r.error()));
        }
        back.push_back(n);
        return {};
    }
    if (n.is<Notice::Settings>()) {
        c.note_settings_due();
        return {};
    }
    // asked, answered, draft, draftGone, work, pair and error notices.
    back.push_back(n);
    return {};
}

} // namespace

std::vector<Notice> Client::take_notices_settling() {
    auto now = [this] { return timing_.clock ? timing_.clock() : Clock::now(); };
    const auto deadline = now() + timing_.settle;
    store_.conn().end_reads();
    drain_incoming();
    if (notices_.empty() && incoming_) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now());
        Incoming item;
        if (left.count() > 0 && incoming_->receive_for(item, left) == IncomingChannel::Status::Item)
            absorb(std::move(item));
    }
    drain_incoming();
    std::vector<Notice> taken(std::make_move_iterator(notices_.begin()),
                              std::make_move_iterator(notices_.end()));
    notices_.clear();
    return taken;
}

Result<SyncReport> Client::sync_all() {
    if (auto r = require_connected(); !r)
        return std::unexpected(r.error());
    SyncReport report;
    // The pass's reads between two requests share one read transaction.
    auto reads = store_.conn().batch_reads();
    done_actions_.clear();
    welcomes_refused_.clear();
    const PassSteps steps = pass_steps_;

    // Key resets: hourly, and at once when the relay told of one.
    take_key_reset_notices();
    const bool due =
        steps.key_reset_check_due ? steps.key_reset_check_due(*this) : key_reset_check_due();
    if (due) {
        auto people = steps.check_key_resets ? steps.check_key_resets(*this) : check_key_resets();
        if (people) {
            report.key_reset_people.insert(report.key_reset_people.end(), people->begin(),
                                           people->end());
        } else {
            note_key_reset_check(false);
            report.key_reset_error = people.error().message();
        }
    }

    // Take-backs left unfinished by an earlier acceptance of a key change.
    if (steps.accept_key_change) {
        auto unfinished = store_.unfinished_take_backs();
        if (!unfinished) {
            report.take_back_problems.emplace_back(
                "", "the unfinished take-backs could not be read: " + unfinished.error().message());
        } else {
            for (const auto &change : *unfinished)
                if (auto r = steps.accept_key_change(*this, change.person, change.new_key); !r)
                    report.take_back_problems.emplace_back(change.person, r.error().message());
        }
    } else {
        retry_unfinished_take_backs(report);
    }

    if (key_packages_due())
        top_up_key_packages_due(report);

    // Every live room.
    Pass pass;
    auto rooms = store_.rooms();
    if (!rooms)
        return std::unexpected(Error::store(rooms.error()));
    for (const auto &room : *rooms) {
        auto g = gone(store_, room);
        if (!g)
            return std::unexpected(g.error());
        if (*g) {
            pass.rooms_done.insert(room);
            pass.rooms_seen.insert(room);
            continue;
        }
        auto synced = sync_room(room);
        if (synced) {
            report.merge(std::move(*synced));
            pass.rooms_seen.insert(room);
            continue;
        }
        const bool gone_reason = synced.error().kind() == Error::Kind::Refused &&
                                 room_gone_reason(synced.error().text());
        if (room_stuck(room) && !gone_reason) {
            report.room_failures.emplace_back(room, stuck_text(synced.error()));
            pass.rooms_done.insert(room);
            pass.rooms_seen.insert(room);
            continue;
        }
        if (synced.error().kind() != Error::Kind::Refused)
            return std::unexpected(synced.error());
        const std::string &reason = synced.error().text();
        if (room_gone_reason(reason)) {
            if (auto r = note_room_gone(room, reason); !r)
                return std::unexpected(r.error());
        } else {
            report.room_failures.emplace_back(room, reason);
        }
        pass.rooms_done.insert(room);
        pass.rooms_seen.insert(room);
    }

    // The notices that came, each acted on once. Those that stay go back ahead of any that came
    // meanwhile; when acting ends the pass, so do the failing one and all after it.
    std::vector<Notice> taken = take_notices_settling();
    // Welcomes that failed in earlier passes come first, unless the relay sent them again.
    {
        std::vector<Notice> again;
        for (auto &n : take_welcomes_again()) {
            const auto number = n.get<Notice::Welcome>()->welcome;
            if (std::ranges::none_of(taken, [&](const Notice &t) {
                    const auto *w = t.get<Notice::Welcome>();
                    return w && w->welcome == number;
                }))
                again.push_back(std::move(n));
        }
        taken.insert(taken.begin(), std::make_move_iterator(again.begin()),
                     std::make_move_iterator(again.end()));
    }
    std::vector<Notice> back;
    auto put_back = [this](std::vector<Notice> &notices) {
        for (auto it = notices.rbegin(); it != notices.rend(); ++it)
            notices_.push_front(std::move(*it));
    };
    for (std::size_t i = 0; i < taken.size(); ++i) {
        if (auto r = act(*this, steps, taken[i], pass, report, back); !r) {
            back.insert(back.end(), std::make_move_iterator(taken.begin() + i),
                        std::make_move_iterator(taken.end()));
            put_back(back);
            return std::unexpected(r.error());
        }
    }
    put_back(back);

    // The rooms the notices named; here a refusal ends the pass too.
    for (const auto &room : pass.rooms_again) {
        auto synced = sync_room(room);
        if (!synced && room_stuck(room)) {
            report.room_failures.emplace_back(room, stuck_text(synced.error()));
            continue;
        }
        if (!synced)
            return std::unexpected(synced.error());
        report.merge(std::move(*synced));
    }

    if (pass.welcome_taken)
        top_up_key_packages_due(report);

    // Synced settings: once per connection, then when a notice asks; a notice's ask lasts until
    // a fetch succeeds, also when a pass fails after taking it.
    if (!settings_read_ || settings_due_) {
        auto account = store_.account_key_public();
        if (!account)
            return std::unexpected(Error::store(account.error()));
        if (*account) {
            if (auto r = sync_settings(); !r)
                return std::unexpected(r.error());
            settings_read_ = true;
            settings_due_ = false;
        }
    }
    take_former_display_name();

    // Keep planning; the jobs wait in the client until the shell takes them.
    for (auto &failure :
         steps.plan_keep_arrivals ? steps.plan_keep_arrivals(*this) : plan_keep_arrivals())
        report.keep_failures.push_back(std::move(failure));
    // Asks between this person's devices: answers that came, gaps and a linked history's files
    // to ask for, and the answers this device owes.
    auto notes = [&report](std::vector<std::string> texts) {
        for (auto &note : texts)
            report.ask_notes.push_back(std::move(note));
    };
    if (steps.plan_answers)
        notes(steps.plan_answers(*this));
    else
        plan_answers(report);
    if (steps.ask_gaps)
        notes(steps.ask_gaps(*this));
    else
        ask_gaps(report);
    notes(steps.ask_linked_history_files ? steps.ask_linked_history_files(*this)
                                         : ask_linked_history_files());
    notes(steps.plan_ask_answers ? steps.plan_ask_answers(*this) : plan_ask_answers());
    if (steps.send_owed_names)
        steps.send_owed_names(*this);
    else
        send_owed_names();

    // The rooms as stored now, whatever the room syncs said earlier.
    auto stored = store_.rooms();
    if (!stored)
        return std::unexpected(Error::store(stored.error()));
    bool must_rejoin = false, waiting_repair = false;
    for (const auto &room : *stored) {
        auto g = gone(store_, room);
        if (!g)
            return std::unexpected(g.error());
        if (*g)
            continue;
        auto rejoin = store_.must_rejoin(room);
        if (!rejoin)
            return std::unexpected(Error::store(rejoin.error()));
        auto repair = store_.waiting_repair(room);
        if (!repair)
            return std::unexpected(Error::store(repair.error()));
        must_rejoin = must_rejoin || *rejoin;
        waiting_repair = waiting_repair || repair->has_value();
    }
    report.must_rejoin = must_rejoin;
    report.waiting_repair = waiting_repair;
    return report;
}

} // namespace net
