// Instruction selection of single functions: the frame's shape (prologue,
// patched frame size, temporaries below the slot homes, the epilogue
// emitted once), the C entry's argv capture and exit status, calls with stack
// arguments, and the panics a program's functions raise themselves.
#include <gtest/gtest.h>

#include <algorithm>

#include "generator/x64/callsites.h"
#include "generator/x64/isel.h"
#include "generator/x64/listing.h"
#include "transform/intern/pool.h"
#include "transform/lir/lir.h"
#include "transform/lir/module.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace ryn::generator::x64 {
namespace {

namespace lir = transform::lir;
namespace intern = transform::intern;
using K = MachOpKind;

std::vector<std::string> Text(const std::vector<MachInst>& insts) {
  std::vector<std::string> out;
  for (const MachInst& m : insts) out.push_back(FormatMach(m));
  return out;
}

struct Fixture {
  intern::Pool pool;
  lir::Arena arena;
  lir::Fn fn;
  StringPool strs;

  intern::Index prim(intern::PrimKind k) { return pool.Intern(intern::PrimitiveType{k, ""}); }
  lir::Get* get(intern::Index t, lir::SlotID s) {
    auto* g = arena.New<lir::Get>({t, 0});
    g->Slot = s;
    return g;
  }
  lir::Const* lit(intern::Index t, const char* v) {
    auto* c = arena.New<lir::Const>({t, 0});
    c->Value = pool.Intern(intern::IntValue{t, v});
    return c;
  }
  lir::BinOp* bin(lir::OpKind op, intern::Index t, lir::Node* l, lir::Node* r) {
    auto* b = arena.New<lir::BinOp>({t, 0});
    b->Op = op;
    b->L = l;
    b->R = r;
    return b;
  }

