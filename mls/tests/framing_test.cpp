/*
 * Tests how content is signed, protected as a public or private message, sent through the encoder
 * and opened again. The path is sign_content, then protect_public or protect_private, then the
 * matching unprotect call, and verify_content last, because opening a message and checking its
 * signature are separate steps. Private messages also draw keys from a SecretTree that changes as
 * it is used, so sender and receiver work on separate trees made from the same encryption secret.
 * The first test runs this against published vectors; the fixture tests then damage one input at a
 * time and check which error results.
 */
#include "mls/framing.h"

#include <gtest/gtest.h>

#include <functional>

#include "mls/key_schedule.h"
#include "mls/tests/vectors.h"

namespace mls {
namespace {

using test::hex;
using test::hexs;
using test::jhex;

// The keys and group context of one vector. The helpers fix what the vectors assume: a tree of two
// leaves, with the member at leaf 1 as the sender.
struct ProtectionCase {
    Suite suite;
    GroupContext context;
    Bytes signature_priv, signature_pub, encryption_secret, sender_data_secret, membership_key;

    // Returns a new tree at its starting state on each call. Opening a message uses up its key, so
    // a tree shared between the steps below would fail for reasons unrelated to the message under
    // test.
    SecretTree tree() const { return SecretTree::make(suite, encryption_secret, 2).value(); }

    // Authenticated data is left empty, and the group id and epoch come from the context, which
    // check_received later compares against.
    FramedContent framed(std::variant<Bytes, Proposal, Commit> content) const {
        return FramedContent{
            context.group_id, context.epoch, Sender{SenderType::member, 1}, {}, std::move(content)};
    }

