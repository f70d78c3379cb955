/*
 * Reads JSON text through nlohmann's event interface into a value it builds itself, so depth and
 * repeated keys are checked while the text is read, and writes values back as compact text. A read
 * enters at `parse_as`, which turns away a byte-order mark and drives `Builder`; its callbacks put
 * each value into the innermost open container. A callback that returns false ends the parse, with
 * the reason left in `error` and, free of input bytes, in `where`. Sorted values meet a repeated
 * key at the key itself, ordered ones when the object closes.
 */
#include "core/records/json.h"

#include "core/records/quoted.h"

#include <algorithm>
#include <numeric>
#include <type_traits>
#include <vector>

namespace json {

namespace {

// nlohmann's texts read "[json.exception.parse_error.101] parse error at line 1, ...".
std::string without_tag(const std::string &what) {
    // Cuts at the first "] " and skips both characters, so "[x] parse error" becomes "parse
    // error"; a text without a tag comes back whole.
    auto at = what.find("] ");
    return at == std::string::npos ? what : what.substr(at + 2);
}

// nlohmann's parse error without what it read: the part from "; last read: '" on holds the
// token (bytes of the text), and a control character's description names that byte.
std::string without_input(const std::string &what) {
    std::string out = without_tag(what);
    // The first occurrence is taken and everything after it dropped, so a token that itself
    // contains this phrase still goes completely.
    if (auto at = out.find("; last read: "); at != std::string::npos)
        out.erase(at);
    if (auto at = out.find(": control character "); at != std::string::npos)
        out.replace(at, std::string::npos, ": a control character that is not escaped");
    return out;
}

// The key of the earliest second occurrence in one object's members, if any. Small objects are
// scanned pairwise; large ones are sorted once, so an object of n keys costs O(n log n) at most.
template <class Object> std::optional<std::string> repeat_in(const Object &object) {
    const std::size_t n = object.size();
    if (n < 2)
        return std::nullopt;
    // At most 120 comparisons for 16 keys, with no allocation. The outer loop moves forward, so
    // the first hit is the earliest second occurrence.
    if (n <= 16) {
        for (auto i = std::next(object.begin()); i != object.end(); ++i)
            for (auto j = object.begin(); j != i; ++j)
                if (j->first == i->first)
                    return i->first;
        return std::nullopt;
    }
    std::vector<const std::string *> keys;
    keys.reserve(n);
    for (const auto &pair : object)
        keys.push_back(&pair.first);
    // Positions are sorted by key and then by place, so equal keys stand side by side in text
    // order and each one with an equal left neighbour is a later occurrence. Keys b, a, b, a would
    // sort to positions 1, 3, 0, 2; the later occurrences are 3 and 2, and the smaller, 2, gives
    // "b".
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        int c = keys[a]->compare(*keys[b]);
        return c < 0 || (c == 0 && a < b);
    });
    // `n` is no valid position, so it stands for "no repeat found".
    std::size_t first = n;
    for (std::size_t i = 1; i < n; ++i)
        if (*keys[order[i]] == *keys[order[i - 1]])
            first = std::min(first, order[i]);
    if (first == n)
        return std::nullopt;
    return *keys[first];
}

// Builds the value while checking keys and depth; nlohmann's own parser checks the grammar.
// Members are appended, never looked up, so building stays linear in the text.
template <class J> class Builder {
public:
    using number_integer_t = typename J::number_integer_t;
    using number_unsigned_t = typename J::number_unsigned_t;
    using number_float_t = typename J::number_float_t;
    using string_t = typename J::string_t;
    using binary_t = typename J::binary_t;
    using object_t = typename J::object_t;
    static constexpr bool ordered = std::is_same_v<J, Ordered>;

    explicit Builder(Repeats repeats) : repeats_(repeats) {}

    J root;
    std::string error;
    std::string where; // the error without bytes of the text

    bool null() { return put(J(nullptr)); }
    bool boolean(bool v) { return put(J(v)); }
    bool number_integer(number_integer_t v) { return put(J(v)); }
    bool number_unsigned(number_unsigned_t v) { return put(J(v)); }
    bool number_float(number_float_t v, const string_t &) { return put(J(v)); }
    bool string(string_t &v) { return put(J(std::move(v))); }
    bool binary(binary_t &) { return fail("binary values are not JSON"); }

    bool start_object(std::size_t) { return open(J::object()); }
    bool key(string_t &k) {
        if constexpr (ordered) {
            pending_key_ = std::move(k);
        } else {
            // `try_emplace` makes the member with a null value and tells in the same look-up
            // whether the key was there. The value that follows is stored through `slot_`, so a
            // key must come directly before its value.
            auto &object = stack_.back()->template get_ref<object_t &>();
            auto [it, fresh] = object.try_emplace(k);
            if (!fresh)
                return fail(duplicate(k).text, duplicate(k).where);
            slot_ = &it->second;
        }
        return true;
    }
    bool end_object() {
        J *object = stack_.back();
        stack_.pop_back();
        // An ordered object is tested once, after all its members are in. Inner objects close
        // first, so {"a":{"b":1,"b":2},"a":3} is refused for "b", not for "a".
        if constexpr (ordered)
            if (repeats_ == Repeats::refuse)
                if (auto k = repeat_in(object->template get_ref<const object_t &>()))
                    return fail(duplicate(*k).text, duplicate(*k).where);
        return true;
    }
    bool start_array(std::size_t) { return open(J::array()); }
    bool end_array() {
        stack_.pop_back();
        return true;
    }
    bool parse_error(std::size_t, const std::string &, const nlohmann::detail::exception &ex) {
        error = without_tag(ex.what());
        where = without_input(ex.what());
        return false;
    }

private:
    Repeats repeats_;
    // The open arrays and objects, outermost first. They point into `root`, so the builder must
    // stay where it is during a parse.
    std::vector<J *> stack_;
    string_t pending_key_; // ordered objects: the key of the value that comes next
    J *slot_ = nullptr;    // sorted objects: the member made for that key

    // Without `bare` the full reason also becomes `where`, so a caller whose reason quotes the
    // text must pass a `bare` form.
    bool fail(std::string why, std::string bare = {}) {
        error = std::move(why);
        where = bare.empty() ? error : std::move(bare);
        return false;
    }
    // A value's place stays valid while it is open: its parent grows only after it closes.
    J *place(J &&v) {
        if (stack_.empty()) {
            root = std::move(v);
            return &root;
        }
        J &parent = *stack_.back();
        if (parent.is_array()) {
            parent.push_back(std::move(v));
            return &parent.back();
        }
        if constexpr (ordered) {
            // The cast reaches the vector of pairs beneath nlohmann's ordered map. The map's own
            // insertion searches for the key first, which would make large objects quadratic and
            // drop the repeats that `Repeats::keep` must preserve.
            auto &pairs =
                static_cast<typename object_t::Container &>(parent.template get_ref<object_t &>());
            pairs.emplace_back(std::move(pending_key_), std::move(v));
            return &pairs.back().second;
        } else {
            *slot_ = std::move(v);
            return slot_;
        }
    }
    bool put(J &&v) {
        place(std::move(v));
        return true;
    }
    bool open(J &&v) {
        // Tested before the push, so 128 containers may be open at once and the 129th fails. Plain
        // values don't count as a level.
        if (static_cast<int>(stack_.size()) >= max_depth)
            return fail("nesting deeper than " + std::to_string(max_depth) + " levels");
        stack_.push_back(place(std::move(v)));
        return true;
    }
};

