// The page's web process killed under the window (device A's, in this process): the window loads
// the page again on the room that was open and the fault report tells of it; the third end
// within a minute leaves a plain sentence in the window instead.
#include "app/commands/rooms/tests/window/room_world.h"
#include "app/state/state.h"
#include "desktop/bridge.h"
#include "desktop/tests/services/support/services_env.h"
#include "desktop/window.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <map>
#include <sstream>

namespace {

using namespace room_world;
using nlohmann::json;

// The processes under this one that run WebKit's web process (the page's renderer); WebKitGTK
// names no process id in its interface, so they are found by their parent.
std::vector<pid_t> web_processes() {
    std::multimap<pid_t, pid_t> children;
    std::map<pid_t, std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0])))
            continue;
        std::ifstream in(entry.path() / "stat");
        std::string stat((std::istreambuf_iterator<char>(in)), {});
        const auto open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos)
            continue;
        std::istringstream rest(stat.substr(close + 2));
        char state = 0;
        pid_t parent = 0;
        rest >> state >> parent;
        const pid_t pid = std::stoi(name);
        children.emplace(parent, pid);
        names[pid] = stat.substr(open + 1, close - open - 1);
    }
    std::vector<pid_t> found, todo{::getpid()};
    while (!todo.empty()) {
        const pid_t at = todo.back();
        todo.pop_back();
        auto [from, to] = children.equal_range(at);
        for (auto it = from; it != to; ++it) {
            if (names[it->second].starts_with("WebKitWebProces"))
                found.push_back(it->second);
            todo.push_back(it->second);
        }
    }
    return found;
}

class PageCrash : public ::testing::Test {
protected:
    void SetUp() override {
        w = &World::get();
        ASSERT_TRUE(w->failure().empty()) << w->failure();
    }
    World *w = nullptr;

    // The room title the page shows, or empty while it has none (or no page answers).
    std::string title() {
        auto r = w->app().script("return document.getElementById('room-title')?.textContent ?? '';",
                                 std::chrono::seconds(2));
        return r ? json::parse(*r).get<std::string>() : std::string();
    }
    // Waits up to `limit` for the title; how long it took, or nothing.
    std::optional<std::chrono::milliseconds> title_within(const std::string &want,
                                                          std::chrono::milliseconds limit) {
        const auto from = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - from < limit) {
            if (title() == want)
                return std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - from);
            desktop_test::pump_for(std::chrono::milliseconds(50));
        }
        return std::nullopt;
    }
    std::string last_in_view() {
        auto &state = *w->app().shell().state;
        std::lock_guard lock(state.attachments_mutex);
        return state.attachments.room_last_in_view.value_or("");
    }
    std::string report() {
        auto r = w->call("fault_report_text", {{"note", nullptr}});
        return r.value.is_string() ? r.value.get<std::string>() : r.value.dump();
    }
    // Kills the page's web processes; how many there were.
    std::size_t kill_page() {
        const auto pids = web_processes();
        for (pid_t pid : pids)
            ::kill(pid, SIGKILL);
        return pids.size();
    }
};

TEST_F(PageCrash, TheKilledPageComesBackOnTheOpenRoomAndTheThirdEndInAMinuteLeavesASentence) {
    w->room_with("Crash first", {"b.db"});
    const std::string second = w->room_with("Crash second", {"b.db"});
    desktop::emit("changed", "null");
    auto opened = w->app().script("for (let i = 0; i < 400; i++) {"
                                  "  const b = document.getElementById('room-' + " +
                                      json(second).dump() +
                                      ");"
                                      "  if (b) { b.click(); return true; }"
                                      "  await new Promise((r) => setTimeout(r, 50)); }"
                                      "return false;",
                                  std::chrono::seconds(30));
    ASSERT_TRUE(opened && *opened == "true");
    ASSERT_TRUE(title_within("# Crash second", std::chrono::seconds(20))) << title();
    for (int i = 0; i < 100 && last_in_view() != second; ++i)
        desktop_test::pump_for(std::chrono::milliseconds(50));
    ASSERT_EQ(last_in_view(), second);

    // Killed: back within 5 s on the same room, not the first of the list, and the report says
    // what happened.
    ASSERT_GE(kill_page(), 1u);
    auto back = title_within("# Crash second", std::chrono::seconds(5));
    ASSERT_TRUE(back) << "the page did not come back on the room within 5 s: " << title();
    EXPECT_NE(report().find("the window's page crashed and was loaded again"), std::string::npos)
        << report();

    // A second end in the same minute is loaded again too; the third leaves the sentence.
    ASSERT_GE(kill_page(), 1u);
    ASSERT_TRUE(title_within("# Crash second", std::chrono::seconds(5))) << title();
    desktop::Window *window = desktop::find_window("main");
    ASSERT_NE(window, nullptr);
    ASSERT_GE(kill_page(), 1u);
    for (int i = 0; i < 200 && window->shown_text().empty(); ++i)
        desktop_test::pump_for(std::chrono::milliseconds(50));
    EXPECT_EQ(window->shown_text(), lib::kPageKeepsEnding);
    desktop_test::pump_for(std::chrono::milliseconds(1000));
    EXPECT_EQ(window->shown_text(), lib::kPageKeepsEnding) << "the page was loaded again";

    // The other tests of this program go on with the page, loaded again here; the report tells
    // of the third end.
    w->app().shell().page_losses.clear();
    window->load("index.html");
    EXPECT_EQ(window->shown_text(), "");
    for (int i = 0; i < 400 && title().empty(); ++i)
        desktop_test::pump_for(std::chrono::milliseconds(50));
    EXPECT_NE(report().find(
                  "the window's page crashed for the third time within a minute and is not loaded "
                  "again"),
              std::string::npos)
        << report();
}

} // namespace
