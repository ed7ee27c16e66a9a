// Joining a call-site record's pop with the next push: the pair is joined
// only when nothing between them can see the frame stack, and the panic
// exit between them gets the pop.
#include <gtest/gtest.h>

// Records are written with designated initializers naming only the fields
// that matter; the rest keep their defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include "generator/native/runtime.h"
#include "generator/x64/framepair.h"
#include "generator/x64/listing.h"

namespace ryn::generator::x64 {
namespace {
// Batched compilation puts other test files in this translation unit: the
// helpers keep to a namespace of their own.
namespace pairs {

using K = MachOpKind;
using O = transform::lir::OpKind;
using List = std::vector<MachInst>;

constexpr int32_t kTop = 48;  // the kept top; the depth at 40

MachInst leaSym(GPReg d, std::string_view s) { return {.Kind = K::LeaSym, .DstReg = d, .Sym = std::string(s)}; }
MachInst loadF(GPReg d, int32_t off, uint8_t w = 8) { return {.Kind = K::Load, .DstReg = d, .StackOff = off, .Width = w}; }
MachInst storeF(int32_t off, GPReg s, uint8_t w = 8) { return {.Kind = K::Store, .SrcReg = s, .StackOff = off, .Width = w}; }
MachInst loadB(GPReg d, GPReg b, uint8_t w = 8) { return {.Kind = K::Load, .DstReg = d, .SrcReg = b, .Width = w}; }
MachInst storeB(GPReg b, int32_t disp, GPReg s, uint8_t w = 8) {
  return {.Kind = K::Store, .DstReg = b, .SrcReg = s, .Width = w, .Disp = disp};
}
MachInst movImm(GPReg d, int64_t v) { return {.Kind = K::Mov, .DstReg = d, .HasImm = true, .Imm = v, .Width = 8}; }
MachInst addImm(GPReg d, int64_t v, uint8_t w = 8) {
  return {.Kind = K::Bin, .DstReg = d, .HasImm = true, .Imm = v, .Width = w, .BinOp = O::Add};
}
MachInst call() { return {.Kind = K::Call, .Sym = "g"}; }
MachInst label(int64_t l) { return {.Kind = K::Label, .Label = l}; }
MachInst jcc(uint8_t cc, int64_t l) { return {.Kind = K::Jcc, .Label = l, .CC = cc}; }
MachInst ret() { return {.Kind = K::Ret}; }

// The sequences selection emits for a record's push (with the full-region
// test, its cold exit at label 90) and pop, and the panic test after a call.
List push(int64_t line) {
  return {leaSym(RAX, native::kFrameDepth), loadB(RCX, RAX, 4),
          {.Kind = K::Cmp, .DstReg = RCX, .HasImm = true, .Imm = 4096, .Width = 4}, jcc(CCAboveEqual, 90),
          storeF(kTop - 8, RCX, 4), addImm(RCX, 1, 4), storeB(RAX, 0, RCX, 4),
          leaSym(RAX, native::kFrameSp), loadB(RCX, RAX), storeF(kTop, RCX),
          leaSym(RDX, "str.0"), storeB(RCX, 0, RDX), movImm(RDX, 7), storeB(RCX, 8, RDX),
          movImm(RDX, line), storeB(RCX, 16, RDX), addImm(RCX, 24), storeB(RAX, 0, RCX)};
}
List pop() {
  return {loadF(R10, kTop), leaSym(R11, native::kFrameSp), storeB(R11, 0, R10),
          loadF(R10, kTop - 8, 4), leaSym(R11, native::kFrameDepth), storeB(R11, 0, R10, 4)};
}
List panicTest(int64_t exit) {
  return {leaSym(RCX, native::kPanicking), loadB(RCX, RCX, 4), {.Kind = K::Cmp, .DstReg = RCX, .SrcReg = RCX, .Width = 8},
          jcc(CCNotEqual, exit)};
}
// The joined push: the line and column written over the first record.
List shortPush(int64_t line) { return {loadF(RCX, kTop), movImm(RDX, line), storeB(RCX, 16, RDX)}; }

List cat(std::initializer_list<List> parts) {
  List out;
  for (const List& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::string Show(const List& list) {
  ModuleLowering m;
  m.Names = {"f"};
  m.Ops["f"] = list;
  m.Strs = std::make_shared<StringPool>();
  return FormatListing(m);
}

TEST(FramePairTest, JoinsOnlyWhereNothingBetweenSeesTheStack) {
  const List work = {storeF(16, RAX), movImm(RAX, 3), addImm(RAX, 1), loadB(RDX, RSI)};
  const List exits = {label(1), ret(), label(2), ret(), label(90), ret()};
  struct Case {
    const char* name;
    List between;
    bool joined;
  };
  const Case cases[] = {
      {"moves, arithmetic, frame stores and loads", work, true},
      {"a call", {call()}, false},
      {"a label", {label(5)}, false},
      {"a branch", {jcc(CCEqual, 2)}, false},
      {"a store through a register", {storeB(RDI, 0, RAX)}, false},
      {"a read of the stack's depth", {leaSym(RAX, native::kFrameDepth), loadB(RAX, RAX, 4)}, false},
      {"a division", {{.Kind = K::Bin, .DstReg = RAX, .SrcReg = RCX, .Width = 8, .BinOp = O::Div}}, false},
  };
  for (const Case& c : cases) {
    List in = cat({push(3), {call()}, pop(), panicTest(1), c.between, push(4), {call()}, pop(), panicTest(2), exits});
    List want = c.joined ? cat({push(3), {call()}, panicTest(1), c.between, shortPush(4), {call()}, pop(),
                                panicTest(2), {label(1)}, pop(), {ret(), label(2), ret(), label(90), ret()}})
                         : in;
    List out = in;
    EXPECT_EQ(JoinFramePairs(out, kTop), c.joined ? 1 : 0) << c.name;
    EXPECT_EQ(Show(out), Show(want)) << c.name;
  }
}

TEST(FramePairTest, ChainsAndSharedExits) {
  // Three calls in a row: both later pushes are joined, and each panic
  // exit drops the record of its own call.
  List in = cat({push(3), {call()}, pop(), panicTest(1), push(4), {call()}, pop(), panicTest(2), push(5), {call()},
                 pop(), {ret(), label(1), ret(), label(2), ret()}});
  List want = cat({push(3), {call()}, panicTest(1), shortPush(4), {call()}, panicTest(2), shortPush(5), {call()},
                   pop(), {ret(), label(1)}, pop(), {ret(), label(2)}, pop(), {ret()}});
  List out = in;
  EXPECT_EQ(JoinFramePairs(out, kTop), 2);
  EXPECT_EQ(Show(out), Show(want));
  // An exit that another branch reaches as well keeps its code: no join.
  List shared = cat({push(3), {call()}, pop(), panicTest(1), push(4), {call()}, pop(), {jcc(CCEqual, 1), ret(),
                     label(1), ret()}});
  out = shared;
  EXPECT_EQ(JoinFramePairs(out, kTop), 0);
  EXPECT_EQ(Show(out), Show(shared));
  // Without a kept top nothing is matched.
  out = in;
  EXPECT_EQ(JoinFramePairs(out, 0), 0);
}

}  // namespace pairs
}  // namespace
}  // namespace ryn::generator::x64
