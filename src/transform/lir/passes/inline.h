// The LIR inliner and the devirtualisation of indirect calls.
//
// The inliner replaces a direct call of a small leaf function (or of one
// marked with markInline) by a copy of the callee's body:
//
//   Let s2 = Call "inc" (Get s0)          Let s2 = Block#0 {
//                                ==>        Let s3 = Get s0         ; parameter
//   fn inc(x) { Return x + 1 }              Block#7 { Block#0 { Set s4 (s3 + 1); Br 7 } }
//                                           Get s4 }                ; result
//
// Every return of the callee leaves the exit block (#7, a fresh label); the
// value goes through a result slot, or a discard slot when the call was a
// statement. With a budget of 48 or more an indirect call whose target is
// known inside the function (a closure made without environment, or an
// interface boxed from a known witness table) first becomes a direct call.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "transform/intern/pool.h"
#include "transform/lir/lir.h"
#include "transform/lir/passes/passes.h"

namespace ryn::transform::lir::passes {

using LIRMap = std::map<std::string, lir::Fn*>;

// A function that may be spliced, as it stood before the pass.
struct InlineCallee {
  lir::Fn Fn;
  bool Forced = false;  // marked with markInline
};
using InlineCallees = absl::flat_hash_map<std::string, InlineCallee>;

// The default budget of the inlining in lowering, and the budget from which indirect
// calls are devirtualised.
constexpr int kInlineBudget = 12;
constexpr int kDevirtBudget = 48;

// Rewrites the functions of `map`, new nodes going to `arena`: three
// rounds, or one when the budget is under the devirtualising one and no
// function is forced. `forced` names the functions marked with markInline,
// `order` the order they are rewritten in.
void InlineFunctions(LIRMap& map, lir::Arena& arena, intern::Pool& pool, const std::vector<std::string>& order,
                     const absl::flat_hash_set<std::string>& forced, int budget);

// "inline": the inliner at the devirtualising budget over the private
// copies of the program's functions (forced: those lowering marked).
void InlineCalls(Optimised& copies, intern::Pool& pool);

// One pass over the functions in `order`; false when no function was
// eligible. Callees are spliced from their bodies as they stood before the
// pass, whatever order the functions are rewritten in.
bool inlineRoundIn(LIRMap& map, lir::Arena& arena, intern::Pool& pool, const std::vector<std::string>& order,
                   const absl::flat_hash_set<std::string>& forced, int budget);

// Whether `fn` may be spliced into its callers.
bool eligibleInlineBudget(const lir::Fn& fn, bool forced, const intern::Pool& pool, int budget);

// One more than the largest label of the body (1 when there is none).
lir::LabelID nextLabelID(const lir::Fn& fn);

// The slots that the body writes exactly once, each with the node written
// (null for a Let without initialiser). Taking a slot's address, writing a
// field of it or binding it in a recover counts as two writes.
absl::flat_hash_map<lir::SlotID, lir::Node*> slotInits(const lir::Fn& fn);

// The integer of a Const holding an integer value written in decimal.
std::optional<int64_t> constIndex(const intern::Pool& pool, const lir::Node* node);

// The state of rewriting one function in one pass.
class InlineEnv {
 public:
  InlineEnv(lir::Arena& arena, intern::Pool& pool, lir::Fn& fn,
            const InlineCallees& eligible, const LIRMap& lirMap,
            bool devirt);

  // The rewritten copy of a tree; null for null.
  lir::Node* rewrite(lir::Node* node);

  // A direct call of the closure code `code`, or null.
  lir::Call* devirtCall(const lir::CallIndirect& call, const std::string& code) const;
  // A direct call of the method an interface call reaches through a witness
  // table known in this function, or null.
  lir::Call* devirtDispatch(const lir::CallIndirect& call) const;

  // The value `node` stands for after following single-write slots.
  lir::Node* follow(lir::Node* node) const;

 private:
  bool spliceBindsArgs(const lir::Call& call, const lir::Fn& callee) const;
  bool fnValueErasure(intern::Index param, intern::Index arg) const;
  bool layoutBoundShape(intern::Index type) const;
  lir::Call* rewriteCallArgs(const lir::Call& call);
  lir::Node* spliceCallee(const lir::Call& call, const lir::Fn& callee);
  lir::Node* rewriteIndirect(const lir::CallIndirect& call);

  lir::Arena& arena_;
  intern::Pool& pool_;
  lir::Fn& fn_;
  const InlineCallees& eligible_;
  const LIRMap& lirMap_;
  intern::Index unit_ = 0;
  lir::LabelID nextLabel_ = 1;
  bool devirt_ = false;
  absl::flat_hash_map<lir::SlotID, lir::Node*> inits_;
};

}  // namespace ryn::transform::lir::passes
