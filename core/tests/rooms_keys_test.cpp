/*
 * Checks the reads of the account key, the own identity and the pinned keys of other people
 * against a real store in a temporary directory. Each store test opens a fresh store, writes rows
 * with plain SQL and reads them back through the `rooms` functions, so the reads are tested apart
 * from any code that writes these tables. The reads give a result holding an optional: a failed
 * result is a database error, and an empty optional means there is nothing to return. The key pair
 * check needs no store and is fed built JSON texts.
 */
#include "core/src/rooms_keys.h"

#include "core/src/store.h"
#include "core/tests/test_support.h"

#include <gtest/gtest.h>

namespace {

using store::Store;
using store::StoreError;
using test_support::TempDir;

// Builds a JSON list of `n` counting byte values: numbers(1, 3) gives "[1,2,3]". The cast wraps
// past 255, so each value stays a valid byte whatever the start and length.
std::string numbers(std::uint8_t from, std::size_t n) {
    std::string out = "[";
    for (std::size_t i = 0; i < n; ++i)
        out += (i ? "," : "") + std::to_string(static_cast<std::uint8_t>(from + i));
    return out + "]";
}

// The three parts go in as raw JSON, which lets a case pass a broken list or a number. That is why
// `scheme` must bring its own quotes.
std::string key_pair_text(const std::string &priv, const std::string &pub,
                          const std::string &scheme = "\"ED25519\"") {
    return "{\"private\":" + priv + ",\"public\":" + pub + ",\"signature_scheme\":" + scheme + "}";
}

std::vector<std::uint8_t> bytes_of(const std::string &s) {
    return {s.begin(), s.end()};
}

// gtest's `ASSERT_` macros return without a value and so cannot be used in a function that returns
// a store; hence `EXPECT_TRUE`.
Store new_store(const TempDir &dir) {
    auto s = Store::open(dir / "store.db", test_support::key(), false);
    EXPECT_TRUE(s) << s.error().message();
    return std::move(*s);
}

TEST(AccountKey, ExportGivesTheStoredBytesOrSaysThereAreNone) {
    TempDir dir;
    auto s = new_store(dir);
    auto none = s.export_account_key();
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "store: this store has no account key");
    // One star unwraps the result and leaves the optional. A missing row is a successful read
    // here, though the export above treats it as an error.
    EXPECT_EQ(*rooms::account_key_public_in(s.conn()), std::nullopt);

    auto text = key_pair_text(numbers(1, 32), numbers(100, 32));
    std::vector<std::uint8_t> pub;
    for (int i = 0; i < 32; ++i)
        pub.push_back(static_cast<std::uint8_t>(100 + i));
    ASSERT_TRUE(s.conn().run("INSERT INTO account_key (id, key_pair, public) VALUES (1, ?1, ?2)",
                             bytes_of(text), pub));
    auto exported = s.export_account_key();
    ASSERT_TRUE(exported) << exported.error().message();
    // Comparing the whole text shows that the export hands back the stored bytes and does not
    // write the JSON anew.
    EXPECT_EQ(std::string(exported->begin(), exported->end()), text);
    EXPECT_EQ(**rooms::account_key_public_in(s.conn()), pub);

    auto checked = rooms::check_account_key(*exported);
    ASSERT_TRUE(checked) << checked.error().message();
    // The check reads the public key out of the JSON list, so it must give the same 32 bytes, 100
    // to 131, that were stored in the separate column.
    EXPECT_EQ(checked->public_key, pub);
    EXPECT_EQ(std::string(checked->key_pair.begin(), checked->key_pair.end()), text);
}

