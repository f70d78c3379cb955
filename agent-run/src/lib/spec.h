// The run request that a caller hands to the agent runner, and the caller's key lookup.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace agent_run::spec {

// A working folder; `subfolders` false means only the files directly in it may be read.
struct Folder {
    std::filesystem::path path;
    bool subfolders = false;
};

// An MCP tool the host starts over standard input and output.
struct Tool {
    std::string name;
    std::string command;              // the program the host starts
    std::vector<std::string> args;    // passed to it unchanged
    std::vector<std::string> allowed; // action names the host may call
};

// The host's own signed-in Claude subscription.
struct Subscription {
    bool operator==(const Subscription &) const = default;
};
// The Claude API with the key stored under `key_id`.
struct ApiKey {
    std::string key_id;
    bool operator==(const ApiKey &) const = default;
};
// An Ollama server, reached without a key.
struct Ollama {
    std::string base_url;
    bool operator==(const Ollama &) const = default;
};
// Another endpoint with the same interface, with the key stored under `key_id`.
struct BaseUrl {
    std::string base_url;
    std::string key_id;
    bool operator==(const BaseUrl &) const = default;
};

// How the host reaches a model.
using Provider = std::variant<Subscription, ApiKey, Ollama, BaseUrl>;

// The caller's key lookup: the stored key of a key id, or nothing. The runner asks only while it
// builds the host's environment and keeps no key.
using KeyLookup = std::function<std::optional<std::string>(std::string_view key_id)>;

// One run request, owned by the caller and lent to the runner.
struct RunSpec {
    std::optional<std::string> program; // absent: "claude"
    std::vector<Folder> folders;        // the first one is the start folder
    std::string model;
    Provider provider;
    std::optional<std::filesystem::path> global_claude_md;
    std::vector<std::string> orders;
    std::vector<std::filesystem::path> skills; // each holds a SKILL.md
    std::vector<Tool> tools;
    std::filesystem::path runs_dir; // the run folder is made directly inside it
    double max_budget_usd = 0;
    std::uint64_t time_limit_secs = 0;
    std::uint32_t max_turns = 0;
};

} // namespace agent_run::spec
