// The command table and reading a call's arguments by type.
#include "app/common/dispatcher.h"

#include <gtest/gtest.h>

#include <set>

namespace {

using nlohmann::json;

// Adding or removing a command means changing the counts here.
TEST(Dispatcher, TableHas115UniqueRowsAndEightAtOnce) {
    const auto &rows = dispatcher::rows();
    EXPECT_EQ(rows.size(), 115u);
    std::set<std::string_view> names, at_once;
    for (const auto &row : rows) {
        names.insert(row.name);
        if (row.runs == dispatcher::Runs::at_once)
            at_once.insert(row.name);
    }
    // The set drops repeats, so a size equal to the number of rows proves that no name occurs
    // twice. A repeated name would leave one of its rows out of reach of a lookup by name.
    EXPECT_EQ(names.size(), 115u);
    // Compares the whole set, so a command that moves into or out of `at_once` fails here even if
    // the count stays at eight.
    EXPECT_EQ(at_once, (std::set<std::string_view>{
                           "suggest_digits", "notifications_available", "set_room_in_view",
                           "pending_attachments", "remove_attachment", "confirm_attachment_as_file",
                           "outside_request_preview", "delete_account_cancel"}));
    // Lookup is exact: neither a capital letter nor a trailing space is forgiven, and an unknown
    // name gives a null pointer that callers must check.
    EXPECT_EQ(dispatcher::find_row("Status"), nullptr);
    EXPECT_EQ(dispatcher::find_row("status "), nullptr);
    ASSERT_NE(dispatcher::find_row("send_draft"), nullptr);
    EXPECT_EQ(dispatcher::find_row("send_draft")->args.size(), 4u);
}

TEST(Dispatcher, ReadingArguments) {
    // The texts are compared in full, so wording and number format are fixed. Reading stops at the
    // first problem: `{"text":1}` for `post` reports the missing `room`, not the wrong type of
    // `text`. Keys the command does not know are ignored, and an array in place of the object
    // counts as having no keys. The bounds are tested at the edge: 4294967295 is the largest
    // 32-bit value and is read, one more is refused.
    struct Case {
        const char *command;
        const char *args;
        const char *error; // null: read
    } cases[] = {
        {"post", R"({"room":"r","text":"t"})", "command post missing required key mentions"},
        {"post", R"({"room":"r","text":"t","mentions":null})",
         "invalid args `mentions` for command `post`: expected an array of strings, found null"},
        {"post", R"({"room":"r","text":"t","mentions":["a",3]})",
         "invalid args `mentions` for command `post`: expected a string at position 1, found "
         "number `3`"},
        {"post", R"({"text":1})", "command post missing required key room"},
        {"post", R"({"room":"r","text":"t","mentions":[],"extra":{"x":1}})", nullptr},
        {"fetch_file", R"({"room":"r","message":"m","index":-1})",
         "invalid args `index` for command `fetch_file`: expected a whole number from 0 to "
         "18446744073709551615, found number `-1`"},
        {"fetch_file", R"({"room":"r","message":"m","index":1.5})",
         "invalid args `index` for command `fetch_file`: expected a whole number from 0 to "
         "18446744073709551615, found number `1.5`"},
        {"fetch_file", R"({"room":"r","message":"m","index":18446744073709551615})", nullptr},
        {"set_agent_limit", R"({"id":"a","perMinute":4294967296})",
         "invalid args `perMinute` for command `set_agent_limit`: expected a whole number from 0 "
         "to 4294967295, found number `4294967296`"},
        {"set_agent_limit", R"({"id":"a","perMinute":4294967295})", nullptr},
        {"set_agent_ceiling", R"({"room":"r","perMinute":null})", nullptr},
        {"set_agent_ceiling", R"({"room":"r"})", nullptr},
        {"set_suspicious", R"({"room":"r","off":"yes"})",
         "invalid args `off` for command `set_suspicious`: expected true or false, found a "
         "string"},
        {"set_agent_setup", R"({"id":"a","setup":[]})",
         "invalid args `setup` for command `set_agent_setup`: expected an object, found an array"},
        {"search", R"({"query":"q"})", nullptr},
        {"search", R"({"query":"q","room":null})", nullptr},
        {"search", R"({"query":"q","room":5})",
         "invalid args `room` for command `search`: expected a string or null, found number `5`"},
        {"status", R"({"anything":1})", nullptr},
        {"rename_room", "[]", "command rename_room missing required key room"},
    };
    for (const Case &c : cases) {
        const dispatcher::Row *row = dispatcher::find_row(c.command);
        // A misspelt command in the table would give null here, and the next line dereferences it.
        ASSERT_NE(row, nullptr) << c.command;
        auto args = dispatcher::read_args(*row, json::parse(c.args));
        // For a row that expects an error the result must be checked before `error()` is compared,
        // since the ASSERT ends the test if the arguments were read after all.
        if (c.error) {
            ASSERT_FALSE(args) << c.command << " " << c.args;
            EXPECT_EQ(args.error(), c.error);
        } else {
            EXPECT_TRUE(args) << c.command << " " << c.args << ": " << args.error();
        }
    }
    // For an optional argument, a key left out and an explicit null must both read as `nullopt`,
    // so a command cannot tell them apart. A required argument differs: null for `mentions` above
    // is an error.
    auto a =
        dispatcher::read_args(*dispatcher::find_row("search"), json::parse(R"({"query":"q"})"));
    auto b = dispatcher::read_args(*dispatcher::find_row("search"),
                                   json::parse(R"({"query":"q","room":null})"));
    EXPECT_EQ(a->text_or_null("room"), std::nullopt);
    EXPECT_EQ(b->text_or_null("room"), std::nullopt);
    auto f = dispatcher::read_args(*dispatcher::find_row("fetch_file"),
                                   json::parse(R"({"room":"r","message":"m","index":7})"));
    // The type accepted in the table is also the one read back: 7 arrives as an unsigned number,
    // not as text.
    EXPECT_EQ(f->index("index"), 7u);
}

} // namespace
