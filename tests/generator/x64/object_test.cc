// The object file end to end: a hand-built module is packed into an ELF
// object, read by readelf, linked by the host's C compiler and run. The
// module's main calls the C library's write(2, "hi\n", 3) and returns 42
// through an interface vtable, and it defines a function of its own named
// `write`, which must not capture the C library's.
#include <gtest/gtest.h>

#include <algorithm>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "../../tools.h"
#include "generator/x64/globals.h"
#include "generator/x64/interfaces.h"
#include "generator/x64/link.h"
#include "generator/x64/object.h"
#include "generator/x64/listing.h"
#include "transform/lir/module.h"
#include "tools.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace ryn::generator::x64 {
namespace {

using K = MachOpKind;
using Bytes = std::vector<uint8_t>;

struct Module {
  transform::intern::Pool pool;
  transform::lir::Module program;
  ModuleLowering lowering;
  std::string vtable;

  explicit Module(bool ownWrite) {
    program.Pool = &pool;
    transform::lir::MethodTable table;
    table.Subject = table.Selector = "i8";
    table.Methods = {"answer"};
    table.DeclNames = {""};
    program.MethodTables.push_back(table);
    vtable = WitnessVtableSym({"answer"});

    lowering.Strs = std::make_shared<StringPool>();
    const std::string& hi = lowering.Strs->Intern("hi\n");
    lowering.Names = {"main", "answer"};
    lowering.Ops["main"] = {
        MachInst{.Kind = K::Push, .SrcReg = RBP},
        MachInst{.Kind = K::Mov, .DstReg = RBP, .SrcReg = RSP, .Width = 8},
        MachInst{.Kind = K::Mov, .DstReg = RDI, .HasImm = true, .Imm = 2, .Width = 4},
        MachInst{.Kind = K::LeaSym, .DstReg = RSI, .Sym = hi},
        MachInst{.Kind = K::Mov, .DstReg = RDX, .HasImm = true, .Imm = 3, .Width = 4},
        MachInst{.Kind = K::Mov, .DstReg = RAX, .HasImm = true, .Imm = 0, .Width = 4},
        MachInst{.Kind = K::Call, .Sym = "write", .CSym = true},
        MachInst{.Kind = K::LeaSym, .DstReg = RAX, .Sym = vtable},
        MachInst{.Kind = K::Load, .DstReg = RAX, .SrcReg = RAX, .Width = 8},
        MachInst{.Kind = K::CallInd, .SrcReg = RAX},
        MachInst{.Kind = K::Leave},
        MachInst{.Kind = K::Ret},
    };
    lowering.Ops["answer"] = {
        MachInst{.Kind = K::Mov, .DstReg = RAX, .HasImm = true, .Imm = 42, .Width = 4},
        MachInst{.Kind = K::Ret},
    };
    if (ownWrite) {
      // Returns at once: were it called, nothing would be printed.
      lowering.Names.push_back("write");
      lowering.Ops["write"] = {
          MachInst{.Kind = K::Mov, .DstReg = RAX, .HasImm = true, .Imm = 0, .Width = 4},
          MachInst{.Kind = K::Ret},
      };
    }
  }

  Bytes Object() {
    auto bytes = PackObject(&program, &lowering);
    EXPECT_TRUE(bytes.ok()) << bytes.error().Text();
    return bytes.ok() ? Bytes(bytes->begin(), bytes->end()) : Bytes{};
  }
};

class ObjectTest : public testing::ScratchTest {};

using testing::Has;

// The line of readelf's table that holds `part`.
std::string LineWith(const std::string& text, const std::string& part) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (Has(line, part)) return line;
  }
  return "";
}

