// The shape of the syntax tree, written once as data. Every node kind is
// listed with its categories, and every kind and plain record with its fields
// in declaration order. The node structs, identity stamping, deep copy, the
// walker and the JSON dump are all expanded from these lists, so they cannot
// drift apart.
//
// RYN_AST_NODE_KINDS(X) calls X(Kind, Bases) once per node kind. Bases names
// the categories besides Node:
//   N  Node only          E  Expr            ET Expr and Type
//   ES Expr and Stmt      S  Stmt            D  Decl
//   DS Decl and Stmt      P  Pattern
// The order of this list is the order of NodeKind; nothing outside depends on
// it, except that Binding precedes ForInStmt, which holds one by value.
//
// RYN_AST_FIELDS_<Kind>(F) calls F(Category, Type, Name) once per field after
// Identity and Span, in declaration order. The categories:
//   Ref         a reference to a node of Type (Expr, Stmt, Block, Param ...);
//               may be absent (nullptr)
//   List        an ordered list of references to nodes of Type; lists of
//               records held by value (Params, Fields, Arms ...) are lists of
//               references to nodes that belong to the list alone
//   Decorators  a List of decorator calls (see the exceptions below)
//   Embed       a node of Type held by value inside its owner
//   Records     an ordered list of plain records of Type, held by value
//   Text        UTF-8 text                Texts  an ordered list of texts
//   Flag        a boolean                 LeadingFlag  see the exceptions
//   Token       a token kind              Enum   an enumeration of Type
//   Int32       a 32-bit signed integer   Span   a source span
// Type is `_` where the category alone fixes the C++ type.
//
// Deliberate exceptions to "every operation follows field order":
//   - LeadingFlag (FnDecl.Exported) precedes the node's Span: the dump writes
//     it before "Span". Every other kind starts with Span.
//   - Decorators (ValueDecl, FnDecl) are the last field: stamping, EachNode,
//     deep copy and the dump handle them last, but the walker visits them
//     before every other child.
//   - Plain records (RYN_AST_RECORDS) are not nodes: they carry no identity,
//     are never handed to a visitor, and their Span is an ordinary field.
#pragma once

#define RYN_AST_NODE_KINDS(X)                                                            \
  /* Root and declarations */                                                            \
  X(File, N) X(ValueDecl, DS) X(FnDecl, DS) X(ImportDecl, D) X(ExportListDecl, D)        \
  X(CIncludeDecl, D) X(CFnDecl, D) X(CStructDecl, D) X(CEnumDecl, D) X(CUnionDecl, D)    \
  X(IfDecl, D) X(ForDecl, D) X(CallDecl, D) X(BadDecl, D)                                \
  /* Parts of declarations and types */                                                  \
  X(Param, N) X(Field, N) X(Variant, N) X(CEnumVariant, N) X(InterfaceMethod, N)         \
  /* Statements */                                                                       \
  X(Block, ES) X(ExprStmt, S) X(AssignStmt, S) X(ReturnStmt, S) X(BreakStmt, S)          \
  X(ContinueStmt, S) X(BlockStmt, S) X(IfStmt, ES) X(ForStmt, S) X(Binding, N)           \
  X(ForInStmt, S) X(SwitchStmt, ES) X(Arm, N) X(DeferStmt, S) X(RecoverStmt, S)          \
  X(PanicStmt, S)                                                                        \
  /* Expressions */                                                                      \
  X(Ident, ET) X(IntLit, ET) X(FloatLit, E) X(StringLit, ET) X(CharLit, ET)              \
  X(BoolLit, ET) X(TemplateLit, E) X(CallExpr, ET) X(IndexExpr, E) X(FieldExpr, ET)      \
  X(UnaryExpr, E) X(BinaryExpr, E) X(RangeExpr, ET) X(CatchExpr, E) X(TupleExpr, E)      \
  X(StructLit, E) X(ArrayLit, E) X(ArrowExpr, E) X(KnownExpr, ET) X(TypeOfExpr, ET)      \
  X(SizeOfExpr, E) X(AlignExpr, E) X(ShapeOfExpr, E) X(ComputedName, ET) X(BadExpr, E)  \
  /* Type syntax */                                                                      \
  X(PointerType, ET) X(ArrayPointerType, ET) X(CPointerType, ET) X(ArrayType, ET)        \
  X(OptionalType, ET) X(ErrorUnionType, ET) X(UnionType, ET) X(TupleType, ET)            \
  X(FnTypeExpr, ET) X(CTwinType, ET) X(StructExpr, ET) X(EnumExpr, ET) X(ErrorExpr, ET)  \
  X(InterfaceExpr, ET) X(BadType, ET)                                                    \
  /* Patterns */                                                                         \
  X(LiteralPattern, P) X(WildcardPattern, P) X(NamePattern, P) X(CallPattern, P)         \
  X(StructPattern, P) X(BindPattern, P) X(TypePattern, P) X(TuplePattern, P)

