// Diagnostics: the user-facing error records of every stage. Each kind is a
// record of its own (UndefinedName, MissingPackage, ...) that derives from
// Diagnostic, which carries the shared base: the span, the notes at other
// places and the file. Raising code fills a kind and hands it to the
// context's Diag:
//
//   ctx.Diag(UndefinedName{ident->Span, ident->Name});
//   ctx.Diag(ConReassign{DiagBase(span).WithRelated({note}), name});
//
// The kinds are listed once in diag_kinds.h.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"
#include "token/token.h"
#include "transform/diag_kinds.h"

namespace ryn::ast {
struct File;
}  // namespace ryn::ast

namespace ryn::parser {
struct Diagnostic;
}  // namespace ryn::parser

namespace ryn::transform {

enum class Severity : int { Error = 0, Warning = 1, Info = 2, Hint = 3 };

// "error", "warning", "info" or "hint"; every other value reads "error".
std::string_view String(Severity severity);

// A note at a second place. Without a file it lies in its diagnostic's file.
struct RelatedLocation {
  token::Span Span;
  std::string Message;
  ast::File* File = nullptr;
};

// A note in the diagnostic's own file.
RelatedLocation Note(token::Span span, std::string message);
// A note in `file`.
RelatedLocation NoteIn(ast::File* file, token::Span span, std::string message);

// What every kind shares. Raising code sets Span (directly or through the
// constructor) and attaches notes with WithRelated; the file is stamped by
// the context when the diagnostic is recorded.
class DiagBase {
 public:
  DiagBase() = default;
  DiagBase(token::Span span) : Span(span) {}  // NOLINT: a span is a base

  token::Span Span;

  // A copy whose notes are the current ones followed by `notes`, in order.
  DiagBase WithRelated(std::initializer_list<RelatedLocation> notes) const;
  DiagBase WithRelated(const std::vector<RelatedLocation>& notes) const;

  // Sets the file unless one is set already: the first file stamped wins.
  void setDiagFile(ast::File* file) {
    if (file_ == nullptr) file_ = file;
  }
  // Moves the diagnostic to another file, replacing a stamped one; its notes
  // without a file move with it.
  void RetargetFile(ast::File* file) { file_ = file; }

 protected:
  std::vector<RelatedLocation> related_;
  ast::File* file_ = nullptr;
};

enum class DiagKind : uint8_t {
#define RYN_DIAG_ENUM(Kind) Kind,
  RYN_DIAGNOSTIC_KINDS(RYN_DIAG_ENUM)
#undef RYN_DIAG_ENUM
};

inline constexpr int kDiagKindCount = 0
#define RYN_DIAG_COUNT(Kind) +1
    RYN_DIAGNOSTIC_KINDS(RYN_DIAG_COUNT)
#undef RYN_DIAG_COUNT
    ;

// The record name of a kind ("UndefinedName").
std::string_view KindName(DiagKind kind);
// The op name of a kind: its name with the first letter lower-cased.
std::string_view OpName(DiagKind kind);

// The interface of every kind. Kinds are plain records without virtual
// functions (so that raising code can fill them with braces); the operations
// dispatch on the kind. Hold them through std::shared_ptr made from the
// concrete kind, as the context does.
class Diagnostic : public DiagBase {
 public:
  ast::File* DiagFile() const { return file_; }
  token::Span DiagSpan() const { return Span; }
  // The compact JSON form: {"op":…,"span":{"start":…,"end":…}} followed by
  // the kind's encoded fields with their keys sorted.
  support::Result<std::string> MarshalJSON() const;
  // The human-readable message, computed from the fields on every call.
  std::string Message() const;
  std::string_view Op() const { return OpName(kind_); }
  const std::vector<RelatedLocation>& Related() const { return related_; }
  transform::Severity Severity() const { return transform::Severity::Error; }

  DiagKind KindOf() const { return kind_; }

 protected:
  Diagnostic(DiagKind kind, DiagBase base) : DiagBase(std::move(base)), kind_(kind) {}

