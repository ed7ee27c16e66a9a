/*
 * Builds the list of functions to emit and gives each its name. Build first counts global names
 * and groups same-named functions, which fills GlobalNameCounts and Overloads; then it passes each
 * kind of function through one Adder that knows the names already taken. Names are made from
 * written names, source positions, node ids and hashes of printed types. Call lowering asks NameOf
 * for its targets, so definitions and calls agree only while both go through that method, and only
 * once Overloads is filled.
 */
#include "transform/module/module.h"

#include <algorithm>

#include <fmt/format.h>

#include "absl/container/flat_hash_set.h"
#include "support/fatal.h"
#include "transform/context.h"
#include "transform/intern/format.h"

namespace ryn::transform::module {

namespace intern = transform::intern;

namespace {

// Both constants reach the emitted names through the hashes, so changing either renames the
// generated functions.
constexpr uint64_t kStart = 0x14650fb0739d0383ULL;
constexpr uint64_t kPrime = 0x100000001b3ULL;

// The multiplication wraps modulo 2^64, as unsigned arithmetic does. The order of calls matters:
// mixing a then b differs in general from b then a, so argument order is part of a name.
uint64_t mix(uint64_t h, uint64_t x) { return (h ^ x) * kPrime; }
uint64_t mixBytes(uint64_t h, std::string_view bytes) {
  // Read as unsigned char so that a byte above 127 is not sign-extended where plain char is
  // signed, which would make the hash depend on the platform.
  for (unsigned char c : bytes) h = mix(h, c);
  return h;
}

// The bits above the low 24 of a node id serve as the file number: an id of 0x3000010 gives 3.
uint64_t fileOf(const ast::Node* node) { return node->NodeID() >> 24; }

const ast::ArrowExpr* literalOf(const ast::ValueDecl* decl) {
  return decl ? ast::As<ast::ArrowExpr>(decl->Value) : nullptr;
}

// The name of a plain name, or of the callee of a call of one, after looking
// through one pointer.
std::string simpleName(const ast::Node* type) {
  // Looks through one pointer and no further: `*Point` gives `Point`, while `**Point` gives "".
  if (auto* p = ast::As<ast::PointerType>(type)) type = p->Element;
  if (auto* id = ast::As<ast::Ident>(type)) return id->Name;
  if (auto* call = ast::As<ast::CallExpr>(type)) {
    if (auto* id = ast::As<ast::Ident>(call->Callee)) return id->Name;
  }
  return "";
}

// True for a union without members as well, as the loop then finds nothing to object to.
bool literalUnion(const ast::UnionType* u) {
  for (const ast::Type* m : u->Members) {
    if (!ast::Is<ast::IntLit>(m) && !ast::Is<ast::StringLit>(m)) return false;
  }
  return true;
}

// Generic literals are emitted only as instances: a receiver, receiver type
// parameters, a compile-time parameter, or a parameter of a union type that
// is not a union of literals.
bool isGeneric(const ast::ArrowExpr* arrow) {
  if (arrow == nullptr) return false;
  if (arrow->Receiver != nullptr || !arrow->RecvTypeParams.empty()) return true;
  // One such parameter is enough. Build leaves a function for which this is true out of its plain
  // entries and takes its instances from Monomorphs instead.
  for (const ast::Param* p : arrow->Params) {
    if (p->Known) return true;
    if (auto* u = ast::As<ast::UnionType>(p->Type); u && !literalUnion(u)) return true;
  }
  return false;
}

// A function literal held by a declaration of another kind, such as DeclCon or DeclMut, does not
// count here; Build counts those two kinds under GlobalNameCounts.
bool isFunctionDecl(const ast::ValueDecl* decl) {
  return decl != nullptr && decl->Kind == ast::DeclKind::DeclType && literalOf(decl) != nullptr;
}

// Pointers are followed to the end, so `Point` and `*Point` give the same id. MonomorphName relies
// on this to give both receiver forms one name. Index 0 and an index past the pool give no id.
std::optional<ast::NodeID> nominalDeclID(const intern::Pool& pool, Index index) {
  if (index == 0 || index > pool.Len()) return std::nullopt;
  if (auto* p = pool.GetIf<intern::PointerType>(index)) return nominalDeclID(pool, p->Elem);
  const intern::OriginKey* origin = nullptr;
  if (auto* s = pool.GetIf<intern::StructType>(index)) origin = &s->Origin;
  if (auto* e = pool.GetIf<intern::EnumType>(index)) origin = &e->Origin;
  if (origin && origin->Mode == intern::OriginMode::Nominal && origin->DeclSite) {
    return origin->DeclSite->NodeID();
  }
  return std::nullopt;
}

// The counterpart of nominalDeclID for types made by a generic call: it gives the declaration that
// was called, again looking through pointers. A type has one origin mode, so at most one of the
// two finds something.
const ast::ValueDecl* genericOriginCallee(const intern::Pool& pool, Index index) {
  if (index == 0 || index > pool.Len()) return nullptr;
  if (auto* p = pool.GetIf<intern::PointerType>(index)) return genericOriginCallee(pool, p->Elem);
  const intern::OriginKey* origin = nullptr;
  if (auto* s = pool.GetIf<intern::StructType>(index)) origin = &s->Origin;
  if (auto* e = pool.GetIf<intern::EnumType>(index)) origin = &e->Origin;
  if (origin && origin->Mode == intern::OriginMode::Instance) return origin->Callee;
  return nullptr;
}

// A text that tells apart every two entries the printed form confuses:
// floats, enum values, sequences and closures print alike.
void structuralText(std::string& out, const intern::Pool& pool, Index index) {
  const intern::Value& v = pool.Get(index);
  // Brackets and commas keep nested sequences apart: [[a],b] and [a,[b]] would otherwise run
  // together into one text.
  auto seq = [&](SeqIndex s) {
    out += '[';
    bool first = true;
    for (Index e : pool.SeqGet(s)) {
      if (!first) out += ',';
      first = false;
      structuralText(out, pool, e);
    }
    out += ']';
  };
  switch (intern::KindOf(v)) {
    // The type is written beside the literal, so the same digits under two float types give two
    // texts, such as `float(f32,1.5)` and `float(f64,1.5)`.
    case intern::ValueKind::FloatValue: {
      const auto& f = std::get<intern::FloatValue>(v);
      out += "float(";
      structuralText(out, pool, f.Type);
      out += "," + f.Lit + ")";
      return;
    }
    case intern::ValueKind::EnumValue: {
      const auto& e = std::get<intern::EnumValue>(v);
      out += "enum(";
      structuralText(out, pool, e.Type);
      out += "," + std::to_string(e.Variant) + ",";
      seq(e.Payload);
      out += ")";
      return;
    }
    case intern::ValueKind::SeqValue:
      out += "seq";
      seq(std::get<intern::SeqValue>(v).Elements);
      return;
    case intern::ValueKind::ClosureValue: {
      const auto& c = std::get<intern::ClosureValue>(v);
      // Two closures with the same captures are told apart by the node id of their literal; 0
      // stands for a missing literal.
      out += "closure(" + std::to_string(c.Arrow ? c.Arrow->NodeID() : 0) + ",";
      seq(c.Env);
      out += ",";
      seq(c.Knowns);
      out += ")";
      return;
    }
    case intern::ValueKind::StructValue: {
      const auto& s = std::get<intern::StructValue>(v);
      out += "struct(";
      structuralText(out, pool, s.Type);
      out += ",";
      seq(s.Fields);
      out += ")";
      return;
    }
    default:
      // The printed form is used for the other kinds, also when this is reached from inside a
      // sequence or a struct value.
      out += intern::Format(pool, index);
      return;
  }
}

}  // namespace

uint64_t ContentHash(const intern::Pool& pool, Index index) {
  std::string text = intern::Format(pool, index);
  // The printed form is enough unless it contains `<unknown>`; then two different values could
  // share it, so the text is rebuilt from the structure.
  if (text.find("<unknown>") != std::string::npos) {
    text.clear();
    structuralText(text, pool, index);
  }
  uint64_t h = mixBytes(kStart, text);
  // Two types both printed as `Point` but declared in different places would hash alike from the
  // text alone. The declaration's id separates them, and the next line does the same for types
  // made by different generic declarations.
  if (auto n = nominalDeclID(pool, index)) h = mix(h, *n);
  if (auto* callee = genericOriginCallee(pool, index)) h = mix(h, callee->NodeID());
  return h;
}

// Gives the arguments a generic struct or enum was made with. The result is empty for index 0, for
// an index past the pool and for a type that is not a generic instance. Pointers are not looked
// through here, unlike in nominalDeclID.
std::vector<Index> ReceiverOriginArgs(const intern::Pool& pool, Index index) {
  if (index == 0 || index > pool.Len()) return {};
  const intern::OriginKey* origin = nullptr;
  if (auto* s = pool.GetIf<intern::StructType>(index)) origin = &s->Origin;
  if (auto* e = pool.GetIf<intern::EnumType>(index)) origin = &e->Origin;
  if (origin == nullptr || origin->Mode != intern::OriginMode::Instance) return {};
  auto args = pool.SeqGet(origin->Args);
  return {args.begin(), args.end()};
}

// The result is the written name, "__" and 16 hex digits. The hash takes in the receiver, the
// arguments, the method's place and the overload suffix, in that order. Without a pool, the
// receiver and argument types add nothing.
std::string MonomorphName(const ast::ValueDecl* decl, Index recv, SeqIndex args,
                          const intern::Pool* pool, std::string_view suffix) {
  uint64_t h = kStart;
  const ast::ArrowExpr* arrow = literalOf(decl);
  if (pool != nullptr) {
    // A method with receiver type parameters is told apart by the arguments of its receiver type;
    // another method by the nominal declaration of its receiver.
    if (arrow != nullptr && !arrow->RecvTypeParams.empty()) {
      for (Index a : ReceiverOriginArgs(*pool, recv)) h = mix(h, ContentHash(*pool, a));
    } else if (recv != 0) {
      if (auto n = nominalDeclID(*pool, recv)) h = mix(kStart, *n);
    }
    if (args != 0) {
      for (Index x : pool->SeqGet(args)) h = mix(h, ContentHash(*pool, x));
    }
  }
  // Methods of one name on different types, or at different places, would otherwise start from
  // equal hashes; the receiver's written name, the file number and the start offset separate them.
  if (arrow != nullptr && arrow->Receiver != nullptr) {
    h = mixBytes(h, simpleName(arrow->Receiver->Type));
    h = mix(h, decl->NodeID() >> 24);
    h = mix(h, static_cast<uint64_t>(decl->Span.Start));
  }
  h = mixBytes(h, suffix);
  // Padding to 16 digits keeps the hash part at one width, so leading zeros are not lost.
  return fmt::format("{}__{:016x}", decl->Name, h);
}

// Producer::memberCall names its target with this method and Build names the definitions with it,
// so the same declaration, receiver and arguments must give the same text in both places.
std::string RuntimeModule::NameOf(const ast::ValueDecl* decl, Index recv, SeqIndex args,
                                  const intern::Pool* pool) const {
  std::string suffix;
  if (auto it = Overloads.find(decl); it != Overloads.end()) {
    // The table holds name, "__" and suffix; the first two are cut off. For `add__i32_i32` the cut
    // is 3 + 2 = 5, leaving `i32_i32`. The minimum keeps substr from throwing on a shorter entry.
    suffix = it->second.substr(std::min(it->second.size(), decl->Name.size() + 2));
  }
  return MonomorphName(decl, recv, args, pool, suffix);
}

// A literal at offset 120 of file 3 gives `closure_3_120`, and with a key `closure_3_120@`
// followed by the key. The position separates literals; the key separates instances of one
// literal.
std::string ClosureEmitName(const ast::ArrowExpr* literal, std::string_view key) {
  std::string name = fmt::format("closure_{}_{}", fileOf(literal), literal->Span.Start);
  if (!key.empty()) name += "@" + std::string(key);
  return name;
}

// An empty key means the closure needs no name per instance: there is no pool, the selector is no
// tuple, or the tuple has no elements.
std::string ClosureInstanceKey(Index selector, const intern::Pool* pool) {
  if (pool == nullptr || selector == 0 || selector > pool->Len()) return "";
  auto* t = pool->GetIf<intern::TupleType>(selector);
  if (t == nullptr || pool->SeqGet(t->Elems).empty()) return "";
  uint64_t h = kStart;
  for (Index e : pool->SeqGet(t->Elems)) h = mix(h, ContentHash(*pool, e));
  return fmt::format("{:016x}", h);
}

// The `$fnval_` part keeps the adapter's name apart from that of the function it wraps, as both
// are emitted from one declaration.
std::string AdapterEmitName(const ast::ValueDecl* decl) {
  return fmt::format("{}$fnval_{}_{}", decl->Name, fileOf(decl), decl->Span.Start);
}

// Nested functions in different scopes may share a written name, so file number and offset are
// part of the emitted one: `step` at offset 40 of file 2 gives `step$nested_2_40`.
std::string NestedEmitName(const ast::ValueDecl* decl) {
  return fmt::format("{}$nested_{}_{}", decl->Name, fileOf(decl), decl->Span.Start);
}

namespace {

std::string returnTypeSuffix(const ast::Node* type) {
  if (type == nullptr) return "";
  if (auto* id = ast::As<ast::Ident>(type)) return id->Name;
  if (auto* o = ast::As<ast::OptionalType>(type)) return "opt_" + simpleName(o->Element);
  if (auto* e = ast::As<ast::ErrorUnionType>(type)) return "eu_" + simpleName(e->ErrorSet);
  if (auto* call = ast::As<ast::CallExpr>(type)) {
    auto* callee = ast::As<ast::Ident>(call->Callee);
    if (callee == nullptr) return "";
    std::string out = callee->Name;
    // `Map(K, V)` gives `Map_K_V`. Arguments that are not plain names are left out, so this text
    // alone need not be unique; Build numbers the repeats.
    for (const ast::Expr* arg : call->Args) {
      if (auto* id = ast::As<ast::Ident>(arg)) out += "_" + id->Name;
    }
    return out;
  }
  return "";
}

}  // namespace

// Parameters `i32` and `*Point` with return type `bool` give `i32_Point__r_bool`. A parameter type
// without a simple name is written "_", and a function with neither parameters nor a nameable
// return type gives "0".
std::string FreeFnSignatureSuffix(const ast::ValueDecl* decl) {
  const ast::ArrowExpr* arrow = literalOf(decl);
  if (arrow == nullptr) return "0";
  std::string out;
  for (size_t i = 0; i < arrow->Params.size(); i++) {
    if (i > 0) out += "_";
    std::string name = simpleName(arrow->Params[i]->Type);
    out += name.empty() ? "_" : name;
  }
  if (std::string r = returnTypeSuffix(arrow->Return); !r.empty()) out += "__r_" + r;
  return out.empty() ? "0" : out;
}

namespace {

// True when the instance's result is itself a type. Build gives such an instance no function
// entry.
bool returnsType(const intern::Pool& pool, const transform::MonomorphInstance* inst) {
  if (inst == nullptr || inst->Return == 0 || inst->Return > pool.Len()) return false;
  auto* p = pool.GetIf<intern::PrimitiveType>(inst->Return);
  return p != nullptr && p->Kind == intern::PrimKind::Type;
}

// Adds entries under unique names. Two different functions that compute
// one name would lose one of them silently, so that stops the program.
struct Adder {
  RuntimeModule& module;
  // Maps each name to the address that stands for its function. The address is only compared, not
  // read through.
  absl::flat_hash_map<std::string, const void*> used;

