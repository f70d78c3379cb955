// What the desktop services' tests run on: GTK on the test's X display, a private session bus
// for the whole test process, child processes, and services of the test's own on that bus.
#pragma once

#include <gio/gio.h>
#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace desktop_test {

// Initialises GTK once; false when there is no X display.
bool gtk_ready();

// For tests that move the pointer or the focus: before gtk_ready, moves this process onto an X
// server of its own (a new Xvfb), so that tests running at the same time on the display cannot
// get in the way. Without a display to begin with it does nothing (the test skips).
void private_display();

// The reason tests skip without a display.
inline constexpr const char *no_display = "no X display: run the desktop tests under xvfb-run";

// Starts this process's own session bus (a dbus-daemon that activates nothing) once and points
// DBUS_SESSION_BUS_ADDRESS at it. Call before anything touches the session bus.
const std::string &session_bus();

// Runs the default main context until done() or the time passes; returns done().
bool pump_until(const std::function<bool()> &done,
                std::chrono::milliseconds timeout = std::chrono::seconds(30));
// Runs the default main context for a while.
void pump_for(std::chrono::milliseconds time);

// Asks the window to close the way a window manager does (WM_DELETE_WINDOW).
void request_close(void *gtk_window);

// Runs xdotool (XTest input) with these arguments while the main loop goes on; its exit status.
int xdotool(const std::vector<std::string> &args);

// Evaluates script in a web view's page (its main world); the value as text, or "error: ...".
std::string eval_js(void *web_view, const std::string &script);

// A fresh folder, removed with everything in it at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::filesystem::path &path() const { return path_; }

private:
    std::filesystem::path path_;
};

// A child process, ended (SIGTERM, then SIGKILL) when dropped.
class Child {
public:
    explicit Child(const std::vector<std::string> &argv);
    ~Child();
    pid_t pid() const { return pid_; }
    // Waits for the child's end; its exit status, or -1 after the time.
    int wait(std::chrono::milliseconds timeout);

private:
    pid_t pid_ = -1;
};

// Runs a program to its end; its standard output, or the failure.
std::expected<std::string, std::string> run_output(const std::vector<std::string> &argv);

// True when a name has an owner on the test's session bus.
bool name_has_owner(const std::string &name);

// A private connection to the test's session bus, for calls the test makes itself.
GDBusConnection *test_connection();

// Calls a method, running the main context while it waits (so that services of this process
// can answer); the reply, or the error's message.
std::expected<GVariant *, std::string> call(const std::string &dest, const std::string &path,
                                            const std::string &iface, const std::string &method,
                                            GVariant *params);

// An object of the test's own on the session bus, under a well-known name, answered on a thread
// of its own (so that this process may call it synchronously from the main thread).
class BusService {
public:
    // Answers a method call; the reply (a tuple) or nullptr for an error.
    using Method = std::function<GVariant *(const std::string &sender, const std::string &method,
                                            GVariant *params)>;
    using Property = std::function<GVariant *(const std::string &name)>;

    BusService(std::string name, std::string path, std::string xml, Method method,
               Property property);
    ~BusService();
    BusService(const BusService &) = delete;
    BusService &operator=(const BusService &) = delete;

    // Sends a signal from the object.
    void emit(const std::string &iface, const std::string &signal, GVariant *params);

    struct Shared;

private:
    Shared *shared_;
    std::thread thread_;
};

} // namespace desktop_test
