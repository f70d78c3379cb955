// Asking an agent to answer and following the request, as the page calls the two commands on
// ann's laptop: the laptop is the program's account state, with its change loop in this process
// (on the test's gated clock) running her agent Helper through the real Claude Code on this
// process's PATH at the stand-in model endpoint as an Ollama provider. Ann's desk is a second
// computer of the account and bob a member of the room, both core clients of the stand-in relay.
#include "app/background/answer_loop.h"
#include "app/commands/agents/answer_requests.h"

#include "agent-run/testing/claude_host.h"
#include "agent-run/testing/model_endpoint.h"
#include "app/common/agent_setup.h"
#include "app/common/agents.h"
#include "app/common/dispatcher.h"
#include "app/common/runtime.h"
#include "app/state/state.h"
#include "app/testing/agent_fixture.h"
#include "app/testing/claude_world.h"
#include "app/testing/gated_clock.h"
#include "app/testing/secret_service.h"
#include "app/testing/state_host.h"
#include "core/testing/signed_up_fixture.h"
#include "crypto/encoding.h"
#include "desktop/bridge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#ifdef QUENDAL_TEST_HOOKS
namespace answer_requests_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using agent_testing::Reply;
using app_test::GatedClock;

// The laptop's device name ends in "-" and six hex digits, which people do not see.
const std::string kLaptop = "ann-laptop-0a1b2c.db";
const std::string kDesk = "ann-desk.db";
const std::string kBob = "bob-pc.db";
const std::string kHelper = "0123456789ab";
const std::string kScribe = "5c5c5c5c5c5c"; // an agent of the desk only
const std::string kProvider = "cccccccccccc";

// The program on the laptop: its account state, shell and (when started) change loop. Kept
// until the process ends, since a loop lives that long (it sleeps on its gate afterwards).
struct Program {
    std::shared_ptr<state::AppState> app;
    std::unique_ptr<test_host::StateHost> host;
    std::unique_ptr<GatedClock> gate;
    std::unique_ptr<runtime::Pool> pool;
    answering::LoopTiming timing;
};

class AskingAgents : public signed_up::People {
protected:
    static void SetUpTestSuite() {
        const auto set_up = claude_world::set_up_host_for_process();
        service = set_up.service;
        claude_failure = set_up.claude;
    }

    // Whether the laptop runs its change loop with the answering pump.
    virtual bool laptop_answers() { return true; }

    void SetUp() override {
        ASSERT_EQ(service, "");
        ASSERT_EQ(claude_failure, "");
        model = std::make_unique<agent_testing::ModelEndpoint>();
        ASSERT_NE(model->port(), 0u) << model->failure();
        People::SetUp();
        sign_up("ann", {"laptop-0a1b2c", "desk"});
        sign_up("bob", {"pc"});
        room = make_room(kLaptop, "Plans");
        ASSERT_FALSE(room.empty());
        add_and_join(kLaptop, room, {kDesk, kBob});
        profile = dir / "profile";
        ASSERT_TRUE(
            agent_fixture::make_agent(dev(kLaptop), profile, kHelper, test_support::key(), {room}));
        ASSERT_TRUE(agent_fixture::make_agent(dev(kDesk), dir / "desk-profile", kScribe,
                                              test_support::key()));
        for (const auto &[id, name] :
             {std::pair{kHelper, "Helper"}, std::pair{kScribe, "Scribe"}}) {
            agents::AgentRecord record;
            record.id = id;
            record.name = name;
            ASSERT_TRUE(dev(kLaptop).put_setting("agent." + id, record.to_value()));
        }
        for (const auto &file : {kDesk, kBob}) {
            await_push(file);
            pass(file);
        }
        store::Store &st = dev(kLaptop).store();
        json::Sorted providers = json::Sorted::array();
        providers.push_back(
            agents::ProviderInfo{kProvider, "ollama", model->base_url()}.to_value());
        ASSERT_TRUE(st.set_local_setting("providers", providers));
        agents::AgentSetup s;
        s.provider = kProvider;
        s.model = "claude-stand-in-1";
        s.limits = {120, 0.5, 10};
        s.test_passed = agents::setup_hash(s);
        ASSERT_TRUE(st.set_local_setting("agent_setup." + kHelper, s.to_value()));
        question = post_from(kBob, "What is the plan for Friday?");
        pass(kLaptop);
        start_program();
    }
    void TearDown() override {
        stop_program();
        People::TearDown();
        model.reset();
    }

