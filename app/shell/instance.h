// One running program per profile: the first start holds a lock on a file of the data folder
// for its whole run (the kernel drops it when the process ends, however it ends), and listens on
// a socket beside it; a later start finds the lock taken and asks the running one, through that
// socket, to show its window.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace instance {

// The lock file and the socket inside the data folder.
inline constexpr const char *lock_name = "instance.lock";
inline constexpr const char *socket_name = "instance.sock";

// The profile held by this process.
class Instance {
public:
    // Makes the data folder when needed and takes the lock on its lock file (close-on-exec, so
    // no child keeps it). Gives null when another process holds it; fails when the folder or
    // the file cannot be made or locked ("the app's data folder could not be locked: {}").
    static std::expected<std::unique_ptr<Instance>, std::string>
    claim(const std::filesystem::path &dir);
    ~Instance();
    Instance(const Instance &) = delete;
    Instance &operator=(const Instance &) = delete;

    // Listens on the socket of the data folder (a stale one left by an ended run is replaced);
    // each later start that connects calls `on_show` on the main thread and is answered once it
    // returned. Main thread; fails when the socket cannot be made.
    std::expected<void, std::string> listen(std::function<void()> on_show);

private:
    struct Impl;
    explicit Instance(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// A later start: asks the program holding `dir` to show its window and waits for its answer,
// trying again while that program is still starting, for at most `timeout`. Fails with "the
// running quendal did not answer: {}".
std::expected<void, std::string> hand_over(const std::filesystem::path &dir,
                                           std::chrono::milliseconds timeout);

} // namespace instance
