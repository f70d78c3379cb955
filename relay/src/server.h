// The relay service: the connection socket with its challenge sign-in, numbered replies, pushes
// and the ping/pong keep-alive, over plain ws:// or over TLS, on 127.0.0.1.
#pragma once

#include "relay/src/auth.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace relay {

struct Options {
    std::uint16_t port = 0; // 0: the system chooses
    std::filesystem::path db = ":memory:";
    // Devices to know from the start: identity and MLS signature public key (32 bytes).
    std::vector<std::pair<std::string, std::vector<std::uint8_t>>> devices;
    std::optional<std::filesystem::path> tls_cert, tls_key; // PEM files; both or neither
    unsigned min_protocol = 1; // lower "quendal-protocol" versions get 426
    bool test_ops = false;     // accept the test requests (testPush, testDelay, ...)
    // Misbehaviour at sign-in, for the client's tests: texts sent before the challenge, and
    // leaving out the challenge or the ready frame.
    std::vector<std::string> test_first;
    bool test_no_challenge = false;
    bool test_no_ready = false;
    AuthOptions auth; // sign-up token lifetime, invitations
    // The folder of file bodies; by default beside the database file, or a fresh temporary
    // folder (removed at exit) for an in-memory database.
    std::optional<std::filesystem::path> files_dir;
    std::uint64_t max_file_bytes = std::uint64_t{1} << 30; // "fileStart" refuses larger files
    // How long an answer request waits for a claim before it expires, in ms.
    std::int64_t request_expiry_ms = 600'000;
    // The releases of the desktop program that /updates serves; none: nothing is newer.
    std::optional<std::filesystem::path> updates_dir;
    bool help = false; // --help: print usage() and serve nothing
};

// The command line's options in brief, as --help prints them.
std::string_view usage();

// Reads the command line (see relay/README.md); the error text names the bad option.
std::expected<Options, std::string> parse_options(int argc, char **argv);

// Serves until SIGINT or SIGTERM; calls `listening` with the bound port once it accepts.
// Fails with a text when the database, the TLS files or the listening socket do not work.
std::expected<void, std::string> run(const Options &options,
                                     const std::function<void(std::uint16_t)> &listening);

} // namespace relay