    // The raw content a test case carries, from its encoded form.
    std::variant<Bytes, Proposal, Commit> raw(const std::string &kind, const Bytes &b) const {
        if (kind == "proposal")
            return decode<Proposal>(b).value();
        if (kind == "commit")
            return decode<Commit>(b).value();
        // Application data has no structure of its own, so the bytes are the content. Another kind
        // string would also end up here.
        return b;
    }
};

void check_received(const ProtectionCase &pc, const AuthenticatedContent &got,
                    const std::variant<Bytes, Proposal, Commit> &want) {
    // The signature is checked here because the unprotect calls return content whose signature has
    // not been compared with a public key; they are not given one.
    EXPECT_TRUE(verify_content(pc.suite, got, pc.signature_pub, pc.context));
    EXPECT_EQ(got.content.content, want);
    EXPECT_EQ(got.content.sender, (Sender{SenderType::member, 1}));
    EXPECT_EQ(got.content.group_id, pc.context.group_id);
    EXPECT_EQ(got.content.epoch, pc.context.epoch);
}

TEST(Framing, MessageProtectionVectors) {
    MLS_LOAD_VECTORS(cases, "message-protection.json");
    int checked = 0;
    for (const auto &c : cases) {
        auto suite = Suite::make(static_cast<CipherSuite>(test::num(c["cipher_suite"])));
        // A suite that Suite::make does not support is skipped, not failed. The count kept in
        // checked guards against a run in which no vector was tried.
        if (!suite)
            continue;
        ++checked;
        ProtectionCase pc{*suite,
                          GroupContext{mls10,
                                       suite->id(),
                                       jhex(c["group_id"]),
                                       test::num(c["epoch"]),
                                       jhex(c["tree_hash"]),
                                       jhex(c["confirmed_transcript_hash"]),
                                       {}},
                          jhex(c["signature_priv"]),
                          jhex(c["signature_pub"]),
                          jhex(c["encryption_secret"]),
                          jhex(c["sender_data_secret"]),
                          jhex(c["membership_key"])};

        for (std::string kind : {"proposal", "commit", "application"}) {
            SCOPED_TRACE(kind);
            auto want = pc.raw(kind, jhex(c[kind]));

            if (kind != "application") {
                // First direction: open the message stored in the vector, which shows agreement
                // with other implementations. Opening our own output, further down, could not
                // reveal a mistake made the same way on both sides.
                auto pub = decode<MLSMessage>(jhex(c[kind + "_pub"]));
                ASSERT_TRUE(pub) << pub.error().message();
                ASSERT_EQ(pub->wire_format(), wire_format::public_message);
                auto got = unprotect_public(pc.suite, std::get<PublicMessage>(pub->message),
                                            pc.membership_key, pc.context);
                ASSERT_TRUE(got) << got.error().message();
                check_received(pc, *got, want);
            }

            // Second direction: protect the same content ourselves. Signing is given the wire
            // format, so a signature made for a public message cannot be reused for the private
            // one below.
            auto signed_pub = sign_content(pc.suite, wire_format::public_message, pc.framed(want),
                                           pc.signature_priv, pc.context);
            ASSERT_TRUE(signed_pub);
            // A commit carries a confirmation tag, added between signing and protecting. The
            // signature does not cover it, so check_received still succeeds with these arbitrary
            // 32 bytes; nothing in this test compares the tag with a key schedule.
            if (kind == "commit")
                signed_pub->auth.confirmation_tag = Bytes(32, 0xc7);
            auto pub = protect_public(pc.suite, *signed_pub, pc.membership_key, pc.context);
            // Application data must stay encrypted, so signing it for a public message works but
            // protect_public refuses it.
            if (kind == "application") {
                ASSERT_FALSE(pub);
                EXPECT_EQ(pub.error().kind, Error::Kind::InvalidContent);
            } else {
                ASSERT_TRUE(pub) << pub.error().message();
                auto bytes = encode(MLSMessage{mls10, *pub}).value();
                auto back = decode<MLSMessage>(bytes).value();
                auto got = unprotect_public(pc.suite, std::get<PublicMessage>(back.message),
                                            pc.membership_key, pc.context);
                ASSERT_TRUE(got) << got.error().message();
                check_received(pc, *got, want);
            }

            // The same receiver tree is used for the first opening and the replay, which is what
            // makes the second attempt find its key consumed.
            SecretTree receiver = pc.tree();
            auto priv = decode<MLSMessage>(jhex(c[kind + "_priv"]));
            ASSERT_TRUE(priv) << priv.error().message();
            ASSERT_EQ(priv->wire_format(), wire_format::private_message);
            auto got = unprotect_private(pc.suite, std::get<PrivateMessage>(priv->message),
                                         receiver, pc.sender_data_secret);
            ASSERT_TRUE(got) << got.error().message();
            check_received(pc, *got, want);
            // Its key is gone once used.
            auto replay = unprotect_private(pc.suite, std::get<PrivateMessage>(priv->message),
                                            receiver, pc.sender_data_secret);
            ASSERT_FALSE(replay);
            EXPECT_EQ(replay.error().kind, Error::Kind::GenerationConsumed);

            SecretTree sender = pc.tree();
            auto signed_priv = sign_content(pc.suite, wire_format::private_message, pc.framed(want),
                                            pc.signature_priv, pc.context);
            ASSERT_TRUE(signed_priv);
            if (kind == "commit")
                signed_priv->auth.confirmation_tag = Bytes(32, 0xc7);
            auto sealed = protect_private(pc.suite, *signed_priv, sender, pc.sender_data_secret, 7);
            ASSERT_TRUE(sealed) << sealed.error().message();
            auto bytes = encode(MLSMessage{mls10, *sealed}).value();
            // A third tree is needed: sealing drew a key from the sender's tree, and the
            // receiver's has already spent one on the vector message.
            SecretTree fresh = pc.tree();
            auto opened = unprotect_private(
                pc.suite, std::get<PrivateMessage>(decode<MLSMessage>(bytes).value().message),
                fresh, pc.sender_data_secret);
            ASSERT_TRUE(opened) << opened.error().message();
            check_received(pc, *opened, want);
            // Comparing the whole auth shows that the confirmation tag set above survives the
            // round trip along with the signature.
            EXPECT_EQ(opened->auth, signed_priv->auth);
        }
    }
    // Exactly one vector uses a supported suite. Supporting another suite means raising this
    // number.
    EXPECT_EQ(checked, 1);
}

// Fixed secrets and context for the tests below, with a fresh signature key pair for each test.
// The tree has four leaves, so valid member indexes run from 0 to 3.
class Protection : public ::testing::Test {
protected:
    Suite suite = Suite::make(1).value();
    SignatureKeyPair key = suite.generate_signature_key_pair();
    GroupContext context{mls10, 1, hex("0a0b"), 3, Bytes(32, 1), Bytes(32, 2), {}};
    Bytes encryption_secret = Bytes(32, 5), sender_data_secret = Bytes(32, 6),
          membership_key = Bytes(32, 7);