  void add(Func f, const void* identity) {
    if (f.EmitName.empty()) return;
    auto [it, fresh] = used.emplace(f.EmitName, identity);
    if (!fresh) {
      // The same identity again is a repeat, and the first entry stays. Another identity under the
      // same name ends the program.
      if (it->second != identity) {
        support::Fatal("module", "two functions share the emitted name " + f.EmitName);
      }
      return;
    }
    module.Funcs.push_back(std::move(f));
  }
};

}  // namespace

std::string RuntimeModule::GlobalName(const ast::ValueDecl* decl) const {
  // Every top-level value counts, not only those with a slot: each back end
  // decides for itself which values get one, and a name must not meet
  // another whatever they decide.
  auto it = GlobalNameCounts.find(decl->Name);
  // A name declared once stays as written. With `limit` declared in files 3 and 7, the two become
  // `limit$3` and `limit$7`.
  if (it == GlobalNameCounts.end() || it->second < 2) return decl->Name;
  return decl->Name + "$" + std::to_string(fileOf(decl));
}

// The order of phases matters: Overloads must be complete before the first NameOf call. Tables
// walked in an order of their own are sorted first, so the order of entries depends on names and
// node ids. A null context gives an empty module.
RuntimeModule Build(transform::Context* ctx) {
  RuntimeModule m;
  if (ctx == nullptr) return m;
  intern::Pool& pool = ctx->Pool;
  Index emptySeq = pool.SeqIntern({});

  // The tables below hold at most one entry per top-level declaration: they
  // are sized for them up front instead of growing step by step.
  size_t decls = 0;
  for (const ast::File* file : ctx->Files) decls += file->Decls.size();
  absl::flat_hash_set<const ast::ValueDecl*> topLevel;
  topLevel.reserve(decls);
  // Same-named functions, in the order their first member is declared; the
  // map names each group's place in that list.
  absl::flat_hash_map<std::string, size_t> groupIndex;
  groupIndex.reserve(decls);
  std::vector<std::vector<const ast::ValueDecl*>> groups;
  groups.reserve(decls);
  for (const ast::File* file : ctx->Files) {
    for (const ast::Decl* d : file->Decls) {
      auto* decl = ast::As<ast::ValueDecl>(d);
      if (decl == nullptr) continue;
      topLevel.insert(decl);
      if (decl->Kind == ast::DeclKind::DeclCon || decl->Kind == ast::DeclKind::DeclMut) {
        m.GlobalNameCounts[decl->Name]++;
      }
      if (!isFunctionDecl(decl)) continue;
      std::string key = decl->Name;
      const ast::ArrowExpr* arrow = literalOf(decl);
      if (arrow->Receiver != nullptr) {
        // The type name is part of the key, so `Point.len` and `Line.len` are not overloads of
        // each other. A receiver without a simple name leaves the bare function name as key.
        if (std::string t = simpleName(arrow->Receiver->Type); !t.empty()) key = t + "." + key;
      }
      auto [at, fresh] = groupIndex.try_emplace(std::move(key), groups.size());
      if (fresh) groups.emplace_back();
      groups[at->second].push_back(decl);
    }
  }
  for (const auto& group : groups) {
    // A function alone under its key gets no Overloads entry, and so a non-generic one keeps its
    // written name.
    if (group.size() < 2) continue;
    // The suffix names the written types by their last names only, so two
    // overloads may share one (`i32` and `*i32`): a later one is numbered.
    absl::flat_hash_map<std::string, int> suffixes;
    for (const ast::ValueDecl* decl : group) {
      std::string suffix = FreeFnSignatureSuffix(decl);
      // The counter is read before it is raised: the first `i32` stays as it is, the second
      // becomes `i32$1`, the third `i32$2`. The numbers follow declaration order, so reordering
      // overloads that share a suffix changes their names.
      if (int n = suffixes[suffix]++; n > 0) suffix += "$" + std::to_string(n);
      m.Overloads[decl] = decl->Name + "__" + suffix;
    }
  }

  Adder adder{m, {}};
  adder.used.reserve(decls);
  m.Funcs.reserve(decls);
  // Answers false when there is no reachability set at all, so a caller that wants to keep
  // functions in that case must test for the set itself, as the next loop does.
  auto reachable = [&](const ast::ValueDecl* decl) {
    return ctx->ReachableFns && ctx->ReachableFns->contains(const_cast<ast::ValueDecl*>(decl));
  };

  // Top-level functions; generic ones as their instances, by name.
  for (const ast::File* file : ctx->Files) {
    for (ast::Decl* d : file->Decls) {
      auto* decl = ast::As<ast::ValueDecl>(d);
      if (!isFunctionDecl(decl)) continue;
      auto* arrow = ast::As<ast::ArrowExpr>(decl->Value);
      if (isGeneric(arrow)) {
        std::vector<Func> instances;
        for (const auto& [key, inst] : ctx->Monomorphs) {
          if (key.Decl != decl || returnsType(pool, inst)) continue;
          instances.push_back({decl, arrow, m.NameOf(decl, key.Recv, key.Args, &pool), inst,
                               nullptr, nullptr});
        }
        // Sorting by name makes the order independent of how Monomorphs is walked.
        std::sort(instances.begin(), instances.end(),
                  [](const Func& a, const Func& b) { return a.EmitName < b.EmitName; });
        // Instances that differ only in whether the receiver is reached
        // through a pointer get one name: the method takes its receiver in
        // the one form its declaration asks for, so they are one function.
        for (Func& f : instances) {
          // The declaration is the identity, so instances of one declaration with equal names
          // collapse into one entry, while equal names from two declarations stop the program.
          const void* identity = f.Decl;
          adder.add(std::move(f), identity);
        }
        continue;
      }
      if (ctx->ReachableFns && !reachable(decl)) continue;
      // An overload takes the hashed name, with no receiver and an empty argument list, just as a
      // call to it would ask for.
      std::string name =
          m.Overloads.contains(decl) ? m.NameOf(decl, 0, emptySeq, &pool) : decl->Name;
      adder.add({decl, arrow, name, nullptr, nullptr, nullptr}, decl);
    }
  }

  // Nested functions that are no closures, by node identity.
  if (ctx->ReachableFns) {
    std::vector<ast::ValueDecl*> nested;
    for (ast::ValueDecl* decl : *ctx->ReachableFns) {
      if (topLevel.contains(decl) || !isFunctionDecl(decl)) continue;
      auto* arrow = ast::As<ast::ArrowExpr>(decl->Value);
      if (isGeneric(arrow) || ctx->Closures.contains(arrow)) continue;
      nested.push_back(decl);
    }
    std::sort(nested.begin(), nested.end(),
              [](auto* a, auto* b) { return a->NodeID() < b->NodeID(); });
    for (ast::ValueDecl* decl : nested) {
      adder.add({decl, ast::As<ast::ArrowExpr>(decl->Value), NestedEmitName(decl), nullptr,
                 nullptr, nullptr},
                decl);
    }
  }

  // Closures of non-generic owners, by node identity.
  std::vector<std::pair<ast::ArrowExpr*, transform::ClosureInfo*>> closures;
  for (const auto& [arrow, info] : ctx->Closures) {
    // A closure without a recorded owner is kept, and so is one owned by a value that is no
    // function. One inside a CallDecl is dropped, as is one whose owning function is unreachable
    // or generic; those of generic owners are collected from the instances below.
    if (info != nullptr && info->Owner != nullptr) {
      if (ast::Is<ast::CallDecl>(info->Owner)) continue;
      auto* owner = ast::As<ast::ValueDecl>(info->Owner);
      if (isFunctionDecl(owner)) {
        if (!reachable(owner)) continue;
        if (isGeneric(literalOf(owner))) continue;
      }
    }
    closures.push_back({arrow, info});
  }
  std::sort(closures.begin(), closures.end(),
            [](const auto& a, const auto& b) { return a.first->NodeID() < b.first->NodeID(); });
  for (const auto& [arrow, info] : closures) {
    // The key is empty because these closures exist once, not once per instance.
    adder.add({nullptr, arrow, ClosureEmitName(arrow, ""), nullptr, info, nullptr}, arrow);
  }

  // Closures of generic instances, per instance.
  absl::flat_hash_set<const transform::MonomorphInstance*> defaultOwners;
  for (const auto& [type, inst] : ctx->FieldDefaultOwner) defaultOwners.insert(inst);
  struct InstClosure {
    std::string emit, owner;
    ast::ArrowExpr* arrow;
    transform::MonomorphInstance* inst;
    transform::ClosureInfo* info;
  };
  std::vector<InstClosure> instClosures;
  for (const auto& [key, inst] : ctx->Monomorphs) {
    if (inst == nullptr || inst->Closures.empty()) continue;
    // An instance that returns a type normally adds nothing, but its closures are still taken when
    // FieldDefaultOwner names it.
    if (returnsType(pool, inst) && !defaultOwners.contains(inst)) continue;
    for (const auto& [arrow, info] : inst->Closures) {
      // Without a witness the key stays empty, so the closure has the same name in each instance
      // and ends up as one shared entry.
      std::string instanceKey;
      if (auto it = inst->Overlays.Witnesses.find(arrow->NodeID());
          it != inst->Overlays.Witnesses.end() && it->second != nullptr) {
        instanceKey = ClosureInstanceKey(it->second->Selector, &pool);
      }
      instClosures.push_back({ClosureEmitName(arrow, instanceKey),
                              m.NameOf(inst->Decl, inst->Recv, inst->Args, &pool), arrow, inst,
                              info});
    }
  }
  std::sort(instClosures.begin(), instClosures.end(), [](const auto& a, const auto& b) {
    // The owner's name breaks ties. When several instances share one closure name, the first in
    // this order supplies the instance and info that are kept.
    return a.emit != b.emit ? a.emit < b.emit : a.owner < b.owner;
  });
  for (const InstClosure& c : instClosures) {
    // One closure of one instance may be recorded twice; only a second
    // closure under the same name is a clash.
    adder.add({nullptr, c.arrow, c.emit, c.inst, c.info, nullptr}, c.arrow);
  }

  // C functions with a body, as fresh literals.
  for (ast::CFnDecl* c : ctx->CFnDecls) {
    // A C declaration without a body defines nothing here and gets no entry.
    if (c == nullptr || c->Body == nullptr) continue;
    // The literal is made in the module's own store, and the entry added below points to it. It
    // takes the declaration's parameters, return type and body, so later steps can treat it like
    // any other function.
    auto* arrow = m.Literals->New<ast::ArrowExpr>();
    arrow->Span = c->Span;
    arrow->Params = c->Params;
    arrow->Return = c->Return;
    arrow->Body = c->Body;
    // The C name is used unchanged. A function already added under that name has another identity,
    // so the clash stops the program.
    adder.add({nullptr, arrow, c->Name, nullptr, nullptr, nullptr}, c);
  }

  // Function-value adapters, by name.
  std::vector<ast::ValueDecl*> adapters(ctx->FnValueDecls.begin(), ctx->FnValueDecls.end());
  std::sort(adapters.begin(), adapters.end(), [](auto* a, auto* b) {
    // Names may repeat across files, so the node id settles the order between equal ones.
    return a->Name != b->Name ? a->Name < b->Name : a->NodeID() < b->NodeID();
  });
  for (ast::ValueDecl* decl : adapters) {
    auto* arrow = ast::As<ast::ArrowExpr>(decl->Value);
    if (arrow == nullptr) continue;
    // The address of the name serves as identity here, since the declaration's own address already
    // stands for the function itself.
    adder.add({decl, arrow, AdapterEmitName(decl), nullptr, nullptr, decl}, &decl->Name);
  }
  return m;
}

}  // namespace ryn::transform::module
