// The navigation guard: only the page's own origin.
#include "app/shell/lib.h"

#include <gtest/gtest.h>

namespace {

// Each address goes straight to navigation_allowed, so no window or shell is needed. The accepted
// rows show that letter case in scheme and host plays no part. The refused ones hold the near
// misses: a colon with no port after it, port 0, a host that only begins with "localhost", and a
// blob address wrapped around the page's own origin.
TEST(NavigationGuard, Table) {
    struct Case {
        const char *url;
        bool allowed;
    } cases[] = {
        {"quendal://localhost/index.html", true},
        {"quendal://localhost/", true},
        {"quendal://LOCALHOST/a/b?c=d#e", true},
        {"QUENDAL://localhost/x", true},
        {"quendal://localhost:8080/", false},
        {"quendal://localhost:/", false},
        {"quendal://localhost:0/index.html", false},
        {"quendal://other/index.html", false},
        {"quendal://localhost.example/", false},
        {"quendal:index.html", false},
        {"http://quendal.localhost/", false},
        {"https://quendal.localhost:1430/index.html", false},
        {"http://localhost:1420/", false},
        {"http://127.0.0.1:5173/", false},
        {"http://[::1]:8080/", false},
        {"https://example.com/", false},
        {"file:///etc/passwd", false},
        {"data:text/html,<p>x</p>", false},
        {"about:blank", false},
        {"mailto:a@b.c", false},
        {"javascript:alert(1)", false},
        {"blob:quendal://localhost/1234", false},
        {"", false},
        {"not a url", false},
    };
    // EXPECT lets the remaining rows run after a mismatch.
    for (const Case &c : cases)
        EXPECT_EQ(lib::navigation_allowed(c.url), c.allowed) << c.url;
}

} // namespace
