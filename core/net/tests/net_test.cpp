// The relay client against a real quendal-relay child process on 127.0.0.1.
#include "core/net/login.h"
#include "core/net/net.h"
#include "core/records/connect.h"
#include "core/testing/relay_process.h"
#include "core/testing/scripted_relay.h"
#include "core/testing/test_support.h"
#include "crypto/encoding.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using test_support::RelayProcess;

// The own identity and signature key that the store will hold once it has them.
class KeyServices : public net::StoreServices {
public:
    KeyServices(std::string id, crypto::Ed25519KeyPair key)
        : id_(std::move(id)), key_(std::move(key)) {}
    store::Result<std::optional<std::string>> identity(store::Store &) override { return id_; }
    store::Result<std::pair<std::string, net::Bytes>>
    connect_proof(store::Store &, std::span<const std::uint8_t> nonce) override {
        // The proof signs this id and the relay's nonce with the key given at construction. A
        // signing failure is passed on as a store error, which is why a nonce of the wrong length
        // shows up in the sign-in tests with the prefix "store: ".
        auto sig = connect_proof::proof(key_, id_, nonce);
        if (!sig)
            return std::unexpected(store::StoreError::db(sig.error()));
        return std::pair{id_, std::move(*sig)};
    }
    // The two draft hooks report success and write nothing; no test here looks at draft records.
    store::Result<void> record_draft_discarded(store::Store &, std::string_view, bool,
                                               std::int64_t) override {
        return {};
    }
    store::Result<void> record_draft_post(store::Store &, std::string_view, std::string_view, bool,
                                          std::int64_t) override {
        return {};
    }

private:
    std::string id_;
    crypto::Ed25519KeyPair key_;
};

// Builds the value of the relay's --device argument: the id, an equals sign, then the public key
// in hex. An Ed25519 public key has 32 bytes, so alice/laptop is followed by 64 digits.
std::string device_arg(const std::string &id, const crypto::Ed25519KeyPair &key) {
    return id + "=" + encoding::hex(key.public_key);
}

class RelayTest : public ::testing::Test {
protected:
    test_support::TempDir dir;
    // Made anew for each test, since gtest builds a fresh fixture every time. relay() registers
    // the public half and client() signs with the pair, so the two agree unless a test passes
    // another key.
    crypto::Ed25519KeyPair key = crypto::ed25519_generate();
    const std::string id = "alice/laptop";

    // Each call opens a store file of its own and hands it to the client together with the signing
    // services. The id is the same for every client of the fixture; only the key can differ, which
    // is how a test gets a proof the relay must refuse.
    net::Client client(const std::string &base, crypto::Ed25519KeyPair with) {
        auto st = store::Store::open(dir / ("store" + std::to_string(stores++) + ".db"),
                                     test_support::key(), false);
        EXPECT_TRUE(st) << st.error().message();
        auto c = net::Client::make(std::move(*st), base,
                                   std::make_unique<KeyServices>(id, std::move(with)));
        EXPECT_TRUE(c) << c.error().message();
        // Only the request bound is shortened here and the other bounds keep their defaults. A
        // test that needs others calls set_timing again before it connects, which replaces this
        // whole set.
        net::Timing fast;
        fast.request = 3s; // nothing here should take long; failures show quickly
        c->set_timing(fast);
        return std::move(*c);
    }
    net::Client client(const std::string &base) { return client(base, key); }

    // Starts a relay that knows exactly one device, the fixture's. The caller's arguments come
    // first and the common ones are appended. The caller owns the process through the returned
    // pointer and has to keep it for as long as its clients need the relay.
    std::unique_ptr<RelayProcess> relay(std::vector<std::string> args = {}) {
        args.insert(args.end(), {"--test-ops", "--device", device_arg(id, key)});
        auto r = std::make_unique<RelayProcess>(QUENDAL_RELAY_PATH, args);
        EXPECT_NE(r->port(), 0) << "the relay did not start";
        return r;
    }

    // Waits (bounded) until the client's connection is known to be dead.
    static bool becomes_dead(net::Client &c, std::chrono::milliseconds limit) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            // Draining comes before the check in each round, so that whatever has arrived is
            // handled before the state is read. A false result costs the full limit, because only
            // the clock ends the loop.
            c.drain_incoming();
            if (c.is_dead())
                return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    // Numbers the store files, so that two clients in one test get store0.db and store1.db and not
    // the same database.
    int stores = 0;
};

