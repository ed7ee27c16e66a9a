// The object file judged by the cross tool chain: readelf reads it cleanly,
// the cross compiler links it, and the program runs under the emulator.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "../../tools.h"
#include "generator/arm64/encode.h"
#include "generator/arm64/link.h"
#include "generator/arm64/object.h"
#include "tools.h"

namespace ryn::generator::arm64 {
namespace {

// A hand-emitted module: the C entry stub `main` calls `ryn.main`, which
// writes "hi\n" through the C library's write and returns what the module's
// own function named `write` returns (7).
struct Module {
  ObjectParts parts;

  Module() {
    parts.Exported = {"main"};
    parts.Undefined = {"write"};
    parts.Rodata = {{".rodata.str.0", "hi\n"}};
    uint32_t at = 0;
    // Appends one function to the module. Its relocations arrive relative to its own first byte
    // and are shifted by the code already in the text, so functions must be added in their final
    // order.
    auto add = [&](std::string name, Stream& s, std::vector<Reloc> rs) {
      for (Reloc& r : rs) {
        r.Offset += at;
        parts.CodeRelocs.push_back(r);
      }
      std::string code = s.bytes();
      parts.Text += code;
      // An entry gives a name and a size but no offset, so the entries must stay in the same order
      // as the code in Text.
      parts.Funcs.push_back({std::move(name), code.size()});
      at += static_cast<uint32_t>(s.pos());
    };

    Stream stub;
    stpPreIndex16(stub);
    movX29Sp(stub);
    // The offset is taken just before the emit, so the relocation lands on the bl itself.
    uint32_t call = static_cast<uint32_t>(stub.pos());
    bl(stub, "ryn.main");
    ldpPostIndex16(stub);
    ret(stub);
    add("main", stub, {{call, "ryn.main", kRelocCall26}});

    Stream body;
    stpPreIndex16(body);
    movX29Sp(body);
    // The arguments of the C write: x0 is descriptor 2 (standard error), x1 the address of the
    // string and x2 its length, 3.
    movImm(body, 0, 2);
    uint32_t page = static_cast<uint32_t>(body.pos());
    // adrp yields only the 4 KB page of the string and the add supplies the low 12 bits, so the
    // pair needs two relocations, the second 4 bytes after the first.
    adrp(body, 1, ".rodata.str.0");
    addImmSym(body, 1, 1, ".rodata.str.0");
    movImm(body, 2, 3);
    uint32_t cWrite = static_cast<uint32_t>(body.pos());
    bl(body, "write");
    uint32_t ownWrite = static_cast<uint32_t>(body.pos());
    // Same name as the call before; only the last field of the relocation, true for the C
    // library's write, tells the two apart. This call runs last, so its result is still in x0 when
    // ryn.main returns.
    bl(body, "write");
    ldpPostIndex16(body);
    ret(body);
    add("ryn.main", body,
        {{page, ".rodata.str.0", kRelocAdrPrelPgHi21},
         {page + 4, ".rodata.str.0", kRelocAddAbsLo12Nc},
         {cWrite, "write", kRelocCall26, 0, true},
         {ownWrite, "write", kRelocCall26}});

    // A leaf that makes no call, so it needs no saved frame or link register.
    Stream own;
    movImm(own, 0, 7);
    ret(own);
    add("write", own, {});
  }

  std::string object() const {
    return WriteObject(parts);
  }
};

class ObjectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.emplace(std::move(*support::TempDir::Make()));
  }
  std::string path(const char* name) const { return dir_->Path() + "/" + name; }
  std::optional<support::TempDir> dir_;
};

TEST_F(ObjectTest, ReadelfReadsItCleanly) {
  RYN_NEED_TOOL(readelf, "aarch64-linux-gnu-readelf");
  std::string object = Module().object();
  std::string file = path("m.o");
  {
    std::FILE* f = std::fopen(file.c_str(), "wb");
    std::fwrite(object.data(), 1, object.size(), f);
    // Closing flushes the buffered bytes, which must be on disk before readelf opens the file.
    std::fclose(f);
  }
  testing::Ran run = testing::Run({readelf, "-a", "-W", file});
  ASSERT_FALSE(run.Err) << run.Output;
  // The combined output is searched as well as the exit status, so a complaint that readelf merely
  // prints also fails the test.
  EXPECT_EQ(run.Output.find("Warning"), std::string::npos) << run.Output;
  EXPECT_EQ(run.Output.find("Error"), std::string::npos) << run.Output;
  EXPECT_NE(run.Output.find("AArch64"), std::string::npos);
  EXPECT_NE(run.Output.find(".note.GNU-stack"), std::string::npos);
  EXPECT_NE(run.Output.find("R_AARCH64_ADR_PREL_PG_HI21"), std::string::npos);
  EXPECT_NE(run.Output.find("R_AARCH64_ADD_ABS_LO12_NC"), std::string::npos);
  EXPECT_NE(run.Output.find("R_AARCH64_CALL26"), std::string::npos);
  // Only the entry and the C function called are global; the module's own
  // `write` is local.
  EXPECT_NE(run.Output.find("FUNC    GLOBAL DEFAULT    1 main"), std::string::npos) << run.Output;
  // Local binding lets this function share its name with the undefined global that the linker
  // resolves from the C library.
  EXPECT_NE(run.Output.find("FUNC    LOCAL  DEFAULT    1 write"), std::string::npos);
  EXPECT_NE(run.Output.find("FUNC    LOCAL  DEFAULT    1 ryn.main"), std::string::npos);
  EXPECT_NE(run.Output.find("NOTYPE  GLOBAL DEFAULT  UND write"), std::string::npos);
}

