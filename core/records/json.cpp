#include "core/records/json.h"

#include "core/records/quoted.h"

#include <vector>

namespace json {

namespace {

// Builds the value while checking keys and depth; nlohmann's own parser checks the grammar.
template <class J> class Builder {
public:
    using number_integer_t = typename J::number_integer_t;
    using number_unsigned_t = typename J::number_unsigned_t;
    using number_float_t = typename J::number_float_t;
    using string_t = typename J::string_t;
    using binary_t = typename J::binary_t;

    J root;
    std::string error;

    bool null() { return put(J(nullptr)); }
    bool boolean(bool v) { return put(J(v)); }
    bool number_integer(number_integer_t v) { return put(J(v)); }
    bool number_unsigned(number_unsigned_t v) { return put(J(v)); }
    bool number_float(number_float_t v, const string_t&) { return put(J(v)); }
    bool string(string_t& v) { return put(J(std::move(v))); }
    bool binary(binary_t&) { return fail("binary values are not JSON"); }

    bool start_object(std::size_t) { return open(J::object()); }
    bool key(string_t& k) {
        J& obj = *stack_.back();
        if (obj.contains(k)) return fail("duplicate key " + quoted::quote(k));
        pending_key_ = std::move(k);
        return true;
    }
    bool end_object() {
        stack_.pop_back();
        return true;
    }
    bool start_array(std::size_t) { return open(J::array()); }
    bool end_array() {
        stack_.pop_back();
        return true;
    }
    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
        // nlohmann's text reads "[json.exception.parse_error.101] parse error at line 1, ...".
        std::string what = ex.what();
        auto at = what.find("] ");
        error = at == std::string::npos ? what : what.substr(at + 2);
        (void)position;
        return false;
    }

private:
    std::vector<J*> stack_;
    string_t pending_key_;

    bool fail(std::string why) {
        error = std::move(why);
        return false;
    }
    J* place(J&& v) {
        if (stack_.empty()) {
            root = std::move(v);
            return &root;
        }
        J& parent = *stack_.back();
        if (parent.is_array()) {
            parent.push_back(std::move(v));
            return &parent.back();
        }
        auto& slot = parent[pending_key_];
        slot = std::move(v);
        return &slot;
    }
    bool put(J&& v) {
        place(std::move(v));
        return true;
    }
    bool open(J&& v) {
        if (static_cast<int>(stack_.size()) >= max_depth)
            return fail("nesting deeper than " + std::to_string(max_depth) + " levels");
        stack_.push_back(place(std::move(v)));
        return true;
    }
};

template <class J> Parsed<J> parse_as(std::string_view text) {
    if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
        static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF)
        return std::unexpected(ParseError{"a byte-order mark before the JSON text"});
    Builder<J> b;
    bool ok = false;
    try {
        ok = J::sax_parse(text.begin(), text.end(), &b, nlohmann::detail::input_format_t::json, true);
    } catch (const std::exception& e) {
        return std::unexpected(ParseError{e.what()});
    }
    if (!ok) return std::unexpected(ParseError{b.error.empty() ? "not JSON" : b.error});
    return std::move(b.root);
}

template <class J> std::string write_as(const J& v) {
    return v.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

}  // namespace

Parsed<Ordered> parse(std::string_view text) { return parse_as<Ordered>(text); }
Parsed<Sorted> parse_sorted(std::string_view text) { return parse_as<Sorted>(text); }
std::string write(const Ordered& value) { return write_as(value); }
std::string write(const Sorted& value) { return write_as(value); }

}  // namespace json
