/*
 * Starts gnome-keyring-daemon for the test process and stores, reads and clears secrets in it
 * through libsecret. start() makes the home, forks the daemon, sends it the password down a pipe,
 * then polls until a probe item can be stored and cleared again. The item functions use the
 * program's own schema, so tests and program see the same items. Failures come back as text,
 * except in a lookup, where they look like a missing item.
 */
#include "app/testing/secret_service.h"

#include "app/state/key_store_schema.h"

#include "desktop/tests/services/support/services_env.h"

#include <libsecret/secret.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

namespace app_test {
namespace {

const SecretSchema *schema() {
    return state::store_key_schema();
}

// Takes over the error and frees it, so the caller must not use it afterwards; a null error gives
// "failed".
std::string message(GError *error) {
    std::string text = error ? error->message : "failed";
    if (error)
        g_error_free(error);
    return text;
}

// Tries the PATH entries in order and skips empty ones: "/a::/b" looks in /a, then in /b. An unset
// PATH finds nothing.
bool on_path(std::string_view program) {
    const char *path = std::getenv("PATH");
    std::string_view rest = path ? path : "";
    while (true) {
        auto colon = rest.find(':');
        std::filesystem::path dir(rest.substr(0, colon));
        if (!dir.empty() && access((dir / program).c_str(), X_OK) == 0)
            return true;
        if (colon == std::string_view::npos)
            return false;
        rest.remove_prefix(colon + 1);
    }
}

std::string start(const std::filesystem::path &home) {
    desktop_test::session_bus();
    std::error_code ec;
    std::filesystem::create_directories(home / ".cache", ec);
    std::filesystem::create_directories(home / ".local" / "share", ec);
    if (ec)
        return "the test home could not be made: " + ec.message();
    // Checked before the fork, because a failed exec would show only as an exit status.
    if (!on_path("gnome-keyring-daemon"))
        return "gnome-keyring-daemon, the Secret Service's daemon, is not on the PATH";
    int in[2];
    if (pipe(in) != 0)
        return "no pipe";
    pid_t pid = fork();
    if (pid < 0)
        return "fork failed";
    if (pid == 0) {
        // The kernel sends SIGTERM when the thread that forked the daemon ends, so it does not
        // outlive the tests.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        dup2(in[0], 0);
        close(in[0]);
        // If the daemon kept its own copy of the write end, its standard input would never come to
        // an end.
        close(in[1]);
        setenv("HOME", home.c_str(), 1);
        // Without the XDG folder variables, the data, cache and config folders default to places
        // below the HOME set above.
        for (const char *name : {"XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME",
                                 "XDG_RUNTIME_DIR", "GNOME_KEYRING_CONTROL"})
            unsetenv(name);
        execlp("gnome-keyring-daemon", "gnome-keyring-daemon", "--foreground", "--unlock",
               "--components=secrets", static_cast<char *>(nullptr));
        _exit(127);
    }
    close(in[0]);
    const char password[] = "test password";
    if (write(in[1], password, sizeof password - 1) < 0)
        return "the password could not be written";
    // The end of the input is what ends the password.
    close(in[1]);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::string last = "the daemon did not take its bus name";
    while (std::chrono::steady_clock::now() < end) {
        int status = 0;
        if (desktop_test::name_has_owner("org.freedesktop.secrets")) {
            // Owning the bus name does not yet prove that items can be stored. A failed probe is
            // tried again every 50 ms for up to 30 seconds, and its last error becomes the result.
            last = store_secret("quendal-test", "probe", {1, 2, 3});
            if (last.empty())
                return clear_secret("quendal-test", "probe");
        } else if (waitpid(pid, &status, WNOHANG) == pid) {
            // This is the raw wait status: the 127 of a failed exec reads as 32512 (127 * 256).
            return "gnome-keyring-daemon, the Secret Service's daemon, ended before it took its "
                   "bus name (status " +
                   std::to_string(status) + ")";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return last;
}

} // namespace

std::string start_secret_service(const std::filesystem::path &home) {
    // The static runs start() once, even when threads call together; the home given by later calls
    // is not used.
    static const std::string outcome = start(home);
    return outcome;
}

std::string store_secret(const std::string &service, const std::string &user,
                         const std::vector<std::uint8_t> &secret) {
    SecretValue *value =
        secret_value_new(reinterpret_cast<const gchar *>(secret.data()),
                         static_cast<gssize>(secret.size()), "application/octet-stream");
    GError *error = nullptr;
    gboolean ok = secret_password_store_binary_sync(
        schema(), SECRET_COLLECTION_DEFAULT, "test", value, nullptr, &error, "service",
        service.c_str(), "username", user.c_str(), nullptr);
    secret_value_unref(value);
    return ok ? std::string() : message(error);
}

std::vector<std::uint8_t> lookup_secret(const std::string &service, const std::string &user) {
    GError *error = nullptr;
    SecretValue *value = secret_password_lookup_binary_sync(
        schema(), nullptr, &error, "service", service.c_str(), "username", user.c_str(), nullptr);
    if (error)
        g_error_free(error);
    if (!value)
        return {};
    gsize size = 0;
    const gchar *bytes = secret_value_get(value, &size);
    std::vector<std::uint8_t> out(bytes, bytes + size);
    secret_value_unref(value);
    return out;
}

std::string clear_secret(const std::string &service, const std::string &user) {
    GError *error = nullptr;
    secret_password_clear_sync(schema(), nullptr, &error, "service", service.c_str(), "username",
                               user.c_str(), nullptr);
    // The call also returns false when no item matched, so only the error tells a failure.
    return error ? message(error) : std::string();
}

} // namespace app_test

// Tests that talk to the Secret Service keep libsecret's and GLib's singletons until exit; the
// same system-library suppressions as scripts/lsan-system.supp, for test programs run without it.
extern "C" const char *__lsan_default_suppressions() {
    return "leak:libsecret-1.so\nleak:libglib-2.0.so\nleak:libgobject-2.0.so\n"
           "leak:libgio-2.0.so\nleak:libdbus-1.so\nleak:libfontconfig.so\n";
}
