/*
 * Tests the key material a store keeps: the account key, the own identity with its signature key
 * pair, the keys pinned for people, and the vouches and connect proofs made from them. Stores are
 * opened fresh inside each test, so no state passes between tests. Rows are written through the
 * store's methods or by plain SQL and read back through Store and the rooms functions, which ties
 * the tests to table and column names too. Many lookups return a result around an optional: the
 * first star takes the success, the second the value, and an empty optional means absent, not
 * failed.
 */
#include "core/rooms/group.h"
#include "core/store/keys.h"

#include "core/records/connect.h"
#include "core/records/vouch.h"
#include "core/rooms/storage.h"
#include "core/store/store.h"
#include "core/testing/test_support.h"

#include <gtest/gtest.h>

namespace {

using store::Store;
using store::StoreError;
using test_support::TempDir;
using Bytes = std::vector<std::uint8_t>;

// Builds a JSON list of n consecutive byte values: numbers(1, 3) gives [1,2,3]. The cast keeps
// each entry within 0 to 255, so a run past 255 goes on at 0; the largest value used here is 131,
// from numbers(100, 32).
std::string numbers(std::uint8_t from, std::size_t n) {
    std::string out = "[";
    for (std::size_t i = 0; i < n; ++i)
        out += (i ? "," : "") + std::to_string(static_cast<std::uint8_t>(from + i));
    return out + "]";
}

// Pastes the three values in as raw JSON, so a text scheme has to bring its own quotes. That lets
// a case pass 7 to get a number where a text is expected, or a list of the wrong length.
std::string key_pair_text(const std::string &priv, const std::string &pub,
                          const std::string &scheme = "\"ED25519\"") {
    return "{\"private\":" + priv + ",\"public\":" + pub + ",\"signature_scheme\":" + scheme + "}";
}

// Copies the characters without a terminating zero; an empty string gives an empty vector.
std::vector<std::uint8_t> bytes_of(const std::string &s) {
    return {s.begin(), s.end()};
}

// The database file lies inside dir, so dir has to outlive the returned store. Callers declare the
// TempDir first, which makes the store the first of the two to be destroyed.
Store new_store(const TempDir &dir) {
    auto s = Store::open(dir / "store.db", test_support::key(), false);
    EXPECT_TRUE(s) << s.error().message();
    return std::move(*s);
}

// The halves are counting numbers and not a generated pair. The check passes them, so what is
// covered here is the form of the text and its unchanged way through the store.
TEST(AccountKey, ExportGivesTheStoredBytesOrSaysThereAreNone) {
    TempDir dir;
    auto s = new_store(dir);
    auto none = s.export_account_key();
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "store: this store has no account key");
    // Having no account key is an error for the export but a plain empty value for this lookup.
    EXPECT_EQ(*rooms::account_key_public_in(s.conn()), std::nullopt);

    auto text = key_pair_text(numbers(1, 32), numbers(100, 32));
    std::vector<std::uint8_t> pub;
    for (int i = 0; i < 32; ++i)
        pub.push_back(static_cast<std::uint8_t>(100 + i));
    // The public half is stored twice, inside the key pair text and in a column of its own. Both
    // are filled alike here, since the export is compared with the text and the lookup with the
    // column.
    ASSERT_TRUE(s.conn().run("INSERT INTO account_key (id, key_pair, public) VALUES (1, ?1, ?2)",
                             bytes_of(text), pub));
    auto exported = s.export_account_key();
    ASSERT_TRUE(exported) << exported.error().message();
    EXPECT_EQ(std::string(exported->begin(), exported->end()), text);
    EXPECT_EQ(**rooms::account_key_public_in(s.conn()), pub);

    // The check hands back the public half as bytes, 100 to 131, next to the untouched input text.
    auto checked = rooms::check_account_key(*exported);
    ASSERT_TRUE(checked) << checked.error().message();
    EXPECT_EQ(checked->public_key, pub);
    EXPECT_EQ(std::string(checked->key_pair.begin(), checked->key_pair.end()), text);
}

