/*
 * Checks the text that Format gives for types and values of a pool, and the names given by
 * PrimName. The main test interns one entry per case into a single pool and compares each text
 * afterwards in one loop. The death tests cover entries that refer to an index with nothing behind
 * it, where formatting ends the process with a message.
 */
#include "transform/intern/format.h"

#include <gtest/gtest.h>

#include "ast/ast.h"
#include "pool_builder.h"

namespace ryn::transform::intern {
namespace {

using testing::PoolBuilder;

TEST(FormatTest, Texts) {
  ast::Arena arena;
  auto* optional = arena.New<ast::ValueDecl>();
  optional->Name = "Optional";
  auto* point = arena.New<ast::ValueDecl>();
  point->Name = "Point";
  // Left without a name, so a nominal struct declared by it falls back to the bare word "struct".
  auto* anonymous = arena.New<ast::ValueDecl>();

  PoolBuilder b;
  Pool& p = b.pool;
  Index i8 = b.Prim(PrimKind::I8), i32 = b.i32(), u8 = b.u8(), uw = b.uw();
  Index ch = b.Prim(PrimKind::Char);
  Index range = b.Struct({{"start", i32}, {"end", i32}});
  // The third field sets it apart from the range above: {1, 5} prints as "1..5", while {1, 5,
  // false} is written out in full with its type.
  Index range3 = b.Struct({{"start", i32}, {"end", i32}, {"inclusive", b.boolean()}});
  Index len_fn = b.Fn({}, uw);
  auto value = [&](Index type, std::initializer_list<Index> fields) {
    return p.Intern(StructValue{type, p.SeqIntern(fields)});
  };

  struct Case {
    Index index;
    const char* text;
  };
  // Neighbouring pointers of equal mutability share one qualifier: const inside mut inside mut
  // gives "**mut *con i8". A char is drawn as a character only from a decimal literal: "65" gives
  // 'A', while "0x41" stays as it is. Values that are no valid code point, such as -1 or 55296
  // (0xD800), become U+FFFD.
  Case cases[] = {
      {0, "<unresolved>"},
      {b.Tuple({}), "()"},
      {p.Intern(TupleType{0}), "()"},
      {b.Tuple({i32, b.boolean()}), "(i32, bool)"},
      {EmptyUnion(p), ""},
      {b.Union({i32, b.Str("a")}), "i32 | \"a\""},
      {b.Ptr(b.Ptr(i8, false), true), "*con *mut i8"},
      {b.Ptr(b.Ptr(i8, true), true), "**con i8"},
      {b.Ptr(b.Ptr(b.Ptr(i8, true), false), false), "**mut *con i8"},
      {b.Slice(u8), "[*con]u8"},
      {p.Intern(ArrayPointerType{u8, false}), "[*mut]u8"},
      {b.Array(4, u8), "[4]u8"},
      // A union element is written in parentheses.
      {b.Ptr(b.Union({i32, u8}), false), "*mut (i32 | u8)"},
      {b.Array(2, b.Union({i32, u8})), "[2](i32 | u8)"},
      {p.Intern(CPointerType{b.voidt()}), "*c_ptr void"},
      {p.Intern(PrimitiveType{PrimKind::U64, "size_t"}), "c.size_t"},
      {b.Opaque("FILE"), "c.FILE"},
      {b.Fn({i32, b.boolean()}, b.voidt()), "fn(i32, bool) void"},
      {b.Closure(len_fn, b.Tuple({i32})), "fn() uw"},
      {b.CUnion({{"a", i32}, {"b", u8}}), "c_union { a: i32, b: u8 }"},
      {p.Intern(StructType{{OriginMode::Nominal, point}, {}}), "Point"},
      {p.Intern(StructType{{OriginMode::Nominal, anonymous}, {}}), "struct"},
      {p.Intern(EnumType{{OriginMode::Instance, nullptr, optional, p.SeqIntern({i32})}, {}}),
       "Optional(i32)"},
      {p.Intern(EnumType{{OriginMode::Instance, nullptr, nullptr, p.SeqIntern({i32, u8})}, {}}),
       "enum(i32, u8)"},
      {p.Intern(InterfaceType{{static_cast<OriginMode>(9)}, {}}), "interface"},
      {b.Struct({{"x", i32}, {"y", u8}}), "struct { x: i32; y: u8 }"},
      {b.Struct({}), "struct {  }"},
      {b.Enum({{"A", {}}, {"B", {i32, u8}}}), "enum { A; B(i32, u8) }"},
      {p.Intern(InterfaceType{{OriginMode::Structural}, {{"len", len_fn}}}),
       "interface { fn len() uw }"},
      {b.Interface(), "interface {  }"},
      {b.Int(ch, "65"), "'A'"},
      {b.Int(ch, "0x41"), "0x41"},
      {b.Int(ch, "955"), "'\u03bb'"},
      {b.Int(ch, "-1"), "'\ufffd'"},
      {b.Int(ch, "55296"), "'\ufffd'"},  // a surrogate
      {b.Int(i32, "-12"), "-12"},
      {b.Bool(true), "true"},
      {b.Str("a\"b\\\n\x01\xff\u00e9"), "\"a\\\"b\\\\\\n\\x01\\xffé\""},
      {p.Intern(FnValue{point}), "Point"},
      {p.Intern(FnValue{nullptr}), "<fn>"},
      {value(range, {b.Int(i32, "1"), b.Int(i32, "5")}), "1..5"},
      {value(range3, {b.Int(i32, "1"), b.Int(i32, "5"), b.Bool(false)}),
       "struct { start: i32; end: i32; inclusive: bool }{1, 5, false}"},
      {p.Intern(FloatValue{i32, "1.5"}), "<unknown>"},
      {p.Intern(SeqValue{0}), "<unknown>"},
      {p.Intern(EnumValue{i32, 0, 0}), "<unknown>"},
      {p.Intern(ClosureValue{nullptr, 0, 0}), "<unknown>"},
  };
  // The index is added to the failure message, since several cases expect the same text.
  for (const Case& c : cases) EXPECT_EQ(Format(p, c.index), c.text) << "index " << c.index;
}

TEST(FormatTest, PrimNames) {
  EXPECT_EQ(PrimName(PrimKind::I8), "i8");
  EXPECT_EQ(PrimName(PrimKind::UW), "uw");
  EXPECT_EQ(PrimName(PrimKind::Error), "error");
  // 0 and 19 lie outside the named kinds, so the lookup must answer with a placeholder for a value
  // below or above its range.
  EXPECT_EQ(PrimName(static_cast<PrimKind>(0)), "<invalid>");
  EXPECT_EQ(PrimName(static_cast<PrimKind>(19)), "<invalid>");
}

// Each statement runs in a child process, so an entry interned inside EXPECT_DEATH does not reach
// this pool.
TEST(FormatDeathTest, BrokenInvariantsStop) {
  PoolBuilder b;
  // Index 0 on its own prints "<unresolved>", but at the end of a pointer chain it is fetched from
  // the pool, which stops the process.
  Index bad_ptr = b.Ptr(b.Ptr(0, true), true);
  EXPECT_DEATH(Format(b.pool, bad_ptr), "^intern: Get on IndexUnresolved\n");
  EXPECT_DEATH(Format(b.pool, 99), "^intern: Get on out-of-range Index\n");
  EXPECT_DEATH(Format(b.pool, b.Int(0, "1")), "^intern: Get on IndexUnresolved\n");
}

}  // namespace
}  // namespace ryn::transform::intern
