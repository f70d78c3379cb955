// A step a benchmark cannot go on without: when it fails, the program names it and ends.
#pragma once

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <type_traits>
#include <utility>

namespace bench_support {

[[noreturn]] inline void fail(const std::string &what) {
    std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, what.c_str());
    std::exit(1);
}

// The value of a step's result, or the end of the program with the step's error.
template <class R> auto must(R r, const char *what) {
    if (!r)
        fail(std::string(what) + ": " + r.error().message());
    if constexpr (!std::is_void_v<typename R::value_type>)
        return std::move(*r);
}

} // namespace bench_support
