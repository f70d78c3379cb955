// The session's folder from the client's roots.
#include "session/src/folder.h"

#include <gtest/gtest.h>

#include "session/tests/served_socket.h"

namespace {

using session_testing::Scratch;
namespace fs = std::filesystem;

// Calls folder::resolve with lists of root URIs and compares the folder it gives with directories
// made in a scratch folder. The table test covers which root is picked, how its URI is decoded and
// what is refused; the second test shows that without roots the process's working folder is read
// on each call.
TEST(SessionFolder, RootsTable) {
    Scratch scratch;
    ASSERT_FALSE(scratch.path().empty());
    const fs::path project = scratch.path() / "project";
    const fs::path spaced = scratch.path() / "my dir";
    const fs::path nested = scratch.path() / "a" / "b";
    const fs::path accented = scratch.path() / "ünï";
    for (const auto &p : {project, spaced, nested, accented})
        fs::create_directories(p);
    fs::create_directory_symlink(project, scratch.path() / "link");
    std::ofstream(scratch.path() / "file") << "x";
    const std::string base = scratch.path().string();
    const fs::path here = fs::current_path();

    // Missing roots stand for a client that gave none; a missing folder means that none can be
    // told, which is not the same as falling back to the working folder.
    struct Case {
        std::optional<std::vector<std::string>> roots;
        std::optional<fs::path> folder;
    };
    const std::vector<Case> cases = {
        {std::vector<std::string>{"file://" + project.string()}, project},
        {std::vector<std::string>{"file://LocalHost" + project.string()}, project},
        {std::vector<std::string>{"file://localhost" + project.string() + "/"},
         project.string() + "/"},
        // Only the first file root counts, even when it gives nothing.
        {std::vector<std::string>{"file://server/share", "file://" + project.string()},
         std::nullopt},
        {std::vector<std::string>{"https://example.org/x", "file://" + project.string()}, project},
        {std::vector<std::string>{"FILE://" + project.string()}, here},
        {std::vector<std::string>{"file://" + base + "/my%20dir?x=1#y"}, spaced},
        {std::vector<std::string>{"file://" + base + "/my%20dir#y?x"}, spaced},
        {std::vector<std::string>{"file://" + base + "/a%2Fb"}, nested},
        {std::vector<std::string>{"file://" + base + "/%C3%BCn%c3%af"}, accented},
        {std::vector<std::string>{"file://" + base + "/a%2"}, std::nullopt},
        {std::vector<std::string>{"file://" + base + "/%zz"}, std::nullopt},
        {std::vector<std::string>{"file://" + base + "/%FF"}, std::nullopt},
        {std::vector<std::string>{"file://" + base + "/project%00"}, std::nullopt},
        {std::vector<std::string>{"file://" + base + "/my+dir"}, std::nullopt},
        {std::vector<std::string>{"file://" + base + "/missing"}, std::nullopt},
        {std::vector<std::string>{"file://" + base + "/file"}, std::nullopt},
        {std::vector<std::string>{"file://" + base + "/link"}, scratch.path() / "link"},
        {std::vector<std::string>{"file://"}, std::nullopt},
        {std::vector<std::string>{"file://relative"}, std::nullopt},
        {std::vector<std::string>{"file://?x"}, std::nullopt},
        {std::vector<std::string>{"http://x/", "mailto:a@b"}, here},
        {std::vector<std::string>{}, here},
        {std::nullopt, here},
    };
    for (const auto &c : cases)
        EXPECT_EQ(folder::resolve(c.roots), c.folder)
            << (c.roots && !c.roots->empty() ? c.roots->front() : "no roots");
}

TEST(SessionFolder, WithoutRootsTheWorkingFolderAtTheTimeOfTheCall) {
    Scratch scratch;
    const fs::path before = fs::current_path();
    fs::current_path(scratch.path());
    EXPECT_EQ(folder::resolve(std::nullopt), scratch.path());
    // The working folder belongs to the whole process, so it is put back for later tests and
    // before the scratch folder goes.
    fs::current_path(before);
    EXPECT_EQ(folder::resolve(std::nullopt), before);
}

} // namespace
