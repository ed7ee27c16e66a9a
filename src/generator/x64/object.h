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

namespace ryn::ast {
struct ValueDecl;
struct ArrowExpr;
}
namespace ryn::transform {
class Context;
}
namespace ryn::generator::module {
class RuntimeModule;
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

// The emitted names the object refers to, as the emitted-function set forms
// them; each answers "" when there is none.
struct EmitNames {
  // A function instance: declaration, receiver type, argument types.
  std::function<std::string(ast::ValueDecl*, transform::intern::Index, transform::intern::SeqIndex)>
      NameOf;
  // The function-value adapter of a top-level function.
  std::function<std::string(ast::ValueDecl*)> AdapterEmitName;
  // The closure made for an arrow function (no instance key).
  std::function<std::string(ast::ArrowExpr*)> ClosureEmitName;
};

// The names of the context's emitted-function set; `module` and `pool` must
// outlive the result.
EmitNames ModuleEmitNames(const module::RuntimeModule& module, const transform::intern::Pool& pool);

// The object bytes. `ctx` may be null (no vtables, no panics, no globals).
support::Result<std::vector<uint8_t>> PackObject(transform::Context* ctx,
                                                 const ModuleLowering* lowering,
                                                 const EmitNames& names);

// "main" first, then the other names in byte order.
std::vector<std::string> EmitOrder(const std::map<std::string, transform::lir::Fn*>& lir);

// Whether some LIR function panics or calls something that can.
bool LirUsesPanic(const transform::Context* ctx);
// Whether the program keeps the call-site frame stack.
bool ProgramUsesFrames(const transform::Context* ctx);

}  // namespace ryn::generator::x64
