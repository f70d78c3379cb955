#include "agent-run/src/run/run.h"

#include "agent-run/src/lib/text.h"
#include "agent-run/src/run/model_calls.h"
#include "core/records/json.h"
#include "core/records/utf8.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace agent_run::run {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t READ_BUFFER = 8192;
// The longest the calling thread waits before it looks at the clock and the host again.
constexpr auto SLICE = std::chrono::milliseconds(500);
// What a reader still takes once the host has ended: what its pipe holds, at most this much.
constexpr std::size_t DRAIN_LIMIT = std::size_t(4) << 20;
constexpr std::size_t ERROR_CHARS = 1000;
constexpr const char *UNTAKEN_PROMPT = "Claude Code ended before taking all of it";

std::string system_text(int err) {
    return std::generic_category().message(err);
}

std::unexpected<Error> fail(std::string text) {
    return std::unexpected(Error(std::move(text)));
}

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd &operator=(Fd &&other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

// The output lines, from the output reader to the calling thread.
class Channel {
public:
    enum class Got { Line, Ended, Nothing };

    // False once the receiving side is gone.
    bool send(std::string line) {
        std::lock_guard lock(mutex_);
        if (gone_)
            return false;
        lines_.push_back(std::move(line));
        changed_.notify_one();
        return true;
    }
    void end() {
        std::lock_guard lock(mutex_);
        ended_ = true;
        changed_.notify_one();
    }
    void leave() {
        std::lock_guard lock(mutex_);
        gone_ = true;
        lines_.clear();
    }
    // The next line, waiting at most until `until`.
    Got receive(Clock::time_point until, std::string &line) {
        std::unique_lock lock(mutex_);
        changed_.wait_until(lock, until, [&] { return !lines_.empty() || ended_; });
        if (!lines_.empty()) {
            line = std::move(lines_.front());
            lines_.pop_front();
            return Got::Line;
        }
        return ended_ ? Got::Ended : Got::Nothing;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::string> lines_;
    bool ended_ = false;
    bool gone_ = false;
};

// Reads the pipe to its end, handing each piece to `take` until it answers false. Once `stop`
// is readable only what the pipe holds at that moment is still read, so a program outside the
// host's group that keeps the pipe open cannot hold the reader.
template <class Take> void read_pipe(int fd, int stop, Take take) {
    char buf[READ_BUFFER];
    bool stopping = false;
    std::size_t drained = 0;
    for (;;) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {stop, POLLIN, 0}};
        const int ready = ::poll(fds, stopping ? 1 : 2, stopping ? 0 : -1);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (!stopping && (fds[1].revents & POLLIN))
            stopping = true;
        if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
            if (stopping)
                return;
            continue;
        }
        if (stopping && drained >= DRAIN_LIMIT)
            return;
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR || (errno == EAGAIN && !stopping))
                continue;
            return;
        }
        if (n == 0)
            return;
        if (stopping)
            drained += static_cast<std::size_t>(n);
        if (!take(std::string_view(buf, static_cast<std::size_t>(n))))
            return;
    }
}

// The output reader: lines split at line feeds (a carriage return before one dropped) go to the
// channel; it stops at the end, at a read error, at a line that is not UTF-8 or when the
// receiver is gone. A last piece without a line feed is a line too.
void read_lines(Fd fd, int stop, Channel &channel) {
    std::string pending;
    std::size_t scanned = 0;
    bool done = false;
    try {
        read_pipe(fd.get(), stop, [&](std::string_view piece) {
            pending.append(piece);
            std::size_t start = 0;
            for (std::size_t nl; (nl = pending.find('\n', scanned)) != std::string::npos;) {
                std::string_view line(pending.data() + start, nl - start);
                if (line.ends_with('\r'))
                    line.remove_suffix(1);
                start = scanned = nl + 1;
                if (!text::is_utf8(line) || !channel.send(std::string(line))) {
                    done = true;
                    return false;
                }
            }
            pending.erase(0, start);
            scanned = pending.size();
            return true;
        });
        if (!done && !pending.empty() && text::is_utf8(pending))
            channel.send(std::move(pending));
    } catch (...) {
    }
    fd.reset();
    channel.end();
}

