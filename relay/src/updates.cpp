/*
 * Plans the answer to an update request; writing it to the connection is left to the templates in
 * updates_stream.h. plan_update_call checks the method, then splits the path and branches on its
 * length: three parts ask for a manifest, four name one file of a release. Both go through the
 * same version parser that picks release folders, so a folder whose name does not parse is neither
 * offered nor served. The updates folder is read anew on each call and no state is kept between
 * calls.
 */
#include "relay/src/updates_stream.h"

#include "core/records/json.h"
#include "crypto/encoding.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <fstream>
#include <iterator>
#include <vector>

namespace relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

// The closing slash counts: plan_update_call cuts off this many characters before it splits the
// path.
constexpr std::string_view prefix = "/updates/";

// A release's version: major.minor.patch with an optional pre-release part (build parts are
// not taken in folder names). Ordered by semantic versioning.
struct Version {
    std::uint64_t core[3] = {0, 0, 0};
    // The dot-separated identifiers after the first '-', empty for a full release: "1.2.0-beta.2"
    // gives "beta" and "2".
    std::vector<std::string> pre;
};

// False for empty text, so "1..2" fails as a version instead of reading as zero.
bool digits(std::string_view s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Keeps empty pieces, so n separators always give n + 1 parts and "a//b" gives "a", "" and "b".
// The views point into the caller's text, which must outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    for (;;) {
        auto at = s.find(sep);
        out.push_back(s.substr(0, at));
        if (at == std::string_view::npos)
            return out;
        s.remove_prefix(at + 1);
    }
}

std::optional<Version> parse_version(std::string_view text) {
    Version v;
    // The pre-release part comes off first because it may hold dots of its own, which would upset
    // the count of three below. Only the first '-' divides, so "1.0.0-a-b" has the single
    // identifier "a-b".
    if (auto dash = text.find('-'); dash != std::string_view::npos) {
        for (auto id : split(text.substr(dash + 1), '.')) {
            bool ok = !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
                return std::isalnum(static_cast<unsigned char>(c)) || c == '-';
            });
            // An empty identifier ("1.0.0-") or a number with a leading zero ("1.0.0-01") is
            // refused. compare relies on the latter when it ranks numbers by length.
            if (!ok || (digits(id) && id.size() > 1 && id[0] == '0'))
                return std::nullopt;
            v.pre.emplace_back(id);
        }
        text = text.substr(0, dash);
    }
    auto parts = split(text, '.');
    if (parts.size() != 3)
        return std::nullopt;
    for (int i = 0; i < 3; ++i) {
        auto p = parts[static_cast<std::size_t>(i)];
        if (!digits(p) || (p.size() > 1 && p[0] == '0'))
            return std::nullopt;
        auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), v.core[i]);
        // Digits alone do not guarantee a fit: 99999999999999999999 overflows 64 bits and is
        // refused here.
        if (ec != std::errc() || end != p.data() + p.size())
            return std::nullopt;
    }
    return v;
}

// Returns -1, 0 or 1 as a is older than, equal to or newer than b.
int compare(const Version &a, const Version &b) {
    for (int i = 0; i < 3; ++i)
        if (a.core[i] != b.core[i])
            return a.core[i] < b.core[i] ? -1 : 1;
    // With equal cores, a version without a pre-release part is the newer: 1.2.0-beta comes before
    // 1.2.0.
    if (a.pre.empty() || b.pre.empty())
        return a.pre.empty() == b.pre.empty() ? 0 : (a.pre.empty() ? 1 : -1);
    for (std::size_t i = 0; i < std::min(a.pre.size(), b.pre.size()); ++i) {
        const std::string &x = a.pre[i], &y = b.pre[i];
        bool xn = digits(x), yn = digits(y);
        // A numeric identifier ranks below one with letters.
        if (xn != yn)
            return xn ? -1 : 1;
        // Without leading zeros the longer number is the larger, so "9" comes before "10" with no
        // conversion and no overflow. Numbers of equal length compare correctly as text.
        if (xn && x.size() != y.size())
            return x.size() < y.size() ? -1 : 1;
        if (int c = x.compare(y); c != 0)
            return c < 0 ? -1 : 1;
    }
    // When all shared identifiers match, the longer list is newer: 1.0.0-rc comes before
    // 1.0.0-rc.1.
    return a.pre.size() == b.pre.size() ? 0 : (a.pre.size() < b.pre.size() ? -1 : 1);
}

// Letters, digits, '.', '_', '+' and '-', not starting with '.': names that need no escaping in
// a URL and never leave their folder.
bool plain(std::string_view name) {
    return !name.empty() && name[0] != '.' && std::all_of(name.begin(), name.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '+' ||
               c == '-';
    });
}

