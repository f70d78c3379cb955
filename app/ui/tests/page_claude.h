#pragma once
// Page suites whose program runs the pinned Claude Code: the host as `claude` at the front of
// the program's PATH, signed up through the browser, with the host kept offline.

#include "agent-run/testing/claude_host.h"
#include "agent-run/testing/model_endpoint.h"
#include "app/ui/tests/app_instance.h"
#include "app/ui/tests/page_account.h"
#include "app/ui/tests/page_peers.h"

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

namespace page_claude {

// The folder holding `claude`, made once and removed when the test program ends; none when the
// host is not installed (agent_testing::find_claude() says why).
inline const agent_testing::ClaudeOnPath *on_path() {
    static const std::unique_ptr<agent_testing::ClaudeOnPath> made = [] {
        auto found = agent_testing::find_claude();
        return found ? std::make_unique<agent_testing::ClaudeOnPath>(
                           *found, std::filesystem::temp_directory_path())
                     : nullptr;
    }();
    return made.get();
}

// The instance's options: the relay, the browser sign-up, and `claude` first on its PATH.
inline page_harness::Options options(std::string relay) {
    const char *path = std::getenv("PATH");
    const std::string rest = path ? path : "/usr/bin:/bin";
    const auto *claude = on_path();
    return {.relay = std::move(relay),
            .prepare = page_account::register_browser,
            .env = {{"PATH", claude ? claude->path_value(rest) : rest},
                    {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
                    {"ANTHROPIC_API_KEY", ""}}};
}

// A suite with peers whose program runs the host, and the stand-in model endpoint it talks to,
// made for the suite's life.
template <class Suite> class HostSuite : public page_peers::PeerSuite<Suite> {
public:
    static page_harness::Options options(std::string relay) {
        return page_claude::options(std::move(relay));
    }
    static void SetUpTestSuite() {
        model = new agent_testing::ModelEndpoint();
        page_peers::PeerSuite<Suite>::SetUpTestSuite();
    }
    static void TearDownTestSuite() {
        page_peers::PeerSuite<Suite>::TearDownTestSuite();
        delete model;
        model = nullptr;
    }

protected:
    static inline agent_testing::ModelEndpoint *model = nullptr;
};

} // namespace page_claude
