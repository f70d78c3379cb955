/*
 * Runs failure text through a fixed pipeline: identifiers are scrubbed, the scrubbed text goes to
 * the installed sink, and a plainer sentence is then derived for display. UiError keeps that
 * sentence, emit_error sends it to the page, and note_for_report stops after the sink. Scrubbing
 * has to come first, both so that the sink gets no raw ids and because plain looks for words that
 * scrub writes. The only shared state is the sink, guarded by a mutex; the rest works on its
 * arguments alone.
 */
#include "app/common/ui_error.h"

#include "desktop/bridge.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <mutex>
#include <optional>

namespace ui_error {
namespace {

// Lower case only: an upper-case digit ends a run, so ids written in upper case are not matched by
// scrub.
bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

bool is_id_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
}

bool is_alnum(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// Counts the hex digits from `at` onwards; an `at` at or past the end gives 0 without reading the
// text.
std::size_t hex_run(std::string_view text, std::size_t at) {
    std::size_t n = 0;
    while (at + n < text.size() && is_hex(text[at + n]))
        ++n;
    return n;
}

// Guards `sink`, which may be replaced on one thread while another is noting.
std::mutex sink_mutex;
NoteSink sink;

void note(const std::string &text) {
    NoteSink copy;
    {
        // The lock covers only the copy. Calling the sink while holding this non-recursive mutex
        // would deadlock if the sink itself made a UiError. The price is that a sink just replaced
        // can still receive one last call.
        std::lock_guard lock(sink_mutex);
        copy = sink;
    }
    if (copy)
        copy(text, now_ms());
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// "host:port" of a server address such as "https://relay.example:8443/x"; brackets around an
// IPv6 host.
std::string host_port(std::string_view host, std::string_view port) {
    // A bare IPv6 host has colons of its own, so "::1" with port "443" becomes "[::1]:443"; a host
    // already in brackets is left as it is.
    std::string out = host.find(':') != std::string_view::npos && !host.starts_with("[")
                          ? "[" + std::string(host) + "]"
                          : std::string(host);
    if (!port.empty())
        out += ":" + std::string(port);
    return out;
}

std::string host_of_address(std::string_view address) {
    // The scheme has to go before the path is cut, otherwise the slashes of "://" would be taken
    // for the start of the path. The port stays in the result.
    if (auto scheme = address.find("://"); scheme != std::string_view::npos)
        address.remove_prefix(scheme + 3);
    if (auto path = address.find_first_of("/?#"); path != std::string_view::npos)
        address = address.substr(0, path);
    return std::string(address);
}

std::string did_not_answer(std::string_view where) {
    return "the server at " + std::string(where) + " did not answer";
}

std::string not_found(std::string_view host) {
    return "the server " + std::string(host) + " could not be found";
}

constexpr std::string_view timed_out = "the server did not answer in time";

// The plain cause of a connection failure's text (what follows "the connection failed: "), or
// none when it is not one of the known forms.
std::optional<std::string> connection_cause(std::string_view rest) {
    constexpr std::string_view http = "the HTTP call failed: ";
    if (rest.starts_with(http)) {
        std::string_view d = rest.substr(http.size());
        constexpr std::string_view connect = "Failed to connect to ";
        constexpr std::string_view resolve = "Could not resolve host: ";
        if (d.starts_with(connect)) {
            d.remove_prefix(connect.size());
            // "Failed to connect to relay.example port 8443 after 3 ms" gives host "relay.example"
            // and digits "8443"; the 6 below is the length of " port ". Without a host or any
            // digits there is no cause, and plain keeps the text as it was.
            auto port_at = d.find(" port ");
            if (port_at == std::string_view::npos || port_at == 0)
                return std::nullopt;
            std::string_view host = d.substr(0, port_at);
            std::string_view after = d.substr(port_at + 6);
            std::size_t digits = 0;
            while (digits < after.size() && is_digit(after[digits]))
                ++digits;
            if (digits == 0)
                return std::nullopt;
            return did_not_answer(host_port(host, after.substr(0, digits)));
        }
        if (d.starts_with(resolve) && d.size() > resolve.size())
            return not_found(d.substr(resolve.size()));
        for (std::string_view t :
             {"Connection timed out", "Operation timed out", "Resolving timed out"})
            if (d.starts_with(t))
                return std::string(timed_out);
        return std::nullopt;
    }
    constexpr std::string_view to = "the connection to ";
    if (!rest.starts_with(to))
        return std::nullopt;
    std::string_view d = rest.substr(to.size());
    auto failed_at = d.find(" failed: ");
    if (failed_at == std::string_view::npos)
        return std::nullopt;
    std::string where = host_of_address(d.substr(0, failed_at));
    std::string_view why = d.substr(failed_at + 9);
    for (std::string_view t : {"Connection refused", "No route to host", "Network is unreachable",
                               "Host is unreachable", "Connection timed out"})
        if (why == t)
            return did_not_answer(where);
    for (std::string_view t : {"Name or service not known", "Temporary failure in name resolution",
                               "No address associated with hostname"})
        if (why == t) {
            // A name lookup concerns the host alone, so the port is dropped: "[::1]:443" becomes
            // "::1", and "relay.example:8443" becomes "relay.example".
            std::string host = where;
            if (host.starts_with("[")) {
                if (auto close = host.find(']'); close != std::string::npos)
                    host = host.substr(1, close - 1);
            } else if (auto colon = host.rfind(':'); colon != std::string::npos) {
                host.resize(colon);
            }
            return not_found(host);
        }
    return std::nullopt;
}

} // namespace

std::string plain(std::string_view text) {
    constexpr std::string_view unknown = "this device is not known to quendal: ";
    // An agent's identity refused is not this computer's removal.
    if (auto at = text.find(unknown);
        at != std::string_view::npos && !text.starts_with("an agent")) {
        // A start-over elsewhere signed this computer out; anything else is a removal.
        constexpr std::string_view out = "this computer was signed out of your account";
        // Both results keep what precedes the refusal and drop everything after the matched
        // phrase.
        if (text.substr(at + unknown.size()).starts_with(out))
            return std::string(text.substr(0, at)) + std::string(out);
        return std::string(text.substr(0, at)) + "this computer was removed from your account";
    }
    constexpr std::string_view failed = "the connection failed: ";
    if (auto at = text.find(failed); at != std::string_view::npos)
        if (auto cause = connection_cause(text.substr(at + failed.size())))
            return std::string(text.substr(0, at)) + *cause;
    return std::string(text);
}

// A run of 65 or more is refused whole, not cut to 64. Callers use the end only when the first
// value is true.
std::pair<bool, std::size_t> id_part(std::string_view text, std::size_t start) {
    if (start >= text.size())
        return {false, start};
    std::size_t end = start;
    while (end < text.size() && is_id_char(text[end]))
        ++end;
    std::size_t len = end - start;
    return {len >= 1 && len <= 64 && is_alnum(text[start]), end};
}

std::string scrub(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        char c = text[i];
        // Only the first digit of a run can start an id. In a run of 33 the first digit fails the
        // length test and the others are not candidates, so the whole run is copied unchanged.
        bool candidate = is_hex(c) && (i == 0 || !is_hex(text[i - 1]));
        if (!candidate || hex_run(text, i) != 32) {
            out.push_back(c);
            ++i;
            continue;
        }
        std::size_t after = i + 32;
        std::string_view rest = text.substr(after);
        // Offsets from i: 32 digits, then "/agent." (7) puts the 12 hex digits at 39, the dot at
        // 51 and the device at 52. This test must precede the plain device one, because id_part
        // would accept "agent" as a device and stop at the dot.
        if (rest.starts_with("/agent.") && text.size() > after + 7 && hex_run(text, i + 39) == 12 &&
            i + 51 < text.size() && text[i + 51] == '.') {
            auto [is_id, end] = id_part(text, i + 52);
            if (is_id) {
                out += "an agent";
                i = end;
                continue;
            }
        }
        if (rest.starts_with("/")) {
            auto [is_id, end] = id_part(text, after + 1);
            if (is_id) {
                out += "one of someone's devices";
                i = end;
                continue;
            }
        }
        // No valid device part follows, so only the 32 digits are replaced and copying resumes
        // right after them.
        out += "(id hidden)";
        i = after;
    }
    return out;
}

void set_note_sink(NoteSink s) {
    std::lock_guard lock(sink_mutex);
    sink = std::move(s);
}

UiError::UiError(std::string text) : UiError(std::string_view(text)) {}

UiError::UiError(std::string_view text) {
    std::string scrubbed = scrub(text);
    // The sink gets the text before plain shortens it, so the full cause survives there.
    note(scrubbed);
    text_ = plain(scrubbed);
}

std::string UiError::to_json() const {
    // With the replace handler, invalid UTF-8 becomes the replacement character; the default
    // handler would throw while an error is being reported.
    return nlohmann::json(text_).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void note_for_report(std::string_view text) {
    // Skips plain, so the cause is noted in its original wording.
    note(scrub(text));
}

void emit_error(std::string_view text) {
    std::string scrubbed = scrub(text);
    note(scrubbed);
    desktop::emit("error", nlohmann::json(plain(scrubbed))
                               .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::int64_t now_ms() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

} // namespace ui_error