  std::vector<MachInst> select(SelectOptions options = {}) {
    auto got = SelectFn(pool, fn, strs, options);
    EXPECT_TRUE(got) << got.error().Text();
    return got ? *got : std::vector<MachInst>{};
  }
};

TEST(Select, EmptyFrameIsPushMovLeaveRet) {
  Fixture f;
  f.fn.Name = "f";
  f.fn.Body = f.arena.New<lir::Block>();
  EXPECT_EQ(Text(f.select()),
            (std::vector<std::string>{"push rbp", "mov rbp, rsp", "leave", "ret"}));
}

TEST(Select, TemporariesLieBelowTheSlotHomesAndTheFrameIsPatched) {
  Fixture f;
  intern::Index i64 = f.prim(intern::PrimKind::I64);
  f.fn.Name = "f";
  f.fn.Result = i64;
  f.fn.Slots = {{"a", i64}, {"b", i64}, {"c", i64}};  // homes at 16, 24, 32: no home takes [rbp-8]
  auto* body = f.arena.New<lir::Block>();
  // a / b takes no temporary; a switch keeps its subject in one.
  auto* get = f.arena.New<lir::Get>({i64, 0});
  get->Slot = 2;
  auto* sw = f.arena.New<lir::Switch>();
  sw->Subject = get;
  body->Stmts.push_back(sw);
  f.fn.Body = body;
  std::vector<MachInst> insts = f.select();
  ASSERT_GE(insts.size(), 4u);
  // The deepest home is at 32, so the temporaries start there and the
  // first one lies at [rbp-40]; the frame is 48.
  EXPECT_EQ(FormatMach(insts[2]), "sub rsp, 48");
  bool subjectStored = false;
  for (const MachInst& m : insts) {
    if (m.Kind == K::Store && m.StackOff == 40) subjectStored = true;
    EXPECT_FALSE(m.Kind == K::Store && m.StackOff > 32 && m.StackOff < 40) << FormatMach(m);
  }
  EXPECT_TRUE(subjectStored);
}

// main is an ordinary function that its own calls may enter again: the
// process is set up once, by the C entry that calls it.
TEST(Select, TheEntrySetsUpOnceAndMainIsAnOrdinaryFunction) {
  Fixture f;
  f.fn.Name = "main";
  auto* body = f.arena.New<lir::Block>();
  body->Stmts.push_back(f.arena.New<lir::Return>());
  f.fn.Body = body;
  // The return's epilogue is the only one, and main captures nothing.
  EXPECT_EQ(Text(f.select()), (std::vector<std::string>{"push rbp", "mov rbp, rsp", "leave", "ret"}));

  auto entry = SelectEntry(f.pool, f.fn, f.strs, {.Main = true});
  ASSERT_TRUE(entry) << entry.error().Text();
  std::vector<std::string> text = Text(*entry);
  ASSERT_GE(text.size(), 10u);
  EXPECT_EQ(text[2], "lea rax, [rip+__argc]");
  EXPECT_EQ(text[4], "lea rax, [rip+__argv]");
  // A main without a result exits 0.
  EXPECT_EQ(std::vector<std::string>(text.end() - 4, text.end()),
            (std::vector<std::string>{"call ryn.main", "mov eax, 0", "leave", "ret"}));

  // A panic that leaves straight for the entry skips main's own exit, so
  // the entry keeps the C caller's callee-saved registers itself.
  CallSiteTable sites;
  sites.PanicsLeaveForMain = true;
  entry = SelectEntry(f.pool, f.fn, f.strs, {.Main = true, .Lean = true, .Sites = &sites});
  ASSERT_TRUE(entry) << entry.error().Text();
  text = Text(*entry);
  auto saves = std::find(text.begin(), text.end(), "push rbx");
  ASSERT_NE(saves, text.end());
  EXPECT_EQ(std::vector<std::string>(saves, saves + 5),
            (std::vector<std::string>{"push rbx", "push r12", "push r13", "push r14", "push r15"}));
  EXPECT_EQ(std::vector<std::string>(text.end() - 7, text.end()),
            (std::vector<std::string>{"pop r15", "pop r14", "pop r13", "pop r12", "pop rbx", "pop rbp", "ret"}));
}

TEST(Select, NarrowArithmeticWrapsToItsWidth) {
  Fixture f;
  intern::Index u8 = f.prim(intern::PrimKind::U8);
  f.fn.Name = "f";
  f.fn.Result = u8;
  f.fn.Slots = {{"x", u8}};
  f.fn.Params = {0};
  auto* body = f.arena.New<lir::Block>();
  auto* get = f.arena.New<lir::Get>({u8, 0});
  auto* one = f.arena.New<lir::Get>({u8, 0});
  auto* add = f.arena.New<lir::BinOp>({u8, 0});
  add->Op = lir::OpKind::Add;
  add->L = get;
  add->R = one;
  auto* ret = f.arena.New<lir::Return>();
  ret->Value = add;
  body->Stmts.push_back(ret);
  f.fn.Body = body;
  std::vector<std::string> text = Text(f.select());
  auto add_at = std::find(text.begin(), text.end(), "add rax, rcx");
  ASSERT_NE(add_at, text.end());
  EXPECT_EQ(*(add_at + 1), "movzx rax, al");
}

TEST(Select, AFrameTooLargeFailsInsteadOfWrapping) {
  Fixture f;
  intern::Index u8 = f.prim(intern::PrimKind::U8);
  intern::Index big = f.pool.Intern(intern::ArrayType{3000000000, u8, nullptr});
  f.fn.Name = "f";
  f.fn.Slots = {{"a", big}};
  f.fn.Body = f.arena.New<lir::Block>();
  auto got = SelectFn(f.pool, f.fn, f.strs, {});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "a frame larger than 256 MiB");
}

// The seventh integer argument travels in the outgoing area at the bottom
// of the frame: nothing is pushed, so the stack stays aligned at the call;
// the callee reads it above its return address.
TEST(Select, SeventhArgumentGoesToTheFrameBottomWithoutPushes) {
  Fixture f;
  intern::Index i64 = f.prim(intern::PrimKind::I64);
  f.fn.Name = "f";
  for (int i = 0; i < 7; i++) {
    f.fn.Slots.push_back({"p" + std::to_string(i), i64});
    f.fn.Params.push_back(i);
  }
  auto* body = f.arena.New<lir::Block>();
  auto* call = f.arena.New<lir::Call>({i64, 0});
  call->Target = "g";
  for (int i = 0; i < 7; i++) {
    auto* get = f.arena.New<lir::Get>({i64, 0});
    get->Slot = 6 - i;
    auto* one = f.arena.New<lir::Const>({i64, 0});
    one->Value = f.pool.Intern(intern::IntValue{i64, "1"});
    auto* sum = f.arena.New<lir::BinOp>({i64, 0});
    sum->Op = lir::OpKind::Add;
    sum->L = get;
    sum->R = one;
    call->Args.push_back(sum);
  }
  auto* ret = f.arena.New<lir::Return>();
  ret->Value = call;
  body->Stmts.push_back(ret);
  f.fn.Body = body;
  std::vector<std::string> text = Text(f.select());
  EXPECT_EQ(std::count(text.begin(), text.end(), "push rbp"), 1);
  EXPECT_EQ(std::count_if(text.begin(), text.end(), [](const std::string& t) { return t.starts_with("push"); }), 1);
  auto callAt = std::find(text.begin(), text.end(), "call g");
  ASSERT_NE(callAt, text.end());
  EXPECT_NE(std::find(text.begin(), callAt, "mov [rsp], rax"), callAt);
  EXPECT_NE(std::find(text.begin(), text.end(), "mov rax, [rbp+16]"), text.end());
  EXPECT_EQ(text[2].rfind("sub rsp, ", 0), 0u);
}

