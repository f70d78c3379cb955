// One locked-down agent run from a setup: the real, pinned Claude Code found on this process's
// PATH as `claude`, reaching the stand-in model endpoint as an Ollama server, with this
// process's HOME pointed at a home of the test's own. A Claude API provider's key is kept in a
// real Secret Service on the test's private bus.
#include "app/common/locked_down_run.h"

#include "agent-run/testing/claude_host.h"
#include "agent-run/testing/model_endpoint.h"
#include "app/common/provider_keys.h"
#include "app/common/ui_error.h"
#include "app/testing/secret_service.h"
#include "core/testing/test_support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using agent_testing::Reply;

// Sets an environment variable for the life of the value, then puts the old value back.
class LockedDownEnv {
public:
    // The old value is copied into a string before setenv runs, because the pointer from getenv
    // need not stay valid after the variable changes. An optional holds it, so a variable that was
    // unset can be told from one that was set to nothing.
    LockedDownEnv(const char *name, const std::string &value) : name_(name) {
        if (const char *old = std::getenv(name))
            old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~LockedDownEnv() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }
    // A copy would put the old value back a second time, possibly after someone else had changed
    // the variable again.
    LockedDownEnv(const LockedDownEnv &) = delete;

private:
    // Only the pointer is kept, so the name must outlive the object. The callers pass string
    // literals.
    const char *name_;
    std::optional<std::string> old_;
};

// A folder that does not exist counts as having no entries, which is the normal case before the
// first run. If it exists but cannot be read, is_empty reports false and the result is true, so
// the tests do not take an unreadable folder for a cleaned one.
bool entries_under(const fs::path &folder) {
    std::error_code ec;
    return fs::exists(folder, ec) && !fs::is_empty(folder, ec);
}

class LockedDownRun : public ::testing::Test {
protected:
    void SetUp() override {
        auto program = agent_testing::find_claude();
        ASSERT_TRUE(program.has_value()) << program.error();
        // The home folder must exist before HOME is pointed at it further down. PATH likewise
        // changes only after ClaudeOnPath has set up the folder that goes into it.
        fs::create_directories(tmp / "home");
        on_path = std::make_unique<agent_testing::ClaudeOnPath>(*program, tmp.path());
        ASSERT_FALSE(on_path->folder().empty()) << on_path->failure();
        path = std::make_unique<LockedDownEnv>("PATH", on_path->path_value("/usr/bin:/bin"));
        home = std::make_unique<LockedDownEnv>("HOME", (tmp / "home").string());
        model = std::make_unique<agent_testing::ModelEndpoint>();
        ASSERT_NE(model->port(), 0u) << model->failure();
        provider = agents::ProviderInfo{"0123456789ab", "ollama", model->base_url()};
        setup.model = "claude-stand-in-1";
        setup.limits = {120, 0.5, 10};
        // The folder is only named here and not created, so a test that finds it absent or empty
        // afterwards knows that the run left nothing behind.
        runs = tmp / "profile" / "agent-runs";
    }

    // This is the shortcut for runs with the fixture's own provider, which needs no stored key.
    // Tests of other providers or keys call run_agent_locked_down themselves.
    std::expected<commands::TestResult, std::string> run(const std::string &prompt,
                                                         std::vector<std::string> orders = {}) {
        return commands::run_agent_locked_down(setup, runs, provider, std::nullopt, orders, prompt);
    }

    // The order of these members matters, since they are destroyed from the last to the first: the
    // endpoint goes, then HOME and PATH are put back, and only then are the program folder and the
    // temporary directory removed.
    test_support::TempDir tmp;
    std::unique_ptr<agent_testing::ClaudeOnPath> on_path;
    std::unique_ptr<LockedDownEnv> path, home;
    std::unique_ptr<agent_testing::ModelEndpoint> model;
    agents::AgentSetup setup;
    std::optional<agents::ProviderInfo> provider;
    fs::path runs;
};

