// Mentioning another person's agent from the window, on two real programs and the stand-in relay:
// Ada's program has the pinned Claude Code on its PATH and the stand-in model endpoint of this
// test process as her "ollama" provider, and her agent "helper" answers when anyone mentions it;
// Bob signs up on a second program, picks her agent from his composer's mention list and posts.
// The agent's answer shows on both screens.
#include "agent-run/testing/claude_host.h"
#include "agent-run/testing/model_endpoint.h"
#include "app/ui/tests/page_account.h"
#include "app/ui/tests/page_claude.h"
#include "app/ui/tests/page_suite.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace {

using namespace std::chrono_literals;
using agent_testing::Reply;
using nlohmann::json;
using page_harness::AppInstance;

class MentionsPage : public page_harness::PageSuite<MentionsPage> {
public:
    static page_harness::Options options(std::string relay) {
        return page_claude::options(std::move(relay));
    }

protected:
    static void SetUpTestSuite() {
        model = new agent_testing::ModelEndpoint();
        PageSuite<MentionsPage>::SetUpTestSuite();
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
        PageSuite<MentionsPage>::TearDownTestSuite();
        delete model;
        model = nullptr;
    }
    void SetUp() override {
        PageSuite<MentionsPage>::SetUp();
        ASSERT_NE(bob, nullptr) << bob_failure;
        ASSERT_NE(page_claude::on_path(), nullptr) << agent_testing::find_claude().error();
        ASSERT_NE(model->port(), 0) << model->failure();
        sign_up_ada();
        if (!bob_signed_up) {
            ASSERT_EQ(
                page_account::sign_up(*bob, relay->base(), {"bob-1", "Bob Builder", "bob", "123"}),
                "");
            bob_signed_up = true;
        }
    }

    // ---- Bob's screen ----
    void bob_wait(const std::string &script, std::chrono::seconds limit = 30s) {
        if (HasFatalFailure())
            return;
        auto r = bob->page().wait_until(script, limit);
        ASSERT_TRUE(r) << r.error() << "\n" << bob_js("return document.body.innerText;");
    }
    json bob_js(const std::string &body, json args = json::array()) {
        auto r = bob->page().execute(body, std::move(args));
        EXPECT_TRUE(r) << r.error();
        return r ? *r : json();
    }
    void bob_click(const std::string &css) {
        bob_wait("!!" + q(css) + " && !" + q(css) + ".disabled");
        auto e = bob->page().find(css);
        ASSERT_TRUE(e) << css << ": " << e.error();
        ASSERT_TRUE(bob->page().click(*e)) << css;
    }
    void bob_type(const std::string &css, const std::string &typed) {
        bob_wait("!!" + q(css) + " && !" + q(css) + ".disabled");
        auto e = bob->page().find(css);
        ASSERT_TRUE(e) << css << ": " << e.error();
        ASSERT_TRUE(bob->page().type(*e, typed)) << css;
    }
    void bob_shoot(const std::string &name) {
        auto png = bob->page().screenshot();
        ASSERT_TRUE(png) << png.error();
        page_harness::keep_screenshot(name, *png);
    }
    // Whether a message card of the list shows exactly `text`.
    static std::string shows(const std::string &text) {
        return "[...document.querySelectorAll('#messages .msg-text')].some((e) => "
               "e.textContent.trim() === " +
               json(text).dump() + ")";
    }

    static inline agent_testing::ModelEndpoint *model = nullptr;
    static inline AppInstance *bob = nullptr;
    static inline std::string bob_failure;
    static inline bool bob_signed_up = false;
};

TEST_F(MentionsPage, BobPicksAdasAgentFromTheListAndItAnswersInTheRoomOnBothScreens) {
    json provider =
        invoke("add_provider", json{{"kind", "ollama"}, {"baseUrl", model->base_url()}});
    ASSERT_TRUE(provider.contains("id")) << provider;
    const std::string helper = make_tested_agent("helper", provider["id"], "stand-in:latest",
                                                 [] { model->script({Reply::text("Ready.")}); });
    ASSERT_FALSE(helper.empty());
    const std::string room = make_room("Mentions");
    ASSERT_TRUE(invoke("add_person", json{{"room", room}, {"name", "bob.123"}}).is_number());
    json added = invoke("add_agent_to_room", json{{"room", room}, {"id", helper}});
    ASSERT_FALSE(added.is_object() && added.contains("error")) << added;
    json set = invoke("set_agent_room", json{{"id", helper},
                                             {"room", room},
                                             {"reacts", "anyone"},
                                             {"answers", "own"},
                                             {"files", false}});
    ASSERT_FALSE(set.is_object() && set.contains("error")) << set;

    // Bob opens the room once his program has it, with its agent read.
    const std::string row = "[...document.querySelectorAll('.room-row')].find((r) => "
                            "r.querySelector('.room-name')?.textContent === '# Mentions')";
    bob_wait("!!" + row, 60s);
    ASSERT_TRUE(bob_js(row + ".click(); return 1;") == 1);
    bob_wait(q(".room-row.on .room-name") + "?.textContent === '# Mentions'");

    // On Ada's screen "@" offers her agent marked as hers.
    type("#composer", "@");
    wait("!!" + q("#mention-list"), 60s);
    wait("[...document.querySelectorAll('#mention-list .mention-option')].some((o) => "
         "o.querySelector('b').textContent === 'helper' && "
         "o.querySelector('span').textContent.trim() === 'agent · mine')",
         60s);
    type("#composer", page_harness::kEscape);
    empty("#composer");

    // On Bob's, "@" offers the room's people, then its agents: Ada's, marked as an agent, not
    // as his own.
    model->script({Reply::text("The plan is to ship on Friday.")});
    bob_type("#composer", "@");
    const std::string agents = "[...document.querySelectorAll('#mention-list .mention-option')]"
                               ".filter((o) => o.querySelector('span').textContent.trim() === "
                               "'agent')";
    bob_wait(agents + ".length === 1", 60s);
    json options = bob_js("return [...document.querySelectorAll('#mention-list "
                          ".mention-option')].map((o) => o.querySelector('b').textContent + ' ' "
                          "+ o.querySelector('span').textContent.trim());");
    ASSERT_TRUE(options.is_array()) << options;
    EXPECT_EQ(options.size(), 3u) << options;
    const std::string label =
        bob_js("return " + agents + "[0].querySelector('b').textContent;").get<std::string>();
    EXPECT_EQ(options.back(), label + " agent") << "the agents come after the people";
    bob_shoot("mentions-another-persons-agent");
    ASSERT_TRUE(bob_js(agents + "[0].dispatchEvent(new MouseEvent('mousedown', { bubbles: true, "
                                "cancelable: true })); return 1;") == 1);
    bob_wait(q("#composer") + ".value === " + json("[@" + label + "](mention:0)").dump());
    bob_type("#composer", " what is the plan?");
    bob_click("#post");
    const std::string asked = "@" + label + " what is the plan?";
    bob_wait(shows(asked));
    EXPECT_FALSE(bob_js("return !!document.getElementById('error-banner');") == true)
        << bob_js("return document.getElementById('error-banner')?.textContent;");

    // Ada's program starts her agent for Bob's mention; its answer reaches both screens.
    bob_wait(shows("The plan is to ship on Friday."), 180s);
    wait(shows("The plan is to ship on Friday."), 60s);
    // Ada's screen names her agent as she calls it.
    wait(shows("@helper what is the plan?"));
    bob_shoot("mentions-agent-answered");
}

} // namespace
