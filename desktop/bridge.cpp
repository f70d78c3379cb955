/*
 * Carries calls from the page to the program, and answers and events back, as JSON texts. The page
 * script raises a DOM event, the script in the bridge's own world posts it, and on_message turns
 * it into an Invoke for either Bridge::framework or the installed handler. Answers and events are
 * queued onto the main thread and end in Bridge::deliver, which calls into the bridge's world,
 * where a DOM event hands them to the page. Pending answers and subscriptions carry the window's
 * page number, so those of an earlier page are dropped. The handler and the rules are unlocked
 * globals and must be set before the first window exists.
 */
#include "desktop/bridge.h"

#include "desktop/app.h"
#include "desktop/scheme.h"
#include "desktop/window.h"

#include <webkit2/webkit2.h>

#include <mutex>

namespace desktop {

// Shared by all copies of one call's Resolver. It names the window by label instead of pointing to
// it, since the window may close before the answer comes; `page` tells a later page in the same
// window from the one that called.
struct Resolver::Target {
    std::string window;
    std::uint64_t page = 0;
    std::uint64_t id = 0;
    // Atomic because answers may come from different threads; the first to set it wins.
    std::atomic<bool> answered{false};
};

namespace {

constexpr const char *world = "quendal-bridge";
// This name also appears in world_script's messageHandlers lookup and in the detail of the signal
// connected in attach; all three must agree.
constexpr const char *channel = "quendal";

InvokeHandler handler;
std::vector<AccessRule> rules;

// The framework's own command areas; "plugin:<area>|<command>" names one of their commands.
constexpr std::string_view framework_areas[] = {
    "app",     "event",  "image",  "menu",         "path",   "resources", "tray",
    "webview", "window", "dialog", "notification", "opener", "updater",
};

// Grants only on an exact match of command, label and locality. There are no wildcards, and an
// empty rule list refuses every framework command.
bool allowed(std::string_view command, std::string_view window, bool local) {
    for (const AccessRule &rule : rules)
        if (rule.command == command && rule.window == window && rule.local == local)
            return true;
    return false;
}

// Returns a JSON string, quoted and escaped, ready for Resolver::reject. For "event", "listen" and
// "a non-empty string" the text reads: invalid args `event` for command `listen`: expected a
// non-empty string.
std::string argument_error(std::string_view key, std::string_view command,
                           std::string_view expected) {
    return nlohmann::json("invalid args `" + std::string(key) + "` for command `" +
                          std::string(command) + "`: expected " + std::string(expected))
        .dump();
}

// Page world: the global object. It talks to the bridge's own world only through DOM events on
// the document, whose details are JSON texts.
constexpr const char *page_script = R"JS((() => {
  'use strict';
  if (Object.prototype.hasOwnProperty.call(window, '__QUENDAL__')) return;
  const doc = document;
  const parse = JSON.parse, stringify = JSON.stringify;
  const pending = new Map();
  const callbacks = new Map(); // handle of a page callback -> function
  const subscribed = new Map(); // subscription number -> handle
  let nextCall = 1, nextCallback = 1;
  doc.addEventListener('quendal:answer', (e) => {
    if (typeof e.detail !== 'string') return;
    const a = parse(e.detail);
    const p = pending.get(a.id);
    if (!p) return;
    pending.delete(a.id);
    if (a.ok) p.resolve(a.value); else p.reject(a.value);
  });
  doc.addEventListener('quendal:event', (e) => {
    if (typeof e.detail !== 'string') return;
    const m = parse(e.detail);
    for (const [handle, id] of m.to) {
      const fn = callbacks.get(handle);
      if (!fn) continue;
      try { fn({ event: m.event, id, payload: m.payload }); }
      catch (err) { setTimeout(() => { throw err; }); }
    }
  });
  const invoke = (cmd, args) => new Promise((resolve, reject) => {
    const id = nextCall++;
    let text;
    try { text = stringify({ id, cmd: String(cmd), args: args === undefined ? {} : args }); }
    catch (err) { reject(String(err)); return; }
    pending.set(id, { resolve, reject });
    doc.dispatchEvent(new CustomEvent('quendal:invoke', { detail: text }));
  });
  // Ends a subscription: the page's callback goes first, then the program is told.
  const unlisten = (event, eventId) => {
    const handle = subscribed.get(eventId);
    if (handle === undefined) return Promise.resolve();
    subscribed.delete(eventId);
    callbacks.delete(handle);
    return invoke('plugin:event|unlisten', { event: String(event), eventId });
  };
  // Subscribes to an event from any source; resolves, once the program has it, to a function
  // that ends the subscription.
  const listen = async (event, fn) => {
    const name = String(event);
    const handle = nextCallback++;
    callbacks.set(handle, fn);
    let eventId;
    try {
      eventId = await invoke('plugin:event|listen',
                             { event: name, target: { kind: 'Any' }, handler: handle });
    } catch (err) {
      callbacks.delete(handle);
      throw err;
    }
    subscribed.set(eventId, handle);
    return () => { unlisten(name, eventId).catch(() => {}); };
  };
  Object.defineProperty(window, '__QUENDAL__', {
    value: Object.freeze({ invoke, listen, unlisten }),
    writable: false, configurable: false, enumerable: false,
  });
})();)JS";

