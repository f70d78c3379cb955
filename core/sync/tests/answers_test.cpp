// Request answers and invitations through the stand-in relay: alice's two devices share one
// account key, bob has his own, and one device has no account key yet.
#include "core/net/net.h"
#include "core/net/own_store.h"
#include "core/store/store.h"
#include "core/testing/relay_devices.h"
#include "core/testing/relay_process.h"
#include "core/testing/test_support.h"
#include "crypto/encoding.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>

namespace {

using test_support::RelayProcess;
using test_support::TempDir;

json::Sorted object(std::string_view text) {
    return json::Sorted::parse(text);
}

// Each test gets its own directory and relay, and its clients meet at that relay. dir is declared
// before relay and so destroyed after it: the relay object is gone before the directory it was
// started on is cleaned up.
class Answers : public ::testing::Test {
protected:
    TempDir dir;
    std::unique_ptr<RelayProcess> relay;
    // The 32 characters before the '/' are the person, so a1.db and a2.db are two devices of one
    // person. The store files are made from this map, and client() opens them by the same file
    // names.
    const std::map<std::string, std::string> identities{{"a1.db", std::string(32, 'a') + "/laptop"},
                                                        {"a2.db", std::string(32, 'a') + "/desk"},
                                                        {"b.db", std::string(32, 'b') + "/pc"},
                                                        {"n.db", std::string(32, 'c') + "/new"}};

    void SetUp() override {
        relay = relay_devices::start_relay(relay_devices::make(dir.path(), identities, {"n.db"}));
        ASSERT_NE(relay->port(), 0);
    }

    net::Client client(const std::string &file) {
        auto st = store::Store::open(dir / file, test_support::key(), true);
        EXPECT_TRUE(st);
        auto c = net::Client::make(std::move(*st), relay->base(), net::own_store_services());
        EXPECT_TRUE(c);
        EXPECT_TRUE(c->connect());
        return std::move(*c);
    }

    // Sends an op that is expected to succeed. A failure is recorded without stopping the test,
    // and a null value is handed back so that the caller's comparisons fail too.
    json::Sorted ok_of(net::Client &c, const std::string &op, json::Sorted body) {
        auto r = c.request(op, std::move(body));
        EXPECT_TRUE(r && !r->err) << op;
        return r ? r->ok_value : json::Sorted();
    }
    // The last "answer" frame the relay took; null before the first.
    json::Sorted last_answer(net::Client &c) {
        return ok_of(c, "testLast", object(R"({"op": "answer"})"));
    }
};

// The sealed answer is fetched back from the relay and tried with two stores: a2's, which belongs
// to the same person, opens it, and b's is refused. Sealing is therefore tied to the person and
// not to the device that wrote it.
TEST_F(Answers, AnOutcomeIsSealedForThePersonsOwnDevices) {
    auto a1 = client("a1.db");
    ASSERT_TRUE(a1.answer_request("req-1", drafts::AnswerDraft{"draft-1"}));
    auto kept = ok_of(a1, "testAnswer", object(R"({"request": "req-1"})"));
    EXPECT_EQ(kept["person"], std::string(32, 'a'));
    auto sealed = encoding::b64_decode(kept["answer"].get<std::string>());
    ASSERT_TRUE(sealed);

    auto a2 = client("a2.db");
    auto opened = a2.store().open_person_data(*sealed);
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(*opened, object(R"({"draft": "draft-1"})"));
    auto b = client("b.db");
    auto foreign = b.store().open_person_data(*sealed);
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error().kind(), store::StoreError::Kind::Refused);

    // The same person may report a later outcome; another person may not take the request over.
    ASSERT_TRUE(a2.answer_request("req-1", drafts::AnswerNoReply{}));
    // The record is read again under the same request id. That a1 can open what a2 sealed shows
    // the opposite direction, and the new content shows that the later outcome replaced the first.
    kept = ok_of(a2, "testAnswer", object(R"({"request": "req-1"})"));
    EXPECT_EQ(
        *a1.store().open_person_data(*encoding::b64_decode(kept["answer"].get<std::string>())),
        object(R"({"noReply": true})"));
    // The wording shows where this stops: the message begins with the server's refusal, so the
    // frame did reach the relay and was turned down there.
    auto taken = b.answer_request("req-1", drafts::AnswerPosted{"m1"});
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().message(),
              "the server refused: request req-1 was answered by someone else");
}

