// The desktop program's start-up: the shell that holds the configuration, the task pool and the
// command dispatcher; the set-up hook; the navigation guard.
#pragma once

#include "app/config.h"
#include "app/dispatcher.h"
#include "app/runtime.h"

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace lib {

// What the program keeps for its whole run. Made by build, completed by setup.
struct Shell {
    config::Config config;
    runtime::Pool pool;
    dispatcher::Dispatcher dispatcher{pool};
    std::filesystem::path data_dir; // the profile folder, known after setup
};

struct Failure {
    int status;
    std::string message;
};

// Start-up before the event loop: builds the configuration on a thread with an 8 MiB stack,
// opens the display, serves the embedded page and installs the dispatcher as the invoke
// handler. Fails with status 101 and the reason. Main thread, once per process.
std::expected<std::unique_ptr<Shell>, Failure> build();

// The set-up hook, run at the start of the event loop: refuses the development variables, makes
// window "main" from its configuration entry with the navigation guard, and finds the data
// folder. The first failing step gives its text.
std::expected<void, std::string> setup(Shell &shell);

// The navigation guard of every frame: true exactly for the page's own origin, scheme "quendal"
// with host "localhost" (port, path, query and fragment play no part).
bool navigation_allowed(std::string_view url);

// build, then the event loop with setup; ends the process with the loop's status (101 when build
// fails, 1 when setup fails, its text on standard error).
[[noreturn]] void run();

} // namespace lib
