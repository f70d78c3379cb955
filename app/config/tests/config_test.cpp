// The built-in configuration, the embedded page and the rules the scheme serves it by.
#include "app/config/config.h"

#include "crypto/crypto.h"
#include "crypto/encoding.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>

namespace {

// Binary mode keeps the bytes as they are on disk, so the sizes and hashes taken from the result
// are those of the file. A file that cannot be opened gives an empty string, not an error.
std::string read(const std::filesystem::path &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The configuration is built on the first call and then shared by the tests of the process. A
// failed build throws out of the initialiser, which leaves the static unset, so the next call
// builds again.
const config::Config &built() {
    static const config::Config c = [] {
        auto r = config::build();
        if (!r)
            throw std::runtime_error(r.error());
        return *r;
    }();
    return c;
}

TEST(Config, VersionIsParsedAsMajorMinorPatch) {
    const config::Config &c = built();
    EXPECT_EQ(c.product, "quendal");
    EXPECT_EQ(c.version.major, 0u);
    EXPECT_EQ(c.version.minor, 1u);
    EXPECT_EQ(c.version.patch, 0u);
    EXPECT_EQ(c.package.version, "0.1.0");
    EXPECT_EQ(c.package.name, "quendal");
    EXPECT_EQ(c.package.program, "quendal-app");
    // The refused texts cover a wrong number of parts, an empty part, a letter, a sign and a
    // trailing space: nothing is trimmed or skipped before the numbers are read.
    struct Case {
        const char *text;
        bool ok;
    } cases[] = {{"0.1.0", true},   {"10.20.30", true}, {"1.2", false},    {"1.2.3.4", false},
                 {"v1.2.3", false}, {"1..3", false},    {"1.2.3 ", false}, {"", false},
                 {"1.2.x", false},  {"-1.2.3", false}};
    for (const Case &k : cases) {
        auto v = config::parse_version(k.text);
        EXPECT_EQ(v.has_value(), k.ok) << k.text;
        if (!k.ok) {
            EXPECT_EQ(v.error(),
                      "the version " + std::string(k.text) + " is not major.minor.patch");
        }
    }
}

TEST(Config, OneWindowMainThatTheShellMakes) {
    const config::Config &c = built();
    ASSERT_EQ(c.windows.size(), 1u);
    const desktop::WindowConfig *w = config::find_window(c, "main");
    // The checks below dereference w, so the test has to stop here when the entry is missing.
    ASSERT_NE(w, nullptr);
    // The entry only describes the window; lib::setup looks it up by the label "main" and passes
    // it to desktop::create_window itself.
    EXPECT_FALSE(w->create);
    EXPECT_EQ(w->url, "index.html");
    EXPECT_EQ(w->title, "quendal");
    EXPECT_EQ(std::pair(w->width, w->height), std::pair(1200, 800));
    EXPECT_EQ(std::pair(w->min_width, w->min_height), std::pair(720, 480));
    EXPECT_EQ(std::pair(w->max_width, w->max_height), std::pair(0, 0));
    EXPECT_TRUE(w->resizable && w->decorations && w->visible && w->focus && w->javascript);
    EXPECT_FALSE(w->maximized || w->fullscreen || w->always_on_top || w->skip_taskbar);
    EXPECT_FALSE(w->developer_tools);
    EXPECT_EQ(config::find_window(c, "other"), nullptr);
    // 4096 bytes at four bytes a pixel are 1024 pixels, a square of 32 by 32.
    EXPECT_EQ(c.icon_rgba.size(), 4096u);
    EXPECT_EQ(c.bundle.external_binaries, std::vector<std::string>{"binaries/quendal-session"});
    ASSERT_EQ(c.bundle.icons.size(), 5u);
    // The icon names are relative to app/config in the source tree, so the source folder must
    // still be in place when the test runs.
    for (const std::string &icon : c.bundle.icons)
        EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::path(QUENDAL_SOURCE_DIR) /
                                                     "app/config" / icon))
            << icon;
}

