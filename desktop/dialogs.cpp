/*
 * Asks the user for a folder, files or a place to save through GTK's file chooser, and converts
 * between local paths and file URLs. A request passes through open, which moves it to the main
 * loop; there open_on_main builds a Request on the heap, connects its signals and shows the
 * dialog. The user's response, a destroyed window and the service's destructor lead to finish,
 * which gives the answer and frees the Request from a later idle callback. The state shared by
 * these steps is Impl, owned by the service and held weakly by requests and queued jobs.
 */
#include "desktop/dialogs.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>

namespace desktop {

std::expected<std::filesystem::path, std::string> local_path(std::string_view url) {
    std::string text(url);
    char *scheme = g_uri_parse_scheme(text.c_str());
    bool file = scheme && g_ascii_strcasecmp(scheme, "file") == 0;
    g_free(scheme);
    if (!file)
        return std::unexpected("it is not a file address: " + text);
    // GLib allocates both the path and the host. The host stays null when the address names none,
    // and each must be released with g_free.
    char *host = nullptr;
    GError *error = nullptr;
    char *path = g_filename_from_uri(text.c_str(), &host, &error);
    if (!path) {
        g_error_free(error);
        return std::unexpected("it is not a valid file address: " + text);
    }
    // Host and path are copied into C++ objects and freed before the host is judged, so the early
    // return for another computer leaks neither.
    std::string host_text = host ? host : "";
    g_free(host);
    std::filesystem::path out(path);
    g_free(path);
    if (!host_text.empty() && g_ascii_strcasecmp(host_text.c_str(), "localhost") != 0)
        return std::unexpected("it is on another computer: " + host_text);
    return out;
}

std::string file_url(const std::filesystem::path &path) {
    char *url = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    std::string out = url ? url : "";
    g_free(url);
    return out;
}

namespace {

// One open dialog and the one answer it owes.
struct Request {
    // Weak, because a Request lives on until its idle cleanup and must not keep the service's
    // state alive that long.
    std::weak_ptr<Dialogs::Impl> owner;
    Dialogs::Done done;
    // The Request owns this reference and gives it up in the idle callback that finish queues.
    GtkFileChooserNative *native = nullptr;
    GtkWidget *window = nullptr; // the dialog's own window, when GTK shows one in this process
    // A handler id of 0 means nothing is connected; finish tests for that before disconnecting.
    // The same holds for parent_destroy.
    gulong window_destroy = 0;
    // Held without a reference: the parent's "destroy" handler ends the Request before this
    // pointer can go stale.
    GtkWindow *parent = nullptr;
    gulong parent_destroy = 0;
    bool answered = false;
};

void finish(Request *request, DialogAnswer answer);

#ifdef QUENDAL_TEST_HOOKS
// Test builds: answers queued by another process. With $QUENDAL_TEST_DIALOG_ANSWERS naming a
// folder, its file "folder", "files" or "save" holds one answer a line, taken first line first:
// "cancelled", "closed", or "chosen" followed by the chosen places' URLs, each after one space.
std::optional<DialogAnswer> take_file_answer(DialogKind kind) {
    const char *folder = std::getenv("QUENDAL_TEST_DIALOG_ANSWERS");
    if (!folder || !*folder)
        return std::nullopt;
    const char *name = kind == DialogKind::folder  ? "folder"
                       : kind == DialogKind::files ? "files"
                                                   : "save";
    const std::filesystem::path path = std::filesystem::path(folder) / name;
    std::ifstream in(path);
    if (!in)
        return std::nullopt;
    // The first line becomes the answer and the rest is written back, so each call uses up one
    // line. From "cancelled" followed by "closed", this call answers cancelled and leaves "closed"
    // in the file.
    std::string first, rest, line;
    // An empty file counts as no answer, and a real dialog is then opened.
    if (!std::getline(in, first))
        return std::nullopt;
    while (std::getline(in, line))
        rest += line + "\n";
    // The file is closed for reading before it is opened again and truncated; by then the
    // remaining lines are in memory.
    in.close();
    std::ofstream(path, std::ios::trunc) << rest;
    std::istringstream words(first);
    std::string word;
    words >> word;
    if (word == "cancelled")
        return DialogAnswer::cancelled();
    if (word == "chosen") {
        std::vector<std::string> urls;
        while (words >> word)
            urls.push_back(word);
        return DialogAnswer::chosen(std::move(urls));
    }
    // Words other than the two above end here, so a blank line also answers closed.
    return DialogAnswer::closed();
}
#endif

} // namespace

// Dialogs holds the lasting shared_ptr to this. Main-loop code locks a weak_ptr for the time it
// needs it, and a failed lock means the service is gone.
struct Dialogs::Impl {
    // Asked anew for each dialog, so the parent may change between calls. The function itself may
    // be empty.
    std::function<GtkWindow *()> parent;
    std::string program;      // named in the titles
    // Holds the requests not yet answered: open_on_main inserts, finish erases, and the destructor
    // answers what is left.
    std::set<Request *> open; // main thread only
#ifdef QUENDAL_TEST_HOOKS
    mutable std::mutex mutex; // guards what follows
    std::map<DialogKind, std::deque<DialogAnswer>> test_answers;
    std::string last_name;
    std::filesystem::path last_folder;

