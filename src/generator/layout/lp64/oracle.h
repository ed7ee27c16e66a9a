// The layout oracle of the LP64 native targets: LP64 field sizes and the
// pool's alignment with 8-byte words. x86-64 and AArch64 lay data out the same
// way, so both back ends answer through this one class.
#pragma once

#include <cstdint>

#include "transform/intern/layout.h"
#include "transform/intern/pool.h"
#include "transform/layout_oracle.h"

namespace ryn::generator::layout::lp64 {

class Oracle final : public transform::LayoutOracle {
 public:
  Oracle();
  uint32_t AlignOf(const transform::intern::Pool& pool,
                   transform::intern::Index index) const override;
  uint64_t WideSizeOf(const transform::intern::Pool& pool,
                      transform::intern::Index index) const override;
  bool BlockAddressed(const transform::intern::Pool& pool,
                      transform::intern::Index index) const override;

 private:
  // The function-value sizes of the compilation this oracle serves.
  transform::intern::FnValueSizes fnSizes_;
};

}  // namespace ryn::generator::layout::lp64
