// The assignability relation as a table of type pairs: the named types come
// from a small program run through the solver, the rest are interned here.
#include "transform/solver/flow.h"

#include <filesystem>
#include <fstream>

#include "gtest/gtest.h"
#include "pipeline/phases.h"
#include "transform/fixture/fixture.h"
#include "transform/intern/format.h"
#include "transform/solver/analyzer.h"

namespace ryn::transform::solver {
namespace {

namespace fs = std::filesystem;
using intern::PrimKind;

// Each declaration feeds particular rows below. Twin has Point's fields in another order, and
// OnlyY has a subset of them. In1 and In2 have the same shape, so Pair1 and Pair2 make the solver
// compare that pair twice. Point has methods called area and name, but name takes an extra i32
// that Shape's does not, so the interface row passes on method names alone. Changing a field or
// signature here can flip a row without any edit to the tables.
constexpr std::string_view kProgram = R"(
struct Point { x: i32, y: i32 }
struct Twin { y: i32, x: i32 }
struct OnlyY { y: i32 }
struct Empty1 {}
struct Empty2 {}
struct In1 { v: i32 }
struct In2 { v: i32 }
struct Pair1 { a: In1, b: In1 }
struct Pair2 { a: In2, b: In2 }
struct Outer1 { p: Pair1 }
struct Outer2 { p: Pair2 }
interface Shape { fn area() i32, fn name() i32 }
fn (p: *con Point) area() i32 { return 1 }
fn (p: Point) name(extra: i32) i32 { return 2 }
fn (s: [*con]u8) len() iw { return 0 }
fn Box(known T: type) type { return struct { item: T } }
fn Crate(known T: type) type { return struct { item: T } }
fn f(known T: type, x: T, y: i32 = 0) T { return x }
con BoxI32 = Box(i32)
con CrateI32 = Crate(i32)
)";

// One compiled copy of kProgram, with helpers to look up or intern types. An Index has meaning
// only in the pool that made it, so each test builds its own Program and takes every type it
// compares from that one.
struct Program {
  fixture::Compilation comp;
  Analyzer* a = nullptr;

