// Windows built from a configuration entry, each with one web view showing the page.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitUserContentManager WebKitUserContentManager;

namespace desktop {

// One window entry of the configuration. Defaults are the framework's; sizes are logical pixels.
struct WindowConfig {
    std::string label;
    bool create = true;             // made by the framework at start-up (the program may do it)
    std::string url = "index.html"; // an asset path, or an absolute URL
    std::string title;
    int width = 800, height = 600;
    int min_width = 0, min_height = 0; // 0: no minimum
    int max_width = 0, max_height = 0; // 0: no maximum
    bool resizable = true;
    bool decorations = true;
    bool visible = true;
    bool focus = true;
    bool maximized = false;
    bool fullscreen = false;
    bool always_on_top = false;
    bool skip_taskbar = false;
    bool javascript = true;
    bool developer_tools = false;
};

// Decides each navigation of every frame of the view: true lets it go on.
using NavigationGuard = std::function<bool(std::string_view url)>;

class Window {
public:
    const std::string &label() const { return label_; }
    GtkWidget *widget() const { return window_; }
    WebKitWebView *view() const { return view_; }
    // Changes whenever the view commits a new page; answers for an older page are dropped.
    std::uint64_t page() const { return page_; }
    // The view's current address.
    std::string uri() const;
    // Loads `url` (an asset path or an absolute URL); the page takes the place of a text shown.
    void load(std::string_view url);
    // Called on the main thread, soon after the page's web process ended without being asked to
    // (it crashed or went over its memory limit), with "crashed" or "went over its memory limit".
    void on_page_lost(std::function<void(std::string_view reason)> handler) {
        page_lost_ = std::move(handler);
    }
    // Shows `text` in the window in place of the page, until the next load.
    void show_text(std::string_view text);
    // The text shown in place of the page; empty while the page shows.
    std::string shown_text() const;

private:
    friend Window *create_window(const WindowConfig &, NavigationGuard, std::string *);
    friend class Bridge;
    std::string label_;
    GtkWidget *window_ = nullptr;
    WebKitWebView *view_ = nullptr;
    WebKitUserContentManager *content_ = nullptr;
    NavigationGuard guard_;
    std::function<void(std::string_view)> page_lost_;
    GtkWidget *text_ = nullptr; // the label shown in place of the view, which is then held here
    std::uint64_t page_ = 0;
    // The event subscriptions of page `subscribed_page_`, by number (bridge only).
    struct Subscription {
        std::string event;
        std::uint64_t handler;
    };
    std::map<std::uint64_t, Subscription> subscriptions_;
    std::uint64_t subscribed_page_ = 0;
    std::uint64_t next_subscription_ = 1;
};

// Makes the window of `config` with `guard` deciding every navigation (new windows, downloads and
// responses the view cannot show are always refused), shows it when `visible`, and loads its page.
// Main thread, after serve. Fails when a window with that label exists. The framework owns the
// window; find it again by its label.
Window *create_window(const WindowConfig &config, NavigationGuard guard, std::string *error);

// The window labelled `label`, or null. Main thread.
Window *find_window(std::string_view label);

// Every window. Main thread.
std::vector<Window *> windows();

// Destroys the window labelled `label`, if any. Main thread.
void destroy_window(std::string_view label);

// The icon of every window that names none: `size` x `size` pixels of 8-bit RGBA, rows from
// top to bottom (the bytes are copied). False when there are not size * size * 4 of them. Main
// thread, after init.
bool set_default_icon(std::span<const std::uint8_t> rgba, int size);

// When true (the default), the loop ends with status 0 once the last window is destroyed.
void set_quit_on_last_window(bool quit);

} // namespace desktop
