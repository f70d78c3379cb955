// Sign-up: the invitation code, the identity this device takes, the suggested
// digits, and the sign-up command against the stand-in relay, the real store
// and the Secret Service.
#include "app/commands/account/signup.h"

#include "app/testing/computer_fixture.h"
#include "core/records/vouch.h"
#include "crypto/encoding.h"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <thread>

// The "changed" events these tests count are recorded only in test builds.
#ifdef QUENDAL_TEST_HOOKS
namespace {

// Checks sign-up from its small helpers up to the whole command. The plain tests call the code,
// identity and digit helpers directly, and one reaches suggest_digits through a dispatcher while
// the account is locked. In the Signup fixture a test calls start() first, and waiting_signup()
// when it needs the pending sign-up that a login leaves behind. commands::signup then runs against
// that relay, and the tests compare the request the relay recorded with the local store and
// inner().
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

// There are three kinds of answer: a full identity to store for a new computer, no value when the
// store already belongs to this person, and an error for another person.
TEST(SignupIdentity, NewSameOrAnotherPerson) {
    const std::string person(32, 'a');
    EXPECT_EQ(commands::signup_identity(std::nullopt, person, "desk-0a1b2c").value(),
              person + "/desk-0a1b2c");
    // The stored half "old-half" differs from the one offered, yet nothing new is to be stored: a
    // device that has an identity keeps it.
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
    // The queue sits behind a shared pointer because the returned source may be copied; all copies
    // then take from the same queue and no draw is given twice.
    auto shared = std::make_shared<std::deque<std::uint32_t>>(std::move(values));
    return [shared](std::span<std::uint8_t> out) -> std::expected<void, std::string> {
        if (shared->empty() || out.size() != 4)
            return std::unexpected(std::string("no more entropy"));
        // The value is written low byte first: 1042 is 0x0412 and becomes 12 04 00 00. The reader
        // has to put the bytes together in the same order to get 1042 back.
        std::uint32_t v = shared->front();
        shared->pop_front();
        for (int i = 0; i < 4; ++i)
            out[i] = static_cast<std::uint8_t>(v >> (8 * i));
        return {};
    };
}

// The digits are the draw modulo 1000, padded to three places: 7 gives "007" and 4,294,966,999
// gives "999". A 32-bit draw has 4,294,967,296 values, which is not a multiple of 1000; keeping
// the last 296 would make 000 to 295 slightly more likely. That is why both high draws below are
// passed over and 1042 gives "042".
TEST(SuggestDigits, ThreeDigitsEvenlyOrTheRandomSourcesSentence) {
    EXPECT_EQ(commands::suggest_digits(draws({7})).value(), "007");
    EXPECT_EQ(commands::suggest_digits(draws({4'294'966'999u})).value(), "999");
    // Draws from 4,294,967,000 on are drawn again.
    EXPECT_EQ(commands::suggest_digits(draws({4'294'967'000u, 4'294'967'295u, 1042})).value(),
              "042");
    // With no draws the source fails at once. The caller sees the command's own sentence and not
    // the source's "no more entropy".
    auto failed = commands::suggest_digits(draws({}));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), "the system's random source failed; a "
                                     "nickname's digits could not be made");
    // The default source is random, so only the length can be checked. The digits are text, which
    // keeps leading zeros.
    auto real = commands::suggest_digits();
    ASSERT_TRUE(real);
    EXPECT_EQ(real->get<std::string>().size(), 3u);
}

TEST(SuggestDigits, AnswersWhileTheAccountIsLocked) {
    test_support::TempDir dir;
    // Fails both reading and writing, so the app is opened without a usable account key. The
    // object is declared before `app` and therefore outlives it.
    class NoKeys : public state::KeyStore {
        std::expected<std::optional<crypto::Secret>, std::string> get() override {
            return std::unexpected(std::string("no keys here"));
        }
        std::expected<void, std::string> set(std::span<const std::uint8_t>) override {
            return std::unexpected(std::string("no keys here"));
        }
    } keys;
    std::shared_ptr<state::AppState> app = state::AppState::open_with(dir.path(), keys);
    runtime::Pool pool;
    dispatcher::Dispatcher dispatcher(pool);
    commands::bind_signup_commands(dispatcher, app);
    // The command is looked up by name as a caller would do it. Both the lookup and the callable
    // inside it are checked before the call.
    auto bound = dispatcher.bind("suggest_digits", {});
    ASSERT_TRUE(bound && *bound);
    // Held by this thread until the test ends. The command runs on another thread and has to
    // answer while the lock is still taken, which shows that it does not need the account.
    std::lock_guard held(app->account->mutex);
    auto answer = std::async(std::launch::async, [&] { return (*bound)(dispatcher::Args{}); });
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto digits = answer.get();
    ASSERT_TRUE(digits) << digits.error().text();
    EXPECT_EQ(digits->get<std::string>().size(), 3u);
}

using computer_fixture::changed_events;
using computer_fixture::Computer;
using computer_fixture::log_in;
using computer_fixture::status;
using namespace std::chrono_literals;

// SetUp does not start a relay, because the tests need different relay arguments; a test calls
// start() itself before it makes a computer.
class Signup : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(computer_fixture::secret_service(), "") << "the Secret Service did not start";
        app_test::TestBrowser::get();
        while (app_test::TestBrowser::get().next_url(0ms)) {
        }
    }

    // May be called again within a test. The new relay replaces the old one and `base` moves to
    // its address, so a computer made earlier still points at the relay that is gone.
    void start(std::vector<std::string> args = {}) {
        relay = sign_in_fixture::start_relay(std::move(args));
        ASSERT_NE(relay->port(), 0);
        base = relay->base();
    }

    // A computer whose login ended at a sign-up.
    std::unique_ptr<Computer> waiting_signup(const std::string &subject) {
        auto c = computer_fixture::computer(base);
        auto answer = log_in(*c, subject);
        EXPECT_TRUE(answer) << answer.error().text();
        // EXPECT is used because ASSERT returns without a value and cannot stand in a function
        // that returns one.
        EXPECT_TRUE(c->inner().pending_signup);
        // The login has recorded events of its own. They are dropped so that a caller counts only
        // what the sign-up adds.
        desktop::clear_recorded_events();
        return c;
    }

    // The body of the last sign-up request, as the relay got it.
    std::string signup_body() {
        // The record is null when no sign-up request has reached the relay; the caller then gets
        // an empty string.
        auto last = sign_in_fixture::last_request(base, "/signup");
        return last.is_object() ? last["body"].get<std::string>() : std::string();
    }

    std::unique_ptr<test_support::RelayProcess> relay;
    std::string base;
};

TEST_F(Signup, MakesTheAccountAndThisComputerItsFirstDevice) {
    start();
    auto c = waiting_signup("gus");
    // Copied now, because a successful sign-up clears pending_signup and the token is needed later
    // to check the body.
    const std::string token = c->inner().pending_signup->token;
    auto half = c->inner().device_half();
    ASSERT_TRUE(half);
    // The display name has spaces around it on purpose: the store must hold "My Name".
    auto answer = commands::signup(*c->app, "  My Name ", "name.042", std::nullopt);
    ASSERT_TRUE(answer) << answer.error().text();
    EXPECT_EQ(*answer, nullptr);
    EXPECT_EQ(changed_events(), 1u);

    // The store: the account key, the identity and the nickname.
    auto key = c->store().account_key_public();
    ASSERT_TRUE(key && *key);
    auto identity = c->identity();
    ASSERT_TRUE(identity);
    const std::string person(commands::person_of(*identity));
    // The person part comes from the relay's answer and the half is the one this computer had
    // before the sign-up.
    EXPECT_EQ(*identity, person + "/" + *half);
    EXPECT_EQ(c->store().person_nickname(person).value(), "name.042");
    EXPECT_EQ(c->store().setting("profile.name").value(), ::json::Sorted("My Name"));
    EXPECT_EQ(c->store().own_display_name().value(), "My Name");

    // The relay: the sign-up body in key order without an invitation, and no
    // authorization.
    EXPECT_EQ(signup_body(), "{\"accountKey\":\"" + encoding::hex(**key) +
                                 "\",\"nickname\":\"name.042\",\"signup\":\"" + token + "\"}");
    auto last = sign_in_fixture::last_request(base, "/signup");
    EXPECT_FALSE(last["headers"].contains("authorization"));
    EXPECT_EQ(last["headers"]["quendal-protocol"], "1");
    // The device was published (the relay checks its vouch against the account
    // key) and signed in over the websocket, with 5 key packages and the display
    // name.
    auto device = ::json::parse_sorted(
        sign_in_fixture::last_request(base, "/devices")["body"].get<std::string>());
    EXPECT_EQ(device->at("identity"), *identity);
    // The vouch is checked here as well, with the account key from the local store. It has to bind
    // this identity to the signature key that was published with it.
    auto vouch = encoding::hex_decode(device->at("vouch").get<std::string>());
    auto signature_key = encoding::hex_decode(device->at("signatureKey").get<std::string>());
    ASSERT_TRUE(vouch && signature_key);
    EXPECT_TRUE(vouch::verify_for(*identity, **key, *signature_key, *vouch));
    EXPECT_FALSE(c->inner().client->is_dead());
    auto packages = c->inner().client->request("keyPackages", {{"identity", *identity}});
    ASSERT_TRUE(packages) << packages.error().message();
    EXPECT_EQ(packages->ok_value.value("singleUse", 0), 5);
    // Asks the relay for the putSetting frame it got, which shows that the display name was sent
    // and not just stored locally.
    auto put = c->inner().client->request("testLast", {{"op", "putSetting"}});
    ASSERT_TRUE(put) << put.error().message();
    auto put_frame = put->ok();
    ASSERT_TRUE(put_frame && *put_frame) << ::json::write(put->ok_value);
    EXPECT_EQ((*put_frame)->value("name", ""), "profile.name");

    EXPECT_TRUE(c->inner().signed_in);
    EXPECT_TRUE(c->inner().connected);
    EXPECT_FALSE(c->inner().pending_signup);
    EXPECT_FALSE(c->inner().pending_link);
    EXPECT_FALSE(c->inner().status_message);
    EXPECT_EQ(
        status(*c),
        nlohmann::json(
            {{"stage", "ready"}, {"name", "My Name"}, {"nickname", "name.042"}, {"server", base}}));

    // The relay's directory holds the device under the account key it got.
    auto looked_up = c->inner().client->request("lookup", {{"identity", *identity}});
    // The directory must give the same account key as the local store and the same vouch that was
    // published. The vouch is wrapped as JSON because the published one is still a JSON value.
    ASSERT_TRUE(looked_up) << looked_up.error().message();
    EXPECT_EQ(looked_up->ok_value.value("accountKey", ""), encoding::hex(**key));
    EXPECT_EQ(::json::Sorted(looked_up->ok_value.value("vouch", "")), device->at("vouch"));
}

TEST_F(Signup, NicknamesOffTheRuleAreRefusedBeforeAnyLock) {
    start();
    auto c = computer_fixture::computer(base);
    const std::string rule = "the nickname must be 2-24 lower-case letters, digits, '-' or '_', "
                             "starting with a letter, then a dot and three digits";
    // The length rule counts the part before the dot: 2 and 24 characters fit, 1 and 25 do not.
    // After the dot exactly three digits are taken, so both ".12" and ".1234" fall out.
    struct Case {
        std::string nickname;
        bool fits;
    } cases[] = {
        {"a.123", false},
        {"ab.123", true},
        {std::string(24, 'a') + ".123", true},
        {std::string(25, 'a') + ".123", false},
        {"ab.12", false},
        {"ab.1234", false},
        {"Ab.123", false},
        {"1b.123", false},
        {"a_b-c.007", true},
    };
    // Held for the whole test. A command that answers nevertheless must have refused before it
    // reached the lock.
    std::lock_guard held(c->app->account->mutex);
    for (const auto &k : cases) {
        SCOPED_TRACE(k.nickname);
        if (k.fits)
            continue; // a nickname that fits goes on to the lock
        // Runs on another thread because this one owns the account mutex.
        auto answer = std::async(std::launch::async, [&] {
            return commands::signup(*c->app, "Name", k.nickname, std::nullopt);
        });
        ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
        auto refused = answer.get();
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().text(), rule);
    }
    // The nickname used here is a good one, so only the display name can be the cause. Three
    // spaces are trimmed to nothing, and 65 characters is one over the limit.
    for (const auto &[name, text] : std::vector<std::pair<std::string, std::string>>{
             {"   ", "a display name must not be empty"},
             {"A\tB", "a display name must not hold control characters"},
             {std::string(65, 'n'), "a display name must be at most 64 characters"}}) {
        // The init capture gives the lambda a copy of its own instead of the loop's structured
        // binding.
        auto answer = std::async(std::launch::async, [&, name = name] {
            return commands::signup(*c->app, name, "ab.123", std::nullopt);
        });
        ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
        auto refused = answer.get();
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().text(), text);
    }
}

