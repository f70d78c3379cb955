// Uploading and downloading 256 MiB through the stand-in relay (a child process on loopback)
// against files::encrypt and files::decrypt of the same bytes in the same run. An upload is
// upload_bytes (sealing, "fileStart", the PUT and the move to the kept place); a download is
// "fileGet", the GET into a part file and opening it into a plain file. Prints each speed and
// the ratios; each transfer should reach at least half the speed of sealing or opening alone.
#include "core/files/file_tools.h"
#include "core/files/files.h"
#include "core/files/keep.h"
#include "core/files/transfers.h"
#include "core/net/net.h"
#include "core/net/own_store.h"
#include "core/records/message.h"
#include "core/rooms/key_changes.h"
#include "core/testing/relay_process.h"
#include "core/testing/test_support.h"
#include "crypto/encoding.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace {

// 256 shifted left by 20 is 268,435,456 bytes. The lines main prints say "256 MiB" as fixed text,
// so a change here needs the same change there.
constexpr std::size_t total = 256u << 20;
// The same id strings key World::keys, name the identities in the two stores and go into the
// relay's --device arguments, so all three have to agree.
const std::string kAlice = std::string(32, 'a') + "/laptop";
const std::string kBob = std::string(32, 'b') + "/pc";

[[noreturn]] void fail(const std::string &why) {
    std::fprintf(stderr, "transfers_bench: %s\n", why.c_str());
    std::exit(1);
}

// Ends the process through fail when the result holds an error, since timing a failed step would
// mean nothing. On success the result comes back still wrapped, which is why callers write * or ->
// on it.
template <class T> T must(T r, const char *what) {
    if (!r)
        fail(std::string(what) + ": " + r.error().message());
    return r;
}

const files::Bytes &plain() {
    // Filled once, on the first call. The benchmarks that use it call plain() before their loops,
    // so making the bytes is not part of a timed pass.
    static const files::Bytes data = [] {
        files::Bytes b(total);
        // The fixed seed gives the same bytes in every run. It must not be zero: the shifts and
        // xors below turn a zero state into zero again, and the whole buffer would be zeros.
        std::uint64_t x = 88172645463325252ull;
        for (auto &c : b) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            c = static_cast<std::uint8_t>(x);
        }
        return b;
    }();
    return data;
}

// The setting the four benchmarks share: two clients in one room on one relay process. Members are
// destroyed in reverse order, so the clients go before the relay they talk to, and the relay
// before the folder that holds its files.
struct World {
    test_support::TempDir dir;
    std::unique_ptr<test_support::RelayProcess> relay;
    std::optional<net::Client> alice, bob;
    std::string room;
    // Identity keys by device id. The constructor fills this before it starts the relay and before
    // it calls client(), as both read it.
    std::map<std::string, std::vector<std::uint8_t>> keys;
    // What the latest upload returned. It is empty until BM_Upload has run, and BM_Decrypt and
    // BM_Download take the file's ref, key, hash and size from it.
    std::optional<message::FileRef> last;

    std::filesystem::path relay_files() const { return dir / "relay-files"; }

    // Reopens a database that the constructor has already given an identity. The relay must be
    // running, as its base address is read here, and keys must be complete, as each entry is
    // copied into the client's vouched keys.
    net::Client client(const std::filesystem::path &file) {
        auto st = must(store::Store::open(file, test_support::key(), true), "open");
        auto c = must(net::Client::make(std::move(*st), relay->base(), net::own_store_services()),
                      "client");
        must(c->connect(), "connect");
        for (const auto &[id, key] : keys)
            c->vouched_keys()[id] = key;
        c->set_incoming_check([](const std::vector<std::string> &) { return false; });
        return std::move(*c);
    }

    World() {
        for (const auto &[file, id] : {std::pair{"a.db", kAlice}, std::pair{"b.db", kBob}}) {
            // The store lives only for this pass of the loop, so each database is closed again
            // before client() opens the same file.
            auto st = must(store::Store::open(dir / file, test_support::key(), false), "open");
            keys[id] = *must(st->create_identity(id), "identity");
            must(st->create_account_key(), "account key");
        }
        std::vector<std::string> args{"--test-ops", "--files", relay_files().string()};
        for (const auto &[id, key] : keys)
            args.insert(args.end(), {"--device", id + "=" + encoding::hex(key)});
        relay = std::make_unique<test_support::RelayProcess>(QUENDAL_RELAY_PATH, args);
        if (!relay->port())
            fail("the relay did not start");
        alice.emplace(client(dir / "a.db"));
        bob.emplace(client(dir / "b.db"));
        room = *must(alice->create_room("bench"), "create room");
        // Bob's key package goes into Alice's "add" change, her sync follows, and only then does
        // the loop below look for the Welcome that lets Bob join.
        auto kp = must(bob->store().key_package(), "key package");
        const std::vector<std::vector<std::uint8_t>> kps{*kp};
        must(alice->store().send_change(room, "add", kps, {}, 0), "change");
        must(alice->sync_room(room), "sync");
        // Looks for a Welcome for about 10 seconds. The deadline is tested after the notices are
        // taken, so there is at least one look; if one batch holds several, the last is used.
        for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);;) {
            std::optional<net::Notice::Welcome> w;
            for (const auto &n : bob->take_notices_settling())
                if (const auto *welcome = n.get<net::Notice::Welcome>())
                    w = *welcome;
            if (w) {
                net::SyncReport joined;
                must(bob->join_with_welcome(*w, joined), "join");
                break;
            }
            if (std::chrono::steady_clock::now() > until)
                fail("no Welcome came");
        }
    }
};

