// Small helpers for the agent runner's tests: a temporary folder tree and file-system pieces.
#pragma once

#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>

namespace fixture {

namespace fs = std::filesystem;

// A fresh folder under the system's temporary folder (its canonical path), removed with
// everything in it when dropped.
class TempDir {
public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "agent-run-test-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed");
        path_ = fs::canonical(pattern);
    }
    ~TempDir() {
        std::error_code ec;
        fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(path_, ec);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const fs::path &path() const { return path_; }
    fs::path operator/(const fs::path &rest) const { return path_ / rest; }

private:
    fs::path path_;
};

// Writes the bytes to the file, making its folders first.
inline void write(const fs::path &file, const std::string &bytes) {
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out)
        throw std::runtime_error("cannot write " + file.string());
}

inline void link(const fs::path &target, const fs::path &at) {
    fs::create_directories(at.parent_path());
    fs::create_symlink(target, at);
}

inline void fifo(const fs::path &at) {
    fs::create_directories(at.parent_path());
    if (::mkfifo(at.c_str(), 0644) != 0)
        throw std::runtime_error("mkfifo failed");
}

// A file whose permission bits allow nobody to read it.
inline void unreadable(const fs::path &file, const std::string &bytes) {
    write(file, bytes);
    fs::permissions(file, fs::perms::none);
}

// While alive, the calling thread's file access honours permission bits even when it runs as
// root: the capabilities that override them are taken out of the thread's effective set.
class PermissionBitsHold {
public:
    PermissionBitsHold() {
        if (::syscall(SYS_capget, &header_, saved_) != 0)
            return;
        __user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
        lowered[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        lowered_ = ::syscall(SYS_capset, &header_, lowered) == 0;
    }
    ~PermissionBitsHold() {
        if (lowered_)
            ::syscall(SYS_capset, &header_, saved_);
    }
    PermissionBitsHold(const PermissionBitsHold &) = delete;
    PermissionBitsHold &operator=(const PermissionBitsHold &) = delete;

private:
    __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct saved_[2]{};
    bool lowered_ = false;
};

// Sets an environment variable for the life of the value and puts the old value back after.
class EnvVar {
public:
    EnvVar(const char *name, const std::optional<std::string> &value) : name_(name) {
        if (const char *old = std::getenv(name))
            old_ = old;
        set(value);
    }
    ~EnvVar() { set(old_); }
    EnvVar(const EnvVar &) = delete;
    EnvVar &operator=(const EnvVar &) = delete;

private:
    void set(const std::optional<std::string> &value) {
        if (value)
            ::setenv(name_, value->c_str(), 1);
        else
            ::unsetenv(name_);
    }
    const char *name_;
    std::optional<std::string> old_;
};

} // namespace fixture
