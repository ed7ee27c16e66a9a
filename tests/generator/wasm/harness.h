// The harness of the WebAssembly generator's tests: LIR built by hand over
// one pool, and the five checks every generated module must pass (run in
// our runtime; wasm-validate; its text re-assembled by wat2wasm and
// validated; both binaries under node's WASI with the same status and
// reports; wasm2wat of both equal up to the grouping of locals).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "generator/wasm/wasm.h"
#include "transform/intern/pool.h"
#include "transform/lir/lir.h"

namespace ryn::generator::wasm {

using Program = transform::lir::Module;

// A function of a hand-built program, reported at `span` in file `file`
// (an index into the program's files, -1 for none).
inline transform::lir::Function Task(std::string name, const transform::lir::Fn* fn, token::Span span = {},
                                     int32_t file = -1) {
  transform::lir::Function f;
  f.Name = std::move(name);
  f.Body = fn;
  f.Span = span;
  f.File = file;
  return f;
}

}  // namespace ryn::generator::wasm

namespace ryn::generator::wasm::testing {

namespace intern = transform::intern;
namespace lir = transform::lir;
using intern::Index;
using intern::PrimKind;

// Builds LIR functions over one pool.
struct Builder {
  intern::Pool pool;
  lir::Arena arena;
  std::vector<std::unique_ptr<lir::Fn>> fns;

  Index Prim(PrimKind kind) { return pool.Intern(intern::PrimitiveType{kind, ""}); }
  Index Unit() { return pool.Intern(intern::TupleType{pool.SeqIntern({})}); }
  Index Str() { return pool.Intern(intern::ArrayPointerType{Prim(PrimKind::U8), true}); }

  lir::Node* Int(Index type, std::string lit) {
    auto* c = arena.New<lir::Const>({type, 0});
    c->Value = pool.Intern(intern::IntValue{type, std::move(lit)});
    return c;
  }
  lir::Node* Float(Index type, std::string lit) {
    auto* c = arena.New<lir::Const>({type, 0});
    c->Value = pool.Intern(intern::FloatValue{type, std::move(lit)});
    return c;
  }
  lir::Node* Text(std::string text) {
    auto* c = arena.New<lir::Const>({Str(), 0});
    c->Value = pool.Intern(intern::StringValue{std::move(text)});
    return c;
  }
  lir::Node* Get(Index type, lir::SlotID slot) {
    auto* g = arena.New<lir::Get>({type, 0});
    g->Slot = slot;
    return g;
  }
  lir::Node* Bin(lir::OpKind op, Index type, lir::Node* l, lir::Node* r) {
    auto* b = arena.New<lir::BinOp>({type, 0});
    b->Op = op;
    b->L = l;
    b->R = r;
    return b;
  }
  lir::Node* Cast(Index type, lir::Node* operand) {
    auto* c = arena.New<lir::Cast>({type, 0});
    c->Operand = operand;
    return c;
  }
  lir::Node* Let(lir::SlotID slot, lir::Node* init) {
    auto* l = arena.New<lir::Let>({Unit(), 0});
    l->Slot = slot;
    l->Init = init;
    return l;
  }
  lir::Node* Set(lir::SlotID slot, lir::Node* value) {
    auto* s = arena.New<lir::Set>({Unit(), 0});
    s->Slot = slot;
    s->Value = value;
    return s;
  }
  lir::Node* Ret(lir::Node* value) {
    auto* r = arena.New<lir::Return>({Unit(), 0});
    r->Value = value;
    return r;
  }
  lir::Block* Block(lir::LabelID label, std::vector<lir::Node*> stmts, Index type = 0) {
    auto* b = arena.New<lir::Block>({type ? type : Unit(), 0});
    b->Label = label;
    b->Stmts = std::move(stmts);
    return b;
  }
  lir::Node* Loop(lir::LabelID label, lir::Node* body) {
    auto* l = arena.New<lir::Loop>({Unit(), 0});
    l->Label = label;
    l->Body = body;
    return l;
  }
  lir::Node* Br(lir::LabelID label) {
    auto* b = arena.New<lir::Br>({Unit(), 0});
    b->Label = label;
    return b;
  }
  lir::Node* BrIf(lir::LabelID label, lir::Node* cond) {
    auto* b = arena.New<lir::BrIf>({Unit(), 0});
    b->Label = label;
    b->Cond = cond;
    return b;
  }
  lir::Node* If(Index type, lir::Node* cond, lir::Node* then, lir::Node* otherwise) {
    auto* i = arena.New<lir::If>({type ? type : Unit(), 0});
    i->Cond = cond;
    i->Then = then;
    i->Else = otherwise;
    return i;
  }
  lir::Node* Call(Index type, std::string target, std::vector<lir::Node*> args) {
    auto* c = arena.New<lir::Call>({type, 0});
    c->Target = std::move(target);
    c->Args = std::move(args);
    return c;
  }
  lir::Node* Variant(Index type, int64_t tag, std::vector<lir::Node*> payload) {
    auto* v = arena.New<lir::MakeVariant>({type, 0});
    v->TagIdx = tag;
    v->Payload = std::move(payload);
    return v;
  }
  // Result(u8, E): Ok(u8) is variant 0, Err(E) variant 1.
  Index Result(Index error) {
    intern::EnumType e;
    e.Variants = {{"Ok", {Prim(PrimKind::U8)}}, {"Err", {error}}};
    return pool.Intern(e);
  }

  lir::Fn* Fn(std::string name, std::vector<lir::SlotInfo> slots, size_t params, Index result,
              std::vector<lir::Node*> body) {
    auto fn = std::make_unique<lir::Fn>();
    fn->Name = std::move(name);
    fn->Slots = std::move(slots);
    for (size_t i = 0; i < params; i++) fn->Params.push_back(static_cast<lir::SlotID>(i));
    fn->Result = result;
    fn->Body = Block(0, std::move(body));
    fns.push_back(std::move(fn));
    return fns.back().get();
  }

  Program Prog(Index errorType = 0, std::string errmsg = "", Index errmsgType = 0) {
    Program p;
    p.Pool = &pool;
    for (const auto& fn : fns) {
      EXPECT_EQ(lir::Verify(*fn), std::vector<std::string>{}) << fn->Name;
      p.Functions.push_back(Task(fn->Name, fn.get()));
    }
    p.ErrorType = errorType;
    if (!errmsg.empty()) p.ErrorReports[errmsgType ? errmsgType : errorType].ErrMsg = errmsg;
    return p;
  }
};

struct Expect {
  int status = 0;
  std::string stderrText{};
  std::string stdoutText{};
};

// Runs the five checks; a missing outside tool skips the test visibly.
void Check(const Program& program, const Expect& want);
// The same checks on a module made elsewhere: its binary, its text, and the
// binary of a second build of the same program.
void CheckModule(const std::string& binary, const std::string& text, const std::string& again,
                 const Expect& want);

}  // namespace ryn::generator::wasm::testing