TEST_F(Signup, WithoutAPendingSignUpNothingIsSent) {
    start();
    auto c = computer_fixture::computer(base);
    auto answer = commands::signup(*c->app, "Name", "ab.123", std::nullopt);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().text(), "no sign-up is waiting; log in with a provider first");
    EXPECT_TRUE(sign_in_fixture::last_request(base, "/signup").is_null());
    // The check for a pending sign-up comes before the account key is made, so a refused call
    // leaves no key in the store.
    EXPECT_FALSE(c->store().account_key_public().value());
}

TEST_F(Signup, RelayRefusalsKeepThePendingSignUpAndTheAccountKey) {
    // has_invitation_key says whether the body names an invitation at all. A join link without a
    // code is sent like no invitation, without the key, so the relay answers that one is needed
    // and not that it is invalid.
    struct Case {
        std::vector<std::string> relay_args;
        std::optional<std::string> invitation;
        std::string nickname;
        std::string text;
        bool has_invitation_key;
    } cases[] = {
        {{"--invitation", "good-code"},
         std::nullopt,
         "hal.001",
         "the sign-up did not finish: the server refused: this server needs an "
         "invitation to sign "
         "up",
         false},
        {{"--invitation", "good-code"},
         " https://quendal.example/join/bad-code/ ",
         "hal.001",
         "the sign-up did not finish: the server refused: that invitation is not "
         "valid",
         true},
        {{"--invitation", "good-code"},
         "https://quendal.example/join/",
         "hal.001",
         "the sign-up did not finish: the server refused: this server needs an "
         "invitation to sign "
         "up",
         false},
        {{"--signup-seconds", "0"},
         std::nullopt,
         "hal.001",
         "the sign-up did not finish: the server refused: this sign-up has "
         "expired; log in again",
         false},
    };
    // Each row starts a relay of its own, since the refusal follows from the relay's arguments.
    // With "--signup-seconds 0" the login still ends at a sign-up, but that sign-up has expired by
    // the time it is used.
    for (const auto &k : cases) {
        SCOPED_TRACE(k.text);
        start(k.relay_args);
        auto c = waiting_signup("hal");
        auto answer = commands::signup(*c->app, "Hal", k.nickname, k.invitation);
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().text(), k.text);
        auto body = ::json::parse_sorted(signup_body());
        ASSERT_TRUE(body);
        EXPECT_EQ(body->contains("invitation"), k.has_invitation_key);
        if (k.has_invitation_key) {
            EXPECT_EQ(body->at("invitation"), "bad-code");
        }
        // A refusal leaves the pending sign-up, so the user can try again without another login.
        // No identity is written, because the person is known only from a successful answer.
        EXPECT_TRUE(c->inner().pending_signup);
        EXPECT_FALSE(c->identity());
        // The account key is made and stored before the request goes out, so it is there even
        // after a refusal and equals the one the relay was sent.
        auto key = c->store().account_key_public();
        ASSERT_TRUE(key && *key);
        EXPECT_EQ(body->at("accountKey"), encoding::hex(**key));
        // waiting_signup dropped the login's events, so 0 means that the failed sign-up announced
        // nothing.
        EXPECT_EQ(changed_events(), 0u);
        EXPECT_EQ(status(*c)["stage"], "signup");
    }

    // With the right code, through a join link, the sign-up goes through.
    start({"--invitation", "good-code"});
    auto c = waiting_signup("ivy");
    auto answer =
        commands::signup(*c->app, "Ivy", "ivy.001", "https://quendal.example/join/good-code");
    ASSERT_TRUE(answer) << answer.error().text();
    EXPECT_EQ(::json::parse_sorted(signup_body())->at("invitation"), "good-code");
}

