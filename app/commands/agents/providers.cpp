/*
 * Keeps this computer's model providers as one list in a local setting, with their keys held apart
 * under the provider's id, and asks a provider over HTTP which models it offers. The commands that
 * change the list hold the account lock while they read it, change their copy and write it back
 * whole, so their changes cannot overlap. The model query locks only to copy one provider out,
 * then picks the address and the failure texts for its kind and sends the request. Failures come
 * back as refusals that carry a readable text.
 */
#include "app/commands/agents/providers.h"

#include "app/common/agent_setup.h"
#include "app/common/agent_words.h"
#include "app/common/commands.h"
#include "core/net/http.h"
#include "core/records/agent.h"
#include "core/records/json.h"
#include "core/records/quoted.h"
#include "core/records/utf8.h"

#include <algorithm>
#include <mutex>

#ifndef QUENDAL_CLAUDE_API
// A definition given by the build takes precedence. The value has no trailing slash, because
// models() appends "/v1/models" to it.
#define QUENDAL_CLAUDE_API "https://api.anthropic.com"
#endif

namespace commands {

namespace {

#ifdef QUENDAL_TEST_HOOKS
// Guards test_api, so that a test can replace it while a command on another thread copies it.
std::mutex test_api_mutex;
ClaudeApi test_api;
#endif

// Folds absent, empty and blank text into one answer, none, so callers test a single condition; "
// abc " gives "abc".
std::optional<std::string> trimmed(std::optional<std::string_view> text) {
    if (!text)
        return std::nullopt;
    const std::string_view t = utf8::trim(*text);
    if (t.empty())
        return std::nullopt;
    return std::string(t);
}

std::string unknown_kind(std::string_view kind) {
    return "unknown provider kind " + quoted::quote(kind);
}

// An Ollama address must name its scheme.
std::expected<void, std::string> check_ollama_address(const std::string &address) {
    if ((address.starts_with("http://") && address.size() >= 7) ||
        (address.starts_with("https://") && address.size() >= 8))
        return {};
    return std::unexpected("the Ollama address " + quoted::quote(address) +
                           " must start with http:// or https://");
}

nlohmann::ordered_json list_value(const std::vector<agents::ProviderInfo> &list) {
    auto out = nlohmann::ordered_json::array();
    for (const auto &p : list)
        out.push_back(p.to_ordered());
    return out;
}

// Writes the list as the setting "providers"; the caller holds the account lock.
std::expected<void, std::string> save_list(state::Inner &inner,
                                           const std::vector<agents::ProviderInfo> &list) {
    // Made an array up front, so that removing the last provider stores [] and not null.
    json::Sorted value = json::Sorted::array();
    for (const auto &p : list)
        value.push_back(p.to_value());
    auto client = client_ref(inner);
    if (!client)
        return std::unexpected(client.error());
    // The setting is replaced as a whole. The caller must have read the list under the lock it
    // still holds, or a provider added by another command in between would be lost.
    if (auto set = (*client)->store().set_local_setting("providers", value); !set)
        return std::unexpected("the providers could not be saved: " + set.error().message());
    return {};
}

// The words of one model-list exchange's failures.
struct Words {
    std::string reached;   // "... could not be reached: "
    std::string unread;    // "... answer could not be read: "
    std::string refused;   // "... refused the model list ("
    std::string not_json;  // "... not JSON: "
    std::string no_list;   // the whole text
    std::string no_models; // the whole text
    const char *member;    // the list's member of the top-level object
    bool by_id;            // names under "id" (else under "name")
};

// Sends the request and narrows the answer step by step: transport, status, JSON, top-level
// object, list member, names. The first step that fails picks its text from words, so one routine
// serves providers that differ in member names and wording.
dispatcher::Result fetch_names(net::HttpClient &client, const net::HttpRequest &request,
                               const Words &words) {
    auto answer = client.send(request);
    // An answer whose head came and whose body then broke off was reached, but not read.
    if (!answer)
        return refuse((client.answered_status() != 0 ? words.unread : words.reached) +
                      answer.error().message());
    if (answer->status < 200 || answer->status > 299) {
        // words.refused ends in an open parenthesis that is closed below. A 404 from Ollama reads
        // "Ollama refused the model list (404 Not Found): " and then the shortened body; a status
        // without a known phrase shows its number alone.
        std::string status = std::to_string(answer->status);
        if (auto phrase = net::reason_phrase(answer->status); !phrase.empty())
            status += " " + std::string(phrase);
        return refuse(words.refused + status + "): " + agents::brief(answer->body));
    }
    auto body = json::parse_sorted(answer->body);
    if (!body)
        return refuse(words.not_json + body.error().message());
    if (!body->is_object())
        return refuse(words.no_list);
    auto list = body->find(words.member);
    // The end test must come first, since an end iterator may not be dereferenced.
    if (list == body->end() || !list->is_array())
        return refuse(words.no_list);
    const auto names = words.by_id ? agents::model_ids(*list) : agents::model_names(*list);
    // An empty list counts as a failure, so a successful answer holds at least one name.
    if (names.empty())
        return refuse(words.no_models);
    return nlohmann::ordered_json(names);
}

} // namespace

// Hands out a copy, made under the mutex in test builds, so a later change of the test address
// does not touch a request already being built.
ClaudeApi claude_api() {
#ifdef QUENDAL_TEST_HOOKS
    std::lock_guard lock(test_api_mutex);
    if (!test_api.base.empty())
        return test_api;
#endif
    return {QUENDAL_CLAUDE_API, {}};
}

#ifdef QUENDAL_TEST_HOOKS
void set_claude_api_for_tests(ClaudeApi api) {
    std::lock_guard lock(test_api_mutex);
    test_api = std::move(api);
}
#endif

dispatcher::Result providers(state::Account &account) {
    auto lock = commands::lock_account(account);
    auto client = client_ref(account.inner);
    if (!client)
        return refuse(client.error());
    auto list = agents::providers_from_store((*client)->store());
    if (!list)
        return refuse(list.error());
    // The list is this command's own copy, so the JSON can be built without holding up other
    // commands.
    lock.unlock();
    return list_value(*list);
}

dispatcher::Result add_provider(state::Account &account, agents::ProviderKeys &keys,
                                std::string_view kind, std::optional<std::string_view> base_url,
                                std::optional<std::string_view> key) {
    if (kind != "ollama" && kind != "claude_api" && kind != "subscription")
        return refuse(unknown_kind(kind));
    const std::optional<std::string> base = trimmed(base_url);
    // The stored base stays empty when none was given; the default is filled in here only for the
    // check, and again by models() at each use.
    if (kind == "ollama")
        if (auto checked = check_ollama_address(base.value_or(default_ollama_address)); !checked)
            return refuse(checked.error());
    const std::optional<std::string> secret = trimmed(key);
    if (kind == "claude_api" && !secret)
        return refuse("the Claude API needs a key");
    // The id is made before anything is stored, because the key is filed under it and the list
    // entry must carry the same one.
    agents::ProviderInfo added{agent::new_agent_id(), std::string(kind), base};

    auto lock = commands::lock_account(account);
    auto client = client_ref(account.inner);
    if (!client)
        return refuse(client.error());
    auto list = agents::providers_from_store((*client)->store());
    if (!list)
        return refuse(list.error());
    // Compared with the list just read under the lock, so two simultaneous adds of the same
    // provider cannot both pass.
    if (auto repeat = agents::repeated_provider(*list, kind, base, secret, keys))
        return refuse(*repeat);
    // Written before the list, so a provider that appears in the saved list already has its key.
    // If this fails, the list is unchanged.
    if (secret)
        if (auto set = keys.set(added.id, *secret); !set)
            return refuse(set.error());
    list->push_back(added);
    if (auto saved = save_list(account.inner, *list); !saved)
        return refuse(saved.error());
    lock.unlock();
    return added.to_ordered();
}

dispatcher::Result remove_provider(state::Account &account, agents::ProviderKeys &keys,
                                   std::string_view id) {
    auto lock = commands::lock_account(account);
    auto client = client_ref(account.inner);
    if (!client)
        return refuse(client.error());
    auto list = agents::providers_from_store((*client)->store());
    if (!list)
        return refuse(list.error());
    const auto erased =
        std::erase_if(*list, [&](const agents::ProviderInfo &p) { return p.id == id; });
    // An unknown id ends here, before the key store or the setting is touched.
    if (erased == 0)
        return refuse("no such provider on this computer");
    // The key goes first. If either this or the save fails, the provider is still in the stored
    // list and the command can be repeated, since a key already gone is no failure.
    if (auto removed = keys.remove(id); !removed)
        return refuse(removed.error());
    if (auto saved = save_list(account.inner, *list); !saved)
        return refuse(saved.error());
    lock.unlock();
    return nlohmann::ordered_json(nullptr);
}

dispatcher::Result models(state::Account &account, agents::ProviderKeys &keys,
                          std::string_view id) {
    agents::ProviderInfo provider;
    {
        // Released at the end of this block, on the refusals as well as on success.
        auto lock = commands::lock_account(account);
        auto client = client_ref(account.inner);
        if (!client)
            return refuse(client.error());
        auto list = agents::providers_from_store((*client)->store());
        if (!list)
            return refuse(list.error());
        auto it = std::find_if(list->begin(), list->end(),
                               [&](const agents::ProviderInfo &p) { return p.id == id; });
        if (it == list->end())
            return refuse("no such provider on this computer");
        // Copied, because the list it points into ends with this block.
        provider = *it;
    }

    // From here on without the account: a slow provider holds up no other command.
    auto key = keys.get(provider.id);
    // Only a failed read is refused here; a key that is simply absent is an empty optional, which
    // matters to the Claude API alone. The read comes before the kind is looked at, so its failure
    // refuses a subscription too.
    if (!key)
        return refuse(key.error());
    // A subscription has a fixed set of names and needs no request.
    if (provider.kind == "subscription")
        return nlohmann::ordered_json({"opus", "sonnet", "haiku"});

    net::HttpRequest request;
    Words words;
    // Stays empty for Ollama, so its request leaves the client's roots as they are.
    ClaudeApi api;
    if (provider.kind == "ollama") {
        const std::string base = provider.base_url.value_or(default_ollama_address);
        // An address from the store gets the same check as a new one before it goes into a URL.
        if (auto checked = check_ollama_address(base); !checked)
            return refuse(checked.error());
        request.url = agents::ollama_address(base) + "/api/tags";
        words = {"Ollama at " + base + " could not be reached: ",
                 "Ollama's answer could not be read: ",
                 "Ollama refused the model list (",
                 "Ollama answered something that is not JSON: ",
                 "Ollama's answer has no model list",
                 "Ollama at " + base + " answered with no models",
                 "models",
                 false};
    } else if (provider.kind == "claude_api") {
        if (!*key || utf8::trim(**key).empty())
            return refuse("no Claude API key is set for this provider");
        api = claude_api();
        request.url = api.base + "/v1/models";
        request.header("x-api-key", **key).header("anthropic-version", "2023-06-01");
        words = {"the Claude API could not be reached: ",
                 "the Claude API answer could not be read: ",
                 "the Claude API refused the model list (",
                 "the Claude API answered something that is not JSON: ",
                 "the Claude API answer has no model list",
                 "the Claude API answered with no models",
                 "data",
                 true};
    } else {
        // The stored list may hold a kind this code does not know; it is refused before a client
        // is made.
        return refuse(unknown_kind(provider.kind));
    }

    auto client = agents::models_client();
    if (!client)
        return refuse(client.error());
    if (!api.test_roots.empty())
        client->set_test_roots(api.test_roots);
    return fetch_names(*client, request, words);
}

void bind_model_providers(dispatcher::Dispatcher &dispatcher,
                          const std::shared_ptr<state::AppState> &app) {
    dispatcher.bind("providers", with_app(app, [](state::AppState &app, const dispatcher::Args &) {
                        return providers(*app.account);
                    }));
    // An absent base or key is passed on as none, which add_provider treats like blank text.
    dispatcher.bind(
        "add_provider", with_app(app, [](state::AppState &app, const dispatcher::Args &args) {
            agents::OsProviderKeys keys;
            auto base = args.text_or_null("baseUrl");
            auto key = args.text_or_null("key");
            return add_provider(*app.account, keys, args.text("kind"),
                                base ? std::optional<std::string_view>(*base) : std::nullopt,
                                key ? std::optional<std::string_view>(*key) : std::nullopt);
        }));
    dispatcher.bind("remove_provider",
                    with_app(app, [](state::AppState &app, const dispatcher::Args &args) {
                        agents::OsProviderKeys keys;
                        return remove_provider(*app.account, keys, args.text("id"));
                    }));
    dispatcher.bind("models", with_app(app, [](state::AppState &app, const dispatcher::Args &args) {
                        agents::OsProviderKeys keys;
                        return models(*app.account, keys, args.text("id"));
                    }));
}

} // namespace commands
