/*
 * Checks how a device's store makes MLS key packages, keeps them and retires last-resort ones. The
 * tests make packages through stores on temporary files, hand the wire bytes to room_check, and
 * read row counts to see what was kept. A one-time package adds a row to mls_key_packages only, a
 * last-resort package one to last_resort_packages as well. last_resort_published takes wire bytes
 * and a time from the caller, makes that package current, and prunes others past the grace period.
 */
#include "core/rooms/key_packages.h"

#include "core/rooms/room_check.h"
#include "core/store/store.h"
#include "core/testing/rooms_fixture.h"
#include "core/testing/test_support.h"

#include <gtest/gtest.h>

namespace {

using rooms_fixture::Bytes;
using rooms_fixture::device;
using test_support::TempDir;

// An absent value becomes -1, which no count(*) can return, so a comparison with an expected count
// fails instead of matching by chance.
std::int64_t count(store::Store &s, const std::string &sql) {
    return s.conn().query_int(sql)->value_or(-1);
}

TEST(KeyPackages, OneTimeAndLastResortPackagesDescribeThisDevice) {
    TempDir dir;
    auto s = device(dir, "a.db", "alice/laptop");
    auto sig = (*s.identity())->second;

    auto one = s.key_package();
    auto two = s.key_package();
    ASSERT_TRUE(one && two) << one.error().message();
    EXPECT_NE(*one, *two);
    EXPECT_EQ(count(s, "SELECT count(*) FROM mls_key_packages"), 2);
    EXPECT_EQ(count(s, "SELECT count(*) FROM last_resort_packages"), 0);

    auto last = s.last_resort_key_package();
    ASSERT_TRUE(last) << last.error().message();
    // The last-resort package joins the two one-time ones here, 2 + 1 = 3, and also gets a row of
    // its own in last_resort_packages, not yet replaced.
    EXPECT_EQ(count(s, "SELECT count(*) FROM mls_key_packages"), 3);
    EXPECT_EQ(count(s, "SELECT count(*) FROM last_resort_packages WHERE replaced_at IS NULL "
                       "AND length(hash_ref) = 33 AND length(bytes_sha256) = 32"),
              1);

    // Both kinds must carry the same identity and signature key and pass the same check; the
    // last-resort flag is the one field expected to differ.
    for (auto [bytes, last_resort] : {std::pair{*one, false}, std::pair{*last, true}}) {
        auto info = room_check::key_package_info(bytes);
        ASSERT_TRUE(info) << info.error();
        EXPECT_EQ(info->identity, "alice/laptop");
        EXPECT_EQ(info->signature_key, sig);
        EXPECT_EQ(info->last_resort, last_resort);
        EXPECT_TRUE(room_check::check_key_package(bytes, "alice/laptop", sig));
    }

    // Without an identity nothing is made and nothing is left behind.
    TempDir empty;
    auto bare = store::Store::open(empty / "e.db", test_support::key(), false);
    ASSERT_TRUE(bare);
    auto refused = bare->key_package();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "store: this store has no identity yet");
    EXPECT_EQ(count(*bare, "SELECT count(*) FROM mls_key_packages"), 0);
}

TEST(KeyPackages, ChecksRefuseWhatIsNotThisDevicesPackage) {
    TempDir dir;
    auto a = device(dir, "a.db", "alice/laptop");
    auto b = device(dir, "b.db", "bob/desk");
    auto a_sig = (*a.identity())->second;
    auto b_sig = (*b.identity())->second;
    auto kp = a.key_package();
    ASSERT_TRUE(kp);

    rooms_fixture::make_group(a, "r");
    rooms_fixture::add_members(a, "r", {&b});
    auto group_info = a.group_info("r");
    ASSERT_TRUE(group_info);

    Bytes tampered = *kp;
    // The flipped bit leaves the encoding parseable, so the refusal has to come from signature
    // verification and not from decoding.
    tampered[tampered.size() - 10] ^= 0x01; // inside the signature

    struct Case {
        const char *what;
        Bytes bytes;
        std::string identity;
        Bytes key;
        std::string expected; // prefix of the refusal
    };
    // The first test shows an untouched package accepted with its own identity and key, so each
    // row departs from that in one argument and the refusal can be put down to that change.
    std::vector<Case> cases{
        {"another identity, same key", *kp, "alice/desk", a_sig,
         "the key package is for alice/laptop, not alice/desk"},
        {"the right identity, another key", *kp, "alice/laptop", b_sig,
         "the key package for alice/laptop names another signature key"},
        {"a GroupInfo", *group_info, "alice/laptop", a_sig, "not a key package"},
        {"random bytes", Bytes{0xde, 0xad, 0xbe, 0xef}, "alice/laptop", a_sig,
         "not an MLS message: "},
        {"a broken signature", tampered, "alice/laptop", a_sig,
         "the key package does not check out: "},
    };
    for (const auto &c : cases) {
        auto r = room_check::check_key_package(c.bytes, c.identity, c.key);
        ASSERT_FALSE(r) << c.what;
        EXPECT_TRUE(r.error().starts_with(c.expected)) << c.what << ": " << r.error();
    }

    // The Welcome that adds a newcomer is not a key package either.
    auto p = a.provider();
    auto g = rooms::group_in(p, a.conn(), "r");
    TempDir more;
    auto c = device(more, "c.db", "carol/pc");
    mls::CommitOptions options;
    options.proposals.push_back(
        mls::Proposal{mls::Add{rooms_fixture::key_package_of(*c.key_package())}});
    auto out = g->commit(p, options);
    ASSERT_TRUE(out && out->welcome);
    // The bare Welcome is wrapped in an MLSMessage so that it decodes; the refusal then concerns
    // the kind of message, not broken bytes as in the random case.
    auto welcome = mls::encode(mls::MLSMessage{mls::mls10, *out->welcome});
    ASSERT_TRUE(welcome);
    auto info = room_check::key_package_info(*welcome);
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error(), "not a key package");
}

