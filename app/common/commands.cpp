/*
 * Gives commands the relay client, signs it in when needed and turns failures into readable texts.
 * A command locks the account and calls connected_client or connected_reader; both go through
 * connect_if_needed, which runs sign_in_unlocked or waits for the sign-in under way, and end in
 * lend, which checks the marks again because the lock may have been let go. The client, the backup
 * and busy marks and the sign_ins turn are shared state, used here with the account lock held. The
 * texts of note_if_dead and connect_if_needed pass through readable, which puts person_label's
 * names in place of known ids.
 */
#include "app/common/commands.h"

#include "app/common/ui_error.h"
#include "core/records/message.h"
#include "crypto/encoding.h"
#include "desktop/dialogs.h"

#include <chrono>
#include <thread>

namespace commands {
namespace {

constexpr const char *backup_refusal = "a backup is running; try again in a moment";
constexpr const char *busy_refusal = "busy; try again in a moment";

bool is_lower_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

// Bytes above 127 do not count here, so for readable an id right after an accented letter still
// stands on its own.
bool is_word(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

// The marks come before the client because a lent client leaves the state empty with busy set:
// tested the other way round, that would be reported as a store that is not open. The pointer
// leads into the account's own optional, so it holds only while the account stays locked and the
// client is not moved out.
std::expected<net::Client *, std::string> lend(state::Inner &inner) {
    if (inner.backup_running)
        return std::unexpected(std::string(backup_refusal));
    if (inner.busy)
        return std::unexpected(std::string(busy_refusal));
    if (inner.client)
        return &*inner.client;
    return std::unexpected(store_error(inner));
}

// The own person id, none when the identity cannot be read or there is none.
std::optional<std::string> own_id(store::Store &store) {
    auto identity = store.identity();
    // The first test is a failed read, the second a device without an identity; both give none,
    // since readable has no way to report a failure.
    if (!identity || !*identity)
        return std::nullopt;
    return std::string(person_of((*identity)->first));
}

} // namespace

std::expected<net::Client *, std::string> client_mut(state::Inner &inner) {
    return lend(inner);
}

std::expected<net::Client *, std::string> client_ref(state::Inner &inner) {
    return lend(inner);
}

std::string store_error(const state::Inner &inner) {
    return inner.store_failure ? *inner.store_failure : std::string("the local store is not open");
}

state::AccountLock wait_for_client(state::Account &account) {
    std::unique_lock lock(account.mutex);
    // put_client needs this same mutex to clear the busy mark, so sleeping with it held would make
    // the wait endless.
    while (account.inner.backup_running || account.inner.busy) {
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        lock.lock();
    }
    return lock;
}

state::AccountLock lock_account(state::Account &account) {
    // Longer than one relay reply may take, so a lending never outlasts it.
    constexpr auto longest_lending = std::chrono::seconds(90);
    state::AccountLock lock(account.mutex);
    // The wait also ends when there is neither a client nor a busy mark, so an account whose store
    // is not open is not held up for 90 seconds. After a time-out the lock is returned all the
    // same, and client_mut then refuses as busy.
    account.client_back.wait_until(lock, std::chrono::steady_clock::now() + longest_lending,
                                   [&] { return account.inner.client || !account.inner.busy; });
    return lock;
}

state::AccountLock lock_after_transfers(state::Account &account) {
    std::unique_lock lock(account.mutex);
    while (!account.inner.client && (account.inner.backup_running || account.inner.busy)) {
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        lock.lock();
    }
    return lock;
}

std::expected<bool, std::string> signed_in_or_set_up(state::Inner &inner) {
    // The mark is tested before the client, so this gives true even while the client is lent; a
    // caller that needs the client still has to ask client_mut.
    if (inner.connected)
        return true;
    auto client = client_mut(inner);
    if (!client)
        return std::unexpected(client.error());
    auto account = state::status_from_store((*client)->store());
    if (!account)
        return std::unexpected(account.error());
    if (!*account)
        return std::unexpected(std::string("this device is not set up yet; log in first"));
    return false;
}

void reconnect_soon(state::Account &account) {
    if (!account.inner.connected)
        account.reconnect_now = true;
}

net::Result<SignInEnd> sign_in_unlocked(state::AccountLock &lock) {
    state::Account &account = lock.mutex()->account();
    state::Inner &inner = account.inner;
    auto &turn = account.sign_ins;
    if (turn.running)
        return SignInEnd::under_way;
    if (!inner.client)
        return SignInEnd::replaced;
    // Remembered so that, after the wait without the lock, a connection opened for one store is
    // not adopted by the client of another.
    const std::uint64_t serial = inner.client->store().serial();
    auto request = inner.client->open_request();
    if (!request)
        return std::unexpected(request.error());
    turn.running = true;
    // Whatever way this returns, the account is held again and the waiters are woken.
    struct EndTurn {
        state::AccountLock &lock;
        state::Account &account;
        ~EndTurn() {
            // An exception from the connection attempt arrives here with the lock let go, and the
            // turn may change only with it held.
            if (!lock.owns_lock())
                lock.lock();
            account.sign_ins.running = false;
            // Waiters compare this count and not the running mark: one that read 4 goes on at 5,
            // even if the next sign-in has already set running again before it wakes.
            ++account.sign_ins.ended;
            account.sign_in_ended.notify_all();
        }
    } end_turn{lock, account};
    // Clears the last turn's failure, so a text found here after this turn belongs to it or a
    // later one; an end without an error leaves it empty.
    turn.failure.reset();
    lock.unlock();
    auto live = net::open_connection(*request);
    // The lock was let go above because lock_after_transfers takes the same mutex itself; the
    // assignment then hands the held lock to the caller's variable.
    lock = lock_after_transfers(account);
    // This and the connected test come before the look at the attempt's own error: once the store
    // was replaced or the account signed in, that failure no longer concerns it.
    if (!inner.client || inner.client->store().serial() != serial)
        return SignInEnd::replaced;
    if (inner.connected)
        return SignInEnd::connected;
    if (!live) {
        turn.failure = live.error().message();
        if (live.error().kind() == net::Error::Kind::Closed &&
            live.error().code() == net::close_unknown_device)
            inner.signed_out = true;
        return std::unexpected(live.error());
    }
    inner.client->adopt(std::move(*live));
    inner.connected = true;
    inner.signed_out = false;
    return SignInEnd::adopted;
}

std::expected<void, std::string> connect_if_needed(state::AccountLock &lock) {
    state::Account &account = lock.mutex()->account();
    state::Inner &inner = account.inner;
    // Each pass judges the account afresh, because any wait below lets others change it. The loop
    // reports success only from the connected mark, so a sign-in that was just adopted goes round
    // once more.
    for (;;) {
        auto live = signed_in_or_set_up(inner);
        if (!live)
            return std::unexpected(live.error());
        if (*live)
            return {};
        std::string failure;
        if (account.sign_ins.running) {
            // Read while the lock is still held, so a sign-in that ends before the wait begins is
            // not missed.
            const std::uint64_t ended = account.sign_ins.ended;
            ++account.sign_ins.waiting;
            account.sign_in_ended.wait(lock, [&] { return account.sign_ins.ended != ended; });
            --account.sign_ins.waiting;
            // The client may have been lent out by the time this thread wakes. Waiting for its
            // return keeps a short lending from being taken for a lost client.
            if (!inner.client && (inner.backup_running || inner.busy)) {
                lock.unlock();
                lock = lock_after_transfers(account);
            }
            if (inner.connected || !inner.client || !account.sign_ins.failure)
                continue; // signed in, gone or dropped: looked at again from the start
            failure = *account.sign_ins.failure;
        } else if (auto signed_in = sign_in_unlocked(lock); signed_in) {
            continue;
        } else {
            failure = signed_in.error().message();
            // The refusal below needs the client's store to make the text readable; without a
            // client the next pass finds the fitting refusal.
            if (!inner.client)
                continue;
        }
        return std::unexpected(
            readable(inner.client->store(), "this device could not sign in: " + failure));
    }
}

std::expected<net::Client *, std::string> connected_client(state::AccountLock &lock) {
    if (auto connected = connect_if_needed(lock); !connected)
        return std::unexpected(connected.error());
    // A set connected mark does not mean the client is at hand, as it may be lent, so the refusals
    // are checked here too.
    return client_mut(lock.mutex()->account().inner);
}

std::expected<net::Client *, std::string> connected_reader(state::AccountLock &lock) {
    if (auto connected = connect_if_needed(lock); !connected)
        return std::unexpected(connected.error());
    return client_ref(lock.mutex()->account().inner);
}

dispatcher::Result refuse(std::string text) {
    return std::unexpected(ui_error::UiError(std::move(text)));
}

std::string note_if_dead(state::Inner &inner, std::string text) {
    if (!inner.client)
        return text;
    if (inner.client->is_dead())
        inner.connected = false;
    return readable(inner.client->store(), text);
}

std::string readable(store::Store &store, std::string_view text) {
    std::optional<std::string> own = own_id(store);
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        if (!is_lower_hex(text[i])) {
            out += text[i++];
            continue;
        }
        std::size_t end = i;
        while (end < text.size() && is_lower_hex(text[end]))
            ++end;
        std::string_view run = text.substr(i, end - i);
        // Exactly 32 lowercase hex digits standing alone count as an id. In "by <32 digits>:" the
        // id is looked up; after "id_" it is not, as the underscore is a word character, and a run
        // of 40 digits or the "face" in "surface" is copied as it is.
        bool bounded =
            (i == 0 || !is_word(text[i - 1])) && (end == text.size() || !is_word(text[end]));
        bool replaced = false;
        if (run.size() == 32 && bounded) {
            bool known = own && *own == run;
            if (!known) {
                // A nickname that cannot be read counts as none here, so the id stays in the text.
                auto nickname = store.person_nickname(run);
                known = nickname && *nickname;
            }
            if (known) {
                if (auto label = person_label(store, std::nullopt, run)) {
                    out += label->name;
                    replaced = true;
                }
            }
        }
        if (!replaced)
            out += run;
        i = end;
    }
    // Scrubbing comes last so that it also covers the names just put in.
    return ui_error::scrub(out);
}

std::expected<PersonLabel, std::string>
person_label(store::Store &store, std::optional<std::string_view> room, std::string_view person) {
    auto nickname = store.person_nickname(person);
    if (!nickname)
        return std::unexpected("the nickname of a person could not be read: " +
                               nickname.error().message());
    auto identity = store.identity();
    if (!identity)
        return std::unexpected("this device's identity could not be read: " +
                               identity.error().message());
    std::optional<std::string> name;
    // For this account the room's name wins, then the own display name. Another person has a
    // display name only within a room, so without one, as in the call from readable, the label
    // falls straight to the nickname.
    if (*identity && person_of((*identity)->first) == person) {
        auto own_name = store.own_display_name();
        if (!own_name)
            return std::unexpected("your display name could not be read: " +
                                   own_name.error().message());
        if (room) {
            auto in_room = store.own_room_display_name(*room);
            if (!in_room)
                return std::unexpected("your name in this room could not be read: " +
                                       in_room.error().message());
            name = std::move(*in_room);
        }
        if (!name)
            name = std::move(*own_name);
    } else if (room) {
        auto in_room = store.display_name(*room, person);
        if (!in_room)
            return std::unexpected("the display name of a person could not be read: " +
                                   in_room.error().message());
        name = std::move(*in_room);
    }
    // The nickname is copied, not moved, because the label also carries it in its own field.
    if (!name)
        name = *nickname ? **nickname : std::string("unknown person");
    return PersonLabel{std::move(*name), std::move(*nickname)};
}

std::expected<std::string, std::string> own_identity(store::Store &store) {
    auto identity = store.identity();
    if (!identity)
        return std::unexpected("this device's identity could not be read: " +
                               identity.error().message());
    if (!*identity)
        return std::unexpected(std::string("this device has no identity yet"));
    return (*identity)->first;
}

std::expected<std::string, std::string> own_person(store::Store &store) {
    auto identity = own_identity(store);
    if (!identity)
        return std::unexpected(identity.error());
    return std::string(person_of(*identity));
}

std::expected<std::optional<std::string>, std::string> own_person_or_none(store::Store &store) {
    auto identity = store.identity();
    if (!identity)
        return std::unexpected("this device's identity could not be read: " +
                               identity.error().message());
    // Not built on own_identity, which turns a missing identity into an error text that could not
    // be told from a failed read.
    if (!*identity)
        return std::optional<std::string>{};
    return std::optional<std::string>{std::string(person_of((*identity)->first))};
}

std::string_view person_of(std::string_view identity) {
    // Without a slash, find gives npos and substr takes the whole text: "ab/cd" gives "ab", "ab"
    // stays "ab". The result is a view into the argument, so callers copy it when the identity
    // will not outlive it.
    return identity.substr(0, identity.find('/'));
}

std::expected<std::string, std::string> room_label(store::Store &store, std::string_view room) {
    auto name = store.room_name(room);
    if (!name)
        return std::unexpected("the name of " + std::string(room) +
                               " could not be read: " + name.error().message());
    if (*name)
        return std::move(**name);
    return unnamed_room(room);
}

std::string unnamed_room(std::string_view room) {
    // Eight characters, not bytes: a character is a lead byte with its continuation bytes.
    std::size_t end = 0, characters = 0;
    while (end < room.size()) {
        // A byte of the form 10xxxxxx continues a character and is not counted. The first eight
        // lead bytes compare 0 to 7; the ninth compares 8 and stops the loop before itself, so the
        // eighth character keeps all its bytes. Nine two-byte letters, 18 bytes, are cut at 16.
        if ((static_cast<unsigned char>(room[end]) & 0xC0) != 0x80 && characters++ == 8)
            break;
        ++end;
    }
    return "Unnamed room (" + std::string(room.substr(0, end)) + ")";
}

std::string hex(std::span<const std::uint8_t> bytes) {
    return encoding::hex(bytes);
}

std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text) {
    return encoding::hex_decode(text);
}