// How a run that started becomes its result, for each way it can end.
TEST(LockedDownOutcome, EachEndingAsItsResult) {
    using namespace agent_run::run;
    // The list of files read comes from these transcript lines and not from the outcome, so every
    // case below expects /w/a.md, also those that failed or were stopped.
    const std::vector<std::string> read_lines = {
        R"({"type":"assistant","message":{"content":[)"
        R"({"type":"tool_use","id":"t1","name":"Read","input":{"file_path":"/w/a.md"}}]}})",
        R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t1",)"
        R"("content":"a"}]}})",
    };
    auto usage = [](std::optional<double> cost, std::uint64_t ms) {
        Usage u;
        u.cost_usd = cost;
        u.duration_ms = ms;
        return u;
    };
    auto ended = [](Stop stop, std::optional<Usage> u, bool is_error,
                    std::optional<std::string> result, std::optional<std::string> subtype) {
        RunOutcome o;
        o.stop = std::move(stop);
        o.usage = std::move(u);
        o.is_error = is_error;
        o.result = std::move(result);
        o.subtype = std::move(subtype);
        return o;
    };
    const std::string person(32, 'a');
    struct Case {
        const char *what;
        RunOutcome outcome;
        bool counts_cost;
        commands::TestResult want;
    };
    // Seconds are cut and not rounded: 2999 ms gives 2, 500 ms gives 0 and 5100 ms gives 5.
    // Without usage the time measured outside counts, and the 7900 ms passed in below gives 7. A
    // cost is shown only if the provider counts it and the host reported one.
    const std::vector<Case> cases = {
        {"a Claude provider's reported cost",
         ended(Finished{}, usage(0.25, 2999), false, "done", "success"),
         true,
         {"done", {"/w/a.md"}, 2, 0.25, std::nullopt}},
        {"an Ollama server's cost is never shown",
         ended(Finished{}, usage(0.25, 2999), false, "done", "success"),
         false,
         {"done", {"/w/a.md"}, 2, std::nullopt, std::nullopt}},
        {"a Claude provider whose host reported no cost",
         ended(Finished{}, usage(std::nullopt, 1000), false, "done", "success"),
         true,
         {"done", {"/w/a.md"}, 1, std::nullopt, std::nullopt}},
        {"no result event: the clock's seconds, no answer, no cost",
         ended(Failed{"Claude Code ended without a result (exit 1)"}, std::nullopt, true,
               std::nullopt, std::nullopt),
         true,
         {std::nullopt,
          {"/w/a.md"},
          7,
          std::nullopt,
          "the run failed: Claude Code ended without a result (exit 1)"}},
        {"an error without text or subtype",
         ended(Finished{}, usage(std::nullopt, 0), true, std::nullopt, std::nullopt),
         false,
         {std::nullopt, {"/w/a.md"}, 0, std::nullopt, "the run ended with an error (unknown)"}},
        {"an error with a subtype only",
         ended(Finished{}, usage(0.5, 4000), true, std::nullopt, "error_max_turns"),
         true,
         {std::nullopt, {"/w/a.md"}, 4, 0.5, "the run ended with an error (error_max_turns)"}},
        {"the host's own error text, scrubbed in the error only",
         ended(Finished{}, usage(std::nullopt, 500), true, "no access for " + person, "success"),
         false,
         {"no access for " + person, {"/w/a.md"}, 0, std::nullopt, "no access for (id hidden)"}},
        {"a host ended by a signal",
         [&] {
             // With a signal set, the sentence stands alone. The exit 1 case above has the same
             // kind of stop without a signal and gets "the run failed: " in front.
             auto o = ended(Failed{"Claude Code stopped unexpectedly (signal 9)"}, std::nullopt,
                            true, std::nullopt, std::nullopt);
             o.signal = 9;
             return o;
         }(),
         true,
         {std::nullopt,
          {"/w/a.md"},
          7,
          std::nullopt,
          "Claude Code stopped unexpectedly (signal 9)"}},
        {"failed model calls in plain words, before the host's own text",
         [&] {
             // A cost of 0 that was reported is kept as 0 and is not treated as absent. The model
             // failure wins as the error, while the host's own text still remains as the answer.
             auto o = ended(Finished{}, usage(0, 1200), true, "Invalid API key", "success");
             o.model_failure = "the model service refused the key (401)";
             return o;
         }(),
         true,
         {"Invalid API key", {"/w/a.md"}, 1, 0, "the model service refused the key (401)"}},
        {"stopped at the time limit without a result event",
         ended(TimeLimit{5}, std::nullopt, true, std::nullopt, std::nullopt),
         true,
         {std::nullopt,
          {"/w/a.md"},
          7,
          std::nullopt,
          "the run was stopped at its time limit after 5 s"}},
        {"stopped at the time limit after its result event",
         ended(TimeLimit{5}, usage(0.1, 5100), false, "late", "success"),
         true,
         {"late", {"/w/a.md"}, 5, 0.1, "the run was stopped at its time limit after 5 s"}},
    };
    for (const auto &c : cases) {
        const auto got = commands::test_result_of(c.outcome, read_lines, c.counts_cost,
                                                  std::chrono::milliseconds(7900));
        EXPECT_EQ(got, c.want) << c.what << ": " << got.to_value().dump();
    }
}

