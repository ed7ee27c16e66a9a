// The code-generation options: the mode, the optimisation pass set and the
// CPU-extension set, as given by --mode, --passes and --extensions. Every
// target takes them; a back end reads the passes and extensions it knows.
#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>

#include "support/error.h"

namespace ryn::generator {

// 0 debug (the default), 1 release. The mode only chooses the default pass set.
using Mode = int;
inline constexpr Mode kDebug = 0;
inline constexpr Mode kRelease = 1;

// Pass name (or extension name) to on/off; an absent name counts as off.
using PassSet = std::map<std::string, bool>;
using ExtensionSet = std::map<std::string, bool>;

// Where a pass runs: over the whole program's LIR copies, over one LIR
// function, inside instruction selection, or over selected machine lists.
enum class PassStage { Program, Function, Selection, Machine };

// One optimisation pass: the name --passes switches it by, where it runs,
// and whether release mode turns it on. The table is the one list of
// passes: the names --passes knows, their order in messages and the
// release set all come from it, and each stage runs only names it lists.
struct PassInfo {
  std::string_view Name;
  PassStage Stage;
  bool Release;
};

// Every pass, in the order of the "known: ..." lists in messages.
std::span<const PassInfo> PassTable();

// The row of `name`, or null for a name the table does not know.
const PassInfo* FindPass(std::string_view name);

// Whether `passes` switches `name` on; an absent name is off. `name` must be
// one of the table's: any other stops the program.
bool PassOn(const PassSet& passes, std::string_view name);

// "", "debug" and "release" (spaces trimmed); anything else fails.
support::Result<Mode> ParseMode(std::string_view text);

// The pass set from a list of "+name"/"-name" terms over the known passes.
// Release mode starts with the table's release column, debug mode empty.
support::Result<PassSet> ParsePasses(Mode mode, std::string_view spec);

// The extension set from "+name"/"-name" terms, starting from the defaults.
// "+name" also switches on the extensions that name implies (one level).
support::Result<ExtensionSet> ParseExtensions(std::string_view spec);

// The known pass names in table order, joined by ", ".
std::string knownPassNames();

// The options of --mode, --passes and --extensions: mode 0 debug, 1
// release; the enabled optimisation passes and CPU extensions.
struct CodegenOptions {
  int Mode = kDebug;
  PassSet Passes;
  ExtensionSet Extensions;
};

// The three flags' values parsed; the first failure in that order.
support::Result<CodegenOptions> ParseOptions(std::string_view mode, std::string_view passes,
                                             std::string_view extensions);

}  // namespace ryn::generator
