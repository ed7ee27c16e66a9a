// The lowered module and its assembly into one relocatable object: every
// function's code, the runtime data symbols, the module's string constants,
// module globals and interface vtables.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "generator/native/object.h"
#include "generator/native/reloc.h"
#include "generator/x64/encode.h"
#include "generator/x64/inst.h"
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

struct GlobalPool;
class CallSiteTable;

struct ModuleLowering {
  std::vector<std::string> Names;  // emission order: "main" first
  std::map<std::string, std::vector<MachInst>> Ops;
  // Functions already encoded (or failed to), each as soon as its list was
  // final, so that its records were dropped before the next function was
  // selected; the object takes a name's code from here before Ops.
  std::map<std::string, support::Result<EncodedFn>> Encoded;
  // Functions encoded as they were finished, their code put end to end in
  // Text, in the order they were finished, with their relocations counted
  // from the start of Text: when that order is Names', Text becomes the
  // object's text section without a copy. The object takes a name's code
  // from here first.
  std::string Text;
  std::vector<native::Reloc> TextRelocs;
  std::vector<native::ObjFunc> TextFuncs;

  // Appends a function's code and relocations to Text.
  void AppendText(const std::string& name, EncodedFn&& encoded);
  std::shared_ptr<StringPool> Strs;
  // The module globals, collected with the selection; null: collected when
  // the object is packed.
  std::shared_ptr<const GlobalPool> Globals;
  std::vector<std::string> PassesApplied;
  // The call-site table of code whose traces come from return addresses
  // (callsites.h); null when calls push records.
  std::shared_ptr<const CallSiteTable> Sites;
};

// The object bytes. `program` may be null (no vtables, no panics, no
// globals). The functions already encoded are taken out of `lowering`.
support::Result<std::string> PackObject(const transform::lir::Module* program, ModuleLowering* lowering);

// The program's functions with a body by their symbols, the C entry "main"
// first when the program has a main, then the others in byte order.
std::vector<std::string> EmitOrder(const transform::lir::Module& program);

// The ELF form: the object assembly hands over finished section contents;
// the writer lays them out, builds the symbol table and encodes the
// relocations.
//
// Sections: .text, .data, .bss, .rodata (data without addresses in it),
// .data.rel.ro (read-only data that holds addresses, such as vtables, so the
// dynamic linker may fill them before making them read-only instead of
// patching text), their .rela sections, and an empty .note.GNU-stack, which
// tells the linker the code needs no executable stack.
//
// Every defined symbol is local except those named in Exported; undefined
// names are global.
using native::BssSym;
using native::DataSym;
using native::ObjectParts;
using native::ObjFunc;
using native::RodataSym;

// The data symbols that stay in .data, those that need no file bytes (all
// zero, no relocation inside), and the relocations moved to the new .data
// offsets.
struct BssSplit {
  std::vector<DataSym> Data;
  std::vector<BssSym> Bss;
  std::vector<native::Reloc> Relocs;
};
BssSplit SplitBssSyms(const std::vector<DataSym>& data, const std::vector<native::Reloc>& relocs);

// The bytes of the object. A relocation naming no symbol stops the program:
// the assembly lists every referenced name it does not define as undefined.
// The parts are taken whole: each is given back once it is in the object.
std::string WriteObject(ObjectParts parts);

}  // namespace ryn::generator::x64
