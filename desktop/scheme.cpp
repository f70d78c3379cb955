/*
 * Serves the program's built-in page files to WebKit under a custom URI scheme. A first call to
 * serve stores the configuration in file-level state, builds the page's content policy and
 * registers the scheme. After that WebKit calls answer for each request, which checks the host,
 * finds the asset, decodes it and replies with headers. The page_url function depends on the
 * stored name, so serve has to come first; the asset and policy helpers work on their arguments
 * alone.
 */
#include "desktop/scheme.h"

#include "desktop/web_context.h"

#include <brotli/decode.h>
#include <gio/gio.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cctype>

namespace desktop {
namespace {

// Written once by serve and read by answer for each request. There is no lock, so serve must be
// done before requests arrive.
SchemeConfig served;
// Also marks whether a scheme is registered: empty means not yet.
std::string name;
std::string policy; // the header of HTML files, scripts added

// Sizes are compared first because std::equal reads as many characters from b as a has. The cast
// to unsigned char is needed since std::tolower is undefined for negative values.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// Replies with a status and no body. The response and stream hold their own references where
// needed, so the ones made here are dropped at the end.
void finish_status(WebKitURISchemeRequest *request, int status, const char *reason) {
    GInputStream *empty = g_memory_input_stream_new();
    WebKitURISchemeResponse *response = webkit_uri_scheme_response_new(empty, 0);
    webkit_uri_scheme_response_set_status(response, status, reason);
    webkit_uri_scheme_response_set_content_type(response, "text/plain");
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(empty);
}

void answer(WebKitURISchemeRequest *request, gpointer) {
    const char *uri = webkit_uri_scheme_request_get_uri(request);
    GUri *parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
    bool local = parsed && g_uri_get_host(parsed) && iequals(g_uri_get_host(parsed), "localhost");
    // Copied because the parsed address owns its path and is released just below. An address that
    // does not parse has no local host and gets a 404.
    std::string path = parsed ? g_uri_get_path(parsed) : "";
    if (parsed)
        g_uri_unref(parsed);
    if (!local) {
        finish_status(request, 404, "Not Found");
        return;
    }
    char *unescaped = g_uri_unescape_string(path.c_str(), nullptr);
    path = unescaped ? unescaped : "";
    g_free(unescaped);
    // Asset paths are looked up without a leading slash, so "/app/main.js" is searched for as
    // "app/main.js".
    while (!path.empty() && path.front() == '/')
        path.erase(0, 1);
    // Unknown paths fall back to index.html, so this is null only when the assets lack that file
    // too.
    const Asset *asset = resolve_asset(served.assets, path);
    if (!asset) {
        finish_status(request, 404, "Not Found");
        return;
    }
    // A file that cannot be decoded is the program's own failure: the reason goes to the log and
    // the page sees only a 500.
    auto bytes = asset_bytes(*asset);
    if (!bytes) {
        g_warning("%s", bytes.error().c_str());
        finish_status(request, 500, "Internal Server Error");
        return;
    }
    // The decoded string moves to the heap so that GBytes can use its buffer without another copy.
    // The free function deletes it when the last reference to the bytes goes.
    auto *owned = new std::string(std::move(*bytes));
    const gsize size = owned->size();
    GBytes *data = g_bytes_new_with_free_func(
        owned->data(), size, [](gpointer p) { delete static_cast<std::string *>(p); }, owned);
    GInputStream *body = g_memory_input_stream_new_from_bytes(data);
    // The stream keeps its own reference to the bytes, so this one can go before the body is read.
    g_bytes_unref(data);
    WebKitURISchemeResponse *response =
        webkit_uri_scheme_response_new(body, static_cast<gint64>(size));
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    std::string mime(asset->mime);
    webkit_uri_scheme_response_set_content_type(response, mime.c_str());
    SoupMessageHeaders *headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", mime.c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    // The prefix test also matches types with a parameter, such as "text/html; charset=utf-8".
    if (mime.starts_with("text/html") && !policy.empty())
        soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers); // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(body);
}

std::string trim(std::string_view s) {
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!s.empty() && space(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && space(s.back()))
        s.remove_suffix(1);
    return std::string(s);
}

} // namespace

// Works once per process. A second call changes nothing, returns false and fills in error if one
// was given.
bool serve(const SchemeConfig &config, std::string *error) {
    if (!name.empty()) {
        if (error)
            *error = "the page's scheme is already registered";
        return false;
    }
    served = config;
    // Script sources are read from config below to build the policy; nothing reads them from the
    // kept copy.
    served.script_sources = {};
    name = config.name;
    // With neither a policy nor script sources configured the string stays empty, and answer then
    // sends no policy header. Either one alone is enough to build a policy.
    policy = config.content_security.empty() && config.script_sources.empty()
                 ? std::string()
                 : page_policy(config.content_security, config.script_sources);
    WebKitWebContext *context = page_context();
    webkit_web_context_register_uri_scheme(context, name.c_str(), answer, nullptr, nullptr);
    WebKitSecurityManager *security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, name.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, name.c_str());
    // Cancels each download that starts in this web context.
    g_signal_connect(context, "download-started",
                     G_CALLBACK(+[](WebKitWebContext *, WebKitDownload *download, gpointer) {
                         webkit_download_cancel(download);
                     }),
                     nullptr);
    return true;
}

