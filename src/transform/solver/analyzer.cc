// The analyzer's set-up and the program run: parent links and pattern-binder
// paths gathered in one walk, the specialisation of top-level frames, the
// seeding of queries, the run of the work list, and what is reported when
// the run cannot finish.
#include "transform/solver/analyzer.h"

#include <algorithm>
#include <tuple>

#include "support/fatal.h"
#include "transform/diag.h"
#include "transform/solver/solver.h"
#include "transform/solver/walk_order.h"
#include "visitor/visitor.h"

namespace ryn::transform::solver {

bool isHoleIdent(const ast::Node* n) {
  const auto* id = ast::As<ast::Ident>(n);
  return id != nullptr && id->Name == "_";
}

namespace {

// The `_` placeholders of a type expression, not looking inside nested
// function types or arrows.
void collectHoles(ast::Node* n, std::vector<ast::Ident*>& out) {
  if (n == nullptr) return;
  // Nearly every annotation is a bare name, a leaf: no walk for it.
  if (auto* id = ast::As<ast::Ident>(n)) {
    if (id->Name == "_") out.push_back(id);
    return;
  }
  struct V : visitor::Visitor {
    std::vector<ast::Ident*>* out;
    bool Pre(ast::Node* node) override {
      if (ast::Is<ast::FnTypeExpr>(node) || ast::Is<ast::ArrowExpr>(node)) return false;
      if (auto* id = ast::As<ast::Ident>(node); id != nullptr && id->Name == "_") out->push_back(id);
      return true;
    }
    void Post(ast::Node*) override {}
  } v;
  v.out = &out;
  visitor::Walk(v, n);
}

std::vector<ast::Ident*> fnSigHoles(ast::FnTypeExpr* fn) {
  std::vector<ast::Ident*> out;
  if (fn->Receiver != nullptr) collectHoles(fn->Receiver->Type, out);
  for (ast::Param* p : fn->Params) collectHoles(p->Type, out);
  collectHoles(fn->Return, out);
  return out;
}

}  // namespace

namespace {

// The kinds whose nodes the parent collection records something for.
constexpr ast::NodeKind kLinking[] = {
    ast::NodeKind::AssignStmt, ast::NodeKind::ArrowExpr,  ast::NodeKind::ArrayLit,   ast::NodeKind::CatchExpr,
    ast::NodeKind::SwitchStmt, ast::NodeKind::ReturnStmt, ast::NodeKind::ValueDecl,  ast::NodeKind::FnTypeExpr,
    ast::NodeKind::CallExpr,   ast::NodeKind::UnaryExpr,  ast::NodeKind::TupleExpr,  ast::NodeKind::IfStmt,
    ast::NodeKind::StructLit,  ast::NodeKind::ForInStmt,  ast::NodeKind::StructExpr, ast::NodeKind::Block,
    ast::NodeKind::BinaryExpr, ast::NodeKind::BreakStmt,
};

struct KindSet {
  uint64_t words[(ast::kNodeKindCount + 63) / 64] = {};
};

constexpr KindSet kLinkingKinds = [] {
  KindSet set;
  for (ast::NodeKind k : kLinking) set.words[static_cast<size_t>(k) / 64] |= uint64_t{1} << (static_cast<size_t>(k) % 64);
  return set;
}();

}  // namespace

class ParentCollector {
 public:
  explicit ParentCollector(Analyzer& a) : a_(a) {}

  void link(ast::Node* child, Role role, ast::Node* parent, size_t index = 0) {
    if (child == nullptr || child->NodeID() == 0) return;
    a_.parent_.Slot(child->NodeID()) =
        ParentLink{.role = role, .index = static_cast<int32_t>(index), .parent = parent};
  }

  void linkValueYield(ast::Stmt* stmt, ast::Node* parent) {
    if (stmt == nullptr) return;
    if (auto* es = ast::As<ast::ExprStmt>(stmt)) {
      link(es->Expr, Role::Yield, parent);
    } else if (ast::Is<ast::SwitchStmt>(stmt) || ast::Is<ast::IfStmt>(stmt) || ast::Is<ast::Block>(stmt)) {
      link(stmt, Role::Yield, parent);
    }
  }

