// Key changes and key codes between two people on the stand-in relay: A (ann) and B (bob), each a
// computer of their own signed up through the test browser; B starts over on a new computer, A's
// sync records the change, and A compares codes and accepts the new key.
#include "app/key_changes.h"

#include "app/commands.h"
#include "app/tests/computer_fixture.h"
#include "crypto/crypto.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#ifdef QUENDAL_TEST_HOOKS
namespace {

using namespace std::chrono_literals;
using computer_fixture::Computer;

// The code computed apart from the store: SHA-256 of the prefix, the person, ":" and the raw
// key; its first 66 bits as a 128-bit number, in 20 digits, in groups of four.
std::string expected_code(const std::string &person, const std::vector<std::uint8_t> &key) {
    std::vector<std::uint8_t> input;
    const std::string prefix = "quendal key code v1:" + person + ":";
    input.assign(prefix.begin(), prefix.end());
    input.insert(input.end(), key.begin(), key.end());
    const auto digest = crypto::sha256(input);
    unsigned __int128 bits = 0;
    for (int i = 0; i < 9; ++i)
        bits = (bits << 8) | digest[i];
    bits >>= 6;
    std::string digits;
    for (int i = 0; i < 20; ++i) {
        digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(bits % 10)));
        bits /= 10;
    }
    return digits.substr(0, 4) + " " + digits.substr(4, 4) + " " + digits.substr(8, 4) + " " +
           digits.substr(12, 4) + " " + digits.substr(16, 4);
}

// Runs the command that bind_all binds to `row`, for a computer's state (held, not owned).
dispatcher::Result run(Computer &c, std::string_view row, const dispatcher::Args &args = {}) {
    runtime::Pool pool;
    dispatcher::Dispatcher dispatcher(pool);
    std::shared_ptr<state::AppState> app(c.app.get(), [](state::AppState *) {});
    commands::bind_all(dispatcher, app);
    auto command = dispatcher.bind(row, {});
    if (!command || !*command)
        return std::unexpected(ui_error::UiError(std::string(row) + " is not bound"));
    return (*command)(args);
}

class KeyChanges : public ::testing::Test {
protected:
    void SetUp() override {
        if (!computer_fixture::secret_service().empty())
            GTEST_SKIP() << "no Secret Service: " << computer_fixture::secret_service();
        while (app_test::TestBrowser::get().next_url(0ms)) {
        }
        relay = sign_in_fixture::start_relay();
        ASSERT_NE(relay->port(), 0);
        base = relay->base();
        a = computer_fixture::computer(base);
        computer_fixture::make_account(*a, "ann", "ann.101", "Ann");
        ann = person(*a);
    }

    static std::string person(Computer &c) {
        return std::string(commands::person_of(c.identity().value_or("")));
    }
    static std::vector<std::uint8_t> account_key(Computer &c) {
        return c.store().account_key_public().value().value();
    }

    std::unique_ptr<test_support::RelayProcess> relay;
    std::string base;
    std::unique_ptr<Computer> a;
    std::string ann;
};

TEST_F(KeyChanges, TheKeyCodeIsTheFirst66BitsOfTheDigestInFiveGroupsOfFour) {
    a->restart();
    auto code = run(*a, "key_code");
    ASSERT_TRUE(code) << code.error().text();
    const std::string text = code->get<std::string>();
    EXPECT_EQ(text, expected_code(ann, account_key(*a)));
    ASSERT_EQ(text.size(), 24u);
    for (std::size_t i = 0; i < text.size(); ++i)
        EXPECT_TRUE(i % 5 == 4 ? text[i] == ' ' : (text[i] >= '0' && text[i] <= '9')) << text;

    // A computer that is not set up has no code to show.
    auto fresh = computer_fixture::computer(base);
    auto none = commands::key_code(*fresh->app->account);
    ASSERT_FALSE(none);
    EXPECT_TRUE(none.error().text().starts_with("your key code could not be read: "))
        << none.error().text();
}

} // namespace
#endif