// Plain records: no identity, held by value in the lists of their owners.
#define RYN_AST_RECORDS(X) X(ImportBinding) X(ExportName) X(StructLitField) X(StructPatternField)

// ---- Root and declarations ----
#define RYN_AST_FIELDS_File(F) F(List, Decl, Decls)
#define RYN_AST_FIELDS_ValueDecl(F)                                                     \
  F(Flag, _, Exported) F(Enum, DeclKind, Kind) F(Text, _, Name) F(Span, _, NameSpan)    \
  F(Text, _, Doc) F(Ref, Expr, NameExpr) F(Ref, Type, Type) F(Ref, Pattern, Pattern)    \
  F(Ref, Expr, Value) F(Decorators, CallExpr, Decorators)
#define RYN_AST_FIELDS_FnDecl(F)                                                         \
  F(LeadingFlag, _, Exported) F(Text, _, Name) F(Span, _, NameSpan) F(Text, _, Doc)      \
  F(Ref, Expr, NameExpr) F(Ref, Param, Receiver) F(List, Param, Params) F(Ref, Type, Return) \
  F(Ref, Expr, Body) F(Decorators, CallExpr, Decorators)
#define RYN_AST_FIELDS_ImportDecl(F) \
  F(Records, ImportBinding, Bindings) F(Text, _, Path) F(Span, _, PathSpan)
#define RYN_AST_FIELDS_ExportListDecl(F) F(Records, ExportName, Names)
#define RYN_AST_FIELDS_CIncludeDecl(F) F(Text, _, Header)
#define RYN_AST_FIELDS_CFnDecl(F)                                                    \
  F(Text, _, Name) F(Span, _, NameSpan) F(List, Param, Params) F(Ref, Type, Return) \
  F(Ref, Block, Body)
#define RYN_AST_FIELDS_CStructDecl(F) \
  F(Text, _, Name) F(Span, _, NameSpan) F(List, Field, Fields) F(Flag, _, Opaque)
#define RYN_AST_FIELDS_CEnumDecl(F) \
  F(Text, _, Name) F(Span, _, NameSpan) F(List, CEnumVariant, Variants)
#define RYN_AST_FIELDS_CUnionDecl(F) F(Text, _, Name) F(Span, _, NameSpan) F(List, Field, Fields)
#define RYN_AST_FIELDS_IfDecl(F) F(Ref, Expr, Cond) F(List, Decl, Then) F(List, Decl, Else)
#define RYN_AST_FIELDS_ForDecl(F) \
  F(Text, _, VarName) F(Span, _, VarSpan) F(Ref, Expr, Iter) F(List, Decl, Body)
#define RYN_AST_FIELDS_CallDecl(F) F(Ref, CallExpr, Call)
#define RYN_AST_FIELDS_BadDecl(F)

// ---- Parts of declarations and types ----
#define RYN_AST_FIELDS_Param(F)                                                          \
  F(Flag, _, Known) F(Flag, _, Implicit) F(Flag, _, IsType) F(Text, _, Name)             \
  F(Span, _, NameSpan) F(Ref, Type, Type) F(Ref, Pattern, Pattern) F(Ref, Expr, Default)
#define RYN_AST_FIELDS_Field(F)                                                            \
  F(Flag, _, Public) F(Text, _, Name) F(Span, _, NameSpan) F(Ref, Expr, NameExpr)          \
  F(Ref, Type, Type) F(Ref, Expr, Default)
#define RYN_AST_FIELDS_Variant(F) \
  F(Text, _, Name) F(Span, _, NameSpan) F(Ref, Expr, NameExpr) F(List, Type, Payload)
#define RYN_AST_FIELDS_CEnumVariant(F) F(Text, _, Name) F(Span, _, NameSpan) F(Ref, Expr, Value)
#define RYN_AST_FIELDS_InterfaceMethod(F) \
  F(Text, _, Name) F(Span, _, NameSpan) F(List, Param, Params) F(Ref, Type, Return)

