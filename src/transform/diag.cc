/*
 * Turns the catalogue of diagnostic kinds into kind names, op names, JSON forms and message texts.
 * The records have no virtual functions, so both the JSON and the message path switch on the
 * stored kind, cast to that record and expand its row on it. MarshalJSON encodes the fields, sorts
 * them by key and hands the object to MarshalDiag, which splices it in behind the op name and
 * span. Notes and the file stay out of the JSON.
 */
#include "transform/diag.h"

#include <algorithm>
#include <array>
#include <utility>

#include "parser/parser.h"
#include "support/json.h"

namespace ryn::transform {

std::string_view String(Severity severity) {
  switch (severity) {
    case Severity::Warning: return "warning";
    case Severity::Info: return "info";
    case Severity::Hint: return "hint";
    default: return "error";
  }
}

RelatedLocation Note(token::Span span, std::string message) {
  return RelatedLocation{span, std::move(message), nullptr};
}

RelatedLocation NoteIn(ast::File* file, token::Span span, std::string message) {
  return RelatedLocation{span, std::move(message), file};
}

// Copies only the DiagBase part. Called on a finished kind it returns that part without the kind
// or its fields, so notes go on the base before the kind is built from it.
DiagBase DiagBase::WithRelated(std::initializer_list<RelatedLocation> notes) const {
  DiagBase out = *this;
  out.related_.insert(out.related_.end(), notes.begin(), notes.end());
  return out;
}

DiagBase DiagBase::WithRelated(const std::vector<RelatedLocation>& notes) const {
  DiagBase out = *this;
  out.related_.insert(out.related_.end(), notes.begin(), notes.end());
  return out;
}

namespace {

// Expanded from the same list as DiagKind, in the same order, so entry i names the enumerator with
// value i and a kind can index the array directly.
constexpr std::array<std::string_view, kDiagKindCount> kKindNames = {
#define RYN_DIAG_NAME(Kind) #Kind,
    RYN_DIAGNOSTIC_KINDS(RYN_DIAG_NAME)
#undef RYN_DIAG_NAME
};

// Built once, on the first call. OpName returns views into these strings, so they must outlive the
// call.
const std::array<std::string, kDiagKindCount>& OpNames() {
  static const std::array<std::string, kDiagKindCount> names = [] {
    std::array<std::string, kDiagKindCount> out;
    for (size_t i = 0; i < out.size(); i++) {
      out[i] = std::string(kKindNames[i]);
      // Relies on a leading ASCII capital: for "ConReassign", 'C' - 'A' + 'a' is 'c', which gives
      // "conReassign".
      out[i][0] = static_cast<char>(out[i][0] - 'A' + 'a');
    }
    return out;
  }();
  return names;
}

// One encoded field: its key and its value as JSON text.
using EncodedField = std::pair<std::string_view, std::string>;

std::string Encode(const std::string& text) {
  std::string out;
  support::AppendJSONString(out, text);
  return out;
}
// The field's exact type picks the Encode overload; a plain int would be ambiguous between int64_t
// and bool.
std::string Encode(int64_t n) { return std::to_string(n); }
std::string Encode(bool flag) { return flag ? "true" : "false"; }
std::string Encode(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (size_t i = 0; i < texts.size(); i++) {
    if (i > 0) out += ',';
    support::AppendJSONString(out, texts[i]);
  }
  return out + "]";
}

#define RYN_DIAG_WHEN_Always(d, Name) true
#define RYN_DIAG_WHEN_Never(d, Name) false
#define RYN_DIAG_WHEN_IfSet(d, Name) (d.Name)
#define RYN_DIAG_WHEN_IfArgContext(d, Name) (d.Context == "arg")
#define RYN_DIAG_WHEN_IfFieldContext(d, Name) (d.Context == "field")
#define RYN_DIAG_ENCODE(Category, Name, Key, When) \
  if (RYN_DIAG_WHEN_##When(d, Name)) fields.emplace_back(Key, Encode(d.Name));

// The kind's encoded fields, in declaration order.
std::vector<EncodedField> EncodeFields(const Diagnostic& diag) {
  std::vector<EncodedField> fields;
  switch (diag.KindOf()) {
#define RYN_DIAG_CASE(Kind)                              \
  case DiagKind::Kind: {                                 \
    [[maybe_unused]] const auto& d = static_cast<const transform::Kind&>(diag); \
    RYN_DIAG_FIELDS_##Kind(RYN_DIAG_ENCODE) break;       \
  }
    RYN_DIAGNOSTIC_KINDS(RYN_DIAG_CASE)
#undef RYN_DIAG_CASE
  }
  return fields;
}

#undef RYN_DIAG_ENCODE
#undef RYN_DIAG_WHEN_Always
#undef RYN_DIAG_WHEN_Never
#undef RYN_DIAG_WHEN_IfSet
#undef RYN_DIAG_WHEN_IfArgContext
#undef RYN_DIAG_WHEN_IfFieldContext

}  // namespace

std::string_view KindName(DiagKind kind) { return kKindNames[static_cast<size_t>(kind)]; }

std::string_view OpName(DiagKind kind) { return OpNames()[static_cast<size_t>(kind)]; }

// The fields named in a message row, as arguments of FormatMessage: one
// expansion step per field (a row names at most eight).
#define RYN_DIAG_EXPAND1(...) __VA_ARGS__
#define RYN_DIAG_EXPAND2(...) RYN_DIAG_EXPAND1(RYN_DIAG_EXPAND1(__VA_ARGS__))
#define RYN_DIAG_EXPAND(...) RYN_DIAG_EXPAND2(RYN_DIAG_EXPAND2(RYN_DIAG_EXPAND2(__VA_ARGS__)))
#define RYN_DIAG_PARENS ()
#define RYN_DIAG_ARGS(...) __VA_OPT__(RYN_DIAG_EXPAND(RYN_DIAG_ARGS_STEP(__VA_ARGS__)))
// Emits one argument and defers the rest: RYN_DIAG_PARENS separates RYN_DIAG_ARGS_AGAIN from its
// parentheses, so the next step only starts on a later scan by RYN_DIAG_EXPAND. A direct recursive
// call would not expand again. (Sym, Type) becomes MessageArg(d.Sym), MessageArg(d.Type), and the
// trailing comma is legal in a braced list.
#define RYN_DIAG_ARGS_STEP(first, ...) MessageArg(d.first), __VA_OPT__(RYN_DIAG_ARGS_AGAIN RYN_DIAG_PARENS(__VA_ARGS__))
#define RYN_DIAG_ARGS_AGAIN() RYN_DIAG_ARGS_STEP
#define RYN_DIAG_TEXT(format, ...) return FormatMessage(format, {RYN_DIAG_ARGS(__VA_ARGS__)});
#define RYN_DIAG_BRANCHES() return MessageOf(d);

std::string Diagnostic::Message() const {
  switch (kind_) {
#define RYN_DIAG_CASE(Kind)                                                      \
  case DiagKind::Kind: {                                                         \
    [[maybe_unused]] const auto& d = static_cast<const transform::Kind&>(*this); \
    RYN_DIAG_TEXT_##Kind(RYN_DIAG_TEXT, RYN_DIAG_BRANCHES)                       \
  }
    RYN_DIAGNOSTIC_KINDS(RYN_DIAG_CASE)
#undef RYN_DIAG_CASE
  }
  // Reached only for a value outside the list, since each case returns.
  return "";
}

#undef RYN_DIAG_BRANCHES
#undef RYN_DIAG_TEXT
#undef RYN_DIAG_ARGS_AGAIN
#undef RYN_DIAG_ARGS_STEP
#undef RYN_DIAG_ARGS
#undef RYN_DIAG_PARENS
#undef RYN_DIAG_EXPAND
#undef RYN_DIAG_EXPAND2
#undef RYN_DIAG_EXPAND1

std::vector<std::shared_ptr<Diagnostic>> ParseErrorsAsFileDiags(ast::File* file,
                                                                const std::vector<parser::Diagnostic>& errors) {
  std::vector<std::shared_ptr<Diagnostic>> out;
  out.reserve(errors.size());
  for (const parser::Diagnostic& e : errors) {
    // Made as a ParseError, so the shared_ptr keeps that type's deleter and destroys Detail even
    // though Diagnostic has no virtual destructor.
    auto d = std::make_shared<ParseError>(ParseError{e.Span, e.Message});
    d->setDiagFile(file);
    out.push_back(std::move(d));
  }
  return out;
}

support::Result<std::string> MarshalDiag(const Diagnostic& d, std::string_view fields) {
  std::string head = "{\"op\":";
  support::AppendJSONString(head, d.Op());
  head += ",\"span\":{\"start\":" + std::to_string(d.DiagSpan().Start) +
          ",\"end\":" + std::to_string(d.DiagSpan().End) + "}}";
  if (fields.size() <= 2) return head;  // no fields, or "{}"
  // Drops the head's closing brace and the fields' opening one: {"op":…,"span":{…}} and
  // {"name":"x"} join as {"op":…,"span":{…},"name":"x"}.
  head.pop_back();
  head += ',';
  head.append(fields.substr(1));
  return head;
}

support::Result<std::string> Diagnostic::MarshalJSON() const {
  std::vector<EncodedField> fields = EncodeFields(*this);
  // Keys compare by character: context, from, to, argIndex becomes argIndex, context, from, to.
  std::stable_sort(fields.begin(), fields.end(),
                   [](const EncodedField& a, const EncodedField& b) { return a.first < b.first; });
  std::string object = "{";
  for (size_t i = 0; i < fields.size(); i++) {
    if (i > 0) object += ',';
    support::AppendJSONString(object, fields[i].first);
    object += ':';
    object += fields[i].second;
  }
  object += '}';
  return MarshalDiag(*this, object);
}

}  // namespace ryn::transform
