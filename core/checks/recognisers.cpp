#include "core/checks/recognisers.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace checks {
namespace {

constexpr std::size_t npos = std::string_view::npos;

// ---- characters ----

bool ascii_letter(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool ascii_digit(unsigned char c) {
    return c >= '0' && c <= '9';
}
bool ascii_alnum_byte(unsigned char c) {
    return ascii_letter(c) || ascii_digit(c);
}
// The engine's word characters among ASCII.
bool ascii_word(unsigned char c) {
    return ascii_alnum_byte(c) || c == '_';
}
unsigned char byte(std::string_view text, std::size_t at) {
    return static_cast<unsigned char>(text[at]);
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char &c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool starts_with(std::string_view s, std::string_view prefix) {
    return s.starts_with(prefix);
}
bool contains(std::string_view s, std::string_view part) {
    return s.find(part) != npos;
}

// The character that starts at `at`; `at` moves past it. Bytes that are not UTF-8 read as U+FFFD.
char32_t next_char(std::string_view text, std::size_t &at) {
    const auto *s = reinterpret_cast<const std::uint8_t *>(text.data());
    std::int64_t i = static_cast<std::int64_t>(at);
    const std::int64_t length = static_cast<std::int64_t>(text.size());
    UChar32 c;
    U8_NEXT_OR_FFFD(s, i, length, c);
    at = static_cast<std::size_t>(i);
    return static_cast<char32_t>(c);
}

// The character that ends at `end` (> 0) and, in `start`, where it begins.
char32_t char_before(std::string_view text, std::size_t end, std::size_t &start) {
    std::size_t s = end - 1;
    while (s > 0 && end - s < 4 && (byte(text, s) & 0xC0) == 0x80)
        --s;
    std::size_t i = s;
    const char32_t c = next_char(text, i);
    if (i != end) {
        // Stray continuation bytes: the last one is a character of its own.
        start = end - 1;
        return U'\uFFFD';
    }
    start = s;
    return c;
}

// Just past the character that starts at `at`.
std::size_t after_char(std::string_view text, std::size_t at) {
    next_char(text, at);
    return at;
}

bool alphabetic(char32_t c) {
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC);
}
bool letter(char32_t c) {
    return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_L_MASK) != 0;
}
bool upper_letter(char32_t c) {
    return u_charType(static_cast<UChar32>(c)) == U_UPPERCASE_LETTER;
}

std::string full_lower(std::string_view s) {
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(
        icu::StringPiece(s.data(), static_cast<std::int32_t>(s.size())));
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

template <std::size_t N> bool one_of(std::string_view s, const std::string_view (&words)[N]) {
    return std::find(std::begin(words), std::end(words), s) != std::end(words);
}

// Whether the engine's `\b` holds at `at`: decided here when both neighbours are ASCII (no
// combining marks), by the engine otherwise.
bool boundary_at(std::string_view text, std::size_t at, Search &boundary, bool &stopped) {
    const bool here_ascii = at == text.size() || byte(text, at) < 0x80;
    const bool before_ascii = at == 0 || byte(text, at - 1) < 0x80;
    if (here_ascii && before_ascii) {
        const bool here = at < text.size() && ascii_word(byte(text, at));
        const bool before = at > 0 && ascii_word(byte(text, at - 1));
        return here != before;
    }
    const bool holds = boundary.looking_at(at);
    if (boundary.stopped())
        stopped = true;
    return holds;
}

// ---- pattern texts ----

struct SecretRow {
    std::string_view label;
    std::string_view pattern;
};

// The known forms of secrets, in the order they claim. The table's last form, a password in an
// address, is searched by address_password_matches.
constexpr std::array<SecretRow, 17> kSecretRows = {{
    {"Anthropic API key", R"(sk-ant-[A-Za-z0-9_\-]{20}[A-Za-z0-9_\-]*)"},
    {"API key (OpenAI, DeepSeek and others)",
     R"(\bsk-(?:proj-)?[A-Za-z0-9_\-]{20}[A-Za-z0-9_\-]*)"},
    {"GitHub token",
     R"(\b(?:gh[pousr]_[A-Za-z0-9]{36}[A-Za-z0-9]*|github_pat_[A-Za-z0-9_]{50}[A-Za-z0-9_]*))"},
    {"GitLab token", R"(\bglpat-[A-Za-z0-9_\-]{20}[A-Za-z0-9_\-]*)"},
    {"AWS access key", R"(\b(?:AKIA|ASIA)[0-9A-Z]{16}\b)"},
    {"Slack token", R"(\bxox[baprs]-[A-Za-z0-9\-]{10}[A-Za-z0-9\-]*)"},
    {"Google API key", R"(\bAIza[0-9A-Za-z_\-]{35})"},
    {"Google service account key", R"("private_key_id"\s*:\s*"[0-9a-f]{40}")"},
    {"Stripe key", R"(\b[sr]k_(?:live|test)_[0-9a-zA-Z]{20}[0-9a-zA-Z]*)"},
    {"Hugging Face token", R"(\bhf_[A-Za-z0-9]{30}[A-Za-z0-9]*)"},
    {"npm token", R"(\bnpm_[A-Za-z0-9]{36}\b)"},
    {"PyPI token", R"(\bpypi-[A-Za-z0-9_\-]{50}[A-Za-z0-9_\-]*)"},
    {"Azure storage key", R"(AccountKey=[A-Za-z0-9+/=]{40}[A-Za-z0-9+/=]*)"},
    {"private key",
     R"(-----BEGIN [A-Z0-9 ]*PRIVATE KEY(?: BLOCK)?-----|PuTTY-User-Key-File-[0-9]+:)"},
    {"AWS secret key",
     R"((?i)\baws_?secret_?access_?key\b\W{0,3}[:=]\s*['"]?[A-Za-z0-9/+=]{40}\b)"},
    {"bearer token", R"((?i)\bbearer\s+[A-Za-z0-9._~+/=\-]{20}[A-Za-z0-9._~+/=\-]*)"},
    {"signed token (JWT)",
     R"(\beyJ[A-Za-z0-9_\-]{10}[A-Za-z0-9_\-]*\.eyJ[A-Za-z0-9_\-]{10}[A-Za-z0-9_\-]*\.)"
     R"([A-Za-z0-9_\-]{10}[A-Za-z0-9_\-]*)"},
}};
constexpr std::string_view kAddressPasswordLabel = "password in an address";

// What may follow a setting name's key word: key, value and base parts, then an environment.
constexpr std::string_view kNameEnding =
    R"((?:[_-]?(?:key|value|base))*(?:_(?:prod|dev|test|live|v?\d+))?)";

const std::vector<Pattern> &secret_patterns() {
    // Never destroyed, as the cells' patterns.
    static const std::vector<Pattern> &patterns = *new std::vector<Pattern>([] {
        std::vector<Pattern> out;
        for (const auto &row : kSecretRows) {
            auto compiled = Pattern::compile(row.pattern);
            if (!compiled) {
                std::fprintf(stderr, "secret pattern\n");
                std::abort();
            }
            out.push_back(std::move(*compiled));
        }
        return out;
    }());
    return patterns;
}

const Pattern &secret_setting() {
    static Cell cell;
    static const std::string text =
        std::string(R"((?i)\b([a-z0-9_]*(?:password|passwd|passwort|kennwort|secret|token|)"
                    R"(api[_-]?key|access[_-]?key|private[_-]?key|auth[_-]?key))") +
        std::string(kNameEnding) + R"()\b['"]?\s*[:=]\s*(['"]?)([^\s'",;]{4}[^\s'",;]*))";
    return cell.get(text, "pattern");
}

