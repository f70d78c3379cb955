// agent-fake-host: a host program for the faults the real Claude Code cannot be made to show on
// demand. The variable AGENT_FAKE_HOST names the fault; its arguments are ignored. Its init
// event carries its process id as "pid".
//   hang-after-close  prints an init and a result event, closes its output and error output,
//                     and then never ends
//   bad-utf8          prints an init event, a line that is not UTF-8 and a result event, then
//                     never ends (SIGPIPE ignored)
//   die-mid-line      prints an init event and half a result event, then kills itself
//   close-input       closes its input at once, writes 1500 "é" to its error output, exits 3
//   detached-child    leaves a child in a session of its own that holds all three pipes (its
//                     pid written to AGENT_FAKE_HOST_PID_FILE), prints a result event, exits 0
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The init event names the host's process id, so a test can look at the running host.
std::string init() {
    return R"({"type":"system","subtype":"init","model":"fake","pid":)" +
           std::to_string(::getpid()) + "}\n";
}
constexpr const char *RESULT =
    R"({"type":"result","subtype":"success","is_error":false,"result":"fake answer",)"
    R"("num_turns":1,"duration_ms":5,"usage":{"input_tokens":3,"output_tokens":2,)"
    R"("cache_read_input_tokens":0,"cache_creation_input_tokens":0}})"
    "\n";

void put(int fd, const std::string &bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0)
            return;
        done += static_cast<std::size_t>(n);
    }
}

[[noreturn]] void hang() {
    for (;;)
        ::pause();
}

} // namespace

int main() {
    const char *fault = std::getenv("AGENT_FAKE_HOST");
    const std::string mode = fault ? fault : "";

    if (mode == "hang-after-close") {
        put(1, init() + RESULT);
        ::close(1);
        ::close(2);
        hang();
    }
    if (mode == "bad-utf8") {
        ::signal(SIGPIPE, SIG_IGN);
        put(1, init() + "\xff\xfe not text\n" + RESULT);
        hang();
    }
    if (mode == "die-mid-line") {
        put(1, init() + R"({"type":"result","is_error":fal)");
        ::raise(SIGKILL);
    }
    if (mode == "close-input") {
        ::close(0);
        std::string text;
        for (int i = 0; i < 1500; ++i)
            text += "\xc3\xa9";
        put(2, "  " + text + "\n");
        return 3;
    }
    if (mode == "detached-child") {
        const char *pid_file = std::getenv("AGENT_FAKE_HOST_PID_FILE");
        pid_t child = ::fork();
        if (child < 0)
            return 2;
        if (child == 0) {
            ::setsid();
            if (pid_file) {
                const std::string part = std::string(pid_file) + ".part";
                if (FILE *f = std::fopen(part.c_str(), "w")) {
                    std::fprintf(f, "%d\n", static_cast<int>(::getpid()));
                    std::fclose(f);
                    std::rename(part.c_str(), pid_file);
                }
            }
            ::sleep(600);
            ::_exit(0);
        }
        // The child has left the group before the host ends.
        while (pid_file && ::access(pid_file, F_OK) != 0)
            ::usleep(1000);
        put(1, init() + RESULT);
        return 0;
    }
    std::fprintf(stderr, "agent-fake-host: no fault named in AGENT_FAKE_HOST\n");
    return 2;
}
