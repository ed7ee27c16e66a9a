/*
 * Binds names to symbols in nested scopes and finds them again by climbing the parent links. A
 * scope starts with a small array inside itself and changes over to a hash table once the array no
 * longer serves, so defining, counting and looking up must agree on which of the two is in force.
 * Two root scopes are filled with primitive types interned in the pool, one for the language and
 * one for C. The captures of a closure are collected without duplicates.
 */
#include "transform/symbols.h"

#include <algorithm>
#include <array>
#include <type_traits>

#include "support/fatal.h"
#include "transform/records.h"

namespace ryn::transform {

namespace {

// Whether `symbol` is bound under `name`: the lengths are compared before
// the bytes, and most names of a scope differ in length. Names are short:
// their bytes are compared in place rather than by a call.
bool Named(const Symbol* symbol, std::string_view name) {
  if (symbol->Name.size() != name.size()) return false;
  const char* bound = symbol->Name.data();
  for (size_t i = 0; i < name.size(); i++) {
    if (bound[i] != name[i]) return false;
  }
  return true;
}

}  // namespace

static_assert(std::is_trivially_destructible_v<Scope>, "the arena keeps no destructor for a scope");

const Scope::MethodTable::Map& Scope::MethodTable::none() {
  // Made on first use and not freed, so iterators into it stay valid as long as the program runs.
  // Sharing one map is what lets `find(name) == end()` hold for a list without a table.
  static const Map* empty = new Map();
  return *empty;
}

const std::vector<ast::ValueDecl*>& Scope::MethodTable::at(std::string_view name) const {
  auto it = find(name);
  if (it == end()) support::Fatal("transform", "Scope::Methods: no method of that name");
  return it->second;
}

Scope::NameTable& Scope::table() {
  // An empty table does not make the scope spilled, so names already in few_ stay in force.
  if (table_ == nullptr) table_ = arena_->New<NameTable>();
  return *table_;
}

// With four names bound, a fifth new one ends the scan at n = 4, spill() moves the four, and the
// insertion below makes five. An alias as the very first name finds nothing to move, but spill()
// still makes the table, and the insertion leaves it non-empty, which marks the scope as spilled.
bool Scope::Define(std::string_view name, Symbol* symbol) {
  if (!spilled()) {
    size_t n = 0;
    for (; n < kFew && few_[n] != nullptr; n++) {
      if (Named(few_[n], name)) return false;
    }
    // The array holds no key of its own: the symbol's name is the key.
    if (n < kFew && symbol->Name == name) {
      few_[n] = symbol;
      return true;
    }
    spill();
  }
  // The key string is made only when the name is new.
  return table_->try_emplace(absl::string_view(name.data(), name.size()), symbol).second;
}

void Scope::spill() {
  NameTable& names = table();
  for (Symbol*& symbol : few_) {
    if (symbol == nullptr) break;
    names.try_emplace(symbol->Name, symbol);
    symbol = nullptr;
  }
}

// Reserving adds capacity but no entry, so the scope goes on using few_ until spill() runs.
void Scope::Reserve(size_t names) {
  // Names that fit the array need no table.
  if (names > kFew) table().reserve(names);
}

size_t Scope::size() const {
  if (spilled()) return table_->size();
  size_t n = 0;
  while (n < kFew && few_[n] != nullptr) n++;
  return n;
}

void Scope::DefineMethod(std::string_view name, ast::ValueDecl* decl) {
  std::vector<ast::ValueDecl*>& list = MethodList(name);
  if (std::find(list.begin(), list.end(), decl) == list.end()) list.push_back(decl);
}

std::vector<ast::ValueDecl*>& Scope::MethodList(std::string_view name) {
  if (Methods.map_ == nullptr) Methods.map_ = arena_->New<MethodTable::Map>();
  // Indexing adds an empty list for a new name, after which MethodTable::at no longer stops on
  // that name. A further new name can move the lists within the map, so do not hold the returned
  // reference across such a call.
  return (*Methods.map_)[std::string(name)];
}

Symbol* Scope::LookupLocal(std::string_view name) const {
  if (!spilled()) {
    for (Symbol* symbol : few_) {
      if (symbol == nullptr) break;
      if (Named(symbol, name)) return symbol;
    }
    return nullptr;
  }
  auto it = table_->find(absl::string_view(name.data(), name.size()));
  return it == table_->end() ? nullptr : it->second;
}

// The name is hashed only once a scope with a table is reached, and then
// once for the rest of the climb: every scope's table hashes alike. A scope
// that binds nothing (most blocks) is passed by.
Symbol* Scope::Lookup(std::string_view name) const {
  absl::string_view key(name.data(), name.size());
  size_t hash = 0;
  bool hashed = false;
  for (const Scope* scope = this; scope != nullptr; scope = scope->Parent) {
    // The same test as spilled(): with a table that Reserve made but nothing has filled, the names
    // are still in few_.
    if (scope->table_ == nullptr || scope->table_->empty()) {
      for (Symbol* symbol : scope->few_) {
        if (symbol == nullptr) break;
        if (Named(symbol, name)) return symbol;
      }
      continue;
    }
    if (!hashed) {
      hash = scope->table_->hash_function()(key);
      hashed = true;
    }
    auto it = scope->table_->find(key, hash);
    if (it != scope->table_->end()) return it->second;
  }
  return nullptr;
}

Scope* NewScope(Arena& arena, Scope* parent) { return arena.New<Scope>(parent, arena); }

namespace {

using intern::PrimKind;

struct PrimName {
  const char* name;
  PrimKind kind;
};

constexpr std::array<PrimName, 17> kBuiltinTypes = {{
    {"i8", PrimKind::I8},   {"i16", PrimKind::I16}, {"i32", PrimKind::I32},   {"i64", PrimKind::I64},
    {"u8", PrimKind::U8},   {"u16", PrimKind::U16}, {"u32", PrimKind::U32},   {"u64", PrimKind::U64},
    {"iw", PrimKind::IW},   {"uw", PrimKind::UW},   {"f32", PrimKind::F32},   {"f64", PrimKind::F64},
    {"bool", PrimKind::Bool}, {"char", PrimKind::Char}, {"type", PrimKind::Type}, {"any", PrimKind::Any},
    {"error", PrimKind::Error},
}};

// The C type names; `wasm32` is the kind on that architecture.
struct CTypeName {
  const char* name;
  PrimKind kind;
  PrimKind wasm32;
};

constexpr std::array<CTypeName, 20> kCTypes = {{
    {"char", PrimKind::I8, PrimKind::I8},
    {"signed_char", PrimKind::I8, PrimKind::I8},
    {"unsigned_char", PrimKind::U8, PrimKind::U8},
    {"short", PrimKind::I16, PrimKind::I16},
    {"unsigned_short", PrimKind::U16, PrimKind::U16},
    {"int", PrimKind::I32, PrimKind::I32},
    {"unsigned_int", PrimKind::U32, PrimKind::U32},
    {"long", PrimKind::I64, PrimKind::I32},
    {"unsigned_long", PrimKind::U64, PrimKind::U32},
    {"long_long", PrimKind::I64, PrimKind::I64},
    {"unsigned_long_long", PrimKind::U64, PrimKind::U64},
    {"float", PrimKind::F32, PrimKind::F32},
    {"double", PrimKind::F64, PrimKind::F64},
    {"long_double", PrimKind::F64, PrimKind::F64},
    {"bool", PrimKind::Bool, PrimKind::Bool},
    {"void", PrimKind::Void, PrimKind::Void},
    {"size_t", PrimKind::U64, PrimKind::U32},
    {"ssize_t", PrimKind::I64, PrimKind::I32},
    {"intptr_t", PrimKind::I64, PrimKind::I32},
    {"uintptr_t", PrimKind::U64, PrimKind::U32},
}};

Symbol* BuiltinTypeSymbol(Arena& arena, std::string name, Index value) {
  return arena.New<Symbol>(Symbol{.Name = std::move(name), .Kind = SymbolKind::SymBuiltinType, .Value = value});
}

}  // namespace

Scope* NewBuiltinScope(Arena& arena, intern::Pool& pool) {
  Scope* scope = NewScope(arena, nullptr);
  for (const PrimName& p : kBuiltinTypes) {
    Index index = pool.Intern(intern::PrimitiveType{p.kind, ""});
    scope->Define(p.name, BuiltinTypeSymbol(arena, p.name, index));
  }
  return scope;
}

Scope* NewCNamespace(Arena& arena, intern::Pool& pool, const TargetInfo& target) {
  Scope* scope = NewScope(arena, nullptr);
  bool wasm32 = target.Arch == "wasm32";
  for (const CTypeName& c : kCTypes) {
    // For "wasm32" `long` is interned as I32 and otherwise as I64, while `long_long` is I64 on
    // both.
    Index index = pool.Intern(intern::PrimitiveType{wasm32 ? c.wasm32 : c.kind, c.name});
    scope->Define(c.name, BuiltinTypeSymbol(arena, c.name, index));
  }
  return scope;
}

// Scans the list while it has fewer than 16 entries and goes by CaptureNames from then on. The
// 17th distinct name finds the set empty beside 16 captures, so the set is filled from the list
// first; after that both grow together and need no refill. A duplicate leaves the list as it was.
bool ClosureInfo::AddCapture(std::string_view name, ast::Node* decl, Symbol* symbol, token::Span span) {
  constexpr size_t kScanned = 16;
  if (Captures.size() < kScanned) {
    for (const Capture& c : Captures) {
      if (c.Name == name) return false;
    }
  } else {
    if (CaptureNames.size() != Captures.size()) {
      CaptureNames.clear();
      for (const Capture& c : Captures) CaptureNames.insert(c.Name);
    }
    if (!CaptureNames.insert(std::string(name)).second) return false;
  }
  Captures.push_back(Capture{std::string(name), decl, symbol, span, 0});
  return true;
}

}  // namespace ryn::transform
