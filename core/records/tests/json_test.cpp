/*
 * Pins the strict JSON reader and the compact writers. The reader comes in two forms, one keeping
 * the arrival order of keys and one sorting them, and the refusals are run through both. Errors
 * have a full text for local use and a bare text that quotes nothing from the input. Repeated keys
 * are refused unless the caller asks to keep them, in which case the caller looks for them
 * afterwards with the helper functions. The writer tests cover escaping and the difference between
 * replacing and refusing bytes that are not UTF-8.
 */
#include "core/records/json.h"

#include <gtest/gtest.h>

namespace {

// Gives balanced empty arrays, such as "[[]]" for 2, so that depth is the sole reason a text can
// be refused.
std::string nested(int depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

TEST(StrictJson, RefusedInputs) {
    struct Case {
        std::string text, error_part;
    };
    // Repeats are refused at any level shown here, even when both values are equal, as with the
    // inner "k".
    const Case cases[] = {
        {"{\"a\":1,\"a\":2}", "duplicate key \"a\""},
        {"{\"x\":{\"b\":[{\"k\":1,\"k\":1}]}}", "duplicate key \"k\""},
        {"\xEF\xBB\xBF{}", "byte-order mark"},
        {nested(129), "nesting deeper than 128"},
        {"{} x", "syntax error"},
        {"{}{}", "syntax error"},
        {"", "syntax error"},
        {"{\"a\":\"\xff\"}", "syntax error"},
        {"[1,]", "syntax error"},
        {"{'a':1}", "syntax error"},
    };
    for (const auto &c : cases) {
        auto r = json::parse(c.text);
        ASSERT_FALSE(r) << c.text;
        // Matches just a part of the sentence, because syntax errors also carry a position and
        // detail that differ from case to case.
        EXPECT_NE(r.error().message().find(c.error_part), std::string::npos)
            << c.text << " -> " << r.error().message();
        EXPECT_FALSE(json::parse_sorted(c.text));
    }
    // The deepest nesting accepted; together with the refused 129 above it fixes the limit
    // exactly.
    EXPECT_TRUE(json::parse(nested(128)));
}

// Whether `text` holds three or more bytes in a row of `secret`.
bool holds_piece_of(const std::string &text, const std::string &secret) {
    // Adding 3 on the left avoids an unsigned subtraction that would wrap for a secret shorter
    // than three bytes; such a secret gives false. For 8 bytes the windows start at 0 to 5.
    for (std::size_t at = 0; at + 3 <= secret.size(); ++at)
        if (text.find(secret.substr(at, 3)) != std::string::npos)
            return true;
    return false;
}

// Answers from outside may carry tokens: the bare error says where the reader stopped and why,
// never what it read; the full one still helps with local files.
TEST(StrictJson, TheBareErrorNamesNoByteOfTheText) {
    const std::string secret = "Zq7Xw9Kp";
    struct Case {
        std::string text, bare;
    };
    // The columns can be counted by hand: the opening up to the value's quote is 12 characters and
    // the secret 8, so the reader stops at column 21, whether it meets the end, a control
    // character or a bad byte. In the last case 15 characters and a space come first, which gives
    // column 17. A repeated key is itself input, so the bare sentence leaves out its name.
    const Case cases[] = {
        {"{\"session\":\"" + secret,
         "parse error at line 1, column 21: syntax error while parsing value - invalid string: "
         "missing closing quote"},
        {secret, "parse error at line 1, column 1: syntax error while parsing value - invalid "
                 "literal"},
        {"{\"session\":\"" + secret + "\x01\"}",
         "parse error at line 1, column 21: syntax error while parsing value - invalid string: a "
         "control character that is not escaped"},
        {"{\"session\":\"" + secret + "\xff\"}",
         "parse error at line 1, column 21: syntax error while parsing value - invalid string: "
         "ill-formed UTF-8 byte"},
        {"{\"" + secret + "\":1,\"" + secret + "\":2}", "a key that occurs twice in one object"},
        {"{\"session\":\"x\"} " + secret,
         "parse error at line 1, column 17: syntax error while parsing value - invalid literal"},
    };
    for (const auto &c : cases) {
        auto sorted = json::parse_sorted(c.text);
        ASSERT_FALSE(sorted) << c.text;
        EXPECT_EQ(sorted.error().bare(), c.bare) << sorted.error().message();
        // Guards the purpose separately from the wording: if the expected sentences are ever
        // changed to include input, this still fails.
        EXPECT_FALSE(holds_piece_of(sorted.error().bare(), secret)) << sorted.error().bare();
        auto ordered = json::parse(c.text);
        ASSERT_FALSE(ordered);
        EXPECT_EQ(ordered.error().bare(), c.bare);
    }
    // The full text names the repeated key.
    EXPECT_EQ(json::parse_sorted("{\"a\":1,\"a\":2}").error().message(), "duplicate key \"a\"");
}

// Objects past the small-object scan are checked by sorting their keys: the repeat found is the
// one whose second occurrence comes first, as with small objects.
TEST(StrictJson, RepeatsInLargeObjects) {
    // Each generated pair ends with a comma, so extra must not be empty or the object would end in
    // ",}" and be refused for its syntax instead.
    auto object = [](int n, const std::string &extra) {
        std::string t = "{";
        for (int i = 0; i < n; ++i)
            t += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
        return t + extra + "}";
    };
    EXPECT_TRUE(json::parse(object(40, "\"z\":0")));
    // Both keys occur twice, and "k7" is repeated before "k3". Reporting the first repeat in
    // sorted order would wrongly give "k3", so this input tells the two apart.
    EXPECT_EQ(json::parse(object(40, "\"k7\":0,\"k3\":0")).error().text, "duplicate key \"k7\"");
    EXPECT_EQ(json::parse_sorted(object(40, "\"k7\":0,\"k3\":0")).error().text,
              "duplicate key \"k7\"");
    auto kept = json::parse(object(40, "\"k7\":1,\"k3\":2"), json::Repeats::keep);
    ASSERT_TRUE(kept);
    // The 40 generated pairs plus the 2 repeats, none merged.
    EXPECT_EQ(kept->size(), 42u);
    EXPECT_EQ(json::first_repeat(*kept), "k7");
    EXPECT_EQ(json::repeated(*kept, {"k3", "k5"}), "k3");
    // "k5" occurs once and "z" not at all; neither counts as a repeat.
    EXPECT_EQ(json::repeated(*kept, {"k5", "z"}), std::nullopt);
}

TEST(StrictJson, KeptRepeatsAreLeftToTheRecord) {
    auto v = json::parse(R"({"a":1,"x":[{"y":1,"y":2}],"a":2,"b":{"c":0}})", json::Repeats::keep);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->size(), 4u); // every pair, in the order read
    // The order of the asked names does not matter here, since "b" occurs once and is passed over.
    EXPECT_EQ(json::repeated(*v, {"b", "a"}), "a");
    // The repeat inside the value of "x" does not make "x" itself a repeated key.
    EXPECT_EQ(json::repeated(*v, {"b", "x"}), std::nullopt);
    // The inner "y" is repeated earlier in the text, yet the answer is "a": an object's own keys
    // come before those of nested values.
    EXPECT_EQ(json::first_repeat(*v), "a");
    // Here the value is an array, so the search has to descend into its elements to find "y".
    EXPECT_EQ(json::first_repeat((*v)["x"]), "y");
    EXPECT_EQ(json::first_repeat((*v)["b"]), std::nullopt);
    // An array has no keys, so the question gives no repeat rather than an error.
    EXPECT_EQ(json::repeated(json::Ordered::array({1}), {"a"}), std::nullopt);
    // The other rules still hold.
    EXPECT_FALSE(json::parse("{\"a\":1} x", json::Repeats::keep));
    EXPECT_FALSE(json::parse(nested(129), json::Repeats::keep));
}

TEST(StrictJson, NumberClassesAndOrder) {
    auto v = json::parse(
        R"({"z":1,"a":-1,"m":1.0,"e":1e3,"big":18446744073709551615,"huge":18446744073709551616})");
    ASSERT_TRUE(v);
    EXPECT_TRUE((*v)["z"].is_number_unsigned());
    EXPECT_TRUE((*v)["a"].is_number_integer());
    // The integer test alone would also accept unsigned numbers, so the sign class is checked
    // separately.
    EXPECT_FALSE((*v)["a"].is_number_unsigned());
    EXPECT_TRUE((*v)["m"].is_number_float());
    EXPECT_TRUE((*v)["e"].is_number_float());
    // 2^64 - 1 is the largest value kept as an integer; one more turns into a floating-point
    // number, as the "huge" check shows.
    EXPECT_EQ((*v)["big"].get<std::uint64_t>(), 18446744073709551615ull);
    EXPECT_TRUE((*v)["huge"].is_number_float());
    EXPECT_EQ(v->begin().key(), "z"); // arrival order kept

    auto sorted = json::parse_sorted(R"({"b":[1,{"d":null,"c":true}],"a":"x"})");
    ASSERT_TRUE(sorted);
    // Keys are sorted inside nested objects as well, while array elements keep their places.
    EXPECT_EQ(json::write(*sorted), R"({"a":"x","b":[1,{"c":true,"d":null}]})");
}

TEST(StrictJson, CompactWriters) {
    json::Ordered o;
    o["v"] = 1;
    o["text"] = "line\nquote\" tab\t \x01 Zo\xc3\xab /";
    o["a"] = json::Ordered::array({true, nullptr, -5, 2.5});
    EXPECT_EQ(json::write(o), "{\"v\":1,\"text\":\"line\\nquote\\\" tab\\t \\u0001 Zo\xc3\xab "
                              "/\",\"a\":[true,null,-5,2.5]}");
    auto back = json::parse(json::write(o));
    ASSERT_TRUE(back);
    // The int 1 is read back as an unsigned number, and the two must still compare equal.
    EXPECT_EQ(*back, o);
}

TEST(StrictJson, ExactWriterRefusesTextThatIsNotUtf8) {
    json::Ordered o = json::Ordered::object();
    o["name"] = "Ann \xff";
    // The plain writer does not fail: the bad byte turns into U+FFFD, whose UTF-8 form is ef bf
    // bd, so the output no longer matches the input.
    EXPECT_EQ(json::write(o), "{\"name\":\"Ann \xef\xbf\xbd\"}"); // replaced
    auto exact = json::write_exact(o);
    ASSERT_FALSE(exact);
    EXPECT_NE(exact.error().find("invalid UTF-8 byte"), std::string::npos) << exact.error();
    json::Sorted nested = json::Sorted::object();
    // A lead byte with no continuation, placed in an array inside an object, shows that the exact
    // writer checks nested strings too.
    nested["a"] = json::Sorted::array({"\xc3"});
    EXPECT_FALSE(json::write_exact(nested));
    o["name"] = "Zo\xc3\xab";
    EXPECT_EQ(json::write_exact(o).value(), "{\"name\":\"Zo\xc3\xab\"}");
}

} // namespace
