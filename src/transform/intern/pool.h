// The intern pool: every type and compile-time value of one compilation is
// stored once and named by a 32-bit Index, so type equality anywhere in the
// compiler is a comparison of two numbers. Ordered lists of indices are
// interned the same way and named by a SeqIndex.
//
// Entries are hash-consed: two records of the same kind with equal fields get
// one Index. Fields that are themselves indices or sequence handles compare as
// numbers (sound because every component is interned first); syntax nodes and
// declarations compare by identity, that is by address.
#pragma once

#include <cstdint>
#include <memory>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>


namespace ryn::ast {
class Expr;
struct ValueDecl;
struct ArrowExpr;
}  // namespace ryn::ast

namespace ryn::transform::intern {

// 1-based position of an entry; 0 names no entry yet.
using Index = uint32_t;
inline constexpr Index IndexUnresolved = 0;

// 1-based position of an interned list of Index; 0 reads as the empty list
// but is a different handle from the interned empty list.
using SeqIndex = uint32_t;

// How the values of a primitive kind read as numbers: signed or unsigned
// integers (the language's integer types), floats, a char (a code point,
// held as an unsigned 32-bit integer but not one of the integer types), a
// bool (one byte, 0 or 1), or none of these.
enum class PrimClass : uint8_t { Signed, Unsigned, Float, Char, Bool, Other };

// The size column's entry for iw and uw: as wide as the target's word.
inline constexpr uint8_t TargetWord = 0xFF;

// Primitive kinds, written once: the number (part of each entry's hash), the
// keyword, the size in bytes and the class. iw and uw are the target's
// word-sized integers, `type` is the type of types and `error` the open
// error type.
#define RYN_INTERN_PRIM_KINDS(X)                                                                       \
  X(I8, 1, "i8", 1, Signed) X(I16, 2, "i16", 2, Signed) X(I32, 3, "i32", 4, Signed)                    \
  X(I64, 4, "i64", 8, Signed) X(IW, 5, "iw", TargetWord, Signed)                                        \
  X(U8, 6, "u8", 1, Unsigned) X(U16, 7, "u16", 2, Unsigned) X(U32, 8, "u32", 4, Unsigned)              \
  X(U64, 9, "u64", 8, Unsigned) X(UW, 10, "uw", TargetWord, Unsigned)                                   \
  X(F32, 11, "f32", 4, Float) X(F64, 12, "f64", 8, Float) X(Bool, 13, "bool", 1, Bool)                 \
  X(Char, 14, "char", 4, Char) X(Void, 15, "void", 0, Other) X(Type, 16, "type", 4, Other)              \
  X(Any, 17, "any", 4, Other) X(Error, 18, "error", 4, Other)

enum class PrimKind : uint8_t {
#define RYN_INTERN_PRIM_ENUM(name, number, keyword, bytes, cls) name = number,
  RYN_INTERN_PRIM_KINDS(RYN_INTERN_PRIM_ENUM)
#undef RYN_INTERN_PRIM_ENUM
};

// One row of the primitive table.
struct PrimTraits {
  std::string_view Keyword;
  uint8_t Bytes = 0;  // TargetWord for iw and uw
  PrimClass Class = PrimClass::Other;
};

constexpr PrimTraits TraitsOf(PrimKind kind) {
  switch (kind) {
#define RYN_INTERN_PRIM_TRAITS(name, number, keyword, bytes, cls) \
  case PrimKind::name:                                            \
    return {keyword, bytes, PrimClass::cls};
    RYN_INTERN_PRIM_KINDS(RYN_INTERN_PRIM_TRAITS)
#undef RYN_INTERN_PRIM_TRAITS
  }
  return {};
}

// The size of a value of the kind in bytes, iw and uw taking `wordSize`.
constexpr uint32_t PrimBytes(PrimKind kind, uint32_t wordSize) {
  uint8_t bytes = TraitsOf(kind).Bytes;
  return bytes == TargetWord ? wordSize : bytes;
}
// i8 … iw.
constexpr bool IsSignedInt(PrimKind kind) { return TraitsOf(kind).Class == PrimClass::Signed; }
// The integer types of the language, i8 … iw and u8 … uw (not char).
constexpr bool IsIntKind(PrimKind kind) {
  PrimClass c = TraitsOf(kind).Class;
  return c == PrimClass::Signed || c == PrimClass::Unsigned;
}
// f32 and f64.
constexpr bool IsFloatKind(PrimKind kind) { return TraitsOf(kind).Class == PrimClass::Float; }

// How a struct, enum or interface type is identified.
enum class OriginMode : uint8_t {
  Nominal = 0,     // by its declaring declaration
  Instance = 1,    // by the generic declaration, its type arguments and a site
  Structural = 2,  // by its member list
};

struct OriginKey {
  OriginKey() = default;
  OriginKey(OriginMode mode, ast::ValueDecl* declSite = nullptr, ast::ValueDecl* callee = nullptr, SeqIndex args = 0,
            uint32_t site = 0)
      : DeclSite(declSite), Callee(callee), Args(args), Site(site), Mode(mode) {}

