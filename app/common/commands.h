// What every command shares: reaching the account's relay client with the standard refusals,
// waiting while a backup or a long task holds the account, signing in before first use, noticing
// a dead connection, readable error texts, labels of people and rooms, small encodings, the
// clock, stating a room's name into the room and the folder picker.
#pragma once

#include "app/common/dispatcher.h"
#include "app/state/state.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace desktop {
class Dialogs;
}

namespace commands {

// ---- the account's relay client (the caller holds the account lock) ----

// The relay client, or the refusal: "a backup is running; try again in a moment", then "busy;
// try again in a moment", then the store-open failure or "the local store is not open".
std::expected<net::Client *, std::string> client_mut(state::Inner &inner);
// The same steps, for commands that only read.
std::expected<net::Client *, std::string> client_ref(state::Inner &inner);
// Why the account's store is not open: the kept failure, else "the local store is not open".
std::string store_error(const state::Inner &inner);

// Locks the account and, while the backup or busy mark is set, lets go, sleeps 50 ms and locks
// again; gives the held lock. Never sleeps holding it; waits without bound.
state::AccountLock wait_for_client(state::Account &account);

// Locks the account for a command. While a background pass has the relay client lent for a short
// relay step (busy mark set, no client), lets go and waits for it to come back, at most about 90 s
// (past the relay's reply time-out); gives the held lock.
state::AccountLock lock_account(state::Account &account);

// Locks the account again after transfers made without the lock. While the relay client is out
// and the backup or busy mark is set, lets go, sleeps 50 ms and locks again, as wait_for_client
// does, until the client is back or neither mark is set; gives the held lock. A caller that
// finds no client then knows it is gone for good.
state::AccountLock lock_after_transfers(state::Account &account);

// Runs `read` on the account state for a command that only reads this device's stores: on the
// account itself when its lock is free and no backup or long task holds it, else at once on the
// account's read side (the state as last released, over reading connections of the stores), so
// that a read never waits behind a relay request, a sign-in or a transfer. Waits for the lock as
// wait_for_client does only while the read side has nothing to read from.
template <class Read> auto read_account(state::Account &account, Read &&read) {
    {
        state::AccountLock lock(account.mutex, std::try_to_lock);
        if (lock && !account.inner.backup_running && !account.inner.busy)
            return read(account.inner);
    }
    {
        std::lock_guard reading(account.reads.reading);
        if (account.refresh_view())
            return read(account.reads.view);
    }
    auto lock = wait_for_client(account);
    return read(account.inner);
}

// Whether the connected mark is set, without signing in: false for a set-up device that is not
// signed in; the refusals of client_mut, the store's status errors or "this device is not set
// up yet; log in first" otherwise.
std::expected<bool, std::string> signed_in_or_set_up(state::Inner &inner);
// After a command that left its work waiting for the relay: unless signed in, the change loop
// is asked to sign in at once. The caller holds the account lock.
void reconnect_soon(state::Account &account);
// How a sign-in of sign_in_unlocked ended when it did not fail.
enum class SignInEnd {
    adopted,   // its connection was taken in and the connected mark set
    connected, // the account was signed in meanwhile: its connection was dropped
    replaced,  // the account's store or client changed meanwhile: its connection was dropped
    under_way, // another sign-in runs: nothing was tried
};

// Signs the account's client in without holding the account while the relay is waited on: the
// request is opened with `lock` held, the connection with it let go, the lock is taken again as
// lock_after_transfers does, and the connection is taken in only while the account still has
// the same store and is not connected. One runs at a time per account: it is marked under way
// meanwhile, and those waiting for it are woken at its end. Needs the client; `lock` holds the
// account on entry and on return, but was let go meanwhile. Fails with the sign-in's error
// (the account being as it was).
net::Result<SignInEnd> sign_in_unlocked(state::AccountLock &lock);

// Signs the client in unless the connected mark is set: refusals of client_mut, the store's
// status errors, "this device is not set up yet; log in first" without an account, or "this
// device could not sign in: {}" made readable. Signs in with sign_in_unlocked, or, while another
// sign-in is under way, waits for its outcome without the lock (its failure gives the same
// refusal). `lock` holds the account on entry and on return; when a sign-in was needed it was
// let go meanwhile, so what the caller read from the account before may have changed, and the
// commands called meanwhile may have run first.
std::expected<void, std::string> connect_if_needed(state::AccountLock &lock);
// connect_if_needed, then client_mut or client_ref: the frame most commands open with.
std::expected<net::Client *, std::string> connected_client(state::AccountLock &lock);
std::expected<net::Client *, std::string> connected_reader(state::AccountLock &lock);

// A command's failure with this text.
dispatcher::Result refuse(std::string text);

// After a failed relay operation: clears the connected mark when the client is dead, and gives
// the text made readable with the client's store (unchanged without a client).
std::string note_if_dead(state::Inner &inner, std::string text);

// ---- texts for people and rooms ----

struct PersonLabel {
    std::string name;
    std::optional<std::string> nickname;
    bool operator==(const PersonLabel &) const = default;
};

// The text with this account's id and the ids of people with a pinned nickname replaced by
// their labels (no room), then scrubbed. Never fails.
std::string readable(store::Store &store, std::string_view text);

// How a person is shown (in the room when one is given): the room or display name, else the
// pinned nickname, else "unknown person"; with the nickname. Fails with the failed read's text.
std::expected<PersonLabel, std::string>
person_label(store::Store &store, std::optional<std::string_view> room, std::string_view person);

// A command that runs body(app, args) while the app lives, holding it only weakly; once it is
// gone the call fails with "the app is shutting down".
template <class Body>
dispatcher::Command with_app(const std::shared_ptr<state::AppState> &app, Body body) {
    return [weak = std::weak_ptr<state::AppState>(app),
            body = std::move(body)](const dispatcher::Args &args) -> dispatcher::Result {
        auto held = weak.lock();
        if (!held)
            return std::unexpected(ui_error::UiError("the app is shutting down"));
        return body(*held, args);
    };
}

// This device's full identity; "this device's identity could not be read: {}" or "this device
// has no identity yet".
std::expected<std::string, std::string> own_identity(store::Store &store);
// This account's person id; "this device's identity could not be read: {}" or "this device has
// no identity yet".
std::expected<std::string, std::string> own_person(store::Store &store);
// The same, none when the device has no identity yet.
std::expected<std::optional<std::string>, std::string> own_person_or_none(store::Store &store);

// The identity's text before its first "/" (all of it without one).
std::string_view person_of(std::string_view identity);

// The room's stored name (even when empty), else unnamed_room; "the name of {} could not be
// read: {}".
std::expected<std::string, std::string> room_label(store::Store &store, std::string_view room);

// "Unnamed room ({})" with the id's first 8 characters (all of a shorter id).
std::string unnamed_room(std::string_view room);

// ---- encodings and the clock ----

std::string hex(std::span<const std::uint8_t> bytes);
// None for an odd length or a character outside 0-9, a-f, A-F; the empty text gives no bytes.
std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text);
// Standard alphabet, padded.
std::string base64(std::span<const std::uint8_t> bytes);

// Milliseconds since 1970; "the clock is before 1970: {}".
std::expected<std::int64_t, std::string> now_ms();

// ---- rooms ----

// Queues a room record with the name and description for the room and syncs that room. A
// failure at the sync leaves the record in the outbox for a later sync.
std::expected<void, std::string> state_room_in_core(net::Client &client, std::string_view room,
                                                    std::string_view name,
                                                    std::optional<std::string_view> description);

// ---- folders ----

// A native folder picker: the chosen local folder, none when cancelled, "the chosen folder could
// not be used: {}", or "the folder picker closed unexpectedly". Blocks; not on the main thread.
std::expected<std::optional<std::filesystem::path>, std::string>
pick_folder_dialog(desktop::Dialogs &dialogs);

// The backup folder picker's answer.
struct PickedFolder {
    std::string folder_name;
    bool same_disk = false;
    std::string path; // the whole path, lossy UTF-8, for the page to show
};
// {"folderName":…,"sameDisk":…,"path":…} in that order.
nlohmann::ordered_json to_json(const PickedFolder &picked);

} // namespace commands
