// The My agents panel and the agent setup overlay on the real program and relay. Ada signs up
// through the browser; her program has the pinned Claude Code on its PATH, and the stand-in
// model endpoint of this test process is her "ollama" provider: it answers the tag list for
// Models and scripts what the Test's run of Claude Code reads and answers.
#include "agent-run/testing/claude_host.h"
#include "agent-run/testing/model_endpoint.h"
#include "app/ui/tests/page_claude.h"
#include "app/ui/tests/page_suite.h"
#include "core/testing/test_support.h"
#include "crypto/crypto.h"
#include "crypto/encoding.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <stdlib.h>

namespace {

using namespace std::chrono_literals;
using agent_testing::Reply;
using nlohmann::json;
namespace fs = std::filesystem;

class AgentsPanel : public page_harness::PageSuite<AgentsPanel> {
public:
    static page_harness::Options options(std::string relay) {
        return page_claude::options(std::move(relay));
    }
    static void SetUpTestSuite() {
        work = test_support::make_temp_dir("quendal-agents-page");
        model = new agent_testing::ModelEndpoint();
        PageSuite<AgentsPanel>::SetUpTestSuite();
    }
    static void TearDownTestSuite() {
        PageSuite<AgentsPanel>::TearDownTestSuite();
        delete model;
        model = nullptr;
        std::error_code ec;
        fs::remove_all(work, ec);
    }

protected:
    void SetUp() override {
        PageSuite<AgentsPanel>::SetUp();
        ASSERT_NE(page_claude::on_path(), nullptr) << agent_testing::find_claude().error();
        ASSERT_NE(model->port(), 0) << model->failure();
        sign_up_ada();
    }

    // Each entry's text of a list in the overlay.
    json entries(const std::string &list) {
        return js("return [...document.querySelectorAll(arguments[0] + ' .setup-entry')]"
                  ".map((e) => e.textContent);",
                  json::array({list}));
    }
    // Waits until the overlay's inputs take input again: no save runs.
    void wait_saved() {
        wait("!!" + q("#folder-path") + " && !" + q("#folder-path") + ".disabled");
    }

    // Ada's agents as the program lists them.
    json agent_list() { return invoke("agents", json::object()); }
    std::string agent_id(const std::string &name) {
        for (const auto &a : agent_list())
            if (a["name"] == name)
                return a["id"];
        return {};
    }
    int per_minute(const std::string &id) {
        for (const auto &a : agent_list())
            if (a["id"] == id)
                return a["perMinute"].get<int>();
        return -1;
    }
    std::string row(const std::string &id) { return "[data-agent=" + json(id).dump() + "]"; }
    json stored(const std::string &id) { return invoke("agent_setup", json{{"id", id}}); }

    // Opens the panel afresh, so that it reads the lists again.
    void open_panel() {
        if (has("#panel-agents"))
            click("#close-panel");
        click("#open-agents");
        wait("!!" + q("#panel-agents") + " && !!" + q("#new-agent-name"));
        settle(100);
    }
    // Makes an agent through the panel and answers its id.
    std::string make_agent(const std::string &name) {
        open_panel();
        fill("#new-agent-name", name);
        click("#make-agent");
        wait("[...document.querySelectorAll('.agent-name')].some((e) => e.textContent === " +
             json(name).dump() + ")");
        return agent_id(name);
    }
    // Opens the agent's setup overlay and waits for its form.
    void open_setup(const std::string &id) {
        press(row(id) + " .agent-setup-open");
        wait("!!" + q("#setup-overlay #limit-secs"));
    }
    std::string add_provider(const std::string &base) {
        json added = invoke("add_provider", json{{"kind", "ollama"}, {"baseUrl", base}});
        EXPECT_TRUE(added.contains("id")) << added;
        return added.value("id", "");
    }
    fs::path folder(const std::string &name) {
        fs::create_directories(work / name);
        return fs::canonical(work / name);
    }

