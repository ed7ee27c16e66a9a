// Integer arithmetic that provably stays inside its type, found per function
// for release selection. A sum, difference or product of a type narrower
// than a word is computed in 64 bits and then extended from its width again;
// where the operands' ranges show the result never leaves the type, the
// 64-bit value already is the extended one, and the extension goes.
//
// A counted slot (an integer of at most 32 bits that is no parameter, whose
// address is never taken) is one that every write sets to a non-negative
// constant, or steps by a non-negative constant c right after a test
// `k >= C` (or `not (k < C)`) that branches away, in the same statement list
// with no write of k between, C - 1 + c inside its type: it is never
// negative. Past such a test, and until k's next write, k lies in
// [0, C - 1]; a step right after such a step keeps k counted too (k < C + c
// after the first), as a loop repeated without the tests of its later
// copies has. A slot bound to a value of known range keeps that range until
// its next write; a loop forgets the ranges of the slots it writes, except
// a slot u whose every write in it is a step u = u + d right before a step
// of a counter k that the loop only steps: u then lies between its value on
// entry and that plus d for each step k can still take, and one more.
//
//   for k < 32 { s += a[i * 32 + k]; k += 1 }
//   // i * 32 + k in [0, 1023] and k + 1 in [1, 32]: neither is extended
//   u = k * 32 + j; for k < 32 { s += b[u]; u += 32; k += 1 }
//   // u in [0, 32 * 33 + 31] throughout: u + 32 is not extended
#pragma once

#include "absl/container/flat_hash_set.h"
#include "transform/intern/pool.h"
#include "transform/lir/lir.h"

namespace ryn::generator::x64 {

// The BinOp nodes (add, sub, mul) of `fn` of a type narrower than a word
// whose exact result, and every step towards it, lies inside their type.
absl::flat_hash_set<const transform::lir::Node*> ExactArithmetic(const transform::intern::Pool& pool,
                                                                 const transform::lir::Fn& fn);

}  // namespace ryn::generator::x64
