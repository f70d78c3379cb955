// Checks that pass everything, for the tests that are not about screening or vouches.
#pragma once

#include "core/rooms/room_check.h"
#include "core/store/messages.h"

#include <string>
#include <vector>

namespace test_support {

// Screening that finds nothing.
inline const store::IncomingCheck no_findings = [](const std::vector<std::string> &) {
    return false;
};
// Every added device counts as vouched for.
inline const room_check::VouchCheck all_vouched = [](const room_check::Added &) { return true; };

} // namespace test_support