// Built on the first call, which each benchmark makes before its loop, so the setup stays out of
// the timed passes. Sharing one World is also what carries last from the upload to the later
// benchmarks.
World &world() {
    static World w;
    return w;
}

void BM_Encrypt(benchmark::State &state) {
    const auto &p = plain();
    auto &w = world();
    for (auto _ : state) {
        auto out = must(files::File::create(w.dir / "sealed"), "create");
        must(files::encrypt(p, *out), "encrypt");
    }
    // Three iterations make 805,306,368 bytes. The library turns this into the bytes_per_second
    // counter that Collect picks up.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total));
}

void BM_Upload(benchmark::State &state) {
    const auto &p = plain();
    auto &w = world();
    for (auto _ : state) {
        if (w.last) {
            // Each upload starts as the first did: the earlier sealed copies, the kept one and
            // the relay's, are gone, as sealing alone writes over its one file.
            state.PauseTiming();
            // The path comes from the previous upload's ref, so this has to happen before last is
            // replaced below.
            std::filesystem::remove(*keep::kept_path(w.alice->store(), w.room, w.last->ref));
            for (const auto &f : std::filesystem::directory_iterator(w.relay_files()))
                if (f.path().extension() == ".body")
                    std::filesystem::remove(f.path());
            state.ResumeTiming();
        }
        w.last = *must(w.alice->upload_bytes(w.room, "big.bin", "application/octet-stream", p),
                       "upload");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total));
}

// Opens the sealed copy that Alice's upload kept, so the relay has no part in this time. Without
// an upload, for example when a filter leaves BM_Upload out, it is skipped and reports no speed.
void BM_Decrypt(benchmark::State &state) {
    auto &w = world();
    if (!w.last) {
        state.SkipWithError("run BM_Upload first");
        return;
    }
    const auto kept = *keep::kept_path(w.alice->store(), w.room, w.last->ref);
    auto key = *net::fixed32(w.last->key, "key");
    auto sha = *net::fixed32(w.last->sha256, "hash");
    for (auto _ : state) {
        auto in = must(files::File::open_read(kept), "open");
        auto out = must(files::File::create(w.dir / "plain"), "create");
        must(files::decrypt(*in, *out, key, sha, w.last->size), "decrypt");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total));
}

void BM_Download(benchmark::State &state) {
    auto &w = world();
    if (!w.last) {
        state.SkipWithError("run BM_Upload first");
        return;
    }
    // Key and hash come straight from Alice's FileRef in this process; Bob does not get them
    // through a room message here. Converting them before the loop keeps that out of the time.
    auto key = *net::fixed32(w.last->key, "key");
    auto sha = *net::fixed32(w.last->sha256, "hash");
    const auto part = w.dir / "download.part";
    for (auto _ : state) {
        // The earlier download's part file goes before the clock runs, as the upload's kept
        // copy does.
        state.PauseTiming();
        std::filesystem::remove(part);
        state.ResumeTiming();
        // The "fileGet" answer supplies the token and the size that the GET below needs, so it is
        // asked again in each pass and counts towards the time.
        auto got = must(w.bob->file_get(w.room, w.last->ref), "fileGet");
        must(w.bob->get_encrypted(net::file_address(w.bob->base(), w.room, w.last->ref), got->token,
                                  part, got->size),
             "download");
        auto in = must(files::File::open_read(part), "open");
        auto out = must(files::File::create(w.dir / "plain"), "create");
        must(files::decrypt(*in, *out, key, sha, w.last->size), "decrypt");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total));
}

// The order of registration matters: BM_Upload has to run before the two benchmarks that read
// World::last. Real time is used because the relay works in another process, whose share this
// process's CPU time would miss.
BENCHMARK(BM_Encrypt)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_Upload)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_Decrypt)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_Download)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

class Collect : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> speed;
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const auto &r : runs) {
            auto it = r.counters.find("bytes_per_second");
            // Only plain iteration runs count, not aggregates such as a mean. The function name is
            // the bare "BM_Upload", without the suffixes for iterations and real time, and main
            // looks speeds up by that name.
            if (it != r.counters.end() && r.run_type == Run::RT_Iteration)
                speed[r.run_name.function_name] = it->second.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    Collect report;
    benchmark::RunSpecifiedBenchmarks(&report);
    auto mib = [](double v) { return v / (1 << 20); };
    auto &s = report.speed;
    // A benchmark that was filtered out or skipped reads as 0 from the map, so its pair prints
    // nothing. Adding 3 to a name skips "BM_". An upload at 600 MiB/s against 1000 alone prints
    // ratio 0.60; a ratio below 0.5 does not change the exit status.
    for (auto [transfer, alone] :
         {std::pair{"BM_Upload", "BM_Encrypt"}, std::pair{"BM_Download", "BM_Decrypt"}})
        if (s[transfer] > 0 && s[alone] > 0)
            std::printf("%-9s 256 MiB: %7.0f MiB/s; %s alone: %7.0f MiB/s; ratio %.2f (at least "
                        "0.5)\n",
                        transfer + 3, mib(s[transfer]), alone + 3, mib(s[alone]),
                        s[transfer] / s[alone]);
    benchmark::Shutdown();
    return 0;
}
