// The stylesheet in the real engine: the colour tokens of the light and the dark desktop (a
// settings portal on the program's bus, switched while the page is open, and GTK's own
// prefer-dark setting), the shared classes measured, the onboarding screens at the window's
// largest and smallest sizes, and the styles of the screens' parts. Screenshots of each, light
// and dark, are kept as page-screenshots/design-*.png.
#include "app/ui/tests/page_suite.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace {

using nlohmann::json;

// One colour token with its value in both themes. The values are compared as text with what the
// sheet says, so "#fff" and "#ffffff" are different here although from_hex gives them the same
// colour.
struct Token {
    const char *name;
    const char *light;
    const char *dark;
};

// The list drives the theme checks and also names the tokens that the contrast test can read: a
// token used in a pair there must have a row here. Values of eight digits carry their alpha in the
// last two.
constexpr Token tokens[] = {
    {"--bg", "#fff", "#14161b"},         {"--fg", "#14161b", "#fafafa"},
    {"--card", "#fff", "#1d1f24"},       {"--muted", "#f5f5f5", "#24262b"},
    {"--mfg", "#696969", "#9298a5"},     {"--border", "#e5e5e5", "#ffffff1a"},
    {"--input", "#dedede", "#ffffff26"}, {"--primary", "#b54c00", "#fb864b"},
    {"--pfg", "#fafafa", "#090b0f"},     {"--sidebar", "#fafafa", "#0f1216"},
    {"--sacc", "#f5f5f5", "#1f2227"},    {"--okt", "#047857", "#34d399"},
    {"--wf", "#f59e0b", "#f59e0b"},      {"--wt", "#b45309", "#fbbf24"},
    {"--bad", "#d41f22", "#ff6568"},     {"--hum", "#7046dc", "#9c7dff"},
    {"--on-hum", "#fff", "#1b0f2b"},     {"--mk-shadow", "#0000001a", "#00000059"},
};

// Compared verbatim with the custom property, so a changed order, quote or space in the sheet has
// to be repeated here.
constexpr const char *body_font =
    R"("Geist", "Segoe UI Variable Text", "Segoe UI", system-ui, -apple-system, sans-serif)";
constexpr const char *mono_font =
    R"("Geist Mono", "Cascadia Mono", Consolas, "SF Mono", Menlo, monospace)";

// Channels run from 0 to 255 and alpha from 0 to 1. The default alpha of 1 is what an "rgb(...)"
// colour without an alpha ends up with in from_css.
struct Rgba {
    double r = 0, g = 0, b = 0, a = 1;
};

// Takes "#rgb", "#rrggbb" or "#rrggbbaa"; the first character is dropped unchecked. Short forms
// have their digits doubled, so "#fff" becomes "ffffff", and "#ffffff1a" gives an alpha of 26 /
// 255, about 0.102.
Rgba from_hex(std::string hex) {
    hex.erase(0, 1);
    if (hex.size() == 3)
        hex = {hex[0], hex[0], hex[1], hex[1], hex[2], hex[2]};
    // `i` is the position of a character, not of a channel: red is at 0, green at 2, blue at 4 and
    // alpha at 6.
    auto at = [&](std::size_t i) { return std::stoi(hex.substr(i, 2), nullptr, 16); };
    Rgba c{double(at(0)), double(at(2)), double(at(4)), 1};
    if (hex.size() == 8)
        c.a = at(6) / 255.0;
    return c;
}

// A computed colour as the engine writes it: "rgb(r, g, b)" or "rgba(r, g, b, a)".
std::optional<Rgba> from_css(const std::string &text) {
    // The four-part pattern is tried first. On "rgb(" it stops at the letter "a" before it stores
    // a number, so `c` still has its defaults when the second pattern runs. Another notation, such
    // as "color(srgb ...)", gives nullopt.
    Rgba c;
    if (std::sscanf(text.c_str(), "rgba(%lf, %lf, %lf, %lf)", &c.r, &c.g, &c.b, &c.a) == 4 ||
        std::sscanf(text.c_str(), "rgb(%lf, %lf, %lf)", &c.r, &c.g, &c.b) == 3)
        return c;
    return std::nullopt;
}

// Channels are whole numbers on both sides and must be equal. The engine rounds alpha when it
// writes it: 0x1a is 0.10196 but reads back as 0.1, which the margin of 0.005 accepts.
bool same(const Rgba &x, const Rgba &y) {
    return x.r == y.r && x.g == y.g && x.b == y.b && std::abs(x.a - y.a) < 0.005;
}

// Builds the exact text of an opaque computed colour, spaces included, because the tests compare
// styles as strings.
std::string rgb(int r, int g, int b) {
    return "rgb(" + std::to_string(r) + ", " + std::to_string(g) + ", " + std::to_string(b) + ")";
}

// Each token as written on the root and as the engine resolves it in a colour, the font tokens,
// the root's colour scheme and the media query, in one read.
constexpr const char *read_tokens = R"(
  const probe = document.createElement('div');
  document.body.appendChild(probe);
  const root = getComputedStyle(document.documentElement);
  const out = {};
  for (const name of arguments[0]) {
    probe.style.color = 'var(' + name + ')';
    out[name] = [root.getPropertyValue(name).trim(), getComputedStyle(probe).color];
  }
  probe.remove();
  return {tokens: out, body: root.getPropertyValue('--f-body').trim(),
          mono: root.getPropertyValue('--f-mono').trim(), scheme: root.colorScheme,
          dark: matchMedia('(prefers-color-scheme: dark)').matches};
)";

json token_names() {
    json names = json::array();
    for (const Token &t : tokens)
        names.push_back(t.name);
    return names;
}

