/*
 * Plays the server side of the Messages API on a loopback port, over HTTP or HTTPS, and answers
 * from a script of replies. A test builds replies with the Reply makers, queues them with script()
 * and afterwards inspects what arrived through the Request helpers. The accept thread starts a
 * thread per connection, which reads a request, records it, asks answer() what to send and writes
 * that, until the connection ends. The script, recorded requests, connection list and hold
 * counters are shared by these threads and the test under mutex_. Waiters sleep on changed_, which
 * is notified when a request arrives, a reply is held, a release happens or the endpoint stops.
 */
#include "agent-run/testing/model_endpoint.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace agent_testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using json = nlohmann::json;

Block Block::text_block(std::string text) {
    Block b;
    b.kind = Kind::Text;
    b.text = std::move(text);
    return b;
}

Block Block::tool_use_block(std::string name, json input) {
    Block b;
    b.kind = Kind::ToolUse;
    b.name = std::move(name);
    b.input = std::move(input);
    return b;
}

Reply Reply::text(std::string text, Usage usage) {
    return message({Block::text_block(std::move(text))}, usage);
}

Reply Reply::tool_use(std::string name, json input, Usage usage) {
    return message({Block::tool_use_block(std::move(name), std::move(input))}, usage);
}

Reply Reply::message(std::vector<Block> blocks, Usage usage) {
    Reply r;
    r.kind = Kind::Message;
    r.blocks = std::move(blocks);
    r.usage = usage;
    return r;
}

Reply Reply::http_error(unsigned status, std::string error_type, std::string text) {
    Reply r;
    r.kind = Kind::HttpError;
    r.status = status;
    r.error_type = std::move(error_type);
    r.error_text = std::move(text);
    return r;
}

Reply Reply::drop() {
    Reply r;
    r.kind = Kind::Drop;
    return r;
}

// Built as an ordinary text message, so answer_messages() renders a complete body first and then
// picks the point where sending stops.
Reply Reply::cut() {
    Reply r = text("never finished");
    r.kind = Kind::Cut;
    return r;
}

// `make` runs in answer_messages() when the request is served, and the reply it returns replaces
// this one. Hold and repeat are read before that, so they must be set on this outer reply; on the
// returned one they have no effect.
Reply Reply::from_request(std::function<Reply(const Request &)> make) {
    Reply r;
    r.make = std::move(make);
    return r;
}

// Callable on a temporary, so it chains onto a maker, as in Reply::text("hi").held(). The flag
// makes answer_messages() park the request until release() or the end of the endpoint.
Reply Reply::held() && {
    hold = true;
    return std::move(*this);
}

// Once this reply is taken from the script, it also answers the later requests that find the
// script empty. Replies queued behind it at that moment are discarded.
Reply Reply::every() && {
    repeat = true;
    return std::move(*this);
}

