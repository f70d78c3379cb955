// net::Client: the relay client of one identity. It owns the identity's store, knows the relay's
// base address, holds an HTTP client and, once connected, one websocket connection whose read
// and write tasks run beside it. Every method takes the client exclusively (one holder at a
// time); the client never reconnects by itself.
#pragma once

#include "core/checks/checks.h"
#include "core/files/keeping.h"
#include "core/files/transfers.h"
#include "core/net/agent_requests.h"
#include "core/net/conn.h"
#include "core/net/error.h"
#include "core/net/http.h"
#include "core/net/notice.h"
#include "core/records/json.h"
#include "core/records/removal_order.h"
#include "core/records/role_record.h"
#include "core/store/drafts.h"
#include "core/store/store.h"
#include "core/sync/asks.h"
#include "core/sync/invites.h"
#include "core/sync/key_change.h"
#include "core/sync/read_page.h"
#include "core/sync/report.h"
#include "core/sync/sync_all.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace login {
struct Session;
}

namespace files {
struct Sealed;
}

namespace store {
struct UploadWait;
}

namespace linking {
class Channel;
class Password;
} // namespace linking

namespace net {

struct CheckedDevices;
struct DirectoryDevice;
struct LinkCandidate;
struct LinkSession;
struct BlobStart;     // core/files/blobs.h
struct BlobDownload;  // core/files/blobs.h
struct SealedTemp;    // core/files/blobs.h
struct FileDownload;  // core/files/download.h
struct WaitingUpload; // core/sync/waiting_upload.h

using Bytes = std::vector<std::uint8_t>;

// A request the relay handed this device with "claim": its id, its agent and the opened body.
struct ClaimedRequest {
    std::string request;
    std::string agent;
    drafts::AnswerRequest body;
};

// The largest sealed answer request that may travel, in bytes.
inline constexpr std::size_t max_sealed_request = 1048576;

// The "fileGet" answer: the download token and the sealed size the relay holds.
struct FileGet {
    std::string token;
    std::uint64_t size = 0;
};

// The "fileStart" answer: the file's reference and the upload token.
struct FileStart {
    std::string ref;
    std::string token;
};

// What the client needs of its store beyond the database itself: the own identity, the connect
// proof and the recording of drafts' outcomes. Each call gets the client's store.
class StoreServices {
public:
    virtual ~StoreServices() = default;
    // The own identity text; none when the store has none yet.
    virtual store::Result<std::optional<std::string>> identity(store::Store &store) = 0;
    // The own identity and its signature over the connect proof message of the nonce.
    virtual store::Result<std::pair<std::string, Bytes>>
    connect_proof(store::Store &store, std::span<const std::uint8_t> nonce) = 0;
    virtual store::Result<void> record_draft_discarded(store::Store &store, std::string_view draft,
                                                       bool own, std::int64_t at) = 0;
    virtual store::Result<void> record_draft_post(store::Store &store, std::string_view draft,
                                                  std::string_view post, bool own,
                                                  std::int64_t at) = 0;
};

// One request's reply frame ("t": "re"), read leniently: a key of the wrong type counts as absent.
struct Reply {
    std::uint64_t id = 0;
    ::json::Sorted ok_value; // "ok", null when missing
    std::optional<std::string> err;
    std::optional<std::string> refused;
    std::optional<std::string> room_epoch;
    std::optional<std::string> room_group;
    std::optional<std::int64_t> retry_after; // whole milliseconds only
    // "seq" beside the refusal "already in the log": where the log already holds what was sent.
    std::optional<std::uint64_t> logged_at;

    static Reply from_value(::json::Sorted value);
    // The "ok" value, or Error::Refused with the "err" text when there is one.
    Result<const ::json::Sorted *> ok() const;
};

// The base address with every trailing '/' removed; it must begin with "http://" or "https://"
// (case-sensitive), else Error::Connection
// "the server address must start with http:// or https://, not {}" (quoted).
Result<std::string> server_base(std::string_view address);
// "wss://" for "https://", "ws://" for "http://"; else the same error as server_base.
Result<std::string> ws_base(std::string_view base);

class Client;

// What one read of the relay's drafts pages gave: the changes in page order, one problem text
// per entry that could not be read, and the highest version seen.
struct DraftsRead {
    std::vector<drafts::DraftChange> changes;
    std::vector<std::string> problems;
    std::uint64_t cursor = 0;
};

// The most sealed bytes one draft may take to the relay.
inline constexpr std::size_t max_sealed_draft = 262144;

// A room that deleting the account left out: its id and the relay's reason.
struct RoomSkipped {
    std::string room;
    std::string reason;
    bool operator==(const RoomSkipped &) const = default;
};

// True when a refusal's reason means the room is gone for this device: it contains
// "this room was deleted by its owner", or is exactly "removed from this room" or
// "not a member of this room".
bool room_gone_reason(std::string_view reason);
// Adds what one apply did to the report; true when reading must stop (this device must rejoin,
// or waits for a repair's Welcome).
bool record_applied(SyncReport &report, const std::vector<room_sync::Applied> &applied);

// A removal order of this device's person (`me` is this device's identity), signed with the
// account key, as requests carry it: {"text", "sig" (hex)}.
Result<::json::Sorted> signed_removal(store::Store &store, std::string_view me,
                                      removal_order::Kind kind, std::optional<std::string> room,
                                      std::optional<std::string> identity);

class Client {
public:
    // A store operation that takes the check of members a key change adds.
    using VouchedOperation = std::function<store::Result<std::vector<room_sync::Applied>>(
        const room_check::VouchCheck &)>;
    // Looks up the signature keys of members nobody vouched for yet and adds those that check
    // out to the vouched keys; true when it learned any.
    using MissingLookup =
        std::function<Result<bool>(Client &, const std::vector<room_check::Added> &)>;

    // A client over the store for the relay at `address` (normalised by server_base). Without
    // services the client has no identity to connect with and records no drafts. On failure the
    // store is closed.
    static Result<Client> make(store::Store store, std::string_view address,
                               std::unique_ptr<StoreServices> services = nullptr);
    Client(Client &&) noexcept;
    Client &operator=(Client &&) noexcept;
    ~Client();

    // Ends the client: closes its channels, aborts its tasks and gives the store back.
    store::Store into_store() &&;
    store::Store &store() { return store_; }
    const std::string &base() const { return base_; }
    HttpClient &http() { return http_; }

    // ---- connection state ----

    // Opens the websocket with the challenge sign-in and starts the read and write tasks; ends
    // any earlier connection first. The whole open is bounded (30 s).
    Result<void> connect();
    // connect() in three steps, so that its waits on the relay hold neither the client nor its
    // store: open_request (with the client) gives what the open needs, with the challenge signed
    // through a reading connection of the store; open_connection(request) (anywhere, for as long
    // as the relay takes) opens it; adopt (with the client again) ends the client's earlier
    // connection and takes the new one in.
    Result<OpenRequest> open_request();
    void adopt(Live live);
    // One request on a connection of its own, opened for it (open_connection) and ended after
    // the reply: for a caller that waits on the relay without the client, which it needs only
    // for open_request. Other frames on that connection are dropped. Fails as the open does, then
    // as request does ("the server did not answer {op} within 30 s", the closed error, a
    // connection error, "the connection ended").
    static Result<Reply> request_alone(const OpenRequest &open, std::string_view op,
                                       ::json::Sorted body);
    // Closes both channels, drops the dead flag and aborts the tasks.
    void disconnect();
    // True unless connected with the dead flag clear.
    bool is_dead() const;
    // Sets the dead flag of a live connection; does nothing without one.
    void mark_dead();
    // Error::Message "not connected; call connect first" or
    // "the connection is dead; call reconnect".
    Result<void> require_connected() const;
    // "{ws base}/connect?identity={identity}", the identity unescaped.
    std::string ws_url(std::string_view identity) const;

