/*
 * Opens a profile's settings, encrypted store and agent stores, and shares the account between one
 * holder and its readers. AppState::open_with reads the server from app.json, gets the key from a
 * KeyStore, opens the clients into Inner and publishes. After that, work on Inner goes through
 * AccountMutex, whose unlock() calls Account::publish() while the turn is still held. publish()
 * leaves plain fields and fresh reading clients under facts_mutex, and refresh_view() moves them
 * into the view the reads use. Changes to app.json run under settings_lock and replace the file
 * whole.
 */
#include "app/state/state.h"

#include "app/state/device.h"
#include "core/checks/incoming.h"
#include "core/net/own_store.h"
#include "core/records/agent.h"
#include "crypto/encoding.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <system_error>

namespace state {
namespace {

namespace fs = std::filesystem;

std::filesystem::path settings_path(const fs::path &profile) {
    return profile / "app.json";
}

// A folder that already exists is no error, so the writers call this each time.
std::expected<void, std::string> make_folder(const fs::path &profile) {
    std::error_code ec;
    fs::create_directories(profile, ec);
    if (ec)
        return std::unexpected("the app's data folder " + profile.string() +
                               " could not be made: " + ec.message());
    return {};
}

std::string trim(std::string_view s) {
    const char *space = " \t\n\r\v\f";
    auto begin = s.find_first_not_of(space);
    // Text of nothing but white space has no first character to cut from and gives an empty
    // string.
    if (begin == std::string_view::npos)
        return {};
    auto end = s.find_last_not_of(space);
    return std::string(s.substr(begin, end - begin + 1));
}

// A missing or null key reads as false. Any other type is an error rather than a guess: 1 and
// "true" are both refused.
std::expected<bool, std::string> read_flag(const fs::path &profile, const char *key) {
    auto settings = read_settings(profile);
    if (!settings)
        return std::unexpected(settings.error());
    auto it = settings->find(key);
    if (it == settings->end() || it->is_null())
        return false;
    if (!it->is_boolean())
        return std::unexpected("the app's settings file " + settings_path(profile).string() +
                               " holds a " + key + " that is not true or false");
    return it->get<bool>();
}

// Held around every change of app.json, so that two writers never write back what the other
// had not yet written.
std::mutex settings_lock;

// The caller holds settings_lock. The mutex is not recursive, so update() and store_key_item(),
// which already hold it, must come here and not to write_settings, which would lock it again.
std::expected<void, std::string> write_settings_locked(const fs::path &profile,
                                                       const nlohmann::json &settings);

// Reads the whole object, lets `change` edit it and writes it back, under the settings lock.
template <class F> std::expected<void, std::string> update(const fs::path &profile, F change) {
    std::lock_guard lock(settings_lock);
    auto settings = read_settings(profile);
    if (!settings)
        return std::unexpected(settings.error());
    // `change` runs with the lock held, so it must not call another function that writes the
    // settings.
    change(*settings);
    return write_settings_locked(profile, *settings);
}

std::string errno_text(int err) {
    return std::error_code(err, std::generic_category()).message();
}

// Writes all of `text` to `fd`.
bool write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        // write() may take just a part: with 100 bytes to go and 60 written, the next round sends
        // the last 40.
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// 32 bytes is the one length OsKeyStore::get accepts when the key is read back.
std::expected<crypto::Secret, std::string> random_key() {
    crypto::Secret key(32);
    if (auto ok = crypto::fill_random(key); !ok)
        return std::unexpected("the system's random source failed: " + ok.error().message());
    return key;
}

std::string store_message(const store::StoreError &e) {
    return e.message();
}

} // namespace

fs::path profile_dir(const fs::path &data_dir) {
    return data_dir;
}

// A missing file reads as an empty object, so a first run is no failure. An empty file is one, as
// it is not JSON. Any failure here also stops update() before it writes, so a file that could not
// be understood is left as it was. No lock is taken: writers rename a whole file into place, and a
// reader sees the old or the new one.
std::expected<nlohmann::json, std::string> read_settings(const fs::path &profile) {
    fs::path path = settings_path(profile);
    auto unreadable = [&](int err) -> std::expected<nlohmann::json, std::string> {
        return std::unexpected("the app's settings file " + path.string() +
                               " could not be read: " + errno_text(err));
    };
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            return nlohmann::json::object();
        return unreadable(errno);
    }
    std::string text;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            int err = errno;
            close(fd);
            return unreadable(err);
        }
        if (n == 0)
            break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    close(fd);
    nlohmann::json settings;
    try {
        settings = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception &e) {
        return std::unexpected("the app's settings file " + path.string() +
                               " is not JSON: " + e.what());
    }
    if (!settings.is_object())
        return std::unexpected("the app's settings file " + path.string() +
                               " is not a JSON object");
    return settings;
}

