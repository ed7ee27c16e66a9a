// Static slots of top-level values: their placement, the bytes of their
// initial values, reads, writes and addresses, from hand-built LIR.
#include <gtest/gtest.h>

#include "harness.h"

namespace ryn::generator::wasm {
namespace {

using testing::Builder;
using testing::Check;
using testing::Index;
using testing::PrimKind;
namespace intern = transform::intern;
namespace lir = transform::lir;

lir::Node* globalGet(Builder& b, Index type, std::string name) {
  auto* g = b.arena.New<lir::GlobalGet>({type, 0});
  g->Name = std::move(name);
  return g;
}

lir::Node* globalSet(Builder& b, std::string name, lir::Node* value) {
  auto* g = b.arena.New<lir::GlobalSet>({b.Unit(), 0});
  g->Name = std::move(name);
  g->Value = value;
  return g;
}

Index intValue(Builder& b, Index type, std::string lit) {
  return b.pool.Intern(intern::IntValue{type, std::move(lit)});
}

using Global = transform::lir::Global;

Global global(std::string name, Index type, Index value, token::Span span = {}) {
  Global g;
  g.Name = std::move(name);
  g.Type = type;
  g.Value = value;
  g.Span = span;
  return g;
}

const DataSegment* segmentNoted(const Tree& tree, const std::string& note) {
  for (const DataSegment& d : tree.Data) {
    if (d.Note == note) return &d;
  }
  return nullptr;
}

// Two globals named alike in two files have two slots: incrementing one
// leaves the other alone. A zero value needs no data segment; others are
// written in their width.
TEST(GlobalsTest, SlotsAreKeptApartAndFilledAtBuildTime) {
  Builder b;
  Index i32 = b.Prim(PrimKind::I32), i64 = b.Prim(PrimKind::I64), u64 = b.Prim(PrimKind::U64);
  Index f64 = b.Prim(PrimKind::F64);
  auto bump = [&](const std::string& name) {
    return globalSet(b, name, b.Bin(lir::OpKind::Add, i32, globalGet(b, i32, name), b.Int(i32, "1")));
  };
  // count = 0 -> 3 after three bumps; count$9 = 7 -> 8; wide, ones and
  // half (an integer written as a float) read back.
  b.Fn("main", {}, 0, i32,
       {bump("count"), bump("count"), bump("count$9"), bump("count"),
        b.Ret(b.Bin(lir::OpKind::Add, i32,
                    b.Bin(lir::OpKind::Add, i32, globalGet(b, i32, "count"), globalGet(b, i32, "count$9")),
                    b.Cast(i32, b.Bin(lir::OpKind::Add, i64,
                                      b.Bin(lir::OpKind::Add, i64, globalGet(b, i64, "wide"),
                                            b.Cast(i64, b.Bin(lir::OpKind::Div, f64, globalGet(b, f64, "half"),
                                                              b.Float(f64, "2.0")))),
                                      b.Cast(i64, b.Bin(lir::OpKind::Eq, b.Prim(PrimKind::Bool),
                                                        globalGet(b, u64, "ones"),
                                                        b.Int(u64, "0xFFFF_FFFF_FFFF_FFFF")))))))});
  Program p = b.Prog();
  p.Globals = {global("count", i32, intValue(b, i32, "0")), global("count$9", i32, intValue(b, i32, "7")),
               global("wide", i64, intValue(b, i64, "7")),
               global("ones", u64, intValue(b, u64, "0xFFFF_FFFF_FFFF_FFFF")),
               global("half", f64, intValue(b, i32, "20")), global("unused", i32, intValue(b, i32, "5"))};
  Check(p, {3 + 8 + 7 + 10 + 1, ""});
  Generated g = Generate(p);
  // Only the second count, which starts at 7, has bytes to write.
  ASSERT_NE(segmentNoted(g.Module, "global count"), nullptr);
  EXPECT_EQ(segmentNoted(g.Module, "global count")->Bytes, std::string("\x07\0\0\0", 4));
  EXPECT_EQ(segmentNoted(g.Module, "global wide")->Bytes, std::string("\x07\0\0\0\0\0\0\0", 8));
  EXPECT_EQ(segmentNoted(g.Module, "global ones")->Bytes, std::string(8, '\xFF'));
  EXPECT_EQ(segmentNoted(g.Module, "global unused"), nullptr);  // no function uses it
}

// A struct holding a string is stored by value: the string's bytes go to
// static data and the slot holds {address, length}; a fixed array is
// written element by element; the address of a global reaches its slot.
TEST(GlobalsTest, AggregatesStringsArraysAndAddresses) {
  Builder b;
  Index i32 = b.Prim(PrimKind::I32), u8 = b.Prim(PrimKind::U8), str = b.Str();
  intern::StructType cfgType;
  cfgType.Origin.Mode = intern::OriginMode::Structural;
  cfgType.Fields = {{"flag", false, u8}, {"name", false, str}, {"n", false, i32}};
  Index cfg = b.pool.Intern(cfgType);
  Index arr = b.pool.Intern(intern::ArrayType{4, u8, nullptr});
  Index pi32 = b.pool.Intern(intern::PointerType{i32, false});
  Index pu8 = b.pool.Intern(intern::PointerType{u8, false});
  auto field = [&](Index type, lir::Node* subject, int64_t index) {
    auto* f = b.arena.New<lir::FieldGet>({type, 0});
    f->Subject = subject;
    f->Field = index;
    return f;
  };
  auto load = [&](Index type, lir::Node* ptr) {
    auto* l = b.arena.New<lir::Load>({type, 0});
    l->Ptr = ptr;
    return l;
  };
  auto at = [&](lir::Node* ptr, int64_t k) {
    auto* a = b.arena.New<lir::PtrAdd>({pu8, 0});
    a->Ptr = ptr;
    a->Delta = b.Int(i32, std::to_string(k));
    a->Elem = u8;
    return a;
  };
  auto* addr = b.arena.New<lir::AddrOf>({pi32, 0});
  addr->Place = globalGet(b, i32, "x");
  auto* store = b.arena.New<lir::Store>({b.Unit(), 0});
  store->Ptr = b.Get(pi32, 0);
  store->Value = b.Int(i32, "40");
  // name.len (5) + name[4] ('y' = 121) + n (3) + arr[3] (9) + x through its address (40)
  b.Fn("main", {{"p", pi32}}, 0, i32,
       {b.Let(0, addr), store,
        b.Ret(b.Bin(lir::OpKind::Add, i32,
                    b.Bin(lir::OpKind::Add, i32, field(i32, field(str, globalGet(b, cfg, "cfg"), 1), 1),
                          b.Cast(i32, load(u8, at(field(pu8, field(str, globalGet(b, cfg, "cfg"), 1), 0), 4)))),
                    b.Bin(lir::OpKind::Add, i32, field(i32, globalGet(b, cfg, "cfg"), 2),
                          b.Bin(lir::OpKind::Add, i32, b.Cast(i32, load(u8, at(globalGet(b, arr, "arr"), 3))),
                                globalGet(b, i32, "x")))))});
  Program p = b.Prog();
  Index cfgValue = b.pool.Intern(intern::StructValue{
      cfg, b.pool.SeqIntern({b.pool.Intern(intern::BoolValue{true}),
                             b.pool.Intern(intern::StringValue{"hurry"}), intValue(b, i32, "3")})});
  Index arrValue = b.pool.Intern(intern::SeqValue{b.pool.SeqIntern(
      {intValue(b, u8, "6"), intValue(b, u8, "7"), intValue(b, u8, "8"), intValue(b, u8, "9")})});
  p.Globals = {global("cfg", cfg, cfgValue), global("arr", arr, arrValue),
               global("x", i32, intValue(b, i32, "1"))};
  Check(p, {5 + 121 + 3 + 9 + 40, ""});
  // {flag u8, name at 4, n at 12}
  Generated g = Generate(p);
  const DataSegment* bytes = segmentNoted(g.Module, "global cfg");
  ASSERT_NE(bytes, nullptr);
  EXPECT_EQ(bytes->Bytes.substr(0, 4), std::string("\x01\0\0\0", 4));
  EXPECT_EQ(bytes->Bytes.substr(8, 8), std::string("\x05\0\0\0\x03\0\0\0", 8));
}

// A value the slot cannot hold at build time is reported where it is
// written, for `con` and `mut` alike, instead of being read as zero.
TEST(GlobalsTest, UnencodableInitializersAreReported) {
  Builder b;
  Index i32 = b.Prim(PrimKind::I32);
  intern::EnumType twoType;
  twoType.Origin.Mode = intern::OriginMode::Structural;
  twoType.Variants = {{"None", {}}, {"Both", {i32, i32}}};
  Index two = b.pool.Intern(twoType);
  b.Fn("main", {}, 0, i32, {globalGet(b, two, "pair"), b.Ret(globalGet(b, i32, "ok"))});
  Program p = b.Prog();
  Index both = b.pool.Intern(intern::EnumValue{two, 1, b.pool.SeqIntern({intValue(b, i32, "1"), intValue(b, i32, "2")})});
  p.Globals = {global("ok", i32, intValue(b, i32, "1")), global("pair$3", two, both, {4, 9}),
               global("pair", two, both, {20, 30})};
  Generated g = Generate(p);
  ASSERT_EQ(g.Failures.size(), 1u);
  EXPECT_EQ(g.Failures[0].Func, "pair");
  EXPECT_EQ(g.Failures[0].Span.Start, 20u);
  EXPECT_EQ(g.Failures[0].Message,
            "top-level initializer of \"pair\" cannot be encoded into its static global slot");
}

// A slot's zero bytes are never materialised: a gigabyte array whose
// literal fills three elements costs one page of data, and one that is all
// zero none. Slots past the address space are refused, not wrapped around
// onto the slots before them.
TEST(GlobalsTest, LargeSlotsWriteOnlyFilledPagesAndMustFitTheAddressSpace) {
  Builder b;
  Index i32 = b.Prim(PrimKind::I32), u8 = b.Prim(PrimKind::U8), i64 = b.Prim(PrimKind::I64);
  Index gig = b.pool.Intern(intern::ArrayType{1'000'000'000, u8, nullptr});
  Index twoGig = b.pool.Intern(intern::ArrayType{2'000'000'000, u8, nullptr});
  Index wide = b.pool.Intern(intern::ArrayType{600'000'000, i64, nullptr});
  Index three = b.pool.Intern(intern::SeqValue{
      b.pool.SeqIntern({intValue(b, u8, "1"), intValue(b, u8, "2"), intValue(b, u8, "3")})});
  Index none = b.pool.Intern(intern::SeqValue{b.pool.SeqIntern({})});
  {
    b.Fn("main", {}, 0, i32, {globalGet(b, gig, "filled"), globalGet(b, gig, "zero"), b.Ret(b.Int(i32, "0"))});
    Program p = b.Prog();
    p.Globals = {global("filled", gig, three), global("zero", gig, none)};
    Generated g = Generate(p);
    EXPECT_TRUE(g.Failures.empty());
    uint64_t total = 0;
    for (const DataSegment& d : g.Module.Data) total += d.Bytes.size();
    EXPECT_LE(total, 2 * 4096u);
    const DataSegment* filled = segmentNoted(g.Module, "global filled");
    ASSERT_NE(filled, nullptr);
    EXPECT_EQ(filled->Bytes.substr(0, 4), std::string("\x01\x02\x03\0", 4));
    EXPECT_EQ(segmentNoted(g.Module, "global zero"), nullptr);
  }
  Builder c;
  i32 = c.Prim(PrimKind::I32);
  u8 = c.Prim(PrimKind::U8);
  i64 = c.Prim(PrimKind::I64);
  twoGig = c.pool.Intern(intern::ArrayType{2'000'000'000, u8, nullptr});
  wide = c.pool.Intern(intern::ArrayType{600'000'000, i64, nullptr});
  none = c.pool.Intern(intern::SeqValue{c.pool.SeqIntern({})});
  c.Fn("main", {}, 0, i32,
       {globalGet(c, twoGig, "a"), globalGet(c, twoGig, "b"), globalGet(c, twoGig, "c"), globalGet(c, wide, "w"),
        c.Ret(c.Int(i32, "0"))});
  Program p = c.Prog();
  p.Globals = {global("a", twoGig, none), global("b", twoGig, none), global("c", twoGig, none),
               global("w", wide, none)};
  Generated g = Generate(p);
  std::vector<std::string> refused;
  for (const LowerFailure& f : g.Failures) {
    if (f.Message.starts_with("top-level value")) refused.push_back(f.Func);
  }
  EXPECT_EQ(refused, (std::vector<std::string>{"c", "w"}));
}

}  // namespace
}  // namespace ryn::generator::wasm