std::string base64(std::span<const std::uint8_t> bytes) {
    return encoding::b64(bytes);
}

std::expected<std::int64_t, std::string> now_ms() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    // The cast rounds towards zero, so a clock less than one millisecond before 1970 reads 0 and
    // passes.
    if (ms < 0)
        return std::unexpected("the clock is before 1970: it reads " + std::to_string(-ms) +
                               " ms before it");
    return static_cast<std::int64_t>(ms);
}

std::expected<void, std::string> state_room_in_core(net::Client &client, std::string_view room,
                                                    std::string_view name,
                                                    std::optional<std::string_view> description) {
    message::Room content;
    content.name = std::string(name);
    if (description)
        content.description = std::string(*description);
    message::Envelope record{message::new_id(), std::move(content)};
    // Read before anything is queued, so a bad clock leaves no record in the outbox.
    auto now = now_ms();
    if (!now)
        return std::unexpected(now.error());
    auto queued = client.store().send_envelope(
        room, record, *now, [](const std::vector<std::string> &) { return false; });
    if (!queued)
        return std::unexpected(queued.error().message());
    if (auto synced = client.sync_room(room); !synced)
        return std::unexpected(synced.error().message());
    return {};
}

std::expected<std::optional<std::filesystem::path>, std::string>
pick_folder_dialog(desktop::Dialogs &dialogs) {
    desktop::DialogAnswer answer = dialogs.pick_folder().get();
    switch (answer.kind) {
    case desktop::DialogAnswer::Kind::cancelled:
        return std::optional<std::filesystem::path>();
    case desktop::DialogAnswer::Kind::chosen:
        // A chosen answer without an address ends in the same text as a closed picker; of several
        // addresses the first is used.
        if (answer.urls.empty())
            break;
        if (auto path = desktop::local_path(answer.urls.front()); path)
            return std::optional<std::filesystem::path>(std::move(*path));
        else
            return std::unexpected("the chosen folder could not be used: " + path.error());
    case desktop::DialogAnswer::Kind::closed:
        break;
    }
    return std::unexpected(std::string("the folder picker closed unexpectedly"));
}

nlohmann::ordered_json to_json(const PickedFolder &picked) {
    // The ordered kind keeps the order of insertion; the plain json type would sort the keys and
    // put path before sameDisk.
    nlohmann::ordered_json j;
    j["folderName"] = picked.folder_name;
    j["sameDisk"] = picked.same_disk;
    j["path"] = picked.path;
    return j;
}

} // namespace commands
