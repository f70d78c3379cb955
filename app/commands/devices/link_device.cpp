/*
 * Links this computer to an account with a code typed by the person. The work runs in three
 * stages: under the account lock the relay client is taken out and the linking mark set, then the
 * link runs on the client's store with no lock held, then the lock is taken again to put the
 * outcome in. The mark stands for that whole gap, and is cleared in the same hold of the lock that
 * installs the new client or reopens the old store. Failures travel as plain sentences and become
 * a UI error only at the command itself.
 */
#include "app/commands/devices/link_device.h"

#include "app/common/commands.h"
#include "app/state/device.h"
#include "app/state/state.h"
#include "core/net/new_device_link.h"
#include "core/records/utf8.h"
#include "desktop/bridge.h"

#include <algorithm>
#include <mutex>

namespace commands {

// With nothing stored, person "ann" and half "ab12" give "ann/ab12".
std::expected<std::optional<std::string>, std::string>
link_identity(const std::optional<std::string> &stored, std::string_view person,
              std::string_view half) {
    if (stored) {
        // Only the person is compared. A stored identity of the same person is kept even if its
        // half differs from `half`, so the store's identity is not replaced.
        if (person_of(*stored) == person)
            return std::nullopt;
        return std::unexpected(
            std::string("this computer is already set up for a different person"));
    }
    return std::string(person) + "/" + std::string(half);
}

std::expected<LinkIdentity, std::string>
decide_link_identity(store::Store &store, std::string_view person, std::string_view half) {
    // Two layers of result: the outer one fails when the store cannot be read, the inner one is
    // empty when the store has no identity yet. Only the second may lead to making one.
    auto held = store.identity();
    if (!held)
        return std::unexpected("this device's identity could not be read: " +
                               held.error().message());
    std::optional<std::string> stored;
    if (*held)
        stored = (*held)->first;
    auto to_create = link_identity(stored, person, half);
    if (!to_create)
        return std::unexpected(to_create.error());
    if (*to_create)
        return LinkIdentity{std::move(**to_create), true};
    // link_identity asks for no new identity only when a stored one matched, so `stored` has a
    // value here.
    return LinkIdentity{std::move(*stored), false};
}

std::string link_run_error(net::Error error) {
    if (const auto *link = error.link_error();
        link && link->kind() == linking::LinkError::Kind::WrongCodeOrTampered)
        return "the code was wrong; get a new one on your other device";
    return "linking failed: " + error.message();
}

namespace {

// Compares with '0' to '9' directly, so digits of other scripts and the locale play no part.
// "012345" passes, as the code stays text and keeps its leading zero; "12345" and "12 456" do not.
bool six_ascii_digits(std::string_view code) {
    return code.size() == 6 &&
           std::ranges::all_of(code, [](char c) { return c >= '0' && c <= '9'; });
}

// The link itself, with no lock held. The store is this function's own: however it ends, the
// store is closed by the time it returns.
std::expected<net::Client, std::string> run_link(store::Store store, const std::string &person,
                                                 const std::string &half, const std::string &server,
                                                 const std::string &session,
                                                 const std::string &code,
                                                 const LinkDeviceOptions &options) {
    auto decided = decide_link_identity(store, person, half);
    if (!decided)
        return std::unexpected(decided.error());
    // Has to come before with_code, which takes the store over. A store that already carries the
    // person's identity skips this step.
    if (decided->to_create)
        if (auto made = store.create_identity(decided->identity); !made)
            return std::unexpected("this device's identity could not be made: " +
                                   made.error().message());

    login::Session signed_in;
    signed_in.token = session;
    signed_in.person = person;
    auto link = net::NewDeviceLink::with_code(std::move(store), server, std::move(signed_in), code);
    if (!link)
        return std::unexpected("the link could not start: " + link.error().message());
    // An empty std::function throws when called, so the hook is tested first.
    if (options.prepare)
        options.prepare(*link);
    // run is called on an rvalue and uses the link up; a further attempt needs a new link built
    // from a store.
    auto client = std::move(*link).run(device::shown_name(half));
    if (!client)
        return std::unexpected(link_run_error(std::move(client.error())));
    return std::move(*client);
}

} // namespace

// The client and the mark are touched only after the last refusal, so a refused call leaves both
// as they were.
std::expected<TakenAccount, std::string> take_account_for_link(state::Account &account,
                                                               const LinkRefusals &texts) {
    auto lock = commands::lock_account(account);
    state::Inner &inner = account.inner;
    // Tested first because a running link has the client out: a later test would report a store
    // error instead of the link in progress.
    if (inner.linking)
        return std::unexpected(std::string(texts.linking));
    if (inner.backup_running)
        return std::unexpected(std::string("a backup is running; try again in a moment"));
    if (!inner.pending_link)
        return std::unexpected(std::string(texts.no_login));
    if (inner.pending_link->person.empty())
        return std::unexpected(std::string("the login did not name a person"));
    auto half = inner.device_half();
    if (!half)
        return std::unexpected(half.error());
    if (!inner.client)
        return std::unexpected(store_error(inner));
    // The client is moved out, but the pending link's fields are copied. The login therefore
    // survives a failed link and can be used for another try.
    TakenAccount taken{std::move(*inner.client),
                       inner.pending_link->person,
                       inner.pending_link->session,
                       inner.server,
                       std::move(*half),
                       inner.pending_link->nickname,
                       inner.pending_link->account_key};
    // A moved-from optional still counts as filled. Without the reset, other commands that test
    // `inner.client` would go on to use an emptied client.
    inner.client.reset();
    inner.linking = true;
    return taken;
}

// Needs the account lock. The checks are set before the client enters the account, and an earlier
// store failure is dropped because a working client now replaces it.
void install_linked_client(state::Inner &inner, net::Client client) {
    state::set_checks(client);
    inner.client.emplace(std::move(client));
    inner.store_failure.reset();
    inner.pending_link.reset();
    inner.status_message.reset();
    inner.signed_in = true;
    inner.connected = true;
}

// Needs the account lock, and the store handed to the link must be closed by now; run_link sees to
// that by owning it.
std::string reopen_after_failure(const std::filesystem::path &profile, state::Inner &inner,
                                 state::KeyStore *keys, const std::string &error) {
    // Storage for the default key store, declared out here so that it outlives the `if` and `keys`
    // stays valid for the open below.
    std::optional<state::OsKeyStore> os_keys;
    if (!keys)
        keys = &os_keys.emplace(state::OsKeyStore::for_profile(profile));
    auto reopened = state::open_store_with(profile, inner.server, *keys);
    if (reopened) {
        inner.client.emplace(std::move(*reopened));
        inner.store_failure.reset();
    } else {
        // No client and a recorded reason go together, so that later commands can tell why the
        // account has no store.
        inner.client.reset();
        inner.store_failure = reopened.error();
    }
    inner.signed_in = false;
    inner.connected = false;
    // Making the text readable needs an open store; without one the error goes back unchanged.
    return inner.client ? readable(inner.client->store(), error) : error;
}

std::expected<void, std::string> announce_linked(const std::filesystem::path &profile,
                                                 std::string_view done) {
    // The result is kept until "changed" is out: the link has already happened, so the page must
    // refresh even when the setting could not be cleared. `done` then opens the sentence, as in
    // "this computer is linked, but the app's restore setting could not be cleared: …".
    auto cleared = state::write_restore_unfinished(profile, false);
    desktop::emit("changed", "null");
    if (!cleared)
        return std::unexpected(
            std::string(done) +
            ", but the app's restore setting could not be cleared: " + cleared.error());
    return {};
}

std::expected<void, std::string> link_new_device(state::AppState &app, std::string_view typed,
                                                 const LinkDeviceOptions &options) {
    // Trimmed before the check, so " 123456 " is accepted. A bad code is refused here, before the
    // account is touched.
    const std::string code(utf8::trim(typed));
    if (!six_ascii_digits(code))
        return std::unexpected(std::string("the code is exactly six digits"));

    auto taken = take_account_for_link(*app.account,
                                       {"this computer is already linking; wait for it to finish",
                                        "no login is waiting to be linked; log in first"});
    if (!taken)
        return std::unexpected(taken.error());

    // Minutes may pass here; the linking mark keeps everything else off the account.
    store::Store store = std::move(taken->client).into_store();
    auto linked = run_link(std::move(store), taken->person, taken->half, taken->server,
                           taken->session, code, options);

    {
        // From here to the end of the block the mark is cleared and the outcome put in under one
        // hold of the mutex, so nobody sees the mark down while the client is still out for the
        // link.
        std::lock_guard lock(app.account->mutex);
        state::Inner &inner = app.account->inner;
        inner.linking = false;
        if (!linked)
            return std::unexpected(
                reopen_after_failure(app.profile, inner, options.keys, linked.error()));
        install_linked_client(inner, std::move(*linked));
    }
    // Outside the block because the event is to be sent with the account lock released.
    return announce_linked(app.profile, "this computer is linked");
}

dispatcher::Result link_device(state::AppState &app, std::string_view code,
                               const LinkDeviceOptions &options) {
    if (auto done = link_new_device(app, code, options); !done)
        return std::unexpected(ui_error::UiError(std::move(done.error())));
    return nullptr;
}

void bind_link_device(dispatcher::Dispatcher &dispatcher,
                      const std::shared_ptr<state::AppState> &app) {
    // The options stay at their defaults: the desktop's own key store and no hook before the run.
    dispatcher.bind("link_device",
                    with_app(app, [](state::AppState &app, const dispatcher::Args &args) {
                        return link_device(app, args.text("code"));
                    }));
}

} // namespace commands
