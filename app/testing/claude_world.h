#pragma once
// What the test programs that run the real Claude Code in process share: the wall clock, a
// bounded wait, and the suite's set-up of the host on PATH with a home and a Secret Service.

#include "agent-run/testing/claude_host.h"
#include "app/testing/secret_service.h"
#include "core/testing/test_support.h"

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

namespace claude_world {

// Milliseconds since the epoch by the system clock.
inline std::int64_t real_now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Waits (bounded) until the condition holds, looking every 20 ms.
inline bool eventually(const std::function<bool()> &holds,
                       std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!holds()) {
        if (std::chrono::steady_clock::now() >= until)
            return holds();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Why the set-up failed: the Secret Service's reason and the host's, each empty when it worked.
struct HostSetUp {
    std::string service;
    std::string claude;
};

// Once per process: a Secret Service of its own, the pinned Claude Code first on PATH, and HOME
// in a folder of its own (the host writes there). The folders live until the process ends.
inline HostSetUp set_up_host_for_process() {
    HostSetUp out;
    static test_support::TempDir home;
    out.service = app_test::start_secret_service(home / "keyring");
    auto program = agent_testing::find_claude();
    if (!program) {
        out.claude = program.error();
        return out;
    }
    static test_support::TempDir bin;
    static agent_testing::ClaudeOnPath on_path(*program, bin.path());
    out.claude = on_path.failure();
    ::setenv("PATH", on_path.path_value("/usr/bin:/bin").c_str(), 1);
    std::filesystem::create_directories(home / "home");
    ::setenv("HOME", (home / "home").c_str(), 1);
    return out;
}

} // namespace claude_world
