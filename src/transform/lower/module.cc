// The module record lowering hands to the code generators: everything a back
// end needs of the syntax tree and the solver's tables, read here once so
// that no back end reads them.
#include "transform/lower/module.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include "absl/container/flat_hash_map.h"
#include "transform/lir/each_node.h"
#include "transform/module/module.h"
#include "transform/context.h"
#include "transform/helpers.h"
#include "transform/intern/bits.h"
#include "transform/intern/format.h"
#include "transform/lir/lir.h"
#include "transform/lir/module.h"
#include "transform/solver/walk_order.h"
#include "visitor/preorder.h"
#include "visitor/visitor.h"

namespace ryn::transform::lower {

namespace {

namespace module = transform::module;

// Writes the place of every numbered node into the dense list of its file
// identity.
class PlaceRecorder {
 public:
  explicit PlaceRecorder(absl::flat_hash_map<uint64_t, lir::NodePlaces>& places) : places_(places) {}

  // The nodes numbered under this file identity belong to file `index`.
  void claim(uint64_t file, int32_t index) {
    last_ = &places_[file];
    lastFile_ = file;
    last_->File = index;
    claimed_ = last_;
  }
  // A walk of `count` nodes of the claimed file starts. The file's nodes
  // are numbered about as many as its walk lists: its list of places is
  // made that long at once rather than grown by doubling, which would clear
  // and copy it several times over.
  void expect(uint32_t count) {
    if (claimed_ != nullptr && claimed_->Ranges.size() <= count) claimed_->Ranges.resize(size_t{count} + 1);
  }
  void done() { claimed_ = nullptr; }

  struct Cursor {
    lir::NodePlaces* list;
    uint64_t file;
  };
  Cursor start() const { return {last_, lastFile_}; }
  void stop(const Cursor& at) {
    last_ = at.list;
    lastFile_ = at.file;
  }

  [[gnu::always_inline]] void record(const ast::Node* node, Cursor& at) {
    lir::NodeID id = node->NodeID();
    token::Span span = node->NodeSpan();
    if (id == 0 || span.Start < 0 || span.End < span.Start || span.End > int64_t{UINT32_MAX}) return;
    uint64_t file = id >> lir::kNodeNumberBits;
    if (at.list == nullptr || file != at.file) {
      at.list = &places_[file];
      at.file = file;
    }
    size_t n = id & ((uint64_t{1} << lir::kNodeNumberBits) - 1);
    auto& ranges = at.list->Ranges;
    if (n >= ranges.size()) ranges.resize(std::max(n + 1, ranges.size() * 2));
    ranges[n] = {static_cast<uint32_t>(span.Start), static_cast<uint32_t>(span.End)};
  }

 private:
  absl::flat_hash_map<uint64_t, lir::NodePlaces>& places_;
  // The list last written, so that a run of nodes of one file costs no
  // lookup; refreshed after every insertion, which may move the lists.
  lir::NodePlaces* last_ = nullptr;
  uint64_t lastFile_ = 0;
  // The list of the file about to be walked, when it has an identity.
  lir::NodePlaces* claimed_ = nullptr;
};

// Records the file of every function literal and of every C function's
// body (its literal is made afresh, outside every file), and hands every
// node to a recorder of places.
// The walk reads the file's walk order as one list (through EachNode), with
// no call per node into a visitor.
template <class Recorder, bool kArrows>
class ArrowFiles {
 public:
  explicit ArrowFiles(Recorder& recorder) : recorder_(recorder) {}

  absl::flat_hash_map<const ast::ArrowExpr*, int32_t> files;
  absl::flat_hash_map<const ast::Node*, int32_t> cBodies;
  int32_t current = -1;

  void walk(ast::File* file, const visitor::Preorder* order) {
    // A file listed whole from the start of its order is read straight from
    // the list: one tight loop over every node of the program, where a call
    // per node and the members reread after each store cost more than the
    // recording does.
    if (order != nullptr && order->size() > 0 && order->Find(file) == 0) {
      uint32_t to = order->end(0);
      recorder_.expect(to);
      recorder_.done();
      auto at = recorder_.start();
      for (uint32_t i = 0; i < to; i++) visit(order->node(i), at);
      recorder_.stop(at);
      return;
    }
    visitor::EachNode(file, order, [this](ast::Node* node) {
      auto at = recorder_.start();
      visit(node, at);
      recorder_.stop(at);
      return true;
    });
    recorder_.done();
  }

