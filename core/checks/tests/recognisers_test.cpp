#include "core/checks/recognisers.h"

#include <gtest/gtest.h>

#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace checks {
void PrintTo(const LeakMark &m, std::ostream *os) {
    *os << "[" << m.start << ", " << m.end << ") " << m.kind.explain();
}
} // namespace checks

namespace {

using checks::Budget;
using checks::Matches;

// The plain forms of the searches that are rewritten for linear time. A backtracking engine runs
// them in time far beyond the text's length on some texts, but on short ones they say what the
// rewritten searches must find.
constexpr const char *kPlainEmail =
    R"(\b([A-Za-z0-9._%+-]+)@([A-Za-z0-9-]+(?:\.[A-Za-z0-9-]+)*\.([A-Za-z]{2,}))\b(:?))";
constexpr const char *kPlainAddressPassword = R"(\b[a-z][a-z0-9+.-]*://[^\s:/@]+:[^\s@/]+@)";
constexpr const char *kPlainPhone =
    R"((?:^|[^\w.+])(\+\d[\d ()/.-]{6,}\d)|\b(00\d{1,4}[ ()/.-][\d ()/.-]{4,}\d|)"
    R"(0[1-9]\d{1,3}[ /-]?\d{3,}(?:[ -]?\d+)*)\b)";
constexpr const char *kPlainHomeAddress =
    R"(\b\p{Lu}[\p{L}-]*(?i:straße|strasse|gasse|weg|platz|allee|ring|ufer|zeile|kai)\s+\d{1,4})"
    R"([a-z]?(?:/\d+)*\b|\b(?i:straße|strasse|gasse|allee|platz|kai)\s+\d{1,4}[a-z]?(?:/\d+)*\b|)"
    R"(\b\d{1,5}\s+(?:[A-Z][a-z]+\s){1,3}(?i:street|st\.|road|rd\.|avenue|ave\.|lane|drive|)"
    R"(boulevard|blvd\.?))";

struct Equivalence {
    const char *name;
    const char *plain;
    Matches (*search)(std::string_view, Budget);
    // Pieces the random texts are made of: near misses of the form, a letter with a combining
    // mark and one without, a non-ASCII digit, separators.
    std::vector<std::string> pieces;
    int most_pieces;
};

TEST(LeakSearches, RewrittenSearchesFindWhatThePlainFormsFind) {
    const std::vector<Equivalence> cases = {
        {"e-mail",
         kPlainEmail,
         checks::email_matches,
         {"ab", "a.", "_x", "@", "@ab", ".co", ".c", "-", "1", ":", " ", "é", "e\u0301", "%", "Ab1",
          ".", ".io"},
         8},
        {"password in an address",
         kPlainAddressPassword,
         checks::address_password_matches,
         {"a", "ab", "0", "+", ".", "-", "://u:p@", "://", "u:p@", ":p@", "@", ":", "/", " ", "é",
          "A", "e\u0301"},
         6},
        {"phone",
         kPlainPhone,
         checks::phone_matches,
         {"0", "1", "9", "00", "+", " ", "-", "/", "(", ".", "a", "\u0663", "12", "345"},
         12},
        {"home address",
         kPlainHomeAddress,
         checks::home_address_matches,
         {"A",     "Ä", "-",       "weg ",  "Weg",    "strasse 1", "Platz ", "kai 2",
          " ",     "1", "12",      "12345", "/1",     "b",         "Street", "St.",
          "Main ", "é", "e\u0301", "ß",     "\u017f", "Ring ",     "a"},
         7},
    };
    for (const auto &c : cases) {
        auto plain = checks::Pattern::compile(c.plain);
        ASSERT_TRUE(plain.has_value()) << c.name;
        std::mt19937 random(7);
        std::size_t matched = 0;
        int differences = 0;
        for (int round = 0; round < 100000 && differences < 5; ++round) {
            std::string text;
            const int count = static_cast<int>(random() % (c.most_pieces + 1));
            for (int i = 0; i < count; ++i)
                text += c.pieces[random() % c.pieces.size()];
            const Matches want = checks::all_matches(*plain, text, Budget{});
            const Matches got = c.search(text, Budget{});
            ASSERT_FALSE(want.stopped_at.has_value()) << text;
            if (got != want) {
                ++differences;
                ADD_FAILURE() << c.name << " differs on \"" << text << "\": " << want.found.size()
                              << " matches against " << got.found.size();
            }
            matched += want.found.size();
        }
        // The pieces make the form often enough for the comparison to mean something.
        EXPECT_GT(matched, 1000u) << c.name << " " << matched;
    }
}

TEST(LeakSearches, LongAdversarialRunsAreSearchedWhole) {
    // Texts on which the plain forms take quadratic or exponential time: the rewritten searches
    // come through within the ordinary budget and find what is there.
    auto repeat = [](std::string_view unit, std::size_t bytes) {
        std::string out;
        while (out.size() + unit.size() <= bytes)
            out += unit;
        return out;
    };
    const std::string dots = repeat("a.", 40000);
    EXPECT_EQ(checks::email_matches(dots, Budget{}), Matches{});
    EXPECT_EQ(checks::address_password_matches(dots, Budget{}), Matches{});
    EXPECT_EQ(checks::home_address_matches(repeat("A-", 40000), Budget{}), Matches{});
    EXPECT_EQ(checks::phone_matches(repeat("012345678901234567890123a ", 40000), Budget{}),
              Matches{});
    const std::string addressed = dots + "x@posteo.de";
    const Matches found = checks::email_matches(addressed, Budget{});
    ASSERT_EQ(found.found.size(), 1u);
    EXPECT_EQ(found.found[0].start(), 0u);
    EXPECT_EQ(found.found[0].end(), addressed.size());
    EXPECT_FALSE(found.stopped_at.has_value());
}

TEST(LeakSteps, AStoppedSearchClaimsTheRestOfTheText) {
    std::string filler;
    for (int i = 0; i < 4000; ++i)
        filler += "some words ";
    using checks::LeakMark;
    const checks::Leak phone = checks::Leak::Variant::Phone;
    const checks::Leak bank = checks::Leak::Variant::BankAccount;
    const checks::Leak home = checks::Leak::Variant::HomeAddress;
    struct Step {
        void (*run)(std::string_view, checks::Claims &, Budget);
        std::string first;
        std::vector<LeakMark> in_time;
        // Filled in with the text's length.
        std::vector<LeakMark> stopped;
    };
    std::vector<Step> steps = {
        // The number is found at once; the search after it is stopped and the rest is marked.
        {checks::phone_numbers, "0301234567", {{3, 13, phone}}, {{3, 13, phone}, {13, 0, phone}}},
        // The search after the first four characters is stopped; the rest around the account
        // number found from them is marked.
        {checks::bank_accounts,
         "DE89370400440532013000",
         {{3, 25, bank}},
         {{3, 25, bank}, {25, 0, bank}}},
        // One of the alternatives, looking ahead, is stopped before the address is taken: the
        // search stops where it stood.
        {checks::home_addresses, "Ölweg 5", {{3, 11, home}}, {{0, 0, home}}},
    };
    for (auto &step : steps) {
        const std::string text = "at " + step.first + " " + filler;
        step.stopped.back().end = text.size();
        checks::Claims hurried;
        step.run(text, hurried, Budget{1, 0});
        EXPECT_EQ(hurried.marks(), step.stopped) << step.first;
        checks::Claims unhurried;
        step.run(text, unhurried, Budget{});
        EXPECT_EQ(unhurried.marks(), step.in_time) << step.first;
    }
}

TEST(LeakSteps, TheRestIsClaimedAroundEarlierFindings) {
    checks::Claims claims;
    const checks::Leak email = checks::Leak::Variant::Email;
    const checks::Leak phone = checks::Leak::Variant::Phone;
    ASSERT_TRUE(claims.claim(5, 10, email));
    ASSERT_TRUE(claims.claim(20, 25, email));
    EXPECT_FALSE(claims.claim(9, 12, phone));
    EXPECT_FALSE(claims.claim(0, 30, phone));
    claims.claim_rest(7, 22, phone);
    claims.claim_rest(0, 30, phone);
    EXPECT_EQ(
        claims.marks(),
        (std::vector<checks::LeakMark>{
            {5, 10, email}, {20, 25, email}, {10, 20, phone}, {0, 5, phone}, {25, 30, phone}}));
}

TEST(LeakRecognisers, IbanCheck) {
    struct Case {
        std::string candidate;
        bool valid;
    };
    const std::vector<Case> cases = {
        {"DE89370400440532013000", true},
        {"DE89 3704 0044 0532 0130 00", true},
        {"DE89\t3704\u00a00044 0532 0130 00", true}, // any white space is removed
        {"DE88370400440532013000", false},
        {"de89370400440532013000", false}, // lower case is not read
        {"NO9386011117947", true},
        {"NO938601111794", false},                                // 14 characters
        {"GB82WEST12345698765432" + std::string(13, '0'), false}, // 35 characters
        {"DE89370400440532013\u0660\u0660\u0660", false},         // other digits
        {"", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(checks::iban_valid(c.candidate), c.valid) << c.candidate;
}

TEST(LeakRecognisers, PasswordNames) {
    for (std::string name : {"password", "DB_PASSWORD", "passwort_key_v2", "mypasswd_prod",
                             "kennwort-value", "user_password_base_test"})
        EXPECT_TRUE(checks::password_name(name)) << name;
    for (std::string name : {"password_hint", "passwords", "api_token", "secret", "pass"})
        EXPECT_FALSE(checks::password_name(name)) << name;
}

TEST(LeakRecognisers, SettingValues) {
    struct Case {
        std::string name;
        bool quoted;
        std::string value;
        std::string after;
        bool secret;
    };
    const std::vector<Case> cases = {
        // A space and a letter, in any alphabet, make a word of a sentence of it.
        {"password", false, "hunter", " été", true},
        {"db_password", false, "hunter", " été", false},
        {"db_password", false, "hunter", " 12", true},
        {"db_password", false, "hunter", " ", true},
        {"db_password", false, "hunter2", " and so on", true}, // not all letters
        {"db_password", true, "hunter", " and so on", false},
        {"db_password", true, "hunter", "\" # old", true},
        // Versions are not object paths; a token must still be long with letters and digits.
        {"token", false, "1.2.3.4", "", false},
        {"token", false, "a1.b2", "", false}, // an object path
        {"token", false, "abcdefghijklmnop", "", false},
        {"token", false, "abcdefghijklmno1", "", true},
        {"token", false, "abcdefghijklmn1]", "", false}, // 15 once the bracket is trimmed
        {"password", false, "Changeme", "", false},
        {"password", false, "envious", "", false},
        {"password", false, "myGetEnv", "", false},
        {"password", false, "lambda", "", false},
        {"password", false, "...x", "", false},
        {"password", false, "/etc/secret", "", false},
        {"password", false, "https://x", "", false},
        {"password", false, "s3cr3t!!", "", true},
    };
    for (const auto &c : cases)
        EXPECT_EQ(checks::setting_value(c.name, c.quoted, c.value, c.after), c.secret)
            << c.name << "=" << c.value << c.after;
}

} // namespace