    // Answers queued in this process come before those in the file, and an empty result means a
    // real dialog is shown.
    std::optional<DialogAnswer> take_test_answer(DialogKind kind) {
        std::lock_guard lock(mutex);
        auto it = test_answers.find(kind);
        if (it == test_answers.end() || it->second.empty())
            return take_file_answer(kind);
        DialogAnswer answer = std::move(it->second.front());
        it->second.pop_front();
        return answer;
    }
#endif
};

namespace {

#ifdef QUENDAL_TEST_HOOKS
// A test answer arrives the way a dialog's would: later, from the main loop.
void answer_later(Dialogs::Done done, DialogAnswer answer) {
    struct Job {
        Dialogs::Done done;
        DialogAnswer answer;
    };
    // The job is deleted by the destroy notify, which GLib calls after the callback has returned
    // and the source is removed.
    g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE,
        [](gpointer data) -> gboolean {
            auto *job = static_cast<Job *>(data);
            job->done(std::move(job->answer));
            return G_SOURCE_REMOVE;
        },
        new Job{std::move(done), std::move(answer)},
        [](gpointer data) { delete static_cast<Job *>(data); });
}

#endif

// The one way out for a dialog that was opened. It cuts the signal connections first, so that
// hiding the dialog or destroying its windows cannot call back into this Request, and runs the
// caller's callback last, once the bookkeeping is complete.
void finish(Request *request, DialogAnswer answer) {
    // Keeps the promise of one answer: whichever of response, destruction or shutdown comes first
    // wins, and later calls do nothing.
    if (request->answered)
        return;
    request->answered = true;
    if (request->window_destroy)
        g_signal_handler_disconnect(request->window, request->window_destroy);
    if (request->parent_destroy)
        g_signal_handler_disconnect(request->parent, request->parent_destroy);
    // While the destructor runs, the lock still succeeds, because the impl_ member is released
    // only after the destructor's body.
    if (auto owner = request->owner.lock())
        owner->open.erase(request);
    g_signal_handlers_disconnect_by_data(request->native, request);
    gtk_native_dialog_hide(GTK_NATIVE_DIALOG(request->native));
    // Moved to a local because the callback may run the main loop itself; the idle cleanup could
    // then delete the Request while the callback is still running.
    Dialogs::Done done = std::move(request->done);
    // The dialog may be in the middle of its own signal: let go of it once that is over. The
    // extra reference on its window keeps a window destroyed under it from being freed early.
    g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE,
        [](gpointer data) -> gboolean {
            auto *r = static_cast<Request *>(data);
            g_object_unref(r->native);
            if (r->window)
                g_object_unref(r->window);
            delete r;
            return G_SOURCE_REMOVE;
        },
        request, nullptr);
    done(std::move(answer));
}

void responded(GtkNativeDialog *native, gint response, gpointer data) {
    auto *request = static_cast<Request *>(data);
    // Closing the dialog from its title bar gives a different response code from its cancel
    // button; both count as cancelled, as does anything else but accept.
    if (response != GTK_RESPONSE_ACCEPT) {
        finish(request, DialogAnswer::cancelled());
        return;
    }
    std::vector<std::string> urls;
    // The list and its strings belong to the caller, so g_slist_free_full releases both once the
    // strings are copied.
    GSList *list = gtk_file_chooser_get_uris(GTK_FILE_CHOOSER(native));
    for (GSList *l = list; l; l = l->next)
        urls.emplace_back(static_cast<char *>(l->data));
    g_slist_free_full(list, g_free);
    // An accepted dialog without a URL is reported as cancelled, so a chosen answer from a real
    // dialog has at least one URL.
    if (urls.empty())
        finish(request, DialogAnswer::cancelled());
    else
        finish(request, DialogAnswer::chosen(std::move(urls)));
}

