/*
 * Checks the text helpers of agent-run against fixed samples: one table pairs byte strings with
 * the UTF-8 verdict and the repaired text expected for them, and a second group feeds Unicode
 * white space to the trimming functions.
 */
#include "agent-run/src/lib/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace agent_run;

TEST(Text, TellsUtf8FromOtherBytes) {
    struct Case {
        std::string bytes;
        bool utf8;
        std::string lossy;
    };
    const std::string fffd = "\xef\xbf\xbd";
    // Broken input gets one U+FFFD per rejected unit: the surrogate's three bytes yield three,
    // while e2 82, a good start that ends early, yields one.
    const std::vector<Case> cases = {
        {"", true, ""},
        {"plain", true, "plain"},
        {"caf\xc3\xa9 \xf0\x9f\x99\x82", true, "caf\xc3\xa9 \xf0\x9f\x99\x82"},
        {fffd, true, fffd}, // a real U+FFFD is text
        {"caf\xe9", false, "caf" + fffd},
        {"\xc0\xaf", false, fffd + fffd},                       // overlong "/"
        {"\xed\xa0\x80", false, fffd + fffd + fffd},            // a surrogate
        {"\xf4\x90\x80\x80", false, fffd + fffd + fffd + fffd}, // above U+10FFFF
        {"ab\xe2\x82", false, "ab" + fffd},                     // cut short
        {std::string("a\0b", 3), true, std::string("a\0b", 3)},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(text::is_utf8(c.bytes), c.utf8) << c.bytes;
        EXPECT_EQ(text::lossy(c.bytes), c.lossy) << c.bytes;
        // Repaired text must itself pass the check, for the broken rows as well.
        EXPECT_TRUE(text::is_utf8(text::lossy(c.bytes)));
    }
}

TEST(Text, TrimsUnicodeWhiteSpace) {
    EXPECT_EQ(text::trim_end(" a b \t\n\u00a0\u2003\u3000"), " a b");
    EXPECT_EQ(text::trim_end("a\u200b"), "a\u200b"); // a zero-width space is no White_Space
    EXPECT_EQ(text::trim_end(" \n "), "");
    EXPECT_EQ(text::trim("\u00a0 order \u2029"), "order");
}

} // namespace
