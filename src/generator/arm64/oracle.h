// The layout oracle of the AArch64 target: LP64 field sizes and the pool's
// alignment with 8-byte words.
#pragma once

#include <cstdint>

#include "transform/intern/pool.h"
#include "transform/layout_oracle.h"

namespace ryn::generator::arm64 {

class Oracle final : public transform::LayoutOracle {
 public:
  uint32_t AlignOf(const transform::intern::Pool& pool,
                   transform::intern::Index index) const override;
  uint64_t WideSizeOf(const transform::intern::Pool& pool,
                      transform::intern::Index index) const override;
};

}  // namespace ryn::generator::arm64
