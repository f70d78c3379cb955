// Starting over on a fresh computer B after a real browser sign-in of Ann, whose account was made
// on computer A: B has its own profile folder, store and Secret Service item and talks to the
// stand-in relay's /account/reset, /devices, sign-in and key packages. The backup check reads a
// temporary HOME's .dropbox/info.json.
#include "app/commands/account/start_over.h"

#include "app/commands/account/delete_account.h"
#include "app/commands/rooms/room_list.h"
#include "app/testing/computer_fixture.h"
#include "core/records/json.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using computer_fixture::changed_events;
using computer_fixture::Computer;

// A loopback port that passes every connection on to another port, byte for byte; while held,
// new connections wait before they are passed on.
class GatedForwarder {
public:
    // If any of the socket calls fails, the constructor returns early with port_ still 0 and no
    // accepting thread, which is why the destructor checks joinable() and listen_ before it uses
    // either.
    explicit GatedForwarder(std::uint16_t to) : to_(to) {
        listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
        // Binding to port 0 lets the kernel pick a free port, and getsockname then writes the
        // chosen one back into addr. It arrives in network byte order, hence the ntohs below.
        sockaddr_in addr = loopback(0);
        socklen_t len = sizeof addr;
        if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr *>(&addr), len) != 0 ||
            ::listen(listen_, 16) != 0 ||
            ::getsockname(listen_, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
            return;
        port_ = ntohs(addr.sin_port);
        accepting_ = std::thread([this] { accept_loop(); });
    }
    // The order matters: stop_ is set before open() wakes the held pumps, and the accepting thread
    // is joined before pumps_ is walked, since that thread may still be adding to the vector. The
    // listening socket is closed last, when nobody polls it any more.
    ~GatedForwarder() {
        stop_ = true;
        open();
        if (accepting_.joinable())
            accepting_.join();
        for (auto &t : pumps_)
            t.join();
        if (listen_ >= 0)
            ::close(listen_);
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    void hold() {
        std::lock_guard lock(m_);
        held_ = true;
    }
    // The flag changes under the mutex, so a pump that has just tested held_ cannot miss the
    // wake-up that follows.
    void open() {
        {
            std::lock_guard lock(m_);
            held_ = false;
        }
        cv_.notify_all();
    }
    // Counts the connections that were accepted but not yet passed on. A test polls this to learn
    // that a request has really reached the gate.
    int waiting() {
        std::lock_guard lock(m_);
        return waiting_;
    }

private:
    static sockaddr_in loopback(std::uint16_t port) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port);
        return addr;
    }
    void accept_loop() {
        while (!stop_) {
            pollfd p{listen_, POLLIN, 0};
            // The 50 ms limit brings the loop back to its stop_ test even when nobody connects. A
            // bare accept() would block there and the destructor's join would never return.
            if (::poll(&p, 1, 50) != 1)
                continue;
            int c = ::accept(listen_, nullptr, nullptr);
            if (c >= 0)
                pumps_.emplace_back([this, c] { pump(c); });
        }
    }
    // Runs on its own thread for each connection and owns the socket c, which it closes on every
    // path, including when the far side cannot be reached.
    void pump(int c) {
        {
            std::unique_lock lock(m_);
            ++waiting_;
            // stop_ is part of the condition so that shutting down also frees a held connection.
            // The wait gives up the mutex, so waiting(), hold() and open() still work meanwhile.
            cv_.wait(lock, [&] { return !held_ || stop_; });
            --waiting_;
        }
        // The far side is dialled only after the gate has let the connection through, so while it
        // is held the target port sees nothing of it.
        int r = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr = loopback(to_);
        if (r >= 0 && ::connect(r, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0) {
            char buffer[16384];
            bool open = true;
            while (open && !stop_) {
                pollfd p[2] = {{c, POLLIN, 0}, {r, POLLIN, 0}};
                if (::poll(p, 2, 50) <= 0)
                    continue;
                for (int i = 0; i < 2 && open; ++i) {
                    // A hang-up or an error is read as well: read() then gives 0 or -1 once the
                    // remaining bytes are taken, and that ends the loop.
                    if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR)))
                        continue;
                    const int from = i == 0 ? c : r, to = i == 0 ? r : c;
                    const ssize_t n = ::read(from, buffer, sizeof buffer);
                    // The end of either direction ends both, as the two sockets are closed
                    // together after the loop.
                    open = n > 0;
                    // write() may take fewer bytes than offered, so the rest is sent again from
                    // where it stopped. With n = 10000 and a first write of 4096, the next one
                    // offers 5904 bytes starting at offset 4096.
                    for (ssize_t sent = 0; open && sent < n;) {
                        const ssize_t w = ::write(to, buffer + sent, n - sent);
                        open = w > 0;
                        sent += w > 0 ? w : 0;
                    }
                }
            }
        }
        if (r >= 0)
            ::close(r);
        ::close(c);
    }

    std::uint16_t to_, port_ = 0;
    int listen_ = -1;
    std::atomic<bool> stop_{false};
    std::mutex m_;
    std::condition_variable cv_;
    bool held_ = false;
    int waiting_ = 0;
    std::thread accepting_;
    std::vector<std::thread> pumps_; // only the accepting thread adds to it
};

