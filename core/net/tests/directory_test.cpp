// Publishing devices and key packages, and directory look-ups with key pinning, on the stand-in
// relay: each device a real store signed in through the relay's test provider.
#include "core/net/directory.h"
#include "core/net/login.h"
#include "core/net/net.h"
#include "core/net/own_store.h"
#include "core/records/vouch.h"
#include "core/store/keys.h"
#include "core/store/store.h"
#include "core/store/wallclock.h"
#include "core/testing/relay_process.h"
#include "core/testing/test_support.h"
#include "crypto/encoding.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <thread>

namespace {

using namespace std::chrono_literals;
using test_support::RelayProcess;
using test_support::TempDir;
using Bytes = std::vector<std::uint8_t>;

// Milliseconds since the epoch from the system clock, not from the replaceable test clock.
std::int64_t real_now() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// For comparing answers as JSON values, so spacing in the expected text does not matter.
json::Sorted object(std::string_view text) {
    return json::Sorted::parse(text);
}

// A person signed up through the relay's test provider, with one store per device.
struct Person {
    // From signing up with the first device; the later devices are published with it too.
    login::Session session;
    std::vector<std::string> files; // one store file per device
};

// Each test gets its own relay process, store directory and frozen clock. sign_up() prepares
// people and closes their stores again; client() then reopens a store by its file name.
class Directory : public ::testing::Test {
protected:
    // Declared first and so destroyed last, after the relay.
    TempDir dir;
    std::unique_ptr<RelayProcess> relay;
    // Read once and then held still, so recorded times can be compared exactly. It starts at the
    // real time because the relay checks key packages against the real clock.
    std::int64_t now = real_now();
    // A map keeps its elements in place, so a reference from sign_up() stays valid while further
    // people are added.
    std::map<std::string, Person> people;

    void SetUp() override {
        wallclock::set_clock_for_tests([this] { return now; });
        relay = std::make_unique<RelayProcess>(QUENDAL_RELAY_PATH,
                                               std::vector<std::string>{"--test-ops"});
        // A fatal failure here keeps the test body from running against a relay that is not there.
        ASSERT_NE(relay->port(), 0);
    }
    // The clock function refers to this fixture, so it must be taken out before the fixture is
    // destroyed.
    void TearDown() override { wallclock::set_clock_for_tests({}); }

    // Signs `name` up (nickname name.123) and makes stores for its devices, each with an
    // identity and the person's account key, published to the directory with the session.
    Person &sign_up(const std::string &name, std::vector<std::string> devices) {
        auto begun = login::start_test(relay->base(), name);
        EXPECT_TRUE(begun) << begun.error().message();
        auto result = login::wait(std::move(begun->started), begun->verifier);
        EXPECT_TRUE(result) << result.error().message();
        // The name must be new to the relay: std::get throws if the sign-in ended in anything but
        // a sign-up.
        auto &signup = std::get<login::LoginResult::Signup>(result->value);

        // Empty until the first device has made the account key, then carries the secret to the
        // other devices.
        std::optional<crypto::Secret> account;
        Person p;
        for (const auto &device : devices) {
            const std::string file = name + "-" + device + ".db";
            auto st = store::Store::open(dir / file, test_support::key(), false);
            EXPECT_TRUE(st) << st.error().message();
            // The first device creates the account key and signs the person up with it. Each later
            // device imports that same key, so the relay sees one account key behind the vouches
            // of all devices.
            if (account) {
                EXPECT_TRUE(st->import_account_key(std::span<const std::uint8_t>(*account)));
            } else {
                auto pub = st->create_account_key();
                EXPECT_TRUE(pub) << pub.error().message();
                auto session = login::signup(relay->base(), signup.token, name + ".123", *pub);
                EXPECT_TRUE(session) << session.error().message();
                p.session = *session;
                account = *st->export_account_key();
            }
            // Needs the person's id, which the sign-up in the first round has filled in by now.
            EXPECT_TRUE(st->create_identity(p.session.person + "/" + device));
            p.files.push_back(file);
        }
        auto &stored = people[name] = std::move(p);
        for (const auto &file : stored.files) {
            // Left unconnected, since publish_device() goes by HTTP. The store opened in the loop
            // above has been closed by the end of its round, so the file can be opened again here.
            auto c = client(file, false);
            auto published = c.publish_device(stored.session);
            EXPECT_TRUE(published) << published.error().message();
        }
        return stored;
    }

