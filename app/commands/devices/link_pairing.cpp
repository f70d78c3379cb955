/*
 * Lets this device bring a new one into the account. Showing a code or a QR picture opens a
 * pairing at the relay and keeps it as the account's link session; cancelling, approving or
 * declining takes that session out again and clears the wait mark. The wait itself runs elsewhere
 * and shares those two fields, so clearing the mark is how a command here stops it. Each command
 * passes its steps to one helper that holds the account lock and turns the result into the page's
 * answer.
 */
#include "app/commands/devices/link_pairing.h"

#include "app/commands/devices/qr_svg.h"
#include "app/common/commands.h"
#include "app/state/state.h"

#include <mutex>
#include <optional>
#include <utility>

namespace commands {
namespace {

constexpr const char *waited_for = "a new device is already being waited for; cancel that first";

using Answer = std::expected<nlohmann::ordered_json, std::string>;

// Every step runs under the account lock (let go only during a sign-in); the answer's error is
// made after it is released.
template <class F> dispatcher::Result locked(state::AppState &app, F steps) {
    Answer answer;
    {
        // The steps get the lock itself, not just the account, because a sign-in has to let it go.
        // Whatever they read from `inner` before a sign-in may have changed after it.
        auto lock = commands::lock_account(*app.account);
        answer = steps(lock, app.account->inner);
    }
    if (!answer)
        return std::unexpected(ui_error::UiError(std::move(answer.error())));
    return std::move(*answer);
}

// The first steps of showing a code: no wait running, the client signed in and free. The wait
// is looked at again after a sign-in, which lets the account go.
std::expected<net::Client *, std::string> client_to_show(state::AccountLock &lock) {
    const state::Inner &inner = lock.mutex()->account().inner;
    // Looked at before connecting, so that a call bound to be refused does not start a sign-in.
    if (inner.link_wait)
        return std::unexpected(std::string(waited_for));
    auto client = connected_client(lock);
    // Another command may have started a wait while the sign-in had the lock open. A failed
    // connection skips this test and is reported as itself.
    if (client && inner.link_wait)
        return std::unexpected(std::string(waited_for));
    return client;
}

// Takes the old-device pairing and the client for approving or declining; the pairing is
// dropped when the client is refused. The pairing is the one there after the sign-in.
std::expected<std::pair<net::Client *, net::LinkSession>, std::string>
take_waiting(state::AccountLock &lock, const char *none) {
    state::Inner &inner = lock.mutex()->account().inner;
    // Cleared before connecting: if the sign-in lets the lock go, the waiting task finds the mark
    // down on its next pass and ends without an event. The mark stays down even when the
    // connection fails, while the pairing is kept for another try.
    inner.link_wait = false;
    if (auto connected = connect_if_needed(lock); !connected)
        return std::unexpected(connected.error());
    // Tested only after the sign-in, during which the pairing may have been cancelled or replaced.
    if (!inner.link_session)
        return std::unexpected(std::string(none));
    net::LinkSession session = std::move(*inner.link_session);
    // Moving out of an optional leaves it filled, so without the reset a second approval would
    // find a hollow session instead of none.
    inner.link_session.reset();
    auto client = client_mut(inner);
    if (!client)
        return std::unexpected(client.error());
    // The client pointer leads into the account and holds only while the lock does; the session
    // now belongs to the caller.
    return std::pair<net::Client *, net::LinkSession>(*client, std::move(session));
}

} // namespace

dispatcher::Result link_show_code(state::AppState &app, const linking::RandomSource &random) {
    return locked(app, [&](state::AccountLock &lock, state::Inner &inner) -> Answer {
        auto client = client_to_show(lock);
        if (!client)
            return std::unexpected(client.error());
        // A failing random source gives no code at all, and the command stops before a pairing is
        // opened.
        auto code = linking::try_six_digit_code(random);
        if (!code)
            return std::unexpected(
                std::string("the system's random source failed; no safe code can be made"));
        auto opened = (*client)->open_pairing("code", linking::Password::code(*code));
        if (!opened)
            return std::unexpected(
                note_if_dead(inner, "a link code could not be shown: " + opened.error().message()));
        // Stored only once the relay has opened the pairing, so a failure above leaves an earlier
        // session in place.
        inner.link_session = std::move(*opened);
        return *code;
    });
}

dispatcher::Result link_show_qr(state::AppState &app, const linking::RandomSource &random) {
    return locked(app, [&](state::AccountLock &lock, state::Inner &inner) -> Answer {
        auto client = client_to_show(lock);
        if (!client)
            return std::unexpected(client.error());
        const std::string failed = "a QR link code could not be shown: ";
        // The person goes into the link code, so it is read from the client before the code can be
        // made.
        auto person = (*client)->person();
        if (!person)
            return std::unexpected(note_if_dead(inner, failed + person.error().message()));
        auto qr = linking::Qr::try_make(*person, random);
        if (!qr)
            return std::unexpected(
                std::string("the system's random source failed; no safe link code can be made"));
        // The pairing id and the secret come from the same `qr` that is drawn below; a second one
        // made for the picture would lead the new device to a pairing that was never opened.
        auto opened =
            (*client)->open_pairing(hex(qr->pairing), linking::Password::qr_secret(qr->secret));
        if (!opened)
            return std::unexpected(note_if_dead(inner, failed + opened.error().message()));
        // A picture that cannot be drawn drops the new pairing unended; an earlier one stays.
        auto svg = qr_svg(qr->to_text());
        if (!svg)
            return std::unexpected(svg.error());
        // The session is stored after the last step that can fail, so the page never has an error
        // while a new pairing is kept.
        inner.link_session = std::move(*opened);
        nlohmann::ordered_json answer;
        answer["svg"] = std::move(*svg);
        // 300 seconds, the five minutes that the wait's own timeout message speaks of.
        answer["seconds"] = link_code_seconds;
        return answer;
    });
}

// Unlike approving and declining, this does not sign in. With no pairing, or no client to reach
// the relay with, it still answers null, so cancelling twice is a success.
dispatcher::Result link_cancel(state::AppState &app) {
    return locked(app, [&](state::AccountLock &, state::Inner &inner) -> Answer {
        inner.link_wait = false;
        if (!inner.link_session)
            return nullptr;
        net::LinkSession session = std::move(*inner.link_session);
        // Let go of before the relay is asked: if ending it there fails, the error is reported but
        // the pairing is gone from this side all the same.
        inner.link_session.reset();
        if (!inner.client)
            return nullptr;
        if (auto ended = inner.client->link_end(session); !ended)
            return std::unexpected(
                note_if_dead(inner, "the pairing could not be ended: " + ended.error().message()));
        return nullptr;
    });
}

// The account lock is held while the client does the approval, so other commands that need the
// account wait until it is over.
dispatcher::Result link_approve(state::AppState &app) {
    return locked(app, [&](state::AccountLock &lock, state::Inner &inner) -> Answer {
        auto taken = take_waiting(lock, "no link is waiting to be approved");
        if (!taken)
            return std::unexpected(taken.error());
        auto &[client, session] = *taken;
        // The session is used up whatever the outcome. After a failure a second call answers "no
        // link is waiting to be approved", and a new code has to be shown.
        if (auto approved = client->link_approve(std::move(session)); !approved)
            return std::unexpected(note_if_dead(inner, "the new device could not be linked: " +
                                                           approved.error().message()));
        return nullptr;
    });
}

dispatcher::Result link_decline(state::AppState &app) {
    return locked(app, [&](state::AccountLock &lock, state::Inner &inner) -> Answer {
        auto taken = take_waiting(lock, "no link is waiting to be declined");
        if (!taken)
            return std::unexpected(taken.error());
        auto &[client, session] = *taken;
        // As with approving, the pairing has already left the account, so a failed decline cannot
        // be repeated.
        if (auto declined = client->link_decline(std::move(session)); !declined)
            return std::unexpected(note_if_dead(inner, "the link could not be declined: " +
                                                           declined.error().message()));
        return nullptr;
    });
}

void bind_link_pairing(dispatcher::Dispatcher &dispatcher,
                       const std::shared_ptr<state::AppState> &app) {
    // The five rows read no arguments from the page; the two that show a code use the system's
    // random source by default.
    dispatcher.bind("link_show_code",
                    with_app(app, [](state::AppState &app, const dispatcher::Args &) {
                        return link_show_code(app);
                    }));
    dispatcher.bind("link_show_qr",
                    with_app(app, [](state::AppState &app, const dispatcher::Args &) {
                        return link_show_qr(app);
                    }));
    dispatcher.bind("link_cancel",
                    with_app(app, [](state::AppState &app, const dispatcher::Args &) {
                        return link_cancel(app);
                    }));
    dispatcher.bind("link_approve",
                    with_app(app, [](state::AppState &app, const dispatcher::Args &) {
                        return link_approve(app);
                    }));
    dispatcher.bind("link_decline",
                    with_app(app, [](state::AppState &app, const dispatcher::Args &) {
                        return link_decline(app);
                    }));
}

} // namespace commands
