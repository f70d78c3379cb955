// Linking a second computer: A, signed up, shows a code or a QR picture and waits; B, a fresh
// computer with its own profile folder, store and Secret Service item, signs in through the test
// browser and types the code. Both talk to the stand-in relay's pairing.
#include "app/commands/devices/link_device.h"
#include "app/commands/devices/link_pairing.h"
#include "app/commands/devices/link_wait.h"
#include "app/commands/devices/qr_svg.h"

#include "app/common/ui_error.h"
#include "app/testing/computer_fixture.h"
#include "core/records/json.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// ---- the rules, without a relay ----

TEST(LinkIdentity, KeepsThePersonsIdentityRefusesAnotherAndMakesOneFromTheHalf) {
    // The answer has three shapes: an error refuses, a value holding nothing means the stored
    // identity stays, and a value holding a string is a new identity to store. The comparison is
    // on the part before the slash, so a different half here ("old-laptop-0a0b0c" against
    // "new-half-123456") changes nothing.
    const std::string ann(32, 'a'), bob(32, 'b');
    auto kept = commands::link_identity(ann + "/old-laptop-0a0b0c", ann, "new-half-123456");
    ASSERT_TRUE(kept);
    EXPECT_FALSE(*kept);
    auto bare = commands::link_identity(ann, ann, "h"); // a stored identity without "/"
    ASSERT_TRUE(bare);
    EXPECT_FALSE(*bare);
    auto other = commands::link_identity(bob + "/desk", ann, "h");
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error(), "this computer is already set up for a different person");
    auto made = commands::link_identity(std::nullopt, ann, "laptop-0a1b2c");
    // Both layers are checked, because the double dereference below needs a success and a string
    // inside it.
    ASSERT_TRUE(made && *made);
    EXPECT_EQ(**made, ann + "/laptop-0a1b2c");
}

// The same relay error reads differently at each end: link_run_error speaks to the computer where
// the code was typed, link_wait_error to the one that showed it. Errors other than the wrong code
// get the same "linking failed: " prefix from both.
TEST(LinkErrors, AWrongCodeAsksForANewOneAndTheRestIsLinkingFailed) {
    const auto wrong = net::Error::link(linking::LinkError::wrong_code_or_tampered());
    EXPECT_EQ(commands::link_run_error(wrong),
              "the code was wrong; get a new one on your other device");
    EXPECT_EQ(commands::link_wait_error(wrong),
              "the code was wrong or already used; show a new code and try again");
    const auto refused = net::Error::refused("the pairing ended: the new device left the pairing");
    EXPECT_EQ(commands::link_run_error(refused),
              "linking failed: the server refused: the pairing ended: the new device left the "
              "pairing");
    EXPECT_EQ(commands::link_wait_error(refused), commands::link_run_error(refused));
    const auto handshake = net::Error::link(linking::LinkError::handshake("bad element"));
    EXPECT_EQ(commands::link_wait_error(handshake), "linking failed: linking failed: bad element");
}

