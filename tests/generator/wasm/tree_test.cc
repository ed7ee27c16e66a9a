// The module tree's binary encoder and text printer.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "generator/wasm/tree.h"

namespace ryn::generator::wasm {
namespace {

// Pins the module tree's two outputs, binary and text, against fixed hex strings and listings.
// Bytes are compared as spaced hex so that a failure is readable, and are walked as unsigned char
// so that values above 7f do not become negative digit indexes. The tests climb from integer
// encodings through single instructions to sections and whole modules. Trees are filled in field
// by field, so each test must keep its own type and function indexes consistent.
std::string Hex(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    static const char* digits = "0123456789abcdef";
    if (!out.empty()) out += ' ';
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Sets one immediate only. An operation that reads other fields, such as Align and Offset on a
// load, or F32 or BlockType, needs them assigned afterwards.
Instr Make(Op op, int64_t value = 0) {
  Instr i;
  i.Op = op;
  // The immediates share one word: set the one the operation reads.
  switch (OpImm(op)) {
    case Imm::I64: i.I64 = value; break;
    case Imm::I32: i.I32 = static_cast<int32_t>(value); break;
    default: i.Idx = static_cast<uint32_t>(value); break;
  }
  return i;
}

TEST(TreeTest, LEB128) {
  // Seven bits per byte, low group first, with the high bit set on all but the last: 128 splits
  // into groups 0 and 1, giving 80 then 01.
  const std::pair<uint32_t, const char*> unsigned_[] = {
      {0, "00"}, {127, "7f"}, {128, "80 01"}, {624485, "e5 8e 26"}, {UINT32_MAX, "ff ff ff ff 0f"}};
  for (auto [value, want] : unsigned_) {
    std::string out;
    AppendULEB128(out, value);
    EXPECT_EQ(Hex(out), want) << value;
  }
  // Bit 6 of the last byte is the sign. 63 fits in 3f, but 64 in one byte would read back as -64,
  // so it takes c0 00; -65 needs bf 7f for the same reason.
  const std::pair<int64_t, const char*> signed_[] = {
      {0, "00"}, {-1, "7f"}, {63, "3f"}, {64, "c0 00"}, {-64, "40"}, {-65, "bf 7f"},
      {-129, "ff 7e"}, {INT64_MIN, "80 80 80 80 80 80 80 80 80 7f"}};
  for (auto [value, want] : signed_) {
    std::string out;
    AppendSLEB128(out, value);
    EXPECT_EQ(Hex(out), want) << value;
  }
}

TEST(TreeTest, InstructionEncodings) {
  Instr load = Make(Op::I32Load);
  load.Align = 2;
  load.Offset = 8;
  Instr f32 = Make(Op::F32Const);
  f32.F32 = 1.0f;
  Instr block = Make(Op::Block);
  block.BlockType = static_cast<uint8_t>(ValType::I32);
  // Call 300 is 0x12c: its low seven bits 2c plus the continuation bit give ac, then 02. Align is
  // an exponent, so 2 means four bytes, and it is written before the offset.
  const std::pair<Instr, const char*> cases[] = {
      {Make(Op::I32Const, -1), "41 7f"},
      {Make(Op::I32Const, 64), "41 c0 00"},
      {Make(Op::I64Const, -129), "42 ff 7e"},
      {Make(Op::Call, 300), "10 ac 02"},
      {Make(Op::CallIndirect, 2), "11 02 00"},
      {load, "28 02 08"},
      {f32, "43 00 00 80 3f"},
      {block, "02 7f"},
      {Make(Op::MemoryCopy), "fc 0a 00 00"},
      {Make(Op::I32TruncSatF64S), "fc 02"},
      {Make(Op::I32Load8S), "2c 00 00"},
      {Make(Op::I32Store16), "3b 00 00"},
      {Make(Op::I32Extend8S), "c0"},
  };
  for (const auto& [instr, want] : cases) {
    EXPECT_EQ(Hex(EncodeInstr(instr)), want) << OpName(instr.Op);
  }
}

TEST(TreeTest, EmptyTreeIsMagicAndVersion) {
  Tree tree;
  EXPECT_EQ(Hex(tree.Binary()), "00 61 73 6d 01 00 00 00");
  EXPECT_EQ(tree.WAT(), "(module\n)\n");
}

// The host writes main's 16-byte result record at HeapBase, so the first
// memory must reach past it even when HeapBase falls on a page boundary.
TEST(TreeTest, MemoryCoversTheResultRecord) {
  // The end, HeapBase + 16, is rounded up to pages of 65536 bytes: 65520 + 16 fills one page
  // exactly, while 65536 + 16 needs a second.
  const std::pair<uint32_t, uint32_t> cases[] = {
      {66560, 2}, {65536, 2}, {65520, 1}, {0, 1}, {131072, 3}};
  for (auto [heapBase, pages] : cases) {
    Tree tree;
    tree.HeapBase = heapBase;
    EXPECT_EQ(tree.MemoryPages(), pages) << heapBase;
  }
}

TEST(TreeTest, Sections) {
  Tree tree;
  tree.NeedsTable = true;
  // Skips the eight bytes of magic and version, leaving section 4 with four bytes of content.
  std::string bytes = tree.Binary();
  EXPECT_EQ(Hex(bytes.substr(8)), "04 04 01 70 00 01");  // a table of the empty slot 0 alone, no elements

  Tree withFunc;
  withFunc.Types.push_back({});
  Func f;
  f.Locals = {ValType::I32, ValType::I32, ValType::I32};
  f.Body = {Make(Op::End)};
  withFunc.Funcs.push_back(f);
  withFunc.Data.push_back({16, "hi", ""});
  bytes = withFunc.Binary();
  // Three local entries of count 1, then the body's end.
  EXPECT_NE(Hex(bytes).find("0a 0a 01 08 03 01 7f 01 7f 01 7f 0b"), std::string::npos) << Hex(bytes);
  EXPECT_NE(Hex(bytes).find("0b 08 01 00 41 10 0b 02 68 69"), std::string::npos) << Hex(bytes);
}

TEST(TreeTest, EnsureTypeReusesEqualLists) {
  Tree tree;
  // Parameters and results must both match, in length as well as content, so four calls leave
  // three types.
  uint32_t a = tree.EnsureType({{ValType::I32}, {ValType::I64}});
  EXPECT_EQ(tree.EnsureType({{ValType::I32}, {ValType::I64}}), a);
  EXPECT_NE(tree.EnsureType({{ValType::I32}, {ValType::I32}}), a);
  EXPECT_NE(tree.EnsureType({{ValType::I32, ValType::I32}, {ValType::I64}}), a);
  EXPECT_EQ(tree.Types.size(), 3u);
}

TEST(TreeTest, TextOfFloatsAndStrings) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(WatFloat(std::numeric_limits<double>::infinity(), false), "inf");
  EXPECT_EQ(WatFloat(-std::numeric_limits<double>::infinity(), true), "-inf");
  EXPECT_EQ(WatFloat(nan, false), "nan");
  EXPECT_EQ(WatFloat(-nan, true), "-nan");
  EXPECT_EQ(WatFloat(std::bit_cast<double>(uint64_t{0x7FF0000000000001}), false), "nan:0x1");
  EXPECT_EQ(WatFloat(0.1, false), "0.1");
  // The flag selects single precision: 0.1f widened to double is about 0.10000000149, but 0.1
  // already reads back as the same float.
  EXPECT_EQ(WatFloat(0.1f, true), "0.1");
  // The explicit length is needed because the literal starts with a NUL byte.
  EXPECT_EQ(WatString(std::string("\0A\"\\\x7f", 5)), "\"\\00A\\\"\\\\\\7f\"");
}

TEST(TreeTest, TextLayout) {
  Tree tree;
  // Imports come first in the function index space, so puts is function 0 and f is 1; the call,
  // table entry and export below rely on that.
  tree.Imports.push_back({"env", "puts", 0});
  tree.Types.push_back({{ValType::I32}, {}});
  tree.NeedsMemory = true;
  tree.Data.push_back({16, "x", "note"});
  Func f;
  f.Name = "f";
  f.TypeIdx = 0;
  f.LocalNames = {"p"};
  Instr ifOp = Make(Op::If);
  ifOp.BlockType = static_cast<uint8_t>(ValType::I32);
  Instr commented = Make(Op::Br, 0);
  commented.Comment = Note("a\nb");
  // The last End closes the function itself and prints as its closing parenthesis, not as an end
  // line.
  f.Body = {Make(Op::Block), Make(Op::Loop), commented, Make(Op::End), Make(Op::End),
            Make(Op::LocalGet, 0), ifOp, Make(Op::I32Const, 1), Make(Op::Else),
            Make(Op::I32Const, 2), Make(Op::End), Make(Op::Drop), Make(Op::Call, 0), Make(Op::End)};
  tree.Funcs.push_back(f);
  tree.FuncTable.push_back(1);
  tree.Exports.push_back({"memory", ExportKind::Memory, 0});
  tree.Exports.push_back({"f", ExportKind::Func, 1});
  std::string text = tree.WAT();
  // Imports precede every definition, so the text assembles.
  EXPECT_LT(text.find("(import"), text.find("(memory"));
  EXPECT_LT(text.find("(import"), text.find("(data"));
  EXPECT_NE(text.find("  (table 2 funcref)\n  (elem (i32.const 1) func $f)\n"), std::string::npos);
  EXPECT_NE(text.find("  (data (i32.const 16) \"x\")  ;; note\n"), std::string::npos);
  EXPECT_NE(text.find("  (func $f (type $t0) (param $p i32)\n"
                      "    block\n"
                      "      loop\n"
                      "        ;; a\n"
                      "        ;; b\n"
                      "        br 0\n"
                      "      end\n"
                      "    end\n"
                      "    local.get $p\n"
                      "    if (result i32)\n"
                      "      i32.const 1\n"
                      "    else\n"
                      "      i32.const 2\n"
                      "    end\n"
                      "    drop\n"
                      "    call $puts\n"
                      "  )\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("(type $t0 (func (param i32)))  ;; $f"), std::string::npos);
}

}  // namespace
}  // namespace ryn::generator::wasm