// Wraps an array of frames as the body of testPush. With an empty array the request pushes nothing
// and is a plain round trip, which the tests use to show that a connection still works.
json::Sorted push_body(json::Sorted frames) {
    json::Sorted b = json::Sorted::object();
    b["frames"] = std::move(frames);
    return b;
}

TEST_F(RelayTest, ConnectsAndAnswersRequestsWhilePushesQueueInOrder) {
    auto r = relay();
    auto c = client(r->base());
    EXPECT_TRUE(c.is_dead());
    ASSERT_TRUE(c.connect()) << c.connect().error().message();
    EXPECT_FALSE(c.is_dead());
    ASSERT_TRUE(c.require_connected());

    // The counter starts at 2^64 - 1, so the next step overflows to 0. That value is not used as
    // an id, and the request goes out as number 1.
    c.set_request_counter(std::numeric_limits<std::uint64_t>::max());
    auto frames = json::Sorted::parse(R"([{"t":"new","room":"r1","upTo":7},
                                          {"t":"work"},
                                          {"t":"settings","version":3}])");
    auto reply = c.request("testPush", push_body(frames));
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(reply->id, 1u); // the counter wrapped past 0
    ASSERT_TRUE(reply->ok());
    EXPECT_EQ(*reply->ok().value(), true);

    // The three frames arrived around the reply the client was waiting for. They must be kept in
    // the order they were pushed and not be taken for the answer.
    const auto &q = c.notices();
    ASSERT_EQ(q.size(), 3u);
    EXPECT_EQ(q[0], (net::Notice{net::Notice::New{"r1", 7}}));
    EXPECT_TRUE(q[1].is<net::Notice::Work>());
    EXPECT_EQ(q[2], (net::Notice{net::Notice::Settings{3}}));
    EXPECT_TRUE(c.peek_notices());
    // Of the three queued notices only Work is handed to the app here; New and Settings are not
    // part of what this call returns.
    auto app = c.take_app_notices();
    ASSERT_EQ(app.size(), 1u);
    EXPECT_TRUE(app[0].is<net::Notice::Work>());

    // A refusal by the server is still an answer, so request() itself succeeds and the bare text
    // is in err. Only ok() turns it into an error and puts "the server refused: " in front.
    auto unknown = c.request("nope", nullptr);
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->err, "unknown request \"nope\"");
    EXPECT_EQ(unknown->ok().error().message(), "the server refused: unknown request \"nope\"");

    // A second connect replaces the first and forgets what the sync pass read.
    c.set_settings_read(true);
    ASSERT_TRUE(c.connect());
    EXPECT_FALSE(c.settings_read());
    EXPECT_TRUE(c.request("testPush", push_body(json::Sorted::array())));

    // into_store consumes the client and gives its store back. The query shows that the database
    // is still open after the client has given it up.
    auto st = std::move(c).into_store();
    EXPECT_TRUE(st.conn().exec("SELECT 1"));
}

TEST_F(RelayTest, RefusedProofsCloseWith4401AndLeaveTheClientDead) {
    auto r = relay();
    struct Case {
        std::string who;
        std::string want;
    };
    auto other = crypto::ed25519_generate();
    {
        auto c = client(r->base(), other); // signs with a key the relay does not hold for it
        auto got = c.connect();
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().kind(), net::Error::Kind::Closed);
        // 4401 lies in the WebSocket range for private use, 4000 to 4999. The client turns it into
        // "this device is not known to quendal" and appends the reason the relay sent, so the two
        // refusals in this test differ only after the colon.
        EXPECT_EQ(got.error().code(), 4401);
        EXPECT_EQ(got.error().message(),
                  "this device is not known to quendal: the connect proof does not check out");
        EXPECT_TRUE(c.is_dead());
        // A client whose sign-in never succeeded asks for connect. One that was open and then died
        // asks for reconnect, as the ping test below checks.
        EXPECT_EQ(c.request("x", nullptr).error().message(), "not connected; call connect first");
    }
    // Started without the relay() helper, so no --device argument is passed and the relay knows no
    // device at all. The key is the right one this time, and the refusal is about the id.
    auto unknown = std::make_unique<RelayProcess>(QUENDAL_RELAY_PATH, std::vector<std::string>{});
    ASSERT_NE(unknown->port(), 0);
    auto c = client(unknown->base());
    auto got = c.connect();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "this device is not known to quendal: unknown device");
    EXPECT_TRUE(c.is_dead());
}

