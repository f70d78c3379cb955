// Linking a new device: the device in use (E) and the new device (N) of one person, as real
// stores on the stand-in relay, each on its own thread with its own client.
#include "core/net/new_device_link.h"

#include "core/net/directory.h"
#include "core/net/fields.h"
#include "core/net/link_session.h"
#include "core/records/vouch.h"
#include "core/testing/signed_up_fixture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Both sides take this code by default: open_code gives it to E, start_n and scripted_new_device
// use it for N. A test that wants a mismatch passes start_n another string.
const std::string code = "123456";

// Sets up ann with E alone, so N has no store, identity or directory entry until a test makes
// them. E is driven from the test's thread while N runs on its own, so the calls have an order:
// open_code, then start_n, then poll, then link_approve or a refusal, and only then get() on N's
// future.
class Linking : public signed_up::People {
protected:
    void SetUp() override {
        People::SetUp();
        sign_up("ann", {"e"});
    }

    net::Client &e() { return dev("ann-e.db"); }
    std::string n_id() { return person["ann"] + "/n"; }

    // N's store with its device identity (made on first use) and a fresh sign-in of ann.
    store::Store n_store() {
        // The file stays in dir after the Store is gone, so a second call in the same test reopens
        // N with the same identity and signature key. The tests that link again after a failure
        // depend on that.
        const auto path = dir / "ann-n.db";
        // Read before the open, since the file is there afterwards in either case, and the answer
        // decides both how the store is opened and whether an identity is made.
        const bool exists = std::filesystem::exists(path);
        auto st = store::Store::open(path, test_support::key(), exists);
        EXPECT_TRUE(st) << st.error().message();
        if (!exists) {
            EXPECT_TRUE(st->create_identity(n_id()));
        }
        return std::move(*st);
    }
    // Each call runs a login of its own from start to end, so a test can ask for as many separate
    // sessions of ann as it needs.
    login::Session sign_in() {
        auto begun = login::start_test(relay->base(), "ann");
        EXPECT_TRUE(begun) << begun.error().message();
        auto result = login::wait(std::move(begun->started), begun->verifier);
        EXPECT_TRUE(result) << result.error().message();
        return std::get<login::Session>(result->value);
    }

    // Starts N's linking with the typed code on a thread of its own.
    std::future<net::Result<net::Client>> start_n(std::string typed = code,
                                                  std::string name = "Ann's laptop") {
        // n_store and sign_in run here on the caller's thread. Only run moves to the new one, so a
        // failure to open the store or sign in shows up before N starts.
        auto job = net::NewDeviceLink::with_code(n_store(), relay->base(), sign_in(), typed);
        EXPECT_TRUE(job) << job.error().message();
        net::NewDeviceTiming timing;
        // The same 20 s that E allows in ready_wait and in poll, so both sides wait about equally
        // long for each other.
        timing.frame = 20s;
        timing.open = 5s;
        job->set_timing(timing);
        net::Timing fast;
        fast.request = 10s;
        job->set_client_timing(fast);
        // Noting a successful top-up makes key_packages_due false for a while. A top-up on N's
        // client would add publishKeyPackage requests, and the first test counts those exactly.
        job->set_prepare_client([](net::Client &c) {
            c.set_incoming_check([](const std::vector<std::string> &) { return false; });
            c.note_key_package_top_up(true);
        });
        // launch::async matters: a deferred job would start only at get(), and E would poll for a
        // device that never comes. The lambda is mutable because run consumes the job. The
        // future's destructor waits for run to end, so a test that leaves early through ASSERT
        // still outwaits N.
        return std::async(std::launch::async, [job = std::move(*job), name]() mutable {
            return std::move(job).run(name);
        });
    }

