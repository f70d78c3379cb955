// The session socket of the running program, in this process (the room commands' world: device
// A is the app): its agent "Helper" covers a projects folder, is in the room "Plans" and passed
// its Test through the real, pinned Claude Code at the stand-in model endpoint. Requests are
// written over the real socket by a small client here, and by the real Claude Code through the
// plugin that install_for_claude_code put into the program's home.
#include "app/commands/agents/claude_install.h"
#include "app/commands/rooms/tests/window/agents_world.h"
#include "app/commands/rooms/tests/window/room_world.h"
#include "app/common/agent_setup.h"
#include "app/common/agents.h"
#include "app/session_server/live_host.h"
#include "app/session_server/server.h"
#include "app/session_server/tools.h"
#include "app/shell/lib.h"
#include "app/state/state.h"

#include "agent-run/testing/claude_host.h"
#include "agent-run/testing/model_endpoint.h"
#include "core/records/agent.h"
#include "core/records/message.h"
#include "core/testing/test_support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <set>
#include <thread>

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using room_world::World;
using namespace std::chrono_literals;
using agent_testing::Reply;

// Fixed, so that the record, its setup, its place in the room and its Test all name the same
// agent.
const std::string kHelperId = "5e55105e5510";
// Comes back under "ok", not "err": a folder without an agent is an answer for the session to
// read, not a failed call. It is compared both over the raw socket and through Claude Code.
const std::string kNoCover = "none of your agents covers this folder; set one up in quendal and "
                             "press Test";

// A file that cannot be opened gives empty text rather than a failure, so callers can poll for a
// file that is not there yet.
std::string socket_file_text(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// One exchange with a socket: `bytes` written (then the write side shut when `shut`) while the
// reply is read until the server closes; "(no connection)" when connecting fails.
std::string exchange(const fs::path &sock, const std::string &bytes, bool shut = true) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // addr starts zeroed and at most all but its last byte is copied, so the path stays
    // terminated. A longer path would be cut and the connect would miss the socket.
    std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0) {
        if (fd >= 0)
            ::close(fd);
        return "(no connection)";
    }
    // Without a limit, a server that neither answers nor closes would hang the test. After 60 s
    // without a byte recv fails, the loop ends, and the caller compares whatever had arrived.
    const timeval limit{60, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    // The server may stop reading before everything is written.
    std::thread writer([fd, &bytes, shut] {
        std::string_view left = bytes;
        while (!left.empty()) {
            // MSG_NOSIGNAL turns a write to a connection the server has closed into an error; the
            // SIGPIPE sent otherwise would end the whole test process. A partial send is carried
            // on from where it stopped.
            const ssize_t n = ::send(fd, left.data(), left.size(), MSG_NOSIGNAL);
            if (n <= 0)
                break;
            left.remove_prefix(static_cast<std::size_t>(n));
        }
        // Shutting the write side shows the server the end of the stream. With `shut` false the
        // stream stays open, so a reply proves that the line feed alone was enough to start the
        // call.
        if (shut)
            ::shutdown(fd, SHUT_WR);
    });
    std::string reply;
    char buf[4096];
    for (;;) {
        // Zero is the server's close and a negative value an error or the time limit; both end the
        // reply, and what was read before is kept.
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        reply.append(buf, static_cast<std::size_t>(n));
    }
    // Joined before the close, because the writer still uses the descriptor and the caller's
    // bytes. Closed earlier, the number could be given to another connection and the rest of the
    // request written there.
    writer.join();
    ::close(fd);
    return reply;
}

// The names of this process's threads.
std::multiset<std::string> thread_names() {
    // A multiset, because many threads share one name and the tests count how often it occurs.
    std::multiset<std::string> names;
    std::error_code ec;
    for (const auto &task : fs::directory_iterator("/proc/self/task", ec)) {
        // A thread may end between the listing and this read; its name then reads as empty and
        // adds to no count the tests make. The kernel ends the name with a line feed, which is cut
        // so that names compare equal.
        std::string name = socket_file_text(task.path() / "comm");
        if (!name.empty() && name.back() == '\n')
            name.pop_back();
        names.insert(name);
    }
    return names;
}

