/*
 * Derives facts from the transform context and the pool of interned types: source text, error
 * codes, the payloads of Optional and Result, names behind types, constant values and the switch
 * arm a type selects. The error codes come from one table that Context builds on first request and
 * keeps, so ErrorBase and ErrorMemberTag agree on the numbering. Many type queries look at a
 * type's origin, the declaration it came from, instead of trusting its name. Index 0 stands for no
 * type or value, and a lookup without an answer returns an empty value, null or 0.
 */
#include "transform/helpers.h"

#include <algorithm>

#include "support/fatal.h"
#include "token/token.h"
#include "transform/intern/format.h"

namespace ryn::transform {

// The span is half-open: 4 to 7 yields the three bytes at 4, 5 and 6. A node without a file is
// looked up in the current file. The result is a view, not a copy, so it must not outlive the text
// behind ctx.Sources.
std::string_view WrittenText(const Context& ctx, const ast::Node* node, token::Span span) {
  ast::File* file = ctx.FileOfNode(node);
  if (file == nullptr) file = ctx.CurFile();
  auto it = ctx.Sources.find(file);
  // An empty or reversed span, or one that runs past the text, gives an empty view. The sign of
  // Start is tested first, so the cast of End below it only ever sees a positive number.
  if (it == ctx.Sources.end() || span.Start < 0 || span.Start >= span.End ||
      static_cast<uint64_t>(span.End) > it->second.size()) {
    return {};
  }
  return std::string_view(it->second).substr(span.Start, span.End - span.Start);
}

namespace {

const ast::ErrorExpr* ErrorExprOf(const ast::ValueDecl* decl) {
  return decl != nullptr ? ast::As<ast::ErrorExpr>(decl->Value) : nullptr;
}

}  // namespace

// ---- Error table and error types ----

const ErrorTable& Context::ErrorTable() {
  // Once built, the table is returned as it is: error declarations that enter Files afterwards get
  // no code while it is kept.
  if (errorTable_) return *errorTable_;
  std::vector<ast::ValueDecl*> decls;
  for (ast::File* file : Files) {
    if (file == nullptr) continue;
    for (ast::Decl* d : file->Decls) {
      auto* value = ast::As<ast::ValueDecl>(d);
      if (ErrorExprOf(value) != nullptr) decls.push_back(value);
    }
  }
  // Codes follow node ids, so the order in which Files lists the files does not affect the
  // numbering.
  std::stable_sort(decls.begin(), decls.end(),
                   [](const ast::ValueDecl* a, const ast::ValueDecl* b) { return a->NodeID() < b->NodeID(); });
  auto table = std::make_shared<transform::ErrorTable>();
  int64_t code = 0;
  for (ast::ValueDecl* decl : decls) {
    const ast::ErrorExpr* errors = ErrorExprOf(decl);
    table->IsError.insert(decl);
    // A set's base is the number of members before it: sets of 2, 3 and 1 members get the bases 0,
    // 2 and 5. A member's code is its base plus its position, and also its index in Messages.
    table->Base[decl] = code;
    for (size_t l = 0; l < errors->Members.size(); l++) {
      const ast::StringLit* text =
          l < errors->Messages.size() ? ast::As<ast::StringLit>(errors->Messages[l]) : nullptr;
      // A member without a literal message still takes a slot; otherwise every later message would
      // sit under the wrong code.
      table->Messages.push_back(text != nullptr ? text->Value : "");
      code++;
    }
  }
  errorTable_ = std::move(table);
  return *errorTable_;
}

bool IsOpenError(const Context& ctx, Index type) {
  auto* prim = ctx.Pool.GetIf<intern::PrimitiveType>(type);
  return prim != nullptr && prim->Kind == intern::PrimKind::Error;
}

// Gives the declaration behind a declared error set: the type must be a nominal enum and its
// declaring value an error expression. An ordinary enum fails the second test, and the open error
// primitive fails the first.
ast::ValueDecl* errorDeclOf(const Context& ctx, Index type) {
  auto* e = ctx.Pool.GetIf<intern::EnumType>(type);
  if (e == nullptr || e->Origin.Mode != intern::OriginMode::Nominal) return nullptr;
  return ErrorExprOf(e->Origin.DeclSite) != nullptr ? e->Origin.DeclSite : nullptr;
}

bool IsConcreteErrorType(const Context& ctx, Index type) { return errorDeclOf(ctx, type) != nullptr; }

bool IsErrorish(const Context& ctx, Index type) { return IsOpenError(ctx, type) || IsConcreteErrorType(ctx, type); }

std::optional<int64_t> ErrorBase(Context& ctx, Index type) {
  ast::ValueDecl* decl = errorDeclOf(ctx, type);
  if (decl == nullptr) return std::nullopt;
  const ErrorTable& table = ctx.ErrorTable();
  auto it = table.Base.find(decl);
  // The table covers just the top-level declarations of ctx.Files, so an error set declared
  // elsewhere has no base.
  if (it == table.Base.end()) return std::nullopt;
  return it->second;
}

std::optional<int64_t> ErrorMemberTag(Context& ctx, const ast::ValueDecl* set, std::string_view member) {
  const ast::ErrorExpr* errors = ErrorExprOf(set);
  if (errors == nullptr) return std::nullopt;
  const ErrorTable& table = ctx.ErrorTable();
  auto base = table.Base.find(set);
  if (base == table.Base.end()) return std::nullopt;
  // An empty member name asks for the code of the set itself, which exists only for a single
  // error; it is then the base.
  if (member.empty()) {
    if (errors->Single) return base->second;
    return std::nullopt;
  }
  for (size_t k = 0; k < errors->Members.size(); k++) {
    if (errors->Members[k] != nullptr && errors->Members[k]->Name == member) {
      // With base 2, the third member has k = 2 and the tag 4, the same slot its message has in
      // the table.
      return base->second + static_cast<int64_t>(k);
    }
  }
  return std::nullopt;
}

// ---- Optional and Result ----

bool isWellKnownEnum(const WellKnownDecls& wk, const intern::EnumType& e) {
  // The null test is needed because wk.Optional or wk.Result may itself be null, and a missing
  // callee would then compare equal to it.
  if (e.Origin.Mode != intern::OriginMode::Instance || e.Origin.Callee == nullptr) return false;
  return e.Origin.Callee == wk.Optional || e.Origin.Callee == wk.Result;
}

bool IsSuccessVariant(const WellKnownDecls& wk, const intern::EnumType& e, size_t position) {
  // The origin is tested before the name, so a user's own enum with a variant called Ok is not
  // taken for a success.
  if (!isWellKnownEnum(wk, e) || position >= e.Variants.size()) return false;
  const std::string& name = e.Variants[position].Name;
  return name == "Some" || name == "Ok";
}

bool IsWellKnownResult(const WellKnownDecls& wk, const intern::Pool* pool, Index type) {
  if (pool == nullptr) return false;
  auto* e = pool->GetIf<intern::EnumType>(type);
  return e != nullptr && e->Origin.Mode == intern::OriginMode::Instance && wk.Result != nullptr &&
         e->Origin.Callee == wk.Result;
}

namespace {

// The first variant on the requested side decides the answer. It must carry exactly one payload
// type; a variant with none or several gives 0, just as a type that is neither Optional nor Result
// does.
Index Payload(const Context* ctx, Index type, bool success) {
  if (ctx == nullptr || type == 0) return 0;
  auto* e = ctx->Pool.GetIf<intern::EnumType>(type);
  if (e == nullptr || !isWellKnownEnum(ctx->WellKnown, *e)) return 0;
  for (const intern::VariantEntry& v : e->Variants) {
    bool is_success = v.Name == "Some" || v.Name == "Ok";
    if (is_success != success) continue;
    return v.Payload.size() == 1 ? v.Payload[0] : 0;
  }
  return 0;
}

}  // namespace

Index SuccessPayload(const Context* ctx, Index type) { return Payload(ctx, type, true); }
Index FailurePayload(const Context* ctx, Index type) { return Payload(ctx, type, false); }

// ---- Names ----

namespace {

// The file lists `name` in an export list.
bool barrelReexports(const ast::File* file, std::string_view name) {
  for (const ast::Decl* d : file->Decls) {
    auto* list = ast::As<ast::ExportListDecl>(d);
    if (list == nullptr) continue;
    for (const ast::ExportName& n : list->Names) {
      if (n.Name == name) return true;
    }
  }
  return false;
}

}  // namespace

ast::ValueDecl* ResolveImportedValueDecl(const Context& ctx, const ast::ImportDecl* imp, std::string_view name,
                                         int depth) {
  // The depth limit ends import cycles: counted from 0, levels up to 16 are searched and the next
  // one gives null.
  if (depth > 16 || imp == nullptr) return nullptr;
  auto loaded = ctx.Imports.find(const_cast<ast::ImportDecl*>(imp));
  if (loaded == ctx.Imports.end() || loaded->second == nullptr) return nullptr;
  const ast::File* file = loaded->second;
  for (ast::Decl* d : file->Decls) {
    if (auto* inner = ast::As<ast::ImportDecl>(d)) {
      for (const ast::ImportBinding& b : inner->Bindings) {
        if (b.Name != name) continue;
        // A binding that leads nowhere does not end the search; the remaining declarations of the
        // file are still tried.
        if (ast::ValueDecl* found = ResolveImportedValueDecl(ctx, inner, name, depth + 1)) return found;
      }
    } else if (auto* value = ast::As<ast::ValueDecl>(d)) {
      if (value->Name == name) return value;
    }
  }
  // Nothing in the file itself matched. If it belongs to a package and lists the name for export,
  // the declaration may sit in a sibling file, so the files of the same package name and version
  // are searched in ctx.Files order and the first exported match wins.
  auto package = ctx.FilePackage.find(const_cast<ast::File*>(file));
  if (package == ctx.FilePackage.end() || !barrelReexports(file, name)) return nullptr;
  for (ast::File* other : ctx.Files) {
    auto ref = ctx.FilePackage.find(other);
    if (ref == ctx.FilePackage.end() || ref->second.Name != package->second.Name ||
        ref->second.Version != package->second.Version) {
      continue;
    }
    for (ast::Decl* d : other->Decls) {
      auto* value = ast::As<ast::ValueDecl>(d);
      if (value != nullptr && value->Exported && value->Name == name) return value;
    }
  }
  return nullptr;
}

std::string ArrayPointerKey(bool is_const, std::string_view elem) {
  return std::string(is_const ? "[*con]" : "[*mut]") + std::string(elem);
}

// An element without a name gives no key at all, rather than a bare "[*con]" that all unnamed
// elements would share. A const "i32" gives "[*con]i32".
std::string arrayPointerKey(bool is_const, std::string_view elem) {
  return elem.empty() ? std::string() : ArrayPointerKey(is_const, elem);
}

namespace {

// With instances set, an instance of a generic takes the name of the generic it was made from;
// without it, only nominal types lead to a declaration.
std::string originName(const intern::OriginKey& origin, bool instances) {
  const ast::ValueDecl* decl = nullptr;
  if (origin.Mode == intern::OriginMode::Nominal) decl = origin.DeclSite;
  else if (instances && origin.Mode == intern::OriginMode::Instance) decl = origin.Callee;
  return std::string(ast::DeclName(decl));
}

}  // namespace

// Plain and C pointers are transparent at every depth, so a pointer to a pointer to a struct has
// the struct's name. An array pointer keeps its marker in front of the element's name. Interfaces
// are named only when nominal, and kinds not handled here give an empty string.
std::string TypeSourceName(const intern::Pool& pool, Index type) {
  if (type == 0) return "";
  const intern::Value& v = pool.Get(type);
  if (auto* p = std::get_if<intern::PointerType>(&v)) return TypeSourceName(pool, p->Elem);
  if (auto* c = std::get_if<intern::CPointerType>(&v)) return TypeSourceName(pool, c->Elem);
  if (auto* a = std::get_if<intern::ArrayPointerType>(&v)) {
    return arrayPointerKey(a->Const, TypeSourceName(pool, a->Elem));
  }
  if (auto* s = std::get_if<intern::StructType>(&v)) return originName(s->Origin, true);
  if (auto* e = std::get_if<intern::EnumType>(&v)) return originName(e->Origin, true);
  if (auto* i = std::get_if<intern::InterfaceType>(&v)) return originName(i->Origin, false);
  if (auto* prim = std::get_if<intern::PrimitiveType>(&v)) return std::string(intern::PrimName(prim->Kind));
  return "";
}

std::string RecvPatternName(const ast::Param* receiver) {
  if (receiver == nullptr) return "";
  const ast::Node* type = receiver->Type;
  // One pointer layer is removed, no more: a receiver of type pointer to Box(T) gives "Box", while
  // a pointer to a pointer gives an empty string.
  if (auto* pointer = ast::As<ast::PointerType>(type)) type = pointer->Element;
  if (auto* ident = ast::As<ast::Ident>(type)) return ident->Name;
  if (auto* call = ast::As<ast::CallExpr>(type)) {
    if (auto* callee = ast::As<ast::Ident>(call->Callee)) return callee->Name;
  }
  return "";
}

// ---- Values ----

namespace {

// An integer literal, or a minus applied to one.
std::optional<int64_t> cEnumExplicitValue(const ast::Expr* value) {
  bool negate = false;
  if (auto* unary = ast::As<ast::UnaryExpr>(value)) {
    if (unary->Op != token::Kind::Minus) return std::nullopt;
    negate = true;
    value = unary->Operand;
  }
  auto* lit = ast::As<ast::IntLit>(value);
  if (lit == nullptr) return std::nullopt;
  // The literal is parsed as 64 raw bits, so one above the signed maximum comes out negative after
  // the cast at the end.
  support::Result<uint64_t> bits = token::ParseIntLitBits(lit->Value, false);
  if (!bits.ok()) return std::nullopt;
  uint64_t n = *bits;
  if (negate) n = ~n + 1;  // two's-complement negation, wrapping like the literal itself
  return static_cast<int64_t>(n);
}

}  // namespace

std::map<std::string, int64_t> CEnumValues(const ast::CEnumDecl* decl) {
  std::map<std::string, int64_t> values;
  if (decl == nullptr) return values;
  int64_t counter = 0;
  for (const ast::CEnumVariant* v : decl->Variants) {
    if (v == nullptr) continue;
    // An explicit value restarts the count and the variants after it go on from there: A = 5, B, C
    // = -1, D become 5, 6, -1 and 0.
    if (std::optional<int64_t> explicit_value = cEnumExplicitValue(v->Value)) counter = *explicit_value;
    values[v->Name] = counter;
    // The step is done unsigned because signed overflow is undefined; after the largest int64_t
    // the count wraps to the smallest.
    counter = static_cast<int64_t>(static_cast<uint64_t>(counter) + 1);
  }
  return values;
}

// Reads a constant range struct as half-open bounds. Its fields are taken by position: low, high
// and an optional inclusive flag. Both bounds must be known integers, or there is no result.
std::optional<RangeBounds> RangeValueBounds(const intern::Pool& pool, const ast::ValueDecl* range, Index value) {
  if (value == 0) return std::nullopt;
  auto* v = pool.GetIf<intern::StructValue>(value);
  if (v == nullptr || v->Type == 0) return std::nullopt;
  auto* type = pool.GetIf<intern::StructType>(v->Type);
  if (type == nullptr) return std::nullopt;
  // When the declaration of the range type is known, only that very type is accepted. Without it,
  // any struct whose first two fields are named start and end will do.
  if (range != nullptr) {
    if (type->Origin.Mode != intern::OriginMode::Nominal || type->Origin.DeclSite != range) return std::nullopt;
  } else if (type->Fields.size() < 2 || type->Fields[0].Name != "start" || type->Fields[1].Name != "end") {
    return std::nullopt;
  }
  std::span<const Index> fields = pool.SeqGet(v->Fields);
  if (fields.size() < 2) return std::nullopt;
  auto bound = [&](Index i) -> std::optional<int64_t> {
    auto* n = i != 0 ? pool.GetIf<intern::IntValue>(i) : nullptr;
    if (n == nullptr) return std::nullopt;
    support::Result<uint64_t> bits = token::ParseIntLitBits(n->Lit, false);
    if (!bits.ok()) return std::nullopt;
    return static_cast<int64_t>(*bits);
  };
  std::optional<int64_t> low = bound(fields[0]);
  std::optional<int64_t> high = bound(fields[1]);
  if (!low || !high) return std::nullopt;
  RangeBounds out{*low, *high};
  if (fields.size() > 2 && fields[2] != 0) {
    auto* inclusive = pool.GetIf<intern::BoolValue>(fields[2]);
    // High is exclusive in the result, so an inclusive range from 2 to 5 becomes 2 and 6. The
    // addition is unsigned, so it wraps at the largest int64_t instead of overflowing.
    if (inclusive != nullptr && inclusive->V) out.High = static_cast<int64_t>(static_cast<uint64_t>(out.High) + 1);
  }
  return out;
}

// ---- Switches over a type ----

bool IsTypeEntry(const intern::Pool& pool, Index value) {
  if (value == 0) return false;
  // A new kind of type must be added to this list: the default treats it as a non-type, and also
  // keeps the compiler from warning about the missing case.
  switch (intern::KindOf(pool.Get(value))) {
    case intern::ValueKind::InterfaceType:
    case intern::ValueKind::ArrayPointerType:
    case intern::ValueKind::StructType:
    case intern::ValueKind::EnumType:
    case intern::ValueKind::UnionType:
    case intern::ValueKind::PrimitiveType:
    case intern::ValueKind::ArrayType:
    case intern::ValueKind::FnType:
    case intern::ValueKind::PointerType:
    case intern::ValueKind::CPointerType:
    case intern::ValueKind::TupleType:
    case intern::ValueKind::ClosureType:
    case intern::ValueKind::CUnionType:
      return true;
    default:
      return false;
  }
}

// Equal indexes match at once. Otherwise two struct instances match when they come from the same
// generic and their fields agree in name and, recursively, in type; pointers match through their
// elements. Other kinds, enums and tuples among them, match by index alone.
bool TypesShareOrigin(const intern::Pool& pool, Index a, Index b) {
  if (a == b) return true;
  if (a == 0 || b == 0) return false;
  const intern::Value& va = pool.Get(a);
  const intern::Value& vb = pool.Get(b);
  // Both values hold the same alternative from here on, so the std::get calls on vb below cannot
  // throw.
  if (va.index() != vb.index()) return false;
  if (auto* sa = std::get_if<intern::StructType>(&va)) {
    const auto& sb = std::get<intern::StructType>(vb);
    if (sa->Origin.Mode != intern::OriginMode::Instance || sb.Origin.Mode != intern::OriginMode::Instance ||
        sa->Origin.Callee != sb.Origin.Callee || sa->Fields.size() != sb.Fields.size()) {
      return false;
    }
    for (size_t i = 0; i < sa->Fields.size(); i++) {
      if (sa->Fields[i].Name != sb.Fields[i].Name) return false;
      if (!TypesShareOrigin(pool, sa->Fields[i].Type, sb.Fields[i].Type)) return false;
    }
    return true;
  }
  if (auto* pa = std::get_if<intern::PointerType>(&va)) {
    return TypesShareOrigin(pool, pa->Elem, std::get<intern::PointerType>(vb).Elem);
  }
  if (auto* pa = std::get_if<intern::CPointerType>(&va)) {
    return TypesShareOrigin(pool, pa->Elem, std::get<intern::CPointerType>(vb).Elem);
  }
  if (auto* pa = std::get_if<intern::ArrayPointerType>(&va)) {
    return TypesShareOrigin(pool, pa->Elem, std::get<intern::ArrayPointerType>(vb).Elem);
  }
  return false;
}

// Returns the position of the first arm that fits, trying an arm's main pattern before its
// alternatives. The alternatives share their arm's position: a hit on any alternative of the third
// arm returns 2.
std::optional<size_t> SelectTypeArm(const intern::Pool& pool, const ast::SwitchStmt* sw, Index subject,
                                    absl::FunctionRef<Index(const ast::Pattern*)> named) {
  auto selects = [&](const ast::Pattern* p) {
    // A wildcard fits every subject, so arms after it are never reached.
    if (ast::Is<ast::WildcardPattern>(p)) return true;
    Index t = named(p);
    // A pattern that named resolves is judged by its type alone. The comparison with the subject's
    // formatted text serves only name patterns for which named gives 0.
    if (t != 0) return TypesShareOrigin(pool, t, subject);
    const auto* name = ast::As<ast::NamePattern>(p);
    return name != nullptr && intern::Format(pool, subject) == name->Name;
  };
  for (size_t i = 0; i < sw->Arms.size(); i++) {
    const ast::Arm* arm = sw->Arms[i];
    if (selects(arm->Pattern)) return i;
    for (const ast::Pattern* alt : arm->Alts) {
      if (selects(alt)) return i;
    }
  }
  return std::nullopt;
}

}  // namespace ryn::transform
