// The machine-instruction record of the x86-64 back end. A function's code is
// an ordered list of MachInst: one record per instruction, plus `label`
// records that mark jump targets. The record stays close to the machine:
// registers are x86 encoding numbers, condition codes the x86 condition
// nibble, memory operands a frame slot below RBP or a base register plus a
// displacement. Selection appends records, the machine passes rewrite lists,
// the encoder turns a list into bytes and relocations, the listing prints it.
//
//   push rbp; mov rbp, rsp; ...; .L1:; jcc l .L1; leave; ret
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "transform/lir/lir.h"

namespace ryn::generator::x64 {

// The 42 kinds with their names, in number order.
#define RYN_X64_MACH_KINDS(X)                                                                  \
  X(Nop, "nop") X(Mov, "mov") X(Load, "load") X(Store, "store") X(Lea, "lea")                   \
  X(LeaSym, "lea_sym") X(Bin, "bin") X(Call, "call") X(CallInd, "callind") X(Ret, "ret")        \
  X(Jmp, "jmp") X(Jcc, "jcc") X(Label, "label") X(Cmp, "cmp") X(Push, "push") X(Pop, "pop")     \
  X(Leave, "leave") X(Unary, "unary") X(Cmov, "cmov") X(Ud2, "ud2") X(Prefetch, "prefetch")     \
  X(SetCC, "setcc") X(Ext, "ext") X(Cdq, "cdq") X(XmmFromGP, "xmm_from_gp")                     \
  X(GPFromXmm, "gp_from_xmm") X(FloatBin, "float_bin") X(FloatUcomi, "float_ucomi")             \
  X(CvttToInt, "cvtt_to_int") X(IntToFloat, "int_to_float") X(FloatWiden, "float_widen")        \
  X(FloatNarrow, "float_narrow") X(RepMovsq, "rep_movsq") X(RepStosq, "rep_stosq")              \
  X(VecZero, "vec_zero") X(VecBin, "vec_bin") X(VecLoad, "vec_load") X(VecShuffle, "vec_shuffle") \
  X(VecInterleaveLo, "vec_interleave_lo") X(VecAllOnes, "vec_all_ones")                         \
  X(VecShiftImm, "vec_shift_imm") X(VecShiftBytes, "vec_shift_bytes")

enum class MachOpKind : int8_t {
#define RYN_X64_MACH_ENUM(name, text) name,
  RYN_X64_MACH_KINDS(RYN_X64_MACH_ENUM)
#undef RYN_X64_MACH_ENUM
};
inline constexpr int64_t kMachOpKinds = 42;

// The kind's name; "MachOpKind(N)" for a value outside 0 to 41.
std::string String(MachOpKind kind);

// A general-purpose register (or, in the float and vector kinds, an XMM
// register) by its x86 encoding number, 0 to 15.
using GPReg = uint8_t;
inline constexpr GPReg RAX = 0, RCX = 1, RDX = 2, RBX = 3, RSP = 4, RBP = 5, RSI = 6, RDI = 7,
                       R8 = 8, R9 = 9, R10 = 10, R11 = 11, R12 = 12, R13 = 13, R14 = 14, R15 = 15;

// A register's bit in a 16-bit register set.
constexpr uint16_t RegBit(GPReg r) { return static_cast<uint16_t>(1u << (r & 15)); }
// The general registers a call may change.
inline constexpr uint16_t kCallClobbered = RegBit(RAX) | RegBit(RCX) | RegBit(RDX) | RegBit(RSI) | RegBit(RDI) |
                                           RegBit(R8) | RegBit(R9) | RegBit(R10) | RegBit(R11);

// Condition codes: the low nibble of the jcc, setcc and cmov opcodes.
inline constexpr uint8_t CCOverflow = 0, CCNoOverflow = 1, CCBelow = 2, CCAboveEqual = 3,
                         CCEqual = 4, CCNotEqual = 5, CCBelowEqual = 6, CCAbove = 7, CCSign = 8,
                         CCNoSign = 9, CCParity = 10, CCNoParity = 11, CCLess = 12,
                         CCGreaterEqual = 13, CCLessEqual = 14, CCGreater = 15;

// The region-tree root whose selection made a record; 0 outside any root.
using InstID = int32_t;

// The symbol a record names, held as one pointer to its interned text: a
// record copies as plain bytes, with no allocation for a long name, and a
// list of a million records stays a few tens of megabytes. Names are
// interned for the life of the process (a program names few distinct
// symbols); the empty name is the null pointer, so a default record names
// nothing.
class MachSymbol {
 public:
  MachSymbol() = default;
  MachSymbol(std::string_view name);  // NOLINT: a record takes its name as text
  MachSymbol(const std::string& name) : MachSymbol(std::string_view(name)) {}  // NOLINT
  MachSymbol(const char* name) : MachSymbol(std::string_view(name)) {}         // NOLINT

