/*
 * Makes rooms and sends messages for the page through the account's relay client, and turns
 * mention handles into message mentions. The post command checks the text, takes the account lock
 * and hands over to post_as_given, which resolves the handles through mention_persons, then queues
 * the post, then syncs the room. That order means a bad handle stops the post before it reaches
 * the outbox. Both commands let go of the lock before they emit "changed".
 */
#include "app/commands/rooms/create_post.h"

#include "app/commands/rooms/members.h"
#include "app/common/commands.h"
#include "core/records/agent.h"
#include "core/records/utf8.h"
#include "desktop/bridge.h"

#include <set>

namespace commands {

namespace {

constexpr std::string_view agent_prefix = "agent:";

} // namespace

std::expected<std::vector<message::Mention>, std::string>
mention_persons(store::Store &store, std::string_view room,
                const std::vector<std::string> &handles) {
    std::vector<message::Mention> out;
    for (const auto &handle : handles) {
        // The prefix is matched exactly, so "Agent:x" is looked up as a nickname.
        if (!handle.starts_with(agent_prefix)) {
            auto person = member_person(store, room, handle);
            if (!person)
                return std::unexpected(person.error());
            out.push_back(message::Mention::of_person(std::move(*person)));
            continue;
        }
        const std::string id = handle.substr(agent_prefix.size());
        // Checked before the member list is read, so a malformed id gets its own message and not
        // "that agent is not in this room".
        if (!agent::is_agent_id(id))
            return std::unexpected(std::string("that agent's handle is not valid"));
        auto me = own_person(store);
        if (!me)
            return std::unexpected(me.error());
        auto members = store.members(room);
        if (!members)
            return std::unexpected("the members of " + std::string(room) +
                                   " could not be read: " + members.error().message());
        // The mention names the person whose agent it is: this account's own when it has one
        // of that id here, else the one person of the room whose agent has that id.
        std::set<std::string> owners;
        // The set holds persons, not identities: if one person appears twice with the same agent
        // id, that is still one owner and does not lead to the "more than one agent" refusal.
        // Identities that do not parse are passed over and do not fail the mention.
        for (const auto &m : *members) {
            auto parsed = agent::parse_identity(m);
            if (!parsed)
                continue;
            if (const auto *a = std::get_if<agent::AgentIdentity>(&*parsed); a && a->agent_id == id)
                owners.insert(a->person);
        }
        if (owners.empty())
            return std::unexpected(std::string("that agent is not in this room"));
        // This account is tested before the count. If ann and bob each have an agent "k1" here,
        // bob's device mentions bob's agent, while a third person's device is refused because the
        // id is ambiguous for them.
        if (owners.contains(*me))
            out.push_back(message::Mention::of_agent(*me, id));
        else if (owners.size() == 1)
            out.push_back(message::Mention::of_agent(*owners.begin(), id));
        else
            return std::unexpected(std::string("more than one agent of this room has that id"));
    }
    return out;
}

dispatcher::Result create_room(state::Account &account, std::string_view name) {
    // The trimmed copy is both tested and sent, so "  Ops " makes the room "Ops". A blank name is
    // refused before the lock is taken.
    const std::string trimmed(utf8::trim(name));
    if (trimmed.empty())
        return refuse("the room name is empty");
    auto lock = commands::lock_account(account);
    auto &inner = account.inner;
    auto client = connected_client(lock);
    if (!client)
        return refuse(client.error());
    auto made = (*client)->create_room(trimmed);
    if (!made)
        return refuse(
            note_if_dead(inner, "the room could not be created: " + made.error().message()));
    // The lock goes first, so the account is already free when a listener reacts to the event by
    // reading it.
    lock.unlock();
    desktop::emit("changed", "null");
    return nlohmann::ordered_json(*made);
}

namespace {

// Whether a relay failure means only that the relay could not be reached or did not answer.
bool create_post_unreachable(const net::Error &error) {
    using Kind = net::Error::Kind;
    // Any other kind is reported to the page by post_as_given, unless the client is dead.
    return error.kind() == Kind::Connection || error.kind() == Kind::Timeout ||
           error.kind() == Kind::Closed;
}

} // namespace

std::expected<void, std::string> post_as_given(state::Inner &inner, std::string_view room,
                                               const std::string &text,
                                               const std::vector<std::string> &handles) {
    // A set-up device that is not signed in posts without the relay: the post waits in the
    // outbox, and the sign-in comes after the answer, with the change loop's next sync.
    auto signed_in = signed_in_or_set_up(inner);
    // Two layers: an error here ends the post, while a false value means set up but not signed in.
    // The false value is looked at only after the post is queued.
    if (!signed_in)
        return std::unexpected(signed_in.error());
    auto client = client_mut(inner);
    if (!client)
        return std::unexpected(client.error());
    store::Store &store = (*client)->store();
    // Must come before queueing: a handle that does not resolve returns here with nothing put in
    // the outbox.
    auto mentions = mention_persons(store, room, handles);
    if (!mentions)
        return std::unexpected(mentions.error());
    auto queued = (*client)->queue_post_with_mentions(room, text, *mentions);
    if (!queued)
        return std::unexpected(
            note_if_dead(inner, "the message could not be posted: " + queued.error().message()));
    if (!*signed_in)
        return {};
    auto synced = (*client)->sync_room(room);
    if (!synced) {
        // Settled before note_if_dead is handed the state, so the decision does not depend on what
        // that call does to it. A Timeout, or any failure that leaves the client dead, counts as
        // waiting.
        const bool waits = create_post_unreachable(synced.error()) || (*client)->is_dead();
        // Called even when the sentence is then dropped, so that a dead client is noted on the
        // waiting path too.
        std::string failure =
            note_if_dead(inner, "the message could not be posted: " + synced.error().message());
        if (!waits)
            return std::unexpected(std::move(failure));
    }
    return {};
}

dispatcher::Result post(state::Account &account, std::string_view room, const std::string &text,
                        const std::vector<std::string> &handles) {
    // Trimming serves this test only; the text goes on with its white space kept.
    if (utf8::trim(text).empty())
        return refuse("the message is empty");
    auto lock = commands::lock_account(account);
    if (auto posted = post_as_given(account.inner, room, text, handles); !posted)
        return refuse(posted.error());
    // Runs after each post that succeeded, which includes one left waiting in the outbox, and
    // while the lock is still held.
    reconnect_soon(account);
    lock.unlock();
    desktop::emit("changed", "null");
    return nlohmann::ordered_json(nullptr);
}

void bind_create_post(dispatcher::Dispatcher &dispatcher,
                      const std::shared_ptr<state::AppState> &app) {
    dispatcher.bind("create_room",
                    with_app(app, [](state::AppState &a, const dispatcher::Args &args) {
                        return create_room(*a.account, args.text("name"));
                    }));
    dispatcher.bind("post", with_app(app, [](state::AppState &a, const dispatcher::Args &args) {
                        return post(*a.account, args.text("room"), args.text("text"),
                                    args.texts("mentions"));
                    }));
}

} // namespace commands