const std::string &scheme_name() {
    return name;
}

// Compares exactly, including case, and returns the first match or null. The pointer leads into
// the caller's assets and is valid only as long as they are.
const Asset *find_asset(std::span<const Asset> assets, std::string_view path) {
    for (const Asset &a : assets)
        if (a.path == path)
            return &a;
    return nullptr;
}

// Tries the path as given, then with ".html", then as a folder, then the root page. "about" can
// find "about.html"; "docs/" loses its slash and can find "docs/index.html".
const Asset *resolve_asset(std::span<const Asset> assets, std::string_view path) {
    if (path.empty())
        return find_asset(assets, "index.html");
    if (const Asset *a = find_asset(assets, path))
        return a;
    std::string base(path);
    if (const Asset *a = find_asset(assets, base + ".html"))
        return a;
    while (!base.empty() && base.back() == '/')
        base.pop_back();
    if (const Asset *a = find_asset(assets, base.empty() ? "index.html" : base + "/index.html"))
        return a;
    return find_asset(assets, "index.html");
}

std::expected<std::string, std::string> asset_bytes(const Asset &asset) {
    if (asset.encoding.empty())
        return std::string(reinterpret_cast<const char *>(asset.bytes.data()), asset.bytes.size());
    if (asset.encoding != "br")
        return std::unexpected("the page's file " + std::string(asset.path) +
                               " is stored in an unknown encoding");
    std::string out;
    BrotliDecoderState *state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!state)
        return std::unexpected(std::string("no memory to decode the page's files"));
    std::size_t in_left = asset.bytes.size();
    const std::uint8_t *in = asset.bytes.data();
    // Starts at this value only to enter the loop. The whole input is given at once, so a request
    // for more input means the data is cut short; it ends the loop and is reported as an error.
    BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
        std::uint8_t chunk[64 * 1024];
        std::size_t out_left = sizeof chunk;
        std::uint8_t *next = chunk;
        result = BrotliDecoderDecompressStream(state, &in_left, &in, &out_left, &next, nullptr);
        // The decoder lowers out_left by what it wrote: for 1000 bytes it falls from 65536 to
        // 64536, and the difference is appended.
        out.append(reinterpret_cast<char *>(chunk), sizeof chunk - out_left);
    }
    BrotliDecoderDestroyInstance(state);
    // Bytes left after a complete stream count as an error too.
    if (result != BROTLI_DECODER_RESULT_SUCCESS || in_left != 0)
        return std::unexpected("the page's file " + std::string(asset.path) +
                               " does not decode as Brotli");
    return out;
}

// Adds 'self' and the given sources to the script-src directive, or appends one if there is none.
// With the source "blob:", "img-src data:" becomes "img-src data:; script-src 'self' blob:", and
// "script-src data:" becomes "script-src data: 'self' blob:".
std::string page_policy(std::string_view configured, std::span<const std::string_view> scripts) {
    std::string sources = "'self'";
    for (std::string_view s : scripts)
        sources += " " + std::string(s);
    std::string out;
    bool found = false;
    std::size_t at = 0;
    // Each round moves past the next semicolon. The last piece ends at size, which sets at to size
    // + 1 and stops the loop; an empty policy takes one round and adds nothing.
    while (at <= configured.size()) {
        std::size_t end = configured.find(';', at);
        if (end == std::string_view::npos)
            end = configured.size();
        std::string directive = trim(configured.substr(at, end - at));
        at = end + 1;
        if (directive.empty())
            continue;
        std::string directive_name = directive.substr(0, directive.find_first_of(" \t"));
        // Directive names ignore case. Only this copy is lowered; the directive is written out as
        // it was configured.
        for (char &c : directive_name)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // Only the first script-src is extended, since browsers ignore a repeated directive.
        if (directive_name == "script-src" && !found) {
            directive += " " + sources;
            found = true;
        }
        out += (out.empty() ? "" : "; ") + directive;
    }
    if (!found)
        out += (out.empty() ? "" : "; ") + std::string("script-src ") + sources;
    return out;
}

std::string page_url(std::string_view path) {
    return name + "://localhost/" + std::string(path);
}

bool on_origin(std::string_view uri, std::string_view scheme) {
    std::string text(uri);
    GUri *parsed = g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, nullptr);
    if (!parsed)
        return false;
    const char *s = g_uri_get_scheme(parsed);
    const char *host = g_uri_get_host(parsed);
    bool ok = s && iequals(s, scheme) && host && iequals(host, "localhost") &&
              !g_uri_get_userinfo(parsed) && g_uri_get_port(parsed) == -1;
    g_uri_unref(parsed);
    return ok;
}

} // namespace desktop
