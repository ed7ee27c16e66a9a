// What the x86-64 object assembly asks for while it packs a module, counted:
// every allocation through operator new is added up. Each function's code
// joins the module's text as soon as it is encoded, and that text becomes
// the object's text section as it is: packing allocates the file image and
// the tables, not more copies of the code, which a large program has tens of
// megabytes of, each in memory new to the process.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "../../counted_new.h"
#include "generator/x64/abi.h"
#include "generator/x64/encode.h"
#include "generator/x64/object.h"
#include "generator/x64/ranges.h"
#include "generator/x64/region.h"
#include "transform/intern/pool.h"
#include "transform/lir/lir.h"

namespace ryn::generator::x64 {
namespace {

using K = MachOpKind;

// `functions` functions of `moves` moves each, each calling the one
// before, finished and encoded in the object's order, into the text or
// each kept apart.
ModuleLowering Finished(int functions, int moves, bool intoText) {
  ModuleLowering lowering;
  lowering.Strs = std::make_shared<StringPool>();
  for (int n = 0; n < functions; n++) {
    std::string name = n == 0 ? "main" : "step" + std::to_string(n);
    std::vector<MachInst> list;
    for (int k = 0; k < moves; k++) {
      list.push_back({.Kind = K::Mov, .DstReg = RAX, .HasImm = true, .Imm = 0x12345678 + k, .Width = 8});
    }
    if (n > 0) list.push_back({.Kind = K::Call, .Sym = n == 1 ? "main" : "step" + std::to_string(n - 1)});
    list.push_back({.Kind = K::Ret});
    auto encoded = EncodeMach(list);
    EXPECT_TRUE(encoded.ok());
    lowering.Names.push_back(name);
    if (intoText) {
      lowering.AppendText(name, std::move(*encoded));
    } else {
      lowering.Encoded.emplace(name, std::move(encoded));
    }
  }
  return lowering;
}

TEST(X64Memory, PackingAllocatesTheImageNotCopiesOfTheCode) {
  ModuleLowering lowering = Finished(2000, 60, true);
  size_t code = lowering.Text.size();
  size_t before = ryn::counted::AllocatedBytes();
  auto object = PackObject(nullptr, &lowering);
  size_t allocated = ryn::counted::AllocatedBytes() - before;
  ASSERT_TRUE(object.ok()) << object.error().Text();
  EXPECT_GT(code, object->size() / 2);
  // The image and its tables; a copy of the code on the way would add
  // three quarters of the object again.
  EXPECT_LE(allocated, 2 * object->size()) << "allocated " << allocated << " for an object of " << object->size();
}

// The region tree and the locality facts of a function of many statements:
// the roots are held in one list, and the slots of every statement are
// gathered into one list, not an allocation each, so the work of the
// allocator does not grow with the statements.
TEST(X64Memory, RegionsAndLocalityAllocateByTheFunctionNotByTheStatement) {
  namespace lir = transform::lir;
  constexpr int kStatements = 2000;
  lir::Arena arena;
  lir::Fn fn;
  fn.Slots.resize(8, {"", 0});
  auto* body = arena.New<lir::Block>();
  for (int k = 0; k < kStatements; k++) {
    auto* get = arena.New<lir::Get>();
    get->Slot = (k + 1) % 8;
    auto* set = arena.New<lir::Set>();
    set->Slot = k % 8;
    set->Value = get;
    body->Stmts.push_back(set);
  }
  fn.Body = body;
  size_t before = ryn::counted::Allocations();
  MetaIR meta = BuildMetaFromLIR(&fn);
  LocalityFacts facts = AnalyzeLocality(nullptr, meta);
  size_t made = ryn::counted::Allocations() - before;
  EXPECT_EQ(meta.Insts.size(), static_cast<size_t>(kStatements));
  EXPECT_EQ(facts.PlaceOrder.size(), 8u);
  EXPECT_LE(made, 200u) << made << " allocations for " << kStatements << " statements";
}

// A value that travels in registers is classified without an allocation:
// selection asks for the classes of a slot's type again and again.
TEST(X64Memory, ClassifyingARegisterValueAllocatesNothing) {
  transform::intern::Pool pool;
  transform::intern::Index i64 = pool.Intern(transform::intern::PrimitiveType{transform::intern::PrimKind::I64, ""});
  Classify(&pool, i64);  // the pool's layout memo fills on the first question
  size_t before = ryn::counted::Allocations();
  auto c = Classify(&pool, i64);
  EXPECT_EQ(ryn::counted::Allocations(), before);
  EXPECT_EQ(c.Travel, TravelClass::TravelInteger);
  EXPECT_EQ(c.Eightbytes.size(), 1u);
}

// The ranges of a function's integers, over many blocks that each start
// from a copy of the ranges known outside them: a copy of a few ranges is
// held in place, not allocated.
TEST(X64Memory, RangesOfNestedBlocksAllocateNothingEach) {
  namespace lir = transform::lir;
  namespace intern = transform::intern;
  constexpr int kBlocks = 2000;
  intern::Pool pool;
  intern::Index i32 = pool.Intern(intern::PrimitiveType{intern::PrimKind::I32, ""});
  lir::Arena arena;
  lir::Fn fn;
  fn.Slots = {{"k", i32}};
  auto* one = arena.New<lir::Const>({i32});
  one->Value = pool.Intern(intern::IntValue{i32, "1"});
  auto* let = arena.New<lir::Let>();
  let->Slot = 0;
  let->Init = one;
  auto* body = arena.New<lir::Block>();
  body->Stmts.push_back(let);
  for (int k = 0; k < kBlocks; k++) body->Stmts.push_back(arena.New<lir::Block>());
  fn.Body = body;
  ExactArithmetic(pool, fn);  // the pool's memos fill on the first walk
  size_t before = ryn::counted::Allocations();
  ExactArithmetic(pool, fn);
  size_t made = ryn::counted::Allocations() - before;
  EXPECT_LE(made, 100u) << made << " allocations for " << kBlocks << " blocks";
}

}  // namespace
}  // namespace ryn::generator::x64
