// The test's own StatusNotifierWatcher: takes the watcher's name on the test's session bus,
// records the items that register, and says whether a host is there.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "desktop/tests/services/support/services_env.h"

namespace desktop_test {

struct SniItem {
    std::string service; // the bus name that answers for the item
    std::string path;    // its object path
};

class SniWatcher {
public:
    explicit SniWatcher(bool host = true);
    std::vector<SniItem> items() const;
    // Waits (running the main context) for the first registered item.
    std::expected<SniItem, std::string> wait_item();

    // The item's property of org.kde.StatusNotifierItem, or the error.
    static std::expected<GVariant *, std::string> property(const SniItem &item,
                                                           const std::string &name);
    // The ids and labels of the item's top-level menu entries, read over com.canonical.dbusmenu.
    struct MenuEntry {
        int id;
        std::string label;
    };
    static std::expected<std::vector<MenuEntry>, std::string> menu(const SniItem &item);
    // Sends a "clicked" event for the menu entry with that label.
    static std::expected<void, std::string> click(const SniItem &item, const std::string &label);

private:
    struct State {
        mutable std::mutex mutex;
        std::vector<SniItem> items;
        bool host = true;
    };
    std::shared_ptr<State> state_;
    std::unique_ptr<BusService> service_;
};

} // namespace desktop_test
