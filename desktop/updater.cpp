/*
 * Finds, downloads, checks and installs a newer release of the program, and can start the program
 * again. UpdaterBuilder checks the address and settings and makes an Updater, whose check()
 * fetches a JSON manifest and returns an Update only for a higher version. Update::download gets
 * the listed files into memory and verifies their signatures; install then writes them beside the
 * program and renames them into place. Manifest and files go through one libcurl routine with a
 * byte limit. The calls build on each other in that order, as the Update carries the key, limits
 * and program path from the settings.
 */
#include "desktop/updater.h"

#include "crypto/crypto.h"
#include "crypto/encoding.h"

#include <curl/curl.h>
#include <nlohmann/json.hpp>
#include <sodium.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>

namespace desktop {
namespace {

// The manifest's limit is 1048576 bytes; check() calls it 1 MiB in its error text, so the two must
// change together.
constexpr std::uint64_t max_manifest_bytes = 1 << 20;

UpdateError fail(UpdateError::Kind kind, std::string message) {
    return UpdateError{kind, std::move(message)};
}

std::string strerror_text(int e) {
    return std::strerror(e);
}

bool all_digits(std::string_view s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool identifier_chars(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
               c == '-';
    });
}

// Empty pieces are kept: "1..2" gives "1", "" and "2", which lets callers refuse stray separators.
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

// Takes no sign and no leading zero: "0" and "10" pass, "01" does not. A value above
// 18446744073709551615 is refused rather than wrapped.
std::optional<std::uint64_t> number(std::string_view s) {
    if (!all_digits(s) || (s.size() > 1 && s[0] == '0'))
        return std::nullopt;
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size())
        return std::nullopt;
    return v;
}

// Only whole multiples are given in MiB: 3145728 becomes "3 MiB", but 3145729 becomes "3145729
// bytes".
std::string size_text(std::uint64_t bytes) {
    if (bytes % (1 << 20) == 0)
        return std::to_string(bytes >> 20) + " MiB";
    return std::to_string(bytes) + " bytes";
}

std::string key_id_text(const std::uint8_t id[8]) {
    // As minisign shows it: the id as a little-endian number in upper-case hexadecimal.
    std::string out;
    // Runs from the last byte to the first, so 01 02 03 04 05 06 07 08 prints as
    // "0807060504030201".
    for (int i = 7; i >= 0; --i) {
        char two[3];
        std::snprintf(two, sizeof two, "%02X", id[i]);
        out += two;
    }
    return out;
}

// libcurl's global setup must come before its other calls; call_once also makes threads that
// arrive during it wait.
void curl_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool loopback_host(std::string host) {
    std::transform(host.begin(), host.end(), host.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (host == "localhost" || host == "[::1]" || host == "::1")
        return true;
    auto parts = split(host, '.');
    if (parts.size() != 4 || parts[0] != "127")
        return false;
    for (auto p : parts) {
        auto n = number(p);
        if (!n || *n > 255)
            return false;
    }
    return true;
}

// Why the updater does not fetch from `url`; none when it does: an absolute https address, or
// http to a loopback address of this computer.
std::optional<std::string> address_problem(const std::string &url) {
    curl_once();
    CURLU *u = curl_url();
    if (!u)
        return "the address could not be read";
    std::optional<std::string> problem;
    // With no flags given libcurl guesses no scheme, so a text without one is refused here.
    CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0);
    char *scheme = nullptr, *host = nullptr;
    if (rc != CURLUE_OK) {
        problem = url + " is not an absolute URL: " + curl_url_strerror(rc);
    } else if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK ||
               curl_url_get(u, CURLUPART_HOST, &host, 0) != CURLUE_OK) {
        problem = url + " has no host";
    } else if (std::string_view(scheme) == "https") {
    } else if (std::string_view(scheme) == "http") {
        if (!loopback_host(host))
            problem = url + " is not https (plain http is only for this computer)";
    } else {
        problem = url + " is not an http or https address";
    }
    // Either pointer may still be null on the failing branches, which curl_free accepts.
    curl_free(scheme);
    curl_free(host);
    curl_url_cleanup(u);
    return problem;
}

