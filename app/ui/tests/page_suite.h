// One stand-in relay and one program instance for a whole suite of page tests, and the
// screenshots kept beside the build.
#pragma once

#include "app/ui/tests/app_instance.h"
#include "core/testing/relay_process.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace page_harness {

// Writes `png` as page-screenshots/{name}.png in the build folder, for a look.
inline void keep_screenshot(const std::string &name, const std::vector<std::uint8_t> &png) {
    std::filesystem::path out = std::filesystem::path(QUENDAL_BINARY_DIR) / "page-screenshots";
    std::filesystem::create_directories(out);
    std::ofstream(out / (name + ".png"), std::ios::binary)
        .write(reinterpret_cast<const char *>(png.data()),
               static_cast<std::streamsize>(png.size()));
}

// `Suite` is the deriving class, so that every suite has a relay and a program of its own. A
// suite changes how its program starts by declaring a public `static Options options(std::string
// relay)`, and passes the relay more arguments through `static std::vector<std::string>
// relay_args()`.
template <class Suite> class PageSuite : public ::testing::Test {
protected:
    static Options options(std::string relay) { return {.relay = std::move(relay)}; }
    static std::vector<std::string> relay_args() { return {}; }

    static void SetUpTestSuite() {
        char pattern[] = "/tmp/quendal-relay-XXXXXX";
        relay_dir = mkdtemp(pattern);
        std::vector<std::string> args{"--db", (relay_dir / "relay.db").string()};
        for (auto &arg : Suite::relay_args())
            args.push_back(std::move(arg));
        relay = new test_support::RelayProcess(QUENDAL_RELAY_BINARY, args);
        auto started = AppInstance::start(Suite::options(relay->base()));
        if (started)
            app = started->release();
        else
            failure = started.error();
    }
    static void TearDownTestSuite() {
        delete app;
        app = nullptr;
        delete relay;
        relay = nullptr;
        std::error_code ec;
        std::filesystem::remove_all(relay_dir, ec);
    }
    void SetUp() override {
        ASSERT_NE(relay->port(), 0) << "the relay did not start";
        ASSERT_NE(app, nullptr) << failure;
    }

    static inline std::filesystem::path relay_dir;
    static inline test_support::RelayProcess *relay = nullptr;
    static inline AppInstance *app = nullptr;
    static inline std::string failure;
};

} // namespace page_harness