TEST_F(ObjectTest, ReadelfReadsTheObject) {
  RYN_NEED_TOOL(readelf, "readelf");
  Module m(false);
  std::string obj = Path("m.o");
  testing::WriteBytes(obj, m.Object());
  bool ok = false;
  std::string out = testing::Run({readelf, "-a", "-W", obj}, &ok);
  ASSERT_TRUE(ok) << out;
  EXPECT_FALSE(Has(out, "Warning")) << out;
  EXPECT_FALSE(Has(out, "Error")) << out;
  EXPECT_TRUE(Has(out, "REL (Relocatable file)"));
  EXPECT_TRUE(Has(out, "Advanced Micro Devices X86-64"));
  for (const char* section : {".text", ".rela.text", ".data", ".bss", ".rodata", ".data.rel.ro",
                              ".rela.data.rel.ro", ".note.GNU-stack", ".symtab", ".strtab"}) {
    EXPECT_TRUE(Has(out, std::string("] ") + section + " ")) << section;
  }
  // The vtable's address slot is writable until relocated: .data.rel.ro, WA.
  EXPECT_TRUE(Has(LineWith(out, "] .data.rel.ro "), " WA ")) << out;
  EXPECT_TRUE(Has(LineWith(out, "] .rodata "), " A ")) << out;
  EXPECT_TRUE(Has(LineWith(out, "] .text "), " AX ")) << out;
  // main is the one global definition; the C library's write stays global
  // and undefined; everything else is local.
  EXPECT_TRUE(Has(LineWith(out, "FUNC    GLOBAL DEFAULT    1 main"), "main")) << out;
  EXPECT_TRUE(Has(out, "NOTYPE  GLOBAL DEFAULT  UND write")) << out;
  EXPECT_TRUE(Has(out, "FUNC    LOCAL  DEFAULT    1 answer")) << out;
  EXPECT_TRUE(Has(out, "OBJECT  LOCAL  DEFAULT    6 str.0")) << out;
  EXPECT_TRUE(Has(out, "OBJECT  LOCAL  DEFAULT    5 __argc")) << out;
  EXPECT_TRUE(Has(out, "OBJECT  LOCAL  DEFAULT    7 " + m.vtable)) << out;
  EXPECT_TRUE(Has(out, "R_X86_64_PLT32         0000000000000000 write - 4")) << out;
  EXPECT_TRUE(Has(out, "R_X86_64_PC32          0000000000000000 str.0 - 4")) << out;
  EXPECT_TRUE(Has(out, "R_X86_64_64            000000000000002d answer + 0")) << out;
}

// A global that starts zero is a .bss symbol of its full size, whose bytes
// are never made: 1.6 GB of zeros leaves the object a few kilobytes long.
TEST_F(ObjectTest, ZeroGlobalIsABssSymbol) {
  RYN_NEED_TOOL(readelf, "readelf");
  Module m(false);
  auto globals = std::make_shared<GlobalPool>();
  GlobalSym zeros;
  zeros.Name = "zeros";
  zeros.Size = 1600000000;
  GlobalSym one;
  one.Name = "one";
  one.Size = 8;
  one.Bytes = {1};
  globals->Syms = {zeros, one};
  m.lowering.Globals = globals;
  Bytes object = m.Object();
  EXPECT_LT(object.size(), 16384u);
  std::string obj = Path("z.o");
  testing::WriteBytes(obj, object);
  std::string out = testing::Run({readelf, "-s", "-S", "-W", obj});
  EXPECT_TRUE(Has(LineWith(out, "] .bss "), "NOBITS")) << out;
  EXPECT_TRUE(Has(LineWith(out, " zeros"), "0x5f5e1000 OBJECT  LOCAL  DEFAULT    5 zeros")) << out;
  EXPECT_TRUE(Has(LineWith(out, " one"), "8 OBJECT  LOCAL  DEFAULT    3 one")) << out;
}

// The runtime data of a program that can panic: zero-filled, so all in .bss,
// each symbol at the end of the one before rounded up to 8.
TEST_F(ObjectTest, RuntimeDataOfAPanickingProgram) {
  RYN_NEED_TOOL(readelf, "readelf");
  Module m(false);
  m.program.UsesPanics = m.program.UsesFrames = true;
  std::string obj = Path("p.o");
  testing::WriteBytes(obj, m.Object());
  std::string out = testing::Run({readelf, "-s", "-W", obj});
  struct Want {
    const char* name;
    const char* valueAndSize;
  };
  Want wants[] = {{"__argc", "0000000000000000     8"},        {"__argv", "0000000000000008     8"},
                  {"__panicking", "0000000000000010     4"},   {"__panic_record", "0000000000000018  1024"},
                  {"__frame_region", "0000000000000418 98304"}, {"__frame_sp", "0000000000018418     8"},
                  {"__frame_depth", "0000000000018420     4"},  {"__frame_base_block", "0000000000018428    16"}};
  for (const Want& w : wants) {
    std::string line = LineWith(out, std::string(" 5 ") + w.name);
    EXPECT_TRUE(Has(line, w.valueAndSize)) << w.name << ": " << line;
  }
}

class LinkTest : public ObjectTest {
 protected:
  void SetUp() override {
    ObjectTest::SetUp();
    cc_ = FindCC();
    if (cc_.empty()) FAIL() << testtools::Missing("cc");
  }
  std::string cc_;
};

// Links, checks the executable's segments, runs it.
void LinkAndRun(const std::string& cc, const Bytes& object, const std::string& exe) {
  support::Error err = Link(cc, std::string(object.begin(), object.end()), exe);
  ASSERT_FALSE(err) << err.Text();
  bool ok = false;
  std::string out = testing::Run({exe}, &ok);
  EXPECT_EQ(out, "exit status 42\nhi\n");

  RYN_NEED_TOOL(readelf, "readelf");
  std::string segments = testing::Run({readelf, "-l", "-d", "-W", exe});
  std::string stack = LineWith(segments, "GNU_STACK");
  ASSERT_FALSE(stack.empty()) << segments;
  EXPECT_TRUE(Has(stack, " RW ")) << stack;
  EXPECT_FALSE(Has(segments, "TEXTREL")) << segments;
}

