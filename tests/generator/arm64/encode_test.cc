// The A64 encoders: each form's word and listing text, judged by the cross
// disassembler as well, and the range checks that stop the compiler instead
// of encoding an operand that does not fit its field.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "../../tools.h"
#include "generator/arm64/encode.h"
#include "tools.h"

namespace ryn::generator::arm64 {
namespace {

// Checks the AArch64 instruction encoders from three sides. One table of single-instruction cases
// feeds two tests: the first compares record text and pinned words, the second writes all the
// words to one file, runs objdump on it and matches its output by byte offset. Because offsets are
// derived from table position, a row has to emit exactly one word. Further tests cover helpers
// that choose between instruction sequences, by the texts they record, and death tests call the
// word-returning encoders directly with operands just outside their fields.
struct Case {
  std::function<void(Stream&)> emit;
  std::string text;   // our listing text
  std::string judge;  // objdump's text; "=" when it is ours; {T} is a branch target
  uint32_t word = 0;  // the expected word, 0 when only the judge decides
};

// Returns a fresh table on each call, and both table tests rely on its order being stable. A new
// row needs text that follows our listing syntax, plus a judge string wherever objdump prints an
// alias or hexadecimal immediate instead.
std::vector<Case> Cases() {
  // Register number 31 has two readings here, decided by the instruction form: subReg prints it as
  // xzr, while addImm, subExt and the load and store bases print it as sp. Several rows sit on the
  // edge of a field, such as 4095 for addImm, 32760 for strX and -256 for sturX. The lslImm row
  // with 67 shows the shift count being reduced modulo 64, so it gives the same word as a shift of
  // 3.
  return {
      {[](Stream& s) { addReg(s, 0, 1, 2); }, "add x0, x1, x2", "=", 0x8b020020},
      {[](Stream& s) { subReg(s, 3, 4, 31); }, "sub x3, x4, xzr", "=", 0},
      {[](Stream& s) { andReg(s, 5, 6, 7); }, "and x5, x6, x7", "=", 0},
      {[](Stream& s) { orrReg(s, 1, 2, 3); }, "orr x1, x2, x3", "=", 0},
      {[](Stream& s) { eorReg(s, 1, 2, 3); }, "eor x1, x2, x3", "=", 0},
      {[](Stream& s) { mul(s, 0, 1, 2); }, "mul x0, x1, x2", "=", 0},
      {[](Stream& s) { sdiv(s, 0, 1, 2); }, "sdiv x0, x1, x2", "=", 0},
      {[](Stream& s) { udiv(s, 0, 1, 2); }, "udiv x0, x1, x2", "=", 0},
      {[](Stream& s) { lslv(s, 0, 1, 2); }, "lsl x0, x1, x2", "=", 0},
      {[](Stream& s) { lsrv(s, 0, 1, 2); }, "lsr x0, x1, x2", "=", 0},
      {[](Stream& s) { asrv(s, 0, 1, 2); }, "asr x0, x1, x2", "=", 0},
      {[](Stream& s) { lslvW(s, 0, 1, 2); }, "lsl w0, w1, w2", "=", 0},
      {[](Stream& s) { lsrvW(s, 0, 1, 2); }, "lsr w0, w1, w2", "=", 0},
      {[](Stream& s) { asrvW(s, 0, 1, 2); }, "asr w0, w1, w2", "=", 0},
      {[](Stream& s) { faddD(s, 0, 1, 2); }, "fadd d0, d1, d2", "=", 0},
      {[](Stream& s) { fsubD(s, 0, 1, 2); }, "fsub d0, d1, d2", "=", 0},
      {[](Stream& s) { fmulD(s, 0, 1, 2); }, "fmul d0, d1, d2", "=", 0},
      {[](Stream& s) { fdivD(s, 0, 1, 2); }, "fdiv d0, d1, d2", "=", 0},
      {[](Stream& s) { faddS(s, 0, 1, 2); }, "fadd s0, s1, s2", "=", 0},
      {[](Stream& s) { fsubS(s, 0, 1, 2); }, "fsub s0, s1, s2", "=", 0},
      {[](Stream& s) { fmulS(s, 0, 1, 2); }, "fmul s0, s1, s2", "=", 0},
      {[](Stream& s) { fdivS(s, 0, 1, 2); }, "fdiv s0, s1, s2", "=", 0},
      {[](Stream& s) { msub(s, 0, 1, 2, 3); }, "msub x0, x1, x2, x3", "=", 0},
      {[](Stream& s) { sxtw(s, 0, 1); }, "sxtw x0, w1", "=", 0},
      {[](Stream& s) { sxtb(s, 0, 1); }, "sxtb x0, w1", "=", 0},
      {[](Stream& s) { sxth(s, 0, 1); }, "sxth x0, w1", "=", 0},
      {[](Stream& s) { uxtb(s, 0, 1); }, "uxtb w0, w1", "=", 0},
      {[](Stream& s) { uxth(s, 0, 1); }, "uxth w0, w1", "=", 0},
      {[](Stream& s) { fmovToGprD(s, 0, 1); }, "fmov x0, d1", "=", 0},
      {[](Stream& s) { fmovFromGprD(s, 0, 1); }, "fmov d0, x1", "=", 0},
      {[](Stream& s) { fmovToGprS(s, 0, 1); }, "fmov w0, s1", "=", 0},
      {[](Stream& s) { fmovFromGprS(s, 0, 1); }, "fmov s0, w1", "=", 0},
      {[](Stream& s) { fnegD(s, 0, 1); }, "fneg d0, d1", "=", 0},
      {[](Stream& s) { fnegS(s, 0, 1); }, "fneg s0, s1", "=", 0},
      {[](Stream& s) { scvtfD(s, 0, 1); }, "scvtf d0, x1", "=", 0},
      {[](Stream& s) { scvtfS(s, 0, 1); }, "scvtf s0, x1", "=", 0},
      {[](Stream& s) { ucvtfD(s, 0, 1); }, "ucvtf d0, x1", "=", 0},
      {[](Stream& s) { ucvtfS(s, 0, 1); }, "ucvtf s0, x1", "=", 0},
      {[](Stream& s) { fcvtzsD(s, 0, 1); }, "fcvtzs x0, d1", "=", 0},
      {[](Stream& s) { fcvtzsS(s, 0, 1); }, "fcvtzs x0, s1", "=", 0},
      {[](Stream& s) { fcvtzuD(s, 0, 1); }, "fcvtzu x0, d1", "=", 0},
      {[](Stream& s) { fcvtzuS(s, 0, 1); }, "fcvtzu x0, s1", "=", 0},
      {[](Stream& s) { fcvtSfromD(s, 0, 1); }, "fcvt s0, d1", "=", 0},
      {[](Stream& s) { fcvtDfromS(s, 0, 1); }, "fcvt d0, s1", "=", 0},
      {[](Stream& s) { movReg(s, 0, 31); }, "mov x0, xzr", "=", 0xaa1f03e0},
      {[](Stream& s) { movW(s, 0, 1); }, "mov w0, w1", "=", 0},
      {[](Stream& s) { neg(s, 0, 1); }, "neg x0, x1", "=", 0},
      {[](Stream& s) { cmpReg(s, 1, 2); }, "cmp x1, x2", "=", 0},
      {[](Stream& s) { cmpImm0(s, 1); }, "cmp x1, #0", "cmp x1, #0x0", 0},
      {[](Stream& s) { fcmpD(s, 1, 2); }, "fcmp d1, d2", "=", 0},
      {[](Stream& s) { fcmpS(s, 1, 2); }, "fcmp s1, s2", "=", 0},
      {[](Stream& s) { addImm(s, 31, 31, 16); }, "add sp, sp, #16", "add sp, sp, #0x10", 0x910043ff},
      {[](Stream& s) { addImm(s, 0, 1, 4095); }, "add x0, x1, #4095", "add x0, x1, #0xfff", 0},
      {[](Stream& s) { subImm(s, 31, 31, 32); }, "sub sp, sp, #32", "sub sp, sp, #0x20", 0xd10083ff},
      {[](Stream& s) { subExt(s, 31, 31, 16); }, "sub sp, sp, x16", "=", 0xcb3063ff},
      {[](Stream& s) { addExt(s, 31, 31, 16); }, "add sp, sp, x16", "=", 0x8b3063ff},
      {[](Stream& s) { subExt(s, 17, 31, 17); }, "sub x17, sp, x17", "=", 0},
      {[](Stream& s) { addImmSym(s, 0, 0, "sym"); }, "add x0, x0, #:lo12:sym", "add x0, x0, #0x0", 0},
      {[](Stream& s) { adrp(s, 0, "sym"); }, "adrp x0, sym", "adrp x0, 0x0", 0x90000000},
      {[](Stream& s) { lslImm(s, 0, 1, 3); }, "lsl x0, x1, #3", "=", 0xd37df020},
      {[](Stream& s) { lslImm(s, 0, 1, 67); }, "lsl x0, x1, #3", "=", 0xd37df020},
      {[](Stream& s) { movZ(s, 0, 0x5678, 0); }, "movz x0, #0x5678", "mov x0, #0x5678", 0xd28acf00},
      {[](Stream& s) { movK(s, 0, 0x1234, 1); }, "movk x0, #0x1234, lsl #16", "=", 0xf2a24680},
      {[](Stream& s) { movN(s, 1, 1, 0); }, "movn x1, #0x1", "mov x1, #0xfffffffffffffffe", 0x92800021},
      {[](Stream& s) { movK(s, 2, 0xffff, 3); }, "movk x2, #0xffff, lsl #48", "=", 0},
      {[](Stream& s) { cset(s, 0, kCondEQ); }, "cset x0, eq", "=", 0x9a9f17e0},
      {[](Stream& s) { cset(s, 3, kCondLT); }, "cset x3, lt", "=", 0},
      {[](Stream& s) { csel(s, 0, 1, 2, kCondGT); }, "csel x0, x1, x2, gt", "=", 0},
      {[](Stream& s) { ldrX(s, 0, 29, 16); }, "ldr x0, [x29, #16]", "=", 0xf9400ba0},
      {[](Stream& s) { ldrX(s, 0, 31, 16); }, "ldr x0, [sp, #16]", "=", 0},
      {[](Stream& s) { strX(s, 1, 29, 32760); }, "str x1, [x29, #32760]", "=", 0},
      {[](Stream& s) { ldrW(s, 2, 3, 0); }, "ldr w2, [x3, #0]", "ldr w2, [x3]", 0},
      {[](Stream& s) { strW(s, 2, 3, 16380); }, "str w2, [x3, #16380]", "=", 0},
      {[](Stream& s) { ldrD(s, 0, 29, 24); }, "ldr d0, [x29, #24]", "=", 0},
      {[](Stream& s) { strD(s, 0, 29, 24); }, "str d0, [x29, #24]", "=", 0},
      {[](Stream& s) { ldrXReg(s, 3, 29, 16); }, "ldr x3, [x29, x16]", "=", 0xf8706ba3},
      {[](Stream& s) { strXReg(s, 3, 29, 16); }, "str x3, [x29, x16]", "=", 0xf8306ba3},
      {[](Stream& s) { ldrDReg(s, 2, 29, 16); }, "ldr d2, [x29, x16]", "=", 0xfc706ba2},
      {[](Stream& s) { strDReg(s, 2, 29, 16); }, "str d2, [x29, x16]", "=", 0xfc306ba2},
      {[](Stream& s) { ldrS(s, 0, 29, 4); }, "ldr s0, [x29, #4]", "=", 0},
      {[](Stream& s) { strS(s, 0, 29, 4); }, "str s0, [x29, #4]", "=", 0},
      {[](Stream& s) { ldurB(s, 0, 9, 1); }, "ldurb w0, [x9, #1]", "=", 0},
      {[](Stream& s) { sturB(s, 0, 9, -1); }, "sturb w0, [x9, #-1]", "=", 0},
      {[](Stream& s) { ldurH(s, 0, 9, 2); }, "ldurh w0, [x9, #2]", "=", 0},
      {[](Stream& s) { sturH(s, 0, 9, 2); }, "sturh w0, [x9, #2]", "=", 0},
      {[](Stream& s) { ldurW(s, 0, 9, 255); }, "ldur w0, [x9, #255]", "=", 0},
      {[](Stream& s) { sturW(s, 1, 31, -4); }, "stur w1, [sp, #-4]", "=", 0xb81fc3e1},
      {[](Stream& s) { ldurX(s, 0, 9, 0); }, "ldur x0, [x9]", "=", 0},
      {[](Stream& s) { sturX(s, 0, 9, -256); }, "stur x0, [x9, #-256]", "=", 0},
      {[](Stream& s) { ldursB(s, 0, 9, 3); }, "ldursb x0, [x9, #3]", "=", 0},
      {[](Stream& s) { ldursW(s, 0, 9, 4); }, "ldursw x0, [x9, #4]", "=", 0},
      {[](Stream& s) { b(s, -8); }, "b .-8", "b {T}", 0x17fffffe},
      {[](Stream& s) { b(s, 134217724); }, "b .+134217724", "b {T}", 0},
      {[](Stream& s) { bcond(s, kCondNE, 12); }, "b.ne .+12", "b.ne {T}", 0x54000061},
      {[](Stream& s) { bcond(s, kCondLE, -1048576); }, "b.le .-1048576", "b.le {T}", 0},
      {[](Stream& s) { cbz(s, 0, 8); }, "cbz x0, .+8", "cbz x0, {T}", 0xb4000040},
      {[](Stream& s) { s.add(Cbnz(10, -4), "cbnz x10, .-4"); }, "cbnz x10, .-4", "cbnz x10, {T}",
       0xb5ffffea},
      {[](Stream& s) { blr(s, 16); }, "blr x16", "=", 0},
      {[](Stream& s) { bl(s, "f"); }, "bl f", "bl {T}", 0x94000000},
      {[](Stream& s) { ret(s); }, "ret", "=", 0xd65f03c0},
      {[](Stream& s) { brk(s); }, "brk #0", "brk #0x0", 0xd4200000},
      {[](Stream& s) { stpFrame(s); }, "stp x29, x30, [sp]", "=", 0xa9007bfd},
      {[](Stream& s) { ldpFrame(s); }, "ldp x29, x30, [sp]", "=", 0xa9407bfd},
      {[](Stream& s) { stpPreIndex16(s); }, "stp x29, x30, [sp, #-16]!", "=", 0xa9bf7bfd},
      {[](Stream& s) { ldpPostIndex16(s); }, "ldp x29, x30, [sp], #16", "=", 0xa8c17bfd},
      {[](Stream& s) { movX29Sp(s); }, "mov x29, sp", "=", 0x910003fd},
  };
}

// Reads one little-endian word by starting at the highest byte and shifting down to the lowest:
// bytes 20 00 02 8b give 0x8b020020. The caller must make sure that four bytes exist from `at`.
uint32_t WordAt(const std::string& bytes, size_t at) {
  uint32_t w = 0;
  // The cast to uint8_t has to come before the OR. Where char is signed, a byte such as 0x8b would
  // otherwise widen to 0xffffff8b and overwrite the upper bits already gathered. The index is a
  // signed int so that the loop can end below zero.
  for (int i = 3; i >= 0; i--) w = (w << 8) | static_cast<uint8_t>(bytes[at + i]);
  return w;
}

// Displacement of a branch case, read back from its text (".+12", ".-8").
int64_t Displacement(const std::string& text) {
  // The space in the pattern matters: in "b.ne .+12" it skips the dot inside the mnemonic and
  // finds the one that starts the operand.
  size_t dot = text.find(" .");
  if (dot == std::string::npos) return 0;  // bl: the relocation supplies it
  // Skipping two characters drops the space and the dot but keeps the sign, which stoll accepts in
  // both forms: "b .-8" gives -8 and "b.ne .+12" gives 12.
  return std::stoll(text.substr(dot + 2));
}

// Gives every case its own stream, so a failure names one row and the word is found at byte 0. A
// row whose word is 0 is checked here only for text, record count and length.
TEST(EncoderTest, WordsAndTexts) {
  for (const Case& c : Cases()) {
    Stream s;
    c.emit(s);
    // Must be an ASSERT, because the next line indexes the first record and would read past the
    // end of an empty list.
    ASSERT_EQ(s.recs().size(), 1u) << c.text;
    EXPECT_EQ(s.recs()[0].text, c.text);
    EXPECT_EQ(s.pos(), 4);
    if (c.word != 0) {
      EXPECT_EQ(WordAt(s.bytes(), 0), c.word) << c.text;
    }
  }
}

// objdump's text of one instruction line: tabs as spaces, comments dropped.
std::string Normalize(std::string line) {
  // objdump appends remarks after "//", for instance the decimal value of a large immediate. They
  // are cut first, and the blanks left in front of them are then trimmed from the end of the line.
  if (size_t c = line.find("//"); c != std::string::npos) line.erase(c);
  for (char& ch : line) {
    if (ch == '\t') ch = ' ';
  }
  while (!line.empty() && line.back() == ' ') line.pop_back();
  return line;
}

// Disassembles the whole table in one run, then compares objdump's reading with each row. Rows
// without a pinned word have their encoding confirmed only here.
TEST(EncoderTest, TheCrossDisassemblerAgrees) {
  RYN_NEED_TOOL(objdump, "aarch64-linux-gnu-objdump");
  std::vector<Case> cases = Cases();
  Stream s;
  // All rows share one stream, so row i lands at byte 4 * i. The comparison loop below depends on
  // that.
  for (const Case& c : cases) c.emit(s);
  support::TempDir dir = std::move(*support::TempDir::Make());
  std::string path = dir.Path() + "/words.bin";
  // The unnamed ofstream is destroyed at the end of this statement, which flushes and closes the
  // file before objdump opens it. Binary mode keeps the bytes from being translated.
  std::ofstream(path, std::ios::binary) << s.bytes();
  // A raw binary carries no architecture or section information, so -b and -m supply the format
  // and the machine, and -D disassembles the contents although nothing marks them as code.
  testing::Ran run = testing::Run({objdump, "-D", "-b", "binary", "-m", "aarch64", path});
  ASSERT_FALSE(run.Err) << run.Err.Text() << run.Output;

  // Lines "   4:\td28acf00 \tmov\tx0, #0x5678 ..." by offset.
  std::map<int64_t, std::string> byOffset;
  std::istringstream lines(run.Output);
  for (std::string line; std::getline(lines, line);) {
    // An instruction line is recognized by its colon followed directly by a tab, with nothing but
    // hexadecimal digits between the leading blanks and that colon. Headers and section titles
    // fail one of these conditions and are skipped.
    size_t colon = line.find(":\t");
    size_t first = line.find_first_not_of(' ');
    if (colon == std::string::npos || first >= colon ||
        line.find_first_not_of("0123456789abcdef", first) != colon) {
      continue;
    }
    // Offsets are printed in hexadecimal, hence base 16: "  10" is byte 16, the fifth word. stoll
    // skips the leading blanks itself.
    int64_t offset = std::stoll(line.substr(0, colon), nullptr, 16);
    // Searching from colon + 2 passes the tab after the colon, so the tab found is the one behind
    // the word column. What follows is the mnemonic and its operands.
    size_t text = line.find('\t', colon + 2);
    if (text == std::string::npos) continue;
    byOffset[offset] = Normalize(line.substr(text + 1));
  }
  // Guards against lines that were skipped or never printed. With equal counts, a mismatch below
  // points at an instruction and not at the parsing.
  ASSERT_EQ(byOffset.size(), cases.size()) << run.Output;
  for (size_t i = 0; i < cases.size(); i++) {
    int64_t at = static_cast<int64_t>(4 * i);
    std::string want = cases[i].judge == "=" ? cases[i].text : cases[i].judge;
    // objdump prints an absolute target where our text has a displacement, so the placeholder is
    // filled with the row's own offset plus that displacement. A row at byte 16 with ".+12" would
    // expect 0x1c. For bl the displacement is 0, making the target the instruction itself.
    if (size_t t = want.find("{T}"); t != std::string::npos) {
      // A backward branch can reach below byte 0. The unsigned conversion then wraps to a high
      // 64-bit address, which is the form expected from objdump as well.
      uint64_t target = static_cast<uint64_t>(at + Displacement(cases[i].text));
      want.replace(t, 3, fmt::format("{:#x}", target));
    }
    // The map's operator[] yields an empty string for an offset that is not present, so a missing
    // line shows up as a text mismatch.
    EXPECT_EQ(byOffset[at], want) << "our text: " << cases[i].text;
  }
}

TEST(EncoderTest, MovImmPicksTheShortestForm) {
  struct MovCase {
    uint32_t rd;
    uint64_t value;
    std::vector<std::string> texts;
  };
  // The choice follows from counting 16-bit half-words that are all zeros or all ones. 0x12345678
  // has two zero half-words, so movz plus one movk suffice. 0xffff1234ffffffff has three all-ones
  // half-words, so a single movn does it, carrying the complement of 0x1234, which is 0xedcb. Zero
  // and all ones still need one instruction each.
  MovCase cases[] = {
      {0, 0, {"movz x0, #0x0"}},
      {0, 0x12345678, {"movz x0, #0x5678", "movk x0, #0x1234, lsl #16"}},
      {1, ~uint64_t{0}, {"movn x1, #0x0"}},
      {1, 0xfffffffffffffffe, {"movn x1, #0x1"}},
      // Two zero and two all-ones half-words: the plain form wins the tie.
      {2, 0xffffffff00000000, {"movz x2, #0xffff, lsl #32", "movk x2, #0xffff, lsl #48"}},
      {3, 0xffff1234ffffffff, {"movn x3, #0xedcb, lsl #32"}},
      {4, 0x8000000000000001, {"movz x4, #0x1", "movk x4, #0x8000, lsl #48"}},
  };
  for (const MovCase& c : cases) {
    Stream s;
    movImm(s, c.rd, c.value);
    std::vector<std::string> texts;
    for (const Rec& r : s.recs()) texts.push_back(r.text);
    EXPECT_EQ(texts, c.texts) << fmt::format("{:#x}", c.value);
  }
  // The loop above compares texts only. One word is checked too, so that text and encoding cannot
  // drift apart unnoticed for the zero case.
  Stream s;
  movImm(s, 0, 0);
  EXPECT_EQ(WordAt(s.bytes(), 0), 0xd2800000u);
}

// A frame access keeps the one-word scaled form while the offset reaches
// (up to 32760, a multiple of 8) and otherwise carries the offset in x16.
TEST(EncoderTest, FrameAccessesPastTheScaledReach) {
  using Emit = void (*)(Stream&, uint32_t, uint32_t);
  struct FrameCase {
    Emit emit;
    uint32_t rt, offset;
    std::vector<std::string> texts;
  };
  // The scaled field holds up to 4095 units of 8 bytes, so 32760 is the last offset that fits and
  // 32768 goes through x16. An offset above 16 bits needs two moves: 0x123450 is built from 0x3450
  // and 0x12 shifted by 16. The long form overwrites x16, so no live value may be kept there
  // across a frame access.
  FrameCase cases[] = {
      {ldrXFrame, 0, 32760, {"ldr x0, [x29, #32760]"}},
      {ldrXFrame, 0, 32768, {"movz x16, #0x8000", "ldr x0, [x29, x16]"}},
      {strXFrame, 19, 48032, {"movz x16, #0xbba0", "str x19, [x29, x16]"}},
      {ldrDFrame, 1, 32760, {"ldr d1, [x29, #32760]"}},
      {ldrDFrame, 1, 40000, {"movz x16, #0x9c40", "ldr d1, [x29, x16]"}},
      {strDFrame, 2, 0x123450, {"movz x16, #0x3450", "movk x16, #0x12, lsl #16", "str d2, [x29, x16]"}},
      // An offset that is not a multiple of 8 has no scaled form at all.
      {strXFrame, 4, 20, {"movz x16, #0x14", "str x4, [x29, x16]"}},
  };
  for (const FrameCase& c : cases) {
    Stream s;
    c.emit(s, c.rt, c.offset);
    std::vector<std::string> texts;
    for (const Rec& r : s.recs()) texts.push_back(r.text);
    EXPECT_EQ(texts, c.texts) << c.offset;
  }
}

// A condition number without a name of its own falls back to "cond" and the number. Displacements
// carry an explicit sign even for zero, the same form that the branch rows use.
TEST(EncoderTest, NamesOfConditionsAndDisplacements) {
  EXPECT_EQ(condName(14), "cond14");
  EXPECT_EQ(condName(kCondHI), "hi");
  EXPECT_EQ(pcRel(0), ".+0");
  EXPECT_EQ(pcRel(-4), ".-4");
}

// An operand outside its field stops the compiler naming the instruction; it
// is never encoded with its low bits.
TEST(EncoderDeathTest, OutOfRangeOperandsStop) {
  // `encode` calls a word encoder without any stream. `message` is used by gtest as a regular
  // expression searched for in the error output, so a prefix of the full message is enough and the
  // dots match any character.
  struct Bad {
    std::function<void()> encode;
    const char* message;
  };
  // Many values are the first one past a limit: 134217728 is one word beyond the largest forward b
  // in the table, and -1048580 one word below the lowest conditional displacement there. Others
  // are in range but misaligned, such as 6 for b or 12 for an 8-byte store. The movk shift counts
  // half-words, so 4 would mean a shift by 64 bits.
  Bad cases[] = {
      {[] { AddReg(32, 0, 0); }, "arm64: add: register 32 outside 0..31"},
      {[] { AddImm(0, 0, 4096); }, "arm64: add: immediate 4096 outside 0..4095"},
      {[] { SubImm(31, 31, 5000); }, "arm64: sub: immediate 5000 outside 0..4095"},
      {[] { LdrX(0, 29, 32768); }, "arm64: ldr: offset 32768 outside 0..32760 in steps of 8"},
      {[] { StrX(0, 29, 12); }, "arm64: str: offset 12 outside 0..32760 in steps of 8"},
      {[] { LdrW(0, 29, 16384); }, "arm64: ldr: offset 16384 outside 0..16380 in steps of 4"},
      {[] { SturW(0, 9, 256); }, "arm64: stur: offset 256 outside -256..255"},
      {[] { LdurX(0, 9, -257); }, "arm64: ldur: offset -257 outside -256..255"},
      {[] { B(134217728); }, "arm64: b: displacement 134217728 outside"},
      {[] { B(6); }, "arm64: b: displacement 6 outside"},
      {[] { Bcond(kCondEQ, 1048576); }, "arm64: b.cond: displacement 1048576 outside"},
      {[] { Cbz(0, -1048580); }, "arm64: cbz: displacement -1048580 outside"},
      {[] { Cbnz(0, 2); }, "arm64: cbnz: displacement 2 outside"},
      {[] { MovZ(0, 0x10000, 0); }, "arm64: movz: immediate 65536 outside 0..65535"},
      {[] { MovK(0, 1, 4); }, "arm64: movk: shift 4 outside 0..3"},
      {[] { Cset(0, 16); }, "arm64: cset: condition 16 outside 0..15"},
  };
  // EXPECT_DEATH runs the call in a child process, so the loop goes on after each stop and every
  // row is tried.
  for (const Bad& c : cases) EXPECT_DEATH(c.encode(), c.message);
}

}  // namespace
}  // namespace ryn::generator::arm64