    state::Account &account() { return *program->app->account; }
    template <class F> auto with_inner(F body) {
        std::lock_guard lock(account().mutex);
        return body(account().inner);
    }

    // The laptop's program starts: a fresh account state holding its connected client and the
    // agents' clients, and the change loop with the answering pump when the laptop answers.
    void start_program() {
        static auto *kept = new std::vector<Program>();
        kept->push_back({});
        Program &p = kept->back();
        p.app = std::make_shared<state::AppState>();
        p.app->profile = profile;
        p.app->account = std::make_shared<state::Account>();
        {
            state::Inner &in = p.app->account->inner;
            in.server = relay->base();
            in.client.emplace(std::move(dev(kLaptop)));
            clients.erase(kLaptop);
            state::set_checks(*in.client);
            in.connected = true;
            auto opened = state::open_agent_clients(profile, in.server, test_support::key());
            ASSERT_TRUE(opened.failures.empty()) << opened.failures.begin()->second;
            in.agent_clients = std::move(opened.clients);
        }
        p.host = std::make_unique<test_host::StateHost>(*p.app);
        program = &p;
        desktop::clear_recorded_events();
        if (!laptop_answers())
            return;
        p.gate = std::make_unique<GatedClock>(claude_world::real_now_ms(), 0x80);
        p.pool = std::make_unique<runtime::Pool>();
        change_loop::Options options;
        options.clock = p.gate->clock();
        options.steps.answering_pump =
            [host = p.host.get(), timing = &p.timing](std::shared_ptr<state::AppState> state) {
                answering::pump(*host, state, *timing);
            };
        change_loop::spawn_change_loop(p.app, profile, *p.pool, std::move(options));
    }
    void stop_program() {
        if (!program)
            return;
        ASSERT_TRUE(claude_world::eventually(
            [&] { return !with_inner([](state::Inner &in) { return in.pump_running; }); }));
        with_inner([](state::Inner &in) {
            in.agent_clients.clear();
            in.client.reset();
        });
        program = nullptr;
    }

    std::string post_from(const std::string &file, const std::string &text) {
        auto &c = dev(file);
        const std::string id = message::new_id();
        EXPECT_TRUE(c.store().send_message_with_mentions(room, id, text, {}, *net::now_ms(),
                                                         [](const auto &) { return false; }));
        EXPECT_TRUE(c.sync_room(room));
        return id;
    }

    // The command's answer as text, or its error.
    static std::string error_of(const dispatcher::Result &r) {
        return r ? "no error: " + r->dump() : r.error().text();
    }
    // Asks as the page does; the new request id.
    std::string ask(const std::string &agent, const std::vector<std::string> &messages,
                    const std::string &mode) {
        auto asked = commands::request_answer(account(), room, agent, messages, mode);
        EXPECT_TRUE(asked) << asked.error().text();
        if (!asked || !asked->is_string())
            return "";
        return asked->get<std::string>();
    }
    // The status command's answer as compact JSON, or its error.
    std::string status(const std::string &agent, const std::string &request) {
        auto view = commands::answer_request_status(account(), agent, request);
        return view ? view->dump() : "error: " + view.error().text();
    }
    // Asks Helper about bob's question; the laptop's next cycle takes the relay's "work" notice
    // and starts the pump.
    std::string ask_helper(const std::string &mode) {
        const std::string id = ask(kHelper, {question}, mode);
        EXPECT_TRUE(claude_world::eventually([&] {
            return with_inner([](state::Inner &in) {
                if (!in.client)
                    return true; // lent to the pump, which takes its notices itself
                in.client->peek_notices();
                for (const auto &n : in.client->notices())
                    if (n.is<net::Notice::Work>())
                        return true;
                return false;
            });
        }));
        EXPECT_TRUE(program->gate->run(1));
        return id;
    }
    // The view once `done` holds for it; fails the test after a minute.
    nlohmann::ordered_json
    view_when(const std::string &agent, const std::string &request,
              const std::function<bool(const nlohmann::ordered_json &)> &done) {
        nlohmann::ordered_json view;
        EXPECT_TRUE(claude_world::eventually([&] {
            auto got = commands::answer_request_status(account(), agent, request);
            if (!got)
                return false;
            view = *got;
            return done(view);
        })) << view.dump();
        return view;
    }
    // The body of the last "request" frame the relay received, opened with this store.
    store::Result<json::Sorted> opened_by(store::Store &store) {
        json::Sorted body = json::Sorted::object();
        body["op"] = "request";
        auto frame = test_op("testLast", body);
        auto bytes = encoding::b64_decode(frame["body"].get<std::string>());
        EXPECT_TRUE(bytes);
        return store.open_person_data(bytes.value_or(std::vector<std::uint8_t>{}));
    }

