// The test's own settings portal (org.freedesktop.portal.Settings) on the test's session bus.
#pragma once

#include <atomic>
#include <memory>

#include "desktop/tests/services/support/services_env.h"

namespace desktop_test {

// The test's settings portal: answers color-scheme with the value it holds and announces
// changes.
class Portal {
public:
    // The value sits behind a shared pointer because the Read handler runs on the service's thread
    // while the test changes it from its own. The lambda holds its own reference, and the atomic
    // makes the two accesses safe without a lock.
    explicit Portal(unsigned scheme) : scheme_(std::make_shared<std::atomic<unsigned>>(scheme)) {
        auto value = scheme_;
        service_ = std::make_unique<desktop_test::BusService>(
            "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
            R"(<node><interface name="org.freedesktop.portal.Settings">
                 <method name="Read"><arg type="s" direction="in"/><arg type="s" direction="in"/>
                   <arg type="v" direction="out"/></method>
                 <signal name="SettingChanged"><arg type="s"/><arg type="s"/><arg type="v"/></signal>
                 <property name="version" type="u" access="read"/>
               </interface></node>)",
            [value](const std::string &, const std::string &method,
                    GVariant *params) -> GVariant * {
                const gchar *ns = nullptr;
                const gchar *key = nullptr;
                // `&s` borrows the strings from params, so they are not freed and are valid only
                // during this call.
                g_variant_get(params, "(&s&s)", &ns, &key);
                // BusService turns nullptr into a D-Bus error, which is what a client sees for any
                // other setting.
                if (method != "Read" || g_strcmp0(ns, "org.freedesktop.appearance") != 0 ||
                    g_strcmp0(key, "color-scheme") != 0)
                    return nullptr;
                // The first version of the interface wraps the value in a second variant.
                return g_variant_new("(v)", g_variant_new_variant(g_variant_new_uint32(*value)));
            },
            [](const std::string &name) -> GVariant * {
                return name == "version" ? g_variant_new_uint32(1) : nullptr;
            });
    }
    // The new value is stored before the signal goes out, so a client that answers the signal with
    // a Read gets it already. The signal wraps the number in one variant, where Read uses two.
    void set(unsigned scheme) {
        *scheme_ = scheme;
        service_->emit("org.freedesktop.portal.Settings", "SettingChanged",
                       g_variant_new("(ssv)", "org.freedesktop.appearance", "color-scheme",
                                     g_variant_new_uint32(scheme)));
    }

private:
    std::shared_ptr<std::atomic<unsigned>> scheme_;
    std::unique_ptr<desktop_test::BusService> service_;
};

} // namespace desktop_test
