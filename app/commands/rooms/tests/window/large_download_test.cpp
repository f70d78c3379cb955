// A 200 MB file coming over a slowed loopback into the window's device: while it comes, the
// room's messages answer, a post goes out and keys typed into the composer show there; the file
// arrives whole.
#include "app/commands/rooms/tests/window/room_world.h"
#include "core/files/keep.h"
#include "core/net/fields.h"
#include "desktop/app.h"
#include "desktop/dialogs.h"
#include "desktop/tests/services/support/services_env.h"

#include <gdk/gdkx.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using namespace room_world;
using nlohmann::json;
namespace fs = std::filesystem;

// 209,715,200 bytes, used both to build the file and to check the saved copy.
constexpr std::size_t large_size = 200u * 1024 * 1024;

// The value follows from the position alone, so the saved file can be checked without keeping the
// original in memory. Byte 1 is 167 and byte 2 is 334 & 0xff = 78. The first term repeats every
// 256 bytes; the second adds 5 for each further 4096, so byte 4096 is 5 where byte 0 is 0, and a
// block written in its neighbour's place is noticed.
std::uint8_t large_byte(std::size_t i) {
    return static_cast<std::uint8_t>((i * 167 + (i >> 12) * 5) & 0xff);
}

// The helpers reach the page in two ways. Scripts run through the app and hand back JSON, while
// typed text goes through the X server as a user's would.
class LargeDownload : public ::testing::Test {
protected:
    void SetUp() override {
        w = &World::get();
        ASSERT_TRUE(w->failure().empty()) << w->failure();
    }
    World *w = nullptr;

    // A script that fails marks the test as failed and gives a null value, so the caller carries
    // on.
    json js(const std::string &body) {
        auto r = w->app().script(body);
        EXPECT_TRUE(r) << r.error();
        return r ? json::parse(*r) : json();
    }
    // Tries 400 times with 50 ms between, about 20 s, which fits within the script's limit of 40
    // s. The awaited pause lets the page work between tries. A script error counts as false.
    bool page_until(const std::string &expression) {
        auto r = w->app().script("for (let i = 0; i < 400; i++) { if (" + expression +
                                     ") return true; await new Promise((r) => setTimeout(r, 50)); }"
                                     " return false;",
                                 std::chrono::seconds(40));
        return r && *r == "true";
    }
    // The X11 id of the top-level window as a decimal number, the form xdotool takes.
    std::string window_id() {
        GtkWidget *top = gtk_widget_get_toplevel(GTK_WIDGET(w->app().view()));
        return std::to_string(gdk_x11_window_get_xid(gtk_widget_get_window(top)));
    }
    // Real key presses through the X server into the focused composer.
    void type(const std::string &text) {
        // --sync waits until the window has the focus, since keys sent earlier could land
        // elsewhere. The text stands last because type takes the remaining arguments as its input.
        ASSERT_EQ(desktop_test::xdotool(
                      {"windowfocus", "--sync", window_id(), "type", "--delay", "25", text}),
                  0);
    }
    // Returns without waiting for the command; the promise files its outcome under the key later.
    // An older answer with that key is deleted first, so that answer_of cannot mistake it for the
    // new one.
    void start(const std::string &key, const std::string &command, const json &args) {
        auto r = w->app().script("window.__calls = window.__calls || {}; delete window.__calls[" +
                                 json(key).dump() + "]; window.__QUENDAL__.invoke(" +
                                 json(command).dump() + ", " + args.dump() +
                                 ").then((v) => { window.__calls[" + json(key).dump() +
                                 "] = {ok: true, value: v}; }, (e) => { window.__calls[" +
                                 json(key).dump() + "] = {ok: false, value: e}; }); return true;");
        ASSERT_TRUE(r) << r.error();
    }
    // Null while the command runs, then an object with ok and value.
    json answer_of(const std::string &key) {
        return js("return (window.__calls || {})[" + json(key).dump() + "] || null;");
    }
};

