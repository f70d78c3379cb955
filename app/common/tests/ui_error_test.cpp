// Scrubbing identifiers out of user-facing texts, and errors noted when made.
#include "app/common/ui_error.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Checks how error texts are made fit to show and to note. Scrubbing hides person ids along with
// the device or agent address built on them, and a second step turns technical causes into plain
// sentences. An error shows the result of both, while the note sink receives the scrubbed text
// with its whole chain of causes. The sink is set through a free function and outlives a single
// error, so each test that installs one clears it again.
const std::string P = "0123456789abcdef0123456789abcdef"; // a person id
// The agent form needs exactly twelve lowercase hex digits followed by a dot and a valid device
// part. With eleven or thirteen digits, or with uppercase ones, it does not match.
const std::string A = "0123456789ab";                     // an agent id

// An id is hidden only when the run of lowercase hex digits is exactly 32 long: runs of 31, 33 and
// 64 stay as they are, and so does an uppercase one. Characters that are not hex digits, such as
// X, g or an underscore, end the run without spoiling it and remain in the text.
TEST(Scrub, Table) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"", ""},
        {"no digits at all", "no digits at all"},
        {P.substr(0, 31), P.substr(0, 31)},
        {P + "0", P + "0"},
        {P + P, P + P},
        {"at the end " + P, "at the end (id hidden)"},
        {P, "(id hidden)"},
        {"0123456789ABCDEF0123456789ABCDEF", "0123456789ABCDEF0123456789ABCDEF"},
        {"X" + P, "X(id hidden)"},
        {"g" + P, "g(id hidden)"},
        {"_" + P, "_(id hidden)"},
        {P + "g", "(id hidden)g"},
        {"seen on " + P + "/laptop-1.", "seen on one of someone's devices."},
        {P + "/agent." + A + ".desk", "an agent"},
        {"by " + P + "/agent." + A + ".desk_2 now", "by an agent now"},
        // The agent form fails, the device form takes "agent" as the device.
        {P + "/agent." + A.substr(0, 11) + ".desk",
         "one of someone's devices." + A.substr(0, 11) + ".desk"},
        {P + "/agent." + A + "c.desk", "one of someone's devices." + A + "c.desk"},
        {P + "/agent." + A + "desk", "one of someone's devices." + A + "desk"},
        {P + "/agent.0123456789AB.desk", "one of someone's devices.0123456789AB.desk"},
        {P + "/agent." + A + ".-desk", "one of someone's devices." + A + ".-desk"},
        {P + "/agent.", "one of someone's devices."},
        {P + "/" + std::string(65, 'd'), "(id hidden)/" + std::string(65, 'd')},
        {P + "/" + std::string(64, 'd') + "!", "one of someone's devices!"},
        {P + "/-dev", "(id hidden)/-dev"},
        {P + "/", "(id hidden)/"},
        {"ü " + P + " é", "ü (id hidden) é"},
        {"two " + P + " and " + P + "/phone", "two (id hidden) and one of someone's devices"},
    };
    // The forms fall back from agent to device to bare id. With eleven agent digits, the id and
    // "/agent" become "one of someone's devices" and the remaining ".0123456789a.desk" stays. A
    // device part of 65 characters is refused whole, not shortened to 64, so only the id in front
    // of it is hidden.
    for (const Case &c : cases)
        EXPECT_EQ(ui_error::scrub(c.in), c.out) << c.in;
}

// In "abc def" the space ends the part, which gives 3. A part may not start with an underscore,
// may not be empty, as at offset 3 of "abc", and may have at most 64 characters; a longer run
// counts as no part at all.
TEST(Scrub, IdPart) {
    EXPECT_EQ(ui_error::id_part("abc def", 0), std::make_pair(true, std::size_t{3}));
    EXPECT_EQ(ui_error::id_part("_abc", 0).first, false);
    EXPECT_EQ(ui_error::id_part("abc", 3).first, false);
    EXPECT_EQ(ui_error::id_part(std::string(64, 'a'), 0), std::make_pair(true, std::size_t{64}));
    EXPECT_EQ(ui_error::id_part(std::string(65, 'a'), 0).first, false);
}

TEST(UiError, ScrubsAndNotesOnlyOnceTheSinkIsThere) {
    std::vector<std::string> noted;
    // Made while no sink is set: its text is scrubbed all the same, but it must be missing from
    // the noted list at the end.
    ui_error::UiError before("before " + P);
    EXPECT_EQ(before.text(), "before (id hidden)");
    ui_error::set_note_sink([&](std::string_view text, std::int64_t at) {
        // The bound lies far above the present Unix time in seconds, so a time passed in seconds
        // would fail here.
        EXPECT_GT(at, 1'600'000'000'000);
        noted.emplace_back(text);
    });
    ui_error::UiError owned(std::string("lost \"") + P + "\"");
    // One error is made from a std::string and the other from a std::string_view, and both must
    // reach the sink, in the order they were made.
    ui_error::UiError borrowed(std::string_view("busy; try again in a moment"));
    // The sink holds a reference to the local list, so it has to go before the test returns; a
    // later error would otherwise write to a vector that no longer exists.
    ui_error::set_note_sink(nullptr);
    // The JSON form is a quoted string of the scrubbed text, with the quotes inside it escaped.
    EXPECT_EQ(owned.to_json(), "\"lost \\\"(id hidden)\\\"\"");
    EXPECT_EQ(noted,
              (std::vector<std::string>{"lost \"(id hidden)\"", "busy; try again in a moment"}));
}

