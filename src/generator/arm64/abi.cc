/*
 * Sorts interned types into the value classes the emitters branch on, and derives the sizes,
 * widths and argument slots that go with them. classify is the centre: it takes its sizes from the
 * LP64 layout helpers, and its answer decides the struct cases of payloadStoredInline and
 * scalarStoreWidth. prim is the filter under floatKind, primUnsigned and primInt64, so an
 * unresolved type reaches them as "no kind" and is not looked up in the pool. No state is kept
 * between calls.
 */
#include "generator/arm64/abi.h"

#include "generator/layout/lp64/lp64.h"
#include "transform/intern/layout.h"

namespace ryn::generator::arm64 {
namespace {

namespace lp64 = layout::lp64;
using intern::PrimKind;

}  // namespace

std::optional<PrimKind> prim(const Pool& pool, Index t) {
  if (t == intern::IndexUnresolved) return std::nullopt;
  if (auto* p = pool.GetIf<intern::PrimitiveType>(t)) return p->Kind;
  return std::nullopt;
}

// The kind number itself is the answer, so a caller may compare it with 0, as classifyArgs does,
// or use it to tell the two float kinds apart.
uint8_t floatKind(const Pool& pool, Index t) {
  auto k = prim(pool, t);
  if (k && intern::IsFloatKind(*k)) return static_cast<uint8_t>(*k);
  return 0;
}

bool isNoValue(const Pool& pool, Index t) {
  return t == intern::IndexUnresolved || intern::IsNoValue(pool, t);
}

uint32_t round16(uint32_t x) { return (x + 15) & ~uint32_t{15}; }

// Divides instead of masking, so `a` need not be a power of two. For x = 5 and a = 4 this is 8 / 4
// * 4 = 8.
uint32_t alignUp(uint32_t x, uint32_t a) { return a > 1 ? (x + a - 1) / a * a : x; }

ValueClass classify(const Pool& pool, Index t) {
  if (t == intern::IndexUnresolved) return {kClassWord, 8};
  const intern::Value& v = pool.Get(t);
  switch (intern::KindOf(v)) {
    case intern::ValueKind::UnionType: {
      const auto& u = std::get<intern::UnionType>(v);
      return {intern::SingletonUnion(pool, u) ? kClassWord : kClassMemory,
              lp64::FieldByteSize(pool, t)};
    }
    case intern::ValueKind::TupleType: {
      const auto& tu = std::get<intern::TupleType>(v);
      return {pool.SeqGet(tu.Elems).empty() ? kClassNone : kClassMemory, lp64::TupleSize(pool, tu)};
    }
    case intern::ValueKind::EnumType:
      return {intern::EnumHasPayload(std::get<intern::EnumType>(v)) ? kClassMemory : kClassWord,
              lp64::FieldByteSize(pool, t)};
    case intern::ValueKind::PrimitiveType: {
      PrimKind k = std::get<intern::PrimitiveType>(v).Kind;
      uint32_t size = intern::NarrowSize(intern::WideSizeOf(pool, t, intern::LP64Layout));
      if (intern::IsFloatKind(k)) return {kClassFloat, size};
      if (k == PrimKind::Void) return {kClassNone, size};
      return {kClassWord, size};
    }
    case intern::ValueKind::ArrayType:
      return {kClassMemory, lp64::FieldByteSize(pool, t)};
    case intern::ValueKind::ArrayPointerType:
      return {kClassPair, 16};
    case intern::ValueKind::StructType: {
      const auto& s = std::get<intern::StructType>(v);
      uint32_t size = lp64::StructSize(pool, s);
      if (lp64::PairStruct(s)) return {kClassPair, size};
      if (s.Fields.size() > 1) return {kClassMemory, size};
      // A one-field struct is a word or memory, never kClassFloat. A struct around an f64
      // therefore counts as a word, and classifyArgs, which asks floatKind of the struct itself,
      // gives it an x register.
      if (s.Fields.size() == 1) {
        return {lp64::BlockAddressed(pool, s.Fields[0].Type) ? kClassMemory : kClassWord, size};
      }
      return {kClassWord, 8};
    }
    case intern::ValueKind::ClosureType:
      return {kClassMemory, closureValueBytes(pool, std::get<intern::ClosureType>(v))};
    default:
      return {kClassWord, 8};
  }
}

bool lirAddressed(const Pool& pool, Index t) { return lp64::BlockAddressed(pool, t); }

bool primUnsigned(const Pool& pool, Index t) {
  auto k = prim(pool, t);
  return k && intern::UnsignedIntKind(*k);
}

bool primInt64(const Pool& pool, Index t) {
  auto k = prim(pool, t);
  // Types that are not primitives, such as pointers, count as full 64-bit words.
  if (!k) return true;
  bool narrowWord = intern::IsIntegerPrim(*k) || *k == PrimKind::Bool || *k == PrimKind::Error;
  // Floats and void are not narrow words, so they answer true whatever their size.
  return !narrowWord || intern::PrimBytes(*k, 8) == 8;
}

std::optional<uint64_t> constInt(const Pool& pool, Index value, Index t) {
  const intern::Value& v = pool.Get(value);
  if (auto* i = std::get_if<intern::IntValue>(&v)) return intern::IntBits(pool, *i, t);
  if (auto* b = std::get_if<intern::BoolValue>(&v)) return b->V ? 1 : 0;
  return std::nullopt;
}

uint32_t scalarStoreWidth(const Pool& pool, Index t) {
  const intern::Value& v = pool.Get(t);
  if (auto* p = std::get_if<intern::PrimitiveType>(&v)) {
    // void stores nothing, but at the width of the four-byte kinds.
    uint32_t bytes = intern::PrimBytes(p->Kind, 8);
    return bytes == 0 ? 4 : bytes;
  }
  if (auto* s = std::get_if<intern::StructType>(&v)) {
    // The width follows the innermost field: a struct around a struct around a one-byte integer is
    // stored as 1 byte.
    if (s->Fields.size() == 1 && classify(pool, s->Fields[0].Type).cls == kClassWord) {
      return scalarStoreWidth(pool, s->Fields[0].Type);
    }
  }
  return 8;
}

bool payloadStoredInline(const Pool& pool, Index t) {
  const intern::Value& v = pool.Get(t);
  switch (intern::KindOf(v)) {
    case intern::ValueKind::FnType:
    case intern::ValueKind::TupleType:
    case intern::ValueKind::ClosureType:
    case intern::ValueKind::ArrayPointerType:
    case intern::ValueKind::ArrayType:
      return true;
    case intern::ValueKind::UnionType:
      return !intern::SingletonUnion(pool, std::get<intern::UnionType>(v));
    case intern::ValueKind::StructType:
      // A word-class struct is stored like the scalar it wraps; every other struct lies in the
      // payload as a block.
      return classify(pool, t).cls != kClassWord;
    case intern::ValueKind::EnumType:
      return intern::EnumHasPayload(std::get<intern::EnumType>(v));
    default:
      return false;
  }
}

bool isAggregateElem(const Pool& pool, Index t) {
  auto kind = intern::KindOf(pool.Get(t));
  return lp64::BlockAddressed(pool, t) || kind == intern::ValueKind::ArrayType ||
         kind == intern::ValueKind::TupleType;
}

uint32_t enumSlotBytes(const Pool& pool, const intern::EnumType& e) {
  uint32_t size = lp64::EnumSize(pool, &e);
  // A size of 0, which emitMakeVariant takes as "no payload", still gets a 16-byte slot. A size of
  // 20 gives 32.
  return size == 0 ? 16 : round16(size);
}

// One 8-byte word, followed by the environment when that is a struct: an environment of 24 bytes
// makes a value of 32.
uint32_t closureValueBytes(const Pool& pool, const intern::ClosureType& c) {
  if (c.Env == intern::IndexUnresolved) return 8;
  if (auto* s = pool.GetIf<intern::StructType>(c.Env)) return 8 + lp64::StructSize(pool, *s);
  return 8;
}

std::pair<std::vector<ArgSlot>, int32_t> classifyArgs(const Pool& pool,
                                                      const std::vector<Index>& types,
                                                      uint32_t firstIntReg) {
  std::vector<ArgSlot> slots;
  slots.reserve(types.size());
  uint32_t nextInt = firstIntReg, nextFloat = 0;
  int32_t stack = 0;
  for (Index t : types) {
    ArgSlot a;
    a.isFloat = floatKind(pool, t) != 0;
    // The two register files are counted apart. With firstIntReg = 1, the arguments (integer, f64,
    // integer) get x1, v0 and x2. A ninth float goes to the stack even while x registers are free.
    uint32_t& next = a.isFloat ? nextFloat : nextInt;
    if (next < 8) {
      a.reg = next++;
    } else {
      a.onStack = true;
      // Floats and other words share one run of stack slots, numbered in argument order.
      a.stackOff = stack;
      stack += 8;
    }
    slots.push_back(a);
  }
  // Three stack arguments take 24 bytes, returned as 32. The slots keep their offsets 0, 8 and 16.
  return {std::move(slots), (stack + 15) & ~15};
}

}  // namespace ryn::generator::arm64
