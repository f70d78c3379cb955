// Removal orders: the signed text reads back exactly, any other form is refused, and an order
// names only the removals its kind, room and identity cover.
#include "core/records/removal_order.h"

#include <gtest/gtest.h>

namespace {

using removal_order::Kind;
using removal_order::Order;

// Person ids of 32 characters; an identity is such an id, a slash and a device name.
const std::string P(32, 'a'), Q(32, 'b');

TEST(RemovalOrder, SignedTextReadsBackAndChecksOutOnlyUntouched) {
    auto pair = crypto::ed25519_generate();
    const Order order{Kind::remove, P, std::string("r1"), P + "/laptop", 1700000000000};
    // The assertion leaves the test on failure, so the dereferences below are reached only with a
    // signed order.
    auto signed_order = removal_order::sign(pair, order);
    ASSERT_TRUE(signed_order) << signed_order.error();
    // The signature covers these exact bytes: keys in alphabetical order and no blanks. A change
    // to the writer that alters either one shows up here.
    EXPECT_EQ(signed_order->text, "{\"at\":1700000000000,\"by\":\"" + P + "\",\"identity\":\"" + P +
                                      "/laptop\",\"kind\":\"remove\",\"room\":\"r1\"}");
    EXPECT_EQ(removal_order::read(signed_order->text), order);
    EXPECT_TRUE(removal_order::verify(pair.public_key, *signed_order));

    // Works on a copy, since the untouched order is needed again for the wrong-key check. Index 3
    // is the t of "at", so the key becomes "ax" and the signed bytes differ by one character.
    auto tampered = *signed_order;
    tampered.text[3] = 'x';
    EXPECT_FALSE(removal_order::verify(pair.public_key, tampered));
    auto other = crypto::ed25519_generate();
    EXPECT_FALSE(removal_order::verify(other.public_key, *signed_order));
}

TEST(RemovalOrder, OnlyTheCompactFormOfOneKindReads) {
    // An empty error means the text must read. The kind decides the fields: a leave has a room and
    // no identity, a device removal has an identity and no room. An unknown kind such as "ban"
    // gets the same message as a misfit, and one blank after a comma is enough to lose the compact
    // form.
    struct Case {
        std::string text;
        std::optional<std::string> error;
    } cases[] = {
        {R"({"at":1,"by":"p","kind":"leave","room":"r"})", std::nullopt},
        {R"({"at":1,"by":"p","identity":"p/d","kind":"device"})", std::nullopt},
        {R"({"at":1,"by":"p","kind":"leave","room":"r","x":1})",
         "the removal order holds fields of no order"},
        {R"({"at":1, "by":"p","kind":"leave","room":"r"})",
         "the removal order is not in its compact form"},
        {R"({"at":1,"by":"p","identity":"p/d","kind":"leave","room":"r"})",
         "the removal order's kind does not fit its fields"},
        {R"({"at":1,"by":"p","identity":"p/d","kind":"device","room":"r"})",
         "the removal order's kind does not fit its fields"},
        {R"({"at":1,"by":"p","identity":"p/d","kind":"ban","room":"r"})",
         "the removal order's kind does not fit its fields"},
        {R"({"by":"p","identity":"p/d","kind":"remove","room":"r"})",
         "the removal order has no kind, signer or time"},
        {"[]", "the removal order is not a JSON object"},
    };
    for (const auto &c : cases) {
        auto read = removal_order::read(c.text);
        // Turns a successful read into an empty optional, so accepted and refused texts go through
        // the same comparison.
        EXPECT_EQ(read ? std::nullopt : std::optional(read.error()), c.error) << c.text;
    }
}

TEST(RemovalOrder, NamesOnlyWhatItsKindCovers) {
    // Has no room, so it applies in whichever room is asked about. It covers the person's own
    // identity on that device and also an agent's: in "agent.0123456789ab.desk" the last part is
    // what must match "desk".
    const Order device{Kind::device, P, std::nullopt, P + "/desk", 1};
    // Has no identity, so it covers the signer's own identity and that of the signer's agent, but
    // just in the named room.
    const Order leave{Kind::leave, P, std::string("r1"), std::nullopt, 1};
    // Signed by Q about P's identity, so here, unlike in the other two kinds, signer and subject
    // may differ. Room and identity must both match what the order says.
    const Order remove{Kind::remove, Q, std::string("r1"), P + "/desk", 1};
    struct Case {
        // Points at the orders above, which have to outlive the table.
        const Order *order;
        std::string room, identity;
        std::optional<std::string> why;
    } cases[] = {
        {&device, "any", P + "/desk", std::nullopt},
        {&device, "any", P + "/agent.0123456789ab.desk", std::nullopt},
        {&device, "any", P + "/agent.0123456789ab.phone",
         "the device removal names another device"},
        {&device, "any", P + "/phone", "the device removal names another device"},
        {&device, "any", Q + "/desk", "the device removal is another person's"},
        {&leave, "r1", P + "/desk", std::nullopt},
        {&leave, "r1", P + "/agent.0123456789ab.desk", std::nullopt},
        {&leave, "r1", Q + "/desk", "the leave is another person's"},
        {&leave, "r2", P + "/desk", "the removal order is for another room"},
        {&remove, "r1", P + "/desk", std::nullopt},
        {&remove, "r1", P + "/phone", "the removal order names another identity"},
        {&remove, "r2", P + "/desk", "the removal order is for another room"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(removal_order::names(*c.order, c.room, c.identity), c.why)
            << removal_order::text(*c.order) << " / " << c.room << " / " << c.identity;
}

} // namespace
