// Frame specialisation: every plain `if` whose condition is a compile-time
// boolean in the frame's environment is folded, the branch that cannot run
// is marked dead, and so are the statements after a statement that leaves
// only because of those folded conditions.
#include "transform/solver/analyzer.h"
#include "transform/terminate/terminate.h"
#include "visitor/visitor.h"

namespace ryn::transform::solver {

namespace {

class SpecializeWalker final : public visitor::Visitor {
 public:
  SpecializeWalker(Analyzer& a, int64_t env, Analyzer::FrameSpec& sp) : a_(a), env_(env), sp_(sp) {
    term_.Ctx = &a.ctx();
    term_.KnownCond = [this](const ast::IfStmt* s) {
      auto it = sp_.knownConds.find(s->NodeID());
      if (it == sp_.knownConds.end()) return terminate::CondFact{};
      return terminate::CondFact{it->second, true};
    };
    syn_.Ctx = &a.ctx();
  }

  // The walk of a subtree that is not in a recorded walk order: a block's
  // statements and an if's parts are walked from here, and false skips the
  // children.
  bool Pre(ast::Node* n) override {
    if (dead(n)) return false;
    if (auto* b = ast::As<ast::Block>(n)) {
      walkStmts(b->Stmts, b->ValueBlock, nullptr, 0);
      return false;
    }
    auto* s = ast::As<ast::IfStmt>(n);
    if (s == nullptr || s->Pattern != nullptr) return true;
    walkIfChain(s);
    return false;
  }
  void Post(ast::Node*) override {}
  // Nothing is done after a node's children: no call per node follows them.
  void walk(ast::Node* n) {
    if (n == nullptr) return;
    if (const visitor::Preorder* order = a_.walkOrderOf(n)) {
      if (int64_t at = order->Find(n); at >= 0) {
        walkAt(*order, static_cast<uint32_t>(at));
        return;
      }
    }
    a_.eachNode(n, [this](ast::Node* m) { return Pre(m); });
  }

 private:
  bool dead(const ast::Node* n) const { return !sp_.deadNodes.empty() && sp_.deadNodes.contains(n->NodeID()); }

  // The subtree at position i of a recorded walk order, read from the list:
  // only blocks and plain ifs have anything to do, every other node is
  // passed over in the loop.
  void walkAt(const visitor::Preorder& order, uint32_t i) {
    for (uint32_t to = order.end(i); i < to;) {
      ast::Node* n = order.node(i);
      if (dead(n)) {
        i = order.end(i);
        continue;
      }
      switch (n->kind()) {
        case ast::NodeKind::Block: {
          auto* b = ast::Cast<ast::Block>(n);
          walkStmts(b->Stmts, b->ValueBlock, &order, i + 1);
          i = order.end(i);
          continue;
        }
        case ast::NodeKind::IfStmt:
          if (auto* s = ast::Cast<ast::IfStmt>(n); s->Pattern == nullptr) {
            walkIfChain(s);
            i = order.end(i);
            continue;
          }
          break;
        default:
          break;
      }
      ++i;
    }
  }

  // An else-if chain is walked arm by arm in a loop: its arms are siblings,
  // and a chain may be far longer than the tree is deep.
  void walkIfChain(ast::IfStmt* s) {
    while (true) {
      walk(s->Cond);
      auto [value, known] = evalCond(s->Cond);
      ast::Node* next = nullptr;
      if (!known) {
        walk(s->Then);
        next = s->Else;
      } else {
        sp_.knownConds[s->NodeID()] = value;
        if (value) {
          if (s->Else != nullptr) sp_.deadNodes.insert(s->Else->NodeID());
          walk(s->Then);
        } else {
          if (s->Then != nullptr) sp_.deadNodes.insert(s->Then->NodeID());
          next = s->Else;
        }
      }
      if (next == nullptr) break;
      auto* arm = ast::As<ast::IfStmt>(next);
      if (arm == nullptr || arm->Pattern != nullptr || sp_.deadNodes.contains(arm->NodeID())) {
        walk(next);
        break;
      }
      s = arm;
    }
  }

  // A block's statements; from a walk order, the first one listed at `at`
  // and each next one just past the one before, as the order lists a
  // block's children.
  void walkStmts(const std::vector<ast::Stmt*>& stmts, bool valueBlock, const visitor::Preorder* order, uint32_t at) {
    for (size_t i = 0; i < stmts.size(); ++i) {
      if (order != nullptr && stmts[i] != nullptr) {
        if (at < order->size() && order->node(at) == stmts[i]) {
          walkAt(*order, at);
          at = order->end(at);
        } else {
          order = nullptr;
          walk(stmts[i]);
        }
      } else {
        walk(stmts[i]);
      }
      // Until a condition is folded both questions have the same answer, and
      // only a statement that leaves because of a folded one ends the list.
      if (valueBlock || i + 1 == stmts.size() || sp_.knownConds.empty()) continue;
      if (term_.Terminates(stmts[i]) && !syn_.Terminates(stmts[i])) {
        for (size_t j = i + 1; j < stmts.size(); ++j) {
          if (stmts[j] != nullptr) sp_.deadNodes.insert(stmts[j]->NodeID());
        }
        return;
      }
    }
  }

  // Folding is an attempt: a condition that is not known, for whatever
  // reason, leaves both branches live and reports nothing.
  std::pair<bool, bool> evalCond(ast::Expr* cond) {
    Answer v = a_.need(cond, env_);
    if (!v.ok && v.step.status == Status::Blocked) {
      a_.drainSolver();
      v = a_.need(cond, env_);
    }
    if (!v.ok) {
      // A failed attempt may be run again when the value is required, and
      // may then have one.
      if (v.step.status == Status::Blocked || v.step.cause == Cause::Speculative) sp_.settled = false;
      return {false, false};
    }
    const auto* b = a_.ctx().Pool.GetIf<intern::BoolValue>(v.value);
    if (b == nullptr) return {false, false};
    return {b->V, true};
  }

  Analyzer& a_;
  int64_t env_;
  Analyzer::FrameSpec& sp_;
  terminate::Terminator term_;
  terminate::Terminator syn_;
};

}  // namespace

Analyzer::FrameSpec Analyzer::specializeFrame(ast::Node* body, int64_t env) {
  FrameSpec sp;
  SpecializeWalker w(*this, env, sp);
  w.walk(body);
  for (const auto& [id, v] : sp.knownConds) condFacts_[{id, env}] = v;
  return sp;
}

}  // namespace ryn::transform::solver
