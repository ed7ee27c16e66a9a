// Installed packages: the standard library and the packages of the
// installed-packages directory, found by name and version.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "support/error.h"
#include "support/fs.h"

namespace ryn::install {

// The cause of every "not installed" failure of `Open` ("package not
// installed"); callers test for it with `Error::Is`.
const support::Error& ErrNotInstalled();

class PackageFS {
 public:
  virtual ~PackageFS() = default;
  // The read-only tree of the package `name` at `version`.
  virtual support::Result<std::shared_ptr<const support::FS>> Open(std::string_view name,
                                                                   std::string_view version) const = 0;
};

// Installed packages keyed by "<name>-<version>".
class Map final : public PackageFS {
 public:
  // Records a package directory under its directory name ("@io-0.0.1") and,
  // for a name beginning with "@", also without it ("io-0.0.1").
  void Add(const std::string& dir_name, std::shared_ptr<const support::FS> fsys);

  // Fails with "package not installed: <name>-<version>" (wrapping
  // ErrNotInstalled) when the key is absent.
  support::Result<std::shared_ptr<const support::FS>> Open(std::string_view name,
                                                           std::string_view version) const override;

  std::map<std::string, std::shared_ptr<const support::FS>, std::less<>> Packages;
};

}  // namespace ryn::install