TEST(AccountKey, CheckRefusesWhatIsNotAnEd25519KeyPair) {
    const auto priv = numbers(1, 32), pub = numbers(50, 32);
    struct Case {
        // An error that ends in a colon and a space is only the start of the message; other
        // entries are the whole message.
        std::string input, error;
    };
    // Each case breaks one thing and leaves the rest valid. In the range cases substr(1) drops the
    // opening bracket of numbers(0, 31), so 256 or -1 plus the 31 values 0 to 30 make 32 entries:
    // the length is right and only the one value is out of range. ED448 and the ECDSA name are
    // known schemes refused as not Ed25519, while the lower-case ed25519 is unknown, so scheme
    // names are case-sensitive.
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
        // Bad input is reported with the same kind as a database failure; callers can tell the two
        // apart only by the message.
        EXPECT_EQ(r.error().kind(), StoreError::Kind::Db);
        // JSON syntax errors carry the reader's own wording after the prefix.
        EXPECT_TRUE(r.error().message().starts_with(c.error))
            << c.input << " gave " << r.error().message();
        // The empty input and "not json" are the two prefix-only entries. For the others the start
        // alone would let extra text at the end slip through, so the full message is compared.
        if (!c.error.ends_with(": ")) {
            EXPECT_EQ(r.error().message(), c.error) << c.input;
        }
    }
}

// The row is planted without any key pair beside it, which shows that identity_in reads the row
// alone and does not look for the private half.
TEST(OwnIdentity, ReadsTheSingleRowOrNone) {
    TempDir dir;
    auto s = new_store(dir);
    EXPECT_EQ(*rooms::identity_in(s.conn()), std::nullopt);
    const std::vector<std::uint8_t> sig(32, 7);
    ASSERT_TRUE(
        s.conn().run("INSERT INTO own_identity (id, identity, signature_key) VALUES (1, ?1, ?2)",
                     "p1/laptop", sig));
    auto id = rooms::identity_in(s.conn());
    // Tests the result first and the optional second; the accesses below need both to hold.
    ASSERT_TRUE(id && *id);
    EXPECT_EQ((*id)->identity, "p1/laptop");
    EXPECT_EQ((*id)->signature_key, sig);
}

TEST(PersonKeys, PinnedKeyAndNickname) {
    TempDir dir;
    auto s = new_store(dir);
    auto &c = s.conn();
    const std::vector<std::uint8_t> k1(32, 1), k2(32, 2);
    // Bob's row has a NULL nickname and carol has no row. The nickname lookup gives an empty value
    // for both, so only the account key lookup tells a pinned person without a nickname from an
    // unknown one.
    ASSERT_TRUE(c.run("INSERT INTO person_keys (person, account_key, first_seen, nickname) VALUES "
                      "('alice', ?1, 1, 'alice.123'), ('bob', ?2, 2, NULL)",
                      k1, k2));
    EXPECT_EQ(**rooms::person_account_key_in(c, "alice"), k1);
    EXPECT_EQ(**rooms::person_account_key_in(c, "bob"), k2);
    EXPECT_EQ(*rooms::person_account_key_in(c, "carol"), std::nullopt);
    EXPECT_EQ(*rooms::person_nickname_in(c, "alice"), "alice.123");
    EXPECT_EQ(*rooms::person_nickname_in(c, "bob"), std::nullopt);
    EXPECT_EQ(*rooms::person_nickname_in(c, "carol"), std::nullopt);
    // Person ids are compared exactly.
    EXPECT_EQ(*rooms::person_nickname_in(c, "Alice"), std::nullopt);
}

TEST(PersonKeys, FailedReadsAreDbErrors) {
    TempDir dir;
    auto s = new_store(dir);
    auto &c = s.conn();
    // With the table gone each read fails in the database. That must come out as an error: an
    // empty optional would make a broken store look like one where alice was not pinned yet.
    ASSERT_TRUE(c.exec("DROP TABLE person_keys"));
    auto key = rooms::person_account_key_in(c, "alice");
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().message(), "store: no such table: person_keys");
    EXPECT_FALSE(rooms::person_nickname_in(c, "alice"));
}

// Parses a stored key pair and returns its public half. When parsing fails it records a test
// failure and returns an empty list, which cannot equal a 32-byte key, so the caller's comparison
// fails as well.
Bytes public_in(const std::vector<std::uint8_t> &stored) {
    auto pair = rooms::read_key_pair(stored);
    EXPECT_TRUE(pair) << pair.error();
    return pair ? pair->public_key : Bytes{};
}

// The fallback of -1 covers a query that yields no number. No count can be -1, so it never passes
// for a real result.
std::int64_t count(db::Connection &c, const std::string &sql) {
    return c.query_int(sql)->value_or(-1);
}

