/*
 * Builds the message for the connect proof, signs it and verifies it. proof and verify both get
 * their bytes from payload, so the two sides cannot differ in layout. Input that payload refuses
 * is neither signed nor accepted.
 */
#include "core/records/connect.h"

#include "core/records/quoted.h"

namespace connect_proof {

namespace {
// Part of the signed bytes: signatures made under a different label do not verify.
constexpr std::string_view label = "quendal connect v1:";
}

std::expected<Bytes, std::string> payload(std::string_view identity,
                                          std::span<const std::uint8_t> nonce) {
    // ':' ends the identity inside the message, so refusing it here keeps the boundary with the
    // nonce unambiguous.
    if (identity.empty() || identity.find(':') != std::string_view::npos)
        return std::unexpected("not an identity: " + quoted::quote(identity));
    if (nonce.size() != nonce_size)
        return std::unexpected("a nonce is " + std::to_string(nonce_size) + " bytes, not " +
                               std::to_string(nonce.size()));
    Bytes msg;
    // For "ann/phone" this is 19 + 9 + 1 + 32 = 61 bytes.
    msg.reserve(label.size() + identity.size() + 1 + nonce.size());
    msg.insert(msg.end(), label.begin(), label.end());
    msg.insert(msg.end(), identity.begin(), identity.end());
    msg.push_back(':');
    msg.insert(msg.end(), nonce.begin(), nonce.end());
    return msg;
}

std::expected<Bytes, std::string> proof(const crypto::Ed25519KeyPair &key,
                                        std::string_view identity,
                                        std::span<const std::uint8_t> nonce) {
    auto msg = payload(identity, nonce);
    if (!msg)
        return std::unexpected(msg.error());
    auto sig = crypto::ed25519_sign(key.seed, *msg);
    if (!sig)
        return std::unexpected(sig.error().message());
    return std::move(*sig);
}

bool verify(std::span<const std::uint8_t> public_key, std::string_view identity,
            std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> signature) {
    auto msg = payload(identity, nonce);
    return msg && crypto::ed25519_verify(public_key, *msg, signature);
}

} // namespace connect_proof
