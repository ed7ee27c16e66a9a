// The machine passes on small hand-made lists: the peephole rules where they
// apply and where widths, a live register or live flags forbid them; the
// scheduler's dependences and picks; the prefetch groups.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "generator/x64/callsites.h"
#include "generator/x64/listing.h"
#include "generator/x64/machpass.h"
#include "generator/x64/object.h"

namespace ryn::generator::x64 {
namespace {

using K = MachOpKind;
using O = transform::lir::OpKind;
using List = std::vector<MachInst>;

// Builds small instruction lists by hand, runs a machine pass over each and compares the result
// with the list it should give. The short builder functions keep the tables readable, and Show
// turns a list into listing text so that two lists can be compared line by line. Tables drive
// RewriteMach, PromoteTemps, ForwardLoads and InsertPrefetch; RegDeadFrom, IsBarrier and
// MachDepends, the questions about liveness and order, are asked directly. Further tests cover the
// scheduler, the running of passes by name and FoldSymbolLoads. Many rows come in pairs, one where
// a rule applies and one where a single detail forbids it.
MachInst movImm(GPReg d, int64_t v, uint8_t w = 8) { return {.Kind = K::Mov, .DstReg = d, .HasImm = true, .Imm = v, .Width = w}; }
// On x86-64 a 4-byte move clears the upper half of its destination, so mov(RAX, RCX, 4) is no
// plain copy of RCX; several rows below differ only in this width.
MachInst mov(GPReg d, GPReg s, uint8_t w = 8) { return {.Kind = K::Mov, .DstReg = d, .SrcReg = s, .Width = w}; }
// The destination is also the left operand: bin(Sub, RAX, RCX) leaves RAX - RCX in RAX. A shift by
// a register takes its count from cl, so rows with one pass RCX.
MachInst bin(O op, GPReg d, GPReg s, uint8_t w = 8) { return {.Kind = K::Bin, .DstReg = d, .SrcReg = s, .Width = w, .BinOp = op}; }
MachInst binImm(O op, GPReg d, int64_t v, uint8_t w = 8) {
  return {.Kind = K::Bin, .DstReg = d, .HasImm = true, .Imm = v, .Width = w, .BinOp = op};
}
// Comparing a register with itself is the test for zero, and the listing prints it as test.
MachInst cmp(GPReg d, GPReg s, uint8_t w = 8) { return {.Kind = K::Cmp, .DstReg = d, .SrcReg = s, .Width = w}; }
MachInst cmpImm(GPReg d, int64_t v, uint8_t w = 8) { return {.Kind = K::Cmp, .DstReg = d, .HasImm = true, .Imm = v, .Width = w}; }
// The offset counts down from the frame pointer, so loadF(RCX, 16) reads [rbp-16]. SrcReg stays
// unset, which sets a frame access apart from one through a base register.
MachInst loadF(GPReg d, int32_t off, uint8_t w = 8, bool sign = false) {
  return {.Kind = K::Load, .DstReg = d, .StackOff = off, .Width = w, .Signed = sign};
}
MachInst binF(O op, GPReg d, int32_t off, uint8_t w = 8) {
  return {.Kind = K::Bin, .DstReg = d, .StackOff = off, .Width = w, .BinOp = op};
}
MachInst storeF(int32_t off, GPReg s, uint8_t w = 8) { return {.Kind = K::Store, .SrcReg = s, .StackOff = off, .Width = w}; }
// Here the displacement is added to the base, while frame offsets are subtracted from rbp: with
// the address of offset 48 in a register, a load at 8 reads frame offset 40.
MachInst loadB(GPReg d, GPReg base, int32_t disp) { return {.Kind = K::Load, .DstReg = d, .SrcReg = base, .Width = 8, .Disp = disp}; }
// The base of a store sits in DstReg, which the instruction reads and does not write; the stored
// value is in SrcReg.
MachInst storeB(GPReg base, int32_t disp, GPReg s) { return {.Kind = K::Store, .DstReg = base, .SrcReg = s, .Width = 8, .Disp = disp}; }
MachInst leaF(GPReg d, int32_t off) { return {.Kind = K::Lea, .DstReg = d, .StackOff = off, .Width = 8}; }
// Takes the low w bytes of the source and fills the rest of the destination with zeros or, when
// sign is set, with copies of the top bit taken.
MachInst ext(GPReg d, GPReg s, uint8_t w, bool sign = false) { return {.Kind = K::Ext, .DstReg = d, .SrcReg = s, .Width = w, .Signed = sign}; }
// Gives base + index * scale. lea leaves the flags alone and writes neither input unless it is the
// destination too, so it can stand for a copy and an add only where nothing reads the flags of the
// add.
MachInst leaX(GPReg d, GPReg base, GPReg index, uint8_t scale) {
  return {.Kind = K::Lea, .DstReg = d, .SrcReg = base, .IndexReg = index, .Scale = scale};
}
MachInst loadX(GPReg d, GPReg base, GPReg index, uint8_t scale, int32_t disp) {
  return {.Kind = K::Load, .DstReg = d, .SrcReg = base, .Width = 8, .IndexReg = index, .Scale = scale, .Disp = disp};
}
MachInst setcc(GPReg d, uint8_t cc) { return {.Kind = K::SetCC, .DstReg = d, .CC = cc}; }
MachInst jcc(uint8_t cc, int64_t l) { return {.Kind = K::Jcc, .Label = l, .CC = cc}; }
MachInst label(int64_t l) { return {.Kind = K::Label, .Label = l}; }
MachInst jmp(int64_t l) { return {.Kind = K::Jmp, .Label = l}; }
MachInst unary(O op, GPReg d, uint8_t w = 8) { return {.Kind = K::Unary, .DstReg = d, .Width = w, .BinOp = op}; }
MachInst push(GPReg s) { return {.Kind = K::Push, .SrcReg = s}; }
MachInst pop(GPReg d) { return {.Kind = K::Pop, .DstReg = d}; }
MachInst call() { return {.Kind = K::Call, .Sym = "f"}; }
MachInst ret() { return {.Kind = K::Ret}; }
MachInst prefetchF(int32_t off) { return {.Kind = K::Prefetch, .StackOff = off}; }

// Prints a list as the body of a function f and drops the head of the listing up to its label. Two
// lists match when they print alike, so a field the listing leaves out is not compared; in return
// a failure shows readable assembly.
std::string Show(const List& list) {
  ModuleLowering m;
  m.Names = {"f"};
  m.Ops["f"] = list;
  m.Strs = std::make_shared<StringPool>();
  std::string text = FormatListing(m);
  size_t at = text.find("f:\n");
  // The 3 skips the label line itself: f, colon and newline. Without that label the whole text
  // comes back, so the mismatch shows what was printed.
  return at == std::string::npos ? text : text.substr(at + 3);
}

// One row of the tables for RewriteMach, PromoteTemps and ForwardLoads. Where want repeats in, the
// row says that the pass must leave the list as it is.
struct PeepCase {
  const char* name;
  List in, want;
};

// A rule may drop or replace an instruction only if the register it loses is dead, nothing reads
// the flags it changes, and the widths agree. Take a multiply by 8: the move of 8 into ECX and the
// multiply of RAX by RCX become shl rax, 3, as 8 is 2 to the power of 3, but with RCX read later
// both stay. For widths, a 32-bit move of -1 leaves 0xffffffff in the 64-bit register, so a 64-bit
// compare with it cannot turn into a compare with -1, while a 32-bit one can.
TEST(PeepholeTest, RulesApplyOnlyWhereTheyKeepTheResult) {
  // Many rows end in ret, which reads RAX, RDX and the registers a callee must preserve, so a
  // write to RAX before it is there to end the life of an earlier value. In the copy through a
  // dead register, RAX takes RCX and passes it to RDX; the later mov eax, 1 proves RAX dead, and
  // one mov rdx, rcx is left. Registers such as RCX and R8 need no such write, since ret does not
  // read them.
  const PeepCase cases[] = {
      {"overwritten definition", {movImm(RAX, 5), movImm(RAX, 7)}, {movImm(RAX, 7)}},
      {"a 32-bit self-move after a load stays", {loadF(RAX, 8), mov(RAX, RAX, 4)}, {loadF(RAX, 8), mov(RAX, RAX, 4)}},
      {"a pop is not a definition to drop", {pop(RAX), movImm(RAX, 0, 4)}, {pop(RAX), bin(O::Xor, RAX, RAX, 4)}},
      {"zero becomes xor", {movImm(RAX, 0), ret()}, {bin(O::Xor, RAX, RAX, 4), ret()}},
      {"zero with the flags read stays", {cmp(RDX, RCX), movImm(RAX, 0, 4), setcc(RAX, CCLess)},
       {cmp(RDX, RCX), movImm(RAX, 0, 4), setcc(RAX, CCLess)}},
      {"sub self", {bin(O::Sub, RCX, RCX)}, {bin(O::Xor, RCX, RCX, 4)}},
      {"add self", {bin(O::Add, RDX, RDX)}, {binImm(O::Shl, RDX, 1)}},
      {"shift by zero goes", {binImm(O::Shl, RAX, 0), ret()}, {ret()}},
      {"a 32-bit shift by zero clears the upper half", {binImm(O::Shl, RAX, 0, 4)}, {binImm(O::Shl, RAX, 0, 4)}},
      {"multiply by 8", {movImm(RCX, 8, 4), bin(O::Mul, RAX, RCX), ret()}, {binImm(O::Shl, RAX, 3), ret()}},
      {"multiply by 3", {movImm(RCX, 3, 4), bin(O::Mul, RAX, RCX), ret()},
       {{.Kind = K::Lea, .DstReg = RAX, .SrcReg = RAX, .IndexReg = RAX, .Scale = 2}, ret()}},
      {"multiply by 5 stays", {movImm(RCX, 5, 4), bin(O::Mul, RAX, RCX), ret()},
       {movImm(RCX, 5, 4), bin(O::Mul, RAX, RCX), ret()}},
      {"multiply with the constant read later", {movImm(RCX, 8, 4), bin(O::Mul, RAX, RCX), mov(RDX, RCX), ret()},
       {movImm(RCX, 8, 4), bin(O::Mul, RAX, RCX), mov(RDX, RCX), ret()}},
      {"add folded into the displacement", {binImm(O::Add, RCX, 16), loadB(RAX, RCX, 8), ret()},
       {loadB(RAX, RCX, 24), ret()}},
      {"not into a scaled index", {binImm(O::Add, RCX, 16), loadX(RAX, RDX, RCX, 4, 0), ret()},
       {binImm(O::Add, RCX, 16), loadX(RAX, RDX, RCX, 4, 0), ret()}},
      // A frame array's element: one scaled address off the frame pointer.
      {"element loaded", {leaF(RAX, 4144), leaX(RAX, RAX, R13, 4), loadB(RAX, RAX, 0), ret()},
       {loadX(RAX, RBP, R13, 4, -4144), ret()}},
      {"element loaded into another register",
       {leaF(RAX, 4144), leaX(RAX, RAX, R13, 4), loadB(R11, RAX, 8), movImm(RAX, 1, 4), ret()},
       {loadX(R11, RBP, R13, 4, -4136), movImm(RAX, 1, 4), ret()}},
      {"element stored", {leaF(R10, 48), leaX(R10, R10, RCX, 8), storeB(R10, 0, RDX), ret()},
       {{.Kind = K::Store, .DstReg = RBP, .SrcReg = RDX, .Width = 8, .IndexReg = RCX, .Scale = 8, .Disp = -48}, ret()}},
      {"the address read after stays an address",
       {leaF(RAX, 48), leaX(RAX, RAX, RCX, 8), loadB(RDX, RAX, 0), mov(RSI, RAX), ret()},
       {{.Kind = K::Lea, .DstReg = RAX, .SrcReg = RBP, .IndexReg = RCX, .Scale = 8, .Disp = -48}, loadB(RDX, RAX, 0),
        mov(RSI, RAX), ret()}},
      {"the frame address as the index stays in its register",
       {leaF(RAX, 48), leaX(RAX, RCX, RAX, 8), loadB(RAX, RAX, 0), ret()},
       {leaF(RAX, 48), loadX(RAX, RCX, RAX, 8, 0), ret()}},
      {"a store of the address itself stays", {leaX(RAX, RCX, RDX, 4), storeB(RAX, 0, RAX), ret()},
       {leaX(RAX, RCX, RDX, 4), storeB(RAX, 0, RAX), ret()}},
      {"no fold before a label", {binImm(O::Add, RCX, 16), loadB(RAX, RCX, 8), label(1), ret()},
       {binImm(O::Add, RCX, 16), loadB(RAX, RCX, 8), label(1), ret()}},
      {"store then reload", {storeF(16, RAX), loadF(RCX, 16)}, {storeF(16, RAX), mov(RCX, RAX)}},
      {"store then reload of 4 bytes, signed", {storeF(16, RAX, 4), loadF(RCX, 16, 4, true)},
       {storeF(16, RAX, 4), ext(RCX, RAX, 4, true)}},
      {"push then pop", {push(RAX), pop(RAX), push(RAX), pop(RCX)}, {mov(RCX, RAX)}},
      {"boolean branched on", {setcc(RAX, CCLess), ext(RAX, RAX, 1), cmp(RAX, RAX), jcc(CCEqual, 1), movImm(RAX, 7, 4), ret(), label(1), movImm(RAX, 9, 4), ret()},
       {jcc(CCGreaterEqual, 1), movImm(RAX, 7, 4), ret(), label(1), movImm(RAX, 9, 4), ret()}},
      {"boolean read at the target", {setcc(RAX, CCLess), ext(RAX, RAX, 1), cmp(RAX, RAX), jcc(CCNotEqual, 1), movImm(RAX, 7, 4), ret(), label(1), ret()},
       {setcc(RAX, CCLess), ext(RAX, RAX, 1), cmp(RAX, RAX), jcc(CCNotEqual, 1), movImm(RAX, 7, 4), ret(), label(1), ret()}},
      {"boolean compared with another register", {setcc(RAX, CCLess), ext(RAX, RAX, 1), cmp(RAX, RCX), jcc(CCEqual, 1), label(1), ret()},
       {setcc(RAX, CCLess), ext(RAX, RAX, 1), cmp(RAX, RCX), jcc(CCEqual, 1), label(1), ret()}},
      // Widths.
      {"a 64-bit -1 is never narrowed", {movImm(RAX, -1, 0)}, {movImm(RAX, -1, 0)}},
      {"a 64-bit small immediate is", {movImm(RAX, 5, 0)}, {movImm(RAX, 5, 4)}},
      {"a compare is never narrowed", {cmpImm(RAX, 5, 0)}, {cmpImm(RAX, 5, 0)}},
      {"immediate compare", {movImm(RCX, 5, 4), cmp(RAX, RCX), ret()}, {cmpImm(RAX, 5), ret()}},
      {"a 32-bit -1 is not -1 to a 64-bit compare", {movImm(RCX, -1, 4), cmp(RAX, RCX), ret()},
       {movImm(RCX, -1, 4), cmp(RAX, RCX), ret()}},
      {"but it is to a 32-bit one", {movImm(RCX, -1, 4), cmp(RAX, RCX, 4), ret()}, {cmpImm(RAX, -1, 4), ret()}},
      {"immediate compare with the register live", {movImm(RCX, 5, 4), cmp(RAX, RCX), mov(RDX, RCX), ret()},
       {movImm(RCX, 5, 4), cmp(RAX, RCX), mov(RDX, RCX), ret()}},
      {"immediate add", {movImm(RCX, 5, 4), bin(O::Add, RAX, RCX), ret()}, {binImm(O::Add, RAX, 5), ret()}},
      {"32-bit add of zero stays", {binImm(O::Add, RAX, 0, 4), ret()}, {binImm(O::Add, RAX, 0, 4), ret()}},
      {"64-bit add of zero goes", {binImm(O::Add, RAX, 0), ret()}, {ret()}},
      {"move back", {mov(RAX, RCX), mov(RCX, RAX), ret()}, {mov(RAX, RCX), ret()}},
      {"copy through a dead register", {mov(RAX, RCX), mov(RDX, RAX), movImm(RAX, 1, 4), ret()},
       {mov(RDX, RCX), movImm(RAX, 1, 4), ret()}},
      {"a 32-bit copy through one stays 32-bit", {mov(RAX, RCX, 4), mov(RDX, RAX), movImm(RAX, 1, 4), ret()},
       {mov(RDX, RCX, 4), movImm(RAX, 1, 4), ret()}},
      {"copy stored", {mov(RAX, RCX), storeF(16, RAX), movImm(RAX, 1, 4), ret()},
       {storeF(16, RCX), movImm(RAX, 1, 4), ret()}},
      {"a 32-bit copy is not stored as 8 bytes", {mov(RAX, RCX, 4), storeF(16, RAX), movImm(RAX, 1, 4), ret()},
       {mov(RAX, RCX, 4), storeF(16, RAX), movImm(RAX, 1, 4), ret()}},
      {"operation through a dead register", {mov(RAX, R9), bin(O::Add, RAX, R8), mov(RBX, RAX), movImm(RAX, 1, 4), ret()},
       {leaX(RBX, R9, R8, 1), movImm(RAX, 1, 4), ret()}},
      {"operation in place, its flags read", {mov(RAX, R8), binImm(O::Add, RAX, 1), mov(R8, RAX), jcc(CCLess, 1), label(1), movImm(RAX, 1, 4), ret()},
       {binImm(O::Add, R8, 1), jcc(CCLess, 1), label(1), movImm(RAX, 1, 4), ret()}},
      {"a zero extended", {movImm(RAX, 0, 4), ext(RBX, RAX, 4, true), movImm(RAX, 1, 4), ret()},
       {bin(O::Xor, RBX, RBX, 4), movImm(RAX, 1, 4), ret()}},
      {"a byte extended with its sign", {movImm(RAX, 0x1ff, 4), ext(RAX, RAX, 1, true), ret()}, {movImm(RAX, -1, 8), ret()}},
      {"a word extended without", {movImm(RCX, -2, 8), ext(RCX, RCX, 2), movImm(RAX, 1, 4), ret()},
       {movImm(RCX, 0xfffe, 4), movImm(RAX, 1, 4), ret()}},
      {"a constant read after its extension stays",
       {movImm(RCX, 5, 4), ext(RDX, RCX, 4, true), mov(RAX, RCX), ret()},
       {movImm(RCX, 5, 4), ext(RDX, RCX, 4, true), mov(RAX, RCX), ret()}},
      {"an extension before a store of 8 bytes stays",
       {ext(RAX, RAX, 4, true), storeB(R8, 0, RAX), storeF(16, RAX, 4), movImm(RAX, 1, 4), ret()},
       {ext(RAX, RAX, 4, true), storeB(R8, 0, RAX), storeF(16, RAX, 4), movImm(RAX, 1, 4), ret()}},
      {"an extension before a store of 4 bytes",
       {ext(RAX, RAX, 4, true), storeF(16, RAX, 4), movImm(RAX, 1, 4), ret()},
       {storeF(16, RAX, 4), movImm(RAX, 1, 4), ret()}},
      {"an extension read after the store stays",
       {ext(RAX, RAX, 2, true), storeF(16, RAX, 2), mov(RCX, RAX), movImm(RAX, 1, 4), ret()},
       {ext(RAX, RAX, 2, true), storeF(16, RAX, 2), mov(RCX, RAX), movImm(RAX, 1, 4), ret()}},
      // Operations on a copy whose result goes on: on the source or the
      // destination itself.
      {"a step extended in place", {mov(RAX, R8), binImm(O::Add, RAX, 1), ext(R8, RAX, 4, true), movImm(RAX, 1, 4), ret()},
       {binImm(O::Add, R8, 1), ext(R8, R8, 4, true), movImm(RAX, 1, 4), ret()}},
      {"a step whose flags are read stays",
       {mov(RAX, R8), binImm(O::Add, RAX, 1), ext(R8, RAX, 4, true), jcc(CCLess, 1), label(1), movImm(RAX, 1, 4), ret()},
       {mov(RAX, R8), binImm(O::Add, RAX, 1), ext(R8, RAX, 4, true), jcc(CCLess, 1), label(1), movImm(RAX, 1, 4), ret()}},
      {"two operations into the destination",
       {mov(RAX, R12), binImm(O::Shl, RAX, 5), bin(O::Add, RAX, R8), mov(R13, RAX), movImm(RAX, 1, 4), ret()},
       {mov(R13, R12), binImm(O::Shl, R13, 5), bin(O::Add, R13, R8), movImm(RAX, 1, 4), ret()}},
      {"two operations on the source, extended",
       {mov(RAX, R11), bin(O::Mul, RAX, RCX), bin(O::Add, RAX, RBX), ext(RBX, RAX, 4, true), movImm(RAX, 1, 4), ret()},
       {bin(O::Mul, R11, RCX), bin(O::Add, R11, RBX), ext(RBX, R11, 4, true), movImm(RAX, 1, 4), ret()}},
      {"the source read after stays",
       {mov(RAX, R11), bin(O::Mul, RAX, RCX), bin(O::Add, RAX, RBX), ext(RBX, RAX, 4, true), mov(RDX, R11), ret()},
       {mov(RAX, R11), bin(O::Mul, RAX, RCX), bin(O::Add, RAX, RBX), ext(RBX, RAX, 4, true), mov(RDX, R11), ret()}},
      {"a second operand that is the source stays",
       {mov(RAX, R11), bin(O::Mul, RAX, RCX), bin(O::Add, RAX, R11), ext(RBX, RAX, 4, true), movImm(RAX, 1, 4), ret()},
       {mov(RAX, R11), bin(O::Mul, RAX, RCX), bin(O::Add, RAX, R11), ext(RBX, RAX, 4, true), movImm(RAX, 1, 4), ret()}},
      {"a shift by a register is not moved onto the source",
       {mov(RAX, R11), bin(O::Shl, RAX, RCX), bin(O::Add, RAX, R8), mov(RBX, RAX), movImm(RAX, 1, 4), ret()},
       {mov(RAX, R11), bin(O::Shl, RAX, RCX), bin(O::Add, RAX, R8), mov(RBX, RAX), movImm(RAX, 1, 4), ret()}},
      {"operation whose operand is the destination stays", {mov(RAX, R9), bin(O::Sub, RAX, RBX), mov(RBX, RAX), movImm(RAX, 1, 4), ret()},
       {mov(RAX, R9), bin(O::Sub, RAX, RBX), mov(RBX, RAX), movImm(RAX, 1, 4), ret()}},
      {"zeroing ends a register's life", {mov(RAX, RCX), mov(RDX, RAX), bin(O::Xor, RAX, RAX, 4), ret()},
       {mov(RDX, RCX), bin(O::Xor, RAX, RAX, 4), ret()}},
      {"zeroing a byte keeps the rest", {mov(RAX, RCX), mov(RDX, RAX), bin(O::Xor, RAX, RAX, 1), ret()},
       {mov(RAX, RCX), mov(RDX, RAX), bin(O::Xor, RAX, RAX, 1), ret()}},
      {"a 32-bit move back changes the source", {mov(RAX, RCX, 4), mov(RCX, RAX), ret()}, {mov(RAX, RCX, 4), mov(RCX, RAX), ret()}},
      {"one negated", {movImm(RAX, 1, 4), unary(O::Neg, RAX), ret()}, {movImm(RAX, -1, 8), ret()}},
      {"one negated in 32 bits", {movImm(RAX, 1, 4), unary(O::Neg, RAX, 4), ret()}, {movImm(RAX, -1, 4), ret()}},
      {"complement", {movImm(RCX, -1), bin(O::Xor, RAX, RCX), ret()}, {unary(O::Xor, RAX), ret()}},
      {"complement with the all-ones register live", {movImm(RCX, -1), bin(O::Xor, RAX, RCX), mov(RDX, RCX), ret()},
       {movImm(RCX, -1), bin(O::Xor, RAX, RCX), mov(RDX, RCX), ret()}},
      {"a 32-bit all-ones is not a 64-bit complement", {movImm(RCX, -1, 4), bin(O::Xor, RAX, RCX), ret()},
       {movImm(RCX, -1, 4), bin(O::Xor, RAX, RCX), ret()}},
      {"complement with the flags read", {movImm(RCX, -1), bin(O::Xor, RAX, RCX), setcc(RDX, CCEqual), ret()},
       {movImm(RCX, -1), bin(O::Xor, RAX, RCX), setcc(RDX, CCEqual), ret()}},
      {"add into lea", {mov(RCX, RSI), binImm(O::Add, RCX, 8), mov(RDX, RCX), ret()},
       {{.Kind = K::Lea, .DstReg = RDX, .SrcReg = RSI, .Disp = 8}, ret()}},
      {"no lea from a 32-bit copy", {mov(RCX, RSI, 4), binImm(O::Add, RCX, 8), mov(RDX, RCX), ret()},
       {mov(RCX, RSI, 4), binImm(O::Add, RCX, 8), mov(RDX, RCX), ret()}},
      {"defined then moved", {loadF(RCX, 8), mov(RDX, RCX), ret()}, {loadF(RDX, 8), ret()}},
      {"a frame address read at once", {leaF(RAX, 48), loadB(RAX, RAX, 8), ret()}, {loadF(RAX, 40), ret()}},
      {"a frame address stored through and dead", {leaF(RCX, 48), storeB(RCX, 16, RDX), ret()}, {storeF(32, RDX), ret()}},
      {"a frame address still read after the load stays", {leaF(RCX, 48), loadB(RAX, RCX, 8), mov(RDX, RCX), ret()},
       {leaF(RCX, 48), loadB(RAX, RCX, 8), mov(RDX, RCX), ret()}},
      {"a frame address at the frame pointer itself stays", {leaF(RAX, 8), loadB(RAX, RAX, 8), ret()},
       {leaF(RAX, 8), loadB(RAX, RAX, 8), ret()}},
      {"extended twice alike", {ext(RCX, RCX, 4, true), ext(R8, RCX, 4, true), ret()}, {ext(R8, RCX, 4, true), ret()}},
      {"extended twice alike, the first still read", {ext(RCX, RCX, 4, true), ext(R8, RCX, 4, true), mov(RDX, RCX), ret()},
       {ext(RCX, RCX, 4, true), mov(R8, RCX), mov(RDX, RCX), ret()}},
      {"extended twice differently stays", {ext(RCX, RCX, 4, true), ext(R8, RCX, 4), ret()},
       {ext(RCX, RCX, 4, true), ext(R8, RCX, 4), ret()}},
      {"compare of two copies", {mov(RAX, R8), mov(RCX, RBX), cmp(RAX, RCX), jcc(CCLess, 1), movImm(RAX, 7, 4), ret(), label(1), movImm(RAX, 9, 4), ret()},
       {cmp(R8, RBX), jcc(CCLess, 1), movImm(RAX, 7, 4), ret(), label(1), movImm(RAX, 9, 4), ret()}},
      {"compare of copies, one read at the target: that copy stays", {mov(RAX, R8), mov(RCX, RBX), cmp(RAX, RCX), jcc(CCLess, 1), movImm(RAX, 7, 4), ret(), label(1), ret()},
       {mov(RAX, R8), cmp(RAX, RBX), jcc(CCLess, 1), movImm(RAX, 7, 4), ret(), label(1), ret()}},
      {"compare of a 32-bit copy: that copy stays", {mov(RAX, R8, 4), mov(RCX, RBX), cmp(RAX, RCX), jcc(CCLess, 1), movImm(RAX, 7, 4), ret(), label(1), movImm(RAX, 9, 4), ret()},
       {mov(RAX, R8, 4), cmp(RAX, RBX), jcc(CCLess, 1), movImm(RAX, 7, 4), ret(), label(1), movImm(RAX, 9, 4), ret()}},
      // A compare of a register with itself is `test`: two copies of one
      // register compared stay a compare of two registers.
      {"compare of two copies of one register", {mov(RAX, R8), mov(RCX, R8), cmp(RAX, RCX), jcc(CCEqual, 1), movImm(RAX, 7, 4), ret(), label(1), movImm(RAX, 9, 4), ret()},
       {mov(RAX, R8), cmp(RAX, R8), jcc(CCEqual, 1), movImm(RAX, 7, 4), ret(), label(1), movImm(RAX, 9, 4), ret()}},
      {"a copy compared with its source stays", {mov(RAX, R8), cmp(RAX, R8), jcc(CCEqual, 1), movImm(RAX, 7, 4), ret(), label(1), movImm(RAX, 9, 4), ret()},
       {mov(RAX, R8), cmp(RAX, R8), jcc(CCEqual, 1), movImm(RAX, 7, 4), ret(), label(1), movImm(RAX, 9, 4), ret()}},
      {"the source compared with a copy stays", {mov(RCX, R8), cmp(R8, RCX), jcc(CCEqual, 1), movImm(RAX, 7, 4), ret(), label(1), movImm(RAX, 9, 4), ret()},
       {mov(RCX, R8), cmp(R8, RCX), jcc(CCEqual, 1), movImm(RAX, 7, 4), ret(), label(1), movImm(RAX, 9, 4), ret()}},
      {"a copy tested tests its source", {mov(RAX, R8), cmp(RAX, RAX), jcc(CCEqual, 1), movImm(RAX, 7, 4), ret(), label(1), movImm(RAX, 9, 4), ret()},
       {cmp(R8, R8), jcc(CCEqual, 1), movImm(RAX, 7, 4), ret(), label(1), movImm(RAX, 9, 4), ret()}},
      {"a copy read at once as an index", {mov(RCX, R8), leaX(RAX, RAX, RCX, 8), ret()}, {leaX(RAX, RAX, R8, 8), ret()}},
      {"a copy read at once by an add", {mov(RCX, R9), bin(O::Add, RAX, RCX), ret()}, {bin(O::Add, RAX, R9), ret()}},
      {"a copy read by an add and after stays", {mov(RCX, R9), bin(O::Add, RAX, RCX), mov(RDX, RCX), ret()},
       {mov(RCX, R9), bin(O::Add, RAX, RCX), mov(RDX, RCX), ret()}},
      {"a copied shift count stays", {mov(RCX, R9), bin(O::Shl, RAX, RCX), ret()}, {mov(RCX, R9), bin(O::Shl, RAX, RCX), ret()}},
      {"a sum copied back", {bin(O::Add, RAX, R9), mov(R9, RAX), movImm(RAX, 7, 4), ret()},
       {bin(O::Add, R9, RAX), movImm(RAX, 7, 4), ret()}},
      {"a difference copied back stays", {bin(O::Sub, RAX, R9), mov(R9, RAX), movImm(RAX, 7, 4), ret()},
       {bin(O::Sub, RAX, R9), mov(R9, RAX), movImm(RAX, 7, 4), ret()}},
      {"a sum copied back and read after stays", {bin(O::Add, RAX, R9), mov(R9, RAX), ret()},
       {bin(O::Add, RAX, R9), mov(R9, RAX), ret()}},
      {"a sign-extended 4-byte load moved in 32 bits stays", {loadF(RCX, 8, 4, true), mov(RDX, RCX, 4), ret()},
       {loadF(RCX, 8, 4, true), mov(RDX, RCX, 4), ret()}},
      // Control flow.
      {"code after a return or a jump, up to a label, goes",
       {ret(), movImm(RAX, 1, 4), jmp(2), label(1), movImm(RAX, 2, 4), jmp(1), ret(), label(2), ret()},
       {ret(), label(1), movImm(RAX, 2, 4), jmp(1), label(2), ret()}},
      {"a jump to a label right behind it goes", {jmp(2), label(1), label(2), ret()}, {label(1), label(2), ret()}},
      {"a jump over code stays", {jcc(CCEqual, 1), jmp(2), label(1), movImm(RAX, 1, 4), label(2), ret()},
       {jcc(CCEqual, 1), jmp(2), label(1), movImm(RAX, 1, 4), label(2), ret()}},
      // A saved left operand joined with a commutative operation.
      {"a reload of the left operand read by the operation", {mov(RCX, RAX), loadF(RAX, 32), bin(O::Add, RAX, RCX), ret()},
       {binF(O::Add, RAX, 32), ret()}},
      // A frame operand read by the operation itself.
      {"a subtraction's frame operand", {loadF(RCX, 32), bin(O::Sub, RAX, RCX), ret()}, {binF(O::Sub, RAX, 32), ret()}},
      {"a 32-bit operation's zero-extended frame operand", {loadF(RCX, 8, 4), bin(O::Xor, RAX, RCX, 4), ret()},
       {binF(O::Xor, RAX, 8, 4), ret()}},
      {"not a sign-extended one", {loadF(RCX, 8, 4, true), bin(O::Add, RAX, RCX), ret()},
       {loadF(RCX, 8, 4, true), bin(O::Add, RAX, RCX), ret()}},
      {"not a 4-byte one read by a 64-bit operation", {loadF(RCX, 8, 4), bin(O::Add, RAX, RCX), ret()},
       {loadF(RCX, 8, 4), bin(O::Add, RAX, RCX), ret()}},
      {"not a shift count", {loadF(RCX, 8), bin(O::Shl, RAX, RCX), ret()}, {loadF(RCX, 8), bin(O::Shl, RAX, RCX), ret()}},
      {"not with its register read after", {loadF(RCX, 8), bin(O::Add, RAX, RCX), mov(RDX, RCX), ret()},
       {loadF(RCX, 8), bin(O::Add, RAX, RCX), mov(RDX, RCX), ret()}},
      {"not for a subtraction", {mov(RCX, RAX), loadF(RAX, 32), bin(O::Sub, RAX, RCX), ret()},
       {mov(RCX, RAX), loadF(RAX, 32), bin(O::Sub, RAX, RCX), ret()}},
      {"not with the right's register read after", {mov(RCX, RAX), loadF(RAX, 32), bin(O::Mul, RAX, RCX), mov(RDX, RCX), ret()},
       {mov(RCX, RAX), loadF(RAX, 32), bin(O::Mul, RAX, RCX), mov(RDX, RCX), ret()}},
      {"not through the copy as a base", {mov(RCX, RAX), loadB(RAX, RCX, 8), bin(O::Add, RAX, RCX), ret()},
       {mov(RCX, RAX), loadB(RAX, RCX, 8), bin(O::Add, RAX, RCX), ret()}},
      // A copy used as a base and dead after: the access goes through its source.
      {"a load through a copy", {mov(RCX, R8), loadB(RCX, RCX, 8), mov(RAX, RCX), ret()}, {loadB(RAX, R8, 8), ret()}},
      {"a store through a copy", {mov(R10, R8), storeB(R10, 4, RAX), ret()}, {storeB(R8, 4, RAX), ret()}},
      {"not a store of the copy itself", {mov(R10, R8), storeB(R10, 4, R10), ret()},
       {mov(R10, R8), storeB(R10, 4, R10), ret()}},
      // A commutative operation on a value copied aside: the operands swap.
      {"a sum with the left operand copied aside", {mov(RCX, RAX), mov(RAX, RBX), bin(O::Add, RAX, RCX), ret()},
       {bin(O::Add, RAX, RBX), ret()}},
      {"not a difference", {mov(RCX, RAX), mov(RAX, RBX), bin(O::Sub, RAX, RCX), ret()},
       {mov(RCX, RAX), mov(RAX, RBX), bin(O::Sub, RAX, RCX), ret()}},
      {"not with the copy read after", {mov(RCX, RAX), mov(RAX, RBX), bin(O::Add, RAX, RCX), mov(RDX, RCX), ret()},
       {mov(RCX, RAX), leaX(RAX, RBX, RCX, 1), mov(RDX, RCX), ret()}},
      // A value outside [0, C] is one unsigned compare, unless a flag of
      // the compares is read after a jump or C is negative.
      {"a range test", {cmpImm(RAX, 0), jcc(CCLess, 1), cmpImm(RAX, 100), jcc(CCLessEqual, 2), label(1), binImm(O::Add, RCX, 1), label(2), label(3), ret()},
       {cmpImm(RAX, 100), jcc(CCBelowEqual, 2), label(1), binImm(O::Add, RCX, 1), label(2), label(3), ret()}},
      {"not with the flags read after the jump", {cmpImm(RAX, 0), jcc(CCLess, 1), cmpImm(RAX, 100), jcc(CCLessEqual, 2), label(1), binImm(O::Add, RCX, 1), label(2), setcc(RDX, CCEqual), ret()},
       {cmpImm(RAX, 0), jcc(CCLess, 1), cmpImm(RAX, 100), jcc(CCLessEqual, 2), label(1), binImm(O::Add, RCX, 1), label(2), setcc(RDX, CCEqual), ret()}},
      {"not a negative bound", {cmpImm(RAX, 0), jcc(CCLess, 1), cmpImm(RAX, -5), jcc(CCLessEqual, 2), label(1), binImm(O::Add, RCX, 1), label(2), ret()},
       {cmpImm(RAX, 0), jcc(CCLess, 1), cmpImm(RAX, -5), jcc(CCLessEqual, 2), label(1), binImm(O::Add, RCX, 1), label(2), ret()}},
      {"not another register", {cmpImm(RAX, 0), jcc(CCLess, 1), cmpImm(RCX, 100), jcc(CCLessEqual, 2), label(1), binImm(O::Add, RCX, 1), label(2), ret()},
       {cmpImm(RAX, 0), jcc(CCLess, 1), cmpImm(RCX, 100), jcc(CCLessEqual, 2), label(1), binImm(O::Add, RCX, 1), label(2), ret()}},
      // A copy then a sum into it: lea, unless the sum's flags are read.
      {"a sum of two registers into a third", {mov(RBX, R9), bin(O::Add, RBX, R8), ret()}, {leaX(RBX, R9, R8, 1), ret()}},
      {"not with the sum's flags read", {mov(RBX, R9), bin(O::Add, RBX, R8), jcc(CCSign, 1), label(1), ret()},
       {mov(RBX, R9), bin(O::Add, RBX, R8), jcc(CCSign, 1), label(1), ret()}},
      {"not a 32-bit sum", {mov(RBX, R9), bin(O::Add, RBX, R8, 4), ret()}, {mov(RBX, R9), bin(O::Add, RBX, R8, 4), ret()}},
      // A 32-bit extension read again only through the low half of a sum.
      {"an extension before a sum extended again", {ext(RAX, RAX, 4, true), bin(O::Add, RAX, R8), ext(R13, RAX, 4, true), movImm(RAX, 1), ret()},
       {bin(O::Add, RAX, R8), ext(R13, RAX, 4, true), movImm(RAX, 1), ret()}},
      {"not before a right shift", {ext(RAX, RAX, 4, true), binImm(O::Shr, RAX, 3), ext(R13, RAX, 4, true), movImm(RAX, 1), ret()},
       {ext(RAX, RAX, 4, true), binImm(O::Shr, RAX, 3), ext(R13, RAX, 4, true), movImm(RAX, 1), ret()}},
      {"not with the whole sum read after", {ext(RAX, RAX, 4, true), bin(O::Add, RAX, R8), ext(R13, RAX, 4, true), ret()},
       {ext(RAX, RAX, 4, true), bin(O::Add, RAX, R8), ext(R13, RAX, 4, true), ret()}},
  };
  // RewriteMach sweeps a list more than once, so want is the end of a chain of rules and not
  // always the effect of one. The extension of a constant zero, for instance, turns into a zero in
  // RBX, which in turn becomes xor ebx, ebx. In the range test a negative value read as unsigned
  // is above 100, so the one unsigned compare lets it fall through to label 1, where the first
  // signed jump used to send it.
  for (const PeepCase& c : cases) {
    EXPECT_EQ(Show(RewriteMach(c.in, {})), Show(c.want)) << c.name;
  }
}

// A spill temporary (its records marked) written once and read once on a
// straight line: the read takes the written register when nothing between
// changes it, else a register nothing between touches and dead from the
// write on; one never read loses its store. A label between, a second
// read or an unmarked access keeps the frame bytes.
TEST(PromoteTempsTest, SpillsTravelInRegisters) {
  // storeF, loadF and binF leave Spill unset; PromoteTemps moves a value into a register only when
  // the accesses to its frame bytes carry the mark, which the last row tests by leaving it off the
  // load.
  auto spill = [](MachInst m) {
    m.Spill = true;
    return m;
  };
  // In the first row RAX still holds the stored value at the add, so add rcx, [rbp-16] becomes add
  // rcx, rax and the store goes. In the second RAX is overwritten with 3 in between, so the value
  // is set aside in R11 and the load becomes a copy from there. R11 serves even with a call after
  // the read, since its life ends at the read.
  const PeepCase cases[] = {
      {"read from the written register", {spill(storeF(16, RAX)), movImm(RCX, 3), spill(binF(O::Add, RCX, 16)), ret()},
       {movImm(RCX, 3), bin(O::Add, RCX, RAX), ret()}},
      {"through a free register", {spill(storeF(16, RAX)), movImm(RAX, 3), spill(loadF(RCX, 16)), ret()},
       {mov(R11, RAX), movImm(RAX, 3), mov(RCX, R11), ret()}},
      {"R11, which no call reads", {spill(storeF(16, RAX)), movImm(RAX, 3), spill(loadF(RCX, 16)), call(), ret()},
       {mov(R11, RAX), movImm(RAX, 3), mov(RCX, R11), call(), ret()}},
      {"a store never read", {spill(storeF(16, RAX)), movImm(RAX, 3), ret()}, {movImm(RAX, 3), ret()}},
      {"not across a label", {spill(storeF(16, RAX)), movImm(RAX, 3), label(1), spill(loadF(RCX, 16)), ret()},
       {spill(storeF(16, RAX)), movImm(RAX, 3), label(1), spill(loadF(RCX, 16)), ret()}},
      {"not read twice", {spill(storeF(16, RAX)), movImm(RAX, 3), spill(loadF(RCX, 16)), spill(loadF(RDX, 16)), ret()},
       {spill(storeF(16, RAX)), movImm(RAX, 3), spill(loadF(RCX, 16)), spill(loadF(RDX, 16)), ret()}},
      {"not with an unmarked access", {spill(storeF(16, RAX)), movImm(RAX, 3), loadF(RCX, 16), ret()},
       {spill(storeF(16, RAX)), movImm(RAX, 3), loadF(RCX, 16), ret()}},
  };
  for (const PeepCase& c : cases) {
    EXPECT_EQ(Show(PromoteTemps(c.in)), Show(c.want)) << c.name;
  }
}

// A load through a base register of bytes a store or a load on the same
// straight line wrote or read at the same address (the base copied, moved
// by a constant and back, or reached by lea) reads the register holding
// them; a load alike of what a load read is the register itself. Anything
// that may have written the bytes or changed the register, a label some
// jump names, another width, or an overlapping store keeps the load.
TEST(ForwardLoadsTest, LoadsReadTheRegisterHoldingTheirBytes) {
  // loadB and storeB are fixed at 8 bytes; the rows on extension, overlap and width need these
  // 4-byte forms.
  auto load4 = [](GPReg d, GPReg base, int32_t disp, bool sign) {
    return MachInst{.Kind = K::Load, .DstReg = d, .SrcReg = base, .Width = 4, .Signed = sign, .Disp = disp};
  };
  auto store4 = [](GPReg base, int32_t disp, GPReg s) {
    return MachInst{.Kind = K::Store, .DstReg = base, .SrcReg = s, .Width = 4, .Disp = disp};
  };
  // Addresses are matched by what the registers hold, not by their names. With R10 set to R8 + 8,
  // [r10] is [r8+8], and the store at 16 writes bytes 16 to 23, outside 8 to 15, so the load
  // becomes mov rcx, rax. Likewise R9 at rbp-64 plus 8 and R10 at rbp-56 are one place. A 4-byte
  // store at 12 does write into 8 to 15 and keeps the load. The call row uses RBX and R12, which a
  // callee preserves, so only the memory is in doubt.
  const PeepCase cases[] = {
      {"stored then loaded", {storeB(R8, 8, RAX), loadB(RCX, R8, 8), ret()}, {storeB(R8, 8, RAX), mov(RCX, RAX), ret()}},
      {"narrow: extended from the register", {store4(R8, 0, RAX), load4(RCX, R8, 0, true), ret()},
       {store4(R8, 0, RAX), ext(RCX, RAX, 4, true), ret()}},
      {"loaded again past a branch, into the same register",
       {load4(RAX, R8, 4, true), cmpImm(RAX, 0), jcc(CCLess, 1), load4(RAX, R8, 4, true), ret(), label(1), ret()},
       {load4(RAX, R8, 4, true), cmpImm(RAX, 0), jcc(CCLess, 1), ret(), label(1), ret()}},
      {"loaded again with the other extension", {load4(RAX, R8, 4, true), load4(RCX, R8, 4, false), ret()},
       {load4(RAX, R8, 4, true), ext(RCX, RAX, 4, false), ret()}},
      {"through a copy and an offset base",
       {storeB(R8, 8, RAX), mov(R10, R8), binImm(O::Add, R10, 8), storeB(R8, 16, RDX), loadB(RCX, R10, 0), ret()},
       {storeB(R8, 8, RAX), mov(R10, R8), binImm(O::Add, R10, 8), storeB(R8, 16, RDX), mov(RCX, RAX), ret()}},
      {"a frame address by lea", {leaF(R9, 64), storeB(R9, 8, RAX), leaF(R10, 56), loadB(RCX, R10, 0), ret()},
       {leaF(R9, 64), storeB(R9, 8, RAX), leaF(R10, 56), mov(RCX, RAX), ret()}},
      {"not once the register changed", {storeB(R8, 8, RAX), movImm(RAX, 1), loadB(RCX, R8, 8), ret()},
       {storeB(R8, 8, RAX), movImm(RAX, 1), loadB(RCX, R8, 8), ret()}},
      {"not once the base changed", {storeB(R8, 8, RAX), binImm(O::Mul, R8, 2), loadB(RCX, R8, 8), ret()},
       {storeB(R8, 8, RAX), binImm(O::Mul, R8, 2), loadB(RCX, R8, 8), ret()}},
      {"not past a store through another base", {storeB(R8, 8, RAX), storeB(R9, 0, RDX), loadB(RCX, R8, 8), ret()},
       {storeB(R8, 8, RAX), storeB(R9, 0, RDX), loadB(RCX, R8, 8), ret()}},
      {"not past an overlapping store", {storeB(R8, 8, RAX), store4(R8, 12, RDX), loadB(RCX, R8, 8), ret()},
       {storeB(R8, 8, RAX), store4(R8, 12, RDX), loadB(RCX, R8, 8), ret()}},
      {"not past a frame store", {storeB(R8, 8, RAX), storeF(16, RDX), loadB(RCX, R8, 8), ret()},
       {storeB(R8, 8, RAX), storeF(16, RDX), loadB(RCX, R8, 8), ret()}},
      {"not past a call", {storeB(RBX, 8, R12), call(), loadB(RCX, RBX, 8), ret()},
       {storeB(RBX, 8, R12), call(), loadB(RCX, RBX, 8), ret()}},
      {"not past a label a jump names",
       {storeB(R8, 8, RAX), label(1), loadB(RCX, R8, 8), jcc(CCLess, 1), ret()},
       {storeB(R8, 8, RAX), label(1), loadB(RCX, R8, 8), jcc(CCLess, 1), ret()}},
      {"not at another width", {storeB(R8, 8, RAX), load4(RCX, R8, 8, true), ret()},
       {storeB(R8, 8, RAX), load4(RCX, R8, 8, true), ret()}},
  };
  // A store that fed a load stays in the result: only the load is replaced, as the bytes may be
  // read again from elsewhere.
  for (const PeepCase& c : cases) {
    EXPECT_EQ(Show(ForwardLoads(c.in)), Show(c.want)) << c.name;
  }
}

// RegDeadFrom tells whether the value a register holds at a position can no longer be read on any
// way on from there, the same question the rows above turn on when they need a dead register. At
// ret the System V convention sets the answer: RAX and RDX can carry results, and RBX and R12 must
// be preserved for the caller, while RCX and R8 mean nothing after it.
TEST(PeepholeTest, DeadRegistersAtReturnsCallsAndJumps) {
  List atRet = {ret()};
  for (GPReg r : {RBX, R12, RAX, RDX}) EXPECT_FALSE(RegDeadFrom(atRet, 0, r)) << int(r);
  for (GPReg r : {RCX, R8}) EXPECT_TRUE(RegDeadFrom(atRet, 0, r)) << int(r);
  List atCall = {call(), ret()};
  // A plain call keeps R11 live for this question, while PromoteTemps and FoldSymbolLoads, in
  // their rows with a call, let R11 end there by a rule of their own.
  EXPECT_FALSE(RegDeadFrom(atCall, 0, R11));
  // Live on the taken path only; a loop back counts as dead on its path.
  List branch = {jcc(CCEqual, 1), movImm(RCX, 0), ret(), label(1), mov(RAX, RCX), ret()};
  EXPECT_FALSE(RegDeadFrom(branch, 0, RCX));
  List loop = {label(1), movImm(RAX, 0), jcc(CCEqual, 1), movImm(RCX, 0), ret()};
  // From position 0 the jump back returns to the same label and adds no read; the other way on
  // overwrites RCX before ret, so nothing reads the old value.
  EXPECT_TRUE(RegDeadFrom(loop, 0, RCX));
  // setcc writes only the low byte: the rest of the register lives on.
  List partial = {setcc(RAX, CCLess), ret()};
  EXPECT_FALSE(RegDeadFrom(partial, 0, RAX));
  // A jump out of the list keeps every register.
  EXPECT_FALSE(RegDeadFrom({{.Kind = K::Jmp, .Label = 9}}, 0, RCX));
}

TEST(PeepholeTest, ALongListIsRewrittenWithoutError) {
  // Thousands of independent windows, each with its liveness question, and
  // a chain that needs more sweeps than allowed: the result comes back.
  List list;
  // Each pair overwrites RCX, so the constant of the pair before is dead after its multiply and
  // can go; for the last pair ret settles it, as it does not read RCX.
  for (int i = 0; i < 20000; i++) {
    list.push_back(movImm(RCX, 8, 4));
    list.push_back(bin(O::Mul, RAX, RCX));
  }
  list.push_back(ret());
  List out = RewriteMach(list, {});
  ASSERT_EQ(out.size(), 20001u);
  EXPECT_EQ(Show({out[0]}), Show({binImm(O::Shl, RAX, 3)}));
  List chain;
  // Only the innermost push and pop are neighbours, so one sweep removes one pair and brings the
  // next together.
  for (int i = 0; i < 40; i++) chain.push_back(push(RAX));
  for (int i = 0; i < 40; i++) chain.push_back(pop(RAX));
  // Eight pairs go, 16 of the 80 instructions, and 64 are left; the 8 is the number of sweeps
  // RewriteMach allows itself, so a change of that limit changes this line.
  EXPECT_EQ(RewriteMach(chain, {}).size(), 80u - 2 * 8);
}

// The liveness work of the rewrites grows with the list: a function of
// calls each followed by its panic-flag test asks one question per call,
// and each question is answered over one analysis of the list per sweep,
// not one built for it.
TEST(PeepholeTest, LivenessWorkGrowsLinearly) {
  // Makes n rounds of six instructions and a shared tail. The jump of each round goes to the one
  // label at the end, so the question whether R11 is dead has a second way on that leads there
  // from anywhere in the list; analysing the list anew for each question would make the work grow
  // with the square of n.
  auto calls = [](int n) {
    List list;
    for (int i = 0; i < n; i++) {
      list.push_back(movImm(RDI, i));
      list.push_back(call());
      list.push_back({.Kind = K::Load, .DstReg = R11, .Width = 4, .Sym = "__panicking"});
      list.push_back(cmp(R11, R11));
      list.push_back(jcc(CCNotEqual, 1));
      list.push_back(mov(RBX, RAX));
    }
    list.push_back(ret());
    list.push_back(label(1));
    list.push_back(call());
    return list;
  };
  auto work = [&](int n) {
    // The counter is read before and after the passes, so that only the work of this run counts
    // and not that of earlier tests.
    uint64_t before = MachLivenessWork();
    List out = FoldSymbolLoads(RewriteMach(calls(n), {}));
    // The input has no compare with an immediate, so each one found was made by folding the load
    // and test of a round into a compare in memory; n of them show that the measured run did the
    // rewrites it is meant to measure.
    EXPECT_EQ(std::count_if(out.begin(), out.end(), [](const MachInst& m) { return m.Kind == K::Cmp && m.HasImm; }), n);
    return MachLivenessWork() - before;
  };
  uint64_t small = work(500), large = work(4000);
  // 4000 rounds are 8 times 500, so linear work grows about 8 times, and the factor 10 leaves some
  // room; quadratic work would grow about 64 times.
  EXPECT_LE(large, 10 * small) << small << " " << large;
}

// MachDepends tells whether two instructions, given in list order, must keep that order, and
// IsBarrier whether an instruction closes the run within which ScheduleMach may move things. An
// answer of false is a permission to swap, so a case that cannot be decided has to come out as
// true.
TEST(ScheduleTest, DependencesAndBarriers) {
  EXPECT_TRUE(IsBarrier(binImm(O::Add, RSP, 16)));
  EXPECT_TRUE(IsBarrier(binImm(O::Sub, RSP, 16)));
  EXPECT_FALSE(IsBarrier(bin(O::Add, RSP, RCX)));
  EXPECT_FALSE(IsBarrier(prefetchF(16)));
  EXPECT_TRUE(IsBarrier({.Kind = static_cast<K>(kMachOpKinds)}));
  // Frame ranges: 8 bytes at [rbp-8] cover offsets 1 to 8.
  EXPECT_FALSE(MachDepends(storeF(8, RAX), loadF(RCX, 12, 4)));
  // A 4-byte read at 8 covers offsets 5 to 8, inside what the store wrote; the one at 12 covers 9
  // to 12 and misses it.
  EXPECT_TRUE(MachDepends(storeF(8, RAX), loadF(RCX, 8, 4)));
  EXPECT_FALSE(MachDepends(loadF(RAX, 8), loadF(RCX, 8)));
  // Memory through a register may be anything.
  MachInst through = {.Kind = K::Store, .DstReg = RDI, .SrcReg = RAX, .Width = 8};
  EXPECT_TRUE(MachDepends(through, loadF(RCX, 40)));
  EXPECT_FALSE(MachDepends(loadB(RAX, RDI, 0), loadB(RCX, RSI, 0)));
  // Flags and registers.
  EXPECT_TRUE(MachDepends(cmp(RAX, RCX), setcc(RDX, CCLess)));
  // The add would overwrite the flags setcc still has to read, so a later write depends on an
  // earlier read as well.
  EXPECT_TRUE(MachDepends(setcc(RDX, CCLess), binImm(O::Add, RSI, 1)));
  EXPECT_FALSE(MachDepends(cmp(RAX, RCX), movImm(RDX, 5)));
  EXPECT_TRUE(MachDepends(bin(O::Add, RAX, RCX), mov(RDX, RAX)));
  // A call changes every vector register, xmm8-15 as well.
  for (GPReg x : {0, 7, 8, 15}) {
    // Vector registers are passed by number in the same register fields, so a SrcReg of 8 means
    // xmm8 here. Under System V a callee preserves none of them.
    EXPECT_TRUE(MachDepends(call(), {.Kind = K::GPFromXmm, .DstReg = RBX, .SrcReg = x})) << int(x);
  }
  // The prologue's frame pointer comes before any frame access.
  EXPECT_TRUE(MachDepends(mov(RBP, RSP), loadF(RAX, 8)));
  // An operation reading its operand from the frame stays on its side of
  // a store of those bytes, and reads no register for it.
  EXPECT_TRUE(MachDepends(storeF(32, RDX), binF(O::Add, RAX, 32)));
  // The add reads offsets 25 to 32 and the 4-byte store writes 25 to 28, so they overlap; the
  // 8-byte store at 40 in the next check writes 33 to 40 and does not.
  EXPECT_TRUE(MachDepends(binF(O::Add, RAX, 32), storeF(28, RDX, 4)));
  EXPECT_FALSE(MachDepends(storeF(40, RDX), binF(O::Add, RAX, 32)));
  EXPECT_FALSE(MachDepends(mov(RCX, RDX), binF(O::Add, RAX, 32)));
  EXPECT_TRUE(MachDepends(mov(RBP, RSP), binF(O::Add, RAX, 32)));
}

// Among the instructions whose dependences are met, ScheduleMach takes loads ahead of the other
// work in these lists, and it starts anew after a barrier. The expected lists fix those picks, so
// a change of its priorities changes them even where the new order would be just as correct.
TEST(ScheduleTest, RunsAreListedGreedily) {
  EXPECT_EQ(Show(ScheduleMach({ret()})), Show({ret()}));
  // A load goes before an independent store; a dependent one stays behind it.
  EXPECT_EQ(Show(ScheduleMach({storeF(8, RAX), loadF(RCX, 16)})), Show({loadF(RCX, 16), storeF(8, RAX)}));
  EXPECT_EQ(Show(ScheduleMach({storeF(8, RAX), loadF(RCX, 8)})), Show({storeF(8, RAX), loadF(RCX, 8)}));
  // Loads of nearby offsets gather; nothing crosses a call.
  List run = {loadF(RAX, 8), movImm(RDX, 5), loadF(RCX, 16), call(), movImm(RSI, 1), loadF(RDI, 24)};
  // The loads of offsets 8 and 16 come together and the mov waits behind them. Behind the call the
  // load of 24 passes the other mov, but it does not join the first two, since the call ends their
  // run.
  EXPECT_EQ(Show(ScheduleMach(run)),
            Show({loadF(RAX, 8), loadF(RCX, 16), movImm(RDX, 5), call(), loadF(RDI, 24), movImm(RSI, 1)}));
  // No flag writer moves between a compare and its reader; a move may.
  List flags = {cmp(RAX, RCX), movImm(RDX, 5), setcc(RSI, CCLess), binImm(O::Add, RDI, 1)};
  EXPECT_EQ(Show(ScheduleMach(flags)), Show(flags));
  List moved = {cmp(RAX, RCX), binImm(O::Add, RDI, 1), loadF(RDX, 8), setcc(RSI, CCLess)};
  // setcc now reads the flags of the add, the last writer before it, so cmp, add and setcc keep
  // their order; the load touches neither the flags nor their registers and goes to the front.
  EXPECT_EQ(Show(ScheduleMach(moved)), Show({loadF(RDX, 8), cmp(RAX, RCX), binImm(O::Add, RDI, 1), setcc(RSI, CCLess)}));
}

struct PrefetchCase {
  const char* name;
  List in, want;
};

// InsertPrefetch looks from a frame load at the loads that follow and, if one within reach has a
// larger offset, puts one prefetch of the largest in front of the first load. Within reach means
// at most 64 bytes further, so 8 to 72 counts and 8 to 80 does not, at most 12 positions later,
// and with no call between.
TEST(PrefetchTest, GroupsOfNearbyStackLoads) {
  // The first load is at index 0 and the second at 13, with 12 constant moves between that neither
  // touch memory nor end a group, so the two are 13 positions apart.
  List thirteen = {loadF(RAX, 8)};
  for (int i = 0; i < 12; i++) thirteen.push_back(movImm(RDX, i, 4));
  thirteen.push_back(loadF(RCX, 16));
  List twelve(thirteen.begin(), thirteen.end());
  // One filler less brings the second load to index 12, the furthest that still counts.
  twelve.erase(twelve.begin() + 1);
  List twelveWant = twelve;
  twelveWant.insert(twelveWant.begin(), prefetchF(16));
  // Loads of 8, 24, 16 and 8 get one prefetch, of 24, and the falling rest starts no group of its
  // own. A load of 16 followed by one of 8 gets none, as nothing lies above the first. The already
  // prefetched row feeds in the result of the rising row, so a second run adds nothing there. The
  // loads through a register have no frame offset to compare and are left alone.
  const PrefetchCase cases[] = {
      {"rising", {loadF(RAX, 8), loadF(RCX, 16)}, {prefetchF(16), loadF(RAX, 8), loadF(RCX, 16)}},
      {"falling", {loadF(RAX, 16), loadF(RCX, 8)}, {loadF(RAX, 16), loadF(RCX, 8)}},
      {"72 bytes apart", {loadF(RAX, 8), loadF(RCX, 80)}, {loadF(RAX, 8), loadF(RCX, 80)}},
      {"64 bytes apart", {loadF(RAX, 8), loadF(RCX, 72)}, {prefetchF(72), loadF(RAX, 8), loadF(RCX, 72)}},
      {"13 positions apart", thirteen, thirteen},
      {"12 positions apart", twelve, twelveWant},
      {"top of a group", {loadF(RAX, 8), loadF(RCX, 24), loadF(RDX, 16), loadF(RSI, 8)},
       {prefetchF(24), loadF(RAX, 8), loadF(RCX, 24), loadF(RDX, 16), loadF(RSI, 8)}},
      {"already prefetched", {prefetchF(16), loadF(RAX, 8), loadF(RCX, 16)}, {prefetchF(16), loadF(RAX, 8), loadF(RCX, 16)}},
      {"a call between", {loadF(RAX, 8), call(), loadF(RCX, 16)}, {loadF(RAX, 8), call(), loadF(RCX, 16)}},
      {"a store between", {loadF(RAX, 8), storeF(40, RDX), loadF(RCX, 16)},
       {prefetchF(16), loadF(RAX, 8), storeF(40, RDX), loadF(RCX, 16)}},
      {"through a register", {loadB(RAX, RDI, 8), loadB(RCX, RDI, 16)}, {loadB(RAX, RDI, 8), loadB(RCX, RDI, 16)}},
      {"one instruction", {loadF(RAX, 8)}, {loadF(RAX, 8)}},
  };
  for (const PrefetchCase& c : cases) {
    EXPECT_EQ(Show(InsertPrefetch(c.in)), Show(c.want)) << c.name;
  }
}

// The pass list says for each name whether it is on, and PassesApplied records those that ran.
// schedule is listed but off, so it is absent there, and the constant move still stands in front
// of the loads, although ScheduleMach can let a load pass such a move.
TEST(MachinePassesTest, OnlySwitchedOnPassesRunInOrder) {
  ModuleLowering m;
  m.Ops["f"] = {movImm(RDX, 5, 4), loadF(RAX, 8), loadF(RCX, 16), ret()};
  ApplyMachinePasses(m, {{"isa-rewrite", true}, {"prefetch", true}, {"schedule", false}}, {});
  EXPECT_EQ(m.PassesApplied, (std::vector<std::string>{"isa-rewrite", "prefetch"}));
  EXPECT_EQ(Show(m.Ops["f"]), Show({movImm(RDX, 5, 4), prefetchF(16), loadF(RAX, 8), loadF(RCX, 16), ret()}));
}

// The x86-64 stages run names of the one pass table, each at its own
// stage, and every machine pass of the table runs here.
TEST(MachinePassesTest, NamesComeFromThePassTable) {
  // Collects the names of the machine passes in the first loop so that the second can check the
  // other direction: the first finds a pass without a row in the table, the second a row without a
  // pass. The set holds views of the names, not copies.
  std::set<std::string_view> machine;
  for (const MachinePass& pass : MachinePasses()) {
    const PassInfo* row = FindPass(pass.Name);
    ASSERT_NE(row, nullptr) << pass.Name;
    EXPECT_EQ(row->Stage, PassStage::Machine) << pass.Name;
    machine.insert(pass.Name);
  }
  for (const PassInfo& pass : PassTable()) {
    if (pass.Stage == PassStage::Machine) {
      EXPECT_TRUE(machine.count(pass.Name)) << pass.Name;
    }
  }
  for (const FunctionPass& pass : FunctionPasses()) {
    const PassInfo* row = FindPass(pass.Name);
    ASSERT_NE(row, nullptr) << pass.Name;
    EXPECT_NE(row->Stage, PassStage::Machine) << pass.Name;
  }
}

// A global's address taken only to load from it becomes one RIP-relative
// load; the address is kept when the load goes elsewhere, reads at an
// offset, extends by sign or narrower than 4 bytes, or the symbol is C's.
TEST(FoldSymbolLoadsTest, OnlyAnAddressOverwrittenByItsLoad) {
  auto lea = [](GPReg d, std::string sym, bool c = false) {
    return MachInst{.Kind = K::LeaSym, .DstReg = d, .Sym = std::move(sym), .CSym = c};
  };
  auto load = [](GPReg d, GPReg base, int32_t disp, uint8_t w, bool sign = false) {
    return MachInst{.Kind = K::Load, .DstReg = d, .SrcReg = base, .Width = w, .Signed = sign, .Disp = disp};
  };
  MachInst folded{.Kind = K::Load, .DstReg = RCX, .Width = 4, .Sym = "__panicking"};
  // The load writes the register that held the address, so nothing can read the address after it
  // and the lea can go. The compare stays a register test because no jump follows it. The lists
  // are compared directly here and not through Show.
  EXPECT_EQ(FoldSymbolLoads({lea(RCX, "__panicking"), load(RCX, RCX, 0, 4), cmp(RCX, RCX, 8)}),
            (List{folded, cmp(RCX, RCX, 8)}));
  // Each row breaks one condition. In the first the load goes to RAX and RCX keeps an address that
  // may still be read; in the last a jump to label 1 could arrive with another address in RCX, so
  // the load cannot take its address from the lea.
  const List kept[] = {
      {lea(RCX, "g"), load(RAX, RCX, 0, 8)},
      {lea(RCX, "g"), load(RCX, RCX, 8, 8)},
      {lea(RCX, "g"), load(RCX, RCX, 0, 4, true)},
      {lea(RCX, "g"), load(RCX, RCX, 0, 1)},
      {lea(RCX, "environ", true), load(RCX, RCX, 0, 8)},
      {lea(RCX, "g"), label(1), load(RCX, RCX, 0, 8)},
  };
  for (const List& list : kept) EXPECT_EQ(FoldSymbolLoads(list), list);
}

// A flag loaded only to be tested before a jump on (not) equal is compared
// in memory, when its register is dead on both ways on: a direct call ends
// R10 and R11 (not RCX, which may carry an argument), and the frame-depth
// function keeps them.
TEST(FoldSymbolLoadsTest, FlagTestedInMemory) {
  auto flag = [](GPReg r) { return MachInst{.Kind = K::Load, .DstReg = r, .Width = 4, .Sym = "__panicking"}; };
  MachInst inMemory{.Kind = K::Cmp, .HasImm = true, .Imm = 0, .Width = 4, .Sym = "__panicking"};
  MachInst depth{.Kind = K::Call, .Sym = kFrameDepthFn};
  // On the fall-through the call ends R11, and at label 1 ret does not read it, so both ways on
  // allow the fold.
  EXPECT_EQ(FoldSymbolLoads({flag(R11), cmp(R11, R11), jcc(CCNotEqual, 1), call(), label(1), ret()}),
            (List{inMemory, jcc(CCNotEqual, 1), call(), label(1), ret()}));
  EXPECT_EQ(FoldSymbolLoads({flag(R11), cmp(R11, R11), jcc(CCEqual, 1), movImm(R11, 0), label(1), ret()}),
            (List{inMemory, jcc(CCEqual, 1), movImm(R11, 0), label(1), ret()}));
  // The row with a jump on less stays since the two compares can differ there: the 4-byte load
  // clears the upper half, so 0x80000000 is positive in the 64-bit test but negative to a 4-byte
  // compare in memory. Equality with 0 comes out the same either way. In the second row the
  // fall-through reads R11, in the third the target does by its push, and in the last there is no
  // jump to show which condition is asked.
  const List kept[] = {
      {flag(RCX), cmp(RCX, RCX), jcc(CCNotEqual, 1), call(), label(1), ret()},
      {flag(R11), cmp(R11, R11), jcc(CCNotEqual, 1), mov(RAX, R11), label(1), ret()},
      {flag(R11), cmp(R11, R11), jcc(CCNotEqual, 1), ret(), label(1), push(R11)},
      {flag(R11), cmp(R11, R11), jcc(CCNotEqual, 1), depth, mov(RAX, R11), label(1), ret()},
      {flag(R11), cmp(R11, R11), jcc(CCLess, 1), ret(), label(1), ret()},
      {flag(R11), cmp(R11, RAX), jcc(CCNotEqual, 1), ret(), label(1), ret()},
      {flag(R11), cmp(R11, R11), ret()},
  };
  for (const List& list : kept) EXPECT_EQ(FoldSymbolLoads(list), list) << Show(list);
}

// A word loaded only to compare a register with is compared in memory.
TEST(FoldSymbolLoadsTest, WordComparedInMemory) {
  auto guard = [](GPReg r) { return MachInst{.Kind = K::Load, .DstReg = r, .Width = 8, .Sym = "frame.guard"}; };
  // The loaded word becomes the right operand and R10 stays the left one, so the order of the
  // compare, and with it the jump on below, keeps its meaning.
  MachInst inMemory{.Kind = K::Cmp, .DstReg = R10, .Width = 8, .Sym = "frame.guard"};
  // R11 is dead on both ways: ret does not read it, and past label 1 the call ends it. That the
  // target pushes R10 is no obstacle, as R10 still holds its value.
  EXPECT_EQ(FoldSymbolLoads({guard(R11), cmp(R10, R11), jcc(CCBelow, 1), ret(), label(1), push(R10), call()}),
            (List{inMemory, jcc(CCBelow, 1), ret(), label(1), push(R10), call()}));
  // In the first row the target still reads R11. In the second the loaded word is the left
  // operand, and folding it into this form would swap the sides of the compare. The third compares
  // only 4 bytes of an 8-byte word, and the fourth has an immediate in place of the other
  // register.
  const List kept[] = {
      {guard(R11), cmp(R10, R11), jcc(CCBelow, 1), ret(), label(1), push(R11)},
      {guard(R11), cmp(R11, R10), ret()},
      {guard(R11), cmp(R10, R11, 4), ret()},
      {guard(R11), cmpImm(R11, 0), ret()},
  };
  for (const List& list : kept) EXPECT_EQ(FoldSymbolLoads(list), list) << Show(list);
}

}  // namespace
}  // namespace ryn::generator::x64
