#pragma once
// The set of lambdas a std::visit picks from. Without a generic arm, a variant that gains an
// alternative no arm takes fails to compile instead of reaching a default.

namespace base {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace base
