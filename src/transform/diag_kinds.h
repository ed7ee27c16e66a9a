// Every kind of diagnostic, written once as data. The records, their op
// names, their JSON forms and their messages are expanded from these lists
// (diag.h, diag.cc, diag_message.cc).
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
//
// RYN_DIAG_TEXT_<Kind>(Text, Branches) gives the message: Text(format,
// Field...) with the fields that fill the format's placeholders in order
// ("%s" a text as it is, "%q" a text quoted and escaped, "%d" an integer), or
// Branches() for the few kinds whose message depends on a field's value;
// those have a function MessageOf in diag_message.cc.
#pragma once

// The position in this list is the enumerator's value, so UndefinedName is 0, and DiagKind is a
// uint8_t, which leaves room for 256 kinds. Each entry needs both a RYN_DIAG_FIELDS_ and a
// RYN_DIAG_TEXT_ macro, because the expansions paste the kind's name onto those prefixes. Renaming
// an entry also changes the op name written to the JSON. The group headings must stay block
// comments: a line comment ending in a backslash would swallow the following line of the list.
#define RYN_DIAGNOSTIC_KINDS(X)                                                               \
  /* Names and captures */                                                                     \
  X(UndefinedName) X(CapturedMutable) X(CapturedUnstablePointer) X(CapturedOwnSignature)       \
  X(AmbiguousCall) X(CannotInferType) X(RuntimeArrayLength) X(DuplicateDeclaration)            \
  X(RecursiveValueType) X(CannotLower)                                                         \
  /* Operators, control flow, casts and calls */                                               \
  X(OperatorNotImplemented) X(MainSignature) X(MissingMain) X(BreakValueTarget)                 \
  X(UnionSwitchOverValue)                                                                      \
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
  X(DuplicateVariant) X(IfNamePattern) X(BranchWithoutValue) X(AddressOfValue)                \
  /* Imports and packages */                                                                   \
  X(UnresolvedImport) X(ImportFileNotFound) X(ImportedFileParseError) X(UnknownImportMember)   \
  X(ImportEscapesRoot) X(UnknownDependency) X(MissingPackage) X(MalformedPackage)              \
  /* Compile-time evaluation */                                                                \
  X(UnresolvedTypePlaceholder) X(NonKnownArgToKnownParam) X(KnownArgTypeMismatch)              \
  X(KnownRecursion) X(KnownImpureExpr) X(RuntimeTypeParam)                                    \
  /* Manifest opt-ins */                                                                       \
  X(MarkBuiltInWithoutManifestOptIn) X(MarkInlineWithoutManifestOptIn)                         \
  /* Limits of compile-time evaluation */                                                      \
  X(ComptimeBudgetExceeded) X(UnresolvableCycle)                                               \
  /* Member access, indexing and calls */                                                      \
  X(FieldNotFound) X(CannotDeref) X(NotIndexable) X(NotIterable) X(IndexOutOfRange)            \
  X(IndexNotInteger) X(MissingField) X(UnknownVariant) X(NotCallable)                                             \
  /* Syntax */                                                                                 \
  X(PlainStringInterpolation) X(ParseError)                                                    \
  /* Sizes */                                                                                  \
  X(TypeTooLarge) X(NegativeArrayLength) X(LocalTooLarge) X(FrameTooLarge)

// ---- Names and captures ----
#define RYN_DIAG_FIELDS_UndefinedName(F) F(Text, Name, "name", Always)
// Text and Branches are macro parameters here, so a field used in a row cannot have either name:
// the parameter would replace it. In diag.cc this row becomes a return of FormatMessage with the
// format and d.Name as its one argument.
#define RYN_DIAG_TEXT_UndefinedName(Text, Branches) Text("undefined name %q", Name)
#define RYN_DIAG_FIELDS_CapturedMutable(F) F(Text, Name, "name", Always)
#define RYN_DIAG_TEXT_CapturedMutable(Text, Branches) \
  Text("closure captures mutable binding %q; capture an immutable snapshot or a stable pointer instead", Name)
// Carries the same single field as CapturedMutable and CapturedOwnSignature, so in the JSON only
// the op name tells the three apart.
#define RYN_DIAG_FIELDS_CapturedUnstablePointer(F) F(Text, Name, "name", Always)
#define RYN_DIAG_TEXT_CapturedUnstablePointer(Text, Branches) \
  Text("closure captures %q, whose pointer may not outlive the defining frame; capture a stable pointer instead", Name)
#define RYN_DIAG_FIELDS_CapturedOwnSignature(F) F(Text, Name, "name", Always)
#define RYN_DIAG_TEXT_CapturedOwnSignature(Text, Branches) \
  Text("closure captures %q, a fn value of the closure's own signature, so the closure value has no finite size; recursion through a fn value needs indirection (capture a stable pointer to it instead)", Name)