TEST_F(LargeDownload, TwoHundredMegabytesComeWhileTheWindowAnswers) {
    const std::string room = w->room_with("Large", {"b.db"});
    std::vector<std::uint8_t> big(large_size);
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = large_byte(i);
    // Chosen here so that the same message can be found in A's store and in the lists.
    const std::string id = message::new_id();
    {
        auto &b = w->dev("b.db");
        auto up = b.upload_bytes(room, "large.bin", "application/octet-stream", big);
        ASSERT_TRUE(up) << up.error().message();
        auto posted =
            b.post_full(id, room, std::string("large"), std::nullopt, {*up}, {}, std::nullopt);
        ASSERT_TRUE(posted) << posted.error().message();
    }
    // clear() keeps the capacity, so shrink_to_fit() is what asks for the 200 MB to be given back
    // before the transfer.
    big.clear();
    big.shrink_to_fit();
    fs::path part;
    // A must sync before its store knows the message. The path of the partial file is worked out
    // now, because its growth is what later shows that the transfer has begun.
    w->with_a([&](net::Client &a) {
        ASSERT_TRUE(a.sync_room(room));
        auto parts = a.store().messages_with_parts(room);
        ASSERT_TRUE(parts);
        for (const auto &p : *parts)
            if (p.message.id == id) {
                auto kept = keep::kept_path(a.store(), room, p.files.at(0).ref);
                ASSERT_TRUE(kept);
                part = net::sidecar(*kept, ".part");
            }
    });
    ASSERT_FALSE(part.empty());

    // The room open in the page, its composer ready for keys.
    desktop::emit("changed", "null");
    ASSERT_TRUE(page_until("!!document.getElementById('room-' + " + json(room).dump() + ")"));
    js("document.getElementById('room-' + " + json(room).dump() + ").click(); return 1");
    ASSERT_TRUE(page_until("!!document.getElementById('composer') && "
                           "!document.getElementById('composer').disabled"));
    js("const c = document.getElementById('composer'); c.value = ''; c.focus(); return 1");

    // 4 MB at a time with a quarter second between: the transfer takes at least 12 s.
    ASSERT_TRUE(w->test_op("testTransfer",
                           {{"method", "GET"}, {"slow", {{"bytes", 4 * 1024 * 1024}, {"ms", 250}}}})
                    .is_boolean());
    // Started only after the relay was told to go slowly. At 4 MB a step the file takes 50 steps,
    // about 12.5 s, in which the loop below has to fit.
    start("download", "fetch_file", {{"room", room}, {"message", id}, {"index", 0}});
    ASSERT_TRUE(desktop::iterate_until(
        [&] {
            // For a file that does not exist yet, file_size returns the largest value and sets ec,
            // so the size alone would pass; !ec is needed as well.
            std::error_code ec;
            return fs::file_size(part, ec) > 0 && !ec;
        },
        std::chrono::seconds(120)))
        << "the transfer never began";

    // Each round lists, posts and types, and then checks that the download has no answer yet.
    // Without that last check the round could have run after the transfer and shown nothing.
    for (const std::string word : {"one", "two", "three"}) {
        SCOPED_TRACE(word);
        auto list = w->call("messages", {{"room", room}});
        ASSERT_TRUE(list.ok) << list.value;
        bool found = false;
        for (const auto &m : list.value)
            found = found || m.value("id", "") == id;
        EXPECT_TRUE(found);
        auto posted = w->call(
            "post", {{"room", room}, {"text", "meanwhile " + word}, {"mentions", json::array()}});
        EXPECT_TRUE(posted.ok) << posted.value;
        type(word + " ");
        EXPECT_TRUE(page_until("document.getElementById('composer').value.endsWith(" +
                               json(word + " ").dump() + ")"))
            << js("return document.getElementById('composer').value");
        EXPECT_TRUE(answer_of("download").is_null()) << "the file came before the window was tried";
    }

    ASSERT_TRUE(desktop::iterate_until([&] { return !answer_of("download").is_null(); },
                                       std::chrono::seconds(600)));
    auto done = answer_of("download");
    ASSERT_EQ(done.value("ok", false), true) << done;

    // Saved from the kept copy, the file is the one B sent, byte for byte.
    test_support::TempDir places;
    const fs::path target = places / "large.bin";
    // The dialog's answer is laid down before save_file asks for it, as nobody is there to choose
    // a place.
    w->app().shell().dialogs->set_test_answer(
        desktop::DialogKind::save, desktop::DialogAnswer::chosen({desktop::file_url(target)}));
    auto saved = w->call("save_file", {{"room", room}, {"message", id}, {"index", 0}});
    ASSERT_TRUE(saved.ok) << saved.value;
    ASSERT_EQ(fs::file_size(target), large_size);
    std::ifstream in(target, std::ios::binary);
    std::vector<char> chunk(1 << 20);
    std::size_t at = 0, wrong = 0;
    // A short last read sets the stream's fail state but still delivers bytes, so gcount() keeps
    // the loop going for them. Here the size is exactly 200 chunks of 1 MiB, and the read after
    // them gets 0 bytes and ends it. Wrong bytes are counted, not reported one by one, which could
    // flood the output.
    while (in.read(chunk.data(), static_cast<std::streamsize>(chunk.size())) || in.gcount() > 0) {
        for (std::streamsize i = 0; i < in.gcount(); ++i, ++at)
            wrong +=
                static_cast<std::uint8_t>(chunk[static_cast<std::size_t>(i)]) != large_byte(at);
    }
    EXPECT_EQ(at, large_size);
    EXPECT_EQ(wrong, 0u);

    // The posts went out once each, in order.
    auto list = w->call("messages", {{"room", room}});
    ASSERT_TRUE(list.ok);
    // Kept in the order of the list and compared as a whole, so a lost, doubled or swapped post
    // fails the test.
    std::vector<std::string> texts;
    for (const auto &m : list.value)
        if (m.value("kind", "") == "message" && m.value("text", "").starts_with("meanwhile"))
            texts.push_back(m.value("text", ""));
    EXPECT_EQ(texts,
              (std::vector<std::string>{"meanwhile one", "meanwhile two", "meanwhile three"}));
    js("document.getElementById('composer').value = ''; return 1");
    // The kept copy goes, so that the world's later suites have the disk back.
    w->with_a([&](net::Client &a) {
        auto parts = a.store().messages_with_parts(room);
        ASSERT_TRUE(parts);
        for (const auto &p : *parts)
            if (p.message.id == id)
                a.discard_kept_files(room, {p.files.at(0).ref});
    });
}

} // namespace