namespace {

bool same_letters(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // The cast keeps bytes above 127 from reaching tolower as negative values, for
               // which its behaviour is undefined.
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// Appends the texts found in one message's "content" (a string or a list of blocks).
void collect_texts(const json &content, std::string &out) {
    auto add = [&out](const std::string &text) {
        // The newline goes between texts, not after them: "a" and "b" become "a\nb". Since `out`
        // is shared with the recursive calls, this also holds across blocks and messages.
        if (!out.empty())
            out += '\n';
        out += text;
    };
    if (content.is_string()) {
        add(content.get<std::string>());
        return;
    }
    if (!content.is_array())
        return;
    for (const auto &block : content) {
        if (!block.is_object())
            continue;
        // Other kinds of block, such as tool_use, add nothing. A tool_result nests its own
        // content, again a string or a list, hence the recursion.
        if (block.value("type", "") == "text" && block.contains("text") &&
            block["text"].is_string())
            add(block["text"].get<std::string>());
        else if (block.value("type", "") == "tool_result" && block.contains("content"))
            collect_texts(block["content"], out);
    }
}

std::string error_body(std::string_view type, std::string_view message) {
    return json{{"type", "error"}, {"error", {{"type", type}, {"message", message}}}}.dump();
}

// An empty line ends an event, so the data must not contain a raw line break. dump() without an
// indent gives one line and escapes line breaks inside strings.
std::string sse_event(std::string_view name, const json &data) {
    std::string out = "event: ";
    out += name;
    out += "\ndata: ";
    out += data.dump();
    out += "\n\n";
    return out;
}

// Decides the stop reason: one tool_use block among several texts is enough for "tool_use" instead
// of "end_turn", which tells the client to run the tool and send its result.
bool has_tool_use(const Reply &reply) {
    return std::any_of(reply.blocks.begin(), reply.blocks.end(),
                       [](const Block &b) { return b.kind == Block::Kind::ToolUse; });
}

json content_of(const Block &block, const std::string &tool_id) {
    if (block.kind == Block::Kind::Text)
        return {{"type", "text"}, {"text", block.text}};
    return {{"type", "tool_use"}, {"id", tool_id}, {"name", block.name}, {"input", block.input}};
}

// The server-sent events of one scripted message, as the Messages API streams them.
std::string stream_of(const Reply &reply, const std::string &id, const json &model) {
    // The input and cache counts go out in message_start, with 1 as a provisional output count;
    // the scripted output count follows in message_delta.
    const Usage &u = reply.usage;
    std::string out = sse_event(
        "message_start", {{"type", "message_start"},
                          {"message",
                           {{"id", id},
                            {"type", "message"},
                            {"role", "assistant"},
                            {"model", model},
                            {"content", json::array()},
                            {"stop_reason", nullptr},
                            {"stop_sequence", nullptr},
                            {"usage",
                             {{"input_tokens", u.input_tokens},
                              {"output_tokens", 1},
                              {"cache_read_input_tokens", u.cache_read_input_tokens},
                              {"cache_creation_input_tokens", u.cache_creation_input_tokens}}}}}});
    out += sse_event("ping", {{"type", "ping"}});
    for (std::size_t i = 0; i < reply.blocks.size(); ++i) {
        const Block &block = reply.blocks[i];
        // Built from the message id and the block's index, so two tool calls in one message
        // differ: for request 3, block 0 gets "toolu_msg_stand_in_3_0". body_of() uses the same
        // form.
        const std::string tool_id = "toolu_" + id + "_" + std::to_string(i);
        json start = content_of(block, tool_id);
        json delta;
        // A block opens empty and its whole content follows in a single delta. A client appends
        // deltas to what the start event gave, so content left in the start would be counted
        // twice.
        if (block.kind == Block::Kind::Text) {
            start["text"] = "";
            delta = {{"type", "text_delta"}, {"text", block.text}};
        } else {
            // The input travels as JSON text inside a string: {"a":1} opens as {} and its delta
            // carries the characters {"a":1}, which the client parses once the block stops.
            start["input"] = json::object();
            delta = {{"type", "input_json_delta"}, {"partial_json", block.input.dump()}};
        }
        out += sse_event("content_block_start",
                         {{"type", "content_block_start"}, {"index", i}, {"content_block", start}});
        out += sse_event("content_block_delta",
                         {{"type", "content_block_delta"}, {"index", i}, {"delta", delta}});
        out += sse_event("content_block_stop", {{"type", "content_block_stop"}, {"index", i}});
    }
    out += sse_event("message_delta",
                     {{"type", "message_delta"},
                      {"delta",
                       {{"stop_reason", has_tool_use(reply) ? "tool_use" : "end_turn"},
                        {"stop_sequence", nullptr}}},
                      {"usage", {{"output_tokens", u.output_tokens}}}});
    out += sse_event("message_stop", {{"type", "message_stop"}});
    return out;
}

// The same message as one JSON body, for a request that did not ask for a stream.
std::string body_of(const Reply &reply, const std::string &id, const json &model) {
    json content = json::array();
    for (std::size_t i = 0; i < reply.blocks.size(); ++i)
        content.push_back(content_of(reply.blocks[i], "toolu_" + id + "_" + std::to_string(i)));
    const Usage &u = reply.usage;
    return json{{"id", id},
                {"type", "message"},
                {"role", "assistant"},
                {"model", model},
                {"content", content},
                {"stop_reason", has_tool_use(reply) ? "tool_use" : "end_turn"},
                {"stop_sequence", nullptr},
                {"usage",
                 {{"input_tokens", u.input_tokens},
                  {"output_tokens", u.output_tokens},
                  {"cache_read_input_tokens", u.cache_read_input_tokens},
                  {"cache_creation_input_tokens", u.cache_creation_input_tokens}}}}
        .dump();
}

} // namespace

// Names match in any letter case and the first match wins. A missing header and an empty one both
// give an empty string.
std::string Request::header(std::string_view name) const {
    for (const auto &[n, v] : headers)
        if (same_letters(n, name))
            return v;
    return {};
}

// "/v1/messages?beta=true" gives "/v1/messages". Without a '?', find returns npos and the whole
// target is kept.
std::string Request::path() const {
    return target.substr(0, target.find('?'));
}

// Takes "system" as a plain string or as a list of text blocks. A body that was not JSON was
// stored as null and gives an empty text.
std::string Request::system_text() const {
    std::string out;
    if (parsed.is_object() && parsed.contains("system"))
        collect_texts(parsed["system"], out);
    return out;
}

// Joins the texts of the messages of every role in request order, including the texts inside tool
// results.
std::string Request::message_text() const {
    std::string out;
    if (!parsed.is_object() || !parsed.contains("messages") || !parsed["messages"].is_array())
        return out;
    for (const auto &m : parsed["messages"])
        if (m.is_object() && m.contains("content"))
            collect_texts(m["content"], out);
    return out;
}

// Keeps the order of the request; entries without a string "name" are skipped.
std::vector<std::string> Request::tool_names() const {
    std::vector<std::string> out;
    if (!parsed.is_object() || !parsed.contains("tools") || !parsed["tools"].is_array())
        return out;
    for (const auto &t : parsed["tools"])
        if (t.is_object() && t.contains("name") && t["name"].is_string())
            out.push_back(t["name"].get<std::string>());
    return out;
}

// Returns whole blocks, so a caller can also check fields next to the content, such as the id of
// the call they answer. A message whose content is a plain string cannot hold any.
std::vector<json> Request::tool_results() const {
    std::vector<json> out;
    if (!parsed.is_object() || !parsed.contains("messages") || !parsed["messages"].is_array())
        return out;
    for (const auto &m : parsed["messages"])
        if (m.is_object() && m.contains("content") && m["content"].is_array())
            for (const auto &block : m["content"])
                if (block.is_object() && block.value("type", "") == "tool_result")
                    out.push_back(block);
    return out;
}

// Made only when a certificate and key are given. A null tls_ therefore means plain HTTP, which
// base_url() and serve() both go by.
struct ModelEndpoint::Tls {
    asio::ssl::context context{asio::ssl::context::tls_server};
};

// Owns the descriptor and the thread serving it. Whoever retires it, accept_loop() or the
// destructor, joins the thread before closing the descriptor, so the number cannot be reused while
// the thread still works with it.
struct ModelEndpoint::Connection {
    int fd = -1;
    std::thread thread;
    bool done = false; // its thread has served it (under mutex_)
};

// On failure it leaves failure_ set and returns before the accept thread exists, so nothing is
// served.
ModelEndpoint::ModelEndpoint(Options options) : options_(std::move(options)) {
    model_list_ = {200, json{{"data",
                              {{{"type", "model"},
                                {"id", "claude-stand-in-1"},
                                {"display_name", "Stand-in 1"},
                                {"created_at", "2026-01-01T00:00:00Z"}}}},
                             {"has_more", false},
                             {"first_id", "claude-stand-in-1"},
                             {"last_id", "claude-stand-in-1"}}
                            .dump()};
    tag_list_ = {200, json{{"models",
                            {{{"name", "stand-in:latest"},
                              {"model", "stand-in:latest"},
                              {"size", 1},
                              {"digest", "0"}}}}}
                          .dump()};
    // Either option asks for HTTPS, so one without the other is an error and not a silent fall
    // back to HTTP.
    if (options_.certificate || options_.key) {
        if (!options_.certificate || !options_.key) {
            failure_ = "HTTPS needs both a certificate and a key";
            return;
        }
        tls_ = std::make_unique<Tls>();
        boost::system::error_code ec;
        // The key is tried only when the certificate loaded, so `ec` keeps the first error for the
        // message.
        tls_->context.use_certificate_chain_file(options_.certificate->string(), ec);
        if (!ec)
            tls_->context.use_private_key_file(options_.key->string(), asio::ssl::context::pem, ec);
        if (ec) {
            failure_ = "the certificate or key could not be loaded: " + ec.message();
            return;
        }
    }
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose a free port, so endpoints running side by side do not collide;
    // getsockname then reads the chosen number back into `addr`.
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    // The order matters: each call needs the one before it, and the chain stops at the first that
    // fails, leaving its errno for the message. That message is built before close, which could
    // overwrite errno.
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) ||
        ::listen(listen_fd_, 64) ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&addr), &len)) {
        failure_ = std::string("cannot listen on 127.0.0.1: ") + std::strerror(errno);
        if (listen_fd_ >= 0)
            ::close(listen_fd_);
        listen_fd_ = -1;
        return;
    }
    port_ = ntohs(addr.sin_port);
    // Started last, since the thread reads the listening descriptor and the TLS context. The
    // socket already listens, so a client connecting before the first accept waits in the backlog.
    accept_thread_ = std::thread([this] { accept_loop(); });
}

