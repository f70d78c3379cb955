// The update commands of the real program, called from its page: the stand-in relay serves
// releases signed by minisign with the test build's key (the program's built-in key), reached
// through a tap of the test's own that can act when a file is asked for. A copy of the program
// sits in a temporary install folder; an update replaces it by a small program that writes that
// it started, which the test's restart starts as a child of this process.
#include "app/shell/lib.h"
#include "app/state/state.h"
#include "app/testing/app_fixture.h"
#include "core/testing/relay_process.h"
#include "core/testing/test_support.h"
#include "desktop/tests/updater/release.h"
#include "desktop/updater.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

// Runs the update commands from the app's page and checks what ends up in a temporary install
// folder. call() invokes a command through the page; its requests pass through Tap, which records
// them and can act on them, to a relay that serves the updates folder filled by publish(). The
// shell's program path and restart are replaced, so a finished install starts the new program as a
// child. App, relay and tap are shared by the suite, so SetUp and TearDown reset the folders, the
// hook and the records between tests.
extern char **environ;

namespace {

using update_test::bytes;
using update_test::read_file;
using update_test::write_file;

// Sits in front of the relay on 127.0.0.1: each request's target is shown to `on_request`, then
// the request goes to the relay, whose answer comes back, with the relay's address in a manifest
// written as the tap's own so that the files are asked for here too.
class Tap {
public:
    using Hook = std::function<void(const std::string &target)>;

    // The port in the zeroed address is 0, so the system picks a free one, and getsockname reads
    // it back. The thread starts last, when the listener and port are set; a connection made
    // before its first accept waits in the listen queue.
    explicit Tap(std::uint16_t relay_port) : relay_port_(relay_port) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr *>(&a), sizeof a);
        ::listen(listener_, 8);
        socklen_t len = sizeof a;
        ::getsockname(listener_, reinterpret_cast<sockaddr *>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    // The shutdown wakes the accept4 in serve(), which then sees an error and returns. The thread
    // has to be joined before the members it uses are destroyed.
    ~Tap() {
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        thread_.join();
    }

    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // Takes effect from the next request on. A hook already running was copied by serve() and
    // finishes as it was.
    void on_request(Hook hook) {
        std::lock_guard lock(mutex_);
        hook_ = std::move(hook);
    }
    // Returns a copy, because the tap's thread may add to the list while the caller reads it.
    std::vector<std::string> targets() {
        std::lock_guard lock(mutex_);
        return targets_;
    }
    void forget() {
        std::lock_guard lock(mutex_);
        targets_.clear();
    }

private:
    // With head_only it stops once the blank line after the headers has come, as the client keeps
    // the connection open for its answer. Otherwise it reads until the other side closes. An error
    // ends the reading too, and what came so far is returned.
    static std::string read_all(int fd, bool head_only) {
        std::string got;
        char buf[65536];
        while (!head_only || got.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0)
                break;
            got.append(buf, static_cast<std::size_t>(n));
        }
        return got;
    }
    // send may take only part of the data, so the loop goes on from `off`. MSG_NOSIGNAL turns a
    // closed connection into an error; without it SIGPIPE could end the test process when the
    // asker stops reading early.
    static bool send_all(int fd, const std::string &data) {
        for (std::size_t off = 0; off < data.size();) {
            ssize_t w = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
            if (w <= 0)
                return false;
            off += static_cast<std::size_t>(w);
        }
        return true;
    }

