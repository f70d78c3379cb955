// The room's MLS group as the store knows it: which group a room is, this device's signer and
// credential, and the error texts of MLS failures.
#pragma once

#include "core/src/db.h"
#include "core/src/store_error.h"
#include "crypto/crypto.h"
#include "mls/error.h"
#include "mls/messages.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace rooms {

// This device's MLS signature key pair with its credential: a basic credential holding the own
// identity, and the signature public key beside it.
struct Me {
    crypto::Ed25519KeyPair key;
    mls::Credential credential;
    std::vector<std::uint8_t> signature_key;
};

// The own signer. Db "this store has no identity yet", or "the signature key is missing from the
// store" when the MLS storage lacks the key pair (or it does not read).
store::Result<Me> me(db::Connection &conn);

// The identity text of a credential: its identity bytes as UTF-8, invalid sequences as U+FFFD.
std::string identity_of(const mls::Credential &credential);

// The room's group id: its room_groups row when there is one, else the room id's bytes.
store::Result<std::vector<std::uint8_t>> room_group_id_in(db::Connection &conn,
                                                          std::string_view room);

// A library failure as Db "{label}: {the library's description}".
std::function<store::StoreError(const mls::Error &)> mls(std::string_view label);
store::StoreError mls_failure(std::string_view label, const mls::Error &e);

} // namespace rooms
