// What agents run on and what runs outside the program, on the real program and relay: the My
// agents panel's outside agent (a connector's request line made here with a fresh key) and
// this computer's providers (their keys read back from the instance's Secret Service with
// secret-tool on its bus), and Settings' "Coding sessions" with the pinned Claude Code on the
// program's PATH, its plugins read back with `claude plugin list` in the program's HOME.
#include "agent-run/testing/claude_host.h"
#include "app/ui/tests/page_claude.h"
#include "app/ui/tests/page_suite.h"
#include "crypto/crypto.h"
#include "crypto/encoding.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// A shell command's exit status and both output streams.
std::pair<int, std::string> sources_run(const std::string &command) {
    std::string out;
    FILE *p = ::popen((command + " 2>&1").c_str(), "r");
    if (!p)
        return {-1, "popen failed"};
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0)
        out.append(buffer, n);
    return {::pclose(p), out};
}

// A connector's fingerprint of its key: the first 10 bytes of SHA-256 in lower-case hex, in
// five groups of four.
std::string sources_fingerprint(const crypto::Bytes &key) {
    const std::string digits = encoding::hex(crypto::sha256(key)).substr(0, 20);
    std::string out;
    for (std::size_t at = 0; at < digits.size(); at += 4)
        out += (at ? " " : "") + digits.substr(at, 4);
    return out;
}

class AgentSources : public page_harness::PageSuite<AgentSources> {
public:
    static page_harness::Options options(std::string relay) {
        return page_claude::options(std::move(relay));
    }

protected:
    void SetUp() override {
        PageSuite<AgentSources>::SetUp();
        ASSERT_NE(page_claude::on_path(), nullptr) << agent_testing::find_claude().error();
        sign_up_ada();
    }

    std::string value(const std::string &css) {
        json v = js("return " + q(css) + "?.value ?? null;");
        return v.is_string() ? v.get<std::string>() : "(no " + css + ")";
    }
    std::string class_of(const std::string &css) {
        json v = js("return " + q(css) + "?.className ?? null;");
        return v.is_string() ? v.get<std::string>() : "(no " + css + ")";
    }

    // Opens the panel afresh, so that it reads the lists again.
    void open_agents() {
        if (has("#close-panel"))
            click("#close-panel");
        click("#open-agents");
        wait("!!" + q("#panel-agents") + " && !!" + q("#providers-section"));
        settle(100);
    }
    void open_settings() {
        if (has("#close-panel"))
            click("#close-panel");
        click("#open-settings");
        wait("!!" + q("#claude-install-ask") + " || !!" + q("#claude-install"));
        js(q("[aria-label='Coding sessions']") + ".scrollIntoView(); return 1;");
    }
    // The provider rows' labels, in order.
    json provider_labels() {
        return js("return [...document.querySelectorAll('#provider-list .provider-label')]"
                  ".map((e) => e.textContent.trim());");
    }
    std::string provider_row(const std::string &id) {
        return "[data-provider=" + json(id).dump() + "]";
    }
    // The key of a provider in the instance's Secret Service; none when it holds none.
    std::optional<std::string> stored_key(const std::string &id) {
        auto [status, out] = sources_run("DBUS_SESSION_BUS_ADDRESS='" + app->bus_address() +
                                         "' secret-tool lookup service quendal username "
                                         "provider-" +
                                         id);
        if (status != 0)
            return out.empty() ? std::nullopt : std::optional<std::string>("(failed: " + out + ")");
        return out;
    }
    // `claude plugin list` as the user runs it, with the program's HOME.
    std::pair<int, std::string> plugin_list() {
        return sources_run("cd '" + app->root().string() + "' && env -i HOME='" +
                           (app->root() / "home").string() + "' PATH='" +
                           page_claude::on_path()->folder().string() +
                           ":/usr/bin:/bin' CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1 claude "
                           "plugin list");
    }
    bool plugin_listed() {
        auto [status, listed] = plugin_list();
        EXPECT_EQ(status, 0) << listed;
        return listed.find("quendal@quendal") != std::string::npos;
    }
};

