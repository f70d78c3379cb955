/*
 * Builds a tray icon from checked options and follows whether a host displays it. Tray::create
 * writes the picture into its own folder, makes the indicator and its menu, then uses the session
 * bus to watch for a host and to answer left clicks. Menu entries reach the shared item handler
 * through GTK signals, a left click through a bus filter that queues a main-loop call. Replies and
 * signals set two flags in Impl, and update() reports when their combined value changes. Callbacks
 * carry raw pointers into Impl, so its destructor must unhook them before the object goes.
 */
#include "desktop/tray.h"

#include <fcntl.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <system_error>

namespace desktop {

namespace {

constexpr const char *watcher_name = "org.kde.StatusNotifierWatcher";
constexpr const char *watcher_path = "/StatusNotifierWatcher";
constexpr const char *watcher_iface = "org.kde.StatusNotifierWatcher";

bool id_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
}

// Runs before anything is created, so a refusal leaves nothing behind. Later code leans on these
// rules: the id becomes part of a folder name, a file name and an object path.
std::expected<void, TrayError> check(const TrayOptions &o) {
    auto bad = [](std::string d) {
        return std::unexpected(TrayError{TrayError::Kind::bad_options, std::move(d)});
    };
    if (o.id.empty())
        return bad("the tray id is empty");
    for (char c : o.id)
        if (!id_char(c))
            return bad("the tray id may hold only letters, digits, '-' and '_'");
    std::set<std::string> ids;
    for (const auto &item : o.items) {
        if (item.id.empty())
            return bad("a menu item has an empty id");
        if (!ids.insert(item.id).second)
            return bad("the menu item id " + item.id + " is used twice");
    }
    // Empty means no such entry and skips the test; otherwise the id must be among those gathered
    // above, so the loop has to run first.
    if (!o.secondary_item.empty() && !ids.contains(o.secondary_item))
        return bad("the middle-click item " + o.secondary_item + " is not in the menu");
    if (!o.activate_item.empty() && !ids.contains(o.activate_item))
        return bad("the left-click item " + o.activate_item + " is not in the menu");
    return {};
}

std::string errno_text(int e) {
    return std::error_code(e, std::generic_category()).message();
}

// Writes bytes to a new file, all or nothing.
std::expected<void, std::string> write_file(const std::filesystem::path &path,
                                            const std::vector<std::uint8_t> &bytes) {
    // O_EXCL makes an existing file an error instead of overwriting it.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return std::unexpected(errno_text(errno));
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        // A write that returns 0 sets no errno, so it is reported as EIO. The code is saved before
        // close and unlink, which may change errno.
        if (n <= 0) {
            int e = n < 0 ? errno : EIO;
            ::close(fd);
            ::unlink(path.c_str());
            return std::unexpected(errno_text(e));
        }
        done += static_cast<std::size_t>(n);
    }
    // Some file systems report a failed write only at close, so this case removes the file too.
    if (::close(fd) != 0) {
        int e = errno;
        ::unlink(path.c_str());
        return std::unexpected(errno_text(e));
    }
    return {};
}

// What a left click reaches of the tray: the item's object path and the entry it runs. Shared by
// the bus filter (on GDBus's thread) and the main-loop calls it queues; `handler` is used on the
// main thread only, and only while `alive`.
struct Activation {
    // Both texts are set before the filter is added and not changed afterwards, as the GDBus
    // thread reads them without a lock.
    std::string path;
    std::string item;
    std::function<void(std::string_view)> *handler = nullptr;
    bool alive = true;
};
using ActivationRef = std::shared_ptr<Activation>;

// The library answers no "Activate" (a host's left click): the filter answers it and runs the
// activate entry on the main thread; every other message goes on to the library.
GDBusMessage *activation_filter(GDBusConnection *bus, GDBusMessage *message, gboolean incoming,
                                gpointer data) {
    if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL)
        return message;
    const ActivationRef &activation = *static_cast<ActivationRef *>(data);
    const char *path = g_dbus_message_get_path(message);
    const char *iface = g_dbus_message_get_interface(message);
    const char *member = g_dbus_message_get_member(message);
    // A message may lack any of these headers, so the null tests must come before the comparisons.
    if (!path || !iface || !member || activation->path != path ||
        std::strcmp(iface, "org.kde.StatusNotifierItem") != 0 ||
        std::strcmp(member, "Activate") != 0)
        return message;
    GDBusMessage *reply = g_dbus_message_new_method_reply(message);
    g_dbus_connection_send_message(bus, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
    g_object_unref(reply);
    // The filter owns the message it was given; as it is not passed on, its reference is dropped
    // here and null is returned.
    g_object_unref(message);
    // The queued call holds its own reference to the Activation, so it can outlive the tray and
    // then finds `alive` false.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        +[](gpointer p) -> gboolean {
            const ActivationRef &a = *static_cast<ActivationRef *>(p);
            if (a->alive && a->handler && *a->handler)
                (*a->handler)(a->item);
            return G_SOURCE_REMOVE;
        },
        new ActivationRef(activation), +[](gpointer p) { delete static_cast<ActivationRef *>(p); });
    return nullptr;
}

