// The application state shared by every command and background task, the settings file
// app.json of the profile folder, the store key and the account's store.
#pragma once

#include "app/state/key_store.h"
#include "app/state/pending_files.h"
#include "app/state/photo_cache.h"
#include "core/net/link_session.h"
#include "core/net/net.h"
#include "core/store/drafts.h"
#include "core/store/store.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace state {

// The relay used when app.json names none.
inline constexpr const char *default_server = "https://relay.quendal.org";

struct PendingSignup {
    std::string provider;
    std::string token;
    std::string email; // the verified address the sign-up screen shows
};

// A browser sign-in of an account with no device here: the person (may be empty) and the
// sign-in session's token.
struct PendingLink {
    std::string person;
    std::string session;
    std::string nickname;                  // the relay's, as the sign-in answered it
    std::vector<std::uint8_t> account_key; // the relay's, as the sign-in answered it
};

// When an agent's client may next try to sign in (monotonic clock), and its failed sign-ins in
// a row.
struct AgentRetry {
    std::chrono::steady_clock::time_point at;
    std::uint32_t failures = 0;
};

// An automatic start that could not be sent because the account's relay client was gone: kept
// for a later pass of the same device identity, which holds it back as due at once.
struct UnsentStart {
    std::string identity; // this device's identity when the start was planned
    std::string agent;
    std::string room;
    std::string message;
    bool operator==(const UnsentStart &) const = default;
};

// The account state. Fields that own resources are declared (and so released) in this order.
struct Inner {
    std::string server;
    std::optional<net::Client> client;
    std::optional<std::string> store_failure; // why client is none after opening
    std::optional<PendingSignup> pending_signup;
    std::optional<PendingLink> pending_link;
    std::optional<std::string> status_message; // the link note shown on the link stage
    std::string generated_half;                // filled once by device_half
    // The pairing this device opened for a new device.
    std::optional<net::LinkSession> link_session;
    std::optional<std::string> backup_folder_choice;
    std::optional<std::string> restore_choice;
    std::optional<std::string> restore_files_from;
    std::optional<std::string> last_backup_error;
    std::optional<std::string> key_share_error_shown; // the last reported failure to share it
    std::map<std::string, std::string> room_sync_failures;
    std::optional<std::string> backup_key_statement;
    std::optional<std::string> backup_key_signature;
    // One relay client per own agent on this computer; a client is absent while it is lent out.
    std::map<std::string, net::Client> agent_clients;
    std::unordered_set<std::string> agent_steps_seen;
    std::map<std::string, AgentRetry> agent_retry;     // after failed sign-ins
    std::map<std::string, std::string> agent_failures; // each agent's last problem, readable
    std::unordered_set<std::string> agents_signed_in;  // signed in, then synced
    std::set<std::string> agents_running;              // agents with a run on this computer
    std::unordered_set<std::string> agents_syncing;    // agents whose client is lent out now
    std::set<std::string> agents_owing_statement;      // their provider is still to be stated
    // The provider statements' step: the last error it emitted (not emitted again), the
    // statements of each owed agent already queued (statement key -> true once its room's sync
    // went through, false while it waits in the outbox) and its wait after a failed pass.
    std::optional<std::string> provider_statement_error;
    std::map<std::string, std::map<std::string, bool>> provider_statements_queued;
    AgentRetry provider_statement_retry;
    // Agents forgotten while their client was lent out: the client is dropped when it comes
    // back, and then its files are removed.
    std::set<std::string> agents_forgotten;
    std::optional<std::string> agent_note;
    std::optional<std::string> answering_note;
    std::set<std::string> session_requests;
    // Agents' drafts waiting for review, by draft id; in memory only.
    std::map<std::string, drafts::Draft> drafts_for_review;
    // The highest draft version read from the relay, and whether a read of the drafts succeeded
    // since the program started.
    std::uint64_t drafts_cursor = 0;
    bool drafts_read = false;
    // Answers to requests that could not be delivered yet, by request id.
    std::map<std::string, drafts::RequestAnswer> undelivered_answers;
    // The claim id of the answering loop's next claim.
    std::optional<std::string> claim_id;

    std::optional<std::int64_t> notification_mark; // the arrival up to which messages were seen
    // The arrival up to which automatic starts were planned (mirrors "auto.after"; only grows).
    std::optional<std::int64_t> auto_after;
    std::vector<UnsentStart> auto_unsent;
    std::optional<std::int64_t> last_backup_at;
    std::optional<std::int64_t> last_thin_at;
    std::optional<std::uint64_t> own_device_count; // own devices the devices command last counted
    // The devices of this person the relay listed when the devices command last asked.
    std::optional<std::vector<std::string>> devices_listed;
    std::uint64_t answer_counter = 0;
    bool signed_in = false;
    bool connected = false;
    // The relay refused this device's sign-in as unknown: the device was removed from the
    // account, or the account was started over on another computer.
    bool signed_out = false;
    // This computer's copy of the account was removed: no store (and no store key) until a
    // sign-in makes a new one.
    bool store_absent = false;
    bool linking = false;   // linking this computer, restoring or starting over holds the store
    bool link_wait = false; // a wait for a new device runs
    bool backup_running = false;
    bool busy = false;
    bool drafts_due = false;
    bool work_due = false;
    bool pump_running = false; // an answering pump is at work

