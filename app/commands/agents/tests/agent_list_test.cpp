// Agent list rows as the page receives them.
#include "app/commands/agents/agent_list.h"

#include <gtest/gtest.h>

namespace {

// Compares the whole JSON text, so a changed member order, an extra member or a missing one fails
// the test, not just a wrong value.
TEST(AgentListRows, AnOutsideRowComesFromItsRecordAlone) {
    struct Case {
        std::optional<std::string> provider;
        std::optional<std::string> model;
        std::string expected;
    };
    // The provider word must match exactly: "anthropic" gives "Anthropic", while "Anthropic" with
    // a capital and no provider at all both give "another provider". Only the first case has a
    // model, and the others expect the member to be left out, not null.
    for (
        const Case &c : std::vector<Case>{
            {"ollama-local", "llama3:8b",
             R"({"id":"0123456789ab","name":"Far","private":false,"computers":[],)"
             R"("runnable":false,"perMinute":4,"outside":true,)"
             R"("providerWords":"Ollama on the owner's computer","model":"llama3:8b"})"},
            {"anthropic", std::nullopt,
             R"({"id":"0123456789ab","name":"Far","private":false,"computers":[],)"
             R"("runnable":false,"perMinute":4,"outside":true,"providerWords":"Anthropic"})"},
            {"Anthropic", std::nullopt,
             R"({"id":"0123456789ab","name":"Far","private":false,"computers":[],)"
             R"("runnable":false,"perMinute":4,"outside":true,"providerWords":"another provider"})"},
            {std::nullopt, std::nullopt,
             R"({"id":"0123456789ab","name":"Far","private":false,"computers":[],)"
             R"("runnable":false,"perMinute":4,"outside":true,"providerWords":"another provider"})"},
        }) {
        // Made anew for each case, so no provider or model carries over from the one before.
        agents::AgentRecord record;
        record.id = "0123456789ab";
        record.name = "Far";
        record.per_minute = 4;
        record.outside = true;
        record.provider = c.provider;
        record.model = c.model;
        EXPECT_EQ(commands::outside_agent_view(record).to_json().dump(), c.expected)
            << c.provider.value_or("(none)");
    }
}

// The rate is never set here, so the expected 1 is the view's own default.
TEST(AgentListRows, AnOwnRowWritesItsReasonOnlyWhenItHasOne) {
    commands::AgentView view;
    view.id = "0123456789ab";
    view.name = "Mine";
    view.computers = {"desk", "laptop"};
    view.runnable = true;
    EXPECT_EQ(view.to_json().dump(),
              R"({"id":"0123456789ab","name":"Mine","private":false,"computers":["desk","laptop"],)"
              R"("runnable":true,"perMinute":1,"outside":false})");
    // Changes the same view, so names and computers carry over; the reason must now appear between
    // "perMinute" and "outside".
    view.is_private = true;
    view.runnable = false;
    view.reason = "it failed";
    EXPECT_EQ(view.to_json().dump(),
              R"({"id":"0123456789ab","name":"Mine","private":true,"computers":["desk","laptop"],)"
              R"("runnable":false,"perMinute":1,"reason":"it failed","outside":false})");
}

} // namespace
