// Shared fixtures for the core tests: temporary folders and store keys.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace test_support {

// A fresh folder `{prefix}-XXXXXX` under the temporary folder the environment names (TMPDIR,
// else /tmp); throws when none can be made. The caller removes it. Keep prefixes short: UNIX
// socket paths inside it have 108 bytes.
std::filesystem::path make_temp_dir(const std::string &prefix);

// A fresh folder made by make_temp_dir, removed with everything in it when dropped.
class TempDir {
public:
    TempDir();
    explicit TempDir(const std::string &prefix);
    ~TempDir();
    TempDir(const TempDir &) = delete;
    const std::filesystem::path &path() const { return path_; }
    std::filesystem::path operator/(const std::string &name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Removes the folders of every TempDir of this process that is still alive; for a program that
// ends without dropping them (_exit, abort, or exit with TempDirs on the stack). Runs at exit
// too. A forked child removes nothing of its parent's.
void remove_temp_dirs();
// remove_temp_dirs, then std::abort: a benchmark's failure.
[[noreturn]] void abort_run();
// remove_temp_dirs, then _exit: a benchmark program's end that tears down nothing else.
[[noreturn]] void exit_now(int status);

// A fixed 32-byte key whose bytes are all `fill`.
std::vector<std::uint8_t> key(std::uint8_t fill = 0x42);

std::vector<std::uint8_t> read_file(const std::filesystem::path &p);
void write_file(const std::filesystem::path &p, const std::string &text);

} // namespace test_support
