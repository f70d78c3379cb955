// The Test of an agent's setup in the running program, called from its page: the setup and the
// providers in the real store, the keys in the test's Secret Service, and the real, pinned Claude
// Code on this process's PATH reaching the stand-in model endpoint as an Ollama server.
#include "app/commands/agents/agent_test.h"

#include "agent-run/testing/claude_host.h"
#include "agent-run/testing/model_endpoint.h"
#include "app/common/agent_setup.h"
#include "app/common/client_lending.h"
#include "app/shell/lib.h"
#include "app/testing/app_fixture.h"
#include "app/testing/checked_calls.h"
#include "core/records/agent.h"
#include "desktop/app.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#ifdef QUENDAL_TEST_HOOKS
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using agent_testing::Reply;

// A keeper of keys whose Secret Service cannot be reached.
class AgentTestBrokenKeys final : public agents::ProviderKeys {
public:
    // One constant gives every method below its error, so a test can compare the text that
    // test_agent answers with this one, character by character.
    static constexpr const char *text =
        "the OS key store could not be opened for this provider's key: Could not connect: No "
        "such file or directory";
    // The failure is the error side of the expected, not an empty optional: the caller must be
    // able to tell a key store that failed from one that gave no key.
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

// Processes now running the program whose environment holds `marker` (this test's model
// address: the other programs' tests run the same host), by their /proc entries.
int processes_running(const fs::path &program, const std::string &marker) {
    int n = 0;
    // With an error code, a /proc that can't be opened gives an empty loop and a count of 0
    // instead of an exception.
    std::error_code ec;
    for (const auto &entry : fs::directory_iterator("/proc", ec)) {
        // Many entries of /proc are not processes, and a process may end or belong to another
        // user. Their exe link can't be read, so they are skipped one by one without ending the
        // walk.
        std::error_code link_ec;
        const fs::path exe = fs::read_symlink(entry.path() / "exe", link_ec);
        // The kernel's exe link holds the resolved path of the binary, so `program` must be
        // canonical: a path through a symlink would match no process.
        if (link_ec || exe != program)
            continue;
        std::ifstream environ(entry.path() / "environ", std::ios::binary);
        // The entries of environ are separated by NUL bytes, so the file is read whole into a
        // string with a length, which also lets the search below look at the byte after a match.
        const std::string env((std::istreambuf_iterator<char>(environ)),
                              std::istreambuf_iterator<char>());
        // The address whole: followed by the end of its entry or a path.
        for (auto at = env.find(marker); at != std::string::npos; at = env.find(marker, at + 1)) {
            // A marker ending in port 4321 is also found inside an address ending in port 43210.
            // There the next byte is '0', so the match is passed over and the search goes on one
            // byte later.
            const std::size_t after = at + marker.size();
            if (after == env.size() || env[after] == '\0' || env[after] == '/') {
                ++n;
                // A process counts once, even when several of its variables hold the address.
                break;
            }
        }
    }
    return n;
}

// How many are left once none is, or `limit` passed: the run kills the host's whole group at
// its time limit and reaps the host, while another member's exit may come a moment later.
int processes_left(const fs::path &program, const std::string &marker, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    // Counted once before the loop, so even a limit of zero gives a real count. When the time runs
    // out, the last count is returned and the caller's comparison with 0 fails.
    int n = processes_running(program, marker);
    while (n > 0 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        n = processes_running(program, marker);
    }
    return n;
}

// Runs the agent Test against one shared app, with a model endpoint, provider, agent id and work
// folder of each test's own. A test stores `setup`, scripts the endpoint's replies, then starts
// the Test through the page with test() or on a second thread with test_in_background(). Held
// replies stop a run at a known point, so that the test can act in the middle of it. What the Test
// leaves behind is read from the store, the running marks, the run folder and the page's count of
// events.
class AgentTests : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        auto found = agent_testing::find_claude();
        ASSERT_TRUE(found) << found.error();
        // Made canonical because processes_running compares it with the resolved exe links of
        // /proc.
        program_ = new fs::path(fs::canonical(*found));
        on_path_ = new agent_testing::ClaudeOnPath(*found, fs::temp_directory_path());
        ASSERT_FALSE(on_path_->folder().empty()) << on_path_->failure();
        // `old` points into the environment itself, so it is used up in building the new value
        // before setenv replaces the variable. Without a PATH the system folders stand in for it.
        const char *old = std::getenv("PATH");
        ::setenv("PATH", on_path_->path_value(old ? old : "/usr/bin:/bin").c_str(), 1);
    }
    static void TearDownTestSuite() {
        delete on_path_;
        on_path_ = nullptr;
    }

    void SetUp() override {
        app = &app_fixture::App::get();
        ASSERT_TRUE(app->started()) << app->failure();
        ASSERT_EQ(app->secret_service(), "");
        // Still null when SetUpTestSuite found no claude and returned early; the test stops here
        // instead of failing later for a less clear reason.
        ASSERT_NE(on_path_, nullptr);
        // The app's store is shared by the tests, so providers left by an earlier one are removed
        // before this test adds its own.
        for (const auto &p : ok("providers"))
            ASSERT_TRUE(ok("remove_provider", json{{"id", p["id"]}}).is_null());
        // A new endpoint for each test starts with no recorded requests, and its address is the
        // marker by which this test's host processes are told from others.
        model = std::make_unique<agent_testing::ModelEndpoint>();
        ASSERT_NE(model->port(), 0) << model->failure();
        json added = ok("add_provider", json{{"kind", "ollama"}, {"baseUrl", model->base_url()}});
        ASSERT_TRUE(added.contains("id")) << added.dump();
        provider = added["id"].get<std::string>();
        // A new id keeps the stored setup, the running mark and the work folder apart from those
        // of earlier tests, so that no old pass is read as this test's.
        id = agent::new_agent_id();
        setup.provider = provider;
        setup.model = "claude-stand-in-1";
        setup.limits = {120, 0.5, 10};
        // Links in the temp path are resolved first, because a test compares whole path strings
        // with the files the Test reports.
        work = fs::canonical(app->temp()) / ("work-" + id);
        fs::create_directories(work);
        std::ofstream(work / "a.md") << "the first notes";
        std::ofstream(work / "b.md") << "the second notes";
        // Comes last, so that the count starts at zero after the provider commands above.
        count_changed();
    }

    state::AppState &state() { return *app->shell().state; }
    state::Account &account() { return *state().account; }
    fs::path runs() { return state().profile / "agent-runs"; }

    json ok(const std::string &command, const json &args = json::object()) {
        return checked_calls::call(*app, command, args, true, 120s);
    }
    std::string refused(const std::string &command, const json &args) {
        return checked_calls::refused(*app, command, args, 120s);
    }
    json test() { return ok("test_agent", json{{"id", id}}); }

    // Stores the setup as a save does.
    void store_setup(const agents::AgentSetup &s) {
        // The lock is needed because a Test on another thread uses the same client. The client
        // must be in place: this can't be called while a test has taken it out of the account.
        std::lock_guard lock(account().mutex);
        // Written straight to the store, past the page's save command, so it adds nothing to the
        // count of "changed" events: the tests can expect exactly the Test's own.
        auto saved =
            account().inner.client->store().set_local_setting("agent_setup." + id, s.to_value());
        ASSERT_TRUE(saved) << saved.error().message();
    }
    agents::AgentSetup stored_setup() {
        std::lock_guard lock(account().mutex);
        auto read = agents::setup_from_store(account().inner.client->store(), id);
        EXPECT_TRUE(read) << read.error();
        // A failed read marks the test as failed and gives an empty setup, so the caller's
        // comparisons still run.
        return read.value_or(agents::AgentSetup{});
    }
    bool running() {
        std::lock_guard lock(account().mutex);
        return account().inner.agents_running.contains(id);
    }
    bool runs_empty() {
        std::error_code ec;
        // A run folder that was never made counts as empty, so this holds whether a run cleans up
        // inside the folder or the folder doesn't exist.
        return !fs::exists(runs(), ec) || fs::is_empty(runs(), ec);
    }

    // The Test run on a thread of its own, as a second command would run beside it.
    std::future<dispatcher::Result> test_in_background() {
        // The async policy forces a real thread. A deferred call would start only at get(), and
        // the wait for the held reply before it would time out. The future's destructor waits for
        // the Test to end, so `this` stays valid even when a test returns early on a failed
        // assertion.
        return std::async(std::launch::async, [this] {
            // The keys live on the Test's own thread for as long as the call that borrows them.
            agents::OsProviderKeys keys;
            return commands::test_agent(state(), id, keys);
        });
    }

    // Counts the page's "changed" events from now on.
    void count_changed() {
        // The page outlives a test, so the listener is added only once; a second one would count
        // each event twice. Later calls only set the counter back to zero.
        auto r = app->script(R"(
            if (!window.__testChangedStop) {
              window.__testChanged = 0;
              window.__testChangedStop =
                await window.__QUENDAL__.listen('changed', () => { window.__testChanged++; });
            }
            window.__testChanged = 0;
            return true;)");
        ASSERT_TRUE(r) << r.error();
    }
    // An event emitted off the main thread waits in the main thread's queue: that queue runs
    // first, so the event's script is sent to the page before this one.
    int changed() {
        // The flag is shared with the queued closure because that closure may run after this
        // function has given up at 30 s; a plain local would be gone by then.
        auto drained = std::make_shared<std::atomic<bool>>(false);
        desktop::run_on_main([drained] { *drained = true; });
        EXPECT_TRUE(desktop::iterate_until([drained] { return drained->load(); }, 30s));
        // The zero timeout lets page work that is already queued run before the counter is read.
        auto r = app->script(
            "await new Promise((res) => setTimeout(res, 0)); return window.__testChanged;");
        EXPECT_TRUE(r) << r.error();
        // A failed script gives -1, which no expected count equals.
        return r ? json::parse(*r).get<int>() : -1;
    }

    app_fixture::App *app = nullptr;
    std::unique_ptr<agent_testing::ModelEndpoint> model;
    std::string provider;
    std::string id;
    // The local copy of what a test stores. It never gets a pass, so its hash is that of the setup
    // as it was saved.
    agents::AgentSetup setup;
    fs::path work;
    static fs::path *program_;
    static agent_testing::ClaudeOnPath *on_path_;
};