    // The leaf index is signed as given and not compared with the tree size, which lets a test
    // below build content from leaf 4.
    AuthenticatedContent signed_app(WireFormat wf, std::uint32_t leaf = 0) {
        FramedContent fc{context.group_id, context.epoch, Sender{SenderType::member, leaf},
                         hex("aad0"), hex("68656c6c6f")};
        return sign_content(suite, wf, fc, key.private_key, context).value();
    }
    SecretTree tree() { return SecretTree::make(suite, encryption_secret, 4).value(); }
};

TEST_F(Protection, PrivateMessagesRejectTampering) {
    SecretTree sender = tree();
    auto msg = protect_private(suite, signed_app(wire_format::private_message), sender,
                               sender_data_secret, 3)
                   .value();
    // Applies one change to a copy of the message and opens it with a new receiver tree. Without
    // the copy the changes would pile up, and with a shared tree a later case could fail on a
    // consumed key.
    auto with = [&](auto change) {
        PrivateMessage m = msg;
        change(m);
        SecretTree receiver = tree();
        return unprotect_private(suite, m, receiver, sender_data_secret);
    };
    // The unchanged message must open, otherwise the failures below would prove nothing about the
    // changes.
    EXPECT_TRUE(with([](PrivateMessage &) {}));
    struct Case {
        const char *what;
        std::function<void(PrivateMessage &)> change;
    };
    // The header fields are bound as associated data to the encryption, so editing one shows up as
    // a failed decryption and not as a field mismatch. The content type also selects the ratchet
    // the key comes from.
    const Case cases[] = {
        {"ciphertext", [](PrivateMessage &m) { m.ciphertext.back() ^= 1; }},
        {"sender data", [](PrivateMessage &m) { m.encrypted_sender_data[0] ^= 1; }},
        {"epoch", [](PrivateMessage &m) { m.epoch += 1; }},
        {"group id", [](PrivateMessage &m) { m.group_id.push_back(0); }},
        {"authenticated data", [](PrivateMessage &m) { m.authenticated_data.clear(); }},
        {"content type", [](PrivateMessage &m) { m.content_type = ContentType::proposal; }},
    };
    for (const auto &c : cases) {
        auto r = with(c.change);
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().kind, Error::Kind::DecryptFailed) << c.what;
    }
    // Different secrets do not open it either.
    SecretTree other = SecretTree::make(suite, Bytes(32, 9), 4).value();
    EXPECT_FALSE(unprotect_private(suite, msg, other, sender_data_secret));
    SecretTree receiver = tree();
    EXPECT_FALSE(unprotect_private(suite, msg, receiver, Bytes(32, 0)));
}

TEST_F(Protection, PaddingMustBeZero) {
    // Build a message by hand whose padding has a non-zero byte.
    SecretTree sender = tree();
    auto content = signed_app(wire_format::private_message, 2);
    std::array<std::uint8_t, 4> guard{1, 2, 3, 4};
    // Takes the key for leaf 2 straight from the ratchet. It is the first one drawn, so its
    // generation is 0, the one peeked at the end.
    auto key = sender.next(LeafIndex{2}, RatchetKind::application).value();
    PrivateMessage m{
        context.group_id, context.epoch, ContentType::application, hex("aad0"), {}, {}};
    // The plaintext is the content, then its auth, then padding. Padding has no length of its own:
    // whatever remains after the auth is padding, here 00 01 00.
    Writer plain;
    write(plain, std::get<Bytes>(content.content.content));
    write(plain, content.auth, ContentType::application);
    plain.raw(hex("000100"));
    // Group id, epoch, content type and authenticated data, in that order. A difference from what
    // the receiver builds would give DecryptFailed, and the padding check would not be reached.
    Writer aad;
    write(aad, m.group_id);
    write(aad, m.epoch);
    aad.u8(1);
    write(aad, m.authenticated_data);
    Bytes nonce(key.nonce.begin(), key.nonce.end());
    // The guard is XORed into the first four nonce bytes, so nonce[0] changes by 1 and nonce[3] by
    // 4. The receiver repeats this with the guard it finds in the sender data.
    for (int i = 0; i < 4; ++i)
        nonce[i] ^= guard[i];
    m.ciphertext =
        suite.seal(key.key, nonce, std::move(aad).take().value(), std::move(plain).take().value())
            .value();
    // The sender data key is derived from the ciphertext, so the content has to be sealed before
    // this point.
    auto sd = sender_data_keys(suite, sender_data_secret, m.ciphertext).value();
    // This associated data stops at the content type; the authenticated data belongs to the
    // content encryption alone.
    Writer sd_aad;
    write(sd_aad, m.group_id);
    write(sd_aad, m.epoch);
    sd_aad.u8(1);
    m.encrypted_sender_data = suite
                                  .seal(sd.key, sd.nonce, std::move(sd_aad).take().value(),
                                        encode(SenderData{2, key.generation, guard}).value())
                                  .value();
    SecretTree receiver = tree();
    auto r = unprotect_private(suite, m, receiver, sender_data_secret);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Error::Kind::BadPadding);
    // A rejected message leaves its key usable.
    EXPECT_TRUE(receiver.peek(LeafIndex{2}, RatchetKind::application, 0));
}