    // ---- requests ----

    // Sends {"t": op, "id": n, ...body} and waits up to 30 s for the reply with that id; other
    // frames go to absorb. Fails with Timeout "the server did not answer {op} within 30 s", the
    // closed error, a connection error, or "the connection ended; call reconnect".
    Result<Reply> request(std::string_view op, ::json::Sorted body);
    // The same, giving up at `until` when that comes before the 30 s: then Timeout "the server
    // did not answer {op} in time".
    Result<Reply> request(std::string_view op, ::json::Sorted body,
                          std::optional<std::chrono::steady_clock::time_point> until);
    // Queues one frame for the write task without waiting; fails when not connected or when the
    // write task is gone ("the connection is dead; call reconnect").
    Result<void> send_text(std::string text);

    // ---- notices ----

    // Handles one item from the connection: queues notices and error notices, marks the
    // connection dead on a close, failure or end. Never fails.
    void absorb(Incoming item);
    // Absorbs every item already waiting, without waiting.
    void drain_incoming();
    // Drains; true when a notice that calls for a sync is queued (new, removals, welcome,
    // rejoin, settings).
    bool peek_notices();
    // Drains; removes and returns the notices the desktop shell acts on, in order: draft,
    // draftGone, work, and deleted (which the sync pass acted on already).
    std::vector<Notice> take_app_notices();
    // Drains; removes the pair notices of every pairing and attempt but the one given (pass
    // empty texts when no pairing is open).
    void drop_pair_notices_except(std::string_view pairing, std::string_view attempt);
    // Drains; removes the error notices and returns their messages in order.
    std::vector<std::string> take_error_notices();
    // Queues an error notice with the message, for the shell to show as a problem.
    void queue_error_notice(std::string message) { notice_error(std::move(message)); }
    // A "settings" notice came: the next passes fetch settings until a fetch succeeds.
    void note_settings_due() { settings_due_ = true; }
    // After a try to take the Welcome of a "welcome" notice: a failed one is tried again in
    // the next passes, 5 tries in all, and then reported with "welcomeBad" (a repair's Welcome
    // is not); a taken one, or one reported bad already, is forgotten.
    void welcome_tried(const Notice::Welcome &welcome, bool taken, SyncReport &report);
    // The Welcomes to try again, as notices; they are taken once.
    std::vector<Notice> take_welcomes_again();
    // The queue as it stands (oldest first).
    const std::deque<Notice> &notices() const { return notices_; }

    // ---- own identity ----

    // The own identity; Error::Message
    // "this store has no identity yet; make one before connecting" without one.
    Result<std::string> identity();
    // The person part of the own identity.
    Result<std::string> person();
    // Whether the own identity is an agent's.
    Result<bool> own_is_agent();
    // The name this identity uses in the room: its own name for the room when one is set,
    // otherwise the account's name, which may be absent.
    Result<std::optional<std::string>> name_for_room(std::string_view room);
    // True when the room's stored roles exist and have no owner (a private chat).
    Result<bool> is_private_room(std::string_view room);

    // ---- syncing rooms ----

    // Sends "read" for the room from the place and reads the answer strictly; a reply with
    // "refused" is Error::Refused with that text (before "err").
    Result<ReadPage> read_page(std::string_view room, std::uint64_t from);
    // Brings the room up to the relay's log, page by page from its read position, applying each
    // page's side lists and entries; what was applied before a failure stays applied. The
    // relay's "removed from this room" marks the room left.
    Result<void> read_room(std::string_view room, SyncReport &report);
    // Reads the room's log on from `from` until a page holds the repair entry for the stuck place
    // `at`, a page is empty or away, or the log says no more; gives every entry read.
    Result<std::vector<room_sync::Entry>> read_to_repair(std::string_view room, std::uint64_t at,
                                                         std::uint64_t from);
    // Repairs the room stuck at `at` from the repair secret saved before that key change: takes
    // a key package of every saved member but this device and the key change's sender, starts
    // the repair, announces it ("repair"), finishes it and delivers its Welcomes. True when
    // another device repaired the room at `at` first ("already repaired"; the start is dropped).
    // A repair the relay refused otherwise is made again only after a pause (1 min, 10 min,
    // 1 h, then 1 day); until then it fails with that refusal and takes no key package.
    // Refused for an agent's client.
    Result<bool> repair_room(std::string_view room, std::uint64_t at);
    // True when the room's last sync ended because the room is stuck and cannot get going again
    // (no repair secret, a failed start, a refused repair, a loop guard, or an agent without a
    // repair entry to read on to).
    bool room_stuck(std::string_view room) const { return rooms_stuck_.contains(room); }
    // Runs the operation with the check of added members (a member passes when its key is the
    // vouched key), looking up missing members between attempts for as long as each look-up
    // learns a key of an identity not asked about before.
    Result<std::vector<room_sync::Applied>> with_vouches(const VouchedOperation &operation);
    // Sends "send" and classifies the reply: accepted at a place (also the refusal "already in
    // the log" naming the place that holds the same bytes), moved on (another group or a newer
    // epoch), a posting limit's wait, or refused with the relay's reason.
    Result<room_sync::Answer> send_bytes(std::string_view room, std::span<const std::uint8_t> bytes,
                                         const std::vector<std::string> &files, bool room_change);
    // Sends and settles the room's outbox in at most 8 sweeps; failed posts, dropped changes
    // and posting waits go into the report. Entries sent before whose answer never came are
    // looked for in the room's log first (by reading the room), so that none is sent twice.
    // Waiting posts whose files are all up are sealed in first (seal_uploaded_posts); while a
    // post still waits for its files, the room's posts, edits and deletions made at or after it
    // stay queued, so that they reach the relay after it.
    Result<void> send_outbox(std::string_view room, SyncReport &report);
    // The outbox, the log and "confirm" of one room; the report of that room alone.
    Result<SyncReport> sync_room(std::string_view room);
    // Marks the room deleted or left when the reason says it is gone; otherwise nothing.
    Result<void> note_room_gone(std::string_view room, std::string_view reason);
    // Makes a room named `name` (already trimmed) on this device, registers it with "open",
    // queues its name, syncs it and states this person's display name in it; gives the new
    // room id. A room the relay did not take is forgotten again.
    Result<std::string> create_room(std::string_view name);
    // ---- posting ----

