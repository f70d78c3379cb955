// The call to the desktop program, in this process, against a socket the test serves.
#include "session/src/app.h"

#include <cstdlib>
#include <map>

#include <gtest/gtest.h>

#include "agent-run/testing/environment.h"
#include "session/tests/served_socket.h"

namespace {

using namespace session_testing;
using nlohmann::json;
using namespace std::chrono_literals;

using agent_testing::Environment;

// Runs app::unix::call in the test's own process and compares its result, and the request lines a
// ServedSocket recorded, with what is expected. SetUp points QUENDAL_APP_DIR at a data folder
// inside the scratch folder, serve puts a socket and token there, and call finds them through that
// variable. A reference from serve or serve_reply is good only until the next one, which destroys
// the server behind it. The SessionCallParts tests check small text and error helpers without the
// fixture.
class SessionCall : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(scratch_.path().empty());
        data_ = scratch_.path() / "data";
        env_.set("QUENDAL_APP_DIR", data_.string());
    }

    // Serves the data folder with `handler`.
    ServedSocket &serve(ServedSocket::Handler handler) {
        // Assigning straight away would build the new server before destroying the old one, whose
        // clean-up would then take away the new socket.
        server_.reset(); // the old one removes its socket when it stops
        server_ = std::make_unique<ServedSocket>(data_, std::move(handler));
        EXPECT_EQ(server_->failure(), "");
        return *server_;
    }
    ServedSocket &serve_reply(const std::string &reply) {
        return serve([line = reply + "\n"](const std::string &) { return line; });
    }

    std::expected<std::string, std::string> call(const std::string &tool = "quendal_agents",
                                                 const json &args = json::object(),
                                                 app::unix::TimeLimits limits = {}) {
        return app::unix::call(scratch_.path(), tool, args, limits);
    }

    Scratch scratch_;
    fs::path data_;
    Environment env_;
    std::unique_ptr<ServedSocket> server_;
};

const std::string not_running = "quendal is not running; start it and try again";

TEST_F(SessionCall, TheRequestLineIsWrittenByteForByte) {
    auto &server = serve_reply(R"({"ok":"done"})");
    // Keys given out of order come out sorted; quendal_wait's missing seconds was filled in by
    // the checks before the call.
    const json args = json::parse(R"({"seconds":60,"question":"q-1","zeta":"ünï \"x\""})");
    ASSERT_EQ(call("quendal_wait", args), "done");
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(
        server.requests()[0],
        R"({"v":1,"token":")" + server.token() + R"(","folder":")" + scratch_.path().string() +
            R"(","tool":"quendal_wait","args":{"question":"q-1","seconds":60,"zeta":"ünï \"x\""}})");
}

TEST_F(SessionCall, AFolderThatIsNotUtf8IsSentWithReplacementCharacters) {
    // The literal is split after \xFF because a hex escape takes in each hex digit that follows,
    // and b is one. The single bad byte becomes EF BF BD, the UTF-8 form of U+FFFD, and its
    // neighbours are kept.
    const std::string line = app::unix::request_line("t",
                                                     fs::path("/tmp/a\xFF"
                                                              "b"),
                                                     "quendal_agents", json::object());
    EXPECT_EQ(line, "{\"v\":1,\"token\":\"t\",\"folder\":\"/tmp/a\xEF\xBF\xBD"
                    "b\",\"tool\":\"quendal_agents\",\"args\":{}}\n");
}

