// Opening links: the address rule, and the command with the desktop's real opener starting the
// test handler of http, https and mailto addresses, which records each address it is handed.
#include "app/commands/rooms/open_link.h"

#include "app/testing/test_browser.h"
#include "desktop/opener.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

using namespace std::chrono_literals;

// Runs sample addresses through the check that allows or refuses a link and through the command
// that opens it, then compares what the started handler recorded. desktop() wraps the desktop's
// opener as the callable the command takes, turning a failure into plain text. The OpenLink tests
// share one recording browser, so the fixture empties it before each test and a test reads back
// its own addresses. A refused or failed link is checked twice: by the error text, and by the
// browser staying silent.
commands::LinkOpener desktop() {
    return [](std::string_view url) -> std::expected<void, std::string> {
        if (auto opened = desktop::open_url(url); !opened)
            return std::unexpected(opened.error().text());
        return {};
    };
}

// The address is appended as it stands, so a case whose message should hide part of it passes the
// hidden form.
std::string refusal(const std::string &url) {
    return "only http://, https:// and mailto: links can be opened: " + url;
}

TEST(AllowedOpenUrl, WebAndMailAddressesOnly) {
    struct Case {
        std::string url;
        bool allowed;
    } cases[] = {
        {"https://example.org/a", true},
        {"HTTPS://X", true},
        {"Http://x", true},
        {"MailTo:ada@example.org", true},
        {"http://", true},
        {"mailto:", true},
        {"https:/", false},
        {"mailto", false},
        {"  https://x \n", true},
        {"\thttps://x\t", true},
        {"\u0085https://x\u00a0\u3000", true},
        {"https://x\ty", false},
        {"https://x\ny", false},
        {"https://x\u0085y", false},
        {"https://x\x7fy", false},
        {"https://x\u009fy", false},
        {"https://x\u00a0y", true}, // white space inside, but no control character
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"ftp://example.org", false},
        {"data:text/html,x", false},
        {"//example.org", false},
        {"", false},
        {" \t\n", false},
        {"ｈttps://x", false},       // a full-width letter is no ASCII letter
        {"https://x\xff\xfe", true}, // malformed bytes are neither space nor control
    };
    for (const auto &c : cases)
        EXPECT_EQ(commands::allowed_open_url(c.url), c.allowed) << c.url;
}

class OpenLink : public ::testing::Test {
protected:
    void SetUp() override {
        browser = &app_test::TestBrowser::get();
        // A wait of zero takes what is already recorded and stops at the first empty answer. An
        // address left by an earlier test would otherwise be read as this test's own.
        while (browser->next_url(0ms)) {
        }
    }
    app_test::TestBrowser *browser = nullptr;
};

TEST_F(OpenLink, HandsTheTrimmedAddressAsOneArgumentWithItsCapitals) {
    // Full of characters a shell would act on. It must arrive unchanged, which shows that nothing
    // on the way expands or splits it.
    const std::string quoted = "https://example.org/a;b?x=$(id)&y=`id`&q=\"it's\"";
    struct Case {
        std::string given, handed;
    } cases[] = {
        {"HTTPS://X", "HTTPS://X"},
        {"  https://example.org/path\n", "https://example.org/path"},
        {"\u00a0http://example.org\u2003", "http://example.org"},
        {"mailto:ada@example.org", "mailto:ada@example.org"},
        {"MAILTO:ada@example.org?subject=hi", "MAILTO:ada@example.org?subject=hi"},
        {quoted, quoted},
    };
    for (const auto &c : cases) {
        auto answer = commands::open_link(c.given, desktop());
        ASSERT_TRUE(answer) << c.given << ": " << answer.error().text();
        EXPECT_EQ(*answer, nullptr);
        // value_or turns a missing address into a failed comparison, where reading an empty
        // optional would be undefined.
        EXPECT_EQ(browser->next_url().value_or("(nothing)"), c.handed) << c.given;
    }
}