TEST(AccountKey, CheckRefusesWhatIsNotAnEd25519KeyPair) {
    const auto priv = numbers(1, 32), pub = numbers(50, 32);
    struct Case {
        std::string input, error;
    };
    // Each case breaks one thing. Lists of 31 and 33 values test the length. "[256," joined to
    // numbers(0, 31) without its bracket has exactly 32 values, so only the range can be at fault,
    // and "[-1," does the same below zero. Known schemes other than Ed25519 get a different
    // message from unknown names, and the lower-case name counts as unknown.
    const Case cases[] = {
        {"", "store: not an account key: "},
        {"not json", "store: not an account key: "},
        {"[1,2]", "store: not an account key: a key pair is a JSON object"},
        {"{\"public\":" + pub + ",\"signature_scheme\":\"ED25519\"}",
         "store: not an account key: missing member \"private\""},
        {key_pair_text(numbers(1, 31), pub),
         "store: not an account key: \"private\" is not a list of 32 byte values"},
        {key_pair_text(priv, numbers(0, 33)),
         "store: not an account key: \"public\" is not a list of 32 byte values"},
        {key_pair_text(priv, "[256," + numbers(0, 31).substr(1)),
         "store: not an account key: \"public\" is not a list of 32 byte values"},
        {key_pair_text(priv, "[-1," + numbers(0, 31).substr(1)),
         "store: not an account key: \"public\" is not a list of 32 byte values"},
        {key_pair_text(priv, pub, "7"),
         "store: not an account key: \"signature_scheme\" is not a text"},
        {key_pair_text(priv, pub, "\"ED448\""), "store: not an Ed25519 account key"},
        {key_pair_text(priv, pub, "\"ECDSA_SECP256R1_SHA256\""),
         "store: not an Ed25519 account key"},
        {key_pair_text(priv, pub, "\"ed25519\""),
         "store: not an account key: unknown signature scheme \"ed25519\""},
        {"{\"private\":" + priv + ",\"public\":" + pub + ",\"public\":" + pub +
             ",\"signature_scheme\":\"ED25519\"}",
         "store: not an account key: duplicate key \"public\""},
    };
    for (const auto &c : cases) {
        auto r = rooms::check_account_key(bytes_of(c.input));
        ASSERT_FALSE(r) << c.input;
        EXPECT_EQ(r.error().kind(), StoreError::Kind::Db);
        // JSON syntax errors carry the reader's own wording after the prefix.
        EXPECT_TRUE(r.error().message().starts_with(c.error))
            << c.input << " gave " << r.error().message();
        // A listed text ending in ": " is only a prefix; any other must be the whole message.
        if (!c.error.ends_with(": ")) {
            EXPECT_EQ(r.error().message(), c.error) << c.input;
        }
    }
}

TEST(OwnIdentity, ReadsTheSingleRowOrNone) {
    TempDir dir;
    auto s = new_store(dir);
    EXPECT_EQ(*rooms::identity_in(s.conn()), std::nullopt);
    const std::vector<std::uint8_t> sig(32, 7);
    ASSERT_TRUE(
        s.conn().run("INSERT INTO own_identity (id, identity, signature_key) VALUES (1, ?1, ?2)",
                     "p1/laptop", sig));
    auto id = rooms::identity_in(s.conn());
    // The first test is for a read that worked, the second for a row that was found.
    ASSERT_TRUE(id && *id);
    EXPECT_EQ((*id)->identity, "p1/laptop");
    EXPECT_EQ((*id)->signature_key, sig);
}

TEST(PersonKeys, PinnedKeyAndNickname) {
    TempDir dir;
    auto s = new_store(dir);
    auto &c = s.conn();
    const std::vector<std::uint8_t> k1(32, 1), k2(32, 2);
    ASSERT_TRUE(c.run("INSERT INTO person_keys (person, account_key, first_seen, nickname) VALUES "
                      "('alice', ?1, 1, 'alice.123'), ('bob', ?2, 2, NULL)",
                      k1, k2));
    // Two stars unwrap the result and then the optional, so the person must exist here.
    EXPECT_EQ(**rooms::person_account_key_in(c, "alice"), k1);
    EXPECT_EQ(**rooms::person_account_key_in(c, "bob"), k2);
    EXPECT_EQ(*rooms::person_account_key_in(c, "carol"), std::nullopt);
    EXPECT_EQ(*rooms::person_nickname_in(c, "alice"), "alice.123");
    // A person with a NULL nickname and a person without a row look the same to the caller.
    EXPECT_EQ(*rooms::person_nickname_in(c, "bob"), std::nullopt);
    EXPECT_EQ(*rooms::person_nickname_in(c, "carol"), std::nullopt);
    // Person ids are compared exactly.
    EXPECT_EQ(*rooms::person_nickname_in(c, "Alice"), std::nullopt);
}

TEST(PersonKeys, FailedReadsAreDbErrors) {
    TempDir dir;
    auto s = new_store(dir);
    auto &c = s.conn();
    // Dropping the table makes the query itself fail, which must come back as an error and not as
    // an unknown person.
    ASSERT_TRUE(c.exec("DROP TABLE person_keys"));
    auto key = rooms::person_account_key_in(c, "alice");
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().message(), "store: no such table: person_keys");
    EXPECT_FALSE(rooms::person_nickname_in(c, "alice"));
}

} // namespace
