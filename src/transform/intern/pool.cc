/*
 * Stores each distinct type, compile-time value and index list once, hands out its number, and
 * answers questions about the stored entries. A record is hashed by Hasher, the hash is finalized
 * to 32 bits, Find probes an open-addressed table with it, and Equal confirms a candidate. On a
 * miss Intern appends the record and Add files its number under the same hash. The parts of a
 * record have to be interned before the record itself, because hashing and equality see just their
 * numbers. The free functions at the end classify entries and turn literal text into bit patterns.
 */
#include "transform/intern/pool.h"

#include <algorithm>
#include <cstring>

#include "support/fatal.h"
#include "token/float_lit.h"
#include "token/token.h"
#include "transform/intern/bits.h"

namespace ryn::transform::intern {
namespace {

[[noreturn]] void Stop(std::string_view message) { support::Fatal("intern", message); }

constexpr uint64_t kSeed = 0x14650fb0739d0383;
constexpr uint64_t kPrime = 1099511628211ull;

// Order counts: xoring before multiplying makes a then b hash differently, in general, from b then
// a. As kPrime is odd, the multiplication is reversible modulo 2^64, so for one h two different v
// give different results.
uint64_t Mix(uint64_t h, uint64_t v) { return (h ^ v) * kPrime; }

// The length goes in first to mark where a string ends. Without it the neighbours "ab", "c" and
// "a", "bc" would feed the same bytes.
uint64_t MixString(uint64_t h, std::string_view s) {
  h = Mix(h, s.size());
  // The cast keeps bytes above 127 from being sign-extended on platforms where char is signed.
  for (char c : s) h = Mix(h, static_cast<unsigned char>(c));
  return h;
}

// Syntax nodes and declarations enter a hash by address: their NodeID may
// still be 0 and be stamped later, and a declaration's name may be filled in
// by elaboration, but the record itself never moves.
uint64_t MixNode(uint64_t h, const void* node) { return Mix(h, reinterpret_cast<uintptr_t>(node)); }

// A structural origin contributes just its mode, so the caller has to mix in the member list
// itself. Nominal and instance origins are complete here, and their members must stay out of the
// hash because they are filled in after interning.
uint64_t MixOrigin(uint64_t h, const OriginKey& o) {
  h = Mix(h, static_cast<uint8_t>(o.Mode));
  switch (o.Mode) {
    case OriginMode::Nominal:
      return MixNode(h, o.DeclSite);
    case OriginMode::Instance:
      h = MixNode(h, o.Callee);
      h = Mix(h, o.Args);
      return Mix(h, o.Site);
    default:
      return h;
  }
}

// Public stays out of the hash. Two C unions that differ just in that flag therefore share a hash
// and are told apart by Equal, which is allowed; the reverse, hashing something Equal ignores,
// would store equal entries twice.
uint64_t MixFields(uint64_t h, const std::vector<FieldEntry>& fields) {
  h = Mix(h, fields.size());
  for (const FieldEntry& f : fields) {
    h = MixString(h, f.Name);
    h = Mix(h, f.Type);
  }
  return h;
}

// Tags come from the kind table rather than from the position in the variant, so reordering the
// kinds leaves them alone. The absent value has no enumerator and falls through to 0.
constexpr uint64_t Tag(ValueKind kind) {
  switch (kind) {
#define RYN_INTERN_KIND_TAG(name, tag) \
  case ValueKind::name:                \
    return tag;
    RYN_INTERN_VALUE_KINDS(RYN_INTERN_KIND_TAG)
#undef RYN_INTERN_KIND_TAG
  }
  return 0;
}

// Starts from a hash that already holds the kind's tag and continues it with the fields. The
// overloads change h, so one Hasher serves one visit. Each field mixed here must also be compared
// in Equal, or equal records could land under different hashes.
struct Hasher {
  uint64_t h;
  uint64_t operator()(const PrimitiveType& v) {
    return MixString(Mix(h, static_cast<uint8_t>(v.Kind)), v.CName);
  }
  uint64_t operator()(const PointerType& v) {
    h = Mix(h, v.Elem);
    // A false flag adds nothing: a pointer to entry 7 mixes 7, a const pointer to it mixes 7 and
    // then 1.
    return v.Const ? Mix(h, 1) : h;
  }
  uint64_t operator()(const ArrayPointerType& v) {
    h = Mix(h, v.Elem);
    return v.Const ? Mix(h, 1) : h;
  }
  uint64_t operator()(const ArrayType& v) {
    h = Mix(Mix(h, static_cast<uint64_t>(v.Len)), v.Elem);
    return v.LenExpr ? MixNode(h, v.LenExpr) : h;
  }
  uint64_t operator()(const TupleType& v) { return Mix(h, v.Elems); }
  uint64_t operator()(const FnType& v) { return Mix(Mix(h, v.Params), v.Ret); }
  uint64_t operator()(const StructType& v) {
    h = MixOrigin(h, v.Origin);
    return v.Origin.Mode == OriginMode::Structural ? MixFields(h, v.Fields) : h;
  }
  uint64_t operator()(const UnionType& v) { return Mix(h, v.Members); }
  uint64_t operator()(const EnumType& v) {
    h = MixOrigin(h, v.Origin);
    if (v.Origin.Mode != OriginMode::Structural) return h;
    h = Mix(h, v.Variants.size());
    for (const VariantEntry& variant : v.Variants) {
      h = MixString(h, variant.Name);
      // The payload count separates the indices of this variant from the name of the next one.
      h = Mix(h, variant.Payload.size());
      for (Index p : variant.Payload) h = Mix(h, p);
    }
    return h;
  }
  uint64_t operator()(const InterfaceType& v) {
    h = MixOrigin(h, v.Origin);
    if (v.Origin.Mode != OriginMode::Structural) return h;
    h = Mix(h, v.Methods.size());
    for (const MethodEntry& m : v.Methods) h = Mix(MixString(h, m.Name), m.Type);
    return h;
  }
  uint64_t operator()(const CPointerType& v) { return Mix(h, v.Elem); }
  uint64_t operator()(const ClosureType& v) { return Mix(Mix(h, v.Sig), v.Env); }
  uint64_t operator()(const CUnionType& v) { return MixFields(h, v.Fields); }
  uint64_t operator()(const COpaqueType& v) { return MixString(h, v.Name); }
  uint64_t operator()(const IntValue& v) { return MixString(Mix(h, v.Type), v.Lit); }
  uint64_t operator()(const BoolValue& v) { return Mix(h, v.V ? 1 : 0); }
  uint64_t operator()(const StringValue& v) { return MixString(h, v.V); }
  uint64_t operator()(const FnValue& v) { return MixNode(h, v.Decl); }
  uint64_t operator()(const SeqValue& v) { return Mix(h, v.Elements); }
  uint64_t operator()(const StructValue& v) { return Mix(Mix(h, v.Type), v.Fields); }
  uint64_t operator()(const EnumValue& v) {
    return Mix(Mix(Mix(h, v.Type), static_cast<uint64_t>(v.Variant)), v.Payload);
  }
  uint64_t operator()(const FloatValue& v) { return MixString(Mix(h, v.Type), v.Lit); }
  uint64_t operator()(const ClosureValue& v) {
    if (v.Arrow) h = MixNode(h, v.Arrow);
    return Mix(Mix(h, v.Env), v.Knowns);
  }
  uint64_t operator()(const std::monostate&) { return h; }
};

// For structural origins true means just that the modes agree; the caller still has to compare the
// members. Fields that do not belong to the mode, such as Site on a nominal key, are ignored.
bool OriginEqual(const OriginKey& a, const OriginKey& b) {
  if (a.Mode != b.Mode) return false;
  switch (a.Mode) {
    case OriginMode::Nominal:
      return a.DeclSite == b.DeclSite;
    case OriginMode::Instance:
      return a.Callee == b.Callee && a.Args == b.Args && a.Site == b.Site;
    case OriginMode::Structural:
      return true;
  }
  return false;
}

bool Structural(const OriginKey& o) { return o.Mode == OriginMode::Structural; }

// Field lists of structural struct types: Public is not part of the identity.
bool FieldsEqual(const std::vector<FieldEntry>& a, const std::vector<FieldEntry>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (a[i].Name != b[i].Name || a[i].Type != b[i].Type) return false;
  }
  return true;
}

// Decides identity once the hashes agree. Indices, sequence handles and node pointers are compared
// as they stand, without following them, so a comparison never recurses into other entries.
struct Equal {
  bool operator()(const PrimitiveType& a, const PrimitiveType& b) const {
    return a.Kind == b.Kind && a.CName == b.CName;
  }
  bool operator()(const PointerType& a, const PointerType& b) const {
    return a.Elem == b.Elem && a.Const == b.Const;
  }
  bool operator()(const ArrayPointerType& a, const ArrayPointerType& b) const {
    return a.Elem == b.Elem && a.Const == b.Const;
  }
  bool operator()(const ArrayType& a, const ArrayType& b) const {
    return a.Len == b.Len && a.Elem == b.Elem && a.LenExpr == b.LenExpr;
  }
  bool operator()(const TupleType& a, const TupleType& b) const { return a.Elems == b.Elems; }
  bool operator()(const FnType& a, const FnType& b) const {
    return a.Params == b.Params && a.Ret == b.Ret;
  }
  bool operator()(const StructType& a, const StructType& b) const {
    if (!OriginEqual(a.Origin, b.Origin)) return false;
    // Member lists are skipped for nominal and instance types, so a type whose fields are already
    // set still matches a key interned with none. For structural ones a match differing in Public
    // yields the entry stored first, with its flags.
    return !Structural(a.Origin) || FieldsEqual(a.Fields, b.Fields);
  }
  bool operator()(const UnionType& a, const UnionType& b) const { return a.Members == b.Members; }
  bool operator()(const EnumType& a, const EnumType& b) const {
    if (!OriginEqual(a.Origin, b.Origin)) return false;
    if (!Structural(a.Origin)) return true;
    if (a.Variants.size() != b.Variants.size()) return false;
    for (size_t i = 0; i < a.Variants.size(); i++) {
      if (a.Variants[i].Name != b.Variants[i].Name) return false;
      if (a.Variants[i].Payload != b.Variants[i].Payload) return false;
    }
    return true;
  }
  bool operator()(const InterfaceType& a, const InterfaceType& b) const {
    if (!OriginEqual(a.Origin, b.Origin)) return false;
    if (!Structural(a.Origin)) return true;
    if (a.Methods.size() != b.Methods.size()) return false;
    for (size_t i = 0; i < a.Methods.size(); i++) {
      if (a.Methods[i].Name != b.Methods[i].Name || a.Methods[i].Type != b.Methods[i].Type) {
        return false;
      }
    }
    return true;
  }
  bool operator()(const CPointerType& a, const CPointerType& b) const { return a.Elem == b.Elem; }
  bool operator()(const ClosureType& a, const ClosureType& b) const {
    return a.Sig == b.Sig && a.Env == b.Env;
  }
  // Unlike struct types, a C union's identity includes the Public flags.
  bool operator()(const CUnionType& a, const CUnionType& b) const {
    if (a.Fields.size() != b.Fields.size()) return false;
    for (size_t i = 0; i < a.Fields.size(); i++) {
      const FieldEntry& x = a.Fields[i];
      const FieldEntry& y = b.Fields[i];
      if (x.Name != y.Name || x.Public != y.Public || x.Type != y.Type) return false;
    }
    return true;
  }
  bool operator()(const COpaqueType& a, const COpaqueType& b) const { return a.Name == b.Name; }
  // Literals are compared as text, not as numbers: "10" and "0xA" of one type are two entries.
  bool operator()(const IntValue& a, const IntValue& b) const {
    return a.Type == b.Type && a.Lit == b.Lit;
  }
  bool operator()(const BoolValue& a, const BoolValue& b) const { return a.V == b.V; }
  bool operator()(const StringValue& a, const StringValue& b) const { return a.V == b.V; }
  bool operator()(const FnValue& a, const FnValue& b) const { return a.Decl == b.Decl; }
  bool operator()(const SeqValue& a, const SeqValue& b) const { return a.Elements == b.Elements; }
  bool operator()(const StructValue& a, const StructValue& b) const {
    return a.Type == b.Type && a.Fields == b.Fields;
  }
  bool operator()(const EnumValue& a, const EnumValue& b) const {
    return a.Type == b.Type && a.Variant == b.Variant && a.Payload == b.Payload;
  }
  bool operator()(const FloatValue& a, const FloatValue& b) const {
    return a.Type == b.Type && a.Lit == b.Lit;
  }
  bool operator()(const ClosureValue& a, const ClosureValue& b) const {
    return a.Arrow == b.Arrow && a.Env == b.Env && a.Knowns == b.Knowns;
  }
  // The absent value equals nothing, not even another absent value.
  bool operator()(const std::monostate&, const std::monostate&) const { return false; }
  // Catches pairs of different kinds, which std::visit requires to be callable. For two records of
  // one kind the non-template overload wins; a new kind without its own overload would land here
  // and never match, so each intern would add a duplicate.
  template <typename A, typename B>
  bool operator()(const A&, const B&) const {
    return false;
  }
};

// Position and repetition count, so {1, 2}, {2, 1} and {1, 1, 2} are different lists.
uint64_t HashSeq(std::span<const Index> list) {
  uint64_t h = Mix(kSeed, list.size());
  for (Index i : list) h = Mix(h, i);
  return h;
}

}  // namespace

