/*
 * Runs the existing device's side of linking a new one over a pairing at the relay. open_pairing()
 * starts a LinkSession, and repeated link_poll() calls carry it through joined, a sealed channel
 * and a checked hello, keeping the progress in the session. link_approve() then publishes the new
 * device's key, sends the account key, waits for "ready", adds the device to the rooms and hands
 * over the history. Pair events wait among the client's notices until wait_pair_or_end_within()
 * picks out those of this pairing and attempt. Outgoing messages all pass through
 * send_pair_bytes().
 */
#include "core/net/link_session.h"

#include "core/files/blobs.h"
#include "core/net/overload.h"

#include "core/net/directory.h"
#include "core/net/fields.h"
#include "core/net/net.h"
#include "core/records/utf8.h"
#include "core/records/vouch.h"

#include <chrono>

namespace net {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Rounds up, so 0.3 ms left becomes a wait of 1 ms; rounding down would give 0 and end the wait
// before its deadline. A deadline already past gives 0.
milliseconds left_until(Clock::time_point deadline) {
    auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? left : milliseconds(0);
}

// The checks of the new device's hello that refuse it: the reason to send back, or the
// checked hello. Store failures come back as errors without a refusal.
struct Refusal {
    std::string reason;
};
using HelloCheck = std::expected<std::variant<NewDeviceHello, Refusal>, Error>;

// Has three outcomes: the checked hello, a Refusal whose reason goes back to the new device, or an
// Error for a failure on this side. The hello's own shape and person are checked before the
// directory is asked, so a malformed hello costs no request.
HelloCheck check_hello(Client &client, const json::Sorted &hello, std::string_view own_person) {
    auto refuse = [](std::string reason) -> HelloCheck { return Refusal{std::move(reason)}; };
    // A hello that is not an object reads as null here and is refused like one of the wrong type.
    if (field(hello, "t") != "hello")
        return refuse("the new device did not send a hello");
    const auto &identity_v = field(hello, "identity");
    if (!identity_v.is_string())
        return refuse("the new device's hello has no identity");
    const std::string identity = identity_v.get<std::string>();
    const auto &key_v = field(hello, "signatureKey");
    std::optional<Bytes> key;
    if (key_v.is_string())
        key = hex_decode(key_v.get_ref<const std::string &>());
    // 64 hex digits decode to 32 bytes; a value that is missing, not hex or of another length is
    // refused here.
    if (!key || key->size() != 32)
        return refuse("the new device's signatureKey is not 64 hex characters");
    const auto &name_v = field(hello, "name");
    if (!name_v.is_string() || !device_name_fits(name_v.get_ref<const std::string &>()))
        return refuse("the new device's name is missing, longer than 64 characters, or has "
                      "control characters");
    auto person = person_of(identity);
    if (!person)
        return refuse("the new device's identity is not a person/device name");
    // With the own person "me", "me/phone" passes and "you/phone" is refused. person is a view
    // into identity, which must therefore stay alive to the end.
    if (*person != own_person)
        return refuse("the new device named an identity of another person's account");

    json::Sorted body = json::Sorted::object();
    body["identity"] = identity;
    auto reply = client.request("lookup", std::move(body));
    if (!reply)
        return refuse("the directory could not be asked about " + identity + ": " +
                      reply.error().message());
    NewDeviceHello checked{identity, *key, name_v.get<std::string>()};
    if (reply->err) {
        // This exact text means the name is still free. There is then no entry whose keys could be
        // compared, so the hello is accepted as it stands.
        if (*reply->err == "no such device")
            return checked;
        return refuse("the directory could not be asked about " + identity + ": " + *reply->err);
    }
    auto entry = directory_keys(reply->ok_value);
    if (!entry)
        return refuse("the directory answer for " + identity + " is missing a key");
    const std::string who(*person);
    auto pinned = client.store().person_account_key(who);
    if (!pinned)
        return std::unexpected(Error::store(pinned.error()));
    auto trusted = account_key_to_trust(*pinned, entry->account_key, who);
    if (!trusted) {
        auto now = now_ms();
        if (!now)
            return std::unexpected(now.error());
        // Records the pinned and the new key before refusing, so the change is not lost. **pinned
        // needs a stored key, so account_key_to_trust() may fail only when there is one.
        if (auto r = client.store().record_key_change(who, **pinned, entry->account_key, *now); !r)
            return std::unexpected(Error::store(r.error()));
        return refuse(trusted.error());
    }
    // The vouch is checked for the key in the directory entry, not for the one in the hello; the
    // two are compared only at the end.
    if (!vouch::verify_for(identity, *trusted, entry->signature_key, entry->vouch))
        return refuse("the vouch for " + identity + " does not check out with " + who +
                      "'s account key");
    auto nickname = client.store().person_nickname(who);
    if (!nickname)
        return std::unexpected(Error::store(nickname.error()));
    if (auto fits = nickname_to_trust(*nickname, entry->nickname); !fits)
        return refuse(fits.error());
    // Pinning has to wait until the account key, the vouch and the nickname have passed, or a
    // refused entry would leave its key in the store.
    if (auto r = client.store().pin_person_key(who, *trusted, entry->nickname); !r)
        return std::unexpected(Error::store(r.error()));
    // The same name with the same key is let through, so a device that is already in the directory
    // can link again; another key under that name is refused.
    if (entry->signature_key != *key)
        return refuse("a device of that name is already linked");
    return checked;
}

} // namespace

