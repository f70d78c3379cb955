// The file calls over one kind of stream: PUT bodies taken into a BodySink, GET bodies sent
// from disk, and the refusals. Included only by the unit that serves that kind of stream.
#pragma once

#include "relay/src/body_sink.h"
#include "relay/src/file_http.h"

#include "core/records/json.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace relay::file_http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

// Errors come back as values instead of exceptions, so the coroutines below go on to their own
// close and unlink calls after a failed transfer.
inline constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// A transfer is dropped when no byte moves for this long.
inline constexpr auto idle_time = std::chrono::seconds(60);
// A stalled transfer (test behaviour) holds its connection this long at most.
inline constexpr auto stall_time = std::chrono::minutes(2);
// The most a download reads from disk and sends in one step; each download holds one buffer of
// this size.
inline constexpr std::size_t chunk_size = 1024 * 1024;
// Room kept free in the read buffer while a refused body is read (Beast reads at most 64 KiB
// at once).
inline constexpr std::size_t read_room = 64 * 1024;

// Milliseconds since the epoch, by the system clock.
std::int64_t now_ms();
// The room and ref of "/files/{room}/{ref}", decoded; for "/blobs/{person}/{blob}" the
// person's blob row key and the blob id. None for any other shape.
std::optional<std::pair<std::string, std::string>> file_segments(std::string_view target);
// k of "bytes={k}-"; none for any other range.
std::optional<std::uint64_t> range_start(std::string_view range);

// prepare_payload takes the Content-Length from the body, so it has to follow the body's
// assignment. The answer announces that the connection closes, and the result of the write is
// dropped because nothing is sent after it.
template <class Stream>
asio::awaitable<void> write_answer(Stream &stream, unsigned version, http::status status,
                                   std::string body) {
    http::response<http::string_body> res{status, version};
    res.set(http::field::content_type, "application/json");
    res.body() = std::move(body);
    res.keep_alive(false);
    res.prepare_payload();
    co_await http::async_write(stream, res, use_tuple);
}

// The callers use the key "error" for something not found and "refused" for the other failures.
template <class Stream>
asio::awaitable<void> write_json(Stream &stream, unsigned version, http::status status,
                                 const char *key, std::string text) {
    ::json::Sorted body = ::json::Sorted::object();
    body[key] = std::move(text);
    co_await write_answer(stream, version, status, ::json::write(body));
}

// Suspends only this coroutine; other connections on the executor go on.
template <class Stream> asio::awaitable<void> wait(Stream &stream, std::chrono::milliseconds ms) {
    asio::steady_timer t(stream.get_executor(), ms);
    co_await t.async_wait(use_tuple);
}

// Reads a body that is not kept (a refused PUT's) to its end.
template <class Stream>
asio::awaitable<void> drain_body(Stream &stream, beast::flat_buffer &buffer,
                                 http::request_parser<http::empty_body> &head) {
    // Carries on from the parsed header with a body type that writes into a caller's buffer. head
    // is moved from here, so whatever a caller still needs from it must be copied out before.
    http::request_parser<http::buffer_body> parser(std::move(head));
    // Beast's default limit for request bodies would end the drain early on a large upload.
    parser.body_limit(boost::none);
    // Beast reads into the spare room of the buffer, at least 512 bytes: a buffer left small by
    // the header would take the body 512 bytes per read.
    buffer.reserve(read_room);
    std::vector<char> scratch(read_room);
    while (!parser.is_done()) {
        // The parser moves data and size forward as it fills them, so both are set afresh for each
        // read. need_buffer only says that scratch is full, which is why it does not end the loop.
        parser.get().body().data = scratch.data();
        parser.get().body().size = scratch.size();
        beast::get_lowest_layer(stream).expires_after(idle_time);
        auto [ec, n] = co_await http::async_read(stream, buffer, parser, use_tuple);
        if (ec && ec != http::error::need_buffer)
            co_return;
    }
}

