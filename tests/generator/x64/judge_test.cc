// The x86-64 target end to end on a small lowered module (a loop summing
// into a u8 local, main returning Ok(sum) as its exit status), judged by
// the outside tools: objdump decodes every instruction and shows only the
// call and RIP-relative relocations, readelf shows main as the one global
// definition and the GNU-stack note, the object links with cc and with lld
// under -z text, and the executable has a non-executable stack, no text
// relocations and exits with the payload. A missing tool fails the test.
#include <gtest/gtest.h>

#include <sstream>

#include "../../tools.h"
#include "generator/target.h"
#include "transform/intern/pool.h"
#include "transform/lir/module.h"
#include "tools.h"

namespace ryn::generator::x64 {
namespace {

namespace lir = transform::lir;
namespace intern = transform::intern;

using testing::Has;

std::string Need(const char* tool) {
  std::string path = testtools::Find(tool);
  EXPECT_FALSE(path.empty()) << testtools::Missing(tool);
  return path;
}

struct Program {
  intern::Pool pool;
  lir::Arena arena;
  lir::Fn main;
  lir::Module module;

  template <typename T>
  T* node(intern::Index type) {
    return arena.New<T>({type, 0});
  }
  lir::Node* constant(intern::Index type, const char* lit) {
    auto* c = node<lir::Const>(type);
    c->Value = pool.Intern(intern::IntValue{type, lit});
    return c;
  }
  lir::Node* get(intern::Index type, lir::SlotID slot) {
    auto* g = node<lir::Get>(type);
    g->Slot = slot;
    return g;
  }
  lir::Node* bin(intern::Index type, lir::OpKind op, lir::Node* l, lir::Node* r) {
    auto* b = node<lir::BinOp>(type);
    b->Op = op;
    b->L = l;
    b->R = r;
    return b;
  }
  lir::Node* set(lir::SlotID slot, lir::Node* value) {
    auto* s = node<lir::Set>(0);
    s->Slot = slot;
    s->Value = value;
    return s;
  }

