/*
 * Translates machine instruction records into x86-64 bytes and the relocations that go with them.
 * EncodeMach walks the list and handles labels, jumps, direct calls and symbol operands itself,
 * since these depend on the offset in the function. Everything else goes through EncodeOne, which
 * picks an encoder by kind. The encoders build a small Bytes buffer from shared helpers for REX,
 * ModRM and memory operands, and report unsupported input as an error that EncodeMach tags with
 * the instruction's index. In loads, stores and lea, a nonzero Scale selects the indexed operand
 * first, then a nonzero StackOff the frame operand.
 */
#include "generator/x64/encode.h"

#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>

#include "absl/container/flat_hash_map.h"

namespace ryn::generator::x64 {

namespace {

using transform::lir::OpKind;

// One instruction's bytes, held inline: the longest form is 15 bytes, and a
// call's site marker adds 7. Encoding a function builds one per instruction,
// so a heap buffer each would cost more than the encoding.
class Bytes {
 public:
  Bytes() = default;
  Bytes(std::initializer_list<uint8_t> list) { insert(end(), list.begin(), list.end()); }

  // Every append goes through here, so this one check guards the buffer.
  void push_back(uint8_t b) {
    if (size_ == kCapacity) Overflow();
    data_[size_++] = b;
  }
  // The position is ignored and the bytes go at the end; the parameter only gives calls the shape
  // of a vector's insert.
  void insert(const uint8_t* /*at the end*/, const uint8_t* first, const uint8_t* last) {
    for (; first != last; ++first) push_back(*first);
  }
  void insert(const uint8_t* at, std::initializer_list<uint8_t> list) {
    insert(at, list.begin(), list.end());
  }
  size_t size() const { return size_; }
  const uint8_t* begin() const { return data_; }
  const uint8_t* end() const { return data_ + size_; }