TEST_F(AgentSources, ProvidersOfEachKindAreAddedListedAndRemovedInTwoPresses) {
    for (const auto &p : invoke("providers", json::object()))
        ASSERT_TRUE(invoke("remove_provider", json{{"id", p["id"]}}).is_null());
    open_agents();
    EXPECT_EQ(text("#no-providers"), "No providers yet.");
    EXPECT_EQ(js("return [...document.querySelectorAll('#new-provider-kind option')]"
                 ".map((o) => [o.value, o.textContent.trim()]);"),
              json::parse(R"([["subscription","Claude subscription"],["claude_api","Claude API"],
                              ["ollama","Ollama"]])"));

    // Each kind's field: an address for Ollama, a password field for the Claude API.
    struct Fields {
        std::string kind;
        bool address;
        bool key;
    };
    for (const Fields &f :
         {Fields{"subscription", false, false}, Fields{"ollama", true, false},
          Fields{"claude_api", false, true}, Fields{"subscription", false, false}}) {
        choose("#new-provider-kind", f.kind);
        settle();
        EXPECT_EQ(has("#new-provider-address"), f.address) << f.kind;
        EXPECT_EQ(has("#new-provider-key"), f.key) << f.kind;
    }
    choose("#new-provider-kind", "ollama");
    EXPECT_EQ(js("return " + q("#new-provider-address") + ".placeholder;"),
              "http://127.0.0.1:11434");
    shoot("agents-providers-empty");

    // Ollama with an empty address, then with one; the kind stays chosen.
    press("#add-provider");
    wait("document.querySelectorAll('#provider-list .provider').length === 1");
    EXPECT_EQ(provider_labels(), json::array({"Ollama"}));
    EXPECT_EQ(value("#new-provider-kind"), "ollama");
    fill("#new-provider-address", "http://gpu.local:11434");
    press("#add-provider");
    wait("document.querySelectorAll('#provider-list .provider').length === 2");
    EXPECT_EQ(provider_labels(), json::array({"Ollama", "Ollama · http://gpu.local:11434"}));
    EXPECT_EQ(value("#new-provider-address"), "");
    EXPECT_FALSE(has("#no-providers"));

    // The Claude API with an empty key: the program's refusal, the kind kept.
    choose("#new-provider-kind", "claude_api");
    wait_for("#new-provider-key");
    EXPECT_EQ(js("return " + q("#new-provider-key") + ".type;"), "password");
    EXPECT_EQ(js("return " + q("#new-provider-key") + ".placeholder;"), "API key");
    press("#add-provider");
    wait_text("#agents-error", "the Claude API needs a key");
    EXPECT_EQ(value("#new-provider-kind"), "claude_api");
    EXPECT_EQ(provider_labels().size(), 2u);
    shoot("agents-providers-refused");

    // With a key it is added, the key only in the Secret Service, and the error line empties.
    fill("#new-provider-key", "sk-ant-page-test-key");
    press("#add-provider");
    wait("document.querySelectorAll('#provider-list .provider').length === 3");
    EXPECT_FALSE(has("#agents-error"));
    EXPECT_EQ(value("#new-provider-key"), "");
    json listed = invoke("providers", json::object());
    ASSERT_EQ(listed.size(), 3u) << listed;
    const std::string api_id = listed[2]["id"];
    EXPECT_EQ(listed[2]["kind"], "claude_api");
    EXPECT_EQ(listed[2].dump().find("sk-ant"), std::string::npos) << listed;
    EXPECT_EQ(stored_key(api_id), "sk-ant-page-test-key");

    choose("#new-provider-kind", "subscription");
    press("#add-provider");
    wait("document.querySelectorAll('#provider-list .provider').length === 4");
    EXPECT_EQ(provider_labels(), json::array({"Ollama", "Ollama · http://gpu.local:11434",
                                              "Claude API", "Claude subscription"}));
    shoot("agents-providers");

    // Remove: the first press only asks; arming another row disarms it; closing the panel too.
    const std::string api_remove = provider_row(api_id) + " .provider-remove";
    press(api_remove);
    EXPECT_EQ(text(api_remove), "Really remove?");
    EXPECT_EQ(invoke("providers", json::object()).size(), 4u);
    const std::string first_remove =
        provider_row(listed[0]["id"].get<std::string>()) + " .provider-remove";
    press(first_remove);
    EXPECT_EQ(text(api_remove), "Remove");
    EXPECT_EQ(text(first_remove), "Really remove?");
    open_agents();
    EXPECT_EQ(text(first_remove), "Remove");
    shoot("agents-provider-armed-before");
    press(api_remove);
    EXPECT_EQ(text(api_remove), "Really remove?");
    shoot("agents-provider-armed");
    press(api_remove);
    wait("!" + q(provider_row(api_id)));
    EXPECT_EQ(provider_labels(),
              json::array({"Ollama", "Ollama · http://gpu.local:11434", "Claude subscription"}));
    EXPECT_EQ(stored_key(api_id), std::nullopt);
    EXPECT_EQ(invoke("providers", json::object()).size(), 3u);

    // The fields live as long as the screen: a typed address survives closing the panel.
    choose("#new-provider-kind", "ollama");
    fill("#new-provider-address", "http://kept:11434");
    open_agents();
    EXPECT_EQ(value("#new-provider-kind"), "ollama");
    EXPECT_EQ(value("#new-provider-address"), "http://kept:11434");
    click("#close-panel");
}

