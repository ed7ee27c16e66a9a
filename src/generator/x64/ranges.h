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

#include <vector>

#include "absl/container/flat_hash_set.h"
#include "transform/intern/pool.h"
#include "transform/lir/lir.h"

namespace ryn::generator::x64 {

// The BinOp nodes (add, sub, mul) of `fn` of a type narrower than a word
// whose exact result, and every step towards it, lies inside their type.
absl::flat_hash_set<const transform::lir::Node*> ExactArithmetic(const transform::intern::Pool& pool,
                                                                 const transform::lir::Fn& fn);

// A running sum or product of a type narrower than a word, kept in a
// register, is a chain of an operation and an extension per step: twice
// the latency of the operation alone. The low bits of a sum, difference,
// product or bitwise operation depend on the low bits of its operands
// alone, so such a slot may hold its value unextended (its upper bits
// whatever the operations leave) as long as nothing reads them:
//
//   for k < 32 { s += a[i * 32 + k] * b[k * 32 + j]; k += 1 }
//   // s = s + p needs no extension per step; c[..] = s + r narrows once
//
// A wrapping accumulator is a slot of at most 32 bits with a register
// home, no parameter, that a loop sets to a wrapping operation (add, sub,
// mul, and, or, xor, of the slot's type) of itself, where every read of it
// inside that loop is an operand of such an operation of its type.
// Such reads take the register as it is, and the operation reading one is
// extended again from its width, unless its value goes straight into an
// accumulator's register. Every other read of an accumulator (a compare,
// an index, a call's argument, any read outside those loops) extends it.
struct WrappingAccumulators {
  std::vector<bool> Slots;  // per slot: the slot is an accumulator
  // The reads that take an accumulator's register unextended.
  absl::flat_hash_set<const transform::lir::Node*> RawReads;
  // The operations with such a read, whose result is extended again.
  absl::flat_hash_set<const transform::lir::Node*> RawOperations;
};

// `registers`: the register home of each slot, -1 for none.
WrappingAccumulators FindWrappingAccumulators(const transform::intern::Pool& pool, const transform::lir::Fn& fn,
                                              const std::vector<int>& registers);

}  // namespace ryn::generator::x64
