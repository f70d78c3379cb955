// Signing in through the browser: the check of the provider's name, the check of the sign-in
// address the relay gives, and one whole sign-in (start, browser, wait) with its error texts.
#pragma once

#include "core/net/login.h"

#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace commands {

// Fails with "unknown login provider: {}" unless the name is exactly "google" or "github".
std::expected<void, std::string> login_test_subject(std::string_view provider);

// Whether a sign-in address may be opened: it begins with Google's account sign-in address or
// GitHub's OAuth authorize page; or, when `server` is on a loopback address (127.0.0.0/8, ::1,
// localhost), it lies on the server's own origin (scheme, host and port), where the stand-in
// relay keeps its sign-in page.
bool login_address_allowed(std::string_view url, std::string_view server);

// Opens an address in the user's browser; returns once the browser has started.
using Opener = std::function<std::expected<void, std::string>(std::string_view url)>;
// The desktop's opener (the default handler of the address's scheme).
Opener desktop_opener();

// One browser sign-in with `provider` on the relay `server`: a loopback listener and a start
// request, the relay's address opened in the browser, then the wait for the hand-over or a poll
// (up to the deadline of `times`). Gives a session or a sign-up, or the user's text:
// "the login could not be started: {}", "the server sent a login address that is not Google's
// or GitHub's; nothing was opened", "the browser could not be opened; nothing was started", or
// "the login did not finish: {}" ("the login did not finish: the login was cancelled" after
// cancel_browser_logins). Takes no lock; blocks its thread for the whole sign-in.
std::expected<login::LoginResult, std::string> browser_login(const Opener &open,
                                                             std::string_view server,
                                                             std::string_view provider,
                                                             const login::WaitTimes &times = {});

// Ends every browser sign-in under way in this process: each one's wait ends at once (one that
// has not opened the browser yet opens nothing). Any thread.
void cancel_browser_logins();

} // namespace commands