TEST(KeyPackages, PublishedLastResortReplacesOthersAndPrunesAfterEightDays) {
    TempDir dir;
    auto s = device(dir, "a.db", "alice/laptop");
    const std::int64_t t = 1'800'000'000'000;
    const std::int64_t day = 86'400'000;
    auto a = s.last_resort_key_package();
    auto b = s.last_resort_key_package();
    auto c = s.last_resort_key_package();
    ASSERT_TRUE(a && b && c);
    // One string per row, digest and mark, so a before/after comparison catches a changed mark or
    // a lost row. ifnull is needed because joining NULL with || would make the whole string NULL,
    // and rowid settles the order when made_at is equal.
    auto rows = [&] {
        std::vector<std::string> out;
        auto st = s.conn().query("SELECT hex(bytes_sha256) || ':' || ifnull(replaced_at, '-') "
                                 "FROM last_resort_packages ORDER BY made_at, rowid");
        EXPECT_TRUE(st->each([&](db::Statement &r) { out.push_back(r.text(0)); }));
        return out;
    };

    auto before = rows();
    auto unknown = s.last_resort_published(Bytes{1, 2, 3}, t);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message(),
              "store: the published last-resort key package is not one this device recorded");
    EXPECT_EQ(rows(), before);

    // The first * on what this returns opens the query result, the second the value; an empty
    // value after one * is how the checks below see that a row is gone.
    auto replaced_at = [&](const Bytes &wire) {
        return s.conn().query_int("SELECT replaced_at FROM last_resort_packages "
                                  "WHERE bytes_sha256 = ?1",
                                  rooms::sha256_of(wire));
    };
    // All three were made before the first publication, so b and c are marked replaced by it.
    ASSERT_TRUE(s.last_resort_published(*a, t));
    EXPECT_EQ(**replaced_at(*b), t);
    EXPECT_EQ(**replaced_at(*c), t);
    ASSERT_TRUE(s.last_resort_published(*b, t + day));
    EXPECT_EQ(**replaced_at(*a), t + day);
    auto current = s.conn().query_int(
        "SELECT count(*) FROM last_resort_packages WHERE replaced_at IS NULL AND bytes_sha256 = ?1",
        rooms::sha256_of(*b));
    EXPECT_EQ(**current, 1) << "the confirmed package is current again";

    // c's old mark would make it older than 8 days here; the confirmed package is never pruned.
    ASSERT_TRUE(s.last_resort_published(*c, t + 10 * day));
    EXPECT_FALSE(*replaced_at(*a)); // replaced 9 days ago: row and private part gone
    EXPECT_EQ(**replaced_at(*b), t + 10 * day);
    EXPECT_EQ(count(s, "SELECT count(*) FROM last_resort_packages WHERE replaced_at IS NULL"), 1);
    EXPECT_EQ(count(s, "SELECT count(*) FROM mls_key_packages"), 2);
    EXPECT_TRUE(room_check::key_package_info(*c));

    // Exactly 8 days after its replacement b is kept; a moment later it goes.
    auto d = s.last_resort_key_package();
    ASSERT_TRUE(d);
    ASSERT_TRUE(s.last_resort_published(*d, t + 10 * day + rooms::last_resort_grace_ms));
    EXPECT_TRUE(*replaced_at(*b));
    // Publishing the already current d again still prunes: b's age is now the grace period plus 1
    // ms, past the limit that equality did not cross.
    ASSERT_TRUE(s.last_resort_published(*d, t + 10 * day + rooms::last_resort_grace_ms + 1));
    EXPECT_FALSE(*replaced_at(*b));
    EXPECT_EQ(count(s, "SELECT count(*) FROM last_resort_packages"), 2); // c replaced, d current
    // Making d raised the count from 2 to 3, and pruning b took its private part too, so 2 remain.
    EXPECT_EQ(count(s, "SELECT count(*) FROM mls_key_packages"), 2);
}

} // namespace
