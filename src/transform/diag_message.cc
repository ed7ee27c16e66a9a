// The message of every diagnostic kind. "%q" in the texts below is
// support::Quote: the text in double quotes with Go-style escapes.
#include <fmt/format.h>

#include "support/quote.h"
#include "transform/diag.h"

namespace ryn::transform {

namespace {
std::string Q(const std::string& text) { return support::Quote(text); }

std::string Join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); i++) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}
}  // namespace

// ---- Names and captures ----

std::string MessageOf(const UndefinedName& d) { return "undefined name " + Q(d.Name); }

std::string MessageOf(const CapturedMutable& d) {
  return fmt::format(
      "closure captures mutable binding {}; capture an immutable snapshot or a stable pointer instead", Q(d.Name));
}

std::string MessageOf(const CapturedUnstablePointer& d) {
  return fmt::format(
      "closure captures {}, whose pointer may not outlive the defining frame; capture a stable pointer instead",
      Q(d.Name));
}

std::string MessageOf(const CapturedOwnSignature& d) {
  return fmt::format(
      "closure captures {}, a fn value of the closure's own signature, so the closure value has no finite size; "
      "recursion through a fn value needs indirection (capture a stable pointer to it instead)",
      Q(d.Name));
}

std::string MessageOf(const AmbiguousCall& d) {
  return fmt::format("ambiguous call to {}: multiple overloads with distinct signatures match", Q(d.Name));
}

std::string MessageOf(const CannotInferType& d) {
  return fmt::format("cannot infer {} type from the surrounding code", d.Context);
}

std::string MessageOf(const RuntimeArrayLength&) {
  return "array length here is a runtime value; a return, parameter, or binding type needs a compile-time-known "
         "length";
}

std::string MessageOf(const DuplicateDeclaration& d) {
  return fmt::format(
      "duplicate declaration of {} in this scope (functions may share a name — overloads — but other declarations "
      "may not)",
      Q(d.Name));
}

std::string MessageOf(const RecursiveValueType& d) {
  return fmt::format(
      "type {} contains itself by value, so it has no finite size; recursion needs indirection (a pointer field "
      "such as `?*con {}`)",
      d.Type, d.Type);
}

std::string MessageOf(const CannotLower& d) { return d.Msg; }

// ---- Operators, control flow, casts and calls ----

std::string MessageOf(const OperatorNotImplemented& d) {
  return fmt::format(
      "operator `{}` is not implemented for type {} — define `fn (a: {}) {}(b: {}) …` (operators desugar to "
      "`@`-method calls)",
      d.Sym, d.Type, d.Type, d.Method, d.Type);
}

std::string MessageOf(const MainSignature&) {
  return "main must be `fn main() !u8` — return Ok(code) for the exit status, or let an error propagate to the host";
}

std::string MessageOf(const BreakValueTarget&) {
  return "`break` with a value yields from a VALUE-position block (`con x = { … break v … }`) — loops and statement "
         "blocks take a plain `break`";
}

std::string MessageOf(const UnionSwitchOverValue&) {
  return "a `switch` over a union VALUE matches patterns — dispatch on its member type with `switch typeof "
         "<subject>`";
}

std::string MessageOf(const InvalidTry& d) { return "invalid `try`: " + d.Reason; }

std::string MessageOf(const RecoverOutsideDefer& d) { return "invalid `recover`: " + d.Reason; }

std::string MessageOf(const PanicReasonType& d) { return "`panic` reason must be `[*]u8`, got " + d.Got; }

std::string MessageOf(const PointerArithmetic& d) {
  return fmt::format(
      "operator `{}` is not allowed on {} — strict pointers support only `==`/`!=`; use `c_ptr` (via cPtrOf) for "
      "C-style scaled `+`/`-`",
      d.Sym, d.Type);
}

std::string MessageOf(const InvalidPrimitiveCast& d) {
  return fmt::format(
      "cannot cast {} to {} — an aggregate's value is its address; read a field/element or convert explicitly",
      d.From, d.To);
}

