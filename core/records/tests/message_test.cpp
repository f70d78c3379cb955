/*
 * Checks the message format in both directions, the errors it reports and the rules for single
 * fields and whole messages. Encoding applies the rules before it writes; decoding either gives a
 * message, says that a newer reader is needed, or fails. Failures come in two kinds: malformed for
 * text of the wrong shape, invalid for a well-shaped message that breaks a rule. Most tests are
 * tables of an input with its exact JSON or sentence, so field order and wording are part of what
 * is fixed. The shared constants are valid values, which the cases then spoil one at a time where
 * they need a refusal.
 */
#include "core/records/message.h"

#include <gtest/gtest.h>

#include <set>

namespace {

using namespace message;

// In byte order the three account ids run P1, P3, P2. The cases on sorted admin lists rely on
// this, so changing a value can make a case fail for another rule than the one it names.
const std::string P1 = "0123456789abcdef0123456789abcdef";
const std::string P2 = "fedcba9876543210fedcba9876543210";
const std::string P3 = "1111111111111111111111111111111f";
const std::string AG = "a1b2c3d4e5f6";
// Mixes a letter and a digit so that both kinds of hex character pass through the 64-character
// check.
const std::string H64 = std::string(32, 'a') + std::string(32, '0');
const std::string K64 = std::string(64, 'b');
// A valid fingerprint of 20 characters; dropping its first one gives the 19-character case further
// down.
const std::string FP = "0123456789abcdef0123";

std::string text_of(const Bytes &b) {
    return std::string(b.begin(), b.end());
}

// A file that passes the checks as it stands; cases change one field or pass another name to reach
// a particular rule.
FileRef file(std::string name = "notes.txt") {
    return {std::move(name), "text/plain", 1234, "ref_1-A", K64, H64};
}

Envelope env(std::string id, Content c) {
    return {std::move(id), std::move(c)};
}

// Success yields the word "decoded", which matches none of the expected sentences, so a comparison
// with an error text fails visibly instead of reading an error that is absent.
std::string error_of(const Result<Decoded> &r) {
    return r ? "decoded" : r.error().message();
}

TEST(MessageRecord, GoldenBytesForEveryKindAndRoundTrip) {
    // The keys are listed with P2 first, while the expected JSON has P1 first: the output order
    // must not depend on the order given here.
    RoleHead head{7, H64, Effective{P1, {P2}}, {{P2, FP}, {P1, FP}}};
    struct Case {
        Envelope envelope;
        std::string json;
    };
    // Absent optional fields are left out of the JSON, and so are empty file, mention and key
    // lists. Some empty values stay: the text of a post that has just files, and the admins list
    // inside "effective", which is written as [] even with no owner. The flag in AgentAnswer
    // becomes a word, "edited" for true and "reviewed" for false. An agent mention is written as
    // person, slash and agent id in one string.
    const Case cases[] = {
        {env("a1", Typing{}), R"({"v":1,"id":"a1","kind":"typing"})"},
        {env("a2", Resume{}), R"({"v":1,"id":"a2","kind":"resume"})"},
        {env("m1", Post{"hi", {}, {}, {}, {}, {}}),
         R"({"v":1,"id":"m1","kind":"post","text":"hi"})"},
        {env("m2", Post{"", {}, {file()}, {}, {}, {}}),
         R"({"v":1,"id":"m2","kind":"post","text":"","files":[{"name":"notes.txt","size":1234,"type":"text/plain","ref":"ref_1-A","key":")" +
             K64 + R"(","sha256":")" + H64 + R"("}]})"},
        {env("m3", Post{"Zo\xc3\xab\n\"q\" \x01",
                        std::string("m1"),
                        {},
                        {Mention::of_person(P1), Mention::of_agent(P1, AG)},
                        AgentAnswer{AG, true},
                        {}}),
         "{\"v\":1,\"id\":\"m3\",\"kind\":\"post\",\"text\":\"Zo\xc3\xab\\n\\\"q\\\" "
         "\\u0001\",\"reply_to\":\"m1\",\"mentions\":[{\"person\":\"" +
             P1 + "\"},{\"agent\":\"" + P1 + "/" + AG + "\"}],\"agent\":\"" + AG +
             "\",\"review\":\"edited\"}"},
        {env("m4", Post{"as written", {}, {}, {}, AgentAnswer{AG, false}, {}}),
         R"({"v":1,"id":"m4","kind":"post","text":"as written","agent":")" + AG +
             R"(","review":"reviewed"})"},
        {env("m5", Post{"on the train", {}, {}, {}, {}, 1767000000123}),
         R"({"v":1,"id":"m5","kind":"post","text":"on the train","written":1767000000123})"},
        {env("e1", Edit{"m1", "fixed", {Mention::of_person(P2)}}),
         R"({"v":1,"id":"e1","kind":"edit","target":"m1","text":"fixed","mentions":[{"person":")" +
             P2 + R"("}]})"},
        {env("e2", Edit{"m1", "again", {}}),
         R"({"v":1,"id":"e2","kind":"edit","target":"m1","text":"again"})"},
        {env("d1", Delete{"m1"}), R"({"v":1,"id":"d1","kind":"delete","target":"m1"})"},
        {env("s1", Seen{"m1"}), R"({"v":1,"id":"s1","kind":"seen","target":"m1"})"},
        {env("r1", React{"m1", "\xf0\x9f\x91\x8d"}),
         "{\"v\":1,\"id\":\"r1\",\"kind\":\"react\",\"target\":\"m1\",\"emoji\":"
         "\"\xf0\x9f\x91\x8d\"}"},
        {env("n1", Room{"Lab", {}, {}}), R"({"v":1,"id":"n1","kind":"room","name":"Lab"})"},
        {env("n2", Room{"Lab", head, std::string("line one\nline two")}),
         R"({"v":1,"id":"n2","kind":"room","name":"Lab","roles":{"n":7,"hash":")" + H64 +
             R"(","effective":{"owner":")" + P1 + R"(","admins":[")" + P2 + R"("]},"keys":{")" +
             P1 + R"(":")" + FP + R"(",")" + P2 + R"(":")" + FP +
             R"("}},"description":"line one\nline two"})"},
        {env("n3", Room{"Lab", RoleHead{0, H64, Effective{}, {}}, {}}),
         R"({"v":1,"id":"n3","kind":"room","name":"Lab","roles":{"n":0,"hash":")" + H64 +
             R"(","effective":{"admins":[]}}})"},
        {env("p1", Profile{{{"{\"name\":\"Ann\"}", "ab01"}, {"r2", "s2"}}}),
         R"({"v":1,"id":"p1","kind":"profile","records":[{"record":"{\"name\":\"Ann\"}","sig":"ab01"},{"record":"r2","sig":"s2"}]})"},
        {env("v1",
             Provider{"ann/agent." + AG + ".laptop", "ollama-local", std::string("qwen3"), false}),
         R"({"v":1,"id":"v1","kind":"provider","agent":"ann/agent.)" + AG +
             R"(.laptop","provider":"ollama-local","model":"qwen3","outside":false})"},
        {env("v2", Provider{"ann/agent." + AG + ".laptop", "other", {}, true}),
         R"({"v":1,"id":"v2","kind":"provider","agent":"ann/agent.)" + AG +
             R"(.laptop","provider":"other","outside":true})"},
    };
    // Collects the kind words as a set, so several cases of one kind count once.
    std::set<std::string> kinds;
    for (const auto &c : cases) {
        auto bytes = encode(c.envelope);
        ASSERT_TRUE(bytes) << c.json << " -> " << bytes.error().message();
        // Compares the bytes themselves, so a change of key order or spacing fails even though the
        // JSON would mean the same.
        EXPECT_EQ(text_of(*bytes), c.json);
        // Decodes the expected text rather than the bytes just written, so the reader is tested
        // against the fixed form and not merely against its own writer.
        auto back = decode(c.json);
        ASSERT_TRUE(back) << c.json << " -> " << back.error().message();
        // A decode can also succeed with NeedsNewer, so success alone does not show that a message
        // came back.
        ASSERT_TRUE(std::holds_alternative<Decoded::Message>(*back)) << c.json;
        EXPECT_EQ(std::get<Decoded::Message>(*back), c.envelope) << c.json;
        kinds.insert(std::string(kind_word(c.envelope.content)));
    }
    // The table covers ten kinds. A new kind needs a case above and a higher count here; the count
    // also drops if the last case of a kind is removed.
    EXPECT_EQ(kinds.size(), 10u);
}