  // The pointers first and the one-byte fields last: the key takes 32 bytes,
  // which keeps a whole pool entry at 64.
  ast::ValueDecl* DeclSite = nullptr;
  ast::ValueDecl* Callee = nullptr;
  SeqIndex Args = 0;
  // Start offset of the defining type expression inside the generic
  // declaration: two types made by one instantiation stay apart.
  uint32_t Site = 0;
  OriginMode Mode = OriginMode::Nominal;
  // Carried along only; not part of the identity.
  bool Structural = false;
};

struct FieldEntry {
  std::string Name;
  bool Public = false;
  Index Type = 0;
};

struct VariantEntry {
  std::string Name;
  std::vector<Index> Payload;
};

struct MethodEntry {
  std::string Name;
  Index Type = 0;  // a FnType
};

// The 23 entry kinds with their hash tags, types first, then values.
#define RYN_INTERN_VALUE_KINDS(X)                                             \
  X(PrimitiveType, 1) X(PointerType, 2) X(ArrayPointerType, 3) X(ArrayType, 5) \
  X(TupleType, 6) X(FnType, 7) X(StructType, 8) X(UnionType, 9)                \
  X(EnumType, 15) X(InterfaceType, 16) X(CPointerType, 17) X(ClosureType, 19)  \
  X(CUnionType, 24) X(COpaqueType, 25)                                         \
  X(IntValue, 11) X(BoolValue, 12) X(StringValue, 13) X(FnValue, 14)           \
  X(SeqValue, 18) X(StructValue, 20) X(EnumValue, 21) X(FloatValue, 22)        \
  X(ClosureValue, 23)

// CName is set only for the primitives of the C namespace, which makes them
// entries of their own.
struct PrimitiveType {
  PrimKind Kind = PrimKind::Void;
  std::string CName;
};
struct PointerType {
  Index Elem = 0;
  bool Const = false;  // read-only target
};
struct ArrayPointerType {
  Index Elem = 0;
  bool Const = false;
};
// Two array types written with different length expressions stay two entries
// even when their lengths agree.
struct ArrayType {
  int64_t Len = 0;
  Index Elem = 0;
  ast::Expr* LenExpr = nullptr;
};
struct TupleType {
  SeqIndex Elems = 0;  // no members: the unit type
};
struct FnType {
  SeqIndex Params = 0;
  Index Ret = 0;
};
struct StructType {
  OriginKey Origin;
  std::vector<FieldEntry> Fields;
};
struct UnionType {
  SeqIndex Members = 0;  // types, or literal values
};
// Error sets and the instances of Optional and Result are enums too.
struct EnumType {
  OriginKey Origin;
  std::vector<VariantEntry> Variants;
};
struct InterfaceType {
  OriginKey Origin;
  std::vector<MethodEntry> Methods;
};
struct CPointerType {
  Index Elem = 0;
};
struct ClosureType {
  Index Sig = 0;  // a FnType
  Index Env = 0;  // the environment type; 0 for none
};
struct CUnionType {
  std::vector<FieldEntry> Fields;
};
struct COpaqueType {
  std::string Name;  // has no size
};
// Lit is integer-literal text: decimal or 0b/0o/0x, "-" and "_" allowed.
struct IntValue {
  Index Type = 0;
  std::string Lit;
};
struct BoolValue {
  bool V = false;
};
struct StringValue {
  std::string V;
};
struct FnValue {
  ast::ValueDecl* Decl = nullptr;
};
struct SeqValue {
  SeqIndex Elements = 0;
};
struct StructValue {
  Index Type = 0;
  SeqIndex Fields = 0;  // field values in field order
};
struct EnumValue {
  Index Type = 0;
  int64_t Variant = 0;
  SeqIndex Payload = 0;
};
struct FloatValue {
  Index Type = 0;
  std::string Lit;
};
// Env: captured values in capture order; Knowns: the values of the
// compile-time names the arrow function refers to.
struct ClosureValue {
  ast::ArrowExpr* Arrow = nullptr;
  SeqIndex Env = 0;
  SeqIndex Knowns = 0;
};

enum class ValueKind : uint8_t {
#define RYN_INTERN_KIND_ENUM(name, tag) name,
  RYN_INTERN_VALUE_KINDS(RYN_INTERN_KIND_ENUM)
#undef RYN_INTERN_KIND_ENUM
};

// One pool entry. The alternatives stand in the order of ValueKind; the
// trailing monostate is the absent value, which the pool refuses.
using Value = std::variant<
#define RYN_INTERN_KIND_TYPE(name, tag) name,
    RYN_INTERN_VALUE_KINDS(RYN_INTERN_KIND_TYPE)
#undef RYN_INTERN_KIND_TYPE
        std::monostate>;
static_assert(sizeof(Value) == 64, "a pool entry fills one cache line");

inline ValueKind KindOf(const Value& value) { return static_cast<ValueKind>(value.index()); }
// The record name of a kind ("StructType").
std::string_view KindName(ValueKind kind);

// The 64-bit structural hash of an entry's kind and fields.
uint64_t StructuralHash(const Value& value);
// Equal kind and equal fields, by the rules the pool interns by.
bool ValueEqual(const Value& a, const Value& b);

class Pool {
 public:
  Pool() = default;
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // The index of the entry equal to `value`, adding it when there is none.
  // Indices count up from 1 in order of first interning.
  Index Intern(Value value);
  // The index of the entry equal to `value`; 0 when there is none. Adds
  // nothing.
  Index Lookup(const Value& value) const;
  // The handle of the equal stored list, storing a copy when there is none.
  SeqIndex SeqIntern(std::span<const Index> list);
  SeqIndex SeqIntern(std::initializer_list<Index> list) {
    return SeqIntern(std::span<const Index>(list.begin(), list.size()));
  }

