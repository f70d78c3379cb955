/*
 * Builds the chat list from the store and answers it as JSON. For each room id a row is gathered
 * by a series of store reads, any of which can fail and end the whole list with a text naming the
 * room. The rows are then sorted, and only the command itself adds the sync problems, which live
 * in the account's inner state and not in the store. Those problems are replaced as a whole after
 * a sync report, so reading and replacing both need the account held.
 */
#include "app/commands/rooms/room_list.h"

#include "app/common/commands.h"
#include "core/store/newest.h"

#include <algorithm>
#include <limits>

namespace commands {
namespace {

// "{}" filled with the room id, then the store error's text.
std::string failed(const char *before, std::string_view room, const char *after,
                   const store::StoreError &e) {
    return std::string(before) + std::string(room) + after + e.message();
}

// Fills one row, stopping at the first failed read. `own` is this device's person, none when the
// store has no identity; it is needed only to tell which member of a private chat is the other
// one.
std::expected<Room, std::string> row(store::Store &store, const std::optional<std::string> &own,
                                     const std::string &room) {
    Room r;
    r.id = room;
    auto last = store::newest_message_in(store.conn(), room);
    if (!last)
        return std::unexpected(
            failed("the messages of ", room, " could not be read: ", last.error()));
    r.last = *last;
    auto roles = store.roles(room);
    if (!roles)
        return std::unexpected(
            failed("the roles of ", room, " could not be read: ", roles.error()));
    // A private chat is a room whose roles are known and name no owner. A room without stored
    // roles is treated as a group room.
    if (*roles && (*roles)->owner.empty()) {
        r.is_private = true;
        std::optional<std::string> other;
        if (own)
            other = (*roles)->other_person(*own);
        // Without an own identity, or when the roles yield no other person, the chat still gets a
        // row, under a fixed name.
        if (other) {
            auto label = person_label(store, room, *other);
            if (!label)
                return std::unexpected(label.error());
            r.name = std::move(label->name);
            r.nickname = std::move(label->nickname);
        } else {
            r.name = "unknown person";
        }
    } else {
        auto name = store.room_name(room);
        if (!name)
            return std::unexpected(
                failed("the name of ", room, " could not be read: ", name.error()));
        r.name = *name ? std::move(**name) : unnamed_room(room);
    }
    auto confirmed = store.room_confirmed(room);
    if (!confirmed)
        return std::unexpected(
            failed("whether ", room, " is confirmed could not be read: ", confirmed.error()));
    r.confirmed = *confirmed;
    auto deleted = store.room_deleted(room);
    if (!deleted)
        return std::unexpected(
            failed("whether ", room, " was deleted could not be read: ", deleted.error()));
    r.deleted = *deleted;
    auto left = store.room_left(room);
    if (!left)
        return std::unexpected(
            failed("whether ", room, " was left could not be read: ", left.error()));
    r.left = *left;
    auto failure = store.role_failure(room);
    if (!failure)
        return std::unexpected(
            failed("the role check of ", room, " could not be read: ", failure.error()));
    // Stays unset when no failure is recorded, and the key is then left out of the JSON.
    if (*failure)
        r.roles_failed_at = (*failure)->at;
    // Private chats skip this read, so their rows carry no description.
    if (!r.is_private) {
        auto description = store.room_description(room);
        if (!description)
            return std::unexpected(
                failed("the description of ", room, " could not be read: ", description.error()));
        r.description = std::move(*description);
    }
    return r;
}

} // namespace

nlohmann::ordered_json to_json(const Room &room) {
    nlohmann::ordered_json j;
    j["id"] = room.id;
    j["name"] = room.name;
    if (room.nickname)
        j["nickname"] = *room.nickname;
    // Both arms are spelled out as JSON because the conditional operator needs a common type for a
    // number and null.
    j["last"] = room.last ? nlohmann::ordered_json(*room.last) : nlohmann::ordered_json(nullptr);
    j["confirmed"] = room.confirmed;
    j["deleted"] = room.deleted;
    j["left"] = room.left;
    j["private"] = room.is_private;
    if (room.roles_failed_at)
        j["rolesFailedAt"] = *room.roles_failed_at;
    if (room.sync_error)
        j["syncError"] = *room.sync_error;
    if (room.description)
        j["description"] = *room.description;
    return j;
}

std::expected<std::vector<Room>, std::string> room_list(store::Store &store) {
    auto identity = store.identity();
    if (!identity)
        return std::unexpected("this device's identity could not be read: " +
                               identity.error().message());
    // Stays none on a device without an identity, which isn't an error: the list is still built.
    std::optional<std::string> own;
    if (*identity)
        own = std::string(person_of((*identity)->first));
    auto ids = store.rooms();
    if (!ids)
        return std::unexpected("the rooms could not be read: " + ids.error().message());
    std::vector<Room> list;
    list.reserve(ids->size());
    for (const std::string &id : *ids) {
        auto r = row(store, own, id);
        if (!r)
            return std::unexpected(r.error());
        list.push_back(std::move(*r));
    }
    order_chat_list(list);
    return list;
}

void order_chat_list(std::vector<Room> &rooms) {
    // Stands for "no messages". As the smallest value it sorts after every real time in the
    // descending order below.
    static constexpr std::int64_t none = std::numeric_limits<std::int64_t>::min();
    // The kind of room is compared before the time, so a private chat with last 9 still follows
    // group rooms with last 5 and with none. The id settles equal times, which keeps the order the
    // same from one call to the next.
    std::stable_sort(rooms.begin(), rooms.end(), [](const Room &a, const Room &b) {
        if (a.is_private != b.is_private)
            return !a.is_private;
        std::int64_t la = a.last.value_or(none), lb = b.last.value_or(none);
        if (la != lb)
            return la > lb;
        return a.id < b.id;
    });
}

std::size_t note_room_failures(state::Inner &inner,
                               const std::vector<std::pair<std::string, std::string>> &failures) {
    // Built afresh and not merged, so a room missing from the new report loses its old problem.
    std::map<std::string, std::string> fresh;
    for (const auto &[room, text] : failures)
        fresh[room] = text; // a later pair for the same room wins
    inner.room_sync_failures = std::move(fresh);
    return inner.room_sync_failures.size();
}

dispatcher::Result rooms(state::Account &account) {
    // The client, the store and the sync problems are all used inside this callback, while the
    // account is held; the answer leaves it as finished JSON.
    return read_account(account, [](state::Inner &inner) -> dispatcher::Result {
        auto client = client_ref(inner);
        if (!client)
            return std::unexpected(ui_error::UiError(client.error()));
        store::Store &store = (*client)->store();
        auto list = room_list(store);
        if (!list)
            return std::unexpected(ui_error::UiError(list.error()));
        nlohmann::ordered_json answer = nlohmann::ordered_json::array();
        for (Room &r : *list) {
            // The problems are kept as raw text and made readable only here, where the store is at
            // hand. A problem for a room that isn't in the list is passed over.
            if (auto it = inner.room_sync_failures.find(r.id); it != inner.room_sync_failures.end())
                r.sync_error = readable(store, it->second);
            answer.push_back(to_json(r));
        }
        return answer;
    });
}

void bind_room_list(dispatcher::Dispatcher &dispatcher,
                    const std::shared_ptr<state::AppState> &app) {
    dispatcher.bind("rooms", [app](const dispatcher::Args &) { return rooms(*app->account); });
}

} // namespace commands
