// The answers of the update calls over one kind of stream: what updates.cpp plans, written or
// sent as a file. Included only by the units that serve that kind of stream.
#pragma once

#include "relay/src/updates.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <filesystem>
#include <string>

namespace relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

// What an update call is answered with: a status and body, or the file at `file`.
struct UpdateReply {
    http::status status;
    std::string body;
    std::filesystem::path file; // empty: the answer is status and body
};

// {key: text}, as JSON.
std::string text_body(const char *key, std::string text);

// The answer to the update call `req`: a manifest, a refusal, or the file to send.
UpdateReply plan_update_call(const std::optional<std::filesystem::path> &folder,
                             const std::string &origin,
                             const http::request<http::empty_body> &req);

namespace update_stream {

inline constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// A file transfer is dropped when no byte moves for this long.
inline constexpr auto idle_time = std::chrono::seconds(60);

template <class Stream>
asio::awaitable<void> answer(Stream &stream, unsigned version, http::status status,
                             std::string body) {
    http::response<http::string_body> res{status, version};
    if (!body.empty())
        res.set(http::field::content_type, "application/json");
    res.body() = std::move(body);
    res.keep_alive(false);
    res.prepare_payload();
    co_await http::async_write(stream, res, use_tuple);
}

template <class Stream>
asio::awaitable<void> send_file(Stream &stream, unsigned version,
                                const std::filesystem::path &path) {
    beast::error_code ec;
    http::response<http::file_body> res{http::status::ok, version};
    res.body().open(path.c_str(), beast::file_mode::scan, ec);
    if (ec)
        co_return co_await answer(stream, version, http::status::not_found,
                                  text_body("error", "not found"));
    res.set(http::field::content_type, "application/octet-stream");
    res.keep_alive(false);
    res.prepare_payload();
    http::response_serializer<http::file_body> sr{res};
    beast::get_lowest_layer(stream).expires_after(idle_time);
    if (auto [hec, hn] = co_await http::async_write_header(stream, sr, use_tuple); hec)
        co_return;
    while (!sr.is_done()) {
        beast::get_lowest_layer(stream).expires_after(idle_time);
        auto [wec, wn] = co_await http::async_write_some(stream, sr, use_tuple);
        if (wec)
            co_return;
    }
}
} // namespace update_stream

template <class Stream>
asio::awaitable<void> serve_update_call(const std::optional<std::filesystem::path> &folder,
                                        const std::string &origin, Stream &stream,
                                        http::request_parser<http::empty_body> &head) {
    const unsigned version = head.get().version();
    auto reply = plan_update_call(folder, origin, head.get());
    if (reply.file.empty())
        co_return co_await update_stream::answer(stream, version, reply.status, std::move(reply.body));
    co_await update_stream::send_file(stream, version, reply.file);
}

} // namespace relay
