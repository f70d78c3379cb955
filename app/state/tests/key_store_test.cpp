// The store key in a real Secret Service (gnome-keyring on a private bus), and without one.
#include "app/state/key_store.h"
#include "app/state/state.h"
#include "app/testing/secret_service.h"
#include "core/testing/test_support.h"
#include "desktop/tests/services/support/services_env.h"

#include <gtest/gtest.h>

namespace {

using test_support::TempDir;

TEST(OsKeyStore, WithoutASecretServiceSaysWhatItNeeds) {
    desktop_test::session_bus(); // a bus of its own with nothing on it
    if (desktop_test::name_has_owner("org.freedesktop.secrets"))
        GTEST_SKIP() << "an earlier test of this process started a Secret Service on its bus";
    state::OsKeyStore keys;
    auto got = keys.get();
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().starts_with("the OS key store could not be opened for the store key: "))
        << got.error();
    EXPECT_TRUE(
        got.error().ends_with(". On Linux this needs an unlocked Secret Service (GNOME "
                              "Keyring or KWallet); quendal never keeps the key in a file."))
        << got.error();
    auto set = keys.set(crypto::Secret(32, 1));
    ASSERT_FALSE(set);
    EXPECT_TRUE(
        set.error().starts_with("the OS key store could not be opened for the store key: "));
    EXPECT_EQ(set.error().find("On Linux"), std::string::npos) << set.error();

    TempDir dir;
    auto state = state::AppState::open_with(dir.path(), keys);
    EXPECT_FALSE(state->account->inner.client.has_value());
    EXPECT_EQ(state->account->inner.store_failure, got.error());
}

TEST(OsKeyStore, TheStoreKeyItemAcrossStarts) {
    // The service runs for the rest of the process, its key rings in a folder that stays.
    static TempDir service_home;
    std::string started = app_test::start_secret_service(service_home.path() / "home");
    TempDir dir;
    ASSERT_EQ(started, "");
    state::OsKeyStore keys;
    auto profile = dir.path() / "profile";

    // First start: a new 32-byte item and a new store.
    auto first = state::AppState::open_with(profile, keys);
    ASSERT_TRUE(first->account->inner.client.has_value())
        << first->account->inner.store_failure.value_or("");
    auto item = app_test::lookup_secret("quendal", "store-key");
    EXPECT_EQ(item.size(), 32u);
    EXPECT_TRUE(std::filesystem::exists(profile / "store.db"));
    auto got = keys.get();
    ASSERT_TRUE(got && *got) << (got ? "no item" : got.error());
    EXPECT_EQ(std::vector<std::uint8_t>((*got)->begin(), (*got)->end()), item);
    first.reset();

    // Second start: both reopen.
    auto second = state::AppState::open_with(profile, keys);
    ASSERT_TRUE(second->account->inner.client.has_value())
        << second->account->inner.store_failure.value_or("");
    EXPECT_EQ(app_test::lookup_secret("quendal", "store-key"), item);
    second.reset();

    // The item removed: the store stays closed with the sentence, and no new key is made.
    ASSERT_EQ(app_test::clear_secret("quendal", "store-key"), "");
    auto got_none = keys.get();
    ASSERT_TRUE(got_none);
    EXPECT_FALSE(*got_none);
    auto removed = state::AppState::open_with(profile, keys);
    EXPECT_FALSE(removed->account->inner.client.has_value());
    EXPECT_EQ(removed->account->inner.store_failure,
              "the store key is missing from the OS key store; the local store cannot be opened");
    EXPECT_TRUE(app_test::lookup_secret("quendal", "store-key").empty());

    // A secret of the wrong length.
    ASSERT_EQ(app_test::store_secret("quendal", "store-key", std::vector<std::uint8_t>(16, 5)), "");
    auto short_key = state::AppState::open_with(profile, keys);
    EXPECT_FALSE(short_key->account->inner.client.has_value());
    EXPECT_EQ(short_key->account->inner.store_failure,
              "the store key in the OS key store is 16 bytes, not 32");

    // The right key put back opens the store again.
    ASSERT_EQ(app_test::store_secret("quendal", "store-key", item), "");
    auto back = state::AppState::open_with(profile, keys);
    EXPECT_TRUE(back->account->inner.client.has_value())
        << back->account->inner.store_failure.value_or("");
}

TEST(OsKeyStore, EachProfileKeepsItsOwnKeyWhateverAnotherDoes) {
    static TempDir service_home;
    ASSERT_EQ(app_test::start_secret_service(service_home.path() / "home"), "");
    TempDir dir;
    auto opens = [](const std::filesystem::path &profile) {
        auto keys = state::OsKeyStore::for_profile(profile);
        auto state = state::AppState::open_with(profile, keys);
        return state->account->inner.store_failure.value_or("opened");
    };
    const auto ann = dir.path() / "ann", bob = dir.path() / "bob";
    ASSERT_EQ(opens(ann), "opened");
    ASSERT_EQ(opens(bob), "opened");
    auto ann_key = state::OsKeyStore::for_profile(ann).get();
    auto bob_key = state::OsKeyStore::for_profile(bob).get();
    ASSERT_TRUE(ann_key && *ann_key && bob_key && *bob_key);
    EXPECT_NE(**ann_key, **bob_key);

    // Bob deletes his account, which puts a fresh key in place of his: Ann's store still opens.
    auto bob_keys = state::OsKeyStore::for_profile(bob);
    ASSERT_TRUE(bob_keys.set(crypto::Secret(32, 7)));
    EXPECT_EQ(opens(ann), "opened");
    // His copy removed: his item and its name go, Ann's stays.
    std::filesystem::remove(bob / "store.db");
    ASSERT_TRUE(bob_keys.remove());
    EXPECT_EQ(state::store_key_item(bob, false).value(), std::nullopt);
    EXPECT_EQ(bob_keys.get().value(), std::nullopt);
    EXPECT_EQ(opens(ann), "opened");

    // A moved profile folder keeps its key.
    const auto moved = dir.path() / "ann-moved";
    std::filesystem::rename(ann, moved);
    EXPECT_EQ(opens(moved), "opened");

    // A store from before profiles had their own item takes that item over; the item stays
    // for the others, and a new profile does not get it.
    ASSERT_EQ(app_test::clear_secret("quendal", "store-key"), "");
    state::OsKeyStore shared;
    const auto old = dir.path() / "old";
    ASSERT_EQ(state::AppState::open_with(old, shared)->account->inner.store_failure.value_or(""),
              "");
    auto shared_key = shared.get();
    ASSERT_TRUE(shared_key && *shared_key);
    EXPECT_EQ(opens(old), "opened");
    auto taken = state::OsKeyStore::for_profile(old).get();
    ASSERT_TRUE(taken && *taken);
    EXPECT_EQ(**taken, **shared_key);
    auto name = state::store_key_item(old, false);
    ASSERT_TRUE(name && *name);
    EXPECT_EQ(shared.get().value(), *shared_key);
    const auto fresh = dir.path() / "fresh";
    EXPECT_EQ(opens(fresh), "opened");
    auto fresh_key = state::OsKeyStore::for_profile(fresh).get();
    ASSERT_TRUE(fresh_key && *fresh_key);
    EXPECT_NE(**fresh_key, **shared_key);
}

} // namespace
