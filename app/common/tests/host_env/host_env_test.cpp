// What the agent host can reach of the user's desktop session. The test plays a systemd desktop:
// its own session bus listens at <runtime>/bus, where such a desktop keeps it, with gnome-keyring's
// Secret Service on it holding a provider key stored through the program's own key keeper. The
// host's environment is built by the program's own code from a parent environment like a
// desktop program's; with it, `secret-tool lookup` and a gdbus call find no bus, both when the
// test runs them and when an MCP tool server started by the real Claude Code runs them.
#include "app/common/locked_down_run.h"
#include "app/common/provider_keys.h"

#include "agent-run/src/lib/prepare.h"
#include "agent-run/testing/claude_host.h"
#include "agent-run/testing/model_endpoint.h"
#include "core/testing/test_support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Pairs = std::vector<std::pair<std::string, std::string>>;

const std::string kProvider = "a1b2c3d4e5f6";
const std::string kStoredKey = "sk-ant-stored-in-the-keyring";

// A child process of the test, ended with SIGTERM (then reaped) when dropped.
class Daemon {
public:
    Daemon() = default;
    Daemon(const Daemon &) = delete;
    ~Daemon() { stop(); }
    void stop() {
        if (pid_ <= 0)
            return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    pid_t pid_ = -1;
};

// What one program printed (output and error output together) and its exit status.
struct Ran {
    int exit = -1;
    std::string out;
};

// Runs a program with exactly `env` as its environment.
Ran run_with(const std::vector<std::string> &argv, const std::map<std::string, std::string> &env) {
    int out[2];
    if (::pipe(out) != 0)
        return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::dup2(out[1], 2);
        ::close(out[0]);
        ::close(out[1]);
        std::vector<std::string> pairs;
        for (const auto &[k, v] : env)
            pairs.push_back(k + "=" + v);
        std::vector<char *> envp, args;
        for (auto &p : pairs)
            envp.push_back(p.data());
        envp.push_back(nullptr);
        for (const auto &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        ::execve(args[0], args.data(), envp.data());
        ::_exit(127);
    }
    ::close(out[1]);
    Ran ran;
    char buf[4096];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;)
        ran.out.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    if (pid > 0 && ::waitpid(pid, &status, 0) == pid)
        ran.exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return ran;
}

Ran lookup(const std::map<std::string, std::string> &env) {
    return run_with({"/usr/bin/secret-tool", "lookup", "service", "quendal", "username",
                     "provider-" + kProvider},
                    env);
}

Ran list_names(const std::map<std::string, std::string> &env) {
    return run_with({"/usr/bin/gdbus", "call", "--session", "--dest", "org.freedesktop.DBus",
                     "--object-path", "/org/freedesktop/DBus", "--method",
                     "org.freedesktop.DBus.ListNames"},
                    env);
}

// The desktop: a runtime folder with the session bus in it, the keyring on that bus holding the
// provider's key, and this process pointed at that bus, as a desktop program is.
class Desktop : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        root_ = new test_support::TempDir;
        runtime_ = new fs::path(root_->path() / "runtime");
        fs::create_directories(*runtime_);
        fs::permissions(*runtime_, fs::perms::owner_all);
        fs::create_directories(home() / ".cache");
        fs::create_directories(home() / ".local" / "share");
        bus_ = new Daemon;
        keyring_ = new Daemon;
        failure_ = new std::string(start());
    }
    static void TearDownTestSuite() {
        delete keyring_;
        delete bus_;
        delete failure_;
        delete runtime_;
        delete root_;
    }
    void SetUp() override { ASSERT_EQ(*failure_, ""); }

    static fs::path home() { return root_->path() / "home"; }
    static std::string bus_address() { return "unix:path=" + (*runtime_ / "bus").string(); }

    // A desktop program's environment: the bus named and in the runtime folder, the display,
    // the agents and the sound server.
    static Pairs desktop_env(const std::string &path) {
        return {{"PATH", path},
                {"HOME", home().string()},
                {"LANG", "C.UTF-8"},
                {"XDG_RUNTIME_DIR", runtime_->string()},
                {"DBUS_SESSION_BUS_ADDRESS", bus_address()},
                {"DISPLAY", ":0"},
                {"WAYLAND_DISPLAY", "wayland-0"},
                {"SSH_AUTH_SOCK", (*runtime_ / "keyring" / "ssh").string()},
                {"GNOME_KEYRING_CONTROL", (*runtime_ / "keyring").string()},
                {"PULSE_SERVER", "unix:" + (*runtime_ / "pulse" / "native").string()},
                {"XDG_SESSION_TYPE", "wayland"}};
    }