fs::path *AgentTests::program_ = nullptr;
agent_testing::ClaudeOnPath *AgentTests::on_path_ = nullptr;

TEST_F(AgentTests, APassingTestOfAFolderStoresThePass) {
    EXPECT_EQ(commands::test_prompt_with_folders.size(), 90u);
    setup.folders = {{work.string(), false}};
    store_setup(setup);
    const std::string read = (work / "a.md").string();
    // The first reply makes the host read a.md and send the content back, which brings the second
    // reply. That is why two requests are expected below, and why the result's files hold just the
    // one path although the folder has two.
    model->script({Reply::tool_use("Read", {{"file_path", read}}),
                   Reply::text("The folder holds two notes. I read a.md.")});

    json result = test();
    ASSERT_TRUE(result.is_object()) << result.dump();
    ASSERT_TRUE(result.contains("secs"));
    // The duration is measured, so it can't be known beforehand: it is bounded on its own, then
    // put into the expected object.
    const auto secs = result["secs"].get<std::uint64_t>();
    EXPECT_LT(secs, 120u);
    // Comparing the whole text also catches a key that should not be there, which checks of single
    // keys would miss.
    EXPECT_EQ(result.dump(), json({{"answer", "The folder holds two notes. I read a.md."},
                                   {"files", {read}},
                                   {"secs", secs}})
                                 .dump())
        << "no cost for an Ollama server, no error";

    auto requests = model->message_requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(requests[0].message_text().find(commands::test_prompt_with_folders),
              std::string::npos)
        << requests[0].message_text();
    EXPECT_EQ(requests[0].parsed.value("model", ""), "claude-stand-in-1");

    // The same hash must turn up in the store and in the page's answer, as the pass is the hash of
    // the setup that was tested and not a plain yes.
    const std::string hash = agents::setup_hash(setup);
    EXPECT_EQ(stored_setup().test_passed, hash);
    EXPECT_EQ(ok("agent_setup", json{{"id", id}})["testPassed"], hash);
    EXPECT_TRUE(commands::test_pass_still_holds(stored_setup(), hash));
    EXPECT_EQ(changed(), 1);
    EXPECT_TRUE(runs_empty()) << "nothing of the run stays behind";
    EXPECT_FALSE(running());
}

