#include "desktop/notify.h"

#include <libnotify/notify.h>

#include <future>
#include <mutex>
#include <thread>
#include <utility>

namespace desktop {

std::string NotifyError::text() const {
    return "the notification could not be shown: " + detail;
}

namespace {

// One thread for the whole process: libnotify keeps one proxy for the notification service,
// bound to the thread that first used it, and that thread must keep running for the proxy to
// follow a server that restarts.
class NotifyThread {
public:
    // Quits the thread's loop and joins it, when it was started and shows nothing.
    static void end() {
        // A notification still being shown may wait for a server that does not answer: the
        // thread is then left to end with the process.
        std::unique_lock lock(started_mutex(), std::try_to_lock);
        if (!lock)
            return;
        NotifyThread *thread = std::exchange(started(), nullptr);
        if (!thread)
            return;
        g_main_context_invoke(
            thread->context_,
            [](gpointer data) -> gboolean {
                g_main_loop_quit(static_cast<GMainLoop *>(data));
                return G_SOURCE_REMOVE;
            },
            thread->loop_);
        thread->thread_.join();
        g_main_loop_unref(thread->loop_);
        g_main_context_unref(thread->context_);
        delete thread;
    }

    // Runs work on the thread, started by its first use, and waits for it; an end waits for it
    // in turn.
    template <class F> static auto run(F work) -> decltype(work()) {
        std::lock_guard lock(started_mutex());
        NotifyThread *&thread = started();
        if (!thread)
            thread = new NotifyThread; // kept until the program's exit ends it
        using R = decltype(work());
        struct Job {
            F work;
            std::promise<R> done;
        } job{std::move(work), {}};
        auto result = job.done.get_future();
        g_main_context_invoke(
            thread->context_,
            [](gpointer data) -> gboolean {
                auto *j = static_cast<Job *>(data);
                j->done.set_value(j->work());
                return G_SOURCE_REMOVE;
            },
            &job);
        return result.get();
    }

private:
    NotifyThread() : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
        thread_ = std::thread([context = context_, loop = loop_] {
            g_main_context_push_thread_default(context);
            g_main_loop_run(loop);
            g_main_context_pop_thread_default(context);
        });
    }
    static std::mutex &started_mutex() {
        static std::mutex *m = new std::mutex;
        return *m;
    }
    static NotifyThread *&started() {
        static NotifyThread *thread = nullptr;
        return thread;
    }
    GMainContext *context_;
    GMainLoop *loop_;
    std::thread thread_;
};

// Whether the server now on the bus reads the body as markup.
bool server_renders_body_markup() {
    GList *caps = notify_get_server_caps();
    bool markup = false;
    for (GList *c = caps; c; c = c->next)
        if (g_strcmp0(static_cast<const char *>(c->data), "body-markup") == 0)
            markup = true;
    g_list_free_full(caps, g_free);
    return markup;
}

} // namespace

void end_notifications() {
    NotifyThread::end();
}

struct Notifier::Impl {
    std::string app_name;
};

Notifier::Notifier(std::string app_name) : impl_(std::make_unique<Impl>()) {
    impl_->app_name = std::move(app_name);
}

Notifier::~Notifier() = default;

std::expected<void, NotifyError> Notifier::show(std::string_view title, std::string_view body) {
    return show(title, body, {});
}

namespace {

// The default action's callback: runs the work once; the notification keeps it until it is
// closed.
void notify_opened(NotifyNotification *, char *, gpointer data) {
    auto *work = static_cast<std::function<void()> *>(data);
    if (*work) {
        auto once = std::move(*work);
        *work = nullptr;
        once();
    }
}

void notify_drop_work(gpointer data) {
    delete static_cast<std::function<void()> *>(data);
}

} // namespace

std::expected<void, NotifyError> Notifier::show(std::string_view title, std::string_view body,
                                                std::function<void()> on_open) {
    return NotifyThread::run([&, impl = impl_.get()]() -> std::expected<void, NotifyError> {
        if (!notify_is_initted() && !notify_init(impl->app_name.c_str()))
            return std::unexpected(
                NotifyError{NotifyError::Kind::failed, "libnotify did not start"});
        std::string summary(title);
        std::string text(body);
        // Other people's text: a server that renders body markup must show it as typed. The
        // summary is plain text to every server, so it goes as given.
        if (server_renders_body_markup()) {
            gchar *escaped = g_markup_escape_text(text.data(), gssize(text.size()));
            text = escaped;
            g_free(escaped);
        }
        NotifyNotification *n = notify_notification_new(summary.c_str(), text.c_str(), nullptr);
        const bool opening = static_cast<bool>(on_open);
        if (opening) {
            notify_notification_add_action(n, "default", "Open", notify_opened,
                                           new std::function<void()>(std::move(on_open)),
                                           notify_drop_work);
            // The action's signal comes while the notification lives: it goes when closed.
            g_signal_connect(n, "closed", G_CALLBACK(+[](NotifyNotification *closed, gpointer) {
                                 g_object_unref(closed);
                             }),
                             nullptr);
        }
        GError *error = nullptr;
        gboolean shown = notify_notification_show(n, &error);
        if (!shown || !opening)
            g_object_unref(n);
        if (shown)
            return {};
        NotifyError failure{NotifyError::Kind::failed, "unknown failure"};
        if (error) {
            if (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
                g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
                g_error_matches(error, G_IO_ERROR, G_IO_ERROR_NOT_FOUND))
                failure.kind = NotifyError::Kind::no_server;
            g_dbus_error_strip_remote_error(error);
            failure.detail = error->message;
            g_error_free(error);
        }
        return std::unexpected(failure);
    });
}

} // namespace desktop
