// The program as lowering hands it to a code generator: its functions in
// emission order, its top-level values with their known initial values, its
// method tables, C imports, the facts an error report needs and the places
// of the source nodes that frame records name. A back end reads this record
// and its options and nothing else of the compilation.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "token/line_map.h"
#include "token/token.h"
#include "transform/intern/pool.h"
#include "transform/lir/lir.h"

namespace ryn::transform {
class LayoutOracle;
}  // namespace ryn::transform

namespace ryn::transform::lir {

// A source file of the program: its logical path and, for a file of the
// project itself, its text and line starts (package files have neither, so
// their places read as line and column 0).
struct SourceFile {
  std::string Path;
  std::string_view Text;
  token::LineMap Lines;
};

// What a function of the module is, so that no back end tells it by name.
enum class FunctionKind : uint8_t {
  Plain,           // a declaration, method or instance with a LIR body
  Closure,         // its first LIR parameter is the environment
  Adapter,         // a plain function used as a value; the back end builds it
  InterfaceThunk,  // a method table slot's receiver thunk
};

struct Function {
  uint32_t Id = 0;  // its place in emission order
  std::string Name;  // the emitted name
  FunctionKind Kind = FunctionKind::Plain;
  const Fn* Body = nullptr;  // null for an adapter and when lowering made none
  // An adapter: the emitted name of the function it calls.
  std::string Wraps{};
  // Its declaration's name is marked inline.
  bool Inline = false;
  // "path@line:column name" at its literal, or its display name alone.
  std::string Comment{};
  // The function's own source range, where its failures are reported, and
  // the index of that range's file in Module::Files (-1 when unknown).
  token::Span Span{};
  int32_t File = -1;
};

// The initial value of a top-level value as far as it is known before the
// program runs, in the shape of its initializer. A back end lays it out in
// its own layout; Known, when set, is tried first and the written form is
// the fallback. A literal arrives as its bits, read once here: no back end
// reads literal text.
struct Constant {
  enum class Form : uint8_t {
    Absent,    // nothing written: zero bytes
    Unknown,   // only known when the program runs
    Scalar,    // Bits: a number literal's pattern as a value of its type
               // (an integer's two's complement, a float's IEEE bits)
    Bool,      // Flag
    Function,  // Text holds the emitted name of a plain function literal
    Struct,    // Elems: one per field of the struct type, defaults filled in
    Array,     // Elems: the written elements
  };
  Form Kind = Form::Absent;
  Index Known = 0;  // the interned known value, 0 for none
  uint64_t Bits = 0;
  std::string Text{};
  bool Flag = false;
  std::vector<Constant> Elems{};
};

// A top-level `con` or `mut` value: the generator makes a slot for the ones
// that functions read, write or take the address of.
struct Global {
  std::string Name;  // its LIR global name
  Index Type = 0;
  Index Value = 0;   // the initializer's known value, 0 for none
  Constant Init{};   // the initializer as written, Absent for none
  token::Span Span{};  // where a failure to encode it is reported
  int32_t File = -1;
  // An interface value initialised with the address of another top-level
  // value: that value's global name, and the method list and slot targets
  // of its table. Empty otherwise.
  std::string AddrOf{};
  std::vector<std::string> Methods{};
  std::vector<std::string> Targets{};
  // False when some part of the initial value is only known at run time,
  // so no layout can place it in static data.
  bool Encodable = true;
  bool Mutable = false;       // a `mut`, not a `con`
  bool AddressTaken = false;  // some code takes its address
  // A function value: the emitted name of the code its initializer names
  // (a function's adapter or a literal's function); "" otherwise.
  std::string CodeSymbol{};
};

// The method table of one witness: the emitted names of the methods an
// interface's slots name, and the functions the slots hold (a method, or
// its receiver thunk), in slot order.
struct MethodTable {
  std::string Note;  // "vtable: <interface> as <type>"
  std::string Subject;  // the interface in source syntax
  std::vector<std::string> Methods;
  std::vector<std::string> Targets;
  std::vector<std::string> DeclNames;  // each slot's method as written, for failures
  std::string Selector;                // the concrete type in source syntax
};

// A C function declared without a body, which the program imports.
struct CImport {
  std::string Library;  // the first C include of its file ("" for none)
  std::string Name;     // its C name, which calls name as their target
  std::vector<std::string> ParamNames;
  std::vector<Index> Params;  // 0 for an unresolved type
  Index Result = 0;           // 0 for none
};

// How an error value of one type is reported: through its "@errmsg" and
// "@errstack" methods (emitted names, "" for none), or, for an error code,
// through the program's table of messages.
struct ErrorReport {
  std::string ErrMsg;
  std::string ErrStack;
  bool IsCode = false;  // the primitive error type or a concrete error type
  int64_t Base = 0;     // the first global code of a concrete error type
};

// Where a syntax node lies: the index of its file in Module::Files (-1 when
// unknown) and its byte range there ({0, 0} when unknown).
struct Place {
  int32_t File = -1;
  token::Span Span{};
};

// The ranges of the syntax nodes numbered under one file identity, by the
// node's number within it, and the file's index in Module::Files (-1 for
// the identities the compilation gives nodes of no file).
struct NodePlaces {
  int32_t File = -1;
  std::vector<std::pair<uint32_t, uint32_t>> Ranges;
};

// The bits of a NodeID below its file identity: the node's number.
inline constexpr int kNodeNumberBits = 24;

struct Module {
  const intern::Pool* Pool = nullptr;
  std::vector<CImport> Imports;
  std::vector<std::string> CExports;  // C functions the program defines, which C code links against
  std::vector<Function> Functions;  // emission order; Functions[i].Id == i
  std::vector<Global> Globals;      // files in order, declarations in file order
  std::vector<MethodTable> MethodTables;  // by sorted witness key
  // The error type of main's Result; 0 when main does not return one.
  Index ErrorType = 0;
  // By type: the error type itself, or each member of an error union.
  std::map<Index, ErrorReport> ErrorReports;
  std::vector<std::string> ErrorMessages;  // one per global error code
  // The files of the program, in the order of the compilation's files (so
  // an index names the same file to the commands that report a failure
  // there), and the source range of every node a frame
  // record names (calls and the allocations of interface boxes).
  std::vector<SourceFile> Files;
  absl::flat_hash_map<NodeID, token::Span> Spans;
  // The place of every syntax node of the files, by file identity (a
  // NodeID's bits above kNodeNumberBits): what a listing maps its
  // instructions back to. Filled by lowering and owned here, so a module
  // answers PlaceOf after the compilation that made it is gone.
  absl::flat_hash_map<uint64_t, NodePlaces> Places;
  // Some function may panic; some function reads a frame record or may
  // panic, so calls keep frame records.
  bool UsesPanics = false;
  bool UsesFrames = false;
  // Each function's frame on the WebAssembly stack as lowering made the
  // program, by position in Functions, when this module is a copy that
  // passes rewrote; empty otherwise, when the functions are as lowering
  // made them and are sized themselves. What depends on the program as
  // every target sees it, as the depth a recursion overflows at, is read
  // from it: a pass that rewrites one target's copy (inlining a callee into
  // its caller, say) must not move it. The copy holds the numbers, not its
  // original, so it may outlive the module it was made from.
  std::vector<uint32_t> ShadowFrames;
  // The payload sizes of function-value types fixed while solving, by type,
  // and the layout they were fixed under.
  std::vector<std::pair<Index, uint64_t>> FnValueSizes;
  const LayoutOracle* SizedBy = nullptr;

  // The emitted name of the adapter of each interned function value whose
  // function has one, by the value's pool entry.
  absl::flat_hash_map<Index, std::string> Adapters;

  // The function of an emitted name (the first of that name); null when
  // there is none.
  const Function* Find(std::string_view name) const;
  // Where the syntax node of an identity lies; {-1, empty} when no file
  // holds it.
  Place PlaceOf(NodeID id) const;
  // The emitted name of the adapter of an interned function value; "" when
  // the module has none.
  std::string_view AdapterOf(Index fnValue) const {
    auto it = Adapters.find(fnValue);
    return it == Adapters.end() ? std::string_view() : std::string_view(it->second);
  }

  // Find's index: the position of each name's first function, made for the
  // function list it was built over (its address and length), so a list
  // grown, replaced or copied is indexed afresh. The back ends ask once per
  // call site; a walk of the list per question made that quadratic.
  mutable absl::flat_hash_map<std::string, uint32_t> FindIndex;
  mutable const Function* FindIndexData = nullptr;
  mutable size_t FindIndexSize = 0;
};

// The functions that Find has indexed since the process started: the
// measure of its work, which grows with the lookups and the list, not with
// their product.
uint64_t FunctionsIndexed();

}  // namespace ryn::transform::lir
