// The builtins and markers passes over projects held in memory: which
// declarations become well-known, which are hoisted into the builtin scope
// with their methods, and which markers a manifest allows.
#include <map>
#include <string>
#include <vector>

#include "fmt/format.h"
#include "gtest/gtest.h"
#include "install/install.h"
#include "parser/parser.h"
#include "support/fs.h"
#include "transform/builtins/builtins.h"
#include "transform/context.h"
#include "transform/elaborate/pass.h"
#include "transform/imports/imports.h"
#include "transform/markers/markers.h"

namespace ryn::transform::builtins {
namespace {

using Files = std::map<std::string, std::string, std::less<>>;
using Strings = std::vector<std::string>;

// "@lib" opts in to built-ins only; its two files declare a vector type with
// methods, a marked method and a declaration named like a primitive.
std::shared_ptr<install::Map> SearchRoot() {
  auto root = std::make_shared<install::Map>();
  root->Add("@lib-0.0.1",
            std::make_shared<support::MemFS>(Files{
                {"package.rynpac", "name: \"@lib\"\nhasBuiltIns: true\n"},
                {"package.ryn",
                 "import { more } from \"./more\"\n"
                 ":<markBuiltIn()\nexport struct Vec {\n  n: i32,\n}\n"
                 "export fn (v: *con Vec) len() i32 {\n  return v.n\n}\n"
                 "fn (v: Vec) private() {\n}\n"
                 ":<markBuiltIn()\n:<markInline()\nexport fn (v: Vec) size() i32 {\n  return v.n\n}\n"
                 ":<markBuiltIn()\ntype i32 = i32\n"
                 "export fn (x: i32) double() i32 {\n  return x\n}\n"},
                {"more.ryn",
                 "export fn more() {\n}\nexport fn (v: Vec) grow() {\n}\n"
                 "export fn (b: Box(Vec)) other() {\n}\n"},
            }));
  return root;
}

struct Compiled {
  ast::Arena arena;
  std::unique_ptr<Context> ctx;

  Compiled(Files project, const std::string& entry) {
    auto fsys = std::make_shared<support::MemFS>(project);
    std::string text = *fsys->ReadFile(entry);
    parser::ParseResult parsed = parser::Parse(arena, text);
    EXPECT_TRUE(parsed.Diagnostics.empty()) << parsed.Diagnostics[0].Message;
    ctx = NewContext(parsed.File, fsys);
    ctx->FilePaths[parsed.File] = entry;
    ctx->Sources[parsed.File] = text;
    ctx->Stdlib = SearchRoot();
    support::Error err = imports::Run(*ctx);
    EXPECT_FALSE(err) << err.Text();
    elaborate::RunFnDesugar(*ctx);
    Run(*ctx);
    markers::Run(*ctx);
  }

  Strings methods(const std::string& name) const {
    Strings out;
    auto it = ctx->BuiltinScope->Methods.find(name);
    if (it == ctx->BuiltinScope->Methods.end()) return out;
    for (ast::ValueDecl* d : it->second) {
      auto* arrow = ast::Cast<ast::ArrowExpr>(d->Value);
      out.push_back(fmt::format("{}.{}", receiverTypeName(arrow), d->Name));
    }
    return out;
  }