TEST_F(SessionCall, RepliesBecomeTextsOrFailures) {
    struct Case {
        std::string reply;
        std::expected<std::string, std::string> result;
    };
    // An err that is not a string is ignored in favour of ok. Of the v values here only the
    // integer 2 asks for an update; 1, 2.0, -3 and "2" pass. The size limit leaves out the
    // newline: 1048576 - 12 spaces and the 12 bytes of {"ok":"big"} make exactly 1048576 and are
    // read, while 1048577 bytes are refused.
    const std::vector<Case> cases = {
        {R"({"ok":"done"})", "done"},
        {R"({"ok":3})", "3"},
        {R"({"ok":{"b":[1,true],"a":null}})", R"({"a":null,"b":[1,true]})"},
        {R"({"ok":"ünï\nline"})", "ünï\nline"},
        {R"({"err":"unknown tool x"})", std::unexpected("unknown tool x")},
        {R"({"err":5,"ok":"passed over"})", "passed over"},
        {R"({"v":2,"ok":"done"})", std::unexpected("update the quendal plugin")},
        {R"({"v":1,"ok":"done"})", "done"},
        {R"({"v":2.0,"ok":"done"})", "done"},
        {R"({"v":-3,"ok":"done"})", "done"},
        {R"({"v":"2","ok":"done"})", "done"},
        {R"({"nothing":1})",
         std::unexpected("quendal sent an answer the session tool does not understand")},
        {R"(["ok"])",
         std::unexpected("quendal sent an answer the session tool does not understand")},
        {"not json",
         std::unexpected("quendal sent an answer the session tool does not understand")},
        {"\xFF", std::unexpected("quendal's answer is not valid UTF-8")},
        {std::string(1048577, ' '),
         std::unexpected("quendal's answer is longer than 1 MB; refusing it")},
        {std::string(1048576 - 12, ' ') + R"({"ok":"big"})", "big"},
    };
    for (const auto &c : cases) {
        serve_reply(c.reply);
        EXPECT_EQ(call(), c.result) << c.reply.substr(0, 60);
    }
}

TEST_F(SessionCall, AWrongTokenIsTriedOnceMoreWithTheTokenReadAgain) {
    std::string fresh = random_token();
    // The handler goes through server_ because the reference server does not exist yet while it is
    // being made. It changes the token before it answers, so the client's second reading finds the
    // fresh one.
    auto &server = serve([&](const std::string &line) -> std::optional<std::string> {
        if (parsed(line)["token"] != fresh) {
            server_->set_token(fresh);
            return R"({"err":"wrong token"})";
        }
        return R"({"ok":"second time"})";
    });
    EXPECT_EQ(call(), "second time");
    ASSERT_EQ(server.requests().size(), 2u);
    EXPECT_EQ(parsed(server.requests()[1])["token"], fresh);
}

