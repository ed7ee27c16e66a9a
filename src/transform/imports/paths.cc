/*
 * Joins, completes and compares paths as plain text; no ".." is resolved here, so UnderRoot relies
 * on a path cleaned beforehand.
 */
#include "transform/imports/paths.h"

namespace ryn::transform::imports {

std::string JoinPath(std::string_view dir, std::string_view name) {
  if (dir.empty() || dir == ".") return std::string(name);
  std::string joined(dir);
  joined += '/';
  joined += name;
  return joined;
}

std::string EnsureRynExt(std::string_view path) {
  std::string out(path);
  if (!path.ends_with(".ryn")) out += ".ryn";
  return out;
}

bool UnderRoot(std::string_view root, std::string_view path) {
  if (root == ".") return path != ".." && !path.starts_with("../");
  if (path == root) return true;
  // The separator test keeps "src2/a" out of the root "src".
  return path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/';
}

}  // namespace ryn::transform::imports
