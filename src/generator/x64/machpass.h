// The machine passes of the x86-64 back end: rewrites of a function's
// selected MachInst list that release mode (or --passes) switches on. They
// run after selection, in this order over each list:
//   "isa-rewrite"  local peephole rewrites, repeated until nothing changes
//   "schedule"     list scheduling inside straight-line runs
//   "prefetch"     a prefetcht0 in front of clusters of nearby stack loads
// All three share one model of an instruction: the registers it defines and
// uses, whether it writes or reads the flags, the memory it touches, and
// whether it is a barrier that nothing moves across.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "generator/options.h"
#include "generator/x64/inst.h"
#include "transform/lir/lir.h"
#include "transform/lir/module.h"

namespace ryn::generator::x64 {

struct ModuleLowering;

// Register masks of one instruction: bit r is register r (a GPReg, or an
// XMM number in the float and vector kinds).
struct DefUse {
  uint16_t GPDefs = 0, GPUses = 0, XmmDefs = 0, XmmUses = 0;
};
DefUse MachDefUse(const MachInst& m);

// Whether the model knows the instruction's kind (0 to 41).
inline bool KnownMachKind(const MachInst& m) {
  auto n = static_cast<int64_t>(m.Kind);
  return n >= 0 && n < kMachOpKinds;
}

// Kinds the model does not know (numbers past the last kind) are treated as
// barriers, so nothing moves across what the model cannot see.
bool IsBarrier(const MachInst& m);
bool WritesFlags(const MachInst& m);
bool ReadsFlags(const MachInst& m);
// Whether `later` must stay behind `earlier` inside one run.
bool MachDepends(const MachInst& earlier, const MachInst& later);

// The list rebuilt run by run: barriers are copied, and each barrier-free
// stretch of at most `maxRun` instructions goes to `run`, which appends its
// result to `out`. `added` bounds the records the runs add in all, so the
// new list is allocated once.
using RunPass = std::function<void(const MachInst* run, size_t n, std::vector<MachInst>& out)>;
std::vector<MachInst> RebuildRuns(const std::vector<MachInst>& list, size_t maxRun, const RunPass& run,
                                  size_t added = 4);

// "schedule": a new list with every barrier-free run reordered greedily.
std::vector<MachInst> ScheduleMach(const std::vector<MachInst>& list);

// "isa-rewrite": sweeps of peephole rules until the list stops changing
// (at most eight). The extension set is accepted and not read: every rule
// produces base instructions only.
std::vector<MachInst> RewriteMach(std::vector<MachInst> list, const ExtensionSet& extensions);
// The liveness questions that the rewrites of one list ask, answered over
// that list (which must not change while the object lives): the label
// positions and the visited marks of the walks are built once, so a pass
// builds one per sweep, never one per question.
class MachLiveness {
 public:
  explicit MachLiveness(const std::vector<MachInst>& list);
  ~MachLiveness();
  MachLiveness(const MachLiveness&) = delete;
  MachLiveness& operator=(const MachLiveness&) = delete;

  // Whether general register `reg` is dead on every path from `start`,
  // following jumps to labels of the list (a bounded walk: past its budget
  // it answers "live"). With `callsEnd`, a direct call ends a path dead for
  // R10 and R11: no call takes a value in them, and every callee may change
  // them, except the frame-depth function, which keeps them and so lets the
  // path go on.
  bool Dead(size_t start, GPReg reg, bool callsEnd = false);
  // Whether the flags at `next` are dead: looking ahead in a straight line,
  // an instruction that sets them without reading them comes before any
  // reader, jump or label.
  bool FlagsFree(size_t next) const;
  // The same at the instruction after label `label` and the labels right
  // behind it.
  bool FlagsFreeAtLabel(int64_t label) const;

 private:
  static constexpr size_t kNoLabel = ~size_t{0};
  size_t labelIndex(int64_t label) const;

