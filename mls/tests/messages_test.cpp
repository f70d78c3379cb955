/*
 * Checks that MLS messages decode, encode back to the same bytes, and refuse malformed input. One
 * helper does the decode, encode and compare steps and returns a text that is empty on success. A
 * table pairs each field of the message vectors with that helper for its type, and the round-trip
 * and robustness tests share it. Other tests cover wire formats, signatures over leaves, key
 * packages and group infos, and unknown selector values. The robustness tests cut, overwrite and
 * randomly edit valid encodings.
 */
#include "mls/messages.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "mls/framing.h"
#include "mls/tests/vectors.h"

namespace mls {
namespace {

using test::hex;
using test::jhex;

// Decodes as T, re-encodes, and checks the bytes come back; a description of any failure.
template <class T> std::string round_trip(const Bytes &bytes, T *out = nullptr) {
    // The robustness tests look for the "decode: " prefix to tell refused input from a value that
    // decoded but did not encode back to the same bytes. Changing the text here would break them.
    auto v = decode<T>(bytes);
    if (!v)
        return "decode: " + v.error().message();
    auto again = encode(*v);
    if (!again)
        return "encode: " + again.error().message();
    if (*again != bytes)
        return "re-encoding differs";
    // The value is moved out only after all checks have passed, so on failure the caller's object
    // is left as it was.
    if (out)
        *out = std::move(*v);
    return {};
}

// Decodes bytes as T; a decoded value must re-encode to exactly these bytes.
using Check = std::function<std::string(const Bytes &)>;

// Wrapping the template in a std::function hides T, which lets checks for different types share
// one table.
template <class T> Check checker() {
    return [](const Bytes &b) { return round_trip<T>(b); };
}

// Every field of messages.json with its type.
const std::vector<std::pair<std::string, Check>> &message_fields() {
    // The table is built on first use and lives until the program ends, so the returned reference
    // stays valid. Bare structures are decoded as their own type, while complete messages go
    // through MLSMessage.
    static const std::vector<std::pair<std::string, Check>> fields = {
        {"mls_welcome", checker<MLSMessage>()},
        {"mls_group_info", checker<MLSMessage>()},
        {"mls_key_package", checker<MLSMessage>()},
        {"ratchet_tree", checker<RatchetTree>()},
        {"group_secrets", checker<GroupSecrets>()},
        {"add_proposal", checker<Add>()},
        {"update_proposal", checker<Update>()},
        {"remove_proposal", checker<Remove>()},
        {"pre_shared_key_proposal", checker<PreSharedKey>()},
        {"re_init_proposal", checker<ReInit>()},
        {"external_init_proposal", checker<ExternalInit>()},
        {"group_context_extensions_proposal", checker<GroupContextExtensions>()},
        {"commit", checker<Commit>()},
        {"public_message_application", checker<MLSMessage>()},
        {"public_message_proposal", checker<MLSMessage>()},
        {"public_message_commit", checker<MLSMessage>()},
        {"private_message", checker<MLSMessage>()},
    };
    return fields;
}

TEST(Messages, MessagesVectorsRoundTrip) {
    MLS_LOAD_VECTORS(cases, "messages.json");
    // With no cases the loop below would do nothing and the test would pass without checking
    // anything.
    ASSERT_FALSE(cases.empty());
    std::size_t index = 0;
    for (const auto &c : cases) {
        for (const auto &[field, check] : message_fields()) {
            std::string problem = check(jhex(c[field]));
            EXPECT_TRUE(problem.empty()) << "case " << index << " " << field << ": " << problem;
        }
        ++index;
    }
}

TEST(Messages, MessagesVectorsHaveTheirWireFormats) {
    MLS_LOAD_VECTORS(cases, "messages.json");
    // content is set only for the public_message rows. Private messages encrypt their content, and
    // the other formats have no content type to compare.
    struct Want {
        const char *field;
        WireFormat format;
        std::optional<ContentType> content;
    };
    const Want wants[] = {
        {"mls_welcome", wire_format::welcome, {}},
        {"mls_group_info", wire_format::group_info, {}},
        {"mls_key_package", wire_format::key_package, {}},
        {"public_message_application", wire_format::public_message, ContentType::application},
        {"public_message_proposal", wire_format::public_message, ContentType::proposal},
        {"public_message_commit", wire_format::public_message, ContentType::commit},
        {"private_message", wire_format::private_message, {}},
    };
    for (const auto &c : cases) {
        for (const auto &w : wants) {
            auto m = decode<MLSMessage>(jhex(c[w.field]));
            ASSERT_TRUE(m) << w.field;
            EXPECT_EQ(m->wire_format(), w.format) << w.field;
            if (w.content) {
                // std::get throws if the variant holds another type, so a row with content has to
                // be a PublicMessage.
                EXPECT_EQ(std::get<PublicMessage>(m->message).content.content_type(), *w.content);
            }
        }
    }
}

// A valid MLSMessage(KeyPackage) with a real signature, from welcome.json.
TEST(Messages, KeyPackageSignatureVerifies) {
    MLS_LOAD_VECTORS(cases, "welcome.json");
    int checked = 0;
    for (const auto &c : cases) {
        auto suite = Suite::make(static_cast<CipherSuite>(test::num(c["cipher_suite"])));
        if (!suite)
            continue;
        ++checked;
        MLSMessage m;
        ASSERT_EQ(round_trip<MLSMessage>(jhex(c["key_package"]), &m), "");
        ASSERT_EQ(m.wire_format(), wire_format::key_package);
        // This is a copy because its init key is altered below.
        KeyPackage kp = std::get<KeyPackage>(m.message);
        EXPECT_TRUE(verify_key_package(*suite, kp));
        // A key package's leaf is signed before it belongs to any group, so the signature does not
        // cover the group id and leaf index given here.
        EXPECT_TRUE(verify_leaf_node(*suite, kp.leaf_node, {}, LeafIndex{0}));
        // The init key lies outside the leaf but inside what the package signature covers, so one
        // flipped bit is enough for BadSignature.
        kp.init_key[0] ^= 1;
        EXPECT_EQ(verify_key_package(*suite, kp).error().kind, Error::Kind::BadSignature);

        MLSMessage w;
        ASSERT_EQ(round_trip<MLSMessage>(jhex(c["welcome"]), &w), "");
        EXPECT_EQ(w.wire_format(), wire_format::welcome);
    }
    EXPECT_EQ(checked, 1);
}

TEST(Messages, SignedStructuresRoundTrip) {
    auto suite = Suite::make(1).value();
    auto sig = suite.generate_signature_key_pair();
    LeafNode leaf;
    leaf.encryption_key = suite.generate_key_pair().public_key;
    // verify_leaf_node is given no key and has to use the one in the leaf, so this must be the
    // public half of the signing key.
    leaf.signature_key = sig.public_key;
    leaf.credential.identity = hex("616c696365");
    leaf.capabilities.versions = {mls10};
    leaf.capabilities.cipher_suites = {1};
    leaf.leaf_node_source = LeafNodeSource::commit;
    leaf.parent_hash = Bytes(32, 3);
    // Signing comes after the fields are filled in, since a later change to any signed field would
    // invalidate the signature.
    ASSERT_TRUE(sign_leaf_node(suite, leaf, sig.private_key, hex("01"), LeafIndex{4}));
    EXPECT_TRUE(verify_leaf_node(suite, leaf, hex("01"), LeafIndex{4}));
    // Update and commit leaves are bound to their group and position.
    EXPECT_FALSE(verify_leaf_node(suite, leaf, hex("02"), LeafIndex{4}));
    EXPECT_FALSE(verify_leaf_node(suite, leaf, hex("01"), LeafIndex{5}));

    GroupInfo info;
    info.group_context = GroupContext{mls10, 1, hex("01"), 9, Bytes(32, 1), Bytes(32, 2), {}};
    // Extension data is opaque bytes, so the ExternalPub structure is encoded before it is stored.
    info.extensions = {
        Extension{extension_type::external_pub, encode(ExternalPub{Bytes(32, 4)}).value()}};
    info.confirmation_tag = Bytes(32, 5);
    info.signer = 4;
    ASSERT_TRUE(sign_group_info(suite, info, sig.private_key));
    EXPECT_TRUE(verify_group_info(suite, info, sig.public_key));
    auto bytes = encode(MLSMessage{mls10, info}).value();
    MLSMessage back;
    ASSERT_EQ(round_trip<MLSMessage>(bytes, &back), "");
    EXPECT_EQ(std::get<GroupInfo>(back.message), info);
    // The signer index is part of the signed content. Naming leaf 3 instead of 4 must fail even
    // though the key is the same.
    info.signer = 3;
    EXPECT_FALSE(verify_group_info(suite, info, sig.public_key));
}

TEST(Messages, RejectsUnknownSelectors) {
    struct Case {
        const char *what;
        std::function<Result<void>()> decode;
    };
    // The tag argument only supplies the type to decode, and its value is ignored. The lambda
    // keeps the pointer h, which remains valid because the callers pass string literals.
    auto as = [](auto tag, const char *h) {
        return [h]() -> Result<void> {
            auto r = decode<decltype(tag)>(hex(h));
            if (!r)
                return std::unexpected(r.error());
            return {};
        };
    };
    // Several inputs stop right at the bad selector: 00010006 is version 1 followed by wire format
    // 6, with no body. The selector must therefore be refused before anything after it is read, or
    // the error would be about missing bytes instead.
    const Case cases[] = {
        {"protocol version 2", as(MLSMessage{}, "00020003")},
        {"wire format 6", as(MLSMessage{}, "00010006")},
        {"wire format 0", as(MLSMessage{}, "00010000")},
        {"proposal type 8", as(Proposal{}, "000800")},
        {"credential type 3", as(Credential{}, "000300")},
        {"node type 3", as(Node{}, "03")},
        {"sender type 5", as(Sender{}, "05")},
        {"PSK type 3", as(PreSharedKeyId{}, "0300")},
        {"resumption usage 0", as(PreSharedKeyId{}, "020000")},
        {"proposal-or-ref 0", as(ProposalOrRef{}, "00")},
        {"content type 4", as(PrivateMessage{}, "000000000000000000000004")},
    };
    for (const auto &c : cases) {
        auto r = c.decode();
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().kind, Error::Kind::UnknownValue)
            << c.what << ": " << r.error().message();
    }
}

// ---- robustness: truncated and corrupted encodings ----

struct Sample {
    // The name appears only in failure messages. The check already knows which type the bytes are
    // to be decoded as.
    std::string name;
    Bytes bytes;
    Check check;
};

// A vector file that cannot be loaded is left out without an error, so the list may be empty and
// callers skip in that case. max_cases limits messages.json only; with 17 fields per case, 12
// cases give up to 204 samples. The other two files are used in full.
std::vector<Sample> samples(std::size_t max_cases) {
    std::vector<Sample> out;
    if (auto cases = test::load_vectors("messages.json")) {
        for (std::size_t i = 0; i < std::min(max_cases, cases->size()); ++i)
            for (const auto &[field, check] : message_fields())
                out.push_back({"messages[" + std::to_string(i) + "]." + field,
                               jhex((*cases)[i][field]), check});
    }
    if (auto cases = test::load_vectors("message-protection.json")) {
        for (const auto &c : *cases)
            for (const char *field :
                 {"proposal_pub", "proposal_priv", "commit_pub", "commit_priv", "application_priv"})
                out.push_back({std::string("message-protection.") + field, jhex(c[field]),
                               checker<MLSMessage>()});
    }
    if (auto cases = test::load_vectors("transcript-hashes.json")) {
        for (const auto &c : *cases)
            out.push_back({"transcript-hashes.authenticated_content",
                           jhex(c["authenticated_content"]), checker<AuthenticatedContent>()});
    }
    return out;
}

TEST(Robustness, EveryTruncationFails) {
    auto all = samples(12);
    if (all.empty())
        GTEST_SKIP() << "no vectors under " << test::vector_dir();
    for (const auto &s : all) {
        // The untouched bytes must pass first, otherwise the failures below would prove nothing
        // about the cut.
        ASSERT_EQ(s.check(s.bytes), "") << s.name;
        // Lengths run from 0 to one byte short of the whole, so the empty input is covered too.
        for (std::size_t n = 0; n < s.bytes.size(); ++n) {
            Bytes prefix(s.bytes.begin(), s.bytes.begin() + static_cast<std::ptrdiff_t>(n));
            std::string problem = s.check(prefix);
            // rfind with position 0 tests for a prefix. A successful round trip returns an empty
            // string, which gives npos and fails the assertion.
            ASSERT_EQ(problem.rfind("decode: ", 0), 0u)
                << s.name << " cut to " << n << " bytes: " << problem;
        }
        // One extra byte must be refused as well: decoding has to use up its whole input.
        Bytes longer = s.bytes;
        longer.push_back(0);
        EXPECT_EQ(s.check(longer).rfind("decode: ", 0), 0u) << s.name;
    }
}

TEST(Robustness, CorruptedBytesFailOrDecodeCanonically) {
    // Every byte of every sample gets up to nine new values, so fewer cases are taken than in the
    // other robustness tests.
    auto all = samples(4);
    if (all.empty())
        GTEST_SKIP() << "no vectors under " << test::vector_dir();
    std::size_t failures = 0, decoded = 0;
    for (const auto &s : all) {
        for (std::size_t i = 0; i < s.bytes.size(); ++i) {
            // The pairs 0x3f/0x40, 0x7f/0x80 and 0xbf/0xc0 lie on either side of a change in the
            // top two bits. In an MLS vector header those bits select how many bytes the length
            // takes.
            for (std::uint8_t value : {0x00, 0x01, 0x3f, 0x40, 0x7f, 0x80, 0xbf, 0xc0, 0xff}) {
                // Writing the value already there would change nothing and count as a successful
                // decode.
                if (s.bytes[i] == value)
                    continue;
                Bytes changed = s.bytes;
                changed[i] = value;
                std::string problem = s.check(changed);
                // Anything that decodes must be the canonical encoding of what it decoded to.
                ASSERT_TRUE(problem.empty() || problem.rfind("decode: ", 0) == 0)
                    << s.name << " byte " << i << " = " << int(value) << ": " << problem;
                (problem.empty() ? decoded : failures)++;
            }
        }
    }
    // Both outcomes must occur. If all changes were refused, the check for canonical encoding
    // would never have been put to use, and the reverse holds for refusals.
    EXPECT_GT(failures, 0u);
    EXPECT_GT(decoded, 0u);
}

TEST(Robustness, RandomMutationsFailOrDecodeCanonically) {
    auto all = samples(300);
    if (all.empty())
        GTEST_SKIP() << "no vectors under " << test::vector_dir();
    // The seed is fixed and std::mt19937 is fully specified, so the sequence of numbers repeats
    // from run to run. Taking remainders avoids the standard distributions, whose results differ
    // between libraries.
    std::mt19937 rng(20240101);
    for (const auto &s : all) {
        for (int round = 0; round < 8; ++round) {
            Bytes changed = s.bytes;
            int edits = 1 + static_cast<int>(rng() % 4);
            // One to four edits are made. Erasing can leave the input empty, and the loop then
            // stops, because a remainder by size zero would be undefined.
            for (int e = 0; e < edits && !changed.empty(); ++e) {
                std::size_t at = rng() % changed.size();
                switch (rng() % 3) {
                case 0:
                    // The random byte may equal the old one. An unchanged sample simply passes,
                    // since an empty result is allowed below.
                    changed[at] = static_cast<std::uint8_t>(rng());
                    break;
                case 1:
                    changed.erase(changed.begin() + static_cast<std::ptrdiff_t>(at));
                    break;
                default:
                    // The new byte goes in front of position at, which is below the size, so this
                    // never appends at the end.
                    changed.insert(changed.begin() + static_cast<std::ptrdiff_t>(at),
                                   static_cast<std::uint8_t>(rng()));
                }
            }
            std::string problem = s.check(changed);
            ASSERT_TRUE(problem.empty() || problem.rfind("decode: ", 0) == 0)
                << s.name << " round " << round << ": " << problem;
        }
    }
}

} // namespace
} // namespace mls