ModelEndpoint::~ModelEndpoint() {
    std::vector<std::shared_ptr<Connection>> connections;
    {
        std::lock_guard lock(mutex_);
        // Set under mutex_, which accept_loop() takes after each accept: a connection is either in
        // the list already and shut down here, or is closed by the loop when it sees the flag.
        stopping_ = true;
        connections = connections_;
        // Wakes a blocked accept, and every read of a connection.
        if (listen_fd_ >= 0)
            ::shutdown(listen_fd_, SHUT_RDWR);
        for (const auto &c : connections)
            ::shutdown(c->fd, SHUT_RDWR);
    }
    // Wakes requests parked on a held reply, which no socket shutdown would reach; they see
    // stopping_ and drop their connection.
    changed_.notify_all();
    if (accept_thread_.joinable())
        accept_thread_.join();
    {
        // The accept thread has ended, so the list can no longer change. The joins below run
        // without mutex_, because each connection thread takes it to set `done` and would
        // otherwise never finish.
        std::lock_guard lock(mutex_);
        connections = connections_;
    }
    for (const auto &c : connections) {
        if (c->thread.joinable())
            c->thread.join();
        ::close(c->fd);
    }
    if (listen_fd_ >= 0)
        ::close(listen_fd_);
}

std::string ModelEndpoint::base_url() const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