struct Fetched {
    long status = 0;
    std::vector<std::uint8_t> body;
};

// What take() needs across the calls of one transfer. `over` records that the size limit ended it,
// since libcurl itself then reports just a failed write.
struct Sink {
    CURL *handle;
    std::vector<std::uint8_t> *out;
    std::uint64_t limit;
    const ChunkCallback *on_chunk;
    bool over = false;
    bool checked_length = false;
};

// libcurl calls this for each piece of the body, and returning the error value ends the transfer.
// `announced` is -1 when the server gives no length; then the running count alone enforces the
// limit.
std::size_t take(char *data, std::size_t, std::size_t n, void *user) {
    auto *sink = static_cast<Sink *>(user);
    long status = 0;
    curl_easy_getinfo(sink->handle, CURLINFO_RESPONSE_CODE, &status);
    curl_off_t announced = -1;
    curl_easy_getinfo(sink->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    if (!sink->checked_length) {
        sink->checked_length = true;
        if (announced >= 0 && static_cast<std::uint64_t>(announced) > sink->limit) {
            sink->over = true;
            return CURL_WRITEFUNC_ERROR;
        }
    }
    // The stored size never passes the limit, so the subtraction cannot wrap. With a limit of 100
    // and 90 bytes held, 10 more fit and 11 do not.
    if (n > sink->limit - sink->out->size()) {
        sink->over = true;
        return CURL_WRITEFUNC_ERROR;
    }
    sink->out->insert(sink->out->end(), data, data + n);
    // The body of an error answer is stored but not reported as progress.
    if (sink->on_chunk && *sink->on_chunk && status == 200)
        (*sink->on_chunk)(n,
                          announced >= 0 ? std::optional<std::uint64_t>(announced) : std::nullopt);
    return n;
}

// GETs `url` into memory, at most `limit` bytes of body.
std::expected<Fetched, UpdateError> fetch(const std::string &url, std::uint64_t limit,
                                          std::chrono::seconds connect_timeout,
                                          std::chrono::seconds idle_timeout,
                                          const ChunkCallback *on_chunk, bool manifest) {
    curl_once();
    CURL *h = curl_easy_init();
    if (!h)
        return std::unexpected(fail(UpdateError::Kind::network, "the HTTP client could not start"));
    Fetched got;
    Sink sink{h, &got.body, limit, on_chunk};
    char error[CURL_ERROR_SIZE] = {};
    curl_slist *headers = nullptr;
    if (manifest)
        headers = curl_slist_append(headers, "Accept: application/json");
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
    // A redirect may lead only to https, even when the first address was plain http on this
    // computer.
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, static_cast<long>(connect_timeout.count()));
    // Gives up when the speed stays below one byte a second for idle_timeout. There is no limit on
    // the total time, so a slow but steady download can finish.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(idle_timeout.count()));
    if (limit > 0) // 0 would mean no limit to libcurl; take() refuses any byte then
        curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limit));
    curl_easy_setopt(h, CURLOPT_USERAGENT, "quendal-updater");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, take);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
    CURLcode rc = curl_easy_perform(h);
    // An HTTP error status is not a failure here; callers must look at `status` themselves.
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &got.status);
    curl_easy_cleanup(h);
    curl_slist_free_all(headers);
    // Tested before rc, because a stop by take() also shows up as a libcurl error. The message
    // stays empty since check() and download() put in their own.
    if (sink.over || rc == CURLE_FILESIZE_EXCEEDED)
        return std::unexpected(fail(UpdateError::Kind::too_large, ""));
    if (rc != CURLE_OK)
        return std::unexpected(
            fail(UpdateError::Kind::network, error[0] ? error : curl_easy_strerror(rc)));
    return got;
}

