/*
 * Answers layout queries through the free functions of this namespace, except that the width of a
 * function type comes from the oracle's own fnSizes_.
 */
#include "generator/layout/lp64/oracle.h"

#include "generator/layout/lp64/lp64.h"

namespace ryn::generator::layout::lp64 {

Oracle::Oracle() : fnSizes_(transform::intern::LP64Layout, EnvFieldBytes) {}

uint32_t Oracle::AlignOf(const transform::intern::Pool& pool,
                         transform::intern::Index index) const {
  return lp64::AlignOf(pool, index);
}

uint64_t Oracle::WideSizeOf(const transform::intern::Pool& pool,
                            transform::intern::Index index) const {
  // Only an FnType takes this path; a ClosureType goes on to WideFieldByteSize like every other
  // kind.
  if (pool.GetIf<transform::intern::FnType>(index)) return fnSizes_.PayloadBytes(pool, index);
  return WideFieldByteSize(pool, index);
}

bool Oracle::BlockAddressed(const transform::intern::Pool& pool,
                            transform::intern::Index index) const {
  return lp64::BlockAddressed(pool, index);
}

}  // namespace ryn::generator::layout::lp64
