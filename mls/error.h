// The error type of the MLS library: what went wrong, plus the field or value involved.
#pragma once

#include <expected>
#include <string>
#include <utility>

#include "crypto/crypto.h"

namespace mls {

using Bytes = crypto::Bytes;
using ByteView = crypto::ByteView;
using Secret = crypto::Secret;

struct Error {
    enum class Kind {
        Truncated,          // the input ended inside a value
        TrailingData,       // bytes were left over after a complete value
        NonMinimalLength,   // a vector length used more bytes than needed
        BadLengthPrefix,    // a vector length began with the reserved prefix 0b11
        TooLong,            // a vector is longer than 2^30 - 1 bytes
        BadOptional,        // an optional's presence byte was neither 0 nor 1
        UnknownValue,       // an enumeration or selector value is not one we know
        UnsupportedSuite,   // a ciphersuite other than 0x0001
        BadSize,            // a key, secret or field has the wrong length
        BadSignature,       // a signature did not verify
        BadMac,             // a membership tag or confirmation tag did not check out
        DecryptFailed,      // an AEAD or HPKE ciphertext did not authenticate
        BadPadding,         // a PrivateMessage padding byte was not zero
        InvalidSender,      // the sender type or leaf index is not allowed here
        InvalidContent,     // the content type is not allowed here
        GenerationConsumed, // the key of this generation was used or deleted already
        GenerationTooFar,   // the generation is beyond the maximum forward distance
        Crypto,             // a primitive failed
        WrongGroup,         // the message belongs to another group
        WrongEpoch,         // the message belongs to another epoch
        InvalidTree,        // a ratchet tree breaks a rule of RFC 9420 section 7
        InvalidLeafNode,    // a leaf node breaks a rule of RFC 9420 section 7.3
        InvalidKeyPackage,  // a key package breaks a rule of RFC 9420 section 10.1
        InvalidProposal,    // a proposal or proposal list breaks a rule of section 12
        InvalidCommit,      // a commit breaks a rule of RFC 9420 section 12.4
        InvalidWelcome,     // a Welcome or GroupInfo breaks a rule of section 12.4.3
        MissingSecret,      // a key package, key pair, PSK or proposal is not at hand
        Inactive,           // the group's own member was removed or the group was reinitialised
        Storage,            // the storage failed
    };
    Kind kind;
    std::string detail;
    // One English sentence naming the fault, followed by the detail when there is one.
    std::string message() const;
};

template <class T> using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(Error::Kind kind, std::string detail = {}) {
    return std::unexpected(Error{kind, std::move(detail)});
}
// InvalidCommit with the detail.
inline std::unexpected<Error> invalid_commit(std::string detail) {
    return fail(Error::Kind::InvalidCommit, std::move(detail));
}
// Storage "stored {what} is damaged".
inline std::unexpected<Error> damaged_storage(std::string what) {
    return fail(Error::Kind::Storage, "stored " + what + " is damaged");
}

// A crypto::Error as an mls::Error of kind Crypto (or DecryptFailed for a failed tag).
Error from_crypto(const crypto::Error &e);

} // namespace mls

// Propagates the error of a Result-returning expression out of the calling function.
#define MLS_TRY(expr)                                                                              \
    do {                                                                                           \
        if (auto mls_try_r_ = (expr); !mls_try_r_)                                                 \
            return std::unexpected(std::move(mls_try_r_).error());                                 \
    } while (0)

// Declares `var` from the value of a Result-returning expression, or propagates its error.
#define MLS_TRY_ASSIGN(var, expr)                                                                  \
    auto MLS_CONCAT_(mls_try_v_, __LINE__) = (expr);                                               \
    if (!MLS_CONCAT_(mls_try_v_, __LINE__))                                                        \
        return std::unexpected(std::move(MLS_CONCAT_(mls_try_v_, __LINE__)).error());              \
    var = std::move(*MLS_CONCAT_(mls_try_v_, __LINE__))

#define MLS_CONCAT_(a, b) MLS_CONCAT2_(a, b)
#define MLS_CONCAT2_(a, b) a##b
