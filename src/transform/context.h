// The compilation context: everything of one compilation, from the loaded
// files to the LIR functions and the diagnostics. The driver makes it with
// NewContext and fills its inputs, every pass reads and writes it, the code
// generators read it. Nothing in it is freed before the whole context goes.
//
// Its fields come in five records (Inputs, NameResolution, Types,
// LoweringPlan, Overlays) that the context derives from, so a pass writes
// ctx.Files, ctx.Symbols.Of or ctx.NodeType directly. A table marked
// "absent until written" is an empty std::optional until its writer makes it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/container/node_hash_map.h"
#include "absl/functional/function_ref.h"
#include "ast/ast.h"
#include "ast/identity.h"
#include "support/error.h"
#include "support/fs.h"
#include "transform/arena.h"
#include "transform/diag.h"
#include "transform/intern/pool.h"
#include "transform/layout_oracle.h"
#include "transform/ordered.h"
#include "transform/records.h"
#include "transform/symbols.h"

// Only the passes that read the manifest, the package tables or the LIR
// include their headers; the context refers to them by pointer.
namespace ryn::manifest {
struct Manifest;
}
namespace ryn::install {
class PackageFS;
}
namespace ryn::transform::lir {
struct Fn;
class Arena;
struct Module;
}
namespace ryn::transform::solver {
// The solver's own records; only the solver sees their definitions.
class Analyzer;
}  // namespace ryn::transform::solver

namespace ryn::transform {

struct Inputs {
  ast::File* Entry = nullptr;
  // The context's own generator, FileID 0: identities of synthesized nodes
  // whose anchor lies in no registered file.
  ast::IDGen IDs{0};
  absl::node_hash_map<ast::File*, ast::IDGen> FileGens;
  absl::flat_hash_map<ast::File*, ast::FileID> FileIDs;
  absl::flat_hash_map<ast::FileID, ast::File*> FileByID;
  // The logical path each FileID was made from.
  absl::flat_hash_map<ast::FileID, std::string> FileIDPaths;
  // Every loaded file: the entry first, then in load order.
  std::vector<ast::File*> Files;
  absl::flat_hash_map<ast::File*, std::string> FilePaths;  // logical paths
  absl::flat_hash_map<ast::File*, std::string> Sources;
  // The package of each file; absent for the project's own files.
  absl::flat_hash_map<ast::File*, FilePackageRef> FilePackage;
  std::shared_ptr<const support::FS> Fsys;          // the project's file tree
  std::shared_ptr<const manifest::Manifest> Manifest;  // the project manifest, when there is one
  std::string Root;                                 // the project root directory
  std::shared_ptr<const install::PackageFS> Stdlib;  // the standard-library packages
  transform::EntryKind EntryKind = transform::EntryKind::EntryProgram;
  std::vector<std::string> ExtraFiles;
  std::shared_ptr<const install::PackageFS> Deps;
  absl::flat_hash_map<ast::ImportDecl*, ast::File*> Imports;  // the file each import loaded
  ast::File* CoreFile = nullptr;                              // the "@core" prelude
  std::vector<ast::CFnDecl*> CFnDecls;
  absl::flat_hash_map<ast::File*, std::vector<std::string>> FileIncludes;  // C include names
  // The files whose function declarations were desugared in the walk that
  // numbered them: the fn-desugar pass has nothing left to do in them.
  absl::flat_hash_set<ast::File*> FnDesugared;
  // The files, among those, whose names are all written out: no computed
  // name and no compile-time `if` or `for` declaration, so that elaboration
  // has no name to compute in them.
  absl::flat_hash_set<ast::File*> PlainNamed;
  TargetInfo Target{"wasm", "wasm32"};
  // The layout oracle of the target's code generator, installed by the driver.
  std::shared_ptr<const LayoutOracle> Sizer;
};

struct NameResolution {
  SymbolTable Symbols;
  Scope* BuiltinScope = nullptr;  // the parent of every file scope
  WellKnownDecls WellKnown;
  absl::flat_hash_set<ast::NodeID> PinnedBuiltinRefs;
  absl::flat_hash_map<ast::NodeID, std::string> PinnedWellKnownRefs;
  absl::flat_hash_map<ast::NodeID, SugarInfo> SugarSpans;
  absl::flat_hash_map<ast::File*, Scope*> MethodScopes;
  absl::flat_hash_map<Symbol*, std::vector<ast::ValueDecl*>> FlavorMethods;
  std::set<std::string, std::less<>> BuiltInNames;
  std::set<std::string, std::less<>> InlineNames;
  Scope* CNamespace = nullptr;
};

struct Types {
  intern::Pool Pool;
  absl::flat_hash_map<ast::Expr*, Index> KnownValues;
  OrderedMap<MonomorphKey, MonomorphInstance*> Monomorphs;
  OrderedMap<WitnessKey, Witness*> WitnessTables;
};

using FieldExprs = std::map<std::string, ast::Expr*, std::less<>>;
using FieldValues = std::map<std::string, Index, std::less<>>;

struct LoweringPlan {
  std::optional<OrderedSet<ast::ValueDecl*>> ReachableFns;  // absent until written
  absl::flat_hash_set<ast::Expr*> StableExprs;
  ClosureMap Closures;  // first written by resolve
  OrderedSet<ast::ValueDecl*> FnValueDecls;
  OrderedSet<ast::ValueDecl*> AddressTaken;  // written by resolve
  absl::flat_hash_map<ast::ArrowExpr*, Index> FnConcreteReturn;
  std::optional<absl::flat_hash_map<ast::CallExpr*, ast::ValueDecl*>> DynCallee;  // absent until written
  absl::flat_hash_map<ast::CallExpr*, int64_t> KnownArgPrefix;
  absl::flat_hash_map<ast::CallExpr*, std::vector<ast::Expr*>> DefaultArgs;
  absl::flat_hash_map<ast::StructLit*, FieldExprs> StructLitDefaults;
  absl::flat_hash_map<Index, FieldExprs> FieldDefaults;
  absl::flat_hash_map<Index, FieldValues> FieldDefaultKnown;
  absl::flat_hash_map<Index, MonomorphInstance*> FieldDefaultOwner;
  absl::flat_hash_set<ast::Expr*> BareVariant;
  std::optional<absl::flat_hash_map<ast::CallExpr*, OptionalCastKind>> OptionalCasts;  // absent until written
  absl::flat_hash_map<Symbol*, std::vector<Index>> NarrowedLive;
  absl::flat_hash_map<ast::NodeID, Index> TypeArmValues;
  std::optional<absl::flat_hash_set<ast::BinaryExpr*>> CompoundDeadBinaries;  // absent until written
  std::optional<OrderedSet<ast::ValueDecl*>> CanPanic;                        // absent until written
  std::optional<OrderedSet<ast::ValueDecl*>> ReadsFrame;                      // absent until written
  absl::flat_hash_set<ast::Block*> BlockHasValuedBreak;
};

struct ErrorTable;

class Context : public Inputs, public NameResolution, public Types, public LoweringPlan, public Overlays {
 public:
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  ~Context();

