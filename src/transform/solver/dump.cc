/*
 * Prints what the solver found as text, in two forms. DumpTypes walks one file and writes a row
 * for each live expression, in tree order. DumpFrames writes the instances, the replacements in
 * their overlays and the facts kept in the context. It first indexes the parsed trees through
 * FrameText: a node found there is shown by its source text, any other is taken as made by the
 * solver and spelled out from its parts. Rows taken from maps are sorted by position and then by
 * text, so that hash order does not show in the output.
 */
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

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
  // Valid indices run from 1 to Len inclusive. Anything else must not reach Get and is left to the
  // pool's formatter.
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
  // A float prints the literal it was stored with, so no digits change through conversion.
  if (const auto* f = std::get_if<intern::FloatValue>(&value)) return f->Lit;
  if (const auto* s = std::get_if<intern::SeqValue>(&value)) return "[" + list(s->Elements) + "]";
  if (const auto* e = std::get_if<intern::EnumValue>(&value)) {
    std::string name = intern::Format(pool, e->Type);
    // The variant number is checked against the list before use; one out of range leaves just the
    // type's name. With type E, variant A and payload 1 and 2 the result is `E.A(1, 2)`, and
    // without payload `E.A`.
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
      // Returning false skips the whole subtree, so nothing below a dead node is printed either.
      if (ctx->DeadNodes.contains(n->NodeID())) return false;
      auto* e = ast::As<ast::Expr>(n);
      // Statements and other nodes give no row, but the walk goes on to the expressions inside
      // them.
      if (e == nullptr) return true;
      token::LineColumn pos = lines->Position(e->Span.Start);
      // A dash marks a missing entry, so an expression the solver recorded nothing for still gets
      // its row, ending in `type=- value=-`.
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

namespace {

// Source text of a tree node, or the synthesized form of a call, switch or
// negation that the desugarers made.
class FrameText {
 public:
  // Indexes the nodes of all files, or of the entry file alone when the file list is empty. This
  // has to be complete before any text is made, since a node missing from the index is printed as
  // synthesized.
  explicit FrameText(Context& ctx) : ctx_(ctx) {
    struct Collect : visitor::Visitor {
      absl::flat_hash_set<const ast::Node*>* tree;
      absl::flat_hash_map<ast::NodeID, const ast::Node*>* byId;
      bool Pre(ast::Node* n) override {
        byId->emplace(n->NodeID(), n);
        // A node met a second time is not entered again, so a shared subtree is walked once.
        return tree->insert(n).second;
      }
      void Post(ast::Node*) override {}
    } c;
    c.tree = &tree_;
    c.byId = &byId_;
    for (ast::File* file : ctx.Files) visitor::Walk(c, file);
    if (ctx.Files.empty() && ctx.Entry != nullptr) visitor::Walk(c, ctx.Entry);
  }

  std::string place(const ast::Node* n) {
    ast::File* file = ctx_.FileOfNode(n);
    // A node without a file has no position; sortedLines puts its row first.
    if (file == nullptr) return "?";
    auto& lines = lineMaps_.try_emplace(file, token::NewLineMap(ctx_.Sources[file])).first->second;
    token::LineColumn pos = lines.Position(n->Span.Start);
    return fmt::format("{}:{}", pos.Line, pos.Column);
  }

  // The tree node of an identity; null for one the solver made.
  const ast::Node* node(ast::NodeID id) const {
    auto it = byId_.find(id);
    return it == byId_.end() ? nullptr : it->second;
  }

  // A synthesized node carries the span of what it replaced, so cutting its text from the source
  // would show the old code. It is written out from its parts instead, while its operands still
  // come from the source: the replacement of `x[i]` prints as `x.@index(i)`.
  std::string expr(const ast::Node* n) {
    if (n == nullptr) return "-";
    if (const auto* call = ast::As<ast::CallExpr>(n); call != nullptr && synthesized(call)) {
      std::string out = expr(call->Callee) + "(";
      for (size_t i = 0; i < call->Args.size(); ++i) out += (i > 0 ? ", " : "") + expr(call->Args[i]);
      return out + ")";
    }
    if (const auto* f = ast::As<ast::FieldExpr>(n); f != nullptr && synthesized(f)) {
      return expr(f->Subject) + "." + f->Name;
    }
    // The desugarer makes no unary node but the negation, so the operator is not looked at.
    if (const auto* u = ast::As<ast::UnaryExpr>(n); u != nullptr && synthesized(u)) return "!" + expr(u->Operand);
    if (const auto* id = ast::As<ast::Ident>(n); id != nullptr && synthesized(id)) return binder(id->Name);
    if (const auto* lit = ast::As<ast::IntLit>(n); lit != nullptr && synthesized(lit)) return lit->Value;
    if (const auto* sw = ast::As<ast::SwitchStmt>(n); sw != nullptr && synthesized(sw)) {
      std::string out = "switch " + expr(sw->Subject) + " {";
      for (const ast::Arm* arm : sw->Arms) out += " " + pattern(arm->Pattern) + " => " + stmt(arm->Body) + ";";
      return out + " }";
    }
    ast::File* file = ctx_.FileOfNode(n);
    if (file == nullptr) return "?";
    const std::string& src = ctx_.Sources[file];
    // The span must lie within the source and not run backwards; otherwise substr could throw or
    // return the wrong stretch.
    if (n->Span.Start < 0 || static_cast<size_t>(n->Span.End) > src.size() || n->Span.Start > n->Span.End) return "?";
    return src.substr(n->Span.Start, n->Span.End - n->Span.Start);
  }

 private:
  // A catch binder is named after a node identity, whose high bits come
  // from the file's path: only the number within the file is shown.
  static std::string binder(const std::string& name) {
    // The shortest binder is `$q`, one digit and the closing letter, four characters in all. Other
    // names pass through unchanged.
    if (name.size() < 4 || name.compare(0, 2, "$q") != 0) return name;
    // Parsing stops at the closing letter, and the mask keeps the low 24 bits: `$q1342177322v`
    // holds 0x5000002A, of which 0x2A remains, so it prints as `$q42v`.
    uint64_t id = std::strtoull(name.c_str() + 2, nullptr, 10);
    return "$q" + std::to_string(id & 0xFFFFFF) + name.back();
  }

  // Made by the solver: in no file's tree, so not in the text.
  bool synthesized(const ast::Node* n) { return !tree_.contains(n); }

  // Covers the pattern kinds that desugarCatch builds; any other prints as a question mark.
  std::string pattern(const ast::Pattern* p) {
    if (const auto* cp = ast::As<ast::CallPattern>(p)) {
      std::string out = cp->Name + "(";
      for (size_t i = 0; i < cp->Args.size(); ++i) out += (i > 0 ? ", " : "") + pattern(cp->Args[i]);
      return out + ")";
    }
    if (const auto* b = ast::As<ast::BindPattern>(p)) return binder(b->Name);
    if (const auto* np = ast::As<ast::NamePattern>(p)) return np->Name;
    if (ast::Is<ast::WildcardPattern>(p)) return "_";
    return "?";
  }

  std::string stmt(const ast::Stmt* s) {
    if (const auto* es = ast::As<ast::ExprStmt>(s)) return expr(es->Expr);
    // Only a block made for a propagated failure is opened up. A block the user wrote falls
    // through to the last line and is cut from the source whole.
    if (const auto* b = ast::As<ast::Block>(s); b != nullptr && synthesized(b)) {
      std::string out = "{";
      for (const ast::Stmt* inner : b->Stmts) out += " " + stmt(inner);
      return out + " }";
    }
    if (const auto* r = ast::As<ast::ReturnStmt>(s)) return "return " + expr(r->Value);
    return expr(s);
  }

  Context& ctx_;
  absl::flat_hash_set<const ast::Node*> tree_;
  absl::flat_hash_map<ast::NodeID, const ast::Node*> byId_;
  absl::flat_hash_map<ast::File*, token::LineMap> lineMaps_;
};

// Turns any range of node and value pairs into rows, each led by its place. The callback gives the
// text after the place, and the row ends up in the output only after sorting.
template <typename Map, typename F>
void sortedLines(FrameText& text, const Map& map, std::string& out, F line) {
  std::vector<std::pair<std::string, std::string>> rows;
  for (const auto& [node, value] : map) rows.emplace_back(text.place(node), line(node, value));
  std::sort(rows.begin(), rows.end(), [](const auto& x, const auto& y) {
    // Positions are compared as numbers: as plain strings `10:2` would come before `9:5`. atoi
    // stops at the colon, so the first call reads the line and the second the column. A place
    // without a colon sorts as 0, 0.
    auto key = [](const std::string& p) {
      size_t colon = p.find(':');
      if (colon == std::string::npos) return std::pair<int, int>{0, 0};
      return std::pair<int, int>{std::atoi(p.c_str()), std::atoi(p.c_str() + colon + 1)};
    };
    // The text breaks ties, so two rows at the same place keep one order whatever the order of the
    // map.
    return std::make_pair(key(x.first), x.second) < std::make_pair(key(y.first), y.second);
  });
  for (auto& [place, text] : rows) out += place + " " + text + "\n";
}

// Gives `name[args]`, with the receiver type and a dot in front for a method. The brackets are
// there even when the list is empty, and a missing instance or declaration prints as a dash.
std::string instanceText(Context& ctx, const MonomorphInstance* inst) {
  if (inst == nullptr || inst->Decl == nullptr) return "-";
  std::string out = inst->Decl->Name;
  if (inst->Recv != 0) out = intern::Format(ctx.Pool, inst->Recv) + "." + out;
  // Overloads of a free function share the name: their parameter types
  // tell them apart.
  int named = 0;
  // Only reachable functions are counted, so a name gets its parameter types once two reachable
  // declarations share it. Methods are not counted, as their receiver is already shown.
  if (inst->Recv == 0 && ctx.ReachableFns) {
    for (ast::ValueDecl* d : *ctx.ReachableFns) named += d->Name == inst->Decl->Name ? 1 : 0;
  }
  if (named > 1) {
    out += "(";
    for (size_t i = 0; i < inst->ParamTypes.size(); ++i) {
      out += (i > 0 ? ", " : "") + intern::Format(ctx.Pool, inst->ParamTypes[i]);
    }
    out += ")";
  }
  out += "[";
  auto args = ctx.Pool.SeqGet(inst->Args);
  for (size_t i = 0; i < args.size(); ++i) {
    // Argument 0 means no value for that position; the underscore keeps the later ones in their
    // places.
    out += (i > 0 ? ", " : "") + (args[i] == 0 ? std::string("_") : valueText(ctx.Pool, args[i]));
  }
  return out + "]";
}

// Declared ahead because overlayLines calls it before its definition.
std::string witnessText(Context& ctx, const Witness* w);

// A closure type prints as its signature: its environment shows beside it.
std::string typeText(const intern::Pool& pool, Index t) {
  std::string out = intern::Format(pool, t);
  if (const auto* c = pool.GetIf<intern::ClosureType>(t); c != nullptr && c->Env != 0) {
    out += " env=" + intern::Format(pool, c->Env);
  }
  return out;
}

// Serves an instance's overlay and the context alike, as the context is itself a set of overlays.
// Each kind of entry is sorted on its own, so rows are in order of position within a kind but not
// across kinds.
void overlayLines(Context& ctx, FrameText& text, const Overlays& ov, std::string& out) {
  sortedLines(text, ov.CallTargets, out,
              [&](auto*, MonomorphInstance* inst) { return "calls " + instanceText(ctx, inst); });
  sortedLines(text, ov.UnionCallTargets, out, [&](auto*, const std::vector<MonomorphInstance*>& insts) {
    std::string s = "calls per member";
    for (MonomorphInstance* i : insts) s += " " + instanceText(ctx, i);
    return s;
  });
  auto subst = [&](auto*, const ast::Node* sub) { return "becomes " + text.expr(sub); };
  sortedLines(text, ov.IndexCallSubst, out, subst);
  sortedLines(text, ov.IndexSetSubst, out, subst);
  sortedLines(text, ov.ForInCallSubst, out, subst);
  sortedLines(text, ov.ForInLenSubst, out, subst);
  // These three maps exist only after a first store, so each is tested before it is read.
  if (ov.BinaryCallSubst) sortedLines(text, *ov.BinaryCallSubst, out, subst);
  if (ov.CompoundCallSubst) sortedLines(text, *ov.CompoundCallSubst, out, subst);
  if (ov.CatchSubst) sortedLines(text, *ov.CatchSubst, out, subst);
  // Witnesses are keyed by identity, not by node, so the node is looked up to get a position.
  // Entries whose node is in no parsed tree are left out.
  std::vector<std::pair<const ast::Node*, const Witness*>> witnesses;
  for (const auto& [id, w] : ov.Witnesses) {
    if (const ast::Node* n = text.node(id); n != nullptr && w != nullptr) witnesses.emplace_back(n, w);
  }
  sortedLines(text, witnesses, out, [&](const ast::Node*, const Witness* w) { return witnessText(ctx, w); });
}

// A method table names the method filling each slot; a closure's names
// each capture with its type.
std::string witnessText(Context& ctx, const Witness* w) {
  bool closure = w->Kind == WitnessKind::WitnessClosure;
  std::string out = std::string(closure ? "closure witness " : "method witness ") + intern::Format(ctx.Pool, w->Subject) +
                    " by " + intern::Format(ctx.Pool, w->Selector) + ":";
  // Slots print in table order. A slot holding a value shows its name and type; any other shows
  // the method filling it, with its receiver type if it has one, or a dash when no declaration is
  // set.
  for (const WitnessSlot& slot : w->Slots) {
    if (slot.Kind == WitnessSlotKind::SlotValue) {
      out += " " + slot.Name + " " + intern::Format(ctx.Pool, slot.Type);
    } else {
      std::string name = slot.Decl == nullptr ? "-" : slot.Decl->Name;
      out += " " + (slot.Recv != 0 ? intern::Format(ctx.Pool, slot.Recv) + "." : "") + name;
    }
  }
  return out;
}

// Sorted by name, as the set's own order is not by name. Each name brings its own leading space,
// so an empty or absent set leaves the heading alone on its line. A declaration without a name
// shows as `<call>`.
std::string declNames(const std::optional<OrderedSet<ast::ValueDecl*>>& set) {
  std::vector<std::string> names;
  if (set) {
    for (ast::ValueDecl* d : *set) names.push_back(d->Name.empty() ? "<call>" : d->Name);
  }
  std::sort(names.begin(), names.end());
  std::string out;
  for (const std::string& n : names) out += " " + n;
  return out;
}

}  // namespace

// Writes the reachable functions, then each instance with its overlay, then the context's own
// overlay and tables. The text helper is built once and shared by all sections, since making it
// walks every tree.
std::string DumpFrames(Context& ctx) {
  FrameText text(ctx);
  std::string out = "reachable:" + declNames(ctx.ReachableFns) + "\n";
  for (const auto& [key, inst] : ctx.Monomorphs) {
    out += "instance " + instanceText(ctx, inst);
    // Index 0 stands for no result here and for no concrete return below, so those parts are left
    // out of the heading.
    if (inst->Result != 0) out += " = " + valueText(ctx.Pool, inst->Result);
    if (inst->ConcreteReturn != 0) out += " returns " + typeText(ctx.Pool, inst->ConcreteReturn);
    out += "\n";
    overlayLines(ctx, text, inst->Overlays, out);
  }
  // Replacements that storeSubst filed for a non-generic instance are held in both places, so they
  // appear under the instance and again here.
  overlayLines(ctx, text, ctx, out);
  sortedLines(text, ctx.FnConcreteReturn, out,
              [&](auto*, Index t) { return "returns " + typeText(ctx.Pool, t); });
  sortedLines(text, ctx.KnownArgPrefix, out, [](auto*, int64_t n) { return "known prefix " + std::to_string(n); });
  if (ctx.CompoundDeadBinaries) {
    // sortedLines expects pairs, so the members of a set are given a dummy 0 that the callback
    // ignores; the stable expressions below are treated alike.
    std::vector<std::pair<ast::BinaryExpr*, int>> dead;
    for (ast::BinaryExpr* b : *ctx.CompoundDeadBinaries) dead.emplace_back(b, 0);
    sortedLines(text, dead, out, [&](ast::BinaryExpr* b, int) { return "dead " + text.expr(b); });
  }
  std::vector<std::pair<ast::Expr*, int>> stable;
  for (ast::Expr* e : ctx.StableExprs) stable.emplace_back(e, 0);
  sortedLines(text, stable, out, [&](ast::Expr* e, int) { return "stable " + text.expr(e); });
  for (const auto& [key, w] : ctx.WitnessTables) out += "witness " + key.Subject + " | " + key.Slots + "\n";
  out += "can panic:" + declNames(ctx.CanPanic) + "\n";
  out += "reads frame:" + declNames(ctx.ReadsFrame) + "\n";
  return out;
}

}  // namespace ryn::transform::solver
