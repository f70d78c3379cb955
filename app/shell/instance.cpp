/*
 * Keeps a profile to one process with a file lock and lets later starts reach the holder through a
 * Unix socket. The first process calls claim and then listen, which hangs the socket on the GLib
 * main loop; a process that gets null from claim calls hand_over instead. That one connects, the
 * holder runs its callback and writes a fixed reply, and the reply ends the wait. The lock decides
 * who owns the profile, and the socket file is no more than a way to reach the owner.
 */
#include "app/shell/instance.h"

#include <glib-unix.h>
#include <glib.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

namespace instance {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The complete reply, six bytes. hand_over compares with exactly this text, so both ends depend on
// it.
constexpr std::string_view answer = "shown\n";

std::string errno_text(int e) {
    return std::error_code(e, std::generic_category()).message();
}

std::expected<sockaddr_un, std::string> address_of(const fs::path &path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string &text = path.native();
    // The path needs room for its closing zero as well: with Linux's 108-byte sun_path, 107 bytes
    // fit and 108 are refused.
    if (text.size() >= sizeof(addr.sun_path))
        return std::unexpected("the path " + text + " is too long for a socket");
    std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
    return addr;
}

} // namespace

struct Instance::Impl {
    int lock_fd = -1;
    int listen_fd = -1;
    guint watch = 0;
    fs::path socket;
    std::function<void()> on_show;

    // The order matters. The watch goes first so that the main loop does not poll a closed
    // descriptor, and the lock goes last: were it dropped before the unlink, a new holder could
    // have its fresh socket removed.
    ~Impl() {
        if (watch)
            g_source_remove(watch);
        if (listen_fd >= 0) {
            ::close(listen_fd);
            ::unlink(socket.c_str());
        }
        if (lock_fd >= 0)
            ::close(lock_fd);
    }

    static gboolean incoming(gint fd, GIOCondition, gpointer data) {
        auto *self = static_cast<Impl *>(data);
        // Takes every waiting connection in one round. The listening socket is non-blocking, so
        // accept4 ends the loop with EAGAIN instead of stalling the main thread.
        for (;;) {
            int peer = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (peer < 0) {
                if (errno == EINTR)
                    continue;
                break; // EAGAIN: none waiting; other errors end this round only
            }
            if (self->on_show)
                self->on_show();
            // A few bytes into an empty socket buffer: this does not block.
            (void)::send(peer, answer.data(), answer.size(), MSG_NOSIGNAL);
            ::close(peer);
        }
        return G_SOURCE_CONTINUE;
    }
};

Instance::Instance(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Instance::~Instance() = default;

std::expected<std::unique_ptr<Instance>, std::string> Instance::claim(const fs::path &dir) {
    auto fail = [](const std::string &why) {
        return std::unexpected("the app's data folder could not be locked: " + why);
    };
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec)
        return fail(dir.string() + " could not be made: " + ec.message());
    fs::path lock = dir / lock_name;
    // The file's presence means nothing, since it stays behind after a run; what counts is the
    // lock on it. O_NOFOLLOW makes the open fail when the name is a symbolic link.
    int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return fail(lock.string() + ": " + errno_text(errno));
    int rc;
    do
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        // Kept before close, which may overwrite errno.
        int e = errno;
        ::close(fd);
        if (e == EWOULDBLOCK)
            return nullptr;
        return fail(lock.string() + ": " + errno_text(e));
    }
    // From here Impl owns the descriptor, and its destructor releases the lock.
    auto impl = std::make_unique<Impl>();
    impl->lock_fd = fd;
    impl->socket = dir / socket_name;
    return std::unique_ptr<Instance>(new Instance(std::move(impl)));
}

std::expected<void, std::string> Instance::listen(std::function<void()> on_show) {
    auto fail = [](const std::string &why) {
        return std::unexpected("later starts could not be heard: " + why);
    };
    auto addr = address_of(impl_->socket);
    if (!addr)
        return fail(addr.error());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return fail(errno_text(errno));
    // Only the lock's holder gets here, so a socket already there is a dead run's.
    ::unlink(impl_->socket.c_str());
    // The mode is narrowed between bind and listen: until listen succeeds connections are refused,
    // so none is taken under a wider mode.
    if (::bind(fd, reinterpret_cast<const sockaddr *>(&*addr), sizeof(*addr)) != 0 ||
        ::chmod(impl_->socket.c_str(), 0600) != 0 || ::listen(fd, 8) != 0) {
        int e = errno;
        ::close(fd);
        ::unlink(impl_->socket.c_str());
        return fail(errno_text(e));
    }
    impl_->listen_fd = fd;
    impl_->on_show = std::move(on_show);
    // Added last, when the fields its callback reads are set. The Impl stays at one heap address
    // until its destructor removes the watch.
    impl_->watch = g_unix_fd_add(fd, G_IO_IN, &Impl::incoming, impl_.get());
    return {};
}

std::expected<void, std::string> hand_over(const fs::path &dir, std::chrono::milliseconds timeout) {
    auto fail = [](const std::string &why) {
        return std::unexpected("the running quendal did not answer: " + why);
    };
    auto addr = address_of(dir / socket_name);
    if (!addr)
        return fail(addr.error());
    // One deadline covers connecting and reading: with 20 s given and 5 s spent on connecting, 15
    // s are left for the answer.
    const auto until = Clock::now() + timeout;
    for (;;) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return fail(errno_text(errno));
        if (::connect(fd, reinterpret_cast<const sockaddr *>(&*addr), sizeof(*addr)) != 0) {
            int e = errno;
            ::close(fd);
            // The running program may not be listening yet: it takes the lock first.
            if ((e == ENOENT || e == ECONNREFUSED || e == EAGAIN || e == EINTR) &&
                Clock::now() < until) {
                // The next try makes a new socket, as this one is already closed.
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                continue;
            }
            return fail(errno_text(e));
        }
        std::string got;
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
            pollfd p{fd, POLLIN, 0};
            // Time left is cut to whole milliseconds, so 0.4 ms counts as none and ends as "no
            // answer in time" without a poll.
            int ready = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(left.count())) : 0;
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready <= 0) {
                ::close(fd);
                return fail(ready == 0 ? std::string("no answer in time") : errno_text(errno));
            }
            char buf[16];
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            // A stream may deliver the reply in pieces, so they are gathered until six bytes are
            // there or the other end closes.
            got.append(buf, static_cast<std::size_t>(n));
            if (got.size() >= answer.size())
                break;
        }
        ::close(fd);
        // A close before the full reply, or other bytes, falls through to the failure below.
        if (got == answer)
            return {};
        return fail("it closed the connection");
    }
}

} // namespace instance
