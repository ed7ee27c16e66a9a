// The types of constructs that yield a value through control flow: a block
// used as an expression (a value block's tail or valued breaks; a function
// body's first return), and `if` and `switch` used as expressions, whose
// value-giving branches must agree on one type. Nothing here reports: a
// disagreement fails the query and the checks after the run report what is
// missing where it matters.
#include "transform/solver/analyzer.h"
#include "visitor/visitor.h"

namespace ryn::transform::solver {

namespace {
// The value expressions of the valued breaks of a block, in walk order,
// outside nested value blocks and functions (their breaks are their own).
struct ValuedBreakCollect : visitor::Visitor {
  ast::Block* root = nullptr;
  std::vector<ast::Expr*> out;
  bool Pre(ast::Node* n) override {
    if (n != root) {
      if (const auto* b = ast::As<ast::Block>(n); b != nullptr && b->ValueBlock) return false;
      if (ast::Is<ast::ArrowExpr>(n)) return false;
    }
    if (auto* br = ast::As<ast::BreakStmt>(n); br != nullptr && br->Value != nullptr) out.push_back(br->Value);
    return true;
  }
  void Post(ast::Node*) override {}
};
}  // namespace

std::vector<ast::Expr*> Analyzer::valuedBreaks(ast::Block* block) {
  ValuedBreakCollect c;
  c.root = block;
  if (block != nullptr) visitor::Walk(c, block);
  return std::move(c.out);
}

Analyzer::Yield Analyzer::typeOfBlockReturn(const std::vector<ast::Stmt*>& stmts, int64_t env) {
  for (ast::Stmt* s : stmts) {
    auto* r = ast::As<ast::ReturnStmt>(s);
    if (r == nullptr || r->Value == nullptr) continue;
    Answer t = needType(r->Value, env);
    return Yield{t.value, t.step, t.ok, true};
  }
  return Yield{0, Step::Done(), true, false};
}

Step Analyzer::typeOfBlock(const std::vector<ast::Stmt*>& stmts, int64_t env) {
  for (ast::Stmt* s : stmts) {
    if (auto* r = ast::As<ast::ReturnStmt>(s)) {
      if (r->Value == nullptr) return finish(unit());
      Answer t = needType(r->Value, env);
      if (!t.ok) return t.step;
      return finish(t.value);
    }
    if (auto* i = ast::As<ast::IfStmt>(s); i != nullptr && i->Then != nullptr) {
      Yield y = typeOfBlockReturn(i->Then->Stmts, env);
      if (!y.found) continue;
      if (!y.ok) return y.step;
      return finish(y.type);
    }
  }
  return finish(unit());
}

Analyzer::Yield Analyzer::blockTailType(ast::Block* block, int64_t env) {
  if (block == nullptr || block->Stmts.empty()) return Yield{0, Step::Done(), true, false};
  ast::Stmt* last = block->Stmts.back();
  if (auto* es = ast::As<ast::ExprStmt>(last)) {
    Answer t = needType(es->Expr, env);
    return Yield{t.value, t.step, t.ok, t.ok};
  }
  if (ast::Is<ast::SwitchStmt>(last) || ast::Is<ast::IfStmt>(last) || ast::Is<ast::Block>(last)) {
    Answer t = needType(ast::As<ast::Expr>(last), env);
    if (!t.ok) return Yield{0, t.step, false, false};
    bool value = t.value != 0 && !intern::IsNoValue(ctx_.Pool, t.value);
    return Yield{value ? t.value : 0, t.step, true, value};
  }
  return Yield{0, Step::Done(), true, false};
}

Analyzer::Yield Analyzer::blockYield(ast::Block* block, int64_t env) {
  Yield tail = blockTailType(block, env);
  if (!tail.ok || tail.found) return tail;
  Index result = 0;
  for (ast::Expr* v : valuedBreaks(block)) {
    Answer t = needType(v, env);
    if (t.ok) {
      if (t.value == 0) continue;
      if (result == 0) {
        result = t.value;
      } else if (t.value != result) {
        return Yield{0, Step::Poisoned(), false, false};
      }
      continue;
    }
    if (t.step.status == Status::Blocked) return Yield{0, t.step, false, false};
    // A break whose value has no type leaves the others to decide.
  }
  return Yield{result, Step::Done(), true, result != 0};
}

Step Analyzer::typeOfValueBlock(ast::Block* block, int64_t env) {
  Yield y = blockYield(block, env);
  if (!y.ok) return y.step;
  return finish(y.found ? y.type : unit());
}

Step Analyzer::typeOfIfExpr(ast::IfStmt* stmt, int64_t env) {
  auto tailAnswer = [&](ast::Block* b) -> Step {
    Yield y = blockTailType(b, env);
    if (!y.ok) return y.step;
    return finish(y.found ? y.type : unit());
  };
  if (auto it = condFacts_.find({stmt->NodeID(), env}); it != condFacts_.end()) {
    // A condition known in this frame leaves only the branch taken to decide.
    if (it->second) return tailAnswer(stmt->Then);
    if (auto* eb = ast::As<ast::Block>(stmt->Else)) return tailAnswer(eb);
    if (auto* ei = ast::As<ast::IfStmt>(stmt->Else)) {
      Answer t = needType(ei, env);
      if (!t.ok) return t.step;
      return finish(t.value);
    }
  }
  Yield then = blockTailType(stmt->Then, env);
  if (!then.ok) return then.step;
  Index g = then.found ? then.type : 0;
  if (auto* ei = ast::As<ast::IfStmt>(stmt->Else)) {
    Answer t = needType(ei, env);
    if (!t.ok) return t.step;
    if (g != 0 && g != t.value) return Step::Poisoned();
    if (g == 0) g = t.value;
  } else if (auto* eb = ast::As<ast::Block>(stmt->Else)) {
    Yield e = blockTailType(eb, env);
    if (!e.ok) return e.step;
    if (e.found) {
      if (g != 0 && e.type != g) return Step::Poisoned();
      if (g == 0) g = e.type;
    }
  }
  return finish(g != 0 ? g : unit());
}

Step Analyzer::typeOfSwitchExpr(ast::SwitchStmt* stmt, int64_t env) {
  Index first = 0;
  for (ast::Arm* arm : stmt->Arms) {
    Yield y{0, Step::Done(), true, false};
    if (auto* es = ast::As<ast::ExprStmt>(arm->Body)) {
      Answer t = needType(es->Expr, env);
      y = Yield{t.value, t.step, t.ok, t.ok};
    } else if (auto* b = ast::As<ast::Block>(arm->Body)) {
      y = blockTailType(b, env);
    }
    if (!y.ok) return y.step;
    if (!y.found) continue;
    if (first == 0) {
      first = y.type;
    } else if (y.type != first) {
      return Step::Poisoned();
    }
  }
  return finish(first != 0 ? first : unit());
}

}  // namespace ryn::transform::solver