TEST_F(RelayTest, UnansweredPingMakesTheClientDead) {
    auto r = relay();
    auto c = client(r->base());
    net::Timing t;
    t.ping = 50ms;
    t.pong = 150ms;
    t.request = 3s;
    c.set_timing(t);
    ASSERT_TRUE(c.connect());
    // If pongs did not count, the client would be dead after about 50 + 150 = 200 ms. Staying
    // alive for 400 ms therefore needs several pings to have been answered.
    EXPECT_FALSE(becomes_dead(c, 400ms)) << "pings answered with pong keep it alive";
    ASSERT_TRUE(c.request("testMute", nullptr));
    ASSERT_TRUE(becomes_dead(c, 3s));
    // The seconds in this message are fixed text and do not follow the Timing in use: the bound
    // was 150 ms here. The same holds for the "within 30 s" and "within 10 s" messages in other
    // tests.
    EXPECT_EQ(c.take_error_notices(),
              std::vector<std::string>{"no pong within 10 s; the connection is dead"});
    EXPECT_EQ(c.request("x", nullptr).error().message(), "the connection is dead; call reconnect");
}

TEST_F(RelayTest, MalformedPushesBecomeErrorNoticesAndTheConnectionStays) {
    auto r = relay();
    auto c = client(r->base());
    ASSERT_TRUE(c.connect());
    // Six frames give five error notices and one valid notice. The "re" frame carries id 999,
    // which no request is waiting for, so it is treated as a notice of an unknown kind. The
    // "error" frame is well formed, and its text is passed on without a prefix.
    auto frames = json::Sorted::parse(R"([{"t":"new","room":"r","upTo":-1},
                                          {"room":"r"},
                                          {"t":"re","id":999,"ok":1},
                                          {"t":"error","err":"x"},
                                          {"t":"welcome","welcome":1,"room":"r","seq":2,"from":"b/d","bytes":"@@"},
                                          {"t":"deleted","room":"r2"}])");
    ASSERT_TRUE(c.request("testPush", push_body(frames)));
    EXPECT_FALSE(c.is_dead());
    EXPECT_FALSE(c.peek_notices()); // only a deleted notice besides the errors
    EXPECT_EQ(c.take_error_notices(),
              (std::vector<std::string>{
                  "the server sent something unexpected: an answer has no whole number upTo",
                  "the server sent something unexpected: a notice of an unknown kind \"\"",
                  "the server sent something unexpected: a notice of an unknown kind \"re\"",
                  "x",
                  "the server sent something unexpected: the bytes in an answer is not base64",
              }));
    // Taking the error notices removes only those; the deleted notice is still queued afterwards.
    ASSERT_EQ(c.notices().size(), 1u);
    EXPECT_TRUE(c.notices()[0].is<net::Notice::Deleted>());
    EXPECT_TRUE(c.request("testPush", push_body(json::Sorted::array())));
}

TEST_F(RelayTest, ARequestTimesOutAndItsLateReplyIsANotice) {
    auto r = relay();
    auto c = client(r->base());
    net::Timing t;
    t.request = 150ms;
    c.set_timing(t);
    ASSERT_TRUE(c.connect());
    json::Sorted body = json::Sorted::object();
    // The relay answers after 500 ms while the client waits 150 ms, so the request must time out
    // first with its reply still on the way.
    body["ms"] = 500;
    auto got = c.request("testDelay", body);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), net::Error::Kind::Timeout);
    EXPECT_EQ(got.error().message(), "the server did not answer testDelay within 30 s");
    EXPECT_FALSE(c.is_dead());
    // About 150 ms have passed at the timeout, so this sleep ends near 750 ms, well after the late
    // reply was due at 500 ms. The next request then meets that reply, finds that its id is not
    // the awaited one and files it as an error notice.
    std::this_thread::sleep_for(600ms);
    t.request = 3s;
    c.set_timing(t);
    ASSERT_TRUE(c.request("testPush", push_body(json::Sorted::array())));
    EXPECT_EQ(c.take_error_notices(),
              std::vector<std::string>{
                  "the server sent something unexpected: a notice of an unknown kind \"re\""});
}