TEST_F(LockedDownRun, AnAnsweredRunGivesTheAnswerTheFilesReadAndNoCost) {
    const fs::path work = tmp / "work";
    fs::create_directories(work);
    std::ofstream(work / "notes.md") << "the notes text";
    fs::create_directories(tmp / "home" / ".claude");
    std::ofstream(tmp / "home" / ".claude" / "CLAUDE.md") << "Sign every answer as the helper.";
    setup.folders = {{work.string(), false}};
    setup.global_claude_md = true;
    // The host is first told to read the file and then gets the final text, so one run makes two
    // model requests, the second after the tool has run. That is the count checked below.
    model->script({Reply::tool_use("Read", {{"file_path", (work / "notes.md").string()}}),
                   Reply::text("The folder holds notes.")});

    auto result = run("What is in the folder?\n", {"Answer in one line."});
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->answer, "The folder holds notes.");
    EXPECT_EQ(result->error, std::nullopt);
    EXPECT_EQ(result->files, std::vector<std::string>{(work / "notes.md").string()});
    EXPECT_EQ(result->cost, std::nullopt) << "an Ollama server counts no cost";
    EXPECT_LT(result->secs, 120u);
    EXPECT_FALSE(entries_under(runs)) << "the run folder is gone";

    auto requests = model->message_requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].header("authorization"), "Bearer ollama");
    // The first request must already carry both the orders and the home folder's instructions,
    // because the model could answer right there without asking for a tool.
    const std::string system = requests[0].system_text();
    EXPECT_NE(system.find("Answer in one line."), std::string::npos) << "the orders";
    EXPECT_NE(system.find("Sign every answer as the helper."), std::string::npos)
        << "the global CLAUDE.md of the home folder";
    EXPECT_NE(requests[0].message_text().find("What is in the folder?"), std::string::npos);
    EXPECT_EQ(requests[0].parsed.value("model", ""), "claude-stand-in-1");
    // Fields without a value are left out and not written as null: neither "cost" nor "error"
    // appears. The seconds vary from run to run, so they are taken from the result itself.
    EXPECT_EQ(result->to_value().dump(), R"({"answer":"The folder holds notes.","files":[")" +
                                             (work / "notes.md").string() + R"("],"secs":)" +
                                             std::to_string(result->secs) + "}");
}