  const std::vector<MachInst>& l_;
  std::vector<size_t> labelAt_;                   // by label number, below the list's length
  std::vector<std::pair<int64_t, size_t>> far_;   // the others, sorted by number
  std::vector<uint32_t> seen_;
  uint32_t stamp_ = 0;
  std::vector<size_t> pending_;
  uint64_t work_ = 0;
};

// The instructions that liveness analyses have indexed or walked since the
// process started (summed over threads): the measure of the analysis work
// that the rewrites cost, which must grow with the lists, not faster.
uint64_t MachLivenessWork();

// One question over a list of its own (a test's convenience): whether `reg`
// is dead from `start` on; the second with calls ending R10 and R11.
bool RegDeadFrom(const std::vector<MachInst>& list, size_t start, GPReg reg);
bool ScratchDeadFrom(const std::vector<MachInst>& list, size_t start, GPReg reg);

// Part of "isa-rewrite", before its rules: a frame temporary written once
// and read once further down a straight line travels in a free register
// instead, and one never read loses its stores.
std::vector<MachInst> PromoteTemps(std::vector<MachInst> list);

// Part of "isa-rewrite", after its rules: a load through a base register
// of bytes that a store or load on the same straight line wrote or read
// through the same base, with nothing between that may have written them,
// reads the register that still holds them instead (forward.cc). The
// rules then sweep again where a load went, as the loads kept apart what
// they may now join. `forwarded`, when given, says whether one did.
std::vector<MachInst> ForwardLoads(std::vector<MachInst> list, bool* forwarded = nullptr);

// "prefetch": prefetcht0 of the top offset of each group of nearby stack
// loads, put before the group's first load.
std::vector<MachInst> InsertPrefetch(std::vector<MachInst> list);

// `lea r, [rip+sym]; mov r, [r]` as one RIP-relative load (a `load` whose
// Sym is set); only the encoder and the listing know that form.
std::vector<MachInst> FoldSymbolLoads(std::vector<MachInst> list);
// Then a 4-byte symbol load only tested for zero before a jump on (not)
// equal, its register dead after, as `cmp dword [rip+sym], 0`, and an
// 8-byte one only compared with as `cmp x, qword [rip+sym]` (a `cmp`
// whose Sym is set, with the immediate or with DstReg).
std::vector<MachInst> FoldFlagTests(std::vector<MachInst> list);

// The function stage of x86-64: rewrites of a copy of one LIR function
// that selection then reads in its place, in the order they run. A pass
// answers none when it leaves the function as it is.
struct FunctionPass {
  std::string_view Name;  // the pass name that switches it on
  std::optional<transform::lir::Fn> (*Run)(const transform::lir::Module& program, const transform::lir::Fn& fn,
                                           transform::lir::Arena& arena);
};
std::span<const FunctionPass> FunctionPasses();

// The copy of `fn` (its nodes in `arena`) after the function passes that
// `passes` switches on; none when no pass rewrote it.
std::optional<transform::lir::Fn> ApplyFunctionPasses(const transform::lir::Module& program,
                                                      const transform::lir::Fn& fn, transform::lir::Arena& arena,
                                                      const PassSet& passes);

// The machine stage of x86-64: the passes over one selected list, in the
// order they run. Each name is the table's (generator/options); a pass's
// Finish, when it has one, runs over the list after every pass's Run.
struct MachinePass {
  std::string_view Name;
  std::vector<MachInst> (*Run)(std::vector<MachInst> list, const ExtensionSet& extensions);
  std::vector<MachInst> (*Finish)(std::vector<MachInst> list, const ExtensionSet& extensions);
};
std::span<const MachinePass> MachinePasses();

// The machine passes that `passes` switches on, in MachinePasses' order.
std::vector<const MachinePass*> MachinePassesOn(const PassSet& passes);
// One list through those passes: every pass's Run, then every Finish.
std::vector<MachInst> RunMachinePasses(std::vector<MachInst> list, std::span<const MachinePass* const> on,
                                       const ExtensionSet& extensions);

// Runs the machine passes that `passes` switches on over every list of the
// module, in MachinePasses' order, and records their names in the module's
// applied passes.
void ApplyMachinePasses(ModuleLowering& lowering, const PassSet& passes, const ExtensionSet& extensions);

}  // namespace ryn::generator::x64
