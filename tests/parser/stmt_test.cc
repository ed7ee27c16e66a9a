// Statements, switch arms and patterns, as the body of a function.
#include "table.h"

namespace ryn::parser::testing {
namespace {

// Statements need no separator, so `x = 1 y = 2` is two statements, and extra semicolons add
// nothing to the tree. Assignment is a statement and not an expression: in `a = b = c` the second
// `=` is consumed as a BadExpr statement and c follows as a third. A compound assignment stores
// the plain operator, Plus for `+=`. An `=` may start the next line, unlike `..`, which at the
// start of a line no longer continues the expression before it and is reported at the start of a
// new statement.
TEST(ParserStmt, BlocksAndAssignments) {
  // The token after a keyword separates declarations from expressions: `type X` declares while
  // `type(x)` is a call, and `struct Point {` declares while `struct {` is an expression
  // statement. `error` has no such call form here, so `error(1)` reports the keyword and then
  // reads `(1)` as the next statement. A decorator before something that cannot carry one is
  // reported over its expression, 2-10 after `:<`, and dropped, while the statement is kept. `..`
  // binds looser than `||`, and in call arguments either bound may be left out, so `a..` ends at
  // the comma with span 2-5.
  RunTable(ParseStmts, {
      {"{}", "BlockStmt{Body=Block{}}"},
      {"x = 1 y = 2", "AssignStmt{LHS=Ident:x RHS=IntLit:1 Op=Assign} ; "
                      "AssignStmt{LHS=Ident:y RHS=IntLit:2 Op=Assign}"},
      {"x = 1;; y = 2", "AssignStmt{LHS=Ident:x RHS=IntLit:1 Op=Assign} ; "
                        "AssignStmt{LHS=Ident:y RHS=IntLit:2 Op=Assign}"},
      {"a += 2", "AssignStmt@0-6{LHS=Ident@0-1:a RHS=IntLit@5-6:2 Op=Plus}", "", true},
      {"a <<= 1", "AssignStmt{LHS=Ident:a RHS=IntLit:1 Op=Shl}"},
      {"a = b = c", "AssignStmt{LHS=Ident:a RHS=Ident:b Op=Assign} ; ExprStmt{Expr=BadExpr{}} ; "
                    "ExprStmt{Expr=Ident:c}",
       "unexpected Assign at statement start @6-7"},
      {"x\n= 5", "AssignStmt{LHS=Ident:x RHS=IntLit:5 Op=Assign}"},
      {"p.x[i] = f()", "AssignStmt{LHS=IndexExpr{Subject=FieldExpr{Subject=Ident:p Name=x} "
                       "Index=Ident:i} RHS=CallExpr{Callee=Ident:f} Op=Assign}"},
      {"con x = 1\nmut y: i32 = x", "ValueDecl{Kind=DeclCon Name=x Value=IntLit:1} ; "
                                   "ValueDecl{Kind=DeclMut Name=y Type=Ident:i32 Value=Ident:x}"},
      {"fn g() {}", "FnDecl{Name=g Body=Block{}}"},
      {"struct Point { x: i32 }",
       "ValueDecl{Kind=DeclType Name=Point Value=StructExpr{Fields=[Field{Name=x Type=Ident:i32}]}}"},
      {"struct { x: i32 }", "ExprStmt{Expr=StructExpr{Fields=[Field{Name=x Type=Ident:i32}]}}"},
      {"enum E { A }", "ValueDecl{Kind=DeclType Name=E Value=EnumExpr{Variants=[Variant:A]}}"},
      {"type X = i32", "ValueDecl{Kind=DeclType Name=X Value=Ident:i32}"},
      {"type(x)", "ExprStmt{Expr=CallExpr{Callee=Ident:type Args=[Ident:x]}}"},
      {"error E \"e\"", "ValueDecl{Kind=DeclType Name=E Value=ErrorExpr{Members=[Variant:E] "
                        "Messages=[StringLit:e] Single=true}}"},
      {"error(1)", "ExprStmt{Expr=BadExpr{}} ; ExprStmt{Expr=IntLit:1}",
       "unexpected Error at statement start @0-5"},
      {"interface { }", "ExprStmt{Expr=InterfaceExpr{}}"},
      {":<inline()\nfn g() {}",
       "FnDecl{Name=g Body=Block{} Decorators=[CallExpr{Callee=Ident:inline}]}"},
      {":<inline()\nx = 1", "AssignStmt{LHS=Ident:x RHS=IntLit:1 Op=Assign}",
       "a decorator must be followed by a `fn`, `type`, `struct`, `enum`, `con`, or `mut` "
       "declaration @2-10"},
      {"f(..)", "ExprStmt{Expr=CallExpr{Callee=Ident:f Args=[RangeExpr{}]}}"},
      {"f(a.., b)", "ExprStmt@0-9{Expr=CallExpr@0-9{Callee=Ident@0-1:f Args=[RangeExpr@2-5{"
                    "LHS=Ident@2-3:a} Ident@7-8:b]}}", "", true},
      {"x = a || b..c", "AssignStmt{LHS=Ident:x RHS=RangeExpr{LHS=BinaryExpr{Op=PipePipe "
                        "LHS=Ident:a RHS=Ident:b} RHS=Ident:c} Op=Assign}"},
      {"x = 0\n..5", "AssignStmt{LHS=Ident:x RHS=IntLit:0 Op=Assign} ; "
                     "ExprStmt{Expr=BadExpr{}} ; ExprStmt{Expr=IntLit:5}",
       "unexpected DotDot at statement start @6-8"},
  });
}

// `break` takes a value only from its own line: `break -1` carries it, while a `-1` on the next
// line is a separate statement. `return` does read its value from the next line, and `continue`
// takes a label but no value. In the head of `if` and `for`, a `{` after a name opens the body and
// not a struct literal, so `if p == P { }` compares with P. A misplaced label, a missing `recover`
// binder or a `recover` body without braces is reported, but the statement itself stays in the
// tree.
TEST(ParserStmt, ControlFlow) {
  // Error positions past the snippet come from the closing brace that ParseStmts adds. `for i in
  // 0.. { }` is 16 characters long, so the added `}` is at 17-18, where the loop's missing body is
  // reported, and the function then lacks its own brace at 18. The same shift happens in `if a + 1
  // = n { }`: the failed head is followed by a body that opens without a `{`, reads `n { }` as a
  // struct literal because it is no longer in a head, and takes the function's brace as its own.
  RunTable(ParseStmts, {
      {"for { break\n#outer for x in xs { } }",
       "ForStmt{Body=Block{Stmts=[BreakStmt{} ForInStmt{Label=outer Binding=Binding:x "
       "Iter=Ident:xs Body=Block{}}]}}"},
      {"break #outer 1", "BreakStmt@0-14{Label=outer Value=IntLit@13-14:1}", "", true},
      {"break 'a'", "BreakStmt{} ; ExprStmt{Expr=BadExpr{}}",
       "unexpected Char at statement start @6-9"},
      {"break -1", "BreakStmt{Value=UnaryExpr{Op=Minus Operand=IntLit:1}}"},
      {"break\n-1", "BreakStmt{} ; ExprStmt{Expr=UnaryExpr{Op=Minus Operand=IntLit:1}}"},
      {"continue #l", "ContinueStmt:l"},
      {"continue 1", "ContinueStmt{} ; ExprStmt{Expr=IntLit:1}"},
      {"return\nx", "ReturnStmt{Value=Ident:x}"},
      {"return", "ReturnStmt{}"},
      {"#outer for x in xs { }", "ForInStmt@0-22{Label=outer Binding=Binding@11-12{Name=x "
                                 "NameSpan=11-12} Iter=Ident@16-18:xs Body=Block@19-22{}}", "", true},
      {"#b { }", "BlockStmt{Label=b Body=Block{}}"},
      {"#b x = 1", "AssignStmt{LHS=Ident:x RHS=IntLit:1 Op=Assign}",
       "a `#label` must be followed by a `for` loop or a `{ \u2026 }` block @0-2"},
      {"for { }", "ForStmt{Body=Block{}}"},
      {"for x < 10 { }", "ForStmt{Cond=BinaryExpr{Op=Lt LHS=Ident:x RHS=IntLit:10} Body=Block{}}"},
      {"for i in 0..n { }",
       "ForInStmt{Binding=Binding:i Iter=RangeExpr{LHS=IntLit:0 RHS=Ident:n} Body=Block{}}"},
      // A "{" does not end an open range: it is read as the upper bound.
      {"for i in 0.. { }",
       "ForInStmt{Binding=Binding:i Iter=RangeExpr{LHS=IntLit:0 RHS=Block{ValueBlock=true}} "
       "Body=Block{}}",
       "expected LBrace, got RBrace @17-18 | expected RBrace, got EOF @18-18"},
      {"for x in P { }", "ForInStmt{Binding=Binding:x Iter=Ident:P Body=Block{}}"},
      {"if ok { } else if other { } else { }",
       "IfStmt{Cond=Ident:ok Then=Block{} Else=IfStmt{Cond=Ident:other Then=Block{} "
       "Else=Block{}}}"},
      {"if p == P { }", "IfStmt{Cond=BinaryExpr{Op=Eq LHS=Ident:p RHS=Ident:P} Then=Block{}}"},
      {"if a == b { x = 1 }", "IfStmt{Cond=BinaryExpr{Op=Eq LHS=Ident:a RHS=Ident:b} "
                              "Then=Block{Stmts=[AssignStmt{LHS=Ident:x RHS=IntLit:1 Op=Assign}]}}"},
      {"if Some(v) = opt; v > 0 { }",
       "IfStmt{Pattern=CallPattern{Name=Some Args=[BindPattern:v]} Subject=Ident:opt "
       "Cond=BinaryExpr{Op=Gt LHS=Ident:v RHS=IntLit:0} Then=Block{}}"},
      {"if Point{x, y} = p { }",
       "IfStmt{Pattern=StructPattern{Name=Point Fields=[StructPatternField{Field=x "
       "Binder=BindPattern:x} StructPatternField{Field=y Binder=BindPattern:y}]} Subject=Ident:p "
       "Then=Block{}}"},
      {"if x = v { }", "IfStmt{Pattern=NamePattern:x Subject=Ident:v Then=Block{}}"},
      {"if x: i32 = v { }",
       "IfStmt{Pattern=BindPattern{Name=x Type=Ident:i32} Subject=Ident:v Then=Block{}}"},
      {"if 3 = n { }", "IfStmt{Pattern=LiteralPattern{Value=IntLit:3} Subject=Ident:n Then=Block{}}"},
      {"if -1 + 2 = n { }",
       "IfStmt{Pattern=LiteralPattern{Value=BinaryExpr{Op=Plus LHS=UnaryExpr{Op=Minus "
       "Operand=IntLit:1} RHS=IntLit:2}} Subject=Ident:n Then=Block{}}"},
      // A name is a whole pattern: what follows it must be the `=`.
      {"if a + 1 = n { }",
       "IfStmt{Pattern=NamePattern:a Subject=BadExpr{} Cond=IntLit:1 Then=Block{Stmts=["
       "ExprStmt{Expr=BadExpr{}} ExprStmt{Expr=StructLit{Type=Ident:n}}]}}",
       "expected Assign, got Plus @5-6 | expected expression, got Plus @5-6 | "
       "expected LBrace, got Assign @9-10 | unexpected Assign at statement start @9-10 | "
       "expected RBrace, got EOF @18-18"},
      {"if _: i32 = v { }",
       "IfStmt{Pattern=WildcardPattern{Type=Ident:i32} Subject=Ident:v Then=Block{}}"},
      {"defer close(f)",
       "DeferStmt{Body=ExprStmt{Expr=CallExpr{Callee=Ident:close Args=[Ident:f]}}}"},
      {"defer { }", "DeferStmt{Body=Block{}}"},
      {"panic \"boom\"", "PanicStmt{Message=StringLit:boom}"},
      {"recover(e) { }", "RecoverStmt@0-14{Binding=e BindSpan=8-9 Body=Block@11-14{}}", "", true},
      {"recover { }", "RecoverStmt{Body=Block{}}",
       "recover requires a `(reason)` binder: `recover(reason) { \u2026 }` @0-7"},
      {"recover(e) x", "RecoverStmt{Binding=e Body=ExprStmt{Expr=Ident:x}}",
       "recover requires a `{ \u2026 }` block body @0-7"},
      {"if c { }\nelse { }", "IfStmt{Cond=Ident:c Then=Block{} Else=Block{}}"},
  });
}

// A pattern's kind depends on its place and on what follows it. A bare name is a NamePattern as a
// whole arm but a BindPattern inside `Some(...)`; likewise `any` is a wildcard as an arm and an
// ordinary binder as an argument. `Some(x)` is a CallPattern, yet in `Some(x) + 1` the operator
// makes the whole a LiteralPattern holding a call expression. Parentheses follow their content:
// `(i32, bool)` and `()` are tuple types, `(x)` is just the name, and `(a + 1, b)` is a literal
// tuple.
TEST(ParserStmt, SwitchAndPatterns) {
  // Commas before the colon add alternatives to the same arm, and commas after a body separate
  // arms, so `1, 2: a, 3: b` gives two arms, the first with 2 in Alts. Arms obey the
  // trailing-comma rule of struct literals, and the error is again placed on the closing brace:
  // 16-17 in the multi-line row without a comma. An arm's span ends with its body and leaves out
  // the comma, 11-15 for `1: a`. A bad struct-pattern field is reported once and stays as an empty
  // binder, so the arm's body still parses.
  RunTable(ParseStmts, {
      {"switch x { 1, 2: a, 3: b }",
       "SwitchStmt{Subject=Ident:x Arms=[Arm{Pattern=LiteralPattern{Value=IntLit:1} "
       "Alts=[LiteralPattern{Value=IntLit:2}] Body=ExprStmt{Expr=Ident:a}} "
       "Arm{Pattern=LiteralPattern{Value=IntLit:3} Body=ExprStmt{Expr=Ident:b}}]}"},
      {"switch x { _: a, any: b, n: c }",
       "SwitchStmt{Subject=Ident:x Arms=[Arm{Pattern=WildcardPattern{} Body=ExprStmt{Expr=Ident:a}} "
       "Arm{Pattern=WildcardPattern{Any=true} Body=ExprStmt{Expr=Ident:b}} "
       "Arm{Pattern=NamePattern:n Body=ExprStmt{Expr=Ident:c}}]}"},
      {"switch x { Some(any): a }",
       "SwitchStmt{Subject=Ident:x Arms=[Arm{Pattern=CallPattern{Name=Some "
       "Args=[BindPattern:any]} Body=ExprStmt{Expr=Ident:a}}]}"},
      {"switch x { Some(x): x, Some(x) + 1: y }",
       "SwitchStmt{Subject=Ident:x Arms=[Arm{Pattern=CallPattern{Name=Some Args=[BindPattern:x]} "
       "Body=ExprStmt{Expr=Ident:x}} Arm{Pattern=LiteralPattern{Value=BinaryExpr{Op=Plus "
       "LHS=CallExpr{Callee=Ident:Some Args=[Ident:x]} RHS=IntLit:1}} Body=ExprStmt{Expr=Ident:y}}]}"},
      {"switch x { Ok(Some(v)): v }",
       "SwitchStmt{Subject=Ident:x Arms=[Arm{Pattern=CallPattern{Name=Ok Args=[CallPattern{"
       "Name=Some Args=[BindPattern:v]}]} Body=ExprStmt{Expr=Ident:v}}]}"},
      {"switch p { Point{x, y: 0}: a }",
       "SwitchStmt{Subject=Ident:p Arms=[Arm{Pattern=StructPattern{Name=Point "
       "Fields=[StructPatternField{Field=x Binder=BindPattern:x} StructPatternField{Field=y "
       "Binder=LiteralPattern{Value=IntLit:0}}]} Body=ExprStmt{Expr=Ident:a}}]}"},
      {"switch p { Point{ 1 }: a }",
       "SwitchStmt{Subject=Ident:p Arms=[Arm{Pattern=StructPattern{Name=Point "
       "Fields=[StructPatternField{Binder=BindPattern{}}]} Body=ExprStmt{Expr=Ident:a}}]}",
       "expected Ident, got Int @18-19"},
      {"switch t { (i32, bool): a, (x): b, (a + 1, b): c, (): d }",
       "SwitchStmt{Subject=Ident:t Arms=[Arm{Pattern=TypePattern{Type=TupleType{Elems=[Ident:i32 "
       "Ident:bool]}} Body=ExprStmt{Expr=Ident:a}} Arm{Pattern=NamePattern:x "
       "Body=ExprStmt{Expr=Ident:b}} Arm{Pattern=LiteralPattern{Value=TupleExpr{Elems=["
       "BinaryExpr{Op=Plus LHS=Ident:a RHS=IntLit:1} Ident:b]}} Body=ExprStmt{Expr=Ident:c}} "
       "Arm{Pattern=TypePattern{Type=TupleType{}} Body=ExprStmt{Expr=Ident:d}}]}"},
      {"switch v { *con T: a, [4]u8: b, 0..10: c, Color.Red: d, -1: e, ?T: f }",
       "SwitchStmt{Subject=Ident:v Arms=[Arm{Pattern=TypePattern{Type=PointerType{"
       "Element=Ident:T Const=true}} Body=ExprStmt{Expr=Ident:a}} Arm{Pattern=TypePattern{"
       "Type=ArrayType{Length=IntLit:4 Element=Ident:u8}} Body=ExprStmt{Expr=Ident:b}} "
       "Arm{Pattern=LiteralPattern{Value=RangeExpr{LHS=IntLit:0 RHS=IntLit:10}} "
       "Body=ExprStmt{Expr=Ident:c}} Arm{Pattern=LiteralPattern{Value=FieldExpr{"
       "Subject=Ident:Color Name=Red}} Body=ExprStmt{Expr=Ident:d}} Arm{Pattern=LiteralPattern{"
       "Value=UnaryExpr{Op=Minus Operand=IntLit:1}} Body=ExprStmt{Expr=Ident:e}} "
       "Arm{Pattern=TypePattern{Type=OptionalType{Element=Ident:T}} Body=ExprStmt{Expr=Ident:f}}]}"},
      {"switch v { Some(n: i32): a, Some(_: i32): b, P(a b): c }",
       "SwitchStmt{Subject=Ident:v Arms=[Arm{Pattern=CallPattern{Name=Some "
       "Args=[BindPattern{Name=n Type=Ident:i32}]} Body=ExprStmt{Expr=Ident:a}} "
       "Arm{Pattern=CallPattern{Name=Some Args=[WildcardPattern{Type=Ident:i32}]} "
       "Body=ExprStmt{Expr=Ident:b}} Arm{Pattern=CallPattern{Name=P Args=[BindPattern:a "
       "BindPattern:b]} Body=ExprStmt{Expr=Ident:c}}]}"},
      {"switch v { 1: { }, 2: break, 3: return 1 }",
       "SwitchStmt{Subject=Ident:v Arms=[Arm{Pattern=LiteralPattern{Value=IntLit:1} "
       "Body=Block{}} Arm{Pattern=LiteralPattern{Value=IntLit:2} Body=BreakStmt{}} "
       "Arm{Pattern=LiteralPattern{Value=IntLit:3} Body=ReturnStmt{Value=IntLit:1}}]}"},
      {"switch v {\n1: a\n}",
       "SwitchStmt{Subject=Ident:v Arms=[Arm{Pattern=LiteralPattern{Value=IntLit:1} "
       "Body=ExprStmt{Expr=Ident:a}}]}",
       "multi-line switch must end with a trailing \",\" @16-17"},
      {"switch v {\n1: a,\n}",
       "SwitchStmt@0-18{Subject=Ident@7-8:v Arms=[Arm@11-15{Pattern=LiteralPattern@11-12{"
       "Value=IntLit@11-12:1} Body=ExprStmt@14-15{Expr=Ident@14-15:a}}]}", "", true},
      {"switch v { 1: a, }",
       "SwitchStmt{Subject=Ident:v Arms=[Arm{Pattern=LiteralPattern{Value=IntLit:1} "
       "Body=ExprStmt{Expr=Ident:a}}]}",
       "single-line switch must not have a trailing \",\" @17-18"},
      {"switch P { }", "SwitchStmt{Subject=Ident:P}"},
  });
}

}  // namespace
}  // namespace ryn::parser::testing
