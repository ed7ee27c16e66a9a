// How the analysis learns the byte sizes and alignments of the compilation
// target: each code generator supplies a LayoutOracle with its exact data
// layout, and the context falls back to the intern pool's rules by word size
// when none is installed.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "transform/intern/layout.h"
#include "transform/intern/pool.h"

namespace ryn::transform {

class LayoutOracle {
 public:
  virtual ~LayoutOracle() = default;

  virtual uint32_t AlignOf(const intern::Pool& pool, intern::Index index) const = 0;
  // The size in 64 bits, saturating at intern::kSizeCeiling, so that a type
  // too large for the target is seen as such instead of wrapping.
  virtual uint64_t WideSizeOf(const intern::Pool& pool, intern::Index index) const = 0;

  // A value of the type is held in a block and travels as its address; the
  // one rule of how a value travels on the target (intern::BlockAddressed
  // gives the rule before any target refines it).
  virtual bool BlockAddressed(const intern::Pool& pool, intern::Index index) const = 0;

  // The size; UINT32_MAX for a type that does not fit in 32 bits.
  uint32_t SizeOf(const intern::Pool& pool, intern::Index index) const {
    return intern::NarrowSize(WideSizeOf(pool, index));
  }
  // The size, or empty when it does not fit in 32 bits.
  std::optional<uint32_t> CheckedSizeOf(const intern::Pool& pool, intern::Index index) const {
    uint64_t size = WideSizeOf(pool, index);
    if (!intern::SizeFits(size)) return std::nullopt;
    return static_cast<uint32_t>(size);
  }
};

// The word layout of a target architecture: 8-byte words for "x86-64" and
// "arm64", 4-byte words for every other one and for no target.
inline intern::Layout LayoutForArch(std::string_view arch) {
  return arch == "x86-64" || arch == "arm64" ? intern::LP64Layout : intern::Wasm32Layout;
}

// The bodies of the context's ValueSize, CheckedValueSize and ValueAlign:
// the installed oracle answers when there is one, the pool's rules under the
// target's word layout otherwise.
inline uint64_t WideValueSize(const LayoutOracle* sizer, const intern::Pool& pool,
                              intern::Layout fallback, intern::Index index) {
  return sizer ? sizer->WideSizeOf(pool, index) : intern::WideSizeOf(pool, index, fallback);
}
inline uint32_t ValueSize(const LayoutOracle* sizer, const intern::Pool& pool,
                          intern::Layout fallback, intern::Index index) {
  return intern::NarrowSize(WideValueSize(sizer, pool, fallback, index));
}
inline std::optional<uint32_t> CheckedValueSize(const LayoutOracle* sizer,
                                                const intern::Pool& pool, intern::Layout fallback,
                                                intern::Index index) {
  uint64_t size = WideValueSize(sizer, pool, fallback, index);
  if (!intern::SizeFits(size)) return std::nullopt;
  return static_cast<uint32_t>(size);
}
inline uint32_t ValueAlign(const LayoutOracle* sizer, const intern::Pool& pool,
                           intern::Layout fallback, intern::Index index) {
  return sizer ? sizer->AlignOf(pool, index) : intern::AlignOf(pool, index, fallback);
}

}  // namespace ryn::transform
