// The message column of the real program in its window (the page harness): the time from a
// "changed" to the painted list once a peer's one new message is in a room of 1,000 or 10,000
// messages, against the first paint of the same room. The column draws the newest window of
// the room (message_list.js' windowCount rows), not all of it. The rows are kept by their keys and
// the Markdown of an unchanged row is not made again, so the re-read should take at most half the
// first paint. Each time is also split at the `messages` answer: "page" is what the page itself
// took from that answer to the painted list. Built when the benchmarks and the test hooks are
// both on; needs a display (xvfb-run -a).
#include "app/ui/tests/app_instance.h"
#include "app/ui/tests/page_account.h"
#include "app/ui/tests/page_peers.h"
#include "core/testing/relay_process.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

[[noreturn]] void fail(const std::string &what) {
    std::fprintf(stderr, "message_paint_bench: %s\n", what.c_str());
    std::exit(1);
}

// Notes, from when it runs, the page's "changed" events and its `messages` requests and
// answers (before the page's own handlers see them), and when the column shows `rows` rows of
// the room titled `title`, at most a window of them (the key-change notices above the rows are
// not counted), the last one reading `last` when given: two animation frames after that, the
// list counts as painted. The result lands in window.__bench.painted.
const char *kWatch = R"(
  const [title, all, last, window_] = arguments;
  const rows = Math.min(all, window_);
  window.__bench = { changed: [], asked: new Map(), answers: [], painted: null, want: rows };
  const b = () => window.__bench;
  if (!window.__benchHeard) {
    window.__benchHeard = true;
    window.addEventListener('quendal:event', (e) => {
      if (JSON.parse(e.detail).event === 'changed') b().changed.push(performance.now());
    }, true);
    window.addEventListener('quendal:invoke', (e) => {
      const c = JSON.parse(e.detail);
      if (c.cmd === 'messages') b().asked.set(c.id, performance.now());
    }, true);
    window.addEventListener('quendal:answer', (e) => {
      const id = Number(/^\{"id":(\d+)/.exec(e.detail.slice(0, 32))?.[1]);
      const at = b().asked.get(id);
      if (at !== undefined) b().answers.push({ asked: at, at: performance.now() });
    }, true);
  }
  const shown = () => {
    const inner = document.querySelector('#messages .msgs-inner');
    return document.getElementById('room-title')?.textContent === title && !!inner &&
      inner.querySelectorAll(':scope > :not(#key-notices)').length === rows &&
      !document.getElementById('no-messages') &&
      (last === null || [...inner.querySelectorAll('.msg-text')].pop()?.textContent === last);
  };
  const empty = () => document.getElementById('room-title')?.textContent === title &&
    !!document.getElementById('no-messages');
  const done = rows === 0 ? empty : shown;
  const watch = new MutationObserver(() => {
    if (!done()) return;
    watch.disconnect();
    requestAnimationFrame(() => requestAnimationFrame(() => {
      b().painted = performance.now();
    }));
  });
  watch.observe(document.getElementById('app'), { subtree: true, childList: true,
                                                   characterData: true });
  return true;
)";

struct Times {
    double total_ms = 0; // from the click or the "changed" to the painted list
    double page_ms = 0;  // from the `messages` answer to the painted list
};

struct Room {
    std::string id;
    std::string title;
    std::size_t rows = 0;
};

