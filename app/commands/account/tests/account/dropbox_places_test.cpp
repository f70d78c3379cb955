// Finding the Dropbox folders from info.json, and the places made of them.
#include "app/commands/account/dropbox_places.h"

#include "core/testing/test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace {

namespace fs = std::filesystem;
using backup_folder::DropboxKind;
using test_support::TempDir;

// An ofstream does not create missing directories, so the parents are made first; binary mode
// keeps the bytes exactly as given.
void write(const fs::path &file, const std::string &text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

TEST(DropboxFolders, CandidatesInOrderPersonalBeforeBusiness) {
    TempDir home, appdata, local;
    write(appdata.path() / "Dropbox" / "info.json",
          R"({"business":{"path":"/b1","host":1},"personal":{"path":"/p1"}})");
    // Valid JSON that is not an object adds no folder and is no error, unlike the texts in the
    // next test, which end the search.
    write(local.path() / "Dropbox" / "info.json", R"([1,2])");
    write(home.path() / ".dropbox" / "info.json", R"({"personal":{"path":"/missing/p2"}})");
    auto found = backup_folder::dropbox_folders(home.path(), appdata.path(), local.path());
    ASSERT_TRUE(found) << found.error().message();
    // The order is appdata, local, then home. Within one file personal precedes business, although
    // the text above names business first. /missing/p2 shows that a path is listed without its
    // folder having to exist.
    const backup_folder::DropboxFolders expected = {{DropboxKind::Personal, "/p1"},
                                                    {DropboxKind::Business, "/b1"},
                                                    {DropboxKind::Personal, "/missing/p2"}};
    EXPECT_EQ(*found, expected);

    // Bases not given, candidates missing or not files, and objects naming neither: nothing.
    TempDir bare;
    // A directory named info.json stands where the home candidate would be a file.
    fs::create_directories(bare.path() / ".dropbox" / "info.json");
    write(bare.path() / "Dropbox" / "info.json", R"({"team":{"path":"/t"}})");
    // The first round passes no base at all. The second uses bare as both home and appdata, so it
    // meets the directory and the object that names only "team".
    for (auto [h, a] :
         {std::pair<std::optional<fs::path>, std::optional<fs::path>>{std::nullopt, std::nullopt},
          {bare.path(), bare.path()}}) {
        auto none = backup_folder::dropbox_folders(h, a, std::nullopt);
        ASSERT_TRUE(none) << none.error().message();
        EXPECT_TRUE(none->empty());
    }
}

TEST(DropboxFolders, TheFirstBadCandidateEndsTheSearch) {
    struct Case {
        std::string text, error;
    };
    // The last case repeats the key "personal", and this is refused as not being JSON rather than
    // one of the two paths being picked.
    const Case cases[] = {
        {"{\"personal\":", "info.json is not JSON: "},
        {R"({"personal":{"path":7}})", "info.json has no path for personal"},
        {R"({"personal":{"path":"/p"},"business":"/b"})", "info.json has no path for business"},
        {R"({"personal":{"path":"/p"},"personal":{"path":"/q"}})", "info.json is not JSON: "},
    };
    // The appdata file is good and is read first, yet a bad home file fails the whole call: /first
    // is not returned as a partial result.
    for (const Case &c : cases) {
        TempDir home, appdata;
        write(appdata.path() / "Dropbox" / "info.json", R"({"personal":{"path":"/first"}})");
        write(home.path() / ".dropbox" / "info.json", c.text);
        auto found = backup_folder::dropbox_folders(home.path(), appdata.path(), std::nullopt);
        ASSERT_FALSE(found) << c.text;
        EXPECT_EQ(found.error().kind(), backup_folder::BackupFolderError::Kind::Dropbox);
        EXPECT_TRUE(
            found.error().message().starts_with("the Dropbox folder could not be read: " + c.error))
            << found.error().message();
    }
}

TEST(DropboxPlaces, ReadTheEnvironmentsFoldersAndNameEachKind) {
    TempDir home, appdata;
    write(home.path() / ".dropbox" / "info.json", R"({"business":{"path":"/work box"}})");
    write(appdata.path() / "Dropbox" / "info.json", R"({"personal":{"path":"/mine"}})");
    const char *old_home = std::getenv("HOME");
    // The value is copied because a later setenv may invalidate the pointer getenv returned.
    const std::string saved = old_home ? old_home : "";
    ::setenv("HOME", home.path().c_str(), 1);
    ::setenv("APPDATA", appdata.path().c_str(), 1);
    ::unsetenv("LOCALAPPDATA");
    auto places = commands::dropbox_places();
    ::unsetenv("APPDATA");
    // Both calls run and HOME is put back before any assertion, since a failing ASSERT returns at
    // once and would leave the changed HOME to later tests. Without APPDATA only the home file
    // remains, hence one business place.
    auto home_only = commands::dropbox_places();
    if (old_home)
        ::setenv("HOME", saved.c_str(), 1);
    else
        ::unsetenv("HOME");
    ASSERT_TRUE(places) << places.error().message();
    ASSERT_EQ(places->size(), 2u);
    EXPECT_EQ((*places)[0].id, "dropbox:personal");
    EXPECT_EQ((*places)[0].name, "Dropbox \u00b7 Personal");
    EXPECT_EQ((*places)[0].folder, fs::path("/mine"));
    EXPECT_EQ((*places)[0].kind, "personal");
    EXPECT_EQ((*places)[1].id, "dropbox:business");
    EXPECT_EQ((*places)[1].name, "Dropbox \u00b7 Business");
    EXPECT_EQ((*places)[1].folder, fs::path("/work box"));
    ASSERT_TRUE(home_only) << home_only.error().message();
    ASSERT_EQ(home_only->size(), 1u);
    EXPECT_EQ((*home_only)[0].kind, "business");
}

} // namespace
