#include "transform/lir/values.h"

#include <variant>

namespace ryn::transform::lir {

std::optional<IntType> IntTypeOf(const intern::Pool& pool, Index type, uint32_t wordSize) {
  if (type == 0 || type > pool.Len()) return std::nullopt;
  const auto* prim = pool.GetIf<intern::PrimitiveType>(type);
  if (prim == nullptr) return std::nullopt;
  if (prim->Kind == intern::PrimKind::Bool) return IntType{8, false, true};
  int bits = intern::IntKindBits(prim->Kind, wordSize);
  if (bits == 0) return std::nullopt;
  return IntType{bits, intern::UnsignedIntKind(prim->Kind), false};
}

std::optional<int64_t> ConstInt(const intern::Pool& pool, uint32_t wordSize, const Node* node) {
  const auto* c = node != nullptr ? node->As<Const>() : nullptr;
  if (c == nullptr || c->Value == 0 || c->Value > pool.Len()) return std::nullopt;
  auto type = IntTypeOf(pool, c->Type(), wordSize);
  if (!type) return std::nullopt;
  const intern::Value& v = pool.Get(c->Value);
  if (const auto* b = std::get_if<intern::BoolValue>(&v)) return int64_t{b->V ? 1 : 0};
  const auto* i = std::get_if<intern::IntValue>(&v);
  if (i == nullptr) return std::nullopt;
  auto bits = intern::IntBits(pool, *i, c->Type());
  if (!bits) return std::nullopt;
  return intern::WrapToType(pool, c->Type(), static_cast<int64_t>(*bits), wordSize);
}

std::optional<SlotID> RootSlot(Node* place) {
  while (place != nullptr && place->Kind == NodeKind::FieldGet) place = static_cast<FieldGet*>(place)->Subject;
  if (auto* g = place != nullptr ? place->As<Get>() : nullptr) return g->Slot;
  return std::nullopt;
}

}  // namespace ryn::transform::lir