private:
    static std::string start() {
        const fs::path conf = root_->path() / "session.conf";
        std::ofstream(conf) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus "
                               "Configuration 1.0//EN\"\n"
                               " \"http://www.freedesktop.org/standards/dbus/1.0/"
                               "busconfig.dtd\">\n"
                               "<busconfig><type>session</type><listen>"
                            << bus_address()
                            << "</listen><auth>EXTERNAL</auth>"
                               "<policy context=\"default\">"
                               "<allow send_destination=\"*\" eavesdrop=\"true\"/>"
                               "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy>"
                               "</busconfig>\n";
        bus_->pid_ = ::fork();
        if (bus_->pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            const std::string arg = "--config-file=" + conf.string();
            ::execlp("dbus-daemon", "dbus-daemon", "--nofork", arg.c_str(),
                     static_cast<char *>(nullptr));
            ::_exit(127);
        }
        // This process is the desktop program: its key keeper reaches the bus by this name.
        ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_address().c_str(), 1);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!fs::exists(*runtime_ / "bus")) {
            if (std::chrono::steady_clock::now() > until)
                return "the test's session bus did not start";
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }

        int in[2];
        if (::pipe(in) != 0)
            return "no pipe";
        keyring_->pid_ = ::fork();
        if (keyring_->pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            ::dup2(in[0], 0);
            ::close(in[0]);
            ::close(in[1]);
            ::setenv("HOME", home().c_str(), 1);
            for (const char *name : {"XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME",
                                     "XDG_RUNTIME_DIR", "GNOME_KEYRING_CONTROL"})
                ::unsetenv(name);
            ::execlp("gnome-keyring-daemon", "gnome-keyring-daemon", "--foreground", "--unlock",
                     "--components=secrets", static_cast<char *>(nullptr));
            ::_exit(127);
        }
        ::close(in[0]);
        const char password[] = "test password";
        if (::write(in[1], password, sizeof password - 1) < 0)
            return "the keyring's password could not be written";
        ::close(in[1]);

        // Stored the program's way, once the keyring answers.
        agents::OsProviderKeys keys;
        std::string last = "the keyring did not answer";
        while (std::chrono::steady_clock::now() < until) {
            auto stored = keys.set(kProvider, kStoredKey);
            if (stored)
                return "";
            last = stored.error();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return last;
    }

    static test_support::TempDir *root_;
    static fs::path *runtime_;
    static Daemon *bus_, *keyring_;
    static std::string *failure_;

protected:
    static const fs::path &runtime() { return *runtime_; }
    static const test_support::TempDir &root() { return *root_; }
};

test_support::TempDir *Desktop::root_ = nullptr;
fs::path *Desktop::runtime_ = nullptr;
Daemon *Desktop::bus_ = nullptr;
Daemon *Desktop::keyring_ = nullptr;
std::string *Desktop::failure_ = nullptr;

// The environment built for a run from the desktop program's: the key the keyring holds is out
// of reach, although the desktop's own tools find it through the runtime folder alone.
TEST_F(Desktop, TheRunsEnvironmentFindsNoBusAndNoKeyring) {
    // The fault: with the runtime folder alone, both find the user's bus.
    const std::map<std::string, std::string> runtime_only = {
        {"PATH", "/usr/bin:/bin"},
        {"HOME", home().string()},
        {"XDG_RUNTIME_DIR", runtime().string()}};
    const Ran found = lookup(runtime_only);
    EXPECT_EQ(found.exit, 0) << found.out;
    EXPECT_EQ(found.out, kStoredKey);
    const Ran names = list_names(runtime_only);
    EXPECT_EQ(names.exit, 0) << names.out;
    EXPECT_NE(names.out.find("org.freedesktop.secrets"), std::string::npos) << names.out;

    const agents::ProviderInfo ollama{"0123456789ab", "ollama", "http://127.0.0.1:11434"};
    agents::AgentSetup setup;
    setup.model = "claude-stand-in-1";
    auto request = commands::locked_down_request(setup, root().path() / "agent-runs", ollama,
                                                 std::nullopt, {});
    ASSERT_TRUE(request) << request.error();
    auto prepared =
        agent_run::prepare(request->spec, request->keys, desktop_env("/usr/bin:/bin"), {});
    ASSERT_TRUE(prepared) << prepared.error().text();
    const auto &env = prepared->env;

    const Ran refused = lookup(env);
    EXPECT_NE(refused.exit, 0) << refused.out;
    EXPECT_EQ(refused.out.find(kStoredKey), std::string::npos) << refused.out;
    const Ran no_names = list_names(env);
    EXPECT_NE(no_names.exit, 0) << no_names.out;
    EXPECT_EQ(no_names.out.find("org.freedesktop"), std::string::npos) << no_names.out;

    // No variable leads back to the desktop's runtime folder or its display.
    for (const auto &[name, value] : env)
        EXPECT_EQ(value.find(runtime().string()), std::string::npos) << name << "=" << value;
    for (const char *gone :
         {"DISPLAY", "WAYLAND_DISPLAY", "SSH_AUTH_SOCK", "GNOME_KEYRING_CONTROL", "PULSE_SERVER"})
        EXPECT_EQ(env.count(gone), 0u) << gone;
    // The runtime folder the host gets is the run's own, empty and private.
    const fs::path own = env.at("XDG_RUNTIME_DIR");
    EXPECT_EQ(own.parent_path(), prepared->run_dir);
    EXPECT_TRUE(fs::is_empty(own));
    EXPECT_EQ(fs::status(own).permissions(), fs::perms::owner_all);
}

