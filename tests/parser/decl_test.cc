// Declarations: dispatch, export, decorators, names, parameters, functions,
// value and type declarations, C declarations, imports, export lists and
// file-scope conditionals.
#include "table.h"

namespace ryn::parser::testing {
namespace {

// Covers which tokens may open a declaration and what may stand before one. A refused `export` is
// reported, and the declaration after it is still parsed, without the Exported mark. Decorators
// wait for the next declaration: one that accepts them lists them in source order, and `c_fn` is
// built without them after an error. For a run of decorators with nothing after it, the single
// error lies on the last one.
TEST(ParserDecl, DispatchExportAndDecorators) {
  // A row gives the source, the expected tree, the expected diagnostics and, where spans are to be
  // printed, `true`. Top-level declarations are joined by " ; " and diagnostics by " | ". In the
  // first row the declaration starts at 0, so its span takes in `export`, while the name is at
  // 10-11. A decorator with no newline or `;` after it is reported over its call, 2-14, and still
  // attached; one without a call is reported from the `:<`, 0-12, and dropped.
  RunTable(ParseFile, {
      {"export fn f() {}", "FnDecl@0-16{Exported=true Name=f NameSpan=10-11 Body=Block@14-16{}}", "",
       true},
      {"export c_include \"x.h\"", "CIncludeDecl:x.h"},
      {"export main()", "CallDecl{Call=CallExpr{Callee=Ident:main}}"},
      {"export if c { }", "IfDecl{Cond=Ident:c}", "`export` cannot prefix `if` @0-7"},
      {"export for x in xs { }", "ForDecl{VarName=x Iter=Ident:xs}",
       "`export` cannot prefix `for` @0-7"},
      {"export import \"m\"", "ImportDecl:m", "`export` cannot prefix `import` @0-7"},
      {"} fn f() {}", "BadDecl{} ; FnDecl{Name=f Body=Block{}}",
       "unexpected RBrace at top level @0-1"},
      {"x + 1", "BadDecl@0-1{}", "expected declaration at top level @0-1", true},
      {"print(1)", "CallDecl{Call=CallExpr{Callee=Ident:print Args=[IntLit:1]}}"},
      {":<markInline() fn f() {}",
       "FnDecl{Name=f Body=Block{} Decorators=[CallExpr{Callee=Ident:markInline}]}",
       "a decorator is its own statement; end it with a newline or `;` @2-14"},
      {":<markInline(); fn f() {}",
       "FnDecl{Name=f Body=Block{} Decorators=[CallExpr{Callee=Ident:markInline}]}"},
      {":<markInline\nfn f() {}", "FnDecl{Name=f Body=Block{}}",
       "`:<` must be followed by a decorator call, e.g. `:<markInline()` @0-12"},
      {":<a()\n:<b()\nfn f() {}",
       "FnDecl{Name=f Body=Block{} Decorators=[CallExpr{Callee=Ident:a} CallExpr{Callee=Ident:b}]}"},
      {":<a()\nexport con x = 1",
       "ValueDecl{Exported=true Kind=DeclCon Name=x Value=IntLit:1 "
       "Decorators=[CallExpr{Callee=Ident:a}]}"},
      {":<a()\nc_fn g()", "CFnDecl:g",
       "a decorator must be followed by a `fn`, `type`, `struct`, `enum`, `con`, or `mut` "
       "declaration @2-5"},
      {":<a()\n:<b()", "",
       "a decorator must be followed by a `fn`, `type`, `struct`, `enum`, `con`, or `mut` "
       "declaration @8-11"},
      {":<a()\ninterface I {}",
       "ValueDecl{Kind=DeclType Name=I Value=InterfaceExpr{} Decorators=[CallExpr{Callee=Ident:a}]}"},
  });
}

// Covers the three forms of a function name and receiver, then parameters. A bracketed name is an
// expression, kept in NameExpr with Name left out. A receiver with a colon has a name and a type;
// one without is a type alone and is marked IsType. A pattern parameter may omit its type, as
// `Some(v) = d` does, but a plain name may not. A comma after the last parameter is accepted.
TEST(ParserDecl, FunctionsAndParameters) {
  // For `fn [name]() {}`, NameSpan 3-9 includes the brackets and the expression inside is 4-8. In
  // `fn f(x) {}` the bad type consumes the `)` at 6-7, so the check for RParen meets the `{` at
  // 8-9 and reports again, yet the body is still read. In the row with the missing comma, the body
  // begins at the colon without its brace; the real `{}` then becomes a nested block, which leaves
  // the outer one unclosed at 22-22.
  RunTable(ParseFile, {
      {"fn [name]() {}", "FnDecl@0-14{NameSpan=3-9 NameExpr=Ident@4-8:name Body=Block@12-14{}}",
       "", true},
      {"fn (self: P) area() f64 { }",
       "FnDecl{Name=area Receiver=Param{Name=self Type=Ident:P} Return=Ident:f64 Body=Block{}}"},
      {"fn (self: P) area() {}",
       "FnDecl@0-22{Name=area NameSpan=13-17 Receiver=Param@3-12{Name=self NameSpan=4-8 "
       "Type=Ident@10-11:P} Body=Block@20-22{}}",
       "", true},
      {"fn (P) make() P { }",
       "FnDecl{Name=make Receiver=Param{IsType=true Type=Ident:P} Return=Ident:P Body=Block{}}"},
      {"fn f(a: i32, b: i32 = 2, known n: uw,) {}",
       "FnDecl{Name=f Params=[Param{Name=a Type=Ident:i32} Param{Name=b Type=Ident:i32 "
       "Default=IntLit:2} Param{Known=true Name=n Type=Ident:uw}] Body=Block{}}"},
      {"fn f(Point{x, y}: Point) {}",
       "FnDecl{Name=f Params=[Param{Type=Ident:Point Pattern=StructPattern{Name=Point "
       "Fields=[StructPatternField{Field=x Binder=BindPattern:x} StructPatternField{Field=y "
       "Binder=BindPattern:y}]}}] Body=Block{}}"},
      {"fn f(Some(v) = d) {}",
       "FnDecl{Name=f Params=[Param{Pattern=CallPattern{Name=Some Args=[BindPattern:v]} "
       "Default=Ident:d}] Body=Block{}}"},
      // A named parameter always has a type.
      {"fn f(x) {}", "FnDecl{Name=f Params=[Param{Name=x Type=BadType{}}] Body=Block{}}",
       "expected Colon, got RParen @6-7 | expected type, got RParen @6-7 | "
       "expected RParen, got LBrace @8-9"},
      // A missing comma ends the list; what follows is read as the result type.
      {"fn f(a: i32 b: i32) {}",
       "FnDecl{Name=f Params=[Param{Name=a Type=Ident:i32}] Return=Ident:b Body=Block{Stmts=["
       "ExprStmt{Expr=BadExpr{}} ExprStmt{Expr=Ident:i32} ExprStmt{Expr=BadExpr{}} "
       "BlockStmt{Body=Block{}}]}}",
       "expected RParen, got Ident @12-13 | expected LBrace, got Colon @13-14 | "
       "unexpected Colon at statement start @13-14 | unexpected RParen at statement start @18-19 "
       "| expected RBrace, got EOF @22-22"},
  });
}

// The forms `type`, `struct`, `enum`, `error` and `interface` all build a ValueDecl of kind
// DeclType and differ in the Value they hold, so a change to that node touches all of them.
// Recovery inside a body keeps what follows: after a missing comma between struct fields or
// interface methods, one error is reported and the next member is still read. The members of an
// error group need no comma between them.
TEST(ParserDecl, ValueAndTypeDeclarations) {
  // In an ErrorExpr, Members and Messages run in parallel: Closed pairs with "closed", Denied with
  // "denied". Single marks the form without braces. `V()` prints like a variant with no payload,
  // since empty lists are left out. The parameter list of `struct Box` is reported at its
  // parenthesis, 10-11, and skipped, and the fields are still read. A `fn` used as a value becomes
  // one BadExpr up to its closing brace, 8-41, and the unfinished `a + }` inside adds no error of
  // its own.
  RunTable(ParseFile, {
      {"con (a, b) = pair",
       "ValueDecl{Kind=DeclCon Pattern=TuplePattern{Elems=[BindPattern:a BindPattern:b]} "
       "Value=Ident:pair}"},
      {"con Point{x} = p",
       "ValueDecl{Kind=DeclCon Pattern=StructPattern{Name=Point Fields=[StructPatternField{"
       "Field=x Binder=BindPattern:x}]} Value=Ident:p}"},
      {"mut x: i32 = 0", "ValueDecl@0-14{Kind=DeclMut Name=x NameSpan=4-5 Type=Ident@7-10:i32 "
                         "Value=IntLit@13-14:0}", "", true},
      // The missing value consumes the next keyword as a bad expression.
      {"con x\ncon y = 1", "ValueDecl{Kind=DeclCon Name=x Value=BadExpr{}} ; BadDecl{} ; "
                           "BadDecl{} ; BadDecl{}",
       "expected Assign, got Con @6-9 | expected expression, got Con @6-9 | "
       "expected declaration at top level @10-11 | unexpected Assign at top level @12-13 | "
       "unexpected Int at top level @14-15"},
      {"type Id = u32", "ValueDecl{Kind=DeclType Name=Id Value=Ident:u32}"},
      {"export type Id = u32", "ValueDecl@0-20{Exported=true Kind=DeclType Name=Id NameSpan=12-14 "
                               "Value=Ident@17-20:u32}", "", true},
      {"struct P { x: i32, pub y: i32 = 1 }",
       "ValueDecl{Kind=DeclType Name=P Value=StructExpr{Fields=[Field{Name=x Type=Ident:i32} "
       "Field{Public=true Name=y Type=Ident:i32 Default=IntLit:1}]}}"},
      {"struct Box(known T: type) { v: T }",
       "ValueDecl{Kind=DeclType Name=Box Value=StructExpr{Fields=[Field{Name=v Type=Ident:T}]}}",
       "structs cannot take type parameters; use `fn Box(known T: type) { return struct {...} }` "
       "instead @10-11"},
      {"struct [n] { }", "ValueDecl{Kind=DeclType NameExpr=Ident:n Value=StructExpr{}}"},
      {"enum Shape { Circle(f64), Rect(f64, f64), Empty }",
       "ValueDecl{Kind=DeclType Name=Shape Value=EnumExpr{Variants=[Variant{Name=Circle "
       "Payload=[Ident:f64]} Variant{Name=Rect Payload=[Ident:f64 Ident:f64]} Variant:Empty]}}"},
      {"enum E { V() }", "ValueDecl{Kind=DeclType Name=E Value=EnumExpr{Variants=[Variant:V]}}"},
      {"error NotFound \"no such file\"",
       "ValueDecl@0-29{Kind=DeclType Name=NotFound NameSpan=6-14 Value=ErrorExpr@0-29{"
       "Members=[Variant@6-14{Name=NotFound NameSpan=6-14}] Messages=[StringLit@15-29:\"no such "
       "file\"] Single=true}}",
       "", true},
      {"error Io { Closed \"closed\" Denied \"denied\", }",
       "ValueDecl{Kind=DeclType Name=Io Value=ErrorExpr{Members=[Variant:Closed Variant:Denied] "
       "Messages=[StringLit:closed StringLit:denied]}}"},
      {"interface Shape { fn area() f64, fn scale(by: f64) }",
       "ValueDecl{Kind=DeclType Name=Shape Value=InterfaceExpr{Methods=[InterfaceMethod{"
       "Name=area Return=Ident:f64} InterfaceMethod{Name=scale Params=[Param{Name=by "
       "Type=Ident:f64}]}]}}"},
      // Without a result and a separator, the next method is read as the result.
      {"interface I { fn a() fn(i32) }",
       "ValueDecl{Kind=DeclType Name=I Value=InterfaceExpr{Methods=[InterfaceMethod{Name=a "
       "Return=FnTypeExpr{Params=[Param{Type=Ident:i32}]}}]}}"},
      {"interface I { fn a() i32 fn b() }",
       "ValueDecl{Kind=DeclType Name=I Value=InterfaceExpr{Methods=[InterfaceMethod{Name=a "
       "Return=Ident:i32} InterfaceMethod:b]}}",
       "expected ',' between interface methods, got Fn @25-27"},
      {"struct S { x: i32 y: i32 }",
       "ValueDecl{Kind=DeclType Name=S Value=StructExpr{Fields=[Field{Name=x Type=Ident:i32} "
       "Field{Name=y Type=Ident:i32}]}}",
       "expected \",\" between struct fields, got Ident @18-19"},
      {"con f = fn add(a: i32) i32 { return a + }",
       "ValueDecl@0-41{Kind=DeclCon Name=f NameSpan=4-5 Value=BadExpr@8-41{}}",
       "function values use arrow syntax `() T => \u2026`, not `fn \u2026 { }` @8-10", true},
      {"con f = fn(a: i32) i32 { return a }", "ValueDecl{Kind=DeclCon Name=f Value=BadExpr{}}",
       "function values use arrow syntax `() T => \u2026`, not `fn \u2026 { }` @8-22"},
  });
}

// Covers the C forms, where a body is optional for two of them: a `c_struct` without braces is
// marked Opaque, and a `c_fn` without them has no Body. The result type of a `c_fn` is optional
// too, and a line break does not end the search for one. A following `fn main` starts a new
// declaration, but a following `error` is taken as the result, which leaves the name and message
// behind as two BadDecls.
TEST(ParserDecl, CDeclarations) {
  // A `c_fn` with no result has a span that stops at its name: `c_fn exit` is 0-9, though its
  // parameter lies at 10-19. An enumerator takes a literal or a negated one as its value, not a
  // sum. In `A = 1 + 2` the value is 1, and `+` and `2` each give a missing comma, a missing name
  // and an empty variant. After `c_include`, a token that is not a string is left in place, so
  // `stdio` is reported a second time at top level.
  RunTable(ParseFile, {
      {"c_include \"stdio.h\"", "CIncludeDecl:stdio.h"},
      {"c_include stdio", "CIncludeDecl{} ; BadDecl{}",
       "expected string literal after `c_include`, got Ident @10-15 | "
       "expected declaration at top level @10-15"},
      {"c_struct FILE\nc_struct P { x: i32, y: i32 }",
       "CStructDecl@0-13{Name=FILE NameSpan=9-13 Opaque=true} ; CStructDecl@14-43{Name=P "
       "NameSpan=23-24 Fields=[Field@27-33{Name=x NameSpan=27-28 Type=Ident@30-33:i32} "
       "Field@35-41{Name=y NameSpan=35-36 Type=Ident@38-41:i32}]}",
       "", true},
      {"c_union U { i: i64, f: f64 }",
       "CUnionDecl{Name=U Fields=[Field{Name=i Type=Ident:i64} Field{Name=f Type=Ident:f64}]}"},
      {"c_enum Color { Red = 1, Green = -2, Blue }",
       "CEnumDecl{Name=Color Variants=[CEnumVariant{Name=Red Value=IntLit:1} "
       "CEnumVariant{Name=Green Value=UnaryExpr{Op=Minus Operand=IntLit:2}} CEnumVariant:Blue]}"},
      {"c_enum E { A = 1 + 2 }",
       "CEnumDecl{Name=E Variants=[CEnumVariant{Name=A Value=IntLit:1} CEnumVariant{} "
       "CEnumVariant{}]}",
       "expected \",\" between c_enum enumerators, got Plus @17-18 | "
       "expected Ident, got Plus @17-18 | "
       "expected \",\" between c_enum enumerators, got Int @19-20 | "
       "expected Ident, got Int @19-20"},
      {"c_fn puts(s: *con u8) i32\nc_fn abs(x: i32) i32",
       "CFnDecl{Name=puts Params=[Param{Name=s Type=PointerType{Element=Ident:u8 Const=true}}] "
       "Return=Ident:i32} ; CFnDecl{Name=abs Params=[Param{Name=x Type=Ident:i32}] "
       "Return=Ident:i32}"},
      {"c_fn exit(code: i32)\nfn main() {}",
       "CFnDecl@0-9{Name=exit NameSpan=5-9 Params=[Param@10-19{Name=code NameSpan=10-14 "
       "Type=Ident@16-19:i32}]} ; FnDecl@21-33{Name=main NameSpan=24-28 Body=Block@31-33{}}",
       "", true},
      {"c_fn f()\nerror E \"x\"", "CFnDecl{Name=f Return=Ident:error} ; BadDecl{} ; BadDecl{}",
       "expected declaration at top level @15-16 | unexpected String at top level @17-20"},
      {"c_fn f() i32", "CFnDecl{Name=f Return=Ident:i32}"},
      {"c_fn twice(x: i32) i32 { return x * 2 }",
       "CFnDecl{Name=twice Params=[Param{Name=x Type=Ident:i32}] Return=Ident:i32 "
       "Body=Block{Stmts=[ReturnStmt{Value=BinaryExpr{Op=Star LHS=Ident:x RHS=IntLit:2}}]}}"},
  });
}

// Covers how lists recover and where file-scope blocks end. Import bindings keep the names that
// could be read: a dotted one keeps its first part, and one with nothing after the colon is kept
// without a Local. An export list is closed by a missing comma, so the rest falls to top level. An
// `else if` is stored as an IfDecl inside the Else list, not as a separate field.
TEST(ParserDecl, ImportsExportsAndConditionals) {
  // In `{ io.read }` the error is on the dot, 11-12, and `read` adds none. In `export { 1, a }`
  // recovery moves one token at a time, so `1` and the comma after it are both reported before `a`
  // is accepted. The closing brace of a conditional lies outside its span: with `con y = 2` last,
  // the IfDecl ends at 35, where the literal ends. In the `if P` row the block closes at the first
  // `}`, so the second pair of braces is reported at top level.
  RunTable(ParseFile, {
      {"import \"std/io\"", "ImportDecl@0-15{Path=\"std/io\" PathSpan=7-15}", "", true},
      {"import { read, write: put } from \"std/io\"",
       "ImportDecl{Bindings=[ImportBinding:read ImportBinding{Name=write Local=put}] "
       "Path=\"std/io\"}"},
      {"import { write: put } from \"m\"",
       "ImportDecl@0-30{Bindings=[ImportBinding{Span=9-19 Name=write Local=put}] Path=m PathSpan=27-30}",
       "", true},
      {"import { io.read } from \"std\"", "ImportDecl{Bindings=[ImportBinding:io] Path=std}",
       "import binding cannot be dotted; import io and use io.member @11-12"},
      {"import { , a } from \"m\"", "ImportDecl{Bindings=[ImportBinding:a] Path=m}",
       "expected identifier in import bindings, got Comma @9-10"},
      {"import { a: } from \"m\"", "ImportDecl{Bindings=[ImportBinding:a] Path=m}",
       "expected local name after ':' in import binding, got RBrace @12-13"},
      {"import { a } \"m\"", "ImportDecl{Bindings=[ImportBinding:a] Path=m}", "expected From, got String @13-16"},
      {"export { a, b, }", "ExportListDecl{Names=[ExportName:a ExportName:b]}"},
      {"export { a b }", "ExportListDecl{Names=[ExportName:a]} ; BadDecl{} ; BadDecl{}",
       "expected RBrace, got Ident @11-12 | expected declaration at top level @11-12 | "
       "unexpected RBrace at top level @13-14"},
      {"export { 1, a }", "ExportListDecl{Names=[ExportName:a]}",
       "expected identifier in export list, got Int @9-10 | "
       "expected identifier in export list, got Comma @10-11"},
      {"if cond { fn a() {} } else if other { fn b() {} } else { }",
       "IfDecl{Cond=Ident:cond Then=[FnDecl{Name=a Body=Block{}}] Else=[IfDecl{Cond=Ident:other "
       "Then=[FnDecl{Name=b Body=Block{}}]}]}"},
      // Spans end at the last declaration, or before the next token when empty.
      {"if c { }\nfn f() {}", "IfDecl@0-9{Cond=Ident@3-4:c} ; FnDecl@9-18{Name=f NameSpan=12-13 "
                             "Body=Block@16-18{}}", "", true},
      {"if c { con x = 1 } else { con y = 2 }",
       "IfDecl@0-35{Cond=Ident@3-4:c Then=[ValueDecl@7-16{Kind=DeclCon Name=x NameSpan=11-12 "
       "Value=IntLit@15-16:1}] Else=[ValueDecl@26-35{Kind=DeclCon Name=y NameSpan=30-31 "
       "Value=IntLit@34-35:2}]}", "", true},
      // The condition takes no struct literal: its braces open the block.
      {"if P { x: 1 } { }", "IfDecl{Cond=Ident:P Then=[BadDecl{} BadDecl{} BadDecl{}]} ; BadDecl{} "
                            "; BadDecl{}",
       "expected declaration at top level @7-8 | unexpected Colon at top level @8-9 | "
       "unexpected Int at top level @10-11 | unexpected LBrace at top level @14-15 | "
       "unexpected RBrace at top level @16-17"},
      {"for T in types { struct [name] { v: T } }",
       "ForDecl{VarName=T Iter=Ident:types Body=[ValueDecl{Kind=DeclType NameExpr=Ident:name "
       "Value=StructExpr{Fields=[Field{Name=v Type=Ident:T}]}}]}"},
      {"if c { } }", "IfDecl{Cond=Ident:c} ; BadDecl{}", "unexpected RBrace at top level @9-10"},
  });
}

}  // namespace
}  // namespace ryn::parser::testing