// ---- Statements ----
#define RYN_AST_FIELDS_Block(F) F(List, Stmt, Stmts) F(Flag, _, ValueBlock) F(Text, _, Label)
#define RYN_AST_FIELDS_ExprStmt(F) F(Ref, Expr, Expr)
#define RYN_AST_FIELDS_AssignStmt(F) F(Ref, Expr, LHS) F(Ref, Expr, RHS) F(Token, _, Op)
#define RYN_AST_FIELDS_ReturnStmt(F) F(Ref, Expr, Value)
#define RYN_AST_FIELDS_BreakStmt(F) F(Text, _, Label) F(Ref, Expr, Value)
#define RYN_AST_FIELDS_ContinueStmt(F) F(Text, _, Label)
#define RYN_AST_FIELDS_BlockStmt(F) F(Text, _, Label) F(Ref, Block, Body)
#define RYN_AST_FIELDS_IfStmt(F)                                                   \
  F(Ref, Pattern, Pattern) F(Ref, Expr, Subject) F(Ref, Expr, Cond) F(Ref, Block, Then) \
  F(Ref, Stmt, Else)
#define RYN_AST_FIELDS_ForStmt(F) F(Text, _, Label) F(Ref, Expr, Cond) F(Ref, Block, Body)
#define RYN_AST_FIELDS_Binding(F) \
  F(Flag, _, Mut) F(Text, _, Name) F(Span, _, NameSpan) F(Ref, Type, Type)
#define RYN_AST_FIELDS_ForInStmt(F) \
  F(Text, _, Label) F(Embed, Binding, Binding) F(Ref, Expr, Iter) F(Ref, Block, Body)
#define RYN_AST_FIELDS_SwitchStmt(F) F(Ref, Expr, Subject) F(List, Arm, Arms)
#define RYN_AST_FIELDS_Arm(F) F(Ref, Pattern, Pattern) F(List, Pattern, Alts) F(Ref, Stmt, Body)
#define RYN_AST_FIELDS_DeferStmt(F) F(Ref, Stmt, Body)
#define RYN_AST_FIELDS_RecoverStmt(F) F(Text, _, Binding) F(Span, _, BindSpan) F(Ref, Stmt, Body)
#define RYN_AST_FIELDS_PanicStmt(F) F(Ref, Expr, Message)

// ---- Expressions ----
#define RYN_AST_FIELDS_Ident(F) F(Text, _, Name)
#define RYN_AST_FIELDS_IntLit(F) F(Text, _, Value)
#define RYN_AST_FIELDS_FloatLit(F) F(Text, _, Value)
#define RYN_AST_FIELDS_StringLit(F) F(Text, _, Value)
#define RYN_AST_FIELDS_CharLit(F) F(Int32, _, Value)
#define RYN_AST_FIELDS_BoolLit(F) F(Flag, _, Value)
#define RYN_AST_FIELDS_TemplateLit(F) F(Texts, _, Chunks) F(List, Expr, Holes)
#define RYN_AST_FIELDS_CallExpr(F) F(Ref, Expr, Callee) F(List, Expr, Args)
#define RYN_AST_FIELDS_IndexExpr(F) F(Ref, Expr, Subject) F(Ref, Expr, Index)
#define RYN_AST_FIELDS_FieldExpr(F) \
  F(Ref, Expr, Subject) F(Text, _, Name) F(Span, _, NameSpan) F(Ref, Expr, NameExpr)
#define RYN_AST_FIELDS_UnaryExpr(F) F(Token, _, Op) F(Ref, Expr, Operand)
#define RYN_AST_FIELDS_BinaryExpr(F) F(Token, _, Op) F(Ref, Expr, LHS) F(Ref, Expr, RHS)
#define RYN_AST_FIELDS_RangeExpr(F) F(Ref, Expr, LHS) F(Ref, Expr, RHS) F(Flag, _, Inclusive)
#define RYN_AST_FIELDS_CatchExpr(F) \
  F(Ref, Expr, Subject) F(Enum, CatchForm, Form) F(Ref, Expr, Default)
