// The whole-program facts that lowering and the code generators read, made
// after the write-back walk from the final node types and overlays: the
// concrete closure a function returns, which returns cannot point into
// their frame and which closures capture a frame pointer and escape, which
// functions can panic or read the frame stack, which methods let their
// receiver escape, which blocks hold a valued break, the types behind `_`
// placeholders, and the written types that hold an array of run-time length.
#include <algorithm>
#include <optional>

#include "transform/helpers.h"
#include "transform/intern/format.h"
#include "transform/layout_oracle.h"
#include "transform/lir/intrinsics.h"
#include "transform/solver/analyzer.h"
#include "visitor/preorder.h"
#include "visitor/visitor.h"

namespace ryn::transform::solver {

namespace {

// The subtree's nodes in walk order, read from the recorded walk order.
template <typename F>
void walkWith(const Analyzer& a, ast::Node* root, F f) {
  a.eachNode(root, f);
}

// Return statements of a body, outside nested functions.
struct ReturnCollector : visitor::Visitor {
  std::vector<ast::ReturnStmt*> rets;
  int64_t insideF = 0;
  bool Pre(ast::Node* n) override {
    if (ast::Is<ast::ArrowExpr>(n)) ++insideF;
    if (auto* r = ast::As<ast::ReturnStmt>(n); r != nullptr && insideF <= 0) rets.push_back(r);
    return true;
  }
  void Post(ast::Node* n) override {
    if (ast::Is<ast::ArrowExpr>(n)) --insideF;
  }
};

std::vector<ast::ReturnStmt*> bodyReturns(ast::Node* body) {
  ReturnCollector c;
  visitor::Walk(c, body);
  return std::move(c.rets);
}

}  // namespace

std::vector<ast::Expr*> factoryReturnValues(const ast::ArrowExpr* arrow) {
  std::vector<ast::Expr*> out;
  if (arrow == nullptr || arrow->Body == nullptr) return out;
  if (ast::Is<ast::Block>(arrow->Body)) {
    for (ast::ReturnStmt* r : bodyReturns(arrow->Body)) out.push_back(r->Value);
  } else {
    out.push_back(arrow->Body);
  }
  return out;
}

// ---- Concrete closure returns ----

namespace {

class ClosureReturns {
 public:
  explicit ClosureReturns(Analyzer& a) : a_(a), ctx_(a.ctx()) {}

  // The closure type a value evaluates to, looking behind plain function
  // types through the bindings and calls it comes from.
  std::optional<Index> concrete(ast::Expr* value, ast::Node* scope) {
    auto t = a_.TypeOf(value);
    if (!t || *t == 0) return std::nullopt;
    if (ctx_.Pool.GetIf<intern::ClosureType>(*t) != nullptr) return *t;
    if (ctx_.Pool.GetIf<intern::FnType>(*t) == nullptr) return std::nullopt;
    if (auto* ix = ast::As<ast::IndexExpr>(value)) {
      if (ast::ValueDecl* b = binding(ix->Subject)) return widestInto(b, scope);
      return std::nullopt;
    }
    if (auto* f = ast::As<ast::FieldExpr>(value)) {
      ast::ValueDecl* b = binding(f->Subject);
      if (b == nullptr || b->Kind == ast::DeclKind::DeclType) return std::nullopt;
      auto* lit = ast::As<ast::StructLit>(b->Value);
      if (lit == nullptr) return std::nullopt;
      for (auto& field : lit->Fields) {
        if (field.Name == f->Name) return field.Value == nullptr ? std::nullopt : concrete(field.Value, scope);
      }
      return std::nullopt;
    }
    if (auto* id = ast::As<ast::Ident>(value)) {
      ast::ValueDecl* b = binding(id);
      if (b == nullptr || b->Kind == ast::DeclKind::DeclType || b->Value == nullptr ||
          ast::Is<ast::ArrowExpr>(b->Value)) {
        return std::nullopt;
      }
      if (b->Kind == ast::DeclKind::DeclMut) return widestInto(b, scope);
      return guarded(b, [&] { return concrete(b->Value, scope); });
    }
    if (auto* call = ast::As<ast::CallExpr>(value)) {
      ast::ValueDecl* b = binding(call->Callee);
      auto* arrow = b == nullptr ? nullptr : ast::As<ast::ArrowExpr>(b->Value);
      if (arrow == nullptr) return std::nullopt;
      if (auto it = ctx_.FnConcreteReturn.find(arrow); it != ctx_.FnConcreteReturn.end()) return it->second;
    }
    return std::nullopt;
  }

  // The closure with the largest environment stored into a binding.
  std::optional<Index> widestInto(ast::ValueDecl* b, ast::Node* scope) {
    return guarded(b, [&]() -> std::optional<Index> {
      std::vector<ast::Expr*> candidates;
      if (b->Value != nullptr) candidates.push_back(b->Value);
      if (scope != nullptr) {
        walkWith(a_, scope, [&](ast::Node* n) {
          if (auto* as = ast::As<ast::AssignStmt>(n)) {
            ast::Expr* target = as->LHS;
            if (auto* ix = ast::As<ast::IndexExpr>(target)) target = ix->Subject;
            if (names(target, b)) candidates.push_back(as->RHS);
          } else if (auto* call = ast::As<ast::CallExpr>(n)) {
            auto* f = ast::As<ast::FieldExpr>(call->Callee);
            if (f != nullptr && names(f->Subject, b)) candidates.insert(candidates.end(), call->Args.begin(), call->Args.end());
          }
          return true;
        });
      }
      std::optional<Index> best;
      uint32_t bestSize = 0;
      for (ast::Expr* c : candidates) {
        auto t = concrete(c, scope);
        if (!t) continue;
        const auto* ct = ctx_.Pool.GetIf<intern::ClosureType>(*t);
        if (ct == nullptr) continue;
        uint32_t size = envSize(*ct);
        if (!best || size > bestSize) {
          best = *t;
          bestSize = size;
        }
      }
      return best;
    });
  }

  uint32_t envSize(const intern::ClosureType& ct) const { return ct.Env == 0 ? 0 : ctx_.ValueSize(ct.Env); }

 private:
  ast::ValueDecl* binding(ast::Expr* e) {
    auto* id = ast::As<ast::Ident>(e);
    return id == nullptr ? nullptr : a_.declForSym(ctx_.Symbols.Of.Get(id));
  }
  bool names(ast::Expr* e, ast::ValueDecl* b) { return b != nullptr && binding(e) == b; }

  // A binding already being examined on this path (`f = f`, or two bindings
  // stored into each other) contributes nothing, so the search ends.
  template <typename F>
  std::optional<Index> guarded(ast::ValueDecl* b, F f) {
    if (!visiting_.insert(b).second) return std::nullopt;
    std::optional<Index> out = f();
    visiting_.erase(b);
    return out;
  }