  bool empty() const { return text_ == nullptr; }
  const std::string& str() const { return text_ != nullptr ? *text_ : kEmpty; }
  operator const std::string&() const { return str(); }  // NOLINT

  // Interned: one name, one pointer.
  friend bool operator==(MachSymbol a, MachSymbol b) { return a.text_ == b.text_; }
  friend bool operator==(MachSymbol a, std::string_view b) { return std::string_view(a.str()) == b; }
  friend bool operator==(MachSymbol a, const std::string& b) { return a.str() == b; }
  friend bool operator==(MachSymbol a, const char* b) { return std::string_view(a.str()) == b; }
  friend std::string operator+(const std::string& a, MachSymbol b) { return a + b.str(); }
  friend std::string operator+(const char* a, MachSymbol b) { return a + b.str(); }
  friend std::string operator+(MachSymbol a, const std::string& b) { return a.str() + b; }
  friend std::string operator+(MachSymbol a, const char* b) { return a.str() + b; }

 private:
  static const std::string kEmpty;
  const std::string* text_ = nullptr;
};

struct MachInst {
  MachOpKind Kind = MachOpKind::Nop;
  InstID SrcRoot = 0;
  GPReg DstReg = 0;   // destination; the base of a `store`
  GPReg SrcReg = 0;   // source; the base of `load`, `lea`, `vec_load`, `prefetch`
  bool HasImm = false;  // `mov`, `bin` and `cmp` read Imm instead of SrcReg
  int64_t Imm = 0;      // immediate, shift count, shuffle control or prefetch hint
  int32_t StackOff = 0;  // not 0: the memory operand is [rbp - StackOff]
  uint8_t Width = 0;     // 1, 2, 4 or 8 bytes; 0 is the kind's default
  transform::lir::OpKind BinOp = transform::lir::OpKind{0};
  bool Signed = false;
  int64_t Label = 0;  // a label's number, or a jump's target
  uint8_t CC = 0;     // only the low four bits are read
  MachSymbol Sym{};  // the callee of `call`, the symbol of `lea_sym`
  GPReg IndexReg = 0;
  // 1, 2, 4 or 8 selects [base + IndexReg * Scale + Disp] in `lea`, `load`
  // and `store` (the base is SrcReg, a store's DstReg).
  uint8_t Scale = 0;
  int32_t Disp = 0;   // displacement of the [base + Disp] forms
  // The Sym of a `call` or `lea_sym` names a C symbol (a C call, or the C
  // library from runtime support): it binds to the C library's definition
  // even when the module has a function or global of the same name.
  bool CSym = false;
  // The frame operand is a temporary that selection parks a value in while
  // it computes another: no address of it is ever taken, so only the
  // records that name its offset reach it.
  bool Spill = false;

  friend bool operator==(const MachInst&, const MachInst&) = default;
};
// Lists are copied and rebuilt by every pass: a record copies as bytes.
static_assert(std::is_trivially_copyable_v<MachInst>);

// The x86-64 relocation types the code and data use.
inline constexpr uint32_t kRelocAbs64 = 1;  // R_X86_64_64: an absolute address
inline constexpr uint32_t kRelocPC32 = 2;   // R_X86_64_PC32: RIP-relative, of a `lea_sym`
inline constexpr uint32_t kRelocPLT32 = 4;  // R_X86_64_PLT32: a `call`, through the PLT if outside

}  // namespace ryn::generator::x64