// The error reader: the whole error output, or empty when it is not UTF-8.
std::string read_error_text(Fd fd, int stop) {
    std::string out;
    try {
        read_pipe(fd.get(), stop, [&](std::string_view piece) {
            out.append(piece);
            return true;
        });
    } catch (...) {
        out.clear();
    }
    fd.reset();
    return text::is_utf8(out) ? out : std::string();
}

// The prompt writer: the whole prompt, then the input closed. SIGPIPE is blocked on this thread
// so that a host closing its input early gives a write error, not the end of the program. Once
// `stop` is readable a write that cannot go on is given up.
std::optional<std::string> write_prompt(Fd fd, const std::string &prompt, int stop) {
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);

    std::optional<std::string> failure;
    std::size_t done = 0;
    while (done < prompt.size()) {
        const std::size_t chunk = std::min<std::size_t>(prompt.size() - done, 65536);
        const ssize_t n = ::write(fd.get(), prompt.data() + done, chunk);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN) {
            pollfd fds[2] = {{fd.get(), POLLOUT, 0}, {stop, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
                failure = system_text(errno);
                break;
            }
            if (fds[0].revents)
                continue;
            if (fds[1].revents & POLLIN) {
                failure = UNTAKEN_PROMPT;
                break;
            }
            continue;
        }
        failure = system_text(n < 0 ? errno : EIO);
        break;
    }
    fd.reset();
    // Take the SIGPIPE raised for this thread, so it is not left pending.
    timespec now{};
    while (sigtimedwait(&pipe_signal, nullptr, &now) == SIGPIPE) {
    }
    return failure;
}