  void recordPatternBinds(ast::Pattern* pat, ast::Expr* subject, ast::Type* typeNode, ast::Expr* iterable,
                          std::vector<PatStep> path) {
    if (pat == nullptr) return;
    if (auto* call = ast::As<ast::CallPattern>(pat)) {
      for (size_t i = 0; i < call->Args.size(); ++i) {
        auto p = path;
        p.push_back(PatStep{call->Name, "", "", static_cast<int64_t>(i), false});
        recordPatternBinds(call->Args[i], subject, typeNode, iterable, std::move(p));
      }
    } else if (auto* tup = ast::As<ast::TuplePattern>(pat)) {
      for (size_t i = 0; i < tup->Elems.size(); ++i) {
        auto p = path;
        p.push_back(PatStep{"", "", "", static_cast<int64_t>(i), true});
        recordPatternBinds(tup->Elems[i], subject, typeNode, iterable, std::move(p));
      }
    } else if (auto* st = ast::As<ast::StructPattern>(pat)) {
      for (const auto& f : st->Fields) {
        auto p = path;
        p.push_back(PatStep{"", f.Field, st->Name, 0, false});
        recordPatternBinds(f.Binder, subject, typeNode, iterable, std::move(p));
      }
    } else if (ast::Is<ast::NamePattern>(pat) || ast::Is<ast::BindPattern>(pat)) {
      a_.matchBind_[pat->NodeID()] = MatchBindInfo{subject, typeNode, iterable, std::move(path)};
    }
  }

  // Most nodes are of kinds that link nothing: they are let through with a
  // look at a bit set, without the call that saves half the registers for
  // the kinds that do.
  void Pre(ast::Node* n) {
    if (linking(n->kind())) record(n);
  }

  void Post(ast::Node* n) {
    ast::NodeKind kind = n->kind();
    if (kind == ast::NodeKind::ArrowExpr) {
      if (!arrows_.empty()) arrows_.pop_back();
    } else if (kind == ast::NodeKind::Block) {
      if (ast::Cast<ast::Block>(n)->ValueBlock && !valueBlocks_.empty()) valueBlocks_.pop_back();
    }
  }

 private:
  static bool linking(ast::NodeKind kind) {
    auto k = static_cast<size_t>(kind);
    return (kLinkingKinds.words[k / 64] >> (k % 64)) & 1;
  }

