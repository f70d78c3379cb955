// Filing agents' drafts and handing request answers over, on the account state of ann's laptop
// against the stand-in relay; ann's phone (a core client of the same account) reads what the
// relay keeps, and bob's desk is another person.
#include "app/common/answer_results.h"
#include "app/common/client_lending.h"
#include "core/testing/signed_up_fixture.h"
#include "crypto/encoding.h"
#include "desktop/bridge.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#ifdef QUENDAL_TEST_HOOKS
namespace {

using namespace std::chrono_literals;

const std::string kPhone = "ann-phone.db";
const std::string kDesk = "bob-desk.db";

drafts::Draft filing_draft(std::string id, std::string text) {
    drafts::Draft d;
    d.id = std::move(id);
    d.agent = "0123456789ab";
    d.room = "room-1";
    d.text = std::move(text);
    d.reply_to = "m-1";
    d.model = "claude-stand-in-1";
    d.computer = "laptop";
    d.why = "review";
    d.at = 1700000000000;
    return d;
}

class AnswerFiling : public signed_up::People {
protected:
    void SetUp() override {
        People::SetUp();
        sign_up("ann", {"laptop", "phone"});
        sign_up("bob", {"desk"});
        dev(kPhone); // connected, so that it hears of drafts
        app = std::make_shared<state::AppState>();
        app->profile = dir / "profile";
        app->account = std::make_shared<state::Account>();
        state::Inner &in = app->account->inner;
        in.server = relay->base();
        in.client.emplace(std::move(dev("ann-laptop.db")));
        clients.erase("ann-laptop.db");
        in.connected = true;
        desktop::clear_recorded_events();
    }
    void TearDown() override {
        if (app) {
            std::lock_guard lock(app->account->mutex);
            app->account->inner.client.reset();
        }
        People::TearDown();
    }

    template <class F> auto with_inner(F body) {
        std::lock_guard lock(app->account->mutex);
        return body(app->account->inner);
    }
    json::Sorted relay_op(const std::string &file, const std::string &op, json::Sorted body) {
        auto reply = dev(file).request(op, std::move(body));
        EXPECT_TRUE(reply) << reply.error().message();
        EXPECT_FALSE(reply && reply->err) << *reply->err;
        return reply ? reply->ok_value : json::Sorted{};
    }
    std::uint64_t puts() {
        return relay_op(kDesk, "testCount", json::Sorted{{"op", "putDraft"}}).get<std::uint64_t>();
    }
    // The draft as the relay keeps it, opened on ann's phone.
    std::optional<drafts::Draft> relay_copy(const std::string &id) {
        auto kept = relay_op(kPhone, "testDraft", json::Sorted{{"draft", id}});
        if (!kept.is_object())
            return std::nullopt;
        auto sealed = encoding::b64_decode(kept["body"].get<std::string>());
        EXPECT_TRUE(sealed);
        auto opened = dev(kPhone).store().open_person_data(*sealed);
        EXPECT_TRUE(opened) << opened.error().message();
        if (!opened)
            return std::nullopt;
        auto read = drafts::draft_from_text(json::write(*opened));
        EXPECT_TRUE(read) << read.error();
        return read ? std::optional(*read) : std::nullopt;
    }
    // The answer the relay keeps for the request, opened on ann's phone.
    std::optional<drafts::RequestAnswer> kept_answer(const std::string &request) {
        auto reply = dev(kPhone).request("testAnswer", json::Sorted{{"request", request}});
        EXPECT_TRUE(reply);
        if (!reply || reply->err)
            return std::nullopt;
        auto opened = dev(kPhone).store().open_person_data(
            *encoding::b64_decode(reply->ok_value["answer"].get<std::string>()));
        EXPECT_TRUE(opened);
        auto read = drafts::answer_from_json(json::Ordered::parse(json::write(*opened)));
        EXPECT_TRUE(read) << read.error();
        return read ? std::optional(*read) : std::nullopt;
    }
    static std::vector<std::string> events() {
        std::vector<std::string> out;
        for (const auto &e : desktop::recorded_events())
            out.push_back(e.event + " " + e.payload);
        desktop::clear_recorded_events();
        return out;
    }
    // Lets go of the account's client for the rest of a case, as a backup holds it.
    std::optional<net::Client> take_out() {
        return with_inner([](state::Inner &in) {
            std::optional<net::Client> out = std::move(in.client);
            in.client.reset();
            return out;
        });
    }
    // The draft's text grown until its sealed size is `bytes`, three-byte characters first.
    drafts::Draft draft_of_size(std::string id, std::size_t bytes) {
        std::string text;
        for (int i = 0; i < 87000; ++i)
            text += "\u20ac";
        drafts::Draft d = filing_draft(std::move(id), text);
        auto size = [&] {
            return with_inner([&](state::Inner &in) {
                auto written = json::write_exact(drafts::to_json(d));
                auto sealed = in.client->store().seal_person_data(*json::parse_sorted(*written));
                return sealed ? sealed->size() : 0;
            });
        };
        d.text += std::string(bytes - size(), 'x');
        EXPECT_EQ(size(), bytes);
        return d;
    }