 private:
  static constexpr uint8_t kCapacity = 23;
  [[noreturn]] static void Overflow();
  uint8_t data_[kCapacity]{};
  uint8_t size_ = 0;
};

// push_back cannot return an Error, so an instruction that is too long ends the process.
void Bytes::Overflow() {
  std::fprintf(stderr, "encode: instruction longer than %d bytes\n", kCapacity);
  std::abort();
}

// A call's site marker: `nop dword [rax+index]`, right at the call's
// return address.
void AppendSiteMarker(Bytes& b, int64_t index) {
  // ModRM 0x80 selects [rax + disp32], and the index fills the displacement, low byte first: 258
  // becomes 02 01 00 00. The nop reads no memory, so the value of RAX does not matter.
  b.insert(b.end(), {0x0F, 0x1F, 0x80});
  for (int k = 0; k < 4; k++) b.push_back(static_cast<uint8_t>(static_cast<uint64_t>(index) >> (8 * k)));
}
using support::Error;

Error Fail(std::string message) { return Error::New(std::move(message)); }

// Also used for xmm numbers, which have the same range of 0 to 15. The low three bits go into
// ModRM or the opcode and the fourth into REX.
Error CheckReg(GPReg r) {
  if (r > 15) return Fail("invalid GP register " + std::to_string(r));
  return {};
}

std::string OpName(OpKind op) { return std::string(transform::lir::String(op)); }

uint8_t Rex(bool w, bool r, bool x, bool b) {
  // The layout is 0100WRXB: W selects 64-bit operands, and R, X and B extend the reg, index and rm
  // or base fields. W with B gives 0x49.
  return static_cast<uint8_t>(0x40 | (w << 3) | (r << 2) | (x << 1) | static_cast<int>(b));
}

// Appends a REX byte only when it carries a bit.
void OptRex(Bytes& out, bool w, bool r, bool x, bool b) {
  if (w || r || x || b) out.push_back(Rex(w, r, x, b));
}

uint8_t ModRM(int mod, int reg, int rm) {
  // Keeps only three bits of each register, so a caller must pass the fourth through REX. ModRM(3,
  // 1, 8) is 192 + 8 + 0 = 0xC8, the same byte as for register 0.
  return static_cast<uint8_t>(mod * 64 + (reg & 7) * 8 + (rm & 7));
}
// Mode 3 means that rm is a register and not a memory operand.
uint8_t RR(int reg, int rm) { return ModRM(3, reg, rm); }

void Put32(Bytes& out, int64_t v) {
  // Writes the low 32 bits in little-endian order and drops the rest without a check: -8 becomes
  // F8 FF FF FF.
  auto u = static_cast<uint64_t>(v);
  for (int k = 0; k < 4; k++) out.push_back(static_cast<uint8_t>(u >> (8 * k)));
}
void Put64(Bytes& out, int64_t v) {
  auto u = static_cast<uint64_t>(v);
  for (int k = 0; k < 8; k++) out.push_back(static_cast<uint8_t>(u >> (8 * k)));
}

// The CPU sign-extends 8-bit immediates and displacements, so 127 fits and 128 does not.
bool FitsI8(int64_t v) { return v >= -128 && v <= 127; }

// Every width except 4 counts as 64-bit, including an unset width of 0.
bool Wide(const MachInst& m) { return m.Width != 4; }

// [rbp - StackOff]: ModRM with an 8- or 32-bit displacement.
void FrameOperand(Bytes& out, int reg, int32_t stackOff) {
  // Widened before the negation so that the smallest int32_t cannot overflow. Offset 128 gives
  // -128 and one byte, while 136 needs four.
  int64_t disp = -static_cast<int64_t>(stackOff);
  if (FitsI8(disp)) {
    out.push_back(ModRM(1, reg, 5));
    out.push_back(static_cast<uint8_t>(disp));
  } else {
    out.push_back(ModRM(2, reg, 5));
    Put32(out, disp);
  }
}

// [base + disp] in its shortest form.
void BaseOperand(Bytes& out, int reg, GPReg base, int32_t disp) {
  // Only the low three bits matter to ModRM, so r13 shares the special case of rbp, and r12 that
  // of rsp.
  int low = base & 7;
  int mod = disp == 0 ? 0 : FitsI8(disp) ? 1 : 2;
  // In mode 0 an rm of 5 means RIP-relative, so [r13] is written as [r13 + 0] with mode 1.
  if (low == 5 && mod == 0) mod = 1;  // [rbp] and [r13] need a displacement byte
  out.push_back(ModRM(mod, reg, low));
  // 0x24 stands for no index and base 4; an rm of 4 announces this byte.
  if (low == 4) out.push_back(0x24);  // rsp and r12 need a SIB byte
  if (mod == 1) out.push_back(static_cast<uint8_t>(disp));
  if (mod == 2) Put32(out, disp);
}

// A register-from-memory or memory-from-register instruction: prefixes, the
// REX byte, the opcode bytes, then the frame or base operand. `byteRegs`
// forces a REX for value registers 4 to 7 so they name spl..dil.
struct MemForm {
  Bytes prefixes;
  bool w = false;
  bool byteRegs = false;
  Bytes opcode;
};

Bytes MemOp(const MemForm& f, GPReg reg, bool frame, int32_t stackOff, GPReg base, int32_t disp) {
  // Legacy prefixes come first because a REX byte counts only directly before the opcode.
  Bytes out = f.prefixes;
  // The frame operand is based on rbp, which needs no extension bit, so `base` is ignored there.
  bool r = reg >= 8, b = !frame && base >= 8;
  bool force = f.byteRegs && reg >= 4 && reg <= 7;
  if (f.w || r || b || force) out.push_back(Rex(f.w, r, false, b));
  out.insert(out.end(), f.opcode.begin(), f.opcode.end());
  if (frame) {
    FrameOperand(out, reg, stackOff);
  } else {
    BaseOperand(out, reg, base, disp);
  }
  return out;
}

// [base + index * scale + disp] through a SIB byte, in its shortest form.
// The index is never RSP, which the SIB byte reads as no index.
Bytes IndexedMemOp(const MemForm& f, GPReg reg, GPReg base, const MachInst& m) {
  Bytes out = f.prefixes;
  bool force = f.byteRegs && reg >= 4 && reg <= 7;
  if (f.w || reg >= 8 || m.IndexReg >= 8 || base >= 8 || force) {
    out.push_back(Rex(f.w, reg >= 8, m.IndexReg >= 8, base >= 8));
  }
  out.insert(out.end(), f.opcode.begin(), f.opcode.end());
  int mod = m.Disp == 0 ? 0 : FitsI8(m.Disp) ? 1 : 2;
  if ((base & 7) == 5 && mod == 0) mod = 1;  // base rbp or r13 needs a displacement byte
  // Any scale other than 1, 2 or 4 is taken as 8, so CheckIndexed must have run before.
  int log2 = m.Scale == 1 ? 0 : m.Scale == 2 ? 1 : m.Scale == 4 ? 2 : 3;
  out.push_back(ModRM(mod, reg, 4));
  // Scale 8, index 1 and base 0 give 3 * 64 + 8 + 0 = 0xC8.
  out.push_back(static_cast<uint8_t>(log2 * 64 + (m.IndexReg & 7) * 8 + (base & 7)));
  if (mod == 1) out.push_back(static_cast<uint8_t>(m.Disp));
  if (mod == 2) Put32(out, m.Disp);
  return out;
}

using Encoded = support::Result<Bytes>;

// The checks of an indexed operand's registers and scale.
support::Error CheckIndexed(const MachInst& m, GPReg base) {
  if (auto e = CheckReg(base)) return e;
  if (auto e = CheckReg(m.IndexReg)) return e;
  // Only RSP is refused: r12 has the same low bits, but its REX.X bit tells it apart.
  if (m.IndexReg == RSP) return Fail(String(m.Kind) + " SIB: index cannot be rsp");
  if (m.Scale != 1 && m.Scale != 2 && m.Scale != 4 && m.Scale != 8) {
    return Fail(String(m.Kind) + " SIB: scale " + std::to_string(m.Scale));
  }
  return {};
}

Encoded EncodeMov(const MachInst& m) {
  if (auto e = CheckReg(m.DstReg)) return e;
  Bytes out;
  if (m.HasImm) {
    // The narrow widths share the 32-bit form, which clears the upper half of the register. Other
    // widths take the form with a full 8-byte immediate.
    if (m.Width == 1 || m.Width == 2 || m.Width == 4) {
      if (m.DstReg >= 8) out.push_back(0x41);
      out.push_back(static_cast<uint8_t>(0xB8 + (m.DstReg & 7)));
      Put32(out, m.Imm);
    } else {
      out.push_back(Rex(true, false, false, m.DstReg >= 8));
      out.push_back(static_cast<uint8_t>(0xB8 + (m.DstReg & 7)));
      Put64(out, m.Imm);
    }
    return out;
  }
  if (auto e = CheckReg(m.SrcReg)) return e;
  // Opcode 0x89 has the source in reg and the destination in rm, so R follows the source and B the
  // destination.
  OptRex(out, Wide(m), m.SrcReg >= 8, false, m.DstReg >= 8);
  out.push_back(0x89);
  out.push_back(RR(m.SrcReg, m.DstReg));
  return out;
}

Encoded EncodeLoad(const MachInst& m) {
  if (auto e = CheckReg(m.DstReg)) return e;
  if (!m.Sym.empty()) {
    // `mov r, [rip+sym]`, 4 or 8 bytes zero-extended; the displacement
    // comes last.
    if (m.Signed || (m.Width != 4 && m.Width != 8)) return Fail("unsupported symbol load");
    Bytes b;
    OptRex(b, m.Width == 8, m.DstReg >= 8, false, false);
    // Mode 0 with rm 5 is RIP-relative. The four zero bytes are the field that EncodeMach's
    // relocation fills.
    b.insert(b.end(), {0x8B, ModRM(0, m.DstReg, 5), 0, 0, 0, 0});
    return b;
  }
  bool frame = m.StackOff != 0;
  if (m.Scale != 0) {
    if (auto e = CheckIndexed(m, m.SrcReg)) return e;
  } else if (!frame) {
    if (auto e = CheckReg(m.SrcReg)) return e;
  }
  MemForm f;
  switch (m.Width) {
    case 0:
    case 8:
      f = {{}, true, false, {0x8B}};
      break;
    case 1:
      // With REX.W the narrow loads extend to all 64 bits, by sign or by zero.
      f = {{}, true, false, {0x0F, static_cast<uint8_t>(m.Signed ? 0xBE : 0xB6)}};
      break;
    case 2:
      f = {{}, true, false, {0x0F, static_cast<uint8_t>(m.Signed ? 0xBF : 0xB7)}};
      break;
    case 4:
      // A plain 32-bit load already clears the upper half, so only the signed case needs REX.W and
      // its own opcode.
      f = m.Signed ? MemForm{{}, true, false, {0x63}} : MemForm{{}, false, false, {0x8B}};
      break;
    default:
      return Fail("unsupported load width " + std::to_string(m.Width));
  }
  if (m.Scale != 0) return IndexedMemOp(f, m.DstReg, m.SrcReg, m);
  return MemOp(f, m.DstReg, frame, m.StackOff, m.SrcReg, m.Disp);
}

// The roles are those of a store: SrcReg holds the value and DstReg the base address.
Encoded EncodeStore(const MachInst& m) {
  if (auto e = CheckReg(m.SrcReg)) return e;
  bool frame = m.StackOff != 0;
  if (m.Scale != 0) {
    if (auto e = CheckIndexed(m, m.DstReg)) return e;
  } else if (!frame) {
    if (auto e = CheckReg(m.DstReg)) return e;
  }
  MemForm f;
  switch (m.Width) {
    case 0:
    case 8:
      f = {{}, true, false, {0x89}};
      break;
    case 1:
      // Without a REX byte, registers 4 to 7 would name ah, ch, dh and bh in a byte store.
      f = {{}, false, true, {0x88}};
      break;
    case 2:
      f = {{0x66}, false, false, {0x89}};
      break;
    case 4:
      // A forced REX does not change the meaning of a 4-byte store, only its length: storing
      // register 6 at [rcx] gives 40 89 31.
      f = {{}, false, true, {0x89}};
      break;
    default:
      return Fail("unsupported store width " + std::to_string(m.Width));
  }
  if (m.Scale != 0) return IndexedMemOp(f, m.SrcReg, m.DstReg, m);
  return MemOp(f, m.SrcReg, frame, m.StackOff, m.DstReg, m.Disp);
}

Encoded EncodeLea(const MachInst& m) {
  if (auto e = CheckReg(m.DstReg)) return e;
  if (m.Scale != 0) {
    if (auto e = CheckIndexed(m, m.SrcReg)) return e;
    return IndexedMemOp({{}, true, false, {0x8D}}, m.DstReg, m.SrcReg, m);
  }
  MemForm f{{}, true, false, {0x8D}};
  if (m.StackOff != 0) return MemOp(f, m.DstReg, true, m.StackOff, 0, 0);
  if (m.Disp != 0) {
    if (auto e = CheckReg(m.SrcReg)) return e;
    return MemOp(f, m.DstReg, false, 0, m.SrcReg, m.Disp);
  }
  // An address that is just a register is refused, so copying one has to be a Mov.
  return Fail("lea requires StackOff, Disp, or SIB Scale");
}

Encoded EncodeLeaSym(const MachInst& m) {
  if (auto e = CheckReg(m.DstReg)) return e;
  // REX.W is always present, so the displacement always starts at byte 3, which EncodeMach relies
  // on.
  return Bytes{Rex(true, m.DstReg >= 8, false, false), 0x8D, ModRM(0, m.DstReg, 5), 0, 0, 0, 0};
}

// /digit register form: [REX] opcode ModRM(3, digit, d).
Bytes DigitForm(const MachInst& m, uint8_t opcode, int digit, GPReg rm) {
  // The reg field holds part of the opcode, so only rm can need an extension bit.
  Bytes out;
  OptRex(out, Wide(m), false, false, rm >= 8);
  out.push_back(opcode);
  out.push_back(RR(digit, rm));
  return out;
}

Encoded EncodeBin(const MachInst& m) {
  OpKind op = m.BinOp;
  // Both use one instruction, which divides rdx:rax and leaves the quotient in rax and the
  // remainder in rdx. RDX must be set up beforehand, and DstReg is not looked at.
  if (op == OpKind::Div || op == OpKind::Rem) {
    if (auto e = CheckReg(m.SrcReg)) return e;
    return DigitForm(m, 0xF7, m.Signed ? 7 : 6, m.SrcReg);
  }
  if (op == OpKind::Shl || op == OpKind::Shr) {
    if (auto e = CheckReg(m.DstReg)) return e;
    // The digits select shl (4), logical shr (5) and arithmetic sar (7); Signed matters only for
    // right shifts.
    int n = op == OpKind::Shl ? 4 : m.Signed ? 7 : 5;
    // Without an immediate the count is taken from CL.
    if (!m.HasImm) return DigitForm(m, 0xD3, n, m.DstReg);
    // A shift by one has a form without the count byte, the one an
    // assembler picks.
    if (m.Imm == 1) return DigitForm(m, 0xD1, n, m.DstReg);
    Bytes out = DigitForm(m, 0xC1, n, m.DstReg);
    out.push_back(static_cast<uint8_t>(m.Imm));
    return out;
  }
  if (m.HasImm) {
    if (op != OpKind::Add && op != OpKind::Sub) {
      return Fail("imm form unsupported for binop " + OpName(op));
    }
    if (auto e = CheckReg(m.DstReg)) return e;
    int digit = op == OpKind::Add ? 0 : 5;
    // Adding 100 takes one immediate byte, while 200 takes the four-byte form, since as one byte
    // it would read as -56.
    if (FitsI8(m.Imm)) {
      Bytes out = DigitForm(m, 0x83, digit, m.DstReg);
      out.push_back(static_cast<uint8_t>(m.Imm));
      return out;
    }
    Bytes out = DigitForm(m, 0x81, digit, m.DstReg);
    Put32(out, m.Imm);
    return out;
  }
  if (m.StackOff != 0) {
    // op r, [rbp - off]: the register-from-memory opcodes.
    uint8_t load = 0;
    switch (op) {
      case OpKind::Add: load = 0x03; break;
      case OpKind::Sub: load = 0x2B; break;
      case OpKind::And: load = 0x23; break;
      case OpKind::Or: load = 0x0B; break;
      case OpKind::Xor: load = 0x33; break;
      // Multiplication has a two-byte opcode, chosen below, so `load` stays unused.
      case OpKind::Mul: break;
      default:
        return Fail("memory form unsupported for binop " + OpName(op));
    }
    if (auto e = CheckReg(m.DstReg)) return e;
    MemForm f{{}, Wide(m), false, op == OpKind::Mul ? Bytes{0x0F, 0xAF} : Bytes{load}};
    return MemOp(f, m.DstReg, true, m.StackOff, 0, 0);
  }
  uint8_t opcode = 0;
  switch (op) {
    case OpKind::Add: opcode = 0x01; break;
    case OpKind::Sub: opcode = 0x29; break;
    case OpKind::And: opcode = 0x21; break;
    case OpKind::Or: opcode = 0x09; break;
    case OpKind::Xor: opcode = 0x31; break;
    case OpKind::Mul: break;
    default:
      return Fail("unsupported binop " + OpName(op));
  }
  if (auto e = CheckReg(m.DstReg)) return e;
  if (auto e = CheckReg(m.SrcReg)) return e;
  Bytes out;
  if (op == OpKind::Mul) {
    // Multiplication has its destination in reg, the reverse of the other operations below, so the
    // R and B bits swap too.
    OptRex(out, Wide(m), m.DstReg >= 8, false, m.SrcReg >= 8);
    out.insert(out.end(), {0x0F, 0xAF, RR(m.DstReg, m.SrcReg)});
    return out;
  }
  OptRex(out, Wide(m), m.SrcReg >= 8, false, m.DstReg >= 8);
  out.push_back(opcode);
  out.push_back(RR(m.SrcReg, m.DstReg));
  return out;
}

Encoded EncodeCmp(const MachInst& m) {
  if (!m.Sym.empty()) {
    // `cmp dword [rip+sym], imm8`: the displacement, then the immediate;
    // `cmp r64, [rip+sym]`: the displacement last.
    if (!m.HasImm && m.Width == 8) {
      if (auto e = CheckReg(m.DstReg)) return e;
      Bytes b;
      OptRex(b, true, m.DstReg >= 8, false, false);
      b.insert(b.end(), {0x3B, ModRM(0, m.DstReg, 5), 0, 0, 0, 0});
      return b;
    }
    if (!m.HasImm || m.Width != 4 || !FitsI8(m.Imm)) return Fail("unsupported symbol compare");
    // The immediate follows the displacement, so the relocated field is at bytes 2 to 5 of 7.
    return Bytes{0x83, ModRM(0, 7, 5), 0, 0, 0, 0, static_cast<uint8_t>(m.Imm)};
  }
  if (auto e = CheckReg(m.DstReg)) return e;
  if (m.HasImm) {
    if (FitsI8(m.Imm)) {
      Bytes out = DigitForm(m, 0x83, 7, m.DstReg);
      out.push_back(static_cast<uint8_t>(m.Imm));
      return out;
    }
    Bytes out;
    // RAX has a form without a ModRM byte, one byte shorter than the general one.
    if (m.DstReg == RAX) {
      if (Wide(m)) out.push_back(0x48);
      out.push_back(0x3D);
    } else {
      out = DigitForm(m, 0x81, 7, m.DstReg);
    }
    Put32(out, m.Imm);
    return out;
  }
  if (auto e = CheckReg(m.SrcReg)) return e;
  Bytes out;
  // Naming one register twice asks whether it is zero. A real cmp of a register with itself would
  // always report equal, while test sets the flags from the value.
  if (m.DstReg == m.SrcReg) {
    // The self-compare is the 64-bit test whatever the width.
    bool hi = m.DstReg >= 8;
    out.insert(out.end(), {Rex(true, hi, false, hi), 0x85, RR(m.DstReg, m.DstReg)});
    return out;
  }
  OptRex(out, Wide(m), m.SrcReg >= 8, false, m.DstReg >= 8);
  out.push_back(0x39);
  out.push_back(RR(m.SrcReg, m.DstReg));
  return out;
}

Encoded EncodeUnary(const MachInst& m) {
  if (auto e = CheckReg(m.DstReg)) return e;
  // Xor as a unary operation means bitwise not.
  if (m.BinOp == OpKind::Xor) return DigitForm(m, 0xF7, 2, m.DstReg);
  if (m.BinOp == OpKind::Neg) return DigitForm(m, 0xF7, 3, m.DstReg);
  return Fail("unsupported unary " + OpName(m.BinOp));
}

Encoded EncodeCmov(const MachInst& m) {
  if (auto e = CheckReg(m.DstReg)) return e;
  if (auto e = CheckReg(m.SrcReg)) return e;
  Bytes out;
  OptRex(out, Wide(m), m.DstReg >= 8, false, m.SrcReg >= 8);
  // The low four bits of CC pick the condition: 4, equal, gives 0F 44. The destination is in reg
  // here, unlike in a plain move.
  out.insert(out.end(), {0x0F, static_cast<uint8_t>(0x40 + (m.CC & 15)), RR(m.DstReg, m.SrcReg)});
  return out;
}

// Writes only the low byte of the register; the upper bits keep their old value.
Encoded EncodeSetCC(const MachInst& m) {
  if (auto e = CheckReg(m.DstReg)) return e;
  Bytes out;
  if (m.DstReg >= 8) {
    out.push_back(0x41);
  } else if (m.DstReg >= 4) {
    // An empty REX makes registers 4 to 7 mean spl to dil instead of ah to bh.
    out.push_back(0x40);
  }
  out.insert(out.end(), {0x0F, static_cast<uint8_t>(0x90 + (m.CC & 15)), RR(0, m.DstReg)});
  return out;
}

Encoded EncodeExt(const MachInst& m) {
  if (auto e = CheckReg(m.DstReg)) return e;
  if (auto e = CheckReg(m.SrcReg)) return e;
  bool r = m.DstReg >= 8, b = m.SrcReg >= 8;
  switch (m.Width) {
    case 1:
      // REX is always present here, so a source numbered 4 to 7 is read as spl to dil.
      return Bytes{Rex(true, r, false, b), 0x0F, static_cast<uint8_t>(m.Signed ? 0xBE : 0xB6),
                   RR(m.DstReg, m.SrcReg)};
    case 2:
      return Bytes{Rex(true, r, false, b), 0x0F, static_cast<uint8_t>(m.Signed ? 0xBF : 0xB7),
                   RR(m.DstReg, m.SrcReg)};
    case 4: {
      if (m.Signed) return Bytes{Rex(true, r, false, b), 0x63, RR(m.DstReg, m.SrcReg)};
      // A 32-bit move clears the upper half, which is the zero extension. Its source sits in reg,
      // so the extension bits are swapped compared with the cases above.
      Bytes out;
      OptRex(out, false, m.SrcReg >= 8, false, m.DstReg >= 8);
      out.push_back(0x89);
      out.push_back(RR(m.SrcReg, m.DstReg));
      return out;
    }
    default:
      return Fail("unsupported ext width " + std::to_string(m.Width));
  }
}

// The reg field of PREFETCHh: NTA 0, T0 1, T1 2, T2 3. The record's hint
// numbers the temporal hints first (0 T0, 1 T1, 2 T2, 3 NTA), as the listing
// prints them, so the field is the hint plus one, wrapping.
int PrefetchField(int64_t imm) { return static_cast<int>((imm + 1) & 3); }

Encoded EncodePrefetch(const MachInst& m) {
  // Hint 0 gives 1, and hint 3 gives 4 & 3 = 0.
  int h = PrefetchField(m.Imm);
  Bytes out;
  if (m.StackOff != 0) {
    out = {0x0F, 0x18};
    FrameOperand(out, h, m.StackOff);
    return out;
  }
  if (auto e = CheckReg(m.SrcReg)) return e;
  if (m.SrcReg >= 8) out.push_back(0x41);
  out.push_back(0x0F);
  out.push_back(0x18);
  // The same two exceptions as in BaseOperand: low bits 5 need a zero displacement byte, and low
  // bits 4 need a SIB byte.
  switch (m.SrcReg & 7) {
    case 5:
      out.insert(out.end(), {ModRM(1, h, 5), 0x00});
      break;
    case 4:
      out.insert(out.end(), {ModRM(0, h, 4), 0x24});
      break;
    default:
      out.push_back(ModRM(0, h, m.SrcReg));
  }
  return out;
}

// prefix [REX] 0F op rr(reg, rm), with a forced W when `w`.
Encoded SseRR(std::initializer_list<uint8_t> prefix, bool w, bool forceRex, uint8_t op, GPReg reg,
              GPReg rm) {
  if (auto e = CheckReg(reg)) return e;
  if (auto e = CheckReg(rm)) return e;
  // The prefix is part of the opcode here but must still stand before REX.
  Bytes out(prefix);
  if (forceRex) {
    out.push_back(Rex(w, reg >= 8, false, rm >= 8));
  } else {
    OptRex(out, w, reg >= 8, false, rm >= 8);
  }
  out.insert(out.end(), {0x0F, op, RR(reg, rm)});
  return out;
}

// Width 4 selects single precision; any other width means double.
uint8_t ScalarPrefix(const MachInst& m) { return m.Width == 4 ? 0xF3 : 0xF2; }

Encoded EncodeFloatBin(const MachInst& m) {
  uint8_t op = 0;
  switch (m.BinOp) {
    case OpKind::Add: op = 0x58; break;
    case OpKind::Sub: op = 0x5C; break;
    case OpKind::Mul: op = 0x59; break;
    case OpKind::Div: op = 0x5E; break;
    default:
      return Fail("unsupported float binop " + OpName(m.BinOp));
  }
  return SseRR({ScalarPrefix(m)}, false, false, op, m.DstReg, m.SrcReg);
}

support::Result<uint8_t> VecBinOpcode(const MachInst& m) {
  switch (m.BinOp) {
    // Width 8 works on 64-bit lanes, any other width on 32-bit lanes. The bitwise operations below
    // have no lane size.
    case OpKind::Add: return static_cast<uint8_t>(m.Width == 8 ? 0xD4 : 0xFE);
    case OpKind::Sub: return static_cast<uint8_t>(m.Width == 8 ? 0xFB : 0xFA);
    case OpKind::And: return static_cast<uint8_t>(0xDB);
    case OpKind::Or: return static_cast<uint8_t>(0xEB);
    case OpKind::Xor: return static_cast<uint8_t>(0xEF);
    default:
      return Fail("no packed form for " + OpName(m.BinOp));
  }
}

Encoded EncodeVecShift(const MachInst& m, uint8_t op, int digit) {
  if (auto e = CheckReg(m.DstReg)) return e;
  Bytes out{0x66};
  // The register is in rm and the digit in reg, so B is the only REX bit that can be needed.
  if (m.DstReg >= 8) out.push_back(0x41);
  out.insert(out.end(), {0x0F, op, RR(digit, m.DstReg), static_cast<uint8_t>(m.Imm)});
  return out;
}

Encoded EncodeOne(const MachInst& m) {
  using K = MachOpKind;
  switch (m.Kind) {
    case K::Nop: return Bytes{0x90};
    case K::Ret: return Bytes{0xC3};
    case K::Leave: return Bytes{0xC9};
    case K::Ud2: return Bytes{0x0F, 0x0B};
    // The string forms take their count from RCX and their destination from RDI; the copy reads
    // from RSI and the fill stores RAX.
    case K::RepMovsq: return Bytes{0xF3, 0x48, 0xA5};
    case K::RepStosq: return Bytes{0xF3, 0x48, 0xAB};
    // Sign-extends eax into edx, or rax into rdx, as a signed division needs.
    case K::Cdq: return m.Width == 4 ? Bytes{0x99} : Bytes{0x48, 0x99};
    case K::Push:
    case K::Pop: {
      GPReg r = m.Kind == K::Push ? m.SrcReg : m.DstReg;
      if (auto e = CheckReg(r)) return e;
      uint8_t base = m.Kind == K::Push ? 0x50 : 0x58;
      // Push and pop are 64-bit by default, so REX is needed only to reach r8 to r15.
      if (r >= 8) return Bytes{0x41, static_cast<uint8_t>(base + (r & 7))};
      return Bytes{static_cast<uint8_t>(base + r)};
    }
    case K::CallInd: {
      if (auto e = CheckReg(m.SrcReg)) return e;
      Bytes b = m.SrcReg >= 8 ? Bytes{0x41, 0xFF, RR(2, m.SrcReg)} : Bytes{0xFF, RR(2, m.SrcReg)};
      if (m.HasImm) AppendSiteMarker(b, m.Imm);
      return b;
    }
    case K::Mov: return EncodeMov(m);
    case K::Load: return EncodeLoad(m);
    case K::Store: return EncodeStore(m);
    case K::Lea: return EncodeLea(m);
    case K::LeaSym: return EncodeLeaSym(m);
    case K::Bin: return EncodeBin(m);
    case K::Cmp: return EncodeCmp(m);
    case K::Unary: return EncodeUnary(m);
    case K::Cmov: return EncodeCmov(m);
    case K::Prefetch: return EncodePrefetch(m);
    case K::SetCC: return EncodeSetCC(m);
    case K::Ext: return EncodeExt(m);
    case K::XmmFromGP: return SseRR({0x66}, true, true, 0x6E, m.DstReg, m.SrcReg);
    // The xmm register stays in reg in both directions, so the operands are passed in swapped
    // order.
    case K::GPFromXmm: return SseRR({0x66}, true, true, 0x7E, m.SrcReg, m.DstReg);
    case K::FloatBin: return EncodeFloatBin(m);
    case K::FloatUcomi:
      // The single-precision compare has no prefix, and the double one takes 0x66.
      if (m.Width == 4) return SseRR({}, false, false, 0x2E, m.DstReg, m.SrcReg);
      return SseRR({0x66}, false, false, 0x2E, m.DstReg, m.SrcReg);
    // The forced REX.W makes the integer side 64-bit whatever Width says; Width describes only the
    // float.
    case K::CvttToInt: return SseRR({ScalarPrefix(m)}, true, true, 0x2C, m.DstReg, m.SrcReg);
    case K::IntToFloat: return SseRR({ScalarPrefix(m)}, true, true, 0x2A, m.DstReg, m.SrcReg);
    // The prefix tells the source's precision: 0xF3 reads a single to widen, 0xF2 a double to
    // narrow.
    case K::FloatWiden: return SseRR({0xF3}, false, false, 0x5A, m.DstReg, m.SrcReg);
    case K::FloatNarrow: return SseRR({0xF2}, false, false, 0x5A, m.DstReg, m.SrcReg);
    // Xor of a register with itself gives zero, and below, comparing it with itself for equality
    // sets every bit.
    case K::VecZero: return SseRR({0x66}, false, false, 0xEF, m.DstReg, m.DstReg);
    case K::VecAllOnes: return SseRR({0x66}, false, false, 0x76, m.DstReg, m.DstReg);
    case K::VecBin: {
      auto op = VecBinOpcode(m);
      if (!op) return op.error();
      return SseRR({0x66}, false, false, *op, m.DstReg, m.SrcReg);
    }
    case K::VecShuffle: {
      auto out = SseRR({0x66}, false, false, 0x70, m.DstReg, m.SrcReg);
      // The lane selector comes after ModRM, and is added only if the registers passed their
      // checks.
      if (out) out->push_back(static_cast<uint8_t>(m.Imm));
      return out;
    }
    case K::VecInterleaveLo: return SseRR({0x66}, false, false, 0x6C, m.DstReg, m.SrcReg);
    case K::VecLoad: {
      if (auto e = CheckReg(m.DstReg)) return e;
      if (auto e = CheckReg(m.SrcReg)) return e;
      // This is the unaligned load, so the address needs no 16-byte alignment.
      return MemOp({{0xF3}, false, false, {0x0F, 0x6F}}, m.DstReg, false, 0, m.SrcReg, m.Disp);
    }
    case K::VecShiftImm: {
      if (m.BinOp != OpKind::Shl && m.BinOp != OpKind::Shr) {
        return Fail("vec shift needs OpShl/OpShr, got " + OpName(m.BinOp));
      }
      // Opcode 0x73 shifts 64-bit lanes and 0x72 32-bit lanes. Digit 2 is the logical right shift,
      // so Signed has no effect.
      return EncodeVecShift(m, m.Width == 8 ? 0x73 : 0x72, m.BinOp == OpKind::Shl ? 6 : 2);
    }
    // Shifts the whole 16-byte register left, and Imm counts bytes, not bits.
    case K::VecShiftBytes: return EncodeVecShift(m, 0x73, 7);
    default:
      break;
  }
  return Fail("unsupported op " + String(m.Kind));
}

Error At(size_t i, std::string message) {
  return Fail("encode[" + std::to_string(i) + "]: " + message);
}

Error WrapAt(size_t i, const Error& cause) {
  return Error::Wrap("encode[" + std::to_string(i) + "]", cause);
}

}  // namespace

// One pass appends every instruction's bytes, leaving a jump's rel32 zero
// until its label's offset is known; a second walk over the jumps alone
// fills them in (jmp and jcc always take their rel32 forms, so no offset
// depends on a distance).
support::Result<EncodedFn> EncodeMach(std::span<const MachInst> insts) {
  absl::flat_hash_map<int64_t, int64_t> labels;
  struct Jump {
    size_t inst;
    int64_t end;  // the offset just after the rel32, where the distance is measured from
  };
  std::vector<Jump> jumps;
  EncodedFn fn;
  // Five bytes per instruction is only an estimate; the vector still grows if needed.
  fn.Code.reserve(insts.size() * 5);
  auto append = [&](const Bytes& b) { fn.Code.insert(fn.Code.end(), b.begin(), b.end()); };
  for (size_t i = 0; i < insts.size(); i++) {
    const MachInst& m = insts[i];
    auto k = static_cast<int64_t>(fn.Code.size());
    switch (m.Kind) {
      case MachOpKind::Label:
        // A label emits no bytes and marks the offset of whatever follows. A second definition is
        // an error, as jumps to it would be ambiguous.
        if (!labels.emplace(m.Label, k).second) {
          return At(i, "duplicate label " + std::to_string(m.Label));
        }
        break;
      case MachOpKind::Jmp:
        append({0xE9, 0, 0, 0, 0});
        jumps.push_back({i, k + 5});
        break;
      case MachOpKind::Jcc:
        append({0x0F, static_cast<uint8_t>(0x80 + (m.CC & 15)), 0, 0, 0, 0});
        jumps.push_back({i, k + 6});
        break;
      case MachOpKind::Call: {
        if (m.Sym.empty()) return At(i, "call without symbol");
        Bytes out{0xE8, 0, 0, 0, 0};
        if (m.HasImm) AppendSiteMarker(out, m.Imm);
        append(out);
        // The linker measures from the field itself, but the CPU from the field's end 4 bytes
        // later, hence the addend -4. The site marker comes after the return address and changes
        // neither.
        fn.Relocs.push_back({static_cast<uint64_t>(k + 1), m.Sym, kRelocPLT32, -4, m.CSym});
        break;
      }
      case MachOpKind::LeaSym: {
        if (m.Sym.empty()) return At(i, "lea-sym without symbol");
        auto bytes = EncodeLeaSym(m);
        if (!bytes) return WrapAt(i, bytes.error());
        append(*bytes);
        fn.Relocs.push_back({static_cast<uint64_t>(k + 3), m.Sym, kRelocPC32, -4, m.CSym});
        break;
      }
      case MachOpKind::Load:
        if (!m.Sym.empty()) {
          auto bytes = EncodeLoad(m);
          if (!bytes) return WrapAt(i, bytes.error());
          append(*bytes);
          // The displacement is always last, so counting back from the end works whether or not a
          // REX byte was emitted.
          fn.Relocs.push_back({static_cast<uint64_t>(k) + bytes->size() - 4, m.Sym, kRelocPC32, -4, m.CSym});
          break;
        }
        // A load without a symbol passes through the Cmp case, whose kind test fails, and reaches
        // EncodeOne.
        [[fallthrough]];
      case MachOpKind::Cmp:
        if (m.Kind == MachOpKind::Cmp && !m.Sym.empty()) {
          auto bytes = EncodeCmp(m);
          if (!bytes) return WrapAt(i, bytes.error());
          append(*bytes);
          // An immediate byte after the displacement puts RIP one byte
          // further on.
          int64_t tail = m.HasImm ? 1 : 0;
          // For the 7-byte immediate form the field is at k + 7 - 4 - 1 = k + 2 and the addend is
          // -5.
          fn.Relocs.push_back({static_cast<uint64_t>(k) + bytes->size() - 4 - tail, m.Sym, kRelocPC32, -4 - tail, m.CSym});
          break;
        }
        [[fallthrough]];
      default: {
        auto bytes = EncodeOne(m);
        if (!bytes) return WrapAt(i, bytes.error());
        append(*bytes);
      }
    }
  }
  for (const Jump& j : jumps) {
    const MachInst& m = insts[j.inst];
    auto target = labels.find(m.Label);
    if (target == labels.end()) return At(j.inst, "undefined label " + std::to_string(m.Label));
    // A jump at offset 10 ends at 15, so a target at 0 gives -15, written as F1 FF FF FF.
    auto rel = static_cast<uint64_t>(target->second - j.end);
    for (int b = 0; b < 4; b++) fn.Code[static_cast<size_t>(j.end - 4 + b)] = static_cast<uint8_t>(rel >> (8 * b));
  }
  return fn;
}

}  // namespace ryn::generator::x64