    // Passes the request to the relay and its answer back: a manifest whole (rewritten), a file
    // as it comes, until the asker stops reading.
    void relay_answer(int client, const std::string &request, const std::string &target) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(relay_port_);
        if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            ::close(fd);
            // No answer is made up here: serve() closes the client's connection, and the client
            // sees it end without a reply.
            return;
        }
        send_all(fd, request);
        // A manifest: four path segments, "/updates/{target}/{arch}/{version}".
        if (std::count(target.begin(), target.end(), '/') != 4) {
            char buf[65536];
            // Passed on piece by piece, so a file over the size cap is never held in memory. The
            // loop ends when the relay closes or when the client no longer takes data.
            for (;;) {
                ssize_t n = ::read(fd, buf, sizeof buf);
                if (n <= 0 || !send_all(client, std::string(buf, static_cast<std::size_t>(n))))
                    break;
            }
            ::close(fd);
            return;
        }
        std::string answer = read_all(fd, false); // the relay closes after each answer
        ::close(fd);
        // Only a successful manifest holds addresses to rewrite; other answers go through
        // unchanged.
        if (!answer.starts_with("HTTP/1.1 200")) {
            send_all(client, answer);
            return;
        }
        std::string body = answer.substr(answer.find("\r\n\r\n") + 4);
        const std::string relay = "http://127.0.0.1:" + std::to_string(relay_port_);
        // Replaces each place where the relay's address stands, going on from the position just
        // replaced. Without this the files would be fetched from the relay directly and neither
        // recorded nor shown to the hook.
        for (auto at = body.find(relay); at != std::string::npos; at = body.find(relay, at))
            body.replace(at, relay.size(), base());
        // The headers are written anew because the body may have changed length: a port of 9999
        // replaced by 40001 adds one byte per address, and the old Content-Length would cut the
        // body short.
        send_all(client, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    }

    // Serves one connection at a time. The hook runs before the request is passed on, so what it
    // changes on disk or in the account is in place before the relay answers.
    void serve() {
        for (;;) {
            int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0)
                return;
            std::string request = read_all(c, true);
            auto first = request.substr(0, request.find("\r\n"));
            // For "GET /x HTTP/1.1" the first space is at 3, so start is 4; the next space is at 6
            // and the target is the 2 characters "/x".
            auto start = first.find(' ') + 1;
            std::string target = first.substr(start, first.find(' ', start) - start);
            Hook hook;
            {
                // The target is recorded and the hook copied under the lock, but the hook is
                // called after it is released, so a hook may itself use on_request or targets
                // without blocking.
                std::lock_guard lock(mutex_);
                targets_.push_back(target);
                hook = hook_;
            }
            if (hook)
                hook(target);
            relay_answer(c, request, target);
            ::close(c);
        }
    }

    std::uint16_t relay_port_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    Hook hook_;
    std::vector<std::string> targets_;
};

// The install folder's files with their size, BLAKE2b-256 hash and permission bits (the copy of
// the program is large).
struct Entry {
    std::uint64_t size;
    std::string hash;
    unsigned mode;
    // Two files are equal when size, hash and mode all are, so a changed permission bit is noticed
    // as well as changed content.
    bool operator==(const Entry &) const = default;
};
Entry entry(const std::filesystem::path &file) {
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, 32);
    std::ifstream in(file, std::ios::binary);
    std::vector<char> buf(1 << 20);
    std::uint64_t size = 0;
    // The last block is shorter than the buffer, so read() fails although it delivered bytes;
    // gcount() keeps that block in. The next round delivers none and ends the loop.
    while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0) {
        auto n = static_cast<std::size_t>(in.gcount());
        crypto_generichash_update(&state, reinterpret_cast<const unsigned char *>(buf.data()), n);
        size += n;
    }
    unsigned char hash[32];
    crypto_generichash_final(&state, hash, sizeof hash);
    // The mask drops the file type and keeps the permission bits: 0100755 becomes 0755.
    struct stat st;
    ::stat(file.c_str(), &st);
    return {size, std::string(reinterpret_cast<const char *>(hash), sizeof hash),
            static_cast<unsigned>(st.st_mode & 07777)};
}
// Keyed by name, because a directory is read in no fixed order. Comparing two listings also shows
// files that were added or left behind. Only one level is read.
std::map<std::string, Entry> listing(const std::filesystem::path &dir) {
    std::map<std::string, Entry> out;
    for (const auto &e : std::filesystem::directory_iterator(dir))
        out[e.path().filename().string()] = entry(e.path());
    return out;
}

// Starts the message when a found update fails to download or check out. Refusals because the
// account is busy come without it.
const std::string kNotInstalled = "the update was not installed: ";

// What takes long to set up is static and made once for the suite; a test changes only the
// folders, the account's fields and the tap's hook.
class UpdateCommands : public ::testing::Test {
protected:
    static app_fixture::App *app;
    static test_support::TempDir *dir;
    static std::unique_ptr<test_support::RelayProcess> relay;
    static std::unique_ptr<Tap> tap;

