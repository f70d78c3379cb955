// Answer requests through the stand-in relay: alice's laptop asks her agent, her desk claims the
// work, and the request's state follows; bob and alice's agent may not touch it.
#include "core/sync/tests/draft_world.h"

#include "core/net/fields.h"

#include "crypto/encoding.h"

#include <chrono>
#include <thread>

namespace {

using draft_world::kAlice;
using namespace std::chrono_literals;

const std::string kAgentId = "0123456789ab";

json::Sorted agent_work_object(std::string_view text) {
    return json::Sorted::parse(text);
}

class AgentWork : public draft_world::World {
protected:
    // The default time is worked out anew at each call, so two calls with the same id can differ
    // in their time. request_answer turns down a body that names another request, so the id given
    // here has to match the one passed there.
    drafts::AnswerRequest ask(const std::string &id, std::int64_t at = *net::now_ms()) {
        drafts::AnswerRequest r;
        r.kind = "answer";
        r.request = id;
        r.agent = kAgentId;
        r.room = std::string(32, 'd');
        r.messages = {"m-1", "m-2"};
        r.mode = "review";
        r.start = "click";
        r.from = "laptop";
        r.at = at;
        return r;
    }
    // A missing reply and a refusal by the relay both fail the test here but do not stop it. The
    // caller then gets an empty JSON value or whatever ok_value holds, so its own checks may fail
    // as well.
    json::Sorted ok_of(net::Client &c, const std::string &op, json::Sorted body) {
        auto r = c.request(op, std::move(body));
        EXPECT_TRUE(r && !r->err) << op << ": " << (r && r->err ? *r->err : "");
        return r ? r->ok_value : json::Sorted();
    }
    // Waits (bounded) for a "work" notice on the client.
    bool got_work(net::Client &c) {
        // Measured on the steady clock, so setting the wall clock can neither stretch nor cut the
        // wait.
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < until) {
            for (const auto &n : c.take_app_notices())
                if (n.is<net::Notice::Work>())
                    return true;
            (void)c.peek_notices();
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
    // The state the relay answers; a failure is recorded.
    net::AnswerStatus state_of(net::Client &c, const std::string &id) {
        auto s = c.request_status(id);
        // The text after << is built only when the check fails, so error() is not read from a good
        // result.
        EXPECT_TRUE(s) << s.error().message();
        // After a failure the pending state is handed back, so a caller that expects pending sees
        // its own check pass; the failure recorded above still fails the test.
        return s.value_or(net::AnswerStatus{net::AnswerPending{}});
    }
    std::string claimed_id(const net::Result<std::optional<net::ClaimedRequest>> &r) {
        EXPECT_TRUE(r) << r.error().message();
        // The outer result says whether the claim went through, the inner optional whether there
        // was work. A failure and no work both give "none", but only the failure is recorded too.
        return r && *r ? (*r)->request : std::string("none");
    }
};

TEST_F(AgentWork, ARequestIsClaimedOnceAndItsStateFollowsItToTheAnswer) {
    auto laptop = client("a1.db");
    auto desk = client("a2.db");
    // An id that nobody has asked about is an error, not a pending request.
    ASSERT_TRUE(
        desk.request_status("req-1").error().message().ends_with("no request req-1 is kept"));
    // Kept in a variable because the claimed body is compared with it further down, and a second
    // ask could carry another time.
    const auto sent = ask("req-1");
    auto asked = laptop.request_answer("req-1", kAgentId, sent);
    ASSERT_TRUE(asked) << asked.error().message();
    EXPECT_TRUE(got_work(desk)) << "the person's other device is told";
    EXPECT_TRUE(got_work(laptop)) << "and the asking device, which may run the agent itself";
    EXPECT_EQ(state_of(desk, "req-1"), net::AnswerStatus{net::AnswerPending{}});

    auto claimed = desk.claim_next_within("claim-aaaaaaaaaaaa", 900);
    ASSERT_TRUE(claimed && *claimed) << (claimed ? "no work" : claimed.error().message());
    EXPECT_EQ((*claimed)->request, "req-1");
    EXPECT_EQ((*claimed)->agent, kAgentId);
    EXPECT_EQ((*claimed)->body, sent);
    auto last = ok_of(desk, "testLast", agent_work_object(R"({"op": "claim"})"));
    // testLast gives back the claim as the relay got it, which shows the claim id and the limit of
    // 900 seconds arriving unchanged.
    EXPECT_EQ(last["claimId"], "claim-aaaaaaaaaaaa");
    EXPECT_EQ(last["timeLimitSecs"], 900);
    // The state names the computer that claimed, not the one that asked: the laptop asked and
    // reads "desk".
    EXPECT_EQ(state_of(laptop, "req-1"), net::AnswerStatus{net::AnswerClaimed{"desk"}});

    // The same claim gets it back; any other claim finds it held.
    EXPECT_EQ(claimed_id(desk.claim_next_within("claim-aaaaaaaaaaaa", 300)), "req-1");
    // The laptop and then the desk come away empty with a new claim id. The hold hangs on the id,
    // so being the device that holds the request does not help.
    EXPECT_EQ(claimed_id(laptop.claim_next_within("claim-bbbbbbbbbbbb", 300)), "none");
    EXPECT_EQ(claimed_id(desk.claim_next_within("claim-cccccccccccc", 300)), "none");

    ASSERT_TRUE(desk.answer_request("req-1", drafts::AnswerDraft{"d-1"}));
    EXPECT_EQ(state_of(laptop, "req-1"),
              (net::AnswerStatus{net::AnswerGiven{"desk", drafts::AnswerDraft{"d-1"}}}));
    // This id got req-1 back while the request was held; the answer ends that.
    EXPECT_EQ(claimed_id(desk.claim_next_within("claim-aaaaaaaaaaaa", 300)), "none")
        << "an answered request is not handed out again";
}

TEST_F(AgentWork, ClaimsTakeTheOldestWaitingRequestAndHoldsEnd) {
    auto laptop = client("a1.db");
    auto desk = client("a2.db");
    // Asked one after the other, so req-1 is the oldest and req-3 the newest.
    for (const auto *id : {"req-1", "req-2", "req-3"})
        ASSERT_TRUE(laptop.request_answer(id, kAgentId, ask(id)));
    EXPECT_EQ(claimed_id(desk.claim_next_within("claim-aaaaaaaaaaaa", 300)), "req-1");
    // req-1 is held, so the next oldest goes out. This claim by the laptop is what the failed
    // state of req-2 names below.
    EXPECT_EQ(claimed_id(laptop.claim_next_within("claim-bbbbbbbbbbbb", 300)), "req-2");

    // A hold that ended gives the request to the next claim, of any device.
    ASSERT_EQ(ok_of(desk, "testUnclaim", agent_work_object(R"({"request": "req-1"})")), true);
    EXPECT_EQ(state_of(desk, "req-1"), net::AnswerStatus{net::AnswerPending{}});
    // The desk held req-1 before; now the laptop gets it under a new claim id, ahead of the
    // younger req-3, which is still waiting.
    EXPECT_EQ(claimed_id(laptop.claim_next_within("claim-cccccccccccc", 300)), "req-1");

    // Too old to be handed out: a request somebody took has failed, one nobody took expired.
    ok_of(desk, "testUnclaim", agent_work_object(R"({"request": "req-2", "ageMs": 700000})"));
    // 700000 ms is 11 minutes 40 seconds. No claim has taken req-3, which is what sets its end
    // apart from that of req-2.
    ok_of(desk, "testUnclaim", agent_work_object(R"({"request": "req-3", "ageMs": 700000})"));
    EXPECT_EQ(state_of(desk, "req-2"), net::AnswerStatus{net::AnswerRunFailed{"laptop"}});
    EXPECT_EQ(state_of(desk, "req-3"), net::AnswerStatus{net::AnswerExpired{}});
    // Nothing is left to hand out: req-1 is held by claim-cccccccccccc, req-2 has failed and req-3
    // has expired.
    EXPECT_EQ(claimed_id(desk.claim_next_within("claim-dddddddddddd", 300)), "none");
}

TEST_F(AgentWork, RefusalsNameTheRuleAndSendNothingBadly) {
    auto laptop = client("a1.db");
    auto agent = client("a3.db");
    auto bob = client("b.db");
    auto fresh = client("n.db");
    ASSERT_TRUE(laptop.request_answer("req-1", kAgentId, ask("req-1")));

    // 700'000 ms is 700 seconds, past the 10 minutes (600 seconds) that a claim still accepts. The
    // request is sent near the end of the test, under the id its body names.
    auto old = ask("req-9", *net::now_ms() - 700'000);
    // The got field holds the outcome of a call already made: the requests go out in the order of
    // the rows while the table is built, before the loop looks at the first. An empty want asks
    // only that the call fails.
    struct Case {
        const char *what;
        net::Result<void> got;
        std::string want;
    };
    // Drops the value and keeps the error, so that calls with different result types fit the one
    // got field.
    auto as_void = [](auto r) -> net::Result<void> {
        if (!r)
            return std::unexpected(r.error());
        return {};
    };
    // The start of a message tells where a call stopped: "refused:" is the client's own check,
    // "the server refused:" the relay's answer. So a bad claim id stops in the client, while a
    // limit of 299, one below the lowest allowed, is turned down by the relay. Bob reads the same
    // wording for alice's req-1 as for an id that nobody has used.
    const std::vector<Case> cases = {
        {"a request id in use", laptop.request_answer("req-1", kAgentId, ask("req-1")),
         "the server refused: request req-1 is already used for another request"},
        {"another person's id in use too", bob.request_answer("req-1", kAgentId, ask("req-1")),
         "the server refused: request req-1 is already used for another request"},
        {"a body naming another request", laptop.request_answer("req-2", kAgentId, ask("req-3")),
         "the server sent something unexpected: the request body names req-3 for agent "
         "0123456789ab, not req-2 for agent 0123456789ab"},
        {"a bad request id", laptop.request_answer("bad id", kAgentId, ask("bad id")),
         "refused: the request's request is not valid: may only hold letters, digits, '.', '-' "
         "and '_', and must start with a letter or digit"},
        {"no account key", fresh.request_answer("req-4", kAgentId, ask("req-4")), ""},
        {"an agent asks", agent.request_answer("req-5", kAgentId, ask("req-5")), ""},
        {"an agent claims", as_void(agent.claim_next_within("claim-aaaaaaaaaaaa", 300)), ""},
        {"another person's state", as_void(bob.request_status("req-1")),
         "the server refused: no request req-1 is kept"},
        {"a bad claim id", as_void(laptop.claim_next_within("claim id", 300)),
         "refused: the claim id is not valid: may only hold letters, digits, '.', '-' and '_', "
         "and must start with a letter or digit"},
        {"a time limit out of range", as_void(laptop.claim_next_within("claim-a", 299)),
         "the server refused: claim needs a claimId and a timeLimitSecs from 300 to 3600"},
    };
    for (const auto &c : cases) {
        // Fatal, because error() may be read only from a result that failed.
        ASSERT_FALSE(c.got) << c.what;
        if (!c.want.empty()) {
            EXPECT_EQ(c.got.error().message(), c.want) << c.what;
        }
    }
    // The agent holds no account key, so nothing leaves it; the relay refuses it besides.
    auto raw =
        agent.request("claim", agent_work_object(R"({"claimId": "c-1", "timeLimitSecs": 300})"));
    // A refusal by the relay still counts as a reply, with err set, so both the reply and its err
    // have to be there before the text is read.
    ASSERT_TRUE(raw && raw->err);
    EXPECT_EQ(*raw->err, "an agent cannot claim requests");
    // Sent raw rather than through request_answer, so that the words come from the relay itself.
    raw = agent.request("request", agent_work_object(R"({"request": "r-1", "agent": "0123456789ab",
                                                          "body": "AA=="})"));
    ASSERT_TRUE(raw && raw->err);
    EXPECT_EQ(*raw->err, "an agent cannot ask for answers");
    // Comparing the two messages ties both calls to the same reason without spelling its text out
    // here.
    EXPECT_EQ(fresh.request_answer("req-4", kAgentId, ask("req-4")).error().message(),
              fresh.request_status("req-1").error().message())
        << "both need the account key";

    // A claimed request that is too old is a failed claim, and stays claimed for a retry.
    ASSERT_TRUE(laptop.request_answer("req-9", kAgentId, old));
    ok_of(laptop, "testUnclaim", agent_work_object(R"({"request": "req-1"})"));
    auto desk = client("a2.db");
    // req-1 was asked before req-9, so it goes out first and leaves req-9 to the next claim.
    EXPECT_EQ(claimed_id(desk.claim_next_within("claim-aaaaaaaaaaaa", 300)), "req-1");
    // The relay accepted req-9 and hands it out in spite of its old time. It is the client that
    // reads the time in the body and refuses, 700 seconds being more than 600.
    auto stale = desk.claim_next_within("claim-bbbbbbbbbbbb", 300);
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().message(), "refused: the claimed request is not valid: is older than "
                                       "10 minutes; it is not run");
}

TEST_F(AgentWork, MalformedRelayAnswersAreProtocolErrors) {
    auto laptop = client("a1.db");
    // Sets the relay's reply to the next request with the given op, so each use has to be followed
    // by the call it is meant for.
    auto script = [&](const std::string &op, const std::string &reply) {
        json::Sorted body = json::Sorted::object();
        body["op"] = op;
        body["reply"] = json::Sorted::parse(reply);
        ok_of(laptop, "testNext", body);
    };
    // Sealed by the laptop's own store and put into base64, so that decoding and opening work and
    // what is turned down is the content, whose kind is "nope".
    const std::string sealed_text = [&] {
        auto sealed = laptop.store().seal_person_data(agent_work_object(R"({"kind": "nope"})"));
        return sealed ? encoding::b64(*sealed) : std::string();
    }();
    // The want field is just the beginning of the message, since the format errors go on with a
    // detail that the test leaves open.
    struct Case {
        const char *op;
        std::string reply;
        std::string want;
    };
    // Each status row gets one step further than the row before: an unknown state, then no
    // computer, then an answer that is not base64, then one that decodes but holds the wrong
    // content. The claim rows try the body and the agent in the same way.
    const std::vector<Case> cases = {
        {"status", R"({"ok": {"state": "odd"}})",
         "the server sent something unexpected: the relay answered an unknown request state "
         "\"odd\""},
        {"status", R"({"ok": {"state": "claimed"}})",
         "the server sent something unexpected: an answer has no text computer"},
        {"status", R"({"ok": {"state": "answered", "computer": "desk", "answer": "!!"}})",
         "the server sent something unexpected: the answer in an answer is not base64"},
        {"status",
         R"({"ok": {"state": "answered", "computer": "desk", "answer": ")" + sealed_text + R"("}})",
         "the server sent something unexpected: the request answer does not fit the format: "},
        {"claim", R"({"ok": {"request": {"id": "req-1", "agent": "0123456789ab", "body": "!"}}})",
         "the server sent something unexpected: the body in an answer is not base64"},
        {"claim", R"({"ok": {"request": {"id": "req-1", "body": "AA=="}}})",
         "the server sent something unexpected: an answer has no text agent"},
        {"claim",
         R"({"ok": {"request": {"id": "req-1", "agent": "0123456789ab", "body": ")" + sealed_text +
             R"("}}})",
         "the server sent something unexpected: the claimed request does not fit the format: "},
    };
    for (const auto &c : cases) {
        script(c.op, c.reply);
        // The scripted reply is tied to its op, so the op of the row picks the call that will meet
        // it.
        auto got = std::string(c.op) == "status"
                       ? laptop.request_status("req-1").error().message()
                       : laptop.claim_next_within("claim-a", 300).error().message();
        EXPECT_TRUE(got.starts_with(c.want)) << c.reply << "\n" << got;
    }
    // Unlike the rows above, an empty ok object is a well-formed answer: it comes back as an empty
    // optional, not as an error.
    script("claim", R"({"ok": {}})");
    EXPECT_EQ(claimed_id(laptop.claim_next_within("claim-a", 300)), "none")
        << "a reply without a request is no work";
}

} // namespace
