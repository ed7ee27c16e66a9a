// The LIR of casts, method calls, C calls, intrinsic calls and global slots
// that the code generators rely on, from small programs.
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>

#include "gtest/gtest.h"
#include "pipeline/phases.h"
#include "transform/context.h"
#include "transform/fixture/fixture.h"
#include "transform/lir/lir.h"
#include "transform/lower/lower.h"

namespace ryn::transform::lower {
namespace {

namespace fs = std::filesystem;

// The passes up to "lower" over the files of a directory, "main.ryn" the
// entry; `err` is the error of the first failing pass. The inliner is off:
// these tests look at the shapes lowering makes.
struct CallLowered : fixture::Compilation {
  // Empty after a clean run. Each test asserts this before it touches the LIR, because the
  // constructor can stop before lowering has filled ctx->LIR.
  support::Error err;
  explicit CallLowered(const fs::path& root) : fixture::Compilation(root, "main.ryn", false) {
    // The phases run in the order of pipeline::All() over one shared context, each building on
    // what the earlier ones left there. The first failure ends construction, so err names the
    // phase that broke and not a later one that merely suffered from it.
    for (const pipeline::Phase& phase : pipeline::All()) {
      if (support::Error e = phase.Pass->Run(*ctx)) {
        err = support::Error::Wrap(phase.Name, e);
        return;
      }
    }
    // Reached once every phase has succeeded. With inlining on, a small callee such as get() in
    // the receiver test could be spliced into its caller, and the Call nodes counted there would
    // be gone.
    if (support::Error e = Run(*ctx, Options{.Inline = false})) err = support::Error::Wrap("lower", e);
  }
  // A name without a function gives null, which the tests turn into a readable failure. The
  // optional map itself is not tested, so err has to be checked first.
  lir::Fn* fn(const std::string& name) const {
    auto it = ctx->LIR->find(name);
    return it == ctx->LIR->end() ? nullptr : it->second;
  }
};

// Keys are paths relative to a fresh root and may hold directories. Each test needs its own `dir`,
// since a second caller with the same one deletes the first caller's tree.
fs::path WriteFiles(const std::string& dir, const std::map<std::string, std::string>& files) {
  fs::path root = fs::path(testing::TempDir()) / ("lower_call_" + dir);
  // Removes what an earlier run left in the temporary directory, so a stale module cannot be
  // picked up by an import.
  fs::remove_all(root);
  for (const auto& [name, text] : files) {
    // For "lib/counter.ryn" this makes root/lib; for "main.ryn" it makes the root itself.
    fs::create_directories((root / name).parent_path());
    // Binary mode keeps "\n" as one byte on every platform. The stream is a temporary, so the file
    // is flushed and closed at the end of this statement, before any phase reads it.
    std::ofstream(root / name, std::ios::binary | std::ios::trunc) << text;
  }
  return root;
}

// The names the GlobalGet and GlobalSet nodes of a function use.
std::set<std::string> GlobalNames(lir::Fn* fn) {
  // A set, so the repeated reads and writes of one slot count once, and the names come out sorted,
  // which the slot test relies on.
  std::set<std::string> out;
  lir::Walk(fn->Body, [&](lir::Node* n) {
    if (auto* g = n->As<lir::GlobalGet>()) out.insert(g->Name);
    if (auto* g = n->As<lir::GlobalSet>()) out.insert(g->Name);
  });
  return out;
}

// Two top-level values of one name in two files are two slots; a name that
// only one file declares stays plain.
TEST(GlobalSlots, OneNamePerDeclaration) {
  // Both files change a `count` of their own. With two slots the program computes 11 + 1 = 12;
  // with one shared slot starting at 10, main would make it 11, bump would make it 12 and return
  // that, and the sum would be 24.
  CallLowered c(WriteFiles("globals", {
                                      {"main.ryn",
                                       "import { bump } from \"./lib/counter.ryn\"\n"
                                       "mut count: i32 = 10\n"
                                       "mut total: i32 = 0\n"
                                       "fn main() !u8 {\n"
                                       "    count = count + 1\n"
                                       "    total = bump()\n"
                                       "    return Ok(u8(count + total))\n"
                                       "}\n"},
                                      {"lib/counter.ryn",
                                       "mut count: i32 = 0\n"
                                       "export fn bump() i32 {\n"
                                       "    count = count + 1\n"
                                       "    return count\n"
                                       "}\n"},
                                  }));
  ASSERT_FALSE(c.err) << c.err.Text();
  ASSERT_NE(c.fn("main"), nullptr);
  ASSERT_NE(c.fn("bump"), nullptr);
  std::set<std::string> mainNames = GlobalNames(c.fn("main"));
  std::set<std::string> bumpNames = GlobalNames(c.fn("bump"));
  // main touches its own count and total, bump just its count. A size of 3 or more would mean that
  // one variable is reached under several names.
  ASSERT_EQ(mainNames.size(), 2u) << lir::PrintFn(*c.fn("main"));
  ASSERT_EQ(bumpNames.size(), 1u) << lir::PrintFn(*c.fn("bump"));
  EXPECT_TRUE(mainNames.contains("total"));
  // '"count$..."' sorts before "total", so the first element of main's set is its count. The size
  // checks above guarantee that both sets have a first element.
  std::string mainCount = *mainNames.begin(), bumpCount = *bumpNames.begin();
  EXPECT_TRUE(mainCount.starts_with("count$")) << mainCount;
  EXPECT_TRUE(bumpCount.starts_with("count$")) << bumpCount;
  // The part after the dollar sign is left open; what matters is that the two declarations do not
  // end up with the same name.
  EXPECT_NE(mainCount, bumpCount);
}

// Every node of a kind in a function, in walk order.
template <class T>
std::vector<T*> All(lir::Fn* fn) {
  // Holds pointers into the function's tree, not copies. Tests index the result, for example
  // ifs[0] for the first cast in the source, and so depend on the walk following source order.
  std::vector<T*> out;
  lir::Walk(fn->Body, [&](lir::Node* n) {
    if (auto* t = n->As<T>()) out.push_back(t);
  });
  return out;
}

// The value of a function's one return; null when it has none or several.
lir::Node* OnlyReturned(lir::Fn* fn) {
  // Accepts the null that fn() gives for an unknown name, so callers need a single null check for
  // a missing function and for an unexpected number of returns.
  if (fn == nullptr) return nullptr;
  std::vector<lir::Return*> r = All<lir::Return>(fn);
  return r.size() == 1 ? r[0]->Value : nullptr;
}

// The result is constructed straight in the caller's variable, so CallLowered need not be copied
// or moved. `dir` must differ from that of the other tests.
CallLowered LowerCallMain(const std::string& dir, const std::string& source) {
  return CallLowered(WriteFiles(dir, {{"main.ryn", source}}));
}

// An integer becomes Some of an enum only when it names a variant; the
// lower bound is tested only for a signed integer.
TEST(Casts, IntegerIntoOptionalEnumIsChecked) {
  CallLowered c = LowerCallMain("optional_enum",
                        "enum Color { Red, Green, Blue }\n"
                        "fn main() !u8 {\n"
                        "    mut s: i64 = 1\n"
                        "    mut u: u8 = 1\n"
                        "    con a = Optional(Color)(s)\n"
                        "    con b = Optional(Color)(u)\n"
                        "    return Ok(0)\n"
                        "}\n");
  ASSERT_FALSE(c.err) << c.err.Text();
  lir::Fn* main = c.fn("main");
  std::string text = lir::PrintFn(*main);
  std::vector<lir::If*> ifs = All<lir::If>(main);
  // One If for each cast, in source order: ifs[0] belongs to the signed s, ifs[1] to the unsigned
  // u.
  ASSERT_EQ(ifs.size(), 2u) << text;
  auto* signedTest = ifs[0]->Cond->As<lir::BinOp>();
  ASSERT_NE(signedTest, nullptr) << text;
  // The signed test joins two comparisons. With the upper bound alone, s = -1 would pass as less
  // than 3 and become a Color that does not exist.
  EXPECT_EQ(signedTest->Op, lir::OpKind::And) << text;
  auto* unsignedTest = ifs[1]->Cond->As<lir::BinOp>();
  ASSERT_NE(unsignedTest, nullptr) << text;
  EXPECT_EQ(unsignedTest->Op, lir::OpKind::Lt) << text;
  auto* bound = unsignedTest->R->As<lir::Const>();
  ASSERT_NE(bound, nullptr) << text;
  // The bound is the number of variants, and the test is a strict Lt: 2 still becomes Blue, while
  // 3 takes the Else branch and gives None.
  EXPECT_EQ(c.ctx->Pool.GetIf<intern::IntValue>(bound->Value)->Lit, "3");
  // Both casts share the same branches whatever the signedness: Some with the converted integer as
  // its one payload, None with no payload.
  for (lir::If* i : ifs) {
    auto* some = i->Then->As<lir::MakeVariant>();
    auto* none = i->Else->As<lir::MakeVariant>();
    ASSERT_TRUE(some != nullptr && none != nullptr) << text;
    ASSERT_EQ(some->Payload.size(), 1u);
    EXPECT_EQ(some->Payload[0]->Kind, lir::NodeKind::Cast) << text;
    EXPECT_TRUE(none->Payload.empty());
  }
}

// An interface method is slot i of the table in field 1, called with the
// data pointer in field 0 first and the call's arguments after it.
TEST(MethodCalls, InterfaceMethodThroughItsTable) {
  // scale is declared second on purpose of the check below: with area, a slot index of 0 could not
  // be told from an index that was never set.
  CallLowered c = LowerCallMain("interface_call",
                        "interface Shape {\n"
                        "    fn area() i32,\n"
                        "    fn scale(by: i32) i32,\n"
                        "}\n"
                        "export fn measure(s: Shape) i32 {\n"
                        "    return s.scale(3)\n"
                        "}\n"
                        "fn main() !u8 {\n"
                        "    return Ok(0)\n"
                        "}\n");
  ASSERT_FALSE(c.err) << c.err.Text();
  lir::Fn* measure = c.fn("measure");
  ASSERT_NE(measure, nullptr);
  std::string text = lir::PrintFn(*measure);
  std::vector<lir::CallIndirect*> calls = All<lir::CallIndirect>(measure);
  ASSERT_EQ(calls.size(), 1u) << text;
  lir::CallIndirect* call = calls[0];
  // The method behind the table is not known at this call, so it has to be treated as one that may
  // panic.
  EXPECT_TRUE(call->CanPanic);
  ASSERT_EQ(call->Args.size(), 2u) << text;
  auto* data = call->Args[0]->As<lir::FieldGet>();
  ASSERT_NE(data, nullptr) << text;
  EXPECT_EQ(data->Field, 0);
  // The callee is read as Load(PtrAdd(FieldGet 1, Const 1)): take the table pointer from the
  // interface value, step to the slot, then load the function from it.
  auto* load = call->Callee->As<lir::Load>();
  ASSERT_NE(load, nullptr) << text;
  auto* slot = load->Ptr->As<lir::PtrAdd>();
  ASSERT_NE(slot, nullptr) << text;
  EXPECT_EQ(slot->Ptr->As<lir::FieldGet>()->Field, 1);
  // Delta counts slots, not bytes: area is slot 0 and scale slot 1, whatever the size of a pointer
  // on the target.
  EXPECT_EQ(c.ctx->Pool.GetIf<intern::IntValue>(slot->Delta->As<lir::Const>()->Value)->Lit, "1");
}

// A C pointer and an optional pointer convert both ways: null is none.
TEST(Casts, OptionalPointersAndCPointers) {
  CallLowered c = LowerCallMain("optional_pointer",
                        "export fn wrap(p: *c_ptr i32) ?*mut i32 {\n"
                        "    return Optional(*mut i32)(p)\n"
                        "}\n"
                        "export fn unwrap(o: ?*mut i32) *c_ptr i32 {\n"
                        "    return *c_ptr i32(o)\n"
                        "}\n"
                        "export fn nothing() *c_ptr i32 {\n"
                        "    return *c_ptr i32(None)\n"
                        "}\n"
                        "fn main() !u8 {\n"
                        "    return Ok(0)\n"
                        "}\n");
  ASSERT_FALSE(c.err) << c.err.Text();
  auto returned = [&](const char* name) { return OnlyReturned(c.fn(name)); };
  // Matches a Block of exactly a Let and an If, and gives null for any other shape. The Let
  // matters because the operand is needed twice, in the test and in the taken branch, and must be
  // evaluated once.
  auto branch = [](lir::Node* n) -> lir::If* {
    auto* b = n != nullptr ? n->As<lir::Block>() : nullptr;
    if (b == nullptr || b->Stmts.size() != 2 || b->Stmts[0]->Kind != lir::NodeKind::Let) return nullptr;
    return b->Stmts[1]->As<lir::If>();
  };

  lir::If* in = branch(returned("wrap"));
  ASSERT_NE(in, nullptr) << lir::PrintFn(*c.fn("wrap"));
  // The pointer is compared with Ne, so Then is the non-null side: it holds Some with the pointer
  // reinterpreted, and Else holds the empty None.
  EXPECT_EQ(in->Cond->As<lir::BinOp>()->Op, lir::OpKind::Ne);
  auto* some = in->Then->As<lir::MakeVariant>();
  ASSERT_TRUE(some != nullptr && some->Payload.size() == 1);
  EXPECT_EQ(some->Payload[0]->Kind, lir::NodeKind::Reinterpret);
  EXPECT_TRUE(in->Else->As<lir::MakeVariant>()->Payload.empty());

  lir::If* out = branch(returned("unwrap"));
  ASSERT_NE(out, nullptr) << lir::PrintFn(*c.fn("unwrap"));
  auto* test = out->Cond->As<lir::BinOp>();
  // Here the optional's tag is tested with Eq, and Then is the Some side, whose payload is
  // reinterpreted as a C pointer. Else is the constant that stands for null.
  EXPECT_EQ(test->Op, lir::OpKind::Eq);
  EXPECT_EQ(test->L->Kind, lir::NodeKind::VariantTag);
  EXPECT_EQ(out->Then->Kind, lir::NodeKind::Reinterpret);
  EXPECT_EQ(out->Else->Kind, lir::NodeKind::Const);

  // A literal None needs no test at run time, so the conversion leaves a bare constant without the
  // Let and If seen in unwrap.
  lir::Node* none = returned("nothing");
  ASSERT_NE(none, nullptr);
  EXPECT_EQ(none->Kind, lir::NodeKind::Const) << lir::PrintFn(*c.fn("nothing"));
}

// A method gets its receiver in the form it declares: loaded from a pointer
// for a value receiver, the address of the value for a pointer receiver,
// the pointer itself when both are pointers. A C function is called by its
// own name with the C convention.
TEST(MethodCalls, ReceiverFormsAndCCalls) {
  CallLowered c = LowerCallMain("receivers",
                        "import { c } from \"@c\"\n"
                        "\n"
                        "c_fn labs(x: i64) i64\n"
                        "\n"
                        "struct Counter {\n"
                        "    n: i32,\n"
                        "}\n"
                        "\n"
                        "fn (k: Counter) get() i32 {\n"
                        "    return 1\n"
                        "}\n"
                        "\n"
                        "fn (k: *mut Counter) bump(by: i32) {\n"
                        "}\n"
                        "\n"
                        "export fn through(p: *mut Counter) i32 {\n"
                        "    p.bump(2)\n"
                        "    return p.get()\n"
                        "}\n"
                        "\n"
                        "export fn onValue(k: Counter) i32 {\n"
                        "    mut m = k\n"
                        "    m.bump(3)\n"
                        "    return m.get()\n"
                        "}\n"
                        "\n"
                        "export fn cabs(x: i64) i64 {\n"
                        "    c.labs(x)\n"
                        "    return c.labs(x)\n"
                        "}\n"
                        "\n"
                        "fn main() !u8 {\n"
                        "    return Ok(0)\n"
                        "}\n");
  ASSERT_FALSE(c.err) << c.err.Text();
  // An unknown function gives an empty list, so the size assertions report it and nothing
  // dereferences null.
  auto calls = [&](const char* name) {
    lir::Fn* fn = c.fn(name);
    return fn != nullptr ? All<lir::Call>(fn) : std::vector<lir::Call*>{};
  };
  std::vector<lir::Call*> through = calls("through");
  ASSERT_EQ(through.size(), 2u);
  // Calls come in source order: bump, then get. bump wants a pointer and p is one, so the slot is
  // passed as read; get wants a Counter, so the value is loaded through p.
  EXPECT_EQ(through[0]->Args[0]->Kind, lir::NodeKind::Get) << lir::PrintFn(*c.fn("through"));
  EXPECT_EQ(through[1]->Args[0]->Kind, lir::NodeKind::Load) << lir::PrintFn(*c.fn("through"));
  // A call used as a statement is marked Discarded; the one whose value is returned is not.
  EXPECT_TRUE(through[0]->Discarded);
  EXPECT_FALSE(through[1]->Discarded);
  std::vector<lir::Call*> onValue = calls("onValue");
  ASSERT_EQ(onValue.size(), 2u);
  // m is a value in a slot. bump needs its address, so that changes would reach m itself, while
  // get takes the value read from the slot.
  EXPECT_EQ(onValue[0]->Args[0]->Kind, lir::NodeKind::AddrOf) << lir::PrintFn(*c.fn("onValue"));
  EXPECT_EQ(onValue[1]->Args[0]->Kind, lir::NodeKind::Get) << lir::PrintFn(*c.fn("onValue"));
  std::vector<lir::Call*> cabs = calls("cabs");
  ASSERT_EQ(cabs.size(), 2u);
  // The target is the bare C name, without the `c.` the source writes in front of it, and both
  // calls carry the same marks whether or not their result is used.
  for (lir::Call* call : cabs) {
    EXPECT_EQ(call->Target, "labs");
    EXPECT_TRUE(call->CABI);
    EXPECT_FALSE(call->CanPanic);
  }
  EXPECT_TRUE(cabs[0]->Discarded);
}

// The layout and pointer intrinsics become their LIR nodes; sizeOf is not
// folded; the others stay Intrinsic nodes for the code generators.
TEST(Intrinsics, Forms) {
  CallLowered c = LowerCallMain("intrinsics",
                        "import { sizeOf, transmute, reinterpretPtr, frameCount } from \"@intrinsics\"\n"
                        "\n"
                        "export fn size() i32 {\n"
                        "    return sizeOf(i64)\n"
                        "}\n"
                        "\n"
                        "export fn view(p: *c_ptr u8, n: i32) [*con]u8 {\n"
                        "    return transmute([*con]u8, p, n)\n"
                        "}\n"
                        "\n"
                        "export fn raw(s: [*con]u8) *c_ptr u8 {\n"
                        "    return transmute(*c_ptr u8, s)\n"
                        "}\n"
                        "\n"
                        "export fn again(p: *mut i32) *mut i32 {\n"
                        "    return reinterpretPtr(p, p)\n"
                        "}\n"
                        "\n"
                        "export fn frames() i32 {\n"
                        "    return frameCount()\n"
                        "}\n"
                        "\n"
                        "fn main() !u8 {\n"
                        "    return Ok(0)\n"
                        "}\n");
  ASSERT_FALSE(c.err) << c.err.Text();
  auto returned = [&](const char* name) { return OnlyReturned(c.fn(name)); };
  lir::Node* size = returned("size");
  ASSERT_NE(size, nullptr);
  ASSERT_EQ(size->Kind, lir::NodeKind::SizeOf) << lir::PrintFn(*c.fn("size"));
  // Types are interned, so interning I64 again gives the index the node holds, and comparing
  // indices compares types.
  EXPECT_EQ(size->As<lir::SizeOf>()->Of, c.ctx->Pool.Intern(intern::PrimitiveType{intern::PrimKind::I64, ""}));

  // As is called on the result, so a null from OnlyReturned has to be caught first; the assertion
  // below then covers both a missing return and a wrong node kind.
  auto* view = returned("view") != nullptr ? returned("view")->As<lir::MakeStruct>() : nullptr;
  ASSERT_NE(view, nullptr) << lir::PrintFn(*c.fn("view"));
  ASSERT_EQ(view->Fields.size(), 2u);
  // A slice is built as {data, length}: p is reinterpreted as the data pointer, and n is read from
  // its slot as it is.
  EXPECT_EQ(view->Fields[0]->Kind, lir::NodeKind::Reinterpret);
  EXPECT_EQ(view->Fields[1]->Kind, lir::NodeKind::Get);

  auto* raw = returned("raw") != nullptr ? returned("raw")->As<lir::Reinterpret>() : nullptr;
  ASSERT_NE(raw, nullptr) << lir::PrintFn(*c.fn("raw"));
  // The way back takes field 0 of the slice, its data pointer, and reinterprets that; the length
  // is dropped.
  auto* data = raw->Operand->As<lir::FieldGet>();
  ASSERT_NE(data, nullptr) << lir::PrintFn(*c.fn("raw"));
  EXPECT_EQ(data->Field, 0);

  auto* again = returned("again") != nullptr ? returned("again")->As<lir::Reinterpret>() : nullptr;
  ASSERT_NE(again, nullptr) << lir::PrintFn(*c.fn("again"));
  // Source and result are both *mut i32 here, and the Reinterpret node is still made, around a
  // plain read of p.
  EXPECT_EQ(again->Operand->Kind, lir::NodeKind::Get);

  auto* frames = returned("frames") != nullptr ? returned("frames")->As<lir::Intrinsic>() : nullptr;
  ASSERT_NE(frames, nullptr) << lir::PrintFn(*c.fn("frames"));
  EXPECT_EQ(frames->Name, "frameCount");
  EXPECT_TRUE(frames->Args.empty());
}

}  // namespace
}  // namespace ryn::transform::lower
