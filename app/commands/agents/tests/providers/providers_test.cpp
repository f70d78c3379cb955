// The model provider commands in the running program, called from its page: the list in the real
// store, the keys in the test's Secret Service (looked at with secret-tool on the same bus), and
// the model lists from the stand-in model endpoint.
#include "app/commands/agents/providers.h"

#include "agent-run/testing/model_endpoint.h"
#include "app/shell/lib.h"
#include "app/testing/app_fixture.h"
#include "app/testing/checked_calls.h"
#include "core/records/json.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#ifdef QUENDAL_TEST_HOOKS
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

// The secret of the item, as secret-tool on the test's bus finds it; none when there is none.
std::optional<std::string> secret_tool_lookup(const std::string &user) {
    const std::string command = "secret-tool lookup service quendal username " + user + " 2>&1";
    FILE *pipe = popen(command.c_str(), "r");
    if (!pipe)
        return "(secret-tool did not start)";
    std::string out;
    char buf[256];
    while (std::size_t n = fread(buf, 1, sizeof buf, pipe))
        out.append(buf, n);
    const int status = pclose(pipe);
    if (status != 0)
        return out.empty() ? std::nullopt : std::optional<std::string>("(failed: " + out + ")");
    return out;
}

// A keeper of keys whose Secret Service cannot be reached.
class BrokenKeys final : public agents::ProviderKeys {
public:
    static constexpr const char *text =
        "the OS key store could not be opened for this provider's key: Could not connect: No "
        "such file or directory";
    std::expected<std::optional<std::string>, std::string> get(std::string_view) override {
        return std::unexpected(std::string(text));
    }
    std::expected<void, std::string> set(std::string_view, std::string_view) override {
        return std::unexpected(std::string(text));
    }
    std::expected<void, std::string> remove(std::string_view) override {
        return std::unexpected(std::string(text));
    }
};

class Providers : public ::testing::Test {
protected:
    void SetUp() override {
        app = &app_fixture::App::get();
        ASSERT_TRUE(app->started()) << app->failure();
        ASSERT_EQ(app->secret_service(), "");
        // Each case starts from no providers; keys of earlier cases are removed with them.
        for (const auto &p : list())
            ASSERT_TRUE(ok("remove_provider", json{{"id", p["id"]}}).is_null());
    }
    void TearDown() override { commands::set_claude_api_for_tests({}); }

    state::Account &account() { return *app->shell().state->account; }

    json ok(const std::string &command, const json &args = json::object()) {
        return checked_calls::call(*app, command, args, true, 40s);
    }
    std::string refused(const std::string &command, const json &args) {
        return checked_calls::refused(*app, command, args, 40s);
    }
    json list() { return ok("providers"); }
    // The stored setting's text, "(none)" without one.
    std::string stored() {
        std::lock_guard lock(account().mutex);
        auto value = account().inner.client->store().local_setting("providers");
        EXPECT_TRUE(value) << value.error().message();
        return value && *value ? ::json::write(**value) : std::string("(none)");
    }
    json add(const std::string &kind, const json &base = nullptr, const json &key = nullptr) {
        return ok("add_provider", json{{"kind", kind}, {"baseUrl", base}, {"key", key}});
    }

    app_fixture::App *app = nullptr;
};

