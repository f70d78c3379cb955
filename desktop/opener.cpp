/*
 * Passes an address to the desktop's default program after checking its scheme against a short
 * list, and reports refusals and launch failures as values.
 */
#include "desktop/opener.h"

#include <gio/gio.h>

namespace desktop {

std::string OpenError::text() const {
    return "the address could not be opened: " + detail;
}

std::expected<void, OpenError> open_url(std::string_view url) {
    std::string text(url);
    char *scheme = g_uri_parse_scheme(text.c_str());
    std::string name = scheme ? scheme : "";
    g_free(scheme);
    // Schemes ignore case, so "HTTPS" must match "https". An address without a scheme leaves the
    // name empty and is refused.
    for (char &c : name)
        c = g_ascii_tolower(c);
    if (name != "http" && name != "https" && name != "mailto")
        return std::unexpected(OpenError{OpenError::Kind::refused,
                                         "only http, https and mailto addresses are opened"});
    GError *error = nullptr;
    if (!g_app_info_launch_default_for_uri(text.c_str(), nullptr, &error)) {
        // Any launch failure is reported as no_handler, with GLib's message as the detail.
        OpenError failure{OpenError::Kind::no_handler, error ? error->message : "no handler"};
        if (error)
            g_error_free(error);
        return std::unexpected(failure);
    }
    return {};
}

} // namespace desktop
