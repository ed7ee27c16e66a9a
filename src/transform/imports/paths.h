// Lexical operations on "/"-separated paths, as import paths and logical file
// paths are written. None of them touches a file system.
#pragma once

#include <string>
#include <string_view>

namespace ryn::transform::imports {

// The shortest equivalent path: repeated "/" merged, "." elements removed,
// each name followed by ".." removed together with it, ".." kept at the front
// of a relative path and dropped at the front of an absolute one; an empty
// result becomes ".".
std::string Clean(std::string_view path);

// Everything before the last "/", cleaned; "." when there is no "/".
std::string Dir(std::string_view path);

// The parts joined by "/" and cleaned; empty parts are skipped, and nothing
// at all gives the empty path.
std::string Join(std::string_view a, std::string_view b);

// The name alone when the directory is empty or ".", else directory "/" name.
std::string JoinPath(std::string_view dir, std::string_view name);

// The path with ".ryn" appended unless it already ends with ".ryn".
std::string EnsureRynExt(std::string_view path);

// Whether a cleaned path stays inside `root`: for "." it must neither be ".."
// nor begin with "../"; for any other root it must equal the root or begin
// with the root and a "/".
bool UnderRoot(std::string_view root, std::string_view path);

}  // namespace ryn::transform::imports