  Strings diags() const {
    Strings out;
    for (const auto& d : ctx->Diagnostics) {
      std::string file = d->DiagFile() ? ctx->FilePaths.at(d->DiagFile()) : "?";
      out.push_back(fmt::format("{}:{}: {}", file, d->DiagSpan().Start, d->Message()));
    }
    return out;
  }
};

TEST(WellKnown, LastMarkWinsAndMalformedMarksAreSkipped) {
  Compiled c(Files{{"main.ryn",
                    ":<markWellKnown(Optional)\nstruct A {\n}\n"
                    ":<markWellKnown(Optional)\nstruct B {\n}\n"
                    ":<markWellKnown(Range, Optional)\nstruct C {\n}\n"
                    ":<markWellKnown(\"Result\")\nstruct D {\n}\n"
                    ":<markWellKnown(Nothing)\nstruct E {\n}\n"
                    ":<markWellKnown(Writer)\nfn F() {\n}\n"}},
             "main.ryn");
  ASSERT_NE(c.ctx->WellKnown.Optional, nullptr);
  EXPECT_EQ(c.ctx->WellKnown.Optional->Name, "B");
  EXPECT_EQ(c.ctx->WellKnown.Range, nullptr);
  EXPECT_EQ(c.ctx->WellKnown.Result, nullptr);
  ASSERT_NE(c.ctx->WellKnown.Writer, nullptr);
  EXPECT_EQ(c.ctx->WellKnown.Writer->Name, "F");  // found after fn-desugar
}

TEST(Hoisting, DeclarationsAndTheirMethodsFromOnePackage) {
  Compiled c(Files{{"main.ryn", "import { Vec } from \"@lib\"\n"}}, "main.ryn");
  Scope* scope = c.ctx->BuiltinScope;
  ASSERT_NE(scope, nullptr);
  Symbol* vec = scope->LookupLocal("Vec");
  ASSERT_NE(vec, nullptr);
  EXPECT_EQ(vec->Kind, SymbolKind::SymDecl);
  // Exported methods on Vec from both files of the package; the private one
  // is not gathered and the marked one comes from the markers pass, once.
  EXPECT_EQ(c.methods("len"), (Strings{"Vec.len"}));
  EXPECT_EQ(c.methods("grow"), (Strings{"Vec.grow"}));
  EXPECT_EQ(c.methods("private"), (Strings{}));
  EXPECT_EQ(c.methods("size"), (Strings{"Vec.size"}));
  EXPECT_EQ(scope->LookupLocal("size"), nullptr);
  EXPECT_EQ(c.methods("other"), (Strings{}));
  // A declaration named like a primitive keeps the primitive's symbol but
  // still gathers the methods on that name.
  EXPECT_EQ(scope->LookupLocal("i32")->Kind, SymbolKind::SymBuiltinType);
  EXPECT_EQ(c.methods("double"), (Strings{"i32.double"}));
  // Built-ins are allowed in "@lib", inline markers are not.
  EXPECT_TRUE(c.ctx->BuiltInNames.contains("Vec"));
  EXPECT_TRUE(c.ctx->BuiltInNames.contains("size"));
  EXPECT_FALSE(c.ctx->InlineNames.contains("size"));
  EXPECT_EQ(c.diags(), (Strings{"lib:0.0.1:package.ryn:173: markInline used without manifest opt-in in package \"lib\""}));
}

TEST(Markers, ProjectFilesFollowTheProjectManifest) {
  const std::string source =
      ":<markBuiltIn()\nfn a() {\n}\n"
      "fn outer() {\n  :<markInline()\n  fn inner() {\n  }\n}\n";
  Compiled refused(Files{{"main.ryn", source}}, "main.ryn");
  EXPECT_EQ(refused.diags(), (Strings{"main.ryn:2: markBuiltIn used without manifest opt-in in package \"\"",
                                      "main.ryn:44: markInline used without manifest opt-in in package \"\""}));
  EXPECT_TRUE(refused.ctx->BuiltInNames.empty());
  // A project file's declaration is never hoisted, even when allowed.
  Compiled allowed(Files{{"package.rynpac", "hasBuiltIns: true\nhasInlineMarkers: true\n"}, {"main.ryn", source}},
                   "main.ryn");
  EXPECT_EQ(allowed.diags(), (Strings{}));
  EXPECT_TRUE(allowed.ctx->BuiltInNames.contains("a"));
  EXPECT_TRUE(allowed.ctx->InlineNames.contains("inner"));
  EXPECT_EQ(allowed.ctx->BuiltinScope->LookupLocal("a"), nullptr);
}

}  // namespace
}  // namespace ryn::transform::builtins
