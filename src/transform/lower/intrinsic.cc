// Calls of the built-in intrinsics. The layout and pointer intrinsics become
// their LIR nodes; the rest (argument and frame access, stack allocation)
// stay Intrinsic nodes that each code generator implements.
#include "transform/lir/intrinsics.h"
#include "transform/lower/producer.h"

namespace ryn::transform::lower {

// Picks the node by the symbol's name and types it with the call's own type. A null return means
// the call could not be lowered: arity and type-operand failures record a message through skip
// first, while a null operand is passed up without another message here.
lir::Node* Producer::intrinsicCall(ast::CallExpr* c, Symbol* sym) {
  Index t = callType(c);
  const std::string& name = sym->Name;
  auto arity = [&](size_t n, std::string_view message) {
    if (c->Args.size() == n) return true;
    skip(message);
    return false;
  };
  std::optional<lir::IntrinsicKind> kind = lir::IntrinsicNamed(name);
  // A name with no known kind skips the switch and takes the generic path at the end, the same one
  // the kinds that break reach.
  if (kind) switch (*kind) {
    case lir::IntrinsicKind::SizeOf: {
      if (!arity(1, "sizeOf with wrong arity")) return nullptr;
      Index of = typeOperand(c->Args[0]);
      if (of == 0) {
        skip("sizeOf with unresolved type arg");
        return nullptr;
      }
      auto* out = make<lir::SizeOf>(t, c);
      out->Of = of;
      return out;
    }
    case lir::IntrinsicKind::OffsetPtr: {
      if (!arity(3, "offsetPtr with wrong arity")) return nullptr;
      // The first argument is a type, so it goes through typeOperand and is never lowered as a
      // value; index 0 means it did not resolve.
      Index elem = typeOperand(c->Args[0]);
      if (elem == 0) {
        skip("offsetPtr with unresolved element type");
        return nullptr;
      }
      lir::Node* ptr = expr(c->Args[1]);
      if (ptr == nullptr) return nullptr;
      // Pointer before delta keeps the source order of the operands, and a failed pointer stops
      // before the delta is lowered.
      lir::Node* delta = expr(c->Args[2]);
      if (delta == nullptr) return nullptr;
      auto* out = make<lir::PtrAdd>(t, c);
      out->Ptr = ptr;
      out->Delta = delta;
      out->Elem = elem;
      return out;
    }
    case lir::IntrinsicKind::Transmute:
      if (c->Args.size() != 2 && c->Args.size() != 3) {
        skip("transmute with wrong arity");
        return nullptr;
      }
      return transmuteIntrinsic(c, t);
    case lir::IntrinsicKind::ReinterpretPtr:
    case lir::IntrinsicKind::ReinterpretCptr: {
      // Two arguments are required but only the second is lowered: the target type already arrives
      // as t, the type of the call.
      if (!arity(2, "reinterpret with wrong arity")) return nullptr;
      lir::Node* v = expr(c->Args[1]);
      if (v == nullptr) return nullptr;
      auto* out = make<lir::Reinterpret>(t, c);
      out->Operand = v;
      return out;
    }
    case lir::IntrinsicKind::ArgData:
    case lir::IntrinsicKind::ArgCount:
    case lir::IntrinsicKind::FrameBase:
    case lir::IntrinsicKind::FrameCount:
    case lir::IntrinsicKind::DirtyStackAlloc:
      break;
  }
  // The code generators implement or refuse the rest.
  auto* out = make<lir::Intrinsic>(t, c);
  out->Name = name;
  // Arguments are lowered left to right, and one failure drops the whole node, so a generator
  // never sees a shortened argument list.
  for (ast::Expr* arg : c->Args) {
    lir::Node* v = expr(arg);
    if (v == nullptr) return nullptr;
    out->Args.push_back(v);
  }
  return out;
}

// transmute(T, v) reinterprets v's bits as T; transmute(T, p, n) builds the
// array pointer T of a data pointer and a length.
lir::Node* Producer::transmuteIntrinsic(ast::CallExpr* c, Index t) {
  Index from = nodeType(c->Args[1]);
  lir::Node* v = expr(c->Args[1]);
  if (v == nullptr) return nullptr;
  intern::Pool& pool = ctx_.Pool;
  if (c->Args.size() == 2) {
    bool toPointer = t != 0 && (pool.GetIf<intern::CPointerType>(t) != nullptr || pool.GetIf<intern::PointerType>(t) != nullptr);
    if (toPointer) v = apDataPtr(v, from, c->NodeID());
    auto* out = make<lir::Reinterpret>(t, c);
    out->Operand = v;
    return out;
  }
  lir::Node* len = expr(c->Args[2]);
  if (len == nullptr) return nullptr;
  v = apDataPtr(v, from, c->NodeID());
  auto* data = make<lir::Reinterpret>(apPtrFieldType(pool, t), c);
  data->Operand = v;
  auto* out = make<lir::MakeStruct>(t, c);
  // The order matches the type of data, which is the pointer field type of t: pointer first, then
  // length.
  out->Fields = {data, len};
  return out;
}

}  // namespace ryn::transform::lower