TEST_F(LockedDownRun, TheModelsRefusalIsTheErrorAndTheAnswer) {
    // every() repeats the reply for each request, so a retry by the host would meet the same
    // refusal. A 400 keeps the host's own wording, unlike the 401 and 500 further down, which get
    // a sentence of their own.
    model->script({Reply::http_error(400, "invalid_request_error", "scripted refusal").every()});
    auto result = run("Hello?\n");
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->error, "API Error: 400 scripted refusal");
    EXPECT_EQ(result->answer, "API Error: 400 scripted refusal");
    EXPECT_TRUE(result->files.empty());
    EXPECT_FALSE(entries_under(runs));
}

TEST_F(LockedDownRun, AHeldRequestStopsAtTheTimeLimit) {
    model->script({Reply::text("never sent").held()});
    // Long enough for a busy machine to start the host before the limit.
    setup.limits.secs = 20;
    const auto start = std::chrono::steady_clock::now();
    auto result = run("Wait for it.\n");
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->error, "the run was stopped at its time limit after 20 s");
    EXPECT_EQ(result->answer, std::nullopt);
    // No result event: the seconds are the clock's.
    EXPECT_GE(result->secs, 20u);
    // The clock here starts before the run and stops after it, so it cannot show less than the run
    // measured. Together with the lower bound of 20 this holds the reported seconds between the
    // limit and the real time taken.
    EXPECT_LE(std::chrono::seconds(result->secs), std::chrono::steady_clock::now() - start);
    EXPECT_FALSE(entries_under(runs));
}

// A port of 127.0.0.1 that is bound but not listening: connecting to it is refused.
class RefusingPort {
public:
    // Binding to port 0 lets the kernel pick a free port, and getsockname then reads which one it
    // was. Holding the socket keeps the port from being taken by a listener. If a step fails the
    // port stays 0, which the test checks before using it.
    RefusingPort() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof at;
        if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr *>(&at), size) == 0 &&
            ::getsockname(fd_, reinterpret_cast<sockaddr *>(&at), &size) == 0)
            port_ = ntohs(at.sin_port);
    }
    // Closing frees the port for others, so the object has to live as long as any run that should
    // be refused there.
    ~RefusingPort() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    // Two copies would close the same descriptor twice, and the second close could hit one that
    // had been opened in between.
    RefusingPort(const RefusingPort &) = delete;
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// The host tries a failed model call again and again (ten times, with growing waits); the run
// ends once the tries show it will not mend, long before the default time limit, and says what
// failed. A service that breaks off its answers is tried again by the host just as one that
// cannot be reached, and said the same way. The host's own diagnostics go to the fault report,
// not the sentence.
TEST_F(LockedDownRun, AFailingModelServiceEndsTheRunEarlyInPlainWords) {
    RefusingPort refusing;
    ASSERT_NE(refusing.port(), 0u);
    const std::string nowhere = "http://127.0.0.1:" + std::to_string(refusing.port());
    struct Case {
        const char *name;
        std::vector<Reply> script;
        std::optional<std::string> base;
        std::string error; // "{address}" stands for the stand-in's own
        std::size_t requests;
    };
    const std::vector<Case> cases = {
        {"a refused key",
         {Reply::http_error(401, "authentication_error", "invalid x-api-key").every()},
         std::nullopt,
         "the model service refused the key (401)",
         1},
        {"a failing service",
         {Reply::http_error(500, "api_error", "Internal server error").every()},
         std::nullopt,
         "the model service failed (500) 3 times",
         3},
        {"a service that cannot be reached",
         {},
         nowhere,
         "the model service at " + nowhere + " cannot be reached",
         0},
        {"a service that breaks off its answers",
         {Reply::cut().every()},
         std::nullopt,
         "the model service at {address} cannot be reached",
         3},
    };
    std::vector<std::string> noted;
    std::mutex noted_mutex;
    // The sink takes a lock before it appends, so a note may arrive on another thread than the
    // test's.
    ui_error::set_note_sink([&](std::string_view text, std::int64_t) {
        std::lock_guard lock(noted_mutex);
        noted.emplace_back(text);
    });
    for (const auto &c : cases) {
        // Each case gets its own endpoint, so the request count starts at 0 and no reply of the
        // case before is left in the script.
        model = std::make_unique<agent_testing::ModelEndpoint>();
        ASSERT_NE(model->port(), 0u) << model->failure();
        model->script(c.script);
        provider =
            agents::ProviderInfo{"0123456789ab", "ollama", c.base.value_or(model->base_url())};
        // The fixture's limit of 120 seconds is replaced by the default of 300. Ending within 20
        // seconds then shows that the failure ended the run and not the limit.
        setup.limits = agents::Limits{};
        ASSERT_EQ(setup.limits.secs, 300u) << "the default time limit";
        const auto start = std::chrono::steady_clock::now();
        auto result = run("Hello?\n");
        const auto took = std::chrono::steady_clock::now() - start;
        ASSERT_TRUE(result) << c.name << ": " << result.error();
        std::string error = c.error;
        // The address can be filled in only now, because every endpoint has its own port. The 9 is
        // the length of "{address}".
        if (auto at = error.find("{address}"); at != std::string::npos)
            error.replace(at, 9, model->base_url());
        EXPECT_EQ(result->error, error) << c.name;
        EXPECT_EQ(result->answer, std::nullopt) << c.name;
        EXPECT_LT(took, 20s) << c.name;
        // The host waits half a second or more before its next try; the run ends before it.
        EXPECT_GE(model->message_requests().size(), c.requests) << c.name;
        // One request more is allowed, since the host may get its next try out before the run is
        // ended.
        EXPECT_LE(model->message_requests().size(), c.requests + 1) << c.name;
        EXPECT_FALSE(entries_under(runs)) << c.name;
    }
    ui_error::set_note_sink(nullptr);
    // The host says it does not know the stand-in's model on its error output.
    std::size_t reported = 0;
    for (const auto &text : noted)
        reported +=
            text.starts_with("Claude Code's error output: [claude-code:unrecognized_model]");
    // Every run must hand in its diagnostics once, also the one that never reached a model, so the
    // number of matching notes equals the number of cases.
    EXPECT_EQ(reported, cases.size()) << (noted.empty() ? "nothing noted" : noted.back());
}