    // Store refusal "this room does not allow messages that look suspicious: {}" (the texts of
    // the findings' kinds, each once in the order of its first finding, joined by "; ") when the
    // room has an owner, its rule suspiciousOff is set and the suspicion check finds anything in
    // the text; an empty text always passes. The plain error "room {} screens posts, but no check
    // was given" when the rule applies and no check is set.
    Result<void> refuse_suspicious_post(std::string_view room, std::string_view text);
    // Queues a plain post with mentions under a new id, to go out with the room's next sync;
    // gives the id. Needs no connection.
    Result<std::string> queue_post_with_mentions(std::string_view room, std::string_view text,
                                                 const std::vector<message::Mention> &mentions);
    // Queues a plain post with mentions under a new id and syncs the room; gives the id. A
    // failed sync is returned, yet the post stays queued for later syncs.
    Result<std::string> post_with_mentions(std::string_view room, std::string_view text,
                                           const std::vector<message::Mention> &mentions);
    // Queues a complete post under the caller's id, marks its files' local copies kept and syncs
    // the room (a failed sync is ignored); gives the id. Safe to repeat: a waiting or sent post
    // gives its id at once, a failed one its refusal ("the server refused: {}" with the kept
    // reason, or "the room refused this post"). Whenever the post ends refused, the local copies
    // of its files are discarded.
    Result<std::string> post_full(std::string_view id, std::string_view room,
                                  const std::optional<std::string> &text,
                                  const std::optional<std::string> &reply_to,
                                  const std::vector<message::FileRef> &files,
                                  const std::vector<message::Mention> &mentions,
                                  const std::optional<message::AgentAnswer> &agent);
    // net::discard_kept_files on this client's store.
    void discard_kept_files(std::string_view room, const std::vector<std::string> &refs);
    // A file of a post, as given.
    struct PlainFile {
        std::string name;
        std::string type;
        Bytes bytes;
    };
    // A post with files that needs no connection: refuse_suspicious_post, every name and type
    // checked (message::check_file, Error::File), each file sealed under a fresh key beside the
    // store, then the post shown waiting in the room under a new id (store::queue_upload_wait);
    // gives the id. Nothing stays behind on failure. Its files go up at the room's next sync.
    Result<std::string> queue_post_with_files(std::string_view room, std::string_view text,
                                              const std::vector<PlainFile> &files,
                                              const std::vector<message::Mention> &mentions);
    // Uploads the files still to go up of the room's waiting posts, oldest post first and each
    // post's files in order, recording each reference as it comes; a post whose files are all up
    // is sealed into the outbox and its files marked kept. A refused upload or sealing ends that
    // post failed (in the report); its sealed files and kept copies go. Any other failure, a lost
    // connection or a time-out, stops here with that error and the posts wait on. A sync does not
    // upload (send_outbox only seals): this runs the upload steps below one after another.
    Result<void> send_waiting_uploads(std::string_view room, SyncReport &report);
    // send_waiting_uploads in steps, so that a transfer holds neither the client nor its store:
    // begin_waiting_upload (with the client) seals the posts whose files are all up and sends
    // "fileStart" for the next file to go (a refusal ends its post failed, in the report, and the
    // next post is looked at); none when nothing is left to upload or another upload of the
    // room is under way. run_waiting_upload (anywhere) PUTs the sealed copy.
    // end_waiting_upload (with the client again) moves the copy to its kept place and records
    // its reference, or gives the transfer's failure; the post waits on either way.
    Result<std::optional<WaitingUpload>> begin_waiting_upload(std::string_view room,
                                                              SyncReport &report);
    static void run_waiting_upload(WaitingUpload &upload, const Transfers &transfers);
    Result<void> end_waiting_upload(const WaitingUpload &upload);
    // Seals the room's waiting posts whose files are all up into the outbox, oldest first,
    // stopping at the first that still has a file to go up.
    Result<void> seal_uploaded_posts(std::string_view room, SyncReport &report);

    // Error::Protocol "an agent key cannot {action}" for an agent's client.
    Result<void> refuse_agent_change(std::string_view action);

    // Identities whose MLS signature key was checked against their person's vouch.
    std::map<std::string, Bytes> &vouched_keys() { return vouched_keys_; }
    void set_missing_lookup(MissingLookup lookup) { look_up_missing_ = std::move(lookup); }
    // The check of incoming text that rooms which screen posts ask for; none by default.
    void set_incoming_check(store::IncomingCheck check) { incoming_check_ = std::move(check); }
    // The suspicion check's findings in a text, ordered by start then end; the check
    // refuse_suspicious_post runs. None by default.
    using SuspicionCheck = std::function<std::vector<checks::Mark>(std::string_view text)>;
    void set_suspicion_check(SuspicionCheck check) { suspicion_check_ = std::move(check); }
    // Rooms whose names are owed to devices taken back into them.
    std::set<std::string> &rooms_owing_names() { return rooms_owing_names_; }

    // ---- files ----

    // Seals the bytes under a fresh key into "quendal-upload-{id}.part" in the temporary folder
    // and hands it to finish_upload; the temporary file is gone afterwards. A name or media type
    // that message::check_file refuses fails (Error::File) before anything is written or sent.
    Result<message::FileRef> upload_bytes(std::string_view room, std::string_view name,
                                          std::string_view type,
                                          std::span<const std::uint8_t> bytes);
    // Announces the sealed file ("fileStart"), PUTs it and moves it to its kept path (copying
    // when the temporary folder is on another file system); gives its file reference. The
    // temporary file stays the caller's. Writes no store rows.
    Result<message::FileRef> finish_upload(std::string_view room, const std::filesystem::path &temp,
                                           const files::Sealed &sealed, std::string_view name,
                                           std::string_view type);
    // The two halves of finish_upload: "fileStart" (a reply's error is a refusal with its
    // text), then the PUT and the move into the kept path.
    Result<FileStart> start_file(std::string_view room, const files::Sealed &sealed);
    Result<message::FileRef> put_started_file(std::string_view room,
                                              const std::filesystem::path &temp,
                                              const files::Sealed &sealed, std::string_view name,
                                              std::string_view type, const FileStart &started);
    // Moves an uploaded sealed file to the kept path of its reference (copying across file
    // systems).
    Result<void> keep_uploaded(std::string_view room, const std::filesystem::path &sealed,
                               std::string_view ref);
    // "fileGet": the token and the relay's sealed size of a room message's file. The refusal
    // "no such file" becomes "the server no longer has it".
    Result<FileGet> file_get(std::string_view room, std::string_view ref);
    // Reads a "fileGet" reply: the refusal "the server no longer has it" for the error text
    // "no such file", any other error text as a refusal, then "token" and "size" ("fileGet
    // answered without a size").
    static Result<FileGet> file_get_answer(const Reply &reply);
    // Transfers::put_encrypted / get_encrypted on a handle of their own.
    Result<void> put_encrypted(const std::string &address, std::string_view token,
                               const std::filesystem::path &path, std::uint64_t sealed_size);
    Result<void> get_encrypted(const std::string &address, std::string_view token,
                               const std::filesystem::path &part, std::uint64_t expected);
    // Puts the plain contents of a room message's file at `target`: from this device's kept copy
    // when it has one (a missing or damaged copy is forgotten), else kept on the way when the
    // keep rules keep such files, else fetched into a part file beside the target that a later
    // call resumes. The target changes only by the final rename of a whole, checked file.
    Result<void> download_file(std::string_view room, const message::FileRef &file,
                               const std::filesystem::path &target);
    // download_file (or, with an empty target, keep_file) in steps, so that the transfer holds
    // neither the client nor its store: begin_download (with the client) chooses where the bytes
    // come from and asks the relay for them; run_download (anywhere, for as long as the transfer
    // takes) moves and opens them; end_download (with the client again) records what came of it
    // and gives true when the download is over, false when another round is to begin.
    Result<FileDownload> begin_download(std::string_view room, const message::FileRef &file,
                                        const std::filesystem::path &target, bool may_keep = true);
    static void run_download(FileDownload &download, const Transfers &transfers);
    Result<bool> end_download(FileDownload &download);
    // A handle for transfers that needs nothing else of the client.
    Transfers transfers() const { return Transfers(transfer_times_); }
    void set_transfer_times(TransferTimes times) { transfer_times_ = times; }

