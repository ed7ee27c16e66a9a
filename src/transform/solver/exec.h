// The state of one known-block execution, kept between resumptions so that
// the interpreter continues where it stopped when a value it needed was not
// known yet.
#pragma once

#include <cstdint>
#include <vector>

#include "ast/ast.h"
#include "transform/solver/analyzer.h"

namespace ryn::transform::solver {

// The statements a frame runs: a block's own list, read in place (the
// syntax tree outlives the execution and no block it runs is rewritten), or
// a lone statement such as an arm's body. A frame is pushed for every loop
// round and branch taken: it copies nothing.
struct StmtList {
  const std::vector<ast::Stmt*>* list = nullptr;
  ast::Stmt* one = nullptr;

  static StmtList Of(const std::vector<ast::Stmt*>& stmts) { return StmtList{&stmts, nullptr}; }
  size_t size() const { return list != nullptr ? list->size() : (one != nullptr ? 1 : 0); }
  ast::Stmt* operator[](size_t i) const { return list != nullptr ? (*list)[i] : one; }
};

// One running statement list, loop, for-in loop or labelled block.
struct ExecFrame {
  StmtList stmts;
  size_t pc = 0;
  ast::ForStmt* loop = nullptr;
  ast::BlockStmt* block = nullptr;
  ast::ForInStmt* forIn = nullptr;
  int64_t iterNext = 0;
  int64_t iterEnd = 0;
  bool iterIncl = false;
  Index iterType = 0;  // the counter's type of a range loop
  bool iterStarted = false;
  std::vector<Index> seqElems;
};

struct DeferEntry {
  StmtList stmts;
  bool isCatch = false;
};

struct ExecTask {
  ExecTask(Analyzer* analyzer, ast::Block* b, int64_t e)
      : a(analyzer), block(b), env(e), cur(e), body(analyzer->isFnBody(b)) {}

  Analyzer* a;
  ast::Block* block;
  int64_t env;
  std::vector<ExecFrame> stack;
  int64_t cur;
  bool init = false;
  // The block is a function's body. A `return` in any other block (a catch
  // handler, a branch or block used as a value) leaves the function, as it
  // does at run time: its value travels up as a propagated exit would, to
  // the body, whose value it becomes.
  bool body = false;
  std::vector<DeferEntry> defers;
  bool exiting = false;
  Index exitVal = 0;
  bool exitProp = false;
  int64_t deferNext = -1;
};

}  // namespace ryn::transform::solver
