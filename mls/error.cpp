/*
 * Turns error values into readable text and converts errors of the crypto layer into this
 * library's own. The two meet in the detail field: from_crypto stores the lower layer's message
 * there, and message() appends it in brackets to the sentence for the kind.
 */
#include "mls/error.h"

namespace mls {

std::string Error::message() const {
    std::string text;
    // There is no default case, so a new kind needs its own sentence here; without one the text
    // would consist of the detail alone, or be empty.
    switch (kind) {
    // The kinds from here to UnknownValue are the ones the codec reports while encoding or
    // decoding.
    case Kind::Truncated:
        text = "the input ended in the middle of a value";
        break;
    case Kind::TrailingData:
        text = "there are unexpected bytes after the end of the value";
        break;
    case Kind::NonMinimalLength:
        text = "a vector length is not minimally encoded";
        break;
    case Kind::BadLengthPrefix:
        text = "a vector length uses the reserved prefix";
        break;
    case Kind::TooLong:
        text = "a vector is too long to encode";
        break;
    case Kind::BadOptional:
        text = "an optional value has a presence byte other than 0 or 1";
        break;
    // Also used by the codec for a vector element that consumed no bytes, with the detail telling
    // the two apart.
    case Kind::UnknownValue:
        text = "a type or enumeration value is not recognised";
        break;
    case Kind::UnsupportedSuite:
        text = "the ciphersuite is not supported";
        break;
    case Kind::BadSize:
        text = "a key, secret or field has the wrong size";
        break;
    case Kind::BadSignature:
        text = "the signature did not verify";
        break;
    case Kind::BadMac:
        text = "the authentication tag did not check out";
        break;
    // Besides direct use, this is what from_crypto makes of an authentication failure.
    case Kind::DecryptFailed:
        text = "the ciphertext did not decrypt";
        break;
    case Kind::BadPadding:
        text = "the message padding contains non-zero bytes";
        break;
    case Kind::InvalidSender:
        text = "the sender is not allowed for this message";
        break;
    case Kind::InvalidContent:
        text = "the content type is not allowed for this message";
        break;
    case Kind::GenerationConsumed:
        text = "the key for this generation was already used or deleted";
        break;
    case Kind::GenerationTooFar:
        text = "the generation is too far ahead of the ratchet";
        break;
    case Kind::Crypto:
        text = "a cryptographic operation failed";
        break;
    case Kind::WrongGroup:
        text = "the message is for another group";
        break;
    case Kind::WrongEpoch:
        text = "the message is for another epoch";
        break;
    case Kind::InvalidTree:
        text = "the ratchet tree is not valid";
        break;
    case Kind::InvalidLeafNode:
        text = "a leaf node is not valid";
        break;
    case Kind::InvalidKeyPackage:
        text = "the key package is not valid";
        break;
    case Kind::InvalidProposal:
        text = "a proposal is not valid";
        break;
    case Kind::InvalidCommit:
        text = "the commit is not valid";
        break;
    case Kind::InvalidWelcome:
        text = "the Welcome or GroupInfo is not valid";
        break;
    case Kind::MissingSecret:
        text = "a needed key, key package or pre-shared key is not available";
        break;
    case Kind::Inactive:
        text = "this member is no longer in the group";
        break;
    case Kind::Storage:
        text = "the group storage failed";
        break;
    }
    // For a length of 37 sent in two bytes the result is "a vector length is not minimally encoded
    // (37 in 2 bytes)". An empty detail adds no brackets.
    if (!detail.empty())
        text += " (" + detail + ")";
    return text;
}

Error from_crypto(const crypto::Error &e) {
    // Only an authentication failure becomes DecryptFailed, so callers can tell it from other
    // failures; the remaining kinds merge into Crypto and differ only in the detail text.
    auto kind =
        e.kind == crypto::Error::Kind::Auth ? Error::Kind::DecryptFailed : Error::Kind::Crypto;
    return Error{kind, e.message()};
}

} // namespace mls
