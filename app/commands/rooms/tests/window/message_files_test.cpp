// The files of a message from the page: B posts files through the core, device A (the program's
// window) keeps them, asks its other devices for lost ones, shows pictures and markdown files and
// saves them through the save dialog; the stand-in relay's file store loses files on request and
// counts what it is asked.
#include "app/commands/rooms/message_files.h"
#include "app/commands/rooms/tests/window/room_world.h"
#include "core/files/keep.h"
#include "core/net/fields.h"
#include "crypto/encoding.h"
#include "desktop/app.h"
#include "desktop/dialogs.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace {

using namespace room_world;
using nlohmann::json;
namespace fs = std::filesystem;

// Makes bytes that can be computed again for comparison. With seed 1 they begin 17, 148, 23 (the
// third is 279 cut to 8 bits). The run repeats after 256 bytes, and two seeds used here differ at
// every position, so mixed-up files are noticed.
Bytes pattern(std::size_t n, unsigned seed) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i)
        b[i] = static_cast<std::uint8_t>((i * 131 + seed * 17) & 0xff);
    return b;
}

// A file that cannot be opened reads as empty, so a missing one fails the comparison with its
// expected bytes and does not throw.
Bytes read_file(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// A file to post: its name, type and bytes, or only a size for a reference to nothing stored.
struct Out {
    std::string name;
    std::string type;
    Bytes bytes;
    // When set, bytes is ignored and nothing is uploaded; the reference just claims this size.
    std::optional<std::uint64_t> fake_size;
};

// The tests share one room and one temporary folder, and each posts messages of its own, so they
// tell their files apart by message id and index.
class MessageFiles : public ::testing::Test {
protected:
    static inline test_support::TempDir *temp = nullptr;
    // Empty when TMPDIR was not set at all, so that the end of the suite can unset it again
    // instead of leaving it empty.
    static inline std::optional<std::string> old_tmpdir;
    static inline std::string room;

    // Downloads go to a temporary folder of this suite's own, so that leftovers can be counted.
    static void SetUpTestSuite() {
        // Made before TMPDIR changes, so the folder itself lies in the usual temporary place.
        temp = new test_support::TempDir();
        if (const char *t = std::getenv("TMPDIR"))
            old_tmpdir = t;
        // This changes the whole process, the program's window included, which is why the suite
        // puts the old value back at its end.
        setenv("TMPDIR", temp->path().c_str(), 1);
    }
    static void TearDownTestSuite() {
        // The variable is restored before the folder is deleted, so it never names a folder that
        // is gone.
        if (old_tmpdir)
            setenv("TMPDIR", old_tmpdir->c_str(), 1);
        else
            unsetenv("TMPDIR");
        delete temp;
        temp = nullptr;
    }

    void SetUp() override {
        w = &World::get();
        ASSERT_TRUE(w->failure().empty()) << w->failure();
        // The room is made by the first test that gets here and kept for the rest. It cannot be
        // made in SetUpTestSuite, which runs before the world has been checked.
        if (room.empty())
            room = w->room_with("Files", {"b.db"});
    }
    World *w = nullptr;

    // B posts one message with the files; its id and references, once A has synced.
    std::pair<std::string, std::vector<message::FileRef>> b_posts(const std::vector<Out> &files) {
        std::vector<message::FileRef> refs;
        // The id is chosen here, before posting, so the caller can name the message to the page's
        // commands.
        const std::string id = message::new_id();
        {
            auto &b = w->dev("b.db");
            for (const auto &f : files) {
                if (f.fake_size) {
                    // The size is what counts in such a reference; the ref and the two hex texts
                    // have the usual form but lead to nothing at the relay.
                    refs.push_back({f.name, f.type, *f.fake_size, message::new_id(),
                                    encoding::hex(Bytes(32, 1)), encoding::hex(Bytes(32, 2))});
                    continue;
                }
                auto up = b.upload_bytes(room, f.name, f.type, f.bytes);
                // EXPECT and not ASSERT, because a function that returns a value cannot use
                // ASSERT. A failed upload leaves refs shorter and shifts the later indexes, so the
                // tests check refs.size() before they rely on them.
                EXPECT_TRUE(up) << up.error().message();
                if (up)
                    refs.push_back(*up);
            }
            auto posted =
                b.post_full(id, room, std::string("files"), std::nullopt, refs, {}, std::nullopt);
            EXPECT_TRUE(posted) << posted.error().message();
        }
        w->with_a([&](net::Client &a) {
            // The page's commands read A's store, so the message has to be synced there before the
            // first of them.
            auto synced = a.sync_room(room);
            EXPECT_TRUE(synced) << synced.error().message();
        });
        return {id, refs};
    }

    app_fixture::Answer call(const std::string &command, const std::string &message,
                             std::uint64_t index) {
        return w->call(command, {{"room", room}, {"message", message}, {"index", index}});
    }

    // What the message list shows of the file.
    std::string shown(const std::string &message, std::uint64_t index) {
        // Goes through the message list, so it checks what the page would show and not just what
        // the store holds. An index past the files throws from at().
        auto list = w->call("messages", {{"room", room}});
        EXPECT_TRUE(list.ok) << list.value;
        for (const auto &entry : list.value)
            if (entry.at("id") == message)
                return entry.at("files").at(index).at("state").get<std::string>();
        return "(no such message)";
    }

    // A running total kept by the relay; the tests take it before and after a step and compare the
    // two.
    std::uint64_t requests(const std::string &op) {
        return w->test_op("testCount", {{"op", op}}).get<std::uint64_t>();
    }

    void lose(const message::FileRef &file) {
        w->test_op("testLoseFile", {{"room", room}, {"ref", file.ref}});
    }

    // Entries "quendal-download-*" left in the suite's temporary folder.
    static std::vector<std::string> leftovers() {
        // The names are returned rather than a count, so a failure prints which folders stayed.
        std::vector<std::string> out;
        for (const auto &e : fs::directory_iterator(temp->path()))
            if (e.path().filename().string().starts_with("quendal-download-"))
                out.push_back(e.path().filename());
        return out;
    }

    // Forgets A's kept copy, so that only the photo cache can answer without the relay.
    void forget_kept(const message::FileRef &file) {
        w->with_a([&](net::Client &a) {
            // The copy on disk and the store's mark go together: with one of them left, the file
            // would be neither kept nor plainly absent.
            auto path = keep::kept_path(a.store(), room, file.ref);
            ASSERT_TRUE(path);
            fs::remove(*path);
            ASSERT_TRUE(a.store().clear_file_kept(room, file.ref));
        });
    }

    // Builds the address by itself from type and bytes, to compare with the command's answer.
    static std::string data_url(const std::string &type, const Bytes &bytes) {
        return "data:" + type + ";base64," + encoding::b64(bytes);
    }
};

TEST_F(MessageFiles, APictureIsADataUrlAndASecondLookComesFromTheCacheWithoutTheRelay) {
    const Bytes png = pattern(3000, 1);
    auto [id, refs] = b_posts(
        {{"cat.png", "image/png", png, {}}, {"cat.pdf", "application/pdf", pattern(100, 2), {}}});
    ASSERT_EQ(refs.size(), 2u);

    // The first look downloads the picture, and its temporary folder must be gone by the time the
    // answer is there.
    auto first = call("photo_data", id, 0);
    ASSERT_TRUE(first.ok) << first.value;
    EXPECT_EQ(first.value, data_url("image/png", png));
    EXPECT_EQ(leftovers(), std::vector<std::string>{});

    forget_kept(refs[0]);
    // Counted after the first look, so the numbers compared below cover just the steps from here
    // on.
    const auto gets = requests("fileGet");
    // With the kept copy forgotten and the relay paused, the cache is the one source left. The
    // relay resumes before the checks, because a failed ASSERT would otherwise leave it paused for
    // later tests.
    w->relay().pause();
    auto again = call("photo_data", id, 0);
    w->relay().resume();
    ASSERT_TRUE(again.ok) << again.value;
    EXPECT_EQ(again.value, first.value);
    EXPECT_EQ(requests("fileGet"), gets);

    // Index 1 is the PDF; index 2 is one past the two files.
    const std::vector<std::pair<std::uint64_t, std::string>> refused = {
        {1, "that is not a picture"},
        {2, "that file is no longer available"},
    };
    for (const auto &[index, text] : refused) {
        auto answer = call("photo_data", id, index);
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.value, text) << index;
    }
    auto md = call("md_file", id, 0);
    EXPECT_FALSE(md.ok);
    EXPECT_EQ(md.value, "that is not a markdown file");
    auto unknown = call("photo_data", message::new_id(), 0);
    EXPECT_FALSE(unknown.ok);
    EXPECT_EQ(unknown.value, "that message is not in this room");
    // None of the four refusals reached the relay's file store: they are decided from the message
    // in the store.
    EXPECT_EQ(requests("fileGet"), gets);
}

