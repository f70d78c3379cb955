// Test support: runs script in a window's page and waits for its result.
#pragma once

#include <chrono>
#include <expected>
#include <string>

typedef struct _WebKitWebView WebKitWebView;

namespace desktop::testing {

// Opens the display once per process (fails the caller's test when there is none).
bool start_gtk(std::string *error);

// Runs `body` as the body of an async function in the page's own world, waits for its promise
// while the main loop runs, and gives its value as compact JSON ("undefined" for none). A
// thrown or rejected value gives the error text.
std::expected<std::string, std::string>
run_in_page(WebKitWebView *view, const std::string &body,
            std::chrono::milliseconds timeout = std::chrono::seconds(20));

// Waits (running the loop) until the view has finished loading its current page.
bool wait_loaded(WebKitWebView *view, std::chrono::milliseconds timeout = std::chrono::seconds(20));

} // namespace desktop::testing