// Takes out the first notice of this pairing and attempt and leaves the others in their order, so
// notices for other purposes stay available.
std::optional<PairEvent> take_pair_event(std::deque<Notice> &notices, std::string_view pairing,
                                         std::string_view attempt) {
    for (auto it = notices.begin(); it != notices.end(); ++it) {
        const auto *pair = it->get<Notice::Pair>();
        if (!pair || pair->pairing != pairing || pair->attempt != attempt)
            continue;
        // Copied before the erase, because pair points into the element that goes away.
        PairEvent event = pair->event;
        notices.erase(it);
        return event;
    }
    return std::nullopt;
}

// Trimming serves only to reject a blank name. The limit counts the name as given, so 60 letters
// followed by 5 spaces make 65 and do not fit.
bool device_name_fits(std::string_view name) {
    return !utf8::trim(name).empty() && utf8::count(name) <= 64 && !utf8::has_control(name);
}

Result<LinkSession> Client::open_pairing(std::string_view pairing, linking::Password password) {
    // Checked before the request, so a password that is not valid opens no pairing at the relay.
    if (auto checked = password.check(); !checked)
        return std::unexpected(Error::link(checked.error()));
    json::Sorted body = json::Sorted::object();
    body["pairing"] = std::string(pairing);
    auto reply = request("pairOpen", std::move(body));
    if (!reply)
        return std::unexpected(reply.error());
    auto ok = reply->ok();
    if (!ok)
        return std::unexpected(ok.error());
    const auto &attempt = field(**ok, "attempt");
    if (!attempt.is_string())
        return std::unexpected(Error::protocol("the pairOpen answer has no attempt"));
    return LinkSession{std::nullopt,        std::string(pairing), attempt.get<std::string>(),
                       std::move(password), std::nullopt,         false};
}

// Carries both the plain handshake message and the sealed ones. A failed request keeps its own
// error, while an error in the relay's reply becomes a refusal.
Result<void> Client::send_pair_bytes(std::string_view pairing, std::string_view attempt,
                                     std::span<const std::uint8_t> bytes) {
    json::Sorted body = json::Sorted::object();
    body["pairing"] = std::string(pairing);
    body["attempt"] = std::string(attempt);
    body["bytes"] = b64(bytes);
    auto reply = request("pairSend", std::move(body));
    if (!reply)
        return std::unexpected(reply.error());
    if (reply->err)
        return std::unexpected(Error::refused(*reply->err));
    return {};
}

Result<void> Client::send_sealed(std::string_view pairing, std::string_view attempt,
                                 linking::Channel &channel, const json::Sorted &value) {
    auto sealed = channel.seal(value);
    return send_pair_bytes(pairing, attempt, sealed);
}

