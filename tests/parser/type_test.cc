// Type syntax, in the position of a type alias's value.
#include "table.h"

namespace ryn::parser::testing {
namespace {

// Postfix forms bind tightest, then the prefix question mark, then the bang, then the bar. The
// last row shows all of it: A.B is taken first, made optional, used as the error set of C, and the
// result is the first of two union members. An infix bang groups to the left, so A!B!C is (A!B)!C,
// while leading bangs nest to the right.
TEST(ParserType, UnionsAndErrorUnions) {
  // A row holds the source, the expected tree and, if needed, the expected diagnostics; rows
  // ending in true also spell out the spans in the tree. A missing side of a bang is left out of
  // the dump: E!!T first reads E! without a success type, and that becomes the error set of T. A
  // union that began with a bang takes no infix one after it, so !A!B ends after !A and the bang
  // at offset 2 is left over.
  RunTable(ParseType, {
      {"A | B | C", "UnionType{Members=[Ident:A Ident:B Ident:C]}"},
      {"A", "Ident:A"},
      {"\"a\" | 1", "UnionType{Members=[StringLit:a IntLit:1]}"},
      {"E!T", "ErrorUnionType{ErrorSet=Ident:E Success=Ident:T}"},
      {"(E!, i32)", "TupleType@0-9{Elems=[ErrorUnionType@1-2{ErrorSet=Ident@1-2:E} Ident@5-8:i32]}",
       "", true},
      {"!T", "ErrorUnionType@0-2{Success=Ident@1-2:T}", "", true},
      {"(!)", "ErrorUnionType@1-2{}", "", true},
      {"!!T", "ErrorUnionType{Success=ErrorUnionType{Success=Ident:T}}"},
      {"A!B!C", "ErrorUnionType{ErrorSet=ErrorUnionType{ErrorSet=Ident:A Success=Ident:B} "
                "Success=Ident:C}"},
      {"E!!T", "ErrorUnionType{ErrorSet=ErrorUnionType{ErrorSet=Ident:E} Success=Ident:T}"},
      {"!A!B", "ErrorUnionType{Success=Ident:A}",
       "unexpected Bang at top level @2-3 | expected declaration at top level @3-4"},
      {"error", "Ident:error"},
      {"?A.B", "OptionalType{Element=FieldExpr{Subject=Ident:A Name=B}}"},
      {"?A!B", "ErrorUnionType{ErrorSet=OptionalType{Element=Ident:A} Success=Ident:B}"},
      {"?A.B!C | D",
       "UnionType{Members=[ErrorUnionType{ErrorSet=OptionalType{Element=FieldExpr{Subject=Ident:A "
       "Name=B}} Success=Ident:C} Ident:D]}"},
  });
}

// Parentheses alone make no tuple: (T) and (T,) both give plain T, with the parentheses outside
// its span, while () is an empty TupleType.
TEST(ParserType, PrefixAndPostfixForms) {
  // One qualifier serves a whole run of stars: in **con T both pointers are Const and both span
  // 0-7. The tree shows Const only when it is true, so mut and a missing qualifier dump alike and
  // only the diagnostic tells them apart. In 1..x the bad bound becomes an empty IntLit without
  // consuming x, so offset 3 is reported twice.
  RunTable(ParseType, {
      {"T(1, 2)", "CallExpr{Callee=Ident:T Args=[IntLit:1 IntLit:2]}"},
      {"T()", "CallExpr{Callee=Ident:T}"},
      {"T(a..b,)", "CallExpr{Callee=Ident:T Args=[RangeExpr{LHS=Ident:a RHS=Ident:b}]}"},
      {"pkg.List(T).Iter", "FieldExpr{Subject=CallExpr{Callee=FieldExpr{Subject=Ident:pkg "
                           "Name=List} Args=[Ident:T]} Name=Iter}"},
      {"**con T", "PointerType@0-7{Element=PointerType@0-7{Element=Ident@6-7:T Const=true} "
                  "Const=true}", "", true},
      {"*T", "PointerType{Element=Ident:T}",
       "pointer type needs a mutability qualifier: write `*mut T` (writable) or `*con T` "
       "(read-only) @0-1"},
      {"*c_ptr T", "CPointerType{Element=Ident:T}"},
      {"**c_ptr T", "CPointerType{Element=CPointerType{Element=Ident:T}}"},
      {"*mut *con T", "PointerType{Element=PointerType{Element=Ident:T Const=true}}"},
      {"(T)", "Ident@1-2:T", "", true},
      {"(T,)", "Ident:T"},
      {"()", "TupleType{}"},
      {"(A, B,)", "TupleType{Elems=[Ident:A Ident:B]}"},
      {"[_]u8", "ArrayType{Element=Ident:u8}"},
      {"[4]u8", "ArrayType@0-5{Length=IntLit@1-2:4 Element=Ident@3-5:u8}", "", true},
      {"[4]a.b", "ArrayType{Length=IntLit:4 Element=FieldExpr{Subject=Ident:a Name=b}}"},
      {"([n], i32)", "TupleType{Elems=[ComputedName{Operand=Ident:n} Ident:i32]}"},
      {"[*]u8", "ArrayPointerType{Element=Ident:u8}",
       "array pointer type needs a mutability qualifier: write `[*mut]T` (writable) or "
       "`[*con]T` (read-only) @0-2"},
      {"[*con]u8", "ArrayPointerType{Element=Ident:u8 Const=true}"},
      {"[*mut]T(x)", "ArrayPointerType{Element=CallExpr{Callee=Ident:T Args=[Ident:x]}}"},
      {"c_union(U)", "CTwinType{Which=CUnion Operand=Ident:U}"},
      {"c_union U", "BadType@0-7{}",
       "`c_union` is a declaration keyword; in type position write `c_union(T)` to derive a C "
       "twin @0-7 | expected declaration at top level @8-9",
       true},
      {"1..10", "RangeExpr{LHS=IntLit:1 RHS=IntLit:10}"},
      {"1...10", "RangeExpr{LHS=IntLit:1 RHS=IntLit:10 Inclusive=true}"},
      {"1..x", "RangeExpr@0-4{LHS=IntLit@0-1:1 RHS=IntLit@3-4{}}",
       "expected Int, got Ident @3-4 | expected declaration at top level @3-4", true},
      {"'a' | true | false",
       "UnionType{Members=[CharLit{Value=97} BoolLit{Value=true} BoolLit{}]}"},
      {"}", "BadType@0-1{}", "expected type, got RBrace @0-1", true},
      {"fn(i32, known n: uw) bool",
       "FnTypeExpr{Params=[Param{Type=Ident:i32} Param{Known=true Name=n Type=Ident:uw}] "
       "Return=Ident:bool}"},
      {"fn()", "FnTypeExpr{}"},
      {"fn() !E", "FnTypeExpr{Return=ErrorUnionType{Success=Ident:E}}"},
      {"known N", "KnownExpr{Operand=Ident:N}"},
      {"typeof x.y", "TypeOfExpr{Operand=FieldExpr{Subject=Ident:x Name=y}}"},
      {"type", "Ident:type"},
      {"struct { x: i32 }", "StructExpr{Fields=[Field{Name=x Type=Ident:i32}]}"},
      {"enum { A, B }", "EnumExpr{Variants=[Variant:A Variant:B]}"},
      {"interface { fn f() }", "InterfaceExpr{Methods=[InterfaceMethod:f]}"},
  });
}

}  // namespace
}  // namespace ryn::parser::testing
