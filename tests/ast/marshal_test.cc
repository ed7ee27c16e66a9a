/*
 * Pins down the exact JSON text that a tree is dumped to, with and without source spans. The tests
 * build small trees by hand, dump them through one helper and compare the whole text, so key
 * order, indentation and line ends all count. Where the exact text matters less, as for the sample
 * tree and the very deep chains, the result is parsed by an independent JSON reader instead. The
 * dump reads plain fields, so no identities need to be assigned first.
 */
#include "ast/asttest/marshal.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "sample.h"

namespace ryn::ast::asttest {
namespace {

// A failed dump is recorded here and yields an empty string, so callers can compare the result
// directly. The test of the error itself has to call MarshalWith.
std::string Marshal(const Node* node, bool spans) {
  auto text = MarshalWith(node, {.IncludeSpans = spans});
  EXPECT_TRUE(text.ok()) << text.error().Text();
  return text.ok() ? *text : "";
}

TEST(MarshalTest, SmallNodes) {
  Arena arena;
  Ident* ident = arena.New<Ident>();
  ident->Span = {3, 4};
  ident->Name = "x";
  // Every dump ends in a newline. An unset reference is written as null and an empty list as [],
  // so neither key disappears from the text.
  EXPECT_EQ(Marshal(ident, false), "{\n  \"$kind\": \"Ident\",\n  \"Name\": \"x\"\n}\n");
  EXPECT_EQ(Marshal(ident, true),
            "{\n  \"$kind\": \"Ident\",\n  \"Span\": {\"Start\": 3, \"End\": 4},\n"
            "  \"Name\": \"x\"\n}\n");
  EXPECT_EQ(Marshal(arena.New<BadExpr>(), false), "{\n  \"$kind\": \"BadExpr\"\n}\n");
  EXPECT_EQ(Marshal(arena.New<File>(), false), "{\n  \"$kind\": \"File\",\n  \"Decls\": []\n}\n");
  EXPECT_EQ(Marshal(arena.New<ReturnStmt>(), false),
            "{\n  \"$kind\": \"ReturnStmt\",\n  \"Value\": null\n}\n");
}

// A null root has no kind to write, so it is reported as an error value and not dumped as null.
TEST(MarshalTest, NoNodeIsAnError) {
  auto text = MarshalWith(nullptr, {});
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().Text(), "unsupported value kind invalid");
}

// fn f(a: i32) {}
TEST(MarshalTest, SpansFollowTheExportFlagOfAFunction) {
  Arena arena;
  FnDecl* fn = arena.New<FnDecl>();
  fn->Exported = true;
  // Spans are half-open: the name f takes up one character at offset 3, which gives {3, 4}, and
  // i32 at offset 8 gives {8, 11}.
  fn->Span = {0, 30};
  fn->Name = "f";
  fn->NameSpan = {3, 4};
  Param* param = arena.New<Param>();
  param->Span = {5, 11};
  param->Name = "a";
  param->NameSpan = {5, 6};
  Ident* type = arena.New<Ident>();
  type->Span = {8, 11};
  type->Name = "i32";
  param->Type = type;
  fn->Params = {param};
  Block* body = arena.New<Block>();
  body->Span = {13, 30};
  fn->Body = body;
  EXPECT_EQ(Marshal(fn, true), R"json({
  "$kind": "FnDecl",
  "Exported": true,
  "Span": {"Start": 0, "End": 30},
  "Name": "f",
  "NameSpan": {"Start": 3, "End": 4},
  "Doc": "",
  "NameExpr": null,
  "Receiver": null,
  "Params": [
    {
      "$kind": "Param",
      "Span": {"Start": 5, "End": 11},
      "Known": false,
      "Implicit": false,
      "IsType": false,
      "Name": "a",
      "NameSpan": {"Start": 5, "End": 6},
      "Type": {
        "$kind": "Ident",
        "Span": {"Start": 8, "End": 11},
        "Name": "i32"
      },
      "Pattern": null,
      "Default": null
    }
  ],
  "Return": null,
  "Body": {
    "$kind": "Block",
    "Span": {"Start": 13, "End": 30},
    "Stmts": [],
    "ValueBlock": false,
    "Label": ""
  },
  "Decorators": []
}
)json");
  // The search matches any key containing the word, so it proves that NameSpan is dropped as well
  // as Span.
  EXPECT_EQ(Marshal(fn, false).find("Span"), std::string::npos);
}

