// Aggregates, addresses and memory in generated modules, from hand-built
// LIR, each module judged by the five checks of the harness.
#include <gtest/gtest.h>

#include <functional>

#include "harness.h"

namespace ryn::generator::wasm {
namespace {

using testing::Builder;
using testing::Check;
using testing::Index;
using testing::PrimKind;
namespace intern = transform::intern;
namespace lir = transform::lir;

// The nodes of this stage, built over the harness's builder.
struct Mem {
  Builder& b;

  Index Struct(std::vector<std::pair<std::string, Index>> fields) {
    intern::StructType s;
    s.Origin.Mode = intern::OriginMode::Structural;  // told apart by their fields
    for (auto& [name, type] : fields) s.Fields.push_back({name, false, type});
    return b.pool.Intern(s);
  }
  Index Ptr(Index elem) { return b.pool.Intern(intern::PointerType{elem, false}); }
  lir::Node* Make(Index type, std::vector<lir::Node*> fields) {
    auto* n = b.arena.New<lir::MakeStruct>({type, 0});
    n->Fields = std::move(fields);
    return n;
  }
  lir::Node* Array(Index type, std::vector<lir::Node*> elems) {
    auto* n = b.arena.New<lir::MakeArray>({type, 0});
    n->Elems = std::move(elems);
    return n;
  }
  lir::Node* Field(Index type, lir::Node* subject, int64_t field) {
    auto* n = b.arena.New<lir::FieldGet>({type, 0});
    n->Subject = subject;
    n->Field = field;
    return n;
  }
  lir::Node* SetField(lir::Node* subject, int64_t field, lir::Node* value) {
    auto* n = b.arena.New<lir::FieldSet>({b.Unit(), 0});
    n->Subject = subject;
    n->Field = field;
    n->Value = value;
    return n;
  }
  lir::Node* Addr(Index type, lir::Node* place) {
    auto* n = b.arena.New<lir::AddrOf>({type, 0});
    n->Place = place;
    return n;
  }
  lir::Node* Load(Index type, lir::Node* ptr) {
    auto* n = b.arena.New<lir::Load>({type, 0});
    n->Ptr = ptr;
    return n;
  }
  lir::Node* Store(lir::Node* ptr, lir::Node* value) {
    auto* n = b.arena.New<lir::Store>({b.Unit(), 0});
    n->Ptr = ptr;
    n->Value = value;
    return n;
  }
  lir::Node* Add(Index ptrType, lir::Node* ptr, lir::Node* delta, Index elem) {
    auto* n = b.arena.New<lir::PtrAdd>({ptrType, 0});
    n->Ptr = ptr;
    n->Delta = delta;
    n->Elem = elem;
    return n;
  }
  lir::Node* Copy(Index type, lir::Node* from, std::vector<lir::FieldPair> pairs) {
    auto* n = b.arena.New<lir::StructCopy>({type, 0});
    n->From = from;
    n->FieldMap = std::move(pairs);
    return n;
  }
  lir::Node* Sum(Index type, std::vector<lir::Node*> terms) {
    lir::Node* out = terms[0];
    for (size_t i = 1; i < terms.size(); i++) out = b.Bin(lir::OpKind::Add, type, out, terms[i]);
    return out;
  }
};

// A struct {a: i8, b: i16} written through FieldSet reads back sign-extended.
TEST(MemoryTest, NarrowFieldsReadBackSigned) {
  Builder b;
  Mem m{b};
  Index i8 = b.Prim(PrimKind::I8), i16 = b.Prim(PrimKind::I16), i32 = b.Prim(PrimKind::I32);
  Index s = m.Struct({{"a", i8}, {"b", i16}});
  // (a * 10 + b) == -12 gives 1
  b.Fn("main", {{"s", s}}, 0, i32,
       {b.Let(0, m.Make(s, {b.Int(i8, "0"), b.Int(i16, "0")})),
        m.SetField(b.Get(s, 0), 0, b.Int(i8, "-1")), m.SetField(b.Get(s, 0), 1, b.Int(i16, "-2")),
        b.Ret(b.Cast(i32, b.Bin(lir::OpKind::Eq, b.Prim(PrimKind::Bool),
                                b.Bin(lir::OpKind::Add, i32,
                                      b.Bin(lir::OpKind::Mul, i32, b.Cast(i32, m.Field(i8, b.Get(s, 0), 0)),
                                            b.Int(i32, "10")),
                                      b.Cast(i32, m.Field(i16, b.Get(s, 0), 1))),
                                b.Int(i32, "-12"))))});
  Check(b.Prog(), {1, ""});
}

// A struct returned by value from a recursive function survives another
// call: each call writes into its caller's block, never its own frame.
TEST(MemoryTest, StructReturnedFromRecursionSurvivesLaterCalls) {
  Builder b;
  Mem m{b};
  Index i32 = b.Prim(PrimKind::I32);
  Index pair = m.Struct({{"n", i32}, {"sum", i32}});
  // fn build(n) Pair { if n == 0 { return Pair{0, 0} } p = build(n - 1); return Pair{n, p.sum + n} }
  b.Fn("build", {{"n", i32}, {"p", pair}}, 1, pair,
       {b.If(0, b.Bin(lir::OpKind::Eq, b.Prim(PrimKind::Bool), b.Get(i32, 0), b.Int(i32, "0")),
             b.Ret(m.Make(pair, {b.Int(i32, "0"), b.Int(i32, "0")})), nullptr),
        b.Let(1, b.Call(pair, "build", {b.Bin(lir::OpKind::Sub, i32, b.Get(i32, 0), b.Int(i32, "1"))})),
        b.Ret(m.Make(pair, {b.Get(i32, 0), b.Bin(lir::OpKind::Add, i32, m.Field(i32, b.Get(pair, 1), 1),
                                                  b.Get(i32, 0))}))});
  b.Fn("noise", {{"big", m.Struct({{"a", i32}, {"b", i32}, {"c", i32}, {"d", i32}})}}, 0, i32,
       {b.Let(0, m.Make(m.Struct({{"a", i32}, {"b", i32}, {"c", i32}, {"d", i32}}),
                        {b.Int(i32, "9"), b.Int(i32, "9"), b.Int(i32, "9"), b.Int(i32, "9")})),
        b.Ret(b.Int(i32, "0"))});
  // main: r = build(10); noise(); return r.sum (55) + r.n (10)
  b.Fn("main", {{"r", pair}}, 0, i32,
       {b.Let(0, b.Call(pair, "build", {b.Int(i32, "10")})), b.Call(i32, "noise", {}),
        b.Ret(m.Sum(i32, {m.Field(i32, b.Get(pair, 0), 1), m.Field(i32, b.Get(pair, 0), 0)}))});
  Check(b.Prog(), {65, ""});
}

// Taking the address of a scalar parameter or local moves it into a frame
// cell: reads through the pointer see the value, stores through it are
// seen by later reads of the slot.
TEST(MemoryTest, AddressOfScalarSlots) {
  Builder b;
  Mem m{b};
  Index i32 = b.Prim(PrimKind::I32), i64 = b.Prim(PrimKind::I64);
  Index pi32 = m.Ptr(i32), pi64 = m.Ptr(i64);
  // fn viaParam(p: i64) i64 { q = &p; return *q }
  b.Fn("viaParam", {{"p", i64}, {"q", pi64}}, 1, i64,
       {b.Let(1, m.Addr(pi64, b.Get(i64, 0))), b.Ret(m.Load(i64, b.Get(pi64, 1)))});
  // main: x = 1; p = &x; *p = 5; return x + viaParam(30)
  b.Fn("main", {{"x", i32}, {"p", pi32}}, 0, i32,
       {b.Let(0, b.Int(i32, "1")), b.Let(1, m.Addr(pi32, b.Get(i32, 0))),
        m.Store(b.Get(pi32, 1), b.Int(i32, "5")),
        b.Ret(b.Bin(lir::OpKind::Add, i32, b.Get(i32, 0),
                    b.Cast(i32, b.Call(i64, "viaParam", {b.Int(i64, "30")}))))});
  Check(b.Prog(), {35, ""});
}

// `mut p = P{x: 1}; con q = &p; p = mk(); q.x == p.x`: a new value is copied
// into the slot's block, so an address taken earlier sees it.
TEST(MemoryTest, AssignmentKeepsTheSlotsBlock) {
  Builder b;
  Mem m{b};
  Index i32 = b.Prim(PrimKind::I32);
  Index p = m.Struct({{"x", i32}, {"y", i32}});
  Index pp = m.Ptr(p);
  b.Fn("mk", {}, 0, p, {b.Ret(m.Make(p, {b.Int(i32, "7"), b.Int(i32, "8")}))});
  b.Fn("main", {{"p", p}, {"q", pp}}, 0, i32,
       {b.Let(0, m.Make(p, {b.Int(i32, "1"), b.Int(i32, "2")})), b.Let(1, m.Addr(pp, b.Get(p, 0))),
        b.Set(0, b.Call(p, "mk", {})),
        b.Ret(b.Bin(lir::OpKind::Add, i32, m.Field(i32, b.Get(pp, 1), 0),
                    m.Field(i32, m.Load(p, b.Get(pp, 1)), 1)))});
  Check(b.Prog(), {15, ""});
}

// Fixed arrays: elements by stride (1 for bytes), pointer arithmetic over
// them, zeros where no element is given, a nested struct copied in by value.
TEST(MemoryTest, ArraysAndPointerArithmetic) {
  Builder b;
  Mem m{b};
  Index i32 = b.Prim(PrimKind::I32), u8 = b.Prim(PrimKind::U8);
  Index arr = b.pool.Intern(intern::ArrayType{3, i32, nullptr});
  Index bytes = b.pool.Intern(intern::ArrayType{5, u8, nullptr});
  Index big = b.pool.Intern(intern::ArrayType{40, i32, nullptr});
  Index pi32 = m.Ptr(i32), pu8 = m.Ptr(u8);
  Index inner = m.Struct({{"a", u8}, {"b", i32}});
  Index outer = m.Struct({{"tag", u8}, {"in", inner}, {"t", arr}});
  b.Fn("main", {{"a", arr}, {"s", bytes}, {"z", big}, {"o", outer}}, 0, i32,
       {b.Let(0, m.Array(arr, {b.Int(i32, "10"), b.Int(i32, "20"), b.Int(i32, "30")})),
        b.Let(1, m.Array(bytes, {b.Int(u8, "1"), b.Int(u8, "2"), b.Int(u8, "3")})),
        b.Let(2, m.Array(big, {})),
        b.Let(3, m.Make(outer, {b.Int(u8, "4"), m.Make(inner, {b.Int(u8, "5"), b.Int(i32, "6")}),
                                b.Get(arr, 0)})),
        // a[2] + s[1] + s[4] + z[39] + o.in.b + o.t[1] = 30 + 2 + 0 + 0 + 6 + 20
        b.Ret(m.Sum(i32, {m.Load(i32, m.Add(pi32, b.Get(arr, 0), b.Int(i32, "2"), i32)),
                          b.Cast(i32, m.Load(u8, m.Add(pu8, b.Get(bytes, 1), b.Int(i32, "1"), u8))),
                          b.Cast(i32, m.Load(u8, m.Add(pu8, b.Get(bytes, 1), b.Int(i32, "4"), u8))),
                          m.Load(i32, m.Add(pi32, b.Get(big, 2), b.Int(i32, "39"), i32)),
                          m.Field(i32, m.Field(inner, b.Get(outer, 3), 1), 1),
                          m.Load(i32, m.Add(pi32, m.Field(arr, b.Get(outer, 3), 2),
                                            b.Int(b.Prim(PrimKind::I64), "1"), i32))}))});
  Check(b.Prog(), {58, ""});
}

// Tuples pack members without padding, array pointers are {address,
// length}, and a struct copy moves fields between two struct types.
TEST(MemoryTest, TuplesArrayPointersAndStructCopy) {
  Builder b;
  Mem m{b};
  Index i32 = b.Prim(PrimKind::I32), u8 = b.Prim(PrimKind::U8), i64 = b.Prim(PrimKind::I64);
  Index tup = b.pool.Intern(intern::TupleType{b.pool.SeqIntern({u8, i32})});
  Index from = m.Struct({{"a", i64}, {"b", u8}, {"c", tup}});
  Index to = m.Struct({{"c", tup}, {"a", i64}});
  b.Fn("main", {{"t", tup}, {"f", from}, {"g", to}}, 0, i32,
       {b.Let(0, m.Make(tup, {b.Int(u8, "3"), b.Int(i32, "40")})),
        b.Let(1, m.Make(from, {b.Int(i64, "100"), b.Int(u8, "1"), b.Get(tup, 0)})),
        b.Let(2, m.Copy(to, b.Get(from, 1), {{0, 2}, {1, 0}})),
        // g.a + g.c.1 + text.len ("hello") + t.0 = 100 + 40 + 5 + 3
        b.Ret(m.Sum(i32, {b.Cast(i32, m.Field(i64, b.Get(to, 2), 1)),
                          m.Field(i32, m.Field(tup, b.Get(to, 2), 0), 1),
                          m.Field(i32, b.Text("hello"), 1),
                          b.Cast(i32, m.Field(u8, b.Get(tup, 0), 0))}))});
  Check(b.Prog(), {148, ""});
}

// A union value widened into a union that holds its members at other
// positions keeps its member: the tag is renumbered once, never chained
// (0 -> 1 and 1 -> 2 would turn 0 into 2 if applied in turn), and the
// payload bytes follow.
TEST(MemoryTest, UnionWidening) {
  Builder b;
  Mem m{b};
  Index i32 = b.Prim(PrimKind::I32), i64 = b.Prim(PrimKind::I64), f64 = b.Prim(PrimKind::F64);
  Index narrow = b.pool.Intern(intern::UnionType{b.pool.SeqIntern({i32, i64})});
  Index wide = b.pool.Intern(intern::UnionType{b.pool.SeqIntern({f64, i32, i64})});
  auto wrap = [&](Index type, lir::Node* member, Index memberType) {
    auto* w = b.arena.New<lir::UnionWrap>({type, 0});
    w->Member = member;
    w->MemberType = memberType;
    return w;
  };
  auto tag = [&](lir::Node* subject) {
    auto* t = b.arena.New<lir::UnionTag>({i32, 0});
    t->Subject = subject;
    return t;
  };
  auto payload = [&](Index type, lir::Node* subject) {
    auto* p = b.arena.New<lir::UnionPayload>({type, 0});
    p->Subject = subject;
    return p;
  };
  // a = widen(i32 7): tag 1; c = widen(i64 40): tag 2, read back as i64.
  b.Fn("main", {{"a", wide}, {"c", wide}}, 0, i32,
       {b.Let(0, wrap(wide, wrap(narrow, b.Int(i32, "7"), i32), narrow)),
        b.Let(1, wrap(wide, wrap(narrow, b.Int(i64, "40"), i64), narrow)),
        b.Ret(m.Sum(i32, {b.Bin(lir::OpKind::Mul, i32, tag(b.Get(wide, 0)), b.Int(i32, "100")),
                          b.Bin(lir::OpKind::Mul, i32, tag(b.Get(wide, 1)), b.Int(i32, "10")),
                          payload(i32, b.Get(wide, 0)),
                          b.Cast(i32, payload(i64, b.Get(wide, 1)))}))});
  Check(b.Prog(), {100 + 20 + 7 + 40, ""});
}

// Calls of names no function has that are core machine operations: the
// memory's size and growth, and the argument region.
TEST(MemoryTest, CoreOperations) {
  Builder b;
  Mem m{b};
  Index i32 = b.Prim(PrimKind::I32);
  auto core = [&](const char* name, std::vector<lir::Node*> args) { return b.Call(i32, name, std::move(args)); };
  // grow(1) answers the old size, 2 pages; the size is 3 after it.
  b.Fn("main", {}, 0, i32,
       {b.Ret(m.Sum(i32, {b.Bin(lir::OpKind::Mul, i32, core("memory_grow", {b.Int(i32, "1")}), b.Int(i32, "10")),
                          core("memory_size", {}),
                          b.Bin(lir::OpKind::Div, i32, core("argv_capacity", {}), b.Int(i32, "16384")),
                          b.Cast(i32, b.Bin(lir::OpKind::Ne, b.Prim(PrimKind::Bool), core("argv_base", {}),
                                            b.Int(i32, "0")))}))});
  Check(b.Prog(), {25, ""});
}

// Nodes that do not fit their types fail their function with a message
// that names the fault.
TEST(MemoryTest, MismatchedNodesFailTheirFunction) {
  struct Row {
    const char* name;
    std::function<lir::Node*(Builder&, Mem&)> body;
    const char* want;
  };
  const Row rows[] = {
      {"field count",
       [](Builder& b, Mem& m) {
         Index i32 = b.Prim(PrimKind::I32);
         return m.Field(i32, m.Make(m.Struct({{"a", i32}, {"b", i32}}), {b.Int(i32, "1")}), 0);
       },
       "main: LIR-walker: make_struct has 1 fields, type struct { a: i32; b: i32 } has 2"},
      {"field of a scalar",
       [](Builder& b, Mem& m) {
         Index i32 = b.Prim(PrimKind::I32);
         return m.Field(i32, b.Int(i32, "1"), 0);
       },
       "main: LIR-walker: field_get 0 on non-aggregate i32"},
      {"address of a scalar value",
       [](Builder& b, Mem& m) {
         Index i32 = b.Prim(PrimKind::I32);
         return m.Load(i32, m.Addr(m.Ptr(i32), b.Int(i32, "1")));
       },
       "main: LIR-walker: address-of unsupported place Const"},
      {"size of an opaque C type",
       [](Builder& b, Mem&) {
         auto* size = b.arena.New<lir::SizeOf>({b.Prim(PrimKind::I32), 0});
         size->Of = b.pool.Intern(intern::PointerType{b.pool.Intern(intern::COpaqueType{"FILE"}), false});
         auto* inner = b.arena.New<lir::SizeOf>({b.Prim(PrimKind::I32), 0});
         inner->Of = b.pool.Intern(intern::COpaqueType{"FILE"});
         return b.Bin(lir::OpKind::Add, b.Prim(PrimKind::I32), size, inner);
       },
       "main: LIR-walker: sizeof c.FILE is or contains an opaque c_struct (no size)"},
      {"global without a slot",
       [](Builder& b, Mem&) {
         auto* g = b.arena.New<lir::GlobalGet>({b.Prim(PrimKind::I32), 0});
         g->Name = "nowhere";
         return g;
       },
       "main: LIR-walker: global_get \"nowhere\" has no slot"},
  };
  for (const Row& row : rows) {
    Builder b;
    Mem m{b};
    Index i32 = b.Prim(PrimKind::I32);
    b.Fn("main", {}, 0, i32, {b.Ret(row.body(b, m))});
    Generated g = Generate(b.Prog());
    ASSERT_EQ(g.Failures.size(), 1u) << row.name;
    EXPECT_EQ(g.Failures[0].Message, row.want) << row.name;
  }
}

}  // namespace
}  // namespace ryn::generator::wasm
