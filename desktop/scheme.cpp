#include "desktop/scheme.h"

#include <gio/gio.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cctype>

namespace desktop {
namespace {

SchemeConfig served;
std::string name;

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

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
    while (!path.empty() && path.front() == '/')
        path.erase(0, 1);
    if (path.empty())
        path = "index.html";
    const Asset *asset = find_asset(served.assets, path);
    if (!asset) {
        finish_status(request, 404, "Not Found");
        return;
    }
    GInputStream *body =
        g_memory_input_stream_new_from_data(asset->bytes.data(), asset->bytes.size(), nullptr);
    WebKitURISchemeResponse *response =
        webkit_uri_scheme_response_new(body, static_cast<gint64>(asset->bytes.size()));
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    std::string mime(asset->mime);
    webkit_uri_scheme_response_set_content_type(response, mime.c_str());
    SoupMessageHeaders *headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", mime.c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    if (!asset->encoding.empty())
        soup_message_headers_append(headers, "Content-Encoding",
                                    std::string(asset->encoding).c_str());
    if (mime.starts_with("text/html") && !served.content_security.empty())
        soup_message_headers_append(headers, "Content-Security-Policy",
                                    served.content_security.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers); // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(body);
}

} // namespace

bool serve(const SchemeConfig &config, std::string *error) {
    if (!name.empty()) {
        if (error)
            *error = "the page's scheme is already registered";
        return false;
    }
    served = config;
    name = config.name;
    WebKitWebContext *context = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(context, name.c_str(), answer, nullptr, nullptr);
    WebKitSecurityManager *security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, name.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, name.c_str());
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

const Asset *find_asset(std::span<const Asset> assets, std::string_view path) {
    for (const Asset &a : assets)
        if (a.path == path)
            return &a;
    return nullptr;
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