#define RYN_DIAG_FIELDS_AmbiguousCall(F) F(Text, Name, "name", Always)
// Sharing a name is legal for functions, as DuplicateDeclaration says, so the clash is reported at
// the call and not at the declarations.
#define RYN_DIAG_TEXT_AmbiguousCall(Text, Branches) \
  Text("ambiguous call to %q: multiple overloads with distinct signatures match", Name)
#define RYN_DIAG_FIELDS_CannotInferType(F) F(Text, Context, "context", Always)
// Context stands in the middle of the sentence and must read as a word before "type": "parameter"
// gives "cannot infer parameter type from the surrounding code". The When conditions that test
// Context play no part here, as the field is written in each case.
#define RYN_DIAG_TEXT_CannotInferType(Text, Branches) Text("cannot infer %s type from the surrounding code", Context)
// A kind without fields still needs this empty macro, or the pasted name would be left unexpanded
// in the struct and fail to compile. Its encoded object is "{}", so MarshalDiag returns the head
// alone, with op and span.
#define RYN_DIAG_FIELDS_RuntimeArrayLength(F)
#define RYN_DIAG_TEXT_RuntimeArrayLength(Text, Branches) \
  Text("array length here is a runtime value; a return, parameter, or binding type needs a compile-time-known length")
#define RYN_DIAG_FIELDS_DuplicateDeclaration(F) F(Text, Name, "name", Always)
#define RYN_DIAG_TEXT_DuplicateDeclaration(Text, Branches) \
  Text("duplicate declaration of %q in this scope (functions may share a name — overloads — but other declarations may not)", Name)
#define RYN_DIAG_FIELDS_RecursiveValueType(F) F(Text, Type, "type", Always)
// Type is passed twice because each placeholder takes the next argument; none is reused. With Type
// "Node" the hint ends in `?*con Node`.
#define RYN_DIAG_TEXT_RecursiveValueType(Text, Branches) \
  Text("type %s contains itself by value, so it has no finite size; recursion needs indirection (a pointer field such as `?*con %s`)", Type, Type)
// Never keeps Msg out of the JSON, which then holds only op and span. Whoever needs the text has
// to call Message().
#define RYN_DIAG_FIELDS_CannotLower(F) F(Text, Msg, "msg", Never)
// Msg is an argument and not the format itself, so a percent sign inside it is not read as a
// placeholder.
#define RYN_DIAG_TEXT_CannotLower(Text, Branches) Text("%s", Msg)

// ---- Operators, control flow, casts and calls ----
#define RYN_DIAG_FIELDS_OperatorNotImplemented(F) \
  F(Text, Sym, "operator", Always) F(Text, Method, "method", Always) F(Text, Type, "type", Always)
// The arguments run Sym, Type, Type, Method, Type. With Sym "+" and Type "Vec" the text starts
// "operator `+` is not implemented for type Vec". The format puts no `@` before Method, so the
// field has to bring its own. The JSON key is "operator", which as a C++ keyword could not be the
// member's name.
#define RYN_DIAG_TEXT_OperatorNotImplemented(Text, Branches) \
  Text("operator `%s` is not implemented for type %s — define `fn (a: %s) %s(b: %s) …` (operators desugar to `@`-method calls)", Sym, Type, Type, Method, Type)
#define RYN_DIAG_FIELDS_MainSignature(F)
#define RYN_DIAG_TEXT_MainSignature(Text, Branches) \
  Text("main must be `fn main() !u8` — return Ok(code) for the exit status, or let an error propagate to the host")
#define RYN_DIAG_FIELDS_MissingMain(F)
#define RYN_DIAG_TEXT_MissingMain(Text, Branches) \
  Text("program has no main: declare `fn main() !u8` — return Ok(code) for the exit status, or let an error propagate to the host")
#define RYN_DIAG_FIELDS_BreakValueTarget(F) F(Text, Label, "label", Always)
// Label goes into the JSON but not into the message, so the text is the same for labelled and
// unlabelled breaks.
#define RYN_DIAG_TEXT_BreakValueTarget(Text, Branches) \
  Text("`break` with a value yields from a VALUE-position block (`con x = { … break v … }`) — loops and statement blocks take a plain `break`")
#define RYN_DIAG_FIELDS_UnionSwitchOverValue(F)
#define RYN_DIAG_TEXT_UnionSwitchOverValue(Text, Branches) \
  Text("a `switch` over a union VALUE matches patterns — dispatch on its member type with `switch typeof <subject>`")
