// The passes that finish a module once every function is lowered: splicing
// the bodies of inline-marked functions into their callers, local
// peepholes, tree shaking and type deduplication. They look at the module
// tree's instruction lists only, never at LIR or syntax.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "generator/wasm/tree.h"

namespace ryn::generator::wasm {

struct Module;

// Exports the memory and the two globals the host reads when the module
// uses memory, then runs inlineCalls, peepholeLocals, treeShake and
// dedupeTypes in this order; for the failures alone, dropDeadFailures. The
// runtime surface (entry and error exports) is in place before.
void finalize(Module& m);

// One function prepared for splicing.
struct InlineTemplate {
  std::vector<ValType> paramTypes;
  std::vector<ValType> localTypes;
  std::vector<Instr> body;  // without its closing `end` and final `return`
  // The body began by pushing its parameters in order and never touches
  // them again: the caller's arguments are consumed where they lie.
  bool directConsume = false;
};

// Splices every marked function that has a template into its callers, one
// level deep, from the bodies as lowering produced them.
void inlineCalls(Tree& tree, const absl::flat_hash_set<std::string>& inlineEmitNames);
// A template of a straight-line body that neither moves the stack pointer
// nor reads one of its locals before writing it (spliced locals are not
// zeroed again on the next pass of a loop).
std::optional<InlineTemplate> buildInlineTemplate(const Tree& tree, const Func& f);
// Replaces f's calls of templated functions other than itself by their
// bodies; `self` is f's own function index.
void spliceInlineCalls(const Tree& tree, Func& f,
                       const absl::flat_hash_map<uint32_t, InlineTemplate>& templates, uint32_t self);

// The local peepholes of every function: constant locals, fusing, dead
// stores, then unused locals.
void peepholeLocals(Tree& tree);
// A local written once by a constant and read once later, with no control
// instruction in between, is replaced by the constant at its read.
void substituteConstLocals(Func& f);
// `local.set x; local.get x` becomes `local.tee x`; `i32.const 0; i32.add`
// goes.
void fusePeephole(Func& f);
// Drops the locals no instruction names and renumbers the rest.
void pruneUnusedLocals(Func& f, size_t params);

// Removes the functions and imports that no export, table slot or live
// function reaches, renumbering calls, exports, the table and `funcIndex`
// (which may be null).
void treeShake(Tree& tree, absl::flat_hash_map<std::string, uint32_t>* funcIndex);
// What shaking decides for a check, which needs only the failures: the
// functions it would remove forget their failures, and nothing is
// renumbered or moved.
void dropDeadFailures(Tree& tree);
// Keeps one entry per distinct used signature, in order.
void dedupeTypes(Tree& tree);

}  // namespace ryn::generator::wasm
