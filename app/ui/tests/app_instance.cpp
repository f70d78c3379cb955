/*
 * Runs one real program under test inside a session of its own and lets a test act on it from
 * outside. Starting lays out a temporary folder, writes the bus, notification and portal files
 * into it, then forks dbus-run-session, whose shell script becomes the WebDriver server that
 * launches the program. The folder and the process group are the shared state: later calls find
 * the log, bus address, dialog answers and color scheme as files under the folder, and find or
 * stop the processes through the group. The files must be in place before the fork, because the
 * child processes read them as they come up. Teardown goes the other way: session, processes,
 * folder.
 */
#include "app/ui/tests/app_instance.h"
#include "core/testing/test_support.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace page_harness {
namespace {

using nlohmann::json;

// Binds to port 0 on loopback, so the kernel picks an unused port, and reads the choice back with
// getsockname. Gives 0 when any step fails. The socket is closed before returning, so the port is
// known to be free only at that moment.
int free_port() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    close(fd);
    return port;
}

// Unlocks (making it at first) the login keyring with a fixed test password, then runs the
// driver in its place, so that the driver and the program it starts share the bus.
// With a scheme file as $2, the test's settings portal runs on the bus first; with a dunstrc as
// $4, dunst does (a dunst that does not start fails only the tests that read it). The bus's
// address is written to $5.
constexpr const char *session_script =
    "printf quendal-test | gnome-keyring-daemon --unlock "
    "--components=secrets >/dev/null || exit 1\n"
    "printf '%s' \"$DBUS_SESSION_BUS_ADDRESS\" > \"$5\"\n"
    "if [ -n \"$4\" ]; then\n"
    "  dunst -config \"$4\" &\n"
    "  gdbus wait --session --timeout 20 org.freedesktop.Notifications\n"
    "fi\n"
    "if [ -n \"$2\" ]; then\n"
    "  \"$3\" \"$2\" &\n"
    "  gdbus wait --session --timeout 20 org.freedesktop.portal.Desktop || exit 1\n"
    "fi\n"
    "exec WebKitWebDriver --port=\"$1\"\n";

// Asks the whole process group to end, waits up to 5 s (500 rounds of 10 ms) for its leader, then
// kills what is left. The guard matters because kill gives small numbers other meanings: with
// group 0 the signal would go to the caller's own group, and with -1 the negation would address
// process 1.
void stop_group(int group) {
    if (group <= 0)
        return;
    kill(-group, SIGTERM);
    for (int i = 0; i < 500; ++i) {
        if (waitpid(group, nullptr, WNOHANG) == group)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Sent even when the leader has already been reaped, since other members of the group can
    // outlive it. With nobody left the call merely fails.
    kill(-group, SIGKILL);
    waitpid(group, nullptr, WNOHANG);
}

// The program started by this instance's driver: the process of the group whose executable is
// the program's; -1 when there is none.
pid_t program_in_group(int group) {
    std::error_code ec;
    // The kernel gives /proc/<pid>/exe as a resolved path, so the configured path is resolved too
    // before the two are compared.
    const auto program = std::filesystem::weakly_canonical(QUENDAL_APP_BINARY, ec);
    for (const auto &e : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = e.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const pid_t pid = static_cast<pid_t>(std::stol(name));
        if (getpgid(pid) != group)
            continue;
        // A process may end during the scan or refuse to have its link read. The error then lands
        // here, the path comes back empty, and the scan goes on.
        std::error_code link;
        if (std::filesystem::read_symlink(e.path() / "exe", link) == program)
            return pid;
    }
    return -1;
}

// Runs xdotool with `args` and gives what it printed, or none when it failed.
std::optional<std::string> xdotool(const std::vector<std::string> &args) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return std::nullopt;
    pid_t pid = fork();
    if (pid < 0) {
        close(out[0]);
        close(out[1]);
        return std::nullopt;
    }
    if (pid == 0) {
        // The copy made by dup2 does not carry the close-on-exec flag, so standard output survives
        // the exec while both original pipe ends close by themselves.
        dup2(out[1], 1);
        std::vector<char *> argv;
        std::string name = "xdotool";
        argv.push_back(name.data());
        // execvp takes pointers to writable characters, so the arguments are copied; the copies
        // must stay alive until the exec.
        std::vector<std::string> copy = args;
        for (auto &a : copy)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        execvp("xdotool", argv.data());
        // Reached when the exec failed. _exit skips the exit handlers and stream buffers inherited
        // from the test process; 127 makes the parent return none.
        _exit(127);
    }
    // The parent's write end must go first, or the read loop would never see the end of the
    // output. The output is drained before waitpid, so a child with more text than the pipe holds
    // cannot block forever.
    close(out[1]);
    std::string text;
    char buf[256];
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<std::size_t>(n));
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::nullopt;
    return text;
}

} // namespace