TEST_F(AgentSources, AnOutsideAgentIsCheckedAddedAndItsIdentityLineCopied) {
    const crypto::Ed25519KeyPair key = crypto::ed25519_generate();
    const std::string line = "quendal-connector-request:1:" + encoding::hex(key.public_key) +
                             ":Deep Thought:anthropic:claude-x";
    open_agents();
    EXPECT_EQ(js("return " + q("#outside-line") + ".placeholder;"),
              "quendal-connector-request:1:…");
    EXPECT_EQ(text("#outside-section .xs"), "Paste the request line the connector's init printed.");
    // The section sits between "Make an agent" and the agent list.
    EXPECT_EQ(js("return [...document.querySelectorAll('#panel-agents > section')]"
                 ".map((s) => s.getAttribute('aria-label'));"),
              json::array({"Make an agent", "Add an outside agent", "Providers on this computer"}));
    EXPECT_EQ(js("const o = " + q("#outside-section") + ", l = " + q("#no-agents, #agent-list") +
                 "; return !!(o.compareDocumentPosition(l) & Node.DOCUMENT_POSITION_FOLLOWING);"),
              true);

    // Spaces only: Check stays disabled.
    EXPECT_TRUE(disabled("#outside-check"));
    type("#outside-line", "   ");
    settle();
    EXPECT_TRUE(disabled("#outside-check"));

    // A refused line keeps the field with the program's text under it.
    const std::string refused =
        "quendal-connector-request:1:" + encoding::hex(key.public_key) + ":Deep Thought:gemini";
    fill("#outside-line", refused);
    press("#outside-check");
    wait_text("#outside-error",
              "the provider must be one of anthropic, ollama-local, ollama-cloud, other");
    EXPECT_EQ(value("#outside-line"), refused);
    EXPECT_FALSE(has("#outside-preview"));
    shoot("agents-outside-refused");

    // Enter checks: the fingerprint view in place of the field.
    fill("#outside-line", "  " + line + "  ");
    type("#outside-line", page_harness::kEnter);
    wait("!!" + q("#outside-fingerprint"));
    EXPECT_FALSE(has("#outside-line"));
    EXPECT_FALSE(has("#outside-error"));
    EXPECT_EQ(text("#outside-section > p.xs"),
              "Compare this fingerprint with the connector's screen. If they match, the key is "
              "that connector's.");
    EXPECT_EQ(text("#outside-preview"), "Deep Thought · Anthropic· claude-x");
    EXPECT_EQ(text("#outside-preview b"), "Deep Thought");
    EXPECT_EQ(text("#outside-fingerprint"), sources_fingerprint(key.public_key));
    EXPECT_EQ(class_of("#outside-warning"), "note warn");
    EXPECT_EQ(text("#outside-warning"),
              "quendal checks this agent\u2019s posts only for obvious secrets, personal data and "
              "local paths, not against your never-mention list, which stays on your devices. "
              "What it may reach and post is up to its own setup, and you answer for it.");
    shoot("agents-outside-preview");

    // Cancel empties the field and shows it again; nothing was added.
    press("#outside-cancel");
    wait("!!" + q("#outside-line"));
    EXPECT_EQ(value("#outside-line"), "");
    EXPECT_TRUE(disabled("#outside-check"));
    for (const auto &a : invoke("agents", json::object()))
        EXPECT_NE(a["name"], "Deep Thought");

    // Closing the panel resets the section too.
    fill("#outside-line", line);
    press("#outside-check");
    wait("!!" + q("#outside-fingerprint"));
    open_agents();
    EXPECT_EQ(value("#outside-line"), "");
    EXPECT_FALSE(has("#outside-fingerprint"));

    // Added: the identity line with Copy and Done, and the new row marked outside.
    fill("#outside-line", line);
    press("#outside-check");
    press("#outside-add");
    wait("!!" + q("#outside-identity"));
    EXPECT_FALSE(has("#outside-fingerprint"));
    EXPECT_EQ(text("#outside-section > p.xs"), "Paste this into quendal-connector finish:");
    const std::string identity = text("#outside-identity");
    EXPECT_TRUE(identity.starts_with("quendal-connector-identity:1:")) << identity;
    json agent;
    for (const auto &a : invoke("agents", json::object()))
        if (a["name"] == "Deep Thought")
            agent = a;
    ASSERT_TRUE(agent.is_object()) << invoke("agents", json::object());
    EXPECT_EQ(agent["outside"], true);
    const std::string row = "[data-agent=" + agent["id"].dump() + "]";
    wait("!!" + q(row));
    EXPECT_EQ(text(row + " .role-badge"), "outside");
    EXPECT_EQ(text(row + " .agent-line"), "outside · Anthropic· claude-x");
    EXPECT_FALSE(has("#outside-copied"));
    shoot("agents-outside-added");

    press("#outside-copy");
    wait_text("#outside-copied", "Copied");
    EXPECT_EQ(class_of("#outside-copied"), "note good");
    EXPECT_EQ(page_harness::clipboard(), identity);
    shoot("agents-outside-copied");

    // Done: back to an empty field.
    press("#outside-done");
    wait("!!" + q("#outside-line"));
    EXPECT_EQ(value("#outside-line"), "");
    EXPECT_FALSE(has("#outside-identity"));
    EXPECT_FALSE(has("#outside-copied"));
    ASSERT_TRUE(invoke("delete_agent", json{{"id", agent["id"]}}).is_null());
    click("#close-panel");
}