Result<void> Client::end_pairing(std::string_view pairing, std::string_view attempt) {
    json::Sorted body = json::Sorted::object();
    body["pairing"] = std::string(pairing);
    body["attempt"] = std::string(attempt);
    auto reply = request("pairEnd", std::move(body));
    if (!reply)
        return std::unexpected(reply.error());
    // A pairing that is already gone counts as ended, so ending it twice, or after the other side
    // did, is no error.
    if (reply->err && *reply->err != "no such pairing")
        return std::unexpected(Error::refused(*reply->err));
    return {};
}

Result<void> Client::link_end(const LinkSession &session) {
    return end_pairing(session.pairing, session.attempt);
}

// Tells the new device why, ends the pairing and returns the refusal for the caller to pass on.
// Both requests are best effort, so a failure in them does not hide the reason. Without a channel
// nothing can be sealed, and the pairing is just ended.
Error Client::refuse_pair(std::string_view pairing, std::string_view attempt,
                          linking::Channel *channel, std::string_view reason) {
    if (channel) {
        json::Sorted no = json::Sorted::object();
        no["t"] = "no";
        no["reason"] = std::string(reason);
        (void)send_sealed(pairing, attempt, *channel, no);
    }
    (void)end_pairing(pairing, attempt);
    return Error::refused(std::string(reason));
}

// Gives the next event of this pairing, nothing when the limit runs out, or an error once the
// connection is lost.
Result<std::optional<PairEvent>> Client::wait_pair_or_end_within(milliseconds limit,
                                                                 std::string_view pairing,
                                                                 std::string_view attempt) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        // Looked at first, so an event that has already arrived is delivered even if the
        // connection has died since or the limit is 0.
        if (auto event = take_pair_event(notices_, pairing, attempt))
            return event;
        if (auto live = require_connected(); !live) {
            (void)end_pairing(pairing, attempt);
            return std::unexpected(live.error());
        }
        // With a limit of 0 the wait ends here, without taking anything from the incoming channel.
        if (Clock::now() >= deadline)
            return std::nullopt;
        Incoming item;
        switch (incoming_->receive_for(item, left_until(deadline))) {
        case IncomingChannel::Status::Empty:
            return std::nullopt;
        case IncomingChannel::Status::Closed:
            mark_dead();
            (void)end_pairing(pairing, attempt);
            return std::unexpected(
                Error::message_error("the connection ended while linking; call reconnect"));
        case IncomingChannel::Status::Item:
            // The item may be for something else, so the loop goes back to the notices. The
            // deadline was fixed at the start, so unrelated traffic does not lengthen the wait.
            absorb(std::move(item));
            break;
        }
    }
}