    // What the test's restart saw: the programs it started, and whether the account was
    // locked by the command meanwhile.
    static std::mutex restart_mutex;
    // Filled by the restart replacement and read by the test, both under restart_mutex, since the
    // command need not run on the test's thread.
    static std::vector<std::filesystem::path> restarts;
    static bool locked_during_restart;

    static std::filesystem::path updates() { return dir->path() / "updates"; }
    static std::filesystem::path install() { return dir->path() / "install"; }
    static std::filesystem::path program() { return install() / "quendal-app"; }
    // The one real copy of the program, kept outside the install folder. SetUp links it into the
    // install folder for each test, which saves copying a large file again.
    static std::filesystem::path pristine() { return dir->path() / "quendal-app"; }

    static void SetUpTestSuite() {
        dir = new test_support::TempDir();
        app = &app_fixture::App::get();
        // An early return leaves relay and tap empty without failing here; the assertions in SetUp
        // report it for each test.
        if (!app->started())
            return;
        std::filesystem::create_directories(updates());
        std::filesystem::copy_file(QUENDAL_APP_BINARY, pristine());
        ::chmod(pristine().c_str(), 0755);
        relay = std::make_unique<test_support::RelayProcess>(
            QUENDAL_RELAY_PATH, std::vector<std::string>{"--updates", updates().string()});
        if (relay->port() == 0)
            return;
        tap = std::make_unique<Tap>(relay->port());
        lib::Shell &shell = app->shell();
        // Points the updater at the copy in the install folder, so an install never touches the
        // binary that runs these tests.
        shell.updater.program = program();
        shell.restart =
            [](const std::filesystem::path &started) -> std::optional<desktop::UpdateError> {
            auto &account = *app->shell().state->account;
            // The attempt is made on another thread, so it gives a true answer even when the
            // restart is called by the thread that holds the lock. If it does get the lock, it
            // gives it back at once.
            bool locked = !std::async(std::launch::async, [&] {
                               if (!account.mutex.try_lock())
                                   return false;
                               account.mutex.unlock();
                               return true;
                           }).get();
            {
                std::lock_guard lock(restart_mutex);
                restarts.push_back(started);
                locked_during_restart = locked;
            }
            // The start the real restart makes in place of this process, as a child.
            std::vector<std::string> args = desktop::restart_arguments();
            // argv points into the strings of `args`, so `args` must stay unchanged until the
            // program is spawned. The list has to end with a null pointer.
            std::vector<char *> argv;
            for (std::string &a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            pid_t pid = 0;
            // posix_spawn returns the error number itself and need not set errno, so strerror is
            // given `e`.
            if (int e =
                    ::posix_spawn(&pid, started.c_str(), nullptr, nullptr, argv.data(), environ);
                e != 0)
                return desktop::UpdateError{desktop::UpdateError::Kind::restart, std::strerror(e)};
            int status = 0;
            ::waitpid(pid, &status, 0);
            // No error means the restart worked. The child has ended by now, so the file it writes
            // is complete when the command answers the page.
            return std::nullopt;
        };
    }

    static void TearDownTestSuite() {
        // Taken down in the reverse order of use: the tap passes requests to the relay, and the
        // relay serves files from the folder.
        tap.reset();
        relay.reset();
        delete dir; // it holds a copy of the program
        dir = nullptr;
    }

    void SetUp() override {
        ASSERT_TRUE(app->started()) << app->failure();
        ASSERT_TRUE(relay && relay->port() != 0);
        std::filesystem::remove_all(install());
        std::filesystem::create_directories(install());
        // An update renames its files over the installed ones, so the copy stays as it is.
        std::filesystem::create_hard_link(pristine(), program());
        write_file(install() / "licenses.txt", bytes("old licenses\n"));
        ::chmod((install() / "licenses.txt").c_str(), 0644);
        // The server is the tap and not the relay, so that lookups are recorded. The tests that
        // change it rely on this line to set it back.
        set_server(tap->base());
        tap->on_request({});
        tap->forget();
        std::lock_guard lock(restart_mutex);
        restarts.clear();
        locked_during_restart = false;
    }

    void TearDown() override {
        // The relay was started with this path, so the folder is made again at once and only its
        // releases are gone.
        std::filesystem::remove_all(updates());
        std::filesystem::create_directories(updates());
        tap->on_request({});
    }

    // Shared with the running app: hold account_mutex() while using what this returns, and let go
    // before calling a command that needs the account.
    static state::Inner &inner() { return app->shell().state->account->inner; }
    static state::AccountMutex &account_mutex() { return app->shell().state->account->mutex; }

    static void set_server(const std::string &server) {
        std::lock_guard lock(account_mutex());
        inner().server = server;
    }

    // Puts the small test program into the release under the real program's name, so a finished
    // install leaves something that can be started and that reports it. Signs with the key the app
    // accepts unless another is given.
    static void publish(const std::string &version, std::optional<std::string> notes = {},
                        const update_test::KeyPair &key = update_test::build_key()) {
        const auto started = read_file(QUENDAL_STARTED_PROGRAM);
        ASSERT_FALSE(started.empty());
        ASSERT_TRUE(update_test::publish(
            updates(),
            {version,
             {{"quendal-app", started}, {"licenses.txt", bytes("licenses " + version + "\n")}},
             std::move(notes)},
            key));
    }

    static std::size_t restart_count() {
        std::lock_guard lock(restart_mutex);
        return restarts.size();
    }

    // Calls the command from the page: "ok: " and the answer as the page got it (keys in their
    // order), or the error text.
    static std::string call(const std::string &command) {
        // The page turns the answer into text itself, so the key order can be compared; null
        // arrives as "null" and gives "ok: null". A rejected call comes back as its error value.
        // The command name goes into the script as it is, so it must not contain quotes.
        auto r = app->script(
            "try { return {ok: true, value: JSON.stringify(await window.__QUENDAL__.invoke(\"" +
            command + "\", {}))}; } catch (e) { return {ok: false, value: e}; }");
        if (!r)
            return "call failed: " + r.error();
        // Parsing without exceptions gives a discarded value for bad text, which is not an object
        // and so falls into the check below. An error that is not a string ends there too.
        auto j = nlohmann::json::parse(*r, nullptr, false);
        if (!j.is_object() || !j.contains("ok") || !j["value"].is_string())
            return "the page gave " + *r;
        // The answer as the page wrote it, with its keys in their order.
        if (j["ok"].get<bool>())
            return "ok: " + j["value"].get<std::string>();
        return j["value"].get<std::string>();
    }

    // The files asked for through the tap (not manifests).
    std::vector<std::string> file_requests() {
        // Manifest and file targets are told apart by their slashes: "/updates/linux/{arch}/0.1.0"
        // has 4, a file's address has 5.
        std::vector<std::string> out;
        for (const std::string &t : tap->targets())
            if (std::count(t.begin(), t.end(), '/') == 5)
                out.push_back(t);
        return out;
    }
};

app_fixture::App *UpdateCommands::app = nullptr;
test_support::TempDir *UpdateCommands::dir = nullptr;
std::unique_ptr<test_support::RelayProcess> UpdateCommands::relay;
std::unique_ptr<Tap> UpdateCommands::tap;
std::mutex UpdateCommands::restart_mutex;
std::vector<std::filesystem::path> UpdateCommands::restarts;
bool UpdateCommands::locked_during_restart = false;

// The version in the address is the running one, not the one on offer.
const std::string kEndpoint = "/updates/linux/" + std::string(desktop::update_arch()) + "/0.1.0";

// With nothing published, the check still answers the running version and the install is refused
// in words of its own.
TEST_F(UpdateCommands, CheckAnswersTheRunningVersionAndTheOffer) {
    EXPECT_EQ(call("check_update"), R"(ok: {"current":"0.1.0"})");
    EXPECT_EQ(call("install_update"), "there is no newer version to install");
    // Two equal entries: the check and the install each ask the server, and the install does not
    // build on an earlier check.
    EXPECT_EQ(tap->targets(), (std::vector<std::string>{kEndpoint, kEndpoint}));

    publish("0.2.0", "Faster start.");
    const std::string offer =
        R"(ok: {"current":"0.1.0","available":"0.2.0","notes":"Faster start."})";
    EXPECT_EQ(call("check_update"), offer);
    tap->forget();
    // Slashes at the end of the server address must not reach the request: with "//" added, the
    // recorded target is still exactly kEndpoint.
    set_server(tap->base() + "//");
    EXPECT_EQ(call("check_update"), offer);
    EXPECT_EQ(tap->targets(), std::vector<std::string>{kEndpoint}) << "the same endpoint";

    // Without notes the key is left out.
    publish("0.3.0");
    EXPECT_EQ(call("check_update"), R"(ok: {"current":"0.1.0","available":"0.3.0"})");

    set_server("not a url");
    EXPECT_TRUE(call("check_update")
                    .starts_with("the update address could not be made from the server address: "));
    EXPECT_TRUE(call("install_update")
                    .starts_with("the update address could not be made from the server address: "));
    // This address is well formed, so the failure comes from the request and has a different text
    // from the one above.
    set_server("http://127.0.0.1:1");
    EXPECT_TRUE(call("check_update").starts_with("could not check for updates: "));

    // Withdrawn between the check and the install: the install's own lookup finds nothing.
    set_server(tap->base());
    const auto before = listing(install());
    std::filesystem::remove_all(updates());
    std::filesystem::create_directories(updates());
    // The release was on offer earlier in this test, so an install that trusted that answer would
    // go wrong here.
    EXPECT_EQ(call("install_update"), "there is no newer version to install");
    EXPECT_EQ(listing(install()), before);
    EXPECT_EQ(restart_count(), 0u);
}

TEST_F(UpdateCommands, InstallReplacesTheFilesAndRestartsIntoTheNewProgram) {
    publish("0.2.0", "Faster start.");
    EXPECT_EQ(call("install_update"), "ok: null");

    ASSERT_EQ(restart_count(), 1u);
    EXPECT_EQ(restarts.front(), program());
    EXPECT_TRUE(locked_during_restart) << "the account stays locked through install and restart";
    // The new program started, with this program's arguments.
    std::string expected = "started\n";
    // The started program writes its whole argument list, the program name included, so the list
    // must match restart_arguments() line by line.
    for (const std::string &a : desktop::restart_arguments())
        expected += a + "\n";
    const auto started_file = install() / "quendal-app.started";
    const auto started = read_file(started_file);
    EXPECT_EQ(std::string(started.begin(), started.end()), expected);
    // Written by the child and not by the install, so it is removed before the folder is compared.
    std::filesystem::remove(started_file);

    // An expected file with known content and mode is made outside the install folder, so it can
    // be measured by the same entry() as the installed one.
    write_file(dir->path() / "licenses", bytes("licenses 0.2.0\n"));
    ::chmod((dir->path() / "licenses").c_str(), 0644);
    Entry licenses = entry(dir->path() / "licenses");
    Entry started_program = entry(QUENDAL_STARTED_PROGRAM);
    // Set by hand, because the mode of the built test program is not what counts: the installed
    // program must be 0755.
    started_program.mode = 0755;

    // Compares the whole folder, so a temporary or backup file left by the install would fail the
    // test as well.
    EXPECT_EQ(listing(install()), (std::map<std::string, Entry>{
                                      {"licenses.txt", licenses},
                                      {"quendal-app", started_program},
                                  }));
    // One request for each of the release's two files; the manifest is not counted.
    EXPECT_EQ(file_requests().size(), 2u);
    // The account is free again for the next command.
    std::unique_lock lock(account_mutex(), std::try_to_lock);
    // The restart returns in this test, so the command must have released the account by itself.
    EXPECT_TRUE(lock.owns_lock());
}

TEST_F(UpdateCommands, AnUpdateThatDoesNotCheckOutIsNotInstalled) {
    auto other = update_test::make_key(dir->path(), "other");
    ASSERT_TRUE(other);
    // `spoil` runs after the release was signed, so the signatures still belong to the original
    // bytes. `text` is only the start of the message, since a key id may follow it. The key is a
    // pointer with a default, so a row names one only when it signs with a key the app does not
    // accept.
    struct Case {
        const char *what;
        std::function<void(const std::filesystem::path &release)> spoil;
        std::string text; // what follows kNotInstalled
        const update_test::KeyPair *key = &update_test::build_key();
    } cases[] = {
        {"a tampered file",
         [](const std::filesystem::path &r) { write_file(r / "quendal-app", bytes("evil\n")); },
         "the signature of quendal-app does not check out against the update key"},
        {"a signature by another key", [](const std::filesystem::path &) {},
         "licenses.txt is signed with another key (key id ", &*other},
        {"a 404",
         [](const std::filesystem::path &r) {
             // The relay itself answers 404: the file is gone once it is asked for.
             tap->on_request([r](const std::string &target) {
                 // The file is removed only when it is asked for; by then the manifest that offers
                 // it has already been answered.
                 if (target.ends_with("/quendal-app"))
                     std::filesystem::remove(r / "quendal-app");
             });
         },
         "the update server answered 404 for quendal-app"},
        {"a file over the cap",
         [](const std::filesystem::path &r) {
             // Sparse, so the disk holds almost nothing; its signature is never read.
             std::filesystem::resize_file(r / "quendal-app", desktop::max_update_bytes + 1);
         },
         "the update is larger than 256 MiB"},
    };
    // Taken once for all rows, since a refused update must leave the folder as it was.
    const auto before = listing(install());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        publish("0.2.0", {}, *c.key);
        c.spoil(update_test::release_dir(updates(), "0.2.0"));
        const std::string got = call("install_update");
        EXPECT_TRUE(got.starts_with(kNotInstalled + c.text)) << got;
        EXPECT_EQ(listing(install()), before);
        EXPECT_EQ(restart_count(), 0u);
        // The hook of the 404 row would delete the next row's program, which has the same path, so
        // it is removed before the next release is published.
        tap->on_request({});
        std::filesystem::remove_all(update_test::release_dir(updates(), "0.2.0"));
    }
}