    static inline fs::path work;
    static inline agent_testing::ModelEndpoint *model = nullptr;
};

TEST_F(AgentsPanel, TheTextsOfRowsToolsAndResultsRunInTheEngine) {
    json out = run(R"(
        const m = await import('/agents_panel.js');
        return {
          labels: [{ kind: 'subscription' }, { kind: 'claude_api' }, { kind: 'ollama' },
                   { kind: 'ollama', baseUrl: '' }, { kind: 'ollama', baseUrl: 'http://h:11434' },
                   { kind: 'gemini' }].map(m.providerLabel),
          args: ['-y  server  --flag', '', '  ', '\tone\n two '].map(m.splitArguments),
          actions: ['read, list, , write ', '', ' , ', 'only'].map(m.splitActions),
          times: [{ secs: 12, cost: 0.034 }, { secs: 3, cost: 0.5 }, { secs: 0, cost: 0 },
                  { secs: 7 }].map(m.testTimeText),
          where: [
            { outside: true, providerWords: 'Anthropic', model: 'claude-x' },
            { outside: true },
            { outside: false, runnable: true, computers: [] },
            { outside: false, runnable: true, computers: ['ada-desk', 'ada-laptop'] },
            { outside: false, runnable: false, computers: ['ada-laptop'] },
          ].map(m.agentWhereText),
        };)");
    EXPECT_EQ(out["labels"], json::array({"Claude subscription", "Claude API", "Ollama", "Ollama",
                                          "Ollama · http://h:11434", "gemini"}));
    EXPECT_EQ(out["args"], json::parse(R"([["-y","server","--flag"],[],[],["one","two"]])"));
    EXPECT_EQ(out["actions"], json::parse(R"([["read","list","write"],[],[],["only"]])"));
    EXPECT_EQ(out["times"],
              json::array({"12 s · $0.03", "3 s · $0.50", "0 s · $0.00", "7 s · cost unknown"}));
    EXPECT_EQ(out["where"],
              json::array({"Anthropic· claude-x", "provider not stated", "this computer",
                           "ada-desk, ada-laptop", "cannot run on this computer"}));
}

TEST_F(AgentsPanel, MakingRenamingAndDeletingTakeTheirPresses) {
    for (const auto &a : agent_list())
        ASSERT_TRUE(invoke("delete_agent", json{{"id", a["id"]}}).is_null());
    open_panel();
    EXPECT_EQ(text("#panel-agents .panel-head"), "My agents Close");
    EXPECT_EQ(text("#no-agents"), "No agents yet.");
    EXPECT_EQ(js("return " + q("#new-agent-name") + ".placeholder;"), "a name, like importer");
    EXPECT_TRUE(disabled("#make-agent"));
    type("#new-agent-name", "   ");
    EXPECT_TRUE(disabled("#make-agent")) << "a name of spaces makes nothing";
    type("#new-agent-name", page_harness::kEnter);
    settle(200);
    EXPECT_EQ(agent_list(), json::array());

    fill("#new-agent-name", "  importer ");
    click("#make-agent");
    wait_text("#agents-note", "Agent made. Set it up on this computer to run it here.");
    const std::string importer = agent_id("importer");
    ASSERT_FALSE(importer.empty());
    wait("!!" + q(row(importer)));
    EXPECT_EQ(js("return " + q("#new-agent-name") + ".value;"), "");
    EXPECT_EQ(text(row(importer) + " .agent-name"), "importer");
    EXPECT_EQ(text(row(importer) + " .avatar"), "I");
    EXPECT_EQ(text(row(importer) + " .agent-line"), "cannot run on this computer");
    EXPECT_EQ(text(row(importer) + " .actions"), "On this computer Rename Delete");
    EXPECT_EQ(text(row(importer) + " .agent-limit"),
              "posts on its own at most a minute Save limit");

    // Enter in the field makes one too; the list is in the program's order, by name.
    type("#new-agent-name", std::string("exporter") + page_harness::kEnter);
    wait("document.querySelectorAll('.agent').length === 2");
    const std::string exporter = agent_id("exporter");
    EXPECT_EQ(js("return [...document.querySelectorAll('.agent-name')].map((e) => e.textContent);"),
              json::array({"exporter", "importer"}));

    // A first press only asks; "Rename" and another agent's first press disarm it.
    const std::string del = row(importer) + " .agent-delete";
    click(del);
    EXPECT_EQ(text(del), "Really remove?");
    click(row(importer) + " .agent-rename");
    EXPECT_EQ(text(del), "Delete");
    EXPECT_EQ(js("return " + q(row(importer) + " .agent-rename-text") + ".value;"), "importer");
    click(row(importer) + " .agent-rename-cancel");
    EXPECT_FALSE(has(row(importer) + " .agent-rename-row"));
    click(del);
    click(row(exporter) + " .agent-delete");
    EXPECT_EQ(text(del), "Delete");
    EXPECT_EQ(text(row(exporter) + " .agent-delete"), "Really remove?");
    EXPECT_EQ(agent_list().size(), 2u) << "a first press deletes nothing";
    click(row(exporter) + " .agent-delete");
    wait("!" + q(row(exporter)));
    EXPECT_EQ(agent_list().size(), 1u);
    EXPECT_EQ(text(del), "Delete");

    // Renaming: the trimmed name is saved; the program's refusal keeps the rename row.
    click(row(importer) + " .agent-rename");
    fill(row(importer) + " .agent-rename-text", std::string(41, 'n'));
    click(row(importer) + " .agent-rename-save");
    wait_text("#agents-error", "an agent's name is at most 40 characters");
    EXPECT_TRUE(has(row(importer) + " .agent-rename-row"));
    fill(row(importer) + " .agent-rename-text", std::string("  porter ") + page_harness::kEnter);
    wait_text(row(importer) + " .agent-name", "porter");
    EXPECT_FALSE(has(row(importer) + " .agent-rename-row"));
    EXPECT_EQ(agent_list()[0]["name"], "porter");
    shoot("agents-panel");

    // Closing the panel disarms and empties its lines; the new name's text stays.
    click(del);
    type("#new-agent-name", "kept");
    click("#close-panel");
    click("#open-agents");
    wait_for(del);
    EXPECT_EQ(text(del), "Delete");
    EXPECT_FALSE(has("#agents-error"));
    EXPECT_FALSE(has("#agents-note"));
    EXPECT_EQ(js("return " + q("#new-agent-name") + ".value;"), "kept");
    empty("#new-agent-name");
}

TEST_F(AgentsPanel, EachChangeOfTheSetupIsSavedAndShowsTheStoredForm) {
    const std::string id = make_agent("reader");
    open_setup(id);
    EXPECT_EQ(text("#setup-title"), "reader on this computer");
    EXPECT_EQ(js("return " + q("#setup-overlay [role=dialog]") + ".getAttribute('aria-label');"),
              "reader on this computer");
    EXPECT_EQ(text("#setup-private"), "Private: no");
    EXPECT_FALSE(has("#setup-note"));

    // A folder with its subfolders: saved at once, the box unticked afterwards.
    const fs::path notes = folder("notes");
    fill("#folder-path", "  " + notes.string() + " ");
    click("#folder-subfolders");
    click("#add-folder");
    wait_text("#setup-note", "Saved. A changed setup needs a new Test.");
    // The note comes under the buttons: it moves nothing above them while they are in use.
    EXPECT_EQ(js("return !!(" + q("#save-setup") + ".compareDocumentPosition(" + q("#setup-note") +
                 ") & Node.DOCUMENT_POSITION_FOLLOWING);"),
              true);
    wait_saved();
    EXPECT_EQ(entries("#setup-folders"), json::array({notes.string() + " · with subfolders"}));
    EXPECT_EQ(js("return " + q("#folder-subfolders") + ".checked;"), false);
    EXPECT_EQ(js("return " + q("#folder-path") + ".value;"), "");
    EXPECT_EQ(stored(id)["folders"], json::parse(R"([{"path":)" + json(notes.string()).dump() +
                                                 R"(,"subfolders":true}])"));
    EXPECT_EQ(text(row(id) + " .agent-line").find("cannot run"), std::string::npos)
        << "a saved setup runs here: " << text(row(id) + " .agent-line");

    // "Choose a folder…" only fills the field; a cancelled dialog changes nothing.
    const fs::path chosen = folder("chosen");
    ASSERT_TRUE(app->answer_dialog("folder", "chosen file://" + chosen.string()));
    press("#choose-folder");
    wait("document.querySelector('#folder-path').value === " + json(chosen.string()).dump());
    ASSERT_TRUE(app->answer_dialog("folder", "cancelled"));
    press("#choose-folder");
    settle(300);
    EXPECT_EQ(js("return " + q("#folder-path") + ".value;"), chosen.string());
    EXPECT_EQ(stored(id)["folders"].size(), 1u);
    EXPECT_EQ(entries("#setup-folders").size(), 1u);
    press("#add-folder");
    wait("document.querySelectorAll('#setup-folders li').length === 2");
    wait_saved();
    EXPECT_EQ(entries("#setup-folders")[1], chosen.string());

    // A skill without SKILL.md is refused and stays on screen; one with it is saved.
    const fs::path bare = folder("bare-skill");
    fill("#skill-path", bare.string());
    press("#add-skill");
    const std::string refusal = "the skill folder " + bare.string() + " has no SKILL.md";
    wait_text("#setup-error", refusal);
    EXPECT_EQ(text("#setup-not-saved"), "Not saved: " + refusal);
    EXPECT_EQ(entries("#setup-skills"), json::array({bare.string()}));
    EXPECT_EQ(stored(id)["skills"], json::array());
    press("#setup-skills .x");
    wait("!" + q("#setup-error"));
    wait_saved();
    const fs::path skill = folder("exporter-skill");
    std::ofstream(skill / "SKILL.md") << "---\nname: exporter\n---\nExports.\n";
    fill("#skill-path", skill.string());
    press("#add-skill");
    wait("document.querySelectorAll('#setup-skills li').length === 1 && !" + q("#setup-error"));
    wait_saved();
    EXPECT_EQ(stored(id)["skills"], json::array({skill.string()}));
    wait_text("#setup-private", "Private: yes, others in the room can reach what makes it private");

    // A tool: arguments split at runs of spaces, actions at commas, empty pieces dropped.
    EXPECT_TRUE(disabled("#add-tool"));
    fill("#tool-name", " files ");
    EXPECT_TRUE(disabled("#add-tool")) << "a tool needs a command";
    fill("#tool-command", " npx ");
    fill("#tool-args", "-y  server  --flag");
    fill("#tool-actions", "read, list, , write ");
    press("#add-tool");
    wait("document.querySelectorAll('#setup-tools li').length === 1");
    wait_saved();
    EXPECT_EQ(entries("#setup-tools"), json::array({"files: npx"}));
    EXPECT_EQ(stored(id)["tools"], json::parse(R"([{"name":"files","command":"npx",
        "args":["-y","server","--flag"],"allowed":["read","list","write"]}])"));
    for (const char *field : {"#tool-name", "#tool-command", "#tool-args", "#tool-actions"})
        EXPECT_EQ(js("return " + q(field) + ".value;"), "") << field;
    press("#setup-tools .x");
    wait("document.querySelectorAll('#setup-tools li').length === 0");
    wait_saved();
    EXPECT_EQ(stored(id)["tools"], json::array());

