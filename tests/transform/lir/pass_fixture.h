// A function under construction over a fresh pool, for the tests of the
// LIR passes: constants, operators, reads of slots and calls, and the fold
// of one returned value.
#pragma once

#include <string>
#include <variant>

#include "transform/lir/passes/passes.h"

namespace ryn::transform::lir::passes {

// One function `return <expr>` over a fresh pool, folded with a word of
// `word` bytes.
struct Folding {
  intern::Pool pool;
  Arena arena;
  Fn fn;
  uint32_t word = 8;

  Index prim(intern::PrimKind k) { return pool.Intern(intern::PrimitiveType{k, ""}); }
  Const* lit(intern::PrimKind k, std::string text) {
    Index t = prim(k);
    auto* c = arena.New<Const>({t, 7});
    c->Value = pool.Intern(intern::IntValue{t, std::move(text)});
    return c;
  }
  Node* bin(OpKind op, Index type, Node* l, Node* r) {
    auto* b = arena.New<BinOp>({type, 0});
    b->Op = op;
    b->L = l;
    b->R = r;
    return b;
  }
  Get* get(intern::PrimKind k, SlotID slot) {
    auto* g = arena.New<Get>({prim(k), 0});
    g->Slot = slot;
    return g;
  }
  Call* call(intern::PrimKind k) {
    auto* c = arena.New<Call>({prim(k), 0});
    c->Target = "f";
    return c;
  }
  // The returned value after folding.
  Node* fold(Node* value) {
    auto* ret = arena.New<Return>();
    ret->Value = value;
    fn.Body = arena.New<Block>();
    fn.Body->Stmts = {ret};
    Env env{pool, arena, word};
    FoldConstants(env, fn);
    return fn.Body->Stmts[0]->As<Return>()->Value;
  }
  // The folded value as text: the literal of an integer constant, true or
  // false, or the kind of what was left.
  std::string folded(Node* value) {
    Node* out = fold(value);
    auto* c = out->As<Const>();
    if (c == nullptr) return std::string(KindName(out->Kind));
    const intern::Value& v = pool.Get(c->Value);
    if (auto* b = std::get_if<intern::BoolValue>(&v)) return b->V ? "true" : "false";
    return std::get<intern::IntValue>(v).Lit;
  }
};

}  // namespace ryn::transform::lir::passes
