// The JSON steps of the relay client's agent requests (asking an agent, claiming a request,
// reading a request's state) with their errors: each failure is Error::Protocol.
#pragma once

#include "core/store/drafts.h"
#include "core/records/json.h"
#include "core/net/error.h"

namespace net {

// The answer request as the JSON value that is sealed and sent. JSON holds only UTF-8 text, so
// a text that is not UTF-8 fails with "the answer request could not be written: {}".
Result<json::Ordered> answer_request_value(const drafts::AnswerRequest &request);
// A claimed request read as an answer request; "the claimed request does not fit the format:
// {}" with the reader's description.
Result<drafts::AnswerRequest> claimed_request(const json::Ordered &value);
// A request's state read as its answer; "the request answer does not fit the format: {}" with
// the reader's description.
Result<drafts::RequestAnswer> request_answer_of(const json::Ordered &value);

} // namespace net
