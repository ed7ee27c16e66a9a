/*
 * Sorts values into travel classes by size and eightbyte content, then turns the classes of a
 * signature into a plan naming a register or stack word for each piece. Classify and PlanMarshal
 * serve calls between generated functions: ValueSize gives the size, FillEightbytes walks the
 * type, and Places hands out positions in parameter order. PlanCMarshal takes a separate path:
 * CLayout checks that a type has a C form, CFill classes its eightbytes, and the planner counts
 * registers itself. Nothing is kept between calls; parameter order matters because each parameter
 * takes from what the earlier ones left.
 */
#include "generator/x64/abi.h"

#include <algorithm>

#include "generator/layout/lp64/lp64.h"
#include "transform/intern/format.h"
#include "transform/intern/layout.h"

namespace ryn::generator::x64 {

namespace {

namespace lp64 = layout::lp64;
using intern::Index;
using intern::PrimKind;
using intern::ValueKind;
using Eightbytes = EightbyteList;

// An alignment of 0 becomes 1, because RoundUp divides by the alignment it is given.
uint32_t Align(const intern::Pool& pool, Index t) {
  uint32_t a = intern::AlignOf(pool, t, intern::LP64Layout);
  return a == 0 ? 1 : a;
}

// Integer division drops the remainder: 9 rounded to 8 is 16 / 8 * 8 = 16, and 16 stays 16. The
// alignment must not be zero.
uint64_t RoundUp(uint64_t n, uint64_t a) { return (n + a - 1) / a * a; }

bool PayloadEnum(const intern::Value& v) {
  auto* e = std::get_if<intern::EnumType>(&v);
  return e && intern::EnumHasPayload(*e);
}

// ClassNone is the neutral element and ClassMemory wins over the rest. Otherwise unequal classes
// give ClassInteger, so a float and an int32 sharing one eightbyte travel in a general-purpose
// register.
EightbyteClass Merge(EightbyteClass a, EightbyteClass b) {
  if (a == EightbyteClass::ClassNone) return b;
  if (b == EightbyteClass::ClassNone) return a;
  if (a == EightbyteClass::ClassMemory || b == EightbyteClass::ClassMemory) {
    return EightbyteClass::ClassMemory;
  }
  if (a != b) return EightbyteClass::ClassInteger;
  return a;
}

bool Mark(uint64_t offset, uint64_t length, EightbyteClass cls, Eightbytes& eb) {
  // Returning early also keeps offset + length - 1 from wrapping around when both are zero.
  if (length == 0) return true;
  // Marks each eightbyte the byte range touches, not just the first: offset 4 with length 8 covers
  // bytes 4 to 11 and so eightbytes 0 and 1.
  for (uint64_t k = offset / 8; k <= (offset + length - 1) / 8; k++) {
    // A range that runs past the list cannot be described by it; FillEightbytes passes the false
    // up and the value is classed as memory.
    if (k >= eb.size()) return false;
    eb[k] = Merge(eb[k], cls);
    if (eb[k] == EightbyteClass::ClassMemory) return false;
  }
  return true;
}

// Type values and `any` have no C counterpart.
bool MarkPrim(PrimKind kind, uint64_t offset, Eightbytes& eb) {
  if (kind == PrimKind::Void) return true;
  if (kind == PrimKind::Type || kind == PrimKind::Any) return false;
  EightbyteClass cls = intern::IsFloatKind(kind) ? EightbyteClass::ClassSSE : EightbyteClass::ClassInteger;
  return Mark(offset, intern::PrimBytes(kind, 8), cls, eb);
}

// Walks the type recursively and merges the class of each leaf into the eightbytes it lies on,
// with offset counted from the start of the outermost value. False means the value cannot travel
// in registers, and ClassFromSizeAndFill then chooses memory.
bool FillEightbytes(const intern::Pool& pool, Index t, uint64_t offset, Eightbytes& eb) {
  const intern::Value& v = pool.Get(t);
  switch (intern::KindOf(v)) {
    case ValueKind::ArrayPointerType:
      return Mark(offset, 16, EightbyteClass::ClassInteger, eb);
    case ValueKind::StructType: {
      uint64_t p = 0;
      for (const intern::FieldEntry& f : std::get<intern::StructType>(v).Fields) {
        // Field offsets are recomputed here from alignment and size, so this walk has to agree
        // with the layout the fields are stored by: an int8 followed by an int32 puts the second
        // field at 4.
        p = RoundUp(p, Align(pool, f.Type));
        if (!FillEightbytes(pool, f.Type, offset + p, eb)) return false;
        p += ValueSize(&pool, f.Type);
      }
      return true;
    }
    case ValueKind::EnumType: {
      const auto& e = std::get<intern::EnumType>(v);
      // Without a payload an enum is its 4-byte tag. With one, the payload types are not looked
      // into and the whole size counts as integer.
      uint64_t size = intern::EnumHasPayload(e) ? lp64::EnumSize(pool, &e) : 4;
      return Mark(offset, size, EightbyteClass::ClassInteger, eb);
    }
    case ValueKind::UnionType: {
      const auto& u = std::get<intern::UnionType>(v);
      uint64_t size = intern::SingletonUnion(pool, u) ? ValueSize(&pool, t) : UnionAggSize(&pool, u);
      return Mark(offset, size, EightbyteClass::ClassInteger, eb);
    }
    case ValueKind::PrimitiveType:
      return MarkPrim(std::get<intern::PrimitiveType>(v).Kind, offset, eb);
    case ValueKind::ArrayType: {
      const auto& a = std::get<intern::ArrayType>(v);
      if (a.Len < 0) return false;
      uint64_t stride = lp64::ElemStride(pool, a.Elem);
      for (int64_t i = 0; i < a.Len; i++) {
        if (!FillEightbytes(pool, a.Elem, offset + static_cast<uint64_t>(i) * stride, eb)) return false;
      }
      return true;
    }
    case ValueKind::FnType:
    case ValueKind::ClosureType:
      return Mark(offset, ValueSize(&pool, t), EightbyteClass::ClassInteger, eb);
    case ValueKind::PointerType:
    case ValueKind::CPointerType:
      return Mark(offset, 8, EightbyteClass::ClassInteger, eb);
    case ValueKind::TupleType: {
      uint64_t p = 0;
      // Members follow each other without rounding. In a tuple of int8 and int64 the second member
      // covers bytes 1 to 8 and therefore marks both eightbytes.
      for (Index m : pool.SeqGet(std::get<intern::TupleType>(v).Elems)) {
        if (!FillEightbytes(pool, m, offset + p, eb)) return false;
        p += ValueSize(&pool, m);
      }
      return true;
    }
    case ValueKind::CUnionType:
      // All members start at the same offset, so their classes merge: a double beside an int64
      // makes the eightbyte integer.
      for (const intern::FieldEntry& f : std::get<intern::CUnionType>(v).Fields) {
        if (!FillEightbytes(pool, f.Type, offset, eb)) return false;
      }
      return true;
    case ValueKind::InterfaceType:
      return Mark(offset, 16, EightbyteClass::ClassInteger, eb);
    default:
      return Mark(offset, 8, EightbyteClass::ClassInteger, eb);
  }
}

// Eightbytes stays empty here, so a planner must test Memory before it counts register needs; an
// empty list would look like a value that needs none.
Classification MemoryClass(uint32_t size) { return {TravelClass::TravelMemory, size, {}, true}; }

Classification FromEightbytes(uint32_t size, Eightbytes eb) {
  for (EightbyteClass& c : eb) {
    // An eightbyte no leaf touched is padding. It still needs a place to travel in, and gets an
    // integer one.
    if (c == EightbyteClass::ClassNone) c = EightbyteClass::ClassInteger;
  }
  // Two eightbytes make a pair whatever their classes are. The classes are kept in the result
  // because PlanCMarshal chooses registers by them, while PlanMarshal looks at Travel alone.
  if (eb.size() == 2) return {TravelClass::TravelPair, size, eb, false};
  if (eb[0] == EightbyteClass::ClassSSE) return {TravelClass::TravelSSE, size, eb, false};
  return {TravelClass::TravelInteger, size, eb, false};
}

Classification ClassFromSizeAndFill(const intern::Pool& pool, Index t, uint32_t size) {
  if (size == 0) return {TravelClass::TravelNone, 0, {}, false};
  if (size > 16) return MemoryClass(size);
  // Rounds up to whole eightbytes: 12 bytes give 19 / 8 = 2 entries, 8 bytes give one. With size
  // between 1 and 16 the list has one or two.
  Eightbytes eb((size + 7) / 8, EightbyteClass::ClassNone);
  if (!FillEightbytes(pool, t, 0, eb)) return MemoryClass(size);
  for (EightbyteClass c : eb) {
    if (c == EightbyteClass::ClassMemory) return MemoryClass(size);
  }
  return FromEightbytes(size, std::move(eb));
}

const std::string kIntParams[] = {"rdi", "rsi", "rdx", "rcx", "r8", "r9"};

std::string XmmName(int n) { return "xmm" + std::to_string(n); }

}  // namespace

uint32_t UnionAggSize(const intern::Pool* pool, const intern::UnionType& u) {
  std::span<const Index> members = pool->SeqGet(u.Members);
  if (members.empty()) return 0;
  uint64_t largest = 0;
  for (Index m : members) largest = std::max<uint64_t>(largest, ValueSize(pool, m));
  // The 4 bytes are the tag in front of the payload. A largest member of 8 gives 12, rounded to
  // 16; a largest member of 16 gives 24, which no longer fits in registers.
  return intern::NarrowSize(RoundUp(largest + 4, 8));
}

uint32_t ValueSize(const intern::Pool* pool, Index t) {
  // With no pool or no type the value is taken to be one 8-byte word, and Classify makes the same
  // assumption.
  if (!pool || t == 0) return 8;
  const intern::Value& v = pool->Get(t);
  switch (intern::KindOf(v)) {
    case ValueKind::FnType:
    case ValueKind::ClosureType:
      return lp64::FnValuePayloadBytes(*pool, t);
    case ValueKind::StringValue:
      return 16;
    case ValueKind::UnionType: {
      const auto& u = std::get<intern::UnionType>(v);
      // A singleton union carries no tag, so it leaves the switch and gets its size from the
      // general computation below.
      if (!intern::SingletonUnion(*pool, u)) return UnionAggSize(pool, u);
      break;
    }
    case ValueKind::EnumType:
      if (PayloadEnum(v)) return lp64::EnumSize(*pool, &std::get<intern::EnumType>(v));
      break;
    case ValueKind::InterfaceType:
      return 16;
    case ValueKind::ArrayType:
    case ValueKind::StructType:
    case ValueKind::TupleType:
    case ValueKind::ArrayPointerType:
      return lp64::FieldByteSize(*pool, t);
    default:
      break;
  }
  return intern::SizeOf(*pool, t, intern::LP64Layout);
}

bool IsVoidish(const intern::Pool* pool, Index t) {
  return pool && t != 0 && intern::IsNoValue(*pool, t);
}

// Settles the simple kinds directly and leaves structs, arrays, tuples, payload enums and tagged
// unions to the eightbyte walk. Size and class must come from the same rules as ValueSize, since
// the walker moves as many bytes as the class implies.
Classification Classify(const intern::Pool* pool, Index t) {
  if (!pool || t == 0) return {TravelClass::TravelInteger, 8, {}, false};
  uint32_t size = ValueSize(pool, t);
  if (size == 0 && IsVoidish(pool, t)) return {TravelClass::TravelNone, 0, {}, false};
  const intern::Value& v = pool->Get(t);
  const Eightbytes one{EightbyteClass::ClassInteger};
  const Eightbytes two{EightbyteClass::ClassInteger, EightbyteClass::ClassInteger};
  switch (intern::KindOf(v)) {
    case ValueKind::UnionType: {
      const auto& u = std::get<intern::UnionType>(v);
      if (!intern::SingletonUnion(*pool, u)) return ClassFromSizeAndFill(*pool, t, UnionAggSize(pool, u));
      if (size == 16) return {TravelClass::TravelPair, 16, two, false};
      return {TravelClass::TravelInteger, size, one, false};
    }
    case ValueKind::PrimitiveType: {
      PrimKind k = std::get<intern::PrimitiveType>(v).Kind;
      if (k == PrimKind::Void) return {TravelClass::TravelNone, 0, {}, false};
      if (intern::IsFloatKind(k)) {
        return {TravelClass::TravelSSE, size, {EightbyteClass::ClassSSE}, false};
      }
      return {TravelClass::TravelInteger, size, one, false};
    }
    case ValueKind::PointerType:
    case ValueKind::CPointerType:
      return {TravelClass::TravelInteger, 8, one, false};
    case ValueKind::ArrayPointerType:
    case ValueKind::InterfaceType:
      return {TravelClass::TravelPair, 16, two, false};
    case ValueKind::EnumType: {
      const auto& e = std::get<intern::EnumType>(v);
      if (intern::EnumHasPayload(e)) return ClassFromSizeAndFill(*pool, t, lp64::EnumSize(*pool, &e));
      return {TravelClass::TravelInteger, 4, one, false};
    }
    case ValueKind::FnType:
    case ValueKind::ClosureType:
      // Function values are memory at any size, even one that would fit in registers, so this case
      // bypasses the size test.
      return MemoryClass(lp64::FnValuePayloadBytes(*pool, t));
    default:
      return ClassFromSizeAndFill(*pool, t, size);
  }
}

namespace {

// The running position in the argument registers and the stack area while a plan is made. Integer
// and SSE registers are counted apart, but both kinds overflow into the same stack words, numbered
// in the order the pieces are asked for.
struct Places {
  int ints = 0, sses = 0;
  int32_t stack = 0;

