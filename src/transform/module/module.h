// The functions a compilation emits, in order, each under its emitted name,
// and the rules that form those names. Lowering and every code generator
// call Build wherever they need the list; it depends on the context alone.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "ast/ast.h"
#include "transform/intern/pool.h"

namespace ryn::transform {
class Context;
struct MonomorphInstance;
struct ClosureInfo;
}  // namespace ryn::transform

namespace ryn::transform::module {

using transform::intern::Index;
using transform::intern::SeqIndex;

// One function to emit.
struct Func {
  ast::ValueDecl* Decl = nullptr;     // none for closures and C functions
  ast::ArrowExpr* Arrow = nullptr;    // the literal whose body is lowered
  std::string EmitName;
  transform::MonomorphInstance* Instance = nullptr;
  transform::ClosureInfo* Closure = nullptr;
  ast::ValueDecl* AdapterFor = nullptr;  // a function-value adapter of this declaration
};

class RuntimeModule {
 public:
  std::vector<Func> Funcs;

  // The emitted name of the function `decl` declares, for a receiver type
  // (0 for none) and an interned tuple of compile-time arguments.
  std::string NameOf(const ast::ValueDecl* decl, Index recv, SeqIndex args,
                     const transform::intern::Pool* pool) const;

  // An overloaded top-level function: its name, "__" and its signature suffix.
  absl::flat_hash_map<const ast::ValueDecl*, std::string> Overloads;
  // The literals made for C functions with a body.
  std::unique_ptr<ast::Arena> Literals = std::make_unique<ast::Arena>();

  // The name by which lowering and the code generators know the static slot
  // of a top-level value: its own name, or, when another top-level value of
  // the program shares that name, the name, "$" and its file's identity, so
  // that a `mut count` in two files are two slots.
  std::string GlobalName(const ast::ValueDecl* decl) const;
  // How many top-level `con` and `mut` values of the program have each name.
  absl::flat_hash_map<std::string, int> GlobalNameCounts;
};

// The ordered functions of the context. Two different functions that would
// get one emitted name stop the program: one of them would be lost.
RuntimeModule Build(transform::Context* ctx);

// The name, "__" and 16 hexadecimal digits of a hash of the receiver, the
// compile-time arguments, the declaring place of a method and the suffix.
std::string MonomorphName(const ast::ValueDecl* decl, Index recv, SeqIndex args,
                          const transform::intern::Pool* pool, std::string_view suffix);
// "closure_<file>_<position>", with "@" and the instance key when there is one.
std::string ClosureEmitName(const ast::ArrowExpr* literal, std::string_view key);
// 16 hexadecimal digits of the selector tuple's members; "" for anything else.
std::string ClosureInstanceKey(Index selector, const transform::intern::Pool* pool);
std::string AdapterEmitName(const ast::ValueDecl* decl);
std::string NestedEmitName(const ast::ValueDecl* decl);
// The type arguments of an instantiated struct or enum receiver.
std::vector<Index> ReceiverOriginArgs(const transform::intern::Pool& pool, Index index);
// The parameter types' simple names joined by "_", with "__r_" and the
// return type's; "0" when that is empty or the value is no function literal.
std::string FreeFnSignatureSuffix(const ast::ValueDecl* decl);

// The name a listing shows for a function: the declaration's name (the
// emitted name without one), after the receiver type's name and "." for a
// method; an adapter is its declaration's name and " (fnval)".
std::string FuncDisplayName(const Func& f);
// The logical path of the file the function comes from; "" when unknown.
std::string FuncSourceFile(const transform::Context* ctx, const Func& f);
// "path@line:column name" at the function's declaration, or the display
// name alone when the place or its source text is unknown.
std::string FuncSrcComment(const transform::Context* ctx, const Func& f);
// The assembler label stem of the function, letters, digits, "." and "_"
// only; a closure's is its owning declaration's, ">" and its own.
std::string LabelPath(const Func& f);

// The hash every name is made with, over one interned entry: its printed
// form, or a structural text where the printed form would not tell two
// entries apart, then the identities of its declarations.
uint64_t ContentHash(const transform::intern::Pool& pool, Index index);

}  // namespace ryn::transform::module
