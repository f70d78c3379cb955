// Sign-up: the invitation code, the identity this device takes, the suggested digits, and the
// sign-up command against the stand-in relay, the real store and the Secret Service.
#include "app/signup.h"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <thread>

namespace {

TEST(InvitationCode, CodesAndJoinLinks) {
    struct Case {
        const char *typed;
        const char *code;
    } cases[] = {
        {"  https://quendal.example/join/Abc-123/ \n", "Abc-123"},
        {"https://q.example/join/x/join/last//", "last"},
        {"Abc-123", "Abc-123"},
        {" Abc-123/ ", "Abc-123"},
        {"https://quendal.example/join/", ""},
        {"https://quendal.example/join//", ""},
        {"   ", ""},
        {"", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(commands::invitation_code(c.typed), c.code) << c.typed;
}

TEST(SignupIdentity, NewSameOrAnotherPerson) {
    const std::string person(32, 'a');
    EXPECT_EQ(commands::signup_identity(std::nullopt, person, "desk-0a1b2c").value(),
              person + "/desk-0a1b2c");
    EXPECT_EQ(commands::signup_identity(person + "/old-half", person, "desk-0a1b2c").value(),
              std::nullopt);
    auto other = commands::signup_identity(std::string(32, 'b') + "/desk", person, "desk");
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error(), "this computer is already set up for a different person");
    // The person part is compared whole, not as a prefix.
    EXPECT_FALSE(commands::signup_identity(person + "a/desk", person, "desk"));
}

// A random source that gives the draws it was told, then fails.
login::RandomSource draws(std::deque<std::uint32_t> values) {
    auto shared = std::make_shared<std::deque<std::uint32_t>>(std::move(values));
    return [shared](std::span<std::uint8_t> out) -> std::expected<void, std::string> {
        if (shared->empty() || out.size() != 4)
            return std::unexpected(std::string("no more entropy"));
        std::uint32_t v = shared->front();
        shared->pop_front();
        for (int i = 0; i < 4; ++i)
            out[i] = static_cast<std::uint8_t>(v >> (8 * i));
        return {};
    };
}

TEST(SuggestDigits, ThreeDigitsEvenlyOrTheRandomSourcesSentence) {
    EXPECT_EQ(commands::suggest_digits(draws({7})).value(), "007");
    EXPECT_EQ(commands::suggest_digits(draws({4'294'966'999u})).value(), "999");
    // Draws from 4,294,967,000 on are drawn again.
    EXPECT_EQ(commands::suggest_digits(draws({4'294'967'000u, 4'294'967'295u, 1042})).value(),
              "042");
    auto failed = commands::suggest_digits(draws({}));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(),
              "the system's random source failed; a nickname's digits could not be made");
    auto real = commands::suggest_digits();
    ASSERT_TRUE(real);
    EXPECT_EQ(real->get<std::string>().size(), 3u);
}

} // namespace