  ArgPiece NextInt(int64_t part) {
    ArgPiece p;
    p.Part = part;
    if (ints < 6) {
      p.Reg = kIntParams[ints];
    } else {
      p.Stack = true;
      p.StackOff = stack;
      stack += 8;
    }
    // The count goes on past 6 once the registers are used up; it is only compared with the limit,
    // and the offset comes from stack. A pair asked for with ints at 5 gets r9 for part 0 and a
    // stack word for part 1.
    ints++;
    return p;
  }
  ArgPiece NextSSE() {
    ArgPiece p;
    if (sses < 8) {
      p.Reg = XmmName(sses);
    } else {
      p.Stack = true;
      p.StackOff = stack;
      stack += 8;
    }
    sses++;
    return p;
  }
};

int32_t Round16(int32_t n) { return (n + 15) / 16 * 16; }

}  // namespace

// Places the result first, because a memory result takes the first integer register for its hidden
// pointer and shifts all integer parameters by one. The name sret in a piece is a marker for that
// case, not a register.
MarshalPlan PlanMarshal(const intern::Pool* pool, std::span<const Index> params, Index result, int leadingInts) {
  MarshalPlan plan;
  if (result != 0) {
    Classification c = Classify(pool, result);
    switch (c.Travel) {
      case TravelClass::TravelNone:
        break;
      case TravelClass::TravelSSE:
        plan.Result = {{"xmm0", false, 0, 0}};
        break;
      case TravelClass::TravelPair:
        plan.Result = {{"rax", false, 0, 0}, {"rdx", false, 1, 0}};
        break;
      case TravelClass::TravelMemory:
        plan.Result = {{"sret", false, 0, 0}};
        plan.Sret = true;
        break;
      default:
        plan.Result = {{"rax", false, 0, 0}};
    }
  }
  Places places;
  // With a hidden pointer and one leading integer the count starts at 2, so the first integer
  // parameter goes to rdx.
  places.ints = (plan.Sret ? 1 : 0) + leadingInts;
  for (Index t : params) {
    Classification c = Classify(pool, t);
    std::vector<ArgPiece> pieces;
    switch (c.Travel) {
      case TravelClass::TravelNone:
        break;
      case TravelClass::TravelSSE:
        pieces.push_back(places.NextSSE());
        break;
      case TravelClass::TravelPair:
        pieces.push_back(places.NextInt(0));
        pieces.push_back(places.NextInt(1));
        break;
      // Covers integer and memory values alike: a memory value is one integer piece that holds its
      // address.
      default:
        pieces.push_back(places.NextInt(0));
    }
    // A parameter without a value still adds an empty list, which keeps Params in step with the
    // params index.
    plan.Params.push_back(std::move(pieces));
  }
  plan.StackBytes = Round16(places.stack);
  return plan;
}

namespace {

// The C layout of a type: its size, alignment and eightbyte classes (none
// for a larger value, which C passes in memory).
struct CShape {
  uint64_t size = 0;
  uint64_t align = 1;
};

// The natural C layout of `t` when it has one, checked against the layout
// generated code gives it, so that a value built by Ryn reads the same in C.
bool CLayout(const intern::Pool& pool, Index t, CShape& shape) {
  // Computes size and alignment bottom-up, refusing the type as soon as one part has no C form.
  // The shape is meaningful only when this returns true.
  const intern::Value& v = pool.Get(t);
  switch (intern::KindOf(v)) {
    case ValueKind::PrimitiveType: {
      PrimKind k = std::get<intern::PrimitiveType>(v).Kind;
      if (k == PrimKind::Void || k == PrimKind::Type || k == PrimKind::Any || k == PrimKind::Error) {
        return false;
      }
      shape.size = intern::SizeOf(pool, t, intern::LP64Layout);
      shape.align = Align(pool, t);
      return true;
    }
    case ValueKind::PointerType:
    case ValueKind::CPointerType:
      shape = {8, 8};
      return true;
    case ValueKind::ArrayPointerType:  // { T *ptr; size_t len; }
      shape = {16, 8};
      return true;
    case ValueKind::EnumType:  // a C enum: an int
      if (PayloadEnum(v)) return false;
      shape = {4, 4};
      return true;
    case ValueKind::ArrayType: {
      const auto& a = std::get<intern::ArrayType>(v);
      CShape elem;
      if (a.Len < 0 || !CLayout(pool, a.Elem, elem)) return false;
      shape = {elem.size * static_cast<uint64_t>(a.Len), elem.align};
      // A different total means the two layouts space their elements differently, so C would find
      // the later elements at the wrong address.
      return shape.size == lp64::FieldByteSize(pool, t);
    }
    case ValueKind::StructType: {
      const auto& s = std::get<intern::StructType>(v);
      if (s.Fields.empty()) return false;  // C has no empty struct
      uint64_t offset = 0, align = 1;
      for (const intern::FieldEntry& f : s.Fields) {
        CShape field;
        if (!CLayout(pool, f.Type, field)) return false;
        offset = RoundUp(offset, field.align);
        // Compares the offset C would choose with the one generated code uses. For int32 then
        // int64, C rounds 4 up to 8; any other offset in generated code refuses the struct.
        if (lp64::StructFieldOffset(pool, s, f.Name).Offset != offset) return false;
        offset += field.size;
        align = std::max(align, field.align);
      }
      // C pads the tail to the alignment: int64 then int32 ends at 12 and has size 16.
      shape = {RoundUp(offset, align), align};
      return shape.size == lp64::StructSize(pool, s);
    }
    case ValueKind::CUnionType: {
      const auto& u = std::get<intern::CUnionType>(v);
      uint64_t largest = 0, align = 1;
      for (const intern::FieldEntry& f : u.Fields) {
        CShape field;
        if (!CLayout(pool, f.Type, field)) return false;
        largest = std::max(largest, field.size);
        align = std::max(align, field.align);
      }
      shape = {RoundUp(largest, align), align};
      // Generated code gives a union whole eightbytes; C's may end before
      // the last one is full. Every member sits at 0 in both, so the bytes
      // C reads are the same, and a union by value travels in whole
      // eightbytes either way. Inside a struct the field offsets decide.
      return shape.size <= lp64::FieldByteSize(pool, t);
    }
    default:
      return false;  // tuples, interfaces, fn values, closures, tagged unions
  }
}

// The eightbyte classes of a value of at most 16 bytes with a C layout.
bool CFill(const intern::Pool& pool, Index t, uint64_t offset, Eightbytes& eb) {
  const intern::Value& v = pool.Get(t);
  switch (intern::KindOf(v)) {
    case ValueKind::PrimitiveType:
      return MarkPrim(std::get<intern::PrimitiveType>(v).Kind, offset, eb);
    case ValueKind::ArrayPointerType:
      return Mark(offset, 16, EightbyteClass::ClassInteger, eb);
    case ValueKind::EnumType:
      return Mark(offset, 4, EightbyteClass::ClassInteger, eb);
    case ValueKind::ArrayType: {
      const auto& a = std::get<intern::ArrayType>(v);
      CShape elem;
      // The result can be ignored because CLayout already accepted the whole type, this element
      // included; just the element size is needed as the stride.
      CLayout(pool, a.Elem, elem);
      for (int64_t i = 0; i < a.Len; i++) {
        if (!CFill(pool, a.Elem, offset + static_cast<uint64_t>(i) * elem.size, eb)) return false;
      }
      return true;
    }
    case ValueKind::StructType: {
      const auto& s = std::get<intern::StructType>(v);
      for (const intern::FieldEntry& f : s.Fields) {
        if (!CFill(pool, f.Type, offset + lp64::StructFieldOffset(pool, s, f.Name).Offset, eb)) {
          return false;
        }
      }
      return true;
    }
    case ValueKind::CUnionType:
      for (const intern::FieldEntry& f : std::get<intern::CUnionType>(v).Fields) {
        if (!CFill(pool, f.Type, offset, eb)) return false;
      }
      return true;
    default:
      return Mark(offset, 8, EightbyteClass::ClassInteger, eb);
  }
}

// Memory (empty classes) for a value above 16 bytes.
support::Result<Classification> CClassify(const intern::Pool& pool, Index t, const std::string& what) {
  CShape shape;
  if (t == 0 || !CLayout(pool, t, shape)) {
    std::string type = transform::intern::Format(pool, t);
    return support::Error::New("isel: C call " + what + ": " + type + " has no C layout");
  }
  auto size = static_cast<uint32_t>(shape.size);
  if (shape.size > 16) return MemoryClass(size);
  Eightbytes eb((shape.size + 7) / 8, EightbyteClass::ClassNone);
  // Needs no check of its result: CLayout has refused the kinds MarkPrim rejects, and the parts it
  // accepted lie inside shape.size, which sized the list.
  CFill(pool, t, 0, eb);
  return FromEightbytes(size, std::move(eb));
}

}  // namespace

// Result registers and argument registers are counted separately. A result without a value gives
// an empty piece list, whereas a parameter without a C layout, void included, ends planning with
// an error that names its position from 1.
support::Result<MarshalPlan> PlanCMarshal(const intern::Pool& pool, std::span<const Index> params,
                                          Index result) {
  MarshalPlan plan;
  if (result != 0 && !intern::IsNoValue(pool, result)) {
    auto c = CClassify(pool, result, "result");
    if (!c) return c.error();
    if (c->Memory) {
      plan.Result = {{"sret", false, 0, 0}};
      plan.Sret = true;
    } else {
      const char* ints[] = {"rax", "rdx"};
      const char* sses[] = {"xmm0", "xmm1"};
      // Each class draws from its own sequence, so a struct of double then int64 returns part 0 in
      // xmm0 and part 1 in rax, not rdx.
      int i = 0, s = 0;
      for (size_t k = 0; k < c->Eightbytes.size(); k++) {
        bool sse = c->Eightbytes[k] == EightbyteClass::ClassSSE;
        plan.Result.push_back({sse ? sses[s++] : ints[i++], false, static_cast<int64_t>(k), 0});
      }
    }
  }
  int ints = plan.Sret ? 1 : 0, sses = 0;
  int32_t stack = 0;
  for (size_t n = 0; n < params.size(); n++) {
    auto c = CClassify(pool, params[n], "argument " + std::to_string(n + 1));
    if (!c) return c.error();
    std::vector<ArgPiece> pieces;
    int needInt = 0, needSse = 0;
    for (EightbyteClass e : c->Eightbytes) (e == EightbyteClass::ClassSSE ? needSse : needInt)++;
    // All or nothing: a value whose eightbytes do not all fit goes to the stack whole and leaves
    // the counts alone. With 5 integer registers taken, a struct of two int64 needs 7 and goes to
    // the stack, and a later int64 still gets r9.
    if (!c->Memory && ints + needInt <= 6 && sses + needSse <= 8) {
      for (size_t k = 0; k < c->Eightbytes.size(); k++) {
        bool sse = c->Eightbytes[k] == EightbyteClass::ClassSSE;
        pieces.push_back({sse ? XmmName(sses++) : kIntParams[ints++], false, static_cast<int64_t>(k), 0});
      }
    } else {
      // Passed by value in the stack area, every eightbyte in order.
      for (uint32_t k = 0; k < (c->Size + 7) / 8; k++) {
        // Part numbers the eightbytes of the value and stack is the offset in the whole area: a
        // 24-byte value after one stacked word has parts 0, 1, 2 at 8, 16, 24.
        pieces.push_back({"", true, static_cast<int64_t>(k), stack});
        stack += 8;
      }
    }
    plan.Params.push_back(std::move(pieces));
  }
  plan.StackBytes = Round16(stack);
  plan.VectorRegs = sses;
  return plan;
}

}  // namespace ryn::generator::x64