#define RYN_DIAG_FIELDS_InvalidTry(F) F(Text, Reason, "reason", Always)
#define RYN_DIAG_TEXT_InvalidTry(Text, Branches) Text("invalid `try`: %s", Reason)
#define RYN_DIAG_FIELDS_RecoverOutsideDefer(F) F(Text, Reason, "reason", Always)
// The wording is a general "invalid `recover`", so Reason alone has to say what is wrong with the
// place or the use.
#define RYN_DIAG_TEXT_RecoverOutsideDefer(Text, Branches) Text("invalid `recover`: %s", Reason)
#define RYN_DIAG_FIELDS_PanicReasonType(F) F(Text, Got, "got", Always)
#define RYN_DIAG_TEXT_PanicReasonType(Text, Branches) Text("`panic` reason must be `[*]u8`, got %s", Got)
#define RYN_DIAG_FIELDS_PointerArithmetic(F) F(Text, Sym, "sym", Always) F(Text, Type, "type", Always)
// The same member name Sym has the key "sym" here but "operator" in OperatorNotImplemented, so a
// reader of the JSON cannot share one lookup between the two kinds.
#define RYN_DIAG_TEXT_PointerArithmetic(Text, Branches) \
  Text("operator `%s` is not allowed on %s — strict pointers support only `==`/`!=`; use `c_ptr` (via cPtrOf) for C-style scaled `+`/`-`", Sym, Type)
#define RYN_DIAG_FIELDS_InvalidPrimitiveCast(F) F(Text, From, "from", Always) F(Text, To, "to", Always)
#define RYN_DIAG_TEXT_InvalidPrimitiveCast(Text, Branches) \
  Text("cannot cast %s to %s — an aggregate's value is its address; read a field/element or convert explicitly", From, To)
#define RYN_DIAG_FIELDS_EnumFromIntCast(F) F(Text, From, "from", Always) F(Text, Enum, "enum", Always)
#define RYN_DIAG_TEXT_EnumFromIntCast(Text, Branches) \
  Text("cannot cast %s to ?%s — `?Enum(integer)` selects a variant by ordinal, so the target must be a payload-less enum; %s has payload-carrying variants", From, Enum, Enum)
#define RYN_DIAG_FIELDS_InvalidErrorMember(F) \
  F(Text, Name, "name", Always) F(Text, Reason, "reason", Always)
#define RYN_DIAG_TEXT_InvalidErrorMember(Text, Branches) Text("error member %s is not well-formed: %s", Name, Reason)
#define RYN_DIAG_FIELDS_UnknownMethod(F) F(Text, Name, "name", Always) F(Text, Type, "type", Always)
// The placeholders follow this row's order, Type then Name, while braces fill the record in
// declaration order, Name then Type. Both are strings, so a swap at the raising code compiles and
// only shows in the output.
#define RYN_DIAG_TEXT_UnknownMethod(Text, Branches) Text("type %s has no method %q", Type, Name)
#define RYN_DIAG_FIELDS_FieldPrivate(F) F(Text, Name, "name", Always)
#define RYN_DIAG_TEXT_FieldPrivate(Text, Branches) Text("field %q is private to its defining file", Name)
#define RYN_DIAG_FIELDS_ArityMismatch(F) \
  F(Text, Func, "func", Always) F(Int, Expected, "expected", Always) F(Int, Got, "got", Always)
// Expected 2 and Got 3 read "expects 2 argument(s), got 3". Both fields are int64_t and the
// records are filled with braces, which reject narrowing, so a size_t count needs a cast first.
#define RYN_DIAG_TEXT_ArityMismatch(Text, Branches) Text("%q expects %d argument(s), got %d", Func, Expected, Got)
#define RYN_DIAG_FIELDS_IntLitOverflow(F) \
  F(Text, Literal, "literal", Always) F(Text, Target, "target", Always)
// Literal is kept as text because the number is by definition too big for its target:
// 99999999999999999999 would not fit an int64_t field either.
#define RYN_DIAG_TEXT_IntLitOverflow(Text, Branches) Text("integer literal %s overflows %s", Literal, Target)
// The last two fields depend on the exact text of Context. With "arg" the JSON gains argIndex,
// even when the index is 0, since the test is on Context and not on the value. With "field" it
// gains the key "field". With another Context only context, from and to are written, whatever the
// two members hold.
#define RYN_DIAG_FIELDS_NotAssignable(F)                                                 \
  F(Text, Context, "context", Always) F(Text, From, "from", Always) F(Text, To, "to", Always) \
  F(Int, ArgIndex, "argIndex", IfArgContext) F(Text, FieldName, "field", IfFieldContext)
// Branches() has two readings. In diag.h it yields the macro that declares MessageOf(const
// NotAssignable&), and in Diagnostic::Message it becomes the call to that function. A kind that
// switches from Text to Branches therefore also needs a MessageOf definition, or linking fails.
#define RYN_DIAG_TEXT_NotAssignable(Text, Branches) Branches()

// ---- C functions and C types ----
#define RYN_DIAG_FIELDS_CByValueAggregate(F) \
  F(Text, Fn, "fn", Always) F(Text, Where, "where", Always) F(Text, Type, "type", Always)