// Sets an environment variable of this process for the life of the value.
class ProcessEnv {
public:
    ProcessEnv(const char *name, const std::string &value) : name_(name) {
        if (const char *old = std::getenv(name))
            old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ProcessEnv() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }
    ProcessEnv(const ProcessEnv &) = delete;

private:
    const char *name_;
    std::optional<std::string> old_;
};

// A locked-down run of the real Claude Code, started by the program from this desktop
// program's environment: the MCP tool server the host starts tries the bus and the keyring.
TEST_F(Desktop, AnMcpServerOfALockedDownRunFindsNoBusAndNoKeyring) {
    auto program = agent_testing::find_claude();
    ASSERT_TRUE(program.has_value()) << program.error();
    test_support::TempDir tmp;
    agent_testing::ClaudeOnPath on_path(*program, tmp.path());
    ASSERT_FALSE(on_path.folder().empty()) << on_path.failure();
    agent_testing::ModelEndpoint model;
    ASSERT_NE(model.port(), 0u) << model.failure();

    std::vector<std::unique_ptr<ProcessEnv>> set;
    for (const auto &[name, value] : desktop_env(on_path.path_value("/usr/bin:/bin")))
        set.push_back(std::make_unique<ProcessEnv>(name.c_str(), value));

    agents::AgentSetup setup;
    setup.model = "claude-stand-in-1";
    setup.limits = {120, 0.5, 10};
    setup.tools = {{"probe", QUENDAL_MCP_PROBE, {"--bus"}, {"bus"}}};
    model.script(
        {agent_testing::Reply::tool_use(
             "mcp__probe__bus", {{"service", "quendal"}, {"username", "provider-" + kProvider}}),
         agent_testing::Reply::text("Tried.")});
    const agents::ProviderInfo provider{"0123456789ab", "ollama", model.base_url()};
    auto result = commands::run_agent_locked_down(setup, tmp.path() / "agent-runs", provider,
                                                  std::nullopt, {}, "Try the bus.\n");
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->answer, "Tried.");

    auto requests = model.message_requests();
    ASSERT_EQ(requests.size(), 2u);
    auto results = requests[1].tool_results();
    ASSERT_EQ(results.size(), 1u);
    ASSERT_FALSE(results[0].value("is_error", false)) << results[0].dump();
    // The tool's answer as the model is given it: a text, or text blocks.
    std::string text;
    const Json &content = results[0]["content"];
    if (content.is_string())
        text = content.get<std::string>();
    for (const Json &block : content.is_array() ? content : Json::array())
        text += block.value("text", "");
    const Json tried = Json::parse(text, nullptr, false);
    ASSERT_TRUE(tried.is_object()) << text;
    // The host hands its own environment to the server: the run's, not the desktop's.
    EXPECT_EQ(tried["DBUS_SESSION_BUS_ADDRESS"], "unix:path=/dev/null");
    ASSERT_TRUE(tried["XDG_RUNTIME_DIR"].is_string());
    EXPECT_EQ(tried["XDG_RUNTIME_DIR"].get<std::string>().find(runtime().string()),
              std::string::npos);
    EXPECT_NE(tried["secret_tool"]["exit"], 0) << tried.dump();
    EXPECT_EQ(tried["secret_tool"]["out"].get<std::string>().find(kStoredKey), std::string::npos);
    EXPECT_NE(tried["gdbus"]["exit"], 0) << tried.dump();
    EXPECT_EQ(tried["gdbus"]["out"].get<std::string>().find("org.freedesktop"), std::string::npos);
}

} // namespace