  [[gnu::noinline]] void record(ast::Node* n) {
    switch (n->kind()) {
      case ast::NodeKind::AssignStmt: {
        auto* s = ast::Cast<ast::AssignStmt>(n);
        link(s->RHS, Role::AssignValue, n);
        break;
      }
      case ast::NodeKind::ArrowExpr: {
        auto* arrow = ast::Cast<ast::ArrowExpr>(n);
        arrows_.push_back(arrow);
        if (arrow->Return != nullptr && !isHoleIdent(arrow->Return)) {
          std::vector<ast::Ident*> holes;
          collectHoles(arrow->Return, holes);
          for (ast::Ident* h : holes) a_.returnHole_[h->NodeID()] = arrow;
        }
        if (auto* body = ast::As<ast::Block>(arrow->Body)) {
          a_.fnBodies_.insert(body->NodeID());
        } else if (arrow->Body != nullptr) {
          link(arrow->Body, Role::Return, arrow);
        }
        for (ast::Param* p : arrow->Params) {
          a_.paramArrow_[p] = arrow;
          if (p->Pattern != nullptr && p->Type != nullptr) recordPatternBinds(p->Pattern, nullptr, p->Type, nullptr, {});
        }
        break;
      }
      case ast::NodeKind::ArrayLit: {
        auto* lit = ast::Cast<ast::ArrayLit>(n);
        for (size_t i = 0; i < lit->Elems.size(); ++i) link(lit->Elems[i], Role::ArrayElem, n, i);
        break;
      }
      case ast::NodeKind::CatchExpr: {
        auto* c = ast::Cast<ast::CatchExpr>(n);
        link(c->Subject, Role::CatchSubject, n);
        if (c->Form != ast::CatchForm::CPropagate) link(c->Default, Role::CatchDefault, n);
        if (!arrows_.empty()) a_.catchArrow_[c] = arrows_.back();
        break;
      }
      case ast::NodeKind::SwitchStmt: {
        auto* sw = ast::Cast<ast::SwitchStmt>(n);
        for (ast::Arm* arm : sw->Arms) {
          recordPatternBinds(arm->Pattern, sw->Subject, nullptr, nullptr, {});
          linkValueYield(arm->Body, n);
        }
        break;
      }
      case ast::NodeKind::ReturnStmt: {
        auto* r = ast::Cast<ast::ReturnStmt>(n);
        if (r->Value != nullptr && !arrows_.empty()) link(r->Value, Role::Return, arrows_.back());
        break;
      }
      case ast::NodeKind::ValueDecl: {
        auto* d = ast::Cast<ast::ValueDecl>(n);
        link(d->Value, Role::DeclValue, n);
        if (d->Type != nullptr && d->Value != nullptr && !isHoleIdent(d->Type)) {
          std::vector<ast::Ident*> holes;
          collectHoles(d->Type, holes);
          for (ast::Ident* h : holes) a_.annotationHole_[h->NodeID()] = d;
        }
        if (d->Pattern != nullptr && d->Value != nullptr) recordPatternBinds(d->Pattern, d->Value, nullptr, nullptr, {});
        break;
      }
      case ast::NodeKind::FnTypeExpr:
        for (ast::Ident* h : fnSigHoles(ast::Cast<ast::FnTypeExpr>(n))) a_.fnSigHole_.insert(h->NodeID());
        break;
      case ast::NodeKind::CallExpr: {
        auto* c = ast::Cast<ast::CallExpr>(n);
        link(c->Callee, Role::Callee, n);
        for (size_t i = 0; i < c->Args.size(); ++i) link(c->Args[i], Role::CallArg, n, i);
        break;
      }
      case ast::NodeKind::UnaryExpr:
        link(ast::Cast<ast::UnaryExpr>(n)->Operand, Role::UnaryOperand, n);
        break;
      case ast::NodeKind::TupleExpr: {
        auto* t = ast::Cast<ast::TupleExpr>(n);
        for (size_t i = 0; i < t->Elems.size(); ++i) link(t->Elems[i], Role::TupleElem, n, i);
        break;
      }
      case ast::NodeKind::IfStmt: {
        auto* s = ast::Cast<ast::IfStmt>(n);
        if (s->Pattern != nullptr && s->Subject != nullptr) recordPatternBinds(s->Pattern, s->Subject, nullptr, nullptr, {});
        link(s->Then, Role::Yield, n);
        link(s->Else, Role::Yield, n);
        break;
      }
      case ast::NodeKind::StructLit: {
        auto* lit = ast::Cast<ast::StructLit>(n);
        link(lit->Type, Role::StructLitType, n);
        for (size_t i = 0; i < lit->Fields.size(); ++i) link(lit->Fields[i].Value, Role::StructLitField, n, i);
        break;
      }
      case ast::NodeKind::ForInStmt: {
        auto* f = ast::Cast<ast::ForInStmt>(n);
        a_.matchBind_[f->Binding.NodeID()] = MatchBindInfo{nullptr, nullptr, f->Iter, {}};
        break;
      }
      case ast::NodeKind::StructExpr: {
        auto* s = ast::Cast<ast::StructExpr>(n);
        for (size_t i = 0; i < s->Fields.size(); ++i) link(s->Fields[i]->Default, Role::FieldDefault, n, i);
        break;
      }
      case ast::NodeKind::Block: {
        auto* b = ast::Cast<ast::Block>(n);
        if (b->ValueBlock) valueBlocks_.push_back(b);
        if (!b->Stmts.empty()) linkValueYield(b->Stmts.back(), b);
        break;
      }
      case ast::NodeKind::BinaryExpr: {
        auto* b = ast::Cast<ast::BinaryExpr>(n);
        if (b->LHS != nullptr && b->RHS != nullptr) {
          link(b->LHS, Role::BinaryOperand, n, 0);
          link(b->RHS, Role::BinaryOperand, n, 1);
        }
        break;
      }
      case ast::NodeKind::BreakStmt: {
        auto* b = ast::Cast<ast::BreakStmt>(n);
        if (b->Value == nullptr) break;
        for (auto it = valueBlocks_.rbegin(); it != valueBlocks_.rend(); ++it) {
          if (b->Label.empty() || (*it)->Label == b->Label) {
            link(b->Value, Role::Yield, *it);
            break;
          }
        }
        break;
      }
      default:
        break;
    }
  }