    static inline std::string service;
    static inline std::string claude_failure;
    std::unique_ptr<agent_testing::ModelEndpoint> model;
    std::string room;
    fs::path profile;
    std::string question;
    Program *program = nullptr;
};

// The laptop's loop stays off, and requests wait only 1.5 s for a claim.
class UnansweredRequests : public AskingAgents {
protected:
    bool laptop_answers() override { return false; }
    std::vector<std::string> relay_args() override {
        return {"--test-ops", "--request-expiry-ms", "1500"};
    }
};

TEST_F(UnansweredRequests, BadArgumentsAreRefusedBeforeTheLockAndFiftyMessagesGoAsGiven) {
    const std::vector<std::string> fifty_one(51, question);
    struct Case {
        std::vector<std::string> messages;
        std::string mode, error;
    };
    const std::vector<Case> cases = {
        {{question}, "Review", "unknown reply mode \"Review\""},
        {{question}, "review\n", "unknown reply mode \"review\\n\""},
        {{}, "review", "choose at least one message to answer"},
        {fifty_one, "own", "select at most 50 messages"},
    };
    for (const auto &c : cases) {
        // While another command holds the account, a refusal still answers at once.
        state::AccountLock held(account().mutex);
        auto refused = std::async(std::launch::async, [&] {
            return commands::request_answer(account(), room, kHelper, c.messages, c.mode);
        });
        if (refused.wait_for(10s) != std::future_status::ready) {
            ADD_FAILURE() << c.error << ": the command waited for the account";
            held.unlock();
        }
        EXPECT_EQ(error_of(refused.get()), c.error);
    }
    EXPECT_EQ(count("request"), 0u) << "nothing was sent";

    // Fifty are taken, a repeated id twice, in the order given.
    std::vector<std::string> fifty;
    for (int i = 0; i < 49; ++i)
        fifty.push_back(message::new_id());
    fifty.insert(fifty.begin() + 1, fifty.front());
    const auto before = claude_world::real_now_ms();
    const std::string id = ask(kHelper, fifty, "own");
    ASSERT_EQ(id.size(), 32u) << id;
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    EXPECT_EQ(count("request"), 1u);

    // The relay keeps sealed bytes that the desk opens and bob's store cannot.
    json::Sorted last = json::Sorted::object();
    last["op"] = "request";
    const auto frame = test_op("testLast", last);
    EXPECT_EQ(frame["request"], id);
    EXPECT_EQ(frame["agent"], kHelper);
    auto opened = opened_by(dev(kDesk).store());
    ASSERT_TRUE(opened) << opened.error().message();
    auto read = drafts::request_from_json(json::parse(json::write(*opened)).value());
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->kind, "answer");
    EXPECT_EQ(read->request, id);
    EXPECT_EQ(read->agent, kHelper);
    EXPECT_EQ(read->room, room);
    EXPECT_EQ(read->messages, fifty);
    EXPECT_EQ(read->mode, "own");
    EXPECT_EQ(read->start, "click");
    EXPECT_EQ(read->from, "laptop-0a1b2c");
    EXPECT_GE(read->at, before);
    EXPECT_LE(read->at, claude_world::real_now_ms());
    EXPECT_FALSE(opened_by(dev(kBob).store())) << "another person cannot open it";
    EXPECT_TRUE(desktop::recorded_events().empty()) << "asking emits nothing";
}

TEST_F(UnansweredRequests, ARequestThatNoComputerTakesExpires) {
    // Scribe runs only on the desk, which is offline; the laptop does not answer.
    clients.erase(kDesk);
    const std::string id = ask(kScribe, {question}, "review");
    const auto expired = view_when(
        kScribe, id, [](const nlohmann::ordered_json &v) { return v["state"] != "waiting"; });
    EXPECT_EQ(expired.dump(), R"({"state":"expired","words":"none of your computers took it",)"
                              R"("request":")" +
                                  id + R"("})");
    EXPECT_TRUE(desktop::recorded_events().empty()) << "reading the status emits nothing";

    // When the desk comes back, the relay no longer hands the request out.
    auto claimed = dev(kDesk).claim_next_within("claim-000000000001", 300);
    ASSERT_TRUE(claimed) << claimed.error().message();
    EXPECT_FALSE(*claimed) << (*claimed)->request;
    EXPECT_NE(status(kScribe, id).find("\"state\":\"expired\""), std::string::npos);
}

