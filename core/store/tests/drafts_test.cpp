/*
 * Tests how drafts, answer requests and answers are checked, turned into JSON and sealed for one
 * account. The sealing tests go from the outside in: the encrypted bytes have to authenticate
 * first, and only then are the data, its signature and its JSON looked at. The rule tests mostly
 * take a valid object, change one field and compare the complete refusal text, so rewording a
 * message in the store breaks them. Reading JSON and checking values are separate steps, tested
 * apart. The last test joins them: an object is written, sealed, opened, read back and checked.
 */
#include "core/store/drafts.h"
#include "core/store/settings.h"
#include "core/testing/account_fixture.h"

#include "crypto/encoding.h"

#include <gtest/gtest.h>

namespace {

using account_fixture::bytes;
using account_fixture::key_text;
using store::StoreError;

// Success becomes an empty string, so a table row can state "valid" as "" and share one comparison
// with the rows that expect a refusal.
std::string refusal(const store::Result<void> &r) {
    return r ? "" : r.error().message();
}

// ---- person data ----

TEST(PersonData, SealsAndOpensForTheSameAccount) {
    auto a = key_text(1);
    // The keys are out of order and nested on purpose: equality after opening must hold for the
    // value, not for the text it was parsed from.
    json::Sorted value = json::parse_sorted(R"({"z":[1,{"b":2,"a":1}],"a":"x"})").value();
    auto one = drafts::seal_with_account(a, value).value();
    auto two = drafts::seal_with_account(a, value).value();
    // The same value sealed twice must give different bytes, which needs a new nonce for each
    // call. The sizes still match, because AES-GCM ciphertext is as long as its plaintext.
    EXPECT_NE(one, two);
    EXPECT_EQ(one.size(), two.size());
    EXPECT_EQ(drafts::open_with_account(a, one).value(), value);
    EXPECT_EQ(drafts::open_with_account(a, two).value(), value);

    // One text serves for a wrong account, changed bytes and a sealed setting, since a failed
    // authentication cannot tell these apart.
    const std::string does_not_open =
        "refused: the person data body does not open (it is another account's data, a "
        "setting, or its bytes changed)";
    EXPECT_EQ(drafts::open_with_account(key_text(2), one).error().message(), does_not_open);
    // A stride of 7 tests a sample of positions. It lands on bytes 0 and 7 of the 12-byte nonce
    // and at least twice in any run of 16 bytes, so the tag is hit too, whatever the length of the
    // body.
    for (std::size_t i = 0; i < one.size(); i += 7) {
        auto flipped = one;
        // XOR with 0x80 turns over the top bit, so the byte differs from before whatever its value
        // was. The copy above keeps it to one changed byte per round.
        flipped[i] ^= 0x80;
        EXPECT_EQ(drafts::open_with_account(a, flipped).error().message(), does_not_open) << i;
    }
    // A sealed setting never opens as person data.
    auto pair = settings::key_pair(a).value();
    // Sealed for the same account `a`, so the refusal below cannot come from a wrong account. It
    // holds as long as the settings key and the person data key of one account differ.
    auto setting = settings::seal_body(pair, settings::settings_key(a).value(), "{}").value();
    EXPECT_EQ(drafts::open_with_account(a, setting).error().message(), does_not_open);

    // The shortest possible body is a 12-byte nonce plus a 16-byte tag, 28 bytes in all. 27 is
    // refused by length before any decryption.
    EXPECT_EQ(drafts::open_with_account(a, std::vector<std::uint8_t>(27)).error().message(),
              "refused: the person data is 27 bytes, too short to hold a nonce and a tag");
    // 28 bytes pass the length check with an empty ciphertext, so the refusal now comes from
    // authentication and has the other text.
    EXPECT_EQ(drafts::open_with_account(a, std::vector<std::uint8_t>(28)).error().message(),
              does_not_open);
}

// Seals bodies by hand with the real person key, so that decryption succeeds and the checks behind
// it are reached. Those run in the order data, signature form, signature match, JSON.
TEST(PersonData, BodyChecks) {
    auto a = key_text(1);
    auto pair = settings::key_pair(a).value();
    auto other = settings::key_pair(key_text(2)).value();
    auto key = drafts::person_key(a).value();
    // Rebuilds the sealed layout that open_with_account reads: the nonce, then the ciphertext with
    // its tag. The nonce can be a fixed value because it travels in front and is read from there.
    auto seal = [&](const json::Ordered &body) {
        std::vector<std::uint8_t> nonce(12, 3);
        // The empty third argument means no associated data. Opening has to pass the same, or the
        // tag would not match and every case would stop at "does not open".
        auto ct = crypto::aes_gcm_seal(key, nonce, {}, crypto::view(json::write(body))).value();
        nonce.insert(nonce.end(), ct.begin(), ct.end());
        return nonce;
    };
    // Signs the label and the data text joined together with Ed25519, using the seed of the given
    // pair, and returns the 64-byte signature as 128 hex digits. Key and label are parameters so
    // that a case can get either one wrong.
    auto sig = [&](const settings::KeyPair &k, const std::string &label, const std::string &t) {
        return encoding::hex(crypto::ed25519_sign(k.seed, bytes(label + t)).value());
    };
    // Must be byte for byte the label that the drafts code puts before the data when it verifies.
    // If only one side changes, the first case stops opening.
    const std::string label = "quendal person data v1:";
    const std::string data = R"({"a":1})";
    // Upper-case hex is used in the case that must open, which shows that the signature is read
    // without regard to letter case.
    std::string upper = sig(pair, label, data);
    for (char &c : upper)
        c = static_cast<char>(std::toupper(c));
    // The error is compared as a prefix, so a row may leave out a changing tail.
    struct Case {
        json::Ordered body;
        std::string error; // empty: opens to {"a":1}
    };
    // The first row also carries an unknown member, "more", which is ignored. "abc" fails as hex
    // for its odd length, "xy" for its letters. A signature made without the label is refused like
    // one made with another key. The last row is signed correctly over text that is not JSON, so
    // it gets past the signature and fails only in parsing.
    const Case cases[] = {
        {{{"data", data}, {"sig", upper}, {"more", true}}, ""},
        {json::Ordered::array({data}), "the person data body carries no data"},
        {json::Ordered("text"), "the person data body carries no data"},
        {{{"sig", sig(pair, label, data)}}, "the person data body carries no data"},
        {{{"data", data}, {"sig", "abc"}},
         "the person data body's signature is missing or not hex"},
        {{{"data", data}, {"sig", "xy"}}, "the person data body's signature is missing or not hex"},
        {{{"data", data}}, "the person data body's signature is missing or not hex"},
        {{{"data", data}, {"sig", sig(other, label, data)}},
         "the person data's signature is not this account key's"},
        {{{"data", data}, {"sig", sig(pair, "", data)}},
         "the person data's signature is not this account key's"},
        {{{"data", "not json"}, {"sig", sig(pair, label, "not json")}},
         "the person data is not JSON: "},
    };
    for (const auto &c : cases) {
        auto r = drafts::open_with_account(a, seal(c.body));
        if (c.error.empty()) {
            ASSERT_TRUE(r) << r.error().message();
            // Writing the opened value again and comparing text shows that the result is the
            // signed data itself, without the body around it.
            EXPECT_EQ(json::write(*r), data);
        } else {
            // Stops the test if the body opened after all, since the lines below read an error
            // that would not be there.
            ASSERT_FALSE(r) << c.body.dump();
            EXPECT_EQ(r.error().kind(), StoreError::Kind::Refused);
            // text() is the message without the leading "refused: " that message() adds. A prefix
            // match is needed for the JSON row, where the parser's own detail follows the colon.
            EXPECT_TRUE(r.error().text().starts_with(c.error)) << r.error().text();
        }
    }
}

// ---- drafts ----

drafts::Draft good_draft() {
    // A draft that passes check_draft with its optional fields unset. The JSON test spells out
    // these same values in its expected text, so changing one here means changing it there.
    drafts::Draft d;
    d.id = "d1";
    d.agent = "0123456789ab";
    d.room = "General";
    d.text = "hello";
    d.why = "review";
    d.at = 1;
    return d;
}

// Covers the limits from both sides: the largest accepted value and the first refused one, such as
// 32 and 33 files or 100000 and 100001 characters.
TEST(Drafts, CheckRules) {
    using drafts::Draft;
    // Starts from a fresh good draft on each call, so a change made for one row cannot reach
    // another and a refusal can be traced to that row's change.
    auto with = [](auto change) {
        Draft d = good_draft();
        change(d);
        return d;
    };
    // All n files have the same name and text. As 32 of them are accepted, repeated file names
    // within one draft are allowed.
    auto files = [](std::size_t n) {
        return std::vector<drafts::DraftFile>(n, drafts::DraftFile{"a.txt", "x"});
    };
    // This character takes four bytes in UTF-8, so 100000 of them make 400000 bytes. The draft
    // still passes, which shows that the text limit counts characters and not bytes.
    const std::string four_byte = "\U0001F600";
    std::string big_chars;
    for (int i = 0; i < 100000; ++i)
        big_chars += four_byte;
    struct Case {
        const char *what;
        Draft draft;
        std::string error;
    };
    // The `why` rows fix an exact, case-sensitive form: "Review" is refused, and so is "held: "
    // with nothing after the space.
    const Case cases[] = {
        {"good", good_draft(), ""},
        {"blank text with a file", with([&](Draft &d) {
             // Three spaces count as no text. One file is enough to make up for that; the next row
             // has the same text without a file and is refused.
             d.text = "   ";
             d.files = files(1);
         }),
         ""},
        {"blank text without files", with([](Draft &d) { d.text = "   "; }),
         "refused: the draft is not valid: needs text or at least one file"},
        {"100000 characters", with([](Draft &d) { d.text = std::string(100000, 'a'); }), ""},
        {"100000 four-byte characters", with([&](Draft &d) { d.text = big_chars; }), ""},
        {"100001 characters", with([](Draft &d) { d.text = std::string(100001, 'a'); }),
         "refused: the draft's text is not valid: must be at most 100000 characters"},
        {"32 files", with([&](Draft &d) { d.files = files(32); }), ""},
        {"33 files", with([&](Draft &d) { d.files = files(33); }),
         "refused: the draft's files is not valid: at most 32 files are allowed"},
        {"file name with a slash", with([](Draft &d) {
             d.files = {{"a/b", "x"}};
         }),
         "refused: a draft file's name is not valid: invalid message: files[0].name: may not "
         "hold control characters, '/' or '\\'"},
        {"empty file text", with([&](Draft &d) {
             // The first file stays valid and the second is emptied, so the message has to name
             // index 1, counted from zero.
             d.files = files(2);
             d.files[1].text = "";
         }),
         "refused: files[1].text is not valid: must not be empty"},
        {"32 warnings", with([](Draft &d) { d.warnings.assign(32, "w"); }), ""},
        {"33 warnings", with([](Draft &d) { d.warnings.assign(33, "w"); }),
         "refused: the draft's warnings is not valid: at most 32 warnings are allowed"},
        {"warning of 1000", with([](Draft &d) { d.warnings = {std::string(1000, 'w')}; }), ""},
        {"warning of 1001", with([](Draft &d) {
             // A valid warning comes first, so the error must carry the position of the bad one,
             // warnings[1], and not just the first index.
             d.warnings = {"w", std::string(1001, 'w')};
         }),
         "refused: warnings[1] is not valid: must be at most 1000 characters"},
        {"empty warning", with([](Draft &d) { d.warnings = {""}; }),
         "refused: warnings[0] is not valid: must not be empty"},
        {"upper-case agent", with([](Draft &d) { d.agent = "0123456789AB"; }),
         "refused: the draft's agent is not valid: must be exactly 12 lowercase hex characters"},
        {"11-digit agent", with([](Draft &d) { d.agent = "0123456789a"; }),
         "refused: the draft's agent is not valid: must be exactly 12 lowercase hex characters"},
        {"64-letter id", with([](Draft &d) { d.id = std::string(64, 'a'); }), ""},
        {"65-letter id", with([](Draft &d) { d.id = std::string(65, 'a'); }),
         "refused: the draft's id is not valid: must be 1 to 64 characters"},
        {"id starting with '-'", with([](Draft &d) { d.id = "-a"; }),
         "refused: the draft's id is not valid: may only hold letters, digits, '.', '-' and "
         "'_', and must start with a letter or digit"},
        {"bad id and bad agent", with([](Draft &d) {
             // Two fields are wrong but one refusal comes back: checking stops at the first
             // problem, and the id is looked at before the agent.
             d.id = "";
             d.agent = "x";
         }),
         "refused: the draft's id is not valid: must be 1 to 64 characters"},
        {"room with a line feed", with([](Draft &d) { d.room = "a\nb"; }),
         "refused: the draft's room is not valid: invalid message: name: may not hold control "
         "characters"},
        {"bad replyTo", with([](Draft &d) { d.reply_to = "a.b"; }),
         "refused: the draft's replyTo is not valid: invalid message: the draft's replyTo: may "
         "only hold letters, digits, '-' and '_'"},
        {"model of 101", with([](Draft &d) { d.model = std::string(101, 'm'); }),
         "refused: the draft's model is not valid: must be at most 100 characters"},
        {"bad computer", with([](Draft &d) { d.computer = "my pc"; }),
         "refused: the draft's computer is not valid: may only hold letters, digits, '.', '-' "
         "and '_', and must start with a letter or digit"},
        {"held with a reason", with([](Draft &d) { d.why = "held: x"; }), ""},
        {"suspicious", with([](Draft &d) { d.why = "suspicious"; }), ""},
        {"held without a reason", with([](Draft &d) { d.why = "held: "; }),
         "refused: the draft's why is not valid: must be \"review\", \"suspicious\" or \"held: "
         "<reason>\""},
        {"Review", with([](Draft &d) { d.why = "Review"; }),
         "refused: the draft's why is not valid: must be \"review\", \"suspicious\" or \"held: "
         "<reason>\""},
        {"at 0", with([](Draft &d) { d.at = 0; }),
         "refused: the draft's at is not valid: must be a positive time in milliseconds"},
        {"at -5", with([](Draft &d) { d.at = -5; }),
         "refused: the draft's at is not valid: must be a positive time in milliseconds"},
        {"a person and an agent mentioned", with([](Draft &d) {
             // A person is named by one id alone, an agent by a person's id plus an agent id of 12
             // hex digits. The last row breaks the second part with "helper".
             d.mentions = {message::Mention::of_person(std::string(32, 'b')),
                           message::Mention::of_agent(std::string(32, 'b'), "0b0b0b0b0b0b")};
         }),
         ""},
        {"33 mentions",
         with([](Draft &d) { d.mentions.assign(33, message::Mention::of_person("b")); }),
         "refused: the draft's mentions is not valid: at most 32 mentions are allowed"},
        {"a mentioned agent that is no agent id",
         with([](Draft &d) { d.mentions = {message::Mention::of_agent("b", "helper")}; }),
         "refused: a draft mention's agent is not valid: must be exactly 12 lowercase hex "
         "characters"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(refusal(drafts::check_draft(c.draft)), c.error) << c.what;
}

// Fixes the exact text of a draft, including the order of its members, and then what the reader
// accepts and refuses.
TEST(Drafts, JsonForm) {
    drafts::Draft d = good_draft();
    d.files = {{"a.txt", "body"}};
    d.reply_to = "m1";
    // Unset optional fields are written as null and an empty list as [], so these members are
    // present even when nothing was set.
    EXPECT_EQ(drafts::draft_text(d),
              R"({"id":"d1","agent":"0123456789ab","room":"General","text":"hello",)"
              R"("files":[{"name":"a.txt","text":"body"}],"warnings":[],"replyTo":"m1",)"
              R"("model":null,"computer":null,"why":"review","at":1})");
    EXPECT_EQ(drafts::draft_from_text(drafts::draft_text(d)).value(), d);

    // Mentions travel only in a draft that has them, so that one without reads as before.
    d.mentions = {message::Mention::of_person(std::string(32, 'b')),
                  message::Mention::of_agent(std::string(32, 'b'), "0b0b0b0b0b0b")};
    // Mentions come last, after "at". A person is written as the bare id, an agent as the person's
    // id, a slash and the agent id.
    const std::string mentioning = drafts::draft_text(d);
    EXPECT_TRUE(mentioning.ends_with(R"("at":1,"mentions":[")" + std::string(32, 'b') + R"(",")" +
                                     std::string(32, 'b') + R"(/0b0b0b0b0b0b"]})"))
        << mentioning;
    EXPECT_EQ(drafts::draft_from_text(mentioning).value(), d);

    // Members may come in any order, and files, warnings, replyTo, model and computer may be left
    // out. They then read as empty or unset.
    auto minimal = drafts::draft_from_text(
        R"({"at":1,"why":"review","text":"t","room":"r","agent":"0123456789ab","id":"x"})");
    ASSERT_TRUE(minimal) << minimal.error();
    EXPECT_TRUE(minimal->files.empty());
    EXPECT_FALSE(minimal->reply_to || minimal->model || minimal->computer);

    // One defect per row, in order: no "why", an unknown member, a time given as text, a repeated
    // "id", a file without text, a fractional time, and an array instead of an object.
    const char *unreadable[] = {
        R"({"id":"x","agent":"0123456789ab","room":"r","text":"t","at":1})",
        R"({"id":"x","agent":"0123456789ab","room":"r","text":"t","why":"review","at":1,"extra":1})",
        R"({"id":"x","agent":"0123456789ab","room":"r","text":"t","why":"review","at":"1"})",
        R"({"id":"x","id":"y","agent":"0123456789ab","room":"r","text":"t","why":"review","at":1})",
        R"({"id":"x","agent":"0123456789ab","room":"r","text":"t","why":"review","at":1,"files":[{"name":"a"}]})",
        R"({"id":"x","agent":"0123456789ab","room":"r","text":"t","why":"review","at":1.5})",
        R"([])",
    };
    for (const char *t : unreadable)
        EXPECT_FALSE(drafts::draft_from_text(t)) << t;
    // Index 1 is the row with the unknown member, so that row must keep its place. The error must
    // name the member, or a reader could not tell what was refused.
    EXPECT_NE(drafts::draft_from_text(unreadable[1]).error().find("extra"), std::string::npos);
}

// ---- answer requests and answers ----

drafts::AnswerRequest good_request() {
    // Values are given by position: kind, request, agent, room, messages, mode, start, from, at.
    // Most are strings, so two swapped ones would still compile and show up only as failing tests.
    return {"answer", "r1",    "0123456789ab", "General", {"m1"},
            "review", "click", "laptop",       1'000'000};
}

TEST(AnswerRequests, CheckRules) {
    using drafts::AnswerRequest;
    // Works like the helper for drafts: each row gets its own good request with its own change.
    auto with = [](auto change) {
        AnswerRequest r = good_request();
        change(r);
        return r;
    };
    struct Case {
        const char *what;
        AnswerRequest request;
        std::string error;
    };
    const Case cases[] = {
        {"good", good_request(), ""},
        {"auto id", with([](AnswerRequest &r) { r.request = "auto-" + std::string(48, 'a'); }), ""},
        {"50 messages", with([](AnswerRequest &r) { r.messages.assign(50, "m"); }), ""},
        {"51 messages, the last bad", with([](AnswerRequest &r) {
             // The list is both too long and has an empty id at the end. The refusal is about the
             // count, so the length is checked before the single ids. The row before this one
             // shows that the same id may appear 50 times.
             r.messages.assign(50, "m");
             r.messages.push_back("");
         }),
         "refused: the request's messages is not valid: select at most 50 messages"},
        {"no messages", with([](AnswerRequest &r) { r.messages.clear(); }),
         "refused: the request's messages is not valid: must name at least one message"},
        {"bad message id", with([](AnswerRequest &r) {
             // The first id is good, so the refusal must point at messages[1].
             r.messages = {"m", "a b"};
         }),
         "refused: messages[1] is not valid: invalid message: messages[1]: may only hold "
         "letters, digits, '-' and '_'"},
        {"kind Answer", with([](AnswerRequest &r) { r.kind = "Answer"; }),
         "refused: the request's kind is not valid: must be \"answer\""},
        {"mode Review", with([](AnswerRequest &r) { r.mode = "Review"; }),
         "refused: the request's mode is not valid: must be \"review\" or \"own\""},
        {"start Click", with([](AnswerRequest &r) { r.start = "Click"; }),
         "refused: the request's start is not valid: must be \"click\", \"mention\" or \"every\""},
        {"bad from", with([](AnswerRequest &r) { r.from = ""; }),
         "refused: the request's from is not valid: must be 1 to 64 characters"},
        {"at 0", with([](AnswerRequest &r) { r.at = 0; }),
         "refused: the request's at is not valid: must be a positive time in milliseconds"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(refusal(drafts::check_request(c.request)), c.error) << c.what;
}

// Checks the time window in which a request may be claimed, and that the names it is claimed under
// agree with its body.
TEST(AnswerRequests, ClaimWindowAndNames) {
    const std::int64_t now = 10'000'000;
    auto at = [&](std::int64_t t) {
        auto r = good_request();
        r.at = t;
        return r;
    };
    const std::string old = "refused: the claimed request is not valid: is older than 10 minutes; "
                            "it is not run";
    const std::string ahead = "refused: the claimed request is not valid: is more than 2 minutes "
                              "ahead of this computer's clock";
    struct Case {
        std::int64_t at;
        std::string error;
    };
    // Both ends of the window are included. 600'000 ms is 10 minutes, so a request exactly that
    // old still runs and one a millisecond older does not; 120'000 ms is the 2 minutes allowed
    // ahead of the clock.
    const Case cases[] = {
        {now - 600'000, ""}, {now - 600'001, old}, {now + 120'000, ""}, {now + 120'001, ahead},
        {now, ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(refusal(drafts::check_claim("r1", "0123456789ab", at(c.at), now)), c.error)
            << c.at - now;

    // The first two arguments are the names the request was claimed under. They have to match the
    // request and agent inside the body, or one request could be run as another.
    EXPECT_EQ(refusal(drafts::check_claim("r2", "0123456789ab", at(now), now)),
              "refused: the claimed request's request is not valid: names r2 but its body says r1");
    EXPECT_EQ(refusal(drafts::check_claim("r1", "ffffffffffff", at(now), now)),
              "refused: the claimed request's agent is not valid: names ffffffffffff but its body "
              "says 0123456789ab");
    // Both the kind and the claimed name are wrong here. The refusal names the kind, so the body's
    // own rules run before the names are compared.
    auto bad = at(now);
    bad.kind = "x";
    EXPECT_EQ(refusal(drafts::check_claim("other", "0123456789ab", bad, now)),
              "refused: the request's kind is not valid: must be \"answer\"");
    // Extreme clocks do not overflow.
    EXPECT_EQ(refusal(drafts::check_claim("r1", "0123456789ab", at(INT64_MAX), INT64_MIN + 1)),
              ahead);
}

TEST(AnswerRequests, JsonRoundTripAndStrictness) {
    auto r = good_request();
    auto v = drafts::to_json(r);
    EXPECT_EQ(json::write(v),
              R"({"kind":"answer","request":"r1","agent":"0123456789ab","room":"General",)"
              R"("messages":["m1"],"mode":"review","start":"click","from":"laptop","at":1000000})");
    EXPECT_EQ(drafts::request_from_json(v).value(), r);
    // Each variant below is a copy of the valid form with one defect: an unknown member, a missing
    // one, or text where a list belongs. A request has to carry exactly its known members.
    auto extra = v;
    extra["x"] = 1;
    EXPECT_FALSE(drafts::request_from_json(extra));
    auto missing = v;
    missing.erase("from");
    EXPECT_FALSE(drafts::request_from_json(missing));
    auto typed = v;
    typed["messages"] = "m1";
    EXPECT_FALSE(drafts::request_from_json(typed));
}

// Separates two stages: `reads` says whether the JSON has the shape of an answer, `error` what
// check_answer then says about its value.
TEST(RequestAnswers, ReadCheckAndRoundTrip) {
    struct Case {
        const char *json;
        bool reads;
        std::string error;
    };
    // An answer has exactly one member, so two at once or none do not read. The line between the
    // stages shows in noReply: "yes" has the wrong type and fails to read, while false reads and
    // is refused by the check.
    const Case cases[] = {
        {R"({"draft":"d1"})", true, ""},
        {R"({"posted":"m1"})", true, ""},
        {R"({"posted":"m.1"})", true,
         "refused: the answer's posted is not valid: invalid message: the answer's posted: may "
         "only hold letters, digits, '-' and '_'"},
        {R"({"noReply":true})", true, ""},
        {R"({"noReply":false})", true, "refused: the answer's noReply is not valid: must be true"},
        {R"({"failed":"   "})", true,
         "refused: the answer's failed is not valid: must not be empty"},
        {R"({"noReply":"yes"})", false, ""},
        {R"({"draft":"x","posted":"y"})", false, ""},
        {R"({})", false, ""},
        {R"({"other":"x"})", false, ""},
        {R"("draft")", false, ""},
        {R"(null)", false, ""},
    };
    for (const auto &c : cases) {
        auto a = drafts::answer_from_json(json::parse(c.json).value());
        ASSERT_EQ(a.has_value(), c.reads) << c.json;
        // Nothing was read, as the row expected, so there is no value left to check or write.
        if (!a)
            continue;
        EXPECT_EQ(refusal(drafts::check_answer(*a)), c.error) << c.json;
        // Runs for refused answers too: to_json writes back what was read without checking it.
        EXPECT_EQ(json::write(drafts::to_json(*a)), c.json);
    }
    // 500 characters is the longest accepted reason and 501 the first refused.
    EXPECT_EQ(refusal(drafts::check_answer(drafts::AnswerFailed{std::string(500, 'x')})), "");
    EXPECT_EQ(refusal(drafts::check_answer(drafts::AnswerFailed{std::string(501, 'x')})),
              "refused: the answer's failed is not valid: must be at most 500 characters");
}

// A draft and a request survive sealing as person data and pass their checks once opened.
TEST(PersonData, DraftAndRequestTravelSealed) {
    auto account = key_text(9);
    auto draft = good_draft();
    // Sealing takes the sorted JSON form, so the draft's own member order is lost on the way.
    // Reading it back works because draft_from_json does not depend on that order.
    auto sealed = drafts::seal_with_account(account, json::Sorted(drafts::to_json(draft))).value();
    auto opened = drafts::open_with_account(account, sealed).value();
    auto back = drafts::draft_from_json(json::Ordered(opened)).value();
    EXPECT_EQ(back, draft);
    EXPECT_TRUE(drafts::check_draft(back));

    auto request = good_request();
    auto sealed_r =
        drafts::seal_with_account(account, json::Sorted(drafts::to_json(request))).value();
    auto back_r = drafts::request_from_json(
                      json::Ordered(drafts::open_with_account(account, sealed_r).value()))
                      .value();
    EXPECT_EQ(back_r, request);
    // The request's own time is passed as the clock, so its age is zero and the claim window
    // cannot be what fails.
    EXPECT_TRUE(drafts::check_claim("r1", "0123456789ab", back_r, request.at));
}

} // namespace
