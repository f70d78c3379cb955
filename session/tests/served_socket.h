// A session socket served by the test in place of the desktop program: a data folder of mode
// 0700 with "session.token" (0600) and the Unix socket "session.sock" (0600). Each connection's
// request line is recorded and answered by the test's handler, then closed; a handler that
// gives no answer keeps the connection open, unanswered, until the server stops.
#pragma once

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

namespace session_testing {

namespace fs = std::filesystem;

// A fresh folder under the system's temporary folder, removed with everything in it.
class Scratch {
public:
    Scratch() {
        std::string pattern = (fs::temp_directory_path() / "session-XXXXXX");
        if (::mkdtemp(pattern.data()))
            path_ = fs::canonical(pattern);
    }
    ~Scratch() {
        std::error_code ec;
        if (!path_.empty()) {
            // A test may have taken permissions away; give them back so everything goes.
            for (auto it = fs::recursive_directory_iterator(path_, ec);
                 !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
                if (it->is_directory(ec) && !it->is_symlink(ec))
                    ::chmod(it->path().c_str(), 0700);
            fs::remove_all(path_, ec);
        }
    }
    Scratch(const Scratch &) = delete;
    const fs::path &path() const { return path_; }

private:
    fs::path path_;
};

inline void write_file(const fs::path &path, const std::string &text, mode_t mode = 0600) {
    ::unlink(path.c_str());
    std::ofstream(path, std::ios::binary) << text;
    ::chmod(path.c_str(), mode);
}

inline std::string random_token() {
    std::random_device device;
    std::string token;
    const char *digits = "0123456789abcdef";
    for (int i = 0; i < 64; ++i)
        token.push_back(digits[device() % 16]);
    return token;
}

class ServedSocket {
public:
    // The bytes answering a request line (the reply line with its newline, as a rule), or none
    // to leave the connection open and unanswered.
    using Handler = std::function<std::optional<std::string>(const std::string &request)>;

    ServedSocket(fs::path data, Handler handler)
        : data_(std::move(data)), handler_(std::move(handler)) {
        fs::create_directories(data_);
        ::chmod(data_.c_str(), 0700);
        if (::pipe(wake_) != 0) {
            failure_ = std::string("pipe: ") + std::strerror(errno);
            return;
        }
        start();
    }

    ~ServedSocket() {
        stop();
        ::close(wake_[0]);
        ::close(wake_[1]);
    }
    ServedSocket(const ServedSocket &) = delete;

    // Empty when serving; otherwise why it could not.
    const std::string &failure() const { return failure_; }
    const fs::path &data() const { return data_; }
    fs::path socket_path() const { return data_ / "session.sock"; }
    fs::path token_path() const { return data_ / "session.token"; }
    std::string token() const {
        std::lock_guard lock(mutex_);
        return token_;
    }

    // Writes a new token to the token file; requests are checked against nothing here, the
    // handler decides.
    void set_token(const std::string &token) {
        std::lock_guard lock(mutex_);
        token_ = token;
        write_file(token_path(), token + "\n");
    }

    // As the desktop program's next start: the socket closes, a new token is written and the
    // socket is made again.
    void restart() {
        stop();
        start();
    }

    std::vector<std::string> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

    // Waits until `count` requests were read, at most `limit`.
    bool wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return requests_.size() >= count; });
    }

private:
    void start() {
        set_token(random_token());
        ::unlink(socket_path().c_str());
        listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = socket_path().string();
        if (path.size() >= sizeof address.sun_path) {
            failure_ = "socket path too long: " + path;
            return;
        }
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        if (listen_fd_ < 0 ||
            ::bind(listen_fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
            ::listen(listen_fd_, 16) != 0) {
            failure_ = "cannot serve " + path + ": " + std::strerror(errno);
            return;
        }
        ::chmod(path.c_str(), 0600);
        thread_ = std::thread([this] { serve(); });
    }

    void stop() {
        if (thread_.joinable()) {
            char byte = 1;
            (void)!::write(wake_[1], &byte, 1);
            thread_.join();
            (void)!::read(wake_[0], &byte, 1);
        }
        for (int fd : held_)
            ::close(fd);
        held_.clear();
        if (listen_fd_ >= 0)
            ::close(listen_fd_);
        listen_fd_ = -1;
        ::unlink(socket_path().c_str());
    }

    void serve() {
        for (;;) {
            pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0 && errno != EINTR)
                return;
            if (fds[1].revents)
                return;
            if (!(fds[0].revents & POLLIN))
                continue;
            const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            std::string line;
            char buffer[4096];
            for (;;) {
                pollfd in[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
                ::poll(in, 2, -1);
                if (in[1].revents) {
                    ::close(fd);
                    return;
                }
                const ssize_t n = ::read(fd, buffer, sizeof buffer);
                if (n <= 0)
                    break;
                line.append(buffer, static_cast<std::size_t>(n));
                if (line.find('\n') != std::string::npos)
                    break;
            }
            if (const auto nl = line.find('\n'); nl != std::string::npos)
                line.erase(nl);
            {
                std::lock_guard lock(mutex_);
                requests_.push_back(line);
                changed_.notify_all();
            }
            const auto reply = handler_(line);
            if (!reply) {
                held_.push_back(fd);
                continue;
            }
            (void)!::send(fd, reply->data(), reply->size(), MSG_NOSIGNAL);
            ::close(fd);
        }
    }

    fs::path data_;
    Handler handler_;
    std::string failure_;
    int wake_[2] = {-1, -1};
    int listen_fd_ = -1;
    std::thread thread_;
    std::vector<int> held_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::string token_;
    std::vector<std::string> requests_;
};

// The JSON object of a request line (null when it is not one).
inline nlohmann::json parsed(const std::string &line) {
    return nlohmann::json::parse(line, nullptr, false);
}

} // namespace session_testing
