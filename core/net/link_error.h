// The error of device linking's cryptography. (Not "link": POSIX link() owns that name.)
#pragma once

#include <string>

namespace linking {

class LinkError {
public:
    enum class Kind {
        Qr,
        AnotherPerson,
        NeedsNewer,
        BadPassword,
        Handshake,
        Random,
        WrongCodeOrTampered,
        Message
    };

    static LinkError qr(std::string text) { return {Kind::Qr, std::move(text)}; }
    static LinkError another_person() { return {Kind::AnotherPerson, {}}; }
    static LinkError needs_newer() { return {Kind::NeedsNewer, {}}; }
    static LinkError bad_password(std::string text) { return {Kind::BadPassword, std::move(text)}; }
    static LinkError handshake(std::string text) { return {Kind::Handshake, std::move(text)}; }
    static LinkError random(std::string text) { return {Kind::Random, std::move(text)}; }
    static LinkError wrong_code_or_tampered() { return {Kind::WrongCodeOrTampered, {}}; }
    static LinkError message_error(std::string text) { return {Kind::Message, std::move(text)}; }

    Kind kind() const { return kind_; }
    // The carried text; empty for the cases that carry none.
    const std::string &text() const { return text_; }
    // The text users see, e.g. "linking failed: the code was wrong or the message was changed".
    std::string message() const;
    // The case name, with the carried text in parentheses where there is one: Qr(x).
    std::string debug() const;

    bool operator==(const LinkError &) const = default;

private:
    LinkError(Kind k, std::string t) : kind_(k), text_(std::move(t)) {}
    Kind kind_;
    std::string text_;
};

} // namespace linking
