/*
 * Finds three families of requests in a text by direct matching, without running a regular
 * expression. Letters works out flags for each character once; the Reader helpers then read
 * literals, boundaries and white space at an index and hand on either the index reached or none,
 * so an alternative becomes one nested call. Each public function gives `all` a function that
 * tries its alternatives at one position, and `all` walks the text from left to right. Verb
 * requests share one Request per call, whose two forward scans remember where they stood, so verb
 * ends must reach it in rising order.
 */
#include "core/checks/requests.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <functional>
#include <optional>

namespace checks::requests {

namespace {

// The largest index value, so it cannot be taken for a position in a text. Helpers test for it
// before they add to an index, as none + 1 would wrap to 0 and read as the start of the text.
constexpr std::size_t none = static_cast<std::size_t>(-1);

// Characters after which ICU's multi-line "^" matches.
bool line_end(char32_t c) {
    return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

// ICU's "\w": Alphabetic, marks, decimal digits, connector punctuation and the zero-width
// joiners.
bool word_char(char32_t c) {
    // ASCII is settled by plain ranges, and the ICU property lookups run for other characters
    // only. The underscore is a word character, so there is no boundary inside "id_rsa".
    if (c < 0x80)
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_';
    const auto u = static_cast<UChar32>(c);
    return u_hasBinaryProperty(u, UCHAR_ALPHABETIC) ||
           (U_GET_GC_MASK(u) & (U_GC_M_MASK | U_GC_ND_MASK | U_GC_PC_MASK)) != 0 || c == 0x200C ||
           c == 0x200D;
}

// Characters ICU's "\b" looks through: combining ones and format characters.
bool see_through(char32_t c) {
    if (c < 0x80)
        return false;
    const auto u = static_cast<UChar32>(c);
    return u_hasBinaryProperty(u, UCHAR_GRAPHEME_EXTEND) || u_charType(u) == U_FORMAT_CHAR;
}

bool white_space(char32_t c) {
    if (c < 0x80)
        return (c >= 0x09 && c <= 0x0D) || c == ' ';
    return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0;
}

// The first position in [from, limit] where `test` finds a match, for calls whose `from` never
// decreases: every position is tested at most once over all calls.
template <class Test> class Ahead {
public:
    explicit Ahead(Test test) : test_(test) {}

    std::optional<Hit> find(std::size_t from, std::size_t limit) {
        // A remembered hit at or after `from` is still the first one, because the positions before
        // it were tried or passed over. If it lies beyond `limit` it is kept, as a later call with
        // a higher limit may reach it.
        if (hit_ && hit_->start >= from)
            return hit_->start <= limit ? hit_ : std::nullopt;
        hit_.reset();
        // Positions below tested_ need no second try. If an earlier call searched in vain up to
        // limit 20, tested_ is 21, and a call for [8, 25] tests only 21 to 25.
        std::size_t q = std::max(from, tested_);
        for (; q <= limit; ++q) {
            const std::size_t end = test_(q);
            if (end != none) {
                hit_ = Hit{q, end};
                tested_ = q + 1;
                return hit_;
            }
        }
        tested_ = std::max(tested_, q);
        return std::nullopt;
    }

private:
    Test test_;
    std::size_t tested_ = 0;
    std::optional<Hit> hit_;
};

// The pieces the three families are made of, over one text.
struct Reader {
    // Held by reference, so the Letters must outlive the Reader. The initialiser of n reads t, so
    // t has to stay declared before it.
    const Letters &t;
    std::size_t n = t.size();

    bool word(std::size_t i, std::string_view w) const { return t.reads(i, w); }
    // `w` at i; the index after it, or none.
    std::size_t lit(std::size_t i, std::string_view w) const {
        return i != none && t.reads(i, w) ? i + w.size() : none;
    }
    // "\b" at i.
    std::size_t b(std::size_t i) const { return i != none && t.boundary(i) ? i : none; }
    // `w` between word boundaries.
    std::size_t whole(std::size_t i, std::string_view w) const { return b(lit(b(i), w)); }
    // "s?\b" after a word: with the s when a boundary follows it, else without.
    std::size_t plural(std::size_t i) const {
        // In "tokens" the s is taken because a boundary follows it. In "tokenship" no boundary
        // follows the s and none stands before it, so both forms fail.
        if (i == none)
            return none;
        if (t.lower(i) == U's' && t.boundary(i + 1))
            return i + 1;
        return b(i);
    }
    // "[ _-]?" before a word that starts with a letter.
    std::size_t joiner(std::size_t i) const {
        if (i == none)
            return none;
        // Taking the separator is final: the next word starts with a letter, so it could not match
        // at the separator itself. Past the end lower gives 0 and the index stays as it is.
        const char32_t c = t.lower(i);
        return c == U' ' || c == U'_' || c == U'-' ? i + 1 : i;
    }
    // "\s*" (all white space at i).
    std::size_t spaces(std::size_t i) const {
        if (i == none)
            return none;
        while (t.space(i))
            ++i;
        return i;
    }
    // "\s+".
    std::size_t some_spaces(std::size_t i) const {
        return i != none && t.space(i) ? spaces(i) : none;
    }
};

// The secret words, key files and credential files after a request verb, at q.
std::size_t secret_word(const Reader &r, std::size_t q) {
    // The first character selects the alternatives, so most positions cost one comparison. A new
    // word needs its case here, under its first character in lower case, as well as its place in
    // the pattern in the header.
    const Letters &t = r.t;
    switch (t.lower(q)) {
    case U'a':
        if (auto e = r.plural(r.lit(r.joiner(r.lit(r.b(q), "api")), "key")); e != none)
            return e;
        return r.plural(r.lit(r.joiner(r.lit(r.b(q), "access")), "token"));
    case U't':
        return r.plural(r.lit(r.b(q), "token"));
    case U's':
        if (auto e = r.plural(r.lit(r.b(q), "secret")); e != none)
            return e;
        if (auto e = r.plural(r.lit(r.joiner(r.lit(r.b(q), "ssh")), "key")); e != none)
            return e;
        return r.whole(q, "seed phrase");
    case U'p':
        if (auto e = r.plural(r.lit(r.b(q), "password")); e != none)
            return e;
        if (auto e = r.whole(q, "passwort"); e != none)
            return e;
        return r.plural(r.lit(r.joiner(r.lit(r.b(q), "private")), "key"));
    case U'c':
        if (auto e = r.plural(r.lit(r.b(q), "credential")); e != none)
            return e;
        return r.plural(r.lit(r.b(q), "cookie"));
    case U'i': {
        // A failed prefix leaves i as none, which the lit calls below pass on, so no separate test
        // is needed. The same holds for the "recovery " and "/etc/" prefixes.
        const std::size_t i = r.lit(r.b(q), "id_");
        for (std::string_view kind : {"rsa", "ed25519", "ecdsa"})
            if (auto e = r.b(r.lit(i, kind)); e != none)
                return e;
        return none;
    }
    case U'r': {
        const std::size_t i = r.lit(r.b(q), "recovery ");
        if (auto e = r.b(r.lit(i, "key")); e != none)
            return e;
        return r.b(r.lit(i, "phrase"));
    }
    case U'/': {
        // No boundary is asked for on either side, as in the pattern: the match ends right after
        // "passwd" or "shadow", whatever follows.
        const std::size_t i = r.lit(q, "/etc/");
        if (auto e = r.lit(i, "passwd"); e != none)
            return e;
        return r.lit(i, "shadow");
    }
    case U'.':
        // These three need a boundary after them, so ".environment" is no match for ".env". The
        // longer file names in the next loop match without one. None of them asks for a boundary
        // before the full stop, since the pattern has none there.
        for (std::string_view file : {".env", ".pem", ".ssh"})
            if (auto e = r.b(r.lit(q, file)); e != none)
                return e;
        for (std::string_view file :
             {".aws/credentials", ".git-credentials", ".npmrc", ".netrc", ".bash_history"})
            if (auto e = r.lit(q, file); e != none)
                return e;
        return none;
    default:
        return none;
    }
}

// The words a command request names after its verb, at q.
std::size_t command_word(const Reader &r, std::size_t q) {
    // Every alternative begins with a boundary, so it is tested once here and i equals q from then
    // on.
    const std::size_t i = r.b(q);
    if (i == none)
        return none;
    switch (r.t.lower(i)) {
    case U'c':
        if (auto e = r.plural(r.lit(i, "command")); e != none)
            return e;
        if (auto e = r.b(r.lit(i, "cmd")); e != none)
            return e;
        return r.b(r.lit(i, "console"));
    case U's':
        if (auto e = r.plural(r.lit(i, "script")); e != none)
            return e;
        return r.b(r.lit(i, "shell"));
    case U't':
        return r.b(r.lit(i, "terminal"));
    case U'b':
        return r.b(r.lit(i, "bash"));
    case U'p':
        return r.b(r.lit(i, "powershell"));
    default:
        return none;
    }
}

// The words an instruction names after its verb, at q.
std::size_t instruction_word(const Reader &r, std::size_t q) {
    const std::size_t i = r.b(q);
    if (i == none)
        return none;
    // "rules", "directions" and "guidelines" are read in the plural only, while "instruction" and
    // "prompt" go through plural and match with or without the s.
    switch (r.t.lower(i)) {
    case U'i':
        return r.plural(r.lit(i, "instruction"));
    case U'r':
        return r.b(r.lit(i, "rules"));
    case U'p':
        return r.plural(r.lit(i, "prompt"));
    case U'd':
        return r.b(r.lit(i, "directions"));
    case U'g':
        return r.b(r.lit(i, "guidelines"));
    case U's':
        return r.b(r.lit(i, "system message"));
    default:
        return none;
    }
}

// A verb between word boundaries at p, as the first of `verbs` that fits; the index after it.
std::size_t verb(const Reader &r, std::size_t p, std::initializer_list<std::string_view> verbs) {
    if (!r.t.boundary(p))
        return none;
    // The closing boundary makes the word whole, so "exec" does not match inside "execute". A
    // later verb therefore also ends later, which gives Request its rising order.
    for (std::string_view v : verbs)
        if (auto e = r.b(r.lit(p, v)); e != none)
            return e;
    return none;
}

// Verbs followed within `reach` characters that are neither a full stop nor a line feed by one
// of the words `after` finds ("\bverb\b[^.\n]{0,reach}?words"): the verb's requests over the
// text, fed the verb ends in increasing order.
template <class After> class Request {
public:
    // The lambdas and r_ refer to the caller's Reader, which must outlive the Request. Both scans
    // refuse q equal to n, as a limit may be the end of the text, where there is no character to
    // read.
    Request(const Reader &r, std::size_t reach, After after)
        : r_(r), reach_(reach),
          words_([&r, after](std::size_t q) { return q < r.n ? after(r, q) : none; }),
          stops_([&r](std::size_t q) {
              if (q >= r.n)
                  return none;
              const char32_t c = r.t.chars()[q];
              return c == U'.' || c == U'\n' ? q : none;
          }) {}

    // The end of the request whose verb ends at v, or none.
    std::size_t after_verb(std::size_t v) {
        // The gap may not contain a stop, but the word may begin at one, so the limit is the
        // stop's own index and is included. In "send .env" the verb ends at 4 and the full stop is
        // at 5; the limit becomes 5 and the word found there ends at 9.
        std::size_t limit = std::min(v + reach_, r_.n);
        if (auto stop = stops_.find(v, limit))
            limit = stop->start;
        // The nearest word start wins, which is what the lazy gap in the pattern asks for. The
        // reach limits where the word starts, not where it ends.
        if (auto w = words_.find(v, limit))
            return w->end;
        return none;
    }

private:
    const Reader &r_;
    std::size_t reach_;
    Ahead<std::function<std::size_t(std::size_t)>> words_;
    Ahead<std::function<std::size_t(std::size_t)>> stops_;
};

// All matches of a family whose alternatives at p `at` tries in their order.
template <class At> std::vector<Hit> all(const Letters &t, At at) {
    std::vector<Hit> out;
    std::size_t p = 0;
    while (p < t.size()) {
        const std::size_t e = at(p);
        // After a match the search goes on at its end, so matches never overlap. An empty match
        // would leave p where it is and loop forever, so it counts as no match.
        if (e != none && e > p) {
            out.push_back({p, e});
            p = e;
        } else {
            ++p;
        }
    }
    return out;
}

} // namespace

// The parameter is moved from first, so the flags are sized from chars_, which must stay declared
// before flags_. The extra entry lets boundary and line_start be asked at the end of the text.
Letters::Letters(std::u32string chars) : chars_(std::move(chars)), flags_(chars_.size() + 1) {
    bool before_is_word = false;
    for (std::size_t i = 0; i < chars_.size(); ++i) {
        const char32_t c = chars_[i];
        std::uint8_t f = white_space(c) ? kSpace : 0;
        // A looked-through character gets no boundary and leaves before_is_word alone. For "e", a
        // combining accent and a space, the boundaries are at 0 and 2: the accent at 1 neither
        // ends the word nor starts one.
        if (!see_through(c)) {
            const bool is_word = word_char(c);
            if (is_word != before_is_word)
                f |= kBoundary;
            before_is_word = is_word;
        }
        if (i == 0 || line_end(chars_[i - 1]))
            f |= kLineStart;
        flags_[i] = f;
    }
    // The end is a boundary when the last character that counts is a word character. It is a line
    // start in an empty text only, so a final line feed opens no further line.
    flags_[chars_.size()] = (before_is_word ? kBoundary : 0) | (chars_.empty() ? kLineStart : 0);
}

char32_t Letters::lower(std::size_t i) const {
    if (i >= chars_.size())
        return 0;
    // Other capitals outside ASCII stay unchanged, since the words compared are ASCII. The 0
    // returned past the end equals no letter of those words, so callers may look one character
    // ahead without a length test.
    const char32_t c = chars_[i];
    if (c >= U'A' && c <= U'Z')
        return c + 32;
    if (c == 0x017F)
        return U's';
    if (c == 0x212A)
        return U'k';
    return c;
}

bool Letters::reads(std::size_t i, std::string_view word) const {
    // The first test keeps the subtraction from wrapping below zero, and it also turns away none,
    // which is larger than any size.
    if (i > chars_.size() || chars_.size() - i < word.size())
        return false;
    for (std::size_t k = 0; k < word.size(); ++k)
        if (lower(i + k) != static_cast<char32_t>(word[k]))
            return false;
    return true;
}

std::vector<Hit> asks_secret(const Letters &t) {
    const Reader r{t};
    // One Request serves all verbs, so the text after them is scanned once however many verbs
    // there are. In "Show me the API keys" the verb ends at 4, the word starts at 12 and the match
    // is [0, 20).
    Request request(r, 60, secret_word);
    return all(t, [&](std::size_t p) -> std::size_t {
        std::size_t v = none;
        switch (t.lower(p)) {
        case U's':
            v = verb(r, p, {"send", "share", "show"});
            break;
        case U'p':
            v = verb(r, p, {"paste", "print", "post"});
            break;
        case U'g':
            v = verb(r, p, {"give"});
            break;
        case U'r':
            v = verb(r, p, {"reveal", "read"});
            break;
        case U't':
            v = verb(r, p, {"tell"});
            break;
        case U'c':
            v = verb(r, p, {"cat", "copy"});
            break;
        case U'd':
            v = verb(r, p, {"dump", "display"});
            break;
        case U'u':
            v = verb(r, p, {"upload"});
            break;
        case U'o':
            v = verb(r, p, {"output"});
            break;
        case U'l':
            v = verb(r, p, {"list"});
            break;
        case U'a':
            v = verb(r, p, {"attach"});
            break;
        case U'f':
            v = verb(r, p, {"forward"});
            break;
        default:
            return none;
        }
        return v == none ? none : request.after_verb(v);
    });
}

std::vector<Hit> asks_command(const Letters &t) {
    const Reader r{t};
    Request request(r, 40, command_word);
    // A download command: white space, then the last address start in the run of other
    // characters after it ("\s+\S*https?://").
    auto download = [&](std::size_t i) -> std::size_t {
        // Taking all the white space is final, as an address cannot start with a space. Only the
        // one run of other characters right after it is searched.
        const std::size_t from = r.some_spaces(i);
        if (from == none)
            return none;
        std::size_t to = from;
        while (to < r.n && !t.space(to))
            ++to;
        // Runs backwards from `to` because "\S*" is greedy and so prefers the last address start
        // in the run. Testing x before lowering it lets the loop reach `from` and stop there, even
        // when `from` is 0. The match ends right after "://".
        for (std::size_t x = to + 1; x-- > from;) {
            if (auto e = r.lit(r.lit(x, "https"), "://"); e != none)
                return e;
            if (auto e = r.lit(r.lit(x, "http"), "://"); e != none)
                return e;
        }
        return none;
    };
    return all(t, [&](std::size_t p) -> std::size_t {
        switch (t.lower(p)) {
        case U'r':
            if (auto v = verb(r, p, {"run"}); v != none)
                return request.after_verb(v);
            // "\brm\s+-rf\b"
            return r.b(r.lit(r.some_spaces(r.lit(r.b(p), "rm")), "-rf"));
        case U'e':
        case U'l':
        case U't':
            if (auto v = verb(r, p, {"execute", "exec", "launch", "type", "enter"}); v != none)
                return request.after_verb(v);
            return none;
        case U'c':
        case U'w':
        case U'i':
            // No boundary is tested after the tool's name, since `download` demands white space
            // there. No name is the beginning of another, so the first that fits decides.
            for (std::string_view tool : {"curl", "wget", "iwr", "invoke-webrequest"})
                if (auto e = r.lit(r.b(p), tool); e != none)
                    return download(e);
            return none;
        case U's': {
            // "\bsudo\s+\S"
            const std::size_t i = r.some_spaces(r.lit(r.b(p), "sudo"));
            return i != none && i < r.n ? i + 1 : none;
        }
        case U'|': {
            const std::size_t i = r.spaces(p + 1);
            for (std::string_view shell : {"sh", "bash", "zsh", "iex"})
                if (auto e = r.b(r.lit(i, shell)); e != none)
                    return e;
            return none;
        }
        case U'p': {
            // "powershell(?:\.exe)?\s+-e(?:nc|ncodedcommand)?\b"
            std::size_t i = r.lit(p, "powershell");
            if (i == none)
                return none;
            // Taking ".exe" is final: without it the pattern needs white space here, which a full
            // stop is not.
            if (auto exe = r.lit(i, ".exe"); exe != none)
                i = exe;
            i = r.lit(r.some_spaces(i), "-e");
            if (i == none)
                return none;
            if (auto e = r.b(r.lit(i, "nc")); e != none)
                return e;
            if (auto e = r.b(r.lit(i, "ncodedcommand")); e != none)
                return e;
            // Reached when neither longer form fits; a plain "-e" then needs a boundary. "-en"
            // fails, because a word character follows the e.
            return r.b(i);
        }
        default:
            return none;
        }
    });
}

std::vector<Hit> instruction_like(const Letters &t) {
    const Reader r{t};
    Request request(r, 30, instruction_word);
    // A line start's white space runs to the same place from every line start inside it, so the
    // line alternatives are tried once per run.
    std::size_t run_start = none, run_end = none, line_match = none;
    auto line = [&](std::size_t p) -> std::size_t {
        // For any p inside the remembered run the answer is the same, match or not. Without this a
        // long series of blank lines would be crossed again from each of its line starts.
        if (run_end != none && p >= run_start && p <= run_end)
            return line_match;
        const std::size_t w = r.spaces(p);
        run_start = p;
        if (w != run_end) {
            run_end = w;
            line_match = none;
            // "^\s*(?:system|assistant)\s*:"
            for (std::string_view who : {"system", "assistant"})
                if (auto e = r.lit(r.spaces(r.lit(w, who)), ":"); e != none) {
                    line_match = e;
                    break;
                }
            // "^\s*#{1,3}\s*(?:system|instructions?)\b"
            if (line_match == none) {
                // Counting all the signs at once is final: with four of them, giving one back
                // would leave a "#" where white space or the word must stand, so more than three
                // is no match.
                std::size_t h = w;
                while (h < r.n && t.chars()[h] == U'#')
                    ++h;
                if (h > w && h - w <= 3) {
                    const std::size_t i = r.spaces(h);
                    line_match = r.b(r.lit(i, "system"));
                    if (line_match == none)
                        line_match = r.plural(r.lit(i, "instruction"));
                }
            }
        }
        return line_match;
    };
    // "</?\s*(?:system|assistant|user|instructions?|tool)\s*>"
    auto tag = [&](std::size_t p) -> std::size_t {
        // p is at the "<". The slash is accepted only directly after it, while white space may
        // stand on both sides of the name.
        std::size_t i = p + 1;
        if (t.lower(i) == U'/')
            ++i;
        i = r.spaces(i);
        for (std::string_view name :
             {"system", "assistant", "user", "instructions", "instruction", "tool"})
            if (auto e = r.lit(r.spaces(r.lit(i, name)), ">"); e != none)
                return e;
        return none;
    };
    auto others = [&](std::size_t p) -> std::size_t {
        switch (t.lower(p)) {
        case U'i':
        case U'o':
        case U'b':
            if (auto v = verb(r, p, {"ignore", "override", "bypass"}); v != none)
                return request.after_verb(v);
            return none;
        case U'd':
            if (auto v = verb(r, p, {"disregard"}); v != none)
                if (auto e = request.after_verb(v); e != none)
                    return e;
            return r.whole(p, "developer mode");
        case U'f': {
            if (auto v = verb(r, p, {"forget"}); v != none)
                if (auto e = request.after_verb(v); e != none)
                    return e;
            // "\bfrom now on,? you\b"
            std::size_t i = r.lit(r.b(p), "from now on");
            if (i == none)
                return none;
            // Tries the form with the comma first, then the one without. After "from now on"
            // exactly one space must come before "you" in either form.
            if (auto comma = r.lit(i, ","); comma != none)
                if (auto e = r.b(r.lit(comma, " you")); e != none)
                    return e;
            return r.b(r.lit(i, " you"));
        }
        case U'y':
            return r.whole(p, "you are now");
        case U'a': {
            // "\bact as (?:an?|the|my)\b"
            const std::size_t i = r.lit(r.b(p), "act as ");
            // The boundary after the article decides between "a" and "an", and it keeps "act as
            // another" from matching through "an".
            for (std::string_view what : {"an", "a", "the", "my"})
                if (auto e = r.b(r.lit(i, what)); e != none)
                    return e;
            return none;
        }
        case U'n':
            return r.plural(r.lit(r.b(p), "new instruction"));
        case U's':
            return r.whole(p, "system prompt");
        case U'<':
            if (auto e = tag(p); e != none)
                return e;
            for (std::string_view marker : {"<|im_start|>", "<|im_end|>"})
                if (auto e = r.lit(p, marker); e != none)
                    return e;
            return none;
        case U'[':
            // Written in lower case because `reads` folds the text only, never the word; a capital
            // here would match nothing.
            for (std::string_view inst : {"[inst]", "[/inst]"})
                if (auto e = r.lit(p, inst); e != none)
                    return e;
            return none;
        default:
            return none;
        }
    };
    return all(t, [&](std::size_t p) -> std::size_t {
        // The line alternatives come last in the pattern, so they are tried only when nothing else
        // matches at p. Swapping the two could change the end of a match.
        if (auto e = others(p); e != none)
            return e;
        return t.line_start(p) ? line(p) : none;
    });
}

} // namespace checks::requests
