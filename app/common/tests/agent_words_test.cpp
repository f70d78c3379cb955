// The words people see for this computer's agents and providers: the private-reach warning,
// provider words and repeats (keys read through a keeper), the model-list client against the
// stand-in model endpoint, brief answers, files a run read, and the front end's views.
#include "app/common/agent_words.h"

#include "agent-run/src/lib/prepare.h"
#include "agent-run/src/run/run.h"
#include "agent-run/testing/claude_host.h"
#include "agent-run/testing/model_endpoint.h"
#include "core/testing/test_support.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>

namespace {

namespace fs = std::filesystem;
using agents::AgentSetup;
using agents::ProviderInfo;

// Checks first how reasons are joined into a sentence, then which parts of a setup give a reason,
// and last when a folder counts as the home folder.
TEST(PrivateWarning, ReasonsInOrderAndJoined) {
    EXPECT_EQ(agents::join_reasons({}), "");
    EXPECT_EQ(agents::join_reasons({"a"}), "a");
    EXPECT_EQ(agents::join_reasons({"a", "b"}), "a and b");
    // Commas separate all but the last two reasons, which are joined by "and" with no comma before
    // it.
    EXPECT_EQ(agents::join_reasons({"a", "b", "c", "d"}), "a, b, c and d");

    test_support::TempDir tmp;
    // The home folder is passed in as an argument, so the test uses one it made itself and does
    // not depend on the account it runs under.
    const fs::path home = tmp / "home";
    fs::create_directories(home / "work");
    fs::create_directory_symlink(home, tmp / "home_link");

    AgentSetup s;
    // Without any reason the result is no warning at all, not a sentence with an empty list in it.
    EXPECT_EQ(agents::private_warning(s, home), std::nullopt);
    s.global_claude_md = true;
    s.skills = {"/s1", "/s2"};
    s.tools = {{"t", "c", {}, {"a"}}};
    // The wording follows the counts: two skills give "skills", one tool gives "a tool". The next
    // check turns both round, with one skill and two tools.
    EXPECT_EQ(agents::private_warning(s, home),
              "others here can reach your personal instructions, skills and a tool through this "
              "agent");
    s.global_claude_md = false;
    s.skills = {"/s1"};
    // Adding an element of the vector to itself is allowed: push_back must work even when it has
    // to move the storage. The two equal tools still count as two.
    s.tools.push_back(s.tools[0]);
    EXPECT_EQ(agents::private_reasons(s, home), (std::vector<std::string>{"a skill", "tools"}));

    struct Case {
        std::string folder;
        fs::path home;
        bool reason;
    };
    // The last field says whether the home folder must be given as a reason. The folder is
    // compared as a place, so a slash at the end or a link makes no difference, while a folder
    // inside the home folder does not count.
    const std::vector<Case> cases = {
        {home.string(), home, true},
        {home.string() + "/", home, true},
        {(tmp / "home_link").string(), home, true},           // same folder through a link
        {(home / "work").string(), home, false},              // below it is not the home folder
        {(tmp / "gone").string() + "//", tmp / "gone", true}, // neither exists: as texts
        {home.string(), fs::path(), false},                   // no home folder known
    };
    for (const auto &c : cases) {
        AgentSetup f;
        // The folder under test appears twice, after one that never matches. So the search has to
        // go past the first entry, and the reason must still be given only once, with or without
        // subfolders.
        f.folders = {{"/elsewhere", true}, {c.folder, false}, {c.folder, true}};
        auto reasons = agents::private_reasons(f, c.home);
        EXPECT_EQ(reasons, c.reason ? std::vector<std::string>{"the home folder"}
                                    : std::vector<std::string>{})
            << c.folder;
    }
}

// Follows a provider from its stored form to the word that stands for it, then to the statement
// made about it, and last to the text shown to people.
TEST(ProviderWords, WordsStatementsAndDisplay) {
    const std::vector<ProviderInfo> providers = {
        {"sub", "subscription", std::nullopt},
        {"api", "claude_api", std::nullopt},
        {"def", "ollama", std::nullopt},
        {"lh", "ollama", "http://LocalHost:11434/"},
        {"v4", "ollama", "http://127.0.0.1:1"},
        {"v4b", "ollama", "https://127.0.0.2/x"},
        {"v6", "ollama", "http://[::1]:11434"},
        {"far", "ollama", "https://ollama.example:443"},
        {"fake", "ollama", "http://127.0.0.1.example.com"},
        {"odd", "mystery", std::nullopt},
    };
    // No word is expected when the setup's provider id is not in the list, be it unknown or empty.
    struct Case {
        std::string provider;
        std::string model;
        std::optional<std::string> word;
    };
    // For Ollama the model is looked at as well as the address: "def" has no address and gives
    // ollama-local with llama3, but ollama-cloud with gpt:cloud. The ending wins over a loopback
    // address too, as "v6" with big:cloud shows. A kind that is not known becomes "other".
    const std::vector<Case> cases = {
        {"sub", "opus", "anthropic"},        {"api", "", "anthropic"},
        {"def", "llama3", "ollama-local"},   {"def", "gpt:cloud", "ollama-cloud"},
        {"lh", "m", "ollama-local"},         {"v4", "qwen", "ollama-local"},
        {"v4b", "q", "ollama-local"},        {"v6", "q", "ollama-local"},
        {"v6", "big:cloud", "ollama-cloud"}, {"far", "q", "ollama-cloud"},
        {"fake", "q", "ollama-cloud"},       {"odd", "x", "other"},
        {"gone", "x", std::nullopt},         {"", "", std::nullopt},
    };
    for (const auto &c : cases) {
        AgentSetup s;
        s.provider = c.provider;
        s.model = c.model;
        EXPECT_EQ(agents::provider_word(s, providers), c.word) << c.provider << " " << c.model;
    }
    EXPECT_EQ(agents::provider_word(AgentSetup{}, {}), std::nullopt);

    AgentSetup s;
    s.provider = "def";
    // The spaces stay in the statement, as the comparison below shows; they are trimmed only when
    // the text for people is made. A model of nothing but spaces is stated as no model.
    s.model = " llama3 ";
    auto stated = agents::own_provider_statement(s, providers);
    ASSERT_TRUE(stated);
    EXPECT_EQ(*stated, (store::StatedProvider{"", "ollama-local", " llama3 ", false}));
    s.model = "  ";
    // The result is used without a check because the provider is still "def", for which a
    // statement was just given; only the model has changed.
    EXPECT_EQ(agents::own_provider_statement(s, providers)->model, std::nullopt);
    s.provider = "gone";
    EXPECT_EQ(agents::own_provider_statement(s, providers), std::nullopt);

    // The model is trimmed and set behind a dot, and the dot is left out when no model remains, so
    // "   " gives plain "Anthropic". A word that is not known is shown as "another provider", not
    // as the word itself.
    EXPECT_EQ(agents::provider_with_model("ollama-local", " llama3 "),
              "Ollama on the owner's computer · llama3");
    EXPECT_EQ(agents::provider_with_model("anthropic", "   "), "Anthropic");
    EXPECT_EQ(agents::provider_with_model("other", std::nullopt), "other");
    EXPECT_EQ(agents::provider_with_model("future-word", "m"), "another provider · m");
}

// A keeper of keys in memory, with one provider whose read fails.
class MapKeys final : public agents::ProviderKeys {
public:
    std::map<std::string, std::string> keys;
    // Has three outcomes that callers must keep apart: an error when the read failed, no value
    // when there is no key under this id, and a value, which may be an empty text.
    std::expected<std::optional<std::string>, std::string> get(std::string_view id) override {
        if (id == "broken")
            return std::unexpected(std::string("the key ring is locked"));
        // The map's default ordering compares std::string only, so the view has to be turned into
        // one for the lookup.
        auto it = keys.find(std::string(id));
        return it == keys.end() ? std::nullopt : std::optional<std::string>(it->second);
    }
    // A key already kept under this id is replaced.
    std::expected<void, std::string> set(std::string_view id, std::string_view key) override {
        keys[std::string(id)] = key;
        return {};
    }
    // Removing an id that has no key is a success as well, since erase by key does nothing then.
    std::expected<void, std::string> remove(std::string_view id) override {
        keys.erase(std::string(id));
        return {};
    }
};

// Checks the cleaned-up address first, as the search for a repeat compares Ollama providers by it.
TEST(RepeatedProvider, FirstMatchingProvider) {
    // No address stands for the default one, and every slash at the end is dropped, not just one.
    EXPECT_EQ(agents::ollama_address(std::nullopt), "http://127.0.0.1:11434");
    EXPECT_EQ(agents::ollama_address("http://h:1///"), "http://h:1");

    MapKeys keys;
    keys.keys = {{"api1", "sk-one"}, {"empty", ""}};
    // The order matters. A provider whose key cannot be read and one with an empty key come before
    // "api1", so finding "sk-one" shows that the search goes on past both.
    const std::vector<ProviderInfo> providers = {
        {"broken", "claude_api", std::nullopt}, {"empty", "claude_api", std::nullopt},
        {"api1", "claude_api", std::nullopt},   {"o1", "ollama", "http://h:1"},
        {"o2", "ollama", std::nullopt},
    };
    // The first three fields describe the provider about to be added; the last is the refusal
    // expected, or none when it is new.
    struct Case {
        std::string kind;
        std::optional<std::string> base;
        std::optional<std::string> key;
        std::optional<std::string> repeat;
    };
    const std::vector<Case> cases = {
        {"ollama", "http://h:1/", std::nullopt,
         "Ollama at http://h:1 is already a provider on this computer"},
        {"ollama", std::nullopt, std::nullopt,
         "Ollama at http://127.0.0.1:11434 is already a provider on this computer"},
        {"ollama", "http://127.0.0.1:11434/", std::nullopt,
         "Ollama at http://127.0.0.1:11434 is already a provider on this computer"},
        {"ollama", "http://h:2", std::nullopt, std::nullopt},
        {"claude_api", std::nullopt, "sk-one",
         "this Claude API key is already a provider on this computer"},
        {"claude_api", std::nullopt, "sk-two", std::nullopt},
        {"claude_api", std::nullopt, "", std::nullopt}, // an empty stored key never matches
        {"claude_api", std::nullopt, std::nullopt, std::nullopt},
        {"subscription", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto &c : cases)
        EXPECT_EQ(agents::repeated_provider(providers, c.kind, c.base, c.key, keys), c.repeat)
            << c.kind << " " << c.base.value_or("-") << " " << c.key.value_or("-");
    // The list above has no subscription, so there the same question gives no repeat. Adding one
    // to a copy makes it a repeat, with neither address nor key to compare.
    auto with_sub = providers;
    with_sub.push_back({"s", "subscription", std::nullopt});
    EXPECT_EQ(agents::repeated_provider(with_sub, "subscription", std::nullopt, std::nullopt, keys),
              "the Claude subscription is already a provider on this computer");
}

// Sends real HTTP requests to an endpoint on this computer, then reads the ids or names out of the
// answers, so the client and the two list readers are tested together.
TEST(ModelLists, ClientAgainstTheStandIn) {
    agent_testing::ModelEndpoint endpoint;
    // Port 0 means that the endpoint did not start; failure() then says why.
    ASSERT_NE(endpoint.port(), 0) << endpoint.failure();
    // The entry with a number for its id and the one without an id are skipped and do not spoil
    // the list. Order and repeats are kept, which is why claude-b is expected twice.
    endpoint.set_model_list(200, R"({"data":[{"id":"claude-b"},{"id":3},{"name":"x"},)"
                                 R"({"id":"claude-a"},{"id":"claude-b"}],"has_more":false})");
    // Here only "name" counts, so the entry that has just "model" is left out.
    endpoint.set_tag_list(200, R"({"models":[{"name":"qwen:7b"},{"model":"m"},)"
                               R"({"name":"llama3:latest"}]})");
    auto client = agents::models_client();
    ASSERT_TRUE(client) << client.error();

    net::HttpRequest models;
    models.url = endpoint.base_url() + "/v1/models";
    models.header("x-api-key", "sk-test").header("anthropic-version", "2023-06-01");
    auto answer = client->send(models);
    // An answer means only that the exchange worked; an HTTP error would be an answer too, so the
    // status is checked separately.
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(answer->status, 200);
    auto body = ::json::parse_sorted(answer->body);
    ASSERT_TRUE(body);
    EXPECT_EQ(agents::model_ids((*body)["data"]),
              (std::vector<std::string>{"claude-b", "claude-a", "claude-b"}));
    // Looks at what the endpoint received, which shows that the key really went out as a header.
    EXPECT_EQ(endpoint.requests().back().header("x-api-key"), "sk-test");

    net::HttpRequest tags;
    tags.url = endpoint.base_url() + "/api/tags";
    auto tag_answer = client->send(tags);
    ASSERT_TRUE(tag_answer) << tag_answer.error().message();
    auto tag_body = ::json::parse_sorted(tag_answer->body);
    ASSERT_TRUE(tag_body);
    EXPECT_EQ(agents::model_names((*tag_body)["models"]),
              (std::vector<std::string>{"qwen:7b", "llama3:latest"}));
    // Something other than a list gives an empty result and no error.
    EXPECT_EQ(agents::model_names(::json::Sorted::object()), std::vector<std::string>{});
}

TEST(ModelLists, AHeldRequestTimesOut) {
    // A server that takes the connection and never answers.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    // The port stays 0 from the initializer, so the system picks a free one at bind; getsockname
    // below finds out which.
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    // accept is never called. The system completes connections to a listening socket by itself, so
    // the client can connect and send its request, and then waits for an answer that does not
    // come.
    ASSERT_EQ(listen(fd, 4), 0);
    // getsockname reads this as the size of the buffer and writes the real size back, so it must
    // be set before the call.
    socklen_t len = sizeof addr;
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len), 0);