// The object path under which the library offers the item with this id.
std::string item_path(const std::string &id) {
    // Anything but ASCII letters and digits becomes '_': the id "my-app" gives
    // "/org/ayatana/NotificationItem/my_app". The filter compares paths exactly, so this must
    // match what the library builds.
    std::string path = "/org/ayatana/NotificationItem/";
    for (char c : id)
        path +=
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ? c : '_';
    return path;
}

} // namespace

std::string TrayError::text() const {
    return "the tray icon could not be made: " + detail;
}

// Owns the GTK and GDBus handles of one tray. They start null or 0 and create fills them in steps,
// so the destructor can also clear up a half-built one when create fails.
struct Tray::Impl {
    AppIndicator *indicator = nullptr;
    GtkWidget *menu = nullptr;
    std::filesystem::path icon_folder;
    ItemHandler on_item;
    ShownHandler on_shown;

    GDBusConnection *bus = nullptr;
    guint watch = 0;
    guint activation_filter_id = 0;
    ActivationRef activation;
    guint host_signals = 0;
    GCancellable *cancel = nullptr;
    bool registered = false; // the indicator is registered with a watcher
    bool host = false;       // that watcher has a host
    // The value last reported; it starts false, so nothing is reported before the icon is first
    // shown.
    bool last_shown = false;

    ~Impl() {
        // `alive` goes false first, so calls already queued on the main loop leave on_item alone.
        if (activation) {
            activation->alive = false;
            g_dbus_connection_remove_filter(bus, activation_filter_id);
        }
        // Cancelling does not drop pending callbacks: they still run later, with a cancelled error
        // that host_answered looks for.
        if (cancel) {
            g_cancellable_cancel(cancel);
            g_object_unref(cancel);
        }
        if (host_signals)
            g_dbus_connection_signal_unsubscribe(bus, host_signals);
        if (watch)
            g_bus_unwatch_name(watch);
        if (indicator) {
            g_signal_handlers_disconnect_by_data(indicator, this);
            g_object_unref(indicator);
        }
        if (menu) {
            gtk_widget_destroy(menu); // drops the items' handlers, which point into this
            g_object_unref(menu);
        }
        // Released only after the filter and the subscription are removed, since both removals
        // need the bus.
        if (bus)
            g_object_unref(bus);
        if (!icon_folder.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(icon_folder, ec);
        }
    }

    bool shown() const { return registered && host; }

    // Must be called after each change of a flag. last_shown is stored before the handler runs, so
    // a nested call sees the new state and does not report it twice.
    void update() {
        bool now = shown();
        if (now == last_shown)
            return;
        last_shown = now;
        if (on_shown)
            on_shown(now);
    }

    // Does not block; the answer arrives in host_answered. NO_AUTO_START keeps the question from
    // launching a watcher that is not running.
    void ask_host() {
        g_dbus_connection_call(
            bus, watcher_name, watcher_path, "org.freedesktop.DBus.Properties", "Get",
            g_variant_new("(ss)", watcher_iface, "IsStatusNotifierHostRegistered"),
            G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, cancel,
            &Impl::host_answered, this);
    }

    static void host_answered(GObject *source, GAsyncResult *res, gpointer data) {
        GError *error = nullptr;
        GVariant *reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &error);
        if (!reply) {
            // After a cancelled call Impl may be gone, so `data` must not be used until this is
            // known. Other failures count as no host.
            bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
            g_error_free(error);
            if (cancelled)
                return; // the tray is gone
            auto *self = static_cast<Impl *>(data);
            self->host = false;
            self->update();
            return;
        }
        auto *self = static_cast<Impl *>(data);
        GVariant *inner = nullptr;
        g_variant_get(reply, "(v)", &inner);
        // A value of another type counts as no host; the type test comes first because
        // g_variant_get_boolean accepts only a boolean.
        self->host =
            g_variant_is_of_type(inner, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(inner);
        g_variant_unref(inner);
        g_variant_unref(reply);
        self->update();
    }

    static void watcher_appeared(GDBusConnection *, const gchar *, const gchar *, gpointer data) {
        static_cast<Impl *>(data)->ask_host();
    }

    // GLib also calls this at the start when the name has no owner; host is false already then,
    // and update() stays quiet.
    static void watcher_vanished(GDBusConnection *, const gchar *, gpointer data) {
        auto *self = static_cast<Impl *>(data);
        self->host = false;
        self->update();
    }

    // The subscription names no member, so any signal of the watcher's interface leads here, and
    // the state is asked for anew rather than read from the signal.
    static void host_signal(GDBusConnection *, const gchar *, const gchar *, const gchar *,
                            const gchar *, GVariant *, gpointer data) {
        static_cast<Impl *>(data)->ask_host();
    }

    static void connection_changed(AppIndicator *, gboolean connected, gpointer data) {
        auto *self = static_cast<Impl *>(data);
        self->registered = connected;
        if (connected)
            self->ask_host();
        self->update();
    }
};