// The value returned by create_identity is the public signature key. The test follows it to the
// places that must agree on it: the identity row, the MLS key table and the result of rooms::me.
TEST(OwnIdentity, CreatedOnceWithItsKeyPairInTheMlsStorage) {
    TempDir dir;
    auto s = new_store(dir);
    auto sig = s.create_identity("alice/laptop");
    ASSERT_TRUE(sig) << sig.error().message();
    EXPECT_EQ(sig->size(), 32u);
    auto id = s.identity();
    ASSERT_TRUE(id && *id);
    EXPECT_EQ((*id)->first, "alice/laptop");
    EXPECT_EQ((*id)->second, *sig);

    // The key pair is kept in the MLS storage in the stored key pair form.
    auto stored =
        s.conn().query("SELECT key_pair FROM mls_signature_keys WHERE public_key = ?1", *sig);
    // The statement has to be stepped onto its row before blob(0) can be read; a false step would
    // mean no pair is stored under this public key.
    ASSERT_TRUE(stored && *stored->step());
    EXPECT_EQ(public_in(stored->blob(0)), *sig);
    auto me = rooms::me(s.conn());
    ASSERT_TRUE(me) << me.error().message();
    EXPECT_EQ(me->key.public_key, *sig);
    EXPECT_EQ(rooms::identity_of(me->credential), "alice/laptop");
    // Without an account key nothing is pinned.
    EXPECT_EQ(count(s.conn(), "SELECT count(*) FROM person_keys"), 0);

    // The second attempt uses another device name and is still refused. The count of 1 shows that
    // no extra key pair was left behind by the refused call.
    auto again = s.create_identity("alice/desk");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "store: this store already has an identity");
    EXPECT_EQ((*s.identity())->first, "alice/laptop");
    EXPECT_EQ(count(s.conn(), "SELECT count(*) FROM mls_signature_keys"), 1);
    EXPECT_EQ(rooms::me(s.conn())->key.public_key, *sig);
}

// Pinning the own person takes both the person's name, "alice" out of "alice/laptop", and the
// account key. Neither is enough alone, so the step that completes the two has to write the pin,
// in either order.
TEST(OwnIdentity, WhicheverComesSecondPinsTheOwnAccountKey) {
    TempDir d1, d2;
    auto key_first = new_store(d1);
    auto pub = key_first.create_account_key();
    ASSERT_TRUE(pub) << pub.error().message();
    // The account key exists, but with no identity there is no person to pin it to yet.
    EXPECT_EQ(count(key_first.conn(), "SELECT count(*) FROM person_keys"), 0);
    ASSERT_TRUE(key_first.create_identity("alice/laptop"));
    EXPECT_EQ(**key_first.person_account_key("alice"), *pub);
    EXPECT_EQ(*key_first.person_nickname("alice"), std::nullopt);

    // The opposite order, with the key imported instead of created. It is the same key as in the
    // first store, so the pin must equal pub again.
    auto identity_first = new_store(d2);
    ASSERT_TRUE(identity_first.create_identity("alice/desk"));
    ASSERT_TRUE(identity_first.import_account_key(*key_first.export_account_key()));
    EXPECT_EQ(**identity_first.person_account_key("alice"), *pub);
}

// Creation writes an identity row and a key pair and also pins the own key. A refusal of the pin
// must undo the others, or the store would be left with half an identity.
TEST(OwnIdentity, AFailedCreationLeavesNeitherRowNorKeyPair) {
    TempDir dir;
    auto s = new_store(dir);
    ASSERT_TRUE(s.create_account_key());
    // The own person is pinned with another key, so the pin of the new identity is refused.
    ASSERT_TRUE(s.pin_person_key("alice", Bytes(32, 9), std::nullopt));
    auto r = s.create_identity("alice/laptop");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "store: alice's account key changed; not trusted");
    // The reads below use the same connection and would see uncommitted changes too. Only with no
    // transaction open do they show what the store really keeps.
    EXPECT_FALSE(s.conn().in_transaction());
    EXPECT_EQ(*s.identity(), std::nullopt);
    EXPECT_EQ(count(s.conn(), "SELECT count(*) FROM mls_signature_keys"), 0);
}

