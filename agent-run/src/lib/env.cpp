/*
 * Builds the environment of the agent host from nothing instead of trimming an inherited one.
 * run_env first copies the parent variables that passed accepts, then sets the fixed ones, then
 * lets the provider decide the rest. Later steps assign over earlier ones, so their order matters.
 * A missing key or an address without an http scheme ends the call with an error, and no partial
 * environment is returned.
 */
#include "agent-run/src/lib/env.h"

#include "agent-run/src/lib/text.h"
#include "core/records/quoted.h"

#include <algorithm>

namespace agent_run {

namespace {

// A lookup that is not set counts as a missing key. Trimming serves the blank test alone; the key
// is returned with the white space it came with.
Result<std::string> key_of(const spec::KeyLookup &keys, const std::string &key_id) {
    std::optional<std::string> key;
    if (keys)
        key = keys(key_id);
    if (!key || text::trim(*key).empty())
        return std::unexpected(Error("the provider key " + key_id + " is missing or empty"));
    return std::move(*key);
}

Result<void> check_base_url(const std::string &url) {
    if (url.starts_with("http://") || url.starts_with("https://"))
        return {};
    return std::unexpected(
        Error("provider address " + quoted::quote(url) + " must start with http:// or https://"));
}

// The variables that point the host at another endpoint speaking the same interface.
void point_at(Env &env, const std::string &base_url, std::string token, std::string_view model) {
    env["ANTHROPIC_BASE_URL"] = base_url;
    env["ANTHROPIC_AUTH_TOKEN"] = std::move(token);
    env["ANTHROPIC_API_KEY"] = "";
    set_all_models(env, model);
}

} // namespace

bool passed(std::string_view name) {
    std::string upper(name);
    for (auto &c : upper)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    if (std::find(PASSED_NAMES.begin(), PASSED_NAMES.end(), upper) != PASSED_NAMES.end())
        return true;
    // Must stay ahead of the prefix test, which would accept this name because of its "XDG_"
    // start.
    if (upper == "XDG_RUNTIME_DIR")
        return false;
    return upper.starts_with("LC_") || upper.starts_with("XDG_");
}

void set_all_models(Env &env, std::string_view model) {
    for (const char *name : {"ANTHROPIC_DEFAULT_HAIKU_MODEL", "ANTHROPIC_DEFAULT_SONNET_MODEL",
                             "ANTHROPIC_DEFAULT_OPUS_MODEL", "ANTHROPIC_SMALL_FAST_MODEL"})
        env[name] = std::string(model);
}

Result<Env> run_env(std::vector<std::pair<std::string, std::string>> parent,
                    const spec::Provider &provider, std::string_view model,
                    const spec::KeyLookup &keys) {
    Env env;
    // emplace leaves an existing entry alone, which is what makes the first of two equal names
    // count.
    for (auto &[name, value] : parent)
        if (passed(name) && text::is_utf8(name) && text::is_utf8(value))
            env.emplace(std::move(name), std::move(value));
    env["CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC"] = "1";
    env["DBUS_SESSION_BUS_ADDRESS"] = std::string(NO_SESSION_BUS);

    // A provider that matches none of these branches, such as a subscription, adds no variables.
    // An API key leaves the default-model variables unset, while the two endpoint kinds set them
    // through point_at.
    if (auto *api = std::get_if<spec::ApiKey>(&provider)) {
        auto key = key_of(keys, api->key_id);
        if (!key)
            return std::unexpected(key.error());
        env["ANTHROPIC_API_KEY"] = std::move(*key);
    } else if (auto *ollama = std::get_if<spec::Ollama>(&provider)) {
        if (auto ok = check_base_url(ollama->base_url); !ok)
            return std::unexpected(ok.error());
        point_at(env, ollama->base_url, std::string(OLLAMA_TOKEN), model);
    } else if (auto *other = std::get_if<spec::BaseUrl>(&provider)) {
        if (auto ok = check_base_url(other->base_url); !ok)
            return std::unexpected(ok.error());
        auto key = key_of(keys, other->key_id);
        if (!key)
            return std::unexpected(key.error());
        point_at(env, other->base_url, std::move(*key), model);
    }
    return env;
}

} // namespace agent_run
