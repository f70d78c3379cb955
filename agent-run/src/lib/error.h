// The one error of the agent runner: an English sentence, shown unchanged.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace agent_run {

class Error {
public:
    explicit Error(std::string text) : text_(std::move(text)) {}
    // The sentence, e.g. "no model given"; it is also the error's whole display form.
    const std::string &text() const { return text_; }
    bool operator==(const Error &) const = default;

private:
    std::string text_;
};

template <class T> using Result = std::expected<T, Error>;

} // namespace agent_run
