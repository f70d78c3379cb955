/*
 * Decides whether a link may leave the app and in what form, then hands it to an opener passed in
 * by the caller. The text is walked by code points, so that white space and control characters
 * beyond ASCII are recognised. An address is trimmed, checked for controls and matched against
 * three prefixes; a mail address is then rebuilt from its permitted fields. The bound command
 * supplies the desktop's opener. No state is kept between calls.
 */
#include "app/commands/rooms/open_link.h"

#include "app/common/ui_error.h"
#include "desktop/opener.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace commands {
namespace {

// One code point of UTF-8 text at `at`: (the code point, its length). A malformed sequence
// reads as one byte that is no white space and no control.
std::pair<char32_t, std::size_t> decode(std::string_view s, std::size_t at) {
    const auto b = static_cast<unsigned char>(s[at]);
    auto cont = [&](std::size_t i) {
        return at + i < s.size() && (static_cast<unsigned char>(s[at + i]) & 0xC0) == 0x80;
    };
    auto part = [&](std::size_t i) { return static_cast<char32_t>(s[at + i] & 0x3F); };
    if (b < 0x80)
        return {b, 1};
    // Lead bytes 0xC0 and 0xC1 could only encode values below 0x80, so two-byte forms start at
    // 0xC2. The bytes C2 A0 give (2 << 6) | 0x20 = 0xA0, the no-break space.
    if (b >= 0xC2 && b < 0xE0 && cont(1))
        return {(static_cast<char32_t>(b & 0x1F) << 6) | part(1), 2};
    if (b >= 0xE0 && b < 0xF0 && cont(1) && cont(2)) {
        char32_t c = (static_cast<char32_t>(b & 0x0F) << 12) | (part(1) << 6) | part(2);
        // Refuses overlong forms: E0 80 80 would come out as 0, so it falls through to the
        // one-byte answer.
        if (c >= 0x800)
            return {c, 3};
    }
    if (b >= 0xF0 && b < 0xF5 && cont(1) && cont(2) && cont(3)) {
        char32_t c =
            (static_cast<char32_t>(b & 0x07) << 18) | (part(1) << 12) | (part(2) << 6) | part(3);
        // F4 90 80 80 would give 0x110000, past the last code point, and falls through as well.
        if (c >= 0x10000 && c <= 0x10FFFF)
            return {c, 4};
    }
    // A length of one keeps the callers' loops moving through malformed text.
    return {0xFFFD, 1};
}

// Unicode's White_Space property.
bool is_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

bool is_control(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

// Only `s` is lowered, so `prefix` must be given in lower case.
bool starts_with_ascii_nocase(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size())
        return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = s[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i])
            return false;
    }
    return true;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// A field name as the mail program reads it: percent-decoded, ASCII letters in lower case.
std::string field_name(std::string_view name) {
    std::string out;
    for (std::size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        // An escape needs two hex digits after the percent sign; a cut-off "%4" stays as it is.
        // Decoding comes before lowering, so "%53ubject" becomes "Subject" and then "subject".
        if (c == '%' && i + 2 < name.size() && hex_value(name[i + 1]) >= 0 &&
            hex_value(name[i + 2]) >= 0) {
            c = static_cast<char>(hex_value(name[i + 1]) * 16 + hex_value(name[i + 2]));
            i += 2;
        }
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        out += c;
    }
    return out;
}

} // namespace

std::string mail_fields_only(std::string_view url) {
    if (!starts_with_ascii_nocase(url, "mailto:"))
        return std::string(url);
    // The fragment is cut first, so a '?' inside it isn't taken for the start of the fields.
    url = url.substr(0, url.find('#'));
    const auto ask = url.find('?');
    std::string out(url.substr(0, ask));
    if (ask == std::string_view::npos)
        return out;
    std::string_view query = url.substr(ask + 1);
    char sep = '?';
    // `amp` is clamped to the query's size, so the last field sets `start` to size + 1 and ends
    // the loop. An empty query yields one empty field, which is dropped.
    for (std::size_t start = 0; start <= query.size();) {
        const auto amp = std::min(query.find('&', start), query.size());
        std::string_view field = query.substr(start, amp - start);
        const std::string name = field_name(field.substr(0, field.find('=')));
        if (name == "to" || name == "subject" || name == "body") {
            // The first kept field gets '?' and later ones '&', whatever was dropped before them:
            // "mailto:x?attach=f&subject=Hi&body=Yo" becomes "mailto:x?subject=Hi&body=Yo". The
            // field is copied in its original encoding; the decoded name serves only the
            // comparison.
            out += sep;
            out += field;
            sep = '&';
        }
        start = amp + 1;
    }
    return out;
}

std::string trim_open_url(std::string_view url) {
    std::size_t begin = 0;
    std::size_t end = 0; // the end of the last code point that is not white space
    bool seen = false;
    for (std::size_t at = 0; at < url.size();) {
        auto [c, n] = decode(url, at);
        if (!is_space(c)) {
            if (!seen)
                begin = at;
            seen = true;
            // Moves only on a character that isn't white space, so inner spaces stay: " a b " ends
            // with begin 1 and end 4, giving "a b".
            end = at + n;
        }
        at += n;
    }
    return seen ? std::string(url.substr(begin, end - begin)) : std::string();
}

bool allowed_open_url(std::string_view url) {
    const std::string rest = trim_open_url(url);
    if (rest.empty())
        return false;
    // Runs on the trimmed text, so a line break at the end is tolerated while one in the middle
    // refuses the address.
    for (std::size_t at = 0; at < rest.size();) {
        auto [c, n] = decode(rest, at);
        if (is_control(c))
            return false;
        at += n;
    }
    if (rest.size() < 7)
        return false;
    static constexpr std::array<std::string_view, 3> prefixes = {"http://", "https://", "mailto:"};
    for (std::string_view p : prefixes)
        if (starts_with_ascii_nocase(rest, p))
            return true;
    return false;
}

dispatcher::Result open_link(std::string_view url, const LinkOpener &open) {
    if (!allowed_open_url(url))
        return std::unexpected(ui_error::UiError(
            "only http://, https:// and mailto: links can be opened: " + std::string(url)));
    // Trimming must come first: with a leading space the "mailto:" test would fail and the fields
    // would pass through unfiltered.
    if (!open(mail_fields_only(trim_open_url(url))))
        return std::unexpected(ui_error::UiError("the link could not be opened"));
    return nlohmann::ordered_json(nullptr);
}

void bind_open_link(dispatcher::Dispatcher &dispatcher, const std::shared_ptr<state::AppState> &) {
    dispatcher.bind("open_link", [](const dispatcher::Args &args) {
        return open_link(args.text("url"),
                         [](std::string_view url) -> std::expected<void, std::string> {
                             if (auto opened = desktop::open_url(url); !opened)
                                 return std::unexpected(opened.error().text());
                             return {};
                         });
    });
}

} // namespace commands