std::string_view KindName(ValueKind kind) {
  switch (kind) {
#define RYN_INTERN_KIND_NAME(name, tag) \
  case ValueKind::name:                 \
    return #name;
    RYN_INTERN_VALUE_KINDS(RYN_INTERN_KIND_NAME)
#undef RYN_INTERN_KIND_NAME
  }
  return "<invalid>";
}

// Records that hold a syntax node or declaration hash its address, so the result can change from
// run to run and is no basis for a stable order or for stored data.
uint64_t StructuralHash(const Value& value) {
  Hasher hasher{Mix(kSeed, Tag(KindOf(value)))};
  return std::visit(hasher, value);
}

bool ValueEqual(const Value& a, const Value& b) { return std::visit(Equal{}, a, b); }

namespace {

// The structural hashes multiply without shifting, so their low bits mix
// poorly; the table places entries by a finalized hash, folded to 32 bits.
uint32_t Finalize(uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ull;
  return static_cast<uint32_t>(h ^ (h >> 33));
}

}  // namespace

// Linear probing that returns the entry number, or 0 when nothing matches. The slot count is a
// power of two, so the mask wraps the position around. The loop ends because Add keeps at least
// half of the slots empty.
template <class Same>
uint32_t Pool::Find(const Table& table, uint32_t h, Same same) {
  if (table.Slots.empty()) return 0;
  size_t mask = table.Slots.size() - 1;
  for (size_t i = h & mask;; i = (i + 1) & mask) {
    const Slot& slot = table.Slots[i];
    // An empty slot ends the search: entries are never removed, so a match would have been placed
    // no later than here.
    if (slot.Entry == 0) return 0;
    if (slot.Hash == h && same(slot.Entry)) return slot.Entry;
  }
}

