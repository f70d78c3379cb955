/*
 * Gives a test process its own desktop surroundings and the means to drive them. The session bus
 * and the optional X server are child processes that report their address through a pipe, which
 * then goes into the environment; this has to happen before GTK or GIO connects. Helpers that wait
 * for asynchronous work do so in pump_until, which keeps the default main context running so that
 * callbacks arrive. BusService works the other way round: it has a thread, context and connection
 * of its own, and so can answer while the main thread is blocked.
 */
#include "desktop/tests/services/support/services_env.h"

#include <fcntl.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
// After GLib and GTK: Xlib's macros (None, Bool) clash with other names.
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#undef None
#undef Bool
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <stdexcept>

extern char **environ;

namespace desktop_test {

// The outcome of the first call is kept, false included, so setting DISPLAY after a failed call
// changes nothing.
bool gtk_ready() {
    static const bool ok = [] {
        // The bus comes first because GTK may connect to the session bus while it initialises, and
        // would otherwise reach the user's own.
        session_bus();
        if (!std::getenv("DISPLAY"))
            return false;
        setenv("NO_AT_BRIDGE", "1", 0); // no accessibility bus on the test bus
        return gtk_init_check(nullptr, nullptr) == TRUE;
    }();
    return ok;
}

namespace {

// The pointers lead into argv's strings, so the result is usable only while argv lives unchanged.
// The closing nullptr is how the spawn functions find the end of the list.
std::vector<char *> c_argv(const std::vector<std::string> &argv) {
    std::vector<char *> out;
    for (const auto &a : argv)
        out.push_back(const_cast<char *>(a.c_str()));
    out.push_back(nullptr);
    return out;
}

// Starts a dbus-daemon with a configuration that activates nothing, so that no notification
// server, portal or tray of the machine is started behind the test's back.
std::string start_bus() {
    // Static because the daemon's socket lives in this folder, which therefore has to outlast the
    // function.
    static TempDir dir;
    auto conf = dir.path() / "session.conf";
    {
        std::ofstream out(conf);
        out << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration "
               "1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig><type>session</type>"
               "<listen>unix:dir="
            << dir.path().string()
            << "</listen><auth>EXTERNAL</auth>"
               "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
               "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    }
    // Close-on-exec keeps the pipe out of other programs this process starts. A stray copy of the
    // write end would hold back the end-of-file that the read loop relies on.
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    // Built before the fork: the child of a process with threads should not allocate memory
    // between fork and exec.
    std::string config_arg = "--config-file=" + conf.string();
    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        // The daemon ends with the test process, however that ends.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // The copy made by dup2 does not carry close-on-exec, so descriptor 3 survives into the
        // daemon.
        dup2(fds[1], 3);
        execlp("dbus-daemon", "dbus-daemon", "--nofork", "--print-address=3", config_arg.c_str(),
               static_cast<char *>(nullptr));
        _exit(127);
    }
    // With the parent's write end closed, read returns 0 if the daemon dies or could not be
    // executed; otherwise the loop would wait for ever.
    close(fds[1]);
    std::string address;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n')
        address += c;
    close(fds[0]);
    if (address.empty())
        throw std::runtime_error("dbus-daemon printed no address");
    // Has to precede g_bus_get_sync, which takes the address from the environment. The reference
    // obtained there is kept, so the same shared connection, with exit-on-close off, serves the
    // whole process.
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    // The shared connection would end the process when the bus goes first at exit.
    if (GDBusConnection *shared = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr))
        g_dbus_connection_set_exit_on_close(shared, FALSE);
    return address;
}

} // namespace

