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

  bool Pre(ast::Node* n) override {
    if (!sp_.deadNodes.empty() && sp_.deadNodes.contains(n->NodeID())) return false;
    if (auto* b = ast::As<ast::Block>(n)) {
      walkStmts(b->Stmts, b->ValueBlock);
      return false;
    }
    auto* s = ast::As<ast::IfStmt>(n);
    if (s == nullptr || s->Pattern != nullptr) return true;
    // An else-if chain is walked arm by arm in a loop: its arms are siblings,
    // and a chain may be far longer than the tree is deep.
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
    return false;
  }
  void Post(ast::Node*) override {}
  // Nothing is done after a node's children: no call per node follows them.
  void walk(ast::Node* n) {
    a_.eachNode(n, [this](ast::Node* m) { return Pre(m); });
  }

 private:
  void walkStmts(const std::vector<ast::Stmt*>& stmts, bool valueBlock) {
    for (size_t i = 0; i < stmts.size(); ++i) {
      walk(stmts[i]);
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
    if (!v.ok) return {false, false};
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