TEST_F(LinkTest, HandBuiltModuleLinksAndRuns) {
  Module m(false);
  Bytes object = m.Object();
  // The C compiler must not complain about the object.
  std::string obj = Path("m.o");
  testing::WriteBytes(obj, object);
  bool ok = false;
  std::string out = testing::Run({cc_, obj, "-o", Path("quiet")}, &ok);
  EXPECT_TRUE(ok) << out;
  EXPECT_EQ(out, "");
  LinkAndRun(cc_, object, Path("hello"));
}

TEST_F(LinkTest, OwnWriteLeavesTheCLibrarysAlone) {
  Module m(true);
  LinkAndRun(cc_, m.Object(), Path("own-write"));
}

// A module global holding a function value: its code word is an absolute
// relocation in .data, which the linked program follows.
TEST_F(LinkTest, GlobalHoldsAFunctionAddress) {
  Module m(false);
  transform::intern::Index i32 =
      m.pool.Intern(transform::intern::PrimitiveType{transform::intern::PrimKind::I32, ""});
  transform::lir::Global handler;
  handler.Name = "handler";
  handler.Type = m.pool.Intern(transform::intern::FnType{m.pool.SeqIntern({}), i32});
  handler.CodeSymbol = "answer";
  // No LIR reads it (main's code is patched by hand below): a taken
  // address gives it storage.
  handler.AddressTaken = true;
  m.program.Globals.push_back(handler);

  // main reaches `answer` through the global instead of the vtable.
  std::vector<MachInst>& main = m.lowering.Ops["main"];
  main[7].Sym = "handler";
  auto packed = PackObject(&m.program, &m.lowering);
  ASSERT_TRUE(packed.ok()) << packed.error().Text();
  Bytes bytes(packed->begin(), packed->end());

  RYN_NEED_TOOL(readelf, "readelf");
  std::string obj = Path("g.o");
  testing::WriteBytes(obj, bytes);
  std::string out = testing::Run({readelf, "-r", "-s", "-W", obj});
  EXPECT_TRUE(Has(out, "Relocation section '.rela.data'")) << out;
  EXPECT_TRUE(Has(out, "OBJECT  LOCAL  DEFAULT    3 handler")) << out;
  LinkAndRun(cc_, bytes, Path("global"));
}

TEST_F(LinkTest, LldAcceptsTheObject) {
  RYN_NEED_TOOLS("ld.lld");
  RYN_NEED_TOOL(clang, "clang");
  Module m(false);
  std::string obj = Path("m.o");
  testing::WriteBytes(obj, m.Object());
  bool ok = false;
  std::string out = testing::Run({clang, "-fuse-ld=lld", obj, "-o", Path("lld")}, &ok);
  ASSERT_TRUE(ok) << out;
  EXPECT_EQ(testing::Run({Path("lld")}), "exit status 42\nhi\n");
}

