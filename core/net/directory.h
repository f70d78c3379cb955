// The relay's directory: a person's devices with their signature keys and vouches, one
// identity's entry, and the trust rules for what it answers: the account key and nickname
// pinned at first sight, and every device's vouch.
#pragma once

#include "core/net/error.h"
#include "core/records/json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace store {
class Store;
}

namespace net {

using Bytes = std::vector<std::uint8_t>;

struct DirectoryDevice {
    std::string identity;
    Bytes signature_key;
    Bytes vouch;
    bool operator==(const DirectoryDevice &) const = default;
};

// A "personDevices" answer as the directory gave it.
struct PersonDevices {
    std::string person;
    std::string nickname;
    Bytes account_key;
    std::vector<DirectoryDevice> devices; // the answer's order
};

// A "lookup" answer: one identity's entry.
struct DirectoryEntry {
    Bytes signature_key;
    Bytes vouch;
    Bytes account_key;
    std::string nickname;
};

// A person and the devices that checked out, in the answer's order.
struct CheckedDevices {
    std::string person;
    std::vector<DirectoryDevice> devices;
};

// {"nickname": name} for a name with a '.', else {"person": name}.
::json::Sorted person_frame(std::string_view name);
// The answer, or none when anything is missing or malformed (the nickname rule included).
std::optional<PersonDevices> person_devices_keys(const ::json::Sorted &answer);
std::optional<DirectoryEntry> directory_keys(const ::json::Sorted &entry);
// The pinned key when there is one and it equals the answered one, the answered one when none
// is pinned; else "{person}'s account key changed; not trusted".
std::expected<Bytes, std::string> account_key_to_trust(const std::optional<Bytes> &pinned,
                                                       const Bytes &answered,
                                                       std::string_view person);
// Success for an answered nickname that fits the rule and equals the pinned one (or none is
// pinned); else the reason.
std::expected<void, std::string> nickname_to_trust(const std::optional<std::string> &pinned,
                                                   std::string_view answered);
// A name with a '.' must be the answered nickname, any other name the answered person.
bool answer_belongs_to(std::string_view asked, std::string_view person, std::string_view nickname);
// This store's own person id; "this store has no identity yet; make one before linking"
// without an identity.
Result<std::string> person_from_store(store::Store &store);

} // namespace net
