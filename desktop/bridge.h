// The page's bridge: the page calls named commands with one JSON object of arguments and gets
// one JSON answer or one error value back; the program sends named events to the page.
//
// The page sees one global object, `window.__QUENDAL__` (see README.md for its methods). The
// program's side of each call is an Invoke handed to the invoke handler on the main thread.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace desktop {

// Answers one call, exactly once, from any thread. Answers and events reach the page in the
// order they were given. A call whose page has gone (navigated away, window closed) is dropped.
class Resolver {
public:
    Resolver() = default;
    // Resolves the page's promise with `json` (a JSON text, "null" for nothing).
    void resolve(std::string json);
    // Rejects the page's promise with `json` (a JSON text; commands give a JSON string).
    void reject(std::string json);
    // True once resolve or reject was called.
    bool answered() const;

    struct Target;
    // Made by the bridge for each call.
    explicit Resolver(std::shared_ptr<Target> target) : target_(std::move(target)) {}

private:
    void answer(bool ok, std::string json);
    std::shared_ptr<Target> target_;
};

struct Invoke {
    std::string command;
    nlohmann::json args; // what the page passed; an object unless the page passed something else
    std::string window;  // label of the window whose page called
    Resolver resolver;
};

// The program's invoke handler: true when it took the call (and will answer it); false when the
// command is unknown, and the bridge then rejects the call with "Command {} not found".
using InvokeHandler = std::function<bool(Invoke &call)>;

// Installs the invoke handler for every window. Main thread, before the first window.
void set_invoke_handler(InvokeHandler handler);

// A framework command ("plugin:<area>|<command>") that the page of one window may call. The
// program's own commands are not governed by rules.
struct AccessRule {
    std::string command; // full name, "plugin:event|listen"
    std::string window;  // label of the window whose page may call it
    bool local = true;   // granted to content of the page's own origin (no rule grants remote)
};

// Installs the access rules, already resolved. A framework command that no rule grants to the
// calling window is refused with "Command {} not allowed by ACL". Of the framework's commands
// the bridge builds two: "plugin:event|listen" (arguments event, target, handler; answers the
// subscription's number) and "plugin:event|unlisten" (event, eventId). Main thread, before the
// first window.
void set_access_rules(std::vector<AccessRule> rules);

// True when `command` is "plugin:<area>|<name>" for one of the framework's areas (app, event,
// image, menu, path, resources, tray, webview, window, dialog, notification, opener, updater).
bool framework_command(std::string_view command);

// Sends the event `event` with the JSON text `payload` to the page of every window that has
// subscribed to it. Any thread;
// events and answers reach the pages in the order given.
void emit(std::string_view event, std::string payload);

// Same, to one window's page (when it has subscribed).
void emit_to(std::string_view window, std::string_view event, std::string payload);

// Test builds (defined there alone): the events of emit that reached no window's page (no
// window showed the page, or the loop was never started), in the order they were emitted.
struct RecordedEvent {
    std::string event;
    std::string payload; // the JSON text as given
};
std::vector<RecordedEvent> recorded_events();
void clear_recorded_events();

class Window;

// Window side (used by window.cpp): sets up the bridge's scripts and handler on a new view.
class Bridge {
public:
    static void attach(Window &window);
    // False when the window does not show the page (nothing was sent).
    static bool deliver(Window &window, std::string_view kind,
                        const std::shared_ptr<const std::string> &json);
    // Answers a framework command of the window's page.
    static void framework(Window &window, Invoke &call);
    // Hands an event to the subscriptions of the window's current page.
    // False when the page has not subscribed to the event or is not shown.
    static bool deliver_event(Window &window, const std::string &event, const std::string &payload);
};

} // namespace desktop
