/*
 * Ties the run folder on disk to the one value that owns it: destruction and move assignment
 * delete the folder through a shared helper, and both moves empty the source's path so that just
 * the new owner deletes it.
 */
#include "agent-run/src/lib/prepared.h"

#include <system_error>
#include <utility>

namespace agent_run {

namespace {

void remove_folder(const std::filesystem::path &dir) {
    // An empty path means that no folder is owned, as after a move.
    if (dir.empty())
        return;
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}

} // namespace

Prepared::Prepared(std::filesystem::path dir) : run_dir(std::move(dir)) {}

Prepared::~Prepared() {
    remove_folder(run_dir);
}

Prepared::Prepared(Prepared &&other) noexcept
    : program(std::move(other.program)), args(std::move(other.args)), env(std::move(other.env)),
      start_folder(std::move(other.start_folder)), run_dir(std::exchange(other.run_dir, {})),
      notes(std::move(other.notes)), time_limit_secs(other.time_limit_secs),
      counts_cost(other.counts_cost) {}

Prepared &Prepared::operator=(Prepared &&other) noexcept {
    if (this == &other)
        return *this;
    // The old folder goes first, because its path is lost once run_dir is overwritten.
    remove_folder(run_dir);
    program = std::move(other.program);
    args = std::move(other.args);
    env = std::move(other.env);
    start_folder = std::move(other.start_folder);
    run_dir = std::exchange(other.run_dir, {});
    notes = std::move(other.notes);
    time_limit_secs = other.time_limit_secs;
    counts_cost = other.counts_cost;
    return *this;
}

} // namespace agent_run
