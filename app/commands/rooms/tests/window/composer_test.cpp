// The composer of the app's window (device A) typed into with real key presses (XTest through
// xdotool) under the test's X display, with devices B and C as core clients in the room reading
// what arrives in their own stores, and the stand-in relay refusing a post on the test's word.
#include "app/commands/rooms/attachments.h"
#include "app/commands/rooms/messages.h"
#include "app/commands/rooms/tests/window/room_world.h"
#include "desktop/bridge.h"
#include "desktop/dialogs.h"
#include "desktop/tests/services/support/services_env.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

namespace {

using namespace room_world;
using nlohmann::json;

// A real 1x1 PNG of 8 + `more` bytes: gdk-pixbuf's picture with a tEXt chunk of filler after its
// header, which cleaning drops.
std::string png_of(std::size_t more) {
    GdkPixbuf *pixel = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 1, 1);
    gdk_pixbuf_fill(pixel, 0x3366ccff);
    gchar *buffer = nullptr;
    gsize size = 0;
    EXPECT_TRUE(gdk_pixbuf_save_to_buffer(pixel, &buffer, &size, "png", nullptr, nullptr));
    g_object_unref(pixel);
    std::string png(buffer, size);
    g_free(buffer);
    const std::size_t after_header = 8 + 25;
    EXPECT_GE(8 + more, png.size() + 12);
    const std::size_t filler = 8 + more - png.size() - 12;
    std::string chunk = "tEXt" + std::string("filler\0", 7) + std::string(filler - 7, 'p');
    std::uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char c : chunk) {
        crc ^= c;
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    crc ^= 0xFFFFFFFFu;
    auto be32 = [](std::uint32_t v) {
        return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                           static_cast<char>(v >> 8), static_cast<char>(v)};
    };
    png.insert(after_header, be32(static_cast<std::uint32_t>(filler)) + chunk + be32(crc));
    return png;
}
std::string heic_of(std::size_t more) {
    return std::string("\0\0\0\x18"
                       "ftypheic",
                       12) +
           std::string(more, 'h');
}

class Composer : public ::testing::Test {
protected:
    static inline std::string room;

