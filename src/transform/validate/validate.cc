#include "transform/validate/validate.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "transform/context.h"
#include "transform/helpers.h"
#include "transform/terminate/terminate.h"
#include "transform/validate/checkers.h"
#include "transform/solver/walk_order.h"
#include "visitor/preorder.h"
#include "visitor/visitor.h"

namespace ryn::transform::validate {

bool returnsValue(const ast::Type* ret) {
  if (ret == nullptr || ast::Is<ast::BadType>(ret)) return false;
  if (const auto* eu = ast::As<ast::ErrorUnionType>(ret)) return eu->Success != nullptr;
  if (const auto* id = ast::As<ast::Ident>(ret)) return id->Name != "void";
  if (const auto* tuple = ast::As<ast::TupleType>(ret)) return !tuple->Elems.empty();
  return true;
}

namespace {

// The checkers of one file, driven by one walk. A checker whose Pre returns
// false is muted below that node; the walk enters a node's children when
// any unmuted checker asks for them. Nothing below a dead node is seen. At
// each node only the checkers that act on its kind are called, in their
// order. The nodes entered and not yet left are kept, root first: the
// checkers read a node's ancestors there.
class MultiChecker : public visitor::Visitor {
 public:
  MultiChecker(std::vector<Checker> checkers, const NodeSet& dead, std::vector<ast::Node*>& open)
      : dead_(dead), open_(open) {
    for (Checker& c : checkers) {
      auto at = static_cast<uint32_t>(states_.size());
      for (int k = 0; k < ast::kNodeKindCount; k++) {
        auto kind = static_cast<ast::NodeKind>(k);
        auto names = [&](const std::vector<ast::NodeKind>& kinds) {
          return c.EveryKind || std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
        };
        if (names(c.Pre)) pre_[k].push_back(at);
        if (names(c.Post)) post_[k].push_back(at);
      }
      states_.push_back(State{std::move(c.Visitor), nullptr});
    }
    for (size_t k = 0; k < quiet_.size(); k++) quiet_[k] = pre_[k].empty() && post_[k].empty();
  }

  // Walks the tree under root with the calls of visitor::Walk. From the
  // recorded walk order the walk calls nothing per node itself: a node's
  // leave comes once the walk passes the end of its subtree.
  void Run(ast::Node* root, const visitor::Preorder* order) {
    open_.clear();
    int64_t at = order == nullptr ? -1 : order->Find(root);
    if (at < 0) {
      visitor::Walk(*this, root);
      return;
    }
    // The bottom end lies past every position, so the test for the nodes
    // to leave needs no test for an empty list.
    ends_.assign(1, UINT32_MAX);
    for (auto i = static_cast<uint32_t>(at), to = order->end(i); i < to;) {
      while (ends_.back() <= i) leaveOpen();
      ast::Node* n = order->node(i);
      uint32_t end = order->end(i);
      // Entering or leaving a node of a kind no checker acts on calls
      // nothing and mutes no checker: only its place among the open
      // ancestors is kept.
      if (quiet_[static_cast<size_t>(n->kind())] && (dead_.empty() || !dead_.contains(n->NodeID()))) {
        if (muted_ == states_.size()) {
          i = end;
        } else {
          if (end != i + 1) {
            open_.push_back(n);
            ends_.push_back(end);
          }
          ++i;
        }
        continue;
      }
      // A node without children is left at once: no checker runs while it
      // would be open, so it never needs to be among the ancestors.
      if (!enter(n)) {
        leave(n);
        i = end;
      } else if (end == i + 1) {
        leave(n);
        ++i;
      } else {
        open_.push_back(n);
        ends_.push_back(end);
        ++i;
      }
    }
    while (ends_.size() > 1) leaveOpen();
  }

  bool Pre(ast::Node* n) override {
    if (!enter(n)) return false;
    open_.push_back(n);
    return true;
  }
  void Post(ast::Node* n) override {
    if (!open_.empty() && open_.back() == n) open_.pop_back();
    leave(n);
  }

 private:
  void leaveOpen() {
    ast::Node* n = open_.back();
    open_.pop_back();
    ends_.pop_back();
    if (!quiet_[static_cast<size_t>(n->kind())]) leave(n);
  }

  bool enter(ast::Node* n) {
    if (!dead_.empty() && dead_.contains(n->NodeID())) {
      if (deadAt_ == nullptr) deadAt_ = n;
      return false;
    }
    for (uint32_t at : pre_[static_cast<size_t>(n->kind())]) {
      State& s = states_[at];
      if (s.muteAt != nullptr) continue;
      if (!s.checker->Pre(n)) {
        s.checker->Post(n);
        s.muteAt = n;
        muted_++;
      }
    }
    // A checker not called here asks for the children as its Pre would.
    return muted_ < states_.size();
  }