// Takes the `length` bytes of a PUT body into the part file, read from the socket (after what
// the header's read left in `buffer`) straight into the slots of a BodySink. The SHA-256 of the
// body when all of it came, none when it broke off, stalled or could not be written.
template <class Stream>
asio::awaitable<std::optional<std::vector<std::uint8_t>>>
take_body(Stream &stream, beast::flat_buffer &buffer, std::uint64_t length,
          const std::filesystem::path &part, const std::optional<TransferTest> &test) {
    // O_TRUNC drops what an earlier broken upload may have left under the same name; a PUT starts
    // from byte 0 each time.
    int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        co_return std::nullopt;
    std::optional<std::vector<std::uint8_t>> digest;
    {
        // The inner block ends the sink's life before the descriptor it was given is closed.
        BodySink sink(fd, stream.get_executor());
        std::uint64_t taken = 0;
        bool failure = false;
        while (taken < length && !failure) {
            auto slot = co_await sink.slot();
            if (slot.empty()) {
                failure = true;
                break;
            }
            // Never more than the rest of the body: with 10 bytes left, room is at most 10,
            // whatever the slot's size. Nothing past the announced length is read from the socket.
            const std::size_t room = std::min<std::uint64_t>(slot.size(), length - taken);
            std::size_t filled = 0;
            while (filled < room) {
                std::size_t want = room - filled;
                if (test && test->slow_bytes)
                    want = std::min<std::uint64_t>(want,
                                                   std::max<std::uint64_t>(*test->slow_bytes, 1));
                // With a stall at 1000 and 400 bytes taken, at most 600 more are asked for; at
                // 1000 the result is 0. The inner min keeps the subtraction from wrapping below
                // zero.
                if (test && test->stall)
                    want =
                        std::min<std::uint64_t>(want, *test->stall - std::min(*test->stall, taken));
                // Only the stall setting leads here, since room exceeds filled inside the loop and
                // slow_bytes is raised to at least 1.
                if (want == 0) {
                    co_await wait(stream, stall_time);
                    failure = true;
                    break;
                }
                std::size_t got;
                // The read that brought the header may have brought the start of the body too.
                // Those bytes go first, or the stored file would lack its beginning. After that
                // the socket is read without the HTTP parser, which works because serve_put
                // insists on a Content-Length: such a body is plain bytes with no chunk framing.
                if (buffer.size() > 0) {
                    got =
                        asio::buffer_copy(asio::buffer(slot.data() + filled, want), buffer.data());
                    buffer.consume(got);
                } else {
                    // Set anew before each read, so a slow upload may take as long as it needs
                    // while bytes keep coming.
                    beast::get_lowest_layer(stream).expires_after(idle_time);
                    auto [ec, n] = co_await stream.async_read_some(
                        asio::buffer(slot.data() + filled, want), use_tuple);
                    if (ec) {
                        failure = true;
                        break;
                    }
                    got = n;
                }
                filled += got;
                taken += got;
                if (test && test->slow_bytes && got > 0)
                    co_await wait(stream, test->slow_wait);
            }
            // Reached with the slot filled up to room, so a slot is handed on short only when the
            // body ends in it; the second argument marks that last one.
            if (!failure)
                sink.publish(filled, taken == length);
        }
        // After a failure finish is not awaited and digest stays empty, which serve_put takes as
        // the sign to remove the part file.
        if (!failure)
            digest = co_await sink.finish();
    }
    ::close(fd);
    co_return digest;
}

// Answers with a refusal. The body of a PUT that did not wait for 100 Continue is on its way:
// it is read to its end first, so that closing does not reset the connection before the client
// reads the answer.
template <class Stream>
asio::awaitable<void> refuse(Stream &stream, beast::flat_buffer &buffer,
                             http::request_parser<http::empty_body> &head, http::status status,
                             const char *key, std::string text) {
    // Read before drain_body, which moves the parser out of head.
    const unsigned version = head.get().version();
    if (head.get().method() == http::verb::put && !head.is_done() &&
        !beast::iequals(head.get()[http::field::expect], "100-continue"))
        co_await drain_body(stream, buffer, head);
    co_await write_json(stream, version, status, key, std::move(text));
}

// All checks on the stored row and the length come before 100 Continue, so a client that waits for
// it sends nothing of a body that would be refused. The body then goes to a part file, is compared
// with the announced hash, is renamed to its final path and is marked complete, in that order.
template <class Stream>
asio::awaitable<void> serve_put(FileStore &files, Stream &stream, beast::flat_buffer &buffer,
                                http::request_parser<http::empty_body> &head,
                                const StoredFile &file, const std::optional<TransferTest> &test) {
    const auto &req = head.get();
    const unsigned version = req.version();
    if (file.complete)
        co_return co_await refuse(stream, buffer, head, http::status::conflict, "refused",
                                  "the file is stored already");
    // None when the client sends the body chunked, as such a request carries no Content-Length.
    auto length = head.content_length();
    if (!length)
        co_return co_await refuse(stream, buffer, head, http::status::length_required, "refused",
                                  "a file needs its length");
    if (*length != file.size)
        co_return co_await refuse(stream, buffer, head, http::status::bad_request, "refused",
                                  "the length is not the announced " + std::to_string(file.size) +
                                      " bytes");
    if (beast::iequals(req[http::field::expect], "100-continue")) {
        http::response<http::empty_body> go{http::status::continue_, version};
        auto [ec, n] = co_await http::async_write(stream, go, use_tuple);
        if (ec)
            co_return;
    }
    const auto part = files.part_path(file.id);
    auto taken = co_await take_body(stream, buffer, *length, part, test);
    // No answer is written for a body that did not arrive or could not be stored; the call just
    // ends.
    if (!taken) {
        ::unlink(part.c_str());
        co_return;
    }
    // Compared before the rename, so a body with the wrong hash does not reach the final path.
    if (*taken != file.sha256) {
        ::unlink(part.c_str());
        co_return co_await write_json(stream, version, http::status::bad_request, "refused",
                                      "the body does not match its hash");
    }
    // Within one file system a rename is atomic: the final path shows either no new body or the
    // whole of it.
    if (::rename(part.c_str(), files.body_path(file.id).c_str()) != 0) {
        ::unlink(part.c_str());
        co_return co_await write_json(stream, version, http::status::internal_server_error,
                                      "refused", "the relay could not store the file");
    }
    // Comes last because serve_get goes by this mark: a file is offered only when its body is in
    // place. If the process stops between the rename and this call, the row is still incomplete,
    // so the client can send the file again and the rename replaces the body. If marking fails,
    // the body is removed to match the row.
    if (auto marked = files.mark_complete(file.id); !marked) {
        ::unlink(files.body_path(file.id).c_str());
        co_return co_await write_json(stream, version, http::status::internal_server_error,
                                      "refused",
                                      "the relay's database failed: " + marked.error().text);
    }
    co_await write_answer(stream, version, http::status::ok, R"({"ok":true})");
}

