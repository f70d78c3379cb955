/*
 * Moves sealed files between disk and the server with libcurl and builds their percent-encoded
 * addresses. put_encrypted streams an open file through Upload::read; get_encrypted measures the
 * part file, asks for the missing tail and lets Download::write sort the body by status into the
 * part file or an error text. Both call prepare first, which ties one Easy and one Idle to the
 * transfer; these locals must stay in place until curl_easy_perform returns, since libcurl holds
 * pointers to them. Callbacks can only abort, so they store the cause for the caller to read
 * afterwards.
 */
#include "core/files/transfers.h"

#include "core/files/file_tools.h"
#include "core/files/files.h"
#include "core/net/http.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <system_error>

namespace net {

namespace {

constexpr std::size_t answer_cap = 64 * 1024; // of an error answer's body, kept for its reason
constexpr long buffer_size = 1024 * 1024;

bool unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

// Whole seconds read as "1 s" for 1000 ms; anything else stays in milliseconds, as "1500 ms".
std::string duration_words(std::chrono::milliseconds d) {
    if (d.count() % 1000 == 0)
        return std::to_string(d.count() / 1000) + " s";
    return std::to_string(d.count()) + " ms";
}

// Ends a transfer when no byte moved either way for the idle time.
struct Idle {
    std::chrono::milliseconds limit;
    std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
    // No real count is -1, so the first call of check always counts as movement and restarts the
    // clock.
    curl_off_t moved = -1;
    bool expired = false;

    // libcurl calls this during the transfer, also while nothing moves, and a nonzero return
    // aborts it. Both directions are added up, so an upload waiting for its answer is idle as soon
    // as neither count changes.
    static int check(void *self, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
        auto *idle = static_cast<Idle *>(self);
        const auto now = std::chrono::steady_clock::now();
        if (dlnow + ulnow != idle->moved) {
            idle->moved = dlnow + ulnow;
            idle->last = now;
            return 0;
        }
        if (now - idle->last >= idle->limit) {
            idle->expired = true;
            return 1;
        }
        return 0;
    }
};

struct Easy {
    CURL *curl = curl_easy_init();
    // Owned here because libcurl does not copy the list: it has to live until the transfer is
    // over.
    curl_slist *headers = nullptr;
    char errbuf[CURL_ERROR_SIZE] = {};
    ~Easy() {
        curl_slist_free_all(headers);
        if (curl)
            curl_easy_cleanup(curl);
    }
    void header(const std::string &line) { headers = curl_slist_append(headers, line.c_str()); }
};

bool curl_ready() {
    // A function-local static is initialised once even when several threads arrive together, and a
    // failure is remembered too.
    static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    return ok;
}

// Sets what every transfer shares: address, headers, time-outs, the idle check.
Result<void> prepare(Easy &easy, const std::string &address, std::string_view token,
                     const TransferTimes &times, Idle &idle) {
    if (!curl_ready() || !easy.curl)
        return std::unexpected(http_error("libcurl could not be started"));
    CURL *c = easy.curl;
    easy.header("quendal-protocol: 1");
    easy.header("Authorization: Bearer " + std::string(token));
    curl_easy_setopt(c, CURLOPT_URL, address.c_str());
    // Transfers may run on threads of their own, where libcurl must not use signals for its
    // time-outs.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, easy.errbuf);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(times.connect.count()));
    // The progress callback is off by default; without this line Idle::check would never run.
    // There is no limit on the total time, only on connecting and on silence.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &Idle::check);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &idle);
    curl_easy_setopt(c, CURLOPT_BUFFERSIZE, buffer_size);
    return {};
}

std::string description(const Easy &easy, CURLcode rc, const Idle &idle) {
    // Checked first, because libcurl would only say that a callback aborted the transfer.
    if (idle.expired)
        return "no byte moved for " + duration_words(idle.limit);
    return easy.errbuf[0] ? easy.errbuf : curl_easy_strerror(rc);
}

long status_of(CURL *c) {
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    return status;
}

// Borrows the wording of expect_ok. Call it only with a status that expect_ok refuses, as there is
// no error to take otherwise.
Error answered(long status, std::string body) {
    return expect_ok(HttpResponse{status, std::move(body)}).error();
}

// Reports all bytes as taken even when the cap drops some, since a smaller number makes libcurl
// fail the transfer. With 65000 bytes held, a piece of 1000 adds 536 and still returns 1000.
std::size_t keep_answer(char *data, std::size_t size, std::size_t n, void *out) {
    auto *body = static_cast<std::string *>(out);
    if (body->size() < answer_cap)
        body->append(data, std::min(size * n, answer_cap - body->size()));
    return size * n;
}

struct Upload {
    files::File file;
    std::string name;
    std::optional<std::string> read_error;

