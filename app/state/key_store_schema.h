// The Secret Service schema of the store key's item, shared by the key store and the tests that
// put or remove that item themselves.
#pragma once

#include <libsecret/secret.h>

namespace state {

// Attributes "service", "username" and (for a profile's store key) "profile", all texts.
const SecretSchema *store_key_schema();

} // namespace state
