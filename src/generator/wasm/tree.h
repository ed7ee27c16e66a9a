// The module tree: the one WebAssembly module a compilation builds, with its
// function types, imports, functions and their instruction lists, exports,
// static data, function table and memory size. The generator appends to it,
// the finishing passes rewrite it, and Binary or WAT turns it into bytes or
// text. At most one memory and one table; the four globals are fixed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "token/token.h"

namespace ryn::generator::wasm {

// A value type as the format's type byte.
enum class ValType : uint8_t { I32 = 0x7F, I64 = 0x7E, F32 = 0x7D, F64 = 0x7C };
inline constexpr uint8_t kNoResult = 0x40;  // block type without a result

// "i32", "i64", "f32", "f64"; "v?%02x" for any other byte.
std::string WatName(uint8_t type);
inline std::string WatName(ValType type) { return WatName(static_cast<uint8_t>(type)); }

// The immediates an operation reads.
enum class Imm : uint8_t {
  None,
  Func,      // Idx: function index
  Type,      // Idx: type index, then table 0
  Local,     // Idx: local index
  Global,    // Idx: global index
  Depth,     // Idx: branch depth
  I32,       // I32
  I64,       // I64
  F32,       // F32
  F64,       // F64
  Block,     // BlockType
  MemArg,    // Align, Offset
  Memory,    // memory 0
  Copy,      // destination and source memory 0
};

// The operations: name, opcode (a 0xFC prefix for the two-byte ones),
// immediates. The order is the order of Op.
#define RYN_WASM_OPS(X)                                                                     \
  X(Unreachable, "unreachable", 0x00, None) X(End, "end", 0x0B, None)                       \
  X(Return, "return", 0x0F, None) X(Call, "call", 0x10, Func)                               \
  X(CallIndirect, "call_indirect", 0x11, Type) X(LocalGet, "local.get", 0x20, Local)        \
  X(LocalSet, "local.set", 0x21, Local) X(LocalTee, "local.tee", 0x22, Local)               \
  X(GlobalGet, "global.get", 0x23, Global) X(GlobalSet, "global.set", 0x24, Global)         \
  X(I32Const, "i32.const", 0x41, I32) X(I64Const, "i64.const", 0x42, I64)                   \
  X(F32Const, "f32.const", 0x43, F32) X(F64Const, "f64.const", 0x44, F64)                   \
  X(I32Eqz, "i32.eqz", 0x45, None) X(I32Eq, "i32.eq", 0x46, None)                           \
  X(I32Ne, "i32.ne", 0x47, None) X(I32LtS, "i32.lt_s", 0x48, None)                          \
  X(I32LtU, "i32.lt_u", 0x49, None) X(I32GtS, "i32.gt_s", 0x4A, None)                       \
  X(I32GtU, "i32.gt_u", 0x4B, None) X(I32LeS, "i32.le_s", 0x4C, None)                       \
  X(I32LeU, "i32.le_u", 0x4D, None) X(I32GeS, "i32.ge_s", 0x4E, None)                       \
  X(I32GeU, "i32.ge_u", 0x4F, None) X(I64Eqz, "i64.eqz", 0x50, None)                        \
  X(I64Eq, "i64.eq", 0x51, None) X(I64Ne, "i64.ne", 0x52, None)                             \
  X(I64LtS, "i64.lt_s", 0x53, None) X(I64LtU, "i64.lt_u", 0x54, None)                       \
  X(I64GtS, "i64.gt_s", 0x55, None) X(I64GtU, "i64.gt_u", 0x56, None)                       \
  X(I64LeS, "i64.le_s", 0x57, None) X(I64LeU, "i64.le_u", 0x58, None)                       \
  X(I64GeS, "i64.ge_s", 0x59, None) X(I64GeU, "i64.ge_u", 0x5A, None)                       \
  X(F32Eq, "f32.eq", 0x5B, None) X(F32Ne, "f32.ne", 0x5C, None)                             \
  X(F32Lt, "f32.lt", 0x5D, None) X(F32Gt, "f32.gt", 0x5E, None)                             \
  X(F32Le, "f32.le", 0x5F, None) X(F32Ge, "f32.ge", 0x60, None)                             \
  X(F64Eq, "f64.eq", 0x61, None) X(F64Ne, "f64.ne", 0x62, None)                             \
  X(F64Lt, "f64.lt", 0x63, None) X(F64Gt, "f64.gt", 0x64, None)                             \
  X(F64Le, "f64.le", 0x65, None) X(F64Ge, "f64.ge", 0x66, None)                             \
  X(I32Add, "i32.add", 0x6A, None) X(I32Sub, "i32.sub", 0x6B, None)                         \
  X(I32Mul, "i32.mul", 0x6C, None) X(I32DivS, "i32.div_s", 0x6D, None)                      \
  X(I32DivU, "i32.div_u", 0x6E, None) X(I32RemS, "i32.rem_s", 0x6F, None)                   \
  X(I32RemU, "i32.rem_u", 0x70, None) X(I32And, "i32.and", 0x71, None)                      \
  X(I32Or, "i32.or", 0x72, None) X(I32Xor, "i32.xor", 0x73, None)                           \
  X(I32Shl, "i32.shl", 0x74, None) X(I32ShrS, "i32.shr_s", 0x75, None)                      \
  X(I32ShrU, "i32.shr_u", 0x76, None) X(I64Add, "i64.add", 0x7C, None)                      \
  X(I64Sub, "i64.sub", 0x7D, None) X(I64Mul, "i64.mul", 0x7E, None)                         \
  X(I64DivS, "i64.div_s", 0x7F, None) X(I64DivU, "i64.div_u", 0x80, None)                   \
  X(I64RemS, "i64.rem_s", 0x81, None) X(I64RemU, "i64.rem_u", 0x82, None)                   \
  X(I64And, "i64.and", 0x83, None) X(I64Or, "i64.or", 0x84, None)                           \
  X(I64Xor, "i64.xor", 0x85, None) X(I64Shl, "i64.shl", 0x86, None)                         \
  X(I64ShrS, "i64.shr_s", 0x87, None) X(I64ShrU, "i64.shr_u", 0x88, None)                   \
  X(F32Neg, "f32.neg", 0x8C, None) X(F32Add, "f32.add", 0x92, None)                         \
  X(F32Sub, "f32.sub", 0x93, None) X(F32Mul, "f32.mul", 0x94, None)                         \
  X(F32Div, "f32.div", 0x95, None) X(F64Neg, "f64.neg", 0x9A, None)                         \
  X(F64Add, "f64.add", 0xA0, None) X(F64Sub, "f64.sub", 0xA1, None)                         \
  X(F64Mul, "f64.mul", 0xA2, None) X(F64Div, "f64.div", 0xA3, None)                         \
  X(F32Min, "f32.min", 0x96, None) X(F32Max, "f32.max", 0x97, None)                         \
  X(F64Min, "f64.min", 0xA4, None) X(F64Max, "f64.max", 0xA5, None)                         \
  X(If, "if", 0x04, Block) X(Else, "else", 0x05, None) X(Block, "block", 0x02, Block)       \
  X(Loop, "loop", 0x03, Block) X(Br, "br", 0x0C, Depth) X(BrIf, "br_if", 0x0D, Depth)       \
  X(I32Load, "i32.load", 0x28, MemArg) X(I64Load, "i64.load", 0x29, MemArg)                 \
  X(F32Load, "f32.load", 0x2A, MemArg) X(F64Load, "f64.load", 0x2B, MemArg)                 \
  X(I32Load8S, "i32.load8_s", 0x2C, MemArg) X(I32Load8U, "i32.load8_u", 0x2D, MemArg)       \
  X(I32Load16S, "i32.load16_s", 0x2E, MemArg) X(I32Load16U, "i32.load16_u", 0x2F, MemArg)   \
  X(I32Store, "i32.store", 0x36, MemArg) X(I64Store, "i64.store", 0x37, MemArg)             \
  X(F32Store, "f32.store", 0x38, MemArg) X(F64Store, "f64.store", 0x39, MemArg)             \
  X(I32Store8, "i32.store8", 0x3A, MemArg) X(I32Store16, "i32.store16", 0x3B, MemArg)       \
  X(I32WrapI64, "i32.wrap_i64", 0xA7, None) X(I64ExtendI32S, "i64.extend_i32_s", 0xAC, None) \
  X(I64ExtendI32U, "i64.extend_i32_u", 0xAD, None)                                          \
  X(F32ConvertI32S, "f32.convert_i32_s", 0xB2, None)                                        \
  X(F32ConvertI32U, "f32.convert_i32_u", 0xB3, None)                                        \
  X(F32ConvertI64S, "f32.convert_i64_s", 0xB4, None)                                        \
  X(F32ConvertI64U, "f32.convert_i64_u", 0xB5, None)                                        \
  X(F32DemoteF64, "f32.demote_f64", 0xB6, None)                                             \
  X(F64ConvertI32S, "f64.convert_i32_s", 0xB7, None)                                        \
  X(F64ConvertI32U, "f64.convert_i32_u", 0xB8, None)                                        \
  X(F64ConvertI64S, "f64.convert_i64_s", 0xB9, None)                                        \
  X(F64ConvertI64U, "f64.convert_i64_u", 0xBA, None)                                        \
  X(F64PromoteF32, "f64.promote_f32", 0xBB, None)                                           \
  X(I32TruncSatF32S, "i32.trunc_sat_f32_s", 0xFC00, None)                                   \
  X(I32TruncSatF32U, "i32.trunc_sat_f32_u", 0xFC01, None)                                   \
  X(I32TruncSatF64S, "i32.trunc_sat_f64_s", 0xFC02, None)                                   \
  X(I32TruncSatF64U, "i32.trunc_sat_f64_u", 0xFC03, None)                                   \
  X(I64TruncSatF32S, "i64.trunc_sat_f32_s", 0xFC04, None)                                   \
  X(I64TruncSatF32U, "i64.trunc_sat_f32_u", 0xFC05, None)                                   \
  X(I64TruncSatF64S, "i64.trunc_sat_f64_s", 0xFC06, None)                                   \
  X(I64TruncSatF64U, "i64.trunc_sat_f64_u", 0xFC07, None)                                   \
  X(I32ReinterpretF32, "i32.reinterpret_f32", 0xBC, None)                                   \
  X(I64ReinterpretF64, "i64.reinterpret_f64", 0xBD, None)                                   \
  X(F32ReinterpretI32, "f32.reinterpret_i32", 0xBE, None)                                   \
  X(F64ReinterpretI64, "f64.reinterpret_i64", 0xBF, None)                                   \
  X(MemorySize, "memory.size", 0x3F, Memory) X(MemoryGrow, "memory.grow", 0x40, Memory)     \
  X(MemoryCopy, "memory.copy", 0xFC0A, Copy) X(MemoryFill, "memory.fill", 0xFC0B, Memory)   \
  X(Drop, "drop", 0x1A, None)                                                              \
  X(Select, "select", 0x1B, None) X(I32Extend8S, "i32.extend8_s", 0xC0, None)               \
  X(I32Extend16S, "i32.extend16_s", 0xC1, None)

enum class Op : uint8_t {
#define RYN_WASM_OP_ENUM(name, text, code, imm) name,
  RYN_WASM_OPS(RYN_WASM_OP_ENUM)
#undef RYN_WASM_OP_ENUM
};

std::string_view OpName(Op op);
Imm OpImm(Op op);

// A comment of the text form, kept once per process and named by number in
// the instructions that carry it; 0 is no comment. Comments are few and
// fixed (marks the generator patches, notes for a reader), so the table
// stays small.
using NoteID = uint32_t;
// The number of `text`, adding it on first use; 0 for "".
NoteID Note(std::string_view text);
// The text of a number Note gave; "" for 0.
std::string_view NoteText(NoteID id);

// One instruction in 16 bytes: a body can hold millions, and the finishing
// passes walk each body several times. The immediates share one word; an
// instruction uses the one its operation's Imm names (Offset with Align for
// a memory access).
struct Instr {
  wasm::Op Op = wasm::Op::Unreachable;
  uint8_t BlockType = kNoResult;
  uint8_t Align = 0;  // log2 of the alignment hint of a memory access
  NoteID Comment = 0;  // text form only; the text may hold several lines
  union {
    int64_t I64 = 0;
    int32_t I32;
    float F32;
    double F64;
    uint32_t Idx;     // function, type, local or global index, or branch depth
    uint32_t Offset;  // of a memory access
  };
};
static_assert(sizeof(Instr) == 16);

struct FuncType {
  std::vector<ValType> Params;
  std::vector<ValType> Results;
  bool operator==(const FuncType&) const = default;
};

struct Import {
  std::string Module;
  std::string Name;
  uint32_t TypeIdx = 0;
};

enum class ExportKind : uint8_t { Func = 0, Memory = 2, Global = 3 };

struct Export {
  std::string Name;
  ExportKind Kind = ExportKind::Func;
  uint32_t Idx = 0;
};

// Work the generator has done in this process, for tests that bound it:
// instructions moved from one list into another, and struct fields walked to
// find offsets. Built right, both grow with the module; a list made per piece
// and copied into its caller at every level, or a walk over the earlier
// fields for each field, makes them grow faster.
struct WorkCounts {
  uint64_t MovedInstrs = 0;
  uint64_t FieldOffsetSteps = 0;
};
inline WorkCounts Work;

struct DataSegment {
  uint32_t Offset = 0;
  std::string Bytes;
  std::string Note;  // text form only
};

struct Func {
  std::string Name;  // the emitted name; the binary form carries none
  uint32_t TypeIdx = 0;
  std::vector<ValType> Locals;          // declared locals after the parameters
  std::vector<std::string> LocalNames;  // by local index, parameters first
  std::string SrcComment;
  std::vector<Instr> Body;  // ends with the function's own `end`
  // Set on a stub that stands in for a function that could not be lowered.
  std::string BodyError;
  token::Span BodyErrorSpan;
  int32_t BodyErrorFile = -1;  // an index into the program's files
  // The bytes the function's frame takes on the shadow stack; 0 without one.
  uint32_t FrameBytes = 0;
};

// The four globals, by index.
inline constexpr uint32_t kHeapTop = 0;
inline constexpr uint32_t kStackPointer = 1;
inline constexpr uint32_t kFrameSP = 2;
inline constexpr uint32_t kPanicking = 3;
// "__heap_top", "__stack_pointer", "__frame_sp", "__panicking"; "g%d" else.
std::string GlobalName(uint32_t index);

// Bytes below this address are never handed out, so no object is at 0.
inline constexpr uint32_t kDataStart = 16;
// The room for the result record the host reserves at `__heap_top`.
inline constexpr uint32_t kResultRecord = 16;

struct Tree {
  std::vector<FuncType> Types;
  std::vector<Import> Imports;
  std::vector<Func> Funcs;
  std::vector<Export> Exports;
  std::vector<DataSegment> Data;
  std::vector<uint32_t> FuncTable;  // function indices; position + 1 = table slot
  bool NeedsTable = false;
  bool NeedsMemory = false;
  uint32_t HeapBase = 66560;
  uint32_t FrameBase = 0;