TEST_F(RelayTest, ACloseWhileARequestWaitsFailsItAndKillsTheConnection) {
    auto r = relay();
    auto c = client(r->base());
    ASSERT_TRUE(c.connect());
    json::Sorted body = json::Sorted::object();
    body["code"] = 4401;
    body["reason"] = "gone";
    auto got = c.request("testClose", body);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "this device is not known to quendal: gone");
    EXPECT_TRUE(becomes_dead(c, 3s));
}

TEST_F(RelayTest, AnUpgradeRefusedWith426AsksForAnUpdate) {
    // The client speaks protocol version 1, so a minimum of 2 makes the relay refuse the HTTP
    // upgrade. No WebSocket exists at that point, which is why the error is of kind Message and
    // not Closed.
    auto r = relay({"--min-protocol", "2"});
    auto c = client(r->base());
    auto got = c.connect();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), net::Error::Kind::Message);
    EXPECT_EQ(got.error().message(), "update quendal: version 1 is too old");
    EXPECT_TRUE(c.is_dead());
}

TEST_F(RelayTest, ARelayThatStallsTimesOutTheWholeOpen) {
    // A listener that never accepts: the kernel completes the TCP handshake, nothing answers.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(fd, 4), 0);
    socklen_t len = sizeof addr;
    // The address was bound with port 0, so the kernel picked a free port. It has to be read back
    // before the base URL can be built.
    getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
    const std::string base = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

    auto c = client(base);
    net::Timing t;
    t.open = 300ms;
    c.set_timing(t);
    auto start = std::chrono::steady_clock::now();
    auto got = c.connect();
    auto took = std::chrono::steady_clock::now() - start;
    // Closed before the assertions, because a failed ASSERT returns from the test at once and
    // would leave the descriptor open.
    close(fd);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), net::Error::Kind::Timeout);
    EXPECT_EQ(got.error().message(), "the connection to " + base + " did not open within 30 s");
    // The limit is loose on purpose of busy machines: 300 ms is the real bound, and 5 s still
    // tells it apart from the 30 s named in the message.
    EXPECT_LT(took, 5s);
    EXPECT_TRUE(c.is_dead());
}

TEST_F(RelayTest, ConnectsOverTlsOnlyToATrustedCertificate) {
    ASSERT_TRUE(test_support::make_test_certificate(dir.path()));
    auto r =
        relay({"--tls-cert", (dir / "cert.pem").string(), "--tls-key", (dir / "key.pem").string()});
    {
        auto c = client(r->base(true));
        auto got = c.connect(); // the built-in roots do not hold the test certificate
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().kind(), net::Error::Kind::Connection);
        EXPECT_NE(got.error().message().find("certificate verify failed"), std::string::npos)
            << got.error().message();
    }
    auto c = client(r->base(true));
    auto pem = test_support::read_file(dir / "cert.pem");
    // The test certificate itself is given as the trusted root, in PEM text. This has to happen
    // before connect, since the check is part of the TLS handshake.
    c.set_test_roots(std::string(pem.begin(), pem.end()));
    ASSERT_TRUE(c.connect()) << c.connect().error().message();
    EXPECT_TRUE(c.request("testPush", push_body(json::Sorted::array())));
}

TEST_F(RelayTest, HttpCallsCarryTheProtocolHeaderAndReadRefusals) {
    auto r = relay();
    auto http = login::http_client();
    ASSERT_TRUE(http);
    net::HttpRequest req;
    req.url = r->base() + "/nothing";
    // An HTTP error status is still a successful send; expect_ok is what turns it into an error.
    // Without the protocol header even an unknown path gets 426, and with the header the same path
    // gets 404, so the relay checks the header first.
    auto bare = http->send(req);
    ASSERT_TRUE(bare) << bare.error().message();
    EXPECT_EQ(net::expect_ok(*bare).error().message(),
              "the server refused: the server answered 426 Upgrade Required: the "
              "quendal-protocol header is missing");
    auto with = http->send(login::protocol(req));
    ASSERT_TRUE(with);
    EXPECT_EQ(net::expect_ok(*with).error().message(),
              "the server refused: the server answered 404 Not Found: not found");

    net::HttpRequest closed;
    closed.url = "http://127.0.0.1:1/x";
    // Here no response exists, so send itself fails. Only the start of the message is compared,
    // because the rest is the underlying failure's own text.
    auto failed = http->send(closed);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(
        failed.error().message().starts_with("the connection failed: the HTTP call failed: "))
        << failed.error().message();
}

} // namespace