std::string MessageOf(const EnumFromIntCast& d) {
  return fmt::format(
      "cannot cast {} to ?{} — `?Enum(integer)` selects a variant by ordinal, so the target must be a payload-less "
      "enum; {} has payload-carrying variants",
      d.From, d.Enum, d.Enum);
}

std::string MessageOf(const InvalidErrorMember& d) {
  return fmt::format("error member {} is not well-formed: {}", d.Name, d.Reason);
}

std::string MessageOf(const UnknownMethod& d) { return fmt::format("type {} has no method {}", d.Type, Q(d.Name)); }

std::string MessageOf(const FieldPrivate& d) {
  return fmt::format("field {} is private to its defining file", Q(d.Name));
}

std::string MessageOf(const ArityMismatch& d) {
  return fmt::format("{} expects {} argument(s), got {}", Q(d.Func), d.Expected, d.Got);
}

std::string MessageOf(const IntLitOverflow& d) {
  return fmt::format("integer literal {} overflows {}", d.Literal, d.Target);
}

std::string MessageOf(const NotAssignable& d) {
  if (d.Context == "arg") return fmt::format("argument {} has type {}, expected {}", d.ArgIndex + 1, d.From, d.To);
  if (d.Context == "field") return fmt::format("field {} has type {}, expected {}", Q(d.FieldName), d.From, d.To);
  if (d.Context == "cast") return fmt::format("cannot cast {} to {}", d.From, d.To);
  return fmt::format("cannot assign {} to {}", d.From, d.To);
}

// ---- C functions and C types ----

std::string MessageOf(const CByValueAggregate& d) {
  return fmt::format(
      "by-value non-C aggregate at a c_fn boundary: {} of {} has type {}; pass a pointer or use a c_struct", d.Where,
      d.Fn, d.Type);
}

std::string MessageOf(const COpaqueByValue& d) {
  return d.Type + " is or contains an opaque c_struct: it has no size and can only be used behind a pointer";
}

std::string MessageOf(const CTwinDerive& d) {
  if (!d.Field.empty()) {
    return fmt::format("cannot derive {} from {}: field {} {}", d.Which, d.Operand, d.Field, d.Reason);
  }
  return fmt::format("cannot derive {} from {}: {}", d.Which, d.Operand, d.Reason);
}

std::string MessageOf(const COpaquePointerArithmetic& d) {
  return "cannot index or offset a pointer to " + d.Type +
         ": an opaque c_struct has no size to scale by — use the pointer itself";
}

std::string MessageOf(const CFnKnownParam& d) {
  return fmt::format(
      "c_fn {}: parameter {} cannot be `known` — a C signature is fixed at runtime and never monomorphizes", d.Fn,
      Q(d.Param));
}

std::string MessageOf(const CFieldDefault& d) {
  return fmt::format(
      "{} {}: field {} cannot declare a default — C fields follow C initialization; a field omitted from a literal "
      "zero-fills",
      d.Kind, d.Type, Q(d.Field));
}

// ---- Returns, bindings and pointers ----

std::string MessageOf(const BareReturnInTypedFn&) { return "bare `return` in a function that must return a value"; }

std::string MessageOf(const ConReassign& d) {
  return fmt::format("cannot reassign immutable binding {} (declared with `con`)", Q(d.Name));
}

std::string MessageOf(const AssignThroughConst&) { return "cannot assign through a pointer to an immutable `con`"; }

std::string MessageOf(const MissingReturn& d) {
  return fmt::format("{} does not return a value on all paths", Q(d.Func));
}

std::string MessageOf(const UnreachableCode&) { return "unreachable code"; }

std::string MessageOf(const FrameBoundEscape& d) {
  std::string out = fmt::format("frame-bound pointer {} escapes via {}", d.Type, d.Context);
  if (!d.Suggest.empty()) out += "; " + d.Suggest;
  return out;
}

// ---- Decorators and well-known references ----

std::string MessageOf(const UnknownDecorator& d) {
  return fmt::format(
      "unknown decorator {}; the decorators are markInline, markBuiltIn, markStablePtr, and markWellKnown",
      Q(d.Name));
}

