// The web context of every window's view and of the page's scheme.
#pragma once

typedef struct _WebKitWebContext WebKitWebContext;

namespace desktop {

// Made on the first call (main thread, before the first view), kept for the program's life.
WebKitWebContext *page_context();

} // namespace desktop
