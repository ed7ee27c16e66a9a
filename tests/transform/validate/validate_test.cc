// The validate pass over whole compilations: the standard library alone
// reports nothing, and the reports that the driver would fold into one line
// (same place) are all there, in order.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "pipeline/phases.h"
#include "transform/context.h"
#include "transform/fixture/fixture.h"
#include "transform/validate/validate.h"

namespace ryn::transform::validate {
namespace {

namespace fs = std::filesystem;

struct Compiled : fixture::Compilation {
  explicit Compiled(const std::string& source) : fixture::Compilation(write(source), "main.ryn", true) {
    for (const pipeline::Phase& phase : pipeline::All()) {
      support::Error err = phase.Pass->Run(*ctx);
      EXPECT_FALSE(err) << phase.Name << ": " << err.Text();
    }
  }
  static fs::path write(const std::string& source) {
    fs::path dir = fixture::ScratchDir("validate_case");
    std::ofstream(dir / "main.ryn", std::ios::binary | std::ios::trunc) << source;
    return dir;
  }
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& d : ctx->Diagnostics) out.push_back(std::string(d->Op()) + ": " + d->Message());
    return out;
  }
};

// Every package of the repository imported by an empty program: the prelude
// and the packages are walked by every check of the pass, and none of them
// may report anything.
TEST(Validate, PackagesAloneReportNothing) {
  std::string source;
  for (const auto& dir : fs::directory_iterator(fs::path(RYN_SOURCE_DIR) / "packages")) {
    std::string name = dir.path().filename().string();
    std::string package = name.substr(0, name.rfind('-'));
    if (package != "@core") source += "import {} from \"" + package + "\"\n";
  }
  source += "\nfn main() !u8 {\n    return Ok(0)\n}\n";
  Compiled c(source);
  EXPECT_GE(c.ctx->Files.size(), 2u);
  EXPECT_TRUE(c.ctx->Diagnostics.empty()) << c.diagnostics();
}

// The checks after solving judge the program's own files only: a package
// whose code breaks them is stamped but not reported, while the same code in
// the program is.
TEST(Validate, PackageFilesAreNotCheckedAfterSolving) {
  fs::path dir = fixture::ScratchDir("validate_packages");
  fs::path pkg = dir / "packages" / "@loose-0.0.1";
  fs::create_directories(pkg);
  std::ofstream(pkg / "package.rynpac") << "name: \"@loose\"\nversion: \"0.0.1\"\n";
  const std::string body = "export fn loose() i32 {\n    con x: u8 = 300\n    con y: i32 = \"text\"\n    return 0\n}\n";
  std::ofstream(pkg / "package.ryn") << body;
  std::ofstream(dir / "main.ryn") << "import { loose } from \"@loose\"\n\nfn main() !u8 {\n    con n = loose()\n"
                                     "    return Ok(0)\n}\n";
  fixture::Compilation c(dir, "main.ryn", true);
  for (const pipeline::Phase& phase : pipeline::All()) EXPECT_FALSE(phase.Pass->Run(*c.ctx)) << phase.Name;
  EXPECT_TRUE(c.ctx->Diagnostics.empty()) << c.diagnostics();

  Compiled own(body + "\nfn main() !u8 {\n    return Ok(0)\n}\n");
  EXPECT_EQ(own.messages(), (std::vector<std::string>{"intLitOverflow: integer literal 300 overflows u8",
                                                      "notAssignable: cannot assign [*con]u8 to i32"}));
}

// A recover without binder outside every defer body breaks both of its
// rules; both reports stand at the statement, the place first.
TEST(Validate, RecoverOutsideDeferReportsBothReasonsInOrder) {
  Compiled c("fn f() {\n    recover {\n    }\n}\n\nfn main() !u8 {\n    return Ok(0)\n}\n");
  std::vector<std::string> recover;
  for (const std::string& m : c.messages()) {
    if (m.rfind("recoverOutsideDefer", 0) == 0) recover.push_back(m);
  }
  ASSERT_EQ(recover.size(), 2u) << c.diagnostics();
  EXPECT_EQ(recover[0], "recoverOutsideDefer: invalid `recover`: `recover` is a panic handler usable only inside a "
                        "`defer` body");
  EXPECT_EQ(recover[1], "recoverOutsideDefer: invalid `recover`: `recover` requires a `(reason)` binder: "
                        "`recover(reason) { … }`");
}

