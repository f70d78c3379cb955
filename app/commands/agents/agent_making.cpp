/*
 * Makes, renames and deletes agents by writing their records as account settings through the relay
 * client. Each command holds the account lock from before the sign-in until its last relay
 * request, then unlocks and emits "changed". A refusal returns early, letting the lock go by
 * itself and emitting no "changed". Deletion works from the outside in and back: rooms first, then
 * the record, then this computer's client, setup and files, and last the directory.
 */
#include "app/commands/agents/agent_making.h"

#include "app/commands/agents/agent_keys.h"
#include "app/commands/agents/agent_list.h"
#include "app/common/agents.h"
#include "app/common/commands.h"
#include "app/common/ui_error.h"
#include "core/records/agent.h"
#include "core/rooms/group.h"
#include "desktop/bridge.h"

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace commands {

namespace {

// agent_rooms.cpp builds the same "agent." key by hand for the same records, so a change of prefix
// must be made in both.
std::string agent_setting(std::string_view id) {
    return "agent." + std::string(id);
}

// A failed relay step's text: the connected mark cleared for a dead client, the text readable.
dispatcher::Result agent_making_relay_failure(state::Inner &inner, std::string text) {
    return refuse(note_if_dead(inner, std::move(text)));
}

} // namespace

// The name and the clock are checked before the lock is taken, so a bad name neither waits for the
// account nor causes a sign-in.
dispatcher::Result create_agent(state::AppState &app, std::string_view name) {
    auto checked = agents::check_agent_name(name);
    if (!checked)
        return refuse(checked.error());
    agents::AgentRecord record;
    record.id = agent::new_agent_id();
    record.name = *checked;
    auto now = now_ms();
    if (!now)
        return refuse(now.error());
    record.created = *now;
    record.per_minute = 1;

    // Held across the relay write.
    auto lock = commands::lock_account(*app.account);
    state::Inner &inner = app.account->inner;
    // Signing in comes before client_mut, so the client is taken from the state as the sign-in
    // leaves it.
    if (auto connected = connect_if_needed(lock); !connected)
        return refuse(connected.error());
    auto client = client_mut(inner);
    if (!client)
        return refuse(client.error());
    if (auto saved = (*client)->put_setting(agent_setting(record.id), record.to_value()); !saved)
        return agent_making_relay_failure(inner, "the agent could not be saved: " +
                                                     saved.error().message());
    // Unlocked before the event, so that a listener answering "changed" with another command does
    // not find the account still held by this one.
    lock.unlock();
    desktop::emit("changed", "null");
    // The row is built from the record in hand. No key or client has been made here yet, so the
    // defaults of no computers and not runnable hold.
    AgentView view;
    view.id = record.id;
    view.name = record.name;
    view.per_minute = record.per_minute;
    return view.to_json();
}

dispatcher::Result rename_agent(state::AppState &app, std::string_view id, std::string_view name) {
    auto checked = agents::check_agent_name(name);
    if (!checked)
        return refuse(checked.error());
    auto lock = commands::lock_account(*app.account);
    state::Inner &inner = app.account->inner;
    if (auto connected = connect_if_needed(lock); !connected)
        return refuse(connected.error());
    auto reader = client_ref(inner);
    if (!reader)
        return refuse(reader.error());
    // Only a well-formed id can name an agent; the others never reach a setting or a path.
    if (!agent::is_agent_id(id))
        return refuse("no such agent");
    // The answer has two layers: the outer one fails when the store cannot be read, the inner one
    // is empty when there is no record under this id.
    auto record = agents::agent_from_store((*reader)->store(), id);
    if (!record)
        return refuse(record.error());
    if (!*record)
        return refuse("no such agent");
    if ((*record)->deleted)
        return refuse("this agent was deleted");
    // put_setting is given the whole record, so the stored one is copied and only the name
    // replaced. Starting from a fresh record would lose the rooms and the posting limit.
    agents::AgentRecord renamed = **record;
    renamed.name = *checked;
    auto client = client_mut(inner);
    if (!client)
        return refuse(client.error());
    if (auto saved = (*client)->put_setting(agent_setting(id), renamed.to_value()); !saved)
        return agent_making_relay_failure(inner, "the agent could not be renamed: " +
                                                     saved.error().message());
    lock.unlock();
    desktop::emit("changed", "null");
    return nlohmann::ordered_json(nullptr);
}

// Unlike rename_agent, this does not refuse a record already marked deleted, which lets a deletion
// that stopped halfway be run again.
dispatcher::Result delete_agent(state::AppState &app, std::string_view id) {
    // Held to the end, across every relay request below.
    auto lock = commands::lock_account(*app.account);
    state::Inner &inner = app.account->inner;
    if (auto connected = connect_if_needed(lock); !connected)
        return refuse(connected.error());
    auto reader = client_ref(inner);
    if (!reader)
        return refuse(reader.error());
    auto person = own_person((*reader)->store());
    if (!person)
        return refuse(person.error());
    if (!agent::is_agent_id(id))
        return refuse("no such agent");
    auto record = agents::agent_from_store((*reader)->store(), id);
    if (!record)
        return refuse(record.error());
    if (!*record)
        return refuse("no such agent");

    // Every computer's identity of the agent, by room.
    std::map<std::string, std::vector<std::string>> in_rooms;
    {
        // All rooms are read before the first removal, so a room that cannot be read stops the
        // command while nothing has been changed yet.
        store::Store &store = (*reader)->store();
        auto rooms = store.rooms();
        if (!rooms)
            return refuse("the rooms could not be read: " + rooms.error().message());
        for (const auto &room : *rooms) {
            auto present = store.agents(room);
            if (!present)
                return refuse("the agents of a room could not be read: " +
                              present.error().message());
            // Person and id must both match, so another person's agent with the same id keeps its
            // place in the room.
            for (const auto &entry : *present)
                if (entry.person == *person && entry.agent_id == id)
                    in_rooms[room].insert(in_rooms[room].end(), entry.identities.begin(),
                                          entry.identities.end());
        }
    }
    // Each room takes one call with all its identities: an agent on two computers in three rooms
    // makes three calls of two identities. The client is asked for again each time, so a refusal
    // is noticed before the next request.
    for (const auto &[room, identities] : in_rooms) {
        auto client = client_mut(inner);
        if (!client)
            return refuse(client.error());
        if (auto removed = (*client)->remove_identities(room, identities); !removed)
            return agent_making_relay_failure(inner, "the agent's keys could not be removed from " +
                                                         room + ": " + removed.error().message());
    }

    {
        auto client = client_mut(inner);
        if (!client)
            return refuse(client.error());
        // This value replaces the whole record, so name, rooms and limit go with it. The mark
        // itself stays, and agent_views skips such records.
        json::Sorted deleted = json::Sorted::object();
        deleted["deleted"] = true;
        if (auto marked = (*client)->put_setting(agent_setting(id), deleted); !marked)
            return agent_making_relay_failure(inner, "the agent could not be marked deleted: " +
                                                         marked.error().message());
    }

    // A client lent out at the moment still has its store open: its return removes the files.
    const bool lent = inner.agents_syncing.contains(std::string(id));
    // The lent mark is read above because this call drops the agent's entries from the state. A
    // held client is dropped here, before its store files are removed below.
    forget_agent(inner, id);
    {
        auto client = client_ref(inner);
        if (!client)
            return refuse(client.error());
        // The setup lies in the account's own store, not in the agent's, so removing the agent's
        // files would not take it away.
        if (auto removed =
                (*client)->store().remove_local_setting("agent_setup." + std::string(id));
            !removed)
            return refuse("the agent's setup could not be removed: " + removed.error().message());
    }
    if (!lent)
        if (auto removed = remove_agent_files(app.profile, id); !removed)
            return refuse(removed.error());

    // Comes after forget_agent because the list sent is made from the clients in the account
    // state; told earlier, the relay would still be given this agent.
    if (auto told = tell_relay_agents(inner); !told) {
        const std::string text =
            "the relay could not be told which agents this computer runs: " + told.error();
        // Without a client there is no store to make the text readable with, so it then goes out
        // as it is.
        ui_error::emit_error(inner.client ? readable(inner.client->store(), text) : text);
    }

    std::vector<std::string> listed;
    {
        auto client = client_mut(inner);
        if (!client)
            return refuse(client.error());
        // The directory is asked afresh instead of reusing in_rooms, since an identity can be
        // published there without being in any room.
        auto devices = (*client)->person_devices(*person);
        if (!devices)
            return agent_making_relay_failure(
                inner, "the directory could not be asked for this agent's keys: " +
                           devices.error().message());
        listed = std::move(*devices);
    }
    for (const auto &identity : listed) {
        // The answer covers the person's other identities too, and these must stay published.
        if (!agent::is_agent_of(identity, *person, id))
            continue;
        auto client = client_mut(inner);
        if (!client)
            return refuse(client.error());
        json::Sorted body = json::Sorted::object();
        body["identity"] = identity;
        // No reply and a reply that is a refusal end in the same text. Success continues the loop,
        // so the return below is reached only with a failure set.
        auto reply = (*client)->request("unpublish", std::move(body));
        std::string failure;
        if (!reply)
            failure = reply.error().message();
        else if (auto ok = reply->ok(); !ok)
            failure = ok.error().message();
        else
            continue;
        return agent_making_relay_failure(
            inner,
            "the agent's key " + identity + " could not be removed from the directory: " + failure);
    }
    lock.unlock();
    desktop::emit("changed", "null");
    return nlohmann::ordered_json(nullptr);
}

void bind_agent_making(dispatcher::Dispatcher &dispatcher,
                       const std::shared_ptr<state::AppState> &app) {
    // These bindings only pick arguments by name. Checks of names and ids belong in the commands,
    // which is where they are made.
    dispatcher.bind("create_agent",
                    with_app(app, [](state::AppState &a, const dispatcher::Args &args) {
                        return create_agent(a, args.text("name"));
                    }));
    dispatcher.bind("rename_agent",
                    with_app(app, [](state::AppState &a, const dispatcher::Args &args) {
                        return rename_agent(a, args.text("id"), args.text("name"));
                    }));
    dispatcher.bind("delete_agent",
                    with_app(app, [](state::AppState &a, const dispatcher::Args &args) {
                        return delete_agent(a, args.text("id"));
                    }));
}

} // namespace commands
