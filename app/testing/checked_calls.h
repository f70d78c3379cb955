// Page calls for window tests that check their outcome: a call that fails to run, or that
// succeeds where a refusal was wanted (or the other way round), fails the test.
#pragma once

#include "app/testing/app_fixture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <string>

namespace checked_calls {

// The answer's value (null when the call did not run).
inline nlohmann::json call(app_fixture::App &app, const std::string &command,
                           const nlohmann::json &args, bool want_ok,
                           std::chrono::milliseconds timeout) {
    auto answer = app.call(command, args.dump(), timeout);
    EXPECT_TRUE(answer) << answer.error();
    if (!answer)
        return nullptr;
    EXPECT_EQ(answer->ok, want_ok)
        << command << " " << args.dump() << " gave " << answer->value.dump();
    return answer->value;
}

// A refusal's text (the value itself, as JSON, when it is not a text).
inline std::string refused(app_fixture::App &app, const std::string &command,
                           const nlohmann::json &args, std::chrono::milliseconds timeout) {
    nlohmann::json value = call(app, command, args, false, timeout);
    return value.is_string() ? value.get<std::string>() : value.dump();
}

} // namespace checked_calls