TEST_F(MessageFiles, SizeLimitsAreCheckedBeforeAnyRequestAndMarkdownMustBeUtf8) {
    // Exactly at the limit, which has to pass; over.png below claims one byte more and has to
    // fail.
    const Bytes big_png = pattern(commands::max_photo_bytes, 3);
    // The first replace swaps nine bytes for nine. The second puts five bytes, a "t" between two
    // two-byte letters, in place of six, so the text ends one byte under the limit and still holds
    // characters outside ASCII.
    std::string markdown(commands::max_markdown_bytes, 'x');
    markdown.replace(0, 9, "# Title\n\n");
    markdown.replace(20, 6, "\xc3\xa9t\xc3\xa9");
    auto [id, refs] =
        b_posts({{"big.png", "image/png", big_png, {}},
                 {"over.png", "image/png", {}, commands::max_photo_bytes + 1},
                 {"notes.md", "text/markdown", Bytes(markdown.begin(), markdown.end()), {}},
                 {"over.md", "text/markdown", {}, commands::max_markdown_bytes + 1},
                 {"latin1.md", "application/octet-stream", {'c', 'a', 'f', 0xe9, '\n'}, {}}});
    // The fifth file is found to be markdown by its name, as its type is a general one. Its byte
    // 0xe9 would open a three-byte character in UTF-8, but a line break follows, so the text is
    // invalid.
    ASSERT_EQ(refs.size(), 5u);

    // The two files over the limit exist only as claims of a size. An unchanged count shows that
    // the refusal came from the reference and not from a failed download.
    const auto gets = requests("fileGet");
    auto over = call("photo_data", id, 1);
    EXPECT_FALSE(over.ok);
    EXPECT_EQ(over.value, "over.png: file larger than 20 MB");
    auto over_md = call("md_file", id, 3);
    EXPECT_FALSE(over_md.ok);
    EXPECT_EQ(over_md.value, "over.md: the markdown file is larger than 2 MB");
    EXPECT_EQ(requests("fileGet"), gets);

    auto big = call("photo_data", id, 0);
    ASSERT_TRUE(big.ok) << big.value;
    // Compared inside EXPECT_TRUE so that a mismatch prints the short message and not two texts of
    // many megabytes.
    EXPECT_TRUE(big.value == data_url("image/png", big_png)) << "the big picture's bytes differ";
    auto text = call("md_file", id, 2);
    ASSERT_TRUE(text.ok) << text.value;
    EXPECT_TRUE(text.value == markdown) << "the markdown text differs";
    auto latin1 = call("md_file", id, 4);
    EXPECT_FALSE(latin1.ok);
    EXPECT_EQ(latin1.value, "latin1.md is not UTF-8 text");
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(MessageFiles, KeepingAskingAndALostFile) {
    const Bytes kept_bytes = pattern(5000, 4);
    auto [id, refs] = b_posts({{"notes.txt", "text/plain", kept_bytes, {}},
                               {"lost.bin", "application/octet-stream", pattern(700, 5), {}},
                               {"unsent.bin", "application/octet-stream", pattern(800, 6), {}},
                               {"lost.md", "text/markdown", pattern(90, 7), {}}});
    // Each file has its own fate: 0 is kept, 1 is lost and asked for, 2 is lost while the ask
    // fails, and 3 is a lost markdown file.
    ASSERT_EQ(refs.size(), 4u);
    w->count_changed();

    // Keeping a file changes what the list shows, so one change is announced.
    auto saved = call("fetch_file", id, 0);
    ASSERT_TRUE(saved.ok) << saved.value;
    EXPECT_EQ(saved.value, "saved");
    EXPECT_EQ(w->changed(), 1);
    EXPECT_EQ(shown(id, 0), "kept");

    // The relay lost it: gone, then asked for.
    lose(refs[1]);
    w->count_changed();
    auto gone = call("fetch_file", id, 1);
    EXPECT_FALSE(gone.ok);
    EXPECT_EQ(gone.value, "the server no longer has it");
    // The state turns to gone although no change is announced; the page learns of the failure from
    // the command's own answer.
    EXPECT_EQ(w->changed(), 0);
    EXPECT_EQ(shown(id, 1), "gone");
    // The ask follows a fetch that found the file gone, and it is announced because the shown
    // state moves from gone to asked.
    auto asked = call("ask_other_devices", id, 1);
    ASSERT_TRUE(asked.ok) << asked.value;
    EXPECT_EQ(asked.value, "asked");
    EXPECT_EQ(w->changed(), 1);
    EXPECT_EQ(shown(id, 1), "asked");
    // The frame as the relay received it: it must name this one file and no other.
    auto frame = w->test_op("testLast", {{"op", "ask"}});
    EXPECT_EQ(frame.value("kind", ""), "files");
    EXPECT_EQ(frame.value("refs", json::array()), json::array({refs[1].ref}));

    // The ask cannot be sent: no ask stays on record, and the dead client is noticed.
    lose(refs[2]);
    // This fetch is meant to fail, as it brings the file to the state gone from which the ask
    // starts.
    EXPECT_FALSE(call("fetch_file", id, 2).ok);
    // The relay is told to drop the next ask, so the command fails while sending and not before.
    w->test_op("testDrop", {{"op", "ask"}});
    w->count_changed();
    auto failed = call("ask_other_devices", id, 2);
    EXPECT_FALSE(failed.ok);
    EXPECT_TRUE(failed.value.get<std::string>().starts_with("the file could not be downloaded: "))
        << failed.value;
    {
        auto &account = *w->app().shell().state->account;
        // Taken in a block of its own, so the lock is released before the next command needs the
        // account.
        std::lock_guard lock(account.mutex);
        EXPECT_FALSE(account.inner.connected);
    }
    EXPECT_EQ(w->changed(), 0);
    // A row left behind here would show the file as asked although no other device ever got the
    // question.
    EXPECT_EQ(w->count("SELECT count(*) FROM file_asks WHERE file_ref = '" + refs[2].ref + "'"), 0);
    EXPECT_EQ(shown(id, 2), "gone");
    // The retry has to sign in again first, because the failed ask cleared the connected mark.
    auto retried = call("ask_other_devices", id, 2);
    ASSERT_TRUE(retried.ok) << retried.value;
    EXPECT_EQ(shown(id, 2), "asked");

    // A lost markdown file: the download fails and its folder goes all the same.
    lose(refs[3]);
    auto lost_md = call("md_file", id, 3);
    EXPECT_FALSE(lost_md.ok);
    EXPECT_EQ(lost_md.value, "the server no longer has it");
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
    // The message has four files, 0 to 3, so index 4 is one past the end.
    EXPECT_EQ(call("fetch_file", id, 4).value, "that file is no longer available");
}

TEST_F(MessageFiles, FindingAFileRefusesDeletedAndUnacceptedMessages) {
    // Two messages, because one gets marked deleted while the other must stay intact for the last
    // check.
    auto [id, refs] = b_posts({{"a.txt", "text/plain", pattern(10, 8), {}}});
    auto [other, other_refs] = b_posts({{"b.txt", "text/plain", pattern(10, 9), {}}});
    w->with_a([&](net::Client &a) {
        store::Store &st = a.store();
        auto found = commands::file_at(st, room, id, 0);
        ASSERT_TRUE(found) << found.error();
        EXPECT_EQ(*found, refs[0]);
        // The message exists, but the lookup takes room and id together, so it is not found under
        // another room's name.
        EXPECT_EQ(commands::file_at(st, "another room", id, 0).error(),
                  "that message is not in this room");
        EXPECT_EQ(commands::file_at(st, room, id, 1).error(), "that file is no longer available");
        // Written straight into A's store; B and the relay know nothing of this deletion.
        ASSERT_TRUE(st.conn().run("UPDATE messages SET deleted = 1 WHERE id = ?1", other));
        EXPECT_EQ(commands::file_at(st, room, other, 0).error(), "that message was deleted");
        // From here B's messages count as unaccepted, the one found a moment ago included. The row
        // is deleted afterwards, or the later tests, which also use files posted by B, would be
        // refused.
        ASSERT_TRUE(st.mark_unaccepted_device(kB, kBPerson, Bytes(32, 7)));
        EXPECT_EQ(commands::file_at(st, room, id, 0).error(),
                  "that message's account key is not accepted yet");
        ASSERT_TRUE(st.conn().run("DELETE FROM unaccepted_devices WHERE identity = ?1", kB));
    });
}

// Runs the page's save_file without waiting for it; wait_save() gives its answer.
void start_save(app_fixture::App &app, const std::string &room, const std::string &message,
                std::uint64_t index) {
    // The promise is stored in the page and the script returns true at once. Both outcomes become
    // a plain object with ok and value, so awaiting it later cannot throw.
    auto r = app.script("window.__save = window.__QUENDAL__.invoke('save_file', " +
                        json{{"room", room}, {"message", message}, {"index", index}}.dump() +
                        ").then((v) => ({ok: true, value: v}), (e) => ({ok: false, value: e}));"
                        " return true;");
    ASSERT_TRUE(r) << r.error();
}

app_fixture::Answer wait_save(app_fixture::App &app) {
    // Works after start_save() in the same page, since it awaits the promise kept there.
    auto r = app.script("return await window.__save;");
    EXPECT_TRUE(r) << r.error();
    if (!r)
        return {};
    auto j = json::parse(*r);
    return {j.at("ok").get<bool>(), j.at("value")};
}

GtkWidget *open_save_dialog() {
    GtkWidget *found = nullptr;
    // The program's main loop has to run while waiting, or the dialog would never appear. After 10
    // seconds this gives up and the result is null.
    desktop::iterate_until(
        [&] {
            GList *list = gtk_window_list_toplevels();
            for (GList *l = list; l; l = l->next)
                if (GTK_IS_FILE_CHOOSER_DIALOG(l->data) &&
                    gtk_widget_get_visible(GTK_WIDGET(l->data)))
                    found = GTK_WIDGET(l->data);
            // Frees the list alone; the windows belong to GTK, and the pointer returned is
            // borrowed and valid while the dialog lives.
            g_list_free(list);
            return found != nullptr;
        },
        std::chrono::seconds(10));
    return found;
}

TEST_F(MessageFiles, SavingWhereTheUserChoosesAndNothingWhenCancelled) {
#ifndef QUENDAL_TEST_HOOKS
    GTEST_SKIP() << "the dialogs' test answers exist only in test builds";
#else
    const Bytes report = pattern(9000, 10);
    auto [id, refs] = b_posts({{"report.pdf", "application/pdf", report, {}},
                               {"other.pdf", "application/pdf", pattern(400, 11), {}}});
    desktop::Dialogs &dialogs = *w->app().shell().dialogs;
    test_support::TempDir places;
    using desktop::DialogAnswer;

    // The answer is set before the command, which then takes it in place of a dialog on the
    // screen; it is set anew for each later call.
    dialogs.set_test_answer(desktop::DialogKind::save,
                            DialogAnswer::chosen({desktop::file_url(places / "my report.pdf")}));
    auto saved = call("save_file", id, 0);
    ASSERT_TRUE(saved.ok) << saved.value;
    // The answer names the folder and not the file. The extra parentheses keep the braces' comma
    // from splitting the macro's arguments.
    EXPECT_EQ(saved.value, (nlohmann::json{{"savedTo", places.path().string()}}));
    // The dialog was offered the file's own name, while the file went to the name the user chose.
    EXPECT_EQ(dialogs.last_suggested_name(), "report.pdf");
    EXPECT_EQ(dialogs.last_save_folder(), commands::download_folder());
    EXPECT_EQ(read_file(places / "my report.pdf"), report);

    const auto gets = requests("fileGet");
    // An empty text marks the one case that is no error: cancelling succeeds with the value
    // "cancelled". The two bad addresses differ: the first is no file address, the second is one
    // but names another host.
    const std::vector<std::pair<DialogAnswer, std::string>> refusals = {
        {DialogAnswer::cancelled(), ""},
        {DialogAnswer::chosen({"sftp://elsewhere/other.pdf"}),
         "the chosen place could not be used: it is not a file address: "
         "sftp://elsewhere/other.pdf"},
        {DialogAnswer::chosen({"file://elsewhere/other.pdf"}),
         "the chosen place could not be used: it is on another computer: elsewhere"},
        {DialogAnswer::closed(), "the save dialog closed unexpectedly"},
    };
    for (const auto &[answer, text] : refusals) {
        dialogs.set_test_answer(desktop::DialogKind::save, answer);
        auto got = call("save_file", id, 1);
        if (text.empty()) {
            EXPECT_TRUE(got.ok) << got.value;
            EXPECT_EQ(got.value, "cancelled");
        } else {
            EXPECT_FALSE(got.ok);
            EXPECT_EQ(got.value, text);
        }
    }
    // Four calls without a single fileGet: the place is settled before the download begins.
    EXPECT_EQ(requests("fileGet"), gets);
    std::vector<std::string> placed;
    for (const auto &e : fs::directory_iterator(places.path()))
        placed.push_back(e.path().filename());
    // The folder holds just the file from the first save, so the refused ones left no partial file
    // there.
    EXPECT_EQ(placed, std::vector<std::string>{"my report.pdf"});
    // The file must not be marked as kept on this device either.
    w->with_a([&](net::Client &a) {
        auto state = a.store().file_kept(room, refs[1].ref);
        ASSERT_TRUE(state);
        EXPECT_FALSE(*state);
    });
#endif
}

TEST_F(MessageFiles, WhileTheSaveDialogIsOpenOtherCommandsTakeTheAccount) {
    const Bytes other = pattern(1200, 12);
    auto [id, refs] = b_posts({{"shown.txt", "text/plain", other, {}}});
    test_support::TempDir places;

    // Started without waiting, since the command answers only after the dialog closes and the test
    // has to act in between.
    start_save(w->app(), room, id, 0);
    GtkWidget *dialog = open_save_dialog();
    ASSERT_TRUE(dialog) << "no save dialog opened";
    // It names the program and starts in the download folder.
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "Save the file — quendal");
    // The chooser reports its folder once it has taken it, which may be after it shows.
    std::string start;
    desktop::iterate_until(
        [&] {
            gchar *folder = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(dialog));
            // GTK may return null before the folder is known; the empty text keeps the loop going,
            // and g_free accepts null.
            start = folder ? folder : "";
            g_free(folder);
            return !start.empty();
        },
        std::chrono::seconds(10));
    EXPECT_EQ(start, commands::download_folder().string());
    // The account is free: a command that locks it answers while the dialog waits.
    auto list = w->call("messages", {{"room", room}});
    EXPECT_TRUE(list.ok) << list.value;
    // This one uses the connection as well as the store, so the open dialog blocks neither.
    auto fetched = call("fetch_file", id, 0);
    EXPECT_TRUE(fetched.ok) << fetched.value;

    const fs::path target = places / "chosen.txt";
    // Folder and name are set before the response, because accepting makes the command read the
    // chosen place.
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), places.path().c_str());
    gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(dialog), "chosen.txt");
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    auto saved = wait_save(w->app());
    ASSERT_TRUE(saved.ok) << saved.value;
    EXPECT_EQ(saved.value, (nlohmann::json{{"savedTo", places.path().string()}}));
    EXPECT_EQ(read_file(target), other);
}

