/*
 * Turns A64 operands into machine words and listing text. A pure encoder checks each operand,
 * shifts it into place over a base opcode and returns four bytes through word; its emitter calls
 * that encoder, renders the text and appends both to the Stream as one record. The header's tables
 * are expanded here into such pairs, while forms with irregular fields are written out by hand.
 * movImm and the frame loads and stores sit above these and pick a sequence of emitters by value
 * or offset. An operand that does not fit ends in outOfRange, which does not return, so no record
 * is added for it.
 */
#include "generator/arm64/encode.h"

#include "support/fatal.h"
#include "support/format.h"

namespace ryn::generator::arm64 {
namespace {

[[noreturn]] void outOfRange(std::string_view ins, std::string_view what, int64_t value,
                             std::string_view range) {
  support::Fatal("arm64", support::Format("{}: {} {} outside {}", ins, what, value, range));
}

// Accepts 31, which the hardware reads as the zero register or as sp depending on the instruction
// and field. The encoder cannot tell which is meant, so the caller has to know the form.
uint32_t reg(std::string_view ins, uint32_t r) {
  if (r > 31) outOfRange(ins, "register", r, "0..31");
  return r;
}

// Checks before the caller shifts, since an excess bit would otherwise be ORed into the
// neighbouring field.
uint32_t unsignedField(std::string_view ins, std::string_view what, uint64_t v, uint64_t max) {
  if (v > max) outOfRange(ins, what, static_cast<int64_t>(v), support::Format("0..{}", max));
  return static_cast<uint32_t>(v);
}

// A byte offset or displacement that must be a multiple of `scale` within
// [lo, hi].
void scaledField(std::string_view ins, std::string_view what, int64_t v, int64_t lo, int64_t hi,
                 int64_t scale) {
  // The remainder test also covers negative values: -6 % 4 is -2 in C++, so -6 is refused for
  // scale 4 while -8 passes.
  if (v < lo || v > hi || v % scale != 0) {
    outOfRange(ins, what, v, support::Format("{}..{} in steps of {}", lo, hi, scale));
  }
}

uint32_t cond(std::string_view ins, uint32_t c) { return unsignedField(ins, "condition", c, 15); }

void emit(Stream& s, std::string bytes, std::string text) { s.add(std::move(bytes), std::move(text)); }

// hw counts half-words, so hw 2 prints as "lsl #32".
std::string renderMovWide(std::string_view mnemonic, uint32_t rd, uint32_t imm, uint32_t hw) {
  if (hw == 0) return support::Format("{} {}, #{:#x}", mnemonic, xn(rd), imm);
  return support::Format("{} {}, #{:#x}, lsl #{}", mnemonic, xn(rd), imm, hw * 16);
}

std::string unscaledMem(uint32_t rn, int32_t offset) {
  if (offset == 0) return support::Format("[{}]", xsp(rn));
  return support::Format("[{}, #{}]", xsp(rn), offset);
}

// hw lands at bit 21, the immediate at bit 5 and rd at bit 0.
std::string moveWide(std::string_view ins, uint32_t base, uint32_t rd, uint32_t imm16, uint32_t hw) {
  return word(base | unsignedField(ins, "shift", hw, 3) << 21 |
              unsignedField(ins, "immediate", imm16, 0xffff) << 5 | reg(ins, rd));
}

// The field at bits 5 to 23 counts instructions, so a byte displacement is divided by 4 and
// shifted left by 5, which is one shift by 3. A disp of 8 gives 0x40, field value 2; -8 gives
// 0xffffc0, which is -2 in 19 bits. The cast keeps the shift unsigned, and the mask drops the sign
// bits that would overwrite the opcode. low holds the condition or the tested register.
std::string branch19(std::string_view ins, uint32_t base, uint32_t low, int32_t disp) {
  scaledField(ins, "displacement", disp, -1048576, 1048572, 4);
  return word(base | ((static_cast<uint32_t>(disp) << 3) & 0xffffe0) | low);
}

}  // namespace

// Shifting, rather than copying memory, gives the same order on any host: 0xd65f03c0 becomes c0 03
// 5f d6.
std::string word(uint32_t w) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; i++) out[i] = static_cast<char>((w >> (8 * i)) & 0xff);
  return out;
}

