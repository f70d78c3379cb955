/*
 * Lists the key changes of other people that still need attention, accepts one by its new key, and
 * reads out this account's own key code. Listing works from the store alone: key_change_notices
 * joins the recorded changes with the rooms whose members include the person. Accepting goes
 * through a connected client, whose report accept_summary turns into one line of text. The new key
 * in hexadecimal ties the two together, since a notice carries it out and accept_key_change takes
 * it back in.
 */
#include "app/commands/account/key_changes.h"

#include "app/common/commands.h"
#include "core/net/net.h"
#include "core/records/utf8.h"
#include "core/store/people.h"
#include "core/sync/key_change.h"
#include "desktop/bridge.h"

#include <algorithm>
#include <mutex>

namespace commands {

namespace {

// Wrapped as a refused net error in accept_key_change, so it is shown behind "the new key could
// not be accepted: ".
constexpr const char *no_such_change =
    "no key change is waiting for that key; the notice may be out of date";

std::string join(const std::vector<std::string> &parts) {
    std::string out;
    for (const auto &part : parts) {
        // The separator depends on the text so far, not on the position: the parts "" and "a" give
        // "a", without a leading "; ".
        if (!out.empty())
            out += "; ";
        out += part;
    }
    return out;
}

} // namespace

nlohmann::ordered_json to_json(const SharedRoom &room) {
    nlohmann::ordered_json j;
    j["id"] = room.id;
    j["name"] = room.name;
    return j;
}

nlohmann::ordered_json to_json(const KeyChangeNotice &notice) {
    nlohmann::ordered_json j;
    j["nickname"] = notice.nickname;
    if (notice.name)
        j["name"] = *notice.name;
    j["code"] = notice.code;
    j["newKey"] = notice.new_key;
    // Starts as an array, so that a person who shares no room gives [] and not null.
    auto rooms = nlohmann::ordered_json::array();
    for (const auto &room : notice.rooms)
        rooms.push_back(to_json(room));
    j["rooms"] = std::move(rooms);
    j["unfinished"] = notice.unfinished;
    return j;
}

std::expected<std::vector<KeyChangeNotice>, std::string> key_change_notices(store::Store &store) {
    auto waiting = store.waiting_key_changes();
    if (!waiting)
        return std::unexpected("the waiting key changes could not be read: " +
                               waiting.error().message());
    auto unfinished = store.unfinished_take_backs();
    if (!unfinished)
        return std::unexpected("the unfinished key changes could not be read: " +
                               unfinished.error().message());
    std::vector<KeyChangeNotice> notices;
    if (waiting->empty() && unfinished->empty())
        return notices;
    auto rooms = store.rooms();
    if (!rooms)
        return std::unexpected("the rooms could not be read: " + rooms.error().message());

    // changes[i] and notices[i] describe the same change, so the two vectors must grow together.
    // The pointers lead into waiting and unfinished, which must stay in place and unaltered until
    // the room loop is done.
    std::vector<const store::KeyChange *> changes;
    for (const auto *list : {&*waiting, &*unfinished})
        for (const auto &change : *list) {
            changes.push_back(&change);
            KeyChangeNotice notice;
            notice.nickname = change.nickname.value_or("unknown person");
            notice.code = change.code;
            notice.new_key = hex(change.new_key);
            // The address of the list being walked tells which kind of change this is. A change
            // found in both lists would give two notices.
            notice.unfinished = list == &*unfinished;
            notices.push_back(std::move(notice));
        }

    // Room by room, so that each room's members are read once for all the changes.
    for (const auto &room : *rooms) {
        auto members = store.members(room);
        if (!members)
            return std::unexpected("the members of " + room +
                                   " could not be read: " + members.error().message());
        // Read at the first match in this room and reused for the other changes, so a room without
        // a match costs no label lookup.
        std::optional<std::string> label;
        for (std::size_t i = 0; i < changes.size(); ++i) {
            const std::string &person = changes[i]->person;
            // Members are compared by their person part, so several members belonging to one
            // person still add the room just once.
            if (std::ranges::none_of(*members, [&](const std::string &member) {
                    return person_of(member) == person;
                }))
                continue;
            auto &notice = notices[i];
            // When the store has no name for the person in this room, the field stays empty and
            // the next shared room is tried. Once found, a name is kept.
            if (!notice.name) {
                auto name = store.display_name(room, person);
                if (!name)
                    return std::unexpected("a display name could not be read: " +
                                           name.error().message());
                notice.name = std::move(*name);
            }
            if (!label) {
                auto read = room_label(store, room);
                if (!read)
                    return std::unexpected(read.error());
                label = std::move(*read);
            }
            notice.rooms.push_back({room, *label});
        }
    }
    return notices;
}

std::expected<std::string, std::string> accept_summary(store::Store &store,
                                                       const net::AcceptReport &report) {
    // Looked up without a room, for the text used when there are no sentences. A failure here ends
    // the summary even if the rooms would have given some.
    auto general = person_label(store, std::nullopt, report.person);
    if (!general)
        return std::unexpected(general.error());
    std::vector<std::string> sentences;
    for (const auto &change : report.rooms) {
        // A room that was already current is no failure and no news.
        if (change.notes == std::vector<std::string>{"already up to date"} &&
            change.added.empty() && change.removed.empty())
            continue;
        auto roles = store.roles(change.room);
        if (!roles)
            return std::unexpected("the roles of a room could not be read: " +
                                   roles.error().message());
        std::string room;
        // Stored roles with an empty owner mark a private chat. When no roles are stored at all,
        // the ordinary room label is used.
        if (*roles && (*roles)->owner.empty()) {
            room = "your private chat";
        } else {
            auto label = room_label(store, change.room);
            if (!label)
                return std::unexpected(label.error());
            room = std::move(*label);
        }
        // The name is looked up for this room, so the sentences for two rooms may call the same
        // person differently.
        auto in_room = person_label(store, change.room, report.person);
        if (!in_room)
            return std::unexpected(in_room.error());
        const std::string &who = in_room->name;
        // The first case that fits wins, and a room gives one sentence. Notes come before changes,
        // and added before removed: a room with one device added and two removed, without notes,
        // only says that the person is back.
        if (!change.notes.empty())
            sentences.push_back("could not take " + who + " back into " + room + ": " +
                                join(change.notes));
        else if (!change.added.empty())
            sentences.push_back(who + " is back in " + room);
        else if (!change.removed.empty())
            sentences.push_back(who + "'s old devices were removed from " + room);
        else
            sentences.push_back("nothing had to change in " + room);
    }
    // Only the number is told. With one room regained and two problems, the summary reads "{who}
    // is back in {room}; 2 device(s) the directory named did not check out".
    if (!report.problems.empty())
        sentences.push_back(std::to_string(report.problems.size()) +
                            " device(s) the directory named did not check out");
    const std::string text =
        sentences.empty() ? "nothing to change for " + general->name : join(sentences);
    return readable(store, text);
}

dispatcher::Result key_changes(state::Account &account) {
    return read_account(account, [](state::Inner &inner) -> dispatcher::Result {
        auto client = client_ref(inner);
        if (!client)
            return refuse(client.error());
        auto notices = key_change_notices((*client)->store());
        if (!notices)
            return refuse(notices.error());
        // An explicit array, so that no notices answers [] and not null.
        auto out = nlohmann::ordered_json::array();
        for (const auto &notice : *notices)
            out.push_back(to_json(notice));
        return out;
    });
}

dispatcher::Result accept_key_change(state::Account &account, std::string_view new_key_hex) {
    auto key = hex_decode(utf8::trim(new_key_hex));
    if (!key)
        return refuse("the new key is not hex");

    auto lock = commands::lock_account(account);
    auto &inner = account.inner;
    auto client = connected_client(lock);
    if (!client)
        return refuse(client.error());
    // The store is reached through the client and is used again for the summary, so the lock has
    // to stay held until that is made.
    auto &store = (*client)->store();
    auto change = store.key_change_by_new_key(*key);
    if (!change)
        return refuse("the key change could not be read: " + change.error().message());
    // A missing change is turned into the same result type as a failed acceptance, so both take
    // the one error path below and the relay is not asked to accept anything.
    auto accepted =
        *change
            ? (*client)->accept_key_change((*change)->person, *key)
            : net::Result<net::AcceptReport>(std::unexpected(net::Error::refused(no_such_change)));
    if (!accepted)
        return refuse(note_if_dead(inner, "the new key could not be accepted: " +
                                              accepted.error().message()));
    // The key stays accepted when the summary cannot be made.
    auto summary = accept_summary(store, *accepted);
    if (!summary)
        return refuse(summary.error());
    // Released before the event goes out, so that whoever reacts to "changed" can take the account
    // lock.
    lock.unlock();
    desktop::emit("changed", "null");
    return nlohmann::ordered_json(std::move(*summary));
}

dispatcher::Result key_code(state::Account &account) {
    return read_account(account, [](state::Inner &inner) -> dispatcher::Result {
        auto client = client_ref(inner);
        if (!client)
            return refuse(client.error());
        auto &store = (*client)->store();
        auto code = store.own_key_code();
        // The failure text goes through readable with the store, as the summary of an accepted
        // change does.
        if (!code)
            return refuse(
                readable(store, "your key code could not be read: " + code.error().message()));
        return nlohmann::ordered_json(std::move(*code));
    });
}

void bind_key_changes(dispatcher::Dispatcher &dispatcher,
                      const std::shared_ptr<state::AppState> &app) {
    dispatcher.bind("key_changes",
                    with_app(app, [](state::AppState &app, const dispatcher::Args &) {
                        return key_changes(*app.account);
                    }));
    dispatcher.bind("accept_key_change",
                    with_app(app, [](state::AppState &app, const dispatcher::Args &args) {
                        // Takes the value that a notice gives as "newKey".
                        return accept_key_change(*app.account, args.text("newKeyHex"));
                    }));
    dispatcher.bind("key_code", with_app(app, [](state::AppState &app, const dispatcher::Args &) {
                        return key_code(*app.account);
                    }));
}

} // namespace commands
