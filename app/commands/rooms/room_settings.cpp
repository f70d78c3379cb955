/*
 * Changes a room's name or description, deletes it, or leaves it. Each command cleans and checks
 * its input first, takes the account lock, gets a connected client, does its work and releases the
 * lock before telling the window that something changed. Renaming and describing share one path: a
 * rights check against the store, then one statement that carries name and description together.
 * Deleting sends its own request and marks the room in the store afterwards, while leaving is
 * handed to the client whole. Failures of the work itself pass through `note_if_dead` while the
 * lock is still held.
 */
#include "app/commands/rooms/room_settings.h"

#include "app/commands/rooms/members.h"
#include "app/common/commands.h"
#include "core/net/fields.h"
#include "core/records/message.h"
#include "core/records/utf8.h"
#include "desktop/bridge.h"

#include <mutex>

namespace commands {

namespace {

constexpr const char *room_is_empty = "the room is empty";

// The shared ending of a successful command. Callers unlock the account first, so whatever reacts
// to the event doesn't find it still held by them.
dispatcher::Result done() {
    desktop::emit("changed", "null");
    return nlohmann::ordered_json(nullptr);
}

// Connected, the client for reading, and whether the person may rename; the refusal otherwise.
std::expected<net::Client *, std::string> renamer(state::AccountLock &lock, std::string_view room,
                                                  const char *not_allowed) {
    // The rights are read from the store before the client for changes is handed out, so a person
    // without them is refused with `not_allowed` and no statement is made. The caller must keep
    // `lock` for as long as it uses the returned pointer, which belongs to the account.
    auto reader = connected_reader(lock);
    if (!reader)
        return std::unexpected(reader.error());
    auto rights = app_room_rights((*reader)->store(), room);
    if (!rights)
        return std::unexpected(rights.error());
    if (!rights->can_rename)
        return std::unexpected(std::string(not_allowed));
    return client_mut(lock.mutex()->account().inner);
}

// The relay's refusal of a request on the room, after marking the room when it says it is gone.
net::Error gone_or_refused(net::Client &client, std::string_view room, std::string text) {
    // If noting the room fails, that error takes the place of the relay's text; otherwise the text
    // comes back as a refusal.
    if (auto noted = client.note_room_gone(room, text); !noted)
        return noted.error();
    return net::Error::refused(std::move(text));
}

} // namespace

dispatcher::Result rename_room(state::Account &account, std::string_view room,
                               std::string_view name) {
    const std::string id(utf8::trim(room));
    if (id.empty())
        return refuse(room_is_empty);
    const std::string trimmed(utf8::trim(name));
    if (trimmed.empty())
        return refuse("the room's name is empty");
    // The length of the wait for the lock doesn't matter to a bad name: it is refused here, on the
    // trimmed text that would be sent.
    if (auto checked = message::check_room_name(trimmed); !checked)
        return refuse(checked.error().message());

    auto lock = commands::lock_account(account);
    auto &inner = account.inner;
    auto client = renamer(lock, id, "only the room's owner and admins rename it");
    if (!client)
        return refuse(client.error());
    // The statement below carries both name and description, so the stored description is read and
    // sent along with the new name.
    auto description = (*client)->store().room_description(id);
    if (!description)
        return refuse("the room's description could not be read: " + description.error().message());
    // A view into `description`, which must outlive the call below. A stored but empty description
    // is passed as none, just like a missing one.
    std::optional<std::string_view> kept;
    if (*description && !(*description)->empty())
        kept = **description;
    if (auto stated = state_room_in_core(**client, id, trimmed, kept); !stated)
        return refuse(note_if_dead(inner, "the room could not be renamed: " + stated.error()));
    lock.unlock();
    return done();
}

dispatcher::Result set_room_description(state::Account &account, std::string_view room,
                                        std::string_view description) {
    const std::string id(utf8::trim(room));
    if (id.empty())
        return refuse(room_is_empty);
    std::string text;
    const std::string_view trimmed = utf8::trim(description);
    // Turns each CR LF pair into a single LF by skipping the CR, so "a\r\nb" becomes "a\nb". A CR
    // that isn't followed by LF is kept.
    for (std::size_t i = 0; i < trimmed.size(); ++i)
        if (!(trimmed[i] == '\r' && i + 1 < trimmed.size() && trimmed[i + 1] == '\n'))
            text += trimmed[i];
    // An empty text skips the check, since it is the way to remove the description.
    if (!text.empty())
        if (auto checked = message::check_room_description(text); !checked)
            return refuse(checked.error().message());

    auto lock = commands::lock_account(account);
    auto &inner = account.inner;
    auto client = renamer(lock, id, "only the room's owner and admins change its description");
    if (!client)
        return refuse(client.error());
    auto name = (*client)->store().room_name(id);
    if (!name)
        return refuse("the room's name could not be read: " + name.error().message());
    // The name goes into the same statement as the description, so a room whose name isn't stored
    // yet is refused before anything is sent.
    if (!*name || (*name)->empty())
        return refuse(
            "this room has no name yet, so its description cannot be set; try again in a moment");
    // Stays none for an empty text, so the statement goes out without a description.
    std::optional<std::string_view> stated_text;
    if (!text.empty())
        stated_text = text;
    if (auto stated = state_room_in_core(**client, id, **name, stated_text); !stated)
        return refuse(
            note_if_dead(inner, "the room's description could not be saved: " + stated.error()));
    lock.unlock();
    return done();
}

dispatcher::Result delete_room(state::Account &account, std::string_view room) {
    const std::string id(utf8::trim(room));
    if (id.empty())
        return refuse(room_is_empty);

    auto lock = commands::lock_account(account);
    auto &inner = account.inner;
    auto client = connected_client(lock);
    if (!client)
        return refuse(client.error());
    net::Client &c = **client;

    // Gathers the steps' failures as one error type, so the prefix and `note_if_dead` are applied
    // in a single place below. Each step returns at once on failure, and the later ones don't run.
    auto deleted = [&]() -> net::Result<void> {
        auto private_chat = c.is_private_room(id);
        if (!private_chat)
            return std::unexpected(private_chat.error());
        // Refused before the request is built, so the relay isn't asked about a private chat.
        if (*private_chat)
            return std::unexpected(net::Error::refused("a private chat has no owner or admins"));
        json::Sorted body = json::Sorted::object();
        body["room"] = id;
        auto reply = c.request("deleteRoom", std::move(body));
        if (!reply)
            return std::unexpected(reply.error());
        // A refusal and an error from the relay are handled alike: either text may say that the
        // room is gone.
        if (reply->refused)
            return std::unexpected(gone_or_refused(c, id, *reply->refused));
        if (reply->err)
            return std::unexpected(gone_or_refused(c, id, *reply->err));
        // Reached only when the reply carries neither a refusal nor an error, so a request the
        // relay turned down doesn't get the deletion mark here.
        auto now = net::now_ms();
        if (!now)
            return std::unexpected(now.error());
        if (auto marked = c.store().mark_deleted(id, *now); !marked)
            return std::unexpected(net::Error::store(marked.error()));
        return {};
    }();
    if (!deleted)
        return refuse(
            note_if_dead(inner, "the room could not be deleted: " + deleted.error().message()));
    lock.unlock();
    return done();
}

dispatcher::Result leave_room(state::Account &account, std::string_view room) {
    const std::string id(utf8::trim(room));
    if (id.empty())
        return refuse(room_is_empty);

    auto lock = commands::lock_account(account);
    auto &inner = account.inner;
    auto client = connected_client(lock);
    if (!client)
        return refuse(client.error());
    // Unlike deleting, this has no check for a private chat here; whatever the client answers
    // decides the outcome.
    if (auto left = (*client)->leave_room(id); !left)
        return refuse(
            note_if_dead(inner, "you could not leave the room: " + left.error().message()));
    lock.unlock();
    return done();
}

void bind_room_settings(dispatcher::Dispatcher &dispatcher,
                        const std::shared_ptr<state::AppState> &app) {
    dispatcher.bind("rename_room",
                    with_app(app, [](state::AppState &app, const dispatcher::Args &args) {
                        return rename_room(*app.account, args.text("room"), args.text("name"));
                    }));
    dispatcher.bind("set_room_description",
                    with_app(app, [](state::AppState &app, const dispatcher::Args &args) {
                        return set_room_description(*app.account, args.text("room"),
                                                    args.text("description"));
                    }));
    dispatcher.bind("leave_room",
                    with_app(app, [](state::AppState &app, const dispatcher::Args &args) {
                        return leave_room(*app.account, args.text("room"));
                    }));
    dispatcher.bind("delete_room",
                    with_app(app, [](state::AppState &app, const dispatcher::Args &args) {
                        return delete_room(*app.account, args.text("room"));
                    }));
}

} // namespace commands