// One good answer is sent first so that the relay has a last answer to compare with. If a failing
// call below let a frame out, the last answer would no longer be the one for "first".
TEST_F(Answers, ABadAnswerOrStoreFailsBeforeAnythingIsSent) {
    auto n = client("n.db");
    auto a1 = client("a1.db");
    ASSERT_TRUE(a1.answer_request("first", drafts::AnswerPosted{"m1"}));
    const auto sent = last_answer(a1);

    auto no_key = n.answer_request("req-2", drafts::AnswerPosted{"m1"});
    ASSERT_FALSE(no_key);
    EXPECT_EQ(no_key.error().kind(), net::Error::Kind::Store);
    struct Case {
        std::string request;
        drafts::RequestAnswer answer;
        std::string error;
    };
    // A request id with a blank in it, an empty id and a failure text of blanks alone are refused
    // by the client's own checks. The byte 0xff occurs in no valid UTF-8 text: it passes the check
    // for emptiness and fails only when the answer is written out.
    for (const auto &c : std::vector<Case>{
             {"bad id", drafts::AnswerPosted{"m1"}, "refused: the request id is not valid: ..."},
             {"", drafts::AnswerPosted{"m1"}, "refused: the request id is not valid: ..."},
             {"req-3", drafts::AnswerFailed{"  "},
              "refused: the answer's failed is not valid: must not be empty"},
             {"req-3", drafts::AnswerFailed{"\xff"},
              "the server sent something unexpected: the request answer could not be written: "
              "..."},
         }) {
        auto r = a1.answer_request(c.request, c.answer);
        ASSERT_FALSE(r) << c.request;
        // An expected text ending in "..." is compared by its beginning, with the three dots cut
        // off; the others have to match in full.
        if (c.error.ends_with("..."))
            EXPECT_TRUE(r.error().message().starts_with(c.error.substr(0, c.error.size() - 3)))
                << r.error().message();
        else
            EXPECT_EQ(r.error().message(), c.error);
    }
    EXPECT_EQ(last_answer(n), sent) << "no answer frame went out";
}

TEST_F(Answers, InvitesAnswersAreReadStrictly) {
    auto a1 = client("a1.db");
    auto none = a1.invites();
    ASSERT_TRUE(none) << none.error().message();
    EXPECT_EQ(*none, (net::Invites{5, 5, std::nullopt, {}})) << "nothing made: all left, no rows";

    // read is set when the answer must be accepted and empty when it must fail; error is looked at
    // only in the second case.
    struct Case {
        std::string answer;
        std::optional<net::Invites> read;
        std::string error;
    };
    // used has its optional fields filled, with takenBack false kept apart from absent. open has a
    // negative creation time and nothing else: in the answer its usedAt is null and its expires
    // and takenBack are absent, and both forms must read as no value.
    net::InviteRow used{"i1", 5, 9, 7, false};
    net::InviteRow open{"i2", -3, std::nullopt, std::nullopt, std::nullopt};
    // The numbers sit just past a limit: 9223372036854775808 is 2^63, one more than a signed
    // 64-bit number holds, and 4294967296 is 2^32, one more than an unsigned 32-bit number holds.
    // The last cases also pin the order of checks, since an answer lacking both left and invites
    // is reported for left.
    const std::vector<Case> cases{
        {R"({"left": 2, "perMonth": 5, "invites": []})", net::Invites{2, 5, std::nullopt, {}}, ""},
        {R"({"left": 0, "perMonth": 5, "nextAt": 1700000000000, "invites": [
             {"id": "i1", "created": 5, "expires": 9, "usedAt": 7, "takenBack": false},
             {"id": "i2", "created": -3, "usedAt": null}]})",
         net::Invites{0, 5, 1700000000000, {used, open}}, ""},
        {R"({"left": 1, "perMonth": 5, "invites": [{"id": "i1", "created": 1.5}]})", std::nullopt,
         "an answer has no whole number created"},
        {R"({"left": 1, "perMonth": 5, "invites": [{"created": 1}]})", std::nullopt,
         "an answer has no text id"},
        {R"({"left": 1, "perMonth": 5, "invites": [{"id": "i", "created": 1, "takenBack": 1}]})",
         std::nullopt, "an answer's takenBack is not true or false"},
        {R"({"left": 1, "perMonth": 5, "invites": [{"id": "i", "created": 9223372036854775808}]})",
         std::nullopt, "an answer has no whole number created"},
        {R"({"left": 1, "perMonth": 5})", std::nullopt, "an invites answer has no invites"},
        {R"({"left": 1, "perMonth": 5, "invites": {}})", std::nullopt,
         "an invites answer has no invites"},
        {R"({"perMonth": 5})", std::nullopt, "an answer has no whole number left"},
        {R"({"left": 4294967296, "perMonth": 5})", std::nullopt,
         "an answer's left is too large: 4294967296"},
        {R"({"left": 1, "perMonth": 5, "nextAt": "soon"})", std::nullopt,
         "an answer's nextAt is not a number"},
        {R"({"left": 1, "perMonth": 5, "nextAt": 2.5, "invites": []})", std::nullopt,
         "an answer's nextAt is not a whole number"},
    };
    // Each round tells the relay what to reply to the coming invites request and then makes it, so
    // the two calls have to stay paired.
    for (const auto &c : cases) {
        json::Sorted body = json::Sorted::object();
        body["op"] = "invites";
        body["reply"] = json::Sorted{{"ok", object(c.answer)}};
        ok_of(a1, "testNext", body);
        auto r = a1.invites();
        if (c.read) {
            ASSERT_TRUE(r) << c.answer << ": " << r.error().message();
            EXPECT_EQ(*r, *c.read) << c.answer;
        } else {
            ASSERT_FALSE(r) << c.answer;
            EXPECT_EQ(r.error().kind(), net::Error::Kind::Protocol) << c.answer;
            // text() is the bare reason; message() would put the words for the kind of error in
            // front, and the kind is checked separately above.
            EXPECT_EQ(r.error().text(), c.error) << c.answer;
        }
    }
    // An err reply is a refusal and not a malformed answer, so its reason is passed on after "the
    // server refused".
    ok_of(a1, "testNext", object(R"({"op": "invites", "reply": {"err": "not now"}})"));
    auto refused = a1.invites();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "the server refused: not now");
}

} // namespace