// Returns the candidate once the hello is checked, nothing when the slice ran out, or an error.
// After an empty result the caller can call again with the same session, which resumes at the
// stage it had reached.
Result<std::optional<LinkCandidate>> Client::link_poll(LinkSession &s, milliseconds slice) {
    // Once the hello is in, further calls repeat the same candidate without waiting for events.
    if (s.hello)
        return LinkCandidate{s.hello->identity, s.hello->name};
    auto me = person();
    if (!me)
        return std::unexpected(me.error());
    // One deadline covers all the events handled in this call, so several stages can pass within a
    // single slice.
    const auto deadline = Clock::now() + slice;
    for (;;) {
        auto waited = wait_pair_or_end_within(left_until(deadline), s.pairing, s.attempt);
        if (!waited)
            return std::unexpected(waited.error());
        if (!*waited)
            return std::nullopt;
        auto &event = (*waited)->event;
        // The first event has to be Joined. After the two tests std::get needs Ended, so a further
        // kind of event would have to be handled before it.
        if (!s.joined) {
            if (std::holds_alternative<PairEvent::Joined>(event)) {
                s.joined = true;
                continue;
            }
            if (std::holds_alternative<PairEvent::Bytes>(event))
                return std::unexpected(Error::protocol("the new device sent bytes before joining"));
            return std::unexpected(
                Error::refused("the pairing ended before the new device joined: " +
                               std::get<PairEvent::Ended>(event).reason));
        }
        if (std::holds_alternative<PairEvent::Joined>(event))
            return std::unexpected(Error::protocol("the new device joined the pairing twice"));
        if (const auto *ended = std::get_if<PairEvent::Ended>(&event))
            return std::unexpected(Error::refused("the pairing ended: " + ended->reason));
        const auto &bytes = std::get<PairEvent::Bytes>(event).bytes;

        // The stage decides what the bytes mean: without a channel they are the handshake message,
        // with one they are the sealed hello.
        if (!s.channel) {
            // The new device's SPAKE2 message: answer with ours and finish.
            const std::string_view salt = s.pairing;
            // The pairing name serves as the salt, so the two devices must use the same one to
            // reach the same keys.
            auto hs = linking::Handshake::start(
                false, s.password,
                crypto::ByteView(reinterpret_cast<const std::uint8_t *>(salt.data()), salt.size()));
            if (!hs)
                return std::unexpected(Error::link(hs.error()));
            // Our message has to be read and sent first, because finish() is called on the moved
            // handshake.
            if (auto sent = send_pair_bytes(s.pairing, s.attempt, hs->message()); !sent)
                return std::unexpected(sent.error());
            auto channel = std::move(*hs).finish(bytes);
            if (!channel) {
                (void)end_pairing(s.pairing, s.attempt);
                return std::unexpected(Error::link(channel.error()));
            }
            s.channel.emplace(std::move(*channel));
            continue;
        }

        // The sealed hello.
        auto channel = std::move(*s.channel);
        s.channel.reset();
        auto opened = channel.open(bytes);
        // A wrong code does not stop a SPAKE2 exchange; it gives the two sides different keys,
        // which shows at the first sealed message. A sealed "no" would be unreadable there, so the
        // reason goes into pairEnd instead.
        if (!opened) {
            json::Sorted body = json::Sorted::object();
            body["pairing"] = s.pairing;
            body["attempt"] = s.attempt;
            body["reason"] = "wrong code";
            (void)request("pairEnd", std::move(body));
            return std::unexpected(Error::link(opened.error()));
        }
        auto checked = check_hello(*this, *opened, *me);
        if (!checked)
            return std::unexpected(checked.error());
        // The local channel is passed, since the session's own is empty at this point.
        if (auto *refusal = std::get_if<Refusal>(&*checked))
            return std::unexpected(refuse_pair(s.pairing, s.attempt, &channel, refusal->reason));
        // Channel and hello are set together, which is the state link_approve() asks for.
        s.channel.emplace(std::move(channel));
        s.hello = std::get<NewDeviceHello>(std::move(*checked));
        return LinkCandidate{s.hello->identity, s.hello->name};
    }
}

} // namespace net