TEST(MessageRecord, ReadingIsLenientWhereTheFormSaysSo) {
    // Key order, unknown keys, null optionals, and absent text / keys / admins.
    struct Case {
        std::string json;
        Envelope want;
        // The canonical text expected when the message is written again; empty means that this
        // step is skipped for the case.
        std::string written;
    };
    // The keys stand in the reverse of the written order and an unknown "x" is added, so neither
    // may disturb the reading of a file.
    const std::string f =
        R"({"sha256":")" + H64 + R"(","key":")" + K64 +
        R"(","ref":"ref_1-A","type":"text/plain","size":1234,"name":"notes.txt","x":1})";
    // Null counts as absent for reply_to, agent, review, written, description, model, owner and
    // keys. It is not a general rule: the tests on malformed input refuse null for text, files,
    // mentions and admins, although text beside a file and the admins may be missing altogether.
    // Whatever was unknown, null or out of order is gone when the message is written again.
    const Case cases[] = {
        {R"( {"kind":"post","extra":{"a":[1]},"id":"m1","v":1,"text":"hi","reply_to":null,"agent":null,"review":null,"written":null})",
         env("m1", Post{"hi", {}, {}, {}, {}, {}}),
         R"({"v":1,"id":"m1","kind":"post","text":"hi"})"},
        {R"({"v":1,"id":"m2","kind":"post","files":[)" + f + "]}",
         env("m2", Post{"", {}, {file()}, {}, {}, {}}), ""},
        {R"({"v":1,"id":"n1","kind":"room","name":"Lab","description":null,"roles":{"n":1,"hash":")" +
             H64 + R"(","effective":{"owner":null},"keys":null}})",
         env("n1", Room{"Lab", RoleHead{1, H64, Effective{}, {}}, {}}),
         R"({"v":1,"id":"n1","kind":"room","name":"Lab","roles":{"n":1,"hash":")" + H64 +
             R"(","effective":{"admins":[]}}})"},
        {R"({"v":1,"id":"v1","kind":"provider","agent":"ann/agent.)" + AG +
             R"(.pc","provider":"anthropic","model":null,"outside":true})",
         env("v1", Provider{"ann/agent." + AG + ".pc", "anthropic", {}, true}), ""},
    };
    for (const auto &c : cases) {
        auto r = decode(c.json);
        ASSERT_TRUE(r) << c.json << " -> " << r.error().message();
        EXPECT_EQ(std::get<Decoded::Message>(*r), c.want) << c.json;
        if (!c.written.empty()) {
            // Writes the expected message rather than the decoded one; the line above the
            // condition has already shown that the two are equal.
            EXPECT_EQ(text_of(*encode(c.want)), c.written);
        }
    }
    // Refers to the second case by its position, so the table cannot be reordered without changing
    // this index. The text that was missing in the input is written out as an empty string.
    auto m2 = text_of(*encode(cases[1].want));
    EXPECT_NE(m2.find(R"("text":"","files":[)"), std::string::npos) << m2;
}

