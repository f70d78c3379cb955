// The program's real start-up in this process, its window under Xvfb, and commands called from
// the page through the bridge.
#include "app/common/ui_error.h"
#include "app/testing/app_fixture.h"
#include "desktop/app.h"
#include "desktop/bridge.h"
#include "desktop/tests/loopback_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

// POSIX leaves it to the program to declare this variable. run_program copies the parent's
// environment from it.
extern char **environ;

namespace {

using dispatcher::Args;
using dispatcher::Result;
using nlohmann::json;

// No account is set up here. The tests replace single commands with bind and keep what it returns
// in a local for as long as the replacement is needed; binding nullptr makes a command answer that
// it is not built.
class Shell : public ::testing::Test {
protected:
    void SetUp() override {
        app = &app_fixture::App::get();
        ASSERT_TRUE(app->started()) << app->failure();
    }
    app_fixture::App *app = nullptr;
};

// Arguments that every row's types accept.
std::string args_for(const dispatcher::Row &row) {
    // The values only have to pass the type check, so "x" need not name anything that exists. A
    // type without a case of its own gets null.
    json a = json::object();
    for (const auto &arg : row.args) {
        switch (arg.type) {
        case dispatcher::Type::text:
            a[arg.key] = "x";
            break;
        case dispatcher::Type::texts:
            a[arg.key] = json::array();
            break;
        case dispatcher::Type::index:
        case dispatcher::Type::u32:
            a[arg.key] = 0;
            break;
        case dispatcher::Type::flag:
            a[arg.key] = false;
            break;
        case dispatcher::Type::object:
            a[arg.key] = json::object();
            break;
        default:
            a[arg.key] = nullptr;
        }
    }
    return a.dump();
}

// Status is unbound before the reload, so the page meets the error during its own start and has to
// show it without help from the test.
TEST_F(Shell, AStatusErrorReachesThePageAndIsShown) {
    auto unbound = app->bind("status", nullptr);
    ASSERT_TRUE(app->reload());
    auto r = app->call("status");
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(r->ok);
    EXPECT_EQ(r->value, "the command status is not built yet");
    // Waits up to 200 times 50 ms, ten seconds, for the page to draw the note. If it never appears
    // the script gives no text and the comparison fails.
    auto shown = app->script(R"(
        for (let i = 0; i < 200 && !document.querySelector('.note.bad'); ++i)
          await new Promise((res) => setTimeout(res, 50));
        return document.querySelector('.note.bad')?.textContent;
    )");
    ASSERT_TRUE(shown) << shown.error();
    EXPECT_EQ(json::parse(*shown), "the command status is not built yet");
    // The error is shown on the same page, which has neither navigated away nor changed its title.
    EXPECT_EQ(json::parse(*app->script("return location.href;")), "quendal://localhost/index.html");
    EXPECT_EQ(json::parse(*app->script("return document.title;")), "quendal");
}

TEST_F(Shell, AnAnswerAndAScrubbedErrorReachThePage) {
    // The ü checks that text beyond ASCII survives the way to the page and back.
    auto answer = app->bind("devices", [](const Args &) -> Result {
        return json::parse(R"([{"id":"laptop","name":"Laptop ü","current":true}])");
    });
    auto r = app->call("devices");
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->ok);
    EXPECT_EQ(r->value, json::parse(R"([{"id":"laptop","name":"Laptop ü","current":true}])"));

    const std::string person = "00112233445566778899aabbccddeeff";
    // The person id with "/desk-1" after it must reach the page as "one of someone's devices",
    // while the room id r1 stays readable. The quotes, the tab and the ü check that escaping for
    // the page does not alter the rest.
    auto failing = app->bind("rename_room", [&](const Args &a) -> Result {
        return std::unexpected(
            ui_error::UiError("the room " + a.text("room") + " of " + person +
                              "/desk-1 could not be renamed: \"quoted\"\ttab ü"));
    });
    r = app->call("rename_room", R"({"room":"r1","name":"n"})");
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(r->ok);
    ASSERT_TRUE(r->value.is_string());
    EXPECT_EQ(r->value.get<std::string>(),
              "the room r1 of one of someone's devices could not be renamed: \"quoted\"\ttab ü");

    // A message with no id in it must pass through word for word.
    auto busy = app->bind("sync", [](const Args &) -> Result {
        return std::unexpected(ui_error::UiError("busy; try again in a moment"));
    });
    r = app->call("sync");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->value, "busy; try again in a moment");
}

