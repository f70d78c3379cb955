/*
 * Links a new device to an account that another device already uses, talking to that device
 * through a pairing socket. NewDeviceLink::run drives it in a fixed order: a password handshake
 * yields a channel, the hello goes out, the account key comes back and is imported, a Client is
 * built on the same store, and "ready" is answered by "done". Handshake and sealed messages alike
 * travel as base64 inside "msg" frames, which the pair frame helpers write and read. With the
 * socket closed, the new client syncs once and, if "done" described a history,
 * take_transferred_history downloads and imports it.
 */
#include "core/net/new_device_link.h"

#include "core/files/file_tools.h"
#include "core/records/message.h"

#include "core/net/directory.h"
#include "core/net/fields.h"
#include "core/net/link_session.h"
#include "core/net/own_store.h"
#include "core/records/quoted.h"

namespace net {

namespace {

// A header value holds visible ASCII, spaces and tabs only.
bool fits_header(std::string_view value) {
    // Carriage return and line feed fall below 0x20 and are refused, so a value cannot start a
    // second header line. An "é" in UTF-8 (0xC3 0xA9) fails the upper bound. An empty value
    // passes.
    for (unsigned char c : value)
        if ((c < 0x20 && c != '\t') || c >= 0x7F)
            return false;
    return true;
}

// The view borrows the characters without copying them, so the string behind it must outlive every
// use of the result.
crypto::ByteView text_bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t *>(s.data()), s.size()};
}

// The field as 32 bytes from 64 hexadecimal digits.
Result<crypto::Secret> history_field(const json::Sorted &history, std::string_view name) {
    const auto &v = field(history, name);
    std::optional<Bytes> bytes;
    // The length is tested before decoding: 62 valid digits would give only 31 bytes, and they are
    // refused with the same error as a missing field or a non-string.
    if (v.is_string() && v.get_ref<const std::string &>().size() == 64)
        bytes = hex_decode(v.get_ref<const std::string &>());
    if (!bytes)
        return std::unexpected(
            Error::protocol("the history's " + std::string(name) + " is not 64 hex characters"));
    // The secret takes its copy before the decoded buffer is overwritten; the other order would
    // return 32 zero bytes.
    crypto::Secret out(bytes->begin(), bytes->end());
    std::fill(bytes->begin(), bytes->end(), 0);
    return out;
}

// "Some(\"x\")" for a text "t", "None" for a missing or other one.
std::string shown_kind(const json::Sorted &message) {
    const auto &t = field(message, "t");
    if (!t.is_string())
        return "None";
    return "Some(" + quoted::quote(t.get_ref<const std::string &>()) + ")";
}

} // namespace

NewDeviceLink NewDeviceLink::with(store::Store store, std::string_view server,
                                  login::Session session, std::string pairing,
                                  linking::Password password) {
    std::string base(server);
    while (!base.empty() && base.back() == '/')
        base.pop_back();
    return NewDeviceLink(std::move(store), std::move(base), std::move(session), std::move(pairing),
                         std::move(password));
}

// The code is checked before the link is built, so a malformed one returns a link error and no
// socket is opened. The pairing is the fixed word "code", which run puts both in the socket's
// address and in the handshake.
Result<NewDeviceLink> NewDeviceLink::with_code(store::Store store, std::string_view server,
                                               login::Session session, std::string_view code) {
    auto password = linking::Password::code(code);
    if (auto checked = password.check(); !checked)
        return std::unexpected(Error::link(checked.error()));
    return with(std::move(store), server, std::move(session), "code", std::move(password));
}

// Wraps the bytes as they are and encrypts nothing, so the caller seals first whatever must stay
// private. The bytes 01 02 03 travel as "AQID".
Result<void> send_pair_frame(PairSocket &socket, std::span<const std::uint8_t> bytes) {
    json::Sorted frame = json::Sorted::object();
    frame["t"] = "msg";
    frame["bytes"] = b64(bytes);
    return socket.send_text(json::write(frame));
}

// Only a timeout gets new wording; other errors pass through with their kind intact, which
// pairing_ended relies on to recognise a closed socket.
Result<json::Sorted> wait_for_pair_frame(PairSocket &socket, std::chrono::milliseconds limit) {
    auto frame = socket.next_frame(limit);
    if (!frame && frame.error().kind() == Error::Kind::Timeout)
        return std::unexpected(
            Error::timeout("the other device did not answer the pairing within 5 minutes"));
    return frame;
}

// Frames of another kind are skipped, not treated as errors. The limit applies to each frame, so
// every skipped one starts a new wait.
Result<Bytes> receive_pair_message(PairSocket &socket, std::chrono::milliseconds limit) {
    for (;;) {
        auto frame = wait_for_pair_frame(socket, limit);
        if (!frame)
            return std::unexpected(frame.error());
        if (field(*frame, "t") != "msg")
            continue;
        return frame_bytes(*frame, "bytes");
    }
}

