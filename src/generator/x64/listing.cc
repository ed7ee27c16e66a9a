/*
 * Turns machine instructions into Intel-syntax text for reading. FormatListing walks the module's
 * function names and hands the instructions found under them to FormatMach, which switches on the
 * kind and either builds the text itself or passes the instruction to a helper for loads, stores,
 * arithmetic, extensions or vector work. The helpers share the register name tables and the
 * operand builders, so an address or register is spelled the same way wherever it appears. Nothing
 * here changes an instruction or keeps state between calls.
 */
#include "generator/x64/listing.h"

#include <array>

namespace ryn::generator::x64 {

namespace {

using transform::lir::OpKind;

// Indexed by the x86 register number, whose order is rax, rcx, rdx, rbx and not alphabetical. The
// four tables must stay in step, since one number picks the same register in all of them: 1 gives
// rcx, ecx, cx and cl.
constexpr std::array<const char*, 16> kNames64 = {"rax", "rcx", "rdx", "rbx", "rsp", "rbp",
                                                  "rsi", "rdi", "r8",  "r9",  "r10", "r11",
                                                  "r12", "r13", "r14", "r15"};
constexpr std::array<const char*, 16> kNames32 = {"eax", "ecx", "edx", "ebx", "esp", "ebp",
                                                  "esi", "edi", "r8d", "r9d", "r10d", "r11d",
                                                  "r12d", "r13d", "r14d", "r15d"};
constexpr std::array<const char*, 16> kNames16 = {"ax", "cx", "dx", "bx", "sp", "bp",
                                                  "si", "di", "r8w", "r9w", "r10w", "r11w",
                                                  "r12w", "r13w", "r14w", "r15w"};
// Entries 4 to 7 are the low bytes spl, bpl, sil and dil, not the high bytes ah, ch, dh and bh
// that share those numbers in encodings without a REX prefix.
constexpr std::array<const char*, 16> kNames8 = {"al", "cl", "dl", "bl", "spl", "bpl",
                                                 "sil", "dil", "r8b", "r9b", "r10b", "r11b",
                                                 "r12b", "r13b", "r14b", "r15b"};

// The mask keeps the index inside the 16 entries, so an out-of-range number wraps instead of
// reading past the table: 17 prints as rcx.
std::string N64(GPReg r) { return kNames64[r & 15]; }
std::string N32(GPReg r) { return kNames32[r & 15]; }
std::string N16(GPReg r) { return kNames16[r & 15]; }
std::string N8(GPReg r) { return kNames8[r & 15]; }
// The 32-bit name for Width 4, the 64-bit one otherwise.
std::string Name(GPReg r, uint8_t width) { return width == 4 ? N32(r) : N64(r); }
// Takes a GPReg because MachInst has one pair of register fields for both register files; the
// instruction's kind decides which file the number means.
std::string Xmm(GPReg r) { return "xmm" + std::to_string(r & 15); }
std::string Num(int64_t v) { return std::to_string(v); }

// A nonzero stackOff wins, and base and disp are then ignored. It counts downwards from rbp, so 8
// gives [rbp-8]. A negative disp brings its own minus sign, so only a positive one needs a "+":
// rax with -8 gives [rax-8], with 8 [rax+8].
std::string MemOperand(int32_t stackOff, GPReg base, int32_t disp) {
  if (stackOff != 0) return "[rbp-" + Num(stackOff) + "]";
  if (disp < 0) return "[" + N64(base) + Num(disp) + "]";
  if (disp == 0) return "[" + N64(base) + "]";
  return "[" + N64(base) + "+" + Num(disp) + "]";
}

// In the order of the x86 condition codes, where flipping the lowest bit negates the condition: 4
// is "e" and 5 is "ne". Jcc, SetCC and Cmov all append these, so code 4 gives je, sete and cmove.
constexpr std::array<const char*, 16> kSuffixes = {"o", "no", "b", "ae", "e",  "ne", "be", "a",
                                                   "s", "ns", "p", "np", "l", "ge", "le", "g"};

std::string CCSuffix(uint8_t cc) { return kSuffixes[cc & 15]; }

std::string OpText(OpKind op) { return std::string(transform::lir::String(op)); }

std::string BinMnem(OpKind op) {
  switch (op) {
    case OpKind::Add: return "add";
    case OpKind::Sub: return "sub";
    case OpKind::And: return "and";
    case OpKind::Or: return "or";
    case OpKind::Xor: return "xor";
    default: return OpText(op);
  }
}

// [base+index*scale+disp], the displacement left out when it is 0.
std::string IndexedOperand(GPReg base, const MachInst& m) {
  // Base rax, index rcx, scale 8 and Disp -16 give [rax+rcx*8-16]; with Disp 16 the tail is "+16".
  std::string disp = m.Disp == 0 ? "" : (m.Disp > 0 ? "+" : "") + Num(m.Disp);
  return "[" + N64(base) + "+" + N64(m.IndexReg) + "*" + Num(m.Scale) + disp + "]";
}

std::string FormatLoad(const MachInst& m) {
  // The order of the tests matters: a symbol overrides the register fields, and a nonzero Scale is
  // what marks an index register as present.
  std::string mem = !m.Sym.empty()  ? "[rip+" + m.Sym + "]"
                    : m.Scale != 0 ? IndexedOperand(m.SrcReg, m)
                                   : MemOperand(m.StackOff, m.SrcReg, m.Disp);
  switch (m.Width) {
    case 1: return (m.Signed ? "movsx " : "movzx ") + N64(m.DstReg) + ", byte " + mem;
    case 2: return (m.Signed ? "movsx " : "movzx ") + N64(m.DstReg) + ", word " + mem;
    case 4:
      if (m.Signed) return "movsxd " + N64(m.DstReg) + ", dword " + mem;
      // No movzx is needed for an unsigned 4-byte load: writing a 32-bit register clears the upper
      // half of the 64-bit one.
      return "mov " + N32(m.DstReg) + ", " + mem;
    default: return "mov " + N64(m.DstReg) + ", " + mem;
  }
}

std::string FormatStore(const MachInst& m) {
  // In a store DstReg holds the address base and SrcReg the value, the reverse of a load's use of
  // SrcReg.
  std::string mem = m.Scale != 0 ? IndexedOperand(m.DstReg, m) : MemOperand(m.StackOff, m.DstReg, m.Disp);
  switch (m.Width) {
    case 1: return "mov byte " + mem + ", " + N8(m.SrcReg);
    case 2: return "mov word " + mem + ", " + N16(m.SrcReg);
    case 4: return "mov " + mem + ", " + N32(m.SrcReg);
    default: return "mov " + mem + ", " + N64(m.SrcReg);
  }
}

std::string FormatShift(const std::string& mnem, const MachInst& m) {
  if (m.HasImm) return mnem + " " + Name(m.DstReg, m.Width) + ", " + Num(m.Imm);
  // x86 takes a variable shift count in cl, so SrcReg is not consulted here.
  return mnem + " " + Name(m.DstReg, m.Width) + ", cl";
}

std::string FormatBin(const MachInst& m) {
  std::string d = Name(m.DstReg, m.Width);
  switch (m.BinOp) {
    case OpKind::Mul:
      if (m.HasImm) return "imul " + d + ", " + Num(m.Imm);
      // The base and displacement are dummies, as MemOperand ignores them once the stack offset is
      // nonzero.
      if (m.StackOff != 0) return "imul " + d + ", " + MemOperand(m.StackOff, 0, 0);
      return "imul " + d + ", " + Name(m.SrcReg, m.Width);
    case OpKind::Div:
    case OpKind::Rem:
      // Division names the divisor alone. The dividend is implicitly in rdx:rax, and one
      // instruction leaves the quotient in rax and the remainder in rdx, so Div and Rem print
      // alike.
      return (m.Signed ? "idiv " : "div ") + Name(m.SrcReg, m.Width);
    case OpKind::Shl: return FormatShift("shl", m);
    case OpKind::Shr: return FormatShift(m.Signed ? "sar" : "shr", m);
    default: {
      std::string mnem = BinMnem(m.BinOp);
      if (m.HasImm) return mnem + " " + d + ", " + Num(m.Imm);
      if (m.StackOff != 0) return mnem + " " + d + ", " + MemOperand(m.StackOff, 0, 0);
      return mnem + " " + d + ", " + Name(m.SrcReg, m.Width);
    }
  }
}

std::string FormatExt(const MachInst& m) {
  switch (m.Width) {
    case 1: return (m.Signed ? "movsx " : "movzx ") + N64(m.DstReg) + ", " + N8(m.SrcReg);
    case 2: return (m.Signed ? "movsx " : "movzx ") + N64(m.DstReg) + ", " + N16(m.SrcReg);
    case 4:
      if (m.Signed) return "movsxd " + N64(m.DstReg) + ", " + N32(m.SrcReg);
      return "mov " + N32(m.DstReg) + ", " + N32(m.SrcReg);
    default: return "mov " + N64(m.DstReg) + ", " + N64(m.SrcReg);
  }
}

std::string FormatPrefetch(const MachInst& m) {
  static constexpr const char* kHints[] = {"prefetcht0", "prefetcht1", "prefetcht2", "prefetchnta"};
  return std::string(kHints[m.Imm & 3]) + " " + MemOperand(m.StackOff, m.SrcReg, m.Disp);
}

// Lane size letter for packed integer mnemonics: Width 8 gives "q", as in paddq, and other widths
// give "d", as in paddd.
std::string Lanes(const MachInst& m) { return m.Width == 8 ? "q" : "d"; }

std::string VecBinMnem(const MachInst& m) {
  switch (m.BinOp) {
    case OpKind::Add: return "padd" + Lanes(m);
    case OpKind::Sub: return "psub" + Lanes(m);
    case OpKind::And: return "pand";
    case OpKind::Or: return "por";
    case OpKind::Xor: return "pxor";
    // The "?" shows an operation with no packed mnemonic in this table, so the line stays visible
    // in the listing.
    default: return "p?" + Lanes(m);
  }
}

// The site marker behind a call (see callsites.h), on a line of its own.
std::string SiteMarker(const MachInst& m) {
  if (!m.HasImm) return "";
  // The text carries its own line break and indent because FormatListing indents just the start of
  // what FormatMach returns.
  return "\n    nop dword [rax+" + Num(m.Imm) + "]";
}

}  // namespace

std::string FormatMach(const MachInst& m) {
  using K = MachOpKind;
  GPReg d = m.DstReg, s = m.SrcReg;
  switch (m.Kind) {
    case K::Nop: return "nop";
    case K::Mov:
      if (m.HasImm) return "mov " + Name(d, m.Width) + ", " + Num(m.Imm);
      return "mov " + Name(d, m.Width) + ", " + Name(s, m.Width);
    case K::Load: return FormatLoad(m);
    case K::Store: return FormatStore(m);
    case K::Lea:
      if (m.Scale != 0) return "lea " + N64(d) + ", " + IndexedOperand(s, m);
      if (m.StackOff != 0 || m.Disp == 0) return "lea " + N64(d) + ", [rbp-" + Num(m.StackOff) + "]";
      return "lea " + N64(d) + ", " + MemOperand(0, s, m.Disp);
    case K::LeaSym: return "lea " + N64(d) + ", [rip+" + (m.Sym.empty() ? "?" : m.Sym) + "]";
    case K::Bin: return FormatBin(m);
    case K::Call: return "call " + (m.Sym.empty() ? "?" : m.Sym) + SiteMarker(m);
    case K::CallInd: return "call " + N64(s) + SiteMarker(m);
    case K::Ret: return "ret";
    case K::Jmp: return "jmp .L" + Num(m.Label);
    case K::Jcc: return "j" + CCSuffix(m.CC) + " .L" + Num(m.Label);
    case K::Label: return ".L" + Num(m.Label) + ":";
    case K::Cmp:
      // The symbol forms are tested before the plain immediate, which would otherwise print DstReg
      // and lose the memory operand.
      if (!m.Sym.empty() && m.HasImm) return "cmp dword [rip+" + m.Sym + "], " + Num(m.Imm);
      if (!m.Sym.empty()) return "cmp " + N64(d) + ", [rip+" + m.Sym + "]";
      if (m.HasImm) return "cmp " + Name(d, m.Width) + ", " + Num(m.Imm);
      // Comparing a register with itself would always be equal, so that form stands for a test
      // against zero. PanicBeginFn relies on it, comparing RSI with RSI before its jump on equal.
      if (d == s) return "test " + N64(d) + ", " + N64(d);
      return "cmp " + Name(d, m.Width) + ", " + Name(s, m.Width);
    case K::Push: return "push " + N64(s);
    case K::Pop: return "pop " + N64(d);
    case K::Leave: return "leave";
    case K::Unary: return (m.BinOp == OpKind::Xor ? "not " : "neg ") + Name(d, m.Width);
    case K::Cmov: return "cmov" + CCSuffix(m.CC) + " " + Name(d, m.Width) + ", " + Name(s, m.Width);
    case K::Ud2: return "ud2";
    case K::Prefetch: return FormatPrefetch(m);
    case K::SetCC: return "set" + CCSuffix(m.CC) + " " + N8(d);
    case K::Ext: return FormatExt(m);
    // Sign-extends eax into edx, or rax into rdx, to form the dividend that idiv reads.
    case K::Cdq: return m.Width == 4 ? "cdq" : "cqo";
    case K::XmmFromGP: return "movq " + Xmm(d) + ", " + N64(s);
    case K::GPFromXmm: return "movq " + N64(d) + ", " + Xmm(s);
    case K::FloatBin:
      // The mnemonic is the LIR name of the operation plus a suffix, so renaming an operation
      // there changes this text.
      return OpText(m.BinOp) + (m.Width == 4 ? "ss" : "sd") + " " + Xmm(d) + ", " + Xmm(s);
    case K::CvttToInt:
      // Width is the size of the float operand in the conversions; the integer side is printed as
      // a 64-bit register.
      return std::string(m.Width == 4 ? "cvttss2si " : "cvttsd2si ") + N64(d) + ", " + Xmm(s);
    case K::FloatUcomi: return (m.Width == 4 ? "ucomiss " : "ucomisd ") + Xmm(d) + ", " + Xmm(s);
    case K::IntToFloat: return (m.Width == 4 ? "cvtsi2ss " : "cvtsi2sd ") + Xmm(d) + ", " + N64(s);
    case K::FloatWiden: return "cvtss2sd " + Xmm(d) + ", " + Xmm(s);
    case K::FloatNarrow: return "cvtsd2ss " + Xmm(d) + ", " + Xmm(s);
    case K::RepMovsq: return "rep movsq";
    case K::RepStosq: return "rep stosq";
    case K::VecZero: return "pxor " + Xmm(d) + ", " + Xmm(d);
    case K::VecBin: return VecBinMnem(m) + " " + Xmm(d) + ", " + Xmm(s);
    case K::VecLoad: {
      if (m.Disp == 0) return "movdqu " + Xmm(d) + ", [" + N64(s) + "]";
      std::string disp = (m.Disp > 0 ? "+" : "") + Num(m.Disp);
      return "movdqu " + Xmm(d) + ", [" + N64(s) + disp + "]";
    }
    case K::VecShuffle: return "pshufd " + Xmm(d) + ", " + Xmm(s) + ", " + Num(m.Imm);
    case K::VecInterleaveLo: return "punpcklqdq " + Xmm(d) + ", " + Xmm(s);
    // Every lane equals itself, so the comparison sets all bits whatever the register held before.
    case K::VecAllOnes: return "pcmpeqd " + Xmm(d) + ", " + Xmm(d);
    case K::VecShiftImm:
      return (m.BinOp == OpKind::Shl ? "psll" : "psrl") + Lanes(m) + " " + Xmm(d) + ", " + Num(m.Imm);
    case K::VecShiftBytes: return "pslldq " + Xmm(d) + ", " + Num(m.Imm);
  }
  // Reached by a kind that has no case above, which is then printed by its name without operands.
  return String(m.Kind);
}

// Needs lowering.Ops filled, which SelectModule does only when a listing is requested; otherwise
// it encodes the lists and drops them. Names sets the order and Ops is just looked up, so a list
// whose name is absent from Names is not printed.
std::string FormatListing(const ModuleLowering& lowering) {
  std::string out = ".intel_syntax noprefix\n\n.text\n";
  for (const std::string& name : lowering.Names) {
    out += "\n";
    if (name == "main") out += ".globl main\n.type main, @function\n";
    out += name + ":\n";
    auto ops = lowering.Ops.find(name);
    // A name without a list keeps its label line and gets no instructions.
    if (ops == lowering.Ops.end()) continue;
    for (const MachInst& m : ops->second) {
      // Labels stay at the left margin, and instructions are indented beneath them.
      if (m.Kind != MachOpKind::Label) out += "    ";
      out += FormatMach(m);
      out += "\n";
    }
  }
  return out;
}

}  // namespace ryn::generator::x64