// Payloads are compared as text, so key order counts: the outcome comes first and "cancelled"
// last. "cancelled" is written even when false, while an unset candidate or error leaves no key
// behind.
TEST(LinkEvent, EachEventHoldsOneOutcomeWithAbsentKeysLeftOut) {
    commands::LinkEvent candidate;
    candidate.candidate = "Ann's laptop";
    EXPECT_EQ(commands::link_event_json(candidate),
              R"({"candidate":{"name":"Ann's laptop"},"cancelled":false})");
    commands::LinkEvent error;
    error.error = "no new device joined within five minutes";
    EXPECT_EQ(commands::link_event_json(error),
              R"({"error":"no new device joined within five minutes","cancelled":false})");
    commands::LinkEvent cancelled;
    cancelled.cancelled = true;
    EXPECT_EQ(commands::link_event_json(cancelled), R"({"cancelled":true})");
}

// ---- QR pictures, read back as a scanner would ----

struct Picture {
    std::string text; // what zbarimg decoded
    int width = 0;    // pixels
    // Stays 0 when the diagonal has no dark pixel, and then it must not be used as a divisor.
    int module = 0;   // pixels per module, from the finder pattern's outer corner
};

// Runs a shell command and returns what it wrote to standard output. The exit status is dropped
// and a pipe that won't open gives an empty string, so a caller can tell failure just from the
// text; errors appear in it if the command itself redirects them with 2>&1.
std::string run(const std::string &command) {
    std::string out;
    FILE *pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return out;
    char buffer[4096];
    // A read of 0 bytes, at the end or on an error, ends the loop. Appending by count keeps short
    // reads right and lets zero bytes through.
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
        out.append(buffer, n);
    ::pclose(pipe);
    return out;
}

// The shell's "command -v" prints where a tool is found and prints nothing for a missing one, so
// empty output means the picture tests have to be skipped.
bool have_tools() {
    return !run("command -v rsvg-convert").empty() && !run("command -v zbarimg").empty();
}

bool lower_hex32(std::string_view text) {
    return text.size() == 32 && std::ranges::all_of(text, [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// The values of "quendal-link:1:{person}:{pairing}:{secret}", each 32 lower-case hex digits;
// none for any other text.
std::optional<std::array<std::string, 3>> link_code_parts(const std::string &text) {
    // The prefix is 15 characters, so a valid text has 15 + 96 + 2 = 113. Checking the length
    // first keeps the substr and index steps below inside the text.
    const std::string prefix = "quendal-link:1:";
    if (!text.starts_with(prefix) || text.size() != prefix.size() + 3 * 32 + 2)
        return std::nullopt;
    std::array<std::string, 3> parts;
    for (std::size_t i = 0; i < 3; ++i) {
        // A value and its colon take 33 characters, so the values start at 15, 48 and 81 and the
        // colons sit at 47 and 80. The last value ends the text, which is why the colon test stops
        // at i < 2.
        const std::size_t at = prefix.size() + i * 33;
        parts[i] = text.substr(at, 32);
        if (!lower_hex32(parts[i]) || (i < 2 && text[at + 32] != ':'))
            return std::nullopt;
    }
    return parts;
}

// Renders the SVG with rsvg-convert, decodes it with zbarimg, and measures the modules.
std::optional<Picture> read_back(const std::string &svg) {
    test_support::TempDir dir;
    const fs::path in = dir.path() / "code.svg", out = dir.path() / "code.png";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before rsvg-convert opens it.
    std::ofstream(in) << svg;
    // The picture goes to the file named by -o and error text is folded into the output, so an
    // empty string means the tool had no complaint.
    const std::string drawn =
        run("rsvg-convert -o '" + out.string() + "' '" + in.string() + "' 2>&1");
    EXPECT_EQ(drawn, "") << "rsvg-convert failed";
    Picture picture;
    // zbarimg ends its output with a newline, which the loop below strips. A code whose own text
    // ended in a newline would lose that too.
    picture.text = run("zbarimg --raw -q '" + out.string() + "'");
    while (!picture.text.empty() && picture.text.back() == '\n')
        picture.text.pop_back();
    // A PNG loader by name: the sign-in tests' empty XDG_DATA_DIRS leaves no type guessing.
    std::ifstream file(out, std::ios::binary);
    const std::string png((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    GError *error = nullptr;
    GdkPixbufLoader *loader = gdk_pixbuf_loader_new_with_type("png", &error);
    // The steps stop at the first failure, leaving its message in error. The loader is closed
    // before its picture is taken, because closing tells it that the data is complete and reports
    // a truncated file.
    const bool loaded =
        loader &&
        gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar *>(png.data()), png.size(),
                                &error) &&
        gdk_pixbuf_loader_close(loader, &error);
    // The loader owns this picture and the pointer is borrowed; it needs a reference of its own
    // before the loader goes.
    GdkPixbuf *image = loaded ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    if (!image) {
        // The ASSERT macros return void and can't be used in a function with a result, so the
        // failure is recorded here and the empty optional tells the caller to stop.
        ADD_FAILURE() << "the picture could not be read: " << (error ? error->message : "");
        if (error)
            g_error_free(error);
        if (loader)
            g_object_unref(loader);
        return std::nullopt;
    }
    // The order matters: taking the reference after releasing the loader could touch a picture
    // already freed.
    g_object_ref(image);
    g_object_unref(loader);
    picture.width = gdk_pixbuf_get_width(image);
    EXPECT_EQ(gdk_pixbuf_get_height(image), picture.width);
    // Rows may be padded, so pixel (i, i) is at i * stride + i * channels and not at a multiple of
    // the width. The byte read there is the first colour channel, enough to tell black from white.
    const int stride = gdk_pixbuf_get_rowstride(image);
    const int channels = gdk_pixbuf_get_n_channels(image);
    const guchar *pixels = gdk_pixbuf_get_pixels(image);
    // Down the diagonal, the first dark pixel is the finder pattern's corner, 4 modules in.
    for (int i = 0; i < picture.width; ++i)
        if (pixels[i * stride + i * channels] < 128) {
            // With 6 pixels per module the first dark pixel is at 24, and 24 / 4 = 6. A remainder
            // would mean that the quiet zone isn't 4 whole modules, and the module size would be
            // rounded down.
            picture.module = i / 4;
            EXPECT_EQ(i % 4, 0) << "the quiet zone is 4 whole modules";
            break;
        }
    g_object_unref(image);
    return picture;
}

TEST(QrSvg, DecodesToTheTextWithModulesSizedToAtLeast240Pixels) {
    if (!have_tools())
        GTEST_SKIP() << "rsvg-convert or zbarimg is missing";
    const std::string person = std::string(16, 'a') + std::string(16, '7');
    const std::string link =
        "quendal-link:1:" + person + ":" + std::string(32, '0') + ":" + std::string(32, 'f');
    struct Case {
        std::string text;
        int modules; // 0: whatever the encoder chose
    };
    // The first two texts pin the size of the symbol: 37 modules is 21 + 4 * 4, and 21 is the
    // smallest. The link's size is left to the encoder, and just the general rules below are
    // checked on it.
    for (const Case &c : {Case{std::string(70, 'q'), 37}, Case{"hi", 21}, Case{link, 0}}) {
        auto svg = commands::qr_svg(c.text);
        ASSERT_TRUE(svg) << svg.error();
        EXPECT_NE(svg->find("#000"), std::string::npos);
        EXPECT_NE(svg->find("#fff"), std::string::npos);
        auto picture = read_back(*svg);
        ASSERT_TRUE(picture);
        EXPECT_EQ(picture->text, c.text);
        ASSERT_GT(picture->module, 0);
        ASSERT_EQ(picture->width % picture->module, 0);
        // The 8 is the quiet zone, 4 modules on either side. A picture 270 pixels wide with
        // 6-pixel modules has 45 modules across, so the symbol has 37.
        const int modules = picture->width / picture->module - 8;
        if (c.modules) {
            EXPECT_EQ(modules, c.modules) << c.text;
        }
        EXPECT_EQ((modules - 21) % 4, 0) << "a QR symbol is 21 + 4k modules wide";
        // This is 240 divided by the modules across, rounded up. For 21 modules there are 29
        // across: (240 + 28) / 29 = 9 pixels each, 261 in all. Rounding down would give 8 and a
        // picture of 232, under the minimum.
        EXPECT_EQ(picture->module, (240 + modules + 7) / (modules + 8)) << c.text;
        EXPECT_GE(picture->width, 240);
    }
    // 37 modules: 240 / 45 rounded up is 6 pixels.
    EXPECT_EQ(read_back(*commands::qr_svg(std::string(70, 'q')))->module, 6);
}

// The largest QR symbol holds 2953 bytes, so 3000 can't be drawn in one and the call has to answer
// with an error.
TEST(QrSvg, ATextThatFitsNoVersionIsTheEncodersError) {
    auto svg = commands::qr_svg(std::string(3000, 'x'));
    ASSERT_FALSE(svg);
    EXPECT_TRUE(svg.error().starts_with("the link code could not be drawn as a QR code: "))
        << svg.error();
    // Being longer than the fixed opening shows that a reason follows it.
    EXPECT_GT(svg.error().size(),
              std::string("the link code could not be drawn as a QR code: ").size());
}

// ---- the two computers ----

using computer_fixture::changed_events;
using computer_fixture::Computer;

// The wait's clock: the steady clock moved on by what the test adds; sleeps are real and noted.
struct TestClock {
    // The test's thread moves the offset and watches the reads while the waiting task uses the
    // clock on its own thread, so both are atomic.
    std::atomic<std::int64_t> offset_ms{0};
    std::atomic<int> reads{0};
    std::mutex m;
    std::vector<std::chrono::milliseconds> sleeps;

    commands::LinkWaitClock clock() {
        // Both functions hold a pointer to this object, so the TestClock must outlive the waiting
        // task they are given to. Counting the reads lets a test know that the task has looked at
        // the clock before it moves the time.
        return {[this] {
                    ++reads;
                    return Clock::now() + std::chrono::milliseconds(offset_ms.load());
                },
                [this](std::chrono::milliseconds d) {
                    {
                        // The lock covers the note alone and is released before the sleep;
                        // otherwise slept() would block for as long as the task sleeps.
                        std::lock_guard lock(m);
                        sleeps.push_back(d);
                    }
                    std::this_thread::sleep_for(d);
                }};
    }
    // Returns a copy, so the caller can walk through it while the task goes on adding sleeps.
    std::vector<std::chrono::milliseconds> slept() {
        std::lock_guard lock(m);
        return sleeps;
    }
};

class Linking : public ::testing::Test {
protected:
    // The order is fixed: the relay must run before either computer is made with its address, and
    // A's account must exist before B can sign in as the same person. B's sign-in then stops at a
    // pending link, which is where the tests begin.
    void SetUp() override {
        ASSERT_EQ(computer_fixture::secret_service(), "") << "the Secret Service did not start";
        browser = &app_test::TestBrowser::get();
        // The browser is shared between tests, so addresses left by an earlier one are drained
        // first; otherwise a sign-in here could pick up a stale one.
        while (browser->next_url(0ms)) {
        }
        relay = sign_in_fixture::start_relay();
        ASSERT_NE(relay->port(), 0);
        base = relay->base();
        a = computer_fixture::computer(base);
        computer_fixture::make_account(*a, "ann", "ann.101", "Ann");
        ann = std::string(commands::person_of(a->identity().value_or("")));
        b = computer_fixture::computer(base);
        auto logged_in = computer_fixture::log_in(*b, "ann");
        ASSERT_TRUE(logged_in) << logged_in.error().text();
        ASSERT_TRUE(b->inner().pending_link) << "the sign-in left no pending link";
        // A fixed half makes the results predictable: B's identity becomes ann +
        // "/anns-laptop-0a1b2c", and A is shown the name "anns-laptop", without the last part.
        b->inner().generated_half = "anns-laptop-0a1b2c";
        // Signing up and signing in may record events too; dropping them lets the tests count from
        // zero.
        desktop::clear_recorded_events();
    }
    // Also runs when SetUp stopped early, so a may be null. A test that failed halfway can leave a
    // wait running; it is cancelled and given up to 10 seconds to end, because the computers are
    // destroyed after this.
    void TearDown() override {
        if (a)
            (void)commands::link_cancel(*a->app);
        const auto until = Clock::now() + 10s;
        while (commands::link_wait_tasks() != 0 && Clock::now() < until)
            std::this_thread::sleep_for(20ms);
        EXPECT_EQ(commands::link_wait_tasks(), 0u) << "a waiting task outlived its test";
    }

    // A relay request on A's connection, under A's account lock; its "ok" value.
    ::json::Sorted relay_op(const std::string &op, ::json::Sorted body) {
        // The lock is the one with_a holds, so neither this nor count() may be called from inside
        // a with_a function.
        std::lock_guard lock(a->app->account->mutex);
        auto reply = a->inner().client->request(op, std::move(body));
        // Two failures are told apart: no reply at all, and a reply in which the relay refuses the
        // request. The text after << is evaluated just when the check fails, so *reply->err isn't
        // read when there is no error.
        EXPECT_TRUE(reply) << reply.error().message();
        if (!reply)
            return {};
        EXPECT_FALSE(reply->err) << *reply->err;
        return reply->ok_value;
    }
    // How many requests of this kind the relay has counted. Tests take the number before a step
    // and compare it afterwards, so earlier requests don't matter.
    std::uint64_t count(const std::string &op) {
        return relay_op("testCount", {{"op", op}}).get<std::uint64_t>();
    }

    std::string show_code() {
        auto code = commands::link_show_code(*a->app);
        EXPECT_TRUE(code) << code.error().text();
        return code ? code->get<std::string>() : std::string();
    }
    // Returns once the waiting task is started; the outcome arrives later as a "link" event.
    void wait(commands::LinkWaitClock clock = commands::LinkWaitClock::system()) {
        auto waiting = commands::link_wait(*a->app, std::move(clock));
        ASSERT_TRUE(waiting) << waiting.error().text();
    }
    // link_device on B, on a thread of its own, with B's own key store.
    std::future<dispatcher::Result> link_b(std::string code) {
        // link_device blocks until A approves, declines or fails, so it needs its own thread while
        // the test plays A. The code is copied into the lambda, but B is reached through this.
        // Destroying the future waits for the call to end.
        return std::async(std::launch::async, [this, code] {
            commands::LinkDeviceOptions options;
            options.keys = b->keys.get();
            return commands::link_device(*b->app, code, options);
        });
    }
    // A success becomes a text as well, so a comparison with an expected error fails with readable
    // words instead of reading an error that isn't there.
    static std::string text_of(const dispatcher::Result &r) {
        return r ? "null answer" : r.error().text();
    }

    // The "link" events so far, as JSON.
    static std::vector<nlohmann::json> link_events() {
        std::vector<nlohmann::json> out;
        for (const auto &e : desktop::recorded_events())
            if (e.event == "link")
                out.push_back(nlohmann::json::parse(e.payload));
        return out;
    }
    // Returns what there is when the limit passes, which may be fewer than n, or more if others
    // came in between. Callers therefore check the size before they use an element.
    static std::vector<nlohmann::json> wait_for_link_events(std::size_t n,
                                                            std::chrono::seconds limit = 60s) {
        const auto until = Clock::now() + limit;
        while (link_events().size() < n && Clock::now() < until)
            std::this_thread::sleep_for(20ms);
        return link_events();
    }
    static void wait_for_tasks_to_end() {
        const auto until = Clock::now() + 10s;
        while (commands::link_wait_tasks() != 0 && Clock::now() < until)
            std::this_thread::sleep_for(10ms);
        ASSERT_EQ(commands::link_wait_tasks(), 0u);
    }
    // Runs f with A's account locked, as the waiting task may be using the same state. The plain
    // auto result is a copy, so no reference to the state leaves the lock.
    template <class F> auto with_a(F f) {
        std::lock_guard lock(a->app->account->mutex);
        return f(a->inner());
    }
    template <class F> auto with_b(F f) {
        std::lock_guard lock(b->app->account->mutex);
        return f(b->inner());
    }

    // Until B's link_device holds the linking mark.
    void wait_until_b_links() {
        const auto until = Clock::now() + 20s;
        while (!with_b([](state::Inner &i) { return i.linking; }) && Clock::now() < until)
            std::this_thread::sleep_for(10ms);
        ASSERT_TRUE(with_b([](state::Inner &i) { return i.linking; }));
    }

    // The candidate event, then A's approval and B's answer.
    void approve_and_finish(std::future<dispatcher::Result> &linking, std::size_t events_before) {
        // events_before is the number of link events already recorded; a test with an earlier
        // error event passes 1. The candidate has to arrive before the approval, since without it
        // there is nothing to approve.
        auto events = wait_for_link_events(events_before + 1);
        ASSERT_EQ(events.size(), events_before + 1);
        // The keys are in sorted order here because the event was parsed; the payload itself puts
        // the candidate first.
        EXPECT_EQ(events.back().dump(),
                  R"({"cancelled":false,"candidate":{"name":"anns-laptop"}})");
        auto approved = commands::link_approve(*a->app);
        ASSERT_TRUE(approved) << approved.error().text();
        auto linked = linking.get();
        ASSERT_TRUE(linked) << linked.error().text();
        EXPECT_TRUE(linked->is_null());
    }

    app_test::TestBrowser *browser = nullptr;
    std::unique_ptr<test_support::RelayProcess> relay;
    std::string base, ann;
    // Members are destroyed in reverse order, so both computers go before the relay process they
    // are connected to.
    std::unique_ptr<Computer> a, b;
};

TEST_F(Linking, ACodeLinksBWithTheHistoryAndBDecryptsWhatAPostsNext) {
    const std::string room = with_a([](state::Inner &i) {
        auto r = i.client->create_room("Garden");
        EXPECT_TRUE(r) << r.error().message();
        auto posted = i.client->post_with_mentions(r.value_or(""), "before the link", {});
        EXPECT_TRUE(posted) << posted.error().message();
        return r.value_or("");
    });
    // Puts the mark of an unfinished restore on B, so that its absence later proves that linking
    // removed it.
    ASSERT_TRUE(state::write_restore_unfinished(b->dir.path(), true));

    const std::string code = show_code();
    ASSERT_EQ(code.size(), 6u);
    wait();
    // The space and tab around the code are accepted and ignored. A space inside it is refused, as
    // the refusals test shows.
    auto linking = link_b(" " + code + "\t");
    auto events = wait_for_link_events(1);
    ASSERT_EQ(events.size(), 1u);
    // Keys in the event's own order.
    EXPECT_EQ(desktop::recorded_events().back().payload,
              R"({"candidate":{"name":"anns-laptop"},"cancelled":false})");
    // The waiting task's work ends with the candidate: link_wait goes off, but the session stays
    // open on A because the approval still needs it.
    wait_for_tasks_to_end();
    EXPECT_FALSE(with_a([](state::Inner &i) { return i.link_wait; }));
    EXPECT_TRUE(with_a([](state::Inner &i) { return i.link_session.has_value(); }));

    auto approved = commands::link_approve(*a->app);
    ASSERT_TRUE(approved) << approved.error().text();
    EXPECT_TRUE(approved->is_null());
    auto linked = linking.get();
    ASSERT_TRUE(linked) << linked.error().text();
    EXPECT_TRUE(linked->is_null());

    // B: ready, the restore mark gone, one "changed", the marks of a linked client.
    EXPECT_EQ(computer_fixture::status(*b)["stage"], "ready");
    auto settings = state::read_settings(b->dir.path());
    ASSERT_TRUE(settings) << settings.error();
    EXPECT_FALSE(settings->contains("restoreUnfinished")) << settings->dump();
    EXPECT_EQ(changed_events(), 1u);
    EXPECT_EQ(link_events().size(), 1u) << "exactly one link event";
    with_b([&](state::Inner &i) {
        EXPECT_FALSE(i.pending_link);
        EXPECT_FALSE(i.status_message);
        EXPECT_FALSE(i.linking);
        EXPECT_TRUE(i.signed_in);
        EXPECT_TRUE(i.connected);
        ASSERT_TRUE(i.client);
        EXPECT_EQ(b->identity().value_or(""), ann + "/anns-laptop-0a1b2c");
    });

    auto texts = [&](state::Inner &i) {
        std::vector<std::string> out;
        auto messages = i.client->store().messages(room);
        EXPECT_TRUE(messages) << messages.error().message();
        for (const auto &m : messages.value_or(std::vector<store::Message>{}))
            out.push_back(m.text);
        return out;
    };
    auto has = [](const std::vector<std::string> &all, const std::string &text) {
        return std::ranges::find(all, text) != all.end();
    };
    EXPECT_TRUE(has(with_b(texts), "before the link")) << "the history came over";

    with_a([&](state::Inner &i) {
        auto posted = i.client->post_with_mentions(room, "after the link", {});
        ASSERT_TRUE(posted) << posted.error().message();
    });
    // A's message reaches B's store through a sync, so B syncs on each pass until the text is
    // there or 20 seconds are over. B's lock is released during the sleep.
    const auto until = Clock::now() + 20s;
    while (!has(with_b(texts), "after the link") && Clock::now() < until) {
        with_b([](state::Inner &i) {
            auto synced = i.client->sync_all();
            EXPECT_TRUE(synced) << synced.error().message();
        });
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(has(with_b(texts), "after the link"));

    // The first approval used up the session, so a second finds nothing to approve.
    auto again = commands::link_approve(*a->app);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text(), "no link is waiting to be approved");
    // After the link, B has no pending link to use.
    auto relink = commands::link_device(*b->app, code);
    ASSERT_FALSE(relink);
    EXPECT_EQ(relink.error().text(), "no login is waiting to be linked; log in first");
}

TEST_F(Linking, AWrongCodeKeepsThePendingLinkAndANewCodeThenLinks) {
    const std::string code = show_code();
    // Changes just the first digit, and to one it surely isn't: "482913" becomes "082913", and
    // "082913" becomes "182913". The code keeps its valid form, so the failure comes from the
    // pairing and not from the six-digit check.
    const std::string wrong = std::string(1, code[0] == '0' ? '1' : '0') + code.substr(1);
    // B starts before A waits, so nobody answers its exchange yet. That holds the first link open
    // long enough to look at the status and try a second one; wait() below lets it go on to fail.
    auto first = link_b(wrong);
    wait_until_b_links();
    EXPECT_EQ(computer_fixture::status(*b)["message"], "linking this computer to your account…");

    // A second link_device while the first runs is refused at once.
    auto second = std::async(std::launch::async, [&] {
        commands::LinkDeviceOptions options;
        options.keys = b->keys.get();
        return commands::link_device(*b->app, code, options);
    });
    // The first link can't finish yet, so an answer within 5 seconds shows that the second was
    // refused without queueing behind it.
    ASSERT_EQ(second.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(text_of(second.get()), "this computer is already linking; wait for it to finish");

    wait();
    auto failed = first.get();
    EXPECT_EQ(text_of(failed), "the code was wrong; get a new one on your other device");
    auto events = wait_for_link_events(1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(desktop::recorded_events().back().payload,
              R"({"error":"the code was wrong or already used; show a new code and try again",)"
              R"("cancelled":false})");
    wait_for_tasks_to_end();
    EXPECT_EQ(changed_events(), 0u);
    std::string identity;
    with_b([&](state::Inner &i) {
        EXPECT_FALSE(i.linking);
        // Linking takes the client away while it runs; after a failure the account is opened
        // again, signed out but with its pending link, so that another code can be tried.
        ASSERT_TRUE(i.client) << i.store_failure.value_or("") << " (the account reopened)";
        EXPECT_TRUE(i.pending_link);
        EXPECT_FALSE(i.signed_in);
        EXPECT_FALSE(i.connected);
        identity = b->identity().value_or("");
    });
    EXPECT_EQ(identity, ann + "/anns-laptop-0a1b2c") << "the identity made stays";
    // The wrong code ends A's session as well, so A has to show a new code before it can wait
    // again.
    EXPECT_FALSE(with_a([](state::Inner &i) { return i.link_session.has_value(); }));
    EXPECT_EQ(computer_fixture::status(*b)["stage"], "link");

    // A new code, no new sign-in.
    const std::string fresh = show_code();
    wait();
    auto linking = link_b(fresh);
    // One link event, the error of the first try, is already recorded.
    approve_and_finish(linking, 1);
    EXPECT_EQ(computer_fixture::status(*b)["stage"], "ready");
    // The second try finds the identity stored by the first, and the same person's identity is
    // kept, not made again.
    EXPECT_EQ(b->identity().value_or(""), identity);
    EXPECT_EQ(changed_events(), 1u);
}

TEST_F(Linking, DecliningSendsTheRefusalAndBFails) {
    // Before any device joined there is nothing to decline.
    show_code();
    // Even this refused decline uses up the open session, as the second call shows by finding
    // nothing to decline.
    auto early = commands::link_decline(*a->app);
    EXPECT_EQ(text_of(early), "the link could not be declined: call link_wait before link_decline");
    EXPECT_EQ(text_of(commands::link_decline(*a->app)), "no link is waiting to be declined");

    const std::string code = show_code();
    wait();
    auto linking = link_b(code);
    auto events = wait_for_link_events(1);
    ASSERT_EQ(events.size(), 1u);
    ASSERT_TRUE(events[0].contains("candidate"));
    // Taken after the candidate event, so the one pairEnd counted below belongs to the decline.
    // That message carries the reason that B reports.
    const auto ends = count("pairEnd");
    auto declined = commands::link_decline(*a->app);
    ASSERT_TRUE(declined) << declined.error().text();
    EXPECT_TRUE(declined->is_null());
    EXPECT_EQ(count("pairEnd"), ends + 1);
    EXPECT_EQ(text_of(linking.get()),
              "linking failed: the server refused: the device in use refused: the person declined");
    // A refusal leaves the pending link in place on B, while A's session is gone.
    EXPECT_TRUE(with_b([](state::Inner &i) { return i.pending_link.has_value(); }));
    EXPECT_EQ(text_of(commands::link_approve(*a->app)), "no link is waiting to be approved");
    EXPECT_EQ(changed_events(), 0u);
}

TEST_F(Linking, CancellingEndsTheWaitSilentlyAndTheOpenPairing) {
    EXPECT_EQ(text_of(commands::link_wait(*a->app)), "no link code is open; show one first");
    EXPECT_EQ(commands::link_wait_tasks(), 0u);
    // Cancelling with nothing open is a success, so a caller needn't check first.
    auto nothing = commands::link_cancel(*a->app);
    ASSERT_TRUE(nothing) << nothing.error().text();

    // Showing again replaces the open pairing without ending it.
    const auto ends = count("pairEnd"), opens = count("pairOpen");
    show_code();
    show_code();
    EXPECT_EQ(count("pairOpen"), opens + 2);
    EXPECT_EQ(count("pairEnd"), ends);

    wait();
    EXPECT_EQ(text_of(commands::link_wait(*a->app)), "a new device is already being waited for");
    EXPECT_EQ(text_of(commands::link_show_code(*a->app)),
              "a new device is already being waited for; cancel that first");
    EXPECT_EQ(text_of(commands::link_show_qr(*a->app)),
              "a new device is already being waited for; cancel that first");
    // The three refused calls started no further task and left the first one waiting.
    EXPECT_EQ(commands::link_wait_tasks(), 1u);

    auto cancelled = commands::link_cancel(*a->app);
    ASSERT_TRUE(cancelled) << cancelled.error().text();
    EXPECT_TRUE(cancelled->is_null());
    wait_for_tasks_to_end();
    EXPECT_EQ(count("pairEnd"), ends + 1);
    // The task's passes are 500 ms apart, so 600 ms gives a late event the time to show up. A
    // cancelled wait must send none, not even one with "cancelled" set.
    std::this_thread::sleep_for(600ms);
    EXPECT_TRUE(link_events().empty());
    EXPECT_EQ(text_of(commands::link_wait(*a->app)), "no link code is open; show one first");
}

TEST_F(Linking, WithoutANewDeviceTheWaitEndsAt300SecondsWithOneError) {
    TestClock clock;
    show_code();
    const auto ends = count("pairEnd");
    wait(clock.clock());
    // The deadline is fixed at the task's first reading; then the clock jumps to it.
    const auto until = Clock::now() + 10s;
    // The second reading proves that the first, which fixes the deadline, is over. If the clock
    // jumped before it, the deadline would move along by the same 300 seconds and the wait
    // wouldn't end.
    while (clock.reads.load() < 2 && Clock::now() < until)
        std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(700ms);
    EXPECT_TRUE(link_events().empty()) << "nothing before the five minutes";
    // 300,000 ms is the whole five minutes; with the real time already passed, the clock is now
    // beyond the deadline.
    clock.offset_ms += 300'000;
    auto events = wait_for_link_events(1, 20s);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(desktop::recorded_events().back().payload,
              R"({"error":"no new device joined within five minutes","cancelled":false})");
    wait_for_tasks_to_end();
    EXPECT_EQ(count("pairEnd"), ends + 1);
    EXPECT_FALSE(with_a([](state::Inner &i) { return i.link_session.has_value() || i.link_wait; }));
    EXPECT_EQ(text_of(commands::link_wait(*a->app)), "no link code is open; show one first");
    // The clock's sleep is for passes in which the task can't use A's client, as in the two tests
    // below; here the client was free throughout.
    EXPECT_TRUE(clock.slept().empty()) << "passes wait inside the poll, not in sleeps";
}

TEST_F(Linking, WhileABackupRunsTheTaskSleepsAndLinksOnceItEnds) {
    TestClock clock;
    const std::string code = show_code();
    wait(clock.clock());
    with_a([](state::Inner &i) { i.backup_running = true; });
    const auto held_from = Clock::now();
    // count() uses A's client directly under the lock, so it still works while the backup flag
    // keeps the waiting task off it.
    const auto sends = count("pairSend"), ends = count("pairEnd");
    auto linking = link_b(code);
    wait_until_b_links();
    std::this_thread::sleep_for(3s);
    const auto held_for =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - held_from);

    // No poll: the new device's exchange is not answered, nothing else is sent either.
    EXPECT_TRUE(link_events().empty());
    EXPECT_EQ(count("pairSend"), sends);
    EXPECT_EQ(count("pairEnd"), ends);
    const auto slept = clock.slept();
    EXPECT_GE(slept.size(), 3u);
    // The upper bound grows with the time really held, so a slow machine doesn't break it: 3200 ms
    // / 500 ms = 6 whole passes, plus 2 for those cut off at either end, makes 8.
    EXPECT_LE(slept.size(), static_cast<std::size_t>(held_for / 500ms) + 2)
        << "one pass per 500 ms, no spinning";
    for (auto d : slept)
        EXPECT_EQ(d, 500ms);
    EXPECT_TRUE(with_b([](state::Inner &i) { return i.linking; })) << "B still waits";

    // Nothing is restarted: the same task finds the flag off on a later pass and answers B, which
    // has been waiting all along.
    with_a([](state::Inner &i) { i.backup_running = false; });
    approve_and_finish(linking, 0);
    EXPECT_GT(count("pairSend"), sends);
    EXPECT_EQ(computer_fixture::status(*b)["stage"], "ready");
}

TEST_F(Linking, WhileTheClientIsLentTheTaskSleepsAndLinksOnceItIsBack) {
    TestClock clock;
    const std::string code = show_code();
    wait(clock.clock());
    // A background step has A's relay client for a moment, as the answering pump does.
    std::optional<net::Client> lent;
    with_a([&lent](state::Inner &i) {
        lent = std::move(i.client);
        // Moving out of an optional leaves it still holding a moved-from client; the reset makes
        // it truly empty, which is how a lent client looks to the task.
        i.client.reset();
        i.busy = true;
    });
    auto linking = link_b(code);
    wait_until_b_links();
    // Waits up to 5 seconds (500 times 10 ms) for two sleeps. count() can't be used in this
    // stretch, as it needs the client that is away.
    for (int pass = 0; pass < 500 && clock.slept().size() < 2; ++pass)
        std::this_thread::sleep_for(10ms);
    ASSERT_GE(clock.slept().size(), 2u) << "the task passed over the lent client";
    EXPECT_TRUE(link_events().empty()) << "a lent client ends no wait";
    EXPECT_TRUE(with_a([](state::Inner &i) { return i.link_wait; }));

    with_a([&lent](state::Inner &i) {
        // Client and busy flag change under one lock, so the task can't see one without the other.
        i.client = std::move(lent);
        i.busy = false;
    });
    approve_and_finish(linking, 0);
    EXPECT_EQ(computer_fixture::status(*b)["stage"], "ready");
}

TEST_F(Linking, TheQrPictureHoldsTheLinkCodeOfTheOpenedPairing) {
    if (!have_tools())
        GTEST_SKIP() << "rsvg-convert or zbarimg is missing";
    auto answer = commands::link_show_qr(*a->app);
    ASSERT_TRUE(answer) << answer.error().text();
    EXPECT_TRUE(answer->dump().starts_with(R"({"svg":)")) << "svg comes first";
    // The same five minutes after which the wait gives up.
    EXPECT_EQ((*answer)["seconds"], 300);
    auto picture = read_back((*answer)["svg"].get<std::string>());
    ASSERT_TRUE(picture);
    auto parts = link_code_parts(picture->text);
    ASSERT_TRUE(parts) << picture->text;
    EXPECT_EQ((*parts)[0], ann);
    EXPECT_NE((*parts)[1], (*parts)[2]);
    // Asks the relay for the last pairOpen it received, to compare the picture with what was
    // really sent and not just with A's own session.
    const auto opened = relay_op("testLast", {{"op", "pairOpen"}});
    EXPECT_EQ(opened["pairing"], (*parts)[1]) << "the first value is the pairing id";
    with_a([&](state::Inner &i) {
        ASSERT_TRUE(i.link_session);
        EXPECT_EQ(i.link_session->pairing, (*parts)[1]);
    });
    const int modules = picture->width / picture->module - 8;
    EXPECT_EQ(picture->module, (240 + modules + 7) / (modules + 8));

    // A second picture is a new pairing with new values.
    auto again = commands::link_show_qr(*a->app);
    ASSERT_TRUE(again) << again.error().text();
    auto second = read_back((*again)["svg"].get<std::string>());
    ASSERT_TRUE(second);
    EXPECT_NE(second->text, picture->text);
}

TEST_F(Linking, AFailingRandomSourceOpensNoPairing) {
    // Reports failure without filling the buffer. Both ways of showing a code must stop there,
    // before a pairing is opened at the relay or a session is kept.
    const linking::RandomSource broken =
        [](std::span<std::uint8_t>) -> std::expected<void, std::string> {
        return std::unexpected(std::string("no entropy"));
    };
    const auto opens = count("pairOpen");
    EXPECT_EQ(text_of(commands::link_show_code(*a->app, broken)),
              "the system's random source failed; no safe code can be made");
    EXPECT_EQ(text_of(commands::link_show_qr(*a->app, broken)),
              "the system's random source failed; no safe link code can be made");
    EXPECT_EQ(count("pairOpen"), opens);
    EXPECT_FALSE(with_a([](state::Inner &i) { return i.link_session.has_value(); }));
}

TEST_F(Linking, LinkDeviceRefusalsComeFirstAndLeaveTheComputerAsItWas) {
    // Codes of the wrong form are refused before any lock: B's lock is held meanwhile.
    {
        // link_device runs on another thread while this one holds B's lock, so a call that wanted
        // the lock first would not answer within the 5 seconds.
        std::unique_lock lock(b->app->account->mutex);
        // Too short, too long, a letter, six full-width digits, nothing, and a space in the
        // middle. The full-width ones look like digits but are three bytes each in UTF-8, so the
        // check has to accept ASCII digits alone.
        for (std::string bad : {"12345", "1234567", "12a456",
                                "\uff11\uff12\uff13\uff14\uff15\uff16", "", "123 456"}) {
            auto answer =
                std::async(std::launch::async, [&] { return commands::link_device(*b->app, bad); });
            ASSERT_EQ(answer.wait_for(5s), std::future_status::ready) << bad;
            EXPECT_EQ(text_of(answer.get()), "the code is exactly six digits") << bad;
        }
    }
    // A signed-up computer has no pending link.
    EXPECT_EQ(text_of(commands::link_device(*a->app, "123456")),
              "no login is waiting to be linked; log in first");
    // A backup on B.
    with_b([](state::Inner &i) { i.backup_running = true; });
    EXPECT_EQ(text_of(link_b("123456").get()), "a backup is running; try again in a moment");
    with_b([](state::Inner &i) { i.backup_running = false; });
    // A sign-in that named no person.
    with_b([](state::Inner &i) { i.pending_link->person.clear(); });
    EXPECT_EQ(text_of(link_b("123456").get()), "the login did not name a person");
    with_b([&](state::Inner &i) { i.pending_link->person = ann; });

    // A store of another person: refused after the store was taken; the account reopens with
    // B's own key and the pending link stays.
    const std::string other = std::string(32, 'c') + "/desk-0a0b0c";
    // Gives B's store an identity whose person is 32 times "c", so link_identity finds somebody
    // other than ann.
    with_b([&](state::Inner &i) { ASSERT_TRUE(i.client->store().create_identity(other)); });
    EXPECT_EQ(text_of(link_b("123456").get()),
              "this computer is already set up for a different person");
    with_b([&](state::Inner &i) {
        ASSERT_TRUE(i.client) << i.store_failure.value_or("");
        EXPECT_FALSE(i.store_failure);
        EXPECT_TRUE(i.pending_link);
        EXPECT_FALSE(i.linking);
    });
    // The refusal must not overwrite the identity that was there.
    EXPECT_EQ(b->identity().value_or(""), other);
    EXPECT_EQ(changed_events(), 0u);
}

TEST_F(Linking, AFailedLinkWhoseReopeningFailsKeepsTheReopeningsText) {
    // A key store that fails from now on: the link's own error is answered, the reopening's kept.
    struct Failing final : state::KeyStore {
        std::expected<std::optional<crypto::Secret>, std::string> get() override {
            return std::unexpected(std::string("the keyring is locked"));
        }
        std::expected<void, std::string> set(std::span<const std::uint8_t>) override {
            return std::unexpected(std::string("the keyring is locked"));
        }
    } failing;
    const std::string other = std::string(32, 'c') + "/desk-0a0b0c";
    with_b([&](state::Inner &i) { ASSERT_TRUE(i.client->store().create_identity(other)); });
    commands::LinkDeviceOptions options;
    // A plain pointer to a local object; that holds because link_device is called on this thread
    // and returns before the object goes.
    options.keys = &failing;
    auto answer = commands::link_device(*b->app, "123456", options);
    // Of the two failures the caller gets the first, which explains why the link failed. The
    // second is kept in store_failure, and the status shows it.
    EXPECT_EQ(text_of(answer), "this computer is already set up for a different person");
    with_b([](state::Inner &i) {
        // With no key the store can't be opened again, so there is no client, yet the pending link
        // survives.
        EXPECT_FALSE(i.client);
        ASSERT_TRUE(i.store_failure);
        EXPECT_NE(i.store_failure->find("the keyring is locked"), std::string::npos)
            << *i.store_failure;
        EXPECT_TRUE(i.pending_link);
    });
    EXPECT_NE(computer_fixture::status(*b).dump().find("the keyring is locked"), std::string::npos);
}

} // namespace