struct Mark {
    const char *name;
    // Names a field of Inner without an object. `inner().*m.flag` reads as inner().*(m.flag), so
    // one loop can set and clear a different flag for each row.
    bool state::Inner::*flag;
    std::string text;
};
// Both the test that sets a flag before the command and the one that sets it during the download
// use these rows, so the refusal must read the same at either moment.
const Mark kMarks[] = {
    {"linking", &state::Inner::linking,
     "this computer is already linking or starting over; wait for it to finish"},
    {"backup", &state::Inner::backup_running, "a backup is running; try again in a moment"},
    {"busy", &state::Inner::busy, "busy; try again in a moment"},
    {"link wait", &state::Inner::link_wait,
     "a new device is being waited for; update once it has joined or the wait ended"},
};

// The flag is still off when the command starts and goes up when the program file is asked for.
// The refusal therefore shows that the account is looked at again after the download, before a
// file is written.
TEST_F(UpdateCommands, ALongTaskThatBeginsDuringTheDownloadStopsTheInstall) {
    const auto before = listing(install());
    publish("0.2.0");
    for (const Mark &m : kMarks) {
        SCOPED_TRACE(m.name);
        tap->forget();
        tap->on_request([&m](const std::string &target) {
            if (target.ends_with("/quendal-app")) {
                // Runs on the tap's thread while the command waits for the file. If the command
                // kept the account locked during the download, this line would wait for the
                // command and the command for the tap.
                std::lock_guard lock(account_mutex());
                inner().*m.flag = true;
            }
        });
        EXPECT_EQ(call("install_update"), m.text);
        EXPECT_EQ(file_requests().size(), 2u) << "the whole update was downloaded";
        EXPECT_EQ(listing(install()), before);
        EXPECT_EQ(restart_count(), 0u);
        // The hook goes first, so nothing can raise the flag again; it also refers to this round's
        // `m`. The flag is then cleared for the next row, as the app is shared.
        tap->on_request({});
        std::lock_guard lock(account_mutex());
        inner().*m.flag = false;
    }
}