// Turns either outcome into one string, so a single EXPECT_EQ covers it. A success gets the prefix
// "answer ", so a call that should have been refused shows up as a mismatch together with what it
// returned.
std::string text_of(const dispatcher::Result &r) {
    return r ? "answer " + r->dump() : r.error().text();
}

// Each test gets a new relay, Ann's account made by computer a, and computer b signed in as Ann
// but not yet linked. The tests act on b and read the outcome from its store, its status, the
// recorded events and the requests the relay kept.
class StartingOver : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(computer_fixture::secret_service(), "") << "the Secret Service did not start";
        auto &browser = app_test::TestBrowser::get();
        // Drops any addresses still queued in the shared browser, without waiting, so that the
        // sign-ins below do not pick up one from an earlier test.
        while (browser.next_url(0ms)) {
        }
        relay = sign_in_fixture::start_relay();
        ASSERT_NE(relay->port(), 0);
        base = relay->base();
        a = computer_fixture::computer(base);
        computer_fixture::make_account(*a, "ann", "ann.101", "Ann");
        // Only the person part of A's identity is kept. The tests build full identities from it as
        // ann + "/" + a computer's half.
        ann = std::string(commands::person_of(a->identity().value_or("")));
        b = signed_in_b();
        desktop::clear_recorded_events();
    }

    // A fresh computer with the pending link of Ann's browser sign-in.
    std::unique_ptr<Computer> signed_in_b() {
        auto c = computer_fixture::computer(base);
        auto logged_in = computer_fixture::log_in(*c, "ann");
        EXPECT_TRUE(logged_in) << logged_in.error().text();
        EXPECT_TRUE(c->inner().pending_link) << "the sign-in left no pending link";
        // Fixing the half makes the new identity predictable: the tests expect exactly ann +
        // "/anns-laptop-0a1b2c".
        c->inner().generated_half = "anns-laptop-0a1b2c";
        desktop::clear_recorded_events(); // the login's own "changed"
        return c;
    }

    dispatcher::Result start_over(Computer &c) {
        return commands::start_over(*c.app, c.keys.get());
    }

    // Runs f while the account mutex is held, because a command may be using the same state from
    // another thread. An ASSERT inside f returns from f alone; the test itself carries on after
    // it.
    template <class F> auto with(Computer &c, F f) {
        std::lock_guard lock(c.app->account->mutex);
        return f(c.inner());
    }

    // The body of the last /account/reset the relay got; empty when none came.
    std::string last_reset() {
        auto last = sign_in_fixture::last_request(base, "/account/reset");
        return last.is_object() ? last["body"].get<std::string>() : std::string();
    }

    // Declared before the computers, so it is destroyed after them and the relay is still there
    // while they shut down.
    std::unique_ptr<test_support::RelayProcess> relay;
    std::string base, ann;
    std::unique_ptr<Computer> a, b;
};

