/*
 * Serializes a module tree to the WebAssembly binary format or to its text format. Both forms draw
 * on one operation table expanded from RYN_WASM_OPS, which gives an instruction its opcode, its
 * text name and the immediate to read from the Instr union. Binary builds the payload of a section
 * in a buffer and then writes it behind its id and length, while WAT walks the same lists and adds
 * names and comments. The tree must be complete before either runs, because they check little and
 * write indices as they find them. Comment texts live in a process-wide table behind a lock.
 */
#include "generator/wasm/tree.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <deque>
#include <mutex>

#include <absl/container/flat_hash_map.h>
#include <fmt/format.h>

namespace ryn::generator::wasm {

namespace {

// One row per operation. The code is either a single opcode byte or, above 0xFF, the 0xFC prefix
// in the high byte with the sub-opcode in the low byte.
struct OpInfo {
  std::string_view name;
  uint32_t code;
  Imm imm;
};

// The rows come from the same list as the Op enumerators, so an Op's numeric value is its row
// index. Reordering the list is harmless as long as both keep expanding it.
constexpr OpInfo kOps[] = {
#define RYN_WASM_OP_INFO(name, text, code, imm) {text, code, Imm::imm},
    RYN_WASM_OPS(RYN_WASM_OP_INFO)
#undef RYN_WASM_OP_INFO
};
constexpr size_t kOpCount = sizeof kOps / sizeof kOps[0];

// Gives null for a value outside the list. The callers turn that into an empty name, no immediate,
// no bytes, or an "op?" text, rather than reading past the table.
const OpInfo* info(Op op) {
  size_t i = static_cast<size_t>(op);
  return i < kOpCount ? &kOps[i] : nullptr;
}

// The format has no terminators: a name is its byte count, not its character count, followed by
// the bytes.
void appendName(std::string& out, std::string_view name) {
  AppendULEB128(out, static_cast<uint32_t>(name.size()));
  out += name;
}

// The length comes before the contents in the stream, so the payload has to be finished before
// this is called.
void writeSection(std::string& out, uint8_t id, const std::string& payload) {
  out += static_cast<char>(id);
  AppendULEB128(out, static_cast<uint32_t>(payload.size()));
  out += payload;
}

template <typename T>
void appendLittle(std::string& out, T value) {
  char bytes[sizeof(T)];
  std::memcpy(bytes, &value, sizeof(T));  // the host is little-endian, like the format
  out.append(bytes, sizeof(T));
}

// The heap top and the shadow stack pointer start at the same address and move apart: the heap
// grows up from HeapBase and the stack grows down. The panicking flag falls to the default and
// starts at 0.
uint32_t globalInit(const Tree& tree, uint32_t index) {
  switch (index) {
    case kHeapTop:
    case kStackPointer:
      return tree.HeapBase;
    case kFrameSP:
      return tree.FrameBase;
    default:
      return 0;
  }
}

// The comment table. A deque keeps each text where it is as the table
// grows, so the views handed out stay valid; the lock lets compilations on
// several threads share it.
struct NoteTable {
  std::mutex lock;
  // The empty first entry takes number 0, so the first real note gets number 1 and 0 stays free to
  // mean no comment.
  std::deque<std::string> texts{""};
  // The keys are views into texts, so an entry there must not be changed or removed while its key
  // is here.
  absl::flat_hash_map<std::string_view, NoteID> ids;
};

// The table is allocated once and never deleted, so views from NoteText hold even while static
// objects are being destroyed at exit.
NoteTable& notes() {
  static NoteTable* table = new NoteTable;
  return *table;
}

}  // namespace

NoteID Note(std::string_view text) {
  if (text.empty()) return 0;
  NoteTable& t = notes();
  std::lock_guard<std::mutex> hold(t.lock);
  if (auto it = t.ids.find(text); it != t.ids.end()) return it->second;
  // The number is the size before the append, which is the position the new text is about to take.
  auto id = static_cast<NoteID>(t.texts.size());
  // The key must view the deque's own copy. A key viewing the argument would dangle once the
  // caller's buffer is gone.
  t.ids.emplace(t.texts.emplace_back(text), id);
  return id;
}

std::string_view NoteText(NoteID id) {
  if (id == 0) return {};
  NoteTable& t = notes();
  std::lock_guard<std::mutex> hold(t.lock);
  // The view is used after the lock is released, which works because stored texts are neither
  // moved nor edited.
  return id < t.texts.size() ? std::string_view(t.texts[id]) : std::string_view();
}

// An unknown byte stays visible in a listing instead of failing: 0x40 gives "v?40".
std::string WatName(uint8_t type) {
  switch (type) {
    case 0x7F:
      return "i32";
    case 0x7E:
      return "i64";
    case 0x7D:
      return "f32";
    case 0x7C:
      return "f64";
    default:
      return fmt::format("v?{:02x}", type);
  }
}

std::string_view OpName(Op op) {
  const OpInfo* i = info(op);
  return i ? i->name : "";
}

Imm OpImm(Op op) {
  const OpInfo* i = info(op);
  return i ? i->imm : Imm::None;
}

// The names come without the leading "$"; the text writers add it. They must agree with the names
// WAT spells out in its global definitions, or references would not resolve.
std::string GlobalName(uint32_t index) {
  switch (index) {
    case kHeapTop:
      return "__heap_top";
    case kStackPointer:
      return "__stack_pointer";
    case kFrameSP:
      return "__frame_sp";
    case kPanicking:
      return "__panicking";
    default:
      return fmt::format("g{}", index);
  }
}

// Writes seven bits at a time, lowest first, with the top bit set on every byte but the last. 300
// becomes AC 02: the low bits 0x2C with the continuation bit, then 2. Testing at the end of the
// loop makes 0 come out as one zero byte.
void AppendULEB128(std::string& out, uint32_t value) {
  do {
    uint8_t byte = value & 0x7F;
    value >>= 7;
    if (value != 0) byte |= 0x80;
    out += static_cast<char>(byte);
  } while (value != 0);
}

void AppendSLEB128(std::string& out, int64_t value) {
  for (;;) {
    uint8_t byte = value & 0x7F;
    value >>= 7;
    // It may stop only when the remaining bits are all copies of the sign and bit 6 of this byte
    // shows that sign, since a reader extends from that bit. So 64 takes two bytes, C0 00, because
    // 0x40 alone would read as -64, while -64 is just 40.
    bool done = (value == 0 && (byte & 0x40) == 0) || (value == -1 && (byte & 0x40) != 0);
    if (!done) byte |= 0x80;
    out += static_cast<char>(byte);
    if (done) return;
  }
}

// Equal signatures share one index, found by a linear search. New types go at the end, so indices
// handed out earlier stay valid.
uint32_t Tree::EnsureType(const FuncType& type) {
  for (size_t i = 0; i < Types.size(); i++) {
    if (Types[i] == type) return static_cast<uint32_t>(i);
  }
  Types.push_back(type);
  return static_cast<uint32_t>(Types.size() - 1);
}

uint32_t Tree::MemoryPages() const {
  // The host writes main's result record at __heap_top, which starts at
  // HeapBase: the first memory must reach past it.
  uint64_t end = uint64_t{HeapBase} + kResultRecord;
  // Rounds up to whole pages. With the default HeapBase of 66560 the end is 66576, which needs 2
  // pages. The 64-bit sum cannot wrap when HeapBase is close to 4 GiB.
  uint64_t pages = (end + 65535) / 65536;
  return pages == 0 ? 1 : static_cast<uint32_t>(pages);
}

std::string Tree::FuncName(uint32_t index) const {
  if (index < Imports.size()) return Imports[index].Name;
  // Function indices count the imports first, so with two imports index 2 is Funcs[0]. Adding an
  // import later shifts the index of every defined function.
  index -= static_cast<uint32_t>(Imports.size());
  if (index < Funcs.size()) return Funcs[index].Name;
  return "";
}

std::string EncodeInstr(const Instr& instr) {
  std::string out;
  AppendInstr(out, instr);
  return out;
}

void AppendInstr(std::string& out, const Instr& instr) {
  const OpInfo* i = info(instr.Op);
  // An unknown operation adds nothing to the buffer, so it disappears from the encoded body
  // without an error.
  if (i == nullptr) return;
  // A prefixed operation is the prefix byte and then its sub-opcode as a LEB128 number: 0xFC0A is
  // written as FC 0A.
  if (i->code > 0xFF) {
    out += static_cast<char>(i->code >> 8);
    AppendULEB128(out, i->code & 0xFF);
  } else {
    out += static_cast<char>(i->code);
  }
  switch (i->imm) {
    case Imm::None:
      break;
    case Imm::Func:
    case Imm::Local:
    case Imm::Global:
    case Imm::Depth:
      AppendULEB128(out, instr.Idx);
      break;
    // The type index comes first and the table index second; the only table is number 0.
    case Imm::Type:
      AppendULEB128(out, instr.Idx);
      out += '\0';
      break;
    // Widening to 64 bits keeps the sign, so -1 encodes as the single byte 7F instead of a long
    // unsigned number.
    case Imm::I32:
      AppendSLEB128(out, instr.I32);
      break;
    case Imm::I64:
      AppendSLEB128(out, instr.I64);
      break;
    case Imm::F32:
      appendLittle(out, instr.F32);
      break;
    case Imm::F64:
      appendLittle(out, instr.F64);
      break;
    case Imm::Block:
      out += static_cast<char>(instr.BlockType);
      break;
    // The alignment exponent goes before the offset, as the format orders them.
    case Imm::MemArg:
      AppendULEB128(out, instr.Align);
      AppendULEB128(out, instr.Offset);
      break;
    case Imm::Memory:
      out += '\0';
      break;
    case Imm::Copy:
      out += '\0';
      out += '\0';
      break;
  }
}

// Sections are written in rising id order, which the format requires, and an empty one is left
// out. Index spaces tie them together: types are named by imports and functions, functions by the
// table and the exports.
std::string Tree::Binary() const {
  // The explicit length of 8 is needed because the header contains zero bytes, at which a plain
  // literal would be cut off.
  std::string out("\0asm\x01\0\0\0", 8);
  if (!Types.empty()) {
    std::string p;
    AppendULEB128(p, static_cast<uint32_t>(Types.size()));
    for (const FuncType& t : Types) {
      p += '\x60';
      AppendULEB128(p, static_cast<uint32_t>(t.Params.size()));
      for (ValType v : t.Params) p += static_cast<char>(v);
      AppendULEB128(p, static_cast<uint32_t>(t.Results.size()));
      for (ValType v : t.Results) p += static_cast<char>(v);
    }
    writeSection(out, 1, p);
  }
  if (!Imports.empty()) {
    std::string p;
    AppendULEB128(p, static_cast<uint32_t>(Imports.size()));
    for (const Import& imp : Imports) {
      appendName(p, imp.Module);
      appendName(p, imp.Name);
      p += '\0';
      AppendULEB128(p, imp.TypeIdx);
    }
    writeSection(out, 2, p);
  }
  // This section holds only type indices. The bodies follow in section 10, and the two lists are
  // matched by position, so both must walk Funcs in the same order.
  if (!Funcs.empty()) {
    std::string p;
    AppendULEB128(p, static_cast<uint32_t>(Funcs.size()));
    for (const Func& f : Funcs) AppendULEB128(p, f.TypeIdx);
    writeSection(out, 3, p);
  }
  // NeedsTable asks for a table even when no function is stored in it, as an indirect call needs
  // one to validate. The size is one more than the list: three functions make four slots, with
  // slot 0 left null.
  if (!FuncTable.empty() || NeedsTable) {
    std::string p = "\x01\x70";
    // Zero bytes are appended as characters, because inside the literal they would end the string
    // early.
    p += '\0';
    AppendULEB128(p, static_cast<uint32_t>(FuncTable.size()) + 1);
    writeSection(out, 4, p);
  }
  // The four globals are written only together with the memory, so code or exports that name a
  // global need NeedsMemory set.
  if (NeedsMemory) {
    std::string p = "\x01";
    p += '\0';
    AppendULEB128(p, MemoryPages());
    writeSection(out, 5, p);
    std::string g;
    AppendULEB128(g, 4);
    // The loop order is the index order of kHeapTop to kPanicking. An entry is a mutable i32 with
    // a constant initializer, closed by the end opcode.
    for (uint32_t i = 0; i < 4; i++) {
      g += "\x7F\x01\x41";
      AppendSLEB128(g, static_cast<int32_t>(globalInit(*this, i)));
      g += '\x0B';
    }
    writeSection(out, 6, g);
  }
  if (!Exports.empty()) {
    std::string p;
    AppendULEB128(p, static_cast<uint32_t>(Exports.size()));
    for (const Export& e : Exports) {
      appendName(p, e.Name);
      p += static_cast<char>(e.Kind);
      AppendULEB128(p, e.Idx);
    }
    writeSection(out, 7, p);
  }
  if (!FuncTable.empty()) {
    std::string p = "\x01";
    p += '\0';
    p += "\x41";
    p += '\x01';  // from slot 1: slot 0 is the zero function value's
    p += "\x0B";
    AppendULEB128(p, static_cast<uint32_t>(FuncTable.size()));
    for (uint32_t f : FuncTable) AppendULEB128(p, f);
    writeSection(out, 9, p);
  }
  if (!Funcs.empty()) {
    std::string p;
    AppendULEB128(p, static_cast<uint32_t>(Funcs.size()));
    for (const Func& f : Funcs) {
      std::string body;
      // Each local is declared as a run of one, so the number of runs equals the number of locals
      // and their order is kept without grouping equal types.
      AppendULEB128(body, static_cast<uint32_t>(f.Locals.size()));
      for (ValType v : f.Locals) {
        body += '\x01';
        body += static_cast<char>(v);
      }
      // The closing end opcode comes from the instruction list itself. Nothing is added here, so a
      // body without it would give an invalid module.
      for (const Instr& instr : f.Body) AppendInstr(body, instr);
      // The byte length precedes the body, which is why the body is encoded into its own buffer
      // first.
      AppendULEB128(p, static_cast<uint32_t>(body.size()));
      p += body;
    }
    writeSection(out, 10, p);
  }
  if (!Data.empty()) {
    std::string p;
    AppendULEB128(p, static_cast<uint32_t>(Data.size()));
    for (const DataSegment& d : Data) {
      // Flag 0 marks an active segment of memory 0, copied to the constant address below when the
      // module is instantiated.
      p += '\0';
      p += '\x41';
      // An address above 2^31 is the negative i32 it is as a signed value.
      AppendSLEB128(p, static_cast<int32_t>(d.Offset));
      p += '\x0B';
      AppendULEB128(p, static_cast<uint32_t>(d.Bytes.size()));
      p += d.Bytes;
    }
    writeSection(out, 11, p);
  }
  return out;
}

// ---- text form ----

std::string WatFloat(double value, bool f32) {
  if (std::isnan(value)) {
    std::string sign = std::signbit(value) ? "-" : "";
    uint64_t payload;
    uint64_t canonical;
    if (f32) {
      // The payload is the fraction bits at the constant's own width: 23 for f32, 52 for f64. The
      // canonical NaN has only the top fraction bit set and prints as plain "nan"; an f32 payload
      // of 0x400001 prints as "nan:0x400001".
      payload = std::bit_cast<uint32_t>(static_cast<float>(value)) & 0x7FFFFF;
      canonical = 0x400000;
    } else {
      payload = std::bit_cast<uint64_t>(value) & 0xFFFFFFFFFFFFF;
      canonical = 0x8000000000000;
    }
    if (payload == canonical) return sign + "nan";
    return sign + fmt::format("nan:0x{:x}", payload);
  }
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // The shortest text that reads back to the same value at the constant's width.
  if (f32) return fmt::format("{}", static_cast<float>(value));
  return fmt::format("{}", value);
}

std::string WatString(std::string_view bytes) {
  std::string out = "\"";
  // The bytes are read as unsigned so that those from 0x80 up compare as large values and print as
  // two hex digits. A newline comes out as \0a.
  for (unsigned char c : bytes) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c > 0x7E) {
      out += fmt::format("\\{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

namespace {

// A name after "$": kept as written when every byte may stand in an
// identifier, else the quoted form $"…".
std::string watId(std::string_view name) {
  // An empty name is not plain, so it takes the quoted form. "main" gives $main, while "f(x)"
  // gives $"f(x)" because parentheses are not identifier characters.
  bool plain = !name.empty();
  for (unsigned char c : name) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              std::string_view("!#$%&'*+-./:<=>?@\\^_`|~").find(static_cast<char>(c)) !=
                  std::string_view::npos;
    if (!ok) plain = false;
  }
  if (plain) return "$" + std::string(name);
  return "$" + WatString(name);
}

// A local without a name is referred to by its index, which matches WAT declaring it without an
// identifier.
std::string localRef(uint32_t index, const std::vector<std::string>& names) {
  if (index < names.size() && !names[index].empty()) return watId(names[index]);
  return std::to_string(index);
}

std::string signature(const FuncType& t) {
  std::string out;
  if (!t.Params.empty()) {
    out += " (param";
    for (ValType v : t.Params) out += " " + WatName(v);
    out += ")";
  }
  if (!t.Results.empty()) {
    out += " (result";
    for (ValType v : t.Results) out += " " + WatName(v);
    out += ")";
  }
  return out;
}

}  // namespace

std::string WatInstr(const Instr& instr, const Tree& tree,
                     const std::vector<std::string>& localNames) {
  const OpInfo* i = info(instr.Op);
  if (i == nullptr) return fmt::format("op?{}", static_cast<int>(instr.Op));
  std::string name(i->name);
  switch (i->imm) {
    case Imm::Func: {
      std::string callee = tree.FuncName(instr.Idx);
      // FuncName gives "" both for an index out of range and for a function with an empty name, so
      // the range is tested here. An index out of range is printed as a number.
      if (instr.Idx >= tree.Imports.size() + tree.Funcs.size()) {
        return name + " " + std::to_string(instr.Idx);
      }
      return name + " " + watId(callee);
    }
    case Imm::Type:
      return fmt::format("{} (type $t{})", name, instr.Idx);
    case Imm::Local:
      return name + " " + localRef(instr.Idx, localNames);
    case Imm::Global:
      return name + " $" + GlobalName(instr.Idx);
    case Imm::Depth:
      return fmt::format("{} {}", name, instr.Idx);
    case Imm::I32:
      return fmt::format("{} {}", name, instr.I32);
    case Imm::I64:
      return fmt::format("{} {}", name, instr.I64);
    case Imm::F32:
      return name + " " + WatFloat(instr.F32, true);
    case Imm::F64:
      return name + " " + WatFloat(instr.F64, false);
    case Imm::Block:
      if (instr.BlockType == kNoResult) return name;
      return name + " (result " + WatName(instr.BlockType) + ")";
    // The alignment is not printed, and a zero offset is left out because it is the text format's
    // default.
    case Imm::MemArg:
      if (instr.Offset == 0) return name;
      return fmt::format("{} offset={}", name, instr.Offset);
    default:
      return name;
  }
}

std::string Tree::WAT() const {
  std::string out = "(module\n";
  // Imports come first: the text format wants them before any definition.
  if (!Imports.empty()) {
    out += "  ;; ---- imports ----\n";
    for (const Import& imp : Imports) {
      out += "  (import " + WatString(imp.Module) + " " + WatString(imp.Name) + " (func " +
             watId(imp.Name);
      // A type index out of range only drops the signature, so a listing of a half-built tree can
      // still be printed.
      if (imp.TypeIdx < Types.size()) out += signature(Types[imp.TypeIdx]);
      out += "))\n";
    }
  }
  if (!Types.empty()) {
    out += "\n  ;; ---- function signatures ----\n";
    for (size_t t = 0; t < Types.size(); t++) {
      out += fmt::format("  (type $t{} (func{}))", t, signature(Types[t]));
      std::string users;
      // All functions are scanned again for each type, so the cost of this listing grows with
      // types times functions.
      for (const Func& f : Funcs) {
        if (f.TypeIdx == t) users += (users.empty() ? "" : ", ") + watId(f.Name);
      }
      if (!users.empty()) out += "  ;; " + users;
      out += "\n";
    }
  }
  if (NeedsMemory) {
    out += "\n  ;; ---- memory & runtime globals ----\n";
    out += fmt::format("  (memory $mem {})\n", MemoryPages());
    out += fmt::format(
        "  (global $__heap_top (mut i32) (i32.const {}))      ;; bump-allocator top\n", static_cast<int32_t>(HeapBase));
    out += fmt::format(
        "  (global $__stack_pointer (mut i32) (i32.const {})) ;; shadow stack (grows down)\n",
        static_cast<int32_t>(HeapBase));
    out += fmt::format(
        "  (global $__frame_sp (mut i32) (i32.const {}))         ;; call-frame stack for traces\n",
        static_cast<int32_t>(FrameBase));
    out += "  (global $__panicking (mut i32) (i32.const 0))         ;; set while a panic unwinds\n";
  }
  if (!FuncTable.empty() || NeedsTable) {
    out += fmt::format("  (table {} funcref)\n", FuncTable.size() + 1);
    if (!FuncTable.empty()) {
      // The element segment starts at slot 1, in step with Binary, so a function value has the
      // same number in both forms.
      out += "  (elem (i32.const 1) func";
      for (uint32_t f : FuncTable) out += " " + watId(FuncName(f));
      out += ")\n";
    }
  }
  if (!Data.empty()) {
    out += "\n  ;; ---- data segments (static linear memory) ----\n";
    for (const DataSegment& d : Data) {
      out += fmt::format("  (data (i32.const {}) {})", static_cast<int32_t>(d.Offset), WatString(d.Bytes));
      // The note shares the line with the segment and a ";;" comment ends at the newline, so it
      // has to be a single line. The same holds for a function's SrcComment and BodyError.
      if (!d.Note.empty()) out += "  ;; " + d.Note;
      out += "\n";
    }
  }
  if (!Funcs.empty()) {
    out += "\n  ;; ---- functions ----\n";
    for (const Func& f : Funcs) {
      out += "\n";
      if (!f.SrcComment.empty()) out += "  ;; " + f.SrcComment + "\n";
      if (!f.BodyError.empty()) out += "  ;; compile error: " + f.BodyError + "\n";
      out += fmt::format("  (func {} (type $t{})", watId(f.Name), f.TypeIdx);
      size_t params = 0;
      if (f.TypeIdx < Types.size()) {
        const FuncType& t = Types[f.TypeIdx];
        params = t.Params.size();
        for (size_t k = 0; k < t.Params.size(); k++) {
          if (k < f.LocalNames.size() && !f.LocalNames[k].empty()) {
            out += " (param " + watId(f.LocalNames[k]) + " " + WatName(t.Params[k]) + ")";
          } else {
            out += " (param " + WatName(t.Params[k]) + ")";
          }
        }
        if (!t.Results.empty()) {
          out += " (result";
          for (ValType v : t.Results) out += " " + WatName(v);
          out += ")";
        }
      }
      out += "\n";
      for (size_t j = 0; j < f.Locals.size(); j++) {
        // Names are indexed with the parameters first: in a function with two parameters the first
        // declared local looks up name 2.
        size_t index = params + j;
        if (index < f.LocalNames.size() && !f.LocalNames[index].empty()) {
          out += "    (local " + watId(f.LocalNames[index]) + " " + WatName(f.Locals[j]) + ")\n";
        } else {
          out += "    (local " + WatName(f.Locals[j]) + ")\n";
        }
      }
      int depth = 0;
      for (size_t k = 0; k < f.Body.size(); k++) {
        const Instr& instr = f.Body[k];
        // The function's own final end is not printed, since the closing parenthesis below takes
        // its place in the text form.
        if (k + 1 == f.Body.size() && instr.Op == Op::End) break;
        // End and else step back before they are printed, so they line up with the opener. An else
        // then indents again below for its branch. The test for a positive depth keeps a stray end
        // from making the indent negative.
        if ((instr.Op == Op::End || instr.Op == Op::Else) && depth > 0) depth--;
        std::string indent(4 + 2 * static_cast<size_t>(depth), ' ');
        if (instr.Comment != 0) {
          std::string_view comment = NoteText(instr.Comment);
          size_t start = 0;
          for (;;) {
            size_t nl = comment.find('\n', start);
            out += indent + ";; ";
            // A comment of several lines is split so that each line gets its own ";;". On the last
            // one nl is npos, and the oversized count makes substr take everything that is left.
            out += comment.substr(start, nl - start);
            out += "\n";
            if (nl == std::string::npos) break;
            start = nl + 1;
          }
        }
        out += indent + WatInstr(instr, *this, f.LocalNames) + "\n";
        if (instr.Op == Op::If || instr.Op == Op::Else || instr.Op == Op::Block ||
            instr.Op == Op::Loop) {
          depth++;
        }
      }
      out += "  )\n";
    }
  }
  if (!Exports.empty()) {
    out += "\n  ;; ---- exports ----\n";
    for (const Export& e : Exports) {
      switch (e.Kind) {
        case ExportKind::Func:
          // The index counts imports first, as in FuncName, so an imported function can be
          // exported too.
          out += "  (export " + WatString(e.Name) + " (func " + watId(FuncName(e.Idx)) + "))\n";
          break;
        case ExportKind::Memory:
          out += "  (export " + WatString(e.Name) + " (memory $mem))\n";
          break;
        case ExportKind::Global:
          out += "  (export " + WatString(e.Name) + " (global $" + GlobalName(e.Idx) + "))\n";
          break;
      }
    }
  }
  return out + ")\n";
}

}  // namespace ryn::generator::wasm
