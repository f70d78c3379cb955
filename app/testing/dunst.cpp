/*
 * Runs a dunst process on the test's session bus and reads back through dunstctl what it received.
 * The constructor writes the settings file that start() hands to the process, and ownership of the
 * bus name is what tells whether it is up or gone. Both waits keep the event loop running, and
 * history() gives an empty list when no process is held or its output cannot be used.
 */
#include "app/testing/dunst.h"

#include "desktop/app.h"
#include "desktop/tests/services/support/services_env.h"

#include <nlohmann/json.hpp>
#include <pango/pango.h>

#include <algorithm>
#include <fstream>

namespace app_test {
namespace {

using namespace std::chrono_literals;

const char *const bus_name = "org.freedesktop.Notifications";

} // namespace

Dunst::Dunst(std::string markup) : config_(std::make_unique<desktop_test::TempDir>()) {
    // No stacking of equal notifications and a history long enough for a whole test program.
    std::ofstream(config_->path() / "dunstrc")
        << "[global]\n    markup = " << markup
        << "\n    format = \"%s\\n%b\"\n    stack_duplicates = false\n"
           "    history_length = 1000\n    idle_threshold = 0\n";
}

Dunst::~Dunst() {
    stop();
}

bool Dunst::start() {
    if (child_)
        return true;
    child_ = std::make_unique<desktop_test::Child>(
        std::vector<std::string>{"dunst", "-config", (config_->path() / "dunstrc").string()});
    return desktop::iterate_until([] { return desktop_test::name_has_owner(bus_name); }, 10s);
}

void Dunst::stop() {
    if (!child_)
        return;
    child_.reset();
    // Without this wait, a start() right after could take the old process's ownership of the name
    // for its own.
    desktop::iterate_until([] { return !desktop_test::name_has_owner(bus_name); }, 10s);
}

std::vector<Shown> Dunst::history() {
    std::vector<Shown> shown;
    if (!child_)
        return shown;
    desktop_test::run_output({"dunstctl", "close-all"});
    // The condition never holds, so this is a plain 200 ms pause for the closed notifications to
    // reach the history.
    desktop::iterate_until([] { return false; }, 200ms);
    auto out = desktop_test::run_output({"dunstctl", "history"});
    if (!out)
        return shown;
    auto j = nlohmann::json::parse(*out, nullptr, false);
    if (j.is_discarded() || !j.contains("data") || j["data"].empty())
        return shown;
    for (const auto &n : j["data"][0])
        shown.push_back({n["summary"]["data"], n["body"]["data"], n["message"]["data"]});
    // dunst lists the newest first.
    std::reverse(shown.begin(), shown.end());
    return shown;
}

std::string displayed(const std::string &markup) {
    char *text = nullptr;
    GError *error = nullptr;
    // On success the text is ours to free. For example "a &amp; b" gives "a & b", while a bare "a
    // & b" is an error.
    if (!pango_parse_markup(markup.c_str(), -1, 0, nullptr, &text, nullptr, &error)) {
        std::string why = error ? error->message : "unknown";
        if (error)
            g_error_free(error);
        return "error: " + why;
    }
    std::string out(text);
    g_free(text);
    return out;
}

} // namespace app_test
