// The message column of the real program in its window (the page harness), in a room of 100 and one
// of 100,000 messages (texts, every tenth with a mention), each in a program of its own: the first
// paint of the room (each time it is chosen again, after one showing left out), the paint after a
// "changed" for a peer's one new message, the bytes the `messages` answers carry for that
// "changed", and the resident memory of the program and its web view's processes once the room has
// been scrolled through from its newest message to its oldest (at once, and settled: once the idle
// page gave back what it collects later). The column holds a window of the room, so each of these
// should stay within 1.5 times its value in the small room. The same scroll prints the processes'
// USS (their private pages) before, after and settled: reading the large room through should
// leave them at most 1.3 times what reading the small one does, and under 250 MB together.
// "--benchmark_filter=ScrolledThrough --sizes=1000,20000" runs that scroll alone, as a quick
// check; "--sizes=1000,300000" as it is measured. Turning select mode on, every card
// drawing its box, should take at most 1.5 times the same room's first paint. Each time is also
// split at the `messages` answer: "page" is what the page itself took from that answer to the
// painted list. Built when the benchmarks and the test hooks are both on; needs a display (xvfb-run
// -a). "--sizes=100,2000" runs other room sizes (the first is the one compared with). The rooms'
// posts are written into the program's store by the test builds' history command, as received posts
// are written; the new messages come through the relay.
#include "app/ui/tests/app_instance.h"
#include "app/ui/tests/page_account.h"
#include "app/ui/tests/page_peers.h"
#include "core/testing/relay_process.h"
#include "core/testing/test_support.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

[[noreturn]] void fail(const std::string &what) {
    std::fprintf(stderr, "message_paint_bench: %s\n", what.c_str());
    // Without the destructors: the program, the relay and the peer's store may be mid-step.
    std::fflush(nullptr);
    std::_Exit(1);
}

// Notes, from when it runs, the page's "changed" events and its `messages` requests and
// answers with their sizes in bytes (before the page's own handlers see them), and when the
// column of the room titled `title` shows `rows` message cards, the last one's text starting
// with `last`:
// two animation frames after that, the list counts as painted. The result lands in
// window.__bench.painted.
const char *kWatch = R"(
  const [title, rows, last] = arguments;
  window.__bench = { changed: [], asked: new Map(), answers: [], painted: null };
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
      if (at !== undefined)
        b().answers.push({ asked: at, at: performance.now(),
                           bytes: new TextEncoder().encode(e.detail).length });
    }, true);
  }
  const done = () => {
    if (document.getElementById('room-title')?.textContent !== title) return false;
    if (rows === 0) return !!document.getElementById('no-messages');
    const texts = document.querySelectorAll('#messages .msg .msg-text');
    return texts.length === rows && texts[texts.length - 1].textContent.startsWith(last);
  };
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

// Holds the column at its top, as a reader dragging the scroll bar up would, until stopped: a
// timer of the page's own, checked by short synchronous scripts, so that the reads and draws it
// sets off run as a reader's scroll sets them off. Driven from within a driver's asynchronous
// script (twenty seconds of scrolling a call), the web view held every window the column had
// drawn in about half the runs, up to gigabytes; with the page's timer, in none.
const char *kHoldAtTop =
    "window.__holdAtTop = setInterval(() => {"
    "  const c = document.getElementById('messages'); if (c) c.scrollTop = 0; }, 16);"
    "return true;";
// Whether the first card is the message whose text starts with arguments[0].
const char *kFirstIs = "document.querySelector('#messages .msg')?.querySelector('.msg-text')"
                       "?.textContent.startsWith(arguments[0]) === true";

// The memory of the program's processes together, in MB.
struct Memory {
    double rss = 0;
    double uss = 0;
};

struct Times {
    double total_ms = 0; // from the click or the "changed" to the painted list
    double page_ms = 0;  // from the `messages` answer to the painted list
    double bytes = 0;    // what the `messages` answers carried, from the start to the paint
};

struct Room {
    std::string id;
    std::string title;
    std::size_t messages = 0; // the room's messages
    std::string last;         // how the newest one's card starts
};

