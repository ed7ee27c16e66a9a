// The listing's per-instruction text, and the C compiler's lookup and command
// line through a stand-in compiler.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "generator/x64/link.h"
#include "generator/x64/listing.h"
#include "support/process.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace ryn::generator::x64 {
namespace {

using K = MachOpKind;
using Op = transform::lir::OpKind;

// Pins the exact text the listing gives single instructions and one small module, then drives the
// C compiler lookup and the link command. The first test compares FormatMach and FormatListing
// with literal strings. The others run in a fixture that points PATH at one temporary directory,
// so FindCC can find only the scripts a test has written there with Tool, and LinkWithCSources
// runs such a script, which echoes its arguments back through the error text.
TEST(ListingTest, InstructionTexts) {
  struct Case {
    MachInst inst;
    const char* text;
  };
  // StackOff counts down from rbp, so 16 prints as [rbp-16], while Disp carries its own sign, so
  // -8 prints as [rcx-8]. A cmp of a register with itself prints as test, with the 64-bit names
  // even at Width 4. Some rows hold odd field values: a load of width 3 prints as a plain 64-bit
  // mov, a missing symbol as a question mark, and a kind without a name as its number.
  Case cases[] = {
      {MachInst{.Kind = K::Label, .Label = 3}, ".L3:"},
      {MachInst{.Kind = K::Jcc, .Label = 3, .CC = CCLess}, "jl .L3"},
      {MachInst{.Kind = K::Jcc, .Label = 3, .CC = CCParity}, "jp .L3"},
      {MachInst{.Kind = K::SetCC, .DstReg = RAX, .CC = CCParity}, "setp al"},
      {MachInst{.Kind = K::SetCC, .DstReg = RSI, .CC = CCEqual + 16}, "sete sil"},
      {MachInst{.Kind = K::Load, .DstReg = RAX, .StackOff = 16, .Width = 4, .Signed = true},
       "movsxd rax, dword [rbp-16]"},
      {MachInst{.Kind = K::Load, .DstReg = RAX, .SrcReg = RCX, .Disp = -8}, "mov rax, [rcx-8]"},
      {MachInst{.Kind = K::Load, .DstReg = R9, .SrcReg = RCX, .Width = 3}, "mov r9, [rcx]"},
      {MachInst{.Kind = K::Store, .DstReg = RDI, .SrcReg = RSI, .Width = 1, .Disp = 2},
       "mov byte [rdi+2], sil"},
      {MachInst{.Kind = K::Bin, .DstReg = RSP, .HasImm = true, .Imm = 8, .Width = 8, .BinOp = Op::Add},
       "add rsp, 8"},
      {MachInst{.Kind = K::Bin, .DstReg = RSP, .HasImm = true, .Imm = 8, .Width = 4, .BinOp = Op::Add},
       "add esp, 8"},
      {MachInst{.Kind = K::Bin, .DstReg = RDX, .Width = 8, .BinOp = Op::Shr, .Signed = true}, "sar rdx, cl"},
      {MachInst{.Kind = K::Bin, .SrcReg = RCX, .Width = 4, .BinOp = Op::Div, .Signed = true}, "idiv ecx"},
      {MachInst{.Kind = K::Bin, .DstReg = RAX, .SrcReg = RCX, .BinOp = Op::Eq}, "eq rax, rcx"},
      {MachInst{.Kind = K::Cmp, .DstReg = RDX, .SrcReg = RDX, .Width = 4}, "test rdx, rdx"},
      {MachInst{.Kind = K::Cmp, .HasImm = true, .Width = 4, .Sym = "__panicking"}, "cmp dword [rip+__panicking], 0"},
      {MachInst{.Kind = K::Cmp, .DstReg = R10, .Width = 8, .Sym = "frame.guard"}, "cmp r10, [rip+frame.guard]"},
      {MachInst{.Kind = K::Lea, .DstReg = RAX}, "lea rax, [rbp-0]"},
      {MachInst{.Kind = K::LeaSym, .DstReg = R8}, "lea r8, [rip+?]"},
      {MachInst{.Kind = K::Ext, .DstReg = RAX, .SrcReg = RCX}, "mov rax, rcx"},
      {MachInst{.Kind = K::VecLoad, .DstReg = 1, .SrcReg = RSI, .Disp = 16}, "movdqu xmm1, [rsi+16]"},
      {MachInst{.Kind = K::VecLoad, .DstReg = 1, .SrcReg = RSI, .Disp = -16}, "movdqu xmm1, [rsi-16]"},
      {MachInst{.Kind = K::VecBin, .DstReg = 0, .SrcReg = 1, .BinOp = Op::Mul}, "p?d xmm0, xmm1"},
      {MachInst{.Kind = K::Prefetch, .StackOff = 64}, "prefetcht0 [rbp-64]"},
      {MachInst{.Kind = K::Prefetch, .SrcReg = RAX, .Imm = 3}, "prefetchnta [rax]"},
      {MachInst{.Kind = K::FloatUcomi, .DstReg = 0, .SrcReg = 1}, "ucomisd xmm0, xmm1"},
      {MachInst{.Kind = K::IntToFloat, .DstReg = 2, .SrcReg = RCX, .Width = 4}, "cvtsi2ss xmm2, rcx"},
      {MachInst{.Kind = K::FloatWiden, .DstReg = 0, .SrcReg = 0}, "cvtss2sd xmm0, xmm0"},
      {MachInst{.Kind = K::FloatNarrow, .DstReg = 0, .SrcReg = 0}, "cvtsd2ss xmm0, xmm0"},
      {MachInst{.Kind = MachOpKind{42}}, "MachOpKind(42)"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatMach(c.inst), c.text);

  ModuleLowering module;
  module.Names = {"main"};
  module.Ops["main"] = {MachInst{.Kind = K::Push, .SrcReg = RBP},
                        MachInst{.Kind = K::Mov, .DstReg = RBP, .SrcReg = RSP, .Width = 8},
                        MachInst{.Kind = K::Leave}, MachInst{.Kind = K::Ret}};
  // Each instruction line starts with four spaces, and labels and directives do not; the judge
  // test counts the instructions of a listing by that indent.
  EXPECT_EQ(FormatListing(module),
            ".intel_syntax noprefix\n\n.text\n\n.globl main\n.type main, @function\nmain:\n"
            "    push rbp\n    mov rbp, rsp\n    leave\n    ret\n");
}

// Runs with PATH set to one directory of stand-in tools.
class FakeToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = support::TempDir::Make();
    ASSERT_TRUE(made.ok());
    dir_ = std::make_unique<support::TempDir>(std::move(*made));
    const char* path = std::getenv("PATH");
    // getenv gives null for an unset variable, from which no std::string may be built, and the
    // text is copied because setenv may replace what the pointer refers to.
    savedPath_ = path ? path : "";
    setenv("PATH", dir_->Path().c_str(), 1);
  }
  void TearDown() override { setenv("PATH", savedPath_.c_str(), 1); }