std::expected<void, std::string> AppInstance::focus() {
    const pid_t program = program_in_group(group_);
    if (program < 0)
        return std::unexpected(std::string("the program's process was not found"));
    auto found = xdotool({"search", "--sync", "--onlyvisible", "--pid", std::to_string(program)});
    if (!found || found->empty())
        return std::unexpected("no visible window of the program (process " +
                               std::to_string(program) + ")");
    // xdotool prints one window id per line; the first one is used.
    const std::string window = found->substr(0, found->find('\n'));
    if (!xdotool({"windowraise", window, "mousemove", "--window", window, "40", "40"}))
        return std::unexpected("xdotool could not raise window " + window + " and point at it");
    auto focused = page().wait_until("document.hasFocus()", std::chrono::seconds(30));
    if (!focused)
        return std::unexpected("the page did not get the focus: " + focused.error());
    return {};
}

bool write_app_json(const std::filesystem::path &dir, const json &settings) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    std::ofstream out(dir / "app.json", std::ios::trunc);
    out << settings.dump(2) << "\n";
    // Flushing before the check brings out errors that buffering would hide. A folder that could
    // not be made shows up here as well, because the file then failed to open.
    return static_cast<bool>(out.flush());
}

std::expected<std::unique_ptr<AppInstance>, std::string>
AppInstance::start(const Options &options) {
    // The constructor is private, so make_unique cannot reach it. From here on, each early return
    // destroys the instance, and its destructor stops whatever was started and removes the folder.
    std::unique_ptr<AppInstance> app(new AppInstance());
    try {
        app->root_ = test_support::make_temp_dir("quendal-page");
    } catch (const std::exception &e) {
        return std::unexpected(std::string(e.what()));
    }
    const std::filesystem::path &root = app->root_;
    for (const char *sub : {"home", "data", "config", "cache", "runtime", "tmp", "dialog-answers"})
        std::filesystem::create_directories(root / sub);
    std::filesystem::permissions(root / "runtime", std::filesystem::perms::owner_all);
    // Written before prepare runs, so prepare can still replace app.json.
    if (!options.relay.empty() && !write_app_json(app->data_dir(), json{{"server", options.relay}}))
        return std::unexpected("app.json could not be written in " + app->data_dir().string());
    if (options.prepare)
        options.prepare(root);
    if (options.dunst) {
        // Every notification kept, none stacked, none held back for an idle desktop.
        std::ofstream(root / "dunstrc")
            << "[global]\n    format = \"%s\\n%b\"\n    stack_duplicates = false\n"
               "    history_length = 1000\n    idle_threshold = 0\n";
    }
    // The instance's own bus: it starts every service the machine offers except a notification
    // server, which runs only as the dunst asked for above.
    {
        namespace fs = std::filesystem;
        const fs::path services = root / "bus-services";
        fs::create_directories(services);
        std::error_code ec;
        for (const auto &e : fs::directory_iterator("/usr/share/dbus-1/services", ec)) {
            std::ifstream in(e.path());
            std::string text((std::istreambuf_iterator<char>(in)), {});
            // Service files are sorted by content rather than by file name. A copy that fails is
            // skipped, and a missing system folder leaves the list empty.
            if (text.find("org.freedesktop.Notifications") == std::string::npos)
                fs::copy_file(e.path(), services / e.path().filename(), ec);
        }
        std::ofstream(root / "bus.conf")
            << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration "
               "1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig>\n  <type>session</type>\n  <keep_umask/>\n"
               "  <listen>unix:tmpdir=/tmp</listen>\n  <auth>EXTERNAL</auth>\n"
               "  <servicedir>"
            << services.string()
            << "</servicedir>\n"
               "  <policy context=\"default\">\n    <allow send_destination=\"*\" "
               "eavesdrop=\"true\"/>\n"
               "    <allow eavesdrop=\"true\"/>\n    <allow own=\"*\"/>\n  </policy>\n"
               "</busconfig>\n";
    }
    if (options.portal && !app->set_color_scheme(*options.portal))
        return std::unexpected(std::string("the portal's color-scheme could not be written"));

    // At most three starts (attempt 0, 1 and 2), each with a newly chosen driver port. Only the
    // port clash recognized below leads to another round; the other failures return at once.
    for (int attempt = 0;; ++attempt) {
        int port = free_port();
        if (port == 0)
            return std::unexpected(std::string("no free port for the driver"));
        std::string log = (root / "log.txt").string();
        pid_t pid = fork();
        if (pid < 0)
            return std::unexpected(std::string("fork failed"));
        if (pid == 0) {
            // Parent and child both set the group, so it exists whichever of them runs first and
            // stop_group can address it right after the fork.
            setpgid(0, 0);
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            // Truncated at each start, so the search for the port clash sees the current attempt's
            // messages and not those of an earlier one.
            int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (fd >= 0) {
                dup2(fd, 1);
                dup2(fd, 2);
            }
            setenv("HOME", (root / "home").c_str(), 1);
            setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
            setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
            setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
            setenv("XDG_RUNTIME_DIR", (root / "runtime").c_str(), 1);
            // What the program and its children (the agent host among them) leave in the
            // temporary folder goes with the program's folder.
            setenv("TMPDIR", (root / "tmp").c_str(), 1);
            unsetenv("DBUS_SESSION_BUS_ADDRESS");
            unsetenv("QUENDAL_DEV_PROFILE");
            unsetenv("QUENDAL_DEV_TEST_LOGIN");
            setenv("QUENDAL_TEST_DIALOG_ANSWERS", (root / "dialog-answers").c_str(), 1);
            // Applied last, so a test's own values win over the folders' settings above.
            for (const auto &[key, value] : options.env)
                setenv(key.c_str(), value.c_str(), 1);
            std::string port_text = std::to_string(port);
            std::string portal = options.portal ? (root / "color-scheme").string() : "";
            std::string dunstrc = options.dunst ? (root / "dunstrc").string() : "";
            std::string bus = (root / "bus").string();
            std::string config = "--config-file=" + (root / "bus.conf").string();
            // After the script, "sh" fills $0, so the port is $1, the scheme file $2, the portal
            // program $3, the dunstrc $4 and the bus file $5. An unused option is passed as an
            // empty string to keep the later positions.
            execlp("dbus-run-session", "dbus-run-session", config.c_str(), "--", "sh", "-c",
                   session_script, "sh", port_text.c_str(), portal.c_str(), QUENDAL_PAGE_PORTAL,
                   dunstrc.c_str(), bus.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        setpgid(pid, pid);
        app->group_ = pid;

        webdriver::Driver driver("http://127.0.0.1:" + std::to_string(port));
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!driver.ready()) {
            if (waitpid(pid, nullptr, WNOHANG) == pid) {
                // waitpid has just reaped the leader, so its number may be reused; -1 keeps the
                // destructor from signalling it.
                app->group_ = -1;
                return std::unexpected("the driver's session ended before it was ready:\n" +
                                       app->log());
            }
            if (std::chrono::steady_clock::now() > until)
                return std::unexpected("the driver was not ready within 60 s:\n" + app->log());
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        json capabilities = {
            {"alwaysMatch",
             {{"webkitgtk:browserOptions",
               {{"binary", QUENDAL_APP_BINARY}, {"args", json::array({"--automation"})}}}}}};
        auto session = driver.start(capabilities);
        if (!session) {
            // The driver picks the browser's inspector port itself, as a port free a moment
            // before: another program can take it first. Then the browser cannot be driven, and
            // the start is tried again on a new bus with new ports.
            const std::string seen = app->log();
            if (attempt < 2 &&
                seen.find("Failed to start remote inspector server") != std::string::npos &&
                seen.find("Address already in use") != std::string::npos) {
                stop_group(app->group_);
                // The old group is gone. If the next round fails before its fork, the destructor
                // must not signal that number again.
                app->group_ = -1;
                continue;
            }
            return std::unexpected("no session: " + session.error() + "\n" + seen);
        }
        app->session_ = std::move(*session);
        break;
    }
    // The address is checked along with readyState, because a blank first document can be complete
    // too.
    auto loaded = app->session_->wait_until(
        "location.href === 'quendal://localhost/index.html' && document.readyState === 'complete'",
        std::chrono::seconds(60));
    if (!loaded)
        return std::unexpected("the page did not load: " + loaded.error() + "\n" + app->log());
    return app;
}

AppInstance::~AppInstance() {
    // The session ends while the driver still runs to carry it out. The folder goes last, since
    // the processes write into it.
    session_.reset();
    stop_group(group_);
    std::error_code ec;
    if (!root_.empty())
        std::filesystem::remove_all(root_, ec);
}

bool AppInstance::answer_dialog(const std::string &kind, const std::string &answer) const {
    // Appending one line per answer lets a test queue several answers of a kind.
    std::ofstream out(root_ / "dialog-answers" / kind, std::ios::app);
    out << answer << "\n";
    return static_cast<bool>(out.flush());
}

std::filesystem::path AppInstance::data_dir() const {
    return root_ / "data" / QUENDAL_APP_ID;
}

bool AppInstance::set_color_scheme(unsigned scheme) const {
    // Written whole and renamed, so that the portal never reads half a file.
    std::filesystem::path file = root_ / "color-scheme";
    std::filesystem::path next = root_ / "color-scheme.next";
    {
        // The inner scope closes the file before the rename, which replaces the old one in a
        // single step as both lie in the same folder.
        std::ofstream out(next, std::ios::trunc);
        out << scheme << "\n";
        if (!out.flush())
            return false;
    }
    std::error_code ec;
    std::filesystem::rename(next, file, ec);
    return !ec;
}

std::string AppInstance::bus_address() const {
    std::ifstream in(root_ / "bus");
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<Notification> AppInstance::notifications() const {
    std::vector<Notification> shown;
    const std::string address = bus_address();
    // start writes the dunstrc when Options::dunst is set, so its absence means there is no dunst
    // to ask.
    if (address.empty() || !std::filesystem::exists(root_ / "dunstrc"))
        return shown;
    // dunstctl on the instance's bus: the address is the bus daemon's own, quoted for the shell.
    const std::string on_bus = "DBUS_SESSION_BUS_ADDRESS='" + address + "' ";
    // Closing moves the open notifications into dunst's history, which is what gets read; the
    // pause gives it time to do so.
    if (std::system((on_bus + "dunstctl close-all").c_str()) != 0)
        return shown;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::string out;
    if (FILE *p = popen((on_bus + "dunstctl history").c_str(), "r")) {
        char buf[4096];
        for (std::size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;)
            out.append(buf, n);
        pclose(p);
    }
    // With exceptions turned off, empty or broken output gives a discarded value and so an empty
    // list.
    json j = json::parse(out, nullptr, false);
    if (j.is_discarded() || !j.contains("data") || j["data"].empty())
        return shown;
    // Inserting at the front reverses dunst's order: entries listed as 3, 2, 1 come out as 1, 2,
    // 3.
    for (const auto &n : j["data"][0])
        shown.insert(shown.begin(), {n["summary"]["data"], n["body"]["data"]});
    return shown;
}

std::string AppInstance::log() const {
    // Reads as empty when no log exists yet, so error messages can append it at any stage.
    std::ifstream in(root_ / "log.txt");
    return std::string(std::istreambuf_iterator<char>(in), {});
}

} // namespace page_harness