namespace {

class BrokenSignIn : public RelayTest {
protected:
    // Runs one sign-in attempt against a relay of its own and returns the outcome. The client is
    // declared after the relay and so is destroyed first. Every attempt also checks that the
    // client is dead exactly when connect failed.
    net::Result<void> connect_to(std::vector<std::string> relay_args, net::Timing t = {}) {
        auto r = relay(std::move(relay_args));
        auto c = client(r->base());
        c.set_timing(t);
        auto got = c.connect();
        EXPECT_EQ(c.is_dead(), !got);
        return got;
    }
};

TEST_F(BrokenSignIn, ChallengeAndReadyMustComeInTheirForm) {
    // Two hex digits make a byte, so 62 of them decode cleanly to 31 bytes. This gets past the hex
    // check and fails only on the length.
    const std::string nonce31(62, 'a');
    struct Case {
        std::vector<std::string> args;
        std::string want;
    } cases[] = {
        {{"--test-no-challenge", "--test-first", R"({"t":"ready"})"},
         "the server sent something unexpected: the server did not send a challenge first: "
         "{\"t\":\"ready\"}"},
        {{"--test-no-challenge", "--test-first", R"({"t":"challenge"})"},
         "the server sent something unexpected: the challenge has no nonce"},
        {{"--test-no-challenge", "--test-first", R"({"nonce":"zz","t":"challenge"})"},
         "the server sent something unexpected: the challenge's nonce is not hex"},
        {{"--test-no-challenge", "--test-first",
          R"({"nonce":")" + nonce31 + R"(","t":"challenge"})"},
         "store: a nonce is 32 bytes, not 31"},
        {{"--test-no-challenge", "--test-first", "hello?"},
         "the server sent something unexpected: a frame that is not JSON: "},
    };
    // The cases go through the checks one by one: the kind of frame, the presence of a nonce, its
    // hex form, its length, and whether the frame is JSON at all. Messages are compared by prefix
    // because the last one goes on with the reader's own reason.
    for (const auto &c : cases) {
        auto got = connect_to(c.args);
        ASSERT_FALSE(got) << c.want;
        EXPECT_TRUE(got.error().message().starts_with(c.want)) << got.error().message();
    }
    // A "pong" text before the challenge is skipped.
    EXPECT_TRUE(connect_to({"--test-first", "pong"}));
}

// A frame that is not JSON is named by where the reader stopped, never by its bytes.
TEST_F(BrokenSignIn, AFrameThatIsNotJsonNamesNoByteOfIt) {
    const std::string secret = "Zq7Xw9KpT0k3n";
    // The secret sits in three places a JSON reader might quote: inside a string that never ends,
    // as a bare word, and as a key that occurs twice. The duplicate key is refused as not being
    // JSON too.
    for (const std::string &frame :
         {R"({"nonce":")" + secret, secret, R"({")" + secret + R"(":1,")" + secret + R"(":2})"}) {
        SCOPED_TRACE(frame);
        auto got = connect_to({"--test-no-challenge", "--test-first", frame});
        ASSERT_FALSE(got);
        const std::string text = got.error().message();
        EXPECT_TRUE(
            text.starts_with("the server sent something unexpected: a frame that is not JSON: "))
            << text;
        // Looks for each run of three characters, 11 runs for the 13-character secret, so that a
        // partly quoted secret is caught as well. Single letters would not do, since an "n" occurs
        // in ordinary words of the message.
        for (std::size_t at = 0; at + 3 <= secret.size(); ++at)
            EXPECT_EQ(text.find(secret.substr(at, 3)), std::string::npos) << text;
    }
}

TEST_F(BrokenSignIn, MissingChallengeOrReadyTimesOut) {
    net::Timing t;
    t.challenge = 150ms;
    t.ready = 150ms;
    auto no_challenge = connect_to({"--test-no-challenge"}, t);
    ASSERT_FALSE(no_challenge);
    EXPECT_EQ(no_challenge.error().message(), "the server did not send a challenge within 10 s");
    auto no_ready = connect_to({"--test-no-ready"}, t);
    ASSERT_FALSE(no_ready);
    EXPECT_EQ(no_ready.error().message(), "the server did not answer ready within 10 s");
}

} // namespace