std::optional<std::string> text_field(const nlohmann::json &object, const char *key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        return std::nullopt;
    return it->get<std::string>();
}

// The name is later joined to the install folder, so '/' and a leading dot, which covers "..", are
// refused. The limit of 200 bytes leaves room for the 15 characters that install adds for its
// temporary name.
bool plain_name(std::string_view name) {
    if (name.empty() || name.size() > 200 || name[0] == '.')
        return false;
    return std::none_of(name.begin(), name.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return c == '/' || u < 0x20 || u == 0x7f;
    });
}

// The files and notes of a manifest text.
std::expected<Update, std::string> read_manifest(std::string_view text) {
    // The last argument turns off exceptions, so broken JSON comes back as a discarded value.
    auto doc = nlohmann::json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object())
        return std::unexpected("it is not a JSON object");
    Update update;
    auto version = text_field(doc, "version");
    if (!version)
        return std::unexpected("\"version\" is missing or not a text");
    update.version = *version;
    // Notes may be missing or null, but a value of another type refuses the whole manifest.
    if (auto it = doc.find("notes"); it != doc.end() && !it->is_null()) {
        if (!it->is_string())
            return std::unexpected("\"notes\" is not a text");
        update.notes = it->get<std::string>();
    }
    auto files = doc.find("files");
    if (files == doc.end() || !files->is_array() || files->empty())
        return std::unexpected("\"files\" is missing, empty or not a list");
    std::set<std::string> names;
    for (const auto &entry : *files) {
        if (!entry.is_object())
            return std::unexpected("a file entry is not an object");
        auto name = text_field(entry, "name");
        auto url = text_field(entry, "url");
        auto signature = text_field(entry, "signature");
        if (!name || !url || !signature)
            return std::unexpected(
                "a file entry lacks its \"name\", \"url\" or \"signature\" text");
        if (!plain_name(*name))
            return std::unexpected("the file name \"" + *name + "\" is not a plain file name");
        // Names must be unique because download looks up a file's signature by name and install
        // uses the name as its target.
        if (!names.insert(*name).second)
            return std::unexpected("the file " + *name + " is listed twice");
        if (auto problem = address_problem(*url))
            return std::unexpected("the address of " + *name + " is refused: " + *problem);
        update.files.push_back({*name, *url, *signature});
    }
    return update;
}

// write may take fewer bytes than asked, so p and n move on until nothing is left. After false,
// errno holds the reason until the next call changes it.
bool write_all(int fd, const std::uint8_t *p, std::size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

} // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
    SemVer v;
    // The build part is cut off first because it may hold '-': in "1.2.3+a-b", looking for the
    // dash first would take "b" for a pre-release.
    auto plus = text.find('+');
    if (plus != std::string_view::npos) {
        auto build = text.substr(plus + 1);
        for (auto id : split(build, '.'))
            if (!identifier_chars(id))
                return std::nullopt;
        v.build = std::string(build);
        text = text.substr(0, plus);
    }
    auto dash = text.find('-');
    if (dash != std::string_view::npos) {
        for (auto id : split(text.substr(dash + 1), '.')) {
            // A numeric pre-release identifier must have no leading zero and must fit 64 bits, so
            // "rc.01" is refused. Build identifiers have no such rule.
            if (!identifier_chars(id) || (all_digits(id) && !number(id)))
                return std::nullopt;
            v.pre.emplace_back(id);
        }
        text = text.substr(0, dash);
    }
    auto core = split(text, '.');
    if (core.size() != 3)
        return std::nullopt;
    auto major = number(core[0]), minor = number(core[1]), patch = number(core[2]);
    if (!major || !minor || !patch)
        return std::nullopt;
    v.major = *major;
    v.minor = *minor;
    v.patch = *patch;
    return v;
}