// Waits until `ready` holds, at most `limit`, looking every 20 ms.
bool socket_wait(const std::function<bool()> &ready, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    // `ready` is looked at before the clock, so it is tried at least once and once more after the
    // last sleep. It runs on the caller's thread, and may therefore use the test's locals without
    // a lock.
    while (!ready()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// Uses lstat, so a link is described itself and not what it points to; the tests depend on this to
// see that a link at session.sock is still a link.
mode_t mode_of(const fs::path &p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode;
}

// A fresh folder removed with everything in it.
struct SocketScratch {
    SocketScratch() : path(test_support::make_temp_dir("quendal-sock")) {}
    ~SocketScratch() {
        // The error code keeps remove_all from throwing out of a destructor; a folder that cannot
        // be removed is left behind silently.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    fs::path path;
};

// The text the process writes to standard error while `body` runs, collected until `done`
// holds for it (at most 20 s).
std::string stderr_while(const std::function<void()> &body,
                         const std::function<bool(const std::string &)> &done) {
    SocketScratch scratch;
    const fs::path file = scratch.path / "stderr";
    // Flushed before the switch so that text buffered earlier still goes to the real standard
    // error and not into the collected file.
    std::fflush(stderr);
    // The descriptor itself is replaced, not the stream, so writes from every thread of the
    // process are caught. The copy in `saved` is what puts the real one back afterwards.
    const int saved = ::dup(2);
    const int out = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(out, 2);
    body();
    // The awaited text may come from a thread that `body` only started, so the return of `body` is
    // not enough. On a timeout the function goes on and returns what there is, and the caller's
    // check then fails.
    socket_wait([&] { return done(socket_file_text(file)); }, 20s);
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    ::close(out);
    // The text is read into the result before `scratch` goes out of scope and removes the file.
    return socket_file_text(file);
}

// Works on one shared world, so state carries over between tests: drafts and room messages pile up
// and the model endpoint's list of requests grows. Tests therefore look drafts up by id, or
// compare with a count taken at their start. The static pointers are filled by the suite's set-up,
// and the paths and requests built here read them.
class SessionSocket : public ::testing::Test {
protected:
    // Made once for both suites; what it makes lives until the process ends.
    static void SetUpTestSuite() {
        // SessionClaude's set-up calls this one too, so the second call must do nothing. The flag
        // is set before the work: a set-up that failed halfway is not tried again, and if it
        // failed before the room was made, room_ stays null, which SetUp reports.
        static bool made = false;
        if (made)
            return;
        made = true;
        World &w = World::get();
        ASSERT_EQ(w.failure(), "");
        agents_world::account_in_directory();
        auto found = agent_testing::find_claude();
        ASSERT_TRUE(found) << found.error();
        on_path_ = new agent_testing::ClaudeOnPath(*found, fs::temp_directory_path());
        // Deleted at exit so that its destructor runs; the other static objects are simply left to
        // the end of the process.
        std::atexit([] { delete on_path_; });
        ASSERT_FALSE(on_path_->folder().empty()) << on_path_->failure();
        // This process's own PATH is changed, because the app runs inside it and programs it
        // starts by name are looked up there. The fallback serves an environment without PATH.
        const char *old = std::getenv("PATH");
        ::setenv("PATH", on_path_->path_value(old ? old : "/usr/bin:/bin").c_str(), 1);
        model_ = new agent_testing::ModelEndpoint();
        ASSERT_NE(model_->port(), 0) << model_->failure();

        // Made canonical here, so that projects() can be compared directly with the folder the
        // server stores, even when the temporary folder is itself reached through a link.
        root_ = new fs::path(fs::canonical(w.app().temp()));
        fs::create_directories(projects() / "app");
        fs::create_directories(elsewhere());
        std::ofstream(projects() / "notes.md") << "the notes";

        // Helper: its record, a setup covering the projects folder and all below it (its key,
        // store and client made by the save), the room "Plans", and a passing Test.
        agents::AgentRecord record;
        record.id = kHelperId;
        record.name = "Helper";
        record.created = 1;
        // The record goes straight into the account through A's client; the steps after it use the
        // window's own commands. The order matters: the setup needs the provider's id, and the
        // agent must exist before it can join the room or be tested.
        w.with_a([&](net::Client &a) {
            auto put = a.put_setting("agent." + record.id, record.to_value());
            ASSERT_TRUE(put) << put.error().message();
        });
        // The provider points at the scripted endpoint, so the Test and its reply depend on no
        // outside service.
        auto provider =
            w.call("add_provider", {{"kind", "ollama"}, {"baseUrl", model_->base_url()}});
        ASSERT_TRUE(provider.ok) << provider.value;
        agents::AgentSetup setup;
        // add_provider chooses the id, so it is taken from the command's answer.
        setup.provider = provider.value["id"].get<std::string>();
        setup.model = "claude-stand-in-1";
        setup.limits = {120, 0.5, 10};
        setup.folders = {{projects().string(), true}};
        auto saved = w.call("set_agent_setup",
                            {{"id", kHelperId}, {"setup", Json::parse(setup.to_ordered().dump())}});
        ASSERT_TRUE(saved.ok) << saved.value;
        // B's device is put in the room as well, which is why Helper's room list later reads
        // "Plans — with other people".
        room_ = new std::string(w.room_with("Plans", {"b.db"}));
        auto joined = w.call("add_agent_to_room", {{"room", *room_}, {"id", kHelperId}});
        ASSERT_TRUE(joined.ok) << joined.value;
        // Scripted before the Test starts, since the Test's model request is answered from this
        // list.
        model_->script({Reply::text("The folder holds notes.")});
        // Called with a limit of its own, 120 s, because the Test runs the real Claude Code and
        // not just a quick command.
        auto tested = w.app().call("test_agent", Json{{"id", kHelperId}}.dump(), 120s);
        ASSERT_TRUE(tested) << tested.error();
        ASSERT_TRUE(tested->ok) << tested->value;
        // An ok call is not taken as a passed Test: the value must also be free of an "error"
        // entry.
        ASSERT_FALSE(tested->value.contains("error")) << tested->value;
    }
    void SetUp() override {
        ASSERT_EQ(w.failure(), "");
        ASSERT_NE(room_, nullptr) << "the world was not made";
        // The socket may appear some time after the app has started, so its arrival is awaited and
        // not assumed.
        ASSERT_TRUE(socket_wait([&] { return fs::exists(sock()); }, 10s)) << "no socket";
    }

    static fs::path projects() { return *root_ / "projects"; }
    static fs::path elsewhere() { return *root_ / "elsewhere"; }
    fs::path data() { return w.app().shell().data_dir; }
    fs::path sock() { return data() / "session.sock"; }
    // Read from disk on each use and never cached, because a restarted server writes a new token
    // and later tests must pick it up.
    std::string token() { return socket_file_text(data() / "session.token"); }

    // A complete and valid request. Tests change or remove one field of it, so that the reply can
    // be put down to that field.
    Json request(const std::string &tool = "quendal_agents", const Json &args = Json::object()) {
        return Json{{"v", 1},
                    {"token", token()},
                    {"folder", projects().string()},
                    {"tool", tool},
                    {"args", args}};
    }
    // dump escapes line feeds inside strings, so the one added here is the only raw line feed and
    // ends the request exactly once.
    std::string line(const Json &r) { return r.dump() + "\n"; }
    std::string call(const Json &r) { return exchange(sock(), line(r)); }

    World &w = World::get();
    static agent_testing::ClaudeOnPath *on_path_;
    static agent_testing::ModelEndpoint *model_;
    static fs::path *root_;
    static std::string *room_;
};

agent_testing::ClaudeOnPath *SessionSocket::on_path_ = nullptr;
agent_testing::ModelEndpoint *SessionSocket::model_ = nullptr;
fs::path *SessionSocket::root_ = nullptr;
// Stays null until the set-up has come as far as making the room, and so doubles as the sign that
// the world exists.
std::string *SessionSocket::room_ = nullptr;

// Compares whole replies byte for byte, so an extra line, a missing line feed or other wording
// fails a case. Taken together the cases also fix an order: the version is judged before the
// token, as a wrong token with a missing or newer "v" still gets the version's answer.
TEST_F(SessionSocket, EachRequestLineGetsItsOneReplyLine) {
    const std::string helper = "{\"ok\":\"Helper\"}\n";
    const std::string not_object =
        "{\"err\":\"the session tool sent something that is not a JSON object\"}\n";
    const std::string plugin = "{\"err\":\"update the quendal plugin\"}\n";
    const std::string wrong = "{\"err\":\"wrong token\"}\n";
    const std::string not_folder =
        "{\"err\":\"the session's folder is not a folder on this computer\"}\n";
    auto with = [&](const char *key, const Json &value) {
        Json r = request();
        r[key] = value;
        return line(r);
    };
    // The request with "v" written as given, for numbers no JSON value of ours can hold.
    auto v_written = [&](const std::string &number) {
        std::string text = line(request());
        // dump writes no spaces, so the version appears as the five characters "v":1 and can be
        // swapped in the text. The arguments are empty here, so the first match is the outer one.
        const auto at = text.find("\"v\":1");
        EXPECT_NE(at, std::string::npos) << text;
        return text.replace(at, 5, "\"v\":" + number);
    };
    // The outer "v" is 0.5 and the arguments hold one of 2^64, written into the text in place of
    // the 7. The expected answer is the plugin's, for 0.5. A server that took the inner number for
    // the version would answer "update quendal" instead.
    Json fractional = request();
    fractional["v"] = 0.5;
    fractional["args"] = Json{{"v", 7}};
    std::string nested_too_large = line(fractional);
    nested_too_large.replace(nested_too_large.find("\"v\":7"), 5, "\"v\":18446744073709551616");
    auto without = [&](const char *key) {
        Json r = request();
        r.erase(key);
        return line(r);
    };
    // A request of exactly the limit, and one byte more.
    Json padded = request();
    padded["pad"] = "";
    // `bare` counts the request with an empty pad, quotes and key included. Each x adds one byte,
    // so a pad of max_request - bare gives exactly max_request. The line feed is sent on top and
    // does not count towards the limit.
    const std::size_t bare = padded.dump().size();
    padded["pad"] = std::string(session_server::max_request - bare, 'x');
    const std::string at_limit = padded.dump();
    ASSERT_EQ(at_limit.size(), session_server::max_request);
    padded["pad"] = padded["pad"].get<std::string>() + "x";
    const std::string over_limit = padded.dump();

    fs::path linked = *root_ / "linked";
    // Removed first, so that the test can run again in the same process with the same root.
    // Removing a link leaves the folder it points to alone.
    fs::remove(linked);
    fs::create_directory_symlink(projects(), linked);
    // Wrong in two ways at once, version and token, so that the reply shows which of them is
    // judged first.
    Json missing_v = request();
    missing_v.erase("v");
    missing_v["token"] = "0";
    std::string not_utf8 = line(request());
    // The line ends in a closing brace and a line feed, so size - 2 is the place just before the
    // brace. The byte 0xff cannot occur in UTF-8 and is put in by hand, because dump throws on
    // such text.
    not_utf8.insert(not_utf8.size() - 2, ",\"x\":\"\xff\"");

    struct Case {
        std::string name;
        std::string sent;
        std::string reply;
        bool shut = true;
    };
    // Sixty-four hex digits: the prefix case sends 63 of them and the longer case 65, so a
    // comparison that stops at the shorter length would fail one of the two.
    const std::string t = token();
    // A whole number above 1 means a newer plugin and gets "update quendal", even past 64 bits.
    // Zero, negatives, text and anything written with a fraction or an exponent get "update the
    // quendal plugin", and so does 1.0 although it equals 1.
    const std::vector<Case> cases{
        {"nothing", "", ""},
        {"an empty line", "\n", not_object},
        {"no line end before the stream ends", request().dump(), helper},
        {"a carriage return before the line feed", request().dump() + "\r\n", helper},
        {"exactly 1 MB", at_limit + "\n", helper},
        {"one byte more", over_limit + "\n",
         "{\"err\":\"the session tool's request is longer than 1 MB\"}\n"},
        {"one byte more, no line end", over_limit,
         "{\"err\":\"the session tool's request is longer than 1 MB\"}\n"},
        {"not UTF-8", not_utf8, "{\"err\":\"the session tool's request is not valid UTF-8\"}\n"},
        {"a second line", line(request()) + "{not json\n" + line(request("quendal_nope")), helper,
         false},
        {"not an object", "[1]\n", not_object},
        {"two values", request().dump() + " {}\n", not_object},
        {"v 1.0", with("v", 1.0), plugin},
        {"v -1", with("v", -1), plugin},
        {"v 0", with("v", 0), plugin},
        {"v as text", with("v", "1"), plugin},
        {"no v, even with a wrong token", line(missing_v), plugin},
        {"v 2", with("v", 2), "{\"err\":\"update quendal\"}\n"},
        {"v 2 with a wrong token", line(Json{{"v", 2}, {"token", "x"}}),
         "{\"err\":\"update quendal\"}\n"},
        {"v too large for 64 bits", v_written("18446744073709551616"),
         "{\"err\":\"update quendal\"}\n"},
        {"v far too large for 64 bits", v_written("1" + std::string(40, '0')),
         "{\"err\":\"update quendal\"}\n"},
        {"v too large below zero", v_written("-18446744073709551617"), plugin},
        {"v large with an exponent", v_written("2e30"), plugin},
        {"v large with a fraction", v_written("18446744073709551616.0"), plugin},
        {"a v too large inside the arguments", nested_too_large, plugin},
        {"a prefix of the token", with("token", t.substr(0, 63)), wrong},
        {"the token and one more", with("token", t + "0"), wrong},
        {"the token in capitals", with("token", Json(std::string(64, 'A'))), wrong},
        {"a number for the token", with("token", 12345), wrong},
        {"no token", without("token"), wrong},
        {"no folder", without("folder"), "{\"err\":\"the session's folder is missing\"}\n"},
        {"a folder that is not text", with("folder", 7),
         "{\"err\":\"the session's folder is missing\"}\n"},
        {"a relative folder", with("folder", "projects"), not_folder},
        {"a file for the folder", with("folder", (projects() / "notes.md").string()), not_folder},
        {"a folder that is not there", with("folder", (*root_ / "gone").string()), not_folder},
        {"a NUL byte in the folder", with("folder", projects().string() + std::string(1, '\0')),
         not_folder},
        {"a linked folder", with("folder", linked.string()), helper},
        {"a subfolder", with("folder", (projects() / "app" / ".." / "app").string()), helper},
        {"a folder no agent covers", with("folder", elsewhere().string()),
         "{\"ok\":\"" + kNoCover + "\"}\n"},
        {"no args", without("args"), helper},
        {"no tool", without("tool"), "{\"err\":\"the session tool's call has no tool\"}\n"},
        {"an unknown tool", line(request("Quendal_agents")),
         "{\"err\":\"unknown tool Quendal_agents\"}\n"},
        {"a quote and a line feed", line(request("say \"hi\"\nthen\t\x01")),
         "{\"err\":\"unknown tool say \\\"hi\\\"\\nthen\\t\\u0001\"}\n"},
        {"args the tool reads", line(request("quendal_rooms", {{"agent", "Helper"}})),
         "{\"ok\":\"Plans — with other people\"}\n"},
        {"args that are not an object", line(request("quendal_rooms", Json::array())),
         "{\"err\":\"agent is required\"}\n"},
        {"a room of another name",
         line(request("quendal_post", {{"agent", "Helper"}, {"room", "Nowhere"}, {"text", "hi"}})),
         "{\"err\":\"Helper is not in a room called \\\"Nowhere\\\"\"}\n"},
    };
    // Each case has a connection of its own, so one that is refused or cut short cannot affect the
    // next.
    for (const auto &c : cases)
        EXPECT_EQ(exchange(sock(), c.sent, c.shut), c.reply) << c.name;
}

// Posts once through a link and once through the real path, then looks into the server's memory.
// Were the folder kept as it was sent, the two drafts would lie under two keys, and a session
// could not find a draft filed through the other spelling.
TEST_F(SessionSocket, ALinkedFolderIsTheSameSessionAsItsCanonicalPath) {
    // A server of the test's own over the program's account, so that its memory can be read.
    SocketScratch scratch;
    auto prepared = session_server::prepare(scratch.path / "data");
    ASSERT_TRUE(prepared) << prepared.error();
    // This server has a data folder and a token of its own; the token that request() fills in
    // belongs to the app's server and would be refused here.
    const std::string own_token = prepared->token;
    auto sessions = std::make_shared<session_server::Sessions>();
    auto account = w.app().shell().state->account;
    // The thread is detached and outlives the test, so it captures copies and no references. The
    // shared pointer keeps the session memory alive for both the server and the checks below.
    std::thread([prepared = *prepared, account, sessions]() mutable {
        session_server::serve(
            std::move(prepared),
            [account](std::chrono::steady_clock::time_point deadline) {
                // serve calls this with a deadline, and each host is made for that deadline; the
                // account behind the hosts is the same one the app uses.
                return std::unique_ptr<session_server::SessionHost>(
                    std::make_unique<session_server::LiveHost>(account, deadline));
            },
            sessions);
    }).detach();

    fs::path linked = *root_ / "also-projects";
    fs::remove(linked);
    fs::create_directory_symlink(projects(), linked);
    std::vector<std::string> ids;
    for (const fs::path &folder : {linked, projects()}) {
        Json r =
            request("quendal_post",
                    {{"agent", "Helper"}, {"room", "Plans"}, {"text", "From " + folder.string()}});
        r["token"] = own_token;
        r["folder"] = folder.string();
        const std::string reply = exchange(scratch.path / "data" / "session.sock", line(r));
        std::smatch m;
        // The reply as written: the answer's line feed escaped.
        const std::regex form("\\{\"ok\":\"a draft for Plans is waiting in quendal; send it "
                              "there\\\\n([0-9a-f]{32})\"\\}\n");
        ASSERT_TRUE(std::regex_match(reply, m, form)) << reply;
        ids.push_back(m[1].str());
    }
    // The server's threads use the same memory, so the maps are read under its lock, as the
    // session functions do.
    std::lock_guard lock(sessions->mutex);
    // One key with two drafts under it: both spellings ended at the canonical path.
    ASSERT_EQ(sessions->made.size(), 1u);
    EXPECT_EQ(sessions->made.begin()->first, projects());
    EXPECT_EQ(sessions->made.begin()->second.size(), 2u);
    for (const auto &id : ids)
        EXPECT_TRUE(sessions->made.begin()->second.contains(id)) << id;
}

TEST_F(SessionSocket, TenCallsAtOnceEachGetTheirAnswerOnThreadsOfTheirOwn) {
    // At least one and not exactly one, because other tests may have left servers running in this
    // process. Linux keeps 15 bytes of a thread's name, which "quendal-session" just fills.
    EXPECT_GE(thread_names().count("quendal-session"), 1u);
    // A connection that has sent nothing yet holds its thread.
    const int idle = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, sock().c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::connect(idle, reinterpret_cast<const sockaddr *>(&addr), sizeof addr), 0);
    // Waits until a call's thread is seen, so that the ten calls below start while the silent
    // connection is still being served.
    EXPECT_TRUE(socket_wait([] { return thread_names().count("quendal-call") >= 1; }, 10s));

    // std::launch::async gives each call its own thread; the default policy may put the work off
    // until get(), which would run the calls one after another. Odd calls ask for the agents and
    // even ones for the rooms, so a reply sent to the wrong connection would show.
    std::vector<std::future<std::string>> calls;
    for (int i = 0; i < 10; ++i)
        calls.push_back(std::async(std::launch::async, [this, i] {
            return i % 2 ? call(request()) : call(request("quendal_rooms", {{"agent", "Helper"}}));
        }));
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(calls[i].get(),
                  i % 2 ? "{\"ok\":\"Helper\"}\n" : "{\"ok\":\"Plans — with other people\"}\n")
            << i;
    ::close(idle);
}

// One of the user's own programs gone wrong opens 400 connections and sends nothing: the server
// serves a bounded number at once, closes the idle ones, and still answers a real call.
TEST_F(SessionSocket, FourHundredIdleConnectionsLeaveARealCallAnswered) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, sock().c_str(), sizeof addr.sun_path - 1);
    std::vector<int> idle;
    for (int i = 0; i < 400; ++i) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr), 0) << i;
        idle.push_back(fd);
    }
    // Closed by the server: the end of the stream, and no reply before it.
    std::vector<bool> closed(idle.size(), false);
    // Counts the connections closed so far and remembers them, so that a finished one is not read
    // again. It can be polled repeatedly, since each look takes no time on a connection that is
    // still open.
    auto count_closed = [&] {
        std::size_t n = 0;
        for (std::size_t i = 0; i < idle.size(); ++i) {
            if (!closed[i]) {
                char byte;
                const ssize_t got = ::recv(idle[i], &byte, 1, MSG_DONTWAIT);
                EXPECT_LE(got, 0) << "an idle connection got a reply";
                // Without waiting, recv gives EAGAIN while the connection is open and silent. Zero
                // is an orderly close, and any other error, such as a reset, counts as closed too.
                closed[i] = got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
            }
            n += closed[i];
        }
        return n;
    };
    // Counts by thread name over the whole process, so calls of another server running here would
    // be included.
    auto calls_at_once = [] { return thread_names().count("quendal-call"); };
    // Every connection past the bound took the place of an older idle one.
    EXPECT_TRUE(socket_wait(
        [&] { return count_closed() >= idle.size() - session_server::max_served; }, 30s))
        << count_closed() << " closed";
    // The bound covers threads as well as connections: with a bound of N, 400 connections must
    // leave at least 400 - N closed and at most N call threads.
    EXPECT_LE(calls_at_once(), session_server::max_served);

    // Made while the remaining idle connections may still fill the bound, so it must get a place
    // without waiting for all of them to run out of time.
    EXPECT_EQ(call(request()), "{\"ok\":\"Helper\"}\n");
    EXPECT_LE(calls_at_once(), session_server::max_served);

    // The idle ones left are closed once their time for a request has passed.
    EXPECT_TRUE(socket_wait([&] { return count_closed() == idle.size(); }, 60s))
        << count_closed() << " closed";
    // A connection can be seen closed a moment before its thread has ended, so the threads are
    // awaited separately.
    EXPECT_TRUE(socket_wait([&] { return calls_at_once() == 0; }, 10s)) << calls_at_once();
    for (int fd : idle)
        ::close(fd);
}

