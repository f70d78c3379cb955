/*
 * Drives the real GTK file choosers that Dialogs opens and checks the answer each one gives back.
 * A case asks for a dialog, finds its window among GTK's toplevels, sets it up through the GTK API
 * and queues a button click on the main loop; the answer then arrives in the fixture's callback,
 * which stores it and counts it. Waiting pumps the loop, so nothing moves between waits. The count
 * shows that an answer came, and that it came just once. The last case needs no window and checks
 * how file addresses turn into paths and back.
 */
#include "desktop/dialogs.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <fstream>
#include <optional>
#include <thread>

#include "desktop/tests/services/support/services_env.h"

namespace {

using desktop::DialogAnswer;
using desktop::DialogKind;
using desktop_test::pump_until;

// The chooser GTK shows, found among its windows.
GtkWidget *find_window(GType type) {
    // The last visible match wins, and hidden windows are passed over, so a chooser that is only
    // hidden counts as gone. Only the list is freed, as the windows in it are not owned here.
    GtkWidget *found = nullptr;
    GList *list = gtk_window_list_toplevels();
    for (GList *l = list; l; l = l->next)
        if (G_TYPE_CHECK_INSTANCE_TYPE(l->data, type) &&
            gtk_widget_get_visible(GTK_WIDGET(l->data)))
            found = GTK_WIDGET(l->data);
    g_list_free(list);
    return found;
}

// The chooser's list of files (its one tree view).
GtkTreeView *file_list(GtkWidget *widget) {
    if (GTK_IS_TREE_VIEW(widget))
        return GTK_TREE_VIEW(widget);
    // Searches depth first and stops at the first tree view; null means this branch holds none.
    GtkTreeView *found = nullptr;
    if (GTK_IS_CONTAINER(widget)) {
        GList *children = gtk_container_get_children(GTK_CONTAINER(widget));
        for (GList *c = children; c && !found; c = c->next)
            found = file_list(GTK_WIDGET(c->data));
        g_list_free(children);
    }
    return found;
}

// Gives null if no chooser shows in time, so callers assert on the result before they use it.
GtkWidget *wait_chooser() {
    GtkWidget *chooser = nullptr;
    pump_until([&] { return (chooser = find_window(GTK_TYPE_FILE_CHOOSER_DIALOG)) != nullptr; });
    return chooser;
}

// Runs work from the main loop, as a user's input would arrive (a nested loop may run inside).
void later(std::function<void()> work) {
    // The source owns the heap copy of work: it runs once, and the destroy notify deletes it when
    // the source is removed.
    g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()> *>(data))();
            return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(work)),
        [](gpointer data) { delete static_cast<std::function<void()> *>(data); });
}

// Returns at once, and the click happens when the test next pumps. The button is looked up only
// then, so the dialog must still exist at that point.
void press(GtkWidget *dialog, int response) {
    later([dialog, response] {
        gtk_button_clicked(
            GTK_BUTTON(gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), response)));
    });
}

// Answers the next question dialog (the overwrite question) with this response once it shows.
void answer_question(int response, bool *asked) {
    struct Answer {
        int response;
        bool *asked;
    };
    // Looks every 20 ms until a question shows, then answers it and stops. It has to be armed
    // before the click that raises the question, because the question may run its own loop inside
    // that click; the timer still fires there. The flag behind asked must outlive the timer.
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, 20,
        [](gpointer data) -> gboolean {
            auto *a = static_cast<Answer *>(data);
            GtkWidget *question = find_window(GTK_TYPE_MESSAGE_DIALOG);
            if (!question)
                return G_SOURCE_CONTINUE;
            *a->asked = true;
            gtk_dialog_response(GTK_DIALOG(question), a->response);
            return G_SOURCE_REMOVE;
        },
        new Answer{response, asked}, [](gpointer data) { delete static_cast<Answer *>(data); });
}

void touch(const std::filesystem::path &path) {
    std::ofstream(path) << "x";
}

class DialogsTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!desktop_test::gtk_ready())
            GTEST_SKIP() << desktop_test::no_display;
        parent = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_widget_show(parent);
        // The parent is given as a function, so a case that destroys the window and sets parent to
        // null has later calls see null instead of a dead widget.
        dialogs.emplace([this] { return parent ? GTK_WINDOW(parent) : nullptr; });
    }
    void TearDown() override {
        // The service goes first, while the parent window still exists. Both steps also hold after
        // a skipped SetUp or a case that has already ended either one.
        dialogs.reset();
        if (parent)
            gtk_widget_destroy(parent);
    }

    // Opens one dialog of this kind; name matters only for saving. A case that asks more than once
    // sets answers to 0 first, or wait_answer would return at once on the earlier answer.
    void ask(DialogKind kind, std::string name = "report.pdf") {
        auto done = [this](DialogAnswer a) {
            // Counted rather than flagged, so that a second call for the same dialog shows up as
            // 2.
            ++answers;
            answer = std::move(a);
        };
        if (kind == DialogKind::folder)
            dialogs->pick_folder(done);
        else if (kind == DialogKind::files)
            dialogs->pick_files(done);
        else
            dialogs->save_file(name, done);
    }
    bool wait_answer() {
        return pump_until([&] { return answers > 0; });
    }
    std::vector<std::filesystem::path> paths() {
        std::vector<std::filesystem::path> out;
        for (const auto &url : answer.urls) {
            // An address that does not turn into a path fails the test and is left out, so the
            // result can be shorter than answer.urls.
            auto p = desktop::local_path(url);
            EXPECT_TRUE(p) << p.error();
            if (p)
                out.push_back(*p);
        }
        return out;
    }

    desktop_test::TempDir dir;
    GtkWidget *parent = nullptr;
    std::optional<desktop::Dialogs> dialogs;
    DialogAnswer answer;
    int answers = 0;
};

TEST_F(DialogsTest, AFolderIsChosen) {
    // The space and the ü make the name go through escaping and back on its way from the chooser
    // to paths().
    auto folder = dir.path() / "pick me ü";
    std::filesystem::create_directory(folder);
    ask(DialogKind::folder);
    GtkWidget *chooser = wait_chooser();
    ASSERT_TRUE(chooser);
    EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(chooser)), GTK_WINDOW(parent));
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), folder.c_str());
    // The chooser loads its folder asynchronously, so it gets time to settle before the button is
    // pressed.
    desktop_test::pump_for(std::chrono::milliseconds(300));
    press(chooser, GTK_RESPONSE_ACCEPT);
    ASSERT_TRUE(wait_answer());
    EXPECT_EQ(answer.kind, DialogAnswer::Kind::chosen);
    EXPECT_EQ(paths(), std::vector<std::filesystem::path>{folder});
    // Leaves time for a wrong second answer to arrive before the count is checked.
    desktop_test::pump_for(std::chrono::milliseconds(200));
    EXPECT_EQ(answers, 1);
}

// A folder is looked for from the home folder, not from "Recent" (which lists no folders).
TEST_F(DialogsTest, AFolderDialogOpensInTheHomeFolder) {
    ask(DialogKind::folder);
    GtkWidget *chooser = wait_chooser();
    ASSERT_TRUE(chooser);
    std::string folder;
    // The chooser can report no folder until it has loaded one, so null is read as empty and asked
    // again.
    pump_until([&] {
        gchar *in = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(chooser));
        folder = in ? in : "";
        g_free(in);
        return !folder.empty();
    });
    EXPECT_EQ(std::filesystem::path(folder), std::filesystem::path(g_get_home_dir()));
    press(chooser, GTK_RESPONSE_CANCEL);
    ASSERT_TRUE(wait_answer());
    EXPECT_EQ(answer.kind, DialogAnswer::Kind::cancelled);
}

TEST_F(DialogsTest, SeveralFilesAreChosen) {
    touch(dir.path() / "a.txt");
    touch(dir.path() / "b c.txt");
    ask(DialogKind::files);
    GtkWidget *chooser = wait_chooser();
    ASSERT_TRUE(chooser);
    auto *fc = GTK_FILE_CHOOSER(chooser);
    EXPECT_TRUE(gtk_file_chooser_get_select_multiple(fc));
    gtk_file_chooser_set_current_folder(fc, dir.path().c_str());
    desktop_test::pump_for(std::chrono::milliseconds(300));
    // The user selects both rows of the file list.
    GtkTreeView *list = file_list(chooser);
    ASSERT_TRUE(list);
    // Rows appear as the folder loads, and the model is fetched anew on each turn. Selecting
    // before both rows are there would choose too few files; the test folder holds exactly these
    // two.
    ASSERT_TRUE(pump_until([&] {
        GtkTreeModel *model = gtk_tree_view_get_model(list);
        return model && gtk_tree_model_iter_n_children(model, nullptr) == 2;
    }));
    gtk_tree_selection_select_all(gtk_tree_view_get_selection(list));
    press(chooser, GTK_RESPONSE_ACCEPT);
    ASSERT_TRUE(wait_answer());
    EXPECT_EQ(answer.kind, DialogAnswer::Kind::chosen);
    auto got = paths();
    // The order in which the chooser returns the files is not part of the check.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got,
              (std::vector<std::filesystem::path>{dir.path() / "a.txt", dir.path() / "b c.txt"}));
}

