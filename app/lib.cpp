/*
 * Starts the desktop program, runs its event loop and ends the process. The work is split in two:
 * build prepares the configuration, the display, the page's scheme and the invoke handler before
 * the loop, and setup makes the main window and finds the data folder once the loop has started.
 * Both work on one Shell, which run owns until the process ends. A failure in either travels back
 * to run as a value, and run prints it and chooses the exit status.
 */
#include "app/lib.h"

#include "desktop/app.h"
#include "desktop/bridge.h"
#include "desktop/paths.h"

#include <boost/url/parse.hpp>
#include <glib.h>
#include <pthread.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace lib {
namespace {

constexpr std::size_t config_stack = 8 * 1024 * 1024;

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// Uses pthreads directly because std::thread has no way to set the stack size. The job lives on
// this function's stack, which is sound because the thread is joined before the result is read or
// the function returns.
std::expected<config::Config, Failure> build_config() {
    struct Job {
        std::expected<config::Config, std::string> result = std::unexpected(std::string());
    } job;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, config_stack);
    pthread_t thread;
    int rc = pthread_create(
        &thread, &attr,
        [](void *data) -> void * {
            static_cast<Job *>(data)->result = config::build();
            return nullptr;
        },
        &job);
    pthread_attr_destroy(&attr);
    if (rc != 0)
        return std::unexpected(Failure{101, "a thread with an 8 MiB stack could not be created: " +
                                                std::string(std::strerror(rc))});
    pthread_join(thread, nullptr);
    if (!job.result)
        return std::unexpected(
            Failure{101, "creating the generated configuration failed: " + job.result.error()});
    return std::move(*job.result);
}

} // namespace

bool navigation_allowed(std::string_view url) {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed || !parsed->has_authority())
        return false;
    return lower(parsed->scheme()) == "quendal" && lower(parsed->host()) == "localhost";
}

std::expected<std::unique_ptr<Shell>, Failure> build() {
    auto configuration = build_config();
    if (!configuration)
        return std::unexpected(configuration.error());
    auto shell = std::make_unique<Shell>();
    shell->config = std::move(*configuration);

    std::string error;
    if (!desktop::init(&error))
        return std::unexpected(Failure{101, "the quendal window could not be built: " + error});
    desktop::set_default_icon(shell->config.icon_rgba, config::Config::icon_size);
    desktop::SchemeConfig scheme;
    scheme.name = shell->config.scheme;
    scheme.assets = shell->config.assets;
    scheme.content_security = shell->config.content_security;
    scheme.script_sources = shell->config.script_sources;
    if (!desktop::serve(scheme, &error))
        return std::unexpected(Failure{101, "the quendal window could not be built: " + error});
    desktop::set_access_rules(shell->config.access);
    // The handler keeps a plain pointer, so the Shell must outlive the event loop. Returning the
    // unique_ptr moves the ownership, not the object, so the pointer stays valid.
    Shell *s = shell.get();
    desktop::set_invoke_handler(
        [s](desktop::Invoke &call) { return s->dispatcher.dispatch(call); });
    return shell;
}

std::expected<void, std::string> setup(Shell &shell) {
    for (const char *name : {"QUENDAL_DEV_PROFILE", "QUENDAL_DEV_TEST_LOGIN"}) {
        const char *value = std::getenv(name);
        if (value && g_utf8_validate(value, -1, nullptr))
            return std::unexpected(std::string(name) +
                                   " works only in development builds; unset it to start quendal");
    }
    const desktop::WindowConfig *entry = config::find_window(shell.config, "main");
    if (!entry)
        return std::unexpected(
            std::string("the main window (label \"main\") is missing from the built-in "
                        "configuration"));
    std::string error;
    if (!desktop::create_window(*entry, navigation_allowed, &error))
        return std::unexpected("the main window could not be made: " + error);
    // The tray comes here (next step of the start-up).
    auto dir = desktop::data_dir(shell.config.identifier);
    if (!dir)
        return std::unexpected("the app's data folder is unknown: " + dir.error());
    shell.data_dir = *dir;
    return {};
}

void run() {
    auto shell = build();
    if (!shell) {
        std::fprintf(stderr, "%s\n", shell.error().message.c_str());
        // _exit runs no destructors or exit handlers and flushes no streams, so the message is
        // flushed by hand.
        std::fflush(stderr);
        _exit(shell.error().status);
    }
    int status = desktop::run([&](int *failed) {
        auto done = setup(**shell);
        if (done)
            return true;
        std::fprintf(stderr, "%s\n", done.error().c_str());
        // Switched off before the windows go, so that closing the last one does not count as an
        // ordinary quit. There can be a window by now: setup makes it before it looks for the data
        // folder.
        desktop::set_quit_on_last_window(false);
        for (desktop::Window *w : desktop::windows())
            desktop::destroy_window(w->label());
        *failed = 1;
        return false;
    });
    // Background tasks end with the process; nothing of the program runs after the loop.
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(status);
}

} // namespace lib
