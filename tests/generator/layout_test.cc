// The layout oracles of the three back ends: wasm32 member sizes and LP64
// field sizes, with the alignments of the pool's rules.
#include <gtest/gtest.h>

#include <functional>

#include "generator/arm64/oracle.h"
#include "generator/layout/lp64/lp64.h"
#include "generator/wasm/oracle.h"
#include "generator/x64/oracle.h"
#include "transform/intern/format.h"
#include "../transform/intern/pool_builder.h"

namespace ryn::generator {
namespace {

using transform::intern::Index;
using transform::intern::testing::PoolBuilder;
namespace intern = transform::intern;

// Structs pad their fields, so {u8, u32} takes 4 + 4 = 8 bytes, while tuples pack their elements,
// so (u8, u32) takes 1 + 4 = 5 although its alignment is still 4. Arrays round up to a multiple of
// 4: three i16 are 6 bytes and take 8, three u8 take 4.
TEST(WasmOracleTest, MemberSizes) {
  PoolBuilder b;
  wasm::Oracle oracle;
  Index u8 = b.u8(), u32 = b.u32(), i32 = b.i32(), i64 = b.i64();
  struct Case {
    const char* name;
    Index type;
    uint32_t size, align;
  };
  // A tagged union or an enum puts 4 bytes of tag first, so u8 | i64 is 4 + 8 = 12. Two strings or
  // two i32 literals share one representation and need no tag, which leaves 8 and 4. A closure is
  // 4 bytes plus its environment: {i32, i64} pads to 16, giving 20.
  Case cases[] = {
      {"empty struct", b.Struct({}), 4, 1},
      {"struct {u8, u8, u8}", b.Struct({{"a", u8}, {"b", u8}, {"c", u8}}), 3, 1},
      {"struct {u8, u32}", b.Struct({{"a", u8}, {"b", u32}}), 8, 4},
      {"tuple (u8, u32)", b.Tuple({u8, u32}), 5, 4},
      {"empty tuple", b.Tuple({}), 0, 1},
      {"[3]i16", b.Array(3, b.i16()), 8, 2},
      {"[3]u8", b.Array(3, u8), 4, 1},
      {"[3]bool", b.Array(3, b.boolean()), 4, 1},
      {"empty union", intern::EmptyUnion(b.pool), 0, 4},
      {"union u8 | i64", b.Union({u8, i64}), 12, 4},
      {"union of strings", b.Union({b.Str("a"), b.Str("b")}), 8, 4},
      {"union of ints", b.Union({b.Int(i32, "1"), b.Int(i32, "2")}), 4, 4},
      {"enum A, B(i64), C(u8, u32)",
       b.Enum({{"A", {}}, {"B", {i64}}, {"C", {u8, u32}}}), 12, 4},
      {"enum without payloads", b.Enum({{"A", {}}, {"B", {}}}), 4, 4},
      {"interface", b.Interface(), 8, 4},
      {"closure without environment", b.Closure(b.Fn({}, i32), 0), 4, 4},
      {"closure with struct environment",
       b.Closure(b.Fn({}, i32), b.Struct({{"a", i32}, {"b", i64}})), 20, 4},
      {"void", b.voidt(), 0, 4},
      {"uw", b.uw(), 4, 4},
      {"string", b.Slice(u8), 8, 4},
      {"C union", b.CUnion({{"a", u8}}), 4, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(oracle.SizeOf(b.pool, c.type), c.size) << c.name;
    EXPECT_EQ(oracle.AlignOf(b.pool, c.type), c.align) << c.name;
  }
  // Index 0 stands for no type, as in the closure without an environment above, and still answers
  // with the alignment of one 4-byte word.
  EXPECT_EQ(oracle.AlignOf(b.pool, 0), 4u);
}

// Which values live in a block, and how large that block is: the enum with a
// payload is no aggregate but is still addressed through its block, while an
// interface is a scalar reference to an 8-byte block.
TEST(WasmOracleTest, RepresentationsAndBlocks) {
  PoolBuilder b;
  Index u8 = b.u8(), u32 = b.u32(), i32 = b.i32(), i64 = b.i64();
  struct Case {
    const char* name;
    Index type;
    bool aggregate, block;
    // A non-zero size does not imply a block: the union of i32 literals reports 4 but is not
    // addressed through one. The enum without payloads reports 0, although as a member it takes 4.
    uint64_t blockSize;
  };
  Case cases[] = {
      {"i64", i64, false, false, 0},
      {"struct {u8, u32}", b.Struct({{"a", u8}, {"b", u32}}), true, true, 8},
      {"empty struct", b.Struct({}), true, true, 4},
      {"empty tuple", b.Tuple({}), false, false, 0},
      {"string", b.Slice(u8), true, true, 8},
      {"[3]u8", b.Array(3, u8), true, true, 4},
      {"union of strings", b.Union({b.Str("a"), b.Str("b")}), true, true, 8},
      {"union of ints", b.Union({b.Int(i32, "1"), b.Int(i32, "2")}), false, false, 4},
      {"enum with payload", b.Enum({{"A", {}}, {"B", {i64}}}), false, true, 12},
      {"enum without payloads", b.Enum({{"A", {}}, {"B", {}}}), false, false, 0},
      {"interface", b.Interface(), true, true, 8},
      {"function type", b.Fn({}, i32), false, true, 4},
  };
  // Block addressing is asked of the pool's rule and of the oracle separately, because the two
  // must give the same answer for a value to be stored and read the same way.
  for (const Case& c : cases) {
    EXPECT_EQ(intern::IsAggregate(b.pool, c.type), c.aggregate) << c.name;
    EXPECT_EQ(intern::BlockAddressed(b.pool, c.type), c.block) << c.name;
    EXPECT_EQ(wasm::Oracle().BlockAddressed(b.pool, c.type), c.block) << c.name;
    EXPECT_EQ(wasm::blockSize(b.pool, c.type), c.blockSize) << c.name;
  }
  EXPECT_FALSE(intern::IsAggregate(b.pool, 0));
  using wasm::ValType;
  // Small integers widen to I32, and strings and interfaces are I32 as well because the value is
  // the address of their block. Types that carry nothing at run time have no value type: void, the
  // empty tuple, an integer literal type, whose value is known from the type, and index 0.
  const std::pair<Index, std::optional<ValType>> values[] = {
      {i64, ValType::I64}, {b.Prim(intern::PrimKind::U64), ValType::I64}, {b.Prim(intern::PrimKind::F32), ValType::F32},
      {b.Prim(intern::PrimKind::F64), ValType::F64}, {u8, ValType::I32}, {b.Slice(u8), ValType::I32},
      {b.Interface(), ValType::I32}, {b.voidt(), std::nullopt}, {b.Tuple({}), std::nullopt},
      {b.Int(i32, "1"), std::nullopt}, {0, std::nullopt}};
  for (auto [type, want] : values) EXPECT_EQ(wasm::lowerFromPool(b.pool, type), want) << type;
  EXPECT_FALSE(wasm::payloadInline(b.pool, 0));

  // A, B(i64), C(u8, u32): the i64 sits right after the tag, unaligned; u32
  // after the u8 is rounded up to 8.
  const auto& e = std::get<intern::EnumType>(
      b.pool.Get(b.Enum({{"A", {}}, {"B", {i64}}, {"C", {u8, u32}}})));
  EXPECT_EQ(wasm::variantPayloadOffset(b.pool, e, 1, 0), 4u);
  EXPECT_EQ(wasm::variantPayloadOffset(b.pool, e, 2, 0), 4u);
  EXPECT_EQ(wasm::variantPayloadOffset(b.pool, e, 2, 1), 8u);
  const auto& s = std::get<intern::StructType>(b.pool.Get(b.Struct({{"a", u8}, {"b", u32}})));
  EXPECT_EQ(wasm::structFieldOffset(b.pool, s, 1), 4u);
  // Every offset in one walk agrees with asking for each field.
  const auto& mixed = std::get<intern::StructType>(
      b.pool.Get(b.Struct({{"a", u8}, {"b", i64}, {"c", u8}, {"d", u8}, {"e", u32}, {"f", b.voidt()}, {"g", u8}})));
  std::vector<uint64_t> all = wasm::structFieldOffsets(b.pool, mixed);
  // The loop below runs over the offsets returned, so without this check a list that is too short
  // would pass unnoticed.
  ASSERT_EQ(all.size(), mixed.Fields.size());
  for (size_t i = 0; i < all.size(); i++) EXPECT_EQ(all[i], wasm::structFieldOffset(b.pool, mixed, i)) << i;
  // An empty struct takes 4 bytes as a member but has no fields, so the list of offsets is empty
  // rather than holding one zero.
  EXPECT_TRUE(wasm::structFieldOffsets(b.pool, std::get<intern::StructType>(b.pool.Get(b.Struct({})))).empty());
}

// The x64 and arm64 oracles are held to one table, since both follow the same LP64 field layout.
TEST(Lp64LayoutTest, FieldSizes) {
  PoolBuilder b;
  x64::Oracle x64;
  arm64::Oracle arm64;
  Index u8 = b.u8(), u16 = b.u16(), i32 = b.i32(), i64 = b.i64();
  struct Case {
    const char* name;
    Index type;
    uint32_t size, align;
  };
  // Field names and their order matter here. {ptr, len}, {start, end} and {start, end, inclusive}
  // give each field an 8-byte slot, so two u8 take 16 and three take 24, while the alignment stays
  // that of the fields. The same u8 fields as {len, ptr} are an ordinary struct of 2 bytes. Enums
  // keep a 4-byte tag: A(u8), B(i64) is 4 + 8 = 12, but B(u8, i64) pads the i64 to offset 8 and
  // ends at 16.
  Case cases[] = {
      {"ptr, len of u8", b.Struct({{"ptr", u8}, {"len", u8}}), 16, 1},
      {"len, ptr of u8", b.Struct({{"len", u8}, {"ptr", u8}}), 2, 1},
      {"range of u8", b.Struct({{"start", u8}, {"end", u8}, {"inclusive", u8}}), 24, 1},
      {"start, end", b.Struct({{"start", i32}, {"end", i32}}), 16, 4},
      {"empty struct", b.Struct({}), 8, 1},
      {"struct of void", b.Struct({{"v", b.voidt()}}), 8, 4},
      {"struct {u8, i64}", b.Struct({{"a", u8}, {"b", i64}}), 16, 8},
      {"struct {i64, u8}", b.Struct({{"a", i64}, {"b", u8}}), 16, 8},
      {"struct {u8, u16}", b.Struct({{"a", u8}, {"b", u16}}), 4, 2},
      {"tuple (u8, i64)", b.Tuple({u8, i64}), 9, 8},
      {"enum A(u8), B(i64)", b.Enum({{"A", {u8}}, {"B", {i64}}}), 12, 8},
      {"enum B(u8, i64)", b.Enum({{"B", {u8, i64}}}), 16, 8},
      {"enum A, B(u16)", b.Enum({{"A", {}}, {"B", {u16}}}), 8, 8},
      {"enum without payloads", b.Enum({{"A", {}}}), 8, 8},
      {"union i32 | i64", b.Union({i32, i64}), 16, 8},
      {"union u8 | u16", b.Union({u8, u16}), 8, 8},
      {"empty union", intern::EmptyUnion(b.pool), 0, 8},
      {"union of strings", b.Union({b.Str("a"), b.Str("b")}), 16, 8},
      {"union of bools", b.Union({b.Bool(true), b.Bool(false)}), 8, 8},
      {"[3]u8", b.Array(3, u8), 3, 1},
      {"[5]i32", b.Array(5, i32), 20, 4},
      // An array inside a struct takes C's bytes, aligned as its element.
      {"struct {[3]f32}", b.Struct({{"v", b.Array(3, b.Prim(intern::PrimKind::F32))}}), 12, 4},
      {"struct {[3]u8, i32}", b.Struct({{"b", b.Array(3, u8)}, {"n", i32}}), 8, 4},
      {"[0]i64", b.Array(0, i64), 0, 8},
      {"interface", b.Interface(), 16, 8},
      {"string", b.Slice(u8), 16, 8},
      {"closure", b.Closure(b.Fn({}, u8), i64), 16, 8},
      {"C union", b.CUnion({}), 8, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(x64.SizeOf(b.pool, c.type), c.size) << c.name;
    EXPECT_EQ(arm64.SizeOf(b.pool, c.type), c.size) << c.name;
    EXPECT_EQ(x64.AlignOf(b.pool, c.type), c.align) << c.name;
    EXPECT_EQ(arm64.AlignOf(b.pool, c.type), c.align) << c.name;
  }
  // The helpers accept a missing type too: index 0 aligns as an 8-byte word, its function value is
  // 8 bytes with no environment added, and a null enum measures 0.
  EXPECT_EQ(x64.AlignOf(b.pool, 0), 8u);
  EXPECT_EQ(layout::lp64::FnValuePayloadBytes(b.pool, 0), 8u);
  EXPECT_FALSE(layout::lp64::IsWideSpecialPair(b.pool, 0));
  EXPECT_TRUE(layout::lp64::IsWideSpecialPair(b.pool, b.Slice(u8)));
  EXPECT_EQ(layout::lp64::EnumSize(b.pool, nullptr), 0u);
}

TEST(Lp64LayoutTest, OffsetsAndAggregates) {
  PoolBuilder b;
  namespace lp64 = layout::lp64;
  Index u8 = b.u8(), u16 = b.u16(), i64 = b.i64();
  // Looks a field up by name in a struct type. The index must name a struct, or std::get throws.
  auto fieldOf = [&](Index s, std::string_view name) {
    return lp64::StructFieldOffset(b.pool, std::get<intern::StructType>(b.pool.Get(s)), name);
  };
  // The first two structs have the names that get 8-byte slots, so their offsets are 8 and 16
  // although every field is one byte. The third uses plain alignment: u16 at 2, then i64 at 8,
  // past the end of the u16 at 4.
  Index pair = b.Struct({{"ptr", u8}, {"len", u8}});
  Index range = b.Struct({{"start", u8}, {"end", u8}, {"inclusive", u8}});
  Index mixed = b.Struct({{"a", u8}, {"b", u16}, {"c", i64}});
  struct Offset {
    Index type;
    const char* field;
    uint32_t offset;
  };
  for (const Offset& c : {Offset{pair, "len", 8}, Offset{range, "inclusive", 16},
                          Offset{mixed, "b", 2}, Offset{mixed, "c", 8}}) {
    lp64::FieldSlot slot = fieldOf(c.type, c.field);
    EXPECT_TRUE(slot.Found) << c.field;
    EXPECT_EQ(slot.Offset, c.offset) << c.field;
  }
  EXPECT_EQ(fieldOf(mixed, "c").Type, i64);
  // A name the struct lacks is reported through Found, so callers must check it before they use
  // the offset.
  EXPECT_FALSE(fieldOf(mixed, "d").Found);

  // Tuple elements are packed: u8 at 0, i64 at 1, u16 at 9. An index past the last element gives
  // the end of the tuple, 1 + 8 + 2 = 11.
  const auto& tuple = std::get<intern::TupleType>(b.pool.Get(b.Tuple({u8, i64, u16})));
  EXPECT_EQ(lp64::TupleElemOffset(b.pool, tuple, 1), 1u);
  EXPECT_EQ(lp64::TupleElemOffset(b.pool, tuple, 2), 9u);
  EXPECT_EQ(lp64::TupleElemOffset(b.pool, tuple, 7), 11u);

  // A struct that is empty or wraps one scalar is held as a plain value, so it is not addressed
  // through a block. Two fields, or one field that is itself an aggregate, such as a tuple or a C
  // union, make it an aggregate.
  struct Shape {
    const char* name;
    Index type;
    bool scalarStruct, aggregate;
    uint32_t aggregateSize;
  };
  // Both members are i32 literals, so no tag is needed and the value stays a scalar, in contrast
  // to the tagged u8 | i64 below, which is an aggregate of 16 bytes.
  Index untagged = b.Union({b.Int(b.i32(), "1"), b.Int(b.i32(), "2")});
  Shape shapes[] = {
      {"empty struct", b.Struct({}), true, false, 8},
      {"struct {i64}", b.Struct({{"a", i64}}), true, false, 8},
      {"struct {(u8, u8)}", b.Struct({{"a", b.Tuple({u8, u8})}}), false, true, 2},
      {"struct {u8, u8}", b.Struct({{"a", u8}, {"b", u8}}), false, true, 2},
      {"ptr, len", pair, false, true, 16},
      {"interface", b.Interface(), false, true, 16},
      {"payload enum", b.Enum({{"A", {i64}}}), false, true, 12},
      {"enum without payloads", b.Enum({{"A", {}}}), false, false, 0},
      {"untagged union", untagged, false, false, 8},
      {"tagged union", b.Union({u8, i64}), false, true, 16},
      {"[2]u8", b.Array(2, u8), false, true, 2},
      {"i64", i64, false, false, 8},
      {"C union", b.CUnion({{"a", u8}, {"b", i64}}), false, true, 8},
      {"struct {C union}", b.Struct({{"a", b.CUnion({{"a", u8}})}}), false, true, 8},
      {"empty tuple", b.Tuple({}), false, false, 0},
      {"function type", b.Fn({}, i64), false, true, 8},
  };
  const lp64::Oracle oracle;
  for (const Shape& c : shapes) {
    EXPECT_EQ(lp64::IsScalarStructValue(b.pool, c.type), c.scalarStruct) << c.name;
    EXPECT_EQ(lp64::BlockAddressed(b.pool, c.type), c.aggregate) << c.name;
    EXPECT_EQ(oracle.BlockAddressed(b.pool, c.type), c.aggregate) << c.name;
    // The size is asked for scalars too: i64 answers 8 although it is no aggregate, while an enum
    // without payloads and an empty tuple answer 0.
    EXPECT_EQ(lp64::AggregateByteSize(b.pool, c.type), c.aggregateSize) << c.name;
  }
}

// A function value is as large as the largest closure environment of its
// signature, except environments that hold such a function value by value;
// a closure of the signature held by value is a finite closure and counts.
TEST(OracleTest, FunctionValuesTakeTheirLargestClosure) {
  PoolBuilder b;
  wasm::Oracle wasm;
  x64::Oracle x64;
  Index i32 = b.i32(), i64 = b.i64();
  Index sig = b.Fn({i32}, i32);
  // No closure of this signature exists yet, so a function value is just its leading word, 4 bytes
  // on wasm32 and 8 on LP64.
  EXPECT_EQ(wasm.SizeOf(b.pool, sig), 4u);
  EXPECT_EQ(x64.SizeOf(b.pool, sig), 8u);

  // The results are dropped on purpose: making the closure type in the pool is enough for the size
  // of the signature to take it into account.
  b.Closure(sig, b.Tuple({i64}));          // 8 bytes
  b.Closure(sig, b.Tuple({i64, i32}));     // 12 bytes
  b.Closure(sig, b.Tuple({i64, i64, i64}));  // 24 bytes: the largest
  EXPECT_EQ(wasm.SizeOf(b.pool, sig), 4u + 24u);
  EXPECT_EQ(x64.SizeOf(b.pool, sig), 8u + 24u);

  // Environments holding a function value of this signature by value do not
  // count; behind a pointer they do.
  b.Closure(sig, b.Tuple({sig, b.Array(10, i64)}));
  EXPECT_EQ(wasm.SizeOf(b.pool, sig), 28u);
  EXPECT_EQ(x64.SizeOf(b.pool, sig), 32u);
  // A pointer has a fixed size, so there is no cycle and the environment counts: the pointer plus
  // 5 * 8 = 40 bytes, which now beats 24.
  b.Closure(sig, b.Tuple({b.Ptr(sig, true), b.Array(5, i64)}));
  EXPECT_EQ(wasm.SizeOf(b.pool, sig), 4u + 4u + 40u);
  EXPECT_EQ(x64.SizeOf(b.pool, sig), 8u + 8u + 40u);
  // The inner closure has no environment and so a finite size. On wasm32 it is 4 bytes, padded to
  // 8 because the i64 array aligns to 8; on x64 it is 8 already. The array adds 20 * 8 = 160.
  b.Closure(sig, b.Struct({{"f", b.Closure(sig, 0)}, {"pad", b.Array(20, i64)}}));
  EXPECT_EQ(wasm.SizeOf(b.pool, sig), 4u + 8u + 160u);
  EXPECT_EQ(x64.SizeOf(b.pool, sig), 8u + 8u + 160u);
}

TEST(OracleTest, SizesPastThirtyTwoBitsAreDetected) {
  PoolBuilder b;
  wasm::Oracle wasm;
  x64::Oracle x64;
  arm64::Oracle arm64;
  Index u8 = b.u8();
  // One byte more than a uint32_t can hold.
  Index big = b.Array(int64_t{1} << 32, u8);
  // The largest multiple of 8 below 2^32, so rounding up to 4 or 8 cannot push it over. It fits
  // alone, but two in a tuple add up to 2^33 - 16 and do not.
  Index fits = b.Array((int64_t{1} << 32) - 8, u8);
  // The overflow is reached by each kind of composition: a field, a sum, a payload, a union
  // member, an environment, and a product. In the last, the inner array is only 2^22 bytes and the
  // outer count lifts it to 2^42.
  Index types[] = {big, b.Struct({{"a", big}}), b.Tuple({fits, fits}),
                   b.Enum({{"A", {big}}}), b.Union({big, u8}),
                   b.Closure(b.Fn({}, u8), big), b.Array(1 << 20, b.Array(1 << 20, b.i32()))};
  for (const transform::LayoutOracle* oracle :
       std::initializer_list<const transform::LayoutOracle*>{&wasm, &x64, &arm64}) {
    EXPECT_EQ(oracle->CheckedSizeOf(b.pool, fits), UINT32_MAX - 7);
    for (Index t : types) {
      EXPECT_EQ(oracle->CheckedSizeOf(b.pool, t), std::nullopt) << intern::Format(b.pool, t);
      // SizeOf has no way to report failure and saturates, so a caller that must tell an overflow
      // apart uses CheckedSizeOf.
      EXPECT_EQ(oracle->SizeOf(b.pool, t), UINT32_MAX) << intern::Format(b.pool, t);
    }
  }
}

TEST(OracleTest, ContextFallsBackToThePoolRules) {
  PoolBuilder b;
  x64::Oracle x64;
  Index uw = b.uw(), empty = b.Struct({});
  EXPECT_EQ(transform::ValueSize(nullptr, b.pool, transform::LayoutForArch("arm64"), uw), 8u);
  EXPECT_EQ(transform::ValueSize(nullptr, b.pool, transform::LayoutForArch("wasm32"), uw), 4u);
  EXPECT_EQ(transform::ValueSize(nullptr, b.pool, transform::LayoutForArch(""), empty), 4u);
  // A given oracle wins over the layout passed beside it: uw is 8 bytes by x64 even though the
  // layout is that of wasm32.
  EXPECT_EQ(transform::ValueSize(&x64, b.pool, transform::LayoutForArch("wasm32"), uw), 8u);
  EXPECT_EQ(transform::ValueAlign(nullptr, b.pool, intern::Wasm32Layout, 0), 4u);
  // 2^40 elements of 8 bytes are 2^43, so the overflow is also detected when no oracle is given.
  EXPECT_EQ(transform::CheckedValueSize(nullptr, b.pool, intern::LP64Layout,
                                        b.Array(int64_t{1} << 40, uw)),
            std::nullopt);
}

// Tree(k) is a struct of two Tree(k - 1): 2^k paths lead to the leaves but
// only k + 1 types do. Every rule set measures each struct once per query,
// where walking every path measured 2^k of them.
TEST(OracleTest, SharedFieldTypesAreMeasuredOncePerQuery) {
  PoolBuilder b;
  wasm::Oracle wasm;
  x64::Oracle x64;
  arm64::Oracle arm64;
  constexpr int kDepth = 24;
  Index tree = b.i64();
  for (int k = 1; k <= kDepth; k++) tree = b.Struct({{"l", tree}, {"r", tree}});
  // Each level doubles the 8 bytes of the i64 without padding, so depth 24 gives 2^27 bytes, which
  // still fits in 32 bits.
  const uint64_t bytes = uint64_t{8} << kDepth;
  struct Measure {
    const char* name;
    // The size is a callback so that its work happens between the two readings of the counter
    // below. The alignment is computed while the table is built and stays outside the count.
    std::function<uint64_t()> size;
    uint32_t align;
  };
  Measure measures[] = {
      {"pool rules, wasm32", [&] { return intern::WideSizeOf(b.pool, tree, intern::Wasm32Layout); },
       intern::AlignOf(b.pool, tree, intern::Wasm32Layout)},
      {"pool rules, LP64", [&] { return intern::WideSizeOf(b.pool, tree, intern::LP64Layout); },
       intern::AlignOf(b.pool, tree, intern::LP64Layout)},
      {"wasm member size", [&] { return wasm::memberByteSize(b.pool, tree); }, wasm.AlignOf(b.pool, tree)},
      {"wasm oracle", [&] { return wasm.WideSizeOf(b.pool, tree); }, wasm.AlignOf(b.pool, tree)},
      {"LP64 field size", [&] { return layout::lp64::WideFieldByteSize(b.pool, tree); },
       layout::lp64::AlignOf(b.pool, tree)},
      {"x64 oracle", [&] { return x64.WideSizeOf(b.pool, tree); }, x64.AlignOf(b.pool, tree)},
      {"arm64 oracle", [&] { return arm64.WideSizeOf(b.pool, tree); }, arm64.AlignOf(b.pool, tree)},
  };
  for (const Measure& m : measures) {
    uint64_t before = intern::StructLayoutsMeasured;
    EXPECT_EQ(m.size(), bytes) << m.name;
    EXPECT_EQ(m.align, 8u) << m.name;
    // The limit is 2 * 24 = 48 measured structs, which leaves room for a second visit per level
    // but is far below the 2^24 paths.
    EXPECT_LE(intern::StructLayoutsMeasured - before, uint64_t{2} * kDepth) << m.name;
  }
}

// A named type is made before its fields are filled in: a size asked for in
// between must not outlive the change.
TEST(OracleTest, SizesFollowFieldsFilledInLater) {
  PoolBuilder b;
  wasm::Oracle wasm;
  x64::Oracle x64;
  // The struct starts with no fields and is nominal, so its index can stay the same while its
  // fields are set later.
  Index named = b.pool.Intern(intern::StructType{{intern::OriginMode::Nominal}, {}});
  Index holder = b.Struct({{"a", named}, {"b", named}});
  // These queries come first so that any size remembered from them would show up below. The empty
  // struct counts 4 bytes on wasm32 and 8 on x64, twice in the holder.
  EXPECT_EQ(wasm.SizeOf(b.pool, holder), 8u);
  EXPECT_EQ(x64.SizeOf(b.pool, holder), 16u);
  EXPECT_EQ(intern::SizeOf(b.pool, holder, intern::Wasm32Layout), 8u);
  // Only the named struct changes; the holder is not made again. {i64, i32} is 12 bytes padded to
  // 16, so the holder must now read 2 * 16 = 32 under every rule set.
  b.pool.SetStructFields(named, {{"x", false, b.i64()}, {"y", false, b.i32()}});
  EXPECT_EQ(wasm.SizeOf(b.pool, holder), 32u);
  EXPECT_EQ(x64.SizeOf(b.pool, holder), 32u);
  EXPECT_EQ(intern::SizeOf(b.pool, holder, intern::Wasm32Layout), 32u);
  EXPECT_EQ(intern::AlignOf(b.pool, holder, intern::Wasm32Layout), 8u);
}

}  // namespace
}  // namespace ryn::generator
