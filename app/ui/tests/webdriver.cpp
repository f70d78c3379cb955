/*
 * Drives a browser over the WebDriver protocol, as JSON over HTTP through libcurl. request() makes
 * one exchange and unwraps the answer's "value"; Driver uses it to check readiness and to open a
 * session. The Session commands go through call(), which puts the session's path in front and
 * turns any status but 200 into an error text, so callers get either a value or a message. Each
 * request has a curl handle of its own, so nothing is carried from one to the next except what the
 * driver itself remembers, such as where the mouse is.
 */
#include "app/ui/tests/webdriver.h"

#include "crypto/encoding.h"

#include <curl/curl.h>

#include <algorithm>
#include <thread>

namespace webdriver {
namespace {

using nlohmann::json;

// The key the protocol names web element references by.
constexpr const char *element_key = "element-6066-11e4-a52e-4f735466cecf";

// libcurl calls this once per chunk, so the answer is appended piece by piece. Returning any count
// other than the bytes given would make libcurl abort the transfer.
size_t collect(char *data, size_t size, size_t n, void *user) {
    static_cast<std::string *>(user)->append(data, size * n);
    return size * n;
}

// A protocol error carries "error" and "message": {"error": "no such element", "message": "#x"}
// reads "no such element: #x". Any other value is shown raw with its status.
std::string failure(const Reply &r) {
    if (r.value.is_object() && r.value.contains("error"))
        return r.value["error"].get<std::string>() + ": " + r.value.value("message", "");
    return "the driver answered " + std::to_string(r.status) + ": " + r.value.dump();
}

} // namespace

// Fails only when the transfer fails or the answer is not a JSON object with "value". An HTTP
// error such as 404 with a proper body comes back as a Reply, so the caller must check the status.
std::expected<Reply, std::string> request(const std::string &method, const std::string &url,
                                          const json &body, std::chrono::seconds timeout) {
    CURL *curl = curl_easy_init();
    if (!curl)
        return std::unexpected(std::string("curl could not start"));
    std::string out;
    // libcurl does not copy what CURLOPT_POSTFIELDS points to, so this string has to live until
    // the transfer is over.
    std::string text = body.is_null() ? std::string() : body.dump();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, static_cast<long>(timeout.count()));
    // Keeps libcurl from using signals for its timeouts, which is needed when several threads make
    // requests at once.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_slist *headers = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    // The body is sent for POST alone; one given with another method is dropped.
    if (method == "POST")
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, text.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &out);
    CURLcode rc = curl_easy_perform(curl);
    Reply reply;
    // The status belongs to the handle, so it is read before the cleanup below.
    if (rc == CURLE_OK)
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    if (rc != CURLE_OK)
        return std::unexpected(method + " " + url + ": " + curl_easy_strerror(rc));
    // With exceptions off, text that does not parse becomes a discarded value. {"value": null}
    // passes, since only the key's presence is checked; commands without a result answer so.
    json parsed = json::parse(out, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object() || !parsed.contains("value"))
        return std::unexpected(method + " " + url + ": not a WebDriver answer: " + out);
    reply.value = std::move(parsed["value"]);
    return reply;
}

bool Driver::ready() {
    // A driver that is not listening yet counts as not ready, just like one that answers without
    // "ready".
    auto r = request("GET", base_ + "/status", nullptr, std::chrono::seconds(5));
    return r && r->status == 200 && r->value.value("ready", false);
}

std::expected<std::unique_ptr<Session>, std::string> Driver::start(const json &capabilities) {
    auto r = request("POST", base_ + "/session", json{{"capabilities", capabilities}});
    if (!r)
        return std::unexpected(r.error());
    if (r->status != 200 || !r->value.contains("sessionId"))
        return std::unexpected(failure(*r));
    return std::make_unique<Session>(base_, r->value["sessionId"].get<std::string>());
}

Session::~Session() {
    end();
}

void Session::end() {
    if (ended_)
        return;
    // Set before the request, so that the destructor sends no second DELETE after an explicit
    // end(), even if the first one failed.
    ended_ = true;
    (void)request("DELETE", base_ + "/session/" + id_);
}

