// Value classes, widths and the own calling convention.
#include <gtest/gtest.h>

#include "generator/arm64/abi.h"
#include "../../transform/intern/pool_builder.h"

namespace ryn::generator::arm64 {
namespace {

using transform::intern::testing::PoolBuilder;

TEST(ClassifyTest, ClassesAndSizes) {
  PoolBuilder b;
  Index u8 = b.u8(), i32 = b.i32(), i64 = b.i64();
  struct Case {
    const char* name;
    Index type;
    int cls;
    uint32_t size;
  };
  Case cases[] = {
      {"unresolved", 0, classWord, 8},
      {"i64", i64, classWord, 8},
      {"f64", b.Prim(intern::PrimKind::F64), classFloat, 8},
      {"f32", b.Prim(intern::PrimKind::F32), classFloat, 4},
      {"void", b.voidt(), classNone, 0},
      {"ptr, len of u8", b.Struct({{"ptr", u8}, {"len", u8}}), classPair, 16},
      {"len, ptr", b.Struct({{"len", i64}, {"ptr", i64}}), classMemory, 16},
      {"start, end, inclusive", b.Struct({{"start", i64}, {"end", i64}, {"inclusive", b.boolean()}}),
       classMemory, 24},
      {"struct {i64}", b.Struct({{"a", i64}}), classWord, 8},
      {"struct {[2]i64}", b.Struct({{"a", b.Array(2, i64)}}), classMemory, 16},
      {"empty struct", b.Struct({}), classWord, 8},
      {"empty tuple", b.Tuple({}), classNone, 0},
      {"tuple (u8, i64)", b.Tuple({u8, i64}), classMemory, 9},
      {"enum without payloads", b.Enum({{"A", {}}, {"B", {}}}), classWord, 8},
      {"enum A, B(i64)", b.Enum({{"A", {}}, {"B", {i64}}}), classMemory, 12},
      {"union 1 | 2 | 3", b.Union({b.Int(i32, "1"), b.Int(i32, "2"), b.Int(i32, "3")}), classWord, 8},
      {"union 1 | \"a\"", b.Union({b.Int(i32, "1"), b.Str("a")}), classMemory, 24},
      {"[3]u8", b.Array(3, u8), classMemory, 8},
      {"string", b.Slice(u8), classPair, 16},
      {"closure", b.Closure(b.Fn({}, u8), b.Struct({{"a", i64}, {"b", i64}})), classMemory, 24},
      {"function type", b.Fn({}, u8), classWord, 8},
      {"interface", b.Interface(), classWord, 8},
      {"pointer", b.Ptr(i64, false), classWord, 8},
  };
  for (const Case& c : cases) {
    valueClass v = classify(b.pool, c.type);
    EXPECT_EQ(v.cls, c.cls) << c.name;
    EXPECT_EQ(v.size, c.size) << c.name;
  }
  EXPECT_TRUE(lirAddressed(b.pool, b.Interface()));
  EXPECT_TRUE(lirAddressed(b.pool, b.CUnion({{"a", i32}})));
  EXPECT_TRUE(lirAddressed(b.pool, b.Slice(u8)));
  EXPECT_FALSE(lirAddressed(b.pool, 0));
  EXPECT_FALSE(lirAddressed(b.pool, b.Struct({{"a", i64}})));
}

TEST(ClassifyTest, WidthsAndPredicates) {
  PoolBuilder b;
  Index u8 = b.u8(), i64 = b.i64();
  EXPECT_EQ(scalarStoreWidth(b.pool, b.Struct({{"a", i64}})), 8u);
  EXPECT_EQ(scalarStoreWidth(b.pool, b.Struct({{"a", u8}})), 1u);
  EXPECT_EQ(scalarStoreWidth(b.pool, b.i16()), 2u);
  EXPECT_EQ(scalarStoreWidth(b.pool, b.i32()), 4u);
  EXPECT_EQ(scalarStoreWidth(b.pool, b.Prim(intern::PrimKind::F32)), 4u);
  EXPECT_EQ(scalarStoreWidth(b.pool, b.uw()), 8u);
  EXPECT_EQ(scalarStoreWidth(b.pool, b.Ptr(u8, false)), 8u);
  EXPECT_TRUE(primUnsigned(b.pool, u8));
  EXPECT_FALSE(primUnsigned(b.pool, 0));
  EXPECT_FALSE(primInt64(b.pool, b.boolean()));
  EXPECT_TRUE(primInt64(b.pool, b.uw()));
  EXPECT_TRUE(primInt64(b.pool, 0));
  EXPECT_EQ(constInt(b.pool, b.Int(b.i32(), "-1"), b.i32()), ~uint64_t{0});
  EXPECT_EQ(constInt(b.pool, b.Bool(true), b.boolean()), 1u);
  EXPECT_EQ(constInt(b.pool, b.Str("x"), u8), std::nullopt);
  EXPECT_TRUE(payloadStoredInline(b.pool, b.Tuple({i64})));
  EXPECT_FALSE(payloadStoredInline(b.pool, b.Interface()));
  EXPECT_FALSE(payloadStoredInline(b.pool, b.Struct({{"a", i64}})));

  auto array = [&](int64_t n, Index elem) {
    return std::get<intern::ArrayType>(b.pool.Get(b.Array(n, elem)));
  };
  EXPECT_EQ(arraySize(b.pool, array(3, u8)), 8u);
  EXPECT_EQ(arraySize(b.pool, array(3, b.i16())), 8u);
  EXPECT_EQ(arraySize(b.pool, array(0, i64)), 0u);
  Index u32 = b.u32();
  auto enumOf = [&](Index t) { return std::get<intern::EnumType>(b.pool.Get(t)); };
  // Tag, then four u32: 20 bytes.
  EXPECT_EQ(enumSlotBytes(b.pool, enumOf(b.Enum({{"A", {u32, u32, u32, u32}}}))), 32u);
  EXPECT_EQ(enumSlotBytes(b.pool, enumOf(b.Enum({{"A", {}}}))), 16u);
}

TEST(ClassifyArgsTest, OneWordPerArgument) {
  PoolBuilder b;
  Index i64 = b.i64(), f64 = b.Prim(intern::PrimKind::F64);
  auto show = [](const std::vector<argSlot>& slots) {
    std::string out;
    for (const argSlot& a : slots) {
      if (a.onStack) {
        out += "[" + std::to_string(a.stackOff) + "]";
      } else {
        out += (a.isFloat ? "v" : "x") + std::to_string(a.reg);
      }
      out += " ";
    }
    return out;
  };
  {
    auto [slots, area] = classifyArgs(b.pool, std::vector<Index>(9, i64), 0);
    EXPECT_EQ(show(slots), "x0 x1 x2 x3 x4 x5 x6 x7 [0] ");
    EXPECT_EQ(area, 16);
  }
  {
    auto [slots, area] = classifyArgs(b.pool, std::vector<Index>(9, i64), 1);
    EXPECT_EQ(show(slots), "x1 x2 x3 x4 x5 x6 x7 [0] [8] ");
    EXPECT_EQ(area, 16);
  }
  {
    std::vector<Index> types(10, f64);
    types.push_back(i64);
    auto [slots, area] = classifyArgs(b.pool, types, 0);
    EXPECT_EQ(show(slots), "v0 v1 v2 v3 v4 v5 v6 v7 [0] [8] x0 ");
    EXPECT_EQ(area, 16);
  }
  {
    // No-value and unresolved types still take a register.
    auto [slots, area] = classifyArgs(b.pool, {b.voidt(), 0, b.Prim(intern::PrimKind::F32)}, 0);
    EXPECT_EQ(show(slots), "x0 x1 v0 ");
    EXPECT_EQ(area, 0);
  }
}

}  // namespace
}  // namespace ryn::generator::arm64