TEST_F(StartingOver, ARefusedResetStopsHalfwayAndTheRetrySendsTheSameKeyAndFinishes) {
    // The test sets the refusal once and never lifts it, so the second attempt relies on it
    // covering a single reset.
    auto r = sign_in_fixture::post(base, "/test/account-reset-refusal", {{"reason", "not today"}});
    ASSERT_EQ(r.status, 200) << r.body;

    EXPECT_EQ(text_of(start_over(*b)),
              "the server refused: the server answered 403 Forbidden: not today");
    // Saved now because last_reset() gives only the latest request, and the retry will replace it.
    const std::string first = last_reset();
    std::string key;
    with(*b, [&](state::Inner &i) {
        ASSERT_TRUE(i.client) << i.store_failure.value_or("") << " (the account reopened)";
        EXPECT_FALSE(i.store_failure);
        EXPECT_FALSE(i.linking);
        EXPECT_FALSE(i.signed_in);
        EXPECT_FALSE(i.connected);
        EXPECT_TRUE(i.pending_link);
        // The refused attempt leaves three things for the retry: the mark in the store, the
        // account key and the pending link. Without the link, the next call would be turned away
        // for lack of a login.
        EXPECT_TRUE(i.client->store().start_over_pending().value());
        auto held = i.client->store().account_key_public().value();
        ASSERT_TRUE(held) << "the new key stays";
        key = commands::hex(*held);
    });
    // Compares the whole body, so the request must hold the public key in hex and nothing else.
    EXPECT_EQ(first, ::json::write(::json::Sorted{{"accountKey", key}}));
    auto status = computer_fixture::status(*b);
    EXPECT_EQ(status["stage"], "link");
    EXPECT_EQ(status["startOverPending"], true) << status.dump();
    EXPECT_EQ(changed_events(), 0u);

    // Sets the flag by hand so that its absence after the finish means something. Without this
    // line the later check would pass even if starting over left the settings alone.
    ASSERT_TRUE(state::write_restore_unfinished(b->dir.path(), true));
    auto finished = start_over(*b);
    ASSERT_TRUE(finished) << finished.error().text();
    EXPECT_TRUE(finished->is_null());
    EXPECT_EQ(last_reset(), first) << "the retry sends the same key";
    auto reset = sign_in_fixture::last_request(base, "/account/reset");
    EXPECT_EQ(reset["headers"]["quendal-protocol"], "1");
    EXPECT_TRUE(reset["headers"]["authorization"].get<std::string>().starts_with("Bearer "));

    EXPECT_EQ(computer_fixture::status(*b)["stage"], "ready");
    auto settings = state::read_settings(b->dir.path());
    ASSERT_TRUE(settings) << settings.error();
    EXPECT_FALSE(settings->contains("restoreUnfinished")) << settings->dump();
    EXPECT_EQ(changed_events(), 1u);
    with(*b, [&](state::Inner &i) {
        EXPECT_FALSE(i.pending_link);
        EXPECT_FALSE(i.status_message);
        EXPECT_FALSE(i.linking);
        EXPECT_TRUE(i.signed_in);
        EXPECT_TRUE(i.connected);
        ASSERT_TRUE(i.client);
        EXPECT_FALSE(i.client->store().start_over_pending().value());
        // The outer star opens the store's result and the inner one the optional key. The key must
        // be the one from the refused attempt, not a second one.
        EXPECT_EQ(commands::hex(**i.client->store().account_key_public()), key);
        const std::string me = ann + "/anns-laptop-0a1b2c";
        EXPECT_EQ(b->identity().value_or(""), me);
        // Asks the relay rather than the local store, which shows that the finished start-over
        // published key packages under the new identity: two for single use and one of last
        // resort.
        auto packages = i.client->request("keyPackages", {{"identity", me}});
        ASSERT_TRUE(packages) << packages.error().message();
        EXPECT_EQ(packages->ok_value.dump(), R"({"lastResort":true,"singleUse":2})");
    });

    // The old computer's device left the account; a finished start-over cannot run again.
    EXPECT_EQ(text_of(start_over(*b)), "no login is waiting to be started over; log in first");
}

TEST_F(StartingOver, AFailureAfterTheIdentityWasMadeKeepsItAndTheNextAttemptMakesNoOther) {
    // Only the next request to /devices fails. The identity is already in the store by then, which
    // makes this a later stopping point than the refused reset above.
    sign_in_fixture::answer_next(base, "/devices", 500, R"({"error":"the directory is down"})");
    EXPECT_EQ(text_of(start_over(*b)),
              "the server refused: the server answered 500 Internal Server Error: the directory "
              "is down");
    std::string identity, signature;
    with(*b, [&](state::Inner &i) {
        ASSERT_TRUE(i.client) << i.store_failure.value_or("");
        auto held = i.client->store().identity().value();
        ASSERT_TRUE(held);
        identity = held->first;
        // Both halves of the stored pair are noted. Comparing the name alone would not reveal an
        // identity made afresh under the same name.
        signature = commands::hex(held->second);
        EXPECT_TRUE(i.client->store().start_over_pending().value());
        EXPECT_TRUE(i.pending_link);
    });
    EXPECT_EQ(identity, ann + "/anns-laptop-0a1b2c");
    EXPECT_EQ(computer_fixture::status(*b)["startOverPending"], true);

    // This run's own half would make another identity; the stored one is kept.
    with(*b, [](state::Inner &i) { i.generated_half = "other-half-0d0e0f"; });
    auto finished = start_over(*b);
    ASSERT_TRUE(finished) << finished.error().text();
    with(*b, [&](state::Inner &i) {
        auto held = i.client->store().identity().value();
        ASSERT_TRUE(held);
        EXPECT_EQ(held->first, identity);
        EXPECT_EQ(commands::hex(held->second), signature);
    });
    EXPECT_EQ(computer_fixture::status(*b)["stage"], "ready");
}