    // Opens the device's store anew and builds a client on it. Failures are reported but do not
    // stop the helper, so a broken set-up shows its own message first.
    net::Client client(const std::string &file, bool connect = true) {
        auto st = store::Store::open(dir / file, test_support::key(), true);
        EXPECT_TRUE(st) << st.error().message();
        auto c = net::Client::make(std::move(*st), relay->base(), net::own_store_services());
        EXPECT_TRUE(c) << c.error().message();
        if (connect) {
            auto connected = c->connect();
            EXPECT_TRUE(connected) << connected.error().message();
        }
        return std::move(*c);
    }

    // Sends one raw request and gives the answer's ok value, without the checks the client's own
    // methods add.
    json::Sorted ok_of(net::Client &c, const std::string &op, json::Sorted body) {
        auto reply = c.request(op, std::move(body));
        EXPECT_TRUE(reply) << reply.error().message();
        EXPECT_FALSE(reply->err) << *reply->err;
        return reply->ok_value;
    }

    // Asks the relay what it holds for this client's identity, so the tests compare the relay's
    // count and not the store's.
    json::Sorted stock(net::Client &c) {
        json::Sorted body = json::Sorted::object();
        body["identity"] = *c.identity();
        return ok_of(c, "keyPackages", body);
    }

    // Looks a person up in two steps, the request and then the check with its pinning. `name` may
    // be a nickname or a person's id.
    net::Result<net::CheckedDevices> checked(net::Client &c, const std::string &name) {
        auto reply = c.request("personDevices", net::person_frame(name));
        EXPECT_TRUE(reply) << reply.error().message();
        return c.checked_person_devices(name, *reply);
    }
};

TEST_F(Directory, ADevicePublishesItselfAndKeepsItsKeyPackagesStocked) {
    auto &ann = sign_up("ann", {"laptop"});
    auto &bob = sign_up("bob", {"desk"});
    auto a = client(ann.files[0]);
    ASSERT_TRUE(a.publish_key_packages(5));
    EXPECT_EQ(stock(a), object(R"({"lastResort": true, "singleUse": 5})"));

    auto b = client(bob.files[0]);
    // Each take uses up a one-time package, so 5 - 3 = 2 are left for the count below.
    for (int i = 0; i < 3; ++i) {
        json::Sorted body = json::Sorted::object();
        body["identity"] = *a.identity();
        auto taken = ok_of(b, "takeKeyPackage", body);
        ASSERT_TRUE(taken.contains("bytes"));
    }
    EXPECT_EQ(stock(a)["singleUse"], 2);
    net::SyncReport report;
    // The relay reports 2, so 5 - 2 = 3 packages go out. The last-resort package was published at
    // the same frozen time and is not due.
    a.top_up_key_packages_due(report);
    EXPECT_FALSE(report.key_package_problem);
    EXPECT_EQ(stock(a)["singleUse"], 5) << "exactly the three taken were published again";
    EXPECT_FALSE(a.key_packages_due());

    // Another person's session cannot publish this device.
    auto intruder = client(ann.files[0], false);
    // The store is ann's but the session is bob's, and the relay answers that with 403.
    auto refused = intruder.publish_device(bob.session);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), net::Error::Kind::Refused);
    EXPECT_TRUE(refused.error().message().starts_with("the server refused: the server answered 403 "
                                                      "Forbidden: "))
        << refused.error().message();
}

