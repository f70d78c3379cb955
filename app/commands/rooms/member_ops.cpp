/*
 * Carries out the page's commands on a room's members through the account's relay client. Commands
 * that act on an existing member go through member_target, which turns the room and the typed
 * nickname into a MemberTarget. The role, ownership, removal and agent commands share
 * change_member and differ only in the client call they hand it, while start_private_chat looks in
 * the store for a chat before it opens one. Successful changes leave through changed, which frees
 * the lock and then emits the event.
 */
#include "app/commands/rooms/member_ops.h"

#include "app/commands/rooms/members.h"
#include "app/common/commands.h"
#include "core/records/utf8.h"
#include "desktop/bridge.h"

#include <mutex>

namespace commands {

namespace {

// Unlocks the caller's own lock, so nothing of the account may be touched after this call. The
// answer is passed by value and is therefore complete before the lock goes.
dispatcher::Result changed(state::AccountLock &lock, nlohmann::ordered_json answer) {
    lock.unlock();
    desktop::emit("changed", "null");
    return answer;
}

dispatcher::Result add_person(state::Account &account, std::string_view room,
                              std::string_view name) {
    // A blank name is refused before waiting for the account.
    const std::string label(utf8::trim(name));
    if (label.empty())
        return refuse("the name is empty");
    auto lock = wait_for_client(account);
    auto &inner = account.inner;
    auto client = connected_client(lock);
    if (!client)
        return refuse(client.error());
    auto added = (*client)->add_person(room, label);
    if (!added)
        return refuse(
            note_if_dead(inner, label + " could not be added: " + added.error().message()));
    // The page gets the size of what the client returned, not its contents.
    return changed(lock, nlohmann::ordered_json(added->size()));
}

// A member change: the label, the lock, the target, the relay client, the operation; the failure
// names the member as typed, without the white space around it.
template <class Operation>
dispatcher::Result change_member(state::Account &account, std::string_view room,
                                 std::string_view member, std::string_view failed,
                                 Operation operation) {
    // Used only to word a failure; member_target gets the text as typed and has it trimmed itself.
    const std::string label(utf8::trim(member));
    auto lock = wait_for_client(account);
    auto &inner = account.inner;
    // Comes before client_mut because a sign-in in here can let the lock go for a while, and a
    // client fetched earlier might no longer be the account's.
    auto target = member_target(lock, room, member);
    if (!target)
        return refuse(target.error());
    auto client = client_mut(inner);
    if (!client)
        return refuse(client.error());
    // The operation's result must test false on failure and offer error().message(). With the
    // label "Ann" and the words for removal, the page reads "Ann could not be removed: " and then
    // the reason.
    if (auto done = operation(**client, *target); !done)
        return refuse(
            note_if_dead(inner, label + " " + std::string(failed) + ": " + done.error().message()));
    return changed(lock, nullptr);
}

dispatcher::Result start_private_chat(state::Account &account, std::string_view room,
                                      std::string_view member) {
    const std::string label(utf8::trim(member));
    auto lock = wait_for_client(account);
    auto &inner = account.inner;
    auto target = member_target(lock, room, member);
    if (!target)
        return refuse(target.error());
    auto reader = client_ref(inner);
    if (!reader)
        return refuse(reader.error());
    store::Store &store = (*reader)->store();
    // Every private chat holds this person, so the look-up would find one with someone else;
    // opening refuses this person after asking the directory.
    auto me = own_person_or_none(store);
    if (!me)
        return refuse(readable(store, me.error()));
    // Starts as a success holding no room. When the target is this person the look-up is skipped,
    // and this value leads straight on to open_private.
    std::expected<std::optional<std::string>, store::StoreError> existing;
    if (*me != target->person)
        existing = store.private_chat_with(
            target->person, [&store](std::string_view r) { return store.members(r); });
    if (!existing)
        return refuse(readable(store, "a private chat with " + label + " could not be looked up: " +
                                          existing.error().message()));
    // Nothing has changed when the chat already exists, so its room is answered without a
    // "changed" event.
    if (*existing) {
        lock.unlock();
        return nlohmann::ordered_json(**existing);
    }
    // Fetched only now: the look-up above manages with the read-only client.
    auto client = client_mut(inner);
    if (!client)
        return refuse(client.error());
    auto opened = (*client)->open_private(target->person, target->room);
    if (!opened) {
        // A refusal is shown by its own text, made readable with the store. Other failures go
        // through note_if_dead, which also deals with a client that has died.
        if (opened.error().kind() == net::Error::Kind::Refused)
            return refuse(readable((*client)->store(), opened.error().text()));
        return refuse(note_if_dead(inner, opened.error().message()));
    }
    return changed(lock, nlohmann::ordered_json(*opened));
}

} // namespace

std::expected<MemberTarget, std::string>
member_target(state::AccountLock &lock, std::string_view room, std::string_view member) {
    // The trimmed room goes into the MemberTarget, so later client calls must use target.room and
    // not the argument: " r1 " would be another name.
    const std::string trimmed(utf8::trim(room));
    if (trimmed.empty())
        return std::unexpected(std::string("the room is empty"));
    auto client = connected_reader(lock);
    if (!client)
        return std::unexpected(client.error());
    auto person = member_person((*client)->store(), trimmed, member);
    if (!person)
        return std::unexpected(readable((*client)->store(), person.error()));
    return MemberTarget{trimmed, std::move(*person)};
}

void bind_member_ops(dispatcher::Dispatcher &dispatcher,
                     const std::shared_ptr<state::AppState> &app) {
    // Binds one command to one client call. The bound function outlives bind_member_ops, so it
    // copies failed and operation; failed is a bare pointer and needs a string that lives as long,
    // such as a literal.
    auto change = [&](const char *command, const char *failed, auto operation) {
        dispatcher.bind(
            command,
            with_app(app, [failed, operation](state::AppState &a, const dispatcher::Args &args) {
                // Capturing by reference is enough here, because change_member runs the operation
                // before it returns.
                return change_member(
                    *a.account, args.text("room"), args.text("member"), failed,
                    [&](net::Client &c, const MemberTarget &t) { return operation(c, t, args); });
            }));
    };
    using Args = dispatcher::Args;
    change("make_admin", "could not be made an admin",
           [](net::Client &c, const MemberTarget &t, const Args &) {
               return c.set_role(t.room, t.person, true);
           });
    change("unmake_admin", "could not be made a member",
           [](net::Client &c, const MemberTarget &t, const Args &) {
               return c.set_role(t.room, t.person, false);
           });
    change("pass_ownership", "could not be made the owner",
           [](net::Client &c, const MemberTarget &t, const Args &) {
               return c.pass_ownership(t.room, t.person);
           });
    change("remove_member", "could not be removed",
           [](net::Client &c, const MemberTarget &t, const Args &) {
               return c.remove_person(t.room, t.person);
           });
    // Not bound through change, which fixes the failure words at binding time; here they depend on
    // the flag sent with each call.
    dispatcher.bind("set_agents_allowed",
                    with_app(app, [](state::AppState &a, const dispatcher::Args &args) {
                        const bool allowed = args.flag("allowed");
                        return change_member(*a.account, args.text("room"), args.text("member"),
                                             allowed ? "could not be switched to agents"
                                                     : "could not be switched to no agents",
                                             [allowed](net::Client &c, const MemberTarget &t) {
                                                 return c.allow_agents(t.room, t.person, allowed);
                                             });
                    }));
    dispatcher.bind(
        "start_private_chat", with_app(app, [](state::AppState &a, const dispatcher::Args &args) {
            return start_private_chat(*a.account, args.text("room"), args.text("member"));
        }));
    dispatcher.bind("add_person",
                    with_app(app, [](state::AppState &a, const dispatcher::Args &args) {
                        return add_person(*a.account, args.text("room"), args.text("name"));
                    }));
}

} // namespace commands