// Moves one account key from store a to store b and uses it in both. Exported text must stay
// identical byte for byte, and a vouch made in b must verify against the public key that a
// returned.
TEST(AccountKey, ExportImportsIntoAnotherStoreByteForByteAndVouchesVerifyThere) {
    TempDir d1, d2;
    auto a = new_store(d1);
    auto pub = a.create_account_key();
    ASSERT_TRUE(pub) << pub.error().message();
    auto exported = a.export_account_key();
    ASSERT_TRUE(exported);
    EXPECT_EQ(public_in({exported->begin(), exported->end()}), *pub);
    auto checked = rooms::check_account_key(*exported);
    ASSERT_TRUE(checked) << checked.error().message();
    EXPECT_EQ(checked->public_key, *pub);

    auto b = new_store(d2);
    ASSERT_TRUE(b.import_account_key(*exported));
    EXPECT_EQ(*b.export_account_key(), *exported);
    EXPECT_EQ(**b.account_key_public(), *pub);

    // Only the public half of the device key is kept, since that is all a vouch covers.
    const Bytes device_key = crypto::ed25519_generate().public_key;
    auto from_b = b.vouch(device_key);
    ASSERT_TRUE(from_b) << from_b.error().message();
    EXPECT_EQ(*from_b, *a.vouch(device_key)); // Ed25519 is deterministic
    // The device vouch was made from the key alone, without naming a device, and is checked here
    // for the person's device "alice/desk".
    EXPECT_TRUE(vouch::verify_for("alice/desk", *pub, device_key, *from_b));
    // A device vouch does not pass for an agent identity of the same person and key.
    EXPECT_FALSE(vouch::verify_for("alice/agent.0123456789ab.desk", *pub, device_key, *from_b));

    // An agent vouch is given the agent's full identity and verifies for it. The separation works
    // both ways: it does not pass for a device of the same person, even with the same keys.
    auto agent = b.vouch_agent("alice/agent.0123456789ab.desk", device_key);
    ASSERT_TRUE(agent) << agent.error().message();
    EXPECT_TRUE(vouch::verify_for("alice/agent.0123456789ab.desk", *pub, device_key, *agent));
    EXPECT_FALSE(vouch::verify_for("alice/desk", *pub, device_key, *agent));
    auto device_as_agent = b.vouch_agent("alice/desk", device_key);
    ASSERT_FALSE(device_as_agent);
    EXPECT_EQ(device_as_agent.error().message(),
              "store: \"alice/desk\" is a device, not an agent identity");

    // The same key again passes and changes nothing; another key is refused.
    auto before = b.export_account_key();
    ASSERT_TRUE(b.import_account_key(*exported));
    EXPECT_EQ(*b.export_account_key(), *before);
    TempDir d3;
    // A third store supplies a valid key that differs from b's. Import and creation must both be
    // refused in b, and the export must still equal the one taken before.
    auto c = new_store(d3);
    ASSERT_TRUE(c.create_account_key());
    auto second = b.import_account_key(*c.export_account_key());
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(), "store: this store already has an account key");
    EXPECT_EQ(*b.export_account_key(), *before);
    auto second_made = b.create_account_key();
    ASSERT_FALSE(second_made);
    EXPECT_EQ(second_made.error().message(), "store: this store already has an account key");
}

// Calls the rooms function directly on the connection. It accepts the same key again, as Store's
// import does, but words the refusal of another key differently, as a history that belongs to
// someone else.
TEST(AccountKey, ImportInIsIdempotentForTheSameKeyAndRefusesAnother) {
    TempDir d1, d2;
    auto a = new_store(d1);
    auto b = new_store(d2);
    ASSERT_TRUE(a.create_account_key());
    ASSERT_TRUE(b.create_account_key());
    auto mine = *a.export_account_key();
    ASSERT_TRUE(a.create_identity("alice/laptop"));
    // Creating the identity had already pinned the own key. With the pins removed, the lookup
    // below can succeed only if the repeated import writes the pin again, although the account key
    // itself was already there.
    ASSERT_TRUE(a.conn().exec("DELETE FROM person_keys"));

    ASSERT_TRUE(rooms::import_account_key_in(a.conn(), mine));
    EXPECT_EQ(*a.export_account_key(), mine);
    EXPECT_EQ(**a.person_account_key("alice"), public_in({mine.begin(), mine.end()}));

    auto other = rooms::import_account_key_in(a.conn(), *b.export_account_key());
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().message(), "store: this history belongs to another account key");
    EXPECT_EQ(*a.export_account_key(), mine);

    // The text is no key pair either, but the key already present decides the message. The ED448
    // case therefore needs a store without a key to reach the check of the scheme.
    auto bad = a.import_account_key(bytes_of("{}"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "store: this store already has an account key");
    TempDir d3;
    auto c = new_store(d3);
    auto ed448 =
        c.import_account_key(bytes_of(key_pair_text(numbers(1, 32), numbers(2, 32), "\"ED448\"")));
    ASSERT_FALSE(ed448);
    EXPECT_EQ(ed448.error().message(), "store: not an Ed25519 account key");
    // The refused import must leave no row, so the store can still take a proper key later.
    EXPECT_EQ(*c.account_key_public(), std::nullopt);
}

