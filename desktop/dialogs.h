// Native file dialogs (GtkFileChooserNative): a folder, several files, or a place to save.
//
// A dialog runs on the main thread; the caller may ask from any thread and gets exactly one
// answer: chosen (with the chosen places as URLs), cancelled, or closed (the dialog went away
// without answering, for example with its window or with the service).
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

typedef struct _GtkWindow GtkWindow;

namespace desktop {

enum class DialogKind { folder, files, save };

struct DialogAnswer {
    enum class Kind { chosen, cancelled, closed };
    Kind kind = Kind::closed;
    std::vector<std::string> urls; // the chosen places, when chosen (one for folder and save)

    static DialogAnswer chosen(std::vector<std::string> urls) {
        return {Kind::chosen, std::move(urls)};
    }
    static DialogAnswer cancelled() { return {Kind::cancelled, {}}; }
    static DialogAnswer closed() { return {Kind::closed, {}}; }
};

// The local path of a chosen place: a file URL with no host or the host "localhost", decoded.
// Anything else fails with the reason ("it is not a file on this computer: {}", ...).
std::expected<std::filesystem::path, std::string> local_path(std::string_view url);

// The file URL of a local absolute path (the form dialogs answer in).
std::string file_url(const std::filesystem::path &path);

class Dialogs {
public:
    using Done = std::function<void(DialogAnswer)>;
    // parent gives the window the dialogs belong to at the time one opens (nullptr for none);
    // it is called on the main thread. `program` names the program in each dialog's title
    // ("Choose a folder — {}", "Choose files — {}", "Save the file — {}"); empty leaves the
    // titles to the toolkit.
    explicit Dialogs(std::function<GtkWindow *()> parent, std::string program = {});
    // Dialogs still open are closed and answer closed. Main thread.
    ~Dialogs();
    Dialogs(const Dialogs &) = delete;
    Dialogs &operator=(const Dialogs &) = delete;

    // Opens a dialog with no filter or starting folder; done gets its one answer, on the main
    // thread. Any thread; the service must outlive the call of done.
    void pick_folder(Done done);
    void pick_files(Done done);
    // The save dialog suggests `name`, starts in `folder` when that is a folder, and asks before
    // a chosen file is overwritten.
    void save_file(std::string name, Done done, std::filesystem::path folder = {});

    // The same, answered through a one-shot channel (wait on it off the main thread).
    std::future<DialogAnswer> pick_folder();
    std::future<DialogAnswer> pick_files();
    std::future<DialogAnswer> save_file(std::string name, std::filesystem::path folder = {});

    // Test builds only (defined there alone): the next dialog of that kind shows nothing and
    // gives this answer, as if the user had given it. Answers queue up per kind, first in first
    // out. Any thread. With none queued, another process's answer is taken from
    // $QUENDAL_TEST_DIALOG_ANSWERS (see dialogs.cpp).
    void set_test_answer(DialogKind kind, DialogAnswer answer);
    // The name the last save dialog suggested and the folder it started in (test answers
    // included).
    std::string last_suggested_name() const;
    std::filesystem::path last_save_folder() const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

} // namespace desktop
