#include "core/checks/leak.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

using checks::Leak;
using checks::LeakMark;

// A finding as a test writes it: the piece of the text it covers (its first occurrence, or the
// one after `after` when that is given) and the text shown for it.
struct LeakExpect {
    std::string piece;
    std::string explain;
    std::string after = {};
};

struct Case {
    std::string text;
    std::vector<LeakExpect> found;
};

struct LeakFound {
    std::size_t start;
    std::size_t end;
    std::string explain;
    bool operator==(const LeakFound &) const = default;
};

std::ostream &operator<<(std::ostream &os, const LeakFound &f) {
    return os << "[" << f.start << ", " << f.end << ") " << f.explain;
}

std::vector<LeakFound> found(const std::vector<LeakMark> &marks) {
    std::vector<LeakFound> out;
    for (const auto &m : marks)
        out.push_back({m.start, m.end, m.kind.explain()});
    return out;
}

std::vector<LeakFound> expected(const Case &c) {
    std::vector<LeakFound> out;
    for (const auto &e : c.found) {
        const std::size_t from = e.after.empty() ? 0 : c.text.find(e.after) + e.after.size();
        const std::size_t at = c.text.find(e.piece, from);
        EXPECT_NE(at, std::string::npos) << e.piece << " is not in " << c.text;
        out.push_back({at, at + e.piece.size(), e.explain});
    }
    return out;
}

const checks::NeverMention kNone{};

