/*
 * Turns a sign-up that a provider login left waiting into a working first device. Input is checked
 * before the account lock is taken; then the store is inspected, the relay creates the account,
 * and the identity, nickname, device, connection, key packages and display name follow in that
 * order, each step relying on the one before. The shared state is app.account->inner, whose
 * pending sign-up is cleared only after the last step, so an earlier failure leaves it in place.
 * The string helpers at the top touch no state.
 */
#include "app/commands/account/signup.h"

#include "app/common/commands.h"
#include "app/state/state.h"
#include "core/store/profile.h"
#include "desktop/bridge.h"

#include <mutex>

namespace commands {
namespace {

constexpr std::string_view blanks = " \t\n\r\f\v";

// Gives a view into s, so the result lives no longer than the text behind it. Text of blanks alone
// gives an empty view.
std::string_view trim_blanks(std::string_view s) {
    auto start = s.find_first_not_of(blanks);
    if (start == std::string_view::npos)
        return {};
    // For " ab " the first non-blank is at 1 and the last at 2, so 2 - 1 + 1 = 2 characters are
    // kept.
    return s.substr(start, s.find_last_not_of(blanks) - start + 1);
}

std::string_view drop_trailing_slashes(std::string_view s) {
    while (s.ends_with('/'))
        s.remove_suffix(1);
    return s;
}

} // namespace

// "relay/join/AB12/ " is trimmed, cut after "/join/" to "AB12/", and ends as "AB12". Text without
// "/join/" is taken as the code itself.
std::string invitation_code(std::string_view typed) {
    std::string_view text = trim_blanks(typed);
    // The link's last "/join/" is looked for before the slashes at the end go, so
    // that a link that ends in "/join/" gives no code rather than the link
    // itself.
    constexpr std::string_view join = "/join/";
    if (auto at = text.rfind(join); at != std::string_view::npos)
        text = text.substr(at + join.size());
    return std::string(drop_trailing_slashes(text));
}

std::expected<std::optional<std::string>, std::string>
signup_identity(const std::optional<std::string> &stored, std::string_view person,
                std::string_view half) {
    if (!stored)
        return std::string(person) + "/" + std::string(half);
    // The person is the part before the first '/', so "ann/x1" belongs to "ann". Without a '/',
    // find gives npos and the whole text is the person.
    std::string_view of = std::string_view(*stored).substr(0, stored->find('/'));
    if (of == person)
        return std::nullopt;
    return std::unexpected(std::string("this computer is already set up for a different person"));
}

namespace {

// The command's steps; every return releases the account lock first.
std::expected<void, std::string> run_signup(state::AppState &app, std::string_view display_name,
                                            std::string_view nickname,
                                            const std::optional<std::string> &invitation) {
    // The checked name is kept and is what gets saved in the last step, not the text as typed.
    auto name = profile::check_name(display_name);
    if (!name)
        return std::unexpected(name.error());
    if (!login::valid_nickname(nickname))
        return std::unexpected(
            std::string("the nickname must be 2-24 lower-case letters, digits, '-' or '_', "
                        "starting with a letter, then a dot and three digits"));

    // Held to the end, across the sign-up request and every relay exchange.
    auto lock = commands::lock_account(*app.account);
    state::Inner &inner = app.account->inner;
    if (!inner.pending_signup)
        return std::unexpected(std::string("no sign-up is waiting; log in with a provider first"));
    // Token and server are copies, so the request below does not depend on these fields of inner
    // staying as they are.
    const std::string token = inner.pending_signup->token;
    const std::string server = inner.server;
    auto half = inner.device_half();
    if (!half)
        return std::unexpected(half.error());
    auto client = client_mut(inner);
    if (!client)
        return std::unexpected(client.error());
    store::Store &store = (*client)->store();

    auto identity = store.identity();
    if (!identity)
        return std::unexpected("the identity could not be read: " + identity.error().message());
    // Refused before anything is asked of the relay. An identity made by an earlier run that
    // failed in a later step also ends here, and the user is told to log in.
    if (*identity)
        return std::unexpected(std::string("this computer is already set up for an "
                                           "account; log in with it instead"));

    // An account key left by an earlier attempt is used again.
    auto account_key = store.account_key_public();
    if (!account_key)
        return std::unexpected("the account key could not be read: " +
                               account_key.error().message());
    // The outer expected holds a read failure, the inner optional a missing key. Only a missing
    // key leads to a new one; a failed read has already returned, so it can't cause a second key
    // to be made.
    if (!*account_key) {
        if (auto made = store.create_account_key(); !made)
            return std::unexpected("the account key could not be made: " + made.error().message());
        account_key = store.account_key_public();
        if (!account_key)
            return std::unexpected("the account key could not be read: " +
                                   account_key.error().message());
        if (!*account_key)
            return std::unexpected(std::string("the account key is missing after it was made"));
    }

    // Stays none when no invitation was given and also when it shrinks to nothing, as with "  " or
    // "/", so the relay is never handed an empty code.
    std::optional<std::string> code;
    if (invitation)
        if (auto c = invitation_code(*invitation); !c.empty())
            code = std::move(c);

    // From here on error texts pass through readable with the store; the failures above go out as
    // they are.
    auto readable_error = [&](std::string text) { return std::unexpected(readable(store, text)); };
    auto session = login::signup(server, token, nickname, **account_key, code);
    if (!session)
        return readable_error("the sign-up did not finish: " + session.error().message());

    // The person is first known from the relay's answer, so only now can the identity be compared
    // or named.
    identity = store.identity();
    if (!identity)
        return readable_error("the identity could not be read: " + identity.error().message());
    std::optional<std::string> stored;
    if (*identity)
        stored = (*identity)->first;
    auto to_create = signup_identity(stored, session->person, *half);
    if (!to_create)
        return readable_error(to_create.error());
    // None means the stored identity already fits and nothing is written; otherwise the text is
    // "person/half".
    if (*to_create)
        if (auto made = store.create_identity(**to_create); !made)
            return readable_error("this device's identity could not be made: " +
                                  made.error().message());
    if (auto recorded = store.set_own_nickname(session->nickname); !recorded)
        return readable_error("this device's nickname could not be recorded: " +
                              recorded.error().message());
    // The device is published with the session from the sign-up before connect signs it in; the
    // key packages and the name then go out through the same client.
    if (auto published = (*client)->publish_device(*session); !published)
        return readable_error("this device could not be published: " + published.error().message());
    if (auto connected = (*client)->connect(); !connected)
        return readable_error("this device could not sign in: " + connected.error().message());
    if (auto packages = (*client)->publish_key_packages(5); !packages)
        return readable_error("the key packages could not be published: " +
                              packages.error().message());
    if (auto saved = (*client)->set_display_name(*name); !saved)
        return readable_error("your name could not be saved: " + saved.error().message());

    // Reached only when each step above succeeded, still under the lock, so other holders of the
    // lock see the signed-in state and the cleared leftovers together.
    inner.signed_in = true;
    inner.connected = true;
    inner.pending_signup.reset();
    inner.pending_link.reset();
    inner.status_message.reset();
    return {};
}

} // namespace

dispatcher::Result signup(state::AppState &app, std::string_view display_name,
                          std::string_view nickname, const std::optional<std::string> &invitation) {
    if (auto done = run_signup(app, display_name, nickname, invitation); !done)
        return std::unexpected(ui_error::UiError(std::move(done.error())));
    // run_signup has returned and with it the lock is gone, so the event goes out without it, and
    // not at all after a failure.
    desktop::emit("changed", "null");
    return nullptr;
}

void bind_signup_commands(dispatcher::Dispatcher &dispatcher,
                          const std::shared_ptr<state::AppState> &app) {
    // The captured shared_ptr keeps the state alive for as long as the binding exists.
    dispatcher.bind("signup", [app](const dispatcher::Args &args) {
        return signup(*app, args.text("displayName"), args.text("nickname"),
                      args.text_or_null("invitation"));
    });
    dispatcher.bind("suggest_digits", [](const dispatcher::Args &) { return suggest_digits(); });
}

dispatcher::Result suggest_digits(const login::RandomSource &random) {
    auto digits = login::suggest_digits(random);
    if (!digits)
        return std::unexpected(ui_error::UiError(digits.error().message()));
    return nlohmann::json(*digits);
}

} // namespace commands
