/*
 * Checks relay::parse_options alone, without starting a relay. Good command lines are compared
 * field by field, defaults included, and bad ones by their exact error text, so a change of
 * wording has to be made here too.
 */
#include "relay/src/server.h"

#include <gtest/gtest.h>

namespace {

// Puts a program name in front, since options are read from the second argument on. The pointers
// stay valid for the call because args is this function's own copy.
std::expected<relay::Options, std::string> parse(std::vector<std::string> args) {
    args.insert(args.begin(), "quendal-relay");
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    return relay::parse_options(static_cast<int>(argv.size()), argv.data());
}

TEST(RelayOptions, ReadsTheCommandLineAndNamesBadOptions) {
    const std::string key(64, 'a');
    auto ok = parse({"--port", "8080", "--device", "alice/laptop=" + key, "--test-ops",
                     "--min-protocol", "2", "--request-expiry-ms", "1500"});
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(ok->port, 8080);
    ASSERT_EQ(ok->devices.size(), 1u);
    EXPECT_EQ(ok->devices[0].first, "alice/laptop");
    // The 64 hexadecimal digits are decoded into 32 bytes.
    EXPECT_EQ(ok->devices[0].second.size(), 32u);
    // The same flag also sets auth.test_ops, which the sign-in tests check.
    EXPECT_TRUE(ok->test_ops);
    EXPECT_EQ(ok->min_protocol, 2u);
    EXPECT_EQ(ok->request_expiry_ms, 1500);
    EXPECT_EQ(ok->db, ":memory:");
    EXPECT_FALSE(ok->help);
    auto help = parse({"--port", "1", "--help"});
    ASSERT_TRUE(help) << help.error();
    EXPECT_TRUE(help->help);
    EXPECT_EQ(help->request_expiry_ms, 600000) << "requests wait ten minutes by default";

    // The option's name is checked before its value: "--listen" gets the same error with and
    // without one.
    struct Case {
        std::vector<std::string> args;
        std::string error;
    } cases[] = {
        {{"--port", "70000"}, "--port: not a number up to 65535: \"70000\""},
        {{"--port"}, "--port needs a value"},
        {{"--request-expiry-ms", "-1"}, "--request-expiry-ms: not a number up to 86400000: \"-1\""},
        {{"--device", "alice/laptop"}, "--device takes identity=hex key, not \"alice/laptop\""},
        {{"--device", "a/b=abcd"}, "--device: the key is not 64 hex digits: \"abcd\""},
        {{"--tls-cert", "c.pem"}, "--tls-cert and --tls-key go together"},
        {{"--listen", "0.0.0.0"}, "unknown option \"--listen\" (--help lists the options)"},
        {{"--listen"}, "unknown option \"--listen\" (--help lists the options)"},
    };
    for (const auto &c : cases) {
        auto got = parse(c.args);
        ASSERT_FALSE(got) << c.error;
        EXPECT_EQ(got.error(), c.error);
    }
}

} // namespace
