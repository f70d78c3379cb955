// Starting an account over: "POST /account/reset" gives the person a new account key and drops
// the devices of the old one from the directory; "keyResets" tells members which of the people
// they ask about reset since a given time.
#pragma once

#include "relay/src/auth.h"
#include "relay/src/rooms.h"

#include "core/records/json.h"
#include "core/store/db.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace relay {

class KeyResets {
public:
    // Works on the relay's database connection (after the directory's tables exist), creating
    // the table of resets.
    static db::Result<KeyResets> open(std::shared_ptr<db::Connection> conn);

    // What a reset answers, and whom it concerns: the identities of the old key, whose
    // connections are to be closed, and the members of the rooms they are in, to be told.
    struct Reset {
        HttpResponse response;
        std::string person;
        std::vector<std::string> signed_out;
        std::vector<std::string> told;
    };
    // Answers "POST /account/reset" with the bearer session of the person (see README).
    Reset reset(Auth &auth, const HttpRequest &request, std::int64_t now);

    // Whether a reset signed this device out (it is no longer in the directory then).
    db::Result<bool> signed_out(std::string_view identity);

    // Answers "POST /test/account-reset-refusal" (`reason`): the next reset that passes its
    // session and body checks is refused with 403 {"refused": reason} and changes nothing.
    HttpResponse refuse_next(const HttpRequest &request);

    // Answers "keyResets" (and "testKeyResets" with `test_ops`); none for other requests.
    std::optional<RoomAnswer> handle(std::string_view identity, std::string_view op,
                                     const ::json::Sorted &frame, bool test_ops, std::int64_t now);

private:
    explicit KeyResets(std::shared_ptr<db::Connection> c) : conn_(std::move(c)) {}
    HttpResponse answer_reset(Auth &auth, const HttpRequest &request, std::int64_t now, Reset &out);
    // The members of the rooms that hold any identity of the person, other than the person's.
    db::Result<std::vector<std::string>> sharers(const std::string &person);
    ::json::Sorted test(const ::json::Sorted &frame);

    std::shared_ptr<db::Connection> conn_;
    // What tests set: the times of the next answers, and a refusal after so many answers.
    std::deque<std::int64_t> answer_at_;
    std::optional<std::uint64_t> fail_after_;
    std::string fail_err_;
    ::json::Sorted asked_ = ::json::Sorted::array(); // every keyResets body, with test_ops
    std::optional<std::string> refuse_next_;         // the reason the next reset is refused with
};

} // namespace relay
