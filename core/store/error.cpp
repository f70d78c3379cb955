/*
 * Renders a StoreError as text, either as a display sentence or as the variant's name with quoted
 * payload; in both, the kind decides whether the one text field is read as a path, a message or a
 * reason.
 */
#include "core/store/error.h"

#include "core/records/quoted.h"

namespace store {

std::string StoreError::message() const {
    switch (kind_) {
    case Kind::NotFound: return "no store at " + text_;
    case Kind::AlreadyExists:
        return "a file already exists at " + text_ + "; not creating a store over it";
    case Kind::WrongKey:
        return "the key does not open this store (or the file is not a quendal store); nothing "
               "was changed";
    case Kind::Refused: return "refused: " + text_;
    // Only stuck() fills room_ and seq_, so no other case reads them.
    case Kind::Stuck:
        return "room " + room_ + " is stuck at place " + std::to_string(seq_) +
               ": a key change this device cannot follow (" + text_ + ")";
    case Kind::Db: return "store: " + text_;
    }
    // Every Kind returns above; without a default label, compilers can warn when a new Kind lacks
    // a case.
    return {};
}

std::string StoreError::debug() const {
    switch (kind_) {
    case Kind::NotFound: return "NotFound(" + quoted::quote(text_) + ")";
    case Kind::AlreadyExists: return "AlreadyExists(" + quoted::quote(text_) + ")";
    // wrong_key() stores an empty text, so there is no payload to print.
    case Kind::WrongKey: return "WrongKey";
    case Kind::Refused: return "Refused(" + quoted::quote(text_) + ")";
    case Kind::Stuck:
        return "Stuck { room: " + quoted::quote(room_) + ", seq: " + std::to_string(seq_) +
               ", why: " + quoted::quote(text_) + " }";
    case Kind::Db: return "Db(" + quoted::quote(text_) + ")";
    }
    return {};
}

}  // namespace store