// With the program's panic machinery a function checks, before reserving
// its frame, that the frame fits above the stack limit, and a divisor for
// zero; both raise through the module's panic function and leave with
// zeros, after the body. The overflow's exit runs without the frame (it
// stores nothing below RBP), so a frame larger than the stack left panics
// on the stack the caller had.
TEST(Select, StackLimitAndZeroDivisorRaisePanics) {
  Fixture f;
  intern::Index i32 = f.prim(intern::PrimKind::I32);
  lir::Module program;
  program.Pool = &f.pool;
  program.UsesPanics = program.UsesFrames = true;
  f.fn.Name = "f";
  f.fn.Result = i32;
  f.fn.Slots = {{"a", i32}, {"b", i32}};
  f.fn.Params = {0, 1};
  auto* body = f.arena.New<lir::Block>();
  auto* a = f.arena.New<lir::Get>({i32, 0});
  auto* b = f.arena.New<lir::Get>({i32, 0});
  b->Slot = 1;
  auto* div = f.arena.New<lir::BinOp>({i32, 0});
  div->Op = lir::OpKind::Div;
  div->L = a;
  div->R = b;
  auto* ret = f.arena.New<lir::Return>();
  ret->Value = div;
  body->Stmts.push_back(ret);
  f.fn.Body = body;
  std::vector<std::string> text = Text(f.select({.Program = &program}));
  ASSERT_GE(text.size(), 8u);
  ASSERT_EQ(text[7].rfind("sub rsp, ", 0), 0u);
  std::string frame = text[7].substr(9);
  EXPECT_EQ(text[2], "lea r10, [rbp-" + frame + "]");
  EXPECT_EQ(text[3], "lea r11, [rip+stack.limit]");
  EXPECT_EQ(text[5], "cmp r10, r11");
  ASSERT_EQ(text[6].rfind("jb ", 0), 0u);
  std::string overflow = text[6].substr(3) + ":";
  auto exit = std::find(text.begin(), text.end(), overflow);
  ASSERT_NE(exit, text.end());
  auto leave = std::find(exit, text.end(), "leave");
  ASSERT_NE(leave, text.end());
  EXPECT_EQ(std::find(exit, leave, "call panic.begin") == leave, false);
  for (auto it = exit; it != leave; ++it) EXPECT_EQ(it->find("[rbp-"), std::string::npos) << *it;
  auto testAt = std::find(text.begin(), text.end(), "test rcx, rcx");
  ASSERT_NE(testAt, text.end());
  EXPECT_EQ((testAt + 1)->rfind("je ", 0), 0u);
  // The raises come after the function's own return.
  auto firstRet = std::find(text.begin(), text.end(), "ret");
  EXPECT_EQ(std::count(firstRet, text.end(), "call panic.begin"), 2);
  EXPECT_EQ(f.strs.Order(), (std::vector<std::string>{"stack overflow", "integer divide by zero"}));
}