// Where comes before Fn in the sentence although Fn is declared first: with Fn "draw", Where
// "parameter 1" and Type "Point" it reads "parameter 1 of draw has type Point".
#define RYN_DIAG_TEXT_CByValueAggregate(Text, Branches) \
  Text("by-value non-C aggregate at a c_fn boundary: %s of %s has type %s; pass a pointer or use a c_struct", Where, Fn, Type)
#define RYN_DIAG_FIELDS_COpaqueByValue(F) F(Text, Type, "type", Always)
#define RYN_DIAG_TEXT_COpaqueByValue(Text, Branches) \
  Text("%s is or contains an opaque c_struct: it has no size and can only be used behind a pointer", Type)
// Each field is Always, so one left empty is still written, as "". The keys come out sorted as
// field, operand, reason, which.
#define RYN_DIAG_FIELDS_CTwinDerive(F)                                                       \
  F(Text, Which, "which", Always) F(Text, Operand, "operand", Always) F(Text, Field, "field", Always) \
  F(Text, Reason, "reason", Always)
#define RYN_DIAG_TEXT_CTwinDerive(Text, Branches) Branches()
#define RYN_DIAG_FIELDS_COpaquePointerArithmetic(F) F(Text, Type, "type", Always)
#define RYN_DIAG_TEXT_COpaquePointerArithmetic(Text, Branches) \
  Text("cannot index or offset a pointer to %s: an opaque c_struct has no size to scale by — use the pointer itself", Type)
#define RYN_DIAG_FIELDS_CFnKnownParam(F) F(Text, Fn, "fn", Always) F(Text, Param, "param", Always)
#define RYN_DIAG_TEXT_CFnKnownParam(Text, Branches) \
  Text("c_fn %s: parameter %q cannot be `known` — a C signature is fixed at runtime and never monomorphizes", Fn, Param)
#define RYN_DIAG_FIELDS_CFieldDefault(F) \
  F(Text, Kind, "kind", Always) F(Text, Type, "type", Always) F(Text, Field, "field", Always)
// The member Kind is a word that opens the message and has nothing to do with DiagKind or
// KindOf(). Kind "c_struct" with Type "Point" starts the text "c_struct Point: field".
#define RYN_DIAG_TEXT_CFieldDefault(Text, Branches) \
  Text("%s %s: field %q cannot declare a default — C fields follow C initialization; a field omitted from a literal zero-fills", Kind, Type, Field)

// ---- Returns, bindings and pointers ----
#define RYN_DIAG_FIELDS_BareReturnInTypedFn(F)
#define RYN_DIAG_TEXT_BareReturnInTypedFn(Text, Branches) Text("bare `return` in a function that must return a value")
#define RYN_DIAG_FIELDS_ConReassign(F) F(Text, Name, "name", Always)
// Name is all the record holds about the binding; the place of its declaration can be added as a
// related note, as in the example in diag.h.
#define RYN_DIAG_TEXT_ConReassign(Text, Branches) \
  Text("cannot reassign immutable binding %q (declared with `con`)", Name)
#define RYN_DIAG_FIELDS_AssignThroughConst(F)
#define RYN_DIAG_TEXT_AssignThroughConst(Text, Branches) Text("cannot assign through a pointer to an immutable `con`")
#define RYN_DIAG_FIELDS_MissingReturn(F) F(Text, Func, "func", Always)
#define RYN_DIAG_TEXT_MissingReturn(Text, Branches) Text("%q does not return a value on all paths", Func)
#define RYN_DIAG_FIELDS_UnreachableCode(F)
#define RYN_DIAG_TEXT_UnreachableCode(Text, Branches) Text("unreachable code")
// Context is plain data in this kind: it goes out with Type and Suggest on each call, and no field
// here depends on its value.
#define RYN_DIAG_FIELDS_FrameBoundEscape(F) \
  F(Text, Context, "context", Always) F(Text, Type, "type", Always) F(Text, Suggest, "suggest", Always)
#define RYN_DIAG_TEXT_FrameBoundEscape(Text, Branches) Branches()

// ---- Decorators and well-known references ----
#define RYN_DIAG_FIELDS_UnknownDecorator(F) F(Text, Name, "name", Always)
// The decorator names are spelled out in the format, so adding or renaming a decorator means
// editing this text too.
#define RYN_DIAG_TEXT_UnknownDecorator(Text, Branches) \
  Text("unknown decorator %q; the decorators are markInline, markBuiltIn, markStablePtr, and markWellKnown", Name)
#define RYN_DIAG_FIELDS_MarkWellKnownUnknownRef(F) F(Text, Name, "name", Always)
#define RYN_DIAG_TEXT_MarkWellKnownUnknownRef(Text, Branches) Branches()
#define RYN_DIAG_FIELDS_MarkWellKnownDuplicate(F) F(Text, Name, "name", Always)
#define RYN_DIAG_TEXT_MarkWellKnownDuplicate(Text, Branches) \
  Text("well-known reference %q is already linked to another declaration; each reference links exactly once per program", Name)
