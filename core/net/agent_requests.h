// The JSON steps of the relay client's agent requests (asking an agent, claiming a request,
// reading a request's state) with their errors: each failure is Error::Protocol.
#pragma once

#include "core/net/error.h"
#include "core/records/json.h"
#include "core/store/drafts.h"

#include <string>
#include <variant>

namespace net {

// What the relay says became of an answer request ("pending", "expired", "claimed", "failed",
// "answered"); the computer is the device half of the one that took it.
struct AnswerPending {
    bool operator==(const AnswerPending &) const = default;
};
struct AnswerExpired {
    bool operator==(const AnswerExpired &) const = default;
};
struct AnswerClaimed {
    std::string computer;
    bool operator==(const AnswerClaimed &) const = default;
};
struct AnswerRunFailed {
    std::string computer;
    bool operator==(const AnswerRunFailed &) const = default;
};
struct AnswerGiven {
    std::string computer;
    drafts::RequestAnswer answer;
    bool operator==(const AnswerGiven &) const = default;
};
using AnswerStatus =
    std::variant<AnswerPending, AnswerExpired, AnswerClaimed, AnswerRunFailed, AnswerGiven>;

// The answer request as the JSON value that is sealed and sent. JSON holds only UTF-8 text, so
// a text that is not UTF-8 fails with "the answer request could not be written: {}".
Result<::json::Ordered> answer_request_value(const drafts::AnswerRequest &request);
// A claimed request read as an answer request; "the claimed request does not fit the format:
// {}" with the reader's description.
Result<drafts::AnswerRequest> claimed_request(const ::json::Ordered &value);
// A request's state read as its answer; "the request answer does not fit the format: {}" with
// the reader's description.
Result<drafts::RequestAnswer> request_answer_of(const ::json::Ordered &value);

} // namespace net