// The text of the room's message number `i` as the peer posts it and as its card shows it: every
// tenth mentions the peer. As a pattern of the history command, "{n}" stands for the number.
std::string posted_pattern(bool mention) {
    return std::string("message **{n}** ") + (mention ? "for [@Bob](mention:0) " : "") +
           "with a few _words_ of chat in it, and `code`";
}
std::string posted_text(std::size_t i) {
    std::string text = posted_pattern(i % 10 == 0);
    return text.replace(text.find("{n}"), 3, std::to_string(i));
}
// How the card of that message starts (a mention shows the peer's name as the program knows it).
std::string shown_text(std::size_t i) {
    return "message " + std::to_string(i) + " ";
}

// The memory of the process `pid` and each of its descendants, in kB, by process ("{command}
// {pid}"): resident (VmRSS) and unique to it (USS: its private clean and dirty pages).
struct Held {
    std::size_t rss = 0;
    std::size_t uss = 0;
};
std::map<std::string, Held> tree_memory(int pid) {
    std::map<int, std::vector<int>> children;
    for (const auto &entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        std::getline(stat, line);
        const auto close = line.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream rest(line.substr(close + 2));
        char state = 0;
        int parent = 0;
        rest >> state >> parent;
        children[parent].push_back(std::stoi(name));
    }
    std::map<std::string, Held> out;
    std::vector<int> todo{pid};
    while (!todo.empty()) {
        const int at = todo.back();
        todo.pop_back();
        std::ifstream comm("/proc/" + std::to_string(at) + "/comm");
        std::string command;
        std::getline(comm, command);
        std::ifstream status("/proc/" + std::to_string(at) + "/status");
        Held &held = out[command + " " + std::to_string(at)];
        for (std::string line; std::getline(status, line);)
            if (line.rfind("VmRSS:", 0) == 0)
                held.rss += std::stoul(line.substr(6));
        std::ifstream rollup("/proc/" + std::to_string(at) + "/smaps_rollup");
        for (std::string line; std::getline(rollup, line);)
            if (line.rfind("Private_Clean:", 0) == 0 || line.rfind("Private_Dirty:", 0) == 0)
                held.uss += std::stoul(line.substr(line.find(':') + 1));
        for (int child : children[at])
            todo.push_back(child);
    }
    return out;
}

// The program of the instance whose folder is `root`: the quendal-app process whose
// environment names that folder; 0 when there is none.
int program_pid(const std::filesystem::path &root) {
    for (const auto &entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream comm(entry.path() / "comm");
        std::string command;
        std::getline(comm, command);
        if (command != "quendal-app")
            continue;
        std::ifstream environ(entry.path() / "environ", std::ios::binary);
        const std::string env((std::istreambuf_iterator<char>(environ)),
                              std::istreambuf_iterator<char>());
        if (env.find(root.string()) != std::string::npos)
            return std::stoi(name);
    }
    return 0;
}

