// A small WebDriver client (the W3C protocol over HTTP, JSON bodies) for WebKitWebDriver.
//
//   webdriver::Driver driver("http://127.0.0.1:4444");
//   auto session = driver.start(capabilities);       // one browsing context of the program
//   auto button = session->find("button.send");
//   session->click(*button);
//
// Every call blocks until the driver answers; a failed command gives the driver's error and
// message ("no such element: ...").
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace webdriver {

// A driver's reply: the HTTP status and the body's "value".
struct Reply {
    long status = 0;
    nlohmann::json value;
};

// One HTTP exchange with the driver at `base`; a transport failure gives curl's text.
std::expected<Reply, std::string> request(const std::string &method, const std::string &url,
                                          const nlohmann::json &body = nullptr,
                                          std::chrono::seconds timeout = std::chrono::seconds(120));

// A web element's reference, as the driver names it.
struct Element {
    std::string id;
};

struct Rect {
    int x = 0, y = 0, width = 0, height = 0;
};

class Session {
public:
    Session(std::string base, std::string id) : base_(std::move(base)), id_(std::move(id)) {}
    ~Session(); // ends the session (the driver closes the program's window)
    Session(const Session &) = delete;

    const std::string &id() const { return id_; }

    std::expected<std::string, std::string> title();
    std::expected<std::string, std::string> url();
    std::expected<void, std::string> go(const std::string &url);

    // The first element that matches the CSS selector.
    std::expected<Element, std::string> find(const std::string &css);
    std::expected<void, std::string> click(const Element &e);
    // Types `text` into the element (keys as the user would press them).
    std::expected<void, std::string> type(const Element &e, const std::string &text);
    std::expected<void, std::string> clear(const Element &e);
    // Moves the pointer to the middle of the element (the pointer then stays there).
    std::expected<void, std::string> hover(const Element &e);
    // Presses and releases the first button of the pointer where it stands, without moving it.
    std::expected<void, std::string> click_here();
    // Presses and releases `key` on the focused element (a WebDriver key such as "\uE004" for
    // Tab), with no element focused first; `held` (such as "\uE008" for Shift) is held down
    // around it.
    std::expected<void, std::string> press(const std::string &key, const std::string &held = "");
    std::expected<std::string, std::string> text(const Element &e);
    std::expected<std::string, std::string> property(const Element &e, const std::string &name);

    // Runs `body` as a function body with `args` in the page; gives its return value. The async
    // form's body calls arguments[arguments.length - 1] with its value.
    std::expected<nlohmann::json, std::string>
    execute(const std::string &body, nlohmann::json args = nlohmann::json::array());
    std::expected<nlohmann::json, std::string>
    execute_async(const std::string &body, nlohmann::json args = nlohmann::json::array());

    // The viewport as a PNG file's bytes.
    std::expected<std::vector<std::uint8_t>, std::string> screenshot();

    std::expected<Rect, std::string> window_rect();
    std::expected<Rect, std::string> set_window_rect(int width, int height);

    // Waits until the expression `script` is true in the page, which checks it every 10 ms.
    std::expected<void, std::string>
    wait_until(const std::string &script,
               std::chrono::milliseconds timeout = std::chrono::seconds(30));

    // Ends the session now; later calls fail.
    void end();

private:
    std::expected<nlohmann::json, std::string>
    call(const std::string &method, const std::string &path, const nlohmann::json &body = nullptr);
    std::string base_;
    std::string id_;
    bool ended_ = false;
};

class Driver {
public:
    explicit Driver(std::string base) : base_(std::move(base)) {}
    // True once the driver answers /status as ready.
    bool ready();
    // Starts a session with `capabilities` (the "capabilities" member of New Session).
    std::expected<std::unique_ptr<Session>, std::string> start(const nlohmann::json &capabilities);

private:
    std::string base_;
};

} // namespace webdriver