  Analyzer& a_;
  Context& ctx_;
  absl::flat_hash_set<ast::ValueDecl*> visiting_;
};

}  // namespace

void Analyzer::recordFnConcreteReturns(const ProgramSites& sites) {
  const std::vector<ast::ArrowExpr*>& arrows = sites.arrowsWithBody;
  // Only a closure type is ever recorded, and the search reads types
  // without making any: with none in the pool, no body need be walked.
  const intern::Pool& pool = ctx_.Pool;
  bool anyClosure = false;
  for (Index i = 1, n = pool.Len(); i <= n && !anyClosure; ++i) {
    anyClosure = intern::KindOf(pool.Get(i)) == intern::ValueKind::ClosureType;
  }
  if (!anyClosure) return;
  ClosureReturns cr(*this);
  while (true) {
    size_t before = ctx_.FnConcreteReturn.size();
    for (ast::ArrowExpr* arrow : arrows) {
      std::optional<Index> best;
      uint32_t bestSize = 0;
      Index sig = 0;
      bool ok = true;
      for (ast::Expr* v : factoryReturnValues(arrow, walkOrderOf(arrow))) {
        if (v == nullptr) continue;
        auto t = cr.concrete(v, arrow->Body);
        const auto* ct = t ? ctx_.Pool.GetIf<intern::ClosureType>(*t) : nullptr;
        if (ct == nullptr || (best && ct->Sig != sig)) {
          ok = false;
          break;
        }
        uint32_t size = cr.envSize(*ct);
        if (!best) sig = ct->Sig;
        if (!best || size > bestSize) {
          best = *t;
          bestSize = size;
        }
      }
      if (ok && best) ctx_.FnConcreteReturn[arrow] = *best;
    }
    if (ctx_.FnConcreteReturn.size() == before) break;
  }
}

// ---- Pointer stability and closure captures ----

namespace {

enum class ProvClass : uint8_t { Stable = 0, Params = 1, Frame = 2 };

struct Prov {
  ProvClass cls = ProvClass::Stable;
  std::vector<const ast::Param*> params;  // sorted, unique

  static Prov Stable() { return Prov{}; }
  static Prov Frame() { return Prov{ProvClass::Frame, {}}; }
  static Prov Param(const ast::Param* p) { return Prov{ProvClass::Params, {p}}; }
};

Prov join(const Prov& x, const Prov& y) {
  if (x.cls == ProvClass::Frame || y.cls == ProvClass::Frame) return Prov::Frame();
  if (x.cls == ProvClass::Stable) return y;
  if (y.cls == ProvClass::Stable) return x;
  Prov out{ProvClass::Params, x.params};
  for (const ast::Param* p : y.params) {
    if (std::find(out.params.begin(), out.params.end(), p) == out.params.end()) out.params.push_back(p);
  }
  return out;
}

bool containsPointer(const intern::Pool& pool, Index t, absl::flat_hash_set<Index>& path) {
  if (t == 0 || !path.insert(t).second) return false;
  bool out = false;
  const intern::Value& v = pool.Get(t);
  if (std::holds_alternative<intern::PointerType>(v) || std::holds_alternative<intern::ArrayPointerType>(v) ||
      std::holds_alternative<intern::InterfaceType>(v)) {
    out = true;
  } else if (const auto* st = std::get_if<intern::StructType>(&v)) {
    for (const auto& f : st->Fields) out = out || containsPointer(pool, f.Type, path);
  } else if (const auto* et = std::get_if<intern::EnumType>(&v)) {
    for (const auto& var : et->Variants) {
      for (Index p : var.Payload) out = out || containsPointer(pool, p, path);
    }
  } else if (const auto* tt = std::get_if<intern::TupleType>(&v)) {
    for (Index e : pool.SeqGet(tt->Elems)) out = out || containsPointer(pool, e, path);
  }
  path.erase(t);
  return out;
}

bool containsPointer(const intern::Pool& pool, Index t) {
  if (t == 0) return false;
  // Most types asked about are scalars or pointers, answered without the
  // search and its set.
  const intern::Value& v = pool.Get(t);
  if (std::holds_alternative<intern::PointerType>(v) || std::holds_alternative<intern::ArrayPointerType>(v) ||
      std::holds_alternative<intern::InterfaceType>(v)) {
    return true;
  }
  if (!std::holds_alternative<intern::StructType>(v) && !std::holds_alternative<intern::EnumType>(v) &&
      !std::holds_alternative<intern::TupleType>(v)) {
    return false;
  }
  absl::flat_hash_set<Index> path;
  return containsPointer(pool, t, path);
}

bool hasStableMark(const ast::ValueDecl* d) {
  for (const ast::CallExpr* dec : d->Decorators) {
    const auto* id = ast::As<ast::Ident>(dec->Callee);
    if (id != nullptr && id->Name == "markStablePtr") return true;
  }
  return false;
}

class Stability {
 public:
  explicit Stability(Analyzer& a) : a_(a), ctx_(a.ctx()) {}

  struct Verdict {
    bool never = false;
    std::vector<const ast::Param*> need;
  };

  void recordBinders(ast::Pattern* pattern, ast::Expr* subject) {
    if (pattern == nullptr) return;
    if (auto* cp = ast::As<ast::CallPattern>(pattern)) {
      for (ast::Pattern* p : cp->Args) recordBinders(p, subject);
    } else if (auto* tp = ast::As<ast::TuplePattern>(pattern)) {
      for (ast::Pattern* p : tp->Elems) recordBinders(p, subject);
    } else if (auto* sp = ast::As<ast::StructPattern>(pattern)) {
      for (auto& f : sp->Fields) recordBinders(f.Binder, subject);
    } else if (ast::Is<ast::BindPattern>(pattern) || ast::Is<ast::NamePattern>(pattern)) {
      binderSubject_[pattern] = subject;
    }
  }

  // Every later store into a `mut` binding, so that it is judged by all
  // the values it may hold, not by its initializer alone.
  void recordStore(ast::AssignStmt* as) {
    auto* id = ast::As<ast::Ident>(as->LHS);
    if (id == nullptr) return;
    Symbol* sym = ctx_.Symbols.Of.Get(id);
    auto* d = sym == nullptr ? nullptr : ast::As<ast::ValueDecl>(sym->Decl);
    if (d != nullptr && d->Kind == ast::DeclKind::DeclMut) stores_[d].push_back(as->RHS);
  }

  Prov prov(ast::Expr* e) {
    if (e == nullptr) return Prov::Frame();
    if (auto t = recorded(e); t && !containsPointer(ctx_.Pool, *t)) return Prov::Stable();
    switch (e->kind()) {
      case ast::NodeKind::UnaryExpr: {
        auto* u = ast::Cast<ast::UnaryExpr>(e);
        if (u->Op == token::Kind::Star) return Prov::Frame();
        if (u->Op == token::Kind::Amp) return addrProv(u->Operand);
        return prov(u->Operand);
      }
      case ast::NodeKind::BinaryExpr: {
        auto* b = ast::Cast<ast::BinaryExpr>(e);
        if (b->Op == token::Kind::Plus || b->Op == token::Kind::Minus) return join(prov(b->LHS), prov(b->RHS));
        return Prov::Stable();
      }
      case ast::NodeKind::IntLit:
      case ast::NodeKind::FloatLit:
      case ast::NodeKind::StringLit:
      case ast::NodeKind::BoolLit:
      case ast::NodeKind::ArrowExpr:
        return Prov::Stable();
      case ast::NodeKind::StructLit: {
        Prov out;
        for (auto& f : ast::Cast<ast::StructLit>(e)->Fields) {
          if (f.Value == nullptr) continue;
          auto t = recorded(f.Value);
          if (t && !containsPointer(ctx_.Pool, *t)) continue;
          out = join(out, prov(f.Value));
        }
        return out;
      }
      case ast::NodeKind::Ident:
        if (ctx_.BareVariant.contains(e)) return Prov::Stable();
        return identProv(ast::Cast<ast::Ident>(e));
      case ast::NodeKind::IndexExpr: {
        // A view cut from a fixed array points into the array's own
        // storage, wherever that lives: a local array gives a frame-bound
        // view.
        auto* ix = ast::Cast<ast::IndexExpr>(e);
        auto st = recorded(ix->Subject);
        if (judgingReturns_ && st && ctx_.Pool.GetIf<intern::ArrayType>(*st) != nullptr) return addrProv(ix->Subject);
        return prov(ix->Subject);
      }
      case ast::NodeKind::FieldExpr:
        return prov(ast::Cast<ast::FieldExpr>(e)->Subject);
      case ast::NodeKind::Block: {
        auto* b = ast::Cast<ast::Block>(e);
        if (b->Stmts.empty()) return Prov::Stable();
        if (auto* es = ast::As<ast::ExprStmt>(b->Stmts.back())) return prov(es->Expr);
        return Prov::Stable();
      }
      case ast::NodeKind::CatchExpr: {
        auto* c = ast::Cast<ast::CatchExpr>(e);
        if (c->Form == ast::CatchForm::CDefault && c->Default != nullptr) return join(prov(c->Subject), prov(c->Default));
        return prov(c->Subject);
      }
      case ast::NodeKind::CallExpr:
        return callProv(ast::Cast<ast::CallExpr>(e));
      default:
        return Prov::Frame();
    }
  }

