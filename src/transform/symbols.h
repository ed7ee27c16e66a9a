// What names are bound to: symbols held in scopes, the resolution results of
// the context, and the descriptions of closures and their captures. Name
// resolution makes them; the solver, lowering and the code generators read
// them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "ast/ast.h"
#include "token/token.h"
#include "transform/arena.h"
#include "transform/intern/pool.h"
#include "transform/node_map.h"

namespace ryn::transform {

using intern::Index;
using intern::SeqIndex;

// Which construct made a symbol. 14 is not used.
enum class SymbolKind : uint8_t {
  SymDecl = 1,         // a type or function declaration
  SymGlobal = 2,       // a top-level con/mut binding
  SymLocal = 3,        // a local binding or pattern binder
  SymParam = 4,
  SymImport = 5,
  SymLoopVar = 6,
  SymBuiltinType = 7,  // a primitive type name of the builtin scope or the C namespace
  SymCNamespace = 8,   // the name `c` of the C namespace
  SymCFn = 9,          // a c_fn without body
  SymCFnBody = 10,     // a c_fn with body
  SymCType = 11,       // a C struct, union or enum declaration
  SymTarget = 12,
  SymIntrinsic = 13,
  SymRecover = 15,
};

// One per bound name of a program: the kind and the two flags share the
// word after the name.
struct Symbol {
  std::string Name{};
  SymbolKind Kind = SymbolKind::SymDecl;
  bool NarrowPositive = false;  // of a flow-narrowed copy, below
  bool NarrowElse = false;
  ast::Node* Decl = nullptr;  // the declaring node
  // A known value bound to the name: the primitive type of a builtin type
  // name, the target string of a target member.
  Index Value = 0;
  Index Type = 0;  // set by the solver
  // The facts of a flow-narrowed copy.
  ast::Expr* NarrowSubject = nullptr;
  ast::Pattern* NarrowPattern = nullptr;
  ast::Stmt* NarrowAfter = nullptr;
};

// The names a scope binds. Most scopes (a function's parameters, a block's
// locals, a loop's variable) bind a few names: they are kept in a small array
// in the scope itself and found by comparing them, with no hash of the name
// and no table allocated for the scope. A scope that binds more, or that
// binds a symbol under a name other than the symbol's own (an import
// alias), keeps all its names in a hash table instead.
//
// A program has a scope per block: the tables, of names and of methods, are
// made in the arena only for the few scopes that need one, so that a scope
// is small and needs no destructor.
class Scope {
 public:
  using NameTable = absl::flat_hash_map<std::string, Symbol*>;

  // The methods a scope lists by name, read as a map; no table until the
  // first is listed.
  class MethodTable {
   public:
    using Map = absl::flat_hash_map<std::string, std::vector<ast::ValueDecl*>>;
    using const_iterator = Map::const_iterator;

    const_iterator find(std::string_view name) const {
      if (map_ == nullptr) return none().end();
      return map_->find(absl::string_view(name.data(), name.size()));
    }
    const_iterator begin() const { return map_ == nullptr ? none().end() : map_->cbegin(); }
    const_iterator end() const { return map_ == nullptr ? none().end() : map_->cend(); }
    // The methods of the name; stops the program when there are none.
    const std::vector<ast::ValueDecl*>& at(std::string_view name) const;

   private:
    friend class Scope;
    // Every table-less list ends at the same place.
    static const Map& none();
    Map* map_ = nullptr;
  };

  Scope(Scope* parent, Arena& arena) : Parent(parent), arena_(&arena) {}

  Scope* Parent = nullptr;
  MethodTable Methods{};

  // Adds the symbol unless this scope already binds the name: the first
  // definition wins. True when added. A symbol's name must not change once
  // it is bound under it.
  bool Define(std::string_view name, Symbol* symbol);
  // Makes room for `names` names in all, those bound already included.
  void Reserve(size_t names);
  // Lists the method under the name unless it is listed already.
  void DefineMethod(std::string_view name, ast::ValueDecl* decl);
  // The methods listed under the name, to be added to (an empty list when
  // none are).
  std::vector<ast::ValueDecl*>& MethodList(std::string_view name);
  // The symbol of this scope alone, or null.
  Symbol* LookupLocal(std::string_view name) const;
  // The symbol of this scope or the nearest parent that binds the name, or null.
  Symbol* Lookup(std::string_view name) const;

  // The number of names this scope binds.
  size_t size() const;
  // Calls `f(name, symbol)` for each name this scope binds, in no set order.
  template <class F>
  void ForEachSymbol(F&& f) const {
    if (!spilled()) {
      for (Symbol* symbol : few_) {
        if (symbol == nullptr) break;
        f(std::string_view(symbol->Name), symbol);
      }
      return;
    }
    for (const auto& [name, symbol] : *table_) f(std::string_view(name), symbol);
  }

 private:
  // A scope with more names than this keeps them in table_.
  static constexpr size_t kFew = 4;

  // Whether the names are in table_ rather than few_. A table made ahead
  // by Reserve is used from the first name that does not fit few_.
  bool spilled() const { return table_ != nullptr && !table_->empty(); }
  // Moves the names of few_ to table_, making it when there is none.
  void spill();
  NameTable& table();

  Arena* arena_;
  // While not spilled: the symbols bound here in the order defined, each
  // under its own name, up to the first null.
  Symbol* few_[kFew] = {};
  NameTable* table_ = nullptr;
};

// A new scope below `parent` (which may be null), owned by `arena`.
Scope* NewScope(Arena& arena, Scope* parent);

struct TargetInfo;

// The outermost scope: the 17 primitive type names ("void" is not one).
Scope* NewBuiltinScope(Arena& arena, intern::Pool& pool);
// The C namespace: the 20 C type names, each a primitive of its own with its
// C name; six of them are 32-bit on the architecture "wasm32".
Scope* NewCNamespace(Arena& arena, intern::Pool& pool, const TargetInfo& target);

// The results of name resolution, keyed by syntax node.
struct SymbolTable {
  NodeMap<Symbol> Of{};          // what a name or declaration resolved to
  NodeMap<Scope> Scopes{};       // the scope a node opens
  NodeMap<Scope> ScopeAt{};      // the scope in force at a node
  NodeMap<Scope> CastScopeAt{};  // the scope in force for a cast
};

struct Capture {
  std::string Name{};
  ast::Node* Decl = nullptr;  // the captured binding's declaring node
  Symbol* Sym = nullptr;
  token::Span Span;           // where the capture was first seen
  Index Type = 0;             // set by the solver
};

// One arrow function that closes over its surroundings.
struct ClosureInfo {
  ast::ArrowExpr* Arrow = nullptr;
  std::vector<Capture> Captures{};  // in the order first met
  Index EnvType = 0;              // set by the solver
  Index FnType = 0;               // set by the solver
  ast::Node* Owner = nullptr;     // the top-level declaration it belongs to
  Index ConcreteReturn = 0;       // set by the solver

  // The names of Captures, kept by AddCapture once there are too many to
  // scan for each new one (a template's render closure captures one per hole).
  absl::flat_hash_set<std::string> CaptureNames{};

  // Adds a capture unless one of that name is listed; true when added.
  bool AddCapture(std::string_view name, ast::Node* decl, Symbol* symbol, token::Span span);
};

}  // namespace ryn::transform