// Calls the command in the page without waiting; call_answer gives its answer, null while it
// runs.
void start_call(app_fixture::App &app, const std::string &key, const std::string &command,
                const json &args) {
    // The old answer under this key is deleted first, so call_answer() cannot return the one from
    // an earlier call. The key and the command pass through json's dump(), which quotes and
    // escapes them as script text.
    auto r = app.script("window.__calls = window.__calls || {}; delete window.__calls[" +
                        json(key).dump() + "]; window.__QUENDAL__.invoke(" + json(command).dump() +
                        ", " + args.dump() + ").then((v) => { window.__calls[" + json(key).dump() +
                        "] = {ok: true, value: v}; }, (e) => { window.__calls[" + json(key).dump() +
                        "] = {ok: false, value: e}; }); return true;");
    ASSERT_TRUE(r) << r.error();
}

json call_answer(app_fixture::App &app, const std::string &key) {
    // Undefined becomes null, so a call that is still running and one never started look the same.
    auto r = app.script("return (window.__calls || {})[" + json(key).dump() + "] || null;");
    EXPECT_TRUE(r) << r.error();
    return r ? json::parse(*r) : json();
}

// While a download stalls at the relay, a post goes out and the messages answer; the download
// then breaks off on its idle time and the next try resumes it.
TEST_F(MessageFiles, ADownloadHoldsNoPostOrReadBehindIt) {
    // 600 KiB with a stall after 200 KiB: enough arrives to be seen on disk, and enough is missing
    // that the download cannot have ended.
    const Bytes big = pattern(600 * 1024, 13);
    auto [id, refs] = b_posts({{"big.bin", "application/octet-stream", big, {}}});
    ASSERT_EQ(refs.size(), 1u);
    const std::string arriving = "posted while the file comes";
    fs::path part;
    net::TransferTimes times;
    const auto kind = keep::FileKind::of("application/octet-stream");
    std::optional<keep::KeepTime> kept_before;
    w->with_a([&](net::Client &a) {
        // The partial file lies beside the kept path under a known name, so its place can be
        // worked out before the download starts.
        auto kept = keep::kept_path(a.store(), room, refs[0].ref);
        ASSERT_TRUE(kept);
        part = net::sidecar(*kept, ".part");
        // The old times are saved for the end of the test; the shorter 10 seconds make the stalled
        // transfer break off well within the 60 seconds waited below.
        times = a.transfers().times();
        a.set_transfer_times({times.connect, std::chrono::seconds(10)});
    });
    ASSERT_TRUE(
        w->test_op("testTransfer", {{"method", "GET"}, {"stall", 200 * 1024}}).is_boolean());

    // The two commands write to different places: fetch_file to the partial file beside the kept
    // path, save_file to one beside the place the user chose.
    for (const char *command : {"fetch_file", "save_file"}) {
        SCOPED_TRACE(command);
        test_support::TempDir places;
        if (std::string(command) == "save_file") {
#ifndef QUENDAL_TEST_HOOKS
            continue;
#else
            // The keep rules keep nothing now, so the file comes beside the chosen place.
            forget_kept(refs[0]);
            // Keeping is set to zero for this kind of file, and the former value is remembered so
            // that it can be put back.
            w->with_a([&](net::Client &a) {
                auto before = keep::device_keep(a.store(), kind);
                ASSERT_TRUE(before);
                kept_before = *before;
                ASSERT_TRUE(keep::set_device_keep(a.store(), kind, keep::KeepTime::zero()));
            });
            // A new stall is needed, because the first round's retry ran through to the end.
            ASSERT_TRUE(w->test_op("testTransfer", {{"method", "GET"}, {"stall", 200 * 1024}})
                            .is_boolean());
            w->app().shell().dialogs->set_test_answer(
                desktop::DialogKind::save,
                desktop::DialogAnswer::chosen({desktop::file_url(places / "big.bin")}));
#endif
        }
        start_call(w->app(), "download", command, {{"room", room}, {"message", id}, {"index", 0}});
        // The transfer is under way once its first bytes are on disk.
        const auto begun = [&] {
            std::error_code ec;
            // file_size() returns the largest number on an error, which is also above zero, so a
            // file that does not exist yet is ruled out by ec.
            if (std::string(command) == "fetch_file")
                return fs::file_size(part, ec) > 0 && !ec;
            for (const auto &e : fs::directory_iterator(places.path()))
                if (e.path().extension() == ".quendal-part" && fs::file_size(e.path(), ec) > 0)
                    return true;
            return false;
        };
        ASSERT_TRUE(desktop::iterate_until(begun, std::chrono::seconds(30)));

        // The command's name is part of the text, so each round looks for its own post and cannot
        // be satisfied by the one before.
        auto posted = w->call(
            "post",
            {{"room", room}, {"text", arriving + " " + command}, {"mentions", json::array()}});
        ASSERT_TRUE(posted.ok) << posted.value;
        auto list = w->call("messages", {{"room", room}});
        ASSERT_TRUE(list.ok) << list.value;
        bool listed = false;
        for (const auto &m : list.value)
            listed = listed || m.value("text", "") == arriving + " " + command;
        EXPECT_TRUE(listed);
        // Null means that the call has not answered, so the post and the list were served while
        // the transfer was still stalled.
        EXPECT_TRUE(call_answer(w->app(), "download").is_null())
            << "the download ended before the post went out";

        // The stalled transfer breaks off; the next try takes up what came.
        ASSERT_TRUE(
            desktop::iterate_until([&] { return !call_answer(w->app(), "download").is_null(); },
                                   std::chrono::seconds(60)));
        auto broke = call_answer(w->app(), "download");
        // With the default true, an answer lacking ok fails here too.
        EXPECT_EQ(broke.value("ok", true), false) << broke;
#ifdef QUENDAL_TEST_HOOKS
        // The first try used up its answer, and the retry must name the same place to find the
        // part that already came.
        if (std::string(command) == "save_file")
            w->app().shell().dialogs->set_test_answer(
                desktop::DialogKind::save,
                desktop::DialogAnswer::chosen({desktop::file_url(places / "big.bin")}));
#endif
        auto again = call(command, id, 0);
        ASSERT_TRUE(again.ok) << again.value;
        if (std::string(command) == "fetch_file") {
            EXPECT_EQ(shown(id, 0), "kept");
        } else {
            // Comparing the whole file shows that the resumed piece joins the first one without a
            // gap or an overlap.
            EXPECT_EQ(read_file(places / "big.bin"), big);
        }
    }
    w->with_a([&](net::Client &a) {
        // Times and keep rule live in A's client and store, which later tests go on using.
        a.set_transfer_times(times);
        // Empty when the save_file round did not get as far as changing the rule.
        if (kept_before) {
            ASSERT_TRUE(keep::set_device_keep(a.store(), kind, *kept_before));
        }
    });
    // The posts of both rounds begin with the same words, so the one pattern finds each of them,
    // and a post sent twice would raise the count.
    auto seen = w->count("SELECT count(*) FROM messages WHERE text LIKE '" + arriving + "%'");
    EXPECT_EQ(seen, 2);
}