TEST_F(AgentTests, NoFoldersAsksTheOtherQuestion) {
    EXPECT_EQ(commands::test_prompt_without_folders.size(), 45u);
    store_setup(setup);
    model->script({Reply::text("I have no folders.")});
    json result = test();
    EXPECT_EQ(result["answer"], "I have no folders.") << result.dump();
    // Without files read the key is still there, as an empty list.
    EXPECT_EQ(result["files"], json::array());
    EXPECT_FALSE(result.contains("error")) << result.dump();
    auto requests = model->message_requests();
    ASSERT_EQ(requests.size(), 1u);
    const std::string asked = requests[0].message_text();
    EXPECT_NE(asked.find(commands::test_prompt_without_folders), std::string::npos) << asked;
    EXPECT_EQ(asked.find(commands::test_prompt_with_folders), std::string::npos) << asked;
    EXPECT_EQ(stored_setup().test_passed, agents::setup_hash(setup));
}

TEST_F(AgentTests, SetupsThatCannotRunAreRefusedWithoutAnEvent) {
    // Each row replaces the provider and model of `setup`: no provider, a model of blanks only,
    // which counts as none, and an id that the store doesn't hold. The second row uses the real
    // provider, so that only the model can be at fault.
    struct Case {
        std::string provider;
        std::string model;
        std::string error;
    };
    for (const auto &c : std::vector<Case>{
             {"", "claude-stand-in-1", "no provider is chosen for this agent"},
             {provider, " \t", "no model is chosen for this agent"},
             {"0123456789ab", "claude-stand-in-1",
              "the provider this agent was set up with is gone from this computer"},
         }) {
        setup.provider = c.provider;
        setup.model = c.model;
        store_setup(setup);
        EXPECT_EQ(refused("test_agent", json{{"id", id}}), c.error);
        EXPECT_EQ(stored_setup().test_passed, std::nullopt) << c.error;
        EXPECT_FALSE(running()) << c.error;
    }
    // Checked once after all rows, so a single event or request from any of them fails here.
    EXPECT_EQ(changed(), 0);
    EXPECT_TRUE(model->requests().empty());

    // The key is read for an Ollama provider too: a failing key store fails the Test.
    setup.provider = provider;
    setup.model = "claude-stand-in-1";
    store_setup(setup);
    AgentTestBrokenKeys broken;
    // Called directly, since the page's command has no way to be handed the broken keys.
    auto answer = commands::test_agent(state(), id, broken);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().text(), AgentTestBrokenKeys::text);
    EXPECT_FALSE(running());
    EXPECT_TRUE(model->requests().empty());
}

