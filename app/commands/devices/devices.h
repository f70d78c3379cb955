// The person's devices as the relay's directory lists them, taking one of them off the account,
// and the name this computer is shown under: the commands `devices`, `remove_device` and
// `device_name`.
#pragma once

#include "app/common/dispatcher.h"
#include "app/state/state.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace commands {

// One row of the `devices` answer.
struct Device {
    std::string id; // the device half
    std::string name;
    std::optional<std::string> nickname;
    bool current = false;
    bool agent_key = false;
    bool operator==(const Device &) const = default;
};
// {"id","name","nickname","current","agentKey"} in that order, "nickname" only when present.
nlohmann::ordered_json to_json(const Device &device);

// False for a connector's identity ("quendal-connector/…"), an agent's and a text of neither
// form; true for a person's device "person/device".
bool counts_as_person_device(std::string_view identity);

// The command `devices`: the directory's identities of this person in identity order, each with
// its half, shown name, the person's pinned nickname and whether it is this device or an agent's
// key. Sets the account's own_device_count. While the account is held and connected, the list as
// last read answers at once; otherwise the relay is asked on a connection of its own, waited for
// without the account lock; "the account changed while the devices were read" when the
// account's store was replaced meanwhile.
dispatcher::Result devices(state::Account &account);

// `devices` as the page calls it: when the list as last read answered, the relay is asked again
// once the account is free (one such read at a time), and "changed" is emitted when its list
// differs from the one answered, so that the list shown is never stale for good.
dispatcher::Result devices_read_again(const std::shared_ptr<state::Account> &account);

// The command `remove_device`: takes the person's device with the half `id` (trimmed) off the
// account, then syncs; answers how many identities the relay removed. A failed sync is one
// "error" event and still a success. Emits "changed" after a removal.
dispatcher::Result remove_device(state::Account &account, std::string_view id);

// The command `device_name`: this device's half as shown on its own.
dispatcher::Result device_name(state::Account &account);

void bind_devices(dispatcher::Dispatcher &dispatcher, const std::shared_ptr<state::AppState> &app);

} // namespace commands