class World {
public:
    World() {
        char pattern[] = "/tmp/quendal-bench-relay-XXXXXX";
        relay_dir_ = mkdtemp(pattern);
        relay_ = std::make_unique<test_support::RelayProcess>(
            QUENDAL_RELAY_BINARY,
            std::vector<std::string>{"--db", (relay_dir_ / "relay.db").string()});
        if (relay_->port() == 0)
            fail("the relay did not start");
        auto started = page_harness::AppInstance::start(
            {.relay = relay_->base(), .prepare = page_account::register_browser});
        if (!started)
            fail(started.error());
        app_ = std::move(*started);
        if (auto signed_up = page_account::sign_up(*app_, relay_->base(),
                                                   {"ada-1", "Ada Lovelace", "ada", "123"});
            !signed_up.empty())
            fail("sign-up: " + signed_up);
        if (auto made = bob_.sign_up(relay_->base(), "bob", "Bob Builder"); !made.empty())
            fail("bob: " + made);
        empty_ = shared_room("Empty");
        wait("document.getElementById('room-title')?.textContent === '# Empty'", 60s);
        for (std::size_t n : {1'000, 10'000}) {
            Room room = shared_room("Big " + std::to_string(n));
            for (std::size_t i = 0; i < n; ++i)
                post(room, "message **" + std::to_string(i) +
                               "** with a few _words_ of chat in it, and `code`");
            room.rows = n;
            big_[n] = std::move(room);
        }
        // Every post read by the program.
        for (auto &[n, room] : big_) {
            for (int tries = 0; read_rows(room) != room.rows; ++tries) {
                if (tries > 300)
                    fail(room.title + " was not read by the program");
                std::this_thread::sleep_for(1s);
            }
        }
    }
    ~World() {
        app_.reset();
        relay_.reset();
        std::error_code ec;
        std::filesystem::remove_all(relay_dir_, ec);
    }

    Room &big(std::size_t n) { return big_.at(n); }

    // Chooses the room on the page and waits for its painted list.
    Times choose(Room &room) {
        // The room's lines as the program holds them now: besides the posts, lines such as a
        // name the peer's device sent may have come.
        room.rows = read_rows(room);
        arm(room);
        run("window.__bench.clicked = performance.now();"
            "document.getElementById('room-' + arguments[0]).click(); return true;",
            json::array({room.id}));
        return painted(room, true);
    }
    // Back to the empty room, so that the next choice paints the room afresh.
    void leave() {
        if (run("return document.getElementById('room-title')?.textContent === arguments[0] && "
                "!!document.getElementById('no-messages');",
                json::array({empty_.title})) == true)
            return;
        arm(empty_);
        run("document.getElementById('room-' + arguments[0]).click(); return true;",
            json::array({empty_.id}));
        wait("window.__bench.painted !== null");
    }
    // The peer posts one message into the room on view; the program reads it and says "changed".
    Times one_new_message(Room &room) {
        room.rows = read_rows(room);
        const std::string text = "one more message " + std::to_string(++posted_);
        arm(room, 1, text);
        post(room, "one more **message** " + std::to_string(posted_));
        return painted(room, false);
    }

    void screenshot(const std::string &name) {
        auto png = app_->page().screenshot();
        if (!png)
            fail(png.error());
        std::filesystem::path out = std::filesystem::path(QUENDAL_BINARY_DIR) / "page-screenshots";
        std::filesystem::create_directories(out);
        std::ofstream(out / (name + ".png"), std::ios::binary)
            .write(reinterpret_cast<const char *>(png->data()),
                   static_cast<std::streamsize>(png->size()));
    }

private:
    json run(const std::string &body, json args = json::array()) {
        auto r = app_->page().execute(body, std::move(args));
        if (!r)
            fail(r.error());
        return *r;
    }
    void wait(const std::string &script, std::chrono::seconds limit = 120s) {
        if (auto r = app_->page().wait_until(script, limit); !r) {
            auto seen = app_->page().execute(
                "const inner = document.querySelector('#messages .msgs-inner');"
                "return { title: document.getElementById('room-title')?.textContent ?? null,"
                "  rows: inner?.childElementCount ?? null, watching: window.__bench ?? null,"
                "  kinds: [...(inner?.children ?? [])].reduce((k, e) => {"
                "    k[e.className] = (k[e.className] ?? 0) + 1; return k; }, {}),"
                "  empty: !!document.getElementById('no-messages') };");
            fail(script + ": " + r.error() + "\nthe page: " + (seen ? seen->dump() : seen.error()) +
                 "\n" + app_->log());
        }
    }
    void arm(const Room &room, std::size_t more = 0, const std::string &last = "") {
        if (window_rows_ == 0)
            window_rows_ = run_async("import('/message_list.js').then((m) => done(m.windowCount));")
                               .get<std::size_t>();
        run(kWatch, json::array({room.title, room.rows + more,
                                 last.empty() ? json(nullptr) : json(last), window_rows_}));
    }
    json run_async(const std::string &body) {
        auto r = app_->page().execute_async("const done = arguments[arguments.length - 1];" + body,
                                            json::array());
        if (!r)
            fail(r.error());
        return *r;
    }
    Times painted(Room &room, bool clicked) {
        wait("window.__bench.painted !== null");
        json b = run(R"(
            const b = window.__bench;
            const answered = b.answers.filter((a) => a.at <= b.painted).pop();
            const start = b.clicked ?? b.changed.filter((t) => t <= answered.asked).pop();
            return { total: b.painted - start, page: b.painted - answered.at };)");
        if (!b["total"].is_number() || !b["page"].is_number())
            fail("no time for " + room.title + (clicked ? "" : " after a changed") + ": " +
                 b.dump());
        if (!clicked)
            room.rows += 1;
        return {b["total"].get<double>(), b["page"].get<double>()};
    }
    Room shared_room(const std::string &name) {
        auto made = bob_.client->create_room(name);
        if (!made)
            fail(made.error().message());
        if (auto added = bob_.client->add_person(*made, "ada.123"); !added)
            fail(added.error().message());
        wait("!!document.getElementById(" + json("room-" + *made).dump() + ")", 60s);
        return {*made, "# " + name, 0};
    }
    void post(Room &room, const std::string &text) {
        if (auto posted = bob_.client->post_with_mentions(room.id, text, {}); !posted)
            fail(posted.error().message());
    }
    std::size_t read_rows(const Room &room) {
        auto r = app_->page().execute_async(
            "const done = arguments[arguments.length - 1];"
            "window.__QUENDAL__.invoke('messages', { room: arguments[0] }).then("
            "(m) => done(m.length), () => done(-1));",
            json::array({room.id}));
        return r && r->is_number_integer() ? r->get<std::size_t>() : 0;
    }