TEST(MessageRecord, NeedsNewerForLaterVersionsAndUnknownKinds) {
    struct Case {
        std::string json;
        NeedsNewer want;
    };
    // From version 2 on, the other fields are not judged: a bad id, a null text and a number for
    // files still give NeedsNewer. A kind that is missing or not a string is reported as an empty
    // word. In version 1 the kind word decides, and it is case-sensitive, so "Post" is unknown.
    // That decision comes before the id is required, as the "poll" case without one shows.
    const Case cases[] = {
        {R"({"v":2,"kind":"post"})", {"post", 2}},
        {R"({"v":2,"kind":"post","id":"bad id!","text":null,"files":7})", {"post", 2}},
        {R"({"v":7})", {"", 7}},
        {R"({"v":3,"kind":5})", {"", 3}},
        {R"({"v":18446744073709551615,"kind":"x"})", {"x", 18446744073709551615ull}},
        {R"({"v":1,"id":"a","kind":"Post"})", {"Post", 1}},
        {R"({"v":1,"kind":"poll","question":"?"})", {"poll", 1}},
    };
    for (const auto &c : cases) {
        auto r = decode(c.json);
        ASSERT_TRUE(r) << c.json << " -> " << r.error().message();
        // Needing a newer reader is a successful result and not an error, so callers must look at
        // which alternative they hold.
        ASSERT_TRUE(std::holds_alternative<Decoded::NeedsNewer>(*r)) << c.json;
        EXPECT_EQ(std::get<Decoded::NeedsNewer>(*r), c.want) << c.json;
    }
}