    auto client =
        agents::models_client(std::chrono::milliseconds(5000), std::chrono::milliseconds(300));
    ASSERT_TRUE(client) << client.error();
    net::HttpRequest req;
    // The port is stored in network byte order and has to be turned round before it is printed.
    req.url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/api/tags";
    auto answer = client->send(req);
    // Closed ahead of the checks, because a failing ASSERT leaves the test at once and would skip
    // it. The request is over by now, so nothing needs the socket any more.
    close(fd);
    ASSERT_FALSE(answer);
    // A refused connection would be an error as well; the text shows that it was the time that ran
    // out.
    EXPECT_NE(answer.error().message().find("timed out"), std::string::npos)
        << answer.error().message();
}

// The limit is 300 characters, counted after the white space at the start is removed, and nothing
// is added to show that a text was cut.
TEST(Brief, TrimmedAndCutByCharacters) {
    EXPECT_EQ(agents::brief(std::string(1000, 'x')), std::string(300, 'x'));
    std::string wide;
    // Each é takes two bytes in UTF-8, so these are 400 characters in 800 bytes. Cutting by
    // characters leaves 300 of them, which are 600 bytes; a cut at 300 bytes would leave only 150.
    for (int i = 0; i < 400; ++i)
        wide += "\xc3\xa9";
    EXPECT_EQ(agents::brief("  \n" + wide), wide.substr(0, 600));
    EXPECT_EQ(agents::brief("  short answer \n"), "short answer");
    // A text with nothing but white space is treated like an empty one, so there is always
    // something to show.
    EXPECT_EQ(agents::brief(" \t\n "), "no answer");
    EXPECT_EQ(agents::brief(""), "no answer");
}

