// The assignability relation and its parts; see flow.h.
#include "transform/solver/flow.h"

#include <algorithm>
#include <span>

#include "transform/helpers.h"

namespace ryn::transform::solver {

using intern::Index;

// A single pointer layer comes off, so a pointer to a pointer ends at the empty name. A generic
// call whose callee is not a plain identifier gives up at once. typeNamedHasMethod skips
// declarations whose name comes back empty.
std::string receiverPatternName(const ast::Node* type) {
  if (auto* pointer = ast::As<ast::PointerType>(type)) type = pointer->Element;
  if (auto* ident = ast::As<ast::Ident>(type)) return ident->Name;
  if (auto* call = ast::As<ast::CallExpr>(type)) {
    if (auto* callee = ast::As<ast::Ident>(call->Callee)) return callee->Name;
    return "";
  }
  if (auto* ap = ast::As<ast::ArrayPointerType>(type)) {
    if (auto* elem = ast::As<ast::Ident>(ap->Element)) return ArrayPointerKey(ap->Const, elem->Name);
  }
  return "";
}

// For (known T, a, b = default) the loop gives n = 3, required = 2 and known = 1, so one to three
// arguments are accepted. A default ahead of a parameter without one saves nothing, since required
// runs up to the last parameter that lacks a default.
bool arityMatches(const ast::ArrowExpr* arrow, size_t count) {
  if (arrow == nullptr) return false;
  size_t n = arrow->Params.size();
  size_t required = 0;  // one past the last parameter without a default
  size_t known = 0;     // leading known parameters
  bool leading = true;
  for (size_t i = 0; i < n; ++i) {
    const ast::Param* p = arrow->Params[i];
    if (p->Default == nullptr) required = i + 1;
    if (leading && p->Known) ++known;
    else leading = false;
  }
  // The test keeps the unsigned difference from wrapping: a lone known parameter with a default
  // has required = 0 and known = 1, and needs no argument.
  size_t least = required > known ? required - known : 0;
  return count <= n && count >= least;
}

// The context is held by reference and must outlive the Flow.
Flow::Flow(const Context& ctx, std::function<void()> onDeclSetRead)
    : ctx_(ctx), onDeclSetRead_(std::move(onDeclSetRead)) {}

// Kinds are compared rather than indices, because two interned primitives can share a kind.
bool Flow::isPrim(Index t, intern::PrimKind kind) const {
  auto* p = pool().GetIf<intern::PrimitiveType>(t);
  return p != nullptr && p->Kind == kind;
}

// Cheap acceptances and literal sources come first, then the target's kind picks a rule, and
// struct shape is the last resort. An index of 0 on either side is accepted here, whereas the
// shape and C pointer comparisons refuse a 0 that faces a real type.
bool Flow::assignable(Index from, Index to) const {
  if (from == 0 || to == 0 || from == to) return true;
  const intern::Pool& p = pool();
  const intern::Value& fv = p.Get(from);
  const intern::Value& tv = p.Get(to);
  // An integer literal goes straight to its own type, matched by index. Other targets are left to
  // the rules below, such as a union that has this type as a member.
  if (auto* n = std::get_if<intern::IntValue>(&fv); n != nullptr && n->Type == to) return true;
  if (std::holds_alternative<intern::BoolValue>(fv) && isPrim(to, intern::PrimKind::Bool)) return true;
  if (isPrim(to, intern::PrimKind::I32) && RangeValueBounds(p, ctx_.WellKnown.Range, from)) return true;
  if (auto* u = std::get_if<intern::UnionType>(&fv); u != nullptr && intern::SingletonUnion(p, *u)) {
    // A set of literals of one kind goes where its kind goes, and nowhere
    // else: its first member speaks for all.
    const intern::Value& first = p.Get(p.SeqGet(u->Members)[0]);
    // Each path in this block returns, so a set of literals never reaches the switch on the
    // target's kind.
    if (auto* n = std::get_if<intern::IntValue>(&first)) return to == n->Type;
    if (std::holds_alternative<intern::BoolValue>(first)) return isPrim(to, intern::PrimKind::Bool);
    return std::holds_alternative<intern::ArrayPointerType>(tv);
  }
  if (std::holds_alternative<intern::StringValue>(fv) && std::holds_alternative<intern::ArrayPointerType>(tv)) {
    return true;
  }

  // A case that breaks goes on to the shape comparison, which accepts nothing but a pair of
  // structs. For any other target kind a break therefore amounts to a refusal.
  switch (intern::KindOf(tv)) {
    case intern::ValueKind::PointerType:
      if (auto* fp = std::get_if<intern::PointerType>(&fv)) {
        return pointerAssignable(*fp, std::get<intern::PointerType>(tv), true);
      }
      break;
    case intern::ValueKind::EnumType:
      if (auto* fe = std::get_if<intern::EnumType>(&fv)) {
        // Identical enums were accepted at the top, so what is left here is one instance widening
        // to another.
        if (genericArgsWiden(fe->Origin, std::get<intern::EnumType>(tv).Origin)) return true;
      }
      break;
    case intern::ValueKind::StructType:
      if (auto* fs = std::get_if<intern::StructType>(&fv)) {
        // A failed widening is not final for structs: the fields may still match by shape.
        if (genericArgsWiden(fs->Origin, std::get<intern::StructType>(tv).Origin)) return true;
      }
      break;
    case intern::ValueKind::ClosureType:
      // Two closures with the same signature are interchangeable even when their environments
      // differ, so the environment is not compared.
      if (auto* fc = std::get_if<intern::ClosureType>(&fv)) return fc->Sig == std::get<intern::ClosureType>(tv).Sig;
      break;
    case intern::ValueKind::FnType:
      // The signature of a closure is itself an interned function type, so it can be compared with
      // the target's index directly.
      if (auto* fc = std::get_if<intern::ClosureType>(&fv)) return fc->Sig == to;
      break;
    case intern::ValueKind::PrimitiveType: {
      const auto& tp = std::get<intern::PrimitiveType>(tv);
      if (tp.Kind == intern::PrimKind::Any) return true;
      if (tp.Kind == intern::PrimKind::Error && IsConcreteErrorType(ctx_, from)) return true;
      // A C-namespace primitive and the language's own of the same kind.
      if (auto* fp = std::get_if<intern::PrimitiveType>(&fv)) {
        // Two void types with different indices do not match here; the same void was already
        // accepted by the equality at the top.
        if (fp->Kind == tp.Kind && tp.Kind != intern::PrimKind::Void) return true;
      }
      break;
    }
    case intern::ValueKind::UnionType: {
      std::span<const Index> members = p.SeqGet(std::get<intern::UnionType>(tv).Members);
      if (auto* fu = std::get_if<intern::UnionType>(&fv)) {
        // Members are matched by index, with no widening of single members: A | B goes to A | B |
        // C, but the reverse fails at C.
        for (Index m : p.SeqGet(fu->Members)) {
          if (std::find(members.begin(), members.end(), m) == members.end()) return false;
        }
        return true;
      }
      // A source that is not a union needs one member that takes it under the full relation. An
      // integer literal whose type is i32 thus goes to i32 | bool through the i32 member.
      for (Index m : members) {
        if (assignable(from, m)) return true;
      }
      return false;
    }
    case intern::ValueKind::CPointerType: {
      // A C pointer, an array pointer and a plain pointer are all accepted as sources, judged by
      // their element types alone.
      Index te = std::get<intern::CPointerType>(tv).Elem;
      if (auto* c = std::get_if<intern::CPointerType>(&fv)) return cPtrElemCompatible(c->Elem, te);
      if (auto* a = std::get_if<intern::ArrayPointerType>(&fv)) return cPtrElemCompatible(a->Elem, te);
      if (auto* ptr = std::get_if<intern::PointerType>(&fv)) return cPtrElemCompatible(ptr->Elem, te);
      break;
    }
    case intern::ValueKind::InterfaceType:
      if (std::holds_alternative<intern::PointerType>(fv)) {
        // The value must be behind a pointer: a struct given directly is refused even if it has
        // the methods.
        return satisfiesInterfaceType(from, std::get<intern::InterfaceType>(tv));
      }
      return false;
    case intern::ValueKind::ArrayPointerType: {
      const auto& ta = std::get<intern::ArrayPointerType>(tv);
      if (auto* fa = std::get_if<intern::ArrayPointerType>(&fv)) {
        if (fa->Elem != ta.Elem) return false;
        // Const may be added but not dropped, so a mutable array pointer goes to a const one and
        // not the other way round.
        return fa->Const == ta.Const || ta.Const;
      }
      if (auto* arr = std::get_if<intern::ArrayType>(&fv)) return arr->Elem == ta.Elem;
      break;
    }
    default:
      break;
  }
  // The null set makes each top-level field that holds a nested struct pair start its own record
  // of visited pairs.
  return shapeCompatibleSeen(from, to, nullptr);
}

// Going from *mut *mut T to *con *con T works, since the outer target is const and top stays true
// for the inner level. Going to *mut *con T fails at the inner level, where top is false: a const
// pointer stored through the outer one could otherwise be read back as mutable.
bool Flow::pointerAssignable(const intern::PointerType& from, const intern::PointerType& to, bool top) const {
  if (from.Const && !to.Const) return false;
  if (!from.Const && to.Const && !top) return false;
  if (from.Elem != 0 && to.Elem != 0) {
    auto* fe = pool().GetIf<intern::PointerType>(from.Elem);
    auto* te = pool().GetIf<intern::PointerType>(to.Elem);
    if (fe != nullptr && te != nullptr) return pointerAssignable(*fe, *te, top && to.Const);
  }
  // The innermost elements must be the same type; nothing widens behind a pointer.
  return from.Elem == to.Elem;
}

// Two unknown elements are equal and match, but one unknown element matches nothing else. Elements
// that are not primitives need the same index.
bool Flow::cPtrElemCompatible(Index x, Index y) const {
  if (x == y) return true;
  if (x == 0 || y == 0) return false;
  auto* a = pool().GetIf<intern::PrimitiveType>(x);
  auto* b = pool().GetIf<intern::PrimitiveType>(y);
  return a != nullptr && b != nullptr && a->Kind == b->Kind;
}

// This tells whether widening itself makes the pair fit, so it is false for identical types and
// for an index of 0, both of which assignable accepts.
bool Flow::genericWidenApplies(Index from, Index to) const {
  if (from == 0 || to == 0) return false;
  const intern::Value& fv = pool().Get(from);
  const intern::Value& tv = pool().Get(to);
  if (auto* ts = std::get_if<intern::StructType>(&tv)) {
    auto* fs = std::get_if<intern::StructType>(&fv);
    return fs != nullptr && genericArgsWiden(fs->Origin, ts->Origin);
  }
  if (auto* te = std::get_if<intern::EnumType>(&tv)) {
    auto* fe = std::get_if<intern::EnumType>(&fv);
    return fe != nullptr && genericArgsWiden(fe->Origin, te->Origin);
  }
  return false;
}

// Arguments are compared by position under the full relation. If one instance was made with the
// integer literal 5 and the other with that literal's type, the pair differs and widens, so the
// result is true. Equal argument lists give false, since nothing widened.
bool Flow::genericArgsWiden(const intern::OriginKey& a, const intern::OriginKey& b) const {
  if (a.Mode != intern::OriginMode::Instance || b.Mode != intern::OriginMode::Instance) return false;
  if (a.Callee != b.Callee || a.Site != b.Site) return false;
  std::span<const Index> x = pool().SeqGet(a.Args);
  std::span<const Index> y = pool().SeqGet(b.Args);
  if (x.size() != y.size()) return false;
  bool differ = false;
  for (size_t i = 0; i < x.size(); ++i) {
    if (x[i] == y[i]) continue;
    if (!assignable(x[i], y[i])) return false;
    differ = true;
  }
  return differ;
}

// The target's fields drive the comparison: extra source fields and field order do not matter, so
// {a, b, c} fits {a, c} if the types of a and c agree.
bool Flow::shapeCompatibleSeen(Index from, Index to, Seen* seen) const {
  if (from == 0 || to == 0) return false;
  auto* a = pool().GetIf<intern::StructType>(from);
  auto* b = pool().GetIf<intern::StructType>(to);
  if (a == nullptr || b == nullptr) return false;
  // Without this test two distinct empty structs would match, because the loop below would find
  // nothing missing.
  if (a->Fields.empty() && b->Fields.empty()) return false;
  for (const intern::FieldEntry& want : b->Fields) {
    bool found = false;
    for (const intern::FieldEntry& have : a->Fields) {
      if (have.Name == want.Name && fieldShapeCompatibleSeen(have.Type, want.Type, seen)) {
        found = true;
        break;
      }
    }
    if (!found) return false;
  }
  return true;
}

// Fields are held to a stricter rule than assignable: literals do not widen, and pointers, enums,
// unions and closures need the same index.
bool Flow::fieldShapeCompatibleSeen(Index x, Index y, Seen* seen) const {
  if (x == y) return true;
  // A field whose type never resolved matches nothing.
  if (x == 0 || y == 0) return false;
  const intern::Value& xv = pool().Get(x);
  const intern::Value& yv = pool().Get(y);
  if (auto* px = std::get_if<intern::PrimitiveType>(&xv)) {
    auto* py = std::get_if<intern::PrimitiveType>(&yv);
    return py != nullptr && py->Kind == px->Kind && px->Kind != intern::PrimKind::Void;
  }
  if (auto* cx = std::get_if<intern::CPointerType>(&xv)) {
    auto* cy = std::get_if<intern::CPointerType>(&yv);
    return cy != nullptr && cPtrElemCompatible(cx->Elem, cy->Elem);
  }
  if (std::holds_alternative<intern::StructType>(xv)) {
    if (!std::holds_alternative<intern::StructType>(yv)) return false;
    // The set guards the descent into recursive structs; it lives as long
    // as the descent below the top-level field that started it.
    Seen local;
    if (seen == nullptr) seen = &local;
    // Pairs are not removed during the descent, so a pair that comes up again answers false, which
    // also bounds the recursion on types that contain themselves.
    if (!seen->insert({x, y}).second) return false;
    return shapeCompatibleSeen(x, y, seen);
  }
  return false;
}

bool Flow::satisfiesInterfaceType(Index from, const intern::InterfaceType& iface) const {
  if (from == 0) return false;
  if (auto* ptr = pool().GetIf<intern::PointerType>(from)) from = ptr->Elem;
  std::string name = TypeSourceName(pool(), from);
  // A type without a source name satisfies no interface, not even one with an empty method list,
  // which any named type satisfies.
  if (name.empty()) return false;
  for (const intern::MethodEntry& m : iface.Methods) {
    if (!typeNamedHasMethod(name, m.Name)) return false;
  }
  return true;
}

bool Flow::typeNamedHasMethod(std::string_view typeName, std::string_view method) const {
  // This runs before the cached set is consulted, so that each answer reports its dependency and
  // not just the one that builds the set.
  if (onDeclSetRead_) onDeclSetRead_();
  if (!methodPairs_) {
    // The set exists from here on even if no method is found, so an empty program is not scanned
    // again.
    methodPairs_.emplace();
    std::vector<ast::File*> files = ctx_.Files;
    if (files.empty() && ctx_.Entry != nullptr) files.push_back(ctx_.Entry);
    for (ast::File* file : files) {
      for (ast::Decl* d : file->Decls) {
        auto* decl = ast::As<ast::ValueDecl>(d);
        if (decl == nullptr || decl->Kind != ast::DeclKind::DeclType) continue;
        auto* arrow = ast::As<ast::ArrowExpr>(decl->Value);
        if (arrow == nullptr || arrow->Receiver == nullptr || arrow->Receiver->Type == nullptr) continue;
        std::string recv = receiverPatternName(arrow->Receiver->Type);
        if (recv.empty()) continue;
        // The newline keeps the two names apart: "ab" with "c" and "a" with "bc" would otherwise
        // give one key. The lookup below must build its key in the same form.
        methodPairs_->insert(recv + "\n" + decl->Name);
      }
    }
  }
  std::string key;
  key.reserve(typeName.size() + method.size() + 1);
  key.append(typeName).append("\n").append(method);
  return methodPairs_->contains(key);
}

}  // namespace ryn::transform::solver