    // Opens the pairing named "code". Opening it again gives a new attempt and makes the relay
    // drop the older one, so two sessions from this helper are never live at once.
    net::LinkSession open_code() {
        auto s = e().open_pairing("code", linking::Password::code(code));
        EXPECT_TRUE(s) << s.error().message();
        s->ready_wait = 20s;
        return std::move(*s);
    }
    // E polls in 500 ms slices, at most 20 s, until a candidate or a failure.
    net::Result<std::optional<net::LinkCandidate>> poll(net::LinkSession &s) {
        // There are three outcomes: an error, a candidate, or an empty optional once the time is
        // up, which is why callers test both candidate and *candidate. The clock is read after a
        // slice, so the last return can come about half a second past the 20 s.
        const auto until = Clock::now() + 20s;
        for (;;) {
            auto r = e().link_poll(s, 500ms);
            if (!r || *r || Clock::now() > until)
                return r;
        }
    }
    // The whole link on both sides; gives N's client.
    net::Result<net::Client> link() {
        // The pairing must be open before N starts, because the relay answers 404 to a socket for
        // a pairing it doesn't hold.
        auto session = open_code();
        auto n = start_n();
        auto candidate = poll(session);
        EXPECT_TRUE(candidate && *candidate)
            << (candidate ? "no candidate" : candidate.error().message());
        // The function returns a value, so ASSERT can't be used here. The checks above only record
        // a failure, and this condition keeps an empty result from being dereferenced.
        if (candidate && *candidate) {
            EXPECT_EQ((*candidate)->identity, n_id());
            EXPECT_EQ((*candidate)->name, "Ann's laptop");
            auto approved = e().link_approve(std::move(session));
            EXPECT_TRUE(approved) << approved.error().message();
        }
        // Waits for N's run and hands its result on unjudged. E's approval can succeed while N
        // ends in an error, as with a history blob that is gone, so the caller checks this side.
        return n.get();
    }
    // The ids come back in the order the rooms were made; ARoomThatRefusesTheNewDevice counts on
    // the first being the one that fails. Without messages E's store has no history to send.
    std::vector<std::string> three_rooms_with_messages(bool messages = true) {
        std::vector<std::string> rooms;
        for (const char *name : {"one", "two", "three"}) {
            rooms.push_back(make_room("ann-e.db", name));
            if (messages) {
                auto posted =
                    e().post_with_mentions(rooms.back(), std::string("hello ") + name, {});
                EXPECT_TRUE(posted) << posted.error().message();
            }
        }
        return rooms;
    }
    // Asks through E, so it works whether or not N ever linked. A request that fails also fails
    // the test; in a passing test nullopt therefore means that the relay answered with an error.
    std::optional<net::DirectoryEntry> lookup(const std::string &identity) {
        json::Sorted body = json::Sorted::object();
        body["identity"] = identity;
        auto reply = e().request("lookup", std::move(body));
        EXPECT_TRUE(reply) << reply.error().message();
        if (!reply || reply->err)
            return std::nullopt;
        return net::directory_keys(reply->ok_value);
    }
    // Publishes `identity` with the signature key from E, vouched by the account key.
    void publish_for(const std::string &identity, const net::Bytes &key) {
        // An ASSERT that fails leaves only this helper. The calling test goes on with its next
        // line.
        auto v = e().store().vouch(key);
        ASSERT_TRUE(v) << v.error().message();
        auto r = e().publish_device_for(identity, key, *v);
        ASSERT_TRUE(r) << r.error().message();
    }
};

TEST_F(Linking, TypedCodeLinksTheNewDeviceIntoEveryRoomWithItsHistory) {
    const auto rooms = three_rooms_with_messages();
    // Counted after the rooms are made, so that the difference below holds only what the link
    // itself published.
    const auto packages = count("publishKeyPackage");

    auto n = link();
    ASSERT_TRUE(n) << n.error().message();

    EXPECT_FALSE(n->is_dead());
    EXPECT_EQ(*n->store().export_account_key(), *e().store().export_account_key());
    for (const auto &room : rooms) {
        EXPECT_TRUE(*n->store().room_has_member(room, n_id())) << room;
        auto messages = n->store().messages(room);
        ASSERT_TRUE(messages) << messages.error().message();
        EXPECT_FALSE(messages->empty()) << "the history of " << room << " came over";
    }
    EXPECT_EQ(count("publishKeyPackage"), packages + 9) << "3 rooms plus 5, and a last resort";
    auto entry = lookup(n_id());
    ASSERT_TRUE(entry);
    // The vouch is checked against the account key kept from ann's sign-up, not against a key that
    // came with the directory's answer.
    EXPECT_TRUE(vouch::verify_for(n_id(), sessions.at("ann").account_key, entry->signature_key,
                                  entry->vouch));
    EXPECT_EQ(entry->signature_key, (*n->store().identity())->second);
}

