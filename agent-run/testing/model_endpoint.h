// A stand-in model endpoint on 127.0.0.1 for tests that run the real agent host: the Messages
// API streamed as server-sent events from a per-test script, the Claude API's model list, an
// Ollama-style tag list and HEAD /api/hello, plain HTTP or HTTPS, every request recorded.
// What it answers is written in agent-run/testing/README.md.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace agent_testing {

// Token counts reported for one scripted message: the input and cache counts in message_start,
// the output count in message_delta.
struct Usage {
    std::uint64_t input_tokens = 11;
    std::uint64_t output_tokens = 7;
    std::uint64_t cache_read_input_tokens = 0;
    std::uint64_t cache_creation_input_tokens = 0;
};

// One content block of a scripted message.
struct Block {
    enum class Kind { Text, ToolUse };
    Kind kind = Kind::Text;
    std::string text;     // Text: the text, sent as one text_delta
    std::string name;     // ToolUse: the tool's name as the host offered it (mcp__{server}__{tool})
    nlohmann::json input; // ToolUse: the tool's input, sent as one input_json_delta

    static Block text_block(std::string text);
    static Block tool_use_block(std::string name, nlohmann::json input);
};

struct Request;

// The answer to one POST /v1/messages.
struct Reply {
    enum class Kind { Message, HttpError, Drop, Cut };
    Kind kind = Kind::Message;
    std::vector<Block> blocks; // Message
    Usage usage;               // Message
    unsigned status = 0;       // HttpError: the HTTP status
    std::string error_type;    // HttpError: "error"."type" of the JSON body
    std::string error_text;    // HttpError: "error"."message" of the JSON body
    bool hold = false;         // answered only when the test releases it (or the endpoint stops)
    bool repeat = false;       // answers every later request too; the script ends with it
    // When set, the reply is made from the request it answers (after any hold), as a model that
    // reads a tool's result and answers with it.
    std::function<Reply(const Request &)> make;

    // A message of one text block, stop reason "end_turn".
    static Reply text(std::string text, Usage usage = {});
    // A message of one tool_use block, stop reason "tool_use".
    static Reply tool_use(std::string name, nlohmann::json input, Usage usage = {});
    // A message of the given blocks; stop reason "tool_use" when one of them is a tool use.
    static Reply message(std::vector<Block> blocks, Usage usage = {});
    // An HTTP error with the Messages API's JSON error body.
    static Reply http_error(unsigned status, std::string error_type, std::string text);
    // The connection is closed after the request was read, without an answer.
    static Reply drop();
    // A 200 whose body breaks off: the head promises the whole message, the connection is
    // closed after its first two stream events (message_start and ping), or after half of the
    // JSON body when the request asked for no stream.
    static Reply cut();
    // The reply `make` gives for the request it answers.
    static Reply from_request(std::function<Reply(const Request &)> make);

    Reply held() &&;
    Reply every() &&;
};

// One request as the endpoint read it.
struct Request {
    std::string method;
    std::string target; // path and query, as sent
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    nlohmann::json parsed; // the body parsed as JSON; null when it is not JSON

    // The value of the first header of this name (compared without letter case), or empty.
    std::string header(std::string_view name) const;
    // The path without the query.
    std::string path() const;
    // For a Messages request: the texts of the "system" blocks (or the string), joined by "\n".
    std::string system_text() const;
    // For a Messages request: every text of the messages' content (strings, text blocks and
    // the texts inside tool_result blocks), joined by "\n".
    std::string message_text() const;
    // For a Messages request: the names of the tools offered, in order.
    std::vector<std::string> tool_names() const;
    // For a Messages request: the tool_result blocks of its messages, in order.
    std::vector<nlohmann::json> tool_results() const;
};

class ModelEndpoint {
public:
    struct Options {
        // HTTPS with this certificate chain and key (PEM files); plain HTTP when absent.
        std::optional<std::filesystem::path> certificate;
        std::optional<std::filesystem::path> key;
    };

    // Listens on a free port of 127.0.0.1 and serves until dropped. port() is 0 when it could
    // not listen; failure() then says why.
    explicit ModelEndpoint(Options options = {});
    // Releases held requests, closes every connection and joins the endpoint's threads.
    ~ModelEndpoint();
    ModelEndpoint(const ModelEndpoint &) = delete;
    ModelEndpoint &operator=(const ModelEndpoint &) = delete;

    std::uint16_t port() const { return port_; }
    const std::string &failure() const { return failure_; }
    // "http://127.0.0.1:{port}" or "https://127.0.0.1:{port}".
    std::string base_url() const;

    // Appends replies to the script; each POST /v1/messages takes the next one. After the last
    // (unless it repeats), requests get a 400 that says the script ran out.
    void script(std::vector<Reply> replies);
    // The status and body of GET /v1/models and GET /api/tags (JSON bodies).
    void set_model_list(unsigned status, std::string body);
    void set_tag_list(unsigned status, std::string body);
    // Requests must carry this key, as "x-api-key" or as "Authorization: Bearer"; others get
    // a 401 authentication_error. Empty (the default) accepts any key or none.
    void require_key(std::string key);

    // Every request read so far, in the order they arrived.
    std::vector<Request> requests() const;
    // The POST /v1/messages requests so far.
    std::vector<Request> message_requests() const;
    // Waits until `ready` holds for the recorded requests, at most `limit`; false on time-out.
    bool wait_until(const std::function<bool(const std::vector<Request> &)> &ready,
                    std::chrono::milliseconds limit) const;
    // Waits until a request is held, at most `limit`; false on time-out.
    bool wait_for_held(std::chrono::milliseconds limit) const;
    // Lets every request held now go on with its reply.
    void release();

private:
    struct Connection;
    struct Tls;
    void accept_loop();
    void serve(std::shared_ptr<Connection> connection);
    template <class Stream> void serve_stream(Stream &stream);
    // What the endpoint answers to one request; none means drop the connection.
    struct Answer {
        unsigned status = 200;
        std::string content_type;
        std::string body;
        bool drop = false;
        std::size_t cut = 0; // when not 0: only this many bytes of the body are sent
    };
    Answer answer(const Request &request);
    Answer answer_messages(const Request &request);

    Options options_;
    std::unique_ptr<Tls> tls_;
    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    std::string failure_;
    std::thread accept_thread_;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool stopping_ = false;
    std::deque<Reply> script_;
    std::optional<Reply> repeating_;
    std::size_t messages_seen_ = 0;
    std::size_t held_ = 0;
    std::uint64_t release_round_ = 0;
    std::pair<unsigned, std::string> model_list_;
    std::pair<unsigned, std::string> tag_list_;
    std::string required_key_;
    std::vector<Request> requests_;
    std::vector<std::shared_ptr<Connection>> connections_;
};

} // namespace agent_testing