TEST_F(Directory, TheLastResortPackageIsRenewedOnceADayOrWhenTheRelayHasNone) {
    auto &ann = sign_up("ann", {"laptop"});
    auto a = client(ann.files[0]);
    ASSERT_TRUE(a.publish_key_packages(5));
    // Gives -1 when no time is recorded, which no time used in this test equals.
    auto published_at = [&] {
        auto v = a.store().local_setting("key_packages.last_resort_at");
        return v && *v ? (*v)->get<std::int64_t>() : -1;
    };
    EXPECT_EQ(published_at(), now);

    // The rule is read against the recorded time (the relay checks key packages against the
    // real clock, so the recorded time moves back instead of the clock forward).
    net::SyncReport report;
    // A lambda without a result, as ASSERT_TRUE needs a function returning void.
    auto recorded = [&](std::int64_t at) {
        ASSERT_TRUE(a.store().set_local_setting("key_packages.last_resort_at", json::Sorted(at)));
    };
    // One millisecond short of a day, the last age at which the package is kept.
    recorded(now - 86'399'999);
    a.top_up_key_packages_due(report);
    EXPECT_FALSE(report.key_package_problem);
    EXPECT_EQ(published_at(), now - 86'399'999) << "a day less a millisecond: it stays";
    // Exactly a day, the first age at which it is replaced.
    recorded(now - 86'400'000);
    a.top_up_key_packages_due(report);
    EXPECT_FALSE(report.key_package_problem) << *report.key_package_problem;
    EXPECT_EQ(published_at(), now) << "a day: it is replaced";

    // The relay holds none: replaced at once, whatever the recorded time.
    ASSERT_TRUE(
        a.store().set_local_setting("key_packages.last_resort_at", json::Sorted(now + 60'000)));
    // Scripts the relay's next keyPackages answer. With 5 one-time packages reported none are
    // added, and the missing last-resort package alone makes the renewal due: the recorded time
    // lies 60 seconds ahead, so age could not.
    auto reply = a.request("testNext", object(R"({"op": "keyPackages",
        "reply": {"ok": {"singleUse": 5, "lastResort": false}}})"));
    ASSERT_TRUE(reply && !reply->err);
    a.top_up_key_packages_due(report);
    // Back from 60 seconds ahead to the frozen time, which shows that the package was published
    // again.
    EXPECT_EQ(published_at(), now);
}

TEST_F(Directory, ADamagedLastResortTimeFailsTheTopUpAfterTheOneTimePackages) {
    auto &ann = sign_up("ann", {"laptop"});
    auto a = client(ann.files[0]);
    // Publishes the last-resort package alone, so the top-up has all five one-time packages to
    // add.
    ASSERT_TRUE(a.publish_key_packages(0));
    EXPECT_EQ(stock(a)["singleUse"], 0);
    // A number, but not a whole one, so it is read without a store error and then refused as
    // damaged.
    ASSERT_TRUE(a.store().set_local_setting("key_packages.last_resort_at", json::Sorted(1.5)));
    net::SyncReport report;
    a.top_up_key_packages_due(report);
    EXPECT_EQ(
        report.key_package_problem,
        "store: the local setting key_packages.last_resort_at is damaged: not a whole number");
    // The top-up failed as a whole, yet its 5 - 0 = 5 packages had gone out before the setting was
    // read.
    EXPECT_EQ(stock(a)["singleUse"], 5) << "the one-time packages went out first";
    EXPECT_FALSE(a.key_packages_due()) << "a failed top-up waits an hour too";
    // Notes the failure as if it had happened 3600 seconds ago, which makes the next top-up due
    // without waiting an hour.
    a.note_key_package_top_up(false, std::chrono::steady_clock::now() - 3600s);
    EXPECT_TRUE(a.key_packages_due());
}

TEST_F(Directory, CheckedLookUpsPinAtFirstSightAndRefuseWhatChanged) {
    auto &ann = sign_up("ann", {"laptop"});
    auto &bob = sign_up("bob", {"desk", "phone", "tablet"});
    auto a = client(ann.files[0]);

    // The first look-up of bob from ann's store; it pins his account key and nickname, as the
    // checks below read back from the store.
    auto first = checked(a, "bob.123");
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(first->person, bob.session.person);
    ASSERT_EQ(first->devices.size(), 3u);
    EXPECT_EQ(*rooms::person_account_key_in(a.store().conn(), bob.session.person),
              bob.session.account_key);
    EXPECT_EQ(*rooms::person_nickname_in(a.store().conn(), bob.session.person), "bob.123");

    // The relay hands out another account key: one waiting key change, a refusal, the pin stays.
    json::Sorted change = json::Sorted::object();
    change["person"] = bob.session.person;
    // The right length for a key, so the refusal comes from its differing from the pinned one and
    // not from its form.
    change["accountKey"] = encoding::hex(Bytes(32, 9));
    ok_of(a, "testDirectory", change);
    // Asked by person id this time; the pin belongs to the person, whichever name was used to look
    // him up.
    auto changed = checked(a, bob.session.person);
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().message(),
              "the server refused: " + bob.session.person + "'s account key changed; not trusted");
    // The new key is set aside as a waiting change, while the pinned key below is still the old
    // one.
    EXPECT_EQ(a.store().waiting_key_changes()->size(), 1u);
    EXPECT_EQ(*rooms::person_account_key_in(a.store().conn(), bob.session.person),
              bob.session.account_key);

    // One bad vouch among three devices pins nothing, even at first sight.
    auto c = client(sign_up("cat", {"a", "b", "c"}).files[0]);
    auto &cat = people["cat"];
    json::Sorted bad = json::Sorted::object();
    bad["identity"] = cat.session.person + "/b";
    // The length of a signature, but not one made by cat's account key. The entries for a and c
    // stay as published.
    bad["vouch"] = encoding::hex(Bytes(64, 1));
    ok_of(a, "testDirectory", bad);
    auto refused = checked(a, "cat.123");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "the server refused: the vouch for " + cat.session.person +
                                             "/b does not check out with " + cat.session.person +
                                             "'s account key");
    // An empty value: the two good vouches were not enough to pin the key.
    EXPECT_FALSE(*rooms::person_account_key_in(a.store().conn(), cat.session.person));

    // A nickname without an account gives a refusal, not an empty list.
    auto unknown = checked(a, "nobody.123");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message(),
              "the server refused: nobody.123 has no account on quendal");
}