// A stand-in relay, the program signed up on it and a peer who shares an empty room and a room
// of `n` messages with the program's user.
class World {
public:
    explicit World(std::size_t n) {
        relay_dir_ = test_support::make_temp_dir("quendal-bench-relay");
        relay_ = std::make_unique<test_support::RelayProcess>(
            QUENDAL_RELAY_BINARY,
            std::vector<std::string>{"--db", (relay_dir_ / "relay.db").string()});
        if (relay_->port() == 0)
            fail("the relay did not start");
        // The display has no GPU: GL compositing would run on Mesa's software renderer, whose
        // threads crashed the web process in one scroll through of five minutes (a segfault in
        // swrast_dri.so). The program draws without it here, in both rooms alike.
        auto started =
            page_harness::AppInstance::start({.relay = relay_->base(),
                                              .prepare = page_account::register_browser,
                                              .env = {{"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}}});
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
        room_ = shared_room("Big " + std::to_string(n));
        const auto began = std::chrono::steady_clock::now();
        // The peer's posts, written into the program's store at once by the test builds'
        // history command, as the program writes the posts it receives; the paint after a
        // "changed" then reads the peer's new posts through the relay.
        auto author = bob_.client->identity();
        if (!author)
            fail("the peer's identity: " + author.error().message());
        const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
        const json fill = {{"room", room_.id},
                           {"author", *author},
                           {"count", n},
                           {"text", posted_pattern(false)},
                           {"mentionEvery", 10},
                           {"mention", bob_.session->person},
                           {"mentionText", posted_pattern(true)},
                           {"firstAt", now - static_cast<std::int64_t>(n)}};
        run("window.__filled = null;"
            "window.__QUENDAL__.invoke('fill_room_history', arguments[0]).then("
            "(n) => { window.__filled = n; }, (e) => { window.__filled = String(e); });"
            "return true;",
            json::array({fill}));
        wait("window.__filled !== null", std::chrono::seconds(600 + n / 50));
        if (json filled = run("return window.__filled;"); filled != n)
            fail(room_.title + " was not filled: " + filled.dump());
        std::fprintf(
            stderr, "message_paint_bench: %zu posts written in %.1f s\n", n,
            std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
        room_.messages = n;
        room_.last = shown_text(n - 1);
        if (newest_text(room_) != posted_text(n - 1))
            fail(room_.title + " does not end with its newest post");
        if (window_rows_ == 0)
            window_rows_ = run_async("import('/message_list.js').then((m) => done(m.windowCount));")
                               .get<std::size_t>();
    }
    ~World() {
        app_.reset();
        relay_.reset();
        std::error_code ec;
        std::filesystem::remove_all(relay_dir_, ec);
    }

    Room &room() { return room_; }

    // Chooses the room on the page and waits for its painted list.
    Times choose(Room &room) {
        arm(room, room.last);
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
        arm(empty_, "");
        run("document.getElementById('room-' + arguments[0]).click(); return true;",
            json::array({empty_.id}));
        wait("window.__bench.painted !== null");
    }
    // The peer posts one message into the room on view; the program reads it and says "changed".
    Times one_new_message(Room &room) {
        const std::size_t i = room.messages;
        // At the bottom, the column reads its newest window again: the new card comes in and,
        // once the window is full, the oldest card goes.
        const std::size_t was = shown_cards();
        arm(room, shown_text(i), std::min(was + 1, std::max(window_rows_, was)));
        post(room, posted_text(i), i % 10 == 0);
        room.messages += 1;
        room.last = shown_text(i);
        return painted(room, false);
    }
    // Scrolls the room on view from its newest message to its oldest; false when the oldest
    // did not come.
    bool scroll_through() {
        run(kHoldAtTop);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60) +
                           std::chrono::milliseconds(room_.messages * 10);
        bool came = false;
        while (!came && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            came =
                run(std::string("return ") + kFirstIs + ";", json::array({shown_text(0)})) == true;
        }
        run("clearInterval(window.__holdAtTop); return true;");
        return came;
    }
    // Searches for the room's message number `i` (its number is a word of its text only), opens
    // the hit and waits until its card shows as found in the column's view; gives the time
    // from the click on the hit.
    double jump_to(std::size_t i) {
        auto box = app_->page().find("#search");
        if (!box)
            fail(box.error());
        if (auto typed = app_->page().type(*box, std::to_string(i)); !typed)
            fail(typed.error());
        const json word = "\\b" + std::to_string(i) + "\\b";
        wait("[...document.querySelectorAll('.hit .hit-snippet')].some((s) => new RegExp(" +
             word.dump() + ").test(s.textContent))");
        run("window.__jumped = null; window.__jumpAt = performance.now();"
            "[...document.querySelectorAll('.hit')].find((h) => new RegExp(arguments[0])"
            ".test(h.querySelector('.hit-snippet').textContent)).click(); return true;",
            json::array({word}));
        wait("(() => { const m = document.querySelector('#messages .msg.found');"
             "if (!m || !m.querySelector('.msg-text').textContent.startsWith(" +
             json(shown_text(i)).dump() +
             ")) return false;"
             "const c = document.getElementById('messages').getBoundingClientRect();"
             "const b = m.getBoundingClientRect();"
             "if (b.top < c.top || b.bottom > c.bottom) return false;"
             "if (window.__jumped === null) window.__jumped = performance.now();"
             "return true; })()");
        const double ms = run("return window.__jumped - window.__jumpAt;").get<double>();
        run("document.getElementById('search-close')?.click(); return true;");
        return ms;
    }
    // Turns select mode on in the room on view (off first when it is on) and gives the time
    // from the click to the painted column, every card with its box.
    double select_on() {
        run("const t = document.getElementById('select-toggle');"
            "if (t.getAttribute('aria-pressed') === 'true') t.click(); return true;");
        wait("document.getElementById('select-toggle').getAttribute('aria-pressed') === 'false'"
             " && !document.querySelector('#messages .msg-check')");
        json ms = run_async(R"(
          const done = arguments[0];
          const cards = () => document.querySelectorAll('#messages .msg');
          const ready = () => cards().length > 0 &&
            document.querySelectorAll('#messages .msg-check').length === cards().length;
          const at = performance.now();
          const watch = new MutationObserver(() => {
            if (!ready()) return;
            watch.disconnect();
            requestAnimationFrame(() => requestAnimationFrame(() => done(performance.now() - at)));
          });
          watch.observe(document.getElementById('messages'), { subtree: true, childList: true });
          document.getElementById('select-toggle').click();)");
        if (!ms.is_number())
            fail("select mode did not paint: " + ms.dump());
        return ms.get<double>();
    }
    // Moves the column by a pixel and back, each in a frame of its own.
    void nudge() {
        run_async("const c = document.getElementById('messages'); c.scrollTop += 1;"
                  "requestAnimationFrame(() => { c.scrollTop -= 1;"
                  " requestAnimationFrame(() => done(true)); });");
    }
    // What the column shows, for a failure's text.
    std::string column_state() {
        return run("const c = document.getElementById('messages');"
                   "return { top: c.scrollTop, height: c.scrollHeight, cards: "
                   "document.querySelectorAll('#messages .msg').length, first: "
                   "document.querySelector('#messages .msg-text')?.textContent };")
            .dump();
    }
    // The memory of the program and its web view's processes, in MB: resident and unique (USS);
    // each process's share is printed under `when`.
    Memory memory_mb(const char *when) const {
        const int pid = program_pid(app_->root());
        if (pid == 0)
            fail("the program's process was not found");
        Held kb;
        for (const auto &[process, share] : tree_memory(pid)) {
            std::fprintf(stderr, "%s: %s %.1f MB resident, %.1f MB USS\n", when, process.c_str(),
                         static_cast<double>(share.rss) / 1024,
                         static_cast<double>(share.uss) / 1024);
            kb.rss += share.rss;
            kb.uss += share.uss;
        }
        return {static_cast<double>(kb.rss) / 1024, static_cast<double>(kb.uss) / 1024};
    }

    // `fatal` false: a screenshot that does not come is noted, and the run goes on.
    void screenshot(const std::string &name, bool fatal = true) {
        auto png = app_->page().screenshot();
        if (!png && !fatal) {
            std::fprintf(stderr, "message_paint_bench: no screenshot %s: %s\n", name.c_str(),
                         png.error().c_str());
            return;
        }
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
                "  cards: document.querySelectorAll('#messages .msg').length,"
                "  last: [...document.querySelectorAll('#messages .msg-text')].pop()?.textContent,"
                "  watching: window.__bench ?? null,"
                "  empty: !!document.getElementById('no-messages') };");
            fail(script + ": " + r.error() + "\nthe page: " + (seen ? seen->dump() : seen.error()) +
                 "\n" + app_->log());
        }
    }
    std::size_t shown_cards() {
        return run("return document.querySelectorAll('#messages .msg').length;").get<std::size_t>();
    }
    // Watches for the room's list with `cards` cards (the room's first window when 0), the last
    // one reading `last`.
    void arm(const Room &room, const std::string &last, std::size_t cards = 0) {
        if (cards == 0)
            cards = std::min(room.messages, window_rows_);
        run(kWatch, json::array({room.title, cards, last}));
    }
    json run_async(const std::string &body, json args = json::array()) {
        auto r =
            app_->page().execute_async(body.find("arguments") == std::string::npos
                                           ? "const done = arguments[arguments.length - 1];" + body
                                           : body,
                                       std::move(args));
        if (!r)
            fail(r.error() + "\n" + app_->log());
        return *r;
    }
    Times painted(Room &room, bool clicked) {
        wait("window.__bench.painted !== null");
        json b = run(R"(
            const b = window.__bench;
            const answers = b.answers.filter((a) => a.at <= b.painted);
            const answered = answers[answers.length - 1];
            const start = b.clicked ?? b.changed.filter((t) => t <= answered.asked).pop();
            const bytes = answers.filter((a) => a.asked >= start)
              .reduce((n, a) => n + a.bytes, 0);
            return { total: b.painted - start, page: b.painted - answered.at, bytes };)");
        if (!b["total"].is_number() || !b["page"].is_number())
            fail("no time for " + room.title + (clicked ? "" : " after a changed") + ": " +
                 b.dump());
        return {b["total"].get<double>(), b["page"].get<double>(), b["bytes"].get<double>()};
    }
    Room shared_room(const std::string &name) {
        auto made = bob_.client->create_room(name);
        if (!made)
            fail(made.error().message());
        if (auto added = bob_.client->add_person(*made, "ada.123"); !added)
            fail(added.error().message());
        wait("!!document.getElementById(" + json("room-" + *made).dump() + ")", 60s);
        return {*made, "# " + name, 0, ""};
    }
    void post(const Room &room, const std::string &text, bool mention) {
        std::vector<message::Mention> mentions;
        if (mention)
            mentions.push_back(message::Mention::of_person(bob_.session->person));
        if (auto posted = bob_.client->post_with_mentions(room.id, text, mentions); !posted)
            fail(posted.error().message());
    }
    // The text of the room's newest message as the program holds it now.
    std::string newest_text(const Room &room) {
        auto r = app_->page().execute_async(
            "const done = arguments[arguments.length - 1];"
            "window.__QUENDAL__.invoke('messages', { room: arguments[0], count: 1 }).then("
            "(m) => done(m.entries.filter((e) => e.kind === 'message').pop()?.text ?? ''),"
            " () => done(''));",
            json::array({room.id}));
        return r && r->is_string() ? r->get<std::string>() : "";
    }

    std::filesystem::path relay_dir_;
    std::unique_ptr<test_support::RelayProcess> relay_;
    std::unique_ptr<page_harness::AppInstance> app_;
    page_peers::Peer bob_;
    Room empty_;
    Room room_;
    std::size_t window_rows_ = 0;
};

// One world at a time: the room sizes run one after another, each in a program of its own.
std::unique_ptr<World> world;
std::size_t world_size = 0;
World &world_of(std::size_t n) {
    if (world_size != n) {
        world.reset();
        world = std::make_unique<World>(n);
        world_size = n;
    }
    return *world;
}

// The times of one kind of paint of one room. The ratios take the median run: one run slowed by
// another program on the machine moves a mean of a few runs far more than the room's size does.
struct Tally {
    std::vector<Times> all;
    int runs = 0;
    void add(benchmark::State &state, const Times &t) {
        state.SetIterationTime(t.total_ms / 1000);
        all.push_back(t);
        ++runs;
        state.counters["page_ms"] = page();
        state.counters["answer_bytes"] = bytes();
    }
    double total() const { return median(&Times::total_ms); }
    double page() const { return median(&Times::page_ms); }
    double bytes() const { return median(&Times::bytes); }

private:
    double median(double Times::*field) const {
        std::vector<double> v;
        for (const Times &t : all)
            v.push_back(t.*field);
        std::sort(v.begin(), v.end());
        const std::size_t n = v.size();
        return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    }
};

struct Summary {
    Tally first, changed, select;
    Memory open, scrolled, settled;
};
std::map<std::size_t, Summary> summaries;

void first_paint(benchmark::State &state, std::size_t n) {
    World &w = world_of(n);
    Room &room = w.room();
    // The program's first showing of a room also compiles the page's code and lays out its
    // first cards (two to four times as long as a later showing, in both rooms alike): left out.
    w.leave();
    w.choose(room);
    for (auto _ : state) {
        state.PauseTiming();
        w.leave();
        state.ResumeTiming();
        summaries[n].first.add(state, w.choose(room));
    }
    w.screenshot("bench-messages-" + std::to_string(n));
}

void changed_paint(benchmark::State &state, std::size_t n) {
    World &w = world_of(n);
    Room &room = w.room();
    // Shown afresh: choosing the room shown already may change nothing on the screen.
    w.leave();
    w.choose(room);
    for (auto _ : state)
        summaries[n].changed.add(state, w.one_new_message(room));
}

// Turning select mode on in the open room: every card draws its box.
void select_paint(benchmark::State &state, std::size_t n) {
    World &w = world_of(n);
    Room &room = w.room();
    w.leave();
    w.choose(room);
    for (auto _ : state) {
        const double ms = w.select_on();
        state.SetIterationTime(ms / 1000);
        summaries[n].select.add(state, {ms, 0, 0});
    }
    w.screenshot("bench-messages-" + std::to_string(n) + "-select");
}

// Not a time: the memory with the room open, then once it was scrolled through from its newest
// message to its oldest, at once and settled.
void scrolled_memory(benchmark::State &state, std::size_t n) {
    World &w = world_of(n);
    Room &room = w.room();
    for (auto _ : state) {
        w.leave();
        w.choose(room);
        Summary &s = summaries[n];
        s.open = w.memory_mb((std::to_string(n) + " open").c_str());
        const auto began = std::chrono::steady_clock::now();
        if (!w.scroll_through())
            fail("the oldest message of " + room.title + " did not come: " + w.column_state());
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
        s.scrolled = w.memory_mb((std::to_string(n) + " scrolled through").c_str());
        std::fprintf(
            stderr, "%zu scrolled through in %.1f s: the column %s\n", n,
            std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count(),
            w.column_state().c_str());
        // The web view collects its garbage and hands freed memory back in its own time, and the
        // program its own once idle: the memory held once the idle processes stopped giving any
        // back (five seconds without a fall of 1 % of either figure, at most 60 s).
        s.settled = s.scrolled;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        auto fell_at = std::chrono::steady_clock::now();
        for (;;) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            const Memory now = w.memory_mb((std::to_string(n) + " settling").c_str());
            const auto at = std::chrono::steady_clock::now();
            if (now.rss < s.settled.rss * 0.99 || now.uss < s.settled.uss * 0.99)
                fell_at = at;
            s.settled = {std::min(s.settled.rss, now.rss), std::min(s.settled.uss, now.uss)};
            if (at - fell_at >= std::chrono::seconds(5) || at >= until)
                break;
        }
        std::printf("%zu messages read through: USS %.0f MB before, %.0f MB after, %.0f MB settled "
                    "(resident %.0f, %.0f, %.0f MB)\n",
                    n, s.open.uss, s.scrolled.uss, s.settled.uss, s.open.rss, s.scrolled.rss,
                    s.settled.rss);
        std::fflush(stdout);
    }
    const Summary &s = summaries[n];
    state.counters["open_mb"] = s.open.rss;
    state.counters["scrolled_mb"] = s.scrolled.rss;
    state.counters["settled_mb"] = s.settled.rss;
    state.counters["open_uss_mb"] = s.open.uss;
    state.counters["scrolled_uss_mb"] = s.scrolled.uss;
    state.counters["settled_uss_mb"] = s.settled.uss;
    // A window left idle for seconds may not draw a frame for the driver's screenshot until
    // something on it moves.
    w.nudge();
    w.screenshot("bench-messages-" + std::to_string(n) + "-oldest", false);
}

// The search jump to a message 90,000 rows back (in a smaller room, nine tenths of it back): the
// time from the click on the hit to its card shown as found.
void jump_far_back(benchmark::State &state, std::size_t n) {
    World &w = world_of(n);
    Room &room = w.room();
    const std::size_t back = n > 90'000 ? 90'000 : n * 9 / 10;
    for (auto _ : state) {
        state.PauseTiming();
        w.leave();
        w.choose(room);
        state.ResumeTiming();
        const double ms = w.jump_to(room.messages - 1 - back);
        state.SetIterationTime(ms / 1000);
    }
    state.counters["rows_back"] = static_cast<double>(back);
    w.screenshot("bench-messages-" + std::to_string(n) + "-found");
}

// "--sizes=a,b" out of the arguments, or the default sizes.
std::vector<std::size_t> sizes_from(int &argc, char **argv) {
    std::vector<std::size_t> sizes{100, 100'000};
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--sizes=", 0) != 0)
            continue;
        sizes.clear();
        std::istringstream list(arg.substr(8));
        for (std::string one; std::getline(list, one, ',');)
            sizes.push_back(std::stoul(one));
        for (int j = i; j + 1 < argc; ++j)
            argv[j] = argv[j + 1];
        --argc;
        break;
    }
    if (sizes.empty() || std::find(sizes.begin(), sizes.end(), 0) != sizes.end())
        fail("--sizes wants room sizes above 0");
    return sizes;
}

const char *within(double ratio) {
    return ratio <= 1.5 ? "within 1.5x" : "MORE THAN 1.5x";
}

} // namespace

