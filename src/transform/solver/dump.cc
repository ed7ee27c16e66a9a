#include <fmt/format.h>

#include "token/line_map.h"
#include "transform/context.h"
#include "transform/intern/format.h"
#include "transform/solver/solver.h"
#include "visitor/visitor.h"

namespace ryn::transform::solver {

namespace {

// Values in source-like syntax; the pool's own text covers types and the
// values it knows.
std::string valueText(const intern::Pool& pool, intern::Index v) {
  if (v == 0 || v > pool.Len()) return intern::Format(pool, v);
  const intern::Value& value = pool.Get(v);
  auto list = [&](intern::SeqIndex seq) {
    std::string out;
    for (intern::Index e : pool.SeqGet(seq)) {
      if (!out.empty()) out += ", ";
      out += valueText(pool, e);
    }
    return out;
  };
  if (const auto* f = std::get_if<intern::FloatValue>(&value)) return f->Lit;
  if (const auto* s = std::get_if<intern::SeqValue>(&value)) return "[" + list(s->Elements) + "]";
  if (const auto* e = std::get_if<intern::EnumValue>(&value)) {
    std::string name = intern::Format(pool, e->Type);
    if (const auto* et = pool.GetIf<intern::EnumType>(e->Type);
        et != nullptr && e->Variant >= 0 && static_cast<size_t>(e->Variant) < et->Variants.size()) {
      name += "." + et->Variants[static_cast<size_t>(e->Variant)].Name;
    }
    if (pool.SeqGet(e->Payload).empty()) return name;
    return name + "(" + list(e->Payload) + ")";
  }
  if (const auto* c = std::get_if<intern::ClosureValue>(&value)) {
    return "closure(" + list(c->Env) + ")";
  }
  return intern::Format(pool, v);
}

}  // namespace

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
      if (auto t = ctx->NodeType.find(e->NodeID()); t != ctx->NodeType.end()) {
        type = intern::Format(ctx->Pool, t->second);
        // A closure prints as its signature; its captures show beside it.
        if (const auto* c = ctx->Pool.GetIf<intern::ClosureType>(t->second); c != nullptr && c->Env != 0) {
          type += " env=" + intern::Format(ctx->Pool, c->Env);
        }
      }
      if (auto v = ctx->KnownValues.find(e); v != ctx->KnownValues.end()) value = valueText(ctx->Pool, v->second);
      // A narrowed name that keeps its union type shows the members still live.
      if (auto s = ctx->Symbols.Of.find(e); s != ctx->Symbols.Of.end()) {
        if (auto live = ctx->NarrowedLive.find(s->second); live != ctx->NarrowedLive.end()) {
          type += " live=";
          for (size_t i = 0; i < live->second.size(); ++i) {
            type += (i == 0 ? "" : " | ") + intern::Format(ctx->Pool, live->second[i]);
          }
        }
      }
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
