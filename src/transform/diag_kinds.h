// Every kind of diagnostic, written once as data. The records, their op
// names, their JSON forms and the dispatch of their messages are expanded
// from these lists (diag.h, diag.cc); the messages themselves are in
// diag_message.cc, one function per kind.
//
// RYN_DIAGNOSTIC_KINDS(X) calls X(Kind) once per kind, in catalogue order.
//
// RYN_DIAG_FIELDS_<Kind>(F) calls F(Category, Name, JsonKey, When) once per
// field, in declaration order. Categories: Text (std::string), Int (int64_t),
// Flag (bool), Texts (list of texts). When says whether the field goes into
// the JSON form:
//   Always         always
//   Never          never (the key is then unused)
//   IfSet          a flag, only when it is true
//   IfArgContext   only when the kind's Context is "arg"
//   IfFieldContext only when the kind's Context is "field"
#pragma once

#define RYN_DIAGNOSTIC_KINDS(X)                                                               \
  /* Names and captures */                                                                     \
  X(UndefinedName) X(CapturedMutable) X(CapturedUnstablePointer) X(CapturedOwnSignature)       \
  X(AmbiguousCall) X(CannotInferType) X(RuntimeArrayLength) X(DuplicateDeclaration)            \
  X(RecursiveValueType) X(CannotLower)                                                         \
  /* Operators, control flow, casts and calls */                                               \
  X(OperatorNotImplemented) X(MainSignature) X(BreakValueTarget) X(UnionSwitchOverValue)       \
  X(InvalidTry) X(RecoverOutsideDefer) X(PanicReasonType) X(PointerArithmetic)                 \
  X(InvalidPrimitiveCast) X(EnumFromIntCast) X(InvalidErrorMember) X(UnknownMethod)            \
  X(FieldPrivate) X(ArityMismatch) X(IntLitOverflow) X(NotAssignable)                          \
  /* C functions and C types */                                                                \
  X(CByValueAggregate) X(COpaqueByValue) X(CTwinDerive) X(COpaquePointerArithmetic)            \
  X(CFnKnownParam) X(CFieldDefault)                                                            \
  /* Returns, bindings and pointers */                                                         \
  X(BareReturnInTypedFn) X(ConReassign) X(AssignThroughConst) X(MissingReturn)                 \
  X(UnreachableCode) X(FrameBoundEscape)                                                       \
  /* Decorators and well-known references */                                                   \
  X(UnknownDecorator) X(MarkWellKnownUnknownRef) X(MarkWellKnownDuplicate)                     \
  X(MissingWellKnown) X(DecoratorWrongTarget)                                                  \
  /* Patterns, loops, assignments and unions */                                                \
  X(NonExhaustiveMatch) X(RefutableDestructure) X(LoopJumpOutsideLoop)                         \
  X(CompoundEffectfulPlace) X(ShapeOfBinder) X(MutDestructure) X(MultiPatternBinder)           \
  X(IfExprNeedsElse) X(KnownNotComptime) X(ParamFieldAssign) X(UnionMethodMissing)             \
  X(DuplicateVariant)                                                                          \
  /* Imports and packages */                                                                   \
  X(UnresolvedImport) X(ImportFileNotFound) X(ImportedFileParseError) X(UnknownImportMember)   \
  X(ImportEscapesRoot) X(UnknownDependency) X(MissingPackage) X(MalformedPackage)              \
  /* Compile-time evaluation */                                                                \
  X(UnresolvedTypePlaceholder) X(NonKnownArgToKnownParam) X(KnownArgTypeMismatch)              \
  X(KnownRecursion) X(KnownImpureExpr)                                                         \
  /* Manifest opt-ins */                                                                       \
  X(MarkBuiltInWithoutManifestOptIn) X(MarkInlineWithoutManifestOptIn)                         \
  /* Limits of compile-time evaluation */                                                      \
  X(ComptimeBudgetExceeded) X(UnresolvableCycle)                                               \
  /* Member access, indexing and calls */                                                      \
  X(FieldNotFound) X(CannotDeref) X(NotIndexable) X(NotIterable) X(IndexOutOfRange)            \
  X(MissingField) X(UnknownVariant) X(NotCallable)                                             \
  /* Syntax */                                                                                 \
  X(PlainStringInterpolation) X(ParseError)                                                    \
  /* Sizes */                                                                                  \
  X(TypeTooLarge)

