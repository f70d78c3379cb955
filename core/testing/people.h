// The identities most tests use: alice's person part and her laptop.
#pragma once

#include <string>

namespace test_support {

inline const std::string kAlicePerson(32, 'a');
inline const std::string kAlice = kAlicePerson + "/laptop";

} // namespace test_support
