// Key packages of members that keep no store: their signers are thrown away, so the members
// exist only in a room's tree.
#pragma once

#include "bench/steps.h"
#include "core/rooms/storage.h"
#include "mls/codec.h"
#include "mls/key_package.h"
#include "mls/framing.h"

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace bench_support {

// One key package of `identity`, encoded as an MLS message, valid for an hour back and three
// months on.
inline mls::Bytes throwaway_key_package(const std::string &identity) {
    mls::Credential credential;
    credential.identity.assign(identity.begin(), identity.end());
    mls::KeyPackageOptions options;
    options.lifetime =
        mls::lifetime_around(static_cast<std::uint64_t>(std::time(nullptr)), 3600, 7'257'600);
    const auto &suite = rooms::room_suite();
    auto signer = suite.generate_signature_key_pair();
    auto bundle = must(mls::make_key_package(suite, credential, signer, options), "a key package");
    return must(mls::encode(mls::MLSMessage{mls::mls10, std::move(bundle.key_package)}),
                "encoding a key package");
}

inline std::vector<mls::Bytes> throwaway_key_packages(const std::vector<std::string> &identities) {
    std::vector<mls::Bytes> out;
    out.reserve(identities.size());
    for (const auto &identity : identities)
        out.push_back(throwaway_key_package(identity));
    return out;
}

} // namespace bench_support
