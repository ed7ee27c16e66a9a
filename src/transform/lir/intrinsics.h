// The intrinsics, the names a program imports from "@intrinsics", written
// once as data: the import check, the solver's result types and lowering
// read the facts of a call here, and every code generator states, in a
// switch over IntrinsicKind that the compiler checks for completeness,
// whether it generates each intrinsic that reaches it or refuses it.
//
//   import { frameCount } from "@intrinsics"
//   con depth = frameCount()   // Intrinsic "frameCount" in LIR
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace ryn::transform::lir {

// How a call's first argument is read.
enum class IntrinsicFirst : uint8_t {
  Value,      // an expression like any other argument
  Type,       // a type expression (sizeOf(T), transmute(T, v))
  TypeOfArg,  // an expression whose type the result takes
};

// The type of a call's value.
enum class IntrinsicResult : uint8_t {
  I32,          // i32
  CPointerU8,   // a C pointer to u8
  BytesView,    // a mutable array pointer to u8
  FirstType,    // the type the first argument names
  FirstArgType, // the type of the first argument that is a value
};

// RYN_LIR_INTRINSICS(X) calls X(Kind, name, minimum arguments, maximum
// arguments, first argument, result, node, reads frames, derives) once per
// intrinsic, in the order the import lists them.
//   node          it stays an Intrinsic node for the code generators;
//                 lowering turns the others into ordinary LIR (SizeOf,
//                 PtrAdd, Reinterpret, a cast or an array pointer)
//   reads frames  it reads the call-site frame records
//   derives       its value points where its second argument points
// Arity -1 leaves the count to the solver.
#define RYN_LIR_INTRINSICS(X)                                                                 \
  X(SizeOf, "sizeOf", 1, 1, Type, I32, false, false, false)                                   \
  X(ArgData, "argData", 0, 0, Value, CPointerU8, true, false, false)                          \
  X(ArgCount, "argCount", 0, 0, Value, I32, true, false, false)                               \
  X(FrameBase, "frameBase", 0, 0, Value, BytesView, true, true, false)                        \
  X(OffsetPtr, "offsetPtr", 3, 3, Type, FirstArgType, false, false, true)                     \
  X(Transmute, "transmute", 2, 3, Type, FirstType, false, false, true)                        \
  X(FrameCount, "frameCount", 0, 0, Value, I32, true, true, false)                            \
  X(ReinterpretPtr, "reinterpretPtr", 2, 2, TypeOfArg, FirstArgType, false, false, true)      \
  X(DirtyStackAlloc, "dirtyStackAlloc", -1, -1, Type, FirstType, true, false, false)          \
  X(ReinterpretCptr, "reinterpretCptr", 2, 2, TypeOfArg, FirstArgType, false, false, true)

enum class IntrinsicKind : uint8_t {
#define RYN_LIR_INTRINSIC_ENUM(kind, name, min, max, first, result, node, frames, derives) kind,
  RYN_LIR_INTRINSICS(RYN_LIR_INTRINSIC_ENUM)
#undef RYN_LIR_INTRINSIC_ENUM
};

struct IntrinsicInfo {
  IntrinsicKind Kind;
  std::string_view Name;
  int8_t MinArgs;  // -1: any
  int8_t MaxArgs;
  IntrinsicFirst First;
  IntrinsicResult Result;
  bool Node;  // reaches the code generators as an Intrinsic node
  bool ReadsFrames;
  bool Derives;
};

inline constexpr IntrinsicInfo kIntrinsics[] = {
#define RYN_LIR_INTRINSIC_INFO(kind, name, min, max, first, result, node, frames, derives) \
  {IntrinsicKind::kind, name, min, max, IntrinsicFirst::first, IntrinsicResult::result, node, frames, derives},
    RYN_LIR_INTRINSICS(RYN_LIR_INTRINSIC_INFO)
#undef RYN_LIR_INTRINSIC_INFO
};
inline constexpr size_t kIntrinsicCount = std::size(kIntrinsics);

inline constexpr const IntrinsicInfo& Info(IntrinsicKind kind) {
  return kIntrinsics[static_cast<size_t>(kind)];
}

// The intrinsic of an imported name; none for any other name.
inline constexpr std::optional<IntrinsicKind> IntrinsicNamed(std::string_view name) {
  for (const IntrinsicInfo& info : kIntrinsics) {
    if (info.Name == name) return info.Kind;
  }
  return std::nullopt;
}

// What a code generator does with an Intrinsic node.
enum class IntrinsicSupport : uint8_t {
  Undecided,  // no back end answers this: the completeness check fails on it
  Generated,
  Refused,    // the generator reports the function as not lowerable
  Lowered,    // lowering never leaves it as an Intrinsic node
};

// True when `support` decides every intrinsic, and says Lowered exactly for
// those that lowering does not leave as nodes. Each code generator passes
// its own switch here in a static_assert, so a new intrinsic fails to
// compile until every generator handles or refuses it.
template <typename Support>
constexpr bool DecidesEveryIntrinsic(Support support) {
  for (const IntrinsicInfo& info : kIntrinsics) {
    IntrinsicSupport s = support(info.Kind);
    if (s == IntrinsicSupport::Undecided) return false;
    if ((s == IntrinsicSupport::Lowered) == info.Node) return false;
  }
  return true;
}

}  // namespace ryn::transform::lir