// The process id of this process's child running `name`, or 0.
pid_t child_named(const std::string &name) {
    for (const auto &entry : fs::directory_iterator("/proc")) {
        const std::string pid = entry.path().filename().string();
        // Under /proc only the entries made of digits are processes; names such as "self" or
        // "meminfo" are passed over.
        if (pid.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream in(entry.path() / "stat");
        std::string stat((std::istreambuf_iterator<char>(in)), {});
        // The program name stands in parentheses and may itself hold spaces or parentheses, so it
        // is taken from the first "(" to the last ")". A process that ended since the listing
        // leaves an empty text, has no parentheses and is skipped.
        const auto open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close < open)
            continue;
        // The name is followed by ") ", so two characters are skipped to reach the state and the
        // parent's id. From "42 (claude) S 7 ..." the rest is "S 7 ...", which gives state S and
        // parent 7.
        std::istringstream rest(stat.substr(close + 2));
        std::string state;
        pid_t parent = 0;
        rest >> state >> parent;
        // The parent must be this process, so a Claude Code that someone else has running on the
        // machine is not picked. The kernel cuts names to 15 characters, which "claude" stays
        // under.
        if (parent == ::getpid() && stat.substr(open + 1, close - open - 1) == name)
            return static_cast<pid_t>(std::stoi(pid));
    }
    return 0;
}