// Every token has its value of the theme (`dark` or light), both as written and as resolved.
void expect_theme(webdriver::Session &page, bool dark) {
    // The names are wrapped in a second array because the outer one is the script's argument list;
    // arguments[0] is then the whole list. A fatal check in this helper leaves just the helper,
    // and the calling test goes on.
    auto read = page.execute(read_tokens, json::array({token_names()}));
    ASSERT_TRUE(read) << read.error();
    const json &v = *read;
    // The media query and the root's colour scheme are checked before the tokens, so a failure
    // tells a page that did not follow the desktop from a sheet with a wrong value.
    EXPECT_EQ(v["dark"], dark);
    EXPECT_EQ(v["scheme"], dark ? "dark" : "light");
    EXPECT_EQ(v["body"], body_font);
    EXPECT_EQ(v["mono"], mono_font);
    for (const Token &t : tokens) {
        const char *want = dark ? t.dark : t.light;
        const json &got = v["tokens"][t.name];
        // Two checks per token: the text on the root, and the colour that var() yields on a real
        // element. The second shows that the engine accepts the value as a colour and does not
        // fall back to an inherited one.
        EXPECT_EQ(got[0], want) << t.name << (dark ? " (dark)" : " (light)");
        auto resolved = from_css(got[1].get<std::string>());
        ASSERT_TRUE(resolved) << t.name << ": " << got[1];
        EXPECT_TRUE(same(*resolved, from_hex(want))) << t.name << " resolves to " << got[1];
    }
}

// Paints `color` over white on a canvas: the colour the eye sees, whatever its notation.
constexpr const char *paint_fn = R"(
  const paint = (color) => {
    const c = document.createElement('canvas');
    c.width = c.height = 1;
    const x = c.getContext('2d');
    x.fillStyle = '#fff';
    x.fillRect(0, 0, 1, 1);
    x.fillStyle = color;
    x.fillRect(0, 0, 1, 1);
    return Array.from(x.getImageData(0, 0, 1, 1).data.slice(0, 3));
  };
)";

// `hex` at `share` over white.
json over_white(const char *hex, double share) {
    // The alpha of `hex` is ignored; `share` takes its place. "#d41f22" at 0.10 gives 229.5 + 21.2
    // = 250.7 for red, then 232.6 and 232.9. The results stay unrounded, and expect_near_rgb
    // absorbs the difference from the canvas's whole bytes.
    Rgba c = from_hex(hex);
    auto mix = [&](double v) { return 255 * (1 - share) + v * share; };
    return json::array({mix(c.r), mix(c.g), mix(c.b)});
}

