// A quendal-relay child process on a free loopback port, for integration tests.
#pragma once

#include "core/testing/test_support.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace test_support {

class RelayProcess {
public:
    // Starts `program` with "--port 0" and `args`, and waits (at most 20 s) for its
    // "listening on 127.0.0.1:{port}" line; port() is 0 when it did not come. Without "--db" or
    // "--files" its file bodies go into a TempDir of this process, so that they are removed also
    // when the relay is killed with it.
    RelayProcess(const std::string &program, std::vector<std::string> args);
    // Stops the relay (SIGTERM, then SIGKILL after 5 s) and reaps it.
    ~RelayProcess();
    RelayProcess(const RelayProcess &) = delete;

    std::uint16_t port() const { return port_; }
    // Stops the relay's process where it stands (SIGSTOP), so that nothing it is sent is
    // answered, and lets it go on again (SIGCONT).
    void pause();
    void resume();
    // "http://127.0.0.1:{port}" or "https://127.0.0.1:{port}".
    std::string base(bool tls = false) const;

private:
    std::unique_ptr<TempDir> files_;
    int pid_ = -1;
    std::uint16_t port_ = 0;
};

// Runs a program with arguments and waits for it; true when it exits with status 0.
bool run_program(const std::vector<std::string> &argv);

// A self-signed certificate for IP 127.0.0.1 and its key, made with the openssl tool in `dir`
// (cert.pem, key.pem). False when the tool failed.
bool make_test_certificate(const std::filesystem::path &dir);

} // namespace test_support