// The bridge's own world, top frame only: forwards the page's calls to the program and hands the
// program's answers and events back as DOM events.
constexpr const char *world_script = R"JS((() => {
  'use strict';
  const post = window.webkit.messageHandlers.quendal;
  const doc = document;
  doc.addEventListener('quendal:invoke', (e) => {
    if (typeof e.detail === 'string') post.postMessage(e.detail);
  });
  let pieces = [];
  globalThis.__quendalPiece = (text) => { pieces.push(text); };
  globalThis.__quendalDeliver = (kind, text) => {
    if (pieces.length) { pieces.push(text); text = pieces.join(''); pieces = []; }
    doc.dispatchEvent(new CustomEvent(kind, { detail: text }));
  };
})();)JS";

// Runs on the main thread for each text posted from the bridge's world; `data` is the window that
// attach passed, so it must still exist when a message comes in.
void on_message(WebKitUserContentManager *, WebKitJavascriptResult *result, gpointer data) {
    auto *window = static_cast<Window *>(data);
    // The one check of the bridge: only the page of the program's own origin is answered.
    if (!on_origin(window->uri(), scheme_name()))
        return;
    JSCValue *value = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(value))
        return;
    char *text = jsc_value_to_string(value);
    // Parsing without exceptions keeps a throw from unwinding through GLib's C frames. Bad text
    // yields a discarded value, which fails the is_object test below.
    nlohmann::json message = nlohmann::json::parse(text, nullptr, false);
    g_free(text);
    // A malformed message is dropped without an answer, as there may be no usable id to answer to.
    // An id of -1 or 1.5 is not an unsigned number and fails here.
    if (!message.is_object() || !message.contains("id") || !message["id"].is_number_unsigned() ||
        !message.contains("cmd") || !message["cmd"].is_string())
        return;
    auto target = std::make_shared<Resolver::Target>();
    target->window = window->label();
    // Taken at the time of the call, so that answer can later compare it with the page then shown.
    target->page = window->page();
    target->id = message["id"].get<std::uint64_t>();
    Invoke call;
    call.command = message["cmd"].get<std::string>();
    // Missing arguments become an empty object, but an array, string or null from the page is
    // passed on as it is, so whoever reads them must check the type.
    call.args = message.contains("args") ? std::move(message["args"]) : nlohmann::json::object();
    call.window = window->label();
    call.resolver = Resolver(target);
    // The framework's areas are settled here: a command in one of them never reaches the program's
    // handler, even when the bridge does not implement it.
    if (framework_command(call.command)) {
        Bridge::framework(*window, call);
        return;
    }
    // True means the handler has taken the call and may answer later from a copy of the resolver,
    // so nothing more may be sent here.
    if (handler && handler(call))
        return;
    // A handler may have answered and still returned false; its answer then stands.
    if (!call.resolver.answered())
        call.resolver.reject(nlohmann::json("Command " + call.command + " not found").dump());
}

} // namespace