// import { x } from "m"
TEST(MarshalTest, PlainRecordsWithSpans) {
  Arena arena;
  ImportDecl* import = arena.New<ImportDecl>();
  import->Span = {0, 20};
  import->Bindings = {{.Span = {9, 10}, .Name = "x"}};
  import->Path = "m";
  import->PathSpan = {18, 21};
  // A binding is a record held by value, yet it gets a $kind and a span like a node. Its unset
  // Local is written as an empty string, not as null.
  EXPECT_EQ(Marshal(import, true), R"json({
  "$kind": "ImportDecl",
  "Span": {"Start": 0, "End": 20},
  "Bindings": [
    {
      "$kind": "ImportBinding",
      "Span": {"Start": 9, "End": 10},
      "Name": "x",
      "Local": ""
    }
  ],
  "Path": "m",
  "PathSpan": {"Start": 18, "End": 21}
}
)json");
}

TEST(MarshalTest, ValuesOfEveryShapeWithoutSpans) {
  Arena arena;
  ForInStmt* loop = arena.New<ForInStmt>();
  // The binding is embedded in the loop and not allocated by itself, but the dump nests it like
  // any child.
  loop->Binding.Mut = true;
  loop->Binding.Name = "v";
  TemplateLit* text = arena.New<TemplateLit>();
  text->Chunks = {"a", ""};
  UnaryExpr* negate = arena.New<UnaryExpr>();
  negate->Op = token::Kind::Minus;
  CharLit* ch = arena.New<CharLit>();
  // A character is dumped as its number, 97, and not as the letter.
  ch->Value = 97;
  negate->Operand = ch;
  text->Holes = {negate};
  loop->Iter = text;
  Block* body = arena.New<Block>();
  body->Label = "outer";
  ExprStmt* exprStmt = arena.New<ExprStmt>();
  CatchExpr* handle = arena.New<CatchExpr>();
  Ident* subject = arena.New<Ident>();
  subject->Name = "e";
  handle->Subject = subject;
  handle->Form = CatchForm::CBlock;
  exprStmt->Expr = handle;
  AssignStmt* assign = arena.New<AssignStmt>();
  // Operators are dumped by name. The value 100 is forced in by the cast to show that a kind
  // without a name gives "Unknown" and does not fail the dump.
  assign->Op = static_cast<token::Kind>(100);
  ValueDecl* decl = arena.New<ValueDecl>();
  decl->Kind = DeclKind::DeclCon;
  decl->Name = "k";
  body->Stmts = {exprStmt, assign, decl};
  loop->Body = body;
  EXPECT_EQ(Marshal(loop, false), R"json({
  "$kind": "ForInStmt",
  "Label": "",
  "Binding": {
    "$kind": "Binding",
    "Mut": true,
    "Name": "v",
    "Type": null
  },
  "Iter": {
    "$kind": "TemplateLit",
    "Chunks": [
      "a",
      ""
    ],
    "Holes": [
      {
        "$kind": "UnaryExpr",
        "Op": "Minus",
        "Operand": {
          "$kind": "CharLit",
          "Value": 97
        }
      }
    ]
  },
  "Body": {
    "$kind": "Block",
    "Stmts": [
      {
        "$kind": "ExprStmt",
        "Expr": {
          "$kind": "CatchExpr",
          "Subject": {
            "$kind": "Ident",
            "Name": "e"
          },
          "Form": "CBlock",
          "Default": null
        }
      },
      {
        "$kind": "AssignStmt",
        "LHS": null,
        "RHS": null,
        "Op": "Unknown"
      },
      {
        "$kind": "ValueDecl",
        "Exported": false,
        "Kind": "DeclCon",
        "Name": "k",
        "Doc": "",
        "NameExpr": null,
        "Type": null,
        "Pattern": null,
        "Value": null,
        "Decorators": []
      }
    ],
    "ValueBlock": false,
    "Label": "outer"
  }
}
)json");
}