// The object given becomes the whole file, so keys it lacks are gone afterwards. For a change to
// one key, update() reads and writes under the same lock and keeps the others.
std::expected<void, std::string> write_settings(const fs::path &profile,
                                                const nlohmann::json &settings) {
    std::lock_guard lock(settings_lock);
    return write_settings_locked(profile, settings);
}

namespace {
std::expected<void, std::string> write_settings_locked(const fs::path &profile,
                                                       const nlohmann::json &settings) {
    if (auto made = make_folder(profile); !made)
        return made;
    std::string text;
    // dump() throws on a string that is not valid UTF-8. This happens before any file is made, so
    // app.json stays untouched.
    try {
        text = settings.dump(2) + "\n";
    } catch (const nlohmann::json::exception &e) {
        return std::unexpected(std::string("the app's settings could not be written as JSON: ") +
                               e.what());
    }
    fs::path path = settings_path(profile);
    auto failed = [&](int err) -> std::expected<void, std::string> {
        return std::unexpected("the app's settings file " + path.string() +
                               " could not be written: " + errno_text(err));
    };
    // A new file beside app.json, renamed over it once it is whole on disk.
    std::string temp = (profile / ".app.json.XXXXXX").string();
    // mkostemp writes the real name over the X's in temp, and that name is the one renamed or
    // unlinked below. Being in the same folder keeps the rename within one file system, where it
    // replaces app.json in a single step.
    int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0)
        return failed(errno);
    // The bytes must be on disk before the rename; otherwise a power cut could leave app.json
    // naming a file whose content never arrived.
    if (!write_all(fd, text) || fsync(fd) != 0) {
        int err = errno;
        close(fd);
        unlink(temp.c_str());
        return failed(err);
    }
    // When close() fails the rename is not tried, so app.json keeps its old content and just the
    // temporary file goes.
    if (close(fd) != 0 || rename(temp.c_str(), path.c_str()) != 0) {
        int err = errno;
        unlink(temp.c_str());
        return failed(err);
    }
    // The rename itself reaches the disk with the folder.
    int dir = open(profile.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Failures from here on are not reported, as the new file already stands in place.
    if (dir >= 0) {
        fsync(dir);
        close(dir);
    }
    return {};
}
} // namespace

// None means that no server was chosen, and open_with then keeps the default. A value that is
// there but blank, such as "  ", is an error and does not fall back to the default.
std::expected<std::optional<std::string>, std::string>
read_server_setting(const fs::path &profile) {
    auto settings = read_settings(profile);
    if (!settings)
        return std::unexpected(settings.error());
    auto it = settings->find("server");
    if (it == settings->end() || it->is_null())
        return std::optional<std::string>();
    if (!it->is_string())
        return std::unexpected("the app's settings file " + settings_path(profile).string() +
                               " holds a server address that is not text");
    std::string server = trim(it->get<std::string>());
    if (server.empty())
        return std::unexpected("the app's settings file " + settings_path(profile).string() +
                               " holds an empty server address");
    return server;
}

// The address is stored as given; read_server_setting trims it.
std::expected<void, std::string> write_server_setting(const fs::path &profile,
                                                      std::string_view address) {
    return update(profile, [&](nlohmann::json &s) { s["server"] = std::string(address); });
}

std::expected<bool, std::string> read_tray_notice_shown(const fs::path &profile) {
    return read_flag(profile, "trayNoticeShown");
}

std::expected<bool, std::string> read_restore_unfinished(const fs::path &profile) {
    return read_flag(profile, "restoreUnfinished");
}

std::expected<void, std::string> write_tray_notice_shown(const fs::path &profile) {
    return update(profile, [](nlohmann::json &s) { s["trayNoticeShown"] = true; });
}

