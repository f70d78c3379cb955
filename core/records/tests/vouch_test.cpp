/*
 * Exercises vouch signatures and connect proofs with freshly generated keys, so no fixed key
 * material is needed. Each signature is first accepted with the inputs it was made from, or made
 * once and reused, then checked again after one input changes. Refusals are compared by their
 * exact error text, which makes the wording part of the contract.
 */
#include "core/records/connect.h"
#include "core/records/vouch.h"

#include <gtest/gtest.h>

namespace {

// The two names differ only in their last part, so a vouch for one failing for the other shows
// that the whole identity is signed.
const std::string agent_a = "alice/agent.0123456789ab.laptop";
const std::string agent_b = "alice/agent.0123456789ab.desk";

struct Keys {
    crypto::Ed25519KeyPair account = crypto::ed25519_generate();
    // The private half is dropped at once, because vouching needs only the public bytes.
    crypto::Bytes data = crypto::ed25519_generate().public_key; // a device's signature key
};

TEST(Vouch, DeviceAndAgentVouchesBindTheirIdentity) {
    Keys k;
    auto device = vouch::sign(k.account, k.data);
    ASSERT_TRUE(device);
    EXPECT_TRUE(vouch::verify_for("alice/laptop", k.account.public_key, k.data, *device));
    // An agent identity sends verify_for to the agent message, whose label differs from the one
    // signed here.
    EXPECT_FALSE(vouch::verify_for(agent_a, k.account.public_key, k.data, *device));

    auto agent = vouch::sign_agent(k.account, agent_a, k.data);
    ASSERT_TRUE(agent);
    EXPECT_TRUE(vouch::verify_for(agent_a, k.account.public_key, k.data, *agent));
    EXPECT_FALSE(vouch::verify_for(agent_b, k.account.public_key, k.data, *agent));
    // Same key and data, but verify rebuilds the device message, so an agent vouch cannot pass as
    // a device vouch.
    EXPECT_FALSE(vouch::verify(k.account.public_key, k.data, *agent));
    EXPECT_FALSE(vouch::verify_for("alice/laptop", k.account.public_key, k.data, *agent));

    auto refused = vouch::sign_agent(k.account, "alice/laptop", k.data);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "\"alice/laptop\" is a device, not an agent identity");
    EXPECT_EQ(vouch::sign_agent(k.account, "nobody", k.data).error(),
              "an identity is \"person/device\": \"nobody\"");
}

TEST(Vouch, MalformedOrChangedInputNeverChecksOut) {
    Keys k;
    auto sig = *vouch::sign_agent(k.account, agent_a, k.data);
    // Fails while parsing the identity, before the signature is looked at.
    EXPECT_FALSE(vouch::verify_for("not an identity", k.account.public_key, k.data, sig));
    auto short_key = k.account.public_key;
    short_key.pop_back();
    EXPECT_FALSE(vouch::verify_for(agent_a, short_key, k.data, sig));
    auto short_sig = sig;
    short_sig.pop_back();
    EXPECT_FALSE(vouch::verify_for(agent_a, k.account.public_key, k.data, short_sig));
    // One bit is flipped per byte position, so a byte left out of the signed message would show up
    // as its index. verify_agent is called directly because it does not parse: a changed identity
    // then has to fail on the signature itself.
    for (std::size_t i = 0; i < k.data.size(); ++i) {
        auto d = k.data;
        d[i] ^= 1;
        EXPECT_FALSE(vouch::verify_agent(k.account.public_key, agent_a, d, sig)) << i;
    }
    for (std::size_t i = 0; i < sig.size(); ++i) {
        auto s = sig;
        s[i] ^= 0x80;
        EXPECT_FALSE(vouch::verify_agent(k.account.public_key, agent_a, k.data, s)) << i;
    }
    for (std::size_t i = 0; i < agent_a.size(); ++i) {
        auto id = agent_a;
        id[i] ^= 1;
        EXPECT_FALSE(vouch::verify_agent(k.account.public_key, id, k.data, sig)) << i;
    }
}

TEST(ConnectProof, PayloadLayoutAndRefusals) {
    std::vector<std::uint8_t> nonce(32);
    for (std::size_t i = 0; i < nonce.size(); ++i)
        nonce[i] = static_cast<std::uint8_t>(i);
    auto msg = connect_proof::payload("alice/laptop", nonce);
    ASSERT_TRUE(msg);
    // Label, identity, colon and nonce: 19 + 12 + 1 + 32 = 64 bytes, so the text part is the first
    // 32.
    ASSERT_EQ(msg->size(), 19u + 12u + 1u + 32u);
    EXPECT_EQ(std::string(msg->begin(), msg->begin() + 32), "quendal connect v1:alice/laptop:");
    EXPECT_TRUE(std::equal(nonce.begin(), nonce.end(), msg->end() - 32));

    EXPECT_EQ(connect_proof::payload("alice/laptop", std::vector<std::uint8_t>(16)).error(),
              "a nonce is 32 bytes, not 16");
    EXPECT_EQ(connect_proof::payload("a:b", nonce).error(), "not an identity: \"a:b\"");
    EXPECT_EQ(connect_proof::payload("", nonce).error(), "not an identity: \"\"");

    auto key = crypto::ed25519_generate();
    auto sig = connect_proof::proof(key, "alice/laptop", nonce);
    ASSERT_TRUE(sig);
    EXPECT_EQ(sig->size(), 64u);
    EXPECT_TRUE(connect_proof::verify(key.public_key, "alice/laptop", nonce, *sig));
    EXPECT_FALSE(connect_proof::verify(key.public_key, "alice/desk", nonce, *sig));
    // The proof was made over the old nonce, so changing its last byte must invalidate it.
    nonce[31] ^= 1;
    EXPECT_FALSE(connect_proof::verify(key.public_key, "alice/laptop", nonce, *sig));
}

} // namespace