// The setting is a whole key file in base64: a comment line, then a second line that is base64
// again. The test undoes both layers and compares the id in the comment with the id in the key.
// The length fits: 39 characters of comment, 16 of id, a newline, 56 for the 42 key bytes and a
// newline make 113 bytes, which base64 turns into 38 groups of four, 152 characters.
TEST(Config, UpdateKeyIsAMinisignPublicKeyFile) {
    const config::Config &c = built();
    EXPECT_TRUE(c.updater.endpoints.empty());
    ASSERT_EQ(c.updater.pubkey.size(), 152u);
    auto file = encoding::b64_decode(c.updater.pubkey);
    ASSERT_TRUE(file);
    std::string text(file->begin(), file->end());
    const std::string comment = "untrusted comment: minisign public key ";
    ASSERT_TRUE(text.starts_with(comment)) << text;
    // minisign writes the key id without leading zeros.
    auto newline = text.find('\n');
    // One to 16 digits can stand for an 8-byte id. A text without a newline gives npos, which
    // passes this check and is stopped by the next.
    ASSERT_GT(newline, comment.size());
    ASSERT_LE(newline, comment.size() + 16);
    std::string key_id_hex = text.substr(comment.size(), newline - comment.size());
    ASSERT_TRUE(text.ends_with("\n"));
    // Subtracting 2 leaves out the newline after the comment and the one at the end: with the
    // first at 55 and 113 bytes in all, 56 characters remain.
    auto key = encoding::b64_decode(text.substr(newline + 1, text.size() - newline - 2));
    ASSERT_TRUE(key);
    ASSERT_EQ(key->size(), 42u); // "Ed", the 8-byte key id, the 32-byte Ed25519 key
    EXPECT_EQ((*key)[0], 'E');
    EXPECT_EQ((*key)[1], 'd');
    // The comment names the key id as a little-endian number in upper-case hexadecimal.
    std::uint64_t id = 0;
    // Going down from byte 9 to byte 2 puts byte 2 in the lowest place: an id stored as 34 12 and
    // six zero bytes becomes 0x1234.
    for (int i = 9; i >= 2; --i)
        id = id << 8 | (*key)[static_cast<std::size_t>(i)];
    // Room for 16 digits and the ending null. %llX writes no leading zeros either, so the two
    // texts can be compared as they are.
    char hex[17];
    std::snprintf(hex, sizeof hex, "%llX", static_cast<unsigned long long>(id));
    EXPECT_EQ(std::string(hex), key_id_hex);
}

TEST(Config, ThePageMayOnlySubscribeToEvents) {
    const config::Config &c = built();
    ASSERT_EQ(c.access.size(), 2u);
    // A set, so that two rules for the same command, which would pass the count above, leave one
    // element and fail the comparison below.
    std::set<std::string> commands;
    for (const desktop::AccessRule &r : c.access) {
        EXPECT_EQ(r.window, "main");
        EXPECT_TRUE(r.local);
        commands.insert(r.command);
    }
    EXPECT_EQ(commands, (std::set<std::string>{"plugin:event|listen", "plugin:event|unlisten"}));
    // The configured text has no script-src; desktop::page_policy, tested at the end, adds that
    // directive with the script hashes.
    EXPECT_EQ(c.content_security,
              "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'");
}

// Every file of app/ui/ (its tests aside) and markdown-it, decompressed to their bytes, with one
// hash for each script, computed over the file as it is served.
TEST(Assets, TheEmbeddedPageIsTheSourceFolder) {
    const config::Config &c = built();
    const std::filesystem::path ui = std::filesystem::path(QUENDAL_SOURCE_DIR) / "app/ui";
    // The keys are paths relative to the page's root with forward slashes, the form in which the
    // assets name themselves.
    std::map<std::string, std::filesystem::path> expected;
    for (auto &e : std::filesystem::recursive_directory_iterator(ui)) {
        std::string rel = std::filesystem::relative(e.path(), ui).generic_string();
        std::string ext = e.path().extension().string();
        if (e.is_regular_file() && !rel.starts_with("tests/") &&
            (ext == ".html" || ext == ".js" || ext == ".css" || ext == ".svg" || ext == ".png"))
            expected[rel] = e.path();
    }
    // The two libraries live outside app/ui and end in .mjs on disk, but are served below vendor/
    // as .js, so they count as scripts in the loop below.
    expected["vendor/markdown-it.js"] =
        std::filesystem::path(QUENDAL_SOURCE_DIR) /
        "third_party/node_modules/markdown-it/dist/browser/markdown-it.esm.min.mjs";
    expected["vendor/preact.js"] = std::filesystem::path(QUENDAL_SOURCE_DIR) /
                                   "third_party/node_modules/htm/preact/standalone.mjs";
    // With equal counts, a file left out of the page shows up here and an unknown one at the
    // lookup in the loop.
    ASSERT_EQ(c.assets.size(), expected.size());
    std::set<std::string> hashes(c.script_sources.begin(), c.script_sources.end());
    std::size_t scripts = 0;
    for (const desktop::Asset &a : c.assets) {
        std::string path(a.path);
        // Has to come before expected[path] below, which would insert an empty path for an unknown
        // name.
        ASSERT_TRUE(expected.contains(path)) << path;
        EXPECT_EQ(a.encoding, "br");
        auto bytes = desktop::asset_bytes(a);
        ASSERT_TRUE(bytes) << bytes.error();
        std::string source = read(expected[path]);
        EXPECT_EQ(*bytes, source) << path;
        // Strictly smaller, so a file too short for Brotli to shrink fails here too.
        EXPECT_LT(a.bytes.size(), source.size()) << path;
        // Pictures are collected above but have no type in this list, so adding one to app/ui also
        // means adding its type here.
        std::string mime = path.ends_with(".html")  ? "text/html"
                           : path.ends_with(".js")  ? "text/javascript"
                           : path.ends_with(".css") ? "text/css"
                                                    : "?";
        EXPECT_EQ(a.mime, mime) << path;
        if (mime == "text/javascript") {
            ++scripts;
            // The source was just found equal to the decompressed bytes, so this is the hash of
            // what the browser receives, written as a policy names it: 'sha256-', the base64
            // digest and a closing quote.
            auto digest = crypto::sha256(crypto::ByteView(
                reinterpret_cast<const std::uint8_t *>(source.data()), source.size()));
            EXPECT_TRUE(hashes.contains("'sha256-" + encoding::b64(digest) + "'")) << path;
        }
    }
    // Each script's hash was found above, so equal counts leave no room for a hash of a file that
    // is no longer served. The set being as large as the list rules out duplicates; two scripts
    // with the same content would fail here.
    EXPECT_EQ(c.script_sources.size(), scripts);
    EXPECT_EQ(hashes.size(), scripts);
    // The vendor files account for two of these; the others have to come from app/ui.
    EXPECT_GE(scripts, 4u);
}