TEST_F(AgentTests, ASecondTestOfARunningAgentIsRefused) {
    store_setup(setup);
    // The held reply keeps the first Test in the middle of its run until release(), so the refusal
    // below doesn't depend on timing.
    model->script({Reply::text("I have no folders.").held()});
    auto first = test_in_background();
    ASSERT_TRUE(model->wait_for_held(120s));
    EXPECT_EQ(refused("test_agent", json{{"id", id}}),
              "this agent is already running; try again in a moment");
    EXPECT_TRUE(running()) << "the refusal leaves the first Test's mark";
    // Also shows that the count can find a host at all, without which the 0 expected after a time
    // limit would prove nothing.
    EXPECT_GE(processes_running(*program_, model->base_url()), 1)
        << "the host is found while it runs";
    model->release();
    auto answer = first.get();
    ASSERT_TRUE(answer) << answer.error().text();
    EXPECT_EQ((*answer)["answer"], "I have no folders.");
    EXPECT_FALSE(running());

    // An answering run of the agent holds the same mark, and the refusal leaves it alone.
    ASSERT_TRUE(answering::begin_agent_run(account(), id));
    EXPECT_EQ(refused("test_agent", json{{"id", id}}),
              "this agent is already running; try again in a moment");
    EXPECT_TRUE(running());
    answering::end_agent_run(account(), id);
    // Only the first Test reached the model; both refusals came before any request.
    EXPECT_EQ(model->message_requests().size(), 1u);
}

