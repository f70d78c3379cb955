// Model providers' keys in the Secret Service: first with no session bus at all, then against a
// real gnome-keyring on a private bus. The cases run in this order in one process.
#include "app/common/provider_keys.h"

#include "app/testing/secret_service.h"
#include "core/testing/test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

const std::string opened = "the OS key store could not be opened for this provider's key: ";

TEST(OsProviderKeys, WithoutASessionBusCannotBeOpened) {
    const char *before = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    const std::string saved = before ? before : "";
    test_support::TempDir dir;
    const std::string address = "unix:path=" + (dir / "no-bus").string();
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    agents::OsProviderKeys keys;
    auto got = keys.get("aaaaaaaaaaaa");
    auto set = keys.set("aaaaaaaaaaaa", "sk-1");
    auto removed = keys.remove("aaaaaaaaaaaa");
    if (before)
        setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1);
    else
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ASSERT_FALSE(got);
    ASSERT_FALSE(set);
    ASSERT_FALSE(removed);
    // The bus's socket does not exist: the client's own text follows the sentence.
    const std::string whole = opened + "Could not connect: No such file or directory";
    EXPECT_EQ(got.error(), whole);
    EXPECT_EQ(set.error(), whole);
    EXPECT_EQ(removed.error(), whole);
}

TEST(OsProviderKeys, SetReplaceGetRemove) {
    test_support::TempDir dir;
    ASSERT_EQ(app_test::start_secret_service(dir / "home"), "");
    agents::OsProviderKeys keys;

    // A provider that never had a key reads none and removes without error.
    EXPECT_EQ(keys.get("aaaaaaaaaaaa").value(), std::nullopt);
    EXPECT_TRUE(keys.remove("aaaaaaaaaaaa"));

    ASSERT_TRUE(keys.set("aaaaaaaaaaaa", "sk-first"));
    ASSERT_TRUE(keys.set("bbbbbbbbbbbb", "sk-other \xc3\xa9"));
    EXPECT_EQ(keys.get("aaaaaaaaaaaa").value(), "sk-first");
    // The entry is the one named by the service and the provider's user name.
    const std::string first = "sk-first";
    EXPECT_EQ(app_test::lookup_secret("quendal", "provider-aaaaaaaaaaaa"),
              std::vector<std::uint8_t>(first.begin(), first.end()));

    ASSERT_TRUE(keys.set("aaaaaaaaaaaa", "sk-second"));
    EXPECT_EQ(keys.get("aaaaaaaaaaaa").value(), "sk-second");
    EXPECT_EQ(keys.get("bbbbbbbbbbbb").value(), "sk-other \xc3\xa9");

    ASSERT_TRUE(keys.remove("aaaaaaaaaaaa"));
    EXPECT_EQ(keys.get("aaaaaaaaaaaa").value(), std::nullopt);
    EXPECT_TRUE(app_test::lookup_secret("quendal", "provider-aaaaaaaaaaaa").empty());
    EXPECT_TRUE(keys.remove("aaaaaaaaaaaa"));
    EXPECT_EQ(keys.get("bbbbbbbbbbbb").value(), "sk-other \xc3\xa9");
    // The store key's item is not a provider's.
    ASSERT_EQ(app_test::store_secret("quendal", "store-key", {1, 2}), "");
    EXPECT_EQ(keys.get("store-key").value(), std::nullopt);
}

} // namespace