TEST(MessageRecord, MalformedAndInvalidInputsWithTheirSentences) {
    const std::string agent_id = "ann/agent." + AG + ".pc";
    struct Case {
        std::string json;
        std::string error;
    };
    // UTF-8 is checked first, then that the text is an object, then the version and the kind, then
    // the fields of that kind. A missing kind is an error here because the version is 1; with
    // version 7 the same gap gives NeedsNewer. Integers must be written as such: 1.0 and 1e0 are
    // refused for v. The refused written value 9223372036854775808 is 2^63, one more than a signed
    // 64-bit number holds. An escaped ideographic space counts as blank, so an edit made of blanks
    // has no text.
    const Case cases[] = {
        // Not a record at all.
        {"{\"v\":1,\"id\":\"a\",\"kind\":\"typing\",\"x\":\"\xff\"}",
         "malformed message: not valid UTF-8"},
        {"", "malformed message: not a JSON object"},
        {"  \t", "malformed message: not a JSON object"},
        {"[1]", "malformed message: not a JSON object"},
        {"hello", "malformed message: not a JSON object"},
        {"\xEF\xBB\xBF{}", "malformed message: not a JSON object"},
        {R"({"id":"a","kind":"typing"})", "malformed message: missing field `v`"},
        {R"({"v":0,"kind":"typing","id":"a"})", "malformed message: v must be at least 1"},
        {R"({"v":-1,"kind":"typing","id":"a"})",
         "malformed message: invalid type for `v`: expected an unsigned integer"},
        {R"({"v":1.0,"kind":"typing","id":"a"})",
         "malformed message: invalid type for `v`: expected an unsigned integer"},
        {R"({"v":1e0,"kind":"typing","id":"a"})",
         "malformed message: invalid type for `v`: expected an unsigned integer"},
        {R"({"v":"1","kind":"typing","id":"a"})",
         "malformed message: invalid type for `v`: expected an unsigned integer"},
        {R"({"v":1,"id":"a"})", "malformed message: kind must be a string"},
        {R"({"v":1,"id":"a","kind":null})", "malformed message: kind must be a string"},
        {R"({"v":1,"id":"a","kind":3})", "malformed message: kind must be a string"},
        {R"({"v":1,"v":1,"id":"a","kind":"typing"})", "malformed message: duplicate field `v`"},
        {R"({"v":1,"id":"a","id":"b","kind":"typing"})", "malformed message: duplicate field `id`"},
        // Fields of a kind.
        {R"({"v":1,"kind":"typing"})", "malformed message: missing field `id`"},
        {R"({"v":1,"id":"a","kind":"post","text":null})",
         "malformed message: invalid type for `text`: expected a string"},
        {R"({"v":1,"id":"a","kind":"post","text":"x","files":null})",
         "malformed message: invalid type for `files`: expected an array"},
        {R"({"v":1,"id":"a","kind":"post","text":"x","written":-1})",
         "malformed message: invalid type for `written`: expected milliseconds since 1970"},
        {R"({"v":1,"id":"a","kind":"post","text":"x","written":"5"})",
         "malformed message: invalid type for `written`: expected milliseconds since 1970"},
        {R"({"v":1,"id":"a","kind":"post","text":"x","written":9223372036854775808})",
         "malformed message: invalid type for `written`: expected milliseconds since 1970"},
        {R"({"v":1,"id":"a","kind":"post","text":"x","mentions":null})",
         "malformed message: invalid type for `mentions`: expected an array"},
        {R"({"v":1,"id":"a","kind":"post","text":"x","files":[{"name":"n","type":"t","ref":"r","key":"k","sha256":"s"}]})",
         "malformed message: missing field `size`"},
        {R"({"v":1,"id":"a","kind":"post","text":"x","files":[{"name":"n","size":-5,"type":"t","ref":"r","key":"k","sha256":"s"}]})",
         "malformed message: invalid type for `size`: expected an unsigned integer"},
        {R"({"v":1,"id":"a","kind":"post","text":"x","agent":")" + AG + R"(","review":"fine"})",
         "malformed message: unknown review word \"fine\", expected `reviewed` or `edited`"},
        {R"({"v":1,"id":"a","kind":"post","text":"x","agent":")" + AG + R"("})",
         "invalid message: review: agent and review come only together"},
        {R"({"v":1,"id":"a","kind":"post","text":"x","review":"edited"})",
         "invalid message: review: agent and review come only together"},
        {R"({"v":1,"id":"a","kind":"post","text":""})",
         "invalid message: text: a post needs text or at least one file"},
        {R"({"v":1,"id":"a","kind":"post"})",
         "invalid message: text: a post needs text or at least one file"},
        {R"({"v":1,"id":"a","kind":"post","text":"x"} x)", ""}, // trailing text: reader's words
        {R"({"v":1,"id":"a","kind":"edit","target":"m"})",
         "malformed message: missing field `text`"},
        {R"({"v":1,"id":"a","kind":"edit","target":"m","text":" \u3000"})",
         "invalid message: text: an edit needs text"},
        {R"({"v":1,"id":"a","kind":"delete"})", "malformed message: missing field `target`"},
        {R"({"v":1,"id":"a","kind":"react","target":"m"})",
         "malformed message: missing field `emoji`"},
        {R"({"v":1,"id":"a","kind":"room"})", "malformed message: missing field `name`"},
        {R"({"v":1,"id":"a","kind":"room","name":"x","roles":{"hash":"h"}})",
         "malformed message: missing field `n`"},
        {R"({"v":1,"id":"a","kind":"room","name":"x","roles":{"n":1,"hash":")" + H64 +
             R"(","effective":{"admins":null}}})",
         "malformed message: invalid type for `admins`: expected an array"},
        {R"({"v":1,"id":"a","kind":"profile"})", "malformed message: missing field `records`"},
        {R"({"v":1,"id":"a","kind":"profile","records":[{"record":"r"}]})",
         "malformed message: missing field `sig`"},
        {R"({"v":1,"id":"a","kind":"profile","records":[]})",
         "invalid message: records: a profile message needs at least one record"},
        {R"({"v":1,"id":"a","kind":"provider","agent":")" + agent_id + R"(","provider":"other"})",
         "malformed message: missing field `outside`"},
        {R"({"v":1,"id":"a","kind":"provider","agent":")" + agent_id +
             R"(","provider":"other","outside":"yes"})",
         "malformed message: invalid type for `outside`: expected true or false"},
        // Rules met while reading.
        {R"({"v":1,"id":"bad id","kind":"typing"})",
         "invalid message: id: may only hold letters, digits, '-' and '_'"},
        {R"({"v":1,"id":"a","kind":"post","text":"x","mentions":[{}]})",
         "invalid message: mentions[0]: must name a person or an agent"},
        {R"({"v":1,"id":"a","kind":"post","text":"x","mentions":[{"person":")" + P1 +
             R"("},{"person":")" + P2 + R"(","agent":")" + P2 + "/" + AG + R"("}]})",
         "invalid message: mentions[1]: must name a person or an agent, not both"},
        {R"({"v":1,"id":"a","kind":"edit","target":"m","text":"t","mentions":[{"agent":"a/b/c"}]})",
         "invalid message: mentions[0]: an agent mention is \"<person>/<agent id>\""},
        {R"({"v":1,"id":"a","kind":"post","text":"x","mentions":[{"person":"ABC"}]})",
         "invalid message: mentions[0].person: must be exactly 32 lowercase hex characters"},
    };
    for (const auto &c : cases) {
        auto r = decode(c.json);
        ASSERT_FALSE(r) << c.json;
        // An empty expectation means that the sentence is left to the JSON reader; just the kind
        // of the error is fixed, so a change in the reader's wording does not break the case.
        if (c.error.empty())
            EXPECT_EQ(r.error().kind(), FormatError::Kind::Malformed) << error_of(r);
        else
            EXPECT_EQ(error_of(r), c.error) << c.json;
    }
}

