/*
 * Lets a test wait for asynchronous work in a web view by running the main loop until a condition
 * holds or the time is up. The script's callback fills a shared outcome that the waiting loop
 * watches, and loading is watched through the view's own state in the same way.
 */
#include "desktop/tests/page.h"

#include "desktop/app.h"

#include <webkit2/webkit2.h>

#include <memory>

namespace desktop::testing {

bool start_gtk(std::string *error) {
    return desktop::init(error);
}

std::expected<std::string, std::string> run_in_page(WebKitWebView *view, const std::string &body,
                                                    std::chrono::milliseconds timeout) {
    struct Outcome {
        bool done = false;
        std::expected<std::string, std::string> value = std::unexpected(std::string("no answer"));
    };
    auto outcome = std::make_shared<Outcome>();
    // GLib passes the callback a bare pointer, so a second shared_ptr goes on the heap and the
    // callback frees it. The outcome thus stays alive even if this function has returned before
    // the callback runs.
    auto *held = new std::shared_ptr<Outcome>(outcome);
    GCancellable *cancel = g_cancellable_new();
    webkit_web_view_call_async_javascript_function(
        view, body.c_str(), -1, nullptr, nullptr, nullptr, cancel,
        [](GObject *source, GAsyncResult *result, gpointer data) {
            std::unique_ptr<std::shared_ptr<Outcome>> out(
                static_cast<std::shared_ptr<Outcome> *>(data));
            GError *error = nullptr;
            JSCValue *value = webkit_web_view_call_async_javascript_function_finish(
                WEBKIT_WEB_VIEW(source), result, &error);
            if (!value) {
                (*out)->value = std::unexpected(std::string(error ? error->message : "failed"));
                g_clear_error(&error);
            } else {
                // undefined has no JSON form, so it gets a text of its own.
                if (jsc_value_is_undefined(value)) {
                    (*out)->value = std::string("undefined");
                } else {
                    char *json = jsc_value_to_json(value, 0);
                    (*out)->value = std::string(json ? json : "undefined");
                    g_free(json);
                }
                g_object_unref(value);
            }
            (*out)->done = true;
        },
        held);
    bool done = desktop::iterate_until([&] { return outcome->done; }, timeout);
    if (!done) {
        // Cancelling makes the pending call finish with an error, so the callback can still run
        // and free `held`. `done` stays false, and the caller gets the timeout text whatever
        // arrives in these extra seconds.
        g_cancellable_cancel(cancel);
        desktop::iterate_until([&] { return outcome->done; }, std::chrono::seconds(5));
    }
    g_object_unref(cancel);
    if (!done)
        return std::unexpected(std::string("the page's script did not finish in time"));
    return outcome->value;
}

bool wait_loaded(WebKitWebView *view, std::chrono::milliseconds timeout) {
    return desktop::iterate_until(
        [&] {
            return !webkit_web_view_is_loading(view) && webkit_web_view_get_uri(view) != nullptr;
        },
        timeout);
}

} // namespace desktop::testing