// Records entry number Count + 1 under `h`, keeping the table at most half
// full; a larger table takes the entries over by their kept hashes.
void Pool::Add(Table& table, uint32_t h) {
  // Takes the first free slot from the hash's home position, the same path Find walks. It needs a
  // free slot and does not look for duplicates, so the caller must have searched first.
  auto place = [](std::vector<Slot>& slots, Slot slot) {
    size_t mask = slots.size() - 1;
    size_t i = slot.Hash & mask;
    while (slots[i].Entry != 0) i = (i + 1) & mask;
    slots[i] = slot;
  };
  uint32_t count = ++table.Count;
  // The first entry allocates 64 slots. Entry 32 still fits, as 64 > 64 is false; entry 33 gives
  // 66 > 64 and doubles the table to 128 before it is placed.
  if (size_t{count} * 2 > table.Slots.size()) {
    std::vector<Slot> grown(std::max<size_t>(64, table.Slots.size() * 2));
    for (const Slot& slot : table.Slots) {
      if (slot.Entry != 0) place(grown, slot);
    }
    table.Slots = std::move(grown);
  }
  place(table.Slots, Slot{count, h});
}

Index Pool::Intern(Value value) {
  // Refused up front because an absent value equals nothing, so each call would otherwise store
  // another one.
  if (std::holds_alternative<std::monostate>(value)) Stop("cannot intern nil Value");
  uint32_t h = Finalize(StructuralHash(value));
  Index found = Find(valueTable_, h, [&](Index i) { return ValueEqual(values_[i - 1], value); });
  if (found != 0) return found;
  // The hash is taken before the move empties value. The append and Add must stay paired, since
  // Add numbers entries by its own count and that has to equal the new Len().
  const Value& stored = values_.push_back(std::move(value));
  Add(valueTable_, h);
  Index added = Len();
  // Puts a new closure type at the head of its signature's chain. With signature 3 and closures 5
  // and then 9, the links become 3 to 9, 9 to 5 and 5 to 0. A Sig that is 0, not yet stored or not
  // a FnType gets no chain.
  if (auto* c = std::get_if<ClosureType>(&stored);
      c && c->Sig != 0 && c->Sig < added && std::holds_alternative<FnType>(values_[c->Sig - 1])) {
    // Growing to added + 1 also covers the signature's slot, because Sig < added.
    if (closureLink_.size() <= added) closureLink_.resize(added + 1, 0);
    closureLink_[added] = closureLink_[c->Sig];
    closureLink_[c->Sig] = added;
  }
  return added;
}