// The program's path: a name without "/" is looked up on the host's PATH (absolute entries
// only, so the start folder never supplies it). Fails with the system's error number.
std::expected<std::string, int> find_program(const std::string &program, const Env &env) {
    if (program.empty())
        return std::unexpected(ENOENT);
    if (program.find('/') != std::string::npos)
        return program;
    std::string search;
    if (auto it = env.find("PATH"); it != env.end()) {
        search = it->second;
    } else {
        search.resize(::confstr(_CS_PATH, nullptr, 0));
        ::confstr(_CS_PATH, search.data(), search.size());
        search.resize(search.empty() ? 0 : search.size() - 1);
    }
    int err = ENOENT;
    std::size_t from = 0;
    while (from <= search.size()) {
        std::size_t to = search.find(':', from);
        if (to == std::string::npos)
            to = search.size();
        const std::string dir = search.substr(from, to - from);
        from = to + 1;
        if (dir.empty() || dir.front() != '/')
            continue;
        const std::string candidate = dir + "/" + program;
        struct stat st {};
        if (::stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            continue;
        if (::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        err = EACCES;
    }
    return std::unexpected(err);
}

struct Spawned {
    pid_t pid = -1;
    Fd in;  // the host's standard input, written by us
    Fd out; // its standard output
    Fd err; // its standard error
};

// Starts the host: its own process group, exactly the prepared environment, the start folder
// as working folder, the three pipes, no other descriptor, SIGPIPE at its default and no signal
// blocked (an ignored or blocked signal would survive into it). Answers the system's error.
std::expected<Spawned, int> spawn(const Prepared &prepared) {
    auto path = find_program(prepared.program, prepared.env);
    if (!path)
        return std::unexpected(path.error());

    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0)
        return std::unexpected(errno);
    Fd in_read(in[0]), in_write(in[1]);
    if (::pipe2(out, O_CLOEXEC) != 0)
        return std::unexpected(errno);
    Fd out_read(out[0]), out_write(out[1]);
    if (::pipe2(err, O_CLOEXEC) != 0)
        return std::unexpected(errno);
    Fd err_read(err[0]), err_write(err[1]);
    for (int fd : {in_write.get(), out_read.get(), err_read.get()})
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);

    std::vector<std::string> env_entries;
    for (const auto &[name, value] : prepared.env)
        env_entries.push_back(name + "=" + value);
    std::vector<char *> envp;
    for (auto &entry : env_entries)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<std::string> arg_copies;
    arg_copies.push_back(prepared.program);
    arg_copies.insert(arg_copies.end(), prepared.args.begin(), prepared.args.end());
    std::vector<char *> argv;
    for (auto &arg : arg_copies)
        argv.push_back(arg.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attrs;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attrs);
    posix_spawn_file_actions_adddup2(&actions, in_read.get(), 0);
    posix_spawn_file_actions_adddup2(&actions, out_write.get(), 1);
    posix_spawn_file_actions_adddup2(&actions, err_write.get(), 2);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawn_file_actions_addchdir_np(&actions, prepared.start_folder.c_str());
    sigset_t defaults, mask;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigemptyset(&mask);
    posix_spawnattr_setsigdefault(&attrs, &defaults);
    posix_spawnattr_setsigmask(&attrs, &mask);
    posix_spawnattr_setpgroup(&attrs, 0);
    posix_spawnattr_setflags(&attrs, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF |
                                         POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    const int failed =
        ::posix_spawn(&pid, path->c_str(), &actions, &attrs, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attrs);
    if (failed != 0)
        return std::unexpected(failed);
    return Spawned{pid, std::move(in_write), std::move(out_read), std::move(err_read)};
}

// The host child: waiting for its end and reaping it. Dropped unreaped, it is killed with its
// group and reaped.
class Host {
public:
    explicit Host(pid_t pid) : pid_(pid) {
#ifdef SYS_pidfd_open
        pidfd_ = Fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
#endif
    }
    ~Host() {
        if (reaped_)
            return;
        if (pid_ >= 2)
            ::kill(-pid_, SIGKILL);
        ::kill(pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    Host(const Host &) = delete;
    Host &operator=(const Host &) = delete;

    pid_t pid() const {
        return pid_;
    }

    // Whether the host has ended (it stays unreaped, so its group id cannot be reused yet).
    bool ended() const {
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
            return errno != EINTR; // reaping will tell what is wrong
        return info.si_pid != 0;
    }

    // Waits for the host's end until the deadline; false when the deadline came first.
    bool wait_until(Clock::time_point deadline) const {
        for (;;) {
            if (ended())
                return true;
            const auto now = Clock::now();
            if (now >= deadline)
                return false;
            auto slice = std::min<Clock::duration>(deadline - now, SLICE);
            auto ms = std::chrono::ceil<std::chrono::milliseconds>(slice).count();
            if (pidfd_.get() >= 0) {
                pollfd fd{pidfd_.get(), POLLIN, 0};
                ::poll(&fd, 1, static_cast<int>(ms));
            } else {
                std::this_thread::sleep_for(std::min<Clock::duration>(slice, SLICE / 10));
            }
        }
    }

    // Reaps the host; answers its wait status or the system's error.
    std::expected<int, int> reap() {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0) {
            if (errno != EINTR) {
                reaped_ = true; // nothing left to reap
                return std::unexpected(errno);
            }
        }
        reaped_ = true;
        return status;
    }

private:
    pid_t pid_;
    Fd pidfd_;
    bool reaped_ = false;
};

// The three threads of a run. Dropping them tells them to stop and joins them.
struct Workers {
    Fd stop;
    std::thread writer;
    std::thread out_reader;
    std::thread err_reader;
    std::optional<std::string> write_failure;
    std::string error_text;

    void tell_stop() {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto ignored = ::write(stop.get(), &one, sizeof one);
    }
    void join() {
        for (std::thread *t : {&out_reader, &err_reader, &writer})
            if (t->joinable())
                t->join();
    }
    ~Workers() {
        tell_stop();
        join();
    }
};

void kill_at_time_limit(pid_t pid) {
    if (pid >= 2) {
        ::kill(-pid, SIGKILL);
    } else {
        const std::string note =
            "agent-run: not signalling process group " + std::to_string(pid) + "\n";
        std::fputs(note.c_str(), stderr);
    }
    ::kill(pid, SIGKILL);
}

// The last line that is a JSON object whose "type" is the string "result".
std::optional<json::Sorted> result_event(const std::vector<std::string> &lines) {
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        auto parsed = json::parse_sorted(*it);
        if (!parsed || !parsed->is_object())
            continue;
        auto type = parsed->find("type");
        if (type != parsed->end() && type->is_string() && *type == "result")
            return std::move(*parsed);
    }
    return std::nullopt;
}

// The host's error output split into its own diagnostic lines ("[claude-code:...", which say
// nothing of why a run failed) and the rest, each trimmed.
std::pair<std::string, std::string> split_errors(std::string_view output) {
    std::string rest, diagnostics;
    while (!output.empty()) {
        const std::size_t nl = output.find('\n');
        const std::string_view line = output.substr(0, nl);
        output = nl == std::string_view::npos ? std::string_view() : output.substr(nl + 1);
        std::string &into = text::trim(line).starts_with("[claude-code:") ? diagnostics : rest;
        into.append(line).push_back('\n');
    }
    return {std::string(text::trim(rest)), std::string(text::trim(diagnostics))};
}

std::string first_chars(std::string_view text, std::size_t count) {
    std::size_t at = 0;
    for (std::size_t n = 0; n < count && at < text.size(); ++n)
        at += utf8::at(text, at).size;
    return std::string(text.substr(0, at));
}

std::optional<std::string> string_member(const json::Sorted &event, const char *name) {
    auto it = event.find(name);
    if (it == event.end() || !it->is_string())
        return std::nullopt;
    return it->get<std::string>();
}

// A count from a whole JSON number from 0 up; anything else is 0 and names the gap.
std::uint64_t count_of(const json::Sorted &object, const char *member, std::string gap,
                       std::vector<std::string> &gaps) {
    if (object.is_object()) {
        auto it = object.find(member);
        if (it != object.end()) {
            if (it->is_number_unsigned())
                return it->get<std::uint64_t>();
            if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
                return static_cast<std::uint64_t>(it->get<std::int64_t>());
        }
    }
    gaps.push_back(std::move(gap));
    return 0;
}

} // namespace