#define RYN_AST_FIELDS_TupleExpr(F) F(List, Expr, Elems)
#define RYN_AST_FIELDS_StructLit(F) F(Ref, Type, Type) F(Records, StructLitField, Fields)
#define RYN_AST_FIELDS_ArrayLit(F) F(Ref, Type, ElemType) F(List, Expr, Elems)
#define RYN_AST_FIELDS_ArrowExpr(F)                                                         \
  F(Ref, Param, Receiver) F(List, Param, RecvTypeParams) F(List, Param, Params)             \
  F(Ref, Type, Return) F(Ref, Expr, Body) F(Text, _, DeclName) F(Span, _, DeclNameSpan)     \
  F(Flag, _, FnSyntax)
#define RYN_AST_FIELDS_KnownExpr(F) F(Ref, Expr, Operand)
#define RYN_AST_FIELDS_TypeOfExpr(F) F(Ref, Expr, Operand)
#define RYN_AST_FIELDS_SizeOfExpr(F) F(Ref, Expr, Operand)
#define RYN_AST_FIELDS_AlignExpr(F) F(Ref, Expr, Operand)
#define RYN_AST_FIELDS_ShapeOfExpr(F) F(Ref, Pattern, Pattern) F(Ref, Expr, Subject)
#define RYN_AST_FIELDS_ComputedName(F) F(Ref, Expr, Operand)
#define RYN_AST_FIELDS_BadExpr(F)

// ---- Type syntax ----
#define RYN_AST_FIELDS_PointerType(F) F(Ref, Type, Element) F(Flag, _, Const)
#define RYN_AST_FIELDS_ArrayPointerType(F) F(Ref, Type, Element) F(Flag, _, Const)
#define RYN_AST_FIELDS_CPointerType(F) F(Ref, Type, Element)
#define RYN_AST_FIELDS_ArrayType(F) F(Ref, Expr, Length) F(Ref, Type, Element)
#define RYN_AST_FIELDS_OptionalType(F) F(Ref, Type, Element)
#define RYN_AST_FIELDS_ErrorUnionType(F) F(Ref, Type, ErrorSet) F(Ref, Type, Success)
#define RYN_AST_FIELDS_UnionType(F) F(List, Type, Members)
#define RYN_AST_FIELDS_TupleType(F) F(List, Type, Elems)
#define RYN_AST_FIELDS_FnTypeExpr(F) \
  F(Ref, Param, Receiver) F(List, Param, Params) F(Ref, Type, Return)
#define RYN_AST_FIELDS_CTwinType(F) F(Token, _, Which) F(Ref, Type, Operand)
#define RYN_AST_FIELDS_StructExpr(F) F(List, Field, Fields)
#define RYN_AST_FIELDS_EnumExpr(F) F(List, Variant, Variants)
#define RYN_AST_FIELDS_ErrorExpr(F) \
  F(List, Variant, Members) F(List, Expr, Messages) F(Flag, _, Single)
#define RYN_AST_FIELDS_InterfaceExpr(F) F(List, InterfaceMethod, Methods)
#define RYN_AST_FIELDS_BadType(F)

// ---- Patterns ----
#define RYN_AST_FIELDS_LiteralPattern(F) F(Ref, Expr, Value)
#define RYN_AST_FIELDS_WildcardPattern(F) F(Ref, Type, Type) F(Flag, _, Any)
#define RYN_AST_FIELDS_NamePattern(F) F(Text, _, Name)
#define RYN_AST_FIELDS_CallPattern(F) F(Text, _, Name) F(List, Pattern, Args)
#define RYN_AST_FIELDS_StructPattern(F) F(Text, _, Name) F(Records, StructPatternField, Fields)
#define RYN_AST_FIELDS_BindPattern(F) F(Text, _, Name) F(Ref, Type, Type)
#define RYN_AST_FIELDS_TypePattern(F) F(Ref, Type, Type)
#define RYN_AST_FIELDS_TuplePattern(F) F(List, Pattern, Elems)

// ---- Plain records (their Span is an ordinary first field) ----
#define RYN_AST_FIELDS_ImportBinding(F) F(Span, _, Span) F(Text, _, Name) F(Text, _, Local)
#define RYN_AST_FIELDS_ExportName(F) F(Span, _, Span) F(Text, _, Name)
#define RYN_AST_FIELDS_StructLitField(F)                                          \
  F(Span, _, Span) F(Text, _, Name) F(Span, _, NameSpan) F(Ref, Expr, NameExpr) \
  F(Ref, Expr, Value)
#define RYN_AST_FIELDS_StructPatternField(F) \
  F(Text, _, Field) F(Span, _, FieldSpan) F(Ref, Pattern, Binder)
