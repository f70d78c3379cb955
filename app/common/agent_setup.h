// This computer's way of running an agent: its setup (folders, skills, tools, provider, model,
// limits), the model providers of this computer, the checks before a setup is saved and the
// fingerprint with which a passed Test is recorded. Local settings only; never synced.
#pragma once

#include "core/records/json.h"
#include "core/store/store.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace agents {

// One working folder the agent may read.
struct FolderSpec {
    std::string path;        // as the user chose it
    bool subfolders = false; // the whole tree below it, not only the files directly in it
    bool operator==(const FolderSpec &) const = default;
};

// One MCP tool the agent may use.
struct ToolSpec {
    std::string name;
    std::string command; // the program that serves the tool on its standard input and output
    std::vector<std::string> args;
    std::vector<std::string> allowed; // the tool's actions the agent may call
    bool operator==(const ToolSpec &) const = default;
};

struct Limits {
    std::uint64_t secs = 300; // whole seconds, 1 to 3600
    double usd = 0.5;         // cost ceiling, positive and finite
    std::uint32_t turns = 30; // at least 1
    bool operator==(const Limits &) const = default;
};

// The setting "agent_setup.{agent id}". Field order is the order of the hash's text and of the
// front end's JSON.
struct AgentSetup {
    std::vector<FolderSpec> folders;
    std::vector<std::string> skills; // folders each holding a file SKILL.md
    std::vector<ToolSpec> tools;
    std::string provider; // a ProviderInfo id of this computer; empty for none
    std::string model;    // empty for none
    Limits limits;
    bool global_claude_md = false;
    std::optional<std::string> test_passed; // the setup hash when its Test passed
    bool operator==(const AgentSetup &) const = default;

    // Reads an object (or the array of its values in field order) tolerantly: unknown keys are
    // ignored, missing ones defaulted, a key of the wrong type (null too, but for testPassed)
    // fails with "the setup on this computer is damaged: {}".
    static std::expected<AgentSetup, std::string> from_value(const ::json::Sorted &value);
    // The stored form: every key, in byte order of the names.
    ::json::Sorted to_value() const;
    // The front end's form: every key, in field order.
    ::json::Ordered to_ordered() const;
};

// A model provider of this computer. Its key, when it has one, is kept by ProviderKeys.
struct ProviderInfo {
    std::string id;   // 12 lower-case hexadecimal digits
    std::string kind; // "subscription", "claude_api", "ollama", or any text another version wrote
    std::optional<std::string> base_url; // the Ollama server's address
    bool operator==(const ProviderInfo &) const = default;

    // An object {"id", "kind", "baseUrl"} (baseUrl optional, null for none) or the array of
    // those values; the problem's description otherwise.
    static std::expected<ProviderInfo, std::string> from_value(const ::json::Sorted &value);
    // The stored form (keys in byte order); baseUrl only when set.
    ::json::Sorted to_value() const;
    // The front end's form: id, kind, then baseUrl when set.
    ::json::Ordered to_ordered() const;
};

// The setup of "agent_setup.{id}", the default setup when there is none; "the setup could not be
// read: {}" or the reader's error.
std::expected<AgentSetup, std::string> setup_from_store(store::Store &store, std::string_view id);

// The providers of the setting "providers" in stored order, none when it is absent; "the
// providers could not be read: {}", or "the providers on this computer are damaged: {}".
std::expected<std::vector<ProviderInfo>, std::string> providers_from_store(store::Store &store);

// Nothing when the setup may be saved, else its first problem: folders and skills found and not
// repeated or nested where the agent may not read subfolders, skills holding SKILL.md, tool and
// action names, tool commands, and the limits. Reads the file system; changes nothing.
std::expected<void, std::string> check_setup(const AgentSetup &setup);

// The SHA-256 (64 lower-case hexadecimal digits) of the setup's compact JSON in field order,
// written with testPassed null: equal for setups that differ only in their Test pass.
std::string setup_hash(const AgentSetup &setup);
// The hashed text itself.
std::string setup_hash_text(const AgentSetup &setup);

// The stored pass when it equals the new setup's hash byte for byte, else none.
std::optional<std::string> carry_test_pass(const std::optional<std::string> &stored,
                                           std::string_view new_hash);

} // namespace agents
