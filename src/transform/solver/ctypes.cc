// The C namespace: the types its members denote, the result types of calls
// of its members, its enumerators; the C twins of language types; opaque C
// structs held by value; and the two checks against infinite by-value
// recursion (a type holding itself, a closure capturing its own signature).
#include <algorithm>
#include <tuple>

#include "transform/helpers.h"
#include "transform/intern/format.h"
#include "transform/intern/layout.h"
#include "transform/solver/analyzer.h"

namespace ryn::transform::solver {

namespace {

// Nodes of the C namespace are mapped to their symbols by cSymbolOf, and cTypeValue interns a C
// type and keeps it on its symbol, where later calls find it. resolveCTwin rebuilds a struct field
// by field as a structural one, or turns a payload-less enum into C int. The recursion checks
// treat interned types as a graph and carry a visited set so that loops end: valueReaches looks
// for a type held inside a value, reachesFnSig for a signature among the things a closure
// captures. Their report passes read recorded content and closures, so these must be filled in
// first.
const Symbol* cSymbolOf(const Context& ctx, const ast::Node* node) {
  auto it = ctx.Symbols.Of.find(node);
  if (it == ctx.Symbols.Of.end()) return nullptr;
  switch (it->second->Kind) {
    case SymbolKind::SymBuiltinType:
    case SymbolKind::SymCFn:
    case SymbolKind::SymCFnBody:
    case SymbolKind::SymCType:
      return it->second;
    default:
      return nullptr;
  }
}

// One variant with a payload is enough; an enum without variants counts as payload-less.
bool payloadEnum(const intern::EnumType& e) {
  for (const auto& v : e.Variants) {
    if (!v.Payload.empty()) return true;
  }
  return false;
}

}  // namespace

// Gives 0, the index that stands for no type, when there is no C namespace or it has no `int`.
Index Analyzer::cInt() const {
  if (ctx_.CNamespace == nullptr) return 0;
  const Symbol* s = ctx_.CNamespace->LookupLocal("int");
  return s == nullptr ? 0 : s->Value;
}

Answer Analyzer::cTypeValue(Symbol* symbol, int64_t env) {
  if (symbol->Kind == SymbolKind::SymBuiltinType) return Answer::Ok(symbol->Value);
  if (symbol->Kind != SymbolKind::SymCType) return Answer::Fail(Step::Done());
  // A nonzero Value is the answer of an earlier call. Returning it here also keeps
  // diagOpaqueFields from reporting the same aggregate's fields again.
  if (symbol->Value != 0) return Answer::Ok(symbol->Value);
  intern::Pool& pool = ctx_.Pool;
  // The fields of a C aggregate, resolved in order.
  auto resolveFields = [&](const std::vector<ast::Field*>& fields,
                           std::vector<intern::FieldEntry>& out) -> std::optional<Step> {
    for (ast::Field* f : fields) {
      Answer a = needResolveType(f->Type, env);
      // The first field that fails ends the attempt before diagOpaqueFields runs and before
      // anything is stored on the symbol, so a later call starts over without having reported
      // anything.
      if (!a.ok) return a.step;
      out.push_back(intern::FieldEntry{f->Name, f->Public, a.value});
    }
    diagOpaqueFields(fields, out);
    return std::nullopt;
  };
  Index t = 0;
  if (auto* st = ast::As<ast::CStructDecl>(symbol->Decl)) {
    if (st->Opaque) {
      // An opaque struct has no fields to resolve; its name is all that its type carries.
      t = pool.Intern(intern::COpaqueType{st->Name});
    } else {
      std::vector<intern::FieldEntry> fields;
      if (auto failed = resolveFields(st->Fields, fields)) return Answer::Fail(*failed);
      intern::StructType s;
      // The origin is structural, so the declaration's name is not part of the type and the fields
      // alone describe it.
      s.Origin.Mode = intern::OriginMode::Structural;
      s.Origin.Structural = true;
      s.Fields = std::move(fields);
      t = pool.Intern(std::move(s));
    }
  } else if (auto* un = ast::As<ast::CUnionDecl>(symbol->Decl)) {
    std::vector<intern::FieldEntry> fields;
    if (auto failed = resolveFields(un->Fields, fields)) return Answer::Fail(*failed);
    t = pool.Intern(intern::CUnionType{std::move(fields)});
  } else if (ast::Is<ast::CEnumDecl>(symbol->Decl)) {
    t = cInt();
  } else {
    return Answer::Fail(Step::Poisoned());
  }
  symbol->Value = t;
  return Answer::Ok(t);
}

Answer Analyzer::cCallType(ast::CallExpr* call, ast::FieldExpr* callee, int64_t env) {
  const Symbol* sym = cSymbolOf(ctx_, callee);
  if (sym == nullptr) return Answer::Fail(Step::Done());
  switch (sym->Kind) {
    case SymbolKind::SymBuiltinType:
      // A conversion to a C primitive.
      if (sym->Value != 0 && call->Args.size() == 1) return Answer::Ok(sym->Value);
      return Answer::Fail(Step::Done());
    case SymbolKind::SymCFn:
    case SymbolKind::SymCFnBody: {
      auto* fn = ast::As<ast::CFnDecl>(sym->Decl);
      // A C function without a written return type gives unit.
      if (fn == nullptr || fn->Return == nullptr) return Answer::Ok(unit());
      return needResolveType(fn->Return, env);
    }
    case SymbolKind::SymCType: {
      if (call->Args.size() != 1) return Answer::Fail(Step::Done());
      // The cast is needed because cTypeValue stores the type it makes in the symbol.
      Answer t = cTypeValue(const_cast<Symbol*>(sym), env);
      if (!t.ok) return t;
      // Only C types that became a struct can be called this way: a union, an opaque struct or an
      // enum, which is plain C int, ends here.
      if (ctx_.Pool.GetIf<intern::StructType>(t.value) == nullptr) return Answer::Fail(Step::Done());
      return t;
    }
    default:
      return Answer::Fail(Step::Done());
  }
}

// Matches a member access on a member access. For `ns.Color.Red`, `e` is the access to Red and its
// subject `ns.Color` must carry the symbol of a C enum; the variant is then found by name. Any
// other shape gives nullopt.
std::optional<std::pair<ast::CEnumDecl*, std::string>> Analyzer::cEnumMember(ast::FieldExpr* e) {
  auto* sub = ast::As<ast::FieldExpr>(e->Subject);
  if (sub == nullptr) return std::nullopt;
  const Symbol* sym = cSymbolOf(ctx_, sub);
  if (sym == nullptr || sym->Kind != SymbolKind::SymCType) return std::nullopt;
  auto* decl = ast::As<ast::CEnumDecl>(sym->Decl);
  if (decl == nullptr) return std::nullopt;
  for (const ast::CEnumVariant* v : decl->Variants) {
    if (v->Name == e->Name) return std::make_pair(decl, v->Name);
  }
  return std::nullopt;
}

// ---- C twins ----

Step Analyzer::resolveCTwin(ast::CTwinType* twin, Index operand) {
  // Formatted once from the whole operand, so a report about a nested field still names the type
  // that was written.
  std::string text = intern::Format(ctx_.Pool, operand);
  switch (twin->Which) {
    case token::Kind::CStruct: {
      absl::flat_hash_set<Index> visited;
      // The deep form is needed because cStructTwinFields reads nested structs straight from the
      // pool and never asks for their content itself.
      auto [st, ok] = contentDeep(operand, visited);
      if (!ok) return st;
      const auto* s = ctx_.Pool.GetIf<intern::StructType>(operand);
      if (s == nullptr) {
        diagCTwin(twin, "c_struct", text, "", "operand must be a struct type");
        return Step::Poisoned();
      }
      auto fields = cStructTwinFields(twin, text, *s);
      if (!fields) return Step::Poisoned();
      intern::StructType out;
      out.Origin.Mode = intern::OriginMode::Structural;
      out.Origin.Structural = true;
      out.Fields = std::move(*fields);
      return finish(ctx_.Pool.Intern(std::move(out)));
    }
    case token::Kind::CEnum: {
      // Here the enum's own content is enough, since only its list of variants is read.
      auto [st, done] = needContent(operand);
      if (!done) return st;
      const auto* e = ctx_.Pool.GetIf<intern::EnumType>(operand);
      if (e == nullptr) {
        diagCTwin(twin, "c_enum", text, "", "operand must be a payload-less enum");
        return Step::Poisoned();
      }
      if (payloadEnum(*e)) {
        diagCTwin(twin, "c_enum", text, "", "operand has payload variants; only a payload-less enum has a C twin");
        return Step::Poisoned();
      }
      return finish(cInt());
    }
    case token::Kind::CUnion:
      diagCTwin(twin, "c_union", text, "",
                "c_union(T) is not yet supported: a Ryn union's members are unnamed and have no C union member to "
                "map onto");
      return Step::Poisoned();
    default:
      return Step::Poisoned();
  }
}

// Works through the fields in order and goes into structs held by value. A bad field does not stop
// the loop, so one pass reports all the bad fields, and only then is the result dropped. `text`
// stays the outermost operand at every depth.
std::optional<std::vector<intern::FieldEntry>> Analyzer::cStructTwinFields(ast::CTwinType* twin,
                                                                           const std::string& text,
                                                                           const intern::StructType& s) {
  std::vector<intern::FieldEntry> out;
  bool ok = true;
  const std::vector<intern::FieldEntry> fields = s.Fields;  // copy: interning may grow the pool
  for (const intern::FieldEntry& f : fields) {
    intern::FieldEntry twinField{f.Name, f.Public, f.Type};
    const intern::Value& v = ctx_.Pool.Get(f.Type);
    if (auto* nested = std::get_if<intern::StructType>(&v)) {
      // `nested` points into the pool and the recursive call interns types, so the struct is
      // copied first.
      intern::StructType copy = *nested;
      auto inner = cStructTwinFields(twin, text, copy);
      if (inner) {
        intern::StructType t;
        t.Origin.Mode = intern::OriginMode::Structural;
        t.Origin.Structural = true;
        t.Fields = std::move(*inner);
        // The nested struct is replaced by its own twin: for a field `b` holding a struct with one
        // int field `c`, `b` gets the structural type with the field `c`.
        twinField.Type = ctx_.Pool.Intern(std::move(t));
      } else {
        // The inner call has already reported the field at fault, so only the failure is passed
        // on.
        ok = false;
      }
    } else {
      bool representable = true;
      // The switch lists what is refused; a kind not named here passes and the field keeps its
      // type.
      switch (intern::KindOf(v)) {
        case intern::ValueKind::COpaqueType:
        case intern::ValueKind::FnType:
        case intern::ValueKind::TupleType:
        case intern::ValueKind::ClosureType:
        case intern::ValueKind::ArrayPointerType:
        case intern::ValueKind::ArrayType:
        case intern::ValueKind::InterfaceType:
          representable = false;
          break;
        case intern::ValueKind::EnumType:
          representable = !payloadEnum(std::get<intern::EnumType>(v));
          break;
        default:
          break;
      }
      if (!representable) {
        diagCTwin(twin, "c_struct", text, f.Name, "is not C-representable: " + intern::Format(ctx_.Pool, f.Type));
        ok = false;
      }
    }
    out.push_back(std::move(twinField));
  }
  if (!ok) return std::nullopt;
  return out;
}

void Analyzer::diagCTwin(ast::CTwinType* twin, std::string_view which, const std::string& operand,
                         std::string_view field, const std::string& reason) {
  // The report goes to the operand as written, or to the whole twin when it has none.
  ast::Node* at = twin->Operand != nullptr ? static_cast<ast::Node*>(twin->Operand) : twin;
  ctx_.DiagAt(at, CTwinDerive{DiagBase(at->Span), std::string(which), operand, std::string(field), reason});
}

void Analyzer::diagOpaqueFields(const std::vector<ast::Field*>& fields, const std::vector<intern::FieldEntry>& entries) {
  // Entries and fields are paired by index, entry 0 with field 0, so both lists must be in the
  // same order; the shorter one ends the loop.
  for (size_t i = 0; i < entries.size() && i < fields.size(); ++i) {
    if (!containsOpaque(entries[i].Type)) continue;
    ast::Node* at = fields[i]->Type != nullptr ? static_cast<ast::Node*>(fields[i]->Type) : fields[i];
    ctx_.DiagAt(at, COpaqueByValue{DiagBase(at->Span), intern::Format(ctx_.Pool, entries[i].Type)});
  }
}

bool Analyzer::containsOpaque(Index t) {
  if (t == 0) return false;
  // The false put in first is only a placeholder. ContainsOpaque gets just the pool and cannot add
  // to the memo, so `it` is still valid when the answer is written.
  auto [it, added] = opaqueMemo_.try_emplace(t, false);
  if (added) it->second = intern::ContainsOpaque(ctx_.Pool, t);
  return it->second;
}

// ---- By-value recursion ----

bool Analyzer::valueReaches(Index t, Index target, absl::flat_hash_set<Index>& visited) const {
  // Compared before anything else, so a caller must start from the parts of a type: starting from
  // the target itself would answer true at once.
  if (t == target) return true;
  // A type seen before is not walked again. This ends loops that do not pass through the target,
  // and loses nothing, because a hit stops the whole walk.
  if (t == 0 || !visited.insert(t).second) return false;
  const intern::Pool& pool = ctx_.Pool;
  const intern::Value& v = pool.Get(t);
  if (auto* a = std::get_if<intern::ArrayType>(&v)) return valueReaches(a->Elem, target, visited);
  auto anyOf = [&](std::span<const Index> ts) {
    for (Index m : ts) {
      if (valueReaches(m, target, visited)) return true;
    }
    return false;
  };
  auto anyField = [&](const std::vector<intern::FieldEntry>& fs) {
    for (const auto& f : fs) {
      if (valueReaches(f.Type, target, visited)) return true;
    }
    return false;
  };
  if (auto* u = std::get_if<intern::UnionType>(&v)) return anyOf(pool.SeqGet(u->Members));
  if (auto* tt = std::get_if<intern::TupleType>(&v)) return anyOf(pool.SeqGet(tt->Elems));
  if (auto* s = std::get_if<intern::StructType>(&v)) return anyField(s->Fields);
  if (auto* cu = std::get_if<intern::CUnionType>(&v)) return anyField(cu->Fields);
  if (auto* e = std::get_if<intern::EnumType>(&v)) {
    for (const auto& var : e->Variants) {
      if (anyOf(var.Payload)) return true;
    }
    return false;
  }
  if (auto* c = std::get_if<intern::ClosureType>(&v)) return valueReaches(c->Env, target, visited);
  // Pointers, function types and the other kinds not handled above hold no value of the target in
  // place, so a struct with a pointer to itself is finite.
  return false;
}

// Asks whether a part of `t` leads back to `t`. If A has a field of type B and B has a field of
// type A, the walk from A enters B, finds A there and answers true. Only structs and enums are
// asked about; other kinds give false.
bool Analyzer::hasValueCycle(Index t) const {
  if (t == 0) return false;
  const intern::Value& v = ctx_.Pool.Get(t);
  if (auto* s = std::get_if<intern::StructType>(&v)) {
    for (const auto& f : s->Fields) {
      absl::flat_hash_set<Index> visited;
      if (valueReaches(f.Type, t, visited)) return true;
    }
  } else if (auto* e = std::get_if<intern::EnumType>(&v)) {
    for (const auto& var : e->Variants) {
      for (Index p : var.Payload) {
        absl::flat_hash_set<Index> visited;
        if (valueReaches(p, t, visited)) return true;
      }
    }
  }
  return false;
}

void Analyzer::emitRecursiveValueType(Index t, const ast::Node* at) {
  // The null test comes first, so a call without a node does not use up the single report each
  // type gets.
  if (at == nullptr || !emittedRecursiveType_.insert(t).second) return;
  ctx_.DiagAt(at, RecursiveValueType{DiagBase(at->Span), TypeSourceName(ctx_.Pool, t)});
}

// Collects first, then sorts, then reports. Each type on a cycle is judged by itself, so two
// structs that hold each other give two findings, each placed at the field that leads back.
void Analyzer::checkRecursiveValueTypes() {
  // The reports come out in the order of the program's text, whatever
  // order the types were made in.
  std::vector<std::pair<const ast::Node*, Index>> found;
  std::vector<Index> types;
  types.reserve(content_.size());
  for (const auto& [t, spec] : content_) types.push_back(t);
  // Sorting by index makes the search independent of the order in which content_ is iterated.
  std::sort(types.begin(), types.end());
  for (Index t : types) {
    const ContentSpec& spec = content_.at(t);
    const intern::Value& v = ctx_.Pool.Get(t);
    if (auto* s = std::get_if<intern::StructType>(&v)) {
      for (size_t i = 0; i < s->Fields.size(); ++i) {
        absl::flat_hash_set<Index> visited;
        if (!valueReaches(s->Fields[i].Type, t, visited)) continue;
        // The field's written type, where the report belongs: the type may
        // be declared in any file.
        const ast::Node* at = nullptr;
        // The spec's fields are the written ones, matched by index with the interned ones. Without
        // a match `at` stays null, and the finding is later dropped by emitRecursiveValueType.
        if (i < spec.fields.size()) {
          at = spec.fields[i]->Type != nullptr ? static_cast<const ast::Node*>(spec.fields[i]->Type) : spec.fields[i];
        }
        found.emplace_back(at, t);
        // The first field that leads back is enough; a type is reported once.
        break;
      }
    } else if (auto* e = std::get_if<intern::EnumType>(&v)) {
      // The break below leaves only the payload loop, so this flag is what stops the loop over the
      // variants.
      bool reported = false;
      for (size_t i = 0; i < e->Variants.size() && !reported; ++i) {
        const auto& payload = e->Variants[i].Payload;
        for (size_t k = 0; k < payload.size(); ++k) {
          absl::flat_hash_set<Index> visited;
          if (!valueReaches(payload[k], t, visited)) continue;
          const ast::Node* at = nullptr;
          if (i < spec.variants.size()) {
            const ast::Variant* var = spec.variants[i];
            // Points at the payload type that leads back, or at the variant when it has no written
            // payload at that position.
            at = k < var->Payload.size() ? static_cast<const ast::Node*>(var->Payload[k]) : var;
          }
          found.emplace_back(at, t);
          reported = true;
          break;
        }
      }
    }
  }
  auto place = [](const std::pair<const ast::Node*, Index>& f) {
    const ast::Node* n = f.first;
    // The node ID without its low 24 bits is compared first, so 0x1FFFFFF (1) comes before
    // 0x2000005 (2), then the start of the span. The type's index settles ties between findings at
    // one node, and findings without a node go last.
    return std::make_tuple(n == nullptr ? UINT64_MAX : n->NodeID() >> 24, n == nullptr ? 0 : n->Span.Start, f.second);
  };
  std::sort(found.begin(), found.end(), [&](const auto& x, const auto& y) { return place(x) < place(y); });
  for (const auto& [at, t] : found) emitRecursiveValueType(t, at);
}

// Unlike valueReaches, this walk does not stop at function types: a function value can hide a
// closure, whose captures are followed too. A captured struct with a field of the signature `sig`
// is a hit through that field.
bool Analyzer::reachesFnSig(Index t, Index sig, absl::flat_hash_set<Index>& visited) const {
  if (t == 0 || !visited.insert(t).second) return false;
  const intern::Pool& pool = ctx_.Pool;
  const intern::Value& v = pool.Get(t);
  auto anyOf = [&](std::span<const Index> ts) {
    for (Index m : ts) {
      if (reachesFnSig(m, sig, visited)) return true;
    }
    return false;
  };
  if (auto* u = std::get_if<intern::UnionType>(&v)) return anyOf(pool.SeqGet(u->Members));
  if (auto* tt = std::get_if<intern::TupleType>(&v)) return anyOf(pool.SeqGet(tt->Elems));
  if (auto* e = std::get_if<intern::EnumType>(&v)) {
    for (const auto& var : e->Variants) {
      if (anyOf(var.Payload)) return true;
    }
    return false;
  }
  if (auto* s = std::get_if<intern::StructType>(&v)) {
    for (const auto& f : s->Fields) {
      if (reachesFnSig(f.Type, sig, visited)) return true;
    }
    return false;
  }
  if (auto* a = std::get_if<intern::ArrayType>(&v)) return reachesFnSig(a->Elem, sig, visited);
  // A closure value holds its environment and nothing else: one of the same
  // signature is finite unless its environment holds a function value of it
  // (a closure type cannot hold itself, its type would be infinite).
  if (auto* c = std::get_if<intern::ClosureType>(&v)) return reachesFnSig(c->Env, sig, visited);
  if (std::holds_alternative<intern::FnType>(v)) {
    if (t == sig) return true;
    // A function value of this type may be any closure of it: the pool
    // chains the closures of each signature, so none is looked for.
    for (Index c = pool.FirstClosureOf(t); c != 0; c = pool.NextClosureOf(c)) {
      if (reachesFnSig(std::get<intern::ClosureType>(pool.Get(c)).Env, sig, visited)) return true;
    }
  }
  return false;
}

// Checks the closures of the context and then those of each monomorphic instance, where the same
// capture can have another type.
void Analyzer::checkClosureSelfCapture() {
  // Capture sites already reported: the file and the span.
  absl::flat_hash_set<std::tuple<const ast::File*, int64_t, int64_t>> reported;
  auto check = [&](const ClosureInfo* info) {
    if (info == nullptr || info->FnType == 0) return;
    const ast::File* file = ctx_.FileOfNode(info->Arrow);
    for (const Capture& cap : info->Captures) {
      std::tuple<const ast::File*, int64_t, int64_t> site{file, cap.Span.Start, cap.Span.End};
      // A capture whose type is still 0 is skipped, and a site already reported is not walked
      // again for the next instance.
      if (cap.Type == 0 || reported.contains(site)) continue;
      absl::flat_hash_set<Index> visited;
      if (!reachesFnSig(cap.Type, info->FnType, visited)) continue;
      // Recorded only on a hit, so an instance where the capture is fine does not hide a later one
      // where it is not.
      reported.insert(site);
      // The arrow is the node handed over, but the span is the capture's, so the report points at
      // the captured name.
      ctx_.DiagAt(info->Arrow, CapturedOwnSignature{DiagBase(cap.Span), cap.Name});
    }
  };
  for (const auto& [arrow, info] : ctx_.Closures) check(info);
  for (const auto& [key, inst] : ctx_.Monomorphs) {
    if (inst == nullptr) continue;
    for (const auto& [arrow, info] : inst->Closures) check(info);
  }
}

}  // namespace ryn::transform::solver