// main returns `!u8`; a plain `u8`, or a parameter, is reported at its name.
TEST(Validate, MainSignature) {
  struct Row {
    const char* source;
    bool reported;
  };
  const Row rows[] = {
      {"fn main() !u8 {\n    return Ok(0)\n}\n", false},
      {"fn main() u8 {\n    return 0\n}\n", true},
      {"fn main(n: i32) !u8 {\n    return Ok(0)\n}\n", true},
  };
  for (const Row& row : rows) {
    Compiled c(row.source);
    ASSERT_EQ(c.ctx->Diagnostics.size(), row.reported ? 1u : 0u) << row.source << c.diagnostics();
    if (!row.reported) continue;
    const Diagnostic& d = *c.ctx->Diagnostics.back();
    EXPECT_EQ(d.Op(), "mainSignature");
    EXPECT_EQ(d.Message(),
              "main must be `fn main() !u8` — return Ok(code) for the exit status, or let an error propagate to the "
              "host");
    EXPECT_EQ(d.DiagSpan(), (token::Span{3, 7}));
    EXPECT_EQ(d.DiagFile(), c.ctx->Entry);
  }
}

// Every kind that solving, the checks after it and the validate pass raise
// is produced by some test whose expectation names its op: an e2e case
// (JSON "op") or a fixture of the transform tests ("file:line:col: op:").
// The rendering of every kind in diagnostics.golden does not count.
TEST(Coverage, EveryKindOfSolvingAndValidationIsRaisedByATest) {
  const DiagKind kinds[] = {
      DiagKind::AmbiguousCall, DiagKind::CByValueAggregate, DiagKind::CFieldDefault, DiagKind::CFnKnownParam,
      DiagKind::COpaqueByValue, DiagKind::COpaquePointerArithmetic, DiagKind::CTwinDerive,
      DiagKind::CapturedOwnSignature, DiagKind::CapturedUnstablePointer, DiagKind::IntLitOverflow,
      DiagKind::KnownArgTypeMismatch, DiagKind::KnownNotComptime, DiagKind::KnownRecursion,
      DiagKind::NonKnownArgToKnownParam, DiagKind::RecursiveValueType, DiagKind::RuntimeArrayLength,
      DiagKind::RuntimeTypeParam,
      DiagKind::ShapeOfBinder, DiagKind::UnknownMethod, DiagKind::ArityMismatch, DiagKind::CannotInferType,
      DiagKind::NotAssignable, DiagKind::OperatorNotImplemented, DiagKind::UnionMethodMissing,
      DiagKind::AssignThroughConst, DiagKind::BareReturnInTypedFn, DiagKind::BreakValueTarget,
      DiagKind::CompoundEffectfulPlace, DiagKind::ConReassign, DiagKind::DuplicateVariant, DiagKind::EnumFromIntCast,
      DiagKind::AddressOfValue, DiagKind::BranchWithoutValue, DiagKind::FieldPrivate, DiagKind::FrameBoundEscape,
      DiagKind::IfExprNeedsElse, DiagKind::InvalidErrorMember,
      DiagKind::InvalidPrimitiveCast, DiagKind::InvalidTry, DiagKind::LoopJumpOutsideLoop, DiagKind::MainSignature,
      DiagKind::MissingReturn, DiagKind::MultiPatternBinder, DiagKind::MutDestructure, DiagKind::NonExhaustiveMatch,
      DiagKind::PanicReasonType, DiagKind::ParamFieldAssign, DiagKind::PlainStringInterpolation,
      DiagKind::PointerArithmetic, DiagKind::RecoverOutsideDefer, DiagKind::RefutableDestructure,
      DiagKind::UnionSwitchOverValue, DiagKind::UnreachableCode, DiagKind::UnresolvedTypePlaceholder,
      DiagKind::ComptimeBudgetExceeded, DiagKind::UnresolvableCycle, DiagKind::FieldNotFound, DiagKind::CannotDeref,
      DiagKind::NotIndexable, DiagKind::NotIterable, DiagKind::IndexOutOfRange, DiagKind::MissingField,
      DiagKind::UnknownVariant, DiagKind::NotCallable,
  };
  std::string expectations;
  for (const auto& entry : fs::recursive_directory_iterator(fs::path(RYN_SOURCE_DIR) / "tests")) {
    if (entry.is_regular_file() && entry.path().extension() == ".expected") {
      expectations += fixture::ReadAll(entry.path());
    }
  }
  for (DiagKind kind : kinds) {
    std::string op(OpName(kind));
    bool found = expectations.find("\"op\":\"" + op + "\"") != std::string::npos ||
                 expectations.find("\"op\": \"" + op + "\"") != std::string::npos ||
                 expectations.find(": " + op + ": ") != std::string::npos;
    EXPECT_TRUE(found) << op << " is raised by no test";
  }
}

}  // namespace
}  // namespace ryn::transform::validate
