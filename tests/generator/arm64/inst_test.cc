// The instruction stream: offsets, labels and their names, spans, patching
// by offset and splicing.
#include <gtest/gtest.h>

#include "generator/arm64/encode.h"
#include "generator/arm64/inst.h"

namespace ryn::generator::arm64 {
namespace {

// Builds small instruction streams by hand and checks the bookkeeping around them. Labels and
// comments take a record but no bytes, so a byte offset and a record index drift apart, and offset
// lookups, patches and notes must bridge the two. Spans form a stack whose top is stamped on new
// instructions, and one stream can be appended to another.
TEST(StreamTest, OffsetsCountOnlyInstructions) {
  Stream s;
  EXPECT_EQ(s.pos(), 0);
  EXPECT_TRUE(s.bytes().empty());
  EXPECT_EQ(s.lab(3), ".L3");
  s.label(1);
  ret(s);
  s.comment("between");
  s.pushSpan({5, 9});
  brk(s);
  EXPECT_EQ(s.pos(), 8);
  // Records are label, ret, comment, brk, so offset 0 maps to record 1, past the label that shares
  // the offset, and offset 4 to record 3.
  EXPECT_EQ(s.recAt(0), 1u);
  EXPECT_EQ(s.recAt(4), 3u);
  EXPECT_EQ(s.recs()[3].src, (Span{5, 9}));
  EXPECT_EQ(s.bytes(), Ret() + Brk());

  s.patchBytes(4, Ret());
  EXPECT_EQ(s.recs()[3].text, "brk #0") << "patchBytes keeps the text";
  s.patchRec(4, Brk(), "brk #0");
  s.noteAt(4, "trap");
  EXPECT_EQ(s.recs()[3].cmt, "trap");
}

TEST(StreamTest, LabelNamesAndNotes) {
  Stream s;
  s.setLabelName(3, "");
  EXPECT_EQ(s.lab(3), ".L3");
  s.setLabelName(3, "f_loop");
  EXPECT_EQ(s.lab(3), ".L_f_loop");

  s.label(1);
  s.noteLast("nothing to note");  // no instruction yet
  EXPECT_EQ(s.recs()[0].cmt, "");
  ret(s);
  s.label(2);
  s.noteLast("return");
  EXPECT_EQ(s.recs()[1].cmt, "return") << "a later label does not hide the instruction";
}

TEST(StreamTest, SpansNestAndEmptyOnesKeepTheEnclosingSpan) {
  Stream s;
  s.pushSpan({1, 10});
  // The empty span still takes a stack level, so it needs its own pop: two pops after {2, 3} lead
  // back to {1, 10}.
  s.pushSpan({4, 4});
  EXPECT_EQ(s.cur(), (Span{1, 10}));
  s.pushSpan({2, 3});
  EXPECT_EQ(s.cur(), (Span{2, 3}));
  s.popSpan();
  s.popSpan();
  EXPECT_EQ(s.cur(), (Span{1, 10}));
  s.popSpan();
  EXPECT_EQ(s.cur(), (Span{0, 0}));
  s.popSpan();  // an empty stack is left alone
  EXPECT_EQ(s.cur(), (Span{0, 0}));
}

TEST(StreamTest, ExtendSplicesRecordsAndReferences) {
  Stream host, other;
  ret(host);
  ret(host);
  for (int i = 0; i < 3; i++) brk(other);
  other.refLabel(5);
  host.extend(other);
  // Two instructions plus three, at 4 bytes each, make 20.
  EXPECT_EQ(host.pos(), 20);
  EXPECT_EQ(host.recs().size(), 5u);
  EXPECT_TRUE(host.referenced(5));
}

TEST(StreamDeathTest, OffsetsThatStartNoInstructionStop) {
  Stream s;
  s.label(1);
  ret(s);
  s.comment("c");
  ret(s);
  EXPECT_DEATH(s.recAt(2), "arm64: no record starts at byte offset 2 \\(stream length 8\\)");
  // Offset 8 is the end of the stream, where no instruction starts yet.
  EXPECT_DEATH(s.recAt(8), "arm64: no record starts at byte offset 8 \\(stream length 8\\)");
  EXPECT_DEATH(s.recAt(-4), "arm64: no record starts at byte offset -4");
  EXPECT_DEATH(s.patchBytes(4, Ret() + Ret()), "arm64: patchBytes at 4 changes byte length 4 -> 8");
  EXPECT_DEATH(s.patchRec(0, "", ""), "arm64: patchRec at 0 changes byte length 4 -> 0");
}

}  // namespace
}  // namespace ryn::generator::arm64