  Prov identProv(ast::Ident* id) {
    Symbol* sym = ctx_.Symbols.Of.Get(id);
    if (sym == nullptr) return Prov::Frame();
    switch (sym->Kind) {
      case SymbolKind::SymLocal: {
        if (auto* d = ast::As<ast::ValueDecl>(sym->Decl)) {
          if (hasStableMark(d)) return Prov::Stable();
          if (d->Value != nullptr) {
            // A binding read again while its own stores are judged (`p = p +
            // 1`) adds nothing to the join.
            if (!judging_.insert(d).second) return Prov::Stable();
            Prov out = prov(d->Value);
            if (auto it = stores_.find(d); it != stores_.end()) {
              for (ast::Expr* v : it->second) out = join(out, prov(v));
            }
            judging_.erase(d);
            return out;
          }
        }
        if (auto it = binderSubject_.find(sym->Decl); it != binderSubject_.end()) return prov(it->second);
        return Prov::Frame();
      }
      case SymbolKind::SymParam:
        if (auto* p = ast::As<ast::Param>(sym->Decl)) return Prov::Param(p);
        return Prov::Stable();
      case SymbolKind::SymGlobal:
      case SymbolKind::SymImport:
      case SymbolKind::SymBuiltinType:
      // The recovered reason is the runtime's copy of the panic message,
      // which the unwinding that gave the frames back left in place.
      case SymbolKind::SymRecover:
        return Prov::Stable();
      default:
        return Prov::Frame();
    }
  }

  Prov addrProv(ast::Expr* e) {
    if (auto* ix = ast::As<ast::IndexExpr>(e)) {
      if (auto t = recorded(ix->Subject)) {
        const intern::Value& v = ctx_.Pool.Get(*t);
        if (std::holds_alternative<intern::CPointerType>(v) || std::holds_alternative<intern::PointerType>(v) ||
            std::holds_alternative<intern::ArrayPointerType>(v)) {
          return prov(ix->Subject);
        }
      }
      return addrProv(ix->Subject);
    }
    if (auto* f = ast::As<ast::FieldExpr>(e)) {
      if (auto t = recorded(f->Subject); t && ctx_.Pool.GetIf<intern::PointerType>(*t) != nullptr) {
        return prov(f->Subject);
      }
      return addrProv(f->Subject);
    }
    if (auto* id = ast::As<ast::Ident>(e)) {
      Symbol* sym = ctx_.Symbols.Of.Get(id);
      if (sym != nullptr && (sym->Kind == SymbolKind::SymGlobal || sym->Kind == SymbolKind::SymImport)) {
        return Prov::Stable();
      }
    }
    return Prov::Frame();
  }

  Prov callProv(ast::CallExpr* call) {
    if (ctx_.OptionalCasts) {
      if (auto it = ctx_.OptionalCasts->find(call); it != ctx_.OptionalCasts->end() && it->second == 1) {
        return Prov::Stable();
      }
    }
    if (auto* id = ast::As<ast::Ident>(call->Callee)) {
      Symbol* sym = ctx_.Symbols.Of.Get(id);
      if (sym != nullptr && sym->Kind == SymbolKind::SymIntrinsic) {
        if (auto kind = lir::IntrinsicNamed(sym->Name); kind && lir::Info(*kind).Derives) {
          return call->Args.size() >= 2 ? prov(call->Args[1]) : Prov::Frame();
        }
        return Prov::Frame();
      }
    }
    ast::ArrowExpr* target = targetArrow(call);
    if (target == nullptr) {
      if (!ast::Is<ast::FieldExpr>(call->Callee) && !ctx_.BareVariant.contains(call)) return Prov::Frame();
      Prov out;
      for (ast::Expr* arg : call->Args) out = join(out, prov(arg));
      return out;
    }
    const Verdict& v = verdict(target);
    if (v.never) return Prov::Frame();
    Prov out;
    for (const ast::Param* p : v.need) out = join(out, provOfArg(call, target, p));
    return out;
  }

  ast::ArrowExpr* targetArrow(ast::CallExpr* call) {
    if (auto it = ctx_.CallTargets.find(call); it != ctx_.CallTargets.end() && it->second != nullptr) {
      if (it->second->Decl != nullptr) {
        if (auto* arrow = ast::As<ast::ArrowExpr>(it->second->Decl->Value)) return arrow;
      }
    }
    if (auto* id = ast::As<ast::Ident>(call->Callee)) {
      if (ast::ValueDecl* d = a_.declForSym(ctx_.Symbols.Of.Get(id))) return ast::As<ast::ArrowExpr>(d->Value);
    }
    return nullptr;
  }

  const Verdict& verdict(ast::ArrowExpr* arrow) {
    if (auto it = memo_.find(arrow); it != memo_.end()) return it->second;
    static const Verdict kRecursive;
    if (!inProg_.insert(arrow).second) return kRecursive;
    Verdict v;
    auto own = [&](const ast::Param* p) {
      return p == arrow->Receiver || std::find(arrow->Params.begin(), arrow->Params.end(), p) != arrow->Params.end();
    };
    auto addNeed = [&](const Prov& p) {
      for (const ast::Param* q : p.params) {
        if (own(q) && std::find(v.need.begin(), v.need.end(), q) == v.need.end()) v.need.push_back(q);
      }
    };
    if (ast::Is<ast::Block>(arrow->Body)) {
      for (ast::ReturnStmt* r : bodyReturns(arrow->Body)) {
        if (r->Value == nullptr) continue;
        Prov p = prov(r->Value);
        if (p.cls == ProvClass::Frame) v.never = true;
        if (p.cls == ProvClass::Params) addNeed(p);
      }
    } else if (arrow->Body != nullptr) {
      Prov p = prov(arrow->Body);
      if (p.cls == ProvClass::Params) addNeed(p);
      v.never = p.cls == ProvClass::Frame;
    }
    inProg_.erase(arrow);
    return memo_[arrow] = std::move(v);
  }

  Prov provOfArg(ast::CallExpr* call, ast::ArrowExpr* target, const ast::Param* p) {
    if (p == target->Receiver) {
      if (auto* f = ast::As<ast::FieldExpr>(call->Callee)) return prov(f->Subject);
      return Prov::Frame();
    }
    auto pos = std::find(target->Params.begin(), target->Params.end(), p);
    if (pos == target->Params.end()) return Prov::Frame();
    int64_t i = pos - target->Params.begin();
    int64_t at = i;
    if (!ast::Is<ast::FieldExpr>(call->Callee)) {
      int64_t k = static_cast<int64_t>(leadingKnownParams(target));
      int64_t prefix = 0;
      if (auto it = ctx_.KnownArgPrefix.find(call); it != ctx_.KnownArgPrefix.end()) prefix = it->second;
      at = prefix + (i - k);
    }
    if (at >= 0 && at < static_cast<int64_t>(call->Args.size())) return prov(call->Args[static_cast<size_t>(at)]);
    if (p->Default != nullptr) return prov(p->Default);
    return Prov::Frame();
  }

