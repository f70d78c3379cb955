// The tray icon: a StatusNotifierItem with a menu, made with libayatana-appindicator3.
//
// Hosts of this protocol show the item's title where other trays show a tooltip. A left click
// asks the item to activate (the library has no such call; the tray answers it itself and runs
// its activate entry), a middle click runs the item's secondary-activate entry, and a right click
// opens the menu.
// Everything here runs on the main thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace desktop {

struct TrayItem {
    std::string id;   // what the item handler is given
    std::string text; // the menu entry's label, used as given (no mnemonics)
};

struct TrayOptions {
    std::string id;                     // the item's id on the bus; letters, digits, '-' and '_'
    std::string title;                  // the item's title
    std::vector<TrayItem> items;        // the menu, in order; ids unique and not empty
    std::string secondary_item;         // id of the item a middle click runs; empty for none
    std::string activate_item;          // id of the item a left click runs; empty for none
    std::vector<std::uint8_t> icon_png; // the picture as PNG bytes; empty for none
    // Parent of the private folder that holds the picture; empty for the user's runtime folder.
    std::filesystem::path icon_parent;
};

struct TrayError {
    enum class Kind { bad_options, icon };
    Kind kind;
    std::string detail;
    // "the tray icon could not be made: {}" with the detail.
    std::string text() const;
};

class Tray {
public:
    using ItemHandler = std::function<void(std::string_view id)>;
    using ShownHandler = std::function<void(bool shown)>;

    // Makes the item and offers it to the tray host. The picture goes into a new folder only the
    // user can read, and the item's icon name is that file's absolute path; the folder is removed
    // with the tray. on_item is called with the id of each menu item chosen (from the menu or by a
    // left or middle click). Fails on an empty or badly formed id, duplicate or empty item ids, a
    // secondary or activate item that is not in the menu, or a picture that cannot be written.
    static std::expected<std::unique_ptr<Tray>, TrayError> create(TrayOptions options,
                                                                  ItemHandler on_item);
    ~Tray();
    Tray(const Tray &) = delete;
    Tray &operator=(const Tray &) = delete;

    // Sets the item's title; hosts show it as the icon's tooltip.
    void set_title(std::string_view title);

    // True while a tray host shows the item: the item is registered with the desktop's
    // StatusNotifierWatcher and that watcher has a host.
    bool shown() const;

    // Called on the main thread each time shown() changes.
    void on_shown_changed(ShownHandler handler);

    // The folder holding the picture (empty when there is none).
    const std::filesystem::path &icon_folder() const;

private:
    struct Impl;
    explicit Tray(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

} // namespace desktop
