#include "transform/intern/layout.h"

#include <gtest/gtest.h>

#include "transform/intern/format.h"
#include "pool_builder.h"

namespace ryn::transform::intern {
namespace {

using testing::PoolBuilder;

TEST(LayoutTest, SizesAndAlignmentsByWordLayout) {
  PoolBuilder b;
  Index u8 = b.u8(), i32 = b.i32(), i64 = b.i64();
  struct Case {
    const char* name;
    Index type;
    uint32_t wasm_size, wasm_align, lp64_size, lp64_align;
  };
  Case cases[] = {
      {"uw", b.uw(), 4, 4, 8, 8},
      {"void", b.voidt(), 0, 4, 0, 4},
      {"char", b.Prim(PrimKind::Char), 4, 4, 4, 4},
      {"string value", b.Str("hi"), 8, 4, 16, 8},
      {"int value", b.Int(i64, "1"), 8, 4, 8, 8},
      {"array pointer", b.Slice(u8), 8, 4, 16, 8},
      {"pointer", b.Ptr(i64, true), 4, 4, 8, 8},
      {"closure without environment", b.Closure(b.Fn({}, i32), 0), 4, 4, 8, 8},
      {"closure with environment", b.Closure(b.Fn({}, i32), i64), 12, 4, 16, 8},
      {"[3]u8", b.Array(3, u8), 4, 1, 8, 1},
      {"[3]bool", b.Array(3, b.boolean()), 4, 1, 8, 1},
      {"[3]i16", b.Array(3, b.i16()), 8, 2, 8, 2},
      {"[0]i64", b.Array(0, i64), 0, 8, 0, 8},
      {"tuple (u8, i32)", b.Tuple({u8, i32}), 5, 4, 5, 4},
      {"struct {u8, i32}", b.Struct({{"a", u8}, {"b", i32}}), 8, 4, 8, 4},
      {"struct {u8, u8, u8}", b.Struct({{"a", u8}, {"b", u8}, {"c", u8}}), 3, 1, 3, 1},
      {"empty struct", b.Struct({}), 4, 1, 8, 1},
      {"struct of void", b.Struct({{"v", b.voidt()}}), 4, 4, 8, 4},
      {"union i32 | i64", b.Union({i32, i64}), 12, 4, 16, 8},
      {"union of two strings", b.Union({b.Str("a"), b.Str("b")}), 8, 4, 16, 8},
      {"empty union", EmptyUnion(b.pool), 0, 4, 0, 8},
      {"empty C union", b.CUnion({}), 4, 1, 8, 1},
      {"C union {u8, i64}", b.CUnion({{"a", u8}, {"b", i64}}), 8, 8, 8, 8},
      {"enum", b.Enum({{"A", {i64}}}), 4, 4, 8, 8},
      {"interface", b.Interface(), 4, 4, 8, 8},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SizeOf(b.pool, c.type, Wasm32Layout), c.wasm_size) << c.name;
    EXPECT_EQ(AlignOf(b.pool, c.type, Wasm32Layout), c.wasm_align) << c.name;
    EXPECT_EQ(SizeOf(b.pool, c.type, LP64Layout), c.lp64_size) << c.name;
    EXPECT_EQ(AlignOf(b.pool, c.type, LP64Layout), c.lp64_align) << c.name;
    EXPECT_EQ(ByteSize(b.pool, c.type, Wasm32Layout), c.wasm_size) << c.name;
  }
  EXPECT_EQ(AlignOf(b.pool, 0, Wasm32Layout), 4u);
  EXPECT_EQ(AlignOf(b.pool, 0, LP64Layout), 8u);
}

// Sizes used to be multiplied in 32 bits, so [4294967296]u8 measured 0 bytes.
TEST(LayoutTest, SizesPastThirtyTwoBitsAreDetected) {
  PoolBuilder b;
  Index u8 = b.u8(), i64 = b.i64();
  Index fits = b.Array(int64_t{1} << 31, u8);
  Index wraps = b.Array(int64_t{1} << 32, u8);
  Index wide_elems = b.Array(int64_t{1} << 29, i64);  // 2^32 bytes
  Index huge = b.Array(INT64_MAX, b.Array(INT64_MAX, i64));
  Index negative = b.Array(-1, u8);
  Index in_struct = b.Struct({{"a", u8}, {"big", wraps}});
  Index in_tuple = b.Tuple({fits, fits});
  for (Layout layout : {Wasm32Layout, LP64Layout}) {
    EXPECT_EQ(CheckedSizeOf(b.pool, fits, layout), uint32_t{1} << 31);
    EXPECT_EQ(WideSizeOf(b.pool, wraps, layout), uint64_t{1} << 32);
    for (Index t : {wraps, wide_elems, huge, negative, in_struct, in_tuple}) {
      EXPECT_EQ(CheckedSizeOf(b.pool, t, layout), std::nullopt) << Format(b.pool, t);
      EXPECT_EQ(SizeOf(b.pool, t, layout), UINT32_MAX) << Format(b.pool, t);
    }
  }
  EXPECT_EQ(WideSizeOf(b.pool, huge, LP64Layout), kSizeCeiling);
}

TEST(LayoutTest, ContainsOpaque) {
  PoolBuilder b;
  Index file = b.Opaque("FILE");
  EXPECT_TRUE(ContainsOpaque(b.pool, file));
  EXPECT_FALSE(ContainsOpaque(b.pool, b.Struct({{"f", b.Ptr(file, false)}})));
  EXPECT_FALSE(ContainsOpaque(b.pool, b.Struct({{"f", b.pool.Intern(CPointerType{file})}})));
  EXPECT_TRUE(ContainsOpaque(b.pool, b.Struct({{"f", b.Array(2, file)}})));
  EXPECT_TRUE(ContainsOpaque(b.pool, b.Enum({{"A", {b.Tuple({file})}}})));
  EXPECT_TRUE(ContainsOpaque(b.pool, b.CUnion({{"f", file}})));
  EXPECT_FALSE(ContainsOpaque(b.pool, 0));

  // A self-referential enum: its payload names itself by index.
  Pool& p = b.pool;
  Index next = p.Len() + 1;
  Index list = b.Enum({{"Nil", {}}, {"Cons", {b.i32(), next + 1}}});
  ASSERT_EQ(list, next + 1);  // the i32 was interned first
  EXPECT_FALSE(ContainsOpaque(p, list));
}

TEST(LayoutDeathTest, BrokenInvariantsStop) {
  PoolBuilder b;
  Index file = b.Opaque("FILE");
  EXPECT_DEATH(SizeOf(b.pool, 0, Wasm32Layout), "^intern: Get on IndexUnresolved\n");
  EXPECT_DEATH(SizeOf(b.pool, 9, Wasm32Layout), "^intern: Get on out-of-range Index\n");
  EXPECT_DEATH(AlignOf(b.pool, 9, Wasm32Layout), "^intern: Get on out-of-range Index\n");
  EXPECT_DEATH(SizeOf(b.pool, b.Struct({{"f", file}}), LP64Layout),
               "^intern: opaque C type FILE has no size\n");
}

// One cached size per signature, kept right while the pool grows: a closure
// interned after a first query enlarges its own signature and every signature
// whose closures hold such a function value inline, and closures of other
// signatures never count.
uint64_t MemberWithFnValues(const Pool& pool, Index index, Layout layout) {
  if (pool.GetIf<FnType>(index)) return FnValuePayloadBytes(pool, index, layout, MemberWithFnValues);
  if (auto* t = pool.GetIf<TupleType>(index)) {
    uint64_t size = 0;
    for (Index m : pool.SeqGet(t->Elems)) size += MemberWithFnValues(pool, m, layout);
    return size;
  }
  return WideSizeOf(pool, index, layout);
}

TEST(LayoutTest, FunctionValueSizesFollowThePool) {
  struct Case {
    const char* name;
    Layout layout;
    uint64_t inner_before, outer_before, inner_after, outer_after;
  };
  // outer's closure holds (inner, i32); inner grows from a bare code word to
  // a word plus 24 bytes of environment.
  Case cases[] = {
      {"wasm32", Wasm32Layout, 4, 4 + 4 + 4, 4 + 24, 4 + 28 + 4},
      {"lp64", LP64Layout, 8, 8 + 8 + 4, 8 + 24, 8 + 32 + 4},
  };
  for (const Case& c : cases) {
    PoolBuilder b;
    Index i32 = b.i32(), i64 = b.i64();
    Index inner = b.Fn({i32}, i32), outer = b.Fn({}, i32), other = b.Fn({i64}, i64);
    b.Closure(outer, b.Tuple({inner, i32}));
    b.Closure(other, b.Tuple({i64, i64, i64, i64}));
    FnValueSizes sizes(c.layout, MemberWithFnValues);
    EXPECT_EQ(sizes.PayloadBytes(b.pool, inner), c.inner_before) << c.name;
    EXPECT_EQ(sizes.PayloadBytes(b.pool, outer), c.outer_before) << c.name;

    b.Closure(inner, b.Tuple({i64, i64, i64}));
    EXPECT_EQ(sizes.PayloadBytes(b.pool, inner), c.inner_after) << c.name;
    EXPECT_EQ(sizes.PayloadBytes(b.pool, outer), c.outer_after) << c.name;
    EXPECT_EQ(FnValuePayloadBytes(b.pool, outer, c.layout, MemberWithFnValues), c.outer_after) << c.name;
  }
}

// A closure holding another closure of its own signature holds a closure
// type, whose size is its own environment's: it counts toward the signature.
// One holding a function value of its own signature would make the size
// depend on itself and is left out (the solver refuses such a capture).
TEST(LayoutTest, ClosureHoldingAClosureOfItsSignatureCounts) {
  PoolBuilder b;
  Index i32 = b.i32();
  Index sig = b.Fn({i32}, i32);
  Index scale = b.Closure(sig, b.Tuple({i32}));
  Index shift = b.Closure(sig, b.Tuple({scale, i32}));
  b.Closure(sig, b.Tuple({sig, i32, i32, i32, i32, i32}));
  absl::flat_hash_set<Index> visited;
  EXPECT_FALSE(EnvReachesSig(b.pool, b.Tuple({scale, i32}), sig, visited));
  EXPECT_EQ(FnValuePayloadBytes(b.pool, shift, Wasm32Layout, MemberWithFnValues), 4u + 8 + 4);
  EXPECT_EQ(FnValuePayloadBytes(b.pool, sig, Wasm32Layout, MemberWithFnValues), 4u + 8 + 4);
}

}  // namespace
}  // namespace ryn::transform::intern