#define RYN_DIAG_FIELDS_MissingWellKnown(F) F(Text, Name, "name", Always)
// The two packages named as hints are fixed text and do not depend on Name. They have to be kept
// in step by hand when a reference moves.
#define RYN_DIAG_TEXT_MissingWellKnown(Text, Branches) \
  Text("nothing in this program links well-known reference %q; import the stdlib package that provides it (Writer lives in @io; Template in @fmt)", Name)
#define RYN_DIAG_FIELDS_DecoratorWrongTarget(F)                                   \
  F(Text, Decorator, "decorator", Always) F(Text, Target, "target", Always) \
  F(Text, Allowed, "allowed", Always)
// The format adds the `:<` and the parentheses, so Decorator is the bare name, and the other two
// must fit the grammar. Decorator "markInline", Target "a struct" and Allowed "functions" give
// ":<markInline() cannot decorate a struct; it applies to functions".
#define RYN_DIAG_TEXT_DecoratorWrongTarget(Text, Branches) \
  Text(":<%s() cannot decorate %s; it applies to %s", Decorator, Target, Allowed)

// ---- Patterns, loops, assignments and unions ----
#define RYN_DIAG_FIELDS_NonExhaustiveMatch(F) F(Texts, Missing, "missing", Always)
// MessageArg takes a string or an integer and not a list, so a Text row could not show Missing.
// The message has to be put together in MessageOf.
#define RYN_DIAG_TEXT_NonExhaustiveMatch(Text, Branches) Branches()
#define RYN_DIAG_FIELDS_RefutableDestructure(F) \
  F(Text, Variant, "variant", Always) F(Text, Type, "type", Always)
// Variant appears once quoted, as a name in the sentence, and once bare, as code to copy: "Circle"
// gives `if Circle(…) = …`.
#define RYN_DIAG_TEXT_RefutableDestructure(Text, Branches) \
  Text("cannot irrefutably destructure %s with %q: it has more than one variant; use `switch` or `if %s(…) = …`", Type, Variant, Variant)
// Label is written in each case, so a jump raised with an empty Label has "label":"" in the JSON
// and the key is not left out.
#define RYN_DIAG_FIELDS_LoopJumpOutsideLoop(F) F(Text, Stmt, "stmt", Always) F(Text, Label, "label", Always)
#define RYN_DIAG_TEXT_LoopJumpOutsideLoop(Text, Branches) Branches()
#define RYN_DIAG_FIELDS_CompoundEffectfulPlace(F)
#define RYN_DIAG_TEXT_CompoundEffectfulPlace(Text, Branches) \
  Text("compound assignment would evaluate this place twice (it contains a call) — bind the effectful part first: `con i = f(); xs[i] += v`")
#define RYN_DIAG_FIELDS_ShapeOfBinder(F)
#define RYN_DIAG_TEXT_ShapeOfBinder(Text, Branches) \
  Text("`shapeof` is a pure match test and cannot bind names; use `if Pattern = subject { … }` to destructure, or `_` / `Variant(_)` discards in the shapeof pattern")
#define RYN_DIAG_FIELDS_MutDestructure(F)
#define RYN_DIAG_TEXT_MutDestructure(Text, Branches) \
  Text("destructuring binds immutably; use `con`, then copy into a `mut` if you need to mutate")
#define RYN_DIAG_FIELDS_MultiPatternBinder(F)
#define RYN_DIAG_TEXT_MultiPatternBinder(Text, Branches) \
  Text("a multi-pattern arm matches without binding — its patterns are alternatives sharing one body, so a binder would be undefined when another alternative matched")
#define RYN_DIAG_FIELDS_IfExprNeedsElse(F)
#define RYN_DIAG_TEXT_IfExprNeedsElse(Text, Branches) \
  Text("if-expression requires an else branch (without one the expression has no value when the condition is false)")
// These rows need not follow the order of the catalogue, where this kind comes after
// IfNamePattern: they are looked up by name when the list is expanded. Only the order in
// RYN_DIAGNOSTIC_KINDS sets the enumerator values.
#define RYN_DIAG_FIELDS_BranchWithoutValue(F) F(Text, Construct, "construct", Always)
#define RYN_DIAG_TEXT_BranchWithoutValue(Text, Branches) \
  Text("this branch of the %s gives it no value: end it with the value, or leave with `return`, `break`, `continue` or `panic`", Construct)
#define RYN_DIAG_FIELDS_KnownNotComptime(F)
#define RYN_DIAG_TEXT_KnownNotComptime(Text, Branches) \
  Text("operand of `known` is not computable at compile time (it reads a runtime value)")
#define RYN_DIAG_FIELDS_ParamFieldAssign(F) F(Text, Name, "name", Always)
// Name is quoted in the sentence but bare in the snippet, because the snippet is meant as code:
// "p" gives `mut v = p`.
#define RYN_DIAG_TEXT_ParamFieldAssign(Text, Branches) \
  Text("cannot write through parameter %q — parameters are read-only views; copy it first (`mut v = %s`)", Name, Name)