namespace {

// Belongs to one entry's signal connection, which frees it through free_item_data. `handler`
// points into Impl, so the menu must be destroyed before Impl ends.
struct ItemData {
    Tray::ItemHandler *handler;
    std::string id;
};

void item_activated(GtkMenuItem *, gpointer data) {
    auto *d = static_cast<ItemData *>(data);
    if (*d->handler)
        (*d->handler)(d->id);
}

void free_item_data(gpointer data, GClosure *) {
    delete static_cast<ItemData *>(data);
}

} // namespace

Tray::Tray(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Tray::~Tray() = default;

std::expected<std::unique_ptr<Tray>, TrayError> Tray::create(TrayOptions options,
                                                             ItemHandler on_item) {
    if (auto ok = check(options); !ok)
        return std::unexpected(ok.error());
    auto impl = std::make_unique<Impl>();
    impl->on_item = std::move(on_item);

    std::string icon_name;
    if (!options.icon_png.empty()) {
        std::filesystem::path parent = options.icon_parent;
        if (parent.empty())
            parent = g_get_user_runtime_dir();
        // mkdtemp replaces the six X in place, so `pattern` holds the real folder name afterwards.
        std::string pattern = (parent / (options.id + "-tray-XXXXXX")).string();
        if (!::mkdtemp(pattern.data()))
            return std::unexpected(
                TrayError{TrayError::Kind::icon,
                          "its picture folder could not be made: " + errno_text(errno)});
        ::chmod(pattern.c_str(), 0700);
        // Stored before the picture is written, so that Impl's destructor removes the folder if
        // the write fails.
        impl->icon_folder = pattern;
        auto file = impl->icon_folder / (options.id + "-tray.png");
        if (auto w = write_file(file, options.icon_png); !w)
            return std::unexpected(
                TrayError{TrayError::Kind::icon, "its picture could not be written: " + w.error()});
        // The file itself, not a name in an icon-theme path: hosts take either, and the library's
        // own fallback (a GtkStatusIcon when no host is there) reads out of bounds with a path.
        icon_name = file.string();
    }

    impl->indicator = app_indicator_new(options.id.c_str(), icon_name.c_str(),
                                        APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    app_indicator_set_title(impl->indicator, options.title.c_str());

    impl->menu = gtk_menu_new();
    // Turns the new menu's floating reference into one that Impl owns and drops in its destructor.
    g_object_ref_sink(impl->menu);
    for (const auto &item : options.items) {
        GtkWidget *entry = gtk_menu_item_new_with_label(item.text.c_str());
        g_signal_connect_data(entry, "activate", G_CALLBACK(item_activated),
                              new ItemData{&impl->on_item, item.id}, free_item_data,
                              GConnectFlags{});
        gtk_menu_shell_append(GTK_MENU_SHELL(impl->menu), entry);
        gtk_widget_show(entry);
        // An empty secondary_item matches no entry, because check() refuses empty item ids.
        if (item.id == options.secondary_item)
            app_indicator_set_secondary_activate_target(impl->indicator, entry);
    }
    app_indicator_set_menu(impl->indicator, GTK_MENU(impl->menu));

    g_signal_connect(impl->indicator, "connection-changed", G_CALLBACK(&Impl::connection_changed),
                     impl.get());

    // Without a session bus the tray is still made, but no watcher is followed and left clicks are
    // not answered.
    impl->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (impl->bus) {
        impl->cancel = g_cancellable_new();
        impl->watch = g_bus_watch_name_on_connection(
            impl->bus, watcher_name, G_BUS_NAME_WATCHER_FLAGS_NONE, &Impl::watcher_appeared,
            &Impl::watcher_vanished, impl.get(), nullptr);
        impl->host_signals = g_dbus_connection_signal_subscribe(
            impl->bus, watcher_name, watcher_iface, nullptr, watcher_path, nullptr,
            G_DBUS_SIGNAL_FLAGS_NONE, &Impl::host_signal, impl.get(), nullptr);
        if (!options.activate_item.empty()) {
            impl->activation = std::make_shared<Activation>(
                Activation{item_path(options.id), options.activate_item, &impl->on_item, true});
            impl->activation_filter_id = g_dbus_connection_add_filter(
                impl->bus, activation_filter, new ActivationRef(impl->activation),
                +[](gpointer p) { delete static_cast<ActivationRef *>(p); });
        }
    }
    // Comes last, so the menu and the handlers are in place when the item turns active.
    app_indicator_set_status(impl->indicator, APP_INDICATOR_STATUS_ACTIVE);
    return std::unique_ptr<Tray>(new Tray(std::move(impl)));
}

void Tray::set_title(std::string_view title) {
    app_indicator_set_title(impl_->indicator, std::string(title).c_str());
}

bool Tray::shown() const {
    return impl_->shown();
}

// Setting a handler does not call it; a caller that needs the present state must ask shown() as
// well.
void Tray::on_shown_changed(ShownHandler handler) {
    impl_->on_shown = std::move(handler);
}

const std::filesystem::path &Tray::icon_folder() const {
    return impl_->icon_folder;
}

} // namespace desktop
