/*
 * Adds one of this person's agents to a room, takes it out again, and builds the room's agent
 * panel. An agent is present as one member identity per device, so the code works on groups of
 * identities that share a person and an agent id. Adding takes the identities from the directory,
 * removing takes them from the stored member list, and the panel folds them into one row per
 * agent. Each command holds the account lock while it uses the client or store and releases it
 * before emitting an event or building JSON.
 */
#include "app/commands/agents/room_agents.h"

#include "app/commands/rooms/members.h"
#include "app/common/agent_setup.h"
#include "app/common/agent_words.h"
#include "app/common/commands.h"
#include "core/records/agent.h"
#include "core/records/react.h"
#include "desktop/bridge.h"

#include <algorithm>
#include <set>
#include <utility>
#include <variant>

namespace commands {

namespace {

// The agent identity's person and agent id; none for anything else.
std::optional<std::pair<std::string, std::string>> room_agent_owner(std::string_view identity) {
    // A text that does not parse and an identity of another sort give the same answer, so callers
    // can filter mixed member lists with one test.
    auto parsed = agent::parse_identity(identity);
    if (!parsed || !std::holds_alternative<agent::AgentIdentity>(*parsed))
        return std::nullopt;
    auto &a = std::get<agent::AgentIdentity>(*parsed);
    // The parse result is local to this function, so its strings can be moved out.
    return std::pair(std::move(a.person), std::move(a.agent_id));
}

// The room and agent id arguments, as given.
struct RoomAgentArgs {
    // Both fields are plain strings and bind_room_agents fills them by position, so swapping their
    // order would compile and exchange room and id.
    std::string room;
    std::string id;
};

// Looks up the agent's identities in the directory, adds them all to the room in one call and
// marks the agent as owing a provider statement. A failure on the way leaves that mark unset.
dispatcher::Result add_agent_to_room(state::Account &account, const RoomAgentArgs &args) {
    auto lock = commands::lock_account(account);
    state::Inner &inner = account.inner;
    if (auto connected = connect_if_needed(lock); !connected)
        return refuse(connected.error());
    std::string person;
    {
        // The block ends the use of this client reference before a mutable one is taken; only the
        // copied person leaves it.
        auto client = client_ref(inner);
        if (!client)
            return refuse(client.error());
        auto own = own_person((*client)->store());
        if (!own)
            return refuse(own.error());
        person = std::move(*own);
    }
    auto client = client_mut(inner);
    if (!client)
        return refuse(client.error());
    // The directory is asked, not the room's members, because the agent need not be in the room
    // yet.
    auto listed = (*client)->person_devices(person);
    if (!listed)
        return refuse(
            note_if_dead(inner, "the directory could not be asked for this agent's keys: " +
                                    listed.error().message()));
    const auto identities = agent_identities_of(*listed, person, args.id);
    // Refused instead of sending an add that names nobody.
    if (identities.empty())
        return refuse("this agent has no keys in the directory yet; set it up on this computer "
                      "first");
    client = client_mut(inner);
    if (!client)
        return refuse(client.error());
    if (auto added = (*client)->add(args.room, identities); !added)
        return refuse(note_if_dead(inner, "the agent could not be added to the room: " +
                                              added.error().message()));
    // Set only after the add succeeded and while the lock is still held. The change loop's
    // provider step takes the same lock, so it sees the new mark together with the finished add.
    inner.agents_owing_statement.insert(args.id);
    // Released before the event, so that whatever reacts to it can take the account at once.
    lock.unlock();
    desktop::emit("changed", "null");
    return nullptr;
}

// Takes out every identity of the agent that the stored member list shows, whichever device it
// belongs to. The set of agents owing a statement is left alone, since it goes by agent and not by
// room.
dispatcher::Result remove_agent_from_room(state::Account &account, const RoomAgentArgs &args) {
    auto lock = commands::lock_account(account);
    state::Inner &inner = account.inner;
    if (auto connected = connect_if_needed(lock); !connected)
        return refuse(connected.error());
    auto reader = client_ref(inner);
    if (!reader)
        return refuse(reader.error());
    store::Store &store = (*reader)->store();
    auto person = own_person(store);
    if (!person)
        return refuse(person.error());
    auto members = store.members(args.room);
    if (!members)
        return refuse("the members of " + args.room +
                      " could not be read: " + members.error().message());
    const auto identities = agent_identities_of(*members, *person, args.id);
    // An agent that is not in the room counts as removed: the answer is null, with no request to
    // remove and no event.
    if (identities.empty())
        return nullptr;
    auto client = client_mut(inner);
    if (!client)
        return refuse(client.error());
    if (auto removed = (*client)->remove_identities(args.room, identities); !removed)
        return refuse(note_if_dead(inner, "the agent could not be removed from the room: " +
                                              removed.error().message()));
    lock.unlock();
    desktop::emit("changed", "null");
    return nullptr;
}

// Unlike the two commands above, this one does not call connect_if_needed, and a failed directory
// request does not fail the panel.
dispatcher::Result room_agents(state::Account &account, const std::string &room) {
    auto lock = commands::lock_account(account);
    state::Inner &inner = account.inner;
    std::string person;
    {
        auto client = client_ref(inner);
        if (!client)
            return refuse(client.error());
        auto own = own_person((*client)->store());
        if (!own)
            return refuse(own.error());
        person = std::move(*own);
    }
    auto client = client_mut(inner);
    if (!client)
        return refuse(client.error());
    // The directory only feeds missingKeys; any failure of the ask leaves it empty.
    std::vector<std::string> directory;
    // Keeps the identities of all this person's agents; room_agent_list narrows them to one agent
    // id for each row.
    if (auto listed = (*client)->person_devices(person))
        for (auto &identity : *listed)
            if (auto owner = room_agent_owner(identity); owner && owner->first == person)
                directory.push_back(std::move(identity));
    auto reader = client_ref(inner);
    if (!reader)
        return refuse(reader.error());
    // The store is read under the lock, but the rows own their data, so the error or the JSON can
    // be handled after the release.
    auto rows = room_agent_list((*reader)->store(), room, directory);
    lock.unlock();
    if (!rows)
        return refuse(rows.error());
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto &row : *rows)
        out.push_back(to_json(row));
    return out;
}

// The row of one of this person's agents, but for the fields every row shares.
std::expected<RoomAgent, std::string> own_room_agent(store::Store &store, std::string_view room,
                                                     const std::string &id, bool others_present) {
    // Fills name, private reason, warnings, owner and can_remove; room_agent_list adds the id,
    // readiness, providers and missing keys afterwards.
    RoomAgent row;
    auto record = agents::agent_from_store(store, id);
    if (!record)
        return std::unexpected(record.error());
    // A missing or deleted record gives the plain name. The room settings of a deleted record are
    // still read further down.
    row.name = *record && !(*record)->deleted ? agents::own_agent_label(**record, room)
                                              : std::string("my agent");
    auto setup = agents::setup_from_store(store, id);
    if (!setup)
        return std::unexpected(setup.error());
    // With nobody else in the room the reason stays empty, and the warning signs below are then
    // computed without it.
    if (others_present)
        row.private_reason = agents::private_warning(*setup, agents::home_folder());
    // The defaults stand when there is no record or the record has no entry for this room.
    agents::AgentRoom settings;
    if (*record)
        if (auto it = (*record)->rooms.find(std::string(room)); it != (*record)->rooms.end())
            settings = it->second;
    // One tool that allows more than reading is enough; an agent without tools gives false.
    const bool tools = std::any_of(setup->tools.begin(), setup->tools.end(), [](const auto &t) {
        return react::actions_more_than_reading(t.allowed);
    });
    for (const auto &sign :
         react::warning_signs(row.private_reason, settings.answers, settings.reacts, tools))
        row.warnings.push_back(agents::WarningView::from_sign(sign));
    row.owner = true;
    row.can_remove = true;
    return row;
}

} // namespace