std::string MessageOf(const MarkWellKnownUnknownRef& d) {
  if (d.Name.empty()) return "markWellKnown takes one bare reference name — :<markWellKnown(Optional)";
  return fmt::format(
      "unknown well-known reference {}; the references are Optional, Result, Array, Range, Writer, and Template",
      Q(d.Name));
}

std::string MessageOf(const MarkWellKnownDuplicate& d) {
  return fmt::format(
      "well-known reference {} is already linked to another declaration; each reference links exactly once per "
      "program",
      Q(d.Name));
}

std::string MessageOf(const MissingWellKnown& d) {
  return fmt::format(
      "nothing in this program links well-known reference {}; import the stdlib package that provides it (Writer "
      "lives in @io; Template in @fmt)",
      Q(d.Name));
}

std::string MessageOf(const DecoratorWrongTarget& d) {
  return fmt::format(":<{}() cannot decorate {}; it applies to {}", d.Decorator, d.Target, d.Allowed);
}

// ---- Patterns, loops, assignments and unions ----

std::string MessageOf(const NonExhaustiveMatch& d) { return "non-exhaustive match; missing " + Join(d.Missing, ", "); }

std::string MessageOf(const RefutableDestructure& d) {
  return fmt::format(
      "cannot irrefutably destructure {} with {}: it has more than one variant; use `switch` or `if {}(…) = …`",
      d.Type, Q(d.Variant), d.Variant);
}

std::string MessageOf(const LoopJumpOutsideLoop& d) {
  if (!d.Label.empty()) {
    return fmt::format("`{} #{}` must target a label on an enclosing loop — no ancestor loop carries `#{}`", d.Stmt,
                       d.Label, d.Label);
  }
  return fmt::format("`{}` is only allowed inside a loop", d.Stmt);
}

std::string MessageOf(const CompoundEffectfulPlace&) {
  return "compound assignment would evaluate this place twice (it contains a call) — bind the effectful part "
         "first: `con i = f(); xs[i] += v`";
}

std::string MessageOf(const ShapeOfBinder&) {
  return "`shapeof` is a pure match test and cannot bind names; use `if Pattern = subject { … }` to destructure, or "
         "`_` / `Variant(_)` discards in the shapeof pattern";
}

std::string MessageOf(const MutDestructure&) {
  return "destructuring binds immutably; use `con`, then copy into a `mut` if you need to mutate";
}

std::string MessageOf(const MultiPatternBinder&) {
  return "a multi-pattern arm matches without binding — its patterns are alternatives sharing one body, so a binder "
         "would be undefined when another alternative matched";
}

std::string MessageOf(const IfExprNeedsElse&) {
  return "if-expression requires an else branch (without one the expression has no value when the condition is "
         "false)";
}

std::string MessageOf(const KnownNotComptime&) {
  return "operand of `known` is not computable at compile time (it reads a runtime value)";
}

std::string MessageOf(const ParamFieldAssign& d) {
  return fmt::format(
      "cannot write through parameter {} — parameters are read-only views; copy it first (`mut v = {}`)", Q(d.Name),
      d.Name);
}

std::string MessageOf(const UnionMethodMissing& d) {
  return fmt::format(
      "method {} is not defined for union member {} — a union-receiver call dispatches member-wise, so every member "
      "must define it",
      Q(d.Method), d.Member);
}

std::string MessageOf(const DuplicateVariant& d) {
  return fmt::format(
      "duplicate enum variant {}: variant names must be unique — give it a distinct name or use a union payload "
      "(`{}(A | B)`)",
      Q(d.Name), d.Name);
}

// ---- Imports and packages ----

std::string MessageOf(const UnresolvedImport& d) { return "cannot resolve import " + Q(d.Path); }

std::string MessageOf(const ImportFileNotFound& d) {
  return fmt::format("imported file {} not found (looked for {})", Q(d.Path), d.Resolved);
}

std::string MessageOf(const ImportedFileParseError& d) {
  return fmt::format("parse error in imported file {}: {}", Q(d.Path), d.Detail);
}

