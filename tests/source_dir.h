// Where the tests find the repository: RYN_SOURCE_DIR names it. This header
// is forced into every test source (see ryn_test in CMakeLists.txt), so the
// path stays out of their compile commands and a compiler cache serves every
// clone of the repository alike; only tests/source_dir.cc is compiled with it.
#pragma once

namespace ryn::testpaths {
const char* SourceDir();
}  // namespace ryn::testpaths

#define RYN_SOURCE_DIR (::ryn::testpaths::SourceDir())