    // 0 seconds: the program's text at the top and under "Not saved: ", the 0 kept, the
    // outcome area scrolled into view.
    const json before = stored(id);
    js(q("#setup-overlay .overlay-box") + ".scrollTop = 0; return 1;");
    fill("#limit-secs", "0");
    type("#limit-secs", "\uE004"); // Tab: leaving the field saves
    wait_text("#setup-error", "the time limit must be at least 1 second");
    EXPECT_EQ(text("#setup-not-saved"), "Not saved: the time limit must be at least 1 second");
    EXPECT_EQ(js("return " + q("#limit-secs") + ".value;"), "0");
    EXPECT_EQ(stored(id), before) << "a refused save writes nothing";
    wait("(() => { const b = " + q("#setup-overlay .overlay-box") +
         ".getBoundingClientRect(), o = " + q("#setup-outcome") +
         ".getBoundingClientRect(); return o.top >= b.top && o.bottom <= b.bottom; })()");
    shoot("agent-setup-refused");

    // A fractional cost is taken; the global CLAUDE.md box saves at once. Leaving a field
    // saves, and the inputs rest until the save is done.
    fill("#limit-secs", "90");
    type("#limit-secs", "\uE004");
    wait("!" + q("#setup-error"));
    wait_saved();
    fill("#limit-usd", "0.25");
    type("#limit-usd", "\uE004");
    wait_saved();
    EXPECT_EQ(stored(id)["limits"], json::parse(R"({"secs":90,"usd":0.25,"turns":30})"));
    press("#setup-claude-md");
    wait_saved();
    EXPECT_EQ(stored(id)["globalClaudeMd"], true);
    js(q("#setup-overlay .overlay-box") + ".scrollTop = 0; return 1;");
    shoot("agent-setup");