  Analyzer& a_;
  std::vector<ast::ArrowExpr*> arrows_;
  std::vector<ast::Block*> valueBlocks_;
};

// The one walk of the tree itself: it records the walk order that the later
// walks, of the solver and of the passes after it, read instead. The keys
// of a file's nodes are made in about node order: their table takes its
// full size at once instead of growing through copies.
void Analyzer::collectParents() {
  for (ast::File* file : programFiles()) {
    ast::FileID id = file->NodeID() >> 24;
    visitor::Preorder& order = orders_.Add(id);
    // The walk lists about every node the file's numbering handed out.
    if (auto gen = ctx_.FileGens.find(file); gen != ctx_.FileGens.end()) {
      order.Reserve(gen->second.Issued());
      // Nearly every node gets a parent link: the file's slots are made
      // once, at their full size, instead of growing a page at a time.
      if (id != 0) parent_.Presize(id, gen->second.Issued() + 1);
    }
    ParentCollector c(*this);
    order.Record(c, file);
    programNodes_ += order.size();
    if (id != 0) keyTable_.Presize(id, order.LastNumber() + 1);
  }
}

const visitor::Preorder* Analyzer::walkOrderOf(const ast::Node* node) const { return orders_.Of(node); }

void KeepOnlyWalkOrders(Context& ctx) {
  if (ctx.SolverHandle == nullptr) return;
  WalkOrders orders = std::move(ctx.SolverHandle->orders_);
  ctx.SolverHandle.reset();
  ctx.SolverHandle = std::make_shared<Analyzer>(ctx, std::move(orders));
}

visitor::Preorder& WalkOrders::Add(ast::FileID file) {
  orderOfFile_.try_emplace(file, static_cast<uint32_t>(orders_.size()));
  return orders_.emplace_back();
}

const visitor::Preorder* WalkOrders::Of(const ast::Node* node) const {
  if (node == nullptr) return nullptr;
  ast::FileID file = node->NodeID() >> 24;
  if (file == 0) return nullptr;
  if (file == lastFile_) return &orders_[lastOrder_];
  auto it = orderOfFile_.find(file);
  if (it == orderOfFile_.end()) return nullptr;
  lastFile_ = file;
  lastOrder_ = it->second;
  return &orders_[it->second];
}

const visitor::Preorder* WalkOrderOf(const Context& ctx, const ast::Node* node) {
  return ctx.SolverHandle == nullptr ? nullptr : ctx.SolverHandle->walkOrderOf(node);
}

std::string_view ParentLink::name() const {
  return ast::Cast<ast::StructLit>(parent)->Fields[static_cast<size_t>(index)].Name;
}

ast::Expr* ParentLink::sibling() const {
  const auto* b = ast::Cast<ast::BinaryExpr>(parent);
  return index == 0 ? b->RHS : b->LHS;
}

const MatchBindInfo* Analyzer::matchBindOf(ast::NodeID id) const {
  auto it = matchBind_.find(id);
  return it == matchBind_.end() ? nullptr : &it->second;
}

namespace {

// Registers the queries of one file: the type of every expression, and the
// resolution of every annotation and type expression.
class ProgramSeeder final : public visitor::Visitor {
 public:
  ProgramSeeder(Analyzer& a, ast::FileID file) : a_(a), file_(file) {}

