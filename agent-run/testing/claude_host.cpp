/*
 * Finds the installed Claude Code program, can put it on a PATH through a temporary link, and runs
 * a host as a child process whose input, output and errors are handled by three threads. The
 * constructor starts the child in its own process group and returns once it is known whether the
 * program started. From then on the threads fill the lines and error text under one mutex, which
 * the waiting methods watch. Waiting for the end reaps the child, kills what is left of its group,
 * joins the threads and copies out the result, from which events can then be picked.
 */
#include "agent-run/testing/claude_host.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef QUENDAL_NODE_MODULES
#error "QUENDAL_NODE_MODULES must name third_party/node_modules"
#endif

namespace agent_testing {

namespace fs = std::filesystem;

std::expected<fs::path, std::string> find_claude(const fs::path &node_modules) {
    const fs::path program = node_modules / claude_package / "claude";
    struct stat st {};
    // The file type is checked as well as the execute permission, because a folder that can be
    // searched also passes access() with X_OK.
    if (::stat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        ::access(program.c_str(), X_OK) != 0)
        return std::unexpected(std::string("Claude Code is missing: the npm package ") +
                               claude_package + " (" + claude_version + ") has no program at " +
                               program.string() + "; run scripts/setup.");
    return program;
}

std::expected<fs::path, std::string> find_claude() {
    return find_claude(QUENDAL_NODE_MODULES);
}

ClaudeOnPath::ClaudeOnPath(const fs::path &program, const fs::path &parent) {
    // mkdtemp overwrites the six X's in place, so from here on this string is the real folder's
    // path.
    std::string pattern = (parent / "claude-bin-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) {
        failure_ = "cannot make a folder under " + parent.string() + ": " + std::strerror(errno);
        return;
    }
    std::error_code ec;
    fs::create_symlink(program, fs::path(pattern) / "claude", ec);
    if (ec) {
        // The message is built before the clean-up, which reuses ec and would overwrite the
        // reason.
        failure_ = "cannot link claude in " + pattern + ": " + ec.message();
        fs::remove_all(pattern, ec);
        return;
    }
    // Set only once the link exists, so after a failure the destructor finds an empty path and
    // removes nothing.
    folder_ = pattern;
}

// remove_all deletes the link itself and does not follow it, so the linked program stays.
ClaudeOnPath::~ClaudeOnPath() {
    std::error_code ec;
    if (!folder_.empty())
        fs::remove_all(folder_, ec);
}

// An empty rest adds no colon, since an empty PATH entry would mean the current folder.
std::string ClaudeOnPath::path_value(const std::string &rest) const {
    return rest.empty() ? folder_.string() : folder_.string() + ":" + rest;
}

namespace {

// A pipe may take only part of the data, so this goes on from where the last write stopped. With
// SIGPIPE ignored, a closed reading end shows up as a false return.
bool write_all(int fd, const char *data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

HostProcess::HostProcess(const fs::path &program, const std::vector<std::string> &args,
                         const std::map<std::string, std::string> &env,
                         const fs::path &working_folder, std::string stdin_text) {
    // A host that stops reading its input must not end the test with SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);

    // A bare name is looked for on the child's PATH, as a shell would.
    fs::path resolved = program;
    if (program.string().find('/') == std::string::npos) {
        auto found = env.find("PATH");
        std::string dirs = found == env.end() ? std::string() : found->second;
        std::size_t start = 0;
        // With "/a::/b" the tries are /a, then an empty entry that is skipped, then /b. The last
        // entry has no colon after it, so end becomes the size and start then passes it, which
        // ends the loop.
        while (start <= dirs.size()) {
            std::size_t end = dirs.find(':', start);
            if (end == std::string::npos)
                end = dirs.size();
            fs::path candidate = fs::path(dirs.substr(start, end - start)) / program;
            if (end > start && ::access(candidate.c_str(), X_OK) == 0) {
                resolved = candidate;
                break;
            }
            start = end + 1;
        }
    }
    // The argument and environment arrays point into these strings, so both must be complete
    // before pointers are taken, and before the fork, as the child must not allocate.
    std::vector<std::string> argv_text{resolved.string()};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &a : argv_text)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text;
    for (const auto &[k, v] : env)
        env_text.push_back(k + "=" + v);
    std::vector<char *> envp;
    for (auto &e : env_text)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string folder = working_folder.string();

    // The report pipe tells a failed start from a good one: a successful execve closes its writing
    // end, a failed one leaves an errno value in it. The dup2 copies on 0, 1 and 2 do not inherit
    // O_CLOEXEC, so they survive the execve.
    int in[2], out[2], err[2], report[2];
    if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC) ||
        ::pipe2(report, O_CLOEXEC)) {
        failure_ = std::string("cannot make pipes: ") + std::strerror(errno);
        return;
    }
    pid_t pid = ::fork();
    if (pid < 0) {
        failure_ = std::string("cannot fork: ") + std::strerror(errno);
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1], report[0], report[1]})
            ::close(fd);
        return;
    }
    if (pid == 0) {
        // Only calls that are safe after fork in a threaded process.
        ::setpgid(0, 0);
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        int code = 0;
        if (::chdir(folder.c_str()) == 0)
            ::execve(argv[0], argv.data(), envp.data());
        // Reached only when chdir or execve failed, so errno belongs to whichever it was.
        code = errno;
        (void)!::write(report[1], &code, sizeof code);
        ::_exit(127);
    }
    ::setpgid(pid, pid);
    // The parent must drop its copies of the child's ends: with report[1] or out[1] still open
    // here, the reads below would never see the end of the pipe.
    for (int fd : {in[0], out[1], err[1], report[1]})
        ::close(fd);
    int code = 0;
    ssize_t n;
    do
        n = ::read(report[0], &code, sizeof code);
    while (n < 0 && errno == EINTR);
    ::close(report[0]);
    pid_ = pid;
    in_fd_ = in[1];
    out_fd_ = out[0];
    err_fd_ = err[0];
    // A whole int means the child could not start, for instance ENOENT for a missing program; end
    // of file means execve succeeded. The failed child is reaped here, and pid_ at -1 turns the
    // other methods' kills and waits into no-ops.
    if (n == static_cast<ssize_t>(sizeof code)) {
        failure_ = "cannot start " + program.string() + ": " + std::strerror(code);
        int status;
        reap(status);
        ::close(in_fd_);
        ::close(out_fd_);
        ::close(err_fd_);
        pid_ = -1;
        return;
    }

    // Writing on its own thread lets a long input and the host's output flow at once, so neither
    // side blocks on a full pipe. Closing the descriptor tells the host its input is complete.
    writer_ = std::thread([this, text = std::move(stdin_text)] {
        write_all(in_fd_, text.data(), text.size());
        ::close(in_fd_);
    });
    out_reader_ = std::thread([this] {
        std::string pending;
        char buffer[8192];
        for (;;) {
            ssize_t got = ::read(out_fd_, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                break;
            pending.append(buffer, static_cast<std::size_t>(got));
            // Reads break anywhere: from "a\r\nb" the line "a" is handed over and "b" waits in
            // pending for the next read.
            std::size_t start = 0, end;
            std::vector<std::string> complete;
            while ((end = pending.find('\n', start)) != std::string::npos) {
                std::string line = pending.substr(start, end - start);
                if (!line.empty() && line.back() == '\r')
                    line.pop_back();
                complete.push_back(std::move(line));
                start = end + 1;
            }
            pending.erase(0, start);
            if (!complete.empty()) {
                std::lock_guard lock(mutex_);
                for (auto &l : complete)
                    lines_.push_back(std::move(l));
                changed_.notify_all();
            }
        }
        ::close(out_fd_);
        std::lock_guard lock(mutex_);
        // A last line without a newline still counts, and it is stored before out_ended_ is set so
        // that a waiter sees it.
        if (!pending.empty())
            lines_.push_back(std::move(pending));
        out_ended_ = true;
        changed_.notify_all();
    });
    // Errors are drained as they come, but published only at the end of the pipe, so error_output_
    // is complete only after this thread is joined.
    err_reader_ = std::thread([this] {
        std::string text;
        char buffer[8192];
        for (;;) {
            ssize_t got = ::read(err_fd_, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                break;
            text.append(buffer, static_cast<std::size_t>(got));
        }
        ::close(err_fd_);
        std::lock_guard lock(mutex_);
        error_output_ = std::move(text);
    });
}

// Killing comes before joining, because the readers return only when their pipes end.
HostProcess::~HostProcess() {
    if (pid_ > 0 && !reaped_) {
        kill_group();
        int status;
        reap(status);
    }
    if (pid_ > 0)
        ::kill(-pid_, SIGKILL);
    for (auto *t : {&writer_, &out_reader_, &err_reader_})
        if (t->joinable())
            t->join();
}

void HostProcess::reap(int &status) {
    pid_t r;
    do
        r = ::waitpid(pid_, &status, 0);
    while (r < 0 && errno == EINTR);
    reaped_ = true;
}

// Each call looks from the first line again, so a line that arrived earlier is found too. The
// callback runs with the mutex held and must not call back into methods that lock it.
bool HostProcess::wait_for_line(const std::function<bool(const std::string &)> &ready,
                                std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    std::size_t seen = 0;
    bool found = false;
    changed_.wait_for(lock, limit, [&] {
        for (; seen < lines_.size(); ++seen)
            if (ready(lines_[seen]))
                return found = true;
        // The end of output stops the wait early, while found stays false.
        return out_ended_;
    });
    return found;
}

void HostProcess::kill_group() {
    if (pid_ > 0 && !reaped_)
        ::kill(-pid_, SIGKILL);
}

// Gives the host until the limit to end its output, then kills its group. A host that never
// started or was already reaped yields a default HostEnd, so the result can be had only once.
HostEnd HostProcess::wait(std::chrono::milliseconds limit) {
    HostEnd end;
    if (pid_ <= 0 || reaped_)
        return end;
    {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, limit, [&] { return out_ended_; })) {
            lock.unlock();
            kill_group();
        }
    }
    int status = 0;
    reap(status);
    // MCP servers and other programs the host started end with its group.
    ::kill(-pid_, SIGKILL);
    for (auto *t : {&writer_, &out_reader_, &err_reader_})
        if (t->joinable())
            t->join();
    if (WIFEXITED(status))
        end.exit_code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        end.signal = WTERMSIG(status);
    // The threads were joined above, so the lines and the error text are final when copied.
    std::lock_guard lock(mutex_);
    end.lines = lines_;
    end.error_output = error_output_;
    return end;
}

// An empty subtype matches every event of the type. Lines that are not JSON parse to a discarded
// value instead of throwing, and the object check drops them.
std::vector<nlohmann::json> events_of(const HostEnd &end, const std::string &type,
                                      const std::string &subtype) {
    std::vector<nlohmann::json> out;
    for (const auto &line : end.lines) {
        auto event = nlohmann::json::parse(line, nullptr, false);
        if (!event.is_object() || event.value("type", "") != type)
            continue;
        if (!subtype.empty() && event.value("subtype", "") != subtype)
            continue;
        out.push_back(std::move(event));
    }
    return out;
}

} // namespace agent_testing