// Returns -1, 0 or 1 for lower, equal or higher. The build text takes no part, so versions that
// differ in it alone are equal.
int compare_semver(const SemVer &a, const SemVer &b) {
    for (auto [x, y] : {std::pair{a.major, b.major}, {a.minor, b.minor}, {a.patch, b.patch}})
        if (x != y)
            return x < y ? -1 : 1;
    // With equal numbers, the version without a pre-release is higher: 1.0.0 comes after 1.0.0-rc.
    if (a.pre.empty() || b.pre.empty())
        return a.pre.empty() == b.pre.empty() ? 0 : (a.pre.empty() ? 1 : -1);
    // The first identifier that differs decides. For rc.9 and rc.10, "rc" is equal on both sides,
    // then "9" is shorter than "10" and so lower, without converting either to a number.
    for (std::size_t i = 0; i < std::min(a.pre.size(), b.pre.size()); ++i) {
        const std::string &x = a.pre[i], &y = b.pre[i];
        bool xn = all_digits(x), yn = all_digits(y);
        if (xn != yn)
            return xn ? -1 : 1; // numeric identifiers come first
        if (xn && x.size() != y.size())
            return x.size() < y.size() ? -1 : 1; // no leading zeros: longer is larger
        if (int c = x.compare(y); c != 0)
            return c < 0 ? -1 : 1;
    }
    // The shared identifiers are all equal, so the longer list is higher: rc.1 comes after rc.
    if (a.pre.size() != b.pre.size())
        return a.pre.size() < b.pre.size() ? -1 : 1;
    return 0;
}

std::string_view update_target() {
    return "linux";
}

std::string_view update_arch() {
#if defined(__x86_64__)
    return "x86_64";
#elif defined(__aarch64__)
    return "aarch64";
#elif defined(__i386__)
    return "i686";
#elif defined(__arm__)
    return "armv7";
#else
    return "unknown";
#endif
}

// The link is read once and the answer kept for the life of the process, so replacing the file
// later does not change it. An empty path means unknown, which build() refuses.
const std::filesystem::path &installed_program() {
    static const std::filesystem::path program = [] {
        std::error_code ec;
        auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
        // A program replaced before this was first asked is no longer where it ran from.
        if (ec || p.string().ends_with(" (deleted)"))
            return std::filesystem::path();
        return p;
    }();
    return program;
}

std::string fill_endpoint(std::string_view templ, std::string_view version) {
    std::string out(templ);
    for (auto [key, value] :
         {std::pair<std::string_view, std::string_view>{"{{target}}", update_target()},
          {"{{arch}}", update_arch()},
          {"{{current_version}}", version}}) {
        // The search goes on after the inserted value, so a value that holds its own placeholder
        // cannot cause an endless loop. On x86_64, "{{target}}-{{arch}}" becomes "linux-x86_64".
        for (std::size_t at = out.find(key); at != std::string::npos;
             at = out.find(key, at + value.size()))
            out.replace(at, key.size(), value);
    }
    return out;
}

// Decodes twice: the setting is the base64 form of a whole key file, and that file's second line
// is base64 again.
std::expected<PublicKey, std::string> parse_public_key(std::string_view base64_file) {
    auto file = encoding::b64_decode(base64_file);
    if (!file)
        return std::unexpected("it is not base64 text");
    std::string text(file->begin(), file->end());
    auto lines = split(text, '\n');
    if (lines.size() < 2 || !lines[0].starts_with("untrusted comment: "))
        return std::unexpected("it does not start with an untrusted comment line");
    auto key_line = lines[1];
    if (key_line.ends_with('\r'))
        key_line.remove_suffix(1);
    auto raw = encoding::b64_decode(key_line);
    // The 42 bytes are two letters, an 8-byte key id and the 32-byte key.
    if (!raw || raw->size() != 42 || (*raw)[0] != 'E' || (*raw)[1] != 'd')
        return std::unexpected("its key line is not an Ed25519 minisign key");
    PublicKey key;
    std::copy(raw->begin() + 2, raw->begin() + 10, key.key_id);
    std::copy(raw->begin() + 10, raw->end(), key.key);
    return key;
}