namespace {

using test_support::ScriptedRelay;

// Bounds short enough for tests; the request's own wait stays far above them, so a request
// that ends before it ended because the connection did, however busy the machine is.
net::Timing fault_timing() {
    net::Timing t;
    t.close = 300ms;
    t.write = 300ms;
    t.request = 120s;
    // Keeps pings out of these tests: the connection has to end through the fault under test and
    // not through a missing pong.
    t.ping = 600s;
    return t;
}

json::Sorted big_body(std::size_t bytes) {
    json::Sorted b = json::Sorted::object();
    b["blob"] = std::string(bytes, 'x');
    return b;
}

TEST_F(RelayTest, AMisbehavingRelayEndsWithItsErrorAndADeadClientWithinTheBound) {
    using Peer = ScriptedRelay::Peer;
    struct Case {
        std::string name;
        std::function<void(Peer &)> script;
        std::size_t body; // bytes of the request that meets the fault
        std::string want;
    };
    // 0x81 is a final text frame, 0x7f says that an eight-byte length follows, and 0x40 with seven
    // zero bytes is 2^62. The explicit count of 10 is needed because a plain C string would end at
    // the first zero, after three bytes.
    const std::string huge_header("\x81\x7f\x40\0\0\0\0\0\0\0", 10); // a text frame of 2^62 bytes
    const Case cases[] = {
        {"a close frame with the TCP connection held open",
         [](Peer &p) {
             p.send_close(4401, "device not known");
             p.hold();
         },
         10, "this device is not known to quendal: device not known"},
        {"a close frame, answered, with the TCP connection held open",
         [](Peer &p) {
             p.send_close(4401, "device not known");
             // Reads on until the client's own close frame, opcode 8, or until there is no more
             // frame to read. The closing handshake is then complete, and only the TCP connection
             // is left open.
             while (auto f = p.read_frame())
                 if (f->opcode == 0x8)
                     break;
             p.hold();
         },
         10, "this device is not known to quendal: device not known"},
        {"a text frame that is not UTF-8",
         [](Peer &p) {
             p.send_frame(0x1, "{\"t\":\"\xff\xfe\"}");
             p.hold();
         },
         10,
         "the connection failed: the socket failed: The WebSocket frame payload was not valid "
         "utf8"},
        {"a frame of 2^62 bytes announced",
         [&](Peer &p) {
             p.send_raw(huge_header);
             p.hold();
         },
         10,
         "the connection failed: the socket failed: The WebSocket message exceeded the locally "
         "configured limit"},
        {"a relay that stops reading during a large write", [](Peer &p) { p.hold(); }, 16u << 20,
         "the connection failed: nothing could be sent for 10 s; the connection is dead"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedRelay relay(c.script);
        auto cl = client(relay.base());
        cl.set_timing(fault_timing());
        // The scripts contain no sign-in steps and yet connect must succeed, so each fault meets a
        // connection that is already open.
        ASSERT_TRUE(cl.connect());
        auto body = big_body(c.body);
        const auto start = std::chrono::steady_clock::now();
        auto got = cl.request("x", std::move(body));
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message(), c.want);
        EXPECT_TRUE(becomes_dead(cl, 3s));
        // The request's own bound is 120 s. Ending earlier shows that the fault ended it and not
        // that timeout.
        EXPECT_LT(std::chrono::steady_clock::now() - start, fault_timing().request);
        EXPECT_EQ(cl.request("x", nullptr).error().message(),
                  "the connection is dead; call reconnect");
    }
}

TEST_F(RelayTest, ACloseFrameWithNoRequestWaitingIsAnErrorNoticeAtOnce) {
    ScriptedRelay relay([](ScriptedRelay::Peer &p) {
        p.send_close(4401, "device not known");
        p.hold();
    });
    auto cl = client(relay.base());
    auto t = fault_timing();
    t.close = 20s; // the notice must not wait for the closing handshake's bound
    cl.set_timing(t);
    ASSERT_TRUE(cl.connect());
    // The wait is 3 s and the close bound 20 s, so this passes only if the close frame alone marks
    // the client dead.
    ASSERT_TRUE(becomes_dead(cl, 3s));
    EXPECT_EQ(cl.take_error_notices(),
              std::vector<std::string>{"this device is not known to quendal: device not known"});
}

// A resolver that answers only when the test lets it.
struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    // The flag is set under the lock, so a waiter that has just found it false cannot miss the
    // wake-up. The flag also makes a release that comes before the wait work.
    void release() {
        {
            std::lock_guard lock(mu);
            open = true;
        }
        cv.notify_all();
    }
};

