#include "core/store/store.h"
#include "core/testing/test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr const char *child_dir = "QUENDAL_STORE_EXIT_DIR";

// Made at its first use, before the first store opens, and destroyed at exit.
std::unique_ptr<store::Store> &held() {
    static std::unique_ptr<store::Store> s;
    return s;
}

// The child run holds an open store in a function-local static until the process exits; the
// parent checks that the child ended cleanly (the sanitizers report a read of freed memory).
TEST(StoreAtExit, AStoreHeldByAStaticClosesCleanly) {
    if (const char *dir = std::getenv(child_dir)) {
        held();
        auto s = store::Store::open(std::filesystem::path(dir) / "store.db", test_support::key(),
                                    false);
        ASSERT_TRUE(s) << s.error().message();
        held() = std::make_unique<store::Store>(std::move(*s));
        return;
    }
    test_support::TempDir dir;
    char self[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    const auto out = dir / "child.txt";
    const std::string command = std::string(child_dir) + "='" + dir.path().string() + "' '" +
                                self + "' --gtest_filter=StoreAtExit.* > '" + out.string() +
                                "' 2>&1";
    const int status = std::system(command.c_str());
    std::ifstream in(out);
    std::stringstream text;
    text << in.rdbuf();
    ASSERT_TRUE(WIFEXITED(status)) << text.str();
    EXPECT_EQ(WEXITSTATUS(status), 0) << text.str();
    EXPECT_NE(text.str().find("[  PASSED  ] 1 test"), std::string::npos) << text.str();
}

} // namespace