// Unlike Intern, an absent value is answered with 0 instead of stopping the program.
Index Pool::Lookup(const Value& value) const {
  if (std::holds_alternative<std::monostate>(value)) return 0;
  uint32_t h = Finalize(StructuralHash(value));
  return Find(valueTable_, h, [&](Index i) { return ValueEqual(values_[i - 1], value); });
}

// An empty list is stored like any other and gets a nonzero handle, so a record built with it is a
// different entry from one built with handle 0.
SeqIndex Pool::SeqIntern(std::span<const Index> list) {
  uint32_t h = Finalize(HashSeq(list));
  SeqIndex found = Find(seqTable_, h, [&](SeqIndex s) {
    const std::vector<Index>& stored = seqs_[s - 1];
    return std::equal(stored.begin(), stored.end(), list.begin(), list.end());
  });
  if (found != 0) return found;
  seqs_.emplace_back(list.begin(), list.end());
  Add(seqTable_, h);
  return SeqLen();
}

// Get computes index - 1 unsigned, so index 0 wraps to the largest value and arrives here through
// the same single comparison as an index past the end; this only picks the message.
void Pool::badIndex(Index index) {
  if (index == IndexUnresolved) Stop("Get on IndexUnresolved");
  Stop("Get on out-of-range Index");
}