TEST(MessageRecord, WriterRefusesWhatTheReaderRefuses) {
    // A default post has neither text nor files. The writer applies the same rule as the reader
    // and returns the error instead of bytes.
    auto empty_post = encode(env("a", Post{}));
    ASSERT_FALSE(empty_post);
    // Compares kind, field and reason through the error value; the next check adds the prefix that
    // message() puts in front of text().
    EXPECT_EQ(empty_post.error(), invalid("text", "a post needs text or at least one file"));
    EXPECT_EQ(empty_post.error().message(),
              "invalid message: text: a post needs text or at least one file");
    auto no_records = encode(env("a", Profile{}));
    ASSERT_FALSE(no_records);
    EXPECT_EQ(no_records.error().text(), "records: a profile message needs at least one record");
    // Text that is not UTF-8 cannot become JSON.
    auto bad = encode(env("a", Post{"\xff", {}, {}, {}, {}, {}}));
    // The field rules let this text through, and the failure arises when the JSON is written. That
    // is why the kind is Malformed although the fault lies in a message built in memory.
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), FormatError::Kind::Malformed);
    // The rest of the sentence comes from the JSON writer, so just the fixed beginning is
    // compared.
    EXPECT_TRUE(bad.error().text().starts_with("could not write the JSON: ")) << bad.error().text();
}

TEST(MessageRecord, NewIds) {
    auto a = new_id(), b = new_id();
    // New ids are 32 lower-case hex characters, well under the limit of 64, and must pass the same
    // check as an id that was received.
    EXPECT_EQ(a.size(), 32u);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
    // Two calls in a row must differ, which rules out a fixed value; it proves nothing more about
    // how unlikely a repeat is.
    EXPECT_NE(a, b);
    EXPECT_TRUE(check_id("id", a));
}

// ---- field rules ----

std::string rule_error(const Result<void> &r) {
    // Success becomes an empty string, so one comparison serves both outcomes in the tables: an
    // empty expected error means that the check must pass.
    return r ? "" : r.error().text();
}

std::string repeat(std::string_view s, int n) {
    std::string out;
    // Appends whole strings, because the string constructor with a count repeats a single byte and
    // could not build runs of multi-byte characters. A count of zero or less gives an empty
    // string.
    for (int i = 0; i < n; ++i)
        out += s;
    return out;
}