TEST(TempDownload, NamesInsideTheFolderAndTheFolderGoesWithTheValue) {
    test_support::TempDir parent;
    // Slashes of both kinds and control characters each become one underscore. The third name has
    // three one-byte controls and two that take two bytes in UTF-8, so seven bytes give five
    // underscores. An empty name and ".." become "file", since neither can name a file in the
    // folder; accented letters, the euro sign and blanks stay.
    const std::vector<std::pair<std::string, std::string>> names = {
        {"photo.png", "photo.png"},
        {"a/b\\c.md", "a_b_c.md"},
        {std::string("\x01\x1f\x7f", 3) + "\xc2\x80\xc2\x9f", "_____"},
        {"", "file"},
        {"..", "file"},
        {"caf\xc3\xa9 \xe2\x82\xac.txt", "caf\xc3\xa9 \xe2\x82\xac.txt"},
    };
    for (const auto &[name, inside] : names) {
        // Declared outside the block, so the path can still be checked after the value that owned
        // the folder is gone.
        fs::path folder;
        {
            auto made = commands::TempDownload::make_in(parent.path(), name);
            ASSERT_TRUE(made) << made.error();
            folder = made->folder();
            EXPECT_EQ(made->file(), folder / inside) << name;
            EXPECT_EQ(folder.parent_path(), parent.path());
            const std::string base = folder.filename();
            ASSERT_TRUE(base.starts_with("quendal-download-"));
            // The prefix is followed by 32 more characters, which tell one download's folder from
            // another's.
            EXPECT_EQ(base.size(), std::string("quendal-download-").size() + 32);
            struct stat st {};
            ASSERT_EQ(::stat(folder.c_str(), &st), 0);
            // Just the owner may enter the folder, so other users of the computer cannot read a
            // file while it is there.
            EXPECT_EQ(st.st_mode & 0777, 0700u);
            // A file is put inside so that the removal below has to deal with a folder that is not
            // empty.
            std::ofstream(made->file()) << "plain";
            EXPECT_TRUE(fs::exists(made->file()));
        }
        EXPECT_FALSE(fs::exists(folder)) << name;
    }
    // The parent folder must exist already; a missing one is an error and is not created.
    auto nowhere = commands::TempDownload::make_in(parent / "missing", "x");
    ASSERT_FALSE(nowhere);
    EXPECT_TRUE(nowhere.error().starts_with("a temporary folder could not be made: "))
        << nowhere.error();
    // Room, message and index joined by slashes, so two files of one message get different keys.
    EXPECT_EQ(commands::photo_cache_key("r", "m", 12), "r/m/12");
}

