/*
 * Turns messages that arrived since a stored mark into desktop notifications. new_notifications
 * drives the gathering: it seeds the mark on the first call, has collect_new_messages read and
 * label what came after it, advances the mark, asks notification_levels for the rooms concerned
 * and leaves the choice to notify::notifications_for. show_notifications then displays the result
 * and updates the unread count and the tray tooltip. notification_step packs seeding, gathering
 * and showing into callbacks for the sync code.
 */
#include "app/background/notification_step.h"

#include "app/commands/rooms/notify_levels.h"
#include "app/common/commands.h"
#include "app/common/file_views.h"
#include "app/common/host.h"
#include "app/common/ui_error.h"
#include "app/state/state.h"
#include "core/records/message.h"
#include "desktop/notify.h"

#include <mutex>
#include <set>
#include <unordered_map>

namespace commands {
namespace {

const char *const unknown_person = "unknown person";

// One row of the table in which collect_new_messages looks up rooms, built once per pass instead
// of per message.
struct RoomEntry {
    std::string name;
    bool private_chat = false;
};

// Every room the store knows with its shown name; none when a read fails.
std::optional<std::unordered_map<std::string, RoomEntry>>
room_table(store::Store &store, const std::optional<std::string> &own) {
    auto rooms = store.rooms();
    if (!rooms)
        return std::nullopt;
    std::unordered_map<std::string, RoomEntry> table;
    table.reserve(rooms->size());
    for (const auto &room : *rooms) {
        auto roles = store.roles(room);
        if (!roles)
            return std::nullopt;
        RoomEntry entry;
        // A room whose roles name no owner is a private chat; one without stored roles counts as
        // an ordinary room.
        entry.private_chat = *roles && (*roles)->owner.empty();
        if (entry.private_chat) {
            entry.name = unknown_person;
            // A private chat is shown under the other person's name. When the own identity, the
            // other person or the label is missing, the placeholder stays and the table is still
            // built, unlike a failed read of the roles or a room name, which ends it.
            if (own)
                if (auto other = (*roles)->other_person(*own))
                    if (auto label = person_label(store, room, *other))
                        entry.name = label->name;
        } else {
            auto name = store.room_name(room);
            if (!name)
                return std::nullopt;
            entry.name = *name ? **name : unnamed_room(room);
        }
        table.emplace(room, std::move(entry));
    }
    return table;
}

std::vector<notify::FileKind> file_kinds(store::Store &store, const store::Message &m) {
    std::vector<notify::FileKind> kinds;
    // A failed read costs the notification its file kinds, not the message itself.
    auto files = store.files(m.room, m.id);
    if (!files)
        return kinds;
    for (const auto &f : *files)
        kinds.push_back(file_kind(f.name, f.type) == "photo" ? notify::FileKind::photo
                                                             : notify::FileKind::file);
    return kinds;
}

// The names of the message's mentions by their stored positions.
std::map<std::size_t, std::string> mention_labels(store::Store &store, const store::Message &m,
                                                  const std::optional<std::string> &own) {
    auto mentions = store.mentions(m.room, m.id);
    if (!mentions || mentions->empty())
        return {};
    std::vector<message::Mention> list;
    for (const auto &[position, mention] : *mentions)
        list.push_back(mention);
    auto names = notify::mention_names(store, m.room, own, list);
    std::map<std::size_t, std::string> labels;
    // The names run parallel to the list, so index n joins a name to its stored position: mentions
    // at positions 0 and 2 give names[0] and names[1], stored under the keys 0 and 2.
    for (std::size_t n = 0; n < mentions->size(); ++n)
        labels[static_cast<std::size_t>((*mentions)[n].first)] = std::move(names[n]);
    return labels;
}

} // namespace

void seed_notifications(state::Inner &inner) {
    if (inner.notification_mark)
        return;
    std::int64_t mark = 0;
    if (inner.client)
        if (auto newest = inner.client->store().newest_arrived(); newest && *newest)
            mark = **newest;
    inner.notification_mark = mark;
}

std::optional<NewMessages> collect_new_messages(store::Store &store, std::int64_t mark) {
    auto read = store.messages_arrived_after(mark, new_messages_per_pass);
    if (!read)
        return std::nullopt;
    NewMessages out;
    // Starts at the mark, so a pass without new messages reports no movement.
    out.highest = mark;
    if (read->empty())
        return out; // nothing new: no further reads
    out.read_any = true;
    auto own = own_person_or_none(store);
    if (!own)
        return std::nullopt;
    auto unaccepted_rows = store.unaccepted_devices();
    if (!unaccepted_rows)
        return std::nullopt;
    std::set<std::string> unaccepted;
    for (const auto &row : *unaccepted_rows)
        unaccepted.insert(row.first);
    auto rooms = room_table(store, *own);
    if (!rooms)
        return std::nullopt;

    for (const auto &[arrival, m] : *read) {
        // Raised before the skips below, so a message that cannot be shown is not read again: with
        // the mark at 10 and arrivals 11 and 12, highest ends at 12 even when 12 is skipped.
        out.highest = std::max(out.highest, arrival);
        auto room = rooms->find(m.room);
        if (room == rooms->end())
            continue;
        const std::string author(person_of(m.author));
        auto label = person_label(store, m.room, author);
        if (!label)
            continue;
        notify::NewMessage n;
        n.sender = label->name;
        n.room = m.room;
        n.room_name = room->second.name;
        n.time = m.sent_at;
        n.private_chat = room->second.private_chat;
        n.unaccepted_key = unaccepted.contains(m.author);
        n.suspicious = m.hidden_suspicious;
        // Text, files and mentions stay unset for an unaccepted device or a suspicious message, so
        // the notification rules see the two flags without the content.
        if (!n.unaccepted_key && !n.suspicious) {
            n.text = m.text;
            n.files = file_kinds(store, m);
            n.mention_names = mention_labels(store, m, *own);
            auto me = store.mentions_me(m.room, m.id);
            n.mentions_me = me && *me;
        }
        n.own = *own && **own == author;
        out.messages.push_back(std::move(n));
    }
    return out;
}

std::map<std::string, notify::Level>
notification_levels(state::AppState &app, store::Store &store,
                    const std::vector<notify::NewMessage> &messages) {
    std::map<std::string, notify::Level> levels;
    auto setting = store.setting(notify_setting);
    if (!setting) {
        ui_error::emit_error(readable(store, "the notification settings could not be read: " +
                                                 setting.error().message()));
        return levels;
    }
    if (*setting && !(*setting)->is_object()) {
        if (!app.notify_setting_damaged.exchange(true))
            ui_error::emit_error(
                readable(store, "the stored notification setting is not an object"));
        for (const auto &m : messages)
            levels.emplace(m.room, notify::Level::none);
        return levels;
    }
    // A null pointer stands for a setting that was never stored, and level_for receives it as
    // such.
    const nlohmann::json *value = *setting ? &**setting : nullptr;
    for (const auto &m : messages) {
        // One lookup per room, which also keeps a bad entry from being reported once for each of
        // its messages.
        if (levels.contains(m.room))
            continue;
        auto level = notify::level_for(value, m.room);
        if (!level) {
            ui_error::emit_error(readable(store, "the notification level of " + m.room_name +
                                                     " could not be used: " + level.error()));
            levels.emplace(m.room, notify::Level::none);
            continue;
        }
        levels.emplace(m.room, *level);
    }
    return levels;
}

std::vector<notify::Notification> new_notifications(state::AppState &app, state::Inner &inner) {
    if (!inner.notification_mark) {
        seed_notifications(inner);
        return {};
    }
    if (!inner.client)
        return {};
    store::Store &store = inner.client->store();
    auto fresh = collect_new_messages(store, *inner.notification_mark);
    // The mark stays where it was, so the same messages are tried again on the next pass.
    if (!fresh)
        return {};
    if (fresh->read_any && fresh->highest > *inner.notification_mark)
        inner.notification_mark = fresh->highest;
    if (fresh->messages.empty())
        return {};
    auto levels = notification_levels(app, store, fresh->messages);
    std::optional<std::string> in_view;
    bool focused = false;
    {
        // Both values are copied in one locked stretch, so they belong to the same moment and the
        // choice below runs without the mutex.
        std::lock_guard lock(app.attachments_mutex);
        in_view = app.attachments.room_in_view;
        focused = app.attachments.focused;
    }
    return notify::notifications_for(fresh->messages, levels, in_view, focused);
}

void show_notifications(host::Host &app, const std::vector<notify::Notification> &notes) {
    show_notifications(app, notes, {});
}

void show_notifications(host::Host &app, const std::vector<notify::Notification> &notes,
                        const std::vector<std::function<void()>> &opens) {
    state::AppState *state = app.app_state();
    if (notes.empty() || !state)
        return;
    std::uint32_t shown = 0;
    for (std::size_t i = 0; i < notes.size(); ++i) {
        const auto &n = notes[i];
        // The opens may be fewer than the notes or hold empty functions; such a note is shown
        // without an action.
        const bool opening = i < opens.size() && opens[i];
        if (opening ? app.show_notification_opening(n.title, n.body, opens[i])
                    : app.show_notification(n.title, n.body)) {
            ++shown;
            state->notifications_available.store(true);
        } else {
            state->notifications_available.store(false);
        }
    }
    if (shown == 0)
        return;
    // Counts the notes that were shown: three notes of which one is refused add 2.
    state->unread.fetch_add(shown);
    app.refresh_tray_tooltip();
}

NotificationStep notification_step(host::Host &app) {
    NotificationStep step;
    step.seed = [](state::Inner &inner) { seed_notifications(inner); };
    step.collect = [](state::AppState &a, state::Inner &inner) {
        return new_notifications(a, inner);
    };
    // The host is held by reference, so the step must not outlive it.
    step.show = [&app](state::AppState &, const std::vector<notify::Notification> &notes) {
        show_notifications(app, notes);
    };
    return step;
}

} // namespace commands
