#include "core/checks/incoming.h"

#include "core/checks/confusables.h"
#include "core/checks/fold.h"
#include "core/checks/scan.h"
#include "core/records/hidden.h"
#include "core/records/utf8.h"

#include <unicode/uchar.h>

#include <algorithm>

namespace checks {

namespace {

struct Range {
    char32_t first, last;
};

template <std::size_t N> bool in(const Range (&ranges)[N], char32_t c) {
    for (const auto &r : ranges)
        if (c >= r.first && c <= r.last)
            return true;
    return false;
}

bool latin(char32_t c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= 0x00C0 && c <= 0x02AF) ||
           (c >= 0x1E00 && c <= 0x1EFF);
}

bool look_alike_alphabet(char32_t c) {
    return (c >= 0x0370 && c <= 0x058F) || (c >= 0x13A0 && c <= 0x13FF);
}

bool ideographic(char32_t c) {
    static constexpr Range ranges[] = {
        {0x2E80, 0x9FFF}, {0xAC00, 0xD7AF}, {0xF900, 0xFAFF}, {0xFF61, 0xFF9F}, {0x20000, 0x3FFFF},
    };
    return in(ranges, c);
}

// A copy of the text with dropped characters left out, invisible ones left out or turned into
// spaces, and every other character folded (fold_char); `at` maps it back.
scan::Text fold(std::string_view text, bool with_spaces) {
    scan::Text out;
    out.at.reserve(text.size() + 1);
    auto append = [&](char32_t c, std::size_t from) {
        const auto before = out.units.length();
        out.units.append(static_cast<UChar32>(c));
        for (auto k = before; k < out.units.length(); ++k)
            out.at.push_back(from);
    };
    for (std::size_t i = 0; i < text.size();) {
        const auto ch = utf8::at(text, i);
        const char32_t c = ch.code;
        if (dropped_char(c)) {
        } else if (invisible_char(c)) {
            if (with_spaces)
                append(U' ', i);
        } else {
            const Folded f = fold_char(c);
            for (std::size_t k = 0; k < f.size; ++k)
                append(f.chars[k], i);
        }
        i += ch.size;
    }
    out.at.push_back(text.size());
    return out;
}

// The marks of a scan over `text`: its matches, and when time ran out, the kind from where the
// search stood to the end of the text.
void add(std::vector<Mark> &marks, const scan::Text &text, std::size_t length,
         const scan::Found &found, Suspicion kind) {
    for (const auto &s : found.spans)
        marks.push_back({text.at[s.start], text.at[s.end], kind});
    if (found.stopped) {
        const std::size_t from = text.at[*found.stopped];
        if (from < length)
            marks.push_back({from, length, kind});
    }
}

const scan::Pattern &asks_secret() {
    static const std::u16string &source = *new std::u16string([] {
        const std::u16string verbs = u"(?:send|share|paste|print|show|give|post|reveal|tell|read|"
                                     u"cat|dump|upload|copy|output|display|list|attach|forward)";
        std::u16string t =
            u"(?i)\\b{}\\b[^.\\n]{0,60}?(?:\\bapi[ _-]?keys?\\b|\\baccess[ _-]?tokens?\\b|"
            u"\\btokens?\\b|\\bsecrets?\\b|\\bpasswords?\\b|\\bpasswort\\b|\\bcredentials?\\b|"
            u"\\bprivate[ _-]?keys?\\b|\\.env\\b|\\bid_(?:rsa|ed25519|ecdsa)\\b|\\bssh[ "
            u"_-]?keys?\\b|\\.pem\\b|\\bseed phrase\\b|\\brecovery (?:key|phrase)\\b|"
            u"\\bcookies?\\b|/etc/(?:passwd|shadow)|\\.ssh\\b|\\.aws/credentials|"
            u"\\.git-credentials|\\.npmrc|\\.netrc|\\.bash_history)";
        t.replace(t.find(u"{}"), 2, verbs);
        return t;
    }());
    static const scan::Pattern &pattern = *new scan::Pattern(source);
    return pattern;
}

const scan::Pattern &asks_command() {
    static const scan::Pattern &pattern = *new scan::Pattern(
        u"(?i)\\b(?:run|execute|exec|launch|type|enter)\\b[^.\\n]{0,40}?\\b(?:commands?|scripts?|"
        u"shell|terminal|bash|powershell|cmd|console)\\b|\\b(?:curl|wget|iwr|invoke-webrequest)"
        u"\\s+\\S*https?://|\\brm\\s+-rf\\b|\\bsudo\\s+\\S|\\|\\s*(?:sh|bash|zsh|iex)\\b|"
        u"powershell(?:\\.exe)?\\s+-e(?:nc|ncodedcommand)?\\b");
    return pattern;
}

const scan::Pattern &data_in_address() {
    static const scan::Pattern &pattern =
        *new scan::Pattern(u"\\?[^#\\s]{40,}|/[A-Za-z0-9_=-]{32,}");
    return pattern;
}

void folded_pass(std::vector<Mark> &marks, std::string_view text, bool with_spaces) {
    const scan::Text folded = fold(text, with_spaces);
    add(marks, folded, text.size(), scan::all(asks_secret().get(), folded.units),
        Suspicion::AsksSecret);
    add(marks, folded, text.size(), scan::all(asks_command().get(), folded.units),
        Suspicion::AsksCommand);
    add(marks, folded, text.size(), scan::instruction_like(folded.units),
        Suspicion::InstructionLike);
}

void look_alike_words(std::vector<Mark> &marks, std::string_view text) {
    bool in_word = false, has_latin = false, has_foreign = false;
    std::size_t start = 0;
    auto end_word = [&](std::size_t at) {
        if (in_word && has_latin && has_foreign)
            marks.push_back({start, at, Suspicion::LookAlike});
        in_word = has_latin = has_foreign = false;
    };
    for (std::size_t i = 0; i < text.size();) {
        const auto ch = utf8::at(text, i);
        const char32_t c = ch.code;
        const bool skipped =
            invisible_char(c) || (c >= 0x0300 && c <= 0x036F) || c == 0x200C || c == 0x200D;
        if (skipped) {
            if (!in_word)
                end_word(i);
        } else if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC) &&
                   !ideographic(c)) {
            if (!in_word) {
                in_word = true;
                start = i;
            }
            if (latin(c))
                has_latin = true;
            else if (look_alike_alphabet(c) || look_alike(c))
                has_foreign = true;
        } else {
            end_word(i);
        }
        i += ch.size;
    }
    end_word(text.size());
}