TEST_F(Providers, KeysLiveOnlyInTheSecretServiceAndIdsAreFresh) {
    json api = add("claude_api", nullptr, "  sk-ant-first \t");
    ASSERT_TRUE(api.is_object());
    const std::string api_id = api["id"].get<std::string>();
    EXPECT_EQ(api.dump(), json::object({{"id", api_id}, {"kind", "claude_api"}}).dump());
    EXPECT_EQ(api_id.size(), 12u);
    EXPECT_EQ(api_id.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(secret_tool_lookup("provider-" + api_id), "sk-ant-first");

    json sub = add("subscription");
    json ollama = add("ollama", " http://127.0.0.1:9/ ");
    EXPECT_EQ(ollama["baseUrl"], "http://127.0.0.1:9/");
    std::vector<std::string> kinds;
    for (const auto &p : list())
        kinds.push_back(p["kind"].get<std::string>());
    EXPECT_EQ(kinds, (std::vector<std::string>{"claude_api", "subscription", "ollama"}));
    const std::string text = stored();
    EXPECT_EQ(text.find("sk-ant"), std::string::npos) << text;
    EXPECT_NE(text.find(api_id), std::string::npos) << text;

    // Removing a provider removes its key; one that never had a key goes without error.
    EXPECT_TRUE(ok("remove_provider", json{{"id", api_id}}).is_null());
    EXPECT_EQ(secret_tool_lookup("provider-" + api_id), std::nullopt);
    EXPECT_TRUE(ok("remove_provider", json{{"id", sub["id"]}}).is_null());
    ASSERT_EQ(list().size(), 1u);
    EXPECT_EQ(list()[0], ollama);

    // The same kinds again get ids never given before.
    std::set<std::string> ids = {api_id, sub["id"].get<std::string>(),
                                 ollama["id"].get<std::string>()};
    EXPECT_TRUE(
        ids.insert(add("claude_api", nullptr, "sk-ant-first")["id"].get<std::string>()).second);
    EXPECT_TRUE(ids.insert(add("subscription")["id"].get<std::string>()).second);
    EXPECT_EQ(ids.size(), 5u);
}

TEST_F(Providers, RefusedAdditionsLeaveTheListAsItWas) {
    add("claude_api", nullptr, "sk-ant-kept");
    add("subscription");
    add("ollama", "https://ollama.example:11434");
    // A base URL of blanks is no base URL: the default address.
    json local = add("ollama", "   ");
    EXPECT_FALSE(local.contains("baseUrl")) << local.dump();
    const std::string before = stored();

    struct Case {
        json args;
        std::string error;
    };
    const std::vector<Case> cases = {
        {{{"kind", "Ollama"}, {"baseUrl", nullptr}, {"key", nullptr}},
         "unknown provider kind \"Ollama\""},
        {{{"kind", "ollama"}, {"baseUrl", "127.0.0.1:11434"}, {"key", nullptr}},
         "the Ollama address \"127.0.0.1:11434\" must start with http:// or https://"},
        {{{"kind", "ollama"}, {"baseUrl", "https://ollama.example:11434//"}, {"key", nullptr}},
         "Ollama at https://ollama.example:11434 is already a provider on this computer"},
        {{{"kind", "ollama"}, {"baseUrl", nullptr}, {"key", nullptr}},
         "Ollama at http://127.0.0.1:11434 is already a provider on this computer"},
        {{{"kind", "claude_api"}, {"baseUrl", nullptr}, {"key", " \t "}},
         "the Claude API needs a key"},
        {{{"kind", "claude_api"}, {"baseUrl", nullptr}, {"key", nullptr}},
         "the Claude API needs a key"},
        {{{"kind", "claude_api"}, {"baseUrl", nullptr}, {"key", " sk-ant-kept "}},
         "this Claude API key is already a provider on this computer"},
        {{{"kind", "subscription"}, {"baseUrl", "https://x.example"}, {"key", "sk-other"}},
         "the Claude subscription is already a provider on this computer"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(refused("add_provider", c.args), c.error) << c.args.dump();
        EXPECT_EQ(stored(), before) << c.args.dump();
    }
    for (const char *command : {"remove_provider", "models"})
        EXPECT_EQ(refused(command, json{{"id", "0123456789ab"}}),
                  "no such provider on this computer")
            << command;
    EXPECT_EQ(stored(), before);

    // The default address is where the blank one's models are asked for.
    const std::string error = refused("models", json{{"id", local["id"]}});
    EXPECT_TRUE(error.starts_with("Ollama at http://127.0.0.1:11434 could not be reached: "))
        << error;
}

TEST_F(Providers, ModelListsOfEachKind) {
    auto endpoint = std::make_unique<agent_testing::ModelEndpoint>();
    ASSERT_NE(endpoint->port(), 0) << endpoint->failure();
    const std::string base = endpoint->base_url();
    json ollama = add("ollama", base + "/");
    json sub = add("subscription");

    endpoint->set_tag_list(
        200, R"({"models":[{"name":"qwen:7b"},{"model":"no-name"},{"name":"llama3:latest"},)"
             R"({"name":"qwen:7b"}]})");
    EXPECT_EQ(ok("models", json{{"id", ollama["id"]}}),
              json({"qwen:7b", "llama3:latest", "qwen:7b"}));
    EXPECT_EQ(endpoint->requests().back().target, "/api/tags");

    struct Case {
        unsigned status;
        std::string body;
        std::string error;
    };
    const std::vector<Case> cases = {
        {200, R"({"models":[]})", "Ollama at " + base + "/ answered with no models"},
        {200, R"([{"name":"qwen:7b"}])", "Ollama's answer has no model list"},
        {200, R"({"tags":[{"name":"qwen:7b"}]})", "Ollama's answer has no model list"},
        {200, "<html>",
         "Ollama answered something that is not JSON: " +
             ::json::parse_sorted("<html>").error().message()},
        {404, R"({"error":"no such route"})",
         R"(Ollama refused the model list (404 Not Found): {"error":"no such route"})"},
    };
    for (const auto &c : cases) {
        endpoint->set_tag_list(c.status, c.body);
        EXPECT_EQ(refused("models", json{{"id", ollama["id"]}}), c.error) << c.body;
    }

    // The subscription's fixed list needs no network.
    endpoint.reset();
    EXPECT_EQ(ok("models", json{{"id", sub["id"]}}), json({"opus", "sonnet", "haiku"}));
    const std::string gone = refused("models", json{{"id", ollama["id"]}});
    EXPECT_TRUE(gone.starts_with("Ollama at " + base + "/ could not be reached: ")) << gone;
}

TEST_F(Providers, TheClaudeApisModelListOverTls) {
    const fs::path dir = app->temp() / "claude-api-tls";
    fs::create_directories(dir);
    const std::string command =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
        "-subj '/CN=stand-in model' -addext subjectAltName=IP:127.0.0.1 -keyout '" +
        (dir / "key.pem").string() + "' -out '" + (dir / "cert.pem").string() + "' 2>/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0) << "openssl could not make a certificate";
    agent_testing::ModelEndpoint::Options options;
    options.certificate = dir / "cert.pem";
    options.key = dir / "key.pem";
    agent_testing::ModelEndpoint endpoint(options);
    ASSERT_NE(endpoint.port(), 0) << endpoint.failure();
    std::ifstream in(dir / "cert.pem");
    const std::string pem((std::istreambuf_iterator<char>(in)), {});

    json api = add("claude_api", nullptr, " sk-ant-models ");
    const json id = {{"id", api["id"]}};

    // Without the test's root the certificate is not trusted.
    commands::set_claude_api_for_tests({endpoint.base_url(), ""});
    const std::string untrusted = refused("models", id);
    EXPECT_TRUE(untrusted.starts_with("the Claude API could not be reached: ")) << untrusted;

    commands::set_claude_api_for_tests({endpoint.base_url(), pem});
    endpoint.set_model_list(200, R"({"data":[{"id":"claude-b","type":"model"},{"id":7},)"
                                 R"({"display_name":"no id"},{"id":"claude-a"},{"id":"claude-b"}],)"
                                 R"("has_more":false})");
    EXPECT_EQ(ok("models", id), json({"claude-b", "claude-a", "claude-b"}));
    const auto request = endpoint.requests().back();
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.target, "/v1/models");
    EXPECT_EQ(request.header("x-api-key"), "sk-ant-models");
    EXPECT_EQ(request.header("anthropic-version"), "2023-06-01");

    const std::string long_body(301, 'x');
    struct Case {
        unsigned status;
        std::string body;
        std::string error;
    };
    const std::vector<Case> cases = {
        {401, "", "the Claude API refused the model list (401 Unauthorized): no answer"},
        {500, long_body,
         "the Claude API refused the model list (500 Internal Server Error): " +
             long_body.substr(0, 300)},
        {200, "not json",
         "the Claude API answered something that is not JSON: " +
             ::json::parse_sorted("not json").error().message()},
        {200, R"({"data":{"id":"claude-a"}})", "the Claude API answer has no model list"},
        {200, R"({"data":[{"id":1}]})", "the Claude API answered with no models"},
    };
    for (const auto &c : cases) {
        endpoint.set_model_list(c.status, c.body);
        EXPECT_EQ(refused("models", id), c.error) << c.status << " " << c.body;
    }

    // A provider whose key left the Secret Service asks for none.
    const std::string user = "provider-" + api["id"].get<std::string>();
    ASSERT_EQ(std::system(("secret-tool clear service quendal username " + user).c_str()), 0);
    EXPECT_EQ(secret_tool_lookup(user), std::nullopt);
    const std::size_t asked = endpoint.requests().size();
    EXPECT_EQ(refused("models", id), "no Claude API key is set for this provider");
    EXPECT_EQ(endpoint.requests().size(), asked);
}

// A provider of a kind this version does not know, written by another one: listed and
// removable, without a model list.
TEST_F(Providers, AnotherKindIsListedAndRemovedButHasNoModels) {
    {
        std::lock_guard lock(account().mutex);
        auto value = ::json::parse_sorted(R"([{"id":"00aa00aa00aa","kind":"mistral",)"
                                          R"("baseUrl":"https://m.example"}])");
        ASSERT_TRUE(value);
        ASSERT_TRUE(account().inner.client->store().set_local_setting("providers", *value));
    }
    // The page receives each provider's keys in the order id, kind, baseUrl.
    auto raw =
        app->script("return JSON.stringify(await window.__QUENDAL__.invoke('providers', {}));");
    ASSERT_TRUE(raw) << raw.error();
    EXPECT_EQ(json::parse(*raw),
              R"([{"id":"00aa00aa00aa","kind":"mistral","baseUrl":"https://m.example"}])");
    EXPECT_EQ(refused("models", json{{"id", "00aa00aa00aa"}}), "unknown provider kind \"mistral\"");
    EXPECT_TRUE(ok("remove_provider", json{{"id", "00aa00aa00aa"}}).is_null());
    EXPECT_EQ(list(), json::array());
}

// A provider that takes the connection and never answers: the list fails at the whole
// exchange's limit, and the account is free meanwhile.
TEST_F(Providers, AProviderThatNeverAnswersHoldsUpNothing) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(fd, 4), 0);
    socklen_t len = sizeof addr;
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len), 0);
    const std::string base = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    json held = add("ollama", base);

    // Once the request has arrived, another command that locks the account is answered.
    std::atomic<bool> models_done{false};
    bool answered_while_held = false;
    std::string other;
    std::thread server([&] {
        int conn = accept(fd, nullptr, nullptr);
        if (conn < 0)
            return;
        std::string request;
        char buf[512];
        while (request.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = read(conn, buf, sizeof buf);
            if (n <= 0)
                break;
            request.append(buf, static_cast<std::size_t>(n));
        }
        auto listed = commands::providers(*app->shell().state->account);
        answered_while_held = listed.has_value() && !models_done;
        other = listed ? listed->dump() : listed.error().text();
        // Held open, unanswered, until the command has given up.
        while (!models_done)
            std::this_thread::sleep_for(10ms);
        close(conn);
    });
    const std::string error = refused("models", json{{"id", held["id"]}});
    models_done = true;
    server.join();
    close(fd);

    EXPECT_EQ(error,
              "Ollama at " + base + " could not be reached: the server did not answer in time");
    EXPECT_TRUE(answered_while_held) << other;
    EXPECT_NE(other.find(held["id"].get<std::string>()), std::string::npos) << other;
}