// False removes the key instead of storing it, as read_flag reads a missing key as false.
std::expected<void, std::string> write_restore_unfinished(const fs::path &profile,
                                                          bool unfinished) {
    return update(profile, [&](nlohmann::json &s) {
        if (unfinished)
            s["restoreUnfinished"] = true;
        else
            s.erase("restoreUnfinished");
    });
}

// Gives the name of this profile's key store item, making one if asked to. The lock is held from
// the read to the write, so two threads asking at once get the same name: the second finds what
// the first wrote.
std::expected<std::optional<std::string>, std::string> store_key_item(const fs::path &profile,
                                                                      bool make) {
    std::lock_guard lock(settings_lock);
    auto settings = read_settings(profile);
    if (!settings)
        return std::unexpected(settings.error());
    auto it = settings->find("storeKeyItem");
    if (it != settings->end() && !it->is_null()) {
        // An unusable name is an error and is not replaced, since a new name would lead away from
        // the key saved under the old one.
        if (!it->is_string() || it->get<std::string>().empty())
            return std::unexpected("the app's settings file " + settings_path(profile).string() +
                                   " holds a storeKeyItem that is not a name");
        return it->get<std::string>();
    }
    if (!make)
        return std::optional<std::string>();
    // 16 random bytes give a name of 32 hex digits.
    std::array<std::uint8_t, 16> bytes{};
    if (auto ok = crypto::fill_random(bytes); !ok)
        return std::unexpected("the system's random source failed: " + ok.error().message());
    std::string name = encoding::hex(bytes);
    if (auto made = make_folder(profile); !made)
        return std::unexpected(made.error());
    (*settings)["storeKeyItem"] = name;
    // The name is handed out once it is written. A key saved under a name that app.json never
    // received could not be found again.
    if (auto written = write_settings_locked(profile, *settings); !written)
        return std::unexpected(written.error());
    return name;
}

// Just the name leaves app.json; the item in the key store is not touched here. The next
// store_key_item call with `make` set chooses a new name.
std::expected<void, std::string> forget_store_key_item(const fs::path &profile) {
    return update(profile, [](nlohmann::json &s) { s.erase("storeKeyItem"); });
}

// Gives the kept key, or makes and saves one for a new store. A key store that fails is kept apart
// from one that holds no key: the failure is passed on even for a new store, so that no second key
// is made while the first may just be out of reach.
std::expected<crypto::Secret, std::string> load_store_key_with(KeyStore &keys, bool store_is_new) {
    auto kept = keys.get();
    if (!kept)
        return std::unexpected(kept.error());
    // The outer value is the expected, the inner one the optional key, which is moved out to the
    // caller.
    if (*kept)
        return std::move(**kept);
    // A fresh key could not open a store written with the lost one, so none is made for an
    // existing store.
    if (!store_is_new)
        return std::unexpected(std::string(
            "the store key is missing from the OS key store; the local store cannot be opened"));
    auto key = random_key();
    if (!key)
        return key;
    // Saving comes before the return, so no store is created with a key that was not kept.
    if (auto saved = keys.set(*key); !saved)
        return std::unexpected(saved.error());
    return key;
}

// Writes "forever" where a keep time is missing and leaves a stored text as it is, so running it
// at each opening does not undo the user's choice. If the second write fails the first one stays,
// and the next opening fills in the rest.
std::expected<void, std::string> ensure_default_keep_times(store::Store &store) {
    for (const char *name : {"files.keep.photos", "files.keep.files"}) {
        auto kept = store.local_setting(name);
        if (!kept)
            return std::unexpected(store_message(kept.error()));
        if (*kept) {
            if (!(*kept)->is_string())
                return std::unexpected(std::string("the keep time ") + name +
                                       " is not stored as text");
            continue;
        }
        if (auto set = store.set_local_setting(name, json::Sorted("forever")); !set)
            return std::unexpected(store_message(set.error()));
    }
    return {};
}

// Both the account's client and the agents' clients get these checks, so incoming text is judged
// alike for them. The callbacks capture nothing and stay valid when the client is moved. The first
// turns the kinds found in all the parts into yes or no; the second passes on the result for a
// single text.
void set_checks(net::Client &client) {
    client.set_incoming_check([](const std::vector<std::string> &parts) {
        return !checks::incoming_kinds(parts).empty();
    });
    client.set_suspicion_check([](std::string_view text) { return checks::incoming(text); });
}

