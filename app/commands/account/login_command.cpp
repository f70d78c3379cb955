/*
 * Signs this computer in through the browser and decides what the result means for the local
 * store. run_login checks the account under its lock, lets go of it while the browser is open,
 * then locks again and either keeps a pending sign-up, holds the session as a pending link, or
 * brings the device online. session_outcome makes that choice from plain values, while
 * sign_in_device and finish_signup do the work and expect the caller to hold the account lock.
 * login wraps the steps, turning a failure into a UI error and announcing a success.
 */
#include "app/commands/account/login_command.h"

#include "app/commands/account/signup.h"
#include "app/common/commands.h"
#include "app/state/state.h"
#include "desktop/bridge.h"

#include <algorithm>
#include <mutex>

namespace commands {
namespace {

// A failure text after the sign-in, readable with the store when there is one.
std::string readable_if_client(state::Inner &inner, std::string text) {
    // Without a client there is no store to look names up in, so the text passes through
    // unchanged.
    if (inner.client)
        return readable(inner.client->store(), text);
    return text;
}

// After this computer's copy was removed, the sign-in makes the new store (and its key).
std::expected<void, std::string> make_store_if_absent(state::AppState &app, state::Inner &inner,
                                                      state::KeyStore &keys) {
    // Does nothing when a client exists, and also when the store is missing for another reason
    // than removal; client_mut then reports that to the caller.
    if (inner.client || !inner.store_absent)
        return {};
    auto made = state::open_store_with(app.profile, inner.server, keys);
    if (!made) {
        inner.store_failure = made.error();
        return std::unexpected(made.error());
    }
    inner.client.emplace(std::move(*made));
    // Cleared only once the client is in place, so after a failed attempt the next sign-in tries
    // to make the store again.
    inner.store_absent = false;
    return {};
}

} // namespace

// Chooses from its arguments alone and changes nothing. hold is the fallback: a session goes
// further only when the stored data clearly fits it.
SessionOutcome session_outcome(const std::optional<std::string> &own_person,
                               const std::optional<std::vector<std::uint8_t>> &stored_key,
                               std::string_view person, std::span<const std::uint8_t> account_key,
                               bool restore_unfinished, bool start_over_pending) {
    // Checked first, because an unfinished restore or start-over outweighs even a matching person
    // and key.
    if (restore_unfinished || start_over_pending)
        return SessionOutcome::hold;
    // Reads as (same person and a key is stored) ? sign_in : hold. An identity of the right person
    // without a stored account key is therefore held.
    if (own_person)
        return *own_person == person && stored_key ? SessionOutcome::sign_in : SessionOutcome::hold;
    // No identity yet, but the account key is already here and equals the session's: the setup
    // stopped part way and can be completed. A different key, or none, is held.
    if (stored_key && std::ranges::equal(*stored_key, account_key))
        return SessionOutcome::finish_setup;
    return SessionOutcome::hold;
}

std::expected<void, std::string> sign_in_device(state::Inner &inner, std::string_view nickname,
                                                const login::Session &session,
                                                bool already_signed_in) {
    auto client = client_mut(inner);
    if (!client)
        return std::unexpected(client.error());
    // A device that is already signed in skips publishing and only connects again.
    if (!already_signed_in)
        if (auto published = (*client)->publish_device(session); !published)
            return std::unexpected("this device could not be published: " +
                                   published.error().message());
    if (auto connected = (*client)->connect(); !connected)
        return std::unexpected("this device could not sign in: " + connected.error().message());
    // Recorded last, so a failed publish or connect leaves the stored nickname as it was.
    if (auto recorded = (*client)->store().set_own_nickname(nickname); !recorded)
        return std::unexpected("this device's nickname could not be recorded: " +
                               recorded.error().message());
    return {};
}

// The order counts: the identity must exist before the device is published, and the device is
// connected before its key packages go out. The first failure stops the rest, and what was stored
// before it stays.
std::expected<void, std::string> finish_signup(state::Inner &inner, std::string_view person,
                                               std::string_view nickname,
                                               const login::Session &session) {
    auto half = inner.device_half();
    if (!half)
        return std::unexpected(half.error());
    auto client = client_mut(inner);
    if (!client)
        return std::unexpected(client.error());
    auto identity = (*client)->store().identity();
    if (!identity)
        return std::unexpected("the identity could not be read: " + identity.error().message());
    // Empty when the store has no identity, which is the case when run_login picks finish_setup.
    std::optional<std::string> stored;
    if (*identity)
        stored = (*identity)->first;
    // The rule of linking this computer: a stored identity of the person stays,
    // none gives
    // "{person}/{half}", another person's is refused.
    auto to_create = signup_identity(stored, person, *half);
    if (!to_create)
        return std::unexpected(to_create.error());
    // An empty value means that the stored identity stays, so nothing is created.
    if (*to_create) {
        client = client_mut(inner);
        if (!client)
            return std::unexpected(client.error());
        if (auto made = (*client)->store().create_identity(**to_create); !made)
            return std::unexpected("this device's identity could not be made: " +
                                   made.error().message());
    }
    client = client_mut(inner);
    if (!client)
        return std::unexpected(client.error());
    if (auto recorded = (*client)->store().set_own_nickname(nickname); !recorded)
        return std::unexpected("this device's nickname could not be recorded: " +
                               recorded.error().message());
    if (auto published = (*client)->publish_device(session); !published)
        return std::unexpected("this device could not be published: " +
                               published.error().message());
    if (auto connected = (*client)->connect(); !connected)
        return std::unexpected("this device could not sign in: " + connected.error().message());
    if (auto packages = (*client)->publish_key_packages(5); !packages)
        return std::unexpected("the key packages could not be published: " +
                               packages.error().message());
    return {};
}

namespace {

// The command's steps. Every return releases the account lock first, so that
// the caller makes the error (which notes it for fault reports) and emits
// "changed" without holding it.
std::expected<void, std::string> run_login(state::AppState &app, std::string_view provider,
                                           const Opener &open, const login::WaitTimes &times,
                                           state::KeyStore &keys) {
    // Checked before the lock and the browser, so a refused provider has no effect.
    if (auto accepted = login_test_subject(provider); !accepted)
        return std::unexpected(accepted.error());
    state::Account &account = *app.account;
    std::string server;
    {
        auto lock = commands::lock_account(account);
        state::Inner &inner = account.inner;
        if (inner.backup_running)
            return std::unexpected(std::string("a backup is running; try again in a moment"));
        // No client and no removed copy means that the store failed to open; signing in cannot
        // mend that, so its error is given at once.
        if (!inner.client && !inner.store_absent)
            return std::unexpected(store_error(inner));
        if (inner.pending_signup)
            return std::unexpected(
                std::string("a sign-up is already waiting; finish it or restart the app"));
        // Copied while locked, because the browser step below runs without the lock and must not
        // read inner.
        server = inner.server;
    }

    // The person may take minutes in the browser: no lock is held meanwhile.
    auto result = browser_login(open, server, provider, times);
    if (!result) {
        // The lock is taken again just to make the text readable, since that goes through the
        // store in inner.
        auto lock = commands::lock_account(account);
        return std::unexpected(readable_if_client(account.inner, result.error()));
    }

    auto lock = commands::lock_account(account);
    state::Inner &inner = account.inner;
    // Done before the result is looked at, so that a new sign-up finds a store as well as a
    // returning person.
    if (auto made = make_store_if_absent(app, inner, keys); !made)
        return std::unexpected(made.error());
    auto restore_unfinished = state::read_restore_unfinished(app.profile);
    if (!restore_unfinished)
        return std::unexpected(restore_unfinished.error());

    // The account does not exist yet. The token and e-mail are kept for the sign-up to go on with,
    // and an older pending link is dropped along with its message.
    if (auto *signup = std::get_if<login::LoginResult::Signup>(&result->value)) {
        inner.pending_signup =
            state::PendingSignup{std::string(provider), signup->token, signup->email};
        inner.status_message.reset();
        inner.pending_link.reset();
        return {};
    }

    // Relies on a result being either a Signup or a Session; with a further alternative, std::get
    // would throw here.
    const login::Session &session = std::get<login::Session>(result->value);
    auto client = client_mut(inner);
    if (!client)
        return std::unexpected(client.error());
    store::Store &store = (*client)->store();
    auto identity = store.identity();
    if (!identity)
        return std::unexpected("this device's identity could not be read: " +
                               identity.error().message());
    // Only the person part is kept: the identity "{person}/{half}" gives "{person}", which can be
    // compared with the session's person.
    std::optional<std::string> own_person;
    if (*identity)
        own_person = std::string(person_of((*identity)->first));
    auto stored_key = store.account_key_public();
    if (!stored_key)
        return std::unexpected("the account key could not be read: " +
                               stored_key.error().message());
    auto start_over = store.start_over_pending();
    if (!start_over)
        return std::unexpected("the start-over state could not be read: " +
                               start_over.error().message());
    // Refused before session_outcome is asked, so a session of another person never replaces the
    // pending link.
    if (own_person && *own_person != session.person)
        return std::unexpected(
            std::string("this computer is already set up for a different person"));

    std::expected<void, std::string> done;
    switch (session_outcome(own_person, *stored_key, session.person, session.account_key,
                            *restore_unfinished, *start_over)) {
    // Holding counts as success: the session is stored for a later decision, the note explains it,
    // and the account shows as neither signed in nor connected.
    case SessionOutcome::hold:
        inner.pending_link = state::PendingLink{session.person, session.token, session.nickname,
                                                session.account_key};
        inner.status_message = account_exists_note;
        inner.signed_in = false;
        inner.connected = false;
        return {};
    case SessionOutcome::sign_in:
        inner.status_message.reset();
        inner.pending_link.reset();
        // Passes the flag as it stood before this login, which decides whether the device is
        // published again.
        done = sign_in_device(inner, session.nickname, session, inner.signed_in);
        break;
    case SessionOutcome::finish_setup:
        inner.status_message.reset();
        inner.pending_link.reset();
        done = finish_signup(inner, session.person, session.nickname, session);
        break;
    }
    if (!done)
        return std::unexpected(readable_if_client(inner, done.error()));
    // Set only after all steps succeeded. On a failure both flags keep their earlier values,
    // though the pending link and message are already cleared.
    inner.signed_in = true;
    inner.connected = true;
    return {};
}

} // namespace

dispatcher::Result login(state::AppState &app, std::string_view provider, const Opener &open,
                         const login::WaitTimes &times, state::KeyStore *keys) {
    // Declared outside the if, because keys may point into it until run_login has returned. A
    // caller that passes its own key store leaves it empty.
    std::optional<state::OsKeyStore> os_keys;
    if (!keys)
        keys = &os_keys.emplace(state::OsKeyStore::for_profile(app.profile));
    if (auto done = run_login(app, provider, open, times, *keys); !done)
        return std::unexpected(ui_error::UiError(std::move(done.error())));
    desktop::emit("changed", "null");
    return nullptr;
}

void bind_login_command(dispatcher::Dispatcher &dispatcher,
                        const std::shared_ptr<state::AppState> &app) {
    // The handler holds its own shared pointer, so the state lives at least as long as the
    // binding.
    dispatcher.bind("login", [app](const dispatcher::Args &args) {
        return login(*app, args.text("provider"));
    });
}

} // namespace commands
