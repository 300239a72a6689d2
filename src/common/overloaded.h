#pragma once
// Overloaded joins lambdas into one visitor for std::visit:
//
//   std::visit(common::Overloaded{[](const A& a) { ... }, [](const B& b) { ... }}, kind);

namespace parlanx::common {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace parlanx::common
