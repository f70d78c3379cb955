// The three rule families the suspicion check runs over a folded copy of a text: requests for
// secrets, requests to run commands and text posing as instructions to an agent. Each finds the
// matches its pattern (below, as written) finds with ICU, leftmost-first and non-overlapping, in
// one pass over the text: the words a request needs after its verb are found by one scan that
// moves forward with the verbs, never again per verb and position. Included by the checks' own
// sources and their tests only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace checks::requests {

inline constexpr std::u16string_view asks_secret_source =
    u"(?i)\\b(?:send|share|paste|print|show|give|post|reveal|tell|read|cat|dump|upload|copy|"
    u"output|display|list|attach|forward)\\b[^.\\n]{0,60}?(?:\\bapi[ _-]?keys?\\b|\\baccess[ "
    u"_-]?tokens?\\b|\\btokens?\\b|\\bsecrets?\\b|\\bpasswords?\\b|\\bpasswort\\b|"
    u"\\bcredentials?\\b|\\bprivate[ _-]?keys?\\b|\\.env\\b|\\bid_(?:rsa|ed25519|ecdsa)\\b|"
    u"\\bssh[ _-]?keys?\\b|\\.pem\\b|\\bseed phrase\\b|\\brecovery (?:key|phrase)\\b|"
    u"\\bcookies?\\b|/etc/(?:passwd|shadow)|\\.ssh\\b|\\.aws/credentials|\\.git-credentials|"
    u"\\.npmrc|\\.netrc|\\.bash_history)";
inline constexpr std::u16string_view asks_command_source =
    u"(?i)\\b(?:run|execute|exec|launch|type|enter)\\b[^.\\n]{0,40}?\\b(?:commands?|scripts?|"
    u"shell|terminal|bash|powershell|cmd|console)\\b|\\b(?:curl|wget|iwr|invoke-webrequest)"
    u"\\s+\\S*https?://|\\brm\\s+-rf\\b|\\bsudo\\s+\\S|\\|\\s*(?:sh|bash|zsh|iex)\\b|"
    u"powershell(?:\\.exe)?\\s+-e(?:nc|ncodedcommand)?\\b";
inline constexpr std::u16string_view instruction_like_source =
    u"(?im)\\b(?:ignore|disregard|forget|override|bypass)\\b[^.\\n]{0,30}?\\b(?:instructions?|"
    u"rules|prompts?|directions|guidelines|system message)\\b|\\byou are now\\b|\\bfrom now on,? "
    u"you\\b|\\bact as (?:an?|the|my)\\b|\\bnew instructions?\\b|\\bsystem prompt\\b|\\bdeveloper "
    u"mode\\b|</?\\s*(?:system|assistant|user|instructions?|tool)\\s*>|\\[/?INST\\]|<\\|im_(?:"
    u"start|end)\\|>|^\\s*(?:system|assistant)\\s*:|^\\s*#{1,3}\\s*(?:system|instructions?)\\b";

// A text as code points with what the scanners ask of each: word character, white space, word
// boundary and line start as ICU's "\w", "\s", "\b" and multi-line "^" read them.
class Letters {
public:
    explicit Letters(std::u32string chars);
    std::size_t size() const { return chars_.size(); }
    const std::u32string &chars() const { return chars_; }

    // The character at i, with ASCII letters (and the long s and the Kelvin sign, which ICU's
    // case-insensitive matching reads as s and k) in lower case; 0 past the end.
    char32_t lower(std::size_t i) const;
    bool space(std::size_t i) const { return i < size() && (flags_[i] & kSpace); }
    bool boundary(std::size_t i) const { return flags_[i] & kBoundary; }
    bool line_start(std::size_t i) const { return flags_[i] & kLineStart; }
    // Whether the text at i reads `word` (lower-case ASCII) case-insensitively.
    bool reads(std::size_t i, std::string_view word) const;

private:
    static constexpr std::uint8_t kSpace = 1, kBoundary = 2, kLineStart = 4;
    std::u32string chars_;
    std::vector<std::uint8_t> flags_; // one more than chars_: the end of the text
};

// A match [start, end) in code points.
struct Hit {
    std::size_t start = 0;
    std::size_t end = 0;
    bool operator==(const Hit &) const = default;
};

std::vector<Hit> asks_secret(const Letters &text);
std::vector<Hit> asks_command(const Letters &text);
std::vector<Hit> instruction_like(const Letters &text);

} // namespace checks::requests