std::string xn(uint32_t r) { return r == 31 ? "xzr" : support::Format("x{}", r); }
std::string xsp(uint32_t r) { return r == 31 ? "sp" : support::Format("x{}", r); }
std::string wn(uint32_t r) { return r == 31 ? "wzr" : support::Format("w{}", r); }
// Register 31 is an ordinary floating-point register, so neither d-names nor s-names have a
// special case.
std::string dn(uint32_t r) { return support::Format("d{}", r); }
std::string sn(uint32_t r) { return support::Format("s{}", r); }

std::string condName(uint32_t c) {
  static constexpr const char* names[] = {"eq", "ne", "cs", "cc", "mi", "pl", "vs",
                                          "vc", "hi", "ls", "ge", "lt", "gt", "le"};
  if (c < 14) return names[c];
  return support::Format("cond{}", c);
}

std::string pcRel(int32_t disp) {
  // Widened before negation because the lowest int32_t has no positive counterpart in 32 bits.
  if (disp < 0) return support::Format(".-{}", -static_cast<int64_t>(disp));
  return support::Format(".+{}", disp);
}

// The mnemonic m serves both the listing and the range error. For example, addReg(s, 9, 9, 11) ORs
// 11 << 16, 9 << 5 and 9 into 0x8b000000, giving 0x8b0b0129 and "add x9, x9, x11".
#define RYN_A64_DEFINE_3(e, E, base, m, f)                                                    \
  std::string E(uint32_t rd, uint32_t rn, uint32_t rm) {                                      \
    return word(base | reg(m, rm) << 16 | reg(m, rn) << 5 | reg(m, rd));                      \
  }                                                                                           \
  void e(Stream& s, uint32_t rd, uint32_t rn, uint32_t rm) {                                  \
    emit(s, E(rd, rn, rm), support::Format("{} {}, {}, {}", m, f(rd), f(rn), f(rm)));            \
  }
// Takes two name forms because the operands may differ in width or register file, as in "sxtw x0,
// w1" or "fmov d0, x1".
#define RYN_A64_DEFINE_2(e, E, base, m, fd, fn)                                  \
  std::string E(uint32_t rd, uint32_t rn) {                                      \
    return word(base | reg(m, rn) << 5 | reg(m, rd));                            \
  }                                                                              \
  void e(Stream& s, uint32_t rd, uint32_t rn) {                                  \
    emit(s, E(rd, rn), support::Format("{} {}, {}", m, fd(rd), fn(rn)));             \
  }
// The base words already hold 31 in the rn field (0x3e0), so mov is an orr with the zero register
// and neg a subtraction from it. Register 31 is xzr in these forms, so movReg cannot copy to or
// from sp.
#define RYN_A64_DEFINE_ZR(e, E, base, m, f)                                      \
  std::string E(uint32_t rd, uint32_t rm) {                                      \
    return word(base | reg(m, rm) << 16 | reg(m, rd));                           \
  }                                                                              \
  void e(Stream& s, uint32_t rd, uint32_t rm) {                                  \
    emit(s, E(rd, rm), support::Format("{} {}, {}", m, f(rd), f(rm)));               \
  }
// The 12-bit field at bit 10 holds offset / scale, so with scale 8 an offset of 16 is stored as 2
// and the limit is 32760. The check guarantees that the division is exact. Negative or unaligned
// offsets need the unscaled form.
#define RYN_A64_DEFINE_SCALED(e, E, base, m, scale, f)                                       \
  std::string E(uint32_t rt, uint32_t rn, uint32_t offset) {                                 \
    scaledField(m, "offset", offset, 0, 4095 * scale, scale);                                \
    return word(base | (offset / scale) << 10 | reg(m, rn) << 5 | reg(m, rt));               \
  }                                                                                          \
  void e(Stream& s, uint32_t rt, uint32_t rn, uint32_t offset) {                             \
    emit(s, E(rt, rn, offset), support::Format("{} {}, [{}, #{}]", m, f(rt), xsp(rn), offset)); \
  }
// The offset is stored as 9-bit two's complement at bit 12: -8 becomes 0x1f8. Without the mask,
// the sign bits of a negative offset would spill over the opcode. A scale of 1 lets any byte
// offset in range through.
#define RYN_A64_DEFINE_UNSCALED(e, E, base, m, f)                                           \
  std::string E(uint32_t rt, uint32_t rn, int32_t offset) {                                 \
    scaledField(m, "offset", offset, -256, 255, 1);                                         \
    return word(base | (static_cast<uint32_t>(offset) & 0x1ff) << 12 | reg(m, rn) << 5 |    \
                reg(m, rt));                                                                \
  }                                                                                         \
  void e(Stream& s, uint32_t rt, uint32_t rn, int32_t offset) {                             \
    emit(s, E(rt, rn, offset), support::Format("{} {}, {}", m, f(rt), unscaledMem(rn, offset))); \
  }
