// quendal-relay: the stand-in relay service. Prints "listening on 127.0.0.1:{port}" once ready.
#include "relay/src/server.h"

#include <cstdio>

int main(int argc, char **argv) {
    auto options = relay::parse_options(argc, argv);
    // Exit status 2 means the command line did not parse, 1 that the relay failed to run, so a
    // caller can tell them apart.
    if (!options) {
        std::fprintf(stderr, "quendal-relay: %s\n", options.error().c_str());
        return 2;
    }
    if (options->help) {
        std::fwrite(relay::usage().data(), 1, relay::usage().size(), stdout);
        return 0;
    }
    auto ran = relay::run(*options, [](std::uint16_t port) {
        std::printf("listening on 127.0.0.1:%u\n", static_cast<unsigned>(port));
        // A piped stdout is usually fully buffered; without the flush a waiting process would not
        // see the port.
        std::fflush(stdout);
    });
    if (!ran) {
        std::fprintf(stderr, "quendal-relay: %s\n", ran.error().c_str());
        return 1;
    }
    return 0;
}