nlohmann::ordered_json to_json(const RoomAgent &row) {
    // ordered_json keeps insertion order, so the order of these assignments is the order of the
    // output.
    nlohmann::ordered_json out;
    out["id"] = row.id;
    out["name"] = row.name;
    out["owner"] = row.owner;
    out["canRemove"] = row.can_remove;
    if (row.private_reason)
        out["privateReason"] = *row.private_reason;
    // Set even when there are no warnings, so the member is written as [] and not left out.
    out["warnings"] = nlohmann::ordered_json::array();
    for (const auto &w : row.warnings)
        out["warnings"].push_back({{"code", w.code}, {"reason", w.reason}});
    out["canAnswerNow"] = row.can_answer_now;
    out["providers"] = row.providers;
    out["missingKeys"] = row.missing_keys;
    return out;
}

std::vector<std::string> agent_identities_of(const std::vector<std::string> &identities,
                                             std::string_view person, std::string_view agent_id) {
    std::vector<std::string> out;
    // Identities that are no agent's are skipped, and a text listed twice is returned twice.
    for (const auto &identity : identities)
        if (auto owner = room_agent_owner(identity);
            owner && owner->first == person && owner->second == agent_id)
            out.push_back(identity);
    return out;
}

// Reads everything the rows share first, then walks the members once and makes a row at the first
// identity of each agent. A single failed read fails the whole list, so no partial panel is
// returned.
std::expected<std::vector<RoomAgent>, std::string>
room_agent_list(store::Store &store, std::string_view room,
                const std::vector<std::string> &directory) {
    const std::string room_id(room);
    auto me = own_person(store);
    if (!me)
        return std::unexpected(me.error());
    auto roles = room_roles(store, room);
    if (!roles)
        return std::unexpected(roles.error());
    // Decides only whether other people's agents can be removed; this person's own always can.
    const bool manages =
        roles->owner == *me ||
        std::find(roles->admins.begin(), roles->admins.end(), *me) != roles->admins.end();
    auto people = room_people(store, room);
    if (!people)
        return std::unexpected("the people of " + room_id +
                               " could not be read: " + people.error());
    const bool others_present =
        std::any_of(people->begin(), people->end(), [&](const auto &p) { return p != *me; });
    auto members = store.members(room);
    if (!members)
        return std::unexpected("the members of " + room_id +
                               " could not be read: " + members.error().message());
    // For lookups only; the vector keeps the member order the rows are built in.
    const std::set<std::string> member_set(members->begin(), members->end());
    auto ready = store.agents_ready(room);
    if (!ready)
        return std::unexpected("the ready agents of " + room_id +
                               " could not be read: " + ready.error().message());
    // Stays empty when the store has no ready list, and then no agent can answer now.
    std::set<std::string> ready_set;
    if (*ready)
        ready_set.insert((*ready)->first.begin(), (*ready)->first.end());
    // The callback hands back the members already read, so the statements are matched against the
    // same list the rows come from.
    auto stated = store.room_agent_providers(
        room,
        [&](std::string_view) -> store::Result<std::vector<std::string>> { return *members; });
    if (!stated)
        return std::unexpected("the stated providers of " + room_id +
                               " could not be read: " + stated.error().message());
    // Each stated provider under its (person, agent id), in stated order.
    std::map<std::pair<std::string, std::string>, std::vector<store::StatedProvider>> stated_by;
    // Statements from several devices of one agent gather under one key. With a desk and a laptop
    // both in the room, its single row gets both.
    for (const auto &s : *stated)
        if (auto owner = room_agent_owner(s.identity))
            stated_by[*owner].push_back(s);

    std::vector<RoomAgent> rows;
    std::set<std::pair<std::string, std::string>> seen;
    for (const auto &identity : *members) {
        auto owner = room_agent_owner(identity);
        // insert reports false for an agent already seen, so its second device adds no row.
        if (!owner || !seen.insert(*owner).second)
            continue;
        // These names refer into owner, which therefore must stay unmoved until the row is
        // finished.
        const auto &[person, id] = *owner;
        RoomAgent row;
        if (person == *me) {
            auto own = own_room_agent(store, room, id, others_present);
            if (!own)
                return std::unexpected(own.error());
            row = std::move(*own);
            // True when the directory lists a device of this agent that is not in the room: with
            // desk and laptop listed and only desk a member, laptop makes it true. An empty
            // directory gives false.
            row.missing_keys =
                std::any_of(directory.begin(), directory.end(), [&](const std::string &d) {
                    if (member_set.contains(d))
                        return false;
                    auto of = room_agent_owner(d);
                    return of && of->first == person && of->second == id;
                });
        } else {
            auto label = person_label(store, room, person);
            if (!label)
                return std::unexpected(label.error());
            row.name = "Bot " + label->name;
            // Another person's agent gets no private reason or warnings here; both keep their
            // empty defaults.
            row.can_remove = manages;
        }
        // Set after the branches, because moving the own row in replaces every field.
        row.id = id;
        // The ready set holds texts of the form person/id, so the lookup key must be joined the
        // same way.
        row.can_answer_now = ready_set.contains(person + "/" + id);
        auto it = stated_by.find(*owner);
        row.providers = agents::stated_provider_words(
            it == stated_by.end() ? std::vector<store::StatedProvider>{} : it->second);
        rows.push_back(std::move(row));
    }
    // Names compare by bytes, so "Z" comes before "a"; equal names keep the order in which the
    // agents first appear among the members.
    std::stable_sort(rows.begin(), rows.end(),
                     [](const RoomAgent &a, const RoomAgent &b) { return a.name < b.name; });
    return rows;
}

void bind_room_agents(dispatcher::Dispatcher &dispatcher,
                      const std::shared_ptr<state::AppState> &app) {
    // Captures nothing and is copied into both handlers, so it outlives this function.
    auto pair = [](const dispatcher::Args &args) {
        return RoomAgentArgs{args.text("room"), args.text("id")};
    };
    dispatcher.bind("add_agent_to_room",
                    with_app(app, [pair](state::AppState &a, const dispatcher::Args &args) {
                        return add_agent_to_room(*a.account, pair(args));
                    }));
    dispatcher.bind("remove_agent_from_room",
                    with_app(app, [pair](state::AppState &a, const dispatcher::Args &args) {
                        return remove_agent_from_room(*a.account, pair(args));
                    }));
    dispatcher.bind("room_agents",
                    with_app(app, [](state::AppState &a, const dispatcher::Args &args) {
                        return room_agents(*a.account, args.text("room"));
                    }));
}

} // namespace commands