TEST_F(UnansweredRequests, StatesTheRelayShouldNotSendFailTheReadAndDroppedConnectionsSignInAgain) {
    const std::string id = ask(kHelper, {question}, "review");
    struct Case {
        std::string reply, want;
    };
    const std::string unexpected =
        "error: the request's state could not be read: the server sent something unexpected: ";
    const std::vector<Case> cases = {
        {R"({"state":"done"})",
         unexpected + "the relay answered an unknown request state \"done\""},
        {R"({"state":"claimed"})", unexpected + "an answer has no text computer"},
        {R"({"state":"answered","computer":"desk","answer":"%%%"})",
         unexpected + "the answer in an answer is not base64"},
        {R"({"state":"failed","computer":"desk-00ff00"})",
         R"({"state":"failed","words":"Helper's run on desk failed; nobody will take it again",)"
         R"("request":")" +
             id + R"(","computer":"desk"})"},
        {R"({"state":"claimed","computer":"laptop-0a1b2"})",
         R"({"state":"taken","words":"Helper is answering on laptop-0a1b2","request":")" + id +
             R"(","computer":"laptop-0a1b2"})"},
        {R"({"state":"claimed","computer":"-0a1b2c"})",
         R"({"state":"taken","words":"Helper is answering on -0a1b2c","request":")" + id +
             R"(","computer":"-0a1b2c"})"},
    };
    for (const auto &c : cases) {
        json::Sorted reply = json::Sorted::object();
        reply["ok"] = json::parse_sorted(c.reply).value();
        script("status", reply);
        EXPECT_EQ(status(kHelper, id), c.want) << c.reply;
    }
    EXPECT_TRUE(with_inner([](state::Inner &in) { return in.connected; }));

    // A bad request id is refused by the store before anything is sent.
    const auto asked = count("status");
    const std::string bad = status(kHelper, "bad id");
    EXPECT_TRUE(bad.starts_with("error: the request's state could not be read: refused: the "
                                "request id is not valid: "))
        << bad;
    EXPECT_EQ(count("status"), asked);

    // A connection dropped on "status" clears the connected mark too.
    json::Sorted drop = json::Sorted::object();
    drop["op"] = "status";
    test_op("testDrop", drop);
    const std::string lost = status(kHelper, id);
    EXPECT_TRUE(lost.starts_with("error: the request's state could not be read: ")) << lost;
    EXPECT_FALSE(with_inner([](state::Inner &in) { return in.connected; }));
    EXPECT_EQ(ask(kHelper, {question}, "own").size(), 32u) << "signed in again";

    // The relay drops the connection on "request": the connected mark goes, and the next ask
    // signs in again.
    drop["op"] = "request";
    test_op("testDrop", drop);
    auto failed = commands::request_answer(account(), room, kHelper, {question}, "review");
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().text().starts_with("the agent could not be asked: "))
        << failed.error().text();
    EXPECT_FALSE(with_inner([](state::Inner &in) { return in.connected; }));
    const std::string again = ask(kHelper, {question}, "review");
    EXPECT_EQ(again.size(), 32u);
    EXPECT_TRUE(with_inner([](state::Inner &in) { return in.connected; }));
    EXPECT_NE(status(kHelper, again).find(R"("request":")" + again), std::string::npos);
}