// Each case puts one thing into an otherwise fresh store and expects its own refusal, with the
// key, the mark and the pending link left as they were.
TEST_F(StartingOver, AStoreThatIsNotEmptyIsRefusedWithoutAKeyOrTheRelay) {
    struct Case {
        std::string what, text;
    };
    const Case cases[] = {
        {"identity", "refused: this store is not empty; finish the restore or start with an empty "
                     "store"},
        {"account key", "refused: this store already has an account key; it cannot start over"},
        {"room", "refused: this store holds a room; finish the restore or start with an empty "
                 "store"},
        {"another person", "this computer is already set up for a different person"},
    };
    for (const Case &c : cases) {
        // The first case uses up the fixture's b, which is null from then on; the later cases each
        // sign in a new computer.
        auto computer = c.what == "identity" ? std::move(b) : signed_in_b();
        // Stays empty except in the account key case, so the comparison below means "still no key"
        // for the others and "still the same key" for that one.
        std::optional<std::string> key_before;
        with(*computer, [&](state::Inner &i) {
            store::Store &s = i.client->store();
            if (c.what == "identity") {
                // The identity belongs to Ann herself, so the refusal is about the store not being
                // empty. The last case uses 32 letters c as the person instead and gets the other
                // text.
                ASSERT_TRUE(s.create_identity(ann + "/desk-0a0b0c"));
            } else if (c.what == "account key") {
                key_before = commands::hex(s.create_account_key().value());
            } else if (c.what == "room") {
                // The row is written straight into the table, so the store holds a room but
                // neither an identity nor an account key.
                ASSERT_TRUE(s.conn().exec("INSERT INTO rooms (id, name) VALUES ('r1', 'r1')"));
            } else {
                ASSERT_TRUE(s.create_identity(std::string(32, 'c') + "/desk-0a0b0c"));
            }
        });
        EXPECT_EQ(text_of(start_over(*computer)), c.text) << c.what;
        with(*computer, [&](state::Inner &i) {
            ASSERT_TRUE(i.client) << c.what << ": " << i.store_failure.value_or("");
            EXPECT_FALSE(i.client->store().start_over_pending().value()) << c.what;
            auto held = i.client->store().account_key_public().value();
            EXPECT_EQ(held ? std::optional(commands::hex(*held)) : std::nullopt, key_before)
                << c.what << ": no key is made";
            EXPECT_TRUE(i.pending_link) << c.what;
            EXPECT_FALSE(i.linking) << c.what;
        });
    }
    EXPECT_EQ(last_reset(), "") << "the relay was not asked";
    EXPECT_EQ(changed_events(), 0u);
}

TEST_F(StartingOver, RefusalsBeforeTheStoreIsTakenLeaveEverythingAsItWas) {
    with(*b, [](state::Inner &i) { i.backup_running = true; });
    EXPECT_EQ(text_of(start_over(*b)), "a backup is running; try again in a moment");
    // The backup flag has to be cleared first, since it is answered before the person is looked
    // at. The link itself stays and loses only its person, which gives a different refusal from
    // having no link.
    with(*b, [](state::Inner &i) {
        i.backup_running = false;
        i.pending_link->person.clear();
    });
    EXPECT_EQ(text_of(start_over(*b)), "the login did not name a person");
    with(*b, [&](state::Inner &i) {
        EXPECT_TRUE(i.client);
        EXPECT_TRUE(i.pending_link);
        EXPECT_FALSE(i.client->store().start_over_pending().value());
    });
    // After a restart the pending link is gone.
    b->restart();
    EXPECT_EQ(text_of(start_over(*b)), "no login is waiting to be started over; log in first");
    EXPECT_EQ(last_reset(), "");
}