void Resolver::resolve(std::string json) {
    answer(true, std::move(json));
}
void Resolver::reject(std::string json) {
    answer(false, std::move(json));
}

// A default-made Resolver has no target and so reports false, even after resolve or reject.
bool Resolver::answered() const {
    return target_ && target_->answered.load();
}

// Both outcomes meet here. `json` is spliced in unparsed, so it must be valid JSON text: the page
// script parses the whole message, and a broken one leaves the promise pending.
void Resolver::answer(bool ok, std::string json) {
    // The exchange tests and sets in one step, so of two threads answering together only one goes
    // on; the later answer is dropped silently.
    if (!target_ || target_->answered.exchange(true))
        return;
    // Answers can be tens of MiB: one copy into a buffer of the right size.
    std::string head = "{\"id\":" + std::to_string(target_->id) +
                       (ok ? ",\"ok\":true,\"value\":" : ",\"ok\":false,\"value\":");
    std::string message;
    message.reserve(head.size() + json.size() + 1);
    // For id 7 resolved with null this gives {"id":7,"ok":true,"value":null}; the reserved extra
    // byte is for the closing brace.
    message.append(head).append(json).push_back('}');
    // Frees the source text now, so that a large answer is not held twice while the message is
    // being queued.
    json = std::string();
    // The text is held through a shared pointer, so copying the queued function does not copy the
    // text.
    run_on_main(
        [target = target_, message = std::make_shared<const std::string>(std::move(message))] {
            // Looked up only when the task runs on the main thread. A closed window or a changed
            // page number means the caller is gone, and the answer is dropped.
            Window *window = find_window(target->window);
            if (!window || window->page() != target->page)
                return;
            Bridge::deliver(*window, "quendal:answer", message);
        });
}

void set_invoke_handler(InvokeHandler h) {
    handler = std::move(h);
}

void set_access_rules(std::vector<AccessRule> r) {
    rules = std::move(r);
}

// "plugin:event|listen" loses its 7-character prefix and the part before the bar, "event", is
// looked up. A name without a bar or with an unlisted area is false and goes to the program's
// handler as an ordinary command.
bool framework_command(std::string_view command) {
    if (!command.starts_with("plugin:"))
        return false;
    command.remove_prefix(7);
    auto bar = command.find('|');
    if (bar == std::string_view::npos)
        return false;
    for (std::string_view area : framework_areas)
        if (command.substr(0, bar) == area)
            return true;
    return false;
}

// The access check comes first, so an ungranted command is reported as not allowed whether or not
// it exists; only a granted one can fall through to "not found" at the end.
void Bridge::framework(Window &window, Invoke &call) {
    // The bridge answers only the page of the program's own origin: its content is local.
    if (!allowed(call.command, window.label(), true)) {
        call.resolver.reject(
            nlohmann::json("Command " + call.command + " not allowed by ACL").dump());
        return;
    }
    const nlohmann::json &args = call.args;
    if (call.command == "plugin:event|listen") {
        // Arguments that are not an object are treated like a missing key. Once `event` is found,
        // `args` is known to be an object and the next lookup needs no such test.
        auto event = args.is_object() ? args.find("event") : args.end();
        if (event == args.end() || !event->is_string() ||
            event->get_ref<const std::string &>().empty())
            return call.resolver.reject(argument_error("event", "listen", "a non-empty string"));
        auto handle = args.find("handler");
        if (handle == args.end() || !handle->is_number_unsigned())
            return call.resolver.reject(argument_error("handler", "listen", "a whole number"));
        // Subscriptions belong to one page. They are not cleared at navigation but here, at the
        // new page's first listen; until then deliver_event sees the differing page numbers and
        // sends nothing.
        if (window.subscribed_page_ != window.page()) {
            window.subscriptions_.clear();
            window.subscribed_page_ = window.page();
        }
        // The counter is not reset with the subscriptions, so a new page's numbers do not repeat
        // those of the page before it.
        std::uint64_t id = window.next_subscription_++;
        window.subscriptions_[id] = {event->get<std::string>(), handle->get<std::uint64_t>()};
        // A bare number is already a JSON text. Events may arrive as soon as the entry is stored,
        // because the page script registers its callback under the handle before it calls.
        return call.resolver.resolve(std::to_string(id));
    }
    if (call.command == "plugin:event|unlisten") {
        auto id = args.is_object() ? args.find("eventId") : args.end();
        if (id == args.end() || !id->is_number_unsigned())
            return call.resolver.reject(argument_error("eventId", "unlisten", "a whole number"));
        // A number that is unknown or already removed erases nothing and still resolves with null,
        // so ending a subscription twice is no error.
        if (window.subscribed_page_ == window.page())
            window.subscriptions_.erase(id->get<std::uint64_t>());
        return call.resolver.resolve("null");
    }
    call.resolver.reject(nlohmann::json("Command " + call.command + " not found").dump());
}

