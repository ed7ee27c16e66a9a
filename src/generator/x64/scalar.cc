/*
 * Reads pool entries to answer two questions: how many bytes a scalar type takes in a register or
 * in memory, and which 64 bits stand for a constant. The helpers return a width of 0 or a null
 * pointer for "not this sort of type", so ScalarWidth and ScalarMemAccess can try one class of
 * type after another and fail only when none fits. A type index of 0 means unresolved and is
 * tested before the pool is asked. No state is kept between calls.
 */
#include "generator/x64/scalar.h"

#include <string>

#include "support/quote.h"
#include "transform/intern/bits.h"
#include "transform/intern/format.h"

namespace ryn::generator::x64 {

namespace {

using intern::Index;
using intern::PrimKind;
using support::Error;

std::string Fmt(const intern::Pool& pool, Index t) { return intern::Format(pool, t); }

// Register width of the primitives held in general registers; 0 for the
// floats, void and `any` (only ever behind a pointer).
uint8_t IntWidthOf(PrimKind k) {
  // Floats have a byte size too, so without this test ScalarIntWidth would accept them as
  // integers.
  if (intern::IsFloatKind(k) || k == PrimKind::Any) return 0;
  return static_cast<uint8_t>(intern::PrimBytes(k, 8));
}

bool PayloadlessEnum(const intern::Pool& pool, Index t) {
  auto* e = pool.GetIf<intern::EnumType>(t);
  return e && !intern::EnumHasPayload(*e);
}

bool PointerLike(const intern::Pool& pool, Index t) {
  const intern::Value& v = pool.Get(t);
  return std::holds_alternative<intern::PointerType>(v) || std::holds_alternative<intern::CPointerType>(v);
}

const intern::PrimitiveType* FloatPrim(const intern::Pool& pool, Index t) {
  if (t == 0) return nullptr;
  auto* p = pool.GetIf<intern::PrimitiveType>(t);
  if (p && intern::IsFloatKind(p->Kind)) return p;
  return nullptr;
}

}  // namespace

// Strict form for integer primitives: pointers, enums and literal types fail here, though
// ScalarWidth accepts them.
support::Result<uint8_t> ScalarIntWidth(const intern::Pool* pool, Index type) {
  if (!pool || type == 0) return Error::New("isel: unresolved scalar type");
  auto* p = pool->GetIf<intern::PrimitiveType>(type);
  if (!p) return Error::New("isel: non-primitive type " + Fmt(*pool, type));
  uint8_t w = IntWidthOf(p->Kind);
  if (w == 0) return Error::New("isel: non-integer primitive " + Fmt(*pool, type));
  return w;
}

uint8_t FloatBytes(const intern::Pool* pool, Index type) {
  const intern::PrimitiveType* p = pool ? FloatPrim(*pool, type) : nullptr;
  if (!p) return 0;
  return static_cast<uint8_t>(intern::PrimBytes(p->Kind, 8));
}

support::Result<uint8_t> FloatWidth(const intern::Pool* pool, Index type) {
  const intern::PrimitiveType* p = pool ? FloatPrim(*pool, type) : nullptr;
  if (!p) {
    return Error::New("isel: non-float type " + (pool ? Fmt(*pool, type) : std::string("<unresolved>")));
  }
  return static_cast<uint8_t>(intern::PrimBytes(p->Kind, 8));
}

uint8_t SingletonScalarWidth(const intern::Pool& pool, Index type) {
  const intern::Value& v = pool.Get(type);
  if (auto* u = std::get_if<intern::UnionType>(&v)) {
    // This must come before the first member is taken as a sample for the whole union.
    if (!intern::SingletonUnion(pool, *u)) return 0;
    const intern::Value& first = pool.Get(pool.SeqGet(u->Members)[0]);
    // Inside a union an int literal takes 4 bytes whatever its own type; a bare literal of an
    // 8-byte integer type gives 8 below.
    if (std::holds_alternative<intern::IntValue>(first)) return 4;
    if (std::holds_alternative<intern::BoolValue>(first)) return 1;
    return 0;
  }
  if (std::holds_alternative<intern::StructValue>(v)) return 4;
  if (auto* i = std::get_if<intern::IntValue>(&v)) {
    // An unresolved or non-integer type falls back to 4 and its error is dropped, so an int
    // literal does not end up with the 0 that means no scalar.
    auto w = ScalarIntWidth(&pool, i->Type);
    return w ? *w : 4;
  }
  if (std::holds_alternative<intern::BoolValue>(v)) return 1;
  return 0;
}

support::Result<uint8_t> ScalarWidth(const intern::Pool* pool, Index type) {
  if (!pool || type == 0) return Error::New("isel: unresolved scalar type");
  // Here 0 is a successful answer. It has to be given first, because in the tests below 0 means
  // "try the next class" and would end in the error.
  if (intern::IsNoValue(*pool, type)) return uint8_t{0};
  if (auto* p = pool->GetIf<intern::PrimitiveType>(type)) {
    if (uint8_t w = IntWidthOf(p->Kind)) return w;
  }
  if (uint8_t w = FloatBytes(pool, type)) return w;
  if (PointerLike(*pool, type)) return uint8_t{8};
  if (PayloadlessEnum(*pool, type)) return uint8_t{4};
  if (uint8_t w = SingletonScalarWidth(*pool, type)) return w;
  return Error::New("isel: non-scalar type " + Fmt(*pool, type));
}

support::Result<MemAccess> ScalarMemAccess(const intern::Pool* pool, Index type) {
  if (!pool || type == 0) return Error::New("isel: unresolved scalar type");
  if (PointerLike(*pool, type)) return MemAccess{8, false};
  if (PayloadlessEnum(*pool, type)) return MemAccess{4, true};
  if (uint8_t w = SingletonScalarWidth(*pool, type)) return MemAccess{w, true};
  auto* p = pool->GetIf<intern::PrimitiveType>(type);
  if (!p) return Error::New("isel: non-scalar mem type " + Fmt(*pool, type));
  // IntWidthOf gives 0 for `any`, which would otherwise leave here as a successful access of width
  // 0.
  if (p->Kind == PrimKind::Void || p->Kind == PrimKind::Any || p->Kind == PrimKind::Error) {
    return Error::New("isel: non-integer mem type " + Fmt(*pool, type));
  }
  // Loads narrower than a register extend by the kind's sign.
  if (intern::IsFloatKind(p->Kind)) return MemAccess{static_cast<uint8_t>(intern::PrimBytes(p->Kind, 8)), false};
  uint8_t w = IntWidthOf(p->Kind);
  // A full-width load has nothing to extend: a signed 4-byte integer gives {4, true}, a signed
  // 8-byte one {8, false}.
  return MemAccess{w, intern::IsSignedInt(p->Kind) && w < 8};
}

bool IsTaggedUnion(const intern::Pool* pool, Index type) {
  if (!pool || type == 0) return false;
  auto* u = pool->GetIf<intern::UnionType>(type);
  return u && !pool->SeqGet(u->Members).empty() && !intern::SingletonUnion(*pool, *u);
}

support::Result<int64_t> ConstIntBits(const intern::Pool& pool, const transform::lir::Const& c) {
  Index type = c.Meta.Type();
  if (type != 0) {
    auto* p = pool.GetIf<intern::PrimitiveType>(type);
    // The value is itself a type, so its pool index is the result. This precedes the lookup: index
    // 57 yields 57 even if that entry is the int literal 3.
    if (p && p->Kind == PrimKind::Type) return static_cast<int64_t>(c.Value);
  }
  const intern::Value& v = pool.Get(c.Value);
  if (auto* e = std::get_if<intern::EnumValue>(&v)) {
    // Either the constant's type or the enum value's own type is enough to show there is no
    // payload; the variant number is then the whole value.
    if ((type != 0 && PayloadlessEnum(pool, type)) || (e->Type != 0 && PayloadlessEnum(pool, e->Type))) {
      return e->Variant;
    }
    return Error::New("isel: Const of payload enum not supported");
  }
  // For example 9223372036854775808 becomes the lowest int64_t, whose two's complement negation is
  // the same pattern.
  if (auto* i = std::get_if<intern::IntValue>(&v)) {
    // A literal past the signed range (the operand of a negation) keeps
    // its 64-bit pattern, as WebAssembly reads it.
    if (auto bits = intern::IntPattern(pool, *i, type)) return static_cast<int64_t>(*bits);
    return Error::New("isel: unparsable int const " + support::Quote(i->Lit));
  }
  if (auto* b = std::get_if<intern::BoolValue>(&v)) return int64_t{b->V ? 1 : 0};
  // The default accepts whatever is not listed, so a new value kind that is no type must be added
  // here, or its pool index would pass silently as the number.
  switch (intern::KindOf(v)) {
    case intern::ValueKind::StructValue:
    case intern::ValueKind::StringValue:
    case intern::ValueKind::SeqValue:
    case intern::ValueKind::FnValue:
    case intern::ValueKind::ClosureValue:
    case intern::ValueKind::FloatValue:
      return Error::New("isel: non-integer const " + Fmt(pool, c.Value));
    default:
      return static_cast<int64_t>(c.Value);  // a type used as a value: its pool index
  }
}

support::Result<int64_t> ConstFloatBits(const intern::Pool& pool, const transform::lir::Const& c) {
  auto* f = pool.GetIf<intern::FloatValue>(c.Value);
  if (!f) return Error::New("isel: non-float const " + Fmt(pool, c.Value));
  // One float type suffices, the constant's or the literal's. As an f32, 1.0 gives 0x3F800000 with
  // zeros above.
  if (!FloatPrim(pool, c.Meta.Type()) && !FloatPrim(pool, f->Type)) return Error::New("isel: float const without float type");
  auto bits = intern::FloatBits(pool, *f, c.Meta.Type());
  if (!bits) return Error::New("isel: unparsable float const " + support::Quote(f->Lit));
  return static_cast<int64_t>(*bits);
}

}  // namespace ryn::generator::x64