// ---- Names and captures ----
#define RYN_DIAG_FIELDS_UndefinedName(F) F(Text, Name, "name", Always)
#define RYN_DIAG_FIELDS_CapturedMutable(F) F(Text, Name, "name", Always)
#define RYN_DIAG_FIELDS_CapturedUnstablePointer(F) F(Text, Name, "name", Always)
#define RYN_DIAG_FIELDS_CapturedOwnSignature(F) F(Text, Name, "name", Always)
#define RYN_DIAG_FIELDS_AmbiguousCall(F) F(Text, Name, "name", Always)
#define RYN_DIAG_FIELDS_CannotInferType(F) F(Text, Context, "context", Always)
#define RYN_DIAG_FIELDS_RuntimeArrayLength(F)
#define RYN_DIAG_FIELDS_DuplicateDeclaration(F) F(Text, Name, "name", Always)
#define RYN_DIAG_FIELDS_RecursiveValueType(F) F(Text, Type, "type", Always)
#define RYN_DIAG_FIELDS_CannotLower(F) F(Text, Msg, "msg", Never)

// ---- Operators, control flow, casts and calls ----
#define RYN_DIAG_FIELDS_OperatorNotImplemented(F) \
  F(Text, Sym, "operator", Always) F(Text, Method, "method", Always) F(Text, Type, "type", Always)
#define RYN_DIAG_FIELDS_MainSignature(F)
#define RYN_DIAG_FIELDS_BreakValueTarget(F) F(Text, Label, "label", Always)
#define RYN_DIAG_FIELDS_UnionSwitchOverValue(F)
#define RYN_DIAG_FIELDS_InvalidTry(F) F(Text, Reason, "reason", Always)
#define RYN_DIAG_FIELDS_RecoverOutsideDefer(F) F(Text, Reason, "reason", Always)
#define RYN_DIAG_FIELDS_PanicReasonType(F) F(Text, Got, "got", Always)
#define RYN_DIAG_FIELDS_PointerArithmetic(F) F(Text, Sym, "sym", Always) F(Text, Type, "type", Always)
#define RYN_DIAG_FIELDS_InvalidPrimitiveCast(F) F(Text, From, "from", Always) F(Text, To, "to", Always)
#define RYN_DIAG_FIELDS_EnumFromIntCast(F) F(Text, From, "from", Always) F(Text, Enum, "enum", Always)
#define RYN_DIAG_FIELDS_InvalidErrorMember(F) \
  F(Text, Name, "name", Always) F(Text, Reason, "reason", Always)
#define RYN_DIAG_FIELDS_UnknownMethod(F) F(Text, Name, "name", Always) F(Text, Type, "type", Always)
#define RYN_DIAG_FIELDS_FieldPrivate(F) F(Text, Name, "name", Always)
#define RYN_DIAG_FIELDS_ArityMismatch(F) \
  F(Text, Func, "func", Always) F(Int, Expected, "expected", Always) F(Int, Got, "got", Always)
#define RYN_DIAG_FIELDS_IntLitOverflow(F) \
  F(Text, Literal, "literal", Always) F(Text, Target, "target", Always)
#define RYN_DIAG_FIELDS_NotAssignable(F)                                                 \
  F(Text, Context, "context", Always) F(Text, From, "from", Always) F(Text, To, "to", Always) \
  F(Int, ArgIndex, "argIndex", IfArgContext) F(Text, FieldName, "field", IfFieldContext)

