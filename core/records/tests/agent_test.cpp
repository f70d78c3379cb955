/*
 * Pins how raw text is quoted inside error sentences and how "person/device" identities are read,
 * built and queried. The parse errors embed the refused input in the quoted form that the first
 * table fixes, so a change to the quoting can break the second table too. Results are compared as
 * whole values or whole sentences, which makes the wording part of what is tested. The last test
 * sends a built identity back through the parser to tie both directions together.
 */
#include "core/records/agent.h"
#include "core/records/quoted.h"

#include <gtest/gtest.h>

namespace {

using agent::AgentIdentity;
using agent::DeviceIdentity;

TEST(Quoted, EscapesAsErrorTextsShowInput) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"alice", "\"alice\""},
        {"", "\"\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"t\tn\nr\r", "\"t\\tn\\nr\\r\""},
        {std::string("nul\0x", 5), "\"nul\\0x\""},
        {"bell\x07", "\"bell\\u{7}\""},
        {"Zo\xc3\xab", "\"Zo\xc3\xab\""},               // printable non-ASCII stays
        {"e\xcc\x81", "\"e\\u{301}\""},                 // combining acute accent
        {"zw\xe2\x80\x8bsp", "\"zw\\u{200b}sp\""},      // zero-width space (format)
        {"nb\xc2\xa0sp", "\"nb\\u{a0}sp\""},            // no-break space
        {"it's", "\"it's\""},
        {"bad\xff", "\"bad\\x{ff}\""},
    };
    for (const auto& c : cases) EXPECT_EQ(quoted::quote(c.in), c.out) << c.out;
}

TEST(Identity, ParseTable) {
    // Both sides of the length limit: 64 characters pass for the person and for the device, 65
    // fail for either.
    const std::string p64(64, 'p'), p65(65, 'p');
    struct Case {
        std::string text;
        std::variant<agent::Kind, std::string> want;
    };
    // The text splits at its first slash, so "alice/laptop/x" yields the device "laptop/x", which
    // is then refused. A device starting with "agent" stays a device unless a dot follows that
    // word. After "agent." the id runs to the next dot and the remainder is the device, which is
    // why "lap.top" is reported as a device name. Without that second dot the sentence about the
    // whole form appears, even when the id is well-formed.
    const Case cases[] = {
        {"alice/laptop", agent::Kind{DeviceIdentity{"alice", "laptop"}}},
        {"Alice_1/Laptop-2", agent::Kind{DeviceIdentity{"Alice_1", "Laptop-2"}}},
        {p64 + "/" + p64, agent::Kind{DeviceIdentity{p64, p64}}},
        {"alice/agent", agent::Kind{DeviceIdentity{"alice", "agent"}}},
        {"alice/agentx", agent::Kind{DeviceIdentity{"alice", "agentx"}}},
        {"alice/agents1", agent::Kind{DeviceIdentity{"alice", "agents1"}}},
        {"alice/agent.0123456789ab.laptop",
         agent::Kind{AgentIdentity{"alice", "0123456789ab", "laptop"}}},
        {"alice", std::string("an identity is \"person/device\": \"alice\"")},
        {"/laptop", std::string("not a person name: \"\"")},
        {"alice/", std::string("not a device name: \"\"")},
        {p65 + "/x", "not a person name: \"" + p65 + "\""},
        {"x/" + p65, "not a device name: \"" + p65 + "\""},
        {"-alice/laptop", std::string("not a person name: \"-alice\"")},
        {"_x/laptop", std::string("not a person name: \"_x\"")},
        {"alice/laptop/x", std::string("not a device name: \"laptop/x\"")},
        {"al ice/laptop", std::string("not a person name: \"al ice\"")},
        {"alice/agent.0123456789AB.laptop",
         std::string("an agent id is exactly 12 lower-case hex characters: \"0123456789AB\"")},
        {"alice/agent.0123456789a.laptop",
         std::string("an agent id is exactly 12 lower-case hex characters: \"0123456789a\"")},
        {"alice/agent.0123456789abc.laptop",
         std::string("an agent id is exactly 12 lower-case hex characters: \"0123456789abc\"")},
        {"alice/agent.0123456789ab",
         std::string("an agent identity is \"person/agent.<agent id>.<device>\": "
                     "\"alice/agent.0123456789ab\"")},
        {"alice/agent.",
         std::string("an agent identity is \"person/agent.<agent id>.<device>\": \"alice/agent.\"")},
        {"alice/agent.0123456789ab.", std::string("not a device name: \"\"")},
        {"alice/agent.0123456789ab.lap.top", std::string("not a device name: \"lap.top\"")},
        {"al\nice", std::string("an identity is \"person/device\": \"al\\nice\"")},
    };
    for (const auto& c : cases) {
        auto got = agent::parse_identity(c.text);
        if (const auto* kind = std::get_if<agent::Kind>(&c.want)) {
            // ASSERT leaves the test at once, so the next line cannot read a value that is absent.
            // The streamed error is evaluated on failure alone, so it is not touched when a value
            // is present.
            ASSERT_TRUE(got) << c.text << ": " << got.error();
            EXPECT_EQ(*got, *kind) << c.text;
        } else {
            ASSERT_FALSE(got) << c.text;
            EXPECT_EQ(got.error(), std::get<std::string>(c.want)) << c.text;
        }
    }
}

