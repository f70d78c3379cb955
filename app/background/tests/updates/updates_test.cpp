// Update checks of the real program (its start-up, state and notifier): the endpoint made from
// the server address, finding an update at the stand-in relay, which serves releases signed by
// minisign with the test build's key (the program's built-in key), and the background check task
// on the test's clock, whose announcements dunst on the test's bus shows.
#include "app/background/updates.h"
#include "app/shell/lib.h"
#include "app/state/state.h"
#include "app/testing/app_fixture.h"
#include "app/testing/dunst.h"
#include "app/testing/gated_clock.h"
#include "core/testing/relay_process.h"
#include "core/testing/test_support.h"
#include "desktop/tests/updater/release.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using update_test::bytes;

// The placeholders in double braces stay unfilled in what update_endpoint returns; they are filled
// later, as the refused ftp address in FindUpdateAsksTheServersEndpoint shows.
const std::string kPath = "/updates/{{target}}/{{arch}}/{{current_version}}";
// The fixed start of the refusal text. What follows is the URL parser's own wording, so the tests
// compare the start and not the whole.
const std::string kMade = "the update address could not be made from the server address: ";

TEST(UpdateEndpoint, IsTheServerAddressWithoutTrailingSlashesAndTheTemplate) {
    struct Case {
        std::string server;
        std::string endpoint; // empty: refused
    } cases[] = {
        {"https://relay.example", "https://relay.example" + kPath},
        {"https://relay.example/", "https://relay.example" + kPath},
        {"https://relay.example///", "https://relay.example" + kPath},
        {"http://127.0.0.1:8080/base//", "http://127.0.0.1:8080/base" + kPath},
        {"not a url", ""},
        {"relay.example", ""},
        {"", ""},
        {"///", ""},
    };
    // Every slash at the end goes but an inner path stays, so ".../base//" gives
    // ".../base/updates/...". An address made of slashes alone is refused just like an empty one.
    for (const Case &c : cases) {
        auto made = updates::update_endpoint(c.server);
        if (c.endpoint.empty()) {
            ASSERT_FALSE(made) << c.server << " gave " << *made;
            EXPECT_TRUE(made.error().starts_with(kMade)) << made.error();
            EXPECT_GT(made.error().size(), kMade.size()) << "the parser's text follows";
        } else {
            ASSERT_TRUE(made) << c.server << ": " << made.error();
            EXPECT_EQ(*made, c.endpoint);
        }
    }
}

TEST(UpdateView, WritesItsKeysInOrderAndLeavesOutWhatIsAbsent) {
    // The exact text is compared, so this fixes the key order and the compact form as well as the
    // values. An absent value drops its key; it is not written as null.
    EXPECT_EQ(updates::to_json({"0.1.0", {}, {}}).dump(), R"({"current":"0.1.0"})");
    EXPECT_EQ(updates::to_json({"0.1.0", "0.2.0", {}}).dump(),
              R"({"current":"0.1.0","available":"0.2.0"})");
    EXPECT_EQ(updates::to_json({"0.1.0", "0.2.0", "Faster."}).dump(),
              R"({"current":"0.1.0","available":"0.2.0","notes":"Faster."})");
}

// The members are static because the tests share one app with one check thread, whose clock
// position and last announced version carry over from test to test.
class Updates : public ::testing::Test {
protected:
    static app_test::GatedClock *gate;
    static app_fixture::App *app;
    static test_support::TempDir *dir;
    static app_test::Dunst *dunst;
    static std::unique_ptr<test_support::RelayProcess> relay;