// The dialog's window or its parent was destroyed: the dialog can no longer answer.
void gone(GtkWidget *, gpointer data) {
    finish(static_cast<Request *>(data), DialogAnswer::closed());
}

// Takes a snapshot for comparing pointers. Only the list itself is freed: the windows are not
// owned by it, and the set holds no references to them.
std::set<GtkWindow *> toplevels() {
    std::set<GtkWindow *> out;
    GList *list = gtk_window_list_toplevels();
    for (GList *l = list; l; l = l->next)
        out.insert(GTK_WINDOW(l->data));
    g_list_free(list);
    return out;
}

// An empty result makes open_on_main pass a null title, which leaves the wording to GTK.
std::string title_of(DialogKind kind, const std::string &program) {
    if (program.empty())
        return {};
    const char *task = kind == DialogKind::folder  ? "Choose a folder"
                       : kind == DialogKind::files ? "Choose files"
                                                   : "Save the file";
    return std::string(task) + " — " + program;
}

// Must run on the main thread, since it uses GTK and the set of open requests. The order matters:
// list the windows, create the dialog, find its new window, connect the handlers, and show it
// last.
void open_on_main(const std::shared_ptr<Dialogs::Impl> &impl, DialogKind kind,
                  const std::string &name, const std::filesystem::path &folder,
                  Dialogs::Done done) {
#ifdef QUENDAL_TEST_HOOKS
    // Recorded before a test answer is looked for, so tests can read the suggestion even when no
    // dialog appears. The lock is released before take_test_answer takes the same mutex, which is
    // not recursive.
    if (kind == DialogKind::save) {
        std::lock_guard lock(impl->mutex);
        impl->last_name = name;
        impl->last_folder = folder;
    }
    if (auto answer = impl->take_test_answer(kind)) {
        answer_later(std::move(done), std::move(*answer));
        return;
    }
#endif
    GtkWindow *parent = impl->parent ? impl->parent() : nullptr;
    GtkFileChooserAction action = kind == DialogKind::folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                  : kind == DialogKind::files ? GTK_FILE_CHOOSER_ACTION_OPEN
                                                              : GTK_FILE_CHOOSER_ACTION_SAVE;
    // Without a portal GTK makes a dialog window of its own (with the chooser); when that window
    // is destroyed the dialog can no longer answer.
    auto before = toplevels();
    // From here on finish is responsible for deleting the Request.
    auto *request = new Request;
    request->owner = impl;
    request->done = std::move(done);
    std::string title = title_of(kind, impl->program);
    request->native = gtk_file_chooser_native_new(title.empty() ? nullptr : title.c_str(), parent,
                                                  action, nullptr, nullptr);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(request->native), TRUE);
    auto *chooser = GTK_FILE_CHOOSER(request->native);
    if (kind == DialogKind::files)
        gtk_file_chooser_set_select_multiple(chooser, TRUE);
    // A folder is looked for from the home folder; left alone, the chooser opens on "Recent",
    // which lists files only.
    if (kind == DialogKind::folder)
        if (const char *home = g_get_home_dir(); home && *home)
            gtk_file_chooser_set_current_folder(chooser, home);
    if (kind == DialogKind::save) {
        gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
        // With the error code, a missing or unreadable folder makes the test false instead of
        // throwing, and the chooser keeps its own starting place.
        std::error_code ec;
        if (!folder.empty() && std::filesystem::is_directory(folder, ec))
            gtk_file_chooser_set_current_folder(chooser, folder.c_str());
        // Sets the text of the name field, which works for a file that does not exist yet.
        gtk_file_chooser_set_current_name(chooser, name.c_str());
    }
    g_signal_connect(request->native, "response", G_CALLBACK(responded), request);
    if (parent) {
        request->parent = parent;
        request->parent_destroy = g_signal_connect(parent, "destroy", G_CALLBACK(gone), request);
    }
    impl->open.insert(request);

    // The dialog's window is the chooser that was not there before the native object was made. If
    // none is found, window stays null and the steps that concern it are skipped.
    for (GtkWindow *w : toplevels()) {
        if (before.contains(w) || !GTK_IS_FILE_CHOOSER_DIALOG(w))
            continue;
        // This reference keeps the pointer valid until the idle cleanup, even if the window is
        // destroyed first.
        request->window = GTK_WIDGET(g_object_ref(w));
        request->window_destroy = g_signal_connect(w, "destroy", G_CALLBACK(gone), request);
        break;
    }
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(request->native));
}

