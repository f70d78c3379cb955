// Markdown and links on the real page: the renderer and its checks over a table of cases run in
// the web view, and a message card drawn with the link handlers, the open-link dialog and the
// notice, clicked as the user would. Open goes through the program's open_link to the desktop's
// handler of http, https and mailto addresses, registered in the instance's own XDG folders,
// which records each address it is handed. A loopback server counts the requests it gets.
#include "app/testing/counting_server.h"
#include "app/ui/tests/page_suite.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <thread>

namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The desktop's http, https and mailto handler of the instance: each address it is started with
// goes into a file of its own in the spool, named so that names sort in the order they came.
void register_handler(const fs::path &root) {
    // The spool's name and place are agreed with handed(), which looks for "handler-spool" under
    // app->root(); change both together.
    const fs::path spool = root / "handler-spool";
    // The folder must exist before anything reads or writes it: the script only redirects into it,
    // and the directory_iterator in handed() throws when its folder is missing.
    fs::create_directories(spool);
    const fs::path script = root / "test-handler";
    // The script writes under a dot name and then renames, so handed(), which takes only names
    // starting with "url.", cannot read a half-written address. The nanosecond time leads the name
    // and gives the order; the process id keeps two handlers started at the same instant apart.
    // printf '%s' adds no line end, so the file holds exactly the argument. The temporary stream
    // closes at the end of this statement, before the script can be run.
    std::ofstream(script) << "#!/bin/sh\nt=$(date +%s%N)\nprintf '%s' \"$1\" > \"" << spool.string()
                          << "/.url.$t.$$\"\nmv \"" << spool.string() << "/.url.$t.$$\" \""
                          << spool.string() << "/url.$t.$$\"\n";
    ::chmod(script.c_str(), 0755);
    fs::create_directories(root / "data" / "applications");
    // The %u in Exec hands the script one address as its first argument, the "$1" it records. The
    // file name is the id by which mimeapps.list refers to this entry, so the two must stay equal.
    std::ofstream(root / "data" / "applications" / "quendal-test-handler.desktop")
        << "[Desktop Entry]\nType=Application\nName=Test handler\nExec=" << script.string()
        << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;"
           "x-scheme-handler/mailto;\nNoDisplay=true\n";
    // Declaring the MimeType above only makes the handler a candidate; these lines make it the
    // default for the three schemes. An ofstream creates no folders, so "config" has to exist
    // already for this write to take effect.
    std::ofstream(root / "config" / "mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/http=quendal-test-handler.desktop\n"
           "x-scheme-handler/https=quendal-test-handler.desktop\n"
           "x-scheme-handler/mailto=quendal-test-handler.desktop\n";
}

// The fixture for clicks on a drawn card. draw_card() comes first in a test that uses the card,
// since the other helpers look for elements it puts on the page. text(), shown() and handed()
// return values for the test to compare; click(), shoot() and draw_card() assert inside
// themselves, and a failed ASSERT there leaves only the helper, so the test goes on with its next
// line.
class Links : public page_harness::PageSuite<Links> {
public:
    // register_handler is passed as the prepare step, which receives the instance's root folder;
    // the handler's files and the spool read by handed() all lie under that root.
    static page_harness::Options options(std::string relay) {
        return {.relay = std::move(relay), .prepare = register_handler};
    }

protected:
    // The addresses the handler got since the last call, in order; waits up to `wait` for one.
    std::vector<std::string> handed(std::chrono::milliseconds wait) {
        const fs::path spool = app->root() / "handler-spool";
        std::vector<fs::path> files;
        // The loop counts its sleeps, not the clock, and looks before it sleeps, so a wait of 0
        // still gives one look. With 500ms it looks 11 times, at 0, 50 and so on up to 500.
        for (auto waited = 0ms; waited <= wait; waited += 50ms) {
            // The list is rebuilt on each pass, so a file seen twice cannot be listed twice.
            files.clear();
            for (const auto &e : fs::directory_iterator(spool))
                if (e.path().filename().string().starts_with("url."))
                    files.push_back(e.path());
            // One file is enough to stop. An address that arrives after this look stays in the
            // spool and is returned by the next call, so a test should collect what one step hands
            // on before it starts the next.
            if (!files.empty())
                break;
            std::this_thread::sleep_for(50ms);
        }
        // directory_iterator gives no particular order. The paths differ only in the time and
        // process id, and times of equal length sort as text just as they do as numbers.
        std::sort(files.begin(), files.end());
        std::vector<std::string> out;
        for (const auto &f : files) {
            std::ifstream in(f);
            out.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            // Removing the file is what limits a later call to newer addresses; without it a check
            // that nothing was handed on would find the addresses of earlier steps.
            fs::remove(f);
        }
        return out;
    }

    // Never fails by itself: a missing element or a driver error comes back as the text, so the
    // caller's EXPECT_EQ fails and prints the reason, for example "(no .link-notice)".
    std::string text(const std::string &css) {
        auto e = app->page().find(css);
        if (!e)
            return "(no " + css + ")";
        auto t = app->page().text(*e);
        return t ? *t : t.error();
    }
    // Tells whether an element matching the selector is in the document, not whether it is
    // visible. That fits the dialog and the notice, which are removed from the document when they
    // close. A script call that fails counts as not shown.
    bool shown(const std::string &css) {
        auto r = app->page().execute("return !!document.querySelector(arguments[0]);",
                                     json::array({css}));
        return r && *r == true;
    }
    // Goes through the driver, so the page gets a real press on the element and not an event made
    // by script. The element is looked up anew each time, because a redraw may have replaced an
    // earlier one.
    void click(const std::string &css) {
        auto e = app->page().find(css);
        ASSERT_TRUE(e) << e.error();
        auto clicked = app->page().click(*e);
        ASSERT_TRUE(clicked) << clicked.error();
    }
    void shoot(const std::string &name) {
        // Frame callbacks run before their frame is painted. The second callback therefore runs
        // after the first frame has been produced, and the picture shows the latest changes to the
        // page.
        ASSERT_TRUE(app->page().execute_async("const done = arguments[0]; requestAnimationFrame(() "
                                              "=> requestAnimationFrame(done));"));
        auto png = app->page().screenshot();
        ASSERT_TRUE(png) << png.error();
        page_harness::keep_screenshot(name, *png);
    }

    // Draws a message card of `markdown` in place of the page's root, its links followed through
    // the page's link module with the real bridge. window.__links is what useLinks gives,
    // window.__room the selected room's messages (null: no room selected), window.__opened the
    // names of Markdown files handed to the viewer; #page-error shows the page error.
    void draw_card(const std::string &markdown) {
        // The driver appends the done callback after the listed arguments, so `text` is the
        // Markdown and `done` ends the call. done(true) comes two frames after the first render;
        // an exception on the way, such as a failed import, comes back as a string. window.__links
        // is set again on each render, so it belongs to the current state. The room is read
        // through a function at click time, which lets a test set window.__room after drawing
        // without drawing again.
        auto r = app->page().execute_async(R"(
            const [text, done] = arguments;
            (async () => {
              const { html, render, useState } = await import('/vendor/preact.js');
              const { renderMarkdown } = await import('/markdown.js');
              const links = await import('/open_link.js');
              const { openApi } = await import('/api.js');
              const api = await openApi();
              window.__room = null;
              window.__opened = [];
              window.__marker = 'still this page';
              function Card() {
                const [pageError, setPageError] = useState('');
                const l = links.useLinks({
                  api, setPageError,
                  roomMessages: () => window.__room,
                  openMarkdownFile: (found) => window.__opened.push(found.file.name),
                });
                window.__links = l;
                return html`
                  <div class="room-area">
                    <div id="page-error">${pageError}</div>
                    <div class="md" id="card" ...${links.messageLinkHandlers(l.followLink)}
                         dangerouslySetInnerHTML=${{ __html: renderMarkdown(text) }}></div>
                    <${links.LinkLayer} links=${l} />
                  </div>`;
              }
              render(html`<${Card} />`, document.getElementById('app'));
              requestAnimationFrame(() => requestAnimationFrame(() => done(true)));
            })().catch((e) => done(String(e)));
        )",
                                           json::array({markdown}));
        // Two kinds of failure are told apart: here the driver's call failed, and in the next
        // check the script ran but reported an exception as a string, which is then printed.
        ASSERT_TRUE(r) << r.error();
        ASSERT_EQ(*r, true) << *r;
    }

    // The address alone would not reveal a reload of the same page. The marker set by draw_card()
    // lives in the window object and is lost with the document, so both together show that no
    // navigation took place.
    bool still_on_the_page() {
        auto r = app->page().execute("return [location.href, window.__marker];");
        return r && *r == json::array({"quendal://localhost/index.html", "still this page"});
    }
};