  bool captureStable(const Capture& c) {
    // Views of a local array count as frame-bound for returns only: a
    // template renders its holes while the caller's frame is alive, and
    // every template counts as an escaping closure, so judging its captured
    // views as frame-bound would refuse printing a local buffer.
    judgingReturns_ = false;
    bool stable = captureStableOf(c);
    judgingReturns_ = true;
    return stable;
  }

  bool captureStableOf(const Capture& c) {
    switch (c.Sym->Kind) {
      case SymbolKind::SymGlobal:
      case SymbolKind::SymParam:
      case SymbolKind::SymImport:
      case SymbolKind::SymBuiltinType:
      case SymbolKind::SymRecover:
        return true;
      case SymbolKind::SymLocal: {
        auto* d = ast::As<ast::ValueDecl>(c.Decl);
        if (d == nullptr) return false;
        if (hasStableMark(d)) return true;
        if (d->Value == nullptr) return false;
        Prov out = prov(d->Value);
        if (auto it = stores_.find(d); it != stores_.end()) {
          for (ast::Expr* v : it->second) out = join(out, prov(v));
        }
        return out.cls != ProvClass::Frame;
      }
      default:
        return false;
    }
  }

 private:
  std::optional<Index> recorded(const ast::Expr* e) const {
    auto it = ctx_.NodeType.find(e->NodeID());
    if (it == ctx_.NodeType.end() || it->second == 0) return std::nullopt;
    return it->second;
  }

  Analyzer& a_;
  Context& ctx_;
  bool judgingReturns_ = true;
  absl::flat_hash_map<const ast::ArrowExpr*, Verdict> memo_;
  absl::flat_hash_set<const ast::ArrowExpr*> inProg_;
  absl::flat_hash_map<const ast::Node*, ast::Expr*> binderSubject_;
  absl::flat_hash_map<const ast::ValueDecl*, std::vector<ast::Expr*>> stores_;
  absl::flat_hash_set<const ast::ValueDecl*> judging_;
};

// Whether a closure value may leave the frame that makes it: it does unless
// it is bound to a plain name whose every use is a direct call in the
// function body that declares it.
bool closureValueEscapes(Analyzer& a, ast::ArrowExpr* arrow, const ClosureInfo& info) {
  auto* owner = ast::As<ast::ValueDecl>(info.Owner);
  if (owner == nullptr || owner->Value == nullptr) return true;
  ast::ValueDecl* vd = nullptr;
  walkWith(a, owner->Value, [&](ast::Node* n) {
    if (vd != nullptr) return false;
    if (auto* d = ast::As<ast::ValueDecl>(n); d != nullptr && d->Value == arrow && d->Pattern == nullptr) {
      vd = d;
      return false;
    }
    return true;
  });
  if (vd == nullptr) return true;
  struct Scan : visitor::Visitor {
    Analyzer* a = nullptr;
    ast::ValueDecl* vd = nullptr;
    std::vector<ast::ArrowExpr*> arrowStack;
    ast::ArrowExpr* definingArrow = nullptr;
    bool declSeen = false;
    absl::flat_hash_set<const ast::Ident*> calleeIdent;
    bool escapes = false;
    bool Pre(ast::Node* n) override {
      if (escapes) return false;
      if (auto* ar = ast::As<ast::ArrowExpr>(n)) arrowStack.push_back(ar);
      if (n == vd) {
        declSeen = true;
        if (!arrowStack.empty()) definingArrow = arrowStack.back();
      }
      if (auto* call = ast::As<ast::CallExpr>(n)) {
        if (auto* id = ast::As<ast::Ident>(call->Callee)) calleeIdent.insert(id);
      }
      if (auto* id = ast::As<ast::Ident>(n)) {
        Symbol* sym = a->ctx().Symbols.Of.Get(id);
        if (sym != nullptr && sym->Decl == vd) {
          ast::ArrowExpr* top = arrowStack.empty() ? nullptr : arrowStack.back();
          if (!(calleeIdent.contains(id) && top == definingArrow)) escapes = true;
        }
      }
      return true;
    }
    void Post(ast::Node* n) override {
      if (!arrowStack.empty() && arrowStack.back() == n) arrowStack.pop_back();
    }
  } scan;
  scan.a = &a;
  scan.vd = vd;
  a.walk(scan, owner->Value);
  return scan.declSeen ? scan.escapes : true;
}

}  // namespace

namespace {


}  // namespace

void Analyzer::recordStability(const ProgramSites& sites) {
  Stability s(*this);
  for (ast::Node* n : sites.bindings) {
    if (auto* sw = ast::As<ast::SwitchStmt>(n)) {
      for (ast::Arm* arm : sw->Arms) {
        s.recordBinders(arm->Pattern, sw->Subject);
        for (ast::Pattern* alt : arm->Alts) s.recordBinders(alt, sw->Subject);
      }
    } else if (auto* is = ast::As<ast::IfStmt>(n)) {
      s.recordBinders(is->Pattern, is->Subject);
    } else if (auto* d = ast::As<ast::ValueDecl>(n)) {
      s.recordBinders(d->Pattern, d->Value);
    } else if (auto* as = ast::As<ast::AssignStmt>(n)) {
      s.recordStore(as);
    }
  }
  for (ast::ReturnStmt* r : sites.valueReturns) {
    if (s.prov(r->Value).cls != ProvClass::Frame) ctx_.StableExprs.insert(r->Value);
  }

  // Closures in node-identity order, so that the reports come out the same
  // from run to run.
  std::vector<std::pair<ast::ArrowExpr*, ClosureInfo*>> closures(ctx_.Closures.begin(), ctx_.Closures.end());
  std::sort(closures.begin(), closures.end(),
            [](const auto& x, const auto& y) { return x.first->NodeID() < y.first->NodeID(); });
  for (auto& [arrow, info] : closures) {
    if (info == nullptr) continue;
    auto check = [&, arrow = arrow, info = info] {
      std::optional<bool> escapes;
      for (const Capture& c : info->Captures) {
        if (c.Sym == nullptr || !containsPointer(ctx_.Pool, c.Type) || s.captureStable(c)) continue;
        if (!escapes) escapes = closureValueEscapes(*this, arrow, *info);
        if (!*escapes) break;
        // A binding the compiler made (a template hole's) is named by the
        // expression the user wrote at the capture, and has no declaration
        // of the user's to point at.
        std::string_view written = WrittenText(ctx_, arrow, c.Span);
        bool generated = written != c.Name && !written.empty();
        std::vector<RelatedLocation> notes;
        if (auto note = BindingNote(&ctx_, c.Sym->Decl, "binding declared here"); note && !generated) {
          notes.push_back(*note);
        }
        CapturedUnstablePointer d{DiagBase(c.Span).WithRelated(notes)};
        d.Name = generated ? std::string(written) : c.Name;
        ctx_.Diag(std::move(d));
      }
    };
    if (ast::File* file = ctx_.FileOfNode(arrow)) {
      ctx_.WithFile(file, check);
    } else {
      check();
    }
  }
}

// ---- Can-panic and reads-frame ----

namespace {

struct PanicFacts {
  absl::flat_hash_set<ast::ValueDecl*> direct, indirect, readsFrm;
  // The calls from one function to another, each pair once, in the order
  // met: a list rather than a list per caller, which would be made for
  // nearly every function.
  std::vector<std::pair<ast::ValueDecl*, ast::ValueDecl*>> edges;
  absl::flat_hash_set<std::pair<ast::ValueDecl*, ast::ValueDecl*>> edgeSet;
  bool anyPanic = false;

  void edge(ast::ValueDecl* from, ast::ValueDecl* to) {
    if (edgeSet.insert({from, to}).second) edges.emplace_back(from, to);
  }

