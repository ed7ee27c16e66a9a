// The encoder, judged by an outside disassembler: each form's bytes must
// disassemble to the instruction the record means. Text, not bytes, is
// compared, since one instruction has several valid encodings; the exact
// bytes are pinned only where the form is the point (short displacements,
// forced REX prefixes, jumps and relocations).
#include <gtest/gtest.h>

// Records are written with designated initializers naming only the fields
// that matter; the rest keep their defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../../tools.h"
#include "generator/x64/encode.h"
#include "support/process.h"
#include "tools.h"

namespace ryn::generator::x64 {
namespace {

using K = MachOpKind;
using Op = transform::lir::OpKind;
using Bytes = std::vector<uint8_t>;

// Leaves every field but Kind at its default. That suits operations such as nop, ret and leave,
// whose operands are fixed or absent.
MachInst I(K kind) { return MachInst{.Kind = kind}; }
// The register arguments are plain numbers whose class follows from the kind: with XmmFromGP, 9
// and R12 come out as `movq xmm9,r12`, while GPFromXmm reads its second argument as the xmm
// register. The compiler does not catch swapped arguments, but the disassembly does.
MachInst RR(K kind, GPReg d, GPReg s, uint8_t width = 8) {
  return MachInst{.Kind = kind, .DstReg = d, .SrcReg = s, .Width = width};
}
// HasImm, not a nonzero Imm, marks the operand as an immediate, so zero is a usable value. Width
// also shapes a mov: -1 at Width 0 becomes a full `movabs`, at Width 4 it becomes `mov
// eax,0xffffffff`.
MachInst Imm(K kind, GPReg d, int64_t imm, uint8_t width = 8) {
  return MachInst{.Kind = kind, .DstReg = d, .HasImm = true, .Imm = imm, .Width = width};
}
// Signed matters where the machine has two instructions for one operation: Div and Rem go from
// `div` to `idiv`, and Shr goes from `shr` to `sar`. For div and idiv the text shows only the
// source, since x86 fixes the dividend in rdx:rax.
MachInst Bin(Op op, GPReg d, GPReg s, uint8_t width = 8, bool isSigned = false) {
  return MachInst{.Kind = K::Bin, .DstReg = d, .SrcReg = s, .Width = width, .BinOp = op, .Signed = isSigned};
}
// SrcReg keeps its default here, which is why the Div row made with this helper reads `div rax`
// whatever immediate it is given.
MachInst BinImm(Op op, GPReg d, int64_t imm, uint8_t width = 8, bool isSigned = false) {
  return MachInst{.Kind = K::Bin, .DstReg = d, .HasImm = true, .Imm = imm, .Width = width,
                  .BinOp = op, .Signed = isSigned};
}
// A positive stackOff counts downward from rbp: 8 means `[rbp-0x8]`, and -16 means `[rbp+0x10]`.
// Passing an already negated offset would therefore address the wrong side of the frame pointer.
MachInst Frame(K kind, GPReg reg, int32_t stackOff, uint8_t width = 8, bool isSigned = false) {
  // Only a store reads its register, so the register goes to SrcReg there and to DstReg for loads
  // and lea. The conditional below yields the field itself, so the assignment writes straight into
  // the record.
  MachInst m{.Kind = kind, .StackOff = stackOff, .Width = width, .Signed = isSigned};
  (kind == K::Store ? m.SrcReg : m.DstReg) = reg;
  return m;
}
// Unlike stackOff in Frame, disp is added with its own sign: 8 gives `[r12+0x8]` and -8 gives
// `[rcx-0x8]`.
MachInst Based(K kind, GPReg reg, GPReg base, int32_t disp, uint8_t width = 8, bool isSigned = false) {
  MachInst m{.Kind = kind, .Width = width, .Signed = isSigned, .Disp = disp};
  // In a store the memory is the destination, so DstReg holds the base address and SrcReg the
  // value. `Based(K::Store, RCX, RDI, 0, 1)` thus means `mov BYTE PTR [rdi],cl`. Every other kind
  // has the two the other way round.
  if (kind == K::Store) {
    m.SrcReg = reg;
    m.DstReg = base;
  } else {
    m.DstReg = reg;
    m.SrcReg = base;
  }
  return m;
}
// For kinds that choose their instruction by BinOp. Width selects the element size: FloatBin gives
// `addsd` at 8 and `subss` at 4, VecBin gives `paddq` at 8 and `paddd` at 0. Unary works on d
// alone, so its rows pass 0 for s.
MachInst Op2(K kind, Op op, GPReg d, GPReg s, uint8_t width = 8) {
  return MachInst{.Kind = kind, .DstReg = d, .SrcReg = s, .Width = width, .BinOp = op};
}
// cc is the x86 condition number that becomes part of the opcode. Only its low four bits count:
// the row with CCEqual + 16 must still come out as `sete`.
MachInst CC(K kind, uint8_t cc, GPReg d, GPReg s = 0) {
  return MachInst{.Kind = kind, .DstReg = d, .SrcReg = s, .CC = cc};
}

// One record and the text it must disassemble to. The text has to be written exactly as Collapse
// leaves it, because the two are compared as whole strings.
struct Form {
  MachInst inst;
  const char* text;  // objdump's Intel text, blanks collapsed, comments dropped
};

// Built once, on the first call, and returned by reference. The test walks it twice, first to
// encode and then to compare, and relies on row i being the same row both times. New rows can go
// anywhere, as long as each one encodes to exactly one instruction.
const std::vector<Form>& Forms() {
  // Some texts need explaining. `[r13+0x0]` appears because x86 has no form without displacement
  // for an rbp or r13 base. A cmp of a register with itself becomes a 64-bit `test`, even at Width
  // 4. The 32-bit store of esi carries a REX prefix it does not need, which objdump prints as
  // `rex`. Once a Scale is set, lea ignores StackOff, as the row with StackOff 16 shows.
  static const std::vector<Form> forms = {
      {I(K::Nop), "nop"},
      {I(K::Ret), "ret"},
      {I(K::Leave), "leave"},
      {I(K::Ud2), "ud2"},
      {I(K::RepMovsq), "rep movs QWORD PTR es:[rdi],QWORD PTR ds:[rsi]"},
      {I(K::RepStosq), "rep stos QWORD PTR es:[rdi],rax"},
      {MachInst{.Kind = K::Cdq, .Width = 4}, "cdq"},
      {MachInst{.Kind = K::Cdq}, "cqo"},
      {MachInst{.Kind = K::Push, .SrcReg = RBP}, "push rbp"},
      {MachInst{.Kind = K::Push, .SrcReg = R12}, "push r12"},
      {MachInst{.Kind = K::Pop, .DstReg = RBX}, "pop rbx"},
      {MachInst{.Kind = K::Pop, .DstReg = R15}, "pop r15"},
      {MachInst{.Kind = K::CallInd, .SrcReg = RAX}, "call rax"},
      {MachInst{.Kind = K::CallInd, .SrcReg = R11}, "call r11"},
      // mov between registers: Width 4 is 32-bit, every other width 64-bit.
      {RR(K::Mov, RAX, RCX), "mov rax,rcx"},
      {RR(K::Mov, RAX, RCX, 4), "mov eax,ecx"},
      {RR(K::Mov, RAX, RCX, 2), "mov rax,rcx"},
      {RR(K::Mov, R9, RAX), "mov r9,rax"},
      {RR(K::Mov, RSI, R14, 4), "mov esi,r14d"},
      {Imm(K::Mov, RAX, -1, 0), "movabs rax,0xffffffffffffffff"},
      {Imm(K::Mov, RAX, -1, 4), "mov eax,0xffffffff"},
      {Imm(K::Mov, R10, 5, 1), "mov r10d,0x5"},
      {Imm(K::Mov, R13, 0x123456789, 8), "movabs r13,0x123456789"},
      // load, frame and base forms, every width
      {Frame(K::Load, RAX, 8), "mov rax,QWORD PTR [rbp-0x8]"},
      {Frame(K::Load, RAX, 200), "mov rax,QWORD PTR [rbp-0xc8]"},
      {Frame(K::Load, R11, -16, 0), "mov r11,QWORD PTR [rbp+0x10]"},
      {Frame(K::Load, RCX, 1, 1), "movzx rcx,BYTE PTR [rbp-0x1]"},
      {Frame(K::Load, RCX, 1, 1, true), "movsx rcx,BYTE PTR [rbp-0x1]"},
      {Frame(K::Load, R8, 2, 2), "movzx r8,WORD PTR [rbp-0x2]"},
      {Frame(K::Load, R8, 2, 2, true), "movsx r8,WORD PTR [rbp-0x2]"},
      {Frame(K::Load, RAX, 4, 4), "mov eax,DWORD PTR [rbp-0x4]"},
      {Frame(K::Load, RAX, 16, 4, true), "movsxd rax,DWORD PTR [rbp-0x10]"},
      {Frame(K::Load, R9, 4, 4), "mov r9d,DWORD PTR [rbp-0x4]"},
      {Based(K::Load, RAX, RSP, 0), "mov rax,QWORD PTR [rsp]"},
      {Based(K::Load, RAX, R13, 0), "mov rax,QWORD PTR [r13+0x0]"},
      {Based(K::Load, RDX, R12, 8), "mov rdx,QWORD PTR [r12+0x8]"},
      {Based(K::Load, RDX, RBP, 1000), "mov rdx,QWORD PTR [rbp+0x3e8]"},
      {Based(K::Load, R15, RCX, -8, 2, true), "movsx r15,WORD PTR [rcx-0x8]"},
      {Based(K::Load, RAX, R9, 0x200, 4), "mov eax,DWORD PTR [r9+0x200]"},
      {Based(K::Load, RAX, RDI, 0, 1), "movzx rax,BYTE PTR [rdi]"},
      // store
      {Frame(K::Store, RAX, 8), "mov QWORD PTR [rbp-0x8],rax"},
      {Frame(K::Store, RSI, 1, 1), "mov BYTE PTR [rbp-0x1],sil"},
      {Frame(K::Store, RSI, 4, 4), "rex mov DWORD PTR [rbp-0x4],esi"},
      {Frame(K::Store, RAX, 2, 2), "mov WORD PTR [rbp-0x2],ax"},
      {Frame(K::Store, R10, 300, 2), "mov WORD PTR [rbp-0x12c],r10w"},
      {Based(K::Store, RCX, RDI, 0, 1), "mov BYTE PTR [rdi],cl"},
      {Based(K::Store, RDI, RAX, 16, 1), "mov BYTE PTR [rax+0x10],dil"},
      {Based(K::Store, R8, RSP, 8, 0), "mov QWORD PTR [rsp+0x8],r8"},
      {Based(K::Store, RDX, R13, 0, 4), "mov DWORD PTR [r13+0x0],edx"},
      // indexed loads and stores: [base + index * scale + disp]
      {MachInst{.Kind = K::Load, .DstReg = RAX, .SrcReg = RBP, .Width = 4, .Signed = true, .IndexReg = R13,
                .Scale = 4, .Disp = -4144},
       "movsxd rax,DWORD PTR [rbp+r13*4-0x1030]"},
      {MachInst{.Kind = K::Load, .DstReg = R11, .SrcReg = R13, .Width = 8, .IndexReg = R9, .Scale = 8},
       "mov r11,QWORD PTR [r13+r9*8+0x0]"},
      {MachInst{.Kind = K::Load, .DstReg = RCX, .SrcReg = RSP, .Width = 1, .IndexReg = RDX, .Scale = 1, .Disp = 8},
       "movzx rcx,BYTE PTR [rsp+rdx*1+0x8]"},
      {MachInst{.Kind = K::Store, .DstReg = RBP, .SrcReg = RDX, .Width = 4, .IndexReg = RCX, .Scale = 4, .Disp = -48},
       "mov DWORD PTR [rbp+rcx*4-0x30],edx"},
      {MachInst{.Kind = K::Store, .DstReg = RAX, .SrcReg = RSI, .Width = 1, .IndexReg = RBX, .Scale = 1},
       "mov BYTE PTR [rax+rbx*1],sil"},
      {MachInst{.Kind = K::Store, .DstReg = R12, .SrcReg = R8, .Width = 2, .IndexReg = R12, .Scale = 2,
                .Disp = 0x1000},
       "mov WORD PTR [r12+r12*2+0x1000],r8w"},
      {MachInst{.Kind = K::Lea, .DstReg = RAX, .SrcReg = RBP, .IndexReg = RDX, .Scale = 8, .Disp = -48},
       "lea rax,[rbp+rdx*8-0x30]"},
      // lea: scaled, frame and base
      {MachInst{.Kind = K::Lea, .DstReg = RAX, .SrcReg = RCX, .IndexReg = RDX, .Scale = 8},
       "lea rax,[rcx+rdx*8]"},
      {MachInst{.Kind = K::Lea, .DstReg = RAX, .SrcReg = RBP, .IndexReg = RDX, .Scale = 8},
       "lea rax,[rbp+rdx*8+0x0]"},
      {MachInst{.Kind = K::Lea, .DstReg = R9, .SrcReg = R13, .IndexReg = R10, .Scale = 2},
       "lea r9,[r13+r10*2+0x0]"},
      {MachInst{.Kind = K::Lea, .DstReg = RSI, .SrcReg = R12, .StackOff = 16, .IndexReg = RAX,
                .Scale = 1},
       "lea rsi,[r12+rax*1]"},
      {Frame(K::Lea, RAX, 16), "lea rax,[rbp-0x10]"},
      {Based(K::Lea, RDX, RSI, 32), "lea rdx,[rsi+0x20]"},
      {Based(K::Lea, R8, RSP, -1000), "lea r8,[rsp-0x3e8]"},
      {MachInst{.Kind = K::LeaSym, .DstReg = R8, .Sym = "x"}, "lea r8,[rip+0x0]"},
      // bin
      {Bin(Op::Add, RAX, RCX), "add rax,rcx"},
      {Bin(Op::Sub, R8, R9, 4), "sub r8d,r9d"},
      {Bin(Op::And, RDX, RSI), "and rdx,rsi"},
      {Bin(Op::Or, RAX, R15), "or rax,r15"},
      {Bin(Op::Xor, RCX, RCX, 4), "xor ecx,ecx"},
      {Bin(Op::Mul, RAX, RCX), "imul rax,rcx"},
      {Bin(Op::Mul, R12, RBX, 4), "imul r12d,ebx"},
      // bin with its operand read from the frame
      {MachInst{.Kind = K::Bin, .DstReg = RAX, .StackOff = 32, .Width = 8, .BinOp = Op::Add},
       "add rax,QWORD PTR [rbp-0x20]"},
      {MachInst{.Kind = K::Bin, .DstReg = R9, .StackOff = 200, .Width = 4, .BinOp = Op::Sub},
       "sub r9d,DWORD PTR [rbp-0xc8]"},
      {MachInst{.Kind = K::Bin, .DstReg = RCX, .StackOff = 8, .Width = 8, .BinOp = Op::And},
       "and rcx,QWORD PTR [rbp-0x8]"},
      {MachInst{.Kind = K::Bin, .DstReg = R15, .StackOff = 16, .Width = 8, .BinOp = Op::Or},
       "or r15,QWORD PTR [rbp-0x10]"},
      {MachInst{.Kind = K::Bin, .DstReg = RDX, .StackOff = 24, .Width = 4, .BinOp = Op::Xor},
       "xor edx,DWORD PTR [rbp-0x18]"},
      {MachInst{.Kind = K::Bin, .DstReg = R12, .StackOff = 40, .Width = 8, .BinOp = Op::Mul},
       "imul r12,QWORD PTR [rbp-0x28]"},
      {Bin(Op::Div, RAX, RCX), "div rcx"},
      {Bin(Op::Rem, RAX, R11, 8, true), "idiv r11"},
      {Bin(Op::Div, RAX, RCX, 4, true), "idiv ecx"},
      {BinImm(Op::Div, RAX, 7), "div rax"},  // the immediate is not read
      {BinImm(Op::Add, RSP, 8), "add rsp,0x8"},
      {BinImm(Op::Add, RSP, 8, 4), "add esp,0x8"},
      {BinImm(Op::Sub, RSP, 0x100), "sub rsp,0x100"},
      {BinImm(Op::Sub, R9, -3), "sub r9,0xfffffffffffffffd"},
      {BinImm(Op::Shl, RAX, 3), "shl rax,0x3"},
      {BinImm(Op::Shr, R10, 1, 4), "shr r10d,1"},
      {BinImm(Op::Shl, RDX, 1), "shl rdx,1"},
      {BinImm(Op::Shr, RDX, 63, 8, true), "sar rdx,0x3f"},
      {Bin(Op::Shl, RBX, RCX), "shl rbx,cl"},
      {Bin(Op::Shr, R14, RCX, 8, true), "sar r14,cl"},
      // cmp and test
      {Imm(K::Cmp, RAX, 1000), "cmp rax,0x3e8"},
      {Imm(K::Cmp, RAX, 1000, 4), "cmp eax,0x3e8"},
      {Imm(K::Cmp, RCX, 5, 4), "cmp ecx,0x5"},
      {Imm(K::Cmp, R9, 4096), "cmp r9,0x1000"},
      {Imm(K::Cmp, RDI, -1), "cmp rdi,0xffffffffffffffff"},
      {RR(K::Cmp, RDX, RDX, 4), "test rdx,rdx"},
      {RR(K::Cmp, R12, R12), "test r12,r12"},
      {RR(K::Cmp, RAX, RCX), "cmp rax,rcx"},
      {RR(K::Cmp, R8, RSI, 4), "cmp r8d,esi"},
      // unary, cmov, setcc
      {Op2(K::Unary, Op::Xor, RAX, 0), "not rax"},
      {Op2(K::Unary, Op::Neg, R11, 0, 4), "neg r11d"},
      {MachInst{.Kind = K::Cmov, .DstReg = RAX, .SrcReg = RCX, .CC = CCEqual}, "cmove rax,rcx"},
      {MachInst{.Kind = K::Cmov, .DstReg = R8, .SrcReg = R9, .Width = 4, .CC = CCLess},
       "cmovl r8d,r9d"},
      {CC(K::SetCC, CCEqual, RSI), "sete sil"},
      {CC(K::SetCC, CCNotEqual, RAX), "setne al"},
      {CC(K::SetCC, CCAbove, R9), "seta r9b"},
      {CC(K::SetCC, CCEqual + 16, RCX), "sete cl"},
      // ext
      {MachInst{.Kind = K::Ext, .DstReg = RAX, .SrcReg = RCX, .Width = 1}, "movzx rax,cl"},
      {MachInst{.Kind = K::Ext, .DstReg = RAX, .SrcReg = RSI, .Width = 1, .Signed = true},
       "movsx rax,sil"},
      {MachInst{.Kind = K::Ext, .DstReg = R10, .SrcReg = RDX, .Width = 2}, "movzx r10,dx"},
      {MachInst{.Kind = K::Ext, .DstReg = RAX, .SrcReg = R9, .Width = 2, .Signed = true},
       "movsx rax,r9w"},
      {MachInst{.Kind = K::Ext, .DstReg = RAX, .SrcReg = RCX, .Width = 4}, "mov eax,ecx"},
      {MachInst{.Kind = K::Ext, .DstReg = R8, .SrcReg = RCX, .Width = 4, .Signed = true},
       "movsxd r8,ecx"},
      // prefetch: the hint numbers temporal levels first, NTA last
      {MachInst{.Kind = K::Prefetch, .StackOff = 64}, "prefetcht0 BYTE PTR [rbp-0x40]"},
      {MachInst{.Kind = K::Prefetch, .Imm = 1, .StackOff = 200}, "prefetcht1 BYTE PTR [rbp-0xc8]"},
      {MachInst{.Kind = K::Prefetch, .SrcReg = RAX, .Imm = 2}, "prefetcht2 BYTE PTR [rax]"},
      {MachInst{.Kind = K::Prefetch, .SrcReg = R13, .Imm = 3}, "prefetchnta BYTE PTR [r13+0x0]"},
      {MachInst{.Kind = K::Prefetch, .SrcReg = RSP}, "prefetcht0 BYTE PTR [rsp]"},
      // float and vector
      {RR(K::XmmFromGP, 0, RAX), "movq xmm0,rax"},
      {RR(K::XmmFromGP, 9, R12), "movq xmm9,r12"},
      {RR(K::GPFromXmm, RAX, 1), "movq rax,xmm1"},
      {RR(K::GPFromXmm, R10, 15), "movq r10,xmm15"},
      {Op2(K::FloatBin, Op::Add, 0, 1), "addsd xmm0,xmm1"},
      {Op2(K::FloatBin, Op::Sub, 2, 3, 4), "subss xmm2,xmm3"},
      {Op2(K::FloatBin, Op::Mul, 8, 1), "mulsd xmm8,xmm1"},
      {Op2(K::FloatBin, Op::Div, 0, 14, 4), "divss xmm0,xmm14"},
      {RR(K::FloatUcomi, 0, 1), "ucomisd xmm0,xmm1"},
      {RR(K::FloatUcomi, 10, 1, 4), "ucomiss xmm10,xmm1"},
      {RR(K::CvttToInt, RAX, 0), "cvttsd2si rax,xmm0"},
      {RR(K::CvttToInt, R9, 9, 4), "cvttss2si r9,xmm9"},
      {RR(K::IntToFloat, 0, RAX), "cvtsi2sd xmm0,rax"},
      {RR(K::IntToFloat, 3, R8, 4), "cvtsi2ss xmm3,r8"},
      {RR(K::FloatWiden, 0, 1), "cvtss2sd xmm0,xmm1"},
      {RR(K::FloatNarrow, 11, 2), "cvtsd2ss xmm11,xmm2"},
      {RR(K::VecZero, 0, 0), "pxor xmm0,xmm0"},
      {RR(K::VecZero, 12, 0), "pxor xmm12,xmm12"},
      {RR(K::VecAllOnes, 1, 0), "pcmpeqd xmm1,xmm1"},
      {Op2(K::VecBin, Op::Add, 0, 1), "paddq xmm0,xmm1"},
      {Op2(K::VecBin, Op::Add, 0, 1, 0), "paddd xmm0,xmm1"},
      {Op2(K::VecBin, Op::Sub, 2, 9), "psubq xmm2,xmm9"},
      {Op2(K::VecBin, Op::Sub, 2, 3, 4), "psubd xmm2,xmm3"},
      {Op2(K::VecBin, Op::And, 0, 1), "pand xmm0,xmm1"},
      {Op2(K::VecBin, Op::Or, 8, 1), "por xmm8,xmm1"},
      {Op2(K::VecBin, Op::Xor, 0, 1), "pxor xmm0,xmm1"},
      {Based(K::VecLoad, 0, RSI, 16), "movdqu xmm0,XMMWORD PTR [rsi+0x10]"},
      {Based(K::VecLoad, 9, R13, 0), "movdqu xmm9,XMMWORD PTR [r13+0x0]"},
      {MachInst{.Kind = K::VecShuffle, .DstReg = 0, .SrcReg = 1, .Imm = 0x1b}, "pshufd xmm0,xmm1,0x1b"},
      {RR(K::VecInterleaveLo, 0, 1), "punpcklqdq xmm0,xmm1"},
      {MachInst{.Kind = K::VecShiftImm, .DstReg = 2, .Imm = 3, .Width = 8, .BinOp = Op::Shl},
       "psllq xmm2,0x3"},
      {MachInst{.Kind = K::VecShiftImm, .DstReg = 9, .Imm = 4, .BinOp = Op::Shr}, "psrld xmm9,0x4"},
      {MachInst{.Kind = K::VecShiftBytes, .DstReg = 0, .Imm = 8}, "pslldq xmm0,0x8"},
  };
  return forms;
}

// Brings objdump's column padding into the form used by the table: `mov    rax,rcx` becomes `mov
// rax,rcx`.
std::string Collapse(std::string text) {
  // For RIP-relative operands objdump appends a `#` and the computed address. That address depends
  // on where the instruction sits in the joined code, so it is cut off before comparing. The
  // blanks left in front of it are trimmed at the end.
  if (size_t hash = text.find('#'); hash != std::string::npos) text.resize(hash);
  std::string out;
  for (char c : text) {
    // A blank is kept only after a character that is not a blank, so runs shrink to one space and
    // leading blanks vanish.
    if (c == ' ' || c == '\t') {
      if (!out.empty() && out.back() != ' ') out += ' ';
    } else {
      out += c;
    }
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// The instruction texts of a disassembly, in order.
std::vector<std::string> Disassemble(const std::string& objdump, const Bytes& code) {
  auto dir = support::TempDir::Make();
  EXPECT_TRUE(dir.ok());
  std::string path = dir->Path() + "/code.bin";
  // objdump reads files, not memory, so the bytes go through a file in the temporary directory.
  // The directory object stays in scope until the output has been parsed.
  testing::WriteBytes(path, code);
  bool ok = false;
  // Raw bytes have no header to name their format or machine, so both are given, and `-D` is
  // needed because no section is marked as code. `-M intel` selects the operand order and size
  // names that the expected texts use.
  std::string out = testing::Run({objdump, "-D", "-b", "binary", "-m", "i386:x86-64", "-M", "intel", path}, &ok);
  // Shows objdump's own output when the run fails.
  EXPECT_TRUE(ok) << out;
  std::vector<std::string> texts;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    // "   0:\t48 89 c8             \tmov    rax,rcx"; continuation lines
    // carry bytes only.
    size_t first = line.find(":\t");
    // Skips the banner and section heading, which have no colon followed by a tab.
    if (first == std::string::npos) continue;
    // The search starts past the colon and its tab, so it finds the tab between the byte column
    // and the instruction text.
    size_t second = line.find('\t', first + 2);
    // objdump prints seven bytes to a line, so a ten-byte `movabs` spills three onto a second line
    // that has no text column. Counting that line would add an entry and shift every later
    // comparison.
    if (second == std::string::npos) continue;
    texts.push_back(Collapse(line.substr(second + 1)));
  }
  return texts;
}

// Encodes each form alone, so that a failure names its row, then joins the bytes and runs objdump
// once for the whole table.
TEST(EncodeTest, EveryFormDisassemblesToItsInstruction) {
  RYN_NEED_TOOL(objdump, "objdump");
  Bytes code;
  for (const Form& f : Forms()) {
    auto one = EncodeMach(std::span<const MachInst>(&f.inst, 1));
    ASSERT_TRUE(one.ok()) << f.text << ": " << one.error().Text();
    // Only the code is kept and relocations are dropped, so the displacement of the LeaSym row
    // stays zero and reads `[rip+0x0]`.
    code.insert(code.end(), one->Code.begin(), one->Code.end());
  }
  std::vector<std::string> texts = Disassemble(objdump, code);
  // Must hold before indexing. A wrong length can make one form decode as two instructions or
  // swallow the start of the next, and then the texts no longer line up with the rows.
  ASSERT_EQ(texts.size(), Forms().size());
  for (size_t i = 0; i < texts.size(); i++) EXPECT_EQ(texts[i], Forms()[i].text) << "form " << i;
}

// Encodes a list that is expected to succeed. On failure it records the error and returns no
// bytes, so the caller's comparison still runs without touching a missing result.
Bytes Encode(std::initializer_list<MachInst> insts) {
  std::vector<MachInst> list(insts);
  auto fn = EncodeMach(list);
  EXPECT_TRUE(fn.ok()) << fn.error().Text();
  return fn.ok() ? fn->Code : Bytes{};
}

// Pins encodings where length or prefix is the point and the disassembly text alone would not show
// a longer choice.
TEST(EncodeTest, ExactBytesOfTheShortForms) {
  struct Case {
    MachInst inst;
    Bytes bytes;
  };
  // Displacement size follows the value: -8 fits in a signed byte and is stored as F8, while -200
  // lies below -128 and takes four bytes, 38 FF FF FF, lowest first. The compares differ in the
  // same way: 5 takes one immediate byte, 1000 (0x3E8) takes four.
  Case cases[] = {
      {RR(K::Mov, RAX, RCX, 0), {0x48, 0x89, 0xC8}},
      {RR(K::Mov, RAX, RCX, 4), {0x89, 0xC8}},
      {Imm(K::Mov, RAX, -1, 4), {0xB8, 0xFF, 0xFF, 0xFF, 0xFF}},
      {Frame(K::Load, RAX, 8), {0x48, 0x8B, 0x45, 0xF8}},
      // A shift by one takes the form without a count byte, as `add r, r`
      // rewritten does: no longer than the add.
      {BinImm(Op::Shl, RAX, 1), {0x48, 0xD1, 0xE0}},
      {BinImm(Op::Shr, R10, 1, 4), {0x41, 0xD1, 0xEA}},
      {BinImm(Op::Shr, RAX, 2), {0x48, 0xC1, 0xE8, 0x02}},
      {Frame(K::Load, RAX, 200), {0x48, 0x8B, 0x85, 0x38, 0xFF, 0xFF, 0xFF}},
      {Based(K::Load, RAX, RSP, 0), {0x48, 0x8B, 0x04, 0x24}},
      {Based(K::Load, RAX, R13, 0), {0x49, 0x8B, 0x45, 0x00}},
      {Frame(K::Store, RSI, 1, 1), {0x40, 0x88, 0x75, 0xFF}},
      {MachInst{.Kind = K::Lea, .DstReg = RAX, .SrcReg = RCX, .IndexReg = RDX, .Scale = 8},
       {0x48, 0x8D, 0x04, 0xD1}},
      {Imm(K::Cmp, RAX, 1000), {0x48, 0x3D, 0xE8, 0x03, 0x00, 0x00}},
      {Imm(K::Cmp, RCX, 5, 4), {0x83, 0xF9, 0x05}},
      {RR(K::Cmp, RDX, RDX, 4), {0x48, 0x85, 0xD2}},
      {CC(K::SetCC, CCEqual, RSI), {0x40, 0x0F, 0x94, 0xC6}},
      {MachInst{.Kind = K::Prefetch, .StackOff = 64}, {0x0F, 0x18, 0x4D, 0xC0}},
  };
  for (const Case& c : cases) EXPECT_EQ(Encode({c.inst}), c.bytes) << String(c.inst.Kind);
}

// Label numbers are names, not offsets or indexes, and need not be consecutive. The record itself
// emits no bytes; it only marks the position of whatever follows.
MachInst Label(int64_t n) { return MachInst{.Kind = K::Label, .Label = n}; }
// The target may stand before or after the jump in the list, since it is found by number.
MachInst Jump(int64_t n) { return MachInst{.Kind = K::Jmp, .Label = n}; }
MachInst Branch(uint8_t cc, int64_t n) { return MachInst{.Kind = K::Jcc, .Label = n, .CC = cc}; }

TEST(EncodeTest, LabelsAndJumps) {
  // An empty list is valid and encodes to nothing.
  EXPECT_EQ(Encode({}), Bytes{});
  // A jump to the next instruction has displacement 0.
  EXPECT_EQ(Encode({Jump(1), Label(1)}), (Bytes{0xE9, 0, 0, 0, 0}));
  // Backward: the jcc at offset 10 to offset 0 is -16 from its end.
  Bytes back = Encode({Label(7), Imm(K::Mov, RAX, 1, 0), Branch(CCLess, 7)});
  // Ten bytes of `movabs` and six of jcc make 16. The assertion also guards the slice at offset 10
  // below.
  ASSERT_EQ(back.size(), 16u);
  // The distance runs from the end of the jump: 0 - 16 = -16, stored as F0 FF FF FF.
  EXPECT_EQ(Bytes(back.begin() + 10, back.end()), (Bytes{0x0F, 0x8C, 0xF0, 0xFF, 0xFF, 0xFF}));
  // A label at the end stands at the code size.
  Bytes forward = Encode({Branch(CCEqual, 2), I(K::Nop), Label(2)});
  // The jcc ends at offset 6 and the nop fills that byte, so label 2 stands at 7 and the
  // displacement is 7 - 6 = 1.
  EXPECT_EQ(forward, (Bytes{0x0F, 0x84, 0x01, 0, 0, 0, 0x90}));
}

// Symbol addresses are not known while encoding, so each reference leaves a zeroed 32-bit field
// and a relocation that says how to fill it.
TEST(EncodeTest, CallsAndSymbolsLeaveRelocations) {
  std::vector<MachInst> list = {
      MachInst{.Kind = K::LeaSym, .DstReg = R8, .Sym = "str.0"}, I(K::Nop), I(K::Nop), I(K::Nop),
      MachInst{.Kind = K::Call, .Sym = "write", .CSym = true}};
  auto fn = EncodeMach(list);
  ASSERT_TRUE(fn.ok()) << fn.error().Text();
  EXPECT_EQ(fn->Code, (Bytes{0x4C, 0x8D, 0x05, 0, 0, 0, 0, 0x90, 0x90, 0x90, 0xE8, 0, 0, 0, 0}));
  // Offsets point at the field, not at the instruction. The lea is 7 bytes with its field at 3;
  // three nops bring the call to 10 and its field to 11. The CPU counts from the end of the field
  // while the relocation counts from its start, hence -4. The last member is true just for the
  // record with CSym set.
  EXPECT_EQ(fn->Relocs, (std::vector<native::Reloc>{{3, "str.0", kRelocPC32, -4, false},
                                                    {11, "write", kRelocPLT32, -4, true}}));
}

// Release code's calls carry the site marker `nop dword [rax+N]` at their
// return address, and a folded global load is RIP-relative: both keep the
// 32-bit field last, which the relocation or the trace walk reads.
TEST(EncodeTest, SiteMarkersAndSymbolLoads) {
  // On a call, HasImm and Imm carry the site marker's number, not an operand. On the first compare
  // they are the real immediate, and the second compares a register with the symbol's memory.
  std::vector<MachInst> list = {
      MachInst{.Kind = K::Call, .HasImm = true, .Imm = 0x102, .Sym = "f"},
      MachInst{.Kind = K::CallInd, .SrcReg = R11, .HasImm = true, .Imm = 3},
      MachInst{.Kind = K::Load, .DstReg = RCX, .Width = 4, .Sym = "__panicking"},
      MachInst{.Kind = K::Load, .DstReg = R11, .Width = 8, .Sym = "stack.limit"},
      MachInst{.Kind = K::Cmp, .HasImm = true, .Imm = 0, .Width = 4, .Sym = "__panicking"},
      MachInst{.Kind = K::Cmp, .DstReg = R10, .Width = 8, .Sym = "frame.guard"}};
  auto fn = EncodeMach(list);
  ASSERT_TRUE(fn.ok()) << fn.error().Text();
  // The marker always uses a four-byte displacement, even for 3, which would fit in one byte, so
  // its length does not depend on the number. The indirect call has no symbol and so leaves no
  // relocation below.
  EXPECT_EQ(fn->Code, (Bytes{0xE8, 0, 0, 0, 0, 0x0F, 0x1F, 0x80, 0x02, 0x01, 0, 0,     // call f; marker 0x102
                             0x41, 0xFF, 0xD3, 0x0F, 0x1F, 0x80, 0x03, 0, 0, 0,       // call r11; marker 3
                             0x8B, 0x0D, 0, 0, 0, 0,                                  // mov ecx, [rip+x]
                             0x4C, 0x8B, 0x1D, 0, 0, 0, 0,                            // mov r11, [rip+x]
                             0x83, 0x3D, 0, 0, 0, 0, 0,                               // cmp dword [rip+x], 0
                             0x4C, 0x3B, 0x15, 0, 0, 0, 0}));                         // cmp r10, [rip+x]
  // The compare's immediate follows its displacement: RIP lies 5 bytes on.
  EXPECT_EQ(fn->Relocs, (std::vector<native::Reloc>{{1, "f", kRelocPLT32, -4, false},
                                                    {24, "__panicking", kRelocPC32, -4, false},
                                                    {31, "stack.limit", kRelocPC32, -4, false},
                                                    {37, "__panicking", kRelocPC32, -5, false},
                                                    {45, "frame.guard", kRelocPC32, -4, false}}));
  // Asked for only here, so the byte and relocation checks above do not depend on objdump.
  RYN_NEED_TOOL(objdump, "objdump");
  // Bytes 5 to 11 are the first marker, right after the five-byte call. Its displacement bytes 02
  // 01 00 00 read as 0x102.
  std::vector<std::string> texts = Disassemble(objdump, Bytes(fn->Code.begin() + 5, fn->Code.begin() + 12));
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0], "nop DWORD PTR [rax+0x102]");
}

// Each list must be refused with exactly this message. The number in brackets is the position of
// the record at fault: a duplicate label is reported at its second appearance, an undefined one at
// the jump that names it.
TEST(EncodeTest, Failures) {
  struct Case {
    std::vector<MachInst> list;
    const char* message;
  };
  // Several rows sit next to a form that is accepted. GP registers run from 0 to 15, so 16 is the
  // first one refused. rsp cannot be an index because its number means no index in x86 addressing,
  // though r12 can. Mul works between registers but has no immediate form here. A symbol compared
  // with an immediate works at Width 4 but not at 8.
  Case cases[] = {
      {{I(K::Nop), Label(3), Label(3)}, "encode[2]: duplicate label 3"},
      {{I(K::Nop), Jump(9)}, "encode[1]: undefined label 9"},
      {{MachInst{.Kind = K::Call}}, "encode[0]: call without symbol"},
      {{MachInst{.Kind = K::LeaSym}}, "encode[0]: lea-sym without symbol"},
      {{MachInst{.Kind = K::Cmp, .HasImm = true, .Width = 8, .Sym = "g"}}, "encode[0]: unsupported symbol compare"},
      {{MachInst{.Kind = MachOpKind{42}}}, "encode[0]: unsupported op MachOpKind(42)"},
      {{RR(K::Mov, 16, 0)}, "encode[0]: invalid GP register 16"},
      {{MachInst{.Kind = K::Push, .SrcReg = 20}}, "encode[0]: invalid GP register 20"},
      {{Frame(K::Load, RAX, 8, 3)}, "encode[0]: unsupported load width 3"},
      {{Frame(K::Store, RAX, 8, 16)}, "encode[0]: unsupported store width 16"},
      {{MachInst{.Kind = K::Lea}}, "encode[0]: lea requires StackOff, Disp, or SIB Scale"},
      {{MachInst{.Kind = K::Lea, .IndexReg = RSP, .Scale = 2}}, "encode[0]: lea SIB: index cannot be rsp"},
      {{MachInst{.Kind = K::Load, .Width = 8, .IndexReg = RSP, .Scale = 4}}, "encode[0]: load SIB: index cannot be rsp"},
      {{MachInst{.Kind = K::Store, .Width = 4, .IndexReg = RCX, .Scale = 3}}, "encode[0]: store SIB: scale 3"},
      {{Bin(Op::Eq, RAX, RCX)}, "encode[0]: unsupported binop eq"},
      {{BinImm(Op::Mul, RAX, 3)}, "encode[0]: imm form unsupported for binop mul"},
      {{Op2(K::Unary, Op::Not, RAX, 0)}, "encode[0]: unsupported unary not"},
      {{MachInst{.Kind = K::Ext, .Width = 8}}, "encode[0]: unsupported ext width 8"},
      {{Op2(K::FloatBin, Op::Rem, 0, 1)}, "encode[0]: unsupported float binop rem"},
      {{Op2(K::VecBin, Op::Mul, 0, 1)}, "encode[0]: no packed form for mul"},
      {{Op2(K::VecShiftImm, Op::Add, 0, 0)}, "encode[0]: vec shift needs OpShl/OpShr, got add"},
  };
  for (const Case& c : cases) {
    auto fn = EncodeMach(c.list);
    // Stops the test here on unexpected success, since the next line reads the error.
    ASSERT_FALSE(fn.ok()) << c.message;
    EXPECT_EQ(fn.error().Text(), c.message);
  }
}

// Values outside the named kinds, negative ones included, must print as a number rather than index
// past a name table. The encoder's message for an unsupported op shows the same text.
TEST(MachTest, KindNames) {
  EXPECT_EQ(String(K::VecShiftBytes), "vec_shift_bytes");
  EXPECT_EQ(String(K::LeaSym), "lea_sym");
  EXPECT_EQ(String(MachOpKind{42}), "MachOpKind(42)");
  EXPECT_EQ(String(MachOpKind{-1}), "MachOpKind(-1)");
}

// A record's symbol is interned: one name is one pointer whatever text it
// was made from, the empty name is the default, and it reads back as the
// text it was made from (a long one too, past any inline buffer).
TEST(MachTest, SymbolNames) {
  const std::string name = "a.symbol.name.longer.than.any.inline.buffer";
  // Two records get the same name, one from a string and one from a view, so their equality below
  // tests the contents and not the type of the source.
  MachInst a{.Kind = K::Call, .Sym = name};
  MachInst b{.Kind = K::Call, .Sym = std::string_view(name)};
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.Sym.str(), name);
  EXPECT_EQ(a.Sym, name.c_str());
  // A shorter name that is a prefix must stay a different symbol.
  EXPECT_FALSE(a.Sym == "a.symbol");
  EXPECT_NE(a, (MachInst{.Kind = K::Call, .Sym = "other"}));
  // An explicitly empty name must not make a record differ from one that never set Sym.
  EXPECT_EQ((MachInst{.Kind = K::Call, .Sym = ""}), MachInst{.Kind = K::Call});
  EXPECT_TRUE(MachInst{}.Sym.empty());
  EXPECT_EQ("[rip+" + a.Sym + "]", "[rip+" + name + "]");
  // Records made on several threads at once name the same symbols.
  std::vector<std::thread> threads;
  // Sized before the threads start, so the vector never reallocates while they hold a reference to
  // it.
  std::vector<MachSymbol> seen(8);
  for (size_t t = 0; t < seen.size(); t++) {
    // t is captured by value because the loop goes on changing its own copy; each thread then
    // writes only its own element of seen.
    threads.emplace_back([&seen, t] {
      // The symbols are thrown away; making them is the point. All threads create the same
      // thousand names, so they compete to intern each one first.
      for (int i = 0; i < 1000; i++) MachSymbol("thread." + std::to_string(i));
      // `thread.7` is one of the names from the loop, so by now it has been interned, perhaps by
      // another thread.
      seen[t] = MachSymbol("thread.7");
    });
  }
  // Every thread must finish before seen is read, otherwise the comparison below would race with
  // the writes.
  for (std::thread& t : threads) t.join();
  for (MachSymbol s : seen) EXPECT_EQ(s, seen[0]);
}

}  // namespace
}  // namespace ryn::generator::x64