template <class Stream>
asio::awaitable<void> serve_get(FileStore &files, Stream &stream,
                                http::request_parser<http::empty_body> &head,
                                const StoredFile &file, const std::optional<TransferTest> &test) {
    const auto &req = head.get();
    const unsigned version = req.version();
    if (!file.complete)
        co_return co_await write_json(stream, version, http::status::not_found, "error",
                                      "no such file");
    // A range of another form is ignored and the whole file is sent, as HTTP permits.
    std::uint64_t from = 0;
    if (auto range = req.find(http::field::range);
        range != req.end() && !(test && test->ignore_range))
        if (auto k = range_start(range->value()))
            from = *k;
    if (from > 0 && from >= file.size) {
        http::response<http::string_body> res{http::status::range_not_satisfiable, version};
        res.set(http::field::content_range, "bytes */" + std::to_string(file.size));
        res.keep_alive(false);
        res.prepare_payload();
        co_await http::async_write(stream, res, use_tuple);
        co_return;
    }
    int fd = ::open(files.body_path(file.id).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        co_return co_await write_json(stream, version, http::status::internal_server_error,
                                      "refused", "the relay lost the file's body");
    // "bytes=0-" leaves from at 0 and so gets 200 with the whole file.
    http::response<http::empty_body> res{
        from > 0 ? http::status::partial_content : http::status::ok, version};
    res.set(http::field::content_type, "application/octet-stream");
    // The last position is inclusive: for 1000 bytes from 400 the header reads "bytes
    // 400-999/1000" and the length is 600. from is below the size here, so neither subtraction can
    // wrap.
    if (from > 0)
        res.set(http::field::content_range, "bytes " + std::to_string(from) + "-" +
                                                std::to_string(file.size - 1) + "/" +
                                                std::to_string(file.size));
    res.content_length(file.size - from);
    res.keep_alive(false);
    // The header goes out alone, through an empty body type, and the file's bytes follow as raw
    // writes. That is why the length is set by hand above: prepare_payload would derive it from
    // the empty body.
    http::response_serializer<http::empty_body> sr(res);
    beast::get_lowest_layer(stream).expires_after(idle_time);
    auto [hec, hn] = co_await http::async_write_header(stream, sr, use_tuple);
    if (hec) {
        ::close(fd);
        co_return;
    }
    std::vector<char> chunk(chunk_size);
    std::uint64_t at = from, sent = 0;
    // The status is sent already, so an error from here on can only end the loop; the client
    // notices it by getting fewer bytes than the announced length.
    while (at < file.size) {
        std::size_t want = std::min<std::uint64_t>(chunk.size(), file.size - at);
        if (test && test->slow_bytes)
            want = std::min<std::uint64_t>(want, std::max<std::uint64_t>(*test->slow_bytes, 1));
        // Counted in bytes sent by this answer, not in file positions: with a cut at 1000, a
        // download resumed from 5000 ends at 6000.
        if (test && test->cut)
            want = std::min<std::uint64_t>(want, *test->cut - std::min(*test->cut, sent));
        if (test && test->stall)
            want = std::min<std::uint64_t>(want, *test->stall - std::min(*test->stall, sent));
        // A stall holds the connection open before giving up, a cut gives up at once.
        if (want == 0) {
            if (test && test->stall && sent >= *test->stall)
                co_await wait(stream, stall_time);
            break; // cut: the connection closes with the body unfinished
        }
        // Reads at an explicit position, so a short read needs no special care: at moves on by
        // what was read and the next round continues there.
        auto n = ::pread(fd, chunk.data(), want, static_cast<off_t>(at));
        if (n < 0 && errno == EINTR)
            continue;
        // Zero means that the file on disk is shorter than its row says; without this break the
        // loop would read nothing forever.
        if (n <= 0)
            break;
        beast::get_lowest_layer(stream).expires_after(idle_time);
        // async_write finishes only when the whole chunk is sent or an error occurs, so w is not
        // needed to advance.
        auto [ec, w] = co_await asio::async_write(
            stream, asio::buffer(chunk.data(), static_cast<std::size_t>(n)), use_tuple);
        if (ec)
            break;
        at += static_cast<std::uint64_t>(n);
        sent += static_cast<std::uint64_t>(n);
        if (test && test->slow_bytes)
            co_await wait(stream, test->slow_wait);
    }
    ::close(fd);
}

} // namespace relay::file_http