// Returns the trusted comment, and only after two signatures hold: one over the hash of the data,
// one over the first signature plus the comment. Download then reads the signed file name and
// version from it.
std::expected<std::string, std::string> verify_signature(const PublicKey &key,
                                                         std::string_view name,
                                                         const std::vector<std::uint8_t> &data,
                                                         std::string_view base64_signature) {
    const std::string of = "the signature of " + std::string(name);
    auto file = encoding::b64_decode(base64_signature);
    if (!file)
        return std::unexpected(of + " is not base64 text");
    std::string text(file->begin(), file->end());
    auto lines = split(text, '\n');
    for (auto &line : lines)
        if (line.ends_with('\r'))
            line.remove_suffix(1);
    // A final line break leaves an empty piece after the split; dropping such pieces beyond the
    // fourth lets the exact count below pass.
    while (lines.size() > 4 && lines.back().empty())
        lines.pop_back();
    const std::string_view untrusted = "untrusted comment: ", trusted = "trusted comment: ";
    if (lines.size() != 4 || !lines[0].starts_with(untrusted) || !lines[2].starts_with(trusted))
        return std::unexpected(of + " is not a minisign signature file");
    auto sig = encoding::b64_decode(lines[1]);
    auto global = encoding::b64_decode(lines[3]);
    // The 74 bytes are two letters, an 8-byte key id and a 64-byte signature; the second signature
    // is 64 bytes with nothing in front.
    if (!sig || sig->size() != 74 || !global || global->size() != 64)
        return std::unexpected(of + " is not a minisign signature file");
    if ((*sig)[0] == 'E' && (*sig)[1] == 'd')
        return std::unexpected(of + " is in the legacy form; only prehashed signatures are taken");
    if ((*sig)[0] != 'E' || (*sig)[1] != 'D')
        return std::unexpected(of + " uses an unknown algorithm");
    // The key id is just a label, compared to give a clearer message; the signature check below is
    // what decides.
    if (!std::equal(sig->begin() + 2, sig->begin() + 10, key.key_id)) {
        std::uint8_t id[8];
        std::copy(sig->begin() + 2, sig->begin() + 10, id);
        return std::unexpected(std::string(name) + " is signed with another key (key id " +
                               key_id_text(id) + ") than the update key (key id " +
                               key_id_text(key.key_id) + ")");
    }
    // The signature covers the 64-byte BLAKE2b hash and not the data itself, so a shorter hash
    // would never match.
    std::uint8_t hash[crypto_generichash_BYTES_MAX];
    crypto_generichash(hash, sizeof hash, data.data(), data.size(), nullptr, 0);
    crypto::ByteView pub(key.key, sizeof key.key);
    crypto::ByteView signature(sig->data() + 10, 64);
    if (!crypto::ed25519_verify(pub, crypto::ByteView(hash, sizeof hash), signature))
        return std::unexpected(of + " does not check out against the update key");
    // Signature bytes first, then the comment without its "trusted comment: " prefix; the second
    // signature was made over exactly this sequence.
    std::vector<std::uint8_t> signed_comment(sig->begin() + 10, sig->end());
    auto comment = lines[2].substr(trusted.size());
    signed_comment.insert(signed_comment.end(), comment.begin(), comment.end());
    if (!crypto::ed25519_verify(pub, signed_comment, *global))
        return std::unexpected("the trusted comment of " + of + " does not check out");
    return std::string(comment);
}

// Reads "name:value" parts divided by tabs. The colon must follow the name directly, so "file"
// matches "file:app" but not "filename:app". A field given twice counts as missing, so no choice
// between two values is made.
std::optional<std::string> comment_field(std::string_view comment, std::string_view field) {
    std::optional<std::string> found;
    for (auto part : split(comment, '\t')) {
        if (part.size() > field.size() && part.starts_with(field) && part[field.size()] == ':') {
            if (found)
                return std::nullopt;
            found = std::string(part.substr(field.size() + 1));
        }
    }
    return found;
}

