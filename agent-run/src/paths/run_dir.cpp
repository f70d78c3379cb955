/*
 * Creates the runs folder if needed, then one new folder in it for a single run. A name clash ends
 * in an error, so two runs do not share a folder.
 */
#include "agent-run/src/paths/run_dir.h"

#include "agent-run/src/paths/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <system_error>

namespace agent_run {

Result<std::filesystem::path> new_run_dir(const std::filesystem::path &runs_dir) {
    static std::atomic<std::uint64_t> COUNTER{0};

    std::error_code ec;
    std::filesystem::create_directories(runs_dir, ec);
    // The second check of ec keeps an error from is_directory itself from being overwritten by
    // "not a directory".
    if (!ec && !std::filesystem::is_directory(runs_dir, ec) && !ec)
        ec = std::make_error_code(std::errc::not_a_directory);
    if (ec)
        return std::unexpected(
            Error("cannot create " + paths::text(runs_dir) + ": " + ec.message()));

    const auto pid = static_cast<std::uint32_t>(::getpid());
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    // A clock set before 1970 counts as 0 instead of wrapping to a huge number.
    const std::uint64_t stamp = ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
    // Threads that read the same nanosecond still get different names, such as run-70-5-0 and
    // run-70-5-1.
    const std::uint64_t count = COUNTER.fetch_add(1);
    auto dir = runs_dir / ("run-" + std::to_string(pid) + "-" + std::to_string(stamp) + "-" +
                           std::to_string(count));
    // mkdir, unlike create_directory, fails on a folder that exists already.
    if (::mkdir(dir.c_str(), 0777) != 0) {
        // Saved at once, since building the message may change errno.
        const int err = errno;
        return std::unexpected(Error("cannot create " + paths::text(dir) + ": " +
                                     std::generic_category().message(err)));
    }
    return dir;
}

} // namespace agent_run
