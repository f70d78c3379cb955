/*
 * Sealed account settings are passed by hand between test stores: seal_setting on one device gives
 * bytes, take_setting on another gets them with a version number, and the tests check the result
 * code, the readers and the table rows. Sealing also writes the setting to the sealer's own store,
 * so its counter moves on there too. The fixture gives two devices one account key and the third
 * device another, which decides whose bodies open. The remaining tests use a device without a key,
 * to check the errors this gives and the reads that work all the same.
 */
#include "core/store/settings.h"
#include "core/store/store.h"
#include "core/store/wallclock.h"
#include "core/testing/people_fixture.h"

#include <gtest/gtest.h>

namespace {

using account_fixture::key_text;
using account_fixture::public_key;
using people_fixture::ann;
using people_fixture::Device;
using store::SettingTaken;
using store::StoreError;

// Unwraps at once, so a mistyped literal fails here and not in a later comparison. The sorted form
// makes key order irrelevant when values are compared.
json::Sorted js(const char *text) {
    return json::parse_sorted(text).value();
}

// Two devices of Ann's account and one of Bob's.
struct Accounts : ::testing::Test {
    Device laptop, phone, other;
    void SetUp() override {
        // The clock is fixed before the devices are set up, so a time read during setup is the
        // same on all three.
        wallclock::set_clock_for_tests([] { return 1'700'000'000'000; });
        laptop.set_up(ann + "/laptop", key_text(1), public_key(1));
        // The phone holds the key exported from the laptop, as device linking carries it.
        auto exported = laptop.store.export_account_key().value();
        phone.set_up(ann + "/phone", std::vector<std::uint8_t>(exported.begin(), exported.end()),
                     public_key(1));
        other.set_up(people_fixture::bob + "/pc", key_text(2), public_key(2));
    }
    // An empty function removes the fixed clock, which would otherwise carry over into later tests
    // in the same process.
    void TearDown() override { wallclock::set_clock_for_tests({}); }
};

TEST_F(Accounts, SettingTravelsByCounter) {
    auto first = laptop.store.seal_setting("profile.name", js("\"Ann\"")).value();
    // Sealing the same name again replaces the row and raises its counter from 1 to 2, so the
    // table still holds one row.
    auto second = laptop.store.seal_setting("profile.name", js("\"Ann B\"")).value();
    EXPECT_EQ(*laptop.conn().query_int("SELECT counter FROM settings"), 2);

    // The phone has not seen counter 1. Taking counter 2 first shows that gaps are allowed and
    // that a setting need not arrive in order.
    EXPECT_EQ(phone.store.take_setting("profile.name", second, 5).value(), SettingTaken::Stored);
    EXPECT_EQ(phone.store.take_setting("profile.name", second, 6).value(), SettingTaken::Same);
    // Counter 1 loses to the stored counter 2, so the value stays "Ann B" even though version 9 is
    // higher than the versions noted before.
    EXPECT_EQ(phone.store.take_setting("profile.name", first, 9).value(), SettingTaken::Older);
    EXPECT_EQ(phone.store.setting("profile.name").value(), js("\"Ann B\""));
    EXPECT_EQ(phone.store.own_display_name().value(), "Ann B");
    EXPECT_EQ(*phone.conn().query_int("SELECT counter FROM settings"), 2);
    // Older still raises the relay version.
    EXPECT_EQ(phone.store.settings_after().value(), 9u);

    // The phone's next seal continues from the counter it took.
    auto third = phone.store.seal_setting("profile.name", js("\"A\"")).value();
    // The phone held counter 2 and sealed with 3. Had it started again at 1, the laptop would have
    // answered Older and kept its own value.
    EXPECT_EQ(laptop.store.take_setting("profile.name", third, 10).value(), SettingTaken::Stored);
    EXPECT_EQ(*laptop.conn().query_int("SELECT counter FROM settings"), 3);
}

// Both devices seal "n" for the first time, so both bodies carry counter 1. A different value at
// an equal counter is stored, and the same value again is Same. Each device therefore ends with
// the value the other one sealed.
TEST_F(Accounts, EqualCountersWithDifferentValuesEachStore) {
    auto a = laptop.store.seal_setting("n", js(R"({"b":1,"a":2})")).value();
    auto b = phone.store.seal_setting("n", js("[1]")).value();
    EXPECT_EQ(other.count("settings"), 0);
    EXPECT_EQ(laptop.store.take_setting("n", b, 1).value(), SettingTaken::Stored);
    EXPECT_EQ(laptop.store.setting("n").value(), js("[1]"));
    EXPECT_EQ(phone.store.take_setting("n", a, 1).value(), SettingTaken::Stored);
    EXPECT_EQ(phone.store.take_setting("n", a, 1).value(), SettingTaken::Same);
    // The text in the table has its keys sorted: sealed as b then a, stored as a then b.
    EXPECT_EQ(*phone.conn().query_text("SELECT value FROM settings"), R"({"a":2,"b":1})");
}

TEST_F(Accounts, RefusedSettingsWriteNothing) {
    auto good = laptop.store.seal_setting("x", js("1")).value();
    auto flipped = good;
    // Byte 20 lies behind the 12-byte nonce, inside the encrypted part, so one changed bit there
    // makes decryption fail.
    flipped[20] ^= 1;
    auto pair = settings::key_pair(key_text(1)).value();
    auto key = settings::settings_key(key_text(1)).value();
    // Seals any text under the account's own key and signature. The body then opens, and the
    // checks on the JSON inside it are reached.
    auto sealed_text = [&](const std::string &text) {
        return settings::seal_body(pair, key, text).value();
    };
    struct Case {
        std::vector<std::uint8_t> sealed;
        std::string error;
    };
    // The first three bodies fail before any JSON is read; 27 bytes is one short of a 12-byte
    // nonce plus a 16-byte tag. The rest open and fail on their content. The last time is 2^63,
    // one more than a signed 64-bit number holds. Sealing for these cases writes to the laptop's
    // and the other account's stores, so the phone's tables stay empty.
    const Case cases[] = {
        {other.store.seal_setting("x", js("1")).value(),
         "setting x: the body does not open (it is another account's setting, or its bytes "
         "changed)"},
        {flipped,
         "setting x: the body does not open (it is another account's setting, or its bytes "
         "changed)"},
        {std::vector<std::uint8_t>(good.begin(), good.begin() + 27),
         "setting x: the body is 27 bytes, too short to hold a nonce and a tag"},
        {laptop.store.seal_setting("y", js("1")).value(),
         "setting x: the body names another setting: y"},
        {sealed_text("nope"), "setting x: the setting is not JSON: "},
        {sealed_text(R"({"counter":1,"value":1,"at":1})"), "setting x: the setting has no name"},
        {sealed_text(R"({"name":"x","counter":-1,"value":1,"at":1})"),
         "setting x: the setting has no whole number counter"},
        {sealed_text(R"({"name":"x","counter":1.5,"value":1,"at":1})"),
         "setting x: the setting has no whole number counter"},
        {sealed_text(R"({"name":"x","counter":1,"at":1})"), "setting x: the setting has no value"},
        {sealed_text(R"({"name":"x","counter":1,"value":1,"at":9223372036854775808})"),
         "setting x: the setting has no time"},
    };
    for (const auto &c : cases) {
        auto r = phone.store.take_setting("x", c.sealed, 50);
        ASSERT_FALSE(r) << c.error;
        EXPECT_EQ(r.error().kind(), StoreError::Kind::Refused);
        // Compared by prefix because the JSON error goes on with the parser's own words.
        EXPECT_TRUE(r.error().text().starts_with(c.error)) << r.error().text();
    }
    EXPECT_EQ(phone.count("settings"), 0);
    // A refused body must not move the sync version either: version 50 was offered ten times and
    // no row was made for it.
    EXPECT_EQ(phone.count("settings_sync"), 0);
    // A null value is a value.
    EXPECT_EQ(
        phone.store
            .take_setting("x", sealed_text(R"({"name":"x","counter":1,"value":null,"at":1})"), 3)
            .value(),
        SettingTaken::Stored);
    // A stored null reads back as a JSON null, which differs from the nullopt given for a missing
    // name.
    EXPECT_EQ(phone.store.setting("x").value(), json::Sorted(nullptr));
}

TEST(StoreSettings, WithoutAccountKey) {
    Device d;
    // The 40-byte bodies are long enough for a nonce and a tag, so their length cannot be the
    // cause of the error. Sealing and opening must both stop at the missing key.
    for (auto e : {d.store.seal_setting("x", json::Sorted(1)).error(),
                   d.store.take_setting("x", std::vector<std::uint8_t>(40), 1).error(),
                   d.store.seal_person_data(json::Sorted(1)).error(),
                   d.store.open_person_data(std::vector<std::uint8_t>(40)).error(),
                   d.store.require_account_key().error()})
        EXPECT_EQ(e, StoreError::db("this store has no account key"));
    EXPECT_EQ(d.count("settings"), 0);
}

TEST(StoreSettings, ReadsPrefixesAndVersions) {
    Device d;
    // Rows are written directly, without sealing, so no account key is needed. In an SQL LIKE
    // pattern "_" and "%" are wildcards, and these names show whether a prefix is taken literally:
    // "a_" must not find "axb", and "a%" must not find "aZc".
    for (auto [name, value] : {std::pair{"a_b", "1"},
                               {"axb", "2"},
                               {"a%c", "3"},
                               {"aZc", "4"},
                               {"A_bq", "5"},
                               {"b", "6"}})
        ASSERT_TRUE(settings::store_setting(d.conn(), name, 1, js(value), 1));
    auto names = [&](const char *prefix) {
        std::vector<std::string> out;
        auto found = d.store.settings_with_prefix(prefix).value();
        for (auto &[n, _] : found)
            out.push_back(n);
        return out;
    };
    // A prefix matches without regard to letter case, so "a_" also finds "A_bq".
    EXPECT_EQ(names("a_"), (std::vector<std::string>{"A_bq", "a_b"}));
    EXPECT_EQ(names("a%"), (std::vector<std::string>{"a%c"}));
    // An empty prefix gives all six names in byte order: "A" sorts before "a", and after "a" come
    // "%", "Z", "_" and "x".
    EXPECT_EQ(names(""), (std::vector<std::string>{"A_bq", "a%c", "aZc", "a_b", "axb", "b"}));
    EXPECT_EQ(d.store.setting("missing").value(), std::nullopt);

    EXPECT_EQ(d.store.settings_after().value(), 0u);
    ASSERT_TRUE(d.store.note_setting_version(9));
    // The noted version only goes up: 7 after 9 leaves 9.
    ASSERT_TRUE(d.store.note_setting_version(7));
    EXPECT_EQ(d.store.settings_after().value(), 9u);

    // Writes past the store's own code to leave text that is not JSON. Reading it must give an
    // error, not a missing value, and a prefix read that meets the row fails as a whole.
    ASSERT_TRUE(d.conn().run("UPDATE settings SET value = 'nope' WHERE name = 'b'"));
    auto damaged = d.store.setting("b");
    ASSERT_FALSE(damaged);
    EXPECT_TRUE(damaged.error().text().starts_with("the stored setting b is damaged: "));
    EXPECT_FALSE(d.store.settings_with_prefix("b"));
}

// Person data is sealed under the account key, so the phone with the same key opens it and the
// other account is refused.
TEST_F(Accounts, PersonDataOpensOnTheOtherDevice) {
    auto value = js(R"({"kind":"answer","at":5})");
    auto sealed = laptop.store.seal_person_data(value).value();
    EXPECT_EQ(phone.store.open_person_data(sealed).value(), value);
    EXPECT_TRUE(phone.store.require_account_key());
    auto foreign = other.store.open_person_data(sealed);
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error().kind(), StoreError::Kind::Refused);
}