// Works once per process. GTK connects to whatever DISPLAY names when it initialises, hence the
// call before gtk_ready.
void private_display() {
    static bool done = false;
    if (done || !std::getenv("DISPLAY"))
        return;
    done = true;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        dup2(fds[1], 3);
        // With -displayfd the server picks a free display number itself and writes it to
        // descriptor 3 when it is ready, so parallel tests need not agree on numbers. An answer of
        // "99\n" becomes DISPLAY=":99".
        execlp("Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", "1280x900x24", "-nolisten", "tcp",
               static_cast<char *>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    std::string number;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n')
        number += c;
    close(fds[0]);
    if (number.empty())
        throw std::runtime_error("Xvfb did not start");
    setenv("DISPLAY", (":" + number).c_str(), 1);
}

// The static makes the start happen once even with several threads calling. If start_bus throws,
// nothing is stored and the next call tries again. Linux ties the daemon's parent-death signal to
// the thread that forked it, so the first call belongs on a thread that lasts as long as the
// tests.
const std::string &session_bus() {
    static const std::string address = start_bus();
    return address;
}

// The condition is tested before the clock, so it is checked at least once even with a zero
// timeout. Iterations do not block, which lets the timeout take effect when no events come; the 2
// ms sleep keeps an idle wait from using a whole core.
bool pump_until(const std::function<bool()> &done, std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        if (!g_main_context_iteration(nullptr, FALSE))
            g_usleep(2000);
    }
    return true;
}

void pump_for(std::chrono::milliseconds time) {
    pump_until([] { return false; }, time);
}

// The window must be realized, or there is no GDK window to address. The call only sends the
// message: the window reacts when the main loop next runs.
void request_close(void *gtk_window) {
    GdkWindow *gdk = gtk_widget_get_window(GTK_WIDGET(gtk_window));
    Display *display = GDK_DISPLAY_XDISPLAY(gdk_window_get_display(gdk));
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = GDK_WINDOW_XID(gdk);
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    // An event sent with an empty mask goes to the client that created the window, which is this
    // process itself.
    XSendEvent(display, GDK_WINDOW_XID(gdk), False, NoEventMask, &event);
    XFlush(display);
}

int xdotool(const std::vector<std::string> &args) {
    std::vector<std::string> argv{"xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    Child child(argv);
    int status = -1;
    // Polls with a zero wait so that the main loop handles the input xdotool is producing. Exit
    // statuses run from 0 to 255, so -1 can only mean no result yet; it is also what the caller
    // gets after 20 s or when the program could not be started.
    pump_until([&] { return (status = child.wait(std::chrono::milliseconds(0))) != -1; },
               std::chrono::seconds(20));
    return status;
}

// The value goes through JavaScript's own string conversion, so the script "1+1" gives "2". An
// exception in the script comes back as text starting with "error: ".
std::string eval_js(void *web_view, const std::string &script) {
    std::optional<std::string> result;
    webkit_web_view_evaluate_javascript(
        WEBKIT_WEB_VIEW(web_view), script.c_str(), -1, nullptr, nullptr, nullptr,
        [](GObject *view, GAsyncResult *res, gpointer data) {
            auto *out = static_cast<std::optional<std::string> *>(data);
            GError *error = nullptr;
            JSCValue *value =
                webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), res, &error);
            if (!value) {
                *out = std::string("error: ") + error->message;
                g_error_free(error);
                return;
            }
            char *text = jsc_value_to_string(value);
            *out = text;
            g_free(text);
            g_object_unref(value);
        },
        &result);
    pump_until([&] { return result.has_value(); });
    return result.value_or("error: no answer");
}