    static void SetUpTestSuite() {
        gate = new app_test::GatedClock(0, 0);
        dir = new test_support::TempDir();
        // The hook has to be in place before App::get(), so that start-up uses these starters: no
        // change loop, and update checks that wait on the gated clock. The gate must therefore
        // exist before this line as well.
        app_fixture::App::before_setup([](lib::Shell &shell) {
            shell.later.spawn_change_loop = nullptr;
            shell.later.spawn_update_checks = [](lib::Shell &s) {
                updates::spawn_checks(s, gate->clock().sleep);
            };
        });
        app = &app_fixture::App::get();
        // When the app did not start, relay and dunst stay null. SetUp asserts started() before it
        // touches either, so each test then fails with the app's own failure text.
        if (!app->started())
            return;
        std::filesystem::create_directories(dir->path() / "updates");
        relay = std::make_unique<test_support::RelayProcess>(
            QUENDAL_RELAY_PATH,
            std::vector<std::string>{"--updates", (dir->path() / "updates").string()});
        dunst = new app_test::Dunst("full");
    }

    static void TearDownTestSuite() {
        // The relay goes before the folder it serves. The gate and the app are left in place,
        // since the check thread goes on using both until the program exits.
        relay.reset();
        delete dunst;
        dunst = nullptr;
        delete dir; // the relay's releases, which no one reads once it is gone
        dir = nullptr;
    }

    void SetUp() override {
        ASSERT_TRUE(app->started()) << app->failure();
        ASSERT_NE(relay->port(), 0);
        // Dunst is started by the first test that finds it not running and is left running for the
        // next one.
        if (!dunst->running()) {
            ASSERT_TRUE(dunst->start());
        }
    }

    // Takes the same mutex under which the check thread copies the address, so a change counts
    // from the next check on.
    static void set_server(const std::string &server) {
        auto &account = *app->shell().state->account;
        std::lock_guard lock(account.mutex);
        account.inner.server = server;
    }

    // Signs with the build key, which the program accepts as its built-in one. A failed ASSERT
    // here returns from this helper only; the calling test is marked as failed but runs on.
    static void publish(const std::string &version, std::optional<std::string> notes = {}) {
        ASSERT_TRUE(update_test::publish(
            dir->path() / "updates",
            {version, {{"quendal-app", bytes("program " + version)}}, std::move(notes)},
            update_test::build_key()));
    }

    // Gives the whole history and not just what is new, so the expected lists in the tests grow:
    // first {ready2}, later {ready2, ready3}.
    static std::vector<std::pair<std::string, std::string>> shown() {
        std::vector<std::pair<std::string, std::string>> out;
        for (const app_test::Shown &s : dunst->history())
            out.emplace_back(s.summary, s.body);
        return out;
    }
};

app_test::GatedClock *Updates::gate = nullptr;
app_fixture::App *Updates::app = nullptr;
test_support::TempDir *Updates::dir = nullptr;
app_test::Dunst *Updates::dunst = nullptr;
std::unique_ptr<test_support::RelayProcess> Updates::relay;

// Runs first, while the check task still waits for its first check.
TEST_F(Updates, FindUpdateAsksTheServersEndpoint) {
    // A relay and folder of its own keep the 0.2.0 release made below away from the suite's relay,
    // where the next test first expects to find nothing newer.
    test_support::TempDir own;
    test_support::RelayProcess other(QUENDAL_RELAY_PATH,
                                     std::vector<std::string>{"--updates", own.path().string()});
    ASSERT_NE(other.port(), 0);
    lib::Shell &shell = app->shell();

    auto found = updates::find_update(shell, other.base());
    ASSERT_TRUE(found) << found.error();
    // No update is a success that holds an empty optional, which differs from a failed check,
    // where `found` itself holds an error.
    EXPECT_FALSE(*found);
    EXPECT_EQ(updates::to_json({shell.config.package.version, {}, {}}).dump(),
              R"({"current":"0.1.0"})");

    ASSERT_TRUE(update_test::publish(own.path(), {"0.2.0", {{"quendal-app", bytes("p")}}, "Notes."},
                                     update_test::build_key()));
    // The release was written while the relay was already running, so this also shows that no
    // restart is needed. The added slashes must not change the endpoint.
    found = updates::find_update(shell, other.base() + "//");
    ASSERT_TRUE(found) << found.error();
    ASSERT_TRUE(*found);
    EXPECT_EQ((*found)->version, "0.2.0");
    EXPECT_EQ((*found)->notes, "Notes.");
    EXPECT_EQ((*found)->current_version, "0.1.0");
    // The built-in key is the test build's, so the offered files check out.
    auto files = (*found)->download({}, {});
    ASSERT_TRUE(files) << files.error().text();

    found = updates::find_update(shell, "not a url");
    ASSERT_FALSE(found);
    EXPECT_TRUE(found.error().starts_with(kMade)) << found.error();
    // This address can be made into an endpoint, so the error is not the kMade one. It comes a
    // step later and shows the template filled with target, arch and version.
    found = updates::find_update(shell, "ftp://127.0.0.1");
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error(), "the update address was refused: ftp://127.0.0.1/updates/linux/" +
                                 std::string(desktop::update_arch()) +
                                 "/0.1.0 is not an http or https address");
    found = updates::find_update(shell, "http://127.0.0.1:1");
    ASSERT_FALSE(found);
    EXPECT_TRUE(found.error().starts_with("could not check for updates: ")) << found.error();

    // The key is shared shell state. It is put back right after the call and before any ASSERT,
    // because a failed ASSERT leaves the test at once and would leave "x" in place for the later
    // checks.
    const std::string key = shell.updater.pubkey;
    shell.updater.pubkey = "x";
    found = updates::find_update(shell, other.base());
    shell.updater.pubkey = key;
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error(),
              "the updater could not start: the update key is not a minisign public key: it is "
              "not base64 text");
}