// A wrong code is recognised only by the exact close text; any other wording ends up as a general
// refusal. Timeouts also become refusals here, so callers can no longer tell them apart by kind.
Error pairing_ended(const Error &e) {
    if (e.kind() == Error::Kind::Closed) {
        if (e.text() == "the code was wrong")
            return Error::link(linking::LinkError::wrong_code_or_tampered());
        return Error::refused("the linking ended: " + e.text());
    }
    return Error::refused("the linking ended: " + e.message());
}

// Every field is validated before the download starts, so a malformed description costs no
// transfer and leaves the store untouched. The key and hash are used only by the import, not by
// the download.
Result<void> Client::take_transferred_history(const json::Sorted &history) {
    const auto &id = field(history, "id");
    if (!id.is_string())
        return std::unexpected(Error::protocol("the history has no id"));
    auto key = history_field(history, "key");
    if (!key)
        return std::unexpected(key.error());
    auto sha256 = history_field(history, "sha256");
    if (!sha256)
        return std::unexpected(sha256.error());
    const auto &size = field(history, "size");
    // A negative or fractional size is refused here, so the conversion below cannot wrap or
    // truncate.
    if (!size.is_number_unsigned())
        return std::unexpected(Error::protocol("the history has no size"));
    const std::uint64_t plain_size = size.get<std::uint64_t>();

    // The fresh id keeps two transfers from sharing a path. The object must live until the import
    // has read the file.
    const TempFile temp = TempFile::make("quendal-blob-" + message::new_id() + ".tmp");
    if (auto got = download_sealed_blob(id.get<std::string>(), plain_size, temp.path()); !got) {
        if (got.error().kind() == Error::Kind::Refused && got.error().text() == "no such blob")
            return std::unexpected(Error::refused("the snapshot is no longer available"));
        return std::unexpected(got.error());
    }
    if (auto imported = import_sealed_snapshot(temp.path(), *key, *sha256, plain_size); !imported)
        return std::unexpected(imported.error());
    // Read after the import so that the list includes the rooms it brought. It holds whatever
    // rooms the store has by then, not just the imported ones.
    auto rooms = store_.rooms();
    if (!rooms)
        return std::unexpected(Error::store(rooms.error()));
    if (auto noted = store_.note_linked_history_rooms(*rooms); !noted)
        return std::unexpected(Error::store(noted.error()));
    return {};
}