#define RYN_DIAG_FIELDS_UnionMethodMissing(F) \
  F(Text, Method, "method", Always) F(Text, Member, "member", Always)
#define RYN_DIAG_TEXT_UnionMethodMissing(Text, Branches) \
  Text("method %q is not defined for union member %s — a union-receiver call dispatches member-wise, so every member must define it", Method, Member)
#define RYN_DIAG_FIELDS_DuplicateVariant(F) F(Text, Name, "name", Always)
#define RYN_DIAG_TEXT_DuplicateVariant(Text, Branches) \
  Text("duplicate enum variant %q: variant names must be unique — give it a distinct name or use a union payload (`%s(A | B)`)", Name, Name)
#define RYN_DIAG_FIELDS_IfNamePattern(F) F(Text, Name, "name", Always) F(Text, Type, "type", Always)
// Two fields fill four placeholders, in the order Name, Type, Name, Name. With Name "x" and Type
// "i32" the text begins "a bare name in `if x = …` is no test over a value of type i32" and ends
// with the comparison `if x == …`.
#define RYN_DIAG_TEXT_IfNamePattern(Text, Branches) \
  Text("a bare name in `if %s = …` is no test over a value of type %s (it would bind %q to any value); to compare, write `if %s == …`", Name, Type, Name, Name)

#define RYN_DIAG_FIELDS_AddressOfValue(F)
#define RYN_DIAG_TEXT_AddressOfValue(Text, Branches) \
  Text("cannot take the address of a value that is not stored anywhere: only a name, a field or an element has an address — bind the value first (`con v = …`, then `&v`)")

// ---- Imports and packages ----
#define RYN_DIAG_FIELDS_UnresolvedImport(F) F(Text, Path, "path", Always)
#define RYN_DIAG_TEXT_UnresolvedImport(Text, Branches) Text("cannot resolve import %q", Path)
#define RYN_DIAG_FIELDS_ImportFileNotFound(F) \
  F(Text, Path, "path", Always) F(Text, Resolved, "resolved", Always)
// Path is quoted and Resolved is inserted as it is, which keeps the two apart in the text when
// they look alike.
#define RYN_DIAG_TEXT_ImportFileNotFound(Text, Branches) \
  Text("imported file %q not found (looked for %s)", Path, Resolved)
// The member is called Detail although its key is "message": a member named Message would hide the
// Message() function that the record inherits from Diagnostic.
#define RYN_DIAG_FIELDS_ImportedFileParseError(F) \
  F(Text, Path, "path", Always) F(Text, Detail, "message", Always)
#define RYN_DIAG_TEXT_ImportedFileParseError(Text, Branches) Text("parse error in imported file %q: %s", Path, Detail)
// InCNamespace is written only when it is true, so a reader must take a missing key for false.
// When it is set, the sorted keys are inCNamespace, name, path.
#define RYN_DIAG_FIELDS_UnknownImportMember(F) \
  F(Text, Path, "path", Always) F(Text, Name, "name", Always) F(Flag, InCNamespace, "inCNamespace", IfSet)
#define RYN_DIAG_TEXT_UnknownImportMember(Text, Branches) Branches()
#define RYN_DIAG_FIELDS_ImportEscapesRoot(F) \
  F(Text, Path, "path", Always) F(Text, Resolved, "resolved", Always)
#define RYN_DIAG_TEXT_ImportEscapesRoot(Text, Branches) \
  Text("import %q escapes the package root (resolved to %s)", Path, Resolved)
#define RYN_DIAG_FIELDS_UnknownDependency(F) F(Text, Path, "path", Always)
#define RYN_DIAG_TEXT_UnknownDependency(Text, Branches) Text("unknown dependency %q", Path)
#define RYN_DIAG_FIELDS_MissingPackage(F) \
  F(Text, Path, "path", Always) F(Text, Name, "name", Always) F(Text, Version, "version", Always)
#define RYN_DIAG_TEXT_MissingPackage(Text, Branches) Text("package %q (%s@%s) not found", Path, Name, Version)
#define RYN_DIAG_FIELDS_MalformedPackage(F)                                                 \
  F(Text, Path, "path", Always) F(Text, Name, "name", Always) F(Text, Version, "version", Always) \
  F(Text, Reason, "reason", Always)
#define RYN_DIAG_TEXT_MalformedPackage(Text, Branches) \
  Text("malformed package %q (%s@%s): %s", Path, Name, Version, Reason)

// ---- Compile-time evaluation ----
#define RYN_DIAG_FIELDS_UnresolvedTypePlaceholder(F)
#define RYN_DIAG_TEXT_UnresolvedTypePlaceholder(Text, Branches) \
  Text("`_` type placeholder could not be resolved from the surrounding code")