    // This device's half of its identity: the stored one's part after the first "/", else a
    // half generated once per run from the computer's name and three random bytes.
    std::expected<std::string, std::string> device_half();
};

struct Account;

// The account's lock. Callers get it in the order they asked for it, so commands that change the
// account run one at a time in call order. Each release first publishes the account state for
// reads (see ReadSide).
class AccountMutex {
public:
    explicit AccountMutex(Account &owner) : owner_(owner) {}
    AccountMutex(const AccountMutex &) = delete;
    AccountMutex &operator=(const AccountMutex &) = delete;
    void lock();
    // Takes the lock only when nobody holds it or waits for it.
    bool try_lock();
    // Waits for the lock in turn, as lock does, but only until `deadline`; false (and the turn
    // given up) when it did not come by then.
    bool try_lock_until(std::chrono::steady_clock::time_point deadline);
    void unlock();
    // The holder and the waiters now.
    std::uint64_t queued() const;
    // The account this lock guards.
    Account &account() const { return owner_; }

private:
    mutable std::mutex mutex_;
    std::condition_variable turn_;
    std::uint64_t next_ = 0;           // the ticket the next caller draws
    std::uint64_t serving_ = 0;        // the ticket that holds the lock (free when equal to next_)
    std::set<std::uint64_t> given_up_; // tickets whose waiters stopped waiting; passed over
    Account &owner_;
};
using AccountLock = std::unique_lock<AccountMutex>;

// What reads of this device's own store use while a command or task holds the account (for a
// relay request, a transfer, a sign-in): the account state's plain fields as at the last release
// of the account lock, and a reading connection of the account's store and of each agent's,
// which see the last committed writes.
struct ReadSide {
    // Held by one read at a time while it reads through `view`; never while locking the account.
    std::mutex reading;
    Inner view; // the published fields with the reading clients; its marks always clear

    // The publisher's side, behind a lock held only for copies and hand-overs.
    std::mutex facts_mutex;
    bool published = false;
    Inner facts;                                    // plain fields only, no clients
    std::optional<std::optional<net::Client>> next; // a reading client that replaces view.client
    std::map<std::string, net::Client> next_agents; // reading clients of agents' stores
    std::set<std::string> gone_agents;              // agents whose reading client goes
    std::uint64_t serial = 0;                       // the account store the reader was made for
    std::map<std::string, std::uint64_t> agent_serials;
};

// The account state behind its lock, shared by commands and background tasks.
struct Account {
    AccountMutex mutex{*this};
    Inner inner;
    ReadSide reads;
    // Set when the user asks for a sync or the network comes back: the change loop's next
    // reconnect attempt is made at once instead of after the back-off.
    std::atomic<bool> reconnect_now{false};
    // Set while the devices are read again after the list as last read answered.
    std::atomic<bool> devices_reading_again{false};
    // The bytes of history the running backup write has put into its piece so far; -1 while no
    // write runs. Read by the backup status, which answers from the read side meanwhile.
    std::atomic<std::int64_t> backup_written{-1};
    // Notified, with the lock held, when a lent relay client is put back.
    std::condition_variable_any client_back;
    // The sign-in of the account's client made without the lock (commands::sign_in_unlocked):
    // whether one runs, how many ended, the last ended one's failure as the relay client gave
    // it, and how many commands wait for the running one's outcome. Used with the lock held.
    struct SignIns {
        bool running = false;
        std::uint64_t ended = 0;
        std::optional<std::string> failure;
        std::uint32_t waiting = 0;
    } sign_ins;
    // Notified, with the lock held, when such a sign-in ends.
    std::condition_variable_any sign_in_ended;

    // Copies the plain fields of `inner` for reads and, when the account's or an agent's store
    // was opened anew, makes their reading clients. Called with the lock held (by its release).
    void publish() noexcept;
    // With `reading` held: brings `reads.view` up to the last publication. False while nothing
    // was published yet or the account's store has no reader although it is open.
    bool refresh_view();
};

// Copies every field of the account state that owns no resource.
void copy_plain_fields(const Inner &from, Inner &to);

// Window-side state with each room's pending files; its mutex is never held across a wait.
struct Attachments : PendingLists {
    std::optional<std::string> room_in_view;
    // The last room the page said it shows: a page loaded again after its process ended opens it.
    std::optional<std::string> room_last_in_view;
    bool focused = true;
    PhotoCache photos;
};