// Runs prepare alone, with no server on the result, and looks at what it leaves on disk. The
// descriptors it returns belong to the test, which closes them itself.
TEST_F(SessionSocket, PreparingMakesPrivateFilesAndReplacesOnlyAStaleSocket) {
    SocketScratch scratch;
    const fs::path dir = scratch.path / "made" / "data";
    // Made beforehand and opened to others with mode 0755, so that prepare has to tighten a folder
    // that already exists and not only create new ones with the right mode.
    fs::create_directories(dir);
    ::chmod(dir.c_str(), 0755);
    auto first = session_server::prepare(dir);
    ASSERT_TRUE(first) << first.error();
    EXPECT_TRUE(std::regex_match(first->token, std::regex("[0-9a-f]{64}")));
    EXPECT_EQ(socket_file_text(dir / "session.token"), first->token) << "no line end";
    // The mask 07777 drops the file type but keeps the set-id and sticky bits, so an unexpected
    // one of those would fail the check too.
    EXPECT_EQ(mode_of(dir) & 07777, 0700u);
    EXPECT_EQ(mode_of(dir / "session.token") & 07777, 0600u);
    EXPECT_TRUE(S_ISSOCK(mode_of(dir / "session.sock")));
    EXPECT_EQ(mode_of(dir / "session.sock") & 07777, 0600u);
    EXPECT_FALSE(fs::exists(dir / "session.token.tmp"));

    // A second start: a new token, a token file left with another mode made private, the
    // socket of the first (still listening) replaced.
    ::chmod((dir / "session.token").c_str(), 0644);
    // A temporary file left by an earlier start. Opening an existing file keeps its old mode
    // whatever mode is asked for, so the 0600 expected below must be set on it explicitly or come
    // from a new file.
    std::ofstream(dir / "session.token.tmp") << "old";
    ::chmod((dir / "session.token.tmp").c_str(), 0644);
    struct stat before {};
    ::stat((dir / "session.sock").c_str(), &before);
    auto second = session_server::prepare(dir);
    ASSERT_TRUE(second) << second.error();
    EXPECT_NE(second->token, first->token);
    EXPECT_EQ(socket_file_text(dir / "session.token"), second->token);
    EXPECT_EQ(mode_of(dir / "session.token") & 07777, 0600u);
    struct stat after {};
    ::stat((dir / "session.sock").c_str(), &after);
    // The first descriptor is still open here, so the old inode stays in use and its number cannot
    // return for the new socket; a different number means a different socket.
    EXPECT_NE(after.st_ino, before.st_ino);
    EXPECT_EQ(mode_of(dir / "session.sock") & 07777, 0600u);
    ::close(first->fd);
    ::close(second->fd);

    // A data folder that does not exist yet, parents included.
    auto deep = session_server::prepare(scratch.path / "a" / "b");
    // The parent "a" is missing too, so both levels have to be made; the mode is checked on the
    // data folder itself.
    ASSERT_TRUE(deep) << deep.error();
    EXPECT_EQ(mode_of(scratch.path / "a" / "b") & 07777, 0700u);
    ::close(deep->fd);

    // What is at session.sock and is not a socket stays.
    struct Refused {
        std::string name;
        std::function<void(const fs::path &)> make;
    };
    // The link to a socket is the telling case: its target is a real socket, made above, so it is
    // refused only if the link itself is examined and not what it points to.
    const std::vector<Refused> refused{
        {"a regular file", [](const fs::path &p) { std::ofstream(p) << "mine"; }},
        {"a link to a socket",
         [&](const fs::path &p) { fs::create_symlink(dir / "session.sock", p); }},
        {"a link to nothing", [&](const fs::path &p) { fs::create_symlink(dir / "none", p); }},
        {"a folder", [](const fs::path &p) { fs::create_directory(p); }},
    };
    for (const auto &r : refused) {
        // `r` refers into the vector, so its address minus the start is its index, giving the
        // folders other-0 to other-3. A fresh folder each time keeps the cases apart.
        const fs::path other = scratch.path / ("other-" + std::to_string(&r - refused.data()));
        fs::create_directories(other);
        r.make(other / "session.sock");
        // Only the type bits are kept. Comparing them before and after shows that a refused entry
        // was neither removed nor replaced by a socket.
        const auto kind = mode_of(other / "session.sock") & S_IFMT;
        auto failed = session_server::prepare(other);
        ASSERT_FALSE(failed) << r.name;
        EXPECT_EQ(failed.error(),
                  "session.sock is there but is not a socket; refusing to remove it")
            << r.name;
        EXPECT_EQ(mode_of(other / "session.sock") & S_IFMT, kind) << r.name << " left as it was";
    }

    // A data folder that cannot be made.
    std::ofstream(scratch.path / "plain") << "x";
    // The parent is a regular file, so no folder can be made below it. The message names just the
    // last part of the path, "data".
    auto unmade = session_server::prepare(scratch.path / "plain" / "data");
    ASSERT_FALSE(unmade);
    EXPECT_EQ(unmade.error(), "the app data folder data could not be made: Not a directory");
}