// Only N's code differs. E's poll then gives an error, not a candidate, so nobody is asked to
// approve. The inner block ends the first session and N's job before link opens the next pairing
// and N's store file again.
TEST_F(Linking, WrongCodeEndsThePairingAndPublishesNothing) {
    three_rooms_with_messages(false);
    const auto packages = count("publishKeyPackage");
    {
        auto session = open_code();
        auto n = start_n("654321");
        auto polled = poll(session);
        ASSERT_FALSE(polled);
        EXPECT_EQ(polled.error().message(),
                  "linking failed: the code was wrong or the message was changed");
        auto linked = n.get();
        ASSERT_FALSE(linked);
        EXPECT_EQ(linked.error().message(),
                  "linking failed: the code was wrong or the message was changed");
    }
    EXPECT_FALSE(lookup(n_id())) << "nothing is published";
    EXPECT_EQ(count("publishKeyPackage"), packages);

    // A wrong code costs one attempt only: the same N, with its identity from the file, links with
    // a new pairing.
    auto n = link();
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_TRUE(lookup(n_id()));
}

// A new device of the test's own: joins the pairing, runs the exchange with the code and sends
// the hello as given; gives what the device in use sealed back.
json::Sorted scripted_new_device(const std::string &base, const login::Session &session,
                                 const json::Sorted &hello) {
    // The real NewDeviceLink builds its own hello, so a malformed one has to be sent by hand. The
    // order is fixed: the relay's opened frame, one handshake message each way, then the sealed
    // hello and the sealed answer.
    net::PairSocketRequest req;
    req.url = *net::ws_base(base) + "/pair?person=" + session.person + "&pairing=code";
    req.base = base;
    req.bearer = session.bearer();
    auto socket = net::PairSocket::open(req);
    EXPECT_TRUE(socket) << socket.error().message();
    if (!socket)
        return {};
    auto opened = net::wait_for_pair_frame(*socket, 20s);
    EXPECT_TRUE(opened && (*opened)["t"] == "opened");
    // The last argument is the pairing's name as raw bytes; the length 4 leaves out the literal's
    // closing zero.
    auto hs = linking::Handshake::start(
        true, linking::Password::code(code),
        crypto::ByteView(reinterpret_cast<const std::uint8_t *>("code"), 4));
    EXPECT_TRUE(net::send_pair_frame(*socket, hs->message()));
    auto theirs = net::receive_pair_message(*socket, 20s);
    EXPECT_TRUE(theirs) << theirs.error().message();
    // The channel comes out of E's handshake message, so nothing can be sealed before that message
    // has arrived. finish uses up the handshake.
    auto channel = std::move(*hs).finish(*theirs);
    EXPECT_TRUE(channel);
    EXPECT_TRUE(net::send_pair_frame(*socket, channel->seal(hello)));
    auto answer = net::receive_pair_message(*socket, 20s);
    EXPECT_TRUE(answer) << answer.error().message();
    if (!answer)
        return {};
    auto message = channel->open(*answer);
    EXPECT_TRUE(message);
    socket->close();
    return message.value_or(json::Sorted());
}

