// Desktop notifications through the freedesktop notification service, with libnotify.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace desktop {

struct NotifyError {
    enum class Kind {
        no_server, // nothing on the session bus shows notifications (or there is no session bus)
        failed,    // the server refused or the call failed
    };
    Kind kind;
    std::string detail;
    // "the notification could not be shown: {}" with the detail.
    std::string text() const;
};

// Shows notifications from a thread of its own, so that its D-Bus traffic never waits for the
// window's main loop.
class Notifier {
public:
    // app_name is the sender's name the server shows (for example "quendal").
    explicit Notifier(std::string app_name);
    ~Notifier();
    Notifier(const Notifier &) = delete;
    Notifier &operator=(const Notifier &) = delete;

    // Shows one notification with this title and body and nothing else. The title goes as given;
    // the body is escaped when the server reads bodies as markup, so both show as written. Blocks
    // the calling thread until the server has answered, so call it off the main thread; any thread
    // may call it. The failure tells a missing server from other failures.
    std::expected<void, NotifyError> show(std::string_view title, std::string_view body);
    // The same with a default action: clicking the notification runs `on_open`, on the
    // notifier's own thread, once at most.
    std::expected<void, NotifyError> show(std::string_view title, std::string_view body,
                                          std::function<void()> on_open);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Ends the notifiers' thread and joins it, unless a notification is being shown (its server may
// not answer; the thread then ends with the process). For the
// program's exit: a notification after it starts a new thread, on which libnotify's proxy of the
// service, bound to the first one, no longer follows a server that restarts.
void end_notifications();

} // namespace desktop