TEST_F(SessionSocket, AServerThatCannotOpenItsSocketLeavesTheProgramRunning) {
    SocketScratch scratch;
    struct Case {
        std::string name;
        std::function<void(const fs::path &)> make;
    };
    // The link points at the program's own live socket, so following or replacing it would disturb
    // the very server that is called again below.
    const std::vector<Case> cases{
        {"a regular file", [](const fs::path &p) { std::ofstream(p) << "mine"; }},
        {"a link", [&](const fs::path &p) { fs::create_symlink(sock(), p); }},
    };
    for (const auto &c : cases) {
        const fs::path other = scratch.path / ("data-" + std::to_string(&c - cases.data()));
        fs::create_directories(other);
        c.make(other / "session.sock");
        // Includes the final line feed, so the wait in stderr_while ends only once the whole line
        // has been written.
        const std::string wanted = "the quendal session socket could not be opened: session.sock "
                                   "is there but is not a socket; refusing to remove it\n";
        // The failure of spawn is looked for on standard error. The text is searched and not
        // compared whole, since other threads of the program may write there at the same time.
        const std::string printed = stderr_while(
            [&] { session_server::spawn(w.app().shell().state->account, other); },
            [&](const std::string &text) { return text.find(wanted) != std::string::npos; });
        EXPECT_NE(printed.find(wanted), std::string::npos) << c.name << ": " << printed;
        // A start that fails must not leave a token behind under the temporary name.
        EXPECT_FALSE(fs::exists(other / "session.token.tmp"));
        // The window's commands and the program's own socket answer on.
        auto drafts = w.call("drafts", Json::object());
        EXPECT_TRUE(drafts.ok) << drafts.value;
        EXPECT_EQ(call(request()), "{\"ok\":\"Helper\"}\n") << c.name;
    }
}

