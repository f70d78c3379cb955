// The identities most tests use: alice's person part, her laptop and her desk, and bob's person
// part.
#pragma once

#include <string>

namespace test_support {

inline const std::string kAlicePerson(32, 'a');
inline const std::string kAlice = kAlicePerson + "/laptop";
inline const std::string kAliceDesk = kAlicePerson + "/desk";
inline const std::string kBobPerson(32, 'b');

} // namespace test_support