TEST_F(AgentTests, AFailedRunIsAnsweredWithoutAPass) {
    store_setup(setup);
    model->script({Reply::http_error(400, "invalid_request_error", "scripted refusal").every()});
    // The call itself succeeds: a run that fails is a result with an "error" key, while a refused
    // Test is an error of the command.
    json result = test();
    EXPECT_EQ(result["error"], "API Error: 400 scripted refusal") << result.dump();
    EXPECT_FALSE(result.contains("cost")) << result.dump();
    EXPECT_EQ(stored_setup().test_passed, std::nullopt);
    EXPECT_EQ(changed(), 1);
    EXPECT_TRUE(runs_empty());
    EXPECT_FALSE(running());
}

TEST_F(AgentTests, ATimeLimitStopsTheHostWithoutAPass) {
    setup.limits.secs = 1;
    store_setup(setup);
    // This reply is never released, so nothing but the time limit of 1 s can end the run.
    model->script({Reply::text("never sent").held()});
    json result = test();
    EXPECT_EQ(result["error"], "the run was stopped at its time limit after 1 s") << result.dump();
    EXPECT_FALSE(result.contains("answer")) << result.dump();
    EXPECT_GE(result["secs"].get<std::uint64_t>(), 1u) << "the clock's seconds";
    EXPECT_EQ(processes_left(*program_, model->base_url(), std::chrono::seconds(10)), 0)
        << "no host process is left";
    EXPECT_EQ(stored_setup().test_passed, std::nullopt);
    EXPECT_EQ(changed(), 1);
    EXPECT_TRUE(runs_empty());
    EXPECT_FALSE(running());
}

TEST_F(AgentTests, ASaveDuringTheTestDropsItsResult) {
    setup.folders = {{work.string(), false}};
    store_setup(setup);
    // By the time the second reply is held the host has read a.md, so the empty file list expected
    // below shows that the run's result was dropped, not that there was none.
    model->script({Reply::tool_use("Read", {{"file_path", (work / "a.md").string()}}),
                   Reply::text("The folder holds notes.").held()});
    auto first = test_in_background();
    ASSERT_TRUE(model->wait_for_held(120s));
    agents::AgentSetup saved = setup;
    // Another model gives another hash, so the setup in the store is no longer the one the Test
    // started with.
    saved.model = "claude-stand-in-2";
    store_setup(saved);
    model->release();
    auto answer = first.get();
    ASSERT_TRUE(answer) << answer.error().text();
    ASSERT_TRUE(answer->contains("secs"));
    // The texts are compared in ordered form, so the order of the keys counts as well.
    EXPECT_EQ(answer->dump(),
              nlohmann::ordered_json({{"files", json::array()},
                                      {"secs", (*answer)["secs"]},
                                      {"error", "the setup changed during the Test; test again"}})
                  .dump());
    EXPECT_EQ(stored_setup(), saved) << "the saved setup, without a pass";
    EXPECT_EQ(changed(), 1);
    EXPECT_FALSE(running());

    // A save of an equal setup keeps the hash the Test ran with: its pass is stored.
    model->script({Reply::text("The folder holds notes.").held()});
    auto second = test_in_background();
    ASSERT_TRUE(model->wait_for_held(120s));
    // Written again with the same content while the Test runs: what counts is the hash, not
    // whether a save took place.
    store_setup(saved);
    model->release();
    auto kept = second.get();
    ASSERT_TRUE(kept) << kept.error().text();
    EXPECT_FALSE(kept->contains("error")) << kept->dump();
    EXPECT_EQ(stored_setup().test_passed, agents::setup_hash(saved));
}