// Starts another server on the program's own data folder, which takes over the socket path and the
// token for the rest of the process. Later tests go on working because they read the token afresh
// for each request.
TEST_F(SessionSocket, ARestartedServerRefusesTheOldTokenOnce) {
    const std::string old = token();
    session_server::spawn(w.app().shell().state->account, data());
    ASSERT_TRUE(socket_wait(
        [&] {
            // The token file and the socket change at different moments, so a new token alone does
            // not prove that the new server answers. The token is compared first, and the real
            // call is made only once it is complete and differs from the old one.
            const std::string now = token();
            return now.size() == 64 && now != old && call(request()) == "{\"ok\":\"Helper\"}\n";
        },
        10s));
    EXPECT_EQ(mode_of(data() / "session.token") & 07777, 0600u);
    Json stale = request();
    stale["token"] = old;
    // A plugin that still holds the old token gets this refusal; reading the file again, as
    // request() does below, is all it needs to be served.
    EXPECT_EQ(call(stale), "{\"err\":\"wrong token\"}\n");
    EXPECT_EQ(call(request()), "{\"ok\":\"Helper\"}\n") << "the file read again";
}

// The real Claude Code with the program's home and data folder, the plugin installed there.
class SessionClaude : public SessionSocket {
protected:
    // This set-up hides the base's, so it calls it by hand. An ASSERT that fails there returns
    // only from the base function, hence the look at room_ before the plugin is installed.
    static void SetUpTestSuite() {
        SessionSocket::SetUpTestSuite();
        if (!room_)
            return;
        auto installed = commands::install_for_claude_code(World::get().app().shell().data_dir);
        ASSERT_TRUE(installed) << installed.error();
    }

