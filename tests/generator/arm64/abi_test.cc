// Value classes, widths and the own calling convention.
#include <gtest/gtest.h>

#include "generator/arm64/abi.h"
#include "generator/arm64/walker.h"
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
  // Type index 0 stands for an unresolved type and counts as a word. A struct of ptr then len is a
  // pair of 16 bytes even when both fields are u8, while len then ptr is memory: names and order
  // decide, not field sizes. Memory sizes carry no padding here: (u8, i64) is 1 + 8 = 9, and the
  // enum with B(i64) is a 4-byte tag + 8 = 12. A zero-length array is still memory, unlike the
  // empty tuple, which has no value at all.
  Case cases[] = {
      {"unresolved", 0, kClassWord, 8},
      {"i64", i64, kClassWord, 8},
      {"f64", b.Prim(intern::PrimKind::F64), kClassFloat, 8},
      {"f32", b.Prim(intern::PrimKind::F32), kClassFloat, 4},
      {"void", b.voidt(), kClassNone, 0},
      {"ptr, len of u8", b.Struct({{"ptr", u8}, {"len", u8}}), kClassPair, 16},
      {"len, ptr", b.Struct({{"len", i64}, {"ptr", i64}}), kClassMemory, 16},
      {"start, end, inclusive", b.Struct({{"start", i64}, {"end", i64}, {"inclusive", b.boolean()}}),
       kClassMemory, 24},
      {"struct {i64}", b.Struct({{"a", i64}}), kClassWord, 8},
      {"struct {[2]i64}", b.Struct({{"a", b.Array(2, i64)}}), kClassMemory, 16},
      {"empty struct", b.Struct({}), kClassWord, 8},
      {"empty tuple", b.Tuple({}), kClassNone, 0},
      {"tuple (u8, i64)", b.Tuple({u8, i64}), kClassMemory, 9},
      {"enum without payloads", b.Enum({{"A", {}}, {"B", {}}}), kClassWord, 8},
      {"enum A, B(i64)", b.Enum({{"A", {}}, {"B", {i64}}}), kClassMemory, 12},
      {"union 1 | 2 | 3", b.Union({b.Int(i32, "1"), b.Int(i32, "2"), b.Int(i32, "3")}), kClassWord, 8},
      {"union 1 | \"a\"", b.Union({b.Int(i32, "1"), b.Str("a")}), kClassMemory, 24},
      {"[3]u8", b.Array(3, u8), kClassMemory, 3},
      {"[3]i16", b.Array(3, b.i16()), kClassMemory, 6},
      {"[0]i64", b.Array(0, i64), kClassMemory, 0},
      {"string", b.Slice(u8), kClassPair, 16},
      {"closure", b.Closure(b.Fn({}, u8), b.Struct({{"a", i64}, {"b", i64}})), kClassMemory, 24},
      {"function type", b.Fn({}, u8), kClassWord, 8},
      {"interface", b.Interface(), kClassWord, 8},
      {"pointer", b.Ptr(i64, false), kClassWord, 8},
  };
  for (const Case& c : cases) {
    ValueClass v = classify(b.pool, c.type);
    EXPECT_EQ(v.cls, c.cls) << c.name;
    EXPECT_EQ(v.size, c.size) << c.name;
  }
  // Being addressed is a separate question from the class: an interface and a struct of one i64
  // are both words, yet only the interface is addressed.
  EXPECT_TRUE(lirAddressed(b.pool, b.Interface()));
  EXPECT_TRUE(lirAddressed(b.pool, b.CUnion({{"a", i32}})));
  EXPECT_TRUE(lirAddressed(b.pool, b.Slice(u8)));
  EXPECT_FALSE(lirAddressed(b.pool, 0));
  EXPECT_FALSE(lirAddressed(b.pool, b.Struct({{"a", i64}})));
}

TEST(ClassifyTest, WidthsAndPredicates) {
  PoolBuilder b;
  Index u8 = b.u8(), i64 = b.i64();
  // A struct with a single field is stored at that field's width, so {u8} writes 1 byte and {i64}
  // writes 8.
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
  // An unresolved type acts as a signed 64-bit integer: this holds for index 0, while primUnsigned
  // above is false for it.
  EXPECT_TRUE(primInt64(b.pool, 0));
  // The i32 constant -1 comes back sign-extended to all 64 bits, not as 0xffffffff.
  EXPECT_EQ(constInt(b.pool, b.Int(b.i32(), "-1"), b.i32()), ~uint64_t{0});
  EXPECT_EQ(constInt(b.pool, b.Bool(true), b.boolean()), 1u);
  // A constant that is not a number gives nullopt rather than 0, so callers can tell the two
  // apart.
  EXPECT_EQ(constInt(b.pool, b.Str("x"), u8), std::nullopt);
  EXPECT_TRUE(payloadStoredInline(b.pool, b.Tuple({i64})));
  EXPECT_FALSE(payloadStoredInline(b.pool, b.Interface()));
  // A struct of one i64 is a word, but as a payload it is not stored inline, whereas a tuple
  // holding the same i64 is.
  EXPECT_FALSE(payloadStoredInline(b.pool, b.Struct({{"a", i64}})));

  Index u32 = b.u32();
  auto enumOf = [&](Index t) { return std::get<intern::EnumType>(b.pool.Get(t)); };
  // Tag, then four u32: 20 bytes.
  EXPECT_EQ(enumSlotBytes(b.pool, enumOf(b.Enum({{"A", {u32, u32, u32, u32}}}))), 32u);
  // Slots grow in steps of 16 bytes: the lone 4-byte tag takes 16, and the 20 bytes above round up
  // to 32.
  EXPECT_EQ(enumSlotBytes(b.pool, enumOf(b.Enum({{"A", {}}}))), 16u);
}

