// Value classes and the calling conventions of generated code.
//
// Calls between Ryn functions use the System V AMD64 eightbyte scheme with a
// few departures that keep every value in general-purpose registers or
// behind an address: a pair always travels in two general-purpose registers
// (even of SSE class) and may be split between r9 and the stack; a memory
// value travels as its address, not copied into the argument area; function
// values and closures are always memory; tuples pack without padding; the
// tagged union is integer over its whole size. Caller and callee take their
// places from one plan, so the departures agree on both sides.
//
// Calls of C functions must follow the platform convention exactly:
// PlanCMarshal gives that plan, or refuses a type that has no C form.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "absl/container/inlined_vector.h"
#include "support/error.h"
#include "transform/intern/pool.h"

namespace ryn::generator::x64 {

namespace intern = transform::intern;

enum class TravelClass : int64_t {
  TravelNone = 0,
  TravelInteger = 1,
  TravelSSE = 2,
  TravelPair = 3,
  TravelMemory = 4,
};

enum class EightbyteClass : int64_t { ClassNone = 0, ClassInteger = 1, ClassSSE = 2, ClassMemory = 3 };

// A value that travels in registers has at most two eightbytes: held in
// place, a classification (asked for slot by slot, call by call) allocates
// nothing.
using EightbyteList = absl::InlinedVector<EightbyteClass, 2>;

struct Classification {
  TravelClass Travel = TravelClass::TravelNone;
  uint32_t Size = 0;
  EightbyteList Eightbytes;
  bool Memory = false;

  friend bool operator==(const Classification&, const Classification&) = default;
};

// Where one eightbyte of a parameter or result travels.
struct ArgPiece {
  std::string Reg;  // "rdi".."r9", "xmm0".."xmm7"; results "rax", "rdx", "xmm0", "xmm1", "sret"
  bool Stack = false;  // a word of the outgoing stack area
  int64_t Part = 0;    // which eightbyte of the value
  int32_t StackOff = 0;

  // The register number of an "xmm0".."xmm7" piece.
  int XmmIndex() const { return Reg.back() - '0'; }

  friend bool operator==(const ArgPiece&, const ArgPiece&) = default;
};

struct MarshalPlan {
  std::vector<std::vector<ArgPiece>> Params;
  std::vector<ArgPiece> Result;
  bool Sret = false;       // the result is written through a hidden pointer in rdi
  int32_t StackBytes = 0;  // the outgoing stack area, a multiple of 16
  // C calls: the number of vector registers holding arguments, which a
  // variadic callee reads from AL. Setting it on every C call is harmless.
  int32_t VectorRegs = 0;
};

uint32_t ValueSize(const intern::Pool* pool, intern::Index type);
uint32_t UnionAggSize(const intern::Pool* pool, const intern::UnionType& u);
bool IsVoidish(const intern::Pool* pool, intern::Index type);
Classification Classify(const intern::Pool* pool, intern::Index type);

// The plan of a call between generated functions.
// `leadingInts` integer registers after the result's hidden pointer are
// taken before the parameters (a function value's environment).
MarshalPlan PlanMarshal(const intern::Pool* pool, std::span<const intern::Index> params,
                        intern::Index result, int leadingInts = 0);

// The plan of a call of a C function under the platform's C convention:
// aggregates of up to 16 bytes by their eightbyte classes (SSE eightbytes in
// vector registers), an aggregate that does not fit the registers left, or
// is larger, copied whole onto the stack; a larger result through a hidden
// pointer. Types without a C layout (tuples, interfaces, function values,
// tagged unions, enums with payloads, `type` and `any`) are refused.
support::Result<MarshalPlan> PlanCMarshal(const intern::Pool& pool,
                                          std::span<const intern::Index> params,
                                          intern::Index result);

}  // namespace ryn::generator::x64