  // The owners of everything the tables point to: syntax nodes made after
  // parsing (and the entry's nodes, when the driver hands its arena over),
  // symbols, scopes, closure records, instances, witnesses, LIR functions
  // and LIR nodes.
  ast::Arena Syntax;
  Arena Objects;
  std::unique_ptr<lir::Arena> LIRNodes;

  // The analyzer of the "solver" pass, kept for the later passes' questions.
  // Absent until the solver runs.
  std::shared_ptr<solver::Analyzer> SolverHandle;
  // The steps the solver took, written with its answers: the analyzer may
  // be gone by the time a command reports them.
  int64_t SolverSteps = 0;
  // One LIR function per emitted name; absent until lowering makes it.
  std::optional<std::map<std::string, lir::Fn*>> LIR;
  // Lowering's output as the code generators read it; absent until the
  // "lower" pass succeeds. Points into LIR, LIRNodes and Pool.
  std::unique_ptr<lir::Module> Program;
  // Every diagnostic, in the order reported, up to lexer::kMaxDiagnostics;
  // past that they are counted in DroppedDiagnostics (with those the lexer
  // and the parser of each file counted), so a reader can be told how many
  // more there were.
  std::vector<std::shared_ptr<Diagnostic>> Diagnostics;
  size_t DroppedDiagnostics = 0;

  // Records `file` under its logical path. Fails, changing nothing, when
  // another path already has the same FileID.
  support::Error RegisterFileID(ast::File* file, std::string_view path);

  // Gives an identity to every node of every file that has none.
  void EnsureNodeIDs();
  // Gives identities to the nodes under `root` that have none, from the
  // generator of the anchor's file (the context's own one when that file is
  // not registered). Stops the program when the anchor has no identity.
  void AssignIDsAnchored(ast::Node* root, const ast::Node* anchor);
  // The next identity of the current file (of the context's own generator
  // when there is no current file).
  ast::NodeID NextID();