    // ---- blobs ----

    // Exports the store's history snapshot of the rooms (with the account key when asked) and
    // seals it under a fresh key into a new private "quendal-sealed-{id}.tmp" in the temporary
    // folder. Nothing is left behind on failure.
    Result<SealedTemp> seal_snapshot_to_temp(bool account_key,
                                             const std::vector<std::string> &rooms);
    // "blobStart": reserves a blob of this person; its id, address and upload token.
    Result<BlobStart> start_blob(std::string_view kind, std::span<const std::uint8_t> sha256,
                                 std::uint64_t size);
    // "blobGet": the download token and address of one of this person's blobs.
    Result<BlobDownload> blob_download(std::string_view blob);
    // Fetches a sealed snapshot blob into a new private file at `path`. The relay's size must be
    // the sealed size of `plain_size` before anything is made; a failed download removes the file.
    Result<void> download_sealed_blob(std::string_view blob, std::uint64_t plain_size,
                                      const std::filesystem::path &path);
    // Opens the sealed snapshot with its key and imports it, all or nothing, screening with the
    // client's incoming check; gives (rooms added, messages added) and, with `held`, the rooms
    // the snapshot holds records of. The file stays.
    Result<std::pair<std::uint64_t, std::uint64_t>>
    import_sealed_snapshot(const std::filesystem::path &path, std::span<const std::uint8_t> key,
                           std::span<const std::uint8_t> sha256, std::uint64_t plain_size,
                           std::set<std::string> *held = nullptr);

    // ---- keeping received files ----

    // Queues at most four keep jobs for candidate files (not kept, not gone, not busy, no pause
    // pending) whose keep time fetches them; gives the problems to report. Nothing for an
    // agent's client.
    std::vector<KeepProblem> plan_keep_arrivals();
    // "fileGet" for one row and the job that fetches it. A lost file ("no such file") is marked
    // gone and refused "the server no longer has it".
    Result<KeepJob> begin_keep(const store::FileKeeping &row);
    // Hands the queued jobs over (the queue is empty afterwards) and marks them in progress.
    std::vector<KeepJob> take_keep_jobs();
    // Downloads each job into its part file (resuming what it holds) and checks its size and
    // hash, one after another; needs no client. The part file is removed only when a complete
    // body has the wrong size or hash; after a transport failure it waits for the next job.
    static std::vector<KeepOutcome> download_keep_jobs(std::vector<KeepJob> jobs,
                                                       const Transfers &transfers);
    // Moves each good file into its kept place and marks it kept; records failures with a pause.
    std::vector<KeepProblem> finish_keep_jobs(std::vector<KeepOutcome> outcomes);
    // Records why the file could not be kept and when to try again (with a pause of 1 min,
    // 10 min, 1 h, then 1 day; without, at once with the count reset); gives the problem unless
    // the same text was recorded last.
    std::optional<KeepProblem> note_keep_failure(std::string_view room, std::string_view file_ref,
                                                 std::string_view subject, std::string_view failure,
                                                 bool pause);
    // True when the file is queued or in progress.
    bool keep_busy(std::string_view room, std::string_view file_ref) const;
    // Fetches and keeps one file now; success at once when it is kept. File error "{} is being
    // fetched already; it is kept as soon as it is here" for a busy file. A failed download
    // leaves the part file for the next attempt; a hash that differs removes it.
    Result<void> keep_file(std::string_view room, const message::FileRef &file);
    // Whether the keep rules keep files of the media type in the room (the room's time, else
    // the device's; none set: false); the room-id check and read failures are errors.
    store::Result<bool> keep_allowed(std::string_view room, std::string_view media_type);
    // The wall clock of keeping (ms since 1970), for tests.
    void set_keep_clock(std::function<std::int64_t()> clock) { keep_clock_ = std::move(clock); }

    // ---- asks between this person's devices (the asking side) ----

    // "ask" of kind files for the room's file references; gives the ask's id. Records nothing.
    Result<std::string> ask_files(std::string_view room, const std::vector<std::string> &refs);
    // Asks, once per client, for every recorded gap of every room; problems go to ask_notes.
    // Nothing for an agent's client.
    void ask_gaps(SyncReport &report);
    // Asks for the gone files of the rooms a device link brought history for, 100 references
    // at a time, and records the asks; forgets the rooms after a clean run in which no file of
    // them still waits for the keep rules. Gives the problems. Nothing for an agent's client.
    std::vector<std::string> ask_linked_history_files();
    // Takes the "answered" notices out of the queue (the others stay in order) and queues one
    // answer job per blob to fetch; problems go to ask_notes.
    void plan_answers(SyncReport &report);
    // Opens the history answer's key note (sealed by this account), asks for the blob and
    // queues its job with a temporary file of the client's.
    Result<void> plan_history_answer(const Notice::Answered &answered);
    // Queues a job per answered file that this device holds the message of and neither keeps
    // nor is fetching already; the pairs that could not be planned fail it as one store
    // refusal, their texts joined with "; ", after the good ones were queued.
    Result<void> plan_files_answer(const Notice::Answered &answered);
    // Hands the queued answer jobs over; the queue is empty afterwards.
    std::vector<AnswerJob> take_answer_jobs();
    // Fetches each job's blob (resuming what its target holds); a file must then have its
    // sealed size and SHA-256, else the fetched copy is removed. Needs no client.
    static std::vector<AnswerOutcome> download_answer_jobs(std::vector<AnswerJob> jobs,
                                                           const Transfers &transfers);
    // Imports fetched histories and puts fetched files in their kept places (kept, indexed,
    // ask cleared); removes the temporary files of these outcomes (answers planned meanwhile
    // keep theirs); gives the problems.
    std::vector<std::string> finish_answers(std::vector<AnswerOutcome> outcomes);
    // Imports one fetched history and closes the gap range that both the ask and the answer
    // cover.
    Result<void> finish_history_answer(const AnswerJob &job);

    // ---- answering this person's other devices ----

    // Takes the "asked" notices out of the queue (the others stay in order) and queues one
    // upload job per blob: a kept file per kept reference of a files ask, a sealed snapshot of
    // the room with its person-sealed key note for a history ask. A notice that fails plans
    // nothing and gives its text. Nothing for an agent's client.
    std::vector<std::string> plan_ask_answers();
    // Hands the queued upload jobs over; the queue is empty afterwards.
    std::vector<AskAnswerJob> take_ask_answer_jobs();
    // Uploads each job's file to its blob; one outcome per job, in order. Needs no client.
    static std::vector<AskAnswerOutcome> upload_ask_answers(const Transfers &transfers,
                                                            std::vector<AskAnswerJob> jobs);
    // Sends one "answer" per history answer, then one per files ask with its uploaded files;
    // an answer the relay refuses is reported with its reason. Removes the snapshots of these
    // outcomes (answers planned meanwhile keep theirs); gives the problems.
    std::vector<std::string> finish_ask_answers(std::vector<AskAnswerOutcome> outcomes);
    // The part of [from, to) this device holds of the room: empty (from, from) when `from` is
    // in a gap, else up to the next gap's start or the read position, whichever is first.
    Result<std::pair<std::uint64_t, std::uint64_t>>
    history_coverage(std::string_view room, std::uint64_t from, std::uint64_t to);

