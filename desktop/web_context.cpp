#include "desktop/web_context.h"

#include <webkit2/webkit2.h>

namespace desktop {

WebKitWebContext *page_context() {
    static WebKitWebContext *context = [] {
        // The page shows a window of a room at a time, yet its process gives back what it no
        // longer uses (collected script objects, caches, freed heap pages) only when it is short
        // of memory: reading a long room through would leave it holding twice what a short one
        // does. Measured against a limit of its own, it releases what is not needed from 80 MB
        // on, checked every two seconds, and more from 110 MB; it is never ended for its size.
        WebKitMemoryPressureSettings *memory = webkit_memory_pressure_settings_new();
        webkit_memory_pressure_settings_set_memory_limit(memory, 200);
        webkit_memory_pressure_settings_set_conservative_threshold(memory, 0.4);
        webkit_memory_pressure_settings_set_strict_threshold(memory, 0.55);
        webkit_memory_pressure_settings_set_kill_threshold(memory, 0);
        webkit_memory_pressure_settings_set_poll_interval(memory, 2);
        auto *made = WEBKIT_WEB_CONTEXT(
            g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", memory, nullptr));
        webkit_memory_pressure_settings_free(memory);
        return made;
    }();
    return context;
}

} // namespace desktop