TEST_F(SessionCall, AWrongTokenTwiceIsRefused) {
    auto &server = serve_reply(R"({"err":"wrong token"})");
    EXPECT_EQ(call(),
              std::unexpected(std::string(
                  "quendal refused the session tool's token; restart quendal and try again")));
    // Two requests: the first try and one retry, so a token that stays wrong cannot make the call
    // loop.
    EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(SessionCall, AServerThatRestartedIsReachedWithItsNewToken) {
    auto &server = serve_reply(R"({"ok":"served"})");
    ASSERT_EQ(call(), "served");
    const std::string before = server.token();
    server.restart();
    ASSERT_NE(server.token(), before);
    ASSERT_EQ(call(), "served");
    // The list of requests survives the restart, so it holds both calls. The second call added
    // only one: it read the new token at once and needed no retry.
    ASSERT_EQ(server.requests().size(), 2u);
    EXPECT_EQ(parsed(server.requests()[1])["token"], server.token());
}

TEST_F(SessionCall, TheTokenIsSentTrimmed) {
    auto &server = serve_reply(R"({"ok":"done"})");
    write_file(server.token_path(), " \tabc123\r\n\n");
    ASSERT_EQ(call(), "done");
    EXPECT_EQ(parsed(server.requests()[0])["token"], "abc123");
}

TEST_F(SessionCall, FilesThatAreNotTheUsersAloneAreRefused) {
    auto &server = serve_reply(R"({"ok":"done"})");
    const std::string folder_named = "the quendal app data folder (" + data_.string() + ")";
    const std::string token_named =
        "the quendal session token file (" + server.token_path().string() + ")";
    const std::string socket_named =
        "the quendal session socket (" + server.socket_path().string() + ")";
    // The wording does not depend on which bit is set: 0701 gives others no read bit and is still
    // refused as readable.
    const std::string readable = " is readable by other users; refusing to use it";

    ::chmod(data_.c_str(), 0750);
    EXPECT_EQ(call(), std::unexpected(folder_named + readable));
    ::chmod(data_.c_str(), 0701);
    EXPECT_EQ(call(), std::unexpected(folder_named + readable));
    ::chmod(data_.c_str(), 0700);

    ::chmod(server.token_path().c_str(), 0640);
    EXPECT_EQ(call(), std::unexpected(token_named + readable));
    ::chmod(server.token_path().c_str(), 0600);

    ::chmod(server.socket_path().c_str(), 0660);
    EXPECT_EQ(call(), std::unexpected(socket_named + readable));
    ::chmod(server.socket_path().c_str(), 0600);

    // A socket reached through a link: the link's own bits are all set.
    const fs::path real = scratch_.path() / "real.sock";
    ASSERT_EQ(::rename(server.socket_path().c_str(), real.c_str()), 0);
    // The refusal shows that the link itself is examined and not the private socket it leads to.
    fs::create_symlink(real, server.socket_path());
    EXPECT_EQ(call(), std::unexpected(socket_named + readable));
    fs::remove(server.socket_path());
    ASSERT_EQ(::rename(real.c_str(), server.socket_path().c_str()), 0);

    // A data folder reached through a link is followed.
    const fs::path linked = scratch_.path() / "linked";
    fs::create_directory_symlink(data_, linked);
    env_.set("QUENDAL_APP_DIR", linked.string());
    EXPECT_EQ(call(), "done");
    // One request in all: each refusal came before anything was sent.
    EXPECT_TRUE(server.requests().size() == 1u);
}

TEST_F(SessionCall, MissingOrEmptyPiecesSayQuendalIsNotRunning) {
    // Nothing served at all.
    EXPECT_EQ(call(), std::unexpected(not_running));
    auto &server = serve_reply(R"({"ok":"done"})");

    // Trimmed, this leaves an empty token, which has its own text; a token that is not UTF-8 or a
    // missing file counts as not running.
    write_file(server.token_path(), " \n\t ");
    EXPECT_EQ(call(), std::unexpected(std::string(
                          "quendal's session token file is empty; restart quendal and try again")));
    write_file(server.token_path(), "\xFF\xFE");
    EXPECT_EQ(call(), std::unexpected(not_running));
    fs::remove(server.token_path());
    EXPECT_EQ(call(), std::unexpected(not_running));
    server.set_token("abc");

    // No socket, then a socket nobody listens on.
    const fs::path real = scratch_.path() / "real.sock";
    ASSERT_EQ(::rename(server.socket_path().c_str(), real.c_str()), 0);
    EXPECT_EQ(call(), std::unexpected(not_running));
    // Bound but never set to listen, so the file is a real socket and connecting to it is refused.
    // The rename above freed the path, which bind needs because it fails on an existing file; the
    // 0600 mode lets it pass the permission check.
    const int unheard = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, server.socket_path().c_str());
    ASSERT_EQ(::bind(unheard, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    ::chmod(server.socket_path().c_str(), 0600);
    EXPECT_EQ(call(), std::unexpected(not_running));
    ::close(unheard);
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(SessionCall, TheDataFolderIsFoundFromTheEnvironment) {
    const fs::path home = scratch_.path() / "home";
    const fs::path xdg = scratch_.path() / "xdg";
    struct Case {
        std::optional<std::string> app_dir, home, xdg;
        std::optional<fs::path> folder;
    };
    // An empty QUENDAL_APP_DIR or XDG_DATA_HOME counts as unset. HOME must be set even when
    // XDG_DATA_HOME could give the folder, as the row with xdg alone yields none; an empty HOME is
    // accepted and leaves a relative path.
    const std::vector<Case> cases = {
        {data_.string(), std::nullopt, std::nullopt, data_},
        {"", home.string(), std::nullopt, home / ".local/share" / QUENDAL_APP_ID},
        {std::nullopt, home.string(), "", home / ".local/share" / QUENDAL_APP_ID},
        {std::nullopt, home.string(), xdg.string(), xdg / QUENDAL_APP_ID},
        {std::nullopt, "", std::nullopt, fs::path(".local/share") / QUENDAL_APP_ID},
        {std::nullopt, std::nullopt, xdg.string(), std::nullopt},
        {"", std::nullopt, std::nullopt, std::nullopt},
    };
    // The variables stay as the last row leaves them, and that row has no data folder, which the
    // call after the loop relies on.
    for (const auto &c : cases) {
        env_.set("QUENDAL_APP_DIR", c.app_dir);
        env_.set("HOME", c.home);
        env_.set("XDG_DATA_HOME", c.xdg);
        EXPECT_EQ(app::unix::data_folder(), c.folder) << c.folder.value_or("none");
    }
    // Without a data folder the call says quendal is not running.
    EXPECT_EQ(call(), std::unexpected(not_running));
}

TEST_F(SessionCall, ASilentServerRunsOutTheReadLimitOfTheTool) {
    // No value keeps the connection open without an answer, unlike an empty string, which closes
    // it.
    auto &server = serve([](const std::string &) { return std::optional<std::string>(); });
    // The first limit applies to quendal_post, the second to quendal_wait: 200 ms is told as 0.2
    // seconds and 400 ms as 0.4.
    const app::unix::TimeLimits limits{200ms, 400ms, 15s};
    EXPECT_EQ(call("quendal_post", json::object(), limits),
              std::unexpected(std::string("quendal did not answer within 0.2 seconds; try again")));
    EXPECT_EQ(call("quendal_wait", json::object(), limits),
              std::unexpected(std::string("quendal did not answer within 0.4 seconds; try again")));
    // One request for each call: a timeout is not retried.
    EXPECT_EQ(server.requests().size(), 2u);
}

TEST(SessionCallParts, TimeoutTextsNameTheLimitInSeconds) {
    const struct {
        std::chrono::milliseconds limit;
        // Zeros at the end are dropped: 1500 ms gives 1.5 and not 1.500, while 1005 ms keeps its
        // inner zeros as 1.005.
        const char *seconds;
    } cases[] = {{15s, "15"}, {70s, "70"}, {1500ms, "1.5"}, {250ms, "0.25"}, {1005ms, "1.005"}};
    for (const auto &c : cases)
        EXPECT_EQ(app::unix::timeout_text(c.limit), std::string("quendal did not answer within ") +
                                                        c.seconds + " seconds; try again");
}

TEST_F(SessionCall, AServerThatClosesWithoutAnsweringIsNamed) {
    serve([](const std::string &) { return std::string(); });
    EXPECT_EQ(call(), std::unexpected(std::string(
                          "quendal closed the connection before answering; is it still running?")));
    // A final line without its newline still counts.
    serve([](const std::string &) { return std::string(R"({"ok":"unended"})"); });
    EXPECT_EQ(call(), "unended");
    // Sends a lone newline: an empty line is an answer, though not valid JSON, and so differs from
    // a close without one.
    serve_reply("");
    EXPECT_EQ(call(), std::unexpected(std::string(
                          "quendal sent an answer the session tool does not understand")));
}

TEST(SessionCallParts, TextsOfValuesAndErrors) {
    EXPECT_EQ(app::unix::value_to_text(json("done")), "done");
    EXPECT_EQ(app::unix::value_to_text(json::parse("[1,\"a\"]")), "[1,\"a\"]");
    // A socket read that runs out its receive timeout reports EAGAIN on Linux, so this code counts
    // as a timeout beside timed_out.
    EXPECT_TRUE(
        app::unix::is_timeout(std::make_error_code(std::errc::resource_unavailable_try_again)));
    EXPECT_TRUE(app::unix::is_timeout(std::make_error_code(std::errc::timed_out)));
    EXPECT_FALSE(app::unix::is_timeout(std::make_error_code(std::errc::connection_reset)));
    EXPECT_EQ(app::unix::socket_error(std::make_error_code(std::errc::broken_pipe)),
              "quendal session socket: Broken pipe");
}

} // namespace
