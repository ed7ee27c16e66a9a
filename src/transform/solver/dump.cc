#include <fmt/format.h>

#include "token/line_map.h"
#include "transform/context.h"
#include "transform/intern/format.h"
#include "transform/solver/solver.h"
#include "visitor/visitor.h"

namespace ryn::transform::solver {

std::string DumpTypes(Context& ctx, ast::File* file) {
  token::LineMap lines = token::NewLineMap(ctx.Sources[file]);
  std::string out;
  struct V : visitor::Visitor {
    Context* ctx;
    token::LineMap* lines;
    std::string* out;
    bool Pre(ast::Node* n) override {
      if (ctx->DeadNodes.contains(n->NodeID())) return false;
      auto* e = ast::As<ast::Expr>(n);
      if (e == nullptr) return true;
      token::LineColumn pos = lines->Position(e->Span.Start);
      std::string type = "-", value = "-";
      if (auto t = ctx->NodeType.find(e->NodeID()); t != ctx->NodeType.end()) type = intern::Format(ctx->Pool, t->second);
      if (auto v = ctx->KnownValues.find(e); v != ctx->KnownValues.end()) value = intern::Format(ctx->Pool, v->second);
      *out += fmt::format("{}:{} {} type={} value={}\n", pos.Line, pos.Column, ast::KindName(e->kind()), type, value);
      return true;
    }
    void Post(ast::Node*) override {}
  } v;
  v.ctx = &ctx;
  v.lines = &lines;
  v.out = &out;
  visitor::Walk(v, file);
  return out;
}

}  // namespace ryn::transform::solver
