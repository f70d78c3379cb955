/*
 * Keeps one relay connection and turns what arrives on it into replies and queued notices. The
 * connection is opened in place by connect, or elsewhere from what open_request gives; either way
 * adopt takes in its channels, tasks and dead flag together. request sends a numbered frame and
 * reads the incoming channel itself until the reply comes, passing other frames to absorb, which
 * files them in notices_. The methods that peek at, take or drop notices drain the channel first
 * and then work on that queue. The own identity and the recording of draft outcomes go through
 * services_, which may be null.
 */
#include "core/net/net.h"

#include "core/net/fields.h"
#include "core/net/login.h"
#include "core/net/overload.h"
#include "core/records/agent.h"
#include "core/records/quoted.h"

#include <limits>
#include <variant>

namespace net {

namespace {

Error address_error(std::string_view address) {
    return Error::connection("the server address must start with http:// or https://, not " +
                             quoted::quote(address));
}

std::optional<std::string> opt_text(const json::Sorted &v, std::string_view key) {
    const auto &f = field(v, key);
    if (f.is_string())
        return f.get<std::string>();
    return std::nullopt;
}

// The sentence an error notice shows for a close.
std::string close_text(const Incoming::Closed &c) {
    return close_error(c.code, c.reason).message();
}
} // namespace

// ---- addresses ----

Result<std::string> server_base(std::string_view address) {
    while (!address.empty() && address.back() == '/')
        address.remove_suffix(1);
    if (!(address.size() >= 7 && address.starts_with("http://")) &&
        !(address.size() >= 8 && address.starts_with("https://")))
        return std::unexpected(address_error(address));
    return std::string(address);
}

Result<std::string> ws_base(std::string_view base) {
    if (base.size() >= 8 && base.starts_with("https://"))
        return "wss://" + std::string(base.substr(8));
    if (base.size() >= 7 && base.starts_with("http://"))
        return "ws://" + std::string(base.substr(7));
    return std::unexpected(address_error(base));
}

// ---- replies ----

Reply Reply::from_value(json::Sorted value) {
    Reply r;
    if (auto id = field_u64(value, "id"))
        r.id = *id;
    r.ok_value = field(value, "ok");
    r.err = opt_text(value, "err");
    r.refused = opt_text(value, "refused");
    r.room_epoch = opt_text(value, "roomEpoch");
    r.room_group = opt_text(value, "roomGroup");
    if (auto ms = opt_field_ms(value, "retryAfter"); ms)
        r.retry_after = *ms;
    if (r.refused)
        if (auto seq = field_u64(value, "seq"))
            r.logged_at = *seq;
    return r;
}

// The pointer goes to this Reply's own ok_value, so the Reply must outlive its use. Only "err"
// makes this fail: a reply with "refused" passes, and a caller that cares must look at `refused`
// itself.
Result<const json::Sorted *> Reply::ok() const {
    if (err)
        return std::unexpected(Error::refused(*err));
    return &ok_value;
}

// ---- making and ending ----

Client::Client(store::Store store, std::string base, HttpClient http,
               std::unique_ptr<StoreServices> services)
    : store_(std::move(store)), base_(std::move(base)), http_(std::move(http)),
      services_(std::move(services)) {}

Client::Client(Client &&) noexcept = default;
Client &Client::operator=(Client &&) noexcept = default;

Client::~Client() {
    disconnect();
}

Result<Client> Client::make(store::Store store, std::string_view address,
                            std::unique_ptr<StoreServices> services) {
    auto base = server_base(address);
    if (!base)
        return std::unexpected(base.error());
    auto http = login::http_client();
    if (!http)
        return std::unexpected(http.error());
    return Client(std::move(store), std::move(*base), std::move(*http), std::move(services));
}

// The client is left without its store, so it should only be destroyed or assigned to afterwards.
// The destructor's own disconnect then finds the channels already gone.
store::Store Client::into_store() && {
    disconnect();
    notices_.clear();
    return std::move(store_);
}

// ---- connection state ----

void Client::disconnect() {
    // May be called repeatedly, as each channel is closed only if it is there. The channels are
    // shared, so they are closed explicitly: a reset alone would leave them open for another
    // holder. Notices already queued stay, but items not yet drained can no longer be read by the
    // client.
    confirmed_.clear();
    if (outgoing_)
        outgoing_->close_sender();
    outgoing_.reset();
    if (incoming_)
        incoming_->close_receiver();
    incoming_.reset();
    dead_.reset();
    tasks_.stop();
}

bool Client::is_dead() const {
    return !outgoing_ || (dead_ && dead_->load());
}

// Only the flag changes. The channels and tasks stay until disconnect, so items already waiting
// can still be drained.
void Client::mark_dead() {
    if (dead_)
        dead_->exchange(true);
}

Result<void> Client::require_connected() const {
    if (!outgoing_)
        return std::unexpected(Error::message_error("not connected; call connect first"));
    if (dead_ && dead_->load())
        return std::unexpected(Error::message_error("the connection is dead; call reconnect"));
    return {};
}

std::string Client::ws_url(std::string_view identity) const {
    // The base came from server_base, so it has a scheme ws_base knows.
    return ws_base(base_).value_or(base_) + "/connect?identity=" + std::string(identity);
}

Result<void> Client::connect() {
    // The old connection ends before the identity is checked, so a failed connect leaves the
    // client disconnected. On the open_request path the old connection stays until adopt is given
    // a finished new one.
    disconnect();
    settings_read_ = false;

    auto id = identity();
    if (!id)
        return std::unexpected(id.error());
    OpenRequest req = request_for(*id);
    req.prove =
        [this](
            std::span<const std::uint8_t> nonce) -> store::Result<std::pair<std::string, Bytes>> {
        return services_->connect_proof(store_, nonce);
    };
    auto live = open_connection(req);
    if (!live)
        return std::unexpected(live.error());
    adopt(std::move(*live));
    return {};
}

// Leaves `prove` unset: connect and open_request each add their own.
OpenRequest Client::request_for(const std::string &id) const {
    OpenRequest req;
    req.base = base_;
    req.url = ws_url(id);
    req.timing = timing_;
    req.roots_pem = test_roots_;
    req.resolve = resolver_;
    return req;
}

Result<OpenRequest> Client::open_request() {
    auto id = identity();
    if (!id)
        return std::unexpected(id.error());
    auto reader = store_.open_reader();
    if (!reader)
        return std::unexpected(Error::store(reader.error()));
    OpenRequest req = request_for(*id);
    // The proof holds a reading store and a share of services_ instead of the client, so it does
    // not touch the client while the open runs elsewhere. The shared_ptr keeps the lambda
    // copyable, which std::function requires.
    auto reading = std::make_shared<store::Store>(std::move(*reader));
    req.prove =
        [services = services_, reading](
            std::span<const std::uint8_t> nonce) -> store::Result<std::pair<std::string, Bytes>> {
        return services->connect_proof(*reading, nonce);
    };
    return req;
}

void Client::adopt(Live live) {
    // Must run before the new parts are stored, or it would close them and stop their tasks.
    // Coming from connect it is a second call, with nothing left to end.
    disconnect();
    settings_read_ = false;
    // Resets made while this device was away were not pushed to it: the first pass checks.
    key_reset_ok_.reset();
    key_reset_failed_.reset();
    tasks_.push(std::move(live.tasks));
    outgoing_ = std::move(live.outgoing);
    incoming_ = std::move(live.incoming);
    dead_ = std::move(live.dead);
}

// ---- requests ----

Result<Reply> Client::request(std::string_view op, json::Sorted body) {
    return request(op, std::move(body), std::nullopt);
}

Result<Reply> Client::request(std::string_view op, json::Sorted body,
                              std::optional<std::chrono::steady_clock::time_point> until) {
    if (auto ok = require_connected(); !ok)
        return std::unexpected(ok.error());
    // A null body stands for no fields; arrays and scalars are refused before an id is used up.
    if (body.is_null())
        body = json::Sorted::object();
    if (!body.is_object())
        return std::unexpected(Error::message_error("a request body must be a JSON object"));
    // The id skips 0 on wrap-around, because Reply::id is 0 for a reply that carries none.
    if (++counter_ == 0)
        counter_ = 1;
    const std::uint64_t n = counter_;
    // Written over the caller's fields, so a "t" or "id" already in the body is replaced.
    body["t"] = std::string(op);
    body["id"] = n;
    // No read transaction stays open while the answer is awaited.
    store_.conn().end_reads();
    if (auto sent = send_text(json::write(body)); !sent)
        return std::unexpected(sent.error());

    using Clock = std::chrono::steady_clock;
    const auto limit = Clock::now() + timing_.request;
    // `until` can only shorten the wait: with a limit of 30 s, an `until` 5 s away becomes the
    // deadline, and one 40 s away is ignored.
    const bool cut = until && *until < limit;
    const auto deadline = cut ? *until : limit;
    // A time-out does not mark the connection dead. The reply may still come; the next request has
    // another id and passes it to absorb.
    auto timed_out = [&] {
        return Error::timeout("the server did not answer " + std::string(op) +
                              (cut ? " in time" : " within 30 s"));
    };
    auto ended = [&] {
        mark_dead();
        return Error::message_error("the connection ended; call reconnect");
    };
    // Each round measures the time left anew, so a stream of unrelated frames cannot push the
    // deadline back.
    for (;;) {
        auto now = Clock::now();
        if (now >= deadline)
            return std::unexpected(timed_out());
        if (!incoming_)
            return std::unexpected(ended());
        Incoming item;
        // Rounded up: 0.4 ms left waits 1 ms, where rounding down would give 0 and spin until the
        // deadline.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
        auto status = incoming_->receive_for(item, left);
        if (status == IncomingChannel::Status::Empty)
            continue;
        if (status == IncomingChannel::Status::Closed)
            return std::unexpected(ended());
        if (auto *f = std::get_if<Incoming::Frame>(&item.v)) {
            const auto &t = field(f->value, "t");
            auto id = field_u64(f->value, "id");
            // The string test must come first, as get_ref throws on a value of another type.
            if (t.is_string() && t.get_ref<const std::string &>() == "re" && id && *id == n)
                return Reply::from_value(std::move(f->value));
            // Frames pushed ahead of the reply are queued in arrival order instead of being lost.
            absorb(std::move(item));
            continue;
        }
        // A close or socket failure goes to the caller as the error of this request; absorb would
        // queue it as an error notice instead.
        if (auto *c = std::get_if<Incoming::Closed>(&item.v)) {
            mark_dead(); // as absorb does: a closed connection is dead
            return std::unexpected(close_error(c->code, c->reason));
        }
        if (auto *s = std::get_if<Incoming::SocketFailed>(&item.v)) {
            mark_dead();
            return std::unexpected(Error::connection(s->message));
        }
        // Incoming::Ended is the kind left over here.
        return std::unexpected(ended());
    }
}

Result<void> Client::send_text(std::string text) {
    if (auto ok = require_connected(); !ok)
        return std::unexpected(ok.error());
    if (!outgoing_->send(std::move(text)))
        return std::unexpected(Error::message_error("the connection is dead; call reconnect"));
    return {};
}

// ---- notices ----

void Client::absorb(Incoming item) {
    // A frame that notice() cannot read becomes an error notice and the connection stays up. A
    // close or socket failure marks it dead and queues the text, while Ended only marks it dead.
    std::visit(Overload{
                   [&](Incoming::Closed &c) {
                       mark_dead();
                       notices_.push_back({Notice::Error{close_text(c)}});
                   },
                   [&](Incoming::SocketFailed &s) {
                       mark_dead();
                       notices_.push_back({Notice::Error{std::move(s.message)}});
                   },
                   [&](Incoming::Ended &) { mark_dead(); },
                   [&](Incoming::Frame &f) {
                       auto n = notice(f.value);
                       if (!n) {
                           notices_.push_back(
                               {Notice::Error{Error::protocol(n.error()).message()}});
                           return;
                       }
                       // Recorded before the push, since `gone` points into *n, which is moved
                       // away next. If recording fails, its error is therefore queued ahead of the
                       // notice itself.
                       if (auto *gone = n->get<Notice::DraftGone>())
                           record_draft_gone(*gone);
                       notices_.push_back(std::move(*n));
                   },
               },
               item.v);
}

// Reports nothing to absorb directly: a clock, missing services or store failure is gathered in
// `recorded` and becomes one error notice. A notice that says neither outcome is ignored, and one
// that says both counts as discarded, which is tested first.
void Client::record_draft_gone(const Notice::DraftGone &gone) {
    if (!gone.discarded && !gone.posted)
        return;
    store::Result<void> recorded;
    if (auto at = now_ms(); !at) {
        recorded = std::unexpected(store::StoreError::db(at.error().message()));
    } else if (!services_) {
        recorded = std::unexpected(store::StoreError::db("this store keeps no drafts"));
    } else if (gone.discarded) {
        recorded = services_->record_draft_discarded(store_, gone.draft, false, *at);
    } else {
        recorded = services_->record_draft_post(store_, gone.draft, *gone.posted, false, *at);
    }
    if (!recorded)
        notices_.push_back(
            {Notice::Error{"what became of draft " + gone.draft +
                           " could not be recorded: " + recorded.error().message()}});
}

// Stops at the first result that is not an item, whether the channel is empty or closed.
void Client::drain_incoming() {
    while (incoming_) {
        Incoming item;
        if (incoming_->try_receive(item) != IncomingChannel::Status::Item)
            return;
        absorb(std::move(item));
    }
}

// Leaves the queue as it is, so the notices still have to be taken. A key reset counts too; pair,
// draft and error notices alone give false.
bool Client::peek_notices() {
    drain_incoming();
    for (const auto &n : notices_)
        if (n.is<Notice::New>() || n.is<Notice::Removals>() || n.is<Notice::Welcome>() ||
            n.is<Notice::Rejoin>() || n.is<Notice::Settings>() || n.is<Notice::KeyReset>())
            return true;
    return false;
}

// Splits the queue in one walk, so taken and kept notices both keep their arrival order. The walk
// moves every notice out, so notices_ has to be replaced by `kept` before anything reads it again.
std::vector<Notice> Client::take_app_notices() {
    drain_incoming();
    std::vector<Notice> taken;
    std::deque<Notice> kept;
    for (auto &n : notices_) {
        if (n.is<Notice::Draft>() || n.is<Notice::DraftGone>() || n.is<Notice::Work>() ||
            n.is<Notice::Deleted>())
            taken.push_back(std::move(n));
        else
            kept.push_back(std::move(n));
    }
    notices_ = std::move(kept);
    return taken;
}

void Client::drop_pair_notices_except(std::string_view pairing, std::string_view attempt) {
    drain_incoming();
    // A pair notice stays only if both parts match: for pairing "p" and attempt "2", the notice
    // ("p", "1") is dropped. `pair` is null for other notices, which stay.
    std::erase_if(notices_, [&](const Notice &n) {
        const auto *pair = n.get<Notice::Pair>();
        return pair && (pair->pairing != pairing || pair->attempt != attempt);
    });
}

std::vector<std::string> Client::take_error_notices() {
    drain_incoming();
    std::vector<std::string> taken;
    std::deque<Notice> kept;
    for (auto &n : notices_) {
        if (auto *e = std::get_if<Notice::Error>(&n.v))
            taken.push_back(std::move(e->message));
        else
            kept.push_back(std::move(n));
    }
    notices_ = std::move(kept);
    return taken;
}

// ---- own identity ----

Result<std::string> Client::identity() {
    // A store failure and a missing identity are told apart: the first fails `id`, the second
    // leaves its optional empty. Missing services give the same error as a missing identity, so
    // connect and open_request may use services_ once this has succeeded.
    auto none = [] {
        return Error::message_error("this store has no identity yet; make one before connecting");
    };
    if (!services_)
        return std::unexpected(none());
    auto id = services_->identity(store_);
    if (!id)
        return std::unexpected(Error::store(id.error()));
    if (!*id)
        return std::unexpected(none());
    return std::move(**id);
}

Result<std::string> Client::person() {
    auto id = identity();
    if (!id)
        return std::unexpected(id.error());
    auto p = person_of(*id);
    if (!p)
        return std::unexpected(p.error());
    return std::string(*p);
}

Result<bool> Client::own_is_agent() {
    auto id = identity();
    if (!id)
        return std::unexpected(id.error());
    return rooms::is_agent_identity(*id);
}

// An absent room name falls through to the account's name, but a store failure ends the look-up at
// once, without trying the account.
Result<std::optional<std::string>> Client::name_for_room(std::string_view room) {
    auto own = store_.own_room_display_name(room);
    if (!own)
        return std::unexpected(Error::store(own.error()));
    if (*own)
        return std::move(*own);
    auto account = store_.own_display_name();
    if (!account)
        return std::unexpected(Error::store(account.error()));
    return std::move(*account);
}

// A room without stored roles gives false, not an error, so false does not prove that the room has
// an owner.
Result<bool> Client::is_private_room(std::string_view room) {
    auto roles = store::roles_in(store_.conn(), room);
    if (!roles)
        return std::unexpected(Error::store(roles.error()));
    return *roles && (*roles)->roles.owner.empty();
}

// ---- key-package top-up times ----

bool Client::key_packages_due() const {
    if (!top_up_ok_ && !top_up_failed_)
        return true;
    // A failure counts like a success, so a failed top-up is not due again for an hour either. The
    // last branch is reached only with the failure time set, because of the return above.
    Instant last = top_up_ok_ && top_up_failed_ ? std::max(*top_up_ok_, *top_up_failed_)
                   : top_up_ok_                 ? *top_up_ok_
                                                : *top_up_failed_;
    auto elapsed = std::chrono::steady_clock::now() - last;
    // Compared in whole seconds: 3599.9 s floors to 3599 and is not due, 3600 s is.
    return std::chrono::floor<std::chrono::seconds>(elapsed) >= std::chrono::seconds(3600);
}

// Each outcome has its own time and leaves the other alone; key_packages_due picks the later.
void Client::note_key_package_top_up(bool ok, Instant at) {
    (ok ? top_up_ok_ : top_up_failed_) = at;
}

} // namespace net
