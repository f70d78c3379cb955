// Fresh run folders, one per agent run.
#pragma once

#include "agent-run/src/lib/error.h"

#include <filesystem>

namespace agent_run {

// Makes the runs folder with any missing parents, then a new folder directly inside it named
// "run-{process id}-{nanoseconds since 1970}-{counter}", and answers its path. The process-wide
// counter makes every name of a process distinct; an existing folder is never reused. Any number
// of threads may call it at once. Fails with "cannot create {path}: {system error}".
Result<std::filesystem::path> new_run_dir(const std::filesystem::path &runs_dir);

} // namespace agent_run