namespace {
// Gives write access to an entry in place. That leaves the table intact because the hash and
// equality of a nominal or instance entry rest on its origin alone. Changing a structural entry
// would strand it under the hash of its old members, hence the last check.
template <typename T, typename Entries>
T& mutableNominal(Entries& values, Index index, uint32_t len, const char* what) {
  if (index == IndexUnresolved || index > len) Stop(std::string(what) + " on an index outside the pool");
  T* entry = std::get_if<T>(&values[index - 1]);
  if (entry == nullptr) Stop(std::string(what) + " on an entry of another kind");
  if (entry->Origin.Mode == OriginMode::Structural) Stop(std::string(what) + " on a structural entry");
  return *entry;
}
}  // namespace

// Replaces the whole field list; a second call drops the first one's fields. The index and
// references to the entry stay valid, but references into the old list do not.
void Pool::SetStructFields(Index index, std::vector<FieldEntry> fields) {
  mutableNominal<StructType>(values_, index, Len(), "SetStructFields").Fields = std::move(fields);
}

void Pool::SetEnumVariants(Index index, std::vector<VariantEntry> variants) {
  mutableNominal<EnumType>(values_, index, Len(), "SetEnumVariants").Variants = std::move(variants);
}

void Pool::SetInterfaceMethods(Index index, std::vector<MethodEntry> methods) {
  mutableNominal<InterfaceType>(values_, index, Len(), "SetInterfaceMethods").Methods = std::move(methods);
}

// For iw with a wordSize of 8 this gives 64, for char 4 * 8 = 32, and for f32 or bool 0.
int IntKindBits(PrimKind kind, uint32_t wordSize) {
  return IsIntegerPrim(kind) ? static_cast<int>(PrimBytes(kind, wordSize) * 8) : 0;
}

// For i8, 200 keeps its low byte 200, has bit 7 set and becomes -56, while 300 becomes 44. For u8,
// -1 becomes 255. A type of 0 or past the end returns n instead of stopping the program.
int64_t WrapToType(const Pool& pool, Index type, int64_t n, uint32_t wordSize) {
  if (type == IndexUnresolved || type > pool.Len()) return n;
  const auto* prim = pool.GetIf<PrimitiveType>(type);
  if (prim == nullptr) return n;
  int bits = IntKindBits(prim->Kind, wordSize);
  // Widths of 64 must leave here, since shifting a 64-bit one by 64 is undefined.
  if (bits == 0 || bits >= 64) return n;
  uint64_t mask = (uint64_t{1} << bits) - 1;
  uint64_t low = static_cast<uint64_t>(n) & mask;
  // Sets the bits above the width when the sign bit is set, which is sign extension done in
  // unsigned arithmetic.
  if (!UnsignedIntKind(prim->Kind) && (low >> (bits - 1)) != 0) low |= ~mask;
  return static_cast<int64_t>(low);
}