TEST_F(Linking, HellosThatFailACheckAreRefusedWithASealedNo) {
    // Makes N's store and identity ahead of the cases. The temporary Store is closed at the end of
    // this statement, so start_n can open the file later and find the same key.
    auto n_key = *n_store().identity();
    // A public key of 32 bytes gives 64 hex digits. The case with 62 digits is thus one byte
    // short.
    const std::string key_hex = net::hex(n_key->second);
    const std::string other_person(32, 'b');
    auto hello = [&](std::string identity, std::string key, std::string name) {
        json::Sorted h = json::Sorted::object();
        h["t"] = "hello";
        h["identity"] = std::move(identity);
        h["signatureKey"] = std::move(key);
        h["name"] = std::move(name);
        return h;
    };
    const std::string name_reason =
        "the new device's name is missing, longer than 64 characters, or has control characters";
    // With scripted set, the test plays N and sends that hello. With none, N's own linking runs,
    // and decline tells whether E gets a candidate and turns it down or refuses by itself. reason
    // is the bare text; each side's report puts its own words before it.
    struct Case {
        const char *what;
        std::optional<json::Sorted> scripted; // none: N's own linking
        std::function<void()> before;
        bool decline;
        std::string reason;
    };
    // The directory case has to come last: its entry with a foreign key stays, and would refuse
    // N's own linking in a case after it. The name of 65 characters is one over the limit of 64.
    const std::vector<Case> cases = {
        {"a name of 65 characters",
         hello(n_id(), key_hex, std::string(65, 'x')),
         {},
         false,
         name_reason},
        {"a name with a tab", hello(n_id(), key_hex, "Ann\tlaptop"), {}, false, name_reason},
        {"62 hex digits",
         hello(n_id(), key_hex.substr(0, 62), "laptop"),
         {},
         false,
         "the new device's signatureKey is not 64 hex characters"},
        {"another person's identity",
         hello(other_person + "/n", key_hex, "laptop"),
         {},
         false,
         "the new device named an identity of another person's account"},
        {"declining", std::nullopt, {}, true, "the person declined"},
        {"an identity the directory holds with another key", std::nullopt,
         [&] { publish_for(n_id(), crypto::ed25519_generate().public_key); }, false,
         "a device of that name is already linked"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.before)
            c.before();
        auto session = open_code();
        std::string n_report;
        if (c.scripted) {
            // sign_in in the capture runs on the test's thread, before the new one starts. The
            // other names are taken by reference, which holds because the future is waited for
            // before they go out of scope.
            auto n = std::async(std::launch::async, [&, s = sign_in()] {
                return scripted_new_device(relay->base(), s, *c.scripted);
            });
            auto polled = poll(session);
            // E's poll itself ends in the error: a hello that fails a check never becomes a
            // candidate for the person to approve.
            ASSERT_FALSE(polled);
            EXPECT_EQ(polled.error().message(), "the server refused: " + c.reason);
            auto no = n.get();
            EXPECT_EQ(no["t"], "no");
            // Given the same opening words that N's own linking reports, so that one comparison
            // after the branches serves both kinds of case.
            n_report = "the device in use refused: " + no["reason"].get<std::string>();
        } else {
            auto n = start_n();
            auto polled = poll(session);
            if (c.decline) {
                ASSERT_TRUE(polled && *polled);
                // Turns the candidate down by hand, over the session's sealed channel. The no must
                // go out before end_pairing, as the relay knows nothing of a pairing once it has
                // ended.
                json::Sorted no = json::Sorted::object();
                no["t"] = "no";
                no["reason"] = "the person declined";
                ASSERT_TRUE(
                    e().send_sealed(session.pairing, session.attempt, *session.channel, no));
                ASSERT_TRUE(e().end_pairing(session.pairing, session.attempt));
            } else {
                ASSERT_FALSE(polled);
                EXPECT_EQ(polled.error().message(), "the server refused: " + c.reason);
            }
            auto linked = n.get();
            ASSERT_FALSE(linked);
            EXPECT_EQ(linked.error().kind(), net::Error::Kind::Refused);
            n_report = linked.error().text();
        }
        EXPECT_EQ(n_report, "the device in use refused: " + c.reason);
    }

    // The directory holding N's identity with N's own key passes.
    publish_for(n_id(), n_key->second);
    auto n = link();
    ASSERT_TRUE(n) << n.error().message();
}

TEST_F(Linking, ARoomThatRefusesTheNewDeviceLeavesTheOthers) {
    const auto rooms = three_rooms_with_messages();
    // The scripted error meets one request, the first. So the key package for rooms[0] is refused
    // and the other two rooms get theirs.
    script_err("takeKeyPackage", "no key package for you");
    auto session = open_code();
    auto n = start_n();
    auto candidate = poll(session);
    ASSERT_TRUE(candidate && *candidate);
    // Approves here rather than through link, which expects the approval to succeed.
    auto approved = e().link_approve(std::move(session));
    ASSERT_FALSE(approved);
    // rfind from position 0 can match only at the start, so this checks a prefix: the fixed words
    // and the id of the first room. The relay's reason follows it and is looked for separately.
    EXPECT_EQ(approved.error().message().rfind("the server refused: the new device was not added "
                                               "to every room: " +
                                                   rooms[0] + ": ",
                                               0),
              0u)
        << approved.error().message();
    EXPECT_NE(approved.error().message().find("no key package for you"), std::string::npos)
        << approved.error().message();
    // The two sides report differently: E's approval is an error that names the room, while N
    // counts as linked and has a working client.
    auto linked = n.get();
    ASSERT_TRUE(linked) << linked.error().message();
    EXPECT_FALSE(*linked->store().room_has_member(rooms[0], n_id()));
    for (std::size_t i = 1; i < rooms.size(); ++i) {
        EXPECT_TRUE(*linked->store().room_has_member(rooms[i], n_id()));
        EXPECT_FALSE(linked->store().messages(rooms[i])->empty()) << "the history covers it";
    }
}