// The whole table goes to the page in one script call and the results come back as one array in
// the same order, so a result belongs to its case by index alone.
TEST_F(Links, TheRendererAndItsChecksOverATableOfCases) {
    // Keys are the numbers used in mention addresses. Ada has a nickname and is the reader
    // (data-me="1"), Bo has an empty nickname and so no nickname span, and a name that has to be
    // escaped. "7" exists so that mention:07 is seen to be refused for its leading zero and not
    // for want of an entry; "5" is left out to give an unknown mention, which becomes plain
    // "@Who".
    const json mentions = {{"0", {{"name", "Ada"}, {"nickname", "ada.042"}, {"me", true}}},
                           {"1", {{"name", "Bo <i>"}, {"nickname", ""}, {"me", false}}},
                           {"7", {{"name", "Seven"}, {"nickname", "s.7"}, {"me", false}}}};
    struct Case {
        // The name of an export of markdown.js or open_link.js. The script merges both modules
        // into one object, so a name exported by both would resolve to the one from open_link.js.
        const char *fn;
        // An array that is spread into the call: one element per parameter, also for functions
        // with a single parameter.
        json args;
        // Compared after the script has trimmed strings and turned undefined into null. Expected
        // strings therefore carry no outer white space or final line end, and nullptr stands for
        // either null or undefined.
        json expected;
    };
    // Wraps one argument for any of the functions, not just renderMarkdown. In the table,
    // numberMentions renumbers by first appearance: 4, 2, 4, 3 become 0, 1, 0, 2, and numbers 2
    // and 3 stay separate although both stand for ada.042; 07 is malformed and 9 is not in the
    // map, so both keep their text. mentionIndex accepts up to 9007199254740991, the largest
    // integer JavaScript holds exactly together with its successor, and gives null for one more.
    const auto render = [](const char *text) { return json::array({text}); };
    const auto p = [](const std::string &inner) { return "<p>" + inner + "</p>"; };
    const std::vector<Case> cases = {
        // Addresses that may not become links stay plain text with their whole source.
        {"renderMarkdown", render("[a](javascript:alert(1))"), p("[a](javascript:alert(1))")},
        {"renderMarkdown", render("[a](data:text/html,<b>x</b>)"),
         p("[a](data:text/html,&lt;b&gt;x&lt;/b&gt;)")},
        {"renderMarkdown", render("[a](file:///etc/passwd)"), p("[a](file:///etc/passwd)")},
        {"renderMarkdown", render("[a](vbscript:msgbox(1))"), p("[a](vbscript:msgbox(1))")},
        {"renderMarkdown", render("[a](java\tscript:alert(1))"), p("[a](java\tscript:alert(1))")},
        // In angle brackets the tab is percent-encoded: no scheme is left, only a relative link.
        {"renderMarkdown", render("[a](<java\tscript:alert(1)>)"),
         p(R"-(<a href="java%09script:alert(1)" title="java%09script:alert(1)" data-relative="1">a</a>)-")},
        {"renderMarkdown", render("[a](//host/x)"), p("[a](//host/x)")},
        {"renderMarkdown", render("[a](\\\\host/x)"), p("[a](\\host/x)")},
        {"renderMarkdown", render("[a](%5Chost/x)"), p("[a](%5Chost/x)")},
        {"renderMarkdown", render("![a](javascript:alert(1))"), p("![a](javascript:alert(1))")},
        {"renderMarkdown", render("<javascript:alert(1)>"), p("&lt;javascript:alert(1)&gt;")},
        {"renderMarkdown", render("[r]: javascript:alert(1)\n\n[r]"),
         p("[r]: javascript:alert(1)") + "\n" + p("[r]")},
        // Links that pass, each titled with its address.
        {"renderMarkdown", render("[a](HTTP://X)"),
         p(R"(<a href="HTTP://X" title="HTTP://X">a</a>)")},
        {"renderMarkdown", render("[a](https://x.org \"Click me\")"),
         p(R"(<a href="https://x.org" title="https://x.org">a</a>)")},
        {"renderMarkdown", render("see https://example.org/a or ada@example.org"),
         p(R"(see <a href="https://example.org/a" title="https://example.org/a">https://example.org/a</a>)"
           R"( or <a href="mailto:ada@example.org" title="mailto:ada@example.org">ada@example.org</a>)")},
        // A bare address with a user name and password stays one link, trailing stop outside.
        {"renderMarkdown", render("see https://user:pw@evil.example/ now"),
         p(R"(see <a href="https://user:pw@evil.example/" title="https://user:pw@evil.example/">)"
           R"(https://user:pw@evil.example/</a> now)")},
        {"renderMarkdown", render("http://a:b@c.example:8080/x?y=1."),
         p(R"(<a href="http://a:b@c.example:8080/x?y=1" title="http://a:b@c.example:8080/x?y=1">)"
           R"(http://a:b@c.example:8080/x?y=1</a>.)")},
        {"renderMarkdown", render("[a](<https://пример.рф/x>)"),
         p(R"(<a href="https://xn--e1afmkfd.xn--p1ai/x" title="https://xn--e1afmkfd.xn--p1ai/x">a</a>)")},
        {"renderMarkdown", render("[doc](notes.md#top)"),
         p(R"(<a href="notes.md#top" title="notes.md#top" data-relative="1">doc</a>)")},
        // Mentions.
        {"renderMarkdown", json::array({"hi [@Ada](mention:0)!", mentions}),
         p(R"(hi <span class="mention" data-me="1">@Ada <span class="mention-nick">ada.042</span></span>!)")},
        {"renderMarkdown", json::array({"[@Bo](mention:1)", mentions}),
         p(R"(<span class="mention" data-me="0">@Bo &lt;i&gt;</span>)")},
        {"renderMarkdown", json::array({"[@Seven](mention:07)", mentions}),
         p("[@Seven](mention:07)")},
        {"renderMarkdown", json::array({"[@Who](mention:5)", mentions}), p("@Who")},
        {"renderMarkdown", render("[@Ada](mention:0)"), p("@Ada")},
        {"renderMarkdown", json::array({"[@Big](mention:9007199254740992)", mentions}),
         p("[@Big](mention:9007199254740992)")},
        // Known and unknown mentions mixed with ordinary links, each link closed by its own end.
        {"renderMarkdown",
         json::array({"[@Who](mention:5) [site](https://e.org) [@Bo](mention:1) "
                      "[@Who](mention:5)[@Ada](mention:0)",
                      mentions}),
         p(R"(@Who <a href="https://e.org" title="https://e.org">site</a> )"
           R"(<span class="mention" data-me="0">@Bo &lt;i&gt;</span> @Who)"
           R"(<span class="mention" data-me="1">@Ada <span class="mention-nick">ada.042</span></span>)")},
        // Typed HTML is text; no typographic replacements; no breaks for single line ends.
        {"renderMarkdown", render("<script>alert(1)</script>"),
         p("&lt;script&gt;alert(1)&lt;/script&gt;")},
        {"renderMarkdown", render("<img src=x onerror=alert(1)>"),
         p("&lt;img src=x onerror=alert(1)&gt;")},
        {"renderMarkdown", render("\"quoted\" -- (c) ~~gone~~\nnext"),
         p("&quot;quoted&quot; -- (c) <s>gone</s>\nnext")},
        // Pictures are buttons, never loaded.
        {"renderMarkdown", render("![logo *x*](http://h/p.png)"),
         p(R"(<button type="button" class="md-image" title="http://h/p.png">image: logo x — show</button>)")},
        {"renderMarkdown", render("![](http://h/p.png?a=1&b=\"2\")"),
         p(R"(<button type="button" class="md-image" title="http://h/p.png?a=1&amp;b=%222%22">)"
           R"(image: http://h/p.png?a=1&amp;b=%222%22 — show</button>)")},
        {"renderMarkdown", json::array({nullptr}), ""},

        {"escapeHtml", render(R"(<a href="x">'&)"), "&lt;a href=&quot;x&quot;&gt;&#39;&amp;"},
        {"isRelativeLink", render("notes.md"), true},
        {"isRelativeLink", render("#top"), true},
        {"isRelativeLink", render(" ./my notes.md"), true},
        {"isRelativeLink", render("//host"), false},
        {"isRelativeLink", render("\\\\host"), false},
        {"isRelativeLink", render("a\\b.md"), false},
        {"isRelativeLink", render("a%5cb.md"), false},
        {"isRelativeLink", render("/abs.md"), false},
        {"isRelativeLink", render("C:/x.md"), false},
        {"isRelativeLink", render("https://x"), false},
        {"isRelativeLink", render(" \t"), false},
        {"isAllowedLink", render("HTTP://X"), true},
        {"isAllowedLink", render(" https://x.org/a "), true},
        {"isAllowedLink", render("mailto:ada@example.org"), true},
        {"isAllowedLink", render("notes.md"), true},
        {"isAllowedLink", render("javascript:alert(1)"), false},
        {"isAllowedLink", render("java\tscript:alert(1)"), false},
        {"isAllowedLink", render("data:text/html,x"), false},
        {"isAllowedLink", render("file:///etc/passwd"), false},
        {"isAllowedLink", render("vbscript:x"), false},
        {"isAllowedLink", render("//host"), false},
        {"isAllowedLink", render("\\\\host"), false},
        {"isAllowedLink", render("http://"), false},
        {"isAllowedLink", render("https://x\ny"), false},
        {"isAllowedLink", render("https://exa mple.org"), false},
        {"mentionIndex", render("mention:0"), 0},
        {"mentionIndex", render("mention:12"), 12},
        {"mentionIndex", render(" mention:\t3"), 3},
        {"mentionIndex", render("mention:07"), nullptr},
        {"mentionIndex", render("Mention:1"), nullptr},
        {"mentionIndex", render("mention:"), nullptr},
        {"mentionIndex", render("mention:1a"), nullptr},
        {"mentionIndex", render("mention:9007199254740991"), 9007199254740991LL},
        {"mentionIndex", render("mention:9007199254740992"), nullptr},
        {"escapeMentionLabel", render("Team [QA]"), "Team ［QA］"},
        {"escapeMentionLabel", render("a(b)\\c <&>"), "a（b）＼c <&>"},
        {"numberMentions",
         json::array({"[@Bo](mention:4) [@Ada](mention:2) [@Bo](mention:4) [@Ada](mention:3) "
                      "[@X](mention:07) [@Y](mention:9) [mention:2](x)",
                      {{"4", "bo.001"}, {"2", "ada.042"}, {"3", "ada.042"}}}),
         {{"text", "[@Bo](mention:0) [@Ada](mention:1) [@Bo](mention:0) [@Ada](mention:2) "
                   "[@X](mention:07) [@Y](mention:9) [mention:2](x)"},
          {"mentions", {"bo.001", "ada.042", "ada.042"}}}},
        {"numberMentions",
         json::array({"no mentions", json::object()}),
         {{"text", "no mentions"}, {"mentions", json::array()}}},
        {"describeLink",
         render("https://user@example.org/x"),
         {{"host", "example.org"},
          {"address", "https://user@example.org/x"},
          {"warnings", {"This address hides its real host"}}}},
        {"describeLink",
         render(" https://a:b@XN--80ak6aa92e.com:8443/ "),
         {{"host", "xn--80ak6aa92e.com:8443"},
          {"address", "https://a:b@XN--80ak6aa92e.com:8443/"},
          {"warnings", {"This address hides its real host", "This host uses look-alike letters"}}}},
        {"describeLink",
         render("https://пример.рф/"),
         {{"host", "xn--e1afmkfd.xn--p1ai"},
          {"address", "https://пример.рф/"},
          {"warnings", {"This host uses look-alike letters"}}}},
        {"describeLink",
         render("https://example.org:8080/a"),
         {{"host", "example.org:8080"},
          {"address", "https://example.org:8080/a"},
          {"warnings", json::array()}}},
        {"describeLink",
         render("  MAILTO:ada@example.org?subject=Hi"),
         {{"host", ""}, {"address", "ada@example.org?subject=Hi"}, {"warnings", json::array()}}},
        {"describeLink",
         render("not an address"),
         {{"host", ""}, {"address", "not an address"}, {"warnings", json::array()}}},
        {"linkFileName", render("docs/notes.md#top"), "notes.md"},
        {"linkFileName", render("#top"), ""},
        {"linkFileName", render("a/b\\c.md?x=1#y"), "c.md"},
        {"findMarkdownFile",
         json::array({"docs/notes.md",
                      {{{"id", "m1"}, {"files", {{{"kind", "txt"}, {"name", "notes.md"}}}}},
                       {{"id", "m2"},
                        {"files",
                         {{{"kind", "md"}, {"name", "Notes.md"}},
                          {{"kind", "md"}, {"name", "notes.md"}}}}}}}),
         {{"message",
           {{"id", "m2"},
            {"files",
             {{{"kind", "md"}, {"name", "Notes.md"}}, {{"kind", "md"}, {"name", "notes.md"}}}}}},
          {"file", {{"kind", "md"}, {"name", "notes.md"}}},
          {"index", 1}}},
        {"findMarkdownFile",
         json::array({"my%20notes.md", {{{"files", {{{"kind", "md"}, {"name", "my notes.md"}}}}}}}),
         nullptr},
    };
    // Each call is sent as a pair of name and argument array. Since `calls` is already an array
    // and the pair starts with a plain string, the JSON library keeps the pair as an array and
    // does not turn it into an object.
    json calls = json::array();
    for (const auto &c : cases)
        calls.push_back({c.fn, c.args});
    auto r = app->page().execute_async(R"(
        const [calls, done] = arguments;
        (async () => {
          const fns = { ...(await import('/markdown.js')), ...(await import('/open_link.js')) };
          return calls.map(([fn, args]) => {
            try {
              const v = fns[fn](...args);
              return typeof v === 'string' ? v.trim() : v ?? null;
            } catch (e) {
              return 'threw: ' + e;
            }
          });
        })().then(done, (e) => done('failed: ' + e));
    )",
                                       json::array({calls}));
    ASSERT_TRUE(r) << r.error();
    // A "failed: ..." string from the script stops the test here with its text. The size check
    // that follows keeps the indexing in the loop within the results.
    ASSERT_TRUE(r->is_array()) << *r;
    ASSERT_EQ(r->size(), cases.size());
    // EXPECT and not ASSERT, so one run reports all differing cases, with the function and its
    // arguments to find the row by.
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ((*r)[i], cases[i].expected) << cases[i].fn << " " << cases[i].args.dump();
}

TEST_F(Links, AClickAsksFirstAndOpenHandsTheWholeAddressOn) {
    // The server lives for the whole test, so its count covers the drawing of the card and all the
    // clicks after it.
    counting_server::CountingServer server;
    ASSERT_NE(server.port(), 0);
    // The pictures and the link around one of them point at the counting server, so loading any of
    // them would show in server.count().
    const std::string local = "http://127.0.0.1:" + std::to_string(server.port());
    // The first picture stands inside a link and the second on its own, since a click on a
    // picture's button means something different in the two places.
    draw_card("[plain](https://example.org/a) [tricky](https://ada:pw@xn--80ak6aa92e.com:8443/x) "
              "[mail](mailto:ada@example.org?subject=Hi)\n\n[pic ![logo](" +
              local + "/logo.png)](" + local + "/page) ![](" + local + "/bare.png)");

    // A primary click asks; Cancel hands nothing on.
    click("#card a[href='https://example.org/a']");
    // The dialog appears in a later render than the click, so its texts may be read only once it
    // is in the document.
    ASSERT_TRUE(app->page().wait_until("!!document.querySelector('.open-link')"));
    EXPECT_EQ(text(".open-link-ask"), "Open this link?");
    EXPECT_EQ(text(".open-link-host b"), "example.org");
    EXPECT_EQ(text(".open-link-address"), "https://example.org/a");
    EXPECT_FALSE(shown(".open-link .note.bad"));
    auto role = app->page().execute("const d = document.querySelector('.open-link');"
                                    "return [d.getAttribute('role'), d.getAttribute('aria-modal'), "
                                    "d.getAttribute('aria-label')];");
    ASSERT_TRUE(role);
    EXPECT_EQ(*role, json::array({"dialog", "true", "Open link"}));
    click("#open-link-cancel");
    ASSERT_TRUE(app->page().wait_until("!document.querySelector('.open-link')"));
    // Nothing signals that an address was not handed on, so this waits the full time for one that
    // must not come. Any address collected here would also be removed and not be mistaken for the
    // result of the next step.
    EXPECT_TRUE(handed(500ms).empty());

    // A host behind a user name and in look-alike letters warns; Open hands the address on.
    click("#card a[title^='https://ada:pw@']");
    ASSERT_TRUE(app->page().wait_until("!!document.querySelector('.open-link')"));
    // The host line keeps the port but drops "ada:pw@", so the user sees where the link really
    // leads.
    EXPECT_EQ(text(".open-link-host b"), "xn--80ak6aa92e.com:8443");
    auto warnings = app->page().execute(
        "return [...document.querySelectorAll('.open-link .note.bad')].map((n) => n.textContent);");
    ASSERT_TRUE(warnings);
    // The order counts in this comparison: the hidden host comes before the look-alike letters, as
    // in the describeLink cases.
    EXPECT_EQ(*warnings, json::array({"This address hides its real host",
                                      "This host uses look-alike letters"}));
    shoot("open-link");
    click("#open-link-open");
    ASSERT_TRUE(app->page().wait_until("!document.querySelector('.open-link')"));
    // The handler is a separate process started by way of the desktop, hence the long limit; the
    // call returns at the first look that finds a file. Comparing with a list of one shows that
    // the address came complete, with user name, password and port, and that no second one was
    // there with it.
    EXPECT_EQ(handed(10s), std::vector<std::string>{"https://ada:pw@xn--80ak6aa92e.com:8443/x"});
    EXPECT_EQ(text("#page-error"), "");

    // A mail link: no host line, the address without "mailto:", the whole address opened.
    click("#card a[href^='mailto:']");
    ASSERT_TRUE(app->page().wait_until("!!document.querySelector('.open-link')"));
    // describeLink gives an empty host for mailto addresses, and the dialog then has no host
    // element at all.
    EXPECT_FALSE(shown(".open-link-host"));
    EXPECT_EQ(text(".open-link-address"), "ada@example.org?subject=Hi");
    shoot("open-link-mail");
    click("#open-link-open");
    ASSERT_TRUE(app->page().wait_until("!document.querySelector('.open-link')"));
    // The dialog showed the address without its scheme, but the handler must get it with
    // "mailto:", or it could not tell what kind of address it is.
    EXPECT_EQ(handed(10s), std::vector<std::string>{"mailto:ada@example.org?subject=Hi"});

    // Other buttons, as events of the page (the driver presses only the primary button): a middle
    // click follows the link too, other buttons do nothing, and there is no menu over links. The
    // web view's own action is prevented each time.
    const std::string fire = R"(
        const [type, button, css] = arguments;
        const e = new MouseEvent(type, { button, bubbles: true, cancelable: true });
        document.querySelector(css).dispatchEvent(e);
        return e.defaultPrevented;
    )";
    const std::string plain = "#card a[href='https://example.org/a']";
    // auxclick is the event browsers send for buttons other than the primary one. dispatchEvent
    // runs the handlers before it returns, so defaultPrevented is already final when the script
    // reads it; the dialog itself may follow later.
    auto middle = app->page().execute(fire, json::array({"auxclick", 1, plain}));
    ASSERT_TRUE(middle) << middle.error();
    EXPECT_EQ(*middle, true);
    ASSERT_TRUE(app->page().wait_until("!!document.querySelector('.open-link')"));
    EXPECT_EQ(text(".open-link-address"), "https://example.org/a");
    click("#open-link-cancel");
    ASSERT_TRUE(app->page().wait_until("!document.querySelector('.open-link')"));
    // The rows on a link, or on a picture inside one, expect the web view's action to be
    // prevented. The two rows on "#card" itself expect the opposite: the handlers sit on the card
    // but leave events outside links alone.
    struct Other {
        const char *type;
        int button;
        std::string css;
        bool prevented;
    } others[] = {
        {"click", 2, plain, true},          {"auxclick", 2, plain, true},
        {"contextmenu", 2, plain, true},    {"contextmenu", 2, "#card a .md-image", true},
        {"contextmenu", 2, "#card", false}, {"auxclick", 1, "#card", false},
    };
    for (const auto &o : others) {
        auto prevented = app->page().execute(fire, json::array({o.type, o.button, o.css}));
        ASSERT_TRUE(prevented) << prevented.error();
        EXPECT_EQ(*prevented, o.prevented) << o.type << " " << o.button << " " << o.css;
    }
    // A dialog wrongly opened by one of the events above would appear only in a later render, so
    // an immediate check could miss it.
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(shown(".open-link"));

    // A click on a picture's button inside a link counts as a click on the link; pictures show
    // as buttons and nothing is fetched.
    auto labels = app->page().execute(
        "return [...document.querySelectorAll('#card .md-image')].map((b) => [b.textContent, "
        "b.closest('a')?.getAttribute('href') ?? null]);");
    ASSERT_TRUE(labels) << labels.error();
    // With a description the button is labelled by it ("logo"); without one it shows the picture's
    // address. The null is the missing link around the second picture.
    EXPECT_EQ(*labels,
              json::array({json::array({"image: logo — show", local + "/page"}),
                           json::array({"image: " + local + "/bare.png — show", nullptr})}));
    click("#card a .md-image");
    ASSERT_TRUE(app->page().wait_until("!!document.querySelector('.open-link')"));
    // The question is about the link's address, /page, and not the picture's own, /logo.png.
    EXPECT_EQ(text(".open-link-address"), local + "/page");
    click("#open-link-cancel");
    // Gives a late request or a late handler time to show up, which is why the handed() call below
    // needs only a single look.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(server.count(), 0);
    EXPECT_TRUE(handed(0ms).empty());

    // A rejected address goes to the page error, and nothing stays pending.
    ASSERT_TRUE(app->page().execute("window.__links.followLink('ftp://example.org/f');"));
    // The address is put straight into followLink, with no such link on the card. The dialog still
    // asks about it: the refusal comes only when Open is pressed, and its message reaches the page
    // through setPageError.
    ASSERT_TRUE(app->page().wait_until("!!document.querySelector('.open-link')"));
    click("#open-link-open");
    ASSERT_TRUE(app->page().wait_until("document.getElementById('page-error').textContent !== ''"));
    EXPECT_EQ(text("#page-error"),
              "only http://, https:// and mailto: links can be opened: ftp://example.org/f");
    // The dialog closes even though opening failed, so the user is left with the message and no
    // open question.
    EXPECT_FALSE(shown(".open-link"));
    EXPECT_TRUE(still_on_the_page());
}

// Times are taken inside the page with performance.now() on one clock, so delays of the driver do
// not enter the measured differences.
TEST_F(Links, ARelativeLinkWithoutItsFileShowsTheNoticeUntil4000msAfterItsLastShowing) {
    draw_card("[notes](notes.md#top) [section](#intro)");
    // The click listener is a capturing one on the document, so it notes the time before the
    // card's handlers start the notice's timer. The observer notes the first moment without a
    // notice after a click; the length check keeps changes before the first click from counting,
    // and the __gone check keeps later ones from overwriting the time.
    ASSERT_TRUE(app->page().execute(R"(
        window.__clicks = [];
        document.addEventListener('click', () => window.__clicks.push(performance.now()), true);
        window.__gone = null;
        new MutationObserver(() => {
          if (window.__clicks.length && !document.querySelector('.link-notice') && !window.__gone)
            window.__gone = performance.now();
        }).observe(document.body, { childList: true, subtree: true });
    )"));
    click("#card a[href='notes.md#top']");
    ASSERT_TRUE(app->page().wait_until("!!document.querySelector('.link-notice')"));
    EXPECT_EQ(text(".link-notice"), "this link points to a file quendal does not have here");
    EXPECT_FALSE(shown(".open-link"));
    shoot("link-notice");
    // Long enough to tell the two clicks apart, yet well inside the first 4000 ms, so the notice
    // is still up when the second click comes.
    std::this_thread::sleep_for(1500ms);
    click("#card a[href='#intro']"); // an empty file name finds no file either
    ASSERT_TRUE(app->page().wait_until("window.__gone !== null", 15s));
    auto times = app->page().execute("return [window.__clicks, window.__gone];");
    ASSERT_TRUE(times);
    // The listener records clicks anywhere on the page, so exactly two must have been seen before
    // they are read as the first and the last.
    ASSERT_EQ((*times)[0].size(), 2u);
    const double first = (*times)[0][0], last = (*times)[0][1], gone = (*times)[1];
    // A little under 4000 allows for rounding of the timer and clock; the upper limit of 4800
    // leaves room for a slow render.
    EXPECT_GE(gone - last, 3990);
    EXPECT_LT(gone - last, 4800);
    // Shows that the second click restarted the time. With a pause of 1500 ms the notice goes
    // about 5500 ms after the first click; had the first timer kept running, it would go after
    // about 4000.
    EXPECT_GT(gone - first, 5400);

    // With the file among the room's messages, the viewer gets it and no notice shows.
    ASSERT_TRUE(app->page().execute(
        "window.__room = [{files: [{kind: 'txt', name: 'notes.md'}, {kind: 'md', name: "
        "'notes.md'}]}];"));
    // The link's "#top" is cut off before the search, and the first file named notes.md is passed
    // over because its kind is txt; the second, of kind md, is the one handed to the viewer.
    click("#card a[href='notes.md#top']");
    ASSERT_TRUE(app->page().wait_until("window.__opened.length === 1"));
    auto opened = app->page().execute("return window.__opened;");
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, json::array({"notes.md"}));
    EXPECT_FALSE(shown(".link-notice"));
    EXPECT_TRUE(still_on_the_page());
}

} // namespace
