// Opening addresses with the desktop's handler for their scheme (the default browser, the mail
// program), through GIO's default applications.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace desktop {

struct OpenError {
    enum class Kind {
        refused,    // not an http, https or mailto address
        no_handler, // the desktop has no program for it, or the program could not be started
    };
    Kind kind;
    std::string detail;
    // "the address could not be opened: {}" with the detail.
    std::string text() const;
};

// Hands an http, https or mailto address, unchanged and as one argument, to the desktop's
// handler for its scheme. Returns once the handler has started, without waiting for it. Other
// schemes are refused. Any thread.
std::expected<void, OpenError> open_url(std::string_view url);

} // namespace desktop