    // The fields keep their text across closing; the rest is new each time.
    fill("#folder-path", "/typed/but/not/added");
    click("#setup-close");
    EXPECT_FALSE(has("#setup-overlay"));
    open_setup(id);
    EXPECT_EQ(js("return " + q("#folder-path") + ".value;"), "/typed/but/not/added");
    EXPECT_FALSE(has("#setup-note"));
    EXPECT_EQ(js("return " + q("#limit-secs") + ".value;"), "90");
    empty("#folder-path");

    // Done with this agent.
    click("#setup-close");
    press(row(id) + " .agent-delete");
    press(row(id) + " .agent-delete");
    wait("!" + q(row(id)));
}

TEST_F(AgentsPanel, TheProviderEmptiesTheModelAndModelsListsTheEndpointsTags) {
    for (const auto &p : invoke("providers", json::object()))
        ASSERT_TRUE(invoke("remove_provider", json{{"id", p["id"]}}).is_null());
    const std::string here = add_provider(model->base_url());
    // Nothing listens on port 9 of this machine.
    const std::string gone = add_provider("http://127.0.0.1:9");
    model->set_tag_list(200, R"({"models":[{"name":"stand-in:latest"},{"name":"qwen3:8b"}]})");
    const std::string id = make_agent("chooser");
    open_setup(id);
    EXPECT_EQ(js("return [...document.querySelectorAll('#setup-provider option')]"
                 ".map((o) => [o.value, o.textContent.trim()]);"),
              json::array({json::array({"", "choose a provider"}),
                           json::array({here, "Ollama · " + model->base_url()}),
                           json::array({gone, "Ollama · http://127.0.0.1:9"})}));
    EXPECT_TRUE(disabled("#read-models")) << "no provider, no models";
    EXPECT_EQ(js("return " + q("#setup-model-name") + ".placeholder;"), "model name");

    // A typed model is saved when the field is left.
    fill("#setup-model-name", "typed-model");
    type("#setup-model-name", "\uE004");
    wait("!!" + q("#setup-note"));
    wait_saved();
    EXPECT_EQ(stored(id)["model"], "typed-model");

    choose("#setup-provider", here);
    wait_saved();
    wait("document.querySelector('#setup-model-name')?.value === ''");
    EXPECT_EQ(stored(id)["provider"], here);
    EXPECT_EQ(stored(id)["model"], "");

    press("#read-models");
    wait("!!" + q("#setup-model"));
    EXPECT_EQ(js("return [...document.querySelectorAll('#setup-model option')]"
                 ".map((o) => o.textContent.trim());"),
              json::array({"choose a model", "stand-in:latest", "qwen3:8b"}));
    choose("#setup-model", "qwen3:8b");
    wait_saved();
    EXPECT_EQ(stored(id)["model"], "qwen3:8b");
    shoot("agent-setup-models");

    // Another provider: the model, the list and its error go, and that is saved.
    choose("#setup-provider", gone);
    wait("!!" + q("#setup-model-name"));
    wait_saved();
    EXPECT_EQ(js("return " + q("#setup-model-name") + ".value;"), "");
    EXPECT_EQ(stored(id)["provider"], gone);
    EXPECT_EQ(stored(id)["model"], "");
    press("#read-models");
    wait("!!" + q("#models-error"));
    EXPECT_NE(text("#models-error").find("could not be reached"), std::string::npos)
        << text("#models-error");
    EXPECT_TRUE(has("#setup-model-name"));
    choose("#setup-provider", here);
    wait("!" + q("#models-error"));
    wait_saved();

    // A list that comes back empty (the program refuses it) brings the text field back.
    press("#read-models");
    wait("!!" + q("#setup-model"));
    model->set_tag_list(200, R"({"models":[]})");
    press("#read-models");
    wait("!!" + q("#setup-model-name") + " && !" + q("#setup-model"));
    EXPECT_EQ(text("#models-error"), "Ollama at " + model->base_url() + " answered with no models");

    // Back to no provider.
    choose("#setup-provider", "");
    wait_saved();
    EXPECT_EQ(stored(id)["provider"], "");
    EXPECT_TRUE(disabled("#read-models"));
    click("#setup-close");
}

