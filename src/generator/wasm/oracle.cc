/*
 * Answers size, alignment and value-type questions for wasm32 by handing them to the common layout
 * code with 4-byte words. Struct offsets come from one walk that aligns and adds member sizes: the
 * query for a single offset stops it early, the query for the list lets it run to the end.
 * Lowering is separate from the walk and maps the kind of a pool entry to a wasm value type or to
 * none.
 */
#include "generator/wasm/oracle.h"

#include <algorithm>

#include "transform/intern/layout.h"

namespace ryn::generator::wasm {
namespace {

using intern::Index;
using intern::SizeAdd;

uint32_t Align(const intern::Pool& pool, Index index) {
  return intern::AlignOf(pool, index, intern::Wasm32Layout);
}

}  // namespace

uint64_t Oracle::envBytesOf(const intern::Pool& pool, intern::Index index, intern::Layout layout) {
  return layout::wasm32::EnvBytes(pool, index, layout);
}

uint32_t Oracle::AlignOf(const intern::Pool& pool, intern::Index index) const {
  return Align(pool, index);
}

// Function types are measured through fnSizes_, which is built with envBytesOf and so sizes
// environments by the wasm32 layout.
uint64_t Oracle::WideSizeOf(const intern::Pool& pool, intern::Index index) const {
  if (pool.GetIf<intern::FnType>(index)) return fnSizes_.PayloadBytes(pool, index);
  return memberByteSize(pool, index);
}

bool Oracle::BlockAddressed(const intern::Pool& pool, intern::Index index) const {
  return intern::BlockAddressed(pool, index);
}

namespace {
// Walks the fields in order, handing each its offset, until `visit` says stop.
template <class F>
uint64_t walkFieldOffsets(const intern::Pool& pool, const intern::StructType& s, F visit) {
  uint64_t offset = 0;
  for (size_t i = 0; i < s.Fields.size(); i++) {
    Work.FieldOffsetSteps++;
    uint64_t a = Align(pool, s.Fields[i].Type);
    if (a > 1) offset = intern::AlignUp(offset, a);
    // The stop comes after aligning but before adding the size, so the result is the field's own
    // offset. Members of 1, 4 and 8 bytes, aligned to their sizes, land at 0, 4 and 8: the first
    // leaves the offset at 1, which is rounded up to 4.
    if (!visit(i, offset)) return offset;
    offset = SizeAdd(offset, memberByteSize(pool, s.Fields[i].Type));
  }
  return offset;
}
}  // namespace

// A position past the last field is not refused: the walk runs out and gives the end of the last
// member, without tail padding.
uint64_t structFieldOffset(const intern::Pool& pool, const intern::StructType& s, size_t field) {
  return walkFieldOffsets(pool, s, [&](size_t i, uint64_t) { return i != field; });
}

std::vector<uint64_t> structFieldOffsets(const intern::Pool& pool, const intern::StructType& s) {
  std::vector<uint64_t> out;
  out.reserve(s.Fields.size());
  walkFieldOffsets(pool, s, [&](size_t, uint64_t offset) {
    out.push_back(offset);
    return true;
  });
  return out;
}

// The value type of an interned type, or none.
std::optional<ValType> lowerFromPool(const intern::Pool& pool, Index index) {
  if (index == intern::IndexUnresolved || index > pool.Len()) return std::nullopt;
  const intern::Value& v = pool.Get(index);
  switch (intern::KindOf(v)) {
    case intern::ValueKind::PrimitiveType: {
      // iw and uw are four bytes wide here, held as i32 like every kind of
      // four bytes or fewer; void has no value.
      intern::PrimKind kind = std::get<intern::PrimitiveType>(v).Kind;
      switch (intern::PrimBytes(kind, 4)) {
        case 0:
          return std::nullopt;
        case 8:
          return intern::IsFloatKind(kind) ? ValType::F64 : ValType::I64;
        default:
          return intern::IsFloatKind(kind) ? ValType::F32 : ValType::I32;
      }
    }
    case intern::ValueKind::TupleType:
      if (pool.SeqGet(std::get<intern::TupleType>(v).Elems).empty()) return std::nullopt;
      return ValType::I32;
    case intern::ValueKind::InterfaceType:
    case intern::ValueKind::ArrayPointerType:
    case intern::ValueKind::StructType:
    case intern::ValueKind::EnumType:
    case intern::ValueKind::UnionType:
    case intern::ValueKind::ArrayType:
    case intern::ValueKind::FnType:
    case intern::ValueKind::PointerType:
    case intern::ValueKind::CPointerType:
    case intern::ValueKind::ClosureType:
    case intern::ValueKind::CUnionType:
      return ValType::I32;
    // A kind not listed above gets no value, so a new type kind must be added there before it can
    // be lowered.
    default:
      return std::nullopt;
  }
}

}  // namespace ryn::generator::wasm