TEST_F(Updates, TheChecksAnnounceEachNewerVersionOnce) {
    const auto now = gate->clock().now;
    const auto start = now();
    // The time from the start to the n-th check: checks(1) is 60 s, checks(2) is 60 + 21600 =
    // 21660 s, and checks(9) is 60 + 8 * 21600 = 172860 s. This holds only if no earlier test has
    // moved the clock.
    auto checks = [&](int n) { return 60s + (n - 1) * 21'600s; };
    using Notes = std::vector<std::pair<std::string, std::string>>;
    const std::pair<std::string, std::string> ready2{
        "quendal", "quendal 0.2.0 is ready; update it in Settings"};
    const std::pair<std::string, std::string> ready3{
        "quendal", "quendal 0.3.0 is ready; update it in Settings"};
    set_server(relay->base());

    // Nothing newer (204), then only the running version in the folder: nothing is shown.
    ASSERT_TRUE(gate->run(1));
    EXPECT_EQ(now() - start, checks(1)) << "the first check comes after 60 s";
    EXPECT_EQ(shown(), Notes{});
    publish("0.1.0");
    ASSERT_TRUE(gate->run(1));
    EXPECT_EQ(now() - start, checks(2)) << "the next one 6 hours later";
    EXPECT_EQ(shown(), Notes{});

    // Failed checks show nothing, and the checks go on.
    publish("0.2.0", "Faster start.");
    // 0.2.0 is already published here, so the silence of the next two checks comes from the
    // failures and not from a lack of releases.
    set_server("not a url");
    ASSERT_TRUE(gate->run(1));
    set_server("http://127.0.0.1:1");
    ASSERT_TRUE(gate->run(1));
    EXPECT_EQ(shown(), Notes{});

    set_server(relay->base() + "/");
    ASSERT_TRUE(gate->run(1));
    // The failed checks did not mark 0.2.0 as announced, so the first good one shows it. The
    // release notes are not part of the message.
    EXPECT_EQ(shown(), Notes{ready2});
    ASSERT_TRUE(gate->run(2));
    EXPECT_EQ(shown(), Notes{ready2}) << "the same version is announced once";

    publish("0.3.0");
    ASSERT_TRUE(gate->run(1));
    EXPECT_EQ(shown(), (Notes{ready2, ready3}));
    ASSERT_TRUE(gate->run(1));
    EXPECT_EQ(shown(), (Notes{ready2, ready3}));
    // The run() counts above add up to nine: five single checks up to the first notice, then two,
    // one and one.
    EXPECT_EQ(now() - start, checks(9));
}

} // namespace