// `hex` at `share` mixed into `other` in the OKLab space, as sRGB.
json oklab_mix(const char *hex, double share, const char *other) {
    // Undoes the sRGB curve, from 0..255 to linear light in 0..1, since OKLab is defined on linear
    // values and not on the stored bytes.
    auto to_linear = [](double v) {
        v /= 255;
        return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    // The inverse of to_linear, back to 0..255. A value slightly below zero after the matrices
    // takes the straight branch, so pow does not get a negative base.
    auto to_srgb = [](double v) {
        v = v <= 0.0031308 ? v * 12.92 : 1.055 * std::pow(v, 1 / 2.4) - 0.055;
        return 255 * v;
    };
    // Linear RGB goes through one matrix, a cube root and a second matrix. The weights in each row
    // of the first matrix add up to 1, so white gives 1 for l, m and s, and so a lightness of 1
    // with both colour axes at about 0.
    auto lab = [&](const Rgba &c) {
        double r = to_linear(c.r), g = to_linear(c.g), b = to_linear(c.b);
        double l = std::cbrt(0.4122214708 * r + 0.5363325363 * g + 0.0514459929 * b);
        double m = std::cbrt(0.2119034982 * r + 0.6806995451 * g + 0.1073969566 * b);
        double s = std::cbrt(0.0883024619 * r + 0.2817188376 * g + 0.6299787005 * b);
        return std::array<double, 3>{0.2104542553 * l + 0.7936177850 * m - 0.0040720468 * s,
                                     1.9779984951 * l - 2.4285922050 * m + 0.4505937099 * s,
                                     0.0259040371 * l + 0.7827717662 * m - 0.8086757660 * s};
    };
    auto x = lab(from_hex(hex)), y = lab(from_hex(other));
    // The mix itself is a plain weighted mean on the three axes: a share of 1 gives `hex` and 0
    // gives `other`. What follows runs the steps of `lab` backwards, with cubes undoing the cube
    // roots.
    double L = x[0] * share + y[0] * (1 - share), A = x[1] * share + y[1] * (1 - share),
           B = x[2] * share + y[2] * (1 - share);
    double l = std::pow(L + 0.3963377774 * A + 0.2158037573 * B, 3);
    double m = std::pow(L - 0.1055613458 * A - 0.0638541728 * B, 3);
    double s = std::pow(L - 0.0894841775 * A - 1.2914855480 * B, 3);
    return json::array({to_srgb(4.0767416621 * l - 3.3077115913 * m + 0.2309699292 * s),
                        to_srgb(-1.2684380046 * l + 2.6097574011 * m - 0.3413193965 * s),
                        to_srgb(-0.0041960863 * l - 0.7034186147 * m + 1.7076147010 * s)});
}

// Allows 2 of 255 per channel, because the canvas stores whole bytes while the expected values are
// unrounded. The shape is checked before indexing, as a failed script comes back from js() as
// null.
void expect_near_rgb(const json &got, const json &want, const std::string &what) {
    ASSERT_TRUE(got.is_array() && got.size() == 3) << what << ": " << got;
    for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(got[i].get<double>(), want[i].get<double>(), 2.0) << what << ": " << got;
}

// What both design suites share: drawing, measuring, resizing and screenshots. `Suite` is passed
// on to PageSuite so that it can reach the suite's own options(). Members of the base need the
// `Base::` prefix here because the base depends on the template parameter.
template <class Suite> class DesignSuite : public page_harness::PageSuite<Suite> {
protected:
    using Base = page_harness::PageSuite<Suite>;
    webdriver::Session &page() { return Base::app->page(); }

    // Draws `component` of `module` with the properties `props` (a script expression) in place
    // of the page's root.
    void draw(const std::string &module, const std::string &component, const std::string &props) {
        // The three strings are pasted into the script as source, not passed as arguments, so
        // `props` can hold functions such as onLogin. The answer waits for two animation frames:
        // the second one comes after the frame in which the new view was laid out.
        auto r = page().execute_async(R"(
            const done = arguments[arguments.length - 1];
            (async () => {
              const { html, render } = await import('/vendor/preact.js');
              const m = await import(')" +
                                      module +
                                      R"(');
              render(html`<${m.)" + component +
                                      R"(} ...${)" + props + R"(} />`,
                     document.getElementById('app'));
              requestAnimationFrame(() => requestAnimationFrame(() => done(true)));
            })().catch((e) => done(String(e)));
        )");
        ASSERT_TRUE(r) << r.error();
        // The script answers true when the view was drawn and the error's text when the import or
        // the render threw, so the failure message shows the script's own error.
        ASSERT_EQ(*r, true) << *r;
    }

    void shoot(const std::string &name) {
        // Two frames let the last style change reach the screen before the picture is taken; the
        // switch of theme just before many of the shots depends on it.
        ASSERT_TRUE(page().execute_async("const done = arguments[0]; requestAnimationFrame(() => "
                                         "requestAnimationFrame(done));"));
        auto png = page().screenshot();
        ASSERT_TRUE(png) << png.error();
        page_harness::keep_screenshot("design-" + name, *png);
    }

    // Runs a script body and returns its value. An error is recorded without ending the test,
    // since a function that returns a value cannot use ASSERT, and the result is then null, which
    // the caller's comparison has to cope with.
    json js(const std::string &body, json args = json::array()) {
        auto r = page().execute(body, std::move(args));
        EXPECT_TRUE(r) << r.error();
        return r ? *r : json();
    }
    // `property` is the script's name for it, such as "borderTopColor". When nothing matches, the
    // result is "no " and the selector, so the failed comparison says which element was missing.
    std::string style(const std::string &css, const std::string &property) {
        json v = js("const e = document.querySelector(arguments[0]);"
                    "return e ? getComputedStyle(e)[arguments[1]] : 'no ' + arguments[0];",
                    json::array({css, property}));
        return v.is_string() ? v.get<std::string>() : v.dump();
    }
    // Gives [left, top, width, height] in CSS pixels relative to the window, so callers use index
    // 2 for the width and 3 for the height. It measures the first match; with no match the script
    // throws, and js() records the failure.
    json rect(const std::string &css) {
        return js("const b = document.querySelector(arguments[0]).getBoundingClientRect();"
                  "return [b.left, b.top, b.width, b.height];",
                  json::array({css}));
    }
    // Waits until the page itself reports the new inner size. A measurement taken as soon as the
    // window command returns could still see the old layout.
    void resize(int width, int height) {
        auto r = page().set_window_rect(width, height);
        ASSERT_TRUE(r) << r.error();
        ASSERT_TRUE(page().wait_until("innerWidth === " + std::to_string(width) +
                                      " && innerHeight === " + std::to_string(height)));
    }
};

// The portal says light at the start; the tests switch it.
class Design : public DesignSuite<Design> {
public:
    // 2 is the number for light that set_dark also sends, so the page starts from the same state
    // to which TearDown returns it.
    static page_harness::Options options(std::string relay) {
        return {.relay = std::move(relay), .portal = 2u};
    }

protected:
    void set_dark(bool dark) {
        // The desktop portal's colour scheme uses 1 for dark and 2 for light. The call changes the
        // desktop's setting and not the page, so the wait below is what makes it valid to read
        // styles right after set_dark.
        ASSERT_TRUE(app->set_color_scheme(dark ? 1 : 2));
        ASSERT_TRUE(page().wait_until(std::string("matchMedia('(prefers-color-scheme: dark)')."
                                                  "matches === ") +
                                          (dark ? "true" : "false"),
                                      std::chrono::seconds(5)))
            << "the page did not follow the desktop to " << (dark ? "dark" : "light");
    }
    // Puts back the light theme, the large window and the bare page, so that one test's leftovers
    // do not change what another measures. Fixed numbers such as the 800 px height of the members
    // panel rely on this. `app` is checked because it may be null here.
    void TearDown() override {
        if (app) {
            set_dark(false);
            resize(1200, 800);
            js("document.getElementById('specimen')?.remove();");
        }
    }

    // The onboarding card fits the window: its width is the smaller of 420 px and the window
    // less the screen's padding, centred; nothing sticks out of the card or the window sideways.
    void expect_card_fits(int width) {
        json card = rect(".onboard .card");
        ASSERT_TRUE(card.is_array());
        // The 48 px are 24 px of padding on either side. At both window sizes the minimum is 420:
        // 720 - 48 is still 672. The centre at 720 is then 150 + 210 = 360, with 1 px allowed for
        // rounding.
        EXPECT_EQ(card[2], std::min(420, width - 48));
        EXPECT_NEAR(card[0].get<double>() + card[2].get<double>() / 2, width / 2.0, 1);
        // Collects the offenders by tag, id and class, so a failure names them. Elements of zero
        // width are skipped as not shown, and half a pixel is allowed for fractional layout. The
        // second check finds boxes that hide or scroll their own content, whose edges alone would
        // look correct.
        json out = js(R"(
            const card = document.querySelector('.onboard .card').getBoundingClientRect();
            const wide = [];
            for (const e of document.querySelectorAll('.onboard .card *')) {
              const b = e.getBoundingClientRect();
              if (b.width === 0) continue;
              if (b.left < card.left - 0.5 || b.right > card.right + 0.5)
                wide.push(e.tagName + '#' + e.id + '.' + e.className + ' ' + b.left + '..' + b.right);
              if (e.scrollWidth > e.clientWidth + 1 && getComputedStyle(e).overflowX !== 'visible')
                wide.push('cut: ' + e.tagName + '#' + e.id + '.' + e.className);
            }
            return {wide, page: document.documentElement.scrollWidth, inner: innerWidth};
        )");
        EXPECT_EQ(out["wide"], json::array()) << "sticks out of the card at " << width;
        // Catches sideways overflow from outside the card too, which the loop over its descendants
        // cannot see.
        EXPECT_LE(out["page"].get<int>(), out["inner"].get<int>());
    }
    void draw_sign_up() {
        // The error is set so that the card is measured with its message in place. onSuggestDigits
        // stands in for the program's answer, and its '042' is what the test later waits for in
        // the digits field.
        draw("/sign_in.js", "SignupView",
             "{email: 'ada@example.org', busy: false, error: 'the sign-up was refused: that "
             "nickname is taken', onSignup: () => {}, onSuggestDigits: async () => '042'}");
    }
};

TEST_F(Design, EveryTokenFollowsTheDesktopAtOnce) {
    ASSERT_TRUE(page().wait_until("!!document.getElementById('login-google')"));
    expect_theme(page(), false);
    EXPECT_EQ(style("body", "backgroundColor"), rgb(255, 255, 255));
    // The values here are the tokens in decimal: #b54c00 is 181, 76, 0. They show that the element
    // really uses --primary, which the check of the tokens alone does not.
    EXPECT_EQ(style(".mark", "backgroundColor"), rgb(181, 76, 0));
    // The shadow takes its colour from --mk-shadow, whose 0x1a of 255 the engine writes as 0.1; in
    // the dark 0x59 becomes 0.35.
    EXPECT_EQ(style(".onboard .card", "boxShadow"), "rgba(0, 0, 0, 0.1) 0px 12px 32px 0px");

    // Dark while the page is open: every token at once, and what uses them.
    set_dark(true);
    expect_theme(page(), true);
    EXPECT_EQ(style("body", "backgroundColor"), rgb(20, 22, 27));
    EXPECT_EQ(style("body", "color"), rgb(250, 250, 250));
    EXPECT_EQ(style(".onboard .card", "backgroundColor"), rgb(29, 31, 36));
    EXPECT_EQ(style(".mark", "backgroundColor"), rgb(251, 134, 75));
    EXPECT_EQ(style(".mark", "color"), rgb(9, 11, 15));
    EXPECT_EQ(style(".onboard .card", "boxShadow"), "rgba(0, 0, 0, 0.35) 0px 12px 32px 0px");
    shoot("sign-in-dark");

    set_dark(false);
    expect_theme(page(), false);
    shoot("sign-in-light");

    // Only the warning fill is the same in both themes.
    for (const Token &t : tokens)
        EXPECT_EQ(std::string(t.light) == t.dark, std::string(t.name) == "--wf") << t.name;
}

// WCAG's relative luminance of an opaque colour.
double luminance(const Rgba &c) {
    // Takes a channel from its stored 0..255 to linear light. The weights below add up to 1, so
    // black gives 0 and white gives 1. Alpha plays no part, which is why the contrast test insists
    // on opaque colours.
    auto channel = [](double v) {
        v /= 255;
        return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(c.r) + 0.7152 * channel(c.g) + 0.0722 * channel(c.b);
}

// The order of the arguments does not matter, as the lighter one always goes on top. Equal colours
// give 1, and black with white gives (1 + 0.05) / (0 + 0.05) = 21.
double contrast(const Rgba &x, const Rgba &y) {
    const double a = luminance(x), b = luminance(y);
    return (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05);
}

// Every text colour on every surface it is drawn on, as the engine resolves the tokens, reads at
// least 4.5:1 (small text) in both themes.
TEST_F(Design, EveryTextTokenOnEverySurfaceReachesSmallTextContrast) {
    ASSERT_TRUE(page().wait_until("!!document.getElementById('login-google')"));
    const std::vector<std::string> texts = {"--fg", "--mfg", "--primary", "--okt",
                                            "--wt", "--bad", "--hum"};
    const std::vector<std::string> surfaces = {"--bg", "--card", "--muted", "--sidebar", "--sacc"};
    // Seven texts on five surfaces make 35 pairs. The two added below are text colours that belong
    // on one fill, so they are not crossed with the surfaces.
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const auto &t : texts)
        for (const auto &s : surfaces)
            pairs.emplace_back(t, s);
    pairs.emplace_back("--pfg", "--primary"); // primary buttons, own mentions
    pairs.emplace_back("--on-hum", "--hum");  // avatars
    for (bool dark : {false, true}) {
        set_dark(dark);
        auto r = page().execute(read_tokens, json::array({token_names()}));
        ASSERT_TRUE(r) << r.error();
        // Weak pairs are gathered and compared once per theme, so a single run lists them all with
        // their ratios and does not stop at the first.
        std::vector<std::string> low;
        for (const auto &[fg, bg] : pairs) {
            auto f = from_css((*r)["tokens"][fg][1].get<std::string>());
            auto b = from_css((*r)["tokens"][bg][1].get<std::string>());
            ASSERT_TRUE(f && b) << fg << " " << bg;
            // A translucent colour would have to be blended with what lies under it first; its
            // luminance as computed here would give a meaningless ratio.
            ASSERT_EQ(f->a, 1) << fg;
            ASSERT_EQ(b->a, 1) << bg;
            const double c = contrast(*f, *b);
            if (c < 4.5)
                low.push_back(fg + " on " + bg + ": " + std::to_string(c));
        }
        EXPECT_EQ(low, std::vector<std::string>()) << (dark ? "dark" : "light");
    }
}

TEST_F(Design, TheSheetHasNoLayoutBreakpoints) {
    // Walks into nested rules, so a media query inside another block is found as well. The list
    // must hold the dark scheme's query once and nothing else: a width query fails the test, and
    // so does a second block for the dark theme.
    json media = js(R"(
        const found = [];
        const walk = (rules) => {
          for (const r of rules) {
            if (r.media) found.push(r.media.mediaText);
            if (r.cssRules) walk(r.cssRules);
          }
        };
        for (const s of document.styleSheets) walk(s.cssRules);
        return found;
    )");
    EXPECT_EQ(media, json::array({"(prefers-color-scheme: dark)"}));
}

TEST_F(Design, SignInAndSignUpFitTheLargestAndTheSmallestWindow) {
    // The view is drawn with its own properties and not from the program's state, so that it
    // carries an error message. With the server field opened below, the card is measured with
    // these optional parts showing.
    draw("/sign_in.js", "LoginView",
         "{status: {stage: 'login', server: 'https://relay.quendal.org'}, busy: false,"
         " error: 'the sign-in did not finish: the browser was closed', onLogin: () => {}}");
    ASSERT_TRUE(page().wait_until("!!document.getElementById('login-google')"));
    auto toggle = page().find("#server-toggle");
    ASSERT_TRUE(toggle);
    ASSERT_TRUE(page().click(*toggle));
    ASSERT_TRUE(page().wait_until("!!document.getElementById('server')"));
    // One view is kept across both sizes and only the window changes. The theme goes back to light
    // at the end of each round, because the next round's first picture is the light one.
    for (auto [w, h] : {std::pair(1200, 800), std::pair(720, 480)}) {
        resize(w, h);
        std::string size = std::to_string(w) + "x" + std::to_string(h);
        expect_card_fits(w);
        shoot("sign-in-" + size + "-light");
        set_dark(true);
        shoot("sign-in-" + size + "-dark");
        set_dark(false);
    }

    draw_sign_up();
    auto display = page().find("#display");
    auto name = page().find("#namepart");
    ASSERT_TRUE(display && name);
    ASSERT_TRUE(page().type(*display, "Ada Lovelace"));
    ASSERT_TRUE(page().type(*name, "ada"));
    // The digits come from the promise of onSuggestDigits, so they appear some time after the name
    // is typed. Compared as text, since a number would lose the leading zero.
    ASSERT_TRUE(page().wait_until("document.getElementById('digits').value === '042'"));
    for (auto [w, h] : {std::pair(1200, 800), std::pair(720, 480)}) {
        resize(w, h);
        std::string size = std::to_string(w) + "x" + std::to_string(h);
        expect_card_fits(w);
        EXPECT_EQ(rect("#digits")[2], 64);
        EXPECT_EQ(style(".onboard .card", "rowGap"), "16px");
        // Taller than the smallest window, the screen scrolls and keeps its padding below.
        json bottom = js("scrollTo(0, document.documentElement.scrollHeight);"
                         "return [document.querySelector('.onboard .card')"
                         ".getBoundingClientRect().bottom, innerHeight];");
        // Scrolled to the end, the card must stop 24 px above the window's lower edge: at a height
        // of 480 its bottom may be at most 456, plus half a pixel for fractional layout.
        EXPECT_LE(bottom[0].get<double>(), bottom[1].get<double>() - 24 + 0.5);
        // Back to the top, so that the pictures show the start of the form.
        js("scrollTo(0, 0)");
        shoot("sign-up-" + size + "-light");
        set_dark(true);
        shoot("sign-up-" + size + "-dark");
        set_dark(false);
    }

    // Narrower than the card, the card shrinks with its screen instead of sticking out.
    js("document.getElementById('app').style.width = '360px';");
    // 360 - 48 = 312, the case below 420 px that neither window size reaches. The app's root is
    // narrowed in place of the window.
    EXPECT_EQ(rect(".onboard .card")[2], 360 - 48);
    json out = js("const c = document.querySelector('.onboard .card').getBoundingClientRect();"
                  "return [...document.querySelectorAll('.onboard .card *')].filter((e) => {"
                  "  const b = e.getBoundingClientRect();"
                  "  return b.width > 0 && b.right > c.right + 0.5; }).length;");
    EXPECT_EQ(out, 0);
    // An inline width is not among the things TearDown puts back, so the test clears it itself.
    js("document.getElementById('app').style.width = '';");
}

// A sample of the shared classes, over the screen, for measuring and for a look.
constexpr const char *classes_specimen = R"(
  const s = document.createElement('div');
  s.id = 'specimen';
  s.style.cssText = 'position:fixed;inset:0;z-index:50;overflow:auto;background:var(--bg);' +
                    'padding:24px;display:flex;flex-direction:column;gap:12px;';
  s.innerHTML = `
    <div>
      <button class="btn" id="s-btn">Button</button>
      <button class="btn pri" id="s-pri">Primary</button>
      <button class="btn pri" id="s-pri-off" disabled>Disabled primary</button>
      <button class="btn" id="s-btn-off" disabled>Disabled</button>
      <button class="btn danger" id="s-danger">Delete room</button>
      <button class="x" id="s-x">×</button>
    </div>
    <div class="note bad" id="s-bad">the sign-in did not finish: the browser was closed</div>
    <div class="note warn" id="s-warn">connection lost, reconnecting</div>
    <div class="note good" id="s-good">Saved.</div>
    <div><span class="lab" id="s-lab">Rooms</span> <span class="mf">muted</span>
      <span class="xs">small</span> <span class="mono">mono 7KQ2</span>
      <span class="error">error text</span></div>
    <div class="field" id="s-field"><label for="s-input">Server</label>
      <input id="s-input" value="https://relay.quendal.org"></div>
    <div class="md" id="s-md"><h1>Heading</h1><p>Text with <code>code</code>,
      <a>a link</a> and <span class="mention" data-me="0">@Ada</span>
      <span class="mention" data-me="1" id="s-me">@You<span class="mention-nick"> you.001</span></span>
      <mark class="md-find">hit</mark> <mark class="md-find md-find-active">hit</mark>.</p>
      <blockquote>A quote</blockquote><pre><code>code block</code></pre>
      <table><tr><th>Head</th><th>Cell</th></tr><tr><td>a</td><td>b</td></tr></table>
      <button class="md-image" type="button">image: plan.png — show</button></div>`;
  document.body.appendChild(s);
)";

TEST_F(Design, TheSharedClassesMeasured) {
    // The specimen is fixed over the whole window at a high layer, so the real pointer's hovers
    // and clicks land on its elements and not on the screen beneath. TearDown finds it by its id
    // and removes it.
    js(classes_specimen);
    EXPECT_EQ(rect("#s-btn")[3], 32);
    for (auto [property, want] : std::initializer_list<std::pair<const char *, std::string>>{
             {"display", "inline-flex"},
             {"paddingLeft", "12px"},
             {"borderTopWidth", "1px"},
             {"borderTopColor", rgb(229, 229, 229)},
             {"borderTopLeftRadius", "8px"},
             {"backgroundColor", rgb(255, 255, 255)},
             {"color", rgb(20, 22, 27)},
             {"fontSize", "13px"},
             {"fontWeight", "500"},
             {"columnGap", "6px"},
             {"cursor", "pointer"},
         })
        EXPECT_EQ(style("#s-btn", property), want) << "btn " << property;
    EXPECT_EQ(style("#s-pri", "backgroundColor"), rgb(181, 76, 0));
    EXPECT_EQ(style("#s-pri", "color"), rgb(250, 250, 250));
    EXPECT_EQ(style("#s-pri", "borderTopColor"), "rgba(0, 0, 0, 0)");
    // The danger button takes the warning text colour --wt, #b45309, and not --bad.
    EXPECT_EQ(style("#s-danger", "color"), rgb(180, 83, 9));
    EXPECT_EQ(style("#s-btn-off", "opacity"), "0.55");
    EXPECT_EQ(style("#s-btn-off", "cursor"), "default");
    EXPECT_EQ(style("#s-x", "fontSize"), "16px");
    EXPECT_EQ(style("#s-x", "color"), rgb(105, 105, 105));

    // Hover: muted on the standard button, 0.88 on the primary, nothing on a disabled one.
    auto btn = page().find("#s-btn");
    auto pri = page().find("#s-pri");
    auto off = page().find("#s-pri-off");
    ASSERT_TRUE(btn && pri && off);
    // This moves the real pointer. The check of ':hover' that follows proves it arrived; without
    // that, an unchanged look on the disabled button would prove nothing.
    ASSERT_TRUE(page().hover(*btn));
    EXPECT_EQ(js("return document.getElementById('s-btn').matches(':hover');"), true);
    EXPECT_EQ(style("#s-btn", "backgroundColor"), rgb(245, 245, 245));
    ASSERT_TRUE(page().hover(*pri));
    EXPECT_EQ(style("#s-pri", "opacity"), "0.88");
    EXPECT_EQ(style("#s-pri", "backgroundColor"), rgb(181, 76, 0));
    // With the pointer now on the primary button, the standard one must have dropped its hover
    // colour again.
    EXPECT_EQ(style("#s-btn", "backgroundColor"), rgb(255, 255, 255));
    ASSERT_TRUE(page().hover(*off));
    EXPECT_EQ(js("return document.getElementById('s-pri-off').matches(':hover');"), true);
    // Still the 0.55 of a disabled button: the hover's 0.88 must not win over it.
    EXPECT_EQ(style("#s-pri-off", "opacity"), "0.55");
    EXPECT_EQ(style("#s-pri-off", "backgroundColor"), rgb(181, 76, 0));
    EXPECT_EQ(style("#s-pri-off", "cursor"), "default");
    EXPECT_EQ(style("#s-pri", "opacity"), "1");

    // Notes, as the eye sees them over white.
    json notes = js(std::string(paint_fn) + R"(
        const at = (id) => getComputedStyle(document.getElementById(id));
        return ['s-bad', 's-warn', 's-good'].map((id) =>
          [at(id).borderTopColor, paint(at(id).backgroundColor), at(id).color,
           at(id).borderTopLeftRadius, at(id).paddingTop, at(id).paddingLeft, at(id).fontSize,
           at(id).lineHeight]);
    )");
    // Each entry holds the border, the painted background, the text colour, the radius, the top
    // and left padding, the font size and the line height, in that order. The loop below therefore
    // compares 3 to 7, which the three kinds share.
    ASSERT_TRUE(notes.is_array() && notes.size() == 3) << notes;
    EXPECT_EQ(notes[0][0], rgb(212, 31, 34));
    // The border has the full token colour and the background a tint of it. Painting the tint
    // first makes the result independent of how the engine writes a translucent colour.
    expect_near_rgb(notes[0][1], over_white("#d41f22", 0.10), "note bad");
    EXPECT_EQ(notes[1][0], rgb(245, 158, 11));
    expect_near_rgb(notes[1][1], over_white("#f59e0b", 0.12), "note warn");
    EXPECT_EQ(notes[2][0], rgb(4, 120, 87));
    EXPECT_EQ(notes[2][2], rgb(4, 120, 87));
    expect_near_rgb(notes[2][1], over_white("#047857", 0.12), "note good");
    for (const json &n : notes)
        EXPECT_EQ(json::array({n[3], n[4], n[5], n[6], n[7]}),
                  json::array({"10px", "10px", "12px", "13px", "18px"}));

    EXPECT_EQ(style("#s-lab", "textTransform"), "uppercase");
    EXPECT_EQ(style("#s-lab", "letterSpacing"), "0.5px");
    EXPECT_EQ(style("#s-lab", "fontSize"), "10px");
    EXPECT_EQ(style("#s-lab", "lineHeight"), "14px");
    EXPECT_EQ(style("#s-lab", "color"), rgb(105, 105, 105));

    EXPECT_EQ(style("#s-field", "flexDirection"), "column");
    EXPECT_EQ(style("#s-field", "rowGap"), "4px");
    EXPECT_EQ(rect("#s-input")[3], 34);
    EXPECT_EQ(style("#s-input", "borderTopColor"), rgb(222, 222, 222));
    EXPECT_EQ(style("#s-input", "borderTopLeftRadius"), "8px");
    EXPECT_EQ(style("#s-input", "paddingLeft"), "10px");
    EXPECT_EQ(style("#s-input", "backgroundColor"), rgb(255, 255, 255));

    // The mention of the reader: the accent with text on it; another: the accent on a tint.
    EXPECT_EQ(style("#s-me", "backgroundColor"), rgb(181, 76, 0));
    EXPECT_EQ(style("#s-me", "color"), rgb(250, 250, 250));
    EXPECT_EQ(style(".mention[data-me='0']", "borderTopLeftRadius"), "999px");
    // The tint is expected to be mixed in OKLab: about 247, 230, 222. A plain mix as in over_white
    // would give about 245, 230, 219, and its blue is already outside the margin of 2.
    expect_near_rgb(js(std::string(paint_fn) + "return paint(getComputedStyle(document."
                                               "querySelector('.mention[data-me=\"0\"]'))"
                                               ".backgroundColor);"),
                    oklab_mix("#b54c00", 0.14, "#fff"), "mention");
    shoot("classes-light");

    // The focus ring: not after a click, after Tab.
    ASSERT_TRUE(page().click(*btn));
    // The click must really have focused the button, or the missing outline on the next line would
    // say nothing about the ring.
    EXPECT_EQ(js("return document.activeElement.id;"), "s-btn");
    EXPECT_EQ(style("#s-btn", "outlineStyle"), "none");
    ASSERT_TRUE(page().press("\xee\x80\x84")); // Tab
    // Tab goes to the next button in the markup, so the same element kind is now seen with
    // keyboard focus, and the ring shows.
    EXPECT_EQ(js("return document.activeElement.id;"), "s-pri");
    EXPECT_EQ(style("#s-pri", "outlineStyle"), "solid");
    EXPECT_EQ(style("#s-pri", "outlineWidth"), "2px");
    EXPECT_EQ(style("#s-pri", "outlineColor"), rgb(181, 76, 0));
    EXPECT_EQ(style("#s-pri", "outlineOffset"), "2px");
    EXPECT_EQ(style("#s-btn", "outlineStyle"), "none");
    // A click on the focused field's input gives it the accent border.
    auto input = page().find("#s-input");
    ASSERT_TRUE(input);
    ASSERT_TRUE(page().click(*input));
    EXPECT_EQ(style("#s-input", "borderTopColor"), rgb(181, 76, 0));

    set_dark(true);
    EXPECT_EQ(style("#s-pri", "backgroundColor"), rgb(251, 134, 75));
    // The input still has the focus from the click above, so its border is the dark accent #fb864b
    // and not the dark --input.
    EXPECT_EQ(style("#s-input", "borderTopColor"), rgb(251, 134, 75));
    shoot("classes-dark");
}

// The parts of the main view, the overlays and the dialogs, as drawn from their classes: the
// layers stack in their order, the members panel and the room menu have their places.
constexpr const char *screens_specimen = R"(
  const s = document.createElement('div');
  s.id = 'specimen';
  s.style.cssText = 'position:fixed;inset:0;z-index:1;background:var(--bg);';
  s.innerHTML = `
  <div class="frame">
    <aside class="side"><div class="side-brand"><div class="mark small">q</div><b>quendal</b></div>
      <div class="side-section"><div class="lab">Rooms</div>
        <button class="room-row on"><span class="trunc room-name">Launch plan</span></button>
        <button class="room-row"><span class="trunc room-name">Garden</span></button></div>
      <div class="grow"></div></aside>
    <main class="room-area"><section class="room">
      <div class="room-head"><div class="room-title-block"><div class="room-title-row">
        <h2 class="room-title trunc">Launch plan</h2><span class="badge warn">1 key changed</span></div>
        <p class="room-description">Where we plan the launch.</p></div>
        <div class="room-buttons"><button class="btn">Members</button>
          <div class="room-menu-place"><button class="btn" aria-expanded="true">Room</button>
            <div class="menu" id="s-room-menu" role="menu"><div class="lab">Notifications</div>
              <button class="btn" role="menuitemradio" aria-checked="true">All messages</button>
              <button class="btn" role="menuitemradio" aria-checked="false">Mentions only</button>
              <button class="btn" role="menuitemradio" aria-checked="false">None</button>
              <hr><button class="btn" role="menuitem">Leave room</button>
              <button class="btn danger" role="menuitem">Delete room</button></div></div></div></div>
      <div class="msgs"><div class="msgs-inner">
        <div class="key-notice" role="note"><div><b>Bob</b>'s account key changed.</div>
          <div class="key-code">4821 0937 5512</div>
          <div class="actions"><button class="btn pri">Accept</button><button class="btn">Not now</button></div></div>
        <div class="sysline">Ada added Bob</div>
        <div class="msg"><span class="avatar">BO</span><div class="msg-body">
          <div class="msg-head"><b>Bob</b><span class="xs mf">10:42</span></div>
          <div class="md msg-text"><p>The plan and a photo:</p></div>
          <div class="files"><div class="file-card"><div class="photo-line"><span class="trunc file-name">plan.md</span>
            <span class="xs mf">2.1 KB</span></div><div class="actions"><button class="btn pri">Open</button>
            <button class="btn">Save</button></div></div>
            <div class="file-row"><span class="trunc file-name">budget.ods</span><span class="xs mf">14 KB</span>
            <button class="btn">Save</button><div class="error xs">the file could not be saved</div></div>
            <div class="photo"><div class="photo-wait"></div><div class="photo-line xs">
            <span class="trunc">garden.jpg · 212 KB</span><button class="btn">Save</button></div></div></div></div></div>
        <div class="draft"><div class="row"><b>Draft by Scout</b><span class="held-badge">held</span></div>
          <div class="md"><p>A draft reply.</p></div></div>
        <div class="msg mine"><span class="avatar">AD</span><div class="msg-body">
          <div class="md msg-text"><p>Looks good.</p></div></div></div>
      </div></div>
      <div class="select-bar"><b>2 selected</b><button class="btn">Ask an agent</button></div>
      <div class="composer-area"><div class="composer-row"><button class="btn attach">+</button>
        <div class="composer-box"><textarea rows="2" placeholder="Message Launch plan"></textarea></div>
        <button class="btn pri">Post</button></div></div>
    </section></main>
    <aside class="panel" id="s-members"><div class="panel-head"><b class="panel-title">Members</b>
      <button class="btn">Close</button></div>
      <div class="members">
        <div class="member"><div class="member-row"><span class="avatar">AD</span>
          <div class="member-names"><b class="trunc">Ada Lovelace</b><div class="member-line xs mf">
          <span class="role-badge">Owner</span> ada.042</div></div></div></div>
        <div class="member"><div class="member-row"><span class="avatar">BO</span>
          <div class="member-names"><b class="trunc">Bob</b><div class="member-line xs mf">
          <span class="role-badge">Admin</span> bob.117</div></div>
          <div class="member-menu-place"><button class="btn" aria-expanded="false">⋯</button></div></div>
          <div class="key-notice small"><div class="key-code">4821 0937 5512</div></div></div>
        <div class="member"><div class="member-row"><span class="avatar">SC</span>
          <div class="member-names"><b class="trunc">Scout</b><div class="member-line">
          <span class="agent-mark">agent</span></div></div></div></div></div>
      <section class="panel-section"><div class="lab">Add a person</div>
        <div class="row"><input placeholder="nickname, like maria.123"><button class="btn pri">Add</button></div></section>
      <section class="panel-section"><div class="lab">Link another computer</div>
        <div class="link-code">482 913</div><div class="qr" id="s-qr"></div>
        <div class="fingerprint">AB12 CD34 EF56</div>
        <div class="own-key-code">3318 5520 9046</div>
        <div class="recovery-key"><span>7KQ2</span><span>M9XD</span><span>4PLA</span><span>Z8RT</span>
          <span>Q2WE</span><span>R5TY</span><span>U7IO</span><span>P3AS</span></div>
        <select><option>Every message</option></select></section>
    </aside>
  </div>
  <div class="overlay" id="s-overlay" hidden><div class="overlay-box viewer">
    <div class="overlay-head"><b class="trunc">plan.md</b><button class="btn">← Back</button>
      <button class="btn">Source</button><button class="x">×</button></div>
    <div class="viewer-body"><nav class="viewer-outline"><div class="lab">Outline</div>
      <button>Plan</button><button>Dates</button></nav>
      <div class="viewer-pane"><div class="viewer-find"><input type="search" placeholder="Find in page">
        <span class="xs mf">1 of 2</span><button class="btn">Next</button></div>
        <div class="viewer-content md"><h1>Plan</h1><p>We <mark class="md-find md-find-active">launch</mark>
          in May and <mark class="md-find">launch</mark> again in June.</p></div></div></div></div></div>
  <div class="confirm" id="s-confirm" hidden><div class="dialog" role="dialog">
    <p>Remove Bob from Launch plan?</p><div class="note bad">the removal was refused</div>
    <div class="dialog-actions"><button class="btn">Cancel</button><button class="btn pri">Confirm</button></div></div></div>
  <div class="link-notice xs" id="s-notice" hidden>Links open in your browser.</div>
  <div class="open-link" id="s-open-link" hidden><div class="open-link-ask">Open this link?</div></div>`;
  document.body.appendChild(s);
)";