  // Records a diagnostic, giving it the current file unless it has one.
  void Diag(std::shared_ptr<Diagnostic> d);
  template <typename K>
    requires std::derived_from<K, Diagnostic>
  void Diag(K d) {
    Diag(std::shared_ptr<Diagnostic>(std::make_shared<K>(std::move(d))));
  }
  // Records a diagnostic in the file of `node` (the current file when the
  // node has no registered file).
  void DiagAt(const ast::Node* node, std::shared_ptr<Diagnostic> d);
  template <typename K>
    requires std::derived_from<K, Diagnostic>
  void DiagAt(const ast::Node* node, K d) {
    DiagAt(node, std::shared_ptr<Diagnostic>(std::make_shared<K>(std::move(d))));
  }
  // Runs `action` with the current file set to `file`.
  void WithFile(ast::File* file, absl::FunctionRef<void()> action);
  ast::File* CurFile() const { return curFile_; }
  // The file whose registered FileID the node's identity carries, or null.
  ast::File* FileOfNode(const ast::Node* node) const;

  // Made in the context's arena.
  Symbol* NewSymbol(Symbol symbol) { return Objects.New<Symbol>(std::move(symbol)); }
  Scope* NewScope(Scope* parent) { return transform::NewScope(Objects, parent); }

  // The closure record of an arrow function, or null.
  ClosureInfo* Closure(const ast::ArrowExpr* arrow) const;
  // The closure record of an arrow function, made empty when there is none.
  ClosureInfo* RecordClosure(ast::ArrowExpr* arrow);
  // Sets the owner of the arrow function's record unless one is set.
  void SetClosureOwner(const ast::ArrowExpr* arrow, ast::Node* owner);

  // Sizes for the compilation target: the installed oracle's answer, else
  // the pool's rules under the target's word layout. A size that does not
  // fit in 32 bits reads UINT32_MAX from ValueSize; CheckedValueSize gives
  // none for it, and CheckValueSize reports it as TypeTooLarge at `at`.
  uint32_t ValueSize(Index type) const;
  std::optional<uint32_t> CheckedValueSize(Index type) const;
  bool CheckValueSize(const ast::Node* at, Index type);
  uint32_t ValueAlign(Index type) const;
  // True when both are integer primitives and every value of `from` is a
  // value of `to` (same signedness and not wider, or unsigned into a wider
  // signed type): such a value widens without loss.
  bool IntegerWidens(Index from, Index to) const;
  intern::Layout targetLayout() const { return Target.Layout(); }

  // The size of a function value depends on the closures of its signature
  // that exist when it is asked, so it is fixed once the solver has made
  // every closure type: every function type's size then, read by the sizes
  // above from that point on. The code generators check that none changed.
  // Absent until the solver ends.
  std::optional<absl::flat_hash_map<Index, uint64_t>> FnValueSizes;
  void FreezeFnValueSizes();

  // The global numbering of error values, built on first use.
  const transform::ErrorTable& ErrorTable();

  // The generator of a file, registering the file first when it has none.
  ast::IDGen& fileGenFor(ast::File* file);

 private:
  friend std::unique_ptr<Context> NewContext(ast::File* entry, std::shared_ptr<const support::FS> fsys);
  Context();

  // Whether a node that EnsureNodeIDs would number may exist. After a
  // pass that numbered everything, only a node made in Syntax since then, or
  // one of Syntax that had no place in a tree then, can be without identity:
  // the passes make their nodes nowhere else.
  bool mayHaveUnnumbered();

  std::shared_ptr<const transform::ErrorTable> errorTable_;
  ast::File* curFile_ = nullptr;
  int64_t unregisteredSeq_ = 0;
  // What the last EnsureNodeIDs left: the files it numbered, how many nodes
  // Syntax had, and those among them that still had no identity.
  bool numbered_ = false;
  std::vector<ast::File*> numberedFiles_;
  size_t numberedSyntax_ = 0;
  std::vector<ast::Node*> unplacedSyntax_;
};

// A context for the entry file and the project's file tree: the entry is the
// only file (not registered yet), the target is {"wasm", "wasm32"}, the pool
// and the diagnostics are empty.
std::unique_ptr<Context> NewContext(ast::File* entry, std::shared_ptr<const support::FS> fsys);

// The FileID of a logical path: its 64-bit FNV-1a hash shifted right by 24.
ast::FileID fileIDFromPath(std::string_view path);

// Notes pointing at declarations; none when the place is unknown.
std::optional<RelatedLocation> DeclNameNote(const Context* ctx, const ast::ValueDecl* decl, std::string message);
std::optional<RelatedLocation> TypeDeclNote(const Context* ctx, Index type, std::string message);
std::optional<RelatedLocation> BindingNote(const Context* ctx, const ast::Node* node, std::string message);
std::optional<RelatedLocation> FieldDeclNote(const Context* ctx, const intern::OriginKey& origin,
                                             std::string_view field, std::string message);

}  // namespace ryn::transform