    // ---- adding people and devices ----

    // Adds the identities to the room with one key change: each identity not yet vouched for is
    // looked up and checked against its person's account key (pinned at first sight), then one
    // key package per identity is taken and checked; the room is synced and the new members get
    // the room's name and the members' profiles. Refused for an agent's client.
    Result<void> add(std::string_view room, const std::vector<std::string> &identities);
    // Adds devices whose signature keys the caller checked (checked_person_devices), skipping
    // members; gives the identities added, sorted (empty when all were members: nothing sent).
    Result<std::vector<std::string>> add_devices(std::string_view room,
                                                 const std::vector<DirectoryDevice> &devices);
    // Adds every device of a person (a person id, or a nickname with a '.'), checked through the
    // directory; gives the identities added, sorted.
    Result<std::vector<std::string>> add_person(std::string_view room, std::string_view name);

    // ---- roles ----

    // One change of an ordinary room's role record, applied to a fresh copy of the head on each
    // attempt.
    using RoleEdit = std::function<void(role_record::RoomRecord &)>;
    // Builds the next role record from the room's checked head with the edit applied, sends it
    // ("setRoles") and syncs the room. Refused for an agent's client and for a private chat
    // ("a private chat has no owner or admins"). The relay's "the room's roles changed; try
    // again" gets one sync and one rebuilt record; any other refusal, or a second one, is the
    // error.
    Result<void> change_roles(std::string_view room, const RoleEdit &edit);
    // The head's copy numbered n + 1, chained to the head, by this account, dated now, edited
    // and signed with the account key.
    Result<role_record::SignedRecord> build_role_record(std::string_view room,
                                                        const RoleEdit &edit);
    // Sends "setRoles"; none when the relay took the record, else its reason (after marking the
    // room gone when the reason says so).
    Result<std::optional<std::string>> request_set_roles(std::string_view room,
                                                         const role_record::SignedRecord &record);
    // Makes the person (an account id) an admin, or no longer one; "admins" stays sorted.
    Result<void> set_role(std::string_view room, std::string_view person, bool admin);
    // Makes the person the owner; the old owner becomes an admin.
    Result<void> pass_ownership(std::string_view room, std::string_view person);
    // Lets the person bring agents, or bars them ("noAgents").
    Result<void> allow_agents(std::string_view room, std::string_view person, bool allowed);
    Result<void> set_suspicious(std::string_view room, bool off);
    Result<void> set_agent_files(std::string_view room, role_record::AgentFiles rule);
    Result<void> set_agent_ceiling(std::string_view room, std::optional<std::uint16_t> ceiling);

    // ---- provider statements ----

    // Queues a "provider" message for the agent identity (provider word, model, outside) in the
    // room's outbox, dated now, and syncs the room (its report dropped). `queued`, when given,
    // is set once the statement waits in the outbox, so that a caller whose sync failed knows
    // that later syncs deliver it. The clock's, the store's or the sync's error.
    Result<void> state_provider(std::string_view room, std::string_view identity,
                                std::string_view provider, const std::optional<std::string> &model,
                                bool outside, bool *queued = nullptr);

    // Queues a "resume" message (a new id, no other field) in the room's outbox, dated now, and
    // syncs the room (its report dropped): the room's run of automatic agent posts starts over.
    // A resume whose sync failed stays in the outbox for later syncs.
    Result<void> resume(std::string_view room);

    // ---- removing members and leaving ----

    // Orders the removal of each given member identity at the relay ("removal"), in order, then
    // queues one key change removing them all and syncs the room. Identities that are not
    // members are passed over; none left: nothing is sent. A refused order fails with
    // "the removal of {} could not be ordered: {} (ordered: {}; not ordered: {})" and queues
    // nothing.
    Result<void> remove_identities(std::string_view room,
                                   const std::vector<std::string> &identities);
    // Removes every member identity of the person (an account id): devices and agents. Refuses
    // a room deleted or left here and the other person of a private chat.
    Result<void> remove_person(std::string_view room, std::string_view person);
    // Sends "leave" and marks the room left; a refusal marks the room gone when it says so.
    Result<void> leave_room(std::string_view room);

    // ---- deleting the account ----

    // Hands every room on before the account goes: one sync pass, then for each room not left
    // or deleted here, ownership passes to the successor where this person is the owner, and
    // this person leaves. A leave refused "not a member of this room" is listed and the next
    // room goes on; any other failure ends it ("the room {} could not be passed on: {}", "the
    // room {} could not be left: {}"), with the rooms before it handled. Refused for an agent.
    Result<std::vector<RoomSkipped>> delete_account_rooms();
    // Asks the relay to delete the account (POST {base}/account/delete with the fresh
    // sign-in's bearer session); the relay's refusal as "the server answered {}: {}".
    Result<void> delete_account(const login::Session &session);

    // ---- removing a device ----

    // Asks the relay to take one of this person's devices (its full identity) off the account
    // ("removeDevice"); gives the identities the relay reports as removed, in its order.
    // Refused for an agent.
    Result<std::vector<std::string>> remove_device(std::string_view identity);

    // ---- private chats ----

    // Opens (or resumes) a private chat with the person (an account id) who shares the room
    // `via` with this person; gives the chat's room id.
    Result<std::string> open_private(std::string_view person, std::string_view via);
    // Signs the chat's first role record, opens it at the relay ("openPrivate"), adds the other
    // person's devices (agents left out) and marks the start finished. A refused opening
    // forgets the room; other failures leave the start unfinished for another call.
    Result<void> send_private_start(std::string_view room, std::span<const std::uint8_t> group_info,
                                    std::string_view with, std::string_view via,
                                    const std::vector<DirectoryDevice> &devices);

    // ---- Welcomes ----

    // Hands every Welcome this device keeps to the relay ("welcome"), each on its own: a refusal
    // is recorded for that Welcome's room in welcome_failures (and marks that room gone when it
    // says so); only a request that fails ends the delivery. Nothing for an agent's client.
    Result<void> deliver_welcomes(SyncReport &report);
    // Takes one pushed Welcome: joins the room (or the repair it waits for) under the vouch check,
    // answers "welcomeTaken" or, once per welcome number, "welcomeBad", and syncs the room into
    // the pass report. True when this device joined.
    Result<bool> join_with_welcome(const Notice::Welcome &welcome, SyncReport &report);

    // ---- rejoins and membership upkeep ----

