/*
 * Reads and changes one room's entry in the synced notification setting, and answers two smaller
 * questions about the window's state. The two level commands trim the room id, refuse a blank one,
 * then work on the client's store under the account lock. Writing goes on from there: the whole
 * object is read, one entry replaced and the object put back, before the lock is dropped and the
 * window told. The room in view lives in the app state under a mutex of its own, so setting it
 * doesn't wait for the account.
 */
#include "app/commands/rooms/notify_levels.h"

#include "app/common/commands.h"
#include "app/common/notify_level.h"
#include "core/records/utf8.h"
#include "desktop/bridge.h"

#include <mutex>

namespace commands {

namespace {

constexpr const char *empty_room = "the room is empty";

} // namespace

dispatcher::Result notify_level(state::Account &account, std::string_view room) {
    const std::string_view id = utf8::trim(room);
    if (id.empty())
        return refuse(empty_room);

    auto lock = commands::lock_account(account);
    auto client = client_ref(account.inner);
    if (!client)
        return refuse(client.error());
    auto stored = (*client)->store().setting(notify_setting);
    if (!stored)
        return refuse("the notification level could not be read: " + stored.error().message());
    // The outer layer of `stored` is the read's success, the inner one whether a setting exists; a
    // missing setting goes on as a null pointer.
    auto level = notify::level_for(*stored ? &**stored : nullptr, id);
    lock.unlock();
    if (!level)
        return refuse(level.error());
    return nlohmann::ordered_json(std::string(level->word()));
}

dispatcher::Result set_notify_level(state::Account &account, std::string_view room,
                                    std::string_view level) {
    const std::string_view id = utf8::trim(room);
    if (id.empty())
        return refuse(empty_room);
    // Parsed before locking, so a bad level word is refused without waiting for the account.
    auto parsed = notify::Level::parse(level);
    if (!parsed)
        return refuse(parsed.error());

    auto lock = commands::lock_account(account);
    auto &inner = account.inner;
    auto client = connected_client(lock);
    if (!client)
        return refuse(client.error());

    auto stored = (*client)->store().setting(notify_setting);
    if (!stored)
        return refuse("the notification level could not be read: " + stored.error().message());
    bool damaged = false;
    // Starts as an empty object, so without a stored setting the result holds this room alone.
    json::Sorted levels = json::Sorted::object();
    if (*stored) {
        if ((*stored)->is_object())
            levels = std::move(**stored);
        else
            damaged = true;
    }
    // Other rooms' entries survive: {"a":"none"} with "b" set to "mentions" becomes
    // {"a":"none","b":"mentions"}. The lock is held from the read to the put, so no other holder
    // can change the object in between.
    levels[std::string(id)] = std::string(parsed->word());

    if (auto put = (*client)->put_setting(notify_setting, levels); !put)
        return refuse(note_if_dead(inner, "the notification level could not be saved: " +
                                              put.error().message()));
    // Reported only once the put has succeeded; after a failed put nothing was reset.
    if (damaged)
        ui_error::emit_error("the notification settings were damaged and have been reset");
    lock.unlock();
    desktop::emit("changed", "null");
    return nlohmann::ordered_json(nullptr);
}

dispatcher::Result notifications_available(const state::AppState &app) {
    return nlohmann::ordered_json(app.notifications_available.load());
}

dispatcher::Result set_room_in_view(state::AppState &app, std::optional<std::string> room) {
    std::lock_guard lock(app.attachments_mutex);
    // Copied before the move below empties `room`. A null leaves the last room in place: "a" and
    // then null gives no room in view, but "a" as the last one.
    if (room)
        app.attachments.room_last_in_view = room;
    app.attachments.room_in_view = std::move(room);
    return nlohmann::ordered_json(nullptr);
}

void bind_notify_levels(dispatcher::Dispatcher &dispatcher,
                        const std::shared_ptr<state::AppState> &app) {
    dispatcher.bind("notify_level",
                    with_app(app, [](state::AppState &app, const dispatcher::Args &args) {
                        return notify_level(*app.account, args.text("room"));
                    }));
    dispatcher.bind(
        "set_notify_level", with_app(app, [](state::AppState &app, const dispatcher::Args &args) {
            return set_notify_level(*app.account, args.text("room"), args.text("level"));
        }));
    dispatcher.bind("notifications_available",
                    with_app(app, [](state::AppState &app, const dispatcher::Args &) {
                        return notifications_available(app);
                    }));
    dispatcher.bind("set_room_in_view",
                    with_app(app, [](state::AppState &app, const dispatcher::Args &args) {
                        return set_room_in_view(app, args.text_or_null("room"));
                    }));
}

} // namespace commands