#ifdef QUENDAL_TEST_HOOKS
namespace {
// Never destroyed: a thread still running while the process exits may record after the exit's
// destructors ran.
struct Recorded {
    // Guards `events`: emit records on the calling thread before initialisation and on the main
    // thread afterwards.
    std::mutex mutex;
    std::vector<RecordedEvent> events;
};
Recorded &recorded() {
    static Recorded *const r = new Recorded;
    return *r;
}
void record(std::string_view event, std::string payload) {
    Recorded &r = recorded();
    std::lock_guard lock(r.mutex);
    r.events.push_back({std::string(event), std::move(payload)});
}
} // namespace

// Returns a copy made under the lock, so the caller can read it while other threads go on
// recording.
std::vector<RecordedEvent> recorded_events() {
    Recorded &r = recorded();
    std::lock_guard lock(r.mutex);
    return r.events;
}

void clear_recorded_events() {
    Recorded &r = recorded();
    std::lock_guard lock(r.mutex);
    r.events.clear();
}
#endif

void emit(std::string_view event, std::string payload) {
#ifdef QUENDAL_TEST_HOOKS
    // Before initialisation the event is not queued at all; it is recorded at once on the calling
    // thread.
    if (!initialised()) {
        record(event, std::move(payload));
        return;
    }
    // Copies the payload, and has to do so before the capture below moves it away.
    auto unheard = [name = std::string(event), copy = payload] { record(name, copy); };
#else
    auto unheard = [] {};
#endif
    run_on_main([event = std::string(event),
                 payload = std::make_shared<const std::string>(std::move(payload)),
                 unheard = std::move(unheard)] {
        bool delivered = false;
        // `|=` does not short-circuit, so every window is offered the event even after one has
        // taken it. The event counts as unheard only if all of them returned false.
        for (Window *window : windows())
            delivered |= Bridge::deliver_event(*window, event, *payload);
        if (!delivered)
            unheard();
    });
}

void emit_to(std::string_view label, std::string_view event, std::string payload) {
    // The label and event are copied into strings, because the caller's views may be gone by the
    // time the task runs.
    run_on_main([label = std::string(label), event = std::string(event),
                 payload = std::make_shared<const std::string>(std::move(payload))] {
        // An event for an unknown label is dropped, and unlike in emit it is not recorded.
        if (Window *window = find_window(label))
            Bridge::deliver_event(*window, event, *payload);
    });
}

// Sends one message per window however many callbacks listen. With subscriptions 3 and 5 to "tick"
// under handles 1 and 2, `to` holds the pairs [1,3] and [2,5], handle first, as the page script
// unpacks them.
bool Bridge::deliver_event(Window &window, const std::string &event, const std::string &payload) {
    if (window.subscribed_page_ != window.page())
        return false; // the page now shown has subscribed to nothing
    nlohmann::json to = nlohmann::json::array();
    for (const auto &[id, s] : window.subscriptions_)
        if (s.event == event)
            to.push_back({s.handler, id});
    if (to.empty())
        return false;
    // The event name is dumped to be quoted and escaped, while the payload is appended as given
    // and so must be JSON text already.
    std::string message =
        "{\"event\":" + nlohmann::json(event).dump() + ",\"to\":" + to.dump() + ",\"payload\":";
    message.reserve(message.size() + payload.size() + 1);
    message.append(payload).push_back('}');
    return deliver(window, "quendal:event",
                   std::make_shared<const std::string>(std::move(message)));
}