  // The functions on a cycle of calls: recursion can go deep enough that a
  // frame no longer fits on the shadow stack, which panics.
  absl::flat_hash_set<ast::ValueDecl*> recursive() const {
    // The functions by number, callers first in the order met, and the
    // calls between them by number: the search itself looks nothing up.
    std::vector<ast::ValueDecl*> decls;
    absl::flat_hash_map<ast::ValueDecl*, uint32_t> number;
    auto numberOf = [&](ast::ValueDecl* d) {
      auto [it, added] = number.try_emplace(d, static_cast<uint32_t>(decls.size()));
      if (added) decls.push_back(d);
      return it->second;
    };
    std::vector<uint32_t> from, to;
    from.reserve(edges.size());
    to.reserve(edges.size());
    for (const auto& [caller, unused] : edges) from.push_back(numberOf(caller));
    const size_t callers = decls.size();
    for (const auto& [unused, callee] : edges) to.push_back(numberOf(callee));
    // The callees of function d are calls[start[d] .. start[d + 1]), in the
    // order met.
    std::vector<uint32_t> start(decls.size() + 1, 0);
    for (uint32_t f : from) ++start[f + 1];
    for (size_t i = 0; i < decls.size(); ++i) start[i + 1] += start[i];
    std::vector<uint32_t> calls(edges.size());
    {
      std::vector<uint32_t> next(start.begin(), start.end() - 1);
      for (size_t k = 0; k < edges.size(); ++k) calls[next[from[k]]++] = to[k];
    }
    // Tarjan's components, with an explicit stack of (node, next callee).
    constexpr uint32_t kUnseen = UINT32_MAX;
    std::vector<uint32_t> index(decls.size(), kUnseen), low(decls.size(), 0);
    std::vector<uint8_t> onStack(decls.size(), 0);
    std::vector<uint32_t> stack;
    uint32_t seen = 0;
    absl::flat_hash_set<ast::ValueDecl*> out;
    for (uint32_t root = 0; root < callers; ++root) {
      if (index[root] != kUnseen) continue;
      std::vector<std::pair<uint32_t, uint32_t>> work = {{root, start[root]}};
      index[root] = low[root] = seen++;
      stack.push_back(root);
      onStack[root] = 1;
      while (!work.empty()) {
        auto& [d, next] = work.back();
        if (next < start[d + 1]) {
          uint32_t c = calls[next++];
          if (index[c] == kUnseen) {
            index[c] = low[c] = seen++;
            stack.push_back(c);
            onStack[c] = 1;
            work.push_back({c, start[c]});
          } else if (onStack[c] != 0) {
            low[d] = std::min(low[d], index[c]);
          }
          continue;
        }
        uint32_t done = d;
        work.pop_back();
        if (!work.empty()) low[work.back().first] = std::min(low[work.back().first], low[done]);
        if (low[done] != index[done]) continue;
        size_t first = stack.size();
        do {
          --first;
          onStack[stack[first]] = 0;
        } while (stack[first] != done);
        const uint32_t* own = calls.data() + start[done];
        const uint32_t* ownEnd = calls.data() + start[done + 1];
        if (stack.size() - first > 1 || std::find(own, ownEnd, done) != ownEnd) {
          for (size_t i = first; i < stack.size(); ++i) out.insert(decls[stack[i]]);
        }
        stack.resize(first);
      }
    }
    return out;
  }

  OrderedSet<ast::ValueDecl*> close(absl::flat_hash_set<ast::ValueDecl*> set, std::vector<ast::ValueDecl*> order) {
    bool grew = true;
    while (grew) {
      grew = false;
      for (const auto& [caller, callee] : edges) {
        if (set.contains(caller) || !set.contains(callee)) continue;
        set.insert(caller);
        order.push_back(caller);
        grew = true;
      }
    }
    OrderedSet<ast::ValueDecl*> out;
    for (ast::ValueDecl* d : order) {
      if (set.contains(d)) out.insert(d);
    }
    return out;
  }
};

class PanicScanner : public visitor::Visitor {
 public:
  PanicScanner(Analyzer& a, PanicFacts& f, ast::ValueDecl* owner, MonomorphInstance* inst)
      : a_(a), ctx_(a.ctx()), f_(f), owner_(owner), inst_(inst) {
    dead_ = inst != nullptr && !inst->Overlays.DeadNodes.empty() ? &inst->Overlays.DeadNodes : &ctx_.DeadNodes;
    hasDead_ = !dead_->empty();
    anyWitness_ = !ctx_.Witnesses.empty() || (inst != nullptr && !inst->Overlays.Witnesses.empty());
  }

  // The tests that most nodes pass stay in the walk's loop; the work of the
  // few kinds that have any is called out of it.
  bool Pre(ast::Node* n) override { return pre(n); }

 private:
  // Scan's loop has this inline rather than a call per node.
  [[gnu::always_inline]] bool pre(ast::Node* n) {
    // Most programs fold no branch away, and only a written type can be a
    // skipped one: the lookups are made only when there is something to find.
    if ((hasDead_ || (skipBits_ != 0 && ast::Is<ast::Type>(n) && maySkip(n->NodeID()))) && skipped(n)) {
      return false;
    }
    // A value that is not a pointer is boxed on the heap when it becomes an
    // interface value, and the heap can run out.
    if (anyWitness_ && boxesOnHeap(n)) markPanic();
    switch (n->kind()) {
      case ast::NodeKind::DeferStmt:
      case ast::NodeKind::CallExpr:
      case ast::NodeKind::ForInStmt:
      case ast::NodeKind::ArrowExpr:
      case ast::NodeKind::BinaryExpr:
      case ast::NodeKind::AssignStmt:
      case ast::NodeKind::IndexExpr:
      case ast::NodeKind::PanicStmt:
      case ast::NodeKind::ForStmt:
      case ast::NodeKind::ValueDecl:
      case ast::NodeKind::CatchExpr:
        return visit(n);
      default:
        return true;
    }
  }

 private:
  [[gnu::noinline]] bool skipped(const ast::Node* n) const {
    return (!dead_->empty() && dead_->contains(n->NodeID())) ||
           (ast::Is<ast::Type>(n) && maySkip(n->NodeID()) && skipsType(n->NodeID()));
  }

  // The written types of the declarations met, which are not scanned. A
  // body has few: they are looked for in a short list, and in a set once
  // the list is full. Names are types too, so every name asks.
  static constexpr size_t kShortSkipList = 8;
  // One bit per skipped type's number modulo 64: most names miss it, and
  // ask nothing more.
  static uint64_t skipBit(ast::NodeID id) { return uint64_t{1} << (id & 63); }
  bool maySkip(ast::NodeID id) const { return (skipBits_ & skipBit(id)) != 0; }
  bool skipsType(ast::NodeID id) const {
    if (skipSet_.empty()) return std::find(skipList_.begin(), skipList_.end(), id) != skipList_.end();
    return skipSet_.contains(id);
  }
  void skipType(ast::NodeID id) {
    skipBits_ |= skipBit(id);
    if (skipSet_.empty()) {
      if (std::find(skipList_.begin(), skipList_.end(), id) != skipList_.end()) return;
      if (skipList_.size() < kShortSkipList) {
        skipList_.push_back(id);
        return;
      }
      skipSet_.insert(skipList_.begin(), skipList_.end());
    }
    skipSet_.insert(id);
  }