// Each step needs the one before: the folder, the key, the store opened with the key, the client
// that takes over the store, then the checks and default settings.
std::expected<net::Client, std::string> open_store_with(const fs::path &profile,
                                                        std::string_view server, KeyStore &keys) {
    if (auto made = make_folder(profile); !made)
        return std::unexpected(made.error());
    fs::path file = profile / "store.db";
    struct stat meta {};
    // One look at the file decides both whether load_store_key_with may make a key and what
    // Store::open is told, so the two cannot disagree. It comes first because the file may exist
    // once the store has been opened.
    bool is_new = ::stat(file.c_str(), &meta) != 0;
    auto key = load_store_key_with(keys, is_new);
    if (!key)
        return std::unexpected(key.error());
    auto store = store::Store::open(file, *key, !is_new);
    if (!store)
        return std::unexpected("the local store " + file.string() +
                               " could not be opened: " + store.error().message());
    // The store moves into the client here and is reached through client->store() from now on.
    auto client = net::Client::make(std::move(*store), server, net::own_store_services());
    if (!client)
        return std::unexpected("the client for " + std::string(server) +
                               " could not be made: " + client.error().message());
    set_checks(*client);
    // A failure here fails the whole opening, and the client just made is closed on return.
    if (auto kept = ensure_default_keep_times(client->store()); !kept)
        return std::unexpected("the keep times of this device could not be written into " +
                               file.string() + ": " + kept.error());
    return std::move(*client);
}

// Opens the stores in the profile's "agents" folder with the key given. One agent's failure is
// noted under its id and the others are still tried. A folder that cannot be listed, as when there
// are no agents yet, gives an empty result and no failure.
AgentClients open_agent_clients(const fs::path &profile, std::string_view server,
                                std::span<const std::uint8_t> key) {
    AgentClients out;
    std::error_code ec;
    fs::directory_iterator it(profile / "agents", ec);
    if (ec)
        return out;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec)
            break;
        const fs::path &path = it->path();
        // This also passes over files that lie beside a database: "x.db-wal" has the extension
        // ".db-wal".
        if (path.extension() != ".db")
            continue;
        // The file's name without ".db" is the agent's id; a file whose name is no agent id is
        // skipped without a failure.
        std::string id = path.stem().string();
        if (!agent::is_agent_id(id))
            continue;
        auto store = store::Store::open(path, key, true);
        if (!store) {
            out.failures[id] =
                "this agent's key store could not be opened: " + store.error().message();
            continue;
        }
        auto client = net::Client::make(std::move(*store), server, net::own_store_services());
        if (!client) {
            out.failures[id] =
                "this agent's connection could not be made: " + client.error().message();
            continue;
        }
        set_checks(*client);
        out.clients.emplace(id, std::move(*client));
    }
    return out;
}

// Gives the account name when the store holds both an identity and the account's public key, and
// none when either is missing. An identity alone is therefore not enough to count as an account.
std::expected<std::optional<std::string>, std::string> status_from_store(store::Store &store) {
    auto identity = store.identity();
    if (!identity)
        return std::unexpected("this device's identity could not be read: " +
                               identity.error().message());
    if (!*identity)
        return std::optional<std::string>();
    const std::string &text = (*identity)->first;
    // The identity reads account/device: "ann/pc-1" gives "ann". Without a slash the whole text is
    // the account.
    std::string account = text.substr(0, text.find('/'));
    auto key = store.account_key_public();
    if (!key)
        return std::unexpected("the account key could not be read: " + key.error().message());
    if (!*key)
        return std::optional<std::string>();
    return account;
}

// Gives the device part of the identity. A stored identity comes first; with no client or no
// identity, a name is generated once and kept in generated_half, so that repeated calls give the
// same answer.
std::expected<std::string, std::string> Inner::device_half() {
    if (client) {
        auto identity = client->store().identity();
        if (!identity)
            return std::unexpected("this device's identity could not be read: " +
                                   identity.error().message());
        if (*identity) {
            const std::string &text = (*identity)->first;
            auto slash = text.find('/');
            if (slash == std::string::npos)
                return std::unexpected(
                    std::string("this device's stored identity has no device part"));
            // For "ann/pc-1" the slash is at 3, and the text from 4 on is "pc-1".
            return text.substr(slash + 1);
        }
    }
    if (generated_half.empty()) {
        std::array<std::uint8_t, 3> random{};
        if (auto ok = crypto::fill_random(random); !ok)
            return std::unexpected("the system's random source failed: " + ok.error().message());
        generated_half = device::new_device_half(device::host_name(), random);
    }
    return generated_half;
}