std::string MessageOf(const UnknownImportMember& d) {
  if (d.InCNamespace) return fmt::format("the C namespace of {} has no member {}", Q(d.Path), Q(d.Name));
  return fmt::format("{} has no exported member {}", Q(d.Path), Q(d.Name));
}

std::string MessageOf(const ImportEscapesRoot& d) {
  return fmt::format("import {} escapes the package root (resolved to {})", Q(d.Path), d.Resolved);
}

std::string MessageOf(const UnknownDependency& d) { return "unknown dependency " + Q(d.Path); }

std::string MessageOf(const MissingPackage& d) {
  return fmt::format("package {} ({}@{}) not found", Q(d.Path), d.Name, d.Version);
}

std::string MessageOf(const MalformedPackage& d) {
  return fmt::format("malformed package {} ({}@{}): {}", Q(d.Path), d.Name, d.Version, d.Reason);
}

// ---- Compile-time evaluation ----

std::string MessageOf(const UnresolvedTypePlaceholder&) {
  return "`_` type placeholder could not be resolved from the surrounding code";
}

std::string MessageOf(const NonKnownArgToKnownParam& d) {
  return fmt::format("argument to known parameter {} is not known at compile time", Q(d.ParamName));
}

std::string MessageOf(const KnownArgTypeMismatch& d) {
  return fmt::format("known argument {} has type {}, expected {}", Q(d.ParamName), d.Got, d.Expected);
}

std::string MessageOf(const KnownRecursion& d) {
  return fmt::format("known evaluation of {} recurses on itself", Q(d.Func));
}

std::string MessageOf(const KnownImpureExpr& d) {
  return "expression is not valid in a known context: " + d.Reason;
}

// ---- Manifest opt-ins ----

std::string MessageOf(const MarkBuiltInWithoutManifestOptIn& d) {
  return "markBuiltIn used without manifest opt-in in package " + Q(d.Pkg);
}

std::string MessageOf(const MarkInlineWithoutManifestOptIn& d) {
  return "markInline used without manifest opt-in in package " + Q(d.Pkg);
}

// ---- Limits of compile-time evaluation ----

std::string MessageOf(const ComptimeBudgetExceeded&) {
  return "compile-time evaluation did not terminate within the step budget (a runaway loop or unbounded recursion)";
}

std::string MessageOf(const UnresolvableCycle&) { return "compile-time evaluation stalled on an unresolvable cycle"; }

// ---- Member access, indexing and calls ----

std::string MessageOf(const FieldNotFound& d) { return fmt::format("type {} has no field {}", d.Type, Q(d.Field)); }

std::string MessageOf(const CannotDeref& d) {
  return fmt::format("cannot dereference value of type {} (not a pointer)", d.Type);
}

std::string MessageOf(const NotIndexable& d) { return fmt::format("type {} is not indexable", d.Type); }

std::string MessageOf(const NotIterable& d) {
  return fmt::format(
      "type {} is not iterable — for-in needs a range, array, [*]T, or a type with `@index` and `len()`", d.Type);
}

std::string MessageOf(const IndexOutOfRange& d) {
  return fmt::format("index {} is out of range for type {} (length {})", d.Index, d.Type, d.Length);
}

std::string MessageOf(const MissingField& d) {
  return fmt::format("missing field {} in {} literal", Q(d.Field), d.Type);
}

std::string MessageOf(const UnknownVariant& d) {
  return fmt::format("enum {} has no variant {}", d.Enum, Q(d.Variant));
}

std::string MessageOf(const NotCallable& d) { return fmt::format("value of type {} is not callable", d.Type); }

// ---- Syntax ----

std::string MessageOf(const PlainStringInterpolation&) {
  return "`${` interpolation is only available in a templated string; write `$\"…\"` (a plain string treats `${` as "
         "literal text)";
}

std::string MessageOf(const ParseError& d) { return d.Detail; }

// ---- Sizes ----

std::string MessageOf(const TypeTooLarge& d) {
  return fmt::format("type {} is too large: its size does not fit in 32 bits on {}", d.Type, d.Target);
}

}  // namespace ryn::transform