  // The entry; stops the program on 0 or an index past the end. The reference
  // stays valid for the pool's lifetime.
  const Value& Get(Index index) const {
    if (index - 1 >= Len()) [[unlikely]] badIndex(index);
    return values_[index - 1];
  }
  // The entry when it is of kind T, else null.
  template <typename T>
  const T* GetIf(Index index) const {
    return std::get_if<T>(&Get(index));
  }
  // The stored list (empty for 0); stops the program past the end.
  std::span<const Index> SeqGet(SeqIndex seq) const;

  // Fill the members of a struct, enum or interface type identified by its
  // origin (declared by name or instantiated), which is interned before its
  // members are known. A structural entry is identified by its members and
  // may not change: asking for one, or for an entry of another kind, stops
  // the program.
  void SetStructFields(Index index, std::vector<FieldEntry> fields);
  void SetEnumVariants(Index index, std::vector<VariantEntry> variants);
  void SetInterfaceMethods(Index index, std::vector<MethodEntry> methods);

  uint32_t Len() const { return static_cast<uint32_t>(values_.size()); }
  uint32_t SeqLen() const { return static_cast<uint32_t>(seqs_.size()); }

  // The closure types of one signature, newest first, as a chain: the first
  // closure of `sig`, then the one after `closure`; 0 ends it. Kept as the
  // pool grows, so finding them never reads the other entries.
  Index FirstClosureOf(Index sig) const { return sig < closureLink_.size() ? closureLink_[sig] : 0; }
  Index NextClosureOf(Index closure) const {
    return closure < closureLink_.size() ? closureLink_[closure] : 0;
  }

