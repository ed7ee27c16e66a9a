/*
 * Lays out a global's initial value as little-endian bytes plus a list of string addresses, and
 * separately checks that the used globals fit the static data limit. EncodeGlobalImage runs one
 * Encoder over the known value and, if that fails, over the written initializer. Both walks
 * recurse through structs and arrays, carrying an offset from the start of the global, and store
 * their scalars through put. A false from any part fails the aggregates around it.
 * StaticSizeFailures needs only sizes and encodes nothing.
 */
#include "generator/native/image.h"

#include <algorithm>
#include <span>

#include "generator/layout/lp64/lp64.h"
#include "support/quote.h"
#include "transform/intern/bits.h"
#include "transform/intern/layout.h"
#include "transform/lir/module.h"
#include "transform/lir/used_globals.h"

namespace ryn::generator::native {

namespace {

namespace intern = transform::intern;
namespace lir = transform::lir;
namespace lp64 = layout::lp64;
using intern::Index;

// Writes into the caller's image as it goes, so a walk that returns false may leave bytes and
// strings of the parts it had finished. The caller must discard them before trying another form.
class Encoder {
 public:
  Encoder(const intern::Pool& pool, GlobalImage& image) : pool_(pool), image_(image) {}

  // The low `width` bytes of `bits` at `at`, little-endian; false for a
  // width no scalar has or a place outside the global.
  bool put(uint64_t at, uint64_t bits, uint64_t width) {
    // The place is checked before the subtraction so that it cannot wrap, and at + width is never
    // formed, as it could overflow. With a size of 12, a width of 8 at 8 is refused because only 4
    // bytes remain.
    if ((width != 1 && width != 2 && width != 4 && width != 8) || at > image_.Size || width > image_.Size - at) {
      return false;
    }
    std::vector<uint8_t>& bytes = image_.Bytes;
    for (uint64_t k = 0; k < width; k++) {
      auto byte = static_cast<uint8_t>(bits >> (8 * k));
      // A zero inside the bytes made so far must still be stored, but one past their end is
      // implied and makes nothing. Writing 0x0100 in 4 bytes at 4 into an empty image skips the
      // low byte, then grows the image to 6 bytes, the last being 1.
      if (at + k < bytes.size()) {
        bytes[at + k] = byte;
      } else if (byte != 0) {
        bytes.resize(at + k + 1, 0);
        bytes[at + k] = byte;
      }
    }
    return true;
  }

  // The width a scalar of `type` is stored in.
  uint64_t width(Index type) const { return type == 0 ? 0 : intern::SizeOf(pool_, type, intern::LP64Layout); }

  // The initializer as written, its known value tried first.
  bool written(Index type, const lir::Constant& c, uint64_t at) {
    using Form = lir::Constant::Form;
    // A known value that cannot be encoded is not final: the written form of the same part is
    // tried next.
    if (c.Known != 0 && known(type, c.Known, at)) return true;
    switch (c.Kind) {
      case Form::Absent:
        return true;
      case Form::Scalar:
        return put(at, c.Bits, width(type));
      case Form::Bool:
        // False needs no write, since bytes that are not made count as zero.
        return !c.Flag || put(at, 1, 1);
      case Form::Struct: {
        auto* s = structType(type);
        if (s == nullptr || s->Fields.size() != c.Elems.size()) return false;
        for (size_t k = 0; k < c.Elems.size(); k++) {
          // Elements pair with fields by position, but the offset and type come from a look-up by
          // field name, so the layout need not follow the declared order.
          lp64::FieldSlot slot = lp64::StructFieldOffset(pool_, *s, s->Fields[k].Name);
          if (!slot.Found || !written(slot.Type, c.Elems[k], at + slot.Offset)) return false;
        }
        return true;
      }
      case Form::Array: {
        auto* a = arrayType(type);
        // Fewer elements than the length are accepted and the rest stay unwritten: two elements of
        // stride 8 in an array of 4 at 16 go to 16 and 24, leaving 32 and 40 alone.
        if (a == nullptr || c.Elems.size() > intern::ArrayLen(*a)) return false;
        uint64_t stride = lp64::ElemStride(pool_, a->Elem);
        for (size_t k = 0; k < c.Elems.size(); k++) {
          if (!written(a->Elem, c.Elems[k], at + stride * k)) return false;
        }
        return true;
      }
      default:
        return false;
    }
  }