TEST_F(Linking, AStoreWithoutMessagesSendsNoHistory) {
    const auto rooms = three_rooms_with_messages(false);
    ASSERT_FALSE(*e().store().has_messages());
    auto n = link();
    ASSERT_TRUE(n) << n.error().message();
    for (const auto &room : rooms)
        EXPECT_TRUE(*n->store().room_has_member(room, n_id()));
    // History travels as a blob whose upload begins with blobStart. A count of zero shows that no
    // empty history was sent either.
    EXPECT_EQ(count("blobStart"), 0u);
}

// The first link breaks off after the account key came over (the relay refuses a key package):
// the device holds the key and is published but in no room. A second link with a new code
// takes it into the rooms.
TEST_F(Linking, ALinkThatBrokeOffAfterTheAccountKeyCameOverCanBeMadeAgain) {
    const auto rooms = three_rooms_with_messages();
    script_err("publishKeyPackage", "the stock is full");
    {
        auto session = open_code();
        auto n = start_n();
        auto candidate = poll(session);
        ASSERT_TRUE(candidate && *candidate)
            << (candidate ? "no candidate" : candidate.error().message());
        // E sees the failure as well, since N breaks off while the approval is under way. N's
        // result is fetched only afterwards, because N waits for E's part.
        EXPECT_FALSE(e().link_approve(std::move(session)));
        auto broke = n.get();
        ASSERT_FALSE(broke);
        EXPECT_NE(broke.error().message().find("the stock is full"), std::string::npos)
            << broke.error().message();
    }
    // N's entry is in the directory although its key packages were refused, so publishing the
    // device comes before publishing the packages.
    EXPECT_TRUE(lookup(n_id()));

    // The directory already holds n_id, but with the key from N's store file, so the check for a
    // device already linked lets it pass.
    auto n = link();
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(*n->store().export_account_key(), *e().store().export_account_key());
    for (const auto &room : rooms)
        EXPECT_TRUE(*n->store().room_has_member(room, n_id())) << room;
}

TEST_F(Linking, AGoneHistoryBlobLeavesTheDeviceLinked) {
    three_rooms_with_messages();
    // Refuses N's download, not E's upload. The approval inside link still succeeds and only N's
    // result is an error, which says that the device is linked all the same. The relay's own text
    // is replaced by one about the snapshot.
    script_err("blobGet", "no such blob");
    auto n = link();
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().message(),
              "the server refused: the history could not be brought over (this device is linked): "
              "the server refused: the snapshot is no longer available");
    EXPECT_TRUE(lookup(n_id()));
}

TEST_F(Linking, PairNoticesOfOlderAttemptsAreNeverTaken) {
    three_rooms_with_messages(false);
    auto older = open_code();
    auto session = open_code();
    ASSERT_NE(older.attempt, session.attempt);
    // A joined notice for the replaced attempt, under the same pairing name, queued at E before N
    // has started. If E matched by name alone, it would take N for joined too early.
    json::Sorted joined = json::Sorted::object();
    joined["t"] = "pair";
    joined["pairing"] = "code";
    joined["attempt"] = older.attempt;
    joined["joined"] = true;
    json::Sorted body = json::Sorted::object();
    body["frames"] = json::Sorted::array({joined});
    ASSERT_TRUE(e().request("testPush", body));

    auto n = start_n();
    auto candidate = poll(session);
    ASSERT_TRUE(candidate && *candidate) << (candidate ? "none" : candidate.error().message());
    ASSERT_TRUE(e().link_approve(std::move(session)));
    ASSERT_TRUE(n.get());
    std::size_t older_left = 0;
    for (const auto &notice : e().notices())
        if (const auto *p = notice.get<net::Notice::Pair>(); p && p->attempt == older.attempt)
            ++older_left;
    // One ended notice came when the second open_code replaced the attempt, and one joined notice
    // was pushed above: 1 + 1 = 2.
    EXPECT_EQ(older_left, 2u) << "the older attempt's ended and joined notices stay queued";
}