 private:
  Recorder& recorder_;

  [[gnu::always_inline]] void visit(ast::Node* node, typename Recorder::Cursor& at) {
    if constexpr (kArrows) {
      switch (node->kind()) {
        case ast::ArrowExpr::kKind:
          files.emplace(ast::Cast<ast::ArrowExpr>(node), current);
          break;
        case ast::CFnDecl::kKind:
          if (auto* c = ast::Cast<ast::CFnDecl>(node); c->Body != nullptr) cBodies.emplace(c->Body, current);
          break;
        default:
          break;
      }
    }
    recorder_.record(node, at);
  }
};

Index typeOf(const Context& ctx, const ast::Node* node) {
  auto it = ctx.NodeType.find(node->NodeID());
  return it == ctx.NodeType.end() ? 0 : it->second;
}

// The type of a top-level value: the solved type of its annotation (or the
// type its name stands for), else of its initializer.
Index globalType(const Context& ctx, const ast::ValueDecl* decl) {
  if (decl->Type != nullptr) {
    if (Index t = typeOf(ctx, decl->Type); t != 0) {
      auto* p = ctx.Pool.GetIf<intern::PrimitiveType>(t);
      if (p == nullptr || p->Kind != intern::PrimKind::Type) return t;
    }
    if (auto* id = ast::As<ast::Ident>(decl->Type)) {
      if (Symbol* sym = ctx.Symbols.Of.Get(id); sym != nullptr && sym->Value != 0) return sym->Value;
    }
  }
  return decl->Value != nullptr ? typeOf(ctx, decl->Value) : 0;
}

// The comment the text form puts above a function: its signature name, after
// "path@line:column " of its literal when that lies in a project file.
std::string fnSrcComment(const module::Func& f, int32_t file, const lir::Module& m) {
  std::string name = f.AdapterFor != nullptr ? (f.Decl != nullptr && !f.Decl->Name.empty() ? f.Decl->Name : f.EmitName)
                                             : module::FuncDisplayName(f);
  if (f.Arrow == nullptr || file < 0) return name;
  const lir::SourceFile& source = m.Files[static_cast<size_t>(file)];
  if (source.Path.empty() || source.Text.empty()) return name;
  token::LineColumn at = source.Lines.Position(f.Arrow->Span.Start);
  // "path@line:column name", put together by hand: one per function of the
  // program, where formatting costs more than the rest of the line.
  std::string line = std::to_string(at.Line), column = std::to_string(at.Column);
  std::string out;
  out.reserve(source.Path.size() + line.size() + column.size() + name.size() + 3);
  out.append(source.Path).append(1, '@').append(line).append(1, ':').append(column).append(1, ' ').append(name);
  return out;
}

bool isStruct(const intern::Pool& pool, Index type) {
  return type != 0 && type <= pool.Len() && pool.GetIf<intern::StructType>(type) != nullptr;
}

// The initializer `expr` of a value of `type` in the shape a back end lays
// out: its known value where the solver found one, and the written form.
lir::Constant constantOf(const Context& ctx, const ast::Expr* expr, Index type) {
  lir::Constant c;
  if (expr == nullptr) return c;
  if (auto known = ctx.KnownValues.find(const_cast<ast::Expr*>(expr)); known != ctx.KnownValues.end()) {
    c.Known = known->second;
  }
  c.Kind = lir::Constant::Form::Unknown;
  if (auto* lit = ast::As<ast::IntLit>(expr)) {
    // An integer written where a float is expected is that number as a float.
    if (auto bits = intern::IntPattern(ctx.Pool, intern::IntValue{type, lit->Value}, type)) {
      c.Kind = lir::Constant::Form::Scalar;
      c.Bits = intern::IsFloatPrim(ctx.Pool, type)
                   ? intern::FloatBitsOf(ctx.Pool, static_cast<double>(static_cast<int64_t>(*bits)), type)
                   : *bits;
    }
  } else if (auto* lit = ast::As<ast::FloatLit>(expr)) {
    if (auto bits = intern::FloatBits(ctx.Pool, intern::FloatValue{type, lit->Value}, type);
        bits && intern::IsFloatPrim(ctx.Pool, type)) {
      c.Kind = lir::Constant::Form::Scalar;
      c.Bits = *bits;
    }
  } else if (auto* neg = ast::As<ast::UnaryExpr>(expr);
             neg != nullptr && neg->Op == token::Kind::Minus && ast::As<ast::FloatLit>(neg->Operand) != nullptr &&
             intern::IsFloatPrim(ctx.Pool, type)) {
    // A negated float literal, which the solver leaves unfolded: the
    // literal's bits with the sign flipped.
    c = constantOf(ctx, neg->Operand, type);
    if (c.Kind == lir::Constant::Form::Scalar) {
      c.Bits ^= intern::FloatBitsOf(ctx.Pool, -0.0, type);
    } else {
      c.Kind = lir::Constant::Form::Unknown;
    }
    c.Known = 0;
  } else if (auto* lit = ast::As<ast::BoolLit>(expr)) {
    c.Kind = lir::Constant::Form::Bool;
    c.Flag = lit->Value;
  } else if (auto* arrow = ast::As<ast::ArrowExpr>(expr)) {
    // A function value without captures is its code's table position and
    // an empty environment; one with captures has no value before run time.
    const ClosureInfo* info = ctx.Closure(const_cast<ast::ArrowExpr*>(arrow));
    if (info == nullptr || info->Captures.empty()) {
      c.Kind = lir::Constant::Form::Function;
      c.Text = module::ClosureEmitName(arrow, "");
    }
  } else if (auto* lit = ast::As<ast::StructLit>(expr)) {
    // The fields the literal names, and the declared defaults of the others.
    if (isStruct(ctx.Pool, type)) {
      const auto& s = *ctx.Pool.GetIf<intern::StructType>(type);
      const FieldExprs* defaults = nullptr;
      if (auto it = ctx.StructLitDefaults.find(const_cast<ast::StructLit*>(lit)); it != ctx.StructLitDefaults.end()) {
        defaults = &it->second;
      }
      c.Kind = lir::Constant::Form::Struct;
      for (const intern::FieldEntry& field : s.Fields) {
        const ast::Expr* given = nullptr;
        for (const ast::StructLitField& f : lit->Fields) {
          if (f.Name == field.Name) given = f.Value;
        }
        if (given == nullptr && defaults != nullptr) {
          if (auto it = defaults->find(field.Name); it != defaults->end()) given = it->second;
        }
        c.Elems.push_back(constantOf(ctx, given, field.Type));
      }
    }
  } else if (auto* lit = ast::As<ast::ArrayLit>(expr)) {
    auto* a = type != 0 && type <= ctx.Pool.Len() ? ctx.Pool.GetIf<intern::ArrayType>(type) : nullptr;
    if (a != nullptr) {
      c.Kind = lir::Constant::Form::Array;
      for (const ast::Expr* elem : lit->Elems) c.Elems.push_back(constantOf(ctx, elem, a->Elem));
    }
  }
  return c;
}

// The code a function-value global's initializer names: the adapter of a
// function named by it, or the function of a literal.
std::string codeSymbol(const Context& ctx, const ast::ValueDecl* decl) {
  if (auto* id = ast::As<ast::Ident>(decl->Value)) {
    Symbol* sym = ctx.Symbols.Of.Get(id);
    auto* target = sym != nullptr ? ast::As<ast::ValueDecl>(sym->Decl) : nullptr;
    if (target != nullptr && ctx.FnValueDecls.contains(target)) return module::AdapterEmitName(target);
  }
  if (auto* arrow = ast::As<ast::ArrowExpr>(decl->Value)) {
    if (ctx.Closures.contains(arrow)) return module::ClosureEmitName(arrow, "");
  }
  return "";
}

// Whether every part of the value is known before the program runs.
bool encodable(const lir::Constant& c) {
  if (c.Known != 0) return true;
  if (c.Kind == lir::Constant::Form::Unknown) return false;
  return std::all_of(c.Elems.begin(), c.Elems.end(), encodable);
}

// An interface value whose initializer is the address of another top-level
// value is known before the program runs: {that value's slot, the method
// table of its witness}. Records the pieces for the slot encoder.
void interfaceAddrInit(const Context& ctx, const module::RuntimeModule& rm, const ast::ValueDecl* decl,
                       lir::Global& g) {
  auto* addr = ast::As<ast::UnaryExpr>(decl->Value);
  if (addr == nullptr || addr->Op != token::Kind::Amp || g.Type == 0 ||
      ctx.Pool.GetIf<intern::InterfaceType>(g.Type) == nullptr) {
    return;
  }
  auto* id = ast::As<ast::Ident>(addr->Operand);
  Symbol* sym = id != nullptr ? ctx.Symbols.Of.Get(id) : nullptr;
  if (sym == nullptr) return;
  ast::ValueDecl* target = nullptr;
  if (sym->Kind == SymbolKind::SymGlobal) {
    target = ast::As<ast::ValueDecl>(sym->Decl);
  } else if (sym->Kind == SymbolKind::SymImport) {
    if (auto* imp = ast::As<ast::ImportDecl>(sym->Decl)) target = ResolveImportedValueDecl(ctx, imp, sym->Name, 0);
  }
  if (target == nullptr ||
      (target->Kind != ast::DeclKind::DeclCon && target->Kind != ast::DeclKind::DeclMut)) {
    return;
  }
  auto w = ctx.Witnesses.find(decl->Value->NodeID());
  if (w == ctx.Witnesses.end() || w->second == nullptr || w->second->Kind != WitnessKind::WitnessMethod) return;
  std::vector<std::string> methods;
  for (const WitnessSlot& slot : w->second->Slots) {
    methods.push_back(rm.NameOf(slot.Decl, slot.Recv, slot.Args, &ctx.Pool));
    if (methods.back().empty()) return;
  }
  g.AddrOf = rm.GlobalName(target);
  g.Methods = std::move(methods);
  g.Targets = w->second->SlotTargets;
}

// The declaration a struct or enum type was made from.
const ast::ValueDecl* declOf(const intern::Pool& pool, Index type) {
  const intern::OriginKey* origin = nullptr;
  if (auto* s = pool.GetIf<intern::StructType>(type)) origin = &s->Origin;
  if (auto* e = pool.GetIf<intern::EnumType>(type)) origin = &e->Origin;
  if (origin == nullptr) return nullptr;
  if (origin->Mode == intern::OriginMode::Nominal) return origin->DeclSite;
  if (origin->Mode == intern::OriginMode::Instance) return origin->Callee;
  return nullptr;
}

// The name a receiver's type is written with, through one pointer: `T`,
// `*T` or `T(args)`.
std::string_view receiverTypeName(const ast::Node* type) {
  if (auto* p = ast::As<ast::PointerType>(type)) type = p->Element;
  if (auto* id = ast::As<ast::Ident>(type)) return id->Name;
  if (auto* call = ast::As<ast::CallExpr>(type)) {
    if (auto* id = ast::As<ast::Ident>(call->Callee)) return id->Name;
  }
  return {};
}

// The emitted name of the method `name` declared on the type, or "".
std::string methodOf(Context& ctx, const module::RuntimeModule& rm, Index type, std::string_view name) {
  const ast::ValueDecl* owner = declOf(ctx.Pool, type);
  if (owner == nullptr) return "";
  for (ast::File* file : ctx.Files) {
    for (ast::Decl* d : file->Decls) {
      auto* decl = ast::As<ast::ValueDecl>(d);
      auto* arrow = decl != nullptr && decl->Name == name ? ast::As<ast::ArrowExpr>(decl->Value) : nullptr;
      if (arrow == nullptr || arrow->Receiver == nullptr) continue;
      if (receiverTypeName(arrow->Receiver->Type) != owner->Name) continue;
      return rm.NameOf(decl, type, ctx.Pool.SeqIntern({}), &ctx.Pool);
    }
  }
  return "";
}

// C functions declared without a body, named after the first C include of
// the file that declares them; a file that includes "wasm" calls core
// operations of the machine, which are no imports.
void collectCImports(const Context& ctx, std::vector<lir::CImport>& out, std::vector<std::string>& cExports) {
  absl::flat_hash_map<const ast::CFnDecl*, ast::File*> fileOf;
  for (ast::File* file : ctx.Files) {
    for (ast::Decl* d : file->Decls) {
      if (auto* c = ast::As<ast::CFnDecl>(d)) fileOf.try_emplace(c, file);
    }
  }
  for (const ast::CFnDecl* c : ctx.CFnDecls) {
    if (c->Body != nullptr) {
      cExports.push_back(c->Name);  // lowered like any other function
      continue;
    }
    const std::vector<std::string>* includes = nullptr;
    if (auto f = fileOf.find(c); f != fileOf.end()) {
      if (auto it = ctx.FileIncludes.find(f->second); it != ctx.FileIncludes.end()) includes = &it->second;
    }
    if (includes != nullptr && std::find(includes->begin(), includes->end(), "wasm") != includes->end()) continue;
    lir::CImport imp;
    imp.Library = includes != nullptr && !includes->empty() ? includes->front() : "";
    imp.Name = c->Name;
    for (const ast::Param* p : c->Params) {
      imp.ParamNames.push_back(p->Name);
      imp.Params.push_back(p->Type != nullptr ? typeOf(ctx, p->Type) : 0);
    }
    Index ret = c->Return != nullptr ? typeOf(ctx, c->Return) : 0;
    imp.Result = ret != 0 && !intern::IsNoValue(ctx.Pool, ret) ? ret : 0;
    out.push_back(std::move(imp));
  }
}

}  // namespace

std::unique_ptr<lir::Module> BuildModule(Context& ctx, const module::RuntimeModule* functions,
                                         const std::vector<lir::Fn*>* lowered) {
  auto out = std::make_unique<lir::Module>();
  lir::Module& m = *out;
  m.Pool = &ctx.Pool;
  collectCImports(ctx, m.Imports, m.CExports);
  std::optional<module::RuntimeModule> built;
  if (functions == nullptr) {
    functions = &built.emplace(module::Build(&ctx));
    lowered = nullptr;
  }
  const module::RuntimeModule& rm = *functions;
  // Calls are the sites frame records name. The same walk sees whether a
  // lowered function panics or calls something that may.
  bool lirPanics = false;
  for (const auto& [name, fn] : *ctx.LIR) {
    if (fn == nullptr || fn->Body == nullptr) continue;
    lir::EachNode(fn->Body, [&](lir::Node* n) {
      switch (n->Kind) {
        case lir::NodeKind::Call:
          lirPanics = lirPanics || n->As<lir::Call>()->CanPanic;
          break;
        case lir::NodeKind::CallIndirect:
          lirPanics = lirPanics || n->As<lir::CallIndirect>()->CanPanic;
          break;
        case lir::NodeKind::Panic:
          lirPanics = true;
          return;
        case lir::NodeKind::BinOp: {
          // An integer division panics on a zero divisor, whatever the
          // checker found of the operands (a divisor from a computed call).
          const auto* b = n->As<lir::BinOp>();
          if (b->Op != lir::OpKind::Div && b->Op != lir::OpKind::Rem) return;
          const auto* p = ctx.Pool.GetIf<intern::PrimitiveType>(b->Type());
          if (p == nullptr || !intern::IsFloatKind(p->Kind)) lirPanics = true;
          return;
        }
        case lir::NodeKind::MakeStruct:
          // A value boxed into an interface calls the heap allocator.
          if (n->Type() == 0 || ctx.Pool.GetIf<intern::InterfaceType>(n->Type()) == nullptr) return;
          break;
        default:
          return;
      }
      if (n->Src() != 0) m.Spans.emplace(n->Src(), token::Span{});
    });
  }
  // One walk of every file records the place of each node into the
  // module's own table (so a module that outlives its context still answers
  // PlaceOf) and the file of each function literal; the ranges of the call
  // sites are read back from that table.
  PlaceRecorder recorder(m.Places);
  ArrowFiles<PlaceRecorder, true> arrows(recorder);
  absl::flat_hash_map<const ast::File*, int32_t> fileIndex;
  for (ast::File* file : ctx.Files) {
    arrows.current = static_cast<int32_t>(m.Files.size());
    fileIndex.emplace(file, arrows.current);
    if (auto id = ctx.FileIDs.find(file); id != ctx.FileIDs.end()) recorder.claim(id->second, arrows.current);
    arrows.walk(file, solver::WalkOrderOf(ctx, file));
    lir::SourceFile& source = m.Files.emplace_back();
    if (auto path = ctx.FilePaths.find(file); path != ctx.FilePaths.end()) source.Path = path->second;
    if (!ctx.FilePackage.contains(file)) {
      if (auto text = ctx.Sources.find(file); text != ctx.Sources.end()) {
        source.Text = text->second;
        source.Lines = token::NewLineMap(source.Text);
      }
    }
  }
  for (auto& [id, span] : m.Spans) span = m.PlaceOf(id).Span;
  auto lirOf = [&](const std::string& name) -> const lir::Fn* {
    auto it = ctx.LIR->find(name);
    return it == ctx.LIR->end() ? nullptr : it->second;
  };
  // The plain function each declaration emits, which its adapter calls;
  // made at the first adapter, as most programs have none.
  std::optional<absl::flat_hash_map<const ast::ValueDecl*, std::string>> plainName;
  auto plainNames = [&]() -> const absl::flat_hash_map<const ast::ValueDecl*, std::string>& {
    if (plainName) return *plainName;
    plainName.emplace().reserve(rm.Funcs.size());
    for (const module::Func& f : rm.Funcs) {
      if (f.Decl != nullptr && f.AdapterFor == nullptr && f.Instance == nullptr && f.Closure == nullptr) {
        plainName->emplace(f.Decl, f.EmitName);
      }
    }
    return *plainName;
  };
  m.Functions.reserve(rm.Funcs.size());
  for (size_t i = 0; i < rm.Funcs.size(); i++) {
    const module::Func& f = rm.Funcs[i];
    lir::Function fn;
    fn.Name = f.EmitName;
    fn.Kind = f.Closure != nullptr ? lir::FunctionKind::Closure : lir::FunctionKind::Plain;
    fn.Span = f.Arrow ? f.Arrow->Span : token::Span{};
    fn.Inline = f.Decl != nullptr && ctx.InlineNames.contains(f.Decl->Name);
    if (auto it = arrows.files.find(f.Arrow); it != arrows.files.end()) {
      fn.File = it->second;
    } else if (f.Arrow != nullptr) {
      if (auto body = arrows.cBodies.find(f.Arrow->Body); body != arrows.cBodies.end()) fn.File = body->second;
    }
    fn.Comment = fnSrcComment(f, fn.File, m);
    if (f.AdapterFor != nullptr) {
      // Adapters have no LIR: the back end builds them.
      fn.Kind = lir::FunctionKind::Adapter;
      // Only a function value the pool holds can be a known value to encode.
      if (Index value = ctx.Pool.Lookup(intern::FnValue{f.AdapterFor}); value != 0) {
        m.Adapters.emplace(value, f.EmitName);
      }
      const auto& plain = plainNames();
      auto wrapped = plain.find(f.AdapterFor);
      fn.Wraps = wrapped != plain.end() ? wrapped->second : f.AdapterFor->Name;
    } else {
      fn.Body = lowered != nullptr ? (*lowered)[i] : lirOf(f.EmitName);
    }
    m.Functions.push_back(std::move(fn));
  }
  // Every top-level value may have a slot; the generator makes the ones
  // that lowering reads or writes.
  for (ast::File* file : ctx.Files) {
    for (ast::Decl* d : file->Decls) {
      auto* decl = ast::As<ast::ValueDecl>(d);
      if (decl == nullptr || (decl->Kind != ast::DeclKind::DeclCon && decl->Kind != ast::DeclKind::DeclMut)) {
        continue;
      }
      lir::Global g;
      g.Name = rm.GlobalName(decl);
      g.Type = globalType(ctx, decl);
      g.Span = decl->Value ? decl->Value->NodeSpan() : decl->NameSpan;
      g.File = fileIndex[file];
      if (auto it = ctx.KnownValues.find(decl->Value); decl->Value && it != ctx.KnownValues.end()) {
        g.Value = it->second;
      }
      g.Init = constantOf(ctx, decl->Value, g.Type);
      interfaceAddrInit(ctx, rm, decl, g);
      g.Encodable = g.Value != 0 || !g.AddrOf.empty() || encodable(g.Init);
      g.Mutable = decl->Kind == ast::DeclKind::DeclMut;
      g.AddressTaken = ctx.AddressTaken.contains(decl);
      g.CodeSymbol = codeSymbol(ctx, decl);
      m.Globals.push_back(std::move(g));
    }
  }
  // The receiver thunks of the functions, in name order after them. The
  // functions are indexed by name at the first thunk: most programs have
  // none.
  const size_t functionCount = m.Functions.size();
  std::optional<absl::flat_hash_map<std::string, size_t>> byName;
  for (const auto& [name, thunk] : *ctx.LIR) {
    if (thunk == nullptr || thunk->ThunkOf.empty()) continue;
    if (!byName) {
      byName.emplace().reserve(functionCount);
      for (size_t i = 0; i < functionCount; i++) (*byName)[m.Functions[i].Name] = i;
    }
    auto base = byName->find(thunk->ThunkOf);
    if (base == byName->end()) continue;
    lir::Function fn = m.Functions[base->second];
    fn.Name = name;
    fn.Kind = lir::FunctionKind::InterfaceThunk;
    fn.Body = thunk;
    m.Functions.push_back(std::move(fn));
  }
  for (size_t i = 0; i < m.Functions.size(); i++) m.Functions[i].Id = static_cast<uint32_t>(i);
  // The method tables, by sorted witness key.
  std::vector<std::pair<WitnessKey, const Witness*>> witnesses;
  for (const auto& [key, w] : ctx.WitnessTables) {
    if (w != nullptr && w->Kind == WitnessKind::WitnessMethod) witnesses.emplace_back(key, w);
  }
  std::sort(witnesses.begin(), witnesses.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [key, w] : witnesses) {
    lir::MethodTable v;
    v.Selector = intern::Format(ctx.Pool, w->Selector);
    v.Subject = intern::Format(ctx.Pool, w->Subject);
    v.Note = "vtable: " + v.Subject + " as " + v.Selector;
    for (const WitnessSlot& slot : w->Slots) {
      v.Methods.push_back(rm.NameOf(slot.Decl, slot.Recv, slot.Args, &ctx.Pool));
      v.DeclNames.push_back(slot.Decl != nullptr ? slot.Decl->Name : "");
    }
    v.Targets = w->SlotTargets;
    m.MethodTables.push_back(std::move(v));
  }
  // Error codes report through the message table, other error types
  // through their methods.
  if (const lir::Fn* main = lirOf("main"); main != nullptr && main->Result != 0) {
    m.ErrorType = FailurePayload(&ctx, main->Result);
  }
  if (m.ErrorType != 0) {
    std::vector<Index> types = {m.ErrorType};
    if (auto* u = ctx.Pool.GetIf<intern::UnionType>(m.ErrorType)) {
      auto members = ctx.Pool.SeqGet(u->Members);
      types.assign(members.begin(), members.end());
    }
    for (Index t : types) {
      if (t == 0) continue;
      if (!IsErrorish(ctx, t)) {
        lir::ErrorReport report;
        report.ErrMsg = methodOf(ctx, rm, t, "@errmsg");
        report.ErrStack = methodOf(ctx, rm, t, "@errstack");
        if (!report.ErrMsg.empty() || !report.ErrStack.empty()) m.ErrorReports[t] = std::move(report);
        continue;
      }
      lir::ErrorReport report;
      report.IsCode = true;
      if (!IsOpenError(ctx, t)) report.Base = ErrorBase(ctx, t).value_or(0);
      m.ErrorReports[t] = report;
    }
    m.ErrorMessages = ctx.ErrorTable().Messages;
  }
  bool canPanic = ctx.CanPanic && !ctx.CanPanic->empty();
  m.UsesPanics = canPanic || lirPanics;
  m.UsesFrames = (ctx.ReadsFrame && !ctx.ReadsFrame->empty()) || m.UsesPanics;
  if (ctx.FnValueSizes) {
    // In index order, so a check of them names the same type on every run.
    m.FnValueSizes.assign(ctx.FnValueSizes->begin(), ctx.FnValueSizes->end());
    std::sort(m.FnValueSizes.begin(), m.FnValueSizes.end());
  }
  m.SizedBy = ctx.Sizer.get();
  return out;
}

}  // namespace ryn::transform::lower