// Lean selection of `fn step(r: Rec, n: i64) Rec { return Rec{ a: r.b, ...,
// f: r.a + n } }` over six i64 fields moves no more bytes than the literal
// needs: the parameter is read in the caller's copy and the literal is
// built in the caller's buffer. Without it, the parameter is copied into
// its home and the literal copied out of a temporary.
TEST(Select, LeanStructParameterAndResultTakeNoCopies) {
  Fixture f;
  intern::Index i64 = f.prim(intern::PrimKind::I64);
  std::vector<intern::FieldEntry> fields;
  for (const char* n : {"a", "b", "c", "d", "e", "f"}) fields.push_back({n, true, i64});
  intern::Index rec = f.pool.Intern(intern::StructType{{intern::OriginMode::Structural}, fields});
  f.fn.Name = "step";
  f.fn.Result = rec;
  f.fn.Slots = {{"r", rec}, {"n", i64}};
  f.fn.Params = {0, 1};
  auto get = [&](lir::SlotID s, intern::Index t) {
    auto* g = f.arena.New<lir::Get>({t, 0});
    g->Slot = s;
    return g;
  };
  auto fieldOf = [&](int64_t k) {
    auto* g = f.arena.New<lir::FieldGet>({i64, 0});
    g->Subject = get(0, rec);
    g->Field = k;
    return g;
  };
  auto* lit = f.arena.New<lir::MakeStruct>({rec, 0});
  for (int64_t k = 1; k < 6; k++) lit->Fields.push_back(fieldOf(k));
  auto* sum = f.arena.New<lir::BinOp>({i64, 0});
  sum->Op = lir::OpKind::Add;
  sum->L = fieldOf(0);
  sum->R = get(1, i64);
  lit->Fields.push_back(sum);
  auto* ret = f.arena.New<lir::Return>({rec, 0});
  ret->Value = lit;
  f.fn.Body = f.arena.New<lir::Block>();
  f.fn.Body->Stmts.push_back(ret);
  // Loads and stores of whole words through a base other than RBP.
  auto moved = [](const std::vector<MachInst>& insts) {
    int loads = 0, stores = 0;
    for (const MachInst& m : insts) {
      if (m.StackOff != 0 || m.Width != 8) continue;
      if (m.Kind == K::Load && m.SrcReg != RBP) loads++;
      if (m.Kind == K::Store && m.DstReg != RBP) stores++;
    }
    return std::pair{loads, stores};
  };
  EXPECT_EQ(moved(f.select({.RegPlace = true, .Lean = true})), (std::pair{6, 6}));
  auto [loads, stores] = moved(f.select({.RegPlace = true}));
  EXPECT_GE(loads, 12);
  EXPECT_GE(stores, 6);
}

// `fn f(n: i64) i64 { if n < 2 { return n }; return n + callee(n - 1) }`
void BuildEarlyExitFn(Fixture& f, const char* callee) {
  intern::Index i64 = f.prim(intern::PrimKind::I64);
  intern::Index boolean = f.prim(intern::PrimKind::Bool);
  f.fn.Name = "f";
  f.fn.Result = i64;
  f.fn.Slots = {{"n", i64}};
  f.fn.Params = {0};
  auto get = [&] { return f.get(i64, 0); };
  auto constant = [&](const char* v) { return f.lit(i64, v); };
  auto binop = [&](lir::OpKind op, intern::Index t, lir::Node* l, lir::Node* r) { return f.bin(op, t, l, r); };
  auto* early = f.arena.New<lir::Return>();
  early->Value = get();
  auto* then = f.arena.New<lir::Block>();
  then->Stmts.push_back(early);
  auto* test = f.arena.New<lir::If>();
  test->Cond = binop(lir::OpKind::Lt, boolean, get(), constant("2"));
  test->Then = then;
  auto* call = f.arena.New<lir::Call>({i64, 0});
  call->Target = callee;
  call->Args = {binop(lir::OpKind::Sub, i64, get(), constant("1"))};
  auto* ret = f.arena.New<lir::Return>();
  ret->Value = binop(lir::OpKind::Add, i64, get(), call);
  auto* body = f.arena.New<lir::Block>();
  body->Stmts = {test, ret};
  f.fn.Body = body;
}