// A host killed by someone else while it waits for the model: the signal is named, and what it
// wrote on its error output is kept for the fault report only.
TEST_F(LockedDownRun, AKilledHostNamesTheSignal) {
    model->script({Reply::text("never sent").held()});
    std::vector<std::string> noted;
    std::mutex noted_mutex;
    ui_error::set_note_sink([&](std::string_view text, std::int64_t) {
        std::lock_guard lock(noted_mutex);
        noted.emplace_back(text);
    });
    // The outer optional stays empty until the other thread has stored a result. It is read only
    // after join, so it needs no lock.
    std::optional<std::expected<commands::TestResult, std::string>> result;
    // The run blocks until the host ends, so it gets a thread of its own while this one waits for
    // the request and kills the host.
    std::thread running([&] { result = run("Wait for it.\n"); });
    pid_t host = 0;
    // A held request proves that the host has started and is now waiting for its answer, so the
    // signal hits it in the middle of a model call.
    if (model->wait_for_held(60s))
        host = child_named("claude");
    // The id must be above 0: kill with 0 would send the signal to the whole process group, this
    // test included.
    if (host > 0)
        ::kill(host, SIGKILL);
    else
        model.reset(); // lets the run end
    // The join comes before the first ASSERT, because a fatal failure returns at once and
    // destroying a thread that is still joinable ends the whole program.
    running.join();
    // The sink refers to local variables, so it is taken out before any check below can leave the
    // test.
    ui_error::set_note_sink(nullptr);
    ASSERT_GT(host, 0) << "the host's request never came, or the host was not found";
    ASSERT_TRUE(result && *result) << (result ? result->error() : "no result");
    EXPECT_EQ((*result)->error, "Claude Code stopped unexpectedly (signal 9)");
    EXPECT_EQ((*result)->answer, std::nullopt);
    EXPECT_FALSE(entries_under(runs));
    ASSERT_EQ(noted.size(), 1u);
    EXPECT_TRUE(
        noted[0].starts_with("Claude Code's error output: [claude-code:unrecognized_model]"))
        << noted[0];
}

TEST_F(LockedDownRun, ARunThatCannotStartOrBePreparedIsAFailure) {
    {
        // This covers the fixture's PATH for the length of the block only. At the closing brace
        // the folder with the program is back, so the second half fails because of its missing
        // folder and not because claude cannot be found.
        LockedDownEnv bare("PATH", "/usr/bin:/bin");
        auto result = run("Hello?\n");
        ASSERT_FALSE(result);
        // Only the start and the end of the sentence are compared, since the reason in the middle
        // comes from the system.
        EXPECT_TRUE(result.error().starts_with("the run could not be started: cannot start claude"))
            << result.error();
        EXPECT_TRUE(result.error().ends_with(". Is Claude Code installed and logged in?"))
            << result.error();
        EXPECT_FALSE(entries_under(runs));
    }
    setup.folders = {{(tmp / "missing").string(), true}};
    auto result = run("Hello?\n");
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("the run could not be prepared: ")) << result.error();
    EXPECT_FALSE(entries_under(runs));
    // Neither failure came as far as the model, so the endpoint saw no request of any kind.
    EXPECT_TRUE(model->requests().empty());
}

TEST_F(LockedDownRun, ARequestNeedsAProviderAModelAndAKnownKind) {
    struct Case {
        std::optional<agents::ProviderInfo> provider;
        std::string model;
        std::string error;
    };
    const agents::ProviderInfo ollama{"0123456789ab", "ollama", std::nullopt};
    // A model name of blanks only counts as none, yet the blanks around a real name are kept, as "
    // m " shows below. The quote in the unknown kind must come out escaped, so the kind cannot end
    // the quoted part early.
    for (const auto &c : std::vector<Case>{
             {std::nullopt, "m", "no provider is chosen for this agent"},
             {ollama, "", "no model is chosen for this agent"},
             {ollama, " \t", "no model is chosen for this agent"},
             {agents::ProviderInfo{"0123456789ab", "cloud\"x", std::nullopt}, "m",
              "unknown provider kind \"cloud\\\"x\""},
         }) {
        setup.model = c.model;
        auto result =
            commands::run_agent_locked_down(setup, runs, c.provider, std::nullopt, {}, "Hello?\n");
        ASSERT_FALSE(result) << c.error;
        EXPECT_EQ(result.error(), c.error);
    }
    EXPECT_TRUE(model->requests().empty());

    // An Ollama provider without an address is the local server's default one; the model is
    // passed on untrimmed.
    setup.model = " m ";
    // locked_down_request only builds the request and starts nothing, so its provider, model and
    // cost rule can be checked without a host.
    auto request = commands::locked_down_request(setup, runs, ollama, std::nullopt, {});
    ASSERT_TRUE(request) << request.error();
    EXPECT_EQ(request->spec.provider,
              agent_run::spec::Provider(agent_run::spec::Ollama{"http://127.0.0.1:11434"}));
    EXPECT_EQ(request->spec.model, " m ");
    EXPECT_FALSE(request->counts_cost);
}