UpdaterBuilder::UpdaterBuilder(UpdaterSettings settings) : settings_(std::move(settings)) {
    if (settings_.program.empty())
        settings_.program = installed_program();
}

// The list is replaced only when each address passes; one refusal leaves the earlier list as it
// was.
std::expected<void, UpdateError> UpdaterBuilder::endpoints(std::vector<std::string> templates) {
    std::vector<std::string> filled;
    for (const std::string &t : templates) {
        std::string url = fill_endpoint(t, settings_.current_version);
        if (auto problem = address_problem(url))
            return std::unexpected(fail(UpdateError::Kind::endpoint, *problem));
        filled.push_back(std::move(url));
    }
    endpoints_ = std::move(filled);
    return {};
}

std::expected<Updater, UpdateError> UpdaterBuilder::build() const {
    if (endpoints_.size() != 1)
        return std::unexpected(fail(UpdateError::Kind::endpoint,
                                    endpoints_.empty() ? "no update address is set"
                                                       : "the updater takes one update address"));
    auto key = parse_public_key(settings_.pubkey);
    if (!key)
        return std::unexpected(fail(UpdateError::Kind::setting,
                                    "the update key is not a minisign public key: " + key.error()));
    auto current = parse_semver(settings_.current_version);
    if (!current)
        return std::unexpected(fail(UpdateError::Kind::setting, "the running version " +
                                                                    settings_.current_version +
                                                                    " is not a semantic version"));
    if (settings_.program.empty())
        return std::unexpected(
            fail(UpdateError::Kind::setting, "the installed program could not be found"));
    Updater u;
    u.endpoint_ = endpoints_.front();
    u.current_ = *current;
    u.settings_ = settings_;
    u.key_ = *key;
    return u;
}

// An empty optional means there is nothing to install: the server answered 204, or the offered
// version is not higher than the running one.
std::expected<std::optional<Update>, UpdateError> Updater::check() const {
    auto got = fetch(endpoint_, max_manifest_bytes, settings_.connect_timeout,
                     settings_.idle_timeout, nullptr, true);
    if (!got) {
        if (got.error().kind == UpdateError::Kind::too_large)
            return std::unexpected(
                fail(UpdateError::Kind::manifest, "the update manifest is larger than 1 MiB"));
        return std::unexpected(got.error());
    }
    if (got->status == 204)
        return std::nullopt;
    if (got->status != 200)
        return std::unexpected(fail(UpdateError::Kind::status,
                                    "the update server answered " + std::to_string(got->status)));
    std::string text(got->body.begin(), got->body.end());
    auto update = read_manifest(text);
    if (!update)
        return std::unexpected(fail(UpdateError::Kind::manifest,
                                    "the update manifest is not valid: " + update.error()));
    auto offered = parse_semver(update->version);
    if (!offered)
        return std::unexpected(
            fail(UpdateError::Kind::manifest, "the update manifest is not valid: the version " +
                                                  update->version + " is not a semantic version"));
    if (compare_semver(*offered, current_) <= 0)
        return std::nullopt;
    // These come from the local settings, not the manifest. They are copied so that download and
    // install work without the Updater.
    update->current_version = settings_.current_version;
    update->key_ = key_;
    update->program_ = settings_.program;
    update->max_bytes_ = settings_.max_bytes;
    update->connect_timeout_ = settings_.connect_timeout;
    update->idle_timeout_ = settings_.idle_timeout;
    return std::optional<Update>(std::move(*update));
}

