/*
 * Forwards both layout queries to the shared LP64 rules and holds no state of its own.
 */
#include "generator/arm64/oracle.h"

#include "generator/layout/lp64/lp64.h"

namespace ryn::generator::arm64 {

uint32_t Oracle::AlignOf(const transform::intern::Pool& pool,
                         transform::intern::Index index) const {
  // The walker lowers AlignOf nodes through this same function, so both must keep using it to
  // agree.
  return layout::lp64::AlignOf(pool, index);
}

uint64_t Oracle::WideSizeOf(const transform::intern::Pool& pool,
                            transform::intern::Index index) const {
  return layout::lp64::WideFieldByteSize(pool, index);
}

}  // namespace ryn::generator::arm64
