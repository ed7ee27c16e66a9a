// The LIR passes: rewrites of lowered functions that run between lowering
// and a code generator, each switched by its name in --passes (the names,
// stages and release defaults are the option table's, generator/options.h).
// The tables here are data (name, rewrite) in the order the passes run: the
// program stage first, then the function stage, where a name may appear
// more than once when a pass runs again after others. They work on private
// copies of the functions, so the compilation's own LIR stays as lowering
// left it.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "transform/intern/pool.h"
#include "transform/lir/lir.h"
#include "transform/lir/module.h"

namespace ryn::transform {
class LayoutOracle;
}

namespace ryn::transform::lir::passes {

// What a pass works with: the pool its constants are interned in, the arena
// its new nodes go to, and the target's word size in bytes (the width of iw
// and uw, so that a fold computes what the target computes).
struct Env {
  intern::Pool& Pool;
  Arena& Nodes;
  uint32_t WordSize = 8;
  // The layout the program was sized by (null without one), and whether
  // the vector loops run after these passes: "unroll" leaves them the
  // loops they take.
  const LayoutOracle* Layout = nullptr;
  bool Simd = false;
};

// Rewrites one function in place. A pass never fails: what it does not
// understand it leaves as it is.
using Rewrite = void (*)(Env& env, Fn& fn);

struct Pass {
  std::string_view Name;  // the name --passes switches it by
  Rewrite Run = nullptr;
};

// The function stage in the order it runs.
std::span<const Pass> Table();

// The passes of the table, each a rewrite of one function.
void FoldConstants(Env& env, Fn& fn);          // "lir-pattern"
void EliminateBoundsChecks(Env& env, Fn& fn);  // "bce"
void ElideCopies(Env& env, Fn& fn);            // "copy-elide"
void UnrollLoops(Env& env, Fn& fn);            // "unroll"
void SimplifyUses(Env& env, Fn& fn);           // "lir-simplify"

// The program with its function bodies rewritten by the passes that ran.
// Program's bodies point into Bodies; everything else of the module is a
// copy of the input. Nodes the passes make live in Nodes; so do the copies
// of the input's nodes, unless the bodies were handed over.
struct Optimised {
  Module Program;
  Arena Nodes;
  std::deque<Fn> Bodies;
  std::vector<std::string_view> Applied;  // each pass that ran, once, in table order
};

// A rewrite of all the copies at once, which runs before the function
// stage when its name is on.
using ProgramRewrite = void (*)(Optimised& copies, intern::Pool& pool);

struct ProgramPass {
  std::string_view Name;
  ProgramRewrite Run = nullptr;
};

// The program stage in the order it runs.
std::span<const ProgramPass> ProgramTable();

// The program stage's pass: the inliner, which splices callees into their
// callers (inline.h).
void InlineCalls(Optimised& copies, intern::Pool& pool);  // "inline"

// Whose nodes the passes rewrite: copies of the program's function bodies,
// which leave the program as lowering left it, or the bodies themselves,
// handed over by a caller that reads them no more. A large program's copies
// take as much memory as lowering it did, and that memory is new to the
// process: the copying costs more than the passes.
enum class Bodies { Copied, HandedOver };

// Takes every function body of `program` (copied unless `bodies` hands them
// over), runs the passes of `programs` that `enabled` switches on over them,
// then on each body, in table order, the passes of `table` that `enabled`
// switches on.
std::unique_ptr<Optimised> Run(const Module& program, intern::Pool& pool,
                               const std::map<std::string, bool>& enabled,
                               std::span<const Pass> table = Table(),
                               std::span<const ProgramPass> programs = ProgramTable(),
                               Bodies bodies = Bodies::Copied);
// The same over the whole program, handed over by a caller that reads it no
// more: its bodies are rewritten where they are, as Bodies::HandedOver does,
// and its tables (the places of every syntax node among them) move into the
// result instead of being copied; `program` is left empty.
std::unique_ptr<Optimised> Run(Module&& program, intern::Pool& pool, const std::map<std::string, bool>& enabled,
                               std::span<const Pass> table = Table(),
                               std::span<const ProgramPass> programs = ProgramTable());

// Whether `enabled` switches on some pass of `programs` or `table`: without
// one the program goes to the code generator as lowering left it.
bool AnyEnabled(const std::map<std::string, bool>& enabled, std::span<const Pass> table = Table(),
                std::span<const ProgramPass> programs = ProgramTable());

}  // namespace ryn::transform::lir::passes
