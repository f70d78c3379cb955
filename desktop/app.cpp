#include "desktop/app.h"

#include <gtk/gtk.h>

#include <deque>
#include <mutex>
#include <thread>

namespace desktop {
namespace {

std::thread::id main_thread;
bool ready = false;
GMainLoop *loop = nullptr;
int exit_status = 0;

// The works for the main thread. Never destroyed: a thread that still runs while the process
// exits may queue a work after the exit's destructors ran.
struct Queue {
    std::mutex mutex;
    std::deque<std::function<void()>> works;
    bool drain_scheduled = false;
};
Queue &queue() {
    static Queue *const q = new Queue;
    return *q;
}

gboolean drain(gpointer) {
    // Take the works one at a time so that a work queued while another runs keeps its place.
    Queue &q = queue();
    for (;;) {
        std::function<void()> work;
        {
            std::lock_guard lock(q.mutex);
            if (q.works.empty()) {
                q.drain_scheduled = false;
                return G_SOURCE_REMOVE;
            }
            work = std::move(q.works.front());
            q.works.pop_front();
        }
        work();
    }
}

} // namespace

bool init(std::string *error) {
    if (ready)
        return true;
    if (!gtk_init_check(nullptr, nullptr)) {
        if (error)
            *error = "the window system could not be opened: no display (is DISPLAY set?)";
        return false;
    }
    main_thread = std::this_thread::get_id();
    ready = true;
    return true;
}

bool initialised() {
    return ready;
}

bool on_main_thread() {
    return ready && std::this_thread::get_id() == main_thread;
}

int run(const std::function<bool(int *status)> &setup) {
    loop = g_main_loop_new(nullptr, FALSE);
    struct Start {
        const std::function<bool(int *)> *setup;
    } start{&setup};
    // Highest priority, so nothing else is dispatched before set-up has run.
    g_idle_add_full(
        G_PRIORITY_HIGH - 100,
        [](gpointer data) -> gboolean {
            auto *s = static_cast<Start *>(data);
            int status = 1;
            if (!(*s->setup)(&status))
                quit(status);
            return G_SOURCE_REMOVE;
        },
        &start, nullptr);
    g_main_loop_run(loop);
    g_main_loop_unref(loop);
    loop = nullptr;
    return exit_status;
}

void quit(int status) {
    run_on_main([status] {
        exit_status = status;
        if (loop)
            g_main_loop_quit(loop);
    });
}

void run_on_main(std::function<void()> work) {
    Queue &q = queue();
    std::lock_guard lock(q.mutex);
    q.works.push_back(std::move(work));
    if (!q.drain_scheduled) {
        q.drain_scheduled = true;
        g_idle_add_full(G_PRIORITY_DEFAULT, drain, nullptr, nullptr);
    }
}

bool iterate_until(const std::function<bool()> &done, std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end)
            return done();
        // Wake at least every 10 ms so the deadline is kept when nothing happens.
        GSource *tick = g_timeout_source_new(10);
        g_source_set_callback(
            tick, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr, nullptr);
        g_source_attach(tick, nullptr);
        g_main_context_iteration(nullptr, TRUE);
        g_source_destroy(tick);
        g_source_unref(tick);
    }
    return true;
}

} // namespace desktop
