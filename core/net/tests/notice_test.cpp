/*
 * Checks how a server frame becomes a Notice and how a client queues, hands out and drops notices.
 * The reader is tested on its own with a table of JSON texts, each paired with the expected Notice
 * or the exact error. The queue tests feed frames and socket events into absorb on a client that
 * never connects, then look at what the take, peek and drop calls return and leave behind. The
 * client's store services are replaced by DraftLog, which writes into the fixture's log, so a test
 * can compare what was recorded with what was queued.
 */
#include "core/net/net.h"
#include "core/net/notice.h"
#include "core/testing/test_support.h"

#include <gtest/gtest.h>

namespace {

using net::Notice;

// value() throws on text that isn't JSON, so a slip in a test's own frame ends that test and isn't
// mistaken for a refused notice.
json::Sorted frame(const char *text) {
    return json::parse_sorted(text).value();
}

TEST(NoticeReader, ReadsEachKindAndRefusesBadFields) {
    struct Case {
        const char *frame;
        // A Notice means that the frame must be read as exactly that value, a string that it must
        // be refused with exactly that error.
        std::variant<Notice, std::string> want;
    };
    // Some rules show only by comparing rows. 3.0 is no whole number. A null posted counts as not
    // posted, but a null discarded is refused. An unknown field, such as x in work, is passed
    // over. In a pair notice joined wins over bytes when it is true; when false, bytes is read. A
    // t that isn't text is reported as the unknown kind "", and a reply ("re") is no notice.
    const Case cases[] = {
        {R"({"t":"new","room":"r","upTo":3})", Notice{Notice::New{"r", 3}}},
        {R"({"t":"new","room":"r","upTo":3.0})", "an answer has no whole number upTo"},
        {R"({"t":"new","upTo":3})", "an answer has no text room"},
        {R"({"t":"welcome","welcome":1,"room":"r","seq":2,"from":"b/d","bytes":"AQI="})",
         Notice{Notice::Welcome{1, "r", 2, "b/d", {1, 2}}}},
        {R"({"t":"rejoin","room":"r","identity":"b/d"})", Notice{Notice::Rejoin{"r", "b/d"}}},
        {R"({"t":"settings","version":9})", Notice{Notice::Settings{9}}},
        {R"({"t":"keyReset","person":"p"})", Notice{Notice::KeyReset{"p"}}},
        {R"({"t":"keyReset","person":7})", "an answer has no text person"},
        {R"({"t":"draft","draft":"d","version":2})", Notice{Notice::Draft{"d", 2}}},
        {R"({"t":"draftGone","draft":"d","version":2,"posted":null})",
         Notice{Notice::DraftGone{"d", 2, std::nullopt, false}}},
        {R"({"t":"draftGone","draft":"d","version":2,"posted":"m1","discarded":true})",
         "a draftGone notice is both posted and discarded"},
        {R"({"t":"draftGone","draft":"d","version":2,"discarded":null})",
         "a notice's discarded is not true or false"},
        {R"({"t":"draftGone","draft":"d","version":2,"posted":7})",
         "a draftGone notice's posted is not text"},
        {R"({"t":"draftGone","draft":"d","version":2,"posted":"a b"})",
         "a draftGone notice names a post that is not a message id: invalid message: the posted "
         "post: may only hold letters, digits, '-' and '_'"},
        {R"({"t":"work","x":1})", Notice{Notice::Work{}}},
        {R"({"t":"asked","kind":"file","refs":["a","b"],"id":"i","by":"b/d","room":"r"})",
         Notice{Notice::Asked{{net::AskKind::File, 0, 0, {"a", "b"}}, "i", "b/d", "r"}}},
        {R"({"t":"asked","kind":"file","refs":["a",1],"id":"i","by":"b/d","room":"r"})",
         "an ask notice has a refs entry that is not text"},
        {R"({"t":"asked","kind":"music","id":"i"})",
         "an ask notice names the unknown kind \"music\""},
        {R"({"t":"asked","id":"i"})", "an ask notice has no kind"},
        {R"({"t":"answered","kind":"history","from":1,"to":5,"id":"i","room":"r"})",
         Notice{Notice::Answered{{net::AskKind::History, 1, 5, {}}, {}, {}, {}, "i", "r"}}},
        {R"({"t":"answered","kind":"history","from":1,"to":5,"key":"!","id":"i","room":"r"})",
         "the answered ask's key is not base64"},
        {R"({"t":"pair","pairing":"p","attempt":"a","joined":true,"bytes":"AQ=="})",
         Notice{Notice::Pair{"p", "a", {net::PairEvent::Joined{}}}}},
        {R"({"t":"pair","pairing":"p","attempt":"a","joined":false,"bytes":"AQ=="})",
         Notice{Notice::Pair{"p", "a", {net::PairEvent::Bytes{{1}}}}}},
        {R"({"t":"pair","pairing":"p","attempt":"a","ended":"bye"})",
         Notice{Notice::Pair{"p", "a", {net::PairEvent::Ended{"bye"}}}}},
        {R"({"t":"pair","pairing":"p","attempt":"a","bytes":3})",
         "a pair notice has no joined, bytes or ended"},
        {R"({"t":"error","err":"x"})", Notice{Notice::Error{"x"}}},
        {R"({"t":"re","id":1})", "a notice of an unknown kind \"re\""},
        {R"({"t":4})", "a notice of an unknown kind \"\""},
    };
    for (const auto &c : cases) {
        auto got = net::notice(frame(c.frame));
        if (auto *n = std::get_if<Notice>(&c.want)) {
            // ASSERT guards the dereference below and ends the whole table at the first row with
            // the wrong outcome. A row that is read but differs in value lets the later rows run.
            ASSERT_TRUE(got) << c.frame << ": " << got.error();
            EXPECT_EQ(*got, *n) << c.frame;
        } else {
            ASSERT_FALSE(got) << c.frame;
            EXPECT_EQ(got.error(), std::get<std::string>(c.want)) << c.frame;
        }
    }
}

// Records what became of drafts, and refuses drafts named "bad".
class DraftLog : public net::StoreServices {
public:
    // Not owned. The vector must outlive the client that holds this object.
    std::vector<std::string> *log;
    explicit DraftLog(std::vector<std::string> *l) : log(l) {}
    // Success with no identity, not an error. It makes connect stop before it tries the network.
    store::Result<std::optional<std::string>> identity(store::Store &) override {
        return std::optional<std::string>{};
    }
    store::Result<std::pair<std::string, net::Bytes>>
    connect_proof(store::Store &, std::span<const std::uint8_t>) override {
        return std::unexpected(store::StoreError::db("this store has no identity yet"));
    }
    store::Result<void> record_draft_discarded(store::Store &, std::string_view d, bool own,
                                               std::int64_t) override {
        // A refused draft returns before the log is written, so it leaves no line there.
        if (d == "bad")
            return std::unexpected(store::StoreError::db("no such draft"));
        log->push_back("discarded " + std::string(d) + (own ? " own" : " other"));
        return {};
    }
    store::Result<void> record_draft_post(store::Store &, std::string_view d, std::string_view p,
                                          bool own, std::int64_t) override {
        log->push_back("posted " + std::string(d) + " " + std::string(p) +
                       (own ? " own" : " other"));
        return {};
    }
};

class NoticeQueue : public ::testing::Test {
protected:
    // The order of the members counts: client is built last, from dir and log, and destroyed
    // first, while the store's directory and the log it points to still exist.
    test_support::TempDir dir;
    std::vector<std::string> log;
    // Built in a lambda because the store has to be opened first and then moved into make. Nothing
    // needs to listen at the address, as no test gets as far as connecting.
    net::Client client = [this] {
        auto st = store::Store::open(dir / "store.db", test_support::key(), false);
        return std::move(net::Client::make(std::move(*st), "http://127.0.0.1:1",
                                           std::make_unique<DraftLog>(&log))
                             .value());
    }();

