/*
 * Turns what a native back end made of a module, or its failures, into the CodegenResult the
 * commands take. CompileOnStack picks the module and the stack to compile on, then hands the
 * outcome to ModuleResult, where failures win over any object. FailureResult words each failure
 * through Text, so the listed diagnostics and the combined error agree.
 */
#include "generator/native/failure.h"

#include <fmt/format.h>

#include <optional>

#include "generator/native/plan.h"
#include "generator/native/stack.h"
#include "generator/target.h"
#include "support/stack.h"
#include "transform/lir/module.h"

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

Failure NoMain() { return Failure{"", -1, {}, "no main function"}; }

CodegenResult FailureResult(std::string_view prefix, const std::vector<Failure>& failures) {
  CodegenResult result;
  std::string list;
  for (const Failure& f : failures) {
    std::string text = Text(prefix, f);
    // Appended before the move below gives the text away. The first failure gets no separator, as
    // the heading already ends in one.
    list += (list.empty() ? "" : "\n  ") + text;
    result.Failures.push_back({f.Function, f.Span, std::move(text), f.File});
  }
  result.Err = support::Error::New(failures.size() == 1 ? result.Failures.front().Message
                                                       : "cannot lower reachable function(s):\n  " + list);
  return result;
}

CodegenResult ModuleResult(std::string_view prefix, CompiledModule compiled) {
  if (!compiled.Failures.empty()) return FailureResult(prefix, compiled.Failures);
  CodegenResult result;
  result.Err = compiled.Err;
  result.Output = std::move(compiled.Object);
  result.Map = std::move(compiled.Map);
  return result;
}

CodegenResult CompileOnStack(std::string_view prefix, const transform::lir::Module& program,
                             absl::FunctionRef<CompiledModule(const transform::lir::Module&)> compile) {
  std::optional<transform::lir::Module> checked;
  if (OverflowsWithoutPanics(program)) {
    // The flags are set on a copy because the caller's module is const; the copy lives in this
    // scope so that the reference to it holds while compile runs.
    checked.emplace(program);
    checked->UsesPanics = true;
    checked->UsesFrames = true;
  }
  const transform::lir::Module& built = checked ? *checked : program;
  CompiledModule compiled;
  auto work = [&] { compiled = compile(built); };
  // A tree of 256 levels or fewer gives 0 and is compiled right here; one of 300 levels asks for
  // 300 * 32768 = 9830400 bytes.
  if (size_t stack = SelectionStack(program); stack == 0) {
    work();
  } else if (!support::RunOnFreshStack(work, stack)) {
    CodegenResult result;
    result.Err = support::Error::New(fmt::format("{}: no thread for a deeply nested function", prefix));
    return result;
  }
  return ModuleResult(prefix, std::move(compiled));
}

}  // namespace ryn::generator::native
