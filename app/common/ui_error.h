// User-facing error texts: every failure that reaches the page is scrubbed of identifiers first
// and noted for fault reports.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace ui_error {

// Replaces identifiers in `text`: a person id (exactly 32 lower-case hex digits not preceded or
// followed by another) becomes "(id hidden)"; with "/<device>" after it, "one of someone's
// devices"; with "/agent.<12 hex>.<device>" after it, "an agent". Everything else is copied.
std::string scrub(std::string_view text);

// The longest run of id characters (A-Z, a-z, 0-9, '-', '_') at `start`: (true, its end) when
// it is 1 to 64 long and starts with a letter or digit, else (false, unspecified).
std::pair<bool, std::size_t> id_part(std::string_view text, std::size_t start);

// The sentence a person sees: `text` with its outer sentences kept and a cause that only names
// internals put plainly. A connection that could not be made becomes "the server at {host:port}
// did not answer" (or "the server {host} could not be found", "the server did not answer in
// time"), and the relay's refusal of an unknown device "this computer was removed from your
// account", or "this computer was signed out of your account" when the relay says a start-over
// signed it out. Other texts come back unchanged.
std::string plain(std::string_view text);

// Where made errors are noted for fault reports: the scrubbed text and the time in ms since
// 1970. Nothing is noted until the fault-report memory installs itself here at start-up.
using NoteSink = std::function<void(std::string_view text, std::int64_t at_ms)>;
void set_note_sink(NoteSink sink);

// The error of every command: one scrubbed sentence put plainly; the scrubbed sentence with its
// whole chain of causes is what is noted when it is made.
class UiError {
public:
    explicit UiError(std::string text);
    explicit UiError(std::string_view text);
    explicit UiError(const char *text) : UiError(std::string_view(text)) {}
    const std::string &text() const { return text_; }
    // The bridge's form: a JSON string holding the text.
    std::string to_json() const;

private:
    std::string text_;
};

// Scrubs `text` and notes it for fault reports, showing it nowhere: what a failure's sentence
// leaves out but a report should hold. Any thread.
void note_for_report(std::string_view text);

// Scrubs `text`, notes it, and emits it put plainly to every window's page as the event "error"
// (a JSON string). Any thread.
void emit_error(std::string_view text);

// Milliseconds since 1970 from the wall clock; 0 before 1970.
std::int64_t now_ms();

} // namespace ui_error
