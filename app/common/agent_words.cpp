/*
 * Turns an agent's setup, this computer's providers and a run's output lines into short texts and
 * small values. The warning path goes from private_reasons through join_reasons to
 * private_warning; the provider path takes the host out of the address, decides whether it is this
 * computer and hands the word to own_provider_statement. No state is kept between calls: the
 * environment, the file system and the provider keys are consulted in the calls that need them.
 * The list and run readers skip JSON of an unexpected shape instead of failing, so odd input
 * shortens a result but does not stop it.
 */
#include "app/common/agent_words.h"

#include "agent-run/src/paths/paths.h"
#include "core/records/utf8.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <set>

namespace agents {

namespace {

// Stops at one character so that the root folder "/" does not become empty; "/home/a//" becomes
// "/home/a".
std::string without_trailing_slashes(std::string text) {
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    return text;
}

bool blank_text(std::string_view text) {
    return utf8::trim(text).empty();
}

bool same_folder(const std::string &folder, const std::filesystem::path &home) {
    auto a = agent_run::paths::canonical(folder);
    auto b = agent_run::paths::canonical(home);
    // Both canonical forms are needed. If either is missing, both sides fall back to their text,
    // so that a canonical path is not compared with a raw one.
    if (a && b)
        return *a == *b;
    return without_trailing_slashes(folder) == without_trailing_slashes(home.string());
}

// The host of an address: after "://", before "#", "/" or "?", inside "[...]" or before ":".
std::string address_host(std::string_view address) {
    if (auto scheme = address.find("://"); scheme != std::string_view::npos)
        address.remove_prefix(scheme + 3);
    // Cutting off path, query and fragment first keeps a ":" inside them from being taken for the
    // start of the port. Without any of these signs the whole rest is kept.
    address = address.substr(0, address.find_first_of("#/?"));
    if (address.starts_with('[')) {
        address.remove_prefix(1);
        return std::string(address.substr(0, address.find(']')));
    }
    return std::string(address.substr(0, address.find(':')));
}

// Judges the text of the host and looks no name up, so a name other than localhost counts as
// another computer whatever it resolves to.
bool on_this_computer(const std::string &host) {
    std::string lower = host;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower == "localhost")
        return true;
    in_addr v4{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1)
        return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    // Comparing the parsed bytes instead of the text lets longer spellings such as 0:0:0:0:0:0:0:1
    // match ::1 as well.
    if (inet_pton(AF_INET6, host.c_str(), &v6) == 1)
        return std::memcmp(&v6, &in6addr_loopback, sizeof v6) == 0;
    return false;
}

std::vector<std::string> collect(const json::Sorted &list, const char *key) {
    std::vector<std::string> out;
    if (!list.is_array())
        return out;
    for (const auto &item : list)
        if (item.is_object())
            if (auto it = item.find(key); it != item.end() && it->is_string())
                out.push_back(it->get<std::string>());
    return out;
}

// The blocks of one output line: its message's content, and the line itself.
std::vector<const json::Sorted *> blocks_of(const json::Sorted &line) {
    // The pointers lead into the given line, which must outlive them and stay unchanged while they
    // are used.
    std::vector<const json::Sorted *> out;
    if (!line.is_object())
        return out;
    if (auto message = line.find("message"); message != line.end() && message->is_object())
        if (auto content = message->find("content");
            content != message->end() && content->is_array())
            for (const auto &block : *content)
                out.push_back(&block);
    // Adding the line itself lets the same loops find a tool use or result that stands at the top
    // level instead of inside a message.
    out.push_back(&line);
    return out;
}

// Absent, non-text and empty values all come back as empty text. A caller that must tell them
// apart has to look at the value itself, as files_read_from_lines does for file_path.
std::string text_at(const json::Sorted &value, const char *key) {
    if (!value.is_object())
        return {};
    auto it = value.find(key);
    return it != value.end() && it->is_string() ? it->get<std::string>() : std::string();
}

} // namespace

std::filesystem::path home_folder() {
    for (const char *name : {"HOME", "USERPROFILE"})
        if (const char *value = std::getenv(name))
            return value;
    return {};
}