    std::filesystem::path relay_dir_;
    std::unique_ptr<test_support::RelayProcess> relay_;
    std::unique_ptr<page_harness::AppInstance> app_;
    page_peers::Peer bob_;
    Room empty_;
    std::map<std::size_t, Room> big_;
    std::size_t window_rows_ = 0;
    int posted_ = 0;
};

World *world = nullptr;

// The times of one kind of paint of one room, added up.
struct Tally {
    Times sum;
    int runs = 0;
    void add(benchmark::State &state, const Times &t) {
        state.SetIterationTime(t.total_ms / 1000);
        sum.total_ms += t.total_ms;
        sum.page_ms += t.page_ms;
        ++runs;
        state.counters["page_ms"] = sum.page_ms / runs;
    }
    double total() const { return sum.total_ms / runs; }
    double page() const { return sum.page_ms / runs; }
};

struct Summary {
    Tally first, changed;
};
std::map<std::size_t, Summary> summaries;

void first_paint(benchmark::State &state, std::size_t n) {
    Room &room = world->big(n);
    for (auto _ : state) {
        state.PauseTiming();
        world->leave();
        state.ResumeTiming();
        summaries[n].first.add(state, world->choose(room));
    }
    world->screenshot("bench-messages-" + std::to_string(n));
}

void changed_paint(benchmark::State &state, std::size_t n) {
    Room &room = world->big(n);
    // Shown afresh: choosing the room shown already may change nothing on the screen.
    world->leave();
    world->choose(room);
    for (auto _ : state)
        summaries[n].changed.add(state, world->one_new_message(room));
}

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    world = new World();
    for (std::size_t n : {1'000, 10'000}) {
        const std::string size = std::to_string(n);
        benchmark::RegisterBenchmark(("BM_FirstPaint/" + size).c_str(), first_paint, n)
            ->UseManualTime()
            ->Iterations(5)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("BM_PaintAfterChanged/" + size).c_str(), changed_paint, n)
            ->UseManualTime()
            ->Iterations(5)
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::RunSpecifiedBenchmarks();
    for (const auto &[n, s] : summaries) {
        if (s.first.runs == 0 || s.changed.runs == 0)
            continue;
        const double first = s.first.total(), again = s.changed.total();
        std::printf("%zu messages: first paint %.1f ms (page %.1f ms), after a changed %.1f ms "
                    "(page %.1f ms): ratio %.2f, %s\n",
                    n, first, s.first.page(), again, s.changed.page(), again / first,
                    again <= first / 2 ? "within half" : "MORE THAN HALF");
    }
    benchmark::Shutdown();
    delete world;
    return 0;
}