TEST_F(RelayTest, NameResolutionIsInsideTheOpenBound) {
    // Shared with the resolver, which may still be blocked in its wait when connect has given up.
    // The copy in the lambda keeps the mutex and the condition alive for it.
    auto gate = std::make_shared<Gate>();
    auto stalls =
        [gate](const std::string &) -> std::expected<std::vector<std::string>, std::string> {
        std::unique_lock lock(gate->mu);
        gate->cv.wait(lock, [&] { return gate->open; });
        return std::unexpected(std::string("released"));
    };
    const std::string base = "http://relay.invalid:9";
    auto c = client(base);
    auto t = fault_timing();
    t.open = 300ms;
    c.set_timing(t);
    c.set_resolver(stalls);
    const auto start = std::chrono::steady_clock::now();
    auto got = c.connect();
    const auto took = std::chrono::steady_clock::now() - start;
    // Let go before the assertions, so that a failing one cannot leave the resolver waiting for
    // ever.
    gate->release();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), net::Error::Kind::Timeout);
    EXPECT_EQ(got.error().message(), "the connection to " + base + " did not open within 30 s");
    EXPECT_LT(took, 3s);
    EXPECT_TRUE(c.is_dead());

    // A name the resolver answers is connected to; a failed look-up says why.
    ScriptedRelay relay([](ScriptedRelay::Peer &p) { p.hold(); });
    const std::string port = relay.base().substr(relay.base().rfind(':'));
    auto named = client("http://relay.test" + port);
    named.set_timing(fault_timing());
    named.set_resolver(
        [](const std::string &host) -> std::expected<std::vector<std::string>, std::string> {
            if (host == "relay.test")
                return std::vector<std::string>{"127.0.0.1"};
            return std::unexpected(std::string("no such host"));
        });
    EXPECT_TRUE(named.connect());
    auto unknown = client("http://elsewhere.test:9");
    unknown.set_resolver(
        [](const std::string &) -> std::expected<std::vector<std::string>, std::string> {
            return std::unexpected(std::string("no such host"));
        });
    EXPECT_EQ(
        unknown.connect().error().message(),
        "the connection failed: the connection to http://elsewhere.test:9 failed: no such host");
}

} // namespace

namespace {

TEST_F(RelayTest, NameForRoomAndPrivateRoomsReadTheStore) {
    // Never connected: the calls below answer from the store alone, so the address does not
    // matter.
    auto c = client("http://127.0.0.1:1");
    auto &conn = c.store().conn();
    for (const char *room : {"r1", "r2", "chat"})
        ASSERT_TRUE(conn.run("INSERT INTO rooms (id, name) VALUES (?1, ?1)", room));
    EXPECT_EQ(c.name_for_room("r1").value(), std::nullopt);
    // Setting values are stored as JSON text, hence the quotes inside "Ann". Replacing lets a
    // later call overwrite the same name.
    auto set = [&](const char *name, const char *value) {
        ASSERT_TRUE(conn.run("INSERT OR REPLACE INTO settings (name, counter, value, at)"
                             " VALUES (?1, 1, ?2, 0)",
                             name, value));
    };
    set("profile.name", R"("Ann")");
    set("profile.rooms", R"({"r1":"Annie"})");
    // The name set for the room wins. r2 has no entry in profile.rooms and falls back to
    // profile.name.
    EXPECT_EQ(c.name_for_room("r1").value(), "Annie");
    EXPECT_EQ(c.name_for_room("r2").value(), "Ann");
    set("profile.rooms", "3");
    // 3 is valid JSON but no map of rooms. That is reported as a store error and does not fall
    // back to "Ann".
    EXPECT_EQ(c.name_for_room("r1").error().kind(), net::Error::Kind::Store);

    EXPECT_FALSE(c.is_private_room("r1").value()); // no roles
    store::Roles owned;
    owned.owner = "ann";
    ASSERT_TRUE(store::set_roles_at_gen_in(conn, "r1", owned, 0, std::nullopt));
    // Having roles is not enough to make a room private: one with just an owner is not, while the
    // roles private_chat builds for two people are.
    EXPECT_FALSE(c.is_private_room("r1").value());
    auto chat = store::Roles::private_chat("ann", "bob").value();
    ASSERT_TRUE(store::set_roles_at_gen_in(conn, "chat", chat, 0, std::nullopt));
    EXPECT_TRUE(c.is_private_room("chat").value());
}

} // namespace
