// Lexical file-path operations. Paths are joined and cleaned as text, without
// touching the file system, so "a/../b" is "b" even when "a" is a symlink.
#pragma once

#include <string>
#include <string_view>

#include "support/error.h"

namespace ryn::support {

// The shortest equivalent path: no "." elements, "x/.." pairs removed, no
// doubled or trailing separators; "" becomes ".".
std::string CleanPath(std::string_view path);

// The non-empty elements joined with "/" and cleaned; "" when all are empty.
std::string JoinPath(std::string_view a, std::string_view b);
std::string JoinPath(std::string_view a, std::string_view b, std::string_view c);
std::string JoinPath(std::string_view a, std::string_view b, std::string_view c, std::string_view d);

bool IsAbsPath(std::string_view path);

// `path` joined to the current directory when relative, then cleaned.
Result<std::string> AbsPath(std::string_view path);

// The path of `target` relative to `base`, so that JoinPath(base, result)
// cleans to `target`. Fails when one is absolute and the other is not, or
// when the answer would need to know the name of the directory above `base`.
Result<std::string> RelPath(std::string_view base, std::string_view target);

// All but the last element, cleaned ("." for a bare name, "/" for "/x").
std::string DirPath(std::string_view path);
// The last element, trailing separators ignored ("." for "", "/" for "/").
std::string BasePath(std::string_view path);
// The suffix of the last element from its last "." ("" when it has none).
std::string ExtPath(std::string_view path);

// The current directory, or the error of reading it.
Result<std::string> CurrentDir();

}  // namespace ryn::support