TEST_F(LinkTest, FailureNamesTheCommandAndLeavesNoTemporaryFile) {
  std::string tmp = Path("tmp");
  std::filesystem::create_directory(tmp);
  const char* saved = std::getenv("TMPDIR");
  std::string restore = saved ? saved : "";
  setenv("TMPDIR", tmp.c_str(), 1);

  Module m(false);
  m.lowering.Ops["answer"].insert(m.lowering.Ops["answer"].begin(),
                                  MachInst{.Kind = K::Call, .Sym = "no_such_function", .CSym = true});
  Bytes object = m.Object();
  std::string exe = Path("never");
  support::Error err = Link(cc_, std::string(object.begin(), object.end()), exe);
  support::Error good = Link(cc_, std::string(object.begin(), object.begin()), exe);
  if (saved) {
    setenv("TMPDIR", restore.c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }

  ASSERT_TRUE(err);
  std::string text = err.Text();
  std::string head = cc_ + " [" + tmp + "/ryn-";
  EXPECT_EQ(text.substr(0, head.size()), head) << text;
  EXPECT_TRUE(Has(text, ".o -o " + exe + "]: exit status 1\n")) << text;
  EXPECT_TRUE(Has(text, "no_such_function")) << text;
  EXPECT_TRUE(good);  // an empty object is no object either
  EXPECT_TRUE(std::filesystem::is_empty(tmp)) << "temporary files left in " << tmp;
}

TEST(ObjectLayoutTest, BssSplitAndRuntimeSymbols) {
  // An all-zero symbol holding a relocation stays in .data, and the
  // relocations of the symbols after a removed one move back.
  std::string zeros(8, '\0');
  std::vector<DataSym> data = {{"a", zeros}, {"b", zeros}, {"c", std::string("\1\0\0\0", 4)}, {"d", zeros}};
  std::vector<native::Reloc> relocs = {{16 + 4 + 0, "x", 1, 0}, {8, "y", 1, 0}};
  BssSplit split = SplitBssSyms(data, relocs);
  ASSERT_EQ(split.Data.size(), 3u);
  EXPECT_EQ(split.Data[0].Name, "b");
  EXPECT_EQ(split.Data[1].Name, "c");
  EXPECT_EQ(split.Data[2].Name, "d");
  ASSERT_EQ(split.Bss.size(), 1u);
  EXPECT_EQ(split.Bss[0].Name, "a");
  EXPECT_EQ(split.Relocs[0].Offset, 12u);
  EXPECT_EQ(split.Relocs[1].Offset, 0u);

  EXPECT_EQ(WitnessVtableSym({}), ".rodata.vtable.cbf29ce484222325");
  EXPECT_EQ(WitnessVtableSym({"a"}), ".rodata.vtable.af63dc4c8601ec8c");
  EXPECT_EQ(WitnessVtableSym({"a", "b"}), ".rodata.vtable.e5d29919042666b2");
  EXPECT_EQ(WitnessVtableSym({"ab"}), ".rodata.vtable.089c4407b545986a");
}

TEST(ObjectLayoutTest, Failures) {
  ModuleLowering lowering;
  lowering.Names = {"main"};
  EXPECT_EQ(PackObject(nullptr, nullptr).error().Text(), "packObject: nil ModuleLowering");
  EXPECT_EQ(PackObject(nullptr, &lowering).error().Text(), "packObject: missing ops for main");
  lowering.Ops["main"] = {MachInst{.Kind = K::Nop}, MachInst{.Kind = K::Jmp, .Label = 4}};
  EXPECT_EQ(PackObject(nullptr, &lowering).error().Text(),
            "encode main: encode[1]: undefined label 4");
  // A witness method without an emitted name ends the assembly.
  Module m(false);
  m.program.MethodTables[0].Methods = {""};
  auto bytes = PackObject(&m.program, &m.lowering);
  ASSERT_FALSE(bytes.ok());
  EXPECT_EQ(bytes.error().Text(), "interface vtable for i8 as i8: witness method \"\" has no emit-name");
}

// Functions encoded as they were selected are moved into the object, not
// copied: the lowering holds none of them afterwards, and the object is the
// one their lists would make.
TEST(ObjectLayoutTest, EncodedFunctionsMoveIntoTheObject) {
  Module listed(true), encoded(true);
  for (const auto& [name, ops] : encoded.lowering.Ops) encoded.lowering.Encoded.emplace(name, EncodeMach(ops));
  encoded.lowering.Ops.clear();
  Bytes object = encoded.Object();
  EXPECT_TRUE(encoded.lowering.Encoded.empty());
  EXPECT_EQ(object, listed.Object());
}

// Functions encoded into the lowering's text as they were finished make the
// object their lists would make, whether they were finished in the object's
// order (the text then becomes the text section whole) or in another.
TEST(ObjectLayoutTest, TextOfFinishedFunctionsMakesTheSameObject) {
  Module listed(true);
  Bytes want = listed.Object();
  for (bool inOrder : {true, false}) {
    SCOPED_TRACE(inOrder ? "in order" : "out of order");
    Module text(true);
    std::vector<std::string> finished = text.lowering.Names;
    if (!inOrder) std::reverse(finished.begin(), finished.end());
    for (const std::string& name : finished) {
      auto encoded = EncodeMach(text.lowering.Ops.at(name));
      ASSERT_TRUE(encoded.ok());
      text.lowering.AppendText(name, std::move(*encoded));
    }
    text.lowering.Ops.clear();
    EXPECT_EQ(text.Object(), want);
    if (inOrder) EXPECT_TRUE(text.lowering.Text.empty());
  }
}

TEST(ListingTest, HandBuiltModuleMatchesTheGolden) {
  Module m(true);
  std::string listing = FormatListing(m.lowering);
  std::string path = std::string(RYN_SOURCE_DIR) + "/tests/generator/x64/testdata/hello.s";
  if (std::getenv("RYN_UPDATE_GOLDEN")) std::ofstream(path) << listing;
  std::ifstream in(path);
  std::stringstream golden;
  golden << in.rdbuf();
  EXPECT_EQ(listing, golden.str()) << "rerun with RYN_UPDATE_GOLDEN=1 after a reviewed change";
}

}  // namespace
}  // namespace ryn::generator::x64