// Appends to what is still queued. Replies added while a repeating one is in force go first, and
// the repeating one resumes when they run out.
void ModelEndpoint::script(std::vector<Reply> replies) {
    std::lock_guard lock(mutex_);
    for (auto &r : replies)
        script_.push_back(std::move(r));
}

void ModelEndpoint::set_model_list(unsigned status, std::string body) {
    std::lock_guard lock(mutex_);
    model_list_ = {status, std::move(body)};
}

void ModelEndpoint::set_tag_list(unsigned status, std::string body) {
    std::lock_guard lock(mutex_);
    tag_list_ = {status, std::move(body)};
}

// An empty key turns the check off.
void ModelEndpoint::require_key(std::string key) {
    std::lock_guard lock(mutex_);
    required_key_ = std::move(key);
}

// Returns a copy, so the caller can read it while connection threads go on recording.
std::vector<Request> ModelEndpoint::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::vector<Request> ModelEndpoint::message_requests() const {
    std::vector<Request> out;
    // The loop runs over the copy from requests(), so moving out of it leaves the recorded
    // requests intact. The exact path leaves out "/v1/messages/count_tokens".
    for (auto &r : requests())
        if (r.method == "POST" && r.path() == "/v1/messages")
            out.push_back(std::move(r));
    return out;
}

bool ModelEndpoint::wait_until(const std::function<bool(const std::vector<Request> &)> &ready,
                               std::chrono::milliseconds limit) const {
    // `ready` is tested at once, so requests that came earlier count, and again after each
    // notification. It runs with mutex_ held and must not call endpoint methods that lock it, such
    // as requests(); it should use its argument.
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return ready(requests_); });
}

bool ModelEndpoint::wait_for_held(std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return held_ > 0; });
}

void ModelEndpoint::release() {
    {
        std::lock_guard lock(mutex_);
        // Lets go the replies held at this moment. With none held it has no lasting effect, as a
        // later hold waits for the next round; call wait_for_held() first to be sure one is
        // parked.
        ++release_round_;
    }
    changed_.notify_all();
}

void ModelEndpoint::accept_loop() {
    for (;;) {
        // Blocks without mutex_, so requests are served meanwhile. The lock is taken after it
        // returns, to read stopping_ and change the list.
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        std::lock_guard lock(mutex_);
        if (stopping_) {
            if (fd >= 0)
                ::close(fd);
            return;
        }
        if (fd < 0) {
            // An interrupted call or a client that gave up before being accepted says nothing
            // about the listener, so the loop goes on; other errors end it.
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            return;
        }
        // Connections served to their end are joined and closed now, not only when the endpoint
        // is dropped: a process that keeps its endpoint to the end leaves no thread unjoined.
        std::erase_if(connections_, [](const std::shared_ptr<Connection> &c) {
            if (!c->done)
                return false;
            // Joining under mutex_ cannot deadlock here: `done` is set as the thread's last act
            // under that lock, so once it is seen true the thread needs the lock no more.
            c->thread.join();
            ::close(c->fd);
            return true;
        });
        auto connection = std::make_shared<Connection>();
        connection->fd = fd;
        connections_.push_back(connection);
        // mutex_ is still held while the thread member is assigned, and the new thread needs it to
        // set `done`, so a finished connection always has a joinable thread. The captured
        // shared_ptr keeps the connection alive while it is served.
        connection->thread = std::thread([this, connection] {
            serve(connection);
            std::lock_guard done(mutex_);
            connection->done = true;
        });
    }
}