  // The kinds Pre lists.
  [[gnu::noinline]] bool visit(ast::Node* n) {
    switch (n->kind()) {
      case ast::NodeKind::DeferStmt:
        if (loopDepth_ > 0) markPanic();
        break;
      case ast::NodeKind::CallExpr:
        classifyCall(ast::Cast<ast::CallExpr>(n));
        break;
      case ast::NodeKind::ForInStmt: {
        ++loopDepth_;
        auto* f = ast::Cast<ast::ForInStmt>(n);
        classifyCall(lookup(&Overlays::ForInLenSubst, f));
        classifyCall(lookup(&Overlays::ForInCallSubst, f));
        break;
      }
      case ast::NodeKind::ArrowExpr:
        return false;
      case ast::NodeKind::BinaryExpr: {
        auto* b = ast::Cast<ast::BinaryExpr>(n);
        ast::Expr* subst = lookupOpt(&Overlays::BinaryCallSubst, b);
        classifyCall(substCall(subst));
        // Integer division and remainder panic on a zero divisor.
        if (subst == nullptr && (b->Op == token::Kind::Slash || b->Op == token::Kind::Percent) &&
            isInteger(b->RHS) && !knownNonZero(b->RHS)) {
          markPanic();
        }
        break;
      }
      case ast::NodeKind::AssignStmt: {
        auto* as = ast::Cast<ast::AssignStmt>(n);
        ast::CallExpr* set = lookup(&Overlays::IndexSetSubst, as);
        ast::CallExpr* comp = lookupOpt(&Overlays::CompoundCallSubst, as);
        classifyCall(set);
        classifyCall(comp);
        if (set == nullptr && comp == nullptr) {
          if (auto* ix = ast::As<ast::IndexExpr>(as->LHS); ix != nullptr && isArrayPointer(ix->Subject)) markPanic();
        }
        break;
      }
      case ast::NodeKind::IndexExpr: {
        auto* ix = ast::Cast<ast::IndexExpr>(n);
        if (ast::CallExpr* call = lookup(&Overlays::IndexCallSubst, ix)) {
          classifyCall(call);
        } else if (isArrayPointer(ix->Subject)) {
          markPanic();
        } else if (isFixedArray(ix->Subject) && !knownIndex(ix->Index)) {
          markPanic();  // a run-time index is checked against the length
        }
        break;
      }
      case ast::NodeKind::PanicStmt:
        markPanic();
        break;
      case ast::NodeKind::ForStmt:
        ++loopDepth_;
        break;
      case ast::NodeKind::ValueDecl:
        if (auto* t = ast::Cast<ast::ValueDecl>(n)->Type) skipType(t->NodeID());
        break;
      case ast::NodeKind::CatchExpr:
        classifyCall(substCall(lookupOpt(&Overlays::CatchSubst, ast::Cast<ast::CatchExpr>(n))));
        break;
      default:
        break;
    }
    return true;
  }

 public:
  void Post(ast::Node* n) override {
    if (isLoop(n)) --loopDepth_;
  }

  // Scans the subtree of node with the calls of visitor::Walk. Only a loop
  // has anything to do after its children: from the recorded walk order the
  // ends of the loops entered are kept instead, and nothing is called after
  // any other node.
  void Scan(ast::Node* node, const visitor::Preorder* order) {
    int64_t at = order == nullptr ? -1 : order->Find(node);
    if (at < 0) {
      visitor::Walk(*this, node);
      return;
    }
    loopEnds_.clear();
    for (auto i = static_cast<uint32_t>(at), to = order->end(i); i < to;) {
      while (!loopEnds_.empty() && loopEnds_.back() <= i) {
        loopEnds_.pop_back();
        --loopDepth_;
      }
      ast::Node* n = order->node(i);
      if (pre(n)) {
        if (isLoop(n)) loopEnds_.push_back(order->end(i));
        ++i;
      } else {
        Post(n);
        i = order->end(i);
      }
    }
    loopDepth_ -= static_cast<int64_t>(loopEnds_.size());
    loopEnds_.clear();
  }

 private:
  static bool isLoop(const ast::Node* n) { return ast::Is<ast::ForStmt>(n) || ast::Is<ast::ForInStmt>(n); }

  void markPanic() {
    f_.direct.insert(owner_);
    f_.anyPanic = true;
  }

  template <typename K, typename V>
  V* lookup(absl::flat_hash_map<K*, V*> Overlays::*member, K* key) {
    if (inst_ != nullptr) {
      const auto& m = inst_->Overlays.*member;
      if (auto it = m.find(key); it != m.end() && it->second != nullptr) return it->second;
    }
    const auto& m = ctx_.*member;
    auto it = m.find(key);
    return it == m.end() ? nullptr : it->second;
  }
  template <typename K, typename V>
  V* lookupOpt(std::optional<absl::flat_hash_map<K*, V*>> Overlays::*member, K* key) {
    if (inst_ != nullptr && (inst_->Overlays.*member)) {
      const auto& m = *(inst_->Overlays.*member);
      if (auto it = m.find(key); it != m.end() && it->second != nullptr) return it->second;
    }
    if (!(ctx_.*member)) return nullptr;
    const auto& m = *(ctx_.*member);
    auto it = m.find(key);
    return it == m.end() ? nullptr : it->second;
  }

  std::optional<Index> nodeType(const ast::Node* n) {
    if (inst_ != nullptr) {
      if (auto it = inst_->Overlays.NodeType.find(n->NodeID()); it != inst_->Overlays.NodeType.end()) return it->second;
    }
    if (auto it = ctx_.NodeType.find(n->NodeID()); it != ctx_.NodeType.end()) return it->second;
    return std::nullopt;
  }
  bool boxesOnHeap(const ast::Node* n) {
    const Witness* w = nullptr;
    if (ctx_.Witnesses.empty() && (inst_ == nullptr || inst_->Overlays.Witnesses.empty())) return false;
    if (inst_ != nullptr) {
      if (auto it = inst_->Overlays.Witnesses.find(n->NodeID()); it != inst_->Overlays.Witnesses.end()) {
        w = it->second;
      }
    }
    if (w == nullptr) {
      auto it = ctx_.Witnesses.find(n->NodeID());
      if (it != ctx_.Witnesses.end()) w = it->second;
    }
    if (w == nullptr || w->Kind != WitnessKind::WitnessMethod) return false;
    auto t = nodeType(n);
    if (!t || *t == 0) return false;
    const intern::Value& v = ctx_.Pool.Get(*t);
    return !std::holds_alternative<intern::PointerType>(v) && !std::holds_alternative<intern::CPointerType>(v) &&
           !std::holds_alternative<intern::InterfaceType>(v);
  }
  bool isArrayPointer(const ast::Expr* e) {
    auto t = nodeType(e);
    return t && *t != 0 && ctx_.Pool.GetIf<intern::ArrayPointerType>(*t) != nullptr;
  }
  // A fixed array, directly or through one pointer.
  bool isFixedArray(const ast::Expr* e) {
    auto t = nodeType(e);
    if (!t || *t == 0) return false;
    Index at = *t;
    if (auto* p = ctx_.Pool.GetIf<intern::PointerType>(at)) at = p->Elem;
    return at != 0 && ctx_.Pool.GetIf<intern::ArrayType>(at) != nullptr;
  }
  bool isInteger(const ast::Expr* e) {
    auto t = nodeType(e);
    if (!t || *t == 0) return false;
    auto* p = ctx_.Pool.GetIf<intern::PrimitiveType>(*t);
    return p != nullptr && intern::IsIntegerPrim(p->Kind);
  }
  // The compile-time integer of an expression that lowering emits as a
  // constant: inside an instance only literals are, since a computed value
  // may depend on the instance's arguments.
  const intern::IntValue* knownInt(ast::Expr* e) {
    if (e == nullptr || (inst_ != nullptr && !ast::Is<ast::IntLit>(e))) return nullptr;
    auto it = ctx_.KnownValues.find(e);
    if (it == ctx_.KnownValues.end() || it->second == 0) return nullptr;
    return std::get_if<intern::IntValue>(&ctx_.Pool.Get(it->second));
  }
  bool knownIndex(ast::Expr* e) { return knownInt(e) != nullptr; }
  bool knownNonZero(ast::Expr* e) {
    const intern::IntValue* v = knownInt(e);
    if (v == nullptr) return false;
    std::string_view lit = v->Lit;
    if (!lit.empty() && lit.front() == '-') lit.remove_prefix(1);
    if (lit.size() > 2 && lit[0] == '0' && std::string_view("xXoObB").find(lit[1]) != std::string_view::npos) {
      lit.remove_prefix(2);
    }
    return lit.find_first_not_of("0_") != std::string_view::npos;
  }