// Covers a missing key and a damaged one. The planted row has a full 32-byte public column, but
// its private list holds a single value, so the vouch must fail on the key pair text instead of
// going by the column.
TEST(AccountKey, VouchNeedsASoundAccountKey) {
    TempDir dir;
    auto s = new_store(dir);
    auto none = s.vouch(Bytes(32, 1));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "store: this store has no account key");
    ASSERT_TRUE(s.conn().run("INSERT INTO account_key (id, key_pair, public) VALUES (1, ?1, ?2)",
                             bytes_of("{\"private\":[1]}"), Bytes(32, 1)));
    auto damaged = s.vouch_agent("alice/agent.0123456789ab.desk", Bytes(32, 1));
    ASSERT_FALSE(damaged);
    EXPECT_EQ(damaged.error().message(),
              "store: the stored account key is damaged: \"private\" is not a list of 32 byte "
              "values");
}

// The first key seen for a person is kept. Offering it again succeeds, and a different one is
// refused without touching the pin.
TEST(PersonKeys, TrustOnFirstUse) {
    TempDir dir;
    auto s = new_store(dir);
    const Bytes k1(32, 1), k2(32, 2), k3(32, 3);
    ASSERT_TRUE(s.pin_person_key("alice", k1, std::nullopt));
    ASSERT_TRUE(s.pin_person_key("alice", k1, std::nullopt));
    auto changed = s.pin_person_key("alice", k2, std::nullopt);
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().message(), "store: alice's account key changed; not trusted");
    EXPECT_EQ(**s.person_account_key("alice"), k1);

    // A nickname can be added to an existing pin as long as the key given is the pinned one.
    ASSERT_TRUE(s.pin_person_key("alice", k1, "alice.123"));
    ASSERT_TRUE(s.pin_person_key("bob", k2, std::nullopt));
    struct Case {
        std::string person;
        Bytes key;
        // An empty error means the call must succeed. The texts leave out the "store: " prefix,
        // which the loop adds.
        std::string nickname, error;
    };
    // The cases share one store and build on the pins above: alice already holds alice.123, and
    // bob has a key but no nickname. One nickname may belong to one person only, and a person's
    // nickname may not change.
    const Case cases[] = {
        {"bob", k2, "alice.123",
         "the server gave the nickname alice.123 to two people; not trusted"},
        {"alice", k1, "alice.456",
         "the server named alice.123 differently than before (alice.456); not trusted"},
        {"alice", k1, "alice.123", ""},
        // A first pin stays even when its nickname is refused.
        {"carol", k3, "alice.123",
         "the server gave the nickname alice.123 to two people; not trusted"},
    };
    for (const auto &c : cases) {
        auto r = s.pin_person_key(c.person, c.key, c.nickname);
        if (c.error.empty()) {
            EXPECT_TRUE(r) << r.error().message();
        } else {
            ASSERT_FALSE(r) << c.person << " " << c.nickname;
            EXPECT_EQ(r.error().message(), "store: " + c.error);
        }
    }
    EXPECT_EQ(*s.person_nickname("alice"), "alice.123");
    EXPECT_EQ(*s.person_nickname("bob"), std::nullopt);
    // The call for carol returned an error and still left her key pinned, so a failed pin does not
    // mean that nothing was written.
    EXPECT_EQ(**s.person_account_key("carol"), k3);
    EXPECT_EQ(*s.person_nickname("carol"), std::nullopt);

    // Dave has no row, and a nickname can only be recorded on a pinned key. The call must fail
    // instead of passing without effect.
    auto unpinned = rooms::pin_person_nickname_in(s.conn(), "dave", "dave.1");
    ASSERT_FALSE(unpinned);
    EXPECT_EQ(unpinned.error().message(),
              "store: no pinned key for dave; the nickname dave.1 cannot be recorded");
}

