/*
 * Package trees are stored by Add under string keys and found by Open through exact match, a miss
 * wrapping one shared error.
 */
#include "install/install.h"

namespace ryn::install {

const support::Error& ErrNotInstalled() {
  static const support::Error err = support::Error::New("package not installed");
  return err;
}

void Map::Add(const std::string& dir_name, std::shared_ptr<const support::FS> fsys) {
  // Copied, because the next statement moves from `fsys`; an existing entry is replaced.
  if (!dir_name.empty() && dir_name[0] == '@') Packages[dir_name.substr(1)] = fsys;
  Packages[dir_name] = std::move(fsys);
}

support::Result<std::shared_ptr<const support::FS>> Map::Open(std::string_view name,
                                                              std::string_view version) const {
  // "@io" and "0.0.1" give "@io-0.0.1".
  std::string key = std::string(name) + "-" + std::string(version);
  auto it = Packages.find(key);
  if (it == Packages.end()) return support::Error::WrapAfter(ErrNotInstalled(), key);
  return it->second;
}

}  // namespace ryn::install
