// Judging a finished run's output and the views of a request's state.
#include "app/common/answer_results.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using answering::Action;
using answering::Outcome;
using checks::Leak;
using checks::LeakMark;

answering::DraftSpec results_spec() {
    answering::DraftSpec spec;
    spec.id = "d0123456789a";
    spec.agent = "0123456789ab";
    spec.room = "room-1";
    spec.reply_to = "m-7";
    spec.model = "claude-stand-in-1";
    spec.computer = "laptop";
    spec.at = 1700000000000;
    return spec;
}

TEST(AnswerOutcome, TheVerdictAndTheActionOfEachKindOfOutput) {
    const LeakMark email{0, 5, Leak(Leak::Variant::Email)};
    const LeakMark phone{10, 20, Leak(Leak::Variant::Phone)};
    const std::string held = "held: " + email.kind.explain();
    const std::string long_answer(20000, 'w');
    std::vector<LeakMark> many;
    for (std::size_t i = 0; i < 40; ++i)
        many.push_back({i * 2, i * 2 + 1, Leak(Leak::Variant::Email)});
    struct Case {
        std::string name;
        answering::RunResult run;
        std::string mode;
        std::vector<LeakMark> findings;
        bool suspicious;
        Outcome verdict;
        std::string text; // the draft's text
    };
    const std::vector<Case> cases{
        {"NO_REPLY with white space around it",
         " \n\tNO_REPLY\r\n  ",
         "review",
         {},
         false,
         {Outcome::NoReply{}},
         ""},
        {"NO_REPLY in mode own", "NO_REPLY", "own", {}, false, {Outcome::NoReply{}}, ""},
        {"in lower case", "no_reply", "own", {}, false, {Outcome::Post{}}, "no_reply"},
        {"with a full stop",
         "NO_REPLY.",
         "review",
         {},
         false,
         {Outcome::Draft{"review", {}}},
         "NO_REPLY."},
        {"own, long, nothing found",
         "\n" + long_answer + "\n",
         "own",
         {},
         false,
         {Outcome::Post{}},
         long_answer},
        {"own with a finding",
         " Write to a@b.c ",
         "own",
         {email},
         false,
         {Outcome::Draft{held, {email.kind.explain()}}},
         "Write to a@b.c"},
        {"review with findings in their order",
         "a@b.c or 555 0100",
         "review",
         {email, phone},
         true,
         {Outcome::Draft{held, {email.kind.explain(), phone.kind.explain()}}},
         "a@b.c or 555 0100"},
        {"review with a suspicious plan",
         "Here it is.",
         "review",
         {},
         true,
         {Outcome::Draft{"suspicious", {}}},
         "Here it is."},
        {"own with a suspicious plan",
         "Here it is.",
         "own",
         {},
         true,
         {Outcome::Draft{"suspicious", {}}},
         "Here it is."},
        {"a mode that is not exactly own",
         "Here it is.",
         "Own",
         {},
         false,
         {Outcome::Draft{"review", {}}},
         "Here it is."},
        {"a failed run keeps its text",
         std::unexpected(std::string("the run failed: boom ")),
         "own",
         {},
         false,
         {Outcome::Failed{"the run failed: boom "}},
         ""},
        {"a blank answer",
         " \n ",
         "own",
         {},
         false,
         {Outcome::Failed{"the run answered nothing"}},
         ""},
        {"more findings than a draft holds warnings",
         "many",
         "review",
         many,
         false,
         {Outcome::Draft{held, std::vector<std::string>(32, email.kind.explain())}},
         "many"},
    };
    const answering::DraftSpec spec = results_spec();
    for (const auto &c : cases) {
        EXPECT_EQ(answering::outcome(c.run, c.mode, c.findings, c.suspicious), c.verdict) << c.name;
        const Action action = answering::plan_finish(spec, c.run, c.mode, c.findings, c.suspicious);
        if (std::holds_alternative<Outcome::NoReply>(c.verdict.value)) {
            EXPECT_EQ(action, Action{Action::NoReply{}}) << c.name;
        } else if (auto *failed = std::get_if<Outcome::Failed>(&c.verdict.value)) {
            EXPECT_EQ(action, Action{Action::Failed{failed->text}}) << c.name;
        } else if (std::holds_alternative<Outcome::Post>(c.verdict.value)) {
            EXPECT_EQ(action, Action{Action::Post{answering::draft_for(spec, c.text, "", {})}})
                << c.name;
        } else {
            const auto &draft = std::get<Outcome::Draft>(c.verdict.value);
            EXPECT_EQ(action, Action{Action::Draft{
                                  answering::draft_for(spec, c.text, draft.why, draft.warnings)}})
                << c.name;
        }
        // A draft for review passes the draft's rules (a post has no why to file it with).
        if (auto *review = std::get_if<Action::Draft>(&action.value)) {
            auto checked = drafts::check_draft(review->draft);
            EXPECT_TRUE(checked) << c.name << ": " << checked.error().message();
        }
    }
}