namespace relay {

// The checks run from protocol version over path and method to the token, and only then is the
// file's own state looked at. Each refusal ends the call, which matters because refuse may move
// head away and leave req without its contents.
template <class Stream>
boost::asio::awaitable<void>
serve_file_call(FileStore &files, Stream &stream, boost::beast::flat_buffer &buffer,
                boost::beast::http::request_parser<boost::beast::http::empty_body> &head,
                unsigned min_protocol) {
    using namespace file_http;
    const auto &req = head.get();
    const unsigned version = req.version();
    auto protocol = req.find("quendal-protocol");
    if (protocol == req.end())
        co_return co_await refuse(stream, buffer, head, http::status::upgrade_required, "refused",
                                  "the quendal-protocol header is missing");
    unsigned v = 0;
    auto text = protocol->value();
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // The whole value has to be a number: "12x" parses as 12 but stops before the end, and is
    // refused.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size())
        co_return co_await refuse(stream, buffer, head, http::status::bad_request, "refused",
                                  "the quendal-protocol header is not a number");
    if (v < min_protocol)
        co_return co_await refuse(stream, buffer, head, http::status::upgrade_required, "refused",
                                  "version " + std::to_string(v) + " is too old");

    const std::string method(req.method_string());
    auto segments = file_segments(req.target());
    // Noted before the path is judged, so a request with a malformed path is recorded too, with
    // empty room and ref.
    files.note_request(method, std::string(req.target()), segments ? segments->first : "",
                       segments ? segments->second : "", std::string(req[http::field::range]));
    if (!segments)
        co_return co_await refuse(stream, buffer, head, http::status::not_found, "error",
                                  "not found");
    if (req.method() != http::verb::put && req.method() != http::verb::get)
        co_return co_await refuse(stream, buffer, head, http::status::method_not_allowed, "refused",
                                  "files take PUT and GET");
    auto test = files.take_test(method);
    // A test that sets a status replaces the whole call, token check included. Other test settings
    // are passed on and shape the transfer itself.
    if (test && test->status) {
        if (req.method() == http::verb::put) {
            // Read what the client sends first, so that it sees the answer.
            if (beast::iequals(req[http::field::expect], "100-continue")) {
                http::response<http::empty_body> go{http::status::continue_, version};
                co_await http::async_write(stream, go, use_tuple);
            }
            co_await drain_body(stream, buffer, head);
        }
        co_return co_await write_answer(stream, version, static_cast<http::status>(*test->status),
                                        test->body);
    }
    // Stays empty when the header is missing or does not start with exactly "Bearer ".
    std::string token;
    if (auto auth = req.find(http::field::authorization); auth != req.end()) {
        std::string_view value = auth->value();
        if (value.starts_with("Bearer "))
            token = std::string(value.substr(7));
    }
    const auto access =
        req.method() == http::verb::put ? FileStore::Access::Put : FileStore::Access::Get;
    // An empty token skips the database and ends in the same 401 as a token that authorise turns
    // down.
    auto file = token.empty()
                    ? db::Result<std::optional<StoredFile>>(std::nullopt)
                    : files.authorise(segments->first, segments->second, token, access, now_ms());
    if (!file)
        co_return co_await refuse(stream, buffer, head, http::status::internal_server_error,
                                  "refused", "the relay's database failed: " + file.error().text);
    if (!*file)
        co_return co_await refuse(stream, buffer, head, http::status::unauthorized, "refused",
                                  "the token is not valid for this file");
    // The PUT needs buffer because it may already hold the start of the body; a GET has no use for
    // it.
    if (access == FileStore::Access::Put)
        co_return co_await serve_put(files, stream, buffer, head, **file, test);
    co_await serve_get(files, stream, head, **file, test);
}

} // namespace relay