#define RYN_A64_DEFINE_FIXED(e, E, w, text) \
  std::string E() { return word(w); }       \
  void e(Stream& s) { emit(s, E(), text); }

// These tables also drive the declarations in the header, so a new row declares and defines both
// functions at once. A change to a table's columns has to be made in the DECLARE and DEFINE macros
// alike.
RYN_A64_THREE_REG(RYN_A64_DEFINE_3)
RYN_A64_TWO_REG(RYN_A64_DEFINE_2)
RYN_A64_ZR_MOVE(RYN_A64_DEFINE_ZR)
RYN_A64_SCALED(RYN_A64_DEFINE_SCALED)
RYN_A64_UNSCALED(RYN_A64_DEFINE_UNSCALED)
RYN_A64_FIXED(RYN_A64_DEFINE_FIXED)

std::string Msub(uint32_t rd, uint32_t rn, uint32_t rm, uint32_t ra) {
  // ra is a fourth register field at bit 10. After a division, with the quotient in rn, the
  // divisor in rm and the dividend in ra, this yields the remainder: 17 - 3 * 5 = 2.
  return word(0x9b008000 | reg("msub", rm) << 16 | reg("msub", ra) << 10 | reg("msub", rn) << 5 |
              reg("msub", rd));
}
void msub(Stream& s, uint32_t rd, uint32_t rn, uint32_t rm, uint32_t ra) {
  emit(s, Msub(rd, rn, rm, ra), support::Format("msub {}, {}, {}, {}", xn(rd), xn(rn), xn(rm), xn(ra)));
}

namespace {
// A load or store of rt at rn + rm: one encoding but for its base opcode.
std::string RegisterOffset(uint32_t base, const char* mnemonic, uint32_t rt, uint32_t rn, uint32_t rm) {
  // The 0x6800 bits in each base select a full 64-bit index with no shift, so rm counts bytes, not
  // elements. Register 31 means sp as the base but xzr as the index.
  return word(base | reg(mnemonic, rm) << 16 | reg(mnemonic, rn) << 5 | reg(mnemonic, rt));
}
}  // namespace
std::string LdrXReg(uint32_t rt, uint32_t rn, uint32_t rm) { return RegisterOffset(0xf8606800, "ldr", rt, rn, rm); }
void ldrXReg(Stream& s, uint32_t rt, uint32_t rn, uint32_t rm) {
  emit(s, LdrXReg(rt, rn, rm), support::Format("ldr {}, [{}, {}]", xn(rt), xsp(rn), xn(rm)));
}
std::string StrXReg(uint32_t rt, uint32_t rn, uint32_t rm) { return RegisterOffset(0xf8206800, "str", rt, rn, rm); }
void strXReg(Stream& s, uint32_t rt, uint32_t rn, uint32_t rm) {
  emit(s, StrXReg(rt, rn, rm), support::Format("str {}, [{}, {}]", xn(rt), xsp(rn), xn(rm)));
}
// Differs from the x-register load only in bit 26 of the base, which selects the floating-point
// register file.
std::string LdrDReg(uint32_t rt, uint32_t rn, uint32_t rm) { return RegisterOffset(0xfc606800, "ldr", rt, rn, rm); }
void ldrDReg(Stream& s, uint32_t rt, uint32_t rn, uint32_t rm) {
  emit(s, LdrDReg(rt, rn, rm), support::Format("ldr {}, [{}, {}]", dn(rt), xsp(rn), xn(rm)));
}
std::string StrDReg(uint32_t rt, uint32_t rn, uint32_t rm) { return RegisterOffset(0xfc206800, "str", rt, rn, rm); }
void strDReg(Stream& s, uint32_t rt, uint32_t rn, uint32_t rm) {
  emit(s, StrDReg(rt, rn, rm), support::Format("str {}, [{}, {}]", dn(rt), xsp(rn), xn(rm)));
}

namespace {

// The scaled 12-bit field of an 8-byte access holds offsets up to 32760.
bool scaledReaches(uint32_t offset) { return offset % 8 == 0 && offset <= 4095 * 8; }

}  // namespace

