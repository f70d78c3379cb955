/*
 * Reads and changes the names a person shows: one for the account, optional ones for single rooms,
 * and a nickname given by the server. Three command functions, bound to the dispatcher at the end,
 * each take the account lock, get the client and work on the store behind it. The reader gathers
 * an OwnNames and turns it into JSON after unlocking. The two writers need a connected client,
 * because the relay has to learn of the change, and emit "changed" once the lock is released.
 * Failures come back as refusals carrying a sentence for the person.
 */
#include "app/commands/account/own_names.h"

#include "app/common/commands.h"
#include "app/common/ui_error.h"
#include "core/records/utf8.h"
#include "core/store/profile.h"
#include "desktop/bridge.h"

#include <algorithm>
#include <mutex>

namespace commands {

namespace {

// Flattens a store error to its text, so that put_room_name can report store, name-check and relay
// failures as one string type and its caller can put one prefix before them.
std::string store_text(const store::StoreError &e) {
    return e.message();
}

// Steps 4 to 8 of setting a room's own name, with the account locked and signed in: the store
// error's or relay error's display text on failure.
std::expected<void, std::string> put_room_name(net::Client &client, std::string_view room,
                                               std::optional<std::string_view> name) {
    auto &store = client.store();
    // Without an own name the room falls back to the display name, so one must exist before the
    // room's name may be cleared. This is checked before the setting is touched, so a refusal
    // changes nothing.
    if (!name) {
        auto display = store.own_display_name();
        if (!display)
            return std::unexpected(store_text(display.error()));
        if (!*display)
            return std::unexpected(
                store_text(store::StoreError::refused("set your name first; a room cannot go "
                                                      "without a name once it had one")));
    }
    // The names of all rooms live in one setting. It is read whole, one entry is changed and the
    // whole is put back, so the other rooms keep theirs; a setting never stored starts as an empty
    // object.
    auto stored = store.setting(room_names_setting);
    if (!stored)
        return std::unexpected(store_text(stored.error()));
    json::Sorted names = json::Sorted::object();
    if (*stored) {
        // Taking a value of another type for an empty object would replace it with just the one
        // name set here.
        if (!(*stored)->is_object())
            return std::unexpected(store_text(
                store::StoreError::db("the stored setting profile.rooms is not an object")));
        names = std::move(**stored);
    }
    if (name) {
        // The text that check_name hands back is stored, not the one passed in.
        auto checked = profile::check_name(*name);
        if (!checked)
            return std::unexpected(store_text(store::StoreError::refused(checked.error())));
        names[std::string(room)] = std::move(*checked);
    } else {
        names.erase(std::string(room));
    }
    if (auto put = client.put_setting(room_names_setting, names); !put)
        return std::unexpected(put.error().message());

    auto rooms = store.rooms();
    if (!rooms)
        return std::unexpected(store_text(rooms.error()));
    // The setting is put first, then the room is told. A room the store does not know keeps its
    // entry in the setting, but nothing is sent to it.
    if (std::find(rooms->begin(), rooms->end(), room) != rooms->end())
        client.send_own_profile(room);
    return {};
}

} // namespace

nlohmann::ordered_json to_json(const OwnNames &names) {
    // Starts as an object because a default JSON value is null: with no names at all the answer is
    // {}.
    auto out = nlohmann::ordered_json::object();
    if (names.display_name)
        out["displayName"] = *names.display_name;
    if (names.room_name)
        out["roomName"] = *names.room_name;
    if (names.nickname)
        out["nickname"] = *names.nickname;
    return out;
}

dispatcher::Result own_names(state::Account &account, std::optional<std::string_view> room) {
    auto lock = commands::lock_account(account);
    auto client = client_ref(account.inner);
    if (!client)
        return refuse(client.error());
    auto &store = (*client)->store();

    OwnNames names;
    // Having no person yet is not a failure; the nickname is then left out and the other names are
    // still read.
    auto person = own_person_or_none(store);
    if (!person)
        return refuse(person.error());
    if (*person) {
        auto nickname = store.person_nickname(**person);
        if (!nickname)
            return refuse("your nickname could not be read: " + nickname.error().message());
        names.nickname = std::move(*nickname);
    }
    auto display = store.own_display_name();
    if (!display)
        return refuse("your display name could not be read: " + display.error().message());
    names.display_name = std::move(*display);
    // " r1 " becomes "r1"; a missing room and one of blanks both end as an empty id, which skips
    // the room lookup.
    const std::string_view id = room ? utf8::trim(*room) : std::string_view();
    if (!id.empty()) {
        auto in_room = store.own_room_display_name(id);
        if (!in_room)
            return refuse("your name in this room could not be read: " + in_room.error().message());
        names.room_name = std::move(*in_room);
    }
    lock.unlock();
    return to_json(names);
}

dispatcher::Result set_display_name(state::Account &account, std::string_view name) {
    auto lock = commands::lock_account(account);
    auto &inner = account.inner;
    auto client = connected_client(lock);
    if (!client)
        return refuse(client.error());
    if (auto set = (*client)->set_display_name(name); !set)
        return refuse(
            note_if_dead(inner, "your name could not be saved: " + set.error().message()));
    // Released before the event, so that a listener that calls a command in answer does not wait
    // on this lock.
    lock.unlock();
    desktop::emit("changed", "null");
    return nlohmann::ordered_json(nullptr);
}

dispatcher::Result set_room_display_name(state::Account &account, std::string_view room,
                                         std::optional<std::string_view> name) {
    const std::string_view id = utf8::trim(room);
    if (id.empty())
        return refuse("the room is empty");
    // None means clear: "  " and a missing name both leave this unset, while " Captain " sets
    // "Captain".
    std::optional<std::string_view> wanted;
    if (name && !utf8::trim(*name).empty())
        wanted = utf8::trim(*name);

    auto lock = commands::lock_account(account);
    auto &inner = account.inner;
    auto client = connected_client(lock);
    if (!client)
        return refuse(client.error());
    if (auto put = put_room_name(**client, id, wanted); !put)
        return refuse(
            note_if_dead(inner, "your name in this room could not be saved: " + put.error()));
    lock.unlock();
    desktop::emit("changed", "null");
    return nlohmann::ordered_json(nullptr);
}

void bind_own_names(dispatcher::Dispatcher &dispatcher,
                    const std::shared_ptr<state::AppState> &app) {
    dispatcher.bind("own_names",
                    with_app(app, [](state::AppState &app, const dispatcher::Args &args) {
                        // The local keeps the argument alive while the view made from it is in
                        // use.
                        auto room = args.text_or_null("room");
                        return own_names(*app.account, room ? std::optional<std::string_view>(*room)
                                                            : std::nullopt);
                    }));
    dispatcher.bind("set_display_name",
                    with_app(app, [](state::AppState &app, const dispatcher::Args &args) {
                        return set_display_name(*app.account, args.text("name"));
                    }));
    dispatcher.bind("set_room_display_name",
                    with_app(app, [](state::AppState &app, const dispatcher::Args &args) {
                        auto name = args.text_or_null("name");
                        return set_room_display_name(*app.account, args.text("room"),
                                                     name ? std::optional<std::string_view>(*name)
                                                          : std::nullopt);
                    }));
}

} // namespace commands
