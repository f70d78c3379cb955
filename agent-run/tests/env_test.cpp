#include "agent-run/src/lib/env.h"
#include "agent-run/src/lib/secrets.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

using agent_run::Env;
using namespace agent_run::spec;

using Pairs = std::vector<std::pair<std::string, std::string>>;

// A parent environment with every edge of the allow-list.
const Pairs PARENT = {
    {"PATH", "/usr/bin"},
    {"path", "/lower"},
    {"LC_ALL", "C.UTF-8"},
    {"lc_ctype", "de_DE.UTF-8"},
    {"LC", "too short"},
    {"LC_", "just the prefix"},
    {"XDG", "too short"},
    {"XDG_", "just the prefix"},
    {"XDG_RUNTIME_DIR", "/run/user/1000"},
    {"Xdg_Config_Home", "/home/ann/.config"},
    {"HOME", "/home/ann"},
    {"ProgramFiles(x86)", "C:\\Program Files (x86)"},
    {"ANTHROPIC_API_KEY", "sk-ant-parent"},
    {"ANTHROPIC_AUTH_TOKEN", "parent-token"},
    {"ANTHROPIC_BASE_URL", "http://parent.example"},
    {"SSH_AUTH_SOCK", "/tmp/ssh-agent.sock"},
    {"DISPLAY", ":0"},
    {"WAYLAND_DISPLAY", "wayland-0"},
    {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/1000/bus"},
    {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "0"},
    {"QUENDAL_SECRET", "x"},
    {"LC_\xff", "a name that is not UTF-8"},
    {"TERM", "xterm\xff"},
    {"PATH", "/second/PATH/is/not/taken"},
};

// What of PARENT reaches the host with every provider: the user's runtime folder and bus do not.
const Env PASSED = {
    {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
    {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/dev/null"},
    {"HOME", "/home/ann"},
    {"LC_", "just the prefix"},
    {"LC_ALL", "C.UTF-8"},
    {"PATH", "/usr/bin"},
    {"ProgramFiles(x86)", "C:\\Program Files (x86)"},
    {"XDG_", "just the prefix"},
    {"Xdg_Config_Home", "/home/ann/.config"},
    {"lc_ctype", "de_DE.UTF-8"},
    {"path", "/lower"},
};

Env with(Env base, const Env &more) {
    for (const auto &[k, v] : more)
        base[k] = v;
    return base;
}

Env models(const std::string &model) {
    return {{"ANTHROPIC_DEFAULT_HAIKU_MODEL", model},
            {"ANTHROPIC_DEFAULT_OPUS_MODEL", model},
            {"ANTHROPIC_DEFAULT_SONNET_MODEL", model},
            {"ANTHROPIC_SMALL_FAST_MODEL", model}};
}

struct EnvCase {
    const char *label;
    Pairs parent;
    Provider provider;
    std::map<std::string, std::string> stored_keys;
    std::optional<Env> expected; // nothing: fails with `error`
    std::string error;
};

TEST(RunEnv, BuildsExactlyTheAllowedAndProviderVariables) {
    const Env ollama = with(models("qwen3:8b"), {{"ANTHROPIC_API_KEY", ""},
                                                 {"ANTHROPIC_AUTH_TOKEN", "ollama"},
                                                 {"ANTHROPIC_BASE_URL", "http://127.0.0.1:11434"}});
    const std::vector<EnvCase> cases = {
        {"subscription", PARENT, Subscription{}, {}, PASSED, ""},
        {"empty parent",
         {},
         Subscription{},
         {},
         Env{{"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
             {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/dev/null"}},
         ""},
        {"api key, used as stored",
         PARENT,
         ApiKey{"claude-1"},
         {{"claude-1", " sk-ant-stored\n"}},
         with(PASSED, {{"ANTHROPIC_API_KEY", " sk-ant-stored\n"}}),
         ""},
        {"ollama", PARENT, Ollama{"http://127.0.0.1:11434"}, {}, with(PASSED, ollama), ""},
        {"another endpoint",
         PARENT,
         BaseUrl{"https://gateway.example/v1", "gw"},
         {{"gw", "gw-key"}},
         with(PASSED,
              with(models("qwen3:8b"), {{"ANTHROPIC_API_KEY", ""},
                                        {"ANTHROPIC_AUTH_TOKEN", "gw-key"},
                                        {"ANTHROPIC_BASE_URL", "https://gateway.example/v1"}})),
         ""},
        {"api key missing",
         PARENT,
         ApiKey{"claude-2"},
         {},
         std::nullopt,
         "the provider key claude-2 is missing or empty"},
        {"api key blank",
         PARENT,
         ApiKey{"claude-1"},
         {{"claude-1", " \t\u00a0 "}},
         std::nullopt,
         "the provider key claude-1 is missing or empty"},
        {"endpoint key empty",
         PARENT,
         BaseUrl{"https://gateway.example", "gw"},
         {{"gw", ""}},
         std::nullopt,
         "the provider key gw is missing or empty"},
        {"ollama without a scheme",
         PARENT,
         Ollama{"127.0.0.1:11434"},
         {},
         std::nullopt,
         "provider address \"127.0.0.1:11434\" must start with http:// or https://"},
        {"ollama scheme in capitals",
         PARENT,
         Ollama{"HTTP://127.0.0.1:11434"},
         {},
         std::nullopt,
         "provider address \"HTTP://127.0.0.1:11434\" must start with http:// or https://"},
        {"address shown quoted",
         PARENT,
         Ollama{"ftp://a\"b\\c\n"},
         {},
         std::nullopt,
         "provider address \"ftp://a\\\"b\\\\c\\n\" must start with http:// or https://"},
        {"address checked before the key",
         PARENT,
         BaseUrl{"gateway.example", "none"},
         {},
         std::nullopt,
         "provider address \"gateway.example\" must start with http:// or https://"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<std::string> asked;
        KeyLookup keys = [&](std::string_view id) -> std::optional<std::string> {
            asked.emplace_back(id);
            auto it = c.stored_keys.find(std::string(id));
            if (it == c.stored_keys.end())
                return std::nullopt;
            return it->second;
        };
        auto env = agent_run::run_env(c.parent, c.provider, "qwen3:8b", keys);
        if (c.expected) {
            ASSERT_TRUE(env.has_value()) << env.error().text();
            EXPECT_EQ(*env, *c.expected);
        } else {
            ASSERT_FALSE(env.has_value());
            EXPECT_EQ(env.error().text(), c.error);
        }
        const bool needs_key = std::holds_alternative<ApiKey>(c.provider) ||
                               (std::holds_alternative<BaseUrl>(c.provider) &&
                                std::get<BaseUrl>(c.provider).base_url.starts_with("http"));
        EXPECT_EQ(asked.size(), needs_key ? 1u : 0u);
    }
}

// A desktop session's parent: its bus, keyring, agents, display and sound servers are all named
// by variables or lie in the runtime folder. Nothing the host is given leads to any of them, and
// the bus address it gets connects nowhere.
TEST(RunEnv, NoVariableLeadsToTheUsersSession) {
    const Pairs desktop = {
        {"PATH", "/usr/bin"},
        {"HOME", "/home/ann"},
        {"XDG_RUNTIME_DIR", "/run/user/1000"},
        {"xdg_runtime_dir", "/run/user/1000"},
        {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/1000/bus"},
        {"DBUS_STARTER_ADDRESS", "unix:path=/run/user/1000/bus"},
        {"DISPLAY", ":0"},
        {"WAYLAND_DISPLAY", "wayland-0"},
        {"SSH_AUTH_SOCK", "/run/user/1000/keyring/ssh"},
        {"GPG_AGENT_INFO", "/run/user/1000/gnupg/S.gpg-agent:0:1"},
        {"GNOME_KEYRING_CONTROL", "/run/user/1000/keyring"},
        {"PULSE_SERVER", "unix:/run/user/1000/pulse/native"},
        {"PIPEWIRE_REMOTE", "pipewire-0"},
        {"XAUTHORITY", "/run/user/1000/.mutter-Xwaylandauth.X1"},
        {"XDG_SESSION_TYPE", "wayland"},
        {"XDG_DATA_DIRS", "/usr/share"},
    };
    for (const Provider &provider :
         {Provider(Subscription{}), Provider(Ollama{"http://127.0.0.1:11434"})}) {
        auto env = agent_run::run_env(desktop, provider, "m", {});
        ASSERT_TRUE(env.has_value()) << env.error().text();
        for (const auto &[name, value] : *env) {
            EXPECT_EQ(value.find("/run/user/"), std::string::npos) << name;
            EXPECT_NE(name, "DISPLAY");
            EXPECT_NE(name, "WAYLAND_DISPLAY");
            EXPECT_NE(name, "XAUTHORITY");
        }
        EXPECT_EQ(env->count("XDG_RUNTIME_DIR") + env->count("xdg_runtime_dir"), 0u);
        EXPECT_EQ(env->at("DBUS_SESSION_BUS_ADDRESS"), agent_run::NO_SESSION_BUS);
        EXPECT_EQ(env->at("XDG_SESSION_TYPE"), "wayland");
        EXPECT_EQ(env->at("XDG_DATA_DIRS"), "/usr/share");
    }
}

TEST(RunEnv, LaterProviderVariablesReplaceAndModelIsGivenAsIs) {
    Env env{{"ANTHROPIC_DEFAULT_OPUS_MODEL", "old"}};
    agent_run::set_all_models(env, " spaced model ");
    EXPECT_EQ(env, models(" spaced model "));
}

TEST(Passed, ComparesNamesAfterAsciiUpperCasing) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"PATH", true},
        {"path", true},
        {"Path", true},
        {"PATHS", false},
        {"LC_ALL", true},
        {"lc_ctype", true},
        {"LC", false},
        {"LC_", true},
        {"XDG", false},
        {"XDG_", true},
        {"xdg_config_home", true},
        {"XDG_RUNTIME_DIR", false},
        {"xdg_runtime_dir", false},
        {"XDGX", false},
        {"ANTHROPIC_API_KEY", false},
        {"SSH_AUTH_SOCK", false},
        {"DISPLAY", false},
        {"WAYLAND_DISPLAY", false},
        {"DBUS_SESSION_BUS_ADDRESS", false},
        {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", false},
        {"", false},
        {"programfiles(x86)", true},
        {"SSL_CERT_DIR", true},
        {"TZ", true},
        {"\xc3\x9f_LC_", false}, // only ASCII letters change case
    };
    for (const auto &[name, expected] : cases)
        EXPECT_EQ(agent_run::passed(name), expected) << name;
    for (auto name : agent_run::PASSED_NAMES)
        EXPECT_TRUE(agent_run::passed(name)) << name;
}

TEST(SecretName, MatchesTheWholeNameWithoutLetterCase) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {".env", true},
        {".ENV.local", true},
        {".env.production", true},
        {"server.PEM", true},
        {"tls.key", true},
        {"cert.p12", true},
        {"cert.pfx", true},
        {"id_rsa", true},
        {"id_rsa.pub", true},
        {"ID_ED25519", true},
        {"id_ecdsa_sk", true},
        {"id_dsa", true},
        {"my-credentials.json", true},
        {"credentials", true},
        {".npmrc", true},
        {".netrc", true},
        {".pgpass", true},
        {".netrc.bak", false},
        {"netrc", false},
        {"environment.md", false},
        {"env", false},
        {"a.env", false},
        {"key.txt", false},
        {"notes.pem.txt", false},
        {"credential.md", false},
        {"", false},
        {"x.keys", false},
        {".key", true},
    };
    for (const auto &[name, expected] : cases)
        EXPECT_EQ(agent_run::is_secret_name(name), expected) << name;
}

TEST(SecretName, StarsFindAMatchAtTheVeryEnd) {
    // A name that nearly matches "*credentials*" at every position.
    std::string name;
    for (int i = 0; i < 200; ++i)
        name += "credential";
    EXPECT_FALSE(agent_run::is_secret_name(name));
    EXPECT_TRUE(agent_run::is_secret_name(name + "s"));
}

} // namespace