  void leave(ast::Node* n) {
    if (deadAt_ != nullptr) {
      if (deadAt_ == n) deadAt_ = nullptr;
      return;
    }
    const std::vector<uint32_t>& acting = post_[static_cast<size_t>(n->kind())];
    if (muted_ == 0) {
      for (uint32_t at : acting) states_[at].checker->Post(n);
      return;
    }
    for (uint32_t at : acting) {
      State& s = states_[at];
      if (s.muteAt == nullptr) s.checker->Post(n);
    }
    // A checker is muted only at a node its Pre was called on.
    for (uint32_t at : pre_[static_cast<size_t>(n->kind())]) {
      State& s = states_[at];
      if (s.muteAt == n) {
        s.muteAt = nullptr;
        muted_--;
      }
    }
  }

  struct State {
    std::unique_ptr<visitor::Visitor> checker;
    ast::Node* muteAt;
  };
  std::vector<State> states_;
  size_t muted_ = 0;
  // The checkers acting on each kind, by position in states_.
  std::array<std::vector<uint32_t>, ast::kNodeKindCount> pre_, post_;
  // The kinds that no checker acts on, before or after the children.
  std::array<bool, ast::kNodeKindCount> quiet_{};
  const NodeSet& dead_;
  ast::Node* deadAt_ = nullptr;
  // The nodes entered and not yet left, and from the recorded order the
  // ends of their subtrees.
  std::vector<ast::Node*>& open_;
  std::vector<uint32_t> ends_;
};

// The checkers in the order in which they run at one node, which is the
// order of their diagnostics there.
std::vector<Checker> checkersFor(Context& ctx, ast::File* file, const std::vector<ast::Node*>& open) {
  std::vector<Checker> out;
  out.push_back(newConChecker(ctx));
  out.push_back(newIfExprChecker(ctx, open));
  out.push_back(newPlaceholderChecker(ctx));
  out.push_back(newPrivacyChecker(ctx, file));
  out.push_back(newOperatorChecker(ctx));
  out.push_back(newLoopJumpChecker(ctx));
  out.push_back(newCompoundPlaceChecker(ctx));
  out.push_back(newEnumVariantChecker(ctx));
  out.push_back(newErrorMemberChecker(ctx));
  out.push_back(newSwitchChecker(ctx));
  out.push_back(newEscapeChecker(ctx));
  out.push_back(newPrimCastChecker(ctx));
  out.push_back(newOptionalCastChecker(ctx));
  out.push_back(newAddressOfChecker(ctx));
  out.push_back(newTryChecker(ctx));
  out.push_back(newRecoverChecker(ctx));
  out.push_back(newUnionSwitchChecker(ctx));
  out.push_back(newUnderscoreArmChecker(ctx));
  out.push_back(newIfNamePatternChecker(ctx));
  out.push_back(newTemplateChecker(ctx));
  return out;
}

std::vector<ast::File*> filesOf(const Context& ctx) {
  if (!ctx.Files.empty()) return ctx.Files;
  if (ctx.Entry != nullptr) return {ctx.Entry};
  return {};
}

// Bare returns below a function body; nested functions are not entered.
class ReturnsChecker {
 public:
  explicit ReturnsChecker(Context& ctx) : ctx_(ctx) {
    known_.Ctx = &ctx;
    known_.KnownCond = [&ctx](const ast::IfStmt* s) {
      auto it = ctx.KnownConds.find(s->NodeID());
      if (it == ctx.KnownConds.end()) return terminate::CondFact{};
      return terminate::CondFact{it->second != 0, true};
    };
    plain_.Ctx = &ctx;
  }

  // Reports the first statement after one that always leaves, once per
  // block. Known conditions play no part: a branch that a known condition
  // makes certain still leaves the code after it reachable here.
  void flagUnreachable(ast::Block* block) {
    if (block == nullptr) return;
    for (size_t i = 0; i < block->Stmts.size(); i++) {
      ast::Stmt* s = block->Stmts[i];
      if (!dead(s)) descend(s);
      // Whether the last statement leaves is not asked: nothing follows it.
      if (i + 1 < block->Stmts.size() && plain_.Terminates(s)) {
        ctx_.Diag(UnreachableCode{block->Stmts[i + 1]->NodeSpan()});
        return;
      }
    }
  }

  const terminate::Terminator& withKnownConds() const { return known_; }

 private:
  bool dead(const ast::Node* n) const {
    return n != nullptr && !ctx_.DeadNodes.empty() && ctx_.DeadNodes.contains(n->NodeID());
  }

  void descend(ast::Stmt* s) {
    if (auto* i = ast::As<ast::IfStmt>(s)) {
      if (i->Then != nullptr && !dead(i->Then)) flagUnreachable(i->Then);
      if (auto* b = ast::As<ast::Block>(i->Else); b != nullptr && !dead(b)) {
        flagUnreachable(b);
      } else if (auto* elif = ast::As<ast::IfStmt>(i->Else); elif != nullptr && !dead(elif)) {
        flagUnreachable(elif->Then);
      }
    } else if (auto* f = ast::As<ast::ForStmt>(s)) {
      flagUnreachable(f->Body);
    } else if (auto* fi = ast::As<ast::ForInStmt>(s)) {
      flagUnreachable(fi->Body);
    } else if (auto* b = ast::As<ast::Block>(s)) {
      flagUnreachable(b);
    } else if (auto* sw = ast::As<ast::SwitchStmt>(s)) {
      for (ast::Arm* arm : sw->Arms) flagUnreachable(ast::As<ast::Block>(arm->Body));
    }
  }