// A server on 127.0.0.1 that answers every request with a 200 whose body breaks off: the head
// promises more than it sends before the connection is closed.
class CutAnswers {
public:
    CutAnswers() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
            listen(fd_, 8) != 0 || getsockname(fd_, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
            return;
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~CutAnswers() {
        if (fd_ >= 0)
            shutdown(fd_, SHUT_RDWR); // ends the accept
        if (thread_.joinable())
            thread_.join();
        if (fd_ >= 0)
            close(fd_);
    }
    CutAnswers(const CutAnswers &) = delete;
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::uint16_t port() const { return port_; }
    std::size_t served() const { return served_; }

private:
    void serve() {
        for (;;) {
            const int conn = accept(fd_, nullptr, nullptr);
            if (conn < 0)
                return;
            std::string request;
            char buf[512];
            while (request.find("\r\n\r\n") == std::string::npos) {
                const ssize_t n = read(conn, buf, sizeof buf);
                if (n <= 0)
                    break;
                request.append(buf, static_cast<std::size_t>(n));
            }
            const std::string cut = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                                    "Content-Length: 200\r\n\r\n{\"models\":[{\"name\":";
            [[maybe_unused]] auto sent = write(conn, cut.data(), cut.size());
            ++served_;
            close(conn);
        }
    }
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<std::size_t> served_{0};
    std::thread thread_;
};

// A server that answers and then breaks off was reached: its answer could not be read, for
// either kind, and the user is not sent to check an address that works.
TEST_F(Providers, AnAnswerThatBreaksOffCouldNotBeRead) {
    CutAnswers cut;
    ASSERT_NE(cut.port(), 0);
    json ollama = add("ollama", cut.base());
    json api = add("claude_api", nullptr, "sk-ant-cut");
    commands::set_claude_api_for_tests({cut.base(), ""});
    const std::string ollama_error = refused("models", json{{"id", ollama["id"]}});
    const std::string api_error = refused("models", json{{"id", api["id"]}});
    EXPECT_TRUE(ollama_error.starts_with("Ollama's answer could not be read: ")) << ollama_error;
    EXPECT_TRUE(api_error.starts_with("the Claude API answer could not be read: ")) << api_error;
    for (const std::string &error : {ollama_error, api_error})
        EXPECT_NE(error.find("transfer closed"), std::string::npos) << error;
    EXPECT_EQ(cut.served(), 2u);
}

// A key store that cannot be reached fails every kind, and the list stays as it was.
TEST_F(Providers, AFailingKeyStoreFailsEveryKind) {
    agent_testing::ModelEndpoint endpoint;
    ASSERT_NE(endpoint.port(), 0) << endpoint.failure();
    json sub = add("subscription");
    json ollama = add("ollama", endpoint.base_url());
    json api = add("claude_api", nullptr, "sk-ant-broken");
    commands::set_claude_api_for_tests({endpoint.base_url(), ""});
    const std::string before = stored();

    BrokenKeys broken;
    state::Account &acc = account();
    auto models = app->bind("models", [&](const dispatcher::Args &args) {
        return commands::models(acc, broken, args.text("id"));
    });
    auto adding = app->bind("add_provider", [&](const dispatcher::Args &args) {
        return commands::add_provider(acc, broken, args.text("kind"), std::nullopt,
                                      args.text_or_null("key"));
    });
    auto removing = app->bind("remove_provider", [&](const dispatcher::Args &args) {
        return commands::remove_provider(acc, broken, args.text("id"));
    });
    for (const json &p : {sub, ollama, api})
        EXPECT_EQ(refused("models", json{{"id", p["id"]}}), BrokenKeys::text) << p.dump();
    EXPECT_TRUE(endpoint.requests().empty());
    EXPECT_EQ(refused("add_provider",
                      json{{"kind", "claude_api"}, {"baseUrl", nullptr}, {"key", "sk-ant-other"}}),
              BrokenKeys::text);
    EXPECT_EQ(refused("remove_provider", json{{"id", sub["id"]}}), BrokenKeys::text);
    EXPECT_EQ(stored(), before);
}

} // namespace
#endif