  void demandAnnotation(ast::Type* t) {
    if (t == nullptr || isHoleIdent(t)) return;
    seedNamedType(t);
  }

  // The type a type expression denotes. A name, field or call denotes the
  // type its value is, which its resolution always asks first: registered
  // ahead of it, the value is known by the time the resolution runs.
  static bool denotesItsValue(const ast::Type* t) {
    switch (t->kind()) {
      case ast::NodeKind::Ident:
      case ast::NodeKind::FieldExpr:
      case ast::NodeKind::CallExpr:
        return true;
      default:
        return false;
    }
  }
  void seedNamedType(ast::Type* t) {
    if (denotesItsValue(t)) return a_.seedAtZero<Kind::Value, Kind::ResolveType>(t);
    a_.seedAtZero<Kind::ResolveType>(t);
  }

  // The type of a type expression, then the type it denotes. A name, call,
  // field or literal in a value's place (an operand, an argument, a
  // declaration's value, ...) denotes no type that anything reads: its value
  // is asked instead, which is all its resolution would have asked. All the
  // questions of the node are seeded at once.
  void seedTypeAndDenoted(ast::Type* t) {
    const ParentLink* link = a_.parentOf(t);
    if (link == nullptr || link->role == Role::StructLitType) {
      if (denotesItsValue(t)) return a_.seedAtZero<Kind::Type, Kind::Value, Kind::ResolveType>(t);
      return a_.seedAtZero<Kind::Type, Kind::ResolveType>(t);
    }
    switch (t->kind()) {
      case ast::NodeKind::Ident:
      case ast::NodeKind::FieldExpr:
      case ast::NodeKind::CallExpr:
      case ast::NodeKind::IntLit:
      case ast::NodeKind::StringLit:
      case ast::NodeKind::CharLit:
      case ast::NodeKind::BoolLit:
        return a_.seedAtZero<Kind::Type, Kind::Value>(t);
      case ast::NodeKind::KnownExpr:
      case ast::NodeKind::ComputedName:
      case ast::NodeKind::TypeOfExpr:
        return a_.seedAtZero<Kind::Type>(t);
      case ast::NodeKind::RangeExpr: {
        // Only a range between two literals denotes a type; any other is a
        // value, and its resolution would fail without reading anything.
        auto* range = ast::Cast<ast::RangeExpr>(t);
        if (ast::Is<ast::IntLit>(range->LHS) && ast::Is<ast::IntLit>(range->RHS)) {
          return a_.seedAtZero<Kind::Type, Kind::ResolveType>(t);
        }
        return a_.seedAtZero<Kind::Type>(t);
      }
      default:
        return a_.seedAtZero<Kind::Type, Kind::ResolveType>(t);
    }
  }

  // The walk of the file from its walk order, the same calls as a Walk:
  // the seeding passes every node of the program, and calling its own
  // enter and leave costs no virtual call per node.
  void WalkFile(ast::File* file, const visitor::Preorder* order) {
    int64_t at = order == nullptr ? -1 : order->Find(file);
    if (at < 0) {
      visitor::Walk(*this, file);
      return;
    }
    open_.clear();
    for (uint32_t i = static_cast<uint32_t>(at), to = order->end(i); i < to;) {
      while (!open_.empty() && order->end(open_.back()) <= i) {
        leave(order->node(open_.back()));
        open_.pop_back();
      }
      // A node passed by has no questions: its Post would do nothing.
      if (enter(order->node(i))) {
        open_.push_back(i);
        ++i;
      } else {
        i = order->end(i);
      }
    }
    while (!open_.empty()) {
      leave(order->node(open_.back()));
      open_.pop_back();
    }
  }

