/*
 * Adds a person to a room for the page and resolves a room and member to a MemberTarget. Both
 * paths refuse a blank text first, then connect if needed, and only then ask for the client; the
 * first failing step gives the error. A successful add ends in changed, which announces it to the
 * page.
 */
#include "app/member_ops.h"

#include "app/commands.h"
#include "app/members.h"
#include "core/records/utf8.h"
#include "desktop/bridge.h"

namespace commands {

namespace {

dispatcher::Result fail(std::string text) {
    return std::unexpected(ui_error::UiError(std::move(text)));
}

// The lock is released before the event goes out, so whatever the event sets off does not have to
// wait for this call. The caller's lock is empty-handed afterwards, and account state must not be
// touched again.
dispatcher::Result changed(std::unique_lock<std::mutex> &lock, nlohmann::ordered_json answer) {
    lock.unlock();
    desktop::emit("changed", "null");
    return answer;
}

dispatcher::Result add_person(state::Account &account, std::string_view room,
                              std::string_view name) {
    const std::string label(utf8::trim(name));
    if (label.empty())
        return fail("the name is empty");
    auto lock = wait_for_client(account);
    auto &inner = account.inner;
    if (auto connected = connect_if_needed(inner); !connected)
        return fail(connected.error());
    auto client = client_mut(inner);
    if (!client)
        return fail(client.error());
    auto added = (*client)->add_person(room, label);
    // note_if_dead works on the account's inner state, so it runs while the lock is still held.
    if (!added)
        return fail(note_if_dead(inner, label + " could not be added: " + added.error().message()));
    return changed(lock, nlohmann::ordered_json(added->size()));
}

} // namespace

// Takes no lock itself: the caller holds the account's mutex for the call, as add_person does. The
// target carries the trimmed room, while the member text is passed on as it came.
std::expected<MemberTarget, std::string> member_target(state::Inner &inner, std::string_view room,
                                                       std::string_view member) {
    const std::string trimmed(utf8::trim(room));
    if (trimmed.empty())
        return std::unexpected(std::string("the room is empty"));
    if (auto connected = connect_if_needed(inner); !connected)
        return std::unexpected(connected.error());
    auto client = client_ref(inner);
    if (!client)
        return std::unexpected(client.error());
    auto person = member_person((*client)->store(), trimmed, member);
    if (!person)
        return std::unexpected(readable((*client)->store(), person.error()));
    return MemberTarget{trimmed, std::move(*person)};
}

void bind_member_ops(dispatcher::Dispatcher &dispatcher,
                     const std::shared_ptr<state::AppState> &app) {
    dispatcher.bind("add_person",
                    with_app(app, [](state::AppState &a, const dispatcher::Args &args) {
                        return add_person(*a.account, args.text("room"), args.text("name"));
                    }));
}

} // namespace commands