TEST_F(UpdateCommands, AnAgentThatStartsAnsweringDuringTheDownloadStopsTheInstall) {
    const auto before = listing(install());
    publish("0.2.0");
    tap->on_request([](const std::string &target) {
        if (target.ends_with("/quendal-app")) {
            std::lock_guard lock(account_mutex());
            // One entry in the set is enough to stop the install; it stands for an agent that is
            // still answering.
            inner().agents_running.insert("agent-1");
        }
    });
    EXPECT_EQ(call("install_update"),
              "an agent is answering right now; update once it has finished");
    EXPECT_EQ(file_requests().size(), 2u) << "the whole update was downloaded";
    EXPECT_EQ(listing(install()), before);
    EXPECT_EQ(restart_count(), 0u);
    tap->on_request({});
    std::lock_guard lock(account_mutex());
    // The set belongs to the shared app, so an entry left here would make later installs fail.
    inner().agents_running.clear();
}

// The manifest is the relay's and unsigned: signed bytes of an older release offered as a newer
// one, and a signed program offered under another file's name, are refused unwritten.
TEST_F(UpdateCommands, SignedBytesOfferedAsAnotherReleaseOrFileAreNotInstalled) {
    const auto before = listing(install());
    // Lower than the running 0.1.0, so this release would not be offered under its own number.
    // Copied to 9.0.0 it is offered, with signatures that match its bytes.
    publish("0.0.9");
    std::filesystem::copy(update_test::release_dir(updates(), "0.0.9"),
                          update_test::release_dir(updates(), "9.0.0"));
    std::filesystem::remove_all(update_test::release_dir(updates(), "0.0.9"));
    // The version is part of what was signed, so the folder's new name does not help. The message
    // gives both versions.
    EXPECT_EQ(call("install_update"),
              kNotInstalled +
                  "the signature of licenses.txt was made for version 0.0.9, not 9.0.0");
    EXPECT_EQ(listing(install()), before);
    std::filesystem::remove_all(update_test::release_dir(updates(), "9.0.0"));

    publish("0.2.0");
    const auto r = update_test::release_dir(updates(), "0.2.0");
    // Program and signature move together onto the names of licenses.txt, replacing the files
    // there. Bytes and signature still match, and only the file name inside the signature gives
    // the swap away.
    for (const char *ext : {"", ".minisig"})
        std::filesystem::rename(r / ("quendal-app" + std::string(ext)),
                                r / ("licenses.txt" + std::string(ext)));
    EXPECT_EQ(call("install_update"),
              kNotInstalled + "the signature of licenses.txt was made for the file quendal-app");
    EXPECT_EQ(listing(install()), before);
    EXPECT_EQ(restart_count(), 0u);
}

