// Light or dark: follows the desktop's color-scheme setting (the settings portal, over GDBus),
// else GTK's own prefer-dark setting, and hands it to GTK, whose setting WebKit's views follow
// for the page's prefers-color-scheme.
#pragma once

#include <functional>
#include <memory>

namespace desktop {

class ColorScheme {
public:
    // Starts following at once: GTK's own setting first, then the portal's answer and each
    // change it announces. Main thread, after GTK is initialised; one at a time.
    ColorScheme();
    // Stops following and gives GTK its own setting back.
    ~ColorScheme();
    ColorScheme(const ColorScheme &) = delete;
    ColorScheme &operator=(const ColorScheme &) = delete;

    // Whether dark is in force now.
    bool dark() const;

    // Called on the main thread when dark() changes.
    void on_change(std::function<void(bool dark)> handler);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// Starts the process's one ColorScheme the first time; later calls do nothing. Every window
// made by create_window calls it. Main thread, after GTK is initialised.
void follow_color_scheme();

} // namespace desktop