TEST_F(AgentSources, CodingSessionsInstallsAfterAskingAndRemovesInTwoPresses) {
    ASSERT_FALSE(plugin_listed());
    const fs::path copy = app->data_dir() / "claude-plugin";
    open_settings();
    EXPECT_EQ(js("return [...document.querySelectorAll('#panel-settings > section')]"
                 ".at(-1).getAttribute('aria-label');"),
              "Coding sessions");
    EXPECT_EQ(text("#coding-text"),
              "Install for Claude Code adds the quendal plugin to Claude Code on this computer, "
              "so a coding session in a folder of one of your agents can ask in quendal.");
    EXPECT_EQ(text("#claude-remove"), "Remove from Claude Code");

    // Asked first; Cancel calls nothing.
    press("#claude-install-ask");
    wait_text("#claude-install-question",
              "Install the quendal plugin for Claude Code on this computer?");
    EXPECT_FALSE(has("#claude-remove"));
    EXPECT_FALSE(has("#claude-install-ask"));
    shoot("settings-coding-asked");
    press("#claude-install-cancel");
    wait("!!" + q("#claude-install-ask"));
    EXPECT_FALSE(has("#claude-install-question"));
    EXPECT_FALSE(has("#claude-note"));
    EXPECT_FALSE(fs::exists(copy));
    EXPECT_FALSE(plugin_listed());

    // Install.
    press("#claude-install-ask");
    press("#claude-install");
    wait("!!" + q("#claude-note"), std::chrono::seconds(120));
    EXPECT_EQ(text("#claude-note"),
              "Installed: Claude Code can now start the quendal session tool.");
    EXPECT_EQ(class_of("#claude-note"), "note good");
    EXPECT_FALSE(has("#claude-error"));
    EXPECT_FALSE(has("#claude-install-question"));
    EXPECT_TRUE(plugin_listed());
    js(q("#claude-note") + ".scrollIntoView(); return 1;");
    shoot("settings-coding-installed");

    press("#claude-install-ask");
    press("#claude-install");
    wait_text("#claude-note", "Already installed: Claude Code has the quendal plugin.");
    EXPECT_TRUE(plugin_listed());

    // The state stays after closing and reopening Settings, an armed removal too.
    press("#claude-remove");
    EXPECT_EQ(text("#claude-remove"), "Really remove?");
    EXPECT_TRUE(plugin_listed());
    open_settings();
    EXPECT_EQ(text("#claude-note"), "Already installed: Claude Code has the quendal plugin.");
    EXPECT_EQ(text("#claude-remove"), "Really remove?");
    js(q("#claude-note") + ".scrollIntoView(); return 1;");
    shoot("settings-coding-armed");

    press("#claude-remove");
    wait_text("#claude-note", "Removed: Claude Code no longer has the quendal plugin.");
    EXPECT_EQ(text("#claude-remove"), "Remove from Claude Code");
    EXPECT_FALSE(plugin_listed());

    // Removing again: Claude Code does not know the plugin, and the note says so.
    press("#claude-remove");
    press("#claude-remove");
    const std::string absent = "The quendal plugin was not installed in Claude Code.";
    wait("(" + q("#claude-note") + "?.textContent ?? '') === " + json(absent).dump(),
         std::chrono::seconds(120));
    EXPECT_EQ(class_of("#claude-note"), "note good");
    EXPECT_FALSE(has("#claude-error"));
    open_settings();
    EXPECT_EQ(text("#claude-note"), absent);
    click("#close-panel");
}

} // namespace