// Gives a state even when the store could not be opened: the reason goes to store_failure and
// client stays empty. Nobody else has the new account yet, so its fields are filled without taking
// the account's lock.
std::unique_ptr<AppState> AppState::open_with(const fs::path &profile, KeyStore &keys) {
    auto account = std::make_shared<Account>();
    Inner &inner = account->inner;
    inner.server = default_server;
    auto server = read_server_setting(profile);
    if (!server) {
        // With unreadable settings the store is not opened at all, since the server it belongs to
        // is unknown; the default stays in inner.server.
        inner.store_failure = server.error();
    } else {
        if (*server)
            inner.server = **server;
        auto client = open_store_with(profile, inner.server, keys);
        if (client)
            inner.client.emplace(std::move(*client));
        else
            inner.store_failure = client.error();
        // The agents' stores share the account's key; without it they stay closed this run.
        auto key = keys.get();
        // The key is read again because open_store_with does not give it back. For a new store it
        // is the one saved a moment ago.
        if (key && *key && inner.client) {
            AgentClients agents = open_agent_clients(profile, inner.server, **key);
            inner.agent_clients = std::move(agents.clients);
            inner.agent_failures = std::move(agents.failures);
        }
    }
    // No unlock() has run yet, so the first publication is made by hand; until there is one,
    // refresh_view() gives false.
    account->publish();
    auto state = std::make_unique<AppState>();
    state->profile = profile;
    state->account = std::move(account);
    return state;
}