  // An interned value.
  bool known(Index type, Index value, uint64_t at) {
    // Types and values are indices into the same pool, valid from 1 to Len(); 0 stands for none.
    if (type == 0 || type > pool_.Len() || value == 0 || value > pool_.Len()) return false;
    const intern::Value& v = pool_.Get(value);
    if (std::holds_alternative<intern::IntValue>(v) || std::holds_alternative<intern::FloatValue>(v)) {
      // The bits depend on the type as well as the number, and a number with no bits for its type
      // fails here.
      auto bits = intern::NumberBits(pool_, v, type);
      return bits && put(at, *bits, width(type));
    }
    if (auto* b = std::get_if<intern::BoolValue>(&v)) return !b->V || put(at, 1, 1);
    if (auto* s = std::get_if<intern::StringValue>(&v)) {
      // The address of the bytes, then the length.
      if (pool_.GetIf<intern::ArrayPointerType>(type) == nullptr || at > image_.Size || image_.Size - at < 16) {
        return false;
      }
      // The 8 address bytes are left for the relocation. A 5-byte string at 16 is listed with
      // offset 16, and its length 5 is stored at 24.
      image_.Strings.push_back({at, s->V});
      return put(at + 8, s->V.size(), 8);
    }
    if (auto* sv = std::get_if<intern::StructValue>(&v)) {
      auto* s = structType(type);
      std::span<const Index> fields = pool_.SeqGet(sv->Fields);
      if (s == nullptr || s->Fields.size() != fields.size()) return false;
      for (size_t k = 0; k < fields.size(); k++) {
        lp64::FieldSlot slot = lp64::StructFieldOffset(pool_, *s, s->Fields[k].Name);
        if (!slot.Found || !known(slot.Type, fields[k], at + slot.Offset)) return false;
      }
      return true;
    }
    if (auto* seq = std::get_if<intern::SeqValue>(&v)) {
      auto* a = arrayType(type);
      std::span<const Index> elems = pool_.SeqGet(seq->Elements);
      if (a == nullptr || elems.size() > intern::ArrayLen(*a)) return false;
      uint64_t stride = lp64::ElemStride(pool_, a->Elem);
      for (size_t k = 0; k < elems.size(); k++) {
        if (!known(a->Elem, elems[k], at + stride * k)) return false;
      }
      return true;
    }
    if (auto* ev = std::get_if<intern::EnumValue>(&v)) {
      // The tag, then a payload of one value at 4, where the code reads it.
      auto* e = pool_.GetIf<intern::EnumType>(type);
      // The sign is tested first, as a negative variant would turn into a huge index when cast.
      if (e == nullptr || ev->Variant < 0 || static_cast<size_t>(ev->Variant) >= e->Variants.size()) return false;
      std::span<const Index> payload = pool_.SeqGet(ev->Payload);
      if (!put(at, static_cast<uint64_t>(ev->Variant), 4)) return false;
      if (payload.empty()) return true;
      const intern::VariantEntry& variant = e->Variants[static_cast<size_t>(ev->Variant)];
      if (payload.size() != 1 || variant.Payload.size() != 1) return false;
      // The payload's type comes from the variant, not from the value. Variant 2 with a 4-byte
      // payload of 7, placed at 8, stores 2 at 8 and 7 at 12.
      return known(variant.Payload[0], payload[0], at + 4);
    }
    return false;
  }

 private:
  // The index is range-checked before the pool is asked; null covers both a bad index and a type
  // of another kind, so callers test only for null.
  const intern::StructType* structType(Index type) const {
    return type != 0 && type <= pool_.Len() ? pool_.GetIf<intern::StructType>(type) : nullptr;
  }
  const intern::ArrayType* arrayType(Index type) const {
    return type != 0 && type <= pool_.Len() ? pool_.GetIf<intern::ArrayType>(type) : nullptr;
  }

  // Both are borrowed and must outlive the encoder.
  const intern::Pool& pool_;
  GlobalImage& image_;
};

}  // namespace

std::optional<GlobalImage> EncodeGlobalImage(const intern::Pool& pool, const lir::Global& global, uint64_t size) {
  GlobalImage image;
  image.Size = size;
  Encoder encode(pool, image);
  if (global.Value != 0 && encode.known(global.Type, global.Value, 0)) return image;
  // What the known value left behind is no part of the written one.
  image.Bytes.clear();
  image.Strings.clear();
  if (encode.written(global.Type, global.Init, 0)) return image;
  return std::nullopt;
}

// The name is cut at its first '$', so "table$3" is shown as "table"; a name without one is kept
// whole. The empty function name makes Text give this message alone, without a prefix.
Failure StaticSizeFailure(const lir::Global& global, uint64_t size, uint64_t inUse, uint64_t limit) {
  std::string name = global.Name.substr(0, global.Name.find('$'));
  return {"", global.File, global.Span,
          "top-level value " + support::Quote(name) + " needs " + std::to_string(size) +
              " bytes of static memory, and " + std::to_string(inUse) + " are in use before it: more than the " +
              std::to_string(limit) + " bytes the target can address"};
}

std::vector<Failure> StaticSizeFailures(const lir::Module& program) {
  std::vector<Failure> out;
  if (program.Pool == nullptr || program.Globals.empty()) return out;
  absl::flat_hash_set<std::string> used = lir::UsedGlobals(program);
  uint64_t inUse = 0;
  for (const lir::Global& g : program.Globals) {
    // Globals with no type, and those neither used nor address-taken, take no space in the count.
    if (g.Type == 0 || !(used.contains(g.Name) || g.AddressTaken)) continue;
    // At least 4 bytes, then rounded up to 8: a 3-byte global counts as 8 and a 12-byte one as 16.
    uint64_t size = intern::AlignUp(std::max<uint64_t>(lp64::WideFieldByteSize(*program.Pool, g.Type), 4), 8);
    // The count never passes the limit, so the subtraction cannot wrap, while adding a huge size
    // to the count could. With 8 bytes left, a 16-byte global is refused and a later 8-byte one
    // still fits.
    if (size > kStaticDataLimit - inUse) {
      // Left out of the count, as no slot is made for it.
      out.push_back(StaticSizeFailure(g, size, inUse, kStaticDataLimit));
      continue;
    }
    inUse += size;
  }
  return out;
}

}  // namespace ryn::generator::native