std::optional<std::string> read_text(const std::filesystem::path &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The defaults are the "nothing newer" answer: 204 with an empty body.
struct Manifest {
    http::status status = http::status::no_content;
    std::string body;
};

// The manifest of the newest release above `asked` in `dir` (the folder of one target and arch).
Manifest manifest(const std::filesystem::path &dir, const Version &asked, const std::string &base) {
    // Directory errors land here instead of throwing. A target or arch folder that does not exist
    // yields no entries and so ends as 204.
    std::error_code ec;
    std::optional<Version> best;
    std::string best_name;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        auto v = parse_version(name);
        // Strictly newer only: a client already on the newest release is not offered it again.
        if (!v || !it->is_directory(ec) || compare(*v, asked) <= 0)
            continue;
        // Asked from 1.2.0 with folders 1.9.0 and 1.10.0, this settles on 1.10.0 in whichever
        // order they are listed.
        if (!best || compare(*v, *best) > 0) {
            best = std::move(*v);
            best_name = name;
        }
    }
    if (!best)
        return {};
    const std::filesystem::path release = dir / best_name;
    std::vector<std::string> names;
    for (std::filesystem::directory_iterator it(release, ec), end; !ec && it != end;
         it.increment(ec)) {
        std::string name = it->path().filename().string();
        // Names that are not plain are left out because they go into the URL unescaped, and
        // plan_update_call would answer 404 for them.
        if (plain(name) && name != "notes.txt" && !name.ends_with(".minisig") &&
            it->is_regular_file(ec))
            names.push_back(name);
    }
    // Directory order is unspecified; sorting keeps the manifest the same from call to call.
    std::sort(names.begin(), names.end());
    json::Ordered doc = json::Ordered::object();
    doc["version"] = best_name;
    if (auto notes = read_text(release / "notes.txt"))
        doc["notes"] = *notes;
    json::Ordered files = json::Ordered::array();
    for (const std::string &name : names) {
        auto signature = read_text(release / (name + ".minisig"));
        // One unsigned file fails the whole manifest with a 500, so a release is not offered with
        // part of its files missing.
        if (!signature) {
            json::Sorted refused = json::Sorted::object();
            refused["error"] = "the release " + best_name + " has no signature for " + name;
            return {http::status::internal_server_error, json::write(refused)};
        }
        json::Ordered entry = json::Ordered::object();
        entry["name"] = name;
        // Has the four-part shape that plan_update_call maps back to this same file.
        entry["url"] = base + "/" + best_name + "/" + name;
        entry["signature"] = encoding::b64(std::span(
            reinterpret_cast<const std::uint8_t *>(signature->data()), signature->size()));
        files.push_back(std::move(entry));
    }
    doc["files"] = std::move(files);
    return {http::status::ok, json::write(doc)};
}

} // namespace

// {key: text}, as JSON.
std::string text_body(const char *key, std::string text) {
    json::Sorted body = json::Sorted::object();
    body[key] = std::move(text);
    return json::write(body);
}

namespace {

// Leaves the file path empty, which serve_update_call takes as the sign to send status and body.
UpdateReply answer_of(http::status status, std::string body) {
    return {status, std::move(body), {}};
}

} // namespace

UpdateReply plan_update_call(const std::optional<std::filesystem::path> &folder,
                             const std::string &origin,
                             const http::request<http::empty_body> &req) {
    if (req.method() != http::verb::get)
        return answer_of(http::status::method_not_allowed,
                         text_body("refused", "/updates takes GET"));
    std::string_view target = req.target();
    // Cuts off a query or fragment; with neither, find_first_of gives npos and the whole target
    // stays.
    target = target.substr(0, target.find_first_of("?#"));
    auto parts = split(target.substr(prefix.size()), '/');
    if (parts.size() != 3 && parts.size() != 4)
        return answer_of(http::status::not_found, text_body("error", "not found"));
    // Runs before any part is joined to the folder path. Empty parts, ".." and percent escapes all
    // end here as 404.
    for (auto p : parts)
        if (!plain(p))
            return answer_of(http::status::not_found, text_body("error", "not found"));
    auto asked = parse_version(parts[2]);
    if (!asked)
        return answer_of(http::status::bad_request,
                         text_body("refused", "the version " + std::string(parts[2]) +
                                                  " is not a semantic version"));
    if (parts.size() == 3) {
        if (!folder)
            return answer_of(http::status::no_content, "");
        const std::string base =
            origin + "/updates/" + std::string(parts[0]) + "/" + std::string(parts[1]);
        Manifest m =
            manifest(*folder / std::string(parts[0]) / std::string(parts[1]), *asked, base);
        return answer_of(m.status, std::move(m.body));
    }
    std::error_code ec;
    std::filesystem::path file;
    if (folder)
        file = *folder / std::string(parts[0]) / std::string(parts[1]) / std::string(parts[2]) /
               std::string(parts[3]);
    // An empty path means no updates folder is set. The error code form turns a failed lookup into
    // a 404 instead of an exception.
    if (file.empty() || !std::filesystem::is_regular_file(file, ec))
        return answer_of(http::status::not_found, text_body("error", "not found"));
    return {http::status::ok, {}, std::move(file)};
}


bool is_update_target(std::string_view target) {
    return target.starts_with(prefix);
}

} // namespace relay
