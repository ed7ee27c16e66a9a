// Method lookup. A method is a function declaration with a receiver, tied to
// a type only by the name its receiver's type is written with: the lookup
// finds every declaration of the name whose receiver names the subject
// type's source name, ranks them by how the receiver is taken (by value,
// through a *mut or a *con pointer) against what the subject is, and the
// caller picks among what remains. Interfaces lend their default methods to
// every type that provides the interface's methods.
//
// The declarations are found through an index built once from the program's
// files, in file order and then declaration order, so that the candidates a
// name has, and the first of them, are the same on every run.
#include "transform/helpers.h"
#include "transform/intern/format.h"
#include "transform/solver/analyzer.h"

namespace ryn::transform::solver {

// Resolves a called method name in two stages: it collects the declarations whose receiver is
// written with the subject's source name, then ranks them by pointer form and by what is known of
// the subject expression. Collection walks the scopes around the call, then an index filled on
// first use, then interface defaults, and stores its list in methodLookups_ under a key without
// the environment. Ranking reads the environment, so it runs anew on each call. A narrower path
// through captureMethodCandidates looks only at flavor methods and cast scopes, and
// satisfiesAtSite uses it to test a type against an interface.
struct DeclIndex {
  // Every named function declaration with a written receiver type, at any
  // depth, by name.
  absl::flat_hash_map<std::string, std::vector<ast::ValueDecl*>> methods;
  // The top-level type declarations with a receiver (interface default
  // methods among them), by name.
  absl::flat_hash_map<std::string, std::vector<ast::ValueDecl*>> topMethods;
  // The top-level free functions, by name.
  absl::flat_hash_map<std::string, std::vector<ast::ValueDecl*>> freeFns;
  // The names of more than one of them: none in most programs, where the
  // question whether a called name is overloaded then hashes nothing.
  absl::flat_hash_set<std::string> overloadedFreeFns;
  // The first top-level declaration of each name whose value is an interface.
  absl::flat_hash_map<std::string, ast::InterfaceExpr*> interfaces;
  // The first top-level declaration whose value is a given arrow.
  absl::flat_hash_map<const ast::ArrowExpr*, ast::ValueDecl*> declOfArrow;
};

namespace {

// Accepts null, so the result of ast::As can be passed directly; a true answer means
// Receiver->Type may be dereferenced.
bool hasTypedReceiver(const ast::ArrowExpr* arrow) {
  return arrow != nullptr && arrow->Receiver != nullptr && arrow->Receiver->Type != nullptr;
}

// One scale serves receivers and subjects alike, so that the ranking can compare them. None arises
// only for receivers.
enum class Form : uint8_t { None, Value, MutPointer, ConPointer };

// How a value receiver takes its subject; a type receiver, or one without a
// written type, has no form.
Form receiverForm(const ast::ArrowExpr* arrow) {
  if (!hasTypedReceiver(arrow) || arrow->Receiver->IsType) return Form::None;
  if (const auto* p = ast::As<ast::PointerType>(arrow->Receiver->Type)) {
    return p->Const ? Form::ConPointer : Form::MutPointer;
  }
  return Form::Value;
}

// Only the outermost pointer counts: a *con pointer to a *mut pointer is a ConPointer. Whatever is
// not a PointerType, a C pointer included, ranks as a value.
Form subjectForm(const intern::Pool& pool, Index subject) {
  if (const auto* p = pool.GetIf<intern::PointerType>(subject)) return p->Const ? Form::ConPointer : Form::MutPointer;
  return Form::Value;
}

// Looks at the node's kind alone, not at a unary operator or at what lies beneath;
// placeAddressable is the stricter test that follows the chain of subjects.
bool placeLikeKind(const ast::Expr* e) {
  return ast::Is<ast::Ident>(e) || ast::Is<ast::FieldExpr>(e) || ast::Is<ast::IndexExpr>(e) ||
         ast::Is<ast::UnaryExpr>(e);
}

}  // namespace

const DeclIndex& Analyzer::declIndex() {
  // Later calls return the same object, which keeps the vectors handed out by freeFnDecls valid
  // for as long as declIndex_ is not replaced.
  if (declIndex_) return *declIndex_;
  declIndex_ = std::make_shared<DeclIndex>();
  DeclIndex& index = *declIndex_;
  for (ast::File* file : programFiles()) {
    // Nothing is done after a node's children: no call per node follows them.
    eachNode(file, [&index](ast::Node* n) {
      auto* decl = ast::As<ast::ValueDecl>(n);
      // Type receivers are entered here as well; the mode test in collectMethodCandidates
      // separates them later.
      if (decl != nullptr && !decl->Name.empty() && hasTypedReceiver(ast::As<ast::ArrowExpr>(decl->Value))) {
        index.methods[decl->Name].push_back(decl);
      }
      return true;
    });
    for (ast::Decl* d : file->Decls) {
      auto* decl = ast::As<ast::ValueDecl>(d);
      if (decl == nullptr) continue;
      // try_emplace leaves an existing entry alone, which makes the earliest declaration win;
      // plain assignment would keep the last.
      if (auto* iface = ast::As<ast::InterfaceExpr>(decl->Value)) index.interfaces.try_emplace(decl->Name, iface);
      auto* arrow = ast::As<ast::ArrowExpr>(decl->Value);
      if (arrow == nullptr) continue;
      index.declOfArrow.try_emplace(arrow, decl);
      // declOfArrow is filled before this test, so topDeclOfArrow finds arrows of any declaration
      // kind, while the two name tables below hold DeclType declarations only.
      if (decl->Kind != ast::DeclKind::DeclType) continue;
      // An arrow with a receiver but no written type enters neither table: it is not free, and it
      // has no type name to be matched by.
      if (arrow->Receiver == nullptr) {
        index.freeFns[decl->Name].push_back(decl);
      } else if (arrow->Receiver->Type != nullptr) {
        index.topMethods[decl->Name].push_back(decl);
      }
    }
  }
  // Counted only after the last file, since the declarations of one name may be spread over
  // several files.
  for (const auto& [name, fns] : index.freeFns) {
    if (fns.size() >= 2) index.overloadedFreeFns.insert(name);
  }
  return index;
}

bool Analyzer::freeFnNameOverloaded(std::string_view name) {
  recordDeclSetRead();
  const DeclIndex& index = declIndex();
  if (index.overloadedFreeFns.empty()) return false;
  return index.overloadedFreeFns.contains(absl::string_view(name.data(), name.size()));
}

// Null, not an empty vector, when no top-level free function has the name. More than one entry
// means overloads.
const std::vector<ast::ValueDecl*>* Analyzer::freeFnDecls(std::string_view name) {
  const DeclIndex& index = declIndex();
  auto it = index.freeFns.find(absl::string_view(name.data(), name.size()));
  return it == index.freeFns.end() ? nullptr : &it->second;
}

// Null for an arrow that is not itself the value of a top-level declaration, such as a nested
// function.
ast::ValueDecl* Analyzer::topDeclOfArrow(const ast::ArrowExpr* arrow) {
  const DeclIndex& index = declIndex();
  auto it = index.declOfArrow.find(arrow);
  return it == index.declOfArrow.end() ? nullptr : it->second;
}

// Finds the symbol under which FlavorMethods is searched: an import itself, or the symbol of the
// type a parameter or value is declared with. An untyped value is followed through its
// initializer: if a is initialized with b, and b is declared as T, asking for a recurses once and
// returns the symbol of T.
const Symbol* Analyzer::flavorOfDepth(const ast::Expr* e, int depth) {
  const auto* id = ast::As<ast::Ident>(e);
  // The limit ends cycles, such as two untyped values initialized with each other. Depth starts at
  // 0, so at most 17 identifiers are followed.
  if (id == nullptr || depth > 16) return nullptr;
  auto it = ctx_.Symbols.Of.find(id);
  if (it == ctx_.Symbols.Of.end() || it->second->Decl == nullptr) return nullptr;
  const Symbol* sym = it->second;
  if (ast::Is<ast::ImportDecl>(sym->Decl)) return sym;
  auto typeSymbol = [&](const ast::Node* type) -> const Symbol* {
    const auto* tid = ast::As<ast::Ident>(type);
    if (tid == nullptr) return nullptr;
    auto t = ctx_.Symbols.Of.find(tid);
    return t == ctx_.Symbols.Of.end() ? nullptr : t->second;
  };
  if (const auto* p = ast::As<ast::Param>(sym->Decl)) return typeSymbol(p->Type);
  if (const auto* d = ast::As<ast::ValueDecl>(sym->Decl)) {
    // A written type settles the answer even when it is no plain identifier and gives null; the
    // initializer is then not consulted.
    if (d->Type != nullptr) return typeSymbol(d->Type);
    if (d->Value != nullptr) return flavorOfDepth(d->Value, depth + 1);
  }
  return nullptr;
}

// Gathers candidates without judging whether the receiver form suits the subject. Their order
// matters, because resolveMethod takes the first survivor of the ranking. Mode 1 drops type
// receivers, mode 2 keeps only them, and other values keep both.
const std::vector<ast::ArrowExpr*>& Analyzer::collectMethodCandidates(const ast::Node* site, Index subject,
                                                                      std::string_view name, size_t argc, int mode) {
  // Comes before the stored list is returned, so that a repeated lookup makes this call too.
  recordDeclSetRead();
  const auto* field = ast::As<ast::FieldExpr>(site);
  const Symbol* flavorSym = field != nullptr ? flavorOfDepth(field->Subject, 0) : nullptr;
  Scope* start = nullptr;
  Scope* methodScope = nullptr;
  if (site != nullptr) {
    start = ctx_.Symbols.ScopeAt.Get(site);
    if (auto it = ctx_.MethodScopes.find(ctx_.FileOfNode(site)); it != ctx_.MethodScopes.end()) {
      methodScope = it->second;
    }
  }
  // Whatever steers the search must be part of this key, or one call would receive another's
  // candidates. The last member keeps a missing site apart from a site that merely has no scope.
  MethodLookupKey key{start, methodScope, flavorSym, subject, std::string(name), argc, mode, site != nullptr};
  if (auto it = methodLookups_.find(key); it != methodLookups_.end()) return it->second;

  std::string source = TypeSourceName(ctx_.Pool, subject);
  std::vector<ast::ArrowExpr*> out;
  // Without a source name no receiver can match. The empty list is stored as well, so the question
  // is settled once.
  if (source.empty()) return methodLookups_[std::move(key)] = std::move(out);
  // One declaration can be reached through a scope, the flavor and the index; it keeps the
  // position where it was first met.
  absl::flat_hash_set<const ast::ArrowExpr*> seen;
  auto consider = [&](const std::vector<ast::ValueDecl*>& decls) {
    for (ast::ValueDecl* decl : decls) {
      // Flavor lists are kept by symbol, not by method name, so the name has to be tested here.
      if (decl == nullptr || decl->Name != name) continue;
      auto* arrow = ast::As<ast::ArrowExpr>(decl->Value);
      if (!hasTypedReceiver(arrow)) continue;
      if ((mode == 1 && arrow->Receiver->IsType) || (mode == 2 && !arrow->Receiver->IsType)) continue;
      if (receiverPatternName(arrow->Receiver->Type) != source) continue;
      if (!arityMatches(arrow, argc)) continue;
      if (seen.insert(arrow).second) out.push_back(arrow);
    }
  };
  auto flavor = [&]() {
    if (flavorSym == nullptr) return;
    auto it = ctx_.FlavorMethods.find(const_cast<Symbol*>(flavorSym));
    if (it != ctx_.FlavorMethods.end()) consider(it->second);
  };
  bool reachedMethodScope = false;
  for (Scope* s = start; s != nullptr; s = s->Parent) {
    // Flavor methods go in just ahead of the method scope's own: scopes nested inside it come
    // before them, it and its parents after. If the walk never meets that scope, they follow all
    // the scopes instead.
    if (s == methodScope && !reachedMethodScope) {
      reachedMethodScope = true;
      flavor();
    }
    if (auto it = s->Methods.find(std::string(name)); it != s->Methods.end()) consider(it->second);
  }
  if (!reachedMethodScope) flavor();
  // Every other declaration of the name, in file and declaration order.
  const DeclIndex& index = declIndex();
  if (auto it = index.methods.find(absl::string_view(name.data(), name.size())); it != index.methods.end()) {
    consider(it->second);
  }
  // Interface defaults come last, so a method written for the type itself precedes a default of
  // equal rank.
  if (mode != 2) {
    for (ast::ArrowExpr* arrow : interfaceMethodCandidates(subject, name, argc)) {
      if (seen.insert(arrow).second) out.push_back(arrow);
    }
  }
  return methodLookups_[std::move(key)] = std::move(out);
}

// Follows field and index subjects down to the root: a[i].f depends on a. A dereference answers
// true whatever is beneath it, and a root such as a call answers false.
bool Analyzer::placeAddressable(const ast::Expr* e) {
  if (const auto* u = ast::As<ast::UnaryExpr>(e)) return u->Op == token::Kind::Star;
  if (const auto* ix = ast::As<ast::IndexExpr>(e)) return placeAddressable(ix->Subject);
  if (const auto* f = ast::As<ast::FieldExpr>(e)) return placeAddressable(f->Subject);
  if (const auto* id = ast::As<ast::Ident>(e)) return ctx_.Symbols.Of.find(id) != ctx_.Symbols.Of.end();
  return false;
}

// False means only "not known to be immutable": an expression that is not addressable also gives
// false, which subjectFacts makes up for.
bool Analyzer::placeKnownImmutable(ast::Expr* e, int64_t env) {
  return placeAddressable(e) && !placeWritable(e, env);
}

namespace {
// The two facts the ranking knows of a method call's subject expression.
struct SubjectFacts {
  // These defaults are the permissive ones, so a site that is no field expression rules out no
  // candidate.
  bool placeLike = true;
  bool knownImmutable = false;
};
}  // namespace

static SubjectFacts subjectFacts(Analyzer& a, const ast::Node* site, int64_t env) {
  SubjectFacts facts;
  const auto* field = ast::As<ast::FieldExpr>(site);
  if (field == nullptr || field->Subject == nullptr) return facts;
  facts.placeLike = placeLikeKind(field->Subject);
  // An expression that is no place (a call's result) is never known to be
  // mutable.
  facts.knownImmutable = !facts.placeLike || a.placeKnownImmutable(field->Subject, env);
  return facts;
}

// Keeps the candidates of lowest cost in their incoming order; ties are left to the caller. For a
// writable place of type T with receivers T (cost 0) and *mut T (cost 1), only the first remains.
std::vector<ast::ArrowExpr*> Analyzer::filterRankMethodCandidates(const ast::Node* site, Index subject, int64_t env,
                                                                  const std::vector<ast::ArrowExpr*>& candidates) {
  if (candidates.empty()) return candidates;
  // Type receivers have no form and would all be dropped by the ranking, so a list made up of them
  // is returned as it is. In a mixed list they do drop out.
  bool allType = true;
  for (const ast::ArrowExpr* c : candidates) allType = allType && c->Receiver != nullptr && c->Receiver->IsType;
  if (allType) return candidates;
  SubjectFacts facts = subjectFacts(*this, site, env);
  Form subj = subjectForm(ctx_.Pool, subject);
  constexpr int kDropped = -1;
  // For a *mut subject the costs are *mut 0, *con 1, value 2; for a *con subject *con 0, value 2,
  // and *mut is dropped.
  auto cost = [&](Form recv) -> int {
    switch (recv) {
      case Form::Value:
        return subj == Form::Value ? 0 : 2;
      case Form::MutPointer:
        // A call's result is dropped here too, since subjectFacts counts whatever is no place as
        // immutable.
        if (subj == Form::Value) return facts.knownImmutable ? kDropped : 1;
        return subj == Form::MutPointer ? 0 : kDropped;
      case Form::ConPointer:
        // Needs a place but not a writable one, so an immutable variable still qualifies.
        if (subj == Form::Value) return facts.placeLike ? 1 : kDropped;
        return subj == Form::MutPointer ? 1 : 0;
      case Form::None:
        break;
    }
    return kDropped;
  };
  std::vector<std::pair<ast::ArrowExpr*, int>> ranked;
  int best = INT32_MAX;
  for (ast::ArrowExpr* c : candidates) {
    int k = cost(receiverForm(c));
    if (k == kDropped) continue;
    ranked.emplace_back(c, k);
    best = std::min(best, k);
  }
  std::vector<ast::ArrowExpr*> out;
  for (const auto& [c, k] : ranked) {
    if (k == best) out.push_back(c);
  }
  return out;
}

std::vector<ast::ArrowExpr*> Analyzer::methodCandidates(const ast::Node* site, Index subject, std::string_view name,
                                                        size_t argc, int mode, int64_t env) {
  return filterRankMethodCandidates(site, subject, env, collectMethodCandidates(site, subject, name, argc, mode));
}

// Null both when nothing has the name and when the ranking dropped every candidate. Ties go to the
// one collected first.
ast::ArrowExpr* Analyzer::resolveMethod(const ast::Node* site, Index subject, std::string_view name, size_t argc) {
  const std::vector<ast::ArrowExpr*>& all = collectMethodCandidates(site, subject, name, argc, 1);
  if (all.empty()) return nullptr;
  std::vector<ast::ArrowExpr*> c = filterRankMethodCandidates(site, subject, 0, all);
  return c.empty() ? nullptr : c.front();
}

// Mirrors the dropped cases of the cost function in filterRankMethodCandidates, so a change to one
// needs the same change in the other. Value receivers are never dropped there and get an empty
// hint.
std::string Analyzer::excludedMethodHint(const ast::ArrowExpr* method, Index subject, const ast::Node* site,
                                         int64_t env) {
  Form recv = receiverForm(method);
  if (recv != Form::MutPointer && recv != Form::ConPointer) return "";
  Form subj = subjectForm(ctx_.Pool, subject);
  SubjectFacts facts = subjectFacts(*this, site, env);
  std::string x = TypeSourceName(ctx_.Pool, subject);
  if (x.empty()) x = intern::Format(ctx_.Pool, subject);
  if (recv == Form::MutPointer && subj == Form::Value && (facts.knownImmutable || !facts.placeLike)) {
    return "method is defined for *mut " + x + ", but not callable on an immutable value";
  }
  if (recv == Form::MutPointer && subj == Form::ConPointer) {
    return "method is defined for *mut " + x + ", but not callable on *con " + x;
  }
  if (recv == Form::ConPointer && subj == Form::Value && !facts.placeLike) {
    return "method is defined for *con " + x + ", but not callable on this subject";
  }
  return "";
}

ast::InterfaceExpr* Analyzer::interfaceDecl(std::string_view name) {
  recordDeclSetRead();
  const DeclIndex& index = declIndex();
  auto it = index.interfaces.find(absl::string_view(name.data(), name.size()));
  return it == index.interfaces.end() ? nullptr : it->second;
}

// Offers an interface's default method to a type that has each method the interface lists. An
// interface listing none lends its defaults to every type with a source name.
std::vector<ast::ArrowExpr*> Analyzer::interfaceMethodCandidates(Index subject, std::string_view name, size_t argc) {
  recordDeclSetRead();
  std::vector<ast::ArrowExpr*> out;
  std::string source = TypeSourceName(ctx_.Pool, subject);
  if (source.empty()) return out;
  const DeclIndex& index = declIndex();
  auto it = index.topMethods.find(absl::string_view(name.data(), name.size()));
  if (it == index.topMethods.end()) return out;
  for (ast::ValueDecl* decl : it->second) {
    // The unchecked cast and dereferences rely on declIndex, which enters only arrows with a
    // written receiver type in topMethods.
    auto* arrow = ast::Cast<ast::ArrowExpr>(decl->Value);
    std::string recv = receiverPatternName(arrow->Receiver->Type);
    if (recv.empty() || recv == source || !arityMatches(arrow, argc)) continue;
    ast::InterfaceExpr* iface = interfaceDecl(recv);
    if (iface == nullptr) continue;
    bool provided = true;
    for (const ast::InterfaceMethod* m : iface->Methods) {
      // Compared by name only; parameters and result play no part here.
      if (!flow().typeNamedHasMethod(source, m->Name)) {
        provided = false;
        break;
      }
    }
    if (provided) out.push_back(arrow);
  }
  return out;
}

// Unlike collectMethodCandidates, this consults neither the program-wide index nor interface
// defaults and stores nothing, so a method counts only if the flavor or a cast scope supplies it.
std::vector<ast::ArrowExpr*> Analyzer::captureMethodCandidates(const ast::Node* site, Index subject,
                                                               std::string_view name, size_t argc) {
  std::vector<ast::ArrowExpr*> out;
  std::string source = TypeSourceName(ctx_.Pool, subject);
  if (source.empty()) return out;
  absl::flat_hash_set<const ast::ArrowExpr*> seen;
  auto consider = [&](const std::vector<ast::ValueDecl*>& decls) {
    for (ast::ValueDecl* decl : decls) {
      if (decl == nullptr || decl->Name != name) continue;
      auto* arrow = ast::As<ast::ArrowExpr>(decl->Value);
      if (!hasTypedReceiver(arrow) || arrow->Receiver->IsType) continue;
      if (receiverPatternName(arrow->Receiver->Type) != source || !arityMatches(arrow, argc)) continue;
      if (seen.insert(arrow).second) out.push_back(arrow);
    }
  };
  if (const auto* field = ast::As<ast::FieldExpr>(site)) {
    if (const Symbol* sym = flavorOfDepth(field->Subject, 0)) {
      auto it = ctx_.FlavorMethods.find(const_cast<Symbol*>(sym));
      if (it != ctx_.FlavorMethods.end()) consider(it->second);
    }
  }
  if (site != nullptr) {
    for (Scope* s = ctx_.Symbols.CastScopeAt.Get(site); s != nullptr; s = s->Parent) {
      if (auto it = s->Methods.find(std::string(name)); it != s->Methods.end()) consider(it->second);
    }
  }
  return out;
}

// Tells whether a type lacks a name that methods could be tied to. Structural structs and enums
// do, as does an array pointer without a source name. Kinds not tested here end in true, so a new
// kind is rejected until it gets a branch.
bool Analyzer::unrepresentableConcrete(Index type) {
  if (type == 0) return true;
  const intern::Value& v = ctx_.Pool.Get(type);
  if (std::holds_alternative<intern::PrimitiveType>(v)) return false;
  if (const auto* s = std::get_if<intern::StructType>(&v)) return s->Origin.Mode == intern::OriginMode::Structural;
  if (const auto* e = std::get_if<intern::EnumType>(&v)) return e->Origin.Mode == intern::OriginMode::Structural;
  if (std::holds_alternative<intern::ArrayPointerType>(v)) return TypeSourceName(ctx_.Pool, type).empty();
  return true;
}

// Strips one pointer level, so *T is judged as T, while a pointer to a pointer is still a pointer
// afterwards and fails. Only names and parameter counts are compared, not parameter types.
bool Analyzer::satisfiesAtSite(const ast::Node* site, Index type, const intern::InterfaceType& iface) {
  if (const auto* p = ctx_.Pool.GetIf<intern::PointerType>(type)) type = p->Elem;
  if (unrepresentableConcrete(type)) return false;
  for (const intern::MethodEntry& m : iface.Methods) {
    // Stays 0 when the entry has no function type, and the lookup then asks for a method taking no
    // arguments.
    size_t count = 0;
    if (m.Type != 0) {
      if (const auto* fn = ctx_.Pool.GetIf<intern::FnType>(m.Type)) count = ctx_.Pool.SeqGet(fn->Params).size();
    }
    if (captureMethodCandidates(site, type, m.Name, count).empty()) return false;
  }
  return true;
}

}  // namespace ryn::transform::solver
