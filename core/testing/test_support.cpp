#include "core/testing/test_support.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <stdexcept>

namespace test_support {

namespace {

// The folders of this process's TempDirs that are still there. Never destroyed, so that it
// outlives every static TempDir; the process that made them is the one that removes them.
struct Made {
    std::mutex mutex;
    std::set<std::filesystem::path> paths;
    pid_t pid = ::getpid();
};

Made &made() {
    static Made *m = [] {
        auto *fresh = new Made;
        std::atexit(remove_temp_dirs);
        return fresh;
    }();
    return *m;
}

} // namespace

std::filesystem::path make_temp_dir(const std::string &prefix) {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("no temporary folder could be made: " + pattern);
    return pattern;
}

TempDir::TempDir() : TempDir("quendal-test") {}

TempDir::TempDir(const std::string &prefix) : path_(make_temp_dir(prefix)) {
    Made &m = made();
    std::lock_guard lock(m.mutex);
    m.paths.insert(path_);
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
    Made &m = made();
    std::lock_guard lock(m.mutex);
    m.paths.erase(path_);
}

void remove_temp_dirs() {
    Made &m = made();
    std::lock_guard lock(m.mutex);
    // A forked child leaves its parent's folders alone.
    if (m.pid != ::getpid())
        return;
    for (const auto &p : m.paths) {
        std::error_code ec;
        std::filesystem::remove_all(p, ec);
    }
    m.paths.clear();
}

void abort_run() {
    remove_temp_dirs();
    std::abort();
}

void exit_now(int status) {
    remove_temp_dirs();
    ::_exit(status);
}

std::vector<std::uint8_t> key(std::uint8_t fill) {
    return std::vector<std::uint8_t>(32, fill);
}

std::vector<std::uint8_t> read_file(const std::filesystem::path &p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const std::filesystem::path &p, const std::string &text) {
    std::ofstream out(p, std::ios::binary);
    out << text;
}

} // namespace test_support