    // HOME and XDG_DATA_HOME are the program's own, so that Claude Code finds the installed plugin
    // and the plugin finds the program's data folder. The base URL sends the model requests to the
    // scripted endpoint.
    std::map<std::string, std::string> host_env() {
        const fs::path temp = w.app().temp();
        return {{"PATH", on_path_->path_value("/usr/bin:/bin")},
                {"HOME", (temp / "home").string()},
                {"XDG_DATA_HOME", (temp / "data").string()},
                {"LANG", "C.UTF-8"},
                {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
                {"ANTHROPIC_API_KEY", "sk-stand-in-test-key"},
                {"ANTHROPIC_BASE_URL", model_->base_url()}};
    }
    // One print-mode session in `folder`, to its end.
    agent_testing::HostEnd session(const fs::path &folder, bool allowed) {
        std::vector<std::string> args{"-p",
                                      "--output-format",
                                      "stream-json",
                                      "--verbose",
                                      "--model",
                                      "claude-stand-in-1",
                                      "--max-turns",
                                      "5",
                                      "--no-session-persistence"};
        // Naming the plugin's server without a tool allows all of its tools. Without this, print
        // mode has no one to ask for permission and the call is refused.
        if (allowed) {
            args.push_back("--allowedTools");
            args.push_back("mcp__plugin_quendal_quendal");
        }
        agent_testing::HostProcess host("claude", args, host_env(), folder,
                                        "Use the quendal tools.\n");
        EXPECT_TRUE(host.started()) << host.failure();
        return host.wait(120s);
    }
    // A tool result's content is either plain text or a list of parts. The text parts are joined
    // in order and other kinds skipped; any other shape gives empty text, which the callers'
    // comparisons then reject.
    static std::string result_text(const Json &block) {
        const Json &content = block["content"];
        if (content.is_string())
            return content;
        std::string text;
        if (content.is_array())
            for (const auto &part : content)
                if (part.value("type", "") == "text")
                    text += part.value("text", "");
        return text;
    }
};

// Claude Code builds the name from the plugin, its tool server and the tool; here the plugin and
// the server are both called quendal.
const std::string kTools = "mcp__plugin_quendal_quendal__";

TEST_F(SessionClaude, ASessionListsItsAgentAndFilesADraft) {
    // The endpoint keeps the requests of earlier tests, so this session's own start at index
    // `before`.
    const std::size_t before = model_->message_requests().size();
    model_->script({Reply::tool_use(kTools + "quendal_agents", Json::object()),
                    Reply::tool_use(kTools + "quendal_post",
                                    {{"agent", "Helper"},
                                     {"room", "Plans"},
                                     {"text", "The build passes on the \"main\" branch."}}),
                    Reply::text("Filed.")});
    // Started in a subfolder of the projects folder, so the agent is found only if its setup
    // covers what lies below that folder too.
    const auto end = session(projects() / "app", true);
    EXPECT_EQ(end.exit_code, 0) << end.error_output;
    const auto messages = model_->message_requests();
    // One request for each scripted reply: the opening one, then one after each of the two tool
    // results.
    ASSERT_EQ(messages.size(), before + 3) << end.error_output;
    // The host offers the plugin's tools by these names, deferred: listed in the first request's
    // text for a tool search rather than among its tools, and still run when called directly.
    const std::string first = messages[before].parsed.dump();
    for (const char *tool : {"quendal_agents", "quendal_rooms", "quendal_ask", "quendal_post",
                             "quendal_wait", "quendal_check"})
        EXPECT_NE(first.find(kTools + tool), std::string::npos) << tool;
    // Each request repeats the conversation so far, so the last one holds the results of both tool
    // calls, in the order they were made.
    const auto results = messages.back().tool_results();
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(result_text(results[0]), "Helper");
    for (const auto &r : results)
        EXPECT_NE(r.value("is_error", false), true) << r.dump();
    std::smatch m;
    const std::string posted = result_text(results[1]);
    // The answer has a real line feed here, where the raw socket reply had an escaped one: the
    // plugin has decoded the JSON.
    ASSERT_TRUE(std::regex_match(
        posted, m,
        std::regex("a draft for Plans is waiting in quendal; send it there\n([0-9a-f]{32})")))
        << posted;
    auto drafts = w.call("drafts", Json::object());
    ASSERT_TRUE(drafts.ok) << drafts.value;
    // Drafts of other tests may be in the list, so this one is found by the id the tool returned.
    // Its text must keep the inner quotes after passing through the model's JSON, the plugin and
    // the socket.
    bool listed = false;
    for (const auto &d : drafts.value)
        if (d.value("id", "") == m[1].str()) {
            listed = true;
            EXPECT_EQ(d.value("text", ""), "The build passes on the \"main\" branch.") << d.dump();
        }
    EXPECT_TRUE(listed) << drafts.value.dump();
}

TEST_F(SessionClaude, ASessionInAFolderNoAgentCoversIsToldSo) {
    const std::size_t before = model_->message_requests().size();
    model_->script(
        {Reply::tool_use(kTools + "quendal_agents", Json::object()), Reply::text("None.")});
    // The folder lies beside the projects folder and the tools are allowed, so the answer can only
    // come from the missing cover and not from a refused permission.
    const auto end = session(elsewhere(), true);
    EXPECT_EQ(end.exit_code, 0) << end.error_output;
    const auto messages = model_->message_requests();
    ASSERT_EQ(messages.size(), before + 2) << end.error_output;
    const auto results = messages.back().tool_results();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(result_text(results[0]), kNoCover);
}

TEST_F(SessionClaude, TheToolIsRefusedWhenTheSessionDoesNotAllowIt) {
    // Counted beforehand, because earlier tests leave drafts in the account and an empty list
    // cannot be expected.
    const std::size_t drafts_before = w.call("drafts", Json::object()).value.size();
    const std::size_t before = model_->message_requests().size();
    model_->script({Reply::tool_use(kTools + "quendal_post",
                                    {{"agent", "Helper"}, {"room", "Plans"}, {"text", "Unasked."}}),
                    Reply::text("Refused.")});
    const auto end = session(projects(), false);
    // A refused tool does not end the session: the refusal goes back to the model as an error
    // result, and the second scripted reply closes the session normally.
    EXPECT_EQ(end.exit_code, 0) << end.error_output;
    const auto messages = model_->message_requests();
    ASSERT_EQ(messages.size(), before + 2) << end.error_output;
    const auto results = messages.back().tool_results();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].value("is_error", false), true) << results[0].dump();
    // The wording is Claude Code's own and not the program's, so the call was stopped before it
    // reached the socket. A change of the pinned Claude Code may change this text.
    EXPECT_EQ(result_text(results[0]), "Claude requested permissions to use " + kTools +
                                           "quendal_post, but you haven't granted it yet.");
    EXPECT_EQ(w.call("drafts", Json::object()).value.size(), drafts_before) << "nothing filed";
}