const Pattern &password_name_pattern() {
    static Cell cell;
    static const std::string text = std::string(R"((?i)(?:password|passwd|passwort|kennwort))") +
                                    std::string(kNameEnding) + "$";
    return cell.get(text, "pattern");
}

const Pattern &address_password_tail() {
    static Cell cell;
    return re(cell, R"(://[^\s:/@]+:[^\s@/]+@)");
}

const Pattern &iban_start() {
    static Cell cell;
    return re(cell, R"((?i)\b[a-z]{2}\d{2})");
}

// The national form's number is runs of digits with one separator between two runs: written so,
// a digit run has one way to be split, not one for every choice of where its parts end. A
// counted run `X{n,}` is written `X{n}X*` throughout, which the engine repeats without keeping a
// backtracking state per character.
const Pattern &phone() {
    static Cell cell;
    return re(cell, R"((?:^|[^\w.+])(\+\d[\d ()/.-]{6}[\d ()/.-]*\d)|)"
                    R"(\b(00\d{1,4}[ ()/.-][\d ()/.-]{4}[\d ()/.-]*\d|)"
                    R"(0[1-9]\d{1,3}[ /-]?\d{3}\d*(?:[ -]\d+)*)\b)");
}

const Pattern &birth_word() {
    static Cell cell;
    return re(cell, R"((?i)\b(?:born|birth|birthday|date of birth|dob|geboren|geb\.|geburtstag|)"
                    R"(geburtsdatum))");
}

