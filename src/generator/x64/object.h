// The lowered module and its assembly into one relocatable object: every
// function's code, the runtime data symbols, the module's string constants,
// module globals and interface vtables.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "generator/x64/mach.h"
#include "support/error.h"
#include "transform/intern/pool.h"

namespace ryn::transform::lir {
struct Module;
}

namespace ryn::generator::x64 {

// The string constants of a module, numbered module-wide in first-use order
// and named "str.0", "str.1", ...; a content met again keeps its name.
class StringPool {
 public:
  const std::string& Intern(const std::string& content);
  // The contents in first-use order; entry i is named "str.i".
  const std::vector<std::string>& Order() const { return order_; }
  bool Defines(const std::string& symbol) const { return names_.contains(symbol); }

 private:
  absl::flat_hash_map<std::string, std::string> byContent_;
  absl::flat_hash_set<std::string> names_;
  std::vector<std::string> order_;
};

struct ModuleLowering {
  std::vector<std::string> Names;  // emission order: "main" first
  std::map<std::string, std::vector<MachInst>> Ops;
  std::shared_ptr<StringPool> Strs;
  std::vector<std::string> PassesApplied;
};

// The object bytes. `program` may be null (no vtables, no panics, no
// globals).
support::Result<std::vector<uint8_t>> PackObject(const transform::lir::Module* program,
                                                 const ModuleLowering* lowering);

// The program's functions with a body: "main" first, then the other names
// in byte order.
std::vector<std::string> EmitOrder(const transform::lir::Module& program);

}  // namespace ryn::generator::x64