// The sentences that reach the window, before and after: the outer sentence stays, a cause that
// only names internals is put plainly.
TEST(Plain, Table) {
    struct Case {
        const char *before;
        const char *after;
    } cases[] = {
        {"the login could not be started: the connection failed: the HTTP call failed: Failed to "
         "connect to 127.0.0.1 port 18481 after 0 ms: Couldn't connect to server",
         "the login could not be started: the server at 127.0.0.1:18481 did not answer"},
        {"the login could not be started: the connection failed: the HTTP call failed: Failed to "
         "connect to ::1 port 443 after 2 ms: Connection refused",
         "the login could not be started: the server at [::1]:443 did not answer"},
        {"sign-up failed: the connection failed: the HTTP call failed: Could not resolve host: "
         "relay.example",
         "sign-up failed: the server relay.example could not be found"},
        {"the login could not be started: the connection failed: the HTTP call failed: Connection "
         "timed out after 30001 milliseconds",
         "the login could not be started: the server did not answer in time"},
        {"this device could not sign in: the connection failed: the connection to "
         "http://127.0.0.1:18481 failed: Connection refused",
         "this device could not sign in: the server at 127.0.0.1:18481 did not answer"},
        {"this device could not sign in: the connection failed: the connection to "
         "https://relay.example/ failed: Name or service not known",
         "this device could not sign in: the server relay.example could not be found"},
        {"this device could not sign in: the connection failed: the connection to "
         "https://relay.example:8443 failed: Temporary failure in name resolution",
         "this device could not sign in: the server relay.example could not be found"},
        {"this device could not sign in: this device is not known to quendal: unknown device",
         "this device could not sign in: this computer was removed from your account"},
        {"this device is not known to quendal: gone",
         "this computer was removed from your account"},
        // A start-over on another computer signed this one out: the relay says so.
        {"this device could not sign in: this device is not known to quendal: this computer was "
         "signed out of your account",
         "this device could not sign in: this computer was signed out of your account"},
        {"this device is not known to quendal: this computer was signed out of your account",
         "this computer was signed out of your account"},
        {"an agent could not sign in: this device is not known to quendal: unknown device",
         "an agent could not sign in: this device is not known to quendal: unknown device"},
        // Causes a person can act on, and forms not known here, stay as they are.
        {"the login could not be started: the server refused: the server is closed for sign-ups",
         "the login could not be started: the server refused: the server is closed for sign-ups"},
        {"the connection failed: the HTTP call failed: SSL certificate problem: self-signed "
         "certificate",
         "the connection failed: the HTTP call failed: SSL certificate problem: self-signed "
         "certificate"},
        {"the connection failed: the connection to http://h failed: the root certificates could "
         "not be loaded: bad",
         "the connection failed: the connection to http://h failed: the root certificates could "
         "not be loaded: bad"},
        {"the connection failed: the HTTP call failed: Failed to connect to h port x",
         "the connection failed: the HTTP call failed: Failed to connect to h port x"},
        {"the connection to https://relay.example did not open within 30 s",
         "the connection to https://relay.example did not open within 30 s"},
        {"", ""},
    };
    // Host and port are carried over from the cause: "::1 port 443" becomes [::1]:443, with
    // brackets that keep the address apart from the port. When the name cannot be resolved, the
    // port is dropped, so relay.example:8443 is reported as relay.example. The sentence about a
    // removed computer applies to this device only; the same cause under "an agent could not sign
    // in" stays unchanged, as does a failed connection whose port is not a number.
    for (const Case &c : cases)
        EXPECT_EQ(ui_error::plain(c.before), c.after) << c.before;
}

TEST(UiError, ShowsThePlainSentenceAndNotesTheWholeChain) {
    std::vector<std::string> noted;
    ui_error::set_note_sink([&](std::string_view text, std::int64_t) { noted.emplace_back(text); });
    // The id after "unknown device" does not keep the cause from being recognised, and it must not
    // appear in either result.
    ui_error::UiError refused(std::string("this device could not sign in: this device is not known "
                                          "to quendal: unknown device ") +
                              P);
    ui_error::set_note_sink(nullptr);
    EXPECT_EQ(refused.text(), "this device could not sign in: this computer was removed from your "
                              "account");
    // The note keeps the technical cause that the shown sentence leaves out, with only the id
    // replaced.
    EXPECT_EQ(noted, std::vector<std::string>{"this device could not sign in: this device is not "
                                              "known to quendal: unknown device (id hidden)"});
}

} // namespace
