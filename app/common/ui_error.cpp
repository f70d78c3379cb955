#include "app/common/ui_error.h"

#include "desktop/bridge.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <mutex>

namespace ui_error {
namespace {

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

std::size_t hex_run(std::string_view text, std::size_t at) {
    std::size_t n = 0;
    while (at + n < text.size() && is_hex(text[at + n]))
        ++n;
    return n;
}

std::mutex sink_mutex;
NoteSink sink;

void note(const std::string &text) {
    NoteSink copy;
    {
        std::lock_guard lock(sink_mutex);
        copy = sink;
    }
    if (copy)
        copy(text, now_ms());
}

} // namespace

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
        bool candidate = is_hex(c) && (i == 0 || !is_hex(text[i - 1]));
        if (!candidate || hex_run(text, i) != 32) {
            out.push_back(c);
            ++i;
            continue;
        }
        std::size_t after = i + 32;
        std::string_view rest = text.substr(after);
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
        out += "(id hidden)";
        i = after;
    }
    return out;
}

void set_note_sink(NoteSink s) {
    std::lock_guard lock(sink_mutex);
    sink = std::move(s);
}

UiError::UiError(std::string text) : text_(scrub(text)) {
    note(text_);
}

UiError::UiError(std::string_view text) : text_(scrub(text)) {
    note(text_);
}

std::string UiError::to_json() const {
    return nlohmann::json(text_).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void emit_error(std::string_view text) {
    std::string scrubbed = scrub(text);
    note(scrubbed);
    desktop::emit("error", nlohmann::json(scrubbed).dump(-1, ' ', false,
                                                         nlohmann::json::error_handler_t::replace));
}

std::int64_t now_ms() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

} // namespace ui_error