const Pattern &date() {
    static Cell cell;
    return re(
        cell,
        R"((?i)\b\d{1,2}\s*[./-]\s*\d{1,2}\s*[./-]\s*(?:19|20)\d{2}\b|)"
        R"(\b(?:19|20)\d{2}-\d{2}-\d{2}\b|)"
        R"(\b\d{1,2}\.?\s+(?:jan(?:uary)?|j[äa]nner|feb(?:ruary|ruar)?|m[äa]r(?:ch|z)?|)"
        R"(apr(?:il)?|)"
        R"(ma[iy]|june?|juni|july?|juli|aug(?:ust)?|sep(?:tember)?|o[ck]t(?:ober)?|nov(?:ember)?|)"
        R"(de[cz](?:ember)?)\.?\s+(?:19|20)\d{2}\b)");
}

// A street word with its house number: what follows a capitalised street name.
const Pattern &street_tail() {
    static Cell cell;
    return re(cell,
              R"((?i:straße|strasse|gasse|weg|platz|allee|ring|ufer|zeile|kai)\s+\d{1,4}[a-z]?)"
              R"((?:/\d+)*\b)");
}

const Pattern &street_alone() {
    static Cell cell;
    return re(cell, R"(\b(?i:straße|strasse|gasse|allee|platz|kai)\s+\d{1,4}[a-z]?(?:/\d+)*\b)");
}

const Pattern &english_address() {
    static Cell cell;
    return re(cell, R"(\b\d{1,5}\s+(?:[A-Z][a-z]+\s){1,3}(?i:street|st\.|road|rd\.|avenue|ave\.|)"
                    R"(lane|drive|boulevard|blvd\.?))");
}