// Hands made-up answers straight to the checking step, so each rule can be broken on its own. The
// client is never connected.
TEST_F(Directory, AnswersCheckedWithoutTheRelay) {
    auto &ann = sign_up("ann", {"laptop"});
    auto a = client(ann.files[0], false);
    // Stands in for a person's id, 32 characters long.
    const std::string p(32, 'b');
    const auto account = crypto::ed25519_generate();
    // Builds a directory entry whose vouch is truly signed by the account key, so the vouch passes
    // and the rule under test decides. The devices share one key, since only their identities
    // matter here.
    auto device = [&](const std::string &identity) {
        const Bytes key(32, 5);
        json::Sorted d = json::Sorted::object();
        d["identity"] = identity;
        d["signatureKey"] = encoding::hex(key);
        d["vouch"] = encoding::hex(*vouch::sign(account, key));
        return d;
    };
    // Builds an answer that always names the person `p` and the one account key; the nickname and
    // the devices vary.
    auto answer = [&](std::string nickname, json::Sorted devices) {
        net::Reply r;
        r.ok_value = json::Sorted::object();
        r.ok_value["person"] = p;
        r.ok_value["nickname"] = nickname;
        r.ok_value["accountKey"] = encoding::hex(account.public_key);
        r.ok_value["devices"] = std::move(devices);
        return r;
    };
    // Gives "passed" for an accepted answer, so a check that wrongly lets one through shows up in
    // the comparison.
    auto error = [](const net::Result<net::CheckedDevices> &r) {
        return r ? std::string("passed") : r.error().message();
    };
    EXPECT_EQ(
        error(a.checked_person_devices("Name.123", answer("Name.123", json::Sorted::array()))),
        "the server sent something unexpected: the directory answer for Name.123 is "
        "missing its devices");
    // Asked for bob.123 and answered with bob.124. The device list is empty too, but the wrong
    // person is what gets reported.
    EXPECT_EQ(error(a.checked_person_devices("bob.123", answer("bob.124", json::Sorted::array()))),
              "the server sent something unexpected: the server answered a different person "
              "than asked for");
    // Here the person is the one asked for, so the empty list itself is the reason for the
    // refusal.
    EXPECT_EQ(error(a.checked_person_devices(p, answer("bob.123", json::Sorted::array()))),
              "the server refused: " + p + " has no device yet");
    // The first device belongs to `p` and the second to someone else; that one entry fails the
    // whole answer.
    json::Sorted foreign =
        json::Sorted::array({device(p + "/b"), device(std::string(32, 'c') + "/x")});
    EXPECT_EQ(error(a.checked_person_devices(p, answer("bob.123", foreign))),
              "the server sent something unexpected: the directory answered " +
                  std::string(32, 'c') + "/x, not a device of " + p);
    // Put in reverse on purpose: the checked look-up keeps the relay's order, whereas
    // person_devices() sorts.
    json::Sorted order = json::Sorted::array({device(p + "/b"), device(p + "/a")});
    auto kept = a.checked_person_devices(p, answer("bob.123", order));
    ASSERT_TRUE(kept) << kept.error().message();
    EXPECT_EQ(kept->devices[0].identity, p + "/b") << "the answer's order";

    // The name's form picks the field: a nickname such as ann.123 goes out as `nickname`, a
    // 32-character id as `person`.
    EXPECT_EQ(net::person_frame("ann.123"), object(R"({"nickname": "ann.123"})"));
    EXPECT_EQ(net::person_frame(p), object(std::string(R"({"person": ")") + p + "\"}"));
    // No nickname is known yet, so it is the capital letter that makes this one unfit.
    EXPECT_EQ(net::nickname_to_trust(std::nullopt, "Ann.123").error(),
              "the server answered a nickname that does not fit the rule: \"Ann.123\"");
    // Both nicknames are well formed; the second is refused because it differs from the one
    // already known.
    EXPECT_EQ(net::nickname_to_trust("ann.123", "ann.124").error(),
              "the server named ann.123 differently than before (ann.124); not trusted");
}

