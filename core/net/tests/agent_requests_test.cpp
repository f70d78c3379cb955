/*
 * Checks how answer requests and their answers are turned to and from JSON. A valid request must
 * survive the round trip unchanged. Bad text, an extra field and a wrongly typed field must each
 * give a protocol error whose text names the step that failed.
 */
#include "core/net/agent_requests.h"

#include <gtest/gtest.h>

namespace {

// A valid request for the round trip; the failing cases each change one thing about it.
drafts::AnswerRequest request() {
    return {"answer", "r1",    "0123456789ab", "General", {"m1"},
            "review", "click", "laptop",       1000000};
}

TEST(AgentRequestJson, FailuresBecomeProtocolErrorsWithTheirStep) {
    auto written = net::answer_request_value(request());
    ASSERT_TRUE(written);
    EXPECT_EQ(net::claimed_request(*written).value(), request());

    auto bad = request();
    // The byte 0xFF never occurs in UTF-8, so the room cannot be written as JSON text.
    bad.room = "Gen\xff";
    auto unwritten = net::answer_request_value(bad);
    ASSERT_FALSE(unwritten);
    EXPECT_EQ(unwritten.error().kind(), net::Error::Kind::Protocol);
    EXPECT_EQ(unwritten.error().message(), "the server sent something unexpected: the answer "
                                           "request could not be written: its room is not UTF-8");

    // A field the format does not know is enough to refuse an otherwise valid request.
    auto extra = *written;
    extra["x"] = 1;
    auto claimed = net::claimed_request(extra);
    ASSERT_FALSE(claimed);
    EXPECT_EQ(claimed.error().kind(), net::Error::Kind::Protocol);
    EXPECT_TRUE(claimed.error().text().starts_with("the claimed request does not fit the format: "))
        << claimed.error().text();
    // Longer than the bare prefix, so the message also says what did not fit.
    EXPECT_GT(claimed.error().text().size(),
              std::string_view("the claimed request does not fit the format: ").size());

    EXPECT_EQ(net::request_answer_of(json::parse(R"({"draft":"d1"})").value()).value(),
              drafts::RequestAnswer(drafts::AnswerDraft{"d1"}));
    // The same key as in the accepted answer above, but with a number where a string belongs.
    auto answer = net::request_answer_of(json::parse(R"({"draft":1})").value());
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind(), net::Error::Kind::Protocol);
    EXPECT_TRUE(answer.error().text().starts_with("the request answer does not fit the format: "))
        << answer.error().text();
}

} // namespace