TEST_F(Signup, ATakenNicknameGivesTheRelaysReason) {
    start();
    auto first = waiting_signup("jon");
    ASSERT_TRUE(commands::signup(*first->app, "Jon", "jo.111", std::nullopt));
    // A second computer with another subject on the same relay, so the nickname is the only thing
    // the two sign-ups share.
    auto second = waiting_signup("jan");
    auto answer = commands::signup(*second->app, "Jan", "jo.111", std::nullopt);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().text(), "the sign-up did not finish: the server "
                                     "refused: that nickname is taken: \"jo.111\"");
    // A taken nickname does not use up the pending sign-up.
    EXPECT_TRUE(second->inner().pending_signup);
    // Another nickname then works with the same pending sign-up.
    EXPECT_TRUE(commands::signup(*second->app, "Jan", "jan.111", std::nullopt));
}

TEST_F(Signup, AnotherAnsweredNicknameStoresNothingAndTheKeyIsReused) {
    start();
    auto c = waiting_signup("kim");
    // The canned answer replaces the relay's own for one request. Its nickname differs from the
    // one sent, and the command has to notice that before it stores the person.
    sign_in_fixture::answer_next(base, "/signup", 200,
                                 ::json::write(::json::Sorted{{"person", std::string(32, 'c')},
                                                              {"nickname", "other.001"},
                                                              {"session", "s"}}));
    auto answer = commands::signup(*c->app, "Kim", "kim.042", std::nullopt);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().text(),
              "the sign-up did not finish: the server sent something unexpected: the "
              "server "
              "answered the nickname \"other.001\", not the one sent (\"kim.042\")");
    EXPECT_FALSE(c->identity());
    // Looked up under the person from the canned answer, the place where a nickname stored too
    // early would be found.
    EXPECT_FALSE(c->store().person_nickname(std::string(32, 'c')).value());
    EXPECT_TRUE(c->inner().pending_signup);
    auto first_key = ::json::parse_sorted(signup_body())->at("accountKey");
    auto kept = c->store().account_key_public();
    ASSERT_TRUE(kept && *kept);
    EXPECT_EQ(first_key, encoding::hex(**kept));

    // This request reaches the relay's own sign-up. It must send the key from the first try: a new
    // key would leave the stored one and the account's apart.
    answer = commands::signup(*c->app, "Kim", "kim.042", std::nullopt);
    ASSERT_TRUE(answer) << answer.error().text();
    EXPECT_EQ(::json::parse_sorted(signup_body())->at("accountKey"), first_key);
    EXPECT_EQ(c->store().account_key_public().value(), *kept);
}