  void classifyCall(ast::CallExpr* call) {
    if (call == nullptr || ctx_.BareVariant.contains(call)) return;
    auto* callee = ast::As<ast::Ident>(call->Callee);
    if (callee != nullptr) {
      if (Symbol* sym = ctx_.Symbols.Of.Get(callee)) {
        if (sym->Kind == SymbolKind::SymBuiltinType || sym->Kind == SymbolKind::SymTarget) return;
        if (sym->Kind == SymbolKind::SymIntrinsic) {
          if (auto kind = lir::IntrinsicNamed(sym->Name); kind && lir::Info(*kind).ReadsFrames) {
            f_.readsFrm.insert(owner_);
          }
          return;
        }
      }
    }
    if (auto it = ctx_.UnionCallTargets.find(call); it != ctx_.UnionCallTargets.end() && !it->second.empty()) {
      for (MonomorphInstance* m : it->second) {
        if (m != nullptr && m->Decl != nullptr) {
          f_.edge(owner_, m->Decl);
        } else {
          f_.indirect.insert(owner_);
        }
      }
      return;
    }
    if (MonomorphInstance* target = lookup(&Overlays::CallTargets, call)) {
      if (target->Decl != nullptr) {
        f_.edge(owner_, target->Decl);
      } else {
        f_.indirect.insert(owner_);
      }
      return;
    }
    if (ctx_.DynCallee) {
      if (auto it = ctx_.DynCallee->find(call); it != ctx_.DynCallee->end()) {
        f_.edge(owner_, it->second);
        return;
      }
    }
    if (callee != nullptr) {
      if (ast::ValueDecl* d = a_.declForSym(ctx_.Symbols.Of.Get(callee))) {
        if (ast::Is<ast::ArrowExpr>(d->Value)) f_.edge(owner_, d);
        return;
      }
      if (auto it = ctx_.NodeType.find(callee->NodeID()); it != ctx_.NodeType.end() && it->second != 0) {
        if (sigOf(ctx_.Pool, it->second) != nullptr) f_.indirect.insert(owner_);
      }
      return;
    }
    if (auto* f = ast::As<ast::FieldExpr>(call->Callee)) {
      Symbol* sym = ctx_.Symbols.Of.Get(f);
      if (sym == nullptr || sym->Kind != SymbolKind::SymCFn) f_.indirect.insert(owner_);
      return;
    }
    if (!ast::Is<ast::Type>(call->Callee)) f_.indirect.insert(owner_);
  }