std::pair<Usage, std::vector<std::string>> usage_and_gaps(const nlohmann::json &event,
                                                          bool counts_cost) {
    Usage usage;
    std::vector<std::string> gaps;
    static const json::Sorted none;
    auto member = [&](const json::Sorted &object, const char *name) -> const json::Sorted & {
        if (!object.is_object())
            return none;
        auto it = object.find(name);
        return it == object.end() ? none : *it;
    };

    const json::Sorted &per_model = member(event, "modelUsage");
    if (per_model.is_object()) {
        for (const auto &[model, counts] : per_model.items()) {
            const std::string at = "modelUsage." + model + ".";
            usage.input_tokens += count_of(counts, "inputTokens", at + "inputTokens", gaps);
            usage.output_tokens += count_of(counts, "outputTokens", at + "outputTokens", gaps);
            usage.cache_read_input_tokens +=
                count_of(counts, "cacheReadInputTokens", at + "cacheReadInputTokens", gaps);
            usage.cache_creation_input_tokens +=
                count_of(counts, "cacheCreationInputTokens", at + "cacheCreationInputTokens", gaps);
        }
    } else {
        const json::Sorted &totals = member(event, "usage");
        usage.input_tokens = count_of(totals, "input_tokens", "usage.input_tokens", gaps);
        usage.output_tokens = count_of(totals, "output_tokens", "usage.output_tokens", gaps);
        usage.cache_read_input_tokens =
            count_of(totals, "cache_read_input_tokens", "usage.cache_read_input_tokens", gaps);
        usage.cache_creation_input_tokens = count_of(totals, "cache_creation_input_tokens",
                                                     "usage.cache_creation_input_tokens", gaps);
    }
    usage.num_turns = count_of(event, "num_turns", "num_turns", gaps);
    usage.duration_ms = count_of(event, "duration_ms", "duration_ms", gaps);
    if (counts_cost) {
        const json::Sorted &cost = member(event, "total_cost_usd");
        if (cost.is_number())
            usage.cost_usd = cost.get<double>();
        else
            gaps.push_back("total_cost_usd");
    }
    return {usage, std::move(gaps)};
}

