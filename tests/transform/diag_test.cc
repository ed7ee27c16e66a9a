#include "transform/diag.h"

#include <gtest/gtest.h>

#include "parser/parser.h"

#include <memory>
#include <set>

namespace ryn::transform {
namespace {

struct Case {
  std::shared_ptr<Diagnostic> diag;
  std::string message;
  std::string json;
};

template <typename K>
std::shared_ptr<Diagnostic> D(K kind) {
  return std::make_shared<K>(std::move(kind));
}

const token::Span S{4, 7};
#define HEAD(op) "{\"op\":\"" op "\",\"span\":{\"start\":4,\"end\":7}"

// Every kind at least once: its message and its JSON form.
std::vector<Case> Cases() {
  return {
      {D(UndefinedName{S, "foo"}), "undefined name \"foo\"", HEAD("undefinedName") ",\"name\":\"foo\"}"},
      {D(CapturedMutable{S, "n"}),
       "closure captures mutable binding \"n\"; capture an immutable snapshot or a stable pointer instead",
       HEAD("capturedMutable") ",\"name\":\"n\"}"},
      {D(CapturedUnstablePointer{S, "p"}),
       "closure captures \"p\", whose pointer may not outlive the defining frame; capture a stable pointer instead",
       HEAD("capturedUnstablePointer") ",\"name\":\"p\"}"},
      {D(CapturedOwnSignature{S, "f"}),
       "closure captures \"f\", a fn value of the closure's own signature, so the closure value has no finite size; "
       "recursion through a fn value needs indirection (capture a stable pointer to it instead)",
       HEAD("capturedOwnSignature") ",\"name\":\"f\"}"},
      {D(AmbiguousCall{S, "add"}), "ambiguous call to \"add\": multiple overloads with distinct signatures match",
       HEAD("ambiguousCall") ",\"name\":\"add\"}"},
      {D(CannotInferType{S, "switch arm"}), "cannot infer switch arm type from the surrounding code",
       HEAD("cannotInferType") ",\"context\":\"switch arm\"}"},
      {D(RuntimeArrayLength{S}),
       "array length here is a runtime value; a return, parameter, or binding type needs a compile-time-known length",
       HEAD("runtimeArrayLength") "}"},
      {D(DuplicateDeclaration{S, "x"}),
       "duplicate declaration of \"x\" in this scope (functions may share a name — overloads — but other "
       "declarations may not)",
       HEAD("duplicateDeclaration") ",\"name\":\"x\"}"},
      {D(RecursiveValueType{S, "Node"}),
       "type Node contains itself by value, so it has no finite size; recursion needs indirection (a pointer field "
       "such as `?*con Node`)",
       HEAD("recursiveValueType") ",\"type\":\"Node\"}"},
      {D(CannotLower{S, "lower: cannot lower x (a.ryn:1:2)"}), "lower: cannot lower x (a.ryn:1:2)",
       HEAD("cannotLower") "}"},
      {D(OperatorNotImplemented{S, "+", "@add", "Vec"}),
       "operator `+` is not implemented for type Vec — define `fn (a: Vec) @add(b: Vec) …` (operators desugar to "
       "`@`-method calls)",
       HEAD("operatorNotImplemented") ",\"method\":\"@add\",\"operator\":\"+\",\"type\":\"Vec\"}"},
      {D(MainSignature{S}),
       "main must be `fn main() !u8` — return Ok(code) for the exit status, or let an error propagate to the host",
       HEAD("mainSignature") "}"},
      {D(BreakValueTarget{S, "outer"}),
       "`break` with a value yields from a VALUE-position block (`con x = { … break v … }`) — loops and statement "
       "blocks take a plain `break`",
       HEAD("breakValueTarget") ",\"label\":\"outer\"}"},
      {D(UnionSwitchOverValue{S}),
       "a `switch` over a union VALUE matches patterns — dispatch on its member type with `switch typeof <subject>`",
       HEAD("unionSwitchOverValue") "}"},
      {D(InvalidTry{S, "not in a function"}), "invalid `try`: not in a function",
       HEAD("invalidTry") ",\"reason\":\"not in a function\"}"},
      {D(RecoverOutsideDefer{S, "outside defer"}), "invalid `recover`: outside defer",
       HEAD("recoverOutsideDefer") ",\"reason\":\"outside defer\"}"},
      {D(PanicReasonType{S, "i32"}), "`panic` reason must be `[*]u8`, got i32",
       HEAD("panicReasonType") ",\"got\":\"i32\"}"},
      {D(PointerArithmetic{S, "+", "*con u8"}),
       "operator `+` is not allowed on *con u8 — strict pointers support only `==`/`!=`; use `c_ptr` (via cPtrOf) "
       "for C-style scaled `+`/`-`",
       HEAD("pointerArithmetic") ",\"sym\":\"+\",\"type\":\"*con u8\"}"},
      {D(InvalidPrimitiveCast{S, "Point", "i32"}),
       "cannot cast Point to i32 — an aggregate's value is its address; read a field/element or convert explicitly",
       HEAD("invalidPrimitiveCast") ",\"from\":\"Point\",\"to\":\"i32\"}"},
      {D(EnumFromIntCast{S, "i32", "Shape"}),
       "cannot cast i32 to ?Shape — `?Enum(integer)` selects a variant by ordinal, so the target must be a "
       "payload-less enum; Shape has payload-carrying variants",
       HEAD("enumFromIntCast") ",\"enum\":\"Shape\",\"from\":\"i32\"}"},
      {D(InvalidErrorMember{S, "NotFound", "payload"}), "error member NotFound is not well-formed: payload",
       HEAD("invalidErrorMember") ",\"name\":\"NotFound\",\"reason\":\"payload\"}"},
      {D(UnknownMethod{S, "len", "Vec"}), "type Vec has no method \"len\"",
       HEAD("unknownMethod") ",\"name\":\"len\",\"type\":\"Vec\"}"},
      {D(FieldPrivate{S, "x"}), "field \"x\" is private to its defining file", HEAD("fieldPrivate") ",\"name\":\"x\"}"},
      {D(ArityMismatch{S, "f", 2, 3}), "\"f\" expects 2 argument(s), got 3",
       HEAD("arityMismatch") ",\"expected\":2,\"func\":\"f\",\"got\":3}"},
      {D(IntLitOverflow{S, "300", "u8"}), "integer literal 300 overflows u8",
       HEAD("intLitOverflow") ",\"literal\":\"300\",\"target\":\"u8\"}"},
      {D(NotAssignable{S, "arg", "bool", "i32", 0, ""}), "argument 1 has type bool, expected i32",
       HEAD("notAssignable") ",\"argIndex\":0,\"context\":\"arg\",\"from\":\"bool\",\"to\":\"i32\"}"},
      {D(NotAssignable{S, "field", "bool", "i32", 3, "x"}), "field \"x\" has type bool, expected i32",
       HEAD("notAssignable") ",\"context\":\"field\",\"field\":\"x\",\"from\":\"bool\",\"to\":\"i32\"}"},
      {D(NotAssignable{S, "cast", "bool", "i32", 0, ""}), "cannot cast bool to i32",
       HEAD("notAssignable") ",\"context\":\"cast\",\"from\":\"bool\",\"to\":\"i32\"}"},
      {D(NotAssignable{S, "return", "bool", "i32", 2, "y"}), "cannot assign bool to i32",
       HEAD("notAssignable") ",\"context\":\"return\",\"from\":\"bool\",\"to\":\"i32\"}"},
      {D(CByValueAggregate{S, "puts", "parameter 1", "Point"}),
       "by-value non-C aggregate at a c_fn boundary: parameter 1 of puts has type Point; pass a pointer or use a "
       "c_struct",
       HEAD("cByValueAggregate") ",\"fn\":\"puts\",\"type\":\"Point\",\"where\":\"parameter 1\"}"},
      {D(COpaqueByValue{S, "FILE"}),
       "FILE is or contains an opaque c_struct: it has no size and can only be used behind a pointer",
       HEAD("cOpaqueByValue") ",\"type\":\"FILE\"}"},
      {D(CTwinDerive{S, "c_struct", "Point", "p", "is a closure"}),
       "cannot derive c_struct from Point: field p is a closure",
       HEAD("cTwinDerive") ",\"field\":\"p\",\"operand\":\"Point\",\"reason\":\"is a closure\",\"which\":\"c_struct\"}"},
      {D(CTwinDerive{S, "c_enum", "Shape", "", "has payloads"}), "cannot derive c_enum from Shape: has payloads",
       HEAD("cTwinDerive") ",\"field\":\"\",\"operand\":\"Shape\",\"reason\":\"has payloads\",\"which\":\"c_enum\"}"},
      {D(COpaquePointerArithmetic{S, "FILE"}),
       "cannot index or offset a pointer to FILE: an opaque c_struct has no size to scale by — use the pointer itself",
       HEAD("cOpaquePointerArithmetic") ",\"type\":\"FILE\"}"},
      {D(CFnKnownParam{S, "write", "n"}),
       "c_fn write: parameter \"n\" cannot be `known` — a C signature is fixed at runtime and never monomorphizes",
       HEAD("cFnKnownParam") ",\"fn\":\"write\",\"param\":\"n\"}"},
      {D(CFieldDefault{S, "c_struct", "Point", "x"}),
       "c_struct Point: field \"x\" cannot declare a default — C fields follow C initialization; a field omitted from "
       "a literal zero-fills",
       HEAD("cFieldDefault") ",\"field\":\"x\",\"kind\":\"c_struct\",\"type\":\"Point\"}"},
      {D(BareReturnInTypedFn{S}), "bare `return` in a function that must return a value",
       HEAD("bareReturnInTypedFn") "}"},
      {D(ConReassign{S, "x"}), "cannot reassign immutable binding \"x\" (declared with `con`)",
       HEAD("conReassign") ",\"name\":\"x\"}"},
      {D(AssignThroughConst{S}), "cannot assign through a pointer to an immutable `con`",
       HEAD("assignThroughConst") "}"},
      {D(MissingReturn{S, "f"}), "\"f\" does not return a value on all paths", HEAD("missingReturn") ",\"func\":\"f\"}"},
      {D(UnreachableCode{token::Span{10, 20}}), "unreachable code",
       "{\"op\":\"unreachableCode\",\"span\":{\"start\":10,\"end\":20}}"},
      {D(FrameBoundEscape{S, "return", "*mut i32", "return the value"}),
       "frame-bound pointer *mut i32 escapes via return; return the value",
       HEAD("frameBoundEscape") ",\"context\":\"return\",\"suggest\":\"return the value\",\"type\":\"*mut i32\"}"},
      {D(FrameBoundEscape{S, "return", "*mut i32", ""}), "frame-bound pointer *mut i32 escapes via return",
       HEAD("frameBoundEscape") ",\"context\":\"return\",\"suggest\":\"\",\"type\":\"*mut i32\"}"},
      {D(UnknownDecorator{S, "markFast"}),
       "unknown decorator \"markFast\"; the decorators are markInline, markBuiltIn, markStablePtr, and markWellKnown",
       HEAD("unknownDecorator") ",\"name\":\"markFast\"}"},
      {D(MarkWellKnownUnknownRef{S, "Vec"}),
       "unknown well-known reference \"Vec\"; the references are Optional, Result, Array, Range, Writer, and "
       "Template",
       HEAD("markWellKnownUnknownRef") ",\"name\":\"Vec\"}"},
      {D(MarkWellKnownUnknownRef{S, ""}),
       "markWellKnown takes one bare reference name — :<markWellKnown(Optional)",
       HEAD("markWellKnownUnknownRef") ",\"name\":\"\"}"},
      {D(MarkWellKnownDuplicate{S, "Result"}),
       "well-known reference \"Result\" is already linked to another declaration; each reference links exactly once "
       "per program",
       HEAD("markWellKnownDuplicate") ",\"name\":\"Result\"}"},
      {D(MissingWellKnown{S, "Writer"}),
       "nothing in this program links well-known reference \"Writer\"; import the stdlib package that provides it "
       "(Writer lives in @io; Template in @fmt)",
       HEAD("missingWellKnown") ",\"name\":\"Writer\"}"},
      {D(DecoratorWrongTarget{S, "markInline", "a struct", "functions"}),
       ":<markInline() cannot decorate a struct; it applies to functions",
       HEAD("decoratorWrongTarget") ",\"allowed\":\"functions\",\"decorator\":\"markInline\",\"target\":\"a struct\"}"},
      {D(NonExhaustiveMatch{S, {"A", "B"}}), "non-exhaustive match; missing A, B",
       HEAD("nonExhaustiveMatch") ",\"missing\":[\"A\",\"B\"]}"},
      {D(RefutableDestructure{S, "Some", "Opt"}),
       "cannot irrefutably destructure Opt with \"Some\": it has more than one variant; use `switch` or `if Some(…) "
       "= …`",
       HEAD("refutableDestructure") ",\"type\":\"Opt\",\"variant\":\"Some\"}"},
      {D(LoopJumpOutsideLoop{S, "break", "outer"}),
       "`break #outer` must target a label on an enclosing loop — no ancestor loop carries `#outer`",
       HEAD("loopJumpOutsideLoop") ",\"label\":\"outer\",\"stmt\":\"break\"}"},
      {D(LoopJumpOutsideLoop{S, "continue", ""}), "`continue` is only allowed inside a loop",
       HEAD("loopJumpOutsideLoop") ",\"label\":\"\",\"stmt\":\"continue\"}"},
      {D(CompoundEffectfulPlace{S}),
       "compound assignment would evaluate this place twice (it contains a call) — bind the effectful part first: "
       "`con i = f(); xs[i] += v`",
       HEAD("compoundEffectfulPlace") "}"},
      {D(ShapeOfBinder{S}),
       "`shapeof` is a pure match test and cannot bind names; use `if Pattern = subject { … }` to destructure, or `_` "
       "/ `Variant(_)` discards in the shapeof pattern",
       HEAD("shapeOfBinder") "}"},
      {D(MutDestructure{S}), "destructuring binds immutably; use `con`, then copy into a `mut` if you need to mutate",
       HEAD("mutDestructure") "}"},
      {D(MultiPatternBinder{S}),
       "a multi-pattern arm matches without binding — its patterns are alternatives sharing one body, so a binder "
       "would be undefined when another alternative matched",
       HEAD("multiPatternBinder") "}"},
      {D(IfExprNeedsElse{S}),
       "if-expression requires an else branch (without one the expression has no value when the condition is false)",
       HEAD("ifExprNeedsElse") "}"},
      {D(KnownNotComptime{S}), "operand of `known` is not computable at compile time (it reads a runtime value)",
       HEAD("knownNotComptime") "}"},
      {D(ParamFieldAssign{S, "p"}),
       "cannot write through parameter \"p\" — parameters are read-only views; copy it first (`mut v = p`)",
       HEAD("paramFieldAssign") ",\"name\":\"p\"}"},
      {D(UnionMethodMissing{S, "len", "i32"}),
       "method \"len\" is not defined for union member i32 — a union-receiver call dispatches member-wise, so every "
       "member must define it",
       HEAD("unionMethodMissing") ",\"member\":\"i32\",\"method\":\"len\"}"},
      {D(DuplicateVariant{S, "A"}),
       "duplicate enum variant \"A\": variant names must be unique — give it a distinct name or use a union payload "
       "(`A(A | B)`)",
       HEAD("duplicateVariant") ",\"name\":\"A\"}"},
      {D(UnresolvedImport{S, "@"}), "cannot resolve import \"@\"", HEAD("unresolvedImport") ",\"path\":\"@\"}"},
      {D(ImportFileNotFound{S, "./util", "src/util.ryn"}),
       "imported file \"./util\" not found (looked for src/util.ryn)",
       HEAD("importFileNotFound") ",\"path\":\"./util\",\"resolved\":\"src/util.ryn\"}"},
      {D(ImportedFileParseError{S, "@core", "unexpected }"}), "parse error in imported file \"@core\": unexpected }",
       HEAD("importedFileParseError") ",\"message\":\"unexpected }\",\"path\":\"@core\"}"},
      {D(UnknownImportMember{S, "./util", "helper", false}), "\"./util\" has no exported member \"helper\"",
       HEAD("unknownImportMember") ",\"name\":\"helper\",\"path\":\"./util\"}"},
      {D(UnknownImportMember{S, "@c", "puts", true}), "the C namespace of \"@c\" has no member \"puts\"",
       HEAD("unknownImportMember") ",\"inCNamespace\":true,\"name\":\"puts\",\"path\":\"@c\"}"},
      {D(ImportEscapesRoot{S, "../../x", "../x.ryn"}),
       "import \"../../x\" escapes the package root (resolved to ../x.ryn)",
       HEAD("importEscapesRoot") ",\"path\":\"../../x\",\"resolved\":\"../x.ryn\"}"},
      {D(UnknownDependency{S, "json"}), "unknown dependency \"json\"", HEAD("unknownDependency") ",\"path\":\"json\"}"},
      {D(MissingPackage{S, "@io", "@io", "0.0.1"}), "package \"@io\" (@io@0.0.1) not found",
       HEAD("missingPackage") ",\"name\":\"@io\",\"path\":\"@io\",\"version\":\"0.0.1\"}"},
      {D(MalformedPackage{token::Span{0, 0}, "@core", "@core", "0.0.1", "bad manifest"}),
       "malformed package \"@core\" (@core@0.0.1): bad manifest",
       "{\"op\":\"malformedPackage\",\"span\":{\"start\":0,\"end\":0},\"name\":\"@core\",\"path\":\"@core\","
       "\"reason\":\"bad manifest\",\"version\":\"0.0.1\"}"},
      {D(UnresolvedTypePlaceholder{S}), "`_` type placeholder could not be resolved from the surrounding code",
       HEAD("unresolvedTypePlaceholder") "}"},
      {D(NonKnownArgToKnownParam{S, "n"}), "argument to known parameter \"n\" is not known at compile time",
       HEAD("nonKnownArgToKnownParam") ",\"param\":\"n\"}"},
      {D(KnownArgTypeMismatch{S, "n", "i32", "bool"}), "known argument \"n\" has type bool, expected i32",
       HEAD("knownArgTypeMismatch") ",\"expected\":\"i32\",\"got\":\"bool\",\"param\":\"n\"}"},
      {D(KnownRecursion{S, "fib"}), "known evaluation of \"fib\" recurses on itself",
       HEAD("knownRecursion") ",\"func\":\"fib\"}"},
      {D(KnownImpureExpr{S, "call of a runtime function"}),
       "expression is not valid in a known context: call of a runtime function",
       HEAD("knownImpureExpr") ",\"reason\":\"call of a runtime function\"}"},
      {D(MarkBuiltInWithoutManifestOptIn{S, "app"}), "markBuiltIn used without manifest opt-in in package \"app\"",
       HEAD("markBuiltInWithoutManifestOptIn") ",\"pkg\":\"app\"}"},
      {D(MarkInlineWithoutManifestOptIn{S, "app"}), "markInline used without manifest opt-in in package \"app\"",
       HEAD("markInlineWithoutManifestOptIn") ",\"pkg\":\"app\"}"},
      {D(ComptimeBudgetExceeded{S}),
       "compile-time evaluation did not terminate within the step budget (a runaway loop or unbounded recursion)",
       HEAD("comptimeBudgetExceeded") "}"},
      {D(UnresolvableCycle{S}), "compile-time evaluation stalled on an unresolvable cycle",
       HEAD("unresolvableCycle") "}"},
      {D(FieldNotFound{S, "z", "Point"}), "type Point has no field \"z\"",
       HEAD("fieldNotFound") ",\"field\":\"z\",\"type\":\"Point\"}"},
      {D(CannotDeref{S, "i32"}), "cannot dereference value of type i32 (not a pointer)",
       HEAD("cannotDeref") ",\"type\":\"i32\"}"},
      {D(NotIndexable{S, "bool"}), "type bool is not indexable", HEAD("notIndexable") ",\"type\":\"bool\"}"},
      {D(NotIterable{S, "bool"}),
       "type bool is not iterable — for-in needs a range, array, [*]T, or a type with `@index` and `len()`",
       HEAD("notIterable") ",\"type\":\"bool\"}"},
      {D(IndexOutOfRange{S, -1, 3, "[3]i32"}), "index -1 is out of range for type [3]i32 (length 3)",
       HEAD("indexOutOfRange") ",\"index\":-1,\"length\":3,\"type\":\"[3]i32\"}"},
      {D(MissingField{S, "y", "Point"}), "missing field \"y\" in Point literal",
       HEAD("missingField") ",\"field\":\"y\",\"type\":\"Point\"}"},
      {D(UnknownVariant{S, "Purple", "Color"}), "enum Color has no variant \"Purple\"",
       HEAD("unknownVariant") ",\"enum\":\"Color\",\"variant\":\"Purple\"}"},
      {D(NotCallable{S, "i32"}), "value of type i32 is not callable", HEAD("notCallable") ",\"type\":\"i32\"}"},
      {D(PlainStringInterpolation{S}),
       "`${` interpolation is only available in a templated string; write `$\"…\"` (a plain string treats `${` as "
       "literal text)",
       HEAD("plainStringInterpolation") "}"},
      {D(ParseError{S, "expected ) but found <EOF> & more"}), "expected ) but found <EOF> & more",
       HEAD("parseError") ",\"message\":\"expected ) but found \\u003cEOF\\u003e \\u0026 more\"}"},
      {D(TypeTooLarge{S, "[4294967296]u8", "wasm32"}),
       "type [4294967296]u8 is too large: its size does not fit in 32 bits on wasm32",
       HEAD("typeTooLarge") ",\"target\":\"wasm32\",\"type\":\"[4294967296]u8\"}"},
  };
}

TEST(Diagnostics, EveryKindMessageAndJSON) {
  std::set<DiagKind> seen;
  for (const Case& c : Cases()) {
    const Diagnostic& d = *c.diag;
    seen.insert(d.KindOf());
    EXPECT_EQ(d.Message(), c.message) << KindName(d.KindOf());
    support::Result<std::string> json = d.MarshalJSON();
    ASSERT_TRUE(json.ok());
    EXPECT_EQ(*json, c.json) << KindName(d.KindOf());
    EXPECT_EQ(d.Severity(), Severity::Error);
    EXPECT_EQ(String(d.Severity()), "error");
  }
  EXPECT_EQ(static_cast<int>(seen.size()), kDiagKindCount);
  EXPECT_EQ(kDiagKindCount, 83);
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
  EXPECT_EQ(String(static_cast<Severity>(7)), "error");
  EXPECT_EQ(String(static_cast<Severity>(-1)), "error");
}

TEST(Diagnostics, NotesKeepTheirOrderAndFilesStampOnce) {
  auto* a = reinterpret_cast<ast::File*>(0x10);
  auto* b = reinterpret_cast<ast::File*>(0x20);
  UndefinedName bare{S, "x"};
  EXPECT_TRUE(bare.Related().empty());
  EXPECT_EQ(bare.DiagFile(), nullptr);

  DiagBase base = DiagBase(S).WithRelated({Note({1, 2}, "first")}).WithRelated({NoteIn(b, {3, 4}, "second")});
  ConReassign d{base, "x"};
  ASSERT_EQ(d.Related().size(), 2u);
  EXPECT_EQ(d.Related()[0].Message, "first");
  EXPECT_EQ(d.Related()[0].File, nullptr);
  EXPECT_EQ(d.Related()[1].Message, "second");
  EXPECT_EQ(d.Related()[1].File, b);
  EXPECT_EQ(d.DiagSpan(), S);

  d.setDiagFile(a);
  d.setDiagFile(b);
  EXPECT_EQ(d.DiagFile(), a);
  d.RetargetFile(b);
  EXPECT_EQ(d.DiagFile(), b);
}

TEST(Diagnostics, JSONEscapesAndReplacesInvalidUTF8) {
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
  diags[0]->setDiagFile(other);
  EXPECT_EQ(diags[0]->DiagFile(), file);
}

TEST(Diagnostics, AsSelectsTheKind) {
  std::shared_ptr<Diagnostic> d = std::make_shared<UndefinedName>(UndefinedName{S, "x"});
  ASSERT_NE(As<UndefinedName>(*d), nullptr);
  EXPECT_EQ(As<UndefinedName>(*d)->Name, "x");
  EXPECT_EQ(As<ParseError>(*d), nullptr);
}

}  // namespace
}  // namespace ryn::transform
