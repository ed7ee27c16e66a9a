// The A64 instruction forms the back end uses. Each has a pure encoder
// (capitalised: register numbers and immediates in, the 4 little-endian bytes
// of one word out) and a stream emitter (lower-case: encodes, renders the GNU
// assembly text and appends one record).
//
// Every encoder checks its operands against its fields: a register above 31,
// an immediate, offset or displacement outside what the field holds exactly,
// stops the compiler with an internal error naming the instruction, instead
// of keeping the low bits and writing or jumping somewhere else. Callers keep
// large offsets in a register. The one exception is the shift of lslImm,
// which is taken modulo 64.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "generator/arm64/inst.h"

namespace ryn::generator::arm64 {

// The word as 4 little-endian bytes.
std::string word(uint32_t w);

// Register names: x-name ("xzr" for 31), sp-name ("sp" for 31), w-name
// ("wzr"), d-name and s-name.
std::string xn(uint32_t r);
std::string xsp(uint32_t r);
std::string wn(uint32_t r);
std::string dn(uint32_t r);
std::string sn(uint32_t r);

// A64 condition numbers and their names; 14 and 15 print as "cond%d".
enum : uint32_t {
  kCondEQ = 0, kCondNE = 1, kCondCS = 2, kCondCC = 3, kCondMI = 4, kCondPL = 5, kCondVS = 6,
  kCondVC = 7, kCondHI = 8, kCondLS = 9, kCondGE = 10, kCondLT = 11, kCondGT = 12, kCondLE = 13,
};
std::string condName(uint32_t cond);

// ".-8" / ".+12": a displacement in the listing.
std::string pcRel(int32_t disp);

// Three registers (rd, rn, rm): X(emitter, Encoder, base word, mnemonic, name form).
#define RYN_A64_THREE_REG(X)                                     \
  X(addReg, AddReg, 0x8b000000, "add", xn)                       \
  X(subReg, SubReg, 0xcb000000, "sub", xn)                       \
  X(andReg, AndReg, 0x8a000000, "and", xn)                       \
  X(orrReg, OrrReg, 0xaa000000, "orr", xn)                       \
  X(eorReg, EorReg, 0xca000000, "eor", xn)                       \
  X(mul, Mul, 0x9b007c00, "mul", xn)                             \
  X(sdiv, Sdiv, 0x9ac00c00, "sdiv", xn)                          \
  X(udiv, Udiv, 0x9ac00800, "udiv", xn)                          \
  X(lslv, Lslv, 0x9ac02000, "lsl", xn)                           \
  X(lsrv, Lsrv, 0x9ac02400, "lsr", xn)                           \
  X(asrv, Asrv, 0x9ac02800, "asr", xn)                           \
  X(lslvW, LslvW, 0x1ac02000, "lsl", wn)                         \
  X(lsrvW, LsrvW, 0x1ac02400, "lsr", wn)                         \
  X(asrvW, AsrvW, 0x1ac02800, "asr", wn)                         \
  X(faddD, FaddD, 0x1e602800, "fadd", dn)                        \
  X(fsubD, FsubD, 0x1e603800, "fsub", dn)                        \
  X(fmulD, FmulD, 0x1e600800, "fmul", dn)                        \
  X(fdivD, FdivD, 0x1e601800, "fdiv", dn)                        \
  X(faddS, FaddS, 0x1e202800, "fadd", sn)                        \
  X(fsubS, FsubS, 0x1e203800, "fsub", sn)                        \
  X(fmulS, FmulS, 0x1e200800, "fmul", sn)                        \
  X(fdivS, FdivS, 0x1e201800, "fdiv", sn)

// Two registers (rd, rn): X(emitter, Encoder, base, mnemonic, rd form, rn form).
#define RYN_A64_TWO_REG(X)                                        \
  X(sxtw, Sxtw, 0x93407c00, "sxtw", xn, wn)                       \
  X(sxtb, Sxtb, 0x93401c00, "sxtb", xn, wn)                       \
  X(sxth, Sxth, 0x93403c00, "sxth", xn, wn)                       \
  X(uxtb, Uxtb, 0x53001c00, "uxtb", wn, wn)                       \
  X(uxth, Uxth, 0x53003c00, "uxth", wn, wn)                       \
  X(fmovToGprD, FmovToGprD, 0x9e660000, "fmov", xn, dn)           \
  X(fmovFromGprD, FmovFromGprD, 0x9e670000, "fmov", dn, xn)       \
  X(fmovToGprS, FmovToGprS, 0x1e260000, "fmov", wn, sn)           \
  X(fmovFromGprS, FmovFromGprS, 0x1e270000, "fmov", sn, wn)       \
  X(fnegD, FnegD, 0x1e614000, "fneg", dn, dn)                     \
  X(fnegS, FnegS, 0x1e214000, "fneg", sn, sn)                     \
  X(scvtfD, ScvtfD, 0x9e620000, "scvtf", dn, xn)                  \
  X(scvtfS, ScvtfS, 0x9e220000, "scvtf", sn, xn)                  \
  X(ucvtfD, UcvtfD, 0x9e630000, "ucvtf", dn, xn)                  \
  X(ucvtfS, UcvtfS, 0x9e230000, "ucvtf", sn, xn)                  \
  X(fcvtzsD, FcvtzsD, 0x9e780000, "fcvtzs", xn, dn)               \
  X(fcvtzsS, FcvtzsS, 0x9e380000, "fcvtzs", xn, sn)               \
  X(fcvtzuD, FcvtzuD, 0x9e790000, "fcvtzu", xn, dn)               \
  X(fcvtzuS, FcvtzuS, 0x9e390000, "fcvtzu", xn, sn)               \
  X(fcvtSfromD, FcvtSfromD, 0x1e624000, "fcvt", sn, dn)           \
  X(fcvtDfromS, FcvtDfromS, 0x1e22c000, "fcvt", dn, sn)

// Through the zero register (rd, rm): X(emitter, Encoder, base, mnemonic, form).
#define RYN_A64_ZR_MOVE(X)                \
  X(movReg, MovReg, 0xaa0003e0, "mov", xn) \
  X(movW, MovW, 0x2a0003e0, "mov", wn)     \
  X(neg, Neg, 0xcb0003e0, "neg", xn)

// Scaled unsigned offset (rt, rn, byte offset):
// X(emitter, Encoder, base, mnemonic, scale, rt form).
#define RYN_A64_SCALED(X)                      \
  X(ldrX, LdrX, 0xf9400000, "ldr", 8, xn)      \
  X(strX, StrX, 0xf9000000, "str", 8, xn)      \
  X(ldrW, LdrW, 0xb9400000, "ldr", 4, wn)      \
  X(strW, StrW, 0xb9000000, "str", 4, wn)      \
  X(ldrD, LdrD, 0xfd400000, "ldr", 8, dn)      \
  X(strD, StrD, 0xfd000000, "str", 8, dn)      \
  X(ldrS, LdrS, 0xbd400000, "ldr", 4, sn)      \
  X(strS, StrS, 0xbd000000, "str", 4, sn)

// Unscaled signed 9-bit offset (rt, rn, byte offset):
// X(emitter, Encoder, base, mnemonic, rt form).
#define RYN_A64_UNSCALED(X)                     \
  X(ldurB, LdurB, 0x38400000, "ldurb", wn)      \
  X(sturB, SturB, 0x38000000, "sturb", wn)      \
  X(ldurH, LdurH, 0x78400000, "ldurh", wn)      \
  X(sturH, SturH, 0x78000000, "sturh", wn)      \
  X(ldurW, LdurW, 0xb8400000, "ldur", wn)       \
  X(sturW, SturW, 0xb8000000, "stur", wn)       \
  X(ldurX, LdurX, 0xf8400000, "ldur", xn)       \
  X(sturX, SturX, 0xf8000000, "stur", xn)       \
  X(ldursB, LdursB, 0x38800000, "ldursb", xn)   \
  X(ldursW, LdursW, 0xb8800000, "ldursw", xn)

// Fixed words without operands: X(emitter, Encoder, word, text).
#define RYN_A64_FIXED(X)                                                     \
  X(ret, Ret, 0xd65f03c0, "ret")                                             \
  X(brk, Brk, 0xd4200000, "brk #0")                                          \
  X(stpFrame, StpFrame, 0xa9007bfd, "stp x29, x30, [sp]")                    \
  X(ldpFrame, LdpFrame, 0xa9407bfd, "ldp x29, x30, [sp]")                    \
  X(stpPreIndex16, StpPreIndex16, 0xa9bf7bfd, "stp x29, x30, [sp, #-16]!")  \
  X(ldpPostIndex16, LdpPostIndex16, 0xa8c17bfd, "ldp x29, x30, [sp], #16")   \
  X(movX29Sp, MovX29Sp, 0x910003fd, "mov x29, sp")

#define RYN_A64_DECLARE_3(e, E, base, m, f)                           \
  std::string E(uint32_t rd, uint32_t rn, uint32_t rm);               \
  void e(Stream& s, uint32_t rd, uint32_t rn, uint32_t rm);
#define RYN_A64_DECLARE_2(e, E, base, m, fd, fn) \
  std::string E(uint32_t rd, uint32_t rn);       \
  void e(Stream& s, uint32_t rd, uint32_t rn);
#define RYN_A64_DECLARE_ZR(e, E, base, m, f) \
  std::string E(uint32_t rd, uint32_t rm);   \
  void e(Stream& s, uint32_t rd, uint32_t rm);
#define RYN_A64_DECLARE_SCALED(e, E, base, m, scale, f)  \
  std::string E(uint32_t rt, uint32_t rn, uint32_t offset); \
  void e(Stream& s, uint32_t rt, uint32_t rn, uint32_t offset);
#define RYN_A64_DECLARE_UNSCALED(e, E, base, m, f)       \
  std::string E(uint32_t rt, uint32_t rn, int32_t offset); \
  void e(Stream& s, uint32_t rt, uint32_t rn, int32_t offset);
#define RYN_A64_DECLARE_FIXED(e, E, w, text) \
  std::string E();                           \
  void e(Stream& s);

RYN_A64_THREE_REG(RYN_A64_DECLARE_3)
RYN_A64_TWO_REG(RYN_A64_DECLARE_2)
RYN_A64_ZR_MOVE(RYN_A64_DECLARE_ZR)
RYN_A64_SCALED(RYN_A64_DECLARE_SCALED)
RYN_A64_UNSCALED(RYN_A64_DECLARE_UNSCALED)
RYN_A64_FIXED(RYN_A64_DECLARE_FIXED)

#undef RYN_A64_DECLARE_3
#undef RYN_A64_DECLARE_2
#undef RYN_A64_DECLARE_ZR
#undef RYN_A64_DECLARE_SCALED
#undef RYN_A64_DECLARE_UNSCALED
#undef RYN_A64_DECLARE_FIXED

// rd = ra - rn * rm.
std::string Msub(uint32_t rd, uint32_t rn, uint32_t rm, uint32_t ra);
void msub(Stream& s, uint32_t rd, uint32_t rn, uint32_t rm, uint32_t ra);

// 64-bit load and store at base + index register (rt, rn, rm).
std::string LdrXReg(uint32_t rt, uint32_t rn, uint32_t rm);
void ldrXReg(Stream& s, uint32_t rt, uint32_t rn, uint32_t rm);
std::string StrXReg(uint32_t rt, uint32_t rn, uint32_t rm);
void strXReg(Stream& s, uint32_t rt, uint32_t rn, uint32_t rm);
std::string LdrDReg(uint32_t rt, uint32_t rn, uint32_t rm);
void ldrDReg(Stream& s, uint32_t rt, uint32_t rn, uint32_t rm);
std::string StrDReg(uint32_t rt, uint32_t rn, uint32_t rm);
void strDReg(Stream& s, uint32_t rt, uint32_t rn, uint32_t rm);

// The register that carries a frame offset too wide for an instruction.
inline constexpr uint32_t kWideOffsetReg = 16;

// 64-bit loads and stores at x29 + offset: the scaled form where the offset
// reaches, else the offset moved into x16 and the register-offset form.
void ldrXFrame(Stream& s, uint32_t rt, uint32_t offset);
void strXFrame(Stream& s, uint32_t rt, uint32_t offset);
void ldrDFrame(Stream& s, uint32_t rt, uint32_t offset);
void strDFrame(Stream& s, uint32_t rt, uint32_t offset);

std::string CmpReg(uint32_t rn, uint32_t rm);
void cmpReg(Stream& s, uint32_t rn, uint32_t rm);
std::string CmpImm0(uint32_t rn);
void cmpImm0(Stream& s, uint32_t rn);
std::string FcmpD(uint32_t rn, uint32_t rm);
void fcmpD(Stream& s, uint32_t rn, uint32_t rm);
std::string FcmpS(uint32_t rn, uint32_t rm);
void fcmpS(Stream& s, uint32_t rn, uint32_t rm);

// imm 0-4095, no shift; rd and rn print as sp-names.
std::string AddImm(uint32_t rd, uint32_t rn, uint32_t imm);
void addImm(Stream& s, uint32_t rd, uint32_t rn, uint32_t imm);
std::string SubImm(uint32_t rd, uint32_t rn, uint32_t imm);
void subImm(Stream& s, uint32_t rd, uint32_t rn, uint32_t imm);
// The low-12-bits half of a symbol address, its immediate left to the
// relocation (R_AARCH64_ADD_ABS_LO12_NC) that the caller records.
void addImmSym(Stream& s, uint32_t rd, uint32_t rn, std::string_view symbol);
// rd = rn +/- rm, the extended-register form, where rd and rn may be sp (31)
// and print as sp-names: a frame reserved or an address taken beyond what
// one immediate holds.
std::string AddExt(uint32_t rd, uint32_t rn, uint32_t rm);
void addExt(Stream& s, uint32_t rd, uint32_t rn, uint32_t rm);
std::string SubExt(uint32_t rd, uint32_t rn, uint32_t rm);
void subExt(Stream& s, uint32_t rd, uint32_t rn, uint32_t rm);
// The page half, for R_AARCH64_ADR_PREL_PG_HI21.
std::string Adrp(uint32_t rd);
void adrp(Stream& s, uint32_t rd, std::string_view symbol);
std::string LslImm(uint32_t rd, uint32_t rn, uint32_t shift);
void lslImm(Stream& s, uint32_t rd, uint32_t rn, uint32_t shift);

std::string MovZ(uint32_t rd, uint32_t imm16, uint32_t hw);
void movZ(Stream& s, uint32_t rd, uint32_t imm16, uint32_t hw);
std::string MovK(uint32_t rd, uint32_t imm16, uint32_t hw);
void movK(Stream& s, uint32_t rd, uint32_t imm16, uint32_t hw);
std::string MovN(uint32_t rd, uint32_t imm16, uint32_t hw);
void movN(Stream& s, uint32_t rd, uint32_t imm16, uint32_t hw);
// Loads any 64-bit constant with one to four of movz, movn and movk.
void movImm(Stream& s, uint32_t rd, uint64_t value);

std::string Cset(uint32_t rd, uint32_t cond);
void cset(Stream& s, uint32_t rd, uint32_t cond);
std::string Csel(uint32_t rd, uint32_t rn, uint32_t rm, uint32_t cond);
void csel(Stream& s, uint32_t rd, uint32_t rn, uint32_t rm, uint32_t cond);

// Branches by a byte displacement from the branch itself.
std::string B(int32_t disp);
void b(Stream& s, int32_t disp);
std::string Bcond(uint32_t cond, int32_t disp);
void bcond(Stream& s, uint32_t cond, int32_t disp);
std::string Cbz(uint32_t rt, int32_t disp);
void cbz(Stream& s, uint32_t rt, int32_t disp);
std::string Cbnz(uint32_t rt, int32_t disp);

std::string Blr(uint32_t rn);
void blr(Stream& s, uint32_t rn);
// The call's displacement is left to the relocation (R_AARCH64_CALL26).
std::string Bl();
void bl(Stream& s, std::string_view symbol);

// Whether a displacement fits b (26-bit) or b.cond / cbz / cbnz (19-bit).
bool fitsB(int64_t disp);
bool fitsBcond(int64_t disp);

}  // namespace ryn::generator::arm64