  bool Pre(ast::Node* n) override {
    if (enter(n)) return true;
    passed_ = true;
    return false;
  }
  // An expression's questions are registered after those of its operands:
  // the work list runs them in that order, so an expression finds what its
  // operands are already answered instead of waiting on them and running
  // again.
  void Post(ast::Node* n) override {
    if (passed_) {
      passed_ = false;
      return;
    }
    leave(n);
  }

 private:
  // The Pre of the walk, false for a node passed by, skipped or dead.
  [[gnu::always_inline]] bool enter(ast::Node* n) {
    if (skipped(n->NodeID()) || (!dead_.empty() && dead_.contains(n->NodeID()))) return false;
    if (auto* arrow = ast::As<ast::ArrowExpr>(n)) {
      for (ast::Param* p : arrow->Params) demandAnnotation(p->Type);
      demandAnnotation(arrow->Return);
      a_.seedAtZero<Kind::Type>(arrow);
      return true;
    }
    if (auto* d = ast::As<ast::ValueDecl>(n)) {
      if (d->Type != nullptr) {
        demandAnnotation(d->Type);
        skip(d->Type->NodeID());
      }
      return true;
    }
    return true;
  }
  [[gnu::always_inline]] void leave(ast::Node* n) {
    if (ast::Is<ast::ArrowExpr>(n)) return;
    if (auto* t = ast::As<ast::Type>(n)) {
      seedTypeAndDenoted(t);
    } else if (auto* e = ast::As<ast::Expr>(n)) {
      a_.seedAtZero<Kind::Type>(e);
    }
  }

  // The annotations of declarations, resolved as such and not walked as
  // expressions: those of the walked file by node number, any other apart.
  [[gnu::always_inline]] bool skipped(ast::NodeID id) const {
    if ((id >> 24) == file_) {
      size_t i = id & 0xFFFFFF;
      return i < skipLocal_.size() && skipLocal_[i];
    }
    return !skipOther_.empty() && skipOther_.contains(id);
  }
  void skip(ast::NodeID id) {
    if ((id >> 24) != file_) {
      skipOther_.insert(id);
      return;
    }
    size_t i = id & 0xFFFFFF;
    if (i >= skipLocal_.size()) skipLocal_.resize(std::max(i + 1, skipLocal_.size() * 2), false);
    skipLocal_[i] = true;
  }

