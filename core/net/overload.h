// One visitor from several lambdas, for std::visit.
#pragma once

namespace net {

template <class... F> struct Overload : F... { using F::operator()...; };
template <class... F> Overload(F...) -> Overload<F...>;

} // namespace net