std::string status_json(const Status &status) {
    static constexpr const char *stages[] = {"login", "signup", "link", "ready"};
    nlohmann::ordered_json j;
    // The stage's number is the index, so the names must stay in the order of the enum, and a new
    // stage needs its name here.
    j["stage"] = stages[static_cast<int>(status.stage)];
    if (status.name)
        j["name"] = *status.name;
    if (status.nickname)
        j["nickname"] = *status.nickname;
    j["server"] = status.server;
    if (status.email)
        j["email"] = *status.email;
    if (status.message)
        j["message"] = *status.message;
    // The two flags are written when true and left out otherwise, so a missing one means false.
    if (status.start_over_pending)
        j["startOverPending"] = true;
    if (status.signed_out)
        j["signedOut"] = true;
    // Compact JSON on one line. Invalid UTF-8 in a name or message is replaced by U+FFFD; with the
    // default handler dump() would throw.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace state

namespace state {

// Copies by hand what reads need, first from the account to the published facts, then from there
// to the view. client and agent_clients are not copied, as the view gets reading clients of its
// own. A new field of Inner that reads use must be added here, or they keep seeing its initial
// value.
void copy_plain_fields(const Inner &from, Inner &to) {
    to.server = from.server;
    to.store_failure = from.store_failure;
    to.pending_signup = from.pending_signup;
    to.pending_link = from.pending_link;
    to.signed_out = from.signed_out;
    to.status_message = from.status_message;
    to.generated_half = from.generated_half;
    to.backup_folder_choice = from.backup_folder_choice;
    to.restore_choice = from.restore_choice;
    to.restore_files_from = from.restore_files_from;
    to.last_backup_error = from.last_backup_error;
    to.key_share_error_shown = from.key_share_error_shown;
    to.room_sync_failures = from.room_sync_failures;
    to.backup_key_statement = from.backup_key_statement;
    to.backup_key_signature = from.backup_key_signature;
    to.agent_steps_seen = from.agent_steps_seen;
    to.agent_retry = from.agent_retry;
    to.agent_failures = from.agent_failures;
    to.agents_signed_in = from.agents_signed_in;
    to.agents_running = from.agents_running;
    to.agents_syncing = from.agents_syncing;
    to.agent_note = from.agent_note;
    to.answering_note = from.answering_note;
    to.session_requests = from.session_requests;
    to.notification_mark = from.notification_mark;
    to.auto_after = from.auto_after;
    to.auto_unsent = from.auto_unsent;
    to.last_backup_at = from.last_backup_at;
    to.last_thin_at = from.last_thin_at;
    to.own_device_count = from.own_device_count;
    to.devices_listed = from.devices_listed;
    to.answer_counter = from.answer_counter;
    to.signed_in = from.signed_in;
    to.connected = from.connected;
    to.linking = from.linking;
    to.link_wait = from.link_wait;
    to.backup_running = from.backup_running;
    to.busy = from.busy;
    to.drafts_due = from.drafts_due;
    to.drafts_cursor = from.drafts_cursor;
    to.drafts_read = from.drafts_read;
    to.work_due = from.work_due;
    to.pump_running = from.pump_running;
}

namespace {

// A reading client of the store, none when it cannot be opened (reads then wait for the lock).
std::optional<net::Client> reading_client(store::Store &store, const std::string &server) {
    auto reader = store.open_reader();
    if (!reader)
        return std::nullopt;
    // Unlike the clients that do the work, a reader gets neither the own-store services nor the
    // incoming checks.
    auto client = net::Client::make(std::move(*reader), server);
    if (!client)
        return std::nullopt;
    return std::move(*client);
}

} // namespace

// Turns go in the order of asking. With next_ and serving_ both 5 the mutex is free: the caller
// draws 5 and goes on at once. The next one draws 6 and waits until unlock() raises serving_ to 6.
void AccountMutex::lock() {
    std::unique_lock hold(mutex_);
    const std::uint64_t ticket = next_++;
    turn_.wait(hold, [&] { return serving_ == ticket; });
}

bool AccountMutex::try_lock() {
    std::lock_guard hold(mutex_);
    // The numbers are equal when nobody holds the mutex or waits for it. A ticket is drawn only
    // then, as a ticket once drawn must be served or given up.
    if (serving_ != next_)
        return false;
    ++next_;
    return true;
}

bool AccountMutex::try_lock_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock hold(mutex_);
    const std::uint64_t ticket = next_++;
    if (turn_.wait_until(hold, deadline, [&] { return serving_ == ticket; }))
        return true;
    // Later tickets may already be out, so this one cannot be taken back; it is noted for unlock()
    // to pass over. mutex_ is held from the last test of the turn to this insert, so the turn
    // cannot arrive in between and be lost.
    given_up_.insert(ticket);
    return false;
}

void AccountMutex::unlock() {
    // Publishing comes before the turn passes on, while no other holder can change the account.
    owner_.publish();
    {
        std::lock_guard hold(mutex_);
        ++serving_;
        // Passes over the tickets of those who stopped waiting and forgets them: after 5, with 6
        // and 7 given up, serving_ becomes 8. Without this the queue would stand still at 6.
        while (given_up_.erase(serving_) != 0)
            ++serving_;
    }
    // Each waiter waits for its own number, so all are woken; waking one might pick a thread whose
    // turn it is not.
    turn_.notify_all();
}

// Counts the holder as well as those waiting: next_ 9, serving_ 5 and ticket 7 given up make 9 - 5
// - 1 = 3, namely 5, 6 and 8.
std::uint64_t AccountMutex::queued() const {
    std::lock_guard hold(mutex_);
    return next_ - serving_ - given_up_.size();
}

// Hands the account's present state to the reads. The caller holds the account, as unlock() does.
// Readers are opened without facts_mutex, which is taken briefly to learn the known serials and
// again to leave the results. A new reader is made where a store's serial differs from the
// published one; otherwise the old reader stays.
void Account::publish() noexcept {
    try {
        // A client lent out for a backup or a long task still is the store the reader reads.
        const bool lent = !inner.client && (inner.backup_running || inner.busy || inner.linking);
        // 0 stands for no client, and refresh_view() reads it that way.
        std::uint64_t serial = inner.client ? inner.client->store().serial() : 0;
        // The outer optional tells whether there is a change, the inner one whether there is a
        // reader. An empty inner one makes the view drop its reader.
        std::optional<std::optional<net::Client>> next;
        std::uint64_t known;
        std::map<std::string, std::uint64_t> known_agents;
        {
            std::lock_guard hold(reads.facts_mutex);
            known = reads.serial;
            known_agents = reads.agent_serials;
        }
        // The first publication hands over even without a store, where serial and known are both
        // 0.
        if (!lent && (serial != known || !reads.published))
            next.emplace(inner.client ? reading_client(inner.client->store(), inner.server)
                                      : std::nullopt);
        std::map<std::string, net::Client> agents;
        std::map<std::string, std::uint64_t> agent_serials = known_agents;
        std::set<std::string> gone;
        for (auto &[id, client] : inner.agent_clients) {
            const std::uint64_t s = client.store().serial();
            if (auto it = known_agents.find(id); it != known_agents.end() && it->second == s)
                continue;
            // The serial is noted even when no reader can be opened, so the attempt is not
            // repeated at each unlock, but when the serial changes. The agent then goes to `gone`,
            // so reads do not keep the reader of the earlier store.
            agent_serials[id] = s;
            if (auto reader = reading_client(client.store(), inner.server))
                agents.emplace(id, std::move(*reader));
            else
                gone.insert(id);
        }
        // An agent named in agents_syncing keeps its reader even while its client is absent from
        // agent_clients.
        for (const auto &[id, s] : known_agents)
            if (!inner.agent_clients.contains(id) && !inner.agents_syncing.contains(id)) {
                agent_serials.erase(id);
                gone.insert(id);
            }
        const bool handed_over = next || !agents.empty() || !gone.empty();
        {
            std::lock_guard hold(reads.facts_mutex);
            copy_plain_fields(inner, reads.facts);
            reads.published = true;
            // While the client is lent out the old serial stays, so its return with the same
            // serial opens no new reader.
            if (next) {
                reads.serial = serial;
                reads.next = std::move(next);
            }
            reads.agent_serials = std::move(agent_serials);
            // A reader handed over earlier but not yet taken by refresh_view() is dropped too, or
            // it would come back after the agent is gone.
            for (const auto &id : gone) {
                reads.next_agents.erase(id);
                reads.gone_agents.insert(id);
            }
            for (auto &[id, client] : agents) {
                // A fresh reader cancels a removal still waiting from an earlier publication.
                reads.gone_agents.erase(id);
                reads.next_agents.insert_or_assign(id, std::move(client));
            }
        }
        // Replaced and gone readers close now rather than at the next read through the read
        // side, which may never come: a removed agent's reader would keep its deleted files open.
        // A read in progress takes the hand-over when it next refreshes.
        if (handed_over) {
            // The lock is tried and not waited for, so a long read does not hold up unlock().
            // facts_mutex has been released by now, as refresh_view() takes it itself.
            std::unique_lock reading(reads.reading, std::try_to_lock);
            if (reading)
                refresh_view();
        }
    } catch (...) {
        // Reads then see the last publication; nothing of the account changes.
    }
}

// Brings the view up to date; the caller holds reads.reading, which guards the view. False means
// that the view cannot serve: nothing is published yet, or a store is open but has no reader.
bool Account::refresh_view() {
    std::optional<std::optional<net::Client>> next;
    std::map<std::string, net::Client> agents;
    std::set<std::string> gone;
    bool store_open = false;
    {
        std::lock_guard hold(reads.facts_mutex);
        if (!reads.published)
            return false;
        copy_plain_fields(reads.facts, reads.view);
        next = std::move(reads.next);
        // A moved-from optional still counts as filled, so without the reset the next refresh
        // would put an emptied client into the view.
        reads.next.reset();
        agents = std::move(reads.next_agents);
        reads.next_agents.clear();
        gone = std::move(reads.gone_agents);
        reads.gone_agents.clear();
        store_open = reads.serial != 0;
    }
    // The reader reads while a backup or a long task holds the account.
    reads.view.backup_running = false;
    reads.view.busy = false;
    // The swaps come after facts_mutex is released, so closing the old readers does not hold up a
    // publication.
    if (next)
        reads.view.client = std::move(*next);
    // Removals go before the new readers, so an agent in both ends up with its new one.
    for (const auto &id : gone)
        reads.view.agent_clients.erase(id);
    for (auto &[id, client] : agents)
        reads.view.agent_clients.insert_or_assign(id, std::move(client));
    // Without an open store a missing reader is no fault, and the plain fields alone can serve.
    return !store_open || reads.view.client.has_value();
}

} // namespace state