// The gate stops the first start-over in the middle of its reset, at a point where it has taken
// the store out of the shared state, and the other commands are tried against that state.
TEST_F(StartingOver, ASecondStartOverIsRefusedWhileTheFirstRunsWithoutTheStore) {
    GatedForwarder gate(relay->port());
    // Only B's own requests go through the gate; the fixture's helpers keep talking to the relay
    // directly through base.
    with(*b, [&](state::Inner &i) { i.server = gate.base(); });
    gate.hold();
    // The async policy forces a separate thread. A deferred call would not begin until
    // first.get(), and no connection would ever arrive at the gate.
    auto first = std::async(std::launch::async,
                            [&] { return commands::start_over(*b->app, b->keys.get()); });
    // The time limit turns a reset that never arrives into a failed check below instead of an
    // endless loop.
    const auto until = Clock::now() + 20s;
    while (gate.waiting() == 0 && Clock::now() < until)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(gate.waiting(), 1) << "the reset waits at the gate";

    // This runs on the test's own thread with the gate still shut, so it has to be refused from
    // local state; a request to the relay would be held as well.
    EXPECT_EQ(text_of(start_over(*b)),
              "this computer is already linking or starting over; wait for it to finish");
    EXPECT_EQ(text_of(commands::delete_account(*b->app, "google")),
              "this computer is already linking or starting over; wait for it to finish");
    auto status = computer_fixture::status(*b);
    EXPECT_EQ(status["stage"], "link");
    EXPECT_EQ(status["message"], "linking this computer to your account…");
    // The client is out of the shared state while the first attempt works with it, so commands
    // that need the store report it as not open.
    EXPECT_EQ(text_of(commands::rooms(*b->app->account)), "the local store is not open");

    // Must come before first.get(), which waits for a reset that cannot go on while the gate is
    // shut.
    gate.open();
    auto done = first.get();
    ASSERT_TRUE(done) << done.error().text();
    EXPECT_EQ(computer_fixture::status(*b)["stage"], "ready");
    EXPECT_EQ(changed_events(), 1u);
    // The connection through the gate ends with it.
    with(*b, [](state::Inner &i) { i.client.reset(); });
}

TEST_F(StartingOver, SettingsThatCannotBeWrittenStillLeaveTheNewClientInstalled) {
    // Makes the settings file unreadable as JSON, so clearing the restore flag fails. That step
    // comes after the relay's part, so the answer is an error although the account has already
    // been started over.
    std::ofstream(b->dir.path() / "app.json", std::ios::trunc) << "{ not json";
    auto answer = start_over(*b);
    ASSERT_FALSE(answer);
    EXPECT_TRUE(answer.error().text().starts_with(
        "you started over, but the app's restore setting could not be cleared: "))
        << answer.error().text();
    // The event is still sent once despite the error, because the state did change.
    EXPECT_EQ(changed_events(), 1u);
    with(*b, [](state::Inner &i) {
        ASSERT_TRUE(i.client);
        EXPECT_TRUE(i.signed_in);
        EXPECT_TRUE(i.connected);
        EXPECT_FALSE(i.pending_link);
        EXPECT_FALSE(i.client->store().start_over_pending().value());
    });
}

// ---- the backup check ----

// The listing the check is given here: backups are the subfolders of "quendal-backup" that hold
// a "head"; the folders asked are noted.
struct Listing {
    std::vector<fs::path> asked;
    // The returned function keeps a pointer to this Listing, so the Listing must outlive the check
    // that calls it. Folders are noted in the order they are asked.
    commands::BackupCount count() {
        return [this](const fs::path &folder) {
            asked.push_back(folder);
            std::size_t n = 0;
            std::error_code ec;
            // A folder without "quendal-backup" sets ec at once, so the loop does not run and the
            // count is 0 rather than an exception. After make_backup() the count is 1.
            for (fs::directory_iterator it(folder / "quendal-backup", ec), end; !ec && it != end;
                 it.increment(ec))
                n += fs::is_regular_file(it->path() / "head", ec);
            return n;
        };
    }
};

void make_backup(const fs::path &folder) {
    fs::create_directories(folder / "quendal-backup" / "laptop-0a0b0c0d0e0f");
    std::ofstream(folder / "quendal-backup" / "laptop-0a0b0c0d0e0f" / "head") << "sealed";
}

