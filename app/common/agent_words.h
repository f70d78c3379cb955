// The short texts people see for this computer's agent setups and model providers: the
// private-reach warning, provider words and repeats, the model-list request's pieces, the files
// a run read, and the front end's view of an agent in a room.
#pragma once

#include "app/common/agent_setup.h"
#include "app/common/agents.h"
#include "app/common/provider_keys.h"
#include "core/net/http.h"
#include "core/records/json.h"
#include "core/store/local.h"

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace agents {

// HOME, else USERPROFILE, else an empty path.
std::filesystem::path home_folder();

// "" for none, the text for one, "{} and {}" for two, "a, b and c" for more.
std::string join_reasons(const std::vector<std::string> &reasons);
// Why others could reach private things through the agent: "your personal instructions",
// "a skill"/"skills", "a tool"/"tools", "the home folder" (compared as canonical paths, else as
// texts without trailing "/"), in that order.
std::vector<std::string> private_reasons(const AgentSetup &setup,
                                         const std::filesystem::path &home);
// None without reasons, else "others here can reach {} through this agent".
std::optional<std::string> private_warning(const AgentSetup &setup,
                                           const std::filesystem::path &home);

// None for absent or null, the text for a string, else "{label} is not text".
std::expected<std::optional<std::string>, std::string> read_optional_str(const ::json::Sorted *value,
                                                                         std::string_view label);

// "anthropic", "ollama-local", "ollama-cloud" or "other" for the setup's provider; none when this
// computer has no provider of that id. An Ollama server on localhost, 127.0.0.0/8 or ::1 is on
// the owner's computer unless the model ends with ":cloud".
std::optional<std::string> provider_word(const AgentSetup &setup,
                                         const std::vector<ProviderInfo> &providers);
// The statement {word, model when not blank (untrimmed), outside false}; the identity is left
// empty for the caller. None without a word.
std::optional<store::StatedProvider>
own_provider_statement(const AgentSetup &setup, const std::vector<ProviderInfo> &providers);

// The base URL, by default "http://127.0.0.1:11434", without trailing "/".
std::string ollama_address(const std::optional<std::string> &base_url);

// The text saying which provider of this computer the new one repeats, or none: the same Ollama
// address, the same Claude API key (read through `keys`; a failed or empty read never matches),
// or a second Claude subscription.
std::optional<std::string> repeated_provider(const std::vector<ProviderInfo> &providers,
                                             std::string_view kind,
                                             const std::optional<std::string> &base_url,
                                             const std::optional<std::string> &key,
                                             ProviderKeys &keys);

constexpr std::chrono::milliseconds models_connect_timeout{5000};
constexpr std::chrono::milliseconds models_request_timeout{15000};
// The HTTP client of model lists (connect 5 s, whole exchange 15 s), or "the model list's HTTP
// client could not be made: {}". The second form takes other time-outs.
std::expected<net::HttpClient, std::string> models_client();
std::expected<net::HttpClient, std::string> models_client(std::chrono::milliseconds connect,
                                                          std::chrono::milliseconds whole);
// The texts under "id" (the Claude API's list) or "name" (Ollama's tags) of each element, in
// order; other elements are skipped.
std::vector<std::string> model_ids(const ::json::Sorted &list);
std::vector<std::string> model_names(const ::json::Sorted &list);

// The text trimmed and cut to its first 300 characters; "no answer" when that is empty.
std::string brief(std::string_view text);

// The files the host's Read, Grep and Glob tool uses named (input file_path, else path), each
// once, in first-seen order; a use whose result came back as an error is left out.
std::vector<std::string> files_read_from_lines(const std::vector<std::string> &lines);

// The front end's view of one agent in one room.
struct AgentRoomView {
    std::string react;   // "click", "mine", "anyone" or "every"
    std::string answers; // "review" or "own"
    bool files = true;
    std::vector<std::string> room_limits;
    std::vector<WarningView> warnings;
    bool operator==(const AgentRoomView &) const = default;

    // {"react", "answers", "files", "roomLimits", "warnings"} in that order.
    ::json::Ordered to_value() const;
    // The compact text the command answers.
    std::string body() const;
};

// The compact text of a provider's front-end form.
std::string provider_body(const ProviderInfo &provider);

} // namespace agents
