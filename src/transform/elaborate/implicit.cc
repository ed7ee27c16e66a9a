// Implicit parameters and arguments: a function may use a type name in its
// signature without declaring it, and a method on an applied generic type may
// use the type's arguments as names. Before names are resolved these names
// become known parameters, and the file's own calls get one `_` argument per
// implicit parameter for the solver to infer.
//
//   fn first(x: T) T { ... }   becomes   fn first(known T: type, x: T) T
//   first(item)                becomes   first(_, item)

#include <algorithm>

#include "transform/context.h"
#include "transform/elaborate/elaborator.h"
#include "visitor/visitor.h"

namespace ryn::transform::elaborate {

namespace {

// The function a top-level declaration binds, or null: what collectFns
// keeps.
ast::ArrowExpr* declaredFn(ast::Decl* decl) {
  auto* vd = ast::As<ast::ValueDecl>(decl);
  // A function declaration arrives here as a DeclType value declaration holding an arrow. An arrow
  // bound by a declaration of another kind gives null, so collectFns leaves it out and
  // fileBoundNames treats its name as an ordinary one.
  if (vd == nullptr || vd->Kind != ast::DeclKind::DeclType) return nullptr;
  return ast::As<ast::ArrowExpr>(vd->Value);
}

// Names that must not turn into parameters: without the entry for i32, a parameter written x: i32
// would add a known parameter called i32.
constexpr std::string_view kBoundTypeNames[] = {
    "i8", "i16", "i32", "i64", "u8", "u16", "u32", "u64", "iw",
    "uw", "f32", "f64", "bool", "char", "void", "type", "any",
};

// Appends the unbound identifiers below the node to out, in the order the cases visit them and
// with repeats. That order decides the order of the parameters made from them, so reordering the
// visits in a case changes signatures. A null node adds nothing, which lets callers pass optional
// children unchecked.
void collectFree(ast::Node* node, const BoundNames& bound, std::vector<ast::Ident*>& out) {
  if (node == nullptr) return;
  switch (node->kind()) {
    case ast::NodeKind::Ident: {
      auto* ident = ast::Cast<ast::Ident>(node);
      // An underscore is a hole to be inferred, not a name, so it never becomes a parameter.
      if (ident->Name != "_" && !bound.contains(ident->Name)) out.push_back(ident);
      return;
    }
    case ast::NodeKind::CallExpr: {
      auto* call = ast::Cast<ast::CallExpr>(node);
      collectFree(call->Callee, bound, out);
      for (ast::Expr* arg : call->Args) collectFree(arg, bound, out);
      return;
    }
    case ast::NodeKind::BinaryExpr: {
      auto* binary = ast::Cast<ast::BinaryExpr>(node);
      collectFree(binary->LHS, bound, out);
      collectFree(binary->RHS, bound, out);
      return;
    }
    case ast::NodeKind::UnaryExpr:
      collectFree(ast::Cast<ast::UnaryExpr>(node)->Operand, bound, out);
      return;
    case ast::NodeKind::IndexExpr: {
      auto* index = ast::Cast<ast::IndexExpr>(node);
      collectFree(index->Subject, bound, out);
      collectFree(index->Index, bound, out);
      return;
    }
    case ast::NodeKind::FieldExpr:
      // Only the subject can hold a free name; in a.B the member B is looked up inside a and is
      // not reported.
      collectFree(ast::Cast<ast::FieldExpr>(node)->Subject, bound, out);
      return;
    case ast::NodeKind::PointerType:
      collectFree(ast::Cast<ast::PointerType>(node)->Element, bound, out);
      return;
    case ast::NodeKind::ArrayPointerType:
      collectFree(ast::Cast<ast::ArrayPointerType>(node)->Element, bound, out);
      return;
    case ast::NodeKind::OptionalType:
      collectFree(ast::Cast<ast::OptionalType>(node)->Element, bound, out);
      return;
    case ast::NodeKind::ArrayType: {
      auto* array = ast::Cast<ast::ArrayType>(node);
      // The length goes first, so an array of N elements of type T yields N before T.
      collectFree(array->Length, bound, out);
      collectFree(array->Element, bound, out);
      return;
    }
    case ast::NodeKind::ErrorUnionType: {
      auto* eu = ast::Cast<ast::ErrorUnionType>(node);
      collectFree(eu->ErrorSet, bound, out);
      collectFree(eu->Success, bound, out);
      return;
    }
    case ast::NodeKind::TupleType:
      for (ast::Type* elem : ast::Cast<ast::TupleType>(node)->Elems) collectFree(elem, bound, out);
      return;
    case ast::NodeKind::UnionType:
      for (ast::Type* member : ast::Cast<ast::UnionType>(node)->Members) {
        collectFree(member, bound, out);
      }
      return;
    default:
      // Other node kinds add nothing, and the walk does not look inside them.
      return;
  }
}

// A known parameter named after a free identifier, spanning its first use.
ast::Param* freeNameParam(ast::Arena& arena, ast::Ident* ident) {
  // The type stays unset here because the two callers choose it differently.
  auto* param = arena.New<ast::Param>();
  param->Span = ident->Span;
  param->NameSpan = ident->Span;
  param->Known = true;
  param->Name = ident->Name;
  return param;
}

// Adds to `params` one parameter per free identifier of `node` whose name is
// not taken yet.
template <class MakeParam>
void takeFreeNames(ast::Node* node, const BoundNames& bound, NameSet& taken,
                   std::vector<ast::Param*>& params, MakeParam make) {
  for (ast::Ident* ident : collectFreeIdents(node, bound)) {
    // The set is shared by the calls made for one signature, so with a: T, b: T the second T fails
    // to insert and a single parameter spans the first.
    if (!taken.insert(ident->Name).second) continue;
    params.push_back(make(ident));
  }
}

// Pre does the work on every call; the walk goes on into callees and
// arguments, so nested calls and calls inside nested arrows are handled too.
class implicitArgInserter final : public visitor::Visitor {
 public:
  explicit implicitArgInserter(elaborator& e) : e_(e) {}