TEST(TempDownload, StartUpRemovesOnlyThisUsersLeftoverFolders) {
    test_support::TempDir temp;
    // The plain leftover: right prefix, this user's, no longer in use, and with a folder inside,
    // so the removal has to go down into it.
    const fs::path mine = temp / "quendal-download-0123";
    fs::create_directories(mine / "inner");
    std::ofstream(mine / "inner" / "photo.png") << "plain";
    const fs::path kept_elsewhere = temp / "elsewhere";
    fs::create_directories(kept_elsewhere);
    std::ofstream(kept_elsewhere / "keep.txt") << "keep";
    // The link has the right prefix but leads elsewhere. If the clean-up followed it, keep.txt
    // would be lost.
    const fs::path link = temp / "quendal-download-link";
    fs::create_directory_symlink(kept_elsewhere, link);
    // The prefix alone is not enough: an ordinary file with it stays.
    const fs::path plain_file = temp / "quendal-download-file";
    std::ofstream(plain_file) << "not a folder";
    const fs::path other = temp / "other-folder";
    fs::create_directories(other);
    const fs::path theirs = temp / "quendal-download-theirs";
    fs::create_directories(theirs);
    // Giving a folder to another user takes root's rights. Without them the folder remains this
    // user's, and the checks below expect it to be removed like any other leftover.
    const bool can_give_away = ::geteuid() == 0 && ::chown(theirs.c_str(), 65534, 65534) == 0;
    // A download still running, in this or another copy of the program, keeps its folder.
    auto running = commands::TempDownload::make_in(temp.path(), "live.png");
    ASSERT_TRUE(running) << running.error();
    const fs::path live = running->folder();

    commands::remove_leftover_downloads(temp.path());
    EXPECT_TRUE(fs::exists(live));
    EXPECT_FALSE(fs::exists(mine));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_TRUE(fs::exists(kept_elsewhere / "keep.txt"));
    EXPECT_TRUE(fs::is_regular_file(plain_file));
    EXPECT_TRUE(fs::exists(other));
    if (can_give_away)
        EXPECT_TRUE(fs::exists(theirs)) << "another user's folder was removed";
    else
        EXPECT_FALSE(fs::exists(theirs));
    // Once it ends, its folder goes with it.
    running = std::unexpected(std::string("done"));
    // Putting an error into running destroyed the TempDownload it held, and the folder went with
    // it.
    EXPECT_FALSE(fs::exists(live));
}

