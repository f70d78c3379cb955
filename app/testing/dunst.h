// dunst as the notification server on the test's own session bus: started and stopped by the
// test, with what it was shown read back from its history. Needs a display (scripts/with-display).
//
//   app_test::Dunst dunst;            // markup "full": bodies are read as markup
//   ASSERT_TRUE(dunst.start());
//   ... show something ...
//   auto shown = dunst.history();     // oldest first
//   dunst.stop();                     // the name is gone from the bus when this returns
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace desktop_test {
class Child;
class TempDir;
} // namespace desktop_test

namespace app_test {

struct Shown {
    std::string summary; // as received
    std::string body;    // as received
    std::string message; // what dunst displays: "{summary}\n{body}" as Pango markup
};

class Dunst {
public:
    // markup: dunst's setting of that name ("full", "strip" or "no"); "full" announces the
    // "body-markup" capability.
    explicit Dunst(std::string markup = "full");
    ~Dunst();
    Dunst(const Dunst &) = delete;
    Dunst &operator=(const Dunst &) = delete;

    // Starts dunst and waits until it owns org.freedesktop.Notifications; false when it did not.
    bool start();
    // Ends it and waits until the name has no owner; its history goes with it.
    void stop();
    bool running() const { return child_ != nullptr; }
    // What it was shown since it started, oldest first (open notifications are closed first).
    std::vector<Shown> history();

private:
    std::unique_ptr<desktop_test::TempDir> config_;
    std::unique_ptr<desktop_test::Child> child_;
};

// The text a Pango markup text displays; "error: ..." when it is not valid markup.
std::string displayed(const std::string &markup);

} // namespace app_test