TEST_F(AgentTests, AnEndWhileTheClientIsLentOutStillStoresThePass) {
    store_setup(setup);
    model->script({Reply::text("I have no folders.").held()});
    auto first = test_in_background();
    ASSERT_TRUE(model->wait_for_held(120s));
    // The answering pump takes the client for its relay step while the run ends.
    auto lent = answering::take_client(account());
    ASSERT_TRUE(lent);
    {
        // Held until the ended run asks for the account; the lock is served in turn, so when it
        // is ours again the Test has had it once and seen the client lent out.
        state::AccountLock lock(account().mutex);
        // Released while this thread holds the account, so the run can end but the Test can't yet
        // store its pass.
        model->release();
        while (account().mutex.queued() < 2)
            std::this_thread::sleep_for(10ms);
        // The run's folder is already gone when the Test asks for the account, so the cleanup
        // doesn't wait for the client.
        EXPECT_TRUE(runs_empty());
        lock.unlock();
        lock.lock();
        // A wait of zero only asks whether the answer is there. It must not be: a client that is
        // lent out is waited for, unlike one that is gone, as in the next test.
        EXPECT_EQ(first.wait_for(0s), std::future_status::timeout)
            << "the Test waits for the client";
        // The client and the busy mark go back under one lock, so the Test can't see one without
        // the other.
        account().inner.client = std::move(*lent);
        account().inner.busy = false;
    }
    // Taken outside the block, because the Test needs the account's lock to finish and would wait
    // forever for a thread that holds it.
    auto answer = first.get();
    ASSERT_TRUE(answer) << answer.error().text();
    EXPECT_FALSE(answer->contains("error")) << answer->dump();
    EXPECT_EQ(stored_setup().test_passed, agents::setup_hash(setup));
    EXPECT_FALSE(running());
}

// The account's client is gone when the run ends (the store closed, no client and no mark):
// there is nowhere to keep the pass, and the run's result is still the answer.
TEST_F(AgentTests, AnEndWithoutTheAccountsClientAnswersTheResultWithoutAPass) {
    store_setup(setup);
    model->script({Reply::text("I have no folders.").held()});
    auto second = test_in_background();
    ASSERT_TRUE(model->wait_for_held(120s));
    std::optional<net::Client> away;
    {
        std::lock_guard lock(account().mutex);
        away = std::move(account().inner.client);
        // Moving from an optional leaves it holding a moved-from value, so without the reset the
        // account would still seem to have a client.
        account().inner.client.reset();
    }
    model->release();
    // The answer comes while the client is still away, which shows that the Test doesn't wait for
    // one that nobody has borrowed.
    auto answer = second.get();
    {
        std::lock_guard lock(account().mutex);
        // Put back before the assertions, so that a failing one can't leave the shared app without
        // its client; stored_setup() below needs it too.
        account().inner.client = std::move(away);
    }
    ASSERT_TRUE(answer) << answer.error().text();
    EXPECT_EQ((*answer)["answer"], "I have no folders.") << answer->dump();
    EXPECT_FALSE(answer->contains("error")) << answer->dump();
    EXPECT_EQ(stored_setup().test_passed, std::nullopt);
    EXPECT_EQ(changed(), 1);
    EXPECT_FALSE(running());
}

} // namespace
#endif