    // A return of 0 means the end of the file to libcurl, so a read error needs the separate abort
    // code and its text kept in read_error.
    static std::size_t read(char *out, std::size_t size, std::size_t n, void *self) {
        auto *up = static_cast<Upload *>(self);
        auto got = up->file.read_some(
            std::span<std::uint8_t>(reinterpret_cast<std::uint8_t *>(out), size * n));
        if (!got) {
            up->read_error = "reading " + up->name + " failed: " + got.error().message();
            return CURL_READFUNC_ABORT;
        }
        return *got;
    }
};

struct Download {
    CURL *curl = nullptr;
    std::filesystem::path part;
    std::uint64_t have = 0;
    long status = 0;
    files::File file;
    bool body_started = false; // the part file is open for this answer's body
    std::string answer;        // the body of an answer that is not the file
    std::optional<Error> failure;

    // Opens the part file as the status says: 200 (or 206 with nothing held) writes it anew,
    // 206 appends to what it holds.
    bool open_part() {
        // Appending is right only when the server agreed to continue (206) and something is held;
        // a 200 brings the file from byte 0, so the old content is cut away.
        const bool append = status == 206 && have > 0;
        const int flags = O_WRONLY | O_CLOEXEC | (append ? O_APPEND : O_CREAT | O_TRUNC);
        int fd;
        do {
            fd = ::open(part.c_str(), flags, 0666);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0) {
            failure =
                Error::connection("opening " + path_name(part) + " failed: " + errno_text(errno));
            return false;
        }
        file = files::File(fd);
        body_started = true;
        return true;
    }

    bool is_file() const { return status == 200 || status == 206; }

    static std::size_t write(char *data, std::size_t size, std::size_t n, void *self) {
        auto *dl = static_cast<Download *>(self);
        // The status is known by the time body bytes arrive, and 0 means not asked yet. It has to
        // be settled first because it decides where the bytes go: an error page must never land in
        // the part file.
        if (!dl->status)
            dl->status = status_of(dl->curl);
        if (!dl->is_file())
            return keep_answer(data, size, n, &dl->answer);
        if (!dl->body_started && !dl->open_part())
            return 0;
        // For an empty piece 0 is the full count and so no error; the part file has been opened by
        // now.
        if (size * n == 0)
            return 0;
        auto wrote = dl->file.write_all(
            std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t *>(data), size * n));
        if (!wrote) {
            dl->failure = Error::connection("writing " + path_name(dl->part) +
                                            " failed: " + wrote.error().message());
            return 0;
        }
        return size * n;
    }
};

} // namespace

std::string path_segment(std::string_view segment) {
    // A whole segment of "." or ".." would be resolved as a step in the path, though its
    // characters need no escape. A longer one such as "..." passes unchanged.
    if (segment == ".")
        return "%2E";
    if (segment == "..")
        return "%2E%2E";
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : segment) {
        if (unreserved(c)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            // High half first: '/' is 0x2F and gives "2" and "F".
            out += digits[c >> 4];
            out += digits[c & 15];
        }
    }
    return out;
}

std::string file_address(std::string_view base, std::string_view room, std::string_view ref) {
    return std::string(base) + "/files/" + path_segment(room) + "/" + path_segment(ref);
}

std::string blob_address(std::string_view base, std::string_view person, std::string_view blob) {
    return std::string(base) + "/blobs/" + path_segment(person) + "/" + path_segment(blob);
}