  Analyzer& a_;
  ast::FileID file_;
  // Set by a Pre that passes its node by, for the Post that comes right
  // after it; a node whose Pre went on was neither skipped nor dead then,
  // and nothing marks it so before its Post.
  bool passed_ = false;
  const NodeSet& dead_ = a_.ctx().DeadNodes;
  std::vector<bool> skipLocal_;
  absl::flat_hash_set<ast::NodeID> skipOther_;
  std::vector<uint32_t> open_;  // the walk's entered nodes, innermost last
};

}  // namespace

void Analyzer::seedProgram() {
  for (ast::File* file : programFiles()) {
    ProgramSeeder seeder(*this, file->NodeID() >> 24);
    seeder.WalkFile(file, walkOrderOf(file));
    for (ast::Decl* d : file->Decls) {
      auto* decl = ast::As<ast::ValueDecl>(d);
      if (decl == nullptr || decl->Value == nullptr) continue;
      if (auto* st = ast::As<ast::StructExpr>(decl->Value)) {
        seedValue(st, 0);
        for (ast::Field* f : st->Fields) {
          if (f->Default != nullptr && f->Type != nullptr) {
            seedType(f->Default, 0);
            seedResolveType(f->Type, 0);
          }
        }
      } else if (ast::Is<ast::EnumExpr>(decl->Value) || ast::Is<ast::InterfaceExpr>(decl->Value)) {
        seedValue(decl->Value, 0);
      } else if (decl->Kind == ast::DeclKind::DeclMut) {
        seedValue(decl->Value, 0);
      }
    }
  }
}

void Analyzer::AnalyzeProgram(int64_t budget) {
  if (budget > 0) sol_.SetBudget(budget, std::min(budget, kSpeculativeBudget));
  for (ast::File* file : programFiles()) {
    for (ast::Decl* d : file->Decls) {
      auto* decl = ast::As<ast::ValueDecl>(d);
      if (decl == nullptr || decl->Value == nullptr) continue;
      ast::Node* frame = nullptr;
      if (auto* arrow = ast::As<ast::ArrowExpr>(decl->Value)) {
        frame = arrow->Body;
      } else if (decl->Kind != ast::DeclKind::DeclType) {
        frame = decl->Value;
      }
      if (frame == nullptr) continue;
      FrameSpec spec = specializeFrame(frame, 0);
      for (const auto& [id, v] : spec.knownConds) ctx_.KnownConds[id] = v;
      for (ast::NodeID id : spec.deadNodes) ctx_.DeadNodes.insert(id);
      if (!spec.settled) continue;
      if (spec.knownConds.empty() && spec.deadNodes.empty()) {
        plainProgramFrames_.push_back(frame->NodeID());
      } else {
        programSpecs_.insert_or_assign(frame->NodeID(), std::move(spec));
      }
    }
  }
  // Listed in file order, which is about number order.
  if (!std::is_sorted(plainProgramFrames_.begin(), plainProgramFrames_.end())) {
    std::sort(plainProgramFrames_.begin(), plainProgramFrames_.end());
  }
  seedProgram();
  sched::RunResult run = sol_.Run();
  while (run == sched::RunResult::NoProgress && sol_.AbandonStuckAttempts() > 0) run = sol_.Run();
  if (run == sched::RunResult::Finished) return;
  if (!diagnoseKnownRecursion()) emitPendingFailure(std::make_shared<UnresolvableCycle>(UnresolvableCycle{DiagBase(token::Span{})}));
}

namespace {

// Every node of a file by identity.
class NodeIDCollector : public visitor::Visitor {
 public:
  absl::flat_hash_map<ast::NodeID, ast::Node*>* byID;
  bool Pre(ast::Node* n) override {
    if (n->NodeID() != 0) byID->emplace(n->NodeID(), n);
    return true;
  }
  void Post(ast::Node*) override {}
};

}  // namespace

void Analyzer::emitPendingFailure(std::shared_ptr<Diagnostic> d) {
  absl::flat_hash_map<ast::NodeID, ast::Node*> byID;
  for (ast::File* file : programFiles()) {
    NodeIDCollector c;
    c.byID = &byID;
    walk(c, file);
  }
  // The report points at the unfinished question that comes first in the
  // program, whatever order the questions were asked in: the earliest file,
  // then the earliest node, the outer of two that start together, then the
  // kind of question. A block waits on what it holds, so an expression in
  // it is the better place: a block is chosen only when nothing else waits.
  absl::flat_hash_map<ast::FileID, size_t> fileRank;
  for (ast::File* file : programFiles()) fileRank.try_emplace(file->NodeID() >> 24, fileRank.size());
  ast::Node* at = nullptr;
  auto rank = [&](const ast::Node* n, Kind kind) {
    auto f = fileRank.find(n->NodeID() >> 24);
    return std::make_tuple(ast::Is<ast::Block>(n), f == fileRank.end() ? fileRank.size() : f->second, n->Span.Start,
                           -n->Span.End, static_cast<uint8_t>(kind));
  };
  Kind atKind = Kind::Value;
  for (KeyId k : sol_.Order()) {
    if (sol_.Done(k)) continue;
    auto it = byID.find(keys_[k].node());
    if (it == byID.end() || it->second->Span.Start >= it->second->Span.End) continue;
    if (at == nullptr || rank(it->second, keys_[k].kind()) < rank(at, atKind)) {
      at = it->second;
      atKind = keys_[k].kind();
    }
  }
  if (at != nullptr) {
    d->Span = at->Span;
    ctx_.DiagAt(at, std::move(d));
    return;
  }
  d->Span = token::Span{};
  // The place is unknown: the report stays in the entry file.
  if (ctx_.Entry != nullptr) {
    ctx_.WithFile(ctx_.Entry, [&] { ctx_.Diag(std::move(d)); });
  } else {
    ctx_.Diag(std::move(d));
  }
}

namespace {

// The calls of a function with only known parameters to itself.
class KnownRecScanner : public visitor::Visitor {
 public:
  KnownRecScanner(Analyzer& a, absl::flat_hash_map<ast::NodeID, std::pair<ast::CallExpr*, ast::ValueDecl*>>& calls)
      : a_(a), calls_(calls) {}