// The C++ member is ParamName but the key is "param", as in the two other kinds that name a known
// parameter this way. Renaming the member leaves the JSON unchanged; changing the key does not.
#define RYN_DIAG_FIELDS_NonKnownArgToKnownParam(F) F(Text, ParamName, "param", Always)
#define RYN_DIAG_TEXT_NonKnownArgToKnownParam(Text, Branches) \
  Text("argument to known parameter %q is not known at compile time", ParamName)
#define RYN_DIAG_FIELDS_KnownArgTypeMismatch(F) \
  F(Text, ParamName, "param", Always) F(Text, Expected, "expected", Always) F(Text, Got, "got", Always)
// Got precedes Expected in the sentence, the reverse of their declaration: Expected "u8" and Got
// "i32" read "has type i32, expected u8". Both are strings, so the compiler does not notice if
// they are exchanged.
#define RYN_DIAG_TEXT_KnownArgTypeMismatch(Text, Branches) \
  Text("known argument %q has type %s, expected %s", ParamName, Got, Expected)
#define RYN_DIAG_FIELDS_KnownRecursion(F) F(Text, Func, "func", Always)
#define RYN_DIAG_TEXT_KnownRecursion(Text, Branches) Text("known evaluation of %q recurses on itself", Func)
#define RYN_DIAG_FIELDS_KnownImpureExpr(F) F(Text, Reason, "reason", Always)
#define RYN_DIAG_TEXT_KnownImpureExpr(Text, Branches) Text("expression is not valid in a known context: %s", Reason)
#define RYN_DIAG_FIELDS_RuntimeTypeParam(F) F(Text, ParamName, "param", Always)
// The second use of ParamName completes a declaration to copy: "T" gives `known T: type`.
#define RYN_DIAG_TEXT_RuntimeTypeParam(Text, Branches) \
  Text("type parameter %q is not `known`: it holds its type only at run time, and a type used as a type (of a binding, a parameter or a literal, a conversion, `sizeof`) must be known at compile time; declare it `known %s: type`", ParamName, ParamName)

// ---- Manifest opt-ins ----
#define RYN_DIAG_FIELDS_MarkBuiltInWithoutManifestOptIn(F) F(Text, Pkg, "pkg", Always)
#define RYN_DIAG_TEXT_MarkBuiltInWithoutManifestOptIn(Text, Branches) \
  Text("markBuiltIn used without manifest opt-in in package %q", Pkg)
// Has the same field and key as MarkBuiltInWithoutManifestOptIn; in the JSON the op name shows
// which decorator was used.
#define RYN_DIAG_FIELDS_MarkInlineWithoutManifestOptIn(F) F(Text, Pkg, "pkg", Always)
#define RYN_DIAG_TEXT_MarkInlineWithoutManifestOptIn(Text, Branches) \
  Text("markInline used without manifest opt-in in package %q", Pkg)

// ---- Limits of compile-time evaluation ----
#define RYN_DIAG_FIELDS_ComptimeBudgetExceeded(F)
// Without fields, neither the message nor the JSON names the loop or function that ran too long.
// The span is the only pointer to it, so it should be set to a useful place.
#define RYN_DIAG_TEXT_ComptimeBudgetExceeded(Text, Branches) \
  Text("compile-time evaluation did not terminate within the step budget (a runaway loop or unbounded recursion)")
#define RYN_DIAG_FIELDS_UnresolvableCycle(F)
#define RYN_DIAG_TEXT_UnresolvableCycle(Text, Branches) \
  Text("compile-time evaluation stalled on an unresolvable cycle")

// ---- Member access, indexing and calls ----
#define RYN_DIAG_FIELDS_FieldNotFound(F) F(Text, Field, "field", Always) F(Text, Type, "type", Always)
#define RYN_DIAG_TEXT_FieldNotFound(Text, Branches) Text("type %s has no field %q", Type, Field)
#define RYN_DIAG_FIELDS_CannotDeref(F) F(Text, Type, "type", Always)
#define RYN_DIAG_TEXT_CannotDeref(Text, Branches) Text("cannot dereference value of type %s (not a pointer)", Type)
#define RYN_DIAG_FIELDS_NotIndexable(F) F(Text, Type, "type", Always)
#define RYN_DIAG_TEXT_NotIndexable(Text, Branches) Text("type %s is not indexable", Type)
#define RYN_DIAG_FIELDS_NotIterable(F) F(Text, Type, "type", Always)
#define RYN_DIAG_TEXT_NotIterable(Text, Branches) \
  Text("type %s is not iterable — for-in needs a range, array, [*]T, or a type with `@index` and `len()`", Type)
#define RYN_DIAG_FIELDS_IndexOutOfRange(F) \
  F(Int, Index, "index", Always) F(Int, Length, "length", Always) F(Text, Type, "type", Always)