const Pattern &user_path_windows() {
    static Cell cell;
    return re(cell,
              R"((?i)\b[a-z]:[\\/]+(?:users|documents and settings)[\\/]+([^\\/\s:*?<>|"']+))");
}

const Pattern &user_path_unix() {
    static Cell cell;
    return re(cell, R"((?i)(?:^|[^\w/.-])((?:/mnt)?(?:/+[a-z])?(?:/var)?/+(?:home|users)/)"
                    R"(([^/\s"'`,;:)\]]+)))");
}

// ---- word lists ----

constexpr std::string_view kCodeWords[] = {"this",  "self",   "await",  "yield",
                                           "async", "lambda", "return", "function"};
static_assert(std::size(kCodeWords) == 8);
constexpr std::string_view kPlaceholders[] = {
    "string",   "number", "secret", "str",       "int",      "boolean", "bool",
    "null",     "none",   "nil",    "undefined", "true",     "false",   "required",
    "optional", "text",   "any",    "password",  "changeme", "xxxx",    "****"};
static_assert(std::size(kPlaceholders) == 21);
constexpr std::string_view kExactPasswordNames[] = {"passwd", "password", "passwort", "kennwort"};
static_assert(std::size(kExactPasswordNames) == 4);
constexpr std::string_view kFileDomains[] = {"js",  "ts",  "png", "jpg",  "gif",  "svg",  "ico",
                                             "pdf", "css", "txt", "jpeg", "webp", "html", "json"};
static_assert(std::size(kFileDomains) == 14);
constexpr std::string_view kMachineSenders[] = {"noreply", "no-reply", "donotreply", "do-not-reply",
                                                "mailer-daemon"};
static_assert(std::size(kMachineSenders) == 5);
constexpr std::string_view kGenericUsers[] = {
    "user",      "username", "user-name", "user_name",  "public",    "default", "default user",
    "all users", "shared",   "guest",     "alice",      "bob",       "example", "you",
    "me",        "name",     "yourname",  "your-name",  "your_name", "<user>",  "<username>",
    "<name>",    "$user",    "${user}",   "%username%", "~",         "...",     "\u2026"};
static_assert(std::size(kGenericUsers) == 28);

struct Country {
    std::string_view code;
    std::size_t length;
};
constexpr Country kIbanLengths[] = {
    {"AD", 24}, {"AE", 23}, {"AL", 28}, {"AT", 20}, {"AZ", 28}, {"BA", 20}, {"BE", 16}, {"BG", 22},
    {"BH", 22}, {"BR", 29}, {"BY", 28}, {"CH", 21}, {"CR", 22}, {"CY", 28}, {"CZ", 24}, {"DE", 22},
    {"DK", 18}, {"DO", 28}, {"EE", 20}, {"EG", 29}, {"ES", 24}, {"FI", 18}, {"FO", 18}, {"FR", 27},
    {"GB", 22}, {"GE", 22}, {"GI", 23}, {"GL", 18}, {"GR", 27}, {"GT", 28}, {"HR", 21}, {"HU", 28},
    {"IE", 22}, {"IL", 23}, {"IQ", 23}, {"IS", 26}, {"IT", 27}, {"JO", 30}, {"KW", 30}, {"KZ", 20},
    {"LB", 28}, {"LC", 32}, {"LI", 21}, {"LT", 20}, {"LU", 20}, {"LV", 21}, {"MC", 27}, {"MD", 24},
    {"ME", 22}, {"MK", 19}, {"MR", 27}, {"MT", 31}, {"MU", 30}, {"NL", 18}, {"NO", 15}, {"PK", 24},
    {"PL", 28}, {"PS", 29}, {"PT", 25}, {"QA", 29}, {"RO", 24}, {"RS", 22}, {"SA", 24}, {"SC", 31},
    {"SE", 24}, {"SI", 19}, {"SK", 24}, {"SM", 27}, {"ST", 25}, {"SV", 28}, {"TL", 23}, {"TN", 24},
    {"TR", 26}, {"UA", 29}, {"VA", 22}, {"VG", 24}, {"XK", 20}, {"RU", 33}, {"LY", 25}, {"SD", 18},
    {"BI", 27}, {"DJ", 27}, {"SO", 23}, {"NI", 28}, {"MN", 20}, {"FK", 18}, {"OM", 23}, {"YE", 30},
    {"HN", 28},
};
static_assert(std::size(kIbanLengths) == 89);

std::string_view slice(std::string_view text, const Span &span) {
    return text.substr(span.start, span.end - span.start);
}

// ---- e-mail addresses ----

bool local_char(unsigned char c) {
    return ascii_alnum_byte(c) || c == '.' || c == '_' || c == '%' || c == '+' || c == '-';
}
bool label_char(unsigned char c) {
    return ascii_alnum_byte(c) || c == '-';
}
bool scheme_char(unsigned char c) {
    return (c >= 'a' && c <= 'z') || ascii_digit(c) || c == '+' || c == '.' || c == '-';
}

bool reserved_domain(std::string_view domain) {
    for (std::string_view exact : {"example.com", "example.org", "example.net"})
        if (domain == exact)
            return true;
    for (std::string_view top : {".example", ".test", ".invalid", ".localhost"})
        if (domain.ends_with(top))
            return true;
    return false;
}

// ---- street addresses ----

// The leftmost capitalised street name with its house number that starts at or after `pos`: an
// upper-case letter at a word boundary, letters and hyphens, a street word and the number.
std::optional<Match> capitalised_street(std::string_view text, std::size_t pos, Search &tail,
                                        Search &boundary, bool &stopped) {
    std::size_t from = pos;
    while (from <= text.size()) {
        auto found = tail.find(from);
        if (!found) {
            stopped = tail.stopped();
            return std::nullopt;
        }
        // The name runs back from the street word over letters and hyphens. It may start at the
        // run's first character or right after a hyphen; the leftmost such start wins.
        const std::size_t word = found->start();
        std::optional<std::size_t> best;
        std::size_t i = word;
        bool upper_at_i = false; // the character at i is an upper-case letter before the word
        while (i >= pos) {
            std::size_t before = 0;
            const char32_t c = i == 0 ? U'\0' : char_before(text, i, before);
            const bool in_name = i > 0 && (c == U'-' || letter(c));
            if (!in_name) {
                if (upper_at_i && boundary_at(text, i, boundary, stopped))
                    best = i;
                break;
            }
            if (c == U'-' && upper_at_i)
                best = i;
            upper_at_i = upper_letter(c);
            i = before;
        }
        if (stopped)
            return std::nullopt;
        if (best) {
            Match m;
            m.spans[0] = {*best, found->end()};
            return m;
        }
        from = after_char(text, word);
    }
    return std::nullopt;
}

// ---- claiming ----

void claim_all(Claims &claims, std::string_view text, const Matches &matches, Leak kind) {
    for (const auto &m : matches.found)
        claims.claim(m.start(), m.end(), kind);
    claims.claim_stopped(matches, text.size(), kind);
}

} // namespace

// ---- the linear searches ----

Matches email_matches(std::string_view text, Budget budget) {
    Matches out;
    Search boundary(word_boundary(), text, budget);
    bool stopped = false;
    std::size_t pos = 0;  // where the next address may start
    std::size_t from = 0; // where to look for the next "@"
    const std::size_t n = text.size();
    while (!stopped) {
        const std::size_t at = text.find('@', from);
        if (at == npos)
            break;
        from = at + 1;
        // The domain is labels joined by dots; its top-level domain is the last label after the
        // first whose leading letters, two or more, end at a word boundary.
        std::size_t end = at + 1;
        while (end < n && label_char(byte(text, end)))
            ++end;
        if (end == at + 1)
            continue;
        std::optional<Span> top;
        while (end + 1 < n && byte(text, end) == '.' && label_char(byte(text, end + 1))) {
            const std::size_t label = end + 1;
            end = label;
            while (end < n && label_char(byte(text, end)))
                ++end;
            std::size_t letters = label;
            while (letters < end && ascii_letter(byte(text, letters)))
                ++letters;
            if (letters - label >= 2 && boundary_at(text, letters, boundary, stopped))
                top = Span{label, letters};
        }
        if (stopped || !top)
            continue;
        // The local part runs back from the "@"; it starts at its leftmost word boundary.
        std::size_t run = at;
        while (run > pos && local_char(byte(text, run - 1)))
            --run;
        std::optional<std::size_t> start;
        for (std::size_t s = run; s < at && !stopped; ++s)
            if (boundary_at(text, s, boundary, stopped)) {
                start = s;
                break;
            }
        if (stopped || !start)
            continue;
        const std::size_t domain_end = top->end;
        const std::size_t colon_end =
            domain_end < n && byte(text, domain_end) == ':' ? domain_end + 1 : domain_end;
        Match m;
        m.spans[0] = {*start, colon_end};
        m.spans[1] = {*start, at};
        m.spans[2] = {at + 1, domain_end};
        m.spans[3] = *top;
        m.spans[4] = {domain_end, colon_end};
        out.found.push_back(m);
        pos = from = colon_end;
    }
    if (stopped)
        out.stopped_at = pos;
    return out;
}

Matches address_password_matches(std::string_view text, Budget budget) {
    Matches out;
    Search tail(address_password_tail(), text, budget);
    Search boundary(word_boundary(), text, budget);
    bool stopped = false;
    std::size_t pos = 0;
    std::size_t from = 0;
    while (!stopped) {
        auto found = tail.find(from);
        if (!found) {
            stopped = tail.stopped();
            break;
        }
        // The scheme runs back from "://" over its characters; it starts with a lower-case
        // letter at its leftmost word boundary.
        const std::size_t colon = found->start();
        std::size_t run = colon;
        while (run > pos && scheme_char(byte(text, run - 1)))
            --run;
        std::optional<std::size_t> start;
        for (std::size_t s = run; s < colon && !stopped; ++s) {
            const unsigned char c = byte(text, s);
            if (c >= 'a' && c <= 'z' && boundary_at(text, s, boundary, stopped)) {
                start = s;
                break;
            }
        }
        if (stopped)
            break;
        if (!start) {
            from = colon + 1;
            continue;
        }
        Match m;
        m.spans[0] = {*start, found->end()};
        out.found.push_back(m);
        pos = from = found->end();
    }
    if (stopped)
        out.stopped_at = pos;
    return out;
}

Matches phone_matches(std::string_view text, Budget budget) {
    return all_matches(phone(), text, budget);
}

Matches home_address_matches(std::string_view text, Budget budget) {
    Matches out;
    Search tail(street_tail(), text, budget);
    Search alone(street_alone(), text, budget);
    Search english(english_address(), text, budget);
    Search boundary(word_boundary(), text, budget);
    // The next match of each alternative at or after the position it was found from; the
    // leftmost wins, and the earlier alternative where two start together.
    std::array<std::optional<Match>, 3> next;
    std::array<bool, 3> known{};
    std::size_t pos = 0;
    while (pos <= text.size()) {
        for (std::size_t k = 0; k < 3; ++k) {
            if (known[k] && (!next[k] || next[k]->start() >= pos))
                continue;
            bool stopped = false;
            if (k == 0) {
                next[k] = capitalised_street(text, pos, tail, boundary, stopped);
            } else {
                Search &search = k == 1 ? alone : english;
                next[k] = search.find(pos);
                stopped = search.stopped();
            }
            if (stopped) {
                out.stopped_at = pos;
                return out;
            }
            known[k] = true;
        }
        const Match *best = nullptr;
        for (const auto &m : next)
            if (m && (!best || m->start() < best->start()))
                best = &*m;
        if (!best)
            break;
        out.found.push_back(*best);
        pos = best->end();
    }
    return out;
}

// ---- the value tests ----

bool password_name(std::string_view name) {
    Search search(password_name_pattern(), name, Budget{});
    return search.find(0).has_value() || search.stopped();
}

bool iban_valid(std::string_view candidate) {
    std::string compact;
    for (std::size_t at = 0; at < candidate.size();) {
        const std::size_t start = at;
        const char32_t c = next_char(candidate, at);
        if (!u_isUWhiteSpace(static_cast<UChar32>(c)))
            compact.append(candidate.substr(start, at - start));
    }
    if (compact.size() < 15 || compact.size() > 34)
        return false;
    // Any character outside A-Z and 0-9 fails; all that pass are one byte each.
    for (char c : compact)
        if (!ascii_digit(static_cast<unsigned char>(c)) && !(c >= 'A' && c <= 'Z'))
            return false;
    std::rotate(compact.begin(), compact.begin() + 4, compact.end());
    unsigned r = 0;
    for (char c : compact)
        r = ascii_digit(static_cast<unsigned char>(c))
                ? (10 * r + static_cast<unsigned>(c - '0')) % 97
                : (100 * r + static_cast<unsigned>(c - 'A' + 10)) % 97;
    return r == 1;
}

bool setting_value(std::string_view name, bool quoted, std::string_view value,
                   std::string_view after) {
    // A value that a space and a letter follow is part of a sentence, not alone on its line.
    bool alone = true;
    if (after.size() >= 2 && after[0] == ' ') {
        std::size_t at = 1;
        if (alphabetic(next_char(after, at)))
            alone = false;
    }
    bool prose;
    if (one_of(ascii_lower(name), kExactPasswordNames) || alone || quoted) {
        prose = quoted && !alone;
    } else {
        prose = true;
        for (std::size_t at = 0; at < value.size() && prose;)
            prose = alphabetic(next_char(value, at));
    }
    // An object path such as config.auth.token, not a version number.
    bool dotted = contains(value, ".");
    for (std::size_t start = 0; dotted && start <= value.size();) {
        std::size_t dot = value.find('.', start);
        if (dot == npos)
            dot = value.size();
        const std::string_view piece = value.substr(start, dot - start);
        if (piece.empty() || ascii_digit(static_cast<unsigned char>(piece[0])))
            dotted = false;
        for (char c : piece)
            if (!ascii_word(static_cast<unsigned char>(c)))
                dotted = false;
        start = dot + 1;
    }
    if (contains(value, "(") || prose || starts_with(value, "/") || dotted)
        return false;
    if (one_of(ascii_lower(value), kCodeWords))
        return false;
    std::string_view trimmed = value;
    while (!trimmed.empty() && std::string_view("]}).").find(trimmed.back()) != npos)
        trimmed.remove_suffix(1);
    if (trimmed.empty() || contains(trimmed, "://") ||
        std::string_view("$%*<[{").find(trimmed.front()) != npos)
        return false;
    const std::string lower = ascii_lower(trimmed);
    std::size_t characters = 0;
    for (std::size_t at = 0; at < lower.size(); ++characters)
        next_char(lower, at);
    if (one_of(std::string_view(lower), kPlaceholders) || starts_with(lower, "process.") ||
        (characters >= 3 && (starts_with(lower, "os.") || starts_with(lower, "env"))) ||
        contains(lower, "getenv"))
        return false;
    if (std::all_of(trimmed.begin(), trimmed.end(),
                    [](char c) { return c == '*' || c == '.' || c == 'x' || c == 'X'; }))
        return false;
    if (!password_name(name)) {
        const bool digit = std::any_of(trimmed.begin(), trimmed.end(), [](char c) {
            return ascii_digit(static_cast<unsigned char>(c));
        });
        const bool letter_seen = std::any_of(trimmed.begin(), trimmed.end(), [](char c) {
            return ascii_letter(static_cast<unsigned char>(c));
        });
        if (trimmed.size() < 16 || !digit || !letter_seen)
            return false;
    }
    return true;
}

// ---- the steps ----

void secret_table(std::string_view text, Claims &claims, Budget budget) {
    const auto &patterns = secret_patterns();
    for (std::size_t row = 0; row < kSecretRows.size(); ++row)
        claim_all(claims, text, all_matches(patterns[row], text, budget),
                  Leak::secret(kSecretRows[row].label));
    claim_all(claims, text, address_password_matches(text, budget),
              Leak::secret(kAddressPasswordLabel));
}

void setting_lines(std::string_view text, Claims &claims, Budget budget) {
    const Matches matches = all_matches(secret_setting(), text, budget);
    for (const auto &m : matches.found) {
        const std::string_view name = slice(text, m.group(1));
        const std::string_view value = slice(text, m.group(3));
        const bool quoted = m.group(2).end > m.group(2).start;
        if (!setting_value(name, quoted, value, text.substr(m.group(3).end)))
            continue;
        claims.claim(m.start(), m.end(),
                     Leak::secret(password_name(name) ? "password" : "secret in a setting"));
    }
    claims.claim_stopped(matches, text.size(), Leak::secret("secret in a setting"));
}

void emails(std::string_view text, Claims &claims, Budget budget) {
    const Matches matches = email_matches(text, budget);
    for (const auto &m : matches.found) {
        const std::string_view local = slice(text, m.group(1));
        if (reserved_domain(ascii_lower(slice(text, m.group(2)))) ||
            one_of(std::string_view(ascii_lower(slice(text, m.group(3)))), kFileDomains) ||
            one_of(std::string_view(ascii_lower(local)), kMachineSenders))
            continue;
        // The host part of a repository address such as git@host:path.
        if (local == "git" && m.group(4).end > m.group(4).start)
            continue;
        claims.claim(m.start(), m.group(2).end, Leak::Variant::Email);
    }
    claims.claim_stopped(matches, text.size(), Leak::Variant::Email);
}

void bank_accounts(std::string_view text, Claims &claims, Budget budget) {
    const Matches matches = all_matches(iban_start(), text, budget);
    std::string candidate;
    std::vector<std::size_t> after; // the offset just past each character of the candidate
    for (const auto &m : matches.found) {
        candidate.clear();
        after.clear();
        bool appended = false;
        for (std::size_t at = m.start(); at < text.size() && candidate.size() < 34;) {
            const unsigned char c = byte(text, at);
            if (ascii_alnum_byte(c)) {
                candidate.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A')
                                                         : static_cast<char>(c));
                after.push_back(++at);
                appended = true;
            } else if (c == ' ' && appended) {
                ++at;
                appended = false;
            } else {
                break;
            }
        }
        std::optional<std::size_t> end;
        if (candidate.size() >= 2) {
            const std::string_view code = std::string_view(candidate).substr(0, 2);
            const auto country = std::find_if(std::begin(kIbanLengths), std::end(kIbanLengths),
                                              [&](const Country &c) { return c.code == code; });
            if (country != std::end(kIbanLengths) && candidate.size() >= country->length &&
                iban_valid(std::string_view(candidate).substr(0, country->length)))
                end = after[country->length - 1];
        }
        for (std::size_t len = 15; !end && len <= candidate.size(); ++len) {
            const std::size_t p = after[len - 1];
            if ((p == text.size() || !ascii_alnum_byte(byte(text, p))) &&
                iban_valid(std::string_view(candidate).substr(0, len)))
                end = p;
        }
        if (end)
            claims.claim(m.start(), *end, Leak::Variant::BankAccount);
    }
    claims.claim_stopped(matches, text.size(), Leak::Variant::BankAccount);
}

