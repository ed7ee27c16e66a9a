/*
 * Turns the RYN_SOURCE_PATH macro into the string that SourceDir returns.
 */
#include "source_dir.h"

namespace ryn::testpaths {

const char* SourceDir() { return RYN_SOURCE_PATH; }

}  // namespace ryn::testpaths