// The tool uses are numbered t1 to t8, and each tries one rule. Results arrive in later lines than
// their uses and are matched by id, so a use can be dropped only after the line with its result
// has been seen.
TEST(FilesRead, EachFileOnceInFirstSeenOrder) {
    // Lines in the host's stream-json form: assistant messages with tool uses, user messages
    // with their results.
    const std::vector<std::string> lines = {
        R"({"type":"system","subtype":"init","cwd":"/w"})",
        R"({"type":"assistant","message":{"content":[{"type":"text","text":"reading"},)"
        R"({"type":"tool_use","id":"t1","name":"Read","input":{"file_path":"/w/b.txt"}},)"
        R"({"type":"tool_use","id":"t2","name":"Glob","input":{"pattern":"*","path":"/w"}}]}})",
        R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t1",)"
        R"("content":"b"},{"type":"tool_result","tool_use_id":"t2","content":"a.txt"}]}})",
        "not json at all",
        R"({"type":"assistant","message":{"content":[)"
        R"({"type":"tool_use","id":"t3","name":"Read","input":{"file_path":"/w/secret"}},)"
        R"({"type":"tool_use","id":"t4","name":"Bash","input":{"file_path":"/w/bash"}},)"
        R"({"type":"tool_use","id":"t5","name":"Grep","input":{"pattern":"x","path":"/w/a.txt"}},)"
        R"({"type":"tool_use","id":"t6","name":"Read","input":{"file_path":"/w/b.txt"}},)"
        R"({"type":"tool_use","id":"t7","name":"Read","input":{"file_path":""}}]}})",
        R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t3",)"
        R"("is_error":true,"content":"Permission denied"}]}})",
        R"({"type":"tool_use","id":"t8","name":"Glob","input":{"path":"/w/sub"}})",
        R"({"type":"result","subtype":"success","result":"done"})",
    };
    // t1 gives b.txt and t2 the folder /w. t3 is dropped for its error result, t4 because Bash is
    // not counted, t6 as a repeat and t7 for its empty path. t5 and t8 have no result and still
    // count, as only an error removes a use; t8 also shows that a use may stand on a line by
    // itself. The line that is not JSON is skipped.
    EXPECT_EQ(agents::files_read_from_lines(lines),
              (std::vector<std::string>{"/w/b.txt", "/w", "/w/a.txt", "/w/sub"}));
    EXPECT_EQ(agents::files_read_from_lines({}), std::vector<std::string>{});
}

