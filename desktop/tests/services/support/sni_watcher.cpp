/*
 * Plays the desktop's tray for applications under test: it owns the watcher's name on the test
 * bus, remembers the items that register, and then reads and clicks them as a panel would.
 * Registrations arrive on the BusService thread and are stored under a mutex, while the test reads
 * copies from its own thread. Requests to an item go through call(), which runs the main context,
 * so an item living in this same process can answer.
 */
#include "desktop/tests/services/support/sni_watcher.h"

namespace desktop_test {

namespace {

// The service exposes just the members declared here; GDBus rejects calls to others before they
// reach the handlers below.
constexpr const char *xml = R"(<node>
<interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
  <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
  <signal name="StatusNotifierHostRegistered"/>
  <signal name="StatusNotifierHostUnregistered"/>
</interface>
</node>)";

} // namespace

// The handlers hold their own reference to the state, as they run on the service's thread.
SniWatcher::SniWatcher(bool host) : state_(std::make_shared<State>()) {
    state_->host = host;
    auto state = state_;
    service_ = std::make_unique<BusService>(
        "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", xml,
        [state](const std::string &sender, const std::string &method,
                GVariant *params) -> GVariant * {
            if (method == "RegisterStatusNotifierItem") {
                const gchar *arg = nullptr;
                g_variant_get(params, "(&s)", &arg);
                SniItem item;
                // Items register in two ways. A path such as "/org/app/Tray" is paired with the
                // sender's unique name, giving {":1.5", "/org/app/Tray"}; a bus name is paired
                // with the conventional path "/StatusNotifierItem".
                if (arg[0] == '/') {
                    item = {sender, arg};
                } else {
                    item = {arg, "/StatusNotifierItem"};
                }
                std::lock_guard lock(state->mutex);
                state->items.push_back(item);
                // The empty tuple reports success; nullptr would reach the caller as an error.
                return g_variant_new("()");
            }
            if (method == "RegisterStatusNotifierHost")
                return g_variant_new("()");
            return nullptr;
        },
        [state](const std::string &name) -> GVariant * {
            std::lock_guard lock(state->mutex);
            if (name == "IsStatusNotifierHostRegistered")
                return g_variant_new_boolean(state->host);
            if (name == "ProtocolVersion")
                return g_variant_new_int32(0);
            if (name == "RegisteredStatusNotifierItems") {
                GVariantBuilder b;
                g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
                // Service and path are joined into one string, such as ":1.5/org/app/Tray".
                for (const auto &i : state->items)
                    g_variant_builder_add(&b, "s", (i.service + i.path).c_str());
                return g_variant_builder_end(&b);
            }
            return nullptr;
        });
}

// Returns a copy, so the caller can go through it while further items register.
std::vector<SniItem> SniWatcher::items() const {
    std::lock_guard lock(state_->mutex);
    return state_->items;
}

// Waits up to pump_until's default of 30 s and returns the item that registered first.
std::expected<SniItem, std::string> SniWatcher::wait_item() {
    if (!pump_until([&] { return !items().empty(); }))
        return std::unexpected("no item registered with the watcher");
    return items().front();
}

// Returns the value without its outer variant; the caller owns it and has to unref it.
std::expected<GVariant *, std::string> SniWatcher::property(const SniItem &item,
                                                            const std::string &name) {
    auto reply = call(item.service, item.path, "org.freedesktop.DBus.Properties", "Get",
                      g_variant_new("(ss)", "org.kde.StatusNotifierItem", name.c_str()));
    if (!reply)
        return std::unexpected(reply.error());
    GVariant *value = nullptr;
    g_variant_get(*reply, "(v)", &value);
    g_variant_unref(*reply);
    return value;
}

// Gives the top level only: submenus are fetched but dropped.
std::expected<std::vector<SniWatcher::MenuEntry>, std::string>
SniWatcher::menu(const SniItem &item) {
    auto path = property(item, "Menu");
    if (!path)
        return std::unexpected(path.error());
    std::string menu_path = g_variant_get_string(*path, nullptr);
    g_variant_unref(*path);
    const gchar *names[] = {"label", nullptr};
    // Asks for the layout from the root, id 0, to full depth, -1, with only the label property.
    // The reply holds a revision number and then the root node, whose third member is the list of
    // children.
    auto reply = call(item.service, menu_path, "com.canonical.dbusmenu", "GetLayout",
                      g_variant_new("(ii^as)", 0, -1, names));
    if (!reply)
        return std::unexpected(reply.error());
    GVariant *layout = g_variant_get_child_value(*reply, 1);
    GVariant *children = g_variant_get_child_value(layout, 2);
    std::vector<MenuEntry> out;
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
        // Each child comes wrapped in a variant that has to be opened before its id, properties
        // and submenu can be read.
        GVariant *boxed = g_variant_get_child_value(children, i);
        GVariant *child = g_variant_get_variant(boxed);
        gint32 id = 0;
        GVariant *props = nullptr;
        GVariant *sub = nullptr;
        g_variant_get(child, "(i@a{sv}@av)", &id, &props, &sub);
        const gchar *label = nullptr;
        std::string text;
        // An entry without a label, such as a separator, keeps an empty text. The label is
        // borrowed from props, so it is copied before props is released.
        if (g_variant_lookup(props, "label", "&s", &label))
            text = label;
        out.push_back({id, text});
        g_variant_unref(props);
        g_variant_unref(sub);
        g_variant_unref(child);
        g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(layout);
    g_variant_unref(*reply);
    return out;
}

// Reads the menu afresh on each call, so the id belongs to the current layout. The label has to
// match exactly, and the first match is clicked. Success means the item answered the event, not
// that its action has finished.
std::expected<void, std::string> SniWatcher::click(const SniItem &item, const std::string &label) {
    auto entries = menu(item);
    if (!entries)
        return std::unexpected(entries.error());
    auto path = property(item, "Menu");
    if (!path)
        return std::unexpected(path.error());
    std::string menu_path = g_variant_get_string(*path, nullptr);
    g_variant_unref(*path);
    for (const auto &e : *entries) {
        if (e.label != label)
            continue;
        auto reply = call(item.service, menu_path, "com.canonical.dbusmenu", "Event",
                          g_variant_new("(isvu)", e.id, "clicked", g_variant_new_int32(0), 0u));
        if (!reply)
            return std::unexpected(reply.error());
        g_variant_unref(*reply);
        return {};
    }
    return std::unexpected("no menu entry " + label);
}

} // namespace desktop_test