TEST(AnswerOutcome, TheDraftCopiesTheSpecAndHasNoFiles) {
    drafts::Draft d = answering::draft_for(results_spec(), "text", "review", {"w"});
    drafts::Draft want;
    want.id = "d0123456789a";
    want.agent = "0123456789ab";
    want.room = "room-1";
    want.text = "text";
    want.warnings = {"w"};
    want.reply_to = "m-7";
    want.model = "claude-stand-in-1";
    want.computer = "laptop";
    want.why = "review";
    want.at = 1700000000000;
    EXPECT_EQ(d, want);
    answering::DraftSpec bare = results_spec();
    bare.reply_to.reset();
    bare.model.reset();
    bare.computer.reset();
    d = answering::draft_for(bare, "text", "", {});
    EXPECT_FALSE(d.reply_to || d.model || d.computer);
    EXPECT_TRUE(d.files.empty());
}

TEST(RequestView, EachStateAsTheFrontEndReadsIt) {
    const std::string person(32, 'e');
    const std::string raw = "cannot reach " + person + "/desk";
    struct Case {
        net::AnswerStatus status;
        std::string json;
    };
    const std::vector<Case> cases{
        {net::AnswerPending{}, R"({"state":"waiting","words":"asking Helper…","request":"req-1"})"},
        {net::AnswerExpired{},
         R"({"state":"expired","words":"none of your computers took it","request":"req-1"})"},
        {net::AnswerClaimed{"laptop-a1b2c3"},
         R"({"state":"taken","words":"Helper is answering on laptop","request":"req-1",)"
         R"("computer":"laptop"})"},
        {net::AnswerRunFailed{"desk-00ff00"},
         R"({"state":"failed","words":"Helper's run on desk failed; nobody will take it )"
         R"(again","request":"req-1","computer":"desk"})"},
        {net::AnswerGiven{"laptop-a1b2c3", drafts::AnswerDraft{"d0123456789a"}},
         R"({"state":"answered","words":"Helper's draft is ready","request":"req-1",)"
         R"("draft":"d0123456789a","computer":"laptop"})"},
        {net::AnswerGiven{"laptop-a1b2c3", drafts::AnswerPosted{"m-9"}},
         R"({"state":"answered","words":"Helper posted it","request":"req-1","posted":"m-9",)"
         R"("computer":"laptop"})"},
        {net::AnswerGiven{"pc", drafts::AnswerNoReply{}},
         R"({"state":"answered","words":"Helper had nothing to add","request":"req-1",)"
         R"("computer":"pc"})"},
        {net::AnswerGiven{"laptop-a1b2c3", drafts::AnswerFailed{raw}},
         R"({"state":"failed","words":"Helper could not answer: )" + raw +
             R"(","request":"req-1","failed":"cannot reach one of someone's devices",)"
             R"("computer":"laptop"})"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(answering::request_view("req-1", "Helper", c.status).to_value().dump(), c.json);
    EXPECT_EQ(answering::request_words("Helper", net::AnswerPending{}),
              (std::pair<std::string, std::string>{"waiting", "asking Helper\u2026"}));
}

TEST(RequestView, ADraftsFateReplacesItsWords) {
    const auto drafted = answering::request_view(
        "req-1", "Helper", net::AnswerGiven{"laptop", drafts::AnswerDraft{"d0123456789a"}});
    const auto posted = answering::request_view(
        "req-2", "Helper", net::AnswerGiven{"laptop", drafts::AnswerPosted{"m-9"}});

    auto sent = answering::with_draft_outcome(drafted, "Helper", store::DraftPosted{"m-10"});
    EXPECT_EQ(sent.to_value().dump(),
              R"({"state":"answered","words":"Helper's draft was sent","request":"req-1",)"
              R"("draft":"d0123456789a","computer":"laptop"})");
    auto discarded = answering::with_draft_outcome(drafted, "Helper", store::DraftDiscarded{});
    EXPECT_EQ(discarded.words, "Helper's draft was discarded");
    EXPECT_EQ(discarded.state, "answered");
    EXPECT_EQ(answering::with_draft_outcome(drafted, "Helper", std::nullopt), drafted);
    EXPECT_EQ(answering::with_draft_outcome(posted, "Helper", store::DraftDiscarded{}), posted)
        << "a view without a draft keeps its words";
}

} // namespace
