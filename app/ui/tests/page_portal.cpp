// A settings portal for a page test's session bus: answers the desktop's color-scheme with the
// number held in a file (0 no preference, 1 dark, 2 light) and announces each change of it.
//
//   page_portal SCHEME_FILE
//
// The file is read every 50 ms; the program runs until it is killed.
#include <gio/gio.h>

#include <fstream>
#include <string>

namespace {

constexpr const char *introspection = R"(<node>
  <interface name="org.freedesktop.portal.Settings">
    <method name="Read">
      <arg type="s" name="namespace" direction="in"/>
      <arg type="s" name="key" direction="in"/>
      <arg type="v" name="value" direction="out"/>
    </method>
    <signal name="SettingChanged">
      <arg type="s" name="namespace"/>
      <arg type="s" name="key"/>
      <arg type="v" name="value"/>
    </signal>
    <property name="version" type="u" access="read"/>
  </interface>
</node>)";

constexpr const char *object_path = "/org/freedesktop/portal/desktop";
constexpr const char *settings_iface = "org.freedesktop.portal.Settings";

struct Portal {
    std::string file;
    guint32 scheme = 0;
    GDBusConnection *bus = nullptr;
};

guint32 read_scheme(const std::string &file) {
    std::ifstream in(file);
    unsigned value = 0;
    if (!(in >> value) || value > 2)
        return 0;
    return value;
}

void call(GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *method,
          GVariant *params, GDBusMethodInvocation *invocation, gpointer data) {
    auto *portal = static_cast<Portal *>(data);
    const gchar *ns = nullptr;
    const gchar *key = nullptr;
    if (g_strcmp0(method, "Read") == 0)
        g_variant_get(params, "(&s&s)", &ns, &key);
    if (g_strcmp0(ns, "org.freedesktop.appearance") != 0 || g_strcmp0(key, "color-scheme") != 0) {
        g_dbus_method_invocation_return_dbus_error(
            invocation, "org.freedesktop.portal.Error.NotFound", "no such setting");
        return;
    }
    // The first version of the interface wraps the value in a second variant.
    g_dbus_method_invocation_return_value(
        invocation,
        g_variant_new("(v)", g_variant_new_variant(g_variant_new_uint32(portal->scheme))));
}

GVariant *property(GDBusConnection *, const gchar *, const gchar *, const gchar *,
                   const gchar *name, GError **error, gpointer) {
    if (g_strcmp0(name, "version") == 0)
        return g_variant_new_uint32(1);
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
    return nullptr;
}

gboolean poll_file(gpointer data) {
    auto *portal = static_cast<Portal *>(data);
    guint32 now = read_scheme(portal->file);
    if (now != portal->scheme) {
        portal->scheme = now;
        g_dbus_connection_emit_signal(portal->bus, nullptr, object_path, settings_iface,
                                      "SettingChanged",
                                      g_variant_new("(ssv)", "org.freedesktop.appearance",
                                                    "color-scheme", g_variant_new_uint32(now)),
                                      nullptr);
    }
    return G_SOURCE_CONTINUE;
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        g_printerr("usage: page_portal SCHEME_FILE\n");
        return 2;
    }
    Portal portal;
    portal.file = argv[1];
    portal.scheme = read_scheme(portal.file);
    GError *error = nullptr;
    portal.bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!portal.bus) {
        g_printerr("page_portal: no session bus: %s\n", error->message);
        return 1;
    }
    GDBusNodeInfo *node = g_dbus_node_info_new_for_xml(introspection, nullptr);
    static const GDBusInterfaceVTable vtable = {call, property, nullptr, {}};
    if (!g_dbus_connection_register_object(portal.bus, object_path, node->interfaces[0], &vtable,
                                           &portal, nullptr, &error)) {
        g_printerr("page_portal: %s\n", error->message);
        return 1;
    }
    // The object is in place before the name is owned, so that a caller who sees the name can
    // read at once.
    g_bus_own_name_on_connection(portal.bus, "org.freedesktop.portal.Desktop",
                                 G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE, nullptr, nullptr, nullptr,
                                 nullptr);
    g_timeout_add(50, poll_file, &portal);
    GMainLoop *loop = g_main_loop_new(nullptr, FALSE);
    g_main_loop_run(loop);
    return 0;
}