    // Adds back the identities that asked to rejoin the room, after checking each like a fresh
    // add; refused identities go into rejoins_refused. Once per (room, identity) and pass.
    Result<void> join_rejoins(std::string_view room, const std::vector<std::string> &identities,
                              SyncReport &report);
    // The checks of a rejoining identity: none to go ahead (the identity's key is then vouched
    // for), else the reason not to add it.
    Result<std::optional<std::string>> check_rejoin_identity(std::string_view identity);
    // The listed removals that come with evidence this device can check (`removal_evidence`),
    // in order; each other one is ignored and noted once per client in removals_refused.
    Result<std::vector<std::string>>
    checked_removals(std::string_view room, const std::vector<std::string> &listed,
                     const std::vector<std::pair<std::string, removal_order::Signed>> &orders,
                     SyncReport &report);
    // Why none of the orders is evidence for removing `identity` from the room: an order that
    // names it, signed with the signer's pinned account key, by the identity's own person, or
    // (one identity) by the owner or an admin of the roles this device holds, an admin never
    // removing the owner. None when one is.
    Result<std::optional<std::string>>
    removal_evidence(std::string_view room, std::string_view identity,
                     const std::vector<std::pair<std::string, removal_order::Signed>> &orders);
    // Queues one key change removing the listed members whose removal checks out
    // (`checked_removals`) and sends it; true (and nothing done) when this device itself is
    // among them.
    Result<bool>
    carry_removals(std::string_view room, const std::vector<std::string> &listed,
                   const std::vector<std::pair<std::string, removal_order::Signed>> &orders,
                   SyncReport &report);
    // Re-adds the first listed stranded member that checks out, with a fresh key package.
    Result<void> readd_stranded(std::string_view room, const std::vector<std::string> &listed,
                                SyncReport &report);
    // Looks the members up in the directory and vouches for the keys that check out; gives how
    // many were noted.
    Result<std::size_t> look_up_missing(const std::vector<room_check::Added> &members);

    // ---- the sync pass ----

    // One pass: key resets, take-backs, key packages, every live room, the notices that came,
    // the rooms they named, synced settings, the upkeep steps and the rooms' rejoin and repair
    // state. Fails when not connected, and with connection and store failures; when it ends
    // while acting on notices, the notices not yet handled go back to the queue in order, ahead
    // of any that came meanwhile.
    Result<SyncReport> sync_all();
    // Drains; when no notice is queued and the connection is up, waits up to timing.settle (by
    // timing.clock) for one more item; drains again and takes every queued notice, in order.
    std::vector<Notice> take_notices_settling();
    // The steps of the pass that other parts carry out; empty ones are skipped.
    void set_pass_steps(PassSteps steps) { pass_steps_ = std::move(steps); }
    // The rejoins acted on in this pass, as (room, identity); emptied when a pass starts.
    std::set<std::pair<std::string, std::string>> &done_actions() { return done_actions_; }

    // ---- key resets and key changes ----

    // Whether the hourly key-reset check is due at `now` (the client's monotonic clock when
    // none): no check has completed or failed yet, or 3600 s have passed since the later of the
    // two. No side effect.
    bool key_reset_check_due(std::optional<std::chrono::steady_clock::time_point> now = {}) const;
    // Takes the "keyReset" notices that came; when there was one, the next check is due now.
    void take_key_reset_notices();
    // Notes when a check completed (ok) or failed, at `at` or now.
    void note_key_reset_check(bool ok,
                              std::optional<std::chrono::steady_clock::time_point> at = {});
    // Asks the relay ("keyResets", 1000 people at a time) which of the other people of this
    // store's rooms reset their account key since the stored check time, and records a waiting
    // key change for each whose directory key differs from the pinned one; gives those people.
    // The stored check time moves only when every chunk was answered.
    Result<std::vector<std::string>> check_key_resets();
    // Pins the person's new account key and takes them back into every shared room: one key
    // change per room removes the devices the directory no longer lists and adds those vouched
    // by the new key. The take-back is finished unless a room was left not up to date.
    Result<AcceptReport> accept_key_change(std::string_view person,
                                           std::span<const std::uint8_t> new_key);
    // accept_key_change again for every accepted change whose take-back is unfinished; the
    // failures go into the report's take_back_problems.
    void retry_unfinished_take_backs(SyncReport &report);
    // Sends the names of the rooms owing them to devices taken back, when this person is the
    // room's owner or an admin; empties the set. Problems become error notices.
    void send_owed_names();
    // Marks the room as owing its name when the first applied key change took devices back.
    void note_names_owed(std::string_view room, const std::vector<room_sync::Applied> &applied);

    // ---- starting over ----

    // Has the relay reset the account to the store's new account key ("{base}/account/reset"
    // with the session's bearer): the key of a start-over already pending, else a new one made
    // with the start-over mark in a store that may start over.
    Result<void> start_over(const login::Session &session);

    // ---- synced settings ----

    // Seals the setting into the store and sends it ("putSetting"); the answered version is
    // recorded as fetched. The local value stays when the relay refuses it.
    Result<void> put_setting(std::string_view name, const ::json::Sorted &value);
    // Takes the settings the person's other devices stored after the store's cursor, page by
    // page; bodies the store refuses are skipped.
    Result<void> sync_settings();

    // ---- display names and room names ----

    // Checks and trims the name, stores and sends it as "profile.name", then states it in every
    // room that has no name of its own (rooms left or deleted are passed over). Fails with the
    // check's refusal, the setting's errors or a store error; a room whose statement fails gets
    // an error notice and the next room goes on.
    Result<void> set_display_name(std::string_view name);
    // States the name this person uses in the room with one signed profile record, and syncs
    // the room; nothing without a name. Problems become one error notice.
    void send_own_profile(std::string_view room);
    // Repeats the room's name, description and role head (when known) for devices just added;
    // nothing for a room without a name. Problems become error notices.
    void send_room_name_after_add(std::string_view room);
    // Repeats the room's forwardable display-name records (this person's own added when it has
    // none) in messages of at most 400 records, with `former`'s person's records signed by the
    // key that person had before (for that person's devices just taken back). Problems become
    // one error notice.
    struct FormerKey {
        std::string person;
        Bytes key;
    };
    void send_profiles_after_add(std::string_view room,
                                 const std::optional<FormerKey> &former = std::nullopt);
    // After a start-over, takes this person's display name from the newest record it signed
    // with the key it had before, while it has none: stored as "profile.name" and stated in the
    // rooms under the new key. Problems become one error notice.
    void take_former_display_name();

    // ---- request answers and invitations ----

