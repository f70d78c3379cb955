/*
 * Encodes and decodes the MLS message structures, and turns signed content into wire messages and
 * back. Outgoing content goes through sign_content and then protect_public or protect_private; for
 * a commit the caller fills in the confirmation tag between the two, because the membership tag
 * and the encrypted plaintext both include it. Incoming messages are decoded, unprotected into an
 * AuthenticatedContent and then passed to verify_content. Nothing is kept between calls here, but
 * the private path changes the SecretTree it is given, so key use advances there.
 */
#include "mls/framing.h"

#include <algorithm>
#include <string>

namespace mls {

// The type is derived from the variant, not stored, so the two cannot disagree. The order of the
// alternatives must match ContentType: a Proposal has index 1, which gives 2, the value of
// ContentType::proposal.
ContentType FramedContent::content_type() const {
    return static_cast<ContentType>(content.index() + 1);
}

// The same scheme as content_type(): Welcome has index 2 and gives 3, which is
// wire_format::welcome. Reordering the variant's alternatives would change the bytes sent.
WireFormat MLSMessage::wire_format() const {
    return static_cast<WireFormat>(message.index() + 1);
}

namespace {

bool has_membership_tag(const Sender &sender) {
    return sender.sender_type == SenderType::member;
}

// Signers already in the group, and a joiner making an external commit, bind their signature to
// the group context. For the other two sender types write_tbs leaves the context out.
bool signs_group_context(const Sender &sender) {
    return sender.sender_type == SenderType::member ||
           sender.sender_type == SenderType::new_member_commit;
}

// The body selected by the content type, without the type itself.
void write_content_body(Writer &w, const std::variant<Bytes, Proposal, Commit> &content) {
    std::visit([&](const auto &c) { write(w, c); }, content);
}

// emplace switches the variant before reading, so content_type() already matches the type while
// the body is decoded. On an error the content is left partly filled and should be dropped.
Result<void> read_content_body(Reader &r, std::variant<Bytes, Proposal, Commit> &content,
                               ContentType type) {
    switch (type) {
    case ContentType::application:
        return read(r, content.emplace<Bytes>());
    case ContentType::proposal:
        return read(r, content.emplace<Proposal>());
    case ContentType::commit:
        return read(r, content.emplace<Commit>());
    }
    // Values from read_content_type do not get here, but a PrivateMessage built in code could hold
    // a number outside the enumeration.
    return fail(Error::Kind::UnknownValue, "content type");
}

Result<ContentType> read_content_type(Reader &r) {
    ContentType type{};
    MLS_TRY(read_enum(r, type, ContentType::application, ContentType::commit, "content type"));
    return type;
}

} // namespace

// ---- codec ----

void write(Writer &w, const Sender &v) {
    w.u8(static_cast<std::uint8_t>(v.sender_type));
    if (v.sender_type == SenderType::member || v.sender_type == SenderType::external)
        w.u32(v.index);
}

Result<void> read(Reader &r, Sender &v) {
    MLS_TRY(read_enum(r, v.sender_type, SenderType::member, SenderType::new_member_commit,
                      "sender type"));
    // The other sender types carry no index on the wire. Resetting it keeps a reused object from
    // holding an old index, which the defaulted comparison would see.
    v.index = 0;
    if (v.sender_type == SenderType::member || v.sender_type == SenderType::external)
        MLS_TRY(read(r, v.index));
    return {};
}

void write(Writer &w, const FramedContent &v) {
    write(w, v.group_id);
    write(w, v.epoch);
    write(w, v.sender);
    write(w, v.authenticated_data);
    w.u8(static_cast<std::uint8_t>(v.content_type()));
    write_content_body(w, v.content);
}

Result<void> read(Reader &r, FramedContent &v) {
    MLS_TRY(read(r, v.group_id));
    MLS_TRY(read(r, v.epoch));
    MLS_TRY(read(r, v.sender));
    MLS_TRY(read(r, v.authenticated_data));
    MLS_TRY_ASSIGN(ContentType type, read_content_type(r));
    return read_content_body(r, v.content, type);
}

void write(Writer &w, const FramedContentAuthData &v, ContentType type) {
    write(w, v.signature);
    // The tag has no presence byte, so reader and writer must agree on the content type
    // beforehand.
    if (type == ContentType::commit)
        write(w, v.confirmation_tag);
}

Result<void> read(Reader &r, FramedContentAuthData &v, ContentType type) {
    MLS_TRY(read(r, v.signature));
    // Clears what a reused object may hold, so that content other than a commit ends up with an
    // empty tag.
    v.confirmation_tag.clear();
    if (type == ContentType::commit)
        MLS_TRY(read(r, v.confirmation_tag));
    return {};
}

void write(Writer &w, const AuthenticatedContent &v) {
    write(w, v.wire_format);
    write(w, v.content);
    write(w, v.auth, v.content.content_type());
}

Result<void> read(Reader &r, AuthenticatedContent &v) {
    MLS_TRY(read(r, v.wire_format));
    MLS_TRY(read(r, v.content));
    // The content must be read first, because its type decides whether a confirmation tag follows
    // the signature.
    return read(r, v.auth, v.content.content_type());
}

// The wire format is not part of this encoding. MLSMessage writes it in front, and
// unprotect_public puts it back.
void write(Writer &w, const PublicMessage &v) {
    write(w, v.content);
    write(w, v.auth, v.content.content_type());
    if (has_membership_tag(v.content.sender))
        write(w, v.membership_tag);
}

Result<void> read(Reader &r, PublicMessage &v) {
    MLS_TRY(read(r, v.content));
    MLS_TRY(read(r, v.auth, v.content.content_type()));
    v.membership_tag.clear();
    if (has_membership_tag(v.content.sender))
        MLS_TRY(read(r, v.membership_tag));
    return {};
}

void write(Writer &w, const PrivateMessage &v) {
    write(w, v.group_id);
    write(w, v.epoch);
    w.u8(static_cast<std::uint8_t>(v.content_type));
    write(w, v.authenticated_data);
    write(w, v.encrypted_sender_data);
    write(w, v.ciphertext);
}

Result<void> read(Reader &r, PrivateMessage &v) {
    MLS_TRY(read(r, v.group_id));
    MLS_TRY(read(r, v.epoch));
    MLS_TRY_ASSIGN(v.content_type, read_content_type(r));
    MLS_TRY(read(r, v.authenticated_data));
    MLS_TRY(read(r, v.encrypted_sender_data));
    return read(r, v.ciphertext);
}

void write(Writer &w, const SenderData &v) {
    w.u32(v.leaf_index);
    w.u32(v.generation);
    // The guard has a fixed size and no length prefix, so the whole structure takes 4 + 4 + 4 = 12
    // bytes.
    w.raw(v.reuse_guard);
}

Result<void> read(Reader &r, SenderData &v) {
    MLS_TRY(read(r, v.leaf_index));
    MLS_TRY(read(r, v.generation));
    // Asking for exactly 4 bytes makes the copy below fit the array; shorter input returns an
    // error before it.
    MLS_TRY_ASSIGN(Bytes guard, r.raw(4));
    std::copy(guard.begin(), guard.end(), v.reuse_guard.begin());
    return {};
}

void write(Writer &w, const MLSMessage &v) {
    write(w, v.version);
    write(w, v.wire_format());
    std::visit([&](const auto &m) { write(w, m); }, v.message);
}

Result<void> read(Reader &r, MLSMessage &v) {
    MLS_TRY(read(r, v.version));
    // The version is checked before the wire format is read, since the layout of what follows is
    // known only for mls10.
    if (v.version != mls10)
        return fail(Error::Kind::UnknownValue, "protocol version " + std::to_string(v.version));
    WireFormat format = 0;
    MLS_TRY(read(r, format));
    switch (format) {
    case wire_format::public_message:
        return read(r, v.message.emplace<PublicMessage>());
    case wire_format::private_message:
        return read(r, v.message.emplace<PrivateMessage>());
    case wire_format::welcome:
        return read(r, v.message.emplace<Welcome>());
    case wire_format::group_info:
        return read(r, v.message.emplace<GroupInfo>());
    case wire_format::key_package:
        return read(r, v.message.emplace<KeyPackage>());
    default:
        return fail(Error::Kind::UnknownValue, "wire format " + std::to_string(format));
    }
}

// ---- signatures and tags ----

namespace {

// The common start of the signed bytes and of the membership tag input. Because the wire format is
// included, a signature made for a PublicMessage does not verify for a PrivateMessage with the
// same content.
void write_tbs(Writer &w, WireFormat wire_format, const FramedContent &content,
               const GroupContext &context) {
    w.u16(mls10);
    w.u16(wire_format);
    write(w, content);
    if (signs_group_context(content.sender))
        write(w, context);
}

} // namespace

Result<Bytes> framed_content_tbs(WireFormat wire_format, const FramedContent &content,
                                 const GroupContext &context) {
    Writer w;
    write_tbs(w, wire_format, content, context);
    return std::move(w).take();
}

Result<AuthenticatedContent> sign_content(const Suite &suite, WireFormat wire_format,
                                          FramedContent content, ByteView signature_private,
                                          const GroupContext &context) {
    // The bytes to sign must be built before the content is moved into the result below.
    MLS_TRY_ASSIGN(Bytes tbs, framed_content_tbs(wire_format, content, context));
    AuthenticatedContent out{wire_format, std::move(content), {}};
    MLS_TRY_ASSIGN(out.auth.signature,
                   suite.sign_with_label(signature_private, "FramedContentTBS", tbs));
    return out;
}

// The context must be that of the epoch in which the content was signed. With another one, the
// signature of a member or new_member_commit sender fails.
Result<void> verify_content(const Suite &suite, const AuthenticatedContent &content,
                            ByteView signature_public, const GroupContext &context) {
    MLS_TRY_ASSIGN(Bytes tbs, framed_content_tbs(content.wire_format, content.content, context));
    return suite.verify_with_label(signature_public, "FramedContentTBS", tbs,
                                   content.auth.signature);
}

Result<Bytes> membership_tag(const Suite &suite, const AuthenticatedContent &content,
                             ByteView membership_key, const GroupContext &context) {
    Writer w;
    write_tbs(w, content.wire_format, content.content, context);
    // The MAC input is the signed bytes followed by the auth data, so the signature and, for a
    // commit, the confirmation tag must be in place before this is called.
    write(w, content.auth, content.content.content_type());
    MLS_TRY_ASSIGN(Bytes tbm, std::move(w).take());
    return suite.mac(membership_key, tbm);
}

Result<HashReference> proposal_ref(const Suite &suite, const AuthenticatedContent &content) {
    if (content.content.content_type() != ContentType::proposal)
        return fail(Error::Kind::InvalidContent, "only proposals have references");
    // The reference covers the wire format, the content and the signature, not just the proposal
    // body.
    MLS_TRY_ASSIGN(Bytes encoded, encode(content));
    return suite.make_proposal_ref(encoded);
}

// ---- PublicMessage ----

Result<PublicMessage> protect_public(const Suite &suite, const AuthenticatedContent &content,
                                     ByteView membership_key, const GroupContext &context) {
    if (content.wire_format != wire_format::public_message)
        return fail(Error::Kind::InvalidContent, "content signed for another wire format");
    if (content.content.content_type() == ContentType::application)
        return fail(Error::Kind::InvalidContent, "application data in a PublicMessage");
    PublicMessage out{content.content, content.auth, {}};
    if (has_membership_tag(content.content.sender)) {
        MLS_TRY_ASSIGN(out.membership_tag, membership_tag(suite, content, membership_key, context));
    }
    return out;
}

Result<AuthenticatedContent> unprotect_public(const Suite &suite, const PublicMessage &message,
                                              ByteView membership_key,
                                              const GroupContext &context) {
    if (message.content.content_type() == ContentType::application)
        return fail(Error::Kind::InvalidContent, "application data in a PublicMessage");
    // The tag was computed over the wire format too, so it has to be restored before
    // membership_tag runs.
    AuthenticatedContent out{wire_format::public_message, message.content, message.auth};
    // Senders outside the group do not have the membership key, so nothing is checked for them
    // here and verify_content is their only authentication.
    if (has_membership_tag(message.content.sender)) {
        MLS_TRY_ASSIGN(Bytes tag, membership_tag(suite, out, membership_key, context));
        if (!crypto::equal(tag, message.membership_tag))
            return fail(Error::Kind::BadMac, "membership tag");
    }
    return out;
}

// ---- PrivateMessage ----

namespace {

RatchetKind ratchet_for(ContentType type) {
    return type == ContentType::application ? RatchetKind::application : RatchetKind::handshake;
}

Result<Bytes> content_aad(const PrivateMessage &m) {
    Writer w;
    write(w, m.group_id);
    write(w, m.epoch);
    w.u8(static_cast<std::uint8_t>(m.content_type));
    write(w, m.authenticated_data);
    return std::move(w).take();
}

// Leaves out authenticated_data, unlike content_aad; that field is bound by the content encryption
// instead.
Result<Bytes> sender_data_aad(const PrivateMessage &m) {
    Writer w;
    write(w, m.group_id);
    write(w, m.epoch);
    w.u8(static_cast<std::uint8_t>(m.content_type));
    return std::move(w).take();
}

// XORs the guard into the first four bytes, so a nonce starting 10 20 30 40 (hex) with guard 01 02
// 03 04 starts 11 22 33 44. The nonce must have at least four bytes.
Bytes guarded_nonce(const Secret &nonce, const std::array<std::uint8_t, 4> &guard) {
    Bytes out(nonce.begin(), nonce.end());
    for (std::size_t i = 0; i < guard.size(); ++i)
        out[i] ^= guard[i];
    return out;
}

} // namespace

Result<PrivateMessage> protect_private(const Suite &suite, const AuthenticatedContent &content,
                                       SecretTree &tree, ByteView sender_data_secret,
                                       std::size_t padding,
                                       std::optional<std::array<std::uint8_t, 4>> reuse_guard) {
    if (content.wire_format != wire_format::private_message)
        return fail(Error::Kind::InvalidContent, "content signed for another wire format");
    const FramedContent &framed = content.content;
    if (framed.sender.sender_type != SenderType::member)
        return fail(Error::Kind::InvalidSender, "a PrivateMessage needs a member sender");

    // These header fields must be set before the AAD helpers run, because those read them from the
    // message.
    PrivateMessage out;
    out.group_id = framed.group_id;
    out.epoch = framed.epoch;
    out.content_type = framed.content_type();
    out.authenticated_data = framed.authenticated_data;

    Writer plain;
    write_content_body(plain, framed.content);
    write(plain, content.auth, out.content_type);
    // Padding has no length field: the receiver treats whatever follows the auth data as padding
    // and requires it to be zero.
    plain.raw(Bytes(padding, 0));
    MLS_TRY_ASSIGN(Bytes plaintext, std::move(plain).take());

    std::array<std::uint8_t, 4> guard{};
    if (reuse_guard) {
        guard = *reuse_guard;
    } else {
        Bytes random = crypto::random_bytes(guard.size());
        std::copy(random.begin(), random.end(), guard.begin());
    }
    LeafIndex leaf{framed.sender.index};
    // Takes a key from the caller's tree, and a later failure here does not give it back. Callers
    // that need to roll back pass a copy, as Group::protect does.
    MLS_TRY_ASSIGN(RatchetKey key, tree.next(leaf, ratchet_for(out.content_type)));
    MLS_TRY_ASSIGN(Bytes aad, content_aad(out));
    MLS_TRY_ASSIGN(out.ciphertext,
                   suite.seal(key.key, guarded_nonce(key.nonce, guard), aad, plaintext));

    MLS_TRY_ASSIGN(Bytes sender_data, encode(SenderData{leaf.value, key.generation, guard}));
    // The sender data keys depend on the ciphertext, so the content has to be sealed first.
    MLS_TRY_ASSIGN(SenderDataKeys sd_keys,
                   sender_data_keys(suite, sender_data_secret, out.ciphertext));
    MLS_TRY_ASSIGN(Bytes sd_aad, sender_data_aad(out));
    MLS_TRY_ASSIGN(out.encrypted_sender_data,
                   suite.seal(sd_keys.key, sd_keys.nonce, sd_aad, sender_data));
    return out;
}

Result<AuthenticatedContent> unprotect_private(const Suite &suite, const PrivateMessage &message,
                                               SecretTree &tree, ByteView sender_data_secret) {
    MLS_TRY_ASSIGN(SenderDataKeys sd_keys,
                   sender_data_keys(suite, sender_data_secret, message.ciphertext));
    MLS_TRY_ASSIGN(Bytes sd_aad, sender_data_aad(message));
    auto sender_plain =
        suite.open(sd_keys.key, sd_keys.nonce, sd_aad, message.encrypted_sender_data);
    if (!sender_plain)
        return fail(Error::Kind::DecryptFailed, "sender data");
    MLS_TRY_ASSIGN(SenderData sender, decode<SenderData>(*sender_plain));

    LeafIndex leaf{sender.leaf_index};
    RatchetKind kind = ratchet_for(message.content_type);
    // Only looks the key up. Using it up now would let a forged message destroy the key that the
    // genuine one needs.
    MLS_TRY_ASSIGN(RatchetKey key, tree.peek(leaf, kind, sender.generation));
    MLS_TRY_ASSIGN(Bytes aad, content_aad(message));
    auto plaintext =
        suite.open(key.key, guarded_nonce(key.nonce, sender.reuse_guard), aad, message.ciphertext);
    if (!plaintext)
        return fail(Error::Kind::DecryptFailed, "message content");

    AuthenticatedContent out;
    out.wire_format = wire_format::private_message;
    out.content.group_id = message.group_id;
    out.content.epoch = message.epoch;
    // The header does not name the sender; the leaf comes from the decrypted sender data.
    out.content.sender = Sender{SenderType::member, sender.leaf_index};
    out.content.authenticated_data = message.authenticated_data;
    Reader r(*plaintext);
    MLS_TRY(read_content_body(r, out.content.content, message.content_type));
    MLS_TRY(read(r, out.auth, message.content_type));
    // Whatever the reader has not consumed is padding. With 100 bytes of plaintext and 16
    // remaining, it starts at offset 84.
    ByteView rest = ByteView(*plaintext).subspan(plaintext->size() - r.remaining());
    if (std::any_of(rest.begin(), rest.end(), [](std::uint8_t b) { return b != 0; }))
        return fail(Error::Kind::BadPadding);

    // The key is used up only after decryption, decoding and the padding check have succeeded.
    // From then on, a replay of the same generation is refused.
    MLS_TRY(tree.consume(leaf, kind, sender.generation));
    return out;
}

} // namespace mls
