/*
 * Starts a child program with its stdout on a pipe, reads the port from the first line it prints,
 * and stops and reaps it in the destructor. Every failure while starting leaves the port at 0
 * instead of throwing, so callers have to check it. The same fork and exec pattern runs short
 * tools to their end, which is how the test certificate is made.
 */
#include "core/testing/relay_process.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace test_support {

namespace {
// The pointers lead into the strings of `args`, which must outlive the result and stay unchanged
// until exec.
std::vector<char *> c_args(std::vector<std::string> &args) {
    std::vector<char *> out;
    for (auto &a : args)
        out.push_back(a.data());
    out.push_back(nullptr);
    return out;
}
} // namespace

RelayProcess::RelayProcess(const std::string &program, std::vector<std::string> args) {
    int fds[2];
    // With O_CLOEXEC the child loses both pipe ends at exec and keeps only the copy that dup2 puts
    // on stdout.
    if (pipe2(fds, O_CLOEXEC) != 0)
        return;
    std::vector<std::string> argv{program, "--port", "0"};
    argv.insert(argv.end(), args.begin(), args.end());
    if (std::find(args.begin(), args.end(), "--db") == args.end() &&
        std::find(args.begin(), args.end(), "--files") == args.end()) {
        files_ = std::make_unique<TempDir>();
        argv.push_back("--files");
        argv.push_back(files_->path().string());
    }
    // Built before the fork, since a child forked from a threaded process should not allocate
    // memory.
    auto cargv = c_args(argv);
    pid_ = fork();
    if (pid_ == 0) {
        // Linux sends this signal when the thread that forked ends, so the object should be made
        // on a thread that outlives it.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        dup2(fds[1], STDOUT_FILENO);
        execv(program.c_str(), cargv.data());
        _exit(127);
    }
    // Without this the parent would hold the write end itself and never see end of file when the
    // child dies early.
    close(fds[1]);
    if (pid_ < 0) {
        close(fds[0]);
        return;
    }
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Polling in 100 ms steps lets the deadline be checked even when the child prints nothing.
    while (got.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fds[0], POLLIN, 0};
        if (poll(&p, 1, 100) <= 0)
            continue;
        char buf[256];
        auto n = read(fds[0], buf, sizeof buf);
        if (n <= 0)
            break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    close(fds[0]);
    const std::string prefix = "listening on 127.0.0.1:";
    if (got.starts_with(prefix))
        port_ = static_cast<std::uint16_t>(std::stoi(got.substr(prefix.size())));
}

RelayProcess::~RelayProcess() {
    // This guard matters: kill with pid -1 would signal every process the user may signal.
    if (pid_ <= 0)
        return;
    kill(pid_, SIGTERM);
    // 500 rounds of 10 ms give 5 s. A paused relay does not act on SIGTERM, so it uses up the
    // whole wait; SIGKILL ends it even while stopped.
    for (int i = 0; i < 500; ++i) {
        if (waitpid(pid_, nullptr, WNOHANG) == pid_)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
}

std::string RelayProcess::base(bool tls) const {
    return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

void RelayProcess::pause() {
    if (pid_ > 0)
        kill(pid_, SIGSTOP);
}

void RelayProcess::resume() {
    if (pid_ > 0)
        kill(pid_, SIGCONT);
}

bool run_program(const std::vector<std::string> &argv_in) {
    auto argv = argv_in;
    auto cargv = c_args(argv);
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        execvp(cargv[0], cargv.data());
        _exit(127);
    }
    if (pid < 0)
        return false;
    int status = 0;
    // A signal can interrupt the wait, which is then simply repeated.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool make_test_certificate(const std::filesystem::path &dir) {
    return run_program({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1", "-subj",
                        "/CN=quendal test relay", "-addext", "subjectAltName=IP:127.0.0.1",
                        "-keyout", (dir / "key.pem").string(), "-out",
                        (dir / "cert.pem").string()});
}

} // namespace test_support