// Consumes the link: the store is moved into the client, hence the && qualifier and no second run
// on the same object.
Result<Client> NewDeviceLink::run(std::string_view name) && {
    // 1-2: the name and the person.
    if (!device_name_fits(name))
        return std::unexpected(Error::link(linking::LinkError::message_error(
            "a device name is 1 to 64 characters, without control characters")));
    auto person = person_from_store(store_);
    if (!person)
        return std::unexpected(person.error());

    // 3-5: the pairing socket.
    auto ws = ws_base(server_);
    if (!ws)
        return std::unexpected(ws.error());
    PairSocketRequest req;
    req.url = *ws + "/pair?person=" + *person + "&pairing=" + pairing_;
    req.base = server_;
    // Checked before the bearer value is built; the error describes the problem without repeating
    // the token.
    if (!fits_header(session_.token))
        return std::unexpected(
            Error::protocol("the session does not fit an authorization header: the token holds "
                            "characters a header cannot carry"));
    req.bearer = session_.bearer();
    req.open = timing_.open;
    req.roots_pem = test_roots_;
    req.resolve = resolver_;
    auto opened = PairSocket::open(req);
    if (!opened)
        return std::unexpected(opened.error());
    PairSocket &socket = *opened;
    // Closes the socket on every early return. On the success path close runs twice, at the
    // explicit call and again here, so it has to tolerate a second call.
    struct Closer {
        PairSocket &s;
        ~Closer() { s.close(); }
    } closer{socket};

    // 6: "opened" first.
    auto first = wait_for_pair_frame(socket, timing_.frame);
    if (!first)
        return std::unexpected(pairing_ended(first.error()));
    if (field(*first, "t") != "opened")
        return std::unexpected(
            Error::protocol("the relay did not open the pairing: " + json::write(*first)));

    // 7-8: the exchange.
    auto hs = linking::Handshake::start(true, password_, text_bytes(pairing_));
    if (!hs)
        return std::unexpected(Error::link(hs.error()));
    if (auto sent = send_pair_frame(socket, hs->message()); !sent)
        return std::unexpected(sent.error());
    auto theirs = receive_pair_message(socket, timing_.frame);
    if (!theirs)
        return std::unexpected(pairing_ended(theirs.error()));
    // Finishing uses up the handshake, so its own message has to be sent before this point.
    auto finished = std::move(*hs).finish(*theirs);
    if (!finished)
        return std::unexpected(Error::link(finished.error()));
    linking::Channel channel = std::move(*finished);

    // 9-10: the hello.
    auto own = store_.identity();
    if (!own)
        return std::unexpected(Error::store(own.error()));
    // The outer result reports a store failure, while the inner optional is empty when no identity
    // was ever made.
    if (!*own)
        return std::unexpected(
            Error::message_error("this store has no identity; make one before linking"));
    json::Sorted hello = json::Sorted::object();
    hello["t"] = "hello";
    hello["identity"] = (*own)->first;
    hello["signatureKey"] = hex((*own)->second);
    hello["name"] = std::string(name);
    if (auto sent = send_pair_frame(socket, channel.seal(hello)); !sent)
        return std::unexpected(sent.error());

    // 11: approving, then the account key (or a refusal).
    json::Sorted account;
    // "approving" may arrive any number of times, and each one renews the wait. The loop ends only
    // with the account message or an error.
    for (;;) {
        auto bytes = receive_pair_message(socket, timing_.frame);
        if (!bytes)
            return std::unexpected(pairing_ended(bytes.error()));
        auto message = channel.open(*bytes);
        if (!message)
            return std::unexpected(Error::link(message.error()));
        const auto &t = field(*message, "t");
        if (t == "approving")
            continue;
        if (t == "account") {
            // t refers into this message, so it must not be read after the move.
            account = std::move(*message);
            break;
        }
        if (t == "no") {
            const auto &reason = field(*message, "reason");
            if (!reason.is_string())
                return std::unexpected(Error::protocol("the refusal has no reason"));
            return std::unexpected(
                Error::refused("the device in use refused: " + reason.get<std::string>()));
        }
        return std::unexpected(Error::protocol("the device in use sent " + shown_kind(*message) +
                                               " instead of the account key"));
    }

    // 12-13: the account key.
    const auto &key_text = field(account, "key");
    std::optional<Bytes> key;
    if (key_text.is_string())
        key = hex_decode(key_text.get_ref<const std::string &>());
    // Drops the key's hex text from the message. Decoding comes first because key_text can refer
    // to this same field.
    account["key"] = nullptr;
    if (!key)
        return std::unexpected(Error::protocol("the account key is not hex"));
    const crypto::Secret key_pair(key->begin(), key->end());
    std::fill(key->begin(), key->end(), 0);
    const auto &rooms = field(account, "rooms");
    // Tested before the import, so a malformed account message leaves no account key in the store.
    if (!rooms.is_number_unsigned())
        return std::unexpected(Error::protocol("the account message has no room count"));
    const std::uint64_t room_count = rooms.get<std::uint64_t>();
    // Must precede Client::make, which takes the store away from this object.
    if (auto imported = store_.import_account_key(key_pair); !imported)
        return std::unexpected(Error::store(imported.error()));

    // 14-16: this device's client, its key packages, "ready".
    auto made = Client::make(std::move(store_), server_, own_store_services());
    if (!made)
        return std::unexpected(made.error());
    Client client = std::move(*made);
    // These overrides are applied before connect so that they already hold for the first
    // connection.
    if (client_timing_)
        client.set_timing(*client_timing_);
    if (test_roots_)
        client.set_test_roots(*test_roots_);
    if (resolver_)
        client.set_resolver(resolver_);
    if (auto connected = client.connect(); !connected)
        return std::unexpected(connected.error());
    // Five more than the room count: 12 rooms lead to 17. They are published before "ready" is
    // sent, so the other device hears it only once they are up.
    if (auto published = client.publish_key_packages(room_count + 5); !published)
        return std::unexpected(published.error());
    json::Sorted ready = json::Sorted::object();
    ready["t"] = "ready";
    if (auto sent = send_pair_frame(socket, channel.seal(ready)); !sent)
        return std::unexpected(sent.error());

    // 17-18: "done", then the socket is closed.
    auto done_bytes = receive_pair_message(socket, timing_.frame);
    if (!done_bytes)
        return std::unexpected(done_bytes.error());
    auto done = channel.open(*done_bytes);
    if (!done)
        return std::unexpected(Error::link(done.error()));
    if (field(*done, "t") != "done")
        return std::unexpected(
            Error::protocol("the device in use sent " + json::write(*done) + " instead of done"));
    std::optional<json::Sorted> history;
    // An absent or null history means there is nothing to bring over, and linking still succeeds.
    if (const auto &h = field(*done, "history"); !h.is_null())
        history = h;
    socket.close();

    // 19-21: one sync pass, the history, the client.
    if (prepare_)
        prepare_(client);
    if (auto synced = client.sync_all(); !synced)
        return std::unexpected(synced.error());
    // By now the account key is imported and the other device has said "done", so a failure here
    // returns an error although the device is linked. The wording tells the user so.
    if (history)
        if (auto taken = client.take_transferred_history(*history); !taken)
            return std::unexpected(
                Error::refused("the history could not be brought over (this device is linked): " +
                               taken.error().message()));
    return client;
}

} // namespace net