    // Asks the person's own agent to answer ("request"): the request checked (its ids under "the
    // request id" and "the agent", and naming them), written, sealed as person data (at most
    // 1,048,576 sealed bytes) and sent. Needs the account key.
    Result<void> request_answer(std::string_view request_id, std::string_view agent_id,
                                const drafts::AnswerRequest &ask);
    // What the relay says became of the person's request ("status"): the answer, when there is
    // one, opened and checked. Needs the account key.
    Result<AnswerStatus> request_status(std::string_view request_id);
    // Claims the oldest waiting request of the person's agents for this device ("claim"), held
    // for `time_limit_secs`; none when no work waits. The claimed body is opened and checked
    // against the names the relay gave and the clock. Needs the account key.
    Result<std::optional<ClaimedRequest>> claim_next_within(std::string_view claim_id,
                                                            std::uint64_t time_limit_secs);
    // Posts an agent's answer into the room under a new id, replying to `reply_to`, and syncs the
    // room: the room's refusal of suspicious-looking posts first, then the post queued; a post
    // the relay refused is that refusal, one still waiting counts as posted, unless the relay
    // said this identity is out of the room (the room is then held as left and the post refused
    // with that reason). Gives the post's id.
    Result<std::string> post_automatic(std::string_view room, std::string_view text,
                                       const std::optional<std::string> &reply_to);
    // Seals the outcome of an answer request for this person's own devices and sends it
    // ("answer"). Needs the account key; checks the outcome and the request id first.
    Result<void> answer_request(std::string_view request_id, const drafts::RequestAnswer &answer);
    // Files an agent's draft for this person's review: checked, sealed as person data and sent
    // ("putDraft"); gives the relay's version of it. Needs the account key. Fails with the
    // draft's refusal, "the draft could not be written: {}", "the sealed draft is {} bytes; at
    // most {} may travel" (nothing is sent), or the relay's error; an answer without a whole
    // "version" is a protocol error.
    // With `until`, the relay's answer is awaited only until then (see request).
    Result<std::uint64_t>
    put_draft(const drafts::Draft &draft,
              std::optional<std::chrono::steady_clock::time_point> until = std::nullopt);
    // Asks the relay to remove this person's draft ("deleteDraft"): for a send with the post id
    // it becomes ({"draft", "posted"}), for a discard without one ({"draft", "discarded": true}).
    // True when the relay removed it now, false when it no longer held it. On true with a post
    // id, records this device's own link of the draft to that post. Needs the account key; the
    // draft id must pass the name rule ("the draft id") and the post id the message id rule
    // ("the posted post"), both checked before anything is sent. An answer without a true or
    // false "deleted" is the protocol error "a deleteDraft answer has no deleted".
    Result<bool> delete_draft(std::string_view draft, const std::optional<std::string> &post);
    // Posts the reviewed words of the draft into `room` under the post id, naming the draft's
    // agent with the review mark (edited or not), replying to `reply_to`, with the draft's files
    // uploaded in order as "text/markdown". A post already waiting or sent is left as it is; one
    // the relay refused is removed and posted again, its files uploaded again. Any failure stops
    // at once; files uploaded before a failing step are discarded here.
    Result<void> post_reviewed_draft(std::string_view room,
                                     const std::optional<std::string> &reply_to,
                                     const drafts::Draft &draft, std::string_view words,
                                     std::string_view post, bool edited);
    // Reads this person's draft changes above `after` page by page ("drafts"), opening and
    // checking each draft, and records in the store what became of drafts that are gone (a
    // posted post under words this device kept for that draft as this device's own). An entry
    // that cannot be opened or checked is a problem "draft {} is unreadable: {}" and skipped;
    // a malformed page, a tombstone that is both posted and discarded or names no message id,
    // or a page that says more but does not move on fails the whole read (links recorded
    // before stay). Needs the account key and a live connection.
    Result<DraftsRead> drafts_since(std::uint64_t after);
    // Finishes the sends this device left unfinished, oldest kept words first: words without
    // an own link are dropped, a post under way or delivered drops them, an unknown post is
    // made now (a failure gives the draft back), a failed one gives the draft back. Answers
    // the drafts given back; the first failure ends the work with its error.
    Result<std::vector<drafts::Draft>> finish_kept_drafts();
    // This account's invitations as the relay lists them ("invites").
    Result<Invites> invites();

    // ---- directory and publishing ----

    // The identities of the person's devices (a person id or a nickname), sorted; keys and
    // vouches are not checked and nothing is pinned.
    Result<std::vector<std::string>> person_devices(std::string_view name);
    // The identities of a "personDevices" reply for `name`, read as person_devices reads them.
    static Result<std::vector<std::string>> person_devices_answer(std::string_view name,
                                                                  const Reply &reply);
    // The "personDevices" request's body for `name`.
    static ::json::Sorted person_devices_request(std::string_view name);
    // Checks a "personDevices" reply the caller asked for: every vouch against the trusted
    // account key, the nickname against the pinned one; then pins the person. A changed account
    // key is recorded as a waiting key change and refused.
    Result<CheckedDevices> checked_person_devices(std::string_view name, const Reply &reply);
    // POSTs this device's directory entry with the sign-in session's bearer.
    Result<void> publish_device(const login::Session &session);
    // "publishDevice" for another identity of this account.
    Result<void> publish_device_for(std::string_view identity, std::span<const std::uint8_t> key,
                                    std::span<const std::uint8_t> vouch);
    Result<void> publish_agent_device(std::string_view identity, std::span<const std::uint8_t> key,
                                      std::span<const std::uint8_t> vouch);
    // Publishes n one-time key packages and one last-resort package.
    Result<void> publish_key_packages(std::uint64_t n);
    // Tops the relay's stock up to 5 one-time packages and renews the last-resort package when
    // due; the outcome goes into the top-up times and the report's key-package problem.
    void top_up_key_packages_due(SyncReport &report);

    // ---- key-package top-up times ----

    // True when no top-up was tried, or when 3600 whole seconds have passed since the later of
    // the last success and the last failure.
    bool key_packages_due() const;
    void note_key_package_top_up(
        bool ok, std::chrono::steady_clock::time_point at = std::chrono::steady_clock::now());

    // ---- linking a new device: the device in use ----

    // Checks the password (BadPassword before anything is sent) and opens a pairing under the
    // id ("pairOpen"); Protocol "the pairOpen answer has no attempt".
    Result<LinkSession> open_pairing(std::string_view pairing, linking::Password password);
    // Moves the session on as far as the slice allows: joined, the handshake, the new device's
    // hello and its checks. Nothing when the slice ran out first; the candidate once the hello
    // passed (at once on later calls). A hello that does not open ends the pairing with "wrong
    // code"; one that fails a check is refused with a sealed "no" and the pairing ended.
    Result<std::optional<LinkCandidate>> link_poll(LinkSession &session,
                                                   std::chrono::milliseconds slice);
    // Hands the candidate everything: "approving", its device published with a vouch, the
    // account key, every room, the history of those rooms, "done"; then ends the pairing.
    // Refused "the new device was not added to every room: {}" when some rooms refused it.
    Result<void> link_approve(LinkSession session);
    // Refuses the candidate: a sealed {"reason": "the person declined", "t": "no"}, then
    // "pairEnd" when that was sent. Message "call link_wait before link_decline" before the
    // handshake finished.
    Result<void> link_decline(LinkSession session);
    // Seals the value with the channel (its count advances even when sending fails) and sends it.
    Result<void> send_sealed(std::string_view pairing, std::string_view attempt,
                             linking::Channel &channel, const ::json::Sorted &value);
    // "pairSend" with the bytes in base64.
    Result<void> send_pair_bytes(std::string_view pairing, std::string_view attempt,
                                 std::span<const std::uint8_t> bytes);
    // Sends a sealed "no" with the reason (when a channel is given) and ends the pairing, both
    // failures ignored; gives the refusal carrying the reason.
    Error refuse_pair(std::string_view pairing, std::string_view attempt, linking::Channel *channel,
                      std::string_view reason);
    // "pairEnd"; the relay's "no such pairing" counts as success.
    Result<void> end_pairing(std::string_view pairing, std::string_view attempt);
    Result<void> link_end(const LinkSession &session);
    // The next pair event of the pairing and attempt, waiting on the connection at most `limit`
    // (no busy loop); nothing when the time ran out. A connection gone ends the pairing and fails.
    Result<std::optional<PairEvent>> wait_pair_or_end_within(std::chrono::milliseconds limit,
                                                             std::string_view pairing,
                                                             std::string_view attempt);

    // ---- linking a new device: the new device ----

    // Brings over the history of a "done" message's "history" object: fetches the sealed blob,
    // checks and imports it, and notes the store's rooms as the linked history's.
    Result<void> take_transferred_history(const ::json::Sorted &history);