// The lines a real, locked-down run of the pinned host gives against the stand-in model: the
// reads the host refused come back as errors in those lines and are left out.
TEST(RealClaudeHostFilesRead, ARealRunsLines) {
    // Without the host program this test fails; it is not skipped.
    auto program = agent_testing::find_claude();
    ASSERT_TRUE(program) << program.error();
    test_support::TempDir tmp;
    const fs::path root = fs::canonical(tmp.path());
    const fs::path work = root / "work";
    fs::create_directories(work / "sub");
    // Each file stands for one outcome: notes.md and other.md can be read, while .env is refused
    // although it lies in the allowed folder, deep.txt because it is in a subfolder, and
    // outside.txt because it is beside the folder.
    test_support::write_file(work / "notes.md", "the notes text");
    test_support::write_file(work / "other.md", "other notes");
    test_support::write_file(work / ".env", "SECRET=1");
    test_support::write_file(work / "sub" / "deep.txt", "the deep text");
    test_support::write_file(root / "outside.txt", "the outside text");
    // An empty home folder for the run, handed over as HOME below, so that the result does not
    // depend on the settings of the account running the test.
    fs::create_directories(root / "home");
    agent_testing::ClaudeOnPath on_path(*program, root);
    ASSERT_FALSE(on_path.folder().empty()) << on_path.failure();
    agent_testing::ModelEndpoint model;
    ASSERT_NE(model.port(), 0) << model.failure();

    using agent_testing::Reply;
    const std::string notes = (work / "notes.md").string();
    // Seven tool uses and a closing text, which fits in the 12 turns set below. The uses run in
    // this order, and the check of the results further down relies on it. notes.md is read twice
    // to show that it is listed once.
    model.script(
        {Reply::tool_use("Read", {{"file_path", notes}}),
         Reply::tool_use("Read", {{"file_path", (work / ".env").string()}}),
         Reply::tool_use("Glob", {{"pattern", "*.md"}, {"path", work.string()}}),
         Reply::tool_use("Read", {{"file_path", (work / "sub" / "deep.txt").string()}}),
         Reply::tool_use("Grep", {{"pattern", "notes"}, {"path", (work / "other.md").string()}}),
         Reply::tool_use("Read", {{"file_path", notes}}),
         Reply::tool_use("Read", {{"file_path", (root / "outside.txt").string()}}),
         Reply::text("Read what it could.")});

    agent_run::spec::RunSpec spec;
    // The false leaves subfolders out, which is what makes the read of sub/deep.txt come back as
    // an error.
    spec.folders = {{work, false}};
    spec.model = "claude-stand-in-1";
    // Points the run at the local endpoint, so the scripted replies are what the host gets from
    // its model.
    spec.provider = agent_run::spec::Ollama{model.base_url()};
    spec.runs_dir = root / "runs";
    // The three limits bound the run, so a host that does not follow the script still comes to an
    // end.
    spec.max_budget_usd = 0.5;
    spec.time_limit_secs = 120;
    spec.max_turns = 12;
    auto prepared = agent_run::prepare(spec, {},
                                       {{"PATH", on_path.path_value("/usr/bin:/bin")},
                                        {"HOME", (root / "home").string()},
                                        {"LANG", "C.UTF-8"}},
                                       {});
    ASSERT_TRUE(prepared) << prepared.error().text();
    std::vector<std::string> lines;
    // emplace_back makes a string of its own from each view, so the lines remain usable after the
    // callback has returned.
    auto outcome = agent_run::run::run(*prepared, "Read the notes.\n",
                                       [&](std::string_view line) { lines.emplace_back(line); });
    ASSERT_TRUE(outcome) << outcome.error().text();
    // The closing text of the script came back as the result, so the host got through all the tool
    // uses before it. The checks below make no sense otherwise.
    ASSERT_EQ(outcome->result, "Read what it could.");

    // The host's own lines say which uses failed: the .env file, the subfolder's file and the
    // file outside.
    std::vector<bool> failed;
    for (const auto &line : lines) {
        auto event = json::parse_sorted(line);
        // Tool results come in the lines of type "user". Whether a line is an object is tested
        // before a key is read from it.
        if (!event || !event->is_object() || event->value("type", "") != "user")
            continue;
        for (const auto &block : (*event)["message"]["content"])
            if (block.value("type", "") == "tool_result")
                failed.push_back(block.value("is_error", false));
    }
    // In script order: notes.md read, .env refused, Glob done, deep.txt refused, Grep done,
    // notes.md read again, outside.txt refused. Fatal, because the list expected below follows
    // from exactly these results.
    ASSERT_EQ(failed, (std::vector<bool>{false, true, false, true, false, false, true}));

    // Four uses succeeded but three paths remain, since the second read of notes.md adds nothing.
    // Glob counts with the folder it searched and Grep with its file.
    EXPECT_EQ(agents::files_read_from_lines(lines),
              (std::vector<std::string>{notes, work.string(), (work / "other.md").string()}));
}

