#include "core/files/keep.h"
#include "core/records/quoted.h"
#include "core/testing/test_support.h"

#include <gtest/gtest.h>

namespace {

TEST(KeptPath, NameAndPlace) {
    test_support::TempDir dir;
    auto s = store::Store::open(dir / "store.db", test_support::key(), false);
    ASSERT_TRUE(s) << s.error().message();
    // SHA-256("abc") begins ba7816bf8f01cfea414140de5dae2223.
    EXPECT_EQ(keep::kept_name("abc"), "ba7816bf8f01cfea414140de5dae2223");
    auto p = keep::kept_path(*s, "Room_1-a", "abc");
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(*p, dir.path() / "files" / "Room_1-a" / "ba7816bf8f01cfea414140de5dae2223");
    EXPECT_FALSE(std::filesystem::exists(dir / "files"));
}

TEST(KeptPath, RefusesRoomIdsThatAreNotNames) {
    test_support::TempDir dir;
    auto s = store::Store::open(dir / "store.db", test_support::key(), false);
    ASSERT_TRUE(s);
    for (std::string room :
         std::vector<std::string>{"", "..", "a/b", "a b", "r\xc3\xa9", std::string("a\0b", 3)}) {
        auto p = keep::kept_path(*s, room, "ref");
        ASSERT_FALSE(p) << room;
        EXPECT_EQ(p.error().kind(), store::StoreError::Kind::Db);
        EXPECT_EQ(p.error().text(),
                  quoted::quote(room) + " is not a room id; refusing to keep files for it");
    }
}

} // namespace