TEST_F(ObjectTest, LinkedAndRunUnderTheEmulator) {
  std::string cc = FindCC();
  if (cc.empty()) FAIL() << testtools::Missing("aarch64-linux-gnu-gcc");
  std::vector<std::string> prefix = RunPrefix();
  if (prefix.empty()) FAIL() << testtools::Missing("qemu-aarch64");
  std::string exe = path("m");
  support::Error err = Link(cc, Module().object(), exe);
  ASSERT_FALSE(err) << err.Text();

  std::vector<std::string> argv = prefix;
  argv.push_back(exe);
  testing::Ran run = testing::Run(argv);
  // A nonzero exit sets Err even when the program ran as intended, so the status is checked
  // instead: Run turns "exit status 7" into 7, and a failure of another form into -1.
  EXPECT_EQ(run.ExitCode, 7) << run.Output;
  EXPECT_EQ(run.Output, "hi\n") << "the C library's write, not the module's";

  RYN_NEED_TOOL(readelf, "aarch64-linux-gnu-readelf");
  testing::Ran headers = testing::Run({readelf, "-l", "-W", exe});
  ASSERT_FALSE(headers.Err) << headers.Output;
  size_t stack = headers.Output.find("GNU_STACK");
  ASSERT_NE(stack, std::string::npos) << headers.Output;
  // Cuts out the one program header line. The spaces around RW matter: an executable stack would
  // show RWE, which does not match.
  std::string line = headers.Output.substr(stack, headers.Output.find('\n', stack) - stack);
  EXPECT_NE(line.find(" RW "), std::string::npos) << "a stack that is not executable: " << line;
}

TEST_F(ObjectTest, LinkFailureShowsTheCompilerAndLeavesNoTemporary) {
  std::string cc = FindCC();
  if (cc.empty()) FAIL() << testtools::Missing("aarch64-linux-gnu-gcc");
  std::string tmp = path("tmp");
  std::filesystem::create_directory(tmp);
  const char* saved = std::getenv("TMPDIR");
  // Copied before setenv, since changing the environment may invalidate the pointer getenv
  // returned.
  std::string restore = saved ? saved : "";
  setenv("TMPDIR", tmp.c_str(), 1);

  Stream s;
  bl(s, "nowhere");
  ret(s);
  ObjectParts parts;
  parts.Text = s.bytes();
  parts.Funcs = {{"main", parts.Text.size()}};
  parts.Undefined = {"nowhere"};
  // The symbol is declared undefined and the call marked external, so the object can be written
  // and the failure is left to the linker.
  parts.CodeRelocs = {{0, "nowhere", kRelocCall26, 0, true}};
  parts.Exported = {"main"};
  std::string object = WriteObject(parts);
  support::Error err = Link(cc, object, path("out"));
  // Restored before the first assertion: a failing ASSERT leaves the test at once, and later tests
  // in the process would inherit the changed TMPDIR.
  if (saved) {
    setenv("TMPDIR", restore.c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
  ASSERT_TRUE(err);
  std::string text = err.Text();
  // rfind with position 0 matches only at the start, so the message must open with the compiler
  // and its arguments, including an object path inside the redirected temporary directory.
  EXPECT_EQ(text.rfind(cc + " [-static " + tmp + "/ryn-", 0), 0u) << text;
  EXPECT_NE(text.find(".o -o " + path("out") + "]: exit status 1\n"), std::string::npos) << text;
  EXPECT_NE(text.find("undefined reference to `nowhere'"), std::string::npos) << text;
  EXPECT_TRUE(std::filesystem::is_empty(tmp)) << "the temporary object is removed";
  EXPECT_FALSE(std::filesystem::exists(path("out")));
}

TEST(ObjectWriterDeathTest, RelocationToAnUnknownSymbolStops) {
  Stream s;
  bl(s, "nowhere");
  ObjectParts parts;
  parts.Text = s.bytes();
  parts.Funcs = {{"main", parts.Text.size()}};
  // Here the name is in neither Funcs nor Undefined, so the writer itself stops, before any linker
  // is involved.
  parts.CodeRelocs = {{0, "nowhere", 0}};
  EXPECT_DEATH(WriteObject(parts),
               "arm64 WriteObject: reloc references unknown symbol: nowhere");
}

}  // namespace
}  // namespace ryn::generator::arm64
