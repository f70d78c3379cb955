// The page tests' harness: one real quendal-app, driven through WebKitWebDriver.
//
//   auto app = page_harness::AppInstance::start({.relay = relay_base});
//   ASSERT_TRUE(app) << app.error();
//   webdriver::Session &page = (*app)->page();
//   auto button = page.find("#send");
//
// Each instance gets a fresh folder with its own HOME, XDG data, config, cache and runtime
// folders, and its data folder's app.json naming the relay. The driver and the program run in a
// session bus of their own (dbus-run-session) with gnome-keyring's Secret Service unlocked; the
// driver starts the program with "--automation", and the session's browsing context is the
// window "main" showing the embedded page. Start one instance per suite: it takes seconds.
#pragma once

#include "app/ui/tests/webdriver.h"

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace page_harness {

struct Options {
    std::string relay; // the relay's address for app.json's "server"; empty writes no app.json
    // Runs once the instance's folders (root/home, data, config, cache, runtime) are made and
    // before the program starts, given the root.
    std::function<void(const std::filesystem::path &root)> prepare = {};
    // More environment for the driver and the program (after the folders' own), such as TZ.
    std::vector<std::pair<std::string, std::string>> env = {};
    // When set, a settings portal on the instance's bus answers the desktop's color-scheme with
    // this value at first (0 no preference, 1 dark, 2 light); AppInstance::set_color_scheme
    // changes it.
    std::optional<unsigned> portal = {};
    // When set, dunst runs on the instance's bus as its notification server;
    // AppInstance::notifications reads what it was shown.
    bool dunst = false;
};

// A desktop notification as the instance's dunst was given it.
struct Notification {
    std::string summary;
    std::string body;
};

class AppInstance {
public:
    static std::expected<std::unique_ptr<AppInstance>, std::string> start(const Options &options);
    // Ends the session (the program's window closes and the program ends), stops the driver and
    // its bus, and removes the instance's folder.
    ~AppInstance();
    AppInstance(const AppInstance &) = delete;

    webdriver::Session &page() { return *session_; }
    const std::filesystem::path &root() const { return root_; }
    // The program's data folder, where app.json lives.
    std::filesystem::path data_dir() const;
    // What the driver, the bus and the program wrote to their standard output and error.
    std::string log() const;
    // The address of the instance's session bus (its Secret Service's too); empty before the
    // bus started.
    std::string bus_address() const;
    // Sets the portal's color-scheme (the instance was started with Options::portal); the
    // portal announces it within 50 ms.
    bool set_color_scheme(unsigned scheme) const;
    // The program's next dialog of `kind` ("folder", "files" or "save") shows nothing and
    // answers `answer`: "cancelled", "closed", or "chosen" and the chosen places' URLs, each
    // after one space. Answers of a kind are taken in the order given.
    bool answer_dialog(const std::string &kind, const std::string &answer) const;
    // What the instance's dunst (Options::dunst) was shown since it started, oldest first; the
    // open notifications are closed first. Empty without dunst.
    std::vector<Notification> notifications() const;
    // Gives the program's window the input focus as a person does: raises it and moves the
    // pointer onto it (the test's display has no window manager, so the focus follows the
    // pointer), then waits until the page has the focus. The failure says which step failed.
    std::expected<void, std::string> focus();

private:
    AppInstance() = default;
    std::filesystem::path root_;
    int group_ = -1; // process group of dbus-run-session, the driver and the program
    std::unique_ptr<webdriver::Session> session_;
};

// Writes `settings` as the app.json of the data folder `dir` (made when missing).
bool write_app_json(const std::filesystem::path &dir, const nlohmann::json &settings);

} // namespace page_harness