// The span points into the list's own buffer, which stays in place when later lists make the outer
// vector grow.
std::span<const Index> Pool::SeqGet(SeqIndex seq) const {
  if (seq == 0) return {};
  if (seq > SeqLen()) Stop("SeqGet on out-of-range SeqIndex");
  return seqs_[seq - 1];
}

bool IsValueEntry(const Value& value) {
  switch (KindOf(value)) {
    case ValueKind::IntValue:
    case ValueKind::FloatValue:
    case ValueKind::BoolValue:
    case ValueKind::StringValue:
    case ValueKind::SeqValue:
    case ValueKind::StructValue:
    case ValueKind::EnumValue:
    case ValueKind::FnValue:
    case ValueKind::ClosureValue:
      return true;
    default:
      return false;
  }
}

bool IsNoValue(const Pool& pool, Index index) {
  if (index == IndexUnresolved) return false;
  const Value& v = pool.Get(index);
  if (auto* p = std::get_if<PrimitiveType>(&v)) return p->Kind == PrimKind::Void;
  if (auto* t = std::get_if<TupleType>(&v)) return pool.SeqGet(t->Elems).empty();
  return false;
}

// Tests for emptiness rather than for one index, because a tuple over handle 0 and one over the
// interned empty list are separate entries and both are units.
bool IsUnit(const Pool& pool, Index index) {
  if (index == IndexUnresolved) return false;
  auto* t = pool.GetIf<TupleType>(index);
  return t && pool.SeqGet(t->Elems).empty();
}

// Char counts as unsigned, so WrapToType zero-extends it.
bool UnsignedIntKind(PrimKind kind) {
  PrimClass c = TraitsOf(kind).Class;
  return c == PrimClass::Unsigned || c == PrimClass::Char;
}

bool IsUnsignedInt(const Pool& pool, Index index) {
  auto* p = pool.GetIf<PrimitiveType>(index);
  return p && UnsignedIntKind(p->Kind);
}

bool IsIntegerPrim(PrimKind kind) { return IsIntKind(kind) || TraitsOf(kind).Class == PrimClass::Char; }

// Uses handle 0 directly, so repeated calls return the same index. IsEmptyUnion also accepts a
// union over the interned empty list, which has another index.
Index EmptyUnion(Pool& pool) { return pool.Intern(UnionType{0}); }

bool IsEmptyUnion(const Pool& pool, Index index) {
  auto* u = pool.GetIf<UnionType>(index);
  return u && pool.SeqGet(u->Members).empty();
}

// The first member sets the kind that the rest must share. The members "a" and "b" pass; "a" and 1
// fail here but pass AllValueUnion. Float literals fail in both.
bool SingletonUnion(const Pool& pool, const UnionType& u) {
  std::span<const Index> members = pool.SeqGet(u.Members);
  if (members.empty()) return false;
  ValueKind first = KindOf(pool.Get(members[0]));
  if (first != ValueKind::StringValue && first != ValueKind::IntValue &&
      first != ValueKind::BoolValue) {
    return false;
  }
  for (Index m : members) {
    if (KindOf(pool.Get(m)) != first) return false;
  }
  return true;
}

bool AllValueUnion(const Pool& pool, const UnionType& u) {
  std::span<const Index> members = pool.SeqGet(u.Members);
  if (members.empty()) return false;
  for (Index m : members) {
    ValueKind k = KindOf(pool.Get(m));
    if (k != ValueKind::StringValue && k != ValueKind::IntValue && k != ValueKind::BoolValue) {
      return false;
    }
  }
  return true;
}

bool EnumHasPayload(const EnumType& e) {
  for (const VariantEntry& v : e.Variants) {
    if (!v.Payload.empty()) return true;
  }
  return false;
}