// Points HOME at an empty temporary folder, so the Dropbox settings of whoever runs the tests
// cannot affect the result.
class StartOverCheck : public ::testing::Test {
protected:
    void SetUp() override {
        // Saving comes before the first ASSERT because TearDown also runs when SetUp fails, and it
        // must then have the real values to put back.
        for (const char *name : {"HOME", "APPDATA", "LOCALAPPDATA"})
            if (const char *v = std::getenv(name))
                saved.emplace_back(name, v);
        ASSERT_EQ(computer_fixture::secret_service(), "") << "the Secret Service did not start";
        ::setenv("HOME", home.path().c_str(), 1);
        ::unsetenv("APPDATA");
        ::unsetenv("LOCALAPPDATA");
        c = computer_fixture::computer("http://127.0.0.1:9");
    }
    void TearDown() override {
        ::unsetenv("HOME");
        // Only variables that were set before are restored. One that was missing stays unset
        // instead of turning into an empty string.
        for (const auto &[name, value] : saved)
            ::setenv(name.c_str(), value.c_str(), 1);
    }
    // Writes the file in the form {"personal":{"path":"/some/folder"}}. The folder itself is not
    // created here, so a test that needs it makes it first.
    void dropbox_names(const fs::path &folder) {
        fs::create_directories(home.path() / ".dropbox");
        std::ofstream(home.path() / ".dropbox" / "info.json")
            << ::json::write(::json::Sorted{{"personal", {{"path", folder.string()}}}});
    }
    void choose(const fs::path &folder) {
        std::lock_guard lock(c->app->account->mutex);
        c->inner().restore_choice = folder.string();
    }

    std::vector<std::pair<std::string, std::string>> saved;
    test_support::TempDir home, folders;
    std::unique_ptr<Computer> c;
};

TEST_F(StartOverCheck, WithoutDropboxOrAChosenFolderThereIsNoBackup) {
    Listing listing;
    auto answer = commands::start_over_check(*c->app, listing.count());
    ASSERT_TRUE(answer) << answer.error().text();
    EXPECT_EQ(*answer, false);
    // With no folder to look in, the listing must not be called at all, not merely return 0.
    EXPECT_TRUE(listing.asked.empty());
}

TEST_F(StartOverCheck, AChosenFolderIsListedBesideTheDropboxPlaces) {
    const fs::path dropbox = folders.path() / "Dropbox", chosen = folders.path() / "usb";
    fs::create_directories(dropbox);
    dropbox_names(dropbox);
    make_backup(chosen);
    choose(chosen);
    Listing listing;
    auto answer = commands::start_over_check(*c->app, listing.count());
    ASSERT_TRUE(answer) << answer.error().text();
    EXPECT_EQ(*answer, true);
    // Dropbox holds nothing yet and counts 0, so the true answer comes from the chosen folder,
    // which is asked second.
    EXPECT_EQ(listing.asked, (std::vector<fs::path>{dropbox, chosen}));

    // A backup in Dropbox: the chosen folder is still looked at.
    make_backup(dropbox);
    // Now the counts are the other way round, 1 in Dropbox and 0 in the removed folder. Seeing
    // both in the list shows that the check does not stop at the first backup it finds.
    fs::remove_all(chosen);
    Listing again;
    answer = commands::start_over_check(*c->app, again.count());
    ASSERT_TRUE(answer) << answer.error().text();
    EXPECT_EQ(*answer, true);
    EXPECT_EQ(again.asked, (std::vector<fs::path>{dropbox, chosen}));
}

TEST_F(StartOverCheck, AChosenFolderThatVanishedHoldsNoBackup) {
    choose(folders.path() / "gone");
    Listing listing;
    auto answer = commands::start_over_check(*c->app, listing.count());
    ASSERT_TRUE(answer) << answer.error().text();
    EXPECT_EQ(*answer, false);
}

TEST_F(StartOverCheck, AnUnreadableInfoJsonOrNoListingFailsWithItsText) {
    fs::create_directories(home.path() / ".dropbox");
    // The text breaks off after the colon, so the file exists but does not parse. That has to be
    // an error, unlike a missing file, which simply means there is no Dropbox folder.
    std::ofstream(home.path() / ".dropbox" / "info.json") << "{\"personal\":";
    Listing listing;
    auto answer = commands::start_over_check(*c->app, listing.count());
    ASSERT_FALSE(answer);
    // Only the beginning is compared, because the rest of the text is the parser's own wording.
    EXPECT_TRUE(answer.error().text().starts_with(
        "the Dropbox folder could not be read: info.json is not JSON: "))
        << answer.error().text();
    // The broken info.json is still in place here, so this also shows that a missing listing is
    // reported ahead of the unreadable file.
    EXPECT_EQ(text_of(commands::start_over_check(*c->app, {})),
              "this build cannot look for backups yet");
}

} // namespace