Result<RunOutcome> run(const Prepared &prepared, std::string prompt, const OnLine &on_line) {
    const std::string &program = prepared.program;
    Fd stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (stop.get() < 0)
        return fail("cannot start " + program + ": " + system_text(errno));
    auto spawned = spawn(prepared);
    if (!spawned)
        return fail("cannot start " + program + ": " + system_text(spawned.error()));

    // Dropped in reverse order: the threads are stopped and joined before the channel goes,
    // and the host is killed and reaped last when it was not reaped before.
    Host host(spawned->pid);
    Channel channel;
    Workers workers;
    workers.stop = std::move(stop);
    const int stop_fd = workers.stop.get();
    try {
        workers.writer = std::thread([&, fd = std::move(spawned->in)]() mutable {
            try {
                workers.write_failure = write_prompt(std::move(fd), prompt, stop_fd);
            } catch (...) {
            }
        });
        workers.out_reader = std::thread([&, fd = std::move(spawned->out)]() mutable {
            read_lines(std::move(fd), stop_fd, channel);
        });
        workers.err_reader = std::thread([&, fd = std::move(spawned->err)]() mutable {
            workers.error_text = read_error_text(std::move(fd), stop_fd);
        });
    } catch (const std::system_error &e) {
        kill_at_time_limit(host.pid());
        return fail("cannot start a thread for " + program + ": " + e.code().message());
    }

    const auto started = Clock::now();
    auto deadline = Clock::time_point::max();
    const auto room =
        std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - started);
    if (prepared.time_limit_secs < static_cast<std::uint64_t>(room.count()))
        deadline = started + std::chrono::seconds(prepared.time_limit_secs);

    enum class Left { OutputEnded, TimedOut, HostEnded, GaveUp };
    Left left = Left::TimedOut;
    std::vector<std::string> kept;
    ModelCalls calls(model_address(prepared.env));
    std::optional<std::string> given_up;
    auto take = [&](std::string line) {
        on_line(line);
        if (!given_up)
            given_up = calls.take(line);
        kept.push_back(std::move(line));
    };
    auto looked = started;
    for (;;) {
        const auto now = Clock::now();
        if (now >= deadline) {
            left = Left::TimedOut;
            break;
        }
        std::string line;
        const auto got = channel.receive(std::min(deadline, now + SLICE), line);
        if (got == Channel::Got::Ended) {
            left = Left::OutputEnded;
            break;
        }
        if (got == Channel::Got::Line)
            take(std::move(line));
        if (given_up) {
            left = Left::GaveUp;
            break;
        }
        // A host that ended while something else holds its output open ends the loop too.
        if (got == Channel::Got::Nothing || Clock::now() - looked >= SLICE) {
            looked = Clock::now();
            if (host.ended()) {
                left = Left::HostEnded;
                break;
            }
        }
    }

    // The host closed its output but may keep running: the deadline still holds.
    bool timed_out = left == Left::TimedOut;
    if (left == Left::OutputEnded && !host.wait_until(deadline))
        timed_out = true;
    if (timed_out || left == Left::GaveUp)
        kill_at_time_limit(host.pid());
    else if (host.pid() >= 2)
        ::kill(-host.pid(), SIGKILL); // what the host left of its group
    auto status = host.reap();
    workers.tell_stop();
    if (!status)
        return fail("waiting for " + program + ": " + system_text(status.error()));

    // After the host ended the readers take only what its pipes hold; after a time limit only
    // the lines queued already count.
    for (;;) {
        std::string line;
        const auto until = left == Left::HostEnded ? Clock::now() + SLICE : Clock::now();
        const auto got = channel.receive(until, line);
        if (got == Channel::Got::Line)
            take(std::move(line));
        else if (got == Channel::Got::Ended || left != Left::HostEnded)
            break;
    }
    channel.leave();
    workers.join();

    Ending ending;
    ending.lines = std::move(kept);
    ending.timed_out = timed_out;
    if (WIFEXITED(*status))
        ending.exit_code = WEXITSTATUS(*status);
    else if (WIFSIGNALED(*status))
        ending.signal = WTERMSIG(*status);
    if (left == Left::GaveUp)
        ending.given_up = std::move(given_up);
    ending.write_failure = std::move(workers.write_failure);
    ending.error_output = std::move(workers.error_text);
    return outcome_of(prepared, ending);
}

