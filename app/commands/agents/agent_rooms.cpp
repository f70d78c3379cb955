/*
 * Shows and changes how an agent behaves in a room and what a room allows agents to do. The
 * settings of one agent live in its record, which set_agent_room and set_agent_limit read, alter
 * and write back whole; the rules of a room go through change_room_rule, which runs a single
 * client call. Every change takes the lock, signs in, writes, and ends in agent_rooms_changed,
 * which unlocks before emitting "changed". The two reading commands, agent_room_settings and
 * room_pause_count, neither sign in themselves nor emit. agent_room_view builds the answer for
 * both showing and setting an agent's room.
 */
#include "app/commands/agents/agent_rooms.h"

#include "app/commands/rooms/members.h"
#include "app/common/agent_setup.h"
#include "app/common/commands.h"
#include "core/records/react.h"
#include "core/records/role_record.h"
#include "desktop/bridge.h"

#include <algorithm>
#include <optional>

namespace commands {

namespace {

// Used for an agent's own limit and for a room's ceiling. The numbers are written out again in
// both range checks, so all three places change together.
constexpr const char *agent_rooms_limit_text = "a posting limit is a whole number from 1 to 600";

// Takes the caller's lock in order to release it before the event. The answer is passed by value
// and must be complete by then, as the account may no longer be touched.
dispatcher::Result agent_rooms_changed(state::AccountLock &lock, nlohmann::ordered_json answer) {
    lock.unlock();
    desktop::emit("changed", "null");
    return answer;
}

// The live record of the agent, or "no such agent" / "this agent was deleted".
std::expected<agents::AgentRecord, std::string> live_agent_record(store::Store &store,
                                                                  std::string_view id) {
    // Tested in layers: a failed read, no record, then a deleted one. The record is moved out, so
    // the caller owns a copy it may alter without touching the store.
    auto record = agents::agent_from_store(store, id);
    if (!record)
        return std::unexpected(record.error());
    if (!*record)
        return std::unexpected(std::string("no such agent"));
    if ((*record)->deleted)
        return std::unexpected(std::string("this agent was deleted"));
    return std::move(**record);
}

// Works from the store alone, so the lock is needed but no sign-in is asked for. A room the agent
// has no entry for is not refused; agent_room_view shows the default settings.
dispatcher::Result agent_room_settings(state::Account &account, const std::string &id,
                                       const std::string &room) {
    auto lock = commands::lock_account(account);
    auto client = client_ref(account.inner);
    if (!client)
        return refuse(client.error());
    store::Store &store = (*client)->store();
    auto record = live_agent_record(store, id);
    if (!record)
        return refuse(record.error());
    auto view = agent_room_view(store, *record, room);
    if (!view)
        return refuse(view.error());
    return view->to_value();
}

// The binding fills this by position, as id, room, reacts, answers, files. Four of the five are
// strings, so swapping two fields here would still compile and mix up their values.
struct RoomSettings {
    std::string id, room;
    std::string reacts, answers;
    bool files = true;
};

// Both words are parsed before the lock is taken, so a wrong one is refused without waiting for
// the account or signing in.
dispatcher::Result set_agent_room(state::Account &account, const RoomSettings &args) {
    auto reacts = react::Reacts::parse(args.reacts);
    if (!reacts)
        return refuse(reacts.error());
    auto answers = react::Answers::parse(args.answers);
    if (!answers)
        return refuse(answers.error());
    auto lock = commands::lock_account(account);
    state::Inner &inner = account.inner;
    if (auto connected = connect_if_needed(lock); !connected)
        return refuse(connected.error());
    auto reader = client_ref(inner);
    if (!reader)
        return refuse(reader.error());
    auto record = live_agent_record((*reader)->store(), args.id);
    if (!record)
        return refuse(record.error());
    // Indexing adds a default entry when the room has none yet. Only these settings change; the
    // entries of other rooms go back as they were read.
    agents::AgentRoom &entry = record->rooms[args.room];
    entry.reacts = *reacts;
    entry.answers = *answers;
    entry.files = args.files;
    auto client = client_mut(inner);
    if (!client)
        return refuse(client.error());
    // The value is the full record, not a difference, which is why it had to be read first.
    if (auto put = (*client)->put_setting("agent." + args.id, record->to_value()); !put)
        return refuse(note_if_dead(inner, "the agent's settings could not be saved: " +
                                              put.error().message()));
    // The reader is asked for again after the write instead of using the one fetched before
    // client_mut. The view takes its settings from the record in hand, and only setup, roles and
    // people from the store.
    reader = client_ref(inner);
    if (!reader)
        return refuse(reader.error());
    auto view = agent_room_view((*reader)->store(), *record, args.room);
    if (!view)
        return refuse(view.error());
    return agent_rooms_changed(lock, view->to_value());
}

dispatcher::Result set_agent_limit(state::Account &account, const std::string &id,
                                   std::uint32_t per_minute) {
    // Both ends are allowed: 1 and 600 pass, 0 and 601 are refused before the lock is taken.
    if (per_minute < 1 || per_minute > 600)
        return refuse(agent_rooms_limit_text);
    auto lock = commands::lock_account(account);
    state::Inner &inner = account.inner;
    if (auto connected = connect_if_needed(lock); !connected)
        return refuse(connected.error());
    auto client = client_mut(inner);
    if (!client)
        return refuse(client.error());
    // The limit is kept in two places, and the relay is asked first: when it refuses, the command
    // returns below and the record keeps its old number.
    json::Sorted body = json::Sorted::object();
    body["agent"] = id;
    body["perMinute"] = per_minute;
    std::optional<std::string> failed;
    // Either a missing reply or a refusing one fills the text, so both are reported through the
    // single return below.
    if (auto reply = (*client)->request("setAgentLimit", std::move(body)); !reply)
        failed = reply.error().message();
    else if (auto ok = reply->ok(); !ok)
        failed = ok.error().message();
    if (failed)
        return refuse(
            note_if_dead(inner, "the agent's posting limit could not be set: " + *failed));
    auto reader = client_ref(inner);
    if (!reader)
        return refuse(reader.error());
    // Read only once the relay has agreed, then written back whole with just this number changed.
    auto record = live_agent_record((*reader)->store(), id);
    if (!record)
        return refuse(record.error());
    record->per_minute = per_minute;
    // The mutable client is fetched again, since client_ref was called in between and a refusal
    // must be seen before writing.
    client = client_mut(inner);
    if (!client)
        return refuse(client.error());
    if (auto put = (*client)->put_setting("agent." + id, record->to_value()); !put)
        return refuse(note_if_dead(inner, "the agent's posting limit could not be saved: " +
                                              put.error().message()));
    return agent_rooms_changed(lock, nullptr);
}

// One of the room's rule changes: signs in, runs it, names the failure.
template <class Change>
dispatcher::Result change_room_rule(state::Account &account, std::string_view failed,
                                    Change change) {
    // The rule's arguments are checked by the callers, before this lock; what remains here is the
    // same for every rule.
    auto lock = commands::lock_account(account);
    state::Inner &inner = account.inner;
    if (auto connected = connect_if_needed(lock); !connected)
        return refuse(connected.error());
    auto client = client_mut(inner);
    if (!client)
        return refuse(client.error());
    // The change runs with the lock held and signed in, and may return any type that tests false
    // on failure and has an error with a message. A caller passes its failure text without the
    // colon, which is added here.
    if (auto done = change(**client); !done)
        return refuse(note_if_dead(inner, std::string(failed) + ": " + done.error().message()));
    return agent_rooms_changed(lock, nullptr);
}

dispatcher::Result room_pause_count(state::Account &account, const std::string &room) {
    auto lock = commands::lock_account(account);
    auto client = client_ref(account.inner);
    if (!client)
        return refuse(client.error());
    // The count comes from the local store, so it reflects the posts this computer has, without
    // asking the relay.
    auto count = (*client)->store().agent_posts_in_a_row(room);
    if (!count)
        return refuse("the room's agent answers could not be read: " + count.error().message());
    return nlohmann::ordered_json(*count);
}

} // namespace

std::expected<agents::AgentRoomView, std::string>
agent_room_view(store::Store &store, const agents::AgentRecord &record, std::string_view room) {
    // The record is const and is searched, not indexed, so looking at a room adds no entry. A room
    // without one keeps the defaults of AgentRoom.
    agents::AgentRoom settings;
    if (auto it = record.rooms.find(std::string(room)); it != record.rooms.end())
        settings = it->second;
    auto setup = agents::setup_from_store(store, record.id);
    if (!setup)
        return std::unexpected(setup.error());
    auto me = own_person(store);
    if (!me)
        return std::unexpected(me.error());
    auto roles = room_roles(store, room);
    if (!roles)
        return std::unexpected(roles.error());
    auto people = room_people(store, room);
    if (!people)
        return std::unexpected("the people of " + std::string(room) +
                               " could not be read: " + people.error());
    // Private things matter only when somebody else can reach them. In a room holding just the
    // account's own person this is false, and the private reason stays empty.
    const bool others_present =
        std::any_of(people->begin(), people->end(), [&](const auto &p) { return p != *me; });
    std::optional<std::string> private_reason;
    if (others_present)
        private_reason = agents::private_warning(*setup, agents::home_folder());
    // One tool allowed to do more than read is enough, however many others only read.
    const bool tools = std::any_of(setup->tools.begin(), setup->tools.end(), [](const auto &t) {
        return react::actions_more_than_reading(t.allowed);
    });
    agents::AgentRoomView view;
    view.react = std::string(settings.reacts.text());
    view.answers = std::string(settings.answers.text());
    view.files = settings.files;
    // The signs weigh the settings together with the private reason and the tools, so the same
    // reacts and answers can warn in one room and not in another.
    for (const auto &sign :
         react::warning_signs(private_reason, settings.answers, settings.reacts, tools))
        view.warnings.push_back(agents::WarningView::from_sign(sign));
    // These lines tell what the room imposes, whatever the agent's own settings say; they are
    // shown only and enforce nothing here. A ceiling of 20 adds "this room allows all agents
    // together at most 20 a minute".
    if (!roles->may_bring_agents(*me))
        view.room_limits.push_back("this room does not allow agents from you");
    if (roles->agent_ceiling)
        view.room_limits.push_back("this room allows all agents together at most " +
                                   std::to_string(*roles->agent_ceiling) + " a minute");
    // There is no default branch, so a rule added to the enum shows no line until it gets a case
    // here.
    switch (roles->agent_files) {
    case role_record::AgentFiles::Review:
        view.room_limits.push_back("this room allows agents' files only after your review");
        break;
    case role_record::AgentFiles::Never:
        view.room_limits.push_back("this room allows no files from agents");
        break;
    case role_record::AgentFiles::Own:
        view.room_limits.push_back("this room allows agents' files in posts on their own");
        break;
    }
    return view;
}

void bind_agent_rooms(dispatcher::Dispatcher &dispatcher,
                      const std::shared_ptr<state::AppState> &app) {
    using Args = dispatcher::Args;
    dispatcher.bind("agent_room_settings", with_app(app, [](state::AppState &a, const Args &args) {
                        return agent_room_settings(*a.account, args.text("id"), args.text("room"));
                    }));
    dispatcher.bind("set_agent_room", with_app(app, [](state::AppState &a, const Args &args) {
                        return set_agent_room(
                            *a.account, {args.text("id"), args.text("room"), args.text("reacts"),
                                         args.text("answers"), args.flag("files")});
                    }));
    dispatcher.bind("set_agent_limit", with_app(app, [](state::AppState &a, const Args &args) {
                        return set_agent_limit(*a.account, args.text("id"), args.u32("perMinute"));
                    }));
    dispatcher.bind("set_agent_ceiling", with_app(app, [](state::AppState &a, const Args &args) {
                        // Null is a valid value: it skips the range check and leaves the ceiling
                        // empty, and the client is given that empty value.
                        const auto per_minute = args.u32_or_null("perMinute");
                        if (per_minute && (*per_minute < 1 || *per_minute > 600))
                            return refuse(agent_rooms_limit_text);
                        const std::string room = args.text("room");
                        std::optional<std::uint16_t> ceiling;
                        // The range check must come before this cast. Up to 600 fits in 16 bits
                        // unchanged, while an unchecked 65537 would turn into 1 and look valid.
                        if (per_minute)
                            ceiling = static_cast<std::uint16_t>(*per_minute);
                        // The lambda holds room and ceiling by reference. That works because
                        // change_room_rule runs it before returning, while both still exist; it
                        // must not be kept for later.
                        return change_room_rule(
                            *a.account, "the room's agent ceiling could not be set",
                            [&](net::Client &c) { return c.set_agent_ceiling(room, ceiling); });
                    }));
    dispatcher.bind("set_suspicious", with_app(app, [](state::AppState &a, const Args &args) {
                        // The flag is passed on as it came, so true means off all the way to the
                        // client; do not turn it round here.
                        const bool off = args.flag("off");
                        const std::string room = args.text("room");
                        return change_room_rule(
                            *a.account,
                            "the room's suspicious-message setting could not be changed",
                            [&](net::Client &c) { return c.set_suspicious(room, off); });
                    }));
    dispatcher.bind("set_agent_files", with_app(app, [](state::AppState &a, const Args &args) {
                        const std::string &rule = args.text("rule");
                        // Stays empty unless the word matches exactly, so "Review" or an empty
                        // rule is refused below before any lock or sign-in.
                        std::optional<role_record::AgentFiles> files;
                        if (rule == "review")
                            files = role_record::AgentFiles::Review;
                        else if (rule == "never")
                            files = role_record::AgentFiles::Never;
                        else if (rule == "own")
                            files = role_record::AgentFiles::Own;
                        if (!files)
                            return refuse("the rule must be review, never or own");
                        const std::string room = args.text("room");
                        return change_room_rule(
                            *a.account, "the room's rule for agents' files could not be set",
                            [&](net::Client &c) { return c.set_agent_files(room, *files); });
                    }));
    dispatcher.bind("resume_room", with_app(app, [](state::AppState &a, const Args &args) {
                        // Resuming goes through the same path as the rule changes, so it also
                        // signs in first and emits "changed" when it succeeds.
                        const std::string room = args.text("room");
                        return change_room_rule(*a.account, "the resume could not be sent",
                                                [&](net::Client &c) { return c.resume(room); });
                    }));
    dispatcher.bind("room_pause_count", with_app(app, [](state::AppState &a, const Args &args) {
                        return room_pause_count(*a.account, args.text("room"));
                    }));
}

} // namespace commands