// The state of the run: made once at start-up, never destroyed before the process ends.
struct AppState {
    std::filesystem::path profile;
    std::shared_ptr<Account> account;
    std::mutex attachments_mutex;
    Attachments attachments;
    // Set when a task left the attachments' lock by an exception; see commands::lock_attachments.
    std::atomic<bool> attachments_poisoned{false};
    std::atomic<std::uint32_t> unread{0};
    std::atomic<bool> notifications_available{true};
    std::atomic<bool> notify_setting_damaged{false}; // reported once per run
    std::atomic<bool> tray_notice_shown{false};
    std::atomic<bool> notification_switch{false};

    // Reads app.json's server, opens the account's store with a key from `keys` and the agents'
    // stores. Never fails: a failure is kept as the account's store_failure.
    static std::unique_ptr<AppState> open_with(const std::filesystem::path &profile,
                                               KeyStore &keys);
};

// The profile folder of an application data folder: the folder itself.
std::filesystem::path profile_dir(const std::filesystem::path &data_dir);

// app.json as one JSON object (empty when the file is missing), or the failure sentence.
std::expected<nlohmann::json, std::string> read_settings(const std::filesystem::path &profile);
// Writes the object as indented JSON into a new file beside app.json, flushes it to disk and
// renames it over app.json, so that a crash leaves either the old or the new file whole. Every
// write, and every read-change-write of the writers below, holds one lock of the process.
std::expected<void, std::string> write_settings(const std::filesystem::path &profile,
                                                const nlohmann::json &settings);

// "server": none when absent or null, else the trimmed text; fails on a blank or non-text value.
std::expected<std::optional<std::string>, std::string>
read_server_setting(const std::filesystem::path &profile);
// Sets "server" to the address as given, keeping the other keys.
std::expected<void, std::string> write_server_setting(const std::filesystem::path &profile,
                                                      std::string_view address);
// "trayNoticeShown" and "restoreUnfinished": false when absent or null; fail on a non-boolean.
std::expected<bool, std::string> read_tray_notice_shown(const std::filesystem::path &profile);
std::expected<bool, std::string> read_restore_unfinished(const std::filesystem::path &profile);
// Sets "trayNoticeShown" to true.
std::expected<void, std::string> write_tray_notice_shown(const std::filesystem::path &profile);
// true sets "restoreUnfinished"; false removes it. The file is rewritten either way.
std::expected<void, std::string> write_restore_unfinished(const std::filesystem::path &profile,
                                                          bool unfinished);

// "storeKeyItem": the name of this profile's store-key item in the OS key store, none when
// absent. With `make`, a missing name is made (random) and written first.
std::expected<std::optional<std::string>, std::string>
store_key_item(const std::filesystem::path &profile, bool make);
// Takes "storeKeyItem" out of app.json (its item removed).
std::expected<void, std::string> forget_store_key_item(const std::filesystem::path &profile);

// The store key: the kept one, or for a new store a fresh random one that is saved first.
std::expected<crypto::Secret, std::string> load_store_key_with(KeyStore &keys, bool store_is_new);

// Gives the client the suspicion check of incoming text, both as the screen of received and sent
// messages in rooms that screen posts and as the findings that refuse a post there. Every relay
// client the program makes (the account's, each agent's) gets it before its first use.
void set_checks(net::Client &client);

// Opens (or, when store.db is missing, creates) the account's store and its relay client, with
// the checks set.
std::expected<net::Client, std::string> open_store_with(const std::filesystem::path &profile,
                                                        std::string_view server, KeyStore &keys);

// Sets this device's keep time of photos, then of files, to "forever" where none is set.
std::expected<void, std::string> ensure_default_keep_times(store::Store &store);

struct AgentClients {
    std::map<std::string, net::Client> clients;
    std::map<std::string, std::string> failures;
};
// Opens every agents/<agent id>.db of the profile with the account's key and makes its client,
// with the checks set.
AgentClients open_agent_clients(const std::filesystem::path &profile, std::string_view server,
                                std::span<const std::uint8_t> key);

// The account id when this device is set up (an identity and the account's public key), none
// otherwise; or the failure sentence.
std::expected<std::optional<std::string>, std::string> status_from_store(store::Store &store);

enum class Stage { login, signup, link, ready };

struct Status {
    Stage stage = Stage::login;
    std::optional<std::string> name;
    std::optional<std::string> nickname;
    std::string server;
    std::optional<std::string> email;
    std::optional<std::string> message;
    bool start_over_pending = false;
    bool signed_out = false;
};

// The status answer as compact JSON, keys in the answer's fixed order.
std::string status_json(const Status &status);

} // namespace state