Result<void> Transfers::put_encrypted(const std::string &address, std::string_view token,
                                      const std::filesystem::path &path,
                                      std::uint64_t sealed_size) const {
    auto file = files::File::open_read(path);
    if (!file)
        return std::unexpected(
            Error::connection("opening " + path_name(path) + " failed: " + file.error().message()));
    Upload up{std::move(*file), path_name(path), std::nullopt};
    Easy easy;
    Idle idle{times_.idle};
    if (auto ready = prepare(easy, address, token, times_, idle); !ready)
        return ready;
    CURL *c = easy.curl;
    std::string answer;
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    // Becomes the Content-Length, so it must be the sealed file's real size.
    curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(sealed_size));
    curl_easy_setopt(c, CURLOPT_READFUNCTION, &Upload::read);
    curl_easy_setopt(c, CURLOPT_READDATA, &up);
    curl_easy_setopt(c, CURLOPT_UPLOAD_BUFFERSIZE, buffer_size);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, keep_answer);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, easy.headers);
    const CURLcode rc = curl_easy_perform(c);
    const long status = status_of(c);
    if (rc != CURLE_OK) {
        // Looked at first: libcurl's own code would only tell of an abort, not of the disk.
        if (up.read_error)
            return std::unexpected(http_error(*up.read_error));
        // A refusal answered before the whole body went up ends the upload early.
        if (rc == CURLE_SEND_ERROR && status >= 300)
            return std::unexpected(answered(status, std::move(answer)));
        // The server had refused, but its answer could not be read to the end, so the status alone
        // is not passed off as its reason.
        if (status >= 300)
            return std::unexpected(Error::connection("reading the server's answer failed: " +
                                                     description(easy, rc, idle)));
        return std::unexpected(http_error(description(easy, rc, idle)));
    }
    if (status >= 200 && status <= 299)
        return {};
    return std::unexpected(answered(status, std::move(answer)));
}

Result<void> Transfers::get_encrypted(const std::string &address, std::string_view token,
                                      const std::filesystem::path &part,
                                      std::uint64_t expected) const {
    std::uint64_t have = 0;
    std::error_code ec;
    auto size = std::filesystem::file_size(part, ec);
    // A part file that does not exist is the normal start and leaves `have` at 0.
    if (ec && ec != std::errc::no_such_file_or_directory)
        return std::unexpected(
            Error::connection("looking at " + path_name(part) + " failed: " + ec.message()));
    if (!ec)
        have = size;
    // Nothing is missing. A Range starting at the very end would have no byte to ask for.
    if (have == expected)
        return {};
    // Too long to be a beginning of this file, so it is fetched whole: no Range is sent and the
    // 200 truncates it.
    if (have > expected)
        have = 0;

    Easy easy;
    Idle idle{times_.idle};
    if (auto ready = prepare(easy, address, token, times_, idle); !ready)
        return ready;
    CURL *c = easy.curl;
    if (have > 0)
        easy.header("Range: bytes=" + std::to_string(have) + "-");
    Download dl;
    dl.curl = c;
    dl.part = part;
    dl.have = have;
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Download::write);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &dl);
    // Set after the last header() call, since adding to an empty list changes its head.
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, easy.headers);
    const CURLcode rc = curl_easy_perform(c);
    // A failed open or write on disk reaches libcurl only as a write error, so the stored cause
    // goes first.
    if (dl.failure)
        return std::unexpected(std::move(*dl.failure));
    // An answer without a body never calls Download::write, so the status is fetched here.
    if (!dl.status)
        dl.status = status_of(c);
    if (rc != CURLE_OK) {
        const auto why = description(easy, rc, idle);
        // The bytes already written stay in the part file, and a later call resumes after them.
        if (dl.body_started)
            return std::unexpected(Error::connection("the download failed: " + why));
        if (dl.status >= 300 || (dl.status > 0 && dl.status < 200))
            return std::unexpected(Error::connection("reading the server's answer failed: " + why));
        return std::unexpected(http_error(why));
    }
    if (!dl.is_file())
        return std::unexpected(answered(dl.status, std::move(dl.answer)));
    // A file answer with an empty body has not opened the part file yet; this still creates or
    // truncates it.
    if (!dl.body_started && !dl.open_part())
        return std::unexpected(std::move(*dl.failure));
    // Some file systems report a failed write only on close, so success is told only after it.
    if (auto closed = dl.file.close(); !closed)
        return std::unexpected(Error::connection("flushing " + path_name(part) +
                                                 " failed: " + closed.error().message()));
    return {};
}

} // namespace net