// An offset of 32760 still takes one instruction; 32768, or an unaligned 12, goes through movImm
// and overwrites x16.
void ldrXFrame(Stream& s, uint32_t rt, uint32_t offset) {
  if (scaledReaches(offset)) return ldrX(s, rt, 29, offset);
  movImm(s, kWideOffsetReg, offset);
  ldrXReg(s, rt, 29, kWideOffsetReg);
}
// On the wide path x16 is loaded before the store, so rt must not be x16 there: the offset would
// be stored in place of the value.
void strXFrame(Stream& s, uint32_t rt, uint32_t offset) {
  if (scaledReaches(offset)) return strX(s, rt, 29, offset);
  movImm(s, kWideOffsetReg, offset);
  strXReg(s, rt, 29, kWideOffsetReg);
}
void ldrDFrame(Stream& s, uint32_t rt, uint32_t offset) {
  if (scaledReaches(offset)) return ldrD(s, rt, 29, offset);
  movImm(s, kWideOffsetReg, offset);
  ldrDReg(s, rt, 29, kWideOffsetReg);
}
// Still overwrites x16 for a wide offset, but the stored value is in a d register and cannot be
// lost to it.
void strDFrame(Stream& s, uint32_t rt, uint32_t offset) {
  if (scaledReaches(offset)) return strD(s, rt, 29, offset);
  movImm(s, kWideOffsetReg, offset);
  strDReg(s, rt, 29, kWideOffsetReg);
}

// A flag-setting subtraction whose destination is 31 (the low 0x1f), so the difference is
// discarded and only the flags remain.
std::string CmpReg(uint32_t rn, uint32_t rm) {
  return word(0xeb00001f | reg("cmp", rm) << 16 | reg("cmp", rn) << 5);
}
void cmpReg(Stream& s, uint32_t rn, uint32_t rm) {
  emit(s, CmpReg(rn, rm), support::Format("cmp {}, {}", xn(rn), xn(rm)));
}
std::string CmpImm0(uint32_t rn) { return word(0xf100001f | reg("cmp", rn) << 5); }
void cmpImm0(Stream& s, uint32_t rn) { emit(s, CmpImm0(rn), support::Format("cmp {}, #0", xn(rn))); }
// Sets flags only. A NaN operand compares as unordered, which sets C and V: a following "lt" then
// holds while "mi" does not, so the choice of condition decides how NaN behaves.
std::string FcmpD(uint32_t rn, uint32_t rm) {
  return word(0x1e602000 | reg("fcmp", rm) << 16 | reg("fcmp", rn) << 5);
}
void fcmpD(Stream& s, uint32_t rn, uint32_t rm) {
  emit(s, FcmpD(rn, rm), support::Format("fcmp {}, {}", dn(rn), dn(rm)));
}
std::string FcmpS(uint32_t rn, uint32_t rm) {
  return word(0x1e202000 | reg("fcmp", rm) << 16 | reg("fcmp", rn) << 5);
}
void fcmpS(Stream& s, uint32_t rn, uint32_t rm) {
  emit(s, FcmpS(rn, rm), support::Format("fcmp {}, {}", sn(rn), sn(rm)));
}