template <class J> Parsed<J> parse_as(std::string_view text, Repeats repeats) {
    if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
        static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF)
        return std::unexpected(ParseError{"a byte-order mark before the JSON text",
                                          "a byte-order mark before the JSON text"});
    Builder<J> b(repeats);
    bool ok = false;
    try {
        // The last argument makes the parser demand the end of the text after the value, so `{} x`
        // fails.
        ok = J::sax_parse(text.begin(), text.end(), &b, nlohmann::detail::input_format_t::json,
                          true);
    } catch (const std::exception &e) {
        // The exception's own words go into the full text only; the part meant to be free of input
        // gets a fixed phrase.
        return std::unexpected(ParseError{e.what(), "not JSON"});
    }
    if (!ok)
        return std::unexpected(b.error.empty() ? ParseError{"not JSON", "not JSON"}
                                               : ParseError{b.error, b.where});
    return std::move(b.root);
}

template <class J> std::string write_as(const J &v) {
    return v.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

template <class J> std::expected<std::string, std::string> write_exact_as(const J &v) {
    // The strict handler throws at the first string that is not UTF-8; the exception is turned
    // into the error value here.
    try {
        return v.dump(-1, ' ', false, nlohmann::detail::error_handler_t::strict);
    } catch (const std::exception &e) {
        return std::unexpected(without_tag(e.what()));
    }
}

} // namespace

Parsed<Ordered> parse(std::string_view text, Repeats repeats) {
    return parse_as<Ordered>(text, repeats);
}
Parsed<Sorted> parse_sorted(std::string_view text) {
    return parse_as<Sorted>(text, Repeats::refuse);
}

std::optional<std::string> repeated(const Ordered &object,
                                    std::initializer_list<std::string_view> named) {
    if (!object.is_object())
        return std::nullopt;
    // One flag per entry of `named`, with `i` kept in step with the list. For the names v and
    // kind, the members v, kind, kind, v return "kind", because its second occurrence comes first.
    std::vector<bool> seen(named.size());
    for (const auto &pair : object.get_ref<const Ordered::object_t &>()) {
        std::size_t i = 0;
        for (auto key : named) {
            if (pair.first == key) {
                if (seen[i])
                    return pair.first;
                seen[i] = true;
                break;
            }
            ++i;
        }
    }
    return std::nullopt;
}

std::optional<std::string> first_repeat(const Ordered &value) {
    if (value.is_object()) {
        const auto &object = value.get_ref<const Ordered::object_t &>();
        // The object's own keys are tested before its members are entered. The recursion is as
        // deep as the value is nested, which for a value from the reader is at most `max_depth`
        // containers.
        if (auto k = repeat_in(object))
            return k;
        for (const auto &pair : object)
            if (auto k = first_repeat(pair.second))
                return k;
    } else if (value.is_array()) {
        for (const auto &item : value)
            if (auto k = first_repeat(item))
                return k;
    }
    return std::nullopt;
}

ParseError duplicate(std::string_view key) {
    // Only the first text holds the key; the second is a fixed phrase, so it can be shown where
    // input must not appear.
    return ParseError{"duplicate key " + quoted::quote(key),
                      "a key that occurs twice in one object"};
}

std::string write(const Ordered &value) {
    return write_as(value);
}
std::string write(const Sorted &value) {
    return write_as(value);
}
std::expected<std::string, std::string> write_exact(const Ordered &value) {
    return write_exact_as(value);
}
std::expected<std::string, std::string> write_exact(const Sorted &value) {
    return write_exact_as(value);
}

} // namespace json
