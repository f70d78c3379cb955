/*
 * Reads typed values out of a relay's JSON answer and turns a wrong shape into a protocol error
 * that names the key. The readers all go through field(), directly or by way of another reader; it
 * gives null for anything absent, so they only have to judge the type they find. Required readers
 * refuse null, optional ones turn it into an empty result. Below them stand thin wrappers over the
 * encoding functions, a strict decimal parser, the clock and small path and identity helpers.
 */
#include "core/net/fields.h"

#include "core/records/quoted.h"
#include "core/store/wallclock.h"
#include "crypto/encoding.h"

#include <charconv>
#include <limits>

namespace net {

namespace {
// One shared null that lives as long as the program, so field() can return a reference even when
// there is nothing to refer to.
const json::Sorted null_value;

std::string key_text(std::string_view key) {
    return std::string(key);
}
} // namespace

const json::Sorted &field(const json::Sorted &answer, std::string_view key) {
    if (!answer.is_object())
        return null_value;
    auto it = answer.find(key);
    return it == answer.end() ? null_value : *it;
}

Result<std::string_view> field_str(const json::Sorted &answer, std::string_view key) {
    const auto &v = field(answer, key);
    if (!v.is_string())
        return std::unexpected(Error::protocol("an answer has no text " + key_text(key)));
    // The view points into the answer's own string, so the answer must outlive it and stay
    // unchanged.
    return std::string_view(v.get_ref<const std::string &>());
}

Result<std::uint64_t> field_u64(const json::Sorted &answer, std::string_view key) {
    const auto &v = field(answer, key);
    // A negative number or a fraction such as 2.5 passes neither this test nor the next and ends
    // in the error.
    if (v.is_number_unsigned())
        return v.get<std::uint64_t>();
    // Values built in code hold non-negative integers as signed.
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(v.get<std::int64_t>());
    return std::unexpected(Error::protocol("an answer has no whole number " + key_text(key)));
}

Result<std::uint32_t> count_field(const json::Sorted &answer, std::string_view key) {
    auto n = field_u64(answer, key);
    if (!n)
        return std::unexpected(n.error());
    // Without this check the cast below would wrap, and 4294967296 would come out as 0.
    if (*n > std::numeric_limits<std::uint32_t>::max())
        return std::unexpected(Error::protocol("an answer's " + key_text(key) +
                                               " is too large: " + std::to_string(*n)));
    return static_cast<std::uint32_t>(*n);
}

Result<std::optional<std::int64_t>> opt_field_ms(const json::Sorted &answer, std::string_view key) {
    const auto &v = field(answer, key);
    if (v.is_null())
        return std::optional<std::int64_t>{};
    if (v.is_number_unsigned()) {
        auto n = v.get<std::uint64_t>();
        // An unsigned value past the signed range, such as 9223372036854775808, falls out of this
        // branch and is reported as not a whole number.
        if (n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::optional<std::int64_t>{static_cast<std::int64_t>(n)};
    } else if (v.is_number_integer()) {
        return std::optional<std::int64_t>{v.get<std::int64_t>()};
    }
    if (v.is_number())
        return std::unexpected(
            Error::protocol("an answer's " + key_text(key) + " is not a whole number"));
    return std::unexpected(Error::protocol("an answer's " + key_text(key) + " is not a number"));
}

Result<std::optional<bool>> opt_field_bool(const json::Sorted &answer, std::string_view key) {
    const auto &v = field(answer, key);
    if (v.is_null())
        return std::optional<bool>{};
    if (v.is_boolean())
        return std::optional<bool>{v.get<bool>()};
    return std::unexpected(
        Error::protocol("an answer's " + key_text(key) + " is not true or false"));
}

Result<Bytes> frame_bytes(const json::Sorted &answer, std::string_view key) {
    auto text = field_str(answer, key);
    if (!text)
        return std::unexpected(text.error());
    auto bytes = b64_decode(*text);
    if (!bytes)
        return std::unexpected(
            Error::protocol("the " + key_text(key) + " in an answer is not base64"));
    return std::move(*bytes);
}

std::string b64(std::span<const std::uint8_t> bytes) {
    return encoding::b64(bytes);
}
std::optional<Bytes> b64_decode(std::string_view text) {
    return encoding::b64_decode(text);
}
std::string hex(std::span<const std::uint8_t> bytes) {
    return encoding::hex(bytes);
}
std::optional<Bytes> hex_decode(std::string_view text) {
    return encoding::hex_decode(text);
}

std::optional<std::uint64_t> decimal_u64(std::string_view s) {
    // Only one sign is dropped: "+7" gives 7, while "+" is left empty and "++7" still has a sign,
    // so both give none.
    if (!s.empty() && s.front() == '+')
        s.remove_prefix(1);
    if (s.empty())
        return std::nullopt;
    for (char c : s)
        if (c < '0' || c > '9')
            return std::nullopt;
    std::uint64_t n = 0;
    // With only digits left, this fails on overflow: 18446744073709551616 is one past the limit
    // and gives none.
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    if (ec != std::errc() || end != s.data() + s.size())
        return std::nullopt;
    return n;
}

Result<std::int64_t> now_ms() {
    auto ms = wallclock::now_ms();
    if (ms)
        return *ms;
    // The shared clock says "the clock is before 1970: {how far}"; keep its description.
    std::string why = ms.error().text();
    // Only what follows the first ": " is kept, since the error below brings its own opening; a
    // text without it stays whole.
    if (auto colon = why.find(": "); colon != std::string::npos)
        why = why.substr(colon + 2);
    return std::unexpected(Error::connection("the system clock is before 1970: " + why));
}

std::filesystem::path sidecar(const std::filesystem::path &path, std::string_view suffix) {
    auto text = path.native();
    // Appending to the text keeps an existing extension: "a/b.txt" with ".part" becomes
    // "a/b.txt.part".
    text.append(suffix);
    return std::filesystem::path(std::move(text));
}

Result<std::string_view> person_of(std::string_view identity) {
    auto slash = identity.find('/');
    if (slash == std::string_view::npos)
        return std::unexpected(Error::protocol("not an identity: " + quoted::quote(identity)));
    // "me/phone" gives "me" and "/phone" gives an empty text; the view points into the argument.
    return identity.substr(0, slash);
}

} // namespace net
