// Reading records of 1,000, 10,000 and 100,000 keys: room messages with ignored keys or stated
// account keys, display-name records, sealed person data and synced settings with ignored
// members, and the strict role record and draft readers, which read the whole text before they
// refuse the keys they do not know. The table at the end gives the cost per key at each size
// and the ratio of the dearest to the cheapest size, which stays within 2 when reading is linear.
#include "core/records/message.h"
#include "core/records/role_record.h"
#include "core/store/drafts.h"
#include "core/store/profile.h"
#include "core/store/settings.h"
#include "core/testing/account_fixture.h"

#include "crypto/encoding.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace {

// Times record readers on generated texts whose member count grows tenfold per step. Each
// benchmark gives a text builder and a reader to one shared template, which builds the input once,
// checks one reading and then times the rest, leaving the member count in a counter. The reporter
// divides CPU time by that counter and collects the results by benchmark and size until the
// closing table. This array drives both the registered arguments and the table's columns, while
// the column headings are written out separately.
constexpr int sizes[] = {1'000, 10'000, 100'000};

void must(bool ok, const char *what) {
    if (!ok) {
        std::fprintf(stderr, "%s failed\n", what);
        std::exit(1);
    }
}

// Pads with zeros to at least the given width: hex_of(26, 4) gives "001a". The buffer holds 39
// characters, enough for the widths of 32 and 20 used here.
std::string hex_of(int i, int width) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%0*x", width, i);
    return buf;
}

// n members "x0":0,"x1":1,... each followed by a comma.
std::string ignored(int n) {
    // The trailing comma means a caller must put another member after this text. For n = 0 the
    // result is empty and the surrounding object is still valid.
    std::string out;
    for (int i = 0; i < n; ++i)
        out += "\"x" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    return out;
}

// The known members come after the ignored ones, so post(1) starts {"x0":0,"v":1 and a reader
// going front to back passes all n before it meets one it needs.
std::string post(int n) {
    return "{" + ignored(n) + R"("v":1,"id":"a","kind":"post","text":"hi"})";
}

// Here the n entries are inside the record's own keys object. The fixed-width hex of i makes each
// name distinct, and the comma goes before each entry but the first.
std::string stated_keys(int n) {
    std::string keys;
    for (int i = 0; i < n; ++i)
        keys += (i ? "," : "") + ("\"" + hex_of(i, 32) + "\":\"" + hex_of(i, 20) + "\"");
    return R"({"v":1,"id":"a","kind":"room","name":"R","roles":{"n":1,"hash":")" +
           std::string(64, 'c') + R"(","keys":{)" + keys + "}}}";
}

std::string display_name(int n) {
    return "{" + ignored(n) + R"("at":1,"name":"Ann","person":")" + std::string(32, 'a') +
           R"(","room":"r1"})";
}

std::string role(int n) {
    return "{" + ignored(n) + R"("room":"r","n":0,"prev":"","owner":")" + std::string(32, 'a') +
           R"(","admins":[],"settings":{},"by":")" + std::string(32, 'a') + R"(","at":1})";
}

// The unknown members sit between known ones, with "at" last to follow their trailing comma.
std::string draft(int n) {
    return R"({"id":"d1","agent":"0123456789ab","room":"Room","text":"hi","why":"review",)" +
           ignored(n) + R"("at":1})";
}

const std::vector<std::uint8_t> &account() {
    static const auto text = account_fixture::key_text(1);
    return text;
}

// Returns the 12-byte nonce followed by the sealed body. The nonce is constant, so a given key and
// body produce the same input in each run.
std::vector<std::uint8_t> seal(const crypto::Secret &key, const std::string &body) {
    std::vector<std::uint8_t> nonce(12, 5);
    auto ct = crypto::aes_gcm_seal(key, nonce, {}, crypto::view(body));
    must(ct.has_value(), "sealing");
    nonce.insert(nonce.end(), ct->begin(), ct->end());
    return nonce;
}

// The signature covers only the label and the inner text. The n ignored members stand outside it
// in the wrapper, so they add to the parsing but not to the signed bytes.
std::string signed_body(const char *member, const char *label, const std::string &inner, int n) {
    auto pair = settings::key_pair(account()).value();
    auto sig = crypto::ed25519_sign(pair.seed, account_fixture::bytes(label + inner)).value();
    return "{" + ignored(n) + "\"" + member + "\":" + json::write(json::Ordered(inner)) +
           ",\"sig\":\"" + encoding::hex(sig) + "\"}";
}

std::vector<std::uint8_t> person_data(int n) {
    return seal(drafts::person_key(account()).value(),
                signed_body("data", "quendal person data v1:", R"({"a":1})", n));
}

std::vector<std::uint8_t> setting(int n) {
    return seal(settings::settings_key(account()).value(),
                signed_body("setting", "quendal setting v1:",
                            R"({"at":5,"counter":1,"name":"n","value":1})", n));
}

