// The automation mode that WebKitWebDriver needs, built into test builds only.
#pragma once

#ifdef QUENDAL_TEST_HOOKS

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

} // namespace desktop

#endif
