// Expressions: precedence and the same-line rule, shapeof, error unions,
// prefix forms, atoms, templates, postfix forms, arrows, struct literals and
// the comma-list layout rule, as the value of `con x = …`.
#include "table.h"

namespace ryn::parser::testing {
namespace {

// Binary operators group to the left. The rows fix the levels from loosest to tightest as ||, &&,
// |, ^, &, equality and ordering, with shifts above ordering and `*` above `+` and `-`, so `a & b
// == c` is `a & (b == c)`. An operator must start on the line where its left operand ends: with
// `||` on the next line the value is just `a` and the rest becomes top-level errors, while `a ||`
// may take its right operand from the next line. A line end inside a block comment does not count.
TEST(ParserExpr, PrecedenceAndLines) {
  // The operand before `shapeof` is read as a pattern, so `Some(x)` turns from a call into a
  // CallPattern that binds x. `shapeof` sits between `+` and `&` and does not chain with `==`: `p
  // shapeof v == w` ends at v and leaves `==` over. After `*`, the next token chooses the meaning:
  // a plain name gives a dereference, while `mut`, `con`, `c_ptr`, `[4]` or `struct` gives a
  // pointer type. A call applies to the finished type, so `*mut T(x)` calls `*mut T`, but `?pkg.T`
  // keeps the field access inside the element.
  RunTable(ParseExpr, {
      {"a + b * c - d", "BinaryExpr{Op=Minus LHS=BinaryExpr{Op=Plus LHS=Ident:a "
                        "RHS=BinaryExpr{Op=Star LHS=Ident:b RHS=Ident:c}} RHS=Ident:d}"},
      {"a & b == c", "BinaryExpr{Op=Amp LHS=Ident:a RHS=BinaryExpr{Op=Eq LHS=Ident:b RHS=Ident:c}}"},
      {"a << 1 < b", "BinaryExpr{Op=Lt LHS=BinaryExpr{Op=Shl LHS=Ident:a RHS=IntLit:1} RHS=Ident:b}"},
      {"a == b == c", "BinaryExpr{Op=Eq LHS=BinaryExpr{Op=Eq LHS=Ident:a RHS=Ident:b} RHS=Ident:c}"},
      {"a || b && c | d ^ e & f",
       "BinaryExpr{Op=PipePipe LHS=Ident:a RHS=BinaryExpr{Op=AmpAmp LHS=Ident:b "
       "RHS=BinaryExpr{Op=Pipe LHS=Ident:c RHS=BinaryExpr{Op=Caret LHS=Ident:d "
       "RHS=BinaryExpr{Op=Amp LHS=Ident:e RHS=Ident:f}}}}}"},
      {"a % b / c", "BinaryExpr{Op=Slash LHS=BinaryExpr{Op=Percent LHS=Ident:a RHS=Ident:b} "
                    "RHS=Ident:c}"},
      {"a >= b != c <= d", "BinaryExpr{Op=NotEq LHS=BinaryExpr{Op=GtEq LHS=Ident:a RHS=Ident:b} "
                           "RHS=BinaryExpr{Op=LtEq LHS=Ident:c RHS=Ident:d}}"},
      {"a\n|| b", "Ident:a",
       "unexpected PipePipe at top level @2-4 | expected declaration at top level @5-6"},
      {"a ||\nb", "BinaryExpr{Op=PipePipe LHS=Ident:a RHS=Ident:b}"},
      {"a; || b", "Ident:a",
       "unexpected PipePipe at top level @3-5 | expected declaration at top level @6-7"},
      {"a /* spans\nlines */ + b", "BinaryExpr{Op=Plus LHS=Ident:a RHS=Ident:b}"},
      {"Some(x) shapeof v", "ShapeOfExpr@0-17{Pattern=CallPattern@0-7{Name=Some "
                            "Args=[BindPattern@5-6:x]} Subject=Ident@16-17:v}", "", true},
      {"f(a, b shapeof c)", "CallExpr{Callee=Ident:f Args=[Ident:a ShapeOfExpr{Pattern=NamePattern:b "
                            "Subject=Ident:c}]}"},
      {"a && Some(x) shapeof v",
       "BinaryExpr{Op=AmpAmp LHS=Ident:a RHS=ShapeOfExpr{Pattern=CallPattern{Name=Some "
       "Args=[BindPattern:x]} Subject=Ident:v}}"},
      {"p shapeof v + 1 & m", "BinaryExpr{Op=Amp LHS=ShapeOfExpr{Pattern=NamePattern:p "
                              "Subject=BinaryExpr{Op=Plus LHS=Ident:v RHS=IntLit:1}} RHS=Ident:m}"},
      {"p shapeof v == w", "ShapeOfExpr{Pattern=NamePattern:p Subject=Ident:v}",
       "unexpected Eq at top level @12-14 | expected declaration at top level @15-16"},
      // A line end or ";" ends the operand before `shapeof`, except inside brackets.
      {"Some(\nx) shapeof v", "ShapeOfExpr{Pattern=CallPattern{Name=Some "
                              "Args=[BindPattern:x]} Subject=Ident:v}"},
      {"p\nshapeof v", "Ident:p",
       "unexpected Shapeof at top level @2-9 | expected declaration at top level @10-11"},
      {"p; shapeof v", "Ident:p",
       "unexpected Shapeof at top level @3-10 | expected declaration at top level @11-12"},
      {"E!T", "ErrorUnionType{ErrorSet=Ident:E Success=Ident:T}"},
      {"(E!)", "ErrorUnionType@1-2{ErrorSet=Ident@1-2:E}", "", true},
      {"A!B!C", "ErrorUnionType{ErrorSet=ErrorUnionType{ErrorSet=Ident:A Success=Ident:B} "
                "Success=Ident:C}"},
      {"xs[0]!", "IndexExpr{Subject=Ident:xs Index=IntLit:0}", "unexpected Bang at top level @5-6"},
      {"E!1.5", "BadExpr@0-5{}", "error-union success must be a type @2-5", true},
      {"*p", "UnaryExpr{Op=Star Operand=Ident:p}"},
      {"*mut T", "PointerType{Element=Ident:T}"},
      {"*con T", "PointerType{Element=Ident:T Const=true}"},
      {"*c_ptr T", "CPointerType{Element=Ident:T}"},
      {"*[4]T", "PointerType{Element=ArrayType{Length=IntLit:4 Element=Ident:T}}"},
      {"*struct { }", "PointerType{Element=StructExpr{}}"},
      {"*mut T(x)", "CallExpr{Callee=PointerType{Element=Ident:T} Args=[Ident:x]}"},
      {"?pkg.T(x)", "CallExpr{Callee=OptionalType{Element=FieldExpr{Subject=Ident:pkg Name=T}} "
                    "Args=[Ident:x]}"},
      {"?*con T", "OptionalType{Element=PointerType{Element=Ident:T Const=true}}"},
      {"try f()", "CatchExpr{Subject=CallExpr{Callee=Ident:f} Form=CPropagate}"},
      {"- -x", "UnaryExpr{Op=Minus Operand=UnaryExpr{Op=Minus Operand=Ident:x}}"},
      {"-a.b", "UnaryExpr{Op=Minus Operand=FieldExpr{Subject=Ident:a Name=b}}"},
      {"!&x", "UnaryExpr{Op=Bang Operand=UnaryExpr{Op=Amp Operand=Ident:x}}"},
  });
}

// What follows `]` decides what `[n]` means. If a type can start there, as with `T`, `*mut T` or
// `?T`, it is an array type, even when the element stands on the next line. Before `,`, `+` or
// `==` it is a ComputedName. A second bracket list turns the type into a typed array literal, but
// must begin on the same line: `[4]T` followed by a newline and `[x]` stays a type. `_` opens an
// array literal before `[` and is an ordinary name otherwise.
TEST(ParserExpr, Atoms) {
  // A template has one more chunk than holes when it is closed, and hole spans count from the
  // start of the snippet, so x in the first template is at 5-6. An unclosed hole is reported at
  // the token found instead of `}`, here `con` at 7-10, and that declaration still parses without
  // further errors. A token that cannot start an expression becomes a BadExpr and is consumed:
  // after `sizeof -x` the minus is gone and x is reported on its own. `sizeof` does not take a
  // unary minus as operand.
  RunTable(ParseExpr, {
      {"_[1, 2, 3,]", "ArrayLit@0-11{Elems=[IntLit@2-3:1 IntLit@5-6:2 IntLit@8-9:3]}", "", true},
      {"_[]", "ArrayLit{}"},
      {"_ + 1", "BinaryExpr{Op=Plus LHS=Ident:_ RHS=IntLit:1}"},
      {"[3]i32[1, 2, 3]", "ArrayLit{ElemType=ArrayType{Length=IntLit:3 Element=Ident:i32} "
                          "Elems=[IntLit:1 IntLit:2 IntLit:3]}"},
      {"[4]T", "ArrayType@0-4{Length=IntLit@1-2:4 Element=Ident@3-4:T}", "", true},
      {"[4]T\n[x]", "ArrayType{Length=IntLit:4 Element=Ident:T}",
       "unexpected LBracket at top level @5-6 | expected declaration at top level @6-7 | "
       "unexpected RBracket at top level @7-8"},
      {"[n]\nT", "ArrayType{Length=Ident:n Element=Ident:T}"},
      {"f([n], [n] + 1)", "CallExpr{Callee=Ident:f Args=[ComputedName{Operand=Ident:n} "
                          "BinaryExpr{Op=Plus LHS=ComputedName{Operand=Ident:n} RHS=IntLit:1}]}"},
      {"[n] == m", "BinaryExpr{Op=Eq LHS=ComputedName{Operand=Ident:n} RHS=Ident:m}"},
      {"[n]*mut T", "ArrayType{Length=Ident:n Element=PointerType{Element=Ident:T}}"},
      {"[n]?T", "ArrayType{Length=Ident:n Element=OptionalType{Element=Ident:T}}"},
      {"[4]pkg.T", "ArrayType{Length=IntLit:4 Element=FieldExpr{Subject=Ident:pkg Name=T}}"},
      {"[*mut]T", "ArrayPointerType{Element=Ident:T}"},
      {"#outer { }", "Block@0-10{ValueBlock=true Label=outer}", "", true},
      {"#outer 1", "BadExpr@0-6{}",
       "a label in expression position must be followed by a `{ \u2026 }` block @0-6 | "
       "unexpected Int at top level @7-8",
       true},
      {"{ 1 }", "Block{Stmts=[ExprStmt{Expr=IntLit:1}] ValueBlock=true}"},
      {"$\"a${x}b${y}c\"", "TemplateLit@0-14{Chunks=[\"a\" \"b\" \"c\"] Holes=[Ident@5-6:x "
                           "Ident@10-11:y]}", "", true},
      {"$\"plain\"", "TemplateLit{Chunks=[\"plain\"]}"},
      {"$\"a${x\ncon y = 1", "TemplateLit@0-6{Chunks=[\"a\"] Holes=[Ident@5-6:x]}",
       "unterminated `$\"\u2026\"` template literal: expected `}` to close the interpolation @7-10",
       true},
      {")", "BadExpr@0-1{}", "expected expression, got RParen @0-1", true},
      {"type", "Ident:type"},
      {"error", "Ident:error"},
      {"if c { a } else { b }", "IfStmt{Cond=Ident:c Then=Block{Stmts=[ExprStmt{Expr=Ident:a}]} "
                                "Else=Block{Stmts=[ExprStmt{Expr=Ident:b}]}}"},
      {"switch c { _: 1 }", "SwitchStmt{Subject=Ident:c Arms=[Arm{Pattern=WildcardPattern{} "
                            "Body=ExprStmt{Expr=IntLit:1}}]}"},
      {"sizeof(T)", "SizeOfExpr{Operand=Ident:T}"},
      {"alignof T", "AlignExpr{Operand=Ident:T}"},
      {"known f(x).y", "KnownExpr{Operand=FieldExpr{Subject=CallExpr{Callee=Ident:f "
                       "Args=[Ident:x]} Name=y}}"},
      {"sizeof -x", "SizeOfExpr{Operand=BadExpr{}}",
       "expected expression, got Minus @7-8 | expected declaration at top level @8-9"},
      {"1.5 + 'x' + \"s\" + true", "BinaryExpr{Op=Plus LHS=BinaryExpr{Op=Plus LHS=BinaryExpr{"
                                   "Op=Plus LHS=FloatLit:1.5 RHS=CharLit{Value=120}} "
                                   "RHS=StringLit:s} RHS=BoolLit{Value=true}}"},
  });
}

// In `t.0.1` the digits after each dot are separate field names, at 2-3 and 4-5, and not the float
// 0.1. For `a.[k]` the NameSpan 2-5 takes in the brackets while NameExpr covers k alone. A call's
// `(` must be on the same line as its callee. `catch` groups to the right and its default takes a
// whole binary expression, so `x catch y catch z` falls back to `y catch z`. A `{` after `catch`
// selects the CBlock form instead of CDefault.
TEST(ParserExpr, PostfixArrowsAndStructLiterals) {
  // A struct literal may follow a bare name, a call or a parenthesised type, but not `pkg.P`,
  // whose `{` is left over and reported token by token. Parentheses become an arrow's parameter
  // list when the parameters are typed or the list is empty and `=>` follows, with an optional
  // return type between. So `(x) => y` is just x with a stray `=>`, and `() { }` is an empty tuple
  // with a stray block. Parentheses around one element add no node, even with a trailing comma,
  // and the span stays that of the inner expression, 1-2 for `(a)`.
  RunTable(ParseExpr, {
      {"a.b.c", "FieldExpr{Subject=FieldExpr{Subject=Ident:a Name=b} Name=c}"},
      {"t.0", "FieldExpr{Subject=Ident:t Name=0}"},
      {"t.0.1", "FieldExpr@0-5{Subject=FieldExpr@0-3{Subject=Ident@0-1:t Name=0 NameSpan=2-3} "
                "Name=1 NameSpan=4-5}", "", true},
      {"a.[k]", "FieldExpr@0-5{Subject=Ident@0-1:a NameSpan=2-5 NameExpr=Ident@3-4:k}", "", true},
      {"a.", "FieldExpr{Subject=Ident:a}", "expected Ident, got EOF @2-2"},
      {"f(a, b,)", "CallExpr{Callee=Ident:f Args=[Ident:a Ident:b]}"},
      {"f()", "CallExpr{Callee=Ident:f}"},
      {"f\n(a)", "Ident:f",
       "unexpected LParen at top level @2-3 | expected declaration at top level @3-4 | "
       "unexpected RParen at top level @4-5"},
      {"a[1..n]", "IndexExpr{Subject=Ident:a Index=RangeExpr{LHS=IntLit:1 RHS=Ident:n}}"},
      {"x catch 0", "CatchExpr@0-9{Subject=Ident@0-1:x Form=CDefault Default=IntLit@8-9:0}", "",
       true},
      {"x catch { }", "CatchExpr{Subject=Ident:x Form=CBlock Default=Block{}}"},
      {"x catch a + b", "CatchExpr{Subject=Ident:x Form=CDefault Default=BinaryExpr{Op=Plus "
                        "LHS=Ident:a RHS=Ident:b}}"},
      {"x catch y catch z", "CatchExpr{Subject=Ident:x Form=CDefault Default=CatchExpr{"
                            "Subject=Ident:y Form=CDefault Default=Ident:z}}"},
      {"P { x: 1, y: 2 }", "StructLit@0-16{Type=Ident@0-1:P Fields=[StructLitField{Span=4-8 Name=x "
                           "NameSpan=4-5 Value=IntLit@7-8:1} StructLitField{Span=10-14 Name=y "
                           "NameSpan=10-11 Value=IntLit@13-14:2}]}", "", true},
      {"Pair(A, B) { a: 1 }", "StructLit{Type=CallExpr{Callee=Ident:Pair Args=[Ident:A Ident:B]} "
                              "Fields=[StructLitField{Name=a Value=IntLit:1}]}"},
      {"pkg.P { x: 1 }", "FieldExpr{Subject=Ident:pkg Name=P}",
       "unexpected LBrace at top level @6-7 | expected declaration at top level @8-9 | "
       "unexpected Colon at top level @9-10 | unexpected Int at top level @11-12 | "
       "unexpected RBrace at top level @13-14"},
      {"P { [k]: v }", "StructLit{Type=Ident:P Fields=[StructLitField{NameExpr=Ident:k "
                       "Value=Ident:v}]}"},
      {"(P) { x: 1 }", "StructLit{Type=Ident:P Fields=[StructLitField{Name=x Value=IntLit:1}]}"},
      {"(x: i32) i32 => x", "ArrowExpr@0-17{Params=[Param@1-7{Name=x NameSpan=1-2 "
                            "Type=Ident@4-7:i32}] Return=Ident@9-12:i32 Body=Ident@16-17:x}", "",
       true},
      {"(known T: type) => T",
       "ArrowExpr{Params=[Param{Known=true Name=T Type=Ident:type}] Body=Ident:T}"},
      {"() => 1", "ArrowExpr{Body=IntLit:1}"},
      {"() ?T => x", "ArrowExpr{Return=OptionalType{Element=Ident:T} Body=Ident:x}"},
      {"() E!T => { }", "ArrowExpr{Return=ErrorUnionType{ErrorSet=Ident:E Success=Ident:T} "
                        "Body=Block{ValueBlock=true}}"},
      {"() pkg.List(T) => x", "ArrowExpr{Return=CallExpr{Callee=FieldExpr{Subject=Ident:pkg "
                              "Name=List} Args=[Ident:T]} Body=Ident:x}"},
      {"f((), 1)", "CallExpr{Callee=Ident:f Args=[TupleExpr{} IntLit:1]}"},
      {"() { }", "TupleExpr{}",
       "unexpected LBrace at top level @3-4 | unexpected RBrace at top level @5-6"},
      {"(x) => y", "Ident:x",
       "unexpected FatArrow at top level @4-6 | expected declaration at top level @7-8"},
      {"(a)", "Ident@1-2:a", "", true},
      {"(a,)", "Ident:a"},
      {"(a, b)", "TupleExpr@0-6{Elems=[Ident@1-2:a Ident@4-5:b]}", "", true},
  });
}

// The layout is chosen right after the `{`. If a line end or `;` comes before the first field, the
// list is multi-line and needs a trailing comma; otherwise it is single-line and must not have
// one. Where the closing brace stands does not matter: `P { a: 1,` with `b: 2,` and `}` on later
// lines is still single-line and gets an error. An empty list is exempt either way.
TEST(ParserExpr, CommaListLayout) {
  // Layout errors point at the closing brace and not at the comma: in `P { a: 1, }` the comma is
  // at 8-9 but the error is at 10-11. They leave the tree unchanged, so the fields are the same as
  // in the correct form. A missing comma is reported at the next field's name, 9-10 in `P { a: 1
  // b: 2 }`, and both fields are kept. In `P { ) }` the name, the colon and the value each report
  // the same `)`, after which the `}` closes the literal normally.
  RunTable(ParseExpr, {
      {"P {}", "StructLit{Type=Ident:P}"},
      {"P {\n}", "StructLit{Type=Ident:P}"},
      {"P { a: 1, b: 2 }", "StructLit{Type=Ident:P Fields=[StructLitField{Name=a Value=IntLit:1} "
                           "StructLitField{Name=b Value=IntLit:2}]}"},
      {"P { a: 1, }", "StructLit{Type=Ident:P Fields=[StructLitField{Name=a Value=IntLit:1}]}",
       "single-line struct literal must not have a trailing \",\" @10-11"},
      {"P {\na: 1\n}", "StructLit{Type=Ident:P Fields=[StructLitField{Name=a Value=IntLit:1}]}",
       "multi-line struct literal must end with a trailing \",\" @9-10"},
      {"P {\na: 1,\n}", "StructLit{Type=Ident:P Fields=[StructLitField{Name=a Value=IntLit:1}]}"},
      {"P { a: 1,\nb: 2,\n}",
       "StructLit{Type=Ident:P Fields=[StructLitField{Name=a Value=IntLit:1} "
       "StructLitField{Name=b Value=IntLit:2}]}",
       "single-line struct literal must not have a trailing \",\" @16-17"},
      {"P { a: 1 b: 2 }", "StructLit{Type=Ident:P Fields=[StructLitField{Name=a Value=IntLit:1} "
                          "StructLitField{Name=b Value=IntLit:2}]}",
       "expected \",\" between struct literal fields, got Ident @9-10"},
      {"P {;a: 1\n}", "StructLit{Type=Ident:P Fields=[StructLitField{Name=a Value=IntLit:1}]}",
       "multi-line struct literal must end with a trailing \",\" @9-10"},
      // An element that consumes nothing costs one skipped token.
      {"P { ) }", "StructLit{Type=Ident:P Fields=[StructLitField{Value=BadExpr{}}]}",
       "expected Ident, got RParen @4-5 | expected Colon, got RParen @4-5 | "
       "expected expression, got RParen @4-5"},
      {"P { a: 1", "StructLit{Type=Ident:P Fields=[StructLitField{Name=a Value=IntLit:1}]}",
       "expected RBrace, got EOF @8-8"},
  });
}

}  // namespace
}  // namespace ryn::parser::testing
