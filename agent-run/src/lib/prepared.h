// A prepared run and the test controls that shape one. A prepared run owns its run folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace agent_run {

// The host's environment: variable name to value, sorted by name in byte order.
using Env = std::map<std::string, std::string>;

// Changes that only tests ask for; the desktop program passes an empty list and no text.
struct TestControls {
    std::vector<std::string> drop_flags;     // flags removed from the finished argument list
    std::optional<std::string> instructions; // replaces the built-in instruction text
};

// One prepared run. Dropping it deletes its run folder with everything in it, whether the run
// was started or not; a folder that cannot be deleted stays behind without a report.
struct Prepared {
    // Takes over the fresh run folder `run_dir`; the other fields start empty.
    explicit Prepared(std::filesystem::path run_dir);
    ~Prepared();
    Prepared(const Prepared &) = delete;
    Prepared &operator=(const Prepared &) = delete;
    // The moved-from value no longer owns a folder.
    Prepared(Prepared &&other) noexcept;
    Prepared &operator=(Prepared &&other) noexcept;

    std::string program;
    std::vector<std::string> args;
    Env env;
    std::filesystem::path start_folder;
    std::filesystem::path run_dir;
    std::vector<std::string> notes; // remarks from building the instruction file
    std::uint64_t time_limit_secs = 0;
    bool counts_cost = false; // the host is expected to report a cost
};

} // namespace agent_run