    std::shared_ptr<state::AppState> app;
};

TEST_F(AnswerFiling, AFiledDraftIsKeptAtTheRelayAndInTheState) {
    const drafts::Draft d = filing_draft("d00000000001", "The plan is ready.");
    EXPECT_EQ(answering::file_draft(*app, d), drafts::RequestAnswer(drafts::AnswerDraft{d.id}));
    EXPECT_EQ(relay_copy(d.id), d);
    with_inner([&](state::Inner &in) {
        ASSERT_EQ(in.drafts_for_review.size(), 1u);
        EXPECT_EQ(in.drafts_for_review.at(d.id), d);
        EXPECT_TRUE(in.drafts_due);
        EXPECT_FALSE(in.busy);
        EXPECT_TRUE(in.client) << "the client is back";
        EXPECT_TRUE(in.connected);
    });
    EXPECT_EQ(events(), std::vector<std::string>{"changed null"});
    // The phone hears of it.
    std::vector<net::Notice> heard;
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (heard.empty() && std::chrono::steady_clock::now() < until) {
        heard = dev(kPhone).take_app_notices();
        if (heard.empty())
            std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(heard.size(), 1u);
    ASSERT_TRUE(heard[0].is<net::Notice::Draft>());
    EXPECT_EQ(heard[0].get<net::Notice::Draft>()->draft, d.id);

    // Filed again under the same id, the newer one replaces it.
    drafts::Draft edited = d;
    edited.text = "The plan changed.";
    EXPECT_EQ(answering::file_draft(*app, edited),
              drafts::RequestAnswer(drafts::AnswerDraft{d.id}));
    EXPECT_EQ(with_inner([&](state::Inner &in) { return in.drafts_for_review.at(d.id); }), edited);
    EXPECT_EQ(relay_copy(d.id), edited);
}

TEST_F(AnswerFiling, ASealedDraftOfTheLimitGoesAndOneByteMoreDoesNot) {
    const drafts::Draft largest = draft_of_size("d00000000002", 262144);
    EXPECT_EQ(answering::file_draft(*app, largest),
              drafts::RequestAnswer(drafts::AnswerDraft{largest.id}));
    EXPECT_EQ(relay_copy(largest.id), largest);
    events();
    const std::uint64_t before = puts();
    const drafts::Draft too_large = draft_of_size("d00000000003", 262145);
    EXPECT_EQ(answering::file_draft(*app, too_large),
              drafts::RequestAnswer(drafts::AnswerFailed{
                  "the draft could not be saved: the sealed draft is 262145 bytes; at most "
                  "262144 may travel"}));
    EXPECT_EQ(puts(), before) << "no request went out";
    with_inner([&](state::Inner &in) {
        EXPECT_FALSE(in.drafts_for_review.contains(too_large.id));
        EXPECT_TRUE(in.connected);
        EXPECT_FALSE(in.busy);
    });
    EXPECT_TRUE(events().empty());
}

TEST_F(AnswerFiling, FilingWaitsWhileABackupOrOtherWorkHoldsTheClient) {
    const drafts::Draft first = filing_draft("d00000000004", "After the backup.");
    with_inner([](state::Inner &in) { in.backup_running = true; });
    auto filing =
        std::async(std::launch::async, [&] { return answering::file_draft(*app, first); });
    // A relay round trip later the filing has sent nothing and still waits.
    EXPECT_EQ(puts(), 0u);
    EXPECT_EQ(filing.wait_for(0s), std::future_status::timeout);
    with_inner([](state::Inner &in) { in.backup_running = false; });
    EXPECT_EQ(filing.get(), drafts::RequestAnswer(drafts::AnswerDraft{first.id}));
    EXPECT_EQ(relay_copy(first.id), first);

    // The client lent to other work: filing waits until it is given back.
    const drafts::Draft second = filing_draft("d00000000005", "After the lending.");
    auto lent = answering::take_client(*app->account);
    ASSERT_TRUE(lent);
    filing = std::async(std::launch::async, [&] { return answering::file_draft(*app, second); });
    EXPECT_EQ(puts(), 1u);
    EXPECT_EQ(filing.wait_for(0s), std::future_status::timeout);
    answering::put_client(*app->account, std::move(*lent));
    EXPECT_EQ(filing.get(), drafts::RequestAnswer(drafts::AnswerDraft{second.id}));
    EXPECT_EQ(puts(), 2u);
    with_inner([&](state::Inner &in) {
        EXPECT_EQ(in.drafts_for_review.size(), 2u);
        EXPECT_FALSE(in.busy);
    });
}

TEST_F(AnswerFiling, FailuresOfFilingAreTheRequestsAnswer) {
    // The connection drops while the draft goes: the client is back, marked not connected.
    relay_op(kDesk, "testDrop", json::Sorted{{"op", "putDraft"}});
    auto dropped = answering::file_draft(*app, filing_draft("d00000000006", "Lost."));
    ASSERT_TRUE(std::holds_alternative<drafts::AnswerFailed>(dropped));
    EXPECT_TRUE(std::get<drafts::AnswerFailed>(dropped).failed.starts_with(
        "the draft could not be saved: "))
        << std::get<drafts::AnswerFailed>(dropped).failed;
    with_inner([](state::Inner &in) {
        EXPECT_FALSE(in.connected);
        EXPECT_TRUE(in.client);
        EXPECT_FALSE(in.busy);
        EXPECT_TRUE(in.drafts_for_review.empty());
        EXPECT_FALSE(in.drafts_due);
        EXPECT_TRUE(in.client->connect());
        in.connected = true;
    });

    // A draft that breaks a rule.
    drafts::Draft bad = filing_draft("d00000000007", "Hi.");
    bad.why = "because";
    auto refused = answering::file_draft(*app, bad);
    ASSERT_TRUE(std::holds_alternative<drafts::AnswerFailed>(refused));
    EXPECT_TRUE(std::get<drafts::AnswerFailed>(refused).failed.starts_with(
        "the draft could not be saved: refused: the draft's why is not valid"))
        << std::get<drafts::AnswerFailed>(refused).failed;

    // No client, and nothing that will bring one back.
    auto client = take_out();
    EXPECT_EQ(answering::file_draft(*app, filing_draft("d00000000008", "Nowhere.")),
              drafts::RequestAnswer(drafts::AnswerFailed{"the connection is not ready"}));
    EXPECT_TRUE(events().empty());
    with_inner([&](state::Inner &in) { in.client = std::move(client); });
}

TEST_F(AnswerFiling, AnAnswerIsDeliveredOrKeptForLater) {
    with_inner([](state::Inner &in) {
        in.claim_id = "claim-0123456789ab";
        in.undelivered_answers["req-1"] = drafts::AnswerNoReply{};
    });
    answering::answer_now(*app, "req-1", drafts::AnswerDraft{"d00000000001"});
    EXPECT_EQ(kept_answer("req-1"), drafts::RequestAnswer(drafts::AnswerDraft{"d00000000001"}));
    with_inner([](state::Inner &in) {
        EXPECT_TRUE(in.undelivered_answers.empty());
        EXPECT_FALSE(in.claim_id);
        EXPECT_TRUE(in.connected);
        EXPECT_FALSE(in.busy);
    });
    EXPECT_TRUE(events().empty());

    // A run's reason longer than an answer may carry reaches the asker cut to its start.
    std::string long_reason;
    for (int i = 0; i < 600; ++i)
        long_reason += "\u00e9";
    answering::answer_now(*app, "req-4", drafts::AnswerFailed{long_reason});
    EXPECT_EQ(kept_answer("req-4"),
              drafts::RequestAnswer(drafts::AnswerFailed{long_reason.substr(0, 1000)}));
    EXPECT_TRUE(events().empty());

    // Refused on a live connection (bob answered that request first): one error event, and
    // the answer is not kept.
    ASSERT_TRUE(dev(kDesk).answer_request("req-2", drafts::AnswerPosted{"m-1"}));
    with_inner([](state::Inner &in) { in.claim_id = "claim-0123456789ab"; });
    answering::answer_now(*app, "req-2", drafts::AnswerFailed{"no model"});
    EXPECT_EQ(events(), std::vector<std::string>{
                            "error \"an agent answer could not be delivered: the server refused: "
                            "request req-2 was answered by someone else\""});
    with_inner([](state::Inner &in) {
        EXPECT_TRUE(in.undelivered_answers.empty());
        EXPECT_FALSE(in.claim_id);
        EXPECT_TRUE(in.connected);
    });

    // The connection dropped on the way: kept for the work loop, the connected mark cleared.
    relay_op(kDesk, "testDrop", json::Sorted{{"op", "answer"}});
    with_inner([](state::Inner &in) { in.claim_id = "claim-0123456789ab"; });
    answering::answer_now(*app, "req-3", drafts::AnswerPosted{"m-2"});
    const auto dropped = events();
    ASSERT_EQ(dropped.size(), 1u);
    EXPECT_TRUE(dropped[0].starts_with("error \"an agent answer could not be delivered: "))
        << dropped[0];
    with_inner([](state::Inner &in) {
        EXPECT_EQ(in.undelivered_answers, (std::map<std::string, drafts::RequestAnswer>{
                                              {"req-3", drafts::AnswerPosted{"m-2"}}}));
        EXPECT_FALSE(in.claim_id);
        EXPECT_FALSE(in.connected);
        EXPECT_FALSE(in.busy);
    });
    EXPECT_FALSE(kept_answer("req-3"));

    // While a backup holds the client: kept (replacing the earlier one), nothing emitted.
    with_inner([](state::Inner &in) {
        in.backup_running = true;
        in.claim_id = "claim-0123456789ab";
    });
    answering::answer_now(*app, "req-3", drafts::AnswerNoReply{});
    with_inner([](state::Inner &in) {
        EXPECT_EQ(in.undelivered_answers, (std::map<std::string, drafts::RequestAnswer>{
                                              {"req-3", drafts::AnswerNoReply{}}}));
        EXPECT_FALSE(in.claim_id);
        in.backup_running = false;
    });
    EXPECT_TRUE(events().empty());
}

} // namespace
#endif
