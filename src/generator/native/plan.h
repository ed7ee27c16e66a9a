// What a native program is made of, decided once for every native back end:
// the functions `main` reaches in the order they are emitted, the function
// each adapter wraps, the globals that code touches, the run-time pieces the
// program needs, and every failure found before selection. A back end turns
// the plan into its own instructions and decides nothing of this itself.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "generator/native/failure.h"
#include "transform/lir/fwd.h"

namespace ryn::generator::native {

struct Plan {
  // What `main` reaches through calls, closures' code, method tables and the
  // globals it touches, with the C functions the program exports and the
  // @errmsg methods of main's error report; sorted by emitted name, so equal
  // programs give equal objects. An adapter (no body of its own) is listed
  // with the function it wraps at the same index of Wrapped.
  std::vector<const transform::lir::Function*> Functions;
  std::vector<const transform::lir::Function*> Wrapped;  // nullptr but for an adapter
  // The globals the reached code reads or writes, and those their images
  // take the address of.
  absl::flat_hash_set<std::string> Globals;
  // The run-time pieces the module defines itself.
  bool Panics = false;       // panic.begin, the panic flag and record
  bool Frames = false;       // the call-site records
  bool WasiFdWrite = false;  // the system interface's write over the C library's
  // Faults found before any function is selected: no `main`, static data
  // past what the code can address, an adapter whose function is missing.
  // With any, the back end selects nothing.
  std::vector<Failure> Failures;
};

Plan MakePlan(const transform::lir::Module& program);

// Puts failures in source order: by file, then by place in it; failures
// of no place keep their order, after the placed ones.
void SortFailures(std::vector<Failure>& failures);

// A back end's walks over a function (selection, its analyses and the
// passes before it) recurse a few frames per level of its tree, and a tree
// is as deep as the program nests and lowering deepens it: an else-if
// chain nests without limit. The stack those walks need for the deepest
// function of `program`, past the depth a thread's own stack holds under
// any build (the sanitizers' frames are several times the size); 0 for a
// shallower program.
size_t SelectionStack(const transform::lir::Module& program);

// The levels of a tree a thread's own stack is trusted with, and the
// bytes given to each level past it: many times what the deepest chain of
// frames per level takes under the sanitizers.
inline constexpr size_t kShallowTree = 256;
inline constexpr size_t kStackPerLevel = size_t{32} << 10;

}  // namespace ryn::generator::native