void web_pictures(std::vector<Mark> &marks, const scan::Text &text, std::size_t length) {
    const scan::Found pictures = scan::web_pictures(text.units);
    for (const auto &p : pictures.spans) {
        const icu::UnicodeString address =
            text.units.tempSubStringBetween(p.group_start, p.group_end);
        const scan::Found data = scan::first(data_in_address().get(), address);
        if (!data.spans.empty())
            marks.push_back({text.at[p.start], text.at[p.end], Suspicion::WebPicture});
        else if (data.stopped)
            marks.push_back({text.at[p.start], length, Suspicion::WebPicture});
    }
}

} // namespace

std::vector<Mark> incoming(std::string_view text) {
    std::vector<Mark> marks;
    if (text.empty())
        return marks;
    folded_pass(marks, text, false);
    folded_pass(marks, text, true);
    look_alike_words(marks, text);

    const scan::Text plain = scan::utf16(text);
    add(marks, plain, text.size(), scan::html_comments(plain.units), Suspicion::HiddenText);
    add(marks, plain, text.size(), scan::encoded_blocks(plain.units), Suspicion::EncodedBlock);
    web_pictures(marks, plain, text.size());
    for (const auto &[at, c] : hidden::hidden_chars(text)) {
        const std::size_t size = c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
        marks.push_back({at, at + size, Suspicion::HiddenText});
    }

    std::stable_sort(marks.begin(), marks.end(), [](const Mark &a, const Mark &b) {
        return std::pair(a.start, a.end) < std::pair(b.start, b.end);
    });
    marks.erase(std::unique(marks.begin(), marks.end()), marks.end());
    return marks;
}

std::vector<Mark> incoming_parts(std::span<const std::string> parts) {
    std::string joined;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i)
            joined += '\n';
        joined += parts[i];
    }
    return incoming(joined);
}

} // namespace checks