// Plays all three sides at once: the session in Claude Code, the user who sends the question, and
// B who answers it. The model's fourth reply is held back while the test plays the user and B, so
// the session finds the answer ready when it waits for it.
TEST_F(SessionClaude, AllSixToolsCarryTheProgramsTextsAndTheAnswerComesBack) {
    // The name under which the user sees B in the room.
    std::string bob;
    {
        session_server::LiveHost live(w.app().shell().state->account,
                                      std::chrono::steady_clock::now() + 13s);
        auto names = live.member_names(*room_);
        ASSERT_TRUE(names) << names.error();
        // B's shown name depends on what has been set for him, possibly by another test, so it is
        // found by its beginning. The tool is then given exactly the name the user sees.
        for (const auto &name : *names)
            if (name.starts_with("bob"))
                bob = name;
    }
    ASSERT_FALSE(bob.empty());
    const std::size_t before = model_->message_requests().size();
    // The question's id, as the ask's answer gave it on its second line.
    auto asked_id = [](const agent_testing::Request &request) {
        const auto results = request.tool_results();
        const std::string text = results.empty() ? "" : result_text(results.back());
        // The answer is one sentence, a line feed and the id, so what follows the first line feed
        // is the id. Without a line feed, npos + 1 wraps to 0 and the whole text is returned,
        // which the 32-digit pattern then rejects.
        return text.substr(text.find('\n') + 1);
    };
    model_->script({
        Reply::tool_use(kTools + "quendal_agents", Json::object()),
        Reply::tool_use(kTools + "quendal_rooms", {{"agent", "Helper"}}),
        Reply::tool_use(kTools + "quendal_ask", {{"agent", "Helper"},
                                                 {"room", "Plans"},
                                                 {"to", bob},
                                                 {"text", "Which port does the relay use?"}}),
        // Held until the user has sent the question and B has answered it.
        Reply::from_request([&](const agent_testing::Request &request) {
            // Built when the request arrives, because the question's id does not exist until the
            // ask has run. The 30 seconds bound how long the tool may wait for the answer.
            return Reply::tool_use(kTools + "quendal_wait",
                                   {{"question", asked_id(request)}, {"seconds", 30}});
        }).held(),
        Reply::tool_use(kTools + "quendal_post",
                        {{"agent", "Helper"}, {"room", "Plans"}, {"text", "Port 8443 it is."}}),
        Reply::tool_use(kTools + "quendal_check", {{"agent", "Helper"}, {"room", "Plans"}}),
        Reply::text("All six were called."),
    });
    // Starts the host itself instead of through session(), which would block to the end while the
    // test still has to act. The script takes seven model turns, more than the five that session()
    // allows.
    std::vector<std::string> args{"-p",
                                  "--output-format",
                                  "stream-json",
                                  "--verbose",
                                  "--model",
                                  "claude-stand-in-1",
                                  "--max-turns",
                                  "10",
                                  "--no-session-persistence",
                                  "--allowedTools",
                                  "mcp__plugin_quendal_quendal"};
    agent_testing::HostProcess host("claude", args, host_env(), projects(), "Ask and post.\n");
    ASSERT_TRUE(host.started()) << host.failure();
    // Once the fourth request is held, the ask has run and its result has been delivered, so the
    // draft can be sent.
    ASSERT_TRUE(model_->wait_for_held(120s));

    // The user sends the question; B replies to the post, and this computer syncs the room.
    const auto asking = model_->message_requests();
    ASSERT_GE(asking.size(), before + 4);
    const std::string question = asked_id(asking.back());
    ASSERT_TRUE(std::regex_match(question, std::regex("[0-9a-f]{32}"))) << question;
    std::string asked;
    for (const auto &d : w.call("drafts", Json::object()).value)
        if (d.value("id", "") == question)
            asked = d.value("text", "");
    // The draft opens with the mention of the member asked, before the question's own text.
    EXPECT_EQ(asked, "[@" + bob + "](mention:0): Which port does the relay use?");
    // Sent with the text it was filed with and marked as not edited, as when the user sends it
    // without a change.
    auto sent = w.call(
        "send_draft", {{"id", question}, {"text", asked}, {"edited", false}, {"confirmed", false}});
    ASSERT_TRUE(sent.ok) << sent.value;
    std::string post;
    w.with_a([&](net::Client &a) {
        // The read can fail and the link can be absent, so both are checked. An ASSERT inside the
        // lambda leaves only the lambda; `post` then stays empty and the steps after it still run.
        auto link = a.store().draft_link(question);
        ASSERT_TRUE(link && *link);
        auto posted = std::get_if<store::DraftPosted>(&**link);
        ASSERT_NE(posted, nullptr);
        post = posted->post;
    });
    net::Client &b = w.dev("b.db");
    // B must have the question in his own store before he can reply to it.
    ASSERT_TRUE(b.sync_room(*room_));
    auto replied = b.post_full(message::new_id(), *room_, std::string("Port 8443."), post, {}, {},
                               std::nullopt);
    ASSERT_TRUE(replied) << replied.error().message();
    // A takes in the reply before the model is released, so the answer is already in the account
    // when the wait begins, and none of its 30 seconds go to these steps.
    w.with_a([&](net::Client &a) { ASSERT_TRUE(a.sync_room(*room_)); });
    model_->release();

    const auto end = host.wait(120s);
    EXPECT_EQ(end.exit_code, 0) << end.error_output;
    const auto messages = model_->message_requests();
    // Six tool calls and the closing text make seven requests.
    ASSERT_EQ(messages.size(), before + 7) << end.error_output;
    const auto results = messages.back().tool_results();
    ASSERT_EQ(results.size(), 6u);
    for (const auto &r : results)
        EXPECT_NE(r.value("is_error", false), true) << r.dump();
    EXPECT_EQ(result_text(results[0]), "Helper");
    EXPECT_EQ(result_text(results[1]), "Plans \u2014 with other people");
    EXPECT_EQ(result_text(results[2]),
              "a draft for Plans is waiting in quendal; send it there\n" + question);
    const std::string lead = session_server::answer_lead;
    const std::string waited = result_text(results[3]);
    std::smatch tag;
    // The opening tag carries 16 hex digits, and the check below requires the same digits in the
    // closing tag of B's message. Matching them shows that the message's end is marked by this
    // answer's own tag.
    ASSERT_TRUE(std::regex_search(waited, tag, std::regex("<room-messages-([0-9a-f]{16})>")))
        << waited;
    EXPECT_TRUE(waited.starts_with(lead + "\n\n")) << waited;
    EXPECT_NE(waited.find(">\nPort 8443.\n</message-" + tag[1].str() + ">"), std::string::npos)
        << waited;
    EXPECT_TRUE(std::regex_match(
        result_text(results[4]),
        std::regex("a draft for Plans is waiting in quendal; send it there\n[0-9a-f]{32}")));
    const std::string checked = result_text(results[5]);
    EXPECT_TRUE(checked.starts_with(std::string(session_server::room_lead) + "\n\n")) << checked;
    EXPECT_NE(checked.find("Which port does the relay use?"), std::string::npos) << checked;
    // The line feeds on both sides matter: the agent's own draft begins "Port 8443 it is." and
    // must not be mistaken for B's message.
    EXPECT_NE(checked.find("\nPort 8443.\n"), std::string::npos) << checked;
}