// Needs the window's content manager to exist, and should run before the first page loads, since
// the scripts take effect at document start. No address filter is given, so they enter every
// top-level page; on_message and deliver check the origin instead.
void Bridge::attach(Window &window) {
    WebKitUserContentManager *content = window.content_;
    WebKitUserScript *page =
        webkit_user_script_new(page_script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, page);
    webkit_user_script_unref(page);
    // In a world of its own the script shares the document with the page but not its globals, so
    // page code sees neither the message handler nor the two delivery functions.
    WebKitUserScript *own = webkit_user_script_new_for_world(
        world_script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, own);
    webkit_user_script_unref(own);
    // Connected before the handler is registered, so that no message can arrive while nobody is
    // listening.
    g_signal_connect(content, "script-message-received::quendal", G_CALLBACK(on_message), &window);
    webkit_user_content_manager_register_script_message_handler_in_world(content, channel, world);
}

namespace {
// WebKit neither sinks nor frees the arguments it is handed, so a floating dictionary would stay
// in memory with its whole text: the call gets a reference that is dropped once it has run.
void call_in_world(WebKitWebView *view, const char *body, GVariant *args) {
    g_variant_ref_sink(args);
    // The length -1 marks a null-terminated body. With no callback given, a script error inside
    // the call is not reported here.
    webkit_web_view_call_async_javascript_function(view, body, -1, args, world, nullptr, nullptr,
                                                   nullptr, nullptr);
    g_variant_unref(args);
}
} // namespace

bool Bridge::deliver(Window &window, std::string_view kind,
                     const std::shared_ptr<const std::string> &json) {
    // Checked again at sending, because the window may have moved to another origin since the call
    // or the subscription.
    if (!on_origin(window.uri(), scheme_name()))
        return false;
    // Texts go over as function arguments (no script literal to escape and parse), in pieces of
    // at most 1 MiB cut at character boundaries, so that a large answer costs what many small
    // ones do. The view runs them in order; the last piece hands the whole text on.
    constexpr std::size_t piece = 1 << 20;
    const std::string &text = *json;
    std::size_t at = 0;
    // A text of exactly 1 MiB skips the loop. One of 2.5 MiB sends two pieces here and the
    // remaining half below. The pieces gather in one shared list in the script, so no other
    // delivery may come between them; running to the end on the main thread ensures that.
    while (text.size() - at > piece) {
        std::size_t end = at + piece;
        // Bytes of the form 10xxxxxx continue a UTF-8 character, and a GVariant string must be
        // valid UTF-8. If a three-byte character begins one byte before `end`, the cut steps back
        // by one and the whole character goes into the next piece.
        while (end > at && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
            --end;
        GVariantDict args;
        g_variant_dict_init(&args, nullptr);
        // The copy adds the terminating null that a slice of the text lacks, and the variant takes
        // ownership of it.
        g_variant_dict_insert_value(
            &args, "text", g_variant_new_take_string(g_strndup(text.data() + at, end - at)));
        call_in_world(window.view(), "__quendalPiece(text);", g_variant_dict_end(&args));
        at = end;
    }
    GVariantDict args;
    g_variant_dict_init(&args, nullptr);
    // A string_view need not be null-terminated, hence the temporary string; the variant makes its
    // own copy.
    g_variant_dict_insert_value(&args, "kind", g_variant_new_string(std::string(kind).c_str()));
    g_variant_dict_insert_value(
        &args, "text", g_variant_new_take_string(g_strndup(text.data() + at, text.size() - at)));
    call_in_world(window.view(), "__quendalDeliver(kind, text);", g_variant_dict_end(&args));
    // True means the text was handed to the view, not that the script has run.
    return true;
}

} // namespace desktop