TempDir::TempDir() {
    // mkdtemp replaces the six X's in place, so afterwards the pattern holds the name of the
    // folder it created.
    std::string pattern = (std::filesystem::temp_directory_path() / "quendal-test-XXXXXX").string();
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

// argv must hold at least the program's name, which is looked up in PATH. After a failed start
// pid_ is -1, which wait and the destructor take as having no child.
Child::Child(const std::vector<std::string> &argv) {
    auto args = c_argv(argv);
    if (posix_spawnp(&pid_, argv[0].c_str(), nullptr, nullptr, args.data(), environ) != 0)
        pid_ = -1;
}

Child::~Child() {
    if (pid_ <= 0)
        return;
    kill(pid_, SIGTERM);
    // A child that ends within 3 s is reaped by wait itself. Otherwise SIGKILL follows, and the
    // blocking waitpid collects it so that no zombie remains.
    if (wait(std::chrono::seconds(3)) == -1) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

// Checks the child every 5 ms and at least once, so a zero timeout works as a plain poll.
int Child::wait(std::chrono::milliseconds timeout) {
    if (pid_ <= 0)
        return -1;
    auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            // Once reaped, the id may be given to another process; forgetting it keeps the
            // destructor from signalling a stranger. Later calls of wait return -1.
            pid_ = -1;
            // A death by signal is reported as a shell does it: SIGTERM, 15, gives 143.
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (std::chrono::steady_clock::now() > end)
            return -1;
        g_usleep(5000);
    }
}

// Blocks without running the main context, so the program must not depend on an answer from this
// process's main thread. A non-zero exit counts as failure and returns the program's standard
// error.
std::expected<std::string, std::string> run_output(const std::vector<std::string> &argv) {
    auto args = c_argv(argv);
    gchar *out = nullptr;
    gchar *err = nullptr;
    gint status = 0;
    GError *error = nullptr;
    if (!g_spawn_sync(nullptr, args.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out,
                      &err, &status, &error)) {
        std::string text = error->message;
        g_error_free(error);
        return std::unexpected(text);
    }
    std::string result = out ? out : "";
    std::string errors = err ? err : "";
    g_free(out);
    g_free(err);
    if (!g_spawn_check_wait_status(status, nullptr))
        return std::unexpected(argv[0] + " failed: " + errors);
    return result;
}

// Separate from GIO's shared connection, so calls made here come from a different unique name than
// those of the code under test.
GDBusConnection *test_connection() {
    static GDBusConnection *connection = [] {
        GError *error = nullptr;
        auto *c = g_dbus_connection_new_for_address_sync(
            session_bus().c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        if (!c)
            throw std::runtime_error(error->message);
        return c;
    }();
    return connection;
}

// A failed call counts as no owner.
bool name_has_owner(const std::string &name) {
    GVariant *reply = g_dbus_connection_call_sync(
        test_connection(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(b)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (!reply)
        return false;
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned;
}

// On success the caller owns the reply and has to unref it. It is meant for the main thread, since
// the answer arrives through the default context that pump_until runs.
std::expected<GVariant *, std::string> call(const std::string &dest, const std::string &path,
                                            const std::string &iface, const std::string &method,
                                            GVariant *params) {
    struct Wait {
        bool done = false;
        GVariant *reply = nullptr;
        std::string error;
    } wait;
    // The call's own limit of 10 s is shorter than the 15 s pumped below, so a service that never
    // answers is normally reported through the callback as an error.
    g_dbus_connection_call(
        test_connection(), dest.c_str(), path.c_str(), iface.c_str(), method.c_str(), params,
        nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 10000, nullptr,
        [](GObject *source, GAsyncResult *res, gpointer data) {
            auto *w = static_cast<Wait *>(data);
            GError *error = nullptr;
            w->reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &error);
            if (!w->reply) {
                w->error = error->message;
                g_error_free(error);
            }
            w->done = true;
        },
        &wait);
    pump_until([&] { return wait.done; }, std::chrono::seconds(15));
    if (!wait.done)
        return std::unexpected("no reply");
    if (!wait.reply)
        return std::unexpected(wait.error);
    return wait.reply;
}

// What the two threads of a BusService share. The constructor fills the strings and functions
// before the thread starts; the thread creates the context, loop and connection; ready and failure
// are guarded by the mutex.
struct BusService::Shared {
    std::string name, path, xml;
    Method method;
    Property property;
    GMainContext *context = nullptr;
    GMainLoop *loop = nullptr;
    GDBusConnection *connection = nullptr;
    std::mutex mutex;
    std::condition_variable cv;
    bool ready = false;
    std::string failure;
};

namespace {

// Runs on the service's thread, so a Method that touches the test's data needs its own locking.
// GDBus takes over the floating reply.
void method_call(GDBusConnection *, const gchar *sender, const gchar *, const gchar *,
                 const gchar *method, GVariant *params, GDBusMethodInvocation *invocation,
                 gpointer data) {
    auto *shared = static_cast<BusService::Shared *>(data);
    GVariant *reply = shared->method(sender ? sender : "", method, params);
    if (reply)
        g_dbus_method_invocation_return_value(invocation, reply);
    else
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed",
                                                   "refused by the test");
}

GVariant *get_property(GDBusConnection *, const gchar *, const gchar *, const gchar *,
                       const gchar *name, GError **error, gpointer data) {
    auto *shared = static_cast<BusService::Shared *>(data);
    // Property may be an empty function, in which case each property is reported as unknown.
    GVariant *value = shared->property ? shared->property(name) : nullptr;
    if (!value)
        g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no %s", name);
    return value;
}

} // namespace

BusService::BusService(std::string name, std::string path, std::string xml, Method method,
                       Property property)
    : shared_(new Shared) {
    shared_->name = std::move(name);
    shared_->path = std::move(path);
    shared_->xml = std::move(xml);
    shared_->method = std::move(method);
    shared_->property = std::move(property);
    // Fetched here so that the bus is started, if need be, by the calling thread and not by the
    // service's.
    const std::string address = session_bus();
    thread_ = std::thread([s = shared_, address] {
        s->context = g_main_context_new();
        // GDBus delivers an object's calls to the context that is the thread default at
        // registration, so this has to come before the objects are registered.
        g_main_context_push_thread_default(s->context);
        s->loop = g_main_loop_new(s->context, FALSE);
        GError *error = nullptr;
        s->connection = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        GDBusNodeInfo *node = nullptr;
        if (s->connection)
            node = g_dbus_node_info_new_for_xml(s->xml.c_str(), &error);
        if (node) {
            static const GDBusInterfaceVTable vtable{method_call, get_property, nullptr, {}};
            for (GDBusInterfaceInfo **i = node->interfaces; i && *i; ++i) {
                g_dbus_connection_register_object(s->connection, s->path.c_str(), *i, &vtable, s,
                                                  nullptr, &error);
            }
            g_dbus_node_info_unref(node);
        }
        // The name is requested after the objects are registered, so a client that sees the name
        // appear finds the object there.
        if (s->connection) {
            GVariant *reply = g_dbus_connection_call_sync(
                s->connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                "org.freedesktop.DBus", "RequestName", g_variant_new("(su)", s->name.c_str(), 4u),
                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
            if (reply)
                g_variant_unref(reply);
        }
        {
            std::lock_guard lock(s->mutex);
            if (error)
                s->failure = error->message;
            // Set on failure too, or the constructor would wait for ever.
            s->ready = true;
        }
        if (error)
            g_error_free(error);
        s->cv.notify_all();
        g_main_loop_run(s->loop);
        if (s->connection) {
            g_dbus_connection_flush_sync(s->connection, nullptr, nullptr);
            g_dbus_connection_close_sync(s->connection, nullptr, nullptr);
            g_object_unref(s->connection);
        }
        g_main_loop_unref(s->loop);
        g_main_context_pop_thread_default(s->context);
        g_main_context_unref(s->context);
    });
    std::unique_lock lock(shared_->mutex);
    // The predicate covers the case where the thread was ready before this wait began, when its
    // notification has already passed.
    shared_->cv.wait(lock, [&] { return shared_->ready; });
    if (!shared_->failure.empty())
        throw std::runtime_error(shared_->failure);
}

BusService::~BusService() {
    // The quit is queued on the service's context instead of being called directly: the thread may
    // have announced itself without having entered the loop yet, and a direct quit would then be
    // lost.
    g_main_context_invoke(
        shared_->context,
        [](gpointer data) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop *>(data));
            return G_SOURCE_REMOVE;
        },
        shared_->loop);
    thread_.join();
    // Only after the join, because the thread uses the shared data up to its last step.
    delete shared_;
}

void BusService::emit(const std::string &iface, const std::string &signal, GVariant *params) {
    // The null destination makes it a broadcast. The flush returns once the signal has been
    // written to the bus.
    g_dbus_connection_emit_signal(shared_->connection, nullptr, shared_->path.c_str(),
                                  iface.c_str(), signal.c_str(), params, nullptr);
    g_dbus_connection_flush_sync(shared_->connection, nullptr, nullptr);
}

} // namespace desktop_test