std::expected<json, std::string> Session::call(const std::string &method, const std::string &path,
                                               const json &body) {
    if (ended_)
        return std::unexpected(std::string("the session has ended"));
    // The protocol wants a JSON object as the body of every POST, so commands without arguments,
    // such as click, send {} and not an empty body.
    auto r = request(method, base_ + "/session/" + id_ + path,
                     method == "POST" && body.is_null() ? json::object() : body);
    if (!r)
        return std::unexpected(r.error());
    if (r->status != 200)
        return std::unexpected(failure(*r));
    return std::move(r->value);
}

std::expected<std::string, std::string> Session::title() {
    auto v = call("GET", "/title");
    if (!v)
        return std::unexpected(v.error());
    return v->get<std::string>();
}

std::expected<std::string, std::string> Session::url() {
    auto v = call("GET", "/url");
    if (!v)
        return std::unexpected(v.error());
    return v->get<std::string>();
}

std::expected<void, std::string> Session::go(const std::string &url) {
    auto v = call("POST", "/url", json{{"url", url}});
    if (!v)
        return std::unexpected(v.error());
    return {};
}

std::expected<Element, std::string> Session::find(const std::string &css) {
    auto v = call("POST", "/element", json{{"using", "css selector"}, {"value", css}});
    if (!v)
        return std::unexpected(v.error());
    if (!v->is_object() || !v->contains(element_key))
        return std::unexpected("no element reference in " + v->dump());
    return Element{(*v)[element_key].get<std::string>()};
}

std::expected<void, std::string> Session::click(const Element &e) {
    auto v = call("POST", "/element/" + e.id + "/click");
    if (!v)
        return std::unexpected(v.error());
    return {};
}

// The keys go in after the text the field already holds; call clear() first to replace it.
std::expected<void, std::string> Session::type(const Element &e, const std::string &text) {
    auto v = call("POST", "/element/" + e.id + "/value", json{{"text", text}});
    if (!v)
        return std::unexpected(v.error());
    return {};
}

std::expected<void, std::string> Session::clear(const Element &e) {
    auto v = call("POST", "/element/" + e.id + "/clear");
    if (!v)
        return std::unexpected(v.error());
    return {};
}

// With an element as origin, x and y count from its centre, so 0, 0 puts the pointer in its
// middle.
std::expected<void, std::string> Session::hover(const Element &e) {
    json move = {{"type", "pointerMove"},
                 {"duration", 0},
                 {"origin", {{element_key, e.id}}},
                 {"x", 0},
                 {"y", 0}};
    json actions = {{"actions", json::array({{{"type", "pointer"},
                                              {"id", "mouse"},
                                              {"parameters", {{"pointerType", "mouse"}}},
                                              {"actions", json::array({move})}}})}};
    auto v = call("POST", "/actions", actions);
    if (!v)
        return std::unexpected(v.error());
    return {};
}

// Presses and releases the left button without a move, so the click lands where hover() left the
// pointer. Both must use the same id, "mouse", because the driver keeps a position per input
// source.
std::expected<void, std::string> Session::click_here() {
    json steps = json::array(
        {{{"type", "pointerDown"}, {"button", 0}}, {{"type", "pointerUp"}, {"button", 0}}});
    json actions = {{"actions", json::array({{{"type", "pointer"},
                                              {"id", "mouse"},
                                              {"parameters", {{"pointerType", "mouse"}}},
                                              {"actions", steps}}})}};
    auto v = call("POST", "/actions", actions);
    if (!v)
        return std::unexpected(v.error());
    return {};
}

std::expected<void, std::string> Session::press(const std::string &key, const std::string &held) {
    json keys = json::array();
    if (!held.empty())
        keys.push_back({{"type", "keyDown"}, {"value", held}});
    keys.push_back({{"type", "keyDown"}, {"value", key}});
    keys.push_back({{"type", "keyUp"}, {"value", key}});
    // The held key is released last: "a" with Shift held gives Shift down, a down, a up, Shift up.
    // Without this the driver would keep it pressed for later commands.
    if (!held.empty())
        keys.push_back({{"type", "keyUp"}, {"value", held}});
    json actions = {
        {"actions", json::array({{{"type", "key"}, {"id", "keyboard"}, {"actions", keys}}})}};
    auto v = call("POST", "/actions", actions);
    if (!v)
        return std::unexpected(v.error());
    return {};
}

