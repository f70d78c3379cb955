/*
 * Brings an existing account's history onto this computer from a folder backup, once a browser
 * sign-in is waiting as the pending link. The page first lists places or picks a folder, which is
 * remembered in the account state, and then sends back a place id and a backup name that are
 * resolved to a directory again. The restore itself has three parts: checks and taking the client
 * out under the account lock, the long work without it, and installing the result or reopening the
 * store under the lock again. Between the two locked parts the linking flag keeps other commands
 * away, and a mark saved in the profile outlives a stop of the program.
 */
#include "app/commands/account/restore_commands.h"

#include "app/commands/account/dropbox_places.h"
#include "app/commands/devices/link_device.h"
#include "app/common/commands.h"
#include "app/state/device.h"
#include "app/state/state.h"
#include "core/backup/folder.h"
#include "core/backup/restore.h"
#include "core/net/login.h"
#include "core/net/own_store.h"

#include <mutex>
#include <system_error>

namespace commands {

namespace {

// Also a keyword: restore_choice_dir compares a place with it before looking through the Dropbox
// places, so the listing and the lookup must use the same id.
constexpr const char *restore_picked_id = "picked";
constexpr const char *restore_empty_backup =
    "this backup holds no history yet: it was turned on, but no backup was written into it; "
    "nothing was restored";

// The path stays unset here, which keeps "path" out of the JSON of Dropbox places;
// restore_picked_place fills it in afterwards.
RestorePlace restore_place_of(std::string id, std::string name,
                              const std::filesystem::path &folder) {
    return {std::move(id), std::move(name), list_backups_view(folder), std::nullopt};
}

RestorePlace restore_picked_place(const std::filesystem::path &folder) {
    RestorePlace place =
        restore_place_of(restore_picked_id, backup_folder::folder_display_name(folder), folder);
    place.path = backup_folder::path_text(folder);
    return place;
}

// The name comes from the page and is joined to a folder path, so separators and ".." are refused
// to keep it a single path component. "laptop" passes; "a/b", "a\b" and "../a" do not, and neither
// does "a..b", since ".." is refused anywhere.
bool restore_name_ok(std::string_view name) {
    return !name.empty() && name.find('/') == std::string_view::npos &&
           name.find('\\') == std::string_view::npos && name.find("..") == std::string_view::npos;
}

} // namespace

nlohmann::ordered_json to_json(const RestoreBackup &backup) {
    nlohmann::ordered_json j;
    j["deviceName"] = backup.device_name;
    j["folderName"] = backup.folder_name;
    j["at"] = backup.at ? nlohmann::ordered_json(*backup.at) : nlohmann::ordered_json(nullptr);
    j["bytes"] = backup.bytes;
    return j;
}

nlohmann::ordered_json to_json(const RestorePlace &place) {
    nlohmann::ordered_json j;
    j["id"] = place.id;
    j["name"] = place.name;
    // Set to an array before the loop, so that a place without backups gives [] and not null.
    j["backups"] = nlohmann::ordered_json::array();
    for (const RestoreBackup &b : place.backups)
        j["backups"].push_back(to_json(b));
    if (place.path)
        j["path"] = *place.path;
    return j;
}

nlohmann::ordered_json to_json(const RestoreListing &listing) {
    nlohmann::ordered_json j;
    j["places"] = nlohmann::ordered_json::array();
    for (const RestorePlace &p : listing.places)
        j["places"].push_back(to_json(p));
    if (listing.dropbox_error)
        j["dropboxError"] = *listing.dropbox_error;
    if (listing.picked)
        j["picked"] = to_json(*listing.picked);
    return j;
}

std::vector<RestoreBackup> list_backups_view(const std::filesystem::path &folder) {
    const std::vector<backup_folder::FoundBackup> found = backup_folder::list_backups(folder);
    std::vector<std::string> names;
    names.reserve(found.size());
    for (const auto &f : found)
        names.push_back(f.device_name);
    // All names go in together because the shown form of one can depend on the others. The loop
    // below pairs results by position, so shown_names has to return one name for each input, in
    // the same order.
    const std::vector<std::string> shown = device::shown_names(names);
    std::vector<RestoreBackup> view;
    view.reserve(found.size());
    for (std::size_t i = 0; i < found.size(); ++i)
        view.push_back({shown[i], found[i].folder_name, found[i].time, found[i].size});
    return view;
}

std::size_t backups_in(const std::filesystem::path &folder) {
    return backup_folder::list_backups(folder).size();
}

dispatcher::Result restore_list(state::Account &account) {
    std::lock_guard lock(account.mutex);
    RestoreListing listing;
    // An unreadable Dropbox does not end the listing: its error text goes into the answer and the
    // picked folder is still offered.
    if (auto places = dropbox_places(); !places) {
        listing.dropbox_error = places.error().message();
    } else {
        for (const DropboxPlace &p : *places)
            listing.places.push_back(restore_place_of(p.id, p.name, p.folder));
    }
    // Only the path is remembered. The folder is read again for each listing, so backups added or
    // removed since it was picked show up.
    if (const auto &picked = account.inner.restore_choice)
        listing.picked = restore_picked_place(*picked);
    return to_json(listing);
}

dispatcher::Result restore_pick_folder(state::Account &account, desktop::Dialogs &dialogs) {
    // The result has three cases: an error, no folder because the person cancelled, and a path.
    // The first two return before restore_choice is written, so an earlier choice stays.
    auto chosen = pick_folder_dialog(dialogs);
    if (!chosen)
        return refuse(chosen.error());
    if (!*chosen)
        return refuse("no folder was chosen");
    // The folder is read before locking, so a slow disk does not hold up other commands; the lock
    // covers just the assignment.
    RestorePlace place = restore_picked_place(**chosen);
    {
        std::lock_guard lock(account.mutex);
        account.inner.restore_choice = (*chosen)->string();
    }
    return to_json(place);
}

std::expected<std::filesystem::path, std::string> restore_choice_dir(const state::Inner &inner,
                                                                     std::string_view place,
                                                                     std::string_view folder_name) {
    if (!restore_name_ok(folder_name))
        return std::unexpected(std::string("that backup was not named correctly"));
    std::filesystem::path base;
    if (place == restore_picked_id) {
        if (!inner.restore_choice)
            return std::unexpected(std::string("choose a folder to restore from first"));
        base = *inner.restore_choice;
    } else {
        // The id may come from an older listing, so the places are read again and the id has to be
        // among them now.
        auto places = dropbox_places();
        if (!places)
            return std::unexpected(places.error().message());
        const DropboxPlace *found = nullptr;
        for (const DropboxPlace &p : *places)
            if (p.id == place) {
                found = &p;
                break;
            }
        if (!found)
            return std::unexpected(std::string("that Dropbox folder is gone"));
        base = found->folder;
    }
    // The base may itself be a backup folder, in which case the result need not end in the name
    // asked for. Picking the folder "laptop-1" and asking for "laptop-2" is caught by the
    // comparison below, where restoring the wrong device's backup would otherwise follow.
    const std::filesystem::path dir =
        backup_folder::backup_folder_in(base, std::string(folder_name));
    // A backup folder chosen itself answers for its own name only.
    if (dir.filename() != std::filesystem::path(std::string(folder_name)))
        return std::unexpected(std::string("that backup was not named correctly"));
    return dir;
}

std::expected<net::Client, std::string>
restore_new_device(net::Client client, std::string_view person, std::string_view session,
                   std::string_view half, std::string_view server,
                   const std::filesystem::path &folder, const backup::RecoveryKey &key) {
    // Takes the store out of the client for good. From here it is owned by this function, first
    // directly and then through the new client, so each early return closes it and the caller can
    // open it from disk again.
    store::Store store = std::move(client).into_store();
    auto decided = decide_link_identity(store, person, half);
    if (!decided)
        return std::unexpected(decided.error());
    // An identity that already fits is kept; one is created only when decide_link_identity asks
    // for it. This happens while the store is still held directly, before a client is built on it.
    if (decided->to_create)
        if (auto made = store.create_identity(decided->identity); !made)
            return std::unexpected("this device's identity could not be made: " +
                                   made.error().message());
    auto made = net::Client::make(std::move(store), server, net::own_store_services());
    if (!made)
        return std::unexpected(made.error().message());
    net::Client restored = std::move(*made);
    state::set_checks(restored);

    auto report = backup_folder::restore_from_folder(restored.store(), folder, key.bytes());
    if (!report)
        return std::unexpected(report.error().message());
    // Notes report things that did not stop the import, so they are queued for the person and the
    // restore goes on.
    for (std::string &note : report->notes)
        restored.queue_error_notice(std::move(note));

    // Only the person and the token are carried over from the waiting sign-in; the other fields
    // keep their defaults. This step comes after the import, so it works on a store that already
    // holds the restored history.
    login::Session signed_in;
    signed_in.person = std::string(person);
    signed_in.token = std::string(session);
    if (auto back = net::restore_after_login(restored, signed_in); !back)
        return std::unexpected(back.error().message());
    return restored;
}

dispatcher::Result restore_from_backup(state::AppState &app, std::string_view typed,
                                       std::string_view place, std::string_view folder_name,
                                       state::KeyStore *keys) {
    // Parsed before the lock and before any state is touched, so a mistyped key costs nothing and
    // the waiting sign-in can be used for another try.
    auto key = backup::RecoveryKey::parse(typed);
    if (!key)
        return refuse(key.error().message());

    std::string person, session, server, half;
    std::filesystem::path folder;
    std::optional<net::Client> client;
    {
        std::lock_guard lock(app.account->mutex);
        state::Inner &inner = app.account->inner;
        if (inner.linking)
            return refuse("this computer is already linking or restoring; wait for it to finish");
        if (inner.backup_running)
            return refuse("a backup is running; try again in a moment");
        if (!inner.pending_link)
            return refuse("no login is waiting to be restored; log in first");
        if (inner.pending_link->person.empty())
            return refuse("the login did not name a person");
        auto dir = restore_choice_dir(inner, place, folder_name);
        if (!dir)
            return refuse(dir.error());
        // With an error code the check does not throw: a folder that cannot be examined counts as
        // gone, like one that was deleted.
        std::error_code ec;
        if (!std::filesystem::is_directory(*dir, ec))
            return refuse("that backup folder is gone; choose it again");
        // A backup turned on but never written holds no history: it is said before anything
        // here changes. A head that does not open is left to the restore to report.
        if (auto head = backup_folder::open_head(*dir, key->bytes());
            head && head->last_piece == 0) {
            crypto::wipe(head->account_key.data(), head->account_key.size());
            return refuse(restore_empty_backup);
        }
        folder = std::move(*dir);
        // Copied out, because the work after this block runs without the lock and must not read
        // the account state.
        server = inner.server;
        person = inner.pending_link->person;
        session = inner.pending_link->session;
        auto own_half = inner.device_half();
        if (!own_half)
            return refuse(own_half.error());
        half = std::move(*own_half);
        // Saved before the client is taken away. If the program stops during the restore, the next
        // status call finds the mark and leads back to the login instead of showing a half-filled
        // store as ready.
        if (auto marked = state::write_restore_unfinished(app.profile, true); !marked)
            return refuse(marked.error());
        if (!inner.client)
            return refuse(store_error(inner));
        // Moving out of an optional leaves it engaged, so it is reset to make the account visibly
        // without a client. The linking flag is set in the same locked section, so no other
        // command sees the missing client without its reason.
        client.emplace(std::move(*inner.client));
        inner.client.reset();
        inner.linking = true;
    }

    // Reading the backup and the relay's requests run without the lock, under the linking mark.
    auto restored =
        restore_new_device(std::move(*client), person, session, half, server, folder, *key);
    // Drops the moved-from client before the failure path below may open the same store again.
    client.reset();
    {
        std::lock_guard lock(app.account->mutex);
        state::Inner &inner = app.account->inner;
        // Cleared on success and failure alike; left set, it would make later restores and server
        // changes refuse.
        inner.linking = false;
        if (!restored)
            return refuse(reopen_after_failure(app.profile, inner, keys, restored.error()));
        install_linked_client(inner, std::move(*restored));
        // Set in the same locked section as the new client, so whoever sees the restored account
        // also sees where its files come from.
        inner.restore_files_from = folder.string();
    }
    // Runs after the lock is released. A failure here is reported although the restored client is
    // already installed.
    if (auto announced = announce_linked(app.profile, "the restore finished"); !announced)
        return refuse(announced.error());
    return nullptr;
}

void bind_restore_commands(dispatcher::Dispatcher &dispatcher,
                           const std::shared_ptr<state::AppState> &app) {
    dispatcher.bind("restore_list", with_app(app, [](state::AppState &a, const dispatcher::Args &) {
                        return restore_list(*a.account);
                    }));
    dispatcher.bind("restore_from_backup",
                    with_app(app, [](state::AppState &a, const dispatcher::Args &args) {
                        // No key store is passed, so the default null selects the desktop's own.
                        return restore_from_backup(a, args.text("key"), args.text("place"),
                                                   args.text("folderName"));
                    }));
}

void bind_restore_pick_folder(dispatcher::Dispatcher &dispatcher,
                              const std::shared_ptr<state::AppState> &app,
                              desktop::Dialogs &dialogs) {
    dispatcher.bind("restore_pick_folder",
                    with_app(app, [&dialogs](state::AppState &a, const dispatcher::Args &) {
                        return restore_pick_folder(*a.account, dialogs);
                    }));
}

} // namespace commands