TEST(MessageChecks, SingleRules) {
    // Two and four bytes long in UTF-8. These sizes show whether a limit counts bytes or
    // characters.
    const std::string e_acute = "\xc3\xa9", thumbs = "\xf0\x9f\x91\x8d";
    struct Case {
        const char *what;
        // Filled while the table is being built, so the checks have already run when the loop
        // starts; the loop just compares.
        Result<void> result;
        std::string error; // empty: passes
    };
    // The limits do not share one unit. An id of 33 two-byte letters is 66 bytes and is too long,
    // while 20 of them fit and fail on the allowed characters. A name of 255 such letters is 510
    // bytes and passes, as does a model name of 64, so those count characters. Emoji count bytes:
    // 8 × 4 = 32 passes, 9 × 4 = 36 does not. A room description may hold a line feed but no
    // carriage return or tab, and a room name may not hold a line feed either.
    const Case cases[] = {
        {"id 64", check_id("id", std::string(64, 'a')), ""},
        {"id 65", check_id("id", std::string(65, 'a')), "id: must be at most 64 characters"},
        {"id 33 two-byte", check_id("id", repeat(e_acute, 33)),
         "id: must be at most 64 characters"},
        {"id 20 two-byte", check_id("id", repeat(e_acute, 20)),
         "id: may only hold letters, digits, '-' and '_'"},
        {"id empty", check_id("target", ""), "target: must not be empty"},
        {"ref 256", check_file_ref("ref", std::string(256, '_')), ""},
        {"ref 257", check_file_ref("ref", std::string(257, '_')),
         "ref: must be at most 256 characters"},
        {"account upper", check_account_id("p", "0123456789ABCDEF0123456789abcdef"),
         "p: must be exactly 32 lowercase hex characters"},
        {"account 31", check_account_id("p", std::string(31, 'a')),
         "p: must be exactly 32 lowercase hex characters"},
        {"hex 63", check_hex("k", std::string(63, 'a')),
         "k: must be exactly 64 lowercase hex characters"},
        {"name 255", check_name("n", repeat(e_acute, 255)), ""},
        {"name 256", check_name("n", std::string(256, 'x')), "n: must be at most 255 characters"},
        {"name empty", check_name("n", ""), "n: must not be empty"},
        {"name .", check_name("n", "."), "n: may not be '.' or '..'"},
        {"name ..", check_name("n", ".."), "n: may not be '.' or '..'"},
        {"name ...", check_name("n", "..."), ""},
        {"name slash", check_name("n", "a/b"), "n: may not hold control characters, '/' or '\\'"},
        {"name backslash", check_name("n", "a\\b"),
         "n: may not hold control characters, '/' or '\\'"},
        {"name C1", check_name("n", "a\xc2\x85"),
         "n: may not hold control characters, '/' or '\\'"},
        {"mime 127", check_mime("t", std::string(127, 'x')), ""},
        {"mime 128", check_mime("t", std::string(128, 'x')), "t: must be at most 127 characters"},
        {"mime tab", check_mime("t", "text/\tplain"), "t: may not hold control characters"},
        {"file", check_file("a.txt", ""), "type: must not be empty"},
        {"file name first", check_file("", ""), "name: must not be empty"},
        {"emoji 32 bytes", check_emoji(repeat(thumbs, 8)), ""},
        {"emoji 36 bytes", check_emoji(repeat(thumbs, 9)), "emoji: must be at most 32 bytes"},
        {"emoji empty", check_emoji(""), "emoji: must not be empty"},
        {"emoji nbsp", check_emoji("a\xc2\xa0"),
         "emoji: may not hold whitespace or control characters"},
        {"emoji hair space", check_emoji("\xe2\x80\x8a"),
         "emoji: may not hold whitespace or control characters"},
        {"author id", check_author("relay"), ""},
        {"author bad id", check_author("re lay"),
         "author: may only hold letters, digits, '-' and '_'"},
        {"author device", check_author("ann/laptop"), ""},
        {"author agent", check_author("ann/agent." + AG + ".laptop"), ""},
        {"author bad device", check_author("ann/-x"), "author: not a device name: \"-x\""},
        {"author agent. alone", check_author("ann/agent."),
         "author: not a device name: \"agent.\""},
        {"room 100", check_room_name(std::string(100, 'r')), ""},
        {"room 101", check_room_name(std::string(101, 'r')),
         "name: must be at most 100 characters"},
        {"room lf", check_room_name("a\nb"), "name: may not hold control characters"},
        {"room empty", check_room_name(""), "name: must not be empty"},
        {"description 500", check_room_description(std::string(500, 'd')), ""},
        {"description 501", check_room_description(std::string(501, 'd')),
         "description: must be at most 500 characters"},
        {"description lf", check_room_description("a\nb"), ""},
        {"description cr", check_room_description("a\r\nb"),
         "description: may not hold control characters other than line breaks"},
        {"description tab", check_room_description("a\tb"),
         "description: may not hold control characters other than line breaks"},
        {"description empty", check_room_description(""),
         "description: must not be empty; leave it out for no description"},
        {"model 64", check_provider_model(repeat(e_acute, 64)), ""},
        {"model 65", check_provider_model(std::string(65, 'm')),
         "model: must be at most 64 characters"},
        {"model empty", check_provider_model(""), ""},
    };
    // The label is printed on a mismatch and the loop goes on, so one run shows each failing rule.
    for (const auto &c : cases)
        EXPECT_EQ(rule_error(c.result), c.error) << c.what;
}

