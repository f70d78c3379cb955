// GoogleTest's printers of char8_t strings, which its headers declare in C++20 and the system's
// library (built for an older standard) lacks. The precompiled headers' code holds every inline
// function of those headers, among them the callers of these, and the programs that link it
// and export their symbols keep them. Weak, so that a library that has them wins.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace testing::internal {

[[gnu::weak]] void PrintU8StringTo(const std::u8string &s, std::ostream *os) {
    PrintStringTo(std::string(s.begin(), s.end()), os);
}

[[gnu::weak]] void PrintTo(const char8_t *s, std::ostream *os) {
    if (s == nullptr)
        *os << "NULL";
    else
        PrintU8StringTo(std::u8string(s), os);
}

} // namespace testing::internal