TEST_F(DialogsTest, ASavePlaceIsChosenWithTheSuggestedName) {
    ask(DialogKind::save, "report ü.pdf");
    GtkWidget *chooser = wait_chooser();
    ASSERT_TRUE(chooser);
    auto *fc = GTK_FILE_CHOOSER(chooser);
    gchar *name = gtk_file_chooser_get_current_name(fc);
    EXPECT_STREQ(name, "report ü.pdf");
    g_free(name);
    // The folder changes after the name was suggested, so the final path also shows that the name
    // survives the move.
    gtk_file_chooser_set_current_folder(fc, dir.path().c_str());
    desktop_test::pump_for(std::chrono::milliseconds(300));
    press(chooser, GTK_RESPONSE_ACCEPT);
    ASSERT_TRUE(wait_answer());
    EXPECT_EQ(answer.kind, DialogAnswer::Kind::chosen);
    EXPECT_EQ(paths(), std::vector<std::filesystem::path>{dir.path() / "report ü.pdf"});
}

// A program's dialogs carry its name; its save dialog starts in the folder it is given, and in
// the toolkit's own choice when that is no folder.
TEST_F(DialogsTest, TitlesNameTheProgramAndTheSaveDialogStartsInItsFolder) {
    // Replaces the fixture's service with one that has a program name; no dialog is open yet, so
    // nothing is cut short.
    dialogs.emplace([this] { return GTK_WINDOW(parent); }, "quendal");
    struct Case {
        DialogKind kind;
        std::filesystem::path folder;
        const char *title;
    } cases[] = {
        {DialogKind::folder, {}, "Choose a folder — quendal"},
        {DialogKind::files, {}, "Choose files — quendal"},
        {DialogKind::save, dir.path(), "Save the file — quendal"},
        {DialogKind::save, dir.path() / "missing", "Save the file — quendal"},
    };
    for (const Case &c : cases) {
        answers = 0;
        // Called directly, as ask() has no way to pass a starting folder.
        if (c.kind == DialogKind::save)
            dialogs->save_file(
                "notes.md",
                [this](DialogAnswer a) {
                    ++answers;
                    answer = std::move(a);
                },
                c.folder);
        else
            ask(c.kind);
        GtkWidget *chooser = wait_chooser();
        ASSERT_TRUE(chooser);
        EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(chooser)), c.title);
        if (c.kind == DialogKind::save) {
            // The chooser takes its folder once it has loaded it.
            std::string folder;
            pump_until([&] {
                gchar *in = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(chooser));
                folder = in ? in : "";
                g_free(in);
                return !folder.empty();
            });
            // For the missing folder only one thing is fixed: the chooser must not claim to be
            // there. Which folder the toolkit picks instead is left open.
            if (c.folder == dir.path())
                EXPECT_EQ(folder, dir.path().string());
            else
                EXPECT_NE(folder, c.folder.string());
            gchar *name = gtk_file_chooser_get_current_name(GTK_FILE_CHOOSER(chooser));
            EXPECT_STREQ(name, "notes.md");
            g_free(name);
        }
        press(chooser, GTK_RESPONSE_CANCEL);
        ASSERT_TRUE(wait_answer());
        EXPECT_EQ(answer.kind, DialogAnswer::Kind::cancelled);
        // The next round's wait_chooser would otherwise find this round's window again.
        pump_until([] { return find_window(GTK_TYPE_FILE_CHOOSER_DIALOG) == nullptr; });
    }
}