TEST_F(AskingAgents, AReviewRequestIsFollowedFromAskingToItsDiscardedDraft) {
    model->script({Reply::text("The plan is to ship on Friday.").held()});
    const std::string id = ask(kHelper, {question}, "review");
    EXPECT_EQ(status(kHelper, id),
              R"({"state":"waiting","words":"asking Helper…","request":")" + id + R"("})");
    // An agent without a record is "your agent"; the agent names nothing else.
    EXPECT_EQ(status("ffffffffffff", id),
              R"({"state":"waiting","words":"asking your agent…","request":")" + id + R"("})");
    // The relay keeps it sealed: the desk opens it, bob cannot.
    EXPECT_TRUE(opened_by(dev(kDesk).store()));
    EXPECT_FALSE(opened_by(dev(kBob).store()));

    ASSERT_TRUE(claude_world::eventually([&] {
        return with_inner([](state::Inner &in) {
            if (!in.client)
                return true;
            in.client->peek_notices();
            for (const auto &n : in.client->notices())
                if (n.is<net::Notice::Work>())
                    return true;
            return false;
        });
    }));
    ASSERT_TRUE(program->gate->run(1));
    ASSERT_TRUE(model->wait_for_held(60s)) << "the agent did not run";
    EXPECT_EQ(status(kHelper, id), R"({"state":"taken","words":"Helper is answering on laptop",)"
                                   R"("request":")" +
                                       id + R"(","computer":"laptop"})");
    model->release();

    const auto ready = view_when(
        kHelper, id, [](const nlohmann::ordered_json &v) { return v["state"] != "taken"; });
    ASSERT_TRUE(ready.contains("draft")) << ready.dump();
    const std::string draft = ready["draft"].get<std::string>();
    EXPECT_EQ(ready.dump(), R"({"state":"answered","words":"Helper's draft is ready","request":")" +
                                id + R"(","draft":")" + draft + R"(","computer":"laptop"})");

    // The desk throws the draft away; the laptop learns it and says so, still "answered".
    auto gone = dev(kDesk).delete_draft(draft, std::nullopt);
    ASSERT_TRUE(gone) << gone.error().message();
    ASSERT_TRUE(*gone);
    const auto discarded = view_when(kHelper, id, [](const nlohmann::ordered_json &v) {
        return v["words"] != "Helper's draft is ready";
    });
    EXPECT_EQ(discarded.dump(),
              R"({"state":"answered","words":"Helper's draft was discarded","request":")" + id +
                  R"(","draft":")" + draft + R"(","computer":"laptop"})");
}

TEST_F(AskingAgents, AnOwnRequestPostsAndAFailedRunSaysWhyWithIdentifiersHidden) {
    model->script({Reply::text("Shipping on Friday at noon.")});
    const std::string id = ask_helper("own");
    const auto posted = view_when(
        kHelper, id, [](const nlohmann::ordered_json &v) { return v["state"] == "answered"; });
    ASSERT_TRUE(posted.contains("posted")) << posted.dump();
    const std::string post = posted["posted"].get<std::string>();
    EXPECT_EQ(posted.dump(), R"({"state":"answered","words":"Helper posted it","request":")" + id +
                                 R"(","posted":")" + post + R"(","computer":"laptop"})");
    pass(kBob);
    auto seen = dev(kBob).store().messages(room);
    ASSERT_TRUE(seen) << seen.error().message();
    auto it = std::find_if(seen->begin(), seen->end(),
                           [&](const store::Message &m) { return m.id == post; });
    ASSERT_NE(it, seen->end()) << "bob holds the post";
    EXPECT_EQ(it->text, "Shipping on Friday at noon.");
    EXPECT_EQ(it->author_kind, store::AuthorKind::Agent);
    EXPECT_EQ(it->reply_to, question);
    ASSERT_TRUE(claude_world::eventually(
        [&] { return !with_inner([](state::Inner &in) { return in.pump_running; }); }));

    // The model refuses, naming bob's person id: the words give the reason with it hidden.
    const std::string bob = person.at("bob");
    model->script(
        {Reply::http_error(400, "invalid_request_error", "no access for " + bob).every()});
    const std::string failing = ask_helper("review");
    const auto failed = view_when(
        kHelper, failing, [](const nlohmann::ordered_json &v) { return v["state"] == "failed"; });
    ASSERT_TRUE(failed.contains("failed")) << failed.dump();
    const std::string why = failed["failed"].get<std::string>();
    EXPECT_EQ(failed["words"], "Helper could not answer: " + why);
    EXPECT_EQ(failed["computer"], "laptop");
    EXPECT_TRUE(why.starts_with("API Error: 400 ")) << why;
    EXPECT_NE(why.find("no access for (id hidden)"), std::string::npos) << why;
    EXPECT_EQ(failed.dump().find(bob), std::string::npos) << failed.dump();
    EXPECT_FALSE(failed.contains("draft") || failed.contains("posted"));
}

} // namespace answer_requests_test
#endif