  // Static because it runs in the initializer of comp, before the object is complete. The stream
  // is a temporary that closes at the end of its statement, so the source is fully on disk before
  // the compilation is given the directory.
  static fs::path write() {
    fs::path dir = fixture::ScratchDir("solver_flow");
    std::ofstream(dir / "main.ryn", std::ios::binary | std::ios::trunc) << kProgram;
    return dir;
  }
  Program() : comp(write(), "main.ryn", true) {
    // Runs the phases in pipeline order and stops once the solver has run, since the tests need
    // its results and nothing later. A phase error is recorded as a test failure but does not end
    // the loop.
    for (const pipeline::Phase& phase : pipeline::All()) {
      support::Error err = phase.Pass->Run(*comp.ctx);
      EXPECT_FALSE(err) << phase.Name << ": " << err.Text();
      if (phase.Name == "solver") break;
    }
    // Borrowed from the context inside comp, so it must not be used after this Program is gone.
    a = comp.ctx->SolverHandle.get();
  }
  intern::Pool& pool() { return comp.ctx->Pool; }
  // Searches only the top-level declarations of the entry file, and the first match wins. Methods
  // are found by their bare name too, which is how the receiver test reaches len. An unknown name
  // records a failure and yields null.
  ast::ValueDecl* decl(std::string_view name) {
    for (ast::Decl* d : comp.ctx->Entry->Decls) {
      auto* v = ast::As<ast::ValueDecl>(d);
      if (v != nullptr && v->Name == name) return v;
    }
    ADD_FAILURE() << "no declaration " << name;
    return nullptr;
  }
  // The type a top-level declaration names.
  Index named(std::string_view name) {
    ast::ValueDecl* d = decl(name);
    std::optional<Index> v = d ? a->Value(d->Value) : std::nullopt;
    // Index 0 stands for an unresolved type, and the table below expects it to be assignable to
    // i32. The failure recorded here keeps a misspelled name from slipping through a row that
    // expects true.
    if (!v) {
      ADD_FAILURE() << "no type for " << name;
      return 0;
    }
    return *v;
  }
  Index ptr(Index elem, bool isConst) { return pool().Intern(intern::PointerType{elem, isConst}); }
  Index str(std::string s) { return pool().Intern(intern::StringValue{std::move(s)}); }
  // Interns the members in the order given, without going through Analyzer::unionOf, whose merging
  // is itself under test further down.
  Index unionOf(std::initializer_list<Index> members) {
    return pool().Intern(intern::UnionType{pool().SeqIntern(members)});
  }
  Index fnType(std::initializer_list<Index> params, Index ret) {
    return pool().Intern(intern::FnType{pool().SeqIntern(params), ret});
  }
  // An instance of the type function `callee` at the site of `like`.
  Index instance(std::string_view callee, Index like, std::initializer_list<Index> args) {
    // Starts from a copy of the type behind `like` and replaces only the callee and the arguments,
    // so the fields stay as they were. With box and {five} the result is Box(5) whose item is
    // still i32. `like` must be a struct type, or std::get throws.
    auto s = std::get<intern::StructType>(pool().Get(like));
    s.Origin.Callee = decl(callee);
    s.Origin.Args = pool().SeqIntern(args);
    return pool().Intern(s);
  }
};

TEST(Assignable, Table) {
  Program p;
  Analyzer& a = *p.a;
  Index i32 = a.prim(PrimKind::I32), i64 = a.prim(PrimKind::I64), u8 = a.prim(PrimKind::U8);
  Index boolT = a.prim(PrimKind::Bool), f64 = a.prim(PrimKind::F64), any = a.prim(PrimKind::Any);
  Index voidT = a.prim(PrimKind::Void);
  // The same primitive kinds as i32 and void, but carrying a C name. The rows expect int and i32
  // to convert both ways, while the two void entries do not convert.
  Index cInt = p.pool().Intern(intern::PrimitiveType{PrimKind::I32, "int"});
  Index cVoid = p.pool().Intern(intern::PrimitiveType{PrimKind::Void, "void"});
  Index point = p.named("Point"), twin = p.named("Twin"), onlyY = p.named("OnlyY");
  Index empty1 = p.named("Empty1"), empty2 = p.named("Empty2");
  Index shape = p.named("Shape");
  Index five = a.intVal(5, i32);
  Index strs = p.unionOf({p.str("a"), p.str("b")});
  Index wider = p.unionOf({p.str("a"), p.str("b"), p.str("c")});
  Index apCon = p.pool().Intern(intern::ArrayPointerType{u8, true});
  Index apMut = p.pool().Intern(intern::ArrayPointerType{u8, false});
  Index sig = p.fnType({i32}, i32);
  Index otherSig = p.fnType({i64}, i32);
  Index closure = p.pool().Intern(intern::ClosureType{sig, 0});
  Index box = p.named("BoxI32");
  Index boxLit = p.instance("Box", box, {five});
  Index crate = p.named("CrateI32");

  struct Row {
    const char* what;
    Index from, to;
    bool want;
  };
  // Read each row as from, to, expected answer. Inner constness may be added only under a *con
  // outer pointer: through a *mut one, a *con T could be stored where the original holder expects
  // *mut T. Some answers depend on the path: Pair1 goes to Pair2, but Outer1, which reaches the
  // same pairs one field deeper, does not go to Outer2. A union of string literals is refused by a
  // wider one, though a single literal is accepted.
  const Row rows[] = {
      {"*mut T to *con T", p.ptr(i32, false), p.ptr(i32, true), true},
      {"*con T to *mut T", p.ptr(i32, true), p.ptr(i32, false), false},
      {"*mut *mut T to *con *con T", p.ptr(p.ptr(i32, false), false), p.ptr(p.ptr(i32, true), true), true},
      {"*mut *mut T to *mut *con T", p.ptr(p.ptr(i32, false), false), p.ptr(p.ptr(i32, true), false), false},
      {"integer literal to its type", five, i32, true},
      {"integer literal to another integer type", five, i64, false},
      {"string literals to an array pointer", strs, apCon, true},
      {"string literals to a wider literal union", strs, wider, false},
      {"one string literal to the wider union", p.str("a"), wider, true},
      {"i32 | bool to i32 | bool | f64", p.unionOf({i32, boolT}), p.unionOf({i32, boolT, f64}), true},
      {"i32 | bool to any", p.unionOf({i32, boolT}), any, true},
      {"i32 | bool to i32", p.unionOf({i32, boolT}), i32, false},
      {"i32 to a union holding it", i32, p.unionOf({boolT, i32}), true},
      {"a non-struct to a struct instance", i32, box, false},
      {"closure to the function type of its signature", closure, sig, true},
      {"function type to another", sig, otherSig, false},
      {"struct value to an interface", point, shape, false},
      {"pointer to a struct with every method name", p.ptr(point, false), shape, true},
      {"pointer to a struct lacking the methods", p.ptr(twin, false), shape, false},
      {"same fields, other declaration", point, twin, true},
      {"and back", twin, point, true},
      {"fields {x, y} to {y}", point, onlyY, true},
      {"{y} to {x, y}", onlyY, point, false},
      {"fields to no fields", point, empty1, true},
      {"empty struct to another empty struct", empty1, empty2, false},
      {"instance widens by a literal argument", boxLit, box, true},
      {"instances of two type functions: only shape", box, crate, true},
      {"one inner pair met twice below a field", p.named("Outer1"), p.named("Outer2"), false},
      {"inner pairs below two fields", p.named("Pair1"), p.named("Pair2"), true},
      {"C primitive to the language's", cInt, i32, true},
      {"and back", i32, cInt, true},
      {"two void entries", cVoid, voidT, false},
      {"mutable array pointer to const", apMut, apCon, true},
      {"const array pointer to mutable", apCon, apMut, false},
      {"string literal to an array pointer", p.str("x"), apMut, true},
      {"bool literal to bool", a.boolVal(true), boolT, true},
      {"unresolved on either side", 0, i32, true},
  };
  for (const Row& r : rows) EXPECT_EQ(a.assignable(r.from, r.to), r.want) << r.what;

  // Asked directly because the table cannot tell which rule let a pair through: boxLit has the
  // same fields as box, and box already goes to crate by shape alone.
  EXPECT_TRUE(a.flow().genericWidenApplies(boxLit, box));
  EXPECT_FALSE(a.flow().genericWidenApplies(box, boxLit)) << "an instance does not narrow";
  EXPECT_FALSE(a.flow().genericWidenApplies(box, crate));
  EXPECT_FALSE(a.flow().genericWidenApplies(box, box)) << "equal arguments do not widen";
}

TEST(Arity, KnownAndDefaultedParameters) {
  Program p;
  auto* f = ast::As<ast::ArrowExpr>(p.decl("f")->Value);
  ASSERT_NE(f, nullptr);
  // Indexed by the number of arguments. In f only x is neither known nor defaulted, so one
  // argument is enough, three fill T, x and y, and zero or four do not match.
  const bool want[] = {false, true, true, true, false};
  for (size_t n = 0; n < 5; ++n) EXPECT_EQ(arityMatches(f, n), want[n]) << n << " arguments";
}

TEST(Methods, ReceiverNamesAndLookupByName) {
  Program p;
  const Flow& flow = p.a->flow();
  // The lookup goes by receiver name: area is declared on *con Point yet found under Point, while
  // an array pointer keeps its constness in the name. Twin has Point's fields but none of its
  // methods.
  EXPECT_TRUE(flow.typeNamedHasMethod("Point", "area"));
  EXPECT_TRUE(flow.typeNamedHasMethod("[*con]u8", "len"));
  EXPECT_FALSE(flow.typeNamedHasMethod("[*mut]u8", "len"));
  EXPECT_FALSE(flow.typeNamedHasMethod("Twin", "area"));
  auto* len = ast::As<ast::ArrowExpr>(p.decl("len")->Value);
  ASSERT_NE(len, nullptr);
  EXPECT_EQ(receiverPatternName(len->Receiver->Type), "[*con]u8");
}

TEST(Merge, PairsAndMinimalUnions) {
  Program p;
  Analyzer& a = *p.a;
  Index A = a.prim(PrimKind::I32), B = a.prim(PrimKind::Bool), C = a.prim(PrimKind::F64);
  Index X = a.prim(PrimKind::U8);
  auto text = [&](Index t) { return t == 0 ? std::string("0") : intern::Format(p.pool(), t); };
  auto tuple = [&](std::initializer_list<Index> elems) {
    return p.pool().Intern(intern::TupleType{p.pool().SeqIntern(elems)});
  };
  auto array = [&](int64_t n, Index elem) { return p.pool().Intern(intern::ArrayType{n, elem, nullptr}); };
  auto ap = [&](Index elem, bool c) { return p.pool().Intern(intern::ArrayPointerType{elem, c}); };
  Index box = p.named("BoxI32");
  // Unlike Program::instance, this changes the argument and the field type together, so a merge of
  // Box(i32) and Box(bool) must update both to equal boxOf(AB).
  auto boxOf = [&](Index t) {
    auto s = std::get<intern::StructType>(p.pool().Get(box));
    s.Origin.Args = p.pool().SeqIntern({t});
    s.Fields[0].Type = t;
    return p.pool().Intern(s);
  };
  // Instances of Result (an origin of their own for each argument list),
  // the second variant named `first` and carrying `t`.
  auto resultLike = [&](const char* first, Index err, Index t) {
    // Built by hand to control the variant names. The arguments are the error type, then the value
    // type: resultLike("Ok", B, A) has arguments {bool, i32}, with Ok carrying i32 and Err
    // carrying bool.
    intern::EnumType e;
    e.Origin.Mode = intern::OriginMode::Instance;
    e.Origin.Callee = p.comp.ctx->WellKnown.Result;
    e.Origin.Args = p.pool().SeqIntern({err, t});
    e.Variants = {{first, {t}}, {"Err", {err}}};
    return p.pool().Intern(e);
  };
  Index AB = a.unionOf(A, B);

  struct Row {
    const char* what;
    Index a, b;
    Index want;  // 0: the union of the two
  };
  const Row rows[] = {
      {"pointers of one constness", p.ptr(A, false), p.ptr(B, false), p.ptr(AB, false)},
      {"pointers of two constness", p.ptr(A, true), p.ptr(A, false), 0},
      {"array pointers keep the first constness", ap(A, true), ap(B, false), ap(AB, true)},
      {"tuples elementwise", tuple({A, X}), tuple({B, X}), tuple({AB, X})},
      {"tuples of two lengths", tuple({A}), tuple({A, X}), 0},
      {"arrays of one length", array(3, A), array(3, B), array(3, AB)},
      {"arrays of two lengths", array(3, A), array(4, A), 0},
      {"instances of one family", boxOf(A), boxOf(B), boxOf(AB)},
      {"enum instances", resultLike("Ok", B, A), resultLike("Ok", B, C), resultLike("Ok", B, a.unionOf(A, C))},
      {"enum instances with other variant names", resultLike("Ok", B, A), resultLike("Good", X, C), 0},
      {"primitives", A, B, AB},
      {"equal types", A, A, A},
      {"nothing and a type", 0, B, B},
  };
  for (const Row& r : rows) {
    Index want = r.want != 0 ? r.want : a.unionOf(r.a, r.b);
    // The text comparison gives a readable message, and the index comparison below is the stricter
    // one, since two different entries can print alike.
    EXPECT_EQ(text(a.mergePair(r.a, r.b)), text(want)) << r.what;
    EXPECT_EQ(a.mergePair(r.a, r.b), want) << r.what;
  }
  // The row for these arrays takes its expected value from unionOf, so this checks separately that
  // the result really is a union.
  EXPECT_TRUE(p.pool().GetIf<intern::UnionType>(a.mergePair(array(3, A), array(4, A))));

  EXPECT_EQ(text(a.mergeToMinimalUnion({A, B, A})), "i32 | bool");
  // Order matters here: Box(i32) and i32 form a union first, so Box(bool) joins as a third member
  // instead of merging with Box(i32) into one Box, as mergePair does for the two alone.
  EXPECT_EQ(text(a.mergeToMinimalUnion({boxOf(A), A, boxOf(B)})), "Box(i32) | i32 | Box(bool)")
      << "a union once made takes later instances as members";
  EXPECT_EQ(a.mergeToMinimalUnion({A}), A);
  // An empty list has no type to give and yields 0.
  EXPECT_EQ(a.mergeToMinimalUnion({}), 0u);
  // Nested unions are flattened, and the bool found in both appears once, at its first position.
  EXPECT_EQ(text(a.unionOf(a.unionOf(A, B), a.unionOf(B, C))), "i32 | bool | f64");
  EXPECT_EQ(a.unionOf(A, A), A);
}

}  // namespace
}  // namespace ryn::transform::solver
