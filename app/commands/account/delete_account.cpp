/*
 * Erases an account at the relay together with this computer's copy, or just the copy once this
 * computer is signed out. A deletion checks the account under its lock, frees the lock for the
 * browser login, then takes it back and checks again before anything is destroyed. The relay's
 * deletion comes before the local one, so a refusal there leaves the local data in place. Both
 * ways end in the same clean-up, which changes the shared account state and needs the lock.
 * Cancelling goes through an atomic flag instead, so it reaches a deletion that is still waiting.
 */
#include "app/commands/account/delete_account.h"

#include "app/common/commands.h"
#include "app/state/state.h"
#include "crypto/crypto.h"
#include "desktop/bridge.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <system_error>
#include <variant>
#include <vector>

namespace commands {

namespace fs = std::filesystem;

// What is already removed stays removed when a later step fails: if store.db-wal cannot go,
// store.db is gone and the folders are untouched. A second call passes over what is gone and
// carries on from there.
std::expected<void, std::string> remove_store_files(const fs::path &profile) {
    for (const char *name : {"store.db", "store.db-wal", "store.db-shm"}) {
        std::error_code ec;
        fs::remove(profile / name, ec);
        if (ec)
            return std::unexpected(std::string("the file ") + name +
                                   " could not be removed: " + ec.message());
    }
    for (const char *name : {"agents", "agent-runs", "files"}) {
        std::error_code ec;
        fs::remove_all(profile / name, ec);
        if (ec)
            return std::unexpected(std::string("the folder ") + name +
                                   " could not be removed: " + ec.message());
    }
    return {};
}

namespace {

// Looked for anywhere inside the text of the relay's error, so that wording decides whether a
// failed request counts as a finished deletion.
constexpr std::string_view deleted_mark = "the account was deleted";
constexpr const char *cancelled_text = "the deletion was cancelled; nothing was deleted";

// Set by delete_account_cancel: the deletion waiting for its sign-in ends there.
std::atomic<bool> deletion_cancelled{false};

// Why the account cannot be deleted right now; none when nothing holds it. Asked before the
// browser sign-in and again once the lock is taken back after it, since the sign-in can take
// minutes with the lock free.
std::optional<std::string> holds_account(const state::Inner &inner) {
    if (inner.linking)
        return "this computer is already linking or starting over; wait for it to finish";
    if (inner.backup_running)
        return "a backup is running; try again in a moment";
    if (!inner.agents_running.empty())
        return "an agent is answering right now; delete your account once it has finished";
    if (!inner.agents_syncing.empty())
        return "an agent is syncing; try again in a moment";
    // A missing client refuses too, with the store's error, so code that passes this check may use
    // inner.client.
    if (!inner.client)
        return store_error(inner);
    return std::nullopt;
}

// The two fields are independent: when the relay confirmed but the clean-up failed, answer is an
// error and deleted is true.
struct Outcome {
    std::expected<nlohmann::ordered_json, std::string> answer;
    bool deleted = false; // the relay confirmed: "changed" is due, whatever followed
};

Outcome fail(std::string text) {
    return {std::unexpected(std::move(text)), false};
}

// This computer's copy of the account removed, its store key too, with the account lock held:
// the clean-up error, none when every file went. No new store is made until a sign-in needs
// one; when something could not be removed, what is left is opened again.
std::optional<std::string> clear_this_computer(const fs::path &profile, state::Inner &inner,
                                               state::KeyStore &keys) {
    // The client goes first because the store is reached through it, and the store's files are
    // about to be removed.
    inner.client.reset();
    inner.agent_clients.clear();
    inner.agents_signed_in.clear();
    inner.agent_retry.clear();
    inner.agent_failures.clear();

    // Each step runs only when the one before it succeeded. The key goes last: if the files cannot
    // be removed, it is still there to open what is left.
    std::optional<std::string> cleanup;
    if (auto removed = remove_store_files(profile); !removed)
        cleanup = removed.error();
    else if (auto written = state::write_restore_unfinished(profile, false); !written)
        cleanup = written.error();
    else if (auto gone = keys.remove(); !gone)
        cleanup = gone.error();

    // An old failure is forgotten here and set again only when reopening fails. store_absent
    // becomes true only after a full clean-up.
    inner.store_failure.reset();
    inner.store_absent = !cleanup;
    if (cleanup) {
        auto reopened = state::open_store_with(profile, inner.server, keys);
        if (reopened)
            inner.client.emplace(std::move(*reopened));
        else
            inner.store_failure = reopened.error();
    }
    // These flags fall even when the clean-up failed and the old store is open again; the pending
    // sign-up, link and message are kept in that case.
    inner.signed_in = false;
    inner.connected = false;
    inner.signed_out = false;
    if (!cleanup) {
        inner.pending_signup.reset();
        inner.pending_link.reset();
        inner.status_message.reset();
    }
    return cleanup;
}

// The steps up to the answer; the lock is released on every return.
Outcome run(state::AppState &app, std::string_view provider, const Opener &open,
            const login::WaitTimes &times, state::KeyStore &keys) {
    if (auto accepted = login_test_subject(provider); !accepted)
        return fail(accepted.error());
    state::Account &account = *app.account;
    std::string server;
    {
        // The block ends the lock before the browser opens; the server is copied out because the
        // account state may change once the lock is free.
        auto lock = commands::lock_account(account);
        if (auto held = holds_account(account.inner))
            return fail(std::move(*held));
        server = account.inner.server;
    }

    // The person may take minutes in the browser: no lock is held meanwhile.
    deletion_cancelled = false;
    // The flag was cleared just above, so a cancel left over from before this wait does not end
    // the new deletion.
    auto signed_in = browser_login(open, server, provider, times);
    // Asked before the login's own result: a cancelled login reports the cancellation and not its
    // error, and a login that succeeded just as the cancel arrived still deletes nothing. The
    // exchange also clears the flag.
    if (deletion_cancelled.exchange(false))
        return fail(cancelled_text);
    if (!signed_in) {
        auto lock = commands::lock_account(account);
        state::Inner &inner = account.inner;
        return fail(inner.client ? readable(inner.client->store(), signed_in.error())
                                 : signed_in.error());
    }

    auto lock = commands::lock_account(account); // held to the end but for a sign-in
    state::Inner &inner = account.inner;
    // Null when the login holds something other than a session; refusal then answers as for
    // another person's login.
    const auto *session = std::get_if<login::Session>(&signed_in->value);
    // Nothing holds the account and the login is for its person; looked at again after a
    // sign-in, which lets the account go meanwhile.
    auto refusal = [&]() -> std::optional<std::string> {
        if (auto held = holds_account(inner))
            return held;
        auto identity = inner.client->store().identity();
        if (!identity)
            return "this device's identity could not be read: " + identity.error().message();
        if (!*identity)
            return "this computer is not signed in";
        if (!session || session->person != person_of((*identity)->first))
            return "that login is for another account; nothing was deleted";
        return std::nullopt;
    };
    if (auto refused = refusal())
        return fail(std::move(*refused));
    if (auto connected = connect_if_needed(lock); !connected)
        return fail(connected.error());
    if (auto refused = refusal())
        return fail(std::move(*refused));
    auto client = client_mut(inner);
    if (!client)
        return fail(client.error());
    // Rooms come before the account itself, so a failure here returns before the account's
    // deletion is requested. Skipped rooms do not stop the deletion; they are listed in the answer
    // with their reason.
    auto skipped = (*client)->delete_account_rooms();
    if (!skipped)
        return fail(note_if_dead(inner, skipped.error().message()));

    client = client_mut(inner);
    if (!client)
        return fail(client.error());
    // The names are read now because the store that holds them is removed further down. A name
    // that cannot be read ends the command before the account is deleted; a room without one gets
    // its text from unnamed_room.
    nlohmann::ordered_json views = nlohmann::ordered_json::array();
    for (const net::RoomSkipped &room : *skipped) {
        auto name = (*client)->store().room_name(room.room);
        if (!name)
            return fail("the name of a skipped room could not be read: " + name.error().message());
        nlohmann::ordered_json view;
        view["room"] = name->value_or(unnamed_room(room.room));
        view["reason"] = room.reason;
        views.push_back(std::move(view));
    }
    nlohmann::ordered_json answer;
    answer["skipped"] = std::move(views);

    client = client_mut(inner);
    if (!client)
        return fail(client.error());
    // An error that carries the mark is treated like a success and goes on to the clean-up. Any
    // other error stops here with the local copy intact.
    if (auto deleted = (*client)->delete_account(*session); !deleted) {
        const std::string text = deleted.error().message();
        if (text.find(deleted_mark) == std::string::npos)
            return fail(note_if_dead(inner, "your account was not deleted: " + text));
    }

    // The account is gone at the relay: from here on "changed" is due.
    auto cleanup = clear_this_computer(app.profile, inner, keys);
    const std::string sorry = "your account was deleted, but this computer's data could not be "
                              "removed: ";
    if (cleanup)
        return {std::unexpected(sorry + *cleanup), true};
    if (inner.store_failure)
        return {std::unexpected(sorry + *inner.store_failure), true};
    return {std::move(answer), true};
}

} // namespace

// When no key store is passed, os_keys owns the default one and keys points into it, so os_keys
// must live until run has returned. The event goes out after run, when the lock is free again, and
// also when the answer is an error after a confirmed deletion.
dispatcher::Result delete_account(state::AppState &app, std::string_view provider,
                                  const Opener &open, const login::WaitTimes &times,
                                  state::KeyStore *keys) {
    std::optional<state::OsKeyStore> os_keys;
    if (!keys)
        keys = &os_keys.emplace(state::OsKeyStore::for_profile(app.profile));
    Outcome outcome = run(app, provider, open, times, *keys);
    if (outcome.deleted)
        desktop::emit("changed", "null");
    if (!outcome.answer)
        return std::unexpected(ui_error::UiError(std::move(outcome.answer.error())));
    return std::move(*outcome.answer);
}

dispatcher::Result delete_account_cancel() {
    // The flag is raised before the logins are cancelled, so run finds it set when its
    // browser_login returns because of this.
    deletion_cancelled = true;
    cancel_browser_logins();
    return nullptr;
}

// Sends no request to the relay: the signed_out mark is what permits the removal. A refusal before
// the clean-up emits nothing, while a failed clean-up still emits, since part of the data may be
// gone. The inner block frees the lock before the event.
dispatcher::Result remove_this_copy(state::AppState &app, state::KeyStore *keys) {
    std::optional<state::OsKeyStore> os_keys;
    if (!keys)
        keys = &os_keys.emplace(state::OsKeyStore::for_profile(app.profile));
    std::optional<std::string> failure;
    {
        auto lock = commands::lock_account(*app.account);
        state::Inner &inner = app.account->inner;
        if (inner.linking)
            return refuse("this computer is already linking or starting over; wait for it to "
                          "finish");
        if (inner.backup_running)
            return refuse("a backup is running; try again in a moment");
        if (!inner.agents_running.empty() || !inner.agents_syncing.empty())
            return refuse("an agent is still at work on this computer; try again in a moment");
        if (!inner.signed_out)
            return refuse("this computer is still signed in to your account; nothing was "
                          "removed");
        failure = clear_this_computer(app.profile, inner, *keys);
        if (!failure)
            failure = inner.store_failure;
    }
    // What was removed is gone whatever failed after it.
    desktop::emit("changed", "null");
    if (failure)
        return refuse("this computer's copy could not be removed: " + *failure);
    return nullptr;
}

void bind_delete_account(dispatcher::Dispatcher &dispatcher,
                         const std::shared_ptr<state::AppState> &app) {
    // Bound without the app, since cancelling touches just the flag and the browser logins.
    dispatcher.bind("delete_account_cancel",
                    [](const dispatcher::Args &) { return delete_account_cancel(); });
    dispatcher.bind("remove_this_copy",
                    with_app(app, [](state::AppState &app, const dispatcher::Args &) {
                        return remove_this_copy(app);
                    }));
    dispatcher.bind("delete_account",
                    with_app(app, [](state::AppState &app, const dispatcher::Args &args) {
                        return delete_account(app, args.text("provider"));
                    }));
}

} // namespace commands
