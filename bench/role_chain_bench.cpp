// Checking a room's stored role chain of 1,000 signed records in a room with 600 members, from
// its start (every signature verified) and from a trusted head near its end.
#include "core/records/role_record.h"
#include "core/store/store.h"
#include "core/testing/test_support.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Measures check_stored_chain_in on one prepared chain in two states of the table role_good.
// bench_store builds the store at its first call and both benchmarks share it, so each sets
// role_good itself before its loop: check_from_start empties it, check_from_trusted_head puts in
// one head. In both states the check has to pass all 1,000 records, or must ends the process.
constexpr int record_count = 1000;
constexpr int member_count = 600;
constexpr std::int64_t now = 1'700'000'000'000;

void must(bool ok, const char *what) {
    if (!ok) {
        std::fprintf(stderr, "%s failed\n", what);
        std::exit(1);
    }
}

// Gives 32 hex digits with leading zeros, plus the terminator in the 33rd byte. Counting from i +
// 1, account(0) ends in 1 and account(599) ends in 258.
std::string account(int i) {
    char buf[33];
    std::snprintf(buf, sizeof buf, "%032x", i + 1);
    return buf;
}

crypto::Ed25519KeyPair key_of(int i) {
    return *crypto::ed25519_from_seed(std::vector<std::uint8_t>(32, static_cast<std::uint8_t>(i)));
}

// The owner (member 0) opens the room naming member 1 as admin; then the owner and the admin take
// turns changing the settings.
store::Store &bench_store() {
    // Declared before the store, so that at exit the store is destroyed first and its folder after
    // it.
    static test_support::TempDir dir;
    static store::Store s = [] {
        auto opened = store::Store::open(dir / "store.db", test_support::key(), false);
        must(opened.has_value(), "opening the store");
        auto &c = opened->conn();
        must(c.exec("BEGIN").has_value(), "BEGIN");
        must(c.run("INSERT INTO rooms (id, name) VALUES ('room', 'room')").has_value(), "room");
        std::vector<std::string> before, after;
        for (int i = 0; i < member_count; ++i)
            after.push_back(account(i) + "/device");
        before.push_back(after[0]);
        before.push_back(after[1]);
        must(store::seed_member_gen_in(c, "room", account(0)).has_value(), "owner generation");
        must(store::seed_member_gen_in(c, "room", account(1)).has_value(), "admin generation");
        must(store::note_membership_in(c, "room", before, after).has_value(), "members");
        const crypto::Ed25519KeyPair keys[2] = {key_of(0), key_of(1)};
        for (int i = 0; i < 2; ++i)
            must(
                c.run(
                     "INSERT INTO person_keys (person, account_key, first_seen) VALUES (?1, ?2, 0)",
                     account(i), keys[i].public_key)
                    .has_value(),
                "pinning");

        role_record::RoomRecord r;
        r.room = "room";
        r.owner = account(0);
        r.admins = {account(1)};
        // The time grows by 1 with each record, so the last one, number 999, is at now - 1001 and
        // the whole chain lies before the time given to the check.
        r.at = now - 2 * record_count;
        for (int n = 0; n < record_count; ++n) {
            r.n = static_cast<std::uint64_t>(n);
            // Author and signing key are both picked by n % 2 and have to stay in step, since the
            // public key pinned for an account must match the signature on its records.
            r.by = account(n % 2);
            // Runs from 1 to 600 and starts again at 1 for record 600, so each record changes the
            // setting left by the one before.
            r.settings.agent_ceiling = static_cast<std::uint16_t>(1 + n % 600);
            auto signed_rec = role_record::sign_with(keys[n % 2], role_record::Record{r});
            must(signed_rec.has_value(), "signing");
            must(store::store_role_record_in(c, "room", *signed_rec).has_value(), "storing");
            // Links the next record to this one by the hash of its signed text, so it can be set
            // only after signing. The first record keeps the default prev.
            r.prev = role_record::sha256_hex(signed_rec->text);
            ++r.at;
        }
        must(c.exec("COMMIT").has_value(), "COMMIT");
        return std::move(*opened);
    }();
    return s;
}

void check_from_start(benchmark::State &state) {
    auto &s = bench_store();
    must(s.conn().exec("DELETE FROM role_good").has_value(), "no trusted head");
    for (auto _ : state) {
        auto check = store::check_stored_chain_in(s.conn(), "room", now);
        must(check && !check->failure && check->passed.size() == record_count, "the check");
        benchmark::DoNotOptimize(check);
    }
    state.SetItemsProcessed(state.iterations() * record_count);
}
BENCHMARK(check_from_start)->Unit(benchmark::kMillisecond);

void check_from_trusted_head(benchmark::State &state) {
    auto &s = bench_store();
    auto records = store::stored_role_records_in(s.conn(), "room");
    must(records.has_value(), "reading the chain");
    // Numbers start at 0, so a record's index in the list is also its number. The head is 990,
    // with records 991 to 999 after it, and the hash noted with it is taken from that same
    // record's text.
    const int head = record_count - 10;
    must(s.conn().exec("DELETE FROM role_good").has_value(), "clearing the head");
    must(store::note_role_good_in(s.conn(), "room", head,
                                  role_record::sha256_hex((*records)[head].text), 1)
             .has_value(),
         "a trusted head");
    for (auto _ : state) {
        auto check = store::check_stored_chain_in(s.conn(), "room", now);
        must(check && !check->failure && check->passed.size() == record_count, "the check");
        benchmark::DoNotOptimize(check);
    }
    state.SetItemsProcessed(state.iterations() * record_count);
}
BENCHMARK(check_from_trusted_head)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
