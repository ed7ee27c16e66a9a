// The test-facing account of one file's resolution.
#include <map>
#include <string>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "fmt/format.h"
#include "token/line_map.h"
#include "transform/context.h"
#include "transform/intern/format.h"
#include "transform/resolve/resolve.h"
#include "visitor/visitor.h"

namespace ryn::transform::resolve {

namespace {

// Renders what resolution recorded for one file as text, one line per fact. DumpResolution builds
// a dumper, whose constructor first maps the nodes of the context's files to those files and makes
// a line map for each, because a symbol here may be declared elsewhere. run() then walks the
// requested file once and goes over the collected nodes for symbols, closures and address-taken
// declarations in turn, with the method tables printed before the last. Positions go through
// place() and symbols through symbolText(), so they read alike in every section.
std::string_view kindName(SymbolKind kind) {
  static constexpr std::pair<SymbolKind, std::string_view> kNames[] = {
      {SymbolKind::SymDecl, "SymDecl"},
      {SymbolKind::SymGlobal, "SymGlobal"},
      {SymbolKind::SymLocal, "SymLocal"},
      {SymbolKind::SymParam, "SymParam"},
      {SymbolKind::SymImport, "SymImport"},
      {SymbolKind::SymLoopVar, "SymLoopVar"},
      {SymbolKind::SymBuiltinType, "SymBuiltinType"},
      {SymbolKind::SymCNamespace, "SymCNamespace"},
      {SymbolKind::SymCFn, "SymCFn"},
      {SymbolKind::SymCFnBody, "SymCFnBody"},
      {SymbolKind::SymCType, "SymCType"},
      {SymbolKind::SymTarget, "SymTarget"},
      {SymbolKind::SymIntrinsic, "SymIntrinsic"},
      {SymbolKind::SymRecover, "SymRecover"},
  };
  for (const auto& [k, name] : kNames) {
    if (k == kind) return name;
  }
  // A kind missing from the table still prints, under this placeholder, so the table needs a new
  // row whenever SymbolKind grows.
  return "Sym?";
}

// Where a declaring node names what it declares.
token::Span declaringSpan(const ast::Node* node) {
  if (auto* d = ast::As<ast::ValueDecl>(node)) return d->NameSpan;
  // A parameter whose name span is empty is placed by its whole span instead.
  if (auto* p = ast::As<ast::Param>(node))
    return p->NameSpan.End > p->NameSpan.Start ? p->NameSpan : p->Span;
  if (auto* b = ast::As<ast::Binding>(node)) return b->NameSpan;
  if (auto* f = ast::As<ast::CFnDecl>(node)) return f->NameSpan;
  if (auto* s = ast::As<ast::CStructDecl>(node)) return s->NameSpan;
  if (auto* u = ast::As<ast::CUnionDecl>(node)) return u->NameSpan;
  if (auto* e = ast::As<ast::CEnumDecl>(node)) return e->NameSpan;
  return node->Span;
}

// Every node of every file, mapped to its file.
struct nodeFiles final : visitor::Visitor {
  absl::flat_hash_map<const ast::Node*, ast::File*> of;
  ast::File* file = nullptr;
  bool Pre(ast::Node* node) override {
    // emplace keeps the first entry, so a node reachable from two files belongs to the one walked
    // first.
    of.emplace(node, file);
    return true;
  }
  void Post(ast::Node*) override {}
};

// The nodes of one file in walk order; a node shared by several places (a
// parameter default appended to calls) is listed once, where first met.
struct nodeOrder final : visitor::Visitor {
  std::vector<ast::Node*> nodes;
  absl::flat_hash_set<ast::Node*> seen;
  bool Pre(ast::Node* node) override {
    if (!seen.insert(node).second) return false;
    nodes.push_back(node);
    return true;
  }
  void Post(ast::Node*) override {}
};

class dumper {
 public:
  dumper(Context& ctx, ast::File* file) : ctx_(ctx), file_(file) {
    for (auto* f : ctx.Files) {
      // Must be set before the walk, since Pre records this pointer for each node it meets.
      files_.file = f;
      visitor::Walk(files_, f);
      lines_.emplace(f, token::NewLineMap(ctx.Sources[f]));
    }
    // The requested file may be absent from ctx.Files. Nodes without a known file are placed in
    // it, and place() reads lines_ with at(), so it needs an entry in any case.
    if (!lines_.contains(file)) lines_.emplace(file, token::NewLineMap(ctx.Sources[file]));
  }

  std::string place(const ast::Node* node, token::Span span) {
    ast::File* in = file_;
    if (auto it = files_.of.find(node); it != files_.of.end()) in = it->second;
    auto pos = lines_.at(in).Position(span.Start);
    std::string out = fmt::format("{}:{}", pos.Line, pos.Column);
    if (in != file_) out = ctx_.FilePaths[in] + ":" + out;
    return out;
  }

