/*
 * Reads the one-line request of an outside connector, checks it, and writes the identity line that
 * goes the other way. parse_request_line splits the text and sends each field through its check
 * function, so a request it returns has a decodable key, a name that cleans to a device name and a
 * listed provider. preview then turns the request into words and a key fingerprint to show, and
 * to_value makes that JSON. The functions share no state besides the constants below, and failures
 * come back as sentences.
 */
#include "app/outside/outside.h"

#include "core/records/agent.h"
#include "core/records/quoted.h"
#include "core/records/utf8.h"
#include "crypto/crypto.h"
#include "crypto/encoding.h"

#include <array>
#include <limits>

namespace outside {

namespace {

// Stops before the version, so that a line of another version is recognised and gets its own
// message. The identity prefix is only written here, so it includes its version.
constexpr std::string_view request_prefix = "quendal-connector-request:";
constexpr std::string_view identity_prefix = "quendal-connector-identity:1:";
// Compared with the length of the hex text, so a key has at most 128 bytes.
constexpr std::size_t max_key_bytes = 256;
constexpr std::size_t max_name_chars = 40;
constexpr std::size_t max_model_chars = 64;
// Ten bytes give 20 hex digits, shown as five groups of four.
constexpr std::size_t fingerprint_bytes = 10;
constexpr std::array<std::string_view, 4> provider_list{"anthropic", "ollama-local", "ollama-cloud",
                                                        "other"};

// ASCII only and independent of the locale, so an accented letter is refused.
bool ascii_alnum(char32_t c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The character as UTF-8 in single quotes; bytes that are not UTF-8 show as U+FFFD.
std::string found(char32_t c) {
    std::string out = "'";
    utf8::append(out, c);
    return out + "'";
}

// An unsigned decimal number: one optional '+', then digits only, fitting 64 bits.
std::optional<std::uint64_t> read_version(std::string_view text) {
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    // Tested after the sign is removed, so "+" alone is refused. "+1" and "01" both read as 1.
    if (text.empty())
        return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        // Checks before multiplying, so the value cannot wrap round. At 1844674407370955161 a
        // digit 5 still fits and gives the largest 64-bit number; for a digit 6 the limit falls to
        // 1844674407370955160 and the text is refused.
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::string first_fingerprint_hex(std::span<const std::uint8_t> bytes) {
    const auto digest = crypto::sha256(bytes);
    return encoding::hex(std::span<const std::uint8_t>(digest).first(fingerprint_bytes));
}

} // namespace

json::Ordered OutsidePreview::to_value() const {
    json::Ordered out = json::Ordered::object();
    out["name"] = name;
    out["provider"] = provider;
    out["providerWords"] = provider_words;
    // Without a model the key is left out, not written as null.
    if (model)
        out["model"] = *model;
    out["fingerprint"] = fingerprint;
    return out;
}

OutsidePreview OutsideRequest::preview() const {
    // A request from parse_request_line has a key that decodes; one filled in by hand with a bad
    // key gets the fingerprint of no bytes instead of an error.
    const auto key_bytes = decode_lower_hex(key).value_or(Bytes{});
    return OutsidePreview{name, provider, std::string(provider_words(provider)), model,
                          outside::fingerprint(key_bytes)};
}

// "quendal-connector-request:1:ab12:My laptop:ollama-local:llama3:8b" gives the key "ab12", the
// name "My laptop", the provider "ollama-local" and the model "llama3:8b".
std::expected<OutsideRequest, std::string> parse_request_line(std::string_view line) {
    const std::string_view text = utf8::trim(line);
    const std::string start_error =
        "the line must start with " + std::string(request_prefix) + "1:";
    if (!text.starts_with(request_prefix))
        return std::unexpected(start_error);
    std::string_view rest = text.substr(request_prefix.size());
    const auto colon = rest.find(':');
    if (colon == std::string_view::npos)
        return std::unexpected(start_error);
    const std::string_view version_text = rest.substr(0, colon);
    const auto version = read_version(version_text);
    if (!version)
        return std::unexpected("the version " + quoted::quote(version_text) + " is not a number");
    // Decided before the fields are looked at, since a newer version may arrange them differently.
    // A version too large for 64 bits has already been reported as not a number.
    if (*version > 1)
        return std::unexpected("this line was made by a newer quendal; update quendal");
    if (*version == 0)
        return std::unexpected("version " + std::to_string(*version) +
                               " is not one this quendal knows");
    rest.remove_prefix(colon + 1);

    // At most four pieces; the last one keeps any further ':'.
    std::vector<std::string_view> pieces;
    // Stops after three cuts, and what remains becomes the last piece. A line that ends in ':'
    // after the provider therefore has an empty fourth piece, which check_model refuses.
    while (pieces.size() < 3) {
        const auto at = rest.find(':');
        if (at == std::string_view::npos)
            break;
        pieces.push_back(rest.substr(0, at));
        rest.remove_prefix(at + 1);
    }
    pieces.push_back(rest);
    if (pieces.size() < 2)
        return std::unexpected("the line must name the key, the name and the provider");
    if (pieces.size() < 3)
        return std::unexpected("the line must name the provider");

    OutsideRequest request{std::string(pieces[0]), std::string(pieces[1]), std::string(pieces[2]),
                           std::nullopt};
    if (pieces.size() == 4)
        request.model = std::string(pieces[3]);
    if (auto ok = check_public_key(request.key); !ok)
        return std::unexpected(ok.error());
    if (auto ok = check_name(request.name); !ok)
        return std::unexpected(ok.error());
    // Only tests that the name can be cleaned; the request keeps the name as it was written.
    if (auto cleaned = cleaned_name(request.name); !cleaned)
        return std::unexpected(cleaned.error());
    if (auto ok = check_provider(request.provider); !ok)
        return std::unexpected(ok.error());
    if (request.model)
        if (auto ok = check_model(*request.model); !ok)
            return std::unexpected(ok.error());
    return request;
}

std::expected<void, std::string> check_public_key(std::string_view key) {
    if (key.empty())
        return std::unexpected("the line names no signature key");
    // Comes before the decoding, so an overlong text is not decoded at all.
    if (key.size() > max_key_bytes)
        return std::unexpected("the signature key is too long");
    if (!decode_lower_hex(key))
        return std::unexpected("the signature key must be lower-case hex of even length");
    return {};
}

std::expected<void, std::string> check_name(std::string_view name) {
    if (name.empty())
        return std::unexpected("the line names no name");
    // Counts characters, not bytes, so a name with longer characters is not called too long before
    // the loop below names the one that is refused.
    if (utf8::count(name) > max_name_chars)
        return std::unexpected("the name must be at most " + std::to_string(max_name_chars) +
                               " characters");
    // Steps by the size of the decoded character, which must be at least 1 for the loop to end.
    for (std::size_t at = 0; at < name.size();) {
        const auto c = utf8::at(name, at);
        at += c.size;
        if (ascii_alnum(c.code) || c.code == ' ' || c.code == '-' || c.code == '_')
            continue;
        // A parsed name cannot hold ':' because the line was split there; this message is for
        // callers that check a name directly.
        if (c.code == ':')
            return std::unexpected("the name must not contain ':'");
        return std::unexpected(
            "the name may hold only letters, digits, spaces, '-' and '_' (found " + found(c.code) +
            ")");
    }
    return {};
}

std::expected<void, std::string> check_provider(std::string_view provider) {
    for (auto word : provider_list)
        if (provider == word)
            return {};
    std::string words;
    // Built from the list that is checked against, so the message follows when a provider is
    // added.
    for (auto word : provider_list)
        words += (words.empty() ? "" : ", ") + std::string(word);
    return std::unexpected("the provider must be one of " + words);
}

std::expected<void, std::string> check_model(std::string_view model) {
    if (model.empty())
        return std::unexpected("the model must not be empty when it is given");
    if (utf8::count(model) > max_model_chars)
        return std::unexpected("the model must be at most " + std::to_string(max_model_chars) +
                               " characters");
    for (std::size_t at = 0; at < model.size();) {
        const auto c = utf8::at(model, at);
        at += c.size;
        // ':' is allowed here, unlike in a name, because the model is the last field and keeps its
        // colons, as in "llama3:8b".
        if (ascii_alnum(c.code) || c.code == '.' || c.code == '-' || c.code == '_' ||
            c.code == '/' || c.code == ':')
            continue;
        return std::unexpected(
            "the model may hold only letters, digits, '.', '-', '_', '/' and ':' (found " +
            found(c.code) + ")");
    }
    return {};
}

// Turns spaces into '-', so "My laptop" becomes "My-laptop". Different names can clean to the same
// result: "my box" and "my-box" both give "my-box".
std::expected<std::string, std::string> cleaned_name(std::string_view name) {
    if (auto ok = check_name(name); !ok)
        return std::unexpected(ok.error());
    std::string cleaned(name);
    for (char &c : cleaned)
        if (c == ' ')
            c = '-';
    if (!agent::is_id_part(cleaned))
        return std::unexpected("the name " + quoted::quote(name) +
                               " does not clean to a device name (letters, digits, '-' and '_', "
                               "starting with a letter or digit): " +
                               quoted::quote(cleaned));
    return cleaned;
}

// Gives nothing for empty text, an odd length or a character outside 0-9 and a-f. Upper case is
// refused, so a key has one spelling: "7f" is 7 * 16 + 15 = 127, while "7F" is no key.
std::optional<Bytes> decode_lower_hex(std::string_view text) {
    if (text.empty() || text.size() % 2 != 0)
        return std::nullopt;
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        return -1;
    };
    Bytes out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int high = digit(text[i]);
        const int low = digit(text[i + 1]);
        if (high < 0 || low < 0)
            return std::nullopt;
        out.push_back(static_cast<std::uint8_t>(high * 16 + low));
    }
    return out;
}

// Twenty digits in groups of four make 24 characters, in the form "0123 4567 89ab cdef 0123".
std::string fingerprint(std::span<const std::uint8_t> bytes) {
    const std::string hex = first_fingerprint_hex(bytes);
    std::string out;
    for (std::size_t i = 0; i < hex.size(); i += 4) {
        if (i > 0)
            out += ' ';
        out += hex.substr(i, 4);
    }
    return out;
}

// The identity is written as hex of its bytes, so a ':' inside it cannot be taken for a separator.
// The fingerprint has the same 20 digits as fingerprint gives, but without spaces.
std::string identity_line(std::string_view identity, std::span<const std::uint8_t> account_key) {
    const auto *data = reinterpret_cast<const std::uint8_t *>(identity.data());
    return std::string(identity_prefix) +
           encoding::hex(std::span<const std::uint8_t>(data, identity.size())) + ":" +
           first_fingerprint_hex(account_key);
}

// A new entry in provider_list needs its words here too, or it is shown as "another provider". The
// views point to string literals, so they stay valid.
std::string_view provider_words(std::string_view provider) {
    if (provider == "anthropic")
        return "Anthropic";
    if (provider == "ollama-local")
        return "Ollama on the owner's computer";
    if (provider == "ollama-cloud")
        return "Ollama cloud";
    if (provider == "other")
        return "other";
    return "another provider";
}

} // namespace outside