 private:
  DiagKind kind_;
};

// The base of the kind K: constructible from a DiagBase or a bare span.
template <DiagKind K>
class DiagOf : public Diagnostic {
 public:
  static constexpr DiagKind kKind = K;
  DiagOf() : Diagnostic(K, DiagBase()) {}
  DiagOf(DiagBase base) : Diagnostic(K, std::move(base)) {}  // NOLINT
  DiagOf(token::Span span) : Diagnostic(K, DiagBase(span)) {}  // NOLINT
};

#define RYN_DIAG_FIELD_TYPE_Text std::string
#define RYN_DIAG_FIELD_TYPE_Int int64_t
#define RYN_DIAG_FIELD_TYPE_Flag bool
#define RYN_DIAG_FIELD_TYPE_Texts std::vector<std::string>
#define RYN_DIAG_FIELD_INIT_Text {}
#define RYN_DIAG_FIELD_INIT_Int = 0
#define RYN_DIAG_FIELD_INIT_Flag = false
#define RYN_DIAG_FIELD_INIT_Texts {}
#define RYN_DIAG_MEMBER(Category, Name, Key, When) \
  RYN_DIAG_FIELD_TYPE_##Category Name RYN_DIAG_FIELD_INIT_##Category;
#define RYN_DIAG_STRUCT(Kind)                              \
  struct Kind : DiagOf<DiagKind::Kind> {                   \
    RYN_DIAG_FIELDS_##Kind(RYN_DIAG_MEMBER)                \
  };
RYN_DIAGNOSTIC_KINDS(RYN_DIAG_STRUCT)
#undef RYN_DIAG_STRUCT
#undef RYN_DIAG_MEMBER

// The message of a kind whose text branches on its fields (diag_message.cc);
// every other kind's message is the format of its row in diag_kinds.h. The
// row expands to the name of a macro that the kind's name then follows.
#define RYN_DIAG_NO_DECL(Kind)
#define RYN_DIAG_BRANCHES_DECL(Kind) std::string MessageOf(const Kind& d);
#define RYN_DIAG_TEXT_SKIP(...) RYN_DIAG_NO_DECL
#define RYN_DIAG_BRANCHES_SKIP() RYN_DIAG_BRANCHES_DECL
#define RYN_DIAG_MESSAGE_DECL(Kind) RYN_DIAG_TEXT_##Kind(RYN_DIAG_TEXT_SKIP, RYN_DIAG_BRANCHES_SKIP)(Kind)
RYN_DIAGNOSTIC_KINDS(RYN_DIAG_MESSAGE_DECL)
#undef RYN_DIAG_MESSAGE_DECL
#undef RYN_DIAG_BRANCHES_SKIP
#undef RYN_DIAG_TEXT_SKIP
#undef RYN_DIAG_BRANCHES_DECL
#undef RYN_DIAG_NO_DECL

// A message filled from its format: "%s" inserts a text as it is, "%q" a
// quoted and escaped text, "%d" an integer; the arguments fill the
// placeholders in order.
struct MessageArg {
  MessageArg(const std::string& text) : Text(&text) {}  // NOLINT
  MessageArg(int64_t number) : Number(number) {}        // NOLINT
  const std::string* Text = nullptr;
  int64_t Number = 0;
};
std::string FormatMessage(std::string_view format, std::initializer_list<MessageArg> args);

// The diagnostic as the kind K, or null when it is of another kind.
template <typename K>
const K* As(const Diagnostic& d) {
  return d.KindOf() == K::kKind ? static_cast<const K*>(&d) : nullptr;
}

// One ParseError per syntax error, in order, each with `file` stamped.
std::vector<std::shared_ptr<Diagnostic>> ParseErrorsAsFileDiags(ast::File* file,
                                                                const std::vector<parser::Diagnostic>& errors);

// The compact JSON form of a diagnostic: the head {"op":…,"span":{…}}
// followed by `fields` (a compact JSON object; "{}" or empty for none).
support::Result<std::string> MarshalDiag(const Diagnostic& d, std::string_view fields);

}  // namespace ryn::transform