  Analyzer& a_;
  Context& ctx_;
  PanicFacts& f_;
  ast::ValueDecl* owner_;
  MonomorphInstance* inst_;
  const NodeSet* dead_;
  bool hasDead_ = false;  // nothing folds away while scanning
  bool anyWitness_ = false;  // no node boxes while there is no witness
  std::vector<ast::NodeID> skipList_;
  uint64_t skipBits_ = 0;
  absl::flat_hash_set<ast::NodeID> skipSet_;
  int64_t loopDepth_ = 0;
  std::vector<uint32_t> loopEnds_;  // the ends of the loops entered, innermost last
};

ast::Node* scannedBody(const ast::ValueDecl* d) {
  if (auto* arrow = ast::As<ast::ArrowExpr>(d->Value)) return arrow->Body;
  if (d->Kind != ast::DeclKind::DeclType) return d->Value;
  return nullptr;
}

}  // namespace

void Analyzer::recordCanPanic() {
  PanicFacts f;
  std::vector<ast::ValueDecl*> order;
  auto scan = [&](ast::ValueDecl* owner, ast::Node* node, MonomorphInstance* inst) {
    if (node == nullptr) return;
    order.push_back(owner);
    PanicScanner s(*this, f, owner, inst);
    s.Scan(node, walkOrderOf(node));
  };
  if (ctx_.ReachableFns) {
    for (ast::ValueDecl* d : *ctx_.ReachableFns) scan(d, scannedBody(d), nullptr);
  }
  for (const auto& [key, inst] : ctx_.Monomorphs) {
    if (inst == nullptr || inst->Decl == nullptr) continue;
    ast::Node* body = scannedBody(inst->Decl);
    if (body == nullptr) continue;
    scan(inst->Decl, body, inst);
    for (const auto& [arrow, info] : inst->Closures) {
      if (arrow->Body != nullptr) scan(inst->Decl, arrow->Body, inst);
    }
  }
  for (const auto& [arrow, info] : ctx_.Closures) {
    auto* owner = info == nullptr ? nullptr : ast::As<ast::ValueDecl>(info->Owner);
    if (owner == nullptr || !ctx_.ReachableFns || !ctx_.ReachableFns->contains(owner) || arrow->Body == nullptr) {
      continue;
    }
    scan(owner, arrow->Body, nullptr);
  }
  absl::flat_hash_set<ast::ValueDecl*> seeds;
  for (ast::ValueDecl* d : f.recursive()) {
    f.direct.insert(d);
    f.anyPanic = true;
  }
  if (f.anyPanic) {
    seeds.insert(f.direct.begin(), f.direct.end());
    seeds.insert(f.indirect.begin(), f.indirect.end());
  }
  ctx_.CanPanic = f.close(std::move(seeds), order);
  ctx_.ReadsFrame = f.close(f.readsFrm, order);
}

// ---- Valued breaks ----

void Analyzer::recordValuedBreaks(const ProgramSites& sites) {
  ctx_.BlockHasValuedBreak.insert(sites.valuedBreakBlocks.begin(), sites.valuedBreakBlocks.end());
}

// ---- Run-time array lengths in written types ----

namespace {

ast::Expr* findRuntimeLen(const intern::Pool& pool, Index t, absl::flat_hash_set<Index>& seen) {
  if (t == 0 || !seen.insert(t).second) return nullptr;
  const intern::Value& v = pool.Get(t);
  if (const auto* a = std::get_if<intern::ArrayType>(&v)) {
    if (a->Len == -1 && a->LenExpr != nullptr) return a->LenExpr;
    return findRuntimeLen(pool, a->Elem, seen);
  }
  if (const auto* st = std::get_if<intern::StructType>(&v)) {
    for (const auto& f : st->Fields) {
      if (ast::Expr* e = findRuntimeLen(pool, f.Type, seen)) return e;
    }
  } else if (const auto* et = std::get_if<intern::EnumType>(&v)) {
    for (const auto& var : et->Variants) {
      for (Index p : var.Payload) {
        if (ast::Expr* e = findRuntimeLen(pool, p, seen)) return e;
      }
    }
  } else if (const auto* tt = std::get_if<intern::TupleType>(&v)) {
    for (Index e : pool.SeqGet(tt->Elems)) {
      if (ast::Expr* len = findRuntimeLen(pool, e, seen)) return len;
    }
  }
  return nullptr;
}

bool hasKnownParam(const ast::ArrowExpr* arrow) {
  for (const ast::Param* p : arrow->Params) {
    if (p->Known) return true;
  }
  return false;
}

}  // namespace

void Analyzer::checkRuntimeLengthArrays(const ProgramSites& sites) {
  // A program writes few distinct types many times over: each is searched
  // once, and what it holds never changes.
  absl::flat_hash_map<Index, ast::Expr*> found;
  absl::flat_hash_set<Index> seen;
  for (ast::Type* type : sites.lengthTypes) {
    Answer t = needResolveType(type, 0);
    if (!t.ok || t.value == 0) continue;
    auto [it, fresh] = found.try_emplace(t.value, nullptr);
    if (fresh) {
      seen.clear();
      it->second = findRuntimeLen(ctx_.Pool, t.value, seen);
    }
    if (ast::Expr* len = it->second) ctx_.DiagAt(len, RuntimeArrayLength{DiagBase(len->Span)});
  }
}

// A local binding or parameter lives in its function's frame: one whose
// value alone is larger than any target's frame can hold is refused here,
// in the program's words, rather than by a back end (or, on WebAssembly, by
// a trap when the frame is cleared).
void Analyzer::checkFrameValueSizes(const ProgramSites& sites) {
  // Sizes are asked of a program without errors only: a type with a
  // negative or run-time array length, or an opaque C type held by value,
  // has none, and is reported where it is written.
  if (ctx_.DroppedDiagnostics > 0) return;
  for (const auto& d : ctx_.Diagnostics) {
    if (d->Severity() == Severity::Error) return;
  }
  // The bytes each function's bindings take so far: every binding has a
  // place of its own in the frame for the whole call.
  absl::flat_hash_map<const ast::ArrowExpr*, uint64_t> frames;
  for (size_t k = 0; k < sites.frameValues.size(); k++) {
    ast::Node* n = sites.frameValues[k];
    Index t = 0;
    std::string_view what = "local";
    std::string_view name;
    token::Span span;
    if (auto* p = ast::As<ast::Param>(n)) {
      Answer a = needResolveType(p->Type, 0);
      if (a.ok) t = a.value;
      what = "parameter";
      name = p->Name;
      span = p->NameSpan;
    } else {
      auto* d = ast::Cast<ast::ValueDecl>(n);
      if (d->Type != nullptr) {
        Answer a = needResolveType(d->Type, 0);
        if (a.ok) t = a.value;
      } else if (d->Value != nullptr && !ast::Is<ast::ArrowExpr>(d->Value)) {
        if (auto it = ctx_.NodeType.find(d->Value->NodeID()); it != ctx_.NodeType.end()) t = it->second;
      }
      name = d->Name;
      span = d->NameSpan;
    }
    if (t == 0 || intern::IsNoValue(ctx_.Pool, t)) continue;
    uint64_t size = transform::WideValueSize(ctx_.Sizer.get(), ctx_.Pool, ctx_.targetLayout(), t);
    if (span == token::Span{}) span = n->NodeSpan();
    if (size > intern::kMaxFrameBytes) {
      ctx_.DiagAt(n, LocalTooLarge{span, std::string(what), std::string(name), intern::Format(ctx_.Pool, t),
                                   static_cast<int64_t>(size), static_cast<int64_t>(intern::kMaxFrameBytes)});
      continue;
    }
    // The binding that takes its function's frame past the limit is
    // reported, once per function: the frame cannot be made, so the
    // function could only stop where it starts.
    const ast::ArrowExpr* owner = sites.frameOwners[k];
    if (owner == nullptr) continue;
    uint64_t& frame = frames[owner];
    if (frame > intern::kMaxFrameBytes) continue;
    frame += size;
    if (frame <= intern::kMaxFrameBytes) continue;
    ctx_.DiagAt(n, FrameTooLarge{span, std::string(what), std::string(name), intern::Format(ctx_.Pool, t),
                                 static_cast<int64_t>(frame), static_cast<int64_t>(intern::kMaxFrameBytes)});
  }
}

// ---- The sites, in one pass ----

Analyzer::ProgramSites Analyzer::collectProgramSites() const {
  ProgramSites out;
  for (ast::File* file : programFiles()) {
    const visitor::Preorder* order = walkOrderOf(file);
    int64_t at = order == nullptr ? -1 : order->Find(file);
    std::optional<visitor::Preorder> own;
    if (at < 0) {
      order = &own.emplace(file);
      at = 0;
    }
    // The blocks around the node up to the nearest function (null), and the
    // functions with a known parameter around it (their types are checked
    // per instance), each with the end of its subtree.
    std::vector<std::pair<ast::Block*, uint32_t>> blocks;
    std::vector<uint32_t> knownFns;
    // The functions around the node, innermost last, each with the end of
    // its subtree: a binding lives in the innermost one's frame.
    std::vector<std::pair<const ast::ArrowExpr*, uint32_t>> arrows;
    auto frameValue = [&](ast::Node* n) {
      out.frameValues.push_back(n);
      out.frameOwners.push_back(arrows.empty() ? nullptr : arrows.back().first);
    };
    auto lengthType = [&](ast::Type* type) {
      if (type != nullptr) out.lengthTypes.push_back(type);
    };
    for (uint32_t i = static_cast<uint32_t>(at), to = order->end(i); i < to; i++) {
      while (!blocks.empty() && blocks.back().second <= i) blocks.pop_back();
      while (!knownFns.empty() && knownFns.back() <= i) knownFns.pop_back();
      while (!arrows.empty() && arrows.back().second <= i) arrows.pop_back();
      ast::Node* n = order->node(i);
      switch (n->kind()) {
        case ast::NodeKind::ArrowExpr: {
          auto* arrow = ast::Cast<ast::ArrowExpr>(n);
          if (arrow->Body != nullptr) out.arrowsWithBody.push_back(arrow);
          blocks.emplace_back(nullptr, order->end(i));
          arrows.emplace_back(arrow, order->end(i));
          if (hasKnownParam(arrow)) {
            knownFns.push_back(order->end(i));
          } else if (knownFns.empty()) {
            lengthType(arrow->Return);
            for (ast::Param* p : arrow->Params) {
              lengthType(p->Type);
              if (p->Type != nullptr) frameValue(p);
            }
          }
          break;
        }
        case ast::NodeKind::SwitchStmt:
          out.switches.push_back(ast::Cast<ast::SwitchStmt>(n));
          out.bindings.push_back(n);
          break;
        case ast::NodeKind::IfStmt: {
          auto* is = ast::Cast<ast::IfStmt>(n);
          if (is->Pattern != nullptr && is->Subject != nullptr) out.bindings.push_back(n);
          break;
        }
        case ast::NodeKind::ValueDecl: {
          auto* d = ast::Cast<ast::ValueDecl>(n);
          if (d->Pattern != nullptr && d->Value != nullptr) out.bindings.push_back(n);
          if (knownFns.empty() && d->Kind != ast::DeclKind::DeclType) {
            lengthType(d->Type);
            // A binding inside a function lives in its frame.
            if (!blocks.empty() && d->Pattern == nullptr) frameValue(d);
          }
          break;
        }
        case ast::NodeKind::AssignStmt:
          out.bindings.push_back(n);
          break;
        case ast::NodeKind::ReturnStmt:
          if (ast::Cast<ast::ReturnStmt>(n)->Value != nullptr) out.valueReturns.push_back(ast::Cast<ast::ReturnStmt>(n));
          break;
        case ast::NodeKind::Block:
          blocks.emplace_back(ast::Cast<ast::Block>(n), order->end(i));
          break;
        case ast::NodeKind::BreakStmt:
          if (ast::Cast<ast::BreakStmt>(n)->Value == nullptr) break;
          // A valued break marks every block around it up to the nearest
          // function, whose blocks it cannot leave.
          for (auto it = blocks.rbegin(); it != blocks.rend() && it->first != nullptr; ++it) {
            out.valuedBreakBlocks.push_back(it->first);
          }
          break;
        default:
          break;
      }
    }
  }
  return out;
}

}  // namespace ryn::transform::solver