TEST(LeakCheck, RealisticTexts) {
    // The keys are made up; only their prefixes and shapes are real.
    const std::vector<Case> cases = {
        // Secrets of the known forms.
        {"use sk-ant-api03-Xk2mP9qLr7Tz4Wn8Yb5Vc1Hd0Jf6 for the bot",
         {{"sk-ant-api03-Xk2mP9qLr7Tz4Wn8Yb5Vc1Hd0Jf6",
           "looks like a secret (Anthropic API key)"}}},
        {"OPENAI=sk-proj-Qw3Er5Ty7Ui9Op1As3Df5Gh7Jk and sk-1234567890abcdefghijKLMN",
         {{"sk-proj-Qw3Er5Ty7Ui9Op1As3Df5Gh7Jk",
           "looks like a secret (API key (OpenAI, DeepSeek and others))"},
          {"sk-1234567890abcdefghijKLMN",
           "looks like a secret (API key (OpenAI, DeepSeek and others))"}}},
        {"clone with ghp_A1b2C3d4E5f6G7h8I9j0K1l2M3n4O5p6Q7r8 today",
         {{"ghp_A1b2C3d4E5f6G7h8I9j0K1l2M3n4O5p6Q7r8", "looks like a secret (GitHub token)"}}},
        {"github_pat_11ABCDEFG0123456789_abcdefghijklmnopqrstuvwxyzABCDEFGHIJ",
         {{"github_pat_11ABCDEFG0123456789_abcdefghijklmnopqrstuvwxyzABCDEFGHIJ",
           "looks like a secret (GitHub token)"}}},
        {"glpat-Ab12Cd34Ef56Gh78Ij90 is the runner's",
         {{"glpat-Ab12Cd34Ef56Gh78Ij90", "looks like a secret (GitLab token)"}}},
        {"id AKIAIOSFODNN7EXAMPLE, not AKIAIOSFODNN7EXAMPLEX",
         {{"AKIAIOSFODNN7EXAMPLE", "looks like a secret (AWS access key)"}}},
        {"SLACK xoxb-1234567890-abcdefghij ok",
         {{"xoxb-1234567890-abcdefghij", "looks like a secret (Slack token)"}}},
        {"maps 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",
         {{"AIzaSyA1b2C3d4E5f6G7h8I9j0K1l2M3n4O5p6Q", "looks like a secret (Google API key)"}}},
        {R"({"type": "service_account", )"
         R"("private_key_id": "0123456789abcdef0123456789abcdef01234567"})",
         {{R"("private_key_id": "0123456789abcdef0123456789abcdef01234567")",
           "looks like a secret (Google service account key)"}}},
        {"sk_live_4eC39HqLyjWDarjtT1zdp7dc and rk_test_51Hx0000aaaa1111bbbb2222",
         {{"sk_live_4eC39HqLyjWDarjtT1zdp7dc", "looks like a secret (Stripe key)"},
          {"rk_test_51Hx0000aaaa1111bbbb2222", "looks like a secret (Stripe key)"}}},
        {"HF hf_AbCdEfGhIjKlMnOpQrStUvWxYz012345",
         {{"hf_AbCdEfGhIjKlMnOpQrStUvWxYz012345", "looks like a secret (Hugging Face token)"}}},
        {"//registry.npmjs.org/:_authToken npm_Ab12Cd34Ef56Gh78Ij90Kl12Mn34Op56Qr78",
         {{"npm_Ab12Cd34Ef56Gh78Ij90Kl12Mn34Op56Qr78", "looks like a secret (npm token)"}}},
        {"pypi-AgEIcHlwaS5vcmcCJGFiY2RlZmdoLWlqa2wtbW5vcC1xcnN0LXV2d3h5ejAxMjM0",
         {{"pypi-AgEIcHlwaS5vcmcCJGFiY2RlZmdoLWlqa2wtbW5vcC1xcnN0LXV2d3h5ejAxMjM0",
           "looks like a secret (PyPI token)"}}},
        {"DefaultEndpointsProtocol=https;AccountName=acme;AccountKey="
         "Zm9vYmFyYmF6cXV4Zm9vYmFyYmF6cXV4Zm9vYmFyYmF6cXV4AB==;EndpointSuffix=core.windows.net",
         {{"AccountKey=Zm9vYmFyYmF6cXV4Zm9vYmFyYmF6cXV4Zm9vYmFyYmF6cXV4AB==",
           "looks like a secret (Azure storage key)"}}},
        {"-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAA\n",
         {{"-----BEGIN OPENSSH PRIVATE KEY-----", "looks like a secret (private key)"}}},
        {"-----BEGIN PGP PRIVATE KEY BLOCK----- and PuTTY-User-Key-File-3: ssh-ed25519",
         {{"-----BEGIN PGP PRIVATE KEY BLOCK-----", "looks like a secret (private key)"},
          {"PuTTY-User-Key-File-3:", "looks like a secret (private key)"}}},
        // The table's AWS row claims before the setting line that covers the same stretch.
        {"aws_secret_access_key = wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY",
         {{"aws_secret_access_key = wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY",
           "looks like a secret (AWS secret key)"}}},
        // The bearer row comes before the token row and takes the token with it.
        {"Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmN",
         {{"Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmN",
           "looks like a secret (bearer token)"}}},
        {"cookie eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmN here",
         {{"eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmN",
           "looks like a secret (signed token (JWT))"}}},
        {"DATABASE_URL=postgres://admin:hunter2pass@db.internal:5432/app",
         {{"postgres://admin:hunter2pass@", "looks like a secret (password in an address)"}}},
        // A key in a setting line is found once, by its form.
        {"GITHUB_TOKEN=ghp_A1b2C3d4E5f6G7h8I9j0K1l2M3n4O5p6Q7r8",
         {{"ghp_A1b2C3d4E5f6G7h8I9j0K1l2M3n4O5p6Q7r8", "looks like a secret (GitHub token)"}}},

        // Setting lines.
        {"db_password=tr0ub4dor", {{"db_password=tr0ub4dor", "looks like a secret (password)"}}},
        {"api_token=abcd", {}},
        {"api_token = 9f8e7d6c5b4a3f2e1d0c",
         {{"api_token = 9f8e7d6c5b4a3f2e1d0c", "looks like a secret (secret in a setting)"}}},
        {"password = swordfish is what he typed",
         {{"password = swordfish", "looks like a secret (password)"}}},
        {"admin_password = swordfish is what he typed", {}},
        {R"(password: "correct horse battery")", {}},
        {"password=<your-password> token=$API_TOKEN secret=os.getenv(\"S\") "
         "auth_token = config.auth.token password=(none) password=xxxxxxxx password: string "
         "PASSWORD=******** api_key: process.env.KEY",
         {}},
        {"token=1.2.3 but release_token=2024.11.05.build7",
         {{"release_token=2024.11.05.build7", "looks like a secret (secret in a setting)"}}},

        // E-mail addresses.
        {"Mail jane.doe@posteo.de: thanks", {{"jane.doe@posteo.de", "an email address"}}},
        {"a@example.com b@shop.test noreply@github.com icon@2x.png "
         "git@github.com:acme/app.git",
         {}},
        {"ops@mail.example.org", {{"ops@mail.example.org", "an email address"}}},

        // Bank accounts.
        {"IBAN DE89 3704 0044 0532 0130 00, BIC COBADEFFXXX",
         {{"DE89 3704 0044 0532 0130 00", "a bank account number"}}},
        {"IBAN de89370400440532013000 ", {{"de89370400440532013000", "a bank account number"}}},
        // Not a bank account: the walk stops at two spaces, or the check digits are wrong. The
        // rest still reads as an international number.
        {"DE89 3704  0044 0532 0130 00", {{"0044 0532 0130 00", "a phone number"}}},
        {"DE88 3704 0044 0532 0130 00", {{"0044 0532 0130 00", "a phone number"}}},
        {"NO93 8601 1117 947", {{"NO93 8601 1117 947", "a bank account number"}}},
        {"ZZ23 1234 5678 90AB CD.", {{"ZZ23 1234 5678 90AB CD", "a bank account number"}}},

        // Phone numbers.
        {"call 0301234 or 030 12345", {{"030 12345", "a phone number"}}},
        {"Tel.:+49 151 2345 6789 01 and +49 151 2345 6789 012",
         {{"+49 151 2345 6789 01", "a phone number"}}},
        {"(+43 1 234 5678)", {{"+43 1 234 5678", "a phone number"}}},
        {"0049 30 1234567 or 0301234567",
         {{"0049 30 1234567", "a phone number"}, {"0301234567", "a phone number"}}},

        // Dates of birth: only a date within 40 bytes after the birth word.
        {"She was born on 3 March 1990 in Graz.", {{"3 March 1990", "a date of birth"}}},
        {"geboren am 12.03.1985", {{"12.03.1985", "a date of birth"}}},
        {"DOB: 1985-03-12", {{"1985-03-12", "a date of birth"}}},
        // The window ends 40 bytes after "birth", inside the date.
        {"Date of birth: see the scan that we have got 12.03.1985", {}},
        {"Date of birth: see the scan we got 12.03.1985", {{"12.03.1985", "a date of birth"}}},
        {"The meeting is on 12.03.2024.", {}},

        // Home addresses.
        {"Ölweg 5", {{"Ölweg 5", "a home address"}}},
        {"wohnt in der Hauptstraße 12a/3, 1010 Wien", {{"Hauptstraße 12a/3", "a home address"}}},
        {"Platz 7 und Ring 4", {{"Platz 7", "a home address"}}},
        {"221 Baker Street", {{"221 Baker Street", "a home address"}}},

        // Paths that name a user.
        {R"(C:\Users\jdoe\Documents and C:\Users\Public\x)",
         {{R"(C:\Users\jdoe)", "a path that names a user"}}},
        {"/home/anna/.ssh /home/1000/x /home/<user>/x see /Users/Max.Mustermann/Desktop",
         {{"/home/anna", "a path that names a user"},
          {"/Users/Max.Mustermann", "a path that names a user"}}},
        {"cd /mnt/c/Users/kim/src", {{"/mnt/c/Users/kim", "a path that names a user"}}},

        // A top-level domain that runs into digits is none.
        {"jane@posteo.de0301234567", {}},
        {"", {}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(found(checks::outgoing(c.text, kNone)), expected(c)) << c.text;
}

TEST(LeakCheck, FindsKeysAndAddressesWrittenWithAccentedOrFullwidthLetters) {
    // The findings cover the characters as written; the plain spellings are found as before.
    const std::string fullwidth_key = "\uFF47\uFF48\uFF50\uFF3F" // ghp_ in fullwidth forms
                                      "A1b2C3d4E5f6G7h8I9j0K1l2M3n4O5p6Q7r8";
    const std::vector<Case> cases = {
        {"clone with " + fullwidth_key + " today",
         {{fullwidth_key, "looks like a secret (GitHub token)"}}},
        {"write to ren\u00E9@mail.de or to rene\u0301@mail.de",
         {{"ren\u00E9@mail.de", "an email address"}, {"rene\u0301@mail.de", "an email address"}}},
        {"mail \uFF41\uFF4E\uFF4E@\uFF4D\uFF41\uFF49\uFF4C.de now",
         {{"\uFF41\uFF4E\uFF4E@\uFF4D\uFF41\uFF49\uFF4C.de", "an email address"}}},
        // Accented prose and an address found in the text itself are reported once.
        {"Ren\u00E9 wohnt in der M\u00FCllerstra\u00DFe 12 und schreibt an ann@mail.de",
         {{"M\u00FCllerstra\u00DFe 12", "a home address"}, {"ann@mail.de", "an email address"}}},
        {"Ren\u00E9 pr\u00E9f\u00E8re le caf\u00E9 cr\u00E8me \u00E0 No\u00EBl.", {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(found(checks::outgoing(c.text, kNone)), expected(c));
    }
}

TEST(LeakCheck, RangesThatTouchAreBothFound) {
    // The account number ends where the key begins; neither blocks the other.
    const std::string text = "DE89370400440532013000sk-ant-api03-Xk2mP9qLr7Tz4Wn8Yb5Vc1Hd0Jf6";
    EXPECT_EQ(
        found(checks::outgoing(text, kNone)),
        (std::vector<LeakFound>{{0, 22, "a bank account number"},
                                {22, text.size(), "looks like a secret (Anthropic API key)"}}));
}

TEST(LeakCheck, ExplainsEveryKind) {
    EXPECT_EQ(Leak::secret("GitHub token").explain(), "looks like a secret (GitHub token)");
    EXPECT_EQ(Leak(Leak::Variant::Email).explain(), "an email address");
    EXPECT_EQ(Leak(Leak::Variant::Phone).explain(), "a phone number");
    EXPECT_EQ(Leak(Leak::Variant::BankAccount).explain(), "a bank account number");
    EXPECT_EQ(Leak(Leak::Variant::BirthDate).explain(), "a date of birth");
    EXPECT_EQ(Leak(Leak::Variant::HomeAddress).explain(), "a home address");
    EXPECT_EQ(Leak(Leak::Variant::UserPath).explain(), "a path that names a user");
    EXPECT_EQ(Leak(Leak::Variant::NeverMention).explain(), "a word from your never-mention list");
    EXPECT_NE(Leak::secret("password"), Leak::secret("secret in a setting"));
}

TEST(LeakNeverMention, TooShortWordsAreRefused) {
    const std::vector<std::string> words = {"Project Falcon", " a ", "x"};
    auto never = checks::NeverMention::create(words);
    ASSERT_FALSE(never.has_value());
    EXPECT_EQ(never.error(),
              "\"a\" is too short for the never-mention list; use at least two characters");
    const std::vector<std::string> blank = {"ok", " \t "};
    EXPECT_EQ(checks::NeverMention::create(blank).error(),
              "\"\" is too short for the never-mention list; use at least two characters");
    // Two characters are enough, counted as characters, not bytes.
    const std::vector<std::string> two = {"Zö"};
    EXPECT_TRUE(checks::NeverMention::create(two).has_value());
}

TEST(LeakNeverMention, MatchesWordsInAnyCaseAtWordBoundaries) {
    const std::vector<std::string> words = {"  PROJECT FALCON ", "Ärger", "Zoë", "wow!", "a.b*"};
    auto never = checks::NeverMention::create(words);
    ASSERT_TRUE(never.has_value()) << never.error();
    ASSERT_TRUE(never->pattern.has_value());
    const std::string text = "project falcon, projectfalcon, xÄrger ärger, Zoëy ZOË, "
                             "wow!x wowx, a.b* aXb*";
    std::vector<LeakFound> want;
    for (std::string piece : {"project falcon", "ärger", "ZOË", "wow!", "a.b*"}) {
        const std::size_t at = text.find(piece);
        want.push_back({at, at + piece.size(), "a word from your never-mention list"});
    }
    EXPECT_EQ(found(checks::outgoing(text, *never)), want);
}

TEST(LeakNeverMention, EmptyListHasNoPatternAndAddsNothing) {
    auto never = checks::NeverMention::create(std::vector<std::string>{});
    ASSERT_TRUE(never.has_value());
    EXPECT_FALSE(never->pattern.has_value());
    EXPECT_TRUE(checks::outgoing("", *never).empty());
    EXPECT_TRUE(checks::outgoing("nothing to see", *never).empty());
}

TEST(LeakNeverMention, OverlapsOtherFindingsAndComesAfterThemOnEqualRanges) {
    const std::vector<std::string> words = {"jane@posteo.de", "posteo"};
    auto never = checks::NeverMention::create(words);
    ASSERT_TRUE(never.has_value());
    const std::string text = "write jane@posteo.de now";
    EXPECT_EQ(found(checks::outgoing(text, *never)),
              (std::vector<LeakFound>{{6, 20, "an email address"},
                                      {6, 20, "a word from your never-mention list"}}));
    const std::vector<std::string> inner = {"posteo"};
    auto part = checks::NeverMention::create(inner);
    ASSERT_TRUE(part.has_value());
    EXPECT_EQ(found(checks::outgoing(text, *part)),
              (std::vector<LeakFound>{{6, 20, "an email address"},
                                      {11, 17, "a word from your never-mention list"}}));
    EXPECT_TRUE(found(checks::outgoing("", *part)).empty());
}

TEST(LeakCheck, StoppedSearchesMarkTheRestOfTheText) {
    // With a budget too small for any search that does real work, the first step that is
    // stopped takes all that no finding holds yet: nothing is left unchecked.
    std::string text = "contact jane@posteo.de ";
    for (int i = 0; i < 2000; ++i)
        text += "word ";
    const auto marks = checks::outgoing(text, kNone, checks::Budget{1, 0});
    ASSERT_FALSE(marks.empty());
    std::size_t covered = 0;
    for (const auto &m : marks) {
        EXPECT_EQ(m.start, covered) << "a gap before " << m.start;
        covered = m.end;
    }
    EXPECT_EQ(covered, text.size());
}

TEST(LeakCheck, ManyThreadsAtOnce) {
    const std::string text = "ghp_A1b2C3d4E5f6G7h8I9j0K1l2M3n4O5p6Q7r8 jane@posteo.de Ölweg 5";
    const auto want = found(checks::outgoing(text, kNone));
    ASSERT_EQ(want.size(), 3u);
    std::vector<std::thread> threads;
    std::vector<std::vector<LeakFound>> got(8);
    for (std::size_t i = 0; i < got.size(); ++i)
        threads.emplace_back([&, i] {
            for (int round = 0; round < 20; ++round)
                got[i] = found(checks::outgoing(text, kNone));
        });
    for (auto &t : threads)
        t.join();
    for (const auto &g : got)
        EXPECT_EQ(g, want);
}

} // namespace
