#include "generator/native/failure.h"

namespace ryn::generator::native {

std::string Text(std::string_view prefix, const Failure& failure) {
  if (failure.Function.empty()) return failure.Message;
  std::string out(prefix);
  out += ": cannot lower ";
  out += failure.Function;
  out += ": ";
  out += failure.Message;
  return out;
}

Failure NoMain() { return Failure{"main", -1, {}, "no main function"}; }

}  // namespace ryn::generator::native