// Builds a post whose other fields are valid, so the given files, mentions or text decide the
// outcome. The default text keeps a post without files from failing for being empty.
Envelope post_with(std::vector<FileRef> files, std::vector<Mention> mentions = {},
                   std::string text = "x") {
    return env("a", Post{std::move(text), {}, std::move(files), std::move(mentions), {}, {}});
}

TEST(MessageChecks, WholeMessages) {
    // Exactly at the limit and one above it, with valid files, so the count is the sole
    // difference.
    std::vector<FileRef> files32(32, file()), files33(33, file());
    std::vector<FileRef> third_bad(3, file());
    // Spoils the last of three files, so the error must carry the index 2 and not stop at the
    // first entry.
    third_bad[2].sha256 = "xyz";
    std::vector<FileRef> upper_key{file()};
    // Both fields of one file are wrong: the key has upper-case letters and the hash is empty. The
    // expected sentence names the key, which fixes the order of the checks.
    upper_key[0].key = std::string(64, 'B');
    upper_key[0].sha256 = "";
    // These mentions are also malformed and equal to each other. The expected error is still the
    // one about their number, so the count has to be checked before the entries are looked at.
    std::vector<Mention> many;
    for (int i = 0; i < 33; ++i)
        many.push_back(Mention::of_person("bad"));
    const std::string agent = "ann/agent." + AG + ".pc";
    // The largest accepted number of profile records and one more. The short contents are enough,
    // as the case with 400 of them must pass.
    std::vector<ProfileRecord> r400(400, {"r", "s"}), r401(401, {"r", "s"});

    struct Case {
        const char *what;
        Envelope envelope;
        std::string error;
    };
    // A post of one space passes while an edit of one space is refused. A person and that person's
    // own agent are different mentions; a true repeat is reported at its later place, so the agent
    // named at 0 and 2 gives index 2. Admins must ascend strictly, which makes an equal neighbour
    // fail by the same sentence as a wrong order. The list with the owner in it is sorted, P1
    // before P3, so that the owner rule is the one to refuse it.
    const Case cases[] = {
        {"32 files", post_with(files32), ""},
        {"33 files", post_with(files33), "files: at most 32 files are allowed"},
        {"third sha", post_with(third_bad),
         "files[2].sha256: must be exactly 64 lowercase hex characters"},
        {"key before sha", post_with(upper_key),
         "files[0].key: must be exactly 64 lowercase hex characters"},
        {"bad file name", post_with({file("..")}), "files[0].name: may not be '.' or '..'"},
        {"space post", post_with({}, {}, " "), ""},
        {"reply", env("a", Post{"x", std::string(""), {}, {}, {}, {}}),
         "reply_to: must not be empty"},
        {"agent id", env("a", Post{"x", {}, {}, {}, AgentAnswer{"A1B2C3D4E5F6", false}, {}}),
         "agent: must be exactly 12 lower-case hex characters"},
        {"person and own agent", post_with({}, {Mention::of_person(P1), Mention::of_agent(P1, AG)}),
         ""},
        {"same agent twice",
         post_with({},
                   {Mention::of_agent(P1, AG), Mention::of_person(P2), Mention::of_agent(P1, AG)}),
         "mentions[2]: the same person or agent is mentioned twice"},
        {"same person twice", post_with({}, {Mention::of_person(P2), Mention::of_person(P2)}),
         "mentions[1]: the same person or agent is mentioned twice"},
        {"33 mentions", post_with({}, many), "mentions: at most 32 people may be mentioned"},
        {"agent person", post_with({}, {Mention::of_agent("x", AG)}),
         "mentions[0].agent.person: must be exactly 32 lowercase hex characters"},
        {"agent id mention", post_with({}, {Mention::of_agent(P1, "abc")}),
         "mentions[0].agent: must be exactly 12 lower-case hex characters"},
        {"edit space", env("a", Edit{"m", " ", {}}), "text: an edit needs text"},
        {"edit target", env("a", Edit{"", "t", {}}), "target: must not be empty"},
        {"react emoji", env("a", React{"m", " "}),
         "emoji: may not hold whitespace or control characters"},
        {"seen target", env("a", Seen{"m m"}),
         "target: may only hold letters, digits, '-' and '_'"},
        {"admins descending",
         env("a", Room{"r", RoleHead{1, H64, Effective{{}, {P2, P1}}, {}}, {}}),
         "roles.effective.admins: must be sorted and without the same person twice"},
        {"admin twice", env("a", Room{"r", RoleHead{1, H64, Effective{{}, {P1, P1}}, {}}, {}}),
         "roles.effective.admins: must be sorted and without the same person twice"},
        {"admin owner", env("a", Room{"r", RoleHead{1, H64, Effective{P3, {P1, P3}}, {}}, {}}),
         "roles.effective.admins: must not name the owner"},
        {"admin form", env("a", Room{"r", RoleHead{1, H64, Effective{{}, {"A"}}, {}}, {}}),
         "roles.effective.admins: must be exactly 32 lowercase hex characters"},
        {"owner form", env("a", Room{"r", RoleHead{1, H64, Effective{"x", {}}, {}}, {}}),
         "roles.effective.owner: must be exactly 32 lowercase hex characters"},
        {"hash", env("a", Room{"r", RoleHead{1, "h", {}, {}}, {}}),
         "roles.hash: must be exactly 64 lowercase hex characters"},
        {"fingerprint 19", env("a", Room{"r", RoleHead{1, H64, {}, {{P1, FP.substr(1)}}}, {}}),
         "roles.keys: each fingerprint must be exactly 20 lower-case hex characters"},
        {"keys person", env("a", Room{"r", RoleHead{1, H64, {}, {{"p", FP}}}, {}}),
         "roles.keys: must be exactly 32 lowercase hex characters"},
        {"room description", env("a", Room{"r", {}, std::string("")}),
         "description: must not be empty; leave it out for no description"},
        {"400 records", env("a", Profile{r400}), ""},
        {"401 records", env("a", Profile{r401}), "records: at most 400 records are allowed"},
        {"empty record", env("a", Profile{{{"", "s"}}}), "records[0].record: must not be empty"},
        {"provider device", env("a", Provider{"ann/laptop", "other", {}, false}),
         "agent: must be an agent key identity, not a device"},
        {"provider identity", env("a", Provider{"ann", "other", {}, false}),
         "agent: an identity is \"person/device\": \"ann\""},
        {"provider agent. alone", env("a", Provider{"ann/agent.", "other", {}, false}),
         "agent: not a device name: \"agent.\""},
        {"provider word", env("a", Provider{agent, "Anthropic", {}, false}),
         "provider: must be anthropic, ollama-local, ollama-cloud or other"},
        {"provider model", env("a", Provider{agent, "ollama-cloud", std::string(65, 'm'), false}),
         "model: must be at most 64 characters"},
        {"typing id", env("a b", Typing{}), "id: may only hold letters, digits, '-' and '_'"},
        {"resume ok", env("a-b_C", Resume{}), ""},
    };
    for (const auto &c : cases) {
        // Checks a message in memory without encoding it, so these errors cannot come from reading
        // or writing JSON.
        auto r = check(c.envelope);
        EXPECT_EQ(rule_error(r), c.error) << c.what;
        // The error may be looked at just when one is expected. Broken rules must be reported as
        // Invalid, which keeps them apart from text that could not be read.
        if (!c.error.empty()) {
            EXPECT_EQ(r.error().kind(), FormatError::Kind::Invalid) << c.what;
        }
    }
}