// The immediate sits at bit 10 and register 31 means sp for both rd and rn. Values above 4095 have
// to go through a register, with addReg or, where sp is involved, addExt.
std::string AddImm(uint32_t rd, uint32_t rn, uint32_t imm) {
  return word(0x91000000 | unsignedField("add", "immediate", imm, 4095) << 10 | reg("add", rn) << 5 |
              reg("add", rd));
}
void addImm(Stream& s, uint32_t rd, uint32_t rn, uint32_t imm) {
  emit(s, AddImm(rd, rn, imm), support::Format("add {}, {}, #{}", xsp(rd), xsp(rn), imm));
}
std::string SubImm(uint32_t rd, uint32_t rn, uint32_t imm) {
  return word(0xd1000000 | unsignedField("sub", "immediate", imm, 4095) << 10 | reg("sub", rn) << 5 |
              reg("sub", rd));
}
void subImm(Stream& s, uint32_t rd, uint32_t rn, uint32_t imm) {
  emit(s, SubImm(rd, rn, imm), support::Format("sub {}, {}, #{}", xsp(rd), xsp(rn), imm));
}
// addReg cannot stand in for this when sp is an operand, because 31 means xzr there. Here rm alone
// still reads 31 as xzr.
std::string AddExt(uint32_t rd, uint32_t rn, uint32_t rm) {
  return word(0x8b206000 | reg("add", rm) << 16 | reg("add", rn) << 5 | reg("add", rd));
}
void addExt(Stream& s, uint32_t rd, uint32_t rn, uint32_t rm) {
  emit(s, AddExt(rd, rn, rm), support::Format("add {}, {}, {}", xsp(rd), xsp(rn), xn(rm)));
}
std::string SubExt(uint32_t rd, uint32_t rn, uint32_t rm) {
  return word(0xcb206000 | reg("sub", rm) << 16 | reg("sub", rn) << 5 | reg("sub", rd));
}
void subExt(Stream& s, uint32_t rd, uint32_t rn, uint32_t rm) {
  emit(s, SubExt(rd, rn, rm), support::Format("sub {}, {}, {}", xsp(rd), xsp(rn), xn(rm)));
}
// Until the relocation is applied the bytes add 0, although the text already names the symbol.
void addImmSym(Stream& s, uint32_t rd, uint32_t rn, std::string_view symbol) {
  emit(s, AddImm(rd, rn, 0), support::Format("add {}, {}, #:lo12:{}", xsp(rd), xsp(rn), symbol));
}
std::string Adrp(uint32_t rd) { return word(0x90000000 | reg("adrp", rd)); }
void adrp(Stream& s, uint32_t rd, std::string_view symbol) {
  emit(s, Adrp(rd), support::Format("adrp {}, {}", xn(rd), symbol));
}
// There is no separate opcode for this shift: it is a bitfield move with rotate (64 - sh) mod 64
// at bit 16 and top bit 63 - sh at bit 10. A shift of 2 gives 62 and 61; a shift of 0, or 64 after
// the reduction, gives 0 and 63, a plain copy.
std::string LslImm(uint32_t rd, uint32_t rn, uint32_t shift) {
  uint32_t sh = shift & 63;
  return word(0xd3400000 | ((64 - sh) & 63) << 16 | (63 - sh) << 10 | reg("lsl", rn) << 5 |
              reg("lsl", rd));
}
void lslImm(Stream& s, uint32_t rd, uint32_t rn, uint32_t shift) {
  emit(s, LslImm(rd, rn, shift), support::Format("lsl {}, {}, #{}", xn(rd), xn(rn), shift & 63));
}

// Clears the other three half-words, so it can start a constant; movK keeps them and can only
// continue one.
std::string MovZ(uint32_t rd, uint32_t imm16, uint32_t hw) {
  return moveWide("movz", 0xd2800000, rd, imm16, hw);
}
void movZ(Stream& s, uint32_t rd, uint32_t imm16, uint32_t hw) {
  emit(s, MovZ(rd, imm16, hw), renderMovWide("movz", rd, imm16, hw));
}
std::string MovK(uint32_t rd, uint32_t imm16, uint32_t hw) {
  return moveWide("movk", 0xf2800000, rd, imm16, hw);
}
void movK(Stream& s, uint32_t rd, uint32_t imm16, uint32_t hw) {
  emit(s, MovK(rd, imm16, hw), renderMovWide("movk", rd, imm16, hw));
}
// Writes the complement of the shifted immediate, so the caller passes the inverted half-word and
// the rest of the register becomes ones.
std::string MovN(uint32_t rd, uint32_t imm16, uint32_t hw) {
  return moveWide("movn", 0x92800000, rd, imm16, hw);
}
void movN(Stream& s, uint32_t rd, uint32_t imm16, uint32_t hw) {
  emit(s, MovN(rd, imm16, hw), renderMovWide("movn", rd, imm16, hw));
}

// Splits the value into 16-bit half-words and builds it from a background of zeros (movz) or of
// ones (movn), whichever leaves fewer half-words to write. A tie goes to movz.
void movImm(Stream& s, uint32_t rd, uint64_t value) {
  // The movz loop below skips zero half-words, so without this case it would emit nothing and
  // leave rd unchanged.
  if (value == 0) {
    movZ(s, rd, 0, 0);
    return;
  }
  uint32_t h[4];
  // Each counter is the number of half-words its background would have to fill in: zeros for movz,
  // ones for movn. For 0xffffffffffff1234 they are 4 and 1, so movn wins.
  int zeros = 0, ones = 0;  // half-words that are not 0, not 0xffff
  for (int j = 0; j < 4; j++) {
    h[j] = static_cast<uint32_t>((value >> (16 * j)) & 0xffff);
    if (h[j] != 0) zeros++;
    if (h[j] != 0xffff) ones++;
  }
  if (zeros > ones) {
    // More all-ones half-words than zero ones: start from movn.
    int k = 0;
    while (k < 4 && h[k] == 0xffff) k++;
    // Only an all-ones value gets here with k at 4, one past the array. Going back to half-word 0
    // gives movn with immediate 0, which sets every bit.
    if (k == 4) k = 0;
    // For 0xffffffffffff1234 this is movn with 0xedcb, and nothing more is needed. Half-words
    // below k are 0xffff, which movn has already produced, so the loop starts after k.
    movN(s, rd, ~h[k] & 0xffff, k);
    for (int j = k + 1; j < 4; j++) {
      if (h[j] != 0xffff) movK(s, rd, h[j], j);
    }
    return;
  }
  bool first = true;
  for (int j = 0; j < 4; j++) {
    if (h[j] == 0) continue;
    // The first non-zero half-word must use movz to clear what rd held before; later ones must use
    // movk to keep what is built. 0x0001000000002345 takes movz 0x2345, then movk 0x1 with lsl 48.
    if (first) {
      movZ(s, rd, h[j], j);
      first = false;
    } else {
      movK(s, rd, h[j], j);
    }
  }
}

