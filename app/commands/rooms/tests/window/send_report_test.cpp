// A fault report sent from the page reaches the stand-in relay whole, and the relay's answers
// (its reference, a refusal, an answer without a reference) come back as the person reads them.
#include "app/commands/rooms/tests/window/room_world.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using namespace room_world;
using nlohmann::json;

TEST(SendFaultReport, TheRelayKeepsTheTextAndItsReferenceComesBack) {
    World &w = World::get();
    ASSERT_TRUE(w.failure().empty()) << w.failure();
    auto sent = w.call("send_fault_report", {{"note", "I was adding Bob"}});
    ASSERT_TRUE(sent.ok) << sent.value;
    const std::string ref = sent.value.get<std::string>();
    EXPECT_EQ(ref.size(), 16u);
    EXPECT_TRUE(std::all_of(ref.begin(), ref.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    })) << ref;

    // The text is gathered after signing in, so it says "connected".
    const std::string text = w.test_op("testLast", {{"op", "report"}})["text"].get<std::string>();
    EXPECT_TRUE(text.starts_with("quendal ")) << text;
    EXPECT_NE(text.find("\nConnection: connected\n"), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with("\nWhat I was doing:\nI was adding Bob\n")) << text;

    // Each report gets a reference of its own.
    auto again = w.call("send_fault_report", {{"note", nullptr}});
    ASSERT_TRUE(again.ok) << again.value;
    EXPECT_NE(again.value.get<std::string>(), ref);
}

TEST(SendFaultReport, TheRelaysOtherAnswersAreTheCommandsError) {
    World &w = World::get();
    ASSERT_TRUE(w.failure().empty()) << w.failure();
    struct Case {
        json reply;
        std::string error;
    };
    const Case cases[] = {
        {{{"err", "reports are closed"}},
         "the report could not be sent: the server refused: reports are closed"},
        {{{"ok", json::object()}},
         "the report could not be sent: the server sent something "
         "unexpected: an answer has no text id"},
        {{{"ok", {{"id", 7}}}},
         "the report could not be sent: the server sent something "
         "unexpected: an answer has no text id"},
    };
    for (const auto &c : cases) {
        ASSERT_TRUE(w.test_op("testNext",
                              {{"op", "report"}, {"reply", ::json::Sorted::parse(c.reply.dump())}})
                        .is_boolean());
        auto sent = w.call("send_fault_report", {{"note", nullptr}});
        EXPECT_FALSE(sent.ok) << c.reply;
        EXPECT_EQ(sent.value, c.error) << c.reply;
    }
    // The connection stays up: the next report goes through.
    EXPECT_TRUE(w.call("send_fault_report", {{"note", nullptr}}).ok);
}

} // namespace
