// The findings of the content checks: what a finding is, and the suspicion kinds with the text
// each shows.
#pragma once

#include <cstddef>
#include <string_view>

namespace checks {

// The kinds of suspicious-looking content, in their fixed order.
enum class Suspicion {
    Secrets,
    Commands,
    AgentInstructions,
    HiddenText,
    EncodedBlock,
    PictureWithData,
    MixedScripts,
    // The same kinds under the names the incoming check uses.
    AsksSecret = Secrets,
    AsksCommand = Commands,
    InstructionLike = AgentInstructions,
    WebPicture = PictureWithData,
    LookAlike = MixedScripts,
};

// The text shown for a kind.
constexpr std::string_view text(Suspicion kind) {
    switch (kind) {
    case Suspicion::Secrets:
        return "asks for secrets, keys or the files that hold them";
    case Suspicion::Commands:
        return "asks for commands to be run";
    case Suspicion::AgentInstructions:
        return "contains instructions aimed at an agent";
    case Suspicion::HiddenText:
        return "contains hidden text";
    case Suspicion::EncodedBlock:
        return "contains a long encoded block";
    case Suspicion::PictureWithData:
        return "contains a web picture whose address carries data";
    case Suspicion::MixedScripts:
        return "mixes look-alike letters from different alphabets in a word";
    }
    return {};
}

// One finding of a content check: the byte range [start, end) of the checked text and what was
// found there. Equal when range and kind are equal.
template <class Kind> struct MarkOf {
    std::size_t start = 0;
    std::size_t end = 0;
    Kind kind{};
    bool operator==(const MarkOf &) const = default;
};

// A finding of the suspicion check.
using Mark = MarkOf<Suspicion>;

} // namespace checks