TEST_F(Signup, ARefusedDevicePublicationLeavesTheSignUpStageButNoSecondSignUp) {
    start();
    auto c = waiting_signup("lea");
    // Only the publication is refused; the sign-up request before it succeeds, so the account
    // exists on the relay when the command fails.
    sign_in_fixture::answer_next(base, "/devices", 403, R"({"refused":"not today"})");
    auto answer = commands::signup(*c->app, "Lea", "lea.001", std::nullopt);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().text(), "this device could not be published: the server refused: "
                                     "the server answered 403 Forbidden: not today");
    // The identity is stored before the device is published, so it remains after the 403.
    // pending_signup is cleared only once everything has worked, which is why the status below
    // still says "signup".
    EXPECT_TRUE(c->inner().pending_signup);
    EXPECT_TRUE(c->identity());
    EXPECT_FALSE(c->inner().signed_in);
    EXPECT_EQ(
        status(*c),
        nlohmann::json({{"stage", "signup"}, {"server", base}, {"email", "lea@example.com"}}));
    // The stored identity blocks a second sign-up even with another nickname, which would
    // otherwise ask for a second account. The way on is a login, as the message says.
    auto again = commands::signup(*c->app, "Lea", "lea.002", std::nullopt);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text(),
              "this computer is already set up for an account; log in with it instead");
    EXPECT_EQ(changed_events(), 0u);
}

} // namespace
#endif