  bool Pre(ast::Node* node) override {
    auto* call = ast::As<ast::CallExpr>(node);
    if (call == nullptr) return true;
    auto* callee = ast::As<ast::Ident>(call->Callee);
    // Only a callee written as a plain name can be matched against the table; a call through a
    // member access keeps its arguments.
    if (callee == nullptr) return true;
    auto fn = e_.fns.find(callee->Name);
    if (fn == e_.fns.end()) return true;
    size_t n = 0;
    // Implicit parameters stand at the front of the list, so counting stops at the first one that
    // is not. When several functions share the name, the last declared decides.
    for (ast::Param* param : fn->second.back()->Params) {
      if (!param->Known || !param->Implicit) break;
      ++n;
    }
    if (n == 0) return true;
    // A call that already starts with n holes is left alone, so visiting it twice adds nothing.
    // The test is all or nothing: one other argument among the first n means that the full set is
    // put in front.
    if (call->Args.size() >= n) {
      bool complete = true;
      for (size_t i = 0; i < n; ++i) {
        auto* arg = ast::As<ast::Ident>(call->Args[i]);
        if (arg == nullptr || arg->Name != "_") {
          complete = false;
          break;
        }
      }
      if (complete) return true;
    }
    std::vector<ast::Expr*> args;
    for (size_t i = 0; i < n; ++i) {
      auto* hole = e_.ctx.Syntax.New<ast::Ident>();
      // A hole has no source text of its own, so it takes the span of the whole call.
      hole->Span = call->Span;
      hole->Name = "_";
      args.push_back(hole);
    }
    args.insert(args.end(), call->Args.begin(), call->Args.end());
    call->Args = std::move(args);
    return true;
  }
  void Post(ast::Node*) override {}