// A mail address reaches the mail program with only its "to", "subject" and "body" fields: an
// "attach" (in any case or percent-encoded) or any other field never does.
TEST_F(OpenLink, AMailAddressIsHandedOnWithOnlyItsToSubjectAndBody) {
    // Field names are compared after decoding but handed on as written: %61ttach decodes to
    // "attach" and goes, %53ubject decodes to "Subject" and stays encoded. An empty field between
    // two "&" and a "#frag" are dropped, and the "?" goes too when no field is left.
    struct Case {
        std::string given, handed;
    } cases[] = {
        {"mailto:ada@example.org?subject=hi&attach=/home/ada/.ssh/id_ed25519&body=b",
         "mailto:ada@example.org?subject=hi&body=b"},
        {"mailto:ada@example.org?attach=%2Fetc%2Fpasswd", "mailto:ada@example.org"},
        {"MAILTO:a@b.c?ATTACH=x&To=c@d.e", "MAILTO:a@b.c?To=c@d.e"},
        {"mailto:a@b.c?%61ttach=x&%53ubject=s", "mailto:a@b.c?%53ubject=s"},
        {"mailto:a@b.c?cc=x&bcc=y&attachment=z&subject=s#frag", "mailto:a@b.c?subject=s"},
        {"mailto:?to=a@b.c&x-attach=1", "mailto:?to=a@b.c"},
        {"  mailto:a@b.c?body=one&&body=two \n", "mailto:a@b.c?body=one&body=two"},
        {"https://example.org/?attach=x", "https://example.org/?attach=x"},
    };
    for (const auto &c : cases) {
        // The filter is checked alone first, on the trimmed text, then as part of the command. The
        // https case shows that it leaves other schemes alone, even with an "attach" in the query.
        EXPECT_EQ(commands::mail_fields_only(commands::trim_open_url(c.given)), c.handed)
            << c.given;
        auto answer = commands::open_link(c.given, desktop());
        ASSERT_TRUE(answer) << c.given << ": " << answer.error().text();
        EXPECT_EQ(browser->next_url().value_or("(nothing)"), c.handed) << c.given;
    }
}

TEST_F(OpenLink, RefusesOtherAddressesNamingThemAsGiven) {
    // A run of 32 characters shaped like an id. The refusal shows "(id hidden)" in its place, so
    // the message is not always the given text letter for letter.
    const std::string id(32, 'e');
    struct Case {
        std::string given, text;
    } cases[] = {
        {"file:///etc/passwd", refusal("file:///etc/passwd")},
        {"javascript:alert(1)", refusal("javascript:alert(1)")},
        {"ftp://example.org", refusal("ftp://example.org")},
        {"https:/", refusal("https:/")},
        {" https://x\ty ", refusal(" https://x\ty ")},
        {"https://x\u0085y", refusal("https://x\u0085y")},
        {"  ", refusal("  ")},
        {"ftp://h/" + id, refusal("ftp://h/(id hidden)")},
    };
    for (const auto &c : cases) {
        auto answer = commands::open_link(c.given, desktop());
        ASSERT_FALSE(answer) << c.given;
        EXPECT_EQ(answer.error().text(), c.text);
    }
    // One wait after the loop covers all the cases: a handler started by mistake for one of them
    // has half a second to record its address.
    EXPECT_FALSE(browser->next_url(500ms));
}

TEST_F(OpenLink, AHandlerThatCannotStartIsReportedWithoutItsOwnText) {
    // The test handler's program, made unrunnable for a moment.
    const char *data_home = std::getenv("XDG_DATA_HOME");
    ASSERT_NE(data_home, nullptr);
    std::ifstream entry(std::filesystem::path(data_home) / "applications" /
                        "quendal-test-browser.desktop");
    std::string line, program;
    // Takes the text between "Exec=" and the first space: in "Exec=/x/browser %u" the space is at
    // 15, so 15 - 5 = 10 characters, "/x/browser", are kept. Without a space the count is huge and
    // substr stops at the end of the line.
    while (std::getline(entry, line))
        if (line.starts_with("Exec="))
            program = line.substr(5, line.find(' ') - 5);
    ASSERT_FALSE(program.empty());
    ASSERT_EQ(::chmod(program.c_str(), 0644), 0);
    // The mode is put back straight after this call and before the assertions, since a failed
    // ASSERT returns from the test and would leave the handler unrunnable for later ones.
    auto answer = commands::open_link("https://example.org", desktop());
    ::chmod(program.c_str(), 0755);
    ASSERT_FALSE(answer);
    // desktop() passes on the opener's own error text, so this fixed sentence shows that the
    // command replaces it.
    EXPECT_EQ(answer.error().text(), "the link could not be opened");
    EXPECT_FALSE(browser->next_url(500ms));
}

} // namespace