std::string join_reasons(const std::vector<std::string> &reasons) {
    if (reasons.empty())
        return {};
    if (reasons.size() == 1)
        return reasons[0];
    std::string head;
    // Leaves out the last reason, which the return adds after " and ". For a, b and c the loop
    // builds "a, b" and the result is "a, b and c".
    for (std::size_t i = 0; i + 1 < reasons.size(); ++i)
        head += (i ? ", " : "") + reasons[i];
    return head + " and " + reasons.back();
}

std::vector<std::string> private_reasons(const AgentSetup &setup,
                                         const std::filesystem::path &home) {
    std::vector<std::string> out;
    if (setup.global_claude_md)
        out.push_back("your personal instructions");
    if (setup.skills.size() == 1)
        out.push_back("a skill");
    else if (setup.skills.size() > 1)
        out.push_back("skills");
    if (setup.tools.size() == 1)
        out.push_back("a tool");
    else if (setup.tools.size() > 1)
        out.push_back("tools");
    // An empty home means that home_folder found none, so there is nothing to compare the folders
    // with.
    if (!home.empty())
        for (const auto &folder : setup.folders)
            if (same_folder(folder.path, home)) {
                out.push_back("the home folder");
                // The reason is the same for each matching folder, so one match is enough and the
                // text cannot appear twice.
                break;
            }
    return out;
}

std::optional<std::string> private_warning(const AgentSetup &setup,
                                           const std::filesystem::path &home) {
    auto reasons = private_reasons(setup, home);
    if (reasons.empty())
        return std::nullopt;
    return "others here can reach " + join_reasons(reasons) + " through this agent";
}

std::expected<std::optional<std::string>, std::string> read_optional_str(const json::Sorted *value,
                                                                         std::string_view label) {
    // A null pointer stands for an absent key. The outer result carries a wrong type, the inner
    // optional carries absence, so callers must check both.
    if (!value || value->is_null())
        return std::optional<std::string>();
    if (!value->is_string())
        return std::unexpected(std::string(label) + " is not text");
    return std::optional<std::string>(value->get<std::string>());
}

std::optional<std::string> provider_word(const AgentSetup &setup,
                                         const std::vector<ProviderInfo> &providers) {
    auto it = std::find_if(providers.begin(), providers.end(),
                           [&](const ProviderInfo &p) { return p.id == setup.provider; });
    if (it == providers.end())
        return std::nullopt;
    if (it->kind == "claude_api" || it->kind == "subscription")
        return "anthropic";
    if (it->kind == "ollama") {
        const std::string host = address_host(it->base_url.value_or("http://127.0.0.1:11434"));
        if (on_this_computer(host) && !setup.model.ends_with(":cloud"))
            return "ollama-local";
        return "ollama-cloud";
    }
    return "other";
}

std::optional<store::StatedProvider>
own_provider_statement(const AgentSetup &setup, const std::vector<ProviderInfo> &providers) {
    auto word = provider_word(setup, providers);
    if (!word)
        return std::nullopt;
    store::StatedProvider stated;
    stated.provider = *word;
    if (!blank_text(setup.model))
        stated.model = setup.model;
    return stated;
}

std::string ollama_address(const std::optional<std::string> &base_url) {
    std::string address = base_url.value_or("http://127.0.0.1:11434");
    while (!address.empty() && address.back() == '/')
        address.pop_back();
    return address;
}

std::optional<std::string> repeated_provider(const std::vector<ProviderInfo> &providers,
                                             std::string_view kind,
                                             const std::optional<std::string> &base_url,
                                             const std::optional<std::string> &key,
                                             ProviderKeys &keys) {
    for (const auto &p : providers) {
        if (kind == "ollama" && p.kind == "ollama" &&
            ollama_address(p.base_url) == ollama_address(base_url))
            return "Ollama at " + ollama_address(base_url) +
                   " is already a provider on this computer";
        // Without a new key there is nothing to compare, so the stored keys are not read at all.
        if (kind == "claude_api" && p.kind == "claude_api" && key) {
            auto stored = keys.get(p.id);
            // The tests run from the outside in: the read succeeded, a key exists, it is not
            // empty. The comparison may dereference both layers only after that.
            if (stored && *stored && !(*stored)->empty() && **stored == *key)
                return std::string("this Claude API key is already a provider on this computer");
        }
        if (kind == "subscription" && p.kind == "subscription")
            return std::string("the Claude subscription is already a provider on this computer");
    }
    return std::nullopt;
}

