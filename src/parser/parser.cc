#include "parser/parser.h"

#include <algorithm>

#include "lexer/lexer.h"
#include "parser/parser_internal.h"
#include "support/quote.h"
#include "support/stack.h"

namespace ryn::parser {

std::string NestingTooDeepMessage() {
  return "nesting too deep: constructs may nest at most " + std::to_string(kMaxNestingDepth) +
         " levels";
}

ParseResult Parse(ast::Arena& arena, std::string_view src) {
  Parser parser(arena, src);
  ast::File* file = parser.parseFile();
  parser.attachDocComments(file);
  size_t dropped = parser.droppedDiagnostics();
  return ParseResult{file, parser.takeDiagnostics(), dropped};
}

Parser::Parser(ast::Arena& arena, std::string_view src) : arena_(arena), src_(src) {
  lexer::SignificantResult lexed = lexer::LexSignificant(src);
  for (auto& d : lexed.Diagnostics) diags_.push_back(Diagnostic{d.Span, std::move(d.Message)});
  dropped_ = lexed.DroppedDiagnostics;
  toks_ = std::move(lexed.Tokens);
  longEnds_ = std::move(lexed.LongEnds);
  shapeofEnd_ = lexed.ShapeofEnd;
  gatherDocBlocks(lexed.Asides);
  auto length = static_cast<int64_t>(src.size());
  end_ = Token{Kind::EOF_, Span{length, length}, src.substr(src.size())};
  stackFloor_ = support::StackFloor();
}

// Joins the runs of documentation lines: a run ends at a significant token,
// a ";" or any other comment.
void Parser::gatherDocBlocks(const std::vector<lexer::Aside>& asides) {
  std::vector<std::string_view> lines;
  int64_t runEnd = 0;
  size_t runBefore = 0;
  auto closeRun = [&] {
    if (lines.empty()) return;
    std::string text;
    for (size_t i = 0; i < lines.size(); ++i) {
      if (i > 0) text += '\n';
      text += lines[i];
    }
    docBlocks_.push_back(DocBlock{runEnd, std::move(text)});
    lines.clear();
  };
  for (const lexer::Aside& aside : asides) {
    if (aside.Before != runBefore) closeRun();
    if (aside.Token.Kind != Kind::DocComment) {
      closeRun();
      continue;
    }
    std::string_view text = aside.Token.Lexeme(src_);
    if (text.starts_with("///")) text.remove_prefix(3);
    if (text.starts_with(" ")) text.remove_prefix(1);
    lines.push_back(text);
    runEnd = aside.Token.End;
    runBefore = aside.Before;
  }
  closeRun();
}

Token Parser::expectMissed(Kind kind) {
  Token t = peek();
  // Past the last token the cursor reads EOF and stays.
  if (t.Kind == kind) return t;
  diag(t.Span, "expected " + std::string(token::String(kind)) + ", got " +
                   std::string(token::String(t.Kind)));
  return Token{Kind::Illegal, t.Span, std::string_view()};
}

void Parser::diag(Span span, std::string message) {
  if (diags_.size() < lexer::kMaxDiagnostics) {
    diags_.push_back(Diagnostic{span, std::move(message)});
    return;
  }
  // Past the limit errors are only counted. One at a character the lexer
  // refused is not: the lexer's error there is counted already, and a
  // reader is shown one error per place.
  auto at = std::lower_bound(toks_.begin(), toks_.end(), span.Start,
                             [](const lexer::SigToken& t, int64_t start) { return t.Start < start; });
  if (at == toks_.end() || at->Start != span.Start || at->Kind != Kind::Illegal) ++dropped_;
}

void Parser::recoverIfStuck(size_t start) {
  if (pos_ == start && !at(Kind::EOF_)) advance();
}

namespace {

bool opensGroup(Kind k) {
  return k == Kind::LParen || k == Kind::LBracket || k == Kind::LBrace ||
         k == Kind::TemplateHead;
}

bool closesGroup(Kind k) {
  return k == Kind::RParen || k == Kind::RBracket || k == Kind::RBrace ||
         k == Kind::TemplateTail;
}

}  // namespace

// Past the nesting limit the construct at the cursor is skipped as one unit,
// so that the enclosing levels find their own closing tokens: a bracketed
// group up to its matching close, anything else (and the rest of a chain,
// `restOfChain`) up to the end of its line, a comma or a close bracket that
// it did not open.
Span Parser::skipTooDeep(bool restOfChain) {
  Token first = peek();
  diag(first.Span, NestingTooDeepMessage());
  if (first.Kind == Kind::EOF_) return first.Span;
  advance();
  Span span = first.Span;
  bool group = !restOfChain && opensGroup(first.Kind);
  int open = opensGroup(first.Kind) ? 1 : 0;
  while (!at(Kind::EOF_)) {
    if (open == 0) {
      if (group || newlineAhead() || closesGroup(peek().Kind) || at(Kind::Comma)) break;
    }
    Token t = advance();
    if (opensGroup(t.Kind)) ++open;
    if (closesGroup(t.Kind)) --open;
    span.End = t.Span.End;
  }
  return span;
}

// file = { decl } EOF
//   import { read } from "io"
//   fn main() {}
ast::File* Parser::parseFile() {
  std::vector<ast::Decl*> decls;
  while (!at(Kind::EOF_)) {
    if (ast::Decl* d = parseDecl()) decls.push_back(d);
  }
  auto* file = make<ast::File>(Span{0, static_cast<int64_t>(src_.size())});
  file->Decls = std::move(decls);
  return file;
}

namespace {

// White space as Unicode defines it, for the gap between a documentation
// comment and its declaration.
bool isUnicodeSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

bool allSpace(std::string_view text) {
  while (!text.empty()) {
    auto [rune, width] = support::DecodeRune(text);
    if (width == 1 && rune == 0xFFFD) return false;
    if (!isUnicodeSpace(rune)) return false;
    text.remove_prefix(width);
  }
  return true;
}

}  // namespace

void Parser::attachDocComments(ast::File* file) {
  if (file == nullptr) return;
  const std::vector<DocBlock>& blocks = docBlocks_;
  for (ast::Decl* decl : file->Decls) {
    std::string* doc = nullptr;
    int64_t start = 0;
    if (auto* fn = ast::As<ast::FnDecl>(decl)) {
      doc = &fn->Doc;
      start = fn->Span.Start;
    } else if (auto* value = ast::As<ast::ValueDecl>(decl)) {
      doc = &value->Doc;
      start = value->Span.Start;
    } else {
      continue;
    }
    doc->clear();
    // Only the last run that ends before the declaration can be separated
    // from it by white space alone.
    auto it = std::lower_bound(blocks.begin(), blocks.end(), start,
                               [](const DocBlock& b, int64_t s) { return b.End < s; });
    if (it == blocks.begin()) continue;
    const DocBlock& candidate = *std::prev(it);
    int64_t gapEnd = std::min<int64_t>(start, static_cast<int64_t>(src_.size()));
    if (candidate.End > gapEnd) continue;
    if (allSpace(src_.substr(candidate.End, gapEnd - candidate.End))) *doc = candidate.Text;
  }
}

}  // namespace ryn::parser
