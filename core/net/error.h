// net::Error: the error of every relay and sign-in operation, with the texts users see.
#pragma once

#include "core/net/link_error.h"
#include "core/store/error.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>

namespace backup_folder {
class BackupFolderError;
}

namespace net {

class Error {
public:
    enum class Kind {
        Store,      // a store failure passed on
        Connection, // "the connection failed: {}"
        Refused,    // "the server refused: {}"
        Message,    // the text itself: the client's own state and refusals
        Protocol,   // "the server sent something unexpected: {}"
        Timeout,    // the text itself
        Closed,     // the server closed the websocket (code, reason)
        File,       // "the file is not valid: {}"
        Io,         // the text itself
        Backup,     // the text itself
        Link,       // a linking::LinkError
    };

    static Error store(store::StoreError e);
    static Error connection(std::string text) { return {Kind::Connection, std::move(text)}; }
    static Error refused(std::string text) { return {Kind::Refused, std::move(text)}; }
    static Error message_error(std::string text) { return {Kind::Message, std::move(text)}; }
    static Error protocol(std::string text) { return {Kind::Protocol, std::move(text)}; }
    static Error timeout(std::string text) { return {Kind::Timeout, std::move(text)}; }
    static Error closed(std::optional<std::uint16_t> code, std::string reason);
    static Error file(std::string text) { return {Kind::File, std::move(text)}; }
    static Error io(std::string text) { return {Kind::Io, std::move(text)}; }
    static Error backup(std::string text) { return {Kind::Backup, std::move(text)}; }
    // Backup with the backup folder error's own text; the error itself is dropped.
    static Error backup(backup_folder::BackupFolderError e);
    static Error link(linking::LinkError e);

    Kind kind() const { return kind_; }
    // The carried text (the reason for Closed; empty for Store and Link).
    const std::string &text() const { return text_; }
    // The close code of Closed, when the close frame carried one.
    std::optional<std::uint16_t> code() const { return code_; }
    // The nested error of Store or Link; null for the other cases.
    const store::StoreError *store_error() const;
    const linking::LinkError *link_error() const;

    // The text users see, e.g. "this device is not known to quendal: unknown device".
    std::string message() const;

private:
    Error(Kind k, std::string t) : kind_(k), text_(std::move(t)) {}
    Kind kind_;
    std::string text_;
    std::optional<std::uint16_t> code_;
    std::variant<std::monostate, store::StoreError, linking::LinkError> nested_;
};

template <class T> using Result = std::expected<T, Error>;

// A store result as a relay operation's result: the value, or the store failure passed on.
template <class T> Result<T> from_store_result(store::Result<T> r) {
    if (!r)
        return std::unexpected(Error::store(std::move(r.error())));
    if constexpr (std::is_void_v<T>)
        return {};
    else
        return std::move(*r);
}

// The relay's close code for a device it does not know.
constexpr std::uint16_t close_unknown_device = 4401;

// Error::Closed with the code and a copy of the reason.
Error close_error(std::optional<std::uint16_t> code, std::string_view reason);
// Error::Connection "the HTTP call failed: {}" with the HTTP client's description.
Error http_error(std::string_view description);

} // namespace net
