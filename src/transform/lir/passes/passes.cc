#include "transform/lir/passes/passes.h"

#include <algorithm>

#include "generator/layout/wasm32/frame.h"
#include "support/fatal.h"
#include "support/heap.h"
#include "transform/layout_oracle.h"

namespace ryn::transform::lir::passes {

namespace {

bool isOn(const std::map<std::string, bool>& enabled, std::string_view name) {
  auto it = enabled.find(std::string(name));
  return it != enabled.end() && it->second;
}

// The target's word in bytes, from the layout the program was sized by; 8
// without one.
uint32_t wordSize(const Module& program, intern::Pool& pool) {
  if (program.SizedBy == nullptr) return 8;
  Index uw = pool.Intern(intern::PrimitiveType{intern::PrimKind::UW, ""});
  return program.SizedBy->SizeOf(pool, uw);
}

}  // namespace

std::span<const Pass> Table() {
  static constexpr Pass kTable[] = {
      {"lir-pattern", FoldConstants},
      {"bce", EliminateBoundsChecks},
      // Drops the checks that "bce" proved false, and with them the
      // assignments that kept copies of the index from being elided.
      {"lir-pattern", FoldConstants},
      // Before unrolling, which binds each copy's slots once per copy.
      {"copy-elide", ElideCopies},
      // After the checks are gone: a loop whose body may panic is not
      // repeated.
      {"unroll", UnrollLoops},
      // Last: the bindings the passes before left unread go.
      {"lir-simplify", SimplifyUses},
  };
  return kTable;
}

std::span<const ProgramPass> ProgramTable() {
  static constexpr ProgramPass kTable[] = {
      {"inline", InlineCalls},
  };
  return kTable;
}

bool AnyEnabled(const std::map<std::string, bool>& enabled, std::span<const Pass> table,
                std::span<const ProgramPass> programs) {
  for (const ProgramPass& pass : programs) {
    if (isOn(enabled, pass.Name)) return true;
  }
  return std::any_of(table.begin(), table.end(), [&](const Pass& p) { return isOn(enabled, p.Name); });
}

namespace {

// Runs the passes over `out`, whose Program is set: its bodies are copied
// into out->Nodes first unless `bodies` hands them over.
std::unique_ptr<Optimised> runOn(std::unique_ptr<Optimised> out, intern::Pool& pool,
                                 const std::map<std::string, bool>& enabled, std::span<const Pass> table,
                                 std::span<const ProgramPass> programs, Bodies bodies) {
  for (Function& f : out->Program.Functions) {
    if (f.Body == nullptr) continue;
    support::AdviseLargePages();
    f.Body = &out->Bodies.emplace_back(bodies == Bodies::Copied ? CloneFn(out->Nodes, *f.Body) : *f.Body);
  }
  for (const ProgramPass& pass : programs) {
    if (!isOn(enabled, pass.Name)) continue;
    support::AdviseLargePages();
    pass.Run(*out, pool);
    out->Applied.push_back(pass.Name);
  }
  const Module& program = out->Program;
  Env env{pool, out->Nodes, wordSize(program, pool), program.SizedBy, isOn(enabled, "simd")};
  for (const Pass& pass : table) {
    if (!isOn(enabled, pass.Name)) continue;
    for (Fn& fn : out->Bodies) {
      support::AdviseLargePages();
      pass.Run(env, fn);
      if (fn.Body == nullptr) support::Fatal("lir passes", std::string(pass.Name) + " left " + fn.Name + " without a body");
    }
    if (std::find(out->Applied.begin(), out->Applied.end(), pass.Name) == out->Applied.end()) {
      out->Applied.push_back(pass.Name);
    }
  }
  return out;
}

}  // namespace

std::unique_ptr<Optimised> Run(const Module& program, intern::Pool& pool,
                               const std::map<std::string, bool>& enabled,
                               std::span<const Pass> table, std::span<const ProgramPass> programs,
                               Bodies bodies) {
  auto out = std::make_unique<Optimised>();
  out->Program = program;
  out->Program.ShadowFrames = generator::layout::wasm32::LoweredShadowFrames(program);
  return runOn(std::move(out), pool, enabled, table, programs, bodies);
}

std::unique_ptr<Optimised> Run(Module&& program, intern::Pool& pool, const std::map<std::string, bool>& enabled,
                               std::span<const Pass> table, std::span<const ProgramPass> programs) {
  auto out = std::make_unique<Optimised>();
  // Read before the bodies change.
  std::vector<uint32_t> frames = generator::layout::wasm32::LoweredShadowFrames(program);
  out->Program = std::move(program);
  program = Module{};
  out->Program.ShadowFrames = std::move(frames);
  return runOn(std::move(out), pool, enabled, table, programs, Bodies::HandedOver);
}

}  // namespace ryn::transform::lir::passes
