// The automation mode that WebKitWebDriver needs, built into test builds only (declared in every
// build, defined in test builds: a release program that called it would not link).
#pragma once

#include <functional>

typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitUserContentManager WebKitUserContentManager;

namespace desktop {

// Allows automation on `context`. When a driver starts a session, every browsing context it
// asks for is answered with a view from `make_view`, which makes it with automation_view and
// shows it in a window. Main thread.
void allow_automation(WebKitWebContext *context, std::function<WebKitWebView *()> make_view);

// A new view of `context` (with `content`, when given) that is controlled by automation.
WebKitWebView *automation_view(WebKitWebContext *context, WebKitUserContentManager *content);

// The program's automation mode (its "--automation" option): every window create_window makes
// from now on has a view controlled by automation, automation is allowed on the default web
// context, and each browsing context a driver asks for is the view of a window not yet handed
// to it, by label (none once every window has been). Main thread, before the first window.
void automate_windows();

// True once automate_windows was called.
bool automating();

// create_window's view in the automation mode: allows automation on the default context at the
// first call, then makes the view with automation_view.
WebKitWebView *automated_window_view(WebKitUserContentManager *content);

} // namespace desktop