// ---- C functions and C types ----
#define RYN_DIAG_FIELDS_CByValueAggregate(F) \
  F(Text, Fn, "fn", Always) F(Text, Where, "where", Always) F(Text, Type, "type", Always)
#define RYN_DIAG_FIELDS_COpaqueByValue(F) F(Text, Type, "type", Always)
#define RYN_DIAG_FIELDS_CTwinDerive(F)                                                       \
  F(Text, Which, "which", Always) F(Text, Operand, "operand", Always) F(Text, Field, "field", Always) \
  F(Text, Reason, "reason", Always)
#define RYN_DIAG_FIELDS_COpaquePointerArithmetic(F) F(Text, Type, "type", Always)
#define RYN_DIAG_FIELDS_CFnKnownParam(F) F(Text, Fn, "fn", Always) F(Text, Param, "param", Always)
#define RYN_DIAG_FIELDS_CFieldDefault(F) \
  F(Text, Kind, "kind", Always) F(Text, Type, "type", Always) F(Text, Field, "field", Always)

// ---- Returns, bindings and pointers ----
#define RYN_DIAG_FIELDS_BareReturnInTypedFn(F)
#define RYN_DIAG_FIELDS_ConReassign(F) F(Text, Name, "name", Always)
#define RYN_DIAG_FIELDS_AssignThroughConst(F)
#define RYN_DIAG_FIELDS_MissingReturn(F) F(Text, Func, "func", Always)
#define RYN_DIAG_FIELDS_UnreachableCode(F)
#define RYN_DIAG_FIELDS_FrameBoundEscape(F) \
  F(Text, Context, "context", Always) F(Text, Type, "type", Always) F(Text, Suggest, "suggest", Always)

// ---- Decorators and well-known references ----
#define RYN_DIAG_FIELDS_UnknownDecorator(F) F(Text, Name, "name", Always)
#define RYN_DIAG_FIELDS_MarkWellKnownUnknownRef(F) F(Text, Name, "name", Always)
#define RYN_DIAG_FIELDS_MarkWellKnownDuplicate(F) F(Text, Name, "name", Always)
#define RYN_DIAG_FIELDS_MissingWellKnown(F) F(Text, Name, "name", Always)
#define RYN_DIAG_FIELDS_DecoratorWrongTarget(F)                                   \
  F(Text, Decorator, "decorator", Always) F(Text, Target, "target", Always) \
  F(Text, Allowed, "allowed", Always)

// ---- Patterns, loops, assignments and unions ----
#define RYN_DIAG_FIELDS_NonExhaustiveMatch(F) F(Texts, Missing, "missing", Always)
#define RYN_DIAG_FIELDS_RefutableDestructure(F) \
  F(Text, Variant, "variant", Always) F(Text, Type, "type", Always)
#define RYN_DIAG_FIELDS_LoopJumpOutsideLoop(F) F(Text, Stmt, "stmt", Always) F(Text, Label, "label", Always)
#define RYN_DIAG_FIELDS_CompoundEffectfulPlace(F)
#define RYN_DIAG_FIELDS_ShapeOfBinder(F)
#define RYN_DIAG_FIELDS_MutDestructure(F)
#define RYN_DIAG_FIELDS_MultiPatternBinder(F)
#define RYN_DIAG_FIELDS_IfExprNeedsElse(F)
#define RYN_DIAG_FIELDS_KnownNotComptime(F)
#define RYN_DIAG_FIELDS_ParamFieldAssign(F) F(Text, Name, "name", Always)
#define RYN_DIAG_FIELDS_UnionMethodMissing(F) \
  F(Text, Method, "method", Always) F(Text, Member, "member", Always)
#define RYN_DIAG_FIELDS_DuplicateVariant(F) F(Text, Name, "name", Always)

// ---- Imports and packages ----
#define RYN_DIAG_FIELDS_UnresolvedImport(F) F(Text, Path, "path", Always)
#define RYN_DIAG_FIELDS_ImportFileNotFound(F) \
  F(Text, Path, "path", Always) F(Text, Resolved, "resolved", Always)