TEST(ClassifyArgsTest, OneWordPerArgument) {
  PoolBuilder b;
  Index i64 = b.i64(), f64 = b.Prim(intern::PrimKind::F64);
  // Writes each slot as x or v with its register number, or as the stack offset in brackets, so
  // that one string compares the whole assignment in argument order.
  auto show = [](const std::vector<ArgSlot>& slots) {
    std::string out;
    for (const ArgSlot& a : slots) {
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
    // Eight integers fill x0 to x7 and the ninth goes to offset 0. Its 8 bytes round up to an area
    // of 16, which keeps the stack pointer 16-byte aligned.
    auto [slots, area] = classifyArgs(b.pool, std::vector<Index>(9, i64), 0);
    EXPECT_EQ(show(slots), "x0 x1 x2 x3 x4 x5 x6 x7 [0] ");
    EXPECT_EQ(area, 16);
  }
  {
    // Starting at 1 leaves x0 out of the assignment, so two of the nine arguments spill; their 16
    // bytes need no rounding.
    auto [slots, area] = classifyArgs(b.pool, std::vector<Index>(9, i64), 1);
    EXPECT_EQ(show(slots), "x1 x2 x3 x4 x5 x6 x7 [0] [8] ");
    EXPECT_EQ(area, 16);
  }
  {
    // Integer and float registers are counted apart: ten f64 use up v0 to v7 and two stack slots,
    // yet the i64 after them still gets x0.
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

// How structs and C unions cross the C boundary by value.
TEST(CABITest, Classes) {
  PoolBuilder b;
  Index f32 = b.Prim(intern::PrimKind::F32), f64 = b.Prim(intern::PrimKind::F64);
  Index u8 = b.u8(), i32 = b.i32(), i64 = b.i64();
  struct Case {
    const char* name;
    Index type;
    const char* shape;  // "hfa" / "words" / "memory" / "zero" / "refused"
    uint32_t size;
    // Byte offset of each float once nested structs and arrays are flattened; empty for the other
    // shapes.
    std::vector<uint32_t> hfaOffsets;
    // Number of 8-byte general registers the value needs; 0 unless the shape is "words".
    int words;
  };
  // Sizes follow C layout, padding included: two i64 and a u8 take 24 bytes, and u8 b[3] before an
  // i32 takes 8. The float shape is bounded by member count, not by size: four f64 at 32 bytes
  // qualify, five f32 at 20 do not.
  Case cases[] = {
      {"two f32", b.Struct({{"x", f32}, {"y", f32}}), "hfa", 8, {0, 4}, 0},
      {"four f64", b.Struct({{"a", f64}, {"b", f64}, {"c", f64}, {"d", f64}}), "hfa", 32, {0, 8, 16, 24}, 0},
      {"f32 v[3]", b.Struct({{"v", b.Array(3, f32)}}), "hfa", 12, {0, 4, 8}, 0},
      {"u8 b[3]; i32 i", b.Struct({{"b", b.Array(3, u8)}, {"i", b.i32()}}), "words", 8, {}, 1},
      {"{f32, f32} beside f32", b.Struct({{"p", b.Struct({{"x", f32}, {"y", f32}})}, {"z", f32}}), "hfa", 12,
       {0, 4, 8}, 0},
      // Not a homogeneous float aggregate: integer words up to 16 bytes, by
      // reference past that, as C passes them.
      {"five f32", b.Struct({{"a", f32}, {"b", f32}, {"c", f32}, {"d", f32}, {"e", f32}}), "memory", 20, {}, 0},
      {"f32 and f64", b.Struct({{"a", f32}, {"b", f64}}), "words", 16, {}, 2},
      {"i32 and f32", b.Struct({{"a", i32}, {"b", f32}}), "words", 8, {}, 1},
      {"C union with f32", b.CUnion({{"a", i32}, {"b", f32}}), "words", 8, {}, 1},
      {"16 bytes of integers", b.Struct({{"a", i64}, {"b", i64}}), "words", 16, {}, 2},
      {"17 bytes of fields", b.Struct({{"a", i64}, {"b", i64}, {"c", u8}}), "memory", 24, {}, 0},
      {"3 bytes", b.Struct({{"r", u8}, {"g", u8}, {"b", u8}}), "words", 3, {}, 1},
      {"C union of integers", b.CUnion({{"a", i32}, {"b", i64}}), "words", 8, {}, 1},
      {"empty", b.Struct({}), "zero", 0, {}, 0},
  };
  for (const Case& c : cases) {
    CABIClass k;
    std::optional<std::string> why = cabiClassify(b.pool, c.type, k);
    // The size is tested first because an empty struct has neither flag set to tell it from
    // "words". No row expects "refused", so a returned reason fails its row, and the remaining
    // fields are then skipped.
    std::string shape = why ? "refused" : k.size == 0 ? "zero" : k.hfa ? "hfa" : k.memory ? "memory" : "words";
    EXPECT_EQ(shape, c.shape) << c.name;
    if (why) continue;
    EXPECT_EQ(k.size, c.size) << c.name;
    EXPECT_EQ(k.hfaOffsets, c.hfaOffsets) << c.name;
    EXPECT_EQ(k.words, c.words) << c.name;
  }
}

// Pieces take x0 to x7 and v0 to v7 in order, then 8-byte stack slots; an
// empty struct takes nothing, so the next argument gets its register.
TEST(CABITest, Homes) {
  PoolBuilder b;
  Index i64 = b.i64(), f32 = b.Prim(intern::PrimKind::F32);
  Index pair = b.Struct({{"a", i64}, {"b", i64}});
  Index two = b.Struct({{"x", f32}, {"y", f32}});
  Index empty = b.Struct({});
  // Runs the steps in the order they depend on: classify each aggregate, split each argument into
  // pieces, then place all pieces at once, since a register is free only if earlier arguments left
  // it. Scalars keep a default class, so that classes stays indexed by argument number.
  auto home = [&](const std::vector<Index>& args, int32_t& area) {
    std::vector<CABIPiece> pieces;
    std::vector<CABIClass> classes(args.size());
    for (size_t i = 0; i < args.size(); i++) {
      if (cabiAggregate(b.pool, args[i])) {
        // An empty result means there was no reason to refuse the type.
        EXPECT_FALSE(cabiClassify(b.pool, args[i], classes[i]));
      }
      std::vector<CABIPiece> more = cabiPieces(b.pool, args[i], classes[i], i);
      pieces.insert(pieces.end(), more.begin(), more.end());
    }
    cabiHome(pieces, classes, area);
    return pieces;
  };
  int32_t area = 0;
  std::vector<CABIPiece> pieces = home({pair, empty, two, i64, i64, i64, i64, i64, i64, i64}, area);
  // Two pieces for the pair, none for the empty struct, two for the floats and one for each of the
  // seven integers: 2 + 0 + 2 + 7 = 11.
  ASSERT_EQ(pieces.size(), 11u);
  EXPECT_EQ(pieces[0].reg, 0u);  // the pair: x0, x1
  EXPECT_EQ(pieces[1].reg, 1u);
  // off is the piece's position inside its own struct, not on the stack; stackOff holds the
  // latter.
  EXPECT_EQ(pieces[1].off, 8u);
  EXPECT_TRUE(pieces[2].isFloat && pieces[2].isF32 && pieces[2].reg == 0 && pieces[2].off == 0);  // s0
  EXPECT_TRUE(pieces[3].isFloat && pieces[3].reg == 1 && pieces[3].off == 4);                    // s1
  EXPECT_EQ(pieces[4].reg, 2u);  // the first integer after them
  EXPECT_EQ(pieces[9].reg, 7u);
  // The pair and six integers have used x0 to x7, so the seventh integer takes the first stack
  // slot.
  EXPECT_TRUE(pieces[10].onStack);
  EXPECT_EQ(pieces[10].stackOff, 0);
  EXPECT_EQ(area, 16);

  // Seven integers leave one register: the pair that needs two goes whole
  // to the stack, and the integer after it does not take x7.
  pieces = home({i64, i64, i64, i64, i64, i64, i64, pair, i64}, area);
  ASSERT_EQ(pieces.size(), 10u);
  EXPECT_TRUE(pieces[7].onStack && pieces[7].stackOff == 0 && pieces[7].off == 0);
  EXPECT_TRUE(pieces[8].onStack && pieces[8].stackOff == 8 && pieces[8].off == 8);
  EXPECT_TRUE(pieces[9].onStack && pieces[9].stackOff == 16);
  // Three slots use 24 bytes, rounded up to 32.
  EXPECT_EQ(area, 32);
}

}  // namespace
}  // namespace ryn::generator::arm64
