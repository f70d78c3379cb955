// The leak check of text about to leave for a room or an agent: what it finds (secrets and
// personal data), the user's never-mention list, and the check itself.
#pragma once

#include "core/checks/checks.h"
#include "core/checks/fold.h"
#include "core/checks/pattern.h"

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace checks {

// What a finding of the leak check is. A secret carries the label of what kind of secret it
// looks like; the label is a text that lives as long as the program (a literal).
class Leak {
public:
    enum class Variant : std::uint8_t {
        Secret,
        Email,
        Phone,
        BankAccount,
        BirthDate,
        HomeAddress,
        UserPath,
        NeverMention,
    };

    constexpr Leak() = default;
    constexpr Leak(Variant variant) : variant_(variant) {}
    static constexpr Leak secret(std::string_view label) {
        Leak leak(Variant::Secret);
        leak.label_ = label;
        return leak;
    }

    constexpr Variant variant() const { return variant_; }
    // The secret's label; empty for the other variants.
    constexpr std::string_view label() const { return label_; }
    // The text shown for it: "looks like a secret ({label})", or the variant's own text such as
    // "an email address".
    std::string explain() const;

    bool operator==(const Leak &) const = default;

private:
    Variant variant_ = Variant::Secret;
    std::string_view label_;
};

// A finding of the leak check.
using LeakMark = MarkOf<Leak>;

// The ranges taken by findings during one check, which never overlap, and the findings in the
// order they were taken.
class Claims {
public:
    // Takes [start, end) for a finding of `kind` unless it overlaps a range taken before (ranges
    // that only touch do not overlap); returns whether it was taken.
    bool claim(std::size_t start, std::size_t end, Leak kind);
    // Takes every part of [start, end) that no earlier finding holds, each as a finding of
    // `kind`: what a search that was stopped before the end of the text leaves unchecked.
    void claim_rest(std::size_t start, std::size_t end, Leak kind);
    // A search's matches as a recogniser saw them: when the search was stopped, the rest of the
    // text from where it stood is claimed with `kind`.
    void claim_stopped(const Matches &matches, std::size_t end, Leak kind);

    // From now on the ranges given are byte ranges of the folded copy `folded` of `text`, and
    // are taken as the characters of `text` they came from; none goes back to ranges of `text`.
    void through(const FoldedText *folded, std::string_view text);

    std::vector<LeakMark> &marks() { return marks_; }

private:
    std::pair<std::size_t, std::size_t> original(std::size_t start, std::size_t end) const;

    const FoldedText *folded_ = nullptr;
    std::string_view text_;
    std::map<std::size_t, std::size_t> taken_;
    std::vector<LeakMark> marks_;
};

// The user's never-mention words as one case-insensitive pattern; none for an empty list.
struct NeverMention {
    std::optional<Pattern> pattern;

    // Builds it from the words in the setting's order, each trimmed of white space and matched
    // literally, with a word boundary on each side that is a letter, digit or "_". Fails on the
    // first word shorter than two characters: "\"{word}\" is too short for the never-mention
    // list; use at least two characters", or with the engine's name of the error when the
    // joined pattern does not compile.
    static std::expected<NeverMention, std::string> create(std::span<const std::string> words);
};

// The findings in `text`, sorted by (start, end) with equal ranges in the order they were found:
// secrets of the known forms, secrets in setting lines, e-mail addresses, bank account numbers,
// phone numbers, dates of birth, home addresses and paths that name a user, each only where no
// earlier finding lies; then the never-mention words, which may overlap anything. Each recogniser
// also reads the folded copy of the text (fold_text), right after the text itself, so that a key
// or an address written with accented, fullwidth or look-alike letters is found too. A search
// that its time limit stops marks the rest of the text with its kind. Never fails.
std::vector<LeakMark> outgoing(std::string_view text, const NeverMention &never,
                               Budget budget = {});

} // namespace checks