// Texts are written so that every JSON reader accepts them: escapes JSON
// lacks (bell, vertical tab, other control characters, bytes that are not
// UTF-8, characters beyond the basic plane) become \u forms.
TEST(MarshalTest, StringEscapesAreValidJson) {
  struct Case {
    std::string text;
    std::string quoted;
    bool validUtf8 = true;
  };
  // Bytes that do not form a character are escaped one by one, so ed a0 80 gives three escapes.
  // Valid characters stay as they are if printable, such as the accented letters and the emoji,
  // while the no-break space and the line separator are escaped. Beyond the basic plane an escape
  // needs a surrogate pair: U+E0001 less 0x10000 is 0xD0001, whose upper ten bits give db40 and
  // lower ten dc01.
  const Case cases[] = {
      {"plain text", R"("plain text")"},
      {"\"q\" \\", R"("\"q\" \\")"},
      {"a\nb\tc\r\b\f", R"("a\nb\tc\r\b\f")"},
      {"\x01", R"("\u0001")"},
      {"\a\v", R"("\u0007\u000b")"},
      {"\x7f", R"("\u007f")"},
      {"\xff", R"("\u00ff")", false},
      {"a\xc3", R"("a\u00c3")", false},
      {"\xed\xa0\x80", R"("\u00ed\u00a0\u0080")", false},
      {"é ü 日本", R"("é ü 日本")"},
      {"\u00a0\u2028", R"("\u00a0\u2028")"},
      {"😀", R"("😀")"},
      {"\U000E0001", R"("\udb40\udc01")"},
      {"\U0010FFFF", R"("\udbff\udfff")"},
  };
  Arena arena;
  StringLit* lit = arena.New<StringLit>();
  for (const Case& c : cases) {
    lit->Value = c.text;
    std::string text = Marshal(lit, false);
    EXPECT_EQ(text, "{\n  \"$kind\": \"StringLit\",\n  \"Value\": " + c.quoted + "\n}\n")
        << c.quoted;
    // With exceptions turned off, a syntax error gives a discarded value, which the next line
    // turns into a failure naming the case.
    auto parsed = nlohmann::json::parse(text, nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << c.quoted;
    if (c.validUtf8) {
      EXPECT_EQ(parsed["Value"].get<std::string>(), c.text) << c.quoted;
    }
  }
}

TEST(MarshalTest, SampleTreeIsValidJson) {
  Arena arena;
  testing::Builder b(arena);
  File* file = b.Sample();
  // The second declaration of the sample is the function; its Span key must be there exactly when
  // spans are asked for.
  for (bool spans : {false, true}) {
    auto parsed = nlohmann::json::parse(Marshal(file, spans), nullptr, false);
    ASSERT_FALSE(parsed.is_discarded());
    EXPECT_EQ(parsed["Decls"][1]["$kind"], "FnDecl");
    EXPECT_EQ(parsed["Decls"][1]["Decorators"][0]["Callee"]["Name"], "inline");
    EXPECT_EQ(parsed["Decls"][1].contains("Span"), spans);
  }
}

// A chain of unary operators (or of else-if arms) nests one level per link;
// the text must grow linearly with the chain, not with the square of it, and
// stay the same JSON.
TEST(MarshalTest, DeepChainsGiveLinearOutput) {
  // Builds from the inside out: each new operator takes the chain so far as its operand, so the
  // last one made is the root.
  auto chain = [](Arena& arena, int links) {
    Expr* e = arena.New<Ident>();
    for (int i = 0; i < links; ++i) {
      auto* u = arena.New<UnaryExpr>();
      u->Operand = e;
      e = u;
    }
    return e;
  };
  Arena arena;
  std::string small = Marshal(chain(arena, 1000), false);
  std::string large = Marshal(chain(arena, 8000), false);
  // Eight times the links should give about eight times the text, and nine leaves some slack. If
  // indentation grew by two spaces at every level without limit, the ratio would be near 64.
  EXPECT_LT(large.size(), 9 * small.size());
  auto parsed = nlohmann::json::parse(large, nullptr, false);
  ASSERT_FALSE(parsed.is_discarded());
  // Shallow trees keep their two spaces per level.
  EXPECT_NE(Marshal(chain(arena, 2), false).find("\n    \"Operand\": {"), std::string::npos);
}

}  // namespace
}  // namespace ryn::ast::asttest
