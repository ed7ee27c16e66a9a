// Import-specific operations on "/"-separated paths, beside the general ones in
// support/path.h. None of them touches a file system.
#pragma once

#include <string>
#include <string_view>

namespace ryn::transform::imports {

// The name alone when the directory is empty or ".", else directory "/" name.
std::string JoinPath(std::string_view dir, std::string_view name);

// The path with ".ryn" appended unless it already ends with ".ryn".
std::string EnsureRynExt(std::string_view path);

// Whether a cleaned path stays inside `root`: for "." it must neither be ".."
// nor begin with "../"; for any other root it must equal the root or begin
// with the root and a "/".
bool UnderRoot(std::string_view root, std::string_view path);

}  // namespace ryn::transform::imports
