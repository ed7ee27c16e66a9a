/*
 * Checks the interning pool and the helper queries that read it. Records go in through Intern,
 * which hands back a small number, and equality of two types or values is then equality of those
 * numbers, so the tests pin down which fields separate entries and which do not. Sequences have
 * their own handles, and tuples, unions and instance arguments store such handles. Index 0 means
 * unresolved or not found throughout. The later tests build unions, enums and integer literals on
 * a pool and check the predicates over them.
 */
#include "transform/intern/pool.h"

#include <gtest/gtest.h>

#include "ast/ast.h"
#include "pool_builder.h"

namespace ryn::transform::intern {
namespace {

using testing::PoolBuilder;

// The calls add exactly four entries: i32, the two pointers and the C-named i32. Len counts them
// without index 0, and the repeated Intern calls leave it unchanged.
TEST(PoolTest, EqualRecordsShareOneIndex) {
  PoolBuilder b;
  Index i32 = b.i32();
  Index mut_ptr = b.Ptr(i32, false);
  EXPECT_EQ(b.pool.Intern(PrimitiveType{PrimKind::I32, ""}), i32);
  EXPECT_EQ(b.Ptr(i32, false), mut_ptr);
  Index con_ptr = b.Ptr(i32, true);
  EXPECT_NE(con_ptr, mut_ptr);
  EXPECT_EQ(con_ptr, mut_ptr + 1);
  // A C-namespace primitive is its own entry.
  EXPECT_NE(b.pool.Intern(PrimitiveType{PrimKind::I32, "int"}), i32);
  EXPECT_EQ(b.pool.Len(), 4u);
  // Lookup finds an equal entry and adds none.
  EXPECT_EQ(b.pool.Lookup(PointerType{i32, true}), con_ptr);
  EXPECT_EQ(b.pool.Lookup(PointerType{con_ptr, true}), 0u);
  // An empty Value is a plain miss for Lookup, whereas Intern stops the process on the same value.
  EXPECT_EQ(b.pool.Lookup(Value{}), 0u);
  EXPECT_EQ(b.pool.Len(), 4u);
}

TEST(PoolTest, DeclarationsCompareByIdentity) {
  ast::Arena arena;
  auto* point = arena.New<ast::ValueDecl>();
  auto* other = arena.New<ast::ValueDecl>();
  // With equal names, only the address of the declaration can tell the two apart.
  point->Name = other->Name = "Point";
  Pool pool;
  auto nominal = [&](ast::ValueDecl* decl) {
    return pool.Intern(StructType{{OriginMode::Nominal, decl}, {}});
  };
  Index a = nominal(point);
  EXPECT_EQ(nominal(point), a);
  EXPECT_NE(nominal(other), a);
  EXPECT_NE(pool.Intern(FnValue{point}), pool.Intern(FnValue{other}));

  // Instances: same generic declaration, arguments and site.
  SeqIndex args = pool.SeqIntern({a});
  // The ordinary declaration slot is null here and the generic declaration goes in the next one;
  // the three checks below vary only the site or the argument handle.
  auto instance = [&](SeqIndex args, uint32_t site) {
    return pool.Intern(EnumType{{OriginMode::Instance, nullptr, point, args, site}, {}});
  };
  EXPECT_EQ(instance(args, 7), instance(args, 7));
  EXPECT_NE(instance(args, 7), instance(args, 8));
  EXPECT_NE(instance(args, 7), instance(pool.SeqIntern({}), 7));
}

// Node identities are stamped after the early passes have already interned
// types, and elaboration fills in computed declaration names: neither may
// split one type into two entries.
TEST(PoolTest, LaterStampingOrNamingDoesNotSplitEntries) {
  ast::Arena arena;
  auto* len = arena.New<ast::IntLit>();
  auto* decl = arena.New<ast::ValueDecl>();
  Pool pool;
  Index u8 = pool.Intern(PrimitiveType{PrimKind::U8, ""});
  Index array = pool.Intern(ArrayType{4, u8, len});
  Index type = pool.Intern(StructType{{OriginMode::Nominal, decl}, {}});
  // The entry already holds this node's address. If hash or comparison read the ID, the same
  // ArrayType would now miss its entry and be added a second time.
  len->Identity.ID = (uint64_t{77} << 24) | 1;
  decl->Name = "Computed";
  EXPECT_EQ(pool.Intern(ArrayType{4, u8, len}), array);
  EXPECT_EQ(pool.Intern(StructType{{OriginMode::Nominal, decl}, {}}), type);
  // A different length expression is a different entry.
  auto* len2 = arena.New<ast::IntLit>();
  EXPECT_NE(pool.Intern(ArrayType{4, u8, len2}), array);
  // The length is 4 in all three arrays, so the expression pointer alone separates them, and null
  // counts as a pointer of its own.
  EXPECT_NE(pool.Intern(ArrayType{4, u8, nullptr}), array);
}

TEST(PoolTest, PublicFlagIsIdentityOfCUnionsOnly) {
  PoolBuilder b;
  Index i32 = b.i32();
  // Interns the same one-field struct with either visibility; both must land on one entry, while
  // the C union below yields two.
  auto structural = [&](bool pub) {
    return b.pool.Intern(StructType{{OriginMode::Structural}, {{"x", pub, i32}}});
  };
  auto cunion = [&](bool pub) { return b.pool.Intern(CUnionType{{{"x", pub, i32}}}); };
  EXPECT_EQ(structural(true), structural(false));
  EXPECT_NE(cunion(true), cunion(false));
  // Structural members are compared; the Structural flag is not.
  StructType flagged{{OriginMode::Structural}, {{"x", true, i32}}};
  // This flag is separate from the mode OriginMode::Structural, which both records share, so
  // setting it changes nothing else.
  flagged.Origin.Structural = true;
  EXPECT_EQ(b.pool.Intern(flagged), structural(true));
  EXPECT_NE(b.Struct({{"y", i32}}), structural(true));
}

TEST(PoolTest, Sequences) {
  Pool pool;
  SeqIndex empty = pool.SeqIntern({});
  // Handle 0 is never given out, even for an empty list, yet SeqGet reads both as empty.
  EXPECT_NE(empty, 0u);
  EXPECT_EQ(pool.SeqIntern(std::vector<Index>{}), empty);
  EXPECT_TRUE(pool.SeqGet(0).empty());
  EXPECT_TRUE(pool.SeqGet(empty).empty());

  // Handles compare as numbers: 0 and the interned empty list are two tuples,
  // both the unit type.
  Index unit0 = pool.Intern(TupleType{0});
  Index unit1 = pool.Intern(TupleType{empty});
  EXPECT_NE(unit0, unit1);
  EXPECT_TRUE(IsUnit(pool, unit0));
  EXPECT_TRUE(IsUnit(pool, unit1));
  EXPECT_TRUE(IsNoValue(pool, unit1));
  // The answer has to come without reading an entry, because Get stops the process on 0.
  EXPECT_FALSE(IsUnit(pool, 0));

  std::vector<Index> list = {3, 1, 2};
  SeqIndex s = pool.SeqIntern(list);
  // The pool must own a copy of the elements; if it kept a view of this vector, SeqGet would now
  // show 9, 1, 2.
  list[0] = 9;
  // The two iterators come from separate SeqGet calls, so both calls must refer to the same stored
  // elements.
  EXPECT_EQ(std::vector<Index>(pool.SeqGet(s).begin(), pool.SeqGet(s).end()),
            (std::vector<Index>{3, 1, 2}));
  EXPECT_EQ(pool.SeqIntern({3, 1, 2}), s);
  // A prefix is a different sequence, so length takes part in the comparison.
  EXPECT_NE(pool.SeqIntern({3, 1}), s);
}

TEST(PoolTest, ManyEntriesKeepTheirIndices) {
  Pool pool;
  std::vector<Index> ints;
  for (int i = 0; i < 5000; i++) ints.push_back(pool.Intern(IntValue{0, std::to_string(i)}));
  // Taken once all 5000 entries exist. Finding them again in the loop must neither move nor
  // replace the entry behind this reference.
  const Value& first = pool.Get(ints[0]);
  for (int i = 0; i < 5000; i++) {
    EXPECT_EQ(pool.Intern(IntValue{0, std::to_string(i)}), ints[i]);
    // Indices are dense and start at 1: "0" gets 1 and "4999" gets 5000.
    EXPECT_EQ(ints[i], static_cast<Index>(i + 1));
  }
  EXPECT_EQ(&pool.Get(ints[0]), &first);
  EXPECT_EQ(std::get<IntValue>(first).Lit, "0");
}

// The closure types of a signature are found through links kept only as
// far as the newest closure: entries after it, and signatures without one,
// have none.
TEST(PoolTest, ClosuresOfASignatureChainNewestFirst) {
  Pool pool;
  Index i32 = pool.Intern(PrimitiveType{PrimKind::I32, ""});
  Index toI32 = pool.Intern(FnType{0, i32});
  Index toBool = pool.Intern(FnType{0, pool.Intern(PrimitiveType{PrimKind::Bool, ""})});
  EXPECT_EQ(pool.FirstClosureOf(toI32), 0u);
  Index first = pool.Intern(ClosureType{toI32, 0});
  Index notLinked = pool.Intern(ClosureType{i32, 0});  // its signature is no function type
  Index other = pool.Intern(ClosureType{toBool, 0});
  // The second field differs from that of the first closure, so this is a new entry on the same
  // signature.
  Index second = pool.Intern(ClosureType{toI32, i32});
  EXPECT_EQ(pool.Intern(ClosureType{toI32, 0}), first);  // found again, not linked twice
  Index later = pool.Intern(IntValue{i32, "7"});
  // Follows the links from the newest closure to older ones until 0. Entries here are numbered in
  // order of interning: toI32 is 2, first is 5 and second is 8, so chain(2) gives 8, 5. Linking 5
  // again when it is found a second time could point it back at 8, and this loop would not end.
  auto chain = [&](Index sig) {
    std::vector<Index> out;
    for (Index c = pool.FirstClosureOf(sig); c != 0; c = pool.NextClosureOf(c)) out.push_back(c);
    return out;
  };
  EXPECT_EQ(chain(toI32), (std::vector<Index>{second, first}));
  EXPECT_EQ(chain(toBool), (std::vector<Index>{other}));
  EXPECT_TRUE(chain(i32).empty());
  EXPECT_EQ(pool.NextClosureOf(notLinked), 0u);
  EXPECT_EQ(pool.FirstClosureOf(later), 0u);
  // An index past the end has no closures and yields 0, unlike Get, which stops the process on
  // one.
  EXPECT_EQ(pool.FirstClosureOf(later + 100), 0u);
}

TEST(PoolTest, HashConstants) {
  constexpr uint64_t kPrime = 1099511628211ull;
  // Xor comes before the multiplication, which wraps at 64 bits. Mixing in 0 still multiplies, so
  // an empty name changes the hash.
  auto mix = [](uint64_t h, uint64_t v) { return (h ^ v) * kPrime; };
  // mix(seed, 1), then Kind 3, then the empty CName (its length 0).
  EXPECT_EQ(StructuralHash(PrimitiveType{PrimKind::I32, ""}),
            mix(mix(0x44bd2ad473ccf5e6, 3), 0));
  // Written out as numbers, these results fail on a change in the seed, the mixing step or the
  // order of the fields.
  EXPECT_EQ(StructuralHash(BoolValue{false}), 0x9a91db00c56b5ee7u);
  EXPECT_EQ(StructuralHash(BoolValue{true}), 0x9a91da00c56b5d34u);
}

TEST(PoolTest, UnionPredicates) {
  PoolBuilder b;
  Index i32 = b.i32();
  // An integer value counts for all_values but not for singleton, as the string and int case
  // shows. Both are false for the empty union, so neither holds merely because there are no
  // members.
  struct Case {
    const char* name;
    Index type;
    bool singleton, all_values;
  };
  Case cases[] = {
      {"two strings", b.Union({b.Str("a"), b.Str("b")}), true, true},
      {"string and int", b.Union({b.Str("a"), b.Int(i32, "1")}), false, true},
      {"two bools", b.Union({b.Bool(true), b.Bool(false)}), true, true},
      {"types", b.Union({i32, b.u8()}), false, false},
      {"int and type", b.Union({b.Int(i32, "1"), i32}), false, false},
      {"empty", EmptyUnion(b.pool), false, false},
  };
  for (const Case& c : cases) {
    // The reference points into the pool; std::get throws if the entry is not a UnionType.
    const auto& u = std::get<UnionType>(b.pool.Get(c.type));
    EXPECT_EQ(SingletonUnion(b.pool, u), c.singleton) << c.name;
    EXPECT_EQ(AllValueUnion(b.pool, u), c.all_values) << c.name;
  }
  EXPECT_EQ(EmptyUnion(b.pool), EmptyUnion(b.pool));
  EXPECT_TRUE(IsEmptyUnion(b.pool, EmptyUnion(b.pool)));
  EXPECT_TRUE(IsEmptyUnion(b.pool, b.pool.Intern(UnionType{b.pool.SeqIntern({})})));
  EXPECT_FALSE(IsEmptyUnion(b.pool, i32));
}

TEST(PoolTest, EquatableEnum) {
  PoolBuilder b;
  Index plain = b.Enum({{"A", {}}, {"B", {}}});
  struct Case {
    const char* name;
    Index payload;
    bool equatable;
  };
  Case cases[] = {
      {"i32", b.i32(), true},         {"pointer", b.Ptr(b.u8(), true), true},
      {"c pointer", b.pool.Intern(CPointerType{b.u8()}), true},
      {"plain enum", plain, true},    {"any", b.Prim(PrimKind::Any), false},
      {"void", b.voidt(), false},     {"type", b.Prim(PrimKind::Type), false},
      {"string", b.Slice(b.u8()), false},
      {"payload enum", b.Enum({{"C", {b.i32()}}}), false},
  };
  for (const Case& c : cases) {
    // Each payload sits in variant B beside an empty A, so the verdict depends on the payload type
    // alone. An enum as payload passes when its own variants are empty and fails when one carries
    // an i32.
    EXPECT_EQ(EquatableEnum(b.pool, b.Enum({{"A", {}}, {"B", {c.payload}}})), c.equatable)
        << c.name;
  }
  EXPECT_TRUE(EquatableEnum(b.pool, plain));
  EXPECT_FALSE(EquatableEnum(b.pool, b.i32()));
  EXPECT_TRUE(EnumHasPayload(std::get<EnumType>(b.pool.Get(b.Enum({{"A", {b.i32()}}})))));
}

TEST(PoolTest, IntBits) {
  PoolBuilder b;
  Index u8 = b.u8(), i32 = b.i32(), u64 = b.Prim(PrimKind::U64), ch = b.Prim(PrimKind::Char);
  // Type 0 is a literal without a type. The expected bits are the value extended to 64 bits, so
  // "-1" as i32 is 64 ones; nullopt means the text cannot be read under the chosen type. An
  // integer hint wins over the literal's own type.
  struct Case {
    Index type;
    const char* lit;
    Index hint;
    std::optional<uint64_t> bits;
  };
  Case cases[] = {
      {0, "0xFF", u8, 255},
      {0, "-1", i32, ~uint64_t{0}},
      {0, "zz", 0, std::nullopt},
      {0, "18446744073709551615", 0, std::nullopt},  // signed without a type
      {u64, "18446744073709551615", 0, ~uint64_t{0}},
      {ch, "+5", 0, std::nullopt},                   // char reads unsigned
      {u64, "+5", i32, 5},                           // the hint decides
      {i32, "1_000", b.Str("x"), 1000},              // a hint that is no integer is ignored
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IntBits(b.pool, IntValue{c.type, c.lit}, c.hint), c.bits) << c.lit;
  }
}

TEST(PoolDeathTest, BrokenInvariantsStop) {
  PoolBuilder b;
  // With this single entry, 2 is the first index out of range, and no sequence has been interned,
  // so handle 1 is out of range too.
  b.i32();
  EXPECT_DEATH(b.pool.Get(0), "^intern: Get on IndexUnresolved\n");
  EXPECT_DEATH(b.pool.Get(2), "^intern: Get on out-of-range Index\n");
  EXPECT_DEATH(b.pool.SeqGet(1), "^intern: SeqGet on out-of-range SeqIndex\n");
  EXPECT_DEATH(b.pool.Intern(std::monostate{}), "^intern: cannot intern nil Value\n");
  // Unlike IsUnit, this predicate does not accept the unresolved index.
  EXPECT_DEATH(EquatableEnum(b.pool, 0), "IndexUnresolved");
}

}  // namespace
}  // namespace ryn::transform::intern
