// Hole inference: a `_` inside a declared return type or a declaration's
// annotation takes the type of what flows into its position, and minimal
// unions: like types merge structurally, only the rest becomes a union.
//
// The values that constrain a hole are typed bottom-up, in an environment
// that marks the inference: there, a return value or an initialiser expects
// nothing from an annotation that holds a hole. Typed with that expectation,
// `return Some(5)` under `?_` would wait for the hole it is meant to fill.
#include <span>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "transform/helpers.h"
#include "transform/solver/analyzer.h"
#include "visitor/visitor.h"

namespace ryn::transform::solver {

namespace {

// The binding that marks an inference environment; no identifier is
// spelled like it.
constexpr std::string_view kBottomUp = "<hole inference>";

// The `_` of a type expression outside nested function types and arrows.
std::vector<ast::Ident*> typeHoles(ast::Node* type) {
  // The result is empty both for a null type and for a type that is nothing but `_`, so
  // annotationHasHoles answers false for a bare `_`. Only a hole inside a larger type, such as the
  // one in `?_`, is listed.
  std::vector<ast::Ident*> out;
  auto* whole = ast::As<ast::Ident>(type);
  if (type == nullptr || (whole != nullptr && whole->Name == "_")) return out;
  struct V : visitor::Visitor {
    std::vector<ast::Ident*>* out;
    // A depth, not a flag: when a function type sits inside another, leaving the inner one brings
    // the count from 2 to 1, and holes in the rest of the outer one stay excluded. Pre and Post
    // must test the same node kinds to keep it balanced.
    int insideF = 0;
    bool Pre(ast::Node* n) override {
      if (ast::Is<ast::FnTypeExpr>(n) || ast::Is<ast::ArrowExpr>(n)) ++insideF;
      if (insideF == 0) {
        if (auto* id = ast::As<ast::Ident>(n); id != nullptr && id->Name == "_") out->push_back(id);
      }
      return true;
    }
    void Post(ast::Node* n) override {
      if (ast::Is<ast::FnTypeExpr>(n) || ast::Is<ast::ArrowExpr>(n)) --insideF;
    }
  } v;
  v.out = &out;
  visitor::Walk(v, type);
  return out;
}

// Walks a function body outside nested arrows.
template <class F>
void walkOwnBody(ast::Node* body, F&& at, const visitor::Preorder* order = nullptr) {
  visitor::EachNode(body, order, [&at](ast::Node* n) {
    // Returning false prunes the arrow's whole subtree, since its returns and tries belong to that
    // inner function. If the body passed in is itself an arrow, `at` is called for nothing.
    if (ast::Is<ast::ArrowExpr>(n)) return false;
    at(n);
    return true;
  });
}

// The values of the valued breaks of `root`, outside nested value blocks and
// functions, in walk order.
std::vector<ast::Expr*> valuedBreaks(ast::Block* root) {
  struct V : visitor::Visitor {
    ast::Block* root;
    std::vector<ast::Expr*> out;
    bool Pre(ast::Node* n) override {
      // A break inside a nested value block gives its value to that block, not to `root`. The test
      // against `root` is needed because the walk starts there and `root` may itself be a value
      // block; nested plain blocks are still searched.
      if (auto* b = ast::As<ast::Block>(n); b != nullptr && b != root && b->ValueBlock) return false;
      if (ast::Is<ast::ArrowExpr>(n)) return false;
      if (auto* br = ast::As<ast::BreakStmt>(n); br != nullptr && br->Value != nullptr) out.push_back(br->Value);
      return true;
    }
    void Post(ast::Node*) override {}
  } v;
  v.root = root;
  visitor::Walk(v, root);
  return std::move(v.out);
}

// Declared ahead because the three leaf functions call each other: a value may be a block, a block
// ends in a statement, and a statement may hold a value again.
void blockYieldLeaves(ast::Block* block, std::vector<ast::Expr*>& out);
void valueYieldLeaves(ast::Expr* e, std::vector<ast::Expr*>& out);

// Handles the body of a switch arm, which is a statement and not an expression. A statement of
// another kind, such as a return, adds no leaf, because it gives the switch no value.
void stmtYieldLeaves(ast::Stmt* s, std::vector<ast::Expr*>& out) {
  if (s == nullptr) return;
  if (ast::Is<ast::SwitchStmt>(s) || ast::Is<ast::Block>(s) || ast::Is<ast::IfStmt>(s)) {
    valueYieldLeaves(ast::As<ast::Expr>(s), out);
  } else if (auto* bs = ast::As<ast::BlockStmt>(s)) {
    blockYieldLeaves(bs->Body, out);
  } else if (auto* es = ast::As<ast::ExprStmt>(s)) {
    valueYieldLeaves(es->Expr, out);
  }
}

// A block gets its value from its last statement or from a valued break, and the tail's leaves are
// listed first. A break inside a plain block at the tail can be found twice, once by the recursion
// and once here; that does no harm, since mergePair gives back equal types unchanged.
void blockYieldLeaves(ast::Block* block, std::vector<ast::Expr*>& out) {
  if (block == nullptr) return;
  if (!block->Stmts.empty()) {
    ast::Stmt* last = block->Stmts.back();
    if (auto* es = ast::As<ast::ExprStmt>(last)) {
      valueYieldLeaves(es->Expr, out);
    } else if (ast::Is<ast::SwitchStmt>(last) || ast::Is<ast::IfStmt>(last) || ast::Is<ast::Block>(last)) {
      valueYieldLeaves(ast::As<ast::Expr>(last), out);
    }
  }
  for (ast::Expr* v : valuedBreaks(block)) valueYieldLeaves(v, out);
}

// The expressions that can give the value of `e`.
void valueYieldLeaves(ast::Expr* e, std::vector<ast::Expr*>& out) {
  if (e == nullptr) return;
  // Remembers the length so the end of the function can tell whether the recursion found anything.
  // `out` may already hold leaves of sibling branches, so testing it for emptiness would not do.
  size_t before = out.size();
  bool compound = true;
  if (auto* sw = ast::As<ast::SwitchStmt>(e)) {
    for (ast::Arm* arm : sw->Arms) stmtYieldLeaves(arm->Body, out);
  } else if (auto* is = ast::As<ast::IfStmt>(e)) {
    blockYieldLeaves(is->Then, out);
    // An else-if is another IfStmt and goes through the full recursion, while a plain else is a
    // block. With no else, both casts miss and only the Then branch counts.
    if (auto* elseIf = ast::As<ast::IfStmt>(is->Else)) valueYieldLeaves(elseIf, out);
    else if (auto* elseBlock = ast::As<ast::Block>(is->Else)) blockYieldLeaves(elseBlock, out);
  } else if (auto* b = ast::As<ast::Block>(e)) {
    blockYieldLeaves(b, out);
  } else if (auto* c = ast::As<ast::CatchExpr>(e)) {
    valueYieldLeaves(c->Subject, out);
    if (c->Default != nullptr) valueYieldLeaves(c->Default, out);
  } else {
    compound = false;
  }
  // A simple expression is its own leaf. So is a compound one whose branches gave none, for
  // example an `if` whose blocks are empty: the expression itself is then typed, so the value is
  // not silently dropped.
  if (!compound || out.size() == before) out.push_back(e);
}

using HoleBindings = absl::flat_hash_map<ast::NodeID, Index>;

}  // namespace

std::vector<ast::Expr*> factoryReturnValues(ast::ArrowExpr* arrow, const visitor::Preorder* order) {
  std::vector<ast::Expr*> out;
  if (arrow == nullptr || arrow->Body == nullptr) return out;
  // An expression body is the one returned value. It goes in whole; constrainHoleFromExpr later
  // splits it into leaves.
  if (!ast::Is<ast::Block>(arrow->Body)) {
    out.push_back(arrow->Body);
    return out;
  }
  // The body itself is not nested in an arrow; only arrows inside it are.
  walkOwnBody(
      arrow->Body,
      [&](ast::Node* n) {
        // A return without a value is skipped and so puts no constraint on a hole.
        if (auto* r = ast::As<ast::ReturnStmt>(n); r != nullptr && r->Value != nullptr) out.push_back(r->Value);
      },
      order);
  return out;
}

std::vector<ast::Ident*> returnTypeHoles(ast::Node* type) { return typeHoles(type); }

int64_t Analyzer::holeInferenceEnv(int64_t env) {
  // Already marked environments come back as they are, so nested inferences do not stack a second
  // marker. Only the presence of the binding is tested; its value `true` is never read here.
  if (envLookup(env, kBottomUp) != nullptr) return env;
  // Works on a list of its own and interns the result as another environment, so the caller's
  // `env` stays unmarked and ordinary typing under it still uses the annotation.
  Bindings b = envBindings(env);
  b.emplace_back(std::string(kBottomUp), boolVal(true));
  return internEnv(std::move(b), false);
}

bool Analyzer::inHoleInference(int64_t env) const { return envLookup(env, kBottomUp) != nullptr; }

bool Analyzer::annotationHasHoles(ast::Node* type) const { return !typeHoles(type).empty(); }

Step Analyzer::inferReturnHole(ast::ArrowExpr* arrow, ast::Ident* hole, int64_t env) {
  // Without a body there is no return value to learn from, so the hole is reported at once and the
  // step is poisoned, not blocked: waiting could not help.
  if (arrow->Body == nullptr) {
    emitInferHole(hole, "return");
    return Step::Poisoned();
  }
  int64_t inferEnv = holeInferenceEnv(env);
  // Filled first from the return values and then from the propagating tries. The order matters to
  // the result, as unionOf lists members in the order they are first met.
  std::vector<Index> candidates;
  for (ast::Expr* value : factoryReturnValues(arrow)) {
    auto [st, ok] = constrainHoleFromExpr(arrow->Return, value, hole, inferEnv, candidates);
    // The flag is false only for a blocked step. It goes straight back to the caller and the
    // candidates collected so far are dropped; a later call starts again from an empty list.
    if (!ok) return st;
  }
  std::vector<ast::CatchExpr*> tries;
  walkOwnBody(arrow->Body, [&](ast::Node* n) {
    // Only the propagating form leaves the function with the subject's failure, which makes it a
    // hidden return. Other catch forms handle the failure on the spot and are seen only where they
    // are part of a returned value.
    if (auto* c = ast::As<ast::CatchExpr>(n); c != nullptr && c->Form == ast::CatchForm::CPropagate) tries.push_back(c);
  });
  for (ast::CatchExpr* t : tries) {
    Answer a = propagateHoleConstraint(arrow->Return, t, hole, inferEnv);
    if (a.ok) {
      // Index 0 means that the try says nothing about this hole, as when the hole is not in a
      // failure position. It must not be counted as a candidate, or finishHoleConstraints would
      // take the list as non-empty.
      if (a.value != 0) candidates.push_back(a.value);
    } else if (a.step.status == Status::Blocked) {
      return a.step;
    }
  }
  return finishHoleConstraints(arrow->Return, hole, inferEnv, candidates, "return");
}

Step Analyzer::inferAnnotationHole(ast::ValueDecl* decl, ast::Ident* hole, int64_t env) {
  if (decl->Value == nullptr || decl->Type == nullptr) {
    emitInferHole(hole, "type");
    return Step::Poisoned();
  }
  int64_t inferEnv = holeInferenceEnv(env);
  std::vector<Index> candidates;
  // The initialiser is the only source of constraints here. Tries inside it are not collected,
  // because their failure leaves through the enclosing function and not through the declared
  // variable.
  auto [st, ok] = constrainHoleFromExpr(decl->Type, decl->Value, hole, inferEnv, candidates);
  if (!ok) return st;
  return finishHoleConstraints(decl->Type, hole, inferEnv, candidates, "type");
}

std::pair<Step, bool> Analyzer::constrainHoleFromExpr(ast::Expr* type, ast::Expr* value, ast::Ident* hole, int64_t env,
                                                      std::vector<Index>& candidates) {
  std::vector<ast::Expr*> leaves;
  valueYieldLeaves(value, leaves);
  for (ast::Expr* leaf : leaves) {
    // Tried before needType because a variant such as `.None` or `.Some(5)` gets its type from an
    // expectation, and the marked environment gives none. When it applies, the leaf as a whole is
    // never typed, even if it yields no candidate.
    BareVariant bv = bareVariantHoleConstraint(type, leaf, hole, env);
    if (bv.applies) {
      if (bv.answer.ok) {
        if (bv.answer.value != 0) candidates.push_back(bv.answer.value);
      } else if (bv.answer.step.status == Status::Blocked) {
        return {bv.answer.step, false};
      }
      continue;
    }
    // Any other leaf is typed on its own and its type is laid over the annotation. A failure other
    // than Blocked just skips the leaf, so the remaining leaves can still fill the hole.
    Answer t = needType(leaf, env);
    if (t.ok) {
      HoleBindings bindings;
      collectHoleBindings(type, t.value, bindings);
      // One annotation may hold several holes, and the map has an entry for each one matched.
      // Looking up by node id picks the one asked for, since they are all spelled `_`.
      if (auto it = bindings.find(hole->NodeID()); it != bindings.end() && it->second != 0) {
        candidates.push_back(it->second);
      }
    } else if (t.step.status == Status::Blocked) {
      return {t.step, false};
    }
  }
  return {Step::Done(), true};
}

Analyzer::BareVariant Analyzer::bareVariantHoleConstraint(ast::Expr* type, ast::Expr* leaf, ast::Ident* hole,
                                                          int64_t env) {
  BareVariant out;
  auto* family = ast::As<ast::CallExpr>(type);
  // Only an annotation written as a call, a type function with its arguments, can be matched by
  // variant name. In every early return `applies` keeps its default, which sends the caller on to
  // type the leaf normally.
  if (family == nullptr) return out;
  std::string_view name;
  std::span<ast::Expr* const> args;
  if (auto* f = ast::As<ast::FieldExpr>(leaf)) {
    name = f->Name;
  } else if (auto* call = ast::As<ast::CallExpr>(leaf)) {
    // Both `.Some(5)` and `Some(5)` supply a name and arguments. An identifier that is not called
    // falls through to the last branch and is typed like any other value.
    if (auto* cf = ast::As<ast::FieldExpr>(call->Callee)) name = cf->Name;
    else if (auto* ci = ast::As<ast::Ident>(call->Callee)) name = ci->Name;
    else return out;
    args = call->Args;
  } else {
    return out;
  }
  auto [variant, params] = returnFamilyVariant(family, name);
  if (variant == nullptr) return out;
  out.applies = true;
  // From here on the leaf is known to be a variant of the family. The value 0 stands until a
  // payload proves to feed the hole, so a variant without payload applies but adds nothing.
  out.answer = Answer::Ok(0);
  for (size_t i = 0; i < variant->Payload.size(); ++i) {
    auto* p = ast::As<ast::Ident>(variant->Payload[i]);
    if (p == nullptr || args.size() <= i) continue;
    // Finds the family parameter this payload names, then checks that the argument written there
    // is the hole itself. With parameters A and B, a variant Left(B) and the annotation F(i32, _),
    // i = 0 gives p = B and j = 1; Args[1] is the hole, so the type of the leaf's args[0] is the
    // answer.
    size_t j = 0;
    while (j < params->size() && (*params)[j]->Name != p->Name) ++j;
    if (j == params->size() || family->Args.size() <= j || family->Args[j] != hole) continue;
    auto single = singleFormErrorArg(type, args[i], hole);
    out.answer = single ? *single : needType(args[i], env);
    return out;
  }
  return out;
}

// A single-form error name is an error value only where an error is
// expected, and the expectation here is the very hole being inferred: in a
// failure position the name stands for its own error type.
std::optional<Answer> Analyzer::singleFormErrorArg(ast::Expr* type, ast::Expr* arg, ast::Ident* hole) {
  auto* id = ast::As<ast::Ident>(arg);
  // An empty optional means "not such a name" and tells the caller to type the argument as usual.
  // A returned failure is different: it is the final answer for this argument, and a blocked one
  // must reach the solver.
  if (id == nullptr) return std::nullopt;
  auto it = ctx_.Symbols.Of.find(id);
  if (it == ctx_.Symbols.Of.end()) return std::nullopt;
  ast::ValueDecl* decl = declForSym(it->second);
  auto* err = decl == nullptr ? nullptr : ast::As<ast::ErrorExpr>(decl->Value);
  if (err == nullptr || !err->Single || !holeAllowsEmptySet(type, hole)) return std::nullopt;
  Step s = resolveEnumDecl(decl, err->Members, 0);
  if (s.status == Status::Solved && s.hasResult) return Answer::Ok(s.result);
  return Answer::Fail(s);
}

std::pair<ast::Variant*, const std::vector<ast::Param*>*> Analyzer::returnFamilyVariant(ast::CallExpr* family,
                                                                                         std::string_view name) {
  auto* arrow = familyArrow(family);
  // The parameter list is returned by pointer into the syntax tree, next to the variant, so the
  // caller can map payload names to argument positions. Both are null when the family is not an
  // enum or has no variant of that name.
  if (arrow == nullptr) return {nullptr, nullptr};
  auto* body = ast::As<ast::EnumExpr>(peekTypeBody(arrow->Body));
  if (body == nullptr) return {nullptr, nullptr};
  for (ast::Variant* v : body->Variants) {
    if (v->Name == name) return {v, &arrow->Params};
  }
  return {nullptr, nullptr};
}

ast::ArrowExpr* Analyzer::familyArrow(ast::CallExpr* family) {
  // The callee must be a plain name bound to a declaration whose value is an arrow with a body. A
  // computed callee gives null, and the callers then fall back to ordinary typing.
  auto* callee = ast::As<ast::Ident>(family->Callee);
  if (callee == nullptr) return nullptr;
  auto it = ctx_.Symbols.Of.find(callee);
  if (it == ctx_.Symbols.Of.end()) return nullptr;
  ast::ValueDecl* decl = declForSym(it->second);
  if (decl == nullptr) return nullptr;
  auto* arrow = ast::As<ast::ArrowExpr>(decl->Value);
  if (arrow == nullptr || arrow->Body == nullptr) return nullptr;
  return arrow;
}

// True when the hole stands for the failure side of Result or Optional, where "no failure at all"
// is a proper answer. A hole that feeds Ok or Some must have a type, so it gives false.
bool Analyzer::holeAllowsEmptySet(ast::Expr* type, ast::Ident* hole) {
  // The first call, in walk order, that takes the hole itself as an argument.
  struct V : visitor::Visitor {
    ast::Ident* hole;
    ast::CallExpr* found = nullptr;
    bool Pre(ast::Node* n) override {
      // Once the call is found, the remaining siblings are pruned too, so a later match cannot
      // replace the first.
      if (found != nullptr) return false;
      if (auto* c = ast::As<ast::CallExpr>(n)) {
        for (ast::Expr* a : c->Args) {
          // Compared by node identity, not by name, because another `_` may stand in the same
          // type. The hole must be a direct argument; one wrapped in a further type does not match
          // this call.
          if (a == hole) {
            found = c;
            return false;
          }
        }
      }
      return true;
    }
    void Post(ast::Node*) override {}
  } v;
  v.hole = hole;
  visitor::Walk(v, type);
  if (v.found == nullptr || !ast::Is<ast::Ident>(v.found->Callee)) return false;
  auto it = ctx_.Symbols.Of.find(ast::Cast<ast::Ident>(v.found->Callee));
  if (it == ctx_.Symbols.Of.end()) return false;
  ast::ValueDecl* decl = declForSym(it->second);
  if (decl == nullptr || (decl != ctx_.WellKnown.Result && decl != ctx_.WellKnown.Optional)) return false;
  auto* arrow = ast::As<ast::ArrowExpr>(decl->Value);
  if (arrow == nullptr || arrow->Body == nullptr) return false;
  auto* body = ast::As<ast::EnumExpr>(peekTypeBody(arrow->Body));
  if (body == nullptr) return false;
  // The search needs no bound: `found` was chosen because the hole is among its arguments. The
  // position can still exceed the declared parameters, which is why it is checked next.
  size_t pos = 0;
  while (v.found->Args[pos] != hole) ++pos;
  if (pos >= arrow->Params.size()) return false;
  const std::string& param = arrow->Params[pos]->Name;
  // Stays false when no payload names the parameter, so an unused parameter does not accept the
  // empty set. A single use in Ok or Some settles the answer as false, whatever the other variants
  // do.
  bool failureUses = false;
  for (ast::Variant* var : body->Variants) {
    bool uses = false;
    for (ast::Type* p : var->Payload) {
      if (auto* id = ast::As<ast::Ident>(p); id != nullptr && id->Name == param) uses = true;
    }
    if (!uses) continue;
    if (var->Name == "Ok" || var->Name == "Some") return false;
    failureUses = true;
  }
  return failureUses;
}

Answer Analyzer::propagateHoleConstraint(ast::Expr* type, ast::CatchExpr* t, ast::Ident* hole, int64_t env) {
  // A propagated failure says nothing about a hole on the success side. Leaving here also avoids
  // typing the subject, which could block the inference for no gain.
  if (!holeAllowsEmptySet(type, hole)) return Answer::Ok(0);
  Answer s = needType(t->Subject, env);
  if (!s.ok) return s;
  // The failure payload is read out of the subject's type, so that type's content has to be
  // resolved first. If it is not, the step is passed on as a failure and the caller returns it
  // when it is blocked.
  auto [cs, done] = needContent(s.value);
  if (!done) return Answer::Fail(cs);
  return Answer::Ok(FailurePayload(&ctx_, s.value));
}

// Walks the type expression and the resolved type in step and records what stands opposite each
// `_`. For a pointer to a tuple (_, i32) against a pointer to (bool, i32), it descends through the
// pointer, pairs the elements and binds the hole to bool. Where the shapes differ, that branch
// binds nothing and reports no error.
void Analyzer::collectHoleBindings(ast::Node* node, Index t, absl::flat_hash_map<ast::NodeID, Index>& out) {
  if (node == nullptr || t == 0) return;
  const intern::Pool& pool = ctx_.Pool;
  // This reference lives across the recursive calls, which is allowed only because nothing on this
  // path interns. Adding an intern here would require a copy, as in mergePair.
  const intern::Value& v = pool.Get(t);
  if (auto* id = ast::As<ast::Ident>(node)) {
    if (id->Name == "_") out[id->NodeID()] = t;
  } else if (auto* p = ast::As<ast::PointerType>(node)) {
    if (auto* pt = std::get_if<intern::PointerType>(&v)) collectHoleBindings(p->Element, pt->Elem, out);
  } else if (auto* c = ast::As<ast::CPointerType>(node)) {
    if (auto* ct = std::get_if<intern::CPointerType>(&v)) collectHoleBindings(c->Element, ct->Elem, out);
  } else if (auto* a = ast::As<ast::ArrayType>(node)) {
    if (auto* at = std::get_if<intern::ArrayType>(&v)) collectHoleBindings(a->Element, at->Elem, out);
  } else if (auto* tu = ast::As<ast::TupleType>(node)) {
    if (auto* tt = std::get_if<intern::TupleType>(&v)) {
      std::vector<Index> elems(pool.SeqGet(tt->Elems).begin(), pool.SeqGet(tt->Elems).end());
      for (size_t i = 0; i < tu->Elems.size() && i < elems.size(); ++i) collectHoleBindings(tu->Elems[i], elems[i], out);
    }
  } else if (auto* call = ast::As<ast::CallExpr>(node)) {
    const intern::OriginKey* origin = nullptr;
    if (auto* st = std::get_if<intern::StructType>(&v)) origin = &st->Origin;
    else if (auto* et = std::get_if<intern::EnumType>(&v)) origin = &et->Origin;
    // Only an instance of a type function remembers the arguments it was made with; these are
    // paired by position with those written in the annotation. A struct or enum with another
    // origin has none to compare.
    if (origin == nullptr || origin->Mode != intern::OriginMode::Instance) return;
    std::vector<Index> args(pool.SeqGet(origin->Args).begin(), pool.SeqGet(origin->Args).end());
    for (size_t i = 0; i < call->Args.size() && i < args.size(); ++i) collectHoleBindings(call->Args[i], args[i], out);
  }
}

Step Analyzer::finishHoleConstraints(ast::Expr* type, ast::Ident* hole, int64_t env, const std::vector<Index>& candidates,
                                     std::string_view context) {
  (void)env;
  // The order of these tests is the rule: any evidence wins, then a failure position with none
  // becomes the empty union, and only then is the hole reported. A function that returns only
  // successes and propagates nothing thus gets an empty error type.
  if (!candidates.empty()) return finish(mergeToMinimalUnion(candidates));
  if (holeAllowsEmptySet(type, hole)) return finish(intern::EmptyUnion(ctx_.Pool));
  emitInferHole(hole, context);
  return Step::Poisoned();
}

// ---- Minimal unions ----

Index Analyzer::mergeToMinimalUnion(const std::vector<Index>& types) {
  if (types.empty()) return 0;
  // A left fold: each type is merged into the result so far. For i32, bool, i32 the steps give
  // i32, then the union of i32 and bool, then the same union again, because unionOf drops the
  // repeated member.
  Index acc = types[0];
  for (size_t i = 1; i < types.size(); ++i) acc = mergePair(acc, types[i]);
  return acc;
}

Index Analyzer::mergePair(Index a, Index b) {
  // Index 0 is "no type" and acts as the neutral element. Equal indices end the recursion early,
  // which keeps identical parts from becoming unions.
  if (a == 0) return b;
  if (b == 0 || a == b) return a;
  intern::Pool& pool = ctx_.Pool;
  // Copies: merging interns, and the pool may grow under a reference.
  intern::Value av = pool.Get(a);
  intern::Value bv = pool.Get(b);
  // Both values must be of the same kind before their parts are compared; this also guarantees
  // that the std::get calls on `bv` below cannot throw. Any branch that does not return falls
  // through to the union at the end.
  if (av.index() == bv.index()) {
    if (auto* x = std::get_if<intern::ArrayType>(&av)) {
      const auto& y = std::get<intern::ArrayType>(bv);
      // Length is part of the array type, so only equal lengths merge: [3]i32 and [3]bool become
      // an array of 3 whose element is the union of i32 and bool, while [3]i32 and [4]i32 stay two
      // union members.
      if (x->Len == y.Len && x->LenExpr == y.LenExpr) {
        return pool.Intern(intern::ArrayType{x->Len, mergePair(x->Elem, y.Elem), x->LenExpr});
      }
    } else if (auto* x = std::get_if<intern::PointerType>(&av)) {
      const auto& y = std::get<intern::PointerType>(bv);
      if (x->Const == y.Const) return pool.Intern(intern::PointerType{mergePair(x->Elem, y.Elem), x->Const});
    } else if (auto* x = std::get_if<intern::ArrayPointerType>(&av)) {
      const auto& y = std::get<intern::ArrayPointerType>(bv);
      return pool.Intern(intern::ArrayPointerType{mergePair(x->Elem, y.Elem), x->Const});
    } else if (auto* x = std::get_if<intern::CPointerType>(&av)) {
      return pool.Intern(intern::CPointerType{mergePair(x->Elem, std::get<intern::CPointerType>(bv).Elem)});
    } else if (std::holds_alternative<intern::StructType>(av)) {
      if (auto m = mergeGenericStruct(a, b)) return *m;
    } else if (std::holds_alternative<intern::EnumType>(av)) {
      if (auto m = mergeGenericEnum(a, b)) return *m;
    } else if (auto* x = std::get_if<intern::TupleType>(&av)) {
      // The elements are copied out before the loop, since mergePair interns and the pool's
      // sequences may move. Tuples (i32, bool) and (i32, u8) merge to one tuple whose second
      // element is the union; different sizes give a union of the two tuples.
      std::vector<Index> xs(pool.SeqGet(x->Elems).begin(), pool.SeqGet(x->Elems).end());
      std::vector<Index> ys(pool.SeqGet(std::get<intern::TupleType>(bv).Elems).begin(),
                            pool.SeqGet(std::get<intern::TupleType>(bv).Elems).end());
      if (xs.size() == ys.size()) {
        for (size_t i = 0; i < xs.size(); ++i) xs[i] = mergePair(xs[i], ys[i]);
        return pool.Intern(intern::TupleType{pool.SeqIntern(xs)});
      }
    }
  }
  return unionOf(a, b);
}

namespace {
// Two instances of one type function at one site, with as many arguments:
// the pairwise merge of their arguments, else none.
std::optional<std::vector<Index>> mergeArgs(Analyzer& an, const intern::Pool& pool, const intern::OriginKey& x,
                                            const intern::OriginKey& y) {
  if (x.Mode != intern::OriginMode::Instance || y.Mode != intern::OriginMode::Instance) return std::nullopt;
  // Callee and site must both agree; otherwise the two types merely look alike and have to remain
  // separate union members.
  if (x.Callee != y.Callee || x.Site != y.Site) return std::nullopt;
  std::vector<Index> xs(pool.SeqGet(x.Args).begin(), pool.SeqGet(x.Args).end());
  std::vector<Index> ys(pool.SeqGet(y.Args).begin(), pool.SeqGet(y.Args).end());
  if (xs.size() != ys.size()) return std::nullopt;
  for (size_t i = 0; i < xs.size(); ++i) xs[i] = an.mergePair(xs[i], ys[i]);
  return xs;
}
}  // namespace

std::optional<Index> Analyzer::mergeGenericStruct(Index a, Index b) {
  // Taken by value because the merging below interns, and because `x` is then edited in place to
  // become the result.
  intern::StructType x = std::get<intern::StructType>(ctx_.Pool.Get(a));
  intern::StructType y = std::get<intern::StructType>(ctx_.Pool.Get(b));
  if (x.Fields.size() != y.Fields.size()) return std::nullopt;
  auto args = mergeArgs(*this, ctx_.Pool, x.Origin, y.Origin);
  if (!args) return std::nullopt;
  for (size_t i = 0; i < x.Fields.size(); ++i) x.Fields[i].Type = mergePair(x.Fields[i].Type, y.Fields[i].Type);
  // The new arguments must be stored together with the merged fields. With the old ones the result
  // would carry the identity of `a`, and the intern could hand back `a` itself.
  x.Origin.Args = ctx_.Pool.SeqIntern(*args);
  return internMerged(intern::Value(std::move(x)));
}

std::optional<Index> Analyzer::mergeGenericEnum(Index a, Index b) {
  intern::EnumType x = std::get<intern::EnumType>(ctx_.Pool.Get(a));
  intern::EnumType y = std::get<intern::EnumType>(ctx_.Pool.Get(b));
  if (x.Variants.size() != y.Variants.size()) return std::nullopt;
  // All names and payload sizes are compared before anything is merged, so a mismatch returns
  // without interning, and the payload loop further down can index both enums with the same i and
  // k.
  for (size_t i = 0; i < x.Variants.size(); ++i) {
    if (x.Variants[i].Name != y.Variants[i].Name || x.Variants[i].Payload.size() != y.Variants[i].Payload.size()) {
      return std::nullopt;
    }
  }
  auto args = mergeArgs(*this, ctx_.Pool, x.Origin, y.Origin);
  if (!args) return std::nullopt;
  for (size_t i = 0; i < x.Variants.size(); ++i) {
    auto& p = x.Variants[i].Payload;
    for (size_t k = 0; k < p.size(); ++k) p[k] = mergePair(p[k], y.Variants[i].Payload[k]);
  }
  x.Origin.Args = ctx_.Pool.SeqIntern(*args);
  return internMerged(intern::Value(std::move(x)));
}

Index Analyzer::internMerged(intern::Value merged) {
  // An instance is identified by its origin: when the merged instance is
  // known already (written somewhere), that entry is the answer and its
  // content query fills it; a new one carries the merged members.
  return ctx_.Pool.Intern(std::move(merged));
}

Index Analyzer::unionOf(Index a, Index b) {
  const intern::Pool& pool = ctx_.Pool;
  std::vector<Index> members;
  // Keeps members unique while the vector keeps their order: those of `a` first, then the new ones
  // of `b`. A union passed in is replaced by its members, so unions do not nest.
  absl::flat_hash_set<Index> taken;
  auto add = [&](Index t) {
    if (auto* u = pool.GetIf<intern::UnionType>(t)) {
      for (Index m : pool.SeqGet(u->Members)) {
        if (taken.insert(m).second) members.push_back(m);
      }
    } else if (taken.insert(t).second) {
      members.push_back(t);
    }
  };
  add(a);
  add(b);
  if (members.empty()) return a;  // two empty sets
  // A lone member is returned as itself and not as a union of one, for example when an empty union
  // meets i32. The same type therefore keeps one index, which the equality test in mergePair
  // relies on.
  if (members.size() == 1) return members[0];
  return ctx_.Pool.Intern(intern::UnionType{ctx_.Pool.SeqIntern(members)});
}

}  // namespace ryn::transform::solver
