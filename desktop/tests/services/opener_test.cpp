/*
 * Tests desktop::open_url from the caller's side: which addresses reach a handler, which are
 * refused, and what comes back when no handler exists. The fixture builds a desktop in a temporary
 * folder through the XDG variables, which have to be set before GIO first looks for handlers. The
 * handler is a shell script that leaves one file of arguments per start, and the cases read those
 * files back to see what was really launched.
 */
#include "desktop/opener.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "desktop/tests/services/support/services_env.h"

namespace {

using desktop_test::pump_until;

// GIO reads the desktop's handlers once per process: a case that changes them needs a process
// of its own, as ctest gives each case.
bool claim_opener_process() {
    // Run without ctest, the first case gets true and the later ones get false, so they skip
    // instead of testing against stale handlers.
    static bool claimed = false;
    if (claimed)
        return false;
    claimed = true;
    return true;
}

class OpenerTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!claim_opener_process())
            GTEST_SKIP() << "this case needs a process of its own (ctest runs each case alone)";
        desktop_test::session_bus();
        std::filesystem::create_directories(data() / "applications");
        std::filesystem::create_directories(config());
        std::filesystem::create_directories(records());
        setenv("XDG_DATA_HOME", data().c_str(), 1);
        setenv("XDG_CONFIG_HOME", config().c_str(), 1);
        // This folder is never created, so handlers installed on the machine stay out of sight.
        // Without that, a machine with a browser would find a handler in the last case.
        setenv("XDG_DATA_DIRS", (dir.path() / "none").c_str(), 1);
        setenv("XDG_CONFIG_DIRS", (dir.path() / "none").c_str(), 1);
    }

    // A handler for the three schemes that writes its arguments, each ended by NUL, into a new
    // file, then lingers as a browser would.
    void install_recorder() {
        // `$$` is the shell's process id, which gives each start its own file. The script writes
        // under a .tmp name and renames within the same folder, so a reader never meets a
        // half-written record.
        auto script = dir.path() / "record";
        std::ofstream(script) << "#!/bin/sh\n"
                                 "printf '%s\\0' \"$@\" > \""
                              << records().string()
                              << "/args.$$.tmp\"\n"
                                 "mv \""
                              << records().string() << "/args.$$.tmp\" \"" << records().string()
                              << "/args.$$\"\n"
                                 "sleep 3\n";
        chmod(script.c_str(), 0755);
        // `%u` asks for a single address as one argument. NoDisplay only hides the entry from
        // menus; it can still be the default handler.
        std::ofstream(data() / "applications" / "recorder.desktop")
            << "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" << script.string()
            << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;"
               "x-scheme-handler/mailto;\nNoDisplay=true\n";
        std::ofstream(config() / "mimeapps.list")
            << "[Default Applications]\nx-scheme-handler/http=recorder.desktop\n"
               "x-scheme-handler/https=recorder.desktop\nx-scheme-handler/"
               "mailto=recorder.desktop\n";
    }

    // The argument lists the handler was started with, one per start.
    std::vector<std::vector<std::string>> recorded() {
        std::vector<std::vector<std::string>> out;
        for (const auto &entry : std::filesystem::directory_iterator(records())) {
            // "args.12.tmp" has the extension ".tmp" and is still being written; the finished
            // "args.12" has ".12" and is read.
            if (entry.path().extension() == ".tmp")
                continue;
            std::ifstream in(entry.path(), std::ios::binary);
            std::stringstream all;
            all << in.rdbuf();
            std::vector<std::string> args;
            std::string arg;
            // Splitting at NUL keeps spaces and newlines inside an argument: "a b\0c\0" gives {"a
            // b", "c"}, with no empty entry after the last NUL.
            while (std::getline(all, arg, '\0'))
                args.push_back(arg);
            out.push_back(args);
        }
        return out;
    }

    std::filesystem::path data() { return dir.path() / "data"; }
    std::filesystem::path config() { return dir.path() / "config"; }
    std::filesystem::path records() { return dir.path() / "records"; }
    desktop_test::TempDir dir;
};

TEST_F(OpenerTest, HandsTheAddressToTheHandlerAsOneArgument) {
    install_recorder();
    const char *addresses[] = {"https://x/?a=1;b", "http://example.com/a b?c=\"d\"&e='f'",
                               "mailto:ada@example.com?subject=Hi%20there", "HTTPS://X/Caps"};
    for (const char *url : addresses) {
        // The previous handler may still be in its sleep, but its record was already seen, so it
        // has done its rename and adds nothing after this clean-up.
        for (auto &f : std::filesystem::directory_iterator(records()))
            std::filesystem::remove(f.path());
        auto started = std::chrono::steady_clock::now();
        auto opened = desktop::open_url(url);
        ASSERT_TRUE(opened) << opened.error().text();
        // It returns without waiting for the handler, which lingers for 3 s.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
        ASSERT_TRUE(pump_until([&] { return !recorded().empty(); })) << url;
        // One start with one argument, unchanged: an address split at its space would show up here
        // as two arguments.
        EXPECT_EQ(recorded(), std::vector<std::vector<std::string>>{{url}});
    }
}

TEST_F(OpenerTest, OtherSchemesAreRefused) {
    // With a working handler in place, a refusal cannot come from handlers being absent
    // altogether.
    install_recorder();
    for (const char *url :
         {"file:///etc/passwd", "javascript:alert(1)", "ftp://x/", "x", "data:text/html,hi", ""}) {
        auto opened = desktop::open_url(url);
        ASSERT_FALSE(opened) << url;
        EXPECT_EQ(opened.error().kind, desktop::OpenError::Kind::refused);
        EXPECT_EQ(opened.error().text(),
                  "the address could not be opened: only http, https and mailto addresses are "
                  "opened");
    }
    // There is no event to wait for when nothing should happen, so a handler started by mistake
    // gets 300 ms to leave its record.
    desktop_test::pump_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(recorded().empty());
}

TEST_F(OpenerTest, WithoutAHandlerTheFailureComesBack) {
    auto opened = desktop::open_url("https://x/");
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind, desktop::OpenError::Kind::no_handler);
    EXPECT_TRUE(opened.error().text().starts_with("the address could not be opened: "));
}

} // namespace
