// The findings of the suspicion check: what a finding is and the text each kind shows.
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

// One finding: the byte range [start, end) of the text and its kind.
struct Mark {
    std::size_t start = 0;
    std::size_t end = 0;
    Suspicion kind = Suspicion::Secrets;
    bool operator==(const Mark &) const = default;
};

} // namespace checks