TEST_F(Design, TheScreensPartsAndLayers) {
    // Stands in for the main view with fixed markup, so the parts can be measured without an
    // account, rooms or messages. The overlays start hidden and are revealed further down.
    js(screens_specimen);
    json members = rect("#s-members");
    EXPECT_EQ(members[2], 320) << "wide enough for its list boxes' texts";
    // The full height of the window, which holds while the window has the 1200x800 that the other
    // tests leave behind.
    EXPECT_EQ(members[3], 800);
    EXPECT_EQ(style("#s-members", "backgroundColor"), rgb(250, 250, 250));
    EXPECT_EQ(style(".role-badge", "fontSize"), "10px");
    EXPECT_EQ(style(".agent-mark", "fontSize"), "11px");
    // The same class has two sizes: 18 px inside a small notice in the members list and 24 px
    // among the messages.
    EXPECT_EQ(style(".key-notice.small .key-code", "fontSize"), "18px");
    EXPECT_EQ(style(".msgs .key-code", "fontSize"), "24px");
    EXPECT_EQ(style(".key-code", "color"), rgb(180, 83, 9));
    EXPECT_EQ(rect("#s-qr")[2], 216);
    // Checked again in the dark below: the QR code keeps its white ground in both themes, because
    // readers expect dark squares on a light ground.
    EXPECT_EQ(style("#s-qr", "backgroundColor"), rgb(255, 255, 255));

    // The room menu: under its button, right-aligned, 4 px below; the chosen level marked.
    json menu =
        js("const m = document.getElementById('s-room-menu').getBoundingClientRect();"
           "const b = document.querySelector('.room-menu-place > .btn')"
           ".getBoundingClientRect(); return [m.right, m.top, b.right, b.bottom, m.width];");
    // The indexes are menu right, menu top, button right, button bottom and menu width. Equal
    // right edges and a top 4 px under the button's bottom place the menu relative to its button,
    // wherever the header puts that.
    EXPECT_EQ(menu[0], menu[2]);
    EXPECT_EQ(menu[1].get<double>(), menu[3].get<double>() + 4);
    EXPECT_GE(menu[4].get<double>(), 140);
    EXPECT_EQ(style("#s-room-menu [aria-checked='true']", "color"), rgb(180, 83, 9));
    EXPECT_EQ(style("#s-room-menu [aria-checked='true']", "fontWeight"), "600");
    EXPECT_EQ(style("#s-room-menu [aria-checked='false']", "fontWeight"), "500");
    shoot("screens-light");
    set_dark(true);
    EXPECT_EQ(style("#s-members", "backgroundColor"), rgb(15, 18, 22));
    EXPECT_EQ(style("#s-qr", "backgroundColor"), rgb(255, 255, 255));
    shoot("screens-dark");
    set_dark(false);

    // Layers, lowest first.
    json layers = js(R"(
        for (const id of ['s-overlay', 's-confirm', 's-notice', 's-open-link'])
          document.getElementById(id).hidden = false;
        const z = (css) => Number(getComputedStyle(document.querySelector(css)).zIndex);
        return [z('#s-room-menu'), z('#s-overlay'), z('#s-notice'), z('#s-open-link'),
                z('#s-confirm')];
    )");
    // From the bottom: room menu, viewer, link notice, link question, confirmation. The script has
    // also revealed the last four, which the measurements below need, since a hidden element has
    // no size.
    EXPECT_EQ(layers, json::array({5, 10, 19, 20, 30}));
    // The viewer at the window less 48 px, the dialog at its 460 px.
    json viewer = rect(".overlay-box.viewer");
    // 960 is the viewer's upper limit, as 1200 - 48 would be 1152. The height has no such limit in
    // this window and follows it: 752.
    EXPECT_EQ(viewer[2], 960);
    EXPECT_EQ(viewer[3], 800 - 48);
    EXPECT_EQ(rect(".dialog")[2], 460);
    EXPECT_EQ(rect(".viewer-outline")[2], 200);
    shoot("overlays-light");
    set_dark(true);
    shoot("overlays-dark");
    set_dark(false);
    // At the smallest window they shrink with it.
    resize(720, 480);
    // 720 - 48 = 672 is now below the limit of 960, so the width follows the window too, and the
    // height becomes 432. The dialog's 460 px still fit and stay as they are.
    EXPECT_EQ(rect(".overlay-box.viewer")[2], 720 - 48);
    EXPECT_EQ(rect(".overlay-box.viewer")[3], 480 - 48);
    EXPECT_EQ(rect(".dialog")[2], 460);
    shoot("overlays-720x480-light");
}

// GTK's own prefer-dark setting, as the desktop's settings file gives it, with no portal.
class DesignGtkDark : public DesignSuite<DesignGtkDark> {
public:
    static page_harness::Options options(std::string relay) {
        // GTK reads settings.ini from the gtk-3.0 folder of the user's configuration when it
        // starts, so the file has to be written during preparation and cannot be switched on an
        // open page. That is why this case has a suite of its own.
        return {.relay = std::move(relay), .prepare = [](const std::filesystem::path &root) {
                    std::filesystem::create_directories(root / "config" / "gtk-3.0");
                    std::ofstream(root / "config" / "gtk-3.0" / "settings.ini")
                        << "[Settings]\ngtk-application-prefer-dark-theme=1\n";
                }};
    }
};

TEST_F(DesignGtkDark, GtksPreferDarkGivesTheDarkTokens) {
    ASSERT_TRUE(page().wait_until("!!document.getElementById('login-google')"));
    // The page is dark from its first view, with no switch beforehand, so this covers the starting
    // state that the Design suite, which begins in light, does not.
    expect_theme(page(), true);
    EXPECT_EQ(style("body", "backgroundColor"), rgb(20, 22, 27));
}

} // namespace