std::expected<net::HttpClient, std::string> models_client() {
    return models_client(models_connect_timeout, models_request_timeout);
}

std::expected<net::HttpClient, std::string> models_client(std::chrono::milliseconds connect,
                                                          std::chrono::milliseconds whole) {
    // make takes the whole time-out first and the connect time-out second, the reverse of this
    // function's parameters. Both have the same type, so a swap would compile unnoticed.
    auto client = net::HttpClient::make(whole, connect);
    if (!client)
        return std::unexpected("the model list's HTTP client could not be made: " +
                               client.error().message());
    return std::move(*client);
}

std::vector<std::string> model_ids(const json::Sorted &list) {
    return collect(list, "id");
}

std::vector<std::string> model_names(const json::Sorted &list) {
    return collect(list, "name");
}

std::string brief(std::string_view text) {
    const std::string_view trimmed = utf8::trim(text);
    if (trimmed.empty())
        return "no answer";
    std::size_t end = 0;
    std::size_t chars = 0;
    while (end < trimmed.size()) {
        // A UTF-8 continuation byte has the form 10xxxxxx, so any other byte starts a character.
        // Breaking at the start of character 301 keeps all bytes of the 300th and never cuts
        // inside a character.
        if ((static_cast<unsigned char>(trimmed[end]) & 0xC0) != 0x80) {
            if (chars == 300)
                break;
            ++chars;
        }
        ++end;
    }
    return std::string(trimmed.substr(0, end));
}

// Needs two passes, because the result that marks a use as failed can come on a later line than
// the use. Lines that are not JSON are dropped, and the parsed lines stay in one vector because
// blocks_of returns pointers into them.
std::vector<std::string> files_read_from_lines(const std::vector<std::string> &lines) {
    std::vector<json::Sorted> parsed;
    for (const auto &line : lines)
        if (auto value = json::parse_sorted(line))
            parsed.push_back(std::move(*value));
    // A use whose result came back as an error read nothing.
    std::set<std::string> failed;
    for (const auto &line : parsed)
        for (const auto *block : blocks_of(line))
            if (text_at(*block, "type") == "tool_result")
                if (auto err = block->find("is_error");
                    err != block->end() && err->is_boolean() && err->get<bool>())
                    failed.insert(text_at(*block, "tool_use_id"));
    std::vector<std::string> out;
    std::set<std::string> seen;
    for (const auto &line : parsed)
        for (const auto *block : blocks_of(line)) {
            if (text_at(*block, "type") != "tool_use")
                continue;
            const std::string name = text_at(*block, "name");
            if (name != "Read" && name != "Grep" && name != "Glob")
                continue;
            const std::string id = text_at(*block, "id");
            // An error result without an id puts empty text into the failed set. The check for an
            // empty id keeps that from dropping uses that have no id either.
            if (!id.empty() && failed.contains(id))
                continue;
            auto input = block->find("input");
            if (input == block->end())
                continue;
            std::string file = text_at(*input, "file_path");
            // Falls back to "path" only when file_path is absent or not text. A file_path that is
            // present but empty stays empty, and the use is then left out below.
            if (file.empty() && !(input->is_object() && input->contains("file_path") &&
                                  (*input)["file_path"].is_string()))
                file = text_at(*input, "path");
            if (!file.empty() && seen.insert(file).second)
                out.push_back(file);
        }
    return out;
}

// Assignment order is output order in the ordered JSON type, so moving a line here changes the
// text that body returns.
json::Ordered AgentRoomView::to_value() const {
    json::Ordered out = json::Ordered::object();
    out["react"] = react;
    out["answers"] = answers;
    out["files"] = files;
    out["roomLimits"] = room_limits;
    json::Ordered list = json::Ordered::array();
    for (const auto &w : warnings)
        list.push_back(w.to_value());
    out["warnings"] = std::move(list);
    return out;
}

std::string AgentRoomView::body() const {
    return json::write(to_value());
}

std::string provider_body(const ProviderInfo &provider) {
    return json::write(provider.to_ordered());
}

} // namespace agents