#define RYN_DIAG_FIELDS_ImportedFileParseError(F) \
  F(Text, Path, "path", Always) F(Text, Detail, "message", Always)
#define RYN_DIAG_FIELDS_UnknownImportMember(F) \
  F(Text, Path, "path", Always) F(Text, Name, "name", Always) F(Flag, InCNamespace, "inCNamespace", IfSet)
#define RYN_DIAG_FIELDS_ImportEscapesRoot(F) \
  F(Text, Path, "path", Always) F(Text, Resolved, "resolved", Always)
#define RYN_DIAG_FIELDS_UnknownDependency(F) F(Text, Path, "path", Always)
#define RYN_DIAG_FIELDS_MissingPackage(F) \
  F(Text, Path, "path", Always) F(Text, Name, "name", Always) F(Text, Version, "version", Always)
#define RYN_DIAG_FIELDS_MalformedPackage(F)                                                 \
  F(Text, Path, "path", Always) F(Text, Name, "name", Always) F(Text, Version, "version", Always) \
  F(Text, Reason, "reason", Always)

// ---- Compile-time evaluation ----
#define RYN_DIAG_FIELDS_UnresolvedTypePlaceholder(F)
#define RYN_DIAG_FIELDS_NonKnownArgToKnownParam(F) F(Text, ParamName, "param", Always)
#define RYN_DIAG_FIELDS_KnownArgTypeMismatch(F) \
  F(Text, ParamName, "param", Always) F(Text, Expected, "expected", Always) F(Text, Got, "got", Always)
#define RYN_DIAG_FIELDS_KnownRecursion(F) F(Text, Func, "func", Always)
#define RYN_DIAG_FIELDS_KnownImpureExpr(F) F(Text, Reason, "reason", Always)

// ---- Manifest opt-ins ----
#define RYN_DIAG_FIELDS_MarkBuiltInWithoutManifestOptIn(F) F(Text, Pkg, "pkg", Always)
#define RYN_DIAG_FIELDS_MarkInlineWithoutManifestOptIn(F) F(Text, Pkg, "pkg", Always)

// ---- Limits of compile-time evaluation ----
#define RYN_DIAG_FIELDS_ComptimeBudgetExceeded(F)
#define RYN_DIAG_FIELDS_UnresolvableCycle(F)

// ---- Member access, indexing and calls ----
#define RYN_DIAG_FIELDS_FieldNotFound(F) F(Text, Field, "field", Always) F(Text, Type, "type", Always)
#define RYN_DIAG_FIELDS_CannotDeref(F) F(Text, Type, "type", Always)
#define RYN_DIAG_FIELDS_NotIndexable(F) F(Text, Type, "type", Always)
#define RYN_DIAG_FIELDS_NotIterable(F) F(Text, Type, "type", Always)
#define RYN_DIAG_FIELDS_IndexOutOfRange(F) \
  F(Int, Index, "index", Always) F(Int, Length, "length", Always) F(Text, Type, "type", Always)
#define RYN_DIAG_FIELDS_MissingField(F) F(Text, Field, "field", Always) F(Text, Type, "type", Always)
#define RYN_DIAG_FIELDS_UnknownVariant(F) F(Text, Variant, "variant", Always) F(Text, Enum, "enum", Always)
#define RYN_DIAG_FIELDS_NotCallable(F) F(Text, Type, "type", Always)

// ---- Syntax ----
#define RYN_DIAG_FIELDS_PlainStringInterpolation(F)
#define RYN_DIAG_FIELDS_ParseError(F) F(Text, Detail, "message", Always)

// ---- Sizes ----
// A type whose byte size does not fit the target's 32-bit data model (an
// array too long for it); Target is the architecture.
#define RYN_DIAG_FIELDS_TypeTooLarge(F) F(Text, Type, "type", Always) F(Text, Target, "target", Always)