// Index 5 and Length 3 with Type "[3]i32" read "index 5 is out of range for type [3]i32 (length
// 3)". Length comes last here but second in the record. Index is signed, so a negative one prints
// as such.
#define RYN_DIAG_TEXT_IndexOutOfRange(Text, Branches) \
  Text("index %d is out of range for type %s (length %d)", Index, Type, Length)
#define RYN_DIAG_FIELDS_IndexNotInteger(F) F(Text, Type, "type", Always)
#define RYN_DIAG_TEXT_IndexNotInteger(Text, Branches) Text("index has type %s, expected an integer or a range", Type)
#define RYN_DIAG_FIELDS_MissingField(F) F(Text, Field, "field", Always) F(Text, Type, "type", Always)
#define RYN_DIAG_TEXT_MissingField(Text, Branches) Text("missing field %q in %s literal", Field, Type)
#define RYN_DIAG_FIELDS_UnknownVariant(F) F(Text, Variant, "variant", Always) F(Text, Enum, "enum", Always)
// The record is filled with Variant first, then Enum, but the sentence names Enum first: Variant
// "Blue" and Enum "Color" start it with "enum Color has no variant".
#define RYN_DIAG_TEXT_UnknownVariant(Text, Branches) Text("enum %s has no variant %q", Enum, Variant)
#define RYN_DIAG_FIELDS_NotCallable(F) F(Text, Type, "type", Always)
#define RYN_DIAG_TEXT_NotCallable(Text, Branches) Text("value of type %s is not callable", Type)

// ---- Syntax ----
#define RYN_DIAG_FIELDS_PlainStringInterpolation(F)
#define RYN_DIAG_TEXT_PlainStringInterpolation(Text, Branches) \
  Text("`${` interpolation is only available in a templated string; write `$\"…\"` (a plain string treats `${` as literal text)")
// ParseErrorsAsFileDiags fills Detail with the parser's own message. Unlike the text of
// CannotLower, it also goes into the JSON, under "message".
#define RYN_DIAG_FIELDS_ParseError(F) F(Text, Detail, "message", Always)
#define RYN_DIAG_TEXT_ParseError(Text, Branches) Text("%s", Detail)

// ---- Sizes ----
// A type whose byte size does not fit the target's 32-bit data model (an
// array too long for it); Target is the architecture.
#define RYN_DIAG_FIELDS_TypeTooLarge(F) F(Text, Type, "type", Always) F(Text, Target, "target", Always)
// The size itself is not carried, only the type's name. An array of 3000000000 elements of 8 bytes
// needs 24000000000 bytes, while 32 bits reach no further than 4294967295.
#define RYN_DIAG_TEXT_TypeTooLarge(Text, Branches) \
  Text("type %s is too large: its size does not fit in 32 bits on %s", Type, Target)
// An array length known to be below zero.
#define RYN_DIAG_FIELDS_NegativeArrayLength(F) F(Int, Length, "length", Always)
// Length is a signed int64_t, so the value is shown as computed: -3 gives "array length -3 is
// negative".
#define RYN_DIAG_TEXT_NegativeArrayLength(Text, Branches) Text("array length %d is negative", Length)
// A local binding or parameter whose value alone passes the largest frame a
// function may have on any target; What is "local" or "parameter".
#define RYN_DIAG_FIELDS_LocalTooLarge(F)                                                     \
  F(Text, What, "what", Always) F(Text, Name, "name", Always) F(Text, Type, "type", Always) \
  F(Int, Size, "size", Always) F(Int, Limit, "limit", Always)
// Size is the value's own bytes. With What "local", Name "buf", Type "[100]u8", Size 100 and Limit
// 64 the text starts "local buf of type [100]u8 takes 100 bytes" and ends with "(64 bytes)". Size
// and Limit are both integers declared side by side, so their order in the braces matters.
#define RYN_DIAG_TEXT_LocalTooLarge(Text, Branches)                                                     \
  Text("%s %s of type %s takes %d bytes, more than a function's frame can hold (%d bytes)", What, Name, \
       Type, Size, Limit)
// A local binding or parameter that fits a frame alone but, with the ones
// its function binds before it, passes the largest frame a function may
// have on any target; Size is the frame's bytes with it.
#define RYN_DIAG_FIELDS_FrameTooLarge(F)                                                     \
  F(Text, What, "what", Always) F(Text, Name, "name", Always) F(Text, Type, "type", Always) \
  F(Int, Size, "size", Always) F(Int, Limit, "limit", Always)
// Size means something else here than in LocalTooLarge, though both kinds have the same fields and
// keys: it is a running total. If earlier bindings take 48 bytes and this one 32, then Size is 80,
// which passes a Limit of 64 although 32 alone would fit. The two adjacent literals have no comma
// between them, so they reach Text as one format argument.
#define RYN_DIAG_TEXT_FrameTooLarge(Text, Branches)                                                    \
  Text("%s %s of type %s brings its function's frame to %d bytes, more than a function's frame can " \
       "hold (%d bytes)",                                                                              \
       What, Name, Type, Size, Limit)
