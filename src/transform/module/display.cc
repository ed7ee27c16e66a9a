// How listings name an emitted function: a readable name, the source place
// it comes from, and the assembler label path its local labels hang off.
#include <fmt/format.h>

#include "transform/module/module.h"
#include "support/quote.h"
#include "transform/context.h"
#include "transform/symbols.h"

namespace ryn::transform::module {

namespace {

// The type name a method's receiver is written with: `*Point`, `c_ptr
// Point`, `geo.Point` and `Box(T)` all give the name a reader looks for.
std::string receiverDisplayName(const ast::Node* type) {
  // Strips pointer layers at any depth and in any mix, so `**Point` and a C pointer to `*Point`
  // both end at `Point`.
  for (;;) {
    if (auto* p = ast::As<ast::PointerType>(type)) {
      type = p->Element;
    } else if (auto* c = ast::As<ast::CPointerType>(type)) {
      type = c->Element;
    } else {
      break;
    }
  }
  if (auto* id = ast::As<ast::Ident>(type)) return id->Name;
  if (auto* field = ast::As<ast::FieldExpr>(type)) return field->Name;
  if (auto* call = ast::As<ast::CallExpr>(type)) {
    if (auto* id = ast::As<ast::Ident>(call->Callee)) return id->Name;
  }
  // Empty means no name could be read from this type; FuncDisplayName then writes the method
  // without a type prefix.
  return "";
}

bool hasReceiver(const Func& f) { return f.Arrow != nullptr && f.Arrow->Receiver != nullptr; }

// An assembler accepts letters, digits, "." and "_" in a label; every other
// character, however many bytes it takes, becomes one "_".
std::string sanitizeLabelPart(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    auto [rune, width] = support::DecodeRune(text);
    text.remove_prefix(static_cast<size_t>(width));
    bool keep = rune == '.' || rune == '_' || (rune >= '0' && rune <= '9') || (rune >= 'a' && rune <= 'z') ||
                (rune >= 'A' && rune <= 'Z');
    // The narrowing cast loses nothing, because a kept rune is ASCII. For example, `größe` gives
    // `gr__e`: one "_" for each of the two runes outside the set.
    out += keep ? static_cast<char>(rune) : '_';
  }
  // An empty text, or one that comes down to a single "_", says nothing to a reader and would make
  // a poor label, so "fn" stands in.
  return out.empty() || out == "_" ? "fn" : out;
}

std::string labelSelfStem(const Func& f) {
  if (f.Decl != nullptr && !f.Decl->Name.empty()) {
    return sanitizeLabelPart(hasReceiver(f) ? FuncDisplayName(f) : f.Decl->Name);
  }
  if (f.AdapterFor != nullptr && !f.AdapterFor->Name.empty()) {
    return sanitizeLabelPart(f.AdapterFor->Name) + "_fnval";
  }
  if (f.Arrow != nullptr && !f.Arrow->DeclName.empty()) return sanitizeLabelPart(f.Arrow->DeclName);
  // A closure without a name of its own gets this fixed word; LabelPath puts the owner's name in
  // front where there is one.
  if (f.Closure != nullptr) return "closure";
  std::string_view name = f.EmitName;
  // Drops the hash part, so `push__00ab` gives `push`. A name that starts with "__" is kept whole,
  // since cutting at 0 would leave nothing.
  if (size_t cut = name.find("__"); cut != std::string_view::npos && cut != 0) name = name.substr(0, cut);
  return sanitizeLabelPart(name);
}

// The declaration wins over its literal, so the reported place is where the declaration starts. A
// closure has only the literal. The result may be null, which the callers check.
const ast::Node* sourceNode(const Func& f) {
  if (f.Decl != nullptr) return f.Decl;
  if (f.Arrow != nullptr) return f.Arrow;
  return f.AdapterFor;
}

}  // namespace

std::string FuncDisplayName(const Func& f) {
  // Tested before the other cases because Build sets Decl on an adapter entry too; otherwise the
  // adapter would be listed under the same name as the function it wraps.
  if (f.AdapterFor != nullptr && !f.AdapterFor->Name.empty()) return f.AdapterFor->Name + " (fnval)";
  std::string base = f.Decl != nullptr && !f.Decl->Name.empty() ? f.Decl->Name : f.EmitName;
  if (hasReceiver(f)) {
    if (std::string recv = receiverDisplayName(f.Arrow->Receiver->Type); !recv.empty()) {
      return recv + "." + base;
    }
  }
  return base;
}

// Gives "" as soon as one link is missing: context, node, file or recorded path.
std::string FuncSourceFile(const transform::Context* ctx, const Func& f) {
  const ast::Node* node = sourceNode(f);
  if (ctx == nullptr || node == nullptr) return "";
  ast::File* file = ctx->FileOfNode(node);
  if (file == nullptr) return "";
  auto path = ctx->FilePaths.find(file);
  return path == ctx->FilePaths.end() ? "" : path->second;
}

// Gives for example `geo.ry@3:5 Point.len`, and falls back to the bare display name when the path
// or the text is missing or empty, since no line could be counted then.
std::string FuncSrcComment(const transform::Context* ctx, const Func& f) {
  std::string name = FuncDisplayName(f);
  const ast::Node* node = sourceNode(f);
  if (ctx == nullptr || node == nullptr) return name;
  ast::File* file = ctx->FileOfNode(node);
  if (file == nullptr) return name;
  auto path = ctx->FilePaths.find(file);
  auto text = ctx->Sources.find(file);
  if (path == ctx->FilePaths.end() || path->second.empty() || text == ctx->Sources.end() ||
      text->second.empty()) {
    return name;
  }
  int64_t line = 1, column = 1;
  int64_t start = node->NodeSpan().Start;
  const std::string& source = text->second;
  // Line and column count from 1, and the column counts bytes, not characters. With the text
  // `ab\ncd` and start 4, the loop passes the newline and then `c`, giving 2:2. A start past the
  // end stops at the end of the text.
  for (int64_t k = 0; k < start && k < static_cast<int64_t>(source.size()); k++) {
    if (source[static_cast<size_t>(k)] == '\n') {
      line++;
      column = 1;
    } else {
      column++;
    }
  }
  return fmt::format("{}@{}:{} {}", path->second, line, column, name);
}

// An unnamed closure owned by `run` gives `run>closure`; anything that is no closure gives its
// stem alone.
std::string LabelPath(const Func& f) {
  std::string stem = labelSelfStem(f);
  if (f.Closure == nullptr) return stem;
  // A closure's labels sit under the declaration that owns it.
  auto* owner = ast::As<ast::ValueDecl>(f.Closure->Owner);
  if (owner == nullptr || owner->Name.empty()) return stem;
  std::string prefix = sanitizeLabelPart(owner->Name);
  // When owner and closure come to the same text, it is written once instead of as `run>run`.
  if (prefix.empty() || stem.empty() || prefix == stem) return stem;
  return prefix + ">" + stem;
}

}  // namespace ryn::transform::module