// g(x - 1): the constant is an immediate, and the last computed argument
// goes from RAX into its register without a temporary.
// `fn f(n: i64) i64 { if n < 2 { return n }; return n + g(n - 1) }`: lean
// selection runs the opening test on the parameter where it arrives, before
// the frame is made, pushes the callee-saved register that holds `n` across
// the call, and releases the frame with `add rsp` and pops.
TEST(Select, LeanEarlyExitRunsBeforeTheFrameAndSavesArePushed) {
  Fixture f;
  BuildEarlyExitFn(f, "g");

  std::vector<std::string> lean = Text(f.select({.RegPlace = true, .Lean = true}));
  ASSERT_GE(lean.size(), 10u) << ::testing::PrintToString(lean);
  EXPECT_EQ(std::vector<std::string>(lean.begin(), lean.begin() + 8),
            (std::vector<std::string>{"cmp rdi, 2", "jge .L1", "mov rax, rdi", "ret", ".L1:", "push rbp",
                                      "mov rbp, rsp", "push rbx"}))
      << ::testing::PrintToString(lean);
  EXPECT_EQ(lean[8].rfind("sub rsp, ", 0), 0u) << ::testing::PrintToString(lean);
  // The body leaves the test out: one compare in all.
  EXPECT_EQ(std::count_if(lean.begin(), lean.end(), [](const std::string& t) { return t.starts_with("cmp "); }), 1);
  EXPECT_EQ(std::count(lean.begin(), lean.end(), "leave"), 0) << ::testing::PrintToString(lean);
  // The saved register is popped where the frame is released, not reloaded.
  EXPECT_EQ(std::count(lean.begin(), lean.end(), "pop rbp"), 1) << ::testing::PrintToString(lean);
  auto popRbx = std::find(lean.begin(), lean.end(), "pop rbx");
  ASSERT_NE(popRbx, lean.end()) << ::testing::PrintToString(lean);
  EXPECT_EQ(popRbx[1], "pop rbp");
  EXPECT_EQ(popRbx[-1].rfind("add rsp, ", 0), 0u) << ::testing::PrintToString(lean);
  for (const std::string& t : lean) EXPECT_EQ(t.find("rbx, [rbp-"), std::string::npos) << t;

  // Plain selection keeps the prologue's order and `leave`.
  std::vector<std::string> plain = Text(f.select({.RegPlace = true}));
  ASSERT_GE(plain.size(), 4u);
  EXPECT_EQ(plain[3], "mov [rbp-8], rbx") << ::testing::PrintToString(plain);
  EXPECT_EQ(std::count(plain.begin(), plain.end(), "leave"), 2) << ::testing::PrintToString(plain);
}

// The same function calling itself: the call runs the callee's opening test
// on the argument in its register first, and a base case takes the value
// without the call; with the panic machinery the callee's stack check goes
// with it, so a call that would not pass it is made. The function's own test
// then mostly fails, so the frame's set-up follows it and the exit's value
// and return come after the body.
TEST(Select, LeanSelfCallRunsTheEarlyExitBeforeCalling) {
  Fixture f;
  BuildEarlyExitFn(f, "f");
  lir::Module program;
  program.Pool = &f.pool;
  program.Functions.push_back({.Name = "f", .Body = &f.fn});
  std::vector<std::string> lean = Text(f.select({.Program = &program, .RegPlace = true, .Lean = true}));
  auto callAt = std::find(lean.begin(), lean.end(), "call f");
  ASSERT_NE(callAt, lean.end()) << ::testing::PrintToString(lean);
  ASSERT_GE(callAt - lean.begin(), 6) << ::testing::PrintToString(lean);
  // lea rdi, [rbx-1]; cmp rdi, 2; jge .Lcall; mov rax, rdi; jmp .Ldone; .Lcall:; call f; .Ldone:
  EXPECT_EQ(callAt[-6], "lea rdi, [rbx-1]") << ::testing::PrintToString(lean);
  EXPECT_EQ(callAt[-5], "cmp rdi, 2");
  EXPECT_EQ(callAt[-4], "jge " + callAt[-1].substr(0, callAt[-1].size() - 1));
  EXPECT_EQ(callAt[-3], "mov rax, rdi");
  EXPECT_EQ(callAt[-2], "jmp " + callAt[1].substr(0, callAt[1].size() - 1));
  ASSERT_EQ(std::vector<std::string>(lean.begin(), lean.begin() + 3),
            (std::vector<std::string>{"cmp rdi, 2", lean[1], "push rbp"}));
  ASSERT_EQ(lean[1].rfind("jl ", 0), 0u);
  auto exit = std::find(callAt, lean.end(), lean[1].substr(3) + ":");
  ASSERT_GE(lean.end() - exit, 3) << ::testing::PrintToString(lean);
  EXPECT_EQ(exit[1], "mov rax, rdi");
  EXPECT_EQ(exit[2], "ret");

  program.UsesPanics = true;
  CallSiteTable sites;
  Fixture g;
  BuildEarlyExitFn(g, "f");
  program.Pool = &g.pool;
  program.Functions[0].Body = &g.fn;
  lean = Text(g.select({.Program = &program, .RegPlace = true, .Lean = true, .Sites = &sites}));
  // The call carries its site marker.
  callAt = std::find_if(lean.begin(), lean.end(), [](const std::string& t) { return t.starts_with("call f\n"); });
  ASSERT_NE(callAt, lean.end()) << ::testing::PrintToString(lean);
  ASSERT_GE(callAt - lean.begin(), 12) << ::testing::PrintToString(lean);
  auto test = std::find(callAt - 12, callAt, "cmp rdi, 2");
  ASSERT_NE(test, callAt) << ::testing::PrintToString(lean);
  std::string toCall = "jge " + callAt[-1].substr(0, callAt[-1].size() - 1);
  EXPECT_EQ(test[1], toCall);
  EXPECT_EQ(test[2], "lea r10, [rsp-8]") << ::testing::PrintToString(lean);
  EXPECT_EQ(test[3], "lea r11, [rip+frame.guard.far]");
  EXPECT_EQ(test[4], "mov r11, [r11]");
  EXPECT_EQ(test[5], "cmp r10, r11");
  EXPECT_EQ(test[6], "jb " + toCall.substr(4));
  EXPECT_EQ(test[7], "mov rax, rdi");
}