TEST_F(AgentsPanel, TheTestRunsClaudeCodeOnceAndShowsItsResult) {
    for (const auto &p : invoke("providers", json::object()))
        ASSERT_TRUE(invoke("remove_provider", json{{"id", p["id"]}}).is_null());
    const std::string provider = add_provider(model->base_url());
    const fs::path notes = folder("test-notes");
    std::ofstream(notes / "plan.md") << "the plan: tests first";
    const std::string id = make_agent("tester");
    open_setup(id);
    fill("#folder-path", notes.string());
    press("#add-folder");
    wait("document.querySelectorAll('#setup-folders li').length === 1");
    wait_saved();
    choose("#setup-provider", provider);
    wait_saved();
    fill("#setup-model-name", "stand-in:latest");
    type("#setup-model-name", page_harness::kEnter);
    wait_saved();
    ASSERT_EQ(stored(id)["model"], "stand-in:latest");

    // One run of the real host: it reads the file, answers, and an Ollama run has no cost.
    const std::string plan = (notes / "plan.md").string();
    model->script({Reply::tool_use("Read", {{"file_path", plan}}).held(),
                   Reply::text("The folder holds the plan.")});
    press("#run-test");
    wait_text("#run-test", "Testing…");
    EXPECT_TRUE(disabled("#save-setup"));
    EXPECT_EQ(text("#test-running"),
              "Testing: the agent reads its folder and answers. This can take a minute.");
    ASSERT_TRUE(model->wait_for_held(120s)) << app->log();
    shoot("agent-setup-testing");

    // A save made while it runs (the same setup) keeps the result that comes.
    EXPECT_FALSE(disabled("#limit-turns")) << "a Test leaves the inputs usable";
    fill("#limit-turns", "30");
    type("#limit-turns", "\uE004");
    wait_text("#setup-note", "Saved. A changed setup needs a new Test.");
    model->release();
    wait("!!" + q("#test-result"), 180s);
    EXPECT_EQ(js("return " + q("#test-result") + ".className;"), "note good");
    EXPECT_EQ(text("#test-result .test-answer"), "The folder holds the plan.");
    EXPECT_EQ(text("#test-result .test-files"), "Read: " + plan);
    const std::string time = text("#test-result .test-time");
    EXPECT_TRUE(time.ends_with(" s · cost unknown")) << time;
    EXPECT_EQ(text("#run-test"), "Test");
    EXPECT_EQ(model->message_requests().size(), 2u) << "one run: a read and the answer";
    EXPECT_FALSE(stored(id)["testPassed"].is_null()) << "the pass is stored";
    wait("(() => { const b = " + q("#setup-overlay .overlay-box") +
         ".getBoundingClientRect(), o = " + q("#setup-outcome") +
         ".getBoundingClientRect(); return o.top >= b.top && o.bottom <= b.bottom; })()");
    shoot("agent-setup-tested");

    // A save after it clears the result.
    press("#save-setup");
    wait("!" + q("#test-result"));
    EXPECT_EQ(text("#setup-note"), "Saved. A changed setup needs a new Test.");

    // A run that fails shows its error as "note bad".
    model->script(
        {Reply::http_error(400, "invalid_request_error", "the stand-in refuses").every()});
    press("#run-test");
    wait("!!" + q("#test-result"), 180s);
    EXPECT_EQ(js("return " + q("#test-result") + ".className;"), "note bad");
    EXPECT_NE(text("#test-result").find("400"), std::string::npos) << text("#test-result");
    EXPECT_FALSE(has("#test-result .test-answer"));
    shoot("agent-setup-test-failed");
    click("#setup-close");
}

