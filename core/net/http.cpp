/*
 * Sends blocking HTTP requests through one libcurl handle and reads refusals out of the answers.
 * make() starts libcurl and fills the State; send() sets the options afresh, runs the transfer and
 * leaves the status behind for answered_status(). A complete answer counts as success in send(),
 * even a 404; expect_ok() is what turns a status other than 200 into an error, worded by
 * reason_phrase() and server_reason(). The handle and the last status belong to the client, so
 * calls on one client must not overlap.
 */
#include "core/net/http.h"

#include "core/records/json.h"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>

namespace net {

namespace {
bool iequal(std::string_view a, std::string_view b) {
    // Texts of different length compare unequal. The casts matter because std::tolower is
    // undefined for a negative char.
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) ==
               std::tolower(static_cast<unsigned char>(y));
    });
}

std::size_t collect(char *data, std::size_t size, std::size_t n, void *out) {
    static_cast<std::string *>(out)->append(data, size * n);
    // libcurl hands over the body in pieces, without a closing zero, and aborts the transfer
    // unless the full count comes back.
    return size * n;
}

bool global_init() {
    // The static runs the set-up once per process, even with several threads, and keeps its
    // outcome, so a failure is not tried again.
    static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    return ok;
}
} // namespace

HttpRequest &HttpRequest::header(std::string name, std::string value) {
    // The removal must come before the append, which moves name away; a replaced header ends up
    // last.
    std::erase_if(headers, [&](const auto &h) { return iequal(h.first, name); });
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
}

struct HttpClient::State {
    CURL *curl = nullptr;
    std::chrono::milliseconds timeout{};
    std::chrono::milliseconds connect_timeout{};
    std::string roots_pem; // empty: the system's roots
    long answered = 0;     // the last answer's status, once its head came
    ~State() {
        if (curl)
            curl_easy_cleanup(curl);
    }
};

// These members are defined here because unique_ptr needs the complete State to destroy it. A
// moved-from client holds no State, so it may only be destroyed or assigned to.
HttpClient::HttpClient(std::unique_ptr<State> s) : state_(std::move(s)) {}
HttpClient::HttpClient(HttpClient &&) noexcept = default;
HttpClient &HttpClient::operator=(HttpClient &&) noexcept = default;
HttpClient::~HttpClient() = default;

Result<HttpClient> HttpClient::make(std::chrono::milliseconds timeout,
                                    std::chrono::milliseconds connect_timeout) {
    if (!global_init())
        return std::unexpected(
            Error::connection("the HTTP client could not be made: libcurl did not start"));
    auto state = std::make_unique<State>();
    state->curl = curl_easy_init();
    if (!state->curl)
        return std::unexpected(
            Error::connection("the HTTP client could not be made: no libcurl handle"));
    state->timeout = timeout;
    state->connect_timeout = connect_timeout;
    return HttpClient(std::move(state));
}

void HttpClient::set_test_roots(std::string pem) {
    state_->roots_pem = std::move(pem);
}

Result<HttpResponse> HttpClient::send(const HttpRequest &request) {
    CURL *c = state_->curl;
    // Reset clears the last call's options but keeps open connections for reuse, so whatever a
    // request needs must be set again below.
    curl_easy_reset(c);
    HttpResponse response;
    char errbuf[CURL_ERROR_SIZE] = {};
    curl_slist *headers = nullptr;
    for (const auto &[name, value] : request.headers)
        headers = curl_slist_append(headers, (name + ": " + value).c_str());
    curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    // CUSTOMREQUEST changes only the verb; without NOBODY libcurl would wait for a body that a
    // HEAD answer never has.
    if (request.method == "HEAD")
        curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    // An empty POST or PUT also goes this way, so that it announces a length of 0. libcurl does
    // not copy the body here, and the explicit size lets it contain zero bytes.
    if (!request.body.empty() || request.method == "POST" || request.method == "PUT") {
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(request.body.size()));
    }
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(state_->timeout.count()));
    if (state_->connect_timeout.count() > 0)
        curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                         static_cast<long>(state_->connect_timeout.count()));
    // Keeps libcurl from using signals for time-outs, which do not mix with threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    if (!state_->roots_pem.empty()) {
        curl_blob roots{state_->roots_pem.data(), state_->roots_pem.size(), CURL_BLOB_COPY};
        curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &roots);
    }
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &response.body);
    state_->answered = 0;
    CURLcode rc = curl_easy_perform(c);
    // libcurl only borrows the list, so it can be freed no earlier than here.
    curl_slist_free_all(headers);
    // Read before rc is checked, so a transfer that broke off in the body still leaves its status,
    // and one without an answer leaves 0.
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &state_->answered);
    // libcurl may leave the buffer empty; the general text for the code then stands in.
    if (rc != CURLE_OK)
        return std::unexpected(http_error(errbuf[0] ? errbuf : curl_easy_strerror(rc)));
    response.status = state_->answered;
    return response;
}

long HttpClient::answered_status() const {
    return state_->answered;
}

std::string_view reason_phrase(long status) {
    switch (status) {
    case 100:
        return "Continue";
    case 101:
        return "Switching Protocols";
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 202:
        return "Accepted";
    case 204:
        return "No Content";
    case 206:
        return "Partial Content";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 303:
        return "See Other";
    case 304:
        return "Not Modified";
    case 307:
        return "Temporary Redirect";
    case 308:
        return "Permanent Redirect";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 406:
        return "Not Acceptable";
    case 408:
        return "Request Timeout";
    case 409:
        return "Conflict";
    case 410:
        return "Gone";
    case 411:
        return "Length Required";
    case 412:
        return "Precondition Failed";
    case 413:
        return "Payload Too Large";
    case 414:
        return "URI Too Long";
    case 415:
        return "Unsupported Media Type";
    case 416:
        return "Range Not Satisfiable";
    case 422:
        return "Unprocessable Entity";
    case 426:
        return "Upgrade Required";
    case 428:
        return "Precondition Required";
    case 429:
        return "Too Many Requests";
    case 431:
        return "Request Header Fields Too Large";
    case 500:
        return "Internal Server Error";
    case 501:
        return "Not Implemented";
    case 502:
        return "Bad Gateway";
    case 503:
        return "Service Unavailable";
    case 504:
        return "Gateway Timeout";
    case 505:
        return "HTTP Version Not Supported";
    case 507:
        return "Insufficient Storage";
    }
    return {};
}

Result<HttpResponse> expect_ok(HttpResponse response) {
    if (response.status == 200)
        return response;
    std::string status = std::to_string(response.status);
    // A status without a phrase, such as 299, appears as the bare number.
    if (auto phrase = reason_phrase(response.status); !phrase.empty())
        status += " " + std::string(phrase);
    return std::unexpected(
        Error::refused("the server answered " + status + ": " + server_reason(response.body)));
}

std::string server_reason(std::string_view body) {
    if (auto v = json::parse_sorted(body); v && v->is_object()) {
        // "refused" wins when both are there. A value that is not a string is passed over, so
        // {"error":5} ends up as the raw body text.
        for (const char *key : {"refused", "error"}) {
            auto it = v->find(key);
            if (it != v->end() && it->is_string())
                return it->get<std::string>();
        }
    }
    constexpr std::string_view blanks = " \t\r\n\f\v";
    auto first = body.find_first_not_of(blanks);
    if (first == std::string_view::npos)
        return "the server gave no reason";
    auto last = body.find_last_not_of(blanks);
    // For " no " first is 1 and last is 2, so two characters are taken.
    return std::string(body.substr(first, last - first + 1));
}

} // namespace net