void ModelEndpoint::serve(std::shared_ptr<Connection> connection) {
    // The calls on the socket are synchronous, so this context is never run; the socket just needs
    // one to exist.
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    boost::system::error_code ec;
    socket.assign(asio::ip::tcp::v4(), connection->fd, ec);
    if (ec)
        return;
    if (tls_) {
        // Wraps the socket by reference, so after the TLS stream is gone the plain socket can
        // still be shut down and released below.
        asio::ssl::stream<asio::ip::tcp::socket &> stream(socket, tls_->context);
        stream.handshake(asio::ssl::stream_base::server, ec);
        if (!ec)
            serve_stream(stream);
    } else {
        serve_stream(socket);
    }
    // The descriptor stays open until the endpoint is dropped, so that a shutdown from the
    // destructor never reaches a number the system has given to something else.
    socket.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    // Gives the descriptor back unclosed. Otherwise the socket's destructor would close it, and
    // the endpoint would close the same number a second time.
    socket.release(ec);
}

template <class Stream> void ModelEndpoint::serve_stream(Stream &stream) {
    // Lives outside the loop because a read can take in bytes of the next request, which the next
    // round must find. The parser is new each round, as it handles one message.
    beast::flat_buffer buffer;
    for (;;) {
        http::request_parser<http::string_body> parser;
        // 64 MiB, or 67108864 bytes. Beast's default for requests is 1 MiB, which a long
        // conversation with its tool list can exceed.
        parser.body_limit(64u << 20);
        boost::system::error_code ec;
        http::read(stream, buffer, parser, ec);
        if (ec)
            return;
        auto &req = parser.get();
        Request request;
        request.method = std::string(req.method_string());
        request.target = std::string(req.target());
        for (const auto &field : req)
            request.headers.emplace_back(std::string(field.name_string()),
                                         std::string(field.value()));
        request.body = req.body();
        // Parses without exceptions: a body that is not JSON, an empty one included, ends up as
        // null, and the Request helpers then return empty results.
        request.parsed = json::parse(request.body, nullptr, false);
        if (request.parsed.is_discarded())
            request.parsed = nullptr;
        {
            std::lock_guard lock(mutex_);
            // Recorded before the answer is worked out, so a test can see a request whose reply is
            // held, dropped or refused for its key.
            requests_.push_back(request);
        }
        changed_.notify_all();

        Answer a = answer(request);
        if (a.drop)
            return;
        // Announces the full length but sends the first `cut` bytes. serve() then shuts the
        // connection down, so the client sees a body that ends too early. Written by hand because
        // Beast would set the length to match what it sends.
        if (a.cut != 0) {
            const std::string head =
                "HTTP/1.1 " + std::to_string(a.status) + " OK\r\nContent-Type: " + a.content_type +
                "\r\nContent-Length: " + std::to_string(a.body.size()) + "\r\n\r\n";
            asio::write(stream, asio::buffer(head + a.body.substr(0, a.cut)), ec);
            return;
        }
        http::response<http::string_body> res{static_cast<http::status>(a.status), req.version()};
        res.set(http::field::server, "quendal-model-stand-in");
        if (!a.content_type.empty())
            res.set(http::field::content_type, a.content_type);
        res.keep_alive(req.keep_alive());
        // A HEAD response must carry no body, so the text of an answer such as the 404 is left
        // out.
        if (request.method == "HEAD") {
            res.content_length(0);
        } else {
            res.body() = std::move(a.body);
            res.prepare_payload();
        }
        http::write(stream, res, ec);
        if (ec || !res.keep_alive())
            return;
    }
}