// Carries the arguments to the main thread in a heap job. A caller that already owns the main
// context has the job run at once, before open returns; otherwise it waits for the loop.
void open(const std::shared_ptr<Dialogs::Impl> &impl, DialogKind kind, std::string name,
          Dialogs::Done done, std::filesystem::path folder = {}) {
    struct Job {
        // Weak, so a queued job does not prolong the service's life. If the service is gone when
        // the job runs, the caller still gets an answer: closed.
        std::weak_ptr<Dialogs::Impl> impl;
        DialogKind kind;
        std::string name;
        Dialogs::Done done;
        std::filesystem::path folder;
    };
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            auto *job = static_cast<Job *>(data);
            if (auto impl = job->impl.lock())
                open_on_main(impl, job->kind, job->name, job->folder, std::move(job->done));
            else
                job->done(DialogAnswer::closed());
            return G_SOURCE_REMOVE;
        },
        new Job{impl, kind, std::move(name), std::move(done), std::move(folder)},
        [](gpointer data) { delete static_cast<Job *>(data); });
}

// The promise is shared because std::function needs a copyable callable and std::promise can only
// be moved. Setting it twice would throw, so this relies on the callback running once.
std::future<DialogAnswer> as_future(const std::shared_ptr<Dialogs::Impl> &impl, DialogKind kind,
                                    std::string name, std::filesystem::path folder = {}) {
    auto promise = std::make_shared<std::promise<DialogAnswer>>();
    auto future = promise->get_future();
    open(
        impl, kind, std::move(name),
        [promise](DialogAnswer answer) { promise->set_value(std::move(answer)); },
        std::move(folder));
    return future;
}

} // namespace

Dialogs::Dialogs(std::function<GtkWindow *()> parent, std::string program)
    : impl_(std::make_shared<Impl>()) {
    impl_->parent = std::move(parent);
    impl_->program = std::move(program);
}

Dialogs::~Dialogs() {
    // Works on a copy, because finish erases each request from impl_->open and would invalidate an
    // iterator over the original.
    auto open = impl_->open;
    for (Request *request : open)
        finish(request, DialogAnswer::closed());
}

void Dialogs::pick_folder(Done done) {
    open(impl_, DialogKind::folder, {}, std::move(done));
}
void Dialogs::pick_files(Done done) {
    open(impl_, DialogKind::files, {}, std::move(done));
}
void Dialogs::save_file(std::string name, Done done, std::filesystem::path folder) {
    open(impl_, DialogKind::save, std::move(name), std::move(done), std::move(folder));
}

std::future<DialogAnswer> Dialogs::pick_folder() {
    return as_future(impl_, DialogKind::folder, {});
}
std::future<DialogAnswer> Dialogs::pick_files() {
    return as_future(impl_, DialogKind::files, {});
}
std::future<DialogAnswer> Dialogs::save_file(std::string name, std::filesystem::path folder) {
    return as_future(impl_, DialogKind::save, std::move(name), std::move(folder));
}

#ifdef QUENDAL_TEST_HOOKS
// Only stores the answer; the next request of the same kind takes it in take_test_answer, in the
// order queued.
void Dialogs::set_test_answer(DialogKind kind, DialogAnswer answer) {
    std::lock_guard lock(impl_->mutex);
    impl_->test_answers[kind].push_back(std::move(answer));
}

// Returns a copy made under the lock, as the main thread may be recording the next save request
// meanwhile.
std::string Dialogs::last_suggested_name() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->last_name;
}

std::filesystem::path Dialogs::last_save_folder() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->last_folder;
}
#endif

} // namespace desktop