// Names match exactly: other capitals, a trailing space, a mere beginning and the empty name are
// all unknown. For the empty name the message has two spaces in a row.
TEST_F(Shell, UnknownNamesAreNotFound) {
    for (const char *name : {"Status", "status ", "", "stat", "STATUS"}) {
        auto r = app->call(name);
        ASSERT_TRUE(r) << r.error();
        EXPECT_FALSE(r->ok);
        EXPECT_EQ(r->value, "Command " + std::string(name) + " not found");
    }
}

TEST_F(Shell, ArgumentsAreCheckedBeforeTheCommandRuns) {
    // Atomic, because commands can run on a thread other than the one that reads the count.
    std::atomic<int> ran{0};
    std::string rooms_seen;
    auto post = app->bind("post", [&](const Args &) -> Result {
        ++ran;
        return nullptr;
    });
    auto fetch = app->bind("fetch_file", [&](const Args &) -> Result {
        ++ran;
        return "path";
    });
    auto search = app->bind("search", [&](const Args &a) -> Result {
        ++ran;
        // A missing room and a null room both take the "none" branch, so the rows can show that
        // the two are treated alike.
        return a.text_or_null("room") ? json(*a.text_or_null("room")) : json("none");
    });
    // The args are JavaScript source and not strict JSON, hence the bare keys. The rows separate a
    // required key that is missing from one that is null, and show that unknown keys are ignored.
    // An index must be whole and fit 64 unsigned bits, so both -1 and 1.5 are refused.
    struct Case {
        const char *command;
        const char *args;
        bool ok;
        json value;
    } cases[] = {
        {"post", R"({room: "r", text: "t"})", false, "command post missing required key mentions"},
        {"post", R"({room: "r", text: "t", mentions: null})", false,
         "invalid args `mentions` for command `post`: expected an array of strings, found null"},
        {"fetch_file", R"({room: "r", message: "m", index: -1})", false,
         "invalid args `index` for command `fetch_file`: expected a whole number from 0 to "
         "18446744073709551615, found number `-1`"},
        {"fetch_file", R"({room: "r", message: "m", index: 1.5})", false,
         "invalid args `index` for command `fetch_file`: expected a whole number from 0 to "
         "18446744073709551615, found number `1.5`"},
        {"search", R"({query: "q"})", true, "none"},
        {"search", R"({query: "q", room: null})", true, "none"},
        {"search", R"({query: "q", room: "r", unknown: [1, 2]})", true, "r"},
        {"post", R"({room: "r", text: "t", mentions: ["a"], extra: true})", true, nullptr},
    };
    int commands_run = 0;
    for (const Case &c : cases) {
        auto r = app->call(c.command, c.args);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->ok, c.ok) << c.command << " " << c.args;
        EXPECT_EQ(r->value, c.value) << c.command << " " << c.args;
        // Adds one for each row that should succeed, four in this table.
        commands_run += c.ok;
    }
    // Equal counts show that the refused calls never reached a handler, which their error text
    // alone would not prove.
    EXPECT_EQ(ran.load(), commands_run);
}

// Each row is unbound only for its own turn and called with arguments of the right types, since a
// type error would otherwise be answered first. The total is fixed, so adding or removing a
// command means changing the number here and in the test's name.
TEST_F(Shell, All115NamesAreKnownAndAnsweredWhenNotBuilt) {
    int rows = 0;
    for (const dispatcher::Row &row : dispatcher::rows()) {
        auto unbound = app->bind(row.name, nullptr);
        auto r = app->call(row.name, args_for(row));
        ASSERT_TRUE(r) << row.name << ": " << r.error();
        EXPECT_FALSE(r->ok);
        EXPECT_EQ(r->value, "the command " + std::string(row.name) + " is not built yet");
        ++rows;
    }
    EXPECT_EQ(rows, 115);
}

