/*
 * Builds the errors that carry more than a text and turns each kind into the message users see.
 * Store and Link errors keep the original error in nested_ and leave text_ empty, so message()
 * asks the nested error for its words.
 */
#include "core/net/error.h"

namespace net {

Error Error::store(store::StoreError e) {
    Error out{Kind::Store, {}};
    out.nested_ = std::move(e);
    return out;
}

Error Error::closed(std::optional<std::uint16_t> code, std::string reason) {
    Error out{Kind::Closed, std::move(reason)};
    out.code_ = code;
    return out;
}

Error Error::link(linking::LinkError e) {
    Error out{Kind::Link, {}};
    out.nested_ = std::move(e);
    return out;
}

const store::StoreError *Error::store_error() const {
    return std::get_if<store::StoreError>(&nested_);
}

const linking::LinkError *Error::link_error() const {
    return std::get_if<linking::LinkError>(&nested_);
}

std::string Error::message() const {
    switch (kind_) {
    case Kind::Store:
        // std::get throws when the variant holds another type, so a Store error must be made
        // through Error::store, which sets kind and nested error together. Link depends on
        // Error::link in the same way.
        return std::get<store::StoreError>(nested_).message();
    case Kind::Connection:
        return "the connection failed: " + text_;
    case Kind::Refused:
        return "the server refused: " + text_;
    case Kind::Protocol:
        return "the server sent something unexpected: " + text_;
    case Kind::Closed:
        // Without a code only the reason is shown; code 1000 with reason "bye" gives "the server
        // closed the connection (1000): bye".
        if (!code_)
            return "the server closed the connection: " + text_;
        if (*code_ == close_unknown_device)
            return "this device is not known to quendal: " + text_;
        return "the server closed the connection (" + std::to_string(*code_) + "): " + text_;
    case Kind::File:
        return "the file is not valid: " + text_;
    case Kind::Link:
        return std::get<linking::LinkError>(nested_).message();
    case Kind::Message:
    case Kind::Timeout:
    case Kind::Io:
    case Kind::Backup:
        return text_;
    }
    return text_;
}

Error close_error(std::optional<std::uint16_t> code, std::string_view reason) {
    return Error::closed(code, std::string(reason));
}

Error http_error(std::string_view description) {
    return Error::connection("the HTTP call failed: " + std::string(description));
}

} // namespace net