TEST(Select, LastComputedArgumentGoesStraightToItsRegister) {
  Fixture f;
  intern::Index i64 = f.prim(intern::PrimKind::I64);
  f.fn.Name = "f";
  f.fn.Result = i64;
  f.fn.Slots = {{"x", i64}};
  f.fn.Params = {0};
  auto* x = f.arena.New<lir::Get>({i64, 0});
  x->Slot = 0;
  auto* one = f.arena.New<lir::Const>({i64, 0});
  one->Value = f.pool.Intern(intern::IntValue{i64, "1"});
  auto* less = f.arena.New<lir::BinOp>({i64, 0});
  less->Op = lir::OpKind::Sub;
  less->L = x;
  less->R = one;
  auto* call = f.arena.New<lir::Call>({i64, 0});
  call->Target = "g";
  call->Args = {less};
  auto* ret = f.arena.New<lir::Return>();
  ret->Value = call;
  auto* body = f.arena.New<lir::Block>();
  body->Stmts.push_back(ret);
  f.fn.Body = body;
  std::vector<std::string> text = Text(f.select());
  auto at = std::find(text.begin(), text.end(), "sub rax, 1");
  ASSERT_NE(at, text.end()) << ::testing::PrintToString(text);
  EXPECT_EQ(at[1], "mov rdi, rax") << ::testing::PrintToString(text);
  EXPECT_EQ(at[2], "call g") << ::testing::PrintToString(text);
  int stores = 0;
  for (const std::string& t : text) stores += t.starts_with("mov [rbp-") ? 1 : 0;
  EXPECT_EQ(stores, 1) << ::testing::PrintToString(text);  // the parameter's
}

// Lean selection of `x + p[x]`: the element's address is one lea, and the
// left operand x, which the right one cannot change, is read after it
// instead of waiting in a temporary. `x + { x = 5; x }` keeps the order.
TEST(Select, LeanSelectionReadsAnUnchangedLeftOperandLast) {
  for (bool writes : {false, true}) {
    Fixture f;
    intern::Index i64 = f.prim(intern::PrimKind::I64);
    intern::Index ptr = f.pool.Intern(intern::PointerType{i64, true});
    f.fn.Name = "f";
    f.fn.Result = i64;
    f.fn.Slots = {{"x", i64}, {"p", ptr}};
    f.fn.Params = {0, 1};
    auto get = [&](lir::SlotID s) {
      auto* g = f.arena.New<lir::Get>({s == 0 ? i64 : ptr, 0});
      g->Slot = s;
      return g;
    };
    lir::Node* right = nullptr;
    if (writes) {
      auto* five = f.arena.New<lir::Const>({i64, 0});
      five->Value = f.pool.Intern(intern::IntValue{i64, "5"});
      auto* set = f.arena.New<lir::Set>();
      set->Slot = 0;
      set->Value = five;
      auto* block = f.arena.New<lir::Block>({i64, 0});
      block->Stmts = {set, get(0)};
      right = block;
    } else {
      auto* at = f.arena.New<lir::PtrAdd>({ptr, 0});
      at->Ptr = get(1);
      at->Delta = get(0);
      at->Elem = i64;
      auto* load = f.arena.New<lir::Load>({i64, 0});
      load->Ptr = at;
      right = load;
    }
    auto* sum = f.arena.New<lir::BinOp>({i64, 0});
    sum->Op = lir::OpKind::Add;
    sum->L = get(0);
    sum->R = right;
    auto* ret = f.arena.New<lir::Return>();
    ret->Value = sum;
    auto* body = f.arena.New<lir::Block>();
    body->Stmts.push_back(ret);
    f.fn.Body = body;
    std::vector<std::string> text = Text(f.select({.Lean = true}));
    // The parameters' two stores, the assignment's, and the waiting left
    // operand's only where the right one writes x.
    int stores = 0;
    for (const std::string& t : text) stores += t.starts_with("mov [rbp-") ? 1 : 0;
    EXPECT_EQ(stores, writes ? 4 : 2) << ::testing::PrintToString(text);
    if (!writes) {
      EXPECT_NE(std::find(text.begin(), text.end(), "lea rax, [rax+rcx*8]"), text.end())
          << ::testing::PrintToString(text);
    }
  }
}