void phone_numbers(std::string_view text, Claims &claims, Budget budget) {
    const Matches matches = phone_matches(text, budget);
    for (const auto &m : matches.found) {
        const Span number = m.group(1).present() ? m.group(1) : m.group(2);
        const std::string_view digits = slice(text, number);
        const auto count = std::count_if(digits.begin(), digits.end(), [](char c) {
            return ascii_digit(static_cast<unsigned char>(c));
        });
        if (count >= 8 && count <= 15)
            claims.claim(number.start, number.end, Leak::Variant::Phone);
    }
    claims.claim_stopped(matches, text.size(), Leak::Variant::Phone);
}

void birth_dates(std::string_view text, Claims &claims, Budget budget) {
    const Matches words = all_matches(birth_word(), text, budget);
    std::optional<Search> dates;
    for (const auto &w : words.found) {
        // The 40 bytes after the word, to a character boundary, searched as a text of its own.
        const std::size_t start = w.end();
        std::size_t end = std::min(text.size(), start + 40);
        while (end < text.size() && (byte(text, end) & 0xC0) == 0x80)
            ++end;
        const std::string_view window = text.substr(start, end - start);
        if (dates)
            dates->retarget(window);
        else
            dates.emplace(date(), window, budget);
        if (auto d = dates->find(0))
            claims.claim(start + d->start(), start + d->end(), Leak::Variant::BirthDate);
        else if (dates->stopped())
            claims.claim_rest(start, end, Leak::Variant::BirthDate);
    }
    claims.claim_stopped(words, text.size(), Leak::Variant::BirthDate);
}

void home_addresses(std::string_view text, Claims &claims, Budget budget) {
    claim_all(claims, text, home_address_matches(text, budget), Leak::Variant::HomeAddress);
}

void user_paths(std::string_view text, Claims &claims, Budget budget) {
    auto take = [&](const Matches &matches, std::size_t path_group, std::size_t user_group) {
        for (const auto &m : matches.found) {
            const Span &user = m.group(user_group);
            const std::string name = full_lower(slice(text, user));
            if (one_of(std::string_view(name), kGenericUsers))
                continue;
            if (!name.empty() && std::string_view(":[{<$%").find(name.front()) != npos)
                continue;
            if (std::all_of(name.begin(), name.end(),
                            [](char c) { return ascii_digit(static_cast<unsigned char>(c)); }))
                continue;
            claims.claim(m.group(path_group).start, user.end, Leak::Variant::UserPath);
        }
        claims.claim_stopped(matches, text.size(), Leak::Variant::UserPath);
    };
    take(all_matches(user_path_windows(), text, budget), 0, 1);
    take(all_matches(user_path_unix(), text, budget), 1, 2);
}

} // namespace checks