  Context& ctx_;
  terminate::Terminator known_;
  terminate::Terminator plain_;
};

void checkReturnsInFn(Context& ctx, ReturnsChecker& rc, ast::ValueDecl* decl, ast::ArrowExpr* arrow,
                      ast::Block* body) {
  rc.flagUnreachable(body);
  if (!returnsValue(arrow->Return)) return;
  // A bare return in the function's own body, not in a function inside it.
  // Nothing is done after a node's children: the walks call nothing after
  // each node.
  const visitor::Preorder* order = solver::WalkOrderOf(ctx, body);
  visitor::EachNode(body, order, [&ctx](ast::Node* n) {
    if (ast::Is<ast::ArrowExpr>(n)) return false;
    if (auto* r = ast::As<ast::ReturnStmt>(n); r != nullptr && r->Value == nullptr) {
      ctx.Diag(BareReturnInTypedFn{r->Span});
    }
    return true;
  });
  if (rc.withKnownConds().Terminates(body)) return;
  // A body that lost statements to a syntax error is not judged by the ones
  // that are left.
  bool broken = false;
  visitor::EachNode(body, order, [&broken](ast::Node* n) {
    if (ast::Is<ast::BadExpr>(n) || ast::Is<ast::BadType>(n) || ast::Is<ast::BadDecl>(n)) broken = true;
    return !broken;
  });
  if (broken) return;
  ctx.Diag(MissingReturn{DiagBase(decl->NameSpan).WithRelated({Note(arrow->Return->NodeSpan(),
                                                                     "return type declared here")}),
                         decl->Name});
}

// An unresolved return type is reported where it is written, not here.
bool mainReturnIsErasedU8(const Context& ctx, const ast::ArrowExpr* arrow) {
  if (arrow->Return == nullptr) return false;
  Index t = typeOf(ctx, arrow->Return);
  if (t == 0) return true;
  const auto* e = ctx.Pool.GetIf<intern::EnumType>(t);
  if (e == nullptr || e->Origin.Mode != intern::OriginMode::Instance || e->Origin.Callee != ctx.WellKnown.Result) {
    return false;
  }
  Index payload = SuccessPayload(&ctx, t);
  if (payload == 0) return false;
  const auto* p = ctx.Pool.GetIf<intern::PrimitiveType>(payload);
  return p != nullptr && p->Kind == intern::PrimKind::U8 && p->CName.empty();
}

}  // namespace

void checkReturns(Context& ctx) {
  // Holds no state of a function: one serves them all.
  ReturnsChecker rc(ctx);
  for (ast::File* file : filesOf(ctx)) {
    ctx.WithFile(file, [&] {
      for (ast::Decl* d : file->Decls) {
        auto* decl = ast::As<ast::ValueDecl>(d);
        if (decl == nullptr || decl->Kind != ast::DeclKind::DeclType) continue;
        auto* arrow = ast::As<ast::ArrowExpr>(decl->Value);
        if (arrow == nullptr) continue;
        if (auto* body = ast::As<ast::Block>(arrow->Body)) checkReturnsInFn(ctx, rc, decl, arrow, body);
      }
    });
  }
}

void checkMainSignature(Context& ctx) {
  if (ctx.Entry == nullptr || ctx.WellKnown.Result == nullptr) return;
  for (ast::Decl* d : ctx.Entry->Decls) {
    auto* decl = ast::As<ast::ValueDecl>(d);
    if (decl == nullptr || decl->Name != "main") continue;
    auto* arrow = ast::As<ast::ArrowExpr>(decl->Value);
    if (arrow == nullptr || arrow->Receiver != nullptr) continue;
    if (!arrow->Params.empty() || !mainReturnIsErasedU8(ctx, arrow)) ctx.DiagAt(decl, MainSignature{decl->NameSpan});
    return;
  }
}

void checkFiles(Context& ctx) {
  for (ast::File* file : filesOf(ctx)) {
    std::vector<ast::Node*> open;
    MultiChecker walk(checkersFor(ctx, file, open), ctx.DeadNodes, open);
    ctx.WithFile(file, [&] { walk.Run(file, solver::WalkOrderOf(ctx, file)); });
  }
}

std::shared_ptr<const pipeline::Pass<Context>> Pass() {
  return pipeline::NewPass<Context>("validate", [](Context& ctx) {
    checkReturns(ctx);
    if (ctx.EntryKind == EntryKind::EntryProgram) checkMainSignature(ctx);
    checkFiles(ctx);
    return support::Error();
  });
}

}  // namespace ryn::transform::validate