// Saving over a file asks first; declining keeps the dialog open, replacing answers.
TEST_F(DialogsTest, SavingOverAFileAsksFirst) {
    touch(dir.path() / "report.pdf");
    ask(DialogKind::save, "report.pdf");
    GtkWidget *chooser = wait_chooser();
    ASSERT_TRUE(chooser);
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), dir.path().c_str());
    desktop_test::pump_for(std::chrono::milliseconds(300));

    bool asked = false;
    // First round: the question is declined, so the save must neither answer nor close. The reply
    // is armed before the click, since the question comes up during it.
    answer_question(GTK_RESPONSE_CANCEL, &asked);
    press(chooser, GTK_RESPONSE_ACCEPT);
    ASSERT_TRUE(pump_until([&] { return asked; }));
    // Nothing should happen here, and that can only be seen by giving a wrong answer time to come.
    desktop_test::pump_for(std::chrono::milliseconds(300));
    EXPECT_EQ(answers, 0);
    EXPECT_TRUE(gtk_widget_get_visible(chooser));

    // Second round on the same chooser. The first timer removed itself after its one question, so
    // a new one is needed, and the cleared flag proves that GTK asked again.
    asked = false;
    answer_question(GTK_RESPONSE_ACCEPT, &asked);
    press(chooser, GTK_RESPONSE_ACCEPT);
    ASSERT_TRUE(wait_answer());
    EXPECT_TRUE(asked);
    EXPECT_EQ(answer.kind, DialogAnswer::Kind::chosen);
    EXPECT_EQ(paths(), std::vector<std::filesystem::path>{dir.path() / "report.pdf"});
}

const DialogKind all_kinds[] = {DialogKind::folder, DialogKind::files, DialogKind::save};

TEST_F(DialogsTest, EachDialogCancelled) {
    for (DialogKind kind : all_kinds) {
        SCOPED_TRACE(static_cast<int>(kind));
        answers = 0;
        ask(kind);
        GtkWidget *chooser = wait_chooser();
        ASSERT_TRUE(chooser);
        press(chooser, GTK_RESPONSE_CANCEL);
        ASSERT_TRUE(wait_answer());
        EXPECT_EQ(answer.kind, DialogAnswer::Kind::cancelled);
        EXPECT_TRUE(answer.urls.empty());
        // The window must be gone before the next kind is asked for, or its chooser could be
        // mistaken for this one.
        ASSERT_TRUE(pump_until([] { return !find_window(GTK_TYPE_FILE_CHOOSER_DIALOG); }));
        EXPECT_EQ(answers, 1);
    }
}

// The dialog's window destroyed under it: the answer is closed, given once.
TEST_F(DialogsTest, EachDialogDestroyedWithoutAnAnswer) {
    for (DialogKind kind : all_kinds) {
        SCOPED_TRACE(static_cast<int>(kind));
        answers = 0;
        ask(kind);
        GtkWidget *chooser = wait_chooser();
        ASSERT_TRUE(chooser);
        // No response is sent beforehand, so the service has to notice the window's end by itself
        // to answer at all.
        gtk_widget_destroy(chooser);
        ASSERT_TRUE(wait_answer());
        EXPECT_EQ(answer.kind, DialogAnswer::Kind::closed);
        desktop_test::pump_for(std::chrono::milliseconds(200));
        EXPECT_EQ(answers, 1);
    }
}

TEST_F(DialogsTest, ClosedWithItsParentOrItsService) {
    ask(DialogKind::files);
    ASSERT_TRUE(wait_chooser());
    gtk_widget_destroy(parent);
    // Cleared so that TearDown does not destroy the window a second time, and so that the folder
    // dialog below opens without a parent.
    parent = nullptr;
    ASSERT_TRUE(wait_answer());
    EXPECT_EQ(answer.kind, DialogAnswer::Kind::closed);

    answers = 0;
    ask(DialogKind::folder);
    ASSERT_TRUE(wait_chooser());
    dialogs.reset();
    // Checked with no pumping in between: ending the service must give the pending answer before
    // reset() returns. Only the window may take a few more turns to go, hence the wait below.
    EXPECT_EQ(answers, 1);
    EXPECT_EQ(answer.kind, DialogAnswer::Kind::closed);
    ASSERT_TRUE(pump_until([] { return !find_window(GTK_TYPE_FILE_CHOOSER_DIALOG); }));
}

// A caller on another thread waits on the one-shot channel.
TEST_F(DialogsTest, AnswerThroughTheChannelFromAnotherThread) {
    std::optional<DialogAnswer> got;
    // The worker blocks in get() while this thread keeps the loop turning for the dialog. Joining
    // before the click has been handled would leave both threads waiting for each other.
    std::thread worker([&] { got = dialogs->pick_folder().get(); });
    GtkWidget *chooser = wait_chooser();
    ASSERT_TRUE(chooser);
    press(chooser, GTK_RESPONSE_CANCEL);
    ASSERT_TRUE(pump_until([&] { return got.has_value(); }));
    worker.join();
    EXPECT_EQ(got->kind, DialogAnswer::Kind::cancelled);
}

