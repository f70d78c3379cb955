/*
 * Carries out the app's backup commands: reporting the state, choosing a folder, turning the
 * backup on or off, making a new recovery key and writing a backup at once. The commands work on
 * the account's shared Inner state under the account lock. The two slow jobs, writing a backup and
 * sending the sealed key, move the client out of Inner, set backup_running and let the lock go,
 * then put both back. A new key first rests in the store as a pending setting; the flush sends it
 * to the server and deletes it once the server's version is noted. The bind functions at the end
 * connect the commands to the dispatcher by name.
 */
#include "app/commands/account/backup_commands.h"

#include "app/commands/account/dropbox_places.h"
#include "app/common/commands.h"
#include "app/state/state.h"
#include "core/backup/folder.h"
#include "core/backup/restore.h"
#include "core/backup/writing.h"
#include "core/net/fields.h"
#include "core/records/quoted.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <system_error>

namespace commands {

// The setting is read and removed here under one constant and kept by the engine under the other.
// If they differed, a pending key would never be found and sent.
static_assert(pending_backup_key_setting == backup_folder::pending_key_setting);

namespace {

constexpr const char *backup_cmd_busy = "a backup is running; try again in a moment";
constexpr const char *backup_cmd_share_failed =
    "the recovery key could not be shared with your other devices: ";

// Builds the complete text, prefix included, because the flush compares it with the last one shown
// to avoid repeating itself.
std::string backup_cmd_share_text(net::Client &client, const std::string &error) {
    return readable(client.store(), backup_cmd_share_failed + error);
}

// Declared ahead because backup_cmd_key_answer needs it. The lock comes by reference, as the
// function releases it and takes it again.
std::optional<std::string> backup_cmd_flush_locked(state::AppState &app,
                                                   std::unique_lock<state::AccountMutex> &lock);

// The answer with the new key, whose sealed setting the engine kept pending with it, and the
// failure of the send that follows. The lock is held from making the key on, so the change
// loop cannot send it first and report its failure where this answer misses it.
dispatcher::Result backup_cmd_key_answer(state::AppState &app,
                                         std::unique_lock<state::AccountMutex> &lock,
                                         std::optional<std::string> key) {
    // The flush comes back with the lock held whichever way it ends, so the unlock below is always
    // matched.
    auto failure = backup_cmd_flush_locked(app, lock);
    lock.unlock();
    // A failed send does not turn the answer into a refusal: the key has been made by then and the
    // user must still get it, so the failure travels beside it.
    return to_json(BackupTurnedOn{std::move(key), std::move(failure)});
}

} // namespace

// Absent values leave their key out, with one exception: lastAt is always present and is null when
// no time is known.
nlohmann::ordered_json to_json(const BackupStatus &status) {
    nlohmann::ordered_json j;
    j["on"] = status.on;
    if (status.place)
        j["place"] = *status.place;
    if (status.folder_name)
        j["folderName"] = *status.folder_name;
    j["lastAt"] =
        status.last_at ? nlohmann::ordered_json(*status.last_at) : nlohmann::ordered_json(nullptr);
    j["bytes"] = status.bytes;
    if (status.stop) {
        nlohmann::ordered_json stop;
        stop["reason"] = status.stop->reason;
        stop["at"] = status.stop->at;
        j["stop"] = std::move(stop);
    }
    if (status.holds) {
        nlohmann::ordered_json holds;
        holds["messages"] = status.holds->messages;
        holds["rooms"] = status.holds->rooms;
        holds["files"] = status.holds->files;
        holds["at"] = status.holds->at;
        j["holds"] = std::move(holds);
    }
    if (status.writing)
        j["writing"] = *status.writing;
    // Set to an array before the loop, so that no folders gives [] and not null or a missing key.
    j["dropboxFolders"] = nlohmann::ordered_json::array();
    for (const DropboxFolder &f : status.dropbox_folders) {
        nlohmann::ordered_json folder;
        folder["kind"] = f.kind;
        folder["name"] = f.name;
        j["dropboxFolders"].push_back(std::move(folder));
    }
    if (status.dropbox_error)
        j["dropboxError"] = *status.dropbox_error;
    j["sameDisk"] = status.same_disk;
    j["warning"] = status.warning;
    return j;
}

nlohmann::ordered_json to_json(const BackupTurnedOn &answer) {
    // Made an object from the start, because with neither field set a default value would be
    // written as null instead of {}.
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    if (answer.key)
        j["key"] = *answer.key;
    if (answer.setting_error)
        j["settingError"] = *answer.setting_error;
    return j;
}

// The modification time of the backup's head file in milliseconds since 1970, or nothing when it
// cannot be read or lies before 1970.
std::optional<std::int64_t> head_written_at(const std::filesystem::path &dir) {
    std::error_code ec;
    const auto written = std::filesystem::last_write_time(backup_folder::head_path(dir), ec);
    if (ec)
        return std::nullopt;
    // The file clock may count from another epoch than 1970, so the time is converted to the
    // system clock before it is used as a number.
    const auto since = std::chrono::file_clock::to_sys(written);
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(since.time_since_epoch()).count();
    if (ns < 0)
        return std::nullopt;
    // Whole seconds and the rest are converted apart, and what is below a millisecond is cut off.
    // For example 1'700'000'000'123'456'789 ns gives 1'700'000'000'000 + 123 = 1'700'000'000'123
    // ms.
    return ns / 1'000'000'000 * 1000 + ns % 1'000'000'000 / 1'000'000;
}

// Has three outcomes: an error when the store fails or the value is damaged, an empty optional
// when nothing is pending, and otherwise the decoded bytes.
std::expected<std::optional<std::vector<std::uint8_t>>, std::string>
pending_backup_key(store::Store &store) {
    auto value = store.local_setting(pending_backup_key_setting);
    if (!value)
        return std::unexpected(value.error().message());
    if (!*value)
        return std::nullopt;
    // A value that is not a string becomes an empty optional, just like text that is not base64,
    // so one check below reports both as damaged.
    auto bytes = (*value)->is_string() ? net::b64_decode((*value)->get<std::string>())
                                       : std::optional<std::vector<std::uint8_t>>();
    if (!bytes)
        return std::unexpected(std::string("the pending backup.key setting is damaged"));
    return std::move(*bytes);
}

// Takes the account lock itself and holds it only to borrow and return the client, so the account
// can still be read during a long write. It does not ask whether the backup is on; back_up_now
// does that before calling.
std::expected<void, std::string> write_folder_backup(state::AppState &app, std::int64_t now) {
    auto lock = commands::lock_account(*app.account);
    state::Inner &inner = app.account->inner;
    // Tested before the client, because a running backup has taken the client out; the other order
    // would report a store error instead of "busy".
    if (inner.backup_running)
        return std::unexpected(std::string(backup_cmd_busy));
    if (!inner.client)
        return std::unexpected(store_error(inner));
    net::Client client = std::move(*inner.client);
    // A moved-from optional still counts as holding a value, so it is emptied by hand for others
    // to see that the client is away.
    inner.client.reset();
    inner.backup_running = true;
    lock.unlock();

    std::atomic<std::int64_t> &progress = app.account->backup_written;
    // From 0 upwards this is the number of bytes written so far, and -1 means no backup is being
    // written. backup_status_of relies on the sign.
    progress = 0;
    auto written = backup_folder::write_backup(client.store(), now, [&](std::uint64_t bytes) {
        progress = static_cast<std::int64_t>(bytes);
    });
    progress = -1;

    lock.lock();
    std::optional<std::string> failure;
    // The text is made while the client is still in this function, since the next step moves it
    // away.
    if (!written)
        failure = readable(client.store(),
                           "the backup could not be written: " + written.error().message());
    inner.client = std::move(client); // a client put there meanwhile is dropped
    inner.backup_running = false;
    if (failure)
        return std::unexpected(std::move(*failure));
    // Reached only after a successful write, so a failure leaves the earlier error in place.
    inner.last_backup_error.reset();
    return {};
}

// For callers that do not hold the account lock; backup_cmd_key_answer, which does, calls the
// locked form directly.
std::optional<std::string> flush_backup_setting(state::AppState &app) {
    auto lock = commands::lock_account(*app.account);
    return backup_cmd_flush_locked(app, lock);
}

namespace {

// flush_backup_setting with the account lock held; it is let go only while the request runs.
std::optional<std::string> backup_cmd_flush_locked(state::AppState &app,
                                                   std::unique_lock<state::AccountMutex> &lock) {
    state::Inner &inner = app.account->inner;
    // When the client is offline or in use, nothing is sent and nothing is reported. The pending
    // setting stays in the store for a later call.
    if (!inner.connected || inner.backup_running || inner.busy || !inner.client)
        return std::nullopt;
    auto pending = pending_backup_key(inner.client->store());
    std::optional<std::string> error;
    if (!pending) {
        // A setting that cannot be read is reported the same way as a failed send, though no
        // request is made.
        error = pending.error();
    } else if (!*pending) {
        return std::nullopt;
    } else {
        net::Client client = std::move(*inner.client);
        inner.client.reset();
        // Uses the backup's own flag, so a backup or another new key is refused while the request
        // is under way.
        inner.backup_running = true;
        lock.unlock();

        ::json::Sorted body = ::json::Sorted::object();
        body["name"] = std::string(backup_folder::key_setting);
        body["body"] = net::b64(**pending);
        // Each step below runs only if the one before it succeeded. The pending setting is removed
        // last, so a failure anywhere keeps it for another try.
        auto reply = client.request("putSetting", std::move(body));
        if (!reply) {
            error = reply.error().message();
        } else if (auto ok = reply->ok(); !ok) {
            error = ok.error().message();
        } else if (auto version = net::field_u64(**ok, "version"); !version) {
            // An accepted request without a version still counts as a failure, since there is
            // nothing to note in the store.
            error = net::Error::protocol("putSetting answered without a version").message();
        } else if (auto noted = client.store().note_setting_version(*version); !noted) {
            error = noted.error().message();
        } else if (auto removed = client.store().remove_local_setting(pending_backup_key_setting);
                   !removed) {
            error = removed.error().message();
        }

        lock.lock();
        // Marking the account as not connected makes the next flush stop at its first check
        // instead of using a dead client.
        if (client.is_dead())
            inner.connected = false;
        // Has to come before the error text is built below, which reads the store through
        // inner.client.
        inner.client = std::move(client);
        inner.backup_running = false;
    }
    if (!error) {
        // Forgetting the shown text lets the same failure be reported again if it returns after a
        // success.
        inner.key_share_error_shown.reset();
        return std::nullopt;
    }
    std::string text = backup_cmd_share_text(*inner.client, *error);
    // The same failure is told once. No text therefore means "nothing new to say" and does not
    // prove that the key was sent.
    if (inner.key_share_error_shown == text)
        return std::nullopt;
    inner.key_share_error_shown = text;
    return text;
}

// A setting or state that cannot be read refuses the whole answer, while trouble in finding the
// Dropbox folders is only noted inside it.
dispatcher::Result backup_status_of(state::AppState &app, state::Inner &inner) {
    auto client = client_ref(inner);
    if (!client)
        return refuse(client.error());
    store::Store &st = (*client)->store();
    auto on = backup_folder::folder_backup_on(st);
    if (!on)
        return refuse("the backup setting could not be read: " + on.error().message());
    auto chosen = backup_folder::chosen_folder(st);
    if (!chosen)
        return refuse("the backup folder could not be read: " + chosen.error().message());

    BackupStatus status;
    status.on = *on;
    if (*on) {
        auto dir = backup_folder::backup_dir(st);
        if (!dir)
            return refuse("the backup folder could not be read: " + dir.error().message());
        // Without a backup folder yet, the last time stays empty and the size keeps its default.
        if (*dir) {
            status.last_at = head_written_at(**dir);
            status.bytes = backup_folder::backup_bytes(**dir);
        }
        auto stop = backup_folder::last_error(st);
        if (!stop)
            return refuse("the recorded backup failure could not be read: " +
                          stop.error().message());
        if (*stop)
            status.stop = BackupStop{(*stop)->first, (*stop)->second};
        auto state = backup_folder::read_state(st);
        if (!state)
            return refuse("the backup folder could not be read: " + state.error().message());
        // A held_at of 0 stands for no piece written yet. Then holds stays empty, and the warning
        // below is raised if the account has just one device.
        if (*state && (*state)->held_at != 0)
            status.holds = BackupHolds{(*state)->held_messages, (*state)->held_rooms,
                                       (*state)->held_files, (*state)->held_at};
        // The counter changes while a backup runs, so it is read once and the tested number is the
        // one reported.
        if (const std::int64_t written = app.account->backup_written; written >= 0)
            status.writing = static_cast<std::uint64_t>(written);
    }
    if (auto places = dropbox_places(); places) {
        for (const DropboxPlace &p : *places)
            status.dropbox_folders.push_back({p.kind, p.name});
    } else {
        status.dropbox_error = places.error().message();
    }
    if (*on && *chosen) {
        const std::filesystem::path folder(**chosen);
        // Both names start as the folder's own. If the folder is exactly one of the Dropbox
        // folders, place changes to that one's name and folder_name stays.
        status.folder_name = backup_folder::folder_display_name(folder);
        status.place = status.folder_name;
        if (auto places = dropbox_places(); places)
            for (const DropboxPlace &p : *places)
                if (p.folder == folder) {
                    status.place = p.name;
                    break;
                }
        // When the disks cannot be compared, the answer is false, so the user is not told of a
        // shared disk on a guess.
        status.same_disk = backup_folder::same_disk(folder, app.profile).value_or(false);
    }
    // Nothing is backed up until a piece holding the history is written.
    status.warning = !status.holds && inner.own_device_count == 1u;
    return to_json(status);
}

} // namespace

dispatcher::Result backup_status(state::AppState &app) {
    // A read of this device's store and the backup folder: it answers during a backup too.
    return read_account(*app.account, [&](state::Inner &inner) -> dispatcher::Result {
        return backup_status_of(app, inner);
    });
}

// Only remembers the choice; nothing is backed up until backup_turn_on uses it. A new choice
// replaces the old one.
dispatcher::Result backup_pick_folder(state::AppState &app, desktop::Dialogs &dialogs) {
    // The dialog can stay open for long, so it runs before the lock is taken.
    auto chosen = pick_folder_dialog(dialogs);
    if (!chosen)
        return refuse(chosen.error());
    if (!*chosen)
        return refuse("no folder was chosen");
    PickedFolder picked{backup_folder::folder_display_name(**chosen),
                        backup_folder::same_disk(**chosen, app.profile).value_or(false),
                        backup_folder::path_text(**chosen)};
    {
        std::lock_guard lock(app.account->mutex);
        app.account->inner.backup_folder_choice = (*chosen)->string();
    }
    return to_json(picked);
}

// No kind, or an empty one, means the folder from backup_pick_folder; "personal" and "business"
// mean that Dropbox folder.
dispatcher::Result backup_turn_on(state::AppState &app, const std::optional<std::string> &kind) {
    auto now = now_ms();
    if (!now)
        return refuse(now.error());
    const bool picked = !kind || kind->empty();
    if (!picked && *kind != "personal" && *kind != "business")
        return refuse("unknown Dropbox account " + quoted::quote(*kind));

    auto lock = commands::lock_account(*app.account);
    state::Inner &inner = app.account->inner;
    if (inner.backup_running)
        return refuse(backup_cmd_busy);
    auto client = client_mut(inner);
    if (!client)
        return refuse(client.error());
    store::Store &st = (*client)->store();
    auto on = backup_folder::folder_backup_on(st);
    if (!on)
        return refuse("the backup setting could not be read: " + on.error().message());
    if (*on)
        return refuse("backup is already on; turn it off or make a new recovery key");
    std::filesystem::path folder;
    if (picked) {
        if (!inner.backup_folder_choice)
            return refuse("choose a folder for the backup first");
        folder = *inner.backup_folder_choice;
    } else {
        auto places = dropbox_places();
        if (!places)
            return refuse(places.error().message());
        // Points into the list, which ends with this block, so the folder is copied out before
        // then.
        const DropboxPlace *found = nullptr;
        for (const DropboxPlace &p : *places)
            if (p.kind == *kind) {
                found = &p;
                break;
            }
        // The list is read afresh, so a folder that an earlier status offered may be gone by now.
        if (!found)
            return refuse("that Dropbox folder is no longer there");
        folder = found->folder;
    }
    auto turned = backup_folder::turn_folder_backup_on(st, folder, *now);
    if (!turned)
        return refuse(
            readable(st, "the backup could not be turned on: " + turned.error().message()));
    // The choice is used up, even if a Dropbox folder was taken, so turning on again later needs a
    // new one. The last time and error belong to the earlier backup.
    inner.backup_folder_choice.reset();
    inner.last_backup_at.reset();
    inner.last_backup_error.reset();
    // Only a newly sealed key has to be sent. Clearing the shown text makes sure a failure to send
    // this one is reported.
    if (turned->sealed_key)
        inner.key_share_error_shown.reset();
    // The lock is handed over still held, and the flush lets it go only for the request.
    return backup_cmd_key_answer(app, lock, std::move(turned->recovery_key));
}

dispatcher::Result backup_turn_off(state::AppState &app) {
    auto lock = commands::lock_account(*app.account);
    state::Inner &inner = app.account->inner;
    auto client = client_mut(inner);
    if (!client)
        return refuse(client.error());
    // The store is changed first; if that fails, the remembered time and error stay as they were.
    if (auto off = backup_folder::turn_folder_backup_off((*client)->store()); !off)
        return refuse("the backup could not be turned off: " + off.error().message());
    inner.last_backup_at.reset();
    inner.last_backup_error.reset();
    return nullptr;
}

dispatcher::Result backup_new_recovery_key(state::AppState &app) {
    auto lock = commands::lock_account(*app.account);
    state::Inner &inner = app.account->inner;
    if (inner.backup_running)
        return refuse(backup_cmd_busy);
    auto client = client_mut(inner);
    if (!client)
        return refuse(client.error());
    auto made = backup_folder::new_recovery_key((*client)->store());
    if (!made)
        return refuse("a new recovery key could not be made: " + made.error().message());
    inner.last_backup_at.reset();
    // Sharing this key may fail with the same words as the last one, and the user must hear of it
    // again.
    inner.key_share_error_shown.reset();
    return backup_cmd_key_answer(app, lock, std::move(made->recovery_key));
}

dispatcher::Result back_up_now(state::AppState &app) {
    {
        // The checks have a scope of their own so that the lock is released before
        // write_folder_backup takes it. Another backup can start in between, which is why that
        // function tests backup_running again.
        auto lock = commands::lock_account(*app.account);
        state::Inner &inner = app.account->inner;
        if (inner.backup_running)
            return refuse(backup_cmd_busy);
        auto client = client_ref(inner);
        if (!client)
            return refuse(client.error());
        auto on = backup_folder::folder_backup_on((*client)->store());
        if (!on)
            return refuse("the backup setting could not be read: " + on.error().message());
        if (!*on)
            return refuse("the backup is off");
    }
    auto now = now_ms();
    if (!now)
        return refuse(now.error());
    if (auto written = write_folder_backup(app, *now); !written)
        return refuse(written.error());
    return nullptr;
}

void bind_backup_commands(dispatcher::Dispatcher &dispatcher,
                          const std::shared_ptr<state::AppState> &app) {
    dispatcher.bind("backup_status",
                    with_app(app, [](state::AppState &a, const dispatcher::Args &) {
                        return backup_status(a);
                    }));
    dispatcher.bind("backup_turn_on",
                    with_app(app, [](state::AppState &a, const dispatcher::Args &args) {
                        return backup_turn_on(a, args.text_or_null("dropboxKind"));
                    }));
    dispatcher.bind("backup_turn_off",
                    with_app(app, [](state::AppState &a, const dispatcher::Args &) {
                        return backup_turn_off(a);
                    }));
    dispatcher.bind("backup_new_recovery_key",
                    with_app(app, [](state::AppState &a, const dispatcher::Args &) {
                        return backup_new_recovery_key(a);
                    }));
    dispatcher.bind("back_up_now", with_app(app, [](state::AppState &a, const dispatcher::Args &) {
                        return back_up_now(a);
                    }));
}

// Kept apart from the other bindings because this command also needs the dialogs. They are
// captured by reference, so they must live as long as the binding can be called.
void bind_backup_pick_folder(dispatcher::Dispatcher &dispatcher,
                             const std::shared_ptr<state::AppState> &app,
                             desktop::Dialogs &dialogs) {
    dispatcher.bind("backup_pick_folder",
                    with_app(app, [&dialogs](state::AppState &a, const dispatcher::Args &) {
                        return backup_pick_folder(a, dialogs);
                    }));
}

} // namespace commands