// Building the input and the first reading happen before the timed loop. That first reading ends
// the program if the reader gives an unexpected answer, so a quick failure is not timed as a
// success. Results inside the loop are only kept from being optimized away.
template <class Make, class Read> void reading(benchmark::State &state, Make make, Read read) {
    const int n = static_cast<int>(state.range(0));
    const auto input = make(n);
    must(read(input), "the first reading");
    for (auto _ : state) {
        bool ok = read(input);
        benchmark::DoNotOptimize(ok);
    }
    state.counters["keys"] = n;
}

// Decoding alone is not enough: the result must also hold an Envelope, so another outcome of
// decode is not counted as a full reading.
void message_ignored_keys(benchmark::State &state) {
    reading(state, post, [](const std::string &t) {
        auto d = message::decode(t);
        return d && std::holds_alternative<message::Envelope>(*d);
    });
}

void message_stated_keys(benchmark::State &state) {
    reading(state, stated_keys, [](const std::string &t) {
        auto d = message::decode(t);
        return d && std::holds_alternative<message::Envelope>(*d);
    });
}

void display_name_record(benchmark::State &state) {
    reading(state, display_name,
            [](const std::string &t) { return profile::record_person(t).has_value(); });
}

void person_data_body(benchmark::State &state) {
    reading(state, person_data, [](const std::vector<std::uint8_t> &sealed) {
        return drafts::open_with_account(account(), sealed).has_value();
    });
}

void setting_body(benchmark::State &state) {
    // The key pair and settings key are derived once, outside the timed loop, so the figure covers
    // opening the body. The "n" passed below matches the name inside the generated setting.
    static const auto pair = settings::key_pair(account()).value();
    static const auto key = settings::settings_key(account()).value();
    reading(state, setting, [](const std::vector<std::uint8_t> &sealed) {
        return settings::open_body(pair, key, "n", sealed).has_value();
    });
}

// The strict readers refuse the unknown keys, after reading and checking the whole text.
void role_record_strict(benchmark::State &state) {
    // Success here is the refusal itself, matched by its exact text. A change to that wording
    // stops the program at the first reading.
    reading(state, role, [](const std::string &t) {
        auto r = role_record::Record::parse(t);
        return !r && r.error() == "the role record has a field it may not hold";
    });
}

void draft_strict(benchmark::State &state) {
    reading(state, draft, [](const std::string &t) {
        auto d = drafts::draft_from_text(t);
        return !d && d.error().starts_with("unknown field");
    });
}

// Collects the time per key of every run and prints the table after the usual report. CPU time,
// so that other work on a busy machine does not blur the comparison.
class PerKey : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto &run : runs) {
            // Skips aggregate rows such as means over repetitions, and runs that ended in an
            // error.
            if (run.run_type != Run::RT_Iteration || run.error_occurred)
                continue;
            auto keys = run.counters.find("keys");
            if (keys == run.counters.end())
                continue;
            // The adjusted time is in the run's own unit, so it is scaled to nanoseconds: 2,500 µs
            // for 10,000 keys becomes 2,500,000 ns, or 250 ns per key.
            const double ns =
                run.GetAdjustedCPUTime() * (run.time_unit == benchmark::kMillisecond   ? 1e6
                                            : run.time_unit == benchmark::kMicrosecond ? 1e3
                                                                                       : 1.0);
            auto name = run.run_name.function_name;
            // With repetitions, a later run of the same size replaces the earlier one.
            per_key_[name][static_cast<int>(keys->second.value)] = ns / keys->second.value;
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\nCPU time per key (ns)       %10s %10s %10s   dearest/cheapest\n", "1,000",
                    "10,000", "100,000");
        for (const auto &[name, by_size] : per_key_) {
            std::printf("%-26s", name.c_str());
            // Start values that any real time replaces. If hi is still 0 at the end, the ratio
            // prints as 0.00 without a division. Costs of 200, 250 and 300 give 1.50.
            double lo = 1e300, hi = 0;
            for (int n : sizes) {
                auto it = by_size.find(n);
                // A size that did not run, for example because of a filter, prints a dash and
                // stays out of the ratio.
                if (it == by_size.end()) {
                    std::printf(" %10s", "-");
                    continue;
                }
                std::printf(" %10.1f", it->second);
                lo = std::min(lo, it->second);
                hi = std::max(hi, it->second);
            }
            std::printf("   %.2f\n", hi > 0 ? hi / lo : 0.0);
        }
    }

private:
    std::map<std::string, std::map<int, double>> per_key_;
};

// PerKey looks results up by these same sizes, so an argument added elsewhere would not appear in
// its table.
void sized(benchmark::internal::Benchmark *b) {
    for (int n : sizes)
        b->Arg(n);
    b->Unit(benchmark::kMicrosecond);
}

BENCHMARK(message_ignored_keys)->Apply(sized);
BENCHMARK(message_stated_keys)->Apply(sized);
BENCHMARK(display_name_record)->Apply(sized);
BENCHMARK(person_data_body)->Apply(sized);
BENCHMARK(setting_body)->Apply(sized);
BENCHMARK(role_record_strict)->Apply(sized);
BENCHMARK(draft_strict)->Apply(sized);

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    PerKey reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