 private:
  // One slot of an open-addressed table: a 1-based entry number (0 for an
  // empty slot) and the entry's 32-bit hash, which rules out almost every
  // other entry without reading it and lets the table grow without hashing
  // any entry again.
  struct Slot {
    uint32_t Entry = 0;
    uint32_t Hash = 0;
  };
  // The tables of values and of lists.
  struct Table {
    std::vector<Slot> Slots;
    uint32_t Count = 0;
  };

  // The entries in chunks that never move, so a reference stays valid while
  // later entries are added, and finding one is a shift and a mask.
  class Entries {
   public:
    size_t size() const { return size_; }
    Value& operator[](size_t i) { return chunks_[i >> kChunkBits][i & kChunkMask]; }
    const Value& operator[](size_t i) const { return chunks_[i >> kChunkBits][i & kChunkMask]; }
    Value& push_back(Value value) {
      if ((size_ & kChunkMask) == 0) chunks_.push_back(std::make_unique<Value[]>(kChunkMask + 1));
      Value& slot = (*this)[size_++];
      slot = std::move(value);
      return slot;
    }

   private:
    static constexpr size_t kChunkBits = 9;
    static constexpr size_t kChunkMask = (size_t{1} << kChunkBits) - 1;
    std::vector<std::unique_ptr<Value[]>> chunks_;
    size_t size_ = 0;
  };
  [[noreturn]] static void badIndex(Index index);
  Entries values_;
  Table valueTable_;
  template <class Same>
  static uint32_t Find(const Table& table, uint32_t h, Same same);
  static void Add(Table& table, uint32_t h);
  // By entry: for a signature its newest closure, for a closure the next
  // older closure of its signature (one vector serves both, as a closure is
  // never its own signature); slot 0 is unused. It reaches only as far as
  // the newest closure type, so a pool of values and plain types pays
  // nothing for it.
  std::vector<Index> closureLink_;
  // Each list has its own storage, which stays put as more are added.
  std::vector<std::vector<Index>> seqs_;
  Table seqTable_;
};

// The bit width of an integer primitive kind (char is 32 bits wide); 0 for
// any other kind. iw and uw take the target's word size in bytes.
int IntKindBits(PrimKind kind, uint32_t wordSize);
// `n` reduced to the width and sign of the integer primitive `type`: the
// low bits kept, sign-extended for the signed kinds and zero-extended for
// the unsigned ones. Any other type leaves `n` unchanged. Compile-time
// integers are always held reduced, so that a value folded at compile time
// is the value the program computes at run time.
int64_t WrapToType(const Pool& pool, Index type, int64_t n, uint32_t wordSize);

// Predicates over entries. Those that take an Index stop the program on an
// unresolved or out-of-range index unless said otherwise.

// One of the nine value kinds (integer, float, bool, string, sequence,
// struct, enum, function and closure values); every other entry is a type.
bool IsValueEntry(const Value& value);
// Primitive void, or a tuple without members; false for 0.
bool IsNoValue(const Pool& pool, Index index);
// A tuple without members; false for 0.
bool IsUnit(const Pool& pool, Index index);
// u8, u16, u32, u64, uw and char.
bool UnsignedIntKind(PrimKind kind);
bool IsUnsignedInt(const Pool& pool, Index index);
// Every integer kind and char.
bool IsIntegerPrim(PrimKind kind);
// The union with Members 0.
Index EmptyUnion(Pool& pool);
bool IsEmptyUnion(const Pool& pool, Index index);
// Non-empty, and all members string values, or all integer values, or all
// boolean values: a set of literals of one kind, laid out without a tag.
bool SingletonUnion(const Pool& pool, const UnionType& u);
// Non-empty, and every member a string, integer or boolean value.
bool AllValueUnion(const Pool& pool, const UnionType& u);
bool EnumHasPayload(const EnumType& e);
// An enum whose payload types are all pointers, C pointers, enums without
// payload or primitives other than void, type and any.
bool EquatableEnum(const Pool& pool, Index index);

// The 64-bit pattern of an integer value. Its signedness comes from `hint`
// when that names an integer primitive, else from the value's own type.
// Empty when the text does not convert.
std::optional<uint64_t> IntBits(const Pool& pool, const IntValue& value, Index hint);

}  // namespace ryn::transform::intern