// Encoded as a conditional increment of the zero register, which yields 1 when its own condition
// fails. The condition is therefore stored inverted: conditions 0 to 13 pair up by their low bit,
// so eq (0) becomes ne (1).
std::string Cset(uint32_t rd, uint32_t c) {
  return word(0x9a9f07e0 | (cond("cset", c) ^ 1) << 12 | reg("cset", rd));
}
void cset(Stream& s, uint32_t rd, uint32_t c) {
  emit(s, Cset(rd, c), support::Format("cset {}, {}", xn(rd), condName(c)));
}
// rd takes rn when the condition holds and rm otherwise.
std::string Csel(uint32_t rd, uint32_t rn, uint32_t rm, uint32_t c) {
  return word(0x9a800000 | reg("csel", rm) << 16 | cond("csel", c) << 12 | reg("csel", rn) << 5 |
              reg("csel", rd));
}
void csel(Stream& s, uint32_t rd, uint32_t rn, uint32_t rm, uint32_t c) {
  emit(s, Csel(rd, rn, rm, c),
       support::Format("csel {}, {}, {}, {}", xn(rd), xn(rn), xn(rm), condName(c)));
}

// Takes 64 bits so that a distance can be tested before it is narrowed to the int32_t the encoders
// accept. The reach is 128 MiB each way, one instruction less forwards; for fitsBcond it is 1 MiB.
bool fitsB(int64_t disp) { return disp % 4 == 0 && disp >= -134217728 && disp <= 134217724; }
bool fitsBcond(int64_t disp) { return disp % 4 == 0 && disp >= -1048576 && disp <= 1048572; }

// The 26-bit field counts instructions from bit 0: a disp of -8 becomes -2, masked to 0x3fffffe,
// giving the word 0x17fffffe.
std::string B(int32_t disp) {
  scaledField("b", "displacement", disp, -134217728, 134217724, 4);
  return word(0x14000000 | (static_cast<uint32_t>(disp >> 2) & 0x3ffffff));
}
void b(Stream& s, int32_t disp) { emit(s, B(disp), "b " + pcRel(disp)); }
std::string Bcond(uint32_t c, int32_t disp) {
  return branch19("b.cond", 0x54000000, cond("b.cond", c), disp);
}
void bcond(Stream& s, uint32_t c, int32_t disp) {
  emit(s, Bcond(c, disp), support::Format("b.{} {}", condName(c), pcRel(disp)));
}
// Tests all 64 bits of rt and leaves the flags alone, so no compare is needed before it.
std::string Cbz(uint32_t rt, int32_t disp) { return branch19("cbz", 0xb4000000, reg("cbz", rt), disp); }
void cbz(Stream& s, uint32_t rt, int32_t disp) {
  emit(s, Cbz(rt, disp), support::Format("cbz {}, {}", xn(rt), pcRel(disp)));
}
std::string Cbnz(uint32_t rt, int32_t disp) {
  return branch19("cbnz", 0xb5000000, reg("cbnz", rt), disp);
}

// The call overwrites x30 with the return address, so a function that makes one must have saved
// its own x30 first.
std::string Blr(uint32_t rn) { return word(0xd63f0000 | reg("blr", rn) << 5); }
void blr(Stream& s, uint32_t rn) { emit(s, Blr(rn), "blr " + xn(rn)); }
// With its displacement still 0 the word branches to itself, so it is only usable once the
// relocation has been applied.
std::string Bl() { return word(0x94000000); }
void bl(Stream& s, std::string_view symbol) { emit(s, Bl(), "bl " + std::string(symbol)); }

}  // namespace ryn::generator::arm64