int main(int argc, char **argv) {
    const std::vector<std::size_t> sizes = sizes_from(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    for (std::size_t n : sizes) {
        const std::string size = std::to_string(n);
        benchmark::RegisterBenchmark(("BM_FirstPaint/" + size).c_str(), first_paint, n)
            ->UseManualTime()
            ->Iterations(9)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("BM_PaintAfterChanged/" + size).c_str(), changed_paint, n)
            ->UseManualTime()
            ->Iterations(9)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("BM_SelectMode/" + size).c_str(), select_paint, n)
            ->UseManualTime()
            ->Iterations(5)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("BM_JumpFarBack/" + size).c_str(), jump_far_back, n)
            ->UseManualTime()
            ->Iterations(3)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("BM_ScrolledThrough/" + size).c_str(), scrolled_memory, n)
            ->UseManualTime()
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::RunSpecifiedBenchmarks();
    const auto base = summaries.find(sizes.front());
    for (const auto &[n, s] : summaries) {
        if (s.first.runs > 0 && s.select.runs > 0) {
            const double select = s.select.total() / s.first.total();
            std::printf("%zu messages: select mode on %.1f ms, %.2f of the first paint %.1f ms "
                        "(%s)\n",
                        n, s.select.total(), select, s.first.total(), within(select));
        }
        if (s.first.runs == 0 || s.changed.runs == 0)
            continue;
        std::printf(
            "%zu messages: first paint %.1f ms (page %.1f ms), after a changed %.1f ms "
            "(page %.1f ms, %.0f bytes answered), %.0f MB open, %.0f MB scrolled through, %.0f MB "
            "settled\n",
            n, s.first.total(), s.first.page(), s.changed.total(), s.changed.page(),
            s.changed.bytes(), s.open.rss, s.scrolled.rss, s.settled.rss);
        if (base == summaries.end() || n == base->first || base->second.first.runs == 0 ||
            base->second.changed.runs == 0)
            continue;
        const Summary &b = base->second;
        const double first = s.first.total() / b.first.total();
        const double again = s.changed.total() / b.changed.total();
        const double bytes = s.changed.bytes() / b.changed.bytes();
        const double memory = b.scrolled.rss > 0 ? s.scrolled.rss / b.scrolled.rss : 0;
        const double settled = b.settled.rss > 0 ? s.settled.rss / b.settled.rss : 0;
        std::printf("  against %zu messages: first paint %.2f (%s), after a changed %.2f (%s), "
                    "bytes per changed %.2f (%s), memory scrolled through %.2f at once, %.2f "
                    "settled (%s)\n",
                    base->first, first, within(first), again, within(again), bytes, within(bytes),
                    memory, settled, within(settled));
    }
    // What reading a room through leaves the program holding: its USS after reading the whole
    // room at most 1.3 times that after reading the first size's room, and under 250 MB.
    for (const auto &[n, s] : summaries) {
        if (s.scrolled.uss <= 0)
            continue;
        const bool under = s.scrolled.uss < 250 && s.settled.uss < 250;
        std::printf("%zu messages read through: USS %.0f MB before, %.0f MB after, %.0f MB "
                    "settled (%s)\n",
                    n, s.open.uss, s.scrolled.uss, s.settled.uss,
                    under ? "under 250 MB" : "NOT UNDER 250 MB");
        if (base == summaries.end() || n == base->first || base->second.scrolled.uss <= 0)
            continue;
        const Summary &b = base->second;
        const double after = s.scrolled.uss / b.scrolled.uss;
        const double settled = s.settled.uss / b.settled.uss;
        const bool flat = after <= 1.3 && settled <= 1.3;
        std::printf("  against %zu messages read through: USS after %.2f, settled %.2f (%s)\n",
                    base->first, after, settled, flat ? "within 1.3x" : "MORE THAN 1.3x");
    }
    benchmark::Shutdown();
    world.reset();
    return 0;
}
