#include "core/records/json.h"

#include <gtest/gtest.h>

namespace {

std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(StrictJson, RefusedInputs) {
    struct Case {
        std::string text, error_part;
    };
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
    for (const auto& c : cases) {
        auto r = json::parse(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_NE(r.error().message().find(c.error_part), std::string::npos)
            << c.text << " -> " << r.error().message();
        EXPECT_FALSE(json::parse_sorted(c.text));
    }
    EXPECT_TRUE(json::parse(nested(128)));
}

TEST(StrictJson, NumberClassesAndOrder) {
    auto v = json::parse(R"({"z":1,"a":-1,"m":1.0,"e":1e3,"big":18446744073709551615,"huge":18446744073709551616})");
    ASSERT_TRUE(v);
    EXPECT_TRUE((*v)["z"].is_number_unsigned());
    EXPECT_TRUE((*v)["a"].is_number_integer());
    EXPECT_FALSE((*v)["a"].is_number_unsigned());
    EXPECT_TRUE((*v)["m"].is_number_float());
    EXPECT_TRUE((*v)["e"].is_number_float());
    EXPECT_EQ((*v)["big"].get<std::uint64_t>(), 18446744073709551615ull);
    EXPECT_TRUE((*v)["huge"].is_number_float());
    EXPECT_EQ(v->begin().key(), "z");  // arrival order kept

    auto sorted = json::parse_sorted(R"({"b":[1,{"d":null,"c":true}],"a":"x"})");
    ASSERT_TRUE(sorted);
    EXPECT_EQ(json::write(*sorted), R"({"a":"x","b":[1,{"c":true,"d":null}]})");
}

TEST(StrictJson, CompactWriters) {
    json::Ordered o;
    o["v"] = 1;
    o["text"] = "line\nquote\" tab\t \x01 Zo\xc3\xab /";
    o["a"] = json::Ordered::array({true, nullptr, -5, 2.5});
    EXPECT_EQ(json::write(o),
              "{\"v\":1,\"text\":\"line\\nquote\\\" tab\\t \\u0001 Zo\xc3\xab /\",\"a\":[true,null,-5,2.5]}");
    auto back = json::parse(json::write(o));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, o);
}

}  // namespace
