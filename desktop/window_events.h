// A window's events as the program handles them (close requested, focus, files dropped) and
// the window operations it uses (show, hide, present, iconify). Main thread only.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkWindow GtkWindow;

namespace desktop {

class Window;

struct WindowHandlers {
    // The user asked to close the window; return true to keep it open.
    std::function<bool()> close_requested;
    // The window gained (true) or lost (false) the input focus.
    std::function<void(bool focused)> focus_changed;
    // Files from another program were dropped: their local paths, in the order given. Items
    // that are not local files are left out; a drop with none reports nothing. Dragging over
    // the window and leaving it reports nothing.
    std::function<void(std::vector<std::filesystem::path> paths)> files_dropped;
};

class WindowEvents {
public:
    // Starts reporting the events of `window`. Files dropped on `drop_target` (the window's web
    // view, or any widget inside the window) are taken before the widget's own handling sees
    // them; drags from inside this program are left to the widget. Stops with the window.
    WindowEvents(GtkWindow *window, GtkWidget *drop_target, WindowHandlers handlers);
    // The same for a window of create_window, with its web view taking the drops.
    WindowEvents(Window &window, WindowHandlers handlers);
    ~WindowEvents();
    WindowEvents(const WindowEvents &) = delete;
    WindowEvents &operator=(const WindowEvents &) = delete;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// Shows the window (and its contents) without asking for the focus.
void show_window(GtkWindow *window);
// Hides the window; it keeps its state and can be shown again.
void hide_window(GtkWindow *window);
// Shows the window, raises it and gives it the input focus.
void present_window(GtkWindow *window);
// Asks the window manager to minimise the window.
void iconify_window(GtkWindow *window);

} // namespace desktop
