/*
 * Checks how pairing events are taken from a shared notice queue and which device names are
 * accepted. Taking an event changes the queue in place, so the calls in the first test depend on
 * their order: each removes one match, and the last finds none. The second test is a table of
 * names around the length limit and the refused characters.
 */
#include "core/net/link_session.h"

#include <gtest/gtest.h>

namespace {

net::Notice pair(std::string pairing, std::string attempt, net::PairEvent event) {
    return {net::Notice::Pair{std::move(pairing), std::move(attempt), std::move(event)}};
}

TEST(TakePairEvent, TakesTheOldestNoticeOfThePairingAndAttemptOnly) {
    const net::PairEvent joined{net::PairEvent::Joined{}};
    const net::PairEvent bytes{net::PairEvent::Bytes{{1, 2, 3}}};
    // The first notice has the right pairing but an old attempt, and the third the right attempt
    // but another pairing, so a match on just one of them would take the wrong notice.
    std::deque<net::Notice> queue = {
        pair("code", "old", bytes),  {net::Notice::New{"room", 4}}, pair("other", "now", joined),
        pair("code", "now", joined), pair("code", "now", bytes),
    };
    EXPECT_EQ(net::take_pair_event(queue, "code", "now"), joined);
    EXPECT_EQ(net::take_pair_event(queue, "code", "now"), bytes);
    EXPECT_EQ(net::take_pair_event(queue, "code", "now"), std::nullopt);
    const std::deque<net::Notice> left = {
        pair("code", "old", bytes),
        {net::Notice::New{"room", 4}},
        pair("other", "now", joined),
    };
    EXPECT_EQ(queue, left) << "the other notices stay in place and in order";
}

TEST(DeviceNameFits, CountsCharactersAndRefusesControlsAndBlanks) {
    const std::string e_acute = "\xC3\xA9";
    struct Case {
        std::string name;
        bool fits;
    };
    // These 64 characters take 128 bytes, so a limit counted in bytes would refuse the name.
    std::string sixty_four_accents;
    for (int i = 0; i < 64; ++i)
        sixty_four_accents += e_acute;
    const std::vector<Case> cases = {
        {std::string(64, 'x'), true},
        {sixty_four_accents, true},
        {std::string(65, 'x'), false},
        {sixty_four_accents + "x", false},
        {"  laptop  ", true},
        {"", false},
        {"    ", false},
        {"lap\ttop", false},
        {"lap\ntop", false},
        {"lap\xC2\x85top", false}, // U+0085
        {"lap\x7Ftop", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(net::device_name_fits(c.name), c.fits) << c.name;
}

} // namespace
