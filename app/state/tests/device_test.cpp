// Device names: the computer's name, device names, new halves and their shown forms.
#include "app/state/device.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>

namespace {

// Both results come from one host name. Each run of other characters becomes one dash, letters
// turn lower-case, outer dashes go, and "device" stands in when nothing is left. The name is cut
// to 24 characters; the half's prefix to 17, as the dash and six digits take 7. A dash left at the
// cut is dropped too: the 17th character of "abcdefghijklmnop-rstuvwxyz" is one, so its prefix has
// 16.
TEST(Device, NamesFromHostNames) {
    struct Case {
        std::string host;
        std::string name;
        std::string half_prefix; // the half before "-" and the six hex digits
    } cases[] = {
        {"Team's Work Laptop", "team-s-work-laptop", "team-s-work-lapto"},
        {"-----", "device", "device"},
        {"\xc5\x81\xc3\xb3"
         "d\xc5\xba-PC",
         "d-pc", "d-pc"}, // Łódź-PC
        {"", "device", "device"},
        {"  office  ", "office", "office"},
        {"__-_Name", "name", "name"},
        {"abcdefghijklmnopqrstuvwxyz", "abcdefghijklmnopqrstuvwx", "abcdefghijklmnopq"},
        {"abcdefghijklmnop-rstuvwxyz", "abcdefghijklmnop-rstuvwx", "abcdefghijklmnop"},
        {"abcdefghijklmnopqrstuvw-yz", "abcdefghijklmnopqrstuvw", "abcdefghijklmnopq"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(device::device_name_from(c.host), c.name) << c.host;
        // The bytes are written as two lower-case digits each, so 0x0a keeps its leading zero.
        EXPECT_EQ(device::new_device_half(c.host, {0x0a, 0xb1, 0xff}), c.half_prefix + "-0ab1ff")
            << c.host;
    }
    EXPECT_EQ(device::device_name_from("Team's Work Laptop").size(), 18u);
}

// Unlike device names, ids keep their case and underscores, and the limit is 64. In the last case
// the 64th character is the dash, so 63 remain.
TEST(Device, Cleaning) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"a b\tc", "a-b-c"},
        {"  lead", "lead"},
        {"trail--  ", "trail"},
        {"A_b-9", "A_b-9"},
        {"x\xc3\xa9\xc3\xa9y", "x-y"},
        {std::string(70, 'a'), std::string(64, 'a')},
        {std::string(63, 'a') + "-b", std::string(63, 'a')},
    };
    for (const Case &c : cases)
        EXPECT_EQ(device::clean_id(c.in), c.out) << c.in;
}

// The suffix is dropped only when it is a dash and six lower-case hex digits with something before
// it.
TEST(Device, ShownForms) {
    struct Case {
        std::string half, shown;
    } cases[] = {
        {"office-a1b2c3", "office"},    {"office-A1B2C3", "office-A1B2C3"},
        {"office-a1b2", "office-a1b2"}, {"a-000000", "a"},
        {"-000000", "-000000"},         {"officea1b2c3", "officea1b2c3"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(device::shown_name(c.half), c.shown) << c.half;
    // Two halves would both be shown as "office", so they stay whole; "laptop" is unique and is
    // shortened.
    EXPECT_EQ(device::shown_names({"office-a1b2c3", "office-d4e5f6", "laptop-001122"}),
              (std::vector<std::string>{"office-a1b2c3", "office-d4e5f6", "laptop"}));
    EXPECT_EQ(device::shown_names({}), std::vector<std::string>{});
}

// The environment belongs to the whole process, so the test's changes must be undone for later
// tests.
class HostName : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char *name : {"COMPUTERNAME", "HOSTNAME"}) {
            const char *v = std::getenv(name);
            // An unset variable is kept as nullopt, apart from an empty one, so that TearDown can
            // unset it again.
            saved.push_back(v ? std::optional<std::string>(v) : std::nullopt);
        }
    }
    void TearDown() override {
        // Must keep the order used in SetUp, since `saved` is matched by index.
        const char *names[] = {"COMPUTERNAME", "HOSTNAME"};
        for (int i = 0; i < 2; ++i) {
            if (saved[i])
                setenv(names[i], saved[i]->c_str(), 1);
            else
                unsetenv(names[i]);
        }
    }
    std::vector<std::optional<std::string>> saved;
};

TEST_F(HostName, SourcesInOrder) {
    setenv("COMPUTERNAME", " Desk ", 1);
    setenv("HOSTNAME", "other", 1);
    // The spaces show that the value is returned untrimmed.
    EXPECT_EQ(device::host_name(), " Desk ");
    setenv("COMPUTERNAME", "", 1);
    EXPECT_EQ(device::host_name(), "other");
    // A blank variable counts as empty: the kernel's name is used, as read.
    unsetenv("COMPUTERNAME");
    setenv("HOSTNAME", "  ", 1);
    std::ifstream in("/proc/sys/kernel/hostname");
    std::string kernel((std::istreambuf_iterator<char>(in)), {});
    // An unreadable file would also give an empty string, so the test stops here instead of
    // comparing with it.
    ASSERT_FALSE(kernel.empty());
    EXPECT_EQ(device::host_name(), kernel);
}

} // namespace