// Lean selection of a running i32 sum of products in a loop,
//   s = 0; k = 0; loop { if k >= 8 break; s = s + x * y; k = k + 1 }; return s
// keeps the sum's register unextended: the step is a product and a sum
// with no extension between them or after, and the return, which reads all
// of s, extends it from 32 bits once after the loop.
TEST(Select, LeanRunningSumStaysUnextendedInItsLoop) {
  Fixture f;
  intern::Index i32 = f.prim(intern::PrimKind::I32);
  intern::Index boolean = f.prim(intern::PrimKind::Bool);
  f.fn.Name = "f";
  f.fn.Result = i32;
  f.fn.Slots = {{"x", i32}, {"y", i32}, {"s", i32}, {"k", i32}};
  f.fn.Params = {0, 1};
  auto get = [&](lir::SlotID s) { return f.get(i32, s); };
  auto lit = [&](const char* v) { return f.lit(i32, v); };
  auto bin = [&](lir::OpKind op, intern::Index t, lir::Node* l, lir::Node* r) { return f.bin(op, t, l, r); };
  auto let = [&](lir::SlotID s) {
    auto* n = f.arena.New<lir::Let>();
    n->Slot = s;
    n->Init = lit("0");
    return n;
  };
  auto set = [&](lir::SlotID s, lir::Node* v) {
    auto* n = f.arena.New<lir::Set>();
    n->Slot = s;
    n->Value = v;
    return n;
  };
  auto* test = f.arena.New<lir::BrIf>();
  test->Label = 2;
  test->Cond = bin(lir::OpKind::Ge, boolean, get(3), lit("8"));
  auto* back = f.arena.New<lir::Br>();
  back->Label = 1;
  auto* body = f.arena.New<lir::Block>();
  body->Stmts = {test, set(2, bin(lir::OpKind::Add, i32, get(2), bin(lir::OpKind::Mul, i32, get(0), get(1)))),
                 set(3, bin(lir::OpKind::Add, i32, get(3), lit("1"))), back};
  auto* loop = f.arena.New<lir::Loop>();
  loop->Label = 1;
  loop->Body = body;
  auto* exit = f.arena.New<lir::Block>();
  exit->Label = 2;
  exit->Stmts = {loop};
  auto* ret = f.arena.New<lir::Return>();
  ret->Value = get(2);
  f.fn.Body = f.arena.New<lir::Block>();
  f.fn.Body->Stmts = {let(2), let(3), exit, ret};
  std::vector<std::string> text = Text(f.select({.RegPlace = true, .Lean = true}));
  std::string all = ::testing::PrintToString(text);
  auto mul = std::find_if(text.begin(), text.end(), [](const std::string& t) { return t.starts_with("imul"); });
  ASSERT_NE(mul, text.end()) << all;
  auto jump = std::find_if(mul, text.end(), [](const std::string& t) { return t.starts_with("jmp"); });
  ASSERT_NE(jump, text.end()) << all;
  for (auto at = mul; at != jump; ++at) EXPECT_FALSE(at->starts_with("movsx")) << all;
  auto ext = std::find_if(jump, text.end(), [](const std::string& t) { return t.starts_with("movsxd rax, "); });
  EXPECT_NE(ext, text.end()) << all;
}

}  // namespace
}  // namespace ryn::generator::x64
