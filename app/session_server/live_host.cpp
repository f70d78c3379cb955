/*
 * Answers a session's questions about the owner's agents, rooms, messages and drafts from the
 * account's open store, and files new drafts with the relay. Most calls pass through with_store,
 * which takes the account lock, asks client() for the connection and runs a step on its store; the
 * draft calls do the same by hand, and device() needs just the lock. All waiting for the lock
 * shares the one deadline given at construction. put_draft records what it filed in the account's
 * shared draft list, which draft_outcome reads later. Failures come back as sentences, not
 * exceptions.
 */
#include "app/session_server/live_host.h"

#include "app/common/agent_prompt.h"
#include "app/common/agents.h"
#include "app/common/work_plan.h"
#include "app/state/device.h"
#include "core/records/agent.h"
#include "core/store/shown_messages.h"
#include "desktop/bridge.h"

#include <algorithm>
#include <map>
#include <set>
#include <variant>

namespace session_server {

namespace {

// Given both when the lock isn't obtained by the deadline and when the account itself is marked
// busy.
const std::string live_busy = "busy; try again in a moment";
// The local setting of the read markers that outlive the program.
const std::string live_markers = "session_markers";

// The session's form of a stored message, with its author's label from `labels` (one read per
// author).
SessionMessage live_message(store::Store &st, std::string_view room, std::string_view me,
                            store::Message &m, std::map<std::string, std::string> &labels) {
    // Looked up before author_label is called, because emplace alone would compute the label again
    // for every message of an author already known.
    auto label = labels.find(m.author);
    if (label == labels.end())
        label = labels.emplace(m.author, answering::author_label(st, room, m.author, me)).first;
    SessionMessage out;
    // The strings are moved out of `m`, so the caller must not read its id, text or reply_to
    // afterwards. `withheld` isn't set here; messages() builds its own form and sets it.
    out.id = std::move(m.id);
    out.author = label->second;
    out.text = std::move(m.text);
    out.reply_to = std::move(m.reply_to);
    out.at = m.sent_at;
    return out;
}

} // namespace

// The deadline is a fixed point in time, not a timeout per call: once it has passed, later calls
// on the same host have no waiting time left. Sharing ownership of the account keeps its mutex and
// state alive as long as the host.
LiveHost::LiveHost(std::shared_ptr<state::Account> account,
                   std::chrono::steady_clock::time_point deadline)
    : account_(std::move(account)), deadline_(deadline) {}

// Waits no longer than the deadline, so the result may not own the mutex. Each caller must test
// owns_lock() before it touches account_->inner.
state::AccountLock LiveHost::lock() {
    return state::AccountLock(account_->mutex, deadline_);
}

// Call with the account lock held, and use the pointer only while it is held, since it points into
// the shared state. When there is no client, the error gives the reason.
HostResult<net::Client *> LiveHost::client() {
    state::Inner &inner = account_->inner;
    if (inner.client)
        return &*inner.client;
    // Tested before `busy`, so that a running backup is named even when both flags are set.
    if (inner.backup_running)
        return std::unexpected(std::string("a backup is running; try again in a moment"));
    if (inner.busy)
        return std::unexpected(live_busy);
    return std::unexpected(std::string("quendal is not ready yet"));
}

// Runs `step` with the lock held from before the client lookup until the step's result is made.
// The step's return type is also this function's, so it must be a result that can carry an error
// sentence. A step must not let references into the store escape, because the lock is gone once
// this returns.
template <class Step>
auto LiveHost::with_store(Step step) -> decltype(step(std::declval<store::Store &>())) {
    auto held = lock();
    if (!held.owns_lock())
        return std::unexpected(live_busy);
    auto c = client();
    if (!c)
        return std::unexpected(c.error());
    return step((*c)->store());
}

// Deleted agents are passed over before their setup is read, so a setup that can't be read fails
// the list only for an agent that would be in it.
HostResult<std::vector<SessionAgent>> LiveHost::my_agents() {
    return with_store([](store::Store &st) -> HostResult<std::vector<SessionAgent>> {
        auto records = agents::agents_from_store(st);
        if (!records)
            return std::unexpected(records.error());
        std::vector<SessionAgent> out;
        for (auto &record : *records) {
            if (record.deleted)
                continue;
            auto setup = agents::setup_from_store(st, record.id);
            if (!setup)
                return std::unexpected(setup.error());
            out.push_back({record.id, record.name, std::move(*setup)});
        }
        return out;
    });
}

// Lists the rooms neither left nor deleted in which the owner's agent with this id is a member.
// One failed read fails the whole call, so a caller never gets a shortened list that looks
// complete.
HostResult<std::vector<SessionRoom>> LiveHost::agent_rooms(std::string_view agent) {
    const std::string wanted(agent);
    return with_store([&](store::Store &st) -> HostResult<std::vector<SessionRoom>> {
        auto me = answering::own_person(st);
        if (!me)
            return std::unexpected(me.error());
        auto rooms = st.rooms();
        if (!rooms)
            return std::unexpected("the rooms could not be read: " + rooms.error().message());
        std::vector<SessionRoom> out;
        for (const auto &room : *rooms) {
            auto left = st.room_left(room);
            if (!left)
                return std::unexpected("whether " + room +
                                       " was left could not be read: " + left.error().message());
            if (*left)
                continue;
            auto deleted = st.room_deleted(room);
            if (!deleted)
                return std::unexpected("whether " + room + " was deleted could not be read: " +
                                       deleted.error().message());
            if (*deleted)
                continue;
            auto members = st.members(room);
            if (!members)
                return std::unexpected("the members of " + room +
                                       " could not be read: " + members.error().message());
            // `people` gathers the person behind each device and agent, so someone with two
            // devices and an agent counts once.
            bool belongs = false;
            std::set<std::string> people;
            for (const auto &identity : *members) {
                // A member whose identity can't be parsed is passed over and doesn't fail the
                // room.
                auto parsed = agent::parse_identity(identity);
                if (!parsed)
                    continue;
                if (const auto *a = std::get_if<agent::AgentIdentity>(&*parsed)) {
                    people.insert(a->person);
                    // Both the person and the id must match: another person's agent that has the
                    // same id doesn't make the room this agent's.
                    belongs = belongs || (a->person == *me && a->agent_id == wanted);
                } else {
                    people.insert(std::get<agent::DeviceIdentity>(*parsed).person);
                }
            }
            if (!belongs)
                continue;
            auto name = st.room_name(room);
            if (!name)
                return std::unexpected("the name of " + room +
                                       " could not be read: " + name.error().message());
            // True as soon as one device or agent of another person is a member. A room with just
            // the owner's own devices and agents gives false.
            const bool others =
                std::any_of(people.begin(), people.end(), [&](const auto &p) { return p != *me; });
            out.push_back({room, name->value_or("Unnamed room"), others});
        }
        // Sorted by the shown name, "Unnamed room" included. The id settles ties, so rooms that
        // share a name come in the same order every time.
        std::stable_sort(out.begin(), out.end(), [](const SessionRoom &a, const SessionRoom &b) {
            return a.name != b.name ? a.name < b.name : a.id < b.id;
        });
        return out;
    });
}

// The names under which members are shown in the room. An agent of the owner contributes two, its
// label in this room and its plain name, and member_named accepts both. Another person's agent
// appears as "Bot " and that person's name.
HostResult<std::vector<std::string>> LiveHost::member_names(std::string_view room_id) {
    const std::string room(room_id);
    return with_store([&](store::Store &st) -> HostResult<std::vector<std::string>> {
        auto me = answering::own_person(st);
        if (!me)
            return std::unexpected(me.error());
        auto members = st.members(room);
        if (!members)
            return std::unexpected("the members of " + room +
                                   " could not be read: " + members.error().message());
        std::vector<std::string> names;
        for (const auto &identity : *members) {
            auto parsed = agent::parse_identity(identity);
            if (!parsed)
                continue;
            if (const auto *d = std::get_if<agent::DeviceIdentity>(&*parsed)) {
                names.push_back(agents::person_display_name(st, room, d->person));
                continue;
            }
            const auto &a = std::get<agent::AgentIdentity>(*parsed);
            if (a.person != *me) {
                names.push_back("Bot " + agents::person_display_name(st, room, a.person));
                continue;
            }
            auto record = agents::agent_from_store(st, a.agent_id);
            if (!record)
                return std::unexpected(record.error());
            // The room may still list an own agent that has no record or was deleted; it is then
            // given no name.
            if (!*record || (*record)->deleted)
                continue;
            names.push_back(agents::own_agent_label(**record, room));
            names.push_back((*record)->name);
        }
        // unique removes only neighbouring duplicates, so the sort must come first. Duplicates are
        // ordinary: a person with two devices adds the same name twice.
        std::sort(names.begin(), names.end());
        names.erase(std::unique(names.begin(), names.end()), names.end());
        return names;
    });
}

HostResult<std::vector<SessionMessage>> LiveHost::messages(std::string_view room_id) {
    const std::string room(room_id);
    // Under the account lock: the room's read, the unaccepted devices and one label per author;
    // the messages are made from them after the lock is let go.
    std::vector<store::Message> stored;
    // Identities of devices not yet accepted; their messages are marked as withheld below.
    std::set<std::string> waiting;
    std::map<std::string, std::string> labels;
    // The step hands its data out through the three locals above. The bool carries nothing; it is
    // there because with_store needs a result type that can hold an error.
    auto read = with_store([&](store::Store &st) -> HostResult<bool> {
        auto me = answering::own_person(st);
        if (!me)
            return std::unexpected(me.error());
        auto unaccepted = st.unaccepted_devices();
        if (!unaccepted)
            return std::unexpected("the unaccepted devices could not be read: " +
                                   unaccepted.error().message());
        for (const auto &[identity, person] : *unaccepted)
            waiting.insert(identity);
        auto all = st.messages(room);
        if (!all)
            return std::unexpected("the messages of " + room +
                                   " could not be read: " + all.error().message());
        stored = std::move(*all);
        // The conditions must match those of the loop below. A message kept there whose author was
        // skipped here would make labels.at throw.
        for (const auto &m : stored)
            if (!m.deleted && !m.needs_newer && !labels.contains(m.author))
                labels.emplace(m.author, answering::author_label(st, room, m.author, *me));
        return true;
    });
    if (!read)
        return std::unexpected(read.error());
    std::vector<SessionMessage> out;
    out.reserve(stored.size());
    for (auto &m : stored) {
        if (m.deleted || m.needs_newer)
            continue;
        SessionMessage message;
        // The message's strings are moved out, but m.author is left whole because it is needed
        // again for the withheld test.
        message.id = std::move(m.id);
        message.author = labels.at(m.author);
        message.text = std::move(m.text);
        message.reply_to = std::move(m.reply_to);
        message.at = m.sent_at;
        // A withheld message isn't dropped: it keeps its place and its text and carries the flag,
        // so whoever shows it must look at the flag first.
        message.withheld = m.hidden_suspicious || waiting.contains(m.author);
        out.push_back(std::move(message));
    }
    return out;
}

HostResult<std::vector<SessionMessage>>
LiveHost::messages_after(std::string_view room_id, const std::optional<ReadMarker> &after,
                         std::size_t limit) {
    const std::string room(room_id);
    return with_store([&](store::Store &st) -> HostResult<std::vector<SessionMessage>> {
        auto me = answering::own_person(st);
        if (!me)
            return std::unexpected(me.error());
        std::optional<store::RoomPlace> place;
        // The time and the id together give the place, so messages sent at the same time can still
        // be told apart. Without a marker the place stays empty.
        if (after)
            place = store::RoomPlace{after->at, after->id};
        // The cap keeps the conversion to a signed number in range: the largest size_t would
        // otherwise turn into -1. A limit of 50 passes unchanged, and anything over a million
        // becomes a million.
        auto read = store::readable_messages_after(
            st, room, place, static_cast<std::int64_t>(std::min<std::size_t>(limit, 1'000'000)));
        if (!read)
            return std::unexpected("the messages of " + room +
                                   " could not be read: " + read.error().message());
        std::map<std::string, std::string> labels;
        std::vector<SessionMessage> out;
        out.reserve(read->size());
        for (auto &m : *read)
            out.push_back(live_message(st, room, *me, m, labels));
        return out;
    });
}

// Tells three outcomes apart: an error when a read fails, an empty value when there is no answer
// yet, and the message itself. `agent` is taken as the id of one of the owner's own agents, so it
// is paired with the owner's person.
HostResult<std::optional<SessionMessage>>
LiveHost::answer_after(std::string_view room_id, std::string_view post,
                       const std::optional<message::Mention> &asked, std::string_view agent) {
    const std::string room(room_id);
    return with_store([&](store::Store &st) -> HostResult<std::optional<SessionMessage>> {
        auto me = answering::own_person(st);
        if (!me)
            return std::unexpected(me.error());
        auto found = store::first_answer(st, room, post, asked,
                                         message::Mention::of_agent(*me, std::string(agent)));
        if (!found)
            return std::unexpected("the messages of " + room +
                                   " could not be read: " + found.error().message());
        if (!*found)
            return std::optional<SessionMessage>{};
        std::map<std::string, std::string> labels;
        return std::optional<SessionMessage>(live_message(st, room, *me, **found, labels));
    });
}

// Turns a shown name into the one member it stands for. The comparison is exact, case included,
// and both no match and several matches are errors, so a mention never goes to a guessed member.
HostResult<message::Mention> LiveHost::member_named(std::string_view room_id,
                                                    std::string_view room_name,
                                                    std::string_view name) {
    const std::string room(room_id);
    return with_store([&](store::Store &st) -> HostResult<message::Mention> {
        auto me = answering::own_person(st);
        if (!me)
            return std::unexpected(me.error());
        auto members = st.members(room);
        if (!members)
            return std::unexpected("the members of " + room +
                                   " could not be read: " + members.error().message());
        std::vector<message::Mention> named;
        // A person with two devices is met twice but is a single mention. Without this check that
        // person's name would be refused as shared by more than one member.
        const auto add = [&](message::Mention m) {
            if (std::find(named.begin(), named.end(), m) == named.end())
                named.push_back(std::move(m));
        };
        for (const auto &identity : *members) {
            auto parsed = agent::parse_identity(identity);
            if (!parsed)
                continue;
            if (const auto *d = std::get_if<agent::DeviceIdentity>(&*parsed)) {
                auto nickname = st.person_nickname(d->person);
                if (!nickname)
                    return std::unexpected("the nickname of a member could not be read: " +
                                           nickname.error().message());
                // A person can be named by the name shown in this room or by their nickname.
                if (agents::person_display_name(st, room, d->person) == name ||
                    (*nickname && **nickname == name))
                    add(message::Mention::of_person(d->person));
                continue;
            }
            const auto &a = std::get<agent::AgentIdentity>(*parsed);
            if (a.person != *me) {
                // The name holds nothing of the agent itself, so two agents of one person in the
                // same room share it, and asking for it ends in the "more than one member" error.
                if ("Bot " + agents::person_display_name(st, room, a.person) == name)
                    add(message::Mention::of_agent(a.person, a.agent_id));
                continue;
            }
            auto record = agents::agent_from_store(st, a.agent_id);
            if (!record)
                return std::unexpected(record.error());
            if (!*record || (*record)->deleted)
                continue;
            if (agents::own_agent_label(**record, room) == name || (*record)->name == name)
                add(message::Mention::of_agent(a.person, a.agent_id));
        }
        const std::string quoted = "\"" + std::string(name) + "\"";
        if (named.empty())
            return std::unexpected("no one called " + quoted + " is in " + std::string(room_name));
        if (named.size() > 1)
            return std::unexpected("more than one member of " + std::string(room_name) +
                                   " is shown as " + quoted);
        return named.front();
    });
}

// The setting is an object of folders, each an object of rooms, each holding {"at", "id"}. An
// absent entry or one of the wrong shape counts as no marker; only a failed read of the setting is
// an error.
HostResult<std::optional<ReadMarker>> LiveHost::kept_marker(const std::filesystem::path &folder,
                                                            std::string_view room) {
    return with_store([&](store::Store &st) -> HostResult<std::optional<ReadMarker>> {
        auto kept = st.local_setting(live_markers);
        if (!kept)
            return std::unexpected("the read markers could not be read: " + kept.error().message());
        if (!*kept || !(*kept)->is_object())
            return std::optional<ReadMarker>{};
        // The path's text is the key as it stands, so two spellings of one folder have separate
        // markers. keep_marker uses the same text.
        const auto here = (*kept)->find(folder.string());
        if (here == (*kept)->end() || !here->is_object())
            return std::optional<ReadMarker>{};
        const auto marker = here->find(std::string(room));
        if (marker == here->end() || !marker->is_object())
            return std::optional<ReadMarker>{};
        const auto at = marker->find("at");
        const auto id = marker->find("id");
        // Each iterator is compared with end() before it is used, and the order of the tests keeps
        // it so.
        if (at == marker->end() || !at->is_number_integer() || id == marker->end() ||
            !id->is_string())
            return std::optional<ReadMarker>{};
        return std::optional<ReadMarker>(
            ReadMarker{at->get<std::int64_t>(), id->get<std::string>()});
    });
}

// Reads the whole setting, changes one room's entry and writes it all back under one hold of the
// lock, so a save by another holder of the lock can't fall in between and be lost. Markers of
// other folders and rooms are kept.
HostResult<bool> LiveHost::keep_marker(const std::filesystem::path &folder, std::string_view room,
                                       const ReadMarker &marker) {
    return with_store([&](store::Store &st) -> HostResult<bool> {
        auto kept = st.local_setting(live_markers);
        if (!kept)
            return std::unexpected("the read markers could not be read: " + kept.error().message());
        ::json::Sorted all =
            *kept && (*kept)->is_object() ? std::move(**kept) : ::json::Sorted::object();
        ::json::Sorted &here = all[folder.string()];
        // A folder seen for the first time has just been added as null by the operator[] above,
        // and an old value may have another shape. Either is replaced by an empty object before
        // the room is written into it.
        if (!here.is_object())
            here = ::json::Sorted::object();
        ::json::Sorted entry = ::json::Sorted::object();
        entry["at"] = marker.at;
        entry["id"] = marker.id;
        here[std::string(room)] = std::move(entry);
        if (auto saved = st.set_local_setting(live_markers, all); !saved)
            return std::unexpected("the read marker could not be kept: " + saved.error().message());
        return true;
    });
}

HostResult<std::vector<drafts::DraftFile>> LiveHost::attachments(std::string_view room,
                                                                 std::string_view message) {
    return with_store([&](store::Store &st) -> HostResult<std::vector<drafts::DraftFile>> {
        auto read = st.text_attachments(room, message);
        if (!read)
            return std::unexpected("the attachments of a message could not be read: " +
                                   read.error().message());
        std::vector<drafts::DraftFile> out;
        // An attachment without text is still listed, with empty content, so its name isn't lost.
        for (auto &a : *read)
            out.push_back({std::move(a.name), a.text.value_or("")});
        return out;
    });
}

HostResult<checks::NeverMention> LiveHost::never_mention() {
    return with_store([](store::Store &st) -> HostResult<checks::NeverMention> {
        return answering::never_mention(st);
    });
}

// Saves the draft at the relay and notes it in the shared state. Besides an error there are two
// outcomes: `saved` after the relay's confirmation, and `unanswered` when the deadline passed
// first and it isn't known whether the draft was kept. A caller must not read `unanswered` as a
// refusal.
HostResult<Filed> LiveHost::put_draft(const drafts::Draft &draft) {
    {
        // The enclosing block ends the lock's life before desktop::emit runs, so the event goes
        // out without the account being held.
        auto held = lock();
        if (!held.owns_lock())
            return std::unexpected(live_busy);
        auto c = client();
        if (!c)
            return std::unexpected(c.error());
        // Deliberately under the account lock, as every change of the account is; the relay's
        // answer is awaited only while the session tool still waits for this call.
        auto put = (*c)->put_draft(draft, deadline_);
        state::Inner &inner = account_->inner;
        if (!put) {
            // Any error other than a timeout is a plain failure and leaves the shared draft list
            // and drafts_due as they were.
            if (put.error().kind() != net::Error::Kind::Timeout)
                return std::unexpected("the draft could not be saved: " + put.error().message());
            // The relay may keep it all the same: the refresh lists it if it did.
            inner.drafts_due = true;
            return Filed::unanswered;
        }
        // Entered at once, so draft_outcome can answer `waiting` before any refresh has run. A
        // draft filed again under the same id replaces the earlier one.
        inner.drafts_for_review.insert_or_assign(draft.id, draft);
        inner.drafts_due = true;
    }
    desktop::emit("changed", "null");
    return Filed::saved;
}

// Looks first for a link in the store, which says the draft was posted, with the post's id, or
// discarded. Without a link, a draft still on the review list is `waiting` and any other is
// `gone`, as an id that was never filed would be.
HostResult<DraftOutcome> LiveHost::draft_outcome(std::string_view id) {
    auto held = lock();
    if (!held.owns_lock())
        return std::unexpected(live_busy);
    auto c = client();
    if (!c)
        return std::unexpected(c.error());
    auto link = (*c)->store().draft_link(id);
    if (!link)
        return std::unexpected("what became of the draft could not be read: " +
                               link.error().message());
    // The link outranks the list: a posted draft is reported as posted even while
    // drafts_for_review still holds it.
    if (*link) {
        if (const auto *posted = std::get_if<store::DraftPosted>(&**link))
            return DraftOutcome{DraftOutcome::Kind::posted, posted->post};
        return DraftOutcome{DraftOutcome::Kind::discarded, {}};
    }
    const bool waiting = account_->inner.drafts_for_review.contains(std::string(id));
    return DraftOutcome{waiting ? DraftOutcome::Kind::waiting : DraftOutcome::Kind::gone, {}};
}

// Doesn't ask client(), so it can answer while a backup runs or before the account has a client,
// when calls through with_store give an error.
HostResult<std::string> LiveHost::device() {
    auto held = lock();
    if (!held.owns_lock())
        return std::unexpected(live_busy);
    auto half = account_->inner.device_half();
    if (!half)
        return std::unexpected(half.error());
    return device::shown_name(*half);
}

} // namespace session_server