TEST_F(AgentsPanel, OutsideRowsAndThePostingLimit) {
    const crypto::Ed25519KeyPair key = crypto::ed25519_generate();
    const std::string line = "quendal-connector-request:1:" + encoding::hex(key.public_key) +
                             ":Deep Thought:anthropic:claude-x";
    json added = invoke("add_outside_agent", json{{"line", line}});
    ASSERT_TRUE(added.is_object()) << added;
    const std::string outside = agent_id("Deep Thought");
    ASSERT_FALSE(outside.empty()) << agent_list();
    const std::string own = make_agent("limited");
    open_panel();
    wait("!!" + q(row(outside)));
    EXPECT_EQ(text(row(outside) + " .agent-line"), "outside · Anthropic· claude-x");
    EXPECT_EQ(text(row(outside) + " .role-badge"), "outside");
    EXPECT_FALSE(has(row(outside) + " .agent-setup-open"));
    EXPECT_EQ(text(row(outside) + " .actions"), "Rename Remove outside agent");
    EXPECT_EQ(text(row(own) + " .agent-line"), "cannot run on this computer");
    shoot("agents-panel-outside");

    // The posting limit: an emptied field sends 0, which the program refuses; 30 is saved.
    const std::string limit = row(own) + " .agent-limit-value";
    EXPECT_EQ(js("return " + q(limit) + ".value;"), std::to_string(per_minute(own)));
    type(limit, "\uE009a\uE000\uE003");
    wait(q(limit) + ".value === '0'");
    press(row(own) + " .agent-limit-save");
    wait_text("#agents-error", "a posting limit is a whole number from 1 to 600");
    // Select all, then 30 typed over the 0 (the modifier is let go between the two).
    type(limit, "\uE009a");
    type(limit, "30");
    press(row(own) + " .agent-limit-save");
    wait("!" + q("#agents-error"));
    EXPECT_EQ(per_minute(own), 30);
    EXPECT_EQ(js("return " + q(limit) + ".value;"), "30");

    // An outside agent goes the same way, in two presses.
    press(row(outside) + " .agent-delete");
    EXPECT_EQ(text(row(outside) + " .agent-delete"), "Really remove?");
    press(row(outside) + " .agent-delete");
    wait("!" + q(row(outside)));
    EXPECT_EQ(agent_id("Deep Thought"), "");
}

} // namespace