// One command blocks until `release` is set, and two others are called meanwhile. Both report
// whether the blocked one had finished, so an answer of false proves that they did not wait for
// it.
TEST_F(Shell, AtOnceRowsAndOtherTasksAreAnsweredWhileATaskBlocks) {
    std::atomic<bool> started{false}, release{false}, finished{false};
    std::thread::id main = std::this_thread::get_id(), ran_on;
    auto blocking = app->bind("sync", [&](const Args &) -> Result {
        started = true;
        while (!release)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        finished = true;
        return nullptr;
    });
    auto at_once = app->bind("notifications_available", [&](const Args &) -> Result {
        // Records the thread, so the test can check that this command runs on the main thread and
        // not in a task.
        ran_on = std::this_thread::get_id();
        return json{{"syncFinished", finished.load()}};
    });
    auto other = app->bind("rooms", [&](const Args &) -> Result {
        return json{{"syncFinished", finished.load()}};
    });
    // The promise is stored and not awaited, so the script returns at once while the command is
    // still running.
    ASSERT_TRUE(app->script("window.pendingSync = __QUENDAL__.invoke('sync', {}); return 1;"));
    // The main loop has to keep turning for the call to get from the page to its handler. Without
    // this wait the next calls could be answered before the blocking one had begun.
    ASSERT_TRUE(desktop::iterate_until([&] { return started.load(); }, std::chrono::seconds(10)));
    auto r = app->call("notifications_available");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->value, json::parse(R"({"syncFinished":false})"));
    EXPECT_EQ(ran_on, main);
    // This one is a task like the blocked command, so its answer shows that tasks do not queue
    // behind each other.
    r = app->call("rooms");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->value, json::parse(R"({"syncFinished":false})"));
    // Lets the worker's loop end. The stored promise can settle only after this.
    release = true;
    auto done = app->script("return await window.pendingSync;");
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(*done, "null");
}

// All three event names must share one order. The 300 numbered events come first, then the error
// and then `changed`, just as the worker emitted them.
TEST_F(Shell, EventsFromAWorkerArriveInOrder) {
    auto emitting = app->bind("back_up_now", [](const Args &) -> Result {
        for (int i = 0; i < 300; ++i)
            desktop::emit("connection", json{{"state", "reconnecting"}, {"n", i}}.dump());
        // A bare person id is replaced by "(id hidden)", unlike an id with a device name after it,
        // which becomes a phrase.
        ui_error::emit_error("the backup of 00112233445566778899aabbccddeeff failed");
        desktop::emit("changed", "null");
        return nullptr;
    });
    // All listeners are registered before the command starts. Nothing waits after its answer, so
    // the test also requires that events emitted before the return reach the page before the
    // answer does.
    auto r = app->script(R"(
        const seen = [];
        const stops = await Promise.all(['connection', 'error', 'changed'].map(
            (name) => __QUENDAL__.listen(name, (e) => seen.push([e.event, e.payload]))));
        await __QUENDAL__.invoke('back_up_now', {});
        stops.forEach((stop) => stop());
        const numbers = seen.filter((s) => s[0] === 'connection').map((s) => s[1].n);
        return {count: numbers.length, ordered: numbers.every((n, i) => n === i),
                tail: seen.slice(300)};
    )");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(json::parse(*r), json::parse(R"({"count":300,"ordered":true,"tail":[
        ["error","the backup of (id hidden) failed"],["changed",null]]})"));
}

// The server counts requests, so a count of zero shows that a load was stopped before it reached
// the network and not merely hidden. The second frame uses a name close to the page's own, which
// must not be let through either.
TEST_F(Shell, TheGuardKeepsTheViewOnItsPage) {
    desktop::testing::LoopbackServer server("<!doctype html><p>outside</p>");
    std::string port = std::to_string(server.port());
    auto r = app->script(R"(
        const before = location.href;
        const f = document.createElement('iframe');
        f.src = 'http://127.0.0.1:)" +
                         port + R"(/';
        document.body.appendChild(f);
        const g = document.createElement('iframe');
        g.src = 'http://quendal.localhost:)" +
                         port + R"(/';
        document.body.appendChild(g);
        await new Promise((res) => setTimeout(res, 1000));
        f.remove(); g.remove();
        return before;
    )");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(server.requests(), 0);
    // The top frame too; the script's own page may be gone, so ask again afterwards.
    app->script("location.href = 'http://quendal.localhost:" + port + "/'; return 1;");
    // The condition is never true, so this runs the main loop for the full second. A request that
    // must not happen can only be ruled out by giving it time.
    desktop::iterate_until([] { return false; }, std::chrono::milliseconds(1000));
    EXPECT_EQ(server.requests(), 0);
    EXPECT_EQ(json::parse(*app->script("return location.href;")), "quendal://localhost/index.html");
    // A last call checks that the bridge still works after the blocked navigation.
    auto unbound = app->bind("status", nullptr);
    auto still = app->call("status");
    ASSERT_TRUE(still) << still.error();
    EXPECT_EQ(still->value, "the command status is not built yet");
}

// A status of -1 means that the program could not be started or had to be killed. A normal end
// gives the exit code, and a signal gives 128 plus its number. `err` holds what was written to
// standard error.
struct Outcome {
    int status = -1;
    std::string err;
};

