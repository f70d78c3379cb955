#include "app/commands/devices/devices.h"

#include "app/common/commands.h"
#include "app/common/runtime.h"
#include "app/common/ui_error.h"
#include "app/state/device.h"
#include "core/records/agent.h"
#include "core/records/utf8.h"
#include "desktop/bridge.h"

#include <mutex>
#include <system_error>
#include <variant>
#include <vector>

namespace commands {

namespace {

constexpr std::string_view connector_prefix = "quendal-connector/";

// The part after the first "/", all of it without one.
std::string half_of(std::string_view identity) {
    const auto slash = identity.find('/');
    return std::string(slash == std::string_view::npos ? identity : identity.substr(slash + 1));
}

} // namespace

nlohmann::ordered_json to_json(const Device &device) {
    auto out = nlohmann::ordered_json::object();
    out["id"] = device.id;
    out["name"] = device.name;
    if (device.nickname)
        out["nickname"] = *device.nickname;
    out["current"] = device.current;
    out["agentKey"] = device.agent_key;
    return out;
}

bool counts_as_person_device(std::string_view identity) {
    if (identity.starts_with(connector_prefix))
        return false;
    auto kind = agent::parse_identity(identity);
    return kind && std::holds_alternative<agent::DeviceIdentity>(*kind);
}

namespace {

// The devices answer for the listed identities, labelled from the store.
dispatcher::Result devices_answer(store::Store &store, const std::vector<std::string> &listed) {
    auto identity = own_identity(store);
    if (!identity)
        return refuse(identity.error());
    auto label = person_label(store, std::nullopt, std::string(person_of(*identity)));
    if (!label)
        return refuse(label.error());
    std::vector<std::string> halves;
    for (const auto &id : listed)
        halves.push_back(half_of(id));
    const auto names = device::shown_names(halves);
    auto out = nlohmann::ordered_json::array();
    for (std::size_t i = 0; i < listed.size(); ++i)
        out.push_back(to_json(Device{halves[i], names[i], label->nickname, listed[i] == *identity,
                                     !counts_as_person_device(listed[i])}));
    return out;
}

// How the devices are read while another holds the account.
enum class DevicesWait {
    answer_last, // the list as last read answers at once
    in_turn,     // the relay is asked once the account is free
};

// `devices`; `answered_last` is set when the list as last read answered.
dispatcher::Result devices_read(state::Account &account, DevicesWait wait, bool &answered_last) {
    state::AccountLock lock(account.mutex, std::defer_lock);
    if (wait == DevicesWait::answer_last)
        (void)lock.try_lock();
    if (!lock && wait == DevicesWait::answer_last) {
        // Another command or task holds the account, perhaps for a relay wait: while connected,
        // the list as last read answers at once.
        std::lock_guard reading(account.reads.reading);
        auto &view = account.reads.view;
        if (account.refresh_view() && view.client && view.connected && view.devices_listed) {
            answered_last = true;
            return devices_answer(view.client->store(), *view.devices_listed);
        }
    }
    if (!lock)
        lock = commands::lock_account(account);
    // A read in turn that had the account only once the program was closing asks nothing.
    if (wait == DevicesWait::in_turn && runtime::stop_requested())
        return refuse("the program is closing");
    auto &inner = account.inner;
    auto client = connected_client(lock);
    if (!client)
        return refuse(client.error());
    auto identity = own_identity((*client)->store());
    if (!identity)
        return refuse(identity.error());
    const std::string person(person_of(*identity));
    // The relay's answer is waited for on a connection of its own, without the account lock, so
    // that other commands go on meanwhile; it is recorded only while the account is as it was.
    auto open = (*client)->open_request();
    if (!open)
        return refuse(
            note_if_dead(inner, "the devices could not be read: " + open.error().message()));
    const std::uint64_t serial = (*client)->store().serial();
    lock.unlock();
    auto reply = net::Client::request_alone(*open, "personDevices",
                                            net::Client::person_devices_request(person));
    lock = commands::lock_account(account);
    if (!inner.client || inner.client->store().serial() != serial)
        return refuse("the account changed while the devices were read");
    if (!reply)
        return refuse(readable(inner.client->store(),
                               "the devices could not be read: " + reply.error().message()));
    auto listed = net::Client::person_devices_answer(person, *reply);
    if (!listed)
        return refuse(readable(inner.client->store(),
                               "the devices could not be read: " + listed.error().message()));
    std::uint64_t own = 0;
    for (const auto &id : *listed)
        own += counts_as_person_device(id);
    inner.own_device_count = own;
    inner.devices_listed = *listed;
    return devices_answer(inner.client->store(), *listed);
}

} // namespace

dispatcher::Result devices(state::Account &account) {
    bool answered_last = false;
    return devices_read(account, DevicesWait::answer_last, answered_last);
}

dispatcher::Result devices_read_again(const std::shared_ptr<state::Account> &account) {
    bool answered_last = false;
    auto answer = devices_read(*account, DevicesWait::answer_last, answered_last);
    if (!answer || !answered_last || account->devices_reading_again.exchange(true))
        return answer;
    // The relay's list may differ from the one answered: it is read in turn, off this task, on a
    // thread the program's exit stops and joins.
    try {
        runtime::threads().start([account, shown = *answer](std::stop_token) {
            bool unused = false;
            auto fresh = devices_read(*account, DevicesWait::in_turn, unused);
            if (fresh && *fresh != shown)
                desktop::emit("changed", "null");
            account->devices_reading_again = false;
        });
    } catch (const std::system_error &) {
        account->devices_reading_again = false;
    }
    return answer;
}

dispatcher::Result remove_device(state::Account &account, std::string_view id) {
    const std::string_view wanted = utf8::trim(id);
    if (wanted.empty())
        return refuse("a device is needed");

    auto lock = commands::lock_account(account);
    auto &inner = account.inner;
    auto reader = connected_reader(lock);
    if (!reader)
        return refuse(reader.error());
    auto identity = own_identity((*reader)->store());
    if (!identity)
        return refuse(identity.error());
    if (identity->find('/') == std::string::npos)
        return refuse("this device's identity has no device part");
    if (wanted == half_of(*identity))
        return refuse("this is the device you are using");
    const std::string target = std::string(person_of(*identity)) + "/" + std::string(wanted);

    auto client = client_mut(inner);
    if (!client)
        return refuse(client.error());
    auto removed = (*client)->remove_device(target);
    if (!removed)
        return refuse(
            note_if_dead(inner, "the device could not be removed: " + removed.error().message()));
    if (inner.devices_listed)
        std::erase(*inner.devices_listed, target);

    // The removal stands whatever follows.
    client = client_mut(inner);
    if (!client)
        return refuse(client.error());
    if (auto synced = (*client)->sync_all(); !synced)
        ui_error::emit_error(
            note_if_dead(inner, "the device was removed, but syncing after it failed: " +
                                    synced.error().message()));
    lock.unlock();
    desktop::emit("changed", "null");
    return nlohmann::ordered_json(removed->size());
}

dispatcher::Result device_name(state::Account &account) {
    std::unique_lock lock(account.mutex);
    auto half = account.inner.device_half();
    lock.unlock();
    if (!half)
        return refuse(half.error());
    return nlohmann::ordered_json(device::shown_name(*half));
}

void bind_devices(dispatcher::Dispatcher &dispatcher, const std::shared_ptr<state::AppState> &app) {
    dispatcher.bind("devices", with_app(app, [](state::AppState &app, const dispatcher::Args &) {
                        return devices_read_again(app.account);
                    }));
    dispatcher.bind("remove_device",
                    with_app(app, [](state::AppState &app, const dispatcher::Args &args) {
                        return remove_device(*app.account, args.text("id"));
                    }));
    dispatcher.bind("device_name",
                    with_app(app, [](state::AppState &app, const dispatcher::Args &) {
                        return device_name(*app.account);
                    }));
}

} // namespace commands
