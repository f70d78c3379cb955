// The one strict JSON reader for received data, and the compact writers.
//
// The reader refuses a leading byte-order mark, duplicate object keys at any depth, nesting
// deeper than 128 arrays and objects, invalid UTF-8 and trailing text. Numbers keep their class:
// non-negative integers are unsigned, negative integers signed, anything with a fraction or an
// exponent (or too large for 64 bits) is a float.
#pragma once

#include <nlohmann/json.hpp>

#include <expected>
#include <string>
#include <string_view>

namespace json {

// Keys sorted by byte value (relay frames, settings kept as text).
using Sorted = nlohmann::json;
// Keys in insertion order (records with a fixed key order).
using Ordered = nlohmann::ordered_json;

constexpr int max_depth = 128;

struct ParseError {
    std::string text;  // e.g. "duplicate key \"a\" at byte 9"
    const std::string& message() const { return text; }
};

template <class J> using Parsed = std::expected<J, ParseError>;

// Parses with the strict rules above; members keep the order they arrived in.
Parsed<Ordered> parse(std::string_view text);
// The same rules, into a value with sorted keys.
Parsed<Sorted> parse_sorted(std::string_view text);

// Compact text: no spaces, strings escaped the standard way, non-ASCII kept as UTF-8.
std::string write(const Ordered& value);
std::string write(const Sorted& value);

// The class of a number, as the reader kept it.
inline bool is_unsigned(const Ordered& v) { return v.is_number_unsigned(); }
inline bool is_whole(const Ordered& v) { return v.is_number_integer(); }

}  // namespace json
