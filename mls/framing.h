// Message framing of RFC 9420 section 6: FramedContent and its authentication, PublicMessage
// with its membership tag, PrivateMessage with sender-data and content encryption, and the
// MLSMessage wrapper over every wire format.
//
// Protecting turns an AuthenticatedContent into a PublicMessage or PrivateMessage; unprotecting
// checks the membership tag or decrypts and gives the AuthenticatedContent back. Verifying the
// signature needs the sender's key from the ratchet tree, so it is a separate call.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <variant>

#include "mls/messages.h"
#include "mls/secret_tree.h"

namespace mls {

using WireFormat = std::uint16_t;
namespace wire_format {
constexpr WireFormat public_message = 1;
constexpr WireFormat private_message = 2;
constexpr WireFormat welcome = 3;
constexpr WireFormat group_info = 4;
constexpr WireFormat key_package = 5;
} // namespace wire_format

enum class ContentType : std::uint8_t { application = 1, proposal = 2, commit = 3 };

enum class SenderType : std::uint8_t {
    member = 1,
    external = 2,
    new_member_proposal = 3,
    new_member_commit = 4,
};

struct Sender {
    SenderType sender_type = SenderType::member;
    std::uint32_t index = 0; // leaf_index for member, sender_index for external, else unused
    bool operator==(const Sender &) const = default;
};

struct FramedContent {
    Bytes group_id;
    std::uint64_t epoch = 0;
    Sender sender;
    Bytes authenticated_data;
    std::variant<Bytes, Proposal, Commit> content; // application data, proposal or commit
    ContentType content_type() const;
    bool operator==(const FramedContent &) const = default;
};

struct FramedContentAuthData {
    Bytes signature;
    Bytes confirmation_tag; // encoded only for commits
    bool operator==(const FramedContentAuthData &) const = default;
};

struct AuthenticatedContent {
    WireFormat wire_format = wire_format::private_message;
    FramedContent content;
    FramedContentAuthData auth;
    bool operator==(const AuthenticatedContent &) const = default;
};

struct PublicMessage {
    FramedContent content;
    FramedContentAuthData auth;
    Bytes membership_tag; // encoded only for member senders
    bool operator==(const PublicMessage &) const = default;
};

struct PrivateMessage {
    Bytes group_id;
    std::uint64_t epoch = 0;
    ContentType content_type = ContentType::application;
    Bytes authenticated_data;
    Bytes encrypted_sender_data;
    Bytes ciphertext;
    bool operator==(const PrivateMessage &) const = default;
};

struct SenderData {
    std::uint32_t leaf_index = 0;
    std::uint32_t generation = 0;
    std::array<std::uint8_t, 4> reuse_guard{};
    bool operator==(const SenderData &) const = default;
};

struct MLSMessage {
    ProtocolVersion version = mls10;
    std::variant<PublicMessage, PrivateMessage, Welcome, GroupInfo, KeyPackage> message;
    WireFormat wire_format() const;
    bool operator==(const MLSMessage &) const = default;
};

// ---- codec ----

void write(Writer &w, const Sender &v);
void write(Writer &w, const FramedContent &v);
void write(Writer &w, const AuthenticatedContent &v);
void write(Writer &w, const PublicMessage &v);
void write(Writer &w, const PrivateMessage &v);
void write(Writer &w, const SenderData &v);
void write(Writer &w, const MLSMessage &v);
// The auth data depends on the content type, which its container supplies.
void write(Writer &w, const FramedContentAuthData &v, ContentType type);

Result<void> read(Reader &r, Sender &v);
Result<void> read(Reader &r, FramedContent &v);
Result<void> read(Reader &r, AuthenticatedContent &v);
Result<void> read(Reader &r, PublicMessage &v);
Result<void> read(Reader &r, PrivateMessage &v);
Result<void> read(Reader &r, SenderData &v);
// Also UnknownValue for a protocol version other than mls10 or an unknown wire format.
Result<void> read(Reader &r, MLSMessage &v);
Result<void> read(Reader &r, FramedContentAuthData &v, ContentType type);

// ---- signatures and tags ----

// FramedContentTBS (RFC 9420 section 6.1); the group context is part of it for member and
// new_member_commit senders.
Result<Bytes> framed_content_tbs(WireFormat wire_format, const FramedContent &content,
                                 const GroupContext &context);

// Signs the content for sending as wire_format. For a commit the confirmation tag is left
// empty: it depends on the signature, so the caller computes it next. BadSize for a bad key.
Result<AuthenticatedContent> sign_content(const Suite &suite, WireFormat wire_format,
                                          FramedContent content, ByteView signature_private,
                                          const GroupContext &context);
// BadSignature when auth.signature is not the sender's signature.
Result<void> verify_content(const Suite &suite, const AuthenticatedContent &content,
                            ByteView signature_public, const GroupContext &context);

// MAC(membership_key, AuthenticatedContentTBM).
Result<Bytes> membership_tag(const Suite &suite, const AuthenticatedContent &content,
                             ByteView membership_key, const GroupContext &context);

// MakeProposalRef over the encoded AuthenticatedContent that carries a proposal;
// InvalidContent for other content.
Result<HashReference> proposal_ref(const Suite &suite, const AuthenticatedContent &content);

// ---- protection ----

// A PublicMessage with a membership tag for member senders. InvalidContent for application
// data or content signed for another wire format.
Result<PublicMessage> protect_public(const Suite &suite, const AuthenticatedContent &content,
                                     ByteView membership_key, const GroupContext &context);
// The AuthenticatedContent of a PublicMessage. BadMac when a member's membership tag does not
// check out, InvalidContent for application data.
Result<AuthenticatedContent> unprotect_public(const Suite &suite, const PublicMessage &message,
                                              ByteView membership_key, const GroupContext &context);

// Encrypts with the sender's next handshake or application key and `padding` zero bytes. The
// reuse guard is random unless given. InvalidSender for a non-member sender, InvalidContent
// for content signed for another wire format.
Result<PrivateMessage> protect_private(const Suite &suite, const AuthenticatedContent &content,
                                       SecretTree &tree, ByteView sender_data_secret,
                                       std::size_t padding = 0,
                                       std::optional<std::array<std::uint8_t, 4>> reuse_guard = {});
// Decrypts and uses up the key of the message's generation. DecryptFailed for a ciphertext
// that does not authenticate, BadPadding, the ratchet's generation errors, InvalidSender for
// a leaf outside the tree, or a decoding error for malformed plaintext.
Result<AuthenticatedContent> unprotect_private(const Suite &suite, const PrivateMessage &message,
                                               SecretTree &tree, ByteView sender_data_secret);

} // namespace mls