RunOutcome outcome_of(const Prepared &prepared, const Ending &ending) {
    RunOutcome outcome;
    outcome.notes = prepared.notes;
    outcome.exit_code = ending.exit_code;
    const std::string all_errors(text::trim(ending.error_output));

    // A run given up was killed: whatever it wrote before does not count.
    auto event = ending.given_up ? std::nullopt : result_event(ending.lines);
    if (!event) {
        outcome.unshown_errors = all_errors;
        if (ending.given_up) {
            outcome.stop = Failed{*ending.given_up};
            outcome.model_failure = ending.given_up;
        } else if (ending.timed_out) {
            outcome.stop = TimeLimit{prepared.time_limit_secs};
        } else if (ending.signal && !outcome.exit_code) {
            outcome.signal = ending.signal;
            outcome.stop = Failed{"Claude Code stopped unexpectedly (signal " +
                                  std::to_string(*ending.signal) + ")"};
        } else {
            std::string text = "Claude Code ended without a result (exit " +
                               (outcome.exit_code ? std::to_string(*outcome.exit_code) : "none") +
                               ")";
            if (ending.write_failure)
                text += "; the prompt could not be handed over: " + *ending.write_failure;
            auto [errors, diagnostics] = split_errors(ending.error_output);
            if (!errors.empty())
                text += ": " + first_chars(errors, ERROR_CHARS);
            outcome.unshown_errors = std::move(diagnostics);
            outcome.stop = Failed{std::move(text)};
        }
        outcome.is_error = true;
        return outcome;
    }

    outcome.stop = ending.timed_out ? Stop(TimeLimit{prepared.time_limit_secs}) : Stop(Finished{});
    auto is_error = event->find("is_error");
    if (is_error != event->end() && is_error->is_boolean()) {
        outcome.is_error = is_error->get<bool>();
    } else {
        outcome.is_error = true;
        outcome.notes.push_back(
            "Claude Code's report says nothing about success; taken as a failure");
    }
    auto [usage, gaps] = usage_and_gaps(*event, prepared.counts_cost);
    outcome.usage = usage;
    if (!gaps.empty()) {
        std::string names;
        for (const auto &gap : gaps)
            names += (names.empty() ? "" : ", ") + gap;
        outcome.notes.push_back("Claude Code's report lacks " + names +
                                "; the usage shown is incomplete");
    }
    outcome.subtype = string_member(*event, "subtype");
    outcome.result = string_member(*event, "result");
    if (outcome.is_error) {
        ModelCalls calls(model_address(prepared.env));
        for (const auto &line : ending.lines)
            calls.take(line);
        outcome.model_failure = calls.failure();
    }
    if (outcome.is_error || ending.timed_out)
        outcome.unshown_errors = all_errors;
    return outcome;
}

} // namespace agent_run::run