    void SetUp() override {
        w = &World::get();
        ASSERT_TRUE(w->failure().empty()) << w->failure();
        if (room.empty()) {
            room = w->room_with("Composer", {"b.db", "c.db"});
            // C's name in this room alone, so that the other rooms of the world keep "carol".
            auto &c = w->dev("c.db");
            auto record = c.store().make_own_profile_record(room, "Team [QA]");
            ASSERT_TRUE(record) << record.error().message();
            message::Profile profile;
            profile.records.push_back(std::move(*record));
            ASSERT_TRUE(
                c.store().send_envelope(room, {message::new_id(), std::move(profile)},
                                        std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::chrono::system_clock::now().time_since_epoch())
                                            .count(),
                                        [](const auto &) { return false; }));
            ASSERT_TRUE(c.sync_room(room));
            w->with_a([&](net::Client &a) { ASSERT_TRUE(a.sync_room(room)); });
        }
        // The page reads its status and rooms again on "changed"; then this room is opened.
        desktop::emit("changed", "null");
        ASSERT_TRUE(until("!!document.getElementById('room-' + " + json(room).dump() + ")"))
            << js("return document.getElementById('app').innerText");
        js("document.getElementById('room-' + " + json(room).dump() + ").click(); return 1");
        ASSERT_TRUE(until("!!document.getElementById('composer') && "
                          "!document.getElementById('composer').disabled"));
        clear_box();
    }
    void TearDown() override {
        if (!w || !w->failure().empty())
            return;
        for (const auto &entry : w->call("pending_attachments", {{"room", room}}).value)
            w->call("remove_attachment", {{"room", room}, {"id", entry["id"]}});
    }
    World *w = nullptr;

    // Runs `body` in the page; its value.
    json js(const std::string &body) {
        auto r = w->app().script(body);
        EXPECT_TRUE(r) << r.error();
        return r ? json::parse(*r) : json();
    }
    // Waits (up to 20 s) until the expression holds in the page.
    bool until(const std::string &expression) {
        auto r = w->app().script("for (let i = 0; i < 400; i++) { if (" + expression +
                                     ") return true; await new Promise((r) => setTimeout(r, 50)); }"
                                     " return false;",
                                 std::chrono::seconds(40));
        return r && *r == "true";
    }
    std::string window_id() {
        GtkWidget *top = gtk_widget_get_toplevel(GTK_WIDGET(w->app().view()));
        return std::to_string(gdk_x11_window_get_xid(gtk_widget_get_window(top)));
    }
    // Real input through the X server: the window takes the keyboard, then the arguments run.
    void x(std::vector<std::string> args) {
        std::vector<std::string> all{"windowfocus", "--sync", window_id()};
        all.insert(all.end(), args.begin(), args.end());
        ASSERT_EQ(desktop_test::xdotool(all), 0);
        desktop_test::pump_for(std::chrono::milliseconds(150));
    }
    // Types, then lets the page catch up with the last key (a loaded machine lags behind);
    // the test's own checks decide what the box should hold.
    void type(const std::string &text) {
        x({"type", "--delay", "25", text});
        until("document.getElementById('composer').value.endsWith(" + json(text).dump() + ")");
    }
    void key(const std::string &name) {
        x({"key", name});
        desktop_test::pump_for(std::chrono::milliseconds(250));
    }
    // A real click in the middle of the element.
    void click(const std::string &css) {
        json r = js("const b = document.querySelector(" + json(css).dump() +
                    ").getBoundingClientRect(); return [Math.round(b.left + b.width / 2),"
                    " Math.round(b.top + b.height / 2)];");
        ASSERT_TRUE(r.is_array()) << css;
        x({"mousemove", "--window", window_id(), std::to_string(r[0].get<int>()),
           std::to_string(r[1].get<int>()), "click", "1"});
    }
    void clear_box() {
        click("#composer");
        key("ctrl+a");
        key("BackSpace");
    }
    std::string box() { return js("return document.getElementById('composer').value"); }
    json list() {
        return js("const l = document.getElementById('mention-list'); if (!l) return null;"
                  "return [...l.querySelectorAll('[role=option]')].map((o) =>"
                  " [o.querySelector('b').textContent, o.getAttribute('aria-selected')]);");
    }
    std::string text_of(const std::string &css) {
        json t = js("const e = document.querySelector(" + json(css).dump() +
                    "); return e ? e.textContent : null;");
        return t.is_string() ? t.get<std::string>() : "(none)";
    }
    bool disabled(const std::string &css) {
        return js("return document.querySelector(" + json(css).dump() + ").disabled") == true;
    }
    void shoot(const std::string &name) {
        auto png = w->app().script(
            "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));"
            "return 1;");
        ASSERT_TRUE(png);
        GdkWindow *gw = gtk_widget_get_window(gtk_widget_get_toplevel(GTK_WIDGET(w->app().view())));
        GdkPixbuf *shot = gdk_pixbuf_get_from_window(gw, 0, 0, gdk_window_get_width(gw),
                                                     gdk_window_get_height(gw));
        ASSERT_NE(shot, nullptr);
        std::filesystem::path dir = std::filesystem::path(QUENDAL_BINARY_DIR) / "page-screenshots";
        std::filesystem::create_directories(dir);
        gdk_pixbuf_save(shot, (dir / (name + ".png")).c_str(), "png", nullptr, nullptr);
        g_object_unref(shot);
    }

    // The newest message of the room in device `file`'s own store, after it synced.
    commands::ChatMessage newest(const std::string &file) {
        auto &dev = w->dev(file);
        EXPECT_TRUE(dev.sync_room(room));
        state::Inner inner;
        inner.client.emplace(std::move(dev));
        auto rows = commands::messages(inner, room);
        EXPECT_TRUE(rows) << rows.error();
        commands::ChatMessage last;
        for (const auto &m : rows.value_or(std::vector<commands::ChatMessage>{}))
            if (m.kind == commands::EntryKind::message)
                last = m;
        return last;
    }
    // The buttons of the refused post, clicked in the page.
    void failed_button(const std::string &label) {
        js("[...document.querySelectorAll('.msg-failed button')].find((b) => b.textContent === " +
           json(label).dump() + ").click(); return 1");
    }
    void post_again() { failed_button("Post again"); }
    std::int64_t messages_of_a() {
        return w->count("SELECT count(*) FROM messages WHERE room = '" + room + "'");
    }
    // Until A holds more than `before` messages of the room and none waits in its outbox: the
    // posts taken from the box have had the relay's answer (the box empties before that).
    bool posted(std::int64_t before) {
        for (int i = 0; i < 400; ++i) {
            if (messages_of_a() > before &&
                w->count("SELECT count(*) FROM outbox WHERE room = '" + room + "'") == 0)
                return true;
            desktop_test::pump_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    // Adds files to A's pending list as a drop on the window with this room in view does.
    void drop(const std::vector<std::filesystem::path> &paths) {
        auto &app = *w->app().shell().state;
        {
            std::lock_guard lock(app.attachments_mutex);
            app.attachments.room_in_view = room;
        }
        commands::on_files_dropped(app, paths);
    }
    std::filesystem::path file(const std::string &name, const std::string &bytes) {
        std::filesystem::path p = w->app().temp() / name;
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }
    // The next files dialog answers with these files, as if the user had chosen them.
    void dialog_answers(const std::vector<std::filesystem::path> &paths) {
        std::vector<std::string> urls;
        for (const auto &p : paths)
            urls.push_back(desktop::file_url(p));
        w->app().shell().dialogs->set_test_answer(desktop::DialogKind::files,
                                                  desktop::DialogAnswer::chosen(urls));
    }
    // Typed while a pending picture waits for its confirmation: Post is off and Enter sends
    // nothing.
    void held_back(const std::string &text) {
        type(text);
        EXPECT_TRUE(disabled("#post"));
        const auto before = messages_of_a();
        key("Return");
        desktop_test::pump_for(std::chrono::milliseconds(300));
        EXPECT_EQ(box(), text);
        EXPECT_EQ(messages_of_a(), before);
    }
    int pending_rows() {
        return js("return document.querySelectorAll('.pending-file').length").get<int>();
    }
    // Enter while another thread holds the account for a moment: the box is emptied at once and
    // stays open, and `next` typed meanwhile is kept; with files going, Attach files and Post
    // (the box being empty) rest until the post is answered.
    void enter_while_account_held(const std::string &next, bool with_files) {
        std::promise<void> held;
        std::promise<void> typed;
        std::thread holder([&] {
            std::unique_lock lock(w->app().shell().state->account->mutex);
            held.set_value();
            typed.get_future().wait();
        });
        held.get_future().wait();
        key("Return");
        EXPECT_TRUE(until("document.getElementById('composer').value === ''")) << box();
        EXPECT_FALSE(disabled("#composer"));
        EXPECT_EQ(disabled("#attach"), with_files);
        if (with_files)
            EXPECT_TRUE(disabled("#post"));
        type(next);
        EXPECT_EQ(box(), next);
        typed.set_value();
        holder.join();
    }
    // A post with one pending file that the relay refuses; then, with the box and the list
    // emptied, Post again puts its text back with the note to attach the files again.
    void refused_with_a_file_and_posted_again(const std::string &text) {
        ASSERT_TRUE(w->test_op("testNext", {{"op", "send"}, {"reply", {{"refused", "not today"}}}})
                        .is_boolean());
        drop({file("minutes.txt", "the minutes")});
        ASSERT_TRUE(until("document.querySelectorAll('.pending-file').length === 1"));
        click("#composer");
        type(text);
        key("Return");
        // The refusal comes back as the send's failure: the text and the file stay, and the
        // refused post shows once the page reads the room again, as on the next change.
        ASSERT_TRUE(until("!!document.querySelector('.banner.bad')"));
        EXPECT_EQ(text_of(".banner.bad"),
                  "the message could not be posted: the server refused: not today Report this");
        EXPECT_EQ(box(), text);
        EXPECT_EQ(pending_rows(), 1);
        desktop::emit("changed", "null");
        ASSERT_TRUE(until("!!document.querySelector('.msg-failed')")) << box();
        clear_box();
        click(".pending-file button.x");
        ASSERT_TRUE(until("!document.getElementById('pending-files')"));
        desktop_test::pump_for(std::chrono::milliseconds(1500));
        post_again();
        ASSERT_TRUE(until("!document.querySelector('.msg-failed')")) << text_of(".banner");
        EXPECT_EQ(box(), text);
        EXPECT_EQ(text_of("#reattach-note"), "attach the files again");
        EXPECT_EQ(pending_rows(), 0) << "the files are not attached again";
    }
};

TEST_F(Composer, MentionsArePickedWithKeysNumberedAndReachThePeers) {
    json members = w->call("members", {{"room", room}}).value;
    json names = json::array();
    for (const auto &m : members)
        if (m.contains("handle"))
            names.push_back(m["name"]);
    ASSERT_GE(names.size(), 2u) << members; // B and C at least; A when its nickname is known

    // "@" after a letter opens nothing; at the start, with every candidate.
    type("mail@");
    EXPECT_EQ(list(), nullptr);
    clear_box();
    type("@");
    json shown = list();
    ASSERT_TRUE(shown.is_array());
    ASSERT_EQ(shown.size(), names.size());
    for (std::size_t i = 0; i < names.size(); ++i)
        EXPECT_EQ(shown[i][0], names[i]);
    EXPECT_EQ(shown[0][1], "true");
    // Down from the last wraps to the first; Up from the first to the last.
    key("Up");
    EXPECT_EQ(list()[names.size() - 1][1], "true");
    key("Down");
    EXPECT_EQ(list()[0][1], "true");
    key("Down");
    EXPECT_EQ(list()[1][1], "true");
    shoot("composer-mention-list");
    // An opening parenthesis after "@" gives no list; a space after a query closes it.
    type("(");
    EXPECT_EQ(list(), nullptr);
    clear_box();
    type("hi @bo x");
    EXPECT_EQ(list(), nullptr);
    clear_box();

    // Enter picks "Team [QA]" into the empty table: number 0, the caret right behind it.
    type("Hey @car");
    ASSERT_TRUE(until("document.querySelectorAll('#mention-list [role=option]').length === 1"))
        << list() << " / " << box();
    key("Down");
    EXPECT_EQ(list()[0][1], "true") << "one candidate keeps the highlight";
    key("Return");
    const std::string link = "[@Team ［QA］](mention:0)";
    EXPECT_EQ(box(), "Hey " + link);
    EXPECT_EQ(list(), nullptr);
    json caret = js("const b = document.getElementById('composer');"
                    "return [b.selectionStart, b.selectionEnd, document.activeElement === b];");
    EXPECT_EQ(caret[0], caret[1]);
    EXPECT_EQ(caret[2], true);
    EXPECT_EQ(caret[0], js("return document.getElementById('composer').value.length"));
    EXPECT_NE(text_of("#composer-preview"), "(none)");

    // Emptied, the table keeps 0: the next picks are 1, 2 and 3; Tab picks as Enter does.
    clear_box();
    type("@bo");
    key("Tab");
    type(" and @car");
    key("Return");
    type(" and @car");
    key("Return");
    EXPECT_EQ(box(),
              "[@bob](mention:1) and [@Team ［QA］](mention:2) and [@Team ［QA］](mention:3)");
    shoot("composer-preview");
    const auto sent_before = messages_of_a();
    key("Return");
    ASSERT_TRUE(until("document.getElementById('composer').value === ''"))
        << text_of(".banner") << " / " << box();
    ASSERT_TRUE(posted(sent_before)) << text_of(".banner");

    // B's store: the text renumbered from 0 and the handles in order; Carol, picked twice, is
    // one mention that both her links point at (a message names each person once).
    auto seen = newest("b.db");
    EXPECT_EQ(seen.text,
              "[@bob](mention:0) and [@Team ［QA］](mention:1) and [@Team ［QA］](mention:1)");
    ASSERT_EQ(seen.mentions.size(), 2u);
    EXPECT_TRUE(seen.mentions[0].me);
    EXPECT_EQ(seen.mentions[1].nickname, "carol");
    EXPECT_FALSE(seen.mentions[1].me);
    auto seen_c = newest("c.db");
    ASSERT_EQ(seen_c.mentions.size(), 2u);
    EXPECT_TRUE(seen_c.mentions[1].me);
}

TEST_F(Composer, EnterSendsShiftEnterBreaksBlankTextWaitsAndTheBoxTakesTheNextLineWhileSending) {
    type("line one");
    x({"key", "shift+Return"});
    type("line two");
    EXPECT_EQ(box(), "line one\nline two");
    clear_box();

    // Only spaces: Post is off and Enter sends nothing.
    const auto before = messages_of_a();
    type("   ");
    EXPECT_TRUE(disabled("#post"));
    key("Return");
    desktop_test::pump_for(std::chrono::milliseconds(300));
    EXPECT_EQ(messages_of_a(), before);
    EXPECT_EQ(box(), "   ");
    clear_box();

    // While the account is held elsewhere the send waits; the box was emptied on Enter and takes
    // the next line meanwhile, which stays once the first has gone.
    type("while you wait");
    const auto sent_before = messages_of_a();
    enter_while_account_held("and the next line", false);
    ASSERT_TRUE(posted(sent_before)) << text_of(".banner");
    ASSERT_TRUE(until("document.querySelectorAll('.msg').length > 0 && [...document"
                      ".querySelectorAll('.msg')].some((m) => m.textContent.includes("
                      "'while you wait'))"));
    EXPECT_EQ(box(), "and the next line");
    EXPECT_EQ(newest("b.db").text, "while you wait");
    clear_box();
}

TEST_F(Composer, ARefusedSendPutsItsTextBackInFrontOfWhatWasTypedSinceWithBothMentions) {
    ASSERT_TRUE(w->test_op("testNext", {{"op", "send"}, {"reply", {{"refused", "not today"}}}})
                    .is_boolean());
    drop({file("agenda.txt", "the agenda")});
    ASSERT_TRUE(until("document.querySelectorAll('.pending-file').length === 1"));
    click("#composer");

    // The first line goes while the account is held elsewhere; the next is typed meanwhile, with
    // a mention of its own numbered from 0 again.
    std::promise<void> held;
    std::promise<void> typed;
    std::thread holder([&] {
        std::unique_lock lock(w->app().shell().state->account->mutex);
        held.set_value();
        typed.get_future().wait();
    });
    held.get_future().wait();
    struct Release {
        std::promise<void> &typed;
        std::thread &holder;
        bool done = false;
        void now() {
            if (done)
                return;
            done = true;
            typed.set_value();
            holder.join();
        }
        ~Release() { now(); }
    } release{typed, holder};
    type("the agenda for @bo");
    ASSERT_TRUE(until("document.querySelectorAll('#mention-list [role=option]').length === 1"));
    key("Tab");
    key("Return");
    EXPECT_TRUE(until("document.getElementById('composer').value === ''")) << box();
    type("and @car");
    ASSERT_TRUE(until("document.querySelectorAll('#mention-list [role=option]').length === 1"));
    key("Return");
    EXPECT_EQ(box(), "and [@Team ［QA］](mention:0)");
    release.now();

    // Refused: its text comes back in front, its mention renumbered past the one typed since;
    // the caret stays behind what was being typed.
    ASSERT_TRUE(until("!!document.querySelector('.banner.bad')"));
    EXPECT_EQ(text_of(".banner.bad"),
              "the message could not be posted: the server refused: not today Report this");
    const std::string back = "the agenda for [@bob](mention:1)\nand [@Team ［QA］](mention:0)";
    EXPECT_EQ(box(), back);
    json caret = js("const b = document.getElementById('composer');"
                    "return [b.selectionStart, b.value.length];");
    EXPECT_EQ(caret[0], caret[1]);
    EXPECT_EQ(pending_rows(), 1);

    // Without the file, both go in one post with both mentions.
    click(".pending-file button.x");
    ASSERT_TRUE(until("!document.getElementById('pending-files')"));
    desktop::emit("changed", "null");
    ASSERT_TRUE(until("!!document.querySelector('.msg-failed')"));
    failed_button("Remove");
    ASSERT_TRUE(until("!document.querySelector('.msg-failed')"));
    click("#composer");
    key("ctrl+End");
    const auto sent_before = messages_of_a();
    key("Return");
    ASSERT_TRUE(until("document.getElementById('composer').value === ''")) << text_of(".banner");
    ASSERT_TRUE(posted(sent_before)) << text_of(".banner");
    auto seen = newest("b.db");
    EXPECT_EQ(seen.text, "the agenda for [@bob](mention:0)\nand [@Team ［QA］](mention:1)");
    ASSERT_EQ(seen.mentions.size(), 2u);
    EXPECT_TRUE(seen.mentions[0].me);
    EXPECT_EQ(seen.mentions[1].nickname, "carol");
}

TEST_F(Composer, PendingFilesWarnConfirmRemoveAndGoWithTheMessage) {
    const std::string png_bytes = png_of(200);
    const std::string heic_bytes = heic_of(90);
    auto png = file("shore.png", png_bytes);
    auto heic = file("dune.heic", heic_bytes);
    auto notes = file("notes.txt", "some notes");
    drop({png, heic, notes});
    ASSERT_TRUE(until("document.querySelectorAll('.pending-file').length === 3"));
    EXPECT_EQ(text_of(".pending-file:nth-child(1) .pending-name"), "shore.png");
    EXPECT_EQ(text_of(".pending-file:nth-child(1) .pending-size"), "208 B");
    EXPECT_EQ(text_of(".pending-file:nth-child(2) .pending-warning span"),
              "This picture is in a format (HEIC) quendal cannot clean of its location and camera "
              "data yet. It can only be sent as a file, with that data.");
    // The PNG is cleaned when it goes: it waits without a warning.
    EXPECT_EQ(text_of(".pending-file:nth-child(1) .pending-warning"), "(none)");
    EXPECT_EQ(text_of("#pending-warning"),
              "dune.heic must be confirmed as a file, or removed, before the message can go.");
    const auto before = messages_of_a();
    held_back("with files");
    shoot("composer-pending");

    // An "attachments" event for another room leaves the list alone.
    desktop::emit("attachments",
                  json{{"room", std::string(32, 'e')}, {"pending", json::array()}}.dump());
    desktop_test::pump_for(std::chrono::milliseconds(300));
    EXPECT_EQ(js("return document.querySelectorAll('.pending-file').length"), 3);

    // × takes the PNG off; "Send as file anyway" takes the HEIC's warning away.
    click(".pending-file:nth-child(1) button.x");
    ASSERT_TRUE(until("document.querySelectorAll('.pending-file').length === 2"));
    EXPECT_EQ(text_of(".pending-file:nth-child(1) .pending-name"), "dune.heic");
    click(".pending-file:nth-child(1) .pending-warning .btn");
    ASSERT_TRUE(until("!document.getElementById('pending-warning')"));
    EXPECT_FALSE(disabled("#post"));

    // Spaces alone with files pending may go: the files are posted with no text, and the list
    // empties with the "attachments" event.
    clear_box();
    type("  ");
    EXPECT_FALSE(disabled("#post"));
    key("Return");
    ASSERT_TRUE(until("!document.getElementById('pending-files')")) << text_of(".banner.bad");
    EXPECT_EQ(w->call("pending_attachments", {{"room", room}}).value, json::array());
    EXPECT_EQ(messages_of_a(), before + 1);
    auto got = newest("b.db");
    EXPECT_EQ(got.text, "");
    ASSERT_EQ(got.files.size(), 2u);
    EXPECT_EQ(got.files[0].name, "dune.heic");
    EXPECT_EQ(got.files[1].name, "notes.txt");
}

TEST_F(Composer, ARefusedPostIsRemovedOrPostedAgainWithItsMentions) {
    // The relay refuses the next post.
    ASSERT_TRUE(w->test_op("testNext", {{"op", "send"}, {"reply", {{"refused", "not today"}}}})
                    .is_boolean());
    type("first try");
    key("Return");
    ASSERT_TRUE(until("!!document.querySelector('.msg-failed')"));
    EXPECT_EQ(text_of(".msg-failed > div"), "Not sent: not today");
    const auto failed_rows = messages_of_a();

    // Remove deletes it.
    failed_button("Remove");
    ASSERT_TRUE(until("!document.querySelector('.msg-failed')"));
    EXPECT_EQ(messages_of_a(), failed_rows - 1);

    // Refused again, this time with a mention of B.
    ASSERT_TRUE(w->test_op("testNext", {{"op", "send"}, {"reply", {{"refused", "not today"}}}})
                    .is_boolean());
    type("second try for @bo");
    key("Tab");
    key("Return");
    ASSERT_TRUE(until("!!document.querySelector('.msg-failed')"))
        << text_of(".banner") << " / " << box();

    // With text in the box, Post again changes nothing.
    // The reads after the send's "changed" end by emptying the banner; let them land first.
    desktop_test::pump_for(std::chrono::milliseconds(1500));
    type("busy box");
    shoot("composer-failed-post");
    post_again();
    ASSERT_TRUE(until("!!document.querySelector('.banner.bad')"));
    EXPECT_NE(text_of(".banner.bad").find("the composer is not empty; post or clear it first"),
              std::string::npos)
        << text_of(".banner.bad");
    EXPECT_EQ(box(), "busy box");
    EXPECT_TRUE(js("return !!document.querySelector('.msg-failed')") == true);

    // Emptied, Post again puts it back with its mention and takes the refused post away; sent,
    // B's store records the mention of B.
    clear_box();
    post_again();
    ASSERT_TRUE(until("!document.querySelector('.msg-failed')"));
    EXPECT_EQ(box(), "second try for [@bob](mention:0)");
    EXPECT_NE(text_of("#composer-preview"), "(none)");
    const auto sent_before = messages_of_a();
    click("#post");
    ASSERT_TRUE(until("document.getElementById('composer').value === ''"));
    ASSERT_TRUE(posted(sent_before)) << text_of(".banner");
    auto seen = newest("b.db");
    EXPECT_EQ(seen.text, "second try for [@bob](mention:0)");
    ASSERT_EQ(seen.mentions.size(), 1u);
    EXPECT_TRUE(seen.mentions[0].me);
}

TEST_F(Composer, AMouseDownOnACandidatePicksItAndTheBoxKeepsTheFocus) {
    // After a new line "@" opens the list as at the start.
    type("hi");
    x({"key", "shift+Return"});
    type("@");
    json shown = list();
    ASSERT_TRUE(shown.is_array() && shown.size() >= 2u) << shown;
    // The second of bob and Team [QA]: not the highlighted one.
    ASSERT_EQ(shown[1][0], "Team [QA]") << shown;
    click(".mention-option:nth-child(2)");
    ASSERT_TRUE(until("!document.getElementById('mention-list')"));
    const std::string now = box();
    EXPECT_TRUE(now.starts_with("hi\n[@Team ［QA］](mention:")) << now;
    EXPECT_TRUE(now.ends_with(")")) << now;
    json caret = js("const b = document.getElementById('composer');"
                    "return [b.selectionStart, b.value.length, document.activeElement === b];");
    EXPECT_EQ(caret[0], caret[1]);
    EXPECT_EQ(caret[2], true);
    // Escape closes the list and leaves the text as typed.
    type(" @");
    ASSERT_TRUE(list().is_array());
    key("Escape");
    EXPECT_EQ(list(), nullptr);
    EXPECT_EQ(box(), now + " @");
}

TEST_F(Composer, AttachFilesTakesThePicturesChosenInTheDialogAndAConfirmedOneGoesAsAFile) {
    const std::string png_bytes = png_of(3000);
    const std::string heic_bytes = heic_of(1500000);
    auto png = file("harbour.png", png_bytes);
    auto heic = file("cliffs.heic", heic_bytes);

    // The dialog going away without an answer: the error line under the list, nothing added.
    w->app().shell().dialogs->set_test_answer(desktop::DialogKind::files,
                                              desktop::DialogAnswer::closed());
    click("#attach");
    ASSERT_TRUE(until("!!document.getElementById('attachment-error')"));
    EXPECT_EQ(text_of("#attachment-error"), "the file picker closed unexpectedly");
    EXPECT_EQ(pending_rows(), 0);

    // The PNG, which can be cleaned, waits without a warning; the HEIC with its warning.
    dialog_answers({png, heic});
    click("#attach");
    ASSERT_TRUE(until("document.querySelectorAll('.pending-file').length === 2"));
    EXPECT_EQ(text_of("#attachment-error"), "(none)");
    EXPECT_EQ(text_of(".pending-file:nth-child(1) .pending-name"), "harbour.png");
    EXPECT_EQ(text_of(".pending-file:nth-child(1) .pending-size"), "3 KB");
    EXPECT_EQ(text_of(".pending-file:nth-child(1) .pending-warning"), "(none)");
    EXPECT_EQ(text_of(".pending-file:nth-child(2) .pending-name"), "cliffs.heic");
    EXPECT_EQ(text_of(".pending-file:nth-child(2) .pending-size"), "1.4 MB");
    EXPECT_EQ(text_of(".pending-file:nth-child(2) .pending-warning span"),
              "This picture is in a format (HEIC) quendal cannot clean of its location and camera "
              "data yet. It can only be sent as a file, with that data.");
    EXPECT_EQ(text_of("#pending-warning"),
              "cliffs.heic must be confirmed as a file, or removed, before the message can go.");
    EXPECT_EQ(js("return document.querySelector('.pending-file:nth-child(2) button.x')"
                 ".getAttribute('aria-label')"),
              "Remove cliffs.heic");

    // The warning holds Post and Enter.
    click("#composer");
    const auto before = messages_of_a();
    held_back("two pictures");
    shoot("composer-attach-warning");

    click(".pending-file:nth-child(2) .pending-warning .btn");
    ASSERT_TRUE(until("!document.getElementById('pending-warning')"));
    EXPECT_FALSE(disabled("#post"));

    // A send with files empties the box at once as a plain one does; the files stay listed,
    // not offered again, until the post has taken them.
    click("#composer");
    enter_while_account_held("a caption for later", true);
    ASSERT_TRUE(until("!document.getElementById('pending-files')")) << text_of(".banner.bad");
    EXPECT_EQ(box(), "a caption for later");
    EXPECT_FALSE(disabled("#attach"));
    clear_box();
    EXPECT_EQ(messages_of_a(), before + 1);
    auto got = newest("b.db");
    EXPECT_EQ(got.text, "two pictures");
    ASSERT_EQ(got.files.size(), 2u);
    EXPECT_EQ(got.files[0].name, "harbour.png");
    EXPECT_EQ(got.files[0].kind, "photo");
    EXPECT_EQ(got.files[1].name, "cliffs.heic");
    EXPECT_EQ(got.files[1].kind, "file");
    EXPECT_EQ(got.files[1].size, heic_bytes.size());
}

TEST_F(Composer, PostAgainOfAPostWithFilesAsksForThemUntilTheNextSendOrAnotherRoom) {
    static std::string elsewhere;
    if (elsewhere.empty())
        elsewhere = w->room_with("Composer elsewhere", {"b.db"});

    // The next successful send takes the note away.
    refused_with_a_file_and_posted_again("the minutes, once more");
    desktop_test::pump_for(std::chrono::milliseconds(500)); // the refused post's card is gone
    shoot("composer-reattach");
    const auto sent_before = messages_of_a();
    key("Return");
    ASSERT_TRUE(until("document.getElementById('composer').value === ''")) << text_of(".banner");
    ASSERT_TRUE(posted(sent_before)) << text_of(".banner");
    ASSERT_TRUE(until("!document.getElementById('reattach-note')"));
    EXPECT_EQ(newest("b.db").text, "the minutes, once more");

    // So does opening another room; the text stays in the box.
    refused_with_a_file_and_posted_again("and the agenda");
    desktop::emit("changed", "null");
    ASSERT_TRUE(until("!!document.getElementById('room-' + " + json(elsewhere).dump() + ")"));
    click("#room-" + elsewhere);
    ASSERT_TRUE(until("!document.getElementById('reattach-note')"));
    EXPECT_EQ(box(), "and the agenda");
    click("#room-" + room);
    ASSERT_TRUE(until("!!document.querySelector('.msg')"));
    EXPECT_EQ(text_of("#reattach-note"), "(none)");
    EXPECT_EQ(box(), "and the agenda");
}

TEST_F(Composer, ARefusedPostsMentionsComeBackByNicknameAndTheOthersAreNamed) {
    // Mentions with a nickname keep their numbers; an agent's and a person's without one lose
    // their links (so that nothing points at the wrong person once renumbered) and are named.
    json r = js(R"(
        const m = await import('/composer.js');
        const back = m.rebuildMentions(
          '[@Ann](mention:0), [@Helper](mention:1) and [@Zed](mention:2), [@Ann](mention:0)',
          [{index: 0, name: 'Ann', nickname: 'ann', me: false},
           {index: 1, name: 'Helper', me: false},
           {index: 2, name: 'Zed', me: false}]);
        const merged = m.mergeRepeatedMentions(
          '[@B](mention:4) [@A](mention:7) [@B](mention:9) [@x](mention:05)',
          {4: 'bob', 7: 'ann', 9: 'bob'});
        return [back.text, back.table, back.lost, merged];)");
    ASSERT_TRUE(r.is_array()) << r;
    EXPECT_EQ(r[0], "[@Ann](mention:0), @Helper and @Zed, [@Ann](mention:0)");
    EXPECT_EQ(r[1], json({{"0", "ann"}}));
    EXPECT_EQ(r[2], json({"Helper", "Zed"}));
    EXPECT_EQ(r[3], "[@B](mention:4) [@A](mention:7) [@B](mention:4) [@x](mention:05)");
}

} // namespace
