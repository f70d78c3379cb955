/*
 * Works out whether dark or light is in force and writes the result to GTK's prefer-dark setting.
 * The constructor saves GTK's own value, then subscribes to the portal's change signal and asks
 * for the current value without waiting. Both replies store the portal's value in Impl and end in
 * apply, which weighs it against the saved one and tells the handler about a change. The
 * destructor stops both sources before it restores the saved value.
 */
#include "desktop/color_scheme.h"

#include <gtk/gtk.h>

namespace desktop {

namespace {

constexpr const char *portal_name = "org.freedesktop.portal.Desktop";
constexpr const char *portal_path = "/org/freedesktop/portal/desktop";
constexpr const char *settings_iface = "org.freedesktop.portal.Settings";
constexpr const char *appearance = "org.freedesktop.appearance";
constexpr const char *scheme_key = "color-scheme";
constexpr const char *prefer_dark = "gtk-application-prefer-dark-theme";

// The portal's color-scheme: 0 no preference, 1 dark, 2 light; anything else counts as none.
// Older portals wrap the value in one more variant.
int scheme_of(GVariant *value) {
    // Takes a reference of its own, so the loop can release each layer alike while the caller's
    // value stays untouched.
    GVariant *v = g_variant_ref(value);
    // A variant holding a variant holding the number 1 is unwrapped step by step and gives 1; a
    // string inside, or the number 7, gives 0.
    while (g_variant_is_of_type(v, G_VARIANT_TYPE_VARIANT)) {
        GVariant *inner = g_variant_get_variant(v);
        g_variant_unref(v);
        v = inner;
    }
    int scheme = 0;
    if (g_variant_is_of_type(v, G_VARIANT_TYPE_UINT32))
        scheme = static_cast<int>(g_variant_get_uint32(v));
    g_variant_unref(v);
    return scheme == 1 || scheme == 2 ? scheme : 0;
}

} // namespace

// The D-Bus callbacks get a raw pointer to this, so it lives on the heap at a fixed address.
struct ColorScheme::Impl {
    GtkSettings *settings = nullptr;
    bool gtk_dark = false; // GTK's own setting, before this changed it
    int portal = 0;        // the portal's color-scheme, 0 while unknown
    bool dark = false;
    std::function<void(bool)> on_change;
    GDBusConnection *bus = nullptr;
    guint subscription = 0;
    GCancellable *cancel = nullptr;

    void apply() {
        // The portal's 1 or 2 overrides GTK: 2 gives light even where GTK's own setting was dark.
        // Only 0 falls back to the saved setting.
        bool now = portal == 1 ? true : portal == 2 ? false : gtk_dark;
        gboolean current = FALSE;
        g_object_get(settings, prefer_dark, &current, nullptr);
        // Compares with GTK's present value, not with `dark`, so a value altered elsewhere is put
        // right while an equal one causes no needless change notice.
        if (static_cast<bool>(current) != now)
            g_object_set(settings, prefer_dark, now ? TRUE : FALSE, nullptr);
        if (now == dark)
            return;
        // Stored before the handler runs, so a handler that calls dark() sees the new value.
        dark = now;
        if (on_change)
            on_change(now);
    }

    static void read_done(GObject *source, GAsyncResult *result, gpointer data) {
        GError *error = nullptr;
        GVariant *reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (!reply) {
            // No portal, or one without the setting: GTK's own setting stays in force.
            g_error_free(error);
            return;
        }
        // `data` may be used only from here on: after a cancelled call the Impl may already be
        // destroyed, and that case has returned above.
        auto *self = static_cast<Impl *>(data);
        GVariant *value = g_variant_get_child_value(reply, 0);
        self->portal = scheme_of(value);
        g_variant_unref(value);
        g_variant_unref(reply);
        self->apply();
    }

    static void changed(GDBusConnection *, const gchar *, const gchar *, const gchar *,
                        const gchar *, GVariant *params, gpointer data) {
        // g_variant_get needs a value that matches its format, so any other shape is turned away
        // first.
        if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(ssv)")))
            return;
        const gchar *ns = nullptr;
        const gchar *key = nullptr;
        GVariant *value = nullptr;
        // The two strings are borrowed from `params`, while `value` is a new reference that must
        // be released on either path.
        g_variant_get(params, "(&s&sv)", &ns, &key, &value);
        auto *self = static_cast<Impl *>(data);
        // The subscription filters by namespace only, so other keys of the same namespace arrive
        // here too.
        if (g_strcmp0(ns, appearance) == 0 && g_strcmp0(key, scheme_key) == 0) {
            self->portal = scheme_of(value);
            self->apply();
        }
        g_variant_unref(value);
    }
};

ColorScheme::ColorScheme() : impl_(std::make_unique<Impl>()) {
    impl_->settings = gtk_settings_get_default();
    gboolean own = FALSE;
    g_object_get(impl_->settings, prefer_dark, &own, nullptr);
    impl_->gtk_dark = own;
    // Starting from GTK's value means on_change reports only later departures from it.
    impl_->dark = own;

    // Without a session bus the remaining members stay null or zero, which the destructor tests
    // for, and GTK's own setting stays in force.
    impl_->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!impl_->bus)
        return;
    // Subscribed before the read is sent, so a change made in between is not missed.
    impl_->subscription = g_dbus_connection_signal_subscribe(
        impl_->bus, portal_name, settings_iface, "SettingChanged", portal_path, appearance,
        G_DBUS_SIGNAL_FLAGS_NONE, &Impl::changed, impl_.get(), nullptr);
    impl_->cancel = g_cancellable_new();
    g_dbus_connection_call(impl_->bus, portal_name, portal_path, settings_iface, "Read",
                           g_variant_new("(ss)", appearance, scheme_key), G_VARIANT_TYPE("(v)"),
                           G_DBUS_CALL_FLAGS_NONE, -1, impl_->cancel, &Impl::read_done,
                           impl_.get());
}

ColorScheme::~ColorScheme() {
    if (impl_->cancel) {
        // The answer may still come: it finds the call cancelled and touches nothing.
        g_cancellable_cancel(impl_->cancel);
        g_object_unref(impl_->cancel);
    }
    // Zero means nothing was subscribed. This has to come before the bus reference is dropped, and
    // it ends the calls that would use Impl.
    if (impl_->subscription)
        g_dbus_connection_signal_unsubscribe(impl_->bus, impl_->subscription);
    if (impl_->bus)
        g_object_unref(impl_->bus);
    g_object_set(impl_->settings, prefer_dark, impl_->gtk_dark ? TRUE : FALSE, nullptr);
}

namespace {
ColorScheme *followed = nullptr; // follows for the whole run
} // namespace

// The object is never deleted, so GTK's own setting is not restored for it at exit. The plain
// pointer test relies on calls from the main thread only.
void follow_color_scheme() {
    if (!followed)
        followed = new ColorScheme;
}

bool ColorScheme::dark() const {
    return impl_->dark;
}

// Replaces any earlier handler and does not call the new one for the present state; read dark()
// for that.
void ColorScheme::on_change(std::function<void(bool)> handler) {
    impl_->on_change = std::move(handler);
}

} // namespace desktop