TEST(DownloadError, EachKindOfFailureHasItsText) {
    state::Inner inner; // no client: the last rule's text is not made readable
    // The kind alone does not decide, the text counts too. A refusal saying the server no longer
    // has the file is shown bare, while another refusal gets the general opening. A tag mismatch
    // shrinks to "the file is damaged", but a hash mismatch keeps its detail. A failed write to a
    // folder passes unchanged, and a failed read gets the opening.
    const std::vector<std::pair<net::Error, std::string>> cases = {
        {net::Error::refused("the server no longer has it"), "the server no longer has it"},
        {net::Error::refused("not a member of this room"),
         "the file could not be downloaded: the server refused: not a member of this room"},
        {net::Error::file("the file is damaged: the tag does not match"), "the file is damaged"},
        {net::Error::file("x.bin does not match its hash; the fetched copy was removed"),
         "the file could not be downloaded: the file is not valid: x.bin does not match its "
         "hash; the fetched copy was removed"},
        {net::Error::message_error("could not write to the folder Downloads: disk full"),
         "could not write to the folder Downloads: disk full"},
        {net::Error::message_error("could not read x.part: gone"),
         "the file could not be downloaded: could not read x.part: gone"},
        {net::Error::connection("reset"),
         "the file could not be downloaded: the connection failed: reset"},
    };
    // The original error is printed on a mismatch, as several cases share the same opening words.
    for (const auto &[error, text] : cases)
        EXPECT_EQ(commands::download_error(inner, error), text) << error.message();
}

} // namespace