  std::string Tool(const std::string& name, const std::string& script) {
    std::string path = dir_->Path() + "/" + name;
    // The unnamed stream closes the file at the end of this statement, so the script is complete
    // before it is made executable and run.
    std::ofstream(path) << script;
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
  }

  std::unique_ptr<support::TempDir> dir_;
  std::string savedPath_;
};

TEST_F(FakeToolsTest, FindCCPrefersCc) {
  EXPECT_EQ(FindCC(), "");
  std::string clang = Tool("clang", "#!/bin/sh\n");
  EXPECT_EQ(FindCC(), clang);
  std::string cc = Tool("cc", "#!/bin/sh\n");
  EXPECT_EQ(FindCC(), cc);
}

TEST_F(FakeToolsTest, CommandLineOrder) {
  // The exit status of 3 makes the link fail, so that an error comes back whose text holds the
  // command line and what the script printed.
  std::string cc = Tool("cc", "#!/bin/sh\necho \"$@\"\nexit 3\n");
  // The literal is split because a hex escape takes every hex digit that follows, and E is one.
  support::Error err = LinkWithCSources(cc, "\x7f" "ELF", {"a.c", "b.c"}, "out/prog");
  ASSERT_TRUE(err);
  std::string text = err.Text();
  // "<cc> [<tmp>/program.o a.c b.c -o out/prog]: exit status 3\n<output>"
  size_t open = text.find(" [");
  ASSERT_NE(open, std::string::npos) << text;
  EXPECT_EQ(text.substr(0, open), cc);
  size_t object = text.find(".o a.c b.c -o out/prog]: exit status 3\n");
  ASSERT_NE(object, std::string::npos) << text;
  EXPECT_NE(text.find("/program.o a.c"), std::string::npos) << text;
  // In the bracketed command a ] follows the output name, here a newline does, so this part can
  // only be the echoed arguments at the end of the text.
  EXPECT_EQ(text.substr(text.size() - std::string(".o a.c b.c -o out/prog\n").size()),
            ".o a.c b.c -o out/prog\n");
}

}  // namespace
}  // namespace ryn::generator::x64