// The texts are compared in full, so they pin the names of the keys, their order and the lack of
// spaces. The order is that of the fields, not of the alphabet: "react" comes before "answers".
TEST(Views, CompactBodiesInKeyOrder) {
    agents::AgentRoomView view{"anyone",
                               "own",
                               false,
                               {"this room allows no files from agents"},
                               {{"own", "this agent posts on its own, without your review"}}};
    EXPECT_EQ(view.body(),
              R"({"react":"anyone","answers":"own","files":false,)"
              R"("roomLimits":["this room allows no files from agents"],)"
              R"("warnings":[{"code":"own","reason":"this agent posts on its own, without your )"
              R"(review"}]})");
    // Empty lists are written as [] and not left out, unlike a provider's missing baseUrl in the
    // next check.
    EXPECT_EQ((agents::AgentRoomView{"mine", "review", true, {}, {}}.body()),
              R"({"react":"mine","answers":"review","files":true,"roomLimits":[],"warnings":[]})");
    EXPECT_EQ(agents::provider_body({"0123456789ab", "subscription", std::nullopt}),
              R"({"id":"0123456789ab","kind":"subscription"})");

    ::json::Sorted obj = ::json::Sorted::object();
    obj["a"] = "x";
    obj["b"] = 1;
    obj["c"] = nullptr;
    // A null pointer stands for a key that is not there. It and a JSON null both read as no value,
    // while a text is returned as it is.
    EXPECT_EQ(agents::read_optional_str(nullptr, "L").value(), std::nullopt);
    EXPECT_EQ(agents::read_optional_str(&obj["c"], "L").value(), std::nullopt);
    EXPECT_EQ(agents::read_optional_str(&obj["a"], "L").value(), "x");
    // The second argument matters only for the error, where it names what was being read; the
    // calls above succeed, so their "L" does not show up anywhere.
    EXPECT_EQ(agents::read_optional_str(&obj["b"], "the provider of agent x").error(),
              "the provider of agent x is not text");
}

} // namespace