  // fn main() !u8 { mut sum u8 = 0; mut i i32 = 0
  //   while i < 10 { sum += 30; i += 1 }   // 300 wraps to 44
  //   return Ok(sum) }
  Program() {
    intern::Index u8 = pool.Intern(intern::PrimitiveType{intern::PrimKind::U8, ""});
    intern::Index i32 = pool.Intern(intern::PrimitiveType{intern::PrimKind::I32, ""});
    intern::Index boolean = pool.Intern(intern::PrimitiveType{intern::PrimKind::Bool, ""});
    intern::Index error = pool.Intern(intern::PrimitiveType{intern::PrimKind::Error, ""});
    intern::EnumType result;
    result.Origin.Mode = intern::OriginMode::Instance;
    result.Variants = {{"Ok", {u8}}, {"Err", {error}}};
    intern::Index resultType = pool.Intern(result);

    main.Name = "main";
    main.Result = resultType;
    main.Slots = {{"sum", u8}, {"i", i32}};
    auto* body = node<lir::Block>(0);
    body->Stmts.push_back(set(0, constant(u8, "0")));
    body->Stmts.push_back(set(1, constant(i32, "0")));
    auto* exit = node<lir::Block>(0);
    exit->Label = 1;
    auto* loop = node<lir::Loop>(0);
    loop->Label = 2;
    auto* step = node<lir::Block>(0);
    auto* done = node<lir::BrIf>(0);
    done->Cond = bin(boolean, lir::OpKind::Ge, get(i32, 1), constant(i32, "10"));
    done->Label = 1;
    auto* again = node<lir::Br>(0);
    again->Label = 2;
    step->Stmts = {done, set(0, bin(u8, lir::OpKind::Add, get(u8, 0), constant(u8, "30"))),
                   set(1, bin(i32, lir::OpKind::Add, get(i32, 1), constant(i32, "1"))), again};
    loop->Body = step;
    exit->Stmts.push_back(loop);
    body->Stmts.push_back(exit);
    auto* ok = node<lir::MakeVariant>(resultType);
    ok->TagIdx = 0;
    ok->Payload = {get(u8, 0)};
    auto* ret = node<lir::Return>(0);
    ret->Value = ok;
    body->Stmts.push_back(ret);
    main.Body = body;

    module.Pool = &pool;
    module.Functions.push_back({.Id = 0, .Name = "main", .Body = &main});
  }
};

class JudgeTest : public testing::ScratchTest {};

TEST_F(JudgeTest, OutsideToolsAcceptTheObjectAndTheExecutable) {
  Program p;
  std::string before = lir::PrintFn(p.main);
  CodegenResult object = x64::kTarget.Compile(p.module, {});
  ASSERT_TRUE(object.ok()) << object.Err.Text();
  CodegenResult again = x64::kTarget.Compile(p.module, {});
  EXPECT_EQ(object.Output, again.Output) << "two builds differ";
  CodegenResult listing = x64::kTarget.Listing(p.module, {});
  ASSERT_TRUE(listing.ok()) << listing.Err.Text();
  // The back end reads the module and leaves it as it was.
  EXPECT_EQ(lir::PrintFn(p.main), before);

  std::string obj = Path("m.o");
  testing::WriteBytes(obj, std::vector<uint8_t>(object.Output.begin(), object.Output.end()));

  std::string objdump = Need("objdump");
  bool ok = false;
  std::string dis = testing::Run({objdump, "-d", "-r", "-M", "intel", obj}, &ok);
  ASSERT_TRUE(ok) << dis;
  EXPECT_FALSE(Has(dis, "(bad)")) << dis;
  std::istringstream lines(dis);
  int instructions = 0;
  for (std::string line; std::getline(lines, line);) {
    if (Has(line, "R_X86_64_")) {
      EXPECT_TRUE(Has(line, "R_X86_64_PC32") || Has(line, "R_X86_64_PLT32")) << line;
    } else if (line.size() > 2 && line[0] == ' ' && Has(line, ":\t")) {
      instructions++;
    }
  }
  // Every listed instruction is one decoded instruction.
  int listed = 0;
  std::istringstream text(listing.Output);
  for (std::string line; std::getline(text, line);) {
    if (line.rfind("    ", 0) == 0) listed++;
  }
  EXPECT_EQ(instructions, listed) << dis << listing.Output;

  std::string readelf = Need("readelf");
  std::string elf = testing::Run({readelf, "-a", "-W", obj}, &ok);
  ASSERT_TRUE(ok) << elf;
  EXPECT_TRUE(Has(elf, "] .note.GNU-stack ")) << elf;
  std::istringstream symbols(elf);
  for (std::string line; std::getline(symbols, line);) {
    if (Has(line, " GLOBAL ") && !Has(line, " UND ")) {
      EXPECT_TRUE(Has(line, " main")) << line;
    }
  }

  std::string cc = Need("cc");
  ASSERT_FALSE(cc.empty());
  for (bool lld : {false, true}) {
    std::string exe = Path(lld ? "m-lld" : "m-cc");
    std::vector<std::string> argv = {cc, obj, "-o", exe};
    if (lld) argv.insert(argv.end(), {"-fuse-ld=lld", "-Wl,-z,text", "-Wl,--fatal-warnings"});
    std::string out = testing::Run(argv, &ok);
    ASSERT_TRUE(ok) << out;
    std::string segments = testing::Run({readelf, "-lW", exe}, &ok);
    ASSERT_TRUE(ok) << segments;
    EXPECT_FALSE(Has(segments, "TEXTREL")) << segments;
    std::istringstream rows(segments);
    for (std::string row; std::getline(rows, row);) {
      if (Has(row, "GNU_STACK")) {
        EXPECT_TRUE(Has(row, " RW ")) << row;
      }
    }
    EXPECT_EQ(testing::Run({exe}), "exit status 44\n");  // 300 wraps to 44 in a u8
  }
}

// Release mode (without register placement, so that the loop's slots stay
// in the frame): objdump decodes the object, the prefetches stand where the
// pass puts them (in front of a load from the frame, with a later offset of
// that group among the loads before the next barrier), and the executable
// still exits with the payload.
TEST_F(JudgeTest, ReleaseObjectsShowTheirPrefetches) {
  Program p;
  CodegenOptions options;
  options.Mode = kRelease;
  options.Passes = *ParsePasses(kRelease, "-regplace");
  CodegenResult object = x64::kTarget.Compile(p.module, options);
  ASSERT_TRUE(object.ok()) << object.Err.Text();
  // The passes use base instructions only: the CPU extensions change no byte.
  for (const char* extensions : {"-avx2,-avx,-popcnt", "+bmi2,+avx512f"}) {
    CodegenOptions other = options;
    other.Extensions = *ParseExtensions(extensions);
    EXPECT_EQ(x64::kTarget.Compile(p.module, other).Output, object.Output) << extensions;
  }
  std::string obj = Path("m.o");
  testing::WriteBytes(obj, std::vector<uint8_t>(object.Output.begin(), object.Output.end()));
  bool ok = false;
  std::string dis = testing::Run({Need("objdump"), "-d", "--no-show-raw-insn", "-M", "intel", obj}, &ok);
  ASSERT_TRUE(ok) << dis;
  EXPECT_FALSE(Has(dis, "(bad)")) << dis;
  std::vector<std::string> text;
  std::istringstream lines(dis);
  for (std::string line; std::getline(lines, line);) {
    if (line.size() > 2 && line[0] == ' ' && Has(line, ":\t")) text.push_back(line.substr(line.find(":\t") + 2));
  }
  int prefetches = 0;
  for (size_t i = 0; i < text.size(); i++) {
    if (!Has(text[i], "prefetcht0")) continue;
    prefetches++;
    ASSERT_LT(i + 1, text.size());
    EXPECT_TRUE(Has(text[i + 1], "mov") && Has(text[i + 1], "[rbp-")) << text[i] << " / " << text[i + 1];
    std::string top = text[i].substr(text[i].find("[rbp-"));
    bool reached = false;
    for (size_t j = i + 1; j < text.size() && j <= i + 13 && !reached; j++) reached = Has(text[j], top);
    EXPECT_TRUE(reached) << text[i] << "\n" << dis;
  }
  EXPECT_GT(prefetches, 0) << dis;
  std::string exe = Path("m");
  std::string out = testing::Run({Need("cc"), obj, "-o", exe}, &ok);
  ASSERT_TRUE(ok) << out;
  EXPECT_EQ(testing::Run({exe}), "exit status 44\n");
}

}  // namespace
}  // namespace ryn::generator::x64
