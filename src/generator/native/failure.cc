#include "generator/native/failure.h"

#include "generator/target.h"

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

CodegenResult FailureResult(std::string_view prefix, const std::vector<Failure>& failures) {
  CodegenResult result;
  std::string list;
  for (const Failure& f : failures) {
    std::string text = Text(prefix, f);
    list += (list.empty() ? "" : "\n  ") + text;
    result.Failures.push_back({f.Function, f.Span, std::move(text), f.File});
  }
  result.Err = support::Error::New(failures.size() == 1 ? result.Failures.front().Message
                                                       : "cannot lower reachable function(s):\n  " + list);
  return result;
}

}  // namespace ryn::generator::native