TEST_F(Protection, SendersAndWireFormatsAreChecked) {
    SecretTree sender = tree();
    // The wire format recorded at signing has to match the way the content is protected.
    auto for_public = signed_app(wire_format::public_message);
    EXPECT_EQ(protect_private(suite, for_public, sender, sender_data_secret).error().kind,
              Error::Kind::InvalidContent);

    // An external sender has no leaf in the tree and so no ratchet to take a private message key
    // from.
    FramedContent external{
        context.group_id, context.epoch, Sender{SenderType::external, 0}, {}, Proposal{Remove{1}}};
    auto ext = sign_content(suite, wire_format::private_message, external, key.private_key, context)
                   .value();
    EXPECT_EQ(protect_private(suite, ext, sender, sender_data_secret).error().kind,
              Error::Kind::InvalidSender);

    // Leaf 4 is the first index past a tree of four leaves.
    auto outside = signed_app(wire_format::private_message, 4);
    EXPECT_EQ(protect_private(suite, outside, sender, sender_data_secret).error().kind,
              Error::Kind::InvalidSender);
}

TEST_F(Protection, PublicMessagesCheckMembershipAndSignature) {
    FramedContent fc{
        context.group_id, context.epoch, Sender{SenderType::member, 1}, {}, Proposal{Remove{2}}};
    auto content =
        sign_content(suite, wire_format::public_message, fc, key.private_key, context).value();
    auto pub = protect_public(suite, content, membership_key, context).value();
    EXPECT_EQ(pub.membership_tag.size(), 32u);

    // The membership tag is a MAC under the membership key, so a different key fails here before
    // any signature is looked at.
    auto wrong_key = unprotect_public(suite, pub, Bytes(32, 8), context);
    ASSERT_FALSE(wrong_key);
    EXPECT_EQ(wrong_key.error().kind, Error::Kind::BadMac);
    // The tag also covers the group context: the same message checked at epoch 4 instead of 3
    // fails as a bad MAC.
    GroupContext later = context;
    later.epoch += 1;
    EXPECT_EQ(unprotect_public(suite, pub, membership_key, later).error().kind,
              Error::Kind::BadMac);

    auto got = unprotect_public(suite, pub, membership_key, context).value();
    EXPECT_TRUE(verify_content(suite, got, key.public_key, context));
    // The reference hashes the whole encoded authenticated content, not just the proposal, so two
    // sendings that differ in sender or signature get different references.
    EXPECT_EQ(proposal_ref(suite, got).value(),
              suite.make_proposal_ref(encode(got).value()).value());
    EXPECT_EQ(proposal_ref(suite, signed_app(wire_format::public_message)).error().kind,
              Error::Kind::InvalidContent);
    // Opening showed that the sender knows the membership key; naming the right member takes the
    // signature, which fails under another member's key.
    auto other = suite.generate_signature_key_pair();
    EXPECT_EQ(verify_content(suite, got, other.public_key, context).error().kind,
              Error::Kind::BadSignature);
    // The signature covers the group context for members.
    EXPECT_FALSE(verify_content(suite, got, key.public_key, later));

    // External senders carry no membership tag, and sign no group context.
    FramedContent ext{
        context.group_id, context.epoch, Sender{SenderType::external, 0}, {}, Proposal{Remove{2}}};
    auto ext_content =
        sign_content(suite, wire_format::public_message, ext, key.private_key, context).value();
    auto ext_pub = protect_public(suite, ext_content, membership_key, context).value();
    EXPECT_TRUE(ext_pub.membership_tag.empty());
    // With no tag to check, both the different membership key and the epoch 4 context are accepted
    // here. The signature is then what ties the message to its sender.
    auto ext_got = unprotect_public(suite, ext_pub, Bytes(32, 8), later).value();
    EXPECT_TRUE(verify_content(suite, ext_got, key.public_key, later));
}

} // namespace
} // namespace mls