#ifdef QUENDAL_TEST_HOOKS
// A test answer reaches the caller as a choice would, and no dialog shows.
TEST_F(DialogsTest, TestAnswersStandInForTheUser) {
    auto url = desktop::file_url(dir.path() / "chosen.txt");
    // Answers queue up by kind and are used in order: the two for files go to the first and second
    // pick_files() below, while the save answer waits apart from them.
    dialogs->set_test_answer(DialogKind::save, DialogAnswer::chosen({url}));
    dialogs->set_test_answer(DialogKind::files, DialogAnswer::cancelled());
    dialogs->set_test_answer(DialogKind::files, DialogAnswer::closed());

    bool seen = false;
    // Looks for a chooser every 5 ms for as long as test answers are in use, so even one that
    // shows briefly should be caught.
    guint watch = g_timeout_add(
        5,
        [](gpointer data) -> gboolean {
            if (find_window(GTK_TYPE_FILE_CHOOSER_DIALOG))
                *static_cast<bool *>(data) = true;
            return G_SOURCE_CONTINUE;
        },
        &seen);

    ask(DialogKind::save, "notes.md");
    EXPECT_EQ(answers, 0); // answered later, from the loop
    ASSERT_TRUE(wait_answer());
    EXPECT_EQ(answer.kind, DialogAnswer::Kind::chosen);
    EXPECT_EQ(paths(), std::vector<std::filesystem::path>{dir.path() / "chosen.txt"});
    // The suggested name is recorded although no dialog was there to show it.
    EXPECT_EQ(dialogs->last_suggested_name(), "notes.md");

    std::optional<DialogAnswer> first, second;
    std::thread worker([&] {
        first = dialogs->pick_files().get();
        second = dialogs->pick_files().get();
    });
    // The worker asks for the second only after it has the first, so waiting for the second covers
    // both.
    ASSERT_TRUE(pump_until([&] { return second.has_value(); }));
    worker.join();
    EXPECT_EQ(first->kind, DialogAnswer::Kind::cancelled);
    EXPECT_EQ(second->kind, DialogAnswer::Kind::closed);
    // Removed before the real dialog below, which would set seen, and before seen goes out of
    // scope.
    g_source_remove(watch);
    EXPECT_FALSE(seen);

    // With the queue empty the real dialog shows again.
    answers = 0;
    ask(DialogKind::files);
    GtkWidget *chooser = wait_chooser();
    ASSERT_TRUE(chooser);
    press(chooser, GTK_RESPONSE_CANCEL);
    ASSERT_TRUE(wait_answer());
}
#endif

TEST(LocalPath, OnlyFilesOfThisComputer) {
    struct Case {
        const char *url;
        const char *path;   // expected path, or nullptr
        const char *reason; // expected reason otherwise
    } cases[] = {
        {"file:///tmp/a%20b/%C3%BC.txt", "/tmp/a b/ü.txt", nullptr},
        {"file://localhost/tmp/x", "/tmp/x", nullptr},
        {"file://LocalHost/tmp/x", "/tmp/x", nullptr},
        {"FILE:///tmp/x", "/tmp/x", nullptr},
        {"file://server/share/x", nullptr, "it is on another computer: server"},
        {"file://127.0.0.1/tmp/x", nullptr,
         "it is not a valid file address: file://127.0.0.1/tmp/x"},
        {"https://example.com/x", nullptr, "it is not a file address: https://example.com/x"},
        {"/tmp/x", nullptr, "it is not a file address: /tmp/x"},
        {"file:///tmp/a%2Fb", nullptr, "it is not a valid file address: file:///tmp/a%2Fb"},
        {"file:///tmp/a%00b", nullptr, "it is not a valid file address: file:///tmp/a%00b"},
        {"file:tmp/x", nullptr, "it is not a valid file address: file:tmp/x"},
    };
    for (const auto &c : cases) {
        auto got = desktop::local_path(c.url);
        if (c.path) {
            ASSERT_TRUE(got) << c.url << ": " << got.error();
            EXPECT_EQ(*got, c.path) << c.url;
        } else {
            ASSERT_FALSE(got) << c.url;
            EXPECT_EQ(got.error(), c.reason);
        }
    }
    // The way back: the space and the two UTF-8 bytes of ü are escaped, while the slashes stay.
    EXPECT_EQ(desktop::file_url("/tmp/a b/ü"), "file:///tmp/a%20b/%C3%BC");
}

} // namespace