  // The index of a type with these lists, appending one when there is none.
  uint32_t EnsureType(const FuncType& type);
  // The memory's size in 64 KiB pages: everything below HeapBase and the
  // result record the host places there.
  uint32_t MemoryPages() const;
  // The function's name by function index (imports first); "" out of range.
  std::string FuncName(uint32_t index) const;

  std::string Binary() const;
  std::string WAT() const;
};

// LEB128 numbers appended to a buffer.
void AppendULEB128(std::string& out, uint32_t value);
void AppendSLEB128(std::string& out, int64_t value);
// The bytes of one instruction.
std::string EncodeInstr(const Instr& instr);
// The same, appended to a buffer: a body is encoded without a string per
// instruction.
void AppendInstr(std::string& out, const Instr& instr);
// The text of one instruction; `localName` gives a local's name or "".
std::string WatInstr(const Instr& instr, const Tree& tree,
                     const std::vector<std::string>& localNames);
// A float constant as the text format reads it: "nan", "inf", "-inf",
// "nan:0x…" for a NaN with another payload, else the shortest decimal.
std::string WatFloat(double value, bool f32);
// A string literal of the text format with every byte outside printable
// ASCII, and the quote and backslash, escaped as \hh.
std::string WatString(std::string_view bytes);

}  // namespace ryn::generator::wasm