// An enum without payloads, or without variants, passes because no payload can fail it. An index
// of another kind gives false.
bool EquatableEnum(const Pool& pool, Index index) {
  auto* e = pool.GetIf<EnumType>(index);
  if (!e) return false;
  for (const VariantEntry& variant : e->Variants) {
    for (Index p : variant.Payload) {
      const Value& v = pool.Get(p);
      if (std::holds_alternative<CPointerType>(v) || std::holds_alternative<PointerType>(v)) {
        continue;
      }
      // Looks one level down and does not recurse: an inner enum with a payload is refused even if
      // that payload would itself qualify.
      if (auto* inner = std::get_if<EnumType>(&v); inner && !EnumHasPayload(*inner)) continue;
      if (auto* prim = std::get_if<PrimitiveType>(&v);
          prim && prim->Kind != PrimKind::Void && prim->Kind != PrimKind::Type &&
          prim->Kind != PrimKind::Any) {
        continue;
      }
      return false;
    }
  }
  return true;
}

// A hint that is no integer primitive, such as f64, is passed over in favour of the value's own
// type. With neither available the text is read as signed.
std::optional<uint64_t> IntBits(const Pool& pool, const IntValue& value, Index hint) {
  bool is_unsigned = false;
  const PrimitiveType* hinted = hint != IndexUnresolved ? pool.GetIf<PrimitiveType>(hint) : nullptr;
  if (hinted && IsIntegerPrim(hinted->Kind)) {
    is_unsigned = UnsignedIntKind(hinted->Kind);
  } else if (value.Type != IndexUnresolved) {
    is_unsigned = IsUnsignedInt(pool, value.Type);
  }
  auto bits = token::ParseIntLitBits(value.Lit, is_unsigned);
  if (!bits.ok()) return std::nullopt;
  return *bits;
}

// Text that does not convert under the sign IntBits picked gets a second try as unsigned; the
// result is empty only when both fail.
std::optional<uint64_t> IntPattern(const Pool& pool, const IntValue& value, Index hint) {
  if (auto bits = IntBits(pool, value, hint)) return bits;
  auto bits = token::ParseIntLitBits(value.Lit, true);
  if (!bits.ok()) return std::nullopt;
  return *bits;
}

namespace {

bool IsF32(const Pool& pool, Index type) {
  const PrimitiveType* p = type != IndexUnresolved ? pool.GetIf<PrimitiveType>(type) : nullptr;
  return p != nullptr && p->Kind == PrimKind::F32;
}

}  // namespace

// Accepts 0 as "no type" and answers false, so callers can pass an unresolved hint; an index past
// the end still stops the program in Get.
bool IsFloatPrim(const Pool& pool, Index type) {
  const PrimitiveType* p = type != IndexUnresolved ? pool.GetIf<PrimitiveType>(type) : nullptr;
  return p != nullptr && IsFloatKind(p->Kind);
}

// An f32 is rounded to single precision first and its pattern fills the low 32 bits: 1.0 gives
// 0x3F800000. Any other type, 0 included, gives the 64-bit double pattern, 0x3FF0000000000000 for
// 1.0.
uint64_t FloatBitsOf(const Pool& pool, double n, Index type) {
  if (IsF32(pool, type)) {
    auto single = static_cast<float>(n);
    uint32_t bits = 0;
    std::memcpy(&bits, &single, 4);
    return bits;
  }
  uint64_t bits = 0;
  std::memcpy(&bits, &n, 8);
  return bits;
}

// A hint that is not a float type is ignored in favour of the literal's own type, which decides
// between the 32-bit and the 64-bit pattern.
std::optional<uint64_t> FloatBits(const Pool& pool, const FloatValue& value, Index hint) {
  std::optional<double> n = token::ParseFloatLit(value.Lit);
  if (!n) return std::nullopt;
  return FloatBitsOf(pool, *n, IsFloatPrim(pool, hint) ? hint : value.Type);
}

// Converts integers to floats but not the reverse. The integer 3 with type f32 gives the pattern
// of 3.0, 0x40400000, whereas a float literal with an integer type gives an empty result, as does
// any entry that is neither integer nor float.
std::optional<uint64_t> NumberBits(const Pool& pool, const Value& value, Index type) {
  if (auto* n = std::get_if<IntValue>(&value)) {
    auto bits = IntPattern(pool, *n, type);
    if (!bits) return std::nullopt;
    // An integer written where a float is expected is that number as a float.
    if (IsFloatPrim(pool, type)) return FloatBitsOf(pool, static_cast<double>(static_cast<int64_t>(*bits)), type);
    return bits;
  }
  if (auto* f = std::get_if<FloatValue>(&value)) {
    if (!IsFloatPrim(pool, type)) return std::nullopt;
    return FloatBits(pool, *f, type);
  }
  return std::nullopt;
}

}  // namespace ryn::transform::intern