// The Claude API provider's key, as the Secret Service keeps it, is answered for that provider's
// id alone, and for no provider of another kind.
TEST_F(LockedDownRun, TheKeyLookupAnswersOnlyTheClaudeApiProvidersOwnId) {
    // Both are static, so the service's folder lasts until the process ends and is not removed
    // with this test's own members. The folder is declared first because the service starts inside
    // it.
    static test_support::TempDir service_home;
    static const std::string service = app_test::start_secret_service(service_home / "home");
    ASSERT_EQ(service, "");
    agents::OsProviderKeys keys;
    const std::string api_id = "aaaaaaaaaaa1";
    ASSERT_TRUE(keys.set(api_id, "sk-stand-in-stored"));
    auto stored = keys.get(api_id);
    // The lookup can fail, or succeed and find nothing, so both layers are checked before the key
    // is used through *stored.
    ASSERT_TRUE(stored && *stored) << (stored ? "no key" : stored.error());

    struct Case {
        std::string kind;
        std::string asked;
        std::optional<std::string> answered;
    };
    // The same stored key is passed in for each kind, so what differs is only the lookup's
    // decision: it answers when the kind is claude_api and the id asked for is the provider's own.
    // For the other kinds even the matching id gets nothing.
    for (const auto &c : std::vector<Case>{{"claude_api", api_id, "sk-stand-in-stored"},
                                           {"claude_api", "bbbbbbbbbbb2", std::nullopt},
                                           {"claude_api", "", std::nullopt},
                                           {"ollama", api_id, std::nullopt},
                                           {"subscription", api_id, std::nullopt}}) {
        auto request = commands::locked_down_request(
            setup, runs, agents::ProviderInfo{api_id, c.kind, std::nullopt}, *stored, {});
        ASSERT_TRUE(request) << request.error();
        ASSERT_TRUE(request->keys) << c.kind;
        EXPECT_EQ(request->keys(c.asked), c.answered) << c.kind << " " << c.asked;
        // Only Ollama leaves the cost out; a subscription counts it just as the API key does.
        EXPECT_EQ(request->counts_cost, c.kind != "ollama") << c.kind;
    }
    auto api = commands::locked_down_request(
        setup, runs, agents::ProviderInfo{api_id, "claude_api", std::nullopt}, *stored, {});
    ASSERT_TRUE(api);
    // The spec holds the provider's id and not the key itself. The key is reached only through the
    // request's lookup.
    EXPECT_EQ(api->spec.provider, agent_run::spec::Provider(agent_run::spec::ApiKey{api_id}));

    // Without a stored key the run cannot be prepared, and the host never starts.
    auto result = commands::run_agent_locked_down(
        setup, runs, agents::ProviderInfo{api_id, "claude_api", std::nullopt}, std::nullopt, {},
        "Hello?\n");
    ASSERT_FALSE(result);
    // The error names the provider by its id, so the message never has to contain any part of a
    // key.
    EXPECT_EQ(result.error(),
              "the run could not be prepared: the provider key " + api_id + " is missing or empty");
    EXPECT_FALSE(entries_under(runs));
    // The service outlives this test, so the entry is removed from it here.
    ASSERT_TRUE(keys.remove(api_id));
}

} // namespace