  // Builds the kind, then the place of the declaration, the value and the narrowing, leaving out
  // the parts that are unset. A local declared at 4:7 and narrowed in a then branch gives
  // "SymLocal 4:7 narrowed(then 5:3)" when it has no value. The symbol must not be null.
  std::string symbolText(const Symbol* s) {
    std::string out(kindName(s->Kind));
    if (s->Decl != nullptr) {
      out += " " + place(s->Decl, declaringSpan(s->Decl));
    } else if (s->Value != 0 && s->Kind == SymbolKind::SymBuiltinType) {
      out += " builtin";
    }
    // Built-in types are left out here, so their value is never formatted.
    if (s->Value != 0 && s->Kind != SymbolKind::SymBuiltinType) {
      out += " = " + intern::Format(ctx_.Pool, s->Value);
    }
    // An arm pattern takes precedence over NarrowAfter when both are set.
    if (s->NarrowPattern != nullptr) {
      out += " narrowed(arm " + place(s->NarrowPattern, s->NarrowPattern->Span) + ")";
    } else if (s->NarrowAfter != nullptr) {
      // NarrowPositive is tested first, so NarrowElse counts only when it is false; with neither
      // set the form is "after".
      const char* form = s->NarrowPositive ? "then" : s->NarrowElse ? "else" : "after";
      out += fmt::format(" narrowed({} {})", form, place(s->NarrowAfter, s->NarrowAfter->Span));
    }
    return out;
  }

  std::string run() {
    nodeOrder order;
    visitor::Walk(order, file_);
    std::string out;
    for (ast::Node* node : order.nodes) {
      Symbol* symbol = ctx_.Symbols.Of.Get(node);
      if (symbol == nullptr) continue;
      std::string name;
      token::Span span = node->Span;
      if (auto* ident = ast::As<ast::Ident>(node)) {
        name = ident->Name;
      } else if (auto* field = ast::As<ast::FieldExpr>(node)) {
        // A field expression is placed at its field name, not at the start of the object before
        // the dot.
        name = "c." + field->Name;
        span = field->NameSpan;
      }
      out += fmt::format("{} {} -> {}\n", place(node, span), name, symbolText(symbol));
    }
    for (ast::Node* node : order.nodes) {
      auto* arrow = ast::As<ast::ArrowExpr>(node);
      if (arrow == nullptr) continue;
      ClosureInfo* info = ctx_.Closure(arrow);
      if (info == nullptr) continue;
      // Stays "none" when the owner is none of the three declaration kinds tested below.
      std::string owner = "none";
      if (auto* d = ast::As<ast::ValueDecl>(info->Owner))
        owner = d->Name;
      else if (auto* c = ast::As<ast::CFnDecl>(info->Owner))
        owner = c->Name;
      else if (ast::Is<ast::CallDecl>(info->Owner))
        owner = "call";
      out += fmt::format("closure {} owner {} captures [", place(arrow, arrow->Span), owner);
      for (size_t i = 0; i < info->Captures.size(); ++i) {
        const Capture& c = info->Captures[i];
        if (i > 0) out += ", ";
        // The arrow is passed as the node, so the capture's span is read in the arrow's file. A
        // whole line looks like "closure 3:9 owner main captures [x at 4:5 -> SymLocal 2:3]".
        out += fmt::format("{} at {} -> {}", c.Name, place(node, c.Span), symbolText(c.Sym));
      }
      out += "]\n";
    }
    out += methods();
    // Going over the nodes rather than the AddressTaken set gives walk order and limits the list
    // to declarations in this file.
    for (ast::Node* node : order.nodes) {
      auto* decl = ast::As<ast::ValueDecl>(node);
      if (decl != nullptr && ctx_.AddressTaken.contains(decl)) {
        out += fmt::format("address-taken {} {}\n", decl->Name, place(decl, decl->NameSpan));
      }
    }
    return out;
  }

  std::string declList(const std::vector<ast::ValueDecl*>& decls) {
    std::string out;
    for (auto* d : decls) out += (out.empty() ? "" : ", ") + place(d, d->NameSpan);
    return out;
  }

  // The methods imports made visible (the method scope, and per import
  // binding the methods found for its symbol), and the names that more than
  // one function of the file scope shares.
  std::string methods() {
    std::string out;
    if (auto it = ctx_.MethodScopes.find(file_); it != ctx_.MethodScopes.end()) {
      // Copied into an ordered map so that the lines come out sorted by name, whatever order the
      // scope's table has.
      std::map<std::string, std::vector<ast::ValueDecl*>> sorted(it->second->Methods.begin(),
                                                                 it->second->Methods.end());
      for (const auto& [name, decls] : sorted)
        out += fmt::format("method {}: {}\n", name, declList(decls));
    }
    Scope* fileScope = ctx_.Symbols.Scopes.Get(file_);
    if (fileScope == nullptr) return out;
    for (auto* d : file_->Decls) {
      auto* import = ast::As<ast::ImportDecl>(d);
      if (import == nullptr) continue;
      for (const auto& binding : import->Bindings) {
        Symbol* s = fileScope->LookupLocal(ast::LocalName(binding));
        // A binding without a symbol takes the end iterator, so the check below skips it just like
        // a symbol without methods.
        auto flavor = s != nullptr ? ctx_.FlavorMethods.find(s) : ctx_.FlavorMethods.end();
        if (flavor == ctx_.FlavorMethods.end()) continue;
        out += fmt::format("flavor {}: {}\n", ast::LocalName(binding), declList(flavor->second));
      }
    }
    std::map<std::string, std::vector<ast::ValueDecl*>> sorted(fileScope->Methods.begin(),
                                                               fileScope->Methods.end());
    for (const auto& [name, decls] : sorted) {
      if (decls.size() > 1) out += fmt::format("overloads {}: {}\n", name, declList(decls));
    }
    return out;
  }

 private:
  Context& ctx_;
  ast::File* file_;
  nodeFiles files_;
  // Needs an entry for every file that files_ can return, or the at() in place() fails.
  absl::flat_hash_map<ast::File*, token::LineMap> lines_;
};

}  // namespace

std::string DumpResolution(Context& ctx, ast::File* file) { return dumper(ctx, file).run(); }

}  // namespace ryn::transform::resolve