TEST_F(Directory, PersonDevicesAreSortedAndMayBeNone) {
    // Signed up in the order zed, alpha, so the sorted result below cannot come from the order of
    // publishing.
    auto &ann = sign_up("ann", {"zed", "alpha"});
    auto a = client(ann.files[0]);
    auto devices = a.person_devices("ann.123");
    ASSERT_TRUE(devices) << devices.error().message();
    EXPECT_EQ(*devices, (std::vector<std::string>{ann.session.person + "/alpha",
                                                  ann.session.person + "/zed"}));
    auto none = a.person_devices("nobody.123");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "the server refused: nobody.123 has no account on quendal");

    // A new store without an identity, so there is no person to read from it.
    auto fresh = store::Store::open(dir / "empty.db", test_support::key(), false);
    ASSERT_TRUE(fresh);
    auto person = net::person_from_store(*fresh);
    ASSERT_FALSE(person);
    EXPECT_EQ(person.error().message(), "this store has no identity yet; make one before linking");
}

// A request on a connection of its own gives the same answer as on the client's, and needs the
// client only to open it.
TEST_F(Directory, ARequestAloneAnswersAsTheClientsOwn) {
    auto &ann = sign_up("ann", {"zed", "alpha"});
    auto a = client(ann.files[0]);
    // Holds what is needed to open a connection; the calls below reuse it without touching the
    // client.
    auto open = a.open_request();
    ASSERT_TRUE(open) << open.error().message();
    // Once by person id and once by nickname, as the two go out in different fields.
    for (const std::string &name : {ann.session.person, std::string("ann.123")}) {
        SCOPED_TRACE(name);
        auto reply = net::Client::request_alone(*open, "personDevices",
                                                net::Client::person_devices_request(name));
        ASSERT_TRUE(reply) << reply.error().message();
        auto devices = net::Client::person_devices_answer(name, *reply);
        ASSERT_TRUE(devices) << devices.error().message();
        EXPECT_EQ(*devices, *a.person_devices(name));
    }
    auto none = net::Client::request_alone(*open, "personDevices",
                                           net::Client::person_devices_request("nobody.123"));
    // The request itself succeeds; the refusal is inside the reply and comes out when the answer
    // is read.
    ASSERT_TRUE(none);
    EXPECT_EQ(net::Client::person_devices_answer("nobody.123", *none).error().message(),
              "the server refused: nobody.123 has no account on quendal");
}

// A server that answers every request with 201 Created.
TEST(PublishDevice, AnyAnswerBut200IsARefusal) {
    TempDir dir;
    // A listening socket on the loopback address with its port left at 0, so the system picks a
    // free one. The getsockname call below reads that port back into `addr` for the client's
    // address.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    // Listening before the client starts means its connection is queued even if the thread has not
    // reached accept yet.
    ASSERT_EQ(::listen(fd, 1), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
    // Serves one connection: reads the request once, whatever it is, sends the fixed answer and
    // closes.
    std::thread server([fd] {
        int c = ::accept(fd, nullptr, nullptr);
        char buf[4096];
        (void)::read(c, buf, sizeof buf);
        // The content length matches the body: {"error":"made"} is 16 bytes.
        const std::string answer = "HTTP/1.1 201 Created\r\nContent-Length: 16\r\nConnection: "
                                   "close\r\n\r\n{\"error\":\"made\"}";
        (void)::write(c, answer.data(), answer.size());
        ::close(c);
    });
    auto st = store::Store::open(dir / "s.db", test_support::key(), false);
    ASSERT_TRUE(st);
    // publish_device() needs the account key for the vouch and the identity for the body. Without
    // them it would return before sending, and the server thread would wait in accept for good.
    ASSERT_TRUE(st->create_account_key());
    ASSERT_TRUE(st->create_identity(std::string(32, 'a') + "/laptop"));
    auto c = net::Client::make(std::move(*st),
                               "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)),
                               net::own_store_services());
    ASSERT_TRUE(c);
    // The server looks at neither the token nor the body, so any session will do.
    auto r = c->publish_device(login::Session{std::string(32, 'a'), "ann.123", "t", {}});
    // Joined before the checks on `r`: a failed ASSERT returns from the test, and destroying a
    // thread that is still joinable ends the program.
    server.join();
    ::close(fd);
    ASSERT_FALSE(r);
    // The message is put together from the status line and the body's `error` text.
    EXPECT_EQ(r.error().message(), "the server refused: the server answered 201 Created: made");
}

} // namespace
