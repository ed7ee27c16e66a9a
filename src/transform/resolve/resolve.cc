#include "transform/resolve/resolve.h"

#include <algorithm>
#include <optional>
#include <string>

#include "absl/container/flat_hash_map.h"
#include "absl/hash/hash.h"
#include "ast/asttest/marshal.h"
#include "transform/resolve/resolver.h"
#include "visitor/visitor.h"

namespace ryn::transform::resolve {

namespace {

// Gathers the names of enum variants and error-set members wherever their
// declaring expression stands.
struct variantCollector final : visitor::Visitor {
  NameSet& names;
  explicit variantCollector(NameSet& n) : names(n) {}
  bool Pre(ast::Node* node) override {
    if (auto* e = ast::As<ast::EnumExpr>(node)) {
      for (auto* v : e->Variants) names.insert(v->Name);
    } else if (auto* e = ast::As<ast::ErrorExpr>(node)) {
      for (auto* v : e->Members) names.insert(v->Name);
    }
    return true;
  }
  void Post(ast::Node*) override {}
};

// Functions may share a name (overloads); nothing else may.
bool isFnDecl(const ast::ValueDecl* decl) {
  return decl->Kind == ast::DeclKind::DeclType && ast::Is<ast::ArrowExpr>(decl->Value);
}

// A function's receiver, parameters and result as written, without names or
// places. Two overloads with one signature could never be told apart by a
// call, and would be one function twice in the module.
std::string writtenSignature(const ast::ValueDecl* decl) {
  const auto* arrow = ast::Cast<ast::ArrowExpr>(decl->Value);
  std::string out;
  auto add = [&](const ast::Node* type) {
    if (type == nullptr) {
      out += "none\n";
      return;
    }
    auto text = ast::asttest::MarshalWith(type, {});
    out += text ? *text : std::string("?\n");
  };
  add(arrow->Receiver == nullptr ? nullptr : arrow->Receiver->Type);
  for (const ast::Param* p : arrow->RecvTypeParams) add(p->Type);
  out += "(\n";
  for (const ast::Param* p : arrow->Params) {
    out += p->Known ? "known " : "";
    add(p->Type);
  }
  out += ")\n";
  add(arrow->Return);
  return out;
}

// A digest of the parts of a written signature that are cheap to read: each
// type's presence, kind and, for a name, the name itself. Equal signatures
// have equal digests, so only overloads whose digests meet are printed and
// compared in full.
size_t signatureDigest(const ast::ValueDecl* decl) {
  const auto* arrow = ast::Cast<ast::ArrowExpr>(decl->Value);
  size_t digest = absl::HashOf(arrow->RecvTypeParams.size(), arrow->Params.size());
  auto add = [&](ast::Node* type) {
    if (type == nullptr) {
      digest = absl::HashOf(digest, -1);
    } else if (auto* name = ast::As<ast::Ident>(type)) {
      digest = absl::HashOf(digest, static_cast<int>(type->kind()), name->Name);
    } else {
      digest = absl::HashOf(digest, static_cast<int>(type->kind()));
    }
  };
  add(arrow->Receiver == nullptr ? nullptr : arrow->Receiver->Type);
  for (const ast::Param* p : arrow->RecvTypeParams) add(p->Type);
  for (const ast::Param* p : arrow->Params) {
    digest = absl::HashOf(digest, p->Known);
    add(p->Type);
  }
  add(arrow->Return);
  return digest;
}

}  // namespace

NameSet collectVariantNames(ast::File* file) {
  NameSet names;
  variantCollector collector(names);
  visitor::Walk(collector, file);
  return names;
}

VariantNames::VariantNames(const std::vector<ast::File*>& files) : files_(files), ofFile_(files.size()) {
  for (size_t i = 0; i < files.size(); ++i) {
    if (files[i] != nullptr) order_.push_back(i);
  }
  std::stable_sort(order_.begin(), order_.end(),
                   [&](size_t a, size_t b) { return files[a]->Decls.size() < files[b]->Decls.size(); });
}

bool VariantNames::contains(const std::string& name) {
  if (met_.contains(name)) return true;
  for (size_t i : order_) {
    if (!ofFile_[i]) ofFile_[i] = collectVariantNames(files_[i]);
    if (ofFile_[i]->contains(name)) return true;
  }
  return false;
}

void registerCNamespaceDecls(Context& ctx, const std::vector<ast::Decl*>& decls) {
  auto define = [&](const std::string& name, SymbolKind kind, ast::Node* decl) {
    ctx.CNamespace->Define(name, ctx.NewSymbol(Symbol{.Name = name, .Kind = kind, .Decl = decl}));
  };
  for (auto* decl : decls) {
    if (auto* fn = ast::As<ast::CFnDecl>(decl)) {
      ctx.CFnDecls.push_back(fn);
      define(fn->Name, fn->Body != nullptr ? SymbolKind::SymCFnBody : SymbolKind::SymCFn, fn);
    } else if (auto* s = ast::As<ast::CStructDecl>(decl)) {
      define(s->Name, SymbolKind::SymCType, s);
    } else if (auto* u = ast::As<ast::CUnionDecl>(decl)) {
      define(u->Name, SymbolKind::SymCType, u);
    } else if (auto* e = ast::As<ast::CEnumDecl>(decl)) {
      define(e->Name, SymbolKind::SymCType, e);
    } else if (auto* i = ast::As<ast::IfDecl>(decl)) {
      registerCNamespaceDecls(ctx, i->Then);
      registerCNamespaceDecls(ctx, i->Else);
    }
  }
}

void Run(Context& ctx) {
  // The nodes that elaboration made are numbered before the walk, which
  // would otherwise key every fact it records on them by address. No pass
  // up to the solver makes nodes, so the numbers are the ones the solver's
  // own numbering would give.
  ctx.EnsureNodeIDs();
  if (ctx.CNamespace == nullptr) ctx.CNamespace = NewCNamespace(ctx.Objects, ctx.Pool, ctx.Target);
  for (auto* file : ctx.Files) {
    if (file != nullptr) registerCNamespaceDecls(ctx, file->Decls);
  }
  // The list is read as it is now; resolution loads no files.
  std::vector<ast::File*> files = ctx.Files;
  VariantNames variantNames(files);
  for (auto* file : files) {
    if (file == nullptr) continue;
    resolver r(ctx, variantNames);
    ctx.WithFile(file, [&] { r.resolveFile(file); });
  }
}

std::shared_ptr<const pipeline::Pass<Context>> Pass() {
  return pipeline::NewPass<Context>("resolve", [](Context& ctx) {
    Run(ctx);
    return support::Error();
  });
}

Symbol* resolver::sym(SymbolKind kind, std::string_view name, ast::Node* decl) {
  return ctx_.NewSymbol(Symbol{.Name = std::string(name), .Kind = kind, .Decl = decl});
}

Scope* resolver::openScope(ast::Node* owner) {
  Scope* scope = ctx_.NewScope(current_);
  ctx_.Symbols.Scopes.Set(owner, scope);
  current_ = scope;
  return scope;
}

void resolver::resolveFile(ast::File* file) {
  if (ctx_.BuiltinScope == nullptr) ctx_.BuiltinScope = NewBuiltinScope(ctx_.Objects, ctx_.Pool);
  methodScope_ = ctx_.NewScope(ctx_.BuiltinScope);
  ctx_.MethodScopes[file] = methodScope_;
  fileScope_ = ctx_.NewScope(methodScope_);
  current_ = fileScope_;
  ctx_.Symbols.Scopes.Set(file, fileScope_);
  checkDuplicateDecls(file->Decls);
  checkImportClashes(file->Decls);
  for (auto* decl : file->Decls) hoist(decl);
  for (auto* decl : file->Decls) walkDecl(decl);
}

void resolver::hoist(ast::Decl* decl) {
  if (auto* value = ast::As<ast::ValueDecl>(decl)) {
    if (value->Kind == ast::DeclKind::DeclType) {
      current_->Define(value->Name, sym(SymbolKind::SymDecl, value->Name, value));
    }
    return;
  }
  auto* import = ast::As<ast::ImportDecl>(decl);
  if (import == nullptr) return;
  for (const auto& binding : import->Bindings) {
    std::string local(ast::LocalName(binding));
    if (import->Path == "@c" && binding.Name == "c") {
      current_->Define(local, sym(SymbolKind::SymCNamespace, binding.Name, import));
    } else if (import->Path == "@target") {
      Symbol* s = sym(SymbolKind::SymTarget, binding.Name, import);
      s->Value = targetValue(binding.Name);
      current_->Define(local, s);
    } else if (import->Path == "@intrinsics") {
      current_->Define(local, sym(SymbolKind::SymIntrinsic, binding.Name, import));
    } else {
      Symbol* s = sym(SymbolKind::SymImport, binding.Name, import);
      current_->Define(local, s);
      collectImplicitMethods(import, binding.Name, s);
    }
  }
}

intern::Index resolver::targetValue(std::string_view name) {
  if (name == "targetOS") return ctx_.Pool.Intern(intern::StringValue{ctx_.Target.OS});
  if (name == "targetArch") return ctx_.Pool.Intern(intern::StringValue{ctx_.Target.Arch});
  return 0;
}

void resolver::walkDecl(ast::Decl* decl) {
  currentTop_ = decl;
  if (auto* call = ast::As<ast::CallDecl>(decl)) {
    walkExpr(call->Call);
  } else if (auto* value = ast::As<ast::ValueDecl>(decl)) {
    walkValueDecl(value);
  } else if (auto* fn = ast::As<ast::CFnDecl>(decl)) {
    walkCFnDecl(fn);
  } else if (auto* s = ast::As<ast::CStructDecl>(decl)) {
    for (auto* field : s->Fields) walkExpr(field->Type);
  } else if (auto* u = ast::As<ast::CUnionDecl>(decl)) {
    for (auto* field : u->Fields) walkExpr(field->Type);
  } else if (auto* exports = ast::As<ast::ExportListDecl>(decl)) {
    for (const auto& name : exports->Names) {
      if (current_->Lookup(name.Name) == nullptr) {
        ctx_.Diag(UndefinedName{DiagBase(name.Span), name.Name});
      }
    }
  }
}

void resolver::walkValueDecl(ast::ValueDecl* decl) {
  checkDecorators(decl);
  if (auto* arrow = ast::As<ast::ArrowExpr>(decl->Value)) {
    // Only this walk lists methods in the scopes it opens.
    if (!decl->Name.empty() && listedMethods_.emplace(current_, decl).second) {
      current_->MethodList(decl->Name).push_back(decl);
    }
    if (decl->Kind == ast::DeclKind::DeclType && current_ == fileScope_)
      fileLevelFns_.insert(arrow);
  }
  walkExpr(decl->Type);
  walkExpr(decl->Value);
  // Bound only now: a value never sees its own name.
  if (decl->Pattern != nullptr) {
    collectPatternBindings(
        decl->Pattern, current_,
        [this](SymbolKind k, std::string_view n, ast::Node* d) { return sym(k, n, d); });
    return;
  }
  if (decl->Kind == ast::DeclKind::DeclCon || decl->Kind == ast::DeclKind::DeclMut) {
    auto kind = current_ == fileScope_ ? SymbolKind::SymGlobal : SymbolKind::SymLocal;
    current_->Define(decl->Name, sym(kind, decl->Name, decl));
  }
}

void resolver::walkCFnDecl(ast::CFnDecl* decl) {
  Scope* saved = current_;
  openScope(decl);
  for (auto* param : decl->Params)
    current_->Define(param->Name, sym(SymbolKind::SymParam, param->Name, param));
  for (auto* param : decl->Params) walkExpr(param->Type);
  walkExpr(decl->Return);
  walkExpr(decl->Body);
  current_ = saved;
}

void resolver::checkDuplicateDecls(const std::vector<ast::Decl*>& decls) {
  std::vector<ast::ValueDecl*> values;
  for (auto* decl : decls) {
    if (auto* value = ast::As<ast::ValueDecl>(decl)) values.push_back(value);
  }
  checkDuplicateNames(values);
}

void resolver::checkDuplicateStmts(const std::vector<ast::Stmt*>& stmts) {
  size_t count = 0;
  for (auto* stmt : stmts) count += ast::Is<ast::ValueDecl>(stmt);
  if (count < 2) return;
  // One list serves every block: they are checked one at a time.
  std::vector<ast::ValueDecl*>& values = blockDecls_;
  values.clear();
  for (auto* stmt : stmts) {
    if (auto* value = ast::As<ast::ValueDecl>(stmt)) values.push_back(value);
  }
  checkDuplicateNames(values);
}

void resolver::checkDuplicateNames(const std::vector<ast::ValueDecl*>& decls) {
  // Only a name met twice is reported. A block declares few names: comparing
  // them pair by pair shows that none repeats sooner than the tables below
  // are made.
  if (decls.size() < 2) return;
  if (decls.size() <= 16) {
    bool repeated = false;
    for (size_t i = 1; i < decls.size() && !repeated; ++i) {
      for (size_t j = 0; j < i && !repeated; ++j) repeated = decls[i]->Name == decls[j]->Name;
    }
    if (!repeated) return;
  }
  absl::flat_hash_map<std::string_view, ast::ValueDecl*> first;
  // Most names are met once: the table is sized once rather than regrown.
  first.reserve(decls.size());
  absl::flat_hash_set<std::string_view> reported;
  // Per overloaded name, the overloads of distinct signatures met so far, by
  // digest; a signature is printed once another overload shares its digest.
  struct overload {
    ast::ValueDecl* decl;
    std::string signature;  // empty until printed
  };
  absl::flat_hash_map<std::string_view, absl::flat_hash_map<size_t, std::vector<overload>>> signatures;
  for (auto* decl : decls) {
    if (decl->Name.empty() || decl->Name == "_") continue;
    auto [it, inserted] = first.try_emplace(decl->Name, decl);
    if (inserted) continue;
    ast::ValueDecl* prev = it->second;
    if (isFnDecl(prev) && isFnDecl(decl)) {
      // Overloads, unless this one repeats the signature of an earlier one.
      auto& byDigest = signatures[decl->Name];
      if (byDigest.empty()) byDigest[signatureDigest(prev)].push_back(overload{prev, {}});
      auto& met = byDigest[signatureDigest(decl)];
      ast::ValueDecl* same = nullptr;
      if (met.empty()) {
        met.push_back(overload{decl, {}});
      } else {
        std::string signature = writtenSignature(decl);
        for (overload& o : met) {
          if (o.signature.empty()) o.signature = writtenSignature(o.decl);
          if (o.signature == signature) {
            same = o.decl;
            break;
          }
        }
        if (same == nullptr) met.push_back(overload{decl, std::move(signature)});
      }
      if (same == nullptr) continue;
      prev = same;
    }
    if (!reported.insert(decl->Name).second) continue;
    ctx_.Diag(DuplicateDeclaration{
        DiagBase(decl->NameSpan).WithRelated({Note(prev->NameSpan, "previous declaration here")}),
        decl->Name});
  }
}

// An import binding shares the file scope with the top-level declarations.
// Whichever comes first would otherwise win silently and the other would
// never be reachable, so a clash involving an import is reported like any
// other duplicate. Functions are exempt, as they may be overloads of the
// imported name.
void resolver::checkImportClashes(const std::vector<ast::Decl*>& decls) {
  // A clash has an import on one side at least: a file that imports nothing
  // has none, and its names need no table.
  auto isImport = [](ast::Decl* d) { return ast::Is<ast::ImportDecl>(d); };
  if (std::none_of(decls.begin(), decls.end(), isImport)) return;
  struct entry {
    token::Span span;
    bool import = false;
    bool fn = false;
  };
  absl::flat_hash_map<std::string, entry> first;
  absl::flat_hash_set<std::string> reported;
  auto see = [&](const std::string& name, entry e) {
    if (name.empty() || name == "_") return;
    auto [it, inserted] = first.try_emplace(name, e);
    if (inserted) return;
    const entry& prev = it->second;
    if (!prev.import && !e.import) return;  // checkDuplicateDecls' concern
    if (prev.fn || e.fn) return;
    if (!reported.insert(name).second) return;
    ctx_.Diag(DuplicateDeclaration{
        DiagBase(e.span).WithRelated({Note(prev.span, "previous declaration here")}), name});
  };
  for (auto* decl : decls) {
    if (auto* value = ast::As<ast::ValueDecl>(decl)) {
      see(value->Name, {value->NameSpan, false, isFnDecl(value)});
    } else if (auto* import = ast::As<ast::ImportDecl>(decl)) {
      for (const auto& binding : import->Bindings) {
        see(std::string(ast::LocalName(binding)), {binding.Span, true, false});
      }
    }
  }
}

}  // namespace ryn::transform::resolve
