// The instruction file handed to the agent host: a fixed instruction text, the start folder's
// project instructions, the owner's global instructions, one block per skill and the owner's
// orders. "@" references pull in further files, only inside the agent's folders, never secret
// files, and at most five levels below a top file; each file skipped becomes a note.
#pragma once

#include "agent-run/src/lib/error.h"
#include "agent-run/src/lib/spec.h"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace agent_run::instructions {

// The built-in instruction text: five lines, 779 bytes, no final line feed.
extern const std::string_view BASE_INSTRUCTIONS;

// Imports below a top file that are still followed; one more level only adds a note.
inline constexpr std::size_t MAX_DEPTH = 5;

struct Built {
    std::string text;               // the whole file
    std::vector<std::string> notes; // one per skipped file or import, in the order met
};

// Builds the file from `instruction_text`, the start folder's CLAUDE.md (else AGENTS.md) when a
// start folder is given, the global CLAUDE.md when given, the skill folders (canonical paths)
// and the orders. `roots` are the agent's folders (canonical). Fails with the canonical-path
// error of a project file or SKILL.md, "cannot read {path}: {why}", "cannot read the global
// CLAUDE.md {path}: {why}", "the SKILL.md of {folder} leads outside its folder" or "the skill
// folder {folder} has no readable SKILL.md: {why}".
Result<Built> build(std::string_view instruction_text,
                    const std::optional<std::filesystem::path> &start_folder,
                    std::span<const spec::Folder> roots,
                    const std::optional<std::filesystem::path> &global_claude_md,
                    std::span<const std::filesystem::path> skills,
                    std::span<const std::string> orders);

// The text with one block appended for each file it imports (and their imports in turn).
// Relative references start from `base`; `depth` is 0 for a top file. `taken` (canonical paths)
// and `notes` are shared by a top file and all its imports: a file is taken in once.
std::string expand_text(std::string_view text, const std::filesystem::path &base,
                        std::span<const spec::Folder> roots, std::size_t depth,
                        std::set<std::filesystem::path> &taken, std::vector<std::string> &notes);

// The names after the "@" of each reference, in order, duplicates kept. An "@" counts only at
// the start of a word and outside code spans and fenced blocks; a name ends at white space or a
// backtick and loses trailing ! ) ? : ; , and full stops.
std::vector<std::string> imports(std::string_view text);

// Why the file at the canonical path may not be taken in: "a secret file", "in a subfolder the
// agent may not read" or "outside the agent's folders"; nothing when it may.
std::optional<std::string> refusal(const std::filesystem::path &path,
                                   std::span<const spec::Folder> roots);

} // namespace agent_run::instructions
