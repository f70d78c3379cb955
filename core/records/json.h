// The one strict JSON reader for received data, and the compact writers.
//
// The reader refuses a leading byte-order mark, nesting deeper than 128 arrays and objects,
// invalid UTF-8 and trailing text, and by default a key that occurs twice in one object at any
// depth. Numbers keep their class: non-negative integers are unsigned, negative integers signed,
// anything with a fraction or an exponent (or too large for 64 bits) is a float. Reading takes
// time linear in the text (a sort per large object at most): no key is looked up in a growing
// object while it is read.
#pragma once

#include <nlohmann/json.hpp>

#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace json {

// Keys sorted by byte value (relay frames, settings kept as text).
using Sorted = nlohmann::json;
// Keys in insertion order (records with a fixed key order).
using Ordered = nlohmann::ordered_json;

constexpr int max_depth = 128;

struct ParseError {
    std::string text; // e.g. "duplicate key \"a\""
    // Only where the reader stopped and why, never a byte of the text read, e.g. "parse error at
    // line 1, column 7: syntax error while parsing value - invalid literal": for answers that
    // may carry secrets. Empty only in a value made without it; `bare()` then says "not JSON".
    std::string where;
    const std::string &message() const { return text; }
    std::string bare() const { return where.empty() ? "not JSON" : where; }
};

template <class J> using Parsed = std::expected<J, ParseError>;

// What the reader does with a key that occurs twice in one object.
enum class Repeats {
    refuse, // the text is refused with "duplicate key {}" (the key in quoted form)
    keep,   // every pair is kept in the order read; the record's own reader decides
};

// Parses with the rules above; members keep the order they arrived in. With Repeats::keep an
// object may hold a key more than once: look up only keys that `repeated` has cleared.
Parsed<Ordered> parse(std::string_view text, Repeats repeats = Repeats::refuse);
// The same rules, repeats refused, into a value with sorted keys.
Parsed<Sorted> parse_sorted(std::string_view text);

// The first of the `named` keys (by the place of its second occurrence) that the object holds
// more than once; none when each occurs at most once or the value is not an object. Other keys
// may repeat freely. One pass over the object's members.
std::optional<std::string> repeated(const Ordered &object,
                                    std::initializer_list<std::string_view> named);
// The first key held twice by any one object inside the value (itself included), depth first.
std::optional<std::string> first_repeat(const Ordered &value);
// The reader's text for a repeated key: "duplicate key {}" with the key in quoted form.
ParseError duplicate(std::string_view key);

// Compact text: no spaces, strings escaped the standard way, non-ASCII kept as UTF-8.
// Bytes that are not UTF-8 are written as U+FFFD; use `write_exact` for text that is signed.
std::string write(const Ordered &value);
std::string write(const Sorted &value);
// The same compact text, or the writer's description of a string that is not UTF-8
// (nothing is replaced).
std::expected<std::string, std::string> write_exact(const Ordered &value);
std::expected<std::string, std::string> write_exact(const Sorted &value);

// The class of a number, as the reader kept it.
inline bool is_unsigned(const Ordered &v) {
    return v.is_number_unsigned();
}
inline bool is_whole(const Ordered &v) {
    return v.is_number_integer();
}

} // namespace json