TEST(Assets, BytesThatDoNotDecodeAreRefused) {
    static const std::uint8_t junk[] = {0xff, 0xff, 0xff, 0xff, 0x00};
    desktop::Asset bad{"x.js", "text/javascript", junk, "br"};
    auto r = desktop::asset_bytes(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "the page's file x.js does not decode as Brotli");
    // The same bytes under another encoding name give a different message, so the two failures can
    // be told apart.
    desktop::Asset odd{"x.js", "text/javascript", junk, "gzip"};
    EXPECT_EQ(desktop::asset_bytes(odd).error(),
              "the page's file x.js is stored in an unknown encoding");
    // Takes the first two bytes of junk only, because the expected text is a C string, whose
    // comparison would end at the zero byte.
    desktop::Asset plain{"x.js", "text/javascript", {junk, 2}, ""};
    EXPECT_EQ(*desktop::asset_bytes(plain), "\xff\xff");
}

TEST(Assets, MissingPathsFallBackToHtmlThenIndex) {
    static const std::uint8_t b[] = {0};
    const desktop::Asset table[] = {
        {"index.html", "text/html", b, ""},      {"about.html", "text/html", b, ""},
        {"docs/index.html", "text/html", b, ""}, {"main.js", "text/javascript", b, ""},
        {"about", "text/plain", b, ""},
    };
    // An exact match wins: "about" gives the plain text entry although about.html is there too. A
    // folder gives its own index.html with or without the slash. Nothing is guessed for scripts,
    // so "main" does not become main.js, and "docs/x" goes to the root index.html, not to the one
    // in docs.
    struct Case {
        const char *path;
        const char *served;
    } cases[] = {
        {"", "index.html"},          {"main.js", "main.js"},       {"about", "about"},
        {"docs", "docs/index.html"}, {"docs/", "docs/index.html"}, {"about.html", "about.html"},
        {"nope.js", "index.html"},   {"docs/x", "index.html"},     {"main", "index.html"},
    };
    for (const Case &k : cases) {
        const desktop::Asset *a = desktop::resolve_asset(table, k.path);
        ASSERT_NE(a, nullptr) << k.path;
        EXPECT_EQ(a->path, k.served) << k.path;
    }
    EXPECT_EQ(desktop::resolve_asset(std::span(table).subspan(1), "nope"), nullptr);
}

TEST(Assets, ThePolicyGetsTheScriptSources) {
    const std::string_view two[] = {"'sha256-AA='", "'sha256-BB='"};
    // A policy without script-src gets one appended, and it names 'self' even when there are no
    // hashes. An existing directive is found whatever its case, keeps its spelling and its own
    // sources, and has the new ones added after them; the closing semicolon is dropped.
    struct Case {
        const char *configured;
        std::span<const std::string_view> scripts;
        const char *served;
    } cases[] = {
        {"default-src 'self'; img-src 'self' data:", two,
         "default-src 'self'; img-src 'self' data:; script-src 'self' 'sha256-AA=' 'sha256-BB='"},
        {"default-src 'none'; Script-Src https://x;", two,
         "default-src 'none'; Script-Src https://x 'self' 'sha256-AA=' 'sha256-BB='"},
        {"", {}, "script-src 'self'"},
        {"style-src 'unsafe-inline'", {}, "style-src 'unsafe-inline'; script-src 'self'"},
    };
    for (const Case &k : cases)
        EXPECT_EQ(desktop::page_policy(k.configured, k.scripts), k.served) << k.configured;
}

} // namespace