TEST_F(Accounts, OwnNamesFromSettings) {
    // The store reads its own sealed setting at once, with no take_setting in between. One bad
    // entry does not spoil the others: r1 still gives its name, r3 is simply absent, and the
    // number under r2 is an error.
    ASSERT_TRUE(laptop.store.seal_setting("profile.rooms", js(R"({"r1":"Annie","r2":5})")));
    EXPECT_EQ(laptop.store.own_room_display_name("r1").value(), "Annie");
    EXPECT_EQ(laptop.store.own_room_display_name("r3").value(), std::nullopt);
    EXPECT_EQ(laptop.store.own_room_display_name("r2").error(),
              StoreError::db("the stored setting profile.rooms names r2 with something that is "
                             "not a name"));
    ASSERT_TRUE(laptop.store.seal_setting("profile.rooms", js("[]")));
    EXPECT_EQ(laptop.store.own_room_display_name("r1").error(),
              StoreError::db("the stored setting profile.rooms is not an object"));
    // No profile.name has been sealed yet, which is no name and not an error. The object sealed
    // next is an error.
    EXPECT_EQ(laptop.store.own_display_name().value(), std::nullopt);
    ASSERT_TRUE(laptop.store.seal_setting("profile.name", js("{}")));
    EXPECT_EQ(laptop.store.own_display_name().error(),
              StoreError::db("the stored setting profile.name is not a name"));
}

} // namespace