TEST_F(UpdateCommands, AHeldAccountOrAnAnsweringAgentRefusesBeforeTheLookup) {
    publish("0.2.0");
    const auto before = listing(install());
    std::vector<Mark> refusals(std::begin(kMarks), std::end(kMarks));
    for (const Mark &m : refusals) {
        SCOPED_TRACE(m.name);
        {
            // The lock lasts for this block only. The command has to take the account itself, so
            // it must be free again before the call.
            std::lock_guard lock(account_mutex());
            inner().*m.flag = true;
        }
        EXPECT_EQ(call("install_update"), m.text);
        std::lock_guard lock(account_mutex());
        inner().*m.flag = false;
    }
    {
        std::lock_guard lock(account_mutex());
        inner().agents_running.insert("agent-1");
    }
    EXPECT_EQ(call("install_update"),
              "an agent is answering right now; update once it has finished");
    // Covers all the refusals above at once: the target list was emptied in SetUp and not since.
    EXPECT_EQ(tap->targets(), std::vector<std::string>{}) << "nothing was looked up";
    // Checking stays possible while the agent is still marked as answering; only the install is
    // held back.
    EXPECT_EQ(call("check_update"), R"(ok: {"current":"0.1.0","available":"0.2.0"})");
    {
        std::lock_guard lock(account_mutex());
        inner().agents_running.clear();
    }
    EXPECT_EQ(listing(install()), before);
    EXPECT_EQ(restart_count(), 0u);
}

} // namespace