ModelEndpoint::Answer ModelEndpoint::answer(const Request &request) {
    const std::string path = request.path();
    if (request.method == "HEAD" && path == "/api/hello")
        return {200, "", "", false};
    if (path.rfind("/v1/", 0) == 0) {
        // Covers every path under /v1/, before any of them is handled, so a refused request uses
        // up no scripted reply. The key is accepted in either header; /api/ paths need none.
        std::string required;
        {
            std::lock_guard lock(mutex_);
            required = required_key_;
        }
        if (!required.empty() && request.header("x-api-key") != required &&
            request.header("authorization") != "Bearer " + required)
            return {401, "application/json",
                    error_body("authentication_error", "invalid x-api-key"), false};
    }
    if (request.method == "GET" && path == "/v1/models") {
        std::lock_guard lock(mutex_);
        return {model_list_.first, "application/json", model_list_.second, false};
    }
    if (request.method == "GET" && path == "/api/tags") {
        std::lock_guard lock(mutex_);
        return {tag_list_.first, "application/json", tag_list_.second, false};
    }
    // A rough count of four body bytes per token: a body of 400 bytes gives 100.
    if (request.method == "POST" && path == "/v1/messages/count_tokens")
        return {200, "application/json", json{{"input_tokens", request.body.size() / 4}}.dump(),
                false};
    if (request.method == "POST" && path == "/v1/messages")
        return answer_messages(request);
    return {404, "application/json",
            error_body("not_found_error",
                       "the stand-in model does not serve " + request.method + " " + path),
            false};
}

ModelEndpoint::Answer ModelEndpoint::answer_messages(const Request &request) {
    std::optional<Reply> reply;
    std::size_t number;
    {
        std::unique_lock lock(mutex_);
        // Counts the message requests that passed the key check, from 1, including those that end
        // up dropped or without a reply. It makes message ids unique and names the request in the
        // 400 error.
        number = ++messages_seen_;
        if (!script_.empty()) {
            // Taken under mutex_, so parallel connections get different replies, in the order they
            // reach this point.
            reply = std::move(script_.front());
            script_.pop_front();
            if (reply->repeat) {
                repeating_ = *reply;
                script_.clear();
            }
        } else if (repeating_) {
            reply = *repeating_;
        }
        if (reply && reply->hold) {
            // Remembers the current round and waits for it to change. If it is 4, release() makes
            // it 5 and wakes this request, while one held afterwards remembers 5 and stays. The
            // wait gives up mutex_, so other requests and release() can proceed.
            const std::uint64_t round = release_round_;
            ++held_;
            changed_.notify_all();
            changed_.wait(lock, [&] { return stopping_ || release_round_ != round; });
            --held_;
            if (stopping_)
                return {0, "", "", true};
        }
    }
    // Runs without mutex_, so the function may call endpoint methods such as requests(). It runs
    // once: a maker inside the returned reply is not called.
    if (reply && reply->make)
        reply = reply->make(request);
    if (!reply)
        return {400, "application/json",
                error_body("invalid_request_error",
                           "the stand-in model has no scripted reply for request " +
                               std::to_string(number)),
                false};
    switch (reply->kind) {
    case Reply::Kind::Drop:
        return {0, "", "", true};
    case Reply::Kind::HttpError:
        return {reply->status, "application/json", error_body(reply->error_type, reply->error_text),
                false};
    case Reply::Kind::Message:
    case Reply::Kind::Cut:
        break;
    }
    const std::string id = "msg_stand_in_" + std::to_string(number);
    // Echoes the model the client asked for, so the answer looks like it came from that model.
    const json model = request.parsed.is_object() && request.parsed.contains("model")
                           ? request.parsed["model"]
                           : json("stand-in");
    const bool stream = request.parsed.is_object() && request.parsed.value("stream", false);
    Answer whole = stream ? Answer{200, "text/event-stream", stream_of(*reply, id, model), false}
                          : Answer{200, "application/json", body_of(*reply, id, model), false};
    if (reply->kind == Reply::Kind::Cut) {
        // A plain body stops halfway. A stream stops after its second event, so message_start and
        // ping arrive whole and no content does; an empty line cannot occur inside an event, which
        // makes the search exact.
        std::size_t at = whole.body.size() / 2;
        if (stream)
            if (auto first = whole.body.find("\n\n"); first != std::string::npos)
                if (auto second = whole.body.find("\n\n", first + 2); second != std::string::npos)
                    at = second + 2;
        // At least 1, because serve_stream() takes a cut of 0 to mean the whole body.
        whole.cut = std::max<std::size_t>(at, 1);
    }
    return whole;
}

} // namespace agent_testing