// Covers the step between the JSON objects and the typed mentions, where an agent string is cut
// into its person and its id.
TEST(MessageChecks, MentionObjects) {
    struct Case {
        MentionObject object;
        std::string error;
    };
    // Each object holds the person first and the agent second. The first two cases have a slash
    // but leave one side empty, and the third has no slash at all; these share one sentence. The
    // last has both fields filled, which is refused even though each of them is well-formed and
    // both name the same person.
    const Case cases[] = {
        {{{}, std::string("/" + AG)}, "mentions[0]: an agent mention is \"<person>/<agent id>\""},
        {{{}, std::string(P1 + "/")}, "mentions[0]: an agent mention is \"<person>/<agent id>\""},
        {{{}, std::string(P1)}, "mentions[0]: an agent mention is \"<person>/<agent id>\""},
        {{std::string(P1), std::string(P1 + "/" + AG)},
         "mentions[0]: must name a person or an agent, not both"},
    };
    // Each object is passed as a list of one, so the index in the expected sentence is 0.
    for (const auto &c : cases)
        EXPECT_EQ(mentions_from({c.object}).error().text(), c.error);
    // The parts "x" and "y" are far too short for an account id and an agent id, yet the split
    // accepts them because neither side is empty.
    auto ok = mentions_from({{P1, {}}, {{}, "x/y"}});
    ASSERT_TRUE(ok); // parts are checked later, by check_mentions
    // Order is kept, and each object becomes the matching kind of mention.
    EXPECT_EQ(*ok, (std::vector<Mention>{Mention::of_person(P1), Mention::of_agent("x", "y")}));
}

} // namespace
