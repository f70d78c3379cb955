// The set-up every test of the real agent host shares: a temporary home, the pinned `claude` on
// PATH, a stand-in model endpoint, and the locked-down command line the agent runner gives.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent-run/testing/claude_host.h"
#include "agent-run/testing/model_endpoint.h"

namespace agent_testing {

// A fresh folder under the system's temporary folder, removed with everything in it.
class ScratchDir {
public:
    ScratchDir() {
        // mkdtemp overwrites the six X's in place, so the pattern has to be a string that owns a
        // writable buffer, not a literal.
        std::string pattern = (std::filesystem::temp_directory_path() / "agent-host-XXXXXX");
        // On failure path_ stays empty. RealHost::SetUp tests for that, and the destructor then
        // has nothing to remove.
        if (::mkdtemp(pattern.data()))
            path_ = pattern;
    }
    ~ScratchDir() {
        // The error_code overload reports a failed removal here instead of throwing, since an
        // exception leaving a destructor would end the test program.
        std::error_code ec;
        if (!path_.empty())
            std::filesystem::remove_all(path_, ec);
    }
    // A copy would hold the same path, and whichever object went first would remove the folder
    // under the other.
    ScratchDir(const ScratchDir &) = delete;
    const std::filesystem::path &path() const { return path_; }

private:
    std::filesystem::path path_;
};

inline void write_text(const std::filesystem::path &p, const std::string &text) {
    std::filesystem::create_directories(p.parent_path());
    // ofstream does not create folders, hence the line before. The stream is a temporary, so it is
    // flushed and closed at the end of this statement and the file can be read as soon as the
    // function returns.
    std::ofstream(p, std::ios::binary) << text;
}

// A file that cannot be opened reads as an empty string, just like an empty file.
inline std::string read_text(const std::filesystem::path &p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The parts of one locked-down run that tests vary.
struct RunShape {
    // Also the id that the endpoint's model list gives until a test sets another list.
    std::string model = "claude-stand-in-1";
    std::string instructions = "You are the stand-in agent of a test. Answer in one line.";
    // Made as an array so that an empty list is dumped as [] in the settings; a default json value
    // would be dumped as null. `servers` below is made an object for the same reason.
    nlohmann::json allow = nlohmann::json::array();
    nlohmann::json deny = {"Read(//**/.env*)", "Read(//**/*.pem)"};
    // The limits are strings because run_args puts them on the command line as they are.
    std::string max_turns = "5";
    std::string max_budget_usd = "0.5";
    nlohmann::json servers = nlohmann::json::object();
    std::vector<std::string> extra_args;
};

// SetUp finds the program and lays out the folders. A test then calls start_endpoint, host_env,
// run_args and run_host, and reads the outcome with result_of. start_endpoint has to come before
// host_env, which takes the endpoint's address at the moment it is called.
class RealHost : public ::testing::Test {
protected:
    void SetUp() override {
        auto program = find_claude();
        // A failed ASSERT returns from SetUp and GoogleTest then skips the test body, so the
        // dereference below is reached only with a value.
        ASSERT_TRUE(program.has_value()) << program.error();
        program_ = *program;
        ASSERT_FALSE(scratch_.path().empty());
        home_ = scratch_.path() / "home";
        work_ = scratch_.path() / "work";
        std::filesystem::create_directories(home_);
        std::filesystem::create_directories(work_);
        on_path_ = std::make_unique<ClaudeOnPath>(program_, scratch_.path());
        ASSERT_FALSE(on_path_->folder().empty()) << on_path_->failure();
    }

    // Starts an endpoint (HTTPS when `tls`, with a throw-away certificate in the scratch
    // folder).
    ModelEndpoint &start_endpoint(bool tls = false) {
        ModelEndpoint::Options options;
        if (tls) {
            cert_ = scratch_.path() / "cert.pem";
            const std::filesystem::path key = scratch_.path() / "key.pem";
            const std::string command =
                "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                "-days 1 -subj '/CN=stand-in model' -addext subjectAltName=IP:127.0.0.1 "
                "-keyout '" +
                key.string() + "' -out '" + cert_.string() + "' 2>/dev/null";
            // EXPECT is used here and below because ASSERT can only be used in functions that
            // return void.
            EXPECT_EQ(std::system(command.c_str()), 0) << "openssl could not make a certificate";
            options.certificate = cert_;
            options.key = key;
        }
        // The new endpoint is built before the old one is destroyed. A second call therefore ends
        // the earlier endpoint, and references returned for it must not be used any more.
        endpoint_ = std::make_unique<ModelEndpoint>(options);
        EXPECT_NE(endpoint_->port(), 0) << endpoint_->failure();
        return *endpoint_;
    }

    // The host's environment: nothing of the test's own, the key and the endpoint.
    std::map<std::string, std::string> host_env() const {
        std::map<std::string, std::string> env{
            {"PATH", on_path_->path_value("/usr/bin:/bin")},
            {"HOME", home_.string()},
            {"LANG", "C.UTF-8"},
            {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
            {"ANTHROPIC_API_KEY", key_},
        };
        // With no endpoint started the variable is left out altogether. A map made before a later
        // start_endpoint call still holds the earlier address.
        if (endpoint_)
            env["ANTHROPIC_BASE_URL"] = endpoint_->base_url();
        return env;
    }

    // The agent runner's command line for one run in print mode.
    std::vector<std::string> run_args(const RunShape &shape) {
        // The path is the same for each call, so a second call in one test replaces the
        // instructions that the first argument list points to.
        const std::filesystem::path instructions = scratch_.path() / "run" / "instructions.md";
        write_text(instructions, shape.instructions);
        const nlohmann::json settings{{"autoMemoryEnabled", false},
                                      {"permissions",
                                       {{"allow", shape.allow},
                                        {"blockReadsOutsideWorkingDirectories", true},
                                        {"deny", shape.deny}}}};
        // One pair whose first part is a string becomes an object, so the default shape gives
        // {"mcpServers":{}}.
        const nlohmann::json mcp{{"mcpServers", shape.servers}};
        // A value is the element right after its option, so insert new options between pairs and
        // never inside one.
        std::vector<std::string> args{"-p",
                                      "--output-format",
                                      "stream-json",
                                      "--verbose",
                                      "--model",
                                      shape.model,
                                      "--system-prompt-file",
                                      instructions.string(),
                                      "--setting-sources",
                                      "",
                                      "--settings",
                                      settings.dump(),
                                      "--restricted",
                                      "--tools",
                                      "Read,Grep,Glob",
                                      "--strict-mcp-config",
                                      "--mcp-config",
                                      mcp.dump(),
                                      "--disable-slash-commands",
                                      "--permission-mode",
                                      "dontAsk",
                                      "--no-session-persistence",
                                      "--max-turns",
                                      shape.max_turns,
                                      "--max-budget-usd",
                                      shape.max_budget_usd};
        // Extra arguments come last, after the complete fixed set.
        args.insert(args.end(), shape.extra_args.begin(), shape.extra_args.end());
        return args;
    }

    // Runs `claude` (found on the run's PATH) to its end, at most 120 s.
    HostEnd run_host(const std::vector<std::string> &args, const std::string &prompt,
                     std::map<std::string, std::string> env) {
        HostProcess host("claude", args, env, work_, prompt);
        // This does not stop the function: wait() is called even when the start failed, so that a
        // HostEnd can be returned.
        EXPECT_TRUE(host.started()) << host.failure();
        return host.wait(std::chrono::seconds(120));
    }

    // The one result event of a run; a null value (and a test failure) when there is not
    // exactly one.
    static nlohmann::json result_of(const HostEnd &end) {
        auto results = events_of(end, "result");
        EXPECT_EQ(results.size(), 1u) << "error output: " << end.error_output;
        return results.size() == 1 ? results[0] : nlohmann::json();
    }

    // Declared first and so destroyed last: the folder outlives on_path_ and endpoint_, which were
    // given paths inside it.
    ScratchDir scratch_;
    std::filesystem::path program_;
    std::filesystem::path home_;
    std::filesystem::path work_;
    // Set only by start_endpoint(true); tests hand it to their client as the certificate to trust.
    std::filesystem::path cert_;
    std::unique_ptr<ClaudeOnPath> on_path_;
    // Null until start_endpoint is called.
    std::unique_ptr<ModelEndpoint> endpoint_;
    // The endpoint accepts any key until a test calls require_key, so this value matters only to
    // tests that do.
    std::string key_ = "sk-stand-in-test-key";
};

} // namespace agent_testing