  bool Pre(ast::Node* n) override {
    if (auto* d = ast::As<ast::ValueDecl>(n)) {
      auto* arrow = ast::As<ast::ArrowExpr>(d->Value);
      bool allKnown = arrow != nullptr && !arrow->Params.empty();
      if (arrow != nullptr) {
        for (ast::Param* p : arrow->Params) allKnown = allKnown && p->Known;
      }
      pushed_.push_back(allKnown);
      if (allKnown) enclosing_.push_back(d);
      return true;
    }
    if (auto* call = ast::As<ast::CallExpr>(n); call != nullptr && !enclosing_.empty()) {
      if (auto* id = ast::As<ast::Ident>(call->Callee)) {
        ast::ValueDecl* decl = a_.declForIdent(id);
        for (ast::ValueDecl* e : enclosing_) {
          if (e == decl) {
            calls_[call->NodeID()] = {call, decl};
            break;
          }
        }
      }
    }
    return true;
  }
  void Post(ast::Node* n) override {
    if (!ast::Is<ast::ValueDecl>(n) || pushed_.empty()) return;
    if (pushed_.back()) enclosing_.pop_back();
    pushed_.pop_back();
  }

 private:
  Analyzer& a_;
  absl::flat_hash_map<ast::NodeID, std::pair<ast::CallExpr*, ast::ValueDecl*>>& calls_;
  std::vector<ast::ValueDecl*> enclosing_;
  std::vector<bool> pushed_;
};

}  // namespace

bool Analyzer::diagnoseKnownRecursion() {
  absl::flat_hash_map<ast::NodeID, std::pair<ast::CallExpr*, ast::ValueDecl*>> calls;
  for (ast::File* file : programFiles()) {
    KnownRecScanner s(*this, calls);
    walk(s, file);
  }
  // Each function is reported once, at its first unfinished call to itself
  // in the program's text, whatever order the calls were asked in.
  absl::flat_hash_map<ast::ValueDecl*, ast::CallExpr*> first;
  std::vector<ast::ValueDecl*> decls;
  for (KeyId k : sol_.Order()) {
    if (keys_[k].kind() != Kind::Value || sol_.Done(k)) continue;
    auto it = calls.find(keys_[k].node());
    if (it == calls.end()) continue;
    auto [call, decl] = it->second;
    auto [at, added] = first.try_emplace(decl, call);
    if (added) {
      decls.push_back(decl);
    } else if (call->Span.Start < at->second->Span.Start) {
      at->second = call;
    }
  }
  for (ast::ValueDecl* decl : decls) {
    ast::CallExpr* call = first[decl];
    ctx_.DiagAt(call, KnownRecursion{DiagBase(call->Span), decl->Name});
  }
  return !decls.empty();
}

void Analyzer::emitInferHole(ast::Ident* ident, std::string_view context) {
  if (ident == nullptr || !emittedInferHole_.insert(ident->NodeID()).second) return;
  ctx_.DiagAt(ident, CannotInferType{DiagBase(ident->Span), std::string(context)});
}

void Analyzer::reportBudget(const ast::Node* at) {
  if (at == nullptr || !emittedBudget_.insert(at->NodeID()).second) return;
  ctx_.DiagAt(at, ComptimeBudgetExceeded{DiagBase(at->Span)});
}

}  // namespace ryn::transform::solver
