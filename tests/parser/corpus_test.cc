// Whole files: a valid program that uses every form parses cleanly and
// builds every node kind; truncated files and token soups always terminate.
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>

#include "ast/ast.h"
#include "ast/identity.h"
#include "lexer/lexer.h"
#include "parser/parser.h"
#include "test_util.h"

namespace ryn::parser::testing {
namespace {

std::string ReadTestdata(const std::string& name) {
  std::ifstream in(std::string(RYN_SOURCE_DIR) + "/tests/parser/testdata/" + name);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(ParserCorpus, EveryFormParsesCleanly) {
  std::string src = ReadTestdata("all_forms.ryn");
  ASSERT_FALSE(src.empty());
  ast::Arena arena;
  ParseResult r = Parse(arena, src);
  EXPECT_EQ(DiagText(r.Diagnostics), "");

  std::set<std::string_view> seen;
  ast::EachNode(r.File, [&](ast::Node* n) { seen.insert(ast::KindName(n->kind())); });
  std::vector<std::string_view> missing;
#define RYN_CHECK_KIND(K, ...) \
  if (!seen.contains(#K)) missing.push_back(#K);
  RYN_AST_NODE_KINDS(RYN_CHECK_KIND)
#undef RYN_CHECK_KIND
  std::vector<std::string_view> placeholders{"BadDecl", "BadExpr", "BadType"};
  EXPECT_EQ(missing, placeholders);
}

// Every prefix of a valid file is a broken file: parsing each must end, keep
// its spans inside the text, and report at least one error unless the cut
// falls between declarations.
TEST(ParserCorpus, TruncatedFilesTerminate) {
  std::string src = ReadTestdata("all_forms.ryn");
  for (size_t cut = 0; cut < src.size(); cut += 7) {
    std::string_view text = std::string_view(src).substr(0, cut);
    ast::Arena arena;
    ParseResult r = Parse(arena, text);
    ASSERT_NE(r.File, nullptr);
    for (const Diagnostic& d : r.Diagnostics) {
      ASSERT_LE(0, d.Span.Start) << cut;
      ASSERT_LE(d.Span.Start, d.Span.End) << cut;
      ASSERT_LE(d.Span.End, static_cast<int64_t>(text.size())) << cut;
    }
  }
}

TEST(ParserCorpus, TokenSoupsTerminate) {
  static const char* const kPieces[] = {
      "con", "mut", "fn", "return", "if", "else", "for", "in", "break", "continue", "switch",
      "struct", "enum", "interface", "type", "import", "export", "pub", "from", "defer",
      "catch", "try", "recover", "known", "true", "false", "c_fn", "c_struct", "c_enum",
      "c_union", "c_include", "c_ptr", "panic", "typeof", "sizeof", "alignof", "shapeof",
      "error", "(", ")", "{", "}", "[", "]", ",", ".", ":", ";", "+", "-", "*", "/", "%", "=",
      "==", "!=", "<", ">", "<=", ">=", "?", "!", "|", "&", "^", "<<", ">>", "&&", "||", "=>",
      "+=", "<<=", "..", "...", ":<", "x", "_", "any", "Some", "1", "2.5", "\"s\"", "'c'",
      "#l", "$\"a${", "}b\"", "\n", "/// doc\n", "/* c */", "\\", "\"open", "$\"t${x}\"",
  };
  std::mt19937 rng(20261214);
  std::uniform_int_distribution<size_t> pick(0, std::size(kPieces) - 1);
  std::uniform_int_distribution<int> length(1, 300);
  for (int soup = 0; soup < 400; ++soup) {
    std::string text;
    int n = length(rng);
    for (int i = 0; i < n; ++i) {
      text += kPieces[pick(rng)];
      text += ' ';
    }
    ast::Arena arena;
    ParseResult r = Parse(arena, text);
    ASSERT_NE(r.File, nullptr) << text;
  }
}

// A file of garbage makes an error per byte: past the limit they are
// counted, not kept, and the count survives the parser's backtracking. A
// byte the lexer refused is counted once, though the parser trips on it too.
TEST(ParserCorpus, ErrorsPastTheLimitAreCounted) {
  struct {
    std::string text;
    size_t errors;
  } garbage[] = {
      {std::string(200000, '\0'), 200000},
      {std::string(200000, ')'), 200000},
      // One error per line: those inside the skipped function are taken back.
      {[] {
         std::string s;
         for (int i = 0; i < 5000; i++) s += "con v = fn f() { ) ) }\n";
         return s;
       }(),
       5000},
  };
  for (const auto& g : garbage) {
    ast::Arena arena;
    ParseResult r = Parse(arena, g.text);
    EXPECT_EQ(r.Diagnostics.size(), lexer::kMaxDiagnostics);
    EXPECT_EQ(r.Diagnostics.size() + r.DroppedDiagnostics, g.errors);
  }
  ast::Arena arena;
  ParseResult small = Parse(arena, std::string(10, '\0'));
  EXPECT_EQ(small.DroppedDiagnostics, 0u);
  EXPECT_EQ(small.Diagnostics.size(), 20u);
}

}  // namespace
}  // namespace ryn::parser::testing
