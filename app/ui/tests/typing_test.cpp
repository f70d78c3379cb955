// Two people typing at once, each in a room of their own that the other is in too: lines typed
// into the composer as fast as a person types, the next line begun 0.1 s after each Enter, while
// the other's posts keep arriving. Every line must go out once, whole and in order.
#include "app/ui/tests/page_suite.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using page_harness::AppInstance;

constexpr int kLines = 100;

class Typing : public page_harness::PageSuite<Typing> {
public:
    static page_harness::Options options(std::string relay) {
        return {.relay = std::move(relay), .prepare = page_account::register_browser};
    }

protected:
    static inline AppInstance *bob = nullptr;
    static inline std::string bob_failure;

    static void SetUpTestSuite() {
        PageSuite<Typing>::SetUpTestSuite();
        if (!relay || relay->port() == 0)
            return;
        auto started =
            AppInstance::start({.relay = relay->base(), .prepare = page_account::register_browser});
        if (started)
            bob = started->release();
        else
            bob_failure = started.error();
    }
    static void TearDownTestSuite() {
        delete bob;
        bob = nullptr;
        PageSuite<Typing>::TearDownTestSuite();
    }
    void SetUp() override {
        PageSuite<Typing>::SetUp();
        ASSERT_NE(bob, nullptr) << bob_failure;
    }

    // A command called on `on`'s page; its answer, or {"error": text}.
    static json call(webdriver::Session &on, const std::string &command, const json &args) {
        return run_on(on, "return await window.__QUENDAL__.invoke(args[0], args[1]);",
                      json::array({command, args}));
    }
    // Opens `room` on `on`'s page and waits for its composer.
    static void open(webdriver::Session &on, const std::string &room) {
        const std::string id = json("room-" + room).dump();
        ASSERT_TRUE(on.wait_until("!!document.getElementById(" + id + ")", 60s));
        auto button = on.find("#room-" + room);
        ASSERT_TRUE(button && on.click(*button));
        ASSERT_TRUE(on.wait_until("!!document.getElementById('composer')"));
    }
    // The texts of the person's own posts in `room`, oldest first, as `on`'s program has them.
    static std::vector<std::string> own_posts(webdriver::Session &on, const std::string &room) {
        json rows = call(on, "messages", {{"room", room}});
        std::vector<std::string> texts;
        if (!rows.is_array())
            return {"(messages: " + rows.dump() + ")"};
        for (const auto &row : rows)
            if (row.value("kind", "") == "message" && row.value("mine", false))
                texts.push_back(row.value("text", ""));
        return texts;
    }
    // The texts of the posts in `room` that someone else wrote, oldest first.
    static std::vector<std::string> others_posts(webdriver::Session &on, const std::string &room) {
        json rows = call(on, "messages", {{"room", room}});
        std::vector<std::string> texts;
        if (!rows.is_array())
            return {"(messages: " + rows.dump() + ")"};
        for (const auto &row : rows)
            if (row.value("kind", "") == "message" && !row.value("mine", true))
                texts.push_back(row.value("text", ""));
        return texts;
    }
    static std::string line(const std::string &who, int n) {
        return who + " line " + std::to_string(n) + ": every word of it arrives";
    }
    // Types the lines into the composer as a person does: the keys of a line, Enter, and 0.1 s
    // later the next line's first key. Gives the first failure of the driver, or empty.
    static std::string type_lines(webdriver::Session &on, const std::string &who) {
        for (int n = 1; n <= kLines; ++n) {
            auto box = on.find("#composer");
            if (!box)
                return "line " + std::to_string(n) + ": " + box.error();
            auto typed = on.type(*box, line(who, n) + page_harness::kEnter);
            if (!typed)
                return "line " + std::to_string(n) + ": " + typed.error();
            std::this_thread::sleep_for(100ms); // the person's pause, not a wait for the page
        }
        return "";
    }
};

TEST_F(Typing, LinesTypedQuicklyInTwoRoomsAtOnceEachGoOutOnceWholeAndInOrder) {
    sign_up_ada();
    ASSERT_EQ(page_account::sign_up(*bob, relay->base(), {"bob-1", "Bob Builder", "bob", "456"}),
              "");
    webdriver::Session &ada = page();
    webdriver::Session &bobs = bob->page();

    // Ada's garden and Bob's kitchen, each with the other in it.
    json garden = call(ada, "create_room", {{"name", "Garden"}});
    ASSERT_TRUE(garden.is_string()) << garden;
    ASSERT_TRUE(call(ada, "add_person", {{"room", garden}, {"name", "bob.456"}}).is_number());
    json kitchen = call(bobs, "create_room", {{"name", "Kitchen"}});
    ASSERT_TRUE(kitchen.is_string()) << kitchen;
    ASSERT_TRUE(call(bobs, "add_person", {{"room", kitchen}, {"name", "ada.123"}}).is_number());
    open(ada, garden);
    open(bobs, kitchen);

    std::string ada_typing, bob_typing;
    std::thread bob_types([&] { bob_typing = type_lines(bobs, "kitchen"); });
    ada_typing = type_lines(ada, "garden");
    bob_types.join();
    EXPECT_EQ(ada_typing, "");
    EXPECT_EQ(bob_typing, "");

    std::vector<std::string> garden_lines, kitchen_lines;
    for (int n = 1; n <= kLines; ++n) {
        garden_lines.push_back(line("garden", n));
        kitchen_lines.push_back(line("kitchen", n));
    }
    // Each program posts what its person typed; then the other's sync brings it in.
    auto all_posted = [&](webdriver::Session &on, const std::string &room, bool own) {
        const auto until = std::chrono::steady_clock::now() + 120s;
        while (std::chrono::steady_clock::now() < until) {
            const auto got = own ? own_posts(on, room) : others_posts(on, room);
            if (got.size() >= static_cast<std::size_t>(kLines))
                return;
            std::this_thread::sleep_for(250ms);
        }
    };
    all_posted(ada, garden, true);
    all_posted(bobs, kitchen, true);
    EXPECT_EQ(own_posts(ada, garden), garden_lines);
    EXPECT_EQ(own_posts(bobs, kitchen), kitchen_lines);
    EXPECT_EQ(run_on(ada, "return document.getElementById('composer').value;"), "");
    EXPECT_EQ(run_on(bobs, "return document.getElementById('composer').value;"), "");

    call(ada, "sync", json::object());
    call(bobs, "sync", json::object());
    all_posted(ada, kitchen, false);
    all_posted(bobs, garden, false);
    EXPECT_EQ(others_posts(ada, kitchen), kitchen_lines);
    EXPECT_EQ(others_posts(bobs, garden), garden_lines);
}

} // namespace