 private:
  elaborator& e_;
};

}  // namespace

std::vector<ast::Ident*> collectFreeIdents(ast::Node* node, const BoundNames& bound) {
  std::vector<ast::Ident*> out;
  collectFree(node, bound, out);
  return out;
}

FnTable collectFns(ast::File* file) {
  FnTable fns;
  if (file == nullptr) return fns;
  // Counted first, so that the table is made at its size instead of grown.
  size_t count = 0;
  // The comparison adds 0 or 1. Functions sharing a name are counted separately, so the count is
  // an upper bound on the entries.
  for (ast::Decl* decl : file->Decls) count += declaredFn(decl) != nullptr;
  fns.reserve(count);
  for (ast::Decl* decl : file->Decls) {
    // An entry is created only together with its first arrow, so no list in this table is empty
    // and back() on an entry is valid.
    if (ast::ArrowExpr* arrow = declaredFn(decl)) fns[ast::Cast<ast::ValueDecl>(decl)->Name].push_back(arrow);
  }
  return fns;
}

const NameSet& elaborator::fileBoundNames() {
  // Built on the first call and kept, so declarations added to the file afterwards are not seen.
  if (fileBound_) return *fileBound_;
  NameSet& bound = fileBound_.emplace();
  for (std::string_view name : kBoundTypeNames) bound.insert(std::string(name));
  if (ctx.BuiltinScope != nullptr) {
    ctx.BuiltinScope->ForEachSymbol([&](std::string_view name, Symbol*) { bound.insert(std::string(name)); });
  }
  for (ast::Decl* decl : file->Decls) {
    if (auto* vd = ast::As<ast::ValueDecl>(decl)) {
      // A function's name is in fns, which is read as well.
      if (declaredFn(decl) == nullptr) bound.insert(vd->Name);
    } else if (auto* imp = ast::As<ast::ImportDecl>(decl)) {
      for (const ast::ImportBinding& binding : imp->Bindings) {
        bound.insert(std::string(ast::LocalName(binding)));
      }
    }
  }
  return bound;
}

BoundNames elaborator::boundNamesAtMethod(ast::ArrowExpr* arrow) {
  // The result only points at the cached names, the function table and the arrow, and must not
  // outlive them.
  BoundNames bound;
  bound.file = &fileBoundNames();
  bound.fns = &fns;
  bound.fn = arrow;
  return bound;
}

void elaborator::synthesizeReceiverParams(ast::Decl* decl) {
  auto* vd = ast::As<ast::ValueDecl>(decl);
  if (vd == nullptr) return;
  auto* arrow = ast::As<ast::ArrowExpr>(vd->Value);
  if (arrow == nullptr || arrow->Receiver == nullptr || arrow->Receiver->Type == nullptr) return;
  ast::Type* recvType = arrow->Receiver->Type;
  // One pointer level is removed, so a method on a pointer to List(T) is treated like one on
  // List(T).
  if (auto* ptr = ast::As<ast::PointerType>(recvType)) recvType = ptr->Element;
  auto* applied = ast::As<ast::CallExpr>(recvType);
  if (applied == nullptr) return;
  auto* callee = ast::As<ast::Ident>(applied->Callee);
  if (callee == nullptr) return;
  auto typeFn = fns.find(callee->Name);
  if (typeFn == fns.end()) return;

  BoundNames bound = boundNamesAtMethod(arrow);
  NameSet taken;
  std::vector<ast::Param*> params;
  const std::vector<ast::Param*>& typeParams = typeFn->second.back()->Params;
  for (size_t i = 0; i < applied->Args.size(); ++i) {
    // The argument's position selects the type: for Map(K, V), K takes the type of Map's first
    // parameter and V that of the second. The type node is shared, and an argument beyond the
    // parameter list gives a null type.
    ast::Type* paramType = i < typeParams.size() ? typeParams[i]->Type : nullptr;
    takeFreeNames(applied->Args[i], bound, taken, params, [&](ast::Ident* ident) {
      ast::Param* param = freeNameParam(ctx.Syntax, ident);
      param->Type = paramType;
      return param;
    });
  }
  if (!params.empty()) arrow->RecvTypeParams = std::move(params);
}

// Must have run on the functions of the file before insertImplicitTypeArgs, which reads the flags
// set here. For fn pair(a: T, b: U) T the list becomes known T, known U, a, b. Functions with a
// receiver are left to synthesizeReceiverParams.
void elaborator::synthesizeImplicitParams(ast::Decl* decl) {
  auto* vd = ast::As<ast::ValueDecl>(decl);
  if (vd == nullptr) return;
  auto* arrow = ast::As<ast::ArrowExpr>(vd->Value);
  if (arrow == nullptr || arrow->Receiver != nullptr) return;

  BoundNames bound = boundNamesAtMethod(arrow);
  NameSet taken;
  std::vector<ast::Param*> params;
  auto make = [&](ast::Ident* ident) {
    ast::Param* param = freeNameParam(ctx.Syntax, ident);
    param->Implicit = true;
    auto* typeName = ctx.Syntax.New<ast::Ident>();
    typeName->Span = ident->Span;
    typeName->Name = "type";
    param->Type = typeName;
    return param;
  };
  for (ast::Param* param : arrow->Params) {
    if (param->Type != nullptr) takeFreeNames(param->Type, bound, taken, params, make);
  }
  // Read after the parameters, so a name used only in the result comes last among the implicit
  // ones.
  if (arrow->Return != nullptr) takeFreeNames(arrow->Return, bound, taken, params, make);
  if (params.empty()) return;
  // The new list is put together separately and installed at the end, because the loop above still
  // iterates over the old one.
  params.insert(params.end(), arrow->Params.begin(), arrow->Params.end());
  arrow->Params = std::move(params);
}

bool elaborator::anyImplicitCallee() {
  if (!anyImplicitCallee_) {
    // The answer is cached, so the first call has to come after the implicit parameters are in
    // place. Looking at the first parameter is enough, since implicit ones are put in front.
    anyImplicitCallee_ = std::any_of(fns.begin(), fns.end(), [](const auto& fn) {
      const std::vector<ast::Param*>& params = fn.second.back()->Params;
      return !params.empty() && params.front()->Known && params.front()->Implicit;
    });
  }
  return *anyImplicitCallee_;
}

void elaborator::insertImplicitTypeArgs(ast::Decl* decl) {
  auto* vd = ast::As<ast::ValueDecl>(decl);
  if (vd == nullptr) return;
  auto* arrow = ast::As<ast::ArrowExpr>(vd->Value);
  // Without an implicit callee no call could change, so the walk over the body is skipped.
  if (arrow == nullptr || arrow->Body == nullptr || !anyImplicitCallee()) return;
  implicitArgInserter inserter(*this);
  visitor::Walk(inserter, arrow->Body);
}

}  // namespace ryn::transform::elaborate