namespace net {

namespace {

// The sealed history of the rooms (without the account key, which went over already), uploaded
// as a blob of kind "transfer": the "history" object of the done message. The temporary file
// goes however this ends.
Result<json::Sorted> upload_history(Client &client, const std::vector<std::string> &rooms) {
    // temp holds the file as well as the sealed details, so it has to live until the upload is
    // over.
    auto temp = client.seal_snapshot_to_temp(false, rooms);
    if (!temp)
        return std::unexpected(temp.error());
    const auto &sealed = temp->sealed;
    // The blob is announced with the size of the encrypted file, whereas "size" in the returned
    // object is the plain size.
    auto blob = client.start_blob("transfer", sealed.sha256, sealed.sealed_size);
    if (!blob)
        return std::unexpected(blob.error());
    if (auto put =
            client.put_encrypted(blob->url, blob->token, temp->file.path(), sealed.sealed_size);
        !put)
        return std::unexpected(put.error());
    json::Sorted history = json::Sorted::object();
    history["id"] = blob->id;
    // The key is not given to start_blob() or put_encrypted(); it travels in the done message,
    // which link_approve() seals.
    history["key"] = hex(sealed.key);
    history["sha256"] = hex(sealed.sha256);
    history["size"] = sealed.plain_size;
    return history;
}

} // namespace

// Works in a fixed order: announce, publish, send the account key, wait for "ready", add to rooms,
// send the history, end the pairing. A failure before the rooms stops the run at that point; what
// was published by then stays published.
Result<void> Client::link_approve(LinkSession s) {
    if (!s.hello || !s.channel)
        return std::unexpected(Error::message_error("call link_wait before link_approve"));
    auto &channel = *s.channel;
    const NewDeviceHello hello = *s.hello;

    json::Sorted approving = json::Sorted::object();
    approving["t"] = "approving";
    // This message also tests whether the new device can still be reached, before anything is
    // published that others could see.
    if (auto sent = send_sealed(s.pairing, s.attempt, channel, approving); !sent)
        return std::unexpected(Error::refused("the new device is gone; nothing was published (" +
                                              sent.error().message() + ")"));

    auto vouch = store_.vouch(hello.signature_key);
    if (!vouch)
        return std::unexpected(Error::store(vouch.error()));
    // The vouch is made over the key from the checked hello, and the same key is published with
    // it. vouched_keys_ takes the key only after publishing has worked.
    if (auto published = publish_device_for(hello.identity, hello.signature_key, *vouch);
        !published)
        return published;
    vouched_keys_[hello.identity] = hello.signature_key;

    auto key = store_.export_account_key();
    if (!key)
        return std::unexpected(Error::store(key.error()));
    auto rooms = store_.rooms();
    if (!rooms)
        return std::unexpected(Error::store(rooms.error()));
    json::Sorted account = json::Sorted::object();
    account["t"] = "account";
    account["key"] = hex(*key);
    // The number of rooms, not their names: three rooms are sent as 3.
    account["rooms"] = rooms->size();
    auto sent = send_sealed(s.pairing, s.attempt, channel, account);
    // The JSON object holding the account key is emptied before the result is looked at, so this
    // happens on failure too.
    account.clear();
    if (!sent)
        return sent;

    // Rooms are touched only after the new device has answered "ready".
    auto waited = wait_pair_or_end_within(s.ready_wait, s.pairing, s.attempt);
    if (!waited)
        return std::unexpected(waited.error());
    if (!*waited)
        return std::unexpected(
            Error::timeout("the other device did not finish linking within 5 minutes"));
    auto &event = (*waited)->event;
    if (std::holds_alternative<PairEvent::Joined>(event))
        return std::unexpected(Error::protocol("the new device joined the pairing twice"));
    if (const auto *ended = std::get_if<PairEvent::Ended>(&event))
        return std::unexpected(Error::refused("the pairing ended: " + ended->reason));
    auto ready = channel.open(std::get<PairEvent::Bytes>(event).bytes);
    if (!ready)
        return std::unexpected(Error::link(ready.error()));
    if (field(*ready, "t") != "ready")
        return std::unexpected(
            Error::protocol("the new device sent " + json::write(*ready) + " instead of ready"));

    std::vector<std::string> added, failures;
    // One failing room does not stop the others; its error is kept for the end.
    for (const auto &room : *rooms) {
        if (auto r = add(room, {hello.identity}); r)
            added.push_back(room);
        else
            failures.push_back(room + ": " + r.error().message());
    }

    json::Sorted done = json::Sorted::object();
    done["t"] = "done";
    // Counts the rooms that worked. If one of three fails, the account message said 3 and this one
    // says 2.
    done["rooms"] = added.size();
    // History is uploaded only for rooms the device was added to, and only if the store has
    // messages at all; otherwise the done message has no "history".
    if (!added.empty()) {
        auto any = store_.has_messages();
        if (!any)
            return std::unexpected(Error::store(any.error()));
        if (*any) {
            auto history = upload_history(*this, added);
            if (!history)
                return std::unexpected(history.error());
            done["history"] = std::move(*history);
        }
    }
    if (auto r = send_sealed(s.pairing, s.attempt, channel, done); !r)
        return r;
    if (auto r = end_pairing(s.pairing, s.attempt); !r)
        return r;
    // Reported only after the done message and the end of the pairing, so the device is linked and
    // has its other rooms even though the call returns an error. Two failures read "a: x; b: y".
    if (!failures.empty()) {
        std::string joined;
        for (const auto &f : failures)
            joined += (joined.empty() ? "" : "; ") + f;
        return std::unexpected(
            Error::refused("the new device was not added to every room: " + joined));
    }
    return {};
}

} // namespace net
