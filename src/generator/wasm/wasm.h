// The WebAssembly code generator: the binary module and its text form of the
// context's program, and the C libraries a program links.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "generator/target.h"
#include "generator/wasm/tree.h"
#include "token/line_map.h"
#include "transform/intern/pool.h"
#include "transform/lir/lir.h"

namespace ryn::generator::wasm {

// The binary module of the context's LIR functions.
CodegenResult Compile(transform::Context& ctx);
// The same module as WebAssembly text.
CodegenResult CompileWAT(transform::Context& ctx);

// One function to lower, with the place its failures are reported at.
struct Task {
  std::string Name;                       // the emitted name
  const transform::lir::Fn* Fn = nullptr;  // null when lowering made none
  token::Span Span;                        // the function's own source range
  ast::File* File = nullptr;               // the file of that range
  bool Closure = false;  // its first LIR parameter is the environment
  // For the adapter of a plain function used as a value: the emitted name
  // of the function it calls. The back end builds the adapter; Fn is null.
  std::string Wraps{};
  // Its declaration's name is marked inline: the finishing passes splice
  // its body into its callers when it is straight-line code.
  bool Inline = false;
  // The line the text form shows above the function ("" for none).
  std::string Comment{};
};

// How the error exports report an error value of one type: through its
// "@errmsg" and "@errstack" methods (emitted names, "" for none), or, for an
// error code, through the program's table of messages.
struct ErrorReport {
  std::string ErrMsg;
  std::string ErrStack;
  bool IsCode = false;  // the primitive error type or a concrete error type
  int64_t Base = 0;     // the first global code of a concrete error type
};

// A top-level value that may live in a static slot: the slot is made when
// some function reads, writes or takes the address of it, and filled at
// build time with its initial value.
struct Global {
  std::string Name;  // its LIR global name
  transform::intern::Index Type = 0;
  transform::intern::Index Value = 0;  // the initializer's known value, 0 for none
  ast::Expr* Init = nullptr;           // the initializer, for the forms without one
  token::Span Span;                    // where a failure to encode it is reported
  ast::File* File = nullptr;
  // An interface value initialised with the address of another top-level
  // value: that value's global name, and the method list and slot targets
  // of its table. Empty otherwise.
  std::string AddrOf;
  std::vector<std::string> Methods;
  std::vector<std::string> Targets;
};

// A function the module imports: a C function declared without a body.
struct CImport {
  std::string Module;
  std::string Name;  // its C name, which calls name as their target
  FuncType Type;
};

// A source file as frame lines name it: its path and, for a file of the
// project itself, its text (empty otherwise, giving line and column 0).
struct FrameSource {
  std::string Path;
  std::string_view Text;
  // Built once per file, so naming every function's line stays linear in
  // the number of functions.
  token::LineMap Lines;
};

// The method table of one witness: the emitted names of the methods an
// interface's slots name, and the functions the slots hold (a method, or
// its receiver thunk), in slot order.
struct Vtable {
  std::string Note;  // "vtable: <interface> as <type>"
  std::vector<std::string> Methods;
  std::vector<std::string> Targets;
  std::vector<std::string> DeclNames;  // each slot's method as written, for failures
  std::string Selector;                // the concrete type in source syntax
};

// What the generator reads: the functions in task order and the facts about
// `main` that the entry and error exports need.
struct Program {
  const transform::intern::Pool* Pool = nullptr;
  // Known values, literal defaults and function names of initializers;
  // absent for hand-built programs, whose globals carry known values only.
  const transform::Context* Ctx = nullptr;
  std::vector<CImport> Imports;  // function indices 0 to n-1
  std::vector<Task> Tasks;
  std::vector<Global> Globals;  // files in order, declarations in file order
  // The method tables of the context's witnesses, by sorted witness key.
  std::vector<Vtable> Vtables;
  // The error type of main's Result; 0 when main does not return one.
  transform::intern::Index ErrorType = 0;
  // By type: the error type itself, or each member of an error union.
  std::map<transform::intern::Index, ErrorReport> ErrorReports;
  std::vector<std::string> ErrorMessages;  // one per global error code
  // What frame records name: the source spans of the lowered calls by
  // syntax node, and each function's file with its path and, for the
  // project's own files, its text. Without them calls get no records.
  absl::flat_hash_map<transform::lir::NodeID, token::Span> Spans;
  absl::flat_hash_map<const ast::File*, FrameSource> Sources;
};

// The module tree of a program, or a lowering error listing the functions
// that could not be lowered and are reachable.
struct Generated {
  Tree Module;
  std::vector<LowerFailure> Failures;
};
Generated Generate(const Program& program);

// The binary or text form of a generated module, or its lowering error.
CodegenResult Finish(Generated generated, bool text);

// The C compiler for C libraries: "clang" on the search path, else the
// clang of the newest LLVM installed under /usr/lib; "" when there is none.
// Whether it can target wasm32 shows only when it compiles.
std::string FindWasmCC();
// The newest of "/usr/lib/llvm-N/bin/clang" paths by version; "" for none.
std::string NewestVersionedClang(std::vector<std::string> candidates);
// Compiles C sources into one WebAssembly module at `outPath`.
support::Error CompileCModule(const std::string& cc, const std::vector<std::string>& sources,
                              const std::string& outPath);

}  // namespace ryn::generator::wasm
