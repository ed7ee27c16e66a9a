// Two duties beside the binding of names: an import of a type brings the
// type's exported methods into the importing file (its method scope and
// FlavorMethods), and the decorators of every value declaration are checked.
#include <string>

#include "manifest/manifest.h"
#include "transform/helpers.h"
#include "transform/resolve/resolver.h"

namespace ryn::transform::resolve {

namespace {

// Makes the methods of imported types reachable from the importing file, and checks the decorators
// of value declarations. For an import, collectImplicitMethods settles which type name is meant by
// searching the imported file's package, and walkMethodChain then records the matching exported
// methods while following re-imports. ctx_.Imports has to be filled before that, since an import
// without an entry adds nothing. The decorator half reports through ctx_.Diag and goes on to the
// next decorator after an error; for markWellKnown it compares against the declarations in
// ctx_.WellKnown, which it only reads.
bool isMethodDecl(const ast::ValueDecl* decl) {
  if (decl->Kind != ast::DeclKind::DeclType) return false;
  auto* arrow = ast::As<ast::ArrowExpr>(decl->Value);
  return arrow != nullptr && arrow->Receiver != nullptr;
}

// A function that makes a type: `fn Vec(known T: type) type { ... }`.
bool returnsMetaType(const ast::ArrowExpr* arrow) {
  // The test is on the written name: only a return type spelled as the plain identifier `type`
  // counts.
  auto* ret = ast::As<ast::Ident>(arrow->Return);
  return ret != nullptr && ret->Name == "type";
}

bool fileDeclaresType(const ast::File* file, std::string_view name) {
  for (auto* d : file->Decls) {
    auto* decl = ast::As<ast::ValueDecl>(d);
    if (decl == nullptr || decl->Kind != ast::DeclKind::DeclType || decl->Name != name) continue;
    ast::Expr* value = decl->Value;
    // Only these literal forms and type-making functions count as declaring a type. A declaration
    // whose value is just another name does not, and the search goes on past it.
    if (ast::Is<ast::InterfaceExpr>(value) || ast::Is<ast::StructExpr>(value) ||
        ast::Is<ast::EnumExpr>(value)) {
      return true;
    }
    auto* arrow = ast::As<ast::ArrowExpr>(value);
    // The receiver test keeps a method that returns `type` from passing as a type-making function.
    if (arrow != nullptr && arrow->Receiver == nullptr && returnsMetaType(arrow)) return true;
  }
  return false;
}

// The name of a declared type: `T`, `*T` or `Vec(T)` name T and Vec.
std::string typeNameOf(ast::Expr* type) {
  // Strips one pointer layer only: `*Vec(T)` gives "Vec", while a pointer to a pointer falls
  // through to the empty string.
  if (auto* p = ast::As<ast::PointerType>(type)) type = p->Element;
  if (auto* ident = ast::As<ast::Ident>(type)) return ident->Name;
  if (auto* call = ast::As<ast::CallExpr>(type)) {
    if (auto* callee = ast::As<ast::Ident>(call->Callee)) return callee->Name;
  }
  return "";
}

// The text after the last ':' or '/' of a logical path: the file's own name.
std::string_view baseName(std::string_view path) {
  size_t cut = path.find_last_of(":/");
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

// "a function declaration", "a destructuring binding", ...
std::string declKindDesc(const ast::ValueDecl* decl) {
  if (decl->Kind == ast::DeclKind::DeclCon || decl->Kind == ast::DeclKind::DeclMut) {
    return decl->Pattern != nullptr ? "a destructuring binding" : "a `con`/`mut` value binding";
  }
  return ast::Is<ast::ArrowExpr>(decl->Value) ? "a function declaration" : "a type declaration";
}

}  // namespace

// A file without a package record stands alone. Otherwise both name and version must match, so two
// versions of one package are kept apart; the result follows the order of ctx_.Files.
std::vector<ast::File*> resolver::packageFiles(ast::File* file) {
  auto it = ctx_.FilePackage.find(file);
  if (it == ctx_.FilePackage.end()) return {file};
  std::vector<ast::File*> out;
  for (auto* f : ctx_.Files) {
    auto other = ctx_.FilePackage.find(f);
    if (other != ctx_.FilePackage.end() && other->second.Name == it->second.Name &&
        other->second.Version == it->second.Version) {
      out.push_back(f);
    }
  }
  return out;
}

// The file itself is tried first, so its own declaration wins over one of the same name elsewhere
// in the package. Null when no file of the package declares the type.
ast::File* resolver::definingFile(ast::File* file, std::string_view name) {
  if (fileDeclaresType(file, name)) return file;
  for (auto* f : packageFiles(file)) {
    if (f != file && fileDeclaresType(f, name)) return f;
  }
  return nullptr;
}

// Finds a `con` or `mut` binding of this name whose written type yields a name: for a binding
// `out` typed `*Writer` the result is "Writer". Bindings without a written type are passed over.
// The file is null only when nothing was found, which is what the caller tests.
std::pair<std::string, ast::File*> resolver::valueTypeName(ast::File* file, std::string_view name) {
  for (auto* candidate : packageFiles(file)) {
    for (auto* d : candidate->Decls) {
      auto* decl = ast::As<ast::ValueDecl>(d);
      if (decl == nullptr || decl->Name != name || decl->Type == nullptr) continue;
      if (decl->Kind != ast::DeclKind::DeclCon && decl->Kind != ast::DeclKind::DeclMut) continue;
      std::string typeName = typeNameOf(decl->Type);
      if (typeName.empty()) continue;
      ast::File* defining = definingFile(file, typeName);
      return {typeName, defining != nullptr ? defining : candidate};
    }
  }
  return {"", nullptr};
}

void resolver::collectImplicitMethods(ast::ImportDecl* importDecl, std::string_view name,
                                      Symbol* symbol) {
  auto it = ctx_.Imports.find(importDecl);
  if (it == ctx_.Imports.end() || it->second == nullptr || methodScope_ == nullptr) return;
  ast::File* imported = it->second;
  std::string typeName(name);
  // A type of that name takes precedence; only when the package declares none is the name looked
  // up as a value, whose type then supplies the methods.
  if (definingFile(imported, name) == nullptr) {
    auto [valueType, file] = valueTypeName(imported, name);
    if (file != nullptr) typeName = valueType;
  }
  absl::flat_hash_set<ast::File*> visited;
  // The two names can differ. For an imported value `out` of type Writer, methods are matched by
  // receiver "Writer" while re-imports are followed under "out".
  walkMethodChain(typeName, name, imported, symbol, visited);
}

void resolver::walkMethodChain(std::string_view typeName, std::string_view name, ast::File* file,
                               Symbol* symbol, absl::flat_hash_set<ast::File*>& visited) {
  // A chain of re-imports under one name is followed from file to file; a
  // rename along the chain ends it.
  while (file != nullptr && visited.insert(file).second) {
    for (auto* d : file->Decls) {
      auto* decl = ast::As<ast::ValueDecl>(d);
      if (decl == nullptr || !decl->Exported || !isMethodDecl(decl)) continue;
      if (RecvPatternName(ast::As<ast::ArrowExpr>(decl->Value)->Receiver) != typeName) continue;
      methodScope_->DefineMethod(decl->Name, decl);
      // Indexing creates the symbol's entry with its first method, so this walk leaves no empty
      // entry for a symbol without methods.
      ctx_.FlavorMethods[symbol].push_back(decl);
    }
    ast::File* next = nullptr;
    for (auto* d : file->Decls) {
      auto* import = ast::As<ast::ImportDecl>(d);
      if (import == nullptr) continue;
      bool binds = false;
      for (const auto& binding : import->Bindings) binds = binds || ast::LocalName(binding) == name;
      if (!binds) continue;
      auto source = ctx_.Imports.find(import);
      // The first import that binds the name decides the next file; if its source is unknown, the
      // chain ends here.
      next = source != ctx_.Imports.end() ? source->second : nullptr;
      break;
    }
    file = next;
  }
}

void resolver::checkDecorators(ast::ValueDecl* decl) {
  for (auto* call : decl->Decorators) {
    auto* callee = ast::As<ast::Ident>(call->Callee);
    if (callee == nullptr) {
      ctx_.Diag(UnknownDecorator{DiagBase(call->Span), ""});
      continue;
    }
    const std::string& name = callee->Name;
    // Set before the name is checked, so an unknown decorator gets an intrinsic symbol as well as
    // its diagnostic.
    ctx_.Symbols.Of.Set(callee, sym(SymbolKind::SymIntrinsic, name, nullptr));
    // The argument of markWellKnown names a reference, not a binding.
    if (name != "markWellKnown") {
      for (auto* arg : call->Args) walkExpr(arg);
    }
    // These three take no arguments; checkMarkWellKnown counts its own. A wrong count does not
    // stop the target check below, so `markInline(1)` on a struct type reports both errors.
    bool plain = name == "markInline" || name == "markBuiltIn" || name == "markStablePtr";
    if (plain && !call->Args.empty()) {
      ctx_.Diag(
          ArityMismatch{DiagBase(call->Span), name, 0, static_cast<int64_t>(call->Args.size())});
    }
    auto refuse = [&](const char* allowed) {
      ctx_.Diag(DecoratorWrongTarget{DiagBase(call->Span), name, declKindDesc(decl), allowed});
    };
    bool isType = decl->Kind == ast::DeclKind::DeclType;
    if (name == "markInline") {
      // DeclType covers functions as well as types, so the value must also be an arrow to single
      // out a function.
      if (!isType || !ast::Is<ast::ArrowExpr>(decl->Value)) refuse("a function declaration");
    } else if (name == "markBuiltIn") {
      if (!isType) refuse("a function or type declaration");
    } else if (name == "markStablePtr") {
      bool binding = decl->Kind == ast::DeclKind::DeclCon || decl->Kind == ast::DeclKind::DeclMut;
      if (!binding || decl->Pattern != nullptr) refuse("a plain named `con`/`mut` value binding");
    } else if (name == "markWellKnown") {
      checkMarkWellKnown(decl, call);
    } else {
      ctx_.Diag(UnknownDecorator{DiagBase(call->Span), name});
    }
  }
}

// The checks run in order and stop at the first failure: the target, the argument count, the
// argument's form, then whether its name is known. Each later step relies on the earlier ones, as
// Args[0] does on the count.
void resolver::checkMarkWellKnown(ast::ValueDecl* decl, ast::CallExpr* call) {
  if (decl->Kind != ast::DeclKind::DeclType) {
    ctx_.Diag(DecoratorWrongTarget{DiagBase(call->Span), "markWellKnown", declKindDesc(decl),
                                   "a function or type declaration"});
    return;
  }
  if (call->Args.size() != 1) {
    ctx_.Diag(ArityMismatch{DiagBase(call->Span), "markWellKnown", 1,
                            static_cast<int64_t>(call->Args.size())});
    return;
  }
  auto* ref = ast::As<ast::Ident>(call->Args[0]);
  if (ref == nullptr) {
    ctx_.Diag(MarkWellKnownUnknownRef{DiagBase(call->Span), ""});
    return;
  }
  ast::ValueDecl** field = ctx_.WellKnown.Ref(ref->Name);
  if (field == nullptr) {
    ctx_.Diag(MarkWellKnownUnknownRef{DiagBase(ref->Span), ref->Name});
    return;
  }
  ast::ValueDecl* stored = *field;
  // An empty field has nothing to conflict with. Meeting the stored declaration again, or a second
  // copy of it from the same package, is not a duplicate either.
  if (stored == nullptr || stored == decl || sameLogicalDecl(stored, decl)) return;
  // The stored declaration usually lies in another file: the note names it.
  RelatedLocation note = NoteIn(fileOf(stored), stored->NameSpan, "also linked here");
  ctx_.Diag(MarkWellKnownDuplicate{DiagBase(call->Span).WithRelated({note}), ref->Name});
}

// Declarations made by fn-desugar carry no identity until the solver numbers
// them, so the file of a top-level declaration is also searched for.
ast::File* resolver::fileOf(ast::ValueDecl* decl) {
  if (ast::File* file = ctx_.FileOfNode(decl)) return file;
  for (auto* file : ctx_.Files) {
    if (file == nullptr) continue;
    for (auto* d : file->Decls) {
      if (d == decl) return file;
    }
  }
  return nullptr;
}

std::string resolver::packageName(ast::File* file) {
  std::string name;
  if (auto it = ctx_.FilePackage.find(file); it != ctx_.FilePackage.end()) {
    name = it->second.Name;
  } else if (ctx_.Manifest != nullptr) {
    name = ctx_.Manifest->Name;
  }
  // Dropping a leading '@' makes "@lib" and "lib" compare equal in sameLogicalDecl.
  if (!name.empty() && name[0] == '@') name.erase(0, 1);
  return name;
}

// Decides whether two nodes are the same source declaration loaded twice. The name and exact name
// span must agree, then the file's own name and the package name. Versions and directories are not
// compared, so copies under different paths can still match.
bool resolver::sameLogicalDecl(ast::ValueDecl* a, ast::ValueDecl* b) {
  if (a->Name != b->Name || a->NameSpan.Start != b->NameSpan.Start ||
      a->NameSpan.End != b->NameSpan.End) {
    return false;
  }
  ast::File* fa = fileOf(a);
  ast::File* fb = fileOf(b);
  // With either file unknown, the equal name and span decide alone.
  if (fa == nullptr || fb == nullptr) return true;
  if (baseName(ctx_.FilePaths[fa]) != baseName(ctx_.FilePaths[fb])) return false;
  std::string pa = packageName(fa);
  std::string pb = packageName(fb);
  // Two files with no package name at all are not taken as one package, although their empty names
  // are equal.
  return !pa.empty() && pa == pb;
}

}  // namespace ryn::transform::resolve