TEST_F(Linking, AnIdleLinkPollReturnsWithinItsSlice) {
    auto session = open_code();
    // A slice that passes without news is a success with an empty optional, not a timeout. The
    // lower bound shows that the slice is waited out; the 1500 ms on top leave room for a slow
    // machine.
    for (auto slice : {0ms, 200ms}) {
        const auto start = Clock::now();
        auto polled = e().link_poll(session, slice);
        const auto took = Clock::now() - start;
        ASSERT_TRUE(polled) << polled.error().message();
        EXPECT_FALSE(*polled);
        EXPECT_GE(took, slice);
        EXPECT_LT(took, slice + 1500ms);
    }
    EXPECT_TRUE(e().link_end(session));
    EXPECT_TRUE(e().link_end(session)) << "a gone pairing counts as ended";
}

TEST_F(Linking, AStalledPairingSocketFailsAtItsBound) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    // The port stays zero, so the system picks a free one at bind, and getsockname reads it back
    // for the address.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd, 4), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
    const std::string base = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    // Accepts, then never answers.
    std::promise<int> accepted;
    // accept blocks, so it gets a thread. The connection itself is made, and what stalls is the
    // answer to the request to open the socket.
    std::thread acceptor([&] { accepted.set_value(::accept(fd, nullptr, nullptr)); });

    // The address is given with a closing slash, while the error below names it without one.
    auto job = net::NewDeviceLink::with_code(n_store(), base + "/", sign_in(), code);
    ASSERT_TRUE(job);
    net::NewDeviceTiming timing;
    timing.open = 300ms;
    job->set_timing(timing);
    const auto start = Clock::now();
    // Runs on the test's own thread, since no E has to act at the same time.
    auto linked = std::move(*job).run("laptop");
    const auto took = Clock::now() - start;
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error().kind(), net::Error::Kind::Timeout);
    EXPECT_EQ(linked.error().message(), "the connection to " + base + " did not open within 30 s");
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 5s);
    // The accepted socket is in the promise once the thread has ended, so it can be taken out and
    // closed without waiting.
    acceptor.join();
    ::close(accepted.get_future().get());
    ::close(fd);
}

TEST_F(Linking, TheRelayReplacesOlderAttemptsAndForgetsEndedPairings) {
    auto older = open_code();
    auto session = open_code();
    // Sends the bare request and returns the relay's own error text, or an empty string if it was
    // accepted, so the relay's rules are seen without the session calls in between.
    auto ask = [&](const std::string &op, const std::string &attempt) {
        json::Sorted body = json::Sorted::object();
        body["pairing"] = "code";
        body["attempt"] = attempt;
        body["bytes"] = "AAAA";
        auto reply = e().request(op, std::move(body));
        EXPECT_TRUE(reply);
        return reply->err.value_or("");
    };
    EXPECT_EQ(ask("pairSend", older.attempt), "no such pairing");
    EXPECT_EQ(ask("pairEnd", older.attempt), "no such pairing");
    // The newer attempt is refused for another reason: the relay knows it, but no socket has
    // joined it yet.
    EXPECT_EQ(ask("pairSend", session.attempt), "the new device has not joined the pairing");

    // The pairing socket needs the person's session and a live pairing.
    auto socket = [&](const std::string &bearer, const std::string &pairing) {
        // Gives an empty string when the socket opens and the error's text otherwise.
        net::PairSocketRequest req;
        req.url =
            *net::ws_base(relay->base()) + "/pair?person=" + person["ann"] + "&pairing=" + pairing;
        req.base = relay->base();
        req.bearer = bearer;
        auto s = net::PairSocket::open(req);
        return s ? std::string() : s.error().message();
    };
    // The pairing "code" is live at this point, so the bearer alone can be the cause. The next
    // check turns it round, with a good session and an unknown pairing.
    EXPECT_EQ(socket("Bearer nope", "code"),
              "the server refused the pairing connection (401): no session");
    EXPECT_EQ(socket(sign_in().bearer(), std::string(32, 'a')),
              "the server refused the pairing connection (404): no such pairing");
    EXPECT_TRUE(e().link_end(session));
    EXPECT_EQ(ask("pairEnd", session.attempt), "no such pairing");
    EXPECT_EQ(socket(sign_in().bearer(), "code"),
              "the server refused the pairing connection (404): no such pairing");
}

} // namespace