// The counterpart of the test above: the member is named by a nickname the user is not shown, and
// answers without replying to the post. The wait must then recognise the answer by its author.
TEST_F(SessionClaude, AQuestionByNicknameMentionsBobAndHisNextMessageIsTheAnswer) {
    // B is shown under a display name of his own, so that "bob.123" is only his nickname.
    net::Client &b = w.dev("b.db");
    ASSERT_TRUE(b.sync_room(*room_));
    ASSERT_TRUE(b.set_display_name("bob the builder"));
    w.with_a([&](net::Client &a) { ASSERT_TRUE(a.sync_room(*room_)); });
    {
        session_server::LiveHost live(w.app().shell().state->account,
                                      std::chrono::steady_clock::now() + 13s);
        auto names = live.member_names(*room_);
        ASSERT_TRUE(names) << names.error();
        // Makes the case a real one: the list holds the display name and not the nickname, so
        // asking "bob.123" cannot succeed through the shown names alone.
        EXPECT_NE(std::find(names->begin(), names->end(), "bob the builder"), names->end())
            << ::testing::PrintToString(*names);
        EXPECT_EQ(std::find(names->begin(), names->end(), "bob.123"), names->end())
            << ::testing::PrintToString(*names);
    }
    const std::size_t before = model_->message_requests().size();
    auto asked_id = [](const agent_testing::Request &request) {
        const auto results = request.tool_results();
        const std::string text = results.empty() ? "" : result_text(results.back());
        return text.substr(text.find('\n') + 1);
    };
    model_->script({
        Reply::tool_use(kTools + "quendal_ask", {{"agent", "Helper"},
                                                 {"room", "Plans"},
                                                 {"to", "bob.123"},
                                                 {"text", "Which branch is released?"}}),
        // Held until the user has sent the question and B has answered in the room.
        Reply::from_request([&](const agent_testing::Request &request) {
            return Reply::tool_use(kTools + "quendal_wait",
                                   {{"question", asked_id(request)}, {"seconds", 30}});
        }).held(),
        Reply::text("Heard."),
    });
    std::vector<std::string> args{"-p",
                                  "--output-format",
                                  "stream-json",
                                  "--verbose",
                                  "--model",
                                  "claude-stand-in-1",
                                  "--max-turns",
                                  "5",
                                  "--no-session-persistence",
                                  "--allowedTools",
                                  "mcp__plugin_quendal_quendal"};
    agent_testing::HostProcess host("claude", args, host_env(), projects(), "Ask bob.\n");
    ASSERT_TRUE(host.started()) << host.failure();
    ASSERT_TRUE(model_->wait_for_held(120s));

    const auto asking = model_->message_requests();
    // The opening request and the one after the ask; the second is the one being held and carries
    // the question's id.
    ASSERT_GE(asking.size(), before + 2);
    const std::string question = asked_id(asking.back());
    ASSERT_TRUE(std::regex_match(question, std::regex("[0-9a-f]{32}"))) << question;
    std::string asked;
    for (const auto &d : w.call("drafts", Json::object()).value)
        if (d.value("id", "") == question)
            asked = d.value("text", "");
    // The mention is written with the name the session used, although the user sees this member
    // under his display name.
    EXPECT_EQ(asked, "[@bob.123](mention:0): Which branch is released?");
    auto sent = w.call(
        "send_draft", {{"id", question}, {"text", asked}, {"edited", false}, {"confirmed", false}});
    ASSERT_TRUE(sent.ok) << sent.value;
    std::string post;
    w.with_a([&](net::Client &a) {
        auto link = a.store().draft_link(question);
        ASSERT_TRUE(link && *link);
        auto posted = std::get_if<store::DraftPosted>(&**link);
        ASSERT_NE(posted, nullptr);
        post = posted->post;
    });

    // B's computer sees the question mention B; B answers in the room without replying.
    ASSERT_TRUE(b.sync_room(*room_));
    // Asked of B's own store, so it shows that the mention resolved to him and is not just text
    // that looks like one.
    auto mentioned = b.store().mentions_me(*room_, post);
    ASSERT_TRUE(mentioned) << mentioned.error().message();
    EXPECT_TRUE(*mentioned) << "the question carries the mention";
    // The first nullopt stands where the other test passed the post's id, so this message replies
    // to nothing. It does not name the agent either, which leaves only its author, the member
    // asked, to tie it to the question.
    auto answered = b.post_full(message::new_id(), *room_, std::string("The main branch."),
                                std::nullopt, {}, {}, std::nullopt);
    ASSERT_TRUE(answered) << answered.error().message();
    w.with_a([&](net::Client &a) { ASSERT_TRUE(a.sync_room(*room_)); });
    model_->release();

    const auto end = host.wait(120s);
    EXPECT_EQ(end.exit_code, 0) << end.error_output;
    const auto messages = model_->message_requests();
    ASSERT_EQ(messages.size(), before + 3) << end.error_output;
    const auto results = messages.back().tool_results();
    ASSERT_EQ(results.size(), 2u);
    for (const auto &r : results)
        EXPECT_NE(r.value("is_error", false), true) << r.dump();
    const std::string waited = result_text(results[1]);
    EXPECT_TRUE(waited.starts_with(std::string(session_server::answer_lead) + "\n\n")) << waited;
    // B's text must stand on a line of its own under the answer's lead, which shows that the wait
    // returned his message and did not run out of time.
    EXPECT_NE(waited.find("\nThe main branch.\n"), std::string::npos) << waited;
}

} // namespace