// Runs the program with `env` added to this process's environment (a null value removes the
// variable) and waits up to `wait` for it to end; when it is still running then, kills it and
// gives status -1.
Outcome run_program(std::vector<std::pair<std::string, const char *>> env,
                    std::chrono::milliseconds wait) {
    std::vector<std::string> vars;
    for (char **e = environ; *e; ++e) {
        std::string var = *e;
        bool replaced = false;
        for (auto &[k, v] : env)
            replaced |= var.starts_with(k + "=");
        if (!replaced)
            vars.push_back(var);
    }
    for (auto &[k, v] : env)
        if (v)
            vars.push_back(k + "=" + v);
    // These pointers lead into the strings of `vars`, so they are taken only once that list is
    // complete; adding to it later could move the strings.
    std::vector<char *> envp;
    for (auto &v : vars)
        envp.push_back(v.data());
    // posix_spawn finds the end of the list by this null pointer.
    envp.push_back(nullptr);
    std::string path = (std::filesystem::temp_directory_path() / "quendal-app-err-XXXXXX").string();
    // mkstemp writes the chosen name over the X's in `path`, which is then used to read the file
    // and delete it.
    int fd = mkstemp(path.data());
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's standard error goes to a file, so it cannot block on a full pipe while this
    // process only waits.
    posix_spawn_file_actions_adddup2(&actions, fd, 2);
    char *argv[] = {const_cast<char *>(QUENDAL_APP_BINARY), nullptr};
    pid_t pid = 0;
    Outcome run;
    const bool spawned =
        posix_spawn(&pid, QUENDAL_APP_BINARY, &actions, nullptr, argv, envp.data()) == 0;
    posix_spawn_file_actions_destroy(&actions);
    if (!spawned) {
        close(fd);
        unlink(path.c_str());
        return run;
    }
    int status = 0;
    auto end = std::chrono::steady_clock::now() + wait;
    // With WNOHANG the result is 0 while the child still runs, so the loop can check the deadline
    // every 20 ms.
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > end) {
            kill(pid, SIGKILL);
            // The killed child has to be waited for as well, or it would remain as a zombie.
            waitpid(pid, &status, 0);
            status = -1;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // An exit with 101 gives 101, and an end by signal 6 gives 134. After a timeout the -1 set
    // above skips this and leaves the default status.
    if (status != -1)
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::ifstream in(path);
    run.err.assign(std::istreambuf_iterator<char>(in), {});
    close(fd);
    unlink(path.c_str());
    return run;
}

// An empty value counts as set, and when both variables are set the profile is the one named. In
// the last row the profile's value is not valid Unicode, so the login variable is named instead.
TEST(Program, DevelopmentVariablesEndItNamingTheFirst) {
    const std::string tail = " works only in development builds; unset it to start quendal\n";
    // Given to the child as its data folder, so that it does not use the real user's data.
    const std::string temp = app_fixture::App::get().temp();
    struct Case {
        const char *profile;
        const char *login;
        std::string named;
    } cases[] = {
        {"", nullptr, "QUENDAL_DEV_PROFILE"},
        {"me", "yes", "QUENDAL_DEV_PROFILE"},
        {nullptr, "", "QUENDAL_DEV_TEST_LOGIN"},
        {"\xff", "", "QUENDAL_DEV_TEST_LOGIN"}, // not valid Unicode: counts as unset
    };
    for (const Case &c : cases) {
        Outcome run = run_program({{"QUENDAL_DEV_PROFILE", c.profile},
                                   {"QUENDAL_DEV_TEST_LOGIN", c.login},
                                   {"XDG_DATA_HOME", temp.c_str()}},
                                  std::chrono::seconds(120));
        EXPECT_NE(run.status, 0) << c.named;
        // Rules out a program that never started or was killed at the deadline; it has to end by
        // itself with an error.
        EXPECT_NE(run.status, -1) << c.named;
        // Only the end is compared, so other output on standard error may come before the message.
        EXPECT_TRUE(run.err.ends_with(c.named + tail)) << run.err;
    }
}

// Both variables are removed, because either one could give the program a display. The reason
// after the message differs between systems, so only the fixed beginning is searched for.
TEST(Program, WithoutADisplayItEndsWith101) {
    Outcome run =
        run_program({{"DISPLAY", nullptr}, {"WAYLAND_DISPLAY", nullptr}}, std::chrono::seconds(60));
    EXPECT_EQ(run.status, 101);
    EXPECT_NE(run.err.find("the quendal window could not be built: "), std::string::npos)
        << run.err;
}

} // namespace