std::expected<DownloadedUpdate, UpdateError> Update::download(const ChunkCallback &on_chunk,
                                                              const DoneCallback &on_done) const {
    DownloadedUpdate out;
    std::uint64_t held = 0;
    for (const UpdateFile &file : files) {
        // max_bytes_ covers all files together: with 100 allowed and 60 held, the next fetch may
        // bring 40. A fetch never returns more than its limit, so the subtraction cannot wrap.
        auto got =
            fetch(file.url, max_bytes_ - held, connect_timeout_, idle_timeout_, &on_chunk, false);
        if (!got) {
            if (got.error().kind == UpdateError::Kind::too_large)
                return std::unexpected(fail(UpdateError::Kind::too_large,
                                            "the update is larger than " + size_text(max_bytes_)));
            return std::unexpected(
                fail(UpdateError::Kind::network,
                     file.name + " could not be downloaded: " + got.error().text()));
        }
        if (got->status != 200)
            return std::unexpected(fail(UpdateError::Kind::status, "the update server answered " +
                                                                       std::to_string(got->status) +
                                                                       " for " + file.name));
        held += got->body.size();
        out.files_.push_back({file.name, std::move(got->body)});
    }
    // Marks the end of the transfers, not success; the signature checks follow and may still fail.
    if (on_done)
        on_done();
    // The manifest is not signed: each file's own signature says which file and which version
    // it is, so bytes signed for one file or release cannot be served as another.
    auto running = parse_semver(current_version);
    for (const DownloadedUpdate::File &f : out.files_) {
        // Always finds an entry, because out.files_ was filled from this same list.
        auto it = std::find_if(files.begin(), files.end(),
                               [&](const UpdateFile &u) { return u.name == f.name; });
        auto comment = verify_signature(key_, f.name, f.bytes, it->signature);
        if (!comment)
            return std::unexpected(fail(UpdateError::Kind::signature, comment.error()));
        auto signed_file = comment_field(*comment, "file");
        auto signed_version = comment_field(*comment, "version");
        if (!signed_file || !signed_version)
            return std::unexpected(
                fail(UpdateError::Kind::signature,
                     "the signature of " + f.name + " does not name its file and version"));
        if (*signed_file != f.name)
            return std::unexpected(
                fail(UpdateError::Kind::signature,
                     "the signature of " + f.name + " was made for the file " + *signed_file));
        // Compared as text, so "1.2.0+a" does not match "1.2.0" although compare_semver calls them
        // equal.
        if (*signed_version != version)
            return std::unexpected(fail(UpdateError::Kind::signature,
                                        "the signature of " + f.name + " was made for version " +
                                            *signed_version + ", not " + version));
        auto offered = parse_semver(*signed_version);
        // Repeats the comparison from check() with the signed version. A running version that
        // cannot be read also refuses, as nothing can then be shown to be newer.
        if (!running || !offered || compare_semver(*offered, *running) <= 0)
            return std::unexpected(fail(UpdateError::Kind::signature,
                                        "the signed version " + *signed_version + " of " + f.name +
                                            " is not newer than the running " + current_version));
    }
    return out;
}

