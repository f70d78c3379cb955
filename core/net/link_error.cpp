/*
 * Puts a linking error into words from its kind and carried text: message() for users, debug() as
 * a compact case name. Both switches cover every kind without a default, so a compiler can warn
 * when a new kind is missing from one; the empty string after them is only for a value outside the
 * enum.
 */
#include "core/net/link_error.h"

namespace linking {

std::string LinkError::message() const {
    switch (kind_) {
    case Kind::Qr:
        return "this is not a quendal link code: " + text_;
    case Kind::AnotherPerson:
        return "this code belongs to another person's account";
    case Kind::NeedsNewer:
        return "this code was made by a newer quendal; update quendal";
    case Kind::BadPassword:
        return "the linking password is not valid: " + text_;
    case Kind::Handshake:
        return "linking failed: " + text_;
    case Kind::Random:
        return "the system's random source failed: " + text_;
    case Kind::WrongCodeOrTampered:
        return "linking failed: the code was wrong or the message was changed";
    case Kind::Message:
        return "the linking message is not valid: " + text_;
    }
    return {};
}

// A Handshake error with the text "x" gives "Handshake(x)" here and "linking failed: x" from
// message().
std::string LinkError::debug() const {
    switch (kind_) {
    case Kind::Qr:
        return "Qr(" + text_ + ")";
    case Kind::AnotherPerson:
        return "AnotherPerson";
    case Kind::NeedsNewer:
        return "NeedsNewer";
    case Kind::BadPassword:
        return "BadPassword(" + text_ + ")";
    case Kind::Handshake:
        return "Handshake(" + text_ + ")";
    case Kind::Random:
        return "Random(" + text_ + ")";
    case Kind::WrongCodeOrTampered:
        return "WrongCodeOrTampered";
    case Kind::Message:
        return "Message(" + text_ + ")";
    }
    return {};
}

} // namespace linking