TEST(Identity, BuildersAndPredicates) {
    auto made = agent::agent_identity("alice", "0123456789ab", "laptop");
    ASSERT_TRUE(made);
    EXPECT_EQ(*made, "alice/agent.0123456789ab.laptop");
    // Reading the built text back must give the same three parts, so builder and parser have to
    // agree on the separators.
    EXPECT_EQ(*agent::parse_identity(*made),
              agent::Kind(AgentIdentity{"alice", "0123456789ab", "laptop"}));
    EXPECT_EQ(agent::agent_identity("-a", "0123456789ab", "x").error(), "not a person name: \"-a\"");
    EXPECT_EQ(agent::agent_identity("a", "xyz", "x").error(),
              "an agent id is exactly 12 lower-case hex characters: \"xyz\"");
    EXPECT_EQ(agent::agent_identity("a", "0123456789ab", "x.y").error(),
              "not a device name: \"x.y\"");

    // Person and agent id must both match; a plain device of the same person is no agent.
    EXPECT_TRUE(agent::is_agent_of("alice/agent.0123456789ab.laptop", "alice", "0123456789ab"));
    EXPECT_FALSE(agent::is_agent_of("alice/agent.0123456789ab.laptop", "bob", "0123456789ab"));
    EXPECT_FALSE(agent::is_agent_of("alice/laptop", "alice", "0123456789ab"));
    EXPECT_TRUE(rooms::is_agent_identity("alice/agent.0123456789ab.laptop"));
    EXPECT_FALSE(rooms::is_agent_identity("alice/laptop"));
    EXPECT_FALSE(rooms::is_agent_identity("garbage"));
    // No name check happens here: text without a slash is returned whole, and "/x" gives an empty
    // person instead of an error.
    EXPECT_EQ(rooms::person_of("alice"), "alice");
    EXPECT_EQ(rooms::person_of("alice/agent.0123456789ab.laptop"), "alice");
    EXPECT_EQ(rooms::person_of("/x"), "");

    EXPECT_TRUE(agent::is_agent_id("0123456789ab"));
    EXPECT_FALSE(agent::is_agent_id("0123456789AB"));
    auto a = agent::new_agent_id(), b = agent::new_agent_id();
    EXPECT_TRUE(agent::is_agent_id(a));
    EXPECT_TRUE(agent::is_agent_id(b));
    EXPECT_NE(a, b);
}

}  // namespace