    // Hands the frame to absorb as if it had just come off the socket, so reading, recording and
    // queueing all take place.
    void push(const char *text) { client.absorb({net::Incoming::Frame{frame(text)}}); }
};

// The four notices go three ways: draft and work to the app, the error to take_error_notices as
// bare text, and new stays for a sync. Each take leaves the others in the order they came.
TEST_F(NoticeQueue, TakesByKindAndKeepsTheRestInOrder) {
    push(R"({"t":"new","room":"r","upTo":1})");
    push(R"({"t":"draft","draft":"d","version":1})");
    push(R"({"t":"error","err":"e"})");
    push(R"({"t":"work"})");
    auto app = client.take_app_notices();
    ASSERT_EQ(app.size(), 2u);
    EXPECT_TRUE(app[0].is<Notice::Draft>());
    EXPECT_TRUE(app[1].is<Notice::Work>());
    ASSERT_EQ(client.notices().size(), 2u);
    EXPECT_TRUE(client.notices()[0].is<Notice::New>());
    // The new notice left in the queue is what makes this true; the error alone would not.
    EXPECT_TRUE(client.peek_notices());
    EXPECT_EQ(client.take_error_notices(), std::vector<std::string>{"e"});
    ASSERT_EQ(client.notices().size(), 1u);
    EXPECT_TRUE(client.notices()[0].is<Notice::New>());
}

TEST_F(NoticeQueue, TheShellTakesDeletedNoticesAndPairNoticesOfNoOpenPairingGo) {
    push(R"({"t":"deleted","room":"r"})");
    push(R"({"t":"pair","pairing":"p","attempt":"old","joined":true})");
    push(R"({"t":"new","room":"r","upTo":1})");
    push(R"({"t":"pair","pairing":"p","attempt":"now","joined":true})");
    auto app = client.take_app_notices();
    ASSERT_EQ(app.size(), 1u);
    EXPECT_EQ(app[0], (Notice{Notice::Deleted{"r"}}));
    // Both names must match: the notice with attempt "old" goes although its pairing is also "p".
    // Notices of other kinds are left alone.
    client.drop_pair_notices_except("p", "now");
    ASSERT_EQ(client.notices().size(), 2u);
    EXPECT_TRUE(client.notices()[0].is<Notice::New>());
    EXPECT_EQ(client.notices()[1].get<Notice::Pair>()->attempt, "now");
    // No notice here has empty names, so this clears the remaining pair notice, as when no pairing
    // is open.
    client.drop_pair_notices_except("", "");
    ASSERT_EQ(client.notices().size(), 1u);
    EXPECT_TRUE(client.notices()[0].is<Notice::New>());
}

TEST_F(NoticeQueue, DeletedAndErrorsDoNotCallForASync) {
    push(R"({"t":"deleted","room":"r"})");
    push(R"({"t":"error","err":"e"})");
    EXPECT_FALSE(client.peek_notices());
    // Peeking takes nothing; both notices are still queued.
    EXPECT_EQ(client.notices().size(), 2u);
}

// The outcome goes to the store services first and the notice into the queue after it. The draft
// with a null posted has no outcome to record, so it is queued without a line in the log.
TEST_F(NoticeQueue, DraftOutcomesAreRecordedBeforeTheNoticeIsQueued) {
    push(R"({"t":"draftGone","draft":"d1","version":1,"discarded":true})");
    push(R"({"t":"draftGone","draft":"d2","version":1,"posted":"m-1"})");
    push(R"({"t":"draftGone","draft":"d3","version":1,"posted":null})");
    push(R"({"t":"draftGone","draft":"bad","version":1,"discarded":true})");
    push(R"({"t":"draftGone","draft":"d4","version":1,"posted":"m","discarded":true})");
    EXPECT_EQ(log, (std::vector<std::string>{"discarded d1 other", "posted d2 m-1 other"}));
    const auto &q = client.notices();
    // Five frames give six entries: d1, d2 and d3 one each, then two for "bad", the error at 3 and
    // its own notice at 4. The contradictory frame for d4 can't be read as a notice, so it leaves
    // only the error at 5.
    ASSERT_EQ(q.size(), 6u);
    EXPECT_EQ(q[3], (Notice{Notice::Error{"what became of draft bad could not be recorded: "
                                          "store: no such draft"}}));
    EXPECT_TRUE(q[4].is<Notice::DraftGone>());
    EXPECT_EQ(q[5], (Notice{Notice::Error{"the server sent something unexpected: a draftGone "
                                          "notice is both posted and discarded"}}));
}

// Code 4401 gets its own wording about an unknown device, a close without a code leaves out the
// brackets, and any other code is shown in them. Five events give four errors, as Ended adds none.
TEST_F(NoticeQueue, ClosesAndFailuresBecomeErrorNoticesButTheEndDoesNot) {
    client.absorb({net::Incoming::Closed{4401, "unknown device"}});
    client.absorb({net::Incoming::Closed{std::nullopt, "the connection ended"}});
    client.absorb({net::Incoming::Closed{1011, "oops"}});
    client.absorb({net::Incoming::SocketFailed{"the socket failed: reset"}});
    client.absorb({net::Incoming::Ended{}});
    EXPECT_TRUE(client.is_dead());
    EXPECT_EQ(client.take_error_notices(),
              (std::vector<std::string>{"this device is not known to quendal: unknown device",
                                        "the server closed the connection: the connection ended",
                                        "the server closed the connection (1011): oops",
                                        "the socket failed: reset"}));
    EXPECT_TRUE(client.notices().empty());
}

TEST_F(NoticeQueue, AClientWithoutIdentityCannotConnect) {
    EXPECT_TRUE(client.is_dead());
    // Marking a client that is already dead changes nothing for the calls below.
    client.mark_dead();
    EXPECT_EQ(client.require_connected().error().message(), "not connected; call connect first");
    // connect reports the missing identity in its own words and not with the text that
    // connect_proof would give.
    EXPECT_EQ(client.connect().error().message(),
              "this store has no identity yet; make one before connecting");
    // http turns into ws, and the slash in the identity goes into the address as it is.
    EXPECT_EQ(client.ws_url("alice/laptop"), "ws://127.0.0.1:1/connect?identity=alice/laptop");
    // Due from the start, as no top-up has been noted. A success 10 s ago puts it off.
    EXPECT_TRUE(client.key_packages_due());
    auto now = std::chrono::steady_clock::now();
    client.note_key_package_top_up(true, now - std::chrono::seconds(10));
    EXPECT_FALSE(client.key_packages_due());
    client.note_key_package_top_up(false, now - std::chrono::seconds(3600));
    EXPECT_FALSE(client.key_packages_due()); // the later success counts
    // A noted success replaces the stored time even with an earlier one, and 3601 s is long enough
    // ago for packages to be due again.
    client.note_key_package_top_up(true, now - std::chrono::seconds(3601));
    EXPECT_TRUE(client.key_packages_due());
}

} // namespace