// Works in two passes: the first writes temporary files and leaves the installed ones alone, the
// second renames. An error in the first keeps the old release whole; one in the second can leave
// some files replaced. No signature is checked here, so the bytes must come from a successful
// download.
std::expected<void, UpdateError> Update::install(const DownloadedUpdate &downloaded) const {
    const std::filesystem::path dir = program_.parent_path();
    if (dir.empty())
        return std::unexpected(fail(UpdateError::Kind::install, "the install folder is not known"));
    struct Made {
        std::string temp;
        std::filesystem::path target;
        std::string name;
    };
    std::vector<Made> made;
    auto remove_from = [&](std::size_t first) {
        for (std::size_t i = first; i < made.size(); ++i)
            ::unlink(made[i].temp.c_str());
    };
    for (const DownloadedUpdate::File &f : downloaded.files()) {
        std::filesystem::path target = dir / f.name;
        // Used when the file is not installed yet; otherwise the old file's permission bits carry
        // over.
        mode_t mode = 0755;
        struct stat st;
        if (::stat(target.c_str(), &st) == 0) {
            if (!S_ISREG(st.st_mode)) {
                remove_from(0);
                return std::unexpected(
                    fail(UpdateError::Kind::install, "the installed " + f.name + " is not a file"));
            }
            mode = st.st_mode & 07777;
        } else if (errno != ENOENT) {
            int e = errno;
            remove_from(0);
            return std::unexpected(
                fail(UpdateError::Kind::install,
                     "the installed " + f.name + " could not be read: " + strerror_text(e)));
        }
        // Sits in the install folder because rename works only within one file system. Writing a
        // new file also leaves the running program's old contents untouched.
        std::string temp = (dir / ("." + f.name + ".update-XXXXXX")).string();
        int fd = ::mkostemp(temp.data(), O_CLOEXEC);
        if (fd < 0) {
            int e = errno;
            remove_from(0);
            return std::unexpected(
                fail(UpdateError::Kind::install,
                     "the new " + f.name + " could not be written: " + strerror_text(e)));
        }
        // Recorded before the write, so that a failed write removes this file too.
        made.push_back({temp, target, f.name});
        // mkostemp gives access to the owner alone, hence fchmod. fsync comes before the rename so
        // that the final name does not reach the disk ahead of the contents.
        bool ok = write_all(fd, f.bytes.data(), f.bytes.size()) && ::fchmod(fd, mode) == 0 &&
                  ::fsync(fd) == 0;
        // Saved before close can change it; an error from close counts only when the earlier steps
        // went well.
        int e = errno;
        if (::close(fd) != 0 && ok) {
            ok = false;
            e = errno;
        }
        if (!ok) {
            remove_from(0);
            return std::unexpected(
                fail(UpdateError::Kind::install,
                     "the new " + f.name + " could not be written: " + strerror_text(e)));
        }
    }
    for (std::size_t i = 0; i < made.size(); ++i) {
        if (::rename(made[i].temp.c_str(), made[i].target.c_str()) != 0) {
            int e = errno;
            // Files before i already have their final names, so only the rest still have temporary
            // ones. If the second of three fails, i is 1 and the text says "1 of 3 files were
            // replaced".
            remove_from(i);
            std::string text =
                "the new " + made[i].name + " could not be put in place: " + strerror_text(e);
            if (i > 0)
                text += " (" + std::to_string(i) + " of " + std::to_string(made.size()) +
                        " files were replaced)";
            return std::unexpected(fail(UpdateError::Kind::install, text));
        }
    }
    // The renames themselves reach the disk with the folder.
    if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return {};
}

std::vector<std::string> restart_arguments() {
    std::vector<std::string> args;
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t start = 0;
    // A zero byte ends each argument, and empty ones are kept: "a", "" and "b" come back as three
    // entries. If the file cannot be read, the list is empty.
    while (start < all.size()) {
        auto end = all.find('\0', start);
        if (end == std::string::npos)
            end = all.size();
        args.push_back(all.substr(start, end - start));
        start = end + 1;
    }
    return args;
}

// Returns only when the start failed, since a successful execv replaces this process.
UpdateError restart_program(const std::filesystem::path &program) {
    std::vector<std::string> args = restart_arguments();
    if (args.empty())
        args.push_back(program.string());
    // The pointers lead into `args`, which must stay unchanged until execv; the null pointer ends
    // the list.
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    // Nothing this process opened goes on into the new program but the standard streams.
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
        // When close_range fails, the open descriptors are listed and marked one by one instead.
        if (DIR *d = ::opendir("/proc/self/fd")) {
            int own = ::dirfd(d);
            while (dirent *e = ::readdir(d)) {
                int fd = std::atoi(e->d_name);
                // atoi gives 0 for "." and "..", so they are skipped along with the standard
                // streams. The listing's own descriptor is left out because closedir closes it.
                if (fd < 3 || fd == own)
                    continue;
                int flags = ::fcntl(fd, F_GETFD);
                if (flags >= 0)
                    ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
            }
            ::closedir(d);
        }
    }
    ::execv(program.c_str(), argv.data());
    int e = errno;
    return fail(UpdateError::Kind::restart,
                "the program " + program.string() + " could not be started: " + strerror_text(e));
}

} // namespace desktop