TEST(PersonKeys, OwnNicknameNeedsIdentityAndAccountKey) {
    TempDir dir;
    auto s = new_store(dir);
    auto r = s.set_own_nickname("alice.1");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "store: this store has no identity yet");
    ASSERT_TRUE(s.create_identity("alice/laptop"));
    // With the identity in place the missing account key is the next refusal, so the identity is
    // checked first.
    r = s.set_own_nickname("alice.1");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "store: this store has no account key");
    // Creating the key after the identity also pins it for alice, which gives the nickname its
    // row.
    auto pub = s.create_account_key();
    ASSERT_TRUE(pub);
    ASSERT_TRUE(s.set_own_nickname("alice.1"));
    EXPECT_EQ(*s.person_nickname("alice"), "alice.1");
    EXPECT_EQ(**s.person_account_key("alice"), *pub);
    // The own nickname follows the same rule as other people's: once recorded it cannot be
    // replaced by another.
    r = s.set_own_nickname("alice.2");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "store: the server named alice.1 differently than before (alice.2); not trusted");
}

TEST(StartOver, ReadyOnlyOnAnEmptyStoreOrWhenPending) {
    struct Case {
        // The setup is matched by its words: "room pending" both starts with "room" and ends with
        // "pending", so it gets a room and a start_over row. An empty refusal means the store is
        // ready.
        std::string setup, refusal;
    };
    const Case cases[] = {
        {"", ""},
        {"identity", "this store is not empty; finish the restore or start with an empty store"},
        {"account", "this store already has an account key; it cannot start over"},
        {"room", "this store holds a room; finish the restore or start with an empty store"},
        {"room pending", ""},
    };
    // Each case needs a store of its own, because the rows of one setup would change the answer
    // for the next.
    for (const auto &c : cases) {
        TempDir dir;
        auto s = new_store(dir);
        if (c.setup == "identity") {
            ASSERT_TRUE(s.create_identity("alice/laptop"));
        }
        if (c.setup == "account") {
            ASSERT_TRUE(s.create_account_key());
        }
        if (c.setup.starts_with("room")) {
            ASSERT_TRUE(s.conn().exec("INSERT INTO rooms (id, name) VALUES ('r1', 'r1')"));
        }
        if (c.setup.ends_with("pending")) {
            // The pending row is what lifts the refusal: the same room without it is refused in
            // the case before.
            ASSERT_TRUE(s.conn().exec("INSERT INTO start_over (id, at) VALUES (1, 5)"));
        }
        auto r = s.start_over_ready();
        if (c.refusal.empty()) {
            EXPECT_TRUE(r) << c.setup << ": " << r.error().message();
        } else {
            ASSERT_FALSE(r) << c.setup;
            // Compares the whole error, so it must be of the refused kind and not a database error
            // with the same words.
            EXPECT_EQ(r.error(), StoreError::refused(c.refusal));
        }
    }
}

// The proof pairs the identity with a signature that verifies under the public key create_identity
// returned, for that identity and that nonce.
TEST(ConnectProof, SignedWithTheDeviceKeyOverTheNonce) {
    TempDir dir;
    auto s = new_store(dir);
    const Bytes nonce(32, 0x5a);
    auto none = s.connect_proof(nonce);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "store: this store has no identity yet");

    auto sig_key = s.create_identity("alice/laptop");
    ASSERT_TRUE(sig_key);
    auto proof = s.connect_proof(nonce);
    ASSERT_TRUE(proof) << proof.error().message();
    EXPECT_EQ(proof->first, "alice/laptop");
    EXPECT_TRUE(connect_proof::verify(*sig_key, "alice/laptop", nonce, proof->second));

    // The length is checked before signing: 16 bytes are refused even though identity and key are
    // in place.
    auto short_nonce = s.connect_proof(Bytes(16, 1));
    ASSERT_FALSE(short_nonce);
    EXPECT_EQ(short_nonce.error().message(), "store: a nonce is 32 bytes, not 16");

    // Removes the key pair but leaves the identity row. This must give an error of its own, since
    // "no identity yet" would be wrong for a store that has one.
    ASSERT_TRUE(s.conn().exec("DELETE FROM mls_signature_keys"));
    auto missing = s.connect_proof(nonce);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "store: the signature key is missing from the store");
}

} // namespace
