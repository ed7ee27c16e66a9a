/*
 * Checks how diagnostics are worded, turned into JSON, tied to files and told apart by kind.
 * Samples builds one value of every kind from the field lists that the kinds are declared with,
 * plus extra ones for particular branches, and the main test compares their rendering with a
 * golden file. With --update, main sets a flag before the tests run and that test rewrites the
 * file instead. The other tests build single diagnostics by hand and check exact results.
 */
#include "transform/diag.h"

#include <gtest/gtest.h>

#include "parser/parser.h"

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>

namespace ryn::transform {
namespace {

bool update = false;

const token::Span S{4, 7};
// Leaves the object open, so the caller adds the fields and the closing brace. It spells out the
// span of S, so the two must change together, and op must be a string literal for the pieces to
// join.
#define HEAD(op) "{\"op\":\"" op "\",\"span\":{\"start\":4,\"end\":7}"

template <typename K>
std::shared_ptr<Diagnostic> D(K kind) {
  return std::make_shared<K>(std::move(kind));
}

// A sample of every kind, each field filled from its name: a text field holds
// its own name, an integer its position among the fields, a flag is set and a
// list holds two texts.
void Fill(std::string& text, std::string_view name, int) { text = std::string(name); }
// The non-const reference allows no conversion, so a field of a type without an overload, such as
// int, fails to compile until one is added.
void Fill(int64_t& number, std::string_view, int position) { number = position; }
void Fill(bool& flag, std::string_view, int) { flag = true; }
void Fill(std::vector<std::string>& texts, std::string_view, int) { texts = {"A", "B"}; }

std::vector<std::shared_ptr<Diagnostic>> Samples() {
  std::vector<std::shared_ptr<Diagnostic>> out;
// The position rises before the call, so a kind's first field counts as 1, and text and list
// fields use up a position as well.
#define FILL_FIELD(Category, Name, Key, When) Fill(d.Name, #Name, ++position);
#define SAMPLE(Kind)                           \
  {                                            \
    Kind d{S};                                 \
    [[maybe_unused]] int position = 0;         \
    RYN_DIAG_FIELDS_##Kind(FILL_FIELD)         \
    out.push_back(D(std::move(d)));            \
  }
  // Expands once per declared kind, so a new kind gets a sample with no edit here.
  RYN_DIAGNOSTIC_KINDS(SAMPLE)
#undef SAMPLE
#undef FILL_FIELD
  // The branches of the messages and of the JSON forms.
  out.push_back(D(NotAssignable{S, "arg", "bool", "i32", 0, ""}));
  // A nonzero number and a name here, against 0 and an empty text in the neighbouring samples,
  // cover both forms for the same kind.
  out.push_back(D(NotAssignable{S, "field", "bool", "i32", 3, "x"}));
  out.push_back(D(NotAssignable{S, "cast", "bool", "i32", 0, ""}));
  out.push_back(D(NotAssignable{S, "return", "bool", "i32", 2, "y"}));
  out.push_back(D(CTwinDerive{S, "c_enum", "Shape", "", "has payloads"}));
  out.push_back(D(FrameBoundEscape{S, "return", "*mut i32", ""}));
  out.push_back(D(MarkWellKnownUnknownRef{S, ""}));
  out.push_back(D(LoopJumpOutsideLoop{S, "continue", ""}));
  // Fill sets every flag, so the false case needs a sample of its own.
  out.push_back(D(UnknownImportMember{S, "./util", "helper", false}));
  // Fill gives positive numbers only, so the negative index is added by hand.
  out.push_back(D(IndexOutOfRange{S, -1, 3, "[3]i32"}));
  out.push_back(D(NonExhaustiveMatch{S, {"Triangle"}}));
  out.push_back(D(UnreachableCode{token::Span{10, 20}}));
  return out;
}

// Every kind rendered as text and as JSON, compared with the golden file.
// Run the test binary with --update to rewrite it after a reviewed change.
TEST(Diagnostics, EveryKindMessageAndJSON) {
  const std::filesystem::path golden =
      std::filesystem::path(RYN_SOURCE_DIR) / "tests/transform/testdata/diagnostics.golden";
  std::string got;
  std::set<DiagKind> seen;
  for (const auto& d : Samples()) {
    seen.insert(d->KindOf());
    support::Result<std::string> json = d->MarshalJSON();
    ASSERT_TRUE(json.ok());
    EXPECT_EQ(d->Severity(), Severity::Error);
    got += std::string(d->Op()) + "\n  text: " + d->Message() + "\n  json: " + *json + "\n";
  }
  // A set ignores the extra samples of a kind, so this fails exactly when some kind has no sample
  // or the count is out of step.
  EXPECT_EQ(static_cast<int>(seen.size()), kDiagKindCount);
  // Returns before the comparison, so a run with --update does not judge the text it writes.
  if (update) {
    std::ofstream(golden, std::ios::binary | std::ios::trunc) << got;
    return;
  }
  // Binary mode on both sides keeps line endings untouched. A golden file that cannot be opened
  // reads as empty text, and the comparison then fails.
  std::ifstream in(golden, std::ios::binary);
  std::stringstream want;
  want << in.rdbuf();
  EXPECT_EQ(got, want.str()) << "rerun with --update after reviewing the change";
}

TEST(Diagnostics, OpNames) {
  EXPECT_EQ(OpName(DiagKind::UndefinedName), "undefinedName");
  EXPECT_EQ(OpName(DiagKind::CByValueAggregate), "cByValueAggregate");
  EXPECT_EQ(KindName(DiagKind::ParseError), "ParseError");
  EXPECT_EQ(UndefinedName{}.Op(), "undefinedName");
}

TEST(Diagnostics, SeverityNames) {
  EXPECT_EQ(String(Severity::Error), "error");
  EXPECT_EQ(String(Severity::Warning), "warning");
  EXPECT_EQ(String(Severity::Info), "info");
  EXPECT_EQ(String(Severity::Hint), "hint");
  // Values outside the enumerators, on either side, fall back to "error".
  EXPECT_EQ(String(static_cast<Severity>(7)), "error");
  EXPECT_EQ(String(static_cast<Severity>(-1)), "error");
}

TEST(Diagnostics, NotesKeepTheirOrderAndFilesStampOnce) {
  // Made-up addresses that serve as identities; nothing called here may dereference them.
  auto* a = reinterpret_cast<ast::File*>(0x10);
  auto* b = reinterpret_cast<ast::File*>(0x20);
  UndefinedName bare{S, "x"};
  EXPECT_TRUE(bare.Related().empty());
  EXPECT_EQ(bare.DiagFile(), nullptr);

  // The second call must append to the first one's notes, not replace them.
  DiagBase base = DiagBase(S).WithRelated({Note({1, 2}, "first")}).WithRelated({NoteIn(b, {3, 4}, "second")});
  ConReassign d{base, "x"};
  ASSERT_EQ(d.Related().size(), 2u);
  EXPECT_EQ(d.Related()[0].Message, "first");
  EXPECT_EQ(d.Related()[0].File, nullptr);
  EXPECT_EQ(d.Related()[1].Message, "second");
  EXPECT_EQ(d.Related()[1].File, b);
  EXPECT_EQ(d.DiagSpan(), S);

  // The first file set stays and a later setDiagFile changes nothing; RetargetFile is the way to
  // replace it.
  d.setDiagFile(a);
  d.setDiagFile(b);
  EXPECT_EQ(d.DiagFile(), a);
  d.RetargetFile(b);
  EXPECT_EQ(d.DiagFile(), b);
}

TEST(Diagnostics, JSONEscapesAndReplacesInvalidUTF8) {
  // The input mixes a quote, a backslash, a control byte, the invalid byte 0xff and the three
  // bytes of U+2028. JSON must be valid Unicode, so 0xff becomes U+FFFD there, while the message
  // keeps it readable as \xff.
  UndefinedName d{S, std::string("a\"\\\n\x01\xff\xe2\x80\xa8")};
  EXPECT_EQ(*d.MarshalJSON(), HEAD("undefinedName") ",\"name\":\"a\\\"\\\\\\n\\u0001\\ufffd\\u2028\"}");
  EXPECT_EQ(d.Message(), "undefined name \"a\\\"\\\\\\n\\x01\\xff\\u2028\"");
}

TEST(Diagnostics, ParseErrorsCarryTheirFile) {
  auto* file = reinterpret_cast<ast::File*>(0x10);
  auto* other = reinterpret_cast<ast::File*>(0x20);
  std::vector<parser::Diagnostic> errors = {{{1, 2}, "expected )"}, {{5, 5}, "unterminated string"}};
  auto diags = ParseErrorsAsFileDiags(file, errors);
  ASSERT_EQ(diags.size(), 2u);
  EXPECT_EQ(diags[0]->Message(), "expected )");
  EXPECT_EQ(diags[1]->DiagSpan(), (token::Span{5, 5}));
  EXPECT_EQ(*diags[1]->MarshalJSON(),
            "{\"op\":\"parseError\",\"span\":{\"start\":5,\"end\":5},\"message\":\"unterminated string\"}");
  // The conversion has already stamped the file, so this later one is ignored.
  diags[0]->setDiagFile(other);
  EXPECT_EQ(diags[0]->DiagFile(), file);
}

TEST(Diagnostics, AsSelectsTheKind) {
  std::shared_ptr<Diagnostic> d = std::make_shared<UndefinedName>(UndefinedName{S, "x"});
  ASSERT_NE(As<UndefinedName>(*d), nullptr);
  EXPECT_EQ(As<UndefinedName>(*d)->Name, "x");
  // A kind that does not match gives null, so callers can probe a diagnostic held by its base
  // type.
  EXPECT_EQ(As<ParseError>(*d), nullptr);
}

}  // namespace
}  // namespace ryn::transform

int main(int argc, char** argv) {
  // Runs first because it takes GoogleTest's own flags out of argv and leaves --update for the
  // loop.
  testing::InitGoogleTest(&argc, argv);
  for (int i = 1; i < argc; i++) {
    if (std::string(argv[i]) == "--update") ryn::transform::update = true;
  }
  return RUN_ALL_TESTS();
}