std::expected<std::string, std::string> Session::text(const Element &e) {
    auto v = call("GET", "/element/" + e.id + "/text");
    if (!v)
        return std::unexpected(v.error());
    return v->get<std::string>();
}

std::expected<std::string, std::string> Session::property(const Element &e,
                                                          const std::string &name) {
    auto v = call("GET", "/element/" + e.id + "/property/" + name);
    if (!v)
        return std::unexpected(v.error());
    // A string comes back bare, anything else as its JSON text: true gives "true", 3 gives "3".
    return v->is_string() ? v->get<std::string>() : v->dump();
}

// The text runs as a function body, so it needs a "return" to give a value; args arrive as
// "arguments".
std::expected<json, std::string> Session::execute(const std::string &body, json args) {
    return call("POST", "/execute/sync", json{{"script", body}, {"args", std::move(args)}});
}

// The answer comes only when the script calls the callback passed as its last argument, after
// those in args.
std::expected<json, std::string> Session::execute_async(const std::string &body, json args) {
    return call("POST", "/execute/async", json{{"script", body}, {"args", std::move(args)}});
}

std::expected<std::vector<std::uint8_t>, std::string> Session::screenshot() {
    auto v = call("GET", "/screenshot");
    if (!v)
        return std::unexpected(v.error());
    if (!v->is_string())
        return std::unexpected("the screenshot is not text: " + v->dump());
    auto png = encoding::b64_decode(v->get<std::string>());
    if (!png)
        return std::unexpected(std::string("the screenshot is not base64"));
    return *png;
}

std::expected<Rect, std::string> Session::window_rect() {
    auto v = call("GET", "/window/rect");
    if (!v)
        return std::unexpected(v.error());
    return Rect{v->value("x", 0), v->value("y", 0), v->value("width", 0), v->value("height", 0)};
}

// Gives the rectangle the driver reports afterwards, which can differ from the size asked for.
std::expected<Rect, std::string> Session::set_window_rect(int width, int height) {
    auto v = call("POST", "/window/rect", json{{"width", width}, {"height", height}});
    if (!v)
        return std::unexpected(v.error());
    return Rect{v->value("x", 0), v->value("y", 0), v->value("width", 0), v->value("height", 0)};
}

// The script must be a single expression, since it is placed inside !!( ). One that throws counts
// as not true yet and is tried again.
std::expected<void, std::string> Session::wait_until(const std::string &script,
                                                     std::chrono::milliseconds timeout) {
    // The page checks the expression itself, so that a wait ends within a few milliseconds of
    // the condition holding, for at most a few seconds per call (the driver's script timeout is
    // longer); its last value comes back for the message.
    const std::string poll = "const done = arguments[arguments.length - 1];"
                             "const until = performance.now() + arguments[0];"
                             "const check = () => !!(" +
                             script +
                             ");"
                             "const step = () => {"
                             "  let last;"
                             "  try { last = check(); } catch (e) { last = String(e); }"
                             "  if (last === true || performance.now() >= until) done(last);"
                             "  else setTimeout(step, 10);"
                             "};"
                             "step();";
    using clock = std::chrono::steady_clock;
    const auto end = clock::now() + timeout;
    std::string last;
    for (;;) {
        // A timeout of 12 s is waited in slices of about 5, 5 and 2 s. Past the end, the time left
        // is raised to 0, and the page then checks once and answers at once.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - clock::now());
        const auto slice = std::min<std::chrono::milliseconds>(
            std::max<std::chrono::milliseconds>(left, std::chrono::milliseconds(0)),
            std::chrono::seconds(5));
        auto v = execute_async(poll, json::array({slice.count()}));
        if (v && *v == true)
            return {};
        // Holds false, the text of the script's exception or the driver's error, whichever came
        // last.
        last = v ? v->dump() : v.error();
        // Tested after the attempt, so even a timeout of zero checks the condition once.
        if (clock::now() >= end)
            break;
        // A page that is loading again answers with an error at once.
        if (!v)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::unexpected("still not true after the wait: " + script + " (" + last + ")");
}

} // namespace webdriver
