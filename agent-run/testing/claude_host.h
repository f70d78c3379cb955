// The real agent host for tests: finds the pinned Claude Code program that scripts/setup
// fetched, puts it on a run's PATH as `claude`, and runs it as a child in a process group of its
// own with a cleared environment, its output read line by line.
#pragma once

#include <chrono>
#include <condition_variable>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace agent_testing {

// The npm package whose `claude` program the tests run, and its pinned version.
inline constexpr const char *claude_package = "@anthropic-ai/claude-code-linux-x64";
inline constexpr const char *claude_version = "2.1.328";

// The Claude Code program under `node_modules` (a third_party/node_modules folder): its
// platform package's `claude`, which must be an executable file. Fails with one sentence that
// names the missing package and says to run scripts/setup.
std::expected<std::filesystem::path, std::string>
find_claude(const std::filesystem::path &node_modules);
// The same for the node_modules folder of this source tree.
std::expected<std::filesystem::path, std::string> find_claude();

// A folder holding only a link named `claude` to the program, for the front of a run's PATH.
// Removed with everything in it when dropped.
class ClaudeOnPath {
public:
    // Makes the folder under `parent`; folder() is empty when that failed, failure() says why.
    ClaudeOnPath(const std::filesystem::path &program, const std::filesystem::path &parent);
    ~ClaudeOnPath();
    ClaudeOnPath(const ClaudeOnPath &) = delete;

    const std::filesystem::path &folder() const { return folder_; }
    const std::string &failure() const { return failure_; }
    // `folder()` then `rest` (when not empty), separated by ':'.
    std::string path_value(const std::string &rest) const;

private:
    std::filesystem::path folder_;
    std::string failure_;
};

// How a host child ended.
struct HostEnd {
    std::optional<int> exit_code; // when it exited by itself
    std::optional<int> signal;    // when a signal ended it
    std::vector<std::string> lines;
    std::string error_output;
};

// One run of a program (the host) in a process group of its own, with exactly `env` as its
// environment, `stdin_text` written to its input, and its output read line by line.
class HostProcess {
public:
    HostProcess(const std::filesystem::path &program, const std::vector<std::string> &args,
                const std::map<std::string, std::string> &env,
                const std::filesystem::path &working_folder, std::string stdin_text);
    // Kills the process group and reaps the child when it still runs.
    ~HostProcess();
    HostProcess(const HostProcess &) = delete;

    // False when the child could not be started; failure() says why.
    bool started() const { return pid_ > 0; }
    const std::string &failure() const { return failure_; }
    // Waits until an output line satisfies `ready`, at most `limit`; false on time-out or when
    // the output ended first.
    bool wait_for_line(const std::function<bool(const std::string &)> &ready,
                       std::chrono::milliseconds limit);
    // Sends SIGKILL to the child's process group.
    void kill_group();
    // Waits for the child to end, at most `limit`; the group is killed when the limit passes.
    HostEnd wait(std::chrono::milliseconds limit);

private:
    void reap(int &status);
    int pid_ = -1;
    int in_fd_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    std::string failure_;
    std::thread writer_;
    std::thread out_reader_;
    std::thread err_reader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
    bool out_ended_ = false;
    std::string error_output_;
    bool reaped_ = false;
};

// The lines of `end` that parse as JSON objects whose "type" is `type` (and whose "subtype" is
// `subtype` when that is not empty).
std::vector<nlohmann::json> events_of(const HostEnd &end, const std::string &type,
                                      const std::string &subtype = "");

} // namespace agent_testing
