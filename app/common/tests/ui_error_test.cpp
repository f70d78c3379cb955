// Scrubbing identifiers out of user-facing texts, and errors noted when made.
#include "app/common/ui_error.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

const std::string P = "0123456789abcdef0123456789abcdef"; // a person id
const std::string A = "0123456789ab";                     // an agent id

TEST(Scrub, Table) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"", ""},
        {"no digits at all", "no digits at all"},
        {P.substr(0, 31), P.substr(0, 31)},
        {P + "0", P + "0"},
        {P + P, P + P},
        {"at the end " + P, "at the end (id hidden)"},
        {P, "(id hidden)"},
        {"0123456789ABCDEF0123456789ABCDEF", "0123456789ABCDEF0123456789ABCDEF"},
        {"X" + P, "X(id hidden)"},
        {"g" + P, "g(id hidden)"},
        {"_" + P, "_(id hidden)"},
        {P + "g", "(id hidden)g"},
        {"seen on " + P + "/laptop-1.", "seen on one of someone's devices."},
        {P + "/agent." + A + ".desk", "an agent"},
        {"by " + P + "/agent." + A + ".desk_2 now", "by an agent now"},
        // The agent form fails, the device form takes "agent" as the device.
        {P + "/agent." + A.substr(0, 11) + ".desk",
         "one of someone's devices." + A.substr(0, 11) + ".desk"},
        {P + "/agent." + A + "c.desk", "one of someone's devices." + A + "c.desk"},
        {P + "/agent." + A + "desk", "one of someone's devices." + A + "desk"},
        {P + "/agent.0123456789AB.desk", "one of someone's devices.0123456789AB.desk"},
        {P + "/agent." + A + ".-desk", "one of someone's devices." + A + ".-desk"},
        {P + "/agent.", "one of someone's devices."},
        {P + "/" + std::string(65, 'd'), "(id hidden)/" + std::string(65, 'd')},
        {P + "/" + std::string(64, 'd') + "!", "one of someone's devices!"},
        {P + "/-dev", "(id hidden)/-dev"},
        {P + "/", "(id hidden)/"},
        {"ü " + P + " é", "ü (id hidden) é"},
        {"two " + P + " and " + P + "/phone", "two (id hidden) and one of someone's devices"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(ui_error::scrub(c.in), c.out) << c.in;
}

TEST(Scrub, IdPart) {
    EXPECT_EQ(ui_error::id_part("abc def", 0), std::make_pair(true, std::size_t{3}));
    EXPECT_EQ(ui_error::id_part("_abc", 0).first, false);
    EXPECT_EQ(ui_error::id_part("abc", 3).first, false);
    EXPECT_EQ(ui_error::id_part(std::string(64, 'a'), 0), std::make_pair(true, std::size_t{64}));
    EXPECT_EQ(ui_error::id_part(std::string(65, 'a'), 0).first, false);
}

TEST(UiError, ScrubsAndNotesOnlyOnceTheSinkIsThere) {
    std::vector<std::string> noted;
    ui_error::UiError before("before " + P);
    EXPECT_EQ(before.text(), "before (id hidden)");
    ui_error::set_note_sink([&](std::string_view text, std::int64_t at) {
        EXPECT_GT(at, 1'600'000'000'000);
        noted.emplace_back(text);
    });
    ui_error::UiError owned(std::string("lost \"") + P + "\"");
    ui_error::UiError borrowed(std::string_view("busy; try again in a moment"));
    ui_error::set_note_sink(nullptr);
    EXPECT_EQ(owned.to_json(), "\"lost \\\"(id hidden)\\\"\"");
    EXPECT_EQ(noted,
              (std::vector<std::string>{"lost \"(id hidden)\"", "busy; try again in a moment"}));
}

} // namespace