    // ---- for tests ----

    void set_timing(const Timing &timing) { timing_ = timing; }
    // Trusts exactly these PEM roots for wss:// in place of the built-in set.
    void set_test_roots(std::string pem) { test_roots_ = std::move(pem); }
    // Looks host names up with `resolve` in place of the system's resolver.
    void set_resolver(ResolveFn resolve) { resolver_ = std::move(resolve); }
    void set_request_counter(std::uint64_t n) { counter_ = n; }
    // The clock of the pauses between refused repairs; the steady clock when empty.
    void set_repair_clock(std::function<std::chrono::steady_clock::time_point()> clock) {
        repair_clock_ = std::move(clock);
    }
    bool settings_read() const { return settings_read_; }
    void set_settings_read(bool v) { settings_read_ = v; }

private:
    Result<void> top_up_key_packages();
    Result<void> publish_one_key_package(std::span<const std::uint8_t> wire);
    Result<void> publish_one_time_packages(std::uint64_t n);
    Result<void> publish_last_resort(std::int64_t now);
    Client(store::Store store, std::string base, HttpClient http,
           std::unique_ptr<StoreServices> services);
    void record_draft_gone(const Notice::DraftGone &gone);
    // The open of the websocket for the identity, without its proof.
    OpenRequest request_for(const std::string &identity) const;
    // Appends an error notice with the message.
    void notice_error(std::string message);
    // Queues the content as a new message of the room and syncs the room, dropping its report.
    Result<void> send_content(std::string_view room, message::Content content);

    store::Store store_;
    std::string base_;
    HttpClient http_;
    std::shared_ptr<OutgoingChannel> outgoing_;
    std::shared_ptr<IncomingChannel> incoming_;
    Tasks tasks_;
    std::shared_ptr<std::atomic<bool>> dead_;
    std::deque<Notice> notices_;
    std::uint64_t counter_ = 0;
    using Instant = std::chrono::steady_clock::time_point;
    std::optional<Instant> key_reset_ok_, key_reset_failed_;
    Instant monotonic_now() const;
    std::optional<Instant> top_up_ok_, top_up_failed_;
    bool settings_read_ = false;
    bool settings_due_ = false;
    std::shared_ptr<StoreServices> services_; // shared with a sign-in under way
    Timing timing_;
    std::optional<std::string> test_roots_;
    ResolveFn resolver_;
    std::map<std::string, Bytes> vouched_keys_;
    MissingLookup look_up_missing_;
    store::IncomingCheck incoming_check_;
    SuspicionCheck suspicion_check_;
    std::set<std::pair<std::string, std::string>> removals_done_, readds_done_;
    std::set<std::string> rooms_owing_names_;
    PassSteps pass_steps_;
    std::set<std::pair<std::string, std::string>> done_actions_;
    std::set<std::uint64_t> bad_welcome_numbers_;
    // Welcomes whose taking failed: how often, and those to try again in the next pass.
    static constexpr int welcome_tries_max = 5;
    std::map<std::uint64_t, int> welcome_tries_;
    std::map<std::uint64_t, Notice::Welcome> welcomes_again_;
    // Sends "welcomeBad" for the Welcome unless its number was reported already; the outcome
    // goes into bad_welcomes or bad_welcome_failures.
    void report_bad_welcome(const Notice::Welcome &welcome, SyncReport &report);
    // Welcomes the relay refused in this pass; they are offered again in the next one.
    std::set<std::int64_t> welcomes_refused_;
    std::set<std::string> rooms_with_removal_, rooms_with_readd_;
    // (room, identity) of listed removals without evidence, noted once.
    std::set<std::pair<std::string, std::string>> removals_noted_;
    // Rooms whose last sync ended stuck with no way on; the sync pass lists them and goes on.
    std::set<std::string, std::less<>> rooms_stuck_;
    // The read position the relay last took from this connection, by room: a room sync that
    // would confirm the same place again sends nothing. A new connection confirms afresh.
    std::map<std::string, std::uint64_t, std::less<>> confirmed_;
    // Repairs the relay refused, by room and stuck place: when to try again, how often it was
    // refused in a row, and its refusal.
    struct RepairPause {
        Instant until{};
        int refusals = 0;
        std::string refusal;
    };
    std::map<std::pair<std::string, std::uint64_t>, RepairPause> repair_pauses_;
    std::function<Instant()> repair_clock_;
    // Rooms with an upload of a waiting post's file under way (begun, not ended).
    std::set<std::string, std::less<>> uploads_under_way_;
    // Ends the waiting post as failed for the reason, in the report; its sealed copies and the
    // kept copies of its uploaded files go.
    Result<void> fail_waiting_post(const store::UploadWait &wait, std::string reason,
                                   SyncReport &report);
    // Set while send_outbox reads the room for entries whose answer was lost.
    bool looking_in_log_ = false;
    ReadableRecords readable_records_; // role records of read pages that parsed
    // The repair places and count of one read_room call.
    struct RepairState {
        std::set<std::uint64_t> places;
        std::size_t count = 0;
    };
    // The repair step of read_room for the stuck place `at`: the applied results, none when this
    // device repaired the room and the read starts over, or the failure that ends the read.
    Result<std::optional<std::vector<room_sync::Applied>>>
    repair_while_reading(std::string_view room, std::uint64_t at,
                         std::vector<room_sync::Entry> &pending, RepairState &state, bool agent);
    // Notes the room as stuck with no way on and gives the failure.
    std::unexpected<Error> stuck_failure(std::string_view room, Error e);
    TransferTimes transfer_times_;
    std::vector<KeepJob> keep_queue_;
    std::set<std::pair<std::string, std::string>> keep_in_progress_; // (room, reference)
    std::function<std::int64_t()> keep_clock_;
    // Asks between this person's devices: the gaps asked by this client (room, from, to), the
    // answers to fetch and their temporary files, the answers to upload and their snapshots.
    std::set<std::tuple<std::string, std::uint64_t, std::uint64_t>> asked_gaps_;
    // The history asks this client sent, by the relay's id: (room, from, to).
    std::map<std::string, std::tuple<std::string, std::uint64_t, std::uint64_t>> history_asks_;
    std::vector<AnswerJob> answer_jobs_;
    std::vector<TempFile> answer_files_;
    std::vector<AskAnswerJob> ask_answer_jobs_;
    std::vector<TempFile> ask_answer_files_;
    Result<std::vector<AskAnswerJob>> plan_files_ask(const Notice::Asked &asked);
    Result<std::vector<AskAnswerJob>> plan_history_ask(const Notice::Asked &asked);
};

// A start-over after the browser sign-in: a client for the store, the relay's reset to the
// store's new account key, the identity created when the store has none, this device
// published and signed in with two key packages, and the start-over mark removed. The first
// failing step ends it; the store is closed with the client.
Result<Client> start_over_after_login(store::Store store, std::string_view address,
                                      const login::Session &session, std::string_view identity);

// A restore's last stage after the browser sign-in: this device published with the session,
// connected, its key packages published, and "rejoin" asked for each room neither deleted nor
// left, one at a time in the order the rooms were added. A room refused as not open or not a
// member is queued as the error notice "rejoin for {} was refused: {}"; one its owner deleted is
// marked deleted; any other refusal ends it as "the room refused the rejoin for {}: {}".
Result<void> restore_after_login(Client &client, const login::Session &session);

} // namespace net
