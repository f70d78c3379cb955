// This computer's model providers: the commands `providers`, `add_provider`, `remove_provider`
// and `models`. The list is the local setting "providers"; keys live only in the Secret Service,
// reached through an agents::ProviderKeys.
#pragma once

#include "app/common/dispatcher.h"
#include "app/common/provider_keys.h"
#include "app/state/state.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace commands {

// The address Ollama is reached at when a provider names none.
inline constexpr const char *default_ollama_address = "http://127.0.0.1:11434";

// Where the Claude API's model list is fetched: the API's base address (the build's setting) and,
// for tests only, the PEM roots trusted in place of the system's.
struct ClaudeApi {
    std::string base;
    std::string test_roots; // empty: the operating system's roots
};
ClaudeApi claude_api();
// Test builds only (defined there alone): points the model list at another address, trusting
// `test_roots`; an empty base puts the built-in address back.
void set_claude_api_for_tests(ClaudeApi api);

// The command `providers`: the stored list, each in its front-end form.
dispatcher::Result providers(state::Account &account);

// The command `add_provider`: checks the kind, the trimmed base URL (Ollama's must start with
// http:// or https://) and the trimmed key (required for the Claude API) before locking; refuses
// a repeat; stores the key first, then the list with the new provider. Answers the provider.
dispatcher::Result add_provider(state::Account &account, agents::ProviderKeys &keys,
                                std::string_view kind, std::optional<std::string_view> base_url,
                                std::optional<std::string_view> key);

// The command `remove_provider`: removes the provider's key (none is no failure), then writes
// the list without it. Answers null.
dispatcher::Result remove_provider(state::Account &account, agents::ProviderKeys &keys,
                                   std::string_view id);

// The command `models`: the model names the provider offers, in the order it gave them. The
// account is locked only to read the provider; the key read and the HTTP exchange (connect 5 s,
// whole exchange 15 s) run after it is released.
dispatcher::Result models(state::Account &account, agents::ProviderKeys &keys, std::string_view id);

// Binds the four commands, with the keys in the desktop's Secret Service.
void bind_model_providers(dispatcher::Dispatcher &dispatcher,
                          const std::shared_ptr<state::AppState> &app);

} // namespace commands
